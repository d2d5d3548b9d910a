/* Internal interface of the virtual machine (runtime/src/vm): frames and
   stack chunks, the evaluation loop, functions and argument binding,
   generators, tracebacks, class creation, context variables and
   monitoring. Only the runtime's own sources include this header; the
   vm sources are built into libtalvo3.14 with the rest of runtime/src. */
#ifndef TAL_VM_VM_H
#define TAL_VM_VM_H

#include "Tal.h"
#include "talmonitoring.h"
#include "internal/state.h"
#include "internal/opcodes.h"

#include <cstddef>

/* ---- code objects ------------------------------------------------------ */

static inline TalCodeObject *vm_frame_code(const TalInterpreterFrame *f) {
    return (TalCodeObject *)TalStackRef_AsObject(f->f_executable);
}
static inline uint16_t *vm_code_start(TalCodeObject *co) { return _TalCode_CODE(co); }
/* Slots an interpreter frame of this code needs after its header. */
static inline Tal_ssize_t vm_code_frame_slots(TalCodeObject *co) {
    Tal_ssize_t n = (Tal_ssize_t)co->co_nlocalsplus + co->co_stacksize;
    return n > co->co_framesize ? n : co->co_framesize;
}
static inline uint8_t vm_local_kind(TalCodeObject *co, Tal_ssize_t i) {
    return (uint8_t)TalBytes_AS_STRING(co->co_localspluskinds)[i];
}

/* Line of a code-unit offset from the line table, -1 when it has none. */
int _TalVM_CodeLine(TalCodeObject *co, int unit_offset);

/* ---- interpreter frames ------------------------------------------------ */

/* Byte size of an interpreter frame with n slots of locals and stack. */
static inline size_t vm_frame_bytes(Tal_ssize_t nslots) {
    return offsetof(TalInterpreterFrame, localsplus) + (size_t)nslots * sizeof(TalStackRef);
}
static inline TalObject **vm_frame_locals(TalInterpreterFrame *f) { return (TalObject **)f->localsplus; }
static inline TalObject **vm_frame_stack_base(TalInterpreterFrame *f) {
    return vm_frame_locals(f) + vm_frame_code(f)->co_nlocalsplus;
}
static inline TalObject **vm_frame_sp(TalInterpreterFrame *f) { return (TalObject **)f->stackpointer; }
static inline void vm_frame_set_sp(TalInterpreterFrame *f, TalObject **sp) { f->stackpointer = (TalStackRef *)sp; }

/* Index of the instruction being executed, in code units (-1 before the
   first one). */
static inline int vm_frame_lasti(TalInterpreterFrame *f) {
    return (int)(f->instr_ptr - vm_code_start(vm_frame_code(f)));
}

/* Whether tools and Talvo code see this frame (owner thread, generator or
   frame object, with a code object). */
static inline bool vm_frame_is_visible(const TalInterpreterFrame *f) {
    return f->owner != TAL_FRAME_OWNED_BY_CSTACK && f->owner != TAL_FRAME_OWNED_BY_INTERPRETER &&
           (f->f_executable.bits & ~(uintptr_t)3) != 0;
}
/* The innermost visible frame at or below f, or NULL. */
TalInterpreterFrame *_TalVM_VisibleFrame(TalInterpreterFrame *f);

/* Takes room for a frame of nslots slots from the thread's stack chunks;
   NULL with MemoryError. The header is not initialised. */
TalInterpreterFrame *_TalVM_PushFrameMemory(TalThreadState *tstate, Tal_ssize_t nslots);
/* Gives the memory of the topmost frame back to the stack chunks. */
void _TalVM_PopFrameMemory(TalThreadState *tstate, TalInterpreterFrame *frame);
/* Initialises a frame of func (or of a bare code object when func is
   NULL) with empty locals; steals nothing, takes new references. */
void _TalVM_InitFrame(TalInterpreterFrame *frame, TalObject *func, TalCodeObject *co, TalObject *globals,
                      TalObject *builtins, TalObject *locals, char owner);
/* Releases what a frame holds (locals, stack, code, function), moving
   it into its frame object when that outlives the frame. */
void _TalVM_ClearFrame(TalInterpreterFrame *frame);
/* Clears a thread-owned frame and pops its memory. */
void _TalVM_ClearAndPopFrame(TalThreadState *tstate, TalInterpreterFrame *frame);
/* The frame object of an interpreter frame, made on first request
   (borrowed; NULL with an exception). */
TalFrameObject *_TalVM_GetFrameObject(TalInterpreterFrame *frame);
/* A C-stack entry frame marks a native-to-Talvo transition. */
struct VMEntryFrame {
    TalInterpreterFrame frame;
};
void _TalVM_PushEntryFrame(TalThreadState *tstate, VMEntryFrame *entry);
void _TalVM_PopEntryFrame(TalThreadState *tstate, VMEntryFrame *entry);

/* Frame objects: the owner-copy data starts at _f_frame_data. */
static inline TalInterpreterFrame *vm_frame_object_data(TalFrameObject *f) {
    return (TalInterpreterFrame *)f->_f_frame_data;
}
/* The snapshot of a frame's variables as a dict (new reference). */
TalObject *_TalVM_FrameLocalsDict(TalInterpreterFrame *frame);
/* The write-through f_locals mapping of an optimised frame (new reference). */
TalObject *_TalVM_FrameLocalsProxy(TalFrameObject *frame);

/* ---- evaluation -------------------------------------------------------- */

/* Evaluates a pushed and bound frame through the interpreter's hook (or
   the default loop). The loop links the frame into the thread's chain and
   clears and pops it when it finishes (thread-owned frames). */
static inline TalObject *vm_eval_frame(TalThreadState *tstate, TalInterpreterFrame *frame, int throwflag) {
    _TalFrameEvalFunction hook = (_TalFrameEvalFunction)tstate->interp->eval_frame;
    if (hook != nullptr) {
        return hook(tstate, frame, throwflag);
    }
    return _TalEval_EvalFrameDefault(tstate, frame, throwflag);
}

extern "C" {

/* Calls a Talvo function: pushes its frame with the arguments bound
   (keyword values after the argcount positional ones, names in kwnames)
   and evaluates it. locals is the locals mapping of frames that have one
   (module and class bodies), else NULL. The native-to-Talvo transition is
   marked by an entry frame. */
TAL_API TalObject *_TalEval_Vector(TalThreadState *tstate, TalObject *func, TalObject *locals,
                                   TalObject *const *args, size_t argcount, TalObject *kwnames);

/* __build_class__(func, name, *bases, metaclass=None, **kwds), vectorcall
   signature, for the builtins module. */
TAL_API TalObject *_TalVM_BuildClass(TalObject *self, TalObject *const *args, size_t nargsf, TalObject *kwnames);

/* Readies the vm's types and installs its hooks; idempotent. 0 or -1.
   Until Tal_Initialize calls it, the vm calls it itself on first use. */
TAL_API int _TalVM_InitTypes(void);

/* A code object filled directly from its parts, for tests and tools that
   assemble code by hand. ncells/nfree and the local counts come from the
   kinds. New reference, or NULL with an exception. */
TAL_API TalObject *_TalVM_NewCodeForTests(const uint16_t *units, Tal_ssize_t nunits, TalObject *consts,
                                          TalObject *names, TalObject *localsplusnames, TalObject *localspluskinds,
                                          int argcount, int posonlyargcount, int kwonlyargcount, int flags,
                                          int stacksize, TalObject *filename, TalObject *name, TalObject *qualname,
                                          int firstlineno, TalObject *linetable, TalObject *exceptiontable);

/* The persistent map of context variables, as a Talvo object. */
TAL_API TalObject *_TalContext_NewHamtForTests(void);

/* sys.monitoring as a module object (new reference). */
TAL_API TalObject *_TalVM_MonitoringModule(void);

/* The async generator hooks of the calling thread (sys.set_asyncgen_hooks
   and get_asyncgen_hooks): firstiter is called with each async generator
   on its first iteration, finalizer when one is collected unfinished.
   None or NULL clears a hook; the getter returns borrowed references. */
TAL_API int _TalGen_SetAsyncGenHooks(TalObject *firstiter, TalObject *finalizer);
TAL_API void _TalGen_GetAsyncGenHooks(TalObject **firstiter, TalObject **finalizer);

/* The frame object of the caller depth frames up (0: the innermost), as
   sys._getframe does; new reference, ValueError "call stack is not deep
   enough" when there is none. */
TAL_API TalObject *_TalVM_GetFrameAt(int depth);

}  // extern "C"

/* Set once the vm's types, hooks and module entries are in place; until
   Tal_Initialize runs _TalVM_InitTypes, the constructors of the vm's
   objects run it on first use. */
extern bool _tal_vm_ready;
static inline int vm_ensure_init(void) { return _tal_vm_ready ? 0 : _TalVM_InitTypes(); }

/* ---- functions ---------------------------------------------------------- */

/* The vectorcall of Talvo functions. */
TalObject *_TalFunction_Vectorcall(TalObject *func, TalObject *const *args, size_t nargsf, TalObject *kwnames);
/* Pushes a frame for func and binds the arguments; the frame is not
   linked yet. NULL with an exception (nothing left pushed). */
TalInterpreterFrame *_TalVM_PushFunctionFrame(TalThreadState *tstate, TalObject *func, TalObject *locals,
                                              TalObject *const *args, Tal_ssize_t argcount, TalObject *kwnames);
/* The builtins that go with a globals dict (borrowed). */
TalObject *_TalVM_BuiltinsFromGlobals(TalThreadState *tstate, TalObject *globals);
/* A function from a code object with explicit builtins. */
TalObject *_TalVM_NewFunction(TalObject *code, TalObject *globals, TalObject *builtins, TalObject *qualname);

/* ---- generators -------------------------------------------------------- */

enum {
    TAL_GEN_CREATED = -3,
    TAL_GEN_SUSPENDED = -2,
    TAL_GEN_SUSPENDED_YIELD_FROM = -1,
    TAL_GEN_EXECUTING = 0,
    TAL_GEN_COMPLETED = 1,
    TAL_GEN_CLEARED = 4,
};

/* Generators, coroutines and async generators share one layout; the
   frame is embedded at the end. Tools read the first 160 bytes. */
struct TalGenObject {
    TalObject_HEAD
    TalObject *gi_weakreflist;
    TalObject *gi_name;
    TalObject *gi_qualname;
    _TalErr_StackItem gi_exc_state;
    TalObject *gi_origin_or_finalizer; /* async generators: the finalizer */
    char gi_hooks_inited;
    char gi_closed;
    char gi_running_async;
    int8_t gi_frame_state;
    int32_t _gi_pad;
    TalInterpreterFrame gi_iframe; /* variable size */
};
static_assert(offsetof(TalGenObject, gi_frame_state) < 160, "tools read 160 bytes of generators");
static_assert(sizeof(TalGenObject) == 160, "the generator image tools read is 160 bytes");

static inline TalGenObject *vm_gen_of_frame(TalInterpreterFrame *f) {
    return (TalGenObject *)((char *)f - offsetof(TalGenObject, gi_iframe));
}
static inline bool vm_is_gen_like(TalObject *o) {
    return TalGen_CheckExact(o) || TalCoro_CheckExact(o) || TalAsyncGen_CheckExact(o);
}

/* Makes the generator, coroutine or async generator of a running frame
   (RETURN_GENERATOR): moves the frame into it. NULL with an exception. */
TalObject *_TalGen_FromFrame(TalThreadState *tstate, TalInterpreterFrame *frame);
/* Resumes gen with value (or with the pending exception when exc is
   set); from_loop: the caller is the evaluation loop itself. */
TalSendResult _TalGen_Send(TalThreadState *tstate, TalGenObject *gen, TalObject *value, int exc, int from_loop,
                           TalObject **result);
/* The object a suspended generator delegates to (new ref or NULL). */
TalObject *_TalGen_YieldFrom(TalGenObject *gen);
/* ASYNC_GEN_WRAP and the awaitable checks of the loop. */
TalObject *_TalAsyncGen_ValueWrap(TalObject *value);
TalObject *_TalCoro_GetAwaitableIter(TalObject *o);
int _TalVM_InitGenTypes(void);

/* ---- tracebacks ---------------------------------------------------------- */

/* Adds an entry for frame to the traceback of the pending exception. */
int _TalTraceBack_AddFrame(TalInterpreterFrame *frame);
int _TalVM_InitTracebackTypes(void);

/* ---- cells and the rest ---------------------------------------------------- */

int _TalVM_InitFunctionTypes(void);
int _TalVM_InitFrameTypes(void);
int _TalVM_InitContextTypes(void);
int _TalVM_InitMonitoring(void);
/* Drops the tools, their callbacks and the sys.monitoring module (at
   finalisation). */
void _TalVM_FiniMonitoring(void);
/* Drops an interpreter's own tools, their callbacks and its sys.monitoring
   (when it ends). */
void _TalVM_FiniInterpreterMonitoring(TalInterpreterState *interp);
int _TalVM_InstallBuildClass(TalInterpreterState *interp);
int _TalVM_InitInterpreter(TalInterpreterState *interp, int with_monitoring);
void _TalVM_InstallClassHooks(void);

/* NameError with the name attribute set. */
void _TalVM_NameError(TalThreadState *tstate, TalObject *exc_type, const char *format, TalObject *name);

/* ---- monitoring in the loop ------------------------------------------------ */

/* Events some tool listens to (bit n: event n), for the loop's fast test. */
extern std::atomic<uint32_t> _tal_vm_monitor_events;
static inline bool vm_monitoring(int event) {
    return (_tal_vm_monitor_events.load(std::memory_order_relaxed) >> event) & 1;
}
/* Calls every tool's callback for event with (code, offset in bytes,
   extra args...). -1 with an exception when a callback failed. */
int _TalVM_FireEvent(TalThreadState *tstate, int event, TalObject *code, int offset_bytes, TalObject *const *extra,
                     Tal_ssize_t nextra);
/* The MISSING sentinel of sys.monitoring (borrowed, immortal). */
TalObject *_TalVM_MonitoringMissing(void);
/* The per-instruction events (LINE, INSTRUCTION, JUMP, BRANCH_*) some
   tool listens to anywhere; 0 keeps the loop's per-instruction test cheap. */
extern std::atomic<uint32_t> _tal_vm_instr_events;
/* Calls the tools listening to event in co (globally or through its local
   events) with (co, args...), leaving out those that answered DISABLE at
   offset_bytes since restart_events(). -1 when a callback failed. */
int _TalVM_FireAt(TalThreadState *tstate, int event, TalCodeObject *co, int offset_bytes, TalObject *const *args,
                  Tal_ssize_t nargs);
/* The events some tool listens to in co (global and local sets). */
uint32_t _TalVM_CodeEvents(TalCodeObject *co);
/* Drops the monitoring data of a code object that is going away. */
void _TalVM_FreeCodeMonitoring(TalCodeObject *co);

/* ---- trace and profile functions in the loop ----------------------------- */

/* Thread states with a trace or profile function, for the loop's fast test. */
extern uint32_t _tal_vm_trace_threads;
#define TAL_VM_TRACE_HOOK 1
#define TAL_VM_PROFILE_HOOK 2
/* The hooks (TAL_VM_*_HOOK bits) that hear events on this thread now. */
static inline int vm_trace_hooks(TalThreadState *ts) {
    if (_tal_vm_trace_threads == 0 || ts->tracing) return 0;
    return (ts->c_tracefunc != nullptr ? TAL_VM_TRACE_HOOK : 0) |
           (ts->c_profilefunc != nullptr ? TAL_VM_PROFILE_HOOK : 0);
}
/* Calls the hooks in the set with (frame, what, arg). 0, or -1 with the
   failing hook's exception. */
int _TalVM_TraceEvent(TalThreadState *tstate, TalInterpreterFrame *frame, int what, TalObject *arg, int hooks);
/* The exception event for the pending exception (trace function only). */
int _TalVM_TraceException(TalThreadState *tstate, TalInterpreterFrame *frame);
/* The trace event (Tal_TRACE_*) the trace function is handling for frame
   on this thread, or -1 when it is not handling one of that frame. */
int _TalVM_CurrentTraceEvent(TalInterpreterFrame *frame);
/* Moves a frame stopped at a trace event to the first instruction of
   line, as setting f_lineno does: checks that the jump is possible, pops
   what the stack holds beyond the target's depth. 0, or -1 with
   ValueError. */
int _TalVM_JumpToLine(TalInterpreterFrame *frame, int line);
/* sys.settrace / sys.setprofile and their getters. */
TalObject *_TalSys_SetTraceFunction(TalObject *func, bool profile);
TalObject *_TalSys_GetTraceFunction(bool profile);

#endif
