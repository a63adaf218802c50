// The evolutionary search through the real binary: the lines that say what
// each cycle added (variables by name with their probabilities) or which
// threshold it missed, the one warning of a first cycle that adds nothing,
// founders given by name in the founder file, and the warning on nearly
// constant default founders.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/driver/run_fixture.h"
#include "tests/tempdir.h"

namespace {

constexpr int kObservations = 40;
constexpr int kBlock = 8;   // X variables driven by the one factor
constexpr int kNoise = 20;  // X variables of noise alone

// A named table: the response "resp" and the block GENE_A1.. follow one
// factor (with `signal`; without it they are noise too); NOISE_1.. are
// noise. `flatFirst` puts a nearly constant row (CTRL_FLAT, as a control
// probe) first among the X variables.
std::string Table(bool flatFirst, bool signal = true) {
  std::mt19937 rng(7);
  std::normal_distribution<double> z(0.0, 1.0);
  std::vector<double> f(kObservations);
  for (double& v : f) v = z(rng);
  std::ostringstream out;
  out << "gene";
  for (int j = 0; j < kObservations; ++j) out << "\ts" << j + 1;
  out << '\n';
  auto row = [&](const std::string& name, double loading, double noise, double shift) {
    out << name;
    for (int j = 0; j < kObservations; ++j) out << '\t' << shift + loading * f[j] + noise * z(rng);
    out << '\n';
  };
  const double s = signal ? 1.0 : 0.0;
  row("resp", s, 0.3 + 0.7 * (1 - s), 0.0);
  if (flatFirst) row("CTRL_FLAT", 0.0, 1e-4, 5.0);
  for (int i = 1; i <= kBlock; ++i)
    row("GENE_A" + std::to_string(i), s * (1.0 + 0.1 * i), 0.3 + 0.7 * (1 - s), 0.0);
  for (int i = 1; i <= kNoise; ++i) row("NOISE_" + std::to_string(i), 0.0, 1.0, 0.0);
  return out.str();
}

std::string Job(const std::string& extra) {
  return "DataFile = d.tsv\nNContinuousResponses = 1\nNLatentFactors = 1\nBurnin = 300\n"
         "nMCSamples = 300\nSeed = 3\nEvol = 1\nEvolVarIn = 1\nEvolMaximumFactors = 2\n" +
         extra;
}

std::vector<std::string> Lines(const std::string& text, const std::string& start) {
  std::vector<std::string> found;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, start.size(), start) == 0) found.push_back(line);
  return found;
}

// The names and probabilities a line lists after its colon as
// "NAME (p), NAME (p)".
std::vector<std::pair<std::string, double>> Listed(const std::string& line) {
  std::vector<std::pair<std::string, double>> out;
  std::size_t at = line.find(": ");
  while (at != std::string::npos) {
    at += 2;
    const std::size_t open = line.find(" (", at), close = line.find(')', at);
    if (open == std::string::npos || close == std::string::npos || close < open) break;
    out.emplace_back(line.substr(at, open - at), std::stod(line.substr(open + 2, close - open - 2)));
    at = line.find(", ", close);
  }
  return out;
}

// The text between `before` and `after` in `text`, from the first `before`;
// empty when either is missing.
std::string Between(const std::string& text, const std::string& before, const std::string& after) {
  const std::size_t from = text.find(before);
  if (from == std::string::npos) return "";
  const std::size_t start = from + before.size(), end = text.find(after, start);
  return end == std::string::npos ? "" : text.substr(start, end - start);
}

}  // namespace

// The block's variables join in the first cycle, named with probabilities
// above the threshold, and are exactly the ones variables_in.tsv adds; the
// cycle that adds nothing names the best candidate, below the threshold.
TEST(SearchMessages, EachCycleNamesWhatItAddsOrTheThresholdItMissed) {
  TempDir tmp;
  WriteFile("d.tsv", Table(false));
  WriteFile("f.txt", "GENE_A4\n");
  WriteFile("p.txt", Job("EvolVarInFile = f.txt\n"));
  const Limited run = RunLimited({"p.txt"});
  ASSERT_EQ(run.code, 0) << run.output;

  const std::vector<std::string> adds = Lines(run.output, "Cycle 1 adds ");
  ASSERT_FALSE(adds.empty()) << run.output;
  const std::string& first = adds[0];
  ASSERT_NE(first.find("above EvolIncludeVariableThreshold = 0.95:"), std::string::npos) << first;
  const auto added = Listed(first);
  ASSERT_FALSE(added.empty()) << first;
  std::string expected = "index\tvariable\n";
  std::string table = ReadFile("variables_in.tsv");
  for (const auto& [name, p] : added) {
    EXPECT_EQ(name.compare(0, 6, "GENE_A"), 0) << "noise taken in: " << first;
    EXPECT_GT(p, 0.95) << first;
    EXPECT_LE(p, 1.0) << first;
    EXPECT_NE(table.find("\t" + name + "\n"), std::string::npos) << name << " not in\n" << table;
  }
  const std::string count = Between(first, "Cycle 1 adds ", " variable");
  ASSERT_FALSE(count.empty()) << first;
  EXPECT_EQ(std::stoul(count), added.size()) << first;

  // The search ends on a cycle that adds no variable: its best candidate
  // is named, with a probability that missed the threshold.
  const std::string missed = Between(run.output, " adds no variable: the best candidate, ", "\n");
  const std::string best = Between(missed, "", ", has inclusion probability ");
  const std::string p =
      Between(missed, ", has inclusion probability ", ", not above EvolIncludeVariableThreshold = 0.95");
  ASSERT_FALSE(best.empty() || p.empty()) << run.output;
  EXPECT_LE(std::stod(p), 0.95);
  EXPECT_EQ(table.find("\t" + best + "\n"), std::string::npos) << best;

  // Every "No factor can be added this time" is followed by its reason.
  std::istringstream in(run.output);
  std::string line, previous;
  int explained = 0;
  while (std::getline(in, line)) {
    if (previous == "No factor can be added this time") {
      EXPECT_NE(line.find(" adds no factor: "), std::string::npos) << line;
      ++explained;
    }
    previous = line;
  }
  EXPECT_GT(explained, 0) << run.output;
  EXPECT_EQ(run.output.find("Warning: the first cycle"), std::string::npos);
}

// Thresholds no candidate can pass: the first cycle adds nothing, says the
// threshold it missed, and one warning says what to change.
TEST(SearchMessages, FirstCycleThatAddsNothingWarnsOnce) {
  TempDir tmp;
  // Nothing but noise: no candidate can reach the thresholds.
  WriteFile("d.tsv", Table(false, false));
  WriteFile("f.txt", "NOISE_1\n");
  struct Case {
    std::string settings;
    std::string suggestion;
  };
  const std::vector<Case> cases = {
      {"InclusionMethod = 1\n", "InclusionMethod = 0 runs a short screening chain"},
      {"InclusionMethod = 2\nBurnin_Select = 50\nnMCSamples_Select = 50\n",
       "InclusionMethod = 1 uses the closed-form score"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    WriteFile("p.txt", Job("EvolVarInFile = f.txt\nEvolIncludeVariableThreshold = 0.9999\n"
                           "EvolIncludeFactorThreshold = 0.9999\n" + c.settings));
    const Limited run = RunLimited({"p.txt"});
    ASSERT_EQ(run.code, 0) << run.output;
    EXPECT_NE(run.output.find("Cycle 1 adds no variable: the best candidate, "), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("No factor can be added this time\nCycle 1 adds no factor: "),
              std::string::npos)
        << run.output;
    const std::vector<std::string> warnings = Lines(run.output, "Warning: the first cycle");
    ASSERT_EQ(warnings.size(), 1u) << run.output;
    for (const std::string& key : std::vector<std::string>{
             "EvolIncludeVariableThreshold (now 0.9999)",
             "EvolIncludeFactorThreshold (now 0.9999)", c.suggestion})
      EXPECT_NE(warnings[0].find(key), std::string::npos) << key << " not in " << warnings[0];
  }
}

// Founders by name, as the file holds them, or by index as before; a name
// that is no X variable ends the run with one line naming it.
TEST(SearchMessages, FoundersByNameOrIndex) {
  struct Case {
    std::string label;
    std::string file;
    int founders;
    int code;
    std::string fragment;  // of the one line, or the founders in variables_in.tsv
  };
  const std::vector<Case> cases = {
      {"one name", "GENE_A3\n", 1, 0, "1\tGENE_A3\n"},
      {"a name with spaces around it, Windows line ends", "  GENE_A3 \r\n", 1, 0,
       "1\tGENE_A3\n"},
      {"two names on one line", "GENE_A3\tNOISE_2\n", 2, 0, "1\tGENE_A3\n"},
      {"an index, as before", "3\n", 1, 0, "1\tGENE_A3\n"},
      {"an unknown name", "GENE_A3X\n", 1, 1,
       "Founder 'GENE_A3X' in the founder file f.txt is not a variable of the data file d.tsv"},
      {"a response", "resp\n", 1, 1,
       "Founder 'resp' in the founder file f.txt is a response of the data file d.tsv, not an X "
       "variable"},
      {"a name twice", "GENE_A3\nGENE_A3\n", 2, 1,
       "Founder variable 'GENE_A3' appears more than once in the file f.txt"},
      {"too few names", "GENE_A3\n", 2, 1,
       "The founder file f.txt names 1 founder where EvolVarIn = 2 needs that many"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    WriteFile("d.tsv", Table(false));
    WriteFile("f.txt", c.file);
    WriteFile("p.txt", Job("EvolVarInFile = f.txt\nEvolVarIn = " + std::to_string(c.founders) +
                           "\nNLatentFactors = " + std::to_string(c.founders) +
                           "\nEvolMaximumFactors = " + std::to_string(c.founders) + "\n"));
    const Limited run = RunLimited({"p.txt"});
    ASSERT_EQ(run.code, c.code) << run.output;
    if (c.code == 0) {
      // The founder joins the final model under its name.
      const std::string table = ReadFile("variables_in.tsv");
      const std::string row = c.fragment.substr(c.fragment.find('\t'));
      EXPECT_NE(table.find(row), std::string::npos) << table;
    } else {
      EXPECT_NE(run.output.find(c.fragment), std::string::npos) << run.output;
      EXPECT_EQ(Lines(run.output, "Founder").size() + Lines(run.output, "The founder").size(),
                1u)
          << run.output;
    }
  }
}

// With no founder file the founders are the first X rows: a nearly
// constant one is warned of; a named founder, or a typical first row, is not.
TEST(SearchMessages, NearlyConstantDefaultFounderIsWarnedOf) {
  struct Case {
    bool flatFirst;
    std::string settings;
    bool warned;
  };
  const std::vector<Case> cases = {
      {true, "", true},
      {true, "EvolVarInFile = f.txt\n", false},
      {false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.flatFirst ? "flat first row" : "typical first row") + ", " +
                 (c.settings.empty() ? "default founders" : "founder file"));
    TempDir tmp;
    WriteFile("d.tsv", Table(c.flatFirst));
    WriteFile("f.txt", "GENE_A2\n");
    WriteFile("p.txt", Job(c.settings));
    const Limited run = RunLimited({"p.txt"});
    ASSERT_EQ(run.code, 0) << run.output;
    const std::vector<std::string> warnings = Lines(run.output, "Warning: X variable 'CTRL_FLAT'");
    EXPECT_EQ(warnings.size(), c.warned ? 1u : 0u) << run.output;
    if (c.warned) {
      EXPECT_NE(warnings[0].find("founder 1 (with no EvolVarInFile the founders are the first X "
                                 "rows), is nearly constant"),
                std::string::npos)
          << warnings[0];
    }
  }
}
