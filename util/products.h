// Matrix products of large operands without the heap. Eigen packs the
// operands of a product into two buffers, on the stack while each holds at
// most EIGEN_STACK_ALLOCATION_LIMIT bytes (128 KB) and on the heap above
// that, once per product. A product cut into blocks whose panels stay under
// the limit packs each block on the stack; at the sweep's shapes the blocks
// run as fast as the whole product, their panels staying in cache.
#pragma once

#include <algorithm>

#include <Eigen/Dense>

namespace products {

// Doubles a packed panel may hold, and the depth of a block: 256 x 64 or
// 64 x 256 numbers per panel.
constexpr Eigen::Index kPanel = EIGEN_STACK_ALLOCATION_LIMIT / sizeof(double);
constexpr Eigen::Index kDepth = 256;

// dst = alpha lhs rhs, or dst += alpha lhs rhs when `add`, in blocks of at
// most kPanel numbers of either operand.
template <class Dst, class Lhs, class Rhs>
void Product(Dst&& dst, const Lhs& lhs, const Rhs& rhs, double alpha = 1, bool add = false) {
  const Eigen::Index M = lhs.rows(), D = lhs.cols(), N = rhs.cols();
  if (D == 0) {
    if (!add) dst.setZero();
    return;
  }
  const Eigen::Index d = std::min(D, kDepth);
  const Eigen::Index r = std::max<Eigen::Index>(1, kPanel / d);
  for (Eigen::Index i = 0; i < M; i += r) {
    const Eigen::Index ri = std::min(r, M - i);
    for (Eigen::Index j = 0; j < N; j += r) {
      const Eigen::Index cj = std::min(r, N - j);
      for (Eigen::Index k = 0; k < D; k += d) {
        const Eigen::Index dk = std::min(d, D - k);
        auto block = dst.block(i, j, ri, cj);
        if (k == 0 && !add)
          block.noalias() = alpha * lhs.block(i, k, ri, dk) * rhs.block(k, j, dk, cj);
        else
          block.noalias() += alpha * lhs.block(i, k, ri, dk) * rhs.block(k, j, dk, cj);
      }
    }
  }
}

}  // namespace products
