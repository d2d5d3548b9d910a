/* Byte-level conversions of the int type: two's complement byte arrays,
   native byte conversion with flags, the digit export and the digit
   writer, and the unsigned converters of the argument parsers. Part of the
   runtime library. */
#include "internal/long_impl.h"

using namespace tallong;

/* ---- byte arrays ------------------------------------------------------- */

TalObject *_TalLong_FromByteArray(const unsigned char *bytes, size_t n, int little_endian, int is_signed) {
    if (n == 0) return small_int(0);
    auto byte_at = [&](size_t i) { return little_endian ? bytes[i] : bytes[n - 1 - i]; };
    const bool negative = is_signed && (byte_at(n - 1) & 0x80);
    /* Leading zero bytes of a non-negative value carry no information. */
    size_t used = n;
    if (!negative) {
        while (used > 0 && byte_at(used - 1) == 0) used--;
        if (used == 0) return small_int(0);
    }
    if (used > (size_t)(MAX_DIGITS / 8) * SHIFT) {
        TalErr_SetString(TalExc_OverflowError, "byte array too long to convert to int");
        return nullptr;
    }
    const Tal_ssize_t nd = (Tal_ssize_t)((used * 8 + SHIFT - 1) / SHIFT) + 1;
    TalLongObject *v = alloc(nd);
    if (v == nullptr) return nullptr;
    /* A negative value's magnitude is its complement plus one. */
    unsigned carry = 1;
    tal_twodigits acc = 0;
    int accbits = 0;
    Tal_ssize_t di = 0;
    for (size_t i = 0; i < used; i++) {
        unsigned b = byte_at(i);
        if (negative) {
            b = (b ^ 0xffu) + carry;
            carry = b >> 8;
            b &= 0xffu;
        }
        acc |= (tal_twodigits)b << accbits;
        accbits += 8;
        if (accbits >= SHIFT) {
            v->ob_digit[di++] = (tal_digit)(acc & MASK);
            acc >>= SHIFT;
            accbits -= SHIFT;
        }
    }
    if (negative && carry) acc |= (tal_twodigits)carry << accbits;
    while (di < nd) {
        v->ob_digit[di++] = (tal_digit)(acc & MASK);
        acc >>= SHIFT;
    }
    normalize(v);
    if (negative) flip_sign(v);
    return maybe_small(v);
}

namespace {

bool is_power_of_two_mag(const TalLongObject *v) {
    Tal_ssize_t n = ndigits(v);
    if (n == 0) return false;
    for (Tal_ssize_t i = 0; i < n - 1; i++) {
        if (v->ob_digit[i] != 0) return false;
    }
    tal_digit top = v->ob_digit[n - 1];
    return (top & (top - 1)) == 0;
}

/* Writes v modulo 2**(8n) in two's complement. */
void write_twos_complement(const TalLongObject *v, unsigned char *bytes, size_t n, bool little_endian) {
    const bool negative = is_negative(v);
    const Tal_ssize_t nd = ndigits(v);
    unsigned carry = 1;
    tal_twodigits acc = 0;
    int accbits = 0;
    Tal_ssize_t di = 0;
    for (size_t i = 0; i < n; i++) {
        if (accbits < 8 && di < nd) {
            acc |= (tal_twodigits)v->ob_digit[di++] << accbits;
            accbits += SHIFT;
        }
        unsigned b = (unsigned)(acc & 0xffu);
        acc >>= 8;
        accbits = accbits >= 8 ? accbits - 8 : 0;
        if (negative) {
            b = (b ^ 0xffu) + carry;
            carry = b >> 8;
            b &= 0xffu;
        }
        bytes[little_endian ? i : n - 1 - i] = (unsigned char)b;
    }
}

/* Whether v fits in n bytes, signed or unsigned. */
bool fits_bytes(const TalLongObject *v, size_t n, bool is_signed) {
    const int64_t bits = numbits(v);
    if (n >= (size_t)(INT64_MAX / 8)) return true;
    const int64_t room = (int64_t)n * 8;
    if (!is_signed) return bits <= room;
    if (!is_negative(v)) return bits < room;
    return bits < room || (bits == room && is_power_of_two_mag(v));
}

}  // namespace

int _TalLong_AsByteArray(TalLongObject *v, unsigned char *bytes, size_t n, int little_endian, int is_signed,
                         int with_exceptions) {
    if (is_negative(v) && !is_signed) {
        if (with_exceptions) TalErr_SetString(TalExc_OverflowError, "can't convert negative int to unsigned");
        return -1;
    }
    write_twos_complement(v, bytes, n, little_endian != 0);
    if (!fits_bytes(v, n, is_signed != 0)) {
        if (with_exceptions) TalErr_SetString(TalExc_OverflowError, "int too big to convert");
        return -1;
    }
    return 0;
}

/* ---- native bytes ------------------------------------------------------ */

namespace {

/* -1 and the flag value 2 mean native order, little endian here. */
bool little_endian_of(int flags) {
    if (flags == -1 || (flags & Tal_ASNATIVEBYTES_NATIVE_ENDIAN & 2)) return TAL_LITTLE_ENDIAN;
    return (flags & 1) != 0;
}

inline bool fits_in_bits(int64_t x, Tal_ssize_t bits) {
    if (bits >= 64) return true;
    const int64_t half = (int64_t)1 << (bits - 1);
    return x >= -half && x < half;
}

}  // namespace

/* Writes the value into n bytes and returns how many bytes it needs: a
   result not above n means the whole value was written. A value of one
   digit counts as a native 8-byte number; a positive value whose top bit
   lands on the buffer's sign bit fits when the buffer is unsigned. */
Tal_ssize_t TalLong_AsNativeBytes(TalObject *obj, void *buffer, Tal_ssize_t n, int flags) {
    if (obj == nullptr || n < 0 || (n > 0 && buffer == nullptr)) {
        TalErr_BadInternalCall();
        return -1;
    }
    const bool little = little_endian_of(flags);
    const bool defaults = flags == -1;
    TalLongObject *v;
    if (TalLong_Check(obj)) {
        v = (TalLongObject *)Tal_NewRef(obj);
    } else if (!defaults && (flags & Tal_ASNATIVEBYTES_ALLOW_INDEX)) {
        v = index_of(obj);
        if (v == nullptr) return -1;
    } else {
        TalErr_Format(TalExc_TypeError, "expect int, got %s", Tal_TYPE(obj)->tp_name);
        return -1;
    }
    if (!defaults && (flags & Tal_ASNATIVEBYTES_REJECT_NEGATIVE) && is_negative(v)) {
        TalErr_SetString(TalExc_ValueError, "Cannot convert negative int");
        Tal_DECREF(v);
        return -1;
    }
    const bool unsigned_ok = defaults || (flags & Tal_ASNATIVEBYTES_UNSIGNED_BUFFER);
    unsigned char *out = (unsigned char *)buffer;
    Tal_ssize_t res;
    if (is_compact(v)) {
        const int64_t x = compact_value(v);
        res = (Tal_ssize_t)sizeof(int64_t);
        if (n > 0) {
            for (Tal_ssize_t i = 0; i < n; i++) {
                unsigned char b = i < 8 ? (unsigned char)((uint64_t)x >> (8 * i)) : (x < 0 ? 0xff : 0);
                out[little ? i : n - 1 - i] = b;
            }
            if (n <= 8) {
                if (fits_in_bits(x, n * 8)) {
                    res = n;
                } else if (x > 0 && fits_in_bits(x, n * 8 + 1)) {
                    res = unsigned_ok ? n : n + 1;
                }
            }
        }
    } else {
        if (n > 0) write_twos_complement(v, out, (size_t)n, little);
        const int64_t nb = numbits(v);
        res = (Tal_ssize_t)(nb / 8) + 1;
        /* Values using every bit of n bytes: -2**(8n-1) fits, a positive
           value fits only in an unsigned buffer. */
        if (n > 0 && res == n + 1 && nb % 8 == 0) {
            if (is_negative(v)) {
                if (is_power_of_two_mag(v)) res = n;
            } else if (unsigned_ok) {
                res = n;
            }
        }
    }
    Tal_DECREF(v);
    return res;
}

TalObject *TalLong_FromNativeBytes(const void *buffer, size_t n, int flags) {
    if (buffer == nullptr && n > 0) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    const bool is_signed = flags == -1 || !(flags & Tal_ASNATIVEBYTES_UNSIGNED_BUFFER);
    return _TalLong_FromByteArray((const unsigned char *)buffer, n, little_endian_of(flags), is_signed);
}

TalObject *TalLong_FromUnsignedNativeBytes(const void *buffer, size_t n, int flags) {
    if (buffer == nullptr && n > 0) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    return _TalLong_FromByteArray((const unsigned char *)buffer, n, little_endian_of(flags), 0);
}

/* ---- layout, export and the writer -------------------------------------- */

namespace {
const TalLongLayout native_layout = {TalLong_SHIFT, sizeof(tal_digit), -1, -1};
}

const TalLongLayout *TalLong_GetNativeLayout(void) { return &native_layout; }

/* A value that fits in 64 bits is given as `value`; otherwise `digits`
   points at the int's own digits, and the export holds a reference to the
   int in _reserved until it is released. */
int TalLong_Export(TalObject *obj, TalLongExport *export_long) {
    memset(export_long, 0, sizeof *export_long);
    if (obj == nullptr || !TalLong_Check(obj)) {
        if (obj == nullptr) {
            TalErr_BadInternalCall();
        } else {
            TalErr_Format(TalExc_TypeError, "expect int, got %s", Tal_TYPE(obj)->tp_name);
        }
        return -1;
    }
    int overflow;
    long long value = TalLong_AsLongLongAndOverflow(obj, &overflow);
    if (!overflow) {
        if (value == -1 && TalErr_Occurred()) return -1;
        export_long->value = value;
        return 0;
    }
    TalLongObject *v = as_long(obj);
    export_long->negative = is_negative(v);
    export_long->ndigits = ndigits(v);
    export_long->digits = v->ob_digit;
    export_long->_reserved = (uintptr_t)Tal_NewRef(obj);
    return 0;
}

void TalLong_FreeExport(TalLongExport *export_long) {
    TalObject *obj = (TalObject *)export_long->_reserved;
    if (obj != nullptr) {
        export_long->_reserved = 0;
        Tal_DECREF(obj);
    }
}

/* The writer is the int being built; Finish normalises it. */
TalLongWriter *TalLongWriter_Create(int negative, Tal_ssize_t ndigits_, void **digits) {
    if (digits == nullptr) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    *digits = nullptr;
    if (ndigits_ <= 0) {
        TalErr_SetString(TalExc_ValueError, "ndigits must be positive");
        return nullptr;
    }
    TalLongObject *v = alloc(ndigits_);
    if (v == nullptr) return nullptr;
    memset(v->ob_digit, 0, (size_t)ndigits_ * sizeof(tal_digit));
    if (negative) v->lv_tag = (v->lv_tag & ~(uintptr_t)_TalLong_SIGN_MASK) | _TalLong_SIGN_NEGATIVE;
    *digits = v->ob_digit;
    return (TalLongWriter *)v;
}

TalObject *TalLongWriter_Finish(TalLongWriter *writer) {
    TalLongObject *v = (TalLongObject *)writer;
    return maybe_small(normalize(v));
}

void TalLongWriter_Discard(TalLongWriter *writer) {
    if (writer != nullptr) Tal_DECREF((TalObject *)writer);
}

/* ---- unsigned converters ------------------------------------------------ */

namespace {

/* "O&" converters: any int or __index__ object in 0..max, stored in size
   bytes. 1 on success, 0 with an exception. */
int unsigned_converter(TalObject *obj, void *ptr, uint64_t max, size_t size, const char *ctype) {
    TalLongObject *v = index_of(obj);
    if (v == nullptr) return 0;
    uint64_t m;
    int ok = 0;
    if (is_negative(v)) {
        TalErr_SetString(TalExc_ValueError, "value must be positive");
    } else if (!to_uint64(v, &m) || m > max) {
        TalErr_Format(TalExc_OverflowError, "Talvo int too large for C %s", ctype);
    } else {
        switch (size) {
        case 2:
            *(uint16_t *)ptr = (uint16_t)m;
            break;
        case 4:
            *(uint32_t *)ptr = (uint32_t)m;
            break;
        default:
            *(uint64_t *)ptr = m;
            break;
        }
        ok = 1;
    }
    Tal_DECREF(v);
    return ok;
}

}  // namespace

int _TalLong_UnsignedShort_Converter(TalObject *obj, void *ptr) {
    return unsigned_converter(obj, ptr, USHRT_MAX, sizeof(unsigned short), "unsigned short");
}
int _TalLong_UnsignedInt_Converter(TalObject *obj, void *ptr) {
    return unsigned_converter(obj, ptr, UINT_MAX, sizeof(unsigned int), "unsigned int");
}
int _TalLong_UnsignedLong_Converter(TalObject *obj, void *ptr) {
    return unsigned_converter(obj, ptr, ULONG_MAX, sizeof(unsigned long), "unsigned long");
}
int _TalLong_UnsignedLongLong_Converter(TalObject *obj, void *ptr) {
    return unsigned_converter(obj, ptr, ULLONG_MAX, sizeof(unsigned long long), "unsigned long long");
}
int _TalLong_Size_t_Converter(TalObject *obj, void *ptr) {
    return unsigned_converter(obj, ptr, SIZE_MAX, sizeof(size_t), "size_t");
}
int _TalLong_UInt16_Converter(TalObject *obj, void *ptr) {
    return unsigned_converter(obj, ptr, UINT16_MAX, sizeof(uint16_t), "uint16_t");
}
int _TalLong_UInt32_Converter(TalObject *obj, void *ptr) {
    return unsigned_converter(obj, ptr, UINT32_MAX, sizeof(uint32_t), "uint32_t");
}
int _TalLong_UInt64_Converter(TalObject *obj, void *ptr) {
    return unsigned_converter(obj, ptr, UINT64_MAX, sizeof(uint64_t), "uint64_t");
}
