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

  // The whole state of the stream, so that a run can be continued exactly
  // where it stopped. The samplers below keep nothing between draws, so
  // that state is the engine's alone.
  static void SaveState(std::ostream& out);
  // False when the text is not a state written by SaveState.
  static bool LoadState(std::istream& in);
};

class Uniform {
 public:
  double Next() { return Random::Next(); }
};

// Standard normal draw, by a ziggurat; it keeps no spare value, so every
// Normal is a view of the engine alone.
class Normal {
 public:
  double Next();
};

// Exponential draw with unit rate, by a ziggurat.
class Exponential {
 public:
  double Next();
};

// Gamma draw with the given shape and unit scale. A shape that is not
// positive gives NaN rather than a draw.
class Gamma {
 public:
  explicit Gamma(double shape);
  double Next();
  // The log of a draw. Below shape 1 a draw is often smaller than the least
  // double (at shape 0.001 about half are), and Next() then gives 0 or a
  // subnormal; the log keeps the full law.
  double LogNext();
  double Shape() const { return mShape; }

 private:
  double mShape;
  // Marsaglia and Tsang's constants d = a - 1/3 and c = 1 / sqrt(9 d) for
  // a = max(shape, shape + 1 below 1).
  double mD, mC;
};

// Chi-square draw with df degrees of freedom, as 2 Gamma(df / 2).
class ChiSq {
 public:
  explicit ChiSq(double df);
  double Next() { return 2 * mGamma.Next(); }

 private:
  Gamma mGamma;
};
