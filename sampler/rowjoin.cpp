// The summary of a fit whose rows several processes shared, put together
// on the process that writes the results: every per-row array of the
// summary and of the trace is the concatenation of the processes' rows, in
// row order; everything else is the same on every process.
#include <algorithm>
#include <tuple>

#include "sampler/kova.h"
#include "util/error.h"

namespace {

// The summary's arrays with one row per fitted row, in a fixed order.
template <class R>
auto RowArrays(R& r) {
  std::vector<decltype(&r.mA)> arrays = {&r.mA, &r.mBz, &r.mPostPib, &r.mPib2, &r.mIntervalA.sd,
                                          &r.mIntervalA.low, &r.mIntervalA.high};
  arrays.erase(std::remove_if(arrays.begin(), arrays.end(),
                              [](const auto* a) { return a->size() == 0; }),
               arrays.end());
  return arrays;
}

// Reads what PackRowShare wrote, in the same order.
struct Unpacker {
  const std::vector<double>& in;
  std::size_t at = 0;
  double Next() {
    if (at >= in.size()) Fail("A share of the rows reached the writing process cut short");
    return in[at++];
  }
  Eigen::Index Count() { return static_cast<Eigen::Index>(Next()); }
};

}  // namespace

void Kova::PackRowShare(std::vector<double>& out) const {
  const Eigen::Index m = mnRows, T = mTraced.cols();
  const auto arrays = RowArrays(mPosterior);
  out.clear();
  out.push_back(static_cast<double>(m));
  out.push_back(static_cast<double>(arrays.size()));
  for (const Array2D<double>* a : arrays) {
    out.push_back(static_cast<double>(a->cols()));
    out.insert(out.end(), a->data(), a->data() + a->size());
  }
  out.insert(out.end(), mPosterior.mPsi.data(), mPosterior.mPsi.data() + m);
  // The trace: psi of each row, then the indicator rows taken, each with
  // its loading as a row of the data file times K plus the column.
  const Eigen::Index K = mCurrent.mA.cols();
  const Eigen::Index indicators = TracedCount(m, mnResponses, K);
  out.push_back(static_cast<double>(T));
  out.push_back(static_cast<double>(mIndicatorsTaken));
  out.push_back(static_cast<double>(mTraceFullAt));
  for (Eigen::Index i = 0; i < m; ++i)
    for (Eigen::Index t = 0; t < T; ++t) out.push_back(mTraced(i, t));
  const Eigen::Index first = mShare ? mShare->FirstRow() : 0;
  for (std::ptrdiff_t k = 0; k < mIndicatorsTaken; ++k) {
    const Eigen::Index id = mTracedLoadings[static_cast<std::size_t>(k)];
    out.push_back(static_cast<double>((id / K + first) * K + id % K));
    for (Eigen::Index t = 0; t < T; ++t) out.push_back(mTraced(indicators + k, t));
  }
}

void Kova::JoinRowShares(const std::vector<std::vector<double>>& parts) {
  const Eigen::Index K = mCurrent.mA.cols(), q = mnResponses;
  std::vector<Unpacker> in;
  for (const std::vector<double>& part : parts) in.push_back(Unpacker{part});
  std::vector<Eigen::Index> rows;
  for (Unpacker& u : in) rows.push_back(u.Count());
  Eigen::Index M = 0;
  for (const Eigen::Index r : rows) M += r;

  const auto arrays = RowArrays(mPosterior);
  for (Unpacker& u : in)
    if (u.Count() != static_cast<Eigen::Index>(arrays.size()))
      Fail("The shares of the rows hold different summaries");
  for (Array2D<double>* a : arrays) {
    Array2D<double> whole(M, a->cols());
    Eigen::Index at = 0;
    for (std::size_t p = 0; p < in.size(); ++p) {
      const Eigen::Index cols = in[p].Count();
      if (cols != a->cols()) Fail("The shares of the rows hold different summaries");
      for (Eigen::Index v = 0; v < rows[p] * cols; ++v) whole.data()[at * cols + v] = in[p].Next();
      at += rows[p];
    }
    a->swap(whole);
  }
  Array1D<double> psi(M);
  for (std::size_t p = 0, at = 0; p < in.size(); ++p)
    for (Eigen::Index i = 0; i < rows[p]; ++i) psi(static_cast<Eigen::Index>(at++)) = in[p].Next();
  mPosterior.mPsi.swap(psi);
  mPosterior.mnRows = static_cast<int>(M);

  // The trace as the single process of every row records it: the rows'
  // psi in row order, this process's column scalars, and the indicator
  // rows in the order that process would have given them (by the first
  // thinned draw that includes the loading, then by row and column), as
  // many as it holds, before the choice of those to diagnose.
  const Eigen::Index own = rows[0];
  const Eigen::Index T = mTraced.cols();
  const Eigen::Index scalars = TracedCount(M, q, K);
  struct Taken {
    Eigen::Index first, id;
    std::size_t part, at;
  };
  std::vector<Taken> taken;
  std::ptrdiff_t fullAt = -1;
  Eigen::MatrixXd psiTrace(M, T);
  std::vector<std::vector<double>> indicatorRows(in.size());
  for (std::size_t p = 0, at = 0; p < in.size(); ++p) {
    if (in[p].Count() != T) Fail("The shares of the rows hold traces of different lengths");
    const Eigen::Index count = in[p].Count();
    const auto full = static_cast<std::ptrdiff_t>(in[p].Next());
    if (full >= 0 && (fullAt < 0 || full < fullAt)) fullAt = full;
    for (Eigen::Index i = 0; i < rows[p]; ++i, ++at)
      for (Eigen::Index t = 0; t < T; ++t) psiTrace(static_cast<Eigen::Index>(at), t) = in[p].Next();
    std::vector<double>& values = indicatorRows[p];
    for (Eigen::Index k = 0; k < count; ++k) {
      const Eigen::Index id = in[p].Count();
      Eigen::Index first = T;
      for (Eigen::Index t = 0; t < T; ++t) {
        values.push_back(in[p].Next());
        if (first == T && values.back() != 0) first = t;
      }
      taken.push_back({first, id, p, static_cast<std::size_t>(k)});
    }
  }
  std::sort(taken.begin(), taken.end(), [](const Taken& a, const Taken& b) {
    return std::tie(a.first, a.id) < std::tie(b.first, b.id);
  });
  const Eigen::Index kept =
      std::min<Eigen::Index>(static_cast<Eigen::Index>(taken.size()), IndicatorRows());
  if (kept < static_cast<Eigen::Index>(taken.size())) {
    const auto dropped = static_cast<std::ptrdiff_t>(taken[static_cast<std::size_t>(kept)].first);
    if (fullAt < 0 || dropped < fullAt) fullAt = dropped;
  }
  const Eigen::MatrixXd columns = mTraced.middleRows(own + q * K, K + 1);
  mTraced.setZero(scalars + kept, T);
  mTraced.topRows(M) = psiTrace;
  mTraced.middleRows(M + q * K, K + 1) = columns;
  mTracedLoadings.assign(static_cast<std::size_t>(kept), -1);
  for (Eigen::Index k = 0; k < kept; ++k) {
    const Taken& t = taken[static_cast<std::size_t>(k)];
    const double* v = indicatorRows[t.part].data() + t.at * static_cast<std::size_t>(T);
    for (Eigen::Index c = 0; c < T; ++c) mTraced(scalars + k, c) = v[c];
    mTracedLoadings[static_cast<std::size_t>(k)] = t.id;
  }
  mIndicatorsTaken = kept;
  mTraceFullAt = fullAt;
  KeepChosenIndicators(scalars);

  // The fit's rows from here on are every row of the data file.
  mnRows = static_cast<int>(M);
  mnFirstRow = 0;
  mnOwnRows = 0;
}
