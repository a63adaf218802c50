// The data table reader: names, values and missing cells of tab- and
// comma-separated tables as spreadsheets and scripts write them, its shape
// from the layout alone, and the one line for each malformed table.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "data/datatable.h"
#include "tests/failure.h"
#include "tests/tempdir.h"

namespace {

using Cells = std::vector<std::pair<Eigen::Index, Eigen::Index>>;

std::string Quiet(DataTable& t, const std::string& name) {
  testing::internal::CaptureStdout();
  t.Read(name);
  return testing::internal::GetCapturedStdout();
}

// The text in UTF-16, little-endian, after its byte-order mark.
std::string Utf16(const std::string& text) {
  std::string out = "\xFF\xFE";
  for (char c : text) out += std::string(1, c) + '\0';
  return out;
}

}  // namespace

TEST(DataTable, TableByNameEnding) {
  for (const char* name : {"d.tsv", "D.TSV", "x/data.Csv", "a.b.csv"})
    EXPECT_TRUE(DataTable::IsTable(name)) << name;
  for (const char* name : {"d.txt", "tsv", "d.tsv.txt", "d_tsv", ""})
    EXPECT_FALSE(DataTable::IsTable(name)) << name;
}

// Each table holds the same two variables over three observations, g1 with
// a missing value at s2 and g2 with one at s3, written the ways the format
// allows.
TEST(DataTable, ReadsNamesValuesAndMissingCells) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string name, text;
  };
  const std::vector<Case> cases = {
      {"tsv with a corner cell", "d.tsv", "gene\ts1\ts2\ts3\ng1\t1.5\tNA\t-2\ng2\t4\t5e-1\t\n"},
      {"tsv without a corner cell", "d.tsv", "s1\ts2\ts3\ng1\t1.5\tNA\t-2\ng2\t4\t5e-1\tNaN\n"},
      {"csv, CRLF line ends, byte-order mark, no final line end", "d.csv",
       "\xEF\xBB\xBFgene,s1,s2,s3\r\ng1,1.5,,-2\r\ng2,4,0.5,na\r\n"},
      {"spaces around cells, blank lines, missing markers in any case", "d.csv",
       "\n  gene , s1 ,s2, s3 \n\ng1, 1.5 ,  nan ,-2\n   \ng2 ,4, .5,   \n\n"},
      // Quotes hold separators; the cells inside keep their spaces.
      {"quoted names and values", "d.csv",
       "\"gene\",\"s1\",\"s2\",\"s3\"\n\"g1\",\"1.5\",\"NA\",-2\n g2 ,\"4\", 0.5 ,\"\"\n"},
      // The separator is the header's: tabs in a .csv file, commas in a .tsv.
      {"tab-separated .csv", "t.csv", "gene\ts1\ts2\ts3\ng1\t1.5\tNA\t-2\ng2\t4\t0.5\tNA\n"},
      {"comma-separated .tsv", "c.tsv", "gene,s1,s2,s3\ng1,1.5,NA,-2\ng2,4,0.5,NA\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(c.name, c.text);
    EXPECT_EQ(DataTable::ReadShape(c.name), std::make_pair(Eigen::Index{2}, Eigen::Index{3}));
    DataTable t;
    EXPECT_EQ(Quiet(t, c.name), "Start loading file " + c.name + " ... done\n");
    EXPECT_EQ(t.mRowNames, (std::vector<std::string>{"g1", "g2"}));
    EXPECT_EQ(t.mObservationNames, (std::vector<std::string>{"s1", "s2", "s3"}));
    EXPECT_EQ(t.mMissing, (Cells{{0, 1}, {1, 2}}));
    Array2D<double> values(2, 3);
    values << 1.5, 0, -2, 4, 0.5, 0;
    EXPECT_EQ(t.mValues, values);
  }
}

// Lines that end with a separator, as some spreadsheets write them, read
// as the same table as lines that do not: the layout comes from the header
// and the rows together, never from the header alone, which would take the
// corner for an observation and shift every name by one.
TEST(DataTable, LayoutFromTheHeaderAndTheRowsTogether) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string name, text;
    std::vector<std::string> observations;
    std::vector<std::vector<double>> values;  // missing cells hold 0
    Cells missing;
  };
  const std::vector<std::string> s123 = {"s1", "s2", "s3"};
  const std::vector<std::vector<double>> full = {{1, 2, 3}, {4, 5, 6}};
  const std::vector<Case> cases = {
      {"rows end with a tab, the header with a corner does not", "d.tsv",
       "gene\ts1\ts2\ts3\ng1\t1\t2\t3\t\ng2\t4\t5\t6\t\n", s123, full, {}},
      {"every line ends with a tab", "d.tsv",
       "gene\ts1\ts2\ts3\t\ng1\t1\t2\t3\t\ng2\t4\t5\t6\t\n", s123, full, {}},
      {"rows end with a tab, header without a corner", "d.tsv",
       "s1\ts2\ts3\ng1\t1\t2\t3\t\ng2\t4\t5\t6\t\n", s123, full, {}},
      {"every line ends with a tab, header without a corner", "d.tsv",
       "s1\ts2\ts3\t\ng1\t1\t2\t3\t\r\ng2\t4\t5\t6\t \n", s123, full, {}},
      {"only the header ends with a comma", "d.csv", "gene,s1,s2,s3,\ng1,1,2,3\ng2,4,5,6\n",
       s123, full, {}},
      // The header names the last observation: its empty cells are values.
      {"last observation missing on every row", "d.tsv",
       "gene\ts1\ts2\ts3\ng1\t1\t2\t\ng2\t4\t5\t\n", s123, {{1, 2, 0}, {4, 5, 0}},
       {{0, 2}, {1, 2}}},
      // A cell written "" is a value left empty on purpose, never a line's end.
      {"quoted empty last cells are values", "d.csv", "s1,s2,s3\ng1,1,2,\"\"\ng2,4,5,\"\"\n", s123,
       {{1, 2, 0}, {4, 5, 0}}, {{0, 2}, {1, 2}}},
      {"the same cells unquoted end the lines", "d.csv", "s1,s2,s3\ng1,1,2,\ng2,4,5,\n",
       {"s2", "s3"}, {{1, 2}, {4, 5}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(c.name, c.text);
    const Eigen::Index n = static_cast<Eigen::Index>(c.observations.size());
    EXPECT_EQ(DataTable::ReadShape(c.name), std::make_pair(Eigen::Index{2}, n));
    DataTable t;
    Quiet(t, c.name);
    EXPECT_EQ(t.mRowNames, (std::vector<std::string>{"g1", "g2"}));
    EXPECT_EQ(t.mObservationNames, c.observations);
    EXPECT_EQ(t.mMissing, c.missing);
    ASSERT_EQ(t.mValues.cols(), n);
    for (Eigen::Index i = 0; i < 2; ++i)
      for (Eigen::Index j = 0; j < n; ++j)
        EXPECT_EQ(t.mValues(i, j), c.values[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)]);
  }
}

// Names are whatever text a cell holds: separators and quotes inside
// quotes, other characters as they are.
TEST(DataTable, NamesKeepTheirText) {
  TempDir dir;
  WriteFile("d.csv",
            "\"id, sample\",\"a,1\",\"say \"\"b\"\"\",c d\n"
            "\"TP53, exon 4\",1,2,3\n"
            "g\xc3\xa9ne,4,5,6\n");
  DataTable t;
  Quiet(t, "d.csv");
  EXPECT_EQ(t.mObservationNames, (std::vector<std::string>{"a,1", "say \"b\"", "c d"}));
  EXPECT_EQ(t.mRowNames, (std::vector<std::string>{"TP53, exon 4", "g\xc3\xa9ne"}));
  EXPECT_TRUE(t.mMissing.empty());
}

// The shape comes from the layout alone, so a value that is not a number
// does not stop it (the full read reports it with its place).
TEST(DataTable, ShapeWithoutReadingValues) {
  TempDir dir;
  WriteFile("d.tsv", "gene\ta\tb\nx\tone\t2\ny\t3\t4\nz\t5\t6");
  EXPECT_EQ(DataTable::ReadShape("d.tsv"), std::make_pair(Eigen::Index{3}, Eigen::Index{2}));
}

TEST(DataTable, MalformedTablesEndWithOneLine) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string name, text;
    std::string line;  // the failure; empty: ReadShape passes, Read fails
    std::string readLine = "";
  };
  const std::vector<Case> cases = {
      {"empty file", "d.tsv", " \n\n",
       "The data table d.tsv is empty: it needs a header row of observation names and a row per "
       "variable"},
      {"header alone", "d.csv", "gene,a,b\n",
       "The data table d.csv has a header row but no variable row"},
      {"header two cells short", "d.csv", "a\nx,1,2\ny,3,4\n",
       "The header of the data table d.csv (line 1) has 1 cells and its first variable row "
       "(line 2) 3: the header holds one name per observation, with or without a corner cell "
       "above the names column"},
      {"header one cell long", "d.csv", "g,a,b,c\n\nx,1,2\n",
       "The header of the data table d.csv (line 1) has 4 cells and its first variable row "
       "(line 3) 3: the header holds one name per observation, with or without a corner cell "
       "above the names column"},
      {"row one cell short", "d.tsv", "g\ta\tb\nx\t1\t2\ny\t3\t4\nz\t5\n",
       "Line 4 of the data table d.tsv has 2 cells where the rows above have 3: every variable "
       "row holds its name and one value per observation"},
      {"trailing separator", "d.csv", "g,a,b\nx,1,2\ny,3,4,\n",
       "Line 3 of the data table d.csv has 4 cells where the rows above have 3: every variable "
       "row holds its name and one value per observation"},
      // Ending with a separator the header as well as every row says that
      // the rows' empty last cells are no values, and then the header holds
      // one name too many.
      {"header and every row end with a separator, header a name long", "d.tsv",
       "g\ta\tb\tc\t\nx\t1\t2\t\ny\t3\t4\t\n",
       "The header of the data table d.tsv (line 1) has 4 cells and its first variable row "
       "(line 2) 3: the header holds one name per observation, with or without a corner cell "
       "above the names column (an empty cell after a separator that ends the header and every "
       "row is not counted)"},
      {"values separated by spaces", "d.tsv", "gene s1 s2\ng1 1 2\ng2 3 4\n",
       "No tab was found in the data table d.tsv (lines 1 and 2 hold no tab or comma): a data "
       "table is tab-separated (or comma-separated, as a .csv file), with a header row of "
       "observation names, then one row per variable starting with its name; spaces do not "
       "separate cells"},
      {"one name and one value per line", "d.csv", "\ns1\n\n3\n",
       "No tab was found in the data table d.csv (lines 2 and 4 hold no tab or comma): a data "
       "table is tab-separated (or comma-separated, as a .csv file), with a header row of "
       "observation names, then one row per variable starting with its name"},
      {"quote not closed", "d.csv", "g,a,b\nx,\"1,2\ny,3,4\n",
       "Line 2 of the data table d.csv has a quoted cell that is not closed on its line"},
      {"text after a closing quote", "d.csv", "g,\"a\"x,b\nx,1,2\n",
       "Line 1 of the data table d.csv has text after the closing quote of a cell"},
      {"observation without a name", "d.csv", "g,a, ,c\nx,1,2,3\n", "",
       "Observation 2 has no name in the header of the data table d.csv (line 1)"},
      {"observation name twice", "d.csv", "g,a,b,a\nx,1,2,3\n", "",
       "Observation name 'a' appears twice in the header of the data table d.csv (observations "
       "1 and 3)"},
      {"variable without a name", "d.tsv", "g\ta\tb\nx\t1\t2\n\t3\t4\n", "",
       "Line 3 of the data table d.tsv has no variable name in its first cell"},
      {"variable name twice", "d.tsv", "g\ta\tb\nx\t1\t2\ny\t3\t4\n\nx\t5\t6\n", "",
       "Variable name 'x' appears twice in the data table d.tsv (lines 2 and 5)"},
      {"a word", "d.tsv", "g\ta\tb\nx\t1\t2\ny\t3\tlow\n", "",
       "Invalid value 'low' in the data table d.tsv: variable y, observation b (line 3)"},
      {"decimal comma in a tab-separated table", "d.tsv", "g\ta\tb\nx\t1,5\t2\n", "",
       "Invalid value '1,5' in the data table d.tsv: variable x, observation a (line 2)"},
      {"two numbers in a cell", "d.csv", "g,a,b\nx,1 2,2\n", "",
       "Invalid value '1 2' in the data table d.csv: variable x, observation a (line 2)"},
      {"inf", "d.csv", "g,a,b\nx,1,-inf\n", "",
       "Invalid value '-inf' in the data table d.csv: variable x, observation b (line 2)"},
      {"hexadecimal", "d.csv", "g,a,b\nx,0x1A,2\n", "",
       "Invalid value '0x1A' in the data table d.csv: variable x, observation a (line 2)"},
      {"number beyond 1e100", "d.csv", "g,a,b\nx,1,-1e300\n", "",
       "Number -1e300 in the data table d.csv (variable x, observation b, line 2) is too large: "
       "values must lie within +-1e100"},
      {"missing file", "nothere.tsv", "", "Failed to open the file nothere.tsv"},
      {"UTF-16", "u.tsv", Utf16("g\ta\tb\nx\t1\t2\n"),
       "The file u.tsv is UTF-16 text (it starts with the byte-order mark FF FE): save it as "
       "UTF-8 or plain text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool opens = c.name != "nothere.tsv" && c.name != "u.tsv";
    if (c.name != "nothere.tsv") WriteFile(c.name, c.text);
    if (!c.line.empty()) {
      EXPECT_EQ(Failure([&] { DataTable::ReadShape(c.name); }), c.line + "\n");
    } else {
      EXPECT_NO_FATAL_FAILURE(DataTable::ReadShape(c.name));
    }
    DataTable t;
    const std::string out = Failure([&] { t.Read(c.name); });
    const std::string expected = c.line.empty() ? c.readLine : c.line;
    // After the loading line, when the file could be read.
    const std::string loaded = opens ? " done\n" : "";
    EXPECT_EQ(out, "Start loading file " + c.name + " ..." + loaded + expected + "\n");
  }
}
