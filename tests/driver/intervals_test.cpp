// The spread columns of the named tables, end to end through the real
// program: with a history of every kept draw, each sd and quantile is that
// of the stored draws (loadings over the draws that include them), of one
// chain and of two chains pooled; without it the sd is the same and the
// quantiles are estimates. No table holds a NaN.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "result/spread.h"
#include "tests/driver/chain_fixture.h"
#include "tests/driver/run_fixture.h"
#include "tests/tempdir.h"

namespace {

using Table = std::vector<std::map<std::string, std::string>>;

Table ReadTsv(const std::string& name) {
  std::istringstream in(ReadFile(name));
  std::string line, cell;
  std::getline(in, line);
  std::vector<std::string> header;
  std::istringstream h(line);
  while (std::getline(h, cell, '\t')) header.push_back(cell);
  Table rows;
  while (std::getline(in, line)) {
    std::map<std::string, std::string> row;
    std::istringstream fields(line + '\t');
    for (const std::string& column : header) {
      std::getline(fields, cell, '\t');
      row[column] = cell;
    }
    rows.push_back(row);
  }
  return rows;
}

// The blocks of a history file (rows x cols per sweep), one per sweep.
std::vector<std::vector<std::vector<double>>> Blocks(const std::string& name, std::size_t rows) {
  const auto lines = NumberRows(name);
  std::vector<std::vector<std::vector<double>>> blocks;
  for (std::size_t at = 0; at + rows <= lines.size(); at += rows)
    blocks.emplace_back(lines.begin() + static_cast<std::ptrdiff_t>(at),
                        lines.begin() + static_cast<std::ptrdiff_t>(at + rows));
  return blocks;
}

// Name -> index of the rows and factors, from layout.tsv.
std::map<std::string, int> Layout(const std::string& axis) {
  std::map<std::string, int> index;
  for (auto& row : ReadTsv("layout.tsv"))
    if (row["axis"] == axis) index[row["name"]] = std::stoi(row["index"]);
  return index;
}

struct Summary {
  double mean, sd, low, high;
};

Summary Summarise(std::vector<double> x) {
  double mean = 0;
  for (const double v : x) mean += v / static_cast<double>(x.size());
  double ss = 0;
  for (const double v : x) ss += (v - mean) * (v - mean);
  const double sd = std::sqrt(ss / static_cast<double>(x.size() - 1));
  return {mean, sd, SampleQuantile(x, 0.05), SampleQuantile(x, 0.95)};
}

// Tables print 6 significant digits.
void ExpectPrinted(const std::string& cell, double want, const std::string& what) {
  ASSERT_FALSE(cell.empty()) << what;
  EXPECT_NEAR(std::stod(cell), want, 2e-5 * (1 + std::abs(want))) << what;
}

// The history files of `dirs` (one per chain), concatenated.
struct Draws {
  std::vector<std::vector<std::vector<double>>> A, F, Z;
};

Draws ReadDraws(const std::vector<std::string>& dirs, std::size_t m, std::size_t K,
                std::size_t q) {
  Draws d;
  for (const std::string& dir : dirs) {
    for (auto& [file, rows, into] :
         {std::tuple{"mA_Hist.txt", m, &d.A}, {"mF_Hist.txt", K, &d.F}, {"mZ_Hist.txt", q, &d.Z}}) {
      const auto blocks = Blocks(dir + file, rows);
      into->insert(into->end(), blocks.begin(), blocks.end());
    }
  }
  return d;
}

// Checks loadings.tsv, factors.tsv and the latent columns of responses.tsv
// against the stored draws.
void CheckAgainstDraws(const Draws& d) {
  const auto rows = Layout("row"), factors = Layout("factor");
  int checked = 0;
  for (auto& row : ReadTsv("loadings.tsv")) {
    const int i = rows.at(row["variable"]), l = factors.at(row["factor"]);
    std::vector<double> included;
    for (const auto& block : d.A)
      if (block[i][l] != 0) included.push_back(block[i][l]);
    const std::string what = "loading " + row["variable"] + "," + row["factor"];
    if (included.size() < 2) {
      EXPECT_EQ(row["sd"], "") << what;
      continue;
    }
    const Summary s = Summarise(included);
    ExpectPrinted(row["loading"], s.mean, what);
    ExpectPrinted(row["sd"], s.sd, what);
    ExpectPrinted(row["q05"], s.low, what);
    ExpectPrinted(row["q95"], s.high, what);
    ++checked;
  }
  EXPECT_GT(checked, 0);
  const Table f = ReadTsv("factors.tsv");
  for (const auto& [name, l] : factors) {
    if (f[0].count(name) == 0) continue;  // a design factor
    for (std::size_t j = 0; j < f.size(); ++j) {
      std::vector<double> x;
      for (const auto& block : d.F) x.push_back(block[l][j]);
      const Summary s = Summarise(x);
      auto row = f[j];
      ExpectPrinted(row[name + "_sd"], s.sd, name);
      ExpectPrinted(row[name + "_q05"], s.low, name);
      ExpectPrinted(row[name + "_q95"], s.high, name);
    }
  }
  // The latent values: the table adds the centring back, so the quantiles
  // are compared as distances from the mean.
  for (auto& row : ReadTsv("responses.tsv")) {
    if (row["response"] != "y2") continue;  // the continuous response
    const int i = rows.at("y2");
    const int j = std::stoi(row["observation"].substr(1)) - 1;
    std::vector<double> x;
    for (const auto& block : d.Z) x.push_back(block[i][j]);
    const Summary s = Summarise(x);
    const double mean = std::stod(row["latent"]);
    ExpectPrinted(row["latent_sd"], s.sd, "latent " + row["observation"]);
    if (s.sd == 0) continue;  // observed: the data value itself
    EXPECT_NEAR(std::stod(row["latent_q05"]) - mean, s.low - s.mean, 1e-4 * (1 + std::abs(mean)));
    EXPECT_NEAR(std::stod(row["latent_q95"]) - mean, s.high - s.mean, 1e-4 * (1 + std::abs(mean)));
  }
}

void ExpectNoNan(const std::vector<std::string>& files) {
  for (const std::string& name : files) {
    std::string text = ReadFile(name);
    std::transform(text.begin(), text.end(), text.begin(), ::tolower);
    EXPECT_EQ(text.find("nan"), std::string::npos) << name;
  }
}

const std::vector<std::string> kTables = {"loadings.tsv", "factors.tsv", "responses.tsv",
                                          "diagnostics.tsv"};

}  // namespace

TEST(Intervals, WithEveryDrawKeptTheyAreThoseOfTheStoredDraws) {
  const SimulationSettings job = ChainJob();
  const std::size_t q = 2, m = q + job.mnX;
  for (const int chains : {1, 2}) {
    SCOPED_TRACE(chains);
    TempDir dir;
    Prepare(job, "History = " + std::to_string(job.mnSamples) + "\nChains = " +
                     std::to_string(chains) + "\n");
    const Limited o = RunLimited({"parameters.txt"});
    ASSERT_EQ(o.code, 0) << o.output;
    std::vector<std::string> dirs = {""};
    if (chains == 2) dirs = {"chain1/", "chain2/"};
    const std::size_t K = NumberRows("mF.txt").size();
    const Draws d = ReadDraws(dirs, m, K, q);
    ASSERT_EQ(d.A.size(), static_cast<std::size_t>(chains * job.mnSamples));
    CheckAgainstDraws(d);
    ExpectNoNan(kTables);
  }
}

// Without the history the sd is unchanged (the same sums of the same draws),
// the factors' and responses' quantiles come from histograms and lie within
// the draws, and the loadings' are the normal ones, mean -/+ 1.645 sd.
TEST(Intervals, WithoutHistoryTheSdIsTheSameAndQuantilesAreEstimated) {
  const SimulationSettings job = ChainJob();
  std::map<std::string, Table> kept;
  {
    TempDir dir;
    Prepare(job, "History = " + std::to_string(job.mnSamples) + "\n");
    ASSERT_EQ(RunLimited({"parameters.txt"}).code, 0);
    for (const char* name : {"loadings.tsv", "factors.tsv", "responses.tsv"})
      kept[name] = ReadTsv(name);
  }
  TempDir dir;
  Prepare(job, "");
  const Limited o = RunLimited({"parameters.txt"});
  ASSERT_EQ(o.code, 0) << o.output;
  ExpectNoNan(kTables);
  const Table loadings = ReadTsv("loadings.tsv");
  ASSERT_EQ(loadings.size(), kept["loadings.tsv"].size());
  for (std::size_t r = 0; r < loadings.size(); ++r) {
    auto row = loadings[r];
    EXPECT_EQ(row["sd"], kept["loadings.tsv"][r]["sd"]);
    if (row["sd"].empty()) continue;
    const double mean = std::stod(row["loading"]), sd = std::stod(row["sd"]);
    ExpectPrinted(row["q05"], mean - 1.6448536 * sd, "q05");
    ExpectPrinted(row["q95"], mean + 1.6448536 * sd, "q95");
  }
  const Table factors = ReadTsv("factors.tsv");
  for (std::size_t j = 0; j < factors.size(); ++j) {
    for (const auto& [column, cell] : factors[j]) {
      if (column.size() < 3 || column.substr(column.size() - 3) != "_sd") continue;
      const std::string name = column.substr(0, column.size() - 3);
      auto exact = kept["factors.tsv"][j];
      EXPECT_EQ(cell, exact[column]) << column;
      // Within a wide margin of the exact quantiles: a histogram quantile is
      // within its bin of them, and no bin is wider than the 5%-95% span
      // here unless the burn-in's range was far off.
      const double span = std::stod(exact[name + "_q95"]) - std::stod(exact[name + "_q05"]);
      for (const char* q : {"_q05", "_q95"})
        EXPECT_NEAR(std::stod(factors[j].at(name + q)), std::stod(exact[name + q]), span)
            << column;
    }
  }
}
