#include "prior/priorcheck.h"

#include <cmath>
#include <sstream>
#include <string>

#include "util/error.h"

namespace {

// The range of every positive prior setting (shapes, rates, prior sample
// sizes, variances) and of the beta shapes formed from them. A ratio of two
// settings sets the prior mean of a precision or the scale of the
// inverse-Wishart prior, which so stays between 1e-20 and 1e20, where a rate
// of 1e100 over a shape of 1e-207 would put 1e307 on the diagonal of that
// scale; and a subnormal rate (4.9e-324) carries a single bit. Far wider
// than any prior for data on a sane scale needs, and well inside what the
// draws can represent.
constexpr double kLeast = 1e-10;
constexpr double kMost = 1e10;

// The settings of one model, each checked against a rule and reported with
// its value as the file wrote it: "1.00" or "-2#wide" are not what the
// stored number prints, and "1e-400" is stored as 0.
class Checker {
 public:
  explicit Checker(const Model& model) : mModel(model) {}

  // The value as the file wrote it, or the stored number.
  std::string Shown(const char* key, double value) const {
    const std::string written = mModel.Written(key);
    if (!written.empty()) return Echo(written);
    std::ostringstream text;
    text << value;
    return text.str();
  }

  [[noreturn]] void Reject(const char* key, double value, const std::string& rule) const {
    Fail("Invalid setting " + std::string(key) + " = " + Shown(key, value) + ": it must " + rule);
  }

  void CheckFinite(const char* key, double value) const {
    if (!std::isfinite(value)) Reject(key, value, "be a finite number");
    if (std::fabs(value) > kLargestInput) Reject(key, value, "lie within +-1e100");
  }

  // A probability's prior mean: a_pi or b_pi (a_rho or b_rho) would be 0.
  void CheckOpenUnit(const char* key, double value) const {
    CheckFinite(key, value);
    if (!(value > 0 && value < 1)) Reject(key, value, "lie strictly between 0 and 1");
  }

  // A shape, rate, prior sample size or variance.
  void CheckPositive(const char* key, double value) const {
    CheckFinite(key, value);
    if (!(value > 0)) Reject(key, value, "be greater than 0");
    if (!InRange(value)) Reject(key, value, "lie between " + Range());
  }

  // A rate that may be 0 (an improper but usable prior).
  void CheckRateOrZero(const char* key, double value) const {
    CheckFinite(key, value);
    if (!(value >= 0)) Reject(key, value, "not be negative");
    if (value != 0 && !InRange(value)) Reject(key, value, "be 0 or lie between " + Range());
  }

  void CheckNonNegative(const char* key, double value) const {
    CheckFinite(key, value);
    if (!(value >= 0)) Reject(key, value, "not be negative");
  }

  // Beta(N mean, N (1 - mean)): each shape in range, or a mean close to 0 or
  // 1 leaves one of them as degenerate as a setting out of range would be.
  void CheckBetaShapes(const char* sizeKey, double N, const char* meanKey, double mean) const {
    const double a = N * mean, b = N * (1 - mean);
    if (InRange(a) && InRange(b)) return;
    std::ostringstream line;
    line << "Invalid settings " << sizeKey << " = " << Shown(sizeKey, N) << " and " << meanKey
         << " = " << Shown(meanKey, mean) << ": the shapes of their beta prior, " << sizeKey
         << " x " << meanKey << " = " << a << " and " << sizeKey << " x (1 - " << meanKey
         << ") = " << b << ", must each lie between " << Range();
    Fail(line.str());
  }

 private:
  static bool InRange(double value) { return value >= kLeast && value <= kMost; }
  static std::string Range() {
    std::ostringstream text;
    text << kLeast << " and " << kMost;
    return text.str();
  }

  const Model& mModel;
};

}  // namespace

void CheckPriorSettings(const Model& model) {
  const Checker check(model);
  check.CheckOpenUnit("PriorPiMean", model.PriorPiMean);
  check.CheckOpenUnit("PriorRhoMean", model.PriorRhoMean);

  check.CheckPositive("PriorPiN", model.PriorPiN);
  check.CheckPositive("PriorRhoN", model.PriorRhoN);
  check.CheckBetaShapes("PriorPiN", model.PriorPiN, "PriorPiMean", model.PriorPiMean);
  check.CheckBetaShapes("PriorRhoN", model.PriorRhoN, "PriorRhoMean", model.PriorRhoMean);
  check.CheckPositive("PriorPsia", model.PriorPsia);
  check.CheckPositive("PriorPsib", model.PriorPsib);
  check.CheckPositive("PriorSurvivalPsia", model.PriorSurvivalPsia);
  check.CheckPositive("PriorSurvivalPsib", model.PriorSurvivalPsib);
  check.CheckPositive("PriorTauDesigna", model.PriorTauDesigna);
  check.CheckPositive("PriorTauDesignb", model.PriorTauDesignb);
  check.CheckPositive("PriorTauResponseBinarya", model.PriorTauResponseBinarya);
  check.CheckPositive("PriorTauResponseBinaryb", model.PriorTauResponseBinaryb);
  check.CheckPositive("PriorTauResponseCategoricala", model.PriorTauResponseCategoricala);
  check.CheckPositive("PriorTauResponseCategoricalb", model.PriorTauResponseCategoricalb);
  check.CheckPositive("PriorTauResponseSurvivala", model.PriorTauResponseSurvivala);
  check.CheckPositive("PriorTauResponseSurvivalb", model.PriorTauResponseSurvivalb);
  check.CheckPositive("PriorTauResponseContinuousa", model.PriorTauResponseContinuousa);
  check.CheckPositive("PriorTauResponseContinuousb", model.PriorTauResponseContinuousb);
  check.CheckPositive("PriorTauLatenta", model.PriorTauLatenta);
  check.CheckPositive("PriorTauLatentb", model.PriorTauLatentb);
  check.CheckPositive("PriorGa", model.PriorGa);
  check.CheckPositive("PriorGb", model.PriorGb);

  // Each intercept loading has a proper normal prior.
  check.CheckFinite("PriorInterceptMean", model.PriorInterceptMean);
  check.CheckFinite("PriorSurvivalMean", model.PriorSurvivalMean);
  check.CheckFinite("PriorContinuousMean", model.PriorContinuousMean);
  check.CheckPositive("PriorInterceptVar", model.PriorInterceptVar);
  check.CheckPositive("PriorSurvivalVar", model.PriorSurvivalVar);
  check.CheckPositive("PriorContinuousVar", model.PriorContinuousVar);

  check.CheckPositive("PriorAlphaa", model.PriorAlphaa);
  check.CheckRateOrZero("PriorAlphab", model.PriorAlphab);
  check.CheckNonNegative("alpha", model.alpha);

  // The inverse-Wishart prior with t0 + s degrees of freedom in s dimensions
  // is proper only for t0 > -1; below that its scale is not positive
  // definite and the first factor update would fail without saying why. The
  // degrees of freedom, plus the dimension and the mixture's group count,
  // are counted in an int.
  if (model.InverseWishart != 0) {
    const double t0 = model.InverseWishartt0;
    check.CheckFinite("InverseWishartt0", t0);
    if (!(t0 > -1 && t0 <= 1e9))
      check.Reject("InverseWishartt0", t0, "lie above -1 and be at most 1e9");
  }

  // The posterior summary divides by the number of kept draws.
  if (model.nMCSamples < 1) {
    Fail("Invalid setting nMCSamples = " + std::to_string(model.nMCSamples) +
         ": it must be at least 1");
  }
}
