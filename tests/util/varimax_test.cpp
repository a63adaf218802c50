// The exploratory fit that chooses anchors: principal loadings by either
// route against the defining equations, the varimax rotation against a case
// solved independently and against a planted simple structure, and the
// per-column choice of rows.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "util/random.h"
#include "util/varimax.h"

namespace {

Matrix Mat(const std::vector<std::vector<double>>& rows) {
  Matrix m(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(rows[0].size()));
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t j = 0; j < rows[i].size(); ++j)
      m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = rows[i][j];
  return m;
}

Matrix Gaussian(Eigen::Index rows, Eigen::Index cols, long seed) {
  Random::SetFixedSeed(seed);
  Normal normal;
  Matrix m(rows, cols);
  for (Eigen::Index i = 0; i < rows; ++i)
    for (Eigen::Index j = 0; j < cols; ++j) m(i, j) = normal.Next();
  return m;
}

// Whether every column of `got` is a column of `want` up to its sign, each
// used once: a varimax solution is defined up to the order and signs of its
// columns.
bool SameColumnsUpToSignAndOrder(const Matrix& got, const Matrix& want, double tol) {
  std::vector<bool> used(static_cast<std::size_t>(want.cols()), false);
  for (Eigen::Index c = 0; c < got.cols(); ++c) {
    bool found = false;
    for (Eigen::Index w = 0; w < want.cols() && !found; ++w) {
      if (used[static_cast<std::size_t>(w)]) continue;
      for (const double sign : {1.0, -1.0}) {
        if ((got.col(c) - sign * want.col(w)).cwiseAbs().maxCoeff() < tol) {
          used[static_cast<std::size_t>(w)] = true;
          found = true;
          break;
        }
      }
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace

// L = U_k S_k: the columns are orthogonal with squared norms the leading
// eigenvalues of X X' in decreasing order, and X X' L = L diag(L' L). Both
// routes give the same (signed) loadings, for tall and wide matrices, and
// components beyond the rank are zero.
TEST(Varimax, PrincipalLoadingsSolveTheEigenEquationByEitherRoute) {
  struct Case {
    Eigen::Index p, n;
    int k;
  };
  for (const Case& c : std::vector<Case>{{40, 12, 3}, {8, 30, 4}, {5, 3, 4}}) {
    SCOPED_TRACE(std::to_string(c.p) + " x " + std::to_string(c.n) + ", k " + std::to_string(c.k));
    const Matrix X = Gaussian(c.p, c.n, 11 + c.p);
    const Matrix XXt = X * X.transpose();
    const Matrix svd = PrincipalLoadings(X, c.k, PcaMethod::Svd);
    const Matrix gram = PrincipalLoadings(X, c.k, PcaMethod::Gram);
    ASSERT_EQ(svd.rows(), c.p);
    ASSERT_EQ(svd.cols(), c.k);
    EXPECT_LT((svd - gram).cwiseAbs().maxCoeff(), 1e-8);

    const Eigen::SelfAdjointEigenSolver<Matrix> eig(XXt);
    const Eigen::Index rank = std::min(c.p, c.n);
    const Matrix LtL = svd.transpose() * svd;
    for (int a = 0; a < c.k; ++a) {
      const double lambda = a < rank ? eig.eigenvalues()(c.p - 1 - a) : 0.0;
      EXPECT_NEAR(LtL(a, a), lambda, 1e-8 * (1 + lambda)) << "component " << a;
      for (int b = 0; b < c.k; ++b)
        if (b != a) {
          EXPECT_NEAR(LtL(a, b), 0, 1e-8);
        }
      EXPECT_LT((XXt * svd.col(a) - lambda * svd.col(a)).norm(), 1e-8 * (1 + lambda * lambda));
      Eigen::Index top = 0;
      svd.col(a).cwiseAbs().maxCoeff(&top);
      EXPECT_GE(svd(top, a), 0) << "the largest entry is made positive";
    }
  }
}

// A 6 x 2 case whose rotation angle was found independently: by maximising
// the criterion over the angle directly and by Kaiser's closed form for two
// factors, tan 4 theta = (D - 2AB/p) / (C - (A^2 - B^2)/p).
TEST(Varimax, RotatesATwoFactorCaseToTheIndependentlyFoundOptimum) {
  const Matrix L = Mat({{0.8, 0.3}, {0.7, 0.4}, {0.6, 0.5}, {0.3, 0.8}, {0.2, 0.7}, {0.4, -0.6}});
  const Matrix want = Mat({{0.854183438441, 0.019252363307},
                           {0.792776682433, 0.146646281202},
                           {0.731369926425, 0.274040199097},
                           {0.547149658401, 0.656221952781},
                           {0.419755740506, 0.594815196773},
                           {0.179639862146, -0.698376345482}});
  // Converged far enough for every digit the reference gives: the loadings'
  // error goes as the square root of the criterion's last relative gain.
  Matrix T;
  const Matrix got = Varimax(L, &T, 1e-15);
  EXPECT_TRUE(SameColumnsUpToSignAndOrder(got, want, 1e-9)) << got;
  EXPECT_LT((T.transpose() * T - Matrix::Identity(2, 2)).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_LT((L * T - got).cwiseAbs().maxCoeff(), 1e-12);
}

// Loadings of a perfect simple structure (each row on one factor), turned by
// an arbitrary rotation: varimax turns them back.
TEST(Varimax, RecoversAPlantedSimpleStructure) {
  for (const int k : {2, 3, 5}) {
    SCOPED_TRACE("k = " + std::to_string(k));
    const int per = 4;
    Matrix simple = Matrix::Zero(k * per, k);
    for (int f = 0; f < k; ++f)
      for (int r = 0; r < per; ++r) simple(f * per + r, f) = 0.5 + 0.1 * r + 0.05 * f;
    const Eigen::HouseholderQR<Matrix> qr(Gaussian(k, k, 5 + k));
    const Matrix Q = qr.householderQ();
    const Matrix turned = simple * Q;
    // At the default tolerance the loadings are right to about 1e-3.
    EXPECT_TRUE(SameColumnsUpToSignAndOrder(Varimax(turned), simple, 1e-2)) << Varimax(turned);
    EXPECT_TRUE(SameColumnsUpToSignAndOrder(Varimax(turned, nullptr, 1e-15), simple, 1e-7));
  }
}

TEST(Varimax, LargestPerColumnSkipsRowsTakenEarlier) {
  struct Case {
    const char* what;
    Matrix L;
    std::vector<int> rows;
  };
  const std::vector<Case> cases = {
      {"distinct maxima", Mat({{0.1, 0.9}, {-0.8, 0.2}, {0.3, 0.1}}), {1, 0}},
      {"the same row is largest twice", Mat({{0.9, 0.8}, {0.2, 0.7}, {0.1, -0.75}}), {0, 2}},
      {"ties go to the first row", Mat({{0.5, 0.0}, {-0.5, 0.0}, {0.1, 0.0}}), {0, 1}},
      {"more columns than rows", Mat({{1.0, 1.0, 1.0}}), {0}},
  };
  for (const Case& c : cases) EXPECT_EQ(LargestPerColumn(c.L), c.rows) << c.what;
}
