/* Thread-local objects of the native _thread module (_thread._local,
   threading.local). Each thread sees its own attribute dict: it lives in the
   thread state's dict under a key unique to the local object, so it goes
   away with the thread; the object's dealloc removes its key from every
   thread still running. A subclass's __init__ runs again, with the
   constructor's arguments, the first time another thread touches the
   object. Built into libtalvo3.14 with the rest of runtime/src/stdlib. */
#include "stdlib/_thread_impl.h"
#include "internal/state.h"
#include "internal/typeobject.h"

#include <cstddef>
#include <new>
#include <vector>

namespace {

struct LocalObject {
    TalObject_HEAD
    TalObject *key;  /* str, unique to this object */
    TalObject *args; /* constructor arguments, for __init__ in new threads */
    TalObject *kwargs;
    TalObject *dict; /* the dict of the thread that last used the object */
    TalObject *weakreflist;
};

LocalObject *as_local(TalObject *op) { return reinterpret_cast<LocalObject *>(op); }

/* The calling thread's dict of self, new when created is set (borrowed). */
TalObject *local_find(LocalObject *self, bool *created) {
    *created = false;
    TalObject *tdict = TalThreadState_GetDict();
    if (tdict == nullptr) {
        TalErr_SetString(TalExc_SystemError, "Couldn't get thread-state dictionary");
        return nullptr;
    }
    TalObject *ldict = TalDict_GetItemWithError(tdict, self->key);
    if (ldict != nullptr || TalErr_Occurred()) {
        return ldict;
    }
    ldict = TalDict_New();
    if (ldict == nullptr) {
        return nullptr;
    }
    int rc = TalDict_SetItem(tdict, self->key, ldict);
    Tal_DECREF(ldict);
    if (rc < 0) {
        return nullptr;
    }
    *created = true;
    return ldict;
}

/* Makes the calling thread's dict current; runs __init__ for a new one. */
TalObject *local_current_dict(TalObject *op) {
    LocalObject *self = as_local(op);
    bool created;
    TalObject *ldict = local_find(self, &created);
    if (ldict == nullptr) {
        return nullptr;
    }
    Tal_INCREF(ldict);
    Tal_XSETREF(self->dict, ldict);
    if (created && Tal_TYPE(op)->tp_init != TalBaseObject_Type.tp_init) {
        TalObject *init = TalObject_GetAttrString((TalObject *)Tal_TYPE(op), "__init__");
        TalObject *result = nullptr;
        if (init != nullptr) {
            TalObject *args = TalTuple_New(TalTuple_GET_SIZE(self->args) + 1);
            if (args != nullptr) {
                TalTuple_SET_ITEM(args, 0, Tal_NewRef(op));
                for (Tal_ssize_t i = 0; i < TalTuple_GET_SIZE(self->args); i++) {
                    TalTuple_SET_ITEM(args, i + 1, Tal_NewRef(TalTuple_GET_ITEM(self->args, i)));
                }
                result = TalObject_Call(init, args, self->kwargs);
                Tal_DECREF(args);
            }
            Tal_DECREF(init);
        }
        if (result == nullptr) {
            /* Leave no half-made dict behind for the next access. */
            TalObject *tdict = TalThreadState_GetDict();
            if (tdict != nullptr) {
                TalObject *exc = TalErr_GetRaisedException();
                if (TalDict_DelItem(tdict, self->key) < 0) {
                    TalErr_Clear();
                }
                TalErr_SetRaisedException(exc);
            }
            return nullptr;
        }
        Tal_DECREF(result);
    }
    return self->dict;
}

TalObject *local_new(TalTypeObject *type, TalObject *args, TalObject *kwargs) {
    bool has_args = TalTuple_GET_SIZE(args) != 0 || (kwargs != nullptr && TalDict_GET_SIZE(kwargs) != 0);
    if (has_args && type->tp_init == TalBaseObject_Type.tp_init) {
        TalErr_SetString(TalExc_TypeError, "Initialization arguments are not supported");
        return nullptr;
    }
    auto *self = as_local(type->tp_alloc(type, 0));
    if (self == nullptr) {
        return nullptr;
    }
    self->args = Tal_NewRef(args);
    self->kwargs = Tal_XNewRef(kwargs);
    self->key = TalUnicode_FromFormat("_thread._local.%p", (void *)self);
    if (self->key == nullptr) {
        Tal_DECREF(self);
        return nullptr;
    }
    /* The creating thread's dict, which the ordinary __init__ call fills. */
    bool created;
    TalObject *ldict = local_find(self, &created);
    if (ldict == nullptr) {
        Tal_DECREF(self);
        return nullptr;
    }
    self->dict = Tal_NewRef(ldict);
    return (TalObject *)self;
}

int local_traverse(TalObject *op, visitproc visit, void *arg) {
    LocalObject *self = as_local(op);
    Tal_VISIT(Tal_TYPE(op));
    Tal_VISIT(self->args);
    Tal_VISIT(self->kwargs);
    Tal_VISIT(self->dict);
    return 0;
}

/* Removes self's dict from every thread of the interpreter. The list of
   thread states changes under the interpreters mutex (new threads join it
   without the runtime lock), so the dicts are gathered under that mutex
   and emptied of self's entry after it is released. */
void local_forget_everywhere(LocalObject *self) {
    if (self->key == nullptr) {
        return;
    }
    TalInterpreterState *interp = _TalInterpreterState_GET();
    std::vector<TalObject *> dicts;
    pthread_mutex_lock(&_TalRuntime.interpreters_mutex);
    for (TalThreadState *ts = interp->threads_head; ts != nullptr; ts = ts->next) {
        if (ts->dict == nullptr) {
            continue;
        }
        try {
            dicts.push_back(ts->dict);
        } catch (const std::bad_alloc &) {
            break; /* the rest go away with their threads */
        }
        Tal_INCREF(ts->dict);
    }
    pthread_mutex_unlock(&_TalRuntime.interpreters_mutex);
    TalObject *exc = TalErr_GetRaisedException();
    for (TalObject *dict : dicts) {
        if (TalDict_Pop(dict, self->key, nullptr) < 0) {
            TalErr_Clear();
        }
        Tal_DECREF(dict);
    }
    TalErr_SetRaisedException(exc);
}

int local_clear(TalObject *op) {
    LocalObject *self = as_local(op);
    Tal_CLEAR(self->args);
    Tal_CLEAR(self->kwargs);
    Tal_CLEAR(self->dict);
    local_forget_everywhere(self);
    return 0;
}

void local_dealloc(TalObject *op) {
    LocalObject *self = as_local(op);
    TalTypeObject *type = Tal_TYPE(op);
    TalObject_GC_UnTrack(op);
    if (self->weakreflist != nullptr) {
        TalObject_ClearWeakRefs(op);
    }
    local_clear(op);
    Tal_CLEAR(self->key);
    type->tp_free(op);
    Tal_DECREF(type);
}

TalObject *local_getattro(TalObject *op, TalObject *name) {
    TalObject *ldict = local_current_dict(op);
    if (ldict == nullptr) {
        return nullptr;
    }
    if (TalUnicode_Check(name) && TalUnicode_CompareWithASCIIString(name, "__dict__") == 0) {
        return Tal_NewRef(ldict);
    }
    return _TalObject_GenericGetAttrWithDict(op, name, ldict, 0);
}

int local_setattro(TalObject *op, TalObject *name, TalObject *value) {
    TalObject *ldict = local_current_dict(op);
    if (ldict == nullptr) {
        return -1;
    }
    if (TalUnicode_Check(name) && TalUnicode_CompareWithASCIIString(name, "__dict__") == 0) {
        TalErr_Format(TalExc_AttributeError, "'%.100s' object attribute '__dict__' is read-only",
                      Tal_TYPE(op)->tp_name);
        return -1;
    }
    return _TalObject_GenericSetAttrWithDict(op, name, value, ldict);
}

TalMemberDef local_members[] = {
    {"__weaklistoffset__", Tal_T_TALSSIZET, offsetof(LocalObject, weakreflist), Tal_READONLY, nullptr},
    {"__dictoffset__", Tal_T_TALSSIZET, offsetof(LocalObject, dict), Tal_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

TalType_Slot local_slots[] = {
    {Tal_tp_new, (void *)local_new},
    {Tal_tp_dealloc, (void *)local_dealloc},
    {Tal_tp_traverse, (void *)local_traverse},
    {Tal_tp_clear, (void *)local_clear},
    {Tal_tp_getattro, (void *)local_getattro},
    {Tal_tp_setattro, (void *)local_setattro},
    {Tal_tp_members, local_members},
    {Tal_tp_doc, (void *)"Thread-local data: each thread sees its own attributes."},
    {0, nullptr},
};

}  // namespace

TalType_Spec thread_local_spec = {
    "_thread._local", sizeof(LocalObject), 0, Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_HAVE_GC,
    local_slots,
};
