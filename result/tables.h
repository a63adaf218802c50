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

// Adds settings.txt, layout.tsv, loadings.tsv, factors.tsv, responses.tsv
// (when there are responses) and variance.tsv to `set`.
void AddTables(FileSet& set, const KovaRawData& data, const KovaResult& posterior,
               const TableNames& names, const Model& model);

// A name as a table cell: tabs and line breaks would break the table's rows
// and columns, so they become spaces.
std::string Cell(const std::string& name);
