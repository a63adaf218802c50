#include "driver/chains.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "result/tables.h"
#include "util/atomicfile.h"
#include "util/error.h"
#include "util/random.h"

namespace {

// What a finished chain hands back: its running sums for the pooled
// posterior, its thinned draws for the diagnostics, and its result set,
// written but not yet committed.
struct ChainOutcome {
  KovaResult sums;
  Eigen::MatrixXd traced;
  FileSet files;
  std::exception_ptr failure;
};

std::string ChainDirectory(int c) { return "chain" + std::to_string(c + 1); }

// settings.txt with the keys that repeat the run appended: with them the
// file is a parameter file that gives the same chains again.
void WriteSettings(FileSet& set, const Model& model, long seed) {
  set.Write("settings.txt", [&](std::ostream& out) {
    model.Write(out);
    out << "\n#chains section\nChains = " << model.Chains << "\nSeed = " << seed << '\n';
  });
}

void MakeChainDirectory(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directory(dir, ec);
  if (!std::filesystem::is_directory(dir, ec))
    Fail("Cannot create the chain directory " + dir + " in the working directory");
}

// One chain from its own stream to its written (uncommitted) result set.
// The sampler of chain 0 is handed back to the caller, which writes the
// pooled results through it.
void RunChain(int c, const KovaEvo& loaded, const Model& settings, long seed,
              const std::atomic<bool>& stop, ChainOutcome& out, std::unique_ptr<KovaEvo>& first) {
  // Before the sampler exists: its construction seeds from the clock unless
  // the stream is fixed.
  Random::SetFixedStream(Random::ChainStream(seed, c + 1));
  SetFailContext("Chain " + std::to_string(c + 1) + ": ");
  auto sampler = std::make_unique<KovaEvo>();
  static_cast<KovaRawData&>(*sampler) = loaded;
  Model model = settings;
  sampler->mChain = {ChainDirectory(c), "Chain " + std::to_string(c + 1), &stop};
  sampler->Initialise(model, 0);
  std::cout << sampler->mChain.name + ": Done init\n" << std::flush;
  sampler->StartTrace(model.nMCSamples);
  sampler->Run(0, model);
  if (stop.load()) return;
  out.files.SetDirectory(sampler->mChain.dir);
  sampler->AddResults(out.files, model);
  WriteSettings(out.files, model, seed);
  out.sums = std::move(sampler->mSums);
  out.traced = std::move(sampler->mTraced);
  std::cout << sampler->mChain.name + ": done\n" << std::flush;
  if (c == 0) first = std::move(sampler);
}

std::string Number(const std::optional<double>& v, int decimals) {
  if (!v) return "NA";
  if (std::isinf(*v)) return "inf";
  std::ostringstream s;
  s << std::fixed << std::setprecision(decimals) << *v;
  return s.str();
}

// Adds diagnostics.tsv; returns the one warning line when a scalar has not
// converged or mixes too slowly to trust its summary, or is empty.
std::string AddDiagnostics(FileSet& set, const std::vector<std::string>& names,
                           const std::vector<ChainOutcome>& chains) {
  const int C = static_cast<int>(chains.size());
  std::vector<util::ConvergenceDiagnostics> diagnostics(names.size());
  util::ChainDraws draws(C);
  for (std::size_t s = 0; s < names.size(); ++s) {
    for (int c = 0; c < C; ++c) {
      const auto row = chains[c].traced.row(static_cast<Eigen::Index>(s));
      draws[c].resize(static_cast<std::size_t>(row.size()));
      for (Eigen::Index t = 0; t < row.size(); ++t) draws[c][t] = row(t);
    }
    diagnostics[s] = util::Diagnose(draws);
  }
  set.Write("diagnostics.tsv", [&](std::ostream& out) {
    out << "parameter\trhat_bulk\trhat_tail\tess_bulk\tess_tail\tstatus\n";
    for (std::size_t s = 0; s < names.size(); ++s) {
      const auto& d = diagnostics[s];
      out << Cell(names[s]) << '\t' << Number(d.rhatBulk, 4) << '\t' << Number(d.rhatTail, 4)
          << '\t' << Number(d.essBulk, 0) << '\t' << Number(d.essTail, 0) << '\t'
          << DiagnosticStatus(d, C) << '\n';
    }
  });

  // The worst R-hat and the smallest bulk ESS over the scalars that could be
  // judged; constant ones (structural zeros, a fixed alpha) have neither.
  std::ptrdiff_t worstRhat = -1, worstEss = -1, usable = 0;
  for (std::size_t s = 0; s < names.size(); ++s) {
    const auto& d = diagnostics[s];
    if (d.status != util::DrawsStatus::kUsable) continue;
    ++usable;
    const auto i = static_cast<std::ptrdiff_t>(s);
    if (d.rhat && (worstRhat < 0 || *d.rhat > *diagnostics[worstRhat].rhat)) worstRhat = i;
    if (d.essBulk && (worstEss < 0 || *d.essBulk < *diagnostics[worstEss].essBulk)) worstEss = i;
  }
  const bool tooFew = std::any_of(diagnostics.begin(), diagnostics.end(), [](const auto& d) {
    return d.status == util::DrawsStatus::kTooFewDraws;
  });
  if (tooFew) {
    return "Warning: too few kept draws per chain to judge whether the chains have converged "
           "(at least 4 are needed); see diagnostics.tsv";
  }
  if (usable == 0) return "";
  const bool highRhat = worstRhat >= 0 && *diagnostics[worstRhat].rhat > kRhatLimit;
  const bool lowEss = worstEss >= 0 && *diagnostics[worstEss].essBulk < kEssPerChain * C;
  if (!highRhat && !lowEss) return "";
  // A usable scalar has both values; each part is still guarded, so that a
  // scalar without one cannot index nothing.
  std::ostringstream line;
  line << "Warning: the chains have not converged:";
  if (worstRhat >= 0)
    line << " largest R-hat " << Number(diagnostics[worstRhat].rhat, 3) << " ("
         << names[worstRhat] << ")" << (worstEss >= 0 ? "," : ";");
  if (worstEss >= 0)
    line << " smallest bulk ESS " << Number(diagnostics[worstEss].essBulk, 0) << " ("
         << names[worstEss] << ");";
  line << " wanted R-hat <= " << kRhatLimit << " and bulk ESS >= " << kEssPerChain
       << " per chain; see diagnostics.tsv";
  return line.str();
}

}  // namespace

std::string DiagnosticStatus(const util::ConvergenceDiagnostics& d, int chains) {
  switch (d.status) {
    case util::DrawsStatus::kUsable:
      if (d.rhat && *d.rhat > kRhatLimit) return "not converged";
      if (d.essBulk && *d.essBulk < kEssPerChain * chains) return "low ess";
      return "ok";
    case util::DrawsStatus::kNoChains:
      return "no draws";
    case util::DrawsStatus::kUnequalLengths:
      return "unequal chain lengths";
    case util::DrawsStatus::kTooFewDraws:
      return "too few draws";
    case util::DrawsStatus::kNotFinite:
      return "not finite";
    case util::DrawsStatus::kConstant:
      return "constant";
  }
  return "no draws";
}

void RunChains(const KovaEvo& loaded, const Model& model) {
  const int C = model.Chains;
  long seed = model.Seed;
  if (seed == 0) seed = Random::ClockSeed();
  std::cout << "Chains seeded from " << seed << std::endl;
  for (int c = 0; c < C; ++c) MakeChainDirectory(ChainDirectory(c));

  int threads = model.Threads;
  if (threads == 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  threads = std::min(threads, C);

  // A queue of chain numbers: each thread takes the next until none is left
  // or a chain has failed. Which thread runs a chain does not matter: the
  // chain's stream is its own.
  std::vector<ChainOutcome> chains(C);
  std::unique_ptr<KovaEvo> first;
  std::atomic<int> next{0};
  std::atomic<bool> stop{false};
  auto work = [&]() {
    for (int c = next++; c < C && !stop.load(); c = next++) {
      try {
        RunChain(c, loaded, model, seed, stop, chains[c], first);
      } catch (...) {
        chains[c].failure = std::current_exception();
        stop = true;
      }
    }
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
  for (std::thread& t : pool) t.join();
  for (const ChainOutcome& c : chains)
    if (c.failure) std::rethrow_exception(c.failure);

  // Pooled in chain order, so that the sums, rounding included, do not
  // depend on which chain finished first.
  KovaResult pooled = std::move(chains[0].sums);
  for (int c = 1; c < C; ++c) pooled.Pool(chains[c].sums, model.PriorPiStandard);
  first->mSums = std::move(pooled);
  first->Summarise(model.NLatentFactors, model.NDesignVariables, C * model.nMCSamples,
                   model.PriorPiStandard, 0);
  FileSet top;
  first->AddResults(top, model);
  WriteSettings(top, model, seed);
  const std::string warning = AddDiagnostics(
      top, first->TracedNames(NameTheFit(*first, model.NDesignVariables, first->FittedXNames())),
      chains);
  for (ChainOutcome& c : chains) c.files.Commit();
  top.Commit();
  if (!warning.empty()) std::cerr << warning << std::endl;
}
