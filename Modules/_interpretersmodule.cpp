/* _interpreters: creating, inspecting, running code in and destroying the
   sub-interpreters of this process, over the runtime's cross-interpreter
   services. Code and calls travel to the other interpreter as
   cross-interpreter data; what the code raised there comes back as an
   exception snapshot, not as an exception here. A memoryview sent to
   another interpreter keeps its buffer exported in the sending one and is
   released there (in the main interpreter once the sender has ended).
   Built by Modules/cmake/_interpreters.cmake. */
#include "Tal.h"
#include "talinterp.h"

#include <cstring>

namespace {

static_assert(sizeof(Tal_buffer) == 80, "a shared memoryview block holds an 80-byte view");

constexpr long kWhenceStdlib = _TalInterpreterState_WHENCE_STDLIB;

struct ModuleState {
    TalTypeObject *XIBufferViewType;
};

ModuleState *module_state(TalObject *module) { return static_cast<ModuleState *>(TalModule_GetState(module)); }

/* ---- memoryviews shared across interpreters ---------------------------- */

/* The copy of the sender's view and the id of the interpreter that owns
   the exported buffer. */
struct XIBufferViewObject {
    TalObject_HEAD
    Tal_buffer *view;
    int64_t interpid;
};

/* The shared data of a memoryview's record: the view exported in the
   sender, and whether a receiver has taken it over. */
struct SharedBuffer {
    Tal_buffer view;
    int used;
};

static_assert(sizeof(SharedBuffer) == 88, "the shared block is 88 bytes");

void xibufferview_dealloc(TalObject *op) {
    auto *self = reinterpret_cast<XIBufferViewObject *>(op);
    if (self->view != nullptr) {
        TalInterpreterState *interp = _TalInterpreterState_LookUpID(self->interpid);
        if (interp == nullptr) {
            /* The owner has ended with the buffer still exported: what it
               left is released in the main interpreter, whose lock every
               such release takes in turn, and the ended allocator goes
               with its last block. */
            TalErr_Clear();
            interp = TalInterpreterState_Main();
        }
        if (_TalBuffer_ReleaseInInterpreterAndRawFree(interp, self->view) < 0) {
            TalErr_Clear();
        }
        self->view = nullptr;
    }
    TalTypeObject *type = Tal_TYPE(op);
    type->tp_free(op);
    Tal_DECREF(type);
}

int xibufferview_getbuf(TalObject *op, Tal_buffer *view, int Tal_UNUSED(flags)) {
    auto *self = reinterpret_cast<XIBufferViewObject *>(op);
    *view = *self->view;
    view->obj = Tal_NewRef(op);
    view->internal = nullptr;
    return 0;
}

TalType_Slot xibufferview_slots[] = {
    {Tal_tp_dealloc, (void *)xibufferview_dealloc},
    {Tal_bf_getbuffer, (void *)xibufferview_getbuf},
    {0, nullptr},
};

TalType_Spec xibufferview_spec = {
    "_interpreters.CrossInterpreterBufferView",
    sizeof(XIBufferViewObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_IMMUTABLETYPE | Tal_TPFLAGS_DISALLOW_INSTANTIATION,
    xibufferview_slots,
};

static_assert(sizeof(XIBufferViewObject) == 32, "basic size of CrossInterpreterBufferView");

TalTypeObject *receiving_buffer_view_type() {
    TalObject *name = TalUnicode_FromString("_interpreters");
    if (name == nullptr) {
        return nullptr;
    }
    TalObject *module = TalImport_GetModule(name);
    if (module == nullptr && !TalErr_Occurred()) {
        module = TalImport_Import(name);
    }
    Tal_DECREF(name);
    if (module == nullptr) {
        return nullptr;
    }
    ModuleState *state = TalModule_Check(module) ? module_state(module) : nullptr;
    TalTypeObject *type = state != nullptr ? state->XIBufferViewType : nullptr;
    Tal_DECREF(module);  // the module table keeps it, and the type with it
    if (type == nullptr && !TalErr_Occurred()) {
        TalErr_SetString(TalExc_RuntimeError, "_interpreters is not the module of this interpreter");
    }
    return type;
}

TalObject *memoryview_from_shared(_TalXIData_t *data) {
    auto *shared = static_cast<SharedBuffer *>(data->data);
    TalTypeObject *type = receiving_buffer_view_type();
    if (type == nullptr) {
        return nullptr;
    }
    auto *copy = static_cast<Tal_buffer *>(TalMem_RawMalloc(sizeof(Tal_buffer)));
    if (copy == nullptr) {
        return TalErr_NoMemory();
    }
    *copy = shared->view;
    auto *self = reinterpret_cast<XIBufferViewObject *>(TalType_GenericAlloc(type, 0));
    if (self == nullptr) {
        TalMem_RawFree(copy);
        return nullptr;
    }
    self->view = copy;
    self->interpid = data->interpid;
    TalObject *view = TalMemoryView_FromObject(reinterpret_cast<TalObject *>(self));
    Tal_DECREF(self);
    if (view == nullptr) {
        return nullptr;
    }
    shared->used = 1;
    return view;
}

/* Runs in the owning interpreter. */
void free_shared_buffer(void *data) {
    auto *shared = static_cast<SharedBuffer *>(data);
    if (!shared->used) {
        TalBuffer_Release(&shared->view);
    }
    TalMem_RawFree(shared);
}

int share_memoryview(TalThreadState *Tal_UNUSED(tstate), TalObject *obj, _TalXIData_t *data) {
    auto *shared = static_cast<SharedBuffer *>(TalMem_RawCalloc(1, sizeof(SharedBuffer)));
    if (shared == nullptr) {
        TalErr_NoMemory();
        return -1;
    }
    if (TalObject_GetBuffer(obj, &shared->view, TalBUF_FULL_RO) < 0) {
        TalMem_RawFree(shared);
        return -1;
    }
    _TalXIData_Init(data, TalInterpreterState_Get(), shared, nullptr, memoryview_from_shared);
    data->free = free_shared_buffer;
    return 0;
}

/* ---- configurations ------------------------------------------------------ */

int init_named_config(TalInterpreterConfig *config, const char *name) {
    static const struct {
        const char *name;
        TalInterpreterConfig values;
    } presets[] = {
        {"", _TalInterpreterConfig_INIT},         {"default", _TalInterpreterConfig_INIT},
        {"isolated", _TalInterpreterConfig_INIT}, {"legacy", _TalInterpreterConfig_LEGACY_INIT},
        {"empty", {0, 0, 0, 0, 0, 0, 0}},
    };
    if (name == nullptr) {
        name = "";
    }
    for (const auto &preset : presets) {
        if (std::strcmp(preset.name, name) == 0) {
            *config = preset.values;
            return 0;
        }
    }
    TalErr_Format(TalExc_ValueError, "unsupported config name '%s'", name);
    return -1;
}

TalObject *config_as_namespace(TalInterpreterConfig *config) {
    TalObject *dict = _TalInterpreterConfig_AsDict(config);
    if (dict == nullptr) {
        return nullptr;
    }
    TalObject *ns = _TalNamespace_New(dict);
    Tal_DECREF(dict);
    return ns;
}

int config_from_object(TalObject *arg, TalInterpreterConfig *config) {
    if (arg == nullptr || arg == Tal_None) {
        return init_named_config(config, nullptr);
    }
    if (TalUnicode_Check(arg)) {
        const char *name = TalUnicode_AsUTF8(arg);
        return name == nullptr ? -1 : init_named_config(config, name);
    }
    TalObject *dict = nullptr;
    if (TalObject_GetOptionalAttrString(arg, "__dict__", &dict) < 0) {
        return -1;
    }
    if (dict == nullptr) {
        TalErr_Format(TalExc_TypeError, "bad config %R", arg);
        return -1;
    }
    int rc = _TalInterpreterConfig_InitFromDict(config, dict);
    Tal_DECREF(dict);
    return rc;
}

/* ---- which interpreter ---------------------------------------------------- */

TalInterpreterState *resolve_interpreter(TalObject *idobj, int restricted, int reqready, const char *op) {
    TalInterpreterState *interp = idobj == nullptr || idobj == Tal_None
                                      ? TalInterpreterState_Get()
                                      : _TalInterpreterState_LookUpIDObject(idobj);
    if (interp == nullptr) {
        return nullptr;
    }
    bool current = idobj == nullptr || idobj == Tal_None;
    if (reqready && !_TalInterpreterState_IsReady(interp)) {
        if (current) {
            TalErr_Format(_TalExc_InterpreterError, "cannot %s current interpreter (not ready)", op);
        } else {
            TalErr_Format(_TalExc_InterpreterError, "cannot %s interpreter %R (not ready)", op, idobj);
        }
        return nullptr;
    }
    if (restricted && _TalInterpreterState_GetWhence(interp) != kWhenceStdlib) {
        if (current) {
            TalErr_Format(_TalExc_InterpreterError, "cannot %s unrecognized current interpreter", op);
        } else {
            TalErr_Format(_TalExc_InterpreterError, "cannot %s unrecognized interpreter %R", op, idobj);
        }
        return nullptr;
    }
    return interp;
}

TalObject *id_and_whence(TalInterpreterState *interp) {
    TalObject *id = _TalInterpreterState_GetIDObject(interp);
    if (id == nullptr) {
        return nullptr;
    }
    TalObject *pair = Tal_BuildValue("(Nl)", id, _TalInterpreterState_GetWhence(interp));
    return pair;
}

/* ---- running code elsewhere ------------------------------------------------ */

struct CallRecord {
    _TalXIData_t func;
    _TalXIData_t *args;
    _TalXIData_t *kwargs;
};

void clear_call(CallRecord *call) {
    _TalXIData_Clear(nullptr, &call->func);
    if (call->args != nullptr) {
        _TalXIData_Clear(nullptr, call->args);
        _TalXIData_Free(call->args);
        call->args = nullptr;
    }
    if (call->kwargs != nullptr) {
        _TalXIData_Clear(nullptr, call->kwargs);
        _TalXIData_Free(call->kwargs);
        call->kwargs = nullptr;
    }
}

/* Only a not-shareable error is relabelled; its original becomes the cause. */
void wrap_not_shareable(TalThreadState *tstate, const char *label) {
    TalObject *type = _TalXIData_GetNotShareableErrorType(tstate);
    if (type == nullptr || !TalErr_ExceptionMatches(type)) {
        return;
    }
    TalObject *cause = TalErr_GetRaisedException();
    _TalXIData_FormatNotShareableError(tstate, "%s not shareable", label);
    TalObject *exc = TalErr_GetRaisedException();
    TalException_SetCause(exc, cause);
    TalErr_SetRaisedException(exc);
}

/* Rebuilds and makes the call inside the visited interpreter; its result
   is preserved as "resobj". */
void call_in_visit(TalThreadState *tstate, _TalXI_session *session, CallRecord *call, _TalXI_failure *failure) {
    TalObject *func = nullptr, *args = nullptr, *kwargs = nullptr;
    const char *label = "func";
    func = _TalXIData_NewObject(&call->func);
    if (func != nullptr) {
        label = "args";
        args = call->args != nullptr ? _TalXIData_NewObject(call->args) : TalTuple_New(0);
    }
    if (args != nullptr && call->kwargs != nullptr) {
        label = "kwargs";
        kwargs = _TalXIData_NewObject(call->kwargs);
    }
    if (func == nullptr || args == nullptr || (call->kwargs != nullptr && kwargs == nullptr)) {
        wrap_not_shareable(tstate, label);
        _TalXI_InitFailure(failure, _TalXI_ERR_NO_MEMORY, nullptr);
        // The reason stays pending, so that the snapshot carries it back.
        (void)_TalXI_UnwrapNotShareableError(tstate, failure);
    } else {
        TalObject *res = TalObject_Call(func, args, kwargs);
        if (res != nullptr) {
            (void)_TalXI_Preserve(session, "resobj", res, failure);
            Tal_DECREF(res);
        }
    }
    Tal_XDECREF(func);
    Tal_XDECREF(args);
    Tal_XDECREF(kwargs);
}

void script_in_visit(_TalXI_session *session, _TalXIData_t *script, _TalXI_failure *failure) {
    TalObject *ns = _TalXI_GetMainNamespace(session, failure);
    if (ns == nullptr) {
        return;
    }
    TalObject *code = _TalXIData_NewObject(script);
    if (code == nullptr) {
        _TalXI_InitFailure(failure, _TalXI_ERR_NOT_SHAREABLE, nullptr);
        return;
    }
    TalObject *res = TalEval_EvalCode(code, ns, ns);
    if (res == nullptr) {
        _TalXI_InitFailure(failure, _TalXI_ERR_UNCAUGHT_EXCEPTION, nullptr);
    }
    Tal_XDECREF(res);
    Tal_DECREF(code);
}

/* 0 when the code ran (p_result: the call's result), -1 with p_excinfo set
   when it raised there, -1 with an exception pending when it failed here. */
int run_in_interpreter(TalThreadState *tstate, TalInterpreterState *interp, _TalXIData_t *script, CallRecord *call,
                       TalObject *shared, TalObject **p_result, TalObject **p_excinfo) {
    _TalXI_failure *failure = _TalXI_NewFailure();
    if (failure == nullptr) {
        return -1;
    }
    _TalXI_session *session = _TalXI_NewSession();
    if (session == nullptr) {
        _TalXI_FreeFailure(failure);
        return -1;
    }
    _TalXI_session_result result = {nullptr, nullptr, nullptr};
    if (_TalXI_Enter(session, interp, shared, &result) < 0) {
        _TalXI_FreeSession(session);
        _TalXI_FreeFailure(failure);
        return -1;
    }
    if (script != nullptr) {
        script_in_visit(session, script, failure);
    } else if (call != nullptr) {
        call_in_visit(tstate, session, call, failure);
    }
    int rc = _TalXI_Exit(session, failure, &result);
    _TalXI_FreeSession(session);
    _TalXI_FreeFailure(failure);
    if (TalErr_Occurred()) {
        _TalXI_ClearResult(&result);
        return rc < 0 ? rc : -1;
    }
    if (rc < 0) {
        if (p_excinfo != nullptr) {
            *p_excinfo = Tal_XNewRef(result.excinfo);
        }
        _TalXI_ClearResult(&result);
        return -1;
    }
    if (p_result != nullptr) {
        TalObject *res = _TalXI_GetPreserved(&result, "resobj");
        /* Borrowed from the result, which is cleared below. */
        *p_result = Tal_XNewRef(res);
        if (res == nullptr && TalErr_Occurred()) {
            _TalXI_ClearResult(&result);
            return -1;
        }
    }
    _TalXI_ClearResult(&result);
    return 0;
}

/* The shared tail of exec, run_string and run_func. */
TalObject *run_script(TalObject *idobj, TalObject *code, TalObject *shared, int restricted, const char *op) {
    TalInterpreterState *interp = resolve_interpreter(idobj, restricted, 1, op);
    if (interp == nullptr) {
        return nullptr;
    }
    TalThreadState *tstate = TalThreadState_Get();
    _TalXIData_t script = {nullptr, nullptr, 0, nullptr, nullptr};
    if (_TalCode_GetScriptXIData(tstate, code, &script) < 0) {
        if (_TalXI_UnwrapNotShareableError(tstate, nullptr) < 0) {
            TalErr_Clear();
        }
        return nullptr;
    }
    TalObject *excinfo = nullptr;
    int rc = run_in_interpreter(tstate, interp, &script, nullptr, shared, nullptr, &excinfo);
    (void)_TalXIData_Release(&script);
    if (rc < 0) {
        if (excinfo == nullptr && !TalErr_Occurred()) {
            TalErr_SetString(TalExc_RuntimeError, "unresolved error");
        }
        return excinfo;
    }
    Tal_RETURN_NONE;
}

int capture_call(TalThreadState *tstate, TalObject *callable, TalObject *args, TalObject *kwargs,
                 CallRecord *call) {
    if (_TalFunction_GetXIData(tstate, callable, &call->func) < 0) {
        TalObject *first = TalErr_GetRaisedException();
        if (_TalPickle_GetXIData(tstate, callable, &call->func) < 0) {
            TalErr_Clear();
            TalErr_SetRaisedException(first);
            return -1;
        }
        Tal_DECREF(first);
    }
    struct {
        TalObject *value;
        Tal_ssize_t size;
        _TalXIData_t **slot;
    } parts[] = {
        {args, args != nullptr ? TalTuple_GET_SIZE(args) : 0, &call->args},
        {kwargs, kwargs != nullptr ? TalDict_GET_SIZE(kwargs) : 0, &call->kwargs},
    };
    for (auto &part : parts) {
        if (part.size == 0) {
            continue;
        }
        *part.slot = _TalXIData_New();
        if (*part.slot == nullptr ||
            _TalObject_GetXIData(tstate, part.value, _TalXIDATA_FULL_FALLBACK, *part.slot) < 0) {
            if (*part.slot != nullptr) {
                _TalXIData_Free(*part.slot);
                *part.slot = nullptr;
            }
            clear_call(call);
            return -1;
        }
    }
    return 0;
}

}  // namespace

/*[parser declaration]
module _interpreters
[end of parser declaration]*/

#include "clinic/_interpretersmodule.cpp.h"

/*[parser declaration]
_interpreters.new_config
    name: str(c_default="nullptr") = 'isolated'
    /
    **overrides: dict

new_config(name='isolated', /, **overrides) -> type.SimpleNamespace

Return a representation of a new interpreter configuration.

The name determines the initial values of the config.  Supported named
configs are: default, isolated, legacy, and empty.

Any keyword arguments are set on the corresponding config fields,
overriding the initial values.
[end of parser declaration]*/
static TalObject *_interpreters_new_config_impl(TalObject *Tal_UNUSED(module), const char *name,
                                                TalObject *overrides) {
    TalInterpreterConfig config;
    if (init_named_config(&config, name) < 0) {
        return nullptr;
    }
    if (overrides != nullptr && TalDict_GET_SIZE(overrides) > 0 &&
        _TalInterpreterConfig_UpdateFromDict(&config, overrides) < 0) {
        return nullptr;
    }
    return config_as_namespace(&config);
}

/*[parser declaration]
_interpreters.create
    config: object(c_default="nullptr") = None
    *
    reqrefs: bool = False

create([config], *, reqrefs=False) -> ID

Create a new interpreter and return a unique generated ID.

The caller is responsible for destroying the interpreter before exiting,
typically by using _interpreters.destroy().  This can be managed
automatically by passing "reqrefs=True" and then using _incref() and
_decref() appropriately.

"config" must be a valid interpreter config or the name of a
predefined config ("isolated" or "legacy").  The default
is "isolated".
[end of parser declaration]*/
static TalObject *_interpreters_create_impl(TalObject *Tal_UNUSED(module), TalObject *config_obj, int reqrefs) {
    TalInterpreterConfig config;
    if (config_from_object(config_obj, &config) < 0) {
        return nullptr;
    }
    long whence = kWhenceStdlib;
    TalInterpreterState *interp = _TalXI_NewInterpreter(&config, &whence, nullptr, nullptr);
    if (interp == nullptr) {
        TalObject *cause = TalErr_GetRaisedException();
        TalErr_SetString(_TalExc_InterpreterError, "interpreter creation failed");
        TalObject *exc = TalErr_GetRaisedException();
        TalException_SetCause(exc, cause);
        TalErr_SetRaisedException(exc);
        return nullptr;
    }
    TalObject *id = _TalInterpreterState_GetIDObject(interp);
    if (id == nullptr) {
        TalObject *exc = TalErr_GetRaisedException();
        _TalXI_EndInterpreter(interp, nullptr, nullptr);
        TalErr_SetRaisedException(exc);
        return nullptr;
    }
    if (reqrefs) {
        _TalInterpreterState_RequireIDRef(interp, 1);
    }
    return id;
}

/*[parser declaration]
_interpreters.destroy
    id: object
    *
    restrict: bool = False

destroy(id, *, restrict=False)

Destroy the identified interpreter.

Attempting to destroy the current interpreter raises InterpreterError.
So does an unrecognized ID.
[end of parser declaration]*/
static TalObject *_interpreters_destroy_impl(TalObject *Tal_UNUSED(module), TalObject *id, int restricted) {
    TalInterpreterState *interp = resolve_interpreter(id, restricted, 0, "destroy");
    if (interp == nullptr) {
        return nullptr;
    }
    if (interp == TalInterpreterState_Get()) {
        TalErr_SetString(_TalExc_InterpreterError, "cannot destroy the current interpreter");
        return nullptr;
    }
    if (interp == _TalInterpreterState_Main() || _TalInterpreterState_IsRunningMain(interp)) {
        TalErr_SetString(_TalExc_InterpreterError, "interpreter running");
        return nullptr;
    }
    _TalXI_EndInterpreter(interp, nullptr, nullptr);
    Tal_RETURN_NONE;
}

/*[parser declaration]
_interpreters.list_all
    *
    require_ready: bool = False

list_all() -> [(ID, whence)]

Return a list containing the ID of every existing interpreter.
[end of parser declaration]*/
static TalObject *_interpreters_list_all_impl(TalObject *Tal_UNUSED(module), int require_ready) {
    TalObject *ids = TalList_New(0);
    if (ids == nullptr) {
        return nullptr;
    }
    for (TalInterpreterState *interp = TalInterpreterState_Head(); interp != nullptr;
         interp = TalInterpreterState_Next(interp)) {
        if (require_ready && !_TalInterpreterState_IsReady(interp)) {
            continue;
        }
        TalObject *pair = id_and_whence(interp);
        if (pair == nullptr || TalList_Insert(ids, 0, pair) < 0) {
            Tal_XDECREF(pair);
            Tal_DECREF(ids);
            return nullptr;
        }
        Tal_DECREF(pair);
    }
    return ids;
}

/*[parser declaration]
_interpreters.get_current

get_current() -> (ID, whence)

Return the ID of current interpreter.
[end of parser declaration]*/
static TalObject *_interpreters_get_current_impl(TalObject *Tal_UNUSED(module)) {
    return id_and_whence(TalInterpreterState_Get());
}

/*[parser declaration]
_interpreters.get_main

get_main() -> (ID, whence)

Return the ID of main interpreter.
[end of parser declaration]*/
static TalObject *_interpreters_get_main_impl(TalObject *Tal_UNUSED(module)) {
    return id_and_whence(_TalInterpreterState_Main());
}

/*[parser declaration]
_interpreters.set___main___attrs
    id: object
    updates: object(subclass_of="&TalDict_Type")
    /
    *
    restrict: bool = False

set___main___attrs(id, ns, *, restrict=False)

Bind the given attributes in the interpreter's __main__ module.
[end of parser declaration]*/
static TalObject *_interpreters_set___main___attrs_impl(TalObject *Tal_UNUSED(module), TalObject *id,
                                                        TalObject *updates, int restricted) {
    TalInterpreterState *interp = resolve_interpreter(id, restricted, 1, "update __main__ for");
    if (interp == nullptr) {
        return nullptr;
    }
    if (TalDict_GET_SIZE(updates) == 0) {
        TalErr_SetString(TalExc_ValueError, "arg 2 must be a non-empty dict");
        return nullptr;
    }
    _TalXI_session *session = _TalXI_NewSession();
    if (session == nullptr) {
        return nullptr;
    }
    if (_TalXI_Enter(session, interp, updates, nullptr) < 0) {
        _TalXI_FreeSession(session);
        return nullptr;
    }
    int rc = _TalXI_Exit(session, nullptr, nullptr);
    _TalXI_FreeSession(session);
    if (rc < 0) {
        if (!TalErr_Occurred()) {
            TalErr_SetString(TalExc_RuntimeError, "unresolved error");
        }
        return nullptr;
    }
    Tal_RETURN_NONE;
}

/*[parser declaration]
_interpreters.exec
    id: object
    code: object
    shared: object(subclass_of="&TalDict_Type", c_default="nullptr") = None
    *
    restrict: bool = False

exec(id, code, shared=None, *, restrict=False)

Execute the provided code in the identified interpreter.

This is equivalent to running the builtin exec() under the target
interpreter, using the __dict__ of its __main__ module as both
globals and locals.

"code" may be a string containing the text of a Talvo script.

Functions (and code objects) are also supported, with some restrictions.
The code/function must not take any arguments or be a closure
(i.e. have cell vars).  Methods and other callables are not supported.

If a function is provided, its code object is used and all its state
is ignored, including its __globals__ dict.

Return None on success, or the snapshot of the uncaught exception.
[end of parser declaration]*/
static TalObject *_interpreters_exec_impl(TalObject *Tal_UNUSED(module), TalObject *id, TalObject *code,
                                          TalObject *shared, int restricted) {
    return run_script(id, code, shared, restricted, "exec code for");
}

/*[parser declaration]
_interpreters.run_string
    id: object
    script: unicode
    shared: object(subclass_of="&TalDict_Type", c_default="nullptr") = None
    *
    restrict: bool = False

run_string(id, script, shared=None, *, restrict=False)

Execute the provided string in the identified interpreter.

(See _interpreters.exec().)
[end of parser declaration]*/
static TalObject *_interpreters_run_string_impl(TalObject *Tal_UNUSED(module), TalObject *id, TalObject *script,
                                                TalObject *shared, int restricted) {
    return run_script(id, script, shared, restricted, "run a string in");
}

/*[parser declaration]
_interpreters.run_func
    id: object
    func: object
    shared: object(subclass_of="&TalDict_Type", c_default="nullptr") = None
    *
    restrict: bool = False

run_func(id, func, shared=None, *, restrict=False)

Execute the body of the provided function in the identified interpreter.

Code objects are also supported.  In both cases, closures and args
are not supported.  Methods and other callables are not supported either.

(See _interpreters.exec().)
[end of parser declaration]*/
static TalObject *_interpreters_run_func_impl(TalObject *Tal_UNUSED(module), TalObject *id, TalObject *func,
                                              TalObject *shared, int restricted) {
    TalObject *code = func;
    if (TalFunction_Check(func)) {
        code = TalFunction_GetCode(func);
    } else if (!TalCode_Check(func)) {
        _TalArg_BadArgument("_interpreters.run_func", "argument 2", "a function", func);
        return nullptr;
    }
    return run_script(id, code, shared, restricted, "run a function in");
}

/*[parser declaration]
_interpreters.call
    id: object
    callable: object
    args: object(subclass_of="&TalTuple_Type", c_default="nullptr") = None
    kwargs: object(subclass_of="&TalDict_Type", c_default="nullptr") = None
    *
    preserve_exc: bool = False
    restrict: bool = False

call(id, callable, args=None, kwargs=None, *, restrict=False)

Call the provided object in the identified interpreter.

Pass the given args and kwargs, if possible.

Return the pair (result, snapshot): the call's result, or the snapshot
of the exception it raised there.
[end of parser declaration]*/
static TalObject *_interpreters_call_impl(TalObject *Tal_UNUSED(module), TalObject *id, TalObject *callable,
                                          TalObject *args, TalObject *kwargs, int Tal_UNUSED(preserve_exc),
                                          int restricted) {
    TalInterpreterState *interp = resolve_interpreter(id, restricted, 1, "make a call in");
    if (interp == nullptr) {
        return nullptr;
    }
    if (!TalCallable_Check(callable)) {
        TalErr_Format(TalExc_TypeError, "expected a callable, got %R", callable);
        return nullptr;
    }
    TalThreadState *tstate = TalThreadState_Get();
    CallRecord call = {{nullptr, nullptr, 0, nullptr, nullptr}, nullptr, nullptr};
    if (capture_call(tstate, callable, args, kwargs, &call) < 0) {
        return nullptr;
    }
    TalObject *result = nullptr;
    TalObject *excinfo = nullptr;
    int rc = run_in_interpreter(tstate, interp, nullptr, &call, nullptr, &result, &excinfo);
    clear_call(&call);
    if (rc < 0 && excinfo == nullptr) {
        if (!TalErr_Occurred()) {
            TalErr_SetString(TalExc_RuntimeError, "unresolved error");
        }
        return nullptr;
    }
    return Tal_BuildValue("(NN)", result != nullptr ? result : Tal_NewRef(Tal_None),
                          excinfo != nullptr ? excinfo : Tal_NewRef(Tal_None));
}

/*[parser declaration]
_interpreters.is_running
    id: object
    *
    restrict: bool = False

is_running(id, *, restrict=False) -> bool

Return whether or not the identified interpreter is running.
[end of parser declaration]*/
static TalObject *_interpreters_is_running_impl(TalObject *Tal_UNUSED(module), TalObject *id, int restricted) {
    TalInterpreterState *interp = resolve_interpreter(id, restricted, 1, "check if running for");
    if (interp == nullptr) {
        return nullptr;
    }
    return TalBool_FromLong(interp == _TalInterpreterState_Main() || _TalInterpreterState_IsRunningMain(interp));
}

/*[parser declaration]
_interpreters.get_config
    id: object
    *
    restrict: bool = False

get_config(id, *, restrict=False) -> types.SimpleNamespace

Return a representation of the config used to initialize the interpreter.
[end of parser declaration]*/
static TalObject *_interpreters_get_config_impl(TalObject *Tal_UNUSED(module), TalObject *id, int restricted) {
    TalInterpreterState *interp = resolve_interpreter(id, restricted, 0, "get the config of");
    if (interp == nullptr) {
        return nullptr;
    }
    TalInterpreterConfig config;
    if (_TalInterpreterConfig_InitFromState(&config, interp) < 0) {
        return nullptr;
    }
    return config_as_namespace(&config);
}

/*[parser declaration]
_interpreters.whence
    id: object

whence(id) -> int

Return an identifier for where the interpreter was created.
[end of parser declaration]*/
static TalObject *_interpreters_whence_impl(TalObject *Tal_UNUSED(module), TalObject *id) {
    TalInterpreterState *interp = _TalInterpreterState_LookUpIDObject(id);
    if (interp == nullptr) {
        return nullptr;
    }
    return TalLong_FromLong(_TalInterpreterState_GetWhence(interp));
}

/*[parser declaration]
_interpreters.incref
    id: object
    *
    implieslink: bool = False
    restrict: bool = False
[end of parser declaration]*/
static TalObject *_interpreters_incref_impl(TalObject *Tal_UNUSED(module), TalObject *id, int implieslink,
                                            int restricted) {
    TalInterpreterState *interp = resolve_interpreter(id, restricted, 1, "incref");
    if (interp == nullptr) {
        return nullptr;
    }
    if (implieslink) {
        _TalInterpreterState_RequireIDRef(interp, 1);
    }
    if (_TalInterpreterState_IDIncref(interp) < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

/*[parser declaration]
_interpreters.decref
    id: object
    *
    restrict: bool = False
[end of parser declaration]*/
static TalObject *_interpreters_decref_impl(TalObject *Tal_UNUSED(module), TalObject *id, int restricted) {
    TalInterpreterState *interp = resolve_interpreter(id, restricted, 1, "decref");
    if (interp == nullptr) {
        return nullptr;
    }
    _TalInterpreterState_IDDecref(interp);
    Tal_RETURN_NONE;
}

/*[parser declaration]
_interpreters.is_shareable
    obj: object

is_shareable(obj) -> bool

Return True if the object's data may be shared between interpreters and
False otherwise.
[end of parser declaration]*/
static TalObject *_interpreters_is_shareable_impl(TalObject *Tal_UNUSED(module), TalObject *obj) {
    if (_TalObject_CheckXIData(TalThreadState_Get(), obj) == 0) {
        Tal_RETURN_TRUE;
    }
    TalErr_Clear();
    Tal_RETURN_FALSE;
}

/*[parser declaration]
_interpreters.capture_exception
    exc: object(c_default="nullptr") = None

capture_exception(exc=None) -> types.SimpleNamespace

Return a snapshot of an exception.  If "exc" is None
then the current exception, if any, is used (but not cleared).

The returned snapshot is the same as what _interpreters.exec() returns.
[end of parser declaration]*/
static TalObject *_interpreters_capture_exception_impl(TalObject *Tal_UNUSED(module), TalObject *exc_arg) {
    TalObject *exc = exc_arg;
    bool taken = false;
    if (exc == nullptr || exc == Tal_None) {
        exc = TalErr_GetRaisedException();
        if (exc == nullptr) {
            Tal_RETURN_NONE;
        }
        taken = true;
    } else if (!TalExceptionInstance_Check(exc)) {
        TalErr_Format(TalExc_TypeError, "expected exception, got %R", exc);
        return nullptr;
    }
    TalObject *captured = nullptr;
    _TalXI_excinfo *info = _TalXI_NewExcInfo(exc);
    if (info != nullptr) {
        captured = _TalXI_ExcInfoAsObject(info);
        if (captured != nullptr) {
            TalObject *formatted = _TalXI_FormatExcInfo(info);
            if (formatted == nullptr || TalObject_SetAttrString(captured, "formatted", formatted) < 0) {
                Tal_CLEAR(captured);
            }
            Tal_XDECREF(formatted);
        }
        _TalXI_FreeExcInfo(info);
    }
    if (taken) {
        // The exception stays pending for the caller, over any capture error.
        TalErr_Clear();
        TalErr_SetRaisedException(exc);
    }
    return captured;
}

// clang-format off
static TalMethodDef interpreters_methods[] = {
    _INTERPRETERS_NEW_CONFIG_METHODDEF
    _INTERPRETERS_CREATE_METHODDEF
    _INTERPRETERS_DESTROY_METHODDEF
    _INTERPRETERS_LIST_ALL_METHODDEF
    _INTERPRETERS_GET_CURRENT_METHODDEF
    _INTERPRETERS_GET_MAIN_METHODDEF
    _INTERPRETERS_IS_RUNNING_METHODDEF
    _INTERPRETERS_GET_CONFIG_METHODDEF
    _INTERPRETERS_WHENCE_METHODDEF
    _INTERPRETERS_EXEC_METHODDEF
    _INTERPRETERS_CALL_METHODDEF
    _INTERPRETERS_RUN_STRING_METHODDEF
    _INTERPRETERS_RUN_FUNC_METHODDEF
    _INTERPRETERS_SET___MAIN___ATTRS_METHODDEF
    _INTERPRETERS_INCREF_METHODDEF
    _INTERPRETERS_DECREF_METHODDEF
    _INTERPRETERS_IS_SHAREABLE_METHODDEF
    _INTERPRETERS_CAPTURE_EXCEPTION_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

static int interpreters_exec(TalObject *module) {
    static const struct {
        const char *name;
        long value;
    } whences[] = {
        {"WHENCE_UNKNOWN", _TalInterpreterState_WHENCE_UNKNOWN},
        {"WHENCE_RUNTIME", _TalInterpreterState_WHENCE_RUNTIME},
        {"WHENCE_LEGACY_CAPI", _TalInterpreterState_WHENCE_LEGACY_CAPI},
        {"WHENCE_CAPI", _TalInterpreterState_WHENCE_CAPI},
        {"WHENCE_XI", _TalInterpreterState_WHENCE_XI},
        {"WHENCE_STDLIB", _TalInterpreterState_WHENCE_STDLIB},
    };
    for (const auto &whence : whences) {
        if (TalModule_AddIntConstant(module, whence.name, whence.value) < 0) {
            return -1;
        }
    }
    TalThreadState *tstate = TalThreadState_Get();
    if (TalModule_AddObjectRef(module, "InterpreterError", _TalExc_InterpreterError) < 0 ||
        TalModule_AddObjectRef(module, "InterpreterNotFoundError", _TalExc_InterpreterNotFoundError) < 0) {
        return -1;
    }
    TalObject *notshareable = _TalXIData_GetNotShareableErrorType(tstate);
    if (notshareable == nullptr || TalModule_AddObjectRef(module, "NotShareableError", notshareable) < 0) {
        return -1;
    }
    ModuleState *state = module_state(module);
    state->XIBufferViewType =
        reinterpret_cast<TalTypeObject *>(TalType_FromModuleAndSpec(module, &xibufferview_spec, nullptr));
    if (state->XIBufferViewType == nullptr || TalModule_AddType(module, state->XIBufferViewType) < 0) {
        return -1;
    }
    return _TalXIData_RegisterClass(tstate, &TalMemoryView_Type, share_memoryview);
}

static int interpreters_traverse(TalObject *module, visitproc visit, void *arg) {
    Tal_VISIT(module_state(module)->XIBufferViewType);
    return 0;
}

static int interpreters_clear(TalObject *module) {
    Tal_CLEAR(module_state(module)->XIBufferViewType);
    return 0;
}

static void interpreters_free(void *module) { (void)interpreters_clear(static_cast<TalObject *>(module)); }

static TalModuleDef_Slot interpreters_slots[] = {
    {Tal_mod_exec, (void *)interpreters_exec},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

static TalModuleDef interpreters_module = {
    TalModuleDef_HEAD_INIT,
    "_interpreters",
    "This module provides primitive operations to manage Talvo interpreters.\n"
    "The 'interpreters' module provides a more convenient interface.",
    sizeof(ModuleState),
    interpreters_methods,
    interpreters_slots,
    interpreters_traverse,
    interpreters_clear,
    interpreters_free,
};

TAL_MODINIT_FUNC TalInit__interpreters(void) { return TalModuleDef_Init(&interpreters_module); }
