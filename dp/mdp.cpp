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

void InsertSorted(std::vector<int>& slot, int i) {
  slot.insert(std::lower_bound(slot.begin(), slot.end(), i), i);
}

void EraseSorted(std::vector<int>& slot, int i) {
  slot.erase(std::lower_bound(slot.begin(), slot.end(), i));
}

}  // namespace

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

  // Every slot can hold all n observations, so the moves made inside a
  // sweep only shift elements and never reallocate.
  mGroups.assign(static_cast<std::size_t>(std::max(n, 0)), std::vector<int>());
  mGroupOf.clear();
  mGroupOf.reserve(mGroups.size());
  for (int g = 0; g < n; ++g) {
    mGroups[g].reserve(static_cast<std::size_t>(n));
    mGroups[g].push_back(g);
    mGroupOf.push_back(g);
  }
  mnGroups = std::max(n, 0);
}

int mdp::AddGroup(int i) {
  const int h = mGroupOf[i];
  if (mGroups[h].size() == 1) return h;

  EraseSorted(mGroups[h], i);
  const int g = mnGroups;
  mGroups[g].clear();
  mGroups[g].push_back(i);
  mGroupOf[i] = g;
  ++mnGroups;
  return g;
}

void mdp::SwitchObservationToGroup(int i, int g) {
  const int h = mGroupOf[i];
  if (g == h) return;

  InsertSorted(mGroups[g], i);
  mGroupOf[i] = g;
  EraseSorted(mGroups[h], i);
  if (!mGroups[h].empty()) return;

  // Close the gap: the last group takes the number of the emptied one.
  const int last = mnGroups - 1;
  if (h < last) {
    std::swap(mGroups[h], mGroups[last]);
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
