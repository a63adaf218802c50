#include "sim/simulate.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "data/kovadata.h"
#include "util/error.h"
#include "util/random.h"
#include "util/stat.h"

namespace {

enum class ResponseKind { Binary, Categorical, Survival, Continuous };

ResponseKind KindOf(const SimulationSettings& s, int r) {
  if (r < s.mnBinary) return ResponseKind::Binary;
  if (r < s.mnBinary + s.mnCategorical) return ResponseKind::Categorical;
  if (r < s.mnBinary + s.mnCategorical + s.mnSurvival) return ResponseKind::Survival;
  return ResponseKind::Continuous;
}

std::string Str(double x) {
  std::ostringstream o;
  o << x;
  return o.str();
}

void Require(bool ok, const std::string& line) {
  if (!ok) Fail(line);
}

// NaN fails every comparison, so it is rejected too.
bool InUnitInterval(double x) { return x >= 0 && x < 1; }

void RequireMagnitudes(double low, double high, const std::string& what) {
  Require(std::isfinite(low) && std::isfinite(high) && low > 0 && low <= high,
          "--" + what + "-low and --" + what + "-high must satisfy 0 < low <= high (got " +
              Str(low) + " and " + Str(high) + ")");
}

void RequireFraction(double x, const std::string& option) {
  Require(InUnitInterval(x), "--" + option + " must lie in [0, 1) (got " + Str(x) + ")");
}

Eigen::Index HeldOutCount(const SimulationSettings& s) {
  return static_cast<Eigen::Index>(
      std::llround(s.mWeightsZero * static_cast<double>(s.mnObservations)));
}

// |a| ~ Uniform(low, high), sign + or - with probability 1/2.
double SignedMagnitude(double low, double high) {
  const double a = low + (high - low) * Random::Next();
  return Random::Next() < 0.5 ? -a : a;
}

double SparseLoading(const SimulationSettings& s) {
  if (Random::Next() >= s.mDensity) return 0.0;
  return SignedMagnitude(s.mMagnitudeLow, s.mMagnitudeHigh);
}

double MinPairwiseDistance(const Array2D<double>& atoms) {
  double best = INFINITY;
  for (Eigen::Index a = 0; a < atoms.cols(); ++a)
    for (Eigen::Index b = a + 1; b < atoms.cols(); ++b)
      best = std::min(best, (atoms.col(a) - atoms.col(b)).norm());
  return best;
}

// Atoms ~ N(0, I_k), redrawn until every pair lies at least two factor
// standard deviations apart; with few dimensions and many atoms that may be
// out of reach, and the most spread-out draw is kept.
Array2D<double> DrawAtoms(Eigen::Index k, int c, Normal& normal) {
  const double wanted = 2.0;
  const int tries = 1000;
  Array2D<double> best, atoms(k, c);
  double bestDistance = -1;
  for (int t = 0; t < tries && bestDistance < wanted; ++t) {
    for (Eigen::Index i = 0; i < k; ++i)
      for (int g = 0; g < c; ++g) atoms(i, g) = normal.Next();
    const double d = MinPairwiseDistance(atoms);
    if (d > bestDistance) {
      bestDistance = d;
      best = atoms;
    }
  }
  return best;
}

// Balanced labels j mod c in random order, so every atom has members.
Array1D<int> DrawClusterLabels(Eigen::Index n, int c) {
  Array1D<int> label(n);
  for (Eigen::Index j = 0; j < n; ++j) label(j) = static_cast<int>(j % c);
  for (Eigen::Index j = n - 1; j > 0; --j) {
    const auto i = static_cast<Eigen::Index>(Random::Next() * static_cast<double>(j + 1));
    std::swap(label(j), label(std::min(i, j)));
  }
  return label;
}

// A missing cell must not leak its true value into the data file (row means
// of the data seed the sampler), so it holds a value the fit may see.
void FillMissing(Array2D<double>& data, Eigen::Index row, const Array2D<double>& mask,
                 Eigen::Index maskRow, bool geometric, double fallback) {
  double sum = 0;
  Eigen::Index count = 0;
  for (Eigen::Index j = 0; j < data.cols(); ++j) {
    if (mask(maskRow, j) == 1) continue;
    sum += geometric ? std::log(data(row, j)) : data(row, j);
    ++count;
  }
  double fill = fallback;
  if (count > 0) fill = geometric ? std::exp(sum / count) : sum / count;
  for (Eigen::Index j = 0; j < data.cols(); ++j)
    if (mask(maskRow, j) == 1) data(row, j) = fill;
}

}  // namespace

bool SimulationSettings::WritesYMask() const {
  return ResponseCount() > 0 && (mResponseMask > 0 || (mnSurvival > 0 && mCensor > 0));
}

double StageIntercept(int stage, int levels) {
  // P(stop at stage t | reached t) = 1 / (levels - t) makes the codes equally
  // likely; the stage's latent value is eta + c_t + N(0, 1), stopping when < 0.
  return util::norminv(1.0 - 1.0 / static_cast<double>(levels - stage));
}

void ValidateSimulation(const SimulationSettings& s) {
  Require(s.mnObservations >= 2,
          "--n must be at least 2 (got " + std::to_string(s.mnObservations) + ")");
  Require(s.mnX >= 1, "--p must be at least 1 (got " + std::to_string(s.mnX) + ")");
  Require(s.mnFactors >= 1 && s.mnFactors <= s.mnX,
          "--k must lie between 1 and --p = " + std::to_string(s.mnX) + ", since the first k X " +
              "variables anchor the factors (got " + std::to_string(s.mnFactors) + ")");
  Require(s.mDensity >= 0 && s.mDensity <= 1,
          "--density must lie in [0, 1] (got " + Str(s.mDensity) + ")");
  RequireMagnitudes(s.mMagnitudeLow, s.mMagnitudeHigh, "magnitude");
  RequireMagnitudes(s.mResponseMagnitudeLow, s.mResponseMagnitudeHigh, "response-magnitude");
  Require(std::isfinite(s.mNoiseSd) && s.mNoiseSd > 0,
          "--noise-sd must be positive (got " + Str(s.mNoiseSd) + ")");
  Require(std::isfinite(s.mIntercept), "--intercept must be a finite number");
  Require(s.mnCovariates >= 0,
          "--covariates must not be negative (got " + std::to_string(s.mnCovariates) + ")");
  const struct {
    int count;
    const char* option;
  } counts[] = {{s.mnBinary, "binary"},
                {s.mnCategorical, "categorical"},
                {s.mnSurvival, "survival"},
                {s.mnContinuous, "continuous"}};
  for (const auto& c : counts)
    Require(c.count >= 0, std::string("--") + c.option + " must not be negative (got " +
                              std::to_string(c.count) + ")");
  Require(s.mnLevels >= 2, "--levels must be at least 2 (got " + std::to_string(s.mnLevels) + ")");
  Require(!s.mbSeparateStages || s.mnCategorical > 0,
          "--categorical-stages separate needs at least one --categorical response");
  RequireFraction(s.mCensor, "censor");
  Require(s.mCensor == 0 || s.mnSurvival > 0, "--censor needs at least one --survival response");
  for (std::size_t a = 0; a < s.mResponseFactors.size(); ++a) {
    const int t = s.mResponseFactors[a];
    Require(t >= 0 && t < s.mnFactors, "--response-factors: factor " + std::to_string(t + 1) +
                                           " is outside 1.." + std::to_string(s.mnFactors));
    for (std::size_t b = 0; b < a; ++b)
      Require(s.mResponseFactors[b] != t,
              "--response-factors: factor " + std::to_string(t + 1) + " is listed twice");
  }
  RequireFraction(s.mResponseMask, "response-mask");
  Require(s.mResponseMask == 0 || s.ResponseCount() > 0,
          "--response-mask needs at least one response");
  RequireFraction(s.mXMask, "x-mask");
  RequireFraction(s.mWeightsZero, "weights-zero");
  Require(s.mnObservations - HeldOutCount(s) >= 2,
          "--weights-zero " + Str(s.mWeightsZero) + " leaves fewer than 2 of the " +
              std::to_string(s.mnObservations) + " observations in the fit");
  Require(s.mnClusters == 0 || (s.mnClusters >= 2 && s.mnClusters <= s.mnObservations),
          "--clusters must be 0 (Gaussian factors) or between 2 and --n = " +
              std::to_string(s.mnObservations) + " (got " + std::to_string(s.mnClusters) + ")");
  // The seed s maps to s / (s + 1) in (0, 1); beyond 32 bits that ratio
  // rounds to 1 and the parameter file's Seed could not hold it.
  Require(s.mSeed >= 1 && s.mSeed <= 2147483647,
          "--seed must lie between 1 and 2147483647 (got " + std::to_string(s.mSeed) + ")");
  Require(s.mBurnin >= 0, "--burnin must not be negative (got " + std::to_string(s.mBurnin) + ")");
  Require(s.mnSamples >= 1,
          "--samples must be at least 1 (got " + std::to_string(s.mnSamples) + ")");
  Require(s.mNonGaussian == 0 || s.mNonGaussian == 1,
          "--nongaussian must be 0 or 1 (got " + std::to_string(s.mNonGaussian) + ")");
}

SimulatedData Simulate(const SimulationSettings& s) {
  ValidateSimulation(s);
  Random::Set(static_cast<double>(s.mSeed) / (static_cast<double>(s.mSeed) + 1.0));
  Normal normal;

  const Eigen::Index n = s.mnObservations, p = s.mnX, k = s.mnFactors;
  const Eigen::Index nH = 1 + s.mnCovariates;
  const int nR = s.ResponseCount();
  SimulatedData d;

  // X loadings: row t < k carries the diagonal 1 of factor t and zeros to its
  // right, so the first k X variables anchor the factors; all other loadings
  // are free and non-zero with probability mDensity.
  d.mLoadings.setZero(p, k);
  for (Eigen::Index i = 0; i < p; ++i)
    for (Eigen::Index t = 0; t < k; ++t) {
      if (t == i) d.mLoadings(i, t) = 1.0;
      else if (t < i) d.mLoadings(i, t) = SparseLoading(s);
    }

  d.mDesignLoadings.setZero(p, nH);
  for (Eigen::Index i = 0; i < p; ++i) {
    d.mDesignLoadings(i, 0) = s.mIntercept + normal.Next();
    for (Eigen::Index c = 1; c < nH; ++c) d.mDesignLoadings(i, c) = SparseLoading(s);
  }
  d.mH.setOnes(n, nH);
  for (Eigen::Index j = 0; j < n; ++j)
    for (Eigen::Index c = 1; c < nH; ++c) d.mH(j, c) = normal.Next();

  // f_j ~ N(0, I_k), or f_j = the atom of observation j's cluster.
  d.mFactors.resize(k, n);
  if (s.mnClusters == 0) {
    for (Eigen::Index t = 0; t < k; ++t)
      for (Eigen::Index j = 0; j < n; ++j) d.mFactors(t, j) = normal.Next();
  } else {
    d.mAtoms = DrawAtoms(k, s.mnClusters, normal);
    d.mClusters = DrawClusterLabels(n, s.mnClusters);
    for (Eigen::Index j = 0; j < n; ++j) d.mFactors.col(j) = d.mAtoms.col(d.mClusters(j));
  }

  // x_ij = intercept_i + covariate effects + a_i' f_j + noise_sd e_ij
  d.mX = d.mDesignLoadings * d.mH.transpose() + d.mLoadings * d.mFactors;
  for (Eigen::Index i = 0; i < p; ++i)
    for (Eigen::Index j = 0; j < n; ++j) d.mX(i, j) += s.mNoiseSd * normal.Next();

  std::vector<int> chosen = s.mResponseFactors;
  if (chosen.empty())
    for (int t = 0; t < k; ++t) chosen.push_back(t);
  d.mResponseLoadings.setZero(nR, k);
  for (int r = 0; r < nR; ++r)
    for (int t : chosen)
      d.mResponseLoadings(r, t) = SignedMagnitude(s.mResponseMagnitudeLow, s.mResponseMagnitudeHigh);
  d.mEta = d.mResponseLoadings * d.mFactors;

  // Stage loadings of the categorical responses. Stage 0 is the response's
  // own row; separate later stages draw theirs after every other draw of the
  // shared form, so a seed gives the shared form the data it always did.
  const int L = s.mnLevels, stages = s.mnCategorical * (L - 1);
  d.mStageLoadings.setZero(stages, k);
  for (int c = 0; c < s.mnCategorical; ++c)
    for (int t = 0; t < L - 1; ++t)
      d.mStageLoadings.row(c * (L - 1) + t) = d.mResponseLoadings.row(s.mnBinary + c);
  if (s.mbSeparateStages)
    for (int c = 0; c < s.mnCategorical; ++c)
      for (int t = 1; t < L - 1; ++t)
        for (int f : chosen)
          d.mStageLoadings(c * (L - 1) + t, f) =
              SignedMagnitude(s.mResponseMagnitudeLow, s.mResponseMagnitudeHigh);
  // A shared stage takes its response's predictor as it is, so the shared
  // form's labels do not move by a rounding difference between two products.
  d.mStageEta.resize(stages, n);
  for (int a = 0; a < stages; ++a) {
    const int t = a % (L - 1);
    if (s.mbSeparateStages && t > 0) d.mStageEta.row(a) = d.mStageLoadings.row(a) * d.mFactors;
    else d.mStageEta.row(a) = d.mEta.row(s.mnBinary + a / (L - 1));
    d.mStageEta.row(a).array() += StageIntercept(t, L);
  }

  d.mResponses.resize(nR, n);
  for (int r = 0; r < nR; ++r) {
    const ResponseKind kind = KindOf(s, r);
    if (kind == ResponseKind::Survival) d.mEta.row(r).array() += kSurvivalIntercept;
    for (Eigen::Index j = 0; j < n; ++j) {
      const double eta = d.mEta(r, j);
      double y = 0;
      switch (kind) {
        case ResponseKind::Binary:
          // y = 1{eta + u > 0}, u ~ N(0, 1)
          y = eta + normal.Next() > 0 ? 1.0 : 0.0;
          break;
        case ResponseKind::Categorical: {
          // Sequential probit: the code is the first stage whose latent value
          // falls below 0; a response that passes every stage gets the top code.
          const int first = (r - s.mnBinary) * (L - 1);
          int code = L - 1;
          for (int t = 0; t < L - 1; ++t) {
            if (d.mStageEta(first + t, j) + normal.Next() < 0) {
              code = t;
              break;
            }
          }
          y = code;
          break;
        }
        case ResponseKind::Survival: {
          // log T ~ N(eta, noise_sd^2)
          const double logT = eta + s.mNoiseSd * normal.Next();
          // Keeps T, and a censoring time below it, a positive normal double.
          Require(std::fabs(logT) <= 650,
                  "A survival log time of " + Str(logT) +
                      " is out of range: lower --response-magnitude-high or --noise-sd");
          y = std::exp(logT);
          break;
        }
        case ResponseKind::Continuous:
          y = eta + s.mNoiseSd * normal.Next();
          break;
      }
      d.mResponses(r, j) = y;
    }
  }

  d.mData.resize(nR + p, n);
  d.mData.topRows(nR) = d.mResponses;
  d.mData.bottomRows(p) = d.mX;

  d.mYMask.setZero(nR, n);
  for (int r = 0; r < nR; ++r)
    for (Eigen::Index j = 0; j < n; ++j)
      if (Random::Next() < s.mResponseMask) d.mYMask(r, j) = 1;
  // Right censoring of observed survival times: mask 2, recorded time C = T u
  // with u ~ Uniform(0, 1), so C lies below the true time.
  for (int r = s.mnBinary + s.mnCategorical; r < s.mnBinary + s.mnCategorical + s.mnSurvival; ++r)
    for (Eigen::Index j = 0; j < n; ++j)
      if (d.mYMask(r, j) == 0 && Random::Next() < s.mCensor) {
        d.mYMask(r, j) = 2;
        d.mData(r, j) = d.mResponses(r, j) * Random::Next();
      }

  d.mXMask.setZero(p, n);
  for (Eigen::Index i = 0; i < p; ++i)
    for (Eigen::Index j = 0; j < n; ++j)
      if (Random::Next() < s.mXMask) d.mXMask(i, j) = 1;

  d.mWeights.setOnes(n);
  std::vector<Eigen::Index> order(static_cast<std::size_t>(n));
  for (Eigen::Index j = 0; j < n; ++j) order[static_cast<std::size_t>(j)] = j;
  const Eigen::Index held = HeldOutCount(s);
  for (Eigen::Index a = 0; a < held; ++a) {
    // Partial Fisher-Yates: order[a] is a uniform pick among the rest.
    const auto b = a + std::min(n - a - 1, static_cast<Eigen::Index>(
                                               Random::Next() * static_cast<double>(n - a)));
    std::swap(order[static_cast<std::size_t>(a)], order[static_cast<std::size_t>(b)]);
    d.mWeights(order[static_cast<std::size_t>(a)]) = 0;
  }

  for (int r = 0; r < nR; ++r) {
    switch (KindOf(s, r)) {
      case ResponseKind::Binary:
      case ResponseKind::Categorical:
        // Code 0 keeps the file a valid coding; a missing top code must not
        // raise the number of levels the sampler sees.
        for (Eigen::Index j = 0; j < n; ++j)
          if (d.mYMask(r, j) == 1) d.mData(r, j) = 0;
        break;
      case ResponseKind::Survival:
        FillMissing(d.mData, r, d.mYMask, r, true, 1.0);
        break;
      case ResponseKind::Continuous:
        FillMissing(d.mData, r, d.mYMask, r, false, 0.0);
        break;
    }
  }
  for (Eigen::Index i = 0; i < p; ++i) FillMissing(d.mData, nR + i, d.mXMask, i, false, 0.0);
  return d;
}

void WriteSimulation(const SimulatedData& d, const SimulationSettings& s,
                     const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir)) Fail("Cannot create the output directory " + dir);
  const auto at = [&](const char* name) { return (fs::path(dir) / name).string(); };

  KovaData::SaveData(at("data.txt"), d.mData);
  if (s.WritesH()) KovaData::SaveData(at("h.txt"), d.mH);
  if (s.WritesWeights()) KovaData::SaveData(at("weights.txt"), d.mWeights);
  if (s.WritesYMask()) KovaData::SaveData(at("ymask.txt"), d.mYMask);
  if (s.WritesXMask()) {
    KovaData::SaveData(at("xmask.txt"), d.mXMask);
    KovaData::SaveData(at("true_x.txt"), d.mX);
  }
  KovaData::SaveData(at("true_loadings.txt"), d.mLoadings);
  KovaData::SaveData(at("true_design_loadings.txt"), d.mDesignLoadings);
  KovaData::SaveData(at("true_factors.txt"), d.mFactors);
  KovaData::SaveData(at("true_responses.txt"), d.mResponses);
  KovaData::SaveData(at("true_response_loadings.txt"), d.mResponseLoadings);
  if (s.mbSeparateStages && s.mnCategorical > 0)
    KovaData::SaveData(at("true_stage_loadings.txt"), d.mStageLoadings);
  if (s.mnClusters > 0)
    KovaData::SaveData(at("true_clusters.txt"), Array1D<double>(d.mClusters.cast<double>()));

  const std::string name = at("parameters.txt");
  std::ofstream out(name, std::ios::trunc);
  if (!out) Fail("Failed to create file " + name);
  const auto file = [&](const char* key, bool present, const char* value) {
    if (present) out << key << " = " << value << '\n';
    else out << '#' << key << " = \n";
  };
  out << "#Version 2.0\n\n#data section\n";
  out << "NObservations = " << s.mnObservations << '\n';
  out << "NVariables = " << s.ResponseCount() + s.mnX << '\n';
  out << "NBinaryResponses = " << s.mnBinary << '\n';
  out << "NCategoricalResponses = " << s.mnCategorical << '\n';
  out << "NSurvivalResponses = " << s.mnSurvival << '\n';
  out << "NContinuousResponses = " << s.mnContinuous << '\n';
  out << "NDesignVariables = " << 1 + s.mnCovariates << '\n';
  out << "NControlVariables = 0\n";
  out << "NLatentFactors = " << s.mnFactors << '\n';
  file("DataFile", true, "data.txt");
  file("HFile", s.WritesH(), "h.txt");
  file("ResponseMaskFile", s.WritesYMask(), "ymask.txt");
  file("XMaskFile", s.WritesXMask(), "xmask.txt");
  if (s.WritesWeights()) file("WeightFile", true, "weights.txt");
  out << "\n#model specification\n";
  out << "NonGaussianFactors = " << s.mNonGaussian << '\n';
  out << "\n#mcmc section\n";
  out << "Burnin = " << s.mBurnin << '\n';
  out << "nMCSamples = " << s.mnSamples << '\n';
  if (s.mbSeedGiven) out << "Seed = " << s.mSeed << '\n';
  out.close();
  if (!out) Fail("Failed to write file " + name);
}
