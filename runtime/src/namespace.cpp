/* The simple namespace (types.SimpleNamespace): an object whose attributes
   live in its own dict, built from keyword arguments (and optionally a
   mapping or iterable of pairs), shown as "namespace(a=1, b=2)" and equal
   to another namespace with the same attributes. */
#include "Tal.h"
#include "internal/state.h"
#include "internal/containers.h"

// Attribute reads and writes go through the generic slots, which find ns_dict by way of
// tp_dictoffset, so the methods here work on that dict alone. namespace_new creates the dict
// empty, and namespace_init then merges one optional positional source and the keywords into it.
// _TalNamespace_New is the shortcut for C callers and skips namespace_init. The collector's clear
// step may set ns_dict to NULL, which is why several methods allow for that.
// _TalNamespace_InitTypes readies the type.
typedef struct {
    TalObject_HEAD
    TalObject *ns_dict;
} TalNamespaceObject;

static TalObject *namespace_new(TalTypeObject *type, TalObject *Tal_UNUSED(args), TalObject *Tal_UNUSED(kwds)) {
    TalObject *self = type->tp_alloc(type, 0);
    if (self == NULL) {
        return NULL;
    }
    TalNamespaceObject *ns = (TalNamespaceObject *)self;
    ns->ns_dict = TalDict_New();
    if (ns->ns_dict == NULL) {
        // The deallocator runs here with ns_dict still NULL, which Tal_CLEAR accepts.
        Tal_DECREF(ns);
        return NULL;
    }
    return self;
}

// Merges into the dict rather than replacing it, so a second __init__ call keeps attributes it
// does not name. Keywords go in last and win: SimpleNamespace({'a': 1}, a=2) ends with a=2.
static int namespace_init(TalObject *self, TalObject *args, TalObject *kwds) {
    TalNamespaceObject *ns = (TalNamespaceObject *)self;
    Tal_ssize_t nargs = Tal_SIZE(args);
    if (nargs > 1) {
        TalErr_Format(TalExc_TypeError, "%s expected at most 1 positional argument, got %zd",
                      Tal_TYPE(ns)->tp_name, nargs);
        return -1;
    }
    if (nargs == 1) {
        TalObject *arg = TalTuple_GET_ITEM(args, 0);
        TalObject *dict;
        if (TalDict_CheckExact(arg)) {
            dict = Tal_NewRef(arg);
        } else {
            // A mapping or iterable is first gathered in a temporary dict, so a failure half way,
            // or a key that is not a string, leaves ns_dict untouched.
            dict = TalDict_New();
            if (dict == NULL) {
                return -1;
            }
            int rc;
            if (TalObject_HasAttrWithError(arg, _TalCont_Names.keys) > 0) {
                rc = TalDict_Merge(dict, arg, 1);
            } else {
                // The attribute test gives 0 for "no keys method" and -1 for an error; only the
                // first may go on to be read as pairs. With override set to 1, the last of two
                // equal keys wins.
                rc = TalErr_Occurred() ? -1 : TalDict_MergeFromSeq2(dict, arg, 1);
            }
            if (rc < 0) {
                Tal_DECREF(dict);
                return -1;
            }
        }
        int rc = TalArg_ValidateKeywordArguments(dict) ? TalDict_Update(ns->ns_dict, dict) : -1;
        Tal_DECREF(dict);
        if (rc < 0) {
            return -1;
        }
    }
    if (kwds == NULL) {
        return 0;
    }
    if (!TalArg_ValidateKeywordArguments(kwds)) {
        return -1;
    }
    return TalDict_Update(ns->ns_dict, kwds);
}

static void namespace_dealloc(TalObject *self) {
    TalNamespaceObject *ns = (TalNamespaceObject *)self;
    // Untracking comes first so that the collector cannot visit the object while it is being taken
    // apart.
    TalObject_GC_UnTrack(ns);
    Tal_CLEAR(ns->ns_dict);
    Tal_TYPE(ns)->tp_free(self);
}

static int namespace_traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(((TalNamespaceObject *)self)->ns_dict);
    return 0;
}

static int namespace_clear(TalObject *self) {
    Tal_CLEAR(((TalNamespaceObject *)self)->ns_dict);
    return 0;
}

static TalObject *namespace_repr(TalObject *self) {
    const char *name = Tal_IS_TYPE(self, &_TalNamespace_Type) ? "namespace" : Tal_TYPE(self)->tp_name;
    int status = Tal_ReprEnter(self);
    // A positive status means this object is already being shown further up the stack, so it
    // prints as "namespace(...)". Returning here without Tal_ReprLeave is right, as the entry
    // belongs to the outer call.
    if (status != 0) {
        return status > 0 ? TalUnicode_FromFormat("%s(...)", name) : NULL;
    }
    TalObject *d = ((TalNamespaceObject *)self)->ns_dict;
    TalObject *pairs = TalList_New(0);
    TalObject *result = NULL;
    TalObject *separator = NULL, *joined = NULL;
    if (pairs == NULL || d == NULL) {
        goto done;
    }
    {
        // Works from a snapshot of the keys, because %R below can run code that changes the dict.
        TalObject *keys = TalDict_Keys(d);
        if (keys == NULL) {
            goto done;
        }
        for (Tal_ssize_t i = 0; i < TalList_GET_SIZE(keys); i++) {
            TalObject *key = TalList_GET_ITEM(keys, i);
            // Writes through __dict__ can add keys that are not attribute names; these are left
            // out of the text but still count in comparisons.
            if (!TalUnicode_Check(key) || TalUnicode_GET_LENGTH(key) == 0) {
                continue;
            }
            TalObject *value;
            int rc = TalDict_GetItemRef(d, key, &value);
            if (rc == 0) {
                continue; /* removed while the others were shown */
            }
            TalObject *item = rc > 0 ? TalUnicode_FromFormat("%U=%R", key, value) : NULL;
            Tal_XDECREF(value);
            // The append takes over the reference to item, so item is not released here.
            if (item == NULL || _TalList_AppendTakeRef((TalListObject *)pairs, item) < 0) {
                Tal_DECREF(keys);
                goto done;
            }
        }
        Tal_DECREF(keys);
    }
    separator = TalUnicode_FromString(", ");
    if (separator == NULL) {
        goto done;
    }
    joined = TalUnicode_Join(separator, pairs);
    if (joined != NULL) {
        result = TalUnicode_FromFormat("%s(%U)", name, joined);
    }
done:
    Tal_XDECREF(pairs);
    Tal_XDECREF(separator);
    Tal_XDECREF(joined);
    // Reached on success and failure alike once Tal_ReprEnter has returned 0; without it the next
    // repr would show "(...)".
    Tal_ReprLeave(self);
    return result;
}

static TalObject *namespace_richcompare(TalObject *self, TalObject *other, int op) {
    if (TalObject_TypeCheck(self, &_TalNamespace_Type) && TalObject_TypeCheck(other, &_TalNamespace_Type)) {
        return TalObject_RichCompare(((TalNamespaceObject *)self)->ns_dict, ((TalNamespaceObject *)other)->ns_dict,
                                     op);
    }
    // Lets obj_do_richcompare try the other operand and then fall back to identity for == and !=.
    Tal_RETURN_NOTIMPLEMENTED;
}

static TalObject *namespace_reduce(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    TalObject *d = ((TalNamespaceObject *)self)->ns_dict;
    // Pickle rebuilds the object by calling the type with the empty tuple and then applying the
    // dict as state. Using Tal_TYPE keeps a subclass intact.
    return Tal_BuildValue("(O()O)", (TalObject *)Tal_TYPE(self), d != NULL ? d : Tal_None);
}

// Builds the copy by calling the type with no arguments, so a subclass must accept that. Old
// attributes go in before the changes: replacing b=3 on namespace(a=1, b=2) gives a=1, b=3, and
// self is unchanged.
static TalObject *namespace_replace(TalObject *self, TalObject *args, TalObject *kwargs) {
    if (!_TalArg_NoPositional("__replace__", args)) {
        return NULL;
    }
    TalObject *result = TalObject_CallNoArgs((TalObject *)Tal_TYPE(self));
    if (result == NULL) {
        return NULL;
    }
    TalObject *target = ((TalNamespaceObject *)result)->ns_dict;
    if (TalDict_Update(target, ((TalNamespaceObject *)self)->ns_dict) < 0 ||
        (kwargs != NULL && TalDict_Update(target, kwargs) < 0)) {
        Tal_DECREF(result);
        return NULL;
    }
    return result;
}

static TalMethodDef namespace_methods[] = {
    {"__reduce__", (TalCFunction)namespace_reduce, METH_NOARGS, "Return state information for pickling"},
    {"__replace__", _TalCFunction_CAST(namespace_replace), METH_VARARGS | METH_KEYWORDS,
     "__replace__($self, /, **changes)\n--\n\nReturn a copy of the namespace object with new values for the specified attributes."},
    {NULL, NULL, 0, NULL}};

// Read-only means that __dict__ cannot be rebound; the dict itself can still be changed.
static TalMemberDef namespace_members[] = {
    {"__dict__", _Tal_T_OBJECT, offsetof(TalNamespaceObject, ns_dict), Tal_READONLY, NULL}, {NULL, 0, 0, 0, NULL}};

// Hashing is refused because equality follows contents that can change.
TalTypeObject _TalNamespace_Type = {
    .ob_base = TalVarObject_HEAD_INIT(NULL, 0),
    .tp_name = "types.SimpleNamespace",
    .tp_basicsize = sizeof(TalNamespaceObject),
    .tp_dealloc = namespace_dealloc,
    .tp_repr = namespace_repr,
    .tp_hash = TalObject_HashNotImplemented,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_setattro = TalObject_GenericSetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_IMMUTABLETYPE,
    .tp_doc = "SimpleNamespace(mapping_or_iterable=(), /, **kwargs)\n--\n\n"
              "A simple attribute-based namespace.",
    .tp_traverse = namespace_traverse,
    .tp_clear = namespace_clear,
    .tp_richcompare = namespace_richcompare,
    .tp_methods = namespace_methods,
    .tp_members = namespace_members,
    .tp_dictoffset = offsetof(TalNamespaceObject, ns_dict),
    .tp_init = namespace_init,
    .tp_alloc = TalType_GenericAlloc,
    .tp_new = namespace_new,
    .tp_free = TalObject_GC_Del,
};

// The keys of kwds are not checked here as they are in namespace_init, so the caller must pass
// string keys. NULL gives an empty namespace.
extern "C" TalObject *_TalNamespace_New(TalObject *kwds) {
    TalObject *ns = namespace_new(&_TalNamespace_Type, NULL, NULL);
    if (ns == NULL) {
        return NULL;
    }
    if (kwds != NULL && TalDict_Update(((TalNamespaceObject *)ns)->ns_dict, kwds) < 0) {
        Tal_DECREF(ns);
        return NULL;
    }
    return ns;
}

int _TalNamespace_InitTypes(void) { return TalType_Ready(&_TalNamespace_Type); }
