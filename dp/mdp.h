// Partition of the observations into the groups of a Dirichlet-process
// mixture, with its concentration alpha. The factor updates move
// observations between groups; group numbers stay 0..G-1 with no gaps.
#pragma once

#include <vector>

#include "util/random.h"

// The members of every group slot in increasing order, as doubly linked
// lists through one array per observation: O(n) storage whatever the
// partition, and moves that never allocate.
class GroupSlots {
 public:
  // A slot's members, read-only, in increasing order.
  class Members {
   public:
    class Iterator {
     public:
      Iterator(const GroupSlots* s, int at) : mSlots(s), mAt(at) {}
      int operator*() const { return mAt; }
      Iterator& operator++() {
        mAt = mSlots->mNext[mAt];
        return *this;
      }
      bool operator!=(const Iterator& o) const { return mAt != o.mAt; }
      bool operator==(const Iterator& o) const { return mAt == o.mAt; }

     private:
      const GroupSlots* mSlots;
      int mAt;
    };
    Members(const GroupSlots* s, int slot) : mSlots(s), mSlot(slot) {}
    Iterator begin() const { return {mSlots, mSlots->mHead[mSlot]}; }
    Iterator end() const { return {mSlots, -1}; }
    std::size_t size() const { return static_cast<std::size_t>(mSlots->mSize[mSlot]); }
    bool empty() const { return mSlots->mSize[mSlot] == 0; }
    // The k-th smallest member (k = 0, the group's key, costs nothing).
    int operator[](std::size_t k) const {
      int at = mSlots->mHead[mSlot];
      for (; k > 0; --k) at = mSlots->mNext[at];
      return at;
    }
    operator std::vector<int>() const {
      std::vector<int> v;
      for (int i : *this) v.push_back(i);
      return v;
    }

   private:
    const GroupSlots* mSlots;
    int mSlot;
  };

  // n slots, slot g holding observation g alone.
  void Init(int n);
  Members operator[](int slot) const { return {this, slot}; }
  std::size_t size() const { return mHead.size(); }
  void Clear(int slot);
  // Adds i after the members, which must all be smaller.
  void PushBack(int slot, int i);
  // Adds i in its place among the members.
  void Insert(int slot, int i);
  // Removes member i.
  void Erase(int slot, int i);
  void Swap(int a, int b);

 private:
  std::vector<int> mHead, mTail, mSize;  // per slot; -1 for none
  std::vector<int> mNext, mPrev;         // per observation; -1 for none
};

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
  // are spare.
  GroupSlots mGroups;
  std::vector<int> mGroupOf;
  double mConcentration = 0;
  double mEta = 0;
  double mPriorA = 0;
  double mPriorB = 0;
  Uniform mUniform;
};
