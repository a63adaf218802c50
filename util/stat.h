// Standard normal distribution function and its inverse, by fixed rational
// approximations so that results do not depend on the C library's erf. The
// refined quantile alone uses erfc: its one correction step needs Phi to full
// precision in the tails, and it serves diagnostics, not the model's draws.
#pragma once

namespace util {

// Phi^-1(p) by Acklam's rational approximation (no refinement step).
// Returns 0 outside [0, 1], -inf at 0 and +inf at 1.
double norminv(double p);

// Phi^-1(p) to about 1e-15 relative: Acklam's approximation followed by one
// Halley step, which triples its nine correct digits. Same results as
// `norminv` outside the open interval (0, 1).
double norminv_refined(double p);

// Phi(x) by Cody's rational Chebyshev approximations of erf and erfc.
double normcdf(double x);

}  // namespace util
