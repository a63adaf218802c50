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
