// Draws a data set from the factor model itself, together with the truth it
// came from, and writes it as a ready-to-run kova job. The shipped simulator,
// the end-to-end tests and the benchmarks all draw their data here, so the
// data they fit always match the model's layout, masks and anchoring.
#pragma once

#include <string>
#include <vector>

#include "util/arrays.h"

struct SimulationSettings {
  Eigen::Index mnObservations = 100;  // n
  Eigen::Index mnX = 500;             // p, X variables
  Eigen::Index mnFactors = 3;         // k, latent factors
  // Fraction of non-zero loadings among the free X loadings (and the
  // covariate effects); non-zero magnitudes are uniform in [low, high] with a
  // random sign.
  double mDensity = 0.2;
  double mMagnitudeLow = 0.5;
  double mMagnitudeHigh = 1.5;
  // Responses load on every chosen factor, with magnitudes uniform in this
  // range and a random sign: strong enough that a response is predictable
  // from the factors.
  double mResponseMagnitudeLow = 2.0;
  double mResponseMagnitudeHigh = 3.0;
  double mNoiseSd = 0.5;
  // Mean of the X intercepts; each X variable's intercept spreads around it
  // with standard deviation 1.
  double mIntercept = 8.0;
  Eigen::Index mnCovariates = 0;
  int mnBinary = 0;
  int mnCategorical = 0;
  int mnLevels = 3;  // codes 0 .. mnLevels - 1
  // false: every stage of a categorical response shares the response's one
  // linear predictor; true: each stage has its own loadings, the form the
  // sampler fits (one indicator row per stage).
  bool mbSeparateStages = false;
  int mnSurvival = 0;
  double mCensor = 0.0;  // fraction of the observed survival times censored
  int mnContinuous = 0;
  // Latent factors (0-based) the responses load on; empty means all.
  std::vector<int> mResponseFactors;
  double mResponseMask = 0.0;  // fraction of response entries missing
  double mXMask = 0.0;         // fraction of X entries missing
  double mWeightsZero = 0.0;   // fraction of observations held out
  // 0: factor vectors ~ N(0, I); otherwise the number of atoms they come from.
  int mnClusters = 0;
  long mSeed = 1;
  // Whether the seed should be handed on to the kova run as its `Seed`.
  bool mbSeedGiven = false;
  int mBurnin = 2000;
  int mnSamples = 5000;
  int mNonGaussian = 1;

  int ResponseCount() const { return mnBinary + mnCategorical + mnSurvival + mnContinuous; }
  bool WritesYMask() const;
  bool WritesXMask() const { return mXMask > 0; }
  bool WritesWeights() const { return mWeightsZero > 0; }
  bool WritesH() const { return mnCovariates > 0; }
};

// Response rows are in the data file's order: binary, categorical, survival,
// continuous. Survival times are on the time scale (not logarithms).
struct SimulatedData {
  Array2D<double> mData;  // responses then X variables, as written to the data file
  Array2D<double> mH;     // n x (1 + covariates), first column ones
  Array1D<double> mWeights;
  // One row per data-file response; 1 = missing, 2 = censored (survival).
  Array2D<double> mYMask;
  Array2D<double> mXMask;            // p x n, 1 = missing
  Array2D<double> mLoadings;         // p x k
  Array2D<double> mDesignLoadings;   // p x (1 + covariates): intercept, covariate effects
  Array2D<double> mFactors;          // k x n
  Array2D<double> mX;                // p x n, X values before masking
  Array2D<double> mResponses;        // responses before masking and censoring
  Array2D<double> mEta;              // linear predictor of each response (intercept included)
  Array2D<double> mResponseLoadings; // responses x k
  // Categorical stages, (levels - 1) rows per categorical response in order:
  // each stage's loadings (k columns) and its latent value's mean (stage
  // intercept included). With shared stages every stage of a response
  // repeats its response loadings; stage 0 is always that response's row.
  Array2D<double> mStageLoadings;
  Array2D<double> mStageEta;
  Array2D<double> mAtoms;            // k x clusters (empty without clusters)
  Array1D<int> mClusters;            // atom of each observation (empty without clusters)
};

// Log-time intercept of the survival responses: the sampler's prior mean of
// the survival intercepts, so that times sit where its prior expects them.
constexpr double kSurvivalIntercept = 4.0;

// Intercept of stage t of a sequential-probit response with `levels` codes:
// chosen so that, at eta = 0, every code is equally likely.
double StageIntercept(int stage, int levels);

// Ends the run with one line naming the first setting that is out of range.
void ValidateSimulation(const SimulationSettings& s);

// Validates the settings, reseeds the process-wide stream from mSeed (equal
// settings give equal data) and draws the data set.
SimulatedData Simulate(const SimulationSettings& s);

// Writes the data, mask, weight and H files, "parameters.txt" (names
// relative to dir, so kova runs from inside it) and the truth files into dir,
// creating it if needed.
void WriteSimulation(const SimulatedData& data, const SimulationSettings& s,
                     const std::string& dir);
