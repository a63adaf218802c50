// The draws a chain keeps for the convergence diagnostics of its run: a few
// scalars per row and factor, thinned as they are kept, into a record sized
// before the chain starts.
//
// Beside them, the 0/1 inclusion draws of the loadings that matter most: on
// a response's factor column or a latent factor column, included in more
// than a fifth of the draws (util::ChooseIndicators). Which those are is
// known only at the end, and every chain must trace the same ones, but the
// chains share nothing while they run. So each chain gives an indicator row
// to a loading the first time a thinned draw includes it: before that its
// draws were all 0, which the zeroed row already holds, so the row is its
// whole exact record, and a loading a chain never gave a row was 0 in every
// thinned draw of that chain. At the end the loadings to diagnose are chosen
// from these records (by the chain itself when it runs alone, by the pooling
// otherwise, driver/chains.cpp), and each chain's rows are laid out alike.
// The rows are bounded (kIndicatorRows): a chain that runs out notes the
// draw (mTraceFullAt), and a loading it then turned away is known only when
// its running count shows it was never included at all.
#include <algorithm>

#include "result/tables.h"
#include "sampler/kova.h"
#include "util/diagnostics.h"

// The record's size limit in numbers: with psi traced for every row, a
// large fit would otherwise hold a record larger than its data (20,000 rows
// x 1,000 draws is 160 MB). Large fits keep fewer thinned draws, never
// fewer than kFewestTraced, which still estimate an ESS of a few hundred.
constexpr std::ptrdiff_t kTraceBudget = 4'000'000;
constexpr std::ptrdiff_t kFewestTraced = 200;
// Indicator rows a chain can fill: five times the indicators diagnosed, room
// for the loadings a chain includes now and then besides those that matter,
// at 8 MB for 1,000 thinned draws, within the budget above.
constexpr std::ptrdiff_t kIndicatorRows =
    5 * static_cast<std::ptrdiff_t>(util::kIndicatorsDiagnosed);

std::ptrdiff_t Kova::IndicatorRows() { return kIndicatorRows; }

void Kova::StartTrace(int nKept, bool pooled) {
  const Eigen::Index m = mCurrent.mA.rows(), K = mCurrent.mA.cols();
  const Eigen::Index nH = mCurrent.mnDesign;
  // A process sharing the rows thins as the single process of every row
  // would, and keeps its indicator rows for JoinRowShares to choose from.
  auto indicatorsOf = [&](Eigen::Index rows) {
    return std::min<Eigen::Index>(rows * std::max<Eigen::Index>(K - nH, 0), kIndicatorRows);
  };
  const Eigen::Index all = AllRows();
  const Eigen::Index scalars = TracedCount(all, mnResponses, K) + indicatorsOf(all);
  const std::ptrdiff_t most =
      std::clamp<std::ptrdiff_t>(kTraceBudget / std::max<Eigen::Index>(scalars, 1), kFewestTraced,
                                 util::kDiagnosticDraws);
  mTraceStride = util::ThinningStride(std::max(nKept, 1), most);
  mTraceSeen = 0;
  const std::ptrdiff_t columns = (nKept + mTraceStride - 1) / mTraceStride;
  const Eigen::Index indicators = indicatorsOf(m);
  mTraced.setZero(TracedCount(m, mnResponses, K) + indicators, columns);
  mTracedLoadings.assign(static_cast<std::size_t>(indicators), -1);
  mIndicatorRow.clear();
  mIndicatorRow.reserve(static_cast<std::size_t>(indicators));
  mIndicatorsTaken = 0;
  mTraceFullAt = -1;
  mTracePooled = pooled || mShare != nullptr;
}

void Kova::RecordTrace() {
  const std::ptrdiff_t seen = mTraceSeen++;
  if (seen % mTraceStride != 0 || seen / mTraceStride >= mTraced.cols()) return;
  const std::ptrdiff_t t = seen / mTraceStride;
  const KovaResult& c = mCurrent;
  const Eigen::Index m = c.mA.rows(), K = c.mA.cols();
  auto column = mTraced.col(t);
  Eigen::Index r = 0;
  column.segment(r, m) = c.mPsi;
  r += m;
  for (Eigen::Index i = 0; i < mnResponses; ++i, r += K)
    column.segment(r, K) = c.mA.row(i).transpose();
  column.segment(r, K) = c.mPib;
  r += K;
  column(r) = c.mAlpha(0);
  ++r;

  const auto rows = static_cast<std::ptrdiff_t>(mTracedLoadings.size());
  // A process's copies of the response rows take no indicator row: the
  // first process's own rows do.
  // The loadings come in increasing index, so one walk down the sorted
  // list finds each one's row.
  std::size_t at = 0;
  for (Eigen::Index i = OwnFrom(); i < m; ++i) {
    for (Eigen::Index l = c.mnDesign; l < K; ++l) {
      // As the running counts count them: a NaN is not 0.
      if (c.mA(i, l) == 0) continue;
      const Eigen::Index j = i * K + l;
      while (at < mIndicatorRow.size() && mIndicatorRow[at].first < j) ++at;
      if (at == mIndicatorRow.size() || mIndicatorRow[at].first != j) {
        if (mIndicatorsTaken == rows) {
          if (mTraceFullAt < 0) mTraceFullAt = t;
          continue;
        }
        // Within the capacity StartTrace reserved: no allocation here.
        mIndicatorRow.insert(mIndicatorRow.begin() + static_cast<std::ptrdiff_t>(at),
                             {j, static_cast<int>(mIndicatorsTaken)});
        mTracedLoadings[static_cast<std::size_t>(mIndicatorsTaken++)] = j;
      }
      column(r + mIndicatorRow[at].second) = 1;
    }
  }

}

void Kova::ChooseTracedIndicators() {
  // Alone, the chain chooses its indicators once its last thinned draw is
  // in, and keeps only theirs: once per run, after the sweeps' scratch has
  // gone, so that the record's copy does not add to the sweeps' memory.
  if (mTraceStride <= 0 || mTracePooled || mTraced.cols() == 0 ||
      mTraceSeen <= (mTraced.cols() - 1) * mTraceStride)
    return;
  KeepChosenIndicators(TracedCount(mCurrent.mA.rows(), mnResponses, mCurrent.mA.cols()));
}

void Kova::KeepChosenIndicators(Eigen::Index r) {
  const Eigen::Index rows = mTraced.rows() - r;
  std::vector<double> inclusion(static_cast<std::size_t>(mIndicatorsTaken));
  for (std::ptrdiff_t k = 0; k < mIndicatorsTaken; ++k)
    inclusion[static_cast<std::size_t>(k)] = mTraced.row(r + k).mean();
  const std::vector<std::size_t> chosen = util::ChooseIndicators(inclusion);
  const Eigen::MatrixXd taken = mTraced.bottomRows(rows);
  const std::vector<Eigen::Index> loadings = mTracedLoadings;
  mTraced.conservativeResize(r + static_cast<Eigen::Index>(chosen.size()), Eigen::NoChange);
  mTracedLoadings.clear();
  for (std::size_t k = 0; k < chosen.size(); ++k) {
    mTraced.row(r + static_cast<Eigen::Index>(k)) = taken.row(static_cast<Eigen::Index>(chosen[k]));
    mTracedLoadings.push_back(loadings[chosen[k]]);
  }
}

std::vector<std::string> Kova::TracedNames(const TableNames& given) const {
  // mnRows rather than the draw's rows: a joined share names every row.
  const Eigen::Index m = mnRows, K = mCurrent.mA.cols();
  // The fit's names stop at the response columns; the latent factors are
  // named as the tables name them.
  TableNames names = given;
  NameLatentFactors(names, K);
  std::vector<std::string> traced;
  traced.reserve(static_cast<std::size_t>(TracedCount(m, mnResponses, K)) +
                 mTracedLoadings.size());
  for (Eigen::Index i = 0; i < m; ++i) traced.push_back("psi[" + names.rows[i] + "]");
  for (Eigen::Index i = 0; i < mnResponses; ++i)
    for (Eigen::Index l = 0; l < K; ++l)
      traced.push_back("loading[" + names.rows[i] + "," + names.factors[l] + "]");
  for (Eigen::Index l = 0; l < K; ++l) traced.push_back("pib[" + names.factors[l] + "]");
  traced.push_back("alpha");
  // Rows not taken are all at the end, and unnamed: no diagnostic reads them.
  for (const Eigen::Index j : mTracedLoadings)
    if (j >= 0)
      traced.push_back("included[" + names.rows[j / K] + "," + names.factors[j % K] + "]");
  return traced;
}
