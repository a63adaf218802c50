// The row passes on several threads: the state after each sweep is the same,
// to the last bit, as on one, and so is what the chain's thread draws next
// (the passes leave its stream where one thread running every block would).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "tests/sampler/sampler_fixture.h"

using namespace testing_kova;

namespace {

struct Snapshot {
  KovaResult draw;
  Array1D<double> norms, squares;
  double sparsity = 0;
  std::uint64_t next = 0;  // the chain thread's next random word
};

void ExpectSame(const Snapshot& a, const Snapshot& b) {
  EXPECT_EQ(a.draw.mA, b.draw.mA);
  EXPECT_EQ(a.draw.mF, b.draw.mF);
  EXPECT_EQ(a.draw.mPsi, b.draw.mPsi);
  EXPECT_EQ(a.draw.mTau, b.draw.mTau);
  EXPECT_EQ(a.draw.mPib, b.draw.mPib);
  EXPECT_EQ(a.draw.mPostPib, b.draw.mPostPib);
  EXPECT_EQ(a.draw.mPib2, b.draw.mPib2);
  EXPECT_EQ(a.draw.mZ, b.draw.mZ);
  EXPECT_EQ(a.draw.mX, b.draw.mX);
  EXPECT_EQ(a.norms, b.norms);
  EXPECT_EQ(a.squares, b.squares);
  EXPECT_EQ(a.sparsity, b.sparsity);
  EXPECT_EQ(a.next, b.next);
}

}  // namespace

TEST(RowThreads, SweepsAreBitForBitTheSameOnAnyNumberOfThreads) {
  struct Case {
    const char* name;
    int p;            // X rows: 150 gives three blocks of rows, 12 one
    int nonGaussian;  // the mixture's factor update
    int gPrior;
    int withPib2;
  };
  const Case cases[] = {
      {"Gaussian factors, three blocks", 150, 0, 0, 1},
      {"mixture, per-column inclusion, three blocks", 150, 1, 0, 0},
      {"g-prior mixture, three blocks", 150, 1, 1, 1},
      {"Gaussian factors, one block", 12, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<Snapshot>> runs;
    for (const int threads : {1, 2, 3}) {
      SCOPED_TRACE(threads);
      StateSetup setup;
      setup.p = c.p;
      setup.withPib2 = c.withPib2;
      Random::SetFixedSeed(21);
      Model model;
      model.Threads = threads;
      model.GPrior = c.gPrior;
      std::unique_ptr<Kova> kova = MakeSampler(model, setup);
      Kova& K = *kova;
      K.Initialise(model, 0);
      ASSERT_EQ(K.RowThreads(), threads);
      std::vector<Snapshot> run;
      for (int sweep = 1; sweep <= 4; ++sweep) {
        K.Iterate(setup.k, setup.nH, c.withPib2, 0, model.alpha, c.nonGaussian, 0, sweep,
                  c.gPrior);
        Snapshot s{K.mCurrent, K.RowNorms(), K.ResidualSquares(), K.mSparsity,
                   Random::NextWord()};
        run.push_back(s);
      }
      // The sweeps keep the state consistent on the threads too.
      EXPECT_LT(ResidualError(K, true), 1e-9);
      runs.push_back(std::move(run));
    }
    for (std::size_t r = 1; r < runs.size(); ++r)
      for (std::size_t sweep = 0; sweep < runs[0].size(); ++sweep) {
        SCOPED_TRACE("sweep " + std::to_string(sweep + 1) + ", run " + std::to_string(r));
        ExpectSame(runs[0][sweep], runs[r][sweep]);
      }
  }
}
