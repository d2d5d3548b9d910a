/* Weak references: the reference type (callable, hashable, comparable), the
   proxy types that forward every operation to a live referent, the list of
   weak references each referent keeps, and the clearing of that list with
   its callbacks when the referent dies. Part of libtalvo3.14, built from
   runtime/src with the rest of the runtime. */
#include "internal/call.h"
#include "internal/state.h"

#include <cstddef>
#include <mutex>

namespace {

using WeakRef = TalWeakReference;

// Plain cast without a check; callers pass an object whose type uses the WeakReference layout,
// that is a reference, an instance of a reference subclass or a proxy.
inline WeakRef *wr(TalObject *op) { return (WeakRef *)op; }

/* Referents that every interpreter reaches (immortal objects, static types)
   keep one list for all of them. It changes only under this lock, and no
   request shares a basic reference or proxy of such a referent: a weak
   reference is an object of the interpreter that made it. */
std::mutex shared_lists_mutex;

// True for an immortal object of whatever type, and for a type object without the heap-type flag.
// An ordinary instance or a heap type that is not immortal gives false, and its list is then used
// without the lock.
bool wr_shared_referent(TalObject *ob) {
    return _Tal_IsImmortal(ob) || (TalType_Check(ob) && !(((TalTypeObject *)ob)->tp_flags & Tal_TPFLAGS_HEAPTYPE));
}

/* Holds the shared lists' lock while a shared referent's list is read or
   changed. */
class ListLock {
public:
    // The decision is made once and kept in held_, so the destructor unlocks exactly when the
    // constructor locked, even if the answer for ob would differ by then. The mutex is not
    // recursive: code that holds a ListLock must not call a function that takes another for a
    // shared referent, nor run callbacks.
    explicit ListLock(TalObject *ob) : held_(ob != Tal_None && wr_shared_referent(ob)) {
        if (held_) shared_lists_mutex.lock();
    }
    ~ListLock() {
        if (held_) shared_lists_mutex.unlock();
    }
    // A copy would carry held_ along and unlock the mutex a second time.
    ListLock(const ListLock &) = delete;
    ListLock &operator=(const ListLock &) = delete;

private:
    bool held_;
};

// An offset of zero means instances have no slot for a list head, so no weak reference to them can
// be made.
bool wr_supports(TalTypeObject *type) { return type->tp_weaklistoffset != 0; }

/* The referent as a new reference, or NULL when it is dead or dying. */
TalObject *wr_get_ref(TalObject *ref) {
    // Borrowed: the weak reference holds no count on its referent. Tal_None in this field marks a
    // reference that was already unlinked.
    TalObject *obj = wr(ref)->wr_object;
    // A count of zero means deallocation has begun but the list is not cleared yet. Taking a new
    // reference then would hand out an object about to be freed, so it is treated as dead.
    if (obj == Tal_None || Tal_REFCNT(obj) == 0) {
        return nullptr;
    }
    return Tal_NewRef(obj);
}

/* The basic reference (a plain ref without callback) and basic proxy at
   the front of a list; they are shared by every request without a
   callback. */
void wr_basic_refs(WeakRef *head, WeakRef **refp, WeakRef **proxyp) {
    *refp = *proxyp = nullptr;
    // The exact type check matters: an instance of a subclass without a callback must not be
    // handed out as the plain reference.
    if (head != nullptr && head->wr_callback == nullptr && TalWeakref_CheckRefExact(head)) {
        *refp = head;
        // Step past the basic reference, since the basic proxy is looked for directly behind it,
        // or at the head when there is no basic reference.
        head = head->wr_next;
    }
    if (head != nullptr && head->wr_callback == nullptr && TalWeakref_CheckProxy(head)) {
        *proxyp = head;
    }
}

// Makes self the new head and leaves the former head, if there is one, pointing back at it. As
// with wr_insert_after, the caller holds the list's lock where one is needed.
void wr_insert_head(WeakRef *self, WeakRef **list) {
    WeakRef *next = *list;
    self->wr_prev = nullptr;
    self->wr_next = next;
    if (next != nullptr) {
        next->wr_prev = self;
    }
    *list = self;
}

// Both outer links of self are set before prev->wr_next is overwritten, because the old successor
// is read from there. With prev last in the list, self becomes the new tail with a null wr_next.
void wr_insert_after(WeakRef *self, WeakRef *prev) {
    self->wr_prev = prev;
    self->wr_next = prev->wr_next;
    if (prev->wr_next != nullptr) {
        prev->wr_next->wr_prev = self;
    }
    prev->wr_next = self;
}

/* Links a new reference: basic ones at the front, the others after the
   basic ones, so that the newest callback runs first. */
void wr_link(WeakRef *self, WeakRef **list, bool basic_ref, bool basic_proxy) {
    // Held across both the search for the position and the insertion, so the neighbours found
    // cannot change in between on a shared list.
    ListLock lock(self->wr_object);
    WeakRef *ref, *proxy;
    wr_basic_refs(*list, &ref, &proxy);
    // A null prev means the head. Example: with a list of basic reference R, basic proxy P and
    // callback reference C1, a new callback reference C2 gets prev = P and the list becomes R, P,
    // C2, C1. A new basic proxy goes behind R, or to the head if there is no R.
    WeakRef *prev = basic_ref ? nullptr : basic_proxy ? ref : (proxy != nullptr ? proxy : ref);
    if (prev == nullptr) {
        wr_insert_head(self, list);
    } else {
        wr_insert_after(self, prev);
    }
}

/* The basic reference (or proxy) of ob as a new reference, when there is one
   this request may share; else NULL. */
TalObject *wr_existing_basic(TalObject *ob, WeakRef **list, bool want_proxy) {
    // For these referents the caller goes on to create a fresh object each time, so two plain
    // requests for a static type give two list entries, where an ordinary object would have one.
    if (wr_shared_referent(ob)) {
        return nullptr;
    }
    WeakRef *ref, *proxy;
    wr_basic_refs(*list, &ref, &proxy);
    WeakRef *found = want_proxy ? proxy : ref;
    // Null here is not an error and sets no exception; it tells the caller to allocate a new
    // reference.
    return found != nullptr ? Tal_NewRef((TalObject *)found) : nullptr;
}

/* Detaches a reference from its referent's list and marks it dead. */
void wr_unlink(WeakRef *self) {
    TalObject *obj = self->wr_object;
    // Already unlinked. This makes the function harmless to repeat, as happens when the referent
    // dies first and the reference is deallocated later.
    if (obj == Tal_None) {
        return;
    }
    // Built from the saved obj, since self->wr_object is overwritten below while the lock is still
    // held.
    ListLock lock(obj);
    WeakRef **list = _TalWeakref_ListHead(obj);
    // The head pointer lives inside the referent, so removing the first entry has to advance it;
    // otherwise the referent would keep pointing at a reference that may soon be freed.
    if (list != nullptr && *list == self) {
        *list = self->wr_next;
    }
    // From here on wr_get_ref reports the reference as dead. The referent's count is untouched, as
    // none was held.
    self->wr_object = Tal_None;
    if (self->wr_prev != nullptr) {
        self->wr_prev->wr_next = self->wr_next;
    }
    if (self->wr_next != nullptr) {
        self->wr_next->wr_prev = self->wr_prev;
    }
    // A dead reference keeps no pointers into the list, whose other members may be freed before
    // it.
    self->wr_prev = nullptr;
    self->wr_next = nullptr;
}

// Unlinks first and drops the callback second: releasing the callback can run arbitrary code, and
// that code then finds the reference already dead and out of the list. The callback is released
// even when the reference was dead before.
void wr_clear(WeakRef *self) {
    wr_unlink(self);
    Tal_CLEAR(self->wr_callback);
}

// Calling a reference returns its referent, or None once it is dead. It accepts neither positional
// nor keyword arguments, and needs no argument tuple.
TalObject *weakref_vectorcall(TalObject *self, TalObject *const *, size_t nargsf, TalObject *kwnames) {
    if (!_TalArg_NoKwnames("weakref", kwnames)) {
        return nullptr;
    }
    // nargsf may carry a flag bit beside the count, so the number of arguments has to be extracted
    // before it is checked.
    Tal_ssize_t nargs = TalVectorcall_NARGS(nargsf);
    if (!_TalArg_CheckPositional("weakref", nargs, 0, 0)) {
        return nullptr;
    }
    TalObject *obj = wr_get_ref(self);
    return obj != nullptr ? obj : Tal_NewRef(Tal_None);
}

/* tp_call, for instances of subclasses that override __call__ and so have
   no vectorcall of their own (super().__call__() comes here). */
TalObject *weakref_call(TalObject *self, TalObject *args, TalObject *kwargs) {
    if (!_TalArg_NoKeywords("weakref", kwargs) ||
        !_TalArg_CheckPositional("weakref", TalTuple_GET_SIZE(args), 0, 0)) {
        return nullptr;
    }
    // Same result as weakref_vectorcall: a new reference to the referent or to None.
    TalObject *obj = wr_get_ref(self);
    return obj != nullptr ? obj : Tal_NewRef(Tal_None);
}

// Fills every field apart from the object header; linking is left to wr_link. The hash starts at
// -1, which means not computed yet, and the callback is the one object the reference owns.
void wr_init(WeakRef *self, TalObject *ob, TalObject *callback) {
    self->hash = -1;
    self->wr_object = ob; /* not owned: the referent owns the list */
    self->wr_prev = nullptr;
    self->wr_next = nullptr;
    self->wr_callback = Tal_XNewRef(callback);
    self->vectorcall = weakref_vectorcall;
}

// Allocates for the C interface and returns a tracked object that is not in a list yet. The caller
// has to pass it to wr_link, or the referent's death would go unnoticed and wr_object would
// dangle.
WeakRef *wr_new(TalTypeObject *type, TalObject *ob, TalObject *callback) {
    WeakRef *self = TalObject_GC_New(WeakRef, type);
    if (self == nullptr) {
        return nullptr;
    }
    wr_init(self, ob, callback);
    TalObject_GC_Track(self);
    return self;
}

// Returns the address of the list head inside ob, not the first entry, so that callers can insert
// at the front. Null comes with TypeError set.
WeakRef **wr_list_or_raise(TalObject *ob) {
    if (!wr_supports(Tal_TYPE(ob))) {
        TalErr_Format(TalExc_TypeError, "cannot create weak reference to '%s' object", Tal_TYPE(ob)->tp_name);
        return nullptr;
    }
    return _TalWeakref_ListHead(ob);
}

// Calls the callback with the dead reference as its sole argument and discards the result. There
// is no caller to receive an exception, so a failure is reported as unraisable and the remaining
// callbacks still run.
void wr_handle_callback(TalObject *ref, TalObject *callback) {
    TalObject *result = TalObject_CallOneArg(callback, ref);
    if (result == nullptr) {
        TalErr_FormatUnraisable("Exception ignored while calling weakref callback %R", callback);
    } else {
        Tal_DECREF(result);
    }
}

/* ---- the reference type ----------------------------------------------- */

void weakref_dealloc(TalObject *self) {
    // Untracking comes first, because wr_clear can run arbitrary code through the callback's
    // release and the collector must not visit a half-destroyed object meanwhile.
    TalObject_GC_UnTrack(self);
    wr_clear(wr(self));
    Tal_TYPE(self)->tp_free(self);
}

// Visits the callback but not the referent. The collector accounts for owned references, and
// wr_object is not one; visiting it would make the referent look as if it were held from here.
int weakref_traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(wr(self)->wr_callback);
    return 0;
}

// Breaks cycles that run through the callback. It also kills the reference, so the callback is not
// called afterwards for the referent.
int weakref_tp_clear(TalObject *self) {
    wr_clear(wr(self));
    return 0;
}

Tal_hash_t weakref_hash(TalObject *self) {
    // A hash computed while the referent lived stays valid after its death, so a reference used as
    // a dictionary key can still be found and removed.
    if (wr(self)->hash != -1) {
        return wr(self)->hash;
    }
    TalObject *obj = wr_get_ref(self);
    if (obj == nullptr) {
        TalErr_SetString(TalExc_TypeError, "weak object has gone away");
        return -1;
    }
    // The referent's own hash is used, matching equality, which compares live referents. If
    // hashing fails the result is -1, which is also the empty mark of the cache, so the failure is
    // passed on and a later call tries again.
    Tal_hash_t hash = TalObject_Hash(obj);
    Tal_DECREF(obj);
    wr(self)->hash = hash;
    return hash;
}

// The referent is held by a strong reference while its type name and address are formatted.
TalObject *weakref_repr(TalObject *self) {
    TalObject *obj = wr_get_ref(self);
    if (obj == nullptr) {
        return TalUnicode_FromFormat("<weakref at %p; dead>", (void *)self);
    }
    TalObject *result =
        TalUnicode_FromFormat("<weakref at %p; to '%s' at %p>", (void *)self, Tal_TYPE(obj)->tp_name, (void *)obj);
    Tal_DECREF(obj);
    return result;
}

/* Live references compare their referents; a dead one is equal only to
   itself. */
TalObject *weakref_richcompare(TalObject *self, TalObject *other, int op) {
    // References have no ordering; operators other than == and != are left to the other operand,
    // as are operands that are not references.
    if ((op != Tal_EQ && op != Tal_NE) || !TalWeakref_Check(self) || !TalWeakref_Check(other)) {
        Tal_RETURN_NOTIMPLEMENTED;
    }
    TalObject *obj = wr_get_ref(self);
    TalObject *other_obj = wr_get_ref(other);
    // With at least one side dead, identity decides. Two different references to one dead object
    // are therefore unequal, even if they compared equal while it lived.
    if (obj == nullptr || other_obj == nullptr) {
        Tal_XDECREF(obj);
        Tal_XDECREF(other_obj);
        bool equal = self == other;
        return TalBool_FromLong(op == Tal_EQ ? equal : !equal);
    }
    TalObject *result = TalObject_RichCompare(obj, other_obj, op);
    Tal_DECREF(obj);
    Tal_DECREF(other_obj);
    return result;
}

// Shared by __new__ and __init__: one or two positional arguments and no keywords. A callback of
// None is stored as null, so later code has a single test for no callback. Both outputs are
// borrowed from args.
int weakref_parse_args(const char *funcname, TalObject *args, TalObject *kwargs, TalObject **obp,
                       TalObject **callbackp) {
    if (!_TalArg_NoKeywords(funcname, kwargs)) {
        return -1;
    }
    TalObject *callback = nullptr;
    if (!TalArg_UnpackTuple(args, funcname, 1, 2, obp, &callback)) {
        return -1;
    }
    *callbackp = callback == Tal_None ? nullptr : callback;
    return 0;
}

TalObject *weakref_new(TalTypeObject *type, TalObject *args, TalObject *kwargs) {
    TalObject *ob, *callback;
    if (weakref_parse_args("__new__", args, kwargs, &ob, &callback) < 0) {
        return nullptr;
    }
    WeakRef **list = wr_list_or_raise(ob);
    if (list == nullptr) {
        return nullptr;
    }
    // Sharing is limited to the exact type without a callback. An instance of a subclass may carry
    // state of its own, so each request for one gets a new object.
    bool basic = callback == nullptr && type == &_TalWeakref_RefType;
    if (basic) {
        if (TalObject *existing = wr_existing_basic(ob, list, false)) {
            return existing;
        }
    }
    TalObject *self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        return nullptr;
    }
    // Initialized before linking, since wr_link reads wr_object to choose the lock. Nothing after
    // the link can fail, so an error path never has to undo it.
    wr_init(wr(self), ob, callback);
    wr_link(wr(self), list, basic, false);
    return self;
}

// __new__ has done all the work, and the object may be a shared one, so this checks the arguments
// again and changes nothing.
int weakref_init(TalObject *, TalObject *args, TalObject *kwargs) {
    TalObject *ob, *callback;
    return weakref_parse_args("__init__", args, kwargs, &ob, &callback);
}

// The callback is readable from the language but not assignable: a basic reference given a
// callback later would break the front-of-list rule that wr_basic_refs relies on.
TalMemberDef weakref_members[] = {
    {"__callback__", _Tal_T_OBJECT, offsetof(WeakRef, wr_callback), Tal_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

/* ---- the proxy types --------------------------------------------------- */

/* The live referent of a proxy (new reference), or ReferenceError. */
TalObject *proxy_referent(TalObject *proxy) {
    // The strong reference keeps the referent alive for the whole forwarded operation, even if
    // that operation drops the last other reference to it. Callers release it when done.
    TalObject *obj = wr_get_ref(proxy);
    if (obj == nullptr) {
        TalErr_SetString(TalExc_ReferenceError, "weakly-referenced object no longer exists");
    }
    return obj;
}

/* An operand with a proxy replaced by its referent, as a new reference. */
TalObject *proxy_unwrap(TalObject *o) { return TalWeakref_CheckProxy(o) ? proxy_referent(o) : Tal_NewRef(o); }

// Adapts a one-argument function of the object interface into a type slot. F's result, null with
// an exception included, is passed through unchanged.
template <TalObject *(*F)(TalObject *)> TalObject *proxy_unary(TalObject *self) {
    TalObject *obj = proxy_referent(self);
    if (obj == nullptr) {
        return nullptr;
    }
    TalObject *result = F(obj);
    Tal_DECREF(obj);
    return result;
}

// Both operands are unwrapped because the slot is also reached with the proxy on the right. For 2
// * p, with p a proxy for some object, x is the plain 2 and y the proxy, and F receives 2 and the
// referent.
template <TalObject *(*F)(TalObject *, TalObject *)> TalObject *proxy_binary(TalObject *x, TalObject *y) {
    TalObject *a = proxy_unwrap(x);
    if (a == nullptr) {
        return nullptr;
    }
    TalObject *b = proxy_unwrap(y);
    if (b == nullptr) {
        Tal_DECREF(a);
        return nullptr;
    }
    TalObject *result = F(a, b);
    Tal_DECREF(a);
    Tal_DECREF(b);
    return result;
}

// Each operand is unwrapped only if the one before it succeeded, so the first ReferenceError is
// kept and F runs with three valid operands. The null ones left by a failure are why the releases
// tolerate null. An absent modulus arrives as None and passes through unwrapping as is.
template <TalObject *(*F)(TalObject *, TalObject *, TalObject *)>
TalObject *proxy_ternary(TalObject *x, TalObject *y, TalObject *z) {
    TalObject *a = proxy_unwrap(x);
    TalObject *b = a != nullptr ? proxy_unwrap(y) : nullptr;
    TalObject *c = b != nullptr ? proxy_unwrap(z) : nullptr;
    TalObject *result = c != nullptr ? F(a, b, c) : nullptr;
    Tal_XDECREF(a);
    Tal_XDECREF(b);
    Tal_XDECREF(c);
    return result;
}

/* In-place operators on a proxy act on the referent; the proxy itself is
   what the statement rebinds. */
template <TalObject *(*F)(TalObject *, TalObject *)> TalObject *proxy_inplace(TalObject *self, TalObject *other) {
    TalObject *result = proxy_binary<F>(self, other);
    if (result == nullptr) {
        return nullptr;
    }
    TalObject *obj = wr(self)->wr_object;
    // A referent that changed itself returns itself, and the proxy is given back in its place so
    // the variable does not become a strong reference. An operation that built a new object
    // returns that object, and the variable then no longer holds a proxy.
    if (result == obj) {
        Tal_DECREF(result);
        return Tal_NewRef(self);
    }
    return result;
}

TalObject *proxy_inplace_power(TalObject *self, TalObject *other, TalObject *mod) {
    return proxy_ternary<TalNumber_InPlacePower>(self, other, mod);
}

// Truth of the referent, not of the proxy. Returns 1, 0, or -1 with an exception, which for a dead
// referent is ReferenceError.
int proxy_bool(TalObject *self) {
    TalObject *obj = proxy_referent(self);
    if (obj == nullptr) {
        return -1;
    }
    int result = TalObject_IsTrue(obj);
    Tal_DECREF(obj);
    return result;
}

Tal_ssize_t proxy_length(TalObject *self) {
    TalObject *obj = proxy_referent(self);
    if (obj == nullptr) {
        return -1;
    }
    Tal_ssize_t result = TalObject_Length(obj);
    Tal_DECREF(obj);
    return result;
}

int proxy_contains(TalObject *self, TalObject *value) {
    TalObject *obj = proxy_referent(self);
    if (obj == nullptr) {
        return -1;
    }
    int result = TalSequence_Contains(obj, value);
    Tal_DECREF(obj);
    return result;
}

// Serves both assignment and deletion: the slot receives a null value for del p[key].
int proxy_setitem(TalObject *self, TalObject *key, TalObject *value) {
    TalObject *obj = proxy_referent(self);
    if (obj == nullptr) {
        return -1;
    }
    int result = value != nullptr ? TalObject_SetItem(obj, key, value) : TalObject_DelItem(obj, key);
    Tal_DECREF(obj);
    return result;
}

int proxy_setattr(TalObject *self, TalObject *name, TalObject *value) {
    TalObject *obj = proxy_referent(self);
    if (obj == nullptr) {
        return -1;
    }
    int result = TalObject_SetAttr(obj, name, value);
    Tal_DECREF(obj);
    return result;
}

// All six comparisons are forwarded, with either side unwrapped, so two proxies compare by their
// referents. Unlike references, a dead proxy raises ReferenceError here instead of falling back on
// identity.
TalObject *proxy_richcompare(TalObject *x, TalObject *y, int op) {
    TalObject *a = proxy_unwrap(x);
    if (a == nullptr) {
        return nullptr;
    }
    TalObject *b = proxy_unwrap(y);
    if (b == nullptr) {
        Tal_DECREF(a);
        return nullptr;
    }
    TalObject *result = TalObject_RichCompare(a, b, op);
    Tal_DECREF(a);
    Tal_DECREF(b);
    return result;
}

// Uses wr_get_ref rather than proxy_referent, so that a dead proxy can still be printed without
// raising.
TalObject *proxy_repr(TalObject *self) {
    TalObject *obj = wr_get_ref(self);
    if (obj == nullptr) {
        return TalUnicode_FromFormat("<weakproxy at %p; dead>", (void *)self);
    }
    TalObject *result = TalUnicode_FromFormat("<weakproxy at %p; to '%s' at %p>", (void *)self,
                                              Tal_TYPE(obj)->tp_name, (void *)obj);
    Tal_DECREF(obj);
    return result;
}

TalObject *proxy_iternext(TalObject *self) {
    TalObject *obj = proxy_referent(self);
    if (obj == nullptr) {
        return nullptr;
    }
    // The proxy types fill tp_iternext whatever the referent is, so a proxy looks like an iterator
    // from outside. The referent's own ability has to be tested before TalIter_Next is called on
    // it.
    if (!TalIter_Check(obj)) {
        TalErr_Format(TalExc_TypeError, "Weakref proxy referenced a non-iterator '%.200s' object",
                      Tal_TYPE(obj)->tp_name);
        Tal_DECREF(obj);
        return nullptr;
    }
    // Null without an exception means the iterator is exhausted, and is passed on as such.
    TalObject *result = TalIter_Next(obj);
    Tal_DECREF(obj);
    return result;
}

TalObject *proxy_call(TalObject *self, TalObject *args, TalObject *kwargs) {
    TalObject *obj = proxy_referent(self);
    if (obj == nullptr) {
        return nullptr;
    }
    TalObject *result = TalObject_Call(obj, args, kwargs);
    Tal_DECREF(obj);
    return result;
}

// Conversion to bytes has no type slot, so it is offered as a method that adapts proxy_unary to
// the calling convention of the method table.
TalObject *proxy_bytes(TalObject *self, TalObject *) { return proxy_unary<TalObject_Bytes>(self); }

TalNumberMethods proxy_as_number = {
    .nb_add = proxy_binary<TalNumber_Add>,
    .nb_subtract = proxy_binary<TalNumber_Subtract>,
    .nb_multiply = proxy_binary<TalNumber_Multiply>,
    .nb_remainder = proxy_binary<TalNumber_Remainder>,
    .nb_divmod = proxy_binary<TalNumber_Divmod>,
    .nb_power = proxy_ternary<TalNumber_Power>,
    .nb_negative = proxy_unary<TalNumber_Negative>,
    .nb_positive = proxy_unary<TalNumber_Positive>,
    .nb_absolute = proxy_unary<TalNumber_Absolute>,
    .nb_bool = proxy_bool,
    .nb_invert = proxy_unary<TalNumber_Invert>,
    .nb_lshift = proxy_binary<TalNumber_Lshift>,
    .nb_rshift = proxy_binary<TalNumber_Rshift>,
    .nb_and = proxy_binary<TalNumber_And>,
    .nb_xor = proxy_binary<TalNumber_Xor>,
    .nb_or = proxy_binary<TalNumber_Or>,
    .nb_int = proxy_unary<TalNumber_Long>,
    .nb_float = proxy_unary<TalNumber_Float>,
    .nb_inplace_add = proxy_inplace<TalNumber_InPlaceAdd>,
    .nb_inplace_subtract = proxy_inplace<TalNumber_InPlaceSubtract>,
    .nb_inplace_multiply = proxy_inplace<TalNumber_InPlaceMultiply>,
    .nb_inplace_remainder = proxy_inplace<TalNumber_InPlaceRemainder>,
    .nb_inplace_power = proxy_inplace_power,
    .nb_inplace_lshift = proxy_inplace<TalNumber_InPlaceLshift>,
    .nb_inplace_rshift = proxy_inplace<TalNumber_InPlaceRshift>,
    .nb_inplace_and = proxy_inplace<TalNumber_InPlaceAnd>,
    .nb_inplace_xor = proxy_inplace<TalNumber_InPlaceXor>,
    .nb_inplace_or = proxy_inplace<TalNumber_InPlaceOr>,
    .nb_floor_divide = proxy_binary<TalNumber_FloorDivide>,
    .nb_true_divide = proxy_binary<TalNumber_TrueDivide>,
    .nb_inplace_floor_divide = proxy_inplace<TalNumber_InPlaceFloorDivide>,
    .nb_inplace_true_divide = proxy_inplace<TalNumber_InPlaceTrueDivide>,
    .nb_index = proxy_unary<TalNumber_Index>,
    .nb_matrix_multiply = proxy_binary<TalNumber_MatrixMultiply>,
    .nb_inplace_matrix_multiply = proxy_inplace<TalNumber_InPlaceMatrixMultiply>,
};

// Just the membership test; length and subscripting are supplied by the mapping table below.
TalSequenceMethods proxy_as_sequence = {
    .sq_contains = proxy_contains,
};

// Subscripting goes through proxy_binary, so a proxy used as the key is replaced by its referent
// as well.
TalMappingMethods proxy_as_mapping = {
    .mp_length = proxy_length,
    .mp_subscript = proxy_binary<TalObject_GetItem>,
    .mp_ass_subscript = proxy_setitem,
};

// Special methods without a type slot go here; both proxy types share the table.
TalMethodDef proxy_methods[] = {
    {"__bytes__", _TalCFunction_CAST(proxy_bytes), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

/* ---- the types ------------------------------------------------------------ */

TalTypeObject _TalWeakref_RefType = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "weakref.ReferenceType",
    .tp_basicsize = sizeof(WeakRef),
    .tp_dealloc = weakref_dealloc,
    .tp_vectorcall_offset = offsetof(WeakRef, vectorcall),
    .tp_repr = weakref_repr,
    .tp_hash = weakref_hash,
    .tp_call = weakref_call,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_HAVE_VECTORCALL | Tal_TPFLAGS_BASETYPE,
    .tp_traverse = weakref_traverse,
    .tp_clear = weakref_tp_clear,
    .tp_richcompare = weakref_richcompare,
    .tp_members = weakref_members,
    .tp_init = weakref_init,
    .tp_alloc = TalType_GenericAlloc,
    .tp_new = weakref_new,
    .tp_free = TalObject_GC_Del,
};

// Proxies for referents that are not callable. They share the layout, deallocation and traversal
// of references, but are unhashable: equality follows a referent that may change or die. The type
// does not set the vectorcall flag.
TalTypeObject _TalWeakref_ProxyType = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "weakref.ProxyType",
    .tp_basicsize = sizeof(WeakRef),
    .tp_dealloc = weakref_dealloc,
    .tp_repr = proxy_repr,
    .tp_as_number = &proxy_as_number,
    .tp_as_sequence = &proxy_as_sequence,
    .tp_as_mapping = &proxy_as_mapping,
    .tp_hash = TalObject_HashNotImplemented,
    .tp_str = proxy_unary<TalObject_Str>,
    .tp_getattro = proxy_binary<TalObject_GetAttr>,
    .tp_setattro = proxy_setattr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC,
    .tp_traverse = weakref_traverse,
    .tp_clear = weakref_tp_clear,
    .tp_richcompare = proxy_richcompare,
    .tp_iter = proxy_unary<TalObject_GetIter>,
    .tp_iternext = proxy_iternext,
    .tp_methods = proxy_methods,
    .tp_free = TalObject_GC_Del,
};

// The same slots plus tp_call. A separate type is needed because the presence of tp_call is what
// makes an object callable, and a proxy should look callable just when its referent is.
TalTypeObject _TalWeakref_CallableProxyType = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "weakref.CallableProxyType",
    .tp_basicsize = sizeof(WeakRef),
    .tp_dealloc = weakref_dealloc,
    .tp_repr = proxy_repr,
    .tp_as_number = &proxy_as_number,
    .tp_as_sequence = &proxy_as_sequence,
    .tp_as_mapping = &proxy_as_mapping,
    .tp_hash = TalObject_HashNotImplemented,
    .tp_call = proxy_call,
    .tp_str = proxy_unary<TalObject_Str>,
    .tp_getattro = proxy_binary<TalObject_GetAttr>,
    .tp_setattro = proxy_setattr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC,
    .tp_traverse = weakref_traverse,
    .tp_clear = weakref_tp_clear,
    .tp_richcompare = proxy_richcompare,
    .tp_iter = proxy_unary<TalObject_GetIter>,
    .tp_iternext = proxy_iternext,
    .tp_methods = proxy_methods,
    .tp_free = TalObject_GC_Del,
};

/* ---- the interface ---------------------------------------------------------- */

TalWeakReference **_TalWeakref_ListHead(TalObject *obj) {
    // The offset is in bytes from the start of the object: with an offset of 24 the head pointer
    // is read at obj + 24. The returned address lies inside obj and is valid no longer than obj's
    // memory.
    Tal_ssize_t offset = Tal_TYPE(obj)->tp_weaklistoffset;
    if (offset == 0) {
        return nullptr;
    }
    return (TalWeakReference **)((char *)obj + offset);
}

// Returns a new reference in each successful case, either to the shared basic reference or to a
// fresh one. A null ob is an internal error, and a callback of None counts as none.
TalObject *TalWeakref_NewRef(TalObject *ob, TalObject *callback) {
    if (ob == nullptr) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    WeakRef **list = wr_list_or_raise(ob);
    if (list == nullptr) {
        return nullptr;
    }
    if (callback == Tal_None) {
        callback = nullptr;
    }
    if (callback == nullptr) {
        if (TalObject *existing = wr_existing_basic(ob, list, false)) {
            return existing;
        }
    }
    WeakRef *result = wr_new(&_TalWeakref_RefType, ob, callback);
    if (result == nullptr) {
        return nullptr;
    }
    wr_link(result, list, callback == nullptr, false);
    return (TalObject *)result;
}

TalObject *TalWeakref_NewProxy(TalObject *ob, TalObject *callback) {
    if (ob == nullptr) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    WeakRef **list = wr_list_or_raise(ob);
    if (list == nullptr) {
        return nullptr;
    }
    if (callback == Tal_None) {
        callback = nullptr;
    }
    if (callback == nullptr) {
        if (TalObject *existing = wr_existing_basic(ob, list, true)) {
            return existing;
        }
    }
    // Callability is judged once, at creation; the proxy keeps its type afterwards.
    TalTypeObject *type = TalCallable_Check(ob) ? &_TalWeakref_CallableProxyType : &_TalWeakref_ProxyType;
    WeakRef *result = wr_new(type, ob, callback);
    if (result == nullptr) {
        return nullptr;
    }
    // wr_init installed the entry point of references, which returns the referent instead of
    // calling it. A proxy is called through tp_call, so the field is emptied.
    result->vectorcall = nullptr;
    wr_link(result, list, false, callback == nullptr);
    return (TalObject *)result;
}

// Returns 1 with a new reference in *pobj, 0 with null when the referent is dead, and -1 with null
// and an exception for a bad argument. The caller releases the object in the first case.
int TalWeakref_GetRef(TalObject *ref, TalObject **pobj) {
    if (ref == nullptr) {
        *pobj = nullptr;
        TalErr_BadInternalCall();
        return -1;
    }
    if (!TalWeakref_Check(ref)) {
        *pobj = nullptr;
        TalErr_SetString(TalExc_TypeError, "expected a weakref");
        return -1;
    }
    *pobj = wr_get_ref(ref);
    return *pobj != nullptr;
}

// The result is borrowed, None included, so it may be freed as soon as other code runs; a caller
// that keeps it must take its own reference. TalWeakref_GetRef avoids this by returning a new one.
TalObject *TalWeakref_GetObject(TalObject *ref) {
    if (ref == nullptr || !TalWeakref_Check(ref)) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    TalObject *obj = wr(ref)->wr_object;
    return Tal_REFCNT(obj) > 0 ? obj : Tal_None;
}

// Returns 1 for dead, 0 for live and -1 with an exception for a bad argument. A referent whose
// deallocation has begun already counts as dead, in agreement with wr_get_ref.
int TalWeakref_IsDead(TalObject *ref) {
    if (ref == nullptr) {
        TalErr_BadInternalCall();
        return -1;
    }
    if (!TalWeakref_Check(ref)) {
        TalErr_Format(TalExc_TypeError, "expected a weakref, got %s", Tal_TYPE(ref)->tp_name);
        return -1;
    }
    TalObject *obj = wr(ref)->wr_object;
    return obj == Tal_None || Tal_REFCNT(obj) == 0;
}

int _TalWeakref_IsDead(TalObject *ref) { return TalWeakref_IsDead(ref); }

// Counts references and proxies by walking the list. A basic reference handed to three callers is
// one entry and counts once. Null and unsupported types give 0 without an exception.
Tal_ssize_t _TalWeakref_GetWeakrefCount(TalObject *ob) {
    if (ob == nullptr || !wr_supports(Tal_TYPE(ob))) {
        return 0;
    }
    ListLock lock(ob);
    Tal_ssize_t count = 0;
    for (WeakRef *ref = *_TalWeakref_ListHead(ob); ref != nullptr; ref = ref->wr_next) {
        count++;
    }
    return count;
}

// Unlike wr_clear, this kills the reference while leaving wr_callback in place.
void _TalWeakref_ClearRef(TalWeakReference *ref) {
    /* The callback stays: the collector decides whether to call it. */
    wr_unlink(ref);
}

// Kills every reference to obj without calling or releasing the callbacks. Each wr_unlink advances
// the head, which is what ends the loop.
void _TalWeakref_ClearAll(TalObject *obj) {
    WeakRef **list = _TalWeakref_ListHead(obj);
    while (list != nullptr && *list != nullptr) {
        wr_unlink(*list);
    }
}

// Works in two passes: the first detaches all references and collects those with a callback, the
// second calls the callbacks in list order, newest first. The object's memory must still be
// intact, as the list head is inside it.
void TalObject_ClearWeakRefs(TalObject *obj) {
    if (obj == nullptr || !wr_supports(Tal_TYPE(obj))) {
        TalErr_BadInternalCall();
        return;
    }
    WeakRef **list = _TalWeakref_ListHead(obj);
    if (*list == nullptr) {
        return;
    }
    /* Every reference is cleared before any callback runs, so a callback
       finds all of them dead. */
    TalObject *exc = TalErr_GetRaisedException();
    // An upper bound for the entries needed, since each reference adds at most one to the array.
    Tal_ssize_t count = _TalWeakref_GetWeakrefCount(obj);
    struct Pending {
        TalObject *ref;
        TalObject *callback;
    };
    Pending *pending = TalMem_New(Pending, count);
    if (pending == nullptr) {
        /* Without room for the callbacks the references are still cleared. */
        while (*list != nullptr) {
            wr_clear(*list);
        }
        TalErr_SetRaisedException(exc);
        return;
    }
    Tal_ssize_t n = 0;
    while (*list != nullptr) {
        WeakRef *current = *list;
        // Ownership of the callback moves from the reference to this function without a count
        // change, so each path below has to release it or store it in pending.
        TalObject *callback = current->wr_callback;
        current->wr_callback = nullptr;
        wr_unlink(current);
        if (callback == nullptr) {
            continue;
        }
        // The array holds a strong reference, because an earlier callback may drop the last other
        // one to a later entry. A count of zero must not be raised again, as that object's
        // deallocation is already under way.
        if (Tal_REFCNT(current) > 0) {
            pending[n++] = {Tal_NewRef(current), callback};
        } else {
            Tal_DECREF(callback); /* the reference itself is being freed */
        }
    }
    for (Tal_ssize_t i = 0; i < n; i++) {
        wr_handle_callback(pending[i].ref, pending[i].callback);
        Tal_DECREF(pending[i].callback);
        Tal_DECREF(pending[i].ref);
    }
    TalMem_Free(pending);
    // The exception that was pending on entry is put back, so the referent's death in the middle
    // of error handling does not lose it and the callbacks run without it.
    TalErr_SetRaisedException(exc);
}

// Kills the references and releases their callbacks uncalled, so there is nothing to collect and
// no allocation that could fail.
void TalUnstable_Object_ClearWeakRefsNoCallbacks(TalObject *obj) {
    if (obj == nullptr || !wr_supports(Tal_TYPE(obj))) {
        TalErr_BadInternalCall();
        return;
    }
    WeakRef **list = _TalWeakref_ListHead(obj);
    while (*list != nullptr) wr_clear(*list);
}
