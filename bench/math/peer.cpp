// Native peer of the math benchmark: a correctly rounded sum kept as
// non-overlapping partials and a dot product in triple length, over vectors
// of doubles, and GMP's factorial, binomial and square root. Prints the
// same lines as bench.tv: name, best time in seconds, check value.
#include <gmp.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kRepeat = 3;
// 2^61 - 1, the modulus that shrinks a huge result to one printable word.
constexpr unsigned long kCheck = (1UL << 61) - 1;

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

template <typename F> double best(F f) {
    double least = 1e300;
    for (int i = 0; i < kRepeat; i++) {
        auto t = std::chrono::steady_clock::now();
        f();
        double s = seconds_since(t);
        if (s < least) least = s;
    }
    return least;
}

// The partials hold the exact sum of the values so far, in increasing magnitude and without
// overlapping bits. Rounding happens only when they are added up at the end.
double fsum(const std::vector<double> &values) {
    std::vector<double> partials;
    partials.reserve(32);
    for (double x : values) {
        size_t i = 0;
        for (double y : partials) {
            // The error formula below is exact only when x is the larger in magnitude. With x =
            // 1e16 and y = 1, hi stays 1e16 and lo recovers the lost 1.
            if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
            double hi = x + y;
            double lo = y - (hi - x);
            // At most one partial is written per partial read, so i never passes the read position
            // and the vector can be rewritten in place.
            if (lo != 0.0) partials[i++] = lo;
            x = hi;
        }
        partials.resize(i);
        if (x != 0.0) partials.push_back(x);
    }
    if (partials.empty()) return 0.0;
    size_t n = partials.size();
    double hi = partials[--n], lo = 0.0;
    // Adds from the largest partial down and stops at the first inexact step, since the smaller
    // partials can then matter only in a tie.
    while (n > 0) {
        double x = hi, y = partials[--n];
        hi = x + y;
        lo = y - (hi - x);
        if (lo != 0.0) break;
    }
    // Corrects a tie that was rounded to even although the remaining partials point further the
    // same way. With hi = 1, lo = 2^-53 and a positive partial left, x is 1 + 2^-52 and x - hi
    // equals y, so hi moves up to x.
    if (n > 0 && ((lo < 0.0 && partials[n - 1] < 0.0) || (lo > 0.0 && partials[n - 1] > 0.0))) {
        double y = lo * 2.0, x = hi + y;
        if (y == x - hi) hi = x;
    }
    return hi;
}

struct Pair {
    double hi, lo;
};

// Returns the rounded sum and its exact error without needing the operands ordered by magnitude,
// unlike the step in fsum.
Pair two_sum(double a, double b) {
    double s = a + b, bp = s - a, ap = s - bp;
    return {s, (a - ap) + (b - bp)};
}

double sumprod(const std::vector<double> &p, const std::vector<double> &q) {
    double hi = 0.0, lo = 0.0, tiny = 0.0;
    for (size_t i = 0; i < p.size(); i++) {
        // The fused multiply-add rounds once, so pl is exactly what rounding ph lost.
        double ph = p[i] * q[i], pl = std::fma(p[i], q[i], -ph);
        Pair s = two_sum(hi, ph), r1 = two_sum(lo, pl), r2 = two_sum(s.lo, r1.hi);
        hi = s.hi;
        lo = r2.hi;
        // Errors cascade downwards: those of hi go into lo, those of lo into tiny, which is the
        // only plain rounded sum.
        tiny = r1.lo + tiny + r2.lo;
    }
    Pair h = two_sum(lo, hi);
    return (h.lo + tiny) + h.hi;
}

template <typename F> void big_case(const char *name, F compute) {
    mpz_t r;
    mpz_init(r);
    double t = best([&] { compute(r); });
    std::printf("%s %.6f %lu\n", name, t, mpz_fdiv_ui(r, kCheck));
    mpz_clear(r);
}

}  // namespace

int main(int argc, char **argv) {
    long n = argc > 1 ? std::atol(argv[1]) : 10000000;
    std::vector<double> a(n), b(n);
    for (long i = 0; i < n; i++) {
        a[i] = (double)(i % 1000) * 0.001 - 0.5;
        b[i] = (double)(i % 997) * 0.5 + 1.0;
    }
    // The volatile store makes every timed run deliver its result; r keeps the value for printing.
    volatile double sink;
    double r = 0.0;
    double t = best([&] { sink = r = fsum(a); });
    std::printf("fsum %.6f %.17g\n", t, r);
    t = best([&] { sink = r = sumprod(a, b); });
    std::printf("sumprod %.6f %.17g\n", t, r);
    (void)sink;

    big_case("factorial", [](mpz_t out) { mpz_fac_ui(out, 100000); });
    big_case("comb", [](mpz_t out) { mpz_bin_uiui(out, 1000000, 500000); });
    mpz_t big;  // 10**99999 + 12345, a 100000-digit int
    mpz_init(big);
    mpz_ui_pow_ui(big, 10, 99999);
    mpz_add_ui(big, big, 12345);
    big_case("isqrt", [&](mpz_t out) { mpz_sqrt(out, big); });
    mpz_clear(big);
    return 0;
}
