// Native peer of the decimal benchmark. Times the work of the Talvo side
// done on the decimal layer directly (text in and out, ints in and out,
// the numeric hash), and the layer's multiplication and division at 28
// and 1000 digits against GMP's integer operations on the same
// coefficients. Prints one "<name> <seconds>" line per measurement.
#include <gmp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mpdec.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Pads or cuts the digits to the wanted count, then puts the point in the middle. For i = 7 and 9
// digits: 7 * 7919 + 12345 = 67778, padded with 7s to 677787777, returned as 6777.87777, one
// character longer than `digits`.
std::string number_text(long i, int digits) {
    std::string s = std::to_string(i * 7919 + 12345);
    while ((int)s.size() < digits) s += std::to_string(i % 10);
    s.resize(digits);
    s.insert(s.size() / 2, ".");
    return s;
}

}  // namespace

int main(int argc, char **argv) {
    long n = argc > 1 ? std::stol(argv[1]) : 200000;
    mpd_context_t max, c28;
    mpd_maxcontext(&max);
    mpd_maxcontext(&c28);
    c28.prec = 28;
    c28.emax = 999999;
    c28.emin = -999999;
    std::vector<std::string> texts;
    for (long i = 0; i < n; i++) texts.push_back(number_text(i, 20));
    mpd_t *d = mpd_qnew(), *e = mpd_qnew(), *r = mpd_qnew();
    uint32_t status = 0;
    size_t sink = 0;

    auto t = std::chrono::steady_clock::now();
    for (const auto &s : texts) {
        mpd_qset_string(d, s.c_str(), &max, &status);
        char *out = mpd_to_sci(d, 1);
        // The sum of lengths becomes the exit status at the end, which keeps the converted results
        // in use.
        sink += strlen(out);
        mpd_free(out);
    }
    printf("text %.6f\n", seconds_since(t));

    t = std::chrono::steady_clock::now();
    for (long i = 0; i < n; i++) {
        // Two digits in base 2^30, least significant first; the mask keeps the low one below the
        // base. For i = 1234567 the value is 567 * 2^30 + 1234567.
        uint32_t digits[2] = {(uint32_t)(i & 0x3fffffff), (uint32_t)(i % 1000)};
        mpd_qimport_u32(d, digits, 2, 0, 1U << 30, &max, &status);
        // A null pointer makes the export allocate the digit array itself, so each pass frees it.
        uint32_t *back = nullptr;
        sink += mpd_qexport_u32(&back, 0, 1U << 30, d, &status);
        mpd_free(back);
    }
    printf("int %.6f\n", seconds_since(t));

    for (int digits : {9, 28, 1000}) {
        mpd_context_t c = c28;
        c.prec = digits;
        std::string a = number_text(7, digits), b = number_text(3, digits);
        // Operands are read under the maximal context, so they stay exact; only the results are
        // rounded to `digits` by c.
        mpd_qset_string(d, a.c_str(), &max, &status);
        mpd_qset_string(e, b.c_str(), &max, &status);
        // With the default n this is 1,000,000 repetitions at 9 and 28 digits and 20,000 at 1000.
        long reps = digits < 100 ? n * 5 : n / 10;
        t = std::chrono::steady_clock::now();
        for (long i = 0; i < reps; i++) mpd_qmul(r, d, e, &c, &status);
        double mul = seconds_since(t);
        t = std::chrono::steady_clock::now();
        for (long i = 0; i < reps; i++) mpd_qdiv(r, d, e, &c, &status);
        double div = seconds_since(t);
        // Both texts have the point at the same place, so dropping it leaves coefficients with the
        // same ratio as the decimals.
        a.erase(a.find('.'), 1);
        b.erase(b.find('.'), 1);
        mpz_t x, y, z, p;
        mpz_inits(x, y, z, p, nullptr);
        mpz_set_str(x, a.c_str(), 10);
        mpz_set_str(y, b.c_str(), 10);
        mpz_ui_pow_ui(p, 10, digits);
        t = std::chrono::steady_clock::now();
        for (long i = 0; i < reps; i++) mpz_mul(z, x, y);
        double gmul = seconds_since(t);
        t = std::chrono::steady_clock::now();
        for (long i = 0; i < reps; i++) {
            // A bare x / y would leave hardly any digits. Scaling x by 10^digits first gives a
            // quotient of `digits` or one more digits, comparable to the decimal result, so the
            // scaling belongs to the timed work.
            mpz_mul(z, x, p);
            mpz_tdiv_q(z, z, y);
        }
        double gdiv = seconds_since(t);
        mpz_clears(x, y, z, p, nullptr);
        printf("mul%d %.6f %.6f %ld\ndiv%d %.6f %.6f %ld\n", digits, mul, gmul, reps, digits, div, gdiv, reps);
    }
    mpd_del(d);
    mpd_del(e);
    mpd_del(r);
    return sink == 0 ? 1 : 0;
}
