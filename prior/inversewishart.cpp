#include "prior/inversewishart.h"

#include <cmath>

bool InverseWishart::Init(int df1, int df2, int dim, const Matrix& scale1, const Matrix& scale2) {
  mnDf1 = df1;
  mnDf2 = df2;
  mnDim = dim;
  mScale1 = scale1;
  mScale2 = scale2;
  if (dim < 1 || scale1.rows() != dim || scale1.cols() != dim || scale2.rows() != dim ||
      scale2.cols() != dim) {
    return false;
  }

  const Matrix psi = scale1 + scale2;
  // LLT reads one triangle and lets NaN through, so finiteness is checked too.
  if (!psi.allFinite()) return false;
  const Eigen::LLT<Matrix> psiChol(psi);
  if (!Factorised(psiChol)) return false;
  const Matrix psiInv = psiChol.solve(Matrix::Identity(dim, dim));
  const Eigen::LLT<Matrix> invChol(psiInv);
  if (!Factorised(invChol)) return false;

  mL = invChol.matrixL();
  if (!mL.allFinite()) return false;
  mU = mL.transpose();
  return true;
}

bool InverseWishart::Next(Array2D<double>& out) {
  const Eigen::Index d = mnDim;
  const int nu = mnDf1 + mnDf2;
  // Row d - 1 has the fewest degrees of freedom, nu - d + 1.
  if (d < 1 || mL.rows() != d || nu - (d - 1) < 1) return false;
  if (out.rows() < d || out.cols() < d) return false;

  // Bartlett factor: T[r][r]^2 ~ chi^2(nu - r), T[r][c] ~ N(0, 1) below the
  // diagonal, drawn row by row with the chi-squared draw first.
  Matrix T = Matrix::Zero(d, d);
  for (Eigen::Index r = 0; r < d; ++r) {
    ChiSq chisq(static_cast<double>(nu - r));
    T(r, r) = std::sqrt(chisq.Next());
    for (Eigen::Index c = 0; c < r; ++c) T(r, c) = mNormal.Next();
  }

  // W ~ Wishart(nu, Psi^-1).
  const Matrix W = mL * T * T.transpose() * mU;
  const Eigen::LLT<Matrix> wChol(W);
  if (!Factorised(wChol)) return false;
  const Matrix Winv = wChol.solve(Matrix::Identity(d, d));
  if (!Winv.allFinite()) return false;
  // Rounding leaves the solve a hair off symmetric; later Cholesky factors of
  // the draw read one triangle, so both triangles are made to agree.
  out.topLeftCorner(d, d) = 0.5 * (Winv + Winv.transpose());
  return true;
}
