// The search driver and the evolutionary run: the program's message
// sequence and final files, the driver's decisions on fits whose summaries
// the test chooses, and recovery of the variables of a simulated truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/program.h"
#include "sim/simulate.h"
#include "tests/evo/evo_fixture.h"
#include "tests/tempdir.h"
#include "util/error.h"
#include "util/random.h"

namespace fs = std::filesystem;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Number of decimal digits in `s` from `at` on.
std::size_t DigitRun(const std::string& s, std::size_t at) {
  std::size_t end = at;
  while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
  return end - at;
}

// A selected-candidate line: "index<TAB>score", the score without blanks.
bool IsSelectedLine(const std::string& line) {
  const std::size_t digits = DigitRun(line, 0);
  if (digits == 0 || digits + 1 >= line.size() || line[digits] != '\t') return false;
  return std::none_of(line.begin() + digits + 1, line.end(),
                      [](unsigned char c) { return std::isspace(c); });
}

// The lines of a search with the progress and loading lines dropped and
// each selected-candidate line replaced by a marker.
std::vector<std::string> Skeleton(const std::string& output) {
  std::vector<std::string> kept;
  for (const std::string& line : Lines(output)) {
    if (StartsWith(line, "MCMC iteration ") || StartsWith(line, "Sparsity ") ||
        StartsWith(line, "Start loading file "))
      continue;
    // The lines that explain what a cycle added, or which threshold it
    // missed, carry names and probabilities: their wording is checked by
    // tests/driver/search_messages_test.cpp, their place here.
    const bool explains = (StartsWith(line, "Cycle ") || StartsWith(line, "The initial growth ")) &&
                          line.find(" adds ") != std::string::npos;
    kept.push_back(IsSelectedLine(line) ? "<selected>" : explains ? "<explained>" : line);
  }
  return kept;
}

// Whether `text` is one line of indices, every index followed by a tab.
bool IsIndexLine(const std::string& text) {
  if (text.empty() || text.back() != '\n') return false;
  for (std::size_t at = 0; at + 1 < text.size();) {
    const std::size_t digits = DigitRun(text, at);
    if (digits == 0 || text[at + digits] != '\t') return false;
    at += digits + 1;
  }
  return true;
}

// "mVariablesIn.txt": one line, every index followed by a tab.
std::vector<int> VariablesInFile() {
  const std::string text = ReadFile("mVariablesIn.txt");
  EXPECT_TRUE(IsIndexLine(text)) << text;
  std::vector<int> v;
  std::istringstream in(text);
  int x;
  while (in >> x) v.push_back(x);
  // Its named twin lists the same variables in the same order.
  std::istringstream twin(ReadFile("variables_in.tsv"));
  std::string line;
  std::getline(twin, line);
  EXPECT_EQ(line, "index\tvariable");
  std::vector<int> named;
  while (std::getline(twin, line)) {
    named.push_back(std::stoi(line));
    EXPECT_EQ(line.substr(line.find('\t') + 1), "x" + std::to_string(named.back()));
  }
  EXPECT_EQ(named, v);
  return v;
}

// Simulates a job into the working directory; `extra` lines are appended to
// its parameter file (a later line overrides an earlier one).
SimulatedData Prepare(const SimulationSettings& s, const std::string& extra) {
  SimulatedData d = Simulate(s);
  WriteSimulation(d, s, ".");
  std::ofstream("parameters.txt", std::ios::app) << extra;
  return d;
}

struct Outcome {
  int code;
  std::string output;
};

// The whole program in-process on "parameters.txt" of the working directory.
Outcome RunKova() {
  const char* argv[] = {"kova"};
  CaptureStdout();
  const int code = RunProgram(1, argv);
  Random::ClearFixedSeed();
  return {code, GetCapturedStdout()};
}

// 1-based indices of the X variables with a non-zero true loading.
std::set<int> SignalVariables(const SimulatedData& d) {
  std::set<int> signal;
  for (Eigen::Index i = 0; i < d.mLoadings.rows(); ++i)
    if ((d.mLoadings.row(i).array() != 0).any()) signal.insert(static_cast<int>(i) + 1);
  return signal;
}

// One founder per factor that loads on that factor only (1-based).
std::vector<int> CleanFounders(const SimulatedData& d) {
  std::vector<int> founders;
  for (Eigen::Index t = 0; t < d.mLoadings.cols(); ++t) {
    for (Eigen::Index i = 0; i < d.mLoadings.rows(); ++i) {
      const auto row = d.mLoadings.row(i);
      if (row(t) != 0 && (row.array() != 0).count() == 1) {
        founders.push_back(static_cast<int>(i) + 1);
        break;
      }
    }
  }
  return founders;
}

// Writes "founders.txt" and returns the parameter lines that name it.
std::string FounderFile(const std::vector<int>& founders) {
  std::string text;
  for (int f : founders) text += std::to_string(f) + "\n";
  WriteFile("founders.txt", text);
  return "EvolVarIn = " + std::to_string(founders.size()) + "\nEvolVarInFile = founders.txt\n";
}

// The search's lines, one letter each, checked against the order the
// driver must follow.
struct Token {
  char letter;
  long a = 0, b = 0;  // numbers the line carries
};

// Whether `line` is `pattern` with each "%d" standing for a run of digits,
// which `numbers` receives. No literal part of a pattern holds a digit, so
// a run is always taken whole.
bool MatchLine(const std::string& line, const std::string& pattern,
               std::vector<std::string>& numbers) {
  numbers.clear();
  std::size_t i = 0;
  for (std::size_t j = 0; j < pattern.size();) {
    if (pattern.compare(j, 2, "%d") == 0) {
      const std::size_t digits = DigitRun(line, i);
      if (digits == 0) return false;
      numbers.push_back(line.substr(i, digits));
      i += digits;
      j += 2;
    } else if (i < line.size() && line[i] == pattern[j]) {
      ++i;
      ++j;
    } else {
      return false;
    }
  }
  return i == line.size();
}

std::vector<Token> Tokenise(const std::vector<std::string>& skeleton) {
  static const std::vector<std::pair<std::string, char>> kinds = {
      {"Evolving model is activated", 'E'},
      {"Selecting data......Done: p = %d variables, k =  %d factors", 'D'},
      {"Searching for an initial model...", 'I'},
      {"Searching for founder variable #%d", 'S'},
      {"Fitting the initial model...", 'f'},
      {"Fitting the initial model......Done", 'F'},
      {"Selecting new variables...", 'V'},
      {"", '_'},
      {"<selected>", 's'},
      {"<explained>", 'e'},
      {"Number of newly selected variables = %d", 'N'},
      {"Trying to include a new factor...", 'T'},
      {"Factor %d has been added", 'A'},
      {"No factor can be added this time", 'X'},
      {"Refitting the model...", 'r'},
      {"Refitting the model......done", 'R'},
      {"No more variables or LatentFactors can be added", 'Z'},
      {"Maximum number of variables allowed in the model is reached", 'M'},
      {"Trying to add latent factors only from now on.", 'm'},
      {"Maximum number of latent factors allowed in the model is reached", 'L'},
      {"Trying to add variables only from now on.", 'l'},
      {"done", 'd'},
  };
  std::vector<Token> tokens;
  std::vector<std::string> numbers;
  for (const std::string& line : skeleton) {
    Token t{'?'};
    for (const auto& [pattern, letter] : kinds) {
      if (!MatchLine(line, pattern, numbers)) continue;
      t.letter = letter;
      if (numbers.size() > 0) t.a = std::stol(numbers[0]);
      if (numbers.size() > 1) t.b = std::stol(numbers[1]);
      break;
    }
    EXPECT_NE(t.letter, '?') << "unexpected line: " << line;
    tokens.push_back(t);
  }
  return tokens;
}

// Data-file indices (1-based) of the selected-candidate lines, in order.
std::vector<int> SelectedIndices(const std::string& output) {
  std::vector<int> v;
  for (const std::string& line : Lines(output))
    if (IsSelectedLine(line)) v.push_back(std::stoi(line));
  return v;
}

// Length of the cycle of letters starting at `at`, 0 if none starts there.
// A cycle: variables, then the factor trial, then the refit (or the line
// that nothing can be added), then the limits reached. Each optional part
// opens with a letter that nothing after it can start with, so taking every
// part that is there whole is the only parse, and the cycles of a run split
// one way only.
std::size_t CycleLength(const std::string& letters, std::size_t at) {
  std::size_t i = at;
  const auto take = [&](const std::string& part) {
    if (letters.compare(i, part.size(), part) != 0) return false;
    i += part.size();
    return true;
  };
  if (take("V_")) {
    std::size_t end = i;
    while (end < letters.size() && letters[end] == 's') ++end;
    if (end > i && letters.compare(end, 3, "eND") == 0)
      i = end + 3;
    else if (end == i)
      take("e");
  }
  if (!take("TXe")) take("T_A_e");
  if (!take("rR") && !take("Z")) return 0;
  for (const char* limit : {"M", "m", "L", "l"}) take(limit);
  return i - at;
}

struct Cycle {
  std::size_t start, length;
};

// The cycles of a run whose letters are `head`, one or more cycles, then
// "d"; none if the letters are not of that form.
std::vector<Cycle> SplitRun(const std::string& letters, const std::string& head) {
  if (!StartsWith(letters, head)) return {};
  std::vector<Cycle> cycles;
  std::size_t at = head.size();
  while (at + 1 < letters.size()) {
    const std::size_t length = CycleLength(letters, at);
    if (length == 0) return {};
    cycles.push_back({at, length});
    at += length;
  }
  if (at + 1 != letters.size() || letters[at] != 'd') return {};
  return cycles;
}

struct SearchLog {
  int p = 0, k = 0;
  std::vector<int> appended;  // 1-based, in the order they entered the model
};

// Checks the order of the lines of a whole evolutionary run without pruning
// and returns the final model they describe.
SearchLog CheckSearchLog(const std::string& output, int p0, int k0, int maxP, int maxK) {
  const std::vector<Token> tokens = Tokenise(Skeleton(output));
  const std::vector<int> selected = SelectedIndices(output);
  std::string letters;
  for (const Token& t : tokens) letters += t.letter;
  const std::vector<Cycle> cycles = SplitRun(letters, "EDI" + std::string(k0, 'S') + "fF");
  SearchLog log;
  if (cycles.empty()) {
    ADD_FAILURE() << "line order " << letters;
    return log;
  }
  log.p = p0;
  log.k = k0;
  EXPECT_EQ(tokens[1].a, p0);
  EXPECT_EQ(tokens[1].b, k0);
  for (int i = 0; i < k0; ++i) EXPECT_EQ(tokens[3 + i].a, i + 1);

  auto next = selected.begin();
  for (const Cycle& cycle : cycles) {
    const std::string c = letters.substr(cycle.start, cycle.length);
    const bool last = &cycle == &cycles.back();
    SCOPED_TRACE("cycle " + c);
    std::vector<int> chosen;
    for (std::size_t i = 0; i < cycle.length; ++i) {
      const Token& t = tokens[cycle.start + i];
      switch (t.letter) {
        case 's':
          if (next == selected.end()) {
            ADD_FAILURE() << "more selection lines than indices";
            return log;
          }
          chosen.push_back(*next++);
          break;
        case 'N':
          EXPECT_EQ(t.a, static_cast<long>(chosen.size()));
          break;
        case 'D': {
          // The list is cut at EvolMaximumVariables.
          const int p = std::min(log.p + static_cast<int>(chosen.size()), maxP);
          EXPECT_EQ(t.a, p);
          EXPECT_EQ(t.b, log.k);
          log.appended.insert(log.appended.end(), chosen.begin(), chosen.begin() + (p - log.p));
          log.p = p;
          break;
        }
        case 'A':
          EXPECT_EQ(t.a, log.k + 1);
          log.k = static_cast<int>(t.a);
          break;
        default:
          break;
      }
    }
    const auto has = [&](char x) { return c.find(x) != std::string::npos; };
    EXPECT_EQ(has('Z'), !has('N') && !has('T'));
    EXPECT_EQ(has('M'), log.p >= maxP);
    EXPECT_EQ(has('L'), log.k >= maxK);
    EXPECT_EQ(has('m'), has('M') && log.k < maxK);
    EXPECT_EQ(has('l'), has('L') && log.p < maxP);
    const bool goesOn = (has('N') && !has('M')) || (has('A') && !has('L'));
    EXPECT_EQ(goesOn, !last);
  }
  EXPECT_EQ(next, selected.end());
  return log;
}


// A small job: 40 X variables on 2 factors, a binary response on factor 1,
// short chains and a fixed seed.
SimulationSettings SmallJob() {
  SimulationSettings s;
  s.mnObservations = 60;
  s.mnX = 40;
  s.mnFactors = 2;
  s.mDensity = 0.15;
  s.mnBinary = 1;
  s.mResponseFactors = {0};
  s.mBurnin = 20;
  s.mnSamples = 40;
  s.mSeed = 7;
  s.mbSeedGiven = true;
  return s;
}

}  // namespace

TEST(SearchRun, MessagesAndFinalFiles) {
  struct Case {
    const char* name;
    std::string extra;
    std::vector<int> founders;  // empty: the first EvolVarIn X variables
    int p0, k0;
    bool grows;  // whether the run must have selected a variable
  };
  const std::vector<Case> cases = {
      {"three founders, two factors", "", {2, 5, 1}, 3, 2, true},
      {"no latent factor", "NLatentFactors = 0\nEvolVarIn = 2\n", {}, 2, 0, false},
      {"screening method", "InclusionMethod = 2\nBurnin_Select = 20\nnMCSamples_Select = 40\n",
       {2, 5, 1}, 3, 2, true},
      // The swap move in every refit, the newest factor's unrestricted
      // diagonal left out of it.
      {"factor swaps", "FactorSwaps = 1\n", {2, 5, 1}, 3, 2, true},
  };
  const SimulationSettings s = SmallJob();
  const int q = 1, nH = 1, P = static_cast<int>(s.mnX);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // With the default column prior (rho near 0.005 once the model holds
    // three variables) the candidates' prior odds are so low that a fifth of
    // such short runs select nothing; a larger prior mean of rho makes every
    // run grow, so that the cycle checks below have something to check.
    std::string extra = "Evol = 1\nPrintIteration = 30\nPriorRhoMean = 0.1\n";
    if (!c.founders.empty()) extra += FounderFile(c.founders);
    Prepare(s, extra + c.extra);
    const Outcome r = RunKova();
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(r.output.find("Done init"), std::string::npos);
    const SearchLog log = CheckSearchLog(r.output, c.p0, c.k0, 1000, 50);
    if (c.grows) {
      EXPECT_FALSE(log.appended.empty()) << "the run never selected a variable";
    }

    // The final model: founders first, then the variables in the order
    // they entered; factor trials may swap a later founder further back.
    const std::vector<int> in = VariablesInFile();
    ASSERT_EQ(static_cast<int>(in.size()), log.p);
    std::vector<int> founders = c.founders;
    if (founders.empty())
      for (int j = 1; j <= c.p0; ++j) founders.push_back(j);
    for (int i = 0; i < c.k0; ++i)
      EXPECT_NE(std::find(founders.begin(), founders.end(), in[i]), founders.end()) << in[i];
    std::set<int> expectedSet(founders.begin(), founders.end());
    expectedSet.insert(log.appended.begin(), log.appended.end());
    EXPECT_EQ(std::set<int>(in.begin(), in.end()), expectedSet);
    EXPECT_EQ(expectedSet.size(), in.size());

    const auto A = NumberRows("mA.txt");
    ASSERT_EQ(static_cast<int>(A.size()), q + log.p);
    for (const auto& row : A) EXPECT_EQ(static_cast<int>(row.size()), nH + q + log.k);
    ASSERT_EQ(NumberRows("mF.txt").size(), static_cast<std::size_t>(nH + q + log.k));
    // One row per variable left out, in data-file order.
    const auto external = NumberRows("mExternalProb.txt");
    std::vector<double> left;
    for (int v = 1; v <= P; ++v)
      if (!expectedSet.count(v)) left.push_back(v);
    ASSERT_EQ(external.size(), left.size());
    for (std::size_t j = 0; j < left.size(); ++j) {
      ASSERT_EQ(static_cast<int>(external[j].size()), q + log.k + 1);
      EXPECT_EQ(external[j][0], left[j]);
      for (std::size_t t = 1; t < external[j].size(); ++t)
        EXPECT_TRUE(external[j][t] >= 0 && external[j][t] <= 1) << external[j][t];
    }

    if (c.founders.empty()) continue;
    // Any non-zero Evol is the search: with the same seed, the same run.
    const std::string variablesIn = ReadFile("mVariablesIn.txt"), a = ReadFile("mA.txt");
    std::ofstream("parameters.txt", std::ios::app) << "Evol = 2\n";
    const Outcome again = RunKova();
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(again.output, r.output);
    EXPECT_EQ(ReadFile("mVariablesIn.txt"), variablesIn);
    EXPECT_EQ(ReadFile("mA.txt"), a);
  }
}

namespace {

// A search whose fits are scripted: every sweep is skipped, so the summary
// of a fit is the draw the initialisation left after `script` has set the
// entries the test cares about. The driver's decisions then follow from
// chosen posterior values rather than from a chain.
class ScriptedEvo : public KovaEvo {
 public:
  std::function<void(ScriptedEvo&, const Model&, int newFactor)> script;
  int fits = 0;
  // Whether "mVariablesIn.txt" existed at each fit.
  std::vector<bool> listAtFit;

  void Initialise(Model& model, int newFactor) override {
    KovaEvo::Initialise(model, newFactor);
    ++fits;
    listAtFit.push_back(fs::exists("mVariablesIn.txt"));
    if (script) script(*this, model, newFactor);
  }
  void Iterate(int, int, int, int, double, int, int, int, int) override {}
};

// The job of the scripted tests: 40 X variables, nearly all loading on the
// 2 factors, one binary response; the first 8 X variables are the model.
struct ScriptedJob {
  TempDir dir;
  SimulatedData truth;
  Model model;
  ScriptedEvo evo;

  explicit ScriptedJob(const std::string& extra) {
    SimulationSettings s;
    s.mnObservations = 50;
    s.mnX = 40;
    s.mnFactors = 2;
    s.mDensity = 0.9;
    s.mnBinary = 1;
    s.mBurnin = 1;
    s.mnSamples = 2;
    s.mNonGaussian = 0;
    truth = Prepare(s, "Evol = 1\nEvolVarIn = 8\nPrintIteration = 0\n" + extra);
    CaptureStdout();
    const bool loaded = model.Load("parameters.txt");
    if (loaded) {
      evo.LoadData(model);
      evo.LoadDataEvol(model);
    }
    GetCapturedStdout();
    EXPECT_TRUE(loaded);
  }

  // Every fit (two kept draws, so a probability set here is summarised
  // exactly): the latent rows are the simulated factors (or noise unrelated
  // to the data), scored columns have variance 1 and inclusion rate 0.5.
  // Trial fit t puts the new factor's largest loading on working variable
  // trials[t].anchor and probability 0.9 on the first trials[t].above
  // working rows, exactly the threshold on the others.
  struct Trial {
    int above, anchor;
  };
  void Script(bool truthFactors, std::vector<Trial> trials = {}) {
    auto done = std::make_shared<std::size_t>(0);
    evo.script = [this, truthFactors, trials, done](ScriptedEvo& e, const Model& m,
                                                   int newFactor) {
      const int nH = m.NDesignVariables, q = e.mnResponses, k = m.NLatentFactors;
      KovaResult& c = e.mCurrent;
      Normal z;
      for (int t = 0; t < k; ++t)
        for (Eigen::Index o = 0; o < c.mF.cols(); ++o)
          c.mF(nH + q + t, o) = truthFactors && t < truth.mFactors.rows() ? truth.mFactors(t, o)
                                                                          : z.Next();
      c.mTau.tail(q + k).setOnes();
      c.mPib.tail(q + k).setConstant(0.5);
      if (newFactor == 0) return;
      const int col = nH + q + k - 1;
      const Trial trial = trials.at((*done)++);
      for (int j = 0; j < e.mnVariablesIn; ++j) {
        c.mA(q + j, col) = j == trial.anchor ? -3 : 0.5;
        c.mPostPib(q + j, col) = j < trial.above ? 0.9 : m.EvolIncludeFactorThreshold;
      }
    };
  }

  // The fitted model the search starts from, and its adjusted data.
  void FitStart() {
    CaptureStdout();
    evo.Initialise(model, 0);
    evo.Run(0, model);
    evo.RemoveDesignEffect(model);
    GetCapturedStdout();
    evo.fits = 0;
    evo.listAtFit.clear();
  }

  std::vector<int> Working() const {
    return std::vector<int>(evo.mVariablesIn.data(), evo.mVariablesIn.data() + evo.mnVariablesIn);
  }
};

}  // namespace

TEST(SearchDriver, InitialModel) {
  struct Case {
    int k;
    std::vector<int> anchors;  // strongest working variable of each founder fit
    std::vector<int> order;    // working order afterwards
  };
  const Case cases[] = {
      {2, {5, 3}, {5, 3, 2, 1, 4, 0, 6, 7}},
      // Factor 2 cannot take factor 1's founder: among the others the
      // loadings tie, and the first of them stays.
      {2, {5, 0}, {5, 1, 2, 3, 4, 0, 6, 7}},
      {0, {}, {0, 1, 2, 3, 4, 5, 6, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("k " + std::to_string(c.k));
    ScriptedJob job("NLatentFactors = " + std::to_string(c.k) + "\n");
    std::vector<ScriptedJob::Trial> trials;
    for (int a : c.anchors) trials.push_back({0, a});
    job.Script(true, trials);
    CaptureStdout();
    job.evo.GetInitialModel(job.model);
    std::vector<std::string> lines = {"Searching for an initial model..."};
    for (int i = 1; i <= c.k; ++i)
      lines.push_back("Searching for founder variable #" + std::to_string(i));
    lines.push_back("Fitting the initial model...");
    lines.push_back("Fitting the initial model......Done");
    EXPECT_EQ(Skeleton(GetCapturedStdout()), lines);
    EXPECT_EQ(job.evo.fits, c.k + 1);
    EXPECT_EQ(job.model.NLatentFactors, c.k);
    EXPECT_EQ(job.evo.mPosterior.mA.cols(), 1 + 1 + c.k);
    EXPECT_EQ(job.Working(), c.order);
    const int q = job.evo.mnResponses;
    for (int j = 0; j < 8; ++j)
      EXPECT_EQ(job.evo.mData.row(q + j), job.evo.mAllData.row(q + c.order[j]));
  }
}

TEST(SearchDriver, FactorTrial) {
  struct Case {
    const char* name;
    std::string extra;
    int above;  // working rows above EvolIncludeFactorThreshold
    int result, fits;
    std::vector<std::string> lines;
  };
  const std::vector<std::string> rejected = {"Trying to include a new factor...",
                                             "No factor can be added this time", "<explained>"};
  const std::vector<Case> cases = {
      {"at EvolMaximumFactors", "EvolMaximumFactors = 2\n", 9, 0, 0, {}},
      {"no working variable for the new factor (p = k)", "EvolVarIn = 2\n", 9, 0, 0, rejected},
      {"exactly EvolMiniumVariablesInFactor above", "", 5, 0, 1, rejected},
      {"one more above", "", 6, 1, 1,
       {"Trying to include a new factor...", "", "Factor 3 has been added", "", "<explained>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedJob job(c.extra);
    ASSERT_EQ(job.model.NLatentFactors, 2);
    job.Script(true, {{c.above, 6}});
    std::vector<int> order = job.Working();
    CaptureStdout();
    const int result = job.evo.AddFactors(job.model);
    EXPECT_EQ(Skeleton(GetCapturedStdout()), c.lines);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(job.evo.fits, c.fits);
    EXPECT_EQ(job.model.NLatentFactors, 2 + c.result);
    // After a trial the new factor's strongest variable is its founder,
    // whether or not the factor is kept.
    if (c.fits == 1) std::swap(order[2], order[6]);
    EXPECT_EQ(job.Working(), order);
    const int q = job.evo.mnResponses;
    for (int j = 0; j < job.evo.mnVariablesIn; ++j)
      EXPECT_EQ(job.evo.mData.row(q + j), job.evo.mAllData.row(q + order[j]));
  }
}

TEST(SearchDriver, SelectedVariablesAreAppendedUpToTheLimit) {
  struct Case {
    const char* name;
    int maximum;  // EvolMaximumVariables; the model holds 8
    int result, appended;
  };
  const Case cases[] = {
      {"25 selected, 10 fit", 18, 25, 10},
      {"25 selected, all fit", 1000, 25, 25},
      {"already at the limit", 8, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedJob job("EvolMaximumVariables = " + std::to_string(c.maximum) + "\n");
    job.Script(true);
    job.FitStart();
    KovaEvo& e = job.evo;
    const int q = e.mnResponses, P = e.mnAllRows - q;
    const std::vector<int> before = job.Working();
    CaptureStdout();
    const int result = e.AddVariables(job.model);
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(result, c.result);

    std::vector<std::string> lines;
    if (c.result > 0) {
      lines = {"Selecting new variables...", ""};
      lines.insert(lines.end(), c.result, "<selected>");
      lines.push_back("<explained>");
      lines.push_back("Number of newly selected variables = " + std::to_string(c.result));
      lines.push_back("Selecting data......Done: p = " + std::to_string(8 + c.appended) +
                      " variables, k =  2 factors");
    }
    EXPECT_EQ(Skeleton(out), lines);

    std::vector<int> expected = before;
    const std::vector<int> selected = SelectedIndices(out);
    for (int i = 0; i < c.appended; ++i) expected.push_back(selected[i] - 1);
    ASSERT_EQ(job.Working(), expected);
    ASSERT_EQ(e.mnRows, q + 8 + c.appended);
    for (int v = 0; v < P; ++v) {
      const bool in = std::find(expected.begin(), expected.end(), v) != expected.end();
      EXPECT_EQ(e.mCandidate(v), in ? 0 : 1) << v;
    }
    for (std::size_t j = 0; j < expected.size(); ++j)
      EXPECT_EQ(e.mData.row(q + j), e.mAllData.row(q + expected[j]));
  }
}

TEST(SearchDriver, CycleEnds) {
  struct Case {
    const char* name;
    std::string extra;
    bool truthFactors;
    int above;  // for the factor trial
    std::vector<std::string> lines;
    int fits, k;
  };
  // Noise factors and this threshold select nothing.
  const std::string nothing = "EvolIncludeVariableThreshold = 0.999999\n";
  const std::vector<Case> cases = {
      {"rejected factor trial still refits", nothing, false, 0,
       {"Selecting new variables...", "", "<explained>", "Trying to include a new factor...",
        "No factor can be added this time", "<explained>", "Refitting the model...",
        "Refitting the model......done"},
       2, 2},
      {"nothing selected at the factor limit", nothing + "EvolMaximumFactors = 2\n", false, 0,
       {"Selecting new variables...", "", "<explained>",
        "No more variables or LatentFactors can be added",
        "Maximum number of latent factors allowed in the model is reached",
        "Trying to add variables only from now on."},
       0, 2},
      {"both limits in one cycle",
       "EvolMaximumFactors = 3\nEvolMaximumVariables = 9\nEvolMaximumVariablesPerIteration = 1\n",
       true, 9,
       {"Selecting new variables...", "", "<selected>", "<explained>",
        "Number of newly selected variables = 1",
        "Selecting data......Done: p = 9 variables, k =  2 factors",
        "Trying to include a new factor...", "", "Factor 3 has been added", "", "<explained>",
        "Refitting the model...", "Refitting the model......done",
        "Maximum number of variables allowed in the model is reached",
        "Maximum number of latent factors allowed in the model is reached"},
       2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedJob job(c.extra);
    job.Script(c.truthFactors, {{c.above, 6}});
    job.FitStart();
    CaptureStdout();
    job.evo.Evol(job.model);
    EXPECT_EQ(Skeleton(GetCapturedStdout()), c.lines);
    EXPECT_EQ(job.evo.fits, c.fits);
    EXPECT_EQ(job.model.NLatentFactors, c.k);
    // The list reaches its name only with the rest of the result set.
    EXPECT_EQ(job.evo.listAtFit, std::vector<bool>(c.fits, false));
    EXPECT_FALSE(fs::exists("mVariablesIn.txt"));
    job.evo.mOutput.Commit();
    const std::vector<int> in = VariablesInFile();
    std::vector<int> working = job.Working();
    for (int& v : working) ++v;
    EXPECT_EQ(in, working);
  }
}

TEST(SearchDriver, PruningKeepsTheFirstRankPositions) {
  // Per working variable: its loading on factor 1 and the probability
  // recorded for it; the rank score is |loading x probability|. Ranks:
  // 2, 5, 0, 1, 3, 6, 4, 7. Variable 3 sits exactly at the threshold 0.5.
  const double loading[] = {1, 1, 20, 1, 1, 15, 1, 1};
  const double prob[] = {0.9, 0.8, 0.1, 0.5, 0.3, 0.1, 0.49, 0.2};
  struct Case {
    int k;
    double threshold;
    std::vector<int> kept;  // working positions
  };
  const Case cases[] = {
      {2, 0.5, {0, 1, 2, 3, 5}},
      {1, 0.5, {0, 1, 2, 3}},
      {2, 0.05, {0, 1, 2, 3, 4, 5, 6, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("k " + std::to_string(c.k) + ", threshold " + std::to_string(c.threshold));
    const std::string k = std::to_string(c.k);
    ScriptedJob job("NLatentFactors = " + k + "\nEvolMaximumFactors = " + k +
                    "\nEvolExcludeVariableThreshold = " + std::to_string(c.threshold) + "\n");
    job.Script(true);
    job.FitStart();
    KovaEvo& e = job.evo;
    const int q = e.mnResponses, P = e.mnAllRows - q;
    const int col = job.model.NDesignVariables + q;  // latent factor 1
    KovaResult& post = e.mPosterior;
    for (int j = 0; j < 8; ++j) {
      post.mA.row(q + j).setZero();
      post.mPostPib.row(q + j).setZero();
      post.mA(q + j, col) = loading[j];
      post.mPostPib(q + j, col) = prob[j];
    }
    const std::vector<int> before = job.Working();
    CaptureStdout();
    e.RemoveVariables(job.model);
    const std::vector<std::string> lines = Skeleton(GetCapturedStdout());

    std::vector<int> kept;
    for (int j : c.kept) kept.push_back(before[j]);
    std::vector<std::string> expected = {
        "No more latent factors can be added at the initialization step"};
    if (kept.size() < before.size()) {
      expected.push_back("Selecting data......Done: p = " + std::to_string(kept.size()) +
                         " variables, k =  " + k + " factors");
      expected.push_back("Refitting the model...");
      expected.push_back("Refitting the model......done");
    }
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(job.evo.fits, kept.size() < before.size() ? 1 : 0);
    ASSERT_EQ(job.Working(), kept);
    for (int v = 0; v < P; ++v) {
      const bool in = std::find(kept.begin(), kept.end(), v) != kept.end();
      EXPECT_EQ(e.mCandidate(v), in ? 0 : 1) << v;
    }
    std::vector<int> written;
    for (int v : kept) written.push_back(v + 1);
    e.mOutput.Commit();
    EXPECT_EQ(VariablesInFile(), written);
  }
}

TEST(SearchDriver, VariablesInFile) {
  struct Case {
    int evolVarIn;
    const char* founders;
    std::string text;
  };
  for (const Case& c : {Case{2, "7 2\n", "7\t2\t\n"}, Case{0, "", "\n"}}) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    Model model;
    model.EvolVarIn = c.evolVarIn;
    WriteFile("founders.txt", c.founders);
    model.EvolVarInFile = "founders.txt";
    auto evo = testing_evo::MakeEvo(1, 8, 5, false);
    CaptureStdout();
    evo->LoadDataEvol(model);
    GetCapturedStdout();
    EXPECT_EQ(evo->SaveVariablesInIndex("mVariablesIn.txt"), 1);
    evo->mOutput.Commit();
    EXPECT_EQ(ReadFile("mVariablesIn.txt"), c.text);

    int code = 0;
    CaptureStdout();
    try {
      evo->SaveVariablesInIndex("no-such-dir/list.txt");
    } catch (const ProgramExit& e) {
      code = e.code;
    }
    EXPECT_EQ(GetCapturedStdout(), "Failed to create file no-such-dir/list.txt\n");
    EXPECT_EQ(code, 1);
  }
}

TEST(SearchRun, FindsTheSignalVariables) {
  // 300 X variables, about 30 of them loading on 3 factors, a binary
  // response on factor 1; founders that each load on one factor only.
  SimulationSettings s;
  s.mnObservations = 100;
  s.mnX = 300;
  s.mnFactors = 3;
  s.mDensity = 0.03;
  s.mnBinary = 1;
  s.mResponseFactors = {0};
  s.mBurnin = 100;
  s.mnSamples = 200;
  s.mSeed = 11;
  s.mbSeedGiven = true;
  for (const char* method : {"InclusionMethod = 1\n",
                             "InclusionMethod = 2\nBurnin_Select = 50\nnMCSamples_Select = 100\n"}) {
    SCOPED_TRACE(method);
    TempDir dir;
    const SimulatedData d = Simulate(s);
    const std::vector<int> founders = CleanFounders(d);
    ASSERT_EQ(founders.size(), 3u);
    Prepare(s, "Evol = 1\nPrintIteration = 0\n" + FounderFile(founders) + method);
    const Outcome r = RunKova();
    ASSERT_EQ(r.code, 0) << r.output;
    const std::set<int> signal = SignalVariables(d);
    const std::vector<int> in = VariablesInFile();
    ASSERT_FALSE(in.empty());
    std::size_t hits = 0;
    for (int v : in) hits += signal.count(v);
    const double recall = static_cast<double>(hits) / signal.size();
    const double precision = static_cast<double>(hits) / in.size();
    EXPECT_GE(recall, 0.8) << hits << " of " << signal.size() << " signal variables";
    EXPECT_GE(precision, 0.8) << hits << " of " << in.size() << " selected";
  }
}
