/*
 * Sorting is a top-down merge sort that moves indexes and applies the finished permutation to the
 * caller's values once at the end. The edit distance keeps one row of its table. No state outlives
 * a call.
 */
#include "util/util.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

void util::sort(int n, double* values, std::vector<int>& order, int direction) {
  order.clear();
  if (n <= 0) return;
  std::vector<double> saved(values, values + n);
  std::vector<int> from(n), to(n);
  // Both arrays must start as the identity: a one-element range returns without writing, so its
  // index must already be in whichever array the merge reads.
  for (int i = 0; i < n; ++i) from[i] = to[i] = i;
  shuttlesort(saved.data(), from.data(), to.data(), 0, n, direction == 1);
  order.reserve(n);
  for (int i = 0; i < n; ++i) {
    const int j = to[i];
    // Sorting 3, 1, 2 increasing leaves 1, 2, 0 in `to`, so order becomes 2, 3, 1.
    order.push_back(j + 1);
    values[i] = saved[j];
  }
}

void util::shuttlesort(const double* values, int* from, int* to, int low, int high,
                       int ascending) {
  if (high - low < 2) return;
  const int middle = (low + high) / 2;
  // Swapping the arrays leaves each sorted half in `from`, ready to merge into `to`.
  shuttlesort(values, to, from, low, middle, ascending);
  shuttlesort(values, to, from, middle, high, ascending);
  auto v = [&](int i) { return values[from[i]]; };
  if (high - low >= 4) {
    const bool inOrder =
        ascending ? v(middle) >= v(middle - 1) : v(middle) <= v(middle - 1);
    if (inOrder) {
      for (int i = low; i < high; ++i) to[i] = from[i];
      return;
    }
  }
  int i1 = low, i2 = middle;
  for (int k = low; k < high; ++k) {
    bool takeFirst;
    if (i2 >= high) {
      takeFirst = true;
    } else if (i1 < middle) {
      // Ties take the first half, which keeps the sort stable.
      takeFirst = ascending ? !(v(i2) < v(i1)) : !(v(i2) > v(i1));
    } else {
      takeFirst = false;
    }
    to[k] = takeFirst ? from[i1++] : from[i2++];
  }
}

std::string util::ToString(int value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%d", value);
  return buffer;
}

std::size_t util::EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // The previous row's value at j - 1, already overwritten in `row`.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}
