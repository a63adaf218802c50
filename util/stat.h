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

// log Phi(x) from erfc, and beyond its reach (x <= -35, Phi below 1e-270)
// from the asymptotic series, whose next term is below 1e-12 of its sum
// there: finite for every finite x.
double LogNormalCdf(double x);

// The log densities the samplers' acceptance ratios weigh: at v of a
// variance whose inverse is Gamma(shape, rate) (the inverse gamma of that
// shape and scale `rate`), and at x of the Beta(a, b) distribution.
double LogInverseGamma(double v, double shape, double rate);
double LogBeta(double x, double a, double b);

}  // namespace util
