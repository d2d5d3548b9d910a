/* BaseExceptionGroup and ExceptionGroup: construction with the nesting
   rules (a group of Exceptions is an ExceptionGroup), derive, split and
   subgroup by type, predicate or identity, and the except* support
   TalUnstable_Exc_PrepReraiseStar. ExceptionGroup derives from both
   BaseExceptionGroup and Exception; its bases are set up at start-up. */
#include "Tal.h"
#include "internal/exceptions.h"

// Builds trees of exceptions, cuts them into parts and joins parts again for except*. Splitting,
// subgrouping and projection share one recursive walk, eg_split_recursive, which asks eg_matches
// about each node it reaches and rebuilds the groups above the selected leaves through eg_subset.
// That helper calls the derive method on the group, so subclasses can choose the class of the
// parts, and then copies the metadata itself. The walk returns its parts as owned references in an
// EgSplit, where NULL stands for an empty side.
#define EG(op) ((TalBaseExceptionGroupObject *)(op))

/* How split() and subgroup() decide that a leaf matches. */
enum class TalExcMatcher { ByType, ByPredicate, ByInstanceIds };

// True for subclasses as well. It guards the EG cast, since excs exists only in the group layout.
static int eg_check(TalObject *op) { return TalObject_TypeCheck(op, &_TalExc_BaseExceptionGroup_Type); }

/* ---- construction ------------------------------------------------------ */

static TalObject *eg_new(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    // The contents help decide the class: BaseExceptionGroup("m", [ValueError()]) yields an
    // ExceptionGroup, while a list with a KeyboardInterrupt in it stays a BaseExceptionGroup.
    if (!_TalArg_NoKeywords(type->tp_name, kwds)) {
        return nullptr;
    }
    TalObject *message, *exceptions;
    if (!TalArg_ParseTuple(args, "UO:BaseExceptionGroup.__new__", &message, &exceptions)) {
        return nullptr;
    }
    // This check comes before the conversion because TalSequence_Tuple would also take iterables
    // that are not sequences, such as generators.
    if (!TalSequence_Check(exceptions)) {
        TalErr_SetString(TalExc_TypeError, "second argument (exceptions) must be a sequence");
        return nullptr;
    }
    // The tuple fixes the members, so changing the caller's list later does not change the group.
    TalObject *excs = TalSequence_Tuple(exceptions);
    if (excs == nullptr) {
        return nullptr;
    }
    Tal_ssize_t count = TalTuple_GET_SIZE(excs);
    if (count == 0) {
        TalErr_SetString(TalExc_ValueError, "second argument (exceptions) must be a non-empty sequence");
        Tal_DECREF(excs);
        return nullptr;
    }
    // Becomes true for a member that is not an Exception. A nested BaseExceptionGroup counts as
    // such, whereas a nested ExceptionGroup passes through its second base.
    bool nests_base = false;
    for (Tal_ssize_t i = 0; i < count; i++) {
        TalObject *exc = TalTuple_GET_ITEM(excs, i);
        if (!TalExceptionInstance_Check(exc)) {
            TalErr_Format(TalExc_ValueError, "Item %zd of second argument (exceptions) is not an exception", i);
            Tal_DECREF(excs);
            return nullptr;
        }
        if (!TalObject_TypeCheck(exc, &_TalExc_Exception_Type)) {
            nests_base = true;
        }
    }
    // Just the plain base class is switched to another type. ExceptionGroup refuses non-Exception
    // members, and so does a subclass that also derives from Exception; a subclass of
    // BaseExceptionGroup alone accepts them and keeps its class.
    TalTypeObject *cls = type;
    if (cls == &_TalExc_BaseExceptionGroup_Type) {
        if (!nests_base) {
            cls = &_TalExc_ExceptionGroup_Type;
        }
    } else if (cls == &_TalExc_ExceptionGroup_Type) {
        if (nests_base) {
            TalErr_SetString(TalExc_TypeError, "Cannot nest BaseExceptions in an ExceptionGroup");
            Tal_DECREF(excs);
            return nullptr;
        }
    } else if (nests_base && TalType_IsSubtype(cls, &_TalExc_Exception_Type)) {
        TalErr_Format(TalExc_TypeError, "Cannot nest BaseExceptions in '%.200s'", cls->tp_name);
        Tal_DECREF(excs);
        return nullptr;
    }
    TalObject *self = _TalExc_BaseNew(cls, args, kwds);
    if (self == nullptr) {
        Tal_DECREF(excs);
        return nullptr;
    }
    // message is borrowed from args and needs a reference of its own, while the reference to excs
    // moves into the object and must not be released here.
    EG(self)->msg = Tal_NewRef(message);
    EG(self)->excs = excs;
    return self;
}

// msg and excs are already set by eg_new; this step passes the positional arguments on to the base
// and does not touch either field.
static int eg_init(TalObject *self, TalObject *args, TalObject *kwds) {
    if (!_TalArg_NoKeywords(Tal_TYPE(self)->tp_name, kwds)) {
        return -1;
    }
    return _TalExc_BaseInit(self, args, nullptr);
}

// After this, excs is NULL, a state that eg_str allows for but the splitting code does not.
static int eg_clear(TalObject *self) {
    Tal_CLEAR(EG(self)->msg);
    Tal_CLEAR(EG(self)->excs);
    return _TalExc_BaseClear(self);
}

static void eg_dealloc(TalObject *self) { _TalExc_DeallocWith(self, eg_clear); }

// A group can be reached from its own members, for instance through their context, so excs has to
// be visible to the collector.
static int eg_traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(EG(self)->msg);
    Tal_VISIT(EG(self)->excs);
    return _TalExc_BaseTraverse(self, visit, arg);
}

// Counts direct members, not leaves: a group "m" holding one group of three reads "m (1
// sub-exception)". Two direct members give "m (2 sub-exceptions)".
static TalObject *eg_str(TalObject *self) {
    Tal_ssize_t count = EG(self)->excs != nullptr ? TalTuple_GET_SIZE(EG(self)->excs) : 0;
    TalObject *msg = EG(self)->msg != nullptr ? EG(self)->msg : Tal_None;
    return TalUnicode_FromFormat("%S (%zd sub-exception%s)", msg, count, count > 1 ? "s" : "");
}

// Goes through the normal constructor, so eg_new picks the class and rejects an empty excs.
// Returns a new reference, or NULL with an error set.
TalObject *_TalExc_CreateGroup(const char *message, TalObject *excs) {
    TalObject *msg = TalUnicode_FromString(message);
    if (msg == nullptr) {
        return nullptr;
    }
    TalObject *args = TalTuple_Pack(2, msg, excs);
    Tal_DECREF(msg);
    if (args == nullptr) {
        return nullptr;
    }
    TalObject *group = TalObject_Call(TalExc_BaseExceptionGroup, args, nullptr);
    Tal_DECREF(args);
    return group;
}

// The default derive calls BaseExceptionGroup and not the type of self, so parts of a user
// subclass become plain groups unless it overrides derive. Only the message is passed on;
// eg_subset adds the traceback, chaining and notes.
static TalObject *eg_derive(TalObject *self, TalObject *excs) {
    TalObject *args = TalTuple_Pack(2, EG(self)->msg, excs);
    if (args == nullptr) {
        return nullptr;
    }
    TalObject *group = TalObject_Call(TalExc_BaseExceptionGroup, args, nullptr);
    Tal_DECREF(args);
    return group;
}

/* ---- matching and splitting ------------------------------------------- */

static int eg_matcher_kind(TalObject *value, TalExcMatcher *kind) {
    // Exception classes are callable too, so classes are excluded here and reach the type test
    // below. ByInstanceIds is never chosen from a user's value; eg_projection passes it directly.
    if (TalCallable_Check(value) && !TalType_Check(value)) {
        *kind = TalExcMatcher::ByPredicate;
        return 0;
    }
    if (TalExceptionClass_Check(value)) {
        *kind = TalExcMatcher::ByType;
        return 0;
    }
    // An empty tuple passes the loop and is accepted as a type matcher that matches nothing.
    if (TalTuple_CheckExact(value)) {
        for (Tal_ssize_t i = 0; i < TalTuple_GET_SIZE(value); i++) {
            if (!TalExceptionClass_Check(TalTuple_GET_ITEM(value, i))) {
                goto error;
            }
        }
        *kind = TalExcMatcher::ByType;
        return 0;
    }
error:
    TalErr_SetString(TalExc_TypeError,
                     "expected an exception type, a tuple of exception types, or a callable (other than a class)");
    return -1;
}

// Returns 1 for a match, 0 for none and -1 with an error set. The predicate case runs user code,
// which may raise or return any object, hence the truth test.
static int eg_matches(TalObject *exc, TalExcMatcher kind, TalObject *value) {
    switch (kind) {
    case TalExcMatcher::ByType:
        return TalErr_GivenExceptionMatches(exc, value);
    case TalExcMatcher::ByPredicate: {
        TalObject *res = TalObject_CallOneArg(value, exc);
        if (res == nullptr) {
            return -1;
        }
        int truth = TalObject_IsTrue(res);
        Tal_DECREF(res);
        return truth;
    }
    case TalExcMatcher::ByInstanceIds: {
        // The id is built from the address, as in eg_collect_leaf_ids, so equal but distinct
        // exceptions do not match each other.
        TalObject *id = TalLong_FromVoidPtr(exc);
        if (id == nullptr) {
            return -1;
        }
        int found = TalSet_Contains(value, id);
        Tal_DECREF(id);
        return found;
    }
    }
    return 0;
}

/* A group like eg holding excs (a list), with eg's traceback, chaining and
   notes; None (as NULL result) when excs is empty. */
static int eg_subset(TalObject *eg, TalObject *excs, TalObject **result) {
    *result = nullptr;
    // Handled before derive is called, because eg_new raises ValueError for an empty group.
    if (TalList_GET_SIZE(excs) == 0) {
        return 0;
    }
    // Looked up by name so that an override in a subclass takes effect. An override can return
    // anything, so the result is checked before it is cast.
    TalObject *derived = TalObject_CallMethod(eg, "derive", "(O)", excs);
    if (derived == nullptr) {
        return -1;
    }
    if (!eg_check(derived)) {
        TalErr_SetString(TalExc_TypeError, "derive must return an instance of BaseExceptionGroup");
        Tal_DECREF(derived);
        return -1;
    }
    TalBaseExceptionObject *from = (TalBaseExceptionObject *)eg;
    TalBaseExceptionObject *to = (TalBaseExceptionObject *)derived;
    // XSETREF is used because an override of derive may already have filled these fields.
    Tal_XSETREF(to->traceback, Tal_XNewRef(from->traceback));
    Tal_XSETREF(to->context, Tal_XNewRef(from->context));
    Tal_XSETREF(to->cause, Tal_XNewRef(from->cause));
    to->suppress_context = from->suppress_context;

    TalObject *notes;
    if (TalObject_GetOptionalAttrString(eg, "__notes__", &notes) < 0) {
        Tal_DECREF(derived);
        return -1;
    }
    /* Each part gets its own copy; notes that are not a sequence are not
       worth failing a split over, so they are left behind. */
    if (notes != nullptr && TalSequence_Check(notes)) {
        TalObject *copy = TalSequence_List(notes);
        int res = copy == nullptr ? -1 : TalObject_SetAttrString(derived, "__notes__", copy);
        Tal_XDECREF(copy);
        if (res < 0) {
            Tal_DECREF(notes);
            Tal_DECREF(derived);
            return -1;
        }
    }
    Tal_XDECREF(notes);
    *result = derived;
    return 0;
}

// Both fields are owned by whoever receives the struct, which must release them or pass them on.
struct EgSplit {
    TalObject *match = nullptr;
    TalObject *rest = nullptr;
};

// A matching node is returned whole, a leaf that fails goes to rest, and any other group is
// rebuilt from its members. Splitting G[v, H[t, w]] where v and w match gives match G[v, H[w]] and
// rest G[H[t]], so the nesting survives on both sides.
static int eg_split_recursive(TalObject *exc, TalExcMatcher kind, TalObject *value, bool with_rest, EgSplit *out) {
    out->match = out->rest = nullptr;
    // The node is tested before its members, so a predicate also sees groups, and a true answer
    // for a group ends the descent there.
    int is_match = eg_matches(exc, kind, value);
    if (is_match < 0) {
        return -1;
    }
    if (is_match) {
        out->match = Tal_NewRef(exc);
        return 0;
    }
    if (!eg_check(exc)) {
        if (with_rest) {
            out->rest = Tal_NewRef(exc);
        }
        return 0;
    }
    TalObject *excs = EG(exc)->excs;
    TalObject *match_list = TalList_New(0);
    // Without with_rest no list is made and no rest is ever produced, which saves a derive call
    // for each group.
    TalObject *rest_list = with_rest ? TalList_New(0) : nullptr;
    int status = (match_list == nullptr || (with_rest && rest_list == nullptr)) ? -1 : 0;
    for (Tal_ssize_t i = 0; status == 0 && i < TalTuple_GET_SIZE(excs); i++) {
        EgSplit part;
        // Nesting depth is set by the data, so the guard turns a very deep tree into an exception
        // instead of a C stack overflow.
        if (Tal_EnterRecursiveCall(" in exceptiongroup_split_recursive")) {
            status = -1;
            break;
        }
        status = eg_split_recursive(TalTuple_GET_ITEM(excs, i), kind, value, with_rest, &part);
        Tal_LeaveRecursiveCall();
        if (status == 0 && part.match != nullptr) {
            status = TalList_Append(match_list, part.match);
        }
        if (status == 0 && part.rest != nullptr) {
            status = TalList_Append(rest_list, part.rest);
        }
        // The lists hold their own references, so these are released on each pass, also when an
        // append failed.
        Tal_XDECREF(part.match);
        Tal_XDECREF(part.rest);
    }
    if (status == 0) {
        status = eg_subset(exc, match_list, &out->match);
    }
    if (status == 0 && with_rest) {
        status = eg_subset(exc, rest_list, &out->rest);
    }
    // If the match was built but the rest failed, the match is dropped here. Callers can therefore
    // return on an error without releasing anything.
    if (status < 0) {
        Tal_CLEAR(out->match);
        Tal_CLEAR(out->rest);
    }
    Tal_XDECREF(match_list);
    Tal_XDECREF(rest_list);
    return status;
}

// Returns the pair (match, rest) with None for an empty side. The tuple takes its own references,
// so both parts are released afterwards.
static TalObject *eg_split(TalObject *self, TalObject *value) {
    TalExcMatcher kind;
    if (eg_matcher_kind(value, &kind) < 0) {
        return nullptr;
    }
    EgSplit parts;
    if (eg_split_recursive(self, kind, value, true, &parts) < 0) {
        return nullptr;
    }
    TalObject *res = TalTuple_Pack(2, parts.match != nullptr ? parts.match : Tal_None,
                                   parts.rest != nullptr ? parts.rest : Tal_None);
    Tal_XDECREF(parts.match);
    Tal_XDECREF(parts.rest);
    return res;
}

// Asks for no rest, so match is the one reference to deal with, and it passes straight to the
// caller.
static TalObject *eg_subgroup(TalObject *self, TalObject *value) {
    TalExcMatcher kind;
    if (eg_matcher_kind(value, &kind) < 0) {
        return nullptr;
    }
    EgSplit parts;
    if (eg_split_recursive(self, kind, value, false, &parts) < 0) {
        return nullptr;
    }
    return parts.match != nullptr ? parts.match : Tal_NewRef(Tal_None);
}

static TalMethodDef eg_methods[] = {
    {"derive", _TalCFunction_CAST(eg_derive), METH_O, nullptr},
    {"split", _TalCFunction_CAST(eg_split), METH_O, nullptr},
    {"subgroup", _TalCFunction_CAST(eg_subgroup), METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Both members are read-only, which keeps the checks made in eg_new valid for the life of the
// group.
static TalMemberDef eg_members[] = {
    {"message", _Tal_T_OBJECT, offsetof(TalBaseExceptionGroupObject, msg), Tal_READONLY, "exception message"},
    {"exceptions", _Tal_T_OBJECT, offsetof(TalBaseExceptionGroupObject, excs), Tal_READONLY, "nested exceptions"},
    {nullptr, 0, 0, 0, nullptr},
};

// Sets tp_new as well as tp_init because the class has to be chosen before the object is
// allocated.
TalTypeObject _TalExc_BaseExceptionGroup_Type = _TalExc_MakeType({
    .name = "BaseExceptionGroup",
    .doc = "A combination of multiple unrelated exceptions.",
    .base = &_TalExc_BaseException_Type,
    .basicsize = sizeof(TalBaseExceptionGroupObject),
    .tp_new = eg_new,
    .tp_init = eg_init,
    .tp_dealloc = eg_dealloc,
    .tp_traverse = eg_traverse,
    .tp_clear = eg_clear,
    .tp_str = eg_str,
    .tp_methods = eg_methods,
    .tp_members = eg_members,
});

// Names one base here; the pair of bases is a tuple object and has to be created at run time by
// _TalExc_InitGroupTypes.
TalTypeObject _TalExc_ExceptionGroup_Type = _TalExc_MakeType({
    .name = "ExceptionGroup",
    .doc = nullptr,
    .base = &_TalExc_BaseExceptionGroup_Type,
});

// Repeated calls do nothing once the tuple exists, and after a failed allocation tp_bases is still
// NULL, so the call can be repeated. BaseExceptionGroup comes first, in line with the base field.
int _TalExc_InitGroupTypes(void) {
    TalTypeObject *type = &_TalExc_ExceptionGroup_Type;
    if (type->tp_bases == nullptr) {
        type->tp_bases = TalTuple_Pack(2, &_TalExc_BaseExceptionGroup_Type, &_TalExc_Exception_Type);
        if (type->tp_bases == nullptr) {
            return -1;
        }
    }
    return 0;
}

/* ---- except* ------------------------------------------------------------ */

/* Adds id() of every leaf exception of exc to the set ids. */
static int eg_collect_leaf_ids(TalObject *exc, TalObject *ids) {
    // Groups add no id of their own, so that a later match by id descends to single leaves and
    // never takes a group whole. A leaf reached twice is stored once, as ids is a set.
    if (exc == Tal_None) {
        return 0;
    }
    if (!eg_check(exc)) {
        TalObject *id = TalLong_FromVoidPtr(exc);
        if (id == nullptr) {
            return -1;
        }
        int res = TalSet_Add(ids, id);
        Tal_DECREF(id);
        return res;
    }
    TalObject *excs = EG(exc)->excs;
    for (Tal_ssize_t i = 0; i < TalTuple_GET_SIZE(excs); i++) {
        if (Tal_EnterRecursiveCall(" in collect_exception_group_leaf_ids")) {
            return -1;
        }
        int res = eg_collect_leaf_ids(TalTuple_GET_ITEM(excs, i), ids);
        Tal_LeaveRecursiveCall();
        if (res < 0) {
            return -1;
        }
    }
    return 0;
}

/* The part of eg whose leaves are the leaves of the exceptions in keep, or
   None. */
static TalObject *eg_projection(TalObject *eg, TalObject *keep) {
    // With eg = G[a, H[b, c]] and keep = [H[b]], the set holds the id of b and the result is
    // G[H[b]]. Several parts in keep are merged into one tree in the original nesting, and an
    // empty keep gives None.
    TalObject *ids = TalSet_New(nullptr);
    if (ids == nullptr) {
        return nullptr;
    }
    for (Tal_ssize_t i = 0; i < TalList_GET_SIZE(keep); i++) {
        if (eg_collect_leaf_ids(TalList_GET_ITEM(keep, i), ids) < 0) {
            Tal_DECREF(ids);
            return nullptr;
        }
    }
    EgSplit parts;
    int res = eg_split_recursive(eg, TalExcMatcher::ByInstanceIds, ids, false, &parts);
    Tal_DECREF(ids);
    if (res < 0) {
        return nullptr;
    }
    return parts.match != nullptr ? parts.match : Tal_NewRef(Tal_None);
}

/* A re-raised exception carries the original's traceback and chaining. */
static bool eg_same_metadata(TalObject *a, TalObject *b) {
    // Compares pointers, not contents. eg_subset gives its parts the very traceback, cause and
    // context objects of the original, whereas an exception raised afresh normally has a traceback
    // of its own.
    TalBaseExceptionObject *x = (TalBaseExceptionObject *)a;
    TalBaseExceptionObject *y = (TalBaseExceptionObject *)b;
    return x->notes == y->notes && x->traceback == y->traceback && x->cause == y->cause &&
           x->context == y->context;
}

// excs holds the outcomes of the except* clauses, with None for nothing to raise. They are sorted
// into new exceptions and re-raised parts; the parts are projected back onto orig and then
// combined with the new ones.
static TalObject *eg_prep_reraise_star(TalObject *orig, TalObject *excs) {
    Tal_ssize_t count = TalList_GET_SIZE(excs);
    if (count == 0) {
        return Tal_NewRef(Tal_None);
    }
    if (!eg_check(orig)) {
        /* A naked exception was caught and wrapped: at most one clause ran. */
        return Tal_NewRef(TalList_GET_ITEM(excs, 0));
    }
    TalObject *raised = TalList_New(0);
    TalObject *reraised = TalList_New(0);
    TalObject *result = nullptr;
    TalObject *reraised_eg = nullptr;
    // From here on each exit goes through done, where result is still NULL if a step has failed.
    if (raised == nullptr || reraised == nullptr) {
        goto done;
    }
    for (Tal_ssize_t i = 0; i < count; i++) {
        TalObject *e = TalList_GET_ITEM(excs, i);
        if (e == Tal_None) {
            continue;
        }
        if (TalList_Append(eg_same_metadata(e, orig) ? reraised : raised, e) < 0) {
            goto done;
        }
    }
    reraised_eg = eg_projection(orig, reraised);
    if (reraised_eg == nullptr) {
        goto done;
    }
    // With nothing newly raised, the projection is the answer, either a group shaped like orig or
    // None, and it is not wrapped again.
    if (TalList_GET_SIZE(raised) == 0) {
        result = Tal_NewRef(reraised_eg);
        goto done;
    }
    // The projection joins the new exceptions as a single member. One new exception x and a
    // projection P give a group of [x, P]; x alone, with P None, is returned unwrapped.
    if (reraised_eg != Tal_None && TalList_Append(raised, reraised_eg) < 0) {
        goto done;
    }
    result =
        TalList_GET_SIZE(raised) > 1 ? _TalExc_CreateGroup("", raised) : Tal_NewRef(TalList_GET_ITEM(raised, 0));
done:
    Tal_XDECREF(reraised_eg);
    Tal_XDECREF(raised);
    Tal_XDECREF(reraised);
    return result;
}

// Public entry that checks its arguments, because the worker casts orig and the items of excs to
// the exception layout. Returns a new reference, which may be None, or NULL with an error set.
TalObject *TalUnstable_Exc_PrepReraiseStar(TalObject *orig, TalObject *excs) {
    if (orig == nullptr || !TalExceptionInstance_Check(orig)) {
        TalErr_SetString(TalExc_TypeError, "orig must be an exception instance");
        return nullptr;
    }
    if (excs == nullptr || !TalList_Check(excs)) {
        TalErr_SetString(TalExc_TypeError, "excs must be a list of exception instances");
        return nullptr;
    }
    // None is allowed as an item and is skipped later, when the outcomes are sorted.
    for (Tal_ssize_t i = 0; i < TalList_GET_SIZE(excs); i++) {
        TalObject *exc = TalList_GET_ITEM(excs, i);
        if (exc == nullptr || !(TalExceptionInstance_Check(exc) || exc == Tal_None)) {
            TalErr_Format(TalExc_TypeError, "item %zd of excs is not an exception", i);
            return nullptr;
        }
    }
    /* A raised exception always has a traceback; that can only be checked
       once the interpreter provides tracebacks. */
    if (_TalErr_TracebackType != nullptr && ((TalBaseExceptionObject *)orig)->traceback == nullptr) {
        TalErr_SetString(TalExc_ValueError, "orig must be a raised exception");
        return nullptr;
    }
    return eg_prep_reraise_star(orig, excs);
}
