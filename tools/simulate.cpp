// kova-simulate: draws a data set from the factor model and writes it, with
// its truth and a ready parameter file, into a directory from which kova can
// be run directly.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "sim/simulate.h"
#include "util/error.h"

namespace {

// One row of the option table. RunSimulate finds the row whose name matches the argument and
// passes the following argument to set, which parses the text and stores it in the settings; value
// and help serve only the help listing. The name given to set is used in error messages.
struct Option {
  const char* name;
  const char* value;
  const char* help;
  std::function<void(const std::string& name, const std::string& text)> set;
};

// Reads the whole text as a decimal integer or ends in Fail. The result is held to the range of
// int even where long is wider, so that the casts to int made by callers lose nothing.
long ParseInteger(const std::string& name, const std::string& text) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE would reject
  // a good value.
  errno = 0;
  const long x = std::strtol(text.c_str(), &end, 10);
  // Empty text needs its own test: strtol then leaves end at the start, which is also the end of
  // the text. Comparing end with the full length refuses trailing characters, as in "12x".
  if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE || x < INT_MIN ||
      x > INT_MAX)
    Fail("Invalid value '" + text + "' for --" + name + ": expected an integer");
  return x;
}

double ParseNumber(const std::string& name, const std::string& text) {
  char* end = nullptr;
  const double x = std::strtod(text.c_str(), &end);
  // strtod also reads "nan", "inf" and hexadecimal numbers; none is a setting.
  const bool word = text.find_first_of("xXnNiI") != std::string::npos;
  // A value too large for a double, such as "1e999", comes back from strtod as infinity and is
  // stopped by isfinite.
  if (text.empty() || end != text.c_str() + text.size() || word || !std::isfinite(x))
    Fail("Invalid value '" + text + "' for --" + name + ": expected a number");
  return x;
}

// A comma list of 1-based factor numbers, stored 0-based.
std::vector<int> ParseFactorList(const std::string& name, const std::string& text) {
  std::vector<int> list;
  std::stringstream items(text);
  std::string item;
  // The list "1,3" is stored as {0, 2}. A doubled or leading comma gives an empty item and is
  // refused in the loop.
  while (std::getline(items, item, ',')) {
    if (item.empty())
      Fail("Invalid value '" + text + "' for --" + name + ": expected numbers such as 1,3");
    list.push_back(static_cast<int>(ParseInteger(name, item)) - 1);
  }
  // getline yields no empty item after a final comma, so "1,3," has to be caught here. Testing for
  // an empty list first keeps back() from being called on an empty string.
  if (list.empty() || text.back() == ',')
    Fail("Invalid value '" + text + "' for --" + name + ": expected numbers such as 1,3");
  return list;
}

// Builds the table that drives both parsing and help. The setters hold references to s and out, so
// both must outlive the returned vector and stay where they are.
std::vector<Option> Options(SimulationSettings& s, std::string& out) {
  // The target's type is deduced from each setting, so one lambda serves integer members of
  // different types. Capturing the reference parameter by reference binds the setting itself, so
  // the setter stays valid after this lambda has returned.
  const auto integer = [](auto& target) {
    return [&target](const std::string& name, const std::string& text) {
      target = static_cast<std::remove_reference_t<decltype(target)>>(ParseInteger(name, text));
    };
  };
  const auto number = [](double& target) {
    return [&target](const std::string& name, const std::string& text) {
      target = ParseNumber(name, text);
    };
  };
  return {
      {"n", "N", "observations (default 100)", integer(s.mnObservations)},
      {"p", "P", "X variables (default 500)", integer(s.mnX)},
      {"k", "K", "latent factors, at most P (default 3)", integer(s.mnFactors)},
      {"density", "D", "fraction of non-zero free X loadings (default 0.2)", number(s.mDensity)},
      {"magnitude-low", "A", "smallest |loading| (default 0.5)", number(s.mMagnitudeLow)},
      {"magnitude-high", "B", "largest |loading| (default 1.5)", number(s.mMagnitudeHigh)},
      {"response-magnitude-low", "A", "smallest |response loading| (default 2)",
       number(s.mResponseMagnitudeLow)},
      {"response-magnitude-high", "B", "largest |response loading| (default 3)",
       number(s.mResponseMagnitudeHigh)},
      {"noise-sd", "S", "noise standard deviation of X, survival and continuous rows (default 0.5)",
       number(s.mNoiseSd)},
      {"intercept", "M", "mean of the X intercepts, spread with sd 1 (default 8)",
       number(s.mIntercept)},
      {"covariates", "C", "N(0, 1) design columns besides the intercept; writes h.txt (default 0)",
       integer(s.mnCovariates)},
      {"binary", "B", "binary responses (default 0)", integer(s.mnBinary)},
      {"categorical", "C", "categorical responses, sequential probit (default 0)",
       integer(s.mnCategorical)},
      {"levels", "L", "codes 0 .. L-1 of each categorical response (default 3)",
       integer(s.mnLevels)},
      {"categorical-stages", "MODE",
       "shared: the stages of a categorical response share one linear predictor;\n"
       "                                separate: each stage has its own loadings, the form kova "
       "fits;\n                                writes true_stage_loadings.txt (default shared)",
       [&s](const std::string& name, const std::string& text) {
         if (text != "shared" && text != "separate")
           Fail("Invalid value '" + text + "' for --" + name + ": expected shared or separate");
         // The text is one of the two words by now, so a later "shared" also undoes an earlier
         // "separate".
         s.mbSeparateStages = text == "separate";
       }},
      {"survival", "S", "survival responses, log time = 4 + eta + noise (default 0)",
       integer(s.mnSurvival)},
      {"censor", "F", "fraction of observed survival times right-censored (mask 2) (default 0)",
       number(s.mCensor)},
      {"continuous", "T", "continuous responses (default 0)", integer(s.mnContinuous)},
      {"response-factors", "LIST",
       "comma list of the factors (1..K) the responses load on (default all)",
       [&s](const std::string& name, const std::string& text) {
         s.mResponseFactors = ParseFactorList(name, text);
       }},
      {"response-mask", "F", "fraction of response entries missing; writes ymask.txt (default 0)",
       number(s.mResponseMask)},
      {"x-mask", "F", "fraction of X entries missing; writes xmask.txt (default 0)",
       number(s.mXMask)},
      {"weights-zero", "F", "fraction of observations held out; writes weights.txt (default 0)",
       number(s.mWeightsZero)},
      {"clusters", "C", "draw the factor vectors from C separated atoms (default 0: N(0, I))",
       integer(s.mnClusters)},
      {"seed", "S", "seed, 1..2147483647 (default 1); also written as the run's Seed",
       [&s](const std::string& name, const std::string& text) {
         s.mSeed = ParseInteger(name, text);
         // Keeps an explicit seed of 1 distinguishable from the default of 1.
         s.mbSeedGiven = true;
       }},
      {"burnin", "B", "Burnin of the parameter file (default 2000)", integer(s.mBurnin)},
      {"samples", "S", "nMCSamples of the parameter file (default 5000)", integer(s.mnSamples)},
      {"nongaussian", "0|1", "NonGaussianFactors of the parameter file (default 1)",
       integer(s.mNonGaussian)},
      {"out", "DIR", "directory to write into, created if missing (required)",
       [&out](const std::string& name, const std::string& text) {
         // An empty out is how RunSimulate recognises that the option was not given.
         if (text.empty()) Fail("Invalid value '' for --" + name + ": expected a directory");
         out = text;
       }},
  };
}

void PrintHelp(const std::vector<Option>& options) {
  std::cout << "Usage: kova-simulate --out DIR [--name value ...]\n"
               "Draws a data set from the sparse latent factor model and writes data.txt, the\n"
               "mask, weight and H files, parameters.txt and the truth (true_*.txt) into DIR.\n"
               "Run kova from inside DIR.\n\nOptions:\n";
  for (const Option& o : options) {
    std::string head = std::string("  --") + o.name + " " + o.value;
    // Pads only shorter heads, because resize would cut a longer one. "  --n N" has 7 characters
    // and gets 25 spaces; continuation lines inside a help text must indent by the same 32
    // columns.
    if (head.size() < 32) head.resize(32, ' ');
    std::cout << head << o.help << '\n';
  }
  std::cout << "  --help                        this text" << std::endl;
}

std::string Percent(double fraction) {
  std::ostringstream o;
  // Rounds to one decimal of a percent: 0.2346 becomes 234.6, then 235, and prints as 23.5%.
  o << std::round(1000 * fraction) / 10 << "%";
  return o.str();
}

void PrintSummary(const SimulatedData& d, const SimulationSettings& s, const std::string& out) {
  const Eigen::Index k = s.mnFactors;
  // The first k rows have 0, 1, .. k-1 free loadings below the diagonal, and each later row has k.
  // With P = 500 and K = 3 that is 3 + 497 * 3 = 1494.
  const double free = static_cast<double>(k * (k - 1) / 2 + (s.mnX - k) * k);
  const double nonZero =
      static_cast<double>((d.mLoadings.array() != 0).count() - k);  // the k diagonals are fixed
  std::ostringstream o;
  o << "Wrote " << out << "/data.txt: " << s.ResponseCount() << " response(s) (" << s.mnBinary
    << " binary, " << s.mnCategorical << " categorical, " << s.mnSurvival << " survival, "
    << s.mnContinuous << " continuous) and " << s.mnX << " X variables on " << s.mnObservations
    << " observations, from " << k << " latent factor(s)";
  if (s.mnClusters > 0) o << " drawn from " << s.mnClusters << " atoms (true_clusters.txt)";
  // With P = K = 1 no loading is free, and the guard avoids printing 0/0.
  o << ", with " << Percent(free > 0 ? nonZero / free : 0) << " of the free X loadings non-zero";
  if (s.WritesH()) o << "; h.txt holds the intercept and " << s.mnCovariates << " covariate(s)";
  if (s.WritesYMask()) {
    // In the response mask 1 means missing and 2 means right-censored, so the two are counted
    // apart.
    const auto missing = (d.mYMask.array() == 1).count();
    const auto censored = (d.mYMask.array() == 2).count();
    o << "; ymask.txt marks " << missing << " response value(s) missing and " << censored
      << " censored";
  }
  if (s.WritesXMask())
    o << "; xmask.txt marks " << (d.mXMask.array() == 1).count()
      << " X value(s) missing (true values in true_x.txt)";
  if (s.WritesWeights())
    o << "; weights.txt holds out " << (d.mWeights.array() == 0).count() << " observation(s)";
  o << ". The truth is in true_loadings.txt, true_design_loadings.txt, true_factors.txt, "
       "true_responses.txt";
  if (s.mbSeparateStages) o << ", true_response_loadings.txt and true_stage_loadings.txt. ";
  else o << " and true_response_loadings.txt. ";
  o << out << "/parameters.txt is ready: run kova from inside " << out << ".";
  std::cout << o.str() << std::endl;
}

int RunSimulate(int argc, const char* const* argv) {
  SimulationSettings s;
  std::string out;
  const std::vector<Option> options = Options(s, out);
  // Help is looked for in a pass of its own, so it is printed even when an earlier argument is
  // wrong, and before any setting is changed.
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg == "--help" || arg == "-h") {
      PrintHelp(options);
      return 0;
    }
  }
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg.rfind("--", 0) != 0)
      Fail("Unexpected argument '" + arg + "': options are --name value (see --help)");
    const std::string name = arg.substr(2);
    const Option* option = nullptr;
    for (const Option& o : options)
      if (name == o.name) option = &o;
    if (option == nullptr) Fail("Unknown option '" + arg + "' (see --help)");
    if (a + 1 >= argc) Fail("Option " + arg + " needs a value");
    // Takes the next argument as the value whatever it looks like, so negative numbers work; the
    // increment keeps the loop from reading it as an option. A repeated option overwrites its
    // earlier value.
    option->set(name, argv[++a]);
  }
  // Checked before the simulation, so that a forgotten directory costs no computation.
  if (out.empty()) Fail("Missing the required option --out DIR (the directory to write into)");
  const SimulatedData d = Simulate(s);
  // The summary comes after the write, so "Wrote" is not printed if writing throws.
  WriteSimulation(d, s, out);
  PrintSummary(d, s, out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Catching here guarantees that the stack is unwound and destructors run, which C++ does not
  // promise for an uncaught exception.
  try {
    return RunSimulate(argc, argv);
  } catch (const ProgramExit& e) {
    // The exception carries the exit status; nothing more is printed here.
    return e.code;
  } catch (const std::exception& e) {
    std::cout << "kova-simulate: " << e.what() << std::endl;
    return 1;
  }
}
