/* _nativecall: the field-code table and the CField descriptor.

   Every scalar C value the module reads or writes goes through one
   FieldDesc: the libffi descriptor giving size and alignment, a setter
   (Talvo object into memory) and a getter (memory into a Talvo object),
   and for the codes whose byte order can differ a swapped pair working on
   big-endian memory (this machine is little-endian). All memory access is
   a byte copy, so fields of packed structures need no alignment. */
#include "nativecall.h"

#include <string>
#include <cstring>
#include <cwchar>
#include <type_traits>

namespace nativecall {
namespace {

// Copying through memcpy is what makes an unaligned address legal here; dereferencing a cast
// pointer would require the alignment of T.
template <typename T> T load(const void *p) {
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

template <typename T> void store(void *p, T v) { memcpy(p, &v, sizeof v); }

// Reverses the bytes of an unsigned value, so 0x1234 becomes 0x3412; a single byte comes back
// unchanged. The final branch takes every remaining size as 8 bytes, so U must be 1, 2, 4 or 8
// bytes wide.
template <typename U> U byte_swap(U v) {
    if constexpr (sizeof(U) == 1) {
        return v;
    } else if constexpr (sizeof(U) == 2) {
        return __builtin_bswap16(v);
    } else if constexpr (sizeof(U) == 4) {
        return __builtin_bswap32(v);
    } else {
        return __builtin_bswap64(v);
    }
}

/* ---- integers ---------------------------------------------------------- */

/* T: the C type of the code; Swapped: the memory holds big-endian data. */
template <typename T, bool Swapped> struct IntCode {
    using U = std::make_unsigned_t<T>;
    // Number of value bits in T, for example 16 for a 2-byte type.
    static constexpr int width = 8 * sizeof(T);

    // Yields the stored value in native order, so the bit-field arithmetic in get and set is the
    // same for both byte orders: offsets count from the least significant bit of this value, not
    // of the raw memory.
    static U read_unit(const void *p) {
        U v = load<U>(p);
        return Swapped ? byte_swap(v) : v;
    }
    static void write_unit(void *p, U v) { store<U>(p, Swapped ? byte_swap(v) : v); }

    // Converts the object into the unsigned twin of T and writes the whole unit. Only a failed
    // conversion is an error, and memory is untouched in that case. For a bit-field, size is not a
    // byte count but a packed pair: the width sits above bit 16 and the offset in the low 16 bits,
    // so width 3 at offset 2 arrives as 0x30002.
    static TalObject *set(void *ptr, TalObject *value, Tal_ssize_t size) {
        U v = 0;
        // The conversion fills exactly sizeof v bytes in native order, and the index flag also
        // admits objects that are not integers but offer an index conversion. The swap comes
        // later, in write_unit.
        if (TalLong_AsNativeBytes(value, &v, sizeof v,
                                  Tal_ASNATIVEBYTES_NATIVE_ENDIAN | Tal_ASNATIVEBYTES_ALLOW_INDEX) < 0) {
            return nullptr;
        }
        if (is_bitfield_size(size)) {
            unsigned bits = static_cast<unsigned>(size >> 16);
            unsigned offset = static_cast<unsigned>(size & 0xFFFF);
            // Shifting 2 by bits - 1, rather than 1 by bits, keeps a 64-bit field defined: 2 << 63
            // wraps to 0 and subtracting 1 gives all ones, whereas 1 << 64 would be undefined.
            // Width 3 gives (2 << 2) - 1 = 7. The width must be at least 1.
            U mask = static_cast<U>((static_cast<uint64_t>(2) << (bits - 1)) - 1);
            // Neighbouring bit-fields share this unit, so it is read first and their bits are
            // merged back. With width 3, offset 2, old 0xFF and new value 1, the result is (1 <<
            // 2) | (0xFF & ~0x1C) = 0xE7. Excess high bits of the new value are dropped by the
            // mask.
            U old = read_unit(ptr);
            v = static_cast<U>(((v & mask) << offset) | (old & ~static_cast<U>(mask << offset)));
        }
        write_unit(ptr, v);
        Tal_RETURN_NONE;
    }

    // Reads the unit and returns a new integer object. The size argument has the same packed form
    // as in set when it describes a bit-field; otherwise the width comes from T alone.
    static TalObject *get(void *ptr, Tal_ssize_t size) {
        U v = read_unit(ptr);
        if (is_bitfield_size(size)) {
            unsigned bits = static_cast<unsigned>(size >> 16);
            unsigned offset = static_cast<unsigned>(size & 0xFFFF);
            // Moves the top bit of the field to bit 63, discarding everything above it; the right
            // shift below then discards everything beneath it. Offset plus width must not exceed
            // 64, and the width must not be 0, or a shift count would be out of range.
            uint64_t wide = static_cast<uint64_t>(v) << (64 - offset - bits);
            if constexpr (std::is_signed_v<T>) {
                // The signed shift copies the field's top bit downwards. Width 3 at offset 2 in a
                // unit of 0x14 holds binary 101: the left shift is 59, the right shift 61, and the
                // result is -3. The unsigned branch gives 5 for the same bits.
                return TalLong_FromLongLong(static_cast<int64_t>(wide) >> (64 - bits));
            } else {
                return TalLong_FromUnsignedLongLong(wide >> (64 - bits));
            }
        }
        if constexpr (std::is_signed_v<T>) {
            // The unit is unsigned, so it must go back through T before widening; otherwise a
            // stored int8_t of -1 would read as 255.
            return TalLong_FromLongLong(static_cast<T>(v));
        } else {
            return TalLong_FromUnsignedLongLong(v);
        }
    }
};

/* ---- floating point ------------------------------------------------------- */

bool as_double(TalObject *value, double *out) {
    *out = TalFloat_AsDouble(value);
    // -1.0 is both a valid value and the error return, so the pending exception tells them apart.
    // Callers leave the target memory alone when this is false.
    return !(*out == -1.0 && TalErr_Occurred());
}

TalObject *f_set(void *ptr, TalObject *value, Tal_ssize_t) {
    double x;
    if (!as_double(value, &x)) return nullptr;
    store<float>(ptr, static_cast<float>(x));
    Tal_RETURN_NONE;
}
TalObject *f_get(void *ptr, Tal_ssize_t) { return TalFloat_FromDouble(load<float>(ptr)); }
TalObject *f_set_sw(void *ptr, TalObject *value, Tal_ssize_t) {
    double x;
    if (!as_double(value, &x)) return nullptr;
    // The last argument of 0 asks for big-endian output, so no separate byte swap is needed. The
    // getter passes the same 0 to read it back.
    if (TalFloat_Pack4(static_cast<float>(x), static_cast<char *>(ptr), 0) != 0) return nullptr;
    Tal_RETURN_NONE;
}
TalObject *f_get_sw(void *ptr, Tal_ssize_t) {
    return TalFloat_FromDouble(TalFloat_Unpack4(static_cast<const char *>(ptr), 0));
}

TalObject *d_set(void *ptr, TalObject *value, Tal_ssize_t) {
    double x;
    if (!as_double(value, &x)) return nullptr;
    store<double>(ptr, x);
    Tal_RETURN_NONE;
}
TalObject *d_get(void *ptr, Tal_ssize_t) { return TalFloat_FromDouble(load<double>(ptr)); }
TalObject *d_set_sw(void *ptr, TalObject *value, Tal_ssize_t) {
    double x;
    if (!as_double(value, &x)) return nullptr;
    if (TalFloat_Pack8(x, static_cast<char *>(ptr), 0) != 0) return nullptr;
    Tal_RETURN_NONE;
}
TalObject *d_get_sw(void *ptr, Tal_ssize_t) {
    return TalFloat_FromDouble(TalFloat_Unpack8(static_cast<const char *>(ptr), 0));
}

/* long double is the 80-bit x87 format in a 16-byte slot: the padding is
   zeroed first so that snapshots and pickles of the memory are stable. */
void store_long_double(void *ptr, double x) {
    memset(ptr, 0, sizeof(long double));
    long double value = static_cast<long double>(x);
    memcpy(ptr, &value, 10); /* the 80 significant bits; the rest stays zero */
}

TalObject *g_set(void *ptr, TalObject *value, Tal_ssize_t) {
    double x;
    if (!as_double(value, &x)) return nullptr;
    store_long_double(ptr, x);
    Tal_RETURN_NONE;
}
// The value is narrowed to double on the way out, so extra precision that C code left in the slot
// is lost.
TalObject *g_get(void *ptr, Tal_ssize_t) {
    return TalFloat_FromDouble(static_cast<double>(load<long double>(ptr)));
}

// The error signal is carried by the real part alone; an imaginary part of -1.0 means nothing
// special.
bool as_complex(TalObject *value, Tal_complex *out) {
    *out = TalComplex_AsCComplex(value);
    return !(out->real == -1.0 && TalErr_Occurred());
}

// Lays out the real part first and the imaginary part sizeof(T) bytes later, as C does for its
// complex types. Both parts are converted before either is written, so a failed conversion changes
// nothing.
template <typename T> TalObject *complex_set(void *ptr, TalObject *value, Tal_ssize_t) {
    Tal_complex c;
    if (!as_complex(value, &c)) return nullptr;
    char *p = static_cast<char *>(ptr);
    if constexpr (std::is_same_v<T, long double>) {
        // Each half goes through the helper so that its own padding is cleared too.
        store_long_double(p, c.real);
        store_long_double(p + sizeof(T), c.imag);
    } else {
        store<T>(p, static_cast<T>(c.real));
        store<T>(p + sizeof(T), static_cast<T>(c.imag));
    }
    Tal_RETURN_NONE;
}

template <typename T> TalObject *complex_get(void *ptr, Tal_ssize_t) {
    const char *p = static_cast<const char *>(ptr);
    return TalComplex_FromDoubles(static_cast<double>(load<T>(p)), static_cast<double>(load<T>(p + sizeof(T))));
}

/* ---- characters and booleans ------------------------------------------------ */

TalObject *c_set(void *ptr, TalObject *value, Tal_ssize_t) {
    const char *expected = "one character bytes, bytearray, or an integer in range(256) expected";
    if (TalBytes_Check(value)) {
        if (TalBytes_GET_SIZE(value) != 1) {
            return TalErr_Format(TalExc_TypeError, "%s, not bytes of length %zd", expected,
                                 TalBytes_GET_SIZE(value));
        }
        *static_cast<char *>(ptr) = TalBytes_AS_STRING(value)[0];
        Tal_RETURN_NONE;
    }
    if (TalByteArray_Check(value)) {
        if (TalByteArray_GET_SIZE(value) != 1) {
            return TalErr_Format(TalExc_TypeError, "%s, not bytearray of length %zd", expected,
                                 TalByteArray_GET_SIZE(value));
        }
        *static_cast<char *>(ptr) = TalByteArray_AS_STRING(value)[0];
        Tal_RETURN_NONE;
    }
    if (TalLong_Check(value)) {
        int overflow = 0;
        long long v = TalLong_AsLongLongAndOverflow(value, &overflow);
        // An integer too large for long long is reported through overflow rather than v, so both
        // are tested to give huge values the same message as 256 or -1.
        if (overflow != 0 || v < 0 || v > 255) {
            TalErr_Clear();
            return TalErr_Format(TalExc_TypeError, "integer not in range(256)");
        }
        *static_cast<char *>(ptr) = static_cast<char>(v);
        Tal_RETURN_NONE;
    }
    return TalErr_Format(TalExc_TypeError, "%s, not %T", expected, value);
}
// The length is fixed at 1, so a zero byte is returned as a one-byte object, not as an empty one.
TalObject *c_get(void *ptr, Tal_ssize_t) { return TalBytes_FromStringAndSize(static_cast<char *>(ptr), 1); }

TalObject *bool_set(void *ptr, TalObject *value, Tal_ssize_t) {
    // Truth testing may run code of the object and fail; a negative result means an exception is
    // already set.
    int truth = TalObject_IsTrue(value);
    if (truth < 0) return nullptr;
    *static_cast<unsigned char *>(ptr) = truth ? 1 : 0;
    Tal_RETURN_NONE;
}
TalObject *bool_get(void *ptr, Tal_ssize_t) { return TalBool_FromLong(*static_cast<unsigned char *>(ptr) != 0); }

TalObject *v_set(void *ptr, TalObject *value, Tal_ssize_t) {
    int truth = TalObject_IsTrue(value);
    if (truth < 0) return nullptr;
    // True is stored as -1, which is all 16 bits set (0xFFFF). The getter accepts any nonzero
    // value as true.
    store<int16_t>(ptr, truth ? -1 : 0);
    Tal_RETURN_NONE;
}
TalObject *v_get(void *ptr, Tal_ssize_t) { return TalBool_FromLong(load<int16_t>(ptr) != 0); }

TalObject *u_set(void *ptr, TalObject *value, Tal_ssize_t) {
    if (!TalUnicode_Check(value)) {
        return TalErr_Format(TalExc_TypeError, "a unicode character expected, not instance of %T", value);
    }
    // Room for two characters lets a longer string show itself: "ab" yields 2 and is refused, the
    // empty string yields 0 and is refused, and only a result of 1 is stored.
    wchar_t chars[2];
    Tal_ssize_t len = TalUnicode_AsWideChar(value, chars, 2);
    if (len != 1) {
        if (TalUnicode_GET_LENGTH(value) == 1) {
            return TalErr_Format(TalExc_TypeError,
                                 "the string %A cannot be converted to a single wchar_t character", value);
        }
        return TalErr_Format(TalExc_TypeError, "a unicode character expected, not a string of length %zd",
                             TalUnicode_GET_LENGTH(value));
    }
    store<wchar_t>(ptr, chars[0]);
    Tal_RETURN_NONE;
}
TalObject *u_get(void *ptr, Tal_ssize_t) {
    wchar_t c = load<wchar_t>(ptr);
    return TalUnicode_FromWideChar(&c, 1);
}

/* ---- character arrays and pointers ---------------------------------------------- */

TalObject *s_set(void *ptr, TalObject *value, Tal_ssize_t size) {
    if (!TalBytes_Check(value)) {
        return TalErr_Format(TalExc_TypeError, "expected bytes, %s found", Tal_TYPE(value)->tp_name);
    }
    const char *data = TalBytes_AS_STRING(value);
    Tal_ssize_t len = static_cast<Tal_ssize_t>(strlen(data));
    // The terminator is copied when it fits, and an exact fit is stored without one. With size 4,
    // "abc" writes 4 bytes including the zero, "abcd" writes 4 without it, and "abcde" is refused.
    // Bytes after the terminator keep their old content.
    if (len < size) {
        memcpy(ptr, data, len + 1);
    } else if (len == size) {
        memcpy(ptr, data, len);
    } else {
        return TalErr_Format(TalExc_ValueError, "bytes too long (%zd, maximum length %zd)", len, size);
    }
    Tal_RETURN_NONE;
}
TalObject *s_get(void *ptr, Tal_ssize_t size) {
    const char *p = static_cast<const char *>(ptr);
    // The search is bounded by size because a full array has no terminator.
    return TalBytes_FromStringAndSize(p, static_cast<Tal_ssize_t>(strnlen(p, static_cast<size_t>(size))));
}

// Works on an inline wide-character array, with size in bytes: 16 bytes hold 4 characters. Unlike
// s_set it returns a new reference to the value rather than None.
TalObject *U_set(void *ptr, TalObject *value, Tal_ssize_t size) {
    if (!TalUnicode_Check(value)) {
        return TalErr_Format(TalExc_TypeError, "unicode string expected instead of %s instance",
                             Tal_TYPE(value)->tp_name);
    }
    Tal_ssize_t capacity = size / static_cast<Tal_ssize_t>(sizeof(wchar_t));
    // Called without a buffer, this reports the needed length including the terminator, hence the
    // subtraction below. A string of exactly capacity characters is accepted and stored
    // unterminated.
    Tal_ssize_t len = TalUnicode_AsWideChar(value, nullptr, 0);
    if (len < 0) return nullptr;
    len -= 1;
    if (len > capacity) {
        return TalErr_Format(TalExc_ValueError, "string too long (%zd, maximum length %zd)", len, capacity);
    }
    if (TalUnicode_AsWideChar(value, static_cast<wchar_t *>(ptr), capacity) < 0) return nullptr;
    return Tal_NewRef(value);
}
TalObject *U_get(void *ptr, Tal_ssize_t size) {
    Tal_ssize_t capacity = size / static_cast<Tal_ssize_t>(sizeof(wchar_t));
    if (capacity <= 0) return TalUnicode_FromWideChar(L"", 0);
    const wchar_t *p = static_cast<const wchar_t *>(ptr);
    Tal_ssize_t len = 0;
    while (len < capacity && load<wchar_t>(p + len) != 0) ++len;
    /* the array may be unaligned inside a packed structure */
    wchar_t *copy = static_cast<wchar_t *>(TalMem_Malloc((len + 1) * sizeof(wchar_t)));
    if (copy == nullptr) return TalErr_NoMemory();
    memcpy(copy, p, len * sizeof(wchar_t));
    TalObject *result = TalUnicode_FromWideChar(copy, len);
    TalMem_Free(copy);
    return result;
}

// Keeps only the low 64 bits, so -1 becomes the all-ones address instead of an overflow error.
// Every result is a possible address, so failure is recognised only by a pending exception; none
// may be pending on entry.
bool address_of_int(TalObject *value, void **out) {
    *out = reinterpret_cast<void *>(static_cast<uintptr_t>(TalLong_AsUnsignedLongLongMask(value)));
    return !TalErr_Occurred();
}

// Stores a pointer for None, bytes or an integer address. The returned object matters: for bytes
// the memory now points into the object's own buffer without owning it, so the caller must keep
// the returned reference for as long as the pointer is used.
TalObject *z_set(void *ptr, TalObject *value, Tal_ssize_t) {
    if (value == Tal_None) {
        store<void *>(ptr, nullptr);
        Tal_RETURN_NONE;
    }
    if (TalBytes_Check(value)) {
        store<void *>(ptr, TalBytes_AS_STRING(value));
        return Tal_NewRef(value);
    }
    if (TalLong_Check(value)) {
        void *address;
        if (!address_of_int(value, &address)) return nullptr;
        store<void *>(ptr, address);
        Tal_RETURN_NONE;
    }
    return TalErr_Format(TalExc_TypeError, "bytes or integer address expected instead of %s instance",
                         Tal_TYPE(value)->tp_name);
}
TalObject *z_get(void *ptr, Tal_ssize_t) {
    const char *p = load<const char *>(ptr);
    if (p == nullptr) Tal_RETURN_NONE;
    // The length comes from the terminator alone, so a non-null pointer must lead to a
    // zero-terminated string. The result is a copy.
    return TalBytes_FromStringAndSize(p, static_cast<Tal_ssize_t>(strlen(p)));
}

// Capsule destructor for the buffer made in Z_set. The name must match the one given at creation,
// or the pointer lookup fails.
void free_wide_copy(TalObject *capsule) {
    TalMem_Free(TalCapsule_GetPointer(capsule, "_nativecall/cfield talmem"));
}

// Differs from z_set in that a string has no wide buffer to point into, so one is allocated and
// its lifetime tied to the capsule that is returned. Dropping that capsule frees the buffer and
// leaves the stored pointer dangling.
TalObject *Z_set(void *ptr, TalObject *value, Tal_ssize_t) {
    if (value == Tal_None) {
        store<void *>(ptr, nullptr);
        Tal_RETURN_NONE;
    }
    if (TalLong_Check(value)) {
        void *address;
        if (!address_of_int(value, &address)) return nullptr;
        store<void *>(ptr, address);
        Tal_RETURN_NONE;
    }
    if (!TalUnicode_Check(value)) {
        return TalErr_Format(TalExc_TypeError, "unicode string or integer address expected instead of %s instance",
                             Tal_TYPE(value)->tp_name);
    }
    wchar_t *copy = TalUnicode_AsWideCharString(value, nullptr);
    if (copy == nullptr) return nullptr;
    TalObject *keep = TalCapsule_New(copy, "_nativecall/cfield talmem", free_wide_copy);
    if (keep == nullptr) {
        // Without a capsule nothing owns the buffer yet, so it is released here. The pointer is
        // stored only after this point, so a failure leaves the memory as it was.
        TalMem_Free(copy);
        return nullptr;
    }
    store<void *>(ptr, copy);
    return keep;
}
TalObject *Z_get(void *ptr, Tal_ssize_t) {
    const wchar_t *p = load<const wchar_t *>(ptr);
    if (p == nullptr) Tal_RETURN_NONE;
    return TalUnicode_FromWideChar(p, static_cast<Tal_ssize_t>(wcslen(p)));
}

TalObject *P_set(void *ptr, TalObject *value, Tal_ssize_t) {
    if (value == Tal_None) {
        store<void *>(ptr, nullptr);
        Tal_RETURN_NONE;
    }
    if (!TalLong_Check(value)) {
        return TalErr_Format(TalExc_TypeError, "cannot be converted to pointer");
    }
    void *address;
    if (!address_of_int(value, &address)) return nullptr;
    store<void *>(ptr, address);
    Tal_RETURN_NONE;
}
// A null pointer reads back as None, not as the integer 0, mirroring what P_set accepts.
TalObject *P_get(void *ptr, Tal_ssize_t) {
    void *p = load<void *>(ptr);
    if (p == nullptr) Tal_RETURN_NONE;
    return TalLong_FromVoidPtr(p);
}

// The memory holds a borrowed pointer: the only new reference is the one returned, which the
// caller must keep while the slot is in use.
TalObject *O_set(void *ptr, TalObject *value, Tal_ssize_t) {
    store<TalObject *>(ptr, value);
    return Tal_NewRef(value);
}
TalObject *O_get(void *ptr, Tal_ssize_t) {
    TalObject *obj = load<TalObject *>(ptr);
    if (obj == nullptr) {
        // An exception that is already pending is kept, since it tells more than the generic
        // message.
        if (!TalErr_Occurred()) TalErr_SetString(TalExc_ValueError, "TalObject is NULL");
        return nullptr;
    }
    return Tal_NewRef(obj);
}

/* ---- the table -------------------------------------------------------------- */

constexpr const char kFieldCodes[] = "bBhHiIlLqQfdgFDGc?vusUzZPOX";
FieldDesc field_table[sizeof kFieldCodes - 1];
char type_codes[32];

// Installs native and swapped accessors for an integer code. The ffi type must have the same size
// and signedness as T, because the accessors take their width from T and not from the descriptor.
template <typename T> void fill_int(FieldDesc *d, ffi_type *type) {
    d->pffi_type = type;
    d->setfunc = IntCode<T, false>::set;
    d->getfunc = IntCode<T, false>::get;
    d->setfunc_swapped = IntCode<T, true>::set;
    d->getfunc_swapped = IntCode<T, true>::get;
}

// Codes filled without a swapped pair get null there, so users of the swapped functions must test
// for it.
void fill(FieldDesc *d, ffi_type *type, SetFunc set, GetFunc get, SetFunc set_sw = nullptr,
          GetFunc get_sw = nullptr) {
    d->pffi_type = type;
    d->setfunc = set;
    d->getfunc = get;
    d->setfunc_swapped = set_sw;
    d->getfunc_swapped = get_sw;
}

// For letters known to be in kFieldCodes only; any other would make strchr return null and the
// index meaningless. Runtime input goes through find_field_desc instead.
FieldDesc *slot(char code) { return &field_table[strchr(kFieldCodes, code) - kFieldCodes]; }

}  // namespace

// Must run before any lookup can succeed: until then the static table is zeroed and
// find_field_desc answers null for every code. Codes are set first, then the functions, then
// unavailable codes are cleared, and last the list of supported codes is built from the outcome.
void build_field_table() {
    static_assert(sizeof(wchar_t) == 4, "wide characters are 4 bytes here");
    static_assert(sizeof(long) == 8 && sizeof(void *) == 8, "an LP64 machine");
    // The bound leaves out the terminating zero of the string, which has no record.
    for (size_t i = 0; i + 1 < sizeof kFieldCodes; ++i) field_table[i].code = kFieldCodes[i];
    fill_int<int8_t>(slot('b'), &ffi_type_sint8);
    fill_int<uint8_t>(slot('B'), &ffi_type_uint8);
    fill_int<int16_t>(slot('h'), &ffi_type_sint16);
    fill_int<uint16_t>(slot('H'), &ffi_type_uint16);
    fill_int<int32_t>(slot('i'), &ffi_type_sint32);
    fill_int<uint32_t>(slot('I'), &ffi_type_uint32);
    fill_int<int64_t>(slot('l'), &ffi_type_sint64);
    fill_int<uint64_t>(slot('L'), &ffi_type_uint64);
    fill_int<int64_t>(slot('q'), &ffi_type_sint64);
    fill_int<uint64_t>(slot('Q'), &ffi_type_uint64);
    fill(slot('f'), &ffi_type_float, f_set, f_get, f_set_sw, f_get_sw);
    fill(slot('d'), &ffi_type_double, d_set, d_get, d_set_sw, d_get_sw);
    fill(slot('g'), &ffi_type_longdouble, g_set, g_get);
#ifdef FFI_TARGET_HAS_COMPLEX_TYPE
    fill(slot('F'), &ffi_type_complex_float, complex_set<float>, complex_get<float>);
    fill(slot('D'), &ffi_type_complex_double, complex_set<double>, complex_get<double>);
    fill(slot('G'), &ffi_type_complex_longdouble, complex_set<long double>, complex_get<long double>);
#endif
    fill(slot('c'), &ffi_type_sint8, c_set, c_get);
    /* the swapped pair of bool is the plain byte: it reads back an int */
    fill(slot('?'), &ffi_type_uint8, bool_set, bool_get, IntCode<uint8_t, false>::set,
         IntCode<uint8_t, false>::get);
    fill(slot('v'), &ffi_type_sint16, v_set, v_get);
    fill(slot('u'), &ffi_type_sint32, u_set, u_get);
    // The ffi type of the array codes is a pointer, though their accessors treat the memory as the
    // characters themselves; the extent therefore comes from the size argument, not from this
    // descriptor.
    fill(slot('s'), &ffi_type_pointer, s_set, s_get);
    fill(slot('U'), &ffi_type_pointer, U_set, U_get);
    fill(slot('z'), &ffi_type_pointer, z_set, z_get);
    fill(slot('Z'), &ffi_type_pointer, Z_set, Z_get);
    fill(slot('P'), &ffi_type_pointer, P_set, P_get);
    fill(slot('O'), &ffi_type_pointer, O_set, O_get);
    /* 'X' has no C type on this machine: its record stays empty */
    slot('X')->code = 0;
#ifndef FFI_TARGET_HAS_COMPLEX_TYPE
    // Without complex support these records have no functions, so their code is cleared to keep
    // lookups from returning them. This has to precede the loop below, which leaves out codes that
    // cannot be found.
    slot('F')->code = slot('D')->code = slot('G')->code = 0;
#endif

    std::string codes;
    for (const char *c = "cbBhHiIlLdDFGfuzZqQP"; *c != 0; ++c) {
        if (find_field_desc(c) != nullptr) codes += *c;
    }
    if (slot('X')->code != 0) codes += 'X';
    // These four are filled unconditionally above, so they need no test. The whole list is at most
    // 25 characters and fits type_codes with its terminator. The codes 's' and 'U' are not listed,
    // although find_field_desc does find them.
    codes += "Ov?g";
    snprintf(type_codes, sizeof type_codes, "%s", codes.c_str());
}

// Only the first character is examined. The result points into the static table and must not be
// freed; null means an unknown or unavailable code, and no exception is set.
const FieldDesc *find_field_desc(const char *code) {
    // The empty string needs its own test: strchr would match the terminator of kFieldCodes and
    // give an index one past the end of the table.
    if (code == nullptr || code[0] == 0) return nullptr;
    const char *at = strchr(kFieldCodes, code[0]);
    if (at == nullptr) return nullptr;
    const FieldDesc *d = &field_table[at - kFieldCodes];
    return d->code != 0 ? d : nullptr;
}

// Points to a static buffer that is empty until build_field_table has run.
const char *supported_type_codes() { return type_codes; }

}  // namespace nativecall
