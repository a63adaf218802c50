// The Gibbs sampler of the sparse latent factor model Y = A F + E. It owns
// the data (through its base), the prior, the current draw and the running
// sums. The residual Y - A F is never stored: an m x n matrix beside the
// data would double the memory of a large fit, and keeping it current costs
// a pass over it per loadings column. The updates work from products of the
// data with the factors (Y F', W Y) instead, and from each row's squared
// norm, which changes only where a value of Y is drawn.
// Its member functions are spread over one file per update group.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "data/kovarawdata.h"
#include "dp/mdp.h"
#include "prior/inversewishart.h"
#include "prior/kovaprior.h"
#include "result/kovaresult.h"
#include "sampler/draws.h"
#include "sampler/rowshare.h"
#include "sampler/streams.h"
#include "settings/model.h"
#include "util/arrays.h"
#include "util/atomicfile.h"
#include "util/random.h"
#include "util/threadpool.h"

struct TableNames;

class Kova : public KovaRawData {
 public:
  // Seeds the random stream from the clock (unless a fixed seed is set).
  Kova();
  virtual ~Kova() = default;

  virtual void Initialise(Model& model, int newFactor);
  // Loads every input file in the fixed order; ends the run on failure.
  virtual void LoadData(Model& model);
  virtual void Iterate(int nLatent, int nH, int withPib2, int screening, double alpha,
                       int nonGaussian, int inverseWishart, int iteration, int gPrior);

  // ---- Sparse loadings ----
  virtual void SampleB(int nLatent, int nH, int withPib2, int screening, int inverseWishart,
                       int gPrior);
  // Draws loading (i, l) from the row conditional N(b, v) that
  // CalculateMeanVarBJ (or SetRowConditional) left for row i.
  virtual void SampleBij(int i, int l, double invS, int nH, double O, double& odds, double mu,
                         double& prob, int force, int withPib2, int isLastColumn, int screening,
                         int inverseWishart, int gPrior);
  void SetRowConditional(int i, double b, double v) {
    mLoad.mBjMean(i) = b;
    mLoad.mBjVar(i) = v;
  }
  void RankVariables(int from, int to, int start, bool mapToVariables);

  // ---- Factors ----
  void SampleF(int nLatent, int nH);
  // Factors under the Dirichlet-process mixture and/or the inverse-Wishart
  // covariance; every observation its own group when nonGaussian is 0.
  void SampleF(int nLatent, int nH, mdp* dp, int inverseWishart, int iteration, int nonGaussian);
  // Factors under the g-prior, with or without the mixture.
  void SampleFG(int nLatent, int nH, mdp* dp, int nonGaussian);

  enum class FactorBase { Standard, Wishart, GPrior };
  // Steps of the grouped factor update, separable for testing. Prepare forms
  // W, Q, every b_j and the factorisations of the base; false when there is
  // no factor row.
  bool PrepareGroupedFactors(int nLatent, int nH, FactorBase base);
  // log(alpha) plus the log marginal likelihood ratio of observation j under
  // a fresh atom against the atom 0.
  double LogNewGroupWeight(Eigen::Index j, double alpha);
  // A column of a row-major matrix, taken without copying.
  using StridedVector = Eigen::Ref<const Eigen::VectorXd, 0, Eigen::InnerStride<>>;
  // log(nPrime) plus the log likelihood ratio of observation j under the
  // atom lambda against the atom 0; quad is lambda' Q lambda / 2.
  double LogJoinWeight(Eigen::Index j, const StridedVector& lambda, double quad,
                       int nPrime) const;
  // One step of the assignment pass: observation j joins a group or opens
  // one, by the Polya urn against the partition of the others.
  void AssignObservation(mdp& dp, int j);
  // Largest relative error of the cached atoms and terms 1/2 lambda' Q lambda
  // that the next assignment step would use, against their exact values.
  double LargestAtomCacheError(const mdp& dp) const;
  void RedrawAtoms(mdp& dp);
  // Caches group h's atom, its smallest member's column, and its term.
  void CacheAtom(int h, int atom);
  // Index drawn with probabilities proportional to exp(logWeight[h]), from
  // one uniform u; 0 when every weight is 0.
  static int ChooseByLogWeight(std::vector<double>& logWeight, int count, double u);

  // ---- Factor scales under the g-prior ----
  // The g-prior ties the factors' prior precision to the loadings, so the
  // factor draw cannot tell the scale of a factor row from that of its
  // loadings column. The move multiplies factor row l by c, divides the
  // column's free loadings by c and its slab variance tau by c^2; the
  // loading fixed at 1 stays, so only the products in its row change.
  // ScaleConditional holds log p(w), w = log c, up to a constant.
  struct ScaleConditional {
    double tauShape = 0;  // a of tau's inverse-gamma prior
    double tauRate = 0;   // its b over the current tau
    bool anchored = false;  // the column has a loading fixed at 1, in row r
    int r = -1;
    // Row r over kept observations: sum of f^2, sum of residual times f;
    // and its psi.
    double S = 0, E = 0, psi = 1;
    // The g-prior's atoms: their number, and the sums over them of
    // (a_r' lambda) lambda_l and of lambda_l^2.
    double atoms = 0, P = 0, R = 0;
    // a_r' Q^-1 a_r, (Q^-1 a_r)_l and (Q^-1)_ll, with Q = A' Psi^-1 A.
    double alpha = 0, beta = 0, gamma = 0;
    double g = 1;
    double LogDensity(double w) const;
  };
  // The conditional of the scale of non-design column k (column nH + k),
  // given Q = A' Psi^-1 A of the current state; false when the move has
  // nothing to act on.
  bool ColumnScaleConditional(int nH, Eigen::Index k, const Matrix& Q, ScaleConditional& out);
  // One slice-sampling update of the scale of every non-design column
  // whose tau is drawn from its loadings.
  void SampleColumnScales(int nLatent, int nH, int inverseWishart);

  // ---- Response rows drawn with their own factor integrated out ----
  // For each response row r: its loadings but the one on its own factor
  // f_y from their conditional with f_y integrated out, then f_y given the
  // new row; groups of the mixture share one f_y. Not for the g-prior.
  void SampleResponseBlocks(int nLatent, int nH, int withPib2, bool mixture, bool wishart);
  // Moves each factor row by a constant on the kept observations, and every
  // row's intercept against it, by the exact conditional of that shift (the
  // likelihood does not change along it). Needs an intercept; not for the
  // g-prior.
  void SampleFactorShifts(int nLatent, int nH, bool mixture, bool wishart);
  // Births and deaths of X rows' loadings on each response's own factor,
  // with that factor integrated out; then the factor given every row. For
  // the standard normal base only.
  void SampleFactorMembership(int nLatent, int nH, int withPib2, bool mixture);
  // Births and deaths of pairs of X rows on each response's own factor, the
  // partner chosen by residual correlation, with that factor integrated out;
  // then the factor given every row. For the standard normal base only.
  void SamplePairMembership(int nLatent, int nH, int withPib2, bool mixture);
  // Scales each factor row on the kept observations by c, its loadings by
  // 1/c and its slab variance by 1/c^2, by the exact conditional of c. For
  // the standard normal base only.
  void SampleFactorScales(int nLatent, int nH, bool mixture);
  // Shears latent factor t along an earlier latent factor s, or a
  // response's own factor t along a latent factor s, on the kept
  // observations, f_t + c f_s, by Metropolis-Hastings with the column-s
  // loadings of the rows on factor t integrated out; a shear taken draws
  // those loadings given the new factors. For the standard normal base only.
  void SampleFactorShears(int nLatent, int nH, int withPib2, bool mixture);
  // A response's own factor y and a latent factor t trade places, f_y' =
  // s f_t and f_t' = s f_y (s = +-1) with the loadings and the columns'
  // slab variances and rho that go with them, by Metropolis-Hastings with
  // the loadings on y and t of the rows that cannot simply swap theirs (the
  // response rows, the anchors) integrated out; a swap taken draws those
  // loadings given the new factors. For the standard normal base only.
  void SampleFactorSwaps(int nLatent, int nH, int withPib2);
  // Whether the sweep makes that move (the FactorSwaps setting).
  bool mbFactorSwaps = false;
  struct SwapScratch {
    // The rows whose loadings on y and t a swap draws afresh (the response
    // rows and the anchors), each with y_i Fk' (a row of mV) formed once a
    // sweep, and the mask of each on every column.
    std::vector<int> mRows;
    Array2D<double> mV;
    Array2D<double> mFK;       // the factors with held-out columns zeroed, K x n
    Matrix mGram;              // Fk Fk'
  };
  SwapScratch mSwap;
  // Y Fk' of the current state, as the shear move reads it.
  const Array2D<double>& CurrentDataFactorProduct() {
    BringDataFactorProductCurrent(0);
    return mLoad.mP;
  }
  // Its scratch, and the steps of its target (public for their tests).
  struct ShearScratch {
    std::vector<int> mRows;     // the rows on the sheared factor t
    Eigen::Index mStride = 0;   // from one of ShearRows' vectors to the next
    Array1D<double> mFs;        // f_s on the kept observations, 0 elsewhere
    Eigen::VectorXd mGram;      // F f_s over the kept observations
  };
  ShearScratch mShear;
  // The move's vectors of a number per row, in mSweepShared: the move reads
  // none of the buffer's other tenants and they none of its vectors. Each
  // starts at a multiple of Eigen's alignment, so that their sums add in the
  // order they would in vectors of their own.
  struct ShearRows {
    using Row = Eigen::Map<Eigen::VectorXd, Eigen::AlignedMax>;
    // Per row of mRows: its residual without column s times f_s over the
    // kept observations (with column s for a row whose loading is not
    // redrawn), its loading on t, its psi and its loading on s before.
    Row mCross, mOnT, mPsi, mOld;
    Row mIsFree;                // 1 where the row's loading on s is free, else 0
    // A free loading's log odds of in are mBase + mSlope u^2 at u = f_s' e_i;
    // mXb and mSoftB = log(1 + exp(mXb)) at the cross before the shear, mXu
    // and mSoftU after it; mExp is Softplus's scratch.
    Row mBase, mSlope, mXb, mSoftB, mXu, mSoftU, mExp;
    // The redraw's probability of in, and the slab's mean and sd.
    Row mProb, mMean, mSd;
  };
  static constexpr Eigen::Index kShearRowVectors = 15;
  ShearRows ShearVectors();
  // Room in mSweepShared for ShearRows of `rows` rows.
  void SizeShearRows(Eigen::Index rows);
  // The log odds of in of each free loading of the rows on t, at the
  // cross before the shear, for the kept sum of squares S of f_s, the slab
  // variance tau of column s and its prior probability p of a loading in.
  void PrepareShearRows(double S, double tau, double p);
  // The rows' part of the log of the shear move's target at shear c against
  // c = 0, over the rows mShear holds for the pair, with S and p as above
  // (the factor prior's part, -c D - c^2 E / 2, is the caller's).
  double LogShearRows(double c, double S, double p);
  // e = exp(-|x|) and out = log(1 + exp(x)) of the first R entries of x.
  static void Softplus(Eigen::Index R, const Eigen::Ref<const Eigen::VectorXd>& x,
                       Eigen::Ref<Eigen::VectorXd> e, Eigen::Ref<Eigen::VectorXd> out);
  // Spike or slab of each free loading of the binary and categorical rows,
  // by Metropolis-Hastings with the rows' latent values integrated out; the
  // latent response update must follow before anything reads them. Not for
  // the g-prior.
  void SampleProbitInclusion(int nLatent, int nH, int withPib2);
  // Scales each probit row's latent values (of kept observations) and its
  // loadings together by the exact conditional of the scale. Not for the
  // g-prior or the inverse-Wishart prior.
  void SampleProbitScales(int nLatent, int nH);
  // The observations that tell probit row i something, with the side of 0
  // their latent value lies on (+1 or -1), into mBlock.mSigned; their count.
  Eigen::Index SignedObservations(Eigen::Index i);

  // ---- Held-out observations' factors (sampler/draws.cpp) ----
  // Held-out observations are predicted, not fitted: each one's non-design
  // factors are drawn from their predictive given the current loadings,
  // psi and base, and its observed X values alone, its responses and masked
  // X values integrated out. With Q_j = A_x' Psi_x^-1 A_x and
  // b_j = A_x' Psi_x^-1 (x_j - A_xH h_j) over those X rows, and P0 the
  // base's precision (I; Sigma^-1; g A' Psi^-1 A over every row):
  //   a new atom, weight alpha |P0|^1/2 |P0 + Q_j|^-1/2
  //     exp(b_j' (P0 + Q_j)^-1 b_j / 2), then f_j ~ N((P0 + Q_j)^-1 b_j,
  //     (P0 + Q_j)^-1);
  //   or kept group h's atom, weight n_h exp(b_j' lambda_h - lambda_h' Q_j lambda_h / 2).
  // `atoms` (K' x G) and `sizes` are the mixture's groups of kept
  // observations; G = 0 without the mixture. From the update's own
  // substreams, one per block of kBlockRows observations. Returns what
  // failed (the caller names the update), or nullptr.
  const char* DrawHeldOutFactors(int nH, Eigen::Index Kp, FactorBase base, double alpha,
                                 const Eigen::Ref<const Matrix>& atoms,
                                 const Eigen::Ref<const Eigen::VectorXd>& sizes);
  // The fit's draw of them, from its own state: called once the sweep's
  // last update of the loadings, psi, the kept factors and the base's
  // parameters is done, before the held-out responses and X are drawn.
  void PredictHeldOut(int nLatent, int nH, bool mixture, FactorBase base);

  // ---- Variances, latent responses, missing X ----
  void SamplePsi();
  void SampleX(int nLatent, int nH);
  void SampleZ(int nLatent, int nH);

  // ---- Run loop and output ----
  void Run(int start, Model& model);
  void Accumulate(int, int, int withPib2);
  // The summary of the running sums, which it uses up (the sums become the
  // summary in place).
  void Summarise(int nLatent, int nDesign, int nSamples, int withPib2, int screening);
  // Lets go of the sweeps' scratch.
  void ReleaseSweepScratch();
  // Adds the summary files to the run's result set and replaces the whole
  // set: nothing of it reaches its final name before this.
  void Save(int withPib2);
  // The same, with the named tables beside the summary files.
  void Save(const Model& model);
  // Adds the summary files and the named tables to `set`, which the caller
  // commits.
  void AddResults(FileSet& set, const Model& model);
  // Names of the fitted X rows, in their order.
  virtual std::vector<std::string> FittedXNames() const;
  void SaveHist(int withPib2, int append);
  // The history files SaveHist writes, by their plain names.
  std::vector<std::string> HistoryFiles(int withPib2) const;
  // Makes `set` the whole result of a run with one chain: the files and
  // chain directories an earlier run left in the working directory go in
  // the same commit, but for the history files this run has written.
  void ClaimRun(FileSet& set, int withPib2) const;
  // The dump of the current draw, replaced as one set.
  void SaveIter(int iteration);

  // ---- One chain of several ----
  // A chain run beside others writes its history and dump files into its
  // own directory, marks its progress lines with its name, leaves the
  // terminal's progress line alone (the chains would overwrite each other's),
  // and stops early once `stop` is set, when another chain has failed.
  struct ChainContext {
    std::string dir;   // empty: the working directory
    std::string name;  // empty: the only chain
    const std::atomic<bool>* stop = nullptr;
    // The threads its row passes run on (0: from the settings' Threads).
    int rowThreads = 0;
  };
  ChainContext mChain;
  // The file `name` of this chain: inside its directory, if it has one.
  std::string ChainFile(const std::string& name) const {
    return mChain.dir.empty() ? name : mChain.dir + "/" + name;
  }

  // ---- Rows shared with other processes (sampler/rowshare.h) ----
  // Null: this process holds every row. Otherwise set before Initialise,
  // the data loaded as this process's rows (mnFirstRow, mnOwnRows); the
  // share outlives the fit.
  RowShare* mShare = nullptr;
  // Once the fit is summarised: lets go of the data rows and the running
  // sums, which the writing of a shared fit reads neither of (the data's
  // shape stays), to make room for the rows' summary on its way.
  void ReleaseSummarisedRows();
  // This process's rows of the summary and of the trace, for the process
  // that writes the results: a small head (its rows, the trace's indicator
  // rows), and the body (the summary's row arrays, psi, the trace of psi),
  // which is sent a piece at a time: its length, and its numbers
  // [at, at + count) into out.
  void PackRowShareHead(std::vector<double>& head) const;
  std::size_t RowShareBodyLength() const;
  void RowShareBody(std::size_t at, std::size_t count, double* out) const;
  // Fills `piece` with the next piece of part p's body (p from 1), or
  // leaves it empty at the body's end.
  using RowSharePiece = std::function<void(std::size_t p, std::vector<double>& piece)>;
  // On the process that writes the results (part 0), once every process has
  // summarised: the summary and trace of every row from its own and the
  // other parts' (their heads in part order, their bodies read a piece at
  // a time), so that the result files are written as a single process
  // writes them.
  void JoinRowShares(const std::vector<std::vector<double>>& heads, const RowSharePiece& piece);

  // ---- Draws kept for the convergence diagnostics ----
  // Sizes the record of the traced scalars for a run of nKept kept draws,
  // thinned as util::Thin would thin them: every ThinningStride-th kept
  // draw from the first (at most 1,000 of them, fewer for a fit with very
  // many rows), so nothing is allocated while the chain runs.
  // Traced: psi of every row, every loading of the response rows, the
  // inclusion probability of every factor column, and alpha; then the 0/1
  // inclusion draws of the loadings on non-design columns that matter most
  // (sampler/trace.cpp says which). A chain whose record is `pooled` with
  // other chains' keeps every indicator row it filled, for the pooling to
  // choose from; else the record keeps only the chosen ones.
  void StartTrace(int nKept, bool pooled = false);
  // Names of the traced scalars, in the order of the record's rows.
  std::vector<std::string> TracedNames(const TableNames& names) const;
  // One row per traced scalar, one column per thinned draw; empty without
  // StartTrace.
  Eigen::MatrixXd mTraced;
  // The last rows of mTraced are inclusion indicators: the loading each
  // one traces, as i * K + l, or -1 for a row no loading has taken.
  std::vector<Eigen::Index> mTracedLoadings;
  // The first thinned draw at which a loading found every indicator row
  // taken (-1: none did); from then on a loading without a row may have
  // been included.
  std::ptrdiff_t mTraceFullAt = -1;

  // ---- Posterior draws kept for predictions (sampler/draws.cpp) ----
  // Starts the record of this chain's kept draws (chain `chain`, nKept kept
  // draws): written to a working file from the first kept draw, or, after
  // a checkpoint's ResumeDraws, continued; its stride is set at the first
  // kept draw from its size, so that the record stays within its cap. A
  // `managed` record's working file is left to the caller when the run
  // fails; otherwise it is removed then, unless the run checkpoints.
  void StartDraws(const Model& model, int nKept, int chain = 0, bool managed = false);
  // Appends kept draw `kept` (counted from 0 at the first kept sweep) when
  // thinning keeps it.
  void RecordDraw(std::ptrdiff_t kept);
  // Adds the finished record to the run's result set, by its final name.
  void PlaceDraws(FileSet& set);
  // The record's length in bytes, -1 before its first draw; and, for a
  // resumed run, the record cut back to that length.
  std::int64_t DrawsLength() const;
  void ResumeDraws(std::int64_t length, const std::string& checkpoint);
  // Makes this sampler the holder of new observations to predict from a
  // record of `layout`: x holds their values of the fit's X rows (in the
  // fit's order, as read), every observation held out, every response hidden.
  void SetUpPrediction(const DrawsLayout& layout, const Array2D<double>& x,
                       const std::vector<std::string>& observations, int draws);
  // Takes `draw` as the fit's state and draws every observation's factors
  // from its predictive given its X alone, then its responses; adds the
  // result to the running sums. `index` numbers the draw's substreams.
  void PredictFromDraw(const DrawsLayout& layout, const PosteriorDraw& draw, std::uint32_t index);
  struct DrawsRecord {
    DrawsRecord() = default;
    DrawsRecord(const DrawsRecord&) = default;
    DrawsRecord& operator=(const DrawsRecord&) = default;
    ~DrawsRecord();
    bool active = false, written = false, capped = false, keep = false, placed = false;
    std::string file;  // the working file
    DrawsLayout shape;
    // Kept draws in all, the stride, bytes written, the cap, and the length
    // a checkpoint gave back (-1: none).
    std::int64_t kept = 0, stride = 0, bytes = 0, cap = 0, resumed = -1;
    // The small parts of the last draw, kept so that the next draw writes
    // into their memory.
    std::vector<double> covariance, sizes, atoms;
  };
  DrawsRecord mDraws;

  // ---- Checkpoint ----
  // The file a plain run with `Checkpoint` > 0 keeps its state in.
  static constexpr const char* kCheckpointFile = "kova.checkpoint";
  // Replaces `file` whole with the state after sweep `sweep`.
  void SaveCheckpoint(const std::string& file, int sweep, const Model& model);
  // Restores the state SaveCheckpoint wrote for these settings and data, and
  // cuts the history files back to their length then; returns its sweep.
  // Ends the run with one line for a missing, damaged or foreign file.
  int LoadCheckpoint(const std::string& file, const Model& model);
  // Fingerprints of what shaped the state: every setting, and the data.
  static std::uint64_t SettingsFingerprint(const Model& model);
  std::uint64_t DataFingerprint() const;

  // ---- Initialisation ----
  // Sizes (or releases) the per-run scratch of every update, so that no
  // update allocates inside a sweep.
  void ManageHelperVariables(bool allocate, int);
  // The threads the row passes (loadings, variances, imputed X, the rows'
  // sums) share, the chain's own included: its blocks of kBlockRows rows
  // run side by side, each from its own substream, and their sums are
  // reduced in block order, so the draws do not depend on this number.
  // Starts the pool's threads (outside any sweep); 1: no pool.
  void SetRowThreads(int threads);
  int RowThreads() const { return mPool ? mPool->Threads() : 1; }
  // tau = the sample variance of each factor row (1e-9 for a constant row;
  // 1 for the non-design rows when asked), then every row but 0 scaled to
  // unit variance with its loadings column scaled back; when asked, a
  // non-design row that is all zero keeps its column as it is.
  void StandardiseFactors(int nH, bool unitNonDesignTau, bool keepZeroRowColumns = false);
  // The last steps of every initialisation: scratch buffers, accumulators
  // restarted at zero, imputed X block, and the current draw's sizes.
  void FinishInitialise(const Model& model, int k);
  // Rows of the categorical level counts: each categorical response's
  // levels, one more than its indicator rows.
  int LevelRows() const;
  // Sizes the current draw's predictions (linear predictors, signs, levels).
  void SizePredictions();

  // The draw, the running sums and the summary; the prior and the mixture
  // partition.
  KovaResult mCurrent;
  KovaResult mSums;
  KovaResult mPosterior;
  KovaPrior mPrior;
  mdp mDP;
  double mSparsity = 0;
  // ---- Random substreams of the updates ----
  // Starts sweep `sweep` (0: the start of a fit): every update's substreams
  // are those of this sweep.
  void NewSweep(std::uint32_t sweep) {
    mSweep = sweep;
    mUpdatesBegun = 0;
  }
  // Starts update u: opens block `block` of its substreams in this sweep. An
  // update that has already run in this sweep (a caller driving the updates
  // one by one, as tests do) gets a sweep number of its own from 2^31 up,
  // which no run reaches, so a repeated call never repeats its draws.
  void BeginUpdate(streams::Update u, std::uint64_t block = 0) {
    const std::uint32_t bit = std::uint32_t{1} << u;
    mStreamSweep = (mUpdatesBegun & bit) != 0 ? mLooseSweep++ : mSweep;
    mUpdatesBegun |= bit;
    OpenBlock(u, block);
  }
  // Opens block `block` of update u in the sweep of the latest BeginUpdate.
  void OpenBlock(streams::Update u, std::uint64_t block) const {
    Random::Substream(mStreamSweep, u, block);
  }
  // Row i of the modelled data Y: the latent or completed responses for a
  // response row (the data themselves when a screening chain holds them
  // there), the X data with the current imputations for an X row.
  Eigen::Ref<const Eigen::RowVectorXd> ModelledRow(Eigen::Index i) const {
    if (i >= mnResponses) return mData.row(i);
    return mResponsesAtData ? mData.row(i) : mCurrent.mZ.row(i);
  }
  // The residual Y - A F, formed whole: for checks and tests, never inside
  // a sweep.
  Array2D<double> Residual() const;
  // Row i of the residual, formed into mRowWork (every observation).
  void ResidualRow(Eigen::Index i);
  // Sum of squares over kept observations of row i of the residual, from
  // the row itself; the second form works in `work` (n values), so that
  // rows can be summed on several threads.
  double ResidualRowSquares(Eigen::Index i);
  double ResidualRowSquares(Eigen::Index i, Array1D<double>& work) const;
  // Each row's squared norm over kept observations, as the sweep keeps it;
  // and each row's residual sum of squares as the loadings update (and the
  // scale move after it) left it, which the variance update then reads.
  const Array1D<double>& RowNorms() const { return mRowNorm; }
  const Array1D<double>& ResidualSquares() const { return mPsiQ; }
  // Recomputes every row's squared norm over kept observations; needed
  // after Y was changed other than by a draw (a new fit, a restored state).
  void RefreshRowNorms();
  // True when the response rows of Y are the data and no latent response is
  // drawn (a screening chain).
  bool mResponsesAtData = false;
  // Rows a screening chain updates; the ranking RankVariables leaves.
  std::vector<int> mScreenIndex;
  std::vector<int> mRankIndex;
  std::vector<double> mRankValue;
  // The run's result files written so far, held back until Save; a run that
  // fails removes them and leaves the previous results as they were.
  FileSet mOutput;

 private:
  Uniform mUniform;
  Normal mNormal;
  // The sweep of NewSweep, the updates begun in it (a bit per update id),
  // the sweep word of the latest BeginUpdate, and the next sweep word for a
  // repeated update.
  std::uint32_t mSweep = 0, mUpdatesBegun = 0, mStreamSweep = 0;
  std::uint32_t mLooseSweep = std::uint32_t{1} << 31;
  int mbHistStarted = 0;
  // Kept draws seen by RecordTrace, and its thinning stride (0: no trace).
  std::ptrdiff_t mTraceSeen = 0;
  std::ptrdiff_t mTraceStride = 0;
  // The loadings given an indicator row, (i K + l, row) sorted by loading:
  // at most the record's indicator rows, where a table of every loading
  // would hold m K. Then the rows taken, and whether the record keeps every
  // one of them.
  std::vector<std::pair<Eigen::Index, int>> mIndicatorRow;
  std::ptrdiff_t mIndicatorsTaken = 0;
  bool mTracePooled = false;
  // Copies the current draw's traced scalars when this kept draw is one
  // that thinning keeps.
  void RecordTrace();
  // At the end of a chain run alone: keeps only the indicator rows chosen
  // to be diagnosed.
  void ChooseTracedIndicators();

  // The substream block word of this process's row block b: blocks are
  // numbered over every row of a shared fit.
  std::uint64_t RowBlockWord(Eigen::Index b) const {
    return static_cast<std::uint64_t>(mShare ? mShare->FirstBlock() + b : b);
  }
  Eigen::Index AllRows() const { return mShare ? mShare->AllRows() : mnRows; }
  // This process's own rows, which its row passes draw and its sums over
  // the rows count: from OwnFrom() on. The response rows a later process
  // holds ahead of them are copies, drawn by the first process and sent on
  // (ShareResponseRows), and counted by it alone.
  Eigen::Index OwnFrom() const { return mnLeadRows; }
  Eigen::Index OwnBlocks() const {
    return (mnRows - mnLeadRows + streams::kBlockRows - 1) / streams::kBlockRows;
  }
  // Row i of the data file, of this process's row i.
  Eigen::Index FileRowOf(Eigen::Index i) const {
    return i < mnLeadRows ? i : i - mnLeadRows + (mShare ? mShare->FirstRow() : 0);
  }
  // This process's row of data-file row r, or -1 when it holds no own copy.
  Eigen::Index OwnRowOf(Eigen::Index r) const {
    const Eigen::Index i = r - (mShare ? mShare->FirstRow() : 0) + mnLeadRows;
    return i >= mnLeadRows && i < mnRows ? i : -1;
  }
  // The response rows' loadings, inclusion probabilities and residual sums
  // of squares (or, without `loadings`, their psi) as the first process
  // drew them, onto every process sharing the rows.
  void ShareResponseRows(bool loadings);
  // Sums over the processes sharing the rows, through mShareBuffer (sized
  // once per run); nothing for a process that holds every row.
  void SumOverRows(double* values, Eigen::Index count) {
    if (mShare) mShare->Sum(values, count);
  }
  std::vector<double> mShareBuffer, mShareGathered;
  // With response rows: room for the runs of a list of rows over every
  // process (SharedPartner).
  std::vector<double> mShareRows;
  // The lists of the rows on and off a response factor, over the processes
  // sharing the rows, name each row by an entry: process p's k-th row in is
  // entry mListFrom[p] + k, and its j-th row out entry mListFrom[P + p] + j
  // after every row in (P processes; mListFrom[2 P] the end). The entries
  // are in row order, as a single process lists the rows, and only the
  // process holding a row knows which it is: its rows in and out, in order,
  // are mOwnIn and mOwnOut. Only counts cross.
  std::vector<Eigen::Index> mListFrom;
  std::vector<int> mOwnIn, mOwnOut;
  // The free X rows of response column y, in (a loading on it) and out,
  // over every process, as such entries.
  void SplitSharedFreeRows(Eigen::Index y, int nH, std::vector<int>& in, std::vector<int>& out);
  // The process holding list entry e, and this process's row of it (-1
  // when another holds it).
  int EntryPart(Eigen::Index e) const;
  Eigen::Index EntryRow(Eigen::Index e) const;
  // The partner of a pair birth (SamplePairMembership) on shared rows.
  int SharedPartner(int pick, double u, double psiLo,
                    const std::function<double(double, double, double)>& logWeight);
  // The numbers of a proposal that moves list entry `row` (its loading,
  // psi and kept sum of squares without f_y, and its G group sums in
  // mBlock's mGroupResidual), from the process holding it to all.
  void SendRowProposal(Eigen::Index row, Eigen::Index G, double& a, double& psi, double& SS);
  // The segments of this process's body (sampler/rowjoin.cpp).
  template <class Segment>
  void EachBodySegment(Segment&& segment) const;
  // Keeps, of the trace's indicator rows from row r on, only those that
  // util::ChooseIndicators picks.
  void KeepChosenIndicators(Eigen::Index r);
  // The traced scalars before the indicator rows: psi of every row, the
  // response rows' loadings row by row, each column's inclusion
  // probability, alpha.
  static Eigen::Index TracedCount(Eigen::Index m, Eigen::Index q, Eigen::Index K) {
    return m + q * K + K + 1;
  }
  // The indicator rows a record can fill.
  static std::ptrdiff_t IndicatorRows();

  // Per-run scratch shared by several updates.
  Array1D<double> mKeep;       // 1 for a kept observation, 0 for a held-out one
  Array1D<double> mRowWork;    // one value per observation
  Array1D<double> mPsiQ;       // residual sum of squares per row, over kept observations
  // mPsiQ holds the current state's sums: the loadings update leaves them
  // and the variance update uses them once; otherwise they are recomputed.
  bool mPsiQCurrent = false;
  Array1D<double> mRowNorm;    // squared norm of each row of Y over kept observations
  // Masked X entries of kept observations: row (X index) and observation,
  // by rows; where each block of kBlockRows X rows starts in it (one more
  // than the blocks: the end), and whether each block's imputations were
  // all finite.
  std::vector<std::pair<int, int>> mMaskedX;
  std::vector<std::size_t> mMaskedXBlock;
  std::vector<char> mBlockFinite;
  Array2D<double> mFT;         // the factors by observation, n x K, for the imputations
  bool mImputedFinite = true;  // every imputation of the latest SampleX was finite

  // ---- Sparse loadings: scratch and steps ----
  // What the row pass gathers of one column for the column's own draws.
  struct ColumnTally {
    double x = 0;         // 1 / S, S = the kept squared norm of the factor row
    double logOdds = 0;   // log prior odds of a free loading being in
    bool empty = false;   // an all-zero factor row: the column is emptied
    int nIncl = 0, nPi = 0, nFixed = 0;
    double Q = 0;         // sum of the squared loadings that are in
    int best = -1;        // the free row with the smallest odds while none is in
    double bestOdds = 0;
  };
  struct LoadingsScratch {
    Array1D<double> mBjMean;     // each row's conditional mean of the loading
    Array1D<double> mBjVar;      // and its conditional variance
    Array1D<double> mBjOld;      // and its loading before the draw
    Array1D<double> mFKept;      // a factor row times mKeep (the kept sums)
    // Over kept observations: Fk = F with held-out columns zeroed, K x n;
    // P = Y Fk', G = F Fk' and C = (Y - A F) Fk' = P - A G, kept current
    // through the pass by rank-one corrections of changed rows (C by rows,
    // so that a changed row's correction is contiguous; it lives in
    // mSweepShared). The shear move, later in the sweep, reads P as the
    // moves since have left it.
    Array2D<double> mFK;
    Array2D<double> mP;
    Matrix mG;
    // A free loading's posterior odds of inclusion, their probability, and
    // the mean and sd of its slab, for a block of rows of the column at once.
    Array1D<double> mSlabOdds, mSlabProb, mSlabMean, mSlabSd;
    std::vector<ColumnTally> mColumns;
    // Each row block's tallies of every column (block b's K at b * K), which
    // the pass reduces into mColumns in block order.
    std::vector<ColumnTally> mBlockTallies;
    // P kept for the shear move through the moves after the loadings pass:
    // a factor row they shift by d on the kept observations or scale by c
    // changes its column of P by d (Y keep) or c times, so column l is
    // mPScale_l P_l + mPShift_l (Y keep) until it is brought current; a
    // column whose factor row was drawn afresh is formed again. mPCurrent
    // is false once anything else has changed Y or F.
    Eigen::VectorXd mPScale, mPShift;
    std::vector<char> mPRedrawn;
    bool mPCurrent = false;
    Array1D<double> mYKeep;      // Y times mKeep, formed with P, for the shifts
    Array1D<double> mPColumn;    // a column of P formed again
  };
  LoadingsScratch mLoad;
  // What the moves after the loadings pass tell the tracked P.
  void ProductRowScaled(Eigen::Index l, double c) {
    if (!mLoad.mPCurrent) return;
    mLoad.mPScale(l) *= c;
    mLoad.mPShift(l) *= c;
  }
  void ProductRowShifted(Eigen::Index l, double d) {
    if (mLoad.mPCurrent) mLoad.mPShift(l) += d;
  }
  void ProductRowRedrawn(Eigen::Index l) {
    if (mLoad.mPCurrent) mLoad.mPRedrawn[static_cast<std::size_t>(l)] = 1;
  }
  // Every response's own factor row, which the response moves draw afresh.
  void ProductResponseRowsRedrawn(int nH) {
    for (int r = 0; r < mnResponses; ++r) ProductRowRedrawn(nH + r);
  }
  // The row threads: null for one (the chain's own); and each thread's row
  // of n values for the rows' sums.
  std::unique_ptr<ThreadPool> mPool;
  std::vector<Array1D<double>> mThreadRow;
  // Calls body(block, thread) for blocks 0 .. blocks - 1 of a row pass: on
  // the row threads when there are several, else here in order.
  template <class Body>
  void ForRowBlocks(Eigen::Index blocks, Body&& body) {
    if (mPool) {
      mPool->Run(blocks, body);
      return;
    }
    for (Eigen::Index b = 0; b < blocks; ++b) body(b, 0);
  }
  // The pass over row block `block` of every non-empty column, its tallies
  // into mLoad.mBlockTallies.
  void LoadingsBlock(Eigen::Index block, int K, int nH, int withPib2, int screening,
                     int inverseWishart, int gPrior);
  // The conditionals N(b, v) of rows from .. from + count - 1 of column l.
  void CalculateMeanVarBJ(int l, double x, Eigen::Index from, Eigen::Index count);
  // The odds and slab of rows from .. from + count - 1 of column l, from
  // their conditionals and the prior log odds of a loading being in.
  void SlabOdds(int l, double logPriorOdds, Eigen::Index from, Eigen::Index count);
  // A free loading (i, l) whose odds SlabOdds has formed: spike or slab by
  // its posterior probability, then its own pi given it.
  void DrawFreeLoading(int i, int l, int withPib2) {
    KovaResult& c = mCurrent;
    const double P = mLoad.mSlabProb(i);
    c.mPostPib(i, l) = P;
    const double a = mUniform.Next() <= P ? mLoad.mSlabMean(i) + mLoad.mSlabSd(i) * mNormal.Next()
                                          : 0.0;
    c.mA(i, l) = a;
    if (withPib2) c.mPib2(i, l) = mPrior.SamplePiIJ(l, a, c.mPib(l));
  }
  // SampleBij for a row whose odds SlabOdds has formed; gives the loading's
  // mask code.
  int DrawBij(int i, int l, int nH, double& odds, double mu, double& prob, int force,
              int withPib2, int isLastColumn, int screening, int inverseWishart, int gPrior);
  // Row i of C after loading (i, l) changed by d. A plain loop: at K of a
  // few dozen, Eigen's peeling of an unaligned dynamic vector costs more than
  // the arithmetic (the loop vectorises alike), and this runs per loading.
  void CorrectRow(Eigen::Index i, int l, double d) {
    const Eigen::Index K = mLoad.mG.rows();
    double* ci = mSweepShared.data() + i * K;
    const double* g = mLoad.mG.col(l).data();
    for (Eigen::Index k = 0; k < K; ++k) ci[k] -= d * g[k];
  }
  // Empties column l of the loadings (an all-zero factor row).
  void EmptyColumn(int l, int nH, int withPib2);
  // Forms Fk, G, P and C, and each column's x and prior odds, for the pass.
  void FormLoadingStatistics(int withPib2);
  // Forms Fk and P = Y Fk' alone, and starts tracking P.
  void FormDataFactorProduct();
  // P = Y Fk' of the current state: from the loadings pass's P and what
  // the moves since have told it, or formed again when something else has
  // changed Y or F since. Columns before `from` (which the caller does not
  // read) are left to be formed when they are wanted.
  void BringDataFactorProductCurrent(Eigen::Index from = 0);
  // Y or F changed other than through the tracked moves.
  void ForgetDataFactorProduct() {
    mLoad.mPCurrent = false;
    std::fill(mBlock.mYtFormed.begin(), mBlock.mYtFormed.end(), 0);
  }
  // Gives a column the row pass left empty its one loading (t.best, a row
  // of the data file), drawn on the process that holds the row from the
  // column's own substream.
  void ForceLoading(int l, int nH, int withPib2, int screening, int inverseWishart, int gPrior);
  // Adds the column tallies of the other processes sharing the rows.
  void ShareColumnTallies(int K);
  // Draws the column's inclusion probability and slab variance.
  void CloseColumn(int l, int nH, int withPib2, int screening, int inverseWishart, int gPrior);
  // Every row's residual sum of squares from P, C and the row norms; a row
  // where the difference loses too many digits is summed from its residual.
  void LoadingResidualSquares();

  // ---- Gaussian factors: scratch (W and b are shared with the grouped update) ----
  struct FactorScratch {
    Array1D<double> mInvPsi;     // 1 / psi per row
    // W = A' Psi^-1 on the non-design columns, K' x m, lives in mSweepShared.
    Matrix mFWH;                 // W times the design columns of A, K' x nH
    Matrix mFS;                  // I + A' Psi^-1 A, K' x K'
    Array2D<double> mFB;         // per observation, the factor posterior's b, K' x n
    Array2D<double> mFZ;         // normal draws, then factor changes, K' x n
    Eigen::LLT<Matrix> mFChol;
  };
  FactorScratch mFact;

  // The loadings pass's C (m x K, by rows), the factor updates' W (K' x m,
  // by rows) and the shift move's non-design loadings by columns (m x K')
  // are each formed and read within one update, none reads another's and
  // none is read in a later sweep: one buffer of the largest holds whichever
  // update runs. Eigen's own alignment, so that the views vectorise as the
  // arrays did.
  Array1D<double> mSweepShared;
  using SharedView = Eigen::Map<Array2D<double>, Eigen::AlignedMax>;
  SharedView LoadingsC() { return SharedView(mSweepShared.data(), mnRows, mLoad.mG.rows()); }
  SharedView FactorW(Eigen::Index Kp) { return SharedView(mSweepShared.data(), Kp, mnRows); }
  Eigen::Map<Matrix, Eigen::AlignedMax> ShiftColumns(Eigen::Index Kp) {
    return Eigen::Map<Matrix, Eigen::AlignedMax>(mSweepShared.data(), mnRows, Kp);
  }

  // ---- Response blocks: scratch ----
  struct ResponseBlockScratch {
    std::vector<int> mGroup;     // each observation's group, -1 for a held-out one
    Array2D<double> mFK;         // the factors with held-out columns zeroed, K x n
    Array1D<double> mBeta;       // per observation, sum of a_iy e_ij / psi_i
    Array1D<double> mResidual;   // row r's residual, marginal or without f_y
    // Y' t for each response's own factor y, t_i = a_iy / psi_i over every
    // row (a row per response), and the t it holds: while Y is unchanged (as
    // through the response moves), a gather adds only the rows whose t has
    // changed since, where it would walk every row on y again.
    Array2D<double> mYt, mYtWeight;
    std::vector<char> mYtFormed;
    Array1D<double> mDelta;      // the change of f_y
    Eigen::VectorXd mCoef, mCross;
    // Per group: members, mean and variance of f_y without row r, kappa,
    // the sum of the row's residual over the members, and the new f_y.
    Eigen::VectorXd mCount, mMean, mWeight, mKappa, mGroupResidual, mDraw;
    Matrix mSums, mScaled;       // per group, the members' factor sums (and times kappa)
    Matrix mGamma;               // the marginal's Gram matrix of the row's factors
    Matrix mOmega;               // inverse of the factor covariance
    std::vector<int> mIn;        // the row's included loadings, drawn jointly
    std::vector<int> mRowsIn, mRowsOut;  // the free X rows on a factor, in and out
    // The pair move: the second row's residual without f_y and its group
    // sums, the group sums B_h without either row, a residual on the kept
    // observations, its products with the factors and with every X row's
    // residual without f_y (two rows' worth), and the partner weights of
    // the rows out.
    Array1D<double> mResidual2, mKeptResidual;
    Eigen::VectorXd mGroupResidual2, mPairBase, mPairCoef, mPairDot, mPairDot2, mPairWeight;
    // A probit row's informative observations and their signs; the linear
    // predictor without the loading being moved, and that factor, on them.
    std::vector<int> mSigned;
    Array1D<double> mSign, mOthers, mFactor;
    // The shift and scale moves: the intercepts, their prior precisions and
    // means (the non-design loadings by columns live in mSweepShared); each
    // column's scale.
    Eigen::VectorXd mIntercept, mInvVar, mPriorMean, mScale;
    Matrix mJoint;               // their posterior precision, factorised in place
    Eigen::VectorXd mJointMean;
    Eigen::LLT<Matrix> mSigma;
    // The response blocks' change of each response's own factor, F (kept)
    // times it before it, its squared norm, and the factor row before it:
    // the X rows' sums of squares follow every change in one walk down
    // the rows once the blocks are drawn.
    std::vector<Array1D<double>> mDeltas;
    std::vector<Eigen::VectorXd> mDeltaCoefs;
    Eigen::VectorXd mDeltaSquares;
    Array2D<double> mFactorsBefore;
  };
  ResponseBlockScratch mBlock;
  // The sums of squares of the rows on response r's own factor y after the
  // change the block left in mBlock.mDelta: the response rows' at once, the
  // X rows' kept for XRowSquaresAfterBlocks.
  void RowSquaresForBlockChange(int r, Eigen::Index y, Eigen::Index K);
  // The X rows' sums of squares after the changes of every response block,
  // each change in turn, as each block would have left them.
  void XRowSquaresAfterBlocks(int nH, Eigen::Index K);
  // The log marginal likelihood of the rows on a factor with the factor
  // integrated out, up to what a change of one row's loading leaves alone,
  // after that row's loading changes by d from group sums `base` (its
  // variance psi; the row's group residual sums in mGroupResidual).
  double LogFactorMarginal(double lambda, Eigen::Index G, double d, double psi,
                           const Eigen::VectorXd& base) const;
  // The same after two rows' loadings change by d and d2 from group sums
  // `base` (the rows' group residual sums in mGroupResidual and
  // mGroupResidual2).
  double LogPairMarginal(double lambda, Eigen::Index G, const Eigen::VectorXd& base, double d,
                         double psi, double d2, double psi2) const;
  // Into `dot`, for each X row k (at k - q) out of factor row y
  // (mBlock.mRowsOut) and for row `also` (-1: none): its residual without
  // f_y times row i's, e_i (in `residual`), over the kept observations. The
  // pair move reads no other row's.
  void ResidualProducts(Eigen::Index y, Eigen::Index K, const Array1D<double>& residual,
                        Eigen::VectorXd& dot, Eigen::Index also);
  // f_y, y a factor row, from its full conditional given the rows on it
  // (lambda and the group sums in mBlock), and the rows' residual sums of
  // squares after it.
  void DrawFactorGivenRows(Eigen::Index y, Eigen::Index K, Eigen::Index G, double lambda);
  // Over the rows on factor column y but row `skip`: returns lambda (the
  // sum of a_iy^2 / psi_i) and leaves beta_j (the sum of a_iy e_ij / psi_i,
  // e_i the row's residual without f_y) and, per group of mBlock.mGroup, the
  // kept members' count and sum of beta.
  double GatherRowsOnFactor(Eigen::Index y, Eigen::Index K, Eigen::Index skip, Eigen::Index G);
  // Its sums over the processes sharing the rows.
  void SumRowsOnFactor(double& lambda);
  // The residual sums of squares of the rows on factor row y after that
  // row changed by mBlock.mDelta (mBlock.mFK holds the factors before).
  void UpdateSquaresForFactorChange(Eigen::Index y, Eigen::Index K);
  // W = A' Psi^-1 (mFW) and Q = A' Psi^-1 A on the K' non-design factor columns.
  void FormFactorPrecision(int nH, Eigen::Index Kp, Matrix& Q);
  // W, Q and every observation's b_j = W y_j (mFB).
  void FormFactorStatistics(int nH, Eigen::Index Kp, Matrix& Q);

  // ---- Grouped factors: scratch and steps ----
  struct GroupedScratch {
    Matrix mQ;                   // A' Psi^-1 A
    Matrix mWork;                // a K' x K' matrix being factorised
    Matrix mSigmaInv;            // inverse of the factor covariance
    Matrix mSS;                  // sum of atom outer products
    Eigen::LLT<Matrix> mChol;    // of the new-group marginal
    Eigen::LLT<Matrix> mOpen;    // of a single observation's posterior precision
    Eigen::LLT<Matrix> mAtom;    // of a group's posterior precision
    Eigen::LLT<Matrix> mSigma;   // of the factor covariance
    Eigen::VectorXd mB, mV;
    std::vector<int> mAtomObs;       // observation whose column gave a group's cached term
    std::vector<double> mAtomQuad;   // 1/2 lambda' Q lambda of that atom
    Eigen::VectorXd mAtomDot;        // b_j' lambda_h of one observation, per group
    // That atom, a row per group, and every observation's b_j as a row: the
    // assignment pass weighs each observation against every atom, and reads
    // both contiguously here rather than down the columns of F and b.
    Array2D<double> mAtomRow, mBT;
    std::vector<double> mLogWeight;  // choice weights of one observation, in log space
    InverseWishart mIW;
    FactorBase mBase = FactorBase::Standard;
    int mNH = 0;
    Eigen::Index mKp = 0;
    double mLogC = 0;
    double mG = 1;
  };
  GroupedScratch mMix;

  // ---- Held-out factors: scratch ----
  struct HeldOutScratch {
    std::vector<int> mIndex;     // the held-out observations, in order
    std::vector<int> mMasked;    // one observation's masked X rows
    Matrix mQ;                   // A_x' Psi_x^-1 A_x over the X rows
    Matrix mP0;                  // the base's precision
    Matrix mWork;                // P0 + Q, or P0 + Q_j of an observation with masked X
    Eigen::LLT<Matrix> mBase, mPost, mOwn;  // of P0, P0 + Q and P0 + Q_j
    Eigen::VectorXd mX;          // an observation's X rows less the design part
    Eigen::VectorXd mB;          // its b_j
    Matrix mAtoms;               // the fit's kept groups' atoms, K' x G
    Eigen::VectorXd mSizes, mQuad;  // their sizes and 1/2 lambda' Q lambda
    std::vector<double> mLogWeight;
  };
  HeldOutScratch mHeld;
  // The grouped factor update: assignment pass, atom redraw, residual
  // correction. Returns false when there is no factor row to draw.
  bool SampleFactorsByGroup(int nLatent, int nH, mdp& dp, bool mixture, FactorBase base);
  void AssignObservations(mdp& dp, bool mixture);
  // A draw from N(P^-1 b, P^-1) into mMix.mV, with b in mMix.mB and
  // P = scale * (the factorised matrix).
  void DrawFromPrecision(const Eigen::LLT<Matrix>& chol, double scale);
  // Draws observation j's factors from its own posterior, as a new atom.
  void OpenGroup(Eigen::Index j);
};
