// The record of posterior draws a fit keeps for predictions, and the
// predictive draw of new observations from it.
//
// A new observation j has only its X data x_j. Given a draw of the fit, its
// factors follow from the base prior times the likelihood of x_j alone:
// with Q = A_x' Psi_x^-1 A_x and b_j = A_x' Psi_x^-1 (x_j - A_xH h_j) over
// the X rows, and P0 the base's precision (I; Sigma^-1; g A' Psi^-1 A for
// the g-prior, whose prior is tied to every row's loadings),
//   new atom:  weight alpha |P0|^1/2 |P0 + Q|^-1/2 exp(b' (P0 + Q)^-1 b / 2),
//              then f_j ~ N((P0 + Q)^-1 b_j, (P0 + Q)^-1);
//   group h:   weight n_h exp(b_j' lambda_h - lambda_h' Q lambda_h / 2).
// The unknown responses are integrated out exactly by leaving the response
// rows out of Q and b. The fit draws its held-out observations with the
// same code (DrawHeldOutFactors), from its current state.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include "sampler/kova.h"
#include "util/diagnostics.h"
#include "util/error.h"
#include "util/hash.h"
#include "util/products.h"

namespace draws {

namespace {

const char kMagic[] = "kova posterior draws ";
const char kVersion[] = "kova posterior draws 1\n";
constexpr std::int64_t kDrawBlock = 1, kCapBlock = 2;

// A block as the file holds it (length, bytes, checksum), written into a
// buffer that the caller may keep from block to block: a draw's block is
// as large as the loadings that are in, and growing a fresh one for every
// kept draw, copied once more to frame it, was the run's peak of memory.
class Out {
 public:
  explicit Out(std::string& text, std::size_t bytes = 0) : mText(text) {
    mText.clear();
    // Let go first: grown in place, a string takes twice its old room.
    if (mText.capacity() < bytes + 2 * sizeof(std::uint64_t)) std::string().swap(mText);
    mText.reserve(bytes + 2 * sizeof(std::uint64_t));
    mText.append(sizeof(std::uint64_t), '\0');  // the length, once known
  }
  template <class T>
  void Put(T v) {
    mText.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  void Doubles(const double* v, std::size_t n) {
    Put(static_cast<std::int64_t>(n));
    if (n > 0) mText.append(reinterpret_cast<const char*>(v), sizeof(double) * n);
  }
  void Doubles(const std::vector<double>& v) { Doubles(v.data(), v.size()); }
  void Strings(const std::vector<std::string>& v) {
    Put(static_cast<std::int64_t>(v.size()));
    for (const std::string& s : v) {
      Put(static_cast<std::int64_t>(s.size()));
      mText += s;
    }
  }
  // Writes the length in front and the checksum behind.
  void Seal() {
    const std::size_t head = sizeof(std::uint64_t);
    const auto size = static_cast<std::uint64_t>(mText.size() - head);
    std::memcpy(mText.data(), &size, head);
    const std::uint64_t sum = Fnv1a(mText.data() + head, mText.size() - head);
    mText.append(reinterpret_cast<const char*>(&sum), sizeof sum);
  }

 private:
  std::string& mText;
};

// Reads a block's bytes; false when they run out or a count is no count.
class In {
 public:
  explicit In(const std::string& text) : mText(text) {}
  template <class T>
  bool Get(T& v) {
    if (sizeof v > mText.size() - mAt) return false;
    std::memcpy(&v, mText.data() + mAt, sizeof v);
    mAt += sizeof v;
    return true;
  }
  bool Count(std::int64_t& n, std::size_t each) {
    if (!Get(n) || n < 0) return false;
    return static_cast<std::uint64_t>(n) <= (mText.size() - mAt) / std::max<std::size_t>(each, 1);
  }
  bool Doubles(std::vector<double>& v) {
    std::int64_t n = 0;
    if (!Count(n, sizeof(double))) return false;
    v.resize(static_cast<std::size_t>(n));
    for (double& x : v)
      if (!Get(x) || !std::isfinite(x)) return false;
    return true;
  }
  bool Strings(std::vector<std::string>& v) {
    std::int64_t n = 0;
    if (!Count(n, sizeof(std::int64_t))) return false;
    v.resize(static_cast<std::size_t>(n));
    for (std::string& s : v) {
      std::int64_t size = 0;
      if (!Count(size, 1)) return false;
      s = mText.substr(mAt, static_cast<std::size_t>(size));
      mAt += static_cast<std::size_t>(size);
    }
    return true;
  }
  bool AtEnd() const { return mAt == mText.size(); }

 private:
  const std::string& mText;
  std::size_t mAt = 0;
};

bool Small(std::int32_t v) { return v >= 0 && v <= 1'000'000'000; }

bool DecodeLayout(const std::string& bytes, DrawsLayout& l) {
  In in(bytes);
  std::int32_t v[5];
  for (auto& x : v)
    if (!in.Get(x) || !Small(x)) return false;
  l.chain = v[0];
  l.nBinary = v[1];
  l.nCategorical = v[2];
  l.nSurvival = v[3];
  l.nContinuous = v[4];
  l.levels.assign(static_cast<std::size_t>(l.nCategorical), 0);
  std::int64_t levelRows = 0;
  for (int& x : l.levels) {
    std::int32_t t = 0;
    if (!in.Get(t) || !Small(t)) return false;
    x = t;
    levelRows += t;
  }
  std::int32_t w[7];
  for (auto& x : w)
    if (!in.Get(x) || !Small(x)) return false;
  l.rows = w[0];
  l.responses = w[1];
  l.design = w[2];
  l.latent = w[3];
  l.mixture = w[4];
  l.wishart = w[5];
  l.gPrior = w[6];
  if (!in.Get(l.settings) || !in.Get(l.data) || !in.Get(l.kept) || !in.Get(l.stride) ||
      !in.Strings(l.responseNames) || !in.Strings(l.xNames) || !in.Doubles(l.rowMeans) ||
      !in.AtEnd())
    return false;
  const std::int64_t fileResponses = l.nBinary + l.nCategorical + l.nSurvival + l.nContinuous;
  return l.kept >= 0 && l.stride >= 1 &&
         l.responses == l.nBinary + levelRows + l.nSurvival + l.nContinuous &&
         static_cast<std::int64_t>(l.responseNames.size()) == fileResponses &&
         static_cast<std::int64_t>(l.xNames.size()) + l.responses == l.rows &&
         static_cast<std::int64_t>(l.rowMeans.size()) == l.rows;
}

}  // namespace

std::string Header() { return kVersion; }

std::string EncodeLayout(const DrawsLayout& l) {
  std::string text;
  Out out(text);
  for (const int x : {l.chain, l.nBinary, l.nCategorical, l.nSurvival, l.nContinuous})
    out.Put(static_cast<std::int32_t>(x));
  for (const int x : l.levels) out.Put(static_cast<std::int32_t>(x));
  for (const int x : {l.rows, l.responses, l.design, l.latent, l.mixture, l.wishart, l.gPrior})
    out.Put(static_cast<std::int32_t>(x));
  out.Put(l.settings);
  out.Put(l.data);
  out.Put(l.kept);
  out.Put(l.stride);
  out.Strings(l.responseNames);
  out.Strings(l.xNames);
  out.Doubles(l.rowMeans);
  out.Seal();
  return text;
}

std::size_t DrawBlockBytes(const Array1D<double>& psi, std::size_t in,
                           const std::vector<double>& covariance,
                           const std::vector<double>& sizes, const std::vector<double>& atoms) {
  // The length word, the kind, psi with its count, the count of loadings in
  // and each one's place and value, alpha and g, three counted vectors, the
  // checksum.
  const std::size_t word = sizeof(std::int64_t);
  return word * (10 + static_cast<std::size_t>(psi.size()) + 2 * in + covariance.size() +
                 sizes.size() + atoms.size());
}

void WriteDraw(const Array1D<double>& psi, const Array2D<double>& A, std::size_t in, double alpha,
               double g, const std::vector<double>& covariance, const std::vector<double>& sizes,
               const std::vector<double>& atoms, const PieceSink& put) {
  const std::size_t word = sizeof(std::int64_t);
  const auto length = static_cast<std::uint64_t>(
      DrawBlockBytes(psi, in, covariance, sizes, atoms) - 2 * word);
  put(reinterpret_cast<const char*>(&length), word);
  // The checksum of everything after the length, summed as it passes.
  std::uint64_t sum = Fnv1a(nullptr, 0);
  const auto bytes = [&](const void* p, std::size_t n) {
    const auto* c = static_cast<const char*>(p);
    sum = Fnv1a(c, n, sum);
    put(c, n);
  };
  const auto value = [&](auto v) { bytes(&v, sizeof v); };
  const auto doubles = [&](const double* v, std::size_t n) {
    value(static_cast<std::int64_t>(n));
    if (n > 0) bytes(v, sizeof(double) * n);
  };
  value(kDrawBlock);
  doubles(psi.data(), static_cast<std::size_t>(psi.size()));
  value(static_cast<std::int64_t>(in));
  const Eigen::Index K = A.cols();
  for (Eigen::Index i = 0; i < A.rows(); ++i)
    for (Eigen::Index l = 0; l < K; ++l)
      if (A(i, l) != 0) {
        value(static_cast<std::int64_t>(i * K + l));
        value(A(i, l));
      }
  value(alpha);
  value(g);
  doubles(covariance.data(), covariance.size());
  doubles(sizes.data(), sizes.size());
  doubles(atoms.data(), atoms.size());
  put(reinterpret_cast<const char*>(&sum), sizeof sum);
}

std::string CapBlock() {
  std::string text;
  Out out(text);
  out.Put(kCapBlock);
  out.Seal();
  return text;
}

Reader::Reader(const std::string& file, bool complete) : mFile(file), mComplete(complete) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec))
    Fail("The posterior draws file " + Echo(file) + " is not a regular file");
  mIn.open(file, std::ios::binary);
  if (!mIn) Fail("Cannot open the posterior draws file " + Echo(file));
  const std::string magic = kMagic, version = kVersion;
  std::string start(version.size(), '\0');
  mIn.read(start.data(), static_cast<std::streamsize>(start.size()));
  if (start.compare(0, magic.size(), magic) != 0)
    Fail("The file " + Echo(file) + " is not a record of posterior draws");
  if (start != version)
    Fail("The posterior draws file " + Echo(file) +
         " was written by another version of kova; fit the model again to predict with this one");
  mOffset = static_cast<std::int64_t>(version.size());
  std::string bytes;
  if (!Block(bytes) || !DecodeLayout(bytes, mLayout)) Damaged("its layout does not read");
}

void Reader::Damaged(const std::string& why) const {
  Fail("The posterior draws file " + Echo(mFile) + " is damaged (" + why +
       "); fit the model again");
}

bool Reader::Block(std::string& bytes) {
  std::uint64_t size = 0;
  mIn.read(reinterpret_cast<char*>(&size), sizeof size);
  if (mIn.gcount() == 0 && mIn.eof()) return false;
  if (mIn.gcount() != sizeof size || size > static_cast<std::uint64_t>(kBytes))
    Damaged("a block is cut short");
  bytes.resize(static_cast<std::size_t>(size));
  mIn.read(bytes.data(), static_cast<std::streamsize>(size));
  std::uint64_t sum = 0;
  mIn.read(reinterpret_cast<char*>(&sum), sizeof sum);
  if (!mIn) Damaged("a block is cut short");
  if (sum != Fnv1a(bytes)) Damaged("a block's checksum does not match");
  mOffset += static_cast<std::int64_t>(2 * sizeof size + size);
  return true;
}

bool Reader::Next(PosteriorDraw& d) {
  if (mDone) return false;
  std::string bytes;
  const bool more = Block(bytes);
  std::int64_t kind = 0;
  In in(bytes);
  if (more && (!in.Get(kind) || (kind != kDrawBlock && kind != kCapBlock)))
    Damaged("a block of unknown kind");
  if (!more || kind == kCapBlock) {
    mDone = true;
    mCapped = more;
    if (mCapped && !mIn.eof() && mIn.peek() != std::char_traits<char>::eof())
      Damaged("draws follow the end of the record");
    if (mComplete && !mCapped && mCount != mLayout.ExpectedDraws())
      Damaged("it holds " + std::to_string(mCount) + " of its " +
              std::to_string(mLayout.ExpectedDraws()) + " draws");
    return false;
  }
  const DrawsLayout& l = mLayout;
  const std::int64_t K = l.Factors(), Kp = K - l.design;
  std::int64_t nnz = 0;
  bool ok = in.Doubles(d.psi) && static_cast<std::int64_t>(d.psi.size()) == l.rows &&
            in.Count(nnz, 2 * sizeof(double));
  if (ok) {
    d.index.resize(static_cast<std::size_t>(nnz));
    d.value.resize(static_cast<std::size_t>(nnz));
    for (std::int64_t k = 0; ok && k < nnz; ++k)
      ok = in.Get(d.index[k]) && in.Get(d.value[k]) && d.index[k] >= 0 &&
           d.index[k] < l.rows * K && std::isfinite(d.value[k]);
  }
  ok = ok && in.Get(d.alpha) && in.Get(d.g) && std::isfinite(d.alpha) && std::isfinite(d.g) &&
       in.Doubles(d.covariance) && in.Doubles(d.sizes) && in.Doubles(d.atoms) && in.AtEnd();
  ok = ok && static_cast<std::int64_t>(d.covariance.size()) == (l.wishart ? Kp * Kp : 0) &&
       static_cast<std::int64_t>(d.atoms.size()) == static_cast<std::int64_t>(d.sizes.size()) * Kp;
  ok = ok && (!l.mixture || d.alpha > 0) && (!l.gPrior || d.g > 0);
  for (std::size_t k = 0; ok && k < d.psi.size(); ++k) ok = d.psi[k] > 0;
  for (std::size_t h = 0; ok && h < d.sizes.size(); ++h)
    ok = d.sizes[h] >= 1 && d.sizes[h] == std::floor(d.sizes[h]) && d.sizes[h] < 2e9;
  if (!ok) Damaged("draw " + std::to_string(mCount + 1) + " does not read");
  ++mCount;
  return true;
}

}  // namespace draws

namespace {

double LogDeterminant(const Eigen::LLT<Matrix>& chol) {
  return 2 * chol.matrixLLT().diagonal().array().log().sum();
}

}  // namespace

void Kova::StartDraws(const Model& model, int nKept, int chain, bool managed) {
  DrawsLayout l;
  l.chain = chain;
  Model fit = model;
  fit.Seed = 0;
  fit.Chains = 1;
  fit.Threads = 0;
  fit.Checkpoint = 0;
  fit.PrintIteration = 0;
  l.settings = SettingsFingerprint(fit);
  l.data = DataFingerprint();
  l.nBinary = mnBinary;
  l.nCategorical = mnCategorical;
  l.nSurvival = mnSurvival;
  l.nContinuous = mnContinuous;
  for (int g = 0; g < mnCategorical; ++g)
    l.levels.push_back(mCategoryRows(g, 2) - mCategoryRows(g, 1));
  l.rows = mnRows;
  l.responses = mnResponses;
  l.design = model.NDesignVariables;
  l.latent = model.NLatentFactors;
  l.mixture = model.NonGaussianFactors != 0;
  l.wishart = model.InverseWishart != 0;
  l.gPrior = model.GPrior != 0;
  l.kept = std::max(nKept, 0);
  const int fileResponses = mnBinary + mnCategorical + mnSurvival + mnContinuous;
  for (int r = 0; r < fileResponses; ++r) l.responseNames.push_back(FileRowName(r));
  l.xNames = FittedXNames();
  l.rowMeans.assign(static_cast<std::size_t>(mnRows), 0.0);
  for (Eigen::Index i = 0; i < mRowMeans.size() && i < mnRows; ++i)
    l.rowMeans[static_cast<std::size_t>(i)] = mRowMeans(i);

  DrawsRecord& r = mDraws;
  r.active = true;
  r.file = ChainFile(draws::kWorkingFile);
  // A run that can be resumed keeps its working record for the resumption;
  // a managed one is cleaned up by its manager.
  r.keep = managed || model.Checkpoint > 0;
  r.kept = l.kept;
  r.cap = draws::kBytes;
  r.written = r.capped = r.placed = false;
  r.bytes = 0;
  if (r.resumed > 0) {
    // The record a checkpointed run had written, cut back to the checkpoint:
    // its stride stays, and so does its end if it reached its cap.
    draws::Reader in(r.file, false);
    if (in.Layout().settings != l.settings || in.Layout().data != l.data)
      Fail("The posterior draws file " + r.file + " belongs to another run than the checkpoint");
    PosteriorDraw d;
    while (in.Next(d)) {
    }
    l.stride = in.Layout().stride;
    r.stride = l.stride;
    r.capped = in.Capped();
    r.written = true;
    r.bytes = in.Offset();
  }
  // A fresh record's stride is set at its first draw.
  r.shape = std::move(l);
}

void Kova::PlaceDraws(FileSet& set) {
  if (!mDraws.written) return;
  set.Place(draws::kFile, mDraws.file);
  mDraws.placed = true;
}

Kova::DrawsRecord::~DrawsRecord() {
  if (written && !keep && !placed) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
  }
}

void Kova::RecordDraw(std::ptrdiff_t kept) {
  DrawsRecord& r = mDraws;
  if (!r.active || r.capped || kept < 0) return;
  if (r.written && kept % r.stride != 0) return;
  if (!r.written && kept != 0) return;  // a record starts at the first kept draw

  const KovaResult& c = mCurrent;
  const Eigen::Index K = c.mA.cols(), nH = mDraws.shape.design, Kp = K - nH;
  r.covariance.clear();
  if (mDraws.shape.wishart) {
    const Matrix T = c.mT;
    r.covariance.assign(T.data(), T.data() + T.size());
  }
  r.sizes.clear();
  r.atoms.clear();
  if (mDraws.shape.mixture) {
    // Each group of kept observations and its atom; a held-out observation's
    // group is its own prediction, no atom of the fit.
    for (int h = 0; h < mDP.mnGroups; ++h) {
      const auto members = mDP.mGroups[h];
      const int first = members[0];
      if (mKeep(first) == 0) continue;
      r.sizes.push_back(static_cast<double>(members.size()));
      for (Eigen::Index k = 0; k < Kp; ++k) r.atoms.push_back(c.mF(nH + k, first));
    }
  }
  // Written as it is formed: a draw's block is as large as the loadings
  // that are in, and held whole it was on the sweeps' peak of memory.
  const auto in = static_cast<std::size_t>((c.mA.array() != 0).count());
  const auto size = static_cast<std::int64_t>(
      draws::DrawBlockBytes(c.mPsi, in, r.covariance, r.sizes, r.atoms));
  const auto append = [&] {
    AppendPieces(r.file, [&](const PieceSink& put) {
      draws::WriteDraw(c.mPsi, c.mA, in, mDP.mConcentration, c.mG.size() > 0 ? c.mG(0) : 1.0,
                       r.covariance, r.sizes, r.atoms, put);
    });
  };

  if (!r.written) {
    // Thinned as util::Thin thins, at a stride that keeps at most kMostDraws
    // and, allowing the later draws twice this one's size, the cap.
    const std::int64_t fit = r.cap / std::max<std::int64_t>(2 * size, 1);
    mDraws.shape.stride =
        util::ThinningStride(std::max<std::int64_t>(r.kept, 1),
                             std::clamp<std::int64_t>(fit, 1, draws::kMostDraws));
    r.stride = mDraws.shape.stride;
    const std::string start = draws::Header() + draws::EncodeLayout(mDraws.shape);
    // The header is the one reader of the names and row means: a row of
    // each per variable need not stay through the sweeps.
    std::vector<std::string>().swap(mDraws.shape.xNames);
    std::vector<double>().swap(mDraws.shape.rowMeans);
    // Replaced at the first draw, as the history files are.
    std::error_code ec;
    std::filesystem::remove(r.file, ec);
    AppendWhole(r.file, start);
    append();
    r.written = true;
    r.bytes = static_cast<std::int64_t>(start.size()) + size;
    return;
  }
  if (r.bytes + size > r.cap) {
    const std::string end = draws::CapBlock();
    AppendWhole(r.file, end);
    r.bytes += static_cast<std::int64_t>(end.size());
    r.capped = true;
    return;
  }
  append();
  r.bytes += size;
}

std::int64_t Kova::DrawsLength() const { return mDraws.written ? mDraws.bytes : -1; }

void Kova::ResumeDraws(std::int64_t length, const std::string& checkpoint) {
  mDraws.resumed = length;
  if (length < 0) return;
  const std::string file = ChainFile(draws::kWorkingFile);
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  if (error || static_cast<std::int64_t>(size) < length)
    Fail("The posterior draws file " + file + " is shorter than when checkpoint file " +
         checkpoint + " was written");
  std::filesystem::resize_file(file, static_cast<std::uintmax_t>(length), error);
  if (error) Fail("Cannot cut the posterior draws file " + file + " back to the checkpoint");
}

void Kova::SetUpPrediction(const DrawsLayout& l, const Array2D<double>& x,
                           const std::vector<std::string>& observations, int nDraws) {
  const int n = static_cast<int>(x.cols()), q = l.responses, m = l.rows, nH = l.design;
  const int K = l.Factors();
  mnObservations = n;
  mnRows = m;
  mnResponses = q;
  mnBinary = l.nBinary;
  mnCategorical = l.nCategorical;
  mnSurvival = l.nSurvival;
  mnContinuous = l.nContinuous;
  mnExtraRows = q - l.nBinary - l.nCategorical - l.nSurvival - l.nContinuous;
  mCategoryRows.resize(l.nCategorical, 3);
  for (int g = 0, next = l.nBinary; g < l.nCategorical; ++g) {
    mCategoryRows(g, 0) = l.nBinary + g;
    mCategoryRows(g, 1) = next;
    mCategoryRows(g, 2) = next + l.levels[static_cast<std::size_t>(g)];
    next += l.levels[static_cast<std::size_t>(g)];
  }
  mCategories.setZero(l.nCategorical, n);
  // Every observation is held out and every response hidden: what the fit
  // would do with them, had they been given with weight 0.
  mData.setZero(m, n);
  for (int t = 0; t < m - q; ++t)
    mData.row(q + t) = x.row(t).array() - l.rowMeans[static_cast<std::size_t>(q + t)];
  mYMask.setOnes(q, n);
  mbXMask = false;
  mXMask.resize(0, 0);
  mWeights.setZero(n);
  mnExcluded = n;
  mH.setOnes(n, nH);
  mnControl = 0;
  mRowNames = l.responseNames;
  mRowNames.insert(mRowNames.end(), l.xNames.begin(), l.xNames.end());
  mObservationNames = observations;
  mRowMeans = Eigen::Map<const Array1D<double>>(l.rowMeans.data(), m);
  mRawResponses.setZero(static_cast<Eigen::Index>(l.responseNames.size()), n);
  mResponsesAtData = false;

  KovaResult& c = mCurrent;
  ManageHelperVariables(false, 0);
  c.Init(m, K, n, q, 0, false, nH, LevelRows());
  for (int r = 0; r < nH; ++r) c.mF.row(r) = mH.col(r).transpose();
  c.mnRows = m;
  c.mnFactors = K;
  c.mnObservations = n;
  c.mnResponses = q;
  c.mnDesign = nH;
  ManageHelperVariables(true, l.latent);
  mSums.Init(m, K, n, q, 0, false, nH, LevelRows());
  mSums.StartSpreads(nDraws, true);
  mPosterior.Init(m, K, n, q, 0, false, nH, LevelRows());
  mDP.mConcentration = 0;
}

const char* Kova::DrawHeldOutFactors(int nH, Eigen::Index Kp, FactorBase base, double alpha,
                                     const Eigen::Ref<const Matrix>& atoms,
                                     const Eigen::Ref<const Eigen::VectorXd>& sizes) {
  HeldOutScratch& s = mHeld;
  if (Kp < 1 || s.mIndex.empty()) return nullptr;
  KovaResult& c = mCurrent;
  const Eigen::Index q = mnResponses, p = mnRows - q, G = atoms.cols();
  const auto A = c.mA.middleCols(nH, Kp);
  const auto Ax = A.bottomRows(p);
  // W = A' Psi^-1; Q over the X rows alone, the responses being unknown.
  mFact.mInvPsi = c.mPsi.cwiseInverse();
  auto W = FactorW(Kp);
  W.noalias() = A.transpose() * mFact.mInvPsi.asDiagonal();
  const auto Wx = W.rightCols(p);
  products::Product(s.mQ, Wx, Ax);
  // With the rows shared, Q and every held-out b_j are sums over them: one
  // sum over the processes before any draw (no X value is masked then).
  const Eigen::Index held = static_cast<Eigen::Index>(s.mIndex.size());
  if (mShare) {
    double* w = mShareBuffer.data();
    Eigen::Map<Matrix> Q(w, Kp, Kp), B(w + Kp * Kp, Kp, held);
    for (Eigen::Index e = 0; e < held; ++e) {
      const int j = s.mIndex[static_cast<std::size_t>(e)];
      s.mX = mData.col(j).tail(p);
      for (Eigen::Index r = 0; r < nH; ++r) s.mX -= c.mF(r, j) * c.mA.col(r).tail(p);
      B.col(e).noalias() = Wx * s.mX;
    }
    Q = s.mQ;
    SumOverRows(w, Kp * (Kp + held));
    s.mQ = Q;
  }

  // The base's precision P0 and its log determinant.
  double logP0 = 0;
  switch (base) {
    case FactorBase::Standard:
      s.mP0.setIdentity();
      break;
    case FactorBase::Wishart:
      s.mBase.compute(c.mT);
      if (!Factorised(s.mBase)) return "the factor covariance is not positive definite";
      s.mP0.setIdentity();
      s.mBase.solveInPlace(s.mP0);
      logP0 = -LogDeterminant(s.mBase);
      break;
    case FactorBase::GPrior:
      // g A' Psi^-1 A over every row: the g-prior ties the factors' prior
      // to the responses' loadings too.
      s.mP0 = s.mQ;
      s.mP0.noalias() += W.leftCols(q) * A.topRows(q);
      s.mP0 *= c.mG(0);
      s.mBase.compute(s.mP0);
      if (!Factorised(s.mBase)) return "g A' Psi^-1 A is not positive definite";
      logP0 = LogDeterminant(s.mBase);
      break;
  }
  s.mWork = s.mP0 + s.mQ;
  s.mPost.compute(s.mWork);
  if (!Factorised(s.mPost)) return "the factors' posterior precision is not positive definite";
  const double logC = 0.5 * (logP0 - LogDeterminant(s.mPost));
  if (s.mQuad.size() < G) s.mQuad.resize(G);  // a record's atoms, beyond a fit's own
  if (static_cast<Eigen::Index>(s.mLogWeight.size()) < G + 1)
    s.mLogWeight.resize(static_cast<std::size_t>(G + 1));
  for (Eigen::Index h = 0; h < G; ++h) {
    mMix.mV.noalias() = s.mQ * atoms.col(h);
    s.mQuad(h) = 0.5 * atoms.col(h).dot(mMix.mV);
  }
  mMix.mKp = Kp;

  auto F = c.mF.middleRows(nH, Kp);
  BeginUpdate(streams::kHeldOutFactors);
  std::int64_t opened = 0;
  for (Eigen::Index e = 0; e < held; ++e) {
    const int j = s.mIndex[static_cast<std::size_t>(e)];
    const std::int64_t block = j / streams::kBlockRows;
    if (block != opened) {
      OpenBlock(streams::kHeldOutFactors, static_cast<std::uint64_t>(block));
      opened = block;
    }
    // x_j less its design part; a masked value is unknown, and leaving its
    // row out of b_j and Q_j integrates it out.
    s.mX = mData.col(j).tail(p);
    for (Eigen::Index r = 0; r < nH; ++r) s.mX -= c.mF(r, j) * c.mA.col(r).tail(p);
    s.mMasked.clear();
    if (mbXMask)
      for (Eigen::Index r = 0; r < p; ++r)
        if (mXMask(r, j) > 0) {
          s.mX(r) = 0;
          s.mMasked.push_back(static_cast<int>(r));
        }
    if (mShare)
      s.mB = Eigen::Map<const Matrix>(mShareBuffer.data() + Kp * Kp, Kp, held).col(e);
    else
      s.mB.noalias() = Wx * s.mX;
    const Eigen::LLT<Matrix>* post = &s.mPost;
    double logCj = logC;
    if (!s.mMasked.empty()) {
      s.mWork = s.mP0 + s.mQ;
      for (const int r : s.mMasked) {
        const double w = mFact.mInvPsi(q + r);
        for (Eigen::Index k = 0; k < Kp; ++k)
          for (Eigen::Index l = 0; l < Kp; ++l) s.mWork(k, l) -= w * Ax(r, k) * Ax(r, l);
      }
      s.mOwn.compute(s.mWork);
      if (!Factorised(s.mOwn)) return "the factors' posterior precision is not positive definite";
      post = &s.mOwn;
      logCj = 0.5 * (logP0 - LogDeterminant(s.mOwn));
    }
    int choice = 0;
    if (G > 0) {
      // A fresh atom against each kept group, by the Polya urn.
      mMix.mV = s.mB;
      post->matrixL().solveInPlace(mMix.mV);
      s.mLogWeight[0] = std::log(alpha) + logCj + 0.5 * mMix.mV.squaredNorm();
      for (Eigen::Index h = 0; h < G; ++h) {
        double quad = s.mQuad(h);
        for (const int r : s.mMasked) {
          const double t = Ax.row(r).dot(atoms.col(h).transpose());
          quad -= 0.5 * mFact.mInvPsi(q + r) * t * t;
        }
        s.mLogWeight[static_cast<std::size_t>(h + 1)] =
            std::log(sizes(h)) + s.mB.dot(atoms.col(h)) - quad;
      }
      choice = ChooseByLogWeight(s.mLogWeight, static_cast<int>(G + 1), mUniform.Next());
    }
    if (choice > 0) {
      F.col(j) = atoms.col(choice - 1);
    } else {
      mMix.mB = s.mB;
      DrawFromPrecision(*post, 1.0);
      F.col(j) = mMix.mV;
    }
  }
  return nullptr;
}

void Kova::PredictFromDraw(const DrawsLayout& l, const PosteriorDraw& d, std::uint32_t index) {
  KovaResult& c = mCurrent;
  const Eigen::Index q = l.responses, nH = l.design, K = l.Factors(), Kp = K - nH;
  c.mA.setZero();
  for (std::size_t k = 0; k < d.index.size(); ++k) c.mA(d.index[k] / K, d.index[k] % K) = d.value[k];
  c.mPsi = Eigen::Map<const Array1D<double>>(d.psi.data(), static_cast<Eigen::Index>(d.psi.size()));
  c.mG(0) = d.g;
  c.mAlpha(0) = d.alpha;
  if (l.wishart) c.mT = Eigen::Map<const Matrix>(d.covariance.data(), Kp, Kp);
  NewSweep(index);
  // The fit's factor update takes the g-prior's base over the covariance's.
  const FactorBase base = l.gPrior    ? FactorBase::GPrior
                          : l.wishart ? FactorBase::Wishart
                                      : FactorBase::Standard;
  const Eigen::Index G = l.mixture ? static_cast<Eigen::Index>(d.sizes.size()) : 0;
  const char* failed = DrawHeldOutFactors(
      static_cast<int>(nH), Kp, base, d.alpha, Eigen::Map<const Matrix>(d.atoms.data(), Kp, G),
      Eigen::Map<const Eigen::VectorXd>(d.sizes.data(), G));
  if (failed != nullptr)
    Fail(std::string("Prediction failed: ") + failed + " in a draw of the fit");
  // The responses given these factors: every one hidden, so each is drawn
  // from its predictive, with the fit's probabilities and levels.
  if (q > 0) SampleZ(l.latent, static_cast<int>(nH));
  if (!c.mF.allFinite() || !c.mZ.allFinite())
    Fail("Prediction failed: a draw of the fit gave a value that is not a finite number");
  mSums.Accumulate(c, 0);
}
