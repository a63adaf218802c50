// Settings outside a prior's domain end the run with one line naming the key
// and value; the defaults and the boundary values that are allowed pass.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "prior/priorcheck.h"
#include "settings/model.h"
#include "tests/tempdir.h"
#include "util/error.h"

// Holds CheckPriorSettings to its verdict and to the exact text it prints, case by case from two
// tables. In the first test a function alters a default Model, and the check must either return
// silently or print one line and throw ProgramExit. The second test sends the settings through
// Model::Load, so that the wording of the file reaches the message. Because whole outputs are
// compared, a change to the wording, the number format or the precedence of the rules in the check
// needs a matching change here.
TEST(PriorCheck, RejectsSettingsOutsideTheirDomain) {
  // Some of the functions in the table capture these two by reference, so they must be declared
  // before it and outlive it.
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    // Applied to a fresh default Model, so whatever it does not touch keeps a valid value and the
    // message can only come from what it sets.
    std::function<void(Model&)> set;
    std::string line;  // empty: the settings pass
  };
  // The expected lines also fix which rule speaks when a value breaks several. Infinity is
  // reported as not finite rather than as beyond 1e100, 1e308 as beyond 1e100 rather than beyond
  // 1e10, and 0 as not greater than 0 rather than as below 1e-10.
  const std::vector<Case> cases = {
      {[](Model&) {}, ""},
      {[](Model& m) { m.PriorPiMean = 1; },
       "Invalid setting PriorPiMean = 1: it must lie strictly between 0 and 1"},
      {[](Model& m) { m.PriorPiMean = 0; },
       "Invalid setting PriorPiMean = 0: it must lie strictly between 0 and 1"},
      {[](Model& m) { m.PriorRhoMean = -0.5; },
       "Invalid setting PriorRhoMean = -0.5: it must lie strictly between 0 and 1"},
      {[&](Model& m) { m.PriorRhoMean = nan; },
       "Invalid setting PriorRhoMean = nan: it must be a finite number"},
      {[](Model& m) { m.PriorPiN = 0; }, "Invalid setting PriorPiN = 0: it must be greater than 0"},
      {[](Model& m) { m.PriorRhoN = -200; },
       "Invalid setting PriorRhoN = -200: it must be greater than 0"},
      {[](Model& m) { m.PriorPsia = 0; }, "Invalid setting PriorPsia = 0: it must be greater than 0"},
      {[&](Model& m) { m.PriorPsib = inf; },
       "Invalid setting PriorPsib = inf: it must be a finite number"},
      // Finite, but sure to overflow the draws.
      {[](Model& m) { m.PriorPsia = 1e308; },
       "Invalid setting PriorPsia = 1e+308: it must lie within +-1e100"},
      {[](Model& m) { m.PriorTauLatentb = 1e308; },
       "Invalid setting PriorTauLatentb = 1e+308: it must lie within +-1e100"},
      {[](Model& m) { m.PriorSurvivalPsia = -1; },
       "Invalid setting PriorSurvivalPsia = -1: it must be greater than 0"},
      {[](Model& m) { m.PriorSurvivalPsib = 0; },
       "Invalid setting PriorSurvivalPsib = 0: it must be greater than 0"},
      {[](Model& m) { m.PriorTauDesigna = 0; },
       "Invalid setting PriorTauDesigna = 0: it must be greater than 0"},
      {[](Model& m) { m.PriorTauResponseBinaryb = -1; },
       "Invalid setting PriorTauResponseBinaryb = -1: it must be greater than 0"},
      {[](Model& m) { m.PriorTauResponseCategoricala = 0; },
       "Invalid setting PriorTauResponseCategoricala = 0: it must be greater than 0"},
      {[](Model& m) { m.PriorTauResponseSurvivalb = 0; },
       "Invalid setting PriorTauResponseSurvivalb = 0: it must be greater than 0"},
      {[](Model& m) { m.PriorTauResponseContinuousa = -2; },
       "Invalid setting PriorTauResponseContinuousa = -2: it must be greater than 0"},
      {[&](Model& m) { m.PriorTauLatentb = nan; },
       "Invalid setting PriorTauLatentb = nan: it must be a finite number"},
      {[](Model& m) { m.PriorGa = 0; }, "Invalid setting PriorGa = 0: it must be greater than 0"},
      {[](Model& m) { m.PriorGb = -1; }, "Invalid setting PriorGb = -1: it must be greater than 0"},
      {[&](Model& m) { m.PriorInterceptMean = -inf; },
       "Invalid setting PriorInterceptMean = -inf: it must be a finite number"},
      {[](Model& m) { m.PriorInterceptVar = 0; },
       "Invalid setting PriorInterceptVar = 0: it must be greater than 0"},
      {[](Model& m) { m.PriorSurvivalVar = -1; },
       "Invalid setting PriorSurvivalVar = -1: it must be greater than 0"},
      {[](Model& m) { m.PriorContinuousVar = 0; },
       "Invalid setting PriorContinuousVar = 0: it must be greater than 0"},
      {[](Model& m) { m.PriorAlphaa = 0; },
       "Invalid setting PriorAlphaa = 0: it must be greater than 0"},
      {[](Model& m) { m.PriorAlphab = -0.1; },
       "Invalid setting PriorAlphab = -0.1: it must not be negative"},
      {[](Model& m) { m.alpha = -1; }, "Invalid setting alpha = -1: it must not be negative"},
      // Positive, but degenerate: a subnormal rate carries one bit, and a
      // shape of 1e-207 under a rate of 1e100 puts 1e307 into the
      // inverse-Wishart scale.
      {[](Model& m) { m.PriorPsib = 4.9e-324; },
       "Invalid setting PriorPsib = 4.94066e-324: it must lie between 1e-10 and 1e+10"},
      {[](Model& m) {
         m.InverseWishart = 1;
         // Both values lie outside 1e-10 to 1e10, but the expected line names only this one: the
         // shape is checked before the rate, and the first failure ends the run.
         m.PriorTauLatenta = 1e-207;
         m.PriorTauLatentb = 1e100;
       },
       "Invalid setting PriorTauLatenta = 1e-207: it must lie between 1e-10 and 1e+10"},
      {[](Model& m) { m.PriorTauResponseSurvivalb = 2e10; },
       "Invalid setting PriorTauResponseSurvivalb = 2e+10: it must lie between 1e-10 and 1e+10"},
      {[](Model& m) { m.PriorInterceptVar = 1e11; },
       "Invalid setting PriorInterceptVar = 1e+11: it must lie between 1e-10 and 1e+10"},
      {[](Model& m) { m.PriorRhoN = 1e12; },
       "Invalid setting PriorRhoN = 1e+12: it must lie between 1e-10 and 1e+10"},
      {[](Model& m) { m.PriorAlphab = 1e-300; },
       "Invalid setting PriorAlphab = 1e-300: it must be 0 or lie between 1e-10 and 1e+10"},
      // Each setting in range, yet a shape of the beta prior they form is not.
      {[](Model& m) { m.PriorRhoMean = 1e-15; },
       "Invalid settings PriorRhoN = 200 and PriorRhoMean = 1e-15: the shapes of their beta "
       "prior, PriorRhoN x PriorRhoMean = 2e-13 and PriorRhoN x (1 - PriorRhoMean) = 200, must "
       "each lie between 1e-10 and 1e+10"},
      {[](Model& m) { m.PriorPiN = 1e-10; },
       "Invalid settings PriorPiN = 1e-10 and PriorPiMean = 0.9: the shapes of their beta "
       "prior, PriorPiN x PriorPiMean = 9e-11 and PriorPiN x (1 - PriorPiMean) = 1e-11, must "
       "each lie between 1e-10 and 1e+10"},
      // The ends of the range are allowed.
      {[](Model& m) {
         // With the inverse-Wishart prior on, the latent rate over the latent shape goes into its
         // scale. At these extremes the ratio is 1e10 / 1e-10 = 1e20, still far from overflow.
         m.InverseWishart = 1;
         m.PriorTauLatenta = 1e-10;
         m.PriorTauLatentb = 1e10;
         m.PriorPsia = 1e10;
         m.PriorPsib = 1e-10;
         m.PriorInterceptVar = 1e10;
         m.PriorGa = 1e-10;
         m.PriorAlphab = 1e-10;
         // The beta shapes must stay in range too: with the default mean 0.9 they are 9e8 and 1e8.
         m.PriorPiN = 1e9;
       },
       ""},
      {[](Model& m) { m.nMCSamples = 0; },
       "Invalid setting nMCSamples = 0: it must be at least 1"},
      // The inverse-Wishart prior is proper for t0 > -1; unused, t0 is not looked at.
      {[](Model& m) {
         m.InverseWishart = 1;
         // The bound itself is refused. The prior has t0 + s degrees of freedom for s latent
         // factors and is proper only above s - 1; with s = 3, t0 = -1 gives exactly 2, which is
         // not enough.
         m.InverseWishartt0 = -1;
       },
       "Invalid setting InverseWishartt0 = -1: it must lie above -1 and be at most 1e9"},
      {[](Model& m) {
         m.InverseWishart = 1;
         // Well inside the 1e10 limit of the other settings, but t0 has its own upper limit of
         // 1e9.
         m.InverseWishartt0 = 2e9;
       },
       "Invalid setting InverseWishartt0 = 2e+09: it must lie above -1 and be at most 1e9"},
      {[](Model& m) { m.InverseWishartt0 = -5; }, ""},
      // Boundaries that are allowed.
      {[](Model& m) {
         m.InverseWishart = 1;
         m.InverseWishartt0 = -0.5;
         m.PriorAlphab = 0;
         m.alpha = 0;
         m.nMCSamples = 1;
         // A mean near an end of (0, 1) passes as long as both beta shapes stay in range. Here the
         // smaller one is 10 x 0.001 = 0.01, and for rho below it is 200 x 1e-6 = 2e-4.
         m.PriorPiMean = 0.999;
         m.PriorRhoMean = 1e-6;
       },
       ""},
  };
  for (const auto& c : cases) {
    // These values are set in code and have no file text to quote, so the message formats the
    // stored number to six significant digits: 4.9e-324 appears as 4.94066e-324.
    Model model;
    c.set(model);
    // Only one capture can be open at a time, so both branches must end it with GetCapturedStdout
    // before the next case. Using EXPECT rather than ASSERT in between makes sure that they get
    // there.
    testing::internal::CaptureStdout();
    if (c.line.empty()) {
      EXPECT_NO_THROW(CheckPriorSettings(model));
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    } else {
      EXPECT_THROW(CheckPriorSettings(model), ProgramExit) << c.line;
      // Comparing the whole output also shows that the check stops at the first bad setting: a
      // second message would break the match.
      EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line + "\n");
    }
  }
}

// The message quotes what the file said, not the number stored: a value
// below the smallest double is stored as 0.
TEST(PriorCheck, QuotesTheValueAsWritten) {
  struct Case {
    // Here line may hold several settings separated by newlines, as the last case needs:
    // InverseWishartt0 is looked at only when InverseWishart is on.
    std::string line, message;
  };
  // The rule is chosen by the stored number, but the text quoted is the file's. 1e-400 is stored
  // as 0 and so fails as not greater than 0, while 0.000000000099 is 9.9e-11 and falls just below
  // the range. Spaces are dropped from key and value, so "Prior Pi Mean" names PriorPiMean and "-2
  // # wide" is quoted as "-2#wide"; the # does not start a comment there.
  const std::vector<Case> cases = {
      {"PriorPsia = 1e-400", "Invalid setting PriorPsia = 1e-400: it must be greater than 0"},
      {"PriorPsib = 0.000000000099",
       "Invalid setting PriorPsib = 0.000000000099: it must lie between 1e-10 and 1e+10"},
      {"Prior Pi Mean = 1.00",
       "Invalid setting PriorPiMean = 1.00: it must lie strictly between 0 and 1"},
      {"InverseWishart = 1\nInverseWishartt0 = -2 # wide",
       "Invalid setting InverseWishartt0 = -2#wide: it must lie above -1 and be at most 1e9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TempDir dir;
    // The data file is only named, not written: Load is expected to succeed without it.
    WriteFile("p.txt", "DataFile = d.txt\n" + c.line + "\n");
    Model model;
    // Opened before Load, so anything Load printed would also break the comparison; a bad prior
    // value must pass through loading in silence and be reported by the check alone.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(model.Load("p.txt"));
    EXPECT_THROW(CheckPriorSettings(model), ProgramExit);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message + "\n");
  }
}
