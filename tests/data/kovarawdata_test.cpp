// Layout and bookkeeping of the data of a run: response reformatting, design
// matrix, weights, masks, centring and the loadings structure masks, on small
// hand-made matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "data/kovarawdata.h"
#include "settings/model.h"
#include "util/error.h"

namespace fs = std::filesystem;

namespace {

using Rows = std::vector<std::vector<double>>;

Array2D<double> Mat(const Rows& rows) {
  const Eigen::Index r = static_cast<Eigen::Index>(rows.size());
  const Eigen::Index c = r ? static_cast<Eigen::Index>(rows[0].size()) : 0;
  Array2D<double> a(r, c);
  for (Eigen::Index i = 0; i < r; ++i)
    for (Eigen::Index j = 0; j < c; ++j) a(i, j) = rows[i][j];
  return a;
}

Array1D<double> Vec(const std::vector<double>& v) {
  return Eigen::Map<const Array1D<double>>(v.data(), static_cast<Eigen::Index>(v.size()));
}

// Runs f with stdout captured; reports whether it ended the run.
std::string Capture(const std::function<void()>& f, bool& ended) {
  testing::internal::CaptureStdout();
  ended = false;
  try {
    f();
  } catch (const ProgramExit& e) {
    ended = e.code == 1;
  }
  return testing::internal::GetCapturedStdout();
}

// A fresh working directory for tests that read files; restored on exit.
class ScratchDir {
 public:
  ScratchDir() : mOld(fs::current_path()) {
    mDir = fs::temp_directory_path() /
           ("kova_rawdata_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(mDir);
    fs::create_directories(mDir);
    fs::current_path(mDir);
  }
  ~ScratchDir() {
    fs::current_path(mOld);
    fs::remove_all(mDir);
  }
  static void Write(const std::string& name, const std::string& text) {
    std::ofstream(name) << text;
  }

 private:
  fs::path mOld, mDir;
};

// Data set directly, as LoadDataXY leaves it before reformatting.
KovaRawData WithData(const Rows& rows, const std::vector<double>& w) {
  KovaRawData d;
  d.mData = Mat(rows);
  d.mnRows = static_cast<int>(d.mData.rows());
  d.mnObservations = static_cast<int>(d.mData.cols());
  d.mWeights = Vec(w);
  d.mnExcluded = static_cast<int>((d.mWeights.array() == 0).count());
  return d;
}

}  // namespace

TEST(KovaRawData, ReformatLaysOutResponseRows) {
  const double e = std::exp(1.0);
  struct Case {
    const char* what;
    int nB, nC, nS, nT;
    Rows file;
    std::vector<double> w;
    Rows data;
    std::vector<std::vector<int>> categoryRows;
    int extra;
  };
  const std::vector<Case> cases = {
      {"no categorical: survival logs, weight-0 time left as read",
       1, 0, 1, 1,
       {{1, 0, 1}, {1, e, 0}, {5, 6, 7}, {8, 9, 10}},
       {1, 1, 0},
       {{1, 0, 1}, {0, 1, 0}, {5, 6, 7}, {8, 9, 10}},
       {},
       0},
      {"codes 0, 1, 2 give two indicator rows",
       0, 1, 0, 0,
       {{0, 1, 2, 1}, {3, 4, 5, 6}},
       {1, 1, 1, 1},
       {{1, 0, 0, 0}, {0, 1, 0, 1}, {3, 4, 5, 6}},
       {{0, 0, 2}},
       1},
      {"codes 1, 2, 3 give three rows, the first all 0",
       0, 1, 0, 0,
       {{1, 2, 3, 1}, {7, 7, 7, 7}},
       {1, 1, 1, 1},
       {{0, 0, 0, 0}, {1, 0, 0, 1}, {0, 1, 0, 0}, {7, 7, 7, 7}},
       {{0, 0, 3}},
       2},
      {"all codes 0: no indicator row, one row fewer",
       1, 1, 0, 1,
       {{1, 0}, {0, 0}, {2, 3}, {4, 5}},
       {1, 1},
       {{1, 0}, {2, 3}, {4, 5}},
       {{1, 1, 1}},
       -1},
      {"two categorical responses with 3 and 2 levels",
       1, 2, 0, 0,
       {{1, 0, 1, 0}, {0, 1, 2, 3}, {2, 1, 0, 0}, {9, 9, 9, 9}},
       {1, 1, 1, 1},
       {{1, 0, 1, 0},
        {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0},
        {0, 0, 1, 1}, {0, 1, 0, 0},
        {9, 9, 9, 9}},
       {{1, 1, 4}, {2, 4, 6}},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KovaRawData d = WithData(c.file, c.w);
    ASSERT_TRUE(d.ReformatData(c.nB, c.nC, c.nS, c.nT));
    const Array2D<double> expected = Mat(c.data);
    ASSERT_EQ(d.mData.rows(), expected.rows());
    EXPECT_LT((d.mData - expected).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_EQ(d.mnExtraRows, c.extra);
    EXPECT_EQ(d.mnRows, static_cast<int>(c.file.size()) + c.extra);
    EXPECT_EQ(d.mnResponses, c.nB + c.nC + c.extra + c.nS + c.nT);
    ASSERT_EQ(d.mCategoryRows.rows(), c.nC);
    ASSERT_EQ(d.mCategories.rows(), c.nC);
    for (int g = 0; g < c.nC; ++g) {
      for (int k = 0; k < 3; ++k) EXPECT_EQ(d.mCategoryRows(g, k), c.categoryRows[g][k]);
      EXPECT_EQ(d.mCategories.row(g), Mat(c.file).row(c.nB + g));
    }
  }
}

TEST(KovaRawData, RejectsBadSurvivalTimesAndNegativeCodes) {
  struct Case {
    const char* what;
    int nC, nS;
    Rows file;
    std::vector<double> w;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"time 0, included", 0, 1, {{2, 0, 3}}, {1, 1, 1},
       "Survival time 0 in the data file (row 1, observation 2) is not positive: survival times "
       "must be greater than 0\n"},
      {"negative time, included", 0, 1, {{2, -1, 3}}, {1, 1, 1},
       "Survival time -1 in the data file (row 1, observation 2) is not positive: survival "
       "times must be greater than 0\n"},
      // Held-out observations' times are never modelled; the first included
      // bad time is named by its row in the file, after a categorical row.
      {"held-out time skipped, row after a categorical one", 1, 1, {{0, 1, 1}, {-2, 0.5, -1}},
       {0, 1, 1},
       "Survival time -1 in the data file (row 2, observation 3) is not positive: survival "
       "times must be greater than 0\n"},
      {"negative code", 1, 0, {{0, 1, -1}, {1, 2, 3}}, {1, 1, 1},
       "Categorical codes must not be negative: found -1 in row 1, observation 3 of the data "
       "file\n"},
      // Codes are whole numbers below n, held-out observations included: the
      // level count reads them all, and a code of 1e9 would ask for a
      // billion indicator rows.
      {"code 1.7", 1, 0, {{0, 1.7, 1}, {1, 2, 3}}, {1, 1, 1},
       "Categorical codes must be whole numbers: found 1.7 in row 1, observation 2 of the data "
       "file\n"},
      {"code n of a held-out observation", 1, 0, {{0, 1, 3}, {1, 2, 3}}, {1, 1, 0},
       "Categorical codes must be below NObservations = 3: found 3 in row 1, observation 3 of "
       "the data file\n"},
      {"code 1e9", 1, 0, {{1e9, 1, 0}, {1, 2, 3}}, {1, 1, 1},
       "Categorical codes must be below NObservations = 3: found 1e+09 in row 1, observation 1 "
       "of the data file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KovaRawData d = WithData(c.file, c.w);
    bool ended, ok = true;
    const std::string out = Capture([&] { ok = d.ReformatData(0, c.nC, c.nS, 0); }, ended);
    EXPECT_EQ(out, c.out);
    EXPECT_TRUE(ended || !ok);
  }
}

// Values outside their codes: a weight below 0, a mask value below 0 (in
// the X mask neither imputed nor observed), an observed binary response
// other than 0 and 1 (a 1/2 coding would read as all 1s). Binary values that
// are masked or held out are never read and pass.
TEST(KovaRawData, RejectsValuesOutsideTheirCodes) {
  ScratchDir dir;
  struct Case {
    const char* what;
    Rows file;  // one binary row, then one X variable
    std::vector<double> w;
    std::map<std::string, std::string> files;
    std::string out;  // empty: loads
  };
  const std::vector<Case> cases = {
      {"negative weight", {{1, 0, 1}, {1, 2, 3}}, {1, 1, 1}, {{"w.txt", "1 -0.5 1"}},
       "Weight -0.5 of observation 2 in the weight file w.txt is negative: a weight keeps (1) or "
       "holds out (0) an observation\n"},
      // The centring and the starting intercepts multiply by a weight, the
      // updates only test it: anything but 0 and 1 would mean two things.
      {"weight 2", {{1, 0, 1}, {1, 2, 3}}, {1, 1, 1}, {{"w.txt", "1 2 1"}},
       "Weight 2 of observation 2 in the weight file w.txt is neither 0 nor 1: a weight keeps "
       "(1) or holds out (0) an observation\n"},
      {"weight 0.5", {{1, 0, 1}, {1, 2, 3}}, {1, 1, 1}, {{"w.txt", "0 1 0.5"}},
       "Weight 0.5 of observation 3 in the weight file w.txt is neither 0 nor 1: a weight keeps "
       "(1) or holds out (0) an observation\n"},
      // Six digits would show it as the 1 it is refused for not being.
      {"weight a hair above 1", {{1, 0, 1}, {1, 2, 3}}, {1, 1, 1},
       {{"w.txt", "1 1 1.0000001"}},
       "Weight 1.0000001 of observation 3 in the weight file w.txt is neither 0 nor 1: a weight "
       "keeps (1) or holds out (0) an observation\n"},
      {"weights 0 and 1 in any spelling", {{1, 0, 1}, {1, 2, 3}}, {1, 1, 1},
       {{"w.txt", "1.0 -0 1e0"}}, ""},
      {"negative response mask value", {{1, 0, 1}, {1, 2, 3}}, {1, 1, 1},
       {{"ymask.txt", "0 -1 0"}},
       "The response mask file ymask.txt holds -1 in row 1, observation 2: mask values must be "
       "0 (observed) or positive (missing)\n"},
      {"negative X mask value", {{1, 0, 1}, {1, 2, 3}}, {1, 1, 1}, {{"xmask.txt", "0 0 -1"}},
       "The X mask file xmask.txt holds -1 in row 1, observation 3: mask values must be 0 "
       "(observed) or positive (missing)\n"},
      {"binary 2, observed", {{1, 2, 1}, {1, 2, 3}}, {1, 1, 1}, {},
       "Binary response 1 (row 1 of the data file) holds 2 at observation 2: an observed binary "
       "response must be 0 or 1\n"},
      {"binary 0.5, observed under a mask", {{1, 0, 0.5}, {1, 2, 3}}, {1, 1, 1},
       {{"ymask.txt", "1 0 0"}},
       "Binary response 1 (row 1 of the data file) holds 0.5 at observation 3: an observed "
       "binary response must be 0 or 1\n"},
      {"binary 2 missing, 7 held out", {{1, 2, 7}, {1, 2, 3}}, {1, 1, 0},
       {{"ymask.txt", "0 1 0"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [name, text] : c.files) ScratchDir::Write(name, text);
    auto has = [&](const std::string& name) { return c.files.count(name) ? name : std::string(); };
    KovaRawData d = WithData(c.file, c.w);
    bool ended;
    const std::string out = Capture(
        [&] {
          if (!has("w.txt").empty()) d.InitialiseWeight("w.txt", 3);
          d.ReformatData(1, 0, 0, 0);
          d.InitialiseYMask(has("ymask.txt"));
          d.InitialiseXMask(has("xmask.txt"));
        },
        ended);
    if (c.out.empty()) {
      EXPECT_FALSE(ended) << out;
    } else {
      EXPECT_TRUE(ended);
      // The failure is the last line, after the loading lines.
      const std::size_t last = out.rfind('\n', out.size() - 2);
      EXPECT_EQ(last == std::string::npos ? out : out.substr(last + 1), c.out);
    }
    for (const auto& [name, text] : c.files) fs::remove(name);
  }
}

// Categorical responses whose codes are all 0 lose their row; with no other
// row there is nothing left to fit.
TEST(KovaRawData, DataFileThatLeavesNoRow) {
  ScratchDir dir;
  ScratchDir::Write("d.txt", "0 0 0\n");
  KovaRawData d;
  d.mWeights = Array1D<double>::Ones(3);
  bool ended;
  const std::string out = Capture([&] { d.LoadDataXY("d.txt", 1, 3, 0, 1, 0, 0); }, ended);
  EXPECT_TRUE(ended);
  EXPECT_EQ(out,
            "Start loading file d.txt ... done\nThe data file d.txt leaves no row to fit: its "
            "categorical responses hold only the code 0 and it has no other row\n");
}

TEST(KovaRawData, DesignMatrixReadOnlyWithMoreThanOneColumn) {
  ScratchDir dir;
  ScratchDir::Write("h.txt", "1 0.5\n1 1.5\n1 2.5\n");
  struct Case {
    int nH;
    std::string name;
    Array2D<double> h;
  };
  const std::vector<Case> cases = {
      {0, "", Array2D<double>(3, 0)},
      {1, "missing.txt", Array2D<double>::Ones(3, 1)},
      {2, "h.txt", Mat({{1, 0.5}, {1, 1.5}, {1, 2.5}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nH);
    KovaRawData d;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(d.InitialiseH(c.name, 3, c.nH, 1));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(d.mnControl, 1);
    ASSERT_EQ(d.mH.rows(), 3);
    ASSERT_EQ(d.mH.cols(), c.nH);
    EXPECT_EQ(d.mH, c.h);
  }
}

TEST(KovaRawData, WeightsCountExcludedObservations) {
  ScratchDir dir;
  ScratchDir::Write("w.txt", "1 0 1 1");
  ScratchDir::Write("zero.txt", "0 0 0 0");
  struct Case {
    std::string name, out;
    std::vector<double> w;
    int excluded;
    bool ends;
  };
  const std::vector<Case> cases = {
      {"w.txt", "Number of samples used 3\n", {1, 0, 1, 1}, 1, false},
      {"", "", {1, 1, 1, 1}, 0, false},
      {"zero.txt", "Every weight in the weight file zero.txt is 0: no observation is included\n",
       {}, 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KovaRawData d;
    bool ended;
    const std::string out = Capture([&] { d.InitialiseWeight(c.name, 4); }, ended);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(ended, c.ends);
    EXPECT_EQ(d.mnExcluded, c.excluded);
    if (!c.ends) {
      EXPECT_EQ(d.mWeights, Vec(c.w));
    }
  }
}

TEST(KovaRawData, ResponseMaskFollowsTheExpandedRows) {
  ScratchDir dir;
  struct Case {
    const char* what;
    int nB, nC, nT;
    Rows file;
    std::string mask;
    Rows expected;
  };
  const std::vector<Case> cases = {
      {"binary + categorical of 3 levels: 2 mask rows become 4", 1, 1, 0,
       {{1, 0, 1, 0}, {0, 3, 1, 2}, {5, 5, 5, 5}},
       "0 1 0 0\n2 0 0 1\n",
       {{0, 1, 0, 0}, {2, 0, 0, 1}, {2, 0, 0, 1}, {2, 0, 0, 1}}},
      {"no categorical: read as q rows", 1, 0, 1,
       {{1, 0, 1}, {0.5, 3, 1}, {5, 5, 5}},
       "0 1 0\n0 0 1\n",
       {{0, 1, 0}, {0, 0, 1}}},
      // Levels 2 and 0 add no row in total, yet the first response owns two
      // rows and the second none: the second indicator row must keep the
      // first response's mask, the continuous row its own.
      {"levels 2 and 0 leave the row count unchanged", 0, 2, 1,
       {{0, 1, 2}, {0, 0, 0}, {4, 4, 4}, {5, 5, 5}},
       "1 0 0\n0 3 0\n0 0 7\n",
       {{1, 0, 0}, {1, 0, 0}, {0, 0, 7}}},
      {"no mask file: all observed", 1, 1, 0,
       {{1, 0, 1, 1}, {0, 3, 1, 0}, {5, 5, 5, 5}},
       "",
       {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KovaRawData d = WithData(c.file, std::vector<double>(c.file[0].size(), 1));
    ASSERT_TRUE(d.ReformatData(c.nB, c.nC, 0, c.nT));
    std::string name;
    if (!c.mask.empty()) {
      name = "mask.txt";
      ScratchDir::Write(name, c.mask);
    }
    testing::internal::CaptureStdout();
    EXPECT_TRUE(d.InitialiseYMask(name));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(d.mYMask, Mat(c.expected));
  }
}

// A data table's empty and NA cells become masks: hidden responses (missing,
// never censored) and masked X values, combined with the mask files, which
// decide everywhere else. The placeholders left in their place pass every
// later check. One binary, one categorical (codes 0..2), one survival, one
// continuous response and two X variables over four observations.
TEST(KovaRawData, TableCellsBecomeMasks) {
  ScratchDir dir;
  const std::string table =
      "id\to1\to2\to3\to4\n"
      "alive\t1\tNA\t0\t1\n"
      "stage\t0\t2\tNA\t1\n"
      "time\t2\t\t3\t4\n"
      "score\t1.5\t2.5\t3.5\tna\n"
      "x1\tNA\t1\t2\t3\n"
      "x2\t4\t5\t6\t7\n";
  struct Case {
    const char* what;
    std::string table, ymask, xmask;  // mask texts: empty, no file
    Rows y;                           // the file's response rows
    Rows x;                           // empty: no X mask
  };
  const std::vector<Case> cases = {
      {"table alone", table, "", "",
       {{0, 1, 0, 0}, {0, 0, 1, 0}, {0, 1, 0, 0}, {0, 0, 0, 1}},
       {{1, 0, 0, 0}, {0, 0, 0, 0}}},
      // The file censors the time at o2 and o3: the table's NA at o2 wins.
      {"with mask files", table, "0 0 0 1\n0 0 0 0\n0 2 2 0\n1 0 0 0\n", "0 0 0 0\n0 0 1 0\n",
       {{0, 1, 0, 1}, {0, 0, 1, 0}, {0, 1, 2, 0}, {1, 0, 0, 1}},
       {{1, 0, 0, 0}, {0, 0, 1, 0}}},
      {"no X value missing: no X mask", table.substr(0, table.find("x1")) + "x1\t0\t1\t2\t3\n" +
       "x2\t4\t5\t6\t7\n", "", "",
       {{0, 1, 0, 0}, {0, 0, 1, 0}, {0, 1, 0, 0}, {0, 0, 0, 1}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir::Write("d.tsv", c.table);
    ScratchDir::Write("y.txt", c.ymask);
    ScratchDir::Write("x.txt", c.xmask);
    KovaRawData d;
    d.mWeights = Array1D<double>::Ones(4);
    bool ended;
    const std::string out = Capture(
        [&] {
          d.LoadDataXY("d.tsv", 6, 4, 1, 1, 1, 1);
          d.InitialiseYMask(c.ymask.empty() ? "" : "y.txt");
          d.InitialiseXMask(c.xmask.empty() ? "" : "x.txt");
        },
        ended);
    ASSERT_FALSE(ended) << out;
    EXPECT_EQ(d.mRowNames,
              (std::vector<std::string>{"alive", "stage", "time", "score", "x1", "x2"}));
    EXPECT_EQ(d.mObservationNames, (std::vector<std::string>{"o1", "o2", "o3", "o4"}));
    // The categorical mask row covers both indicator rows.
    const Array2D<double> y = Mat(c.y);
    ASSERT_EQ(d.mYMask.rows(), 5);
    EXPECT_EQ(d.mYMask.row(0), y.row(0));
    EXPECT_EQ(d.mYMask.row(1), y.row(1));
    EXPECT_EQ(d.mYMask.row(2), y.row(1));
    EXPECT_EQ(d.mYMask.bottomRows(2), y.bottomRows(2));
    EXPECT_EQ(d.mbXMask, !c.x.empty());
    if (!c.x.empty()) {
      EXPECT_EQ(d.mXMask, Mat(c.x));
    }
    // Placeholders: code 0 adds no level, survival time 1 (log 0), 0 elsewhere.
    EXPECT_EQ(d.mnExtraRows, 1);
    EXPECT_EQ(d.mCategories(0, 2), 0);
    EXPECT_EQ(d.mData(3, 1), 0);
    EXPECT_EQ(d.mData(0, 1), 0);
    EXPECT_EQ(d.mData(4, 3), 0);
    EXPECT_NEAR(d.mData(3, 3), std::log(4.0), 1e-12);
  }

  // The tables' failures after loading name the table and the variable; a
  // shape other than the caller's is refused.
  struct Failing {
    const char* what;
    std::string xmask;
    int rows;
    std::string line;
  };
  const std::string allNA = table + "x3\tNA\t\tNA\tNaN\n";
  const std::vector<Failing> failing = {
      {"X variable with every value NA", "", 7,
       "X variable 3 (row 7 of the data file, x3) has no observed value among the included "
       "observations (empty or NA in the data table d.tsv)"},
      {"the same with an X mask file", "0 0 0 0\n0 0 0 0\n0 0 0 0\n", 7,
       "X variable 3 (row 7 of the data file, x3) has no observed value among the included "
       "observations (X mask file x.txt; empty or NA in the data table d.tsv)"},
      {"shape other than the settings'", "", 6,
       "The data table d.tsv holds 7 variables x 4 observations, not NVariables = 6 x "
       "NObservations = 4"},
  };
  ScratchDir::Write("d.tsv", allNA);
  for (const auto& c : failing) {
    SCOPED_TRACE(c.what);
    ScratchDir::Write("x.txt", c.xmask);
    KovaRawData d;
    d.mWeights = Array1D<double>::Ones(4);
    bool ended;
    const std::string out = Capture(
        [&] {
          d.LoadDataXY("d.tsv", c.rows, 4, 1, 1, 1, 1);
          d.InitialiseYMask("");
          d.InitialiseXMask(c.xmask.empty() ? "" : "x.txt");
        },
        ended);
    EXPECT_TRUE(ended);
    const std::size_t last = out.rfind('\n', out.size() - 2);
    EXPECT_EQ(out.substr(last + 1), c.line + "\n");
  }
}

TEST(KovaRawData, CentringWithAndWithoutXMask) {
  struct Case {
    const char* what;
    int nB, nT;
    Rows data;
    Rows xmask;  // empty: no X mask
    std::vector<double> w;
    Rows expected;
  };
  const std::vector<Case> cases = {
      {"X mask: masked value becomes the mean", 0, 0,
       {{1, 2, 3, 9}}, {{0, 0, 0, 1}}, {1, 1, 1, 1},
       {{-1, 0, 1, 2}}},
      // A held-out observation's X values are centred by the kept mean:
      // its factors are predicted from them.
      {"X mask: weight 0 is not observed, exactly two observed values", 0, 1,
       {{2, 4, 100, 6}, {1, 3, 50, 7}}, {{0, 0, 0, 1}}, {1, 1, 0, 1},
       {{-2, 0, 4, 2}, {-1, 1, 48, 2}}},
      {"no X mask: weight-0 value centred by the kept mean", 0, 0,
       {{1, 3, 5}}, {}, {1, 1, 0},
       {{-1, 1, 3}}},
      // The binary codes are what the probit update reads: 1, 1, 0 centred
      // would become 1/3, 1/3, -2/3, and every 1 would read as a 0.
      {"binary rows keep their codes, no X mask", 1, 1,
       {{1, 1, 0}, {1, 2, 6}}, {}, {1, 1, 1},
       {{1, 1, 0}, {-2, -1, 3}}},
      {"binary rows keep their codes, X mask", 1, 0,
       {{1, 1, 0}, {1, 2, 6}}, {{0, 0, 0}}, {1, 1, 1},
       {{1, 1, 0}, {-2, -1, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KovaRawData d = WithData(c.data, c.w);
    ASSERT_TRUE(d.ReformatData(c.nB, 0, 0, c.nT));
    d.mbXMask = !c.xmask.empty();
    if (d.mbXMask) d.mXMask = Mat(c.xmask);
    d.SubtractSampleMeans();
    EXPECT_LT((d.mData - Mat(c.expected)).cwiseAbs().maxCoeff(), 1e-12);
  }

  KovaRawData one = WithData({{1, 2, 3}}, {1, 1, 0});
  one.mbXMask = true;
  one.mXMask = Mat({{0, 1, 0}});
  one.ReformatData(0, 0, 0, 0);
  bool ended;
  EXPECT_EQ(Capture([&] { one.SubtractSampleMeans(); }, ended),
            "At least two observed values are required for each variable: row 1 of the data file "
            "has 1 among the included observations\n");
  EXPECT_TRUE(ended);
}

// Hidden responses hold placeholders (a table's NA, or whatever a plain
// file holds under its response mask): they must not move the centring, nor
// the row mean the intercept starts from. A censored survival time is a
// recorded value and counts.
TEST(KovaRawData, CentringLeavesHiddenResponsesOut) {
  const double e = std::exp(1.0);
  struct Case {
    const char* what;
    int nS, nT;
    Rows data;  // one response row, then one X variable
    std::vector<double> ymask;
    std::vector<double> w;
    double mean;
  };
  const std::vector<Case> cases = {
      {"continuous, hidden 1000", 0, 1, {{1, 2, 3, 1000}, {1, 2, 3, 4}}, {0, 0, 0, 1},
       {1, 1, 1, 1}, 2},
      {"continuous, hidden 1000 and a held-out 50", 0, 1,
       {{1, 2, 3, 1000, 50}, {1, 2, 3, 4, 5}}, {0, 0, 0, 1, 0}, {1, 1, 1, 1, 0}, 2},
      {"survival: censored log time 3 counts, missing log time 100 does not", 1, 0,
       {{e, std::exp(3.0), std::exp(100.0), e * e}, {1, 2, 3, 4}}, {0, 2, 1, 0}, {1, 1, 1, 1}, 2},
  };
  for (const auto& c : cases) {
    for (bool xmask : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (xmask ? ", X mask" : ", no X mask"));
      KovaRawData d = WithData(c.data, c.w);
      ASSERT_TRUE(d.ReformatData(0, 0, c.nS, c.nT));
      d.mYMask = Mat({c.ymask});
      d.mbXMask = xmask;
      if (xmask) d.mXMask = Array2D<double>::Zero(1, d.mData.cols());
      EXPECT_NEAR(d.RowMeanXY()(0, 0), c.mean, 1e-12);
      const Array2D<double> before = d.mData;
      d.SubtractSampleMeans();
      EXPECT_NEAR(d.mRowMeans(0), c.mean, 1e-12);
      // What was subtracted from every included value is the reported mean.
      for (Eigen::Index j = 0; j < d.mData.cols(); ++j) {
        if (c.w[static_cast<std::size_t>(j)] == 0) continue;
        EXPECT_NEAR(before(0, j) - d.mData(0, j), d.mRowMeans(0), 1e-9) << "observation " << j;
      }
    }
  }

  // A response with one value left cannot be centred; with none, its
  // intercept starts at 0.
  KovaRawData one = WithData({{5, 1000, 1000}, {1, 2, 3}}, {1, 1, 1});
  ASSERT_TRUE(one.ReformatData(0, 0, 0, 1));
  one.mYMask = Mat({{0, 1, 1}});
  bool ended;
  EXPECT_EQ(Capture([&] { one.SubtractSampleMeans(); }, ended),
            "At least two observed values are required for each variable: row 1 of the data file "
            "has 1 among the included observations\n");
  EXPECT_TRUE(ended);
  one.mYMask = Mat({{1, 1, 1}});
  EXPECT_EQ(one.RowMeanXY()(0, 0), 0);
}

// The evolutionary search regresses every row on the design over the
// observations its mask leaves observed, held-out ones included; a row seen
// fewer than twice is refused by name before the search, and only when the
// search would regress it: in the evolutionary mode, with a design column
// and an X mask, by the closed-form scoring or for a variable left out of
// the founders.
TEST(KovaRawData, SearchRowsObservedTwice) {
  struct Case {
    const char* what;
    int evol, nDesign, inclusion, founders;
    bool xMask, responseHidden;
    std::string line;  // empty: accepted
  };
  const std::string sparse =
      ": the evolutionary search removes the design effect from each row by a regression on its "
      "observed values, which needs at least 2\n";
  const std::string xOnce = "Row 3 of the data file has 1 observed value" + sparse;
  const std::vector<Case> cases = {
      {"X variable 2 observed once", 1, 1, 1, 1, true, false, xOnce},
      {"response hidden everywhere", 1, 1, 1, 1, true, true,
       "Row 1 of the data file has 0 observed values" + sparse},
      {"screening, a variable left out of the founders", 1, 1, 2, 1, true, false, xOnce},
      {"screening, every variable a founder", 1, 1, 2, 2, true, false, ""},
      {"plain mode", 0, 1, 1, 1, true, false, ""},
      {"no design column", 1, 0, 1, 1, true, false, ""},
      {"no X mask", 1, 1, 1, 1, false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One response and two X variables over four observations, the last
    // one held out: X variable 2 is seen there alone, which still counts.
    KovaRawData d = WithData({{1, 0, 1, 1}, {1, 2, 3, 4}, {5, 6, 7, 8}}, {1, 1, 1, 0});
    d.mnResponses = 1;
    d.mYMask = c.responseHidden ? Mat({{1, 1, 1, 1}}) : Mat({{0, 0, 0, 0}});
    d.mbXMask = c.xMask;
    d.mXMask = c.responseHidden ? Mat({{0, 0, 0, 0}, {0, 0, 0, 0}})
                                : Mat({{0, 0, 0, 0}, {1, 1, 1, 0}});
    Model model;
    model.Evol = c.evol;
    model.NDesignVariables = c.nDesign;
    model.InclusionMethod = c.inclusion;
    model.EvolVarIn = c.founders;
    bool ended;
    const std::string out = Capture([&] { d.CheckObservedForSearch(model); }, ended);
    EXPECT_EQ(out, c.line);
    EXPECT_EQ(ended, !c.line.empty());
  }
}

TEST(KovaRawData, RowMeansAndFirstFillingOfMaskedX) {
  KovaRawData d = WithData({{4, 8, 100, 0}, {1, 2, 3, 9}, {5, 7, 9, 11}}, {1, 1, 0, 1});
  ASSERT_TRUE(d.ReformatData(0, 0, 0, 1));
  const Array2D<double> mean = d.RowMeanXY();
  ASSERT_EQ(mean.rows(), 3);
  ASSERT_EQ(mean.cols(), 1);
  EXPECT_DOUBLE_EQ(mean(0, 0), 4);
  EXPECT_DOUBLE_EQ(mean(1, 0), 4);
  EXPECT_DOUBLE_EQ(mean(2, 0), 23.0 / 3);

  d.mbXMask = true;
  d.mXMask = Mat({{0, 0, 1, 1}, {0, 1, 0, -1}});
  d.InitiliseX();
  // Row 1: mean of the observed included 1, 2 fills the masked values, the
  // held-out observation's too (it is imputed like the others). Row 2: a
  // negative mask entry is neither observed nor filled.
  EXPECT_EQ(d.mData.row(1), Mat({{1, 2, 1.5, 1.5}}).row(0));
  EXPECT_EQ(d.mData.row(2), Mat({{5, 5, 9, 11}}).row(0));
  EXPECT_EQ(d.mData.row(0), Mat({{4, 8, 100, 0}}).row(0));

  d.mXMask = Mat({{0, 0, 1, 1}, {1, 1, 0, 1}});
  bool ended;
  EXPECT_EQ(Capture([&] { d.InitiliseX(); }, ended),
            "X variable 2 (row 3 of the data file) has no observed value among the included "
            "observations\n");
  EXPECT_TRUE(ended);
}

TEST(KovaRawData, StructureMasksOfTheSmallestModel) {
  // Shape 2, nH = 1, q = 1: the response row is diagonal on its own column
  // and free elsewhere; the first X variable anchors the first latent factor.
  KovaRawData d = WithData({{1, 0}, {2, 3}, {4, 5}}, {1, 1});
  ASSERT_TRUE(d.ReformatData(1, 0, 0, 0));
  d.SetBMasks(2, 0);
  const std::vector<std::vector<int>> codes = {{2, 1, 2, 2}, {2, 2, 1, 0}, {2, 2, 2, 1}};
  for (int i = 0; i < 3; ++i)
    for (int l = 0; l < 4; ++l) EXPECT_EQ(d.GetBMask(i, l, 1, 0), codes[i][l]) << i << "," << l;
  for (int l = 0; l < 4; ++l) EXPECT_EQ(d.GetBMask(0, l, 1, 1), -1);
  EXPECT_EQ(d.GetBMask(1, 2, 1, 1), 1);
}

TEST(KovaRawData, StructuralZeroCountsAgreeWithTheMasks) {
  // Two design columns of which one is a control variable, two response
  // rows, four X variables, three latent factors.
  const int nH = 2, control = 1, q = 2, m = 6, k = 3, K = nH + q + k;
  KovaRawData d = WithData(Rows(m, std::vector<double>{1, 0}), {1, 1});
  ASSERT_TRUE(d.ReformatData(q, 0, 0, 0));
  d.mnControl = control;
  for (int shape : {0, 1, 2}) {
    d.SetBMasks(shape, 0);
    EXPECT_EQ(d.mBShape, shape);
    for (int l = 0; l < K; ++l) {
      int zeros = 0;
      for (int i = 0; i < m; ++i) zeros += d.GetBMask(i, l, nH, 0) == 0;
      EXPECT_EQ(d.GetBMaskAddjust(l, nH), zeros) << "shape " << shape << ", column " << l;
    }
  }
  // Under shape 2 the control column is zero on the response rows only.
  d.SetBMasks(2, 1);
  EXPECT_EQ(d.mbNewFactor, 1);
  EXPECT_EQ(d.GetBMaskAddjust(1, nH), q);
  EXPECT_EQ(d.GetBMask(q, 1, nH, 0), 2);
}
