// What a run does to the directory its results go to, through the real
// program: inputs named like results, names that are not files, links, a
// planted commit record, a second kova beside a running one, files of an
// earlier set, signals, a closed standard output.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/driver/chain_fixture.h"
#include "tests/driver/run_fixture.h"
#include "tests/tempdir.h"

namespace fs = std::filesystem;

namespace {

// The simulated job with a short run, its parameter file ending in `extra`.
void PrepareJob(const std::string& extra) {
  SimulationSettings s = ChainJob();
  s.mBurnin = 5;
  s.mnSamples = 10;
  Prepare(s, extra);
}

// Every file below the working directory, hidden ones and links included
// (a link by the path it holds), so that nothing a run leaves escapes.
std::map<std::string, std::string> Everything() {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(".")) {
    const std::string name = fs::relative(e.path(), ".").string();
    if (e.is_symlink())
      files[name] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file())
      files[name] = ReadFile(e.path());
    else
      files[name] = e.is_directory() ? "<dir>" : "<special>";
  }
  return files;
}

std::size_t Temporaries() {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator("."))
    n += e.path().filename().string().find(".kova-tmp-") != std::string::npos;
  return n;
}

// The program started with `args`, sent `signal` once its output holds
// `after`.
Limited RunAndSignal(const std::vector<std::string>& args, const std::string& after, int signal) {
  bool sent = false;
  return RunLimited(args, [&](pid_t pid, const std::string& output) {
    if (sent || output.find(after) == std::string::npos) return;
    kill(pid, signal);
    sent = true;
  });
}

std::string LastLine(const std::string& output) {
  std::string text = output;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text.substr(text.rfind('\n') + 1);
}

}  // namespace

// Refused before any file is read: the run would destroy an input, write
// into a pipe or through a link, obey a record it did not write, or run
// beside another kova. Each refusal is one line and leaves every file as it
// was.
TEST(ResultFiles, WhatWouldHarmTheDirectoryIsRefusedBeforeTheRun) {
  struct Case {
    const char* name;
    std::string extra;  // appended to the parameter file
    std::function<void()> setup;
    std::string line;  // the start of the one line printed
    std::vector<std::string> args = {};
  };
  const auto lockHere = [] {
    const int fd = open(".", O_RDONLY | O_DIRECTORY);
    flock(fd, LOCK_EX);  // released when the test process ends the case below
    WriteFile(".kova-lock", "4242\n");
    return fd;
  };
  int held = -1;
  const std::vector<Case> cases = {
      {"a data file named like a result", "DataFile = mZ.txt\n",
       [] { fs::rename("data.txt", "mZ.txt"); },
       "The data file mZ.txt (DataFile) is also the result file mZ.txt that the run replaces or "
       "removes; rename it or run kova in another directory"},
      {"the parameter file is settings.txt", "",
       [] { fs::copy_file("parameters.txt", "settings.txt"); },
       "The parameter file settings.txt is also the result file settings.txt that the run "
       "replaces or removes",
       {"settings.txt"}},
      {"an X mask that links to a result", "XMaskFile = x.txt\n",
       [] {
         WriteFile("mX.txt", "0\n");
         fs::create_symlink("mX.txt", "x.txt");
       },
       "The X mask file x.txt (XMaskFile) is also the result file mX.txt"},
      {"a weight file in a chain directory", "WeightFile = chain2/mPsi.txt\n",
       [] {
         fs::create_directory("chain2");
         WriteFile("chain2/mPsi.txt", "1\n");
       },
       "The weight file chain2/mPsi.txt (WeightFile) is also the result file chain2/mPsi.txt"},
      {"a FIFO named like a result", "", [] { mkfifo("mA.txt", 0600); },
       "The result file mA.txt in the working directory is not a regular file (a FIFO); kova "
       "replaces only regular files: remove it or run kova in another directory"},
      {"a history file that is a directory", "Chains = 2\n",
       [] { fs::create_directories("chain1/mA_Hist.txt"); },
       "The result file chain1/mA_Hist.txt in the working directory is not a regular file (a "
       "directory)"},
      {"a chain directory that is a link", "Chains = 2\n",
       [] {
         fs::create_directory("elsewhere");
         fs::create_directory_symlink("elsewhere", "chain1");
       },
       "chain1 in the working directory is a symbolic link, not a directory; kova writes results "
       "into a directory of that name"},
      {"a planted commit record", "",
       [] {
         WriteFile("notes.txt", "precious\n");
         WriteFile(".notes.txt.kova-tmp-x", "evil\n");
         WriteFile(".kova-commit", ".notes.txt.kova-tmp-x\tnotes.txt\n");
       },
       "The record of an interrupted commit, .kova-commit, is not one kova wrote (its checksum "
       "does not match); it and the files it names are left as they are"},
      {"another kova running here", "", [&] { held = lockHere(); },
       "Another kova (process 4242) is running in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    PrepareJob(c.extra);
    WriteFile("mPsi.txt", "left by an earlier run\n");
    c.setup();
    const auto before = Everything();
    const Limited r = RunLimited(c.args);
    if (held >= 0) close(held);
    held = -1;
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_EQ(r.output.rfind(c.line, 0), 0u) << r.output;
    EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << r.output;
    EXPECT_EQ(Everything(), before);
  }
}

// A run's set is the run's: what an earlier set wrote and this one does not
// (more chains, history files, the search's lists, a checkpoint) goes in the
// same commit; a link in a result's place is replaced, never written
// through; settings.txt holds every key that shaped the run, so that it
// repeats it.
TEST(ResultFiles, ARunReplacesTheWholeSetOfAnEarlierOne) {
  TempDir dir;
  PrepareJob("Chains = 3\nHistory = 4\n");
  ASSERT_EQ(RunLimited({}).code, 0);
  ASSERT_TRUE(fs::exists("chain3/mA_Hist.txt"));
  ASSERT_TRUE(fs::exists("diagnostics.tsv"));
  const std::string severalChains = ReadFile("diagnostics.tsv");

  // One chain with its history: no chain directory remains, and the
  // diagnostics are the one chain's.
  PrepareJob("History = 4\n");
  fs::create_directory("elsewhere");
  WriteFile("elsewhere/target.txt", "mine\n");
  fs::remove("mA.txt");
  fs::create_symlink("elsewhere/target.txt", "mA.txt");
  fs::create_symlink("elsewhere/target.txt", "default.parameters.txt");
  ASSERT_EQ(RunLimited({}).code, 0);
  for (const char* gone : {"chain1", "chain3"}) EXPECT_FALSE(fs::exists(gone)) << gone;
  ASSERT_TRUE(fs::exists("diagnostics.tsv"));
  EXPECT_NE(ReadFile("diagnostics.tsv"), severalChains);
  EXPECT_TRUE(fs::exists("mA_Hist.txt"));
  EXPECT_FALSE(fs::is_symlink("mA.txt"));
  EXPECT_EQ(ReadFile("elsewhere/target.txt"), "mine\n");
  ASSERT_EQ(RunLimited({"-default"}).code, 0);
  EXPECT_FALSE(fs::is_symlink("default.parameters.txt"));
  EXPECT_EQ(ReadFile("elsewhere/target.txt"), "mine\n");

  // A search, then a plain run without history: neither the search's lists
  // nor the history files stay. The search traces nothing, so the plain
  // run's diagnostics before it go.
  PrepareJob("Evol = 1\nEvolVarIn = 2\nHistory = 4\n");
  ASSERT_EQ(RunLimited({}).code, 0);
  ASSERT_TRUE(fs::exists("mVariablesIn.txt"));
  EXPECT_FALSE(fs::exists("diagnostics.tsv"));
  PrepareJob("");
  ASSERT_EQ(RunLimited({}).code, 0);
  for (const char* gone : {"mVariablesIn.txt", "variables_in.tsv", "mExternalProb.txt",
                           "external_prob.tsv", "mA_Hist.txt", "mZ_Hist.txt"})
    EXPECT_FALSE(fs::exists(gone)) << gone;
  EXPECT_EQ(Temporaries(), 0u);

  // Held-out observations and a seed from the clock: settings.txt names
  // both, and as a parameter file repeats the run exactly.
  std::string weights;
  for (int j = 0; j < ChainJob().mnObservations; ++j) weights += j % 4 == 3 ? "0 " : "1 ";
  WriteFile("w.txt", weights + "\n");
  PrepareJob("WeightFile = w.txt\nSeed = 0\n");
  ASSERT_EQ(RunLimited({}).code, 0);
  const std::string settings = ReadFile("settings.txt");
  EXPECT_NE(settings.find("\nWeightFile = w.txt\n"), std::string::npos) << settings;
  EXPECT_EQ(settings.find("\nSeed = 0\n"), std::string::npos) << settings;
  const auto first = AllFiles();
  fs::copy_file("settings.txt", "again.txt");
  ASSERT_EQ(RunLimited({"again.txt"}).code, 0);
  for (const auto& [name, text] : AllFiles())
    if (name != "again.txt") {
      EXPECT_EQ(first.at(name), text) << name;
    }
}

// Asked to stop, a run removes its temporaries, leaves the previous results
// whole, says where it stopped (and, with a checkpoint, how to go on) and
// exits with 128 + the signal. A closed standard output does not end a run.
TEST(ResultFiles, SignalsEndARunCleanly) {
  TempDir dir;
  const std::string endless = "Burnin = 10\nnMCSamples = 100000000\nPrintIteration = 50\n";
  PrepareJob("");
  ASSERT_EQ(RunLimited({}).code, 0);
  const auto before = AllFiles();

  PrepareJob(endless + "Checkpoint = 20\n");
  const Limited stopped = RunAndSignal({}, "MCMC iteration 200\n", SIGINT);
  EXPECT_EQ(stopped.code, 130) << stopped.output;
  const std::string line = LastLine(stopped.output);
  EXPECT_EQ(line.rfind("Interrupted at sweep ", 0), 0u) << stopped.output;
  EXPECT_NE(line.find("; the previous results are unchanged; kova --resume parameters.txt "
                      "continues from the checkpoint of sweep "),
            std::string::npos)
      << line;
  EXPECT_EQ(Temporaries(), 0u);
  EXPECT_TRUE(fs::exists("kova.checkpoint"));
  for (const auto& [name, text] : before)
    if (name != "parameters.txt") {
      EXPECT_EQ(AllFiles().at(name), text) << name;
    }

  // Several chains, SIGTERM.
  PrepareJob(endless + "Chains = 2\n");
  const auto chainsBefore = Everything();
  const Limited terminated = RunAndSignal({}, "MCMC iteration 200\n", SIGTERM);
  EXPECT_EQ(terminated.code, 143) << terminated.output;
  EXPECT_EQ(LastLine(terminated.output).rfind("Interrupted at sweep ", 0), 0u)
      << terminated.output;
  EXPECT_EQ(Temporaries(), 0u);
  for (const auto& [name, text] : Everything())
    if (name.rfind("chain", 0) != 0) {
      EXPECT_EQ(chainsBefore.at(name), text) << name;
    }

  // Standard output closed after its first line.
  PrepareJob("Seed = 3\nPrintIteration = 1\n");
  const Outcome piped = RunCommand("(" KOVA_BINARY_DIR "/kova 2>/dev/null; echo $? > code.txt) | head -n 1");
  EXPECT_EQ(ReadFile("code.txt"), "0\n") << piped.output;
  EXPECT_NE(AllFiles().at("mF.txt"), before.at("mF.txt"));
}
