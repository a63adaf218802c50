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
