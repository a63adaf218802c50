#include "dp/mdp.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "util/error.h"

namespace {

// The gamma shapes alpha + 1, a + G - 1 and the rate b - ln(eta) of the
// concentration update are only valid for these values; a setting outside
// them would feed an invalid shape to the generator or turn alpha negative.
void CheckSetting(bool ok, const char* key, const char* rule, double value) {
  if (ok) return;
  std::ostringstream line;
  line << key << " must be " << rule << " (got " << value << ")";
  Fail(line.str());
}

}  // namespace

void GroupSlots::Init(int n) {
  const std::size_t size = static_cast<std::size_t>(std::max(n, 0));
  mHead.resize(size);
  mTail.resize(size);
  mSize.assign(size, 1);
  mNext.assign(size, -1);
  mPrev.assign(size, -1);
  for (int g = 0; g < n; ++g) mHead[g] = mTail[g] = g;
}

void GroupSlots::Clear(int slot) {
  mHead[slot] = mTail[slot] = -1;
  mSize[slot] = 0;
}

void GroupSlots::PushBack(int slot, int i) {
  mPrev[i] = mTail[slot];
  mNext[i] = -1;
  if (mTail[slot] >= 0) mNext[mTail[slot]] = i; else mHead[slot] = i;
  mTail[slot] = i;
  ++mSize[slot];
}

void GroupSlots::Insert(int slot, int i) {
  int after = -1;  // the largest member below i
  for (int at = mHead[slot]; at >= 0 && at < i; at = mNext[at]) after = at;
  const int before = after >= 0 ? mNext[after] : mHead[slot];
  mPrev[i] = after;
  mNext[i] = before;
  if (after >= 0) mNext[after] = i; else mHead[slot] = i;
  if (before >= 0) mPrev[before] = i; else mTail[slot] = i;
  ++mSize[slot];
}

void GroupSlots::Erase(int slot, int i) {
  if (mPrev[i] >= 0) mNext[mPrev[i]] = mNext[i]; else mHead[slot] = mNext[i];
  if (mNext[i] >= 0) mPrev[mNext[i]] = mPrev[i]; else mTail[slot] = mPrev[i];
  mNext[i] = mPrev[i] = -1;
  --mSize[slot];
}

void GroupSlots::Swap(int a, int b) {
  std::swap(mHead[a], mHead[b]);
  std::swap(mTail[a], mTail[b]);
  std::swap(mSize[a], mSize[b]);
}

mdp::mdp() { Random::SeedFromClock(); }

void mdp::init(int n, double alpha, double alphaX, double a, double b) {
  CheckSetting(a > 0, "PriorAlphaa", "greater than 0", a);
  CheckSetting(b >= 0, "PriorAlphab", "0 or greater", b);
  CheckSetting(alpha >= 0, "alpha", "0 or greater", alpha);

  mnObservations = n;
  mConcentration = alpha;
  mEta = alphaX;
  mPriorA = a;
  mPriorB = b;

  mGroups.Init(n);
  mGroupOf.clear();
  for (int g = 0; g < n; ++g) mGroupOf.push_back(g);
  mnGroups = std::max(n, 0);
}

int mdp::AddGroup(int i) {
  const int h = mGroupOf[i];
  if (mGroups[h].size() == 1) return h;

  mGroups.Erase(h, i);
  const int g = mnGroups;
  mGroups.Clear(g);
  mGroups.PushBack(g, i);
  mGroupOf[i] = g;
  ++mnGroups;
  return g;
}

void mdp::SwitchObservationToGroup(int i, int g) {
  const int h = mGroupOf[i];
  if (g == h) return;

  mGroups.Erase(h, i);
  mGroups.Insert(g, i);
  mGroupOf[i] = g;
  if (!mGroups[h].empty()) return;

  // Close the gap: the last group takes the number of the emptied one.
  const int last = mnGroups - 1;
  if (h < last) {
    mGroups.Swap(h, last);
    for (int member : mGroups[h]) mGroupOf[member] = h;
  }
  --mnGroups;
}

void mdp::UpdateAlpha() {
  const double n = mnObservations - mnHeldOut;
  const double a = mPriorA;
  const double b = mPriorB;

  // eta ~ Beta(alpha + 1, n), as x / (x + y) of two unit-scale gammas
  const double x = Gamma(mConcentration + 1).Next();
  const double y = Gamma(n).Next();
  mEta = x / (x + y);

  // alpha | eta, G ~ pi Gamma(a + G, b - ln eta) + (1 - pi) Gamma(a + G - 1, b - ln eta)
  const double rate = b - std::log(mEta);
  const double s = a + (mnGroups - mnHeldOut);
  const double odds = (s - 1) / (n * rate);
  const double pi = odds / (1 + odds);
  const double shape = mUniform.Next() > pi ? s - 1 : s;
  mConcentration = Gamma(shape).Next() / rate;
}
