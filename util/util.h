// Small helpers shared across the program: a stable index sort used to rank
// scores, and integer formatting for file names.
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
};
