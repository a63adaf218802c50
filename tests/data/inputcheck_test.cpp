// The shape of a data table against the parameter file: NVariables and
// NObservations taken from the table when left out, refused with one line
// when they do not match it; a plain data file keeps its settings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/inputcheck.h"
#include "settings/model.h"
#include "tests/failure.h"
#include "tests/tempdir.h"

namespace {

Model Loaded(const std::string& settings) {
  WriteFile("p.txt", settings);
  Model model;
  EXPECT_TRUE(model.Load("p.txt"));
  return model;
}

}  // namespace

TEST(TakeShapeFromTable, SettingsLeftOutOrMatchingOrRefused) {
  TempDir dir;
  // Three variables over four observations.
  WriteFile("d.tsv", "id\ta\tb\tc\td\nx1\t1\t2\t3\t4\nx2\t5\tNA\t7\t8\nx3\t1\t0\t1\t0\n");
  const std::string table = "The data table d.tsv holds 3 variables x 4 observations, ";
  struct Case {
    const char* settings;
    std::string line;  // empty: the shape is taken
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"NVariables = 3\nNObservations = 4\n", ""},
      {"nvariables = 3\n", ""},
      // The default file's 0 means "the table's".
      {"NVariables = 0\nNObservations = 0\n", ""},
      {"NVariables = 0\nNObservations = 5\n",
       table + "but the parameter file sets NObservations = 5 (NVariables left to the table)"},
      {"NVariables = 5\nNObservations = 4\n",
       table + "but the parameter file sets NVariables = 5 and NObservations = 4"},
      {"NObservations = 5\n",
       table + "but the parameter file sets NObservations = 5 (NVariables left to the table)"},
      {"NVARIABLES = 4\n",
       table + "but the parameter file sets NVariables = 4 (NObservations left to the table)"},
      {"NObservations = 05 # five\n",
       table + "but the parameter file sets NObservations = 05#five (NVariables left to the table)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    Model model = Loaded(std::string("DataFile = d.tsv\n") + c.settings);
    if (c.line.empty()) {
      testing::internal::CaptureStdout();
      TakeShapeFromTable(model);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
      EXPECT_EQ(model.NVariables, 3);
      EXPECT_EQ(model.NObservations, 4);
    } else {
      EXPECT_EQ(Failure([&] { TakeShapeFromTable(model); }), c.line + "\n");
    }
  }

  // A plain data file keeps the settings as they are, so that the count
  // checks still refuse a file that leaves them out.
  WriteFile("d.txt", "1 2 3 4\n5 6 7 8\n");
  Model plain = Loaded("DataFile = d.txt\n");
  TakeShapeFromTable(plain);
  EXPECT_EQ(plain.NObservations, 0);
  EXPECT_EQ(Failure([&] { CheckDataSettings(plain); }),
            "NObservations must be at least 2 (found 0)\n");
}

// The size check for plain files counts two bytes per number; a table's
// empty cells take one, and a sparse table must not be refused by it.
TEST(TakeShapeFromTable, SparseTablePassesTheCountChecks) {
  TempDir dir;
  std::string text = "id";
  for (int j = 1; j <= 20; ++j) text += ",o" + std::to_string(j);
  text += "\n";
  for (int i = 1; i <= 10; ++i)
    text += "x" + std::to_string(i) + ",1,2" + std::string(18, ',') + "\n";
  WriteFile("d.csv", text);
  Model model = Loaded("DataFile = d.csv\nNLatentFactors = 1\n");
  TakeShapeFromTable(model);
  EXPECT_EQ(model.NVariables, 10);
  EXPECT_EQ(model.NObservations, 20);
  testing::internal::CaptureStdout();
  CheckDataSettings(model);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The design matrix's settings against each other, before any file is read:
// an HFile exactly when there is more than one design column (one column is
// the intercept, made as 1s, and an HFile named then would never be read),
// and control variables only after a design variable, since the first
// column is the intercept's.
TEST(CheckDataSettings, DesignSettingsAgree) {
  TempDir dir;
  const std::string job = "DataFile = d.txt\nNObservations = 4\nNVariables = 2\n";
  const std::string unread = "; remove the HFile line, or set NDesignVariables to the number of "
                             "columns of h.txt (the first a column of 1s for the intercept)";
  struct Case {
    const char* settings;
    std::string line;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"NDesignVariables = 0\n", ""},
      {"NDesignVariables = 2\nHFile = h.txt\n", ""},
      {"NControlVariables = 1\nHFile = h.txt\n", ""},
      {"NDesignVariables = 2\n",
       "NDesignVariables = 2 needs an HFile holding the design variables (NObservations rows x 2 "
       "columns, the first a column of 1s for the intercept); none is named"},
      {"NControlVariables = 2\n",
       "NDesignVariables = 1 and NControlVariables = 2 need an HFile holding the design matrix "
       "(NObservations rows x 3 columns: the design variables, the first a column of 1s for the "
       "intercept, then the control variables); none is named"},
      {"NDesignVariables = 0\nNControlVariables = 1\nHFile = h.txt\n",
       "NControlVariables = 1 with NDesignVariables = 0: control variables follow the design "
       "variables in the design matrix, whose first column is the intercept; set "
       "NDesignVariables to at least 1"},
      {"NDesignVariables = 0\nNControlVariables = 2\nHFile = h.txt\n",
       "NControlVariables = 2 with NDesignVariables = 0: control variables follow the design "
       "variables in the design matrix, whose first column is the intercept; set "
       "NDesignVariables to at least 1"},
      {"HFile = h.txt\n",
       "HFile = h.txt is never read with NDesignVariables = 1: the one design column is the "
       "intercept, a column of 1s" + unread},
      {"NDesignVariables = 0\nHFile = h.txt\n",
       "HFile = h.txt is never read with NDesignVariables = 0: without a design column the data "
       "are centred" + unread},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    const Model model = Loaded(job + c.settings);
    if (c.line.empty()) {
      testing::internal::CaptureStdout();
      CheckDataSettings(model);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    } else {
      EXPECT_EQ(Failure([&] { CheckDataSettings(model); }), c.line + "\n");
    }
  }
}
