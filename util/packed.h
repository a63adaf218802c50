// Arrays with their shapes as a run of doubles, bit for bit: how a chain's
// sums and draws travel from the rank that ran it to the rank that pools.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "util/arrays.h"

// Reads a count back from in[at] and moves past it: a whole number that
// fits an int. False when there is none or it is no count.
inline bool TakeCount(const std::vector<double>& in, std::size_t& at, Eigen::Index& n) {
  if (at >= in.size()) return false;
  const double x = in[at++];
  if (!(x >= 0 && x <= std::numeric_limits<int>::max()) || x != std::floor(x)) return false;
  n = static_cast<Eigen::Index>(x);
  return true;
}

// Appends `a`'s rows, columns and values to `out`.
template <class A>
void PackArray(const A& a, std::vector<double>& out) {
  out.push_back(static_cast<double>(a.rows()));
  out.push_back(static_cast<double>(a.cols()));
  out.insert(out.end(), a.data(), a.data() + a.size());
}

// Reads back what PackArray wrote, from in[at], into `a`, and moves `at`
// past it. False when the values there are not such a record: cut short, a
// count that is no count, or a shape the array cannot take.
template <class A>
bool UnpackArray(const std::vector<double>& in, std::size_t& at, A& a) {
  Eigen::Index rows = 0, cols = 0;
  if (!TakeCount(in, at, rows) || !TakeCount(in, at, cols)) return false;
  if constexpr (A::ColsAtCompileTime == 1)
    if (cols != 1) return false;
  // Checked against what is left before anything is sized, so that a
  // damaged count cannot ask for more memory than the record holds.
  const auto left = static_cast<Eigen::Index>(in.size() - at);
  if (rows != 0 && cols > left / rows) return false;
  a.resize(rows, cols);
  std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(at), a.size(), a.data());
  at += static_cast<std::size_t>(a.size());
  return true;
}
