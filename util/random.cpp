#include "util/random.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <istream>
#include <ostream>

namespace {

// The stream is the thread's: every thread of a run with several chains draws
// its chain from its own stream, seeded for that chain, so that a chain's
// draws do not depend on how the chains share the threads. A program with one
// thread has exactly one stream, as before.
std::mt19937_64& SharedEngine() {
  static thread_local std::mt19937_64 engine(5489u);
  return engine;
}

double& LastSeedValue() {
  static thread_local double seed = 0;
  return seed;
}

// Normal draws come in pairs; the spare one is part of the stream's state.
std::normal_distribution<double>& SharedNormal() {
  static thread_local std::normal_distribution<double> normal;
  return normal;
}

bool& FixedSeedFlag() {
  static thread_local bool fixed = false;
  return fixed;
}

std::uint64_t SplitMix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// The time to the second alone gives two runs started together the same
// stream; nanoseconds, the process id and a per-process count separate them.
// SplitMix64 spreads each input over all 64 bits before the next is mixed in.
std::uint64_t ClockBits() {
  static std::atomic<std::uint64_t> calls{0};
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::uint64_t h = 0;
  for (const std::uint64_t x :
       {static_cast<std::uint64_t>(now.tv_sec), static_cast<std::uint64_t>(now.tv_nsec),
        static_cast<std::uint64_t>(getpid()), ++calls}) {
    h = SplitMix64(h ^ x);
  }
  return h;
}

}  // namespace

std::mt19937_64& Random::Engine() { return SharedEngine(); }

void Random::Set(double seed) {
  // The bits of the double give the engine's integer seed, so every distinct
  // seed in (0, 1) starts a distinct stream.
  std::uint64_t bits = 0;
  std::memcpy(&bits, &seed, sizeof bits);
  SharedEngine().seed(bits);
  SharedNormal().reset();
  LastSeedValue() = seed;
}

double Random::LastSeed() { return LastSeedValue(); }

double Random::Next() {
  // 53 random bits placed at the centre of their cell: never 0, never 1.
  const std::uint64_t x = SharedEngine()() >> 11;
  return (static_cast<double>(x) + 0.5) * (1.0 / 9007199254740992.0);
}

double Random::SeedFromBits(std::uint64_t bits) {
  // The top 52 bits at the centre of their cell: never 0, never 1 (with 53
  // bits the top cell's centre rounds to 1).
  return (static_cast<double>(bits >> 12) + 0.5) * (1.0 / 4503599627370496.0);
}

void Random::SeedFromClock() {
  if (FixedSeedFlag()) return;
  Set(SeedFromBits(ClockBits()));
}

void Random::SetFixedSeed(long seed) {
  // Not through a double in (0, 1): seed / (seed + 1) rounds neighbouring
  // large seeds to one value.
  SetFixedStream(static_cast<std::uint64_t>(seed));
  LastSeedValue() = static_cast<double>(seed);
}

void Random::SetFixedStream(std::uint64_t bits) {
  SharedEngine().seed(bits);
  SharedNormal().reset();
  LastSeedValue() = static_cast<double>(bits);
  FixedSeedFlag() = true;
}

std::uint64_t Random::ChainStream(long seed, int chain) {
  // Two rounds of mixing: neighbouring seeds and neighbouring chains give
  // unrelated engine seeds, and no chain's seed is the run's seed itself.
  return SplitMix64(SplitMix64(static_cast<std::uint64_t>(seed)) ^
                    static_cast<std::uint64_t>(chain));
}

long Random::ClockSeed() {
  const std::uint64_t h = ClockBits();
  // A positive int, so that it can be written back as a Seed setting.
  return 1 + static_cast<long>(h % 2147483646u);
}

void Random::ClearFixedSeed() { FixedSeedFlag() = false; }

bool Random::HasFixedSeed() { return FixedSeedFlag(); }

double Normal::Next() { return SharedNormal()(SharedEngine()); }

void Random::SaveState(std::ostream& out) {
  out << SharedEngine() << '\n' << SharedNormal() << '\n';
}

bool Random::LoadState(std::istream& in) {
  std::mt19937_64 engine;
  std::normal_distribution<double> normal;
  if (!(in >> engine >> normal)) return false;
  SharedEngine() = engine;
  SharedNormal() = normal;
  return true;
}

Gamma::Gamma(double shape) : mDist(shape, 1.0) {}

// The distribution's own normal generator keeps a spare value between draws;
// it is dropped, so that the stream's whole state stays the engine's and the
// shared normal's, whatever generators a program keeps.
double Gamma::Next() {
  mDist.reset();
  return mDist(SharedEngine());
}

ChiSq::ChiSq(double df) : mDist(df) {}

double ChiSq::Next() {
  mDist.reset();
  return mDist(SharedEngine());
}
