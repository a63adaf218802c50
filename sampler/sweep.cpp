// One sweep of the Gibbs sampler, the MCMC loop around it, and the summary
// of the kept draws.
#include <cmath>
#include <iostream>
#include <sstream>
#include <string>

#include "sampler/kova.h"
#include "util/error.h"
#include "util/interrupt.h"
#include "util/progress.h"

namespace {

// Ends the run when an update has drawn a non-finite value: such a draw
// would spread to every later one and to the summary files.
void CheckDrawn(bool finite, const char* update, int iteration) {
  if (finite) return;
  SetFailSweep(0, nullptr);  // the line names the sweep and update itself
  Fail("Sweep " + std::to_string(iteration) + ": the " + update +
       " update drew a value that is not a finite number");
}

}  // namespace

void Kova::Iterate(int nLatent, int nH, int withPib2, int screening, double, int nonGaussian,
                   int inverseWishart, int iteration, int gPrior) {
  ManageHelperVariables(true, nLatent);
  // Every update below draws from its own substreams of this sweep.
  NewSweep(static_cast<std::uint32_t>(iteration));
  KovaResult& c = mCurrent;
  if (!screening) {
    SetFailSweep(iteration, "the factor update");
    if (gPrior)
      SampleFG(nLatent, nH, &mDP, nonGaussian);
    else if (nonGaussian)
      SampleF(nLatent, nH, &mDP, inverseWishart, iteration, nonGaussian);
    else if (inverseWishart)
      SampleF(nLatent, nH, &mDP, inverseWishart, iteration, 0);
    else
      SampleF(nLatent, nH);
    CheckDrawn(AllFinite(c.mF) && AllFinite(c.mT) && AllFinite(c.mG) &&
                   std::isfinite(mDP.mConcentration),
               "factor", iteration);
  }
  SetFailSweep(iteration, "the loadings update");
  SampleB(nLatent, nH, withPib2, screening, inverseWishart, gPrior);
  CheckDrawn(AllFinite(c.mA) && AllFinite(c.mTau) && AllFinite(c.mPib) &&
                 (!withPib2 || AllFinite(c.mPib2)),
             "loadings", iteration);
  // Under the g-prior nothing else pins a column's scale against its factor row.
  if (gPrior && !screening) {
    SetFailSweep(iteration, "the column scale update");
    SampleColumnScales(nLatent, nH, inverseWishart);
    CheckDrawn(AllFinite(c.mA) && AllFinite(c.mF) && AllFinite(c.mTau), "column scale",
               iteration);
  }
  // A response row and its own factor trade along a ridge that their
  // separate updates cross slowly: draw them as one block.
  if (!gPrior && !screening) {
    SetFailSweep(iteration, "the response block update");
    SampleResponseBlocks(nLatent, nH, withPib2, nonGaussian != 0, inverseWishart != 0);
    CheckDrawn(AllFinite(c.mA) && AllFinite(c.mF), "response block", iteration);
    if (!inverseWishart) {
      // X rows that take a response's own factor as theirs.
      SetFailSweep(iteration, "the response factor membership update");
      SampleFactorMembership(nLatent, nH, withPib2, nonGaussian != 0);
      CheckDrawn(AllFinite(c.mA) && AllFinite(c.mF) && AllFinite(c.mPsi),
                 "response factor membership", iteration);
      // Two rows whose noise is correlated share such a factor as a pair.
      SetFailSweep(iteration, "the response factor pair update");
      SamplePairMembership(nLatent, nH, withPib2, nonGaussian != 0);
      CheckDrawn(AllFinite(c.mA) && AllFinite(c.mF) && AllFinite(c.mPsi),
                 "response factor pair", iteration);
    }
    // Each factor's mean trades with every row's intercept.
    SetFailSweep(iteration, "the factor shift update");
    SampleFactorShifts(nLatent, nH, nonGaussian != 0, inverseWishart != 0);
    CheckDrawn(AllFinite(c.mA) && AllFinite(c.mF), "factor shift", iteration);
    // And each factor's scale against its loadings, where nothing fixes it.
    if (!inverseWishart) {
      SetFailSweep(iteration, "the factor scale update");
      SampleFactorScales(nLatent, nH, nonGaussian != 0);
      CheckDrawn(AllFinite(c.mA) && AllFinite(c.mF) && AllFinite(c.mTau), "factor scale",
                 iteration);
      // And a factor against a latent one, where only the sparsity of the
      // loadings tells a factor from its sum with another.
      SetFailSweep(iteration, "the factor shear update");
      SampleFactorShears(nLatent, nH, withPib2, nonGaussian != 0);
      CheckDrawn(AllFinite(c.mA) && AllFinite(c.mF), "factor shear", iteration);
      // And, when asked for, a response's own factor against a latent one,
      // which can take each other's variables wholesale.
      if (mbFactorSwaps) {
        SetFailSweep(iteration, "the factor swap update");
        SampleFactorSwaps(nLatent, nH, withPib2);
        CheckDrawn(AllFinite(c.mA) && AllFinite(c.mF) && AllFinite(c.mTau) && AllFinite(c.mPib),
                   "factor swap", iteration);
      }
    }
  }
  SetFailSweep(iteration, "the variance update");
  SamplePsi();
  CheckDrawn(AllFinite(c.mPsi), "variance", iteration);
  // A probit row's loadings and its latent values hold each other's scale:
  // move the two together, while the latent values are still current.
  if (!gPrior && !inverseWishart && !screening && mnBinary + mnCategorical > 0) {
    SetFailSweep(iteration, "the probit scale update");
    SampleProbitScales(nLatent, nH);
    CheckDrawn(AllFinite(c.mA) && AllFinite(c.mZ), "probit scale", iteration);
  }
  // A probit row's loading and its latent values hold each other in place:
  // move the loading with them integrated out, then draw them afresh.
  if (!gPrior && !screening && mnBinary + mnCategorical > 0) {
    SetFailSweep(iteration, "the probit inclusion update");
    SampleProbitInclusion(nLatent, nH, withPib2);
    CheckDrawn(AllFinite(c.mA), "probit inclusion", iteration);
  }
  // Held-out observations are predicted from the state this sweep leaves:
  // their factors from their predictive given it, then their responses and
  // masked X given those.
  if (!screening && !mHeld.mIndex.empty()) {
    SetFailSweep(iteration, "the held-out factor update");
    PredictHeldOut(nLatent, nH, nonGaussian != 0,
                   gPrior ? FactorBase::GPrior
                          : inverseWishart ? FactorBase::Wishart : FactorBase::Standard);
    CheckDrawn(AllFinite(c.mF), "held-out factor", iteration);
  }
  if (!screening) {
    SetFailSweep(iteration, "the latent response update");
    SampleZ(nLatent, nH);
    CheckDrawn(AllFinite(c.mZ), "latent response", iteration);
  }
  SetFailSweep(iteration, "the missing value update");
  SampleX(nLatent, nH);
  // Only the masked entries are drawn; the rest are data, finite when read.
  CheckDrawn(mImputedFinite, "missing value", iteration);
  SetFailSweep(0, nullptr);
}

void Kova::Run(int start, Model& model) {
  const int G = model.NonGaussianFactors;
  model.NonGaussianFactors = 0;
  const int D = (model.Evol != 0 && G != 0) ? 50 : 0;
  const int L = model.Burnin + model.nMCSamples + D;
  const bool chain = !mChain.name.empty();
  Progress progress = chain ? Progress(start, model.Burnin + D, L, nullptr)
                            : Progress::ForTerminal(start, model.Burnin + D, L);
  // The sweep of the latest checkpoint: a resumed run starts from one.
  int checkpointed = model.Checkpoint > 0 ? start : 0;
  int e = start;
  try {
    for (e = start + 1; e <= L; ++e) {
      if (mChain.stop != nullptr && mChain.stop->load(std::memory_order_relaxed)) return;
      StopIfInterrupted(e - 1, checkpointed);
      if (G != 0 && e > D) model.NonGaussianFactors = G;
      if (model.PrintIteration <= 1 || e % model.PrintIteration == 0) {
        if (chain) {
          // One write of both lines, so that the lines of chains running at
          // once do not break into each other.
          std::ostringstream lines;
          lines << mChain.name << ": MCMC iteration " << e << "\n"
                << mChain.name << ": Sparsity " << mSparsity << "\n";
          std::cout << lines.str() << std::flush;
        } else {
          progress.GiveWay();
          std::cout << "MCMC iteration " << e << "\n";
          std::cout << "Sparsity " << mSparsity << std::endl;
          progress.Update(e - 1);
        }
      }
      Iterate(model.NLatentFactors, model.NDesignVariables, model.PriorPiStandard, 0, model.alpha,
              model.NonGaussianFactors, model.InverseWishart, e, model.GPrior);
      if (e <= model.Burnin + D && e > model.Burnin + D - RangeSweeps(model.Burnin + D))
        mSums.WatchRange(mCurrent);
      if (e > model.Burnin + D) {
        mCurrent.mAlpha(0) = mDP.mConcentration;
        mSums.Accumulate(mCurrent, model.PriorPiStandard);
        if (mTraceStride > 0) RecordTrace();
        RecordDraw(e - (model.Burnin + D) - 1);
        if (e > L - model.History) {
          SaveHist(model.PriorPiStandard, mbHistStarted);
          mbHistStarted = 1;
        }
      }
      if (model.Checkpoint > 0 && e % model.Checkpoint == 0 && e < L) {
        SaveCheckpoint(kCheckpointFile, e, model);
        checkpointed = e;
      }
      progress.Update(e);
    }
  } catch (const Interruption& i) {
    // Stopped inside a history or checkpoint write of sweep e: the sweep
    // itself was done, and the checkpoint being written was discarded.
    if (i.sweep >= 0) throw;
    throw Interruption{i.signal, e, checkpointed};
  }
  progress.Finish();
  ReleaseSweepScratch();
  ChooseTracedIndicators();
  // A chain run beside others leaves its running sums to the pooling, which
  // summarises them: its own summary would use them up.
  if (chain) return;
  Summarise(model.NLatentFactors, model.NDesignVariables, model.nMCSamples,
            model.PriorPiStandard, 0);
}

void Kova::ReleaseSweepScratch() {
  ManageHelperVariables(false, 0);
}

void Kova::Accumulate(int, int, int withPib2) {
  mCurrent.mAlpha(0) = mDP.mConcentration;
  mSums.Accumulate(mCurrent, withPib2);
}

void Kova::Summarise(int, int nDesign, int nSamples, int withPib2, int screening) {
  // The sweeps' scratch goes before the summary is formed, and the running
  // sums become the summary in place, so the two are never held at once.
  ReleaseSweepScratch();
  mPosterior = std::move(mSums);
  mSums = KovaResult();
  mPosterior.BecomeSummary(nSamples, withPib2);
  if (!screening && nDesign > 1) {
    // Report the design rows as the design variables themselves, and the
    // design loadings per unit standard deviation of their variable.
    const Eigen::Index n = mPosterior.mF.cols();
    for (int i = 0; i < nDesign; ++i)
      for (Eigen::Index j = 0; j < n; ++j) mPosterior.mF(i, j) = mH(j, i);
    mCurrent.mTau = Var(mPosterior.mF);
    for (int o = 1; o < nDesign; ++o) {
      double& v = mCurrent.mTau(o);
      if (v == 0) v = 1e-9;
      mPosterior.mA.col(o) /= std::sqrt(v);
      if (!mPosterior.mIntervalA.Empty()) mPosterior.mIntervalA.DivideColumn(o, std::sqrt(v));
    }
  }
}
