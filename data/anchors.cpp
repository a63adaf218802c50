#include "data/anchors.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <sstream>
#include <unordered_map>

#include "data/kovarawdata.h"
#include "settings/model.h"
#include "util/error.h"
#include "util/util.h"
#include "util/varimax.h"

namespace {

// Data-file rows that are responses (categorical ones before their
// expansion): the X variables' names follow them.
int FileResponses(const KovaRawData& d) {
  return d.mnBinary + d.mnCategorical + d.mnSurvival + d.mnContinuous;
}

int XCount(const KovaRawData& d) { return static_cast<int>(d.mData.rows()) - d.mnResponses; }

// The names of the Anchors setting, as the parameter file left them
// (trimmed of every space).
std::vector<std::string> Split(const std::string& value) {
  std::vector<std::string> names;
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = value.find(',', from);
    names.push_back(value.substr(from, comma == std::string::npos ? comma : comma - from));
    if (comma == std::string::npos) return names;
    from = comma + 1;
  }
}

bool IsAuto(const std::string& value) { return Model::ToLower(value) == "auto"; }

// The X variable's name nearest to an unknown one, when it is near enough
// to be a likely typo (the bound of the parameter file's key suggestions).
std::string NearestX(const KovaRawData& d, const std::string& name) {
  std::string best;
  std::size_t bestDistance = std::max<std::size_t>(2, name.size() / 4) + 1;
  for (int x = 0; x < XCount(d); ++x) {
    const std::string candidate = XVariableName(d, x);
    const std::size_t distance = util::EditDistance(name, Model::trim(candidate));
    if (distance >= bestDistance) continue;
    bestDistance = distance;
    best = candidate;
  }
  return best;
}

// Each X row centred over its observed values among the included
// observations, a missing value at the mean (0); the held-out observations
// are left out, as they are of every update. A transient p x n copy, freed
// before the sampler sizes its state.
Matrix CentredX(const KovaRawData& d) {
  const Eigen::Index q = d.mnResponses, p = XCount(d), n = d.mData.cols();
  std::vector<Eigen::Index> kept;
  for (Eigen::Index j = 0; j < n; ++j)
    if (d.mWeights(j) > 0) kept.push_back(j);
  Matrix X(p, static_cast<Eigen::Index>(kept.size()));
  for (Eigen::Index x = 0; x < p; ++x) {
    double sum = 0;
    Eigen::Index count = 0;
    for (const Eigen::Index j : kept) {
      if (d.mbXMask && d.mXMask(x, j) != 0) continue;
      sum += d.mData(q + x, j);
      ++count;
    }
    const double mean = count > 0 ? sum / static_cast<double>(count) : 0.0;
    for (std::size_t c = 0; c < kept.size(); ++c) {
      const Eigen::Index j = kept[c];
      const bool observed = !d.mbXMask || d.mXMask(x, j) == 0;
      X(x, static_cast<Eigen::Index>(c)) = observed ? d.mData(q + x, j) - mean : 0.0;
    }
  }
  return X;
}

// Standard deviation of each X row over its observed values among the
// included observations (0 with fewer than two), row by row: every plain
// run checks its anchors, and a copy of the data would double its memory.
std::vector<double> XStandardDeviations(const KovaRawData& d) {
  const Eigen::Index q = d.mnResponses, p = XCount(d), n = d.mData.cols();
  std::vector<double> sd(static_cast<std::size_t>(p), 0.0);
  for (Eigen::Index x = 0; x < p; ++x) {
    auto counted = [&](Eigen::Index j) {
      return d.mWeights(j) > 0 && (!d.mbXMask || d.mXMask(x, j) == 0);
    };
    double sum = 0;
    Eigen::Index count = 0;
    for (Eigen::Index j = 0; j < n; ++j)
      if (counted(j)) sum += d.mData(q + x, j), ++count;
    if (count < 2) continue;
    const double mean = sum / static_cast<double>(count);
    double squares = 0;
    for (Eigen::Index j = 0; j < n; ++j)
      if (counted(j)) squares += (d.mData(q + x, j) - mean) * (d.mData(q + x, j) - mean);
    sd[static_cast<std::size_t>(x)] = std::sqrt(squares / static_cast<double>(count - 1));
  }
  return sd;
}

// Prefixes of the names of control probes and spike-ins in expression files.
const char* const kControlPrefixes[] = {"affx", "ercc-", "control", "ctrl"};

bool StartsWith(const std::string& lowerName, const std::string& prefix) {
  return lowerName.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::string XVariableName(const KovaRawData& data, int x) {
  return data.FileRowName(FileResponses(data) + x);
}

void CheckAnchorSettings(const Model& model) {
  const std::string& value = model.Anchors;
  if (value.empty()) return;
  if (model.Evol != 0)
    Fail(
        "Anchors is a setting of the plain mode: the evolutionary search (Evol = 1) anchors "
        "its latent factors on its founder variables");
  if (model.ShapeOfB == 0)
    Fail("Anchors = " + Echo(value) +
         " needs ShapeOfB = 1 or 2: with ShapeOfB = 0 no loading is fixed, so nothing is "
         "anchored");
  if (IsAuto(value)) return;
  const std::vector<std::string> names = Split(value);
  for (const std::string& name : names)
    if (name.empty())
      Fail("Anchors = " + Echo(value) +
           " has an empty name: give the anchoring X variables' names separated by commas, or "
           "auto");
  for (std::size_t a = 0; a < names.size(); ++a)
    for (std::size_t b = a + 1; b < names.size(); ++b)
      if (names[a] == names[b])
        Fail("Anchors names '" + Echo(names[a]) +
             "' twice: each latent factor needs an X variable of its own");
  if (static_cast<long long>(names.size()) != model.NLatentFactors) {
    const std::size_t n = names.size();
    Fail("Anchors names " + std::to_string(n) + " variable" + (n == 1 ? "" : "s") +
         " but NLatentFactors = " + std::to_string(model.NLatentFactors) +
         ": give one X variable per latent factor, or Anchors = auto");
  }
}

std::vector<int> ResolveAnchors(const Model& model, const KovaRawData& data) {
  const std::string& value = model.Anchors;
  const int k = model.NLatentFactors;
  if (value.empty() || k <= 0) return {};
  if (IsAuto(value)) return AutoAnchors(data, k);

  // Names as a parameter file can give them: without their spaces.
  const int responses = FileResponses(data);
  std::unordered_map<std::string, std::vector<int>> rows;
  for (int r = 0; r < responses + XCount(data); ++r)
    rows[Model::trim(data.FileRowName(r))].push_back(r);
  const std::string file = Echo(data.mDataFile);

  std::vector<int> anchors;
  for (const std::string& name : Split(value)) {
    const auto found = rows.find(name);
    if (found == rows.end()) {
      const std::string nearest = NearestX(data, name);
      Fail("Anchor '" + Echo(name) + "' (Anchors) is not a variable of the data file " + file +
           (nearest.empty() ? std::string() : "; did you mean '" + Echo(nearest) + "'?"));
    }
    const std::vector<int>& at = found->second;
    if (at.size() > 1)
      Fail("Anchor '" + Echo(name) + "' (Anchors) could be either of the variables '" +
           Echo(data.FileRowName(at[0])) + "' and '" + Echo(data.FileRowName(at[1])) + "'" +
           " of the data file " + file +
           ", as the parameter file drops spaces: rename one of them");
    if (at[0] < responses)
      Fail("Anchor '" + Echo(name) + "' (Anchors) is a response of the data file " + file +
           ", not an X variable: a latent factor is anchored on an X variable");
    anchors.push_back(at[0] - responses);
  }
  return anchors;
}

std::vector<int> AutoAnchors(const KovaRawData& data, int k) {
  if (k <= 0) return {};
  const Matrix L = PrincipalLoadings(CentredX(data), k);
  // The rotation is found on the rows with the largest communalities (sum
  // of squared loadings) and applied to all. An anchor is a row with a
  // large loading, so it is among them; the many rows with small ones add
  // almost nothing to the criterion (fourth powers of their loadings) but
  // cost as much per step, and with thousands of them and tens of factors
  // the rotation would take minutes. The steps are capped for the same
  // reason: components that are noise converge slowly and anchor nothing
  // real whatever their rotation.
  const Eigen::Index p = L.rows();
  const Eigen::Index kept = std::min<Eigen::Index>(p, std::max<Eigen::Index>(1000, 20 * k));
  std::vector<Eigen::Index> rows(static_cast<std::size_t>(p));
  std::iota(rows.begin(), rows.end(), Eigen::Index{0});
  const Eigen::VectorXd communality = L.rowwise().squaredNorm();
  std::stable_sort(rows.begin(), rows.end(),
                   [&](Eigen::Index a, Eigen::Index b) { return communality(a) > communality(b); });
  Matrix strongest(kept, k);
  for (Eigen::Index i = 0; i < kept; ++i)
    strongest.row(i) = L.row(rows[static_cast<std::size_t>(i)]);
  Matrix T;
  Varimax(strongest, &T, 1e-6, 200);
  const Matrix rotated = L * T;
  // Latent factor 1 gets the component that carries the most variance.
  std::vector<Eigen::Index> order(static_cast<std::size_t>(k));
  std::iota(order.begin(), order.end(), Eigen::Index{0});
  const Eigen::RowVectorXd carried = rotated.colwise().squaredNorm();
  std::stable_sort(order.begin(), order.end(),
                   [&](Eigen::Index a, Eigen::Index b) { return carried(a) > carried(b); });
  Matrix ordered(rotated.rows(), k);
  for (int t = 0; t < k; ++t) ordered.col(t) = rotated.col(order[static_cast<std::size_t>(t)]);
  return LargestPerColumn(ordered);
}

FlatCheck NearlyConstantX(const KovaRawData& data) {
  FlatCheck check;
  check.sd = XStandardDeviations(data);
  if (check.sd.empty()) return check;
  std::vector<double> sorted = check.sd;
  const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
  std::nth_element(sorted.begin(), middle, sorted.end());
  check.median = *middle;
  return check;
}

bool FlatCheck::Flat(int x) const {
  const double s = sd[static_cast<std::size_t>(x)];
  return s == 0 || s < kFlatAnchor * median;
}

std::vector<std::string> AnchorWarnings(const KovaRawData& data, int k) {
  std::vector<std::string> lines;
  const int p = XCount(data);
  k = std::min(k, p);
  if (k <= 0) return lines;

  const FlatCheck flat = NearlyConstantX(data);
  const std::vector<double>& sd = flat.sd;
  const double median = flat.median;

  std::vector<std::string> lower(static_cast<std::size_t>(p));
  for (int x = 0; x < p; ++x)
    lower[static_cast<std::size_t>(x)] = Model::ToLower(XVariableName(data, x));

  for (int t = 0; t < k; ++t) {
    const int x = data.AnchorOf(t);
    const std::string name = XVariableName(data, x);
    // What is wrong with the anchor, and what comes of it.
    std::vector<std::string> what, effect;
    const double s = sd[static_cast<std::size_t>(x)];
    if (flat.Flat(x)) {
      std::ostringstream reason;
      reason << "is nearly constant (standard deviation " << s
             << ", where the X variables' median is " << median << ")";
      what.push_back(reason.str());
      effect.push_back("a factor anchored on it is fitted to noise");
    }
    for (const char* prefix : kControlPrefixes) {
      if (!StartsWith(lower[static_cast<std::size_t>(x)], prefix)) continue;
      // A family of control probes shares its prefix; one variable that
      // happens to start so ("control_status") is not one.
      int others = 0;
      for (int y = 0; y < p; ++y)
        if (y != x && StartsWith(lower[static_cast<std::size_t>(y)], prefix)) ++others;
      if (others == 0) continue;
      std::ostringstream reason;
      reason << "looks like a control probe (its name starts with "
             << Echo(name.substr(0, std::string(prefix).size())) << ", as " << others
             << " other X variable" << (others == 1 ? "'s does" : "s' do") << ")";
      what.push_back(reason.str());
      effect.push_back(
          "chains anchored on control rows disagree on which factor carries a "
          "response");
      break;
    }
    if (what.empty()) continue;
    std::string line = "Warning: X variable " + Echo(name) + ", the anchor of latent factor " +
                       std::to_string(t + 1) + ", " + what[0];
    for (std::size_t r = 1; r < what.size(); ++r) line += " and " + what[r];
    for (const std::string& e : effect) line += "; " + e;
    lines.push_back(line + ": set Anchors = auto, or name a typical variable of each factor");
  }
  // With thousands of factors on a flat file every anchor could be warned
  // of; a few say what is wrong.
  if (lines.size() > kShownAnchorWarnings) {
    const std::size_t more = lines.size() - kShownAnchorWarnings;
    lines.resize(kShownAnchorWarnings);
    lines.push_back("Warning: " + std::to_string(more) + " more anchor" +
                    (more == 1 ? " is" : "s are") +
                    " nearly constant or look like control probes: set Anchors = auto, or name "
                    "a typical variable of each factor");
  }
  return lines;
}
