// The partition's bookkeeping through long random move sequences and the
// hand-checked moves, and the concentration update against the exact
// stationary distribution p(alpha | G, n).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "dp/mdp.h"
#include "util/error.h"
#include "util/random.h"

namespace {

using Groups = std::vector<std::vector<int>>;

// Every observation in exactly one of slots 0..G-1, mGroupOf agreeing,
// those slots non-empty and strictly increasing, G >= 1.
testing::AssertionResult IsValid(const mdp& dp) {
  const int n = dp.mnObservations;
  const int G = dp.mnGroups;
  if (n >= 1 && (G < 1 || G > n)) return testing::AssertionFailure() << "G = " << G;
  if (static_cast<int>(dp.mGroupOf.size()) != n) return testing::AssertionFailure() << "mGroupOf size";
  std::vector<int> seen(n, 0);
  for (int g = 0; g < G; ++g) {
    const std::vector<int> slot = dp.mGroups[g];
    if (slot.empty()) return testing::AssertionFailure() << "slot " << g << " empty";
    if (!std::is_sorted(slot.begin(), slot.end()) ||
        std::adjacent_find(slot.begin(), slot.end()) != slot.end())
      return testing::AssertionFailure() << "slot " << g << " not strictly increasing";
    for (int i : slot) {
      if (i < 0 || i >= n) return testing::AssertionFailure() << "member " << i << " out of range";
      if (dp.mGroupOf[i] != g)
        return testing::AssertionFailure() << "mGroupOf[" << i << "] = " << dp.mGroupOf[i]
                                           << " but it is in slot " << g;
      ++seen[i];
    }
  }
  for (int i = 0; i < n; ++i)
    if (seen[i] != 1) return testing::AssertionFailure() << "observation " << i << " in " << seen[i] << " groups";
  return testing::AssertionSuccess();
}

Groups InUse(const mdp& dp) {
  Groups groups;
  for (int g = 0; g < dp.mnGroups; ++g) groups.push_back(dp.mGroups[g]);
  return groups;
}

std::vector<int> Members(const mdp& dp, int g) { return dp.mGroups[g]; }

int Pick(int count) { return std::min(count - 1, static_cast<int>(Random::Next() * count)); }

}  // namespace

TEST(Mdp, InitGivesSingletonsAndRestartsAnEarlierPartition) {
  mdp dp;
  dp.init(3, 1, 0.5, 1, 1);
  dp.SwitchObservationToGroup(2, 0);
  dp.init(5, 2.5, 0.25, 3, 4);
  EXPECT_EQ(dp.mnGroups, 5);
  EXPECT_EQ(InUse(dp), (Groups{{0}, {1}, {2}, {3}, {4}}));
  EXPECT_EQ(dp.mGroupOf, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(dp.mConcentration, 2.5);
  EXPECT_EQ(dp.mEta, 0.25);
  EXPECT_EQ(dp.mPriorA, 3);
  EXPECT_EQ(dp.mPriorB, 4);
  EXPECT_TRUE(IsValid(dp));
}

TEST(Mdp, MovesRenumberAsDescribed) {
  enum Kind { kAdd, kSwitch };
  struct Op {
    Kind kind;
    int i, g;
  };
  struct Case {
    std::string name;
    int n;
    std::vector<Op> setup;
    Op op;
    int returned;  // AddGroup only
    Groups groups;
  };
  // From 4 singletons, moving 3 into 0 empties the last slot: {0,3},{1},{2}.
  const std::vector<Op> base = {{kSwitch, 3, 0}};
  const std::vector<Case> cases = {
      {"emptying the last group only lowers G", 4, {}, {kSwitch, 3, 0}, 0, {{0, 3}, {1}, {2}}},
      {"emptied middle group takes the last group's number", 4, base, {kSwitch, 1, 0}, 0,
       {{0, 1, 3}, {2}}},
      {"moving into the last group, whose number then moves", 4, base, {kSwitch, 1, 2}, 0,
       {{0, 3}, {1, 2}}},
      {"non-singleton source keeps its number", 4, base, {kSwitch, 3, 2}, 0, {{0}, {1}, {2, 3}}},
      {"switch into own group changes nothing", 4, base, {kSwitch, 3, 0}, 0, {{0, 3}, {1}, {2}}},
      {"AddGroup on a singleton returns its group", 4, base, {kAdd, 1, 0}, 1, {{0, 3}, {1}, {2}}},
      {"AddGroup splits off a new last group", 4, base, {kAdd, 0, 0}, 3, {{3}, {1}, {2}, {0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mdp dp;
    dp.init(c.n, 1, 0.5, 1, 1);
    auto apply = [&](const Op& op) {
      return op.kind == kAdd ? dp.AddGroup(op.i) : (dp.SwitchObservationToGroup(op.i, op.g), 0);
    };
    for (const Op& op : c.setup) apply(op);
    EXPECT_EQ(apply(c.op), c.returned);
    EXPECT_EQ(InUse(dp), c.groups);
    EXPECT_EQ(dp.mnGroups, static_cast<int>(c.groups.size()));
    EXPECT_TRUE(IsValid(dp));
  }
}

TEST(Mdp, InvariantsHoldThroughARandomMoveSequence) {
  mdp dp;
  const int n = 12;
  dp.init(n, 1, 0.5, 1, 1);
  // Counts of the distinct paths, so the sequence is known to reach them all.
  int newGroup = 0, singleton = 0, closeMiddle = 0, closeLast = 0, stay = 0;
  for (int step = 0; step < 20000; ++step) {
    const int i = Pick(n);
    const int h = dp.mGroupOf[i];
    const int G = dp.mnGroups;
    const bool alone = dp.mGroups[h].size() == 1;
    if (Random::Next() < 0.3) {
      const int r = dp.AddGroup(i);
      if (alone) {
        ++singleton;
        ASSERT_EQ(r, h);
        ASSERT_EQ(dp.mnGroups, G);
      } else {
        ++newGroup;
        ASSERT_EQ(r, G);
        ASSERT_EQ(dp.mnGroups, G + 1);
        ASSERT_EQ(Members(dp, r), std::vector<int>{i});
      }
    } else {
      const int g = Pick(G);
      const std::vector<int> target = dp.mGroups[g];
      dp.SwitchObservationToGroup(i, g);
      if (g == h) {
        ++stay;
      } else if (alone) {
        h < G - 1 ? ++closeMiddle : ++closeLast;
      }
      ASSERT_EQ(dp.mnGroups, g != h && alone ? G - 1 : G);
      // i now shares its group with exactly the old members of g.
      std::vector<int> expected = target;
      if (g != h) expected.insert(std::lower_bound(expected.begin(), expected.end(), i), i);
      ASSERT_EQ(Members(dp, dp.mGroupOf[i]), expected);
    }
    ASSERT_TRUE(IsValid(dp)) << "after step " << step;
  }
  EXPECT_GT(newGroup, 0);
  EXPECT_GT(singleton, 0);
  EXPECT_GT(closeMiddle, 0);
  EXPECT_GT(closeLast, 0);
  EXPECT_GT(stay, 0);
}

TEST(Mdp, SettingsOutsideTheGammaDomainAreRejected) {
  struct Case {
    double alpha, a, b;
    std::string key;
  };
  const std::vector<Case> cases = {
      {1, 0, 1, "PriorAlphaa"}, {1, -1, 1, "PriorAlphaa"}, {1, 1, -0.5, "PriorAlphab"},
      {-0.1, 1, 1, "alpha"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    mdp dp;
    testing::internal::CaptureStdout();
    EXPECT_THROW(dp.init(5, c.alpha, 0.5, c.a, c.b), ProgramExit);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind(c.key + " must be", 0), 0u) << out;
  }
  mdp dp;
  EXPECT_NO_THROW(dp.init(5, 0, 0.5, 0.1, 0));
}

namespace {

// Moments E[alpha], E[alpha^2] of p(alpha | G, n) ∝ Gamma(alpha; a, b) alpha^G
// Gamma(alpha) / Gamma(alpha + n), by Simpson's rule in t = ln(alpha).
std::pair<double, double> ExactMoments(double a, double b, int n, int G) {
  const double lo = -300, hi = 15;
  const int steps = 400000;  // even
  const double h = (hi - lo) / steps;
  std::vector<double> logp(steps + 1);
  double top = -INFINITY;
  for (int k = 0; k <= steps; ++k) {
    const double t = lo + k * h;
    const double alpha = std::exp(t);
    // the Jacobian d alpha = alpha dt adds one power of alpha
    logp[k] = (a + G) * t - b * alpha + std::lgamma(alpha) - std::lgamma(alpha + n);
    top = std::max(top, logp[k]);
  }
  double z = 0, m1 = 0, m2 = 0;
  for (int k = 0; k <= steps; ++k) {
    const double w = (k == 0 || k == steps) ? 1 : (k % 2 ? 4 : 2);
    const double p = w * std::exp(logp[k] - top);
    const double alpha = std::exp(lo + k * h);
    z += p;
    m1 += p * alpha;
    m2 += p * alpha * alpha;
  }
  // Both ends of the grid must carry negligible mass.
  EXPECT_LT(logp.front() - top, -30);
  EXPECT_LT(logp.back() + 2 * hi - top, -30);
  return {m1 / z, m2 / z};
}

struct BatchMean {
  double mean, se;
};

// Mean and its standard error from batch means, which stay honest if the
// chain's draws are correlated.
BatchMean Batched(const std::vector<double>& x, int batches) {
  const std::size_t len = x.size() / batches;
  std::vector<double> means(batches, 0);
  for (int k = 0; k < batches; ++k) {
    for (std::size_t j = 0; j < len; ++j) means[k] += x[k * len + j];
    means[k] /= len;
  }
  double mean = 0, ss = 0;
  for (double m : means) mean += m;
  mean /= batches;
  for (double m : means) ss += (m - mean) * (m - mean);
  return {mean, std::sqrt(ss / (batches - 1) / batches)};
}

}  // namespace

TEST(Mdp, UpdateAlphaKeepsItsExactStationaryDistribution) {
  struct Case {
    double a, b;
    int n, G;
  };
  const std::vector<Case> cases = {
      {1, 1, 50, 5},     // the defaults
      {2, 0.5, 10, 1},   // one group
      {0.5, 0, 40, 3},   // flat rate: the tail is held by Gamma(alpha) / Gamma(alpha + n) alone
      {1, 1, 20, 20},    // mixture off: every observation its own group
      {0.3, 2, 100, 1},  // smaller gamma shape a + G - 1 below 1
  };
  const int N = 100000, burn = 1000, batches = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "a=" << c.a << " b=" << c.b << " n=" << c.n << " G=" << c.G);
    mdp dp;
    dp.init(c.n, 1, 0.5, c.a, c.b);
    for (int i = c.G; i < c.n; ++i) dp.SwitchObservationToGroup(i, 0);
    ASSERT_EQ(dp.mnGroups, c.G);
    ASSERT_TRUE(IsValid(dp));

    std::vector<double> x, x2;
    for (int it = 0; it < burn + N; ++it) {
      dp.UpdateAlpha();
      ASSERT_GT(dp.mEta, 0);
      ASSERT_LT(dp.mEta, 1);
      if (it < burn) continue;
      x.push_back(dp.mConcentration);
      x2.push_back(dp.mConcentration * dp.mConcentration);
    }
    ASSERT_EQ(dp.mnGroups, c.G);
    const auto [m1, m2] = ExactMoments(c.a, c.b, c.n, c.G);
    const BatchMean b1 = Batched(x, batches), b2 = Batched(x2, batches);
    EXPECT_NEAR(b1.mean, m1, 5 * b1.se);
    EXPECT_NEAR(b2.mean, m2, 5 * b2.se);
  }
}

// The partition's storage grows with n, not n^2: 200,000 observations would
// need 160 GB if every slot kept room for all of them.
TEST(Mdp, StorageIsLinearInTheObservations) {
  mdp dp;
  const int n = 200000;
  dp.init(n, 1, 0.5, 1, 1);
  for (int i = 1; i < n; i += 2) dp.SwitchObservationToGroup(i, 0);
  EXPECT_EQ(dp.mnGroups, n / 2);
  EXPECT_EQ(dp.mGroups[0].size(), static_cast<std::size_t>(n / 2 + 1));
  EXPECT_TRUE(IsValid(dp));
}
