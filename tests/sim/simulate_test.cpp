// The simulator against the model it claims to draw from: file shapes, the
// anchoring of the loadings, the sparsity, the probit and noise laws of the
// responses, the masks, and the command line of kova-simulate.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "data/kovadata.h"
#include "sim/simulate.h"
#include "util/stat.h"

namespace fs = std::filesystem;

namespace {

// The tests look at the simulator from three sides: the data Simulate returns, the files
// WriteSimulation makes of it, and the behaviour of the built executable. Random output is judged
// against probabilities recomputed with Phi from the predictors that Simulate hands back, so the
// response laws are tested apart from the draw of the loadings. Tolerances come from sampling
// error, mostly five standard deviations. A given seed repeats its data, so a result does not vary
// from run to run. Phi goes through erfc because 1 minus a value near 1 would lose the small tail
// probabilities.
double Phi(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// Reserves a unique path and removes whatever is there at the end, but does not create the
// directory. The code under test has to do that, which lets a test check that a refused command
// left nothing behind.
class TempDir {
 public:
  TempDir() {
    // The process id separates test programs running at the same time, and the counter separates
    // instances within one program.
    static int counter = 0;
    mPath = fs::temp_directory_path() /
            ("kova_simulate_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
    // Process ids are reused, so leftovers of an earlier run that was killed may sit under this
    // name.
    fs::remove_all(mPath);
  }
  ~TempDir() { fs::remove_all(mPath); }
  std::string Path(const std::string& name = "") const { return (mPath / name).string(); }

 private:
  fs::path mPath;
};

// A file that cannot be opened yields an empty string, not an error, so callers look for expected
// text or check existence first.
std::string ReadFile(const std::string& name) {
  std::ifstream in(name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Rows (non-empty lines) and numbers per row of a written numeric file.
void ExpectShape(const std::string& name, Eigen::Index rows, Eigen::Index cols) {
  SCOPED_TRACE(name);
  // The fatal form leaves only this helper; the caller goes on to its next file.
  ASSERT_TRUE(fs::exists(name));
  std::istringstream lines(ReadFile(name));
  std::string line;
  Eigen::Index nRows = 0;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    ++nRows;
    std::istringstream numbers(line);
    // Extraction stops at the first thing that is not a number, so a stray word shows up as too
    // few columns.
    double x;
    Eigen::Index nCols = 0;
    while (numbers >> x) ++nCols;
    EXPECT_EQ(nCols, cols) << "row " << nRows;
  }
  EXPECT_EQ(nRows, rows);
}

// Switches on the optional outputs together. The sizes follow from it: 1 + 1 + 1 + 2 = 5 response
// rows, 4 levels giving 3 stages, and 2 covariates plus the intercept giving 3 design columns.
SimulationSettings EverythingOn() {
  SimulationSettings s;
  s.mnObservations = 40;
  s.mnX = 30;
  s.mnFactors = 3;
  s.mnBinary = 1;
  s.mnCategorical = 1;
  s.mnLevels = 4;
  s.mbSeparateStages = true;
  s.mnSurvival = 1;
  s.mCensor = 0.3;
  s.mnContinuous = 2;
  s.mnCovariates = 2;
  s.mResponseMask = 0.2;
  s.mXMask = 0.1;
  s.mWeightsZero = 0.25;
  s.mnClusters = 3;
  s.mSeed = 5;
  s.mbSeedGiven = true;
  return s;
}

// Observed count of an event against its expected count sum p_j, with the
// tolerance of 5 standard deviations of a sum of independent Bernoullis.
void ExpectCount(double observed, double expected, double variance, const std::string& what) {
  // For 12000 entries missing at rate 0.2 the variance is 1920, so about 219 either side of 2400
  // is allowed. The small constant keeps rounding from failing a comparison whose variance is 0.
  EXPECT_NEAR(observed, expected, 5 * std::sqrt(variance) + 1e-9) << what;
}

// code is the exit status, or -1 if the program could not be started or did not exit normally, for
// instance after a signal.
struct RunResult {
  int code;
  std::string out;
};

// Standard error is merged into the pipe, so a message is seen on whichever stream it was printed
// and the line counts cover both.
RunResult RunSimulator(const std::string& args) {
  const std::string command = std::string(KOVA_BINARY_DIR "/kova-simulate ") + args + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  std::string out;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  // The status exists only after pclose has waited for the program. It is an encoded word, so the
  // exit code must be unpacked, and only if the program exited by itself.
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace

TEST(Simulate, WritesEveryFileWithItsShapeAndARunnableParameterFile) {
  TempDir dir;
  const SimulationSettings s = EverythingOn();
  WriteSimulation(Simulate(s), s, dir.Path("out"));
  // Written out by hand from EverythingOn and to be changed with it. Response rows sit above the X
  // rows in data.txt, hence 5 + 30 = 35 rows, while h.txt is laid out the other way, one row per
  // observation.
  const Eigen::Index n = 40, p = 30, k = 3, nR = 5;
  struct Case {
    const char* file;
    Eigen::Index rows, cols;
  } cases[] = {
      {"data.txt", nR + p, n},          {"h.txt", n, 3},
      {"weights.txt", 1, n},            {"ymask.txt", nR, n},
      {"xmask.txt", p, n},              {"true_x.txt", p, n},
      {"true_loadings.txt", p, k},      {"true_design_loadings.txt", p, 3},
      {"true_factors.txt", k, n},       {"true_responses.txt", nR, n},
      {"true_response_loadings.txt", nR, k}, {"true_clusters.txt", 1, n},
      {"true_stage_loadings.txt", 3, k},
  };
  for (const Case& c : cases) ExpectShape(dir.Path("out/") + c.file, c.rows, c.cols);

  const std::string parameters = ReadFile(dir.Path("out/parameters.txt"));
  // The newline at the end of a pattern stops a longer number from matching: "NObservations = 40"
  // would also be found in 400.
  for (const char* line :
       {"NObservations = 40\n", "NVariables = 35\n", "NBinaryResponses = 1\n",
        "NCategoricalResponses = 1\n", "NSurvivalResponses = 1\n", "NContinuousResponses = 2\n",
        "NDesignVariables = 3\n", "NLatentFactors = 3\n", "DataFile = data.txt\n",
        "HFile = h.txt\n", "ResponseMaskFile = ymask.txt\n", "XMaskFile = xmask.txt\n",
        "WeightFile = weights.txt\n", "NonGaussianFactors = 1\n", "Burnin = 2000\n",
        "nMCSamples = 5000\n", "Seed = 5\n"})
    EXPECT_NE(parameters.find(line), std::string::npos) << line;

  // Without the options, their files are neither written nor named.
  SimulationSettings plain;
  plain.mnObservations = 10;
  plain.mnX = 8;
  plain.mnBinary = 1;
  WriteSimulation(Simulate(plain), plain, dir.Path("plain"));
  for (const char* file : {"h.txt", "weights.txt", "ymask.txt", "xmask.txt", "true_x.txt",
                           "true_clusters.txt", "true_stage_loadings.txt"})
    EXPECT_FALSE(fs::exists(dir.Path("plain/") + file)) << file;
  const std::string plainParameters = ReadFile(dir.Path("plain/parameters.txt"));
  for (const char* line : {"#HFile = \n", "#ResponseMaskFile = \n", "#XMaskFile = \n",
                           "NDesignVariables = 1\n"})
    EXPECT_NE(plainParameters.find(line), std::string::npos) << line;
  // Searching for the bare key rules out even a commented line, unlike the mask and H files above,
  // which stay as commented, empty entries.
  for (const char* key : {"WeightFile", "Seed"})
    EXPECT_EQ(plainParameters.find(key), std::string::npos) << key;
}

TEST(Simulate, LoadingsAreAnchoredSparseAndInRange) {
  SimulationSettings s;
  s.mnObservations = 5;
  s.mnX = 3000;
  s.mnFactors = 6;
  s.mDensity = 0.3;
  s.mnContinuous = 3;
  // Factor indices count from 0 here, while the command line's --response-factors counts from 1.
  s.mResponseFactors = {1, 4};
  const SimulatedData d = Simulate(s);
  const Eigen::Index k = s.mnFactors;

  Eigen::Index free = 0, nonZero = 0;
  for (Eigen::Index i = 0; i < s.mnX; ++i)
    for (Eigen::Index t = 0; t < k; ++t) {
      const double a = d.mLoadings(i, t);
      // Only the first 6 rows have a diagonal entry. Row 2 is free on factors 0 and 1, fixed to 1
      // on factor 2 and to 0 beyond; from row 6 on, all six entries are free.
      if (t == i) {
        EXPECT_EQ(a, 1.0) << "diagonal of factor " << t;
      } else if (t > i) {
        EXPECT_EQ(a, 0.0) << "row " << i << " right of its diagonal";
      } else {
        ++free;
        if (a != 0) {
          ++nonZero;
          EXPECT_GE(std::fabs(a), s.mMagnitudeLow);
          EXPECT_LE(std::fabs(a), s.mMagnitudeHigh);
        }
      }
    }
  const double rho = s.mDensity;
  // The first six rows give 0 + 1 + ... + 5 = 15 free entries and the other 2994 rows give 6 each,
  // 17979 in all. At density 0.3 about 5394 are non-zero, with a tolerance near 307.
  ExpectCount(nonZero, rho * free, free * rho * (1 - rho), "non-zero free loadings");

  for (Eigen::Index r = 0; r < 3; ++r)
    for (Eigen::Index t = 0; t < k; ++t) {
      const double b = std::fabs(d.mResponseLoadings(r, t));
      if (t == 1 || t == 4) {
        EXPECT_GE(b, s.mResponseMagnitudeLow);
        EXPECT_LE(b, s.mResponseMagnitudeHigh);
      } else {
        EXPECT_EQ(b, 0.0) << "response " << r << " on unchosen factor " << t;
      }
    }
}

TEST(Simulate, DiscreteResponsesFollowTheirProbitModels) {
  SimulationSettings s;
  s.mnObservations = 20000;
  s.mnX = 2;
  s.mnFactors = 2;
  s.mnBinary = 1;
  s.mnCategorical = 1;
  s.mnLevels = 4;
  s.mResponseMagnitudeLow = 0.3;
  s.mResponseMagnitudeHigh = 0.8;
  const SimulatedData d = Simulate(s);

  // Binary: P(y = 1) = Phi(eta), checked separately on each side of 0 so
  // that a flipped sign cannot cancel out.
  for (int side : {-1, 1}) {
    double y = 0, expected = 0, variance = 0;
    for (Eigen::Index j = 0; j < s.mnObservations; ++j) {
      const double eta = d.mEta(0, j);
      // Skips observations whose predictor lies on the other side of 0; a predictor of exactly 0
      // belongs to the lower group.
      if ((eta > 0) != (side > 0)) continue;
      y += d.mResponses(0, j);
      expected += Phi(eta);
      variance += Phi(eta) * (1 - Phi(eta));
    }
    ExpectCount(y, expected, variance, side > 0 ? "binary, eta > 0" : "binary, eta <= 0");
  }

  // Sequential probit: P(code t) = prod_{u<t} Phi(eta + c_u) * Phi(-(eta + c_t)),
  // and the top code passes every stage.
  const int L = s.mnLevels;
  std::vector<double> count(L, 0), expected(L, 0), variance(L, 0);
  for (Eigen::Index j = 0; j < s.mnObservations; ++j) {
    const double eta = d.mEta(1, j);
    // reach is the probability that the stages before t were all passed. If every stage stopped
    // with probability 0.5, the four codes would get 0.5, 0.25, 0.125 and 0.125; the fixed stop of
    // 1 at the top code makes them sum to 1.
    double reach = 1;
    for (int t = 0; t < L; ++t) {
      const double stop = t < L - 1 ? Phi(-(eta + StageIntercept(t, L))) : 1.0;
      const double prob = reach * stop;
      expected[t] += prob;
      variance[t] += prob * (1 - prob);
      reach *= 1 - stop;
    }
    count[static_cast<int>(d.mResponses(1, j))] += 1;
  }
  for (int t = 0; t < L; ++t) ExpectCount(count[t], expected[t], variance[t], "code " + std::to_string(t));
}

// Separate stages: each stage t of a categorical response has its own
// loadings, and P(code t) = prod_{u<t} Phi(eta_u) * Phi(-eta_t) from the
// stages' own predictors (intercepts included). Observations are grouped by
// their most probable code, so labels drawn from the wrong stage's predictor
// show up even where the codes' overall frequencies would still match.
TEST(Simulate, SeparateStagesFollowTheirOwnPredictors) {
  SimulationSettings s;
  s.mnObservations = 20000;
  s.mnX = 3;
  s.mnFactors = 3;
  s.mnBinary = 1;
  // Two categorical responses, so that the offset into the stage matrices is tested too: the
  // second response owns stage rows 3 to 5.
  s.mnCategorical = 2;
  s.mnLevels = 4;
  s.mbSeparateStages = true;
  s.mResponseMagnitudeLow = 0.4;
  s.mResponseMagnitudeHigh = 1.0;
  s.mResponseFactors = {0, 2};
  const SimulatedData d = Simulate(s);
  const int L = s.mnLevels, stages = L - 1;
  // Fatal, because the loops below index these matrices by stage row.
  ASSERT_EQ(d.mStageLoadings.rows(), s.mnCategorical * stages);
  ASSERT_EQ(d.mStageEta.rows(), s.mnCategorical * stages);

  for (int c = 0; c < s.mnCategorical; ++c) {
    SCOPED_TRACE("categorical " + std::to_string(c));
    const int r = s.mnBinary + c, first = c * stages;
    // Stage 0 is the response's own row; the others are fresh draws on the
    // chosen factors only.
    EXPECT_EQ(d.mStageLoadings.row(first), d.mResponseLoadings.row(r));
    for (int t = 1; t < stages; ++t) {
      EXPECT_NE(d.mStageLoadings.row(first + t), d.mStageLoadings.row(first)) << "stage " << t;
      for (int f = 0; f < s.mnFactors; ++f) {
        const double b = std::fabs(d.mStageLoadings(first + t, f));
        // Factor 1 is the one left out of mResponseFactors.
        if (f == 1) {
          EXPECT_EQ(b, 0.0);
        } else {
          EXPECT_GE(b, s.mResponseMagnitudeLow);
          EXPECT_LE(b, s.mResponseMagnitudeHigh);
        }
      }
    }

    // Pearson's statistic over (most probable code) x (drawn code) against a
    // chi-square with L (L - 1) degrees of freedom at p = 1e-6 (Wilson and
    // Hilferty's cube root); cells with varying probabilities only make it
    // smaller than a multinomial's.
    std::vector<double> observed(L * L, 0), expected(L * L, 0);
    for (Eigen::Index j = 0; j < s.mnObservations; ++j) {
      std::vector<double> prob(L);
      double reach = 1;
      for (int t = 0; t < L; ++t) {
        const double stop = t < stages ? Phi(-d.mStageEta(first + t, j)) : 1.0;
        prob[t] = reach * stop;
        reach *= 1 - stop;
      }
      // The group depends on the predictors alone, not on the drawn code. On a tie the lower code
      // is taken.
      const int group = static_cast<int>(std::max_element(prob.begin(), prob.end()) - prob.begin());
      for (int t = 0; t < L; ++t) expected[group * L + t] += prob[t];
      observed[group * L + static_cast<int>(d.mResponses(r, j))] += 1;
    }
    // Cell a stands for group a / L and code a % L. Within a group, observed and expected counts
    // both add up to the group's size, which costs one degree of freedom per group: 16 cells leave
    // 4 x 3 = 12. The settings must let each code be the most probable for some observation, since
    // a group without members has expected counts of 0 to divide by.
    double chi2 = 0;
    for (int a = 0; a < L * L; ++a)
      chi2 += (observed[a] - expected[a]) * (observed[a] - expected[a]) / expected[a];
    // A double, so that 2 / (9 * df) is not cut to 0 by integer division. For 12 degrees of
    // freedom the limit comes out at about 52.
    const double df = L * (L - 1);
    const double z = util::norminv_refined(1 - 1e-6);
    const double w = 1 - 2 / (9 * df) + z * std::sqrt(2 / (9 * df));
    EXPECT_LT(chi2, df * w * w * w);
  }
}

TEST(Simulate, NoiseMasksCensoringAndHeldOutObservations) {
  SimulationSettings s;
  s.mnObservations = 4000;
  s.mnX = 20;
  s.mnFactors = 2;
  s.mnBinary = 1;
  s.mnSurvival = 1;
  s.mnContinuous = 1;
  s.mNoiseSd = 0.7;
  s.mCensor = 0.3;
  s.mResponseMask = 0.2;
  s.mXMask = 0.1;
  s.mWeightsZero = 0.25;
  const SimulatedData d = Simulate(s);
  const Eigen::Index n = s.mnObservations, p = s.mnX;
  // Row numbers within the responses: binary is 0, survival 1, continuous 2. The X rows of mData
  // therefore start at 3.
  const int survival = 1, continuous = 2;

  // log T - eta and y - eta are N(0, sd^2): mean and variance within 5 SE.
  for (int r : {survival, continuous}) {
    Array1D<double> e(n);
    for (Eigen::Index j = 0; j < n; ++j) {
      const double y = d.mResponses(r, j);
      // Survival responses are stored as times, so the logarithm brings them back to the scale on
      // which the noise was added.
      e(j) = (r == survival ? std::log(y) : y) - d.mEta(r, j);
    }
    const double var = s.mNoiseSd * s.mNoiseSd;
    const double mean = e.mean();
    const double sampleVar = (e.array() - mean).square().sum() / (n - 1);
    // With sd 0.7 and 4000 observations both this tolerance and the one for the variance are about
    // 0.055.
    EXPECT_NEAR(mean, 0, 5 * std::sqrt(var / n)) << "row " << r;
    EXPECT_NEAR(sampleVar, var, 5 * var * std::sqrt(2.0 / n)) << "row " << r;
  }

  // Masks: entries missing at their rate; censoring only on observed survival
  // entries; the data file holds the truth exactly where nothing is masked.
  double missing = 0, observedSurvival = 0, censored = 0;
  for (int r = 0; r < 3; ++r)
    for (Eigen::Index j = 0; j < n; ++j) {
      // Mask codes: 0 is observed, 1 missing, 2 a censored survival time.
      const double m = d.mYMask(r, j), truth = d.mResponses(r, j), data = d.mData(r, j);
      missing += m == 1;
      if (r == survival) {
        // Holds for missing entries as well, so a masked survival cell still carries a positive
        // number.
        EXPECT_GT(data, 0) << "survival time " << j;
        if (m != 1) ++observedSurvival;
        if (m == 2) {
          ++censored;
          // A censored entry stores a time strictly before the true one, which mResponses keeps.
          EXPECT_LT(data, truth) << "censored time " << j;
        }
      } else {
        EXPECT_NE(m, 2) << "mask 2 outside a survival row";
      }
      if (m == 0) {
        EXPECT_EQ(data, truth);
      }
    }
  const double N = 3.0 * n;
  ExpectCount(missing, 0.2 * N, N * 0.2 * 0.8, "missing responses");
  // Censoring is drawn among the survival entries that were not missing, so their observed number
  // is the base, not all 4000.
  ExpectCount(censored, 0.3 * observedSurvival, observedSurvival * 0.3 * 0.7, "censored");

  double xMissing = 0;
  for (Eigen::Index i = 0; i < p; ++i)
    for (Eigen::Index j = 0; j < n; ++j) {
      if (d.mXMask(i, j) == 0) {
        EXPECT_EQ(d.mData(3 + i, j), d.mX(i, j));
      } else {
        ++xMissing;
      }
    }
  const double NX = static_cast<double>(p * n);
  ExpectCount(xMissing, 0.1 * NX, NX * 0.1 * 0.9, "missing X");
  // An exact count, not one within a tolerance: a quarter of 4000 observations gets weight 0 and
  // the rest weight 1.
  EXPECT_EQ((d.mWeights.array() == 0).count(), 1000);
  EXPECT_EQ((d.mWeights.array() == 1).count(), 3000);
}

TEST(Simulate, ClusteredFactorsAreSeparatedAtomsAndSeedsReproduce) {
  SimulationSettings s;
  s.mnObservations = 90;
  s.mnX = 10;
  s.mnFactors = 3;
  s.mnClusters = 3;
  const SimulatedData d = Simulate(s);
  ASSERT_EQ(d.mAtoms.cols(), 3);
  for (int g = 0; g < 3; ++g) {
    // 90 observations over 3 clusters are split evenly, so the sizes are exact too.
    EXPECT_EQ((d.mClusters.array() == g).count(), 30);
    // Visits each pair of atoms once and requires a distance of at least 2 between them.
    for (int h = 0; h < g; ++h) EXPECT_GE((d.mAtoms.col(g) - d.mAtoms.col(h)).norm(), 2.0);
  }
  for (Eigen::Index j = 0; j < s.mnObservations; ++j)
    EXPECT_EQ((d.mFactors.col(j) - d.mAtoms.col(d.mClusters(j))).norm(), 0.0);

  // The same settings must give identical data, entry by entry; changing only the seed must not.
  EXPECT_EQ(Simulate(s).mData, d.mData);
  s.mSeed = 2;
  EXPECT_NE(Simulate(s).mData, d.mData);
}

TEST(Simulate, CommandLineRejectsBadOptionsWithOneLine) {
  TempDir dir;
  const std::string out = " --out " + dir.Path("bad");
  struct Case {
    std::string args, message;
  } cases[] = {
      {"--n 1" + out, "--n must be at least 2 (got 1)"},
      {"--density abc" + out, "Invalid value 'abc' for --density: expected a number"},
      {"--bogus 3" + out, "Unknown option '--bogus' (see --help)"},
      {"--k 4 --p 3" + out, "--k must lie between 1 and --p = 3"},
      {"--k 3 --response-factors 1,4" + out, "--response-factors: factor 4 is outside 1..3"},
      {"--binary 1", "Missing the required option --out"},
      {"--categorical 1 --categorical-stages both" + out,
       "Invalid value 'both' for --categorical-stages: expected shared or separate"},
      {"--binary 1 --categorical-stages separate" + out,
       "--categorical-stages separate needs at least one --categorical response"},
  };
  for (const Case& c : cases) {
    const RunResult r = RunSimulator(c.args);
    EXPECT_EQ(r.code, 1) << c.args;
    // One newline in the combined output means the message is a single line with no usage text
    // after it.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  }
  // Bad options must be refused before the output directory is created.
  EXPECT_FALSE(fs::exists(dir.Path("bad")));

  const RunResult good =
      RunSimulator("--n 12 --p 9 --k 2 --binary 1 --response-mask 0.3 --seed 3 --out " +
                   dir.Path("good"));
  // The counterpart to the refusals: a valid command exits with 0, also prints one line, and
  // writes 1 binary row plus 9 variables as the 10 rows of data.txt. A seed given on the command
  // line is carried into the parameter file.
  EXPECT_EQ(good.code, 0) << good.out;
  EXPECT_EQ(std::count(good.out.begin(), good.out.end(), '\n'), 1) << good.out;
  ExpectShape(dir.Path("good/data.txt"), 10, 12);
  ExpectShape(dir.Path("good/ymask.txt"), 1, 12);
  EXPECT_NE(ReadFile(dir.Path("good/parameters.txt")).find("Seed = 3\n"), std::string::npos);
}
