// The one random stream of the program (of each thread: a run with several
// chains gives each chain's thread its own). Every draw goes through this
// layer, so seeding it once reproduces a whole run. The generator classes
// are thin views of the shared engine; they own no stream of their own.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <random>

class Random {
 public:
  // Seeds the stream; the seed must lie in the open interval (0, 1).
  static void Set(double seed);
  // Uniform draw on (0, 1), never exactly 0 or 1.
  static double Next();
  static std::mt19937_64& Engine();
  // The seed of the latest Set (0 before the first), so that a failing
  // statistical test can say which stream it drew from.
  static double LastSeed();

  // The seeding rule of sampler and mixture constructions: the clock's
  // nanoseconds, the process id and a count of the calls are mixed into 64
  // bits, which give the seed; two runs started in the same second, or two
  // constructions in one run, start different streams. Does nothing once a
  // fixed seed has been set with `SetFixedSeed`.
  static void SeedFromClock();
  // Seeds the stream from a user's positive integer seed and makes later
  // `SeedFromClock` calls leave the stream alone, so a run is reproducible.
  // The integer seeds the engine as it is, so every seed has its own stream.
  static void SetFixedSeed(long seed);
  // Seeds the stream with the engine seed `bits` and, like SetFixedSeed,
  // makes later `SeedFromClock` calls leave it alone.
  static void SetFixedStream(std::uint64_t bits);
  // The engine seed of chain `chain` of a run with the user's seed `seed`:
  // every chain its own stream, fixed by the pair alone.
  static std::uint64_t ChainStream(long seed, int chain);
  // A positive int from the clock rule's inputs, for a run whose chains
  // need one seed that can be written down and given back as `Seed`.
  static long ClockSeed();
  // Forgets a fixed seed (for tests that construct several programs).
  static void ClearFixedSeed();
  static bool HasFixedSeed();

  // The clock rule's mapping from 64 mixed bits to a seed inside (0, 1),
  // exposed so that its boundary handling can be tested.
  static double SeedFromBits(std::uint64_t bits);

  // The whole state of the stream (the engine and the normal draws' spare
  // value), so that a run can be continued exactly where it stopped.
  static void SaveState(std::ostream& out);
  // False when the text is not a state written by SaveState.
  static bool LoadState(std::istream& in);
};

class Uniform {
 public:
  double Next() { return Random::Next(); }
};

// Standard normal draw. Every Normal shares one generator state, so the
// stream's state is the engine's and that one spare value.
class Normal {
 public:
  double Next();
};

// Gamma draw with the given shape and unit scale.
class Gamma {
 public:
  explicit Gamma(double shape);
  double Next();
  double Shape() const { return mDist.alpha(); }

 private:
  std::gamma_distribution<double> mDist;
};

class ChiSq {
 public:
  explicit ChiSq(double df);
  double Next();

 private:
  std::chi_squared_distribution<double> mDist;
};
