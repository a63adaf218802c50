// A search object built in memory, as Kova::LoadData would leave it: q
// continuous response rows, then P X variables over n observations, every
// observation kept.
#pragma once

#include <memory>

#include "evo/kovaevo.h"
#include "settings/model.h"
#include "util/random.h"

namespace testing_evo {

inline std::unique_ptr<KovaEvo> MakeEvo(int q, int P, int n, bool xMask) {
  auto evo = std::make_unique<KovaEvo>();
  Random::Set(0.3);  // the same data whatever the test's stream
  Normal normal;
  KovaEvo& e = *evo;
  e.mnResponses = e.mnContinuous = q;
  e.mnRows = q + P;
  e.mnObservations = n;
  e.mData.resize(q + P, n);
  for (int i = 0; i < q + P; ++i)
    for (int j = 0; j < n; ++j) e.mData(i, j) = 3 + i + normal.Next();
  e.mYMask.setZero(q, n);
  e.mWeights.setOnes(n);
  e.mbXMask = xMask;
  if (xMask) {
    e.mXMask.setZero(P, n);
    // A few masked entries per row, never the first three observations.
    for (int i = 0; i < P; ++i)
      for (int j = 3; j < n; ++j)
        if ((i * 7 + j * 3) % 5 == 0) e.mXMask(i, j) = 1;
  }
  return evo;
}

}  // namespace testing_evo
