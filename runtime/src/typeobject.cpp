/* Types: TalType_Ready (bases, method resolution order, inheritance of
   slots, the type dict), lookup along the MRO with a version-tagged cache,
   subclass lists, and the two root types `type` and `object` with their
   methods. Part of libtalvo3.14, built from runtime/src.

   Classes made with type(name, bases, dict) are in typeobject_new.cpp,
   types made from specifications in typeobject_spec.cpp, and the slot
   wrappers and slot functions in typeobject_slots.cpp. */
#include "Tal.h"
#include "internal/state.h"
#include "internal/gc.h"
#include "internal/call.h"
#include "internal/dict.h"
#include "internal/typeobject.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

static TalObject *type_mro_method(TalObject *self, TalObject *);
static TalObject *type_tp_new_wrapper(TalObject *self, TalObject *args, TalObject *kwds);

namespace {

/* ---- subclass lists ---------------------------------------------------- */

using SubclassList = std::vector<TalTypeObject *>;

SubclassList *type_subclasses(TalTypeObject *type, bool create) {
    if (type->tp_subclasses == nullptr && create) {
        type->tp_subclasses = new SubclassList();
    }
    return static_cast<SubclassList *>(type->tp_subclasses);
}

/* Interpreters that keep their objects to themselves do not enter their
   classes in the lists of the process-wide static types. */
bool type_shared_list_skipped(TalTypeObject *base) {
    TalThreadState *ts = _tal_current_tstate;
    return (base->tp_flags & _Tal_TPFLAGS_STATIC_BUILTIN) && ts != nullptr &&
           _TalInterpreterState_OwnsCaches(ts->interp);
}

void type_add_subclass(TalTypeObject *base, TalTypeObject *type) {
    if (type_shared_list_skipped(base)) return;
    type_subclasses(base, true)->push_back(type);
}

void type_remove_subclass(TalTypeObject *base, TalTypeObject *type) {
    if (type_shared_list_skipped(base)) return;
    SubclassList *list = type_subclasses(base, false);
    if (list == nullptr) return;
    for (auto it = list->begin(); it != list->end(); ++it) {
        if (*it == type) {
            list->erase(it);
            return;
        }
    }
}

void type_remove_from_bases(TalTypeObject *type, TalObject *bases) {
    if (bases == nullptr || !TalTuple_Check(bases)) return;
    for (Tal_ssize_t i = 0; i < TalTuple_GET_SIZE(bases); i++) {
        TalObject *b = TalTuple_GET_ITEM(bases, i);
        if (TalType_Check(b)) type_remove_subclass((TalTypeObject *)b, type);
    }
}

/* ---- static types readied at start-up ------------------------------------ */

std::vector<TalTypeObject *> type_static_builtins;

/* Set once interpreters may share the static types: a static type readied
   after that has what it holds made immortal as it becomes ready, since
   interpreters with runtime locks of their own then use it at once. */
bool static_types_shared = false;

void type_immortalize_held(TalTypeObject *type) {
    for (TalObject *held : {type->tp_dict, type->tp_mro, type->tp_bases}) {
        if (held != nullptr && !_Tal_IsImmortal(held)) _Tal_SetImmortal(held);
    }
    TalObject *dict = type->tp_dict;
    Tal_ssize_t pos = 0;
    TalObject *key, *value;
    while (dict != nullptr && TalDict_Next(dict, &pos, &key, &value)) {
        if (!_Tal_IsImmortal(key)) _Tal_SetImmortal(key);
        if (!_Tal_IsImmortal(value)) _Tal_SetImmortal(value);
    }
}

/* ---- version tags and the attribute cache -------------------------------- */

/* Interpreters with their own runtime locks take tags at the same time. */
std::atomic<unsigned int> type_next_version_tag{1};

constexpr size_t TYPE_CACHE_SIZE = 4096;
struct TypeCacheEntry {
    unsigned int version;
    TalObject *name;  /* strong */
    TalObject *value; /* borrowed from the type dict */
};
TypeCacheEntry main_type_cache[TYPE_CACHE_SIZE];

/* Interpreters with a runtime lock of their own keep a cache of their own
   (its names are their strings); the others share this one. */
TypeCacheEntry *type_cache_of() {
    TalThreadState *ts = _tal_current_tstate;
    TalInterpreterState *interp = ts != nullptr ? ts->interp : nullptr;
    if (interp == nullptr || !_TalInterpreterState_OwnsCaches(interp)) {
        return main_type_cache;
    }
    if (interp->type_cache == nullptr) {
        interp->type_cache = TalMem_RawCalloc(TYPE_CACHE_SIZE, sizeof(TypeCacheEntry));
        if (interp->type_cache == nullptr) return nullptr;
    }
    return static_cast<TypeCacheEntry *>(interp->type_cache);
}

inline size_t type_cache_index(unsigned int version, TalObject *name) {
    return ((size_t)version ^ ((uintptr_t)name >> 4)) & (TYPE_CACHE_SIZE - 1);
}

bool type_assign_version(TalTypeObject *type) {
    if (type->tp_flags & Tal_TPFLAGS_VALID_VERSION_TAG) return true;
    if (!(type->tp_flags & Tal_TPFLAGS_READY)) return false;
    if (type_next_version_tag == 0) return false; /* exhausted */
    TalObject *bases = type->tp_bases;
    if (bases != nullptr) {
        for (Tal_ssize_t i = 0; i < TalTuple_GET_SIZE(bases); i++) {
            if (!type_assign_version((TalTypeObject *)TalTuple_GET_ITEM(bases, i))) return false;
        }
    }
    type->tp_version_tag = type_next_version_tag.fetch_add(1);
    type->tp_flags |= Tal_TPFLAGS_VALID_VERSION_TAG;
    return true;
}

/* Looks name up along the MRO without the cache (borrowed, no exception). */
TalObject *type_find_name_in_mro(TalTypeObject *type, TalObject *name, int *error) {
    *error = 0;
    TalObject *mro = type->tp_mro;
    if (mro == nullptr) {
        if (!(type->tp_flags & (Tal_TPFLAGS_READY | Tal_TPFLAGS_READYING))) {
            if (TalType_Ready(type) < 0) {
                *error = -1;
                return nullptr;
            }
            mro = type->tp_mro;
        }
        if (mro == nullptr) {
            if (type->tp_dict == nullptr) return nullptr;
            TalObject *res = TalDict_GetItemWithError(type->tp_dict, name);
            if (res == nullptr && TalErr_Occurred()) *error = -1;
            return res;
        }
    }
    Tal_INCREF(mro);
    TalObject *res = nullptr;
    for (Tal_ssize_t i = 0; i < TalTuple_GET_SIZE(mro); i++) {
        TalTypeObject *base = (TalTypeObject *)TalTuple_GET_ITEM(mro, i);
        TalObject *dict = base->tp_dict;
        if (dict == nullptr) continue;
        res = TalDict_GetItemWithError(dict, name);
        if (res != nullptr) break;
        if (TalErr_Occurred()) {
            *error = -1;
            break;
        }
    }
    Tal_DECREF(mro);
    return res;
}

/* ---- the method resolution order ---------------------------------------- */

bool type_tail_contains(TalObject *list, Tal_ssize_t whence, TalObject *o) {
    for (Tal_ssize_t j = whence + 1; j < TalTuple_GET_SIZE(list); j++) {
        if (TalTuple_GET_ITEM(list, j) == o) return true;
    }
    return false;
}

void type_set_mro_error(const std::vector<TalObject *> &to_merge, const std::vector<Tal_ssize_t> &remain) {
    std::string names;
    std::vector<TalObject *> seen;
    for (size_t i = 0; i < to_merge.size(); i++) {
        if (remain[i] >= TalTuple_GET_SIZE(to_merge[i])) continue;
        TalObject *c = TalTuple_GET_ITEM(to_merge[i], remain[i]);
        bool dup = false;
        for (TalObject *s : seen) dup = dup || s == c;
        if (dup) continue;
        seen.push_back(c);
        if (!names.empty()) names += ", ";
        names += _TalType_Name((TalTypeObject *)c);
    }
    TalErr_Format(TalExc_TypeError, "Cannot create a consistent method resolution order (MRO) for bases %s",
                  names.c_str());
}

/* C3 merge of the lists in to_merge, appended to acc. */
int type_pmerge(TalObject *acc, const std::vector<TalObject *> &to_merge) {
    std::vector<Tal_ssize_t> remain(to_merge.size(), 0);
    for (;;) {
        bool empty_cnt_all = true, found = false;
        for (size_t i = 0; i < to_merge.size(); i++) {
            TalObject *cur = to_merge[i];
            if (remain[i] >= TalTuple_GET_SIZE(cur)) continue;
            empty_cnt_all = false;
            TalObject *candidate = TalTuple_GET_ITEM(cur, remain[i]);
            bool in_tail = false;
            for (size_t j = 0; j < to_merge.size() && !in_tail; j++) {
                in_tail = type_tail_contains(to_merge[j], remain[j], candidate);
            }
            if (in_tail) continue;
            if (TalList_Append(acc, candidate) < 0) return -1;
            for (size_t j = 0; j < to_merge.size(); j++) {
                if (remain[j] < TalTuple_GET_SIZE(to_merge[j]) &&
                    TalTuple_GET_ITEM(to_merge[j], remain[j]) == candidate) {
                    remain[j]++;
                }
            }
            found = true;
            break;
        }
        if (empty_cnt_all) return 0;
        if (!found) {
            type_set_mro_error(to_merge, remain);
            return -1;
        }
    }
}

TalObject *type_mro_implementation(TalTypeObject *type) {
    TalObject *bases = type->tp_bases;
    Tal_ssize_t n = TalTuple_GET_SIZE(bases);
    for (Tal_ssize_t i = 0; i < n; i++) {
        TalTypeObject *base = (TalTypeObject *)TalTuple_GET_ITEM(bases, i);
        if (base->tp_mro == nullptr) {
            TalErr_Format(TalExc_TypeError, "Cannot extend an incomplete type '%.100s'", base->tp_name);
            return nullptr;
        }
    }
    if (n == 1) {
        TalObject *base_mro = ((TalTypeObject *)TalTuple_GET_ITEM(bases, 0))->tp_mro;
        Tal_ssize_t k = TalTuple_GET_SIZE(base_mro);
        TalObject *result = TalTuple_New(k + 1);
        if (result == nullptr) return nullptr;
        TalTuple_SET_ITEM(result, 0, Tal_NewRef(type));
        for (Tal_ssize_t i = 0; i < k; i++) {
            TalTuple_SET_ITEM(result, i + 1, Tal_NewRef(TalTuple_GET_ITEM(base_mro, i)));
        }
        return result;
    }
    for (Tal_ssize_t i = 0; i < n; i++) {
        TalObject *b = TalTuple_GET_ITEM(bases, i);
        for (Tal_ssize_t j = i + 1; j < n; j++) {
            if (TalTuple_GET_ITEM(bases, j) == b) {
                TalErr_Format(TalExc_TypeError, "duplicate base class %s", _TalType_Name((TalTypeObject *)b));
                return nullptr;
            }
        }
    }
    std::vector<TalObject *> to_merge;
    for (Tal_ssize_t i = 0; i < n; i++) {
        to_merge.push_back(((TalTypeObject *)TalTuple_GET_ITEM(bases, i))->tp_mro);
    }
    to_merge.push_back(bases);
    TalObject *result = TalList_New(1);
    if (result == nullptr) return nullptr;
    TalList_SET_ITEM(result, 0, Tal_NewRef(type));
    if (type_pmerge(result, to_merge) < 0) {
        Tal_DECREF(result);
        return nullptr;
    }
    TalObject *tuple = TalList_AsTuple(result);
    Tal_DECREF(result);
    return tuple;
}

/* The solid base: the nearest base whose instance layout differs. */
TalTypeObject *type_solid_base(TalTypeObject *type) {
    TalTypeObject *base = type->tp_base ? type_solid_base(type->tp_base) : &TalBaseObject_Type;
    if (type->tp_basicsize != base->tp_basicsize || type->tp_itemsize != base->tp_itemsize) {
        return type;
    }
    return base;
}

int type_mro_check(TalTypeObject *type, TalObject *mro) {
    TalTypeObject *solid = type_solid_base(type);
    for (Tal_ssize_t i = 0; i < TalTuple_GET_SIZE(mro); i++) {
        TalObject *obj = TalTuple_GET_ITEM(mro, i);
        if (!TalType_Check(obj)) {
            TalErr_Format(TalExc_TypeError, "mro() returned a non-class ('%.500s')", Tal_TYPE(obj)->tp_name);
            return -1;
        }
        TalTypeObject *base = (TalTypeObject *)obj;
        if (!TalType_IsSubtype(solid, type_solid_base(base))) {
            TalErr_Format(TalExc_TypeError, "mro() returned base with unsuitable layout ('%.500s')",
                          base->tp_name);
            return -1;
        }
    }
    return 0;
}

/* Computes and sets tp_mro; a metaclass may override mro(). */
int type_mro_internal(TalTypeObject *type) {
    TalObject *new_mro;
    bool custom = !Tal_IS_TYPE(type, &TalType_Type);
    if (custom) {
        TalObject *mro_meth = _TalType_LookupRef(Tal_TYPE(type), TAL_ID(mro));
        custom = false;
        if (mro_meth != nullptr) {
            custom = !(Tal_IS_TYPE(mro_meth, &TalMethodDescr_Type) &&
                       ((TalMethodDescrObject *)mro_meth)->d_method->ml_meth == (TalCFunction)type_mro_method);
            Tal_DECREF(mro_meth);
        } else if (TalErr_Occurred()) {
            return -1;
        }
    }
    if (custom) {
        TalObject *res = TalObject_CallMethodNoArgs((TalObject *)type, TAL_ID(mro));
        if (res == nullptr) return -1;
        new_mro = TalSequence_Tuple(res);
        Tal_DECREF(res);
        if (new_mro == nullptr) return -1;
        if (TalTuple_GET_SIZE(new_mro) == 0) {
            Tal_DECREF(new_mro);
            TalErr_Format(TalExc_TypeError, "type MRO must not be empty");
            return -1;
        }
        if (type_mro_check(type, new_mro) < 0) {
            Tal_DECREF(new_mro);
            return -1;
        }
    } else {
        new_mro = type_mro_implementation(type);
        if (new_mro == nullptr) return -1;
    }
    Tal_XSETREF(type->tp_mro, new_mro);
    TalType_Modified(type);
    return 0;
}

/* ---- inheritance ----------------------------------------------------------- */

constexpr unsigned long TYPE_SUBCLASS_FLAGS = Tal_TPFLAGS_LONG_SUBCLASS | Tal_TPFLAGS_LIST_SUBCLASS |
                                              Tal_TPFLAGS_TUPLE_SUBCLASS | Tal_TPFLAGS_BYTES_SUBCLASS |
                                              Tal_TPFLAGS_UNICODE_SUBCLASS | Tal_TPFLAGS_DICT_SUBCLASS |
                                              Tal_TPFLAGS_BASE_EXC_SUBCLASS | Tal_TPFLAGS_TYPE_SUBCLASS;
constexpr unsigned long TYPE_COLLECTION_FLAGS = Tal_TPFLAGS_SEQUENCE | Tal_TPFLAGS_MAPPING;

void type_inherit_special(TalTypeObject *type, TalTypeObject *base) {
    if (!(type->tp_flags & Tal_TPFLAGS_HAVE_GC) && (base->tp_flags & Tal_TPFLAGS_HAVE_GC) &&
        type->tp_traverse == nullptr && type->tp_clear == nullptr) {
        type->tp_flags |= Tal_TPFLAGS_HAVE_GC;
        type->tp_traverse = base->tp_traverse;
        type->tp_clear = base->tp_clear;
    }
    if (type->tp_flags & Tal_TPFLAGS_HAVE_GC) {
        type->tp_flags |= (base->tp_flags & Tal_TPFLAGS_PREHEADER);
    }
    if (type->tp_basicsize == 0) type->tp_basicsize = base->tp_basicsize;
    if (type->tp_itemsize == 0) type->tp_itemsize = base->tp_itemsize;
    if (type->tp_weaklistoffset == 0) type->tp_weaklistoffset = base->tp_weaklistoffset;
    if (type->tp_dictoffset == 0) type->tp_dictoffset = base->tp_dictoffset;
    type->tp_flags |= base->tp_flags & (TYPE_SUBCLASS_FLAGS | _Tal_TPFLAGS_MATCH_SELF | Tal_TPFLAGS_ITEMS_AT_END);
    if ((type->tp_flags & TYPE_COLLECTION_FLAGS) == 0) {
        type->tp_flags |= base->tp_flags & TYPE_COLLECTION_FLAGS;
    }
}

bool type_overrides_hash(TalTypeObject *type) {
    TalObject *dict = type->tp_dict;
    return TalDict_Contains(dict, TAL_ID(__eq__)) > 0 || TalDict_Contains(dict, TAL_ID(__hash__)) > 0;
}

#define TYPE_SLOTDEFINED(base, basebase, getter) \
    ((base)->getter != nullptr && ((basebase) == nullptr || (base)->getter != (basebase)->getter))
#define TYPE_COPYSLOT(field) \
    if (type->field == nullptr && TYPE_SLOTDEFINED(base, basebase, field)) type->field = base->field

template <typename S> void type_copy_struct_slots(S *dst, const S *src, const S *srcbase) {
    /* Each struct is a run of function pointers. */
    constexpr size_t n = sizeof(S) / sizeof(void *);
    void **d = reinterpret_cast<void **>(dst);
    void *const *s = reinterpret_cast<void *const *>(src);
    void *const *sb = srcbase ? reinterpret_cast<void *const *>(srcbase) : nullptr;
    for (size_t i = 0; i < n; i++) {
        if (d[i] == nullptr && s[i] != nullptr && (sb == nullptr || s[i] != sb[i])) {
            d[i] = s[i];
        }
    }
}

void type_inherit_slots(TalTypeObject *type, TalTypeObject *base) {
    TalTypeObject *basebase = base->tp_base;
    if (type->tp_as_number != nullptr && base->tp_as_number != nullptr) {
        type_copy_struct_slots(type->tp_as_number, base->tp_as_number,
                               basebase ? basebase->tp_as_number : nullptr);
    }
    if (type->tp_as_async != nullptr && base->tp_as_async != nullptr) {
        type_copy_struct_slots(type->tp_as_async, base->tp_as_async, basebase ? basebase->tp_as_async : nullptr);
    }
    if (type->tp_as_sequence != nullptr && base->tp_as_sequence != nullptr) {
        type_copy_struct_slots(type->tp_as_sequence, base->tp_as_sequence,
                               basebase ? basebase->tp_as_sequence : nullptr);
    }
    if (type->tp_as_mapping != nullptr && base->tp_as_mapping != nullptr) {
        type_copy_struct_slots(type->tp_as_mapping, base->tp_as_mapping,
                               basebase ? basebase->tp_as_mapping : nullptr);
    }
    if (type->tp_as_buffer != nullptr && base->tp_as_buffer != nullptr) {
        type_copy_struct_slots(type->tp_as_buffer, base->tp_as_buffer,
                               basebase ? basebase->tp_as_buffer : nullptr);
    }
    TYPE_COPYSLOT(tp_dealloc);
    if (type->tp_getattr == nullptr && type->tp_getattro == nullptr) {
        type->tp_getattr = base->tp_getattr;
        type->tp_getattro = base->tp_getattro;
    }
    if (type->tp_setattr == nullptr && type->tp_setattro == nullptr) {
        type->tp_setattr = base->tp_setattr;
        type->tp_setattro = base->tp_setattro;
    }
    TYPE_COPYSLOT(tp_repr);
    if (type->tp_call == nullptr) {
        if (type->tp_vectorcall_offset == 0) type->tp_vectorcall_offset = base->tp_vectorcall_offset;
        if (base->tp_flags & Tal_TPFLAGS_HAVE_VECTORCALL) type->tp_flags |= Tal_TPFLAGS_HAVE_VECTORCALL;
    }
    TYPE_COPYSLOT(tp_call);
    TYPE_COPYSLOT(tp_str);
    if (type->tp_richcompare == nullptr && type->tp_hash == nullptr && !type_overrides_hash(type)) {
        type->tp_richcompare = base->tp_richcompare;
        type->tp_hash = base->tp_hash;
    }
    TYPE_COPYSLOT(tp_iter);
    TYPE_COPYSLOT(tp_iternext);
    TYPE_COPYSLOT(tp_descr_get);
    if (base->tp_descr_get != nullptr && type->tp_descr_get == base->tp_descr_get &&
        (base->tp_flags & Tal_TPFLAGS_METHOD_DESCRIPTOR)) {
        type->tp_flags |= Tal_TPFLAGS_METHOD_DESCRIPTOR;
    }
    TYPE_COPYSLOT(tp_descr_set);
    TYPE_COPYSLOT(tp_init);
    TYPE_COPYSLOT(tp_alloc);
    TYPE_COPYSLOT(tp_is_gc);
    TYPE_COPYSLOT(tp_finalize);
    if ((type->tp_flags & Tal_TPFLAGS_HAVE_GC) == (base->tp_flags & Tal_TPFLAGS_HAVE_GC)) {
        TYPE_COPYSLOT(tp_free);
    } else if ((type->tp_flags & Tal_TPFLAGS_HAVE_GC) && type->tp_free == nullptr &&
               base->tp_free == TalObject_Free) {
        type->tp_free = TalObject_GC_Del;
    }
}

/* Static types without a table of their own share their base's. */
void type_inherit_as_structs(TalTypeObject *type, TalTypeObject *base) {
    if (type->tp_as_async == nullptr) type->tp_as_async = base->tp_as_async;
    if (type->tp_as_number == nullptr) type->tp_as_number = base->tp_as_number;
    if (type->tp_as_sequence == nullptr) type->tp_as_sequence = base->tp_as_sequence;
    if (type->tp_as_mapping == nullptr) type->tp_as_mapping = base->tp_as_mapping;
    if (type->tp_as_buffer == nullptr) type->tp_as_buffer = base->tp_as_buffer;
}

/* ---- filling the dict ---------------------------------------------------------- */

TalMethodDef type_tp_new_methoddef = {"__new__", _TalCFunction_CAST(type_tp_new_wrapper),
                                      METH_VARARGS | METH_KEYWORDS,
                                      "__new__($type, *args, **kwargs)\n--\n\n"
                                      "Create and return a new object.  See help(type) for accurate signature."};

int type_add_tp_new_wrapper(TalTypeObject *type) {
    int r = TalDict_Contains(type->tp_dict, TAL_ID(__new__));
    if (r != 0) return r < 0 ? -1 : 0;
    TalObject *func = TalCFunction_NewEx(&type_tp_new_methoddef, (TalObject *)type, nullptr);
    if (func == nullptr) return -1;
    r = TalDict_SetItem(type->tp_dict, TAL_ID(__new__), func);
    Tal_DECREF(func);
    return r;
}

int type_dict_set_default(TalObject *dict, TalObject *name, TalObject *value) {
    TalObject *res = nullptr;
    int r = TalDict_SetDefaultRef(dict, name, value, &res);
    Tal_XDECREF(res);
    return r < 0 ? -1 : 0;
}

int type_add_methods(TalTypeObject *type, TalMethodDef *meth) {
    TalObject *dict = type->tp_dict;
    for (; meth != nullptr && meth->ml_name != nullptr; meth++) {
        TalObject *name = TalUnicode_InternFromString(meth->ml_name);
        if (name == nullptr) return -1;
        if (!(meth->ml_flags & METH_COEXIST)) {
            int r = TalDict_Contains(dict, name);
            if (r != 0) {
                Tal_DECREF(name);
                if (r < 0) return -1;
                continue;
            }
        }
        TalObject *descr;
        if (meth->ml_flags & METH_CLASS) {
            if (meth->ml_flags & METH_STATIC) {
                Tal_DECREF(name);
                TalErr_SetString(TalExc_ValueError, "method cannot be both class and static");
                return -1;
            }
            descr = TalDescr_NewClassMethod(type, meth);
        } else if (meth->ml_flags & METH_STATIC) {
            TalObject *cfunc = TalCFunction_NewEx(meth, (TalObject *)type, nullptr);
            if (cfunc == nullptr) {
                Tal_DECREF(name);
                return -1;
            }
            descr = TalStaticMethod_New(cfunc);
            Tal_DECREF(cfunc);
        } else {
            descr = TalDescr_NewMethod(type, meth);
        }
        if (descr == nullptr) {
            Tal_DECREF(name);
            return -1;
        }
        int r = TalDict_SetItem(dict, name, descr);
        Tal_DECREF(descr);
        Tal_DECREF(name);
        if (r < 0) return -1;
    }
    return 0;
}

int type_add_members(TalTypeObject *type, TalMemberDef *memb) {
    for (; memb != nullptr && memb->name != nullptr; memb++) {
        TalObject *descr = TalDescr_NewMember(type, memb);
        if (descr == nullptr) return -1;
        int r = type_dict_set_default(type->tp_dict, TalDescr_NAME(descr), descr);
        Tal_DECREF(descr);
        if (r < 0) return -1;
    }
    return 0;
}

int type_add_getset(TalTypeObject *type, TalGetSetDef *gsp) {
    for (; gsp != nullptr && gsp->name != nullptr; gsp++) {
        TalObject *descr = TalDescr_NewGetSet(type, gsp);
        if (descr == nullptr) return -1;
        int r = type_dict_set_default(type->tp_dict, TalDescr_NAME(descr), descr);
        Tal_DECREF(descr);
        if (r < 0) return -1;
    }
    return 0;
}

int type_fill_doc(TalTypeObject *type) {
    int r = TalDict_Contains(type->tp_dict, TAL_ID(__doc__));
    if (r != 0) return r < 0 ? -1 : 0;
    TalObject *doc = nullptr;
    if (type->tp_doc != nullptr) {
        doc = _TalDoc_WithoutSignature(type->tp_name, type->tp_doc);
        if (doc == nullptr && TalErr_Occurred()) return -1;
    }
    if (doc == nullptr) doc = Tal_NewRef(Tal_None);
    r = TalDict_SetItem(type->tp_dict, TAL_ID(__doc__), doc);
    Tal_DECREF(doc);
    return r;
}

int type_ready_set_new(TalTypeObject *type) {
    TalTypeObject *base = type->tp_base;
    if (!(type->tp_flags & Tal_TPFLAGS_HEAPTYPE) && base == &TalBaseObject_Type && type->tp_new == nullptr) {
        type->tp_flags |= Tal_TPFLAGS_DISALLOW_INSTANTIATION;
    }
    if (type->tp_flags & Tal_TPFLAGS_DISALLOW_INSTANTIATION) {
        type->tp_new = nullptr;
        return 0;
    }
    if (type->tp_new != nullptr) {
        return type_add_tp_new_wrapper(type);
    }
    if (base != nullptr) {
        type->tp_new = base->tp_new;
    }
    return 0;
}

int type_ready_set_bases(TalTypeObject *type) {
    if (type->tp_bases != nullptr) {
        return 0;
    }
    TalTypeObject *base = type->tp_base;
    TalObject *bases = base == nullptr ? TalTuple_New(0) : TalTuple_Pack(1, (TalObject *)base);
    if (bases == nullptr) return -1;
    type->tp_bases = bases;
    return 0;
}

int type_ready_mro(TalTypeObject *type) {
    if (type_mro_internal(type) < 0) return -1;
    if (!(type->tp_flags & Tal_TPFLAGS_HEAPTYPE)) {
        TalObject *mro = type->tp_mro;
        for (Tal_ssize_t i = 0; i < TalTuple_GET_SIZE(mro); i++) {
            TalTypeObject *base = (TalTypeObject *)TalTuple_GET_ITEM(mro, i);
            if (base->tp_flags & Tal_TPFLAGS_HEAPTYPE) {
                TalErr_Format(
                    TalExc_TypeError,
                    "type '%.100s' is not dynamically allocated but its base type '%.100s' is dynamically allocated",
                    type->tp_name, base->tp_name);
                return -1;
            }
        }
    }
    return 0;
}

int type_ready_preheader(TalTypeObject *type) {
    if (type->tp_flags & Tal_TPFLAGS_MANAGED_DICT) {
        if (!(type->tp_flags & Tal_TPFLAGS_HAVE_GC)) {
            TalErr_Format(TalExc_SystemError,
                          "type %s has the Tal_TPFLAGS_MANAGED_DICT flag but not Tal_TPFLAGS_HAVE_GC flag",
                          type->tp_name);
            return -1;
        }
        type->tp_dictoffset = -1;
    }
    if (type->tp_flags & Tal_TPFLAGS_MANAGED_WEAKREF) {
        if (!(type->tp_flags & Tal_TPFLAGS_HAVE_GC)) {
            TalErr_Format(TalExc_SystemError,
                          "type %s has the Tal_TPFLAGS_MANAGED_WEAKREF flag but not Tal_TPFLAGS_HAVE_GC flag",
                          type->tp_name);
            return -1;
        }
        type->tp_weaklistoffset = _TAL_MANAGED_WEAKREF_OFFSET;
    }
    return 0;
}

int type_ready_set_hash(TalTypeObject *type) {
    if (type->tp_hash != nullptr) return 0;
    int r = TalDict_Contains(type->tp_dict, TAL_ID(__hash__));
    if (r != 0) return r < 0 ? -1 : 0;
    if (TalDict_SetItem(type->tp_dict, TAL_ID(__hash__), Tal_None) < 0) return -1;
    type->tp_hash = TalObject_HashNotImplemented;
    return 0;
}

}  // namespace

/* ---- TalType_Ready ------------------------------------------------------------------ */

int _TalType_ReadyOne(TalTypeObject *type) {
    if (type->tp_name == nullptr) {
        TalErr_SetString(TalExc_SystemError, "Type does not define the tp_name field.");
        return -1;
    }
    type->tp_flags |= Tal_TPFLAGS_READYING;
    auto fail = [type]() {
        type->tp_flags &= ~Tal_TPFLAGS_READYING;
        return -1;
    };
    if (type->tp_dict == nullptr) {
        type->tp_dict = TalDict_New();
        if (type->tp_dict == nullptr) return fail();
    }
    TalTypeObject *base = type->tp_base;
    if (base == nullptr && type != &TalBaseObject_Type) {
        base = &TalBaseObject_Type;
        if (type->tp_flags & Tal_TPFLAGS_HEAPTYPE) Tal_INCREF(base);
        type->tp_base = base;
    }
    if (base != nullptr && !(base->tp_flags & Tal_TPFLAGS_READY) && TalType_Ready(base) < 0) {
        return fail();
    }
    if (Tal_TYPE(type) == nullptr) {
        Tal_SET_TYPE(type, base != nullptr ? Tal_TYPE(base) : &TalType_Type);
    }
    if (type_ready_set_bases(type) < 0 || type_ready_mro(type) < 0 || type_ready_set_new(type) < 0) {
        return fail();
    }
    if (_TalType_AddOperators(type) < 0 || type_add_methods(type, type->tp_methods) < 0 ||
        type_add_members(type, type->tp_members) < 0 || type_add_getset(type, type->tp_getset) < 0 ||
        type_fill_doc(type) < 0) {
        return fail();
    }
    if (base != nullptr) {
        type_inherit_special(type, base);
    }
    TalObject *mro = type->tp_mro;
    for (Tal_ssize_t i = 1; i < TalTuple_GET_SIZE(mro); i++) {
        type_inherit_slots(type, (TalTypeObject *)TalTuple_GET_ITEM(mro, i));
    }
    if (base != nullptr) {
        type_inherit_as_structs(type, base);
    }
    if (type_ready_preheader(type) < 0 || type_ready_set_hash(type) < 0) {
        return fail();
    }
    TalObject *bases = type->tp_bases;
    for (Tal_ssize_t i = 0; i < TalTuple_GET_SIZE(bases); i++) {
        TalObject *b = TalTuple_GET_ITEM(bases, i);
        if (TalType_Check(b)) type_add_subclass((TalTypeObject *)b, type);
    }
    if ((type->tp_flags & Tal_TPFLAGS_HAVE_GC) && type->tp_traverse == nullptr) {
        TalErr_Format(TalExc_SystemError, "type %s has the Tal_TPFLAGS_HAVE_GC flag but has no traverse function",
                      type->tp_name);
        return fail();
    }
    type->tp_flags = (type->tp_flags & ~Tal_TPFLAGS_READYING) | Tal_TPFLAGS_READY;
    return 0;
}

namespace {

int type_ready_now(TalTypeObject *type) {
    if (type->tp_flags & (Tal_TPFLAGS_READY | Tal_TPFLAGS_READYING)) {
        return 0;
    }
    if (!(type->tp_flags & Tal_TPFLAGS_HEAPTYPE)) {
        type->tp_flags |= Tal_TPFLAGS_IMMUTABLETYPE;
        if (!_TalRuntime.initialized) {
            type->tp_flags |= _Tal_TPFLAGS_STATIC_BUILTIN;
        }
    }
    if (_TalType_ReadyOne(type) < 0) {
        return -1;
    }
    if (type->tp_flags & _Tal_TPFLAGS_STATIC_BUILTIN) {
        type_static_builtins.push_back(type);
    }
    if (!(type->tp_flags & Tal_TPFLAGS_HEAPTYPE) && static_types_shared) {
        type_immortalize_held(type);
    }
    return 0;
}

/* Static types are shared by every interpreter, and interpreters with
   runtime locks of their own may ready the same one at once: they take
   turns (recursively, as readying a type readies its bases first). */
std::recursive_mutex static_ready_lock;

}  // namespace

int TalType_Ready(TalTypeObject *type) {
    if ((type->tp_flags & Tal_TPFLAGS_HEAPTYPE) || (type->tp_flags & Tal_TPFLAGS_READY)) {
        return type_ready_now(type);
    }
    /* Waiting for another thread's turn lets go of the runtime lock, which
       that thread may need to finish. */
    std::unique_lock<std::recursive_mutex> turn(static_ready_lock, std::try_to_lock);
    if (!turn.owns_lock()) {
        TalThreadState *tstate = _TalThreadState_GET();
        TalThreadState *saved = tstate != nullptr ? TalEval_SaveThread() : nullptr;
        turn.lock();
        if (saved != nullptr) TalEval_RestoreThread(saved);
    }
    return type_ready_now(type);
}

/* ---- subtype tests and lookup ---------------------------------------------------------- */

int TalType_IsSubtype(TalTypeObject *a, TalTypeObject *b) {
    if (a == b) return 1;
    TalObject *mro = a->tp_mro;
    if (mro != nullptr && TalTuple_Check(mro)) {
        for (Tal_ssize_t i = 0; i < TalTuple_GET_SIZE(mro); i++) {
            if (TalTuple_GET_ITEM(mro, i) == (TalObject *)b) return 1;
        }
        return 0;
    }
    /* Not ready yet: walk the tp_base chain. */
    do {
        if (a == b) return 1;
        a = a->tp_base;
    } while (a != nullptr);
    return b == &TalBaseObject_Type;
}

TalObject *_TalType_Lookup(TalTypeObject *type, TalObject *name) {
    unsigned int version = 0;
    size_t index = 0;
    TypeCacheEntry *type_cache = type_cache_of();
    bool cacheable = type_cache != nullptr && TalUnicode_CheckExact(name) && type_assign_version(type);
    if (cacheable) {
        version = type->tp_version_tag;
        index = type_cache_index(version, name);
        TypeCacheEntry &e = type_cache[index];
        if (e.version == version && e.name == name) {
            return e.value;
        }
    }
    TalObject *exc = TalErr_GetRaisedException();
    int error;
    TalObject *res = type_find_name_in_mro(type, name, &error);
    if (error) {
        /* Lookup failures are not reported; the name counts as missing. */
        TalErr_Clear();
        TalErr_SetRaisedException(exc);
        return nullptr;
    }
    TalErr_SetRaisedException(exc);
    if (cacheable && (type->tp_flags & Tal_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag == version) {
        TypeCacheEntry &e = type_cache[index];
        Tal_INCREF(name);
        Tal_XSETREF(e.name, name);
        e.version = version;
        e.value = res;
    }
    return res;
}

TalObject *_TalType_LookupRef(TalTypeObject *type, TalObject *name) {
    return Tal_XNewRef(_TalType_Lookup(type, name));
}

int TalType_ClearCache(void) {
    TypeCacheEntry *type_cache = type_cache_of();
    for (size_t i = 0; type_cache != nullptr && i < TYPE_CACHE_SIZE; i++) {
        TypeCacheEntry &e = type_cache[i];
        e.version = 0;
        Tal_CLEAR(e.name);
        e.value = nullptr;
    }
    return (int)type_next_version_tag.load();
}

/* An ending interpreter's own cache goes (its thread state is current). */
void _TalType_FiniInterpreter(TalInterpreterState *interp) {
    if (interp->type_cache == nullptr) return;
    TalType_ClearCache();
    TalMem_RawFree(interp->type_cache);
    interp->type_cache = nullptr;
}

/* ---- version tags ---------------------------------------------------------------------- */

void TalType_Modified(TalTypeObject *type) {
    if (!(type->tp_flags & Tal_TPFLAGS_VALID_VERSION_TAG)) {
        return;
    }
    _TalType_ForEachSubclass(
        type,
        [](TalTypeObject *sub, void *) {
            TalType_Modified(sub);
            return 0;
        },
        nullptr);
    type->tp_flags &= ~Tal_TPFLAGS_VALID_VERSION_TAG;
    type->tp_version_tag = 0;
    /* Reported once per tag: the tag is gone before the watchers run. */
    if (type->tp_watched) _TalType_NotifyWatchers(type);
}

void _TalType_SetVersion(TalTypeObject *type, unsigned int version) {
    type->tp_version_tag = version;
    if (version != 0) {
        type->tp_flags |= Tal_TPFLAGS_VALID_VERSION_TAG;
    } else {
        type->tp_flags &= ~Tal_TPFLAGS_VALID_VERSION_TAG;
    }
}

int TalUnstable_Type_AssignVersionTag(TalTypeObject *type) { return type_assign_version(type) ? 1 : 0; }

int _TalType_ForEachSubclass(TalTypeObject *type, int (*fn)(TalTypeObject *, void *), void *arg) {
    SubclassList *list = type_subclasses(type, false);
    if (list == nullptr || list->empty()) return 0;
    SubclassList copy = *list;
    for (TalTypeObject *sub : copy) Tal_INCREF(sub);
    int rc = 0;
    for (TalTypeObject *sub : copy) {
        if (rc == 0) rc = fn(sub, arg);
    }
    for (TalTypeObject *sub : copy) Tal_DECREF(sub);
    return rc;
}

TalTypeObject *_TalType_CalculateMetaclass(TalTypeObject *metatype, TalObject *bases) {
    TalTypeObject *winner = metatype;
    for (Tal_ssize_t i = 0; i < TalTuple_GET_SIZE(bases); i++) {
        TalObject *base = TalTuple_GET_ITEM(bases, i);
        if (Tal_TYPE(base) == nullptr && TalType_Ready((TalTypeObject *)base) < 0) return nullptr;
        TalTypeObject *tmptype = Tal_TYPE(TalTuple_GET_ITEM(bases, i));
        if (TalType_IsSubtype(winner, tmptype)) continue;
        if (TalType_IsSubtype(tmptype, winner)) {
            winner = tmptype;
            continue;
        }
        TalErr_SetString(TalExc_TypeError,
                         "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
                         "subclass of the metaclasses of all its bases");
        return nullptr;
    }
    return winner;
}

TalTypeObject *_TalType_BestBase(TalObject *bases) {
    TalTypeObject *base = nullptr, *winner = nullptr;
    for (Tal_ssize_t i = 0; i < TalTuple_GET_SIZE(bases); i++) {
        TalObject *b = TalTuple_GET_ITEM(bases, i);
        if (!TalType_Check(b)) {
            TalErr_SetString(TalExc_TypeError, "bases must be types");
            return nullptr;
        }
        TalTypeObject *base_i = (TalTypeObject *)b;
        if (!(base_i->tp_flags & Tal_TPFLAGS_READY) && TalType_Ready(base_i) < 0) return nullptr;
        if (!(base_i->tp_flags & Tal_TPFLAGS_BASETYPE)) {
            TalErr_Format(TalExc_TypeError, "type '%.100s' is not an acceptable base type", base_i->tp_name);
            return nullptr;
        }
        TalTypeObject *candidate = type_solid_base(base_i);
        if (winner == nullptr) {
            winner = candidate;
            base = base_i;
        } else if (TalType_IsSubtype(winner, candidate)) {
        } else if (TalType_IsSubtype(candidate, winner)) {
            winner = candidate;
            base = base_i;
        } else {
            TalErr_SetString(TalExc_TypeError, "multiple bases have instance lay-out conflict");
            return nullptr;
        }
    }
    return base;
}

/* ---- names ------------------------------------------------------------------------------ */

const char *_TalType_Name(TalTypeObject *type) {
    const char *s = strrchr(type->tp_name, '.');
    return s != nullptr ? s + 1 : type->tp_name;
}

TalObject *TalType_GetName(TalTypeObject *type) {
    if (type->tp_flags & Tal_TPFLAGS_HEAPTYPE) {
        return Tal_NewRef(((TalHeapTypeObject *)type)->ht_name);
    }
    return TalUnicode_FromString(_TalType_Name(type));
}

TalObject *_TalType_GetQualName(TalTypeObject *type) {
    if (type->tp_flags & Tal_TPFLAGS_HEAPTYPE) {
        return Tal_NewRef(((TalHeapTypeObject *)type)->ht_qualname);
    }
    return TalUnicode_FromString(_TalType_Name(type));
}

TalObject *TalType_GetQualName(TalTypeObject *type) { return _TalType_GetQualName(type); }

TalObject *TalType_GetModuleName(TalTypeObject *type) {
    if (type->tp_flags & Tal_TPFLAGS_HEAPTYPE) {
        TalObject *mod = nullptr;
        int r = TalDict_GetItemRef(type->tp_dict, TAL_ID(__module__), &mod);
        if (r == 0) {
            TalErr_Format(TalExc_AttributeError, "__module__");
        }
        return mod;
    }
    const char *s = strrchr(type->tp_name, '.');
    if (s != nullptr) {
        return TalUnicode_FromStringAndSize(type->tp_name, s - type->tp_name);
    }
    return Tal_NewRef(TAL_ID(builtins));
}

TalObject *TalType_GetFullyQualifiedName(TalTypeObject *type) {
    TalObject *qualname = _TalType_GetQualName(type);
    if (qualname == nullptr) return nullptr;
    TalObject *module = TalType_GetModuleName(type);
    if (module == nullptr) {
        if (!TalErr_ExceptionMatches(TalExc_AttributeError)) {
            Tal_DECREF(qualname);
            return nullptr;
        }
        TalErr_Clear();
    }
    TalObject *result;
    if (module != nullptr && TalUnicode_Check(module) && !_TalUnicode_EqualToASCIIString(module, "builtins") &&
        !_TalUnicode_EqualToASCIIString(module, "__main__")) {
        result = TalUnicode_FromFormat("%U.%U", module, qualname);
    } else {
        result = Tal_NewRef(qualname);
    }
    Tal_XDECREF(module);
    Tal_DECREF(qualname);
    return result;
}

unsigned long TalType_GetFlags(TalTypeObject *type) { return type->tp_flags; }

TalObject *TalType_GetDict(TalTypeObject *type) {
    if (type->tp_dict == nullptr && TalType_Ready(type) < 0) return nullptr;
    return Tal_XNewRef(type->tp_dict);
}

TalObject *_TalStaticType_GetBuiltins(void) {
    TalObject *list = TalList_New(0);
    if (list == nullptr) return nullptr;
    for (TalTypeObject *t : type_static_builtins) {
        if (TalList_Append(list, (TalObject *)t) < 0) {
            Tal_DECREF(list);
            return nullptr;
        }
    }
    return list;
}

/* ---- generic new ---------------------------------------------------------------------------- */

TalObject *TalType_GenericNew(TalTypeObject *type, TalObject *, TalObject *) { return type->tp_alloc(type, 0); }

/* ---- the type type --------------------------------------------------------------------------- */

namespace {

inline TalHeapTypeObject *heap(TalTypeObject *t) { return (TalHeapTypeObject *)t; }

TalObject *type_repr(TalObject *self) {
    TalTypeObject *type = (TalTypeObject *)self;
    if (type->tp_name == nullptr) {
        return TalUnicode_FromFormat("<class at %p>", self);
    }
    TalObject *mod = TalType_GetModuleName(type);
    if (mod == nullptr) {
        TalErr_Clear();
    } else if (!TalUnicode_Check(mod)) {
        Tal_CLEAR(mod);
    }
    TalObject *name = _TalType_GetQualName(type);
    if (name == nullptr) {
        Tal_XDECREF(mod);
        return nullptr;
    }
    TalObject *rtn;
    if (mod != nullptr && !_TalUnicode_EqualToASCIIString(mod, "builtins")) {
        rtn = TalUnicode_FromFormat("<class '%U.%U'>", mod, name);
    } else {
        rtn = TalUnicode_FromFormat("<class '%s'>", type->tp_name);
    }
    Tal_XDECREF(mod);
    Tal_DECREF(name);
    return rtn;
}

TalObject *type_call(TalObject *self, TalObject *args, TalObject *kwds) {
    TalTypeObject *type = (TalTypeObject *)self;
    if (type == &TalType_Type) {
        Tal_ssize_t nargs = TalTuple_GET_SIZE(args);
        if (nargs == 1 && (kwds == nullptr || !TalDict_Check(kwds) || TalDict_GET_SIZE(kwds) == 0)) {
            return Tal_NewRef(Tal_TYPE(TalTuple_GET_ITEM(args, 0)));
        }
        if (nargs != 3) {
            TalErr_SetString(TalExc_TypeError, "type() takes 1 or 3 arguments");
            return nullptr;
        }
    }
    if (type->tp_new == nullptr) {
        TalErr_Format(TalExc_TypeError, "cannot create '%s' instances", type->tp_name);
        return nullptr;
    }
    TalObject *obj = type->tp_new(type, args, kwds);
    obj = _TalCall_CheckResult(self, obj);
    if (obj == nullptr) return nullptr;
    /* An __new__ that returns something else skips __init__. */
    if (!TalObject_TypeCheck(obj, type)) return obj;
    type = Tal_TYPE(obj);
    if (type->tp_init != nullptr) {
        int res = type->tp_init(obj, args, kwds);
        if (res < 0) {
            Tal_DECREF(obj);
            return nullptr;
        }
    }
    return obj;
}

int type_init(TalObject *, TalObject *args, TalObject *kwds) {
    Tal_ssize_t nargs = TalTuple_GET_SIZE(args);
    if (nargs == 1 && kwds != nullptr && TalDict_Check(kwds) && TalDict_GET_SIZE(kwds) != 0) {
        TalErr_SetString(TalExc_TypeError, "type.__init__() takes no keyword arguments");
        return -1;
    }
    if (nargs != 1 && nargs != 3) {
        TalErr_SetString(TalExc_TypeError, "type.__init__() takes 1 or 3 arguments");
        return -1;
    }
    return 0;
}

void type_dealloc(TalObject *self) {
    TalTypeObject *type = (TalTypeObject *)self;
    TalHeapTypeObject *et = heap(type);
    TalObject_GC_UnTrack(self);
    type_remove_from_bases(type, type->tp_bases);
    if (type->tp_weaklist != nullptr) {
        TalObject_ClearWeakRefs(self);
    }
    Tal_XDECREF(type->tp_base);
    Tal_XDECREF(type->tp_dict);
    Tal_XDECREF(type->tp_bases);
    Tal_XDECREF(type->tp_mro);
    Tal_XDECREF(type->tp_cache);
    delete type_subclasses(type, false);
    type->tp_subclasses = nullptr;
    TalMem_Free((void *)type->tp_doc);
    Tal_XDECREF(et->ht_name);
    Tal_XDECREF(et->ht_qualname);
    Tal_XDECREF(et->ht_slots);
    Tal_XDECREF(et->ht_module);
    if (et->ht_cached_keys != nullptr) {
        _TalDictKeys_DecRef(static_cast<TalDictKeysObject *>(et->ht_cached_keys));
    }
    TalMem_Free(et->_ht_tpname);
    TalMem_Free(et->ht_methods);
    TalMem_Free(et->ht_members);
    TalMem_Free(et->ht_getset);
    Tal_TYPE(type)->tp_free(self);
}

int type_traverse(TalObject *self, visitproc visit, void *arg) {
    TalTypeObject *type = (TalTypeObject *)self;
    if (!(type->tp_flags & Tal_TPFLAGS_HEAPTYPE)) return 0;
    Tal_VISIT(type->tp_dict);
    Tal_VISIT(type->tp_cache);
    Tal_VISIT(type->tp_mro);
    Tal_VISIT(type->tp_bases);
    Tal_VISIT(type->tp_base);
    Tal_VISIT(heap(type)->ht_module);
    Tal_VISIT(Tal_TYPE(type));
    return 0;
}

int type_clear(TalObject *self) {
    TalTypeObject *type = (TalTypeObject *)self;
    TalType_Modified(type);
    if (type->tp_dict != nullptr) TalDict_Clear(type->tp_dict);
    Tal_CLEAR(heap(type)->ht_module);
    Tal_CLEAR(type->tp_mro);
    return 0;
}

int type_is_gc(TalObject *self) { return (((TalTypeObject *)self)->tp_flags & Tal_TPFLAGS_HEAPTYPE) != 0; }

TalObject *type_getattro(TalObject *self, TalObject *name) {
    TalTypeObject *type = (TalTypeObject *)self;
    TalTypeObject *metatype = Tal_TYPE(type);
    if (!TalUnicode_Check(name)) {
        TalErr_Format(TalExc_TypeError, "attribute name must be string, not '%.200s'", Tal_TYPE(name)->tp_name);
        return nullptr;
    }
    if (type->tp_dict == nullptr && TalType_Ready(type) < 0) return nullptr;
    TalObject *meta_attribute = _TalType_LookupRef(metatype, name);
    descrgetfunc meta_get = nullptr;
    if (meta_attribute != nullptr) {
        meta_get = Tal_TYPE(meta_attribute)->tp_descr_get;
        if (meta_get != nullptr && Tal_TYPE(meta_attribute)->tp_descr_set != nullptr) {
            TalObject *res = meta_get(meta_attribute, self, (TalObject *)metatype);
            Tal_DECREF(meta_attribute);
            return res;
        }
    }
    TalObject *attribute = _TalType_LookupRef(type, name);
    if (attribute != nullptr) {
        Tal_XDECREF(meta_attribute);
        descrgetfunc local_get = Tal_TYPE(attribute)->tp_descr_get;
        if (local_get != nullptr) {
            TalObject *res = local_get(attribute, nullptr, self);
            Tal_DECREF(attribute);
            return res;
        }
        return attribute;
    }
    if (meta_get != nullptr) {
        TalObject *res = meta_get(meta_attribute, self, (TalObject *)metatype);
        Tal_DECREF(meta_attribute);
        return res;
    }
    if (meta_attribute != nullptr) {
        return meta_attribute;
    }
    TalErr_Format(TalExc_AttributeError, "type object '%.100s' has no attribute '%U'", type->tp_name, name);
    _TalObject_SetAttributeErrorContext(self, name);
    return nullptr;
}

int type_setattro(TalObject *self, TalObject *name, TalObject *value) {
    TalTypeObject *type = (TalTypeObject *)self;
    if (!TalUnicode_Check(name)) {
        TalErr_Format(TalExc_TypeError, "attribute name must be string, not '%.200s'", Tal_TYPE(name)->tp_name);
        return -1;
    }
    if (type->tp_flags & Tal_TPFLAGS_IMMUTABLETYPE) {
        TalErr_Format(TalExc_TypeError, "cannot set '%U' attribute of immutable type '%s'", name, type->tp_name);
        return -1;
    }
    Tal_INCREF(name);
    TalUnicode_InternInPlace(&name);
    int res = _TalObject_GenericSetAttrWithDict(self, name, value, nullptr);
    if (res == 0) {
        TalType_Modified(type);
        if (_TalType_IsSlotName(name)) {
            res = _TalType_UpdateSlot(type, name);
        }
    } else if (value == nullptr && TalErr_ExceptionMatches(TalExc_AttributeError)) {
        TalErr_Clear();
        TalErr_Format(TalExc_AttributeError, "type object '%.100s' has no attribute '%U'", type->tp_name, name);
        _TalObject_SetAttributeErrorContext(self, name);
    }
    Tal_DECREF(name);
    return res;
}

/* Special attributes of a type may be set only on mutable types. */
bool type_check_set_special(TalTypeObject *type, TalObject *value, const char *name) {
    if (type->tp_flags & Tal_TPFLAGS_IMMUTABLETYPE) {
        TalErr_Format(TalExc_TypeError, "cannot set '%s' attribute of immutable type '%s'", name, type->tp_name);
        return false;
    }
    if (value == nullptr) {
        TalErr_Format(TalExc_TypeError, "cannot delete '%s' attribute of immutable type '%s'", name,
                      type->tp_name);
        return false;
    }
    return true;
}

TalObject *type_get_name(TalObject *self, void *) { return TalType_GetName((TalTypeObject *)self); }

int type_set_name(TalObject *self, TalObject *value, void *) {
    TalTypeObject *type = (TalTypeObject *)self;
    if (!type_check_set_special(type, value, "__name__")) return -1;
    if (!TalUnicode_Check(value)) {
        TalErr_Format(TalExc_TypeError, "can only assign string to %s.__name__, not '%s'", type->tp_name,
                      Tal_TYPE(value)->tp_name);
        return -1;
    }
    Tal_ssize_t size;
    const char *tp_name = TalUnicode_AsUTF8AndSize(value, &size);
    if (tp_name == nullptr) return -1;
    if (strlen(tp_name) != (size_t)size) {
        TalErr_SetString(TalExc_ValueError, "type name must not contain null characters");
        return -1;
    }
    type->tp_name = tp_name;
    Tal_SETREF(heap(type)->ht_name, Tal_NewRef(value));
    return 0;
}

TalObject *type_get_qualname(TalObject *self, void *) { return _TalType_GetQualName((TalTypeObject *)self); }

int type_set_qualname(TalObject *self, TalObject *value, void *) {
    TalTypeObject *type = (TalTypeObject *)self;
    if (!type_check_set_special(type, value, "__qualname__")) return -1;
    if (!TalUnicode_Check(value)) {
        TalErr_Format(TalExc_TypeError, "can only assign string to %s.__qualname__, not '%s'", type->tp_name,
                      Tal_TYPE(value)->tp_name);
        return -1;
    }
    Tal_SETREF(heap(type)->ht_qualname, Tal_NewRef(value));
    return 0;
}

TalObject *type_get_bases(TalObject *self, void *) {
    TalTypeObject *type = (TalTypeObject *)self;
    return Tal_NewRef(type->tp_bases != nullptr ? type->tp_bases : Tal_None);
}

int type_set_bases(TalObject *self, TalObject *new_bases, void *) {
    TalTypeObject *type = (TalTypeObject *)self;
    if (!type_check_set_special(type, new_bases, "__bases__")) return -1;
    if (!TalTuple_Check(new_bases)) {
        TalErr_Format(TalExc_TypeError, "can only assign tuple to %s.__bases__, not %s", type->tp_name,
                      Tal_TYPE(new_bases)->tp_name);
        return -1;
    }
    if (TalTuple_GET_SIZE(new_bases) == 0) {
        TalErr_Format(TalExc_TypeError, "can only assign non-empty tuple to %s.__bases__, not ()", type->tp_name);
        return -1;
    }
    for (Tal_ssize_t i = 0; i < TalTuple_GET_SIZE(new_bases); i++) {
        TalObject *ob = TalTuple_GET_ITEM(new_bases, i);
        if (!TalType_Check(ob)) {
            TalErr_Format(TalExc_TypeError, "%s.__bases__ must be tuple of classes, not '%s'", type->tp_name,
                          Tal_TYPE(ob)->tp_name);
            return -1;
        }
        if (TalType_IsSubtype((TalTypeObject *)ob, type)) {
            TalErr_SetString(TalExc_TypeError, "a __bases__ item causes an inheritance cycle");
            return -1;
        }
    }
    TalTypeObject *new_base = _TalType_BestBase(new_bases);
    if (new_base == nullptr) return -1;
    if (type_solid_base(new_base) != type_solid_base(type->tp_base)) {
        TalErr_Format(TalExc_TypeError, "__bases__ assignment: '%s' object layout differs from '%s'",
                      new_base->tp_name, type->tp_base->tp_name);
        return -1;
    }
    TalObject *old_bases = type->tp_bases;
    TalTypeObject *old_base = type->tp_base;
    type->tp_bases = Tal_NewRef(new_bases);
    type->tp_base = (TalTypeObject *)Tal_NewRef(new_base);
    TalObject *old_mro = Tal_XNewRef(type->tp_mro);
    if (type_mro_internal(type) < 0) {
        Tal_DECREF(type->tp_bases);
        Tal_DECREF(type->tp_base);
        type->tp_bases = old_bases;
        type->tp_base = old_base;
        Tal_XSETREF(type->tp_mro, old_mro);
        return -1;
    }
    Tal_XDECREF(old_mro);
    type_remove_from_bases(type, old_bases);
    for (Tal_ssize_t i = 0; i < TalTuple_GET_SIZE(new_bases); i++) {
        type_add_subclass((TalTypeObject *)TalTuple_GET_ITEM(new_bases, i), type);
    }
    Tal_DECREF(old_bases);
    Tal_DECREF(old_base);
    TalType_Modified(type);
    _TalInterpreterState_CountRareEvent(_TalInterpreterState_GET(), TAL_RARE_EVENT_SET_BASES);
    return 0;
}

TalObject *type_get_mro(TalObject *self, void *) {
    TalTypeObject *type = (TalTypeObject *)self;
    return Tal_NewRef(type->tp_mro != nullptr ? type->tp_mro : Tal_None);
}

TalObject *type_get_module(TalObject *self, void *) { return TalType_GetModuleName((TalTypeObject *)self); }

int type_set_module(TalObject *self, TalObject *value, void *) {
    TalTypeObject *type = (TalTypeObject *)self;
    if (!type_check_set_special(type, value, "__module__")) return -1;
    TalType_Modified(type);
    return TalDict_SetItem(type->tp_dict, TAL_ID(__module__), value);
}

TalObject *type_get_abstractmethods(TalObject *self, void *) {
    TalTypeObject *type = (TalTypeObject *)self;
    TalObject *res = nullptr;
    if (type != &TalType_Type) {
        if (TalDict_GetItemRef(type->tp_dict, TAL_ID(__abstractmethods__), &res) < 0) return nullptr;
    }
    if (res == nullptr) {
        TalErr_SetObject(TalExc_AttributeError, TAL_ID(__abstractmethods__));
    }
    return res;
}

int type_set_abstractmethods(TalObject *self, TalObject *value, void *) {
    TalTypeObject *type = (TalTypeObject *)self;
    int abstract = 0, res;
    if (value != nullptr) {
        abstract = TalObject_IsTrue(value);
        if (abstract < 0) return -1;
        res = TalDict_SetItem(type->tp_dict, TAL_ID(__abstractmethods__), value);
    } else {
        res = TalDict_DelItem(type->tp_dict, TAL_ID(__abstractmethods__));
        if (res < 0 && TalErr_ExceptionMatches(TalExc_KeyError)) {
            TalErr_Clear();
            TalErr_SetObject(TalExc_AttributeError, TAL_ID(__abstractmethods__));
            return -1;
        }
    }
    if (res < 0) return -1;
    TalType_Modified(type);
    if (abstract) {
        type->tp_flags |= Tal_TPFLAGS_IS_ABSTRACT;
    } else {
        type->tp_flags &= ~Tal_TPFLAGS_IS_ABSTRACT;
    }
    return 0;
}

TalObject *type_get_dict(TalObject *self, void *) {
    TalTypeObject *type = (TalTypeObject *)self;
    if (type->tp_dict == nullptr) return Tal_NewRef(Tal_None);
    return TalDictProxy_New(type->tp_dict);
}

TalObject *type_get_doc(TalObject *self, void *) {
    TalTypeObject *type = (TalTypeObject *)self;
    if (!(type->tp_flags & Tal_TPFLAGS_HEAPTYPE) && type->tp_doc != nullptr) {
        TalObject *doc = _TalDoc_WithoutSignature(type->tp_name, type->tp_doc);
        if (doc == nullptr && !TalErr_Occurred()) return Tal_NewRef(Tal_None);
        return doc;
    }
    TalObject *result = nullptr;
    if (TalDict_GetItemRef(type->tp_dict, TAL_ID(__doc__), &result) < 0) return nullptr;
    if (result == nullptr) return Tal_NewRef(Tal_None);
    descrgetfunc get = Tal_TYPE(result)->tp_descr_get;
    if (get != nullptr) {
        Tal_SETREF(result, get(result, nullptr, self));
    }
    return result;
}

int type_set_doc(TalObject *self, TalObject *value, void *) {
    TalTypeObject *type = (TalTypeObject *)self;
    if (!type_check_set_special(type, value, "__doc__")) return -1;
    TalType_Modified(type);
    return TalDict_SetItem(type->tp_dict, TAL_ID(__doc__), value);
}

TalObject *type_get_text_signature(TalObject *self, void *) {
    TalTypeObject *type = (TalTypeObject *)self;
    TalObject *sig = _TalDoc_TextSignature(type->tp_name, type->tp_doc);
    if (sig == nullptr && !TalErr_Occurred()) return Tal_NewRef(Tal_None);
    return sig;
}

TalObject *type_get_annotations(TalObject *self, void *) {
    TalTypeObject *type = (TalTypeObject *)self;
    if (!(type->tp_flags & Tal_TPFLAGS_HEAPTYPE)) {
        TalErr_Format(TalExc_AttributeError, "type object '%s' has no attribute '__annotations__'", type->tp_name);
        return nullptr;
    }
    TalObject *annotations = nullptr;
    if (TalDict_GetItemRef(type->tp_dict, TAL_ID(__annotations__), &annotations) < 0) return nullptr;
    if (annotations != nullptr) {
        descrgetfunc get = Tal_TYPE(annotations)->tp_descr_get;
        if (get != nullptr) Tal_SETREF(annotations, get(annotations, nullptr, self));
        return annotations;
    }
    annotations = TalDict_New();
    if (annotations == nullptr) return nullptr;
    if (TalDict_SetItem(type->tp_dict, TAL_ID(__annotations__), annotations) < 0) {
        Tal_DECREF(annotations);
        return nullptr;
    }
    TalType_Modified(type);
    return annotations;
}

int type_set_annotations(TalObject *self, TalObject *value, void *) {
    TalTypeObject *type = (TalTypeObject *)self;
    if (type->tp_flags & Tal_TPFLAGS_IMMUTABLETYPE) {
        TalErr_Format(TalExc_TypeError, "cannot set '__annotations__' attribute of immutable type '%s'",
                      type->tp_name);
        return -1;
    }
    int res;
    if (value != nullptr) {
        res = TalDict_SetItem(type->tp_dict, TAL_ID(__annotations__), value);
    } else {
        res = TalDict_DelItem(type->tp_dict, TAL_ID(__annotations__));
        if (res < 0 && TalErr_ExceptionMatches(TalExc_KeyError)) {
            TalErr_Clear();
            TalErr_SetObject(TalExc_AttributeError, TAL_ID(__annotations__));
        }
    }
    TalType_Modified(type);
    return res;
}

TalGetSetDef type_getsets[] = {
    {"__name__", type_get_name, type_set_name, nullptr, nullptr},
    {"__qualname__", type_get_qualname, type_set_qualname, nullptr, nullptr},
    {"__bases__", type_get_bases, type_set_bases, nullptr, nullptr},
    {"__mro__", type_get_mro, nullptr, nullptr, nullptr},
    {"__module__", type_get_module, type_set_module, nullptr, nullptr},
    {"__abstractmethods__", type_get_abstractmethods, type_set_abstractmethods, nullptr, nullptr},
    {"__dict__", type_get_dict, nullptr, nullptr, nullptr},
    {"__doc__", type_get_doc, type_set_doc, nullptr, nullptr},
    {"__text_signature__", type_get_text_signature, nullptr, nullptr, nullptr},
    {"__annotations__", type_get_annotations, type_set_annotations, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

TalMemberDef type_members[] = {
    {"__basicsize__", Tal_T_TALSSIZET, offsetof(TalTypeObject, tp_basicsize), Tal_READONLY, nullptr},
    {"__itemsize__", Tal_T_TALSSIZET, offsetof(TalTypeObject, tp_itemsize), Tal_READONLY, nullptr},
    {"__flags__", Tal_T_ULONG, offsetof(TalTypeObject, tp_flags), Tal_READONLY, nullptr},
    {"__weakrefoffset__", Tal_T_TALSSIZET, offsetof(TalTypeObject, tp_weaklistoffset), Tal_READONLY, nullptr},
    {"__base__", _Tal_T_OBJECT, offsetof(TalTypeObject, tp_base), Tal_READONLY, nullptr},
    {"__dictoffset__", Tal_T_TALSSIZET, offsetof(TalTypeObject, tp_dictoffset), Tal_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

static TalObject *type_mro_method(TalObject *self, TalObject *) {
    TalObject *seq = type_mro_implementation((TalTypeObject *)self);
    if (seq == nullptr) return nullptr;
    TalObject *list = TalSequence_List(seq);
    Tal_DECREF(seq);
    return list;
}

namespace {

TalObject *type_subclasses_method(TalObject *self, TalObject *) {
    TalObject *list = TalList_New(0);
    if (list == nullptr) return nullptr;
    SubclassList *subs = type_subclasses((TalTypeObject *)self, false);
    if (subs != nullptr) {
        for (TalTypeObject *sub : *subs) {
            if (TalList_Append(list, (TalObject *)sub) < 0) {
                Tal_DECREF(list);
                return nullptr;
            }
        }
    }
    return list;
}

TalObject *type_prepare(TalObject *, TalObject *const *, Tal_ssize_t, TalObject *) { return TalDict_New(); }

bool type_recursive_isinstance(TalObject *inst, TalTypeObject *cls, int *error) {
    *error = 0;
    if (TalObject_TypeCheck(inst, cls)) return true;
    TalObject *icls = nullptr;
    if (TalObject_GetOptionalAttr(inst, TAL_ID(__class__), &icls) < 0) {
        *error = -1;
        return false;
    }
    bool res = icls != nullptr && icls != (TalObject *)Tal_TYPE(inst) && TalType_Check(icls) &&
               TalType_IsSubtype((TalTypeObject *)icls, cls);
    Tal_XDECREF(icls);
    return res;
}

TalObject *type_instancecheck(TalObject *self, TalObject *inst) {
    int error;
    bool res = type_recursive_isinstance(inst, (TalTypeObject *)self, &error);
    if (error) return nullptr;
    return Tal_NewRef(res ? Tal_True : Tal_False);
}

TalObject *type_subclasscheck(TalObject *self, TalObject *sub) {
    if (!TalType_Check(sub)) {
        TalObject *bases = nullptr;
        if (TalObject_GetOptionalAttr(sub, TAL_ID(__bases__), &bases) < 0) return nullptr;
        bool is_class = bases != nullptr && TalTuple_Check(bases);
        Tal_XDECREF(bases);
        if (!is_class) {
            TalErr_SetString(TalExc_TypeError, "issubclass() arg 1 must be a class");
            return nullptr;
        }
        return Tal_NewRef(Tal_False);
    }
    return Tal_NewRef(TalType_IsSubtype((TalTypeObject *)sub, (TalTypeObject *)self) ? Tal_True : Tal_False);
}

/* Adds the names in aclass.__dict__ and those of its bases to dict. */
int type_merge_class_dict(TalObject *dict, TalObject *aclass) {
    TalObject *classdict = nullptr;
    if (TalObject_GetOptionalAttr(aclass, TAL_ID(__dict__), &classdict) < 0) return -1;
    if (classdict != nullptr) {
        int status = TalDict_Update(dict, classdict);
        Tal_DECREF(classdict);
        if (status < 0) return -1;
    }
    TalObject *bases = nullptr;
    if (TalObject_GetOptionalAttr(aclass, TAL_ID(__bases__), &bases) < 0) return -1;
    if (bases != nullptr) {
        Tal_ssize_t n = TalSequence_Size(bases);
        if (n < 0) {
            Tal_DECREF(bases);
            return -1;
        }
        for (Tal_ssize_t i = 0; i < n; i++) {
            TalObject *base = TalSequence_GetItem(bases, i);
            if (base == nullptr) {
                Tal_DECREF(bases);
                return -1;
            }
            int status = type_merge_class_dict(dict, base);
            Tal_DECREF(base);
            if (status < 0) {
                Tal_DECREF(bases);
                return -1;
            }
        }
        Tal_DECREF(bases);
    }
    return 0;
}

TalObject *type_dir(TalObject *self, TalObject *) {
    TalObject *dict = TalDict_New();
    if (dict == nullptr) return nullptr;
    TalObject *result = nullptr;
    if (type_merge_class_dict(dict, self) == 0) result = TalDict_Keys(dict);
    Tal_DECREF(dict);
    return result;
}

TalObject *type_sizeof(TalObject *self, TalObject *) {
    TalTypeObject *type = (TalTypeObject *)self;
    size_t size;
    if (type->tp_flags & Tal_TPFLAGS_HEAPTYPE) {
        size = sizeof(TalHeapTypeObject);
    } else {
        size = sizeof(TalTypeObject);
    }
    return TalLong_FromSize_t(size);
}

TalMethodDef type_methods[] = {
    {"mro", _TalCFunction_CAST(type_mro_method), METH_NOARGS,
     "mro($self, /)\n--\n\nReturn a type's method resolution order."},
    {"__subclasses__", _TalCFunction_CAST(type_subclasses_method), METH_NOARGS,
     "__subclasses__($self, /)\n--\n\nReturn a list of immediate subclasses."},
    {"__prepare__", _TalCFunction_CAST(type_prepare), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "__prepare__($cls, name, bases, /, **kwds)\n--\n\n"
     "Create the namespace for the class statement"},
    {"__instancecheck__", _TalCFunction_CAST(type_instancecheck), METH_O,
     "__instancecheck__($self, instance, /)\n--\n\nCheck if an object is an instance."},
    {"__subclasscheck__", _TalCFunction_CAST(type_subclasscheck), METH_O,
     "__subclasscheck__($self, subclass, /)\n--\n\nCheck if a class is a subclass."},
    {"__dir__", _TalCFunction_CAST(type_dir), METH_NOARGS,
     "__dir__($self, /)\n--\n\nSpecialized __dir__ implementation for types."},
    {"__sizeof__", _TalCFunction_CAST(type_sizeof), METH_NOARGS,
     "__sizeof__($self, /)\n--\n\nReturn memory consumption of the type object."},
    {nullptr, nullptr, 0, nullptr},
};

TalObject *type_tp_new_wrapper_impl(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    if (!TalTuple_Check(args) || TalTuple_GET_SIZE(args) < 1) {
        TalErr_Format(TalExc_TypeError, "%s.__new__(): not enough arguments", type->tp_name);
        return nullptr;
    }
    TalObject *arg0 = TalTuple_GET_ITEM(args, 0);
    if (!TalType_Check(arg0)) {
        TalErr_Format(TalExc_TypeError, "%s.__new__(X): X is not a type object (%s)", type->tp_name,
                      Tal_TYPE(arg0)->tp_name);
        return nullptr;
    }
    TalTypeObject *subtype = (TalTypeObject *)arg0;
    if (!TalType_IsSubtype(subtype, type)) {
        TalErr_Format(TalExc_TypeError, "%s.__new__(%s): %s is not a subtype of %s", type->tp_name,
                      subtype->tp_name, subtype->tp_name, type->tp_name);
        return nullptr;
    }
    /* Refuse object.__new__(dict) and the like: the nearest base of the
       subtype whose tp_new is native must use this very tp_new. */
    TalTypeObject *staticbase = subtype;
    while (staticbase != nullptr && staticbase->tp_new == _TalSlot_TpNew) {
        staticbase = staticbase->tp_base;
    }
    if (staticbase != nullptr && staticbase->tp_new != type->tp_new) {
        TalErr_Format(TalExc_TypeError, "%s.__new__(%s) is not safe, use %s.__new__()", type->tp_name,
                      subtype->tp_name, staticbase->tp_name);
        return nullptr;
    }
    TalObject *rest = TalTuple_GetSlice(args, 1, TalTuple_GET_SIZE(args));
    if (rest == nullptr) return nullptr;
    TalObject *res = type->tp_new(subtype, rest, kwds);
    Tal_DECREF(rest);
    return res;
}

}  // namespace

static TalObject *type_tp_new_wrapper(TalObject *self, TalObject *args, TalObject *kwds) {
    return type_tp_new_wrapper_impl((TalTypeObject *)self, args, kwds);
}

TalTypeObject TalType_Type = {
    .ob_base = TalVarObject_HEAD_INIT(&TalType_Type, 0),
    .tp_name = "type",
    .tp_basicsize = sizeof(TalHeapTypeObject),
    .tp_itemsize = sizeof(TalMemberDef),
    .tp_dealloc = type_dealloc,
    .tp_vectorcall_offset = offsetof(TalTypeObject, tp_vectorcall),
    .tp_repr = type_repr,
    .tp_call = type_call,
    .tp_getattro = type_getattro,
    .tp_setattro = type_setattro,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_TYPE_SUBCLASS |
                Tal_TPFLAGS_HAVE_VECTORCALL | Tal_TPFLAGS_ITEMS_AT_END,
    .tp_doc = "type(object) -> the object's type\n"
              "type(name, bases, dict, **kwds) -> a new type",
    .tp_traverse = type_traverse,
    .tp_clear = type_clear,
    .tp_weaklistoffset = offsetof(TalTypeObject, tp_weaklist),
    .tp_methods = type_methods,
    .tp_members = type_members,
    .tp_getset = type_getsets,
    .tp_base = &TalBaseObject_Type,
    .tp_dictoffset = offsetof(TalTypeObject, tp_dict),
    .tp_init = type_init,
    .tp_alloc = TalType_GenericAlloc,
    .tp_new = _TalType_New,
    .tp_free = TalObject_GC_Del,
    .tp_is_gc = type_is_gc,
};

/* ---- the object type ---------------------------------------------------------------------- */

namespace {

bool obj_excess_args(TalObject *args, TalObject *kwds) {
    return TalTuple_GET_SIZE(args) != 0 || (kwds != nullptr && TalDict_Check(kwds) && TalDict_GET_SIZE(kwds) != 0);
}

void object_dealloc(TalObject *self) { Tal_TYPE(self)->tp_free(self); }

TalObject *object_repr(TalObject *self) { return _TalObject_DefaultRepr(self); }

TalObject *object_str(TalObject *self) {
    reprfunc f = Tal_TYPE(self)->tp_repr;
    if (f == nullptr) f = object_repr;
    return f(self);
}

TalObject *object_richcompare(TalObject *self, TalObject *other, int op) {
    switch (op) {
    case Tal_EQ:
        return Tal_NewRef(self == other ? Tal_True : Tal_NotImplemented);
    case Tal_NE: {
        /* By default != inverts ==, unless == is not implemented. */
        richcmpfunc eq = Tal_TYPE(self)->tp_richcompare;
        if (eq == nullptr) return Tal_NewRef(Tal_NotImplemented);
        TalObject *res = eq(self, other, Tal_EQ);
        if (res != nullptr && res != Tal_NotImplemented) {
            int ok = TalObject_IsTrue(res);
            Tal_DECREF(res);
            if (ok < 0) return nullptr;
            return Tal_NewRef(ok ? Tal_False : Tal_True);
        }
        return res;
    }
    default:
        return Tal_NewRef(Tal_NotImplemented);
    }
}

TalObject *object_abstract_error(TalTypeObject *type) {
    TalObject *abstract_methods = type_get_abstractmethods((TalObject *)type, nullptr);
    if (abstract_methods == nullptr) return nullptr;
    TalObject *sorted = TalSequence_List(abstract_methods);
    Tal_DECREF(abstract_methods);
    if (sorted == nullptr) return nullptr;
    if (TalList_Sort(sorted) < 0) {
        Tal_DECREF(sorted);
        return nullptr;
    }
    TalObject *sep = TalUnicode_FromString("', '");
    TalObject *joined = sep ? TalUnicode_Join(sep, sorted) : nullptr;
    Tal_XDECREF(sep);
    Tal_ssize_t count = TalList_GET_SIZE(sorted);
    Tal_DECREF(sorted);
    if (joined == nullptr) return nullptr;
    TalErr_Format(TalExc_TypeError,
                  "Can't instantiate abstract class %s without an implementation for abstract method%s '%U'",
                  type->tp_name, count > 1 ? "s" : "", joined);
    Tal_DECREF(joined);
    return nullptr;
}

}  // namespace

int _TalObject_BaseInit(TalObject *self, TalObject *args, TalObject *kwds) {
    TalTypeObject *type = Tal_TYPE(self);
    if (obj_excess_args(args, kwds)) {
        if (type->tp_init != _TalObject_BaseInit) {
            TalErr_SetString(TalExc_TypeError,
                             "object.__init__() takes exactly one argument (the instance to initialize)");
            return -1;
        }
        if (type->tp_new == _TalObject_BaseNew) {
            TalErr_Format(TalExc_TypeError, "%.200s() takes no arguments", type->tp_name);
            return -1;
        }
    }
    return 0;
}

TalObject *_TalObject_BaseNew(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    if (obj_excess_args(args, kwds)) {
        if (type->tp_new != _TalObject_BaseNew) {
            TalErr_SetString(TalExc_TypeError,
                             "object.__new__() takes exactly one argument (the type to instantiate)");
            return nullptr;
        }
        if (type->tp_init == _TalObject_BaseInit) {
            TalErr_Format(TalExc_TypeError, "%.200s() takes no arguments", type->tp_name);
            return nullptr;
        }
    }
    if (type->tp_flags & Tal_TPFLAGS_IS_ABSTRACT) {
        return object_abstract_error(type);
    }
    return type->tp_alloc(type, 0);
}

namespace {

TalObject *object_get_class(TalObject *self, void *) { return Tal_NewRef(Tal_TYPE(self)); }

/* Whether instances of oldto can become instances of newto in place. */
bool object_compatible_for_assignment(TalTypeObject *oldto, TalTypeObject *newto, const char *attr) {
    if (newto->tp_free != oldto->tp_free) {
        TalErr_Format(TalExc_TypeError, "%s assignment: '%s' deallocator differs from '%s'", attr, newto->tp_name,
                      oldto->tp_name);
        return false;
    }
    TalTypeObject *newbase = type_solid_base(newto);
    TalTypeObject *oldbase = type_solid_base(oldto);
    bool same = newbase == oldbase ||
                (newbase->tp_basicsize == oldbase->tp_basicsize && newbase->tp_itemsize == oldbase->tp_itemsize &&
                 newbase->tp_dictoffset == oldbase->tp_dictoffset &&
                 newbase->tp_weaklistoffset == oldbase->tp_weaklistoffset &&
                 (newbase->tp_flags & Tal_TPFLAGS_HAVE_GC) == (oldbase->tp_flags & Tal_TPFLAGS_HAVE_GC));
    if (!same || newto->tp_itemsize != oldto->tp_itemsize || newto->tp_dictoffset != oldto->tp_dictoffset ||
        newto->tp_weaklistoffset != oldto->tp_weaklistoffset ||
        (newto->tp_flags & (Tal_TPFLAGS_PREHEADER | Tal_TPFLAGS_HAVE_GC)) !=
            (oldto->tp_flags & (Tal_TPFLAGS_PREHEADER | Tal_TPFLAGS_HAVE_GC)) ||
        newto->tp_basicsize != oldto->tp_basicsize) {
        TalErr_Format(TalExc_TypeError, "%s assignment: '%s' object layout differs from '%s'", attr,
                      newto->tp_name, oldto->tp_name);
        return false;
    }
    return true;
}

int object_set_class(TalObject *self, TalObject *value, void *) {
    if (value == nullptr) {
        TalErr_SetString(TalExc_TypeError, "can't delete __class__ attribute");
        return -1;
    }
    if (!TalType_Check(value)) {
        TalErr_Format(TalExc_TypeError, "__class__ must be set to a class, not '%s' object",
                      Tal_TYPE(value)->tp_name);
        return -1;
    }
    TalTypeObject *newto = (TalTypeObject *)value;
    TalTypeObject *oldto = Tal_TYPE(self);
    if (!(TalType_IsSubtype(newto, &TalModule_Type) && TalType_IsSubtype(oldto, &TalModule_Type)) &&
        ((newto->tp_flags & Tal_TPFLAGS_IMMUTABLETYPE) || (oldto->tp_flags & Tal_TPFLAGS_IMMUTABLETYPE))) {
        TalErr_SetString(TalExc_TypeError,
                         "__class__ assignment only supported for mutable types or ModuleType subclasses");
        return -1;
    }
    if (!object_compatible_for_assignment(oldto, newto, "__class__")) {
        return -1;
    }
    if (newto->tp_flags & Tal_TPFLAGS_HEAPTYPE) Tal_INCREF(newto);
    Tal_SET_TYPE(self, newto);
    if (oldto->tp_flags & Tal_TPFLAGS_HEAPTYPE) Tal_DECREF(oldto);
    _TalInterpreterState_CountRareEvent(_TalInterpreterState_GET(), TAL_RARE_EVENT_SET_CLASS);
    return 0;
}

TalGetSetDef object_getsets[] = {
    {"__class__", object_get_class, object_set_class, "the object's class", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

/* ---- pickling support --------------------------------------------------------------------- */

/* copyreg, from sys.modules when it is already loaded (the common case on
   every reduction), else imported. */
TalObject *object_import_copyreg(void) {
    TalObject *module = TalImport_GetModule(TAL_ID(copyreg));
    if (module != nullptr || TalErr_Occurred()) {
        return module;
    }
    return TalImport_Import(TAL_ID(copyreg));
}

/* copyreg._slotnames(cls), cached in cls.__slotnames__. */
TalObject *object_slotnames(TalTypeObject *cls) {
    TalObject *slotnames = nullptr;
    if (cls->tp_dict != nullptr && TalDict_GetItemRef(cls->tp_dict, TAL_ID(__slotnames__), &slotnames) < 0) {
        return nullptr;
    }
    if (slotnames != nullptr) return slotnames;
    TalObject *copyreg = object_import_copyreg();
    if (copyreg == nullptr) return nullptr;
    slotnames = TalObject_CallMethodOneArg(copyreg, TAL_ID(_slotnames), (TalObject *)cls);
    Tal_DECREF(copyreg);
    if (slotnames == nullptr) return nullptr;
    if (slotnames != Tal_None && !TalList_Check(slotnames)) {
        TalErr_SetString(TalExc_TypeError, "copyreg._slotnames didn't return a list or None");
        Tal_CLEAR(slotnames);
    }
    return slotnames;
}

bool object_instance_dict_empty(TalObject *obj) {
    TalObject **dictptr = _TalObject_ComputedDictPointer(obj);
    return dictptr == nullptr || *dictptr == nullptr || TalDict_GET_SIZE(*dictptr) == 0;
}

TalObject *object_getstate_default(TalObject *obj, bool required) {
    if (required && Tal_TYPE(obj)->tp_itemsize) {
        TalErr_Format(TalExc_TypeError, "cannot pickle %.200s objects", Tal_TYPE(obj)->tp_name);
        return nullptr;
    }
    TalObject *state;
    if (object_instance_dict_empty(obj)) {
        state = Tal_NewRef(Tal_None);
    } else {
        /* The instance dict itself, as the picklers and copy expect: they
           only read it or update another dict from it. */
        state = TalObject_GetAttr(obj, TAL_ID(__dict__));
        if (state == nullptr) return nullptr;
    }
    TalObject *slotnames = object_slotnames(Tal_TYPE(obj));
    if (slotnames == nullptr) {
        Tal_DECREF(state);
        return nullptr;
    }
    Tal_ssize_t nslots = slotnames == Tal_None ? 0 : TalList_GET_SIZE(slotnames);
    if (required) {
        Tal_ssize_t basicsize = sizeof(TalObject);
        TalTypeObject *tp = Tal_TYPE(obj);
        if (tp->tp_dictoffset > 0) basicsize += sizeof(TalObject *);
        if (tp->tp_weaklistoffset > 0) basicsize += sizeof(TalObject *);
        basicsize += nslots * (Tal_ssize_t)sizeof(TalObject *);
        if (tp->tp_basicsize > basicsize) {
            Tal_DECREF(slotnames);
            Tal_DECREF(state);
            TalErr_Format(TalExc_TypeError, "cannot pickle '%.200s' object", tp->tp_name);
            return nullptr;
        }
    }
    if (nslots > 0) {
        TalObject *slots = TalDict_New();
        if (slots == nullptr) {
            Tal_DECREF(slotnames);
            Tal_DECREF(state);
            return nullptr;
        }
        for (Tal_ssize_t i = 0; i < nslots; i++) {
            TalObject *name = TalList_GET_ITEM(slotnames, i);
            TalObject *value = nullptr;
            if (TalObject_GetOptionalAttr(obj, name, &value) < 0 ||
                (value != nullptr && TalDict_SetItem(slots, name, value) < 0)) {
                Tal_XDECREF(value);
                Tal_DECREF(slots);
                Tal_DECREF(slotnames);
                Tal_DECREF(state);
                return nullptr;
            }
            Tal_XDECREF(value);
        }
        if (TalDict_GET_SIZE(slots) > 0) {
            TalObject *pair = TalTuple_Pack(2, state, slots);
            Tal_DECREF(state);
            state = pair;
        }
        Tal_DECREF(slots);
    }
    Tal_DECREF(slotnames);
    return state;
}

TalObject *object_getstate_method(TalObject *self, TalObject *) { return object_getstate_default(self, false); }

/* obj.__getstate__(), taking the default shortcut when it is not overridden. */
TalObject *object_getstate(TalObject *obj, bool required) {
    TalObject *getstate = TalObject_GetAttr(obj, TAL_ID(__getstate__));
    if (getstate == nullptr) return nullptr;
    TalObject *state;
    if (TalCFunction_Check(getstate) && TalCFunction_GetSelf(getstate) == obj &&
        TalCFunction_GetFunction(getstate) == (TalCFunction)object_getstate_method) {
        state = object_getstate_default(obj, required);
    } else {
        state = TalObject_CallNoArgs(getstate);
    }
    Tal_DECREF(getstate);
    return state;
}

/* (args, kwargs) from __getnewargs_ex__ or __getnewargs__. */
int object_getnewargs(TalObject *obj, TalObject **args, TalObject **kwargs) {
    *args = *kwargs = nullptr;
    TalObject *getnewargs_ex = _TalObject_LookupSpecial(obj, TAL_ID(__getnewargs_ex__));
    if (getnewargs_ex != nullptr) {
        TalObject *newargs = TalObject_CallNoArgs(getnewargs_ex);
        Tal_DECREF(getnewargs_ex);
        if (newargs == nullptr) return -1;
        if (!TalTuple_Check(newargs)) {
            TalErr_Format(TalExc_TypeError, "__getnewargs_ex__ should return a tuple, not '%.200s'",
                          Tal_TYPE(newargs)->tp_name);
            Tal_DECREF(newargs);
            return -1;
        }
        if (TalTuple_GET_SIZE(newargs) != 2) {
            TalErr_Format(TalExc_ValueError, "__getnewargs_ex__ should return a tuple of length 2, not %zd",
                          TalTuple_GET_SIZE(newargs));
            Tal_DECREF(newargs);
            return -1;
        }
        *args = Tal_NewRef(TalTuple_GET_ITEM(newargs, 0));
        *kwargs = Tal_NewRef(TalTuple_GET_ITEM(newargs, 1));
        Tal_DECREF(newargs);
        if (!TalTuple_Check(*args)) {
            TalErr_Format(TalExc_TypeError,
                          "first item of the tuple returned by __getnewargs_ex__ must be a tuple, not '%.200s'",
                          Tal_TYPE(*args)->tp_name);
            Tal_CLEAR(*args);
            Tal_CLEAR(*kwargs);
            return -1;
        }
        if (!TalDict_Check(*kwargs)) {
            TalErr_Format(TalExc_TypeError,
                          "second item of the tuple returned by __getnewargs_ex__ must be a dict, not '%.200s'",
                          Tal_TYPE(*kwargs)->tp_name);
            Tal_CLEAR(*args);
            Tal_CLEAR(*kwargs);
            return -1;
        }
        return 0;
    }
    if (TalErr_Occurred()) return -1;
    TalObject *getnewargs = _TalObject_LookupSpecial(obj, TAL_ID(__getnewargs__));
    if (getnewargs != nullptr) {
        *args = TalObject_CallNoArgs(getnewargs);
        Tal_DECREF(getnewargs);
        if (*args == nullptr) return -1;
        if (!TalTuple_Check(*args)) {
            TalErr_Format(TalExc_TypeError, "__getnewargs__ should return a tuple, not '%.200s'",
                          Tal_TYPE(*args)->tp_name);
            Tal_CLEAR(*args);
            return -1;
        }
        return 0;
    }
    return TalErr_Occurred() ? -1 : 0;
}

int object_getitems(TalObject *obj, TalObject **listitems, TalObject **dictitems) {
    *listitems = *dictitems = nullptr;
    if (TalList_Check(obj)) {
        *listitems = TalObject_GetIter(obj);
        if (*listitems == nullptr) return -1;
    } else {
        *listitems = Tal_NewRef(Tal_None);
    }
    if (TalDict_Check(obj)) {
        TalObject *items = TalObject_CallMethodNoArgs(obj, TAL_ID(items));
        if (items == nullptr) {
            Tal_CLEAR(*listitems);
            return -1;
        }
        *dictitems = TalObject_GetIter(items);
        Tal_DECREF(items);
        if (*dictitems == nullptr) {
            Tal_CLEAR(*listitems);
            return -1;
        }
    } else {
        *dictitems = Tal_NewRef(Tal_None);
    }
    return 0;
}

TalObject *object_reduce_newobj(TalObject *obj) {
    if (Tal_TYPE(obj)->tp_new == nullptr) {
        TalErr_Format(TalExc_TypeError, "cannot pickle '%.200s' object", Tal_TYPE(obj)->tp_name);
        return nullptr;
    }
    TalObject *args, *kwargs;
    if (object_getnewargs(obj, &args, &kwargs) < 0) return nullptr;
    TalObject *copyreg = object_import_copyreg();
    if (copyreg == nullptr) {
        Tal_XDECREF(args);
        Tal_XDECREF(kwargs);
        return nullptr;
    }
    bool hasargs = args != nullptr;
    TalObject *newobj, *newargs;
    if (kwargs == nullptr || TalDict_GET_SIZE(kwargs) == 0) {
        newobj = TalObject_GetAttr(copyreg, TAL_ID(__newobj__));
        Tal_DECREF(copyreg);
        if (newobj == nullptr) {
            Tal_XDECREF(args);
            Tal_XDECREF(kwargs);
            return nullptr;
        }
        Tal_ssize_t n = args ? TalTuple_GET_SIZE(args) : 0;
        newargs = TalTuple_New(n + 1);
        if (newargs == nullptr) {
            Tal_XDECREF(args);
            Tal_XDECREF(kwargs);
            Tal_DECREF(newobj);
            return nullptr;
        }
        TalTuple_SET_ITEM(newargs, 0, Tal_NewRef(Tal_TYPE(obj)));
        for (Tal_ssize_t i = 0; i < n; i++) {
            TalTuple_SET_ITEM(newargs, i + 1, Tal_NewRef(TalTuple_GET_ITEM(args, i)));
        }
        Tal_XDECREF(args);
    } else {
        newobj = TalObject_GetAttr(copyreg, TAL_ID(__newobj_ex__));
        Tal_DECREF(copyreg);
        if (newobj == nullptr) {
            Tal_DECREF(args);
            Tal_DECREF(kwargs);
            return nullptr;
        }
        newargs = TalTuple_Pack(3, (TalObject *)Tal_TYPE(obj), args, kwargs);
        Tal_DECREF(args);
        if (newargs == nullptr) {
            Tal_DECREF(kwargs);
            Tal_DECREF(newobj);
            return nullptr;
        }
    }
    Tal_XDECREF(kwargs);
    TalObject *state = object_getstate(obj, !hasargs && !TalList_Check(obj) && !TalDict_Check(obj));
    if (state == nullptr) {
        Tal_DECREF(newobj);
        Tal_DECREF(newargs);
        return nullptr;
    }
    TalObject *listitems, *dictitems;
    if (object_getitems(obj, &listitems, &dictitems) < 0) {
        Tal_DECREF(newobj);
        Tal_DECREF(newargs);
        Tal_DECREF(state);
        return nullptr;
    }
    TalObject *result = TalTuple_Pack(5, newobj, newargs, state, listitems, dictitems);
    Tal_DECREF(newobj);
    Tal_DECREF(newargs);
    Tal_DECREF(state);
    Tal_DECREF(listitems);
    Tal_DECREF(dictitems);
    return result;
}

TalObject *object_common_reduce(TalObject *self, int proto) {
    if (proto >= 2) {
        return object_reduce_newobj(self);
    }
    TalObject *copyreg = object_import_copyreg();
    if (copyreg == nullptr) return nullptr;
    TalObject *func = TalObject_GetAttr(copyreg, TAL_ID(_reduce_ex));
    Tal_DECREF(copyreg);
    if (func == nullptr) return nullptr;
    TalObject *proto_obj = TalLong_FromLong(proto);
    TalObject *res = proto_obj ? TalObject_CallFunctionObjArgs(func, self, proto_obj, nullptr) : nullptr;
    Tal_XDECREF(proto_obj);
    Tal_DECREF(func);
    return res;
}

TalObject *object_reduce(TalObject *self, TalObject *) { return object_common_reduce(self, 0); }

TalObject *object_reduce_ex(TalObject *self, TalObject *arg) {
    if (!TalLong_Check(arg)) {
        TalErr_Format(TalExc_TypeError, "'%.200s' object cannot be interpreted as an integer",
                      Tal_TYPE(arg)->tp_name);
        return nullptr;
    }
    int protocol = TalLong_AsInt(arg);
    if (protocol == -1 && TalErr_Occurred()) return nullptr;
    TalObject *reduce = nullptr;
    if (TalObject_GetOptionalAttr(self, TAL_ID(__reduce__), &reduce) < 0) return nullptr;
    if (reduce != nullptr) {
        /* An overridden __reduce__ wins over the default reduction. */
        TalObject *cls_reduce = TalObject_GetAttr((TalObject *)Tal_TYPE(self), TAL_ID(__reduce__));
        if (cls_reduce == nullptr) {
            Tal_DECREF(reduce);
            return nullptr;
        }
        TalObject *obj_reduce = TalDict_GetItemWithError(TalBaseObject_Type.tp_dict, TAL_ID(__reduce__));
        bool override = cls_reduce != obj_reduce;
        Tal_DECREF(cls_reduce);
        if (override) {
            TalObject *res = TalObject_CallNoArgs(reduce);
            Tal_DECREF(reduce);
            return res;
        }
        Tal_DECREF(reduce);
    }
    return object_common_reduce(self, protocol);
}

TalObject *object_subclasshook(TalObject *, TalObject *) { return Tal_NewRef(Tal_NotImplemented); }

TalObject *object_init_subclass(TalObject *, TalObject *) { return Tal_NewRef(Tal_None); }

TalObject *object_format(TalObject *self, TalObject *format_spec) {
    if (!TalUnicode_Check(format_spec)) {
        TalErr_Format(TalExc_TypeError, "__format__() argument must be str, not %.200s",
                      Tal_TYPE(format_spec)->tp_name);
        return nullptr;
    }
    if (TalUnicode_GET_LENGTH(format_spec) > 0) {
        TalErr_Format(TalExc_TypeError, "unsupported format string passed to %.200s.__format__",
                      Tal_TYPE(self)->tp_name);
        return nullptr;
    }
    return TalObject_Str(self);
}

TalObject *object_sizeof(TalObject *self, TalObject *) {
    Tal_ssize_t res = 0;
    Tal_ssize_t isize = Tal_TYPE(self)->tp_itemsize;
    if (isize > 0) {
        Tal_ssize_t n = Tal_SIZE(self);
        res = (n < 0 ? -n : n) * isize;
    }
    res += Tal_TYPE(self)->tp_basicsize;
    return TalLong_FromSsize_t(res);
}

TalObject *object_dir(TalObject *self, TalObject *) {
    TalObject *dict = nullptr;
    if (TalObject_GetOptionalAttr(self, TAL_ID(__dict__), &dict) < 0) return nullptr;
    if (dict == nullptr || !TalDict_Check(dict)) {
        Tal_XSETREF(dict, TalDict_New());
    } else {
        Tal_SETREF(dict, TalDict_Copy(dict));
    }
    if (dict == nullptr) return nullptr;
    TalObject *itsclass = nullptr;
    TalObject *result = nullptr;
    if (TalObject_GetOptionalAttr(self, TAL_ID(__class__), &itsclass) >= 0) {
        if (itsclass == nullptr || type_merge_class_dict(dict, itsclass) == 0) {
            result = TalDict_Keys(dict);
        }
    }
    Tal_XDECREF(itsclass);
    Tal_DECREF(dict);
    return result;
}

TalMethodDef object_methods[] = {
    {"__reduce_ex__", _TalCFunction_CAST(object_reduce_ex), METH_O,
     "__reduce_ex__($self, protocol, /)\n--\n\nHelper for pickle."},
    {"__reduce__", _TalCFunction_CAST(object_reduce), METH_NOARGS,
     "__reduce__($self, /)\n--\n\nHelper for pickle."},
    {"__getstate__", _TalCFunction_CAST(object_getstate_method), METH_NOARGS,
     "__getstate__($self, /)\n--\n\nHelper for pickle."},
    {"__subclasshook__", _TalCFunction_CAST(object_subclasshook), METH_CLASS | METH_O,
     "__subclasshook__($cls, subclass, /)\n--\n\nAbstract classes can override this to customize issubclass()."},
    {"__init_subclass__", _TalCFunction_CAST(object_init_subclass), METH_CLASS | METH_NOARGS,
     "__init_subclass__($cls, /)\n--\n\nThis method is called when a class is subclassed."},
    {"__format__", _TalCFunction_CAST(object_format), METH_O,
     "__format__($self, format_spec, /)\n--\n\nDefault object formatter."},
    {"__sizeof__", _TalCFunction_CAST(object_sizeof), METH_NOARGS,
     "__sizeof__($self, /)\n--\n\nSize of object in memory, in bytes."},
    {"__dir__", _TalCFunction_CAST(object_dir), METH_NOARGS,
     "__dir__($self, /)\n--\n\nDefault dir() implementation."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

TalTypeObject TalBaseObject_Type = {
    .ob_base = TalVarObject_HEAD_INIT(&TalType_Type, 0),
    .tp_name = "object",
    .tp_basicsize = sizeof(TalObject),
    .tp_dealloc = object_dealloc,
    .tp_repr = object_repr,
    .tp_hash = TalObject_GenericHash,
    .tp_str = object_str,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_setattro = TalObject_GenericSetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE,
    .tp_doc = "object()\n--\n\nThe base class of the class hierarchy.\n\n"
              "When called, it accepts no arguments and returns a new featureless\n"
              "instance that has no instance attributes and cannot be given any.\n",
    .tp_richcompare = object_richcompare,
    .tp_methods = object_methods,
    .tp_getset = object_getsets,
    .tp_init = _TalObject_BaseInit,
    .tp_alloc = TalType_GenericAlloc,
    .tp_new = _TalObject_BaseNew,
    .tp_free = TalObject_Free,
};

/* ---- start-up of the area ------------------------------------------------------------------ */

int _TalCore_InitTypes(void) {
    if (_TalCore_InitIds() < 0 || _TalCore_InitSlotNames() < 0) {
        return -1;
    }
    static TalTypeObject *const core_types[] = {
        &TalBaseObject_Type, &TalType_Type, &_TalNone_Type, &_TalNotImplemented_Type, &TalEllipsis_Type,
    };
    for (TalTypeObject *t : core_types) {
        if (TalType_Ready(t) < 0) return -1;
    }
    return _TalCore_InitDescrTypes();
}

void _TalCore_Fini(void) {
    _TalCore_FiniObjects();
    _TalGC_Fini();
}

int _TalType_IsTpNewWrapper(TalObject *descr) {
    return TalCFunction_Check(descr) && TalCFunction_GetFunction(descr) == _TalCFunction_CAST(type_tp_new_wrapper);
}

/* A heap type shared by every interpreter is made immortal, so that the
   instances made in each do not count it. (What its dict holds stays
   counted: the type is cleared at finalisation.) */
void _TalType_SetShared(TalTypeObject *type) {
    if (!_Tal_IsImmortal((TalObject *)type)) _Tal_SetImmortal((TalObject *)type);
}

/* The built-in static types, once they are all ready, with what their
   dicts hold: never counted, interpreters with runtime locks of their own
   use them at the same time. Their version tags are given here too, while
   one thread runs, so that no lookup writes a shared type later. */
void _TalType_ImmortalizeStaticBuiltins(void) {
    for (TalTypeObject *type : type_static_builtins) {
        type_immortalize_held(type);
        type_assign_version(type);
    }
    static_types_shared = true;
}
