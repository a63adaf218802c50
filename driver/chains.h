// A plain run of several independent chains: each a whole sampler with its
// own random stream, the chains shared out over a few threads, each chain's
// results in its own directory, and at the top the posterior pooled over
// every chain's draws with the convergence diagnostics (driver/diagnose.h)
// that say whether the chains agree.
#pragma once

#include "driver/ranks.h"
#include "evo/kovaevo.h"
#include "settings/model.h"

// Runs model.Chains chains on the data `loaded` holds (LoadData done), on
// up to model.Threads threads (0: one per core), each chain's row passes on
// its share of them. Chain c (1-based) draws from
// the stream Random::ChainStream(seed, c), seed being model.Seed or, when it
// is 0, one drawn from the clock and printed; so the files depend on the seed
// and the number of chains only. Writes chain1/ .. chainC/ and the top-level
// set as one set, replaced whole, and nothing unless every chain succeeded;
// what an earlier run left there (more chains, history files) is removed in
// the same commit.
// With several ranks, each rank runs chains c = r, r + R, ... (0-based) on
// its own threads, with their history files in their directories there;
// rank 0 gathers every chain's sums and draws and writes every result.
void RunChains(const KovaEvo& loaded, const Model& model, Ranks& ranks);
