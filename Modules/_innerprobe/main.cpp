/* _innerprobe: gives the test suite access to internal, unpublished parts
   of the runtime. This is the main unit: the module definition and state,
   the exec step with its constants, and the frame-recording evaluator. The
   probes of the definition's method table live in the *_probes.cpp files
   of this directory; the further units (locks, time, sets, complex numbers,
   critical sections) add their own tables in the exec step. */
#include "code_probes.h"
#include "innerprobe.h"
#include "interp_probes.h"
#include "selftest_probes.h"
#include "state_probes.h"

#include "internal/dict.h"
#include "internal/gc.h"
#include "talcode.h"

InnerprobeState *innerprobe_state(TalObject *mod) {
    INNERPROBE_ASSERT(mod != NULL);
    void *state = TalModule_GetState(mod);
    INNERPROBE_ASSERT(state != NULL);
    return static_cast<InnerprobeState *>(state);
}

namespace {

void drop_record_list(InnerprobeState *state) {
    TalObject *list = state->record_list;
    if (list != nullptr) {
        state->record_list = nullptr;
        Tal_DECREF(list);
    }
}

/* The state of the module found in the registry, where a None entry does
   not count. */
InnerprobeState *recording_state(TalObject *mod) {
    INNERPROBE_ASSERT(mod != Tal_None);
    return innerprobe_state(mod);
}

/* The evaluator installed by set_eval_frame_record: appends the name of each
   function frame's function to the recording list, then evaluates the frame
   as usual. */
TalObject *record_eval(TalThreadState *tstate, TalInterpreterFrame *frame, int throwflag) {
    TalStackRef ref = frame->f_funcobj;
    INNERPROBE_ASSERT(!TalStackRef_IsTaggedInt(ref));
    TalObject *callable = TalStackRef_AsObject(ref);
    if (callable != nullptr && Tal_IS_TYPE(callable, &TalFunction_Type)) {
        TalObject *name = TalUnicode_FromString("_innerprobe");
        if (name == nullptr) {
            return nullptr;
        }
        TalObject *module = TalImport_GetModule(name);
        Tal_DECREF(name);
        INNERPROBE_ASSERT(module != NULL);
        InnerprobeState *state = recording_state(module);
        Tal_DECREF(module);
        if (TalList_Append(state->record_list, reinterpret_cast<TalFunctionObject *>(callable)->func_name) < 0) {
            return nullptr;
        }
    }
    return _TalEval_EvalFrameDefault(tstate, frame, throwflag);
}

TalObject *set_eval_frame_record(TalObject *module, TalObject *list) {
    if (!TalList_Check(list)) {
        TalErr_SetString(TalExc_TypeError, "argument must be a list");
        return nullptr;
    }
    InnerprobeState *state = innerprobe_state(module);
    TalObject *old = state->record_list;
    state->record_list = Tal_NewRef(list);
    Tal_XDECREF(old);
    _TalInterpreterState_SetEvalFrameFunc(TalThreadState_GetInterpreter(_TalThreadState_GetCurrent()),
                                          record_eval);
    Tal_RETURN_NONE;
}

TalObject *set_eval_frame_default(TalObject *module, TalObject *) {
    _TalInterpreterState_SetEvalFrameFunc(TalThreadState_GetInterpreter(_TalThreadState_GetCurrent()),
                                          _TalEval_EvalFrameDefault);
    drop_record_list(innerprobe_state(module));
    Tal_RETURN_NONE;
}

TalMethodDef innerprobe_methods[] = {
    INNERPROBE_CODE_METHODS INNERPROBE_INTERP_METHODS INNERPROBE_STATE_METHODS INNERPROBE_SELFTEST_METHODS{
        "set_eval_frame_default", set_eval_frame_default, METH_NOARGS, nullptr},
    {"set_eval_frame_record", set_eval_frame_record, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

/* Fixed values of this build of the runtime. The interpreter does not
   specialise its instructions; the three tuning values are declared as this
   build's. */
struct SizeConstant {
    const char *name;
    Tal_ssize_t value;
};

const SizeConstant size_constants[] = {
    {"SIZEOF_TALGC_HEAD", 16},
    {"SIZEOF_MANAGED_PRE_HEADER", 16},
    {"SIZEOF_TALOBJECT", 16},
    {"SIZEOF_TIME_T", 8},
};

struct LongConstant {
    const char *name;
    long value;
};

const LongConstant long_constants[] = {
    {"TIER2_THRESHOLD", 4096},
    {"SPECIALIZATION_THRESHOLD", 2},
    {"SPECIALIZATION_COOLDOWN", 53},
    {"SHARED_KEYS_MAX_SIZE", 30},
};

static_assert(sizeof(TalGCHead) == 16, "collector head size");
/* The pre-header: the instance dictionary and weak list in front of the
   collector head. */
static_assert(-_TAL_MANAGED_WEAKREF_OFFSET - (Tal_ssize_t)sizeof(TalGCHead) == 16, "managed pre-header size");
static_assert(sizeof(TalObject) == 16, "object head size");
static_assert(sizeof(time_t) == 8, "time value size");
static_assert(TAL_SHARED_KEYS_MAX_SIZE == 30, "largest shared keys table");

using UnitAdder = int (*)(TalObject *);

const UnitAdder unit_adders[] = {
    innerprobe_add_lock_tests,        innerprobe_add_time, innerprobe_add_set, innerprobe_add_complex,
    innerprobe_add_critical_sections,
};

/* A nonzero result is failure for the runtime: 1 at the first failure. */
int innerprobe_exec(TalObject *module) {
    for (UnitAdder add : unit_adders) {
        if (add(module) < 0) {
            return 1;
        }
    }
    for (const SizeConstant &c : size_constants) {
        if (TalModule_Add(module, c.name, TalLong_FromSsize_t(c.value)) < 0) {
            return 1;
        }
    }
    for (const LongConstant &c : long_constants) {
        if (TalModule_Add(module, c.name, TalLong_FromLong(c.value)) < 0) {
            return 1;
        }
    }
    return 0;
}

int innerprobe_traverse(TalObject *module, visitproc visit, void *arg) {
    InnerprobeState *state = innerprobe_state(module);
    Tal_VISIT(state->record_list);
    return 0;
}

int innerprobe_clear(TalObject *module) {
    drop_record_list(innerprobe_state(module));
    return 0;
}

void innerprobe_free(void *module) { innerprobe_clear(static_cast<TalObject *>(module)); }

TalModuleDef_Slot innerprobe_slots[] = {
    {Tal_mod_exec, reinterpret_cast<void *>(innerprobe_exec)},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

TalModuleDef innerprobe_module = {
    TalModuleDef_HEAD_INIT, "_innerprobe",       nullptr,          sizeof(InnerprobeState), innerprobe_methods,
    innerprobe_slots,       innerprobe_traverse, innerprobe_clear, innerprobe_free,
};

}  // namespace

TAL_MODINIT_FUNC TalInit__innerprobe(void) { return TalModuleDef_Init(&innerprobe_module); }
