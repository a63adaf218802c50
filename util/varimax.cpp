#include "util/varimax.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Eigenvalues>
#include <Eigen/SVD>

namespace {

// Matrices up to this many entries take the SVD: it is as fast as the Gram
// route there and keeps every digit of the small singular values.
constexpr Eigen::Index kSvdEntries = 200 * 200;

// Each column signed so that its largest entry in absolute value is positive.
void SignColumns(Matrix& L) {
  for (Eigen::Index c = 0; c < L.cols(); ++c) {
    Eigen::Index top = 0;
    L.col(c).cwiseAbs().maxCoeff(&top);
    if (L(top, c) < 0) L.col(c) *= -1;
  }
}

// U_k S_k from the symmetric eigen decomposition of G = X' X (n x n): with
// X = U S V', G = V S^2 V' and X V_k = U_k S_k.
Matrix FromColumnGram(const Matrix& X, int k) {
  const Eigen::Index n = X.cols();
  Matrix G = Matrix::Zero(n, n);
  G.selfadjointView<Eigen::Lower>().rankUpdate(X.transpose());
  const Eigen::SelfAdjointEigenSolver<Matrix> eig(G.selfadjointView<Eigen::Lower>());
  const Eigen::Index r = std::min<Eigen::Index>(k, n);
  // Eigenvalues come in increasing order: the leading ones are last.
  Matrix V(n, r);
  for (Eigen::Index c = 0; c < r; ++c) V.col(c) = eig.eigenvectors().col(n - 1 - c);
  Matrix L = Matrix::Zero(X.rows(), k);
  L.leftCols(r) = X * V;
  return L;
}

// U_k S_k from G = X X' (p x p) = U S^2 U', when there are fewer rows than
// columns.
Matrix FromRowGram(const Matrix& X, int k) {
  const Eigen::Index p = X.rows();
  Matrix G = Matrix::Zero(p, p);
  G.selfadjointView<Eigen::Lower>().rankUpdate(X);
  const Eigen::SelfAdjointEigenSolver<Matrix> eig(G.selfadjointView<Eigen::Lower>());
  const Eigen::Index r = std::min<Eigen::Index>(k, p);
  Matrix L = Matrix::Zero(p, k);
  for (Eigen::Index c = 0; c < r; ++c) {
    // A rank-deficient X leaves eigenvalues that rounding made slightly
    // negative.
    const double lambda = std::max(0.0, eig.eigenvalues()(p - 1 - c));
    L.col(c) = eig.eigenvectors().col(p - 1 - c) * std::sqrt(lambda);
  }
  return L;
}

Matrix FromSvd(const Matrix& X, int k) {
  // The same one-sided Jacobi SVD as the rotation below: one instantiation of
  // Eigen's SVD templates, which cost far more to compile than to run on
  // matrices this small (the divide-and-conquer variant took minutes of the
  // build).
  const Eigen::JacobiSVD<Matrix> svd(X, Eigen::ComputeThinU);
  const Eigen::Index r = std::min<Eigen::Index>(k, svd.singularValues().size());
  Matrix L = Matrix::Zero(X.rows(), k);
  L.leftCols(r) = svd.matrixU().leftCols(r) * svd.singularValues().head(r).asDiagonal();
  return L;
}

}  // namespace

Matrix PrincipalLoadings(const Matrix& X, int k, PcaMethod method) {
  if (method == PcaMethod::Auto)
    method = X.size() <= kSvdEntries ? PcaMethod::Svd : PcaMethod::Gram;
  Matrix L;
  if (X.rows() == 0 || X.cols() == 0 || k <= 0)
    L = Matrix::Zero(X.rows(), std::max(k, 0));
  else if (method == PcaMethod::Svd)
    L = FromSvd(X, k);
  else
    L = X.cols() <= X.rows() ? FromColumnGram(X, k) : FromRowGram(X, k);
  SignColumns(L);
  return L;
}

Matrix Varimax(const Matrix& L, Matrix* rotation, double tolerance, int maxIterations) {
  const Eigen::Index p = L.rows(), k = L.cols();
  Matrix T = Matrix::Identity(k, k);
  if (k >= 2 && p > 0) {
    double d = 0;
    for (int it = 0; it < maxIterations; ++it) {
      const Matrix Z = L * T;
      // Gradient of sum_c [ sum_i z_ic^4 / p - (sum_i z_ic^2 / p)^2 ] in T,
      // up to a factor: L' (Z^3 - Z diag(column means of Z^2)).
      const Eigen::RowVectorXd meanSquares = Z.array().square().colwise().sum() / double(p);
      const Matrix B = L.transpose() * (Z.array().cube().matrix() - Z * meanSquares.asDiagonal());
      const Eigen::JacobiSVD<Matrix> svd(B, Eigen::ComputeFullU | Eigen::ComputeFullV);
      T = svd.matrixU() * svd.matrixV().transpose();
      const double before = d;
      d = svd.singularValues().sum();
      if (d <= before * (1 + tolerance)) break;
    }
  }
  if (rotation != nullptr) *rotation = T;
  return L * T;
}

std::vector<int> LargestPerColumn(const Matrix& L) {
  std::vector<int> chosen;
  std::vector<bool> taken(static_cast<std::size_t>(L.rows()), false);
  for (Eigen::Index c = 0; c < L.cols(); ++c) {
    int best = -1;
    for (Eigen::Index i = 0; i < L.rows(); ++i) {
      if (taken[static_cast<std::size_t>(i)]) continue;
      if (best < 0 || std::abs(L(i, c)) > std::abs(L(best, c))) best = static_cast<int>(i);
    }
    if (best < 0) break;
    taken[static_cast<std::size_t>(best)] = true;
    chosen.push_back(best);
  }
  return chosen;
}
