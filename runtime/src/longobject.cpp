/* The int type: allocation and the cached small ints, the C conversions,
   sign tests, comparison, hashing, construction with int(), the methods
   and the type object itself. The arithmetic lives in long_arith.cpp, the
   text conversions in long_text.cpp and long_format.cpp, the byte
   conversions in long_bytes.cpp. Part of the runtime library. */
#include "internal/long_impl.h"
#include "internal/state.h"
#include "internal/freelist.h"

#include <array>
#include <utility>

using namespace tallong;

/* ---- the cached small ints ------------------------------------------- */

namespace {

// Packs one cached int as a constant expression. The tag word holds the digit count (0 for zero,
// otherwise 1) above the low _TalLong_NON_SIZE_BITS bits, and the immortal marker and sign code
// inside them; the digit holds the magnitude. For v = -3 that gives count 1, the negative sign
// code and digit 3.
constexpr TalLongObject make_small(int v) {
    return TalLongObject{{{_Tal_STATIC_IMMORTAL_REFCNT}, &TalLong_Type},
                         ((uintptr_t)(v != 0) << _TalLong_NON_SIZE_BITS) | _TalLong_IMMORTAL_BIT |
                             (uintptr_t)(v < 0    ? _TalLong_SIGN_NEGATIVE
                                         : v == 0 ? _TalLong_SIGN_ZERO
                                                  : _TalLong_SIGN_POSITIVE),
                         {(tal_digit)(v < 0 ? -v : v)}};
}

template <size_t... I>
constexpr std::array<TalLongObject, sizeof...(I)> make_small_table(std::index_sequence<I...>) {
    return {{make_small((int)I - SMALL_NEG)...}};
}

/* Statically allocated and immortal: the count word carries the static
   immortal flags and the tag its immortal marker. */
constinit std::array<TalLongObject, SMALL_NEG + SMALL_POS> small_ints =
    make_small_table(std::make_index_sequence<SMALL_NEG + SMALL_POS>{});

// The range is half open: -SMALL_NEG is cached, SMALL_POS is not. It must stay in step with the
// size of small_ints.
inline bool is_small_value(int64_t v) { return v >= -SMALL_NEG && v < SMALL_POS; }

}  // namespace

namespace tallong {
// There is no range check here, so the caller must know that -SMALL_NEG <= v < SMALL_POS; other
// values would index outside the table. The count is not raised because the entries are immortal,
// and callers may return the result as if it were a new reference.
TalObject *small_int(int64_t v) { return (TalObject *)&small_ints[(size_t)(v + SMALL_NEG)]; }

// Returns a new int tagged positive with n digits. For n > 0 the digits are not initialised: the
// caller must fill each of them, and flips the sign afterwards for a negative value. Null comes
// back with an exception set.
TalLongObject *alloc(Tal_ssize_t n) {
    if (n > MAX_DIGITS) {
        TalErr_SetString(TalExc_OverflowError, "too many digits in integer");
        return nullptr;
    }
    /* Small ints all get room for the free list's number of digits. */
    bool small = n <= TAL_FREELIST_INT_DIGITS;
    // The short sizes share one block size, so a block popped from the free list fits whichever
    // short n is asked for, and long_dealloc() can decide from the digit count alone whether a
    // block may go back.
    size_t size = small ? TAL_FREELIST_INT_SIZE : HEAD_SIZE + (size_t)n * sizeof(tal_digit);
    // An empty free list gives null here, and the block then comes from TalObject_Malloc().
    void *block = small ? _TalFreeList_Pop(&TalInterpreterState::freelist_int, TAL_FREELIST_INT_SIZE) : nullptr;
    TalLongObject *v = (TalLongObject *)(block != nullptr ? block : TalObject_Malloc(size));
    if (v == nullptr) {
        TalErr_NoMemory();
        return nullptr;
    }
    TalObject_Init((TalObject *)v, &TalLong_Type);
    // Zero is stored with digit count 0 and sign 0, yet its first digit is still written, so a
    // read of ob_digit[0] finds 0 and not leftover memory.
    if (n == 0) {
        set_tag(v, 0, 0);
        v->ob_digit[0] = 0;
    } else {
        set_tag(v, 1, n);
    }
    return v;
}

// Drops zero digits at the top by lowering the count in the tag; the block keeps its size. Digits
// {5, 0} go from count 2 to count 1. It changes v in place, so it belongs before v is handed out
// as a finished value.
TalLongObject *normalize(TalLongObject *v) {
    Tal_ssize_t n = ndigits(v);
    Tal_ssize_t k = strip(v->ob_digit, n);
    if (k != n) {
        // A result with no digits left needs the zero sign as well; keeping the old sign would
        // leave a negative zero that compares unequal to the cached 0.
        if (k == 0) {
            set_tag(v, 0, 0);
        } else {
            set_tag(v, is_negative(v) ? -1 : 1, k);
        }
    }
    return v;
}

// Takes over the caller's reference to v and gives back one reference, either to v itself or to
// the cached int of equal value. Null passes through, so the result of a failed allocation can be
// handed in directly.
TalObject *maybe_small(TalLongObject *v) {
    if (v != nullptr && is_compact(v)) {
        int64_t x = compact_value(v);
        if (is_small_value(x)) {
            Tal_DECREF(v);
            return small_int(x);
        }
    }
    return (TalObject *)v;
}

// Builds a non-negative int, lowest digit first. Values under SMALL_POS come from the cache, so
// the result may be a shared object that must not be modified.
TalObject *from_uint64(uint64_t m) {
    if (m < (uint64_t)SMALL_POS) return small_int((int64_t)m);
    // A digit has 30 bits, so 64 bits need at most three digits (30 + 30 + 4). 2**30 is the first
    // value with two digits and 2**60 the first with three.
    Tal_ssize_t n = m < BASE ? 1 : (m >> (2 * SHIFT)) == 0 ? 2 : 3;
    TalLongObject *v = alloc(n);
    if (v == nullptr) return nullptr;
    for (Tal_ssize_t i = 0; i < n; i++) {
        v->ob_digit[i] = (tal_digit)(m & MASK);
        m >>= SHIFT;
    }
    return (TalObject *)v;
}

TalObject *from_int64(int64_t x) {
    if (is_small_value(x)) return small_int(x);
    // The magnitude is formed in unsigned arithmetic because -INT64_MIN does not fit in int64_t; 0
    // - (uint64_t)INT64_MIN gives 2**63 as wanted.
    uint64_t m = x < 0 ? 0 - (uint64_t)x : (uint64_t)x;
    // One-digit values are built here and not through from_uint64(). A negative value outside the
    // cache can have a magnitude inside it, and from_uint64() would then return the shared
    // positive int, whose sign must not be flipped.
    if (m < BASE) {
        TalLongObject *v = alloc(1);
        if (v == nullptr) return nullptr;
        v->ob_digit[0] = (tal_digit)m;
        if (x < 0) flip_sign(v);
        return (TalObject *)v;
    }
    // m is at least BASE here, so this is a freshly allocated int with two or three digits and its
    // sign can be flipped in place.
    TalObject *v = from_uint64(m);
    if (v != nullptr && x < 0) flip_sign(as_long(v));
    return v;
}

// Copies n digits, lowest first, into an exact int. The input may have zero digits at the top, and
// d stays the caller's. sgn matters just for a nonzero value; a negative sgn gives a negative
// result.
TalObject *from_digits(const tal_digit *d, Tal_ssize_t n, int sgn) {
    n = strip(d, n);
    // Results of up to one digit go through from_int64(), which returns the cached object where
    // there is one. d[0] is not read when no digit is left.
    if (n <= 1) return from_int64(n == 0 ? 0 : (int64_t)sgn * d[0]);
    TalLongObject *v = alloc(n);
    if (v == nullptr) return nullptr;
    memcpy(v->ob_digit, d, (size_t)n * sizeof(tal_digit));
    if (sgn < 0) flip_sign(v);
    return (TalObject *)v;
}

// An exact int is immutable and is shared with a new reference; an instance of a subclass is
// rebuilt as a plain int. The methods below use this so that they do not return the subclass
// instance itself.
TalObject *exact_copy(TalLongObject *v) {
    if (TalLong_CheckExact(v)) return Tal_NewRef(v);
    return from_digits(v->ob_digit, ndigits(v), sign(v));
}

// Returns a new reference, or null with an exception set. Ints and instances of int subclasses are
// returned as they are, without calling nb_index, so the result need not be an exact int.
TalLongObject *index_of(TalObject *o) {
    if (o == nullptr) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    if (TalLong_Check(o)) return (TalLongObject *)Tal_NewRef(o);
    TalNumberMethods *nb = Tal_TYPE(o)->tp_as_number;
    if (nb == nullptr || nb->nb_index == nullptr) {
        TalErr_Format(TalExc_TypeError, "'%.200s' object cannot be interpreted as an integer",
                      Tal_TYPE(o)->tp_name);
        return nullptr;
    }
    TalObject *r = nb->nb_index(o);
    if (r == nullptr) return nullptr;
    // A subclass instance is accepted from nb_index; other results are released before returning,
    // since the reference is owned here.
    if (!TalLong_Check(r)) {
        TalErr_Format(TalExc_TypeError, "__index__ returned non-int (type %.200s)", Tal_TYPE(r)->tp_name);
        Tal_DECREF(r);
        return nullptr;
    }
    return (TalLongObject *)r;
}

// Bit length of the magnitude. It relies on the top digit being nonzero: 2**30 has digits {0, 1},
// giving 1 * 30 + 1 = 31 bits. Unstripped digits would make the result wrong.
int64_t numbits(const TalLongObject *v) {
    Tal_ssize_t n = ndigits(v);
    if (n == 0) return 0;
    return (int64_t)(n - 1) * SHIFT + bit_length32(v->ob_digit[n - 1]);
}

// Gives the magnitude and ignores the sign, which the caller must look at separately. On false,
// *mag is left untouched.
bool to_uint64(const TalLongObject *v, uint64_t *mag) {
    Tal_ssize_t n = ndigits(v);
    // Two digits cover 60 bits, so the third may use its low 4 bits: a third digit of 15 fits,
    // while 16 would mean 2**64 or more.
    if (n > 3 || (n == 3 && (v->ob_digit[2] >> (64 - 2 * SHIFT)) != 0)) return false;
    uint64_t m = 0;
    for (Tal_ssize_t i = n - 1; i >= 0; i--) m = (m << SHIFT) | v->ob_digit[i];
    *mag = m;
    return true;
}

}  // namespace tallong

/* ---- conversions from C values ---------------------------------------- */

TalLongObject *_TalLong_New(Tal_ssize_t ndigits) { return alloc(ndigits < 0 ? 0 : ndigits); }

// These wrappers widen to 64 bits and leave the work to the two builders. The unsigned types must
// use from_uint64(): through from_int64(), values from 2**63 up would come out negative.
TalObject *TalLong_FromLong(long v) { return from_int64(v); }
TalObject *TalLong_FromUnsignedLong(unsigned long v) { return from_uint64(v); }
TalObject *TalLong_FromLongLong(long long v) { return from_int64(v); }
TalObject *TalLong_FromUnsignedLongLong(unsigned long long v) { return from_uint64(v); }
TalObject *TalLong_FromSsize_t(Tal_ssize_t v) { return from_int64(v); }
TalObject *TalLong_FromSize_t(size_t v) { return from_uint64(v); }
TalObject *TalLong_FromInt32(int32_t v) { return from_int64(v); }
TalObject *TalLong_FromUInt32(uint32_t v) { return from_uint64(v); }
TalObject *TalLong_FromInt64(int64_t v) { return from_int64(v); }
TalObject *TalLong_FromUInt64(uint64_t v) { return from_uint64(v); }
// The address is treated as unsigned, so one with its top bit set still gives a positive int.
// TalLong_AsVoidPtr() reverses this.
TalObject *TalLong_FromVoidPtr(void *p) { return from_uint64((uint64_t)(uintptr_t)p); }
TalObject *_TalLong_FromTime_t(time_t t) { return from_int64((int64_t)t); }
/* (uid_t)-1 and (gid_t)-1 mean "no id" and come back as -1. */
TalObject *_TalLong_FromUid(uid_t uid) { return uid == (uid_t)-1 ? from_int64(-1) : from_uint64((uint64_t)uid); }
TalObject *_TalLong_FromGid(gid_t gid) { return gid == (gid_t)-1 ? from_int64(-1) : from_uint64((uint64_t)gid); }

/* ---- conversions to C values ------------------------------------------ */

namespace {

/* The int value of o (an int or an object with __index__), released at the
   end of the scope. */
class IndexValue {
public:
    // When index_of() fails, v_ is null and the exception is set, so users test ok() before they
    // call get().
    explicit IndexValue(TalObject *o) : v_(index_of(o)) {}
    ~IndexValue() { Tal_XDECREF(v_); }
    // Copying is disabled because two copies would each release the one reference held.
    IndexValue(const IndexValue &) = delete;
    IndexValue &operator=(const IndexValue &) = delete;
    bool ok() const { return v_ != nullptr; }
    TalLongObject *get() const { return v_; }

private:
    TalLongObject *v_;
};

/* Value in [lo, hi] or an overflow direction (-1 below, +1 above). */
int64_t clamp_signed(const TalLongObject *v, int64_t lo, int64_t hi, int *overflow) {
    *overflow = 0;
    // Compact values are compared directly with the bounds.
    if (is_compact(v)) {
        int64_t x = compact_value(v);
        if (x < lo)
            *overflow = -1;
        else if (x > hi)
            *overflow = 1;
        // The value is returned here even when it is out of range, whereas the paths below return
        // -1. Callers must therefore check *overflow before they use the result.
        return x;
    }
    uint64_t m;
    // The magnitude does not fit in 64 bits, so it is outside each possible range and the sign
    // alone gives the direction.
    if (!to_uint64(v, &m)) {
        *overflow = sign(v);
        return -1;
    }
    if (is_negative(v)) {
        // The right side is the magnitude of lo, which must not be positive. For INT64_MIN it is
        // 2**63, so -2**63 itself is accepted; for lo = 0 it is 0, so a negative value counts as
        // below the range.
        if (m > (uint64_t)0 - (uint64_t)lo) {
            *overflow = -1;
            return -1;
        }
        // Negating before the cast also covers m = 2**63, which becomes INT64_MIN.
        return (int64_t)(0 - m);
    }
    if (m > (uint64_t)hi) {
        *overflow = 1;
        return -1;
    }
    return (int64_t)m;
}

/* Signed conversion of any int or __index__ object: -1 with OverflowError
   "Talvo int too large to convert to C <ctype>". */
int64_t as_signed(TalObject *o, int64_t lo, int64_t hi, const char *ctype) {
    // Shortcut for small ints that needs no reference counting. A compact value outside the range
    // falls through, so that the error is raised in one place below; a null o is reported by
    // index_of().
    if (o != nullptr && TalLong_Check(o) && is_compact(as_long(o))) {
        int64_t x = compact_value(as_long(o));
        if (x >= lo && x <= hi) return x;
    }
    IndexValue v(o);
    if (!v.ok()) return -1;
    int overflow;
    int64_t x = clamp_signed(v.get(), lo, hi, &overflow);
    if (overflow) {
        TalErr_Format(TalExc_OverflowError, "Talvo int too large to convert to C %s", ctype);
        return -1;
    }
    return x;
}

/* Unsigned conversion; the negative-value text differs between the C
   interfaces, so the caller gives it. */
uint64_t as_unsigned(TalObject *o, uint64_t hi, const char *ctype, TalObject *neg_exc, const char *neg_msg) {
    // Failures return the value with all bits set, which for a 64-bit target is also a legal
    // result. Callers tell the two apart with TalErr_Occurred().
    IndexValue v(o);
    if (!v.ok()) return (uint64_t)-1;
    // The sign is tested first because to_uint64() looks at the magnitude alone: -5 would
    // otherwise be converted to 5.
    if (is_negative(v.get())) {
        TalErr_SetString(neg_exc, neg_msg);
        return (uint64_t)-1;
    }
    uint64_t m;
    // m is set just when to_uint64() succeeds, so the order of the two tests matters.
    if (!to_uint64(v.get(), &m) || m > hi) {
        TalErr_Format(TalExc_OverflowError, "Talvo int too large to convert to C %s", ctype);
        return (uint64_t)-1;
    }
    return m;
}

/* The low 64 bits of v in two's complement. */
uint64_t low_bits(const TalLongObject *v) {
    Tal_ssize_t n = ndigits(v);
    uint64_t m = 0;
    // Three digits are enough, since the fourth starts at bit 90. The bits of the third digit
    // above bit 63 drop out of the 64-bit shift.
    for (Tal_ssize_t i = Tal_MIN(n, (Tal_ssize_t)3) - 1; i >= 0; i--) m = (m << SHIFT) | v->ob_digit[i];
    // Unsigned negation gives the two's complement pattern: -1 becomes 2**64 - 1.
    return is_negative(v) ? 0 - m : m;
}

}  // namespace

// The bounds passed to as_signed() match the target type, so the cast back loses nothing. -1 is
// both a legal value and the error result, and the caller needs TalErr_Occurred() to tell them
// apart.
long TalLong_AsLong(TalObject *o) { return (long)as_signed(o, LONG_MIN, LONG_MAX, "long"); }
int TalLong_AsInt(TalObject *o) { return (int)as_signed(o, INT_MIN, INT_MAX, "int"); }
long long TalLong_AsLongLong(TalObject *o) { return (long long)as_signed(o, LLONG_MIN, LLONG_MAX, "long long"); }
Tal_ssize_t TalLong_AsSsize_t(TalObject *o) {
    return (Tal_ssize_t)as_signed(o, TAL_SSIZE_T_MIN, TAL_SSIZE_T_MAX, "ssize_t");
}

// A value out of range sets *overflow to -1 or 1 and raises no exception. An exception is set just
// when o cannot be turned into an int; *overflow is then 0 and the result -1.
long TalLong_AsLongAndOverflow(TalObject *o, int *overflow) {
    *overflow = 0;
    if (o != nullptr && TalLong_Check(o) && is_compact(as_long(o))) return (long)compact_value(as_long(o));
    IndexValue v(o);
    if (!v.ok()) return -1;
    int64_t x = clamp_signed(v.get(), LONG_MIN, LONG_MAX, overflow);
    // clamp_signed() may return the out-of-range value itself, so the result is forced to -1 here.
    return *overflow ? -1 : (long)x;
}

long long TalLong_AsLongLongAndOverflow(TalObject *o, int *overflow) {
    return (long long)TalLong_AsLongAndOverflow(o, overflow);
}

unsigned long TalLong_AsUnsignedLong(TalObject *o) {
    return (unsigned long)as_unsigned(o, ULONG_MAX, "unsigned long", TalExc_OverflowError,
                                      "can't convert negative value to unsigned int");
}
unsigned long long TalLong_AsUnsignedLongLong(TalObject *o) {
    return (unsigned long long)as_unsigned(o, ULLONG_MAX, "unsigned long long", TalExc_OverflowError,
                                           "can't convert negative int to unsigned");
}
size_t TalLong_AsSize_t(TalObject *o) {
    return (size_t)as_unsigned(o, SIZE_MAX, "size_t", TalExc_OverflowError,
                               "can't convert negative value to size_t");
}

// The mask conversions wrap and do not report a range error: 2**64 + 5 gives 5, and -1 gives the
// value with all bits set. That last value is also the failure result, when o is not an int and
// has no usable __index__.
unsigned long TalLong_AsUnsignedLongMask(TalObject *o) {
    IndexValue v(o);
    return v.ok() ? (unsigned long)low_bits(v.get()) : (unsigned long)-1;
}
unsigned long long TalLong_AsUnsignedLongLongMask(TalObject *o) {
    IndexValue v(o);
    return v.ok() ? (unsigned long long)low_bits(v.get()) : (unsigned long long)-1;
}

int TalLong_AsInt32(TalObject *o, int32_t *value) {
    int64_t x = as_signed(o, INT32_MIN, INT32_MAX, "int32_t");
    // -1 is an ordinary value as well, so it counts as a failure just with an exception pending.
    // *value is not written on failure.
    if (x == -1 && TalErr_Occurred()) return -1;
    *value = (int32_t)x;
    return 0;
}
int TalLong_AsInt64(TalObject *o, int64_t *value) {
    int64_t x = as_signed(o, INT64_MIN, INT64_MAX, "int64_t");
    if (x == -1 && TalErr_Occurred()) return -1;
    *value = x;
    return 0;
}
int TalLong_AsUInt32(TalObject *o, uint32_t *value) {
    uint64_t x = as_unsigned(o, UINT32_MAX, "uint32_t", TalExc_ValueError, "Cannot convert negative int");
    if (x == (uint64_t)-1 && TalErr_Occurred()) return -1;
    *value = (uint32_t)x;
    return 0;
}
int TalLong_AsUInt64(TalObject *o, uint64_t *value) {
    uint64_t x = as_unsigned(o, UINT64_MAX, "uint64_t", TalExc_ValueError, "Cannot convert negative int");
    // UINT64_MAX is a legal result here, so the pending exception is what marks a failure.
    if (x == (uint64_t)-1 && TalErr_Occurred()) return -1;
    *value = x;
    return 0;
}

// Positive ints go through the unsigned conversion and negative ones through the signed one, so
// both the unsigned and the signed reading of an address are accepted: -1 and 2**64 - 1 give the
// same pointer.
void *TalLong_AsVoidPtr(TalObject *o) {
    IndexValue v(o);
    if (!v.ok()) return nullptr;
    uint64_t x = is_negative(v.get()) ? (uint64_t)TalLong_AsLongLong((TalObject *)v.get())
                                      : (uint64_t)TalLong_AsUnsignedLongLong((TalObject *)v.get());
    // All bits set may be a real result, from -1 or 2**64 - 1. Null is returned for it just when
    // an exception is pending.
    if (x == (uint64_t)-1 && TalErr_Occurred()) return nullptr;
    return (void *)(uintptr_t)x;
}

time_t _TalLong_AsTime_t(TalObject *o) {
    IndexValue v(o);
    if (!v.ok()) return (time_t)-1;
    int overflow;
    // clamp_signed() is called directly, not through as_signed(), because the overflow message
    // here speaks of a timestamp.
    int64_t x = clamp_signed(v.get(), INT64_MIN, INT64_MAX, &overflow);
    if (overflow) {
        TalErr_SetString(TalExc_OverflowError, "timestamp out of range for platform time_t");
        return (time_t)-1;
    }
    return (time_t)x;
}

/* ---- sign and size ----------------------------------------------------- */

namespace {
// Accepts ints and instances of int subclasses but does not try __index__. Null is reported as an
// internal call error, other objects as a TypeError.
bool check_int(TalObject *o) {
    if (o != nullptr && TalLong_Check(o)) return true;
    if (o == nullptr) {
        TalErr_BadInternalCall();
    } else {
        TalErr_Format(TalExc_TypeError, "expect int, got %s", Tal_TYPE(o)->tp_name);
    }
    return false;
}
}  // namespace

int TalLong_GetSign(TalObject *o, int *sgn) {
    if (!check_int(o)) return -1;
    *sgn = sign(as_long(o));
    return 0;
}
// These three return 1 or 0, or -1 with an exception set, so the result must not be used directly
// as a truth value.
int TalLong_IsPositive(TalObject *o) { return check_int(o) ? is_positive(as_long(o)) : -1; }
int TalLong_IsNegative(TalObject *o) { return check_int(o) ? is_negative(as_long(o)) : -1; }
int TalLong_IsZero(TalObject *o) { return check_int(o) ? is_zero(as_long(o)) : -1; }
// This function and _TalLong_NumBits() do no type check; the caller must pass an int.
int _TalLong_Sign(TalObject *o) { return sign(as_long(o)); }
int64_t _TalLong_NumBits(TalObject *o) { return numbits(as_long(o)); }
// The result is an exact int even when src is an instance of a subclass. For a small value it is
// the cached object, so it must not be modified.
TalObject *_TalLong_Copy(TalLongObject *src) { return from_digits(src->ob_digit, ndigits(src), sign(src)); }

/* ---- comparison and hashing -------------------------------------------- */

namespace {

// Gives a negative, zero or positive result for a below, equal to or above b. Different signs
// settle the order before the digits are looked at.
int long_compare(const TalLongObject *a, const TalLongObject *b) {
    if (is_compact(a) && is_compact(b)) {
        int64_t x = compact_value(a), y = compact_value(b);
        return x < y ? -1 : x > y;
    }
    int sa = sign(a), sb = sign(b);
    if (sa != sb) return sa < sb ? -1 : 1;
    int c = mag_cmp(a->ob_digit, ndigits(a), b->ob_digit, ndigits(b));
    // Between two negative ints the larger magnitude is the smaller number: -2**70 sorts below
    // -2**65, so the result is reversed.
    return sa < 0 ? -c : c;
}

TalObject *long_richcompare(TalObject *a, TalObject *b, int op) {
    // With NotImplemented the interpreter can go on to try the other operand's comparison.
    if (!TalLong_Check(a) || !TalLong_Check(b)) Tal_RETURN_NOTIMPLEMENTED;
    // An object equals itself, so its digits need not be compared.
    int c = a == b ? 0 : long_compare(as_long(a), as_long(b));
    bool r;
    switch (op) {
    case Tal_LT:
        r = c < 0;
        break;
    case Tal_LE:
        r = c <= 0;
        break;
    case Tal_EQ:
        r = c == 0;
        break;
    case Tal_NE:
        r = c != 0;
        break;
    case Tal_GT:
        r = c > 0;
        break;
    case Tal_GE:
        r = c >= 0;
        break;
    default:
        Tal_RETURN_NOTIMPLEMENTED;
    }
    return Tal_NewRef(r ? Tal_True : Tal_False);
}

/* The value modulo the hash modulus 2**61 - 1, with the sign of the value;
   -1 is reserved for errors and becomes -2. Floats hash the same way, so
   equal numbers of either type hash alike. */
Tal_hash_t long_hash(TalObject *o) {
    const TalLongObject *v = as_long(o);
    // A compact value is taken as its own residue, without the digit loop.
    if (is_compact(v)) {
        Tal_hash_t x = (Tal_hash_t)compact_value(v);
        return x == -1 ? -2 : x;
    }
    Tal_uhash_t x = 0;
    // Works from the top digit down, multiplying by 2**30 and adding the next digit. 2**61 has
    // digits {0, 0, 2}: x goes 2, then 2**31, then 1, which is 2**61 modulo 2**61 - 1.
    for (Tal_ssize_t i = ndigits(v) - 1; i >= 0; i--) {
        /* x * 2**30 mod M is a rotation within 61 bits */
        x = ((x << SHIFT) & TalHASH_MODULUS) | (x >> (TalHASH_BITS - SHIFT));
        x += v->ob_digit[i];
        // One subtraction is enough: the rotated x is at most the modulus and a digit is below
        // 2**30, so the sum stays below twice the modulus.
        if (x >= TalHASH_MODULUS) x -= TalHASH_MODULUS;
    }
    Tal_hash_t h = is_negative(v) ? -(Tal_hash_t)x : (Tal_hash_t)x;
    // A long value can reach -1 too: -(2**61) has residue 1 and therefore h = -1, which becomes
    // -2.
    return h == -1 ? -2 : h;
}

}  // namespace

/* ---- construction: int(x=0, base=10) ---------------------------------- */

namespace {

// Returns a reference that the slot keeps, so callers do not release it. After a failure the slot
// stays null and the next call tries again.
TalObject *interned(TalObject **slot, const char *text) {
    if (*slot == nullptr) *slot = TalUnicode_InternFromString(text);
    return *slot;
}
TalObject *str_trunc = nullptr;

/* An int subclass instance returned where an int was expected becomes an
   exact int, with a warning. */
TalObject *exact_result(TalObject *r, const char *method) {
    // Takes over the reference to r, which must not be null: it is either returned or released on
    // each path.
    if (TalLong_CheckExact(r)) return r;
    if (!TalLong_Check(r)) {
        TalErr_Format(TalExc_TypeError, "%s returned non-int (type %.200s)", method, Tal_TYPE(r)->tp_name);
        Tal_DECREF(r);
        return nullptr;
    }
    // The warning can be turned into an exception by the user's filters; the result is then
    // dropped and the call fails.
    if (TalErr_WarnFormat(TalExc_DeprecationWarning, 1,
                          "%s returned non-int (type %.200s).  The ability to return an instance of a "
                          "strict subclass of int is deprecated, and may be removed in a future version.",
                          method, Tal_TYPE(r)->tp_name) < 0) {
        Tal_DECREF(r);
        return nullptr;
    }
    // If the copy fails, r becomes null and is returned with the exception set.
    Tal_SETREF(r, exact_copy(as_long(r)));
    return r;
}

TalObject *from_buffer_text(TalObject *x, int base) {
    Tal_buffer view;
    if (TalObject_GetBuffer(x, &view, TalBUF_SIMPLE) < 0) return nullptr;
    /* The text must end at a zero byte for the parser's error reports, so
       it is copied into a bytes object first. */
    TalObject *copy = TalBytes_FromStringAndSize((const char *)view.buf, view.len);
    // The copy now holds the text, so the buffer is given back before parsing and the exporter is
    // not kept locked meanwhile.
    TalBuffer_Release(&view);
    if (copy == nullptr) return nullptr;
    TalObject *r = _TalLong_FromBytes(TalBytes_AS_STRING(copy), TalBytes_GET_SIZE(copy), base);
    Tal_DECREF(copy);
    return r;
}

/* int(x) for one argument. */
TalObject *number_to_int(TalObject *x) {
    // The order of the tests decides the result: exact ints and floats, then nb_int, nb_index and
    // __trunc__, and text last.
    if (TalLong_CheckExact(x)) return Tal_NewRef(x);
    if (TalFloat_CheckExact(x)) return TalLong_FromDouble(TalFloat_AS_DOUBLE(x));
    TalNumberMethods *nb = Tal_TYPE(x)->tp_as_number;
    if (nb != nullptr && nb->nb_int != nullptr) {
        TalObject *r = nb->nb_int(x);
        return r == nullptr ? nullptr : exact_result(r, "__int__");
    }
    if (nb != nullptr && nb->nb_index != nullptr) {
        TalObject *r = nb->nb_index(x);
        return r == nullptr ? nullptr : exact_result(r, "__index__");
    }
    TalObject *name = interned(&str_trunc, "__trunc__");
    if (name == nullptr) return nullptr;
    // Null means either that x has no __trunc__ or that the lookup failed. The TalErr_Occurred()
    // test after this block separates the two, so that an error is not hidden by trying x as text.
    TalObject *trunc = _TalObject_LookupSpecial(x, name);
    if (trunc != nullptr) {
        if (TalErr_WarnEx(TalExc_DeprecationWarning, "The delegation of int() to __trunc__ is deprecated.", 1) <
            0) {
            Tal_DECREF(trunc);
            return nullptr;
        }
        TalObject *r = TalObject_CallNoArgs(trunc);
        Tal_DECREF(trunc);
        if (r == nullptr || TalLong_CheckExact(r)) return r;
        if (TalLong_Check(r)) {
            // A subclass instance is reduced to a plain int without a second warning, since the
            // one for __trunc__ has already been given.
            Tal_SETREF(r, exact_copy(as_long(r)));
            return r;
        }
        TalNumberMethods *rnb = Tal_TYPE(r)->tp_as_number;
        if (rnb == nullptr || rnb->nb_index == nullptr) {
            TalErr_Format(TalExc_TypeError, "__trunc__ returned non-Integral (type %.200s)", Tal_TYPE(r)->tp_name);
            Tal_DECREF(r);
            return nullptr;
        }
        // r must live until nb_index has returned, so it is released just after the call. The new
        // result then gets the same checks as a direct __index__.
        TalObject *i = rnb->nb_index(r);
        Tal_DECREF(r);
        return i == nullptr ? nullptr : exact_result(i, "__index__");
    }
    if (TalErr_Occurred()) return nullptr;
    // Text is tried after the number slots, so a string subclass that defines __int__ is converted
    // by that method and not parsed.
    if (TalUnicode_Check(x)) return TalLong_FromUnicodeObject(x, 10);
    if (TalBytes_Check(x)) return _TalLong_FromBytes(TalBytes_AS_STRING(x), TalBytes_GET_SIZE(x), 10);
    if (TalByteArray_Check(x)) return _TalLong_FromBytes(TalByteArray_AS_STRING(x), TalByteArray_GET_SIZE(x), 10);
    // Bytes and bytearrays were passed to the parser directly above; other objects that expose a
    // buffer go through a copy.
    if (Tal_TYPE(x)->tp_as_buffer != nullptr && Tal_TYPE(x)->tp_as_buffer->bf_getbuffer != nullptr) {
        return from_buffer_text(x, 10);
    }
    TalErr_Format(TalExc_TypeError,
                  "int() argument must be a string, a bytes-like object or a real number, not '%.200s'",
                  Tal_TYPE(x)->tp_name);
    return nullptr;
}

/* int(x, base): x must be text. */
TalObject *text_to_int(TalObject *x, TalObject *obase) {
    TalLongObject *b = index_of(obase);
    if (b == nullptr) return nullptr;
    int overflow;
    // A negative base or one above 36 shows up in overflow. 1 lies inside the clamped range and
    // needs its own test, while 0 stays allowed. The base is checked before x, so int(5, 1)
    // reports the base and not the type.
    int64_t base = clamp_signed(b, 0, 36, &overflow);
    Tal_DECREF(b);
    if (overflow || base == 1) {
        TalErr_SetString(TalExc_ValueError, "int() base must be >= 2 and <= 36, or 0");
        return nullptr;
    }
    // With an explicit base neither __int__ nor the general buffer protocol is tried; x must be a
    // string, bytes or bytearray.
    if (TalUnicode_Check(x)) return TalLong_FromUnicodeObject(x, (int)base);
    if (TalBytes_Check(x)) return _TalLong_FromBytes(TalBytes_AS_STRING(x), TalBytes_GET_SIZE(x), (int)base);
    if (TalByteArray_Check(x)) {
        return _TalLong_FromBytes(TalByteArray_AS_STRING(x), TalByteArray_GET_SIZE(x), (int)base);
    }
    TalErr_SetString(TalExc_TypeError, "int() can't convert non-string with explicit base");
    return nullptr;
}

// Declared early because long_subtype_new() and long_new_impl() call each other. The inner call
// passes TalLong_Type itself, so the recursion ends after one level.
TalObject *long_new_impl(TalTypeObject *type, TalObject *x, TalObject *obase);

/* An instance of an int subclass: the value is computed as an exact int,
   then copied into storage from the subclass's allocator. */
TalObject *long_subtype_new(TalTypeObject *type, TalObject *x, TalObject *obase) {
    TalObject *tmp = long_new_impl(&TalLong_Type, x, obase);
    if (tmp == nullptr) return nullptr;
    const TalLongObject *src = as_long(tmp);
    Tal_ssize_t n = ndigits(src);
    // At least one digit is requested, so that zero too has the storage written below.
    TalLongObject *obj = (TalLongObject *)type->tp_alloc(type, n > 0 ? n : 1);
    if (obj == nullptr) {
        Tal_DECREF(tmp);
        return nullptr;
    }
    // The tag is built from sign and count, not copied: tmp may be a cached int, whose tag carries
    // the immortal marker, and the new object is an ordinary one.
    set_tag(obj, sign(src), n);
    // Needed for zero, where the copy below moves no bytes; for other values it is overwritten.
    obj->ob_digit[0] = 0;
    memcpy(obj->ob_digit, src->ob_digit, (size_t)n * sizeof(tal_digit));
    Tal_DECREF(tmp);
    return (TalObject *)obj;
}

TalObject *long_new_impl(TalTypeObject *type, TalObject *x, TalObject *obase) {
    if (type != &TalLong_Type) return long_subtype_new(type, x, obase);
    if (x == nullptr) {
        // A base without a value is an error; with neither argument the result is 0.
        if (obase != nullptr) {
            TalErr_SetString(TalExc_TypeError, "int() missing string argument");
            return nullptr;
        }
        return small_int(0);
    }
    return obase == nullptr ? number_to_int(x) : text_to_int(x, obase);
}

// The empty name makes the first parameter positional only, while base may also be given by
// keyword. The null entry ends the list.
const char *const long_new_keywords[] = {"", "base", nullptr};
_TalArg_Parser long_new_parser = {nullptr, long_new_keywords, "int", nullptr, 0, 0, 0, nullptr, nullptr, 0};

/* Argument i of an unpacked call: buf holds every parameter (NULL when
   absent) unless the arguments were passed through unchanged. */
inline TalObject *unpacked(TalObject *const *args, TalObject *const *buf, Tal_ssize_t nargs, Tal_ssize_t i) {
    // buf has an entry for each parameter, so i needs no check. An argument array passed through
    // unchanged may be shorter than i, hence the comparison with nargs below.
    if (args == buf) return buf[i];
    return i < nargs ? args[i] : nullptr;
}

TalObject *long_new(TalTypeObject *type, TalObject *args, TalObject *kwargs) {
    TalObject *buf[2] = {nullptr, nullptr};
    Tal_ssize_t nargs = TalTuple_GET_SIZE(args);
    TalObject *const *a =
        _TalArg_UnpackKeywords(_TalTuple_ITEMS(args), nargs, kwargs, nullptr, &long_new_parser, 0, 2, 0, 0, buf);
    if (a == nullptr) return nullptr;
    return long_new_impl(type, unpacked(a, buf, nargs, 0), unpacked(a, buf, nargs, 1));
}

TalObject *long_vectorcall(TalObject *type, TalObject *const *args, size_t nargsf, TalObject *kwnames) {
    Tal_ssize_t nargs = TalVectorcall_NARGS(nargsf);
    // The common call int(x) skips argument unpacking. It must be TalLong_Type itself, because a
    // subclass needs its own storage from long_subtype_new().
    if (kwnames == nullptr && nargs == 1 && type == (TalObject *)&TalLong_Type) return number_to_int(args[0]);
    TalObject *buf[2] = {nullptr, nullptr};
    TalObject *const *a = _TalArg_UnpackKeywords(args, nargs, nullptr, kwnames, &long_new_parser, 0, 2, 0, 0, buf);
    if (a == nullptr) return nullptr;
    return long_new_impl((TalTypeObject *)type, unpacked(a, buf, nargs, 0), unpacked(a, buf, nargs, 1));
}

// The digit test mirrors alloc(), which gives short ints the free list's block size. Subclass
// instances are kept out because their storage came from tp_alloc.
void long_dealloc(TalObject *self) {
    /* The cached ints are immortal, so only ordinary ints get here. */
    if (TalLong_CheckExact(self) && ndigits(as_long(self)) <= TAL_FREELIST_INT_DIGITS &&
        _TalFreeList_Push(&TalInterpreterState::freelist_int, self, TAL_FREELIST_INT_SIZE)) {
        return;
    }
    // Reached by subclass instances, by longer ints, and by short ones that the free list does not
    // take.
    Tal_TYPE(self)->tp_free(self);
}

/* ---- methods ----------------------------------------------------------- */

TalObject *long_long_meth(TalObject *self, TalObject *) { return exact_copy(as_long(self)); }

// The sign does not count: -4 has bit length 3, and 0 has bit length 0.
TalObject *long_bit_length(TalObject *self, TalObject *) { return from_int64(numbits(as_long(self))); }

// Counts the bits of the magnitude, not of a two's complement form: -7 gives 3.
TalObject *long_bit_count(TalObject *self, TalObject *) {
    const TalLongObject *v = as_long(self);
    int64_t count = 0;
    for (Tal_ssize_t i = 0; i < ndigits(v); i++) count += __builtin_popcount(v->ob_digit[i]);
    return from_int64(count);
}

TalObject *long_is_integer(TalObject *, TalObject *) { return Tal_NewRef(Tal_True); }

TalObject *long_as_integer_ratio(TalObject *self, TalObject *) {
    TalObject *n = exact_copy(as_long(self));
    if (n == nullptr) return nullptr;
    // The tuple takes its own reference to n, so the local one is released after packing, whether
    // or not that worked. The cached 1 is immortal and needs no release.
    TalObject *r = TalTuple_Pack(2, n, small_int(1));
    Tal_DECREF(n);
    return r;
}

// The tuple holds a plain int, so copying or unpickling a subclass instance passes its __new__ an
// ordinary value.
TalObject *long_getnewargs(TalObject *self, TalObject *) {
    TalObject *n = exact_copy(as_long(self));
    if (n == nullptr) return nullptr;
    TalObject *r = TalTuple_Pack(1, n);
    Tal_DECREF(n);
    return r;
}

// Computed from the digits in use, with zero counted as one digit. A short int may sit in a larger
// block, since alloc() rounds its storage up to the free list's size.
TalObject *long_sizeof(TalObject *self, TalObject *) {
    Tal_ssize_t n = ndigits(as_long(self));
    return from_int64((int64_t)(HEAD_SIZE + (size_t)(n > 0 ? n : 1) * sizeof(tal_digit)));
}

TalObject *long_format_meth(TalObject *self, TalObject *spec) {
    if (!TalUnicode_Check(spec)) {
        _TalArg_BadArgument("__format__", "argument", "str", spec);
        return nullptr;
    }
    return format_spec(self, spec);
}

/* round(self, ndigits): for ndigits < 0 the value rounded half to even to
   a multiple of 10**-ndigits. */
TalObject *long_round(TalObject *self, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("__round__", nargs, 0, 1)) return nullptr;
    if (nargs == 0 || args[0] == Tal_None) return exact_copy(as_long(self));
    TalLongObject *nd = index_of(args[0]);
    if (nd == nullptr) return nullptr;
    // With zero or more decimal places an int is already rounded.
    if (!is_negative(nd)) {
        Tal_DECREF(nd);
        return exact_copy(as_long(self));
    }
    int overflow;
    // The lower bound is INT64_MIN + 1 so that -places below cannot overflow. A smaller value sets
    // overflow and gives 0.
    int64_t places = clamp_signed(nd, INT64_MIN + 1, 0, &overflow);
    Tal_DECREF(nd);
    /* 10**k exceeds |self| * 2 when k is beyond the digit count, and the
       result is then 0; 2**-bits(self) bounds that count from above. */
    int64_t bits = numbits(as_long(self));
    // An int of b bits is below 2**b, while 10**k is above 2**(3k), so from k = b / 3 + 3 on it is
    // far more than twice the value. 1234 has 11 bits and a limit of 5: ndigits = -6 gives 0 at
    // once, without building the power. Very large powers are avoided this way.
    if (overflow || -places > bits / 3 + 2) return small_int(0);
    TalObject *p = pow10(-places);
    if (p == nullptr) return nullptr;
    // The remainder belongs to the nearest quotient and may be negative, so subtracting it lands
    // on the rounded multiple. For ndigits = -2, 1250 has quotient 12 and remainder 50, giving
    // 1200; 1350 has quotient 14 and remainder -50, giving 1400.
    TalObject *qr = _TalLong_DivmodNear(self, p);
    Tal_DECREF(p);
    if (qr == nullptr) return nullptr;
    TalObject *r = sub(as_long(self), as_long(TalTuple_GET_ITEM(qr, 1)));
    Tal_DECREF(qr);
    return r;
}

const char *const to_bytes_keywords[] = {"length", "byteorder", "signed", nullptr};
_TalArg_Parser to_bytes_parser = {nullptr, to_bytes_keywords, "to_bytes", nullptr, 0, 0, 0, nullptr, nullptr, 0};
const char *const from_bytes_keywords[] = {"bytes", "byteorder", "signed", nullptr};
_TalArg_Parser from_bytes_parser = {nullptr, from_bytes_keywords, "from_bytes", nullptr, 0, 0, 0, nullptr, nullptr,
                                    0};

/* byteorder argument: 1 little, 0 big, -1 with an exception. */
int parse_byteorder(const char *fname, TalObject *o) {
    // A missing argument means big endian.
    if (o == nullptr) return 0;
    if (!TalUnicode_Check(o)) {
        _TalArg_BadArgument(fname, "argument 'byteorder'", "str", o);
        return -1;
    }
    if (TalUnicode_CompareWithASCIIString(o, "little") == 0) return 1;
    if (TalUnicode_CompareWithASCIIString(o, "big") == 0) return 0;
    TalErr_SetString(TalExc_ValueError, "byteorder must be either 'little' or 'big'");
    return -1;
}

TalObject *long_to_bytes(TalObject *self, TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames) {
    TalObject *buf[3] = {nullptr, nullptr, nullptr};
    TalObject *const *a = _TalArg_UnpackKeywords(args, nargs, nullptr, kwnames, &to_bytes_parser, 0, 2, 0, 0, buf);
    if (a == nullptr) return nullptr;
    TalObject *olength = unpacked(a, buf, nargs, 0), *oorder = unpacked(a, buf, nargs, 1);
    TalObject *osigned = unpacked(a, buf, nargs, 2);
    Tal_ssize_t length = 1;
    if (olength != nullptr) {
        length = TalLong_AsSsize_t(olength);
        // An explicit length of -1 sets no exception, so it passes this test and is refused as
        // negative just below.
        if (length == -1 && TalErr_Occurred()) return nullptr;
        if (length < 0) {
            TalErr_SetString(TalExc_ValueError, "length argument must be non-negative");
            return nullptr;
        }
    }
    int little = parse_byteorder("to_bytes", oorder);
    if (little < 0) return nullptr;
    int is_signed = 0;
    // The truth test can run user code and fail with -1. Without the argument, is_signed stays 0.
    if (osigned != nullptr && (is_signed = TalObject_IsTrue(osigned)) < 0) return nullptr;
    // The bytes object is created without contents and filled in place below, before it is handed
    // out. If the value does not fit, it is released and the exception is passed on.
    TalObject *bytes = TalBytes_FromStringAndSize(nullptr, length);
    if (bytes == nullptr) return nullptr;
    if (_TalLong_AsByteArray(as_long(self), (unsigned char *)TalBytes_AS_STRING(bytes), (size_t)length, little,
                             is_signed, 1) < 0) {
        Tal_DECREF(bytes);
        return nullptr;
    }
    return bytes;
}

// This is a class method, so the first argument is the class it was called on.
TalObject *long_from_bytes(TalObject *type, TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames) {
    TalObject *buf[3] = {nullptr, nullptr, nullptr};
    // The minimum of one argument makes the unpacking fail when bytes is missing, so obytes is not
    // null below.
    TalObject *const *a =
        _TalArg_UnpackKeywords(args, nargs, nullptr, kwnames, &from_bytes_parser, 1, 2, 0, 0, buf);
    if (a == nullptr) return nullptr;
    TalObject *obytes = unpacked(a, buf, nargs, 0), *oorder = unpacked(a, buf, nargs, 1);
    TalObject *osigned = unpacked(a, buf, nargs, 2);
    int little = parse_byteorder("from_bytes", oorder);
    if (little < 0) return nullptr;
    int is_signed = 0;
    if (osigned != nullptr && (is_signed = TalObject_IsTrue(osigned)) < 0) return nullptr;
    // This also turns an iterable of ints into bytes. The result is an owned reference, which must
    // outlive the conversion that reads from it.
    TalObject *bytes = TalBytes_FromObject(obytes);
    if (bytes == nullptr) return nullptr;
    TalObject *r = _TalLong_FromByteArray((const unsigned char *)TalBytes_AS_STRING(bytes),
                                          (size_t)TalBytes_GET_SIZE(bytes), little, is_signed);
    Tal_DECREF(bytes);
    // For a subclass the plain int is passed to the class, so its own constructor runs. If that
    // fails, r becomes null and is returned with the exception set.
    if (r != nullptr && type != (TalObject *)&TalLong_Type) Tal_SETREF(r, TalObject_CallOneArg(type, r));
    return r;
}

TalObject *long_get_zero(TalObject *, void *) { return small_int(0); }
TalObject *long_get_one(TalObject *, void *) { return small_int(1); }
TalObject *long_get_self(TalObject *self, void *) { return exact_copy(as_long(self)); }

// conjugate, __trunc__, __floor__ and __ceil__ share one function, since each of them returns the
// value as a plain int. METH_CLASS is what makes from_bytes receive the type. The null entry ends
// the table and must stay last.
TalMethodDef long_methods[] = {
    {"conjugate", long_long_meth, METH_NOARGS,
     "conjugate($self, /)\n--\n\nReturns self, the complex conjugate of any int."},
    {"bit_length", long_bit_length, METH_NOARGS,
     "bit_length($self, /)\n--\n\nNumber of bits necessary to represent self in binary, without sign and leading zeros."},
    {"bit_count", long_bit_count, METH_NOARGS,
     "bit_count($self, /)\n--\n\nNumber of ones in the binary representation of the absolute value of self."},
    {"to_bytes", _TalCFunction_CAST(long_to_bytes), METH_FASTCALL | METH_KEYWORDS,
     "to_bytes($self, /, length=1, byteorder='big', *, signed=False)\n--\n\n"
     "Return an array of bytes representing an integer.\n\n"
     "byteorder is 'big' (most significant byte first) or 'little'; signed says whether a negative\n"
     "value is given in two's complement. OverflowError is raised when the value does not fit."},
    {"from_bytes", _TalCFunction_CAST(long_from_bytes), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "from_bytes($type, /, bytes, byteorder='big', *, signed=False)\n--\n\n"
     "Return the integer represented by the given array of bytes.\n\n"
     "bytes is a bytes-like object or an iterable of ints in range(256); byteorder and signed are\n"
     "as for to_bytes()."},
    {"as_integer_ratio", long_as_integer_ratio, METH_NOARGS,
     "as_integer_ratio($self, /)\n--\n\nReturn a pair of integers whose ratio is equal to the original int.\n\n"
     "The ratio is in lowest terms and has a positive denominator."},
    {"__trunc__", long_long_meth, METH_NOARGS,
     "__trunc__($self, /)\n--\n\nTruncating an Integral returns itself."},
    {"__floor__", long_long_meth, METH_NOARGS, "__floor__($self, /)\n--\n\nFlooring an Integral returns itself."},
    {"__ceil__", long_long_meth, METH_NOARGS, "__ceil__($self, /)\n--\n\nCeiling of an Integral returns itself."},
    {"__round__", _TalCFunction_CAST(long_round), METH_FASTCALL,
     "__round__($self, ndigits=None, /)\n--\n\nRounding an Integral returns itself.\n\n"
     "Rounding with a negative ndigits rounds half to even to a multiple of 10**-ndigits."},
    {"__getnewargs__", long_getnewargs, METH_NOARGS, "__getnewargs__($self, /)\n--\n\n"},
    {"__format__", long_format_meth, METH_O,
     "__format__($self, format_spec, /)\n--\n\nConvert to a string according to format_spec."},
    {"__sizeof__", long_sizeof, METH_NOARGS, "__sizeof__($self, /)\n--\n\nSize of the int in memory, in bytes."},
    {"is_integer", long_is_integer, METH_NOARGS,
     "is_integer($self, /)\n--\n\nReturns True. Exists for duck type compatibility with float.is_integer."},
    {nullptr, nullptr, 0, nullptr},
};

// The null in the setter column makes these attributes read only. real and numerator return a
// plain int even for a subclass instance.
TalGetSetDef long_getset[] = {
    {"real", long_get_self, nullptr, "the real part of a complex number", nullptr},
    {"imag", long_get_zero, nullptr, "the imaginary part of a complex number", nullptr},
    {"numerator", long_get_self, nullptr, "the numerator of a rational number in lowest terms", nullptr},
    {"denominator", long_get_one, nullptr, "the denominator of a rational number in lowest terms", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

/* ---- the type ---------------------------------------------------------- */

namespace {
TalObject *long_repr(TalObject *self) { return to_text(self, 10, false); }
}  // namespace

namespace tallong {
// long_hash() and long_richcompare() have internal linkage, so these two functions make them
// reachable from other source files.
Tal_hash_t hash(TalObject *self) { return long_hash(self); }
TalObject *richcompare(TalObject *a, TalObject *b, int op) { return long_richcompare(a, b, op); }
}  // namespace tallong

/* The slot table names only the slots it fills; the others are zero. */
TalTypeObject TalLong_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "int",
    .tp_basicsize = (Tal_ssize_t)HEAD_SIZE,
    .tp_itemsize = sizeof(tal_digit),
    .tp_dealloc = long_dealloc,
    .tp_repr = long_repr,
    .tp_as_number = &number_methods,
    .tp_hash = long_hash,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_LONG_SUBCLASS | _Tal_TPFLAGS_MATCH_SELF |
                Tal_TPFLAGS_IMMUTABLETYPE,
    .tp_doc = "int([x]) -> integer\n"
              "int(x, base=10) -> integer\n\n"
              "Convert a number or string to an integer, or return 0 if no arguments\n"
              "are given. A number x is converted with x.__int__(), or x.__index__();\n"
              "a float is truncated towards zero.\n\n"
              "When x is not a number or base is given, x must be a string, bytes or\n"
              "bytearray holding an integer literal in the given base, optionally\n"
              "surrounded by whitespace and preceded by '+' or '-', with single\n"
              "underscores allowed between digits. The base defaults to 10; valid\n"
              "bases are 0 and 2-36. Base 0 reads the base from the literal's prefix.\n"
              ">>> int('0b100', base=0)\n"
              "4",
    .tp_richcompare = long_richcompare,
    .tp_methods = long_methods,
    .tp_getset = long_getset,
    .tp_new = long_new,
    .tp_free = TalObject_Free,
    .tp_vectorcall = long_vectorcall,
};

/* ---- sys.int_info ------------------------------------------------------ */

namespace {
// The order must match the values array in TalLong_GetInfo(), and the number of fields must agree
// with the 4 in the description and in the loop there.
TalStructSequence_Field int_info_fields[] = {
    {"bits_per_digit", "size of a digit in bits"},
    {"sizeof_digit", "size in bytes of the C type used to represent a digit"},
    {"default_max_str_digits", "maximum string conversion digits limitation"},
    {"str_digits_check_threshold", "minimum positive value for int_max_str_digits"},
    {nullptr, nullptr},
};
TalStructSequence_Desc int_info_desc = {"sys.int_info",
                                        "sys.int_info\n\nA named tuple that holds information about Talvo's\n"
                                        "internal representation of integers.  The attributes are read only.",
                                        int_info_fields, 4};
TalTypeObject *int_info_type = nullptr;
}  // namespace

TalObject *TalLong_GetInfo(void) {
    // The type is made on the first call and then kept. If that fails, the pointer stays null and
    // a later call tries again.
    if (int_info_type == nullptr) {
        int_info_type = TalStructSequence_NewType(&int_info_desc);
        if (int_info_type == nullptr) return nullptr;
    }
    TalObject *info = TalStructSequence_New(int_info_type);
    if (info == nullptr) return nullptr;
    // One value for each entry of int_info_fields, in the same order, because they are stored by
    // position.
    const long values[] = {SHIFT, (long)sizeof(tal_digit), MAX_STR_DIGITS_DEFAULT, MAX_STR_DIGITS_THRESHOLD};
    for (Tal_ssize_t i = 0; i < 4; i++) TalStructSequence_SetItem(info, i, from_int64(values[i]));
    return info;
}

/* ---- initialisation ---------------------------------------------------- */

int _TalLong_InitTypes(void) {
    // int must be ready before bool, which is a subclass of it and inherits from its slots.
    if (TalType_Ready(&TalLong_Type) < 0) return -1;
    return bool_init_type();
}
