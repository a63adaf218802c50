// Standard normal distribution function and its inverse, by fixed rational
// approximations so that results do not depend on the C library's erf.
#pragma once

namespace util {

// Phi^-1(p) by Acklam's rational approximation (no refinement step).
// Returns 0 outside [0, 1], -inf at 0 and +inf at 1.
double norminv(double p);

// Phi(x) by Cody's rational Chebyshev approximations of erf and erfc.
double normcdf(double x);

}  // namespace util
