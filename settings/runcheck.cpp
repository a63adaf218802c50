#include "settings/runcheck.h"

#include <climits>
#include <initializer_list>
#include <sstream>
#include <string>

#include "util/error.h"

namespace {

// The sweeps of a chain are counted in an int: a sum past INT_MAX wraps to a
// negative count, and the chain runs no sweep at all yet writes a summary.
void CheckSweeps(const std::string& keys, std::initializer_list<long long> terms) {
  long long sum = 0;
  std::string values;
  for (long long t : terms) {
    sum += t;
    values += (values.empty() ? "" : " + ") + std::to_string(t);
  }
  if (sum <= INT_MAX) return;
  Fail(keys + " = " + values + " is more sweeps than one run can count (at most " +
       std::to_string(INT_MAX) + ")");
}

void CheckAtLeast(const char* key, int value, long long least, const std::string& why) {
  if (value >= least) return;
  std::ostringstream line;
  line << key << " = " << value << " must be at least " << least << ": " << why;
  Fail(line.str());
}

// The two inclusion thresholds are probabilities a posterior inclusion
// probability must exceed; at 1 or above none ever does. (Values at or
// below 0 were replaced by 1e-8 when the file was read.)
void CheckThreshold(const Model& model, const char* key, double value) {
  if (value < 1) return;
  std::ostringstream line;
  const std::string written = model.Written(key);
  line << key << " = ";
  if (written.empty())
    line << value;
  else
    line << Echo(written);
  line << " must be below 1: no inclusion probability can exceed it";
  Fail(line.str());
}

}  // namespace

void CheckRunSettings(const Model& model) {
  const bool evol = model.Evol != 0;
  // A negative burn-in would keep fewer draws than the summary divides by.
  if (model.Burnin < 0) Fail("Burnin = " + std::to_string(model.Burnin) + " is negative");
  // The evolutionary mode runs 50 sweeps with Gaussian factors first.
  if (evol)
    CheckSweeps("Burnin + nMCSamples + 50", {model.Burnin, model.nMCSamples, 50});
  else
    CheckSweeps("Burnin + nMCSamples", {model.Burnin, model.nMCSamples});
  if (model.History < 0) {
    Fail("History = " + std::to_string(model.History) +
         " is negative: it must be 0 (no history files) or the number of final draws to write");
  }
  if (model.Chains < 1) {
    Fail("Chains = " + std::to_string(model.Chains) +
         " must be at least 1: it is the number of independent chains to run");
  }
  // Every chain is set up before the first sweep, each with its own copy of
  // the data, its own draws and sums and its own directory: a mistyped count
  // would fill the disk with directories and the memory with copies.
  if (model.Chains > kMostChains) {
    Fail("Chains = " + std::to_string(model.Chains) + " is more than kova runs at once (at most " +
         std::to_string(kMostChains) + "): each chain holds its own copy of the data");
  }
  if (model.Threads < 0) {
    Fail("Threads = " + std::to_string(model.Threads) +
         " is negative: it must be 0 (one thread per core) or the number of threads to use");
  }
  if (model.ShareRows != 0 && model.ShareRows != 1) {
    Fail("ShareRows = " + std::to_string(model.ShareRows) +
         " has no meaning: it must be 0 (ranks share chains) or 1 (ranks share the rows of one "
         "chain)");
  }
  // The pooled summary divides by the kept draws of all chains, an int.
  if (static_cast<long long>(model.Chains) * model.nMCSamples > INT_MAX) {
    Fail("Chains x nMCSamples = " + std::to_string(model.Chains) + " x " +
         std::to_string(model.nMCSamples) +
         " is more kept draws than the pooled summary can count");
  }
  // The search is one sequence of fits, each started from the last one: it
  // has no independent chains to pool.
  if (evol && model.Chains > 1) {
    Fail("Chains = " + std::to_string(model.Chains) +
         " applies to the plain mode only: the evolutionary search (Evol = 1) runs one chain");
  }
  if (model.FactorSwaps != 0 && model.FactorSwaps != 1) {
    Fail("FactorSwaps = " + std::to_string(model.FactorSwaps) +
         " has no meaning: it must be 0 (no swaps) or 1 (a response's own factor and a latent "
         "factor may trade their variables)");
  }
  if (model.FactorSwaps != 0 && (model.InverseWishart != 0 || model.GPrior != 0)) {
    Fail(std::string("FactorSwaps = 1 cannot be combined with ") +
         (model.GPrior != 0 ? "GPrior = 1" : "InverseWishart = 1") +
         ": the swap needs standard normal factors, whose prior is the same for the two it swaps");
  }
  if (model.ShapeOfB < 0 || model.ShapeOfB > 2) {
    Fail("ShapeOfB = " + std::to_string(model.ShapeOfB) +
         " has no meaning: it must be 0 (every loading free), 1 (each row anchored on its own "
         "factor) or 2 (as 1, with the responses free on every latent factor)");
  }
  if (!evol) return;

  if (model.InclusionMethod != 1) {
    if (model.nMCSamples_Select < 1) {
      Fail("nMCSamples_Select = " + std::to_string(model.nMCSamples_Select) +
           ": the screening chain needs at least one kept draw");
    }
    if (model.Burnin_Select < 0) {
      Fail("Burnin_Select = " + std::to_string(model.Burnin_Select) +
           " is negative; the screening chain needs a burn-in of 0 or more sweeps");
    }
    CheckSweeps("Burnin_Select + nMCSamples_Select + 50",
                {model.Burnin_Select, model.nMCSamples_Select, 50});
  }
  CheckAtLeast("EvolVarIn", model.EvolVarIn, 0, "it is a number of founder variables");
  CheckAtLeast("EvolMaximumVariables", model.EvolMaximumVariables, model.EvolVarIn,
               "the EvolVarIn founder variables are in the model from the start");
  CheckAtLeast("EvolMaximumFactors", model.EvolMaximumFactors, model.NLatentFactors,
               "the NLatentFactors latent factors are in the model from the start");
  // Taking the best candidates stops only once the list holds this many,
  // so 0 would still take one.
  CheckAtLeast("EvolMaximumVariablesPerIteration", model.EvolMaximumVariablesPerIteration, 1,
               "each search cycle adds up to this many variables");
  // A new factor is kept when more variables than this load on it; below 0
  // every new factor would be kept, loaded or not.
  CheckAtLeast("EvolMiniumVariablesInFactor", model.EvolMiniumVariablesInFactor, 0,
               "it is a number of variables");
  CheckThreshold(model, "EvolIncludeVariableThreshold", model.EvolIncludeVariableThreshold);
  CheckThreshold(model, "EvolIncludeFactorThreshold", model.EvolIncludeFactorThreshold);
}
