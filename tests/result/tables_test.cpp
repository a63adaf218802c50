// The named tables: which loadings are listed and in what order, how each
// response's status, observed value and prediction are reported (on the data
// file's scale), and the variance shares, on a small hand-made fit.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "result/tables.h"
#include "tests/tempdir.h"

namespace {

std::vector<std::vector<std::string>> ReadTable(const std::string& name) {
  std::istringstream in(ReadFile(name));
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::string cell;
    std::istringstream fields(line);
    while (std::getline(fields, cell, '\t')) cells.push_back(cell);
    if (!line.empty() && line.back() == '\t') cells.emplace_back();
    rows.push_back(cells);
  }
  return rows;
}

// One response of each kind (the categorical one with codes 0..2) and two X
// variables, on four observations, the last held out.
struct SmallFit {
  KovaRawData data;
  KovaResult post;
  TableNames names;
  Model model;

  SmallFit() {
    data.mWeights = Array1D<double>::Ones(4);
    data.mWeights(3) = 0;
    data.mData.resize(6, 4);
    data.mData << 1, 0, 1, 1,  // binary
        2, 0, 1, 1,            // categorical codes
        2, 3, 4, 5,            // survival times
        1.5, 2.5, 3.5, 4.5,    // continuous
        7, 8, 9, 10,           // x1
        1, 2, 3, 4;            // x2
    data.SetDefaultNames(6, 4, 4);
    data.mRowNames[0] = "re\tsponse";  // a tab in a name must not split its cell
    data.mObservationNames = {"s1", "s2", "s3", "s4"};
    EXPECT_TRUE(data.ReformatData(1, 1, 1, 1));
    const int q = data.mnResponses;  // 5: binary, two stages, survival, continuous
    data.mYMask.setZero(q, 4);
    data.mYMask(0, 1) = 1;                      // binary hidden at s2
    data.mYMask(1, 2) = data.mYMask(2, 2) = 1;  // categorical hidden at s3
    data.mYMask(3, 0) = 2;                      // survival censored at s1
    data.mYMask(3, 1) = 1;                      // and missing at s2
    data.mYMask(4, 2) = 1;                      // continuous hidden at s3
    data.mRowMeans.setZero(7);
    data.mRowMeans(3) = 0.5;
    data.mRowMeans(4) = 10;

    // K: design, five response factors, one latent factor.
    post.Init(7, 7, 4, q, 0, false, 1, 3);
    post.mZ.setConstant(0.25);
    post.mAbove.row(0) << 1, 0.25, 1, 0.6;
    post.mLinear.row(3) << 1, 2, 3, 4;
    post.mLinear.row(4) << -1, -2, -3, -4;
    post.mLevel.setZero();
    post.mLevel.row(0).setConstant(1);
    post.mLevel.col(2) << 0.2, 0.5, 0.3;
    post.mPostPib.col(6) << 0.5, 0, 0, 0, 0.4, 0.9, 0.95;
    post.mA.col(6) << 1, 0, 0, 0, 2, -3, 0.5;
    post.mBz.col(6) = post.mPostPib.col(6);
    post.mF.row(6) << 1, -1, 2, 100;  // the held-out value must not count
    post.mPsi.setConstant(1);
    names = NameTheFit(data, 1, {"x1", "x2"});
  }
};

}  // namespace

TEST(Tables, ResponsesLoadingsAndVariance) {
  TempDir dir;
  SmallFit fit;
  FileSet set;
  AddTables(set, fit.data, fit.post, fit.names, fit.model);
  set.Commit();

  const auto responses = ReadTable("responses.tsv");
  ASSERT_EQ(responses.size(), 1u + 4 * 4);
  EXPECT_EQ(responses[0], (std::vector<std::string>{"response", "observation", "status", "observed",
                                                    "latent", "prediction", "p0", "p1", "p2"}));
  using Row = std::vector<std::string>;
  // response, observation: status, observed, latent, prediction, p0..p2.
  const std::vector<std::pair<int, Row>> expected = {
      {1, {"re sponse", "s1", "observed", "1", "0.25", "1", "", "", ""}},
      {2, {"re sponse", "s2", "hidden", "", "0.25", "0.25", "", "", ""}},
      {4, {"re sponse", "s4", "held out", "1", "0.25", "0.6", "", "", ""}},
      {5, {"y2", "s1", "observed", "2", "0.25,0.25", "0", "1", "0", "0"}},
      {7, {"y2", "s3", "hidden", "", "0.25,0.25", "1", "0.2", "0.5", "0.3"}},
      // Survival: the recorded time, and log times with the centring added back.
      {9, {"y3", "s1", "censored", "2", "0.75", "1.5", "", "", ""}},
      {10, {"y3", "s2", "hidden", "", "0.75", "2.5", "", "", ""}},
      {11, {"y3", "s3", "observed", "4", "0.75", "3.5", "", "", ""}},
      {15, {"y4", "s3", "hidden", "", "10.25", "7", "", "", ""}},
      {16, {"y4", "s4", "held out", "4.5", "10.25", "6", "", "", ""}},
  };
  for (const auto& [line, row] : expected) EXPECT_EQ(responses[line], row) << "line " << line;

  // Probability 0.5 and up on non-design factors; by probability, then |loading|.
  const auto loadings = ReadTable("loadings.tsv");
  ASSERT_EQ(loadings.size(), 4u);
  EXPECT_EQ(loadings[1], (Row{"x2", "latent1", "0.95", "0.5"}));
  EXPECT_EQ(loadings[2], (Row{"x1", "latent1", "0.9", "-3"}));
  EXPECT_EQ(loadings[3], (Row{"re sponse", "latent1", "0.5", "1"}));

  // Shares per response and for X: the factors and the noise make up the whole.
  const auto variance = ReadTable("variance.tsv");
  ASSERT_EQ(variance.size(), 1u + 6 + 1);
  EXPECT_EQ(variance[0], (Row{"factor", "re sponse", "y2", "y3", "y4", "X variables"}));
  EXPECT_EQ(variance.back()[0], "noise");
  for (std::size_t c = 1; c < variance[0].size(); ++c) {
    double sum = 0;
    for (std::size_t r = 1; r < variance.size(); ++r) sum += std::stod(variance[r][c]);
    EXPECT_NEAR(sum, 1, 1e-5) << variance[0][c];
  }
  // latent1 on x1, x2: loadings 0.9 * -3 and 0.95 * 0.5, factor variance over
  // the kept s1..s3 = 7/3, psi 1.
  const double v = 7.0 / 3, a1 = 0.9 * 0.9 * 9 * v, a2 = 0.95 * 0.95 * 0.25 * v;
  EXPECT_NEAR(std::stod(variance[6][5]), (a1 + a2) / (a1 + a2 + 2), 1e-5);

  const auto factors = ReadTable("factors.tsv");
  EXPECT_EQ(factors[0], (Row{"observation", "factor_re sponse", "factor_y2=0", "factor_y2=1",
                             "factor_y3", "factor_y4", "latent1"}));
  EXPECT_EQ(factors[4][0], "s4");
  EXPECT_EQ(factors[4][6], "100");
}
