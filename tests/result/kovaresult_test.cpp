// The result bundle: running sums and summary of hand-made draws, which
// summary files exist under each model condition and their exact text, and
// the choice of the strongest loading.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "result/kovaresult.h"
#include "util/error.h"

namespace fs = std::filesystem;

namespace {

// A fresh directory that is the working directory for the test's lifetime.
class TempDir {
 public:
  // The static counter gives each instance in a process its own directory and the process id
  // separates concurrent test processes, so parallel runs do not see each other's files.
  TempDir() : mOld(fs::current_path()) {
    static int counter = 0;
    mPath = fs::temp_directory_path() /
            ("kovaresult_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    // A directory left by an earlier process with the same id would add its files to FilesHere, so
    // it is emptied first; removing a path that does not exist does nothing.
    fs::remove_all(mPath);
    fs::create_directories(mPath);
    fs::current_path(mPath);
  }
  // Steps back to the old directory before deleting, so the process is not left with a working
  // directory that no longer exists.
  ~TempDir() {
    fs::current_path(mOld);
    fs::remove_all(mPath);
  }

 private:
  fs::path mOld, mPath;
};

// A set, because directory iteration has no defined order and the tests compare whole listings.
std::set<std::string> FilesHere() {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(fs::current_path())) names.insert(e.path().filename());
  return names;
}

// Binary mode keeps line ends as written, so texts compare byte for byte. A file that cannot be
// opened reads as an empty string, which fails against any non-empty expected text.
std::string ReadText(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Entry k (in storage order) becomes v * (k + 1), so a mix-up of entries or
// members shows in the means.
template <class M>
void Fill(M& a, double v) {
  // With v = 2 the entries become 2, 4, 6 and so on. A member that the model conditions leave
  // empty has size 0 and is skipped.
  for (Eigen::Index k = 0; k < a.size(); ++k) a.data()[k] = v * (k + 1);
}

// Leaves out mA, mBz, mLinear, mAbove and mLevel, which a test that needs them sets itself.
void FillAll(KovaResult& r, double v) {
  Fill(r.mF, v);
  Fill(r.mTau, v);
  Fill(r.mAlpha, v);
  Fill(r.mG, v);
  Fill(r.mPsi, v);
  Fill(r.mPib, v);
  Fill(r.mPib2, v);
  Fill(r.mPostPib, v);
  Fill(r.mT, v);
  Fill(r.mZ, v);
  Fill(r.mX, v);
}

// Inverse of Fill: the mean of arrays filled with v1, v2, ... is an array filled with the mean of
// those v. An array of size 0 passes without a check, so sizes have to be tested separately.
template <class M>
void ExpectFilled(const M& a, double v, const char* name) {
  for (Eigen::Index k = 0; k < a.size(); ++k)
    EXPECT_DOUBLE_EQ(a.data()[k], v * (k + 1)) << name << " entry " << k;
}

// Written whatever the model conditions; mZ, mPib2, mX and mT are the conditional ones and are
// listed per case as extra.
const std::set<std::string> kAlways = {"mA.txt",  "mBz.txt", "mF.txt",   "mPsi.txt",    "mTau.txt",
                                       "mAlpha.txt", "mG.txt", "mPib.txt", "mPostPib.txt"};

}  // namespace

TEST(KovaResult, SumsAndSummaryOfHandMadeDraws) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const int m = 3, K = 3, n = 2, q = 1, nH = 1;
  // Loadings of three draws; -0.0 is an excluded loading like 0.
  const double draws[3][3][3] = {
      {{1, 0, 0}, {nan, -1, 0.5}, {-0.0, 1e-300, 3}},
      {{2, 0, 4}, {0, 1, 0.5}, {0, 0, -3}},
      {{3, 0, 0}, {2, 0, 0.5}, {5, 0, 3}},
  };
  const double count[3][3] = {{3, 0, 1}, {2, 2, 3}, {1, 1, 3}};
  const double mean[3][3] = {{2, 0, 4}, {nan, 0, 0.5}, {5, 1e-300, 1}};
  const double scale[3] = {1, 2, 6};  // their mean is 3

  // The loadings' spread: a normal approximation, and with every draw kept,
  // the draws' quantiles (1.1 and 2.9 of 1, 2, 3).
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "every draw kept" : "normal approximation");
    KovaResult sums;
    sums.Init(m, K, n, q, 1, true, nH);
    sums.StartSpreads(3, keep);
    for (int d = 0; d < 3; ++d) {
      KovaResult draw;
      draw.Init(m, K, n, q, 1, true, nH);
      for (int i = 0; i < m; ++i)
        for (int j = 0; j < K; ++j) draw.mA(i, j) = draws[d][i][j];
      FillAll(draw, scale[d]);
      sums.Accumulate(draw, 1);
    }
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < K; ++j) EXPECT_EQ(sums.mBz(i, j), count[i][j]) << i << "," << j;

    const KovaResult post = sums.Summarise(3, 1);
    for (int i = 0; i < m; ++i) {
      for (int j = 0; j < K; ++j) {
        SCOPED_TRACE(::testing::Message() << "loading " << i << "," << j);
        EXPECT_DOUBLE_EQ(post.mBz(i, j), count[i][j] / 3);
        if (std::isnan(mean[i][j]))
          EXPECT_TRUE(std::isnan(post.mA(i, j)));
        else
          EXPECT_DOUBLE_EQ(post.mA(i, j), mean[i][j]);
      }
    }
    // The loadings' spread counts the draws that include each loading, as
    // mBz does: loading (0, 0) drew 1, 2, 3; (0, 2) only 4; (0, 1) none.
    const Interval& a = post.mIntervalA;
    const double z = 1.6448536269514722;
    EXPECT_DOUBLE_EQ(a.Sd(0, 0), 1);
    EXPECT_DOUBLE_EQ(a.Low(0, 0), keep ? 1.1 : 2 - z);
    EXPECT_DOUBLE_EQ(a.High(0, 0), keep ? 2.9 : 2 + z);
    EXPECT_TRUE(std::isnan(a.Sd(0, 2)));
    EXPECT_EQ(a.Low(0, 2), 4);
    EXPECT_EQ(a.High(0, 2), 4);
    EXPECT_TRUE(std::isnan(a.Sd(0, 1)) && std::isnan(a.Low(0, 1)) && std::isnan(a.High(0, 1)));
    ExpectFilled(post.mF, 3, "mF");
    ExpectFilled(post.mTau, 3, "mTau");
    ExpectFilled(post.mAlpha, 3, "mAlpha");
    ExpectFilled(post.mG, 3, "mG");
    ExpectFilled(post.mPsi, 3, "mPsi");
    ExpectFilled(post.mPib, 3, "mPib");
    ExpectFilled(post.mPib2, 3, "mPib2");
    ExpectFilled(post.mPostPib, 3, "mPostPib");
    ExpectFilled(post.mT, 3, "mT");
    ExpectFilled(post.mZ, 3, "mZ");
    ExpectFilled(post.mX, 3, "mX");
    EXPECT_EQ(post.mnRows, m);
    EXPECT_EQ(post.mnFactors, K);
    EXPECT_EQ(post.mnObservations, n);
    EXPECT_EQ(post.mnResponses, q);
    EXPECT_TRUE(post.mbXMask);
    EXPECT_EQ(post.mnDesign, nH);
  }
}

// Chains pooled after the fact: the sums of one chain's draws plus the sums
// of another's are the sums of all the draws, members that follow the model
// conditions and the loadings' non-zero counts included.
TEST(KovaResult, PoolingTwoChainsEqualsAccumulatingTheirDraws) {
  const int m = 3, K = 3, n = 2, q = 1, nH = 1, levels = 2;
  KovaResult all, first, second;
  for (KovaResult* r : {&all, &first, &second}) {
    r->Init(m, K, n, q, 1, true, nH, levels);
    r->StartSpreads(5, true);  // every draw kept: the counts place them
  }
  for (int d = 0; d < 5; ++d) {
    KovaResult draw;
    draw.Init(m, K, n, q, 1, true, nH, levels);
    FillAll(draw, d + 1.5);
    Fill(draw.mLinear, d - 2.0);
    Fill(draw.mAbove, d);
    Fill(draw.mLevel, 2.0 * d);
    // Loading (i, j) is excluded in draws d with (i + j + d) % 3 == 0, and
    // loading (0, 1) from the first chain's draws.
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < K; ++j)
        draw.mA(i, j) = (i + j + d) % 3 == 0 || (i == 0 && j == 1 && d < 2) ? 0.0 : d - 1.0 + i;
    all.Accumulate(draw, 1);
    (d < 2 ? first : second).Accumulate(draw, 1);
  }
  first.Pool(second, 1);
  const KovaResult pooled = first.Summarise(5, 1), direct = all.Summarise(5, 1);
  auto same = [](const char* name, const auto& got, const auto& want) {
    ASSERT_EQ(got.size(), want.size()) << name;
    EXPECT_GT(got.size(), 0) << name;
    EXPECT_TRUE(got.isApprox(want, 1e-14)) << name;
  };
  same("mA", pooled.mA, direct.mA);
  same("mBz", pooled.mBz, direct.mBz);
  same("mF", pooled.mF, direct.mF);
  same("mPib2", pooled.mPib2, direct.mPib2);
  same("mPostPib", pooled.mPostPib, direct.mPostPib);
  same("mT", pooled.mT, direct.mT);
  same("mZ", pooled.mZ, direct.mZ);
  same("mX", pooled.mX, direct.mX);
  same("mLinear", pooled.mLinear, direct.mLinear);
  same("mAbove", pooled.mAbove, direct.mAbove);
  same("mLevel", pooled.mLevel, direct.mLevel);
  same("mTau", pooled.mTau, direct.mTau);
  same("mAlpha", pooled.mAlpha, direct.mAlpha);
  same("mG", pooled.mG, direct.mG);
  same("mPsi", pooled.mPsi, direct.mPsi);
  same("mPib", pooled.mPib, direct.mPib);
  // The loadings' spread, pooled with each chain's counts of the draws
  // that include a loading.
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < K; ++j) {
      SCOPED_TRACE(::testing::Message() << "loading " << i << "," << j);
      const Interval &p = pooled.mIntervalA, &d = direct.mIntervalA;
      EXPECT_NEAR(p.Sd(i, j), d.Sd(i, j), 1e-12);
      EXPECT_NEAR(p.Low(i, j), d.Low(i, j), 1e-12);
      EXPECT_NEAR(p.High(i, j), d.High(i, j), 1e-12);
      EXPECT_FALSE(std::isnan(d.Low(i, j)));
    }
}

TEST(KovaResult, MembersAndFilesFollowTheModelConditions) {
  // q is the number of response rows, K the factor columns and nH the design columns among them;
  // extra holds the files expected beyond kAlways.
  struct Case {
    std::string name;
    int q, withPib2;
    bool xMask;
    int K, nH;
    std::set<std::string> extra;
  };
  const int m = 4, n = 3;
  const std::vector<Case> cases = {
      {"everything applies", 1, 1, true, 3, 1, {"mZ.txt", "mPib2.txt", "mX.txt", "mT.txt"}},
      {"no response rows", 0, 1, true, 3, 1, {"mPib2.txt", "mX.txt", "mT.txt"}},
      {"no per-loading inclusion", 1, 0, true, 3, 1, {"mZ.txt", "mX.txt", "mT.txt"}},
      {"no X mask", 1, 1, false, 3, 1, {"mZ.txt", "mPib2.txt", "mT.txt"}},
      {"design columns only", 0, 1, true, 2, 2, {"mPib2.txt", "mX.txt"}},
      {"nothing optional", 0, 0, false, 1, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    KovaResult sums, draw;
    // An earlier run with every member present must not leave any behind.
    sums.Init(m, c.K + 1, n, 1, 1, true, c.nH);
    // The earlier shape had K + 1 columns, which exceeds nH in each case, so mT, mZ, mX and mPib2
    // all had entries; this second Init has to shrink or empty them.
    sums.Init(m, c.K, n, c.q, c.withPib2, c.xMask, c.nH);
    draw.Init(m, c.K, n, c.q, c.withPib2, c.xMask, c.nH);
    FillAll(draw, 1);
    sums.Accumulate(draw, c.withPib2);
    const KovaResult post = sums.Summarise(1, c.withPib2);

    // Summarise returns a new bundle, so its shapes are checked as well as those of the sums. The
    // cast gives both pointers one type, without which the braced list does not compile.
    for (const KovaResult* r : {static_cast<const KovaResult*>(&sums), &post}) {
      EXPECT_EQ(r->mPib2.size(), c.withPib2 ? m * c.K : 0);
      EXPECT_EQ(r->mZ.rows(), c.q);
      // With no response rows the columns are 0 as well, so the array is 0 x 0 and not 0 x n.
      EXPECT_EQ(r->mZ.cols(), c.q > 0 ? n : 0);
      EXPECT_EQ(r->mX.rows(), c.xMask ? m - c.q : 0);
      EXPECT_EQ(r->mX.cols(), c.xMask ? n : 0);
      // Only the latent columns count: K = 2 with nH = 2 leaves a 0 x 0 array and no mT.txt.
      EXPECT_EQ(r->mT.rows(), c.K - c.nH);
      EXPECT_EQ(r->mT.cols(), c.K - c.nH);
      EXPECT_EQ(r->mA.rows(), m);
      EXPECT_EQ(r->mA.cols(), c.K);
      EXPECT_EQ(r->mF.rows(), c.K);
      EXPECT_EQ(r->mF.cols(), n);
      EXPECT_EQ(r->mAlpha.size(), 1);
      EXPECT_EQ(r->mG.size(), 1);
    }

    post.Save(c.withPib2);
    std::set<std::string> expected = kAlways;
    expected.insert(c.extra.begin(), c.extra.end());
    // Comparing whole sets catches a file that should not be there as well as a missing one; the
    // fresh directory per case keeps out files of the case before.
    EXPECT_EQ(FilesHere(), expected);
  }
}

TEST(KovaResult, SummaryFilesHaveTheirExactText) {
  TempDir dir;
  KovaResult r;
  r.Init(2, 2, 1, 1, 1, true, 1);
  // The comma form fills row by row whatever the storage order, so mA(0, 1) is 0.5 and mA(1, 0) is
  // 2. The unequal off-diagonal values would expose a transposed file.
  r.mA << 1, 0.5, 2, 1e-9;
  r.mBz << 1, 0, 0.25, 0.75;
  r.mF << 0.1, -0.2;
  r.mPsi << 3, 4;
  r.mTau << 100, 1e-5;
  r.mAlpha << 1e9;
  r.mG << 1;
  r.mPib << 0.5, 0.125;
  r.mPostPib << 0, 1, 2, 3;
  r.mPib2 << 0.01, 0.02, 0.03, 0.04;
  r.mT << 0.25;
  r.mZ << -1.5;
  // Seven digits, one more than the six significant ones written, so the text is rounded to
  // 1.23457e+06.
  r.mX << 1234567;
  r.Save(1);

  struct Expect {
    std::string file, text;
  };
  // A tab follows each value, the last in a row included. Two-dimensional members end each row
  // with a newline and add one more at the end, even when 1 x 1 like mT; vectors are a single row
  // with one newline.
  const std::vector<Expect> files = {
      {"mA.txt", "1\t0.5\t\n2\t1e-09\t\n\n"},
      {"mBz.txt", "1\t0\t\n0.25\t0.75\t\n\n"},
      {"mF.txt", "0.1\t\n-0.2\t\n\n"},
      {"mPsi.txt", "3\t4\t\n"},
      {"mTau.txt", "100\t1e-05\t\n"},
      {"mAlpha.txt", "1e+09\t\n"},
      {"mG.txt", "1\t\n"},
      {"mPib.txt", "0.5\t0.125\t\n"},
      {"mPostPib.txt", "0\t1\t\n2\t3\t\n\n"},
      {"mPib2.txt", "0.01\t0.02\t\n0.03\t0.04\t\n\n"},
      {"mT.txt", "0.25\t\n\n"},
      {"mZ.txt", "-1.5\t\n\n"},
      {"mX.txt", "1.23457e+06\t\n\n"},
  };
  for (const Expect& e : files) EXPECT_EQ(ReadText(e.file), e.text) << e.file;
  EXPECT_EQ(FilesHere().size(), files.size());
}

TEST(KovaResult, SummaryOverNoKeptDrawIsRefused) {
  KovaResult sums;
  sums.Init(2, 2, 2, 0, 0, false, 1);
  // Capture has to start before the call. EXPECT_THROW catches the exit exception, so control
  // comes back here to collect the message.
  testing::internal::CaptureStdout();
  EXPECT_THROW(sums.Summarise(0, 0), ProgramExit);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Cannot summarise the posterior over 0 kept draws; at least one is needed\n");
}

// The scan starts at row col - offset, but the result counts from the first row after the q
// response rows. With column 3 and offset 0 it starts at row 3, skips the 9 in row 2, finds -5 in
// row 4 ahead of the equal 5 in row 5, and returns 4 - 2 = 2.
TEST(KovaResult, GetMaxBjIndexScansFromColumnMinusOffset) {
  struct Case {
    std::string name;
    std::vector<double> column;  // the loadings of the scanned column, rows 0..5
    int col, offset, expected;
  };
  // q = 2 response rows, nH = 1, one latent factor in column 3.
  const std::vector<Case> cases = {
      {"response rows are not candidates", {9, -9, 1, -5, 3, 2}, 3, 1, 1},
      {"first of equal absolute values wins", {0, 0, 2, -2, 2, 1}, 3, 1, 0},
      {"all candidates equal", {0, 0, 3, 3, 3, 3}, 3, 1, 0},
      {"all zero gives the start row", {0, 0, 0, 0, 0, 0}, 3, 1, 0},
      {"last row when strictly larger", {0, 0, 1, 1, 1, 1.5}, 3, 1, 3},
      {"start row moves with the offset", {0, 0, 9, 1, -5, 5}, 3, 0, 2},
      {"another column", {0, 0, 1, 2, -7, 0}, 2, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KovaResult r;
    r.Init(6, 4, 1, 2, 0, false, 1);
    // Fills the whole array first, then the loop overwrites the scanned column. A scan of a wrong
    // column would meet only ties and stop at its start row, failing the cases whose answer lies
    // further down.
    r.mA.setConstant(100);  // decoys in every other column
    for (int i = 0; i < 6; ++i) r.mA(i, c.col) = c.column[i];
    EXPECT_EQ(r.GetMaxBjIndex(c.col, c.offset), c.expected);
  }
}

namespace {

// Equal shapes and equal bits: a packed value must come back exactly, NaN,
// -0.0 and subnormals included.
template <class M>
void ExpectSameBits(const M& got, const M& want, const char* name) {
  // Shapes come first and end the function on a mismatch, since the byte comparison below would
  // otherwise read past the smaller array. Comparing sizes alone would let 2 x 3 pass for 3 x 2.
  ASSERT_EQ(got.rows(), want.rows()) << name;
  ASSERT_EQ(got.cols(), want.cols()) << name;
  if (want.size() == 0) return;  // an empty array may have no storage to compare
  // Comparing values with == would reject a NaN that came back intact and accept 0 in place of
  // -0.0.
  EXPECT_EQ(std::memcmp(got.data(), want.data(), sizeof(double) * want.size()), 0) << name;
}

// Members are compared one by one, so a member added to the packed record is only covered once it
// has a line here.
void ExpectSameBundle(const KovaResult& got, const KovaResult& want) {
  ExpectSameBits(got.mA, want.mA, "mA");
  ExpectSameBits(got.mBz, want.mBz, "mBz");
  ExpectSameBits(got.mF, want.mF, "mF");
  ExpectSameBits(got.mTau, want.mTau, "mTau");
  ExpectSameBits(got.mAlpha, want.mAlpha, "mAlpha");
  ExpectSameBits(got.mG, want.mG, "mG");
  ExpectSameBits(got.mPsi, want.mPsi, "mPsi");
  ExpectSameBits(got.mPib, want.mPib, "mPib");
  ExpectSameBits(got.mPib2, want.mPib2, "mPib2");
  ExpectSameBits(got.mPostPib, want.mPostPib, "mPostPib");
  ExpectSameBits(got.mT, want.mT, "mT");
  ExpectSameBits(got.mZ, want.mZ, "mZ");
  ExpectSameBits(got.mX, want.mX, "mX");
  ExpectSameBits(got.mLinear, want.mLinear, "mLinear");
  ExpectSameBits(got.mAbove, want.mAbove, "mAbove");
  ExpectSameBits(got.mLevel, want.mLevel, "mLevel");
  EXPECT_EQ(got.mnRows, want.mnRows);
  EXPECT_EQ(got.mnFactors, want.mnFactors);
  EXPECT_EQ(got.mnObservations, want.mnObservations);
  EXPECT_EQ(got.mnResponses, want.mnResponses);
  EXPECT_EQ(got.mbXMask, want.mbXMask);
  EXPECT_EQ(got.mnDesign, want.mnDesign);
  EXPECT_EQ(got.mnLevelRows, want.mnLevelRows);
}

}  // namespace

// The sums of a chain run in another process come back bit for bit, in a
// bundle of any earlier shape, two records read one after the other.
TEST(KovaResult, PackedSumsComeBackBitForBit) {
  // The two extremes: full has each optional member, while bare has no response rows, no mPib2, no
  // X mask and, with K = nH = 1, no latent column.
  KovaResult full, bare;
  full.Init(4, 3, 5, 2, 1, true, 1, 3);
  bare.Init(3, 1, 2, 0, 0, false, 1);
  double v = 0.1;
  for (KovaResult* r : {&full, &bare}) {
    // v grows inside the call, to about 0.8 for full and 1.5 for bare, so the two records hold
    // different values and reading one for the other shows.
    FillAll(*r, v += 0.7);
    Fill(r->mA, -v);
    Fill(r->mBz, v / 3);
    // Products near 1e-310 lie below the smallest normal double, about 2.2e-308, and would become
    // 0 if subnormals were flushed on the way.
    Fill(r->mLinear, v * 1e-310);
    Fill(r->mAbove, 2 * v);
    Fill(r->mLevel, 3 * v);
  }
  // Set after the fills, which write every entry of mA and mF and would erase these special
  // values.
  full.mA(0, 0) = std::numeric_limits<double>::quiet_NaN();
  full.mA(1, 1) = -0.0;
  full.mF(2, 4) = std::numeric_limits<double>::infinity();

  std::vector<double> buffer;
  // Pack appends, so the second record starts where the first ends in the same buffer.
  full.Pack(buffer);
  bare.Pack(buffer);
  KovaResult first, second;
  first.Init(2, 2, 2, 1, 1, true, 1, 2);  // a stale shape to be replaced
  // Unpack moves this position past the record it read. The second call depends on that, and
  // ending at the buffer's size shows that nothing was left unread.
  std::size_t at = 0;
  ASSERT_TRUE(first.Unpack(buffer, at));
  ASSERT_TRUE(second.Unpack(buffer, at));
  EXPECT_EQ(at, buffer.size());
  {
    SCOPED_TRACE("everything applies");
    ExpectSameBundle(first, full);
  }
  {
    SCOPED_TRACE("nothing optional");
    ExpectSameBundle(second, bare);
  }
}

// A record that is cut short or holds a count that is no count is refused,
// and nothing is sized from a count larger than the record.
TEST(KovaResult, DamagedPackedSumsAreRefused) {
  KovaResult r;
  r.Init(3, 2, 4, 1, 1, true, 1, 2);
  std::vector<double> good;
  r.Pack(good);
  // The first array's row count follows the 7 sizes; mTau's column count
  // follows mA and mBz (3 x 2) and mF (2 x 4), each after its shape.
  const std::size_t aRows = 7, tauCols = aRows + (2 + 6) + (2 + 6) + (2 + 8) + 1;
  // Counting from 0, mA with its shape takes entries 7 to 14, mBz 15 to 22 and mF 23 to 32; mTau's
  // row count is at 33 and its column count at 34.
  struct Case {
    const char* name;
    std::size_t at;
    double value;
  };
  const std::vector<Case> cases = {
      {"a negative size", 0, -3},
      {"a fractional size", 2, 4.5},
      {"a size that is NaN", 1, std::numeric_limits<double>::quiet_NaN()},
      {"an X mask flag that is not 0 or 1", 4, 2},
      {"rows beyond the record", aRows, 1e9},
      {"a fractional column count", aRows + 1, 1.5},
      {"a vector with two columns", tauCols, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages a fresh copy in one place, so a refusal can only come from that value.
    std::vector<double> bad = good;
    ASSERT_LT(c.at, bad.size());
    bad[c.at] = c.value;
    KovaResult back;
    std::size_t at = 0;
    EXPECT_FALSE(back.Unpack(bad, at));
  }
  // Tries each shorter length from the empty record to one value missing, so a cut inside the
  // sizes, a shape or an array's values is covered. The full length is left out because it is
  // valid.
  for (std::size_t n = 0; n < good.size(); ++n) {
    const std::vector<double> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    KovaResult back;
    std::size_t at = 0;
    EXPECT_FALSE(back.Unpack(cut, at)) << "cut to " << n << " of " << good.size();
  }
}
