// Inverse-Wishart draws by the Bartlett decomposition. The scale is passed
// as two terms whose sum is the distribution's scale. Failures (a scale that
// is not positive definite, fewer degrees of freedom than the dimension, a
// draw that cannot be inverted) come back as a false status, never as NaN.
#pragma once

#include "util/arrays.h"
#include "util/random.h"

class InverseWishart {
 public:
  InverseWishart() = default;
  virtual ~InverseWishart() = default;

  // nu = df1 + df2 degrees of freedom, dimension dim, scale scale1 + scale2.
  // False when the scale or its inverse has no Cholesky factor.
  bool Init(int df1, int df2, int dim, const Matrix& scale1, const Matrix& scale2);
  // One draw into the leading dim x dim block of `out`; false (and `out`
  // untouched) when nu - r < 1 for some row r or the Wishart draw is
  // singular.
  bool Next(Array2D<double>& out);

  int mnDf1 = 0;
  int mnDf2 = 0;
  int mnDim = 0;
  Matrix mScale1;
  Matrix mScale2;
  // Lower Cholesky factor of the inverse scale, and its transpose.
  Matrix mL;
  Matrix mU;
  Normal mNormal;
};
