// Data inputs that were once read wrongly or refused without a useful word,
// run through the real program: a table whose lines end with a tab, weights
// other than 0 and 1, design settings that leave the HFile unread or
// missing, a survival time that is not positive, rows too sparse for the
// evolutionary search's regression on the design, a table without tabs and
// files saved as UTF-16. Each case gives the parameter file, the files, the
// exit code and a fragment of the line printed; a refused run leaves the
// mA.txt of an earlier run as it was and writes no result.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/driver/run_fixture.h"
#include "tests/tempdir.h"

namespace {

// The same job with the response a survival time.
const std::string kSurvivalJob = kJob + "NBinaryResponses = 0\nNSurvivalResponses = 1\n";
const std::string kTableJob =
    "DataFile = d.tsv\nNLatentFactors = 1\nBurnin = 1\nnMCSamples = 2\nSeed = 1\n";

struct Case {
  const char* name;
  std::string parameters;  // the whole parameter file p.txt
  std::map<std::string, std::string> files;
  int code;
  std::string fragment;  // must stand in the output
  std::string absent = "";  // must not
  std::function<void()> check = nullptr;  // on the files of a run that finished
};

// ASCII text as UTF-16, in either byte order, after the given mark.
std::string Utf16(const std::string& text, bool big, const std::string& mark) {
  std::string out = mark;
  for (char c : text) out += big ? std::string(1, '\0') + c : std::string(1, c) + '\0';
  return out;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// factors.tsv names the observations in its first column, one per line
// after its header.
void ObservationsAre(const std::vector<std::string>& names) {
  std::vector<std::string> found;
  const std::vector<std::string> lines = SplitLines(ReadFile("factors.tsv"));
  for (std::size_t i = 1; i < lines.size(); ++i)
    found.push_back(lines[i].substr(0, lines[i].find('\t')));
  EXPECT_EQ(found, names);
}

std::vector<Case> Catalogue() {
  const std::string unread = "is never read with NDesignVariables = ";
  const std::string weight = ": a weight keeps (1) or holds out (0) an observation";
  const std::string h2 = "1 0.5\n1 1.5\n1 -0.5\n1 0.2\n1 1.1\n1 -1\n";
  const std::string xOnce = "0 0 0 0 0 0\n0 0 0 0 0 0\n1 1 0 1 1 1\n0 0 0 0 0 0\n";
  const std::string sparse = "the evolutionary search removes the design effect from each row";
  const std::string evolving = "Evolving model is activated";
  const std::string utf16 = "save it as UTF-8 or plain text";
  // Every line of the table ends with a tab; its header names the corner.
  const std::string trailing =
      "gene\ts1\ts2\ts3\ng1\t1.1\t2.3\t3.2\t\ng2\t4\t5.1\t7.3\t\ng3\t2.2\t0.4\t1.9\t\n";
  const std::string names =
      "id\ts1\ts2\ts3\ts4\ts5\ts6\n"
      "y\t1\t0\t1\t1\t0\t1\n"
      "x1\t2.1\t1.9\t3.2\t2.8\t2.2\t3.0\n"
      "x2\t1.0\t0.4\t1.6\t1.2\t0.8\t1.4\n"
      "x3\t5.5\t4.9\t6.1\t5.2\t5.8\t6.0\n"
      "x4\t0.3\t0.2\t0.9\t0.4\t0.1\t0.7\n";
  const auto row = [&names](const std::string& from, const std::string& to) {
    std::string text = names;
    return text.replace(text.find(from), from.size(), to);
  };

  return {
      // A table whose rows end with a tab: the corner stays the corner.
      {"rows ending with a tab", kTableJob, {{"d.tsv", trailing}}, 0, "done", "",
       [] { ObservationsAre({"s1", "s2", "s3"}); }},
      {"header and rows ending with a tab, header a name long", kTableJob,
       {{"d.tsv", "gene\ts1\ts2\ts3\t\ng1\t1.1\t2.3\t\ng2\t4\t5.1\t\ng3\t2.2\t0.4\t\n"}}, 1,
       "The header of the data table d.tsv (line 1) has 4 cells and its first variable row "
       "(line 2) 3"},
      {"one row ending with a tab, the others not", kTableJob,
       {{"d.tsv", "gene\ts1\ts2\ts3\ng1\t1.1\t2.3\t3.2\ng2\t4\t5.1\t7.3\t\ng3\t2.2\t0.4\t1.9\n"}},
       1, "Line 3 of the data table d.tsv has 5 cells where the rows above have 4"},

      // Weights keep or hold out an observation, nothing in between.
      {"weights 1 and 0", kJob + "weightfile = w.txt\n", {{"w.txt", "1 0 1 1 0 1"}}, 0, "done"},
      {"weights of 2", kJob + "weightfile = w.txt\n", {{"w.txt", "2 2 2 2 2 2"}}, 1,
       "Weight 2 of observation 1 in the weight file w.txt is neither 0 nor 1" + weight},
      {"a weight of 0.5", kJob + "weightfile = w.txt\n", {{"w.txt", "1 1 0.5 1 1 1"}}, 1,
       "Weight 0.5 of observation 3 in the weight file w.txt is neither 0 nor 1" + weight},
      {"a negative weight", kJob + "weightfile = w.txt\n", {{"w.txt", "1 1 -1 1 1 1"}}, 1,
       "Weight -1 of observation 3 in the weight file w.txt is negative" + weight},

      // The design: an HFile exactly when it is read, controls after the intercept.
      {"a control variable and an HFile with NDesignVariables = 0",
       kJob + "NDesignVariables = 0\nNControlVariables = 1\nHFile = h.txt\n", {{"h.txt", h2}}, 1,
       "NControlVariables = 1 with NDesignVariables = 0"},
      {"an HFile with the intercept alone", kJob + "HFile = h.txt\n", {{"h.txt", h2}}, 1,
       "HFile = h.txt " + unread + "1"},
      {"an HFile with no design column", kJob + "NDesignVariables = 0\nHFile = h.txt\n",
       {{"h.txt", h2}}, 1, "HFile = h.txt " + unread + "0"},
      {"NDesignVariables = 2 without an HFile", kJob + "NDesignVariables = 2\n", {}, 1,
       "NDesignVariables = 2 needs an HFile holding the design variables (NObservations rows x 2 "
       "columns, the first a column of 1s for the intercept); none is named"},
      {"a control variable without an HFile", kJob + "NControlVariables = 1\n", {}, 1,
       "NDesignVariables = 1 and NControlVariables = 1 need an HFile"},
      {"the intercept and a control variable from the HFile",
       kJob + "NControlVariables = 1\nHFile = h.txt\n", {{"h.txt", h2}}, 0, "done"},

      // Survival times: the line names the file, row, observation and value.
      {"survival time 0", kSurvivalJob, {}, 1,
       "Survival time 0 in the data file d.txt (row 1, observation 2) is not positive: survival "
       "times must be greater than 0"},
      {"negative survival time in a table", kTableJob + "NSurvivalResponses = 1\n",
       {{"d.tsv", row("y\t1\t0\t1", "y\t1\t2\t-1.5")}}, 1,
       "Survival time -1.5 in the data file d.tsv (row 1, y; observation 3, s3) is not positive"},
      {"survival time 0 of a held-out observation", kSurvivalJob + "weightfile = w.txt\n",
       {{"w.txt", "1 0 1 1 0 1"}}, 0, "done"},

      // The search regresses every row on the design over its observed
      // values: a row observed fewer than twice is refused before it starts.
      {"search with an X variable observed once", kJob + kEvol + "XMaskFile = x.txt\n",
       {{"x.txt", xOnce}}, 1, "Row 4 of the data file has 1 observed value: " + sparse,
       evolving},
      {"search with a response hidden everywhere, named by the table",
       kTableJob + "NBinaryResponses = 1\n" + kEvol,
       {{"d.tsv", row("y\t1\t0\t1\t1\t0\t1\nx1\t2.1", "y\tNA\tNA\tNA\tNA\tNA\tNA\nx1\tNA")}}, 1,
       "Row 1 of the data file (y) has 0 observed values: " + sparse, evolving},
      // Screening with every X variable a founder regresses nothing.
      {"screening search with every variable a founder",
       kJob + "Evol = 1\nEvolVarIn = 4\nInclusionMethod = 2\nXMaskFile = x.txt\n",
       {{"x.txt", xOnce}}, 0, "done"},

      // A table without tabs.
      {"space-separated data.tsv",
       "DataFile = data.tsv\nNLatentFactors = 1\nBurnin = 1\nnMCSamples = 2\n",
       {{"data.tsv", "gene s1 s2 s3\ng1 1.1 2.3 3.2\ng2 4 5.1 7.3\n"}}, 1,
       "No tab was found in the data table data.tsv (lines 1 and 2 hold no tab or comma): a data "
       "table is tab-separated (or comma-separated, as a .csv file), with a header row of "
       "observation names, then one row per variable starting with its name; spaces do not "
       "separate cells"},

      // Files saved as UTF-16.
      {"UTF-16 parameter file with its mark", Utf16(kJob, false, "\xFF\xFE"), {}, 1,
       "The parameter file p.txt is UTF-16 text (it starts with the byte-order mark FF FE): " +
           utf16},
      {"UTF-16 parameter file without a mark", Utf16(kJob, false, ""), {}, 1,
       "The parameter file p.txt is UTF-16 text (every other byte is 0): " + utf16},
      {"UTF-16 data file without a mark", kJob, {{"d.txt", Utf16(kData, true, "")}}, 1,
       "The file d.txt is UTF-16 text (every other byte is 0): " + utf16},
      {"UTF-16 data table with its mark", kTableJob,
       {{"d.tsv", Utf16(names, true, "\xFE\xFF")}}, 1,
       "The file d.tsv is UTF-16 text (it starts with the byte-order mark FE FF): " + utf16},
  };
}

}  // namespace

TEST(HostileData, EachInputIsReadRightOrRefusedWithItsLine) {
  for (const Case& c : Catalogue()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile("d.txt", kData);
    WriteFile("p.txt", c.parameters);
    for (const auto& [name, text] : c.files) WriteFile(name, text);
    WriteFile("mA.txt", kEarlier);

    const Limited r = RunLimited({"p.txt"});
    ASSERT_FALSE(r.timedOut) << "no end after " << kSeconds << " s";
    EXPECT_EQ(r.code, c.code) << r.output.substr(0, 2000);
    EXPECT_NE(r.output.find(c.fragment), std::string::npos) << r.output.substr(0, 2000);
    if (!c.absent.empty()) {
      EXPECT_EQ(r.output.find(c.absent), std::string::npos) << r.output.substr(0, 2000);
    }
    const std::vector<std::string> lines = SplitLines(r.output);
    if (c.code == 0) {
      EXPECT_EQ(lines.back(), "done");
      EXPECT_NE(ReadFile("mA.txt"), kEarlier);
      if (c.check) c.check();
    } else {
      for (const std::string& line : lines) {
        EXPECT_LT(line.size(), 600u);
        EXPECT_NE(line, "done");
      }
      EXPECT_EQ(ReadFile("mA.txt"), kEarlier);
      EXPECT_EQ(OutputFiles(), std::set<std::string>{"mA.txt"});
    }
  }
}
