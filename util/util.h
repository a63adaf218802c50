// Small helpers shared across the program: a stable index sort used to rank
// scores, integer formatting for file names, and the edit distance behind
// the did-you-mean suggestions.
#pragma once

#include <string>
#include <vector>

class util {
 public:
  // Sorts values[0..n) in place, increasing when direction is 1 and
  // decreasing otherwise; order receives the 1-based input position of each
  // sorted value. Stable: equal values keep their input order.
  static void sort(int n, double* values, std::vector<int>& order, int direction);
  // The merge step of `sort`, on index arrays.
  static void shuttlesort(const double* values, int* from, int* to, int low, int high,
                          int ascending);
  static std::string ToString(int value);
  // Edit distance of two names, letters compared without case, so that a
  // name typed in the wrong case is suggested too.
  static std::size_t EditDistance(const std::string& a, const std::string& b);
};
