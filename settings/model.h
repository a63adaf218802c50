// The run configuration: one public member per key of the parameter file,
// each at its default after construction, with the file's reader and writer.
#pragma once

#include <iosfwd>
#include <map>
#include <string>

class Model {
 public:
  Model() = default;
  virtual ~Model() = default;

  // Reads key = value lines; prints the reason and returns false on failure.
  bool Load(const std::string& name);
  // Writes every setting in the layout of the default parameter file.
  bool Save(const std::string& name) const;
  // The same text, into a stream (numbers at the stream's precision).
  void Write(std::ostream& out) const;

  // Removes every whitespace and control character, wherever it stands.
  static std::string trim(const std::string& s);
  static std::string ToLower(const std::string& s);

  // The value of `key` as the file wrote it (trimmed), empty when the file
  // did not set it: a message about a setting quotes what the user wrote,
  // which the stored number does not always show ("1.00", "-2#wide", and
  // "1e-400", which is stored as 0).
  std::string Written(const std::string& key) const;

  std::string DataFile;
  std::string HFile;
  std::string WeightFile;
  std::string ResponseMaskFile;
  std::string EvolVarInFile;
  std::string XMaskFile;
  int NObservations = 0;
  int NLatentFactors = 0;
  // After Load: design variables plus control variables (the design columns).
  int NDesignVariables = 1;
  int NBinaryResponses = 0;
  int NCategoricalResponses = 0;
  int NSurvivalResponses = 0;
  int NContinuousResponses = 0;
  // The response rows by name and kind ("AML:binary, os:survival:event"),
  // an alternative to the counts above; empty: the counts say how many of
  // the data file's first rows are responses. Written only when set.
  std::string Responses;
  int Burnin = 2000;
  int nMCSamples = 5000;
  int History = 0;
  int Burnin_Select = 1000;
  int nMCSamples_Select = 2000;
  int PrintIteration = 100;
  int ShapeOfB = 2;
  // The X variables that anchor the latent factors, by name and comma
  // separated, or "auto" (chosen from the data); empty: the first X
  // variables. Written by Save only when set, so the default file keeps its
  // layout; a run writes the names it used.
  std::string Anchors;
  int Evol = 0;
  int EvolMiniumVariablesInFactor = 5;
  double EvolIncludeFactorThreshold = 0.7;
  int EvolMaximumVariables = 1000;
  int EvolMaximumVariablesPerIteration = 25;
  int EvolMaximumFactors = 50;
  double EvolIncludeVariableThreshold = 0.95;
  double EvolExcludeVariableThreshold = 0;
  int EvolVarIn = 0;
  int PriorPiStandard = 1;
  int NControlVariables = 0;
  int InverseWishart = 0;
  int GPrior = 0;
  double PriorRhoN = 200;
  double PriorRhoMean = 0.001;
  double PriorPiMean = 0.9;
  double PriorPiN = 10;
  double PriorGa = 1;
  double PriorGb = 2;
  double PriorPsia = 10;
  double PriorPsib = 2;
  double PriorSurvivalPsia = 2;
  double PriorSurvivalPsib = 0.5;
  double PriorTauDesigna = 5;
  double PriorTauDesignb = 1;
  double PriorTauResponseBinarya = 5;
  double PriorTauResponseBinaryb = 1;
  double PriorTauResponseCategoricala = 5;
  double PriorTauResponseCategoricalb = 1;
  double PriorTauResponseSurvivala = 5;
  double PriorTauResponseSurvivalb = 1;
  double PriorTauResponseContinuousa = 5;
  double PriorTauResponseContinuousb = 1;
  double PriorTauLatenta = 5;
  double PriorTauLatentb = 1;
  double PriorAlphaa = 1;
  double PriorAlphab = 1;
  double PriorInterceptMean = 8;
  double PriorSurvivalMean = 4;
  double PriorContinuousMean = 0;
  double PriorInterceptVar = 100;
  double PriorSurvivalVar = 1;
  double PriorContinuousVar = 1;
  double alpha = 1;
  double alphaX = 0.5;
  int InclusionMethod = 1;
  int NonGaussianFactors = 1;
  double InverseWishartt0 = 1;
  int NVariables = 0;
  // Not written by Save: a positive value seeds the random stream once, so
  // two runs with the same Seed and inputs write identical files.
  int Seed = 0;
  // Not written by Save: every this many sweeps a plain run saves its whole
  // state to the checkpoint file, from which `kova --resume` continues it
  // (0: never).
  int Checkpoint = 0;
  // Not written by Save, so that a one-chain run writes the files it always
  // did: the number of independent chains of a plain run, each its own
  // random stream, pooled into one summary; and the threads of the run
  // (0: one per core), shared by the chains and, within each chain, by its
  // row passes. The results do not depend on Threads.
  int Chains = 1;
  int Threads = 0;
  // Not written by Save: 1 makes the ranks of an MPI launch share the rows
  // of one chain (each reads and draws only its own blocks of rows) instead
  // of sharing chains; a single process runs it as a plain run.
  int ShareRows = 0;
  // Written by Save only when on: 1 adds the move that lets a response's
  // own factor and a latent factor trade their variables in one step, so
  // that a chain visits both states (standard normal factors only).
  int FactorSwaps = 0;

 private:
  // Lower-cased key -> value as trimmed, for every key the file set.
  std::map<std::string, std::string> mWritten;
};
