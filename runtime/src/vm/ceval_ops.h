/* Helpers of the evaluation loop (vm/ceval_ops.cpp): the slower parts of
   instructions, kept out of the loop body. Internal to runtime/src/vm. */
#ifndef TAL_VM_CEVAL_OPS_H
#define TAL_VM_CEVAL_OPS_H

#include "vm/vm.h"
#include "internal/freelist.h"
#include "internal/long_impl.h"

/* One entry of the exception table that covers an instruction. */
struct VMHandler {
    int target; /* code units */
    int depth;
    bool lasti;
};
/* Finds the handler covering unit offset; false when there is none. */
bool vm_find_handler(TalCodeObject *co, int offset, VMHandler *out);

/* Attribute lookup for a call: returns the attribute; *unbound is set when
   it is a method descriptor to be called with obj first. */
TalObject *vm_get_method(TalObject *obj, TalObject *name, bool *unbound);
/* LOAD_ATTR of name number name_index of the code, through the entry of
   the name in the code's cache (vm/name_cache.h); method: as vm_get_method. */
TalObject *vm_load_attr_cached(TalThreadState *ts, TalCodeObject *co, TalObject *owner, int name_index,
                               bool method, bool *unbound);

/* An int of value v, a new reference, for the loop of thread state ts:
   results of one or two digits come straight from the interpreter's free
   list, the rest as TalLong_FromInt64 makes them. NULL with MemoryError. */
inline TalObject *vm_int_from_int64(TalThreadState *ts, int64_t v) {
    uint64_t m = v < 0 ? 0 - (uint64_t)v : (uint64_t)v;
    if (m >= (uint64_t)TalLong_BASE * TalLong_BASE || (v >= -tallong::SMALL_NEG && v < tallong::SMALL_POS))
        return TalLong_FromInt64(v);
    struct _tal_freelist *fl = _TalFreeList_GetFor(ts, &TalInterpreterState::freelist_int);
    if (fl == nullptr || fl->count == 0) return TalLong_FromInt64(v);
    TalLongObject *o = (TalLongObject *)fl->blocks[--fl->count];
    TAL_FREELIST_UNPOISON(o, TAL_FREELIST_INT_SIZE);
    TalObject_Init((TalObject *)o, &TalLong_Type);
    tallong::set_tag(o, v < 0 ? -1 : 1, m >= TalLong_BASE ? 2 : 1);
    o->ob_digit[0] = (tal_digit)(m & TalLong_MASK);
    o->ob_digit[1] = (tal_digit)(m >> TalLong_SHIFT);
    return (TalObject *)o;
}

/* Tal_DECREF of an operand of the loop of thread state ts: a dead exact
   int of up to two digits goes back to the free list at once. */
inline void vm_decref_operand(TalThreadState *ts, TalObject *o) {
    if (_Tal_IsImmortal(o) || --o->ob_refcnt != 0) return;
    if (TalLong_CheckExact(o) && !_tal_obj_traced &&
        tallong::ndigits((TalLongObject *)o) <= TAL_FREELIST_INT_DIGITS) {
        struct _tal_freelist *fl = _TalFreeList_GetFor(ts, &TalInterpreterState::freelist_int);
        if (fl != nullptr && fl->count < TAL_FREELIST_LIMIT) {
            TAL_FREELIST_POISON(o, TAL_FREELIST_INT_SIZE);
            fl->blocks[fl->count++] = o;
            return;
        }
    }
    _Tal_Dealloc(o);
}

/* The value of an exact int of at most two digits (|v| < 2**60), so that
   sums, differences and bitwise results of two of them fit an int64. */
inline bool vm_narrow_int(TalObject *o, int64_t *out) {
    if (!TalLong_CheckExact(o)) return false;
    const TalLongObject *v = (const TalLongObject *)o;
    uintptr_t tag = v->lv_tag;
    if (tag >= (3 << _TalLong_NON_SIZE_BITS)) return false;
    int64_t m = v->ob_digit[0];
    if ((tag >> _TalLong_NON_SIZE_BITS) == 2) m |= (int64_t)v->ob_digit[1] << TalLong_SHIFT;
    *out = (1 - (int64_t)(tag & _TalLong_SIGN_MASK)) * m;
    return true;
}

/* x op y for two narrow ints, op the operator without its in-place flag;
   NULL when the operator or its operands need the general path, or, with
   an exception set, when the result could not be made. */
inline TalObject *vm_narrow_int_op(TalThreadState *ts, int64_t x, int64_t y, int base) {
    int64_t r;
    switch (base) {
    case TAL_NB_ADD:
        return vm_int_from_int64(ts, x + y);
    case TAL_NB_SUBTRACT:
        return vm_int_from_int64(ts, x - y);
    case TAL_NB_MULTIPLY:
        if (__builtin_mul_overflow(x, y, &r)) return nullptr;
        return vm_int_from_int64(ts, r);
    case TAL_NB_AND:
        return vm_int_from_int64(ts, x & y);
    case TAL_NB_OR:
        return vm_int_from_int64(ts, x | y);
    case TAL_NB_XOR:
        return vm_int_from_int64(ts, x ^ y);
    case TAL_NB_FLOOR_DIVIDE:
        if (y == 0) return nullptr;
        r = x / y;
        if ((x % y != 0) && ((x < 0) != (y < 0))) r--;
        return vm_int_from_int64(ts, r);
    case TAL_NB_REMAINDER:
        if (y == 0) return nullptr;
        r = x % y;
        if (r != 0 && ((r < 0) != (y < 0))) r += y;
        return vm_int_from_int64(ts, r);
    default:
        return nullptr;
    }
}

/* x op y for a comparison operator (Tal_LT..Tal_GE); -1 for another number. */
template <typename T> inline int vm_compare_values(T x, T y, int op) {
    switch (op) {
    case Tal_LT:
        return x < y;
    case Tal_LE:
        return x <= y;
    case Tal_EQ:
        return x == y;
    case Tal_NE:
        return x != y;
    case Tal_GT:
        return x > y;
    case Tal_GE:
        return x >= y;
    default:
        return -1;
    }
}

/* Truth of an exact int: whether it is not zero. */
inline int vm_int_is_true(TalObject *v) {
    return (((const TalLongObject *)v)->lv_tag & _TalLong_SIGN_MASK) != _TalLong_SIGN_ZERO;
}

/* BINARY_OP, with fast paths for small ints and str. */
TalObject *vm_binary_op(TalObject *a, TalObject *b, int op);
/* COMPARE_OP on the operator (Tal_LT..Tal_GE), small-int and str fast paths. */
TalObject *vm_compare(TalObject *a, TalObject *b, int op);

/* Globals then builtins; NameError when neither has name. New reference. */
TalObject *vm_load_global(TalThreadState *ts, TalObject *globals, TalObject *builtins, TalObject *name);
/* vm_load_global for the name co_names[name_index] of co, through the
   code object's memory of where that name was found last time. */
TalObject *vm_load_global_cached(TalThreadState *ts, TalCodeObject *co, TalObject *globals, TalObject *builtins,
                                 int name_index);
/* LOAD_NAME: locals, then globals and builtins. */
TalObject *vm_load_name(TalThreadState *ts, TalObject *locals, TalObject *globals, TalObject *builtins,
                        TalObject *name);

/* UnboundLocalError / NameError for an empty local or cell. */
void vm_unbound_local(TalThreadState *ts, TalCodeObject *co, int index);

/* Unpacking: writes argcnt + (star) + argcntafter values at sp so that the
   first value ends up on top. 0 or -1. */
int vm_unpack_iterable(TalThreadState *ts, TalObject *v, int argcnt, int argcntafter, TalObject **sp);

/* import */
TalObject *vm_import_name(TalThreadState *ts, TalInterpreterFrame *frame, TalObject *name, TalObject *fromlist,
                          TalObject *level);
TalObject *vm_import_from(TalThreadState *ts, TalObject *module, TalObject *name);
int vm_import_star(TalThreadState *ts, TalInterpreterFrame *frame, TalObject *module);

/* raise: 0 raised, 1 re-raised the handled exception (no new traceback
   entry), -1 error in the raise itself (exception set either way). */
int vm_do_raise(TalThreadState *ts, TalObject *exc, TalObject *cause);

/* except and except* checks. */
int vm_check_except_type(TalThreadState *ts, TalObject *right);
int vm_check_except_star_type(TalThreadState *ts, TalObject *right);
int vm_exception_group_match(TalInterpreterFrame *frame, TalObject *exc_value, TalObject *match_type,
                             TalObject **match, TalObject **rest);

/* match statements. */
TalObject *vm_match_keys(TalThreadState *ts, TalObject *subject, TalObject *keys);
TalObject *vm_match_class(TalThreadState *ts, TalObject *subject, TalObject *type, Tal_ssize_t nargs,
                          TalObject *kwargs);

/* Intrinsics. */
TalObject *vm_intrinsic1(TalThreadState *ts, TalInterpreterFrame *frame, int which, TalObject *value);
TalObject *vm_intrinsic2(TalThreadState *ts, int which, TalObject *a, TalObject *b);

/* Special-method lookups of with statements (LOAD_SPECIAL, BEFORE_WITH). */
TalObject *vm_lookup_special(TalThreadState *ts, TalObject *obj, int which, bool *unbound);

/* CALL_FUNCTION_EX argument checks: a tuple of the positional arguments
   and a dict of keyword arguments (new references). */
TalObject *vm_callargs_tuple(TalThreadState *ts, TalObject *func, TalObject *args);
TalObject *vm_callargs_dict(TalThreadState *ts, TalObject *func, TalObject *kwargs);
/* DICT_MERGE: merge with duplicate-key errors naming the callee. */
int vm_dict_merge(TalThreadState *ts, TalObject *func, TalObject *dict, TalObject *update);

/* GET_AWAITABLE and the async iteration helpers. */
TalObject *vm_get_awaitable(TalThreadState *ts, TalObject *iterable, int oparg);
TalObject *vm_get_aiter(TalThreadState *ts, TalObject *obj);
TalObject *vm_get_anext(TalThreadState *ts, TalObject *aiter);
TalObject *vm_get_yield_from_iter(TalThreadState *ts, TalCodeObject *co, TalObject *iterable);

/* FORMAT_SIMPLE / CONVERT_VALUE. */
TalObject *vm_convert_value(TalObject *value, int oparg);

/* MAKE_FUNCTION / SET_FUNCTION_ATTRIBUTE. */
int vm_set_function_attribute(TalObject *func, int which, TalObject *value);

/* The periodic check at RESUME and JUMP_BACKWARD. */
int vm_periodic_check(TalThreadState *ts);

#endif
