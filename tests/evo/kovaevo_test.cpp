// The search data: founders and the working block, swaps, and the design
// effect removed from every row, checked against the explicit hat matrix.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/evo/evo_fixture.h"
#include "tests/tempdir.h"
#include "util/error.h"

using testing_evo::MakeEvo;

namespace {

// Sizes shared by the tests: 2 response rows, 8 X variables and 12 observations. Each test builds
// a search object in memory and calls LoadDataEvol, which keeps the whole data in mAllData and
// leaves the responses plus the chosen X variables in mData. X variable v is therefore row kQ + v
// of mAllData but row v of mAllXMask, since the X masks carry no response rows. The design tests
// then fill mCurrent.mF by hand before RemoveDesignEffect reads it.
constexpr int kQ = 2, kP = 8, kN = 12;

}  // namespace

TEST(KovaEvoLoad, FoundersAndWorkingBlock) {
  struct Case {
    const char* name;
    int evolVarIn, k;
    const char* file;  // founder file text; nullptr: no file named
    std::vector<int> founders;
    bool xMask;
  };
  // Without a file the founders are the first EvolVarIn variables. A file numbers variables from 1
  // while mVariablesIn counts from 0, so "7 2" gives {6, 1}, in file order rather than sorted.
  const Case cases[] = {
      {"default founders", 3, 2, nullptr, {0, 1, 2}, true},
      {"no founder", 0, 0, nullptr, {}, false},
      {"file order kept", 2, 1, "7 2\n", {6, 1}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Model model;
    model.Evol = 1;
    model.EvolVarIn = c.evolVarIn;
    model.NLatentFactors = c.k;
    if (c.file) {
      WriteFile("founders.txt", c.file);
      model.EvolVarInFile = "founders.txt";
    }
    auto evo = MakeEvo(kQ, kP, kN, c.xMask);
    KovaEvo& e = *evo;
    // Copied before loading, because LoadDataEvol replaces mData and mXMask with the smaller
    // working block.
    const Array2D<double> data = e.mData, mask = e.mXMask;

    testing::internal::CaptureStdout();
    e.LoadDataEvol(model);
    const std::string out = testing::internal::GetCapturedStdout();
    const int p = static_cast<int>(c.founders.size());
    EXPECT_EQ(out, "Evolving model is activated\nSelecting data......Done: p = " +
                       std::to_string(p) + " variables, k =  " + std::to_string(c.k) +
                       " factors\n");

    EXPECT_EQ(e.mnAllRows, kQ + kP);
    EXPECT_EQ(e.mAllData, data);
    EXPECT_EQ(e.mAllXMask, mask);
    ASSERT_EQ(e.mnVariablesIn, p);
    // The list has room for every row, but only its first p entries are compared with the
    // founders.
    ASSERT_EQ(e.mVariablesIn.size(), kQ + kP);
    ASSERT_EQ(e.mCandidate.size(), kP);
    ASSERT_EQ(e.mnRows, kQ + p);
    ASSERT_EQ(e.mData.rows(), kQ + p);
    EXPECT_EQ(e.mData.topRows(kQ), data.topRows(kQ));
    // A flag of 1 marks an X variable still outside the model; each founder's flag must drop to 0.
    Array1D<int> candidate = Array1D<int>::Ones(kP);
    for (int j = 0; j < p; ++j) {
      const int v = c.founders[j];
      EXPECT_EQ(e.mVariablesIn(j), v);
      candidate(v) = 0;
      EXPECT_EQ(e.mData.row(kQ + j), data.row(kQ + v));
      if (c.xMask) { EXPECT_EQ(e.mXMask.row(j), mask.row(v)); }
    }
    EXPECT_EQ(e.mCandidate, candidate);
    if (c.xMask) { EXPECT_EQ(e.mXMask.rows(), p); }
  }
}

TEST(KovaEvoLoad, RejectsInvalidFounders) {
  struct Case {
    int evolVarIn, k;
    const char* file;
    std::string line;
    // Only the case without any response row overrides this default.
    int q = kQ;
  };
  const Case cases[] = {
      // Neither a founder nor a response: the first model would have no row.
      {0, 0, nullptr,
       "EvolVarIn = 0 with no response row leaves the evolutionary search no row to fit: name "
       "at least one founder variable",
       0},
      {1, 2, nullptr,
       "EvolVarIn = 1 is smaller than NLatentFactors = 2: every latent factor needs a founder "
       "variable"},
      {9, 1, nullptr, "EvolVarIn = 9 is larger than the number of X variables (8)"},
      {2, 1, "3 9",
       "Founder variable 9 in the file founders.txt is out of range: X variables are numbered 1 "
       "to 8"},
      {2, 1, "0 3",
       "Founder variable 0 in the file founders.txt is out of range: X variables are numbered 1 "
       "to 8"},
      {3, 1, "4 2 4", "Founder variable 4 appears more than once in the file founders.txt"},
      {2, 1, "5", "Failed to read the file founders.txt: found 1, expected at least 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TempDir dir;
    Model model;
    model.EvolVarIn = c.evolVarIn;
    model.NLatentFactors = c.k;
    if (c.file) {
      WriteFile("founders.txt", c.file);
      model.EvolVarInFile = "founders.txt";
    }
    auto evo = MakeEvo(c.q, kP, kN, false);
    testing::internal::CaptureStdout();
    EXPECT_THROW(evo->LoadDataEvol(model), ProgramExit);
    // The whole output is compared, so a rejection has to come before the activation and selection
    // messages are printed.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line + "\n");
  }
}

TEST(KovaEvoSelect, SwitchThenSelectRebuildsTheSameBlock) {
  Model model;
  model.EvolVarIn = 5;
  auto evo = MakeEvo(kQ, kP, kN, true);
  KovaEvo& e = *evo;
  testing::internal::CaptureStdout();
  e.LoadDataEvol(model);
  // The arguments are positions in mVariablesIn. With the default founders 0 to 4, position and
  // variable number coincide, so the list becomes 4, 1, 2, 3, 0 and the data and mask rows must
  // follow it.
  e.SwitchXVariables(0, 4);
  EXPECT_EQ(e.mVariablesIn(0), 4);
  EXPECT_EQ(e.mVariablesIn(4), 0);
  EXPECT_EQ(e.mData.row(kQ), e.mAllData.row(kQ + 4));
  EXPECT_EQ(e.mData.row(kQ + 4), e.mAllData.row(kQ));
  EXPECT_EQ(e.mXMask.row(0), e.mAllXMask.row(4));
  const Array2D<double> data = e.mData, mask = e.mXMask;
  // The argument is the factor count shown in the message, not a number of variables: p stays 5.
  // The block is rebuilt from the whole data in list order, so it must equal the swapped one.
  e.SelectData(3);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(e.mData, data);
  EXPECT_EQ(e.mXMask, mask);
  EXPECT_NE(out.find("Selecting data......Done: p = 5 variables, k =  3 factors\n"),
            std::string::npos);
}

namespace {

// Design rows as the initialisation leaves them: the intercept, further
// columns rescaled, and zero at a held-out observation (the last one).
void SetDesign(KovaEvo& e, int nH) {
  const int n = e.mnObservations;
  Normal normal;
  // The three rows beyond the design stay zero, except that with nH = 0 row 0 still receives ones
  // although it is no design row.
  e.mCurrent.mF.setZero(nH + 3, n);
  for (int j = 0; j < n - 1; ++j) {
    e.mCurrent.mF(0, j) = 1;
    for (int r = 1; r < nH; ++r) e.mCurrent.mF(r, j) = 0.7 * normal.Next();
  }
}

// The residual of each row as the hat matrix M = D_O (D_O'D_O)^-1 D_O' - I
// of its observed set gives it.
Array2D<double> HatMatrixResidual(const KovaEvo& e, int nH) {
  // Starting from the data means that entries outside a row's observed set keep their original
  // value.
  Array2D<double> out = e.mAllData;
  if (nH < 1) return out;
  const int q = e.mnResponses;
  for (Eigen::Index r = 0; r < e.mAllData.rows(); ++r) {
    std::vector<Eigen::Index> obs;
    for (Eigen::Index o = 0; o < e.mAllData.cols(); ++o) {
      // Without an X mask every entry counts as observed, even a response flagged in mYMask. With
      // one, any nonzero flag excludes the entry, so missing (1) and censored (2) responses are
      // treated alike.
      const bool observed =
          !e.mbXMask || (r < q ? e.mYMask(r, o) == 0 : e.mAllXMask(r - q, o) == 0);
      if (observed) obs.push_back(o);
    }
    const Eigen::Index N = static_cast<Eigen::Index>(obs.size());
    Matrix D(N, nH);
    for (Eigen::Index t = 0; t < N; ++t)
      for (int j = 0; j < nH; ++j) D(t, j) = e.mCurrent.mF(j, obs[t]);
    // The held-out observation has an all-zero row in D, so its row of M is just minus the
    // identity. The sum below is then -y, and the negation returns y unchanged.
    const Matrix M = D * (D.transpose() * D).inverse() * D.transpose() - Matrix::Identity(N, N);
    for (Eigen::Index t = 0; t < N; ++t) {
      double s = 0;
      for (Eigen::Index u = 0; u < N; ++u) s += M(t, u) * e.mAllData(r, obs[u]);
      out(r, obs[t]) = -s;
    }
  }
  return out;
}

}  // namespace

// With InclusionMethod = 2 the call must return silently and allocate nothing.
TEST(KovaEvoDesign, ScreeningMethodLeavesTheAdjustedDataEmpty) {
  Model model;
  model.InclusionMethod = 2;
  auto evo = MakeEvo(kQ, kP, kN, false);
  testing::internal::CaptureStdout();
  evo->LoadDataEvol(model);
  SetDesign(*evo, 1);
  (void)testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  evo->RemoveDesignEffect(model);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(evo->mAdjustedData.size(), 0);
}

TEST(KovaEvoDesign, EveryRowBecomesItsLeastSquaresResidual) {
  struct Case {
    int nH;
    bool xMask;
    int P;  // 600 makes the masked regression run over several blocks of rows
  };
  const Case cases[] = {{0, false, kP}, {1, false, kP}, {1, true, kP},
                        {3, false, kP}, {3, true, kP},  {3, true, 600}};
  for (const auto& c : cases) {
    SCOPED_TRACE("nH " + std::to_string(c.nH) + (c.xMask ? ", X mask" : ", no mask") + ", P " +
                 std::to_string(c.P));
    Model model;
    model.NDesignVariables = c.nH;
    model.EvolVarIn = 2;
    auto evo = MakeEvo(kQ, c.P, kN, c.xMask);
    KovaEvo& e = *evo;
    // Set before loading and for every case, but the flags only change the expected result when
    // the X mask is on.
    e.mYMask(1, 4) = 1;  // a missing response value
    e.mYMask(1, 6) = 2;  // a censored one
    testing::internal::CaptureStdout();
    e.LoadDataEvol(model);
    (void)testing::internal::GetCapturedStdout();
    SetDesign(e, c.nH);
    e.RemoveDesignEffect(model);
    // All X variables are adjusted, not just the 2 founders in the working block.
    ASSERT_EQ(e.mAdjustedData.rows(), kQ + c.P);
    const Array2D<double> expected = HatMatrixResidual(e, c.nH);
    EXPECT_LT((e.mAdjustedData - expected).cwiseAbs().maxCoeff(), 1e-10);

    if (c.nH == 1) {
      // The intercept alone: each row minus the mean of its (observed) kept
      // values; the held-out observation has no design value and keeps its data.
      for (Eigen::Index r = 0; r < kQ + c.P; ++r) {
        std::vector<Eigen::Index> obs;
        // Stops before the held-out last observation. In a masked case response row 1 also loses
        // observations 4 and 6, so its mean is over 9 values.
        for (Eigen::Index o = 0; o < kN - 1; ++o)
          if (!c.xMask || (r < kQ ? e.mYMask(r, o) == 0 : e.mAllXMask(r - kQ, o) == 0))
            obs.push_back(o);
        double mean = 0;
        for (auto o : obs) mean += e.mAllData(r, o);
        mean /= obs.size();
        Array1D<double> row = e.mAllData.row(r).transpose();
        for (auto o : obs) row(o) -= mean;
        EXPECT_LT((e.mAdjustedData.row(r).transpose() - row).cwiseAbs().maxCoeff(), 1e-12);
      }
    }
  }
}

TEST(KovaEvoDesign, FailsWithOneClearLine) {
  struct Case {
    const char* name;
    bool xMask;
    int nH;
    // Applied after loading and SetDesign, so it alters the full masks and the design that
    // RemoveDesignEffect reads.
    void (*damage)(KovaEvo&);
    std::string line;
  };
  const Case cases[] = {
      {"X variable observed once", true, 1,
       [](KovaEvo& e) {
         e.mAllXMask.row(5).setOnes();
         e.mAllXMask(5, 2) = 0;
       },
       "Two few observed data!"},
      {"response row observed once", true, 1,
       [](KovaEvo& e) {
         e.mYMask.row(0).setConstant(1);
         e.mYMask(0, 7) = 0;
       },
       "Two few observed data!"},
      {"two equal design columns", false, 2,
       [](KovaEvo& e) { e.mCurrent.mF.row(1) = e.mCurrent.mF.row(0); },
       "The design matrix is singular: D'D of its 2 design columns cannot be inverted"},
      {"a design column seen only where X variable 3 is masked", true, 2,
       [](KovaEvo& e) {
         // Column 1 is nonzero at observation 0 only. Over all observations D'D is [11 1; 1 1]
         // with determinant 10, hence invertible; masking that observation for X index 2 leaves a
         // zero column there, and the message counts from 1, giving variable 3.
         e.mCurrent.mF.row(1).setZero();
         e.mCurrent.mF(1, 0) = 1;
         e.mAllXMask(2, 0) = 1;
       },
       "The design matrix is singular on the observed values of X variable 3: D'D of its 2 "
       "design columns cannot be inverted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model model;
    model.NDesignVariables = c.nH;
    model.EvolVarIn = 1;
    auto evo = MakeEvo(kQ, kP, kN, c.xMask);
    testing::internal::CaptureStdout();
    evo->LoadDataEvol(model);
    (void)testing::internal::GetCapturedStdout();
    SetDesign(*evo, c.nH);
    c.damage(*evo);
    // A fresh capture keeps the loading messages out of the comparison, so the error must be the
    // only line printed.
    testing::internal::CaptureStdout();
    EXPECT_THROW(evo->RemoveDesignEffect(model), ProgramExit);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line + "\n");
  }
}
