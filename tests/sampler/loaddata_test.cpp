// Kova::LoadData driven in-process with a Model and files in a scratch
// directory: the loading order, centring without a design column, and the
// one-line failures of bad settings and bad files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sampler/kova.h"
#include "settings/model.h"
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
    };
    mModel.DataFile = "data.txt";
    mModel.HFile = "h.txt";
    mModel.WeightFile = "w.txt";
    mModel.ResponseMaskFile = "ymask.txt";
    mModel.XMaskFile = "xmask.txt";
    mModel.NObservations = 4;
    mModel.NVariables = 5;
    mModel.NBinaryResponses = 1;
    mModel.NCategoricalResponses = 1;
    mModel.NSurvivalResponses = 1;
    mModel.NDesignVariables = 2;
    mModel.NLatentFactors = 1;
  }
  void TearDown() override {
    fs::current_path(mOld);
    fs::remove_all(mDir);
  }

  // Writes the files and loads; returns stdout, sets ended when the run was
  // ended with exit code 1.
  std::string Load(Kova& kova, bool& ended) {
    for (const auto& [name, text] : mFiles) std::ofstream(name) << text;
    testing::internal::CaptureStdout();
    ended = false;
    try {
      kova.LoadData(mModel);
    } catch (const ProgramExit& e) {
      ended = e.code == 1;
    }
    return testing::internal::GetCapturedStdout();
  }

  fs::path mOld, mDir;
  std::map<std::string, std::string> mFiles;
  Model mModel;
};

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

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
  mModel.NDesignVariables = 0;
  mModel.HFile = "missing.txt";
  Kova kova;
  bool ended;
  const std::string out = Load(kova, ended);
  ASSERT_FALSE(ended) << out;
  EXPECT_EQ(kova.mH.cols(), 0);
  // X variable 1: observed 1, 2, 3 centred; the held-out value takes the mean.
  EXPECT_EQ(kova.mData.row(4), (Eigen::RowVectorXd(4) << -1, 0, 1, 2).finished());
  // X variable 2: the masked value takes the mean of 5 and 7.
  EXPECT_EQ(kova.mData.row(5), (Eigen::RowVectorXd(4) << -1, 6, 1, 6).finished());
  // Binary codes are kept.
  EXPECT_EQ(kova.mData.row(0), (Eigen::RowVectorXd(4) << 1, 0, 1, 1).finished());
}

TEST_F(LoadDataTest, EachFailureEndsTheRunWithOneLine) {
  struct Case {
    const char* what;
    std::function<void(Model&, std::map<std::string, std::string>&)> change;
    std::string tail;
    bool beforeAnyFile;
  };
  const std::vector<Case> cases = {
      {"NObservations 1", [](Model& m, auto&) { m.NObservations = 1; },
       "NObservations must be at least 2 (found 1)\n", true},
      {"NVariables 0", [](Model& m, auto&) { m.NVariables = 0; },
       "NVariables must be at least 1 (found 0)\n", true},
      {"negative response count", [](Model& m, auto&) { m.NBinaryResponses = -1; },
       "NBinaryResponses must not be negative (found -1)\n", true},
      {"response counts above NVariables", [](Model& m, auto&) { m.NContinuousResponses = 3; },
       "The response counts (NBinaryResponses + NCategoricalResponses + NSurvivalResponses + "
       "NContinuousResponses = 6) exceed NVariables = 5\n",
       true},
      // The member holds design plus control columns: 0 with one control
      // variable means the file said -1.
      {"negative NDesignVariables",
       [](Model& m, auto&) {
         m.NControlVariables = 1;
         m.NDesignVariables = 0;
       },
       "NDesignVariables must not be negative (found -1)\n", true},
      {"negative NControlVariables", [](Model& m, auto&) { m.NControlVariables = -1; },
       "NControlVariables must not be negative (found -1)\n", true},
      {"negative NLatentFactors", [](Model& m, auto&) { m.NLatentFactors = -1; },
       "NLatentFactors must not be negative (found -1)\n", true},
      {"survival time 0 of an included observation",
       [](Model&, auto& f) { f["data.txt"] = "1 0 1 1\n0 1 2 1\n1 0 2 0\n1 2 3 4\n5 6 7 9\n"; },
       "Survival time must be positive!\nLoading data file failed!\n", false},
      {"missing data file", [](Model& m, auto&) { m.DataFile = "nothere.txt"; },
       "Start loading file nothere.txt ...Failed to open the file nothere.txt\n", false},
      {"negative categorical code",
       [](Model&, auto& f) { f["data.txt"] = "1 0 1 1\n0 1 -2 1\n1 2 2 0\n1 2 3 4\n5 6 7 9\n"; },
       "Categorical codes must not be negative: found -2 in row 2, observation 3 of the data "
       "file\n",
       false},
      {"all weights 0", [](Model&, auto& f) { f["w.txt"] = "0 0 0 0\n"; },
       "Every weight in the weight file w.txt is 0: no observation is included\n", false},
      {"X variable without an observed included value",
       [](Model&, auto& f) { f["xmask.txt"] = "1 1 1 0\n0 0 0 0\n"; },
       "X variable 1 (row 4 of the data file) has no observed value among the included "
       "observations (X mask file xmask.txt)\n",
       false},
  };
  const Model base = mModel;
  const auto files = mFiles;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mModel = base;
    mFiles = files;
    c.change(mModel, mFiles);
    Kova kova;
    bool ended;
    const std::string out = Load(kova, ended);
    EXPECT_TRUE(ended);
    if (c.beforeAnyFile) {
      EXPECT_EQ(out, c.tail);
    } else {
      EXPECT_TRUE(EndsWith(out, c.tail)) << out;
    }
  }
}
