#include "util/random.h"

#include <Random123/philox.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <istream>
#include <limits>
#include <ostream>
#include <string>

#include "util/error.h"

namespace {

constexpr std::uint64_t kCallsPerSubstream = std::uint64_t{1} << 32;
constexpr std::uint32_t kUpdates = 256, kFits = 1u << 24;

using random_detail::kBufferWords;
using random_detail::kCallsPerFill;
using random_detail::NextBits;
using random_detail::Stream;
using random_detail::TheStream;
using random_detail::Top53;
using random_detail::WithSign;
using random_detail::Ziggurat;

[[noreturn]] void RefuseSubstream(const Stream& s) {
  Fail("A random substream (sweep " + std::to_string(s.sweep) + ", update " +
       std::to_string(s.update & 0xff) + ", block " + std::to_string(s.block) +
       ") has drawn all of its 2^33 numbers; its rows need a finer division into blocks");
}

}  // namespace

// Philox4x32-10 (the rounds and constants of Random123's philox4x32) for
// kCallsPerFill consecutive counters at once, lane by lane within each
// round: the lanes are independent, so each round's loop runs in vector
// registers, where one call at a time leaves them idle.
void random_detail::Refill(Stream& s) {
  if (s.next >= kCallsPerSubstream) RefuseSubstream(s);
  constexpr int n = kCallsPerFill;
  std::uint32_t x0[n], x1[n], x2[n], x3[n];
  const std::uint32_t first = static_cast<std::uint32_t>(s.next);
  const std::uint32_t c2 = s.update | (s.fit << 8);
  for (int c = 0; c < n; ++c) {
    x0[c] = first + static_cast<std::uint32_t>(c);
    x1[c] = s.block;
    x2[c] = c2;
    x3[c] = s.sweep;
  }
  std::uint32_t k0 = static_cast<std::uint32_t>(s.key);
  std::uint32_t k1 = static_cast<std::uint32_t>(s.key >> 32);
  for (int round = 0; round < philox4x32_rounds; ++round) {
    if (round > 0) {
      k0 += PHILOX_W32_0;
      k1 += PHILOX_W32_1;
    }
    for (int c = 0; c < n; ++c) {
      const std::uint64_t p0 = std::uint64_t{PHILOX_M4x32_0} * x0[c];
      const std::uint64_t p1 = std::uint64_t{PHILOX_M4x32_1} * x2[c];
      const std::uint32_t y0 = static_cast<std::uint32_t>(p1 >> 32) ^ x1[c] ^ k0;
      const std::uint32_t y2 = static_cast<std::uint32_t>(p0 >> 32) ^ x3[c] ^ k1;
      x1[c] = static_cast<std::uint32_t>(p1);
      x3[c] = static_cast<std::uint32_t>(p0);
      x0[c] = y0;
      x2[c] = y2;
    }
  }
  // Call c gives words 2c (its lanes 0 and 1) and 2c + 1 (lanes 2 and 3).
  for (int c = 0; c < n; ++c) {
    s.words[2 * c] = static_cast<std::uint64_t>(x1[c]) << 32 | x0[c];
    s.words[2 * c + 1] = static_cast<std::uint64_t>(x3[c]) << 32 | x2[c];
  }
  s.next += kCallsPerFill;
  s.pos = 0;
}

namespace {

void Open(Stream& s, std::uint32_t sweep, std::uint32_t update, std::uint32_t block) {
  s.sweep = sweep;
  s.update = update;
  s.block = block;
  s.next = 0;
  s.pos = kBufferWords;
}

// Sets the key and starts fit 0 at substream (0, 0, 0).
void Key(std::uint64_t key) {
  Stream& s = TheStream();
  s.key = key;
  s.fit = 0;
  Open(s, 0, 0, 0);
}


double& LastSeedValue() {
  static thread_local double seed = 0;
  return seed;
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

// The ziggurat of Marsaglia and Tsang, "The Ziggurat Method for Generating
// Random Variables", Journal of Statistical Software 5(8), 2000: the area
// under a decreasing density f on [0, inf) is covered by kLayers layers of
// equal area v, a base strip (the box [0, r] x [0, f(r)] and the tail beyond
// r) and boxes [0, x[i]] x [f(x[i]), f(x[i+1])] above it. A layer and a
// point of its box are drawn; a point left of x[i+1] lies under f at once
// (about 99% of draws), a point in a wedge is kept when a uniform height is
// under f, and a point of the base strip beyond r is an exact draw from the
// tail. f is unnormalised, with f(0) = 1: x[0] is the base strip's width
// as a box of area v (v / f(r)), and y[kLayers] = 1.

// The layers from r by the recursion f(x[i+1]) = f(x[i]) + v / x[i]; r is
// found by bisection so that the top layer closes at f = 1, so the table
// is exact to rounding for this number of layers rather than resting on a
// published r and v given to a few digits.
template <class F, class FInv, class Tail>
Ziggurat BuildZiggurat(F f, FInv finv, Tail tail, double lo, double hi) {
  constexpr int n = Ziggurat::kLayers;
  Ziggurat z{};
  // True when the layers of base r reach f = 1 before the last one, that is
  // when r is too small.
  const auto overshoots = [&](double r) {
    const double v = r * f(r) + tail(r);
    z.r = r;
    z.x[0] = v / f(r);
    z.x[1] = r;
    for (int i = 1; i < n; ++i) {
      const double y = f(z.x[i]) + v / z.x[i];
      if (y >= 1) return true;
      if (i + 1 < n) z.x[i + 1] = finv(y);
    }
    return false;
  };
  for (int it = 0; it < 200 && hi - lo > 0; ++it) {
    const double mid = 0.5 * (lo + hi);
    if (mid <= lo || mid >= hi) break;
    (overshoots(mid) ? lo : hi) = mid;
  }
  overshoots(hi);
  z.x[n] = 0;
  for (int i = 0; i <= n; ++i) z.y[i] = f(z.x[i]);
  z.y[n] = 1;
  return z;
}

}  // namespace

const Ziggurat& random_detail::NormalZiggurat() {
  static const Ziggurat z = BuildZiggurat(
      [](double x) { return std::exp(-0.5 * x * x); },
      [](double y) { return std::sqrt(-2 * std::log(y)); },
      // The tail's area: integral of exp(-t^2 / 2) over [r, inf).
      [](double r) { return std::sqrt(std::acos(-1.0) / 2) * std::erfc(r / std::sqrt(2.0)); },
      3, 4);
  return z;
}

const Ziggurat& random_detail::ExponentialZiggurat() {
  static const Ziggurat z = BuildZiggurat([](double x) { return std::exp(-x); },
                                          [](double y) { return -std::log(y); },
                                          [](double r) { return std::exp(-r); }, 6, 9);
  return z;
}

namespace {

// Gamma(a) for a >= 1 by Marsaglia and Tsang, "A simple method for
// generating gamma variables", ACM Transactions on Mathematical Software
// 26(3), 2000: d (1 + c z)^3 for a standard normal z, accepted by a cheap
// squeeze or else by the exact log test.
double MarsagliaTsangGamma(double d, double c) {
  Normal normal;
  for (;;) {
    double z = 0, v = 0;
    do {
      z = normal.Next();
      v = 1 + c * z;
    } while (v <= 0);
    v = v * v * v;
    const double u = Random::Next();
    const double z2 = z * z;
    if (u < 1 - 0.0331 * z2 * z2) return d * v;
    if (std::log(u) < 0.5 * z2 + d * (1 - v + std::log(v))) return d * v;
  }
}

}  // namespace

void Random::Set(double seed) {
  // The bits of the double are the key, so every distinct seed in (0, 1)
  // starts a distinct stream.
  std::uint64_t bits = 0;
  std::memcpy(&bits, &seed, sizeof bits);
  Key(bits);
  LastSeedValue() = seed;
}

void Random::Substream(std::uint32_t sweep, std::uint32_t update, std::uint64_t block) {
  Stream& s = TheStream();
  if (update >= kUpdates || block >= kCallsPerSubstream)
    Fail("A random substream was asked for update " + std::to_string(update) + " and block " +
         std::to_string(block) + "; updates are numbered below 256 and blocks below 2^32");
  Open(s, sweep, update, static_cast<std::uint32_t>(block));
}

void Random::BeginFit() {
  Stream& s = TheStream();
  if (s.fit + 1 >= kFits) Fail("A run of more than 2^24 fits has no random substreams left");
  ++s.fit;
  Open(s, 0, 0, 0);
}

Random::Keying Random::CurrentKeying() {
  const Stream& s = TheStream();
  return Keying{s.key, s.fit};
}

void Random::Adopt(const Keying& keying) {
  Stream& s = TheStream();
  s.key = keying.key;
  s.fit = keying.fit;
  Open(s, 0, 0, 0);
}

double Random::LastSeed() { return LastSeedValue(); }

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
  Key(bits);
  LastSeedValue() = static_cast<double>(bits);
  FixedSeedFlag() = true;
}

std::uint64_t Random::ChainStream(long seed, int chain) {
  // Two rounds of mixing: neighbouring seeds and neighbouring chains give
  // unrelated keys, and no chain's key is the run's seed itself.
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

double random_detail::NormalBeyondBox(const Ziggurat& z, std::uint64_t bits, double x) {
  // The draw's first attempt missed its layer's inner box; later attempts
  // go round the whole loop here.
  for (;;) {
    const int i = static_cast<int>(bits & 0xff);
    if (x < z.x[i + 1]) return WithSign(x, bits);
    if (i == 0) {
      // The tail beyond r (Marsaglia 1964): r + a for a ~ Exp(rate r),
      // accepted with probability exp(-a^2 / 2).
      double a = 0, b = 0;
      do {
        a = -std::log(Random::Next()) / z.r;
        b = -std::log(Random::Next());
      } while (b + b < a * a);
      return WithSign(z.r + a, bits);
    }
    if (z.y[i] + Random::Next() * (z.y[i + 1] - z.y[i]) < std::exp(-0.5 * x * x))
      return WithSign(x, bits);
    bits = NextBits();
    x = Top53(bits) * z.x[bits & 0xff];
  }
}

double random_detail::ExponentialBeyondBox(const Ziggurat& z, std::uint64_t bits, double x) {
  for (;;) {
    const int i = static_cast<int>(bits & 0xff);
    if (x < z.x[i + 1]) return x;
    // The tail beyond r is r plus a fresh draw: the exponential forgets.
    if (i == 0) return z.r - std::log(Random::Next());
    if (z.y[i] + Random::Next() * (z.y[i + 1] - z.y[i]) < std::exp(-x)) return x;
    bits = NextBits();
    x = Top53(bits) * z.x[bits & 0xff];
  }
}

namespace {

constexpr const char* kStateTag = "philox4x32-10";

// A decimal number of at most `limit` from the next token: digits only, so
// a sign, a fraction or trailing text refuses the state.
bool ReadNumber(std::istream& in, std::uint64_t limit, std::uint64_t& out) {
  std::string token;
  if (!(in >> token) || token.empty() || token.size() > 20) return false;
  std::uint64_t v = 0;
  for (const char c : token) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
    v = 10 * v + d;
  }
  if (v > limit) return false;
  out = v;
  return true;
}

}  // namespace

void Random::SaveState(std::ostream& out) {
  const Stream& s = TheStream();
  // Words drawn from the substream: the refills so far less what is unspent.
  const std::uint64_t drawn = 2 * s.next - static_cast<std::uint64_t>(kBufferWords - s.pos);
  out << kStateTag << ' ' << s.key << ' ' << s.fit << ' ' << s.sweep << ' ' << s.update << ' '
      << s.block << ' ' << drawn << '\n';
}

bool Random::LoadState(std::istream& in) {
  std::string tag;
  if (!(in >> tag) || tag != kStateTag) return false;
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t key = 0, fit = 0, sweep = 0, update = 0, block = 0, drawn = 0;
  if (!ReadNumber(in, most, key) || !ReadNumber(in, kFits - 1, fit) ||
      !ReadNumber(in, 0xffffffffu, sweep) || !ReadNumber(in, kUpdates - 1, update) ||
      !ReadNumber(in, 0xffffffffu, block) || !ReadNumber(in, 2 * kCallsPerSubstream, drawn))
    return false;
  // Nothing may follow: a state with more in it is another format.
  if ((in >> std::ws).peek() != std::char_traits<char>::eof()) return false;
  Stream& s = TheStream();
  s.key = key;
  s.fit = static_cast<std::uint32_t>(fit);
  Open(s, static_cast<std::uint32_t>(sweep), static_cast<std::uint32_t>(update),
       static_cast<std::uint32_t>(block));
  // The refill that holds the next word is redone; the counter fixes it.
  s.next = drawn / kBufferWords * kCallsPerFill;
  const int within = static_cast<int>(drawn % kBufferWords);
  if (within != 0) {
    Refill(s);
    s.pos = within;
  }
  return true;
}

Gamma::Gamma(double shape) : mShape(shape) {
  // Below shape 1 the draw is Gamma(shape + 1) U^(1 / shape).
  const double a = shape < 1 ? shape + 1 : shape;
  mD = a - 1.0 / 3;
  mC = 1 / std::sqrt(9 * mD);
}

double Gamma::LogNext() {
  if (!(mShape > 0)) return std::numeric_limits<double>::quiet_NaN();
  const double logG = std::log(MarsagliaTsangGamma(mD, mC));
  if (mShape >= 1) return logG;
  // At shape 0.001 log U / shape is about -1000, far below the log of the
  // least double (-745): summed as logs, U^(1 / shape) never underflows to 0
  // on the way, and Next() rounds the product once.
  return logG + std::log(Random::Next()) / mShape;
}

double Gamma::Next() {
  // Gamma(1) is the unit exponential, whose ziggurat takes a third of the
  // time of Marsaglia and Tsang's method (the default per-loading pi prior
  // draws it for every loading that is in).
  if (mShape == 1) return Exponential().Next();
  if (mShape >= 1) return MarsagliaTsangGamma(mD, mC);
  return std::exp(LogNext());
}

BetaVariate::BetaVariate(double a, double b) : mA(a), mB(b), mGammaA(a), mGammaB(b) {}

double BetaVariate::Next() {
  if (mB == 1 && mA > 0) return std::exp(-Exponential().Next() / mA);
  if (mA == 1 && mB > 0) return -std::expm1(-Exponential().Next() / mB);
  const double x = mGammaA.Next();
  return x / (x + mGammaB.Next());
}

ChiSq::ChiSq(double df) : mGamma(df / 2) {}
