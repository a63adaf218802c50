#include "driver/chains.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "driver/diagnose.h"
#include "result/tables.h"
#include "util/atomicfile.h"
#include "util/error.h"
#include "util/packed.h"
#include "util/random.h"
#include "util/resultfiles.h"
#include "util/threadpool.h"

namespace {

// What a finished chain hands back: its running sums, for its own results
// and the pooled posterior, and its thinned draws for the diagnostics.
struct ChainOutcome {
  KovaResult sums;
  Eigen::MatrixXd traced;
  // The loading of each inclusion indicator row at the end of `traced`,
  // and the thinned draw from which the chain had no row left (-1: never).
  std::vector<Eigen::Index> indicators;
  std::ptrdiff_t fullAt = -1;
  std::exception_ptr failure;
};

void MakeChainDirectory(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directory(dir, ec);
  // Not through a link: the chain's files would land wherever it leads.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(dir, ec)))
    Fail("Cannot create the chain directory " + dir + " in the working directory");
}

// One chain from its own stream to its written (uncommitted) result set.
// The sampler of chain 0 is handed back to the caller, which writes the
// pooled results through it.
void RunChain(int c, const KovaEvo& loaded, const Model& settings, long seed,
              int rowThreads, const std::atomic<bool>& stop, ChainOutcome& out,
              std::unique_ptr<KovaEvo>& first) {
  // Before the sampler exists: its construction seeds from the clock unless
  // the stream is fixed.
  Random::SetFixedStream(Random::ChainStream(seed, c + 1));
  SetFailContext("Chain " + std::to_string(c + 1) + ": ");
  auto sampler = std::make_unique<KovaEvo>();
  static_cast<KovaRawData&>(*sampler) = loaded;
  Model model = settings;
  sampler->mChain = {ChainDirectoryName(c), "Chain " + std::to_string(c + 1), &stop, rowThreads};
  sampler->Initialise(model, 0);
  std::cout << sampler->mChain.name + ": Done init\n" << std::flush;
  sampler->StartTrace(model.nMCSamples, true);
  sampler->StartDraws(model, model.nMCSamples, c, true);
  sampler->Run(0, model);
  if (stop.load()) return;
  out.sums = std::move(sampler->mSums);
  out.traced = std::move(sampler->mTraced);
  out.indicators = std::move(sampler->mTracedLoadings);
  out.fullAt = sampler->mTraceFullAt;
  std::cout << sampler->mChain.name + ": done\n" << std::flush;
  if (c == 0) first = std::move(sampler);
}

// A chain's running sums and thinned draws as one run of doubles, for the
// rank that pools them.
void PackChain(const ChainOutcome& c, std::vector<double>& out) {
  c.sums.Pack(out);
  PackArray(c.traced, out);
  // Every chain has as many indicator rows, so every record one size.
  out.push_back(static_cast<double>(c.fullAt));
  out.push_back(static_cast<double>(c.indicators.size()));
  for (const Eigen::Index j : c.indicators) out.push_back(static_cast<double>(j));
}

// Reads back what PackChain wrote, from in[at]; false when it is not that.
bool UnpackChain(const std::vector<double>& in, std::size_t& at, ChainOutcome& c) {
  if (!c.sums.Unpack(in, at) || !UnpackArray(in, at, c.traced) || at >= in.size()) return false;
  // -1 (no draw) or a thinned draw: a whole number below the record's columns.
  const double full = in[at++];
  if (!(full >= -1 && full < static_cast<double>(c.traced.cols())) || full != std::floor(full))
    return false;
  c.fullAt = static_cast<std::ptrdiff_t>(full);
  Eigen::Index n = 0;
  if (!TakeCount(in, at, n) || n > c.traced.rows() || static_cast<Eigen::Index>(in.size() - at) < n)
    return false;
  c.indicators.resize(static_cast<std::size_t>(n));
  const double loadings = static_cast<double>(c.sums.mBz.size());
  for (Eigen::Index& j : c.indicators) {
    const double x = in[at++];
    if (!(x >= -1 && x < loadings) || x != std::floor(x)) return false;
    j = static_cast<Eigen::Index>(x);
  }
  return true;
}

// Brings every rank's chains to rank 0, into `chains` there; every rank
// takes part. Each chain's record has the size of chain 1's, since every
// rank read the same settings and data; a rank whose records differ ran
// another build and is refused before anything is sent.
void GatherChains(Ranks& ranks, int C, std::vector<ChainOutcome>& chains) {
  const int R = ranks.Size(), me = ranks.Rank();
  // Rank 0 packs chain 1 only to know the size of a chain's record.
  std::vector<double> packed;
  if (me == 0) PackChain(chains[0], packed);
  for (int c = me; me != 0 && c < C; c += R) {
    PackChain(chains[c], packed);
    // Rank 0 writes the chain's results.
    chains[c].sums = KovaResult();
    chains[c].traced.resize(0, 0);
    chains[c].indicators.clear();
  }
  const Ranks::Agreement sizes = ranks.Agree(true, packed.size());
  if (!sizes.Ok()) throw ProgramExit{1};
  std::vector<std::vector<double>> received(static_cast<std::size_t>(R));
  if (me == 0) {
    for (int r = 1; r < R; ++r) {
      const std::uint64_t count = r < C ? (C - 1 - r) / R + 1 : 0;
      if (sizes.words[r] != count * packed.size())
        Fail("Rank " + std::to_string(r) + " ran another build of kova than rank 0: its chains' "
             "sums do not fit; every rank must run the same program");
    }
    // Room for every rank's chains is made before any is sent, so that a
    // rank 0 short of memory ends the run while no rank waits on a send.
    for (int r = 1; r < R; ++r) received[r].resize(sizes.words[r]);
  }
  if (!ranks.Agree(true).Ok()) throw ProgramExit{1};
  if (me != 0) {
    ranks.Send(packed, 0);
    return;
  }
  for (int r = 1; r < R; ++r) {
    ranks.Receive(r, received[r]);
    std::size_t at = 0;
    for (int c = r; c < C; c += R)
      if (!UnpackChain(received[r], at, chains[c]))
        Fail("The sums of chain " + std::to_string(c + 1) + " that rank " + std::to_string(r) +
             " sent are damaged");
    std::vector<double>().swap(received[r]);
  }
}

}  // namespace

void RunChains(const KovaEvo& loaded, const Model& model, Ranks& ranks) {
  const int C = model.Chains, R = ranks.Size(), me = ranks.Rank();
  long seed = model.Seed;
  if (seed == 0 && me == 0) seed = Random::ClockSeed();
  if (R > 1) {
    // Every rank's chains draw from rank 0's seed.
    const Ranks::Agreement a = ranks.Agree(true, static_cast<std::uint64_t>(seed));
    if (!a.Ok()) throw ProgramExit{1};
    seed = static_cast<long>(a.words[0]);
  }
  // Said only when drawn: a seed the file gave needs no repeating.
  if (me == 0 && model.Seed == 0) std::cout << "Chains seeded from " << seed << std::endl;
  // Chain c (0-based) runs on rank c % R: chain 1, whose sampler writes the
  // pooled files, on rank 0.
  std::vector<int> mine;
  for (int c = me; c < C; c += R) mine.push_back(c);
  // Rank 0 writes every chain's results, so it makes every directory; the
  // others make theirs for the history files.
  for (int c = me; c < C; c += me == 0 ? 1 : R) MakeChainDirectory(ChainDirectoryName(c));
  // The chains' working records of draws: the commit renames them into
  // place; a run that fails leaves none behind.
  struct WorkingRecords {
    std::vector<std::string> files;
    ~WorkingRecords() {
      std::error_code ec;
      for (const std::string& f : files) std::filesystem::remove(f, ec);
    }
  } working;
  for (int c : mine) working.files.push_back(ChainDirectoryName(c) + "/" + draws::kWorkingFile);

  int threads = model.Threads;
  if (threads == 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  threads = std::min(threads, static_cast<int>(mine.size()));
  // Threads the chains leave over go to their rows: each chain of this rank
  // gets its share, rounded down.
  const int rowThreads =
      RowThreadsPerChain(model.Threads, std::max(1, static_cast<int>(mine.size())));

  // A queue of this rank's chains: each thread takes the next until none is
  // left or a chain has failed. Which thread runs a chain does not matter:
  // the chain's stream is its own.
  std::vector<ChainOutcome> chains(C);
  std::unique_ptr<KovaEvo> first;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false}, failed{false};
  std::atomic<int> finished{0};
  auto work = [&]() {
    for (std::size_t k = next++; k < mine.size() && !stop.load(); k = next++) {
      const int c = mine[k];
      try {
        RunChain(c, loaded, model, seed, rowThreads, stop, chains[c], first);
      } catch (...) {
        chains[c].failure = std::current_exception();
        failed = true;
        stop = true;
      }
    }
    ++finished;
  };
  // Eigen's lazily set cache sizes are set here, before the threads share them.
  Eigen::initParallel();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      // Fewer threads than asked run the same chains, only later.
      if (!pool.empty()) break;
      Fail("Could not start a thread for the chains");
    }
  }
  // Only this thread talks to the other ranks: it tells them of a chain
  // that failed here, and stops these chains when one failed there.
  while (R > 1 && finished.load() < static_cast<int>(pool.size())) {
    if (failed.load())
      ranks.AnnounceStop();
    else if (ranks.StopAnnounced())
      stop = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (std::thread& t : pool) t.join();
  for (int c : mine)
    if (chains[c].failure) std::rethrow_exception(chains[c].failure);
  // Chains stopped for another rank's failure: that rank has said why.
  if (stop.load()) {
    ranks.Agree(false);
    throw ProgramExit{1};
  }
  if (R > 1) GatherChains(ranks, C, chains);

  // Every chain's set and the pooled one are committed as one, with what
  // an earlier run left: a kill at any moment leaves all of them old or,
  // once the next start has completed the commit, all new.
  std::string warning;
  if (me == 0) {
    Model written = model;
    written.Seed = seed;
    FileSet all;
    const std::vector<std::string> history =
        model.History > 0 ? first->HistoryFiles(model.PriorPiStandard) : std::vector<std::string>();
    // Every chain's own summary, for the pooled tables' columns that say
    // whether the chains agree; without the members no table compares
    // (imputed X, latent responses, factor covariance), which can be as
    // large as the data.
    std::vector<KovaResult> own(static_cast<std::size_t>(C));
    for (int c = 0; c < C; ++c) {
      const std::string dir = ChainDirectoryName(c);
      FileSet set;
      set.SetDirectory(dir);
      first->mSums = chains[c].sums;
      first->Summarise(model.NLatentFactors, model.NDesignVariables, model.nMCSamples,
                       model.PriorPiStandard, 0);
      first->AddResults(set, written);
      own[c] = first->mPosterior;
      for (Array2D<double>* big : {&own[c].mX, &own[c].mZ, &own[c].mT, &own[c].mPib2})
        big->resize(0, 0);
      for (Interval* spread :
           {&own[c].mIntervalA, &own[c].mIntervalF, &own[c].mIntervalZ, &own[c].mIntervalLinear})
        *spread = Interval();
      set.Claim(dir);
      for (const std::string& name : history) set.Keep(dir + "/" + name);
      // Each chain's record of draws, which kova predict pools; a chain
      // run on a rank with a directory of its own has it there.
      const std::string record = dir + "/" + draws::kWorkingFile;
      std::error_code ec;
      if (std::filesystem::is_regular_file(record, ec)) set.Place(draws::kFile, record);
      all.Adopt(std::move(set));
    }
    // The inclusion indicators to diagnose, chosen over every chain's
    // record while each chain's own counts are still at hand.
    std::vector<ChainIndicators> records;
    for (ChainOutcome& c : chains)
      records.push_back({&c.traced, &c.indicators, c.fullAt, &c.sums.mBz});
    first->mTracedLoadings = PoolIndicators(records);
    // Pooled in chain order, so that the sums, rounding included, do not
    // depend on which chain finished first, nor on which rank ran it.
    KovaResult pooled = std::move(chains[0].sums);
    for (int c = 1; c < C; ++c) pooled.Pool(chains[c].sums, model.PriorPiStandard);
    first->mSums = std::move(pooled);
    first->Summarise(model.NLatentFactors, model.NDesignVariables, C * model.nMCSamples,
                     model.PriorPiStandard, 0);
    FileSet top;
    first->AddResults(top, written);
    // The tables again, now with the chains beside the pool: each replaces
    // its plain version in the set.
    ChainSummaries summaries;
    summaries.draws = model.nMCSamples;
    for (const KovaResult& r : own) summaries.chains.push_back(&r);
    const TableNames fit = NameTheFit(*first, model.NDesignVariables, first->FittedXNames());
    AddTables(top, *first, first->mPosterior, fit, written, summaries);
    std::vector<const Eigen::MatrixXd*> traced;
    for (const ChainOutcome& c : chains) traced.push_back(&c.traced);
    warning = AddDiagnostics(top, first->TracedNames(fit), traced);
    top.Claim(".");
    for (const std::string& dir : ChainDirectoriesHere()) {
      const std::string number = dir.substr(5);
      if (number.size() > 9 || std::stoi(number) > C) top.RemoveDirectory(dir);
    }
    all.Adopt(std::move(top));
    all.Commit();
  }
  if (R > 1) {
    if (!ranks.Agree(true).Ok()) throw ProgramExit{1};
    ranks.Close();
  }
  if (!warning.empty()) std::cerr << warning << std::endl;
}
