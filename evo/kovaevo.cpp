#include "evo/kovaevo.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "data/anchors.h"
#include "util/error.h"

namespace {

// The founders must be distinct X variables: mCandidate is indexed by them
// and every variable left out gets exactly one row of the external table.
void CheckFounderCount(const Model& model, int P, int q) {
  std::ostringstream line;
  // With neither a founder nor a response the first model has no row.
  if (model.EvolVarIn == 0 && q == 0) {
    Fail("EvolVarIn = 0 with no response row leaves the evolutionary search no row to fit: "
         "name at least one founder variable");
  }
  if (model.EvolVarIn < model.NLatentFactors) {
    line << "EvolVarIn = " << model.EvolVarIn << " is smaller than NLatentFactors = "
         << model.NLatentFactors << ": every latent factor needs a founder variable";
    Fail(line.str());
  }
  if (model.EvolVarIn > P) {
    line << "EvolVarIn = " << model.EvolVarIn << " is larger than the number of X variables ("
         << P << ")";
    Fail(line.str());
  }
}

std::string FounderSource(const Model& model) {
  return model.EvolVarInFile.empty() ? std::string("the default founder list")
                                     : "the file " + model.EvolVarInFile;
}

std::string Strip(const std::string& text) {
  const std::size_t from = text.find_first_not_of(" \t\r");
  if (from == std::string::npos) return "";
  return text.substr(from, text.find_last_not_of(" \t\r") - from + 1);
}

// A founder file's entries: a line that is not one entry whole is split at
// tabs, commas and spaces, so a name may hold spaces when it has its line.
std::vector<std::string> FounderEntries(const std::string& text,
                                        const std::unordered_map<std::string, int>& known) {
  std::vector<std::string> entries;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string whole = Strip(line);
    if (whole.empty()) continue;
    if (known.count(whole)) {
      entries.push_back(whole);
      continue;
    }
    std::string token;
    for (const char c : line + " ") {
      if (c == '\t' || c == ',' || c == ' ' || c == '\r') {
        if (!token.empty()) entries.push_back(token);
        token.clear();
      } else {
        token += c;
      }
    }
  }
  return entries;
}

bool IsNumber(const std::string& token) {
  char* end = nullptr;
  std::strtod(token.c_str(), &end);
  return end != token.c_str() && *end == '\0';
}

// Rows per block of the masked regression: bounds the 0/1 observed matrix.
constexpr Eigen::Index kRowBlock = 256;

[[noreturn]] void FailSingular(int nH, const std::string& where) {
  std::ostringstream line;
  line << "The design matrix is singular" << where << ": D'D of its " << nH
       << " design columns cannot be inverted";
  Fail(line.str());
}

}  // namespace

void KovaEvo::LoadDataEvol(Model& model) {
  if (model.Evol) std::cout << "Evolving model is activated" << std::endl;
  const int q = mnResponses;
  mnAllRows = mnRows;
  const int P = mnAllRows - q;
  mAllData = mData;
  if (mbXMask)
    mAllXMask = mXMask;
  else
    mAllXMask.resize(0, 0);
  CheckFounderCount(model, P, q);
  mnVariablesIn = model.EvolVarIn;

  std::vector<int> named;
  const bool byName = ReadFounderNames(model, named);
  if (byName) {
    mVariablesIn.setZero(mnAllRows);
    for (int j = 0; j < mnVariablesIn; ++j) mVariablesIn(j) = named[static_cast<std::size_t>(j)] + 1;
  } else {
    KovaData::LoadData(model.EvolVarInFile, mVariablesIn, mnVariablesIn, mnAllRows);
  }
  mCandidate.setOnes(P);
  for (int j = 0; j < mnVariablesIn; ++j) {
    const int v = mVariablesIn(j);
    std::ostringstream line;
    if (v < 1 || v > P) {
      line << "Founder variable " << v << " in " << FounderSource(model)
           << " is out of range: X variables are numbered 1 to " << P;
      Fail(line.str());
    }
    if (mCandidate(v - 1) == 0) {
      line << "Founder variable ";
      if (byName)
        line << "'" << Echo(XName(v - 1)) << "'";
      else
        line << v;
      line << " appears more than once in " << FounderSource(model);
      Fail(line.str());
    }
    mVariablesIn(j) = v - 1;
    mCandidate(v - 1) = 0;
  }
  // The default founders are whatever rows come first, in expression files
  // often control probes that hardly vary: a factor grown from one fits noise.
  if (model.EvolVarInFile.empty() && mnVariablesIn > 0) {
    const FlatCheck flat = NearlyConstantX(*this);
    int warned = 0, more = 0;
    for (int j = 0; j < mnVariablesIn; ++j) {
      const int v = mVariablesIn(j);
      if (!flat.Flat(v)) continue;
      if (warned == static_cast<int>(kShownAnchorWarnings)) {
        ++more;
        continue;
      }
      ++warned;
      std::cerr << "Warning: X variable '" << Echo(XName(v)) << "', founder " << j + 1
                << " (with no EvolVarInFile the founders are the first X rows), is nearly "
                   "constant (standard deviation "
                << flat.sd[static_cast<std::size_t>(v)] << ", where the X variables' median is "
                << flat.median
                << "): name a typical variable of each factor in EvolVarInFile, by name or "
                   "1-based index"
                << std::endl;
    }
    if (more > 0)
      std::cerr << "Warning: " << more << " more founder" << (more == 1 ? " is" : "s are")
                << " nearly constant: name a typical variable of each factor in EvolVarInFile"
                << std::endl;
  }
  SelectData(model.NLatentFactors);
}

bool KovaEvo::ReadFounderNames(const Model& model, std::vector<int>& founders) const {
  const std::string& file = model.EvolVarInFile;
  if (file.empty() || model.EvolVarIn <= 0) return false;
  KovaData::CheckReadable(file);
  std::ifstream in(file, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);

  const int fileResponses = mnBinary + mnCategorical + mnSurvival + mnContinuous;
  const int P = mnAllRows - mnResponses;
  // Every row of the data file by name: an X variable's index, or -1 for a
  // response. A repeated name stands for its first row.
  std::unordered_map<std::string, int> known;
  for (int r = 0; r < fileResponses; ++r) known.emplace(Strip(FileRowName(r)), -1);
  for (int v = 0; v < P; ++v) known.emplace(Strip(XName(v)), v);

  const std::vector<std::string> entries = FounderEntries(text, known);
  bool numbers = true;
  for (const std::string& e : entries) numbers = numbers && IsNumber(e);
  if (numbers) return false;  // indices, read as they always were

  const std::string source = "the founder file " + Echo(file);
  if (static_cast<int>(entries.size()) < model.EvolVarIn) {
    std::ostringstream line;
    line << "The founder file " << Echo(file) << " names " << entries.size() << " founder"
         << (entries.size() == 1 ? "" : "s") << " where EvolVarIn = " << model.EvolVarIn
         << " needs that many";
    Fail(line.str());
  }
  founders.clear();
  for (int j = 0; j < model.EvolVarIn; ++j) {
    const std::string& name = entries[static_cast<std::size_t>(j)];
    const auto found = known.find(name);
    if (found == known.end())
      Fail("Founder '" + Echo(name) + "' in " + source +
           " is not a variable of the data file " + Echo(mDataFile) +
           " (founders are given by name, one per line, or by 1-based index)");
    if (found->second < 0)
      Fail("Founder '" + Echo(name) + "' in " + source + " is a response of the data file " +
           Echo(mDataFile) + ", not an X variable");
    founders.push_back(found->second);
  }
  return true;
}

void KovaEvo::SelectData(int k) {
  const int q = mnResponses;
  const int p = mnVariablesIn;
  const Eigen::Index n = mAllData.cols();
  mnRows = q + p;
  mData.resize(q + p, n);
  if (mbXMask) mXMask.resize(p, n);
  mData.topRows(q) = mAllData.topRows(q);
  for (int j = 0; j < p; ++j) {
    const int v = mVariablesIn(j);
    mData.row(q + j) = mAllData.row(q + v);
    if (mbXMask) mXMask.row(j) = mAllXMask.row(v);
  }
  std::cout << "Selecting data......Done: p = " << p << " variables, k =  " << k << " factors"
            << std::endl;
}

void KovaEvo::SwitchXVariables(int a, int b) {
  const int q = mnResponses;
  std::swap(mVariablesIn(a), mVariablesIn(b));
  mData.row(q + a).swap(mData.row(q + b));
  if (mbXMask) mXMask.row(a).swap(mXMask.row(b));
}

void KovaEvo::RemoveDesignEffect(Model& model) {
  if (model.InclusionMethod != 1) return;
  PrepareAdjustedData(model.NDesignVariables);
}

void KovaEvo::PrepareAdjustedData(int nH) {
  mAdjustedData = mAllData;
  if (nH < 1) return;
  const int q = mnResponses;
  const Eigen::Index R = mAllData.rows();
  const Eigen::Index n = mAllData.cols();
  // Design values per observation (n x nH), as the initialisation left them:
  // rescaled columns and zero rows for held-out observations. Neither changes
  // the least-squares residual.
  const Matrix D = mCurrent.mF.topRows(nH).transpose();

  // Without an X mask every row is regressed on the same D, so the residual
  // X - X D (D'D)^-1 D' comes from two products; the n x n hat matrix is
  // never formed.
  if (!mbXMask) {
    const Eigen::FullPivLU<Matrix> lu(D.transpose() * D);
    if (!lu.isInvertible()) FailSingular(nH, "");
    const Matrix B = lu.solve(D.transpose() * mAllData.transpose());  // nH x R
    mAdjustedData.noalias() -= B.transpose() * D.transpose();
    return;
  }

  // With an X mask each row has its own observed set O_r and its own D_O'D_O.
  // All of them are one product: row r of O W holds sum_o O[r][o] D[o][a] D[o][b].
  // Rows go in blocks so that the 0/1 matrix O never costs a copy of the data.
  Matrix W(n, nH * nH);
  for (int a = 0; a < nH; ++a)
    for (int b = 0; b < nH; ++b) W.col(a * nH + b) = D.col(a).cwiseProduct(D.col(b));
  Eigen::FullPivLU<Matrix> lu(nH, nH);
  Array2D<double> O, G;
  Matrix XD, B;
  for (Eigen::Index r0 = 0; r0 < R; r0 += kRowBlock) {
    const Eigen::Index rows = std::min(kRowBlock, R - r0);
    O.resize(rows, n);
    for (Eigen::Index i = 0; i < rows; ++i) {
      const Eigen::Index r = r0 + i;
      O.row(i) = ((r < q ? mYMask.row(r) : mAllXMask.row(r - q)).array() == 0).cast<double>();
    }
    const auto X = mAllData.middleRows(r0, rows);
    G.noalias() = O * W;                       // rows x nH^2
    XD.noalias() = O.cwiseProduct(X) * D;      // rows x nH
    B.resize(rows, nH);
    for (Eigen::Index i = 0; i < rows; ++i) {
      const Eigen::Index r = r0 + i;
      if (n <= 0 || O.row(i).sum() < 2) Fail("Two few observed data!");
      lu.compute(Eigen::Map<const Matrix>(G.row(i).data(), nH, nH));
      if (!lu.isInvertible()) {
        std::ostringstream where;
        if (r < q)
          where << " on the observed values of response row " << r + 1;
        else
          where << " on the observed values of X variable " << r - q + 1;
        FailSingular(nH, where.str());
      }
      B.row(i) = lu.solve(XD.row(i).transpose()).transpose();
    }
    // Unobserved entries keep their data value.
    mAdjustedData.middleRows(r0, rows) -= O.cwiseProduct(B * D.transpose());
  }
}
