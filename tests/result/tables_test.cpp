// The named tables: which loadings are listed and in what order, how each
// response's status, observed value and prediction are reported (on the data
// file's scale), and the variance shares, on a small hand-made fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "result/tables.h"
#include "tests/tempdir.h"
#include "util/diagnostics.h"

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
    // Spreads: undefined (NaN) where a summary has none to give, such as a
    // loading never included.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (Array2D<double>* a : {&post.mIntervalA.sd, &post.mIntervalA.low, &post.mIntervalA.high})
      a->setConstant(7, 7, nan);
    for (Array2D<double>* a : {&post.mIntervalF.sd, &post.mIntervalF.low, &post.mIntervalF.high})
      a->setConstant(7, 4, nan);
    post.mIntervalF.sd.row(6).setConstant(0.7);
    post.mIntervalF.low.row(6).setConstant(-2);
    post.mIntervalF.high.row(6).setConstant(3);
    post.mIntervalA.sd(0, 6) = 0.1;
    post.mIntervalA.low(0, 6) = 0.8;
    post.mIntervalA.high(0, 6) = 1.2;
    post.mIntervalA.sd(5, 6) = 0.2;
    post.mIntervalA.low(5, 6) = -3.4;
    post.mIntervalA.high(5, 6) = -2.6;
    const auto constant = [&](double v) { return Array2D<double>::Constant(q, 4, v); };
    post.mIntervalZ.sd = constant(0.5);
    post.mIntervalZ.low = constant(-1);
    post.mIntervalZ.high = constant(2);
    post.mIntervalLinear.sd = constant(0.3);
    post.mIntervalLinear.low = constant(0);
    post.mIntervalLinear.high = constant(5);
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
  EXPECT_EQ(responses[0],
            (std::vector<std::string>{"response", "observation", "status", "observed", "latent",
                                      "prediction", "p0", "p1", "p2", "latent_sd", "latent_q05",
                                      "latent_q95", "prediction_sd", "prediction_q05",
                                      "prediction_q95"}));
  using Row = std::vector<std::string>;
  // response, observation: status, observed, latent, prediction, p0..p2,
  // then the latent value's and the prediction's sd, q05 and q95: the
  // prediction's only for survival and continuous responses, a categorical
  // response's latent ones per indicator row, and quantiles on the data's
  // scale as the means are.
  const std::vector<std::pair<int, Row>> expected = {
      {1, {"re sponse", "s1", "observed", "1", "0.25", "1", "", "", "", "0.5", "-1", "2", "", "",
           ""}},
      {2, {"re sponse", "s2", "hidden", "", "0.25", "0.25", "", "", "", "0.5", "-1", "2", "", "",
           ""}},
      {4, {"re sponse", "s4", "held out", "1", "0.25", "0.6", "", "", "", "0.5", "-1", "2", "",
           "", ""}},
      {5, {"y2", "s1", "observed", "2", "0.25,0.25", "0", "1", "0", "0", "0.5,0.5", "-1,-1", "2,2",
           "", "", ""}},
      {7, {"y2", "s3", "hidden", "", "0.25,0.25", "1", "0.2", "0.5", "0.3", "0.5,0.5", "-1,-1",
           "2,2", "", "", ""}},
      // Survival: the recorded time, and log times with the centring added back.
      {9, {"y3", "s1", "censored", "2", "0.75", "1.5", "", "", "", "0.5", "-0.5", "2.5", "0.3",
           "0.5", "5.5"}},
      {10, {"y3", "s2", "hidden", "", "0.75", "2.5", "", "", "", "0.5", "-0.5", "2.5", "0.3",
            "0.5", "5.5"}},
      {11, {"y3", "s3", "observed", "4", "0.75", "3.5", "", "", "", "0.5", "-0.5", "2.5", "0.3",
            "0.5", "5.5"}},
      {15, {"y4", "s3", "hidden", "", "10.25", "7", "", "", "", "0.5", "9", "12", "0.3", "10",
            "15"}},
      {16, {"y4", "s4", "held out", "4.5", "10.25", "6", "", "", "", "0.5", "9", "12", "0.3", "10",
            "15"}},
  };
  for (const auto& [line, row] : expected) EXPECT_EQ(responses[line], row) << "line " << line;

  // Probability 0.5 and up on non-design factors; by probability, then |loading|.
  const auto loadings = ReadTable("loadings.tsv");
  ASSERT_EQ(loadings.size(), 4u);
  EXPECT_EQ(loadings[0],
            (Row{"variable", "factor", "inclusion_probability", "loading", "sd", "q05", "q95"}));
  // x2's spread is undefined (never drawn in its summary): empty, not NaN.
  EXPECT_EQ(loadings[1], (Row{"x2", "latent1", "0.95", "0.5", "", "", ""}));
  EXPECT_EQ(loadings[2], (Row{"x1", "latent1", "0.9", "-3", "0.2", "-3.4", "-2.6"}));
  EXPECT_EQ(loadings[3], (Row{"re sponse", "latent1", "0.5", "1", "0.1", "0.8", "1.2"}));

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
  ASSERT_EQ(factors[0].size(), 1u + 6 * 4);
  EXPECT_EQ(Row(factors[0].begin(), factors[0].begin() + 7),
            (Row{"observation", "factor_re sponse", "factor_y2=0", "factor_y2=1", "factor_y3",
                 "factor_y4", "latent1"}));
  // Each factor's sd, q05 and q95 after every mean, in the means' order.
  EXPECT_EQ(Row(factors[0].begin() + 7, factors[0].begin() + 10),
            (Row{"factor_re sponse_sd", "factor_re sponse_q05", "factor_re sponse_q95"}));
  EXPECT_EQ(factors[0].back(), "latent1_q95");
  EXPECT_EQ(factors[4][0], "s4");
  EXPECT_EQ(factors[4][6], "100");
  EXPECT_EQ(Row(factors[4].begin() + 7, factors[4].begin() + 10), (Row{"", "", ""}));
  EXPECT_EQ(Row(factors[4].end() - 3, factors[4].end()), (Row{"0.7", "-2", "3"}));
}

// The R-hat of a 0/1 draw from each chain's frequency alone is the R-hat of
// the draws themselves, whatever their order; equal means with no variance
// agree, different ones are infinitely far apart.
TEST(Tables, RhatFromChainFrequenciesIsThatOfTheDraws) {
  struct Case {
    std::vector<int> ones;  // per chain, of n = 40 draws
  };
  const int n = 40;
  const std::vector<Case> cases = {{{20, 20}}, {{36, 4}}, {{1, 0, 0}}, {{39, 40, 38, 12}}};
  for (const Case& c : cases) {
    util::ChainDraws draws;
    std::vector<double> p;
    for (int k : c.ones) {
      std::vector<double> chain(n, 0.0);
      for (int t = 0; t < k; ++t) chain[(7 * t) % n] = 1;  // scattered, not sorted
      draws.push_back(chain);
      p.push_back(static_cast<double>(k) / n);
    }
    const auto exact = util::Rhat(draws);
    ASSERT_TRUE(exact);
    EXPECT_NEAR(RhatOfFrequencies(p, n), *exact, 1e-12) << ::testing::PrintToString(c.ones);
  }
  EXPECT_EQ(RhatOfFrequencies({0, 0, 0}, n), 1);
  EXPECT_EQ(RhatOfFrequencies({1, 1}, n), 1);
  EXPECT_EQ(RhatOfFrequencies({1, 0}, n), std::numeric_limits<double>::infinity());
  EXPECT_EQ(RhatOfMeans({0.1, 0.1, 0.1}, 0, n), 1);
}

// Two chains beside the pool: each table that pools a quantity the chains
// disagree on says so on that row, and only there.
TEST(Tables, PooledTablesFlagWhatTheChainsDisagreeOn) {
  using Row = std::vector<std::string>;
  struct Case {
    const char* name;
    std::function<void(KovaResult&, KovaResult&)> make;  // chains 1 and 2 from the pool
    std::string table;
    std::vector<Row> flagged;  // the first cells of the rows that must say "no"
  };
  auto inclusion = [](KovaResult& r, Eigen::Index i, double p) {
    r.mBz(i, 6) = r.mPostPib(i, 6) = p;
  };
  // Pooled (SmallFit): y4 on latent1 at probability 0.4, x1 at 0.9 with
  // loading -3; psi 1 everywhere.
  const std::vector<Case> cases = {
      {"same chains", [](KovaResult&, KovaResult&) {}, "loadings.tsv", {}},
      {"x1 at 0.9 and 0.88",
       [&](KovaResult& a, KovaResult& b) {
         inclusion(a, 5, 0.9);
         inclusion(b, 5, 0.88);
       },
       "loadings.tsv", {}},
      {"x1 in one chain only",
       [&](KovaResult& a, KovaResult& b) {
         inclusion(a, 5, 1);
         inclusion(b, 5, 0);
       },
       "loadings.tsv", {{"x1", "latent1"}}},
      {"x1 mirrored", [](KovaResult&, KovaResult& b) { b.mA(5, 6) = 3; }, "loadings.tsv",
       {{"x1", "latent1"}}},
      // Under the table's 0.5 in the pool, but one chain includes it.
      {"y4 in one chain only",
       [&](KovaResult& a, KovaResult& b) {
         inclusion(a, 4, 0.8);
         inclusion(b, 4, 0);
       },
       "loadings.tsv", {{"y4", "latent1"}}},
      {"binary predictions apart",
       [](KovaResult& a, KovaResult& b) {
         a.mAbove(0, 0) = 0.95;
         b.mAbove(0, 0) = 0.05;
       },
       "responses.tsv", {{"re sponse", "s1"}}},
      {"binary predictions close",
       [](KovaResult& a, KovaResult& b) {
         a.mAbove(0, 0) = 0.5;
         b.mAbove(0, 0) = 0.52;
       },
       "responses.tsv", {}},
      // Against psi = 1, 0.1 apart is noise and 3 apart is not.
      {"continuous close", [](KovaResult&, KovaResult& b) { b.mLinear(4, 2) += 0.1; },
       "responses.tsv", {}},
      {"continuous apart", [](KovaResult&, KovaResult& b) { b.mLinear(4, 2) += 3; },
       "responses.tsv", {{"y4", "s3"}}},
      {"categorical levels apart",
       [](KovaResult&, KovaResult& b) { b.mLevel.col(2) << 0.9, 0.05, 0.05; }, "responses.tsv",
       {{"y2", "s3"}}},
      // x1's variance is explained by latent1 in one chain and is noise in
      // the other.
      {"x1 gone in one chain", [](KovaResult&, KovaResult& b) { b.mA(5, 6) = 0; },
       "variance.tsv", {{"latent1"}, {"noise"}}},
      {"x1 a little weaker in one chain", [](KovaResult&, KovaResult& b) { b.mA(5, 6) = -2.95; },
       "variance.tsv", {}},
  };
  const std::map<std::string, Row> plain = {
      {"loadings.tsv",
       {"variable", "factor", "inclusion_probability", "loading", "sd", "q05", "q95"}},
      {"variance.tsv", {"factor", "re sponse", "y2", "y3", "y4", "X variables"}},
      {"responses.tsv",
       {"response", "observation", "status", "observed", "latent", "prediction", "p0", "p1", "p2",
        "latent_sd", "latent_q05", "latent_q95", "prediction_sd", "prediction_q05",
        "prediction_q95"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SmallFit fit;
    KovaResult one = fit.post, two = fit.post;
    c.make(one, two);
    ChainSummaries chains;
    chains.chains = {&one, &two};
    chains.draws = 100;
    FileSet set;
    AddTables(set, fit.data, fit.post, fit.names, fit.model, chains);
    set.Commit();
    const auto table = ReadTable(c.table);
    const Row& header = table[0];
    // The comparing columns come after every column the table always has.
    const auto agree =
        static_cast<std::size_t>(std::find(header.begin(), header.end(), "chains_agree") -
                                 header.begin());
    ASSERT_LT(agree, header.size());
    EXPECT_EQ(Row(header.begin(), header.begin() + agree), plain.at(c.table));
    std::size_t found = 0;
    for (std::size_t r = 1; r < table.size(); ++r) {
      const Row& row = table[r];
      ASSERT_EQ(row.size(), header.size());
      const bool flagged = std::any_of(c.flagged.begin(), c.flagged.end(), [&](const Row& key) {
        return std::equal(key.begin(), key.end(), row.begin());
      });
      found += flagged;
      EXPECT_EQ(row[agree], flagged ? "no" : "yes") << row[0] << " " << row[1];
    }
    EXPECT_EQ(found, c.flagged.size());
  }
  // Without a second chain the tables have their plain columns only.
  TempDir dir;
  SmallFit fit;
  ChainSummaries alone;
  alone.chains = {&fit.post};
  FileSet set;
  AddTables(set, fit.data, fit.post, fit.names, fit.model, alone);
  set.Commit();
  for (const auto& [name, header] : plain) EXPECT_EQ(ReadTable(name)[0], header) << name;
}
