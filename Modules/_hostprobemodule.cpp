/* _hostprobe: lets Talvo code call the runtime's full native interface with
   chosen arguments and observe what the runtime does.

   This is the main unit: the single-phase module entry, the module state
   (the error class), the limit constants, the small static types that each
   fill one slot family, the calling-convention probes and the self-tests
   of capsules, weak references, value building and object plumbing. The
   other units live in Modules/_hostprobe/, one file each, and are run in
   the order of HOSTPROBE_UNITS (Modules/include/hostprobe.h). Built by
   Modules/cmake/_hostprobe.cmake. */
#include "hostprobe.h"

#include <cfloat>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <cwchar>
#include <pthread.h>
#include <sys/types.h>

const char hostprobe_uninitialized_text[] = "uninitialized";

// The report goes to stderr as one line in the form "file:line: func: probe assertion 'expr'
// failed." The flush comes before abort(), because abort() ends the process without a promise to
// write out buffered text. Control does not return to the caller, so code after a failed check may
// rely on the checked condition.
void hostprobe_assert_failed(const char *expr, const char *file, int line, const char *func) {
    std::fprintf(stderr, "%s:%d: %s: probe assertion '%s' failed.\n", file, line, func, expr);
    std::fflush(stderr);
    std::abort();
}

// The state block is the one sized by HostprobeState in hostprobe_module, so the module passed in
// must have been created from that definition. The pointer belongs to the module and must not be
// freed or used after the module is gone.
HostprobeState *get_hostprobe_state(TalObject *module) {
    void *state = TalModule_GetState(module);
    HOSTPROBE_ASSERT(state != NULL);
    return (HostprobeState *)state;
}

namespace {

/* Raises _hostprobe.error with "<test>: <message>". */
TalObject *raise_test_error(TalObject *module, const char *test_name, const char *msg) {
    TalErr_Format(get_hostprobe_state(module)->error, "%s: %s", test_name, msg);
    return nullptr;
}

/* ---- Static types of slot families ------------------------------------ */

void hashtester_dealloc(TalObject *self) { TalObject_Free(self); }

// No tp_hash is given here, because test_lazy_hash_inheritance looks at which hash function the
// runtime fills in. The type pointer in the head is also left null; hostprobe_fill sets it before
// readying the type.
TalTypeObject HashInheritanceTester_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "hashinheritancetester",
    .tp_basicsize = sizeof(TalObject),
    .tp_dealloc = hashtester_dealloc,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_new = TalType_GenericNew,
};

// The operands come back in the order received, behind a tag that names the slot. For a @ b the
// result is ("matmul", a, b), so a caller can tell both which slot ran and which operand was on
// the left.
TalObject *matmul_matmul(TalObject *left, TalObject *right) {
    return Tal_BuildValue("(sOO)", "matmul", left, right);
}

// An in-place operator binds its left name to whatever the slot returns. After a @= b the name a
// therefore holds the tuple ("imatmul", a, b) and no longer the matrix object.
TalObject *matmul_imatmul(TalObject *left, TalObject *right) {
    return Tal_BuildValue("(sOO)", "imatmul", left, right);
}

void typed_free_dealloc(TalObject *self) { Tal_TYPE(self)->tp_free(self); }

TalNumberMethods matmul_as_number = {
    .nb_matrix_multiply = matmul_matmul,
    .nb_inplace_matrix_multiply = matmul_imatmul,
};

TalTypeObject Matmul_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "matmulType",
    .tp_basicsize = sizeof(TalObject),
    .tp_dealloc = typed_free_dealloc,
    .tp_as_number = &matmul_as_number,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_setattro = TalObject_GenericSetAttr,
    .tp_doc = "C level type with matrix operations defined",
    .tp_new = TalType_GenericNew,
    .tp_free = TalObject_Free,
};

// The left operand is dropped and the other two arguments are returned as a pair, so a caller sees
// exactly what the runtime passed as exponent and as modulus for an in-place power.
TalObject *ipow_ipow(TalObject *, TalObject *other, TalObject *mod) { return TalTuple_Pack(2, other, mod); }

TalNumberMethods ipow_as_number = {
    .nb_inplace_power = ipow_ipow,
};

TalTypeObject Ipow_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "ipowType",
    .tp_basicsize = sizeof(TalObject),
    .tp_as_number = &ipow_as_number,
    .tp_new = TalType_GenericNew,
};

struct AwaitObject {
    TalObject_HEAD
    TalObject *awaitable;
};

// The stored object is handed back as it is, without a check that it can be iterated. This lets a
// caller give the runtime an unsuitable await result and watch how it reacts. The new reference is
// needed because the caller will release what it gets, while the object keeps its own.
TalObject *await_await(TalObject *self) { return Tal_NewRef(((AwaitObject *)self)->awaitable); }

// Exactly one positional argument is accepted, and the keyword dictionary is ignored. Allocation
// goes through type->tp_alloc and not a fixed type, so the slot also works when it is called for
// another type with this layout.
TalObject *await_new(TalTypeObject *type, TalObject *args, TalObject *) {
    TalObject *awaitable;
    if (!TalArg_UnpackTuple(args, "awaitObject", 1, 1, &awaitable)) {
        return nullptr;
    }
    AwaitObject *self = (AwaitObject *)type->tp_alloc(type, 0);
    if (self == nullptr) {
        return nullptr;
    }
    // The unpacked pointer is borrowed from the argument tuple, so the object takes its own
    // reference. await_dealloc gives it back.
    self->awaitable = Tal_NewRef(awaitable);
    return (TalObject *)self;
}

void await_dealloc(TalObject *self) {
    Tal_CLEAR(((AwaitObject *)self)->awaitable);
    Tal_TYPE(self)->tp_free(self);
}

TalAsyncMethods await_as_async = {.am_await = await_await};

TalTypeObject Await_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "awaitType",
    .tp_basicsize = sizeof(AwaitObject),
    .tp_dealloc = await_dealloc,
    .tp_as_async = &await_as_async,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_setattro = TalObject_GenericSetAttr,
    .tp_doc = "C level type with tp_as_async",
    .tp_new = await_new,
    .tp_free = TalObject_Free,
};

/* A list whose dealloc refuses to run twice on the same memory. */
struct MyListObject {
    TalListObject list;
    int deallocated;
};

// The list type does the allocation, but for the type passed in, so the block is large enough for
// the extra field. The flag is then set to 0 by hand, before anyone else can see the object,
// because mylist_dealloc depends on it.
TalObject *mylist_new(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    TalObject *op = TalList_Type.tp_new(type, args, kwds);
    if (op != nullptr) {
        ((MyListObject *)op)->deallocated = 0;
    }
    return op;
}

void mylist_dealloc(TalObject *self) {
    MyListObject *op = (MyListObject *)self;
    if (op->deallocated) {
        _Tal_FatalErrorFunc("MyList_dealloc", "MyList instance deallocated twice");
    }
    // The mark is set before the list's dealloc runs, because that call releases the items and
    // then the memory, after which the field must not be touched. A second entry for the same
    // object, for instance while its items are being released, finds 1 and stops the process with
    // a fatal error.
    op->deallocated = 1;
    TalList_Type.tp_dealloc(self);
}

TalTypeObject MyList_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "MyList",
    .tp_basicsize = sizeof(MyListObject),
    .tp_dealloc = mylist_dealloc,
    .tp_flags = Tal_TPFLAGS_BASETYPE,
    .tp_new = mylist_new,
};

struct GenericAliasObject {
    TalObject_HEAD
    TalObject *origin;
};

// The argument, which holds the bases being resolved, is ignored. The answer is a tuple of one,
// the stored origin, which takes the place of the alias in the list of bases.
TalObject *generic_alias_mro_entries(TalObject *self, TalObject *) {
    return TalTuple_Pack(1, ((GenericAliasObject *)self)->origin);
}

void generic_alias_dealloc(TalObject *self) {
    Tal_CLEAR(((GenericAliasObject *)self)->origin);
    Tal_TYPE(self)->tp_free(self);
}

TalMethodDef generic_alias_methods[] = {
    {"__mro_entries__", _TalCFunction_CAST(generic_alias_mro_entries), METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

TalTypeObject GenericAlias_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "GenericAlias",
    .tp_basicsize = sizeof(GenericAliasObject),
    .tp_dealloc = generic_alias_dealloc,
    .tp_flags = Tal_TPFLAGS_BASETYPE,
    .tp_methods = generic_alias_methods,
};

// The origin stored is the item between the brackets, not the class that was indexed. Generic[int]
// thus gives an alias whose __mro_entries__ answers (int,), so a class written with Generic[int]
// as its base really derives from int. GenericAlias_Type must be ready before the first call,
// since the alias is allocated from it directly.
TalObject *generic_class_getitem(TalObject *, TalObject *item) {
    GenericAliasObject *alias = TalObject_New(GenericAliasObject, &GenericAlias_Type);
    if (alias == nullptr) {
        return nullptr;
    }
    alias->origin = Tal_NewRef(item);
    return (TalObject *)alias;
}

TalMethodDef generic_methods[] = {
    {"__class_getitem__", _TalCFunction_CAST(generic_class_getitem), METH_O | METH_CLASS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

TalTypeObject Generic_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "Generic",
    .tp_basicsize = sizeof(TalObject),
    .tp_flags = Tal_TPFLAGS_BASETYPE,
    .tp_methods = generic_methods,
};

// The type holds a reference to an arbitrary object but does not set the garbage collection flag.
// A cycle that runs through value is therefore invisible to the collector and will not be freed by
// it.
struct ContainerNoGCObject {
    TalObject_HEAD
    TalObject *value;
};

TalObject *container_nogc_new(TalTypeObject *type, TalObject *args, TalObject *kwargs) {
    // The array is static and its string is cast because the parser takes a list of non-const char
    // pointers. The list ends with a null entry, which the parser needs to find its length.
    static char *keywords[] = {(char *)"value", nullptr};
    TalObject *value;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "O", keywords, &value)) {
        return nullptr;
    }
    ContainerNoGCObject *self = (ContainerNoGCObject *)type->tp_alloc(type, 0);
    if (self == nullptr) {
        return nullptr;
    }
    self->value = Tal_NewRef(value);
    return (TalObject *)self;
}

void container_nogc_dealloc(TalObject *self) {
    // A plain decref is enough here: container_nogc_new stores a valid value straight after the
    // allocation succeeds, and the member is published read-only, so the field is not null when an
    // object made that way dies.
    Tal_DECREF(((ContainerNoGCObject *)self)->value);
    Tal_TYPE(self)->tp_free(self);
}

TalMemberDef container_nogc_members[] = {
    {"value", _Tal_T_OBJECT, offsetof(ContainerNoGCObject, value), Tal_READONLY,
     "a container value for test purposes"},
    {nullptr, 0, 0, 0, nullptr},
};

TalTypeObject ContainerNoGC_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "_hostprobe.ContainerNoGC",
    .tp_basicsize = sizeof(ContainerNoGCObject),
    .tp_dealloc = container_nogc_dealloc,
    .tp_flags = Tal_TPFLAGS_BASETYPE,
    .tp_members = container_nogc_members,
    .tp_new = container_nogc_new,
};

/* ManualHeapType: a heap type made without a specification. */
constexpr Tal_ssize_t manual_dict_offset = 16;

// There is no struct for these instances, so the field is reached by byte arithmetic from the
// start of the object. The cast to char pointer makes the offset count bytes and not whole
// objects.
TalObject **manual_dict_slot(TalObject *self) { return (TalObject **)((char *)self + manual_dict_offset); }

int manual_heap_traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(*manual_dict_slot(self));
    return 0;
}

// The order matters. Untracking comes first so that a collection started while the dictionary is
// released cannot visit a half-dismantled object. The type is read into a local at the start
// because self is gone after tp_free, and its reference is dropped last because tp_free is fetched
// through it.
void manual_heap_dealloc(TalObject *self) {
    TalTypeObject *type = Tal_TYPE(self);
    TalObject_GC_UnTrack(self);
    Tal_CLEAR(*manual_dict_slot(self));
    type->tp_free(self);
    Tal_DECREF(type);
}

// A heap type is built here by allocating the type object and filling its fields by hand, with no
// type specification involved. The fields have to be complete before TalType_Ready, which reads
// them to work out what is inherited. The caller receives a new reference, or nullptr with an
// exception set.
TalObject *make_manual_heap_type() {
    TalHeapTypeObject *heap = (TalHeapTypeObject *)TalType_Type.tp_alloc(&TalType_Type, 0);
    if (heap == nullptr) {
        return nullptr;
    }
    TalTypeObject *type = &heap->ht_type;
    type->tp_basicsize = manual_dict_offset + sizeof(TalObject *);
    type->tp_new = TalType_GenericNew;
    type->tp_flags = Tal_TPFLAGS_HEAPTYPE | Tal_TPFLAGS_HAVE_GC;
    type->tp_name = "ManualHeapType";
    type->tp_dictoffset = manual_dict_offset;
    type->tp_traverse = manual_heap_traverse;
    type->tp_dealloc = manual_heap_dealloc;
    TalObject *name = TalUnicode_FromString("ManualHeapType");
    if (name == nullptr) {
        Tal_DECREF(type);
        return nullptr;
    }
    // One string serves both names, and each field owns a reference to it. The first field gets an
    // added reference and the second takes over the one from the creation, so no decref of name
    // follows.
    heap->ht_name = Tal_NewRef(name);
    heap->ht_qualname = name;
    if (TalType_Ready(type) < 0) {
        Tal_DECREF(type);
        return nullptr;
    }
    return (TalObject *)type;
}

/* ManagedDictType: a specification type with a runtime-managed dictionary. */
int managed_dict_traverse(TalObject *self, visitproc visit, void *arg) {
    TalObject_VisitManagedDict(self, visit, arg);
    Tal_VISIT(Tal_TYPE(self));
    return 0;
}

// The collector calls this to break a cycle that runs through the instance dictionary. The
// dictionary is the only reference released here; the one to the type has to stay, because the
// object is still alive and needs its type.
int managed_dict_clear(TalObject *self) {
    TalObject_ClearManagedDict(self);
    return 0;
}

TalGetSetDef managed_dict_getset[] = {
    {"__dict__", TalObject_GenericGetDict, TalObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

TalType_Slot managed_dict_slots[] = {
    {Tal_tp_new, (void *)TalType_GenericNew},
    {Tal_tp_getset, managed_dict_getset},
    {Tal_tp_traverse, (void *)managed_dict_traverse},
    {Tal_tp_clear, (void *)managed_dict_clear},
    {0, nullptr},
};

// The instance size is the object header plus room for one pointer. The managed-dictionary flag
// leaves the placing of the dictionary to the runtime, so unlike in ManualHeapType no offset is
// given.
TalType_Spec managed_dict_spec = {
    "_hostprobe.ManagedDictType",
    sizeof(TalObject) + sizeof(TalObject *),
    0,
    Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_MANAGED_DICT,
    managed_dict_slots,
};

/* Two spare static types, handed out on demand by get_basic_static_type. */
TalTypeObject BasicStatic_Types[2] = {
    {.ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
     .tp_name = "BasicStaticType",
     .tp_basicsize = sizeof(TalObject)},
    {.ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
     .tp_name = "BasicStaticType",
     .tp_basicsize = sizeof(TalObject)},
};
// Counts the types handed out so far and is also the index of the next one. It does not go down
// again, since a static type that has been readied cannot be turned back into a fresh one.
int basic_static_types_used = 0;

// Each call readies and returns a different type, with the optional argument as its base. With two
// types in the array, the first call takes index 0, the second index 1, and the third finds 2 >= 2
// and raises RuntimeError. A slot counts as taken even if readying it fails.
TalObject *get_basic_static_type(TalObject *, TalObject *args) {
    TalObject *base = nullptr;
    if (!TalArg_ParseTuple(args, "|O", &base)) {
        return nullptr;
    }
    HOSTPROBE_ASSERT(base == NULL || TalType_Check(base));
    if (basic_static_types_used >= (int)Tal_ARRAY_LENGTH(BasicStatic_Types)) {
        TalErr_SetString(TalExc_RuntimeError, "no more available basic static types");
        return nullptr;
    }
    TalTypeObject *cls = &BasicStatic_Types[basic_static_types_used++];
    if (base != nullptr) {
        cls->tp_bases = TalTuple_Pack(1, base);
        if (cls->tp_bases == nullptr) {
            return nullptr;
        }
        // The base is referenced twice, once by the tuple in tp_bases and once here. The error
        // path below releases them separately: clearing the tuple drops the first, and the
        // explicit decref drops the second.
        cls->tp_base = (TalTypeObject *)Tal_NewRef(base);
    }
    if (TalType_Ready(cls) < 0) {
        Tal_CLEAR(cls->tp_bases);
        if (base != nullptr) {
            Tal_DECREF(base);
            cls->tp_base = nullptr;
        }
        return nullptr;
    }
    return (TalObject *)cls;
}

/* ---- Calling conventions ---------------------------------------------- */

TalObject *bound_or_none(TalObject *self) { return self != nullptr ? Tal_NewRef(self) : Tal_NewRef(Tal_None); }

// The result is (self or None, args). "N" consumes the new reference from bound_or_none, while "O"
// adds one of its own to args, which is only borrowed from the caller. Using "O" for both would
// leak one reference to self per call.
TalObject *meth_varargs(TalObject *self, TalObject *args) {
    return Tal_BuildValue("NO", bound_or_none(self), args);
}

// When the runtime passes no keyword dictionary, the third element is None and not an empty
// dictionary, so a caller can tell the two apart.
TalObject *meth_varargs_keywords(TalObject *self, TalObject *args, TalObject *kwargs) {
    return Tal_BuildValue("NON", bound_or_none(self), args, bound_or_none(kwargs));
}

TalObject *meth_o(TalObject *self, TalObject *arg) { return Tal_BuildValue("NO", bound_or_none(self), arg); }

TalObject *meth_noargs(TalObject *self, TalObject *) { return bound_or_none(self); }

TalObject *positional_tuple(TalObject *const *args, Tal_ssize_t nargs) {
    // A null array is accepted as long as nothing would be read from it. The loop then runs zero
    // times and the result is an empty tuple.
    HOSTPROBE_ASSERT(args != NULL || nargs == 0);
    TalObject *tuple = TalTuple_New(nargs);
    if (tuple == nullptr) {
        return nullptr;
    }
    for (Tal_ssize_t i = 0; i < nargs; i++) {
        // SET_ITEM takes over the reference it is given, and the array's entries are borrowed, so
        // each entry is given an extra reference first.
        TalTuple_SET_ITEM(tuple, i, Tal_NewRef(args[i]));
    }
    return tuple;
}

TalObject *meth_fastcall(TalObject *self, TalObject *const *args, Tal_ssize_t nargs) {
    return Tal_BuildValue("NN", bound_or_none(self), positional_tuple(args, nargs));
}

TalObject *meth_fastcall_keywords(TalObject *self, TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames) {
    TalObject *tuple = positional_tuple(args, nargs);
    if (tuple == nullptr) {
        return nullptr;
    }
    // In this convention the keyword values follow the positional ones in the same array, and
    // kwnames holds their names. For f(1, 2, a=3) the array is 1, 2, 3 with nargs 2, so args +
    // nargs points at 3. Calling the dict type with zero positional arguments and those names
    // builds {"a": 3}. A call without keywords gives an empty dictionary here, where
    // meth_varargs_keywords gives None.
    TalObject *kwargs = TalObject_Vectorcall((TalObject *)&TalDict_Type, args + nargs, 0, kwnames);
    if (kwargs == nullptr) {
        Tal_DECREF(tuple);
        return nullptr;
    }
    // All three parts are owned at this point, so "N" is used throughout and nothing is left to
    // release afterwards.
    return Tal_BuildValue("NNN", bound_or_none(self), tuple, kwargs);
}

/* The family of six, with the flags of the module and instance tables;
   the class and static tables add METH_CLASS or METH_STATIC. */
#define HOSTPROBE_CALLING_CONVENTIONS(extra) \
    {"meth_varargs", meth_varargs, METH_VARARGS | (extra), nullptr}, \
        {"meth_varargs_keywords", _TalCFunction_CAST(meth_varargs_keywords), \
         METH_VARARGS | METH_KEYWORDS | (extra), nullptr}, \
        {"meth_o", meth_o, METH_O | (extra), nullptr}, \
        {"meth_noargs", meth_noargs, METH_NOARGS | (extra), nullptr}, \
        {"meth_fastcall", _TalCFunction_CAST(meth_fastcall), METH_FASTCALL | (extra), nullptr}, { \
        "meth_fastcall_keywords", _TalCFunction_CAST(meth_fastcall_keywords), \
            METH_FASTCALL | METH_KEYWORDS | (extra), nullptr \
    }

TalMethodDef meth_instance_methods[] = {
    HOSTPROBE_CALLING_CONVENTIONS(0),
    {nullptr, nullptr, 0, nullptr},
};
TalMethodDef meth_class_methods[] = {
    HOSTPROBE_CALLING_CONVENTIONS(METH_CLASS),
    {nullptr, nullptr, 0, nullptr},
};
TalMethodDef meth_static_methods[] = {
    HOSTPROBE_CALLING_CONVENTIONS(METH_STATIC),
    {nullptr, nullptr, 0, nullptr},
};

TalTypeObject MethInstance_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "MethInstance",
    .tp_basicsize = sizeof(TalObject),
    .tp_doc = "Class with normal (instance) methods to test calling conventions",
    .tp_methods = meth_instance_methods,
    .tp_new = TalType_GenericNew,
};

TalTypeObject MethClass_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "MethClass",
    .tp_basicsize = sizeof(TalObject),
    .tp_doc = "Class with class methods to test calling conventions",
    .tp_methods = meth_class_methods,
    .tp_new = TalType_GenericNew,
};

TalTypeObject MethStatic_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "MethStatic",
    .tp_basicsize = sizeof(TalObject),
    .tp_doc = "Class with static methods to test calling conventions",
    .tp_methods = meth_static_methods,
    .tp_new = TalType_GenericNew,
};

// The "O!" codes insist on a real tuple and a real dict, while the callable is passed on without a
// type check. If the dictionary is left out, kwargs stays nullptr, and the runtime sees a call
// without keywords.
TalObject *talcfunction_call(TalObject *, TalObject *args) {
    TalObject *func, *func_args, *kwargs = nullptr;
    if (!TalArg_ParseTuple(args, "OO!|O!", &func, &TalTuple_Type, &func_args, &TalDict_Type, &kwargs)) {
        return nullptr;
    }
    return TalCFunction_Call(func, func_args, kwargs);
}

TalObject *create_cfunction(TalObject *module, TalObject *) {
    // The definition is static because the function object keeps pointing at it after this call
    // returns. It names this very function, so calling the result produces another function of the
    // same kind.
    static TalMethodDef def = {"create_cfunction", create_cfunction, METH_NOARGS, nullptr};
    return TalCMethod_New(&def, module, nullptr, nullptr);
}

/* ---- Capsules and weak references ------------------------------------- */

const char capsule_pointer[] = "capsule pointer";
// These strings are compared by address in capsule_destructor, not by content. That shows whether
// the capsule gives back the very pointer that was stored.
const char capsule_name[] = "capsule name";
const char capsule_context[] = "capsule context";
int capsule_destructor_calls = 0;
const char *capsule_destructor_error = nullptr;
char capsule_error_buffer[256];

// Besides being the destructor, this is called directly by test_capsule on a living capsule. It
// counts the call first and then compares the four stored values in turn, keeping the first
// mismatch. Once a mismatch is recorded, later calls are counted but do not check again, so the
// first message is not overwritten.
void capsule_destructor(TalObject *capsule) {
    capsule_destructor_calls++;
    if (capsule_destructor_error != nullptr) {
        return;
    }
    if (TalCapsule_GetContext(capsule) != capsule_context) {
        capsule_destructor_error = "context did not match in destructor!";
    } else if (TalCapsule_GetDestructor(capsule) != capsule_destructor) {
        capsule_destructor_error = "destructor did not match in destructor!  (woah!)";
    } else if (TalCapsule_GetName(capsule) != capsule_name) {
        capsule_destructor_error = "name did not match in destructor!";
    } else if (TalCapsule_GetPointer(capsule, capsule_name) != capsule_pointer) {
        capsule_destructor_error = "pointer did not match in destructor!";
    }
}

/* The message of a failed destructor check, or nullptr; resets the count. */
const char *capsule_destructor_check() {
    if (capsule_destructor_error != nullptr) {
        return capsule_destructor_error;
    }
    if (capsule_destructor_calls == 0) {
        return "destructor not called!";
    }
    capsule_destructor_calls = 0;
    return nullptr;
}

struct KnownCapsule {
    const char *name;
    const char *module;
    const char *attribute;
};

// In each row the first string is the module and attribute joined by a dot. The import by full
// name and the attribute read therefore reach the same capsule by two routes.
constexpr KnownCapsule known_capsules[] = {
    {"_socket.CAPI", "_socket", "CAPI"},
    {"_curses._C_API", "_curses", "_C_API"},
    {"datetime.datetime_CAPI", "datetime", "datetime_CAPI"},
};

/* Checks the capsule another module publishes; nullptr on success, else
   the message (an exception is set only when the attribute read failed). */
const char *check_known_capsule(const KnownCapsule &known, bool *attribute_failed) {
    TalObject *module = TalImport_ImportModule(known.module);
    if (module == nullptr) {
        // A module that cannot be imported counts as a pass, since it may not exist on this
        // system. The import error has to be cleared, or it would still be pending when the caller
        // goes on.
        TalErr_Clear();
        return nullptr;
    }
    const char *error = nullptr;
    void *pointer = TalCapsule_Import(known.name, 0);
    if (pointer == nullptr) {
        Tal_DECREF(module);
        return "TalCapsule_GetPointer returned NULL unexpectedly!";
    }
    TalObject *object = TalObject_GetAttrString(module, known.attribute);
    if (object == nullptr) {
        Tal_DECREF(module);
        *attribute_failed = true;
        return nullptr;
    }
    // The capsule is asked for its pointer under a name it does not have. A correct refusal has
    // two parts, checked separately: an exception is set and the result is null. The message also
    // tells a leaked internal pointer from some other value.
    void *wrong = TalCapsule_GetPointer(object, "weebles wobble but they don't fall down");
    if (!TalErr_Occurred()) {
        error = "TalCapsule_GetPointer should have failed but did not!";
    }
    TalErr_Clear();
    if (error == nullptr && wrong != nullptr) {
        error = wrong == pointer ? "TalCapsule_GetPointer should not have returned its internal pointer!"
                                 : "TalCapsule_GetPointer should have returned NULL pointer but did not!";
    }
    Tal_DECREF(object);
    Tal_DECREF(module);
    return error;
}

TalObject *test_capsule(TalObject *module, TalObject *) {
    const char *error = nullptr;

    // The first round gives name, pointer and destructor at creation. The direct call raises the
    // count to 1 and the check sets it back to 0, then the decref frees the capsule and must raise
    // it to 1 again for the second check to pass.
    TalObject *capsule = TalCapsule_New((void *)capsule_pointer, capsule_name, capsule_destructor);
    if (capsule == nullptr) {
        return nullptr;
    }
    TalCapsule_SetContext(capsule, (void *)capsule_context);
    capsule_destructor(capsule);
    error = capsule_destructor_check();
    Tal_DECREF(capsule);
    if (error == nullptr) {
        error = capsule_destructor_check();
    }
    if (error != nullptr) {
        return raise_test_error(module, "test_capsule", error);
    }

    // The second round starts from a capsule with a different pointer, a different name and no
    // destructor, then replaces them through the setters and adds the context. If one setter had
    // no effect, the direct destructor call below would report that value as mismatched.
    capsule = TalCapsule_New((void *)module, "ignored", nullptr);
    if (capsule == nullptr) {
        return nullptr;
    }
    TalCapsule_SetPointer(capsule, (void *)capsule_pointer);
    TalCapsule_SetName(capsule, capsule_name);
    TalCapsule_SetDestructor(capsule, capsule_destructor);
    TalCapsule_SetContext(capsule, (void *)capsule_context);
    capsule_destructor(capsule);
    error = capsule_destructor_check();
    if (error == nullptr) {
        void *wrong = TalCapsule_GetPointer(capsule, "the wrong name");
        if (!TalErr_Occurred()) {
            error = "TalCapsule_GetPointer should have failed but did not!";
        }
        TalErr_Clear();
        if (error == nullptr && wrong != nullptr) {
            error = wrong == capsule_pointer
                        ? "TalCapsule_GetPointer should not have returned the internal pointer!"
                        : "TalCapsule_GetPointer should have returned NULL pointer but did not!";
        }
    }
    // The destructor is removed before the last reference goes. The check above left the count at
    // 0, so a count other than 0 after the decref means the runtime still called the old function.
    TalCapsule_SetDestructor(capsule, nullptr);
    Tal_DECREF(capsule);
    if (error == nullptr && capsule_destructor_calls != 0) {
        error = "destructor called when it should not have been!";
    }
    if (error != nullptr) {
        return raise_test_error(module, "test_capsule", error);
    }

    for (const KnownCapsule &known : known_capsules) {
        bool attribute_failed = false;
        error = check_known_capsule(known, &attribute_failed);
        if (attribute_failed) {
            return nullptr;
        }
        if (error != nullptr) {
            // The message is built in a static buffer of 256 bytes. snprintf cuts longer text at
            // 255 characters and still ends it with a null, so long names cannot overrun it.
            std::snprintf(capsule_error_buffer, sizeof(capsule_error_buffer),
                          "%s module: \"%s\" attribute: \"%s\"", error, known.module, known.attribute);
            return raise_test_error(module, "test_capsule", capsule_error_buffer);
        }
    }
    Tal_RETURN_NONE;
}

TalObject *test_weakref_capi(TalObject *, TalObject *) {
    // The format builds the three arguments of a class creation: a name, an empty tuple of bases
    // and an empty namespace. A fresh class is used because its instances can be weakly
    // referenced. Its own reference can be dropped early, since the instance keeps the class
    // alive.
    TalObject *cls = TalObject_CallFunction((TalObject *)&TalType_Type, "s(){}", "TypeName");
    if (cls == nullptr) {
        return nullptr;
    }
    TalObject *obj = TalObject_CallNoArgs(cls);
    Tal_DECREF(cls);
    if (obj == nullptr) {
        return nullptr;
    }
    // The count is taken before the weak reference exists, so the check below can prove that
    // making one does not keep the object alive.
    Tal_ssize_t refcnt = Tal_REFCNT(obj);
    TalObject *weakref = TalWeakref_NewRef(obj, nullptr);
    if (weakref == nullptr) {
        Tal_DECREF(obj);
        return nullptr;
    }
    HOSTPROBE_ASSERT(TalWeakref_Check(weakref));
    HOSTPROBE_ASSERT(TalWeakref_CheckRefExact(weakref));
    HOSTPROBE_ASSERT(Tal_REFCNT(obj) == refcnt);

    // The out pointer starts with a marker value before each GetRef call. The checks that follow
    // can then show that the function writes to it in each outcome: the object with result 1, and
    // null with results 0 and -1.
    TalObject *ref = UNINITIALIZED_PTR;
    HOSTPROBE_ASSERT(TalWeakref_GetRef(weakref, &ref) == 1);
    HOSTPROBE_ASSERT(ref == obj);
    HOSTPROBE_ASSERT(!TalWeakref_IsDead(weakref));
    HOSTPROBE_ASSERT(Tal_REFCNT(obj) == (refcnt + 1));
    Tal_DECREF(ref);

    // GetObject and the macro form return borrowed references, unlike GetRef, so no decref
    // follows. The later check that the count is still 1 would fail if either had added one.
    ref = TalWeakref_GetObject(weakref);
    HOSTPROBE_ASSERT(ref == obj);
    ref = TalWeakref_GET_OBJECT(weakref);
    HOSTPROBE_ASSERT(ref == obj);

    HOSTPROBE_ASSERT(Tal_REFCNT(obj) == 1);
    // This drops the last reference and destroys the object, so from here on obj must not be used.
    // The weak reference itself survives and must now report a dead target: IsDead is true, the
    // macro yields None, and GetRef returns 0 with a null pointer and no error.
    Tal_DECREF(obj);
    HOSTPROBE_ASSERT(TalWeakref_IsDead(weakref));
    HOSTPROBE_ASSERT(TalWeakref_GET_OBJECT(weakref) == Tal_None);
    ref = UNINITIALIZED_PTR;
    HOSTPROBE_ASSERT(TalWeakref_GetRef(weakref, &ref) == 0);
    HOSTPROBE_ASSERT(ref == NULL);

    TalObject *invalid_weakref = Tal_None;
    HOSTPROBE_ASSERT(!TalWeakref_Check(invalid_weakref));
    HOSTPROBE_ASSERT(!TalWeakref_CheckRefExact(invalid_weakref));
    // No exception may be pending here, since otherwise the matches that follow could succeed
    // because of an older error and not the call under test.
    HOSTPROBE_ASSERT(!TalErr_Occurred());
    ref = UNINITIALIZED_PTR;
    HOSTPROBE_ASSERT(TalWeakref_GetRef(invalid_weakref, &ref) == -1);
    HOSTPROBE_ASSERT(TalErr_ExceptionMatches(TalExc_TypeError));
    HOSTPROBE_ASSERT(ref == NULL);
    TalErr_Clear();
    HOSTPROBE_ASSERT(TalWeakref_IsDead(invalid_weakref) == -1);
    HOSTPROBE_ASSERT(TalErr_ExceptionMatches(TalExc_TypeError));
    TalErr_Clear();
    // With a wrong type of object, GetObject raises SystemError, where GetRef and IsDead raise
    // TypeError. With a null argument, as tested next, the three agree on SystemError. The error
    // is cleared after each case so that the next one starts afresh.
    HOSTPROBE_ASSERT(TalWeakref_GetObject(invalid_weakref) == NULL);
    HOSTPROBE_ASSERT(TalErr_ExceptionMatches(TalExc_SystemError));
    TalErr_Clear();

    ref = UNINITIALIZED_PTR;
    HOSTPROBE_ASSERT(TalWeakref_GetRef(NULL, &ref) == -1);
    HOSTPROBE_ASSERT(TalErr_ExceptionMatches(TalExc_SystemError));
    HOSTPROBE_ASSERT(ref == NULL);
    TalErr_Clear();
    HOSTPROBE_ASSERT(TalWeakref_IsDead(NULL) == -1);
    HOSTPROBE_ASSERT(TalErr_ExceptionMatches(TalExc_SystemError));
    TalErr_Clear();
    HOSTPROBE_ASSERT(TalWeakref_GetObject(NULL) == NULL);
    HOSTPROBE_ASSERT(TalErr_ExceptionMatches(TalExc_SystemError));
    TalErr_Clear();

    Tal_DECREF(weakref);
    Tal_RETURN_NONE;
}

/* ---- Value building and object self-tests ----------------------------- */

/* None given for an argument stands for a null pointer. */
TalObject *null_if_none(TalObject *obj) { return obj == Tal_None ? nullptr : obj; }

// The ten values are passed on whatever the format asks for; surplus variadic arguments are
// ignored. With "(OO)" the first two are used, and arguments the caller left out are null, as are
// those given as None. The format may not ask for more than ten values.
TalObject *tal_buildvalue(TalObject *, TalObject *args) {
    const char *format;
    TalObject *o[10] = {};
    if (!TalArg_ParseTuple(args, "s|OOOOOOOOOO", &format, &o[0], &o[1], &o[2], &o[3], &o[4], &o[5], &o[6], &o[7],
                           &o[8], &o[9])) {
        return nullptr;
    }
    for (TalObject *&obj : o) {
        obj = null_if_none(obj);
    }
    return Tal_BuildValue(format, o[0], o[1], o[2], o[3], o[4], o[5], o[6], o[7], o[8], o[9]);
}

// The values travel as unsigned int, so the format must consist of codes that read an argument of
// int width. A code that reads a wider type or a pointer would not match what is passed. Values
// left out are 0.
TalObject *tal_buildvalue_ints(TalObject *, TalObject *args) {
    const char *format;
    unsigned int v[10] = {};
    if (!TalArg_ParseTuple(args, "s|IIIIIIIIII", &format, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7],
                           &v[8], &v[9])) {
        return nullptr;
    }
    return Tal_BuildValue(format, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]);
}

// Has the shape that the "O&" code expects: it receives the next argument as a raw pointer and
// returns a new reference. The argument is ignored, so null can be passed for it.
TalObject *return_none_converter(void *) { Tal_RETURN_NONE; }

// The failing counterpart: null together with a set exception is how a converter tells
// Tal_BuildValue to give up. In the formats used here it stands before the "N", so the failure
// occurs while an owned argument is still waiting.
TalObject *raise_error_converter(void *) {
    TalErr_SetString(TalExc_ValueError, "bad value");
    return nullptr;
}

/* One format of test_buildvalue_N's error sub-test; -1 with an error set. */
int buildvalue_n_error_case(TalObject *module, const char *fmt) {
    TalObject *error = get_hostprobe_state(module)->error;
    TalObject *arg = TalList_New(0);
    if (arg == nullptr) {
        return -1;
    }
    // The extra reference is the one that "N" will consume, leaving this function's own to
    // observe. The count goes from 1 to 2 here, and back to 1 once the result is released. A count
    // of 2 at the check would mean the reference was leaked.
    Tal_INCREF(arg);
    TalObject *res = Tal_BuildValue(fmt, return_none_converter, nullptr, arg);
    if (res == nullptr) {
        Tal_DECREF(arg);
        return -1;
    }
    Tal_DECREF(res);
    if (Tal_REFCNT(arg) != 1) {
        TalErr_Format(error, "test_buildvalue_N: arg was not decrefed in successful Tal_BuildValue(\"%s\")", fmt);
        Tal_DECREF(arg);
        return -1;
    }
    // The second pass repeats this with the failing converter. No result exists to hold the list,
    // so "N" must release its reference during the failure, and the count again has to return from
    // 2 to 1.
    Tal_INCREF(arg);
    res = Tal_BuildValue(fmt, raise_error_converter, nullptr, arg);
    if (res != nullptr || !TalErr_Occurred()) {
        Tal_XDECREF(res);
        TalErr_Format(error, "test_buildvalue_N: Tal_BuildValue(\"%s\") didn't complain", fmt);
        Tal_DECREF(arg);
        return -1;
    }
    TalErr_Clear();
    if (Tal_REFCNT(arg) != 1) {
        TalErr_Format(error, "test_buildvalue_N: arg was not decrefed in failed Tal_BuildValue(\"%s\")", fmt);
        Tal_DECREF(arg);
        return -1;
    }
    Tal_DECREF(arg);
    return 0;
}

TalObject *test_buildvalue_N(TalObject *module, TalObject *) {
    TalObject *arg = TalList_New(0);
    if (arg == nullptr) {
        return nullptr;
    }
    // One reference is for "N" and one is kept here. A lone "N" returns the object itself, so res
    // and arg are the same pointer and the count stays at 2: if the reference had been added and
    // not taken over, it would be 3.
    Tal_INCREF(arg);
    TalObject *res = Tal_BuildValue("N", arg);
    if (res == nullptr) {
        Tal_DECREF(arg);
        return nullptr;
    }
    const char *error = nullptr;
    if (res != arg) {
        error = "Tal_BuildValue(\"N\") returned wrong result";
    } else if (Tal_REFCNT(arg) != 2) {
        error = "arg was not decrefed in Tal_BuildValue(\"N\")";
    }
    Tal_DECREF(res);
    Tal_DECREF(arg);
    if (error != nullptr) {
        return raise_test_error(module, "test_buildvalue_N", error);
    }
    // The formats cover the converter and the owned argument side by side, in a tuple, in a list
    // and as key and value of a dictionary. In the last one both are dictionary values, under the
    // keys () and ((),), which are hashable and differ from each other.
    for (const char *fmt : {"O&N", "(O&N)", "[O&N]", "{O&N}", "{()O&(())N}"}) {
        if (buildvalue_n_error_case(module, fmt) < 0) {
            return nullptr;
        }
    }
    Tal_RETURN_NONE;
}

TalObject *test_buildvalue_p(TalObject *module, TalObject *) {
    // The value 3 is used for the true case to show that "p" tests for non-zero and does not just
    // compare with 1.
    const struct {
        int value;
        TalObject *expected;
        const char *message;
    } cases[] = {
        {3, Tal_True, "Tal_BuildValue(\"p\", 3) returned wrong result"},
        {0, Tal_False, "Tal_BuildValue(\"p\", 0) returned wrong result"},
    };
    for (const auto &c : cases) {
        TalObject *res = Tal_BuildValue("p", c.value);
        if (res == nullptr) {
            return nullptr;
        }
        // Releasing before the comparison is fine, because only the address is compared afterwards
        // and the expected objects are the lasting True and False.
        Tal_DECREF(res);
        if (res != c.expected) {
            return raise_test_error(module, "test_buildvalue_p", c.message);
        }
    }
    Tal_RETURN_NONE;
}

TalObject *test_from_contiguous(TalObject *module, TalObject *) {
    // The array starts as -1, a value that init does not contain, so an element that was not
    // written cannot pass for a copied one.
    int32_t data[9] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
    const int32_t init[5] = {0, 1, 2, 3, 4};
    Tal_ssize_t shape = 5;
    // The stride is in bytes: 2 * 4 = 8, which skips every second element. The five logical items
    // therefore land at indexes 0, 2, 4, 6 and 8 of the nine-element array.
    Tal_ssize_t stride = 2 * sizeof(int32_t);
    Tal_buffer view = {};
    view.buf = data;
    view.len = 5 * sizeof(int32_t);
    view.itemsize = sizeof(int32_t);
    view.readonly = 1;
    view.ndim = 1;
    view.shape = &shape;
    view.strides = &stride;

    static constexpr int forward[5] = {0, 2, 4, 6, 8};
    static constexpr int backward[5] = {8, 6, 4, 2, 0};
    for (const int *order : {forward, backward}) {
        if (order == backward) {
            // For the second pass the view starts at the last element and walks down. view.strides
            // points to the local variable, so negating it to -8 changes the view too. Item 0 now
            // goes to index 8 and item 4 to index 0, which the backward table spells out.
            view.buf = &data[8];
            stride = -stride;
        }
        if (TalBuffer_FromContiguous(&view, init, view.len, 'C') < 0) {
            return nullptr;
        }
        for (int i = 0; i < 5; i++) {
            if (data[order[i]] != i) {
                return raise_test_error(module, "test_from_contiguous", "incorrect result");
            }
        }
    }
    Tal_RETURN_NONE;
}

TalObject *test_lazy_hash_inheritance(TalObject *module, TalObject *) {
    TalTypeObject *type = &HashInheritanceTester_Type;
    // A dictionary on the type means it has already been readied. The step from unready to ready
    // can then no longer be observed, so the test ends with success.
    if (type->tp_dict != nullptr) {
        Tal_RETURN_NONE;
    }
    const char *name = "test_lazy_hash_inheritance";
    // The low-level allocator is used because it creates an instance without readying the type,
    // which the next check confirms. Hashing the object must then be what triggers it.
    TalObject *obj = _TalObject_New(type);
    if (obj == nullptr) {
        TalErr_Clear();
        return raise_test_error(module, name, "failed to create object");
    }
    if (type->tp_dict != nullptr) {
        Tal_DECREF(obj);
        return raise_test_error(module, name, "type initialised too soon");
    }
    // A hash result of -1 is confirmed with TalErr_Occurred before it is treated as a failure. The
    // pending error is cleared so that the test's own message replaces it.
    if (TalObject_Hash(obj) == -1 && TalErr_Occurred()) {
        TalErr_Clear();
        Tal_DECREF(obj);
        return raise_test_error(module, name, "could not hash object");
    }
    const char *error = nullptr;
    if (type->tp_dict == nullptr) {
        error = "type not initialised by hash()";
    } else if (type->tp_hash != TalType_Type.tp_hash) {
        error = "unexpected hash function";
    }
    Tal_DECREF(obj);
    if (error != nullptr) {
        return raise_test_error(module, name, error);
    }
    Tal_RETURN_NONE;
}

// The caller's descriptor may live on its stack, since the new type is released before this
// returns. The flag check confirms that the runtime made the type a tuple subclass.
TalObject *structseq_newtype_check(TalStructSequence_Desc *descr) {
    TalTypeObject *structseq_type = TalStructSequence_NewType(descr);
    if (structseq_type == nullptr) {
        return nullptr;
    }
    HOSTPROBE_ASSERT(structseq_type != NULL);
    HOSTPROBE_ASSERT(TalType_Check(structseq_type));
    HOSTPROBE_ASSERT(TalType_FastSubclass(structseq_type, Tal_TPFLAGS_TUPLE_SUBCLASS));
    Tal_DECREF(structseq_type);
    Tal_RETURN_NONE;
}

TalObject *test_structseq_newtype_doesnt_leak(TalObject *, TalObject *) {
    // Two fields are described but the descriptor's last value makes only one of them visible as a
    // sequence item. The second has no name yet does have a text, and it is the entry with both
    // pointers null that ends the list.
    TalStructSequence_Field fields[] = {
        {"foo", "foo value"},
        {nullptr, "some hidden value"},
        {nullptr, nullptr},
    };
    TalStructSequence_Desc descr = {"_hostprobe.test_descr", "This is used to test for memory leaks in NewType",
                                    fields, 1};
    return structseq_newtype_check(&descr);
}

TalObject *test_structseq_newtype_null_descr_doc(TalObject *, TalObject *) {
    // The field list holds just its end marker and the type's doc string is null, which makes this
    // the smallest descriptor the runtime has to accept.
    TalStructSequence_Field fields[] = {{nullptr, nullptr}};
    TalStructSequence_Desc descr = {"_hostprobe.test_descr", nullptr, fields, 0};
    return structseq_newtype_check(&descr);
}

// The addresses are stored in order of arrival, whether the event was a creation or a destruction,
// so their position shows the sequence of events.
struct RefTracerRecord {
    int create_count;
    int destroy_count;
    void *addresses[10];
};

int record_reftracer(TalObject *obj, TalRefTracerEvent event, void *data) {
    RefTracerRecord *the_data = (RefTracerRecord *)data;
    // The sum of both counters is the next free index, and it must stay below 10. An unexpected
    // burst of events stops the process here and does not write past the array.
    HOSTPROBE_ASSERT(the_data->create_count + the_data->destroy_count <
                     (int)Tal_ARRAY_LENGTH(the_data->addresses));
    the_data->addresses[the_data->create_count + the_data->destroy_count] = obj;
    if (event == TalRefTracer_DESTROY) {
        the_data->destroy_count++;
    } else {
        the_data->create_count++;
    }
    return 0;
}

/* Runs the traced part of test_reftracer; the caller restores the tracer. */
TalObject *traced_list_and_dict(RefTracerRecord *data) {
    if (TalRefTracer_SetTracer(record_reftracer, data) != 0) {
        return nullptr;
    }
    void *current_data = nullptr;
    if (TalRefTracer_GetTracer(&current_data) != record_reftracer || current_data != data) {
        TalErr_SetString(TalExc_AssertionError, "The reftracer not correctly installed");
        return nullptr;
    }
    TalObject *list = TalList_New(0);
    if (list == nullptr) {
        return nullptr;
    }
    TalObject *dict = TalDict_New();
    if (dict == nullptr) {
        Tal_DECREF(list);
        return nullptr;
    }
    Tal_DECREF(list);
    Tal_DECREF(dict);
    // Tracing stops before the results are examined, so exceptions raised by the checks below do
    // not add events to the record.
    TalRefTracer_SetTracer(nullptr, nullptr);
    current_data = nullptr;
    if (TalRefTracer_GetTracer(&current_data) != nullptr || current_data != nullptr) {
        TalErr_SetString(TalExc_ValueError, "The reftracer was not correctly removed");
        return nullptr;
    }
    // The two objects no longer exist at this point; their pointers serve just as addresses to
    // compare and must not be dereferenced.
    if (data->create_count != 2 || data->addresses[0] != list || data->addresses[1] != dict) {
        TalErr_SetString(TalExc_ValueError, "The object creation was not correctly traced");
        return nullptr;
    }
    if (data->destroy_count != 2 || data->addresses[2] != list || data->addresses[3] != dict) {
        TalErr_SetString(TalExc_ValueError, "The object destruction was not correctly traced");
        return nullptr;
    }
    Tal_RETURN_NONE;
}

TalObject *test_reftracer(TalObject *, TalObject *) {
    void *old_data = nullptr;
    TalRefTracer old_tracer = TalRefTracer_GetTracer(&old_data);
    RefTracerRecord data = {};
    /* A collection started by the two allocations would trace more. */
    int gc_was_enabled = TalGC_Disable();
    // The record is on this function's stack, so the previous tracer has to be put back before
    // returning, on failure as well as success. Collection is switched on again only if it was on
    // before.
    TalObject *result = traced_list_and_dict(&data);
    if (gc_was_enabled) {
        TalGC_Enable();
    }
    TalRefTracer_SetTracer(old_tracer, old_data);
    return result;
}

int printing_reftracer(TalObject *obj, TalRefTracerEvent event, void *) {
    std::printf(event == TalRefTracer_CREATE ? "CREATE %s\n" : "DESTROY %s\n", Tal_TYPE(obj)->tp_name);
    return 0;
}

// Printing is switched on for exactly the True object; any other argument, even a true value such
// as 1, switches tracing off. The tracer that was installed before is not remembered.
TalObject *toggle_reftrace_printer(TalObject *, TalObject *arg) {
    if (arg == Tal_True) {
        TalRefTracer_SetTracer(printing_reftracer, nullptr);
    } else {
        TalRefTracer_SetTracer(nullptr, nullptr);
    }
    Tal_RETURN_NONE;
}

/* One code attribute of test_code_api: exactly a tuple, and empty. */
bool empty_code_tuple(TalObject *value, const char *not_tuple, const char *not_empty) {
    if (value == nullptr) {
        return false;
    }
    bool ok = false;
    if (!TalTuple_CheckExact(value)) {
        TalErr_SetString(TalExc_TypeError, not_tuple);
    } else if (TalTuple_GET_SIZE(value) != 0) {
        TalErr_SetString(TalExc_ValueError, not_empty);
    } else {
        ok = true;
    }
    Tal_DECREF(value);
    return ok;
}

TalObject *test_code_api(TalObject *, TalObject *) {
    TalCodeObject *co = TalCode_NewEmpty("_hostprobe", "dummy", 1);
    if (co == nullptr) {
        return nullptr;
    }
    TalObject *co_code = TalCode_GetCode(co);
    bool ok = co_code != nullptr;
    if (ok) {
        HOSTPROBE_ASSERT(TalBytes_CheckExact(co_code));
        if (TalObject_Length(co_code) == 0) {
            TalErr_SetString(TalExc_ValueError, "empty co_code");
            ok = false;
        }
        Tal_DECREF(co_code);
    }
    // The && skips the remaining getters after the first failure. Without it, further calls would
    // run with an exception pending and could replace the message that explains the failure.
    ok = ok && empty_code_tuple(TalCode_GetVarnames(co), "co_varnames not tuple", "non-empty co_varnames");
    ok = ok && empty_code_tuple(TalCode_GetCellvars(co), "co_cellvars not tuple", "non-empty co_cellvars");
    ok = ok && empty_code_tuple(TalCode_GetFreevars(co), "co_freevars not tuple", "non-empty co_freevars");
    Tal_DECREF(co);
    if (!ok) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

// Several entries of hostprobe_methods point here, so they can be called like the other tests but
// do no work at run time.
TalObject *return_none(TalObject *, TalObject *) { Tal_RETURN_NONE; }

/* ---- Sub-interpreters and at-exit callbacks ---------------------------- */

/* A legacy sub-interpreter on this thread for the scope of the object; the
   caller's thread state is current again afterwards. */
class SubInterpreter {
public:
    // The current thread state is detached before the new interpreter is made, and creation makes
    // the new state current. If creation fails, the saved state is restored first and the
    // exception is set after that, so that it lands in the caller's interpreter. Users must test
    // tstate() for null before going on.
    SubInterpreter() : saved_(TalThreadState_Get()) {
        TalThreadState_Swap(nullptr);
        tstate_ = Tal_NewInterpreter();
        if (tstate_ == nullptr) {
            TalThreadState_Swap(saved_);
            TalErr_SetString(TalExc_RuntimeError, "sub-interpreter creation failed");
        }
    }
    // The new thread state must be current when this runs, as ending an interpreter requires it.
    // At-exit callbacks of the interpreter run during this step. After a failed construction there
    // is nothing to end, and the caller's state is already back in place.
    ~SubInterpreter() {
        if (tstate_ != nullptr) {
            Tal_EndInterpreter(tstate_);
            TalThreadState_Swap(saved_);
        }
    }
    // Copies are forbidden because two objects holding the same thread state would end the
    // interpreter twice.
    SubInterpreter(const SubInterpreter &) = delete;
    SubInterpreter &operator=(const SubInterpreter &) = delete;
    TalThreadState *tstate() const { return tstate_; }

private:
    TalThreadState *saved_;
    TalThreadState *tstate_;
};

TalObject *run_in_subinterp(TalObject *, TalObject *args) {
    const char *code;
    if (!TalArg_ParseTuple(args, "s:run_in_subinterp", &code)) {
        return nullptr;
    }
    int status;
    {
        SubInterpreter sub;
        if (sub.tstate() == nullptr) {
            return nullptr;
        }
        TalCompilerFlags flags = {0, 0};
        // The inner block limits the life of the sub-interpreter, and the plain int status is
        // carried out of it. The result object is created after the block, so that it belongs to
        // the caller's interpreter and not to the one just ended.
        status = TalRun_SimpleStringFlags(code, &flags);
    }
    return TalLong_FromLong(status);
}

struct AtExitRecord {
    int called;
    TalThreadState *tstate;
    TalInterpreterState *interp;
};

// Both checks run inside the callback, since they ask which thread state and interpreter are
// current at the moment of the call. Thanks to them, the count alone tells test_atexit that the
// calls happened in the right place.
void atexit_callback(void *data) {
    auto *at_data = static_cast<AtExitRecord *>(data);
    HOSTPROBE_ASSERT(TalThreadState_Get() == at_data->tstate);
    HOSTPROBE_ASSERT(TalInterpreterState_Get() == at_data->interp);
    at_data->called += 1;
}

TalObject *test_atexit(TalObject *, TalObject *) {
    AtExitRecord data = {0, nullptr, nullptr};
    {
        SubInterpreter sub;
        if (sub.tstate() == nullptr) {
            return nullptr;
        }
        data.tstate = TalThreadState_Get();
        data.interp = TalInterpreterState_Get();
        // The same function and data are registered ten times, so the runtime must keep repeated
        // registrations apart. The callbacks run when the block ends and the interpreter is
        // closed, which raises the count from 0 to 10. The record is declared outside the block
        // because it has to outlive the interpreter.
        for (int i = 0; i < 10; i++) {
            if (TalUnstable_AtExit(data.interp, atexit_callback, &data) < 0) {
                data.called = -1;
                break;
            }
        }
    }
    if (data.called < 0) {
        TalErr_SetString(TalExc_RuntimeError, "atexit callback failed");
        return nullptr;
    }
    if (data.called != 10) {
        TalErr_SetString(TalExc_RuntimeError, "atexit callback not called");
        return nullptr;
    }
    Tal_RETURN_NONE;
}

TalObject *test_current_tstate_matches(TalObject *, TalObject *) {
    if (TalThreadState_Get() != TalGILState_GetThisThreadState()) {
        TalErr_SetString(TalExc_RuntimeError, "current thread state doesn't match GILState");
        return nullptr;
    }
    // A failure is noted as plain text while the sub-interpreter is current and raised after the
    // block. An exception set inside would belong to the sub-interpreter's thread state and vanish
    // with it.
    const char *failure = nullptr;
    {
        SubInterpreter sub;
        if (sub.tstate() == nullptr) {
            return nullptr;
        }
        if (TalThreadState_Get() != sub.tstate()) {
            failure = "subinterpreter thread state not current";
        } else if (TalGILState_GetThisThreadState() != sub.tstate()) {
            failure = "subinterpreter thread state doesn't match GILState";
        }
    }
    if (failure != nullptr) {
        TalErr_SetString(TalExc_RuntimeError, failure);
        return nullptr;
    }
    Tal_RETURN_NONE;
}

/* The probes of sub-interpreters and at-exit callbacks (the thread,
   tracing and marshal probes are units of their own). */
// clang-format off
#define HOSTPROBE_SERVICE_METHODS \
    {"run_in_subinterp", run_in_subinterp, METH_VARARGS, nullptr}, \
    {"test_atexit", test_atexit, METH_NOARGS, nullptr}, \
    {"test_current_tstate_matches", test_current_tstate_matches, METH_NOARGS, nullptr},
// clang-format on

/* ---- The module ------------------------------------------------------- */

// clang-format off
TalMethodDef hostprobe_methods[] = {
    {"get_basic_static_type", get_basic_static_type, METH_VARARGS, nullptr},
    HOSTPROBE_CALLING_CONVENTIONS(0),
    {"talcfunction_call", talcfunction_call, METH_VARARGS, nullptr},
    {"create_cfunction", create_cfunction, METH_NOARGS, nullptr},
    {"test_capsule", test_capsule, METH_NOARGS, nullptr},
    {"test_weakref_capi", test_weakref_capi, METH_NOARGS, nullptr},
    {"tal_buildvalue", tal_buildvalue, METH_VARARGS, nullptr},
    {"tal_buildvalue_ints", tal_buildvalue_ints, METH_VARARGS, nullptr},
    {"test_buildvalue_N", test_buildvalue_N, METH_NOARGS, nullptr},
    {"test_buildvalue_p", test_buildvalue_p, METH_NOARGS, nullptr},
    {"test_from_contiguous", test_from_contiguous, METH_NOARGS, nullptr},
    {"test_lazy_hash_inheritance", test_lazy_hash_inheritance, METH_NOARGS, nullptr},
    {"test_structseq_newtype_doesnt_leak", test_structseq_newtype_doesnt_leak, METH_NOARGS, nullptr},
    {"test_structseq_newtype_null_descr_doc", test_structseq_newtype_null_descr_doc, METH_NOARGS, nullptr},
    {"test_reftracer", test_reftracer, METH_NOARGS, nullptr},
    {"toggle_reftrace_printer", toggle_reftrace_printer, METH_O, nullptr},
    {"test_code_api", test_code_api, METH_NOARGS, nullptr},
    HOSTPROBE_SERVICE_METHODS
    {"test_config", return_none, METH_NOARGS, nullptr},
    {"test_sizeof_c_types", return_none, METH_NOARGS, nullptr},
    {"test_macros", return_none, METH_NOARGS, nullptr},
    {"test_critical_sections", return_none, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

/* The limits of this machine, checked against the values the module
   publishes for an LP64 system with a signed 8-bit char. */
static_assert(CHAR_MIN == -128 && CHAR_MAX == 127 && UCHAR_MAX == 255);
// A mismatch in these lines stops the build, so the module cannot be built with limits that differ
// from the published ones.
static_assert(SHRT_MIN == -32768 && SHRT_MAX == 32767 && USHRT_MAX == 65535);
static_assert(INT_MAX == 2147483647 && UINT_MAX == 4294967295U);
static_assert(LONG_MAX == 9223372036854775807L && ULONG_MAX == 18446744073709551615UL);
static_assert(LLONG_MAX == 9223372036854775807LL && ULLONG_MAX == 18446744073709551615ULL);
static_assert(TAL_SSIZE_T_MAX == LONG_MAX && SIZE_MAX == ULONG_MAX);
static_assert(sizeof(wchar_t) == 4 && sizeof(void *) == 8 && sizeof(time_t) == 8 && sizeof(pid_t) == 4);
// The literals carry enough digits to round to exactly the same float, which makes comparison with
// == valid here. The F suffix matters, since a double literal would keep digits that the float
// limit does not have.
static_assert(FLT_MAX == 3.4028234663852886e+38F && FLT_MIN == 1.1754943508222875e-38F);
static_assert(DBL_MAX == 1.7976931348623157e+308 && DBL_MIN == 2.2250738585072014e-308);

/* Step 6 of the entry: the limit constants, then instancemethod and
   the_number_three, then the fixed-width limits. Results are not checked. */
void add_limit_constants(TalObject *m) {
    struct Constant {
        const char *name;
        TalObject *value;
    };
    // The values are created as the array is initialised, before the first one is added to the
    // module. Unsigned limits go through the unsigned constructors: UINT_MAX and ULONG_MAX passed
    // as a smaller signed type would turn into -1.
    const Constant constants[] = {
        {"CHAR_MAX", TalLong_FromLong(CHAR_MAX)},
        {"CHAR_MIN", TalLong_FromLong(CHAR_MIN)},
        {"UCHAR_MAX", TalLong_FromLong(UCHAR_MAX)},
        {"SHRT_MAX", TalLong_FromLong(SHRT_MAX)},
        {"SHRT_MIN", TalLong_FromLong(SHRT_MIN)},
        {"USHRT_MAX", TalLong_FromLong(USHRT_MAX)},
        {"INT_MAX", TalLong_FromLong(INT_MAX)},
        {"INT_MIN", TalLong_FromLong(INT_MIN)},
        {"UINT_MAX", TalLong_FromUnsignedLong(UINT_MAX)},
        {"LONG_MAX", TalLong_FromLong(LONG_MAX)},
        {"LONG_MIN", TalLong_FromLong(LONG_MIN)},
        {"ULONG_MAX", TalLong_FromUnsignedLong(ULONG_MAX)},
        {"FLT_MAX", TalFloat_FromDouble(FLT_MAX)},
        {"FLT_MIN", TalFloat_FromDouble(FLT_MIN)},
        {"DBL_MAX", TalFloat_FromDouble(DBL_MAX)},
        {"DBL_MIN", TalFloat_FromDouble(DBL_MIN)},
        {"LLONG_MAX", TalLong_FromLongLong(LLONG_MAX)},
        {"LLONG_MIN", TalLong_FromLongLong(LLONG_MIN)},
        {"ULLONG_MAX", TalLong_FromUnsignedLongLong(ULLONG_MAX)},
        {"TAL_SSIZE_T_MAX", TalLong_FromSsize_t(TAL_SSIZE_T_MAX)},
        {"TAL_SSIZE_T_MIN", TalLong_FromSsize_t(TAL_SSIZE_T_MIN)},
        {"SIZE_MAX", TalLong_FromSize_t(SIZE_MAX)},
        {"SIZEOF_WCHAR_T", TalLong_FromSsize_t(sizeof(wchar_t))},
        {"SIZEOF_VOID_P", TalLong_FromSsize_t(sizeof(void *))},
        {"SIZEOF_TIME_T", TalLong_FromSsize_t(sizeof(time_t))},
        {"SIZEOF_PID_T", TalLong_FromSsize_t(sizeof(pid_t))},
        {"Tal_Version", TalLong_FromUnsignedLong(Tal_Version)},
        {"instancemethod", Tal_NewRef(&TalInstanceMethod_Type)},
        {"the_number_three", TalLong_FromLong(3)},
        {"INT32_MIN", TalLong_FromInt32(INT32_MIN)},
        {"INT32_MAX", TalLong_FromInt32(INT32_MAX)},
        {"UINT32_MAX", TalLong_FromUInt32(UINT32_MAX)},
        {"INT64_MIN", TalLong_FromInt64(INT64_MIN)},
        {"INT64_MAX", TalLong_FromInt64(INT64_MAX)},
        {"UINT64_MAX", TalLong_FromUInt64(UINT64_MAX)},
    };
    for (const Constant &c : constants) {
        if (TalModule_AddObject(m, c.name, c.value) < 0) {
            // Adding takes over the reference only on success, so a failed add leaves it to be
            // released here. The null-tolerant form is used because the value itself may be null
            // if its creation failed. Clearing the error lets the remaining constants be added.
            Tal_XDECREF(c.value);
            TalErr_Clear();
        }
    }
}

/* Readies a static type and adds it under its own name; the add's result
   is not examined. */
int ready_and_add(TalObject *m, const char *name, TalTypeObject *type) {
    if (TalType_Ready(type) < 0) {
        return -1;
    }
    // A successful add consumes one reference, so an extra one is given for the module to hold.
    // When the add fails, that same reference is taken back. Only a failure to ready the type is
    // reported to the caller.
    Tal_INCREF(type);
    if (TalModule_AddObject(m, name, (TalObject *)type) < 0) {
        Tal_DECREF(type);
        TalErr_Clear();
    }
    return 0;
}

struct HostprobeUnit {
    const char *name;
    int (*init)(TalObject *module);
};

#define HOSTPROBE_UNIT_ENTRY(unit) {#unit, hostprobe_init_##unit},
// The unit list is expanded once per unit into its name as text and its initialiser. The order of
// HOSTPROBE_UNITS is therefore the order in which hostprobe_fill runs them, and adding a unit
// there needs no change here.
constexpr HostprobeUnit hostprobe_units[] = {HOSTPROBE_UNITS(HOSTPROBE_UNIT_ENTRY)};
#undef HOSTPROBE_UNIT_ENTRY

/* TALVO_HOSTPROBE_FAIL_UNIT=<unit> makes that unit's
   initialiser fail, to check that a failing unit fails the import. */
int run_unit(const HostprobeUnit &unit, TalObject *m) {
#ifdef HOSTPROBE_FAIL_SWITCH
    // The variable is compared with the unit's name exactly, so an unknown name makes no unit
    // fail. The chosen unit's initialiser is not run at all, and the error takes the same path as
    // a real one.
    const char *fail = std::getenv("TALVO_HOSTPROBE_FAIL_UNIT");
    if (fail != nullptr && std::strcmp(fail, unit.name) == 0) {
        TalErr_Format(TalExc_RuntimeError, "unit %s failed on request", unit.name);
        return -1;
    }
#endif
    return unit.init(m);
}

/* Steps 2 to 12 of the entry; -1 with an exception set. */
int hostprobe_fill(TalObject *m) {
    Tal_SET_TYPE(&HashInheritanceTester_Type, &TalType_Type);
    if (TalType_Ready(&HashInheritanceTester_Type) < 0) {
        return -1;
    }
    // The base is assigned at run time and must be in place before the loop below readies MyList,
    // since readying copies the inherited slots from it.
    MyList_Type.tp_base = &TalList_Type;
    const struct {
        const char *name;
        TalTypeObject *type;
    } static_types[] = {
        {"matmulType", &Matmul_Type},         {"ipowType", &Ipow_Type},
        {"awaitType", &Await_Type},           {"MyList", &MyList_Type},
        {"GenericAlias", &GenericAlias_Type}, {"Generic", &Generic_Type},
        {"MethInstance", &MethInstance_Type}, {"MethClass", &MethClass_Type},
        {"MethStatic", &MethStatic_Type},
    };
    for (const auto &t : static_types) {
        if (ready_and_add(m, t.name, t.type) < 0) {
            return -1;
        }
    }
    add_limit_constants(m);
    const struct {
        const char *name;
        long value;
    } int_constants[] = {
        {"_Tal_STACK_GROWS_DOWN", 1},
        {"Tal_single_input", Tal_single_input},
        {"Tal_file_input", Tal_file_input},
        {"Tal_eval_input", Tal_eval_input},
    };
    for (const auto &c : int_constants) {
        if (TalModule_AddIntConstant(m, c.name, c.value) < 0) {
            return -1;
        }
    }
    HostprobeState *state = get_hostprobe_state(m);
    // The error class has to be in the module state before a test can report a failure, because
    // raise_test_error and buildvalue_n_error_case read it from there.
    state->error = TalErr_NewException("_hostprobe.error", nullptr, nullptr);
    if (state->error != nullptr && TalModule_AddObject(m, "error", state->error) < 0) {
        TalErr_Clear();
    }
    if (TalType_Ready(&ContainerNoGC_Type) < 0 ||
        TalModule_AddObjectRef(m, "ContainerNoGC", (TalObject *)&ContainerNoGC_Type) < 0) {
        return -1;
    }
    TalObject *manual = make_manual_heap_type();
    if (manual == nullptr || TalModule_Add(m, "ManualHeapType", manual) < 0) {
        return -1;
    }
    if (TalModule_Add(m, "ManagedDictType", TalType_FromSpec(&managed_dict_spec)) < 0) {
        return -1;
    }
    // Units run last, so they find the module already filled with the types, constants and error
    // class from above. The first failure ends the loop and with it the import, and the units
    // after it are not run.
    for (const HostprobeUnit &unit : hostprobe_units) {
        if (run_unit(unit, m) < 0) {
            return -1;
        }
    }
    return 0;
}

}  // namespace

// The state size makes the runtime allocate a HostprobeState together with the module, so
// get_hostprobe_state works as soon as the module has been created.
static TalModuleDef hostprobe_module = {
    TalModuleDef_HEAD_INIT,
    "_hostprobe",
    nullptr,
    sizeof(HostprobeState),
    hostprobe_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

TAL_MODINIT_FUNC TalInit__hostprobe(void) {
    TalObject *m = TalModule_Create2(&hostprobe_module, 1013);
    if (m == nullptr) {
        return nullptr;
    }
    // The function table is already attached at this point, and hostprobe_fill adds the rest. If
    // it fails, the half-filled module is released and the pending exception is what the importer
    // sees.
    if (hostprobe_fill(m) < 0) {
        Tal_DECREF(m);
        return nullptr;
    }
    // Registration under the definition comes last, so a module that failed to fill is not
    // registered.
    TalState_AddModule(m, &hostprobe_module);
    return m;
}
