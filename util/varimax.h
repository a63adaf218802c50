// An exploratory factor fit of a set of variables: the leading principal
// components of their centred rows and the varimax rotation of the
// components' loadings. Used once before a run to choose the variables that
// anchor the latent factors; nothing here draws from the random stream.
#pragma once

#include <vector>

#include "util/arrays.h"

// How the leading components are found: the thin SVD of the p x n matrix,
// or the eigenvectors of its smaller Gram matrix (n x n or p x p), which
// costs one product with the data where the SVD of 10,000 genes would take
// far longer. Auto takes the SVD for small matrices only.
enum class PcaMethod { Auto, Svd, Gram };

// Loadings (p x k) of the k leading principal components of the rows of X
// (p x n, each row centred by the caller): the left singular vectors scaled
// by their singular values, U_k S_k. Components beyond the rank of X are
// columns of zeros. Each column is signed so that its largest entry in
// absolute value is positive, which makes the result the same whatever
// the method.
Matrix PrincipalLoadings(const Matrix& X, int k, PcaMethod method = PcaMethod::Auto);

// The varimax rotation (Kaiser 1958) of loadings L (p x k): L T for the
// orthogonal T that maximises the sum over columns of the variance of the
// squared loadings, found by the usual iteration in which each step takes T
// from the SVD of the criterion's gradient, until the criterion gains less
// than `tolerance` relatively. The rows are not normalised first (Kaiser's
// option): in a file of thousands of mostly noisy variables, unit-length
// noise rows would steer the rotation as much as the variables that carry
// the factors. The rotation is returned in `rotation` when given.
Matrix Varimax(const Matrix& L, Matrix* rotation = nullptr, double tolerance = 1e-6,
               int maxIterations = 1000);

// For each column of L in turn, the row with the largest absolute value that
// no earlier column took (the first such row when several tie).
std::vector<int> LargestPerColumn(const Matrix& L);
