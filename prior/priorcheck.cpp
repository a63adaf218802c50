#include "prior/priorcheck.h"

#include <cmath>
#include <sstream>
#include <string>

#include "util/error.h"

namespace {

// The settings of one model, each checked against a rule and reported with
// its value as the file wrote it: a value that is not a number reads as 0,
// and "PriorPsia = 0" would send the user looking for a 0 they never wrote.
class Checker {
 public:
  explicit Checker(const Model& model) : mModel(model) {}

  [[noreturn]] void Reject(const char* key, double value, const char* rule) const {
    std::ostringstream line;
    const std::string written = mModel.Written(key);
    line << "Invalid setting " << key << " = ";
    if (written.empty())
      line << value;
    else
      line << Echo(written);
    line << ": it must " << rule;
    Fail(line.str());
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

  void CheckPositive(const char* key, double value) const {
    CheckFinite(key, value);
    if (!(value > 0)) Reject(key, value, "be greater than 0");
  }

  void CheckNonNegative(const char* key, double value) const {
    CheckFinite(key, value);
    if (!(value >= 0)) Reject(key, value, "not be negative");
  }

 private:
  const Model& mModel;
};

}  // namespace

void CheckPriorSettings(const Model& model) {
  const Checker check(model);
  check.CheckOpenUnit("PriorPiMean", model.PriorPiMean);
  check.CheckOpenUnit("PriorRhoMean", model.PriorRhoMean);

  check.CheckPositive("PriorPiN", model.PriorPiN);
  check.CheckPositive("PriorRhoN", model.PriorRhoN);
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
  check.CheckNonNegative("PriorAlphab", model.PriorAlphab);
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
