// Small pieces the response block, the membership move and the shift, scale
// and shear moves share: the groups of the kept observations, and the
// inverse of the factor covariance.
#pragma once

#include <string>
#include <vector>

#include "dp/mdp.h"
#include "util/arrays.h"
#include "util/error.h"

namespace sampler_groups {

// Each observation's group (-1 for a held-out one): the mixture's, or one
// per observation without it. Returns one more than the largest group.
inline Eigen::Index GroupKept(const Array1D<double>& keep, const mdp& dp, bool mixture,
                              std::vector<int>& group) {
  Eigen::Index G = 0;
  for (Eigen::Index j = 0; j < keep.size(); ++j) {
    group[j] = keep(j) == 0 ? -1 : (mixture ? dp.mGroupOf[j] : static_cast<int>(j));
    if (group[j] + 1 > G) G = group[j] + 1;
  }
  return G;
}

// The number of groups with kept members, with every observation's group
// and each group's count of kept members: each atom of the factor
// distribution is then weighed once by giving its members 1 / count each.
inline double CountKept(const Array1D<double>& keep, const mdp& dp, bool mixture,
                        std::vector<int>& group, Eigen::VectorXd& count) {
  const Eigen::Index G = GroupKept(keep, dp, mixture, group);
  count.head(G).setZero();
  for (int h : group)
    if (h >= 0) count(h) += 1;
  return static_cast<double>((count.head(G).array() > 0).count());
}

// Omega = T^-1 through the factorisation `llt`; ends the run, naming the
// update, when T is not positive definite.
inline void InvertCovariance(const Array2D<double>& T, Eigen::LLT<Matrix>& llt, Matrix& omega,
                             const std::string& update) {
  llt.compute(T);
  if (!Factorised(llt))
    Fail(update + " failed: the factor covariance is not positive definite");
  omega.setIdentity(T.rows(), T.cols());
  llt.solveInPlace(omega);
}

}  // namespace sampler_groups
