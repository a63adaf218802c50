// The test program's entry. Every test starts from a stream seeded from its
// own name and pinned, so that constructing a sampler (which would otherwise
// reseed from the clock) leaves the stream alone: a test draws the same
// numbers whenever and in whatever order it runs, and a failure replays.
// KOVA_TEST_SEED=S mixes S into every test's seed, to run the statistical
// tests on other streams (false-alarm rates); a failing test prints how to
// replay it. With KOVA_TEST_STREAM_DIGEST set, every test prints the next
// value of the stream at its end, so two runs of the suite can be compared.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "util/random.h"

namespace {

class PinnedStream : public ::testing::EmptyTestEventListener {
 public:
  PinnedStream(std::string salt, bool digest) : mSalt(std::move(salt)), mbDigest(digest) {}

  void OnTestStart(const ::testing::TestInfo& info) override {
    // FNV-1a of the full name, folded to a positive seed.
    std::uint64_t h = 1469598103934665603ull;
    for (const char c : std::string(info.test_suite_name()) + "." + info.name() + mSalt) {
      h ^= static_cast<unsigned char>(c);
      h *= 1099511628211ull;
    }
    Random::SetFixedSeed(static_cast<long>(h % 2147483647u) + 1);
  }

  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (info.result()->Failed())
      std::printf("[ seed    ] replay: KOVA_TEST_SEED=%s kova_tests --gtest_filter=%s.%s"
                  " (the stream was last seeded with %.17g)\n",
                  mSalt.c_str(), info.test_suite_name(), info.name(), Random::LastSeed());
    if (mbDigest)
      std::printf("[ digest  ] %s.%s %llu\n", info.test_suite_name(), info.name(),
                  static_cast<unsigned long long>(Random::NextWord()));
    Random::ClearFixedSeed();
  }

 private:
  std::string mSalt;
  bool mbDigest;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
  const char* salt = std::getenv("KOVA_TEST_SEED");
  listeners.Append(new PinnedStream(salt != nullptr ? salt : "",
                                    std::getenv("KOVA_TEST_STREAM_DIGEST") != nullptr));
  return RUN_ALL_TESTS();
}
