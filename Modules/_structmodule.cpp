/* _struct: packed binary records described by format strings.

   Three static code tables (native, little-endian standard, big-endian
   standard) give each format code its size, alignment and a pair of
   converters (one item from bytes, one item into bytes). Once per process
   the standard table of this machine's byte order takes over the native
   converters of the codes whose sizes agree, so same-order formats use plain
   loads and stores. A Struct compiles its format in two passes into an
   exact-length array of fields; the module functions find Structs through
   a per-module cache of at most 100 formats. The module state holds the
   cache, the Struct and iterator types and the struct.error class. Built by
   Modules/cmake/_struct.cmake; parsers in clinic/_structmodule.cpp.h. */
#include "Tal.h"
#include "struct_record.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <limits>

namespace {

struct StructState {
    TalObject *cache;
    TalObject *struct_type;
    TalObject *iter_type;
    TalObject *error;
};

struct CodeRow;
using UnpackFn = TalObject *(*)(StructState *, const char *, const CodeRow *);
using PackFn = int (*)(StructState *, char *, TalObject *, const CodeRow *);

struct CodeRow {
    char code;
    Tal_ssize_t size;
    Tal_ssize_t alignment;
    UnpackFn unpack;
    PackFn pack;
};

/* One step of a compiled format; the array ends with {null, total size}. */
struct CompiledField {
    const CodeRow *row;
    Tal_ssize_t offset;
    Tal_ssize_t size;
    Tal_ssize_t repeat;
};

constexpr bool kLittleMachine = std::endian::native == std::endian::little;
constexpr Tal_ssize_t kSizeMax = std::numeric_limits<Tal_ssize_t>::max();
constexpr int kCacheLimit = 100;

/* ---------------------------------------------------- argument steps */

/* Result of an integer or float conversion: done, overflow (nothing
   pending) or another failure (its exception pending). */
enum class Conv { Ok, Overflow, Fail };

Conv sr_pending_overflow() {
    if (TalErr_ExceptionMatches(TalExc_OverflowError)) {
        TalErr_Clear();
        return Conv::Overflow;
    }
    return Conv::Fail;
}

/* The integer argument step: a new reference to an int, or null. */
TalObject *sr_get_int(StructState *st, TalObject *v) {
    if (TalLong_Check(v)) {
        return Tal_NewRef(v);
    }
    if (TalIndex_Check(v)) {
        return _TalNumber_Index(v);
    }
    TalErr_SetString(st->error, "required argument is not an integer");
    return nullptr;
}

template <typename T, T (*Convert)(TalObject *)> Conv sr_int_value(StructState *st, TalObject *v, T *out) {
    TalObject *n = sr_get_int(st, v);
    if (n == nullptr) {
        return sr_pending_overflow();
    }
    T x = Convert(n);
    Tal_DECREF(n);
    if (x == (T)-1 && TalErr_Occurred()) {
        return sr_pending_overflow();
    }
    *out = x;
    return Conv::Ok;
}

long sr_as_long(TalObject *o) { return TalLong_AsLong(o); }
unsigned long sr_as_ulong(TalObject *o) { return TalLong_AsUnsignedLong(o); }
Tal_ssize_t sr_as_ssize(TalObject *o) { return TalLong_AsSsize_t(o); }
size_t sr_as_size(TalObject *o) { return TalLong_AsSize_t(o); }
long long sr_as_longlong(TalObject *o) { return TalLong_AsLongLong(o); }
unsigned long long sr_as_ulonglong(TalObject *o) { return TalLong_AsUnsignedLongLong(o); }

int sr_signed_range_error(StructState *st, const CodeRow *row) {
    unsigned long long half = 1ULL << (8 * row->size - 1);
    TalErr_Format(st->error, "'%c' format requires %zd <= number <= %zd", row->code,
                  (Tal_ssize_t)(-(long long)(half - 1) - 1), (Tal_ssize_t)(half - 1));
    return -1;
}

unsigned long long sr_unsigned_max(Tal_ssize_t size) { return size >= 8 ? ~0ULL : (1ULL << (8 * size)) - 1; }

int sr_unsigned_range_error(StructState *st, const CodeRow *row) {
    TalErr_Format(st->error, "'%c' format requires 0 <= number <= %zu", row->code,
                  (size_t)sr_unsigned_max(row->size));
    return -1;
}

int sr_longlong_range_error(StructState *st, const CodeRow *row) {
    TalErr_Format(st->error, "'%c' format requires %lld <= number <= %lld", row->code,
                  std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max());
    return -1;
}

int sr_ulonglong_range_error(StructState *st, const CodeRow *row) {
    TalErr_Format(st->error, "'%c' format requires 0 <= number <= %llu", row->code,
                  std::numeric_limits<unsigned long long>::max());
    return -1;
}

/* A signed value through TalLong_AsLong (or Convert), checked against the
   row's size. */
template <typename T, T (*Convert)(TalObject *)>
int sr_signed_arg(StructState *st, TalObject *v, const CodeRow *row, long long *out) {
    T x;
    Conv c = sr_int_value<T, Convert>(st, v, &x);
    if (c == Conv::Fail) {
        return -1;
    }
    long long half = (long long)(1ULL << (8 * row->size - 1));
    if (c == Conv::Overflow || (row->size < 8 && ((long long)x < -half || (long long)x > half - 1))) {
        return sr_signed_range_error(st, row);
    }
    *out = (long long)x;
    return 0;
}

template <typename T, T (*Convert)(TalObject *)>
int sr_unsigned_arg(StructState *st, TalObject *v, const CodeRow *row, unsigned long long *out) {
    T x;
    Conv c = sr_int_value<T, Convert>(st, v, &x);
    if (c == Conv::Fail) {
        return -1;
    }
    if (c == Conv::Overflow || (unsigned long long)x > sr_unsigned_max(row->size)) {
        return sr_unsigned_range_error(st, row);
    }
    *out = (unsigned long long)x;
    return 0;
}

/* The float and complex argument steps. An OverflowError of the runtime's
   conversion stays, so the pack loop can name a too large int. */
int sr_float_arg(StructState *st, TalObject *v, double *out) {
    double x = TalFloat_AsDouble(v);
    if (x == -1.0 && TalErr_Occurred()) {
        if (!TalErr_ExceptionMatches(TalExc_OverflowError)) {
            TalErr_SetString(st->error, "required argument is not a float");
        }
        return -1;
    }
    *out = x;
    return 0;
}

int sr_complex_arg(StructState *st, TalObject *v, Tal_complex *out) {
    Tal_complex c = TalComplex_AsCComplex(v);
    if (c.real == -1.0 && TalErr_Occurred()) {
        if (!TalErr_ExceptionMatches(TalExc_OverflowError)) {
            TalErr_SetString(st->error, "required argument is not a complex");
        }
        return -1;
    }
    *out = c;
    return 0;
}

TalObject *sr_float_result(double x) {
    if (x == -1.0 && TalErr_Occurred()) {
        return nullptr;
    }
    return TalFloat_FromDouble(x);
}

/* ----------------------------------------------- native converters */

template <typename T> T sr_load(const char *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T> void sr_store(char *p, T v) { std::memcpy(p, &v, sizeof v); }

TalObject *nu_byte(StructState *, const char *p, const CodeRow *) { return TalLong_FromLong((signed char)*p); }
TalObject *nu_ubyte(StructState *, const char *p, const CodeRow *) { return TalLong_FromLong((unsigned char)*p); }
TalObject *nu_char(StructState *, const char *p, const CodeRow *) { return TalBytes_FromStringAndSize(p, 1); }
TalObject *nu_short(StructState *, const char *p, const CodeRow *) { return TalLong_FromLong(sr_load<short>(p)); }
TalObject *nu_ushort(StructState *, const char *p, const CodeRow *) {
    return TalLong_FromLong(sr_load<unsigned short>(p));
}
TalObject *nu_int(StructState *, const char *p, const CodeRow *) { return TalLong_FromLong(sr_load<int>(p)); }
TalObject *nu_uint(StructState *, const char *p, const CodeRow *) {
    return TalLong_FromUnsignedLong(sr_load<unsigned int>(p));
}
TalObject *nu_long(StructState *, const char *p, const CodeRow *) { return TalLong_FromLong(sr_load<long>(p)); }
TalObject *nu_ulong(StructState *, const char *p, const CodeRow *) {
    return TalLong_FromUnsignedLong(sr_load<unsigned long>(p));
}
TalObject *nu_ssize(StructState *, const char *p, const CodeRow *) {
    return TalLong_FromSsize_t(sr_load<Tal_ssize_t>(p));
}
TalObject *nu_size(StructState *, const char *p, const CodeRow *) {
    return TalLong_FromSize_t(sr_load<size_t>(p));
}
TalObject *nu_longlong(StructState *, const char *p, const CodeRow *) {
    return TalLong_FromLongLong(sr_load<long long>(p));
}
TalObject *nu_ulonglong(StructState *, const char *p, const CodeRow *) {
    return TalLong_FromUnsignedLongLong(sr_load<unsigned long long>(p));
}
TalObject *nu_bool(StructState *, const char *p, const CodeRow *) { return TalBool_FromLong(*p != 0); }
TalObject *nu_halffloat(StructState *, const char *p, const CodeRow *) {
    return sr_float_result(TalFloat_Unpack2(p, kLittleMachine ? 1 : 0));
}
TalObject *nu_float(StructState *, const char *p, const CodeRow *) {
    return TalFloat_FromDouble(sr_load<float>(p));
}
TalObject *nu_double(StructState *, const char *p, const CodeRow *) {
    return TalFloat_FromDouble(sr_load<double>(p));
}
TalObject *nu_float_complex(StructState *, const char *p, const CodeRow *) {
    return TalComplex_FromDoubles(sr_load<float>(p), sr_load<float>(p + 4));
}
TalObject *nu_double_complex(StructState *, const char *p, const CodeRow *) {
    return TalComplex_FromDoubles(sr_load<double>(p), sr_load<double>(p + 8));
}
TalObject *nu_void_p(StructState *, const char *p, const CodeRow *) {
    return TalLong_FromVoidPtr(sr_load<void *>(p));
}

int np_byte(StructState *st, char *p, TalObject *v, const CodeRow *row) {
    long long x;
    if (sr_signed_arg<long, sr_as_long>(st, v, row, &x) < 0) {
        return -1;
    }
    *p = (char)x;
    return 0;
}

int np_ubyte(StructState *st, char *p, TalObject *v, const CodeRow *row) {
    long x;
    Conv c = sr_int_value<long, sr_as_long>(st, v, &x);
    if (c == Conv::Fail) {
        return -1;
    }
    if (c == Conv::Overflow || x < 0 || x > 255) {
        return sr_unsigned_range_error(st, row);
    }
    *p = (char)x;
    return 0;
}

int np_char(StructState *st, char *p, TalObject *v, const CodeRow *) {
    if (!TalBytes_Check(v) || TalBytes_GET_SIZE(v) != 1) {
        TalErr_SetString(st->error, "char format requires a bytes object of length 1");
        return -1;
    }
    *p = TalBytes_AS_STRING(v)[0];
    return 0;
}

/* Signed native integers of 2, 4 and 8 bytes through TalLong_AsLong. */
template <typename T> int np_signed(StructState *st, char *p, TalObject *v, const CodeRow *row) {
    long long x;
    if (sr_signed_arg<long, sr_as_long>(st, v, row, &x) < 0) {
        return -1;
    }
    sr_store<T>(p, (T)x);
    return 0;
}

int np_ushort(StructState *st, char *p, TalObject *v, const CodeRow *row) {
    long x;
    Conv c = sr_int_value<long, sr_as_long>(st, v, &x);
    if (c == Conv::Fail) {
        return -1;
    }
    if (c == Conv::Overflow || x < 0 || x > 65535) {
        return sr_unsigned_range_error(st, row);
    }
    sr_store<unsigned short>(p, (unsigned short)x);
    return 0;
}

template <typename T> int np_unsigned(StructState *st, char *p, TalObject *v, const CodeRow *row) {
    unsigned long long x;
    if (sr_unsigned_arg<unsigned long, sr_as_ulong>(st, v, row, &x) < 0) {
        return -1;
    }
    sr_store<T>(p, (T)x);
    return 0;
}

int np_ssize(StructState *st, char *p, TalObject *v, const CodeRow *row) {
    long long x;
    if (sr_signed_arg<Tal_ssize_t, sr_as_ssize>(st, v, row, &x) < 0) {
        return -1;
    }
    sr_store<Tal_ssize_t>(p, (Tal_ssize_t)x);
    return 0;
}

int np_size(StructState *st, char *p, TalObject *v, const CodeRow *row) {
    unsigned long long x;
    if (sr_unsigned_arg<size_t, sr_as_size>(st, v, row, &x) < 0) {
        return -1;
    }
    sr_store<size_t>(p, (size_t)x);
    return 0;
}

int np_longlong(StructState *st, char *p, TalObject *v, const CodeRow *row) {
    long long x;
    Conv c = sr_int_value<long long, sr_as_longlong>(st, v, &x);
    if (c == Conv::Fail) {
        return -1;
    }
    if (c == Conv::Overflow) {
        return sr_longlong_range_error(st, row);
    }
    sr_store<long long>(p, x);
    return 0;
}

int np_ulonglong(StructState *st, char *p, TalObject *v, const CodeRow *row) {
    unsigned long long x;
    Conv c = sr_int_value<unsigned long long, sr_as_ulonglong>(st, v, &x);
    if (c == Conv::Fail) {
        return -1;
    }
    if (c == Conv::Overflow) {
        return sr_ulonglong_range_error(st, row);
    }
    sr_store<unsigned long long>(p, x);
    return 0;
}

int np_bool(StructState *, char *p, TalObject *v, const CodeRow *) {
    int truth = TalObject_IsTrue(v);
    if (truth < 0) {
        return -1;
    }
    *p = (char)(truth != 0);
    return 0;
}

int np_halffloat(StructState *st, char *p, TalObject *v, const CodeRow *) {
    double x;
    if (sr_float_arg(st, v, &x) < 0) {
        return -1;
    }
    return TalFloat_Pack2(x, p, kLittleMachine ? 1 : 0) != 0 ? -1 : 0;
}

int np_float(StructState *st, char *p, TalObject *v, const CodeRow *) {
    double x;
    if (sr_float_arg(st, v, &x) < 0) {
        return -1;
    }
    sr_store<float>(p, (float)x);
    return 0;
}

int np_double(StructState *st, char *p, TalObject *v, const CodeRow *) {
    double x;
    if (sr_float_arg(st, v, &x) < 0) {
        return -1;
    }
    sr_store<double>(p, x);
    return 0;
}

int np_float_complex(StructState *st, char *p, TalObject *v, const CodeRow *) {
    Tal_complex c;
    if (sr_complex_arg(st, v, &c) < 0) {
        return -1;
    }
    sr_store<float>(p, (float)c.real);
    sr_store<float>(p + 4, (float)c.imag);
    return 0;
}

int np_double_complex(StructState *st, char *p, TalObject *v, const CodeRow *) {
    Tal_complex c;
    if (sr_complex_arg(st, v, &c) < 0) {
        return -1;
    }
    sr_store<double>(p, c.real);
    sr_store<double>(p + 8, c.imag);
    return 0;
}

int np_void_p(StructState *st, char *p, TalObject *v, const CodeRow *) {
    TalObject *n = sr_get_int(st, v);
    if (n == nullptr) {
        return -1;
    }
    void *x = TalLong_AsVoidPtr(n);
    Tal_DECREF(n);
    if (x == nullptr && TalErr_Occurred()) {
        return -1;
    }
    sr_store<void *>(p, x);
    return 0;
}

/* --------------------------------------------- standard converters */

template <bool LE> unsigned long long sr_read_bytes(const char *p, Tal_ssize_t size) {
    const auto *b = reinterpret_cast<const unsigned char *>(p);
    unsigned long long x = 0;
    for (Tal_ssize_t i = 0; i < size; i++) {
        x = (x << 8) | b[LE ? size - 1 - i : i];
    }
    return x;
}

template <bool LE> void sr_write_bytes(char *p, unsigned long long x, Tal_ssize_t size) {
    for (Tal_ssize_t i = 0; i < size; i++) {
        p[LE ? i : size - 1 - i] = (char)(x & 0xFF);
        x >>= 8;
    }
}

long long sr_sign_extend(unsigned long long x, Tal_ssize_t size) {
    if (size < 8) {
        unsigned long long sign = 1ULL << (8 * size - 1);
        x = (x ^ sign) - sign;
    }
    return (long long)x;
}

template <bool LE> TalObject *su_signed(StructState *, const char *p, const CodeRow *row) {
    return TalLong_FromLong((long)sr_sign_extend(sr_read_bytes<LE>(p, row->size), row->size));
}
template <bool LE> TalObject *su_unsigned(StructState *, const char *p, const CodeRow *row) {
    return TalLong_FromUnsignedLong((unsigned long)sr_read_bytes<LE>(p, row->size));
}
template <bool LE> TalObject *su_longlong(StructState *, const char *p, const CodeRow *) {
    return TalLong_FromLongLong((long long)sr_read_bytes<LE>(p, 8));
}
template <bool LE> TalObject *su_ulonglong(StructState *, const char *p, const CodeRow *) {
    return TalLong_FromUnsignedLongLong(sr_read_bytes<LE>(p, 8));
}
template <bool LE> TalObject *su_halffloat(StructState *, const char *p, const CodeRow *) {
    return sr_float_result(TalFloat_Unpack2(p, LE));
}
template <bool LE> TalObject *su_float(StructState *, const char *p, const CodeRow *) {
    return sr_float_result(TalFloat_Unpack4(p, LE));
}
template <bool LE> TalObject *su_double(StructState *, const char *p, const CodeRow *) {
    return sr_float_result(TalFloat_Unpack8(p, LE));
}
template <bool LE> TalObject *su_float_complex(StructState *, const char *p, const CodeRow *) {
    double re = TalFloat_Unpack4(p, LE);
    if (re == -1.0 && TalErr_Occurred()) {
        return nullptr;
    }
    double im = TalFloat_Unpack4(p + 4, LE);
    if (im == -1.0 && TalErr_Occurred()) {
        return nullptr;
    }
    return TalComplex_FromDoubles(re, im);
}
template <bool LE> TalObject *su_double_complex(StructState *, const char *p, const CodeRow *) {
    double re = TalFloat_Unpack8(p, LE);
    if (re == -1.0 && TalErr_Occurred()) {
        return nullptr;
    }
    double im = TalFloat_Unpack8(p + 8, LE);
    if (im == -1.0 && TalErr_Occurred()) {
        return nullptr;
    }
    return TalComplex_FromDoubles(re, im);
}

template <bool LE> int sp_signed(StructState *st, char *p, TalObject *v, const CodeRow *row) {
    long long x;
    if (sr_signed_arg<long, sr_as_long>(st, v, row, &x) < 0) {
        return -1;
    }
    sr_write_bytes<LE>(p, (unsigned long long)x, row->size);
    return 0;
}

template <bool LE> int sp_unsigned(StructState *st, char *p, TalObject *v, const CodeRow *row) {
    unsigned long long x;
    if (sr_unsigned_arg<unsigned long, sr_as_ulong>(st, v, row, &x) < 0) {
        return -1;
    }
    sr_write_bytes<LE>(p, x, row->size);
    return 0;
}

/* q and Q: the runtime writes the 8 bytes itself, reporting overflow
   without raising. */
template <bool LE, bool Signed> int sp_64(StructState *st, char *p, TalObject *v, const CodeRow *row) {
    TalObject *n = sr_get_int(st, v);
    if (n == nullptr) {
        if (TalErr_ExceptionMatches(TalExc_OverflowError)) {
            TalErr_Clear();
            return Signed ? sr_longlong_range_error(st, row) : sr_ulonglong_range_error(st, row);
        }
        return -1;
    }
    int rc = _TalLong_AsByteArray(reinterpret_cast<TalLongObject *>(n), reinterpret_cast<unsigned char *>(p), 8,
                                  LE, Signed, 0);
    Tal_DECREF(n);
    if (rc < 0) {
        return Signed ? sr_longlong_range_error(st, row) : sr_ulonglong_range_error(st, row);
    }
    return 0;
}

template <bool LE> int sp_halffloat(StructState *st, char *p, TalObject *v, const CodeRow *) {
    double x;
    if (sr_float_arg(st, v, &x) < 0) {
        return -1;
    }
    return TalFloat_Pack2(x, p, LE) != 0 ? -1 : 0;
}
template <bool LE> int sp_float(StructState *st, char *p, TalObject *v, const CodeRow *) {
    double x;
    if (sr_float_arg(st, v, &x) < 0) {
        return -1;
    }
    return TalFloat_Pack4(x, p, LE) != 0 ? -1 : 0;
}
template <bool LE> int sp_double(StructState *st, char *p, TalObject *v, const CodeRow *) {
    double x;
    if (sr_float_arg(st, v, &x) < 0) {
        return -1;
    }
    return TalFloat_Pack8(x, p, LE) != 0 ? -1 : 0;
}
template <bool LE> int sp_float_complex(StructState *st, char *p, TalObject *v, const CodeRow *) {
    Tal_complex c;
    if (sr_complex_arg(st, v, &c) < 0 || TalFloat_Pack4(c.real, p, LE) != 0 ||
        TalFloat_Pack4(c.imag, p + 4, LE) != 0) {
        return -1;
    }
    return 0;
}
template <bool LE> int sp_double_complex(StructState *st, char *p, TalObject *v, const CodeRow *) {
    Tal_complex c;
    if (sr_complex_arg(st, v, &c) < 0 || TalFloat_Pack8(c.real, p, LE) != 0 ||
        TalFloat_Pack8(c.imag, p + 8, LE) != 0) {
        return -1;
    }
    return 0;
}

/* ------------------------------------------------------ the tables */

CodeRow native_rows[] = {
    {'x', 1, 0, nullptr, nullptr},
    {'b', 1, 0, nu_byte, np_byte},
    {'B', 1, 0, nu_ubyte, np_ubyte},
    {'c', 1, 0, nu_char, np_char},
    {'s', 1, 0, nullptr, nullptr},
    {'p', 1, 0, nullptr, nullptr},
    {'h', 2, 2, nu_short, np_signed<short>},
    {'H', 2, 2, nu_ushort, np_ushort},
    {'i', 4, 4, nu_int, np_signed<int>},
    {'I', 4, 4, nu_uint, np_unsigned<unsigned int>},
    {'l', 8, 8, nu_long, np_signed<long>},
    {'L', 8, 8, nu_ulong, np_unsigned<unsigned long>},
    {'n', 8, 8, nu_ssize, np_ssize},
    {'N', 8, 8, nu_size, np_size},
    {'q', 8, 8, nu_longlong, np_longlong},
    {'Q', 8, 8, nu_ulonglong, np_ulonglong},
    {'?', 1, 1, nu_bool, np_bool},
    {'e', 2, 2, nu_halffloat, np_halffloat},
    {'f', 4, 4, nu_float, np_float},
    {'d', 8, 8, nu_double, np_double},
    {'F', 8, 4, nu_float_complex, np_float_complex},
    {'D', 16, 8, nu_double_complex, np_double_complex},
    {'P', 8, 8, nu_void_p, np_void_p},
    {0, 0, 0, nullptr, nullptr},
};

static_assert(sizeof(long) == 8 && sizeof(void *) == 8 && sizeof(Tal_ssize_t) == 8, "LP64 sizes in native_rows");

#define SR_STANDARD_ROWS(LE) \
    { \
        {'x', 1, 0, nullptr, nullptr}, {'b', 1, 0, nu_byte, np_byte}, {'B', 1, 0, nu_ubyte, np_ubyte}, \
            {'c', 1, 0, nu_char, np_char}, {'s', 1, 0, nullptr, nullptr}, {'p', 1, 0, nullptr, nullptr}, \
            {'h', 2, 0, su_signed<LE>, sp_signed<LE>}, {'H', 2, 0, su_unsigned<LE>, sp_unsigned<LE>}, \
            {'i', 4, 0, su_signed<LE>, sp_signed<LE>}, {'I', 4, 0, su_unsigned<LE>, sp_unsigned<LE>}, \
            {'l', 4, 0, su_signed<LE>, sp_signed<LE>}, {'L', 4, 0, su_unsigned<LE>, sp_unsigned<LE>}, \
            {'q', 8, 0, su_longlong<LE>, sp_64<LE, true>}, {'Q', 8, 0, su_ulonglong<LE>, sp_64<LE, false>}, \
            {'?', 1, 0, nu_bool, np_bool}, {'e', 2, 0, su_halffloat<LE>, sp_halffloat<LE>}, \
            {'f', 4, 0, su_float<LE>, sp_float<LE>}, {'d', 8, 0, su_double<LE>, sp_double<LE>}, \
            {'F', 8, 0, su_float_complex<LE>, sp_float_complex<LE>}, \
            {'D', 16, 0, su_double_complex<LE>, sp_double_complex<LE>}, {0, 0, 0, nullptr, nullptr}, \
    }

CodeRow little_rows[] = SR_STANDARD_ROWS(true);
CodeRow big_rows[] = SR_STANDARD_ROWS(false);

#undef SR_STANDARD_ROWS

CodeRow *const kMachineRows = kLittleMachine ? little_rows : big_rows;

/* The standard table of this machine's byte order takes the native
   converters of every code whose size agrees, except ?, d and f, whose
   native forms differ in what they accept or produce. */
int sr_adopt_native_converters(void *) {
    CodeRow *search = kMachineRows;
    for (const CodeRow *native = native_rows; native->code != 0 && search->code != 0; native++) {
        CodeRow *found = search;
        while (found->code != 0 && found->code != native->code) {
            found++;
        }
        if (found->code == 0) {
            continue;
        }
        if (found == search) {
            search++;
        }
        if (found->size == native->size && std::strchr("?df", native->code) == nullptr) {
            found->unpack = native->unpack;
            found->pack = native->pack;
        }
    }
    return 0;
}

_TalOnceFlag sr_adopt_once = {0};

const CodeRow *sr_find_row(const CodeRow *table, char code) {
    for (const CodeRow *row = table; row->code != 0; row++) {
        if (row->code == code) {
            return row;
        }
    }
    return nullptr;
}

/* ------------------------------------------------------ the objects */

struct StructObject {
    TalStructRecord_HEAD CompiledField *fields;
    TalObject *format;
    TalObject *weakrefs;
    /* Record loops running on this Struct; re-initialising it then would
       free the fields they walk (converters can run Talvo code). */
    Tal_ssize_t busy;
};
static_assert(offsetof(StructObject, size) == offsetof(TalStructRecordHead, size) &&
                  offsetof(StructObject, item_count) == offsetof(TalStructRecordHead, item_count),
              "a Struct starts with the shared record head");

struct UnpackIterObject {
    TalObject_HEAD
    StructObject *so;
    Tal_buffer view;
    Tal_ssize_t index;
};

extern TalModuleDef struct_module;

StructState *sr_state(TalObject *module) { return static_cast<StructState *>(TalModule_GetState(module)); }

StructState *sr_state_of(TalObject *self) {
    TalObject *module = TalType_GetModuleByDef(Tal_TYPE(self), &struct_module);
    return module != nullptr ? sr_state(module) : nullptr;
}

/* Methods of a Struct created by new and never compiled refuse to run. */
bool sr_check_compiled(StructObject *self) {
    if (self->fields == nullptr) {
        TalErr_SetString(TalExc_ValueError, "Struct object is not initialized");
        return false;
    }
    return true;
}

/* --------------------------------------------------- compilation */

struct FormatStart {
    const CodeRow *table;
    const char *codes;
};

FormatStart sr_format_start(const char *s) {
    switch (*s) {
    case '@':
        return {native_rows, s + 1};
    case '=':
        return {kMachineRows, s + 1};
    case '<':
        return {little_rows, s + 1};
    case '>':
    case '!':
        return {big_rows, s + 1};
    default:
        return {native_rows, s};
    }
}

/* Reads a repeat count at *s (1 when there are no digits); -1 with
   struct.error on a too large count or a count that ends the string. */
int sr_read_count(StructState *st, const char **s, Tal_ssize_t *count) {
    const char *p = *s;
    if (!Tal_ISDIGIT(*p)) {
        *count = 1;
        return 0;
    }
    Tal_ssize_t n = 0;
    for (; Tal_ISDIGIT(*p); p++) {
        int digit = *p - '0';
        if (n > kSizeMax / 10 || (n == kSizeMax / 10 && digit > kSizeMax % 10)) {
            TalErr_SetString(st->error, "total struct size too long");
            return -1;
        }
        n = n * 10 + digit;
    }
    if (*p == '\0') {
        TalErr_SetString(st->error, "repeat count given without format specifier");
        return -1;
    }
    *count = n;
    *s = p;
    return 0;
}

int sr_align(StructState *st, Tal_ssize_t *size, const CodeRow *row) {
    Tal_ssize_t a = row->alignment;
    if (a != 0 && *size > 0) {
        Tal_ssize_t extra = (a - 1) - ((*size - 1) % a);
        if (extra > kSizeMax - *size) {
            TalErr_SetString(st->error, "total struct size too long");
            return -1;
        }
        *size += extra;
    }
    return 0;
}

int sr_compile(StructState *st, StructObject *self, TalObject *arg) {
    if (self->busy > 0) {
        TalErr_SetString(TalExc_RuntimeError, "cannot re-initialise a Struct while it packs or unpacks");
        return -1;
    }
    TalObject *encoded;
    if (TalUnicode_Check(arg)) {
        encoded = TalUnicode_AsASCIIString(arg);
        if (encoded == nullptr) {
            return -1;
        }
    } else if (TalBytes_Check(arg)) {
        encoded = Tal_NewRef(arg);
    } else {
        TalErr_Format(TalExc_TypeError, "Struct() argument 1 must be a str or bytes object, not %.200s",
                      _TalType_Name(Tal_TYPE(arg)));
        return -1;
    }
    Tal_SETREF(self->format, encoded);
    const char *fmt = TalBytes_AS_STRING(encoded);
    if ((Tal_ssize_t)std::strlen(fmt) != TalBytes_GET_SIZE(encoded)) {
        TalErr_SetString(st->error, "embedded null character");
        return -1;
    }
    FormatStart start = sr_format_start(fmt);

    Tal_ssize_t size = 0, items = 0, nfields = 0;
    for (const char *s = start.codes; *s != '\0';) {
        if (Tal_ISSPACE(*s)) {
            s++;
            continue;
        }
        Tal_ssize_t count = 1;
        if (sr_read_count(st, &s, &count) < 0) {
            return -1;
        }
        const CodeRow *row = sr_find_row(start.table, *s++);
        if (row == nullptr) {
            TalErr_SetString(st->error, "bad char in struct format");
            return -1;
        }
        if (row->code == 's' || row->code == 'p') {
            items++;
            nfields++;
        } else if (row->code != 'x') {
            items += count;
            nfields += count != 0;
        }
        if (sr_align(st, &size, row) < 0) {
            return -1;
        }
        if (count > (kSizeMax - size) / row->size) {
            TalErr_SetString(st->error, "total struct size too long");
            return -1;
        }
        size += count * row->size;
    }

    if ((size_t)nfields + 1 > kSizeMax / sizeof(CompiledField)) {
        TalErr_NoMemory();
        return -1;
    }
    auto *fields = static_cast<CompiledField *>(TalMem_Malloc(((size_t)nfields + 1) * sizeof(CompiledField)));
    if (fields == nullptr) {
        TalErr_NoMemory();
        return -1;
    }
    TalMem_Free(self->fields);
    self->fields = fields;
    self->size = size;
    self->item_count = items;

    Tal_ssize_t offset = 0;
    CompiledField *out = fields;
    for (const char *s = start.codes; *s != '\0';) {
        if (Tal_ISSPACE(*s)) {
            s++;
            continue;
        }
        Tal_ssize_t count = 1;
        (void)sr_read_count(st, &s, &count); /* checked by the first pass */
        const CodeRow *row = sr_find_row(start.table, *s++);
        (void)sr_align(st, &offset, row);
        if (row->code == 's' || row->code == 'p') {
            *out++ = {row, offset, count, 1};
            offset += count;
        } else if (row->code == 'x') {
            offset += count;
        } else if (count != 0) {
            *out++ = {row, offset, row->size, count};
            offset += count * row->size;
        }
    }
    *out = {nullptr, size, 0, 0};
    return 0;
}

/* ---------------------------------------------------- record loops */

/* Marks a Struct busy for the duration of one record loop. */
struct SrBusy {
    StructObject *so;
    explicit SrBusy(StructObject *s) : so(s) { so->busy++; }
    ~SrBusy() { so->busy--; }
    SrBusy(const SrBusy &) = delete;
    SrBusy &operator=(const SrBusy &) = delete;
};

int sr_pack_fields(StructState *st, StructObject *self, TalObject *const *values, char *dest) {
    SrBusy busy(self);
    std::memset(dest, 0, (size_t)self->size);
    for (const CompiledField *f = self->fields; f->row != nullptr; f++) {
        char *pos = dest + f->offset;
        for (Tal_ssize_t k = 0; k < f->repeat; k++, pos += f->size) {
            TalObject *v = *values++;
            char code = f->row->code;
            if (code == 's' || code == 'p') {
                if (!TalBytes_Check(v) && !TalByteArray_Check(v)) {
                    TalErr_Format(st->error, "argument for '%c' must be a bytes object", code);
                    return -1;
                }
                const char *src = TalBytes_Check(v) ? TalBytes_AS_STRING(v) : TalByteArray_AS_STRING(v);
                Tal_ssize_t len = TalBytes_Check(v) ? TalBytes_GET_SIZE(v) : TalByteArray_GET_SIZE(v);
                if (code == 's') {
                    std::memcpy(pos, src, (size_t)(len < f->size ? len : f->size));
                } else if (f->size > 0) {
                    Tal_ssize_t m = len < f->size - 1 ? len : f->size - 1;
                    std::memcpy(pos + 1, src, (size_t)m);
                    *pos = (char)(unsigned char)(m < 255 ? m : 255);
                }
                continue;
            }
            if (f->row->pack(st, pos, v, f->row) < 0) {
                if (TalLong_Check(v) && TalErr_ExceptionMatches(TalExc_OverflowError)) {
                    TalErr_SetString(st->error, "int too large to convert");
                }
                return -1;
            }
        }
    }
    return 0;
}

TalObject *sr_unpack_fields(StructState *st, StructObject *self, const char *src) {
    SrBusy busy(self);
    TalObject *result = TalTuple_New(self->item_count);
    if (result == nullptr) {
        return nullptr;
    }
    Tal_ssize_t i = 0;
    for (const CompiledField *f = self->fields; f->row != nullptr; f++) {
        const char *pos = src + f->offset;
        for (Tal_ssize_t k = 0; k < f->repeat; k++, pos += f->size) {
            TalObject *item;
            char code = f->row->code;
            if (code == 's') {
                item = TalBytes_FromStringAndSize(pos, f->size);
            } else if (code == 'p') {
                Tal_ssize_t m = 0;
                if (f->size > 0) {
                    m = (unsigned char)*pos;
                    if (m > f->size - 1) {
                        m = f->size - 1;
                    }
                }
                item = TalBytes_FromStringAndSize(f->size > 0 ? pos + 1 : pos, m);
            } else {
                item = f->row->unpack(st, pos, f->row);
            }
            if (item == nullptr) {
                Tal_DECREF(result);
                return nullptr;
            }
            TalTuple_SET_ITEM(result, i++, item);
        }
    }
    return result;
}

}  // namespace

/*[parser declaration]
module _struct
class _struct.Struct "StructObject *" ""
class _struct.unpack_iterator "UnpackIterObject *" ""
[end of parser declaration]*/

#include "clinic/_structmodule.cpp.h"

/* ------------------------------------------------------------ Struct */

static TalObject *Struct_new(TalTypeObject *type, TalObject *, TalObject *) {
    auto alloc = reinterpret_cast<allocfunc>(TalType_GetSlot(type, Tal_tp_alloc));
    auto *self = reinterpret_cast<StructObject *>(alloc(type, 0));
    if (self == nullptr) {
        return nullptr;
    }
    self->format = Tal_NewRef(Tal_None);
    self->fields = nullptr;
    self->size = -1;
    self->item_count = -1;
    self->weakrefs = nullptr;
    self->busy = 0;
    return reinterpret_cast<TalObject *>(self);
}

/*[parser declaration]
_struct.Struct.__init__
    format: object
Create a compiled struct object.

Return a new Struct object which writes and reads binary data according
to the format string.
[end of parser declaration]*/
static int _struct_Struct_init_impl(StructObject *self, TalObject *format) {
    StructState *st = sr_state_of(reinterpret_cast<TalObject *>(self));
    if (st == nullptr) {
        return -1;
    }
    return sr_compile(st, self, format);
}

static int Struct_traverse(TalObject *op, visitproc visit, void *arg) {
    Tal_VISIT(Tal_TYPE(op));
    Tal_VISIT(reinterpret_cast<StructObject *>(op)->format);
    return 0;
}

static int Struct_clear(TalObject *op) {
    Tal_CLEAR(reinterpret_cast<StructObject *>(op)->format);
    return 0;
}

static void Struct_dealloc(TalObject *op) {
    auto *self = reinterpret_cast<StructObject *>(op);
    TalTypeObject *type = Tal_TYPE(op);
    TalObject_GC_UnTrack(op);
    if (self->weakrefs != nullptr) {
        TalObject_ClearWeakRefs(op);
    }
    TalMem_Free(self->fields);
    Tal_XDECREF(self->format);
    auto free_fn = reinterpret_cast<freefunc>(TalType_GetSlot(type, Tal_tp_free));
    free_fn(op);
    Tal_DECREF(type);
}

static TalObject *Struct_pack_values(StructObject *self, TalObject *const *values, Tal_ssize_t nvalues) {
    StructState *st = sr_state_of(reinterpret_cast<TalObject *>(self));
    if (st == nullptr || !sr_check_compiled(self)) {
        return nullptr;
    }
    if (nvalues != self->item_count) {
        TalErr_Format(st->error, "pack expected %zd items for packing (got %zd)", self->item_count, nvalues);
        return nullptr;
    }
    _TalBytesWriter writer;
    _TalBytesWriter_Init(&writer);
    char *buf = static_cast<char *>(_TalBytesWriter_Alloc(&writer, self->size));
    if (buf == nullptr) {
        _TalBytesWriter_Dealloc(&writer);
        return nullptr;
    }
    if (sr_pack_fields(st, self, values, buf) < 0) {
        _TalBytesWriter_Dealloc(&writer);
        return nullptr;
    }
    return _TalBytesWriter_Finish(&writer, buf + self->size);
}

static TalObject *Struct_pack(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    return Struct_pack_values(reinterpret_cast<StructObject *>(op), args, nargs);
}

/* A simple writable view released on every path. */
struct SrView {
    Tal_buffer view{};
    bool held = false;
    ~SrView() {
        if (held) {
            TalBuffer_Release(&view);
        }
    }
};

/* The writable, contiguous buffer that pack_into fills, refused with the
   argument parser's texts; taken directly, without a parse of the format
   on every call. */
static bool sr_get_writable(TalObject *arg, SrView &buffer) {
    const char *name = arg == Tal_None ? "None" : Tal_TYPE(arg)->tp_name;
    if (TalObject_GetBuffer(arg, &buffer.view, TalBUF_WRITABLE) < 0) {
        TalErr_Clear();
        TalErr_Format(TalExc_TypeError, "argument must be read-write bytes-like object, not %.200s", name);
        return false;
    }
    buffer.held = true;
    if (!TalBuffer_IsContiguous(&buffer.view, 'C')) {
        TalErr_Format(TalExc_TypeError, "argument must be contiguous buffer, not %.200s", name);
        return false;
    }
    return true;
}

static TalObject *Struct_pack_into_values(StructObject *self, TalObject *const *args, Tal_ssize_t nargs) {
    StructState *st = sr_state_of(reinterpret_cast<TalObject *>(self));
    if (st == nullptr || !sr_check_compiled(self)) {
        return nullptr;
    }
    if (nargs != self->item_count + 2) {
        if (nargs == 0) {
            TalErr_SetString(st->error, "pack_into expected buffer argument");
        } else if (nargs == 1) {
            TalErr_SetString(st->error, "pack_into expected offset argument");
        } else {
            TalErr_Format(st->error, "pack_into expected %zd items for packing (got %zd)", self->item_count,
                          nargs - 2);
        }
        return nullptr;
    }
    /* The offset's and the buffer's conversions may run Talvo code, which
       must not re-initialise the Struct under the count checked above. */
    SrBusy busy(self);
    SrView buffer;
    if (!sr_get_writable(args[0], buffer)) {
        return nullptr;
    }
    Tal_ssize_t offset = TalNumber_AsSsize_t(args[1], TalExc_IndexError);
    if (offset == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    Tal_ssize_t len = buffer.view.len;
    if (offset < 0) {
        if (offset + self->size > 0) {
            TalErr_Format(st->error, "no space to pack %zd bytes at offset %zd", self->size, offset);
            return nullptr;
        }
        if (offset + len < 0) {
            TalErr_Format(st->error, "offset %zd out of range for %zd-byte buffer", offset, len);
            return nullptr;
        }
        offset += len;
    }
    if (len - offset < self->size) {
        TalErr_Format(st->error,
                      "pack_into requires a buffer of at least %zu bytes for packing %zd bytes at offset %zd "
                      "(actual buffer size is %zd)",
                      (size_t)self->size + (size_t)offset, self->size, offset, len);
        return nullptr;
    }
    if (sr_pack_fields(st, self, args + 2, static_cast<char *>(buffer.view.buf) + offset) < 0) {
        return nullptr;
    }
    return Tal_NewRef(Tal_None);
}

static TalObject *Struct_pack_into(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    return Struct_pack_into_values(reinterpret_cast<StructObject *>(op), args, nargs);
}

static TalObject *Struct_unpack_view(StructObject *self, Tal_buffer *buffer) {
    StructState *st = sr_state_of(reinterpret_cast<TalObject *>(self));
    if (st == nullptr || !sr_check_compiled(self)) {
        return nullptr;
    }
    if (buffer->len != self->size) {
        TalErr_Format(st->error, "unpack requires a buffer of %zd bytes", self->size);
        return nullptr;
    }
    return sr_unpack_fields(st, self, static_cast<const char *>(buffer->buf));
}

/*[parser declaration]
_struct.Struct.unpack
    buffer: Tal_buffer
    /
Return a tuple containing values unpacked according to the format string.

The buffer's size in bytes must be the Struct's size.
[end of parser declaration]*/
static TalObject *_struct_Struct_unpack_impl(StructObject *self, Tal_buffer *buffer) {
    return Struct_unpack_view(self, buffer);
}

static TalObject *Struct_unpack_from_view(StructObject *self, Tal_buffer *buffer, Tal_ssize_t offset) {
    StructState *st = sr_state_of(reinterpret_cast<TalObject *>(self));
    if (st == nullptr || !sr_check_compiled(self)) {
        return nullptr;
    }
    Tal_ssize_t len = buffer->len;
    if (offset < 0) {
        if (offset + self->size > 0) {
            TalErr_Format(st->error, "not enough data to unpack %zd bytes at offset %zd", self->size, offset);
            return nullptr;
        }
        if (offset + len < 0) {
            TalErr_Format(st->error, "offset %zd out of range for %zd-byte buffer", offset, len);
            return nullptr;
        }
        offset += len;
    }
    if (len - offset < self->size) {
        TalErr_Format(st->error,
                      "unpack_from requires a buffer of at least %zu bytes for unpacking %zd bytes at offset %zd "
                      "(actual buffer size is %zd)",
                      (size_t)self->size + (size_t)offset, self->size, offset, len);
        return nullptr;
    }
    return sr_unpack_fields(st, self, static_cast<const char *>(buffer->buf) + offset);
}

/*[parser declaration]
_struct.Struct.unpack_from
    buffer: Tal_buffer
    offset: Tal_ssize_t = 0
Return a tuple containing values unpacked according to the format string.

The buffer's size in bytes, starting at position offset, must be at least
the Struct's size.
[end of parser declaration]*/
static TalObject *_struct_Struct_unpack_from_impl(StructObject *self, Tal_buffer *buffer, Tal_ssize_t offset) {
    return Struct_unpack_from_view(self, buffer, offset);
}

static TalObject *Struct_iter_unpack_object(StructObject *self, TalObject *buffer) {
    StructState *st = sr_state_of(reinterpret_cast<TalObject *>(self));
    if (st == nullptr || !sr_check_compiled(self)) {
        return nullptr;
    }
    if (self->size == 0) {
        TalErr_SetString(st->error, "cannot iteratively unpack with a struct of length 0");
        return nullptr;
    }
    auto *it = reinterpret_cast<UnpackIterObject *>(
        TalType_GenericAlloc(reinterpret_cast<TalTypeObject *>(st->iter_type), 0));
    if (it == nullptr) {
        return nullptr;
    }
    if (TalObject_GetBuffer(buffer, &it->view, TalBUF_SIMPLE) < 0) {
        Tal_DECREF(it);
        return nullptr;
    }
    if (it->view.len % self->size != 0) {
        TalErr_Format(st->error, "iterative unpacking requires a buffer of a multiple of %zd bytes", self->size);
        Tal_DECREF(it);
        return nullptr;
    }
    it->so = reinterpret_cast<StructObject *>(Tal_NewRef(reinterpret_cast<TalObject *>(self)));
    it->index = 0;
    return reinterpret_cast<TalObject *>(it);
}

/*[parser declaration]
_struct.Struct.iter_unpack
    buffer: object
    /
Return an iterator yielding tuples.

Tuples are unpacked from the given bytes source, like a repeated
invocation of unpack_from().

Requires that the bytes length be a multiple of the struct size.
[end of parser declaration]*/
static TalObject *_struct_Struct_iter_unpack_impl(StructObject *self, TalObject *buffer) {
    return Struct_iter_unpack_object(self, buffer);
}

static TalObject *Struct_get_format(TalObject *op, void *) {
    auto *self = reinterpret_cast<StructObject *>(op);
    if (!sr_check_compiled(self)) {
        return nullptr;
    }
    return TalUnicode_FromStringAndSize(TalBytes_AS_STRING(self->format), TalBytes_GET_SIZE(self->format));
}

static TalObject *Struct_get_size(TalObject *op, void *) {
    auto *self = reinterpret_cast<StructObject *>(op);
    if (!sr_check_compiled(self)) {
        return nullptr;
    }
    return TalLong_FromSsize_t(self->size);
}

static TalObject *Struct_repr(TalObject *op) {
    TalObject *fmt = Struct_get_format(op, nullptr);
    if (fmt == nullptr) {
        return nullptr;
    }
    TalObject *s = TalUnicode_FromFormat("%s(%R)", _TalType_Name(Tal_TYPE(op)), fmt);
    Tal_DECREF(fmt);
    return s;
}

static TalObject *Struct_sizeof(TalObject *op, TalObject *) {
    auto *self = reinterpret_cast<StructObject *>(op);
    size_t size = (size_t)Tal_TYPE(op)->tp_basicsize;
    if (self->fields != nullptr) {
        for (const CompiledField *f = self->fields;; f++) {
            size += sizeof(CompiledField);
            if (f->row == nullptr) {
                break;
            }
        }
    }
    return TalLong_FromSize_t(size);
}

// clang-format off
static TalMethodDef Struct_methods[] = {
    _STRUCT_STRUCT_ITER_UNPACK_METHODDEF
    {"pack", _TalCFunction_CAST(Struct_pack), METH_FASTCALL,
     "S.pack(v1, v2, ...) -> bytes\n\n"
     "Return a bytes object containing values v1, v2, ... packed according\n"
     "to the format string S.format.  See help(struct) for more on format\n"
     "strings."},
    {"pack_into", _TalCFunction_CAST(Struct_pack_into), METH_FASTCALL,
     "S.pack_into(buffer, offset, v1, v2, ...)\n\n"
     "Pack the values v1, v2, ... according to the format string S.format\n"
     "and write the packed bytes into the writable buffer buf starting at\n"
     "offset.  Note that the offset is a required argument.  See\n"
     "help(struct) for more on format strings."},
    _STRUCT_STRUCT_UNPACK_METHODDEF
    _STRUCT_STRUCT_UNPACK_FROM_METHODDEF
    {"__sizeof__", Struct_sizeof, METH_NOARGS, "S.__sizeof__() -> size of S in memory, in bytes"},
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

static TalMemberDef Struct_members[] = {
    {"__weaklistoffset__", Tal_T_TALSSIZET, offsetof(StructObject, weakrefs), Tal_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

static TalGetSetDef Struct_getset[] = {
    {"format", Struct_get_format, nullptr, "struct format string", nullptr},
    {"size", Struct_get_size, nullptr, "struct size in bytes", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static TalType_Slot Struct_slots[] = {
    {Tal_tp_doc, (void *)"Struct(fmt) --> compiled struct object\n\n"},
    {Tal_tp_new, (void *)Struct_new},
    {Tal_tp_init, (void *)_struct_Struct_init},
    {Tal_tp_dealloc, (void *)Struct_dealloc},
    {Tal_tp_traverse, (void *)Struct_traverse},
    {Tal_tp_clear, (void *)Struct_clear},
    {Tal_tp_repr, (void *)Struct_repr},
    {Tal_tp_methods, Struct_methods},
    {Tal_tp_members, Struct_members},
    {Tal_tp_getset, Struct_getset},
    {0, nullptr},
};

static TalType_Spec Struct_spec = {
    "_struct.Struct",
    sizeof(StructObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE,
    Struct_slots,
};

/* ---------------------------------------------------- unpack_iterator */

static int unpackiter_traverse(TalObject *op, visitproc visit, void *arg) {
    auto *it = reinterpret_cast<UnpackIterObject *>(op);
    Tal_VISIT(Tal_TYPE(op));
    Tal_VISIT(reinterpret_cast<TalObject *>(it->so));
    Tal_VISIT(it->view.obj);
    return 0;
}

static void unpackiter_dealloc(TalObject *op) {
    auto *it = reinterpret_cast<UnpackIterObject *>(op);
    TalTypeObject *type = Tal_TYPE(op);
    TalObject_GC_UnTrack(op);
    Tal_XDECREF(reinterpret_cast<TalObject *>(it->so));
    if (it->view.obj != nullptr) {
        TalBuffer_Release(&it->view);
    }
    TalObject_GC_Del(op);
    Tal_DECREF(type);
}

static TalObject *unpackiter_next(TalObject *op) {
    auto *it = reinterpret_cast<UnpackIterObject *>(op);
    if (it->so == nullptr) {
        return nullptr;
    }
    if (it->index < it->view.len) {
        StructObject *so = it->so;
        StructState *st = sr_state_of(reinterpret_cast<TalObject *>(so));
        if (st == nullptr) {
            return nullptr;
        }
        /* The Struct may have been re-initialised since the iterator was
           made: a record must still fit in what is left of the view. */
        if (so->size == 0) {
            TalErr_SetString(st->error, "cannot iteratively unpack with a struct of length 0");
            return nullptr;
        }
        if (it->view.len - it->index < so->size) {
            TalErr_Format(st->error, "iterative unpacking requires a buffer of a multiple of %zd bytes", so->size);
            return nullptr;
        }
        TalObject *result = sr_unpack_fields(st, so, static_cast<const char *>(it->view.buf) + it->index);
        it->index += so->size;
        return result;
    }
    Tal_CLEAR(it->so);
    TalBuffer_Release(&it->view);
    return nullptr;
}

/*[parser declaration]
_struct.unpack_iterator.__length_hint__
[end of parser declaration]*/
static TalObject *_struct_unpack_iterator___length_hint___impl(UnpackIterObject *self) {
    Tal_ssize_t left = 0;
    if (self->so != nullptr) {
        left = self->so->size > 0 ? (self->view.len - self->index) / self->so->size : 0;
    }
    return TalLong_FromSsize_t(left);
}

// clang-format off
static TalMethodDef unpackiter_methods[] = {
    _STRUCT_UNPACK_ITERATOR___LENGTH_HINT___METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

static TalType_Slot unpackiter_slots[] = {
    {Tal_tp_dealloc, (void *)unpackiter_dealloc}, {Tal_tp_traverse, (void *)unpackiter_traverse},
    {Tal_tp_iter, (void *)TalObject_SelfIter},    {Tal_tp_iternext, (void *)unpackiter_next},
    {Tal_tp_methods, unpackiter_methods},         {0, nullptr},
};

static TalType_Spec unpackiter_spec = {
    "_struct.unpack_iterator",
    sizeof(UnpackIterObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE | Tal_TPFLAGS_DISALLOW_INSTANTIATION,
    unpackiter_slots,
};

/* ------------------------------------------------- module functions */

/* The Struct for a format, from the cache or newly compiled (new ref). */
static StructObject *sr_cached_struct(StructState *st, TalObject *format) {
    TalObject *found = nullptr;
    if (TalDict_GetItemRef(st->cache, format, &found) < 0) {
        return nullptr;
    }
    if (found != nullptr) {
        return reinterpret_cast<StructObject *>(found);
    }
    TalObject *made = TalObject_CallOneArg(st->struct_type, format);
    if (made == nullptr) {
        return nullptr;
    }
    if (TalDict_GET_SIZE(st->cache) >= kCacheLimit) {
        TalDict_Clear(st->cache);
    }
    if (TalDict_SetItem(st->cache, format, made) < 0) {
        TalErr_Clear();
    }
    return reinterpret_cast<StructObject *>(made);
}

/*[parser declaration]
_struct._clearcache
Clear the internal cache.
[end of parser declaration]*/
static TalObject *_struct__clearcache_impl(TalObject *module) {
    TalDict_Clear(sr_state(module)->cache);
    return Tal_NewRef(Tal_None);
}

/*[parser declaration]
_struct.calcsize -> Tal_ssize_t
    format: object
    /
Return size in bytes of the struct described by the format string.
[end of parser declaration]*/
static Tal_ssize_t _struct_calcsize_impl(TalObject *module, TalObject *format) {
    StructObject *s = sr_cached_struct(sr_state(module), format);
    if (s == nullptr) {
        return -1;
    }
    Tal_ssize_t size = sr_check_compiled(s) ? s->size : -1;
    Tal_DECREF(reinterpret_cast<TalObject *>(s));
    return size;
}

static TalObject *sr_module_pack(TalObject *module, TalObject *const *args, Tal_ssize_t nargs) {
    if (nargs == 0) {
        TalErr_SetString(TalExc_TypeError, "missing format argument");
        return nullptr;
    }
    StructObject *s = sr_cached_struct(sr_state(module), args[0]);
    if (s == nullptr) {
        return nullptr;
    }
    TalObject *result = Struct_pack_values(s, args + 1, nargs - 1);
    Tal_DECREF(reinterpret_cast<TalObject *>(s));
    return result;
}

static TalObject *sr_module_pack_into(TalObject *module, TalObject *const *args, Tal_ssize_t nargs) {
    if (nargs == 0) {
        TalErr_SetString(TalExc_TypeError, "missing format argument");
        return nullptr;
    }
    StructObject *s = sr_cached_struct(sr_state(module), args[0]);
    if (s == nullptr) {
        return nullptr;
    }
    TalObject *result = Struct_pack_into_values(s, args + 1, nargs - 1);
    Tal_DECREF(reinterpret_cast<TalObject *>(s));
    return result;
}

/*[parser declaration]
_struct.unpack
    format: object
    buffer: Tal_buffer
    /
Return a tuple containing values unpacked according to the format string.

The buffer's size in bytes must be calcsize(format).
[end of parser declaration]*/
static TalObject *_struct_unpack_impl(TalObject *module, TalObject *format, Tal_buffer *buffer) {
    StructObject *s = sr_cached_struct(sr_state(module), format);
    if (s == nullptr) {
        return nullptr;
    }
    TalObject *result = Struct_unpack_view(s, buffer);
    Tal_DECREF(reinterpret_cast<TalObject *>(s));
    return result;
}

/*[parser declaration]
_struct.unpack_from
    format: object
    /
    buffer: Tal_buffer
    offset: Tal_ssize_t = 0
Return a tuple containing values unpacked according to the format string.

The buffer's size, minus offset, must be at least calcsize(format).
[end of parser declaration]*/
static TalObject *_struct_unpack_from_impl(TalObject *module, TalObject *format, Tal_buffer *buffer,
                                           Tal_ssize_t offset) {
    StructObject *s = sr_cached_struct(sr_state(module), format);
    if (s == nullptr) {
        return nullptr;
    }
    TalObject *result = Struct_unpack_from_view(s, buffer, offset);
    Tal_DECREF(reinterpret_cast<TalObject *>(s));
    return result;
}

/*[parser declaration]
_struct.iter_unpack
    format: object
    buffer: object
    /
Return an iterator yielding tuples unpacked from the given bytes.

The bytes are unpacked according to the format string, like a repeated
invocation of unpack_from().

Requires that the bytes length be a multiple of the format struct size.
[end of parser declaration]*/
static TalObject *_struct_iter_unpack_impl(TalObject *module, TalObject *format, TalObject *buffer) {
    StructObject *s = sr_cached_struct(sr_state(module), format);
    if (s == nullptr) {
        return nullptr;
    }
    TalObject *result = Struct_iter_unpack_object(s, buffer);
    Tal_DECREF(reinterpret_cast<TalObject *>(s));
    return result;
}

// clang-format off
static TalMethodDef sr_module_methods[] = {
    _STRUCT__CLEARCACHE_METHODDEF
    _STRUCT_CALCSIZE_METHODDEF
    _STRUCT_ITER_UNPACK_METHODDEF
    {"pack", _TalCFunction_CAST(sr_module_pack), METH_FASTCALL,
     "pack(format, v1, v2, ...) -> bytes\n\n"
     "Return a bytes object containing the values v1, v2, ... packed according\n"
     "to the format string.  See help(struct) for more on format strings."},
    {"pack_into", _TalCFunction_CAST(sr_module_pack_into), METH_FASTCALL,
     "pack_into(format, buffer, offset, v1, v2, ...)\n\n"
     "Pack the values v1, v2, ... according to the format string and write\n"
     "the packed bytes into the writable buffer buf starting at offset.  Note\n"
     "that the offset is a required argument.  See help(struct) for more\n"
     "on format strings."},
    _STRUCT_UNPACK_METHODDEF
    _STRUCT_UNPACK_FROM_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

static int sr_exec(TalObject *module) {
    StructState *st = sr_state(module);
    st->cache = TalDict_New();
    if (st->cache == nullptr) {
        return -1;
    }
    st->struct_type = TalType_FromModuleAndSpec(module, &Struct_spec, nullptr);
    if (st->struct_type == nullptr ||
        TalModule_AddType(module, reinterpret_cast<TalTypeObject *>(st->struct_type)) < 0) {
        return -1;
    }
    st->iter_type = TalType_FromModuleAndSpec(module, &unpackiter_spec, nullptr);
    if (st->iter_type == nullptr) {
        return -1;
    }
    if (_TalOnceFlag_CallOnce(&sr_adopt_once, sr_adopt_native_converters, nullptr) < 0) {
        return -1;
    }
    st->error = TalErr_NewException("struct.error", nullptr, nullptr);
    if (st->error == nullptr) {
        return -1;
    }
    return TalModule_AddObjectRef(module, "error", st->error);
}

static int sr_traverse(TalObject *module, visitproc visit, void *arg) {
    StructState *st = sr_state(module);
    Tal_VISIT(st->cache);
    Tal_VISIT(st->struct_type);
    Tal_VISIT(st->iter_type);
    Tal_VISIT(st->error);
    return 0;
}

static int sr_clear(TalObject *module) {
    StructState *st = sr_state(module);
    Tal_CLEAR(st->cache);
    Tal_CLEAR(st->struct_type);
    Tal_CLEAR(st->iter_type);
    Tal_CLEAR(st->error);
    return 0;
}

static void sr_free(void *module) { sr_clear(static_cast<TalObject *>(module)); }

static TalModuleDef_Slot sr_slots[] = {
    {Tal_mod_exec, reinterpret_cast<void *>(sr_exec)},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

static const char sr_module_doc[] = "Functions to convert between Talvo values and C structs.\n"
                                    "Talvo bytes objects are used to hold the data representing the C struct\n"
                                    "and also as format strings (explained below) to describe the layout of data\n"
                                    "in the C struct.\n"
                                    "\n"
                                    "The optional first format char indicates byte order, size and alignment:\n"
                                    "  @: native order, size & alignment (default)\n"
                                    "  =: native order, std. size & alignment\n"
                                    "  <: little-endian, std. size & alignment\n"
                                    "  >: big-endian, std. size & alignment\n"
                                    "  !: same as >\n"
                                    "\n"
                                    "The remaining chars indicate types of args and must match exactly;\n"
                                    "these can be preceded by a decimal repeat count:\n"
                                    "  x: pad byte (no data); c:char; b:signed byte; B:unsigned byte;\n"
                                    "  ?: boolean (one byte, 0 or 1)\n"
                                    "  h:short; H:unsigned short; i:int; I:unsigned int;\n"
                                    "  l:long; L:unsigned long; f:float; d:double; e:half-float.\n"
                                    "  F:float complex; D:double complex.\n"
                                    "Special cases (preceding decimal count indicates length):\n"
                                    "  s:string (array of char); p: pascal string (with count byte).\n"
                                    "Special cases (only available in native format):\n"
                                    "  n:ssize_t; N:size_t;\n"
                                    "  P:an integer type that is wide enough to hold a pointer.\n"
                                    "Special case (not in native mode unless 'long long' in platform C):\n"
                                    "  q:long long; Q:unsigned long long\n"
                                    "Whitespace between formats is ignored.\n"
                                    "\n"
                                    "The variable struct.error is an exception raised on errors.\n";

namespace {
TalModuleDef struct_module = {
    TalModuleDef_HEAD_INIT,
    "_struct",
    sr_module_doc,
    sizeof(StructState),
    sr_module_methods,
    sr_slots,
    sr_traverse,
    sr_clear,
    sr_free,
};
}  // namespace

TAL_MODINIT_FUNC TalInit__struct(void) { return TalModuleDef_Init(&struct_module); }
