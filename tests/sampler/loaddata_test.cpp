// Kova::LoadData driven in-process with a parameter file and data files in a
// scratch directory: the loading order, centring without a design column, and
// the one-line failures of bad settings and bad files, each of which is also
// run through the real program for its exit code and the files it leaves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "sampler/kova.h"
#include "settings/model.h"
#include "tests/driver/run_fixture.h"
#include "util/error.h"

namespace fs = std::filesystem;

namespace {

class LoadDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mOld = fs::current_path();
    mDir = fs::temp_directory_path() /
           ("kova_loaddata_" + std::string(::testing::UnitTest::GetInstance()
                                                ->current_test_info()
                                                ->name()));
    fs::remove_all(mDir);
    fs::create_directories(mDir);
    fs::current_path(mDir);

    // One binary, one categorical (codes 0..2), one survival response and
    // two X variables over four observations, the last one held out (its
    // survival time 0 is never looked at).
    mFiles = {
        {"data.txt", "1 0 1 1\n0 1 2 1\n1 2.718281828459045 2 0\n1 2 3 4\n5 6 7 9\n"},
        {"h.txt", "1 0.1\n1 0.2\n1 0.3\n1 0.4\n"},
        {"w.txt", "1 1 1 0\n"},
        {"ymask.txt", "0 0 1 0\n0 2 0 0\n0 0 0 1\n"},
        {"xmask.txt", "0 0 0 0\n0 1 0 0\n"},
        // A short chain, in case a job meant to fail runs through the program.
        {"parameters.txt",
         "DataFile = data.txt\nHFile = h.txt\nWeightFile = w.txt\nResponseMaskFile = ymask.txt\n"
         "XMaskFile = xmask.txt\nNObservations = 4\nNVariables = 5\nNBinaryResponses = 1\n"
         "NCategoricalResponses = 1\nNSurvivalResponses = 1\nNDesignVariables = 2\n"
         "NLatentFactors = 1\nBurnin = 1\nnMCSamples = 1\n"},
    };
  }
  void TearDown() override {
    fs::current_path(mOld);
    fs::remove_all(mDir);
  }

  // Writes the files, reads parameters.txt and loads; returns stdout, sets
  // ended when the run was ended with exit code 1.
  std::string Load(Kova& kova, bool& ended) {
    for (const auto& [name, text] : mFiles) std::ofstream(name) << text;
    Model model;
    EXPECT_TRUE(model.Load("parameters.txt"));
    testing::internal::CaptureStdout();
    ended = false;
    try {
      kova.LoadData(model);
    } catch (const ProgramExit& e) {
      ended = e.code == 1;
    }
    return testing::internal::GetCapturedStdout();
  }

  fs::path mOld, mDir;
  std::map<std::string, std::string> mFiles;
};

}  // namespace

TEST_F(LoadDataTest, LoadsEveryFileInOrderWithoutCentring) {
  Kova kova;
  bool ended;
  const std::string out = Load(kova, ended);
  ASSERT_FALSE(ended) << out;
  EXPECT_EQ(out,
            "Start loading file h.txt ... done\n"
            "Number of samples used 3\n"
            "Start loading file data.txt ... done\n"
            "Start loading file ymask.txt ... done\n"
            "Start loading file xmask.txt ... done\n");

  ASSERT_EQ(kova.mData.rows(), 6);
  EXPECT_EQ(kova.mnResponses, 4);
  EXPECT_EQ(kova.mnExtraRows, 1);
  EXPECT_EQ(kova.mH.rows(), 4);
  EXPECT_EQ(kova.mH.cols(), 2);
  EXPECT_DOUBLE_EQ(kova.mH(3, 1), 0.4);
  EXPECT_EQ(kova.mnExcluded, 1);
  // Survival row as logs, the held-out time untouched; X rows as read.
  EXPECT_NEAR(kova.mData(3, 1), 1.0, 1e-12);
  EXPECT_EQ(kova.mData(3, 3), 0.0);
  EXPECT_EQ(kova.mData(4, 3), 4.0);
  // The categorical mask row covers both indicator rows.
  ASSERT_EQ(kova.mYMask.rows(), 4);
  EXPECT_EQ(kova.mYMask(1, 1), 2.0);
  EXPECT_EQ(kova.mYMask(2, 1), 2.0);
  EXPECT_EQ(kova.mYMask(3, 3), 1.0);
  EXPECT_TRUE(kova.mbXMask);
  EXPECT_EQ(kova.mXMask.rows(), 2);
}

TEST_F(LoadDataTest, CentresWhenThereIsNoDesignColumn) {
  // Without a design column an HFile would never be read, so none is named.
  std::string& parameters = mFiles["parameters.txt"];
  parameters.erase(parameters.find("HFile = h.txt\n"), 14);
  parameters += "NDesignVariables = 0\n";
  Kova kova;
  bool ended;
  const std::string out = Load(kova, ended);
  ASSERT_FALSE(ended) << out;
  EXPECT_EQ(kova.mH.cols(), 0);
  // X variable 1: kept 1, 2, 3 centred; the held-out 4 by their mean too.
  EXPECT_EQ(kova.mData.row(4), (Eigen::RowVectorXd(4) << -1, 0, 1, 2).finished());
  // X variable 2: the masked value takes the mean of 5 and 7; the held-out
  // 9 is centred by it.
  EXPECT_EQ(kova.mData.row(5), (Eigen::RowVectorXd(4) << -1, 6, 1, 3).finished());
  // Binary codes are kept.
  EXPECT_EQ(kova.mData.row(0), (Eigen::RowVectorXd(4) << 1, 0, 1, 1).finished());
}

TEST_F(LoadDataTest, EachFailureEndsTheRunWithOneLine) {
  // What the run prints up to and including each loaded file.
  const std::string h = "Start loading file h.txt ... done\n";
  const std::string weights = h + "Number of samples used 3\n";
  const std::string data = weights + "Start loading file data.txt ... done\n";
  struct Case {
    const char* what;
    std::string settings;  // appended: a later line overrides an earlier one
    std::map<std::string, std::string> files;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"NObservations 1", "NObservations = 1\n", {},
       "NObservations must be at least 2 (found 1)\n"},
      {"NVariables 0", "NVariables = 0\n", {}, "NVariables must be at least 1 (found 0)\n"},
      {"negative response count", "NBinaryResponses = -1\n", {},
       "NBinaryResponses must not be negative (found -1)\n"},
      {"response counts above NVariables", "NContinuousResponses = 3\n", {},
       "The response counts (NBinaryResponses + NCategoricalResponses + NSurvivalResponses + "
       "NContinuousResponses = 6) exceed NVariables = 5\n"},
      // The loaded count holds design plus control columns, 0 here: only the
      // design count as written shows the fault.
      {"negative NDesignVariables", "NDesignVariables = -1\nNControlVariables = 1\n", {},
       "NDesignVariables must not be negative (found -1)\n"},
      {"negative NControlVariables", "NControlVariables = -1\n", {},
       "NControlVariables must not be negative (found -1)\n"},
      {"negative NLatentFactors", "NLatentFactors = -1\n", {},
       "NLatentFactors must not be negative (found -1)\n"},
      {"survival time 0 of an included observation", "",
       {{"data.txt", "1 0 1 1\n0 1 2 1\n1 0 2 0\n1 2 3 4\n5 6 7 9\n"}},
       data + "Survival time 0 in the data file data.txt (row 3, observation 2) is not "
              "positive: survival times must be greater than 0\nLoading data file failed!\n"},
      {"missing data file", "DataFile = nothere.txt\n", {},
       weights + "Start loading file nothere.txt ...Failed to open the file nothere.txt\n"},
      {"negative categorical code", "",
       {{"data.txt", "1 0 1 1\n0 1 -2 1\n1 2 2 0\n1 2 3 4\n5 6 7 9\n"}},
       data + "Categorical codes must not be negative: found -2 in row 2, observation 3 of the "
              "data file\n"},
      {"all weights 0", "", {{"w.txt", "0 0 0 0\n"}},
       h + "Every weight in the weight file w.txt is 0: no observation is included\n"},
      {"X variable without an observed included value", "",
       {{"xmask.txt", "1 1 1 0\n0 0 0 0\n"}},
       data + "Start loading file ymask.txt ... done\nStart loading file xmask.txt ... done\n"
              "X variable 1 (row 4 of the data file) has no observed value among the included "
              "observations (X mask file xmask.txt)\n"},
  };
  const auto files = mFiles;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mFiles = files;
    mFiles["parameters.txt"] += c.settings;
    for (const auto& [name, text] : c.files) mFiles[name] = text;
    Kova kova;
    bool ended;
    EXPECT_EQ(Load(kova, ended), c.output);
    EXPECT_TRUE(ended);

    const Outcome r = RunBinary();
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.output, c.output);
    EXPECT_TRUE(OutputFiles().empty());
  }
}
