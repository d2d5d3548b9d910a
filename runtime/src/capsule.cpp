/* Capsules: objects that carry one native pointer under a dotted name, with
   an optional context, destructor and collector hooks, through which modules
   publish native interfaces to each other (TalCapsule_Import). Part of
   libtalvo3.14, built from runtime/src with the rest of the runtime. */
#include "internal/call.h"
#include "internal/state.h"

#include <string>

namespace {

// Wraps a native pointer in a collectable runtime object and hands it back only to callers that
// give the matching name. TalCapsule_New fills in the fields. The getters and setters then run
// capsule_legal before touching them, so a null pointer field marks a capsule as invalid. Name,
// context and destructor are stored as plain pointers and are not freed here, so whoever supplies
// them manages their lifetime. A capsule starts outside the collector and joins it only when
// _TalCapsule_SetTraverse installs both hooks. TalCapsule_Import walks a dotted path to a capsule
// and checks it against the whole path.
struct CapsuleObject {
    TalObject_HEAD
    void *pointer;
    const char *name;
    void *context;
    TalCapsule_Destructor destructor;
    traverseproc traverse_func;
    inquiry clear_func;
};

// The cast is unchecked, so outside the type's own slots an object has to pass
// TalCapsule_CheckExact first.
inline CapsuleObject *cap(TalObject *op) { return (CapsuleObject *)op; }

/* Names match when both are absent or both are equal texts. */
bool capsule_names_match(const char *a, const char *b) {
    // If just one name is null the comparison is false, so strcmp below is reached only with two
    // real strings.
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    return strcmp(a, b) == 0;
}

/* Checks that op is a live capsule; the message names the caller. */
bool capsule_legal(TalObject *op, const char *invalid_message) {
    // The order matters: the type is tested before cap() reads the pointer field. CheckExact
    // leaves out subclasses.
    if (op == nullptr || !TalCapsule_CheckExact(op) || cap(op)->pointer == nullptr) {
        TalErr_SetString(TalExc_ValueError, invalid_message);
        return false;
    }
    return true;
}

// The destructor receives the capsule itself, not the raw pointer, so it can still read the
// pointer, name and context through the getters. Memory is therefore released last.
void capsule_dealloc(TalObject *op) {
    CapsuleObject *c = cap(op);
    // Capsules without collector hooks were never tracked, hence the test. Untracking comes before
    // the destructor so that a collection started by it does not traverse a half-destroyed object.
    if (TalObject_GC_IsTracked(op)) {
        TalObject_GC_UnTrack(op);
    }
    if (c->destructor != nullptr) {
        c->destructor(op);
    }
    TalObject_GC_Del(op);
}

// The runtime does not know what the pointer refers to, so the hook supplied by the owner reports
// any objects held behind it. Without a hook there is nothing to visit and 0 lets the traversal go
// on.
int capsule_traverse(TalObject *op, visitproc visit, void *arg) {
    traverseproc traverse = cap(op)->traverse_func;
    return traverse != nullptr ? traverse(op, visit, arg) : 0;
}

// Counterpart of capsule_traverse for breaking cycles; it drops no references of its own, because
// the fields are native pointers.
int capsule_clear(TalObject *op) {
    inquiry clear = cap(op)->clear_func;
    return clear != nullptr ? clear(op) : 0;
}

TalObject *capsule_repr(TalObject *op) {
    const char *name = cap(op)->name;
    if (name != nullptr) {
        return TalUnicode_FromFormat("<capsule object \"%s\" at %p>", name, (void *)op);
    }
    return TalUnicode_FromFormat("<capsule object NULL at %p>", (void *)op);
}

}  // namespace

TalTypeObject TalCapsule_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "TalCapsule",
    .tp_basicsize = sizeof(CapsuleObject),
    .tp_dealloc = capsule_dealloc,
    .tp_repr = capsule_repr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC,
    .tp_doc = "Capsule objects let native modules pass pointers to each other through Talvo code.",
    .tp_traverse = capsule_traverse,
    .tp_clear = capsule_clear,
    .tp_free = TalObject_GC_Del,
};

// Refusing null here and in TalCapsule_SetPointer is what lets the other functions treat a null
// pointer field as invalid. The name text is not copied, so it must outlive the capsule or be
// replaced through TalCapsule_SetName.
TalObject *TalCapsule_New(void *pointer, const char *name, TalCapsule_Destructor destructor) {
    if (pointer == nullptr) {
        TalErr_SetString(TalExc_ValueError, "TalCapsule_New called with null pointer");
        return nullptr;
    }
    CapsuleObject *c = TalObject_GC_New(CapsuleObject, &TalCapsule_Type);
    if (c == nullptr) {
        return nullptr;
    }
    // Each field is assigned explicitly, since the deallocator and the collector slots test the
    // hook fields for null.
    c->pointer = pointer;
    c->name = name;
    c->context = nullptr;
    c->destructor = destructor;
    c->traverse_func = nullptr;
    c->clear_func = nullptr;
    /* Only a capsule given collector hooks is tracked. */
    return (TalObject *)c;
}

// Unlike capsule_legal this sets no exception, so it can be used as a plain test on any object,
// including null.
int TalCapsule_IsValid(TalObject *op, const char *name) {
    return op != nullptr && TalCapsule_CheckExact(op) && cap(op)->pointer != nullptr &&
           capsule_names_match(cap(op)->name, name);
}

void *TalCapsule_GetPointer(TalObject *op, const char *name) {
    if (!capsule_legal(op, "TalCapsule_GetPointer called with invalid TalCapsule object")) {
        return nullptr;
    }
    // The name acts as a type tag for the untyped pointer: a caller expecting another interface
    // gets ValueError instead of a pointer it would misread.
    if (!capsule_names_match(cap(op)->name, name)) {
        TalErr_SetString(TalExc_ValueError, "TalCapsule_GetPointer called with incorrect name");
        return nullptr;
    }
    return cap(op)->pointer;
}

// Null is also the result for a capsule created without a name, so a caller has to check for a
// pending exception to tell that from failure. The same holds for the destructor and context
// getters.
const char *TalCapsule_GetName(TalObject *op) {
    if (!capsule_legal(op, "TalCapsule_GetName called with invalid TalCapsule object")) {
        return nullptr;
    }
    return cap(op)->name;
}

TalCapsule_Destructor TalCapsule_GetDestructor(TalObject *op) {
    if (!capsule_legal(op, "TalCapsule_GetDestructor called with invalid TalCapsule object")) {
        return nullptr;
    }
    return cap(op)->destructor;
}

void *TalCapsule_GetContext(TalObject *op) {
    if (!capsule_legal(op, "TalCapsule_GetContext called with invalid TalCapsule object")) {
        return nullptr;
    }
    return cap(op)->context;
}

int TalCapsule_SetPointer(TalObject *op, void *pointer) {
    if (pointer == nullptr) {
        TalErr_SetString(TalExc_ValueError, "TalCapsule_SetPointer called with null pointer");
        return -1;
    }
    if (!capsule_legal(op, "TalCapsule_SetPointer called with invalid TalCapsule object")) {
        return -1;
    }
    cap(op)->pointer = pointer;
    return 0;
}

// Only the stored pointer changes; the previous text is not freed. Later lookups must use the new
// name.
int TalCapsule_SetName(TalObject *op, const char *name) {
    if (!capsule_legal(op, "TalCapsule_SetName called with invalid TalCapsule object")) {
        return -1;
    }
    cap(op)->name = name;
    return 0;
}

int TalCapsule_SetDestructor(TalObject *op, TalCapsule_Destructor destructor) {
    if (!capsule_legal(op, "TalCapsule_SetDestructor called with invalid TalCapsule object")) {
        return -1;
    }
    cap(op)->destructor = destructor;
    return 0;
}

int TalCapsule_SetContext(TalObject *op, void *context) {
    if (!capsule_legal(op, "TalCapsule_SetContext called with invalid TalCapsule object")) {
        return -1;
    }
    cap(op)->context = context;
    return 0;
}

// Both hooks are required together, and a failed call leaves the capsule as it was. Calling again
// replaces the hooks without tracking the object twice.
int _TalCapsule_SetTraverse(TalObject *op, traverseproc traverse, inquiry clear) {
    if (!capsule_legal(op, "_TalCapsule_SetTraverse called with invalid TalCapsule object")) {
        return -1;
    }
    if (traverse == nullptr || clear == nullptr) {
        TalErr_SetString(TalExc_ValueError, "_TalCapsule_SetTraverse() called with NULL callback");
        return -1;
    }
    CapsuleObject *c = cap(op);
    // The object is tracked before its hooks are stored; capsule_traverse and capsule_clear accept
    // null hooks, so this order works.
    if (!TalObject_GC_IsTracked(op)) {
        TalObject_GC_Track(op);
    }
    c->traverse_func = traverse;
    c->clear_func = clear;
    return 0;
}

/* Imports the module named by the first component of `name`, then follows
   the other components as attributes (importing a submodule where a
   package lacks the attribute), and returns the pointer of the capsule
   found there, whose name must be the whole text. */
void *TalCapsule_Import(const char *name, int no_block) {
    (void)no_block;
    if (name == nullptr) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    // `path` grows to the full dotted prefix while `component` holds just the current part. For
    // "pkg.mod.api" the paths are "pkg", "pkg.mod" and "pkg.mod.api".
    std::string path, component;
    TalObject *object = nullptr;
    void *result = nullptr;
    try {
        const char *p = name;
        while (true) {
            const char *dot = strchr(p, '.');
            component.assign(p, dot != nullptr ? (size_t)(dot - p) : strlen(p));
            if (!path.empty()) {
                path.push_back('.');
            }
            path += component;
            if (object == nullptr) {
                object = TalImport_ImportModule(path.c_str());
            } else {
                TalObject *next = nullptr;
                // A result of 0 means the attribute is absent without an error. Only then, and
                // only on a module, is the longer path imported as a submodule.
                if (TalObject_GetOptionalAttrString(object, component.c_str(), &next) == 0 &&
                    TalModule_Check(object)) {
                    next = TalImport_ImportModule(path.c_str());
                } else if (next == nullptr && !TalErr_Occurred()) {
                    TalErr_Format(TalExc_AttributeError, "'%.200s' object has no attribute '%s'",
                                  Tal_TYPE(object)->tp_name, component.c_str());
                }
                // Releases the parent and stores the child. A failed step stores null, which ends
                // the loop with the exception already set.
                Tal_SETREF(object, next);
            }
            if (object == nullptr || dot == nullptr) {
                break;
            }
            p = dot + 1;
        }
    } catch (const std::bad_alloc &) {
        TalErr_NoMemory();
        Tal_CLEAR(object);
    }
    if (object == nullptr) {
        return nullptr;
    }
    // The whole dotted text is compared, so a capsule reached as "pkg.api" but named "api" is
    // rejected. The check also covers objects that are not capsules.
    if (TalCapsule_IsValid(object, name)) {
        result = cap(object)->pointer;
    } else {
        TalErr_Format(TalExc_AttributeError, "TalCapsule_Import \"%s\" is not valid", name);
    }
    // The reference gained by the walk is dropped, so the returned pointer does not keep the
    // capsule alive; that depends on whoever else holds it.
    Tal_DECREF(object);
    return result;
}
