// Responses named by row instead of counted from the first rows: the
// entries refused, each with its one line; and a table whose responses
// stand anywhere, with a censoring row, fitted exactly as the same data
// with the responses first, counted, and the censoring in a mask file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/driver/run_fixture.h"
#include "tests/tempdir.h"

namespace {

// Eight observations: a binary label y with one hidden value, a survival
// time t, and four X variables.
const std::vector<std::string> kRows = {
    "y\t1\t0\tNA\t1\t0\t1\t0\t1",
    "t\t12\t30\t7\t22\t15\t40\t9\t18",
    "x1\t2.1\t1.9\t3.2\t2.5\t2.2\t3.0\t1.7\t2.9",
    "x2\t1.0\t0.4\t1.6\t1.2\t0.8\t1.4\t0.5\t1.3",
    "x3\t5.5\t4.9\t6.1\t5.2\t5.8\t6.0\t5.1\t5.9",
    "x4\t0.3\t0.2\t0.9\t0.4\t0.1\t0.7\t0.2\t0.8"};
const std::string kHeader = "id\ts1\ts2\ts3\ts4\ts5\ts6\ts7\ts8\n";
// Times 2 and 6 are censored.
const std::string kStatus = "ev\t1\t0\t1\t1\t1\t0\t1\t1";

std::string Table(const std::vector<std::string>& rows) {
  std::string text = kHeader;
  for (const std::string& row : rows) text += row + "\n";
  return text;
}

// The responses in the middle, the censoring row among the X variables.
const std::string kNamedTable =
    Table({kRows[2], kRows[1], kRows[3], kStatus, kRows[0], kRows[4], kRows[5]});
const std::string kRun = "NLatentFactors = 1\nBurnin = 5\nnMCSamples = 10\nSeed = 4\n";
const std::string kNamedJob = "DataFile = n.tsv\nResponses = t:survival:ev, y:binary\n" + kRun;

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  return text.replace(text.find(from), from.size(), to);
}

}  // namespace

TEST(NamedResponses, RefusedEntriesEndWithOneLine) {
  struct Case {
    const char* name;
    std::string parameters;
    int code;
    std::string fragment;
    std::string table = kNamedTable;
  };
  const std::string table = "DataFile = n.tsv\n" + kRun;
  const std::vector<Case> cases = {
      {"a kind misspelt", table + "Responses = y:binar\n", 1,
       "Responses: 'y:binar' has the kind 'binar' (did you mean binary?); the kinds are binary, "
       "categorical, survival and continuous"},
      {"no kind", table + "Responses = y\n", 1,
       "Responses: 'y' is not NAME:KIND; write NAME:KIND, ... with KIND binary, categorical, "
       "survival or continuous (a survival response may add :CENSORING_ROW)"},
      {"an empty entry", table + "Responses = y:binary,,t:survival\n", 1,
       "Responses = 'y:binary,,t:survival' has an empty entry"},
      {"a censoring row on a binary response", table + "Responses = y:binary:ev\n", 1,
       "Responses: 'y:binary:ev' names a censoring row, which only a survival response has"},
      {"a row twice", table + "Responses = y:binary, t:survival:y\n", 1,
       "Responses names the row 'y' twice: each row of the table is one response, or one "
       "response's censoring row"},
      {"a row the table lacks", table + "Responses = Y:binary\n", 1,
       "Responses names the row 'Y', which the data table n.tsv does not hold (did you mean "
       "'y'?)"},
      {"a count that disagrees", table + "Responses = y:binary\nNBinaryResponses = 2\n", 1,
       "Responses names 1 binary response, but the parameter file sets NBinaryResponses = 2: "
       "leave the response counts out (or at 0) when Responses names the rows"},
      {"a plain data file",
       "DataFile = d.txt\nNObservations = 6\nNVariables = 5\nResponses = y1:binary\n" + kRun, 1,
       "Responses names rows of a data table, but the data file d.txt is not one"},
      {"a censoring value of 2", kNamedJob, 1,
       "The censoring row 'ev' holds 2 at observation 's3': 1 marks an event, 0 a censored time",
       Replaced(kNamedTable, "ev\t1\t0\t1", "ev\t1\t0\t2")},
      {"a censoring cell left empty beside a time", kNamedJob, 1,
       "The censoring row 'ev' of survival response 't' has no value at observation 's3', where "
       "'t' holds a time: give 1 (event) or 0 (censored)",
       Replaced(kNamedTable, "ev\t1\t0\t1", "ev\t1\t0\tNA")},
      {"counts that agree", table + "Responses = y:binary\nNBinaryResponses = 1\n", 0, "done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile("n.tsv", c.table);
    WriteFile("d.txt", kData);
    WriteFile("p.txt", c.parameters);
    const Limited r = RunLimited({"p.txt"});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.code, c.code) << r.output;
    EXPECT_NE(r.output.find(c.fragment), std::string::npos) << r.output;
  }
}

// The same data as responses first, counted, with the censored times in a
// response mask file, gives the same files draw for draw; and settings.txt,
// which writes the counts beside the names, repeats the named run.
TEST(NamedResponses, NamedRowsFitAsCountedRowsFirst) {
  const char* files[] = {"mA.txt", "mF.txt", "mZ.txt", "responses.tsv", "loadings.tsv"};
  std::vector<std::string> counted, named;
  {
    TempDir dir;
    WriteFile("c.tsv", Table(kRows));
    WriteFile("m.txt", "0 0 0 0 0 0 0 0\n0 2 0 0 0 2 0 0\n");
    WriteFile("p.txt", "DataFile = c.tsv\nNBinaryResponses = 1\nNSurvivalResponses = 1\n"
                       "ResponseMaskFile = m.txt\n" + kRun);
    const Limited r = RunLimited({"p.txt"});
    ASSERT_EQ(r.code, 0) << r.output;
    for (const char* f : files) counted.push_back(ReadFile(f));
  }
  TempDir dir;
  WriteFile("n.tsv", kNamedTable);
  WriteFile("p.txt", kNamedJob);
  const Limited r = RunLimited({"p.txt"});
  ASSERT_EQ(r.code, 0) << r.output;
  for (const char* f : files) named.push_back(ReadFile(f));
  EXPECT_EQ(named, counted);
  EXPECT_NE(named[3].find("censored"), std::string::npos) << named[3];

  const std::string settings = ReadFile("settings.txt");
  EXPECT_NE(settings.find("NVariables = 6\n"), std::string::npos) << settings;
  EXPECT_NE(settings.find("Responses = t:survival:ev,y:binary\n"), std::string::npos) << settings;
  WriteFile("again.txt", settings);
  ASSERT_EQ(RunLimited({"again.txt"}).code, 0);
  for (std::size_t k = 0; k < named.size(); ++k) EXPECT_EQ(ReadFile(files[k]), named[k]) << files[k];
}
