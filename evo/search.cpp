// The search driver: founders for the initial factors, then cycles that add
// the best-scoring variables and try one more latent factor, each followed
// by a refit of the working model.
#include <algorithm>
#include <iostream>
#include <sstream>

#include "evo/kovaevo.h"
#include "result/tables.h"
#include "util/error.h"

namespace {

// Who speaks in the search's explanations: a cycle of the search, or the
// factors grown before the first one.
std::string Stage(int cycle) {
  return cycle > 0 ? "Cycle " + std::to_string(cycle) : std::string("The initial growth");
}

// Probabilities to four digits, enough to tell 0.9999 from a threshold of
// 0.999; settings as the parameter file would give them.
std::string Probability(double p) {
  std::ostringstream out;
  out.precision(4);
  out << p;
  return out.str();
}

std::string Setting(double value) {
  std::ostringstream out;
  out.precision(10);
  out << value;
  return out.str();
}

void Refit(Kova& sampler, Model& model) {
  std::cout << "Refitting the model..." << std::endl;
  sampler.Initialise(model, 0);
  sampler.Run(0, model);
  std::cout << "Refitting the model......done" << std::endl;
}

// The one warning of a search whose first cycle added nothing: what to
// change, with the values in force.
std::string FirstCycleWarning(const Model& model) {
  std::ostringstream line;
  line << "Warning: the first cycle of the evolutionary search added no variable and no "
          "factor, so the model holds only its founders: lower EvolIncludeVariableThreshold "
          "(now "
       << Setting(model.EvolIncludeVariableThreshold)
       << ") or EvolIncludeFactorThreshold (now " << Setting(model.EvolIncludeFactorThreshold)
       << "), or score the candidates another way: ";
  if (model.InclusionMethod == 1)
    line << "InclusionMethod = 0 runs a short screening chain instead of the closed-form score "
            "(InclusionMethod = 1)";
  else
    line << "InclusionMethod = 1 uses the closed-form score instead of the screening chain "
            "(InclusionMethod = "
         << model.InclusionMethod << ")";
  return line.str();
}

}  // namespace

void KovaEvo::GetInitialModel(Model& model) {
  std::cout << "Searching for an initial model..." << std::endl;
  const int nH = model.NDesignVariables;
  const int q = mnResponses;
  const int K0 = model.NLatentFactors;
  for (int i = 0; i < K0; ++i) {
    std::cout << "Searching for founder variable #" << i + 1 << std::endl;
    model.NLatentFactors = i + 1;
    Initialise(model, 1);
    Run(0, model);
    // The founder of factor i: the working variable, from position i on,
    // that loads most strongly on it.
    const int j = mPosterior.GetMaxBjIndex(nH + q + i, nH);
    SwitchXVariables(i, j);
  }
  std::cout << "Fitting the initial model..." << std::endl;
  model.NLatentFactors = K0;
  Initialise(model, 0);
  Run(0, model);
  std::cout << "Fitting the initial model......Done" << std::endl;
}

int KovaEvo::AddFactors(Model& model) {
  if (model.NLatentFactors >= model.EvolMaximumFactors) return 0;
  std::cout << "Trying to include a new factor..." << std::endl;
  const int k = model.NLatentFactors;
  const int nH = model.NDesignVariables;
  const int q = mnResponses;
  // A new factor needs a working variable to anchor it.
  if (mnVariablesIn <= k) {
    std::cout << "No factor can be added this time" << std::endl;
    std::cout << Stage(mCycle) << " adds no factor: the model holds " << mnVariablesIn
              << " X variable" << (mnVariablesIn == 1 ? "" : "s") << " for " << k
              << " latent factor" << (k == 1 ? "" : "s")
              << ", and a new factor needs one beyond a founder per factor" << std::endl;
    return 0;
  }
  model.NLatentFactors = k + 1;
  Initialise(model, 1);
  Run(0, model);
  const int j = mPosterior.GetMaxBjIndex(nH + q + k, nH);
  SwitchXVariables(k, j);
  int N = 0;
  // The variables that count, named with their probabilities, and the best
  // of all for when none does.
  std::ostringstream counted;
  int best = -1;
  const std::vector<std::string> names = FittedXNames();
  for (int r = q; r < q + mnVariablesIn; ++r) {
    const double p = mPosterior.mPostPib(r, nH + q + k);
    if (best < 0 || p > mPosterior.mPostPib(best, nH + q + k)) best = r;
    if (p > model.EvolIncludeFactorThreshold) {
      counted << (N == 0 ? ": " : ", ") << Echo(names[r - q]) << " (" << Probability(p) << ")";
      ++N;
    }
  }
  const std::string threshold =
      "EvolIncludeFactorThreshold = " + Setting(model.EvolIncludeFactorThreshold);
  if (N > model.EvolMiniumVariablesInFactor) {
    std::cout << "\nFactor " << k + 1 << " has been added\n" << std::endl;
    std::cout << Stage(mCycle) << " adds latent factor " << k + 1 << " with " << N
              << " variables above " << threshold << counted.str() << std::endl;
    return 1;
  }
  model.NLatentFactors = k;
  std::cout << "No factor can be added this time" << std::endl;
  std::cout << Stage(mCycle) << " adds no factor: latent factor " << k + 1 << " had " << N
            << " variable" << (N == 1 ? "" : "s") << " above " << threshold
            << " where it needs more than EvolMiniumVariablesInFactor = "
            << model.EvolMiniumVariablesInFactor;
  if (N == 0 && best >= 0)
    std::cout << "; the best, " << Echo(names[best - q]) << ", has "
              << Probability(mPosterior.mPostPib(best, nH + q + k));
  else
    std::cout << counted.str();
  std::cout << std::endl;
  return 0;
}

int KovaEvo::AddVariables(Model& model) {
  if (mnVariablesIn >= model.EvolMaximumVariables) return 0;
  std::cout << "Selecting new variables...\n" << std::endl;
  std::vector<int> selected;
  const int N = model.InclusionMethod == 1 ? FindIncludeVariables_1(selected, model)
                                           : FindIncludeVariables(selected, model);
  std::ostringstream line;
  line << Stage(mCycle);
  const std::string threshold =
      "EvolIncludeVariableThreshold = " + Setting(model.EvolIncludeVariableThreshold);
  if (N == 0 && mBestCandidate < 0) {
    line << " adds no variable: every X variable is in the model";
  } else if (N == 0) {
    line << " adds no variable: the best candidate, " << Echo(XName(mBestCandidate))
         << ", has inclusion probability " << Probability(mBestScore) << ", not above "
         << threshold;
  } else {
    // The list may be cut by EvolMaximumVariables below: name those taken.
    const int room = model.EvolMaximumVariables - mnVariablesIn;
    const int taken = std::min(N, room);
    line << " adds " << taken << " variable" << (taken == 1 ? "" : "s") << " above " << threshold
         << ":";
    for (int i = 0; i < taken; ++i)
      line << (i ? ", " : " ") << Echo(XName(selected[static_cast<std::size_t>(i)])) << " ("
           << Probability(mSelectedScores[static_cast<std::size_t>(i)]) << ")";
  }
  std::cout << line.str() << std::endl;
  if (N != 0) {
    std::cout << "Number of newly selected variables = " << N << std::endl;
    for (int v : selected) {
      mVariablesIn(mnVariablesIn) = v;
      ++mnVariablesIn;
      mCandidate(v) = 0;
      if (mnVariablesIn >= model.EvolMaximumVariables) break;
    }
    SelectData(model.NLatentFactors);
  }
  return N;
}

void KovaEvo::RemoveVariables(Model& model) {
  if (!(model.EvolExcludeVariableThreshold > 0)) return;
  // Grow factors first, refitting after every trial.
  for (;;) {
    const int k0 = model.NLatentFactors;
    const int added = AddFactors(model);
    if (added == 0 && k0 >= model.EvolMaximumFactors) {
      std::cout << "No more latent factors can be added at the initialization step" << std::endl;
      break;
    }
    Refit(*this, model);
    if (added != 1) break;
  }

  const int nH = model.NDesignVariables;
  RankVariables(nH - model.NControlVariables, nH, 0, false);
  for (int& w : mRankIndex) w = mVariablesIn(w);
  // The first NLatentFactors rank positions are never removed.
  std::vector<char> remove(mnAllRows, 0);
  bool any = false;
  for (int pos = mnVariablesIn - 1; pos >= model.NLatentFactors && pos >= 0; --pos) {
    if (mRankValue[pos] < model.EvolExcludeVariableThreshold) {
      remove[mRankIndex[pos]] = 1;
      any = true;
    }
  }
  if (any) {
    int kept = 0;
    for (int j = 0; j < mnVariablesIn; ++j) {
      const int v = mVariablesIn(j);
      if (remove[v]) {
        mCandidate(v) = 1;
      } else {
        mVariablesIn(kept++) = v;
      }
    }
    mnVariablesIn = kept;
    SelectData(model.NLatentFactors);
    Refit(*this, model);
  }
  SaveVariablesInIndex("mVariablesIn.txt");
}

void KovaEvo::Evol(Model& model) {
  RemoveVariables(model);
  int V = 0, F = 0;
  do {
    ++mCycle;
    const bool roomForVariables = mnVariablesIn < model.EvolMaximumVariables;
    const bool roomForFactors = model.NLatentFactors < model.EvolMaximumFactors;
    V = AddVariables(model);
    const int k0 = model.NLatentFactors;
    F = AddFactors(model);
    // A search that stops at once has only its founders: its thresholds
    // (or the scoring) are most likely what held it back.
    if (mCycle == 1 && V == 0 && F == 0 && roomForVariables && roomForFactors)
      std::cerr << FirstCycleWarning(model) << std::endl;
    if (V != 0 || F != 0 || k0 < model.EvolMaximumFactors)
      Refit(*this, model);
    else
      std::cout << "No more variables or LatentFactors can be added" << std::endl;
    if (mnVariablesIn >= model.EvolMaximumVariables) {
      std::cout << "Maximum number of variables allowed in the model is reached" << std::endl;
      V = 0;
      if (model.NLatentFactors < model.EvolMaximumFactors)
        std::cout << "Trying to add latent factors only from now on." << std::endl;
    }
    if (model.NLatentFactors >= model.EvolMaximumFactors) {
      std::cout << "Maximum number of latent factors allowed in the model is reached" << std::endl;
      if (mnVariablesIn < model.EvolMaximumVariables)
        std::cout << "Trying to add variables only from now on." << std::endl;
      F = 0;
    }
    SaveVariablesInIndex("mVariablesIn.txt");
  } while (V != 0 || F != 0);
  CalculateExternalProbs(model);
}

int KovaEvo::SaveVariablesInIndex(const std::string& name) {
  // Held back with the summary files: a search that fails later leaves the
  // list of the previous run in place.
  mOutput.Write(name, [this](std::ostream& out) {
    for (int j = 0; j < mnVariablesIn; ++j) out << mVariablesIn(j) + 1 << '\t';
    out << '\n';
  });
  // Its twin names them: index (from 1, among the X variables) and name.
  const std::vector<std::string> names = FittedXNames();
  mOutput.Write("variables_in.tsv", [&](std::ostream& out) {
    out << "index\tvariable\n";
    for (int j = 0; j < mnVariablesIn; ++j) out << mVariablesIn(j) + 1 << '\t' << Cell(names[j]) << '\n';
  });
  return 1;
}

std::string KovaEvo::XName(int v) const {
  return FileRowName(mnBinary + mnCategorical + mnSurvival + mnContinuous + v);
}

std::vector<std::string> KovaEvo::FittedXNames() const {
  if (mnAllRows == 0) return Kova::FittedXNames();
  const int fileResponses = mnBinary + mnCategorical + mnSurvival + mnContinuous;
  std::vector<std::string> names;
  for (int j = 0; j < mnVariablesIn; ++j) names.push_back(FileRowName(fileResponses + mVariablesIn(j)));
  return names;
}
