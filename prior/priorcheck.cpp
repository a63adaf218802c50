#include "prior/priorcheck.h"

#include <cmath>
#include <sstream>
#include <string>

#include "util/error.h"

namespace {

[[noreturn]] void Reject(const char* key, double value, const char* rule) {
  std::ostringstream line;
  line << "Invalid setting " << key << " = " << value << ": it must " << rule;
  Fail(line.str());
}

void CheckFinite(const char* key, double value) {
  if (!std::isfinite(value)) Reject(key, value, "be a finite number");
  if (std::fabs(value) > kLargestInput) Reject(key, value, "lie within +-1e100");
}

// A probability's prior mean: a_pi or b_pi (a_rho or b_rho) would be 0.
void CheckOpenUnit(const char* key, double value) {
  CheckFinite(key, value);
  if (!(value > 0 && value < 1)) Reject(key, value, "lie strictly between 0 and 1");
}

void CheckPositive(const char* key, double value) {
  CheckFinite(key, value);
  if (!(value > 0)) Reject(key, value, "be greater than 0");
}

void CheckNonNegative(const char* key, double value) {
  CheckFinite(key, value);
  if (!(value >= 0)) Reject(key, value, "not be negative");
}

}  // namespace

void CheckPriorSettings(const Model& model) {
  CheckOpenUnit("PriorPiMean", model.PriorPiMean);
  CheckOpenUnit("PriorRhoMean", model.PriorRhoMean);

  CheckPositive("PriorPiN", model.PriorPiN);
  CheckPositive("PriorRhoN", model.PriorRhoN);
  CheckPositive("PriorPsia", model.PriorPsia);
  CheckPositive("PriorPsib", model.PriorPsib);
  CheckPositive("PriorSurvivalPsia", model.PriorSurvivalPsia);
  CheckPositive("PriorSurvivalPsib", model.PriorSurvivalPsib);
  CheckPositive("PriorTauDesigna", model.PriorTauDesigna);
  CheckPositive("PriorTauDesignb", model.PriorTauDesignb);
  CheckPositive("PriorTauResponseBinarya", model.PriorTauResponseBinarya);
  CheckPositive("PriorTauResponseBinaryb", model.PriorTauResponseBinaryb);
  CheckPositive("PriorTauResponseCategoricala", model.PriorTauResponseCategoricala);
  CheckPositive("PriorTauResponseCategoricalb", model.PriorTauResponseCategoricalb);
  CheckPositive("PriorTauResponseSurvivala", model.PriorTauResponseSurvivala);
  CheckPositive("PriorTauResponseSurvivalb", model.PriorTauResponseSurvivalb);
  CheckPositive("PriorTauResponseContinuousa", model.PriorTauResponseContinuousa);
  CheckPositive("PriorTauResponseContinuousb", model.PriorTauResponseContinuousb);
  CheckPositive("PriorTauLatenta", model.PriorTauLatenta);
  CheckPositive("PriorTauLatentb", model.PriorTauLatentb);
  CheckPositive("PriorGa", model.PriorGa);
  CheckPositive("PriorGb", model.PriorGb);

  // Each intercept loading has a proper normal prior.
  CheckFinite("PriorInterceptMean", model.PriorInterceptMean);
  CheckFinite("PriorSurvivalMean", model.PriorSurvivalMean);
  CheckFinite("PriorContinuousMean", model.PriorContinuousMean);
  CheckPositive("PriorInterceptVar", model.PriorInterceptVar);
  CheckPositive("PriorSurvivalVar", model.PriorSurvivalVar);
  CheckPositive("PriorContinuousVar", model.PriorContinuousVar);

  CheckPositive("PriorAlphaa", model.PriorAlphaa);
  CheckNonNegative("PriorAlphab", model.PriorAlphab);
  CheckNonNegative("alpha", model.alpha);

  // The posterior summary divides by the number of kept draws.
  if (model.nMCSamples < 1) {
    Fail("Invalid setting nMCSamples = " + std::to_string(model.nMCSamples) +
         ": it must be at least 1");
  }
}
