// A data table end to end: the real program fits a .tsv table with NA and
// empty cells exactly as it fits the same data in the plain format with the
// mask files, whatever numbers the plain file holds where values are
// hidden, so the table's placeholders never reach an estimate.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/driver/run_fixture.h"
#include "tests/tempdir.h"

namespace {

using Files = std::map<std::string, std::string>;

// Runs the program on p.txt among `files` in a fresh directory; returns
// its result files by name.
Files ResultsOf(const Files& files) {
  TempDir dir;
  for (const auto& [name, text] : files) WriteFile(name, text);
  const Outcome r = RunBinary({"p.txt"});
  EXPECT_EQ(r.code, 0) << r.output;
  Files results;
  for (const std::string& name : OutputFiles()) results[name] = ReadFile(name);
  return results;
}

}  // namespace

TEST(DataTableRun, SameFitAsThePlainFileWithMasks) {
  // One binary, one survival and one continuous response, five X variables,
  // ten observations. In the plain file the hidden values are numbers far
  // from the data (and a binary 7), in the table NA, na or empty; the time
  // of o7 is censored in both.
  const std::vector<std::string> plain = {
      "1 0 7 1 0 1 0 1 1 0",
      "2.1 1.3 4.0 0.7 1000 3.3 2.2 1.8 0.9 2.6",
      "0.3 1000 -0.2 0.8 1.1 -0.5 0.4 0.9 -1.0 0.2",
      "1.2 0.8 1.9 1.1 0.4 1.6 0.9 1.4 0.2 1.0",
      "0.5 0.1 0.9 1000 -0.3 0.7 0.2 0.6 -0.5 0.3",
      "2.0 1.7 2.6 2.2 1.5 2.4 1.9 2.3 1.4 2.1",
      "-0.4 -0.9 0.1 -0.2 -1.1 0.0 -0.6 -0.1 -1.3 -0.5",
      "3.1 2.8 3.9 3.0 2.5 3.6 2.9 3.4 -1000 3.2",
  };
  // Written with commas for the eye, read as a .tsv file.
  std::string table =
      "id,o1,o2,o3,o4,o5,o6,o7,o8,o9,o10\n"
      "alive,1,0,NA,1,0,1,0,1,1,0\n"
      "time,2.1,1.3,4.0,0.7,NA,3.3,2.2,1.8,0.9,2.6\n"
      "score,0.3,,-0.2,0.8,1.1,-0.5,0.4,0.9,-1.0,0.2\n"
      "x1,1.2,0.8,1.9,1.1,0.4,1.6,0.9,1.4,0.2,1.0\n"
      "x2,0.5,0.1,0.9,NA,-0.3,0.7,0.2,0.6,-0.5,0.3\n"
      "x3,2.0,1.7,2.6,2.2,1.5,2.4,1.9,2.3,1.4,2.1\n"
      "x4,-0.4,-0.9,0.1,-0.2,-1.1,0.0,-0.6,-0.1,-1.3,-0.5\n"
      "x5,3.1,2.8,3.9,3.0,2.5,3.6,2.9,3.4,na,3.2\n";
  for (char& ch : table)
    if (ch == ',') ch = '\t';
  std::string data;
  for (const std::string& row : plain) data += row + "\n";
  const std::string zeros = "0 0 0 0 0 0 0 0 0 0\n";
  const std::string yMask = "0 0 1 0 0 0 0 0 0 0\n0 0 0 0 1 0 2 0 0 0\n0 1 0 0 0 0 0 0 0 0\n";
  const std::string xMask =
      zeros + "0 0 0 1 0 0 0 0 0 0\n" + zeros + zeros + "0 0 0 0 0 0 0 0 1 0\n";
  const std::string common =
      "NBinaryResponses = 1\nNSurvivalResponses = 1\nNContinuousResponses = 1\n"
      "NLatentFactors = 1\nBurnin = 3\nnMCSamples = 4\nSeed = 11\n";

  struct Case {
    const char* what;
    std::string settings;
  };
  const std::vector<Case> cases = {
      {"with an intercept", ""},
      {"centred, one observation held out", "NDesignVariables = 0\nweightfile = w.txt\n"},
      {"evolutionary search", "Evol = 1\nEvolVarIn = 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Files fromPlain = ResultsOf({
        {"p.txt",
         "DataFile = d.txt\nNObservations = 10\nNVariables = 8\n"
         "ResponseMaskFile = y.txt\nXMaskFile = x.txt\n" +
             common + c.settings},
        {"d.txt", data},
        {"y.txt", yMask},
        {"x.txt", xMask},
        {"w.txt", "1 1 1 1 1 1 1 1 0 1"},
    });
    // The table's run keeps only the censoring in its mask file and leaves
    // the shape to the table.
    const Files fromTable = ResultsOf({
        {"p.txt", "DataFile = d.tsv\nResponseMaskFile = y.txt\n" + common + c.settings},
        {"d.tsv", table},
        {"y.txt", zeros + "0 0 0 0 0 0 2 0 0 0\n" + zeros},
        {"w.txt", "1 1 1 1 1 1 1 1 0 1"},
    });
    ASSERT_EQ(fromPlain.count("mA.txt"), 1u);
    ASSERT_EQ(fromTable.size(), fromPlain.size());
    for (const auto& [name, text] : fromPlain) {
      const auto other = fromTable.find(name);
      ASSERT_NE(other, fromTable.end()) << name;
      EXPECT_TRUE(other->second == text) << name << " differs";
    }
  }
}
