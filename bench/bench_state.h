// Sampler states for the benchmarks: a simulated data set loaded into a Kova
// in memory (as LoadData would load it from files), initialised and run for
// a few warm-up sweeps, so every benchmark times an update on a state that
// looks like a chain under way rather than like its starting point.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "sampler/kova.h"
#include "settings/model.h"
#include "sim/simulate.h"
#include "util/random.h"

namespace kova_bench {

struct Size {
  Eigen::Index m;  // X variables
  Eigen::Index n;  // observations
  Eigen::Index k;  // latent factors
  // No masks and one inclusion probability per column rather than one per
  // loading: the sweep's own work, with the fewest draws the model allows.
  bool plain = false;
  bool operator==(const Size& o) const {
    return m == o.m && n == o.n && k == o.k && plain == o.plain;
  }
};

// The sampler plus the settings its sweeps are called with.
struct BenchState {
  Size size;
  Model model;
  std::unique_ptr<Kova> kova;
  int iteration = 0;

  int k() const { return model.NLatentFactors; }
  int nH() const { return model.NDesignVariables; }

  // One sweep with the Gaussian factor update.
  void Sweep() {
    kova->Iterate(k(), nH(), model.PriorPiStandard, 0, model.alpha, 0, 0, ++iteration, 0);
  }
};

// Sweeps run before any timing: 5 unless KOVA_BENCH_WARMUP says otherwise. A
// chain's share of loadings in falls slowly from its start (about 0.7 after 5
// sweeps at 10,000 x 500, 0.35 after 1,500), and the sweep's cost with it.
inline int WarmUpSweeps() {
  const char* given = std::getenv("KOVA_BENCH_WARMUP");
  return given ? std::max(0, std::atoi(given)) : 5;
}

// One binary and one continuous response, 10% of their entries missing, and
// 5% of the X entries masked (none of either when plain).
inline std::unique_ptr<BenchState> MakeState(const Size& size) {
  SimulationSettings s;
  s.mnObservations = size.n;
  s.mnX = size.m;
  s.mnFactors = size.k;
  s.mnBinary = 1;
  s.mnContinuous = 1;
  s.mResponseMask = size.plain ? 0 : 0.1;
  s.mXMask = size.plain ? 0 : 0.05;
  s.mSeed = 17;
  const SimulatedData d = Simulate(s);

  auto state = std::make_unique<BenchState>();
  state->size = size;
  Model& model = state->model;
  model.NObservations = static_cast<int>(size.n);
  model.NVariables = static_cast<int>(d.mData.rows());
  model.NBinaryResponses = s.mnBinary;
  model.NContinuousResponses = s.mnContinuous;
  model.NDesignVariables = 1;
  model.NLatentFactors = static_cast<int>(size.k);
  model.NonGaussianFactors = 0;
  // The rows on the chain's thread alone; BM_RowThreadsRatio sets its own.
  model.Threads = 1;
  if (size.plain) model.PriorPiStandard = 0;

  // A fixed seed keeps the constructor from reseeding from the clock, so the
  // states (and the work they cause) are the same on every run.
  Random::SetFixedSeed(1);
  state->kova = std::make_unique<Kova>();
  Kova& K = *state->kova;
  K.mnRows = model.NVariables;
  K.mnObservations = model.NObservations;
  K.mWeights = d.mWeights;
  K.mnExcluded = static_cast<int>((d.mWeights.array() == 0).count());
  K.mData = d.mData;
  K.ReformatData(model.NBinaryResponses, model.NCategoricalResponses, model.NSurvivalResponses,
                 model.NContinuousResponses);
  K.ReformatYMask(d.mYMask);
  K.mbXMask = !size.plain;
  if (!size.plain) K.mXMask = d.mXMask;
  K.mH = d.mH;
  K.mnControl = 0;

  K.Initialise(model, 0);
  for (int w = WarmUpSweeps(); w > 0; --w) state->Sweep();
  return state;
}

// The benchmarks of one size run one after another, so the last state built
// is kept and handed out again; a new size replaces it (the largest state
// holds several m x n matrices, too many to keep them all).
inline BenchState& StateFor(const Size& size) {
  static std::unique_ptr<BenchState> cached;
  if (!cached || !(cached->size == size)) {
    cached.reset();
    cached = MakeState(size);
  }
  return *cached;
}

}  // namespace kova_bench
