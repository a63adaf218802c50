// The Anchors setting through the real program: the values it refuses, each
// with its one line; the anchors it prints, warns of and records in
// settings.txt, which repeats the run; the default's run unchanged when its
// own first rows are named; the mask of a named map in the result files;
// and a checkpoint that belongs to other anchors.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/driver/run_fixture.h"
#include "tests/tempdir.h"
#include "util/random.h"

namespace fs = std::filesystem;

namespace {

// A binary response y, two nearly constant control probes first, then five
// variables driven by factor A and five by factor B, over 30 observations;
// the rows named in `na` miss their first value.
std::string Table(const std::set<std::string>& na = {}) {
  Random::SetFixedSeed(29);
  Normal normal;
  const int n = 30;
  std::vector<double> a(n), b(n);
  for (int j = 0; j < n; ++j) a[j] = normal.Next(), b[j] = normal.Next();
  std::ostringstream out;
  out.precision(5);
  out << "id";
  for (int j = 0; j < n; ++j) out << "\ts" << j + 1;
  out << "\ny";
  for (int j = 0; j < n; ++j) out << '\t' << (a[j] + 0.5 * normal.Next() > 0 ? 1 : 0);
  for (const char* probe : {"AFFX-a", "AFFX-b"}) {
    out << '\n' << probe;
    for (int j = 0; j < n; ++j) {
      const double v = 9 + 0.001 * normal.Next();
      if (j == 0 && na.count(probe))
        out << "\tNA";
      else
        out << '\t' << v;
    }
  }
  for (const char block : {'A', 'B'}) {
    for (int v = 1; v <= 5; ++v) {
      const std::string name = block + std::to_string(v);
      out << '\n' << name;
      const std::vector<double>& f = block == 'A' ? a : b;
      for (int j = 0; j < n; ++j) {
        const double x = 6 + (0.6 + 0.2 * v) * f[j] + 0.3 * normal.Next();
        if (j == 0 && na.count(name))
          out << "\tNA";
        else
          out << '\t' << x;
      }
    }
  }
  out << '\n';
  return out.str();
}

const std::string kAnchorJob =
    "DataFile = t.tsv\nNBinaryResponses = 1\nNLatentFactors = 2\nBurnin = 20\nnMCSamples = 20\n"
    "Seed = 3\n";

std::string LineStarting(const std::string& output, const std::string& start) {
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(start, 0) == 0) return line;
  return "";
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  return text.replace(text.find(from), from.size(), to);
}

}  // namespace

TEST(AnchorsRun, RefusedValuesEndWithOneLineAndOthersAreNamedOrWarnedOf) {
  struct Case {
    const char* name;
    std::string parameters;
    int code;
    std::string fragment;     // in the output
    std::string absent = "";  // not in the output
    std::string table = "";   // t.tsv, the standard one when empty
  };
  const std::string nearlyConstant =
      "Warning: X variable AFFX-a, the anchor of latent factor 1, is nearly constant";
  const std::string missingCells = ", has empty or NA cells";
  const std::string standard = Table();
  const std::string numeric =
      "1 0 1 1 0 1\n2.1 1.9 3.2 2.8 2.2 3.0\n1.0 0.4 1.6 1.2 0.8 1.4\n"
      "5.5 4.9 6.1 5.2 5.8 6.0\n0.3 0.2 0.9 0.4 0.1 0.7\n";
  const std::string plain =
      "DataFile = d.txt\nNObservations = 6\nNVariables = 5\n"
      "NBinaryResponses = 1\nNLatentFactors = 1\nBurnin = 1\n"
      "nMCSamples = 2\nSeed = 1\n";
  const std::vector<Case> cases = {
      {"the key mistyped", kAnchorJob + "anchor = auto\n", 1, "Did you mean Anchors?"},
      {"an empty name", kAnchorJob + "Anchors = A1,,B1\n", 1,
       "Anchors = A1,,B1 has an empty name: give the anchoring X variables' names separated by "
       "commas, or auto"},
      {"fewer names than latent factors", kAnchorJob + "Anchors = A1\n", 1,
       "Anchors names 1 variable but NLatentFactors = 2: give one X variable per latent factor, "
       "or Anchors = auto"},
      {"a name twice", kAnchorJob + "Anchors = A1, A1\n", 1,
       "Anchors names 'A1' twice: each latent factor needs an X variable of its own"},
      {"a name in the wrong case", kAnchorJob + "Anchors = A1,b3\n", 1,
       "Anchor 'b3' (Anchors) is not a variable of the data file t.tsv; did you mean 'B3'?"},
      {"a name like none", kAnchorJob + "Anchors = A1,GAPDH\n", 1,
       "Anchor 'GAPDH' (Anchors) is not a variable of the data file t.tsv", "did you mean"},
      {"a response", kAnchorJob + "Anchors = y,A1\n", 1,
       "Anchor 'y' (Anchors) is a response of the data file t.tsv, not an X variable: a latent "
       "factor is anchored on an X variable"},
      {"two names that differ by a space", kAnchorJob + "Anchors = A1,B1\n", 1,
       "Anchor 'B1' (Anchors) could be either of the variables 'B1' and 'B 1' of the data file "
       "t.tsv, as the parameter file drops spaces: rename one of them",
       "", Replaced(standard, "B2", "B 1")},
      {"the evolutionary search", kAnchorJob + "Anchors = auto\nEvol = 1\nEvolVarIn = 2\n", 1,
       "Anchors is a setting of the plain mode: the evolutionary search (Evol = 1) anchors its "
       "latent factors on its founder variables"},
      {"ShapeOfB = 0", kAnchorJob + "Anchors = A1,B1\nShapeOfB = 0\n", 1,
       "Anchors = A1,B1 needs ShapeOfB = 1 or 2: with ShapeOfB = 0 no loading is fixed"},
      {"a plain data file's default names", plain + "Anchors = x9\n", 1,
       "Anchor 'x9' (Anchors) is not a variable of the data file d.txt; did you mean 'x1'?"},

      {"the default anchors are control probes", kAnchorJob, 0, nearlyConstant, "Anchors:"},
      {"the control probes by name", kAnchorJob + "Anchors = AFFX-b,A1\nShapeOfB = 1\n", 0,
       "Anchors: AFFX-b, A1\n"},
      {"a name with spaces, as written", kAnchorJob + "Anchors = B 2, A1\n", 0, "Anchors: B2, A1\n",
       "Warning: X variable"},
      {"a plain data file's default names", plain + "Anchors = x3\n", 0, "Anchors: x3\n"},
      {"auto", kAnchorJob + "anchors = AUTO\n", 0, "Anchors: ", "Warning: X variable"},
      {"NA cells in a named anchor", kAnchorJob + "Anchors = A2,B1\n", 0,
       "Warning: X variable A2, the anchor of latent factor 1" + missingCells,
       "AFFX-a" + missingCells, Table({"AFFX-a", "A2"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile("t.tsv", c.table.empty() ? standard : c.table);
    WriteFile("d.txt", numeric);
    WriteFile("p.txt", c.parameters);
    WriteFile("mA.txt", kEarlier);
    const Limited r = RunLimited({"p.txt"});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.code, c.code) << r.output;
    EXPECT_NE(r.output.find(c.fragment), std::string::npos) << r.output;
    if (!c.absent.empty()) {
      EXPECT_EQ(r.output.find(c.absent), std::string::npos) << r.output;
    }
    if (c.code != 0) {
      // Refused before the sampler starts, and touching no result.
      EXPECT_EQ(ReadFile("mA.txt"), kEarlier);
      EXPECT_EQ(r.output.find("Done init"), std::string::npos) << r.output;
    }
  }
  // Both default anchors are warned of, each on one line that gives both
  // reasons.
  TempDir dir;
  WriteFile("t.tsv", standard);
  WriteFile("p.txt", kAnchorJob);
  const std::string output = RunLimited({"p.txt"}).output;
  for (const std::string anchor : {"AFFX-a, the anchor of latent factor 1",
                                   "AFFX-b, the anchor "
                                   "of latent factor 2"}) {
    const std::string line = LineStarting(output, "Warning: X variable " + anchor);
    EXPECT_NE(line.find(", is nearly constant (standard deviation "), std::string::npos) << output;
    EXPECT_NE(line.find(") and looks like a control probe (its name starts with AFFX, as 1 other "
                        "X variable's does); a factor anchored on it is fitted to noise; chains "
                        "anchored on control rows disagree on which factor carries a response: "
                        "set Anchors = auto, or name a typical variable of each factor"),
              std::string::npos)
        << line;
  }
}

// Anchors = auto anchors one factor in each block, none on the control
// probes; settings.txt carries the names, and as a parameter file repeats
// the run, file for file.
TEST(AnchorsRun, AutoChoosesOneVariablePerBlockAndSettingsRepeatTheRun) {
  TempDir dir;
  WriteFile("t.tsv", Table());
  WriteFile("p.txt", kAnchorJob + "Anchors = auto\n");
  const Limited first = RunLimited({"p.txt"});
  ASSERT_EQ(first.code, 0) << first.output;
  const std::string line = LineStarting(first.output, "Anchors: ");
  ASSERT_EQ(line.size(), std::string("Anchors: A1, B1").size()) << first.output;
  const char blockA = line[9], blockB = line[13];
  EXPECT_TRUE((blockA == 'A' && blockB == 'B') || (blockA == 'B' && blockB == 'A')) << line;
  const std::string names = line.substr(9, 2) + "," + line.substr(13, 2);
  const std::string settings = ReadFile("settings.txt");
  EXPECT_NE(settings.find("\nAnchors = " + names + "\n"), std::string::npos) << settings;

  std::map<std::string, std::string> files;
  for (const char* name : {"mA.txt", "mF.txt", "mPostPib.txt", "loadings.tsv"})
    files[name] = ReadFile(name);
  fs::copy_file("settings.txt", "again.txt");
  const Limited again = RunLimited({"again.txt"});
  ASSERT_EQ(again.code, 0) << again.output;
  EXPECT_EQ(LineStarting(again.output, "Anchors: "), line);
  for (const auto& [name, text] : files) EXPECT_EQ(ReadFile(name), text) << name;
}

// Naming the default's own anchors changes nothing in the run; naming
// others moves the structure to their rows, which keep their place in the
// files: the anchor of latent factor 1 is zero on latent factor 2 and always
// included on its own, the anchor of factor 2 always included on it.
TEST(AnchorsRun, NamedAnchorsMoveTheMaskOnlyWhereTheyDiffer) {
  TempDir dir;
  WriteFile("t.tsv", Table());
  WriteFile("p.txt", kAnchorJob);
  ASSERT_EQ(RunLimited({"p.txt"}).code, 0);
  std::map<std::string, std::string> byDefault;
  for (const char* name : {"mA.txt", "mF.txt", "mPostPib.txt", "mPsi.txt"})
    byDefault[name] = ReadFile(name);
  WriteFile("p.txt", kAnchorJob + "Anchors = AFFX-a, AFFX-b\n");
  ASSERT_EQ(RunLimited({"p.txt"}).code, 0);
  for (const auto& [name, text] : byDefault) EXPECT_EQ(ReadFile(name), text) << name;

  WriteFile("p.txt", kAnchorJob + "Anchors = B2,A4\nHistory = 20\n");
  const Limited r = RunLimited({"p.txt"});
  ASSERT_EQ(r.code, 0) << r.output;
  // Rows: y, AFFX-a, AFFX-b, A1..A5, B1..B5; columns: intercept, y's
  // factor, latent factors 1 and 2.
  const int y = 0, b2 = 9, a4 = 6, latent1 = 2, latent2 = 3;
  const auto postPib = NumberRows("mPostPib.txt");
  const auto mA = NumberRows("mA.txt");
  ASSERT_EQ(mA.size(), 13u);
  ASSERT_EQ(mA[0].size(), 4u);
  EXPECT_EQ(mA[b2][latent2], 0);
  EXPECT_EQ(postPib[b2][latent2], 0);
  EXPECT_EQ(postPib[b2][latent1], 1);
  EXPECT_EQ(postPib[a4][latent2], 1);
  EXPECT_GT(mA[b2][latent1], 0);
  EXPECT_GT(mA[a4][latent2], 0);
  // The response's own factor column stays diagonal and free below it.
  EXPECT_EQ(postPib[y][1], 1);
}

// A checkpoint records the anchors by name: a resume with "auto" finds the
// same ones and goes on; a resume with other anchors is refused.
TEST(AnchorsRun, ACheckpointBelongsToItsAnchors) {
  TempDir dir;
  WriteFile("t.tsv", Table());
  const std::string job = Replaced(kAnchorJob, "Burnin = 20", "Burnin = 20000") +
                          "Checkpoint = 50\nPrintIteration = 1\n";
  WriteFile("p.txt", job + "Anchors = auto\n");
  bool sent = false;
  const Limited stopped = RunLimited({"p.txt"}, [&](pid_t pid, const std::string&) {
    if (!sent && fs::exists("kova.checkpoint")) {
      kill(pid, SIGINT);
      sent = true;
    }
  });
  ASSERT_TRUE(sent) << stopped.output;
  ASSERT_TRUE(fs::exists("kova.checkpoint")) << stopped.output;
  const std::string line = LineStarting(stopped.output, "Anchors: ");
  ASSERT_EQ(line.size(), std::string("Anchors: A1, B1").size()) << stopped.output;
  const std::string swapped = line.substr(13, 2) + "," + line.substr(9, 2);

  WriteFile("p.txt", job + "Anchors = " + swapped + "\n");
  const Limited refused = RunLimited({"--resume", "p.txt"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.output.find("Checkpoint file kova.checkpoint was written with other settings "
                                "than these"),
            std::string::npos)
      << refused.output;

  // The resume goes on; it is stopped once it has swept past the
  // checkpoint (the whole burn-in took a loaded sanitized build over the
  // time limit), and a run stopped by Ctrl-C ends with 130.
  WriteFile("p.txt", job + "Anchors = auto\n");
  bool resumedSent = false;
  const Limited resumed =
      RunLimited({"--resume", "p.txt"}, [&](pid_t pid, const std::string& output) {
        const std::size_t at = output.find("Resumed from kova.checkpoint");
        if (!resumedSent && at != std::string::npos &&
            output.find("MCMC iteration", at) != std::string::npos) {
          kill(pid, SIGINT);
          resumedSent = true;
        }
      });
  EXPECT_TRUE(resumedSent) << resumed.output.substr(0, 2000);
  EXPECT_EQ(resumed.code, 130) << resumed.output.substr(0, 2000);
  EXPECT_EQ(LineStarting(resumed.output, "Anchors: "), line);
  EXPECT_NE(resumed.output.find("Resumed from kova.checkpoint"), std::string::npos);
}
