/* The decimal layer's operations beyond the basic arithmetic: hand tables
   of results and exact status words (special values, NaN payloads,
   exponent limits and clamping), and the correctly rounded functions
   exp, ln, log10, sqrt and fractional powers checked against bc -l at
   precisions 9, 28, 50 and 500, bc's value rounded here from enough
   digits to decide the rounding. */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mpdec.h"

namespace {

// Every field has a default, so a table row can leave the context out. The smallest exponent a
// result can have is emin - (prec - 1), here -999999 - 8 = -1000007, which is where the 1E-1000007
// values in the tables come from.
struct Ctx {
    mpd_ssize_t prec = 9;
    mpd_ssize_t emax = 999999;
    mpd_ssize_t emin = -999999;
    int clamp = 0;
    int round = MPD_ROUND_HALF_EVEN;
    // Starts from mpd_maxcontext so that fields not listed here still hold defined values, then
    // overrides the rest. With traps at 0, conditions are reported only through the status word
    // that the tests compare.
    mpd_context_t get() const {
        mpd_context_t c;
        mpd_maxcontext(&c);
        c.prec = prec;
        c.emax = emax;
        c.emin = emin;
        c.clamp = clamp;
        c.round = round;
        c.traps = 0;
        return c;
    }
};

// Owns one mpd_t: allocated in the constructor, released in the destructor. Copy construction is
// deleted because two owners would free the same number twice.
struct Num {
    mpd_t *p;
    Num() : p(mpd_qnew()) {}
    explicit Num(const std::string &s) : p(mpd_qnew()) {
        mpd_context_t m;
        // Parsed under the widest context, so an operand longer than the test's precision reaches
        // the operation unrounded: 1234567891 keeps its ten digits even where prec is 9. Any
        // status from parsing fails the test.
        mpd_maxcontext(&m);
        uint32_t st = 0;
        mpd_qset_string(p, s.c_str(), &m, &st);
        EXPECT_EQ(st, 0u) << s;
    }
    ~Num() { mpd_del(p); }
    Num(const Num &) = delete;
    std::string str() const {
        // The library allocates this text, so it is copied into a std::string and released with
        // mpd_free. The argument 1 selects a capital E, which the expected strings rely on.
        char *s = mpd_to_sci(p, 1);
        std::string r(s);
        mpd_free(s);
        return r;
    }
};

// Set together when nonzero digits are lost. Dropping or padding with zeros alone gives
// MPD_Rounded without MPD_Inexact, as in the exact pow rows.
constexpr uint32_t IR = MPD_Inexact | MPD_Rounded;
constexpr uint32_t INV = MPD_Invalid_operation;

// Narrow exponent range that brings overflow and subnormals within reach of short operands. At
// prec 9 the smallest exponent is -99 - 8 = -107, at prec 28 it is -99 - 27 = -126.
Ctx small(mpd_ssize_t prec, int clamp = 0) {
    Ctx c;
    c.prec = prec;
    c.emax = 99;
    c.emin = -99;
    c.clamp = clamp;
    return c;
}

using Unary = void (*)(mpd_t *, const mpd_t *, const mpd_context_t *, uint32_t *);
using Binary = void (*)(mpd_t *, const mpd_t *, const mpd_t *, const mpd_context_t *, uint32_t *);

// One table row. b is nullptr for unary operations, which never read it; rows given to run2 must
// set it, since it is turned into a std::string.
struct Case {
    const char *a, *b, *want;
    uint32_t status;
    Ctx ctx = {};
};

// Results are compared as text, not by value, so the exponent and trailing zeros count: 1.0 does
// not pass for 1. The status starts at 0 for each row and must match exactly, so an extra flag
// fails as surely as a missing one.
void run1(const char *name, Unary op, std::initializer_list<Case> cases) {
    for (const auto &c : cases) {
        Num a(c.a), r;
        mpd_context_t ctx = c.ctx.get();
        uint32_t st = 0;
        op(r.p, a.p, &ctx, &st);
        EXPECT_EQ(r.str(), c.want) << name << "(" << c.a << ")";
        EXPECT_EQ(st, c.status) << name << "(" << c.a << ")";
    }
}

void run2(const char *name, Binary op, std::initializer_list<Case> cases) {
    for (const auto &c : cases) {
        Num a(c.a), b(c.b), r;
        mpd_context_t ctx = c.ctx.get();
        uint32_t st = 0;
        op(r.p, a.p, b.p, &ctx, &st);
        EXPECT_EQ(r.str(), c.want) << name << "(" << c.a << ", " << c.b << ")";
        EXPECT_EQ(st, c.status) << name << "(" << c.a << ", " << c.b << ")";
    }
}

TEST(MpdecOps, CompareAndTotalOrder) {
    // Comparison is by value, so 2.1 equals 2.10 and -0 equals 0. A quiet NaN passes through with
    // its payload and no flag; a signalling one comes back quiet, payload kept, with
    // Invalid_operation.
    run2("compare", mpd_qcompare,
         {{"2.1", "3", "-1", 0},
          {"2.1", "2.10", "0", 0},
          {"3", "2.1", "1", 0},
          {"-0", "0", "0", 0},
          {"NaN5", "1", "NaN5", 0},
          {"1", "sNaN7", "NaN7", INV},
          {"-Inf", "-1E+999", "-1", 0}});
    // Differs from compare only for quiet NaNs, which raise Invalid_operation here too.
    run2("compare_signal", mpd_qcompare_signal,
         {{"2.1", "2.10", "0", 0}, {"NaN5", "1", "NaN5", INV}, {"sNaN", "1", "NaN", INV}});
    // Must stay strictly ascending, since each neighbouring pair has to compare as -1. Equal
    // values are ordered by exponent: 1.00 sorts below 1.0, and the order is mirrored for
    // negatives, so -1.0 sorts below -1.00.
    const char *order[] = {"-NaN9", "-NaN1", "-sNaN3", "-Infinity", "-12",      "-1.0",  "-1.00", "-0", "0E-5",
                           "0",     "1.00",  "1.0",    "12",        "Infinity", "sNaN1", "sNaN2", "NaN"};
    for (size_t i = 0; i + 1 < sizeof order / sizeof *order; i++) {
        Num a(order[i]), b(order[i + 1]), r;
        EXPECT_EQ(mpd_compare_total(r.p, a.p, b.p), -1) << order[i] << " " << order[i + 1];
        EXPECT_EQ(r.str(), "-1");
        EXPECT_EQ(mpd_cmp_total(b.p, a.p), 1);
        EXPECT_EQ(mpd_cmp_total(a.p, a.p), 0);
    }
    // Without signs this compares 7 with 7.0; the values are equal and 7 has the higher exponent,
    // so the answer is 1. An ordering that kept the signs would give -1.
    Num m("-7"), n("7.0"), r;
    EXPECT_EQ(mpd_compare_total_mag(r.p, m.p, n.p), 1);
    // Same quantum means the same exponent: 1.0 and 2.0 share -1, while 1.00 has -2. Infinities
    // match each other whatever their sign, and NaNs match each other whether quiet or signalling.
    Num x("1.0"), y("2.0"), z("1.00"), inf("Inf"), ninf("-Inf"), q("NaN"), s("sNaN");
    EXPECT_TRUE(mpd_same_quantum(x.p, y.p));
    EXPECT_FALSE(mpd_same_quantum(x.p, z.p));
    EXPECT_TRUE(mpd_same_quantum(inf.p, ninf.p));
    EXPECT_TRUE(mpd_same_quantum(q.p, s.p));
    EXPECT_FALSE(mpd_same_quantum(q.p, x.p));
}

TEST(MpdecOps, MaxMin) {
    // Numerically equal operands are separated by the total order, so max of 1.0 and 1 is 1, while
    // max of -1.0 and -1.00 is -1.00. One quiet NaN loses to a number. The chosen operand is still
    // rounded to the context, hence the flags for 1234567891.
    run2("max", mpd_qmax,
         {{"3", "2", "3", 0},
          {"-10", "3", "3", 0},
          {"1.0", "1", "1", 0},
          {"-1.0", "-1.00", "-1.00", 0},
          {"7", "NaN", "7", 0},
          {"NaN1", "NaN2", "NaN1", 0},
          {"sNaN4", "1", "NaN4", INV},
          {"1234567891", "1", "1.23456789E+9", IR},
          {"0", "-0", "0", 0}});
    run2("min", mpd_qmin,
         {{"3", "2", "2", 0},
          {"1.0", "1", "1.0", 0},
          {"-1.0", "-1.00", "-1.0", 0},
          {"NaN", "-2", "-2", 0},
          {"0", "-0", "-0", 0}});
    // Signs are ignored at first; when the magnitudes tie, as for -1 and 1, the signed comparison
    // decides.
    run2("max_mag", mpd_qmax_mag, {{"-10", "3", "-10", 0}, {"-1", "1", "1", 0}, {"Inf", "-Inf", "Infinity", 0}});
    run2("min_mag", mpd_qmin_mag, {{"-10", "3", "3", 0}, {"-1", "1", "-1", 0}, {"NaN", "-3", "-3", 0}});
}

TEST(MpdecOps, LogbScalebReduce) {
    run1("logb", mpd_qlogb,
         {{"250", nullptr, "2", 0},
          {"0.03", nullptr, "-2", 0},
          {"0", nullptr, "-Infinity", MPD_Division_by_zero},
          {"-Inf", nullptr, "Infinity", 0},
          {"sNaN2", nullptr, "NaN2", INV}});
    // The second operand must be an integer written with exponent 0, so 1E+1 is refused although
    // its value is 10. Its size is limited to 2 * (emax + prec): with small(9) that is 216, so 200
    // is accepted and overflows, while 1000 is invalid.
    run2("scaleb", mpd_qscaleb,
         {{"7.50", "-2", "0.0750", 0},
          {"7.50", "3", "7.50E+3", 0},
          {"7.50", "1.5", "NaN", INV},
          {"7.50", "1E+1", "NaN", INV},
          {"-Inf", "4", "-Infinity", 0},
          {"1", "NaN3", "NaN3", 0},
          {"1", "200", "Infinity", MPD_Overflow | IR, small(9)},
          {"1", "1000", "NaN", INV, small(9)}});
    // Trailing zeros move into the exponent, and zeros end with exponent 0 but keep their sign.
    // With clamp set, the exponent may not exceed 99 - 8 = 91, so 1E+99 is padded back to nine
    // digits and flagged Clamped.
    run1("reduce", mpd_qreduce,
         {{"2.1", nullptr, "2.1", 0},
          {"-2.000", nullptr, "-2", 0},
          {"1.200", nullptr, "1.2", 0},
          {"120", nullptr, "1.2E+2", 0},
          {"0.00", nullptr, "0", 0},
          {"-0E+5", nullptr, "-0", 0},
          {"1234567891", nullptr, "1.23456789E+9", IR},
          {"1E+99", nullptr, "1.00000000E+99", MPD_Clamped, small(9, 1)}});
}

TEST(MpdecOps, RemainderNearAndFma) {
    // The integer quotient is rounded to nearest, ties to even: 2.1/3 gives 1 and 2.1 - 3 = -0.9;
    // 5/2 gives 2 and leaves 1; 7/2 gives 4 and leaves -1. For 1E+10 and 3 the quotient needs ten
    // digits, more than prec 9, hence Division_impossible.
    run2("rem_near", mpd_qrem_near,
         {{"2.1", "3", "-0.9", 0},
          {"10", "6", "-2", 0},
          {"10", "3", "1", 0},
          {"-10", "3", "-1", 0},
          {"10.2", "1", "0.2", 0},
          {"10", "0.3", "0.1", 0},
          {"3.6", "1.3", "-0.3", 0},
          {"5", "2", "1", 0},
          {"7", "2", "-1", 0},
          {"-0", "2", "-0", 0},
          {"1", "0", "NaN", INV},
          {"Inf", "1", "NaN", INV},
          {"1E+10", "3", "NaN", MPD_Division_impossible}});
    struct F {
        const char *a, *b, *c, *want;
        uint32_t status;
        mpd_ssize_t prec = 9;
    } fcases[] = {{"3", "5", "7", "22", 0},
                  {"3", "-5", "7", "-8", 0},
                  {"888565290", "1557.96930", "-86087.7578", "1.38435736E+12", IR},
                  {"0", "Inf", "1", "NaN", INV},
                  {"0", "Inf", "NaN3", "NaN", INV},
                  {"1", "1", "sNaN8", "NaN8", INV},
                  {"Inf", "2", "-Inf", "NaN", INV},
                  {"1E+5", "1E+5", "-1", "9999999999", 0, 10},
                  {"1E+5", "1E+5", "-1", "1.00000000E+10", IR}};
    // The product must not be rounded before the addition. In the third row the exact product is
    // about 1384357442865.6 and the sum rounds to 1.38435736E+12; rounding the product to nine
    // digits first would give 1.38435735E+12. Zero times infinity is invalid even when the third
    // operand is a quiet NaN, whose payload is then not passed on.
    for (const auto &f : fcases) {
        Num a(f.a), b(f.b), c(f.c), r;
        Ctx cx;
        cx.prec = f.prec;
        mpd_context_t ctx = cx.get();
        uint32_t st = 0;
        mpd_qfma(r.p, a.p, b.p, c.p, &ctx, &st);
        EXPECT_EQ(r.str(), f.want) << f.a << " " << f.b << " " << f.c;
        EXPECT_EQ(st, f.status) << f.a << " " << f.b << " " << f.c;
    }
}

TEST(MpdecOps, NextValues) {
    // Steps to the neighbouring value at nine digits without raising flags, even when the step
    // reaches Infinity or the smallest subnormal; only a signalling NaN sets one. An operand with
    // more digits moves to the next nine-digit value above it.
    run1("next_plus", mpd_qnext_plus,
         {{"1", nullptr, "1.00000001", 0},
          {"-1E-1000007", nullptr, "-0E-1000007", 0},
          {"-1.00000003", nullptr, "-1.00000002", 0},
          {"-Inf", nullptr, "-9.99999999E+999999", 0},
          {"9.99999999E+999999", nullptr, "Infinity", 0},
          {"0", nullptr, "1E-1000007", 0},
          {"1.234567891", nullptr, "1.23456790", 0},
          {"sNaN", nullptr, "NaN", INV}});
    // Below a power of ten the spacing is ten times finer, so 1 steps down to 0.999999999 and not
    // to 0.99999999.
    run1("next_minus", mpd_qnext_minus,
         {{"1", nullptr, "0.999999999", 0},
          {"1E-1000007", nullptr, "0E-1000007", 0},
          {"-1.00000003", nullptr, "-1.00000004", 0},
          {"Inf", nullptr, "9.99999999E+999999", 0},
          {"10", nullptr, "9.99999999", 0},
          {"1E+99", nullptr, "9.99999999E+98", 0, small(9, 1)},
          {"-Inf", nullptr, "-Infinity", 0}});
    // Unlike next_plus and next_minus, this reports overflow and underflow. When both operands are
    // equal in value, the result is the first with the sign of the second, so -0 toward 0 gives 0.
    run2("next_toward", mpd_qnext_toward,
         {{"1", "2", "1.00000001", 0},
          {"-1E-1000007", "1", "-0E-1000007", MPD_Underflow | MPD_Subnormal | IR | MPD_Clamped},
          {"-1.00000003", "0", "-1.00000002", 0},
          {"1", "0", "0.999999999", 0},
          {"0", "-1", "-1E-1000007", MPD_Underflow | MPD_Subnormal | IR},
          {"-0", "0", "0", 0},
          {"9.99999999E+999999", "Inf", "Infinity", MPD_Overflow | IR},
          {"NaN2", "1", "NaN2", 0}});
}

TEST(MpdecOps, LogicalRotateShift) {
    // Logical operands must be non-negative, have exponent 0 and contain only the digits 0 and 1;
    // anything else is invalid, including 1E+1.
    run2("and", mpd_qand,
         {{"1100", "1010", "1000", 0},
          {"1111111111", "1", "1", 0},
          {"2", "1", "NaN", INV},
          {"-1", "1", "NaN", INV},
          {"1E+1", "1", "NaN", INV}});
    run2("or", mpd_qor, {{"1100", "1010", "1110", 0}, {"0", "0", "0", 0}});
    run2("xor", mpd_qxor, {{"1100", "1010", "110", 0}, {"1111", "10", "1101", 0}});
    // The operand is padded to the full precision before inverting, so 0 becomes nine ones.
    // Leading zeros of the result are not printed: 101010101 gives 10101010.
    run1("invert", mpd_qinvert,
         {{"0", nullptr, "111111111", 0}, {"101010101", nullptr, "10101010", 0}, {"1.0", nullptr, "NaN", INV}});
    // The coefficient is treated as exactly prec digits wide: 34 is 000000034, and eight places
    // left give 400000003. The count must be an integer from -9 to 9 here; negative counts turn
    // right.
    run2("rotate", mpd_qrotate,
         {{"34", "8", "400000003", 0},
          {"12", "9", "12", 0},
          {"123456789", "-2", "891234567", 0},
          {"123456789", "0", "123456789", 0},
          {"123456789", "+2", "345678912", 0},
          {"1", "10", "NaN", INV},
          {"1", "1.5", "NaN", INV},
          {"-Inf", "3", "-Infinity", 0},
          {"NaN4", "1", "NaN4", 0}});
    // Digits pushed past the precision are lost: 34 moved by 8 keeps only the low nine digits,
    // 400000000. The exponent stays as it was, so 1.5 becomes 15.0.
    run2("shift", mpd_qshift,
         {{"34", "8", "400000000", 0},
          {"12", "9", "0", 0},
          {"123456789", "-2", "1234567", 0},
          {"123456789", "+2", "345678900", 0},
          {"1.5", "1", "15.0", 0},
          {"1", "-10", "NaN", INV}});
    Num a("1.5"), b("-2"), r;
    uint32_t st = 0;
    mpd_qcopy_sign(r.p, a.p, b.p, &st);
    EXPECT_EQ(r.str(), "-1.5");
}

TEST(MpdecFunctions, ExactAndSpecialCases) {
    // For tiny arguments the result is 1 padded to full precision and marked inexact, because only
    // exp(0) is exactly 1. With emax 99, exp(231) is about 10^100.3 and overflows.
    run1("exp", mpd_qexp,
         {{"0", nullptr, "1", 0},
          {"-0", nullptr, "1", 0},
          {"-Inf", nullptr, "0", 0},
          {"Inf", nullptr, "Infinity", 0},
          {"1", nullptr, "2.71828183", IR},
          {"NaN3", nullptr, "NaN3", 0},
          {"sNaN3", nullptr, "NaN3", INV},
          {"1E-999999999", nullptr, "1.00000000", IR},
          {"-1E-999999999", nullptr, "1.00000000", IR},
          {"1E+30", nullptr, "Infinity", MPD_Overflow | IR},
          {"231", nullptr, "Infinity", MPD_Overflow | IR, small(9)},
          {"-1E+30", nullptr, "0E-1000007", MPD_Underflow | MPD_Subnormal | IR | MPD_Clamped}});
    // The logarithm of zero is an exact -Infinity with no flag, unlike logb, which reports
    // Division_by_zero.
    run1("ln", mpd_qln,
         {{"1", nullptr, "0", 0},
          {"1.000", nullptr, "0", 0},
          {"0", nullptr, "-Infinity", 0},
          {"-0", nullptr, "-Infinity", 0},
          {"-1", nullptr, "NaN", INV},
          {"Inf", nullptr, "Infinity", 0},
          {"-Inf", nullptr, "NaN", INV},
          {"10", nullptr, "2.30258509", IR}});
    run1("log10", mpd_qlog10,
         {{"1", nullptr, "0", 0},
          {"10", nullptr, "1", 0},
          {"1.000E+7", nullptr, "7", 0},
          {"0.001", nullptr, "-3", 0},
          {"1E+1234567891", nullptr, "1.23456789E+9", IR},
          {"0", nullptr, "-Infinity", 0},
          {"-2", nullptr, "NaN", INV},
          {"2", nullptr, "0.301029996", IR}});
    // Exact roots take half the operand's exponent, rounded down: 0E-3 gives 0.00 and 1.00 gives
    // 1.0. The two long operands are the squares of 1.234567895 and 1.234567885, so their roots
    // are exact ties, which half-even sends to 1.23456790 and 1.23456788.
    run1("sqrt", mpd_qsqrt,
         {{"0", nullptr, "0", 0},
          {"-0", nullptr, "-0", 0},
          {"0E-3", nullptr, "0.00", 0},
          {"0E+3", nullptr, "0E+1", 0},
          {"4", nullptr, "2", 0},
          {"0.39", nullptr, "0.624499800", IR},
          {"100", nullptr, "10", 0},
          {"1.00", nullptr, "1.0", 0},
          {"7", nullptr, "2.64575131", IR},
          {"-1", nullptr, "NaN", INV},
          {"Inf", nullptr, "Infinity", 0},
          {"1E+3", nullptr, "31.6227766", IR},
          {"0.01", nullptr, "0.1", 0},
          {"1.524157887364731025", nullptr, "1.23456790", IR},
          {"1.524157862673373225", nullptr, "1.23456788", IR},
          {"sNaN", nullptr, "NaN", INV}});
    // Exact finite powers are padded to nine digits and carry Rounded without Inexact, as in
    // 2.00000000; powers of zero and infinity carry no flags. The last long operands repeat the
    // sqrt ties through the power function.
    run2("pow", mpd_qpow,
         {{"4", "0.5", "2.00000000", MPD_Rounded},
          {"0.0625", "0.25", "0.500000000", MPD_Rounded},
          {"100", "1.5", "1000.00000", MPD_Rounded},
          {"4", "-1.5", "0.125000000", MPD_Rounded},
          {"1", "0.5", "1.00000000", IR},
          {"0", "0.5", "0", 0},
          {"0", "-0.5", "Infinity", 0},
          {"-4", "0.5", "NaN", INV},
          {"Inf", "0.5", "Infinity", 0},
          {"Inf", "-0.5", "0", 0},
          {"2", "0.5", "1.41421356", IR},
          {"10", "1E+30", "Infinity", MPD_Overflow | IR},
          {"10", "-1E+30", "0E-1000007", MPD_Underflow | MPD_Subnormal | IR | MPD_Clamped},
          {"1.524157887364731025", "0.5", "1.23456790", IR},
          {"1.524157862673373225", "0.5", "1.23456788", IR},
          {"2", "1E-999999999", "1.00000000", IR}});
}

/* ---- against bc ----------------------------------------------------- */

/* Runs bc -l on a program and returns its output lines. */
std::vector<std::string> bc_lines(const std::string &program) {
    char path[] = "/tmp/mpdec_bc_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    FILE *f = fdopen(fd, "w");
    fputs(program.c_str(), f);
    // Closing flushes the program to disk before bc opens the file, and also closes fd, which the
    // stream took over.
    fclose(f);
    // Line length 0 stops bc from wrapping long numbers, which would split one result over several
    // entries. -l loads e() and l(), and the empty standard input keeps bc from waiting for more
    // after the file.
    std::string cmd = std::string("BC_LINE_LENGTH=0 bc -lq ") + path + " </dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    std::vector<std::string> out;
    std::string line;
    int ch;
    // If bc cannot be started, the result is an empty vector; callers check the number of lines
    // before indexing.
    while (p && (ch = fgetc(p)) != EOF) {
        if (ch == '\n') {
            out.push_back(line);
            line.clear();
        } else {
            line += (char)ch;
        }
    }
    if (p) pclose(p);
    unlink(path);
    return out;
}

/* The bc value of a truncated decimal text, rounded to ctx: "" when the
   truncation leaves the rounding undecided. */
std::string round_reference(const std::string &text, mpd_ssize_t scale, const mpd_context_t &ctx,
                            uint32_t *status) {
    std::string t = text;
    bool neg = !t.empty() && t[0] == '-';
    if (neg) t = t.substr(1);
    // bc prints 0.5 as .5 and -0.5 as -.5, so the missing zero is put back after the sign has been
    // taken off.
    if (t.empty() || t[0] == '.') t = "0" + t;
    Num lo(std::string(neg ? "-" : "") + t);
    // Allows for an error of 100 units in the last printed place, in both directions. It has the
    // sign of the value, so hi lies further from zero than lo.
    Num ulp((neg ? "-1E-" : "1E-") + std::to_string(scale - 2));
    Num hi;
    mpd_context_t maxctx;
    mpd_maxcontext(&maxctx);
    uint32_t st = 0;
    // hi has to be computed first, because the next call overwrites lo.
    mpd_qadd(hi.p, lo.p, ulp.p, &maxctx, &st);
    mpd_qsub(lo.p, lo.p, ulp.p, &maxctx, &st);
    uint32_t slo = 0, shi = 0;
    mpd_context_t work = ctx;
    mpd_qfinalize(lo.p, &work, &slo);
    mpd_qfinalize(hi.p, &work, &shi);
    // If both ends of the interval round to the same text, the true value does too. If they
    // differ, a rounding boundary lies between them and bc's digits do not settle the case.
    if (lo.str() != hi.str()) return "";
    *status = shi | MPD_Inexact | MPD_Rounded;
    return hi.str();
}

struct FnCase {
    const char *fn;   /* exp, ln, log10, sqrt, pow */
    std::string a, b; /* plain decimal arguments */
};

// Powers go through e(b*l(a)), so the base must be positive. An unknown name falls through to pow,
// as it does in check_against_bc; a new function has to be added in both.
std::string bc_expr(const FnCase &c) {
    std::string fn = c.fn;
    if (fn == "exp") return "e(" + c.a + ")";
    if (fn == "ln") return "l(" + c.a + ")";
    if (fn == "log10") return "l(" + c.a + ")/l(10)";
    if (fn == "sqrt") return "sqrt(" + c.a + ")";
    return "e(" + c.b + "*l(" + c.a + "))";
}

// Only prec is replaced in the base context; its exponent limits and clamp stay. The library's
// results are computed first because their magnitude sets bc's scale, then one bc run serves all
// cases. Cases with exact results do not belong here, since round_reference always reports Inexact
// and Rounded.
void check_against_bc(const std::vector<FnCase> &cases, mpd_ssize_t prec, const Ctx &base) {
    Ctx cx = base;
    cx.prec = prec;
    mpd_context_t ctx = cx.get();
    std::vector<std::string> ours;
    std::vector<uint32_t> states;
    std::string program;
    std::vector<mpd_ssize_t> scales;
    for (const auto &c : cases) {
        Num a(c.a), b(c.b.empty() ? "0" : c.b), r;
        uint32_t st = 0;
        std::string fn = c.fn;
        if (fn == "exp")
            mpd_qexp(r.p, a.p, &ctx, &st);
        else if (fn == "ln")
            mpd_qln(r.p, a.p, &ctx, &st);
        else if (fn == "log10")
            mpd_qlog10(r.p, a.p, &ctx, &st);
        else if (fn == "sqrt")
            mpd_qsqrt(r.p, a.p, &ctx, &st);
        else
            mpd_qpow(r.p, a.p, b.p, &ctx, &st);
        ours.push_back(r.str());
        states.push_back(st);
        mpd_ssize_t mag = mpd_isfinite(r.p) && !mpd_iszero(r.p) ? mpd_adjexp(r.p) : 0;
        // bc's scale counts places after the point, so leading zeros of small results use it up.
        // For exp(-230.1), about 1E-100, at prec 9 the scale is 9 + 40 + 100 = 149, leaving
        // roughly 40 digits beyond the precision.
        mpd_ssize_t scale = prec + 40 + (mag < 0 ? -mag : 0);
        scales.push_back(scale);
        program += "scale=" + std::to_string(scale) + "\n" + bc_expr(c) + "\n";
    }
    std::vector<std::string> ref = bc_lines(program + "quit\n");
    ASSERT_EQ(ref.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        uint32_t want_status = 0;
        std::string want = round_reference(ref[i], scales[i], ctx, &want_status);
        std::string what = std::string(cases[i].fn) + "(" + cases[i].a +
                           (cases[i].b.empty() ? "" : ", " + cases[i].b) + ") at " + std::to_string(prec);
        ASSERT_FALSE(want.empty()) << "bc leaves the rounding open: " << what;
        EXPECT_EQ(ours[i], want) << what;
        EXPECT_EQ(states[i], want_status) << what;
    }
}

// The arguments are positive, as ln, log10, sqrt and pow need here; exp also gets each one
// negated. None of them has an exact root or power.
std::vector<FnCase> transcendental_cases(const std::vector<std::string> &hard) {
    std::vector<std::string> args = {"0.000000000123", "0.5",  "0.999999999", "1.000000001", "2",
                                     "3.14159",        "10.5", "123.456",     "1000.25",     "0.0000003"};
    std::vector<FnCase> cases;
    for (const auto &a : args) {
        cases.push_back({"exp", a, ""});
        cases.push_back({"exp", "-" + a, ""});
        cases.push_back({"ln", a, ""});
        cases.push_back({"log10", a, ""});
        cases.push_back({"sqrt", a, ""});
        cases.push_back({"pow", a, "0.37"});
        cases.push_back({"pow", a, "-2.5"});
    }
    // Thirty digits, more than precisions 9 and 28 hold, so rounding the argument before taking
    // the logarithm could show.
    cases.push_back({"ln", "123456789012345678901234567890", ""});
    cases.push_back({"log10", "0.00000000000000000000000000000000000000012345", ""});
    for (const auto &h : hard) cases.push_back({"exp", h, ""});
    return cases;
}

/* Arguments whose exponential lies within 1e-40 of a halfway point at
   precision 9: the logarithms of halfway values, from bc. */
std::vector<std::string> hard_exp_arguments() {
    // The scale must stay below that of the check, 9 + 40 = 49 with a margin of 1E-47. Logarithms
    // cut at 45 places keep the exponential just far enough from the tie for bc to tell the side;
    // more digits here could leave the rounding open.
    std::vector<std::string> out = bc_lines("scale=45\nl(1.234567895)\nl(9.876543215)\nl(3.000000005)\nquit\n");
    for (auto &s : out)
        if (!s.empty() && s[0] == '.') s = "0" + s;
    return out;
}

TEST(MpdecFunctions, AgainstBc) {
    std::vector<std::string> hard = hard_exp_arguments();
    ASSERT_EQ(hard.size(), 3u);
    std::vector<FnCase> cases = transcendental_cases(hard);
    for (mpd_ssize_t prec : {9, 28, 50}) check_against_bc(cases, prec, Ctx{});
}

TEST(MpdecFunctions, AgainstBcAt500) {
    std::vector<FnCase> cases = {{"exp", "2.5", ""},   {"exp", "-0.001", ""}, {"ln", "2", ""},
                                 {"ln", "0.9999", ""}, {"log10", "7", ""},    {"sqrt", "2", ""},
                                 {"pow", "2", "0.5"},  {"pow", "3.7", "1.25"}};
    check_against_bc(cases, 500, Ctx{});
}

TEST(MpdecFunctions, NearTheLimits) {
    /* exponent limits 99 / -99: results near overflow and in the subnormal range */
    std::vector<FnCase> cases = {{"exp", "227.5", ""},  {"exp", "-227.5", ""},   {"exp", "-230.1", ""},
                                 {"pow", "10", "99.5"}, {"pow", "10", "-100.5"}, {"pow", "0.1", "102.3"}};
    // The subnormal results keep fewer digits than prec: 0.1^102.3 is about 5E-103 and the
    // smallest exponent is -107, so five remain. The expected underflow flags come from rounding
    // bc's value in the same context.
    check_against_bc(cases, 9, small(9));
    check_against_bc(cases, 28, small(28));
}

}  // namespace

namespace {

TEST(MpdecFunctions, LargeMagnitudes) {
    /* results whose exponent has several digits, where the error of the
       multiple of ln 10 must stay inside the rounding check */
    std::string big = "15" + std::string(5000, '0');
    // big is 1.5E+5001, whose ln is about 11515.6, nearly all of it from the multiple of ln 10.
    // Appending 7 gives a 5003-digit operand that is nonzero at both ends.
    std::vector<FnCase> cases = {{"ln", big, ""},
                                 {"log10", big + "7", ""},
                                 {"exp", "1000.123", ""},
                                 {"exp", "-1000.123", ""},
                                 {"pow", "7.5", "1234.5"}};
    check_against_bc(cases, 28, Ctx{});
    check_against_bc(cases, 50, Ctx{});
}

}  // namespace
