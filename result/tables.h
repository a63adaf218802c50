// The tables a person reads beside the summary files: tab-separated, one
// header row, names throughout. They join the run's result set, so they are
// replaced together with the summary files.
#pragma once

#include <string>
#include <vector>

#include "data/kovarawdata.h"
#include "result/kovaresult.h"
#include "settings/model.h"
#include "util/atomicfile.h"

// The names of a fit's rows and factor columns.
struct TableNames {
  std::vector<std::string> rows;  // one per modelled row: responses (expanded), then X
  std::vector<std::string> factors;
  std::vector<std::string> factorKinds;  // "design", "response" or "latent"
  std::vector<std::string> observations;
};

// Names for the fit of `data` with nH design columns: its response rows
// (a categorical response's indicator rows as NAME=LEVEL), the X variables
// named by `xNames` (in the order of the fitted rows), and the factors
// design1.., factor_RESPONSE per response row, latent1...
TableNames NameTheFit(const KovaRawData& data, int nH, const std::vector<std::string>& xNames);

// Names the factor columns past those already named, up to K, as the
// latent factors latent1...
void NameLatentFactors(TableNames& names, Eigen::Index K);

// The summaries of the chains a pooled posterior was formed from, each over
// `draws` kept draws: with two or more, the pooled tables say, row by row,
// whether the chains agree on what the row reports.
struct ChainSummaries {
  std::vector<const KovaResult*> chains;
  int draws = 0;
};

// Chains disagree on a quantity whose R-hat exceeds this.
constexpr double kAgreementRhat = 1.05;
// ... and on a share of variance when two chains' shares differ by more
// than this (5 percentage points).
constexpr double kAgreementShareSpread = 0.05;

// Adds settings.txt, layout.tsv, loadings.tsv, factors.tsv, responses.tsv
// (when there are responses) and variance.tsv to `set`. With the summaries
// of two or more chains, loadings.tsv, responses.tsv and variance.tsv end in
// columns that compare the chains (chains_agree and the chains' own values),
// and loadings.tsv also lists the loadings the chains disagree on that one
// chain, though not the pool, includes with probability 0.5 or more.
void AddTables(FileSet& set, const KovaRawData& data, const KovaResult& posterior,
               const TableNames& names, const Model& model, const ChainSummaries& chains = {});

// Adds factors.tsv and responses.tsv (when there are responses) to `set`:
// the tables of a prediction for new observations, the same columns as a
// fit's.
void AddPredictionTables(FileSet& set, const KovaRawData& data, const KovaResult& posterior,
                         const TableNames& names);

// The Gelman-Rubin R-hat of a scalar from each chain's mean of it over n
// draws and the mean within-chain variance W of its draws:
// sqrt(((n - 1)/n W + B/n) / W), B/n the variance of the chain means. 1
// when the means are equal and W is 0, +infinity when they differ and W is 0.
// Chain means alone say nothing of autocorrelation, and R-hat needs none.
double RhatOfMeans(const std::vector<double>& means, double W, int n);

// RhatOfMeans of a 0/1 draw that each chain gives 1 with frequency p[c]:
// its within-chain variance is exactly p (1 - p) n/(n - 1).
double RhatOfFrequencies(const std::vector<double>& p, int n);

// A name as a table cell: tabs and line breaks would break the table's rows
// and columns, so they become spaces.
std::string Cell(const std::string& name);
