// Settings that make no run end it before any file is read, with one line
// naming the key; the boundary values that still make a run pass.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "settings/model.h"
#include "settings/runcheck.h"
#include "util/error.h"

// Runs CheckRunSettings over a table of cases, each pairing a change to a default Model with the
// exact line expected on stdout. The loop builds a new Model, applies the change and captures
// stdout around the call. A refused case must throw ProgramExit and print its line, while an
// accepted one must neither throw nor print. Many refusals sit beside a case just inside the same
// limit, so both sides of the boundary are pinned.
TEST(RunCheck, RejectsSettingsThatMakeNoRun) {
  struct Case {
    // Changes only what the case is about. Everything else keeps its Model default, and some
    // expected lines quote those defaults (5000 for nMCSamples, 2000 for nMCSamples_Select), so a
    // new default changes the text expected here.
    std::function<void(Model&)> set;
    std::string line;  // empty: the settings pass
  };
  // Base for the evolutionary cases: 2 founder variables and 1 latent factor, the numbers the
  // lower limits on EvolMaximumVariables and EvolMaximumFactors are measured against below. The
  // cases hold it by reference, so it must outlive the table.
  auto evol = [](Model& m) {
    m.Evol = 1;
    m.EvolVarIn = 2;
    m.NLatentFactors = 1;
  };
  const std::vector<Case> cases = {
      {[](Model&) {}, ""},
      {[](Model& m) { m.Burnin = -1; }, "Burnin = -1 is negative"},
      // The sum wraps to a negative sweep count: no sweep, yet a summary.
      {[](Model& m) { m.Burnin = INT_MAX; },
       "Burnin + nMCSamples = 2147483647 + 5000 is more sweeps than one run can count (at most "
       "2147483647)"},
      {[](Model& m) {
         // 2147483637 + 10 is exactly 2147483647, the largest count accepted.
         m.Burnin = INT_MAX - 10;
         m.nMCSamples = 10;
       },
       ""},
      {[&](Model& m) {
         evol(m);
         // 2147483587 + 11 alone would fit; the 50 sweeps added in evolutionary mode bring the sum
         // to 2147483648, one too many.
         m.Burnin = INT_MAX - 60;
         m.nMCSamples = 11;
       },
       "Burnin + nMCSamples + 50 = 2147483587 + 11 + 50 is more sweeps than one run can count "
       "(at most 2147483647)"},
      {[](Model& m) { m.History = INT_MIN; },
       "History = -2147483648 is negative: it must be 0 (no history files) or the number of "
       "final draws to write"},
      {[](Model& m) { m.History = INT_MAX; }, ""},
      {[](Model& m) { m.Chains = 0; },
       "Chains = 0 must be at least 1: it is the number of independent chains to run"},
      // Every chain, its directory and its copy of the data are set up
      // before the first sweep.
      {[](Model& m) {
         m.Chains = 1000000;
         // One draw per chain keeps the pooled count at 1000000, so the number of chains is what
         // gets refused.
         m.nMCSamples = 1;
       },
       "Chains = 1000000 is more than kova runs at once (at most 1000): each chain holds its own "
       "copy of the data"},
      {[](Model& m) {
         m.Chains = 1000;
         m.nMCSamples = 1;
       },
       ""},
      {[](Model& m) { m.Threads = -1; },
       "Threads = -1 is negative: it must be 0 (one thread per core) or the number of threads "
       "to use"},
      {[](Model& m) {
         // More chains than threads is a valid setting.
         m.Chains = 4;
         m.Threads = 1;
       },
       ""},
      // The pooled summary divides by the kept draws of all chains.
      {[](Model& m) {
         // Without burn-in each chain runs 1000000000 sweeps, within the sweep limit, so only the
         // product of 3000000000 is too large.
         m.Burnin = 0;
         m.Chains = 3;
         m.nMCSamples = 1000000000;
       },
       "Chains x nMCSamples = 3 x 1000000000 is more kept draws than the pooled summary can "
       "count"},
      {[](Model& m) {
         // The product 2000000000 still fits in an int.
         m.Burnin = 0;
         m.Chains = 2;
         m.nMCSamples = 1000000000;
       },
       ""},
      {[&](Model& m) {
         evol(m);
         m.Chains = 2;
       },
       "Chains = 2 applies to the plain mode only: the evolutionary search (Evol = 1) runs one "
       "chain"},
      {[](Model& m) { m.ShapeOfB = 3; },
       "ShapeOfB = 3 has no meaning: it must be 0 (every loading free), 1 (each row anchored on "
       "its own factor) or 2 (as 1, with the responses free on every latent factor)"},
      {[](Model& m) { m.ShapeOfB = -1; },
       "ShapeOfB = -1 has no meaning: it must be 0 (every loading free), 1 (each row anchored "
       "on its own factor) or 2 (as 1, with the responses free on every latent factor)"},
      {[](Model& m) { m.ShapeOfB = 0; }, ""},
      {[](Model& m) { m.FactorSwaps = 2; },
       "FactorSwaps = 2 has no meaning: it must be 0 (no swaps) or 1 (a response's own factor "
       "and a latent factor may trade their variables)"},
      {[](Model& m) {
         // Each conflicting pair is refused although FactorSwaps = 1 passes by itself below.
         m.FactorSwaps = 1;
         m.InverseWishart = 1;
       },
       "FactorSwaps = 1 cannot be combined with InverseWishart = 1: the swap needs standard "
       "normal factors, whose prior is the same for the two it swaps"},
      {[](Model& m) {
         m.FactorSwaps = 1;
         m.GPrior = 1;
       },
       "FactorSwaps = 1 cannot be combined with GPrior = 1: the swap needs standard normal "
       "factors, whose prior is the same for the two it swaps"},
      {[](Model& m) { m.FactorSwaps = 1; }, ""},
      // The screening chain's settings count only when it runs.
      {[&](Model& m) {
         evol(m);
         m.InclusionMethod = 2;
         // 2147481647 + 2000 is exactly the limit, so the extra 50 sweeps alone cause the refusal.
         m.Burnin_Select = INT_MAX - 2000;
       },
       "Burnin_Select + nMCSamples_Select + 50 = 2147481647 + 2000 + 50 is more sweeps than one "
       "run can count (at most 2147483647)"},
      {[&](Model& m) {
         evol(m);
         m.InclusionMethod = 2;
         m.Burnin_Select = -1;
       },
       "Burnin_Select = -1 is negative; the screening chain needs a burn-in of 0 or more sweeps"},
      {[&](Model& m) {
         evol(m);
         // The same -1 is refused above, where InclusionMethod = 2 is set.
         m.Burnin_Select = -1;
         m.nMCSamples_Select = 0;
       },
       ""},
      // The search's limits, which only the evolutionary mode reads.
      {[&](Model& m) {
         evol(m);
         m.EvolVarIn = -1;
         m.NLatentFactors = 0;
       },
       "EvolVarIn = -1 must be at least 0: it is a number of founder variables"},
      {[&](Model& m) {
         evol(m);
         m.EvolMaximumVariables = 1;
       },
       "EvolMaximumVariables = 1 must be at least 2: the EvolVarIn founder variables are in the "
       "model from the start"},
      {[&](Model& m) {
         evol(m);
         m.EvolMaximumFactors = 0;
       },
       "EvolMaximumFactors = 0 must be at least 1: the NLatentFactors latent factors are in the "
       "model from the start"},
      {[&](Model& m) {
         evol(m);
         m.EvolMaximumVariablesPerIteration = 0;
       },
       "EvolMaximumVariablesPerIteration = 0 must be at least 1: each search cycle adds up to "
       "this many variables"},
      {[&](Model& m) {
         evol(m);
         m.EvolMiniumVariablesInFactor = -1;
       },
       "EvolMiniumVariablesInFactor = -1 must be at least 0: it is a number of variables"},
      {[&](Model& m) {
         // Every limit at its lowest accepted value: 2 equals EvolVarIn and 1 equals
         // NLatentFactors. The threshold is just under its excluded upper bound of 1.
         evol(m);
         m.EvolMaximumVariables = 2;
         m.EvolMaximumFactors = 1;
         m.EvolMaximumVariablesPerIteration = 1;
         m.EvolMiniumVariablesInFactor = 0;
         m.EvolIncludeVariableThreshold = 0.999;
       },
       ""},
      {[&](Model& m) {
         evol(m);
         m.EvolIncludeVariableThreshold = 1;
       },
       "EvolIncludeVariableThreshold = 1 must be below 1: no inclusion probability can exceed "
       "it"},
      {[&](Model& m) {
         evol(m);
         m.EvolIncludeFactorThreshold = 1.5;
       },
       "EvolIncludeFactorThreshold = 1.5 must be below 1: no inclusion probability can exceed "
       "it"},
      {[](Model& m) {
         // Both values are refused once evol() has been applied.
         m.EvolMaximumVariablesPerIteration = 0;
         m.EvolIncludeFactorThreshold = 2;
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A new Model for each case keeps one case's settings out of the next.
    Model model;
    c.set(model);
    // Googletest allows one stdout capture at a time, so both branches must fetch it before the
    // next case. The checks are EXPECT rather than ASSERT, so a failure cannot return early and
    // leave the capture open.
    testing::internal::CaptureStdout();
    if (c.line.empty()) {
      EXPECT_NO_THROW(CheckRunSettings(model));
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    } else {
      EXPECT_THROW(CheckRunSettings(model), ProgramExit);
      // Comparing the whole output also catches a second message or a missing newline.
      EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line + "\n");
    }
  }
}
