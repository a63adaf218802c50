// Storage types shared by the whole program. Data matrices hold one row per
// variable, so row-major storage keeps a variable's observations contiguous
// for the hot loops that walk a row.
#pragma once

#include <Eigen/Dense>

template <class T>
using Array2D = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
template <class T>
using Array1D = Eigen::Matrix<T, Eigen::Dynamic, 1>;

// Column-major dense matrix for the small K x K algebra (Cholesky factors,
// inverses), where Eigen's decompositions are tuned for that order.
using Matrix = Eigen::MatrixXd;

// Whether a Cholesky factorisation succeeded. Eigen reports success for a
// matrix holding NaN; a NaN or inf anywhere in the input reaches the
// factor's diagonal, so a non-finite diagonal counts as a failure too.
template <class Decomposition>
bool Factorised(const Decomposition& d) {
  return d.info() == Eigen::Success && d.matrixLLT().diagonal().allFinite();
}

// Whether every value is finite, as Eigen's allFinite() says, by a sum that
// vectorises: x - x is 0 for a finite x and NaN for an infinite or NaN one,
// and a sum of zeros cannot overflow. Eigen's own test goes one value at a
// time, at several times the cost, and the sweep asks it of its m x K
// matrices after every update.
template <class T>
bool AllFinite(const T& x) {
  const auto a = x.array();
  return (a - a).sum() == 0;
}
