/* The big-int benchmark's peer: the same numbers and operations over GMP,
   printing "<name> <seconds> <check>" lines like bench.tv. */
#include <gmp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

namespace {

// Runs work the given number of times and keeps the shortest wall time, since interruptions can
// only lengthen a run. Zero runs would give infinity.
double best(int runs, const std::function<void()> &work) {
    double least = std::numeric_limits<double>::infinity();
    for (int i = 0; i < runs; i++) {
        auto start = std::chrono::steady_clock::now();
        work();
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (took.count() < least) least = took.count();
    }
    return least;
}

// Reduces a result to its last nine decimal digits, so outputs can be compared without printing
// them whole.
unsigned long check(const mpz_t v) { return mpz_fdiv_ui(v, 1000000000UL); }

}  // namespace

int main() {
    for (unsigned long digits : {100000UL, 250000UL, 1000000UL}) {
        int runs = digits < 1000000 ? 3 : 1;
        mpz_t x, y, z, r, back;
        mpz_inits(x, y, z, r, back, nullptr);
        // The exponents set the sizes: for 100000 digits, 3^209600 has 100005 digits, y about half
        // as many and z about as many as x.
        mpz_ui_pow_ui(x, 3, digits * 2096 / 1000);
        mpz_ui_pow_ui(y, 7, digits * 1183 / 2000);
        mpz_ui_pow_ui(z, 7, digits * 1183 / 1000);
        double t = best(runs, [&] { mpz_fdiv_q(r, x, y); });
        std::printf("div_%lu %.6f %lu\n", digits, t, check(r));
        t = best(runs, [&] { mpz_mul(r, x, z); });
        std::printf("mul_%lu %.6f %lu\n", digits, t, check(r));
        // mpz_get_str needs two bytes beyond the digits, for a sign and the terminator.
        std::vector<char> text(mpz_sizeinbase(x, 10) + 2);
        t = best(runs, [&] { mpz_get_str(text.data(), 10, x); });
        std::printf("str_%lu %.6f %zu\n", digits, t, std::strlen(text.data()));
        // Parses the text left by the previous step, so the two must stay in this order.
        t = best(runs, [&] { mpz_set_str(back, text.data(), 10); });
        std::printf("int_%lu %.6f %lu\n", digits, t, check(back));
        mpz_clears(x, y, z, r, back, nullptr);
    }
    return 0;
}
