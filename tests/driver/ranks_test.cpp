// Runs whose chains are shared over the ranks of an MPI launch, end to end
// through the launcher MPI came with: every file equal to the threaded run's
// whatever the share (uneven, a rank without a chain, one chain for rank 0
// alone), and a failure on any rank ending every rank with one line. Skipped
// when kova is built without MPI or the launcher is gone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/driver/chain_fixture.h"
#include "tests/driver/run_fixture.h"
#include "tests/tempdir.h"

namespace fs = std::filesystem;

namespace {

#ifdef KOVA_MPIEXEC
const char* const kLauncher = KOVA_MPIEXEC;
#else
const char* const kLauncher = nullptr;
#endif

// The reason to skip, or empty when a launch can be tried.
std::string WhyNoLaunch() {
  if (kLauncher == nullptr) return "kova is built without MPI";
  if (access(kLauncher, X_OK) != 0) return std::string(kLauncher) + " is not there";
  return "";
}

// One program of a launch: that many ranks, each reading `file`.
struct Share {
  int ranks;
  std::string file;
};

// Launches kova over the shares, one after the other from rank 0; standard
// error goes to the file launch.err. The launcher runs as root only when
// told it may, and on more ranks than cores only when told so too. Leaks of
// the MPI library itself are no fault of kova's: a sanitized build is told
// to pass over them (their allocations are traced in full, since the
// library's frames cannot be walked quickly). Ranks pass messages through
// shared memory by plain copies: the kernel's cross-process copy is often
// forbidden inside containers.
Outcome Launch(const std::vector<Share>& shares) {
  std::string command =
      "OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 "
      "OMPI_MCA_btl_vader_single_copy_mechanism=none "
      "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}fast_unwind_on_malloc=0\" "
      "LSAN_OPTIONS=suppressions=" KOVA_FIXTURE_DIR "/mpi-leaks.supp ";
  command += std::string(kLauncher) + " -q --oversubscribe";
  for (std::size_t i = 0; i < shares.size(); ++i) {
    if (i > 0) command += " :";
    command += " -n " + std::to_string(shares[i].ranks) + " " KOVA_BINARY_DIR "/kova '" +
               shares[i].file + "'";
  }
  return RunCommand(command + " 2>launch.err");
}

// How often `line` stands as a whole line in `text`.
int LinesEqualTo(const std::string& text, const std::string& line) {
  int n = 0;
  for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
    n += (at == 0 || text[at - 1] == '\n') && text.compare(at + line.size(), 1, "\n") == 0;
  return n;
}

}  // namespace

TEST(Ranks, ChainsSharedOverRanksWriteEveryFileOfTheThreadedRun) {
  const std::string why = WhyNoLaunch();
  if (!why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    int ranks, chains;
  };
  const std::vector<Case> cases = {
      {"three chains on two ranks", 2, 3},
      {"a rank without a chain", 3, 2},
      {"one chain: rank 0 runs it alone", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // History files are written by each chain into its directory as it
    // runs; they must be the threaded run's too.
    const std::string extra =
        "Chains = " + std::to_string(c.chains) + "\nThreads = 2\nHistory = 3\n";
    std::map<std::string, std::string> threaded;
    {
      TempDir dir;
      Prepare(ChainJob(), extra);
      const Outcome o = RunBinary();
      ASSERT_EQ(o.code, 0) << o.output;
      threaded = AllFiles();
    }
    TempDir dir;
    Prepare(ChainJob(), extra);
    const Outcome o = Launch({{c.ranks, "parameters.txt"}});
    ASSERT_EQ(o.code, 0) << o.output << ReadFile("launch.err");
    fs::remove("launch.err");
    // Rank 0 speaks for the run; the others add their chains' lines only.
    EXPECT_EQ(LinesEqualTo(o.output, "done"), 1) << o.output;
    EXPECT_EQ(LinesEqualTo(o.output, "Start loading file data.txt ... done"), 1) << o.output;
    EXPECT_EQ(LinesEqualTo(o.output, "Chains seeded from 6"), 0) << o.output;
    const auto shared = AllFiles();
    EXPECT_EQ(shared.size(), threaded.size());
    for (const auto& [name, text] : threaded) {
      ASSERT_TRUE(shared.count(name)) << name;
      EXPECT_TRUE(shared.at(name) == text) << name << " differs";
    }
  }
}

// The rank that failed says why, once; every rank ends with exit code 1
// and no result set is replaced. Each rank of a launch may read its own
// parameter file, which shows a failure that only one rank meets.
TEST(Ranks, AFailureOnAnyRankEndsEveryRankWithOneLine) {
  const std::string why = WhyNoLaunch();
  if (!why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    std::vector<Share> shares;
    std::string line;
  };
  const std::vector<Case> cases = {
      // Rank 0 refuses the run before the others read their data.
      {"a result name in the way", {{2, "parameters.txt"}},
       "The result file chain2/mA.txt in the working directory is not a regular file (a "
       "directory); kova replaces only regular files: remove it or run kova in another "
       "directory"},
      {"only rank 1's settings are refused", {{1, "parameters.txt"}, {1, "refused.txt"}},
       "Chains = 0 must be at least 1: it is the number of independent chains to run"},
      {"every rank's settings are refused", {{2, "refused.txt"}},
       "Chains = 0 must be at least 1: it is the number of independent chains to run"},
      {"only rank 1's parameter file is missing", {{1, "parameters.txt"}, {1, "missing.txt"}},
       "Loading parameters file failed"},
      {"rank 1 read other settings", {{1, "parameters.txt"}, {1, "other.txt"}},
       "Rank 1 read other settings or data than rank 0: every rank must read the same "
       "parameter file and data files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Prepare(ChainJob(), "Chains = 3\nThreads = 1\n");
    const std::string params = ReadFile("parameters.txt");
    WriteFile("refused.txt", params + "Chains = 0\n");
    WriteFile("other.txt", params + "Seed = 7\n");
    if (c.line.rfind("The result file", 0) == 0) fs::create_directories("chain2/mA.txt");
    const Outcome o = Launch(c.shares);
    EXPECT_EQ(o.code, 1) << ReadFile("launch.err");
    EXPECT_EQ(LinesEqualTo(o.output, c.line), 1) << o.output;
    EXPECT_EQ(LinesEqualTo(o.output, "done"), 0) << o.output;
    EXPECT_TRUE(OutputFiles().empty());
    EXPECT_FALSE(fs::exists("diagnostics.tsv"));
    EXPECT_FALSE(fs::exists("settings.txt"));
    for (const std::string chain : {"chain1", "chain3"})
      EXPECT_TRUE(!fs::exists(chain) || fs::is_empty(chain)) << chain;
  }
}

namespace {

// A job of X rows only, 300 of them (five blocks of rows), as the ranks
// share rows.
SimulationSettings RowJob() {
  SimulationSettings s;
  s.mnObservations = 30;
  s.mnX = 300;
  s.mnFactors = 3;
  s.mBurnin = 30;
  s.mnSamples = 60;
  s.mNonGaussian = 1;
  s.mSeed = 9;
  s.mbSeedGiven = true;
  return s;
}

// The largest difference between the numbers of two texts of the same
// layout, relative to the larger of 1 and the number; infinity when the
// layouts differ.
double LargestDifference(const std::string& a, const std::string& b) {
  std::istringstream x(a), y(b);
  double largest = 0;
  std::string s, t;
  while (x >> s) {
    if (!(y >> t)) return HUGE_VAL;
    if (s == t) continue;
    char* end = nullptr;
    const double u = std::strtod(s.c_str(), &end), v = std::strtod(t.c_str(), nullptr);
    if (*end != '\0') return HUGE_VAL;
    largest = std::max(largest, std::fabs(u - v) / std::max(1.0, std::fabs(u)));
  }
  return (y >> t) ? HUGE_VAL : largest;
}

}  // namespace

// Ranks sharing the rows of one chain fit what one process fits: every
// file of the one-process run but its record of draws for predictions,
// the bare matrices equal to within rounding (the sums over the rows are
// added in another order), and the same files, byte for byte, when the
// launch is repeated. One process with ShareRows = 1 is the plain run. With
// response rows, which every rank holds and the first draws: binary,
// censored survival and continuous ones, and all three over three ranks
// (whose middle rank's rows no response row shares a block with) with some
// of their values missing; and with observations held out, whose factors
// are drawn from sums over the rows.
TEST(Ranks, RowsSharedOverRanksFitWhatOneProcessFits) {
  const std::string why = WhyNoLaunch();
  if (!why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    int ranks, binary, survival, continuous;
    double heldOut, missing;
  };
  const std::vector<Case> cases = {
      {"no response", 2, 0, 0, 0, 0, 0},
      {"binary", 2, 1, 0, 0, 0, 0},
      {"censored survival", 2, 0, 1, 0, 0, 0},
      {"continuous", 2, 0, 0, 1, 0, 0},
      {"all three kinds over three ranks, some values missing", 3, 1, 1, 1, 0, 0.1},
      {"held-out observations", 2, 1, 0, 0, 0.2, 0},
  };
  const std::string extra = "ShareRows = 1\nThreads = 2\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulationSettings job = RowJob();
    job.mnBinary = c.binary;
    job.mnSurvival = c.survival;
    job.mCensor = c.survival > 0 ? 0.3 : 0.0;
    job.mnContinuous = c.continuous;
    job.mWeightsZero = c.heldOut;
    job.mResponseMask = c.missing;
    std::map<std::string, std::string> single, plain;
    {
      TempDir dir;
      Prepare(job, "Threads = 1\n");
      const Outcome o = RunBinary();
      ASSERT_EQ(o.code, 0) << o.output;
      plain = AllFiles();
    }
    {
      TempDir dir;
      Prepare(job, extra);
      const Outcome o = RunBinary();
      ASSERT_EQ(o.code, 0) << o.output;
      single = AllFiles();
    }
    std::map<std::string, std::string> shared[2];
    for (auto& files : shared) {
      TempDir dir;
      Prepare(job, extra);
      const Outcome o = Launch({{c.ranks, "parameters.txt"}});
      ASSERT_EQ(o.code, 0) << o.output << ReadFile("launch.err");
      fs::remove("launch.err");
      EXPECT_EQ(LinesEqualTo(o.output, "done"), 1) << o.output;
      EXPECT_EQ(LinesEqualTo(o.output, "Done init"), 1) << o.output;
      files = AllFiles();
    }
    EXPECT_TRUE(shared[0] == shared[1]) << "a repeated launch wrote other files";
    plain.erase("posterior.draws");
    plain.erase("parameters.txt");
    single.erase("parameters.txt");
    shared[0].erase("parameters.txt");
    EXPECT_TRUE(single == plain) << "one process sharing its rows with none is not the plain run";
    ASSERT_EQ(shared[0].size(), plain.size());
    for (const auto& [name, text] : plain) {
      ASSERT_TRUE(shared[0].count(name)) << name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0 && name[0] == 'm') {
        EXPECT_LT(LargestDifference(text, shared[0].at(name)), 1e-4) << name;
      }
    }
  }
}

// What the ranks cannot share, or more ranks than blocks of rows, is
// refused with one line before anything is written.
TEST(Ranks, RowsSharedRefuseWhatNeedsEveryRowInOneProcess) {
  const std::string why = WhyNoLaunch();
  if (!why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    std::string extra;
    int ranks;
    int categorical, continuous;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"several chains", "Chains = 2\n", 2, 0, 0,
       "ShareRows = 1 cannot be combined with Chains = 2: the ranks share the rows of one chain; "
       "set ShareRows = 0 to share chains"},
      {"history files", "History = 5\n", 2, 0, 0,
       "ShareRows = 1 cannot be combined with History = 5 (history files)"},
      {"factor swaps", "FactorSwaps = 1\n", 2, 0, 0,
       "ShareRows = 1 cannot be combined with FactorSwaps = 1: the swap's redrawn rows are not "
       "shared yet"},
      {"categorical responses", "", 2, 1, 0,
       "ShareRows = 1 cannot be combined with NCategoricalResponses = 1: a categorical "
       "response's levels take rows of their own, which shift the rows of every rank"},
      {"more ranks than blocks", "", 6, 0, 0,
       "ShareRows = 1 on 6 ranks: the 300 rows of data.txt make 5 blocks of 64 rows, one rank's "
       "least share; run on at most 5 ranks"},
      {"response rows beyond rank 0's", "", 5, 0, 65,
       "ShareRows = 1 on 5 ranks: the 65 response rows must all be rank 0's, which holds the "
       "first 64 rows of data.txt; run on fewer ranks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SimulationSettings job = RowJob();
    job.mnCategorical = c.categorical;
    job.mnContinuous = c.continuous;
    Prepare(job, "ShareRows = 1\nThreads = 1\n" + c.extra);
    const Outcome o = Launch({{c.ranks, "parameters.txt"}});
    EXPECT_EQ(o.code, 1) << ReadFile("launch.err");
    EXPECT_EQ(LinesEqualTo(o.output, c.line), 1) << o.output;
    EXPECT_EQ(LinesEqualTo(o.output, "done"), 0) << o.output;
    EXPECT_TRUE(OutputFiles().empty());
    EXPECT_FALSE(fs::exists("settings.txt"));
  }
}
