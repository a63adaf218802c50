// The record of a fit's posterior draws that predictions for new
// observations are made from: per kept (thinned) draw, what a new
// observation's predictive needs and nothing more. A new observation's
// data enter no update of the fit, so drawing its factors and responses
// from these draws is exact in distribution.
//
// The file is binary and tied to this build's byte order, like the
// checkpoint: a text line, then the layout (a length, the bytes, their
// checksum), then one block per kept draw (a length, the bytes, their
// checksum). It is appended to draw by draw as the chain runs.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "util/arrays.h"
#include "util/atomicfile.h"

// What every draw of one record shares: the fit's shape, names and factor
// base, and how its draws were thinned.
struct DrawsLayout {
  // The chain (0-based); fingerprints of the fit's settings (but those that
  // only say how it ran: Seed, Chains, Threads, Checkpoint, PrintIteration)
  // and of its data, equal in every chain of one fit. A chain's record is
  // its seed and number alone, as its other files are.
  int chain = 0;
  std::uint64_t settings = 0, data = 0;
  int nBinary = 0, nCategorical = 0, nSurvival = 0, nContinuous = 0;
  std::vector<int> levels;  // per categorical response, its indicator rows
  int rows = 0, responses = 0, design = 0, latent = 0;
  // The factor base: Dirichlet-process mixture, inverse-Wishart covariance,
  // g-prior.
  int mixture = 0, wishart = 0, gPrior = 0;
  // Kept draws of the chain and the thinning stride (util::ThinningStride).
  std::int64_t kept = 0, stride = 1;
  std::vector<std::string> responseNames;  // as the data file holds them
  std::vector<std::string> xNames;         // the fitted X rows, in order
  std::vector<double> rowMeans;            // what centring took off each row (0: nothing)

  int Factors() const { return design + responses + latent; }
  // The draws the record holds when it was not stopped by its size cap.
  std::int64_t ExpectedDraws() const { return stride > 0 ? (kept + stride - 1) / stride : 0; }
};

// One kept draw.
struct PosteriorDraw {
  std::vector<double> psi;           // every row's idiosyncratic variance
  std::vector<std::int64_t> index;   // the included loadings, as i * K + l
  std::vector<double> value;
  double alpha = 0;                  // the mixture's concentration
  double g = 1;                      // the g-prior's g
  std::vector<double> covariance;    // inverse-Wishart: the K' x K' factor covariance
  // Mixture: each kept group's size and its atom (K' values a group).
  std::vector<double> sizes;
  std::vector<double> atoms;
};

namespace draws {

constexpr const char* kFile = "posterior.draws";
// The record while its run goes on, beside where it goes: the run's commit
// renames it into place with the other results, so that a run that fails
// leaves the previous record as it was.
constexpr const char* kWorkingFile = "posterior.draws.partial";
// A chain's record's size cap: a larger fit thins its record further so
// that its draws fit.
constexpr std::int64_t kBytes = 200'000'000;
// Draws kept at most, as for the diagnostics.
constexpr std::int64_t kMostDraws = 1000;

// The bytes of the file's start, of a layout and of a draw block.
std::string Header();
std::string EncodeLayout(const DrawsLayout& layout);
// A draw's block, from every row's psi and the `in` loadings of A that are
// in, piece by piece through `put`; and its size in bytes.
void WriteDraw(const Array1D<double>& psi, const Array2D<double>& A, std::size_t in, double alpha,
               double g, const std::vector<double>& covariance, const std::vector<double>& sizes,
               const std::vector<double>& atoms, const PieceSink& put);
std::size_t DrawBlockBytes(const Array1D<double>& psi, std::size_t in,
                           const std::vector<double>& covariance,
                           const std::vector<double>& sizes, const std::vector<double>& atoms);
// A block marking that the record stopped at its size cap.
std::string CapBlock();

// Reads a record: the layout first, then draw by draw. Ends the run with
// one line naming the file when it is not a record, was written by another
// version, or is damaged or cut short.
class Reader {
 public:
  // `complete`: the record of a finished run, which must hold every draw
  // its layout promises (a resumed run's record holds those so far).
  explicit Reader(const std::string& file, bool complete = true);
  const DrawsLayout& Layout() const { return mLayout; }
  // The next draw; false after the last, once the count has been checked.
  bool Next(PosteriorDraw& draw);
  // The bytes read so far, and whether the record stopped at its cap.
  std::int64_t Offset() const { return mOffset; }
  bool Capped() const { return mCapped; }
  std::int64_t Count() const { return mCount; }

 private:
  [[noreturn]] void Damaged(const std::string& why) const;
  bool Block(std::string& bytes);
  std::string mFile;
  std::ifstream mIn;
  DrawsLayout mLayout;
  std::int64_t mOffset = 0, mCount = 0;
  bool mComplete = true, mCapped = false, mDone = false;
};

}  // namespace draws
