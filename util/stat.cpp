#include "util/stat.h"

#include <cmath>
#include <limits>

namespace util {

namespace {

// Acklam's coefficients.
const double a[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                    1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
const double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                    6.680131188771972e+01,  -1.328068155288572e+01};
const double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                    -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
const double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                    3.754408661907416e+00};

const double LOW = 0.02425;
const double HIGH = 0.97575;

double LowerTail(double q) {
  return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
         ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
}

// Cody's tables, highest power first; the constants are kept exactly as the
// approximation was published for this program, odd digits included.
const double SQRT2 = 1.414213562;
const double ca[] = {0.0116111066365377, 0.3951404679838207, 28.46603853776254, 188.742618842651,
                     3209.377589138469};
const double cb[] = {0.1767766952966369, 8.34431643857962, 172.5514762600375, 1813.893686502485,
                     8044.716608901563};
const double cc[] = {2.1531153547440383e-8, 0.5641884969886701, 8.883149794388377,
                     66.11919063714163,     298.6351381974001,  881.952221241769,
                     1712.0476126340707,    2051.0783778260716, 1230.3393547979972};
const double cd[] = {1,
                     15.744926110709835,
                     117.6939508913125,
                     537.1811018620099,
                     1621.3895745666903,
                     3290.7992357334597,
                     4362.619090143247,
                     3439.3676741437216,
                     1230.3393548037495};
const double cp[] = {0.016315387137302097, 0.30532663496123236,  0.36034489994980445,
                     0.12578172611122926,  0.016083785148742275, 0.0006587491615298378};
const double cq[] = {1,
                     2.568520192289822,
                     1.8729528499234604,
                     0.5279051029514285,
                     0.06051834131244132,
                     0.0023352049762686918};

template <int N>
double Horner(const double (&coef)[N], double y) {
  double s = coef[0];
  for (int i = 1; i < N; ++i) s = s * y + coef[i];
  return s;
}

}  // namespace

double norminv(double p) {
  if (p < 0 || p > 1) return 0;
  if (p == 0) return -std::numeric_limits<double>::infinity();
  if (p == 1) return std::numeric_limits<double>::infinity();
  if (p < LOW) return LowerTail(std::sqrt(-2 * std::log(p)));
  if (p <= HIGH) {
    const double q = p - 0.5;
    const double r = q * q;
    return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
           (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1);
  }
  return -LowerTail(std::sqrt(-2 * std::log(1 - p)));
}

double norminv_refined(double p) {
  if (p <= 0 || p >= 1) return norminv(p);
  // Refined in the lower half only: there Phi(x) - p keeps its relative
  // precision, and 1 - p is exact for p >= 1/2, so the upper half follows
  // by symmetry.
  if (p > 0.5) return -norminv_refined(1 - p);
  const double x = norminv(p);
  // Below the smallest normal double, Phi(x) has too few bits to correct by.
  if (p < std::numeric_limits<double>::min()) return x;
  // u = (Phi(x) - p) / phi(x), written as a relative error times p / phi(x)
  // and that ratio formed in logs, so that neither factor under- or
  // overflows far out in the tail.
  const double Phi = 0.5 * std::erfc(-x / std::sqrt(2.0));
  const double logSqrt2Pi = 0.91893853320467274178;
  const double u = (Phi / p - 1) * std::exp(std::log(p) + 0.5 * x * x + logSqrt2Pi);
  return x - u / (1 + 0.5 * x * u);
}

double normcdf(double x) {
  const double u = std::fabs(x);
  if (u <= 0.6629126071875) {
    const double y = x * x;
    return 0.5 + x * Horner(ca, y) / Horner(cb, y);
  }
  const double g = 0.5 * std::exp(-x * x / 2);
  double T;
  if (u <= 4) {
    const double h = u / SQRT2;
    T = g * Horner(cc, h) / Horner(cd, h);
  } else {
    const double l = 2 / (x * x);
    T = g * (SQRT2 / u) * (0.5641895835558192 - l * Horner(cp, l) / Horner(cq, l));
  }
  return x < 0 ? T : 1 - T;
}

namespace {

constexpr double kLogSqrt2Pi = 0.91893853320467274178;

// The asymptotic series of log Phi(x) far into the lower tail.
double LogNormalCdfFar(double x) {
  const double u = 1 / (x * x);
  return -0.5 * x * x - std::log(-x) - kLogSqrt2Pi +
         std::log1p(u * (-1 + u * (3 + u * (-15 + u * 105))));
}

}  // namespace

double LogNormalCdf(double x) {
  return x > -35 ? std::log(0.5 * std::erfc(-x * M_SQRT1_2)) : LogNormalCdfFar(x);
}

double LogInverseGamma(double v, double shape, double rate) {
  return shape * std::log(rate) - std::lgamma(shape) - (shape + 1) * std::log(v) - rate / v;
}

double LogBeta(double x, double a, double b) {
  return std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + (a - 1) * std::log(x) +
         (b - 1) * std::log1p(-x);
}

}  // namespace util
