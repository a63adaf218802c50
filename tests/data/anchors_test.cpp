// The anchor map of the latent factors: the structure masks it gives, the
// anchors "auto" chooses from data whose first rows are noise, and the
// anchors that are warned of.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/anchors.h"
#include "data/kovarawdata.h"
#include "util/random.h"

namespace {

// X rows only (no response), named, over n observations, all included.
KovaRawData XData(const std::vector<std::vector<double>>& rows,
                  const std::vector<std::string>& names) {
  KovaRawData d;
  const Eigen::Index p = static_cast<Eigen::Index>(rows.size());
  const Eigen::Index n = static_cast<Eigen::Index>(rows[0].size());
  d.mData.resize(p, n);
  for (Eigen::Index i = 0; i < p; ++i)
    for (Eigen::Index j = 0; j < n; ++j) d.mData(i, j) = rows[i][j];
  d.mnRows = static_cast<int>(p);
  d.mnObservations = static_cast<int>(n);
  d.mWeights.setOnes(n);
  d.mRowNames = names;
  return d;
}

}  // namespace

// Two responses, a control design column, five X variables and three latent
// factors anchored on X variables 4, 1 and 5 (1-based): each anchor is fixed
// on its own factor, free before it and zero after it; X variables 2 and 3
// are free on every latent column; the response rows are as without a map.
TEST(Anchors, MaskFollowsACustomAnchorMap) {
  const int nH = 2, q = 2, p = 5, k = 3, m = q + p, K = nH + q + k;
  KovaRawData d;
  d.mData.setZero(m, 2);
  d.mnRows = m;
  d.mnResponses = q;
  d.mnControl = 1;
  d.SetAnchors({3, 0, 4});
  EXPECT_EQ(d.AnchorOf(0), 3);
  EXPECT_EQ(d.AnchorOf(1), 0);
  EXPECT_EQ(d.AnchorOf(2), 4);
  // Columns: intercept, control, two response factors, three latent factors.
  const std::vector<std::vector<int>> shape2 = {
      {2, 0, 1, 0, 2, 2, 2},  // response 1
      {2, 0, 2, 1, 2, 2, 2},  // response 2
      {2, 2, 2, 2, 2, 1, 0},  // X 1, the anchor of latent factor 2
      {2, 2, 2, 2, 2, 2, 2},  // X 2
      {2, 2, 2, 2, 2, 2, 2},  // X 3
      {2, 2, 2, 2, 1, 0, 0},  // X 4, the anchor of latent factor 1
      {2, 2, 2, 2, 2, 2, 1},  // X 5, the anchor of latent factor 3
  };
  std::vector<std::vector<int>> shape1 = shape2;
  shape1[0] = {2, 2, 1, 0, 0, 0, 0};
  shape1[1] = {2, 2, 2, 1, 0, 0, 0};
  for (const int shape : {1, 2}) {
    d.SetBMasks(shape, 0);
    const auto& codes = shape == 1 ? shape1 : shape2;
    for (int i = 0; i < m; ++i)
      for (int l = 0; l < K; ++l)
        EXPECT_EQ(d.GetBMask(i, l, nH, 0), codes[i][l])
            << "shape " << shape << ", row " << i << ", column " << l;
    for (int l = 0; l < K; ++l) EXPECT_EQ(d.GetBMask(0, l, nH, 1), -1);
  }

  // The structural zeros counted per column agree with the masks, for the
  // map above and for the default, under every shape.
  for (const std::vector<int>& anchors : {std::vector<int>{3, 0, 4}, std::vector<int>{}}) {
    d.SetAnchors(anchors);
    for (const int shape : {0, 1, 2}) {
      d.SetBMasks(shape, 0);
      for (int l = 0; l < K; ++l) {
        int zeros = 0;
        for (int i = 0; i < m; ++i) zeros += d.GetBMask(i, l, nH, 0) == 0;
        EXPECT_EQ(d.GetBMaskAddjust(l, nH), zeros)
            << "shape " << shape << ", column " << l << ", map of " << anchors.size();
      }
    }
  }
}

// The map of the first X variables is the default mask, cell for cell.
TEST(Anchors, TheFirstRowsAsAMapAreTheDefault) {
  const int nH = 1, q = 1, p = 4, k = 3, m = q + p, K = nH + q + k;
  KovaRawData byDefault, mapped;
  for (KovaRawData* d : {&byDefault, &mapped}) {
    d->mData.setZero(m, 2);
    d->mnRows = m;
    d->mnResponses = q;
  }
  mapped.SetAnchors({0, 1, 2});
  for (const int shape : {0, 1, 2}) {
    byDefault.SetBMasks(shape, 0);
    mapped.SetBMasks(shape, 0);
    for (int i = 0; i < m; ++i)
      for (int l = 0; l < K; ++l)
        EXPECT_EQ(mapped.GetBMask(i, l, nH, 0), byDefault.GetBMask(i, l, nH, 0))
            << "shape " << shape << ", row " << i << ", column " << l;
  }
}

// k blocks of X variables, each driven by its own factor, after a few noise
// rows: whatever the noise rows' scale, missing values or held-out
// observations, each latent factor is anchored in a block of its own.
TEST(Anchors, AutoChoosesOneVariableFromEachFactorsBlock) {
  struct Case {
    const char* what;
    int q, noise, k;
    double noiseSd;
    bool missing;
  };
  const std::vector<Case> cases = {
      {"nearly constant rows first", 0, 4, 3, 0.01, false},
      {"noise as large as the signal first", 0, 6, 3, 1.0, false},
      {"a response row, missing values and held-out observations", 1, 3, 4, 0.05, true},
      {"two factors", 0, 2, 2, 0.3, false},
  };
  const int per = 6, n = 80;
  for (const Case& c : cases) {
    for (const long seed : {3, 17, 101}) {
      SCOPED_TRACE(std::string(c.what) + ", seed " + std::to_string(seed));
      Random::SetFixedSeed(seed);
      Normal normal;
      const int p = c.noise + c.k * per, m = c.q + p;
      KovaRawData d;
      d.mData.resize(m, n);
      d.mnRows = m;
      d.mnObservations = n;
      d.mnResponses = c.q;
      d.mnBinary = c.q;
      d.mWeights.setOnes(n);
      Array2D<double> f(c.k, n);
      for (int t = 0; t < c.k; ++t)
        for (int j = 0; j < n; ++j) f(t, j) = normal.Next();
      for (int j = 0; j < n; ++j) {
        for (int i = 0; i < c.q; ++i) d.mData(i, j) = f(0, j) > 0;
        for (int x = 0; x < c.noise; ++x) d.mData(c.q + x, j) = 7 + c.noiseSd * normal.Next();
        for (int x = c.noise; x < p; ++x) {
          const int block = (x - c.noise) / per;
          const double loading = 0.8 + 0.15 * ((x - c.noise) % per);
          d.mData(c.q + x, j) = 5 + loading * f(block, j) + 0.3 * normal.Next();
        }
      }
      if (c.missing) {
        d.mbXMask = true;
        d.mXMask.setZero(p, n);
        for (int x = 0; x < p; ++x) {
          d.mXMask(x, (7 * x) % n) = 1;
          d.mData(c.q + x, (7 * x) % n) = 1e3;  // a placeholder the fit must not read
        }
        for (int j = 0; j < n; j += 9) {
          d.mWeights(j) = 0;
          for (int x = 0; x < p; ++x) d.mData(c.q + x, j) = -1e3;
        }
      }

      const std::vector<int> anchors = AutoAnchors(d, c.k);
      ASSERT_EQ(static_cast<int>(anchors.size()), c.k);
      std::vector<bool> blockTaken(static_cast<std::size_t>(c.k), false);
      for (const int x : anchors) {
        ASSERT_GE(x, c.noise) << "a noise row anchors a factor";
        ASSERT_LT(x, p);
        const int block = (x - c.noise) / per;
        EXPECT_FALSE(blockTaken[static_cast<std::size_t>(block)]) << "block " << block << " twice";
        blockTaken[static_cast<std::size_t>(block)] = true;
      }
    }
  }
}

TEST(Anchors, WarnsOfFlatAndControlProbeAnchors) {
  // A typical row's values, with standard deviation 1 (about).
  const std::vector<double> typical = {-1.2, 0.4, 1.1, -0.3, 0.9, -1.0, 0.2, -0.1};
  auto scaled = [&](double s) {
    std::vector<double> row = typical;
    for (double& v : row) v = 6 + s * v;
    return row;
  };
  struct Case {
    const char* what;
    std::vector<std::vector<double>> rows;
    std::vector<std::string> names;
    std::vector<int> anchors;  // empty: the first rows
    int k;
    // The start of each warning, after "Warning: X variable "; empty for
    // the line that counts the anchors not shown.
    std::vector<std::string> lines;
  };
  const std::vector<double> flat(typical.size(), 3.0);
  // Either side of kFlatAnchor times the median, which is the typical row's.
  const double justFlat = 0.9 * kFlatAnchor, justNot = 1.1 * kFlatAnchor;
  const std::string control = "looks like a control probe (its name starts with ";
  const std::vector<Case> cases = {
      {"typical anchors", {scaled(1), scaled(2), scaled(0.5)}, {"g1", "g2", "g3"}, {}, 2, {}},
      {"a constant anchor",
       {flat, scaled(1), scaled(1)},
       {"g1", "g2", "g3"},
       {},
       1,
       {"g1, the anchor of latent factor 1, is nearly constant (standard deviation 0, where "
        "the X variables' median is"}},
      {"just below a hundredth of the median",
       {scaled(1), scaled(justFlat), scaled(1)},
       {"g1", "g2", "g3"},
       {},
       2,
       {"g2, the anchor of latent factor 2, is nearly constant"}},
      {"just above it", {scaled(1), scaled(justNot), scaled(1)}, {"g1", "g2", "g3"}, {}, 2, {}},
      {"the map's anchors, not the first rows",
       {flat, scaled(1), scaled(justFlat), scaled(1)},
       {"g1", "g2", "g3", "g4"},
       {1, 2},
       2,
       {"g3, the anchor of latent factor 2, is nearly constant"}},
      {"a family of control probes",
       {scaled(1), scaled(1), scaled(1), scaled(1)},
       {"AFFX-BioB-5_at", "affx-BioC-3_at", "ERCC-00002", "ERCC-00003"},
       {},
       3,
       {"AFFX-BioB-5_at, the anchor of latent factor 1, " + control +
            "AFFX, as 1 other X variable's does)",
        "affx-BioC-3_at, the anchor of latent factor 2, " + control + "affx",
        "ERCC-00002, the anchor of latent factor 3, " + control + "ERCC-, as 1 other"}},
      {"control and ctrl families",
       {scaled(1), scaled(1), scaled(1), scaled(1), scaled(1)},
       {"Control_1", "control_2", "ctrl7", "CTRL-8", "g5"},
       {2},
       1,
       {"ctrl7, the anchor of latent factor 1, " + control + "ctrl, as 1 other"}},
      {"flat and a control probe: one line",
       {flat, scaled(1), scaled(1)},
       {"ctrl-1", "ctrl-2", "g3"},
       {},
       1,
       {"ctrl-1, the anchor of latent factor 1, is nearly constant (standard deviation 0, where "
        "the X variables' median is 0.824621) and looks like a control probe (its name starts with "
        "ctrl, as 1 other X variable's does); a factor anchored on it is fitted to noise; chains "
        "anchored on control rows disagree"}},
      {"more flat anchors than are shown",
       {flat, flat, flat, flat, flat, scaled(1), scaled(1), scaled(1), scaled(1), scaled(1),
        scaled(1)},
       {"g1", "g2", "g3", "g4", "g5", "g6", "g7", "g8", "g9", "g10", "g11"},
       {},
       5,
       {"g1, the anchor of latent factor 1, is nearly constant",
        "g2, the anchor of latent factor 2, is nearly constant",
        "g3, the anchor of latent factor 3, is nearly constant", ""}},
      {"a prefix no other variable shares",
       {scaled(1), scaled(1), scaled(1)},
       {"control_status", "AFFX-x", "g3"},
       {},
       2,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KovaRawData d = XData(c.rows, c.names);
    d.SetAnchors(c.anchors);
    const std::vector<std::string> lines = AnchorWarnings(d, c.k);
    ASSERT_EQ(lines.size(), c.lines.size()) << (lines.empty() ? "" : lines[0]);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (c.lines[i].empty()) {
        EXPECT_EQ(lines[i],
                  "Warning: 2 more anchors are nearly constant or look like control "
                  "probes: set Anchors = auto, or name a typical variable of each "
                  "factor");
        continue;
      }
      EXPECT_EQ(lines[i].rfind("Warning: X variable " + c.lines[i], 0), 0u) << lines[i];
      EXPECT_NE(lines[i].find(": set Anchors = auto"), std::string::npos) << lines[i];
    }
  }
}
