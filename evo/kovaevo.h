// The evolutionary model search: the sampler fits a working model holding
// the response rows and a growing subset of the X variables. This class
// keeps the whole data set aside, builds the working data block from the
// variables in the model, scores the variables left out, and drives the
// search that adds variables and latent factors.
#pragma once

#include <string>
#include <vector>

#include "sampler/kova.h"

class KovaEvo : public Kova {
 public:
  KovaEvo() = default;
  virtual ~KovaEvo() = default;

  // Search data: keeps the loaded data aside, reads the founder variables
  // and builds the first working block. Ends the run on invalid founders.
  void LoadDataEvol(Model& model);
  // Rebuilds the working data block (and X mask) from the variables in the
  // model; k is used in the message only.
  void SelectData(int k);
  // Swaps working X variables a and b (0-based working indices).
  void SwitchXVariables(int a, int b);
  // The whole data set with the least-squares effect of the design columns
  // removed from every row (only for the closed-form scoring).
  void RemoveDesignEffect(Model& model);

  // Candidate scoring: fill the list with the 0-based data-file indices of
  // the selected candidates, best first; return its length.
  int FindIncludeVariables_1(std::vector<int>& list, Model& model);
  int FindIncludeVariables(std::vector<int>& list, Model& model);
  // Writes the inclusion probabilities of every candidate on every scored
  // column to "mExternalProb.txt".
  void CalculateExternalProbs(Model& model);
  // Closed-form log posterior odds that each X variable (rows, data-file
  // order, all P of them) loads on each scored column t = nH..K-1 (columns),
  // from the current fit's posterior mean factors; rows of variables in the
  // model are filled too. Needs mAdjustedData.
  Array2D<double> CandidateLogOdds(const Model& model) const;
  // log o_t of every scored column t = nH..K-1.
  Array1D<double> ColumnPriorLogOdds(const Model& model) const;

  // The search driver.
  void GetInitialModel(Model& model);
  int AddFactors(Model& model);
  int AddVariables(Model& model);
  void RemoveVariables(Model& model);
  void Evol(Model& model);
  // Adds the list of the working model's variables to the run's result
  // set (Save replaces it with the summary files).
  int SaveVariablesInIndex(const std::string& name);
  // In the search, the fitted X rows are the working model's variables.
  std::vector<std::string> FittedXNames() const override;
  // The name of X variable v (0-based, data-file order among the X rows).
  std::string XName(int v) const;

  // The search's own account, for its messages: the cycle under way (0
  // before the first) and, from the last scoring, the best candidate left
  // out (-1: none) and its inclusion probability, and the probabilities of
  // the candidates selected, in the order of the list.
  int mCycle = 0;
  int mBestCandidate = -1;
  double mBestScore = 0;
  std::vector<double> mSelectedScores;

  int mnAllRows = 0;
  int mnVariablesIn = 0;
  Array1D<int> mVariablesIn;
  Array2D<double> mAllData;
  Array2D<double> mAllXMask;
  Array2D<double> mAdjustedData;
  Array2D<double> mExternalProb;
  Array1D<int> mCandidate;

 private:
  // The founders named in the founder file, as 0-based X indices, or false
  // when the file holds only numbers (1-based indices, read as before).
  bool ReadFounderNames(const Model& model, std::vector<int>& founders) const;
  // mAllData with the least-squares fit on the nH design rows of the current
  // factor matrix removed; the closed-form scores and the external
  // probabilities both read it.
  void PrepareAdjustedData(int nH);
};
