// The command line: the default switch and its spellings, the parameter
// file argument, the messages and exit codes, and the Seed setting. Most
// cases run in-process; one runs the real program.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/program.h"
#include "tests/tempdir.h"
#include "util/random.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

struct Result {
  int code;
  std::string output;
};

Result RunKova(std::vector<const char*> args) {
  args.insert(args.begin(), "kova");
  CaptureStdout();
  const int code = RunProgram(static_cast<int>(args.size()), args.data());
  Random::ClearFixedSeed();
  return {code, GetCapturedStdout()};
}

const std::string kGolden = KOVA_FIXTURE_DIR "/default.parameters.txt";
const std::string kSaved = "Default Parameters are saved in 'default.parameters.txt'\n";
const std::string kNoFile = "Failed to open the model file!\nLoading parameters file failed\n";

}  // namespace

TEST(Program, DefaultSwitchWritesTheDefaultsAndStops) {
  for (const char* word : {"-default", "-DEFAULT", "-Default"}) {
    SCOPED_TRACE(word);
    TempDir dir;
    // A parameter file that would fail to load shows that none is read.
    WriteFile("parameters.txt", "Bogus = 1\n");
    const Result r = RunKova({word, "extra"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.output, kSaved);
    EXPECT_EQ(ReadFile("default.parameters.txt"), ReadFile(kGolden));
  }
}

namespace {

// The smallest job that runs end to end: two X variables, three
// observations, one kept sweep.
const std::string kTinyJob =
    "DataFile = d.txt\nNObservations = 3\nNVariables = 2\nBurnin = 1\nnMCSamples = 1\n";
const std::string kTinyRun = "Start loading file d.txt ... done\nDone init\ndone\n";

void WriteTinyData() { WriteFile("d.txt", "1 2 4\n3 1 2\n"); }

}  // namespace

TEST(Program, ParameterFileArgument) {
  struct Case {
    std::vector<const char*> args;
    std::string output;
    int code;
  };
  const std::vector<Case> cases = {
      {{}, kNoFile, 1},
      {{"-DeFault"}, kNoFile, 1},
      {{"default"}, kNoFile, 1},
      {{"good.txt", "-default", "third"}, kTinyRun, 0},
      {{"bad.txt"}, "Unknown Parameter\nBogus = 1\nLoading parameters file failed\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no argument" : c.args[0]);
    TempDir dir;
    WriteFile("good.txt", kTinyJob);
    WriteTinyData();
    WriteFile("bad.txt", "DataFile = d.txt\nBogus = 1\n");
    const Result r = RunKova(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.output, c.output);
    EXPECT_FALSE(std::filesystem::exists("default.parameters.txt"));
  }

  TempDir dir;
  WriteFile("parameters.txt", kTinyJob);
  WriteTinyData();
  const Result r = RunKova({});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.output, kTinyRun);
}

TEST(Program, UnwritableDefaultFileIsNotConfirmed) {
  TempDir dir;
  std::filesystem::create_directory("default.parameters.txt");
  const Result r = RunKova({"-default"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.output, "Failed to create file!\n");
}

TEST(Program, PositiveSeedFixesTheStream) {
  TempDir dir;
  const char* args[] = {"kova", "p.txt"};
  // Runs with the given Seed line from a different stream state each time,
  // then seeds as a sampler construction does, and returns the next draws.
  auto drawsAfterRun = [&](const std::string& seed, double before) {
    WriteFile("p.txt", kTinyJob + seed + "\n");
    WriteTinyData();
    Random::Set(before);
    CaptureStdout();
    EXPECT_EQ(RunProgram(2, args), 0);
    GetCapturedStdout();
    EXPECT_TRUE(Random::HasFixedSeed());
    Random::SeedFromClock();
    std::vector<double> draws;
    for (int i = 0; i < 5; ++i) draws.push_back(Random::Next());
    Random::ClearFixedSeed();
    return draws;
  };
  const std::vector<double> first = drawsAfterRun("Seed = 7", 0.1);
  EXPECT_EQ(drawsAfterRun("seed = 7", 0.6), first);
  EXPECT_NE(drawsAfterRun("Seed = 8", 0.1), first);

  WriteFile("p.txt", kTinyJob + "Seed = 0\n");
  CaptureStdout();
  EXPECT_EQ(RunProgram(2, args), 0);
  GetCapturedStdout();
  EXPECT_FALSE(Random::HasFixedSeed());

  WriteFile("p.txt", "DataFile = d.txt\nSeed = -3\n");
  const Result r = RunKova({"p.txt"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.output,
            "Seed in p.txt is -3; it must be 0 (seed from the clock) or a positive integer\n");
}

TEST(Program, RealBinaryExitCodesAndOutput) {
  struct Case {
    std::string args;
    std::string output;
    int code;
  };
  const std::vector<Case> cases = {
      {"-default", kSaved, 0},
      {"", kNoFile, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    TempDir dir;
    const std::string command = std::string(KOVA_BINARY_DIR "/kova ") + c.args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    const int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.code);
    EXPECT_EQ(output, c.output);
    if (c.code == 0) {
      EXPECT_EQ(ReadFile("default.parameters.txt"), ReadFile(kGolden));
    }
  }
}
