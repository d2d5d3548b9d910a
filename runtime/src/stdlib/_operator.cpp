/* The native _operator module: the language's operators as functions
   (operator.add(a, b) is a + b, ...), itemgetter, attrgetter (dotted
   names), methodcaller and _compare_digest (timing-safe equality).
   operator.tv imports everything from here and adds the dunder aliases.
   Built into libtalvo3.14 from runtime/src/stdlib. */
#include "stdlib/stdlib_module.h"
#include "Tal.h"
#include "internal/state.h"

#include <cstddef>

/* ---- operator functions ------------------------------------------------- */

#define OP_BINARY(name, call) \
    static TalObject *op_##name(TalObject *, TalObject *const *args, Tal_ssize_t nargs) { \
        if (!_TalArg_CheckPositional(#name, nargs, 2, 2)) return nullptr; \
        return call(args[0], args[1]); \
    }

// Wraps a one-argument helper in the METH_O calling shape. The runtime checks the argument count
// for METH_O functions before the call, so there is no count check here as there is in OP_BINARY.
#define OP_UNARY(name, call) \
    static TalObject *op_##name(TalObject *, TalObject *a) { return call(a); }

// TalNumber_Power takes a modulus as its third operand. Passing None means no modulus, which turns
// it into the two-operand helper that OP_BINARY can call.
static TalObject *op_power(TalObject *a, TalObject *b) { return TalNumber_Power(a, b, Tal_None); }
static TalObject *op_ipower(TalObject *a, TalObject *b) { return TalNumber_InPlacePower(a, b, Tal_None); }

// The op_cmp_ prefix keeps these helpers apart from the op_lt, op_le and so on that OP_BINARY
// generates below from the same short names.
#define OP_COMPARE(name, op) \
    static TalObject *op_cmp_##name(TalObject *a, TalObject *b) { return TalObject_RichCompare(a, b, op); }
OP_COMPARE(lt, Tal_LT)
OP_COMPARE(le, Tal_LE)
OP_COMPARE(eq, Tal_EQ)
OP_COMPARE(ne, Tal_NE)
OP_COMPARE(gt, Tal_GT)
OP_COMPARE(ge, Tal_GE)

static bool op_is_sequence_like(TalObject *a) {
    // tp_as_sequence is null for a type with no sequence slots at all, so it has to be tested
    // before sq_item is read.
    TalSequenceMethods *sq = Tal_TYPE(a)->tp_as_sequence;
    return sq != nullptr && sq->sq_item != nullptr;
}

static TalObject *op_concat_impl(TalObject *a, TalObject *b) {
    // Only the left operand is tested here, so a number on the left gets the concatenation message
    // instead of being added. What happens with an unsuitable b is decided inside
    // TalSequence_Concat.
    if (!op_is_sequence_like(a)) {
        TalErr_Format(TalExc_TypeError, "'%.200s' object can't be concatenated", Tal_TYPE(a)->tp_name);
        return nullptr;
    }
    return TalSequence_Concat(a, b);
}

// The in-place twin of op_concat_impl, with the same guard. The caller must use the returned
// object, because an immutable left operand such as a tuple cannot be changed and yields a new
// one.
static TalObject *op_iconcat_impl(TalObject *a, TalObject *b) {
    if (!op_is_sequence_like(a)) {
        TalErr_Format(TalExc_TypeError, "'%.200s' object can't be concatenated", Tal_TYPE(a)->tp_name);
        return nullptr;
    }
    return TalSequence_InPlaceConcat(a, b);
}

static TalObject *op_contains_impl(TalObject *a, TalObject *b) {
    // The result has three states: negative for an error with the exception already set, 0 for
    // absent and 1 for present. The error must be split off first, since -1 would otherwise turn
    // into True.
    int res = TalSequence_Contains(a, b);
    return res < 0 ? nullptr : TalBool_FromLong(res);
}

/* The index of the first item of seq that is, or equals, value; or the
   number of such items. -1 with an exception set on error. */
static Tal_ssize_t op_scan(TalObject *seq, TalObject *value, bool count) {
    // Walking by iterator rather than by index lets any iterable be scanned; a generator is
    // consumed on the way. For the list [1, 2, 1], counting 1 gives 2, and looking for 2 gives
    // index 1.
    TalObject *it = TalObject_GetIter(seq);
    if (it == nullptr) return -1;
    Tal_ssize_t index = 0, found = 0;
    for (;;) {
        TalObject *item;
        int status = TalIter_NextItem(it, &item);
        // A negative status is an error raised while iterating, 0 is a normal end and a positive
        // one delivers an owned item. The iterator is owned here too, so each way out of the loop
        // has to release it.
        if (status < 0) {
            Tal_DECREF(it);
            return -1;
        }
        if (status == 0) break;
        // Identity is tried before equality, so a NaN object is found in a list that holds that
        // same object although it does not equal itself. The comparison may run user code and
        // fail, which gives a negative cmp.
        int cmp = item == value ? 1 : TalObject_RichCompareBool(item, value, Tal_EQ);
        // The item is released before cmp is looked at, so the error, match and no-match paths
        // need no release of their own.
        Tal_DECREF(item);
        if (cmp < 0) {
            Tal_DECREF(it);
            return -1;
        }
        if (cmp > 0) {
            // Index mode stops at the first match, which leaves the rest of a one-shot iterator
            // unread. Count mode goes on to the end.
            if (!count) {
                Tal_DECREF(it);
                return index;
            }
            found++;
        }
        index++;
    }
    Tal_DECREF(it);
    if (count) return found;
    // Only index mode gets here, after the iterator ran out without a match. The -1 then carries a
    // ValueError, so callers treat "not found" like any other failure.
    TalErr_SetString(TalExc_ValueError, "sequence.index(x): x not in sequence");
    return -1;
}

static TalObject *op_countOf_impl(TalObject *a, TalObject *b) {
    // A count or an index is never negative, so a value below 0 can only mean an error and no
    // extra TalErr_Occurred test is needed.
    Tal_ssize_t n = op_scan(a, b, true);
    return n < 0 ? nullptr : TalLong_FromSsize_t(n);
}

static TalObject *op_indexOf_impl(TalObject *a, TalObject *b) {
    Tal_ssize_t n = op_scan(a, b, false);
    return n < 0 ? nullptr : TalLong_FromSsize_t(n);
}

static TalObject *op_delitem_impl(TalObject *a, TalObject *b) {
    // Deletion reports a plain status, while a function called from the language must return an
    // object, so success is turned into None.
    if (TalObject_DelItem(a, b) < 0) return nullptr;
    Tal_RETURN_NONE;
}

// Identity is a pointer comparison, so no user-defined __eq__ can run or raise here.
static TalObject *op_is_impl(TalObject *a, TalObject *b) { return TalBool_FromLong(a == b); }
static TalObject *op_is_not_impl(TalObject *a, TalObject *b) { return TalBool_FromLong(a != b); }

// Each expansion defines a static op_ function whose suffix is also the public name, and OP_FAST
// pastes the same suffix in the method table, so the two must stay in step. The trailing
// underscore in and_, or_ and is_ avoids words that are keywords in the language.
OP_BINARY(lt, op_cmp_lt)
OP_BINARY(le, op_cmp_le)
OP_BINARY(eq, op_cmp_eq)
OP_BINARY(ne, op_cmp_ne)
OP_BINARY(gt, op_cmp_gt)
OP_BINARY(ge, op_cmp_ge)
OP_BINARY(add, TalNumber_Add)
OP_BINARY(sub, TalNumber_Subtract)
OP_BINARY(mul, TalNumber_Multiply)
OP_BINARY(matmul, TalNumber_MatrixMultiply)
OP_BINARY(floordiv, TalNumber_FloorDivide)
OP_BINARY(truediv, TalNumber_TrueDivide)
OP_BINARY(mod, TalNumber_Remainder)
OP_BINARY(lshift, TalNumber_Lshift)
OP_BINARY(rshift, TalNumber_Rshift)
OP_BINARY(and_, TalNumber_And)
OP_BINARY(or_, TalNumber_Or)
OP_BINARY(xor, TalNumber_Xor)
OP_BINARY(pow, op_power)
OP_BINARY(iadd, TalNumber_InPlaceAdd)
OP_BINARY(isub, TalNumber_InPlaceSubtract)
OP_BINARY(imul, TalNumber_InPlaceMultiply)
OP_BINARY(imatmul, TalNumber_InPlaceMatrixMultiply)
OP_BINARY(ifloordiv, TalNumber_InPlaceFloorDivide)
OP_BINARY(itruediv, TalNumber_InPlaceTrueDivide)
OP_BINARY(imod, TalNumber_InPlaceRemainder)
OP_BINARY(ilshift, TalNumber_InPlaceLshift)
OP_BINARY(irshift, TalNumber_InPlaceRshift)
OP_BINARY(iand, TalNumber_InPlaceAnd)
OP_BINARY(ior, TalNumber_InPlaceOr)
OP_BINARY(ixor, TalNumber_InPlaceXor)
OP_BINARY(ipow, op_ipower)
OP_BINARY(concat, op_concat_impl)
OP_BINARY(iconcat, op_iconcat_impl)
OP_BINARY(contains, op_contains_impl)
OP_BINARY(countOf, op_countOf_impl)
OP_BINARY(indexOf, op_indexOf_impl)
OP_BINARY(getitem, TalObject_GetItem)
OP_BINARY(delitem, op_delitem_impl)
OP_BINARY(is_, op_is_impl)
OP_BINARY(is_not, op_is_not_impl)

static TalObject *op_truth_impl(TalObject *a) {
    // A user-defined __bool__ or __len__ may raise, so a negative result is passed on as an error
    // before the value is made into a bool.
    int res = TalObject_IsTrue(a);
    return res < 0 ? nullptr : TalBool_FromLong(res);
}

static TalObject *op_not_impl(TalObject *a) {
    int res = TalObject_Not(a);
    return res < 0 ? nullptr : TalBool_FromLong(res);
}

// None is a single object, so comparing pointers is enough and, unlike ==, cannot be changed by
// the operand's type.
static TalObject *op_is_none_impl(TalObject *a) { return TalBool_FromLong(a == Tal_None); }
static TalObject *op_is_not_none_impl(TalObject *a) { return TalBool_FromLong(a != Tal_None); }

// The same pairing by name as for the binary functions: these suffixes are pasted again by OP_ONE
// in the method table.
OP_UNARY(truth, op_truth_impl)
OP_UNARY(not_, op_not_impl)
OP_UNARY(abs, TalNumber_Absolute)
OP_UNARY(inv, TalNumber_Invert)
OP_UNARY(neg, TalNumber_Negative)
OP_UNARY(pos, TalNumber_Positive)
OP_UNARY(index, TalNumber_Index)
OP_UNARY(is_none, op_is_none_impl)
OP_UNARY(is_not_none, op_is_not_none_impl)

static TalObject *op_setitem(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    // Three operands fit neither macro, so this function checks its own count and turns the status
    // into None by hand.
    if (!_TalArg_CheckPositional("setitem", nargs, 3, 3)) return nullptr;
    if (TalObject_SetItem(args[0], args[1], args[2]) < 0) return nullptr;
    Tal_RETURN_NONE;
}

static TalObject *op_length_hint(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("length_hint", nargs, 1, 2)) return nullptr;
    Tal_ssize_t fallback = 0;
    if (nargs == 2) {
        // This accepts ints and int subclasses only. An object that merely offers __index__ is
        // rejected with the TypeError below.
        if (!TalLong_Check(args[1])) {
            TalErr_Format(TalExc_TypeError, "'%.200s' object cannot be interpreted as an integer",
                          Tal_TYPE(args[1])->tp_name);
            return nullptr;
        }
        fallback = TalLong_AsSsize_t(args[1]);
        // -1 is a valid fallback as well as the error marker, so the pending exception decides
        // which it is. Passing -1 goes through, while an int too large for Tal_ssize_t stops here
        // with the overflow error.
        if (fallback == -1 && TalErr_Occurred()) return nullptr;
    }
    Tal_ssize_t hint = TalObject_LengthHint(args[0], fallback);
    // The same ambiguity again: the hint can be -1 just because the caller gave -1 as the
    // fallback, so only a pending exception makes it a failure.
    if (hint == -1 && TalErr_Occurred()) return nullptr;
    return TalLong_FromSsize_t(hint);
}

// Forwards a call without building a tuple or dict. Keyword values sit in args right after the
// positional ones, so moving the start by one keeps the layout intact. For call(f, 1, k=2), args
// is [f, 1, 2] and nargs is 2; f is then called with [1, 2], one positional argument and the
// kwnames ('k',).
static TalObject *op_call(TalObject *, TalObject *const *args, size_t nargsf, TalObject *kwnames) {
    Tal_ssize_t nargs = TalVectorcall_NARGS(nargsf);
    // Keyword arguments are not part of nargs, so this insists on a positional callable. It also
    // keeps nargs - 1 below from going negative before the cast to size_t.
    if (!_TalArg_CheckPositional("call", nargs, 1, TAL_SSIZE_T_MAX)) return nullptr;
    return TalObject_Vectorcall(args[0], args + 1, (size_t)(nargs - 1), kwnames);
}

/* Compares in time that depends on the length of b only, so that timing
   does not reveal where a secret and a guess differ. */
static bool op_timing_safe_equal(const unsigned char *a, Tal_ssize_t len_a, const unsigned char *b,
                                 Tal_ssize_t len_b) {
    // With unequal lengths b is compared with itself, so the loop still makes len_b rounds and
    // does not read past the end of a shorter a. The volatile pointers stop the compiler from
    // dropping reads or ending the loop early.
    const volatile unsigned char *left = len_a == len_b ? a : b;
    const volatile unsigned char *right = b;
    // Unequal lengths start the result at 1. Bits are only ever added to it, so the answer stays
    // false even though comparing b with itself finds no difference.
    unsigned char result = len_a == len_b ? 0 : 1;
    // Differences are gathered with OR and there is no early exit. For "abc" and "abd" the last
    // bytes give 0x63 ^ 0x64 = 0x07, so the result ends at 7 and the strings are unequal.
    for (Tal_ssize_t i = 0; i < len_b; i++) result |= (unsigned char)(left[i] ^ right[i]);
    return result == 0;
}

static TalObject *op__compare_digest(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("_compare_digest", nargs, 2, 2)) return nullptr;
    TalObject *a = args[0], *b = args[1];
    if (TalUnicode_Check(a) && TalUnicode_Check(b)) {
        // ASCII strings are stored with one byte per character, so their data and length can go
        // straight to the byte comparison. Wider strings have no such common form and are refused.
        if (!TalUnicode_IS_ASCII(a) || !TalUnicode_IS_ASCII(b)) {
            TalErr_SetString(TalExc_TypeError, "comparing strings with non-ASCII characters is not supported");
            return nullptr;
        }
        return TalBool_FromLong(op_timing_safe_equal(TalUnicode_1BYTE_DATA(a), TalUnicode_GET_LENGTH(a),
                                                     TalUnicode_1BYTE_DATA(b), TalUnicode_GET_LENGTH(b)));
    }
    // Two strings were dealt with above, so a string seen here means a mix of string and
    // bytes-like object, which is refused rather than encoded.
    if (TalUnicode_Check(a) || TalUnicode_Check(b) || !TalObject_CheckBuffer(a) || !TalObject_CheckBuffer(b)) {
        TalErr_Format(TalExc_TypeError,
                      "unsupported operand types(s) or combination of types: '%.100s' and '%.100s'",
                      Tal_TYPE(a)->tp_name, Tal_TYPE(b)->tp_name);
        return nullptr;
    }
    Tal_buffer view_a, view_b;
    if (TalObject_GetBuffer(a, &view_a, TalBUF_SIMPLE) < 0) return nullptr;
    // From here on view_a is held, so a failure to get the second view must release the first.
    if (TalObject_GetBuffer(b, &view_b, TalBUF_SIMPLE) < 0) {
        TalBuffer_Release(&view_a);
        return nullptr;
    }
    // The outcome is kept in a local because both buffers have to stay held during the comparison
    // and be released before returning.
    bool equal = op_timing_safe_equal((const unsigned char *)view_a.buf, view_a.len,
                                      (const unsigned char *)view_b.buf, view_b.len);
    TalBuffer_Release(&view_a);
    TalBuffer_Release(&view_b);
    return TalBool_FromLong(equal);
}

/* ---- itemgetter ---------------------------------------------------------- */

struct ItemGetterObject {
    TalObject_HEAD
    Tal_ssize_t nitems;
    TalObject *item;   /* one item, or the tuple of items */
    Tal_ssize_t index; /* item as a size when it is a small int, else -1 */
    // The pointer is stored in each instance, and the type publishes its offset, so itemgetter_new
    // must set it for the fast call path to work.
    vectorcallfunc vectorcall;
};

extern TalTypeObject OpItemGetter_Type;

// Shared by both call paths. A getter for one item returns the bare value, and one for several
// items returns a tuple in the order the items were given.
static TalObject *itemgetter_call_impl(ItemGetterObject *ig, TalObject *obj) {
    if (ig->nitems == 1) {
        // A shortcut for plain tuples. The exact type check leaves out subclasses, which may
        // override __getitem__. With index 2 and a tuple of 3 the entry is returned directly; with
        // a tuple of 2 the bounds test fails and TalObject_GetItem raises the usual IndexError.
        if (ig->index >= 0 && TalTuple_CheckExact(obj) && ig->index < TalTuple_GET_SIZE(obj)) {
            return Tal_NewRef(TalTuple_GET_ITEM(obj, ig->index));
        }
        return TalObject_GetItem(obj, ig->item);
    }
    TalObject *result = TalTuple_New(ig->nitems);
    if (result == nullptr) return nullptr;
    for (Tal_ssize_t i = 0; i < ig->nitems; i++) {
        TalObject *value = TalObject_GetItem(obj, TalTuple_GET_ITEM(ig->item, i));
        if (value == nullptr) {
            Tal_DECREF(result);
            return nullptr;
        }
        // The tuple takes over the reference to value. If a later lookup fails, releasing the
        // partly filled tuple also releases the values stored so far.
        TalTuple_SET_ITEM(result, i, value);
    }
    return result;
}

// The fast path used through tp_vectorcall_offset. It takes the operand straight from the argument
// array, while itemgetter_call unpacks a tuple; both apply the same rules, so a change to one
// belongs in the other.
static TalObject *itemgetter_vectorcall(TalObject *self, TalObject *const *args, size_t nargsf,
                                        TalObject *kwnames) {
    if (!_TalArg_NoKwnames("itemgetter", kwnames)) return nullptr;
    Tal_ssize_t nargs = TalVectorcall_NARGS(nargsf);
    if (!_TalArg_CheckPositional("itemgetter", nargs, 1, 1)) return nullptr;
    return itemgetter_call_impl((ItemGetterObject *)self, args[0]);
}

static TalObject *itemgetter_call(TalObject *self, TalObject *args, TalObject *kw) {
    if (!_TalArg_NoKeywords("itemgetter", kw)) return nullptr;
    TalObject *obj;
    if (!TalArg_UnpackTuple(args, "itemgetter", 1, 1, &obj)) return nullptr;
    return itemgetter_call_impl((ItemGetterObject *)self, obj);
}

static TalObject *itemgetter_new(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    if (!_TalArg_NoKeywords("itemgetter", kwds)) return nullptr;
    Tal_ssize_t nitems = TalTuple_GET_SIZE(args);
    TalObject *item;
    if (nitems <= 1) {
        // With no arguments this unpacking fails and sets the TypeError, so past this point nitems
        // is at least 1.
        if (!TalArg_UnpackTuple(args, "itemgetter", 1, 1, &item)) return nullptr;
    } else {
        // For several items the argument tuple itself is kept. nitems tells the two shapes apart:
        // itemgetter((1, 2)) has nitems 1 and looks up the key (1, 2), while itemgetter(1, 2) has
        // nitems 2 and looks up 1 and then 2.
        item = args;
    }
    auto *ig = (ItemGetterObject *)type->tp_alloc(type, 0);
    if (ig == nullptr) return nullptr;
    ig->item = Tal_NewRef(item);
    ig->nitems = nitems;
    ig->index = -1;
    if (nitems == 1 && TalLong_CheckExact(item)) {
        Tal_ssize_t index = TalLong_AsSsize_t(item);
        // A negative value is either a real negative index or an overflow with an exception set.
        // Both leave index at -1, so itemgetter(-1) goes through TalObject_GetItem, and the
        // overflow error is cleared because a huge int is still a valid key for a mapping.
        if (index < 0) {
            TalErr_Clear();
        } else {
            ig->index = index;
        }
    }
    ig->vectorcall = itemgetter_vectorcall;
    return (TalObject *)ig;
}

static void itemgetter_dealloc(TalObject *self) {
    // The object leaves the collector's list before its reference is dropped, so a collection
    // started by that release cannot visit a half-destroyed object.
    TalObject_GC_UnTrack(self);
    Tal_XDECREF(((ItemGetterObject *)self)->item);
    Tal_TYPE(self)->tp_free(self);
}

static int itemgetter_traverse(TalObject *self, visitproc visit, void *arg) {
    // Reporting the item lets the collector find cycles that run through the getter, for instance
    // when a key object refers back to it.
    Tal_VISIT(((ItemGetterObject *)self)->item);
    return 0;
}

/* "operator.NAME(a, b, ...)" from the repr of each argument. */
static TalObject *op_repr_call(TalObject *self, const char *name, TalObject *args) {
    int status = Tal_ReprEnter(self);
    // A positive status means the repr of this same object is already running further up the
    // stack, so a short "name(...)" ends the recursion. Tal_ReprLeave is not called here because
    // the outer call made the entry and will remove it.
    if (status != 0) return status < 0 ? nullptr : TalUnicode_FromFormat("%s(...)", name);
    TalObject *text = TalUnicode_FromString("");
    for (Tal_ssize_t i = 0; text != nullptr && i < TalTuple_GET_SIZE(args); i++) {
        // The new text is built from the old one before the old one is released. A failed format
        // leaves text null, which ends the loop. The arguments 2 and 5 give "2" and then "2, 5".
        Tal_SETREF(text, TalUnicode_FromFormat(i ? "%U, %R" : "%U%R", text, TalTuple_GET_ITEM(args, i)));
    }
    TalObject *res = text != nullptr ? TalUnicode_FromFormat("%s(%U)", name, text) : nullptr;
    Tal_XDECREF(text);
    Tal_ReprLeave(self);
    return res;
}

static TalObject *itemgetter_args(ItemGetterObject *ig) {
    // Rebuilds the constructor's argument tuple for repr and reduce. One item needs a new tuple
    // around it, while several are already stored as a tuple; either way the caller gets an owned
    // reference.
    return ig->nitems == 1 ? TalTuple_Pack(1, ig->item) : Tal_NewRef(ig->item);
}

static TalObject *itemgetter_repr(TalObject *self) {
    TalObject *args = itemgetter_args((ItemGetterObject *)self);
    if (args == nullptr) return nullptr;
    TalObject *res = op_repr_call(self, Tal_TYPE(self)->tp_name, args);
    Tal_DECREF(args);
    return res;
}

static TalObject *itemgetter_reduce(TalObject *self, TalObject *) {
    TalObject *args = itemgetter_args((ItemGetterObject *)self);
    if (args == nullptr) return nullptr;
    // Unpickling calls the first element with the second as its arguments, so itemgetter(2, 5) is
    // saved as the type and (2, 5). The index and vectorcall fields are worked out afresh by
    // itemgetter_new.
    TalObject *res = TalTuple_Pack(2, (TalObject *)Tal_TYPE(self), args);
    Tal_DECREF(args);
    return res;
}

static TalMethodDef itemgetter_methods[] = {
    {"__reduce__", (TalCFunction)itemgetter_reduce, METH_NOARGS, "Return state information for pickling"},
    {nullptr, nullptr, 0, nullptr},
};

static TalMemberDef itemgetter_members[] = {
    {"__vectorcalloffset__", Tal_T_TALSSIZET, offsetof(ItemGetterObject, vectorcall), Tal_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The base type is left null and is filled in when operator_exec readies the type, so this must
// not be instantiated before then. Without the base-type flag it cannot be subclassed.
TalTypeObject OpItemGetter_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "operator.itemgetter",
    .tp_basicsize = sizeof(ItemGetterObject),
    .tp_dealloc = itemgetter_dealloc,
    .tp_vectorcall_offset = offsetof(ItemGetterObject, vectorcall),
    .tp_repr = itemgetter_repr,
    .tp_call = itemgetter_call,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_HAVE_VECTORCALL,
    .tp_doc = "itemgetter(item, /, *items)\n--\n\n"
              "Return a callable object that fetches the given item(s) from its operand.\n"
              "After f = itemgetter(2), the call f(r) returns r[2].\n"
              "After g = itemgetter(2, 5, 3), the call g(r) returns (r[2], r[5], r[3])",
    .tp_traverse = itemgetter_traverse,
    .tp_methods = itemgetter_methods,
    .tp_members = itemgetter_members,
    .tp_alloc = TalType_GenericAlloc,
    .tp_new = itemgetter_new,
    .tp_free = TalObject_GC_Del,
};

/* ---- attrgetter ---------------------------------------------------------- */

struct AttrGetterObject {
    TalObject_HEAD
    Tal_ssize_t nattrs;
    TalObject *attrs; /* tuple; each entry a name or a tuple of the dotted parts */
    // Set by attrgetter_new and located through tp_vectorcall_offset, in the same way as in
    // ItemGetterObject.
    vectorcallfunc vectorcall;
};

extern TalTypeObject OpAttrGetter_Type;

/* The interned name, or the tuple of interned parts of a dotted name. */
static TalObject *attrgetter_split(TalObject *name) {
    // Names are checked when the getter is built, so later code may assume that an entry which is
    // not a string is a tuple of parts.
    if (!TalUnicode_Check(name)) {
        TalErr_SetString(TalExc_TypeError, "attribute name must be a string");
        return nullptr;
    }
    TalObject *dot = TalUnicode_FromString(".");
    if (dot == nullptr) return nullptr;
    TalObject *parts = TalUnicode_Split(name, dot, -1);
    Tal_DECREF(dot);
    if (parts == nullptr) return nullptr;
    Tal_ssize_t n = TalList_GET_SIZE(parts);
    TalObject *res;
    // One part means there was no dot, and the name itself is kept. "name.first" gives the tuple
    // ("name", "first"). Empty parts are kept as well, so "a..b" gives ("a", "", "b").
    if (n == 1) {
        res = Tal_NewRef(name);
        // Interning lets repeated attribute lookups match dictionary keys by pointer. The call may
        // replace the object that res points to, so it needs an owned reference.
        TalUnicode_InternInPlace(&res);
    } else {
        res = TalTuple_New(n);
        for (Tal_ssize_t i = 0; res != nullptr && i < n; i++) {
            TalObject *part = Tal_NewRef(TalList_GET_ITEM(parts, i));
            TalUnicode_InternInPlace(&part);
            TalTuple_SET_ITEM(res, i, part);
        }
    }
    Tal_DECREF(parts);
    return res;
}

// Follows one entry made by attrgetter_split. For ("name", "first") it reads obj.name and then
// .first on that result.
static TalObject *attrgetter_fetch(TalObject *obj, TalObject *attr) {
    if (TalUnicode_Check(attr)) return TalObject_GetAttr(obj, attr);
    // The loop owns its current value, starting with an extra reference to obj, so each step can
    // release the previous object in the same way.
    TalObject *value = Tal_NewRef(obj);
    for (Tal_ssize_t i = 0; value != nullptr && i < TalTuple_GET_SIZE(attr); i++) {
        // The attribute is read before the object it came from is released. A failed lookup makes
        // value null, which ends the loop and is returned with the exception set.
        Tal_SETREF(value, TalObject_GetAttr(value, TalTuple_GET_ITEM(attr, i)));
    }
    return value;
}

static TalObject *attrgetter_call_impl(AttrGetterObject *ag, TalObject *obj) {
    // A single attribute is returned bare; two or more come back as a tuple in the order given.
    if (ag->nattrs == 1) return attrgetter_fetch(obj, TalTuple_GET_ITEM(ag->attrs, 0));
    TalObject *result = TalTuple_New(ag->nattrs);
    if (result == nullptr) return nullptr;
    for (Tal_ssize_t i = 0; i < ag->nattrs; i++) {
        TalObject *value = attrgetter_fetch(obj, TalTuple_GET_ITEM(ag->attrs, i));
        if (value == nullptr) {
            Tal_DECREF(result);
            return nullptr;
        }
        TalTuple_SET_ITEM(result, i, value);
    }
    return result;
}

static TalObject *attrgetter_vectorcall(TalObject *self, TalObject *const *args, size_t nargsf,
                                        TalObject *kwnames) {
    // Repeats the checks of attrgetter_call for an argument array instead of a tuple. Both accept
    // exactly one operand and no keywords.
    if (!_TalArg_NoKwnames("attrgetter", kwnames)) return nullptr;
    Tal_ssize_t nargs = TalVectorcall_NARGS(nargsf);
    if (!_TalArg_CheckPositional("attrgetter", nargs, 1, 1)) return nullptr;
    return attrgetter_call_impl((AttrGetterObject *)self, args[0]);
}

static TalObject *attrgetter_call(TalObject *self, TalObject *args, TalObject *kw) {
    if (!_TalArg_NoKeywords("attrgetter", kw)) return nullptr;
    TalObject *obj;
    if (!TalArg_UnpackTuple(args, "attrgetter", 1, 1, &obj)) return nullptr;
    return attrgetter_call_impl((AttrGetterObject *)self, obj);
}

static TalObject *attrgetter_new(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    if (!_TalArg_NoKeywords("attrgetter", kwds)) return nullptr;
    Tal_ssize_t nattrs = TalTuple_GET_SIZE(args);
    if (nattrs < 1) {
        TalErr_SetString(TalExc_TypeError, "attrgetter expected 1 argument, got 0");
        return nullptr;
    }
    // The names are split before the object is allocated, so a bad name raises at construction and
    // no half-built getter exists.
    TalObject *attrs = TalTuple_New(nattrs);
    if (attrs == nullptr) return nullptr;
    for (Tal_ssize_t i = 0; i < nattrs; i++) {
        TalObject *attr = attrgetter_split(TalTuple_GET_ITEM(args, i));
        if (attr == nullptr) {
            Tal_DECREF(attrs);
            return nullptr;
        }
        TalTuple_SET_ITEM(attrs, i, attr);
    }
    auto *ag = (AttrGetterObject *)type->tp_alloc(type, 0);
    if (ag == nullptr) {
        // The object that would have taken over attrs was not created, so the tuple must be
        // released here.
        Tal_DECREF(attrs);
        return nullptr;
    }
    // The reference moves into the object without a new one being taken, and attrgetter_dealloc
    // releases it from now on.
    ag->attrs = attrs;
    ag->nattrs = nattrs;
    ag->vectorcall = attrgetter_vectorcall;
    return (TalObject *)ag;
}

static void attrgetter_dealloc(TalObject *self) {
    TalObject_GC_UnTrack(self);
    Tal_XDECREF(((AttrGetterObject *)self)->attrs);
    Tal_TYPE(self)->tp_free(self);
}

static int attrgetter_traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(((AttrGetterObject *)self)->attrs);
    return 0;
}

/* The names given to the constructor, dotted ones joined again. */
static TalObject *attrgetter_args(AttrGetterObject *ag) {
    TalObject *names = TalTuple_New(ag->nattrs);
    if (names == nullptr) return nullptr;
    for (Tal_ssize_t i = 0; i < ag->nattrs; i++) {
        TalObject *attr = TalTuple_GET_ITEM(ag->attrs, i);
        TalObject *name;
        if (TalUnicode_Check(attr)) {
            name = Tal_NewRef(attr);
        } else {
            TalObject *dot = TalUnicode_FromString(".");
            // Undoes the split: ("name", "first") becomes "name.first". The constructor accepts
            // strings only, so the stored tuple of parts could not be passed back to it. A failed
            // join leaves name null for the check below.
            name = dot != nullptr ? TalUnicode_Join(dot, attr) : nullptr;
            Tal_XDECREF(dot);
        }
        if (name == nullptr) {
            Tal_DECREF(names);
            return nullptr;
        }
        TalTuple_SET_ITEM(names, i, name);
    }
    return names;
}

static TalObject *attrgetter_repr(TalObject *self) {
    TalObject *args = attrgetter_args((AttrGetterObject *)self);
    if (args == nullptr) return nullptr;
    TalObject *res = op_repr_call(self, Tal_TYPE(self)->tp_name, args);
    Tal_DECREF(args);
    return res;
}

static TalObject *attrgetter_reduce(TalObject *self, TalObject *) {
    TalObject *args = attrgetter_args((AttrGetterObject *)self);
    if (args == nullptr) return nullptr;
    // The pair holds the type and the rejoined names, so unpickling goes through attrgetter_new,
    // which splits and interns them again.
    TalObject *res = TalTuple_Pack(2, (TalObject *)Tal_TYPE(self), args);
    Tal_DECREF(args);
    return res;
}

static TalMethodDef attrgetter_methods[] = {
    {"__reduce__", (TalCFunction)attrgetter_reduce, METH_NOARGS, "Return state information for pickling"},
    {nullptr, nullptr, 0, nullptr},
};

static TalMemberDef attrgetter_members[] = {
    {"__vectorcalloffset__", Tal_T_TALSSIZET, offsetof(AttrGetterObject, vectorcall), Tal_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

TalTypeObject OpAttrGetter_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "operator.attrgetter",
    .tp_basicsize = sizeof(AttrGetterObject),
    .tp_dealloc = attrgetter_dealloc,
    .tp_vectorcall_offset = offsetof(AttrGetterObject, vectorcall),
    .tp_repr = attrgetter_repr,
    .tp_call = attrgetter_call,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_HAVE_VECTORCALL,
    .tp_doc = "attrgetter(attr, /, *attrs)\n--\n\n"
              "Return a callable object that fetches the given attribute(s) from its operand.\n"
              "After f = attrgetter('name'), the call f(r) returns r.name.\n"
              "After g = attrgetter('name', 'date'), the call g(r) returns (r.name, r.date).\n"
              "After h = attrgetter('name.first', 'name.last'), the call h(r) returns\n"
              "(r.name.first, r.name.last).",
    .tp_traverse = attrgetter_traverse,
    .tp_methods = attrgetter_methods,
    .tp_members = attrgetter_members,
    .tp_alloc = TalType_GenericAlloc,
    .tp_new = attrgetter_new,
    .tp_free = TalObject_GC_Del,
};

/* ---- methodcaller -------------------------------------------------------- */

struct MethodCallerObject {
    // There is no vectorcall field here, so calls go through tp_call with an argument tuple. After
    // successful construction none of the three references is null.
    TalObject_HEAD
    TalObject *name;
    TalObject *args; /* tuple */
    TalObject *kwds; /* dict */
};

extern TalTypeObject OpMethodCaller_Type;

static TalObject *methodcaller_new(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    // Only the method name is required. Keywords are accepted here, unlike in the two getters,
    // because they are saved for the later method call.
    if (TalTuple_GET_SIZE(args) < 1) {
        TalErr_SetString(TalExc_TypeError, "methodcaller needs at least one argument, the method name");
        return nullptr;
    }
    TalObject *name = TalTuple_GET_ITEM(args, 0);
    if (!TalUnicode_Check(name)) {
        TalErr_SetString(TalExc_TypeError, "method name must be a string");
        return nullptr;
    }
    auto *mc = (MethodCallerObject *)type->tp_alloc(type, 0);
    if (mc == nullptr) return nullptr;
    mc->name = Tal_NewRef(name);
    // Interning may swap the object, so it works directly on the field that owns the reference.
    TalUnicode_InternInPlace(&mc->name);
    // Drops the method name and keeps the rest. methodcaller('name') stores an empty tuple, which
    // lets the call and repr code do without a special case.
    mc->args = TalTuple_GetSlice(args, 1, TalTuple_GET_SIZE(args));
    // kwds is null when no keywords were given. Storing a dict in either case lets repr and reduce
    // use it without a null test.
    mc->kwds = kwds != nullptr ? TalDict_Copy(kwds) : TalDict_New();
    if (mc->args == nullptr || mc->kwds == nullptr) {
        // Releasing the object runs methodcaller_dealloc, whose Tal_XDECREF calls accept whichever
        // of the fields is still null.
        Tal_DECREF(mc);
        return nullptr;
    }
    return (TalObject *)mc;
}

static void methodcaller_dealloc(TalObject *self) {
    auto *mc = (MethodCallerObject *)self;
    TalObject_GC_UnTrack(self);
    Tal_XDECREF(mc->name);
    Tal_XDECREF(mc->args);
    Tal_XDECREF(mc->kwds);
    Tal_TYPE(self)->tp_free(self);
}

static int methodcaller_traverse(TalObject *self, visitproc visit, void *arg) {
    auto *mc = (MethodCallerObject *)self;
    Tal_VISIT(mc->name);
    Tal_VISIT(mc->args);
    Tal_VISIT(mc->kwds);
    return 0;
}

static TalObject *methodcaller_call(TalObject *self, TalObject *args, TalObject *kw) {
    auto *mc = (MethodCallerObject *)self;
    if (!_TalArg_NoKeywords("methodcaller", kw)) return nullptr;
    TalObject *obj;
    if (!TalArg_UnpackTuple(args, "methodcaller", 1, 1, &obj)) return nullptr;
    // The method is looked up anew for each operand, so one caller works with objects of different
    // types. The attribute lookup already binds obj, so it is not added to the arguments.
    TalObject *method = TalObject_GetAttr(obj, mc->name);
    if (method == nullptr) return nullptr;
    TalObject *res = TalObject_Call(method, mc->args, mc->kwds);
    Tal_DECREF(method);
    return res;
}

static TalObject *methodcaller_repr(TalObject *self) {
    auto *mc = (MethodCallerObject *)self;
    int status = Tal_ReprEnter(self);
    // The same recursion guard as in op_repr_call, needed because a saved argument may contain
    // this object. This repr has its own loop since keywords must be printed too.
    if (status != 0) return status < 0 ? nullptr : TalUnicode_FromFormat("%s(...)", Tal_TYPE(self)->tp_name);
    // The name comes first, so whatever follows can start with ", " without a first-item test. The
    // full form looks like operator.methodcaller('name', 'date', foo=1).
    TalObject *text = TalUnicode_FromFormat("%R", mc->name);
    for (Tal_ssize_t i = 0; text != nullptr && i < TalTuple_GET_SIZE(mc->args); i++) {
        Tal_SETREF(text, TalUnicode_FromFormat("%U, %R", text, TalTuple_GET_ITEM(mc->args, i)));
    }
    Tal_ssize_t pos = 0;
    TalObject *key, *value;
    // key and value are borrowed from the dict. The key is printed without quotes and the value
    // through its repr, giving foo=1.
    while (text != nullptr && TalDict_Next(mc->kwds, &pos, &key, &value)) {
        Tal_SETREF(text, TalUnicode_FromFormat("%U, %U=%R", text, key, value));
    }
    TalObject *res = text != nullptr ? TalUnicode_FromFormat("%s(%U)", Tal_TYPE(self)->tp_name, text) : nullptr;
    Tal_XDECREF(text);
    Tal_ReprLeave(self);
    return res;
}

static TalObject *methodcaller_reduce(TalObject *self, TalObject *) {
    auto *mc = (MethodCallerObject *)self;
    // A (callable, args) pair has no place for keywords, so the simple form is used only when
    // there are none. methodcaller('name', 'date') is then saved as the type and ('name', 'date').
    if (TalDict_GET_SIZE(mc->kwds) == 0) {
        Tal_ssize_t n = TalTuple_GET_SIZE(mc->args);
        TalObject *newargs = TalTuple_New(n + 1);
        if (newargs == nullptr) return nullptr;
        // The tuple takes over the references put into it, so new ones are made for the name and
        // arguments that this object goes on holding.
        TalTuple_SET_ITEM(newargs, 0, Tal_NewRef(mc->name));
        for (Tal_ssize_t i = 0; i < n; i++)
            TalTuple_SET_ITEM(newargs, i + 1, Tal_NewRef(TalTuple_GET_ITEM(mc->args, i)));
        TalObject *res = TalTuple_Pack(2, (TalObject *)Tal_TYPE(self), newargs);
        Tal_DECREF(newargs);
        return res;
    }
    /* Keywords: partial(type(self), name, **kwds) rebuilt with the args. */
    TalObject *functools = TalImport_ImportModule("functools");
    if (functools == nullptr) return nullptr;
    TalObject *partial = TalObject_GetAttrString(functools, "partial");
    Tal_DECREF(functools);
    if (partial == nullptr) return nullptr;
    // The partial binds the type, the name and the keywords, leaving the positional arguments for
    // the second element. methodcaller('name', 'date', foo=1) is saved as partial(methodcaller,
    // 'name', foo=1) and ('date',).
    TalObject *pargs = TalTuple_Pack(2, (TalObject *)Tal_TYPE(self), mc->name);
    TalObject *constructor = pargs != nullptr ? TalObject_Call(partial, pargs, mc->kwds) : nullptr;
    // pargs may be null when packing failed, while partial is known to be valid. Both are released
    // before the constructor is tested, so the error return leaks neither.
    Tal_XDECREF(pargs);
    Tal_DECREF(partial);
    if (constructor == nullptr) return nullptr;
    TalObject *res = TalTuple_Pack(2, constructor, mc->args);
    Tal_DECREF(constructor);
    return res;
}

static TalMethodDef methodcaller_methods[] = {
    {"__reduce__", (TalCFunction)methodcaller_reduce, METH_NOARGS, "Return state information for pickling"},
    {nullptr, nullptr, 0, nullptr},
};

TalTypeObject OpMethodCaller_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "operator.methodcaller",
    .tp_basicsize = sizeof(MethodCallerObject),
    .tp_dealloc = methodcaller_dealloc,
    .tp_repr = methodcaller_repr,
    .tp_call = methodcaller_call,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC,
    .tp_doc = "methodcaller(name, /, *args, **kwargs)\n--\n\n"
              "Return a callable object that calls the given method on its operand.\n"
              "After f = methodcaller('name'), the call f(r) returns r.name().\n"
              "After g = methodcaller('name', 'date', foo=1), the call g(r) returns\n"
              "r.name('date', foo=1).",
    .tp_traverse = methodcaller_traverse,
    .tp_methods = methodcaller_methods,
    .tp_alloc = TalType_GenericAlloc,
    .tp_new = methodcaller_new,
    .tp_free = TalObject_GC_Del,
};

/* ---- module ------------------------------------------------------------- */

#define OP_FAST(name, doc) \
    { #name, _TalCFunction_CAST(op_##name), METH_FASTCALL, doc }
// METH_O must go with the one-argument signature that OP_UNARY generates. Listing such a function
// under OP_FAST would make it read an argument array as an object.
#define OP_ONE(name, doc) \
    { #name, (TalCFunction)op_##name, METH_O, doc }

// Names come from the macro argument, so an entry links only if a function with the same op_
// suffix exists. "invert" is written out because it shares op_inv with "inv", and the final null
// entry ends the table.
static TalMethodDef operator_functions[] = {
    OP_FAST(lt, "Same as a < b."),
    OP_FAST(le, "Same as a <= b."),
    OP_FAST(eq, "Same as a == b."),
    OP_FAST(ne, "Same as a != b."),
    OP_FAST(gt, "Same as a > b."),
    OP_FAST(ge, "Same as a >= b."),
    OP_FAST(add, "Same as a + b."),
    OP_FAST(sub, "Same as a - b."),
    OP_FAST(mul, "Same as a * b."),
    OP_FAST(matmul, "Same as a @ b."),
    OP_FAST(floordiv, "Same as a // b."),
    OP_FAST(truediv, "Same as a / b."),
    OP_FAST(mod, "Same as a % b."),
    OP_FAST(lshift, "Same as a << b."),
    OP_FAST(rshift, "Same as a >> b."),
    OP_FAST(and_, "Same as a & b."),
    OP_FAST(or_, "Same as a | b."),
    OP_FAST(xor, "Same as a ^ b."),
    OP_FAST(pow, "Same as a ** b."),
    OP_FAST(iadd, "Same as a += b."),
    OP_FAST(isub, "Same as a -= b."),
    OP_FAST(imul, "Same as a *= b."),
    OP_FAST(imatmul, "Same as a @= b."),
    OP_FAST(ifloordiv, "Same as a //= b."),
    OP_FAST(itruediv, "Same as a /= b."),
    OP_FAST(imod, "Same as a %= b."),
    OP_FAST(ilshift, "Same as a <<= b."),
    OP_FAST(irshift, "Same as a >>= b."),
    OP_FAST(iand, "Same as a &= b."),
    OP_FAST(ior, "Same as a |= b."),
    OP_FAST(ixor, "Same as a ^= b."),
    OP_FAST(ipow, "Same as a **= b."),
    OP_FAST(concat, "Same as a + b, for a and b sequences."),
    OP_FAST(iconcat, "Same as a += b, for a and b sequences."),
    OP_FAST(contains, "Same as b in a (note reversed operands)."),
    OP_FAST(countOf, "Return the number of items in a which are, or which equal, b."),
    OP_FAST(indexOf, "Return the first index of b in a."),
    OP_FAST(getitem, "Same as a[b]."),
    OP_FAST(delitem, "Same as del a[b]."),
    OP_FAST(setitem, "Same as a[b] = c."),
    OP_FAST(is_, "Same as a is b."),
    OP_FAST(is_not, "Same as a is not b."),
    OP_FAST(length_hint, "Return an estimate of the number of items in obj."),
    OP_ONE(truth, "Return True if a is true, False otherwise."),
    OP_ONE(not_, "Same as not a."),
    OP_ONE(abs, "Same as abs(a)."),
    OP_ONE(inv, "Same as ~a."),
    {"invert", (TalCFunction)op_inv, METH_O, "Same as ~a."},
    OP_ONE(neg, "Same as -a."),
    OP_ONE(pos, "Same as +a."),
    OP_ONE(index, "Same as a.__index__()"),
    OP_ONE(is_none, "Same as a is None."),
    OP_ONE(is_not_none, "Same as a is not None."),
    {"call", _TalCFunction_CAST(op_call), METH_FASTCALL | METH_KEYWORDS, "Same as obj(*args, **kwargs)."},
    {"_compare_digest", _TalCFunction_CAST(op__compare_digest), METH_FASTCALL,
     "Return 'a == b'.\n\nThe comparison takes a time that does not depend on where a and b differ."},
    {nullptr, nullptr, 0, nullptr},
};

// Runs when a module object is executed. The static types are readied first, as that fills in
// their base and inherited slots, and only then added under their short names. A failure returns
// -1 with the exception set and makes the import fail.
static int operator_exec(TalObject *module) {
    TalTypeObject *const types[] = {&OpItemGetter_Type, &OpAttrGetter_Type, &OpMethodCaller_Type};
    if (_TalStdlib_ReadyStaticTypes(types, std::size(types)) < 0) {
        return -1;
    }
    for (TalTypeObject *type : types) {
        if (TalModule_AddType(module, type) < 0) {
            return -1;
        }
    }
    return 0;
}

static TalModuleDef_Slot operator_slots[] = TAL_STDLIB_SLOTS(operator_exec);

static TalModuleDef operator_module = {
    TalModuleDef_HEAD_INIT,
    "_operator",
    "Operator interface.\n\n"
    "This module exports a set of functions implemented in native code corresponding\n"
    "to the intrinsic operators of the language.",
    0,
    operator_functions,
    operator_slots,
    nullptr,
    nullptr,
    nullptr,
};

// Returns the definition rather than a finished module. The import machinery then creates the
// module and runs the slots, which is when operator_exec adds the types.
extern "C" TalObject *TalInit__operator(void) { return TalModuleDef_Init(&operator_module); }
