// The checkpoint of a plain run: everything a sweep reads or writes that is
// not rebuilt by the initialisation, so that a run continued from it makes
// the same draws, sums and files as one that was never stopped.
//
// The file is binary (doubles bit for bit) and tied to this build's byte
// order: it is a way to continue a run on the same machine, not an
// exchange format. It starts with a text line, then the fingerprints of the
// settings and of the data, the sweep, the random stream, the scalars and
// the arrays, and ends with a checksum of everything before it.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "sampler/kova.h"
#include "util/atomicfile.h"
#include "util/error.h"

namespace {

// The version grows whenever the state written changes; the reader refuses
// a checkpoint of another version by name rather than as damaged.
const char kMagic[] = "kova checkpoint ";
const char kHeader[] = "kova checkpoint 9\n";

// The history files a run appends to; their lengths at the checkpoint are
// where a continued run must take up writing.
const char* const kHistoryFiles[] = {"mA_Hist.txt",   "mF_Hist.txt",       "mPsi_Hist.txt",
                                     "mTau_Hist.txt", "mAlpha_Hist.txt",   "mPib_Hist.txt",
                                     "mPostPib_Hist.txt", "mZ_Hist.txt", "mPib2_Hist.txt",
                                     "mX_Hist.txt"};

std::uint64_t Fnv(const void* data, std::size_t size, std::uint64_t h = 1469598103934665603ull) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

// A 64-bit checksum of a whole file, eight bytes at a time in one lane of
// the usual multiply-rotate round (primes of the xxHash family), then the
// same avalanche. Each step is invertible in the running value, so a change
// confined to one 8-byte word, a flipped bit included, always changes the
// sum; it runs at several bytes a cycle, so a checkpoint of a large run
// costs little beside writing it.
std::uint64_t Checksum(const char* data, std::size_t size) {
  constexpr std::uint64_t P1 = 11400714785074694791ull, P2 = 14029467366897019727ull,
                          P3 = 1609587929392839161ull, P4 = 9650029242287828579ull,
                          P5 = 2870177450012600261ull;
  const auto rotl = [](std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); };
  std::uint64_t h = P5 + size;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, data + i, 8);
    h ^= rotl(w * P2, 31) * P1;
    h = rotl(h, 27) * P1 + P4;
  }
  for (; i < size; ++i) {
    h ^= static_cast<unsigned char>(data[i]) * P5;
    h = rotl(h, 11) * P1;
  }
  h ^= h >> 33;
  h *= P2;
  h ^= h >> 29;
  h *= P3;
  h ^= h >> 32;
  return h;
}

template <class M>
std::uint64_t FnvArray(const M& a, std::uint64_t h) {
  const std::int64_t shape[2] = {static_cast<std::int64_t>(a.rows()),
                                 static_cast<std::int64_t>(a.cols())};
  h = Fnv(shape, sizeof shape, h);
  if (a.size() == 0) return h;
  return Fnv(a.data(), sizeof(double) * static_cast<std::size_t>(a.size()), h);
}

class Writer {
 public:
  template <class T>
  void Put(const T& v) {
    mOut.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  void PutString(const std::string& s) {
    Put(static_cast<std::uint64_t>(s.size()));
    mOut += s;
  }
  template <class M>
  void PutArray(const M& a) {
    Put(static_cast<std::int64_t>(a.rows()));
    Put(static_cast<std::int64_t>(a.cols()));
    if (a.size() == 0) return;
    mOut.append(reinterpret_cast<const char*>(a.data()),
                sizeof(double) * static_cast<std::size_t>(a.size()));
  }
  std::string mOut;
};

class Reader {
 public:
  Reader(std::string text, std::string file) : mIn(std::move(text)), mFile(std::move(file)) {}
  template <class T>
  T Get() {
    T v;
    Take(&v, sizeof v);
    return v;
  }
  std::string GetString() {
    const auto size = Get<std::uint64_t>();
    if (size > mIn.size() - mAt) Damaged();
    std::string s = mIn.substr(mAt, size);
    mAt += size;
    return s;
  }
  // The array must have the shape this run gave it.
  template <class M>
  void GetArray(M& a, const char* what) {
    const auto rows = Get<std::int64_t>(), cols = Get<std::int64_t>();
    if (rows != a.rows() || cols != a.cols())
      Fail("Checkpoint file " + mFile + " does not fit this run: " + what + " has another shape");
    Take(a.data(), sizeof(double) * static_cast<std::size_t>(a.size()));
  }
  bool AtEnd() const { return mAt == mIn.size(); }
  [[noreturn]] void Damaged() const {
    Fail("Checkpoint file " + mFile + " is damaged or incomplete");
  }

 private:
  void Take(void* to, std::size_t size) {
    if (size == 0) return;  // an empty array has no storage to copy into
    if (size > mIn.size() - mAt) Damaged();
    std::memcpy(to, mIn.data() + mAt, size);
    mAt += size;
  }
  std::string mIn;
  std::string mFile;
  std::size_t mAt = 0;
};

}  // namespace

std::uint64_t Kova::SettingsFingerprint(const Model& model) {
  std::ostringstream text;
  text.precision(std::numeric_limits<double>::max_digits10);
  model.Write(text);
  text << "WeightFile = " << model.WeightFile << "\nSeed = " << model.Seed << '\n';
  const std::string s = text.str();
  return Fnv(s.data(), s.size());
}

std::uint64_t Kova::DataFingerprint() const {
  // Masked X entries hold the current imputation, which belongs to the
  // state, not to the data: they count as 0.
  const std::int64_t shape[2] = {static_cast<std::int64_t>(mData.rows()),
                                 static_cast<std::int64_t>(mData.cols())};
  std::uint64_t h = Fnv(shape, sizeof shape, Fnv(nullptr, 0));
  const Eigen::Index q = mnResponses, n = mData.cols();
  for (Eigen::Index i = 0; i < mData.rows(); ++i) {
    if (!mbXMask || i < q) {
      h = Fnv(mData.row(i).data(), sizeof(double) * static_cast<std::size_t>(n), h);
      continue;
    }
    for (Eigen::Index j = 0; j < n; ++j) {
      const double v = mXMask(i - q, j) > 0 ? 0.0 : mData(i, j);
      h = Fnv(&v, sizeof v, h);
    }
  }
  h = FnvArray(mYMask, h);
  if (mbXMask) h = FnvArray(mXMask, h);
  h = FnvArray(mWeights, h);
  return FnvArray(mH, h);
}

void Kova::SaveCheckpoint(const std::string& file, int sweep, const Model& model) {
  Writer w;
  w.mOut = kHeader;
  w.Put(SettingsFingerprint(model));
  w.Put(DataFingerprint());
  w.Put(static_cast<std::int32_t>(sweep));
  // The generator's key, fit and counter words: a continued run opens the
  // same substreams, and this one where it was.
  std::ostringstream stream;
  Random::SaveState(stream);
  w.PutString(stream.str());
  w.Put(mSparsity);
  w.Put(static_cast<std::int32_t>(mbHistStarted));
  w.Put(mDP.mConcentration);
  w.Put(mDP.mEta);
  w.Put(static_cast<std::int32_t>(mDP.mnGroups));
  for (int g : mDP.mGroupOf) w.Put(static_cast<std::int32_t>(g));
  for (const char* name : kHistoryFiles) {
    std::error_code error;
    const auto size = std::filesystem::file_size(name, error);
    w.Put(static_cast<std::int64_t>(error || !mbHistStarted ? -1 : static_cast<std::int64_t>(size)));
  }
  // And the record of posterior draws, which takes up there too.
  w.Put(DrawsLength());
  KovaResult::EachArray(mCurrent, [&w](const auto& a, const char*) { w.PutArray(a); });
  KovaResult::EachArray(mSums, [&w](const auto& a, const char*) { w.PutArray(a); });
  // The row norms as the run has carried them, not recomputed: a continued
  // run must draw from exactly the numbers the uninterrupted one has.
  w.PutArray(mRowNorm);
  w.Put(Checksum(w.mOut.data(), w.mOut.size()));
  // Replaced whole, so a kill leaves the previous checkpoint or this one.
  FileSet set;
  set.Write(file, [&w](std::ostream& out) {
    out.write(w.mOut.data(), static_cast<std::streamsize>(w.mOut.size()));
  });
  set.Commit();
}

int Kova::LoadCheckpoint(const std::string& file, const Model& model) {
  ForgetDataFactorProduct();
  // Only a regular file: a FIFO in its place would wait for a writer forever.
  std::error_code kind;
  if (std::filesystem::exists(file, kind) && !std::filesystem::is_regular_file(file, kind))
    Fail("Checkpoint file " + file + " is not a regular file");
  std::ifstream in(file, std::ios::binary);
  if (!in) Fail("Cannot open checkpoint file " + file + " to resume from");
  std::string text(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
  if (in.bad()) Fail("Cannot read checkpoint file " + file);
  // The checksum covers the whole file and nothing of its state is read
  // before it has matched; the leading text line only tells a damaged
  // checkpoint from a file of another kind, or of a version without the sum.
  const std::string header = kHeader, magic = kMagic;
  const std::size_t sumSize = sizeof(std::uint64_t);
  std::uint64_t sum = 0;
  if (text.size() >= sumSize) std::memcpy(&sum, text.data() + text.size() - sumSize, sumSize);
  const bool intact = text.size() >= header.size() + sumSize &&
                      Checksum(text.data(), text.size() - sumSize) == sum;
  if (text.compare(0, magic.size(), magic) != 0)
    Fail("File " + file + " is not a kova checkpoint");
  if (text.compare(0, header.size(), header) != 0)
    Fail("Checkpoint file " + file +
         " was written by another version of kova; start the run again without --resume");
  if (!intact)
    Fail("Checkpoint file " + file +
         " is damaged or incomplete (its checksum does not match); start the run again without "
         "--resume");
  text.resize(text.size() - sumSize);
  Reader r(std::move(text), file);
  for (std::size_t k = 0; k < header.size(); ++k) r.Get<char>();
  if (r.Get<std::uint64_t>() != SettingsFingerprint(model))
    Fail("Checkpoint file " + file + " was written with other settings than these");
  if (r.Get<std::uint64_t>() != DataFingerprint())
    Fail("Checkpoint file " + file + " was written for other data than the files named here");
  const int sweep = r.Get<std::int32_t>();
  if (sweep < 0 || sweep > model.Burnin + model.nMCSamples) r.Damaged();
  std::istringstream stream(r.GetString());
  if (!Random::LoadState(stream)) r.Damaged();
  mSparsity = r.Get<double>();
  mbHistStarted = r.Get<std::int32_t>();
  mDP.mConcentration = r.Get<double>();
  mDP.mEta = r.Get<double>();
  const int groups = r.Get<std::int32_t>();
  const int n = mDP.mnObservations;
  if (groups < 0 || groups > n) r.Damaged();
  for (int g = 0; g < n; ++g) mDP.mGroups.Clear(g);
  for (int j = 0; j < n; ++j) {
    const int g = r.Get<std::int32_t>();
    if (g < 0 || g >= groups) r.Damaged();
    mDP.mGroupOf[j] = g;
    mDP.mGroups.PushBack(g, j);  // in increasing order, as the slots keep them
  }
  mDP.mnGroups = groups;
  for (int g = 0; g < groups; ++g)
    if (mDP.mGroups[g].empty()) r.Damaged();
  std::int64_t sizes[std::size(kHistoryFiles)];
  for (auto& size : sizes) size = r.Get<std::int64_t>();
  const auto drawsLength = r.Get<std::int64_t>();
  KovaResult::EachArray(mCurrent, [&r](auto& a, const char* what) { r.GetArray(a, what); });
  KovaResult::EachArray(mSums, [&r](auto& a, const char* what) { r.GetArray(a, what); });
  r.GetArray(mRowNorm, "the row norms");
  if (!r.AtEnd()) r.Damaged();
  // The imputed X entries go back where the sweep reads them.
  if (mbXMask) {
    const Eigen::Index q = mnResponses;
    for (const auto& [row, j] : mMaskedX) mData(q + row, j) = mCurrent.mX(row, j);
  }
  mPsiQCurrent = false;

  // The history files take up where the checkpoint left them: blocks a
  // stopped run wrote after it are cut off.
  for (std::size_t f = 0; f < std::size(kHistoryFiles); ++f) {
    if (sizes[f] < 0) continue;
    const char* name = kHistoryFiles[f];
    std::error_code error;
    const auto size = std::filesystem::file_size(name, error);
    if (error || static_cast<std::int64_t>(size) < sizes[f])
      Fail(std::string("History file ") + name + " is shorter than when checkpoint file " + file +
           " was written");
    std::filesystem::resize_file(name, static_cast<std::uintmax_t>(sizes[f]), error);
    if (error) Fail(std::string("Cannot cut history file ") + name + " back to the checkpoint");
  }
  ResumeDraws(drawsLength, file);
  return sweep;
}
