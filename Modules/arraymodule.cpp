/* array: typed arrays of one machine type in one contiguous buffer.

   A static descriptor table gives each type code its item size, item
   conversions, a raw comparison and its buffer format. The array object
   keeps an over-allocated item buffer; every change of the item count goes
   through one resize routine, which refuses while buffer views are
   exported. Pickles carry the raw bytes with a machine format code (byte
   order, size, signedness) that _array_reconstructor decodes on any
   machine. The module state holds the array and iterator types, the
   cached reconstructor and interned names; exec registers the array type
   as a collections.abc.MutableSequence. Built by Modules/cmake/array.cmake;
   parsers in clinic/arraymodule.cpp.h. */
#include "Tal.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <limits>

namespace {

// Used as the dividend in the overflow tests: n > kSizeMax / itemsize is checked before n *
// itemsize is computed, because a signed product that overflows is undefined behaviour.
constexpr Tal_ssize_t kSizeMax = std::numeric_limits<Tal_ssize_t>::max();
constexpr bool kLittleMachine = std::endian::native == std::endian::little;
constexpr Tal_ssize_t kFileBlock = 64 * 1024;

// Per-module state, filled by ar_exec and released by ar_clear. The members are owned references;
// reconstructor stays null until the first pickling looks it up.
struct ArrayState {
    TalObject *array_type;
    TalObject *iter_type;
    TalObject *reconstructor;
    TalObject *str_read;
    TalObject *str_write;
    TalObject *str_dict;
    TalObject *str_iter;
};

// Declared ahead because the function pointers in ArrayDescr take an ArrayObject, while
// ArrayObject in turn points to an ArrayDescr.
struct ArrayObject;

// One row of behaviour per type code. Rows are compared by address: two arrays have the same kind
// exactly when their descr pointers are equal, so an array must point into kDescriptors and not at
// a copy of a row.
struct ArrayDescr {
    char typecode;
    int itemsize;
    // Boxes item i as a new object. It does not check i, so the caller must keep it within 0 to
    // size - 1. It may return null with an error set.
    TalObject *(*getitem)(ArrayObject *, Tal_ssize_t);
    // Converts and stores a value. An index of -1 converts and range-checks without storing, which
    // ar_insert_item uses to test a value before it grows the array.
    int (*setitem)(ArrayObject *, Tal_ssize_t, TalObject *);
    // Compares the first n items of two raw buffers and returns -1, 0 or 1. Null for f and d,
    // which sends array_richcompare to its item-by-item path.
    int (*compare)(const void *, const void *, Tal_ssize_t);
    const char *format;
    // Tells the integer codes apart from the text and floating-point ones, so that the machine
    // format decoder picks its target type among integers only.
    int is_integer;
    int is_signed;
};

// The array itself. Between operations size <= allocated holds, and items is null when nothing is
// allocated. Both counts are in items, not bytes.
struct ArrayObject {
    TalObject_HEAD
    Tal_ssize_t size;
    // Owned memory from the TalMem allocator. It may move on a resize, so a pointer into it must
    // not be kept across a call to ar_resize.
    char *items;
    // Capacity in items. It can exceed size, so that repeated appends do not reallocate on each
    // call.
    Tal_ssize_t allocated;
    // Set once in ar_new_array and not changed afterwards, which is why an iterator can keep a
    // copy of its getitem pointer.
    const ArrayDescr *descr;
    TalObject *weakrefs;
    // Number of buffer views now held. While it is above zero, ar_resize refuses a different size,
    // so that the address and length handed out stay valid.
    Tal_ssize_t exports;
};

// Iterator state: a position and a strong reference to the array. The array is read live, so items
// appended during the iteration are visited too.
struct ArrayIterObject {
    TalObject_HEAD
    Tal_ssize_t index;
    // Owned. Set to null once the iteration has run out, which marks the iterator as finished for
    // good.
    ArrayObject *array;
    TalObject *(*getitem)(ArrayObject *, Tal_ssize_t);
};

// The descriptor table gives u an item size of 4 and array_getbuffer exports it in the w format. A
// 2-byte wchar_t would break both.
static_assert(sizeof(wchar_t) == 4, "the u type code stores 4-byte wide characters");

// Declared early because ar_state_of_type needs its address. The definition at the end of the file
// must also sit in an unnamed namespace to be the same object.
extern TalModuleDef array_module;

ArrayState *ar_state(TalObject *module) { return static_cast<ArrayState *>(TalModule_GetState(module)); }

// Finds the state from a type that may be a subclass of array defined elsewhere: the lookup goes
// through the base types for one made by this module. Returns null with an error set when there is
// none.
ArrayState *ar_state_of_type(TalTypeObject *type) {
    TalObject *module = TalType_GetModuleByDef(type, &array_module);
    return module != nullptr ? ar_state(module) : nullptr;
}

// Accepts subclasses too. Code that passes this check may read the object as an ArrayObject.
bool ar_check(ArrayState *st, TalObject *op) {
    return TalObject_TypeCheck(op, reinterpret_cast<TalTypeObject *>(st->array_type));
}

template <typename T> T *ar_items(ArrayObject *a) { return reinterpret_cast<T *>(a->items); }

/* ------------------------------------------------- item conversion */

TalObject *ag_b(ArrayObject *a, Tal_ssize_t i) { return TalLong_FromLong(ar_items<signed char>(a)[i]); }
TalObject *ag_B(ArrayObject *a, Tal_ssize_t i) { return TalLong_FromLong(ar_items<unsigned char>(a)[i]); }
// The conversion can fail: frombytes and byteswap can leave any 32-bit pattern in the buffer, and
// a value above 0x10FFFF is not a code point. This is one reason why callers test getitem for
// null.
TalObject *ag_u(ArrayObject *a, Tal_ssize_t i) { return TalUnicode_FromOrdinal((int)ar_items<wchar_t>(a)[i]); }
TalObject *ag_w(ArrayObject *a, Tal_ssize_t i) { return TalUnicode_FromOrdinal((int)ar_items<Tal_UCS4>(a)[i]); }
TalObject *ag_h(ArrayObject *a, Tal_ssize_t i) { return TalLong_FromLong(ar_items<short>(a)[i]); }
TalObject *ag_H(ArrayObject *a, Tal_ssize_t i) { return TalLong_FromLong(ar_items<unsigned short>(a)[i]); }
TalObject *ag_i(ArrayObject *a, Tal_ssize_t i) { return TalLong_FromLong(ar_items<int>(a)[i]); }
TalObject *ag_I(ArrayObject *a, Tal_ssize_t i) { return TalLong_FromUnsignedLong(ar_items<unsigned int>(a)[i]); }
TalObject *ag_l(ArrayObject *a, Tal_ssize_t i) { return TalLong_FromLong(ar_items<long>(a)[i]); }
TalObject *ag_L(ArrayObject *a, Tal_ssize_t i) { return TalLong_FromUnsignedLong(ar_items<unsigned long>(a)[i]); }
TalObject *ag_q(ArrayObject *a, Tal_ssize_t i) { return TalLong_FromLongLong(ar_items<long long>(a)[i]); }
TalObject *ag_Q(ArrayObject *a, Tal_ssize_t i) {
    return TalLong_FromUnsignedLongLong(ar_items<unsigned long long>(a)[i]);
}
// Widens to double, so a value may read back differently from what was stored: 0.1 stored in an f
// array comes back as 0.10000000149011612.
TalObject *ag_f(ArrayObject *a, Tal_ssize_t i) { return TalFloat_FromDouble(ar_items<float>(a)[i]); }
TalObject *ag_d(ArrayObject *a, Tal_ssize_t i) { return TalFloat_FromDouble(ar_items<double>(a)[i]); }

/* Stores x at i unless i is -1 (a validation only). The conversion before
   it may have run Talvo code that shrank the array, so i is checked
   against the size as it is now. */
template <typename T> int ar_store(ArrayObject *a, Tal_ssize_t i, T x) {
    if (i >= 0) {
        if (i >= a->size) {
            TalErr_SetString(TalExc_IndexError, "array assignment index out of range");
            return -1;
        }
        ar_items<T>(a)[i] = x;
    }
    return 0;
}

/* The setters' own TypeError for a value of the wrong kind, raised before
   the runtime's conversion (whose own type errors would name the value's
   type instead). */
bool ar_integer_kind(TalObject *v) {
    // Accepts ints and objects that implement the index protocol. A float such as 1.0 fails here
    // instead of being truncated.
    if (TalIndex_Check(v)) {
        return true;
    }
    TalErr_SetString(TalExc_TypeError, "array item must be integer");
    return false;
}

bool ar_float_kind(TalObject *v) {
    // A value qualifies as a float, through its type's float conversion, or through the index
    // protocol. A str has none of these and gets the TypeError below.
    TalNumberMethods *nb = Tal_TYPE(v)->tp_as_number;
    if (TalFloat_Check(v) || (nb != nullptr && nb->nb_float != nullptr) || TalIndex_Check(v)) {
        return true;
    }
    TalErr_SetString(TalExc_TypeError, "array item must be float");
    return false;
}

int as_b(ArrayObject *a, Tal_ssize_t i, TalObject *v) {
    // Parsed as a short so that values just outside the char range reach the two tests below: 200
    // gives "greater than maximum". A value such as 70000 does not fit a short and already fails
    // in the parser.
    short x;
    if (!ar_integer_kind(v) || !TalArg_Parse(v, "h;array item must be integer", &x)) {
        return -1;
    }
    if (x < -128) {
        TalErr_SetString(TalExc_OverflowError, "signed char is less than minimum");
        return -1;
    }
    if (x > 127) {
        TalErr_SetString(TalExc_OverflowError, "signed char is greater than maximum");
        return -1;
    }
    return ar_store<signed char>(a, i, (signed char)x);
}

int as_B(ArrayObject *a, Tal_ssize_t i, TalObject *v) {
    unsigned char x;
    // There is no range test after this call because the b format itself rejects values outside 0
    // to 255.
    if (!ar_integer_kind(v) || !TalArg_Parse(v, "b;array item must be integer", &x)) {
        return -1;
    }
    return ar_store<unsigned char>(a, i, x);
}

int as_h(ArrayObject *a, Tal_ssize_t i, TalObject *v) {
    short x;
    if (!ar_integer_kind(v) || !TalArg_Parse(v, "h;array item must be integer", &x)) {
        return -1;
    }
    return ar_store<short>(a, i, x);
}

int as_H(ArrayObject *a, Tal_ssize_t i, TalObject *v) {
    // Parsed as an int, since a short could not hold the upper half of the range: 40000 is a valid
    // item but exceeds 32767.
    int x;
    if (!ar_integer_kind(v) || !TalArg_Parse(v, "i;array item must be integer", &x)) {
        return -1;
    }
    if (x < 0) {
        TalErr_SetString(TalExc_OverflowError, "unsigned short is less than minimum");
        return -1;
    }
    if (x > 65535) {
        TalErr_SetString(TalExc_OverflowError, "unsigned short is greater than maximum");
        return -1;
    }
    return ar_store<unsigned short>(a, i, (unsigned short)x);
}

int as_i(ArrayObject *a, Tal_ssize_t i, TalObject *v) {
    int x;
    if (!ar_integer_kind(v) || !TalArg_Parse(v, "i;array item must be integer", &x)) {
        return -1;
    }
    return ar_store<int>(a, i, x);
}

int as_l(ArrayObject *a, Tal_ssize_t i, TalObject *v) {
    long x;
    if (!ar_integer_kind(v) || !TalArg_Parse(v, "l;array item must be integer", &x)) {
        return -1;
    }
    return ar_store<long>(a, i, x);
}

int as_q(ArrayObject *a, Tal_ssize_t i, TalObject *v) {
    long long x;
    if (!ar_integer_kind(v) || !TalArg_Parse(v, "L;array item must be integer", &x)) {
        return -1;
    }
    return ar_store<long long>(a, i, x);
}

/* The index conversion of the unsigned codes I, L and Q. */
template <typename T, T (*Convert)(TalObject *)> int ar_unsigned_value(TalObject *v, T *out) {
    TalObject *n;
    // An int is used directly; anything else must go through the index protocol, which raises
    // TypeError for floats and strings. Both branches leave n as an owned reference, so one
    // release is enough.
    if (TalLong_Check(v)) {
        n = Tal_NewRef(v);
    } else {
        n = _TalNumber_Index(v);
        if (n == nullptr) {
            return -1;
        }
    }
    T x = Convert(n);
    Tal_DECREF(n);
    // All bits set is both the error marker and a legitimate value: 18446744073709551615 is a
    // valid Q item. Only a pending error tells the two apart.
    if (x == (T)-1 && TalErr_Occurred()) {
        return -1;
    }
    *out = x;
    return 0;
}

int as_I(ArrayObject *a, Tal_ssize_t i, TalObject *v) {
    // Read through the 8-byte unsigned long, so that 4294967296 arrives intact and is rejected by
    // the test below instead of wrapping to 0.
    unsigned long x;
    if (ar_unsigned_value<unsigned long, TalLong_AsUnsignedLong>(v, &x) < 0) {
        return -1;
    }
    if (x > std::numeric_limits<unsigned int>::max()) {
        TalErr_SetString(TalExc_OverflowError, "unsigned int is greater than maximum");
        return -1;
    }
    return ar_store<unsigned int>(a, i, (unsigned int)x);
}

int as_L(ArrayObject *a, Tal_ssize_t i, TalObject *v) {
    unsigned long x;
    if (ar_unsigned_value<unsigned long, TalLong_AsUnsignedLong>(v, &x) < 0) {
        return -1;
    }
    return ar_store<unsigned long>(a, i, x);
}

int as_Q(ArrayObject *a, Tal_ssize_t i, TalObject *v) {
    unsigned long long x;
    if (ar_unsigned_value<unsigned long long, TalLong_AsUnsignedLongLong>(v, &x) < 0) {
        return -1;
    }
    return ar_store<unsigned long long>(a, i, x);
}

int as_f(ArrayObject *a, Tal_ssize_t i, TalObject *v) {
    float x;
    if (!ar_float_kind(v) || !TalArg_Parse(v, "f;array item must be float", &x)) {
        return -1;
    }
    return ar_store<float>(a, i, x);
}

int as_d(ArrayObject *a, Tal_ssize_t i, TalObject *v) {
    double x;
    if (!ar_float_kind(v) || !TalArg_Parse(v, "d;array item must be float", &x)) {
        return -1;
    }
    return ar_store<double>(a, i, x);
}

// Raises the TypeError shared by the two text setters and returns -1, so that they can return its
// result directly. The message names the type of a non-string, or the length of a string that is
// not one character long.
int ar_not_a_character(TalObject *v) {
    if (!TalUnicode_Check(v)) {
        TalErr_Format(TalExc_TypeError, "array item must be a unicode character, not %T", v);
        return -1;
    }
    TalErr_Format(TalExc_TypeError, "array item must be a unicode character, not a string of length %zd",
                  TalUnicode_GetLength(v));
    return -1;
}

int as_u(ArrayObject *a, Tal_ssize_t i, TalObject *v) {
    if (!TalUnicode_Check(v)) {
        return ar_not_a_character(v);
    }
    // With a null target the call returns the number of wide characters needed, including the
    // terminator. One character therefore gives 2, and an empty string gives 1.
    Tal_ssize_t n = TalUnicode_AsWideChar(v, nullptr, 0);
    if (n == 2) {
        wchar_t w;
        // The size of 1 leaves no room for a terminator, so just the character is written to w.
        if (TalUnicode_AsWideChar(v, &w, 1) < 0) {
            return -1;
        }
        return ar_store<wchar_t>(a, i, w);
    }
    if (n < 0) {
        return -1;
    }
    if (TalUnicode_GetLength(v) == 1) {
        TalErr_Format(TalExc_TypeError, "string %A cannot be converted to a single wchar_t character", v);
        return -1;
    }
    return ar_not_a_character(v);
}

int as_w(ArrayObject *a, Tal_ssize_t i, TalObject *v) {
    // The order of the two tests matters: the length may be asked for only once v is known to be a
    // str.
    if (!TalUnicode_Check(v) || TalUnicode_GetLength(v) != 1) {
        return ar_not_a_character(v);
    }
    return ar_store<Tal_UCS4>(a, i, TalUnicode_READ_CHAR(v, 0));
}

// Compares values, not bytes. On a little-endian machine the h items 256 and 1 are stored as 00 01
// and 01 00, so a bytewise comparison would put 256 first. T must match the signedness of the item
// type for the same reason.
template <typename T> int ar_compare(const void *lhs, const void *rhs, Tal_ssize_t n) {
    const T *a = static_cast<const T *>(lhs);
    const T *b = static_cast<const T *>(rhs);
    for (Tal_ssize_t i = 0; i < n; i++) {
        if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
    }
    return 0;
}

// The row with type code 0 ends the loops that walk this table. Row order matters in
// ar_decode_machine_format, where the last matching integer row wins. The floating-point rows have
// no compare function because a NaN is unequal to everything, and ar_compare would report it as
// greater.
const ArrayDescr kDescriptors[] = {
    {'b', 1, ag_b, as_b, ar_compare<signed char>, "b", 1, 1},
    {'B', 1, ag_B, as_B, ar_compare<unsigned char>, "B", 1, 0},
    {'u', 4, ag_u, as_u, ar_compare<int32_t>, "u", 0, 0},
    {'w', 4, ag_w, as_w, ar_compare<uint32_t>, "w", 0, 0},
    {'h', 2, ag_h, as_h, ar_compare<short>, "h", 1, 1},
    {'H', 2, ag_H, as_H, ar_compare<unsigned short>, "H", 1, 0},
    {'i', 4, ag_i, as_i, ar_compare<int>, "i", 1, 1},
    {'I', 4, ag_I, as_I, ar_compare<unsigned int>, "I", 1, 0},
    {'l', 8, ag_l, as_l, ar_compare<long>, "l", 1, 1},
    {'L', 8, ag_L, as_L, ar_compare<unsigned long>, "L", 1, 0},
    {'q', 8, ag_q, as_q, ar_compare<long long>, "q", 1, 1},
    {'Q', 8, ag_Q, as_Q, ar_compare<unsigned long long>, "Q", 1, 0},
    {'f', 4, ag_f, as_f, nullptr, "f", 0, 0},
    {'d', 8, ag_d, as_d, nullptr, "d", 0, 0},
    {0, 0, nullptr, nullptr, nullptr, nullptr, 0, 0},
};

// Takes an int so that a code point outside the char range can be passed in and simply matches no
// row. Zero also returns null, since the loop stops at the end row before comparing it.
const ArrayDescr *ar_find_descr(int typecode) {
    for (const ArrayDescr *d = kDescriptors; d->typecode != 0; d++) {
        if (d->typecode == typecode) {
            return d;
        }
    }
    return nullptr;
}

/* ---------------------------------------------- machine formats */

struct MachineFormat {
    // Size in bytes of one stored item. It is the divisor that turns a pickle's byte count into an
    // item count.
    int size;
    bool is_signed;
    bool big_endian;
};

// These numbers are written into pickles, so an existing one must keep its meaning. For the float
// and text formats the big-endian code is the little-endian code plus one, which
// ar_own_machine_format relies on.
enum : int {
    MF_UNSIGNED_INT8 = 0,
    MF_SIGNED_INT8 = 1,
    MF_IEEE_754_FLOAT_LE = 14,
    MF_IEEE_754_DOUBLE_LE = 16,
    MF_UTF16_LE = 18,
    MF_UTF16_BE = 19,
    MF_UTF32_LE = 20,
    MF_UTF32_BE = 21,
    MF_UNKNOWN = -1,
};

// Indexed by format code, so the order of rows is fixed. Codes 2 to 13 cover the integer sizes 2,
// 4 and 8: for each size unsigned comes before signed, and little-endian before big-endian. Code
// 9, for example, is a 4-byte signed big-endian integer.
constexpr MachineFormat kMachineFormats[] = {
    {1, false, false}, {1, true, false}, {2, false, false}, {2, false, true}, {2, true, false},  {2, true, true},
    {4, false, false}, {4, false, true}, {4, true, false},  {4, true, true},  {8, false, false}, {8, false, true},
    {8, true, false},  {8, true, true},  {4, false, false}, {4, false, true}, {8, false, false}, {8, false, true},
    {4, false, false}, {4, false, true}, {8, false, false}, {8, false, true},
};
constexpr int kMachineFormatCount = sizeof kMachineFormats / sizeof kMachineFormats[0];

/* The code of this machine's own layout of a type code's items. */
int ar_own_machine_format(char typecode) {
    const ArrayDescr *d = ar_find_descr(typecode);
    if (d == nullptr) {
        return MF_UNKNOWN;
    }
    // Added to a little-endian code to reach its big-endian neighbour: an f array has format 14 on
    // a little-endian machine and 15 on a big-endian one.
    int order = kLittleMachine ? 0 : 1;
    switch (typecode) {
    case 'f':
        return MF_IEEE_754_FLOAT_LE + order;
    case 'd':
        return MF_IEEE_754_DOUBLE_LE + order;
    case 'u':
    case 'w':
        return MF_UTF32_LE + order;
    default:
        break;
    }
    // Single bytes have no byte order, so the codes 0 and 1 are handled apart from the search
    // below.
    if (d->itemsize == 1) {
        return d->is_signed ? MF_SIGNED_INT8 : MF_UNSIGNED_INT8;
    }
    // Searches the multi-byte integer rows for the same size, sign and byte order. On a
    // little-endian machine h gives 4 and i gives 8, while l and q both give 12, since both are
    // 8-byte signed integers.
    for (int code = 2; code <= 13; code++) {
        const MachineFormat &mf = kMachineFormats[code];
        if (mf.size == d->itemsize && mf.is_signed == (d->is_signed != 0) && mf.big_endian == !kLittleMachine) {
            return code;
        }
    }
    return MF_UNKNOWN;
}

/* ------------------------------------------------ storage primitives */

ArrayObject *ar_new_array(TalTypeObject *type, Tal_ssize_t n, const ArrayDescr *descr) {
    if (n < 0) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    // Dividing the limit avoids computing a byte count that might overflow. With 8-byte items the
    // largest n that passes is kSizeMax / 8.
    if (n > kSizeMax / descr->itemsize) {
        TalErr_NoMemory();
        return nullptr;
    }
    auto *a = reinterpret_cast<ArrayObject *>(type->tp_alloc(type, 0));
    if (a == nullptr) {
        return nullptr;
    }
    // The fields are set before the item buffer is requested, so that the object can be released
    // through the normal dealloc if that request fails.
    a->size = n;
    a->allocated = n;
    a->descr = descr;
    a->weakrefs = nullptr;
    a->exports = 0;
    // Stays null for an empty array; the later code accepts a null buffer together with a size of
    // zero.
    a->items = nullptr;
    if (n > 0) {
        // The memory is not initialised. A caller that asks for n items must fill them before the
        // array becomes visible to other code.
        a->items = static_cast<char *>(TalMem_Malloc((size_t)(n * descr->itemsize)));
        if (a->items == nullptr) {
            // The object is destroyed with items still null, which the free in array_dealloc
            // accepts.
            Tal_DECREF(a);
            TalErr_NoMemory();
            return nullptr;
        }
    }
    return a;
}

int ar_resize(ArrayObject *a, Tal_ssize_t n) {
    // A request for the current size passes even while views exist, because it cannot move the
    // buffer: it ends in the in-place branch below or, for an empty array without a buffer, in the
    // n == 0 branch.
    if (a->exports > 0 && n != a->size) {
        TalErr_SetString(TalExc_BufferError, "cannot resize an array that is exporting buffers");
        return -1;
    }
    // Stays in place when the capacity suffices and fewer than 16 items go away. From 40 items
    // with room for 100, going to 30 keeps the buffer, since 40 < 46; going to 20 does not, since
    // 40 < 36 is false, and it reallocates to 28 items.
    if (a->allocated >= n && a->size < n + 16 && a->items != nullptr) {
        a->size = n;
        return 0;
    }
    // Frees the buffer instead of asking the allocator for zero bytes, so that a null items
    // pointer goes with a capacity of zero.
    if (n == 0) {
        TalMem_Free(a->items);
        a->items = nullptr;
        a->size = 0;
        a->allocated = 0;
        return 0;
    }
    /* Worked out unsigned: near the largest item count the signed sum
       would overflow. */
    size_t capacity_u = (size_t)n + (size_t)(n >> 4) + (a->size < 8 ? 3 : 7);
    if (capacity_u > (size_t)(kSizeMax / a->descr->itemsize)) {
        TalErr_NoMemory();
        return -1;
    }
    auto capacity = (Tal_ssize_t)capacity_u;
    char *items = static_cast<char *>(TalMem_Realloc(a->items, (size_t)(capacity * a->descr->itemsize)));
    // On failure the old block is still owned by the array and nothing has been updated, so the
    // array keeps its previous items.
    if (items == nullptr) {
        TalErr_NoMemory();
        return -1;
    }
    a->items = items;
    a->size = n;
    a->allocated = capacity;
    return 0;
}

int ar_insert_item(ArrayObject *a, Tal_ssize_t where, TalObject *v) {
    // Converts the value once without storing it, so that an unsuitable value raises its error
    // before the array is grown or its items are shifted.
    if (a->descr->setitem(a, -1, v) < 0) {
        return -1;
    }
    // Read after the conversion above, which may have run Talvo code that changed the size.
    Tal_ssize_t n = a->size;
    if (ar_resize(a, n + 1) < 0) {
        return -1;
    }
    // A negative position counts from the end of the old size: with 5 items -1 becomes 4, and -9
    // is clamped to 0.
    if (where < 0) {
        where += n;
        if (where < 0) {
            where = 0;
        }
    }
    // A position past the end appends instead of failing.
    if (where > n) {
        where = n;
    }
    int itemsize = a->descr->itemsize;
    if (where != n) {
        // Opens a gap of one item. Source and destination overlap, so memmove is required.
        std::memmove(a->items + (where + 1) * itemsize, a->items + where * itemsize,
                     (size_t)((n - where) * itemsize));
    }
    // Converts the value a second time, now storing it in the gap. The setter checks the position
    // against the size at that moment.
    return a->descr->setitem(a, where, v);
}

int ar_delete_range(ArrayObject *a, Tal_ssize_t lo, Tal_ssize_t hi) {
    // Brings both bounds into 0 <= lo <= hi <= size, so that the move below stays inside the
    // buffer whatever the caller passed.
    lo = lo < 0 ? 0 : (lo > a->size ? a->size : lo);
    hi = hi < lo ? lo : (hi > a->size ? a->size : hi);
    Tal_ssize_t d = hi - lo;
    // ar_resize would refuse as well, but only after the items had been shifted. Testing first
    // leaves the array and the views on it unchanged.
    if (d > 0 && a->exports > 0) {
        TalErr_SetString(TalExc_BufferError, "cannot resize an array that is exporting buffers");
        return -1;
    }
    if (d > 0) {
        int itemsize = a->descr->itemsize;
        // Closes the gap by moving the tail down. Deleting [1, 3) from 5 items moves items 3 and 4
        // to positions 1 and 2, and the resize then drops the last two.
        std::memmove(a->items + lo * itemsize, a->items + hi * itemsize, (size_t)((a->size - hi) * itemsize));
        if (ar_resize(a, a->size - d) < 0) {
            return -1;
        }
    }
    return 0;
}

ArrayObject *ar_copy_range(ArrayState *st, ArrayObject *a, Tal_ssize_t lo, Tal_ssize_t hi) {
    lo = lo < 0 ? 0 : (lo > a->size ? a->size : lo);
    hi = hi < lo ? lo : (hi > a->size ? a->size : hi);
    // The result has the plain array type even when a is an instance of a subclass. Slices and
    // copies go through here, so they lose the subclass.
    ArrayObject *r = ar_new_array(reinterpret_cast<TalTypeObject *>(st->array_type), hi - lo, a->descr);
    // An empty range skips the copy, since the items pointers may then be null.
    if (r != nullptr && hi > lo) {
        std::memcpy(r->items, a->items + lo * a->descr->itemsize, (size_t)((hi - lo) * a->descr->itemsize));
    }
    return r;
}

// Releases a buffer view when it goes out of scope, so that the early returns of
// ar_append_from_buffer need no cleanup of their own. held must be set only after the buffer was
// obtained, because a failed request leaves nothing to release.
struct ArView {
    Tal_buffer view{};
    bool held = false;
    ~ArView() {
        if (held) {
            TalBuffer_Release(&view);
        }
    }
};

int ar_append_from_buffer(ArrayObject *a, TalObject *obj) {
    ArView buffer;
    if (TalObject_GetBuffer(obj, &buffer.view, TalBUF_SIMPLE) < 0) {
        return -1;
    }
    buffer.held = true;
    // Accepts sources made of single bytes only. Another array of 4-byte items is refused here,
    // although its memory could be read as bytes.
    if (buffer.view.itemsize != 1) {
        TalErr_SetString(TalExc_TypeError, "a bytes-like object is required");
        return -1;
    }
    int itemsize = a->descr->itemsize;
    Tal_ssize_t len = buffer.view.len;
    // A partial item cannot be stored: for 4-byte items 12 bytes append 3 items, while 10 bytes
    // raise ValueError and append nothing.
    if (len % itemsize != 0) {
        TalErr_SetString(TalExc_ValueError, "bytes length not a multiple of item size");
        return -1;
    }
    Tal_ssize_t n = len / itemsize;
    Tal_ssize_t old = a->size;
    if (n > kSizeMax - old || old + n > kSizeMax / itemsize) {
        TalErr_NoMemory();
        return -1;
    }
    // If obj is the array itself, the view held above counts as an export and the growth raises
    // BufferError, so the source memory cannot move under the copy.
    if (ar_resize(a, old + n) < 0) {
        return -1;
    }
    if (len > 0) {
        std::memcpy(a->items + old * itemsize, buffer.view.buf, (size_t)len);
    }
    return 0;
}

int ar_extend_from_iterable(ArrayObject *a, TalObject *iterable) {
    TalObject *it = TalObject_GetIter(iterable);
    if (it == nullptr) {
        return -1;
    }
    TalObject *v;
    while ((v = TalIter_Next(it)) != nullptr) {
        // The size is read again for each item because the iterator may itself change the array.
        // Items appended before a failure stay in the array.
        if (ar_insert_item(a, a->size, v) < 0) {
            Tal_DECREF(v);
            Tal_DECREF(it);
            return -1;
        }
        Tal_DECREF(v);
    }
    Tal_DECREF(it);
    // A null from the iterator means either the end or an error, so only the pending error can
    // tell which one stopped the loop.
    return TalErr_Occurred() ? -1 : 0;
}

/* Appends the items of a same-kind array (counted before growing, so an
   array extended by itself doubles). */
int ar_extend_from_array(ArrayObject *a, ArrayObject *b) {
    // Kinds must match exactly because the raw bytes are copied without conversion. Even l and q,
    // which have the same size and sign here, are different rows.
    if (a->descr != b->descr) {
        TalErr_SetString(TalExc_TypeError, "can only extend with array of same kind");
        return -1;
    }
    Tal_ssize_t old = a->size, n = b->size;
    int itemsize = a->descr->itemsize;
    if (n > kSizeMax - old || old + n > kSizeMax / itemsize) {
        TalErr_NoMemory();
        return -1;
    }
    if (ar_resize(a, old + n) < 0) {
        return -1;
    }
    if (n > 0) {
        // b->items is read after the resize on purpose: when b is a, the buffer may have moved.
        // The source, the first n items, and the destination behind them do not overlap.
        std::memcpy(a->items + old * itemsize, b->items, (size_t)(n * itemsize));
    }
    return 0;
}

TalObject *ar_tolist(ArrayObject *a) {
    TalObject *list = TalList_New(a->size);
    if (list == nullptr) {
        return nullptr;
    }
    for (Tal_ssize_t i = 0; i < a->size; i++) {
        TalObject *v = a->descr->getitem(a, i);
        if (v == nullptr) {
            // The list may be dropped half filled, because slots that were not set yet are null.
            Tal_DECREF(list);
            return nullptr;
        }
        // Hands the new reference over to the list, so v is not released here.
        TalList_SET_ITEM(list, i, v);
    }
    return list;
}

TalObject *ar_tobytes(ArrayObject *a) {
    if (a->size > kSizeMax / a->descr->itemsize) {
        return TalErr_NoMemory();
    }
    return TalBytes_FromStringAndSize(a->items, a->size * a->descr->itemsize);
}

/* The w items as a str; the machine's order is given explicitly so that a
   leading U+FEFF is kept as an item, not taken for a byte-order mark. */
TalObject *ar_ucs4_to_str(ArrayObject *a) {
    int byteorder = kLittleMachine ? -1 : 1;
    return TalUnicode_DecodeUTF32(a->items, a->size * 4, nullptr, &byteorder);
}

}  // namespace

/*[parser declaration]
module array
class array.array "ArrayObject *" ""
class array.arrayiterator "ArrayIterObject *" ""
[end of parser declaration]*/

#include "clinic/arraymodule.cpp.h"

/* ------------------------------------------------------ constructor */

static TalObject *ar_make(ArrayState *st, TalTypeObject *type, int c, TalObject *initial) {
    // Lets audit hooks see the type code and the initializer, and veto the creation, before
    // anything is allocated.
    if (TalSys_Audit("array.__new__", "CO", c, initial != nullptr ? initial : Tal_None) < 0) {
        return nullptr;
    }
    if (c == 'u' && TalErr_WarnEx(TalExc_DeprecationWarning,
                                  "The 'u' type code is deprecated and will be removed in Talvo 3.16", 1) < 0) {
        return nullptr;
    }
    bool text_code = c == 'u' || c == 'w';
    // For the numeric codes a str and an array of u or w are refused up front, so the error names
    // the actual mismatch instead of complaining about a single item. The text codes skip this
    // block: a w array can be built from a u array by iterating it.
    if (initial != nullptr && !text_code) {
        if (TalUnicode_Check(initial)) {
            TalErr_Format(TalExc_TypeError, "cannot use a str to initialize an array with typecode '%c'", c);
            return nullptr;
        }
        if (ar_check(st, initial)) {
            char ic = reinterpret_cast<ArrayObject *>(initial)->descr->typecode;
            if (ic == 'u' || ic == 'w') {
                TalErr_Format(TalExc_TypeError,
                              "cannot use a unicode array to initialize an array with typecode '%c'", c);
                return nullptr;
            }
        }
    }
    TalObject *it = nullptr;
    // Decides between direct handling and iteration. Lists, tuples, bytes, bytearrays, a str for a
    // text code and an array of the same code are handled directly below. Anything else is
    // iterated, for example an h array given to an i array, so its items pass through the setter's
    // range check.
    if (initial != nullptr &&
        !(TalList_Check(initial) || TalByteArray_Check(initial) || TalBytes_Check(initial) ||
          TalTuple_Check(initial) || (text_code && TalUnicode_Check(initial)) ||
          (ar_check(st, initial) && c == reinterpret_cast<ArrayObject *>(initial)->descr->typecode))) {
        it = TalObject_GetIter(initial);
        if (it == nullptr) {
            return nullptr;
        }
        // From here on exactly one source is left: either initial or it. The branches below rely
        // on that.
        initial = nullptr;
    }
    const ArrayDescr *descr = ar_find_descr(c);
    if (descr == nullptr) {
        // The iterator was created before the type code was looked up, so it has to be released on
        // this path as well.
        Tal_XDECREF(it);
        TalErr_SetString(TalExc_ValueError, "bad typecode (must be b, B, u, w, h, H, i, I, l, L, q, Q, f or d)");
        return nullptr;
    }
    Tal_ssize_t len = 0;
    if (initial != nullptr && (TalList_Check(initial) || TalTuple_Check(initial) || ar_check(st, initial))) {
        len = TalObject_Size(initial);
        if (len < 0) {
            Tal_XDECREF(it);
            return nullptr;
        }
    }
    ArrayObject *a = ar_new_array(type, len, descr);
    if (a == nullptr) {
        Tal_XDECREF(it);
        return nullptr;
    }
    auto *op = reinterpret_cast<TalObject *>(a);
    if (initial != nullptr) {
        int rc = 0;
        if (TalList_Check(initial) || TalTuple_Check(initial)) {
            for (Tal_ssize_t i = 0; i < len && rc == 0; i++) {
                TalObject *v = TalSequence_GetItem(initial, i);
                if (v == nullptr) {
                    rc = -1;
                    break;
                }
                // Converting an item may run Talvo code, so the size is compared again on each
                // round instead of relying on len.
                if (i >= a->size) {
                    TalErr_SetString(TalExc_IndexError, "array assignment index out of range");
                    rc = -1;
                } else {
                    rc = descr->setitem(a, i, v);
                }
                Tal_DECREF(v);
            }
        } else if (TalByteArray_Check(initial) || TalBytes_Check(initial)) {
            rc = ar_append_from_buffer(a, initial);
        } else if (TalUnicode_Check(initial) && c == 'u') {
            Tal_ssize_t n;
            // The returned block becomes the item buffer without a copy. It has to come from the
            // TalMem allocator, since ar_resize and array_dealloc later reallocate or free it as
            // such.
            wchar_t *w = TalUnicode_AsWideCharString(initial, &n);
            if (w == nullptr) {
                rc = -1;
            } else if (n == 0) {
                // An empty string keeps items null and frees the block that holds just a
                // terminator.
                TalMem_Free(w);
            } else {
                a->items = reinterpret_cast<char *>(w);
                // n leaves out the terminator, so the slot behind the last item is not counted as
                // capacity.
                a->size = a->allocated = n;
            }
        } else if (TalUnicode_Check(initial) && c == 'w') {
            Tal_UCS4 *u = TalUnicode_AsUCS4Copy(initial);
            if (u == nullptr) {
                rc = -1;
            } else {
                Tal_ssize_t n = TalUnicode_GetLength(initial);
                if (n == 0) {
                    TalMem_Free(u);
                } else {
                    // The same hand-over as for u: the copy of the code points becomes the item
                    // buffer and now belongs to the array.
                    a->items = reinterpret_cast<char *>(u);
                    a->size = a->allocated = n;
                }
            }
        } else if (ar_check(st, initial) && len > 0) {
            std::memcpy(a->items, reinterpret_cast<ArrayObject *>(initial)->items,
                        (size_t)(len * descr->itemsize));
        }
        if (rc < 0) {
            Tal_DECREF(op);
            return nullptr;
        }
    }
    if (it != nullptr) {
        // Appends one item at a time, since the length of an arbitrary iterable is not known in
        // advance. On failure the partly filled array is discarded.
        int rc = ar_extend_from_iterable(a, it);
        Tal_DECREF(it);
        if (rc < 0) {
            Tal_DECREF(op);
            return nullptr;
        }
    }
    return op;
}

static TalObject *array_new(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    ArrayState *st = ar_state_of_type(type);
    if (st == nullptr) {
        return nullptr;
    }
    auto *array_type = reinterpret_cast<TalTypeObject *>(st->array_type);
    // Keywords are refused for array and for subclasses that inherit its init. A subclass with its
    // own __init__ may take keyword arguments; they reach this function too and are ignored here.
    if ((type == array_type || type->tp_init == array_type->tp_init) && !_TalArg_NoKeywords("array.array", kwds)) {
        return nullptr;
    }
    int c;
    TalObject *initial = nullptr;
    // C yields the code point of a one-character string as an int. initial is a borrowed reference
    // and stays null when it is omitted, which differs from passing None: None is iterated and
    // raises TypeError.
    if (!TalArg_ParseTuple(args, "C|O:array", &c, &initial)) {
        return nullptr;
    }
    return ar_make(st, type, c, initial);
}

/* ------------------------------------------------ sequence behaviour */

static Tal_ssize_t array_length(TalObject *op) { return reinterpret_cast<ArrayObject *>(op)->size; }

static TalObject *array_item(TalObject *op, Tal_ssize_t i) {
    auto *a = reinterpret_cast<ArrayObject *>(op);
    // Negative positions are errors at this level. array_subscr adds the size to a negative index
    // before it calls this.
    if (i < 0 || i >= a->size) {
        TalErr_SetString(TalExc_IndexError, "array index out of range");
        return nullptr;
    }
    return a->descr->getitem(a, i);
}

static int array_ass_item(TalObject *op, Tal_ssize_t i, TalObject *v) {
    auto *a = reinterpret_cast<ArrayObject *>(op);
    if (i < 0 || i >= a->size) {
        TalErr_SetString(TalExc_IndexError, "array assignment index out of range");
        return -1;
    }
    // A null value is the runtime's way to ask for deletion, as in del a[i].
    if (v == nullptr) {
        return ar_delete_range(a, i, i + 1);
    }
    return a->descr->setitem(a, i, v);
}

static int array_contains(TalObject *op, TalObject *v) {
    auto *a = reinterpret_cast<ArrayObject *>(op);
    // The size is read again on each round because the comparison may run Talvo code that changes
    // the array. A match returns 1 and an error -1, both through the nonzero test below.
    for (Tal_ssize_t i = 0; i < a->size; i++) {
        TalObject *item = a->descr->getitem(a, i);
        if (item == nullptr) {
            return -1;
        }
        int cmp = TalObject_RichCompareBool(item, v, Tal_EQ);
        Tal_DECREF(item);
        if (cmp != 0) {
            return cmp;
        }
    }
    return 0;
}

static TalObject *array_concat(TalObject *op, TalObject *bb) {
    auto *a = reinterpret_cast<ArrayObject *>(op);
    ArrayState *st = ar_state_of_type(Tal_TYPE(op));
    if (st == nullptr) {
        return nullptr;
    }
    if (!ar_check(st, bb)) {
        TalErr_Format(TalExc_TypeError, "can only append array (not \"%.200s\") to array", Tal_TYPE(bb)->tp_name);
        return nullptr;
    }
    auto *b = reinterpret_cast<ArrayObject *>(bb);
    if (a->descr != b->descr) {
        TalErr_BadArgument();
        return nullptr;
    }
    // Guards just the sum of the two counts; ar_new_array then checks that the byte size fits as
    // well.
    if (a->size > kSizeMax - b->size) {
        return TalErr_NoMemory();
    }
    // The sum is a plain array, even when an operand is an instance of a subclass.
    ArrayObject *r = ar_new_array(reinterpret_cast<TalTypeObject *>(st->array_type), a->size + b->size, a->descr);
    if (r == nullptr) {
        return nullptr;
    }
    int itemsize = a->descr->itemsize;
    if (a->size > 0) {
        std::memcpy(r->items, a->items, (size_t)(a->size * itemsize));
    }
    if (b->size > 0) {
        std::memcpy(r->items + a->size * itemsize, b->items, (size_t)(b->size * itemsize));
    }
    return reinterpret_cast<TalObject *>(r);
}

static TalObject *array_repeat(TalObject *op, Tal_ssize_t n) {
    auto *a = reinterpret_cast<ArrayObject *>(op);
    ArrayState *st = ar_state_of_type(Tal_TYPE(op));
    if (st == nullptr) {
        return nullptr;
    }
    // A negative count gives an empty array, as for lists.
    if (n < 0) {
        n = 0;
    }
    if (a->size != 0 && n > kSizeMax / a->size) {
        return TalErr_NoMemory();
    }
    Tal_ssize_t count = a->size * n;
    ArrayObject *r = ar_new_array(reinterpret_cast<TalTypeObject *>(st->array_type), count, a->descr);
    if (r == nullptr) {
        return nullptr;
    }
    if (count > 0) {
        Tal_ssize_t block = a->size * a->descr->itemsize;
        // Fills the new buffer with copies of one block. Three h items repeated 4 times give a
        // block of 6 bytes and a total of 24 bytes.
        _TalBytes_Repeat(r->items, count * a->descr->itemsize, a->items, block);
    }
    return reinterpret_cast<TalObject *>(r);
}

static TalObject *array_inplace_concat(TalObject *op, TalObject *bb) {
    ArrayState *st = ar_state_of_type(Tal_TYPE(op));
    if (st == nullptr) {
        return nullptr;
    }
    if (!ar_check(st, bb)) {
        TalErr_Format(TalExc_TypeError, "can only extend array with array (not \"%.200s\")",
                      Tal_TYPE(bb)->tp_name);
        return nullptr;
    }
    if (ar_extend_from_array(reinterpret_cast<ArrayObject *>(op), reinterpret_cast<ArrayObject *>(bb)) < 0) {
        return nullptr;
    }
    // In-place operators must return the resulting object, so the same array goes back with a new
    // reference.
    return Tal_NewRef(op);
}

static TalObject *array_inplace_repeat(TalObject *op, Tal_ssize_t n) {
    auto *a = reinterpret_cast<ArrayObject *>(op);
    // An empty array or a factor of 1 needs no work, and so also succeeds while views are
    // exported. Other factors change the size and go through the export check in ar_resize.
    if (a->size > 0 && n != 1) {
        if (n < 0) {
            n = 0;
        }
        int itemsize = a->descr->itemsize;
        if (a->size > kSizeMax / itemsize) {
            return TalErr_NoMemory();
        }
        Tal_ssize_t block = a->size * itemsize;
        // Once n * block is known to fit, the smaller product n * old passed to the resize fits
        // too.
        if (n > 0 && block > kSizeMax / n) {
            return TalErr_NoMemory();
        }
        Tal_ssize_t old = a->size;
        if (ar_resize(a, n * old) < 0) {
            return nullptr;
        }
        if (n > 0) {
            // After the resize the first block still holds the original items. It serves as the
            // source for filling the rest of the same buffer.
            _TalBytes_Repeat(a->items, n * block, a->items, block);
        }
    }
    return Tal_NewRef(op);
}

/* ---------------------------------------------------- subscripts */

static TalObject *array_subscr(TalObject *op, TalObject *item) {
    auto *a = reinterpret_cast<ArrayObject *>(op);
    if (TalIndex_Check(item)) {
        Tal_ssize_t i = TalNumber_AsSsize_t(item, TalExc_IndexError);
        if (i == -1 && TalErr_Occurred()) {
            return nullptr;
        }
        // Adds the size once: with 5 items -1 becomes 4, while -6 becomes -1 and is rejected by
        // array_item.
        if (i < 0) {
            i += a->size;
        }
        return array_item(op, i);
    }
    if (!TalSlice_Check(item)) {
        TalErr_SetString(TalExc_TypeError, "array indices must be integers");
        return nullptr;
    }
    ArrayState *st = ar_state_of_type(Tal_TYPE(op));
    if (st == nullptr) {
        return nullptr;
    }
    Tal_ssize_t start, stop, step;
    if (TalSlice_Unpack(item, &start, &stop, &step) < 0) {
        return nullptr;
    }
    // The bounds are fitted to the size only after unpacking, because unpacking may call an index
    // method that changes the array.
    Tal_ssize_t length = TalSlice_AdjustIndices(a->size, &start, &stop, step);
    // A contiguous slice is one block copy. An empty one passes start twice because its bounds may
    // look non-empty: on 5 items a[1:3:-1] has length 0 but start 1 and stop 3, which would
    // otherwise copy two items.
    if (step == 1 || length == 0) {
        return reinterpret_cast<TalObject *>(ar_copy_range(st, a, start, length == 0 ? start : stop));
    }
    ArrayObject *r = ar_new_array(reinterpret_cast<TalTypeObject *>(st->array_type), length, a->descr);
    if (r == nullptr) {
        return nullptr;
    }
    int itemsize = a->descr->itemsize;
    TalSliceWalk walk = TalSliceWalk_Start(start, step, length);
    // cur steps through the source while i counts the results. For a[::2] on 5 items, positions 0,
    // 2 and 4 are copied to 0, 1 and 2.
    for (Tal_ssize_t cur, i = 0; TalSliceWalk_Next(&walk, &cur); i++) {
        std::memcpy(r->items + i * itemsize, a->items + cur * itemsize, (size_t)itemsize);
    }
    return reinterpret_cast<TalObject *>(r);
}

static int array_ass_subscr(TalObject *op, TalObject *item, TalObject *value) {
    auto *self = reinterpret_cast<ArrayObject *>(op);
    ArrayState *st = ar_state_of_type(Tal_TYPE(op));
    if (st == nullptr) {
        return -1;
    }
    Tal_ssize_t start, stop, step, length;
    if (TalIndex_Check(item)) {
        Tal_ssize_t i = TalNumber_AsSsize_t(item, TalExc_IndexError);
        if (i == -1 && TalErr_Occurred()) {
            return -1;
        }
        if (i < 0) {
            i += self->size;
        }
        // Tested after the index conversion, which may have run code that changed the size.
        if (i < 0 || i >= self->size) {
            TalErr_SetString(TalExc_IndexError, "array assignment index out of range");
            return -1;
        }
        if (value != nullptr) {
            return self->descr->setitem(self, i, value);
        }
        // Deleting one item is carried on as deleting the slice [i, i + 1), so the code below
        // handles both.
        start = i;
        stop = i + 1;
        step = 1;
        length = 1;
    } else if (TalSlice_Check(item)) {
        if (TalSlice_Unpack(item, &start, &stop, &step) < 0) {
            return -1;
        }
        length = TalSlice_AdjustIndices(self->size, &start, &stop, step);
    } else {
        TalErr_SetString(TalExc_TypeError, "array indices must be integers");
        return -1;
    }

    ArrayObject *other = nullptr;
    Tal_ssize_t needed = 0;
    if (value != nullptr) {
        if (!ar_check(st, value)) {
            TalErr_Format(TalExc_TypeError, "can only assign array (not \"%.200s\") to array slice",
                          Tal_TYPE(value)->tp_name);
            return -1;
        }
        other = reinterpret_cast<ArrayObject *>(value);
        // Assigning an array to a slice of itself would read from memory that is being moved or
        // reallocated. It is done from a copy instead; the copy is a different object, so the
        // recursion ends after one step.
        if (other == self) {
            ArrayObject *copy = ar_copy_range(st, other, 0, other->size);
            if (copy == nullptr) {
                return -1;
            }
            int rc = array_ass_subscr(op, item, reinterpret_cast<TalObject *>(copy));
            Tal_DECREF(copy);
            return rc;
        }
        if (other->descr != self->descr) {
            TalErr_BadArgument();
            return -1;
        }
        // Number of items to put in. It stays 0 for a deletion, so deleting a slice and assigning
        // an empty array take the same path from here.
        needed = other->size;
    }
    // An empty slice may have its stop before its start, as in a[4:2]. Setting stop to start makes
    // the assignment an insertion at position 4.
    if ((step > 0 && stop < start) || (step < 0 && stop > start)) {
        stop = start;
    }
    // Checked before items are moved, so that a refused operation leaves the data intact.
    // Replacing a slice by the same nonzero number of items keeps the size and is allowed while
    // views exist.
    if ((needed == 0 || needed != length) && self->exports > 0) {
        TalErr_SetString(TalExc_BufferError, "cannot resize an array that is exporting buffers");
        return -1;
    }
    int itemsize = self->descr->itemsize;
    if (step == 1) {
        Tal_ssize_t old = self->size;
        if (length > needed) {
            // When shrinking, the tail moves down first, while the old buffer still holds all of
            // it. Replacing a[2:6] of 10 items by 1 item moves the 4 tail items from 6 to 3, and
            // then the size drops to 7.
            std::memmove(self->items + (start + needed) * itemsize, self->items + stop * itemsize,
                         (size_t)((old - stop) * itemsize));
            if (ar_resize(self, old + needed - length) < 0) {
                return -1;
            }
        } else if (length < needed) {
            // When growing, the resize has to come first to make room for the tail. Replacing
            // a[1:2] of 5 items by 3 items grows the size to 7 and then moves the 3 old tail items
            // from 2 to 4; old keeps the count from before the growth.
            if (ar_resize(self, old + needed - length) < 0) {
                return -1;
            }
            std::memmove(self->items + (start + needed) * itemsize, self->items + stop * itemsize,
                         (size_t)((old - stop) * itemsize));
        }
        if (needed > 0) {
            std::memcpy(self->items + start * itemsize, other->items, (size_t)(needed * itemsize));
        }
        return 0;
    }
    // Assigning an empty array to a stepped slice deletes the selected items, as del does. The
    // helper compacts the remaining items and returns the count to which the array is then cut.
    if (needed == 0) {
        return ar_resize(self, _TalSlice_DeleteItems(self->items, self->size, itemsize, start, step, length));
    }
    // The positions of a stepped slice are scattered, so it can only be replaced one for one.
    if (needed != length) {
        TalErr_Format(TalExc_ValueError, "attempt to assign array of size %zd to extended slice of size %zd",
                      needed, length);
        return -1;
    }
    TalSliceWalk walk = TalSliceWalk_Start(start, step, length);
    for (Tal_ssize_t cur, i = 0; TalSliceWalk_Next(&walk, &cur); i++) {
        std::memcpy(self->items + cur * itemsize, other->items + i * itemsize, (size_t)itemsize);
    }
    return 0;
}

/* ------------------------------------------------ comparison, repr */

static TalObject *array_richcompare(TalObject *v, TalObject *w, int op) {
    ArrayState *st = ar_state_of_type(Tal_TYPE(v));
    if (st == nullptr) {
        // The failed state lookup left an error pending. It is cleared because NotImplemented is a
        // normal result that lets the other operand try.
        TalErr_Clear();
        Tal_RETURN_NOTIMPLEMENTED;
    }
    if (!ar_check(st, v) || !ar_check(st, w)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    auto *va = reinterpret_cast<ArrayObject *>(v);
    auto *wa = reinterpret_cast<ArrayObject *>(w);
    // Arrays of different length can be neither equal nor ordered as equal, so == and != are
    // settled without reading an item. The ordering operators still have to look at the items.
    if (va->size != wa->size && (op == Tal_EQ || op == Tal_NE)) {
        return Tal_NewRef(op == Tal_EQ ? Tal_False : Tal_True);
    }
    if (va->descr == wa->descr && va->descr->compare != nullptr) {
        // Only the common prefix can be compared directly. If it is equal, r is 0 and control
        // falls through to the comparison of the sizes below.
        Tal_ssize_t common = va->size < wa->size ? va->size : wa->size;
        int r = va->descr->compare(va->items, wa->items, common);
        if (r != 0) {
            bool result = false;
            switch (op) {
            case Tal_LT:
                result = r < 0;
                break;
            case Tal_LE:
                result = r <= 0;
                break;
            case Tal_EQ:
                result = r == 0;
                break;
            case Tal_NE:
                result = r != 0;
                break;
            case Tal_GT:
                result = r > 0;
                break;
            case Tal_GE:
                result = r >= 0;
                break;
            default:
                Tal_RETURN_NOTIMPLEMENTED;
            }
            return TalBool_FromLong(result);
        }
    } else {
        // Used for arrays of different kinds and for floating-point items. Boxed objects are
        // compared, so an i array holding 1 equals a d array holding 1.0, and a NaN is unequal
        // even to the same item of the same array.
        for (Tal_ssize_t i = 0; i < va->size && i < wa->size; i++) {
            TalObject *vi = va->descr->getitem(va, i);
            if (vi == nullptr) {
                return nullptr;
            }
            TalObject *wi = wa->descr->getitem(wa, i);
            if (wi == nullptr) {
                Tal_DECREF(vi);
                return nullptr;
            }
            int eq = TalObject_RichCompareBool(vi, wi, Tal_EQ);
            if (eq == 1) {
                Tal_DECREF(vi);
                Tal_DECREF(wi);
                continue;
            }
            TalObject *res = nullptr;
            if (eq == 0) {
                if (op == Tal_EQ) {
                    res = Tal_NewRef(Tal_False);
                } else if (op == Tal_NE) {
                    res = Tal_NewRef(Tal_True);
                } else {
                    // The first pair that differs decides the ordering, and the result of
                    // comparing those two items is returned as it is.
                    res = TalObject_RichCompare(vi, wi, op);
                }
            }
            Tal_DECREF(vi);
            Tal_DECREF(wi);
            // When the equality test itself failed, eq is negative and res is still null, which
            // passes the pending error on.
            return res;
        }
    }
    // Reached when the shorter array is a prefix of the longer one, so the lengths decide: [1, 2]
    // is less than [1, 2, 0].
    Tal_ssize_t vs = va->size, ws = wa->size;
    bool result = false;
    switch (op) {
    case Tal_LT:
        result = vs < ws;
        break;
    case Tal_LE:
        result = vs <= ws;
        break;
    case Tal_EQ:
        result = vs == ws;
        break;
    case Tal_NE:
        result = vs != ws;
        break;
    case Tal_GT:
        result = vs > ws;
        break;
    case Tal_GE:
        result = vs >= ws;
        break;
    default:
        Tal_RETURN_NOTIMPLEMENTED;
    }
    return TalBool_FromLong(result);
}

static TalObject *array_repr(TalObject *op) {
    auto *a = reinterpret_cast<ArrayObject *>(op);
    // Uses the name of the actual type, so an instance of a subclass shows the subclass name.
    const char *name = _TalType_Name(Tal_TYPE(op));
    char c = a->descr->typecode;
    if (a->size == 0) {
        return TalUnicode_FromFormat("%s('%c')", name, c);
    }
    TalObject *v;
    // The text codes are shown as a string and the others as a list, for example array('w', 'ab')
    // and array('i', [1, 2]).
    if (c == 'u') {
        v = TalUnicode_FromWideChar(reinterpret_cast<wchar_t *>(a->items), a->size);
    } else if (c == 'w') {
        v = ar_ucs4_to_str(a);
    } else {
        v = ar_tolist(a);
    }
    if (v == nullptr) {
        return nullptr;
    }
    TalObject *s = TalUnicode_FromFormat("%s('%c', %R)", name, c, v);
    Tal_DECREF(v);
    return s;
}

/* ---------------------------------------------------- buffer export */

static int array_getbuffer(TalObject *op, Tal_buffer *view, int flags) {
    // Gives the view of an empty array a non-null address. Its length is 0, so the byte is not
    // part of the view's data.
    static char empty_items = 0;
    auto *a = reinterpret_cast<ArrayObject *>(op);
    if (view == nullptr) {
        TalErr_SetString(TalExc_BufferError, "array_buffer_getbuf: view==NULL argument is obsolete");
        return -1;
    }
    view->buf = a->items != nullptr ? a->items : &empty_items;
    // The view owns a reference, which keeps the array alive until the view is released.
    view->obj = Tal_NewRef(op);
    view->len = a->size * a->descr->itemsize;
    view->itemsize = a->descr->itemsize;
    view->readonly = 0;
    view->ndim = 1;
    // Points at the array's own size field instead of a copy. This works because ar_resize refuses
    // to change the size while exports is above zero.
    view->shape = (flags & TalBUF_ND) == TalBUF_ND ? &a->size : nullptr;
    // With one dimension of contiguous items the stride equals the item size, so the view's own
    // itemsize field serves as the strides array.
    view->strides = (flags & TalBUF_STRIDES) == TalBUF_STRIDES ? &view->itemsize : nullptr;
    view->suboffsets = nullptr;
    view->format = nullptr;
    view->internal = nullptr;
    if ((flags & TalBUF_FORMAT) == TalBUF_FORMAT) {
        /* wide characters are 4-byte code points here */
        view->format = const_cast<char *>(a->descr->typecode == 'u' ? "w" : a->descr->format);
    }
    // Counted last, once the view is complete. array_releasebuffer must undo it exactly once per
    // view, or the array could not be resized again.
    a->exports++;
    return 0;
}

static void array_releasebuffer(TalObject *op, Tal_buffer *) { reinterpret_cast<ArrayObject *>(op)->exports--; }

static int array_traverse(TalObject *op, visitproc visit, void *arg) {
    // The items are raw values and hold no references, so the type is the one object to report.
    Tal_VISIT(Tal_TYPE(op));
    return 0;
}

static void array_dealloc(TalObject *op) {
    auto *a = reinterpret_cast<ArrayObject *>(op);
    TalTypeObject *type = Tal_TYPE(op);
    // Untracked first, so that the collector cannot visit the object while it is being taken
    // apart.
    TalObject_GC_UnTrack(op);
    if (a->weakrefs != nullptr) {
        TalObject_ClearWeakRefs(op);
    }
    TalMem_Free(a->items);
    type->tp_free(op);
    // An instance of a heap type owns a reference to its type. It is released last because tp_free
    // is still read from the type just above.
    Tal_DECREF(type);
}

/* ---------------------------------------------------------- getters */

static TalObject *array_get_typecode(TalObject *op, void *) {
    return TalUnicode_FromOrdinal(reinterpret_cast<ArrayObject *>(op)->descr->typecode);
}

static TalObject *array_get_itemsize(TalObject *op, void *) {
    return TalLong_FromLong(reinterpret_cast<ArrayObject *>(op)->descr->itemsize);
}

/* ---------------------------------------------------------- methods */

/*[parser declaration]
array.array.append
    v: object
    /
Append new value v to the end of the array.
[end of parser declaration]*/
static TalObject *array_array_append_impl(ArrayObject *self, TalObject *v) {
    if (ar_insert_item(self, self->size, v) < 0) {
        return nullptr;
    }
    return Tal_NewRef(Tal_None);
}

/*[parser declaration]
array.array.buffer_info
Return a tuple (address, length) giving the current memory address and the length in items of the buffer used to hold array's contents.

The length should be multiplied by the itemsize attribute to calculate
the buffer length in bytes.
[end of parser declaration]*/
static TalObject *array_array_buffer_info_impl(ArrayObject *self) {
    // The address is a snapshot: an operation that resizes the array may move the buffer. An array
    // without a buffer reports 0.
    TalObject *address = TalLong_FromVoidPtr(self->items);
    if (address == nullptr) {
        return nullptr;
    }
    TalObject *length = TalLong_FromSsize_t(self->size);
    if (length == nullptr) {
        Tal_DECREF(address);
        return nullptr;
    }
    TalObject *t = TalTuple_Pack(2, address, length);
    Tal_DECREF(address);
    Tal_DECREF(length);
    return t;
}

static uint16_t ar_bswap(uint16_t x) { return __builtin_bswap16(x); }
static uint32_t ar_bswap(uint32_t x) { return __builtin_bswap32(x); }
static uint64_t ar_bswap(uint64_t x) { return __builtin_bswap64(x); }

// Works on the raw bits as unsigned integers, so floating-point items are swapped without being
// loaded as floats. Copying through memcpy avoids reading the buffer under an unrelated type. The
// h value 258, hex 0102, becomes 513, hex 0201.
template <typename T> static void ar_swap_items(char *p, Tal_ssize_t n) {
    for (Tal_ssize_t i = 0; i < n; i++, p += sizeof(T)) {
        T x;
        std::memcpy(&x, p, sizeof x);
        x = ar_bswap(x);
        std::memcpy(p, &x, sizeof x);
    }
}

/*[parser declaration]
array.array.byteswap
Byteswap all items of the array.

If the items in the array are not 1, 2, 4, or 8 bytes in size, RuntimeError is
raised.
[end of parser declaration]*/
static TalObject *array_array_byteswap_impl(ArrayObject *self) {
    // Swapping keeps the item count, so it also works while views are exported, and they see the
    // new values.
    switch (self->descr->itemsize) {
    case 1:
        break;
    case 2:
        ar_swap_items<uint16_t>(self->items, self->size);
        break;
    case 4:
        ar_swap_items<uint32_t>(self->items, self->size);
        break;
    case 8:
        ar_swap_items<uint64_t>(self->items, self->size);
        break;
    default:
        TalErr_SetString(TalExc_RuntimeError, "don't know how to byteswap this array type");
        return nullptr;
    }
    return Tal_NewRef(Tal_None);
}

/*[parser declaration]
array.array.clear
Remove all items from the array.
[end of parser declaration]*/
static TalObject *array_array_clear_impl(ArrayObject *self) {
    // An array of fewer than 16 items keeps its buffer for reuse, while a larger one frees it; see
    // the in-place test in ar_resize.
    if (ar_resize(self, 0) < 0) {
        return nullptr;
    }
    return Tal_NewRef(Tal_None);
}

/*[parser declaration]
array.array.__copy__
Return a copy of the array.
[end of parser declaration]*/
static TalObject *array_array___copy___impl(ArrayObject *self) {
    ArrayState *st = ar_state_of_type(Tal_TYPE(self));
    if (st == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<TalObject *>(ar_copy_range(st, self, 0, self->size));
}

/*[parser declaration]
array.array.count
    v: object
    /
Return number of occurrences of v in the array.
[end of parser declaration]*/
static TalObject *array_array_count_impl(ArrayObject *self, TalObject *v) {
    Tal_ssize_t count = 0;
    for (Tal_ssize_t i = 0; i < self->size; i++) {
        TalObject *item = self->descr->getitem(self, i);
        if (item == nullptr) {
            return nullptr;
        }
        int cmp = TalObject_RichCompareBool(item, v, Tal_EQ);
        Tal_DECREF(item);
        if (cmp < 0) {
            return nullptr;
        }
        // cmp is 1 for a match and 0 otherwise once errors are ruled out, so it can be added
        // directly.
        count += cmp;
    }
    return TalLong_FromSsize_t(count);
}

/*[parser declaration]
array.array.__deepcopy__
    unused: object
    /
Return a copy of the array.
[end of parser declaration]*/
static TalObject *array_array___deepcopy___impl(ArrayObject *self, TalObject *) {
    // Items are plain values without references to other objects, so the ordinary copy is already
    // a deep one.
    return array_array___copy___impl(self);
}

/*[parser declaration]
array.array.extend
    cls: defining_class
    bb: object
    /
Append items to the end of the array.
[end of parser declaration]*/
static TalObject *array_array_extend_impl(ArrayObject *self, TalTypeObject *cls, TalObject *bb) {
    // cls is the class that defines the method and not the type of self, so the module can be read
    // from it directly even when self is an instance of a subclass.
    ArrayState *st = ar_state(TalType_GetModule(cls));
    // Another array must be of the same kind and is copied as a block. Other iterables are added
    // item by item with conversion, so a list of ints can extend an i array but an h array cannot.
    int rc = ar_check(st, bb) ? ar_extend_from_array(self, reinterpret_cast<ArrayObject *>(bb))
                              : ar_extend_from_iterable(self, bb);
    if (rc < 0) {
        return nullptr;
    }
    return Tal_NewRef(Tal_None);
}

/*[parser declaration]
array.array.fromfile
    cls: defining_class
    f: object
    n: Tal_ssize_t
    /
Read n objects from the file object f and append them to the end of the array.
[end of parser declaration]*/
static TalObject *array_array_fromfile_impl(ArrayObject *self, TalTypeObject *cls, TalObject *f, Tal_ssize_t n) {
    ArrayState *st = ar_state(TalType_GetModule(cls));
    if (n < 0) {
        TalErr_SetString(TalExc_ValueError, "negative count");
        return nullptr;
    }
    int itemsize = self->descr->itemsize;
    if (n > kSizeMax / itemsize) {
        return TalErr_NoMemory();
    }
    Tal_ssize_t nbytes = n * itemsize;
    TalObject *b = _TalObject_CallMethod(f, st->str_read, "n", nbytes);
    if (b == nullptr) {
        return nullptr;
    }
    if (!TalBytes_Check(b)) {
        TalErr_SetString(TalExc_TypeError, "read() didn't return bytes");
        Tal_DECREF(b);
        return nullptr;
    }
    // Taken before the bytes object is released, for the comparison with the requested size below.
    Tal_ssize_t got = TalBytes_GET_SIZE(b);
    // What was read is appended before the length check. If an i array asks for 12 bytes and gets
    // 8, two items are added and EOFError follows; with 10 bytes the append itself fails with
    // ValueError and adds nothing.
    int rc = ar_append_from_buffer(self, b);
    Tal_DECREF(b);
    if (rc < 0) {
        return nullptr;
    }
    if (got != nbytes) {
        TalErr_SetString(TalExc_EOFError, "read() didn't return enough bytes");
        return nullptr;
    }
    return Tal_NewRef(Tal_None);
}

/*[parser declaration]
array.array.fromlist
    list: object
    /
Append items to array from list.
[end of parser declaration]*/
static TalObject *array_array_fromlist_impl(ArrayObject *self, TalObject *list) {
    if (!TalList_Check(list)) {
        TalErr_SetString(TalExc_TypeError, "arg must be list");
        return nullptr;
    }
    Tal_ssize_t n = TalList_GET_SIZE(list);
    if (n > 0) {
        Tal_ssize_t old = self->size;
        // The array grows once for the whole list. When the first test finds an overflow no error
        // is set yet, which is why the block below sets one if none is pending.
        if (n > kSizeMax - old || ar_resize(self, old + n) < 0) {
            if (!TalErr_Occurred()) {
                TalErr_NoMemory();
            }
            return nullptr;
        }
        for (Tal_ssize_t i = 0; i < n; i++) {
            /* held: the conversion may run code that empties the list */
            TalObject *v = Tal_NewRef(TalList_GET_ITEM(list, i));
            // The target is counted back from the current end, so it follows the array if a
            // conversion changes its size. The setter rejects a position that is no longer inside.
            int rc = self->descr->setitem(self, self->size - n + i, v);
            Tal_DECREF(v);
            if (rc < 0) {
                // Cuts the array back to its old length, so that a bad item in the middle of the
                // list leaves none of the list's items behind.
                ar_resize(self, old);
                return nullptr;
            }
            // The conversion may have changed the list. The check comes before the next round
            // reads the list with an index that is not checked there.
            if (n != TalList_GET_SIZE(list)) {
                TalErr_SetString(TalExc_RuntimeError, "list changed size during iteration");
                ar_resize(self, old);
                return nullptr;
            }
        }
    }
    return Tal_NewRef(Tal_None);
}

/*[parser declaration]
array.array.frombytes
    buffer: object
    /
Appends items from the string, interpreting it as an array of machine values, as if it had been read from a file using the fromfile() method.
[end of parser declaration]*/
static TalObject *array_array_frombytes_impl(ArrayObject *self, TalObject *buffer) {
    if (ar_append_from_buffer(self, buffer) < 0) {
        return nullptr;
    }
    return Tal_NewRef(Tal_None);
}

/*[parser declaration]
array.array.fromunicode
    ustr: unicode
    /
Extends this array with data from the unicode string ustr.

The array must be a unicode type array; otherwise a ValueError is raised.
Use array.frombytes(ustr.encode(...)) to append Unicode data to an array of
some other type.
[end of parser declaration]*/
static TalObject *array_array_fromunicode_impl(ArrayObject *self, TalObject *ustr) {
    char c = self->descr->typecode;
    if (c != 'u' && c != 'w') {
        TalErr_SetString(TalExc_ValueError,
                         "fromunicode() may only be called on unicode type arrays ('u' or 'w')");
        return nullptr;
    }
    Tal_ssize_t old = self->size;
    if (c == 'u') {
        // The count includes the terminator: "abc" gives 4, so the array grows by 3. A count of 1
        // is an empty string and changes nothing.
        Tal_ssize_t count = TalUnicode_AsWideChar(ustr, nullptr, 0);
        if (count < 0) {
            return nullptr;
        }
        if (count > 1) {
            if (ar_resize(self, old + count - 1) < 0) {
                return nullptr;
            }
            // The size passed leaves out the terminator, for which the array has no reserved slot.
            TalUnicode_AsWideChar(ustr, reinterpret_cast<wchar_t *>(self->items) + old, count - 1);
        }
        return Tal_NewRef(Tal_None);
    }
    /* The array grows by the code points before they are written. */
    Tal_ssize_t len = TalUnicode_GetLength(ustr);
    // Items are 4 bytes, so the total count has to stay within kSizeMax / 4. Writing the test as a
    // subtraction keeps old + len from overflowing.
    if (len > kSizeMax / 4 - old) {
        return TalErr_NoMemory();
    }
    if (len > 0) {
        if (ar_resize(self, old + len) < 0) {
            return nullptr;
        }
        // The last argument asks for no terminator, so exactly len items are written. On failure
        // the growth is undone.
        if (TalUnicode_AsUCS4(ustr, reinterpret_cast<Tal_UCS4 *>(self->items) + old, len, 0) == nullptr) {
            ar_resize(self, old);
            return nullptr;
        }
    }
    return Tal_NewRef(Tal_None);
}

/*[parser declaration]
array.array.index
    v: object
    start: slice_index(accept={int}) = 0
    stop: slice_index(accept={int}, c_default="TAL_SSIZE_T_MAX") = sys.maxsize
    /
Return index of first occurrence of v in the array.

Raise ValueError if the value is not present.
[end of parser declaration]*/
static TalObject *array_array_index_impl(ArrayObject *self, TalObject *v, Tal_ssize_t start, Tal_ssize_t stop) {
    // With 5 items a start of -2 becomes 3 and -100 becomes 0.
    if (start < 0) {
        start += self->size;
        if (start < 0) {
            start = 0;
        }
    }
    // No clamp is needed here: a stop that is still negative just keeps the loop from running, and
    // the search ends in ValueError.
    if (stop < 0) {
        stop += self->size;
    }
    // The size is tested on each round, both because stop may lie far beyond the end and because
    // the comparison may run code that shrinks the array.
    for (Tal_ssize_t i = start; i < stop && i < self->size; i++) {
        TalObject *item = self->descr->getitem(self, i);
        if (item == nullptr) {
            return nullptr;
        }
        int cmp = TalObject_RichCompareBool(item, v, Tal_EQ);
        Tal_DECREF(item);
        if (cmp > 0) {
            return TalLong_FromSsize_t(i);
        }
        if (cmp < 0) {
            return nullptr;
        }
    }
    TalErr_SetString(TalExc_ValueError, "array.index(x): x not in array");
    return nullptr;
}

/*[parser declaration]
array.array.insert
    i: Tal_ssize_t
    v: object
    /
Insert a new item v into the array before position i.
[end of parser declaration]*/
static TalObject *array_array_insert_impl(ArrayObject *self, Tal_ssize_t i, TalObject *v) {
    // Negative and too large positions are adjusted in ar_insert_item, so insertion has no index
    // error of its own.
    if (ar_insert_item(self, i, v) < 0) {
        return nullptr;
    }
    return Tal_NewRef(Tal_None);
}

/*[parser declaration]
array.array.pop
    i: Tal_ssize_t = -1
    /
Return the i-th element and delete it from the array.

i defaults to -1.
[end of parser declaration]*/
static TalObject *array_array_pop_impl(ArrayObject *self, Tal_ssize_t i) {
    if (self->size == 0) {
        TalErr_SetString(TalExc_IndexError, "pop from empty array");
        return nullptr;
    }
    // The default of -1 thus selects the last item. After the adjustment a negative index is out
    // of range.
    if (i < 0) {
        i += self->size;
    }
    if (i < 0 || i >= self->size) {
        TalErr_SetString(TalExc_IndexError, "pop index out of range");
        return nullptr;
    }
    // The item is boxed before the deletion overwrites its slot. If the deletion is refused
    // because of exported views, the boxed value is dropped and the array is unchanged.
    TalObject *v = self->descr->getitem(self, i);
    if (v == nullptr) {
        return nullptr;
    }
    if (ar_delete_range(self, i, i + 1) < 0) {
        Tal_DECREF(v);
        return nullptr;
    }
    return v;
}

/*[parser declaration]
array.array.__reduce_ex__
    cls: defining_class
    value: object
    /
Return state information for pickling.
[end of parser declaration]*/
static TalObject *array_array___reduce_ex___impl(ArrayObject *self, TalTypeObject *cls, TalObject *value) {
    ArrayState *st = ar_state(TalType_GetModule(cls));
    // Looked up on the first pickling and then kept in the module state. Pickles refer to this
    // function, so the name imported here must stay available in the module.
    if (st->reconstructor == nullptr) {
        st->reconstructor = TalImport_ImportModuleAttrString("array", "_array_reconstructor");
        if (st->reconstructor == nullptr) {
            return nullptr;
        }
    }
    if (!TalLong_Check(value)) {
        TalErr_SetString(TalExc_TypeError, "__reduce_ex__ argument should be an integer");
        return nullptr;
    }
    long protocol = TalLong_AsLong(value);
    if (protocol == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    // An instance of a subclass may carry a __dict__, which becomes the state part of the result.
    // A plain array has none, and None takes its place.
    TalObject *dict;
    if (TalObject_GetOptionalAttr(reinterpret_cast<TalObject *>(self), st->str_dict, &dict) < 0) {
        return nullptr;
    }
    if (dict == nullptr) {
        dict = Tal_NewRef(Tal_None);
    }
    int mformat = ar_own_machine_format(self->descr->typecode);
    TalObject *result;
    // Protocols below 3 get a list that is passed back to the constructor: array('i', [1, 2])
    // becomes the type, the arguments ('i', [1, 2]) and the state. This form does not depend on
    // the machine's layout.
    if (mformat == MF_UNKNOWN || protocol < 3) {
        TalObject *list = ar_tolist(self);
        result = list == nullptr
                     ? nullptr
                     : Tal_BuildValue("O(CO)O", Tal_TYPE(self), (int)self->descr->typecode, list, dict);
        Tal_XDECREF(list);
    } else {
        TalObject *bytes = ar_tobytes(self);
        // The newer form calls the reconstructor with type, type code, format code and raw bytes.
        // The N in the format hands the reference to bytes over to the result, so it is not
        // released here.
        result = bytes == nullptr ? nullptr
                                  : Tal_BuildValue("O(OCiN)O", st->reconstructor, Tal_TYPE(self),
                                                   (int)self->descr->typecode, mformat, bytes, dict);
    }
    Tal_DECREF(dict);
    return result;
}

/*[parser declaration]
array.array.remove
    v: object
    /
Remove the first occurrence of v in the array.
[end of parser declaration]*/
static TalObject *array_array_remove_impl(ArrayObject *self, TalObject *v) {
    for (Tal_ssize_t i = 0; i < self->size; i++) {
        TalObject *item = self->descr->getitem(self, i);
        if (item == nullptr) {
            return nullptr;
        }
        int cmp = TalObject_RichCompareBool(item, v, Tal_EQ);
        Tal_DECREF(item);
        if (cmp > 0) {
            // The function returns right after the deletion, so the shifted positions are not
            // visited again by the loop.
            if (ar_delete_range(self, i, i + 1) < 0) {
                return nullptr;
            }
            return Tal_NewRef(Tal_None);
        }
        if (cmp < 0) {
            return nullptr;
        }
    }
    TalErr_SetString(TalExc_ValueError, "array.remove(x): x not in array");
    return nullptr;
}

/*[parser declaration]
array.array.reverse
Reverse the order of the items in the array.
[end of parser declaration]*/
static TalObject *array_array_reverse_impl(ArrayObject *self) {
    int itemsize = self->descr->itemsize;
    // Scratch space for one item; the largest item in the descriptor table takes 8 bytes.
    char tmp[16];
    // Also keeps the loop from computing a last position from a null buffer when the array is
    // empty.
    if (self->size > 1) {
        // Swaps from both ends towards the middle. With 5 items the pairs 0-4 and 1-3 are
        // exchanged and item 2 stays where it is.
        for (char *p = self->items, *q = self->items + (self->size - 1) * itemsize; p < q;
             p += itemsize, q -= itemsize) {
            std::memcpy(tmp, p, (size_t)itemsize);
            std::memcpy(p, q, (size_t)itemsize);
            std::memcpy(q, tmp, (size_t)itemsize);
        }
    }
    return Tal_NewRef(Tal_None);
}

/*[parser declaration]
array.array.tofile
    cls: defining_class
    f: object
    /
Write all items (as machine values) to the file object f.
[end of parser declaration]*/
static TalObject *array_array_tofile_impl(ArrayObject *self, TalTypeObject *cls, TalObject *f) {
    ArrayState *st = ar_state(TalType_GetModule(cls));
    /* write() may change the array, so its byte size is read anew for
       every block. */
    for (Tal_ssize_t done = 0; done < self->size * self->descr->itemsize; done += kFileBlock) {
        Tal_ssize_t left = self->size * self->descr->itemsize - done;
        // Blocks are 65536 bytes and the last may be shorter: 150000 bytes are written as 65536,
        // 65536 and 18928. Each block is a bytes copy, so write() does not see the array's own
        // memory.
        Tal_ssize_t len = left < kFileBlock ? left : kFileBlock;
        TalObject *block = TalBytes_FromStringAndSize(self->items + done, len);
        if (block == nullptr) {
            return nullptr;
        }
        // The first entry is the object whose method is called, and the count of 2 includes it.
        TalObject *args[2] = {f, block};
        TalObject *r =
            TalObject_VectorcallMethod(st->str_write, args, 2 | TAL_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        Tal_DECREF(block);
        if (r == nullptr) {
            return nullptr;
        }
        Tal_DECREF(r);
    }
    return Tal_NewRef(Tal_None);
}

/*[parser declaration]
array.array.tolist
Convert array to an ordinary list with the same items.
[end of parser declaration]*/
static TalObject *array_array_tolist_impl(ArrayObject *self) { return ar_tolist(self); }

/*[parser declaration]
array.array.tobytes
Convert the array to an array of machine values and return the bytes representation.
[end of parser declaration]*/
static TalObject *array_array_tobytes_impl(ArrayObject *self) { return ar_tobytes(self); }

/*[parser declaration]
array.array.tounicode
Convert the array to a unicode string.

The array must be a unicode type array; otherwise a ValueError is raised.
Use array.tobytes().decode() to obtain a unicode string from an array of
some other type.
[end of parser declaration]*/
static TalObject *array_array_tounicode_impl(ArrayObject *self) {
    char c = self->descr->typecode;
    if (c != 'u' && c != 'w') {
        TalErr_SetString(TalExc_ValueError, "tounicode() may only be called on unicode type arrays ('u' or 'w')");
        return nullptr;
    }
    // For u the items are handed over as wide characters with an explicit length, so a zero item
    // in the middle does not end the string.
    if (c == 'u') {
        return TalUnicode_FromWideChar(reinterpret_cast<wchar_t *>(self->items), self->size);
    }
    return ar_ucs4_to_str(self);
}

/*[parser declaration]
array.array.__sizeof__
Size of the array in memory, in bytes.
[end of parser declaration]*/
static TalObject *array_array___sizeof___impl(ArrayObject *self) {
    // Counts the reserved capacity and not just the items in use, so the result can stay the same
    // over several appends.
    size_t size = (size_t)Tal_TYPE(self)->tp_basicsize + (size_t)self->allocated * (size_t)self->descr->itemsize;
    return TalLong_FromSize_t(size);
}

static TalObject *array_class_getitem(TalObject *cls, TalObject *) { return Tal_NewRef(cls); }

/* --------------------------------------------------------- iterator */

static TalObject *array_iter(TalObject *op) {
    ArrayState *st = ar_state_of_type(Tal_TYPE(op));
    if (st == nullptr) {
        return nullptr;
    }
    if (!ar_check(st, op)) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    auto *it =
        reinterpret_cast<ArrayIterObject *>(_TalObject_GC_New(reinterpret_cast<TalTypeObject *>(st->iter_type)));
    if (it == nullptr) {
        return nullptr;
    }
    auto *a = reinterpret_cast<ArrayObject *>(op);
    it->array = reinterpret_cast<ArrayObject *>(Tal_NewRef(op));
    it->index = 0;
    // Copied to save a lookup for each item. It stays correct because an array keeps its
    // descriptor for life.
    it->getitem = a->descr->getitem;
    // Tracked only after the fields are set, since the collector may visit a tracked object and
    // would read an uninitialised array pointer.
    TalObject_GC_Track(it);
    return reinterpret_cast<TalObject *>(it);
}

static TalObject *arrayiter_next(TalObject *op) {
    auto *it = reinterpret_cast<ArrayIterObject *>(op);
    if (it->array == nullptr) {
        // Null without an error set tells the runtime that the iteration has ended.
        return nullptr;
    }
    // Compared with the current size, so the iterator follows an array that grows or shrinks while
    // it is being iterated.
    if (it->index < it->array->size) {
        return it->getitem(it->array, it->index++);
    }
    // Dropping the array makes the end permanent: items appended later do not revive the iterator,
    // and the array can be freed earlier.
    Tal_CLEAR(it->array);
    return nullptr;
}

static int arrayiter_traverse(TalObject *op, visitproc visit, void *arg) {
    Tal_VISIT(Tal_TYPE(op));
    Tal_VISIT(reinterpret_cast<TalObject *>(reinterpret_cast<ArrayIterObject *>(op)->array));
    return 0;
}

static void arrayiter_dealloc(TalObject *op) {
    TalTypeObject *type = Tal_TYPE(op);
    TalObject_GC_UnTrack(op);
    // The reference may already be gone if the iterator ran out, hence the variant that accepts
    // null.
    Tal_XDECREF(reinterpret_cast<TalObject *>(reinterpret_cast<ArrayIterObject *>(op)->array));
    TalObject_GC_Del(op);
    Tal_DECREF(type);
}

/*[parser declaration]
array.arrayiterator.__reduce__
    cls: defining_class
Return state information for pickling.
[end of parser declaration]*/
static TalObject *array_arrayiterator___reduce___impl(ArrayIterObject *self, TalTypeObject *cls) {
    ArrayState *st = ar_state(TalType_GetModule(cls));
    TalObject *iter_fn = nullptr;
    // A result of 0 means that the name is missing and a negative one that the lookup failed. Just
    // the first case needs an error set here.
    if (TalDict_GetItemRef(TalEval_GetBuiltins(), st->str_iter, &iter_fn) <= 0) {
        if (!TalErr_Occurred()) {
            TalErr_SetObject(TalExc_AttributeError, st->str_iter);
        }
        return nullptr;
    }
    // A finished iterator is pickled as iter(()), so it is still finished after loading.
    if (self->array == nullptr) {
        return Tal_BuildValue("N(())", iter_fn);
    }
    // The index is the state part of the result and comes back through __setstate__ after
    // iter(array) has been called.
    return Tal_BuildValue("N(O)n", iter_fn, reinterpret_cast<TalObject *>(self->array), self->index);
}

/*[parser declaration]
array.arrayiterator.__setstate__
    state: object
    /
Set state information for unpickling.
[end of parser declaration]*/
static TalObject *array_arrayiterator___setstate___impl(ArrayIterObject *self, TalObject *state) {
    Tal_ssize_t index = TalLong_AsSsize_t(state);
    if (index == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    // A finished iterator has no array and ignores the state. Otherwise the index is clamped to 0
    // up to the size: for 5 items, 9 becomes 5 and the next step ends the iteration.
    if (self->array != nullptr) {
        if (index < 0) {
            index = 0;
        } else if (index > self->array->size) {
            index = self->array->size;
        }
        self->index = index;
    }
    return Tal_NewRef(Tal_None);
}

/* ---------------------------------------------------- reconstructor */

/* Rebuilds an array pickled with machine format `code` from its bytes. */
static TalObject *ar_decode_machine_format(ArrayState *st, TalTypeObject *arraytype, const ArrayDescr *descr,
                                           int code, TalObject *items) {
    const char *p = TalBytes_AS_STRING(items);
    Tal_ssize_t len = TalBytes_GET_SIZE(items);
    const MachineFormat &mf = kMachineFormats[code];
    if (len % mf.size != 0) {
        TalErr_SetString(TalExc_ValueError, "string length not a multiple of item size");
        return nullptr;
    }
    Tal_ssize_t n = len / mf.size;
    int typecode = descr->typecode;
    TalObject *init;
    // Text formats are decoded to a str, with the byte order taken from the code. ar_make then
    // accepts that str only for the type codes u and w and raises TypeError for the others.
    if (code == MF_UTF32_LE || code == MF_UTF32_BE) {
        int byteorder = code == MF_UTF32_LE ? -1 : 1;
        init = TalUnicode_DecodeUTF32(p, len, "strict", &byteorder);
    } else if (code == MF_UTF16_LE || code == MF_UTF16_BE) {
        int byteorder = code == MF_UTF16_LE ? -1 : 1;
        init = TalUnicode_DecodeUTF16(p, len, "strict", &byteorder);
    } else if (code >= MF_IEEE_754_FLOAT_LE && code <= MF_IEEE_754_DOUBLE_LE + 1) {
        // The unpack functions take a flag for little-endian input, which is the reverse of the
        // table's big_endian.
        int le = mf.big_endian ? 0 : 1;
        init = TalList_New(n);
        for (Tal_ssize_t i = 0; init != nullptr && i < n; i++) {
            double x = mf.size == 4 ? TalFloat_Unpack4(p + i * 4, le) : TalFloat_Unpack8(p + i * 8, le);
            // -1.0 is both a valid item and the error marker of the unpack functions, so a pending
            // error has to confirm the failure.
            TalObject *v = x == -1.0 && TalErr_Occurred() ? nullptr : TalFloat_FromDouble(x);
            if (v == nullptr) {
                Tal_CLEAR(init);
                break;
            }
            TalList_SET_ITEM(init, i, v);
        }
    } else {
        // The integer type is chosen from the stored format and not from the requested type code.
        // The loop does not stop at the first hit, so the last matching row wins: signed 8-byte
        // data gives q even if the pickle names l.
        const ArrayDescr *target = nullptr;
        for (const ArrayDescr *d = kDescriptors; d->typecode != 0; d++) {
            if (d->is_integer && d->itemsize == mf.size && (d->is_signed != 0) == mf.is_signed) {
                target = d;
            }
        }
        if (target == nullptr) {
            TalErr_SetString(TalExc_ValueError, "third argument must be a valid machine format code.");
            return nullptr;
        }
        typecode = target->typecode;
        init = TalList_New(n);
        for (Tal_ssize_t i = 0; init != nullptr && i < n; i++) {
            // Builds each int from its bytes with the size, order and sign of the stored format,
            // so the result does not depend on this machine's layout.
            TalObject *v = _TalLong_FromByteArray(reinterpret_cast<const unsigned char *>(p) + i * mf.size,
                                                  (size_t)mf.size, !mf.big_endian, mf.is_signed);
            if (v == nullptr) {
                Tal_CLEAR(init);
                break;
            }
            TalList_SET_ITEM(init, i, v);
        }
    }
    if (init == nullptr) {
        return nullptr;
    }
    // Creating the array through ar_make converts each value again with the target's setter, so a
    // value that does not suit the type code raises an error.
    TalObject *result = ar_make(st, arraytype, typecode, init);
    Tal_DECREF(init);
    return result;
}

static TalObject *ar_reconstructor(TalObject *module, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("_array_reconstructor", nargs, 4, 4)) {
        return nullptr;
    }
    ArrayState *st = ar_state(module);
    TalObject *arraytype = args[0], *typecode_obj = args[1], *items = args[3];
    if (!TalUnicode_Check(typecode_obj)) {
        _TalArg_BadArgument("_array_reconstructor", "argument 2", "a unicode character", typecode_obj);
        return nullptr;
    }
    // The length is checked before the first character is read below, which an empty string would
    // not have.
    if (TalUnicode_GetLength(typecode_obj) != 1) {
        TalErr_Format(TalExc_TypeError,
                      "_array_reconstructor(): argument 2 must be a unicode character, not a string of length %zd",
                      TalUnicode_GetLength(typecode_obj));
        return nullptr;
    }
    Tal_UCS4 typecode = TalUnicode_READ_CHAR(typecode_obj, 0);
    int code = TalLong_AsInt(args[2]);
    if (code == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    if (!TalType_Check(arraytype)) {
        TalErr_Format(TalExc_TypeError, "first argument must be a type object, not %.200s",
                      Tal_TYPE(arraytype)->tp_name);
        return nullptr;
    }
    auto *type = reinterpret_cast<TalTypeObject *>(arraytype);
    auto *array_type = reinterpret_cast<TalTypeObject *>(st->array_type);
    // Instances are created with this type and then used as an ArrayObject, so only array and its
    // subclasses qualify.
    if (!TalType_IsSubtype(type, array_type)) {
        TalErr_Format(TalExc_TypeError, "%.200s is not a subtype of %.200s", type->tp_name, array_type->tp_name);
        return nullptr;
    }
    // The type codes are ASCII letters. The limit keeps a large code point from being squeezed
    // into an int for the lookup.
    const ArrayDescr *descr = typecode < 128 ? ar_find_descr((int)typecode) : nullptr;
    if (descr == nullptr) {
        TalErr_SetString(TalExc_ValueError, "second argument must be a valid type code");
        return nullptr;
    }
    // The code is used as an index into kMachineFormats, so it must be in range before it reaches
    // the decoder.
    if (code < 0 || code >= kMachineFormatCount) {
        TalErr_SetString(TalExc_ValueError, "third argument must be a valid machine format code.");
        return nullptr;
    }
    if (!TalBytes_Check(items)) {
        TalErr_Format(TalExc_TypeError, "fourth argument should be bytes, not %.200s", Tal_TYPE(items)->tp_name);
        return nullptr;
    }
    // When the stored layout is this machine's own, the bytes are copied as they are. On a
    // little-endian machine this holds for i with code 8; i with code 9 needs decoding.
    if (code == ar_own_machine_format(descr->typecode)) {
        return ar_make(st, type, descr->typecode, items);
    }
    return ar_decode_machine_format(st, type, descr, code, items);
}

/* ------------------------------------------------------------ tables */

// clang-format off
static TalMethodDef array_methods[] = {
    ARRAY_ARRAY_APPEND_METHODDEF
    ARRAY_ARRAY_BUFFER_INFO_METHODDEF
    ARRAY_ARRAY_BYTESWAP_METHODDEF
    ARRAY_ARRAY_CLEAR_METHODDEF
    ARRAY_ARRAY___COPY___METHODDEF
    ARRAY_ARRAY_COUNT_METHODDEF
    ARRAY_ARRAY___DEEPCOPY___METHODDEF
    ARRAY_ARRAY_EXTEND_METHODDEF
    ARRAY_ARRAY_FROMFILE_METHODDEF
    ARRAY_ARRAY_FROMLIST_METHODDEF
    ARRAY_ARRAY_FROMBYTES_METHODDEF
    ARRAY_ARRAY_FROMUNICODE_METHODDEF
    ARRAY_ARRAY_INDEX_METHODDEF
    ARRAY_ARRAY_INSERT_METHODDEF
    ARRAY_ARRAY_POP_METHODDEF
    ARRAY_ARRAY___REDUCE_EX___METHODDEF
    ARRAY_ARRAY_REMOVE_METHODDEF
    ARRAY_ARRAY_REVERSE_METHODDEF
    ARRAY_ARRAY_TOFILE_METHODDEF
    ARRAY_ARRAY_TOLIST_METHODDEF
    ARRAY_ARRAY_TOBYTES_METHODDEF
    ARRAY_ARRAY_TOUNICODE_METHODDEF
    ARRAY_ARRAY___SIZEOF___METHODDEF
    {"__class_getitem__", (TalCFunction)array_class_getitem, METH_O | METH_CLASS, "Return the class itself: generic parameters are not recorded."},
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

static TalGetSetDef array_getset[] = {
    {"typecode", array_get_typecode, nullptr, "the typecode character used to create the array", nullptr},
    {"itemsize", array_get_itemsize, nullptr, "the size, in bytes, of one array item", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A member with this special name tells the runtime at type creation where the weak reference list
// is stored in an instance.
static TalMemberDef array_members[] = {
    {"__weaklistoffset__", Tal_T_TALSSIZET, offsetof(ArrayObject, weakrefs), Tal_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

static const char array_doc[] = "array(typecode [, initializer]) -> array\n"
                                "\n"
                                "Return a new array whose items are restricted by typecode, and\n"
                                "initialized from the optional initializer value, which must be a list,\n"
                                "string, or iterable over elements of the appropriate type.\n"
                                "\n"
                                "Arrays represent basic values and behave very much like lists, except\n"
                                "the type of objects stored in them is constrained. The type is specified\n"
                                "at object creation time by using a type code, which is a single character.\n"
                                "The following type codes are defined:\n"
                                "\n"
                                "    Type code   C Type             Minimum size in bytes\n"
                                "    'b'         signed integer     1\n"
                                "    'B'         unsigned integer   1\n"
                                "    'u'         wchar_t character  4 (deprecated)\n"
                                "    'w'         code point         4\n"
                                "    'h'         signed integer     2\n"
                                "    'H'         unsigned integer   2\n"
                                "    'i'         signed integer     2\n"
                                "    'I'         unsigned integer   2\n"
                                "    'l'         signed integer     4\n"
                                "    'L'         unsigned integer   4\n"
                                "    'q'         signed integer     8\n"
                                "    'Q'         unsigned integer   8\n"
                                "    'f'         floating-point     4\n"
                                "    'd'         floating-point     8\n"
                                "\n"
                                "Methods: append, buffer_info, byteswap, clear, count, extend, frombytes,\n"
                                "fromfile, fromlist, fromunicode, index, insert, pop, remove, reverse,\n"
                                "tobytes, tofile, tolist, tounicode, __sizeof__.\n"
                                "\n"
                                "Attributes: typecode (the typecode character used to create the array)\n"
                                "and itemsize (the length in bytes of one array item).\n";

// Both the sequence and the mapping slots are filled. Subscripts written in Talvo code go through
// the mapping slots, which handle negative indices and slices, while the sequence slots take a
// plain position.
static TalType_Slot array_slots[] = {
    {Tal_tp_dealloc, (void *)array_dealloc},
    {Tal_tp_repr, (void *)array_repr},
    {Tal_tp_richcompare, (void *)array_richcompare},
    {Tal_tp_iter, (void *)array_iter},
    {Tal_tp_new, (void *)array_new},
    {Tal_tp_traverse, (void *)array_traverse},
    {Tal_tp_getattro, (void *)TalObject_GenericGetAttr},
    {Tal_tp_doc, (void *)array_doc},
    {Tal_tp_methods, array_methods},
    {Tal_tp_members, array_members},
    {Tal_tp_getset, array_getset},
    {Tal_sq_length, (void *)array_length},
    {Tal_sq_concat, (void *)array_concat},
    {Tal_sq_repeat, (void *)array_repeat},
    {Tal_sq_item, (void *)array_item},
    {Tal_sq_ass_item, (void *)array_ass_item},
    {Tal_sq_contains, (void *)array_contains},
    {Tal_sq_inplace_concat, (void *)array_inplace_concat},
    {Tal_sq_inplace_repeat, (void *)array_inplace_repeat},
    {Tal_mp_length, (void *)array_length},
    {Tal_mp_subscript, (void *)array_subscr},
    {Tal_mp_ass_subscript, (void *)array_ass_subscr},
    {Tal_bf_getbuffer, (void *)array_getbuffer},
    {Tal_bf_releasebuffer, (void *)array_releasebuffer},
    {0, nullptr},
};

// Subclassing is allowed, which is why methods find the state through base types or the defining
// class. The sequence flag lets arrays match sequence patterns in match statements.
static TalType_Spec array_spec = {
    "array.array",
    sizeof(ArrayObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE |
        Tal_TPFLAGS_SEQUENCE,
    array_slots,
};

// clang-format off
static TalMethodDef arrayiter_methods[] = {
    ARRAY_ARRAYITERATOR___REDUCE___METHODDEF
    ARRAY_ARRAYITERATOR___SETSTATE___METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

static TalType_Slot arrayiter_slots[] = {
    {Tal_tp_dealloc, (void *)arrayiter_dealloc},
    {Tal_tp_getattro, (void *)TalObject_GenericGetAttr},
    {Tal_tp_traverse, (void *)arrayiter_traverse},
    {Tal_tp_iter, (void *)TalObject_SelfIter},
    {Tal_tp_iternext, (void *)arrayiter_next},
    {Tal_tp_methods, arrayiter_methods},
    {0, nullptr},
};

// Direct instantiation is disabled, so array_iter is the place where these objects are created and
// their fields are set.
static TalType_Spec arrayiter_spec = {
    "array.arrayiterator",
    sizeof(ArrayIterObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE | Tal_TPFLAGS_DISALLOW_INSTANTIATION,
    arrayiter_slots,
};

static TalMethodDef ar_module_methods[] = {
    {"_array_reconstructor", _TalCFunction_CAST(ar_reconstructor), METH_FASTCALL,
     "_array_reconstructor($module, arraytype, typecode, mformat_code, items,\n"
     "                     /)\n"
     "--\n"
     "\n"
     "Internal. Used for pickling support."},
    {nullptr, nullptr, 0, nullptr},
};

/* ----------------------------------------------------------- module */

static int ar_register_mutable_sequence(TalObject *array_type) {
    // Registering makes isinstance(a, MutableSequence) true without array inheriting from the
    // abstract class. It provides no methods, so the type has to define them itself.
    TalObject *abc = TalImport_ImportModuleAttrString("collections.abc", "MutableSequence");
    if (abc == nullptr) {
        return -1;
    }
    TalObject *r = TalObject_CallMethod(abc, "register", "O", array_type);
    Tal_DECREF(abc);
    if (r == nullptr) {
        return -1;
    }
    Tal_DECREF(r);
    return 0;
}

static int ar_exec(TalObject *module) {
    ArrayState *st = ar_state(module);
    st->reconstructor = nullptr;
    // Interned once here, so that the later attribute and method lookups need not build the names
    // on each call.
    if ((st->str_read = TalUnicode_InternFromString("read")) == nullptr ||
        (st->str_write = TalUnicode_InternFromString("write")) == nullptr ||
        (st->str_dict = TalUnicode_InternFromString("__dict__")) == nullptr ||
        (st->str_iter = TalUnicode_InternFromString("iter")) == nullptr) {
        return -1;
    }
    // The state has to hold the type before methods can run, because ar_check and the functions
    // that create arrays read it from there.
    st->array_type = TalType_FromModuleAndSpec(module, &array_spec, nullptr);
    if (st->array_type == nullptr) {
        return -1;
    }
    st->iter_type = TalType_FromModuleAndSpec(module, &arrayiter_spec, nullptr);
    if (st->iter_type == nullptr) {
        return -1;
    }
    // The same type is published twice: as ArrayType here and, through TalModule_AddType, under
    // its own short name array.
    if (TalModule_AddObjectRef(module, "ArrayType", st->array_type) < 0 ||
        ar_register_mutable_sequence(st->array_type) < 0 ||
        TalModule_AddType(module, reinterpret_cast<TalTypeObject *>(st->array_type)) < 0) {
        return -1;
    }
    // Sized by the whole table including the end row, so there is room for 15 characters while 14
    // are filled. The explicit length n makes a terminator unnecessary.
    char typecodes[sizeof kDescriptors / sizeof kDescriptors[0]];
    size_t n = 0;
    for (const ArrayDescr *d = kDescriptors; d->typecode != 0; d++) {
        typecodes[n++] = d->typecode;
    }
    // TalModule_Add takes over the new string, and a null from the decoding is passed on as a
    // failure.
    return TalModule_Add(module, "typecodes", TalUnicode_DecodeASCII(typecodes, (Tal_ssize_t)n, nullptr));
}

static int ar_traverse(TalObject *module, visitproc visit, void *arg) {
    ArrayState *st = ar_state(module);
    // The interned strings are left out because a str holds no references and cannot be part of a
    // cycle.
    Tal_VISIT(st->array_type);
    Tal_VISIT(st->iter_type);
    Tal_VISIT(st->reconstructor);
    return 0;
}

static int ar_clear(TalObject *module) {
    ArrayState *st = ar_state(module);
    // Each member is set to null as it is released, so the later call from ar_free finds nothing
    // left to release.
    Tal_CLEAR(st->array_type);
    Tal_CLEAR(st->iter_type);
    Tal_CLEAR(st->reconstructor);
    Tal_CLEAR(st->str_read);
    Tal_CLEAR(st->str_write);
    Tal_CLEAR(st->str_dict);
    Tal_CLEAR(st->str_iter);
    return 0;
}

static void ar_free(void *module) { ar_clear(static_cast<TalObject *>(module)); }

// Types, strings and the reconstructor live in the module state and not in static variables, so
// each interpreter that runs ar_exec gets its own set.
static TalModuleDef_Slot ar_slots[] = {
    {Tal_mod_exec, reinterpret_cast<void *>(ar_exec)},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

namespace {
// The state size given here makes the runtime allocate one ArrayState per module object. The
// address of this definition also serves as the key by which ar_state_of_type recognises types
// made by this module.
TalModuleDef array_module = {
    TalModuleDef_HEAD_INIT,
    "array",
    "This module defines an object type which can efficiently represent\n"
    "an array of basic values: characters, integers, floating-point\n"
    "numbers.  Arrays are sequence types and behave very much like lists,\n"
    "except that the type of objects stored in them is constrained.\n",
    sizeof(ArrayState),
    ar_module_methods,
    ar_slots,
    ar_traverse,
    ar_clear,
    ar_free,
};
}  // namespace

// Returns the definition only. The module object is created by the runtime afterwards, and ar_exec
// then fills it.
TAL_MODINIT_FUNC TalInit_array(void) { return TalModuleDef_Init(&array_module); }
