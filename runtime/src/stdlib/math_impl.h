/* Shared pieces of the native math module (math.cpp, math_sum.cpp,
   math_integer.cpp, math_gamma.cpp): argument reading, the error rules
   and the functions each file contributes to the method table. */
#ifndef TAL_STDLIB_MATH_IMPL_H
#define TAL_STDLIB_MATH_IMPL_H

#include "Tal.h"

#include <bit>
#include <cstdint>

/* The IEEE-754 bit pattern of a double, usable in constant expressions:
   every constant the module relies on is checked against its bits at
   build time, so a literal that drifted by one unit fails the build. */
constexpr uint64_t math_bits(double x) { return std::bit_cast<uint64_t>(x); }

constexpr double kMathPi = 3.141592653589793;
static_assert(math_bits(kMathPi) == 0x400921FB54442D18ULL);

/* Reads a real argument as a double: an exact float directly, anything
   else through the float conversion. False with an exception set on
   failure. */
bool math_read_real(TalObject *arg, double *out);
/* Like math_read_real, with an exact int converted through the int's own
   conversion (the item reading of fsum, dist and hypot). */
bool math_read_item(TalObject *arg, double *out);

/* ValueError "math domain error", or the domain message with its %s
   filled by the text of x when message is not null. Returns null. */
TalObject *math_domain_error(double x, const char *message);
/* Judges errno after a libm call that gave r: EDOM is a domain error,
   ERANGE an OverflowError unless r is an underflow below 1.5 in
   magnitude. True when r stands (errno 0 or an underflow). */
bool math_check_errno(double r);
/* r as a float when errno allows it, else null with the error set. */
TalObject *math_float_result(double r);

/* Functions defined by the other files of the module. */
TalObject *math_fsum(TalObject *module, TalObject *seq);
TalObject *math_prod(TalObject *module, TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames);
TalObject *math_sumprod(TalObject *module, TalObject *const *args, Tal_ssize_t nargs);
TalObject *math_dist(TalObject *module, TalObject *const *args, Tal_ssize_t nargs);
TalObject *math_hypot(TalObject *module, TalObject *const *args, Tal_ssize_t nargs);

TalObject *math_isqrt(TalObject *module, TalObject *n);
TalObject *math_factorial(TalObject *module, TalObject *n);
TalObject *math_comb(TalObject *module, TalObject *const *args, Tal_ssize_t nargs);
TalObject *math_perm(TalObject *module, TalObject *const *args, Tal_ssize_t nargs);
TalObject *math_gcd(TalObject *module, TalObject *const *args, Tal_ssize_t nargs);
TalObject *math_lcm(TalObject *module, TalObject *const *args, Tal_ssize_t nargs);

TalObject *math_gamma(TalObject *module, TalObject *x);
TalObject *math_lgamma(TalObject *module, TalObject *x);
TalObject *math_nextafter(TalObject *module, TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames);
TalObject *math_ulp(TalObject *module, TalObject *x);
TalObject *math_fma(TalObject *module, TalObject *const *args, Tal_ssize_t nargs);
TalObject *math_isclose(TalObject *module, TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames);

#endif
