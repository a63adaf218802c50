// Which random substream each update of the sampler draws from. A substream
// is fixed by (fit, sweep, update, block) and the chain's key (util/random.h),
// so an update's draws do not depend on what the updates before it drew,
// and a block of rows draws the same numbers whichever thread or process
// draws it and in whatever order the blocks are drawn.
#pragma once

#include <cstdint>

namespace streams {

// The update ids: the third counter word. Fixed numbers, never reused, so
// that adding an update leaves the others' draws alone. Below 32: Kova keeps
// a bit per update of the ones begun in a sweep.
enum Update : std::uint32_t {
  kInitialise = 1,       // latent responses drawn when a fit starts
  kFactors = 2,          // factors, the mixture's moves and its concentration
  kLoadings = 3,         // the loadings pass, by (column, row block)
  kLoadingColumns = 4,   // per column after the pass: forced loading, rho, tau
  kColumnScales = 5,     // the g-prior's column scale move
  kResponseBlock = 6,    // response rows with their own factor integrated out
  kMembership = 7,       // births and deaths of X rows on a response's factor
  kFactorShifts = 8,     // factor means against the intercepts
  kFactorScales = 9,     // factor scales against their loadings
  kVariances = 10,       // psi, by row block
  kLatentResponses = 11, // latent responses, by response row
  kMissingX = 12,        // imputation of masked X entries, by row block
  kProbitInclusion = 13, // probit rows' inclusion with z integrated out, by row
  kHeldOutFactors = 14,  // held-out observations' factors, by block of observations
  kPairMembership = 15,  // births and deaths of pairs of X rows on a response's factor
  kFactorShears = 16,    // a factor sheared along a latent factor, by proposal
  kProbitScales = 17,    // a probit row's latent values and loadings scaled together
  kFactorShearRows = 18, // the shear's redraws, by (proposal, row block)
  kFactorSwaps = 19,     // a response's factor and a latent one swapped, by pair
  kFactorSwapRows = 20,  // the swap's redraws, by (pair, row block)
};

// Rows (or observations) per block of a pass that opens a substream per
// block: the loadings pass also works through its rows in blocks of this
// size, column by column, so that a block's rows stay in the fastest cache.
constexpr long kBlockRows = 64;

// The block word of (column, row block) for the loadings pass: every pair
// its own number below 2^32 (Random::Substream refuses larger ones).
inline std::uint64_t ColumnBlock(long column, long rowBlock, long rowBlocks) {
  return static_cast<std::uint64_t>(column) * static_cast<std::uint64_t>(rowBlocks) +
         static_cast<std::uint64_t>(rowBlock);
}

}  // namespace streams
