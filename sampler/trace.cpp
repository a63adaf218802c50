// The draws a chain keeps for the convergence diagnostics of its run: a few
// scalars per row and factor, thinned as they are kept, into a record sized
// before the chain starts.
#include <algorithm>

#include "result/tables.h"
#include "sampler/kova.h"
#include "util/diagnostics.h"

namespace {

// psi of every row, then the response rows' loadings row by row, then each
// column's inclusion probability, then alpha.
Eigen::Index TracedCount(Eigen::Index m, Eigen::Index q, Eigen::Index K) {
  return m + q * K + K + 1;
}

}  // namespace

// The record's size limit in numbers: with psi traced for every row, a
// large fit would otherwise hold a record larger than its data (20,000 rows
// x 1,000 draws is 160 MB). Large fits keep fewer thinned draws, never
// fewer than kFewestTraced, which still estimate an ESS of a few hundred.
constexpr std::ptrdiff_t kTraceBudget = 4'000'000;
constexpr std::ptrdiff_t kFewestTraced = 200;

void Kova::StartTrace(int nKept) {
  const Eigen::Index scalars = TracedCount(mCurrent.mA.rows(), mnResponses, mCurrent.mA.cols());
  const std::ptrdiff_t most =
      std::clamp<std::ptrdiff_t>(kTraceBudget / std::max<Eigen::Index>(scalars, 1), kFewestTraced,
                                 util::kDiagnosticDraws);
  mTraceStride = util::ThinningStride(std::max(nKept, 1), most);
  mTraceSeen = 0;
  const std::ptrdiff_t columns = (nKept + mTraceStride - 1) / mTraceStride;
  mTraced.setZero(scalars, columns);
}

void Kova::RecordTrace() {
  const std::ptrdiff_t seen = mTraceSeen++;
  if (seen % mTraceStride != 0 || seen / mTraceStride >= mTraced.cols()) return;
  const KovaResult& c = mCurrent;
  const Eigen::Index m = c.mA.rows(), K = c.mA.cols();
  auto column = mTraced.col(seen / mTraceStride);
  Eigen::Index r = 0;
  column.segment(r, m) = c.mPsi;
  r += m;
  for (Eigen::Index i = 0; i < mnResponses; ++i, r += K)
    column.segment(r, K) = c.mA.row(i).transpose();
  column.segment(r, K) = c.mPib;
  r += K;
  column(r) = c.mAlpha(0);
}

std::vector<std::string> Kova::TracedNames(const TableNames& given) const {
  const Eigen::Index m = mCurrent.mA.rows(), K = mCurrent.mA.cols();
  // The fit's names stop at the response columns; the latent factors are
  // named as the tables name them.
  TableNames names = given;
  NameLatentFactors(names, K);
  std::vector<std::string> traced;
  traced.reserve(static_cast<std::size_t>(TracedCount(m, mnResponses, K)));
  for (Eigen::Index i = 0; i < m; ++i) traced.push_back("psi[" + names.rows[i] + "]");
  for (Eigen::Index i = 0; i < mnResponses; ++i)
    for (Eigen::Index l = 0; l < K; ++l)
      traced.push_back("loading[" + names.rows[i] + "," + names.factors[l] + "]");
  for (Eigen::Index l = 0; l < K; ++l) traced.push_back("pib[" + names.factors[l] + "]");
  traced.push_back("alpha");
  return traced;
}
