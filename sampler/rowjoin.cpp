// The summary of a fit whose rows several processes shared, put together
// on the process that writes the results: every per-row array of the
// summary and of the trace is the concatenation of the processes' rows, in
// row order; everything else is the same on every process.
//
// The writing process holds, at its end, the whole summary and the whole
// trace of psi (the trace alone is m x 1,000 numbers at most), on top of
// its own rows. So it forms each whole array once, at its final size,
// copies its own rows in and lets its own go, and reads the other parts'
// bodies a piece at a time straight into place: never every part at once
// beside the whole.
#include <algorithm>
#include <tuple>

#include "sampler/kova.h"
#include "util/diagnostics.h"
#include "util/error.h"

namespace {

// The summary's arrays with one row per fitted row, in a fixed order.
template <class R>
auto RowArrays(R& r) {
  std::vector<decltype(&r.mA)> arrays = {&r.mA,           &r.mBz,           &r.mPostPib,
                                          &r.mPib2,         &r.mIntervalA.sd, &r.mIntervalA.low,
                                          &r.mIntervalA.high, &r.mIntervalA.centre};
  arrays.erase(std::remove_if(arrays.begin(), arrays.end(),
                              [](const auto* a) { return a->size() == 0; }),
               arrays.end());
  return arrays;
}

[[noreturn]] void CutShort() { Fail("A share of the rows reached the writing process cut short"); }

// Reads a part's head, whole.
struct HeadReader {
  const std::vector<double>& in;
  std::size_t at = 0;
  double Next() {
    if (at >= in.size()) CutShort();
    return in[at++];
  }
  Eigen::Index Count() { return static_cast<Eigen::Index>(Next()); }
};

// Reads a part's body from the pieces the caller's source gives, one at a
// time.
struct BodyReader {
  const Kova::RowSharePiece& source;
  std::size_t part;
  std::vector<double>& piece;
  std::size_t at = 0;
  double Next() {
    if (at >= piece.size()) {
      source(part, piece);
      at = 0;
      if (piece.empty()) CutShort();
    }
    return piece[at++];
  }
  Eigen::Index Count() { return static_cast<Eigen::Index>(Next()); }
};

}  // namespace

void Kova::ReleaseSummarisedRows() {
  mData.resize(0, mData.cols());
  mSums = KovaResult();
}

void Kova::PackRowShareHead(std::vector<double>& head) const {
  // Its own rows: the copies of the response rows it holds ahead of them
  // are the first process's, which sends nothing.
  const Eigen::Index m = mnRows, from = OwnFrom(), T = mTraced.cols();
  // The rows, then the trace's indicator rows taken, each with its loading
  // as a row of the data file times K plus the column.
  const Eigen::Index K = mCurrent.mA.cols();
  const Eigen::Index indicators = TracedCount(m, mnResponses, K);
  head.clear();
  head.push_back(static_cast<double>(m - from));
  head.push_back(static_cast<double>(T));
  head.push_back(static_cast<double>(mIndicatorsTaken));
  head.push_back(static_cast<double>(mTraceFullAt));
  for (std::ptrdiff_t k = 0; k < mIndicatorsTaken; ++k) {
    const Eigen::Index id = mTracedLoadings[static_cast<std::size_t>(k)];
    head.push_back(static_cast<double>(FileRowOf(id / K) * K + id % K));
    for (Eigen::Index t = 0; t < T; ++t) head.push_back(mTraced(indicators + k, t));
  }
}

// The body, segment by segment: the count of the summary's row arrays, each
// with its columns and its own rows' values, psi, the trace of psi row by
// row. `segment(length, value)` is called for each, value(k) its k-th number.
template <class Segment>
void Kova::EachBodySegment(Segment&& segment) const {
  const Eigen::Index from = OwnFrom();
  const auto rows = static_cast<std::size_t>(mnRows - from);
  const auto T = static_cast<std::size_t>(mTraced.cols());
  const auto arrays = RowArrays(mPosterior);
  segment(std::size_t{1}, [&](std::size_t) { return static_cast<double>(arrays.size()); });
  for (const Array2D<double>* a : arrays) {
    const auto cols = static_cast<std::size_t>(a->cols());
    segment(std::size_t{1}, [&](std::size_t) { return static_cast<double>(cols); });
    const double* own = a->data() + from * a->cols();
    segment(rows * cols, [&](std::size_t k) { return own[k]; });
  }
  segment(rows,
          [&](std::size_t k) { return mPosterior.mPsi(from + static_cast<Eigen::Index>(k)); });
  segment(rows * T, [&](std::size_t k) {
    return mTraced(from + static_cast<Eigen::Index>(k / T), static_cast<Eigen::Index>(k % T));
  });
}

std::size_t Kova::RowShareBodyLength() const {
  std::size_t length = 0;
  EachBodySegment([&](std::size_t n, const auto&) { length += n; });
  return length;
}

void Kova::RowShareBody(std::size_t at, std::size_t count, double* out) const {
  std::size_t start = 0;
  const std::size_t end = at + count;
  EachBodySegment([&](std::size_t n, const auto& value) {
    const std::size_t lo = std::max(at, start), hi = std::min(end, start + n);
    for (std::size_t k = lo; k < hi; ++k) out[k - at] = value(k - start);
    start += n;
  });
}

void Kova::JoinRowShares(const std::vector<std::vector<double>>& heads,
                         const RowSharePiece& piece) {
  const Eigen::Index K = mCurrent.mA.cols(), q = mnResponses;
  const Eigen::Index own = mnRows, T = mTraced.cols();
  const std::size_t parts = heads.size() + 1;
  // The trace's indicator rows as the single process of every row records
  // them: by the first thinned draw that includes the loading, then by row
  // and column, as many as it holds, then those chosen to be diagnosed.
  // This process's from its own trace, the others' from their heads.
  struct Taken {
    Eigen::Index first, id;
    std::size_t part, at;  // at: its row in this trace, or where its values start in the head
  };
  std::vector<Taken> taken;
  std::vector<Eigen::Index> rows(parts);
  rows[0] = own;
  std::ptrdiff_t fullAt = mTraceFullAt;
  const Eigen::Index ownIndicators = TracedCount(own, q, K);
  for (std::ptrdiff_t k = 0; k < mIndicatorsTaken; ++k) {
    const Eigen::Index r = ownIndicators + k;
    Eigen::Index first = T;
    for (Eigen::Index t = 0; t < T && first == T; ++t)
      if (mTraced(r, t) != 0) first = t;
    taken.push_back({first, mTracedLoadings[static_cast<std::size_t>(k)], 0,
                     static_cast<std::size_t>(r)});
  }
  for (std::size_t p = 1; p < parts; ++p) {
    HeadReader in{heads[p - 1]};
    rows[p] = in.Count();
    if (in.Count() != T) Fail("The shares of the rows hold traces of different lengths");
    const Eigen::Index count = in.Count();
    const auto full = static_cast<std::ptrdiff_t>(in.Next());
    if (full >= 0 && (fullAt < 0 || full < fullAt)) fullAt = full;
    for (Eigen::Index k = 0; k < count; ++k) {
      const Eigen::Index id = in.Count();
      const std::size_t at = in.at;
      Eigen::Index first = T;
      for (Eigen::Index t = 0; t < T; ++t)
        if (in.Next() != 0 && first == T) first = t;
      taken.push_back({first, id, p, at});
    }
  }
  Eigen::Index M = 0;
  for (const Eigen::Index r : rows) M += r;
  std::sort(taken.begin(), taken.end(), [](const Taken& a, const Taken& b) {
    return std::tie(a.first, a.id) < std::tie(b.first, b.id);
  });
  const Eigen::Index kept =
      std::min<Eigen::Index>(static_cast<Eigen::Index>(taken.size()), IndicatorRows());
  if (kept < static_cast<Eigen::Index>(taken.size())) {
    const auto dropped = static_cast<std::ptrdiff_t>(taken[static_cast<std::size_t>(kept)].first);
    if (fullAt < 0 || dropped < fullAt) fullAt = dropped;
  }
  Eigen::MatrixXd indicator(kept, T);
  for (Eigen::Index k = 0; k < kept; ++k) {
    const Taken& t = taken[static_cast<std::size_t>(k)];
    if (t.part == 0) {
      indicator.row(k) = mTraced.row(static_cast<Eigen::Index>(t.at));
    } else {
      const double* v = heads[t.part - 1].data() + t.at;
      for (Eigen::Index c = 0; c < T; ++c) indicator(k, c) = v[c];
    }
  }
  std::vector<double> inclusion(static_cast<std::size_t>(kept));
  for (Eigen::Index k = 0; k < kept; ++k)
    inclusion[static_cast<std::size_t>(k)] = indicator.row(k).mean();
  const std::vector<std::size_t> chosen = util::ChooseIndicators(inclusion);

  // The summary's row arrays and psi at their final size, this process's
  // rows first; each of its own is let go once copied.
  const auto arrays = RowArrays(mPosterior);
  for (Array2D<double>* a : arrays) {
    Array2D<double> whole(M, a->cols());
    whole.topRows(own) = *a;
    a->swap(whole);
  }
  {
    Array1D<double> psi(M);
    psi.head(own) = mPosterior.mPsi.head(own);
    mPosterior.mPsi.swap(psi);
  }
  // The trace: the rows' psi in row order, this process's response
  // loadings and column scalars, the chosen indicator rows.
  const Eigen::Index scalars = TracedCount(M, q, K);
  {
    Eigen::MatrixXd trace(scalars + static_cast<Eigen::Index>(chosen.size()), T);
    trace.topRows(own) = mTraced.topRows(own);
    trace.middleRows(M, q * K + K + 1) = mTraced.middleRows(own, q * K + K + 1);
    mTracedLoadings.clear();
    for (std::size_t k = 0; k < chosen.size(); ++k) {
      trace.row(scalars + static_cast<Eigen::Index>(k)) =
          indicator.row(static_cast<Eigen::Index>(chosen[k]));
      mTracedLoadings.push_back(taken[chosen[k]].id);
    }
    mTraced.swap(trace);
  }
  indicator.resize(0, 0);

  // The other parts' bodies, read into place a piece at a time.
  std::vector<double> buffer;
  for (std::size_t p = 1, at = static_cast<std::size_t>(own); p < parts; ++p) {
    buffer.clear();
    BodyReader in{piece, p, buffer};
    const Eigen::Index r = rows[p];
    if (in.Count() != static_cast<Eigen::Index>(arrays.size()))
      Fail("The shares of the rows hold different summaries");
    for (Array2D<double>* a : arrays) {
      const Eigen::Index cols = in.Count();
      if (cols != a->cols()) Fail("The shares of the rows hold different summaries");
      double* to = a->data() + static_cast<Eigen::Index>(at) * cols;
      for (Eigen::Index v = 0; v < r * cols; ++v) to[v] = in.Next();
    }
    for (Eigen::Index i = 0; i < r; ++i)
      mPosterior.mPsi(static_cast<Eigen::Index>(at) + i) = in.Next();
    for (Eigen::Index i = 0; i < r; ++i)
      for (Eigen::Index t = 0; t < T; ++t)
        mTraced(static_cast<Eigen::Index>(at) + i, t) = in.Next();
    at += static_cast<std::size_t>(r);
  }
  mPosterior.mnRows = static_cast<int>(M);
  mIndicatorsTaken = kept;
  mTraceFullAt = fullAt;

  // The fit's rows from here on are every row of the data file.
  mnRows = static_cast<int>(M);
  mnFirstRow = 0;
  mnOwnRows = 0;
}
