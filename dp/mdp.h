// Partition of the observations into the groups of a Dirichlet-process
// mixture, with its concentration alpha. The factor updates move
// observations between groups; group numbers stay 0..G-1 with no gaps.
#pragma once

#include <vector>

#include "util/random.h"

class mdp {
 public:
  // Seeds the random stream from the clock (unless a fixed seed is set).
  mdp();
  virtual ~mdp() = default;

  // n singleton groups; alpha, the auxiliary eta and the gamma prior (a, b).
  void init(int n, double alpha, double alphaX, double a, double b);
  // Gives observation i a group of its own; returns its number.
  int AddGroup(int i);
  // Moves observation i into existing group g, closing up an emptied group
  // by renumbering the last group into its slot.
  void SwitchObservationToGroup(int i, int g);
  // Draws alpha given the number of groups (auxiliary-variable method).
  void UpdateAlpha();

  int mnObservations = 0;
  int mnGroups = 0;
  // Observations held out of the model, each kept alone in a group of its
  // own by the caller: the concentration update counts neither them nor
  // their groups.
  int mnHeldOut = 0;
  // Slot g holds the members of group g in increasing order; slots G..n-1
  // are spare. Each slot reserves room for n members at init, so moves
  // never allocate during a sweep.
  std::vector<std::vector<int>> mGroups;
  std::vector<int> mGroupOf;
  double mConcentration = 0;
  double mEta = 0;
  double mPriorA = 0;
  double mPriorB = 0;
  Uniform mUniform;
};
