// The random streams of the program. Every draw comes from Philox4x32-10, a
// counter-based generator: a draw is a pure function of a key and a counter,
// so a draw can be reproduced from its position alone, whichever thread or
// process makes it and whatever was drawn before it.
//
// The key (64 bits) is fixed by the run's seed and chain; it is the calling
// thread's, so a run with several chains gives each chain's thread its own.
// The 128-bit counter is four 32-bit words:
//   c0  the index of the Philox call within the substream (two 64-bit words
//       a call), numbered from 0 when the substream is opened;
//   c1  the block: a block of rows, a factor column, or (column, row block)
//       folded into one number by the caller;
//   c2  the update id (low 8 bits) and the fit within the run (high 24 bits,
//       counted by BeginFit), so two fits of one run never share numbers;
//   c3  the sweep.
// So a substream opened with Substream(sweep, update, block) draws the same
// numbers whenever it is opened, and two substreams that differ in any of
// (fit, sweep, update, block) never share a counter. A substream is refused
// (the run ends with one line) rather than wrapped around once its 2^32
// calls are spent.
//
// Uniform, Normal, Exponential, Gamma and ChiSq are thin views of the
// thread's current substream; they own no stream of their own.
#pragma once

#include <cstdint>
#include <cstring>
#include <iosfwd>

namespace random_detail {

// The thread's current substream and its buffer of Philox words. In the
// header so that a draw's fast path (a word from the buffer, and for the
// ziggurats a table lookup) inlines into the loops that draw: a call per
// draw cost about as much as the draw itself.
constexpr int kCallsPerFill = 32;
constexpr int kBufferWords = 2 * kCallsPerFill;

// Every thread of a run with several chains draws its chain from its own
// key, so a chain's draws do not depend on how the chains share the threads.
struct Stream {
  std::uint64_t key = 5489u;
  std::uint32_t fit = 0;
  std::uint32_t sweep = 0, update = 0, block = 0;
  // The Philox call the next refill starts at; words[pos] is the next word,
  // and pos == kBufferWords means the buffer is spent.
  std::uint64_t next = 0;
  int pos = kBufferWords;
  std::uint64_t words[kBufferWords] = {};
};

inline Stream& TheStream() {
  static thread_local Stream stream;
  return stream;
}

// Fills the buffer with the next kCallsPerFill Philox calls.
void Refill(Stream& s);

inline std::uint64_t NextBits() {
  Stream& s = TheStream();
  if (s.pos == kBufferWords) Refill(s);
  return s.words[s.pos++];
}

// A uniform on [0, 1) from the top 53 bits of a word; the ziggurat takes its
// layer and sign from the low bits of the same word, which these leave out,
// so the three are independent.
inline double Top53(std::uint64_t bits) {
  return static_cast<double>(static_cast<std::int64_t>(bits >> 11)) * (1.0 / 9007199254740992.0);
}

// x with the sign given by bit 8 of the word, without a branch: the
// sign is a coin flip no branch predictor can learn, and a mispredicted branch
// costs about as much as the rest of a draw.
inline double WithSign(double x, std::uint64_t bits) {
  std::uint64_t b = 0;
  std::memcpy(&b, &x, sizeof b);
  b ^= (bits & 0x100) << 55;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// The layers of a ziggurat (random.cpp says how they are built): x[0] is the
// base strip's width as a box of area v, x[1] = r, x[kLayers] = 0, and
// y[i] = f(x[i]).
struct Ziggurat {
  static constexpr int kLayers = 256;
  double x[kLayers + 1];
  double y[kLayers + 1];
  double r;
};
const Ziggurat& NormalZiggurat();
const Ziggurat& ExponentialZiggurat();
// The draws that fall outside their layer's inner box (about 1%).
double NormalBeyondBox(const Ziggurat& z, std::uint64_t bits, double x);
double ExponentialBeyondBox(const Ziggurat& z, std::uint64_t bits, double x);

}  // namespace random_detail

class Random {
 public:
  // Sets the key from a seed in the open interval (0, 1) and opens
  // substream (0, 0, 0) of fit 0.
  static void Set(double seed);
  // Uniform draw on (0, 1), never exactly 0 or 1: 53 random bits placed at
  // the centre of their cell.
  static double Next() {
    const std::uint64_t x = random_detail::NextBits() >> 11;
    return (static_cast<double>(x) + 0.5) * (1.0 / 9007199254740992.0);
  }
  // The next 64 random bits of the current substream.
  static std::uint64_t NextWord() { return random_detail::NextBits(); }
  // The seed of the latest Set (0 before the first), so that a failing
  // statistical test can say which stream it drew from.
  static double LastSeed();

  // ---- Substreams ----
  // Opens the substream of (sweep, update, block) of the current fit: later
  // draws of this thread come from it, numbered from 0. update must be below
  // 256 and block below 2^32; either beyond ends the run.
  static void Substream(std::uint32_t sweep, std::uint32_t update, std::uint64_t block);
  // Starts the next fit of a run (a run that fits several models one after
  // another, as the search does): its substreams are all new. Set and the
  // seeding calls start at fit 0.
  static void BeginFit();
  // The thread's key and fit, and their adoption by another thread, so that
  // workers sharing one chain's blocks draw what the chain's own thread
  // would have drawn for the same substream.
  struct Keying {
    std::uint64_t key = 0;
    std::uint32_t fit = 0;
  };
  static Keying CurrentKeying();
  static void Adopt(const Keying& keying);

  // ---- Seeding ----
  // The seeding rule of sampler and mixture constructions: the clock's
  // nanoseconds, the process id and a count of the calls are mixed into 64
  // bits, which give the seed; two runs started in the same second, or two
  // constructions in one run, start different streams. Does nothing once a
  // fixed seed has been set with `SetFixedSeed`.
  static void SeedFromClock();
  // Keys the stream with a user's positive integer seed and makes later
  // `SeedFromClock` calls leave the stream alone, so a run is reproducible.
  // The integer is the key as it is, so every seed has its own stream.
  static void SetFixedSeed(long seed);
  // Keys the stream with `bits` and, like SetFixedSeed, makes later
  // `SeedFromClock` calls leave it alone.
  static void SetFixedStream(std::uint64_t bits);
  // The key of chain `chain` of a run with the user's seed `seed`: every
  // chain its own key, fixed by the pair alone.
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
  // where it stopped: the key, the fit, the current substream's counter
  // words and the number of 64-bit words drawn from it. The samplers below
  // keep nothing between draws, so nothing else is needed.
  static void SaveState(std::ostream& out);
  // False (and nothing changed) when the text is not a state written by
  // SaveState.
  static bool LoadState(std::istream& in);
};

class Uniform {
 public:
  double Next() { return Random::Next(); }
};

// Standard normal draw, by a ziggurat; it keeps no spare value, so every
// Normal is a view of the stream alone.
class Normal {
 public:
  double Next() {
    const random_detail::Ziggurat& z = random_detail::NormalZiggurat();
    const std::uint64_t bits = random_detail::NextBits();
    const int i = static_cast<int>(bits & 0xff);
    const double x = random_detail::Top53(bits) * z.x[i];
    if (x < z.x[i + 1]) return random_detail::WithSign(x, bits);
    return random_detail::NormalBeyondBox(z, bits, x);
  }
};

// Exponential draw with unit rate, by a ziggurat.
class Exponential {
 public:
  double Next() {
    const random_detail::Ziggurat& z = random_detail::ExponentialZiggurat();
    const std::uint64_t bits = random_detail::NextBits();
    const int i = static_cast<int>(bits & 0xff);
    const double x = random_detail::Top53(bits) * z.x[i];
    if (x < z.x[i + 1]) return x;
    return random_detail::ExponentialBeyondBox(z, bits, x);
  }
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

// Beta draw with shapes a and b, G_a / (G_a + G_b) from two gammas; with a
// shape of 1 by the inversion of its distribution function instead: Beta(a, 1)
// has P(X <= x) = x^a, so X = U^(1/a) = exp(-E / a) for a unit exponential
// E, and Beta(1, b) is 1 - X for X ~ Beta(b, 1). One exponential and one exp
// take about half the time of the two gammas; the default prior of a
// loading's own inclusion probability draws Beta(a + 1, 1) for every
// loading that is in.
class BetaVariate {
 public:
  BetaVariate(double a, double b);
  double Next();

 private:
  double mA, mB;
  Gamma mGammaA, mGammaB;
};

// Chi-square draw with df degrees of freedom, as 2 Gamma(df / 2).
class ChiSq {
 public:
  explicit ChiSq(double df);
  double Next() { return 2 * mGamma.Next(); }

 private:
  Gamma mGamma;
};
