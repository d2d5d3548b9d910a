// GMP peer of the 10,000-digit benchmark: the same product and quotient
// from and to decimal text, on integers. Prints "<name> <seconds> <ops>".
#include <gmp.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// GMP made the string with its own allocator, so it goes back through the free function GMP
// reports. That function also wants the block size: the text plus its terminating zero.
void release(char *s) {
    void (*freefunc)(void *, size_t);
    mp_get_memory_functions(nullptr, nullptr, &freefunc);
    freefunc(s, std::char_traits<char>::length(s) + 1);
}

}  // namespace

int main(int argc, char **argv) {
    long big = argc > 1 ? std::stol(argv[1]) : 20;
    std::string xs, ys;
    for (long i = 0; i < 10000; i++) {
        xs += (char)('0' + (i * 7919 + 3) % 10);
        ys += (char)('0' + (i * 104729 + 7) % 10);
    }
    // Both formulas step down by one per digit, so xs reads 9, 2, 1, 0, 9, 8 and ys 7, 6, 5, 4. A
    // nonzero first digit keeps each integer at the full 10,000 digits.
    xs[0] = '9';
    ys[0] = '7';
    mpz_t x, y, r;
    mpz_inits(x, y, r, nullptr);
    mpz_set_str(x, xs.c_str(), 10);
    mpz_set_str(y, ys.c_str(), 10);
    mpz_mul(r, x, y);
    // The product's text is made before the clock starts; as dividend below it has 20,000 digits
    // and divides exactly.
    char *ptext = mpz_get_str(nullptr, 10, r);
    std::string ps = ptext;
    release(ptext);
    auto t = std::chrono::steady_clock::now();
    for (long i = 0; i < big; i++) {
        mpz_set_str(x, xs.c_str(), 10);
        mpz_set_str(y, ys.c_str(), 10);
        mpz_mul(r, x, y);
        release(mpz_get_str(nullptr, 10, r));
    }
    printf("mul10k %.6f %ld\n", seconds_since(t), big);
    t = std::chrono::steady_clock::now();
    for (long i = 0; i < big; i++) {
        mpz_set_str(x, ps.c_str(), 10);
        mpz_set_str(y, ys.c_str(), 10);
        mpz_tdiv_q(r, x, y);
        release(mpz_get_str(nullptr, 10, r));
    }
    printf("div10k %.6f %ld\n", seconds_since(t), big);
    mpz_clears(x, y, r, nullptr);
    return 0;
}
