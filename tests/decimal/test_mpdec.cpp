/* The decimal layer on its own: hand tables of results and exact status
   words for every core operation at the precisions of the examples, with
   exponent-limit and clamping variants, every rounding mode on halfway
   and near-halfway cases, the numeric-string grammar both ways, integers
   in other bases, native values, contexts; and a randomized cross-check
   of the four operations and the two integer divisions against results
   computed exactly with rationals and rounded here. */
#include <gtest/gtest.h>
#include <gmp.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>

#include "mpdec.h"

namespace {

// Context settings for one table row, with defaults of nine digits, half-even rounding and
// exponents within 999999 either way. A test changes the fields it cares about and calls get() for
// the library's own context.
struct Ctx {
    mpd_ssize_t prec = 9;
    int round = MPD_ROUND_HALF_EVEN;
    mpd_ssize_t emax = 999999;
    mpd_ssize_t emin = -999999;
    int clamp = 0;
    // mpd_maxcontext runs first so that fields not assigned below still hold defined values. Traps
    // are cleared, leaving the status word as the place where a condition shows up.
    mpd_context_t get() const {
        mpd_context_t c;
        mpd_maxcontext(&c);
        c.prec = prec;
        c.round = round;
        c.emax = emax;
        c.emin = emin;
        c.clamp = clamp;
        c.traps = 0;
        return c;
    }
};

/* A number that frees itself. */
struct Num {
    mpd_t *p;
    Num() : p(mpd_qnew()) {}
    // Parses under the widest context so that an operand enters a test exactly as written, and
    // rounding comes from the operation under test. A literal that fails to parse or raises a flag
    // is reported here with its text, before it can blur a later comparison.
    explicit Num(const char *s) : p(mpd_qnew()) {
        mpd_context_t m;
        mpd_maxcontext(&m);
        uint32_t st = 0;
        mpd_qset_string(p, s, &m, &st);
        EXPECT_EQ(st, 0u) << s;
    }
    ~Num() { mpd_del(p); }
    // A copy would share p, and both destructors would then delete the same number.
    Num(const Num &) = delete;
    // Returns the text as a std::string. The library's string is allocated, so it is copied and
    // then given back with mpd_free. A fmt of 1 gives a capital E, as in 1E+5, and 0 gives 1e+5.
    std::string str(int fmt = 1) const {
        char *s = mpd_to_sci(p, fmt);
        std::string r(s);
        mpd_free(s);
        return r;
    }
    std::string eng(int fmt = 1) const {
        char *s = mpd_to_eng(p, fmt);
        std::string r(s);
        mpd_free(s);
        return r;
    }
};

// The pair raised when nonzero digits are lost. Rounded on its own means that the dropped digits
// were all zeros.
constexpr uint32_t IR = MPD_Inexact | MPD_Rounded;
// The full set for a result below the normal range that also lost digits. A tiny result that is
// exact raises MPD_Subnormal alone.
constexpr uint32_t UNDER = MPD_Underflow | MPD_Subnormal | MPD_Inexact | MPD_Rounded;

// One row for run_binary. The context comes last and has a default, so rows that suit the
// nine-digit settings leave it out.
struct BinCase {
    const char *a, *b, *want;
    uint32_t status;
    Ctx ctx = {};
};

using BinOp = void (*)(mpd_t *, const mpd_t *, const mpd_t *, const mpd_context_t *, uint32_t *);

// Runs one operation over its table, with fresh operands, result and status word for each row.
// Results are compared as text, so sign and trailing zeros count: 19.00 and 19 would differ. The
// status must match the whole expected word, so an extra flag fails as surely as a missing one.
void run_binary(const char *name, BinOp op, std::initializer_list<BinCase> cases) {
    for (const auto &c : cases) {
        Num a(c.a), b(c.b), r;
        mpd_context_t ctx = c.ctx.get();
        uint32_t st = 0;
        op(r.p, a.p, b.p, &ctx, &st);
        EXPECT_EQ(r.str(), c.want) << name << " " << c.a << " " << c.b;
        EXPECT_EQ(st, c.status) << name << " " << c.a << " " << c.b;
    }
}

Ctx prec(mpd_ssize_t p) {
    Ctx c;
    c.prec = p;
    return c;
}

// Exponent limits of 99 keep the edge cases readable. At precision 3 the lowest exponent of a
// subnormal is -99 - 2 = -101, and the highest exponent that still leaves room for a full
// coefficient is 99 - 2 = 97.
Ctx small_range(mpd_ssize_t p, int round = MPD_ROUND_HALF_EVEN, int clamp = 0) {
    Ctx c;
    c.prec = p;
    c.emax = 99;
    c.emin = -99;
    c.round = round;
    c.clamp = clamp;
    return c;
}

// A sum takes the smaller exponent of its operands where precision allows. 999999999 + 1 has ten
// digits and drops a zero, so it is Rounded but not Inexact. 1E+100 + 0E-100 would need 201 digits
// to reach exponent -100, so it is padded to nine and is Rounded as well.
TEST(MpdecArith, Add) {
    // Opposite zeros add up to -0 in this mode and to 0 in the default one, which the two rows for
    // 0 and -0 tell apart.
    Ctx floor = prec(9);
    floor.round = MPD_ROUND_FLOOR;
    // Taking a tiny amount from 1E+999999 must still be noticed when truncating: the result falls
    // to 9.99999999E+999998, while half-even returns to 1.00000000E+999999.
    Ctx down = prec(9);
    down.round = MPD_ROUND_DOWN;
    // In the NaN rows a signaling operand wins over a quiet one even when it stands second, and
    // its payload survives. A payload longer than the precision keeps its low digits, so
    // NaN1234567890 becomes NaN234567890 at nine digits.
    run_binary("add", mpd_qadd,
               {{"12", "7.00", "19.00", 0},
                {"1E+2", "1E+4", "1.01E+4", 0},
                {"0", "-0", "0", 0},
                {"0", "-0", "-0", 0, floor},
                {"-0", "-0", "-0", 0},
                {"1", "1E-20", "1.00000000", IR},
                {"1E+999999", "1E-999999", "1.00000000E+999999", IR},
                {"1E+999999", "-1E-999999", "1.00000000E+999999", IR},
                {"1E+999999", "-1E-999999", "9.99999999E+999998", IR, down},
                {"999999999", "1", "1.00000000E+9", MPD_Rounded},
                {"0E+100", "1E-100", "1E-100", 0},
                {"1E+100", "0E-100", "1.00000000E+100", MPD_Rounded},
                {"Inf", "-Inf", "NaN", MPD_Invalid_operation},
                {"Inf", "-1E+999", "Infinity", 0},
                {"sNaN12", "1", "NaN12", MPD_Invalid_operation},
                {"1", "NaN7", "NaN7", 0},
                {"-NaN", "sNaN3", "NaN3", MPD_Invalid_operation},
                {"NaN1234567890", "1", "NaN234567890", 0, prec(9)}});
}

// Zero results keep the finer exponent, so 1.3 - 1.30 is 0.00. Subtracting 0 from -0 adds two
// negative zeros and stays -0, and infinities of the same sign have no defined difference.
TEST(MpdecArith, Sub) {
    run_binary("sub", mpd_qsub,
               {{"1.3", "1.07", "0.23", 0},
                {"1.3", "1.30", "0.00", 0},
                {"1.3", "2.07", "-0.77", 0},
                {"-0", "0", "-0", 0},
                {"Inf", "Inf", "NaN", MPD_Invalid_operation},
                {"1", "Inf", "-Infinity", 0}});
}

// Exponents add, so 1.20 times 3 keeps two decimals, and 0.9 times -0 keeps one along with the
// combined sign. 654321 squared is 428135971041, twelve digits that round to nine.
TEST(MpdecArith, Mul) {
    run_binary("mul", mpd_qmul,
               {{"1.20", "3", "3.60", 0},
                {"7", "3", "21", 0},
                {"0.9", "0.8", "0.72", 0},
                {"0.9", "-0", "-0.0", 0},
                {"654321", "654321", "4.28135971E+11", IR},
                {"Inf", "0", "NaN", MPD_Invalid_operation},
                {"-Inf", "2", "-Infinity", 0}});
}

// An exact quotient aims for the difference of the two exponents: 2.400 / 2.0 has -3 - (-1) = -2
// and gives 1.20. It goes lower only when digits demand it, as 5 / 2 does. A finite number over
// infinity is a zero at the lowest exponent, -999999 - 8 = -1000007, with Clamped set.
TEST(MpdecArith, Div) {
    run_binary("div", mpd_qdiv,
               {{"1", "3", "0.333333333", IR},
                {"2", "3", "0.666666667", IR},
                {"5", "2", "2.5", 0},
                {"1", "10", "0.1", 0},
                {"12", "12", "1", 0},
                {"8.00", "2", "4.00", 0},
                {"2.400", "2.0", "1.20", 0},
                {"1000", "100", "10", 0},
                {"1000", "1", "1000", 0},
                {"2.40E+6", "2", "1.20E+6", 0},
                {"0.00", "5", "0.00", 0},
                {"1", "0", "Infinity", MPD_Division_by_zero},
                {"-1", "0", "-Infinity", MPD_Division_by_zero},
                {"0", "0", "NaN", MPD_Division_undefined},
                {"1", "Inf", "0E-1000007", MPD_Clamped},
                {"Inf", "Inf", "NaN", MPD_Invalid_operation},
                {"-Inf", "2", "-Infinity", 0}});
}

// The quotient is truncated toward zero and must fit in the precision as an integer. 1E+10 / 3 is
// 3333333333, ten digits against nine, so it is Division_impossible and not a rounded value.
TEST(MpdecArith, DivInt) {
    run_binary("divint", mpd_qdivint,
               {{"2", "3", "0", 0},
                {"10", "3", "3", 0},
                {"1", "0.3", "3", 0},
                {"-10", "3", "-3", 0},
                {"1E+10", "3", "NaN", MPD_Division_impossible},
                {"Inf", "3", "Infinity", 0},
                {"3", "Inf", "0", 0},
                {"0", "0", "NaN", MPD_Division_undefined},
                {"1", "0", "Infinity", MPD_Division_by_zero}});
}

// The remainder takes the dividend's sign and the smaller exponent, so 5 against 100.00 gives
// 5.00. It fails wherever the integer quotient would not fit, even though the remainder itself is
// small. A zero divisor is an invalid operation here, where divint reports division by zero.
TEST(MpdecArith, Rem) {
    run_binary("rem", mpd_qrem,
               {{"2.1", "3", "2.1", 0},
                {"10", "3", "1", 0},
                {"-10", "3", "-1", 0},
                {"10.2", "1", "0.2", 0},
                {"10", "0.3", "0.1", 0},
                {"3.6", "1.3", "1.0", 0},
                {"5", "100.00", "5.00", 0},
                {"-0", "1", "-0", 0},
                {"1E+10", "3", "NaN", MPD_Division_impossible},
                {"1", "0", "NaN", MPD_Invalid_operation},
                {"0", "0", "NaN", MPD_Division_undefined},
                {"Inf", "1", "NaN", MPD_Invalid_operation},
                {"5", "Inf", "5", 0}});
}

// Quotient and remainder come from one call and must satisfy a = q*b + r: for -7 and 2, -3 * 2 - 1
// = -7. Dividing 1 by 0 raises both flags because the two halves fail in different ways, an
// infinite quotient and an undefined remainder.
TEST(MpdecArith, DivMod) {
    struct Case {
        const char *a, *b, *q, *r;
        uint32_t status;
    } cases[] = {{"10", "3", "3", "1", 0},
                 {"-7", "2", "-3", "-1", 0},
                 {"Inf", "2", "Infinity", "NaN", MPD_Invalid_operation},
                 {"1", "0", "Infinity", "NaN", MPD_Division_by_zero | MPD_Invalid_operation},
                 {"0", "0", "NaN", "NaN", MPD_Division_undefined},
                 {"5", "-Inf", "-0", "5", 0}};
    for (const auto &c : cases) {
        Num a(c.a), b(c.b), q, r;
        mpd_context_t ctx = Ctx{}.get();
        uint32_t st = 0;
        mpd_qdivmod(q.p, r.p, a.p, b.p, &ctx, &st);
        EXPECT_EQ(q.str(), c.q) << c.a << " " << c.b;
        EXPECT_EQ(r.str(), c.r) << c.a << " " << c.b;
        EXPECT_EQ(st, c.status) << c.a << " " << c.b;
    }
}

// The second operand contributes its exponent, not its digits. A result that would not fit is
// refused: 35236450.6 at two decimals needs ten digits, and 999999999.5 rounds up to a ten-digit
// integer.
TEST(MpdecArith, Quantize) {
    // With limits of 999 at nine digits the lowest usable exponent is -999 - 8 = -1007. A target
    // of 1E-1008 therefore fails, while 1E-1001 is allowed and yields subnormal results.
    Ctx c = prec(9);
    c.emax = 999;
    c.emin = -999;
    run_binary("quantize", mpd_qquantize,
               {{"2.17", "0.001", "2.170", 0, c},
                {"2.17", "0.01", "2.17", 0, c},
                {"2.17", "0.1", "2.2", IR, c},
                {"2.17", "1e+0", "2", IR, c},
                {"2.17", "1e+1", "0E+1", IR, c},
                {"-Inf", "Inf", "-Infinity", 0, c},
                {"2", "Inf", "NaN", MPD_Invalid_operation, c},
                {"-0.1", "1", "-0", IR, c},
                {"-0", "1e+5", "-0E+5", 0, c},
                {"+35236450.6", "1e-2", "NaN", MPD_Invalid_operation, c},
                {"217", "1e-1", "217.0", 0, c},
                {"217", "1e+0", "217", 0, c},
                {"217", "1e+1", "2.2E+2", IR, c},
                {"217", "1e+2", "2E+2", IR, c},
                {"999999999.5", "1", "NaN", MPD_Invalid_operation, c},
                {"1", "1E+1000", "NaN", MPD_Invalid_operation, c},
                {"1", "1E-1008", "NaN", MPD_Invalid_operation, c},
                {"1.5E-1000", "1E-1001", "1.5E-1000", MPD_Subnormal, c},
                {"1.55E-1000", "1E-1001", "1.6E-1000", UNDER, c}});
}

// Exact powers keep a scaled exponent, so -1.0 cubed is -1.000. When that exponent would need more
// digits than the precision, the one is padded to nine digits and flagged Rounded, as with 1.0 to
// 1E+30. The parity of a huge integer exponent still decides the sign: -1.00 to an odd 21-digit
// power is negative.
TEST(MpdecArith, Pow) {
    run_binary("pow", mpd_qpow,
               {{"2", "3", "8", 0},
                {"-2", "3", "-8", 0},
                {"2", "-3", "0.125", 0},
                {"1.7", "8", "69.7575744", IR},
                {"10", "2", "100", 0},
                {"10", "-2", "0.01", 0},
                {"3", "-1", "0.333333333", IR},
                {"0", "0", "NaN", MPD_Invalid_operation},
                {"0", "2", "0", 0},
                {"-0", "3", "-0", 0},
                {"0", "-2", "Infinity", 0},
                {"Inf", "-1", "0", 0},
                {"-Inf", "3", "-Infinity", 0},
                {"2", "0", "1", 0},
                {"1", "123456789012345678901", "1", 0},
                {"1.0", "1E+30", "1.00000000", MPD_Rounded},
                {"-1.0", "3", "-1.000", 0},
                {"-1.00", "123456789012345678901", "-1.00000000", MPD_Rounded},
                {"1.00", "-1E+30", "1", 0},
                {"1.0", "-2", "1", 0},
                {"10", "1E+30", "Infinity", MPD_Overflow | IR},
                {"0.1", "1E+30", "0E-1000007", UNDER | MPD_Clamped},
                {"-2", "Inf", "NaN", MPD_Invalid_operation},
                {"0.5", "Inf", "0", 0},
                {"2", "-Inf", "0", 0},
                {"2", "2.5", "5.65685425", IR},
                {"-2", "2.5", "NaN", MPD_Invalid_operation}});
}

TEST(MpdecArith, PowFiveForBinaryFractions) {
    /* 5**1073, the largest power the float conversion needs, is exact */
    mpd_context_t m;
    mpd_maxcontext(&m);
    Num five("5"), k("1073"), r;
    uint32_t st = 0;
    mpd_qpow(r.p, five.p, k.p, &m, &st);
    // A clear status is half of the proof: none of the 750 digits was rounded away. The comparison
    // with GMP's own power below is the other half.
    EXPECT_EQ(st, 0u);
    mpz_t z;
    mpz_init(z);
    mpz_ui_pow_ui(z, 5, 1073);
    char *s = mpz_get_str(nullptr, 10, z);
    EXPECT_EQ(r.str(), s);
    void (*freefunc)(void *, size_t);
    // GMP allocated the string with its own, replaceable allocator, so it must go back through the
    // matching free function, which also takes the block's size, terminator included.
    mp_get_memory_functions(nullptr, nullptr, &freefunc);
    freefunc(s, strlen(s) + 1);
    mpz_clear(z);
}

// All three arguments must be integers in value, not in spelling: 100E-2 counts as 1, and 1.5 is
// refused. The result takes the sign of the power, so (-2)**3 = -8 modulo 5 is -3. A 19-digit
// modulus does not fit nine digits and is invalid here, though the same numbers succeed further
// down at full precision.
TEST(MpdecArith, PowMod) {
    struct Case {
        const char *a, *b, *m, *want;
        uint32_t status;
    } cases[] = {{"2", "3", "5", "3", 0},
                 {"-2", "3", "5", "-3", 0},
                 {"100E-2", "3", "7", "1", 0},
                 {"10", "12345678901234567890", "2305843009213693951", "NaN", MPD_Invalid_operation},
                 {"2", "-1", "5", "NaN", MPD_Invalid_operation},
                 {"0", "0", "5", "NaN", MPD_Invalid_operation},
                 {"1.5", "2", "3", "NaN", MPD_Invalid_operation},
                 {"3", "2", "0", "NaN", MPD_Invalid_operation},
                 {"sNaN", "2", "3", "NaN", MPD_Invalid_operation}};
    for (const auto &c : cases) {
        Num a(c.a), b(c.b), m(c.m), r;
        mpd_context_t ctx = Ctx{}.get();
        uint32_t st = 0;
        mpd_qpowmod(r.p, a.p, b.p, m.p, &ctx, &st);
        EXPECT_EQ(r.str(), c.want) << c.a << " " << c.b << " " << c.m;
        EXPECT_EQ(st, c.status) << c.a << " " << c.b << " " << c.m;
    }
    /* the hash's own use: 10**k mod 2**61-1 at a precision wide enough */
    Num ten("10"), k("12345678901234567890"), p("2305843009213693951"), r;
    mpd_context_t m;
    mpd_maxcontext(&m);
    uint32_t st = 0;
    mpd_qpowmod(r.p, ten.p, k.p, p.p, &m, &st);
    EXPECT_EQ(st, 0u);
    mpz_t z, e, mod;
    mpz_inits(z, e, mod, nullptr);
    mpz_set_str(e, "12345678901234567890", 10);
    mpz_set_str(mod, "2305843009213693951", 10);
    // z serves as base and then as result, which GMP permits. The residue is below 2**61, so
    // mpz_get_ui returns it whole where unsigned long has 64 bits.
    mpz_set_ui(z, 10);
    mpz_powm(z, z, e, mod);
    EXPECT_EQ(r.str(), std::to_string(mpz_get_ui(z)));
    mpz_clears(z, e, mod, nullptr);
}

// Values are compared, not spellings, so 2.1 equals 2.10 and zeros are equal whatever their sign
// or exponent. A NaN has no order and returns INT_MAX, which cannot be mistaken for -1, 0 or 1;
// only the signaling one raises a flag. Lining up 1E+999999 with 1E-999999 digit by digit would
// take about two million places.
TEST(MpdecArith, Compare) {
    struct Case {
        const char *a, *b;
        int want;
        uint32_t status;
    } cases[] = {{"2.1", "3", -1, 0},
                 {"2.1", "2.1", 0, 0},
                 {"2.1", "2.10", 0, 0},
                 {"3", "2.1", 1, 0},
                 {"-3", "2.1", -1, 0},
                 {"0", "-0", 0, 0},
                 {"0E+5", "0E-5", 0, 0},
                 {"Inf", "1E+999", 1, 0},
                 {"-Inf", "-Inf", 0, 0},
                 {"-Inf", "-1", -1, 0},
                 {"1E+999999", "1E-999999", 1, 0},
                 {"-1E+5", "-1E-5", -1, 0},
                 {"NaN", "1", INT_MAX, 0},
                 {"1", "sNaN", INT_MAX, MPD_Invalid_operation}};
    for (const auto &c : cases) {
        Num a(c.a), b(c.b);
        uint32_t st = 0;
        EXPECT_EQ(mpd_qcmp(a.p, b.p, &st), c.want) << c.a << " " << c.b;
        EXPECT_EQ(st, c.status) << c.a << " " << c.b;
    }
}

// Both variants must give the same value and differ in what they report. A positive exponent is
// left alone, so 10E+5 is only respelled as 1.0E+6. Ties go to the even neighbour, 101.5 to 102
// and -0.5 to -0, where the sign is kept.
TEST(MpdecArith, RoundToInt) {
    struct Case {
        const char *a, *want;
        uint32_t exact_status;
    } cases[] = {{"2.1", "2", IR},
                 {"100", "100", 0},
                 {"100.0", "100", MPD_Rounded},
                 {"101.5", "102", IR},
                 {"-101.5", "-102", IR},
                 {"10E+5", "1.0E+6", 0},
                 {"7.89E+77", "7.89E+77", 0},
                 {"-Inf", "-Infinity", 0},
                 {"0.000", "0", 0},
                 {"-0.5", "-0", IR},
                 {"1E-999999", "0", IR},
                 {"NaN5", "NaN5", 0},
                 {"sNaN", "NaN", MPD_Invalid_operation}};
    for (const auto &c : cases) {
        Num a(c.a), r, rx;
        mpd_context_t ctx = Ctx{}.get();
        uint32_t st = 0, stx = 0;
        mpd_qround_to_int(r.p, a.p, &ctx, &st);
        mpd_qround_to_intx(rx.p, a.p, &ctx, &stx);
        EXPECT_EQ(r.str(), c.want) << c.a;
        EXPECT_EQ(rx.str(), c.want) << c.a;
        // The quiet variant hides Inexact and Rounded but not an invalid operand. The mask turns
        // the expected word for 2.1 into 0 and leaves the one for sNaN as it is.
        EXPECT_EQ(st, c.exact_status & MPD_Invalid_operation) << c.a;
        EXPECT_EQ(stx, c.exact_status) << c.a;
    }
}

// Plus and minus behave like 0 + x and 0 - x, so they round to the context and may change the sign
// of a zero. Rounding to floor turns plus of -0 into -0 and minus of 0 into -0; otherwise both are
// 0.
TEST(MpdecArith, PlusMinusAbs) {
    Ctx floor = prec(9);
    floor.round = MPD_ROUND_FLOOR;
    struct Case {
        const char *a, *plus, *minus, *abs;
        Ctx ctx;
    } cases[] = {{"1.3", "1.3", "-1.3", "1.3", prec(9)},
                 {"-0", "0", "0", "0", prec(9)},
                 {"0", "0", "0", "0", prec(9)},
                 {"-0", "-0", "0", "0", floor},
                 {"0", "0", "-0", "0", floor},
                 {"1.23456789", "1.23", "-1.23", "1.23", prec(3)},
                 {"-Inf", "-Infinity", "Infinity", "Infinity", prec(9)}};
    for (const auto &c : cases) {
        Num a(c.a), p, m, ab;
        mpd_context_t ctx = c.ctx.get();
        uint32_t st = 0;
        mpd_qplus(p.p, a.p, &ctx, &st);
        mpd_qminus(m.p, a.p, &ctx, &st);
        mpd_qabs(ab.p, a.p, &ctx, &st);
        EXPECT_EQ(p.str(), c.plus) << c.a;
        EXPECT_EQ(m.str(), c.minus) << c.a;
        EXPECT_EQ(ab.str(), c.abs) << c.a;
    }
    // The arithmetic minus quiets a signaling NaN, keeps its sign and payload, and raises the
    // flag. The copying negate below flips the sign bit, leaves the NaN signaling and raises
    // nothing.
    Num s("-sNaN7"), r;
    mpd_context_t ctx = Ctx{}.get();
    uint32_t st = 0;
    mpd_qminus(r.p, s.p, &ctx, &st);
    EXPECT_EQ(r.str(), "-NaN7");
    EXPECT_EQ(st, MPD_Invalid_operation);
    // Operations add their flags to the word they are given, so the earlier one must be cleared
    // before checking that the copy sets none.
    st = 0;
    mpd_qcopy_negate(r.p, s.p, &st);
    EXPECT_EQ(r.str(), "sNaN7");
    EXPECT_EQ(st, 0u);
}

/* Every rounding mode on halfway, near-halfway and exact cases, prec 3. */
TEST(MpdecFinalize, RoundingModes) {
    static const char *const inputs[] = {"12.35", "12.45", "12.351", "12.349", "-12.35", "10.51", "12.30"};
    /* rows: inputs; columns: UP DOWN CEILING FLOOR HALF_UP HALF_DOWN HALF_EVEN 05UP */
    static const char *const want[][8] = {{"12.4", "12.3", "12.4", "12.3", "12.4", "12.3", "12.4", "12.3"},
                                          {"12.5", "12.4", "12.5", "12.4", "12.5", "12.4", "12.4", "12.4"},
                                          {"12.4", "12.3", "12.4", "12.3", "12.4", "12.4", "12.4", "12.3"},
                                          {"12.4", "12.3", "12.4", "12.3", "12.3", "12.3", "12.3", "12.3"},
                                          {"-12.4", "-12.3", "-12.3", "-12.4", "-12.4", "-12.3", "-12.4", "-12.3"},
                                          {"10.6", "10.5", "10.6", "10.5", "10.5", "10.5", "10.5", "10.6"},
                                          {"12.3", "12.3", "12.3", "12.3", "12.3", "12.3", "12.3", "12.3"}};
    for (size_t i = 0; i < sizeof inputs / sizeof *inputs; i++) {
        // The loop counter is used both as the rounding mode and as the column, so the order of
        // the columns must follow the numeric values of the mode constants.
        for (int mode = 0; mode < 8; mode++) {
            Num a(inputs[i]);
            Ctx c = prec(3);
            c.round = mode;
            mpd_context_t ctx = c.get();
            uint32_t st = 0;
            mpd_qfinalize(a.p, &ctx, &st);
            EXPECT_EQ(a.str(), want[i][mode]) << inputs[i] << " mode " << mode;
            // Index 6 is 12.30, the one input whose dropped digit is zero. Adding or reordering
            // inputs means changing this index here and in the check after the multiplication.
            EXPECT_EQ(st, i == 6 ? MPD_Rounded : IR) << inputs[i] << " mode " << mode;
            /* the same through multiplication by one, in native words */
            Num b(inputs[i]), one("1"), r;
            st = 0;
            mpd_qmul(r.p, b.p, one.p, &ctx, &st);
            EXPECT_EQ(r.str(), want[i][mode]) << inputs[i] << " mode " << mode;
            EXPECT_EQ(st, i == 6 ? MPD_Rounded : IR) << inputs[i] << " mode " << mode;
        }
    }
}

// On overflow the mode and sign choose between infinity and the largest finite number: CEILING
// gives Infinity for 1.0E+100 but -9.99E+99 for its negative. Overflow is judged after rounding,
// so 9.995E+99 overflows under half-even, as 999.5 rounds to 1000, but stays at 9.99E+99 under
// DOWN.
TEST(MpdecFinalize, LimitsAndClamp) {
    // Subnormal rows round at exponent -101: 5E-102 is half a unit and goes to the even 0, while
    // 6E-102 goes up to 1E-101. Smallness is judged before rounding, so 9.999E-100 still raises
    // Underflow although it rounds up to the normal 1.00E-99.
    struct Case {
        const char *a, *want;
        uint32_t status;
        // With clamp set, a coefficient is padded to bring its exponent down to 97, so 1E+99
        // becomes 100E+97, shown as 1.00E+99. The clamp also takes one digit from NaN payloads:
        // NaN12345 keeps 45 at precision 3. Without it NaN1000 keeps 000, which is no payload.
        Ctx ctx;
    } cases[] = {
        /* overflow by mode and sign: 9.995E+99 rounds past Emax at prec 3 */
        {"9.995E+99", "Infinity", MPD_Overflow | IR, small_range(3)},
        {"9.995E+99", "9.99E+99", IR, small_range(3, MPD_ROUND_DOWN)},
        {"1.0E+100", "9.99E+99", MPD_Overflow | IR, small_range(3, MPD_ROUND_DOWN)},
        {"1.0E+100", "9.99E+99", MPD_Overflow | IR, small_range(3, MPD_ROUND_05UP)},
        {"1.0E+100", "Infinity", MPD_Overflow | IR, small_range(3, MPD_ROUND_CEILING)},
        {"-1.0E+100", "-9.99E+99", MPD_Overflow | IR, small_range(3, MPD_ROUND_CEILING)},
        {"1.0E+100", "9.99E+99", MPD_Overflow | IR, small_range(3, MPD_ROUND_FLOOR)},
        {"-1.0E+100", "-Infinity", MPD_Overflow | IR, small_range(3, MPD_ROUND_FLOOR)},
        {"-1.0E+100", "-Infinity", MPD_Overflow | IR, small_range(3, MPD_ROUND_HALF_DOWN)},
        {"1E+100", "Infinity", MPD_Overflow | IR, small_range(3, MPD_ROUND_UP)},
        {"9.99E+99", "9.99E+99", 0, small_range(3)},
        /* subnormals down to Etiny = -101 */
        {"1.23E-100", "1.2E-100", UNDER, small_range(3)},
        {"1E-100", "1E-100", MPD_Subnormal, small_range(3)},
        {"1E-101", "1E-101", MPD_Subnormal, small_range(3)},
        {"5E-102", "0E-101", UNDER | MPD_Clamped, small_range(3)},
        {"6E-102", "1E-101", UNDER, small_range(3)},
        {"1E-103", "0E-101", UNDER | MPD_Clamped, small_range(3)},
        {"1E-103", "1E-101", UNDER, small_range(3, MPD_ROUND_UP)},
        {"9.999E-100", "1.00E-99", UNDER, small_range(3)},
        {"0E-200", "0E-101", MPD_Clamped, small_range(3)},
        {"1E-99", "1E-99", 0, small_range(3)},
        /* zeros above Emax, and clamping to Etop = 97 */
        {"0E+120", "0E+99", MPD_Clamped, small_range(3)},
        {"0E+120", "0E+97", MPD_Clamped, small_range(3, MPD_ROUND_HALF_EVEN, 1)},
        {"1E+99", "1.00E+99", MPD_Clamped, small_range(3, MPD_ROUND_HALF_EVEN, 1)},
        {"1E+98", "1.0E+98", MPD_Clamped, small_range(3, MPD_ROUND_HALF_EVEN, 1)},
        {"1E+97", "1E+97", 0, small_range(3, MPD_ROUND_HALF_EVEN, 1)},
        {"NaN12345", "NaN45", 0, small_range(3, MPD_ROUND_HALF_EVEN, 1)},
        {"NaN1000", "NaN", 0, small_range(3, MPD_ROUND_HALF_EVEN, 0)},
    };
    for (const auto &c : cases) {
        Num a(c.a);
        mpd_context_t ctx = c.ctx.get();
        uint32_t st = 0;
        mpd_qfinalize(a.p, &ctx, &st);
        EXPECT_EQ(a.str(), c.want) << c.a;
        EXPECT_EQ(st, c.status) << c.a;
    }
}

// Scientific text uses an exponent when the stored one is positive or when the leading digit lies
// below the sixth decimal place. Hence 0.0000050 stays plain and 5E-7 does not. Engineering text
// moves to a multiple of three and adds zeros where needed, so 0E+2 becomes 0.0E+3 and 12E+1
// becomes 120.
TEST(MpdecText, BothWays) {
    struct Case {
        const char *in, *sci, *eng;
    } cases[] = {{"123", "123", "123"},
                 {"-123", "-123", "-123"},
                 {"1.23E+3", "1.23E+3", "1.23E+3"},
                 {"1.23E+5", "1.23E+5", "123E+3"},
                 {"12.3", "12.3", "12.3"},
                 {"0.00123", "0.00123", "0.00123"},
                 {"1.23E-8", "1.23E-8", "12.3E-9"},
                 {"-1.23E-10", "-1.23E-10", "-123E-12"},
                 {"0", "0", "0"},
                 {"0.00", "0.00", "0.00"},
                 {"0E+2", "0E+2", "0.0E+3"},
                 {"0E+1", "0E+1", "0.00E+3"},
                 {"0E-7", "0E-7", "0.0E-6"},
                 {"-0", "-0", "-0"},
                 {"0.000005", "0.000005", "0.000005"},
                 {"0.0000050", "0.0000050", "0.0000050"},
                 {"5E-7", "5E-7", "500E-9"},
                 {"12E+1", "1.2E+2", "120"},
                 {".5", "0.5", "0.5"},
                 {"5.", "5", "5"},
                 {"1e5", "1E+5", "100E+3"},
                 {"+1.0e-2", "0.010", "0.010"},
                 {"00012.500", "12.500", "12.500"},
                 {"Inf", "Infinity", "Infinity"},
                 {"-infinity", "-Infinity", "-Infinity"},
                 {"NaN", "NaN", "NaN"},
                 {"nan0012", "NaN12", "NaN12"},
                 {"-sNaN", "-sNaN", "-sNaN"},
                 {"SNAN0", "sNaN", "sNaN"},
                 {"1234567890123456789012345678901234567890.5", "1234567890123456789012345678901234567890.5",
                  "1234567890123456789012345678901234567890.5"}};
    for (const auto &c : cases) {
        Num a(c.in);
        EXPECT_EQ(a.str(), c.sci) << c.in;
        EXPECT_EQ(a.eng(), c.eng) << c.in;
    }
    Num e("1E+5");
    EXPECT_EQ(e.str(0), "1e+5");
    EXPECT_EQ(e.eng(0), "100e+3");
}

// The whole string must match the grammar: surrounding spaces, underscores, a second sign, or
// anything after a complete number makes it a NaN with Conversion_syntax alone. Nothing is
// salvaged from a valid beginning such as the one in 1.2.3.
TEST(MpdecText, SyntaxErrors) {
    static const char *const bad[] = {"",       ".",  "1e",   "e5",  "1.2.3", "Infinit",   "NaN1.2",
                                      "sNaN-1", "1 ", " 1",   "++1", "1e+",   "Infinity1", "0x10",
                                      "1_0",    "-",  "nan-", "s",   "1e5.0", "Inf."};
    for (const char *s : bad) {
        mpd_context_t m;
        mpd_maxcontext(&m);
        Num r;
        uint32_t st = 0;
        mpd_qset_string(r.p, s, &m, &st);
        EXPECT_EQ(r.str(), "NaN") << s;
        EXPECT_EQ(st, MPD_Conversion_syntax) << s;
    }
}

// Here the target context applies while parsing. Exponents too long for 64 bits must end as an
// ordinary overflow or underflow and not wrap around. An oversized NaN payload is a syntax error
// in this path, whereas finalizing an existing NaN shortens it.
TEST(MpdecText, RoundedOnInput) {
    struct Case {
        const char *in, *want;
        uint32_t status;
        Ctx ctx;
    } cases[] = {{"1234567891", "1.23456789E+9", IR, prec(9)},
                 {"1E+1000", "Infinity", MPD_Overflow | IR, small_range(9)},
                 {"1E+99999999999999999999999", "Infinity", MPD_Overflow | IR, prec(9)},
                 {"1E-99999999999999999999", "0E-1000007", UNDER | MPD_Clamped, prec(9)},
                 {"NaN1234", "NaN", MPD_Conversion_syntax, prec(3)},
                 {"NaN123", "NaN123", 0, prec(3)}};
    for (const auto &c : cases) {
        mpd_context_t ctx = c.ctx.get();
        Num r;
        uint32_t st = 0;
        mpd_qset_string(r.p, c.in, &ctx, &st);
        EXPECT_EQ(r.str(), c.want) << c.in;
        EXPECT_EQ(st, c.status) << c.in;
    }
}

// Conversion depends on the value being an integer within range: 1.0 and 1E+2 pass, 1.5 does not.
// The two limits of int64_t are tested because their magnitudes differ by one, so
// 9223372036854775808 fits with a minus sign only.
TEST(MpdecNative, GetAndSet) {
    struct Case {
        const char *in;
        int64_t value;
        bool ok;
    } cases[] = {{"9223372036854775807", INT64_MAX, true},
                 {"9223372036854775808", 0, false},
                 {"-9223372036854775808", INT64_MIN, true},
                 {"1.5", 0, false},
                 {"1.0", 1, true},
                 {"1E+2", 100, true},
                 {"-0E+30", 0, true},
                 {"Inf", 0, false},
                 {"NaN", 0, false}};
    for (const auto &c : cases) {
        Num a(c.in);
        uint32_t st = 0;
        int64_t v = mpd_qget_i64(a.p, &st);
        EXPECT_EQ(st == 0, c.ok) << c.in;
        // The returned number is checked only after a success; on failure the status is what the
        // test relies on.
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.in;
        }
    }
    mpd_context_t m;
    mpd_maxcontext(&m);
    Num r;
    uint32_t st = 0;
    mpd_qset_i64(r.p, INT64_MIN, &m, &st);
    EXPECT_EQ(r.str(), "-9223372036854775808");
    mpd_qset_u64(r.p, UINT64_MAX, &m, &st);
    EXPECT_EQ(r.str(), "18446744073709551615");
    mpd_context_t c3 = prec(3).get();
    mpd_qset_ssize(r.p, 12345, &c3, &st);
    EXPECT_EQ(r.str(), "1.23E+4");
    // The same status word went through the three setters without being reset, so this also proves
    // that the two extreme values were stored without a flag.
    EXPECT_EQ(st, IR);
}

/* Import and export through 16- and 32-bit digits in power-of-two and
   other bases, with caller buffers and allocated ones. */
TEST(MpdecNative, OtherBases) {
    mpd_context_t m;
    mpd_maxcontext(&m);
    const char *value = "-1267650600228229401496703205377"; /* -(2**100 + 1) */
    Num v(value);
    for (uint32_t base : {1U << 15, 10000U, 2U, 65536U}) {
        uint16_t *digits = nullptr;
        uint32_t st = 0;
        // A null pointer with length 0 asks the export to allocate the digit array, which the
        // caller then releases with mpd_free. The base is passed as 32 bits because 65536 is a
        // valid base for 16-bit digits but does not itself fit in one.
        size_t n = mpd_qexport_u16(&digits, 0, base, v.p, &st);
        ASSERT_NE(n, SIZE_MAX);
        Num back;
        // The exported digits carry the magnitude alone, so the sign is given back through the
        // argument 1; without it the round trip would return a positive number.
        mpd_qimport_u16(back.p, digits, n, 1, base, &m, &st);
        EXPECT_EQ(back.str(), value) << base;
        EXPECT_EQ(st, 0u);
        mpd_free(digits);
    }
    for (uint32_t base : {1U << 30, 1000000000U, 3U, 0x80000000U}) {
        uint32_t *digits = nullptr;
        uint32_t st = 0;
        size_t n = mpd_qexport_u32(&digits, 0, base, v.p, &st);
        ASSERT_NE(n, SIZE_MAX);
        Num back;
        mpd_qimport_u32(back.p, digits, n, 1, base, &m, &st);
        EXPECT_EQ(back.str(), value) << base;
        mpd_free(digits);
    }
    /* 2**100 + 1 in base 2**30: 1, 0, 0, 16 */
    uint32_t buf[4];
    // The export takes the address of a pointer, so the array needs a pointer variable of its own.
    // Giving a nonzero length means that the digits go into this storage, which must not be passed
    // to mpd_free.
    uint32_t *p = buf;
    uint32_t st = 0;
    ASSERT_EQ(mpd_qexport_u32(&p, 4, 1U << 30, v.p, &st), 4u);
    EXPECT_EQ(buf[0], 1u);
    // Digits are stored lowest first. 2**100 is 2**10 times 2**90, and 2**90 is the weight of the
    // fourth digit, which is therefore 1024.
    EXPECT_EQ(buf[3], 1024u);
    // The value needs four digits, so room for three must be refused with SIZE_MAX and not filled
    // with a shortened number.
    ASSERT_EQ(mpd_qexport_u32(&p, 3, 1U << 30, v.p, &st), SIZE_MAX);
    uint16_t small[2];
    uint16_t *sp = small;
    st = 0;
    // The 31 decimal digits need eight digits in base 10000, against room for two.
    EXPECT_EQ(mpd_qexport_u16(&sp, 2, 10000, v.p, &st), SIZE_MAX);
    Num frac("1.5");
    st = 0;
    EXPECT_EQ(mpd_qexport_u32(&p, 4, 1U << 30, frac.p, &st), SIZE_MAX);
    EXPECT_EQ(st, MPD_Invalid_operation);
    /* import rounds to the context */
    uint16_t d[] = {5, 4, 3, 2, 1}; /* 12345 in base 10 */
    Num r;
    mpd_context_t c3 = prec(3).get();
    st = 0;
    mpd_qimport_u16(r.p, d, 5, 0, 10, &c3, &st);
    EXPECT_EQ(r.str(), "1.23E+4");
    EXPECT_EQ(st, IR);
}

TEST(MpdecNative, GrowsFromStaticWords) {
    /* a record that lends its own words, as a Decimal does */
    mpd_uint_t words[4];
    mpd_t d = {MPD_STATIC | MPD_STATIC_DATA, 0, 0, 0, 4, words};
    mpd_context_t m;
    mpd_maxcontext(&m);
    uint32_t st = 0;
    std::string digits(200, '7');
    mpd_qset_string(&d, digits.c_str(), &m, &st);
    EXPECT_EQ(st, 0u);
    // The data flag has to be cleared when the coefficient moves, since mpd_del uses it to decide
    // whether there is a block to free. The flag for the record itself stays, as d lives on the
    // stack.
    EXPECT_FALSE(mpd_isstatic_data(&d));
    EXPECT_EQ(d.digits, 200);
    char *s = mpd_to_sci(&d, 1);
    EXPECT_EQ(s, digits);
    mpd_free(s);
    mpd_del(&d); /* frees the block, not the record */
}

// Normal and subnormal depend on the context: with Emin at -999999, 1E-999999 is normal and
// 1E-1000000 is not. Zeros form a class of their own whatever their exponent, and a quiet NaN is
// reported without its sign.
TEST(MpdecPredicates, ClassAndShape) {
    mpd_context_t c = Ctx{}.get();
    struct Case {
        const char *in, *cls;
    } cases[] = {{"sNaN", "sNaN"},
                 {"-NaN", "NaN"},
                 {"-Inf", "-Infinity"},
                 {"-1", "-Normal"},
                 {"-1E-1000000", "-Subnormal"},
                 {"-0", "-Zero"},
                 {"0E+5", "+Zero"},
                 {"1E-1000000", "+Subnormal"},
                 {"1E-999999", "+Normal"},
                 {"Inf", "+Infinity"}};
    for (const auto &k : cases) {
        Num a(k.in);
        EXPECT_STREQ(mpd_class(a.p, &c), k.cls) << k.in;
    }
    Num a("123.4500");
    // The adjusted exponent is the place of the leading digit: seven stored digits with exponent
    // -4 give -4 + 7 - 1 = 2.
    EXPECT_EQ(mpd_adjexp(a.p), 2);
    EXPECT_FALSE(mpd_isinteger(a.p));
    // 12300E-2 is 123. Its exponent is negative, but the two digits behind the point are zeros, so
    // it is an integer. Oddness must be read from the units digit 3 and not from the last stored
    // digit 0.
    Num i("12300E-2");
    EXPECT_TRUE(mpd_isinteger(i.p));
    EXPECT_TRUE(mpd_isodd(i.p));
}

// Each setter reports by its return value whether it accepted the argument, so the limits are
// tried from both sides: precision 0 and one above the maximum fail, the maximum itself passes.
// MPD_ROUND_GUARD marks the end of the modes and is not one of them.
TEST(MpdecContext, SettersAndFormats) {
    mpd_context_t c;
    mpd_maxcontext(&c);
    EXPECT_FALSE(mpd_qsetprec(&c, 0));
    EXPECT_TRUE(mpd_qsetprec(&c, MPD_MAX_PREC));
    EXPECT_FALSE(mpd_qsetprec(&c, MPD_MAX_PREC + 1));
    EXPECT_FALSE(mpd_qsetemax(&c, -1));
    EXPECT_FALSE(mpd_qsetemin(&c, 1));
    EXPECT_FALSE(mpd_qsetemin(&c, MPD_MIN_EMIN - 1));
    EXPECT_FALSE(mpd_qsetround(&c, MPD_ROUND_GUARD));
    EXPECT_TRUE(mpd_qsetround(&c, MPD_ROUND_TRUNC));
    EXPECT_FALSE(mpd_qsetclamp(&c, 2));
    EXPECT_FALSE(mpd_qsettraps(&c, 0x8000));
    EXPECT_FALSE(mpd_qsetstatus(&c, 0x8000));
    struct Ieee {
        int bits;
        mpd_ssize_t prec, emax;
    } formats[] = {{32, 7, 96}, {64, 16, 384}, {128, 34, 6144}, {512, 142, 3LL << 35}};
    for (const auto &f : formats) {
        ASSERT_EQ(mpd_ieee_context(&c, f.bits), 0);
        EXPECT_EQ(c.prec, f.prec);
        EXPECT_EQ(c.emax, f.emax);
        EXPECT_EQ(c.emin, 1 - f.emax);
        EXPECT_EQ(c.clamp, 1);
        EXPECT_EQ(c.traps, 0u);
    }
    // A width must be a positive multiple of 32 up to 512. 48 breaks the step, 544 the upper bound
    // and 0 the lower one, and all three return -1.
    EXPECT_EQ(mpd_ieee_context(&c, 48), -1);
    EXPECT_EQ(mpd_ieee_context(&c, 544), -1);
    EXPECT_EQ(mpd_ieee_context(&c, 0), -1);
    mpd_context_t d = Ctx{}.get();
    d.prec = 28;
    // Both limits lie one less than the precision below their exponent bound, so 28 digits shift
    // each by 27.
    EXPECT_EQ(mpd_etiny(&d), -999999 - 27);
    EXPECT_EQ(mpd_etop(&d), 999999 - 27);
    EXPECT_STREQ(mpd_version(), "2.5.1");
}

TEST(MpdecContext, SignalText) {
    // The table is indexed by bit position in the status word, one entry for each of the 15 flags.
    // Several flags share the name InvalidOperation and must appear as one entry in the list.
    static const char *names[] = {"Clamped",          "InvalidOperation", "DivisionByZero", "InvalidOperation",
                                  "InvalidOperation", "InvalidOperation", "Inexact",        "InvalidOperation",
                                  "InvalidOperation", "InvalidOperation", "FloatOperation", "Overflow",
                                  "Rounded",          "Subnormal",        "Underflow"};
    char buf[121];
    EXPECT_EQ(mpd_lsnprint_signals(buf, sizeof buf, 0, names), 2);
    EXPECT_STREQ(buf, "[]");
    // The set bits are 1 to 5, 7 to 9 and 11. Bit 2 is DivisionByZero, bit 11 is Overflow, and the
    // other seven all name InvalidOperation, so three names remain.
    mpd_lsnprint_signals(buf, sizeof buf, 0xbbe, names);
    EXPECT_STREQ(buf, "[InvalidOperation, DivisionByZero, Overflow]");
    mpd_lsnprint_signals(buf, sizeof buf, MPD_Division_undefined | MPD_Clamped | MPD_Underflow, names);
    EXPECT_STREQ(buf, "[Clamped, InvalidOperation, Underflow]");
    int n = mpd_lsnprint_signals(buf, sizeof buf, MPD_Max_status, names);
    EXPECT_STREQ(buf, "[Clamped, InvalidOperation, DivisionByZero, Inexact, FloatOperation, "
                      "Overflow, Rounded, Subnormal, Underflow]");
    // The returned length leaves out the terminator. A buffer too short for the list gives -1, as
    // the next call shows with ten bytes.
    EXPECT_EQ(n, (int)strlen(buf));
    EXPECT_EQ(mpd_lsnprint_signals(buf, 10, MPD_Max_status, names), -1);
}

/* ---- randomized cross-check ----------------------------------------- */

/* The exact value num/den * 10**exp rounded half-even to prec digits, as
   sign, coefficient text and exponent, computed by plain long division. */
std::string reference_round(mpq_srcptr value, mpd_ssize_t prec, int mode = MPD_ROUND_HALF_EVEN) {
    // Zero has no leading digit to scale to, and the loop below would multiply it forever. The
    // sign and exponent of a zero are not part of this comparison.
    if (mpq_sgn(value) == 0) return "0";
    mpz_t num, den, q, r, p;
    mpz_inits(num, den, q, r, p, nullptr);
    mpz_abs(num, mpq_numref(value));
    mpz_set(den, mpq_denref(value));
    /* scale to prec digits in the integer part: num/den in [10**(prec-1), 10**prec) */
    long e = 0;
    // A coarse pass: mpz_sizeinbase in base 10 may report one digit too many, so it stops when the
    // estimate is prec or prec + 1. The two loops after it compare with real powers of ten and
    // settle the exact length.
    while (true) {
        mpz_tdiv_q(q, num, den);
        if (mpz_sizeinbase(q, 10) > (size_t)prec + 1) {
            mpz_mul_ui(den, den, 10);
            e++;
        } else if (mpz_sgn(q) == 0 || mpz_sizeinbase(q, 10) < (size_t)prec) {
            mpz_mul_ui(num, num, 10);
            e--;
        } else {
            break;
        }
    }
    mpz_ui_pow_ui(p, 10, (unsigned long)prec);
    mpz_tdiv_q(q, num, den);
    while (mpz_cmp(q, p) >= 0) {
        mpz_mul_ui(den, den, 10);
        e++;
        mpz_tdiv_q(q, num, den);
    }
    mpz_ui_pow_ui(p, 10, (unsigned long)(prec - 1));
    while (mpz_cmp(q, p) < 0) {
        mpz_mul_ui(num, num, 10);
        e--;
        mpz_tdiv_q(q, num, den);
    }
    mpz_tdiv_qr(q, r, num, den);
    // Doubling the remainder lets the halfway test stay in integers: comparing 2r with den tells
    // whether the discarded part is below, at or above one half. Whether r is zero does not
    // change, so rest can still be read from it.
    mpz_mul_2exp(r, r, 1);
    int c = mpz_cmp(r, den);
    bool rest = mpz_sgn(r) != 0, neg = mpq_sgn(value) < 0;
    unsigned long last = mpz_fdiv_ui(q, 10);
    bool up = false;
    switch (mode) {
    case MPD_ROUND_UP:
        up = rest;
        break;
    case MPD_ROUND_DOWN:
        up = false;
        break;
    case MPD_ROUND_CEILING:
        up = rest && !neg;
        break;
    case MPD_ROUND_FLOOR:
        up = rest && neg;
        break;
    case MPD_ROUND_HALF_UP:
        up = c >= 0;
        break;
    case MPD_ROUND_HALF_DOWN:
        up = c > 0;
        break;
    case MPD_ROUND_HALF_EVEN:
        up = c > 0 || (c == 0 && mpz_odd_p(q));
        break;
    case MPD_ROUND_05UP:
        // last is the final kept digit of the magnitude. The value moves away from zero only if
        // something was discarded and that digit is 0 or 5.
        up = rest && (last == 0 || last == 5);
        break;
    }
    if (up) mpz_add_ui(q, q, 1);
    mpz_ui_pow_ui(p, 10, (unsigned long)prec);
    // Rounding 999 up at three digits gives 1000. Dividing by ten loses nothing, since the last
    // digit is 0, and restores the fixed length with e one higher.
    if (mpz_cmp(q, p) == 0) { /* the carry reached a new digit */
        mpz_tdiv_q_ui(q, q, 10);
        e++;
    }
    char *s = mpz_get_str(nullptr, 10, q);
    std::string out = std::string(mpq_sgn(value) < 0 ? "-" : "") + s + "E" + std::to_string(e);
    void (*freefunc)(void *, size_t);
    mp_get_memory_functions(nullptr, nullptr, &freefunc);
    freefunc(s, strlen(s) + 1);
    mpz_clears(num, den, q, r, p, nullptr);
    return out;
}

// Rebuilds the exact value of a finite number from its stored words, without the library's own
// text conversion, so that a fault there cannot hide in the cross-check. NaN and infinity have no
// such value and must not be passed in.
void to_rational(mpq_ptr q, const mpd_t *d) {
    /* value = coefficient * 10**exp */
    std::string coef;
    for (mpd_ssize_t i = d->len - 1; i >= 0; i--) {
        char buf[24];
        // Words are stored lowest first and hold 19 decimal digits each, so all but the top one
        // need leading zeros. A top word of 5 over a low word of 7 is 5 followed by eighteen zeros
        // and a 7; without padding it would read as 57.
        snprintf(buf, sizeof buf, i == d->len - 1 ? "%llu" : "%019llu", (unsigned long long)d->data[i]);
        coef += buf;
    }
    mpz_t c, p;
    mpz_inits(c, p, nullptr);
    mpz_set_str(c, coef.c_str(), 10);
    if (mpd_isnegative(d)) mpz_neg(c, c);
    mpz_ui_pow_ui(p, 10, (unsigned long)(d->exp < 0 ? -d->exp : d->exp));
    mpq_set_z(q, c);
    if (d->exp >= 0) {
        mpz_mul(mpq_numref(q), mpq_numref(q), p);
    } else {
        mpz_set(mpq_denref(q), p);
        // The coefficient may share factors with the power of ten, and GMP's rational functions,
        // mpq_equal among them, expect lowest terms. With a nonnegative exponent the denominator
        // is 1 and there is nothing to reduce.
        mpq_canonicalize(q);
    }
    mpz_clears(c, p, nullptr);
}

std::string random_number(std::mt19937_64 &rng, int max_digits) {
    std::uniform_int_distribution<int> nd(1, max_digits), digit(0, 9), sign(0, 1);
    std::uniform_int_distribution<int> ex(-max_digits, max_digits);
    int n = nd(rng);
    std::string s = sign(rng) ? "-" : "";
    // The leading digit is 1 to 9, which gives the number its full length and makes it nonzero.
    // cross_check divides by these numbers, and a zero divisor would abort inside GMP.
    s += (char)('1' + digit(rng) % 9);
    for (int i = 1; i < n; i++) s += (char)('0' + digit(rng));
    s += "E" + std::to_string(ex(rng));
    return s;
}

// Compares each operation with its exact rational result after rounding both to the same
// precision. Exponents stay within max_digits of zero, far inside the context's limits, so no
// overflow or underflow disturbs the comparison.
void cross_check(mpd_ssize_t precision, int max_digits, int rounds, int mode = MPD_ROUND_HALF_EVEN) {
    // The seed depends on the arguments alone, so a rerun with the same library repeats the same
    // operands, and each mode gets its own sequence.
    std::mt19937_64 rng(precision * 7919 + max_digits + mode);
    Ctx cx = prec(precision);
    cx.round = mode;
    mpd_context_t ctx = cx.get();
    mpq_t qa, qb, exact;
    mpq_inits(qa, qb, exact, nullptr);
    for (int i = 0; i < rounds; i++) {
        std::string sa = random_number(rng, max_digits), sb = random_number(rng, max_digits);
        Num a(sa.c_str()), b(sb.c_str()), r;
        to_rational(qa, a.p);
        to_rational(qb, b.p);
        uint32_t st;
        // Each library operation is paired with its GMP counterpart. The quotient belongs here as
        // well, because a rational holds 1/3 exactly and leaves the rounding to reference_round.
        struct {
            BinOp op;
            void (*exact)(mpq_ptr, mpq_srcptr, mpq_srcptr);
            const char *name;
        } ops[] = {{mpd_qadd, mpq_add, "add"},
                   {mpd_qsub, mpq_sub, "sub"},
                   {mpd_qmul, mpq_mul, "mul"},
                   {mpd_qdiv, mpq_div, "div"}};
        for (const auto &o : ops) {
            st = 0;
            o.op(r.p, a.p, b.p, &ctx, &st);
            o.exact(exact, qa, qb);
            mpq_t got;
            mpq_init(got);
            to_rational(got, r.p);
            bool equal = mpq_equal(got, exact);
            // Comparing rounded text checks the value but not the choice of exponent, which the
            // hand tables cover.
            EXPECT_EQ(reference_round(got, precision, mode), reference_round(exact, precision, mode))
                << o.name << " " << sa << " " << sb;
            // Inexact must be set exactly when the result differs from the true value. A correctly
            // rounded number with a wrong flag fails here and not above.
            EXPECT_EQ((st & MPD_Inexact) != 0, !equal) << o.name << " " << sa << " " << sb;
            mpq_clear(got);
        }
        /* divint and rem: a = q*b + r with q the truncated quotient */
        mpz_t tq;
        mpz_init(tq);
        mpq_div(exact, qa, qb);
        mpz_tdiv_q(tq, mpq_numref(exact), mpq_denref(exact));
        Num q;
        st = 0;
        mpd_qdivint(q.p, a.p, b.p, &ctx, &st);
        // mpz_sizeinbase may be one too high but never too low, so this branch is sure to have a
        // quotient that fits. The branch for an impossible division asks for more than precision +
        // 1 for the same reason. Quotients in between are left unchecked, as the estimate cannot
        // say which answer is due.
        if (mpz_sizeinbase(tq, 10) < (size_t)precision) {
            mpq_t got;
            mpq_init(got);
            to_rational(got, q.p);
            mpq_t want;
            mpq_init(want);
            mpq_set_z(want, tq);
            EXPECT_TRUE(mpq_equal(got, want)) << "divint " << sa << " " << sb;
            st = 0;
            mpd_qrem(r.p, a.p, b.p, &ctx, &st);
            to_rational(got, r.p);
            // want becomes qa - tq * qb, the exact remainder. It can have more digits than the
            // precision, since the divisor can, so the comparison goes through reference_round in
            // the current mode.
            mpq_mul(want, want, qb);
            mpq_sub(want, qa, want);
            EXPECT_EQ(reference_round(got, precision, mode), reference_round(want, precision, mode))
                << "rem " << sa << " " << sb;
            mpq_clear(got);
            mpq_clear(want);
        } else if (mpz_sizeinbase(tq, 10) > (size_t)precision + 1) {
            EXPECT_TRUE(st & MPD_Division_impossible) << "divint " << sa << " " << sb;
        }
        mpz_clear(tq);
    }
    mpq_clears(qa, qb, exact, nullptr);
}

// Operands of up to 40 digits exceed the precision, so they are rounded after the operation and
// not before it.
TEST(MpdecRandom, Precision28) { cross_check(28, 40, 400); }
TEST(MpdecRandom, Precision1000) { cross_check(1000, 1200, 60); }
/* small operands, mostly in native words (one word at precision 9, two
   at 28), in every rounding mode */
TEST(MpdecRandom, EveryModeSmallOperands) {
    for (int mode = 0; mode < 8; mode++) {
        cross_check(9, 12, 300, mode);
        cross_check(28, 38, 150, mode);
    }
}

}  // namespace

namespace {

/* Results that would need more digits than a process can hold report
   MPD_Malloc_error with a NaN, never a wrong value. */
TEST(MpdecLimits, HugeWorkRefused) {
    mpd_context_t m;
    mpd_maxcontext(&m);
    // The operands hold one digit each, so the size comes from the exponents: one written at
    // 1E-300000000 takes 300000001 digits, and the sum of big and tiny spans about twice that. 1/7
    // never ends and would fill the maximum precision. The table below keeps plain pointers to
    // these objects, which outlive it.
    Num one("1"), tiny("1E-300000000"), big("1E+300000000"), seven("7");
    struct Case {
        BinOp op;
        const mpd_t *a, *b;
    } cases[] = {{mpd_qquantize, one.p, tiny.p},
                 {mpd_qadd, big.p, tiny.p},
                 {mpd_qrem, big.p, seven.p},
                 {mpd_qdiv, one.p, seven.p}};
    for (const auto &c : cases) {
        Num r;
        uint32_t st = 0;
        c.op(r.p, c.a, c.b, &m, &st);
        EXPECT_EQ(r.str(), "NaN");
        EXPECT_EQ(st, MPD_Malloc_error);
    }
}

}  // namespace

namespace {

/* Coefficients of thousands of words, which convert through decimal
   text, multiply and divide exactly. */
TEST(MpdecLarge, ThousandsOfWords) {
    // A fixed seed keeps the operands the same on every run. The digits are 1 to 9, so neither
    // number loses its length to leading zeros.
    std::mt19937_64 rng(42);
    std::string a, b;
    for (int i = 0; i < 6000; i++) a += (char)('1' + rng() % 9);
    for (int i = 0; i < 5000; i++) b += (char)('1' + rng() % 9);
    mpd_context_t m;
    mpd_maxcontext(&m);
    Num x(a.c_str()), y(b.c_str()), p, q;
    uint32_t st = 0;
    mpd_qmul(p.p, x.p, y.p, &m, &st);
    EXPECT_EQ(st, 0u);
    mpz_t za, zb, zp;
    mpz_inits(za, zb, zp, nullptr);
    mpz_set_str(za, a.c_str(), 10);
    mpz_set_str(zb, b.c_str(), 10);
    mpz_mul(zp, za, zb);
    char *s = mpz_get_str(nullptr, 10, zp);
    EXPECT_EQ(p.str(), s);
    void (*freefunc)(void *, size_t);
    mp_get_memory_functions(nullptr, nullptr, &freefunc);
    freefunc(s, strlen(s) + 1);
    mpz_clears(za, zb, zp, nullptr);
    /* and back: the product divided by y is x exactly */
    mpd_context_t wide = m;
    // The quotient has 6000 digits, so this leaves ample room while limiting the work. Division at
    // the maximum precision of m can ask for more memory than there is, as the 1/7 case above
    // does.
    wide.prec = 20000;
    mpd_qdiv(q.p, p.p, y.p, &wide, &st);
    EXPECT_EQ(st, 0u);
    // The text matches a digit for digit because both operands have exponent 0, so the exact
    // quotient has it too. The status word was not reset since the multiplication, so the check
    // before this one covers both steps.
    EXPECT_EQ(q.str(), a);
}

}  // namespace

namespace {

void *refuse_malloc(size_t) { return nullptr; }
// Like a failed realloc, this leaves the old block untouched and still owned by the caller, so the
// number remains valid to use and delete.
void *refuse_realloc(void *, size_t) { return nullptr; }

/* A coefficient that cannot grow leaves a NaN and MPD_Malloc_error, and
   the record stays usable and freeable. */
TEST(MpdecLimits, FailedAllocation) {
    mpd_uint_t words[4];
    mpd_t d = {MPD_STATIC | MPD_STATIC_DATA, 0, 0, 0, 4, words};
    // This record has to exist before the allocators are replaced, or its own creation would fail.
    // It covers the growth of allocated words, and d that of words lent from the stack.
    mpd_t *dyn = mpd_qnew();
    mpd_context_t m;
    mpd_maxcontext(&m);
    // The allocator hooks are global. They are put back before the first check, so that reporting,
    // the later reuse of d and any following test work with real memory.
    auto saved_malloc = mpd_mallocfunc;
    auto saved_realloc = mpd_reallocfunc;
    mpd_mallocfunc = refuse_malloc;
    mpd_reallocfunc = refuse_realloc;
    // At 19 digits to a word 500 digits need 27 words, more than the four that d lends, so growth
    // cannot be avoided. The string itself comes from the C++ allocator and is not affected by the
    // hooks.
    std::string digits(500, '3');
    uint32_t st = 0, st2 = 0;
    mpd_qset_string(&d, digits.c_str(), &m, &st);
    mpd_qset_string(dyn, digits.c_str(), &m, &st2);
    char *none = nullptr;
    // Printing needs memory as well. The failure is reported as length -1, and the output pointer
    // stays null, so there is nothing to free.
    mpd_ssize_t n = mpd_to_sci_size(&none, dyn, 1);
    mpd_mallocfunc = saved_malloc;
    mpd_reallocfunc = saved_realloc;
    EXPECT_EQ(st, MPD_Malloc_error);
    EXPECT_EQ(st2, MPD_Malloc_error);
    EXPECT_TRUE(mpd_isqnan(&d));
    EXPECT_TRUE(mpd_isqnan(dyn));
    EXPECT_EQ(n, -1);
    EXPECT_EQ(none, nullptr);
    st = 0;
    mpd_qset_string(&d, "12", &m, &st);
    EXPECT_EQ(st, 0u);
    char *s = mpd_to_sci(&d, 1);
    EXPECT_STREQ(s, "12");
    mpd_free(s);
    mpd_del(&d);
    mpd_del(dyn);
}

}  // namespace
