/* _statistics: the accelerator of the statistics library, the inverse of
   the normal cumulative distribution function.

   The quantile comes from Wichura's algorithm AS 241 (PPND16): a rational
   approximation of degree 7 over 7 in each of three regions of p, with
   the published coefficients, evaluated by Horner's rule. Built by
   Modules/cmake/_statistics.cmake. */
#include "Tal.h"

#include <cmath>

namespace {

/* Coefficients from the constant term up; every denominator starts
   with 1.0. */
struct Rational {
    double numerator[8];
    double denominator[8];
};

constexpr Rational ppnd_central = {
    {3.387132872796366608, 133.14166789178437745, 1971.5909503065514427, 13731.693765509461125,
     45921.953931549871457, 67265.770927008700853, 33430.575583588128105, 2509.0809287301226727},
    {1.0, 42.313330701600911252, 687.1870074920579083, 5394.1960214247511077, 21213.794301586595867,
     39307.89580009271061, 28729.085735721942674, 5226.495278852854561},
};

constexpr Rational ppnd_intermediate = {
    {1.42343711074968357734, 4.6303378461565452959, 5.7694972214606914055, 3.64784832476320460504,
     1.27045825245236838258, 0.24178072517745061177, 0.0227238449892691845833, 7.7454501427834140764e-4},
    {1.0, 2.05319162663775882187, 1.6763848301838038494, 0.68976733498510000455, 0.14810397642748007459,
     0.0151986665636164571966, 5.475938084995344946e-4, 1.05075007164441684324e-9},
};

constexpr Rational ppnd_far = {
    {6.6579046435011037772, 5.4637849111641143699, 1.7848265399172913358, 0.29656057182850489123,
     0.026532189526576123093, 0.0012426609473880784386, 2.71155556874348757815e-5, 2.01033439929228813265e-7},
    {1.0, 0.59983220655588793769, 0.13692988092273580531, 0.0148753612908506148525, 7.868691311456132591e-4,
     1.8463183175100546818e-5, 1.4215117583164458887e-7, 2.04426310338993978564e-15},
};

/* The coefficients the published tables give as the ends of each set. */
static_assert(ppnd_central.numerator[7] == 2509.0809287301227 && ppnd_central.numerator[0] == 3.3871328727963665 &&
              ppnd_central.denominator[7] == 5226.495278852854);
static_assert(ppnd_intermediate.numerator[0] == 1.4234371107496835 &&
              ppnd_intermediate.denominator[7] == 1.0507500716444169e-9);
static_assert(ppnd_far.numerator[0] == 6.657904643501103 && ppnd_far.denominator[7] == 2.0442631033899397e-15);

double horner(const double (&coefficients)[8], double x) {
    double sum = coefficients[7];
    for (int i = 6; i >= 0; i--) {
        sum = sum * x + coefficients[i];
    }
    return sum;
}

/* scale * N(r) / D(r); false when the denominator is zero. */
bool ppnd_ratio(const Rational &set, double r, double scale, double *x) {
    double denominator = horner(set.denominator, r);
    if (denominator == 0.0) {
        return false;
    }
    *x = scale * horner(set.numerator, r) / denominator;
    return true;
}

/* False when p lies outside (0, 1); a NaN p gives a NaN. */
bool normal_quantile(double p, double mu, double sigma, double *result) {
    if (p <= 0.0 || p >= 1.0) {
        return false;
    }
    double q = p - 0.5;
    double x;
    if (std::fabs(q) <= 0.425) {
        if (!ppnd_ratio(ppnd_central, 0.180625 - q * q, q, &x)) {
            return false;
        }
        *result = mu + x * sigma;
        return true;
    }
    double r = q <= 0.0 ? p : 1.0 - p;
    if (r <= 0.0 || r >= 1.0) {
        return false;
    }
    r = std::sqrt(-std::log(r));
    bool defined =
        r <= 5.0 ? ppnd_ratio(ppnd_intermediate, r - 1.6, 1.0, &x) : ppnd_ratio(ppnd_far, r - 5.0, 1.0, &x);
    if (!defined) {
        return false;
    }
    if (q < 0.0) {
        x = -x;
    }
    *result = mu + x * sigma;
    return true;
}

}  // namespace

/*[parser declaration]
module _statistics
[end of parser declaration]*/

#include "clinic/_statisticsmodule.cpp.h"

/*[parser declaration]
_statistics._normal_dist_inv_cdf -> double
    p: double
    mu: double
    sigma: double
    /
[end of parser declaration]*/
static double _statistics__normal_dist_inv_cdf_impl(TalObject *, double p, double mu, double sigma) {
    double result;
    if (!normal_quantile(p, mu, sigma, &result)) {
        TalErr_SetString(TalExc_ValueError, "inv_cdf undefined for these parameters");
        return -1.0;
    }
    return result;
}

// clang-format off
static TalMethodDef statistics_methods[] = {
    _STATISTICS__NORMAL_DIST_INV_CDF_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

static TalModuleDef_Slot statistics_slots[] = {
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

static TalModuleDef statistics_module = {
    TalModuleDef_HEAD_INIT,
    "_statistics",
    "Accelerators for the statistics module.\n",
    0,
    statistics_methods,
    statistics_slots,
    nullptr,
    nullptr,
    nullptr,
};

TAL_MODINIT_FUNC TalInit__statistics(void) { return TalModuleDef_Init(&statistics_module); }
