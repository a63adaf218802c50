#include "data/kovarawdata.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "data/datatable.h"
#include "settings/model.h"
#include "util/error.h"
#include "util/util.h"

namespace {

// Level count of a categorical row: the largest code truncated towards zero,
// or 0 when no code reaches 1.
Eigen::Index LevelCount(const Eigen::Ref<const Eigen::RowVectorXd>& codes) {
  if (codes.size() == 0) return 0;
  const double top = codes.maxCoeff();
  return top > 0 ? static_cast<Eigen::Index>(std::trunc(top)) : 0;
}

// Every X variable needs at least one observed value among the included
// observations: its masked values are filled with that mean, and 0/0 there
// would carry a NaN into every later draw.
// fileRows is the number of response rows in the data file, so that the
// message names the row the user wrote; names, when the data file was a
// table, are its rows' names (null otherwise).
// fileRow maps a row as modelled to the data file's row (empty: the same).
void CheckObservedX(const Array2D<double>& xmask, const Array1D<double>& w, Eigen::Index fileRows,
                    const std::string& where, const std::vector<std::string>* names,
                    const std::vector<Eigen::Index>& fileRow) {
  const auto included = (w.transpose().array() > 0);
  for (Eigen::Index i = 0; i < xmask.rows(); ++i) {
    if ((included && (xmask.row(i).array() == 0)).count() == 0) {
      const Eigen::Index row = fileRows + i;
      std::ostringstream line;
      const Eigen::Index shown = fileRow.empty() ? row : fileRow[static_cast<std::size_t>(row)];
      line << "X variable " << i + 1 << " (row " << shown + 1 << " of the data file";
      if (names != nullptr && row < static_cast<Eigen::Index>(names->size()))
        line << ", " << Echo((*names)[static_cast<std::size_t>(row)]);
      line << ") has no observed value among the included observations" << where;
      Fail(line.str());
    }
  }
}

// A categorical code is a whole number from 0 up: each code below the
// largest gets an indicator row of n values, so the codes are also bounded
// by n (no response has more categories than observations), which keeps a
// stray 1e9 from asking for a billion rows. Checked on every observation,
// as the level count reads them all.
void CheckCategoricalCodes(const Eigen::Ref<const Eigen::RowVectorXd>& codes, Eigen::Index row) {
  const Eigen::Index n = codes.size();
  for (Eigen::Index j = 0; j < n; ++j) {
    const double v = codes(j);
    std::ostringstream line;
    if (v < 0) {
      line << "Categorical codes must not be negative: found " << v;
    } else if (v != std::trunc(v)) {
      line << "Categorical codes must be whole numbers: found " << v;
    } else if (v >= static_cast<double>(n)) {
      line << "Categorical codes must be below NObservations = " << n << ": found " << v;
    } else {
      continue;
    }
    line << " in row " << row + 1 << ", observation " << j + 1 << " of the data file";
    Fail(line.str());
  }
}

// Mask values are 0 (observed) or positive (missing; for survival responses
// also censored); a negative value has no meaning, and the X update would
// neither impute it nor treat it as observed.
void CheckMaskValues(const Array2D<double>& mask, const std::string& name, const char* what) {
  for (Eigen::Index i = 0; i < mask.rows(); ++i) {
    for (Eigen::Index j = 0; j < mask.cols(); ++j) {
      if (mask(i, j) >= 0) continue;
      std::ostringstream line;
      line << "The " << what << " file " << Echo(name) << " holds " << mask(i, j) << " in row "
           << i + 1 << ", observation " << j + 1
           << ": mask values must be 0 (observed) or positive (missing)";
      Fail(line.str());
    }
  }
}

// A value as a message shows it: with six digits unless they would round
// it to 0 or 1, the very values it is being refused for not being.
std::string Distinct(double v) {
  std::string text;
  for (int digits : {6, 10, 17}) {
    std::ostringstream out;
    out.precision(digits);
    out << v;
    text = out.str();
    if (text != "0" && text != "1" && text != "-0") break;
  }
  return text;
}

}  // namespace

bool KovaRawData::LoadDataXY(const std::string& name, int rows, int n, int nB, int nC, int nS,
                             int nT) {
  mnRows = rows;
  mnObservations = n;
  mDataFile = name;
  mTableMissing.clear();
  mTableName.clear();
  mFileRows.clear();
  mCensoredCells.clear();
  if (DataTable::IsTable(name)) {
    DataTable table;
    table.Read(name);
    if (!mNamedResponses.empty()) ArrangeNamedRows(table, name);
    if (table.mValues.rows() != rows || table.mValues.cols() != n) {
      std::ostringstream line;
      line << "The data table " << Echo(name) << " holds " << table.mValues.rows()
           << " variables x " << table.mValues.cols() << " observations, not NVariables = " << rows
           << " x NObservations = " << n;
      Fail(line.str());
    }
    mData.swap(table.mValues);
    mRowNames = std::move(table.mRowNames);
    mObservationNames = std::move(table.mObservationNames);
    mTableMissing = std::move(table.mMissing);
    mTableName = name;
    // A missing survival time holds 1, so that the check that times are
    // positive passes; hidden, it is never read.
    for (const auto& [r, j] : mTableMissing)
      if (r >= nB + nC && r < nB + nC + nS) mData(r, j) = 1;
  } else if (mnOwnRows > 0) {
    const int responses = nB + nC + nS + nT;
    mnLeadRows = mnFirstRow > 0 ? responses : 0;
    LoadRows(name, mData, rows, n, mnFirstRow, mnOwnRows, mnLeadRows);
    mnRows = static_cast<int>(mnLeadRows + mnOwnRows);
    SetDefaultNames(rows, nB + nC + nS + nT, n);
  } else {
    LoadData(name, mData, rows, n);
    SetDefaultNames(rows, nB + nC + nS + nT, n);
  }
  if (!ReformatData(nB, nC, nS, nT)) return false;
  // Only categorical responses whose codes are all 0 lose their row.
  if (mData.rows() == 0) {
    Fail("The data file " + Echo(name) +
         " leaves no row to fit: its categorical responses hold only the code 0 and it has no "
         "other row");
  }
  return true;
}

void KovaRawData::ArrangeNamedRows(DataTable& table, const std::string& name) {
  const Eigen::Index rows = table.mValues.rows();
  // Each name the setting gives, and which table rows carry it.
  std::unordered_map<std::string, std::vector<Eigen::Index>> wanted;
  auto Quoted = [](const std::string& text) { return "'" + Echo(text) + "'"; };
  for (const NamedResponse& r : mNamedResponses) {
    wanted[r.name];
    if (!r.status.empty()) wanted[r.status];
  }
  for (Eigen::Index i = 0; i < rows; ++i) {
    const auto it = wanted.find(table.mRowNames[static_cast<std::size_t>(i)]);
    if (it != wanted.end()) it->second.push_back(i);
  }
  auto rowOf = [&](const std::string& row) {
    // The table's reader refuses a name given twice.
    const std::vector<Eigen::Index>& found = wanted[row];
    if (!found.empty()) return found[0];
    std::string nearest;
    std::size_t best = std::max<std::size_t>(2, row.size() / 4) + 1;
    for (const std::string& other : table.mRowNames) {
      const std::size_t d = util::EditDistance(row, other);
      if (d < best) {
        best = d;
        nearest = other;
      }
    }
    Fail("Responses names the row " + Quoted(row) + ", which the data table " + Echo(name) +
         " does not hold" + (nearest.empty() ? "" : " (did you mean " + Quoted(nearest) + "?)"));
  };

  std::vector<Eigen::Index> order;
  std::vector<bool> taken(static_cast<std::size_t>(rows), false);
  for (const NamedResponse& r : mNamedResponses) {
    order.push_back(rowOf(r.name));
    taken[static_cast<std::size_t>(order.back())] = true;
  }
  // A censoring row says, for each recorded time, whether the event was
  // seen (1) or the time is where follow-up ended (0, censored).
  std::unordered_map<Eigen::Index, bool> missingAt;
  for (const auto& [r, j] : table.mMissing) missingAt[r * table.mValues.cols() + j] = true;
  auto missing = [&](Eigen::Index r, Eigen::Index j) {
    return missingAt.count(r * table.mValues.cols() + j) > 0;
  };
  for (std::size_t k = 0; k < mNamedResponses.size(); ++k) {
    const NamedResponse& r = mNamedResponses[k];
    if (r.status.empty()) continue;
    const Eigen::Index time = order[k];
    const Eigen::Index status = rowOf(r.status);
    taken[static_cast<std::size_t>(status)] = true;
    for (Eigen::Index j = 0; j < table.mValues.cols(); ++j) {
      if (missing(time, j) || !(mWeights.size() == 0 || mWeights(j) > 0)) continue;
      const double v = table.mValues(status, j);
      const std::string at =
          " at observation " + Quoted(table.mObservationNames[static_cast<std::size_t>(j)]);
      if (missing(status, j))
        Fail("The censoring row " + Quoted(r.status) + " of survival response " + Quoted(r.name) +
             " has no value" + at + ", where " + Quoted(r.name) +
             " holds a time: give 1 (event) or 0 (censored)");
      if (v != 0 && v != 1) {
        std::ostringstream line;
        line << "The censoring row " << Quoted(r.status) << " holds " << v << at
             << ": 1 marks an event, 0 a censored time";
        Fail(line.str());
      }
      if (v == 0) mCensoredCells.emplace_back(static_cast<Eigen::Index>(k), j);
    }
  }
  for (Eigen::Index i = 0; i < rows; ++i)
    if (!taken[static_cast<std::size_t>(i)]) order.push_back(i);
  // Kept as the file's rows, so messages quote the row a user can find.
  mFileRows = order;
  table.KeepRows(order);
}

Eigen::Index KovaRawData::FileRow(Eigen::Index r) const {
  if (r >= 0 && r < mnLeadRows) return r;
  if (r < 0 || r >= static_cast<Eigen::Index>(mFileRows.size()))
    return mnFirstRow - mnLeadRows + r;
  return mFileRows[static_cast<std::size_t>(r)];
}

void KovaRawData::SetDefaultNames(int rows, int nResponses, int n) {
  mRowNames.clear();
  mRowNames.reserve(static_cast<std::size_t>(std::max(rows, 0)));
  for (int i = 0; i < rows; ++i)
    mRowNames.push_back(i < nResponses ? "y" + std::to_string(i + 1)
                                       : "x" + std::to_string(i - nResponses + 1));
  mObservationNames.clear();
  mObservationNames.reserve(static_cast<std::size_t>(std::max(n, 0)));
  for (int j = 0; j < n; ++j) mObservationNames.push_back("o" + std::to_string(j + 1));
}

std::string KovaRawData::FileRowName(int r) const {
  if (r >= 0 && r < static_cast<int>(mRowNames.size())) return mRowNames[r];
  const int responses = mnBinary + mnCategorical + mnSurvival + mnContinuous;
  return r < responses ? "y" + std::to_string(r + 1) : "x" + std::to_string(r - responses + 1);
}

std::string KovaRawData::ObservationName(int j) const {
  if (j >= 0 && j < static_cast<int>(mObservationNames.size())) return mObservationNames[j];
  return "o" + std::to_string(j + 1);
}

bool KovaRawData::ReformatData(int nB, int nC, int nS, int nT) {
  mnExtraRows = 0;
  mRawResponses = mData.topRows(nB + nC + nS + nT);
  const Eigen::Index n = mData.cols();
  const auto included = (mWeights.transpose().array() > 0);

  // Survival times become log times; held-out observations are never
  // modelled, so their values are neither tested nor transformed.
  for (Eigen::Index r = nB + nC; r < nB + nC + nS; ++r) {
    auto row = mData.row(r).array();
    for (Eigen::Index j = 0; j < n; ++j) {
      // Written as !(x > 0) so that a NaN fails too.
      if (!included(j) || row(j) > 0) continue;
      std::cout << "Survival time " << row(j) << " in the data file"
                << (mDataFile.empty() ? "" : " " + Echo(mDataFile)) << " (" << CellLabel(r, j)
                << ") is not positive: survival times must be greater than 0" << std::endl;
      return false;
    }
    row = included.select(row.log(), row);
  }

  mCategories.resize(nC, n);
  mCategoryRows.resize(nC, 3);
  if (nC >= 1) {
    std::vector<Eigen::Index> levels(nC);
    Eigen::Index added = 0;
    for (int g = 0; g < nC; ++g) {
      const auto codes = mData.row(nB + g);
      CheckCategoricalCodes(codes, FileRow(nB + g));
      levels[g] = LevelCount(codes);
      added += levels[g];
    }
    const Eigen::Index E = added - nC;
    const Eigen::Index rows = mData.rows() + E;

    Array2D<double> expanded(rows, n);
    expanded.topRows(nB) = mData.topRows(nB);
    Eigen::Index next = nB;
    for (int g = 0; g < nC; ++g) {
      mCategories.row(g) = mData.row(nB + g);
      const Eigen::RowVectorXd code = 
          mCategories.row(g).unaryExpr([](double v) { return std::trunc(v); });
      for (Eigen::Index l = 0; l < levels[g]; ++l) {
        expanded.row(next + l) = (code.array() == static_cast<double>(l)).cast<double>();
      }
      mCategoryRows(g, 0) = nB + g;
      mCategoryRows(g, 1) = static_cast<int>(next);
      mCategoryRows(g, 2) = static_cast<int>(next + levels[g]);
      next += levels[g];
    }
    const Eigen::Index rest = mData.rows() - nB - nC;
    expanded.bottomRows(rest) = mData.bottomRows(rest);

    mData.swap(expanded);
    mnRows = static_cast<int>(rows);
    mnExtraRows = static_cast<int>(E);
  }

  mnBinary = nB;
  mnCategorical = nC;
  mnSurvival = nS;
  mnContinuous = nT;
  mnResponses = nB + nC + mnExtraRows + nS + nT;
  return true;
}

bool KovaRawData::InitialiseH(const std::string& name, int n, int nH, int control) {
  mnControl = control;
  if (nH > 1) return LoadData(name, mH, n, nH);
  mH.setOnes(n, nH);
  return true;
}

bool KovaRawData::InitialiseWeight(const std::string& name, int n) {
  if (name.empty()) {
    mWeights.setOnes(n);
    mnExcluded = 0;
    return true;
  }
  LoadData(name, mWeights, n);
  // Every update tests a weight for inclusion only, but the weighted means
  // of the centring and of the starting intercepts multiply by it: any
  // value but 0 and 1 would fit two different data sets at once.
  for (Eigen::Index j = 0; j < n; ++j) {
    const double w = mWeights(j);
    if (w == 0 || w == 1) continue;
    std::ostringstream line;
    line << "Weight " << Distinct(w) << " of observation " << j + 1 << " in the weight file "
         << Echo(name) << (w < 0 ? " is negative" : " is neither 0 nor 1")
         << ": a weight keeps (1) or holds out (0) an observation";
    Fail(line.str());
  }
  mnExcluded = static_cast<int>((mWeights.array() == 0).count());
  // Every weighted mean divides by the number of included observations.
  if (n > 0 && mnExcluded == n) {
    Fail("Every weight in the weight file " + Echo(name) + " is 0: no observation is included");
  }
  std::cout << "Number of samples used " << n - mnExcluded << std::endl;
  return true;
}

bool KovaRawData::InitialiseYMask(const std::string& name) {
  const Eigen::Index q = mnResponses;
  const Eigen::Index n = mData.cols();
  if (q <= 0) return true;
  // The file has one row per response of the data file. Reading it as q rows
  // is only right when every categorical response has exactly one indicator
  // row; a zero row count alone (levels 2 and 0, say) would shift the rows
  // of every later response, so categorical masks always go through the
  // expansion.
  const Eigen::Index fileRows = q - mnExtraRows;
  Array2D<double> mask;
  if (name.empty()) {
    mask.setZero(fileRows, n);
  } else {
    LoadData(name, mask, fileRows, n);
    CheckMaskValues(mask, name, "response mask");
  }
  // A time its censoring row marks censored is a recorded lower bound.
  for (const auto& [r, j] : mCensoredCells) mask(r, j) = 2;
  // A response the table left missing is missing whatever the file says:
  // a censoring code there would treat the placeholder as a recorded time.
  for (const auto& [r, j] : mTableMissing)
    if (r < fileRows) mask(r, j) = 1;
  if (mnCategorical == 0)
    mYMask.swap(mask);
  else
    ReformatYMask(mask);
  CheckObservedBinary();
  return true;
}

void KovaRawData::CheckObservedBinary() const {
  // The probit update reads an observed code as above or below 0.5, so a 1/2
  // coding would pass for all 1s. Missing and held-out values are never read.
  for (Eigen::Index i = 0; i < mnBinary; ++i) {
    for (Eigen::Index j = 0; j < mData.cols(); ++j) {
      const double y = mData(i, j);
      if (!(mWeights(j) > 0) || mYMask(i, j) != 0 || y == 0 || y == 1) continue;
      std::ostringstream line;
      line << "Binary response " << i + 1 << " (row " << FileRow(i) + 1
           << " of the data file) holds " << y
           << " at observation " << j + 1 << ": an observed binary response must be 0 or 1";
      Fail(line.str());
    }
  }
}

void KovaRawData::ReformatYMask(const Array2D<double>& mask) {
  const Eigen::Index nB = mnBinary;
  const Eigen::Index nC = mnCategorical;
  const Eigen::Index tail = mnSurvival + mnContinuous;
  mYMask.resize(mnResponses, mask.cols());
  mYMask.topRows(nB) = mask.topRows(nB);
  for (Eigen::Index g = 0; g < nC; ++g) {
    const Eigen::Index first = mCategoryRows(g, 1);
    const Eigen::Index count = mCategoryRows(g, 2) - first;
    mYMask.middleRows(first, count).rowwise() = mask.row(nB + g);
  }
  mYMask.bottomRows(tail) = mask.middleRows(nB + nC, tail);
}

bool KovaRawData::InitialiseXMask(const std::string& name) {
  const Eigen::Index q = mnResponses;
  const Eigen::Index fileResponses = q - mnExtraRows;
  const Eigen::Index p = mData.rows() - q;
  const bool fromTable =
      std::any_of(mTableMissing.begin(), mTableMissing.end(),
                  [fileResponses](const auto& cell) { return cell.first >= fileResponses; });
  if (name.empty() && !fromTable) {
    mbXMask = false;
    return true;
  }
  if (name.empty()) {
    mXMask.setZero(p, mData.cols());
  } else {
    LoadData(name, mXMask, p, mData.cols());
    CheckMaskValues(mXMask, name, "X mask");
  }
  for (const auto& [r, j] : mTableMissing)
    if (r >= fileResponses) mXMask(r - fileResponses, j) = 1;
  mbXMask = true;

  std::string where;
  if (!name.empty()) where = "X mask file " + name;
  if (fromTable)
    where += (where.empty() ? "" : "; ") + std::string("empty or NA in the data table ") +
             Echo(mTableName);
  CheckObservedX(mXMask, mWeights, fileResponses, " (" + where + ")", TableRowNames(), mFileRows);
  return mbXMask;
}

Eigen::Array<bool, 1, Eigen::Dynamic> KovaRawData::Counted(Eigen::Index i) const {
  const Eigen::Index q = mnResponses;
  Eigen::Array<bool, 1, Eigen::Dynamic> counted = mWeights.transpose().array() > 0;
  if (i >= q) {
    if (mbXMask) counted = counted && (mXMask.row(i - q).array() == 0);
    return counted;
  }
  // Before the response mask is read nothing is hidden.
  if (mYMask.rows() != q || mYMask.cols() != mData.cols()) return counted;
  const auto mask = mYMask.row(i).array();
  const bool survival = i >= q - mnContinuous - mnSurvival && i < q - mnContinuous;
  // Survival mask 1 is missing, any other non-zero value right-censored.
  if (survival)
    counted = counted && (mask != 1);
  else
    counted = counted && (mask == 0);
  return counted;
}

std::string KovaRawData::RowLabel(Eigen::Index i) const {
  // Categorical indicator rows belong to their response's row of the file.
  Eigen::Index row = i;
  if (i >= mnResponses) {
    row = i - mnExtraRows;
  } else if (i >= mnBinary) {
    row = i - mnExtraRows;
    for (Eigen::Index g = 0; g < mCategoryRows.rows(); ++g)
      if (i >= mCategoryRows(g, 1) && i < mCategoryRows(g, 2)) row = mCategoryRows(g, 0);
  }
  std::string label = "row " + std::to_string(FileRow(row) + 1) + " of the data file";
  const std::vector<std::string>* names = TableRowNames();
  if (names != nullptr && row < static_cast<Eigen::Index>(names->size()))
    label += " (" + Echo((*names)[static_cast<std::size_t>(row)]) + ")";
  return label;
}

std::string KovaRawData::CellLabel(Eigen::Index r, Eigen::Index j) const {
  std::ostringstream label;
  const std::vector<std::string>* names = TableRowNames();
  label << "row " << FileRow(r) + 1;
  if (names != nullptr && r < static_cast<Eigen::Index>(names->size()))
    label << ", " << Echo((*names)[static_cast<std::size_t>(r)]) << ";";
  else
    label << ",";
  label << " observation " << j + 1;
  if (names != nullptr && j < static_cast<Eigen::Index>(mObservationNames.size()))
    label << ", " << Echo(mObservationNames[static_cast<std::size_t>(j)]);
  return label.str();
}

void KovaRawData::CheckObservedForSearch(const Model& model) const {
  const Eigen::Index q = mnResponses;
  const Eigen::Index P = mData.rows() - q;
  // The search regresses every row, responses included, on the design
  // columns over the observations whose mask entry is 0, held-out ones
  // among them: with the screening method only when some variable is left
  // out of the founders, for its external probability. Without an X mask
  // every row shares all observations and the regression needs no count.
  const bool regresses = model.InclusionMethod == 1 || model.EvolVarIn < P;
  if (model.Evol == 0 || model.NDesignVariables < 1 || !mbXMask || !regresses) return;
  for (Eigen::Index i = 0; i < mData.rows(); ++i) {
    const auto mask = i < q ? mYMask.row(i) : mXMask.row(i - q);
    const Eigen::Index observed = (mask.array() == 0).count();
    if (observed >= 2) continue;
    std::ostringstream line;
    std::string label = RowLabel(i);
    label[0] = 'R';
    line << label << " has " << observed << " observed value" << (observed == 1 ? "" : "s")
         << ": the evolutionary search removes the design effect from each row by a regression "
            "on its observed values, which needs at least 2";
    Fail(line.str());
  }
}

const std::vector<std::string>* KovaRawData::TableRowNames() const {
  return mTableName.empty() ? nullptr : &mRowNames;
}

void KovaRawData::SubtractSampleMeans() {
  const Eigen::Index q = mnResponses;
  const Eigen::Index n = mData.cols();
  mRowMeans.setZero(mData.rows());
  // Binary rows hold the 0/1 codes that the latent-response update reads as
  // the observed outcome (above or below 0.5); centring would turn every 1
  // into a 0 once more than half the outcomes are 1.
  const Eigen::Index nB = mnBinary;
  const Eigen::Index included = n - mnExcluded;
  auto tooFew = [this](Eigen::Index i, Eigen::Index count) {
    std::ostringstream line;
    line << "At least two observed values are required for each variable: " << RowLabel(i)
         << " has " << count << " among the included observations";
    Fail(line.str());
  };

  if (mbXMask) {
    for (Eigen::Index i = nB; i < mData.rows(); ++i) {
      const Eigen::Array<bool, 1, Eigen::Dynamic> counted = Counted(i);
      const Eigen::Index count = counted.count();
      if (count < 2) tooFew(i, count);
      auto row = mData.row(i).array();
      const double mean = counted.select(row, 0.0).sum() / static_cast<double>(count);
      mRowMeans(i) = mean;
      // Held-out observations' X values are centred by the same mean: their
      // factors are predicted from them.
      Eigen::Array<bool, 1, Eigen::Dynamic> observed = mWeights.transpose().array() > 0;
      if (i >= q) observed = mXMask.row(i - q).array() == 0;
      row = observed.select(row - mean, mean);
    }
    return;
  }

  Array1D<double> r = mData * mWeights / static_cast<double>(included);
  r.head(nB).setZero();
  // A response row with hidden values: its mean over the others, weighted
  // as above.
  for (Eigen::Index i = nB; i < q; ++i) {
    const Eigen::Array<bool, 1, Eigen::Dynamic> counted = Counted(i);
    const Eigen::Index count = counted.count();
    if (count == included) continue;
    if (count < 2) tooFew(i, count);
    r(i) = counted.select(mData.row(i).array() * mWeights.transpose().array(), 0.0).sum() /
           static_cast<double>(count);
  }
  mRowMeans = r;
  mData.noalias() -= r * mWeights.transpose();
  // Held-out observations' X values are centred by the kept means too: their
  // factors are predicted from them. (Their responses are never read.)
  for (Eigen::Index j = 0; j < n; ++j)
    if (mWeights(j) == 0) mData.col(j).tail(mData.rows() - q) -= r.tail(mData.rows() - q);
}

Array2D<double> KovaRawData::RowMeanXY() const {
  const Eigen::Index n = mData.cols();
  const Eigen::Index included = n - mnExcluded;
  Array2D<double> mean = mData * mWeights / static_cast<double>(included);
  for (Eigen::Index i = 0; i < mnResponses; ++i) {
    const Eigen::Array<bool, 1, Eigen::Dynamic> counted = Counted(i);
    const Eigen::Index count = counted.count();
    if (count == included) continue;
    // A response with no value left starts its intercept at 0.
    mean(i, 0) =
        count == 0
            ? 0.0
            : counted.select(mData.row(i).array() * mWeights.transpose().array(), 0.0).sum() /
                  static_cast<double>(count);
  }
  return mean;
}

void KovaRawData::InitiliseX() {
  if (!mbXMask) return;
  const Eigen::Index q = mnResponses;
  CheckObservedX(mXMask, mWeights, q - mnExtraRows, "", TableRowNames(), mFileRows);
  const auto included = (mWeights.transpose().array() > 0);
  for (Eigen::Index i = 0; i < mXMask.rows(); ++i) {
    auto row = mData.row(q + i).array();
    const auto mask = mXMask.row(i).array();
    const auto observed = included && (mask == 0);
    const double mean = observed.select(row, 0.0).sum() / static_cast<double>(observed.count());
    // Held-out observations' masked values are imputed like the others.
    row = (mask > 0).select(mean, row);
  }
}

void KovaRawData::SetBMasks(int shape, int newFactor) {
  mBShape = shape;
  mbNewFactor = newFactor;
}

// A latent column t is zero on the anchors of the factors before it, t rows
// whichever rows they are, so the count does not depend on the anchor map.
int KovaRawData::GetBMaskAddjust(int col, int first) const {
  const int q = mnResponses;
  const int d = col - first;
  int count = (mBShape == 0 || d < 0) ? 0 : d;
  if (mBShape == 2 && count >= q) count -= q;
  if (mBShape == 2 && mnControl > 0 && first - mnControl <= col && col < first) return q;
  return count;
}

void KovaRawData::SetAnchors(const std::vector<int>& anchors) {
  mAnchors = anchors;
  mAnchoring.clear();
  if (anchors.empty()) return;
  const int p = mnRows - mnResponses;
  mAnchoring.assign(static_cast<std::size_t>(std::max(p, 0)), -1);
  for (std::size_t t = 0; t < anchors.size(); ++t) {
    const int x = anchors[t];
    if (x < 0 || x >= p || mAnchoring[static_cast<std::size_t>(x)] >= 0)
      Fail("Anchor map: X variable " + std::to_string(x + 1) + " cannot anchor latent factor " +
           std::to_string(t + 1));
    mAnchoring[static_cast<std::size_t>(x)] = static_cast<int>(t);
  }
}

int KovaRawData::AnchorOf(int t) const {
  return mAnchors.empty() ? t : mAnchors[static_cast<std::size_t>(t)];
}
