#include "util/random.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <istream>
#include <ostream>

namespace {

std::mt19937_64& SharedEngine() {
  static std::mt19937_64 engine(5489u);
  return engine;
}

double& LastSeedValue() {
  static double seed = 0;
  return seed;
}

// Normal draws come in pairs; the spare one is part of the stream's state.
std::normal_distribution<double>& SharedNormal() {
  static std::normal_distribution<double> normal;
  return normal;
}

bool& FixedSeedFlag() {
  static bool fixed = false;
  return fixed;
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

double Random::SeedFromRand(long r) {
  const double cap = 2147483647.0;
  double seed = static_cast<double>(r) / cap;
  if (seed <= 0.0) seed = 0.5 / cap;
  if (seed >= 1.0) seed = 1.0 - 0.5 / cap;
  return seed;
}

void Random::SeedFromClock() {
  if (FixedSeedFlag()) return;
  srandom(static_cast<unsigned>(time(nullptr)));
  Set(SeedFromRand(rand()));
}

void Random::SetFixedSeed(long seed) {
  Set(static_cast<double>(seed) / (static_cast<double>(seed) + 1.0));
  FixedSeedFlag() = true;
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
