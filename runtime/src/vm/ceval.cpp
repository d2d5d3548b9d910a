/* The evaluation loop: runs one interpreter frame until it returns, yields
   or lets an exception out.

   The frame is linked into the thread's frame chain for the length of the
   run. Calls of Talvo functions push a frame from the stack chunks and
   evaluate it through the interpreter's evaluator hook (recursively on the
   C stack), so ordinary calls allocate nothing. Exceptions are handled
   through the code object's exception table: the stack is cut to the
   handler's depth, the raising offset is pushed when the entry asks for
   it, then the exception, and execution continues at the handler. Part of
   libtalvo3.14, built from runtime/src. */
#include "vm/ceval_ops.h"
#include "internal/typeobject.h"
#include "internal/containers.h"

#include <cstring>

namespace {

const char kRecursionMessage[] = "maximum recursion depth exceeded";

// The test assumes a stack that grows downwards: a frame address below the soft limit means that
// little room is left. It is cheap enough to run on each frame entry.
inline bool c_stack_low(TalThreadState *ts) {
    return (uintptr_t)__builtin_frame_address(0) < ts->c_stack_soft_limit;
}

/* The first argument of a call for monitoring (or MISSING). */
inline TalObject *monitor_arg0(TalObject *const *args, Tal_ssize_t n) {
    return n > 0 ? args[0] : _TalVM_MonitoringMissing();
}

/* Fires an event with the code and the offset of the current instruction. */
int fire(TalThreadState *ts, TalInterpreterFrame *frame, int event, TalObject *const *extra, Tal_ssize_t n) {
    return _TalVM_FireEvent(ts, event, (TalObject *)vm_frame_code(frame), vm_frame_lasti(frame) * 2, extra, n);
}

/* After an event fired with exc taken from the indicator: exc is pending
   again, unless a callback failed and its exception replaced it. */
void restore_unless_failed(TalObject *exc, int fired) {
    // A failed callback has left its own exception pending. The saved one is then released,
    // because putting it back would hide the callback's failure.
    if (fired < 0) {
        Tal_XDECREF(exc);
        return;
    }
    TalErr_SetRaisedException(exc);
}

/* Fires an exception event with the pending exception, keeping it
   pending unless a callback fails. */
void fire_exception_event(TalThreadState *ts, TalInterpreterFrame *frame, int event) {
    if (!vm_monitoring(event)) return;
    // The exception is taken out of the indicator while callbacks run, since they execute code
    // that must start without a pending exception.
    TalObject *exc = TalErr_GetRaisedException();
    TalObject *args[1] = {exc != nullptr ? exc : Tal_None};
    restore_unless_failed(exc, fire(ts, frame, event, args, 1));
}

/* Fires a return or yield event with the value; -1 when a callback failed. */
int fire_value_event(TalThreadState *ts, TalInterpreterFrame *frame, int event, TalObject *value) {
    if (!vm_monitoring(event)) return 0;
    TalObject *extra[1] = {value};
    return fire(ts, frame, event, extra, 1);
}

/* Where line events stand in one run of a frame. */
struct LineTrace {
    bool armed = false; /* past the frame's start */
    int prev_line = -1;
    int prev_offset = -1;
    bool just_moved = false; /* the trace function moved the frame here */
};

/* The line and opcode events before an instruction: a line event when the
   line changes, or when a jump back lands on the start of a line. */
int trace_instruction(TalThreadState *ts, TalInterpreterFrame *frame, LineTrace &t, int opcode, int oparg) {
    // The return value 0 means continue and -1 means that an exception is pending. The caller must
    // have stored the stack pointer in the frame, because the trace function may inspect the frame
    // or move it.
    int offset = vm_frame_lasti(frame);
    if (opcode == RESUME) {
        // A first start forgets the previous line, so the first real instruction reports its line.
        // A RESUME after a yield keeps it, and going on within the same line is not reported
        // again.
        if (oparg == 0) t.prev_line = -1;
        t.armed = true;
        t.prev_offset = offset;
        return 0;
    }
    // Instructions before RESUME set up cells, free variables or the generator object, and are not
    // shown to the trace function.
    if (!t.armed) return 0;
    TalFrameObject *f = _TalVM_GetFrameObject(frame);
    if (f == nullptr) return -1;
    TalCodeObject *co = vm_frame_code(frame);
    uint16_t *code = vm_code_start(co);
    int line = _TalVM_CodeLine(co, offset);
    if (line >= 0 && f->f_trace_lines) {
        bool report = line != t.prev_line;
        // An offset that did not grow means a jump back. A one-line loop thus reports its line
        // once per round, provided that the jump lands where the line begins.
        if (!report && offset <= t.prev_offset) {
            // The walk goes back over the EXTENDED_ARG prefixes, which belong to this instruction.
            // The unit before them then tells whether another line ends there.
            int start = offset;
            while (start > 0 && (code[start - 1] & 0xff) == EXTENDED_ARG) start--;
            report = start == 0 || _TalVM_CodeLine(co, start - 1) != line;
        }
        if (t.just_moved) report = false;
        if (report && _TalVM_TraceEvent(ts, frame, Tal_TRACE_LINE, nullptr, TAL_VM_TRACE_HOOK) < 0) return -1;
    }
    t.just_moved = false;
    // Instructions without a line leave prev_line alone, so returning from them to the same line
    // does not count as a change.
    if (line >= 0) t.prev_line = line;
    t.prev_offset = offset;
    if (f->f_trace_opcodes) return _TalVM_TraceEvent(ts, frame, Tal_TRACE_OPCODE, nullptr, TAL_VM_TRACE_HOOK);
    return 0;
}

/* Where the per-instruction monitoring events stand in one run of a frame. */
struct MonitorTrace {
    bool armed = false; /* past the frame's start */
    int prev_line = -1;
    int prev_offset = -1;
    int jump_op = -1;     /* the previous instruction, when it may jump */
    int jump_offset = -1; /* its offset in code units */
    int jump_next = -1;   /* the unit after it, where it falls through */
};

bool is_jump_op(int opcode) { return opcode == JUMP_FORWARD || opcode == JUMP_BACKWARD; }
bool is_branch_op(int opcode) {
    return opcode == POP_JUMP_IF_FALSE || opcode == POP_JUMP_IF_TRUE || opcode == POP_JUMP_IF_NONE ||
           opcode == POP_JUMP_IF_NOT_NONE || opcode == FOR_ITER;
}

/* The first unit of the instruction whose opcode is at offset (before
   its EXTENDED_ARG prefixes). */
int instruction_start(const uint16_t *code, int offset) {
    int start = offset;
    while (start > 0 && (code[start - 1] & 0xff) == EXTENDED_ARG) start--;
    return start;
}

/* Fires a JUMP or BRANCH_* event (and BRANCH with the two branch events)
   from src to dest, both in code units. */
int fire_transfer(TalThreadState *ts, TalCodeObject *co, int event, int src, int dest) {
    // Both branch directions also count for the general BRANCH event, so a tool that listens to
    // that one alone still has to be served.
    bool branch = event != TAL_MONITORING_EVENT_JUMP;
    if (!vm_monitoring(event) && !(branch && vm_monitoring(TAL_MONITORING_EVENT_BRANCH))) return 0;
    TalObject *args[2] = {TalLong_FromLong(src * 2), TalLong_FromLong(dest * 2)};
    int r = -1;
    if (args[0] != nullptr && args[1] != nullptr) {
        r = _TalVM_FireAt(ts, event, co, src * 2, args, 2);
        // The general event follows only when the specific one succeeded, since a callback's
        // exception must not be pending while another callback runs.
        if (r == 0 && branch) r = _TalVM_FireAt(ts, TAL_MONITORING_EVENT_BRANCH, co, src * 2, args, 2);
    }
    Tal_XDECREF(args[0]);
    Tal_XDECREF(args[1]);
    return r;
}

/* The monitoring events before an instruction: the jump or branch that
   led here, a LINE event on the same rule as the trace function's line
   events, then INSTRUCTION. next_unit: the unit after the instruction. */
int monitor_instruction(TalThreadState *ts, TalInterpreterFrame *frame, MonitorTrace &m, int opcode,
                        int next_unit) {
    TalCodeObject *co = vm_frame_code(frame);
    uint16_t *code = vm_code_start(co);
    int offset = vm_frame_lasti(frame);
    // A jump is reported one instruction late, when its destination is known. For a branch at unit
    // 10 with jump_next 11, arriving at 11 gives BRANCH_LEFT and arriving at 30 gives
    // BRANCH_RIGHT. If 11 holds a prefix and the opcode is at 12, instruction_start still yields
    // 11.
    if (m.jump_op >= 0) {
        int event = is_jump_op(m.jump_op)                            ? TAL_MONITORING_EVENT_JUMP
                    : instruction_start(code, offset) == m.jump_next ? TAL_MONITORING_EVENT_BRANCH_LEFT
                                                                     : TAL_MONITORING_EVENT_BRANCH_RIGHT;
        // The record is cleared before the callbacks run, so a failing callback cannot make the
        // same transfer fire again.
        m.jump_op = -1;
        if (fire_transfer(ts, co, event, m.jump_offset, offset) < 0) return -1;
    }
    if (opcode == RESUME) {
        m.armed = true;
        m.prev_offset = offset;
        return 0;
    }
    if (!m.armed) return 0;
    // The events wanted for this code object are a bit mask indexed by event number. They are read
    // again for each instruction, so a change made by a callback takes effect at the next one.
    uint32_t events = _TalVM_CodeEvents(co);
    int line = _TalVM_CodeLine(co, offset);
    if (line >= 0 && (events >> TAL_MONITORING_EVENT_LINE) & 1) {
        bool report = line != m.prev_line;
        if (!report && offset <= m.prev_offset) {
            int start = instruction_start(code, offset);
            report = start == 0 || _TalVM_CodeLine(co, start - 1) != line;
        }
        if (report) {
            TalObject *lineno = TalLong_FromLong(line);
            if (lineno == nullptr) return -1;
            int r = _TalVM_FireAt(ts, TAL_MONITORING_EVENT_LINE, co, offset * 2, &lineno, 1);
            Tal_DECREF(lineno);
            if (r < 0) return -1;
        }
    }
    if (line >= 0) m.prev_line = line;
    m.prev_offset = offset;
    if ((events >> TAL_MONITORING_EVENT_INSTRUCTION) & 1) {
        TalObject *off = TalLong_FromLong(offset * 2);
        if (off == nullptr) return -1;
        int r = _TalVM_FireAt(ts, TAL_MONITORING_EVENT_INSTRUCTION, co, offset * 2, &off, 1);
        Tal_DECREF(off);
        if (r < 0) return -1;
    }
    // Only the record is made here. The next call of this function turns it into an event, unless
    // an exception handler takes over first and clears it.
    if (is_jump_op(opcode) || is_branch_op(opcode)) {
        m.jump_op = opcode;
        m.jump_offset = offset;
        m.jump_next = next_unit;
    }
    return 0;
}

/* The profile function hears calls of native functions and methods. */
int profiled_native_call(TalThreadState *ts, TalObject *callable) {
    // The result is the hook mask to pass to the trace event, or 0 when the profile function is
    // off or the callable is not native.
    if (!(vm_trace_hooks(ts) & TAL_VM_PROFILE_HOOK)) return 0;
    return TalCFunction_Check(callable) || Tal_IS_TYPE(callable, &TalMethodDescr_Type) ? TAL_VM_PROFILE_HOOK : 0;
}

/* Ends a method load: [meth, owner] for a method found unbound on the
   type, [attr, NULL] otherwise (owner's reference is dropped). Returns
   the new stack top. */
TalObject **push_method(TalObject **sp, TalObject *owner, TalObject *meth, bool unbound) {
    // The stack references move rather than being copied: meth takes over owner's slot, and owner
    // goes into the slot above or is released. CALL later reads a null in that slot as no self.
    sp[-1] = meth;
    if (unbound) {
        *sp++ = owner;
    } else {
        Tal_DECREF(owner);
        *sp++ = nullptr;
    }
    return sp;
}

/* Drops the stack values above base; returns base. */
TalObject **pop_to(TalObject **sp, TalObject **base) {
    while (sp > base) {
        // The stack may hold nulls, such as the empty self slot of a call, hence the null-tolerant
        // release.
        TalObject *v = *--sp;
        Tal_XDECREF(v);
    }
    return sp;
}

/* A KeyError from deleting name becomes "name is not defined". */
void delete_name_error(TalThreadState *ts, TalObject *name) {
    // Exceptions of another kind, for instance from a custom namespace's __delitem__, pass through
    // unchanged.
    if (TalErr_ExceptionMatches(TalExc_KeyError)) {
        TalErr_Clear();
        _TalVM_NameError(ts, TalExc_NameError, "name '%.200s' is not defined", name);
    }
}

/* Calls callable with args (total values, the last ones keyword values
   named by kwnames). Talvo functions are run in a new frame without an
   entry frame; other callables through vectorcall. args[-1] may be used
   as scratch space. */
TalObject *vm_call(TalThreadState *ts, TalInterpreterFrame *frame, TalObject *callable, TalObject **args,
                   Tal_ssize_t total, TalObject *kwnames) {
    // The keyword values are the tail of args. With total 5 and two names, npos is 3 and args[3]
    // and args[4] belong to the names. The values stay owned by the caller, who releases them
    // after the call.
    Tal_ssize_t nkw = kwnames != nullptr ? TalTuple_GET_SIZE(kwnames) : 0;
    Tal_ssize_t npos = total - nkw;
    // The vectorcall pointer is compared as well, so a function whose entry point was replaced
    // goes through that entry point and not through a direct frame.
    bool talvo_func =
        TalFunction_CheckExact(callable) && ((TalFunctionObject *)callable)->vectorcall == _TalFunction_Vectorcall;
    if (vm_monitoring(TAL_MONITORING_EVENT_CALL)) {
        TalObject *extra[2] = {callable, monitor_arg0(args, total)};
        if (fire(ts, frame, TAL_MONITORING_EVENT_CALL, extra, 2) < 0) return nullptr;
    }
    if (talvo_func) {
        TalFunctionObject *fn = (TalFunctionObject *)callable;
        // Optimized code keeps its variables in frame slots and gets no locals mapping. Other code
        // run as a function uses its globals as locals.
        TalObject *locals =
            (((TalCodeObject *)fn->func_code)->co_flags & TAL_CO_OPTIMIZED) ? nullptr : fn->func_globals;
        TalInterpreterFrame *callee = _TalVM_PushFunctionFrame(ts, callable, locals, args, npos, kwnames);
        // A null callee means that the arguments did not fit or that no frame could be made; the
        // exception is already set.
        if (callee == nullptr) return nullptr;
        return vm_eval_frame(ts, callee, 0);
    }
    // The decision is taken once, before the call, so the return or exception event matches the
    // call event even if the callable changes the profile function.
    int prof = profiled_native_call(ts, callable);
    if (prof && _TalVM_TraceEvent(ts, frame, Tal_TRACE_C_CALL, callable, prof) < 0) return nullptr;
    // The offset flag lets the callee overwrite args[-1] for the length of the call, for instance
    // to put a self there without copying the array.
    TalObject *res = TalObject_Vectorcall(callable, args, (size_t)npos | TAL_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    if (prof) {
        if (res == nullptr) {
            _TalVM_TraceEvent(ts, frame, Tal_TRACE_C_EXCEPTION, callable, prof);
        } else if (_TalVM_TraceEvent(ts, frame, Tal_TRACE_C_RETURN, callable, prof) < 0) {
            // A profile function that fails on the return event turns a successful call into a
            // failed one, so the result has to go.
            Tal_CLEAR(res);
        }
    }
    // The C events are sent only for calls whose CALL event is also monitored, and a bound method
    // gets none, being a wrapper around another callable.
    if (vm_monitoring(TAL_MONITORING_EVENT_CALL) && !TalMethod_Check(callable)) {
        TalObject *extra[2] = {callable, monitor_arg0(args, total)};
        if (res == nullptr) {
            if (vm_monitoring(TAL_MONITORING_EVENT_C_RAISE)) {
                TalObject *exc = TalErr_GetRaisedException();
                restore_unless_failed(exc, fire(ts, frame, TAL_MONITORING_EVENT_C_RAISE, extra, 2));
            }
        } else if (vm_monitoring(TAL_MONITORING_EVENT_C_RETURN)) {
            if (fire(ts, frame, TAL_MONITORING_EVENT_C_RETURN, extra, 2) < 0) Tal_CLEAR(res);
        }
    }
    return res;
}

/* CALL_FUNCTION_EX: callable(*args, **kwargs) with args a tuple and kwargs
   a dict or NULL. */
TalObject *vm_call_ex(TalThreadState *ts, TalInterpreterFrame *frame, TalObject *callable, TalObject *args,
                      TalObject *kwargs) {
    Tal_ssize_t npos = TalTuple_GET_SIZE(args);
    Tal_ssize_t nkw = kwargs != nullptr ? TalDict_GET_SIZE(kwargs) : 0;
    bool talvo_func =
        TalFunction_CheckExact(callable) && ((TalFunctionObject *)callable)->vectorcall == _TalFunction_Vectorcall;
    // With no Talvo function to enter and nobody listening, the tuple and dict can be passed on
    // directly. The other cases need the array form that vm_call expects.
    if (!talvo_func && !vm_monitoring(TAL_MONITORING_EVENT_CALL) && !profiled_native_call(ts, callable)) {
        return TalObject_Call(callable, args, kwargs);
    }
    /* Spread the arguments into an array, with a scratch slot in front. */
    TalObject *small[9];
    TalObject **buf = small;
    if (npos + nkw + 1 > (Tal_ssize_t)Tal_ARRAY_LENGTH(small)) {
        buf = TalMem_New(TalObject *, npos + nkw + 1);
        if (buf == nullptr) return TalErr_NoMemory();
    }
    // vm_call may let the callee write to argv[-1], which is buf[0] and carries no argument.
    TalObject **argv = buf + 1;
    for (Tal_ssize_t i = 0; i < npos; i++) argv[i] = TalTuple_GET_ITEM(args, i);
    TalObject *kwnames = nullptr;
    TalObject *res = nullptr;
    if (nkw > 0) {
        kwnames = TalTuple_New(nkw);
        if (kwnames == nullptr) goto done;
        Tal_ssize_t pos = 0, i = 0;
        TalObject *key, *value;
        // Names and values are taken in the same pass, so kwnames[i] and argv[npos + i] come from
        // one dict entry.
        while (TalDict_Next(kwargs, &pos, &key, &value)) {
            if (!TalUnicode_Check(key)) {
                TalErr_SetString(TalExc_TypeError, "keywords must be strings");
                goto done;
            }
            TalTuple_SET_ITEM(kwnames, i, Tal_NewRef(key));
            argv[npos + i] = value;
            i++;
        }
    }
    /* The dict and tuple keep the values alive during the call. */
    res = vm_call(ts, frame, callable, argv, npos + nkw, kwnames);
done:
    // Only kwnames and a heap array are owned here; the entries of argv are borrowed and must not
    // be released.
    Tal_XDECREF(kwnames);
    if (buf != small) TalMem_Free(buf);
    return res;
}

/* Clears a finished generator frame, keeping its code for gi_code. */
void clear_gen_frame(TalInterpreterFrame *frame) {
    TalGenObject *gen = vm_gen_of_frame(frame);
    // Clearing the frame drops its reference to the code, so one is taken beforehand and put back
    // into f_executable afterwards.
    TalObject *code = Tal_NewRef(vm_frame_code(frame));
    // The state changes before the frame is cleared: releasing locals can run finalizers, and
    // those must find a generator that is already finished.
    gen->gi_frame_state = TAL_GEN_CLEARED;
    frame->previous = nullptr;
    _TalVM_ClearFrame(frame);
    frame->f_executable.bits = (uintptr_t)code;
}

}  // namespace

#define PUSH(v) (*sp++ = (v))
#define POP() (*--sp)
#define TOP() (sp[-1])
#define SECOND() (sp[-2])
#define PEEK(n) (sp[-(n)])
#define GETLOCAL(i) (localsplus[(i)])
#define GETCONST(i) (TalTuple_GET_ITEM(co->co_consts, (i)))
#define GETNAME(i) (TalTuple_GET_ITEM(co->co_names, (i)))
// One unit holds the opcode in the low byte and the argument in the high byte, so 0x0564 gives
// opcode 0x64 and oparg 5. After it, next_instr points past the instruction, which is where
// relative jumps are counted from.
#define NEXTOPARG() \
    do { \
        uint16_t word_ = *next_instr++; \
        opcode = word_ & 0xff; \
        oparg = (int)(word_ >> 8); \
    } while (0)

/* Dispatch. Where the compiler takes the addresses of labels, each
   instruction ends by fetching the next one and jumping through a table
   straight to its code (the TARGET_ label after its case), so every
   instruction has an indirect jump of its own for the branch predictor to
   learn; prefixes and the per-instruction hooks go through the loop's
   head. Elsewhere, or built with TAL_VM_SWITCH_DISPATCH, an instruction
   ends at the loop's head and its switch. */
#if defined(__GNUC__) && !defined(TAL_VM_SWITCH_DISPATCH)
#define VM_THREADED 1
// Numbers above the last real instruction share the extra table entry, whose code reports an
// unknown opcode. Without that clamp they would index past the table.
#define DISPATCH_OPCODE() goto *vm_targets[opcode <= TAL_MAX_REAL_OPCODE ? opcode : TAL_MAX_REAL_OPCODE + 1]
// The instruction pointer is stored in the frame before the fetch, so tracebacks and line lookups
// during the instruction see its position.
#define DISPATCH() \
    do { \
        this_instr = frame->instr_ptr = next_instr; \
        NEXTOPARG(); \
        if (vm_hooks_on()) goto dispatch_fetched; \
        DISPATCH_OPCODE(); \
    } while (0)
#else
// Here continue must reach the evaluation loop, so an instruction must not use DISPATCH inside a
// loop of its own.
#define DISPATCH() continue
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wunused-label"
#endif
#endif

namespace {

/* One test for both kinds of per-instruction hooks when neither is on. */
inline bool vm_hooks_on() { return __builtin_expect((_tal_vm_trace_threads | _tal_vm_instr_events) != 0, 0); }

#ifdef VM_THREADED
/* The dispatch table lists the real instructions in order of their numbers. */
constexpr int vm_opcode_numbers[] = {
// clang-format off
#define VM_OPCODE_NUMBER(name, number, has_arg, effect) number,
    TAL_OPCODES(VM_OPCODE_NUMBER)
#undef VM_OPCODE_NUMBER
    // clang-format on
};
// The table is indexed by opcode, so position and number must agree: with numbers 0, 1, 3 the
// check fails at i = 2. The count test catches instructions missing at the end.
constexpr bool vm_opcodes_dense() {
    constexpr int count = sizeof vm_opcode_numbers / sizeof vm_opcode_numbers[0];
    for (int i = 0; i < count; i++) {
        if (vm_opcode_numbers[i] != i) return false;
    }
    return count == TAL_MAX_REAL_OPCODE + 1;
}
static_assert(vm_opcodes_dense(), "the dispatch table needs the instructions numbered 0 to TAL_MAX_REAL_OPCODE");
#endif

}  // namespace

// The loop keeps the stack pointer and instruction pointer in local variables for speed. The
// frame's own sp is refreshed before calls that may inspect or move the frame. An instruction that
// fails jumps to error with an exception set, and whatever it left on the stack is released by the
// unwinding.
TalObject *_TalEval_EvalFrameDefault(TalThreadState *ts, TalInterpreterFrame *frame, int throwflag) {
    TalCodeObject *co = vm_frame_code(frame);
    uint16_t *first_instr = vm_code_start(co);
    // instr_ptr names the last instruction executed. A frame suspended at unit 4 goes on at unit
    // 5, and a frame not yet started points one unit before the code.
    uint16_t *next_instr = frame->instr_ptr + 1;
    /* The instruction being executed; RERAISE may point frame->instr_ptr
       elsewhere for the traceback, handlers are looked up from here. */
    uint16_t *this_instr = frame->instr_ptr;
    TalObject **localsplus = vm_frame_locals(frame);
    // The value stack begins right after the local, cell and free variable slots. Handler depths
    // are counted from here.
    TalObject **stack_base = localsplus + co->co_nlocalsplus;
    TalObject **sp = vm_frame_sp(frame);
    TalObject *retval = nullptr;
    int opcode = 0;
    int oparg = 0;
    bool trace_frame = false;
    LineTrace trace;
    MonitorTrace monitor;
#ifdef VM_THREADED
    static void *const vm_targets[TAL_MAX_REAL_OPCODE + 2] = {
// clang-format off
#define VM_TARGET_ADDRESS(name, number, has_arg, effect) &&TARGET_##name,
        TAL_OPCODES(VM_TARGET_ADDRESS)
#undef VM_TARGET_ADDRESS
            // clang-format on
            && TARGET_CACHE, /* any number past the last instruction */
    };
#endif

    frame->previous = ts->current_frame;
    ts->current_frame = frame;
    // The counter drops before the test, so the failing path and the normal one both give it back
    // at leave.
    ts->recursion_remaining--;
    if (ts->recursion_remaining < 0) {
        TalErr_SetString(TalExc_RecursionError, kRecursionMessage);
        // This skips the handler search: no instruction of this frame has run, so its own try
        // blocks must not catch the error.
        goto exit_unwind;
    }
    if (c_stack_low(ts) && _Tal_CheckRecursiveCall(ts, "") < 0) {
        goto exit_unwind;
    }
    /* The frame that only makes a generator is not traced; the generator's
       runs are. Line events start after the frame's RESUME, or at once in
       a frame that resumes. */
    trace_frame = vm_frame_is_visible(frame) &&
                  !((co->co_flags & (TAL_CO_GENERATOR | TAL_CO_COROUTINE | TAL_CO_ASYNC_GENERATOR)) &&
                    frame->owner != TAL_FRAME_OWNED_BY_GENERATOR);
    // A position inside the code means a resumed frame, except at RETURN_GENERATOR, where the body
    // has not begun and RESUME still has to arm the events.
    trace.armed = frame->instr_ptr >= first_instr && *frame->instr_ptr % 256 != RETURN_GENERATOR;
    monitor.armed = trace.armed;
    // A resumed frame starts out knowing its line, so continuing on it after a yield is not
    // reported as a new line.
    if (monitor.armed) monitor.prev_line = _TalVM_CodeLine(co, vm_frame_lasti(frame));
    monitor.prev_offset = vm_frame_lasti(frame);
    // A generator sends a call event on each run, since every resumption enters this function
    // anew.
    if (trace_frame && vm_trace_hooks(ts)) {
        trace.prev_offset = vm_frame_lasti(frame);
        if (trace.prev_offset >= 0) trace.prev_line = _TalVM_CodeLine(co, trace.prev_offset);
        if (_TalVM_TraceEvent(ts, frame, Tal_TRACE_CALL, nullptr, vm_trace_hooks(ts)) < 0) goto exit_unwind;
    }
    // The caller has set an exception to be raised inside the frame. Jumping to error treats it as
    // if the last executed instruction had failed, so a try block around a yield can catch it.
    if (throwflag) {
        fire_exception_event(ts, frame, TAL_MONITORING_EVENT_TAL_THROW);
        goto error;
    }

    for (;;) {
        this_instr = frame->instr_ptr = next_instr;
        NEXTOPARG();
#ifdef VM_THREADED
    dispatch_fetched:
    TARGET_EXTENDED_ARG:
#endif
        // Each prefix contributes eight higher bits: prefix argument 1 before argument 2 gives (1
        // << 8) | 2 = 258. this_instr moves along and ends on the opcode itself, so reported
        // offsets name the opcode and not its first prefix.
        while (opcode == EXTENDED_ARG) {
            this_instr = frame->instr_ptr = next_instr;
            uint16_t word = *next_instr++;
            opcode = word & 0xff;
            oparg = (oparg << 8) | (int)(word >> 8);
        }
        if (vm_hooks_on()) {
            // The tracing flag keeps the hooks from being called for the trace function's own
            // code.
            if (_tal_vm_trace_threads != 0 && trace_frame && ts->c_tracefunc != nullptr && !ts->tracing) {
                // A trace function that sets f_lineno adjusts the value stack through the frame,
                // so the frame has to know its current top.
                vm_frame_set_sp(frame, sp);
                if (trace_instruction(ts, frame, trace, opcode, oparg) < 0) goto error;
                if (frame->instr_ptr != this_instr) {
                    /* The trace function set f_lineno: go on from there, with
                   the stack it left, and no second event for that line. */
                    next_instr = frame->instr_ptr;
                    sp = vm_frame_sp(frame);
                    trace.just_moved = true;
                    continue;
                }
            }
            // Monitoring runs after the trace function, and not at all for an instruction from
            // which the trace function has just jumped away.
            if (_tal_vm_instr_events != 0 && trace_frame && !ts->tracing) {
                if (monitor_instruction(ts, frame, monitor, opcode, (int)(next_instr - first_instr)) < 0)
                    goto error;
            }
        }

#ifdef VM_THREADED
        DISPATCH_OPCODE();
#endif
        // In the threaded build the jump above has already left for a label inside this switch,
        // and the case values serve the other build.
        switch (opcode) {
        case NOP:
        TARGET_NOP:
            DISPATCH();

        case POP_TOP: {
        TARGET_POP_TOP:
            TalObject *v = POP();
            Tal_XDECREF(v);
            DISPATCH();
        }

        case PUSH_NULL:
        TARGET_PUSH_NULL:
            PUSH(nullptr);
            DISPATCH();

        case END_FOR: {
        TARGET_END_FOR:
            TalObject *v = POP();
            Tal_XDECREF(v);
            DISPATCH();
        }

        // The stack goes from [receiver, value] to [value]: the finished sub-iterator is dropped
        // from below its result.
        case END_SEND: {
        TARGET_END_SEND:
            TalObject *value = POP();
            TalObject *receiver = TOP();
            sp[-1] = value;
            Tal_DECREF(receiver);
            DISPATCH();
        }

        case TO_BOOL: {
        TARGET_TO_BOOL:
            TalObject *v = TOP();
            // A bool is its own truth value, so the stack already holds the answer.
            if (TalBool_Check(v)) DISPATCH();
            int r = TalLong_CheckExact(v) ? vm_int_is_true(v) : TalObject_IsTrue(v);
            if (r < 0) goto error;
            sp[-1] = Tal_NewRef(r ? Tal_True : Tal_False);
            Tal_DECREF(v);
            DISPATCH();
        }

        // The operand stays in its slot until the result exists. On failure it is still on the
        // stack and unwinding releases it, a pattern that many instructions below share.
        case UNARY_NEGATIVE:
        case UNARY_INVERT: {
        TARGET_UNARY_NEGATIVE:
        TARGET_UNARY_INVERT:
            TalObject *v = TOP();
            TalObject *res = opcode == UNARY_NEGATIVE ? TalNumber_Negative(v) : TalNumber_Invert(v);
            if (res == nullptr) goto error;
            sp[-1] = res;
            Tal_DECREF(v);
            DISPATCH();
        }

        case UNARY_NOT: {
        TARGET_UNARY_NOT:
            TalObject *v = TOP();
            int r = TalBool_Check(v) ? v == Tal_True : TalObject_IsTrue(v);
            if (r < 0) goto error;
            sp[-1] = Tal_NewRef(r ? Tal_False : Tal_True);
            Tal_DECREF(v);
            DISPATCH();
        }

        // Of the two operands only rhs is popped before the work. Each error path must therefore
        // release rhs itself, while lhs is left to the unwinding.
        case BINARY_OP: {
        TARGET_BINARY_OP:
            TalObject *rhs = POP();
            TalObject *lhs = TOP();
            int64_t x, y;
            if (vm_narrow_int(lhs, &x) && vm_narrow_int(rhs, &y)) {
                // In-place operators on ints give the same result as the plain ones, so their
                // numbers are mapped down to the plain range.
                int base = oparg >= TAL_NB_INPLACE_ADD ? oparg - TAL_NB_INPLACE_ADD : oparg;
                if (TalObject *res = vm_narrow_int_op(ts, x, y, base)) {
                    sp[-1] = res;
                    vm_decref_operand(ts, rhs);
                    vm_decref_operand(ts, lhs);
                    DISPATCH();
                }
                // No result and no exception means that the shortcut does not cover this case, and
                // the general path below takes it. An exception is final.
                if (TalErr_Occurred()) {
                    Tal_DECREF(rhs);
                    goto error;
                }
            }
            TalObject *res = vm_binary_op(lhs, rhs, oparg);
            Tal_DECREF(rhs);
            if (res == nullptr) goto error;
            sp[-1] = res;
            Tal_DECREF(lhs);
            DISPATCH();
        }

        case BINARY_SUBSCR: {
        TARGET_BINARY_SUBSCR:
            TalObject *key = POP();
            TalObject *container = TOP();
            TalObject *res = TalObject_GetItem(container, key);
            Tal_DECREF(key);
            if (res == nullptr) goto error;
            sp[-1] = res;
            Tal_DECREF(container);
            DISPATCH();
        }

        // The stack is [value, container, key] with key on top. The references are released after
        // the store, whether it succeeded or not, so the error path finds them gone already.
        case STORE_SUBSCR: {
        TARGET_STORE_SUBSCR:
            TalObject *key = sp[-1], *container = sp[-2], *value = sp[-3];
            int err = TalObject_SetItem(container, key, value);
            sp -= 3;
            Tal_DECREF(key);
            Tal_DECREF(container);
            Tal_DECREF(value);
            if (err < 0) goto error;
            DISPATCH();
        }

        case DELETE_SUBSCR: {
        TARGET_DELETE_SUBSCR:
            TalObject *key = POP();
            TalObject *container = POP();
            int err = TalObject_DelItem(container, key);
            Tal_DECREF(key);
            Tal_DECREF(container);
            if (err < 0) goto error;
            DISPATCH();
        }

        // The slice object exists only for this lookup. A failed TalSlice_New leaves res null and
        // takes the same error path as a failed lookup.
        case BINARY_SLICE: {
        TARGET_BINARY_SLICE:
            TalObject *stop = POP(), *start = POP();
            TalObject *container = TOP();
            TalObject *slice = TalSlice_New(start, stop, nullptr);
            Tal_DECREF(start);
            Tal_DECREF(stop);
            TalObject *res = slice != nullptr ? TalObject_GetItem(container, slice) : nullptr;
            Tal_XDECREF(slice);
            if (res == nullptr) goto error;
            sp[-1] = res;
            Tal_DECREF(container);
            DISPATCH();
        }

        case STORE_SLICE: {
        TARGET_STORE_SLICE:
            TalObject *stop = sp[-1], *start = sp[-2], *container = sp[-3], *value = sp[-4];
            sp -= 4;
            TalObject *slice = TalSlice_New(start, stop, nullptr);
            // When the slice could not be made, the store is skipped and -1 stands for the
            // failure, so the releases below are common to both outcomes.
            int err = slice != nullptr ? TalObject_SetItem(container, slice, value) : -1;
            Tal_XDECREF(slice);
            Tal_DECREF(stop);
            Tal_DECREF(start);
            Tal_DECREF(container);
            Tal_DECREF(value);
            if (err < 0) goto error;
            DISPATCH();
        }

        case GET_ITER: {
        TARGET_GET_ITER:
            TalObject *iterable = TOP();
            TalObject *it = TalObject_GetIter(iterable);
            if (it == nullptr) goto error;
            sp[-1] = it;
            Tal_DECREF(iterable);
            DISPATCH();
        }

        case GET_YIELD_FROM_ITER: {
        TARGET_GET_YIELD_FROM_ITER:
            TalObject *iterable = TOP();
            TalObject *it = vm_get_yield_from_iter(ts, co, iterable);
            if (it == nullptr) goto error;
            sp[-1] = it;
            Tal_DECREF(iterable);
            DISPATCH();
        }

        case GET_AITER: {
        TARGET_GET_AITER:
            TalObject *obj = TOP();
            TalObject *it = vm_get_aiter(ts, obj);
            if (it == nullptr) goto error;
            sp[-1] = it;
            Tal_DECREF(obj);
            DISPATCH();
        }

        // The asynchronous iterator stays on the stack for the next round, and the awaitable is
        // pushed above it.
        case GET_ANEXT: {
        TARGET_GET_ANEXT:
            TalObject *awaitable = vm_get_anext(ts, TOP());
            if (awaitable == nullptr) goto error;
            PUSH(awaitable);
            DISPATCH();
        }

        // The stack is [iterator, exception]. StopAsyncIteration is the normal end of the loop, so
        // both are dropped. After sp -= 2 the iterator is at sp[0].
        case END_ASYNC_FOR: {
        TARGET_END_ASYNC_FOR:
            TalObject *exc = TOP();
            if (TalErr_GivenExceptionMatches(exc, TalExc_StopAsyncIteration)) {
                sp -= 2;
                Tal_DECREF(exc);
                Tal_DECREF(sp[0]);
                DISPATCH();
            }
            sp--;
            TalErr_SetRaisedException(exc);
            // The exception passed through this frame before and already has its traceback entry,
            // so the error label, which would add another, is bypassed.
            goto exception_unwind;
        }

        // This handles an exception thrown into a delegating generator. A StopIteration means that
        // the sub-iterator finished, and [sub_iter, last_sent, exc] becomes [None, value], the
        // two-value shape that END_SEND reduces to the value.
        case CLEANUP_THROW: {
        TARGET_CLEANUP_THROW:
            TalObject *exc = sp[-1];
            if (TalErr_GivenExceptionMatches(exc, TalExc_StopIteration)) {
                // The value is owned before exc is released, because the exception may hold the
                // last reference to it.
                TalObject *value = Tal_NewRef(((TalStopIterationObject *)exc)->value != nullptr
                                                  ? ((TalStopIterationObject *)exc)->value
                                                  : Tal_None);
                TalObject *sub_iter = sp[-3], *last_sent = sp[-2];
                sp -= 3;
                Tal_DECREF(exc);
                Tal_DECREF(sub_iter);
                Tal_XDECREF(last_sent);
                PUSH(Tal_NewRef(Tal_None));
                PUSH(value);
                DISPATCH();
            }
            sp--;
            TalErr_SetRaisedException(exc);
            goto exception_unwind;
        }

        // The return events are sent while the frame is still linked. A callback that fails turns
        // the return into an exception raised at this instruction, which the frame's own handlers
        // may catch.
        case RETURN_VALUE:
        case INTERPRETER_EXIT:
        TARGET_RETURN_VALUE:
        TARGET_INTERPRETER_EXIT:
            retval = POP();
            if (fire_value_event(ts, frame, TAL_MONITORING_EVENT_TAL_RETURN, retval) < 0) {
                Tal_CLEAR(retval);
                goto error;
            }
            if (trace_frame && vm_trace_hooks(ts) &&
                _TalVM_TraceEvent(ts, frame, Tal_TRACE_RETURN, retval, vm_trace_hooks(ts)) < 0) {
                Tal_CLEAR(retval);
                goto error;
            }
            goto leave;

        case RETURN_GENERATOR: {
        TARGET_RETURN_GENERATOR:
            // The frame is about to be moved into a generator object, and this works for a frame
            // from the thread's stack chunks, not for one that something else owns.
            if (frame->owner != TAL_FRAME_OWNED_BY_THREAD) {
                TalErr_SetString(TalExc_SystemError, "RETURN_GENERATOR outside a function frame");
                goto error;
            }
            // The generator takes over the stack contents, so the frame must know how many values
            // are live.
            vm_frame_set_sp(frame, sp);
            retval = _TalGen_FromFrame(ts, frame);
            if (retval == nullptr) goto error;
            /* The frame moved into the generator; this one is empty. */
            sp = stack_base = localsplus;
            goto leave;
        }

        case LOAD_BUILD_CLASS: {
        TARGET_LOAD_BUILD_CLASS:
            TalObject *bc = nullptr;
            // The function is looked up in the frame's builtins on each class statement, so a
            // replacement installed there takes effect.
            if (TalMapping_GetOptionalItemString(frame->f_builtins, "__build_class__", &bc) < 0) goto error;
            if (bc == nullptr) {
                TalErr_SetString(TalExc_NameError, "__build_class__ not found");
                goto error;
            }
            PUSH(bc);
            DISPATCH();
        }

        case LOAD_ASSERTION_ERROR:
        TARGET_LOAD_ASSERTION_ERROR:
            PUSH(Tal_NewRef(TalExc_AssertionError));
            DISPATCH();

        case LOAD_LOCALS:
        TARGET_LOAD_LOCALS:
            if (frame->f_locals == nullptr) {
                TalErr_SetString(TalExc_SystemError, "no locals found");
                goto error;
            }
            PUSH(Tal_NewRef(frame->f_locals));
            DISPATCH();

        case SETUP_ANNOTATIONS: {
        TARGET_SETUP_ANNOTATIONS:
            TalObject *locals = frame->f_locals;
            if (locals == nullptr) {
                TalErr_SetString(TalExc_SystemError, "no locals found when setting up annotations");
                goto error;
            }
            TalObject *ann = nullptr;
            if (TalMapping_GetOptionalItemString(locals, "__annotations__", &ann) < 0) goto error;
            // An existing __annotations__ is kept, so running the instruction again does not
            // discard earlier annotations.
            if (ann != nullptr) {
                Tal_DECREF(ann);
                DISPATCH();
            }
            ann = TalDict_New();
            if (ann == nullptr) goto error;
            int err = TalMapping_SetItemString(locals, "__annotations__", ann);
            Tal_DECREF(ann);
            if (err < 0) goto error;
            DISPATCH();
        }

        // The stack goes from [exc] to [previous, exc]. The reference held by exc_info moves to
        // the stack, and None stands there for no previously handled exception. POP_EXCEPT undoes
        // this.
        case PUSH_EXC_INFO: {
        TARGET_PUSH_EXC_INFO:
            TalObject *exc = TOP();
            _TalErr_StackItem *info = ts->exc_info;
            TalObject *prev = info->exc_value != nullptr ? info->exc_value : Tal_NewRef(Tal_None);
            // exc_info takes a reference of its own, since the stack keeps the other one for
            // matching and re-raising.
            info->exc_value = exc != Tal_None ? Tal_NewRef(exc) : nullptr;
            sp[-1] = prev;
            PUSH(exc);
            DISPATCH();
        }

        case POP_EXCEPT: {
        TARGET_POP_EXCEPT:
            TalObject *prev = POP();
            _TalErr_StackItem *info = ts->exc_info;
            TalObject *old = info->exc_value;
            if (prev == Tal_None) {
                Tal_DECREF(prev);
                prev = nullptr;
            }
            // The new state is in place before the old exception is released, because that release
            // can run code which asks for the exception being handled.
            info->exc_value = prev;
            Tal_XDECREF(old);
            DISPATCH();
        }

        case CHECK_EXC_MATCH: {
        TARGET_CHECK_EXC_MATCH:
            TalObject *right = TOP();
            TalObject *left = SECOND();
            // The type is checked first, so a bad except clause raises its own error. The
            // exception stays on the stack for the next clause.
            if (vm_check_except_type(ts, right) < 0) goto error;
            int match = TalErr_GivenExceptionMatches(left, right);
            sp[-1] = Tal_NewRef(match ? Tal_True : Tal_False);
            Tal_DECREF(right);
            DISPATCH();
        }

        // The stack goes from [group, type] to [rest, match]. The rest is offered to the following
        // except* clauses, and a match of None means that this clause does not run.
        case CHECK_EG_MATCH: {
        TARGET_CHECK_EG_MATCH:
            TalObject *match_type = sp[-1];
            TalObject *exc_value = sp[-2];
            if (vm_check_except_star_type(ts, match_type) < 0) goto error;
            TalObject *match = nullptr, *rest = nullptr;
            if (vm_exception_group_match(frame, exc_value, match_type, &match, &rest) < 0) goto error;
            Tal_DECREF(match_type);
            Tal_DECREF(exc_value);
            sp[-2] = rest;
            sp[-1] = match;
            // Inside the clause the handled exception is the matched part, not the whole group.
            if (match != Tal_None) TalErr_SetHandledException(match);
            DISPATCH();
        }

        // Below the exception at sp[-1] lie the previously handled one from PUSH_EXC_INFO, the
        // saved offset, then exit's self slot and exit itself. They stay in place, and the call's
        // result is pushed for the following test.
        case WITH_EXCEPT_START: {
        TARGET_WITH_EXCEPT_START:
            TalObject *exc = sp[-1];
            TalObject *exit_self = sp[-4];
            TalObject *exit_func = sp[-5];
            TalObject *tb = TalExceptionInstance_Check(exc) ? TalException_GetTraceback(exc) : nullptr;
            TalObject *stack[5] = {nullptr, exit_self, (TalObject *)Tal_TYPE(exc), exc,
                                   tb != nullptr ? tb : Tal_None};
            // The array begins with a spare slot for the callee's use. With a self, four arguments
            // start at stack + 1; without one, three start at stack + 2 and the null self slot
            // serves as the spare.
            TalObject **argv = exit_self != nullptr ? stack + 1 : stack + 2;
            size_t nargs = exit_self != nullptr ? 4 : 3;
            TalObject *res =
                TalObject_Vectorcall(exit_func, argv, nargs | TAL_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
            Tal_XDECREF(tb);
            if (res == nullptr) goto error;
            PUSH(res);
            DISPATCH();
        }

        case BEFORE_WITH:
        case BEFORE_ASYNC_WITH: {
        TARGET_BEFORE_WITH:
        TARGET_BEFORE_ASYNC_WITH:
            TalObject *mgr = TOP();
            bool async = opcode == BEFORE_ASYNC_WITH;
            bool enter_unbound, exit_unbound;
            TalObject *enter =
                vm_lookup_special(ts, mgr, async ? TAL_SPECIAL_AENTER : TAL_SPECIAL_ENTER, &enter_unbound);
            if (enter == nullptr) goto error;
            // The exit method is looked up before enter is called. An object without one therefore
            // fails before enter has had any effect.
            TalObject *exit =
                vm_lookup_special(ts, mgr, async ? TAL_SPECIAL_AEXIT : TAL_SPECIAL_EXIT, &exit_unbound);
            if (exit == nullptr) {
                Tal_DECREF(enter);
                goto error;
            }
            // Only one slot is pushed for exit here, so a method found on the type has to be bound
            // to its manager now.
            if (exit_unbound) {
                TalObject *bound = TalMethod_New(exit, mgr);
                Tal_DECREF(exit);
                exit = bound;
                if (exit == nullptr) {
                    Tal_DECREF(enter);
                    goto error;
                }
            }
            TalObject *res = enter_unbound ? TalObject_CallOneArg(enter, mgr) : TalObject_CallNoArgs(enter);
            Tal_DECREF(enter);
            if (res == nullptr) {
                Tal_DECREF(exit);
                goto error;
            }
            if (async) {
                // For the asynchronous form the result of __aenter__ is replaced by its awaitable,
                // which the following instructions drive to completion.
                TalObject *awaitable = vm_get_awaitable(ts, res, 1);
                Tal_DECREF(res);
                res = awaitable;
                if (res == nullptr) {
                    Tal_DECREF(exit);
                    goto error;
                }
            }
            sp[-1] = exit;
            Tal_DECREF(mgr);
            PUSH(res);
            DISPATCH();
        }

        case LOAD_SPECIAL: {
        TARGET_LOAD_SPECIAL:
            TalObject *owner = TOP();
            bool unbound;
            TalObject *attr = vm_lookup_special(ts, owner, oparg, &unbound);
            if (attr == nullptr) goto error;
            sp = push_method(sp, owner, attr, unbound);
            DISPATCH();
        }

        case FORMAT_SIMPLE: {
        TARGET_FORMAT_SIMPLE:
            TalObject *value = TOP();
            // Formatting an exact str without a spec yields the string itself. A subclass may
            // define its own __format__ and goes through the call.
            if (TalUnicode_CheckExact(value)) DISPATCH();
            TalObject *res = TalObject_Format(value, nullptr);
            if (res == nullptr) goto error;
            sp[-1] = res;
            Tal_DECREF(value);
            DISPATCH();
        }

        case FORMAT_WITH_SPEC: {
        TARGET_FORMAT_WITH_SPEC:
            TalObject *spec = POP();
            TalObject *value = TOP();
            TalObject *res = TalObject_Format(value, spec);
            Tal_DECREF(spec);
            if (res == nullptr) goto error;
            sp[-1] = res;
            Tal_DECREF(value);
            DISPATCH();
        }

        case MAKE_FUNCTION: {
        TARGET_MAKE_FUNCTION:
            TalObject *code = TOP();
            // The new function shares the globals and builtins of the running frame. Defaults,
            // closure and the like are added afterwards by SET_FUNCTION_ATTRIBUTE.
            TalObject *func = _TalVM_NewFunction(code, frame->f_globals, frame->f_builtins, nullptr);
            if (func == nullptr) goto error;
            sp[-1] = func;
            Tal_DECREF(code);
            DISPATCH();
        }

        // The stack goes from [value, func] to [func], so several of these can follow one another.
        case SET_FUNCTION_ATTRIBUTE: {
        TARGET_SET_FUNCTION_ATTRIBUTE:
            TalObject *func = POP();
            TalObject *value = TOP();
            sp[-1] = func;
            if (!TalFunction_Check(func)) {
                Tal_DECREF(value);
                TalErr_SetString(TalExc_SystemError, "function attribute set on a non-function");
                goto error;
            }
            // The value's reference passes to the helper, which is why only the non-function path
            // above releases it here.
            if (vm_set_function_attribute(func, oparg, value) < 0) goto error;
            DISPATCH();
        }

        case EXIT_INIT_CHECK: {
        TARGET_EXIT_INIT_CHECK:
            TalObject *res = POP();
            if (res != Tal_None) {
                TalErr_Format(TalExc_TypeError, "__init__() should return None, not '%.200s'",
                              Tal_TYPE(res)->tp_name);
                Tal_DECREF(res);
                goto error;
            }
            Tal_DECREF(res);
            DISPATCH();
        }

        case GET_LEN: {
        TARGET_GET_LEN:
            Tal_ssize_t n = TalObject_Length(TOP());
            if (n < 0) goto error;
            TalObject *len = TalLong_FromSsize_t(n);
            if (len == nullptr) goto error;
            PUSH(len);
            DISPATCH();
        }

        case MATCH_MAPPING:
        case MATCH_SEQUENCE: {
        TARGET_MATCH_MAPPING:
        TARGET_MATCH_SEQUENCE:
            // The test reads type flags and not methods, so an object matches when its type
            // declares itself a mapping or a sequence.
            unsigned long flag = opcode == MATCH_MAPPING ? Tal_TPFLAGS_MAPPING : Tal_TPFLAGS_SEQUENCE;
            TalObject *match = (Tal_TYPE(TOP())->tp_flags & flag) ? Tal_True : Tal_False;
            PUSH(Tal_NewRef(match));
            DISPATCH();
        }

        case MATCH_KEYS: {
        TARGET_MATCH_KEYS:
            // The subject and the key tuple stay on the stack below the result, for the
            // instructions that follow.
            TalObject *values = vm_match_keys(ts, SECOND(), TOP());
            if (values == nullptr) goto error;
            PUSH(values);
            DISPATCH();
        }

        case MATCH_CLASS: {
        TARGET_MATCH_CLASS:
            TalObject *names = sp[-1], *type = sp[-2], *subject = sp[-3];
            TalObject *attrs = vm_match_class(ts, subject, type, oparg, names);
            if (attrs == nullptr) goto error;
            sp -= 3;
            Tal_DECREF(names);
            Tal_DECREF(type);
            Tal_DECREF(subject);
            PUSH(attrs);
            DISPATCH();
        }

        case BUILD_LIST: {
        TARGET_BUILD_LIST:
            // The helper takes over the item references even when it fails, so the stack pointer
            // drops before the result is tested. Unwinding would otherwise release the items
            // twice.
            TalObject *list = _TalList_FromArraySteal(sp - oparg, oparg);
            sp -= oparg;
            if (list == nullptr) goto error;
            PUSH(list);
            DISPATCH();
        }

        case BUILD_TUPLE: {
        TARGET_BUILD_TUPLE:
            TalObject *tuple = _TalTuple_FromArraySteal(sp - oparg, oparg);
            sp -= oparg;
            if (tuple == nullptr) goto error;
            PUSH(tuple);
            DISPATCH();
        }

        case BUILD_SET: {
        TARGET_BUILD_SET:
            TalObject *set = TalSet_New(nullptr);
            int err = set == nullptr ? -1 : 0;
            // Items are added from the deepest up, which is source order, so the first of several
            // equal items is the one kept. After a failure the loop goes on, in order to release
            // the rest.
            for (int i = oparg; i > 0; i--) {
                TalObject *item = PEEK(i);
                if (err == 0) err = TalSet_Add(set, item);
                Tal_DECREF(item);
            }
            sp -= oparg;
            if (err < 0) {
                Tal_XDECREF(set);
                goto error;
            }
            PUSH(set);
            DISPATCH();
        }

        case BUILD_MAP: {
        TARGET_BUILD_MAP:
            // Keys and values alternate on the stack, hence the stride of 2. With oparg 2 the keys
            // are at sp - 4 and sp - 2 and the values at sp - 3 and sp - 1. The dict takes
            // references of its own, so the stack's are released below.
            TalObject *map = _TalDict_FromItems(sp - 2 * oparg, 2, sp - 2 * oparg + 1, 2, oparg);
            for (int i = 0; i < 2 * oparg; i++) Tal_DECREF(sp[-1 - i]);
            sp -= 2 * oparg;
            if (map == nullptr) goto error;
            PUSH(map);
            DISPATCH();
        }

        case BUILD_SLICE: {
        TARGET_BUILD_SLICE:
            // The step is present only when oparg is 3; otherwise a null step is passed.
            TalObject *step = oparg == 3 ? POP() : nullptr;
            TalObject *stop = POP();
            TalObject *start = TOP();
            TalObject *slice = TalSlice_New(start, stop, step);
            Tal_DECREF(stop);
            Tal_XDECREF(step);
            if (slice == nullptr) goto error;
            sp[-1] = slice;
            Tal_DECREF(start);
            DISPATCH();
        }

        case BUILD_STRING: {
        TARGET_BUILD_STRING:
            TalObject *empty = Tal_GetConstantBorrowed(Tal_CONSTANT_EMPTY_STR);
            // The pieces are borrowed by the join, so they are released afterwards in both
            // outcomes.
            TalObject *str = _TalUnicode_JoinArray(empty, sp - oparg, oparg);
            for (int i = 0; i < oparg; i++) Tal_DECREF(sp[-1 - i]);
            sp -= oparg;
            if (str == nullptr) goto error;
            PUSH(str);
            DISPATCH();
        }

        case LIST_APPEND: {
        TARGET_LIST_APPEND:
            // The depth in oparg is counted after the value is popped: with oparg 1 the list is
            // directly below the value. SET_ADD and MAP_ADD count the same way.
            TalObject *v = POP();
            TalObject *list = PEEK(oparg);
            if (TalList_CheckExact(list)) {
                /* The list takes the stack's reference. */
                if (_TalList_AppendTakeRef((TalListObject *)list, v) < 0) goto error;
                DISPATCH();
            }
            int err = TalList_Append(list, v);
            Tal_DECREF(v);
            if (err < 0) goto error;
            DISPATCH();
        }

        case SET_ADD: {
        TARGET_SET_ADD:
            TalObject *v = POP();
            int err = TalSet_Add(PEEK(oparg), v);
            Tal_DECREF(v);
            if (err < 0) goto error;
            DISPATCH();
        }

        case MAP_ADD: {
        TARGET_MAP_ADD:
            TalObject *value = POP();
            TalObject *key = POP();
            int err = TalDict_SetItem(PEEK(oparg), key, value);
            Tal_DECREF(key);
            Tal_DECREF(value);
            if (err < 0) goto error;
            DISPATCH();
        }

        case LIST_EXTEND: {
        TARGET_LIST_EXTEND:
            TalObject *iterable = POP();
            TalObject *list = PEEK(oparg);
            int err = TalList_Extend(list, iterable);
            // The message is replaced only when the object offers no way to iterate at all. A
            // TypeError raised while a real iterable runs keeps its own text.
            if (err < 0 && TalErr_ExceptionMatches(TalExc_TypeError) && Tal_TYPE(iterable)->tp_iter == nullptr &&
                !TalSequence_Check(iterable)) {
                TalErr_Clear();
                TalErr_Format(TalExc_TypeError, "Value after * must be an iterable, not %.200s",
                              Tal_TYPE(iterable)->tp_name);
            }
            Tal_DECREF(iterable);
            if (err < 0) goto error;
            DISPATCH();
        }

        case SET_UPDATE: {
        TARGET_SET_UPDATE:
            TalObject *iterable = POP();
            int err = _TalSet_Update(PEEK(oparg), iterable);
            Tal_DECREF(iterable);
            if (err < 0) goto error;
            DISPATCH();
        }

        case DICT_UPDATE: {
        TARGET_DICT_UPDATE:
            TalObject *update = POP();
            TalObject *dict = PEEK(oparg);
            int err = TalDict_Update(dict, update);
            // An AttributeError here is read as a missing mapping method, and is reported to the
            // user as a wrong argument type.
            if (err < 0 && TalErr_ExceptionMatches(TalExc_AttributeError)) {
                TalErr_Clear();
                TalErr_Format(TalExc_TypeError, "'%.200s' object is not a mapping", Tal_TYPE(update)->tp_name);
            }
            Tal_DECREF(update);
            if (err < 0) goto error;
            DISPATCH();
        }

        case DICT_MERGE: {
        TARGET_DICT_MERGE:
            TalObject *update = POP();
            // The callable is found only for error messages. With oparg 1 the dict is PEEK(1), the
            // positional arguments PEEK(2), the self slot PEEK(3) and the callable PEEK(4), which
            // is oparg + 3.
            TalObject *dict = PEEK(oparg);
            /* [callable, self_or_null, args, dict] while building a call. */
            TalObject *callee = PEEK(oparg + 3);
            if (callee == nullptr) callee = dict;
            int err = vm_dict_merge(ts, callee, dict, update);
            Tal_DECREF(update);
            if (err < 0) goto error;
            DISPATCH();
        }

        // The stack is [callable, self_or_null, arg1 .. argN], with a tuple of keyword names on
        // top for CALL_KW. With oparg 2 the base is sp - 4 and the arguments start at base + 2.
        case CALL:
        case CALL_KW: {
        TARGET_CALL:
        TARGET_CALL_KW:
            TalObject *kwnames = opcode == CALL_KW ? POP() : nullptr;
            TalObject **base = sp - oparg - 2;
            TalObject *callable = base[0];
            TalObject **args = base + 2;
            Tal_ssize_t total = oparg;
            // A self in the second slot becomes the first argument, because it lies directly
            // before the others: args moves down by one and total grows by one.
            if (base[1] != nullptr) {
                args--;
                total++;
            } else if (TalMethod_Check(callable)) {
                /* A bound method: its self takes the null slot. */
                TalObject *func = Tal_NewRef(TalMethod_Function(callable));
                base[1] = Tal_NewRef(TalMethod_Self(callable));
                base[0] = func;
                // The method object is released only after its function and self have been given
                // references of their own, as it may hold the last ones.
                Tal_DECREF(callable);
                callable = func;
                args--;
                total++;
            }
            // The callee can look at this frame through the frame chain, so the live stack is
            // recorded before the call.
            vm_frame_set_sp(frame, sp);
            TalObject *res = vm_call(ts, frame, callable, args, total, kwnames);
            Tal_XDECREF(kwnames);
            // Callable, self slot and arguments are released together once the call is over, since
            // vm_call only borrows them.
            for (TalObject **p = base; p < sp; p++) Tal_XDECREF(*p);
            sp = base;
            if (res == nullptr) goto error;
            PUSH(res);
            DISPATCH();
        }

        // The stack is [callable, self_or_null, args], with kwargs above when the low bit of oparg
        // is set.
        case CALL_FUNCTION_EX: {
        TARGET_CALL_FUNCTION_EX:
            TalObject *kwargs = (oparg & 1) ? POP() : nullptr;
            TalObject *callargs = POP();
            TalObject *self_or_null = POP();
            TalObject *callable = TOP();
            TalObject *tuple = nullptr, *dict = nullptr, *res = nullptr;
            tuple = vm_callargs_tuple(ts, callable, callargs);
            if (tuple != nullptr && self_or_null != nullptr) {
                // A self has to become the first positional argument, so a tuple longer by one is
                // made: self with (a, b) becomes (self, a, b).
                Tal_ssize_t n = TalTuple_GET_SIZE(tuple);
                TalObject *with_self = TalTuple_New(n + 1);
                if (with_self != nullptr) {
                    TalTuple_SET_ITEM(with_self, 0, Tal_NewRef(self_or_null));
                    for (Tal_ssize_t i = 0; i < n; i++) {
                        TalTuple_SET_ITEM(with_self, i + 1, Tal_NewRef(TalTuple_GET_ITEM(tuple, i)));
                    }
                }
                Tal_DECREF(tuple);
                tuple = with_self;
            }
            if (tuple != nullptr && kwargs != nullptr) {
                dict = vm_callargs_dict(ts, callable, kwargs);
                if (dict == nullptr) {
                    // A cleared tuple serves as the failure mark: the call below is skipped, res
                    // stays null, and the common cleanup runs.
                    Tal_CLEAR(tuple);
                } else if (TalDict_GET_SIZE(dict) == 0) {
                    // An empty dict is dropped, so vm_call_ex takes its shorter path without
                    // keyword names.
                    Tal_CLEAR(dict);
                }
            }
            if (tuple != nullptr) {
                vm_frame_set_sp(frame, sp);
                res = vm_call_ex(ts, frame, callable, tuple, dict);
            }
            Tal_XDECREF(tuple);
            Tal_XDECREF(dict);
            Tal_XDECREF(kwargs);
            Tal_DECREF(callargs);
            Tal_XDECREF(self_or_null);
            Tal_DECREF(callable);
            sp--;
            if (res == nullptr) goto error;
            PUSH(res);
            DISPATCH();
        }

        case CALL_INTRINSIC_1: {
        TARGET_CALL_INTRINSIC_1:
            TalObject *value = TOP();
            vm_frame_set_sp(frame, sp);
            TalObject *res = vm_intrinsic1(ts, frame, oparg, value);
            if (res == nullptr) goto error;
            sp[-1] = res;
            Tal_DECREF(value);
            DISPATCH();
        }

        case CALL_INTRINSIC_2: {
        TARGET_CALL_INTRINSIC_2:
            TalObject *b = POP();
            TalObject *a = TOP();
            TalObject *res = vm_intrinsic2(ts, oparg, a, b);
            Tal_DECREF(b);
            if (res == nullptr) goto error;
            sp[-1] = res;
            Tal_DECREF(a);
            DISPATCH();
        }

        // The comparison is in the bits from 5 upwards, and bit 16 asks for a real bool. For oparg
        // 88, 88 >> 5 is 2 and 88 & 16 is set.
        case COMPARE_OP: {
        TARGET_COMPARE_OP:
            TalObject *right = POP();
            TalObject *left = TOP();
            int64_t x, y;
            int cmp = -1;
            if (vm_narrow_int(left, &x) && vm_narrow_int(right, &y)) cmp = vm_compare_values(x, y, oparg >> 5);
            if (cmp >= 0) {
                /* Two ints: no bool object when a conditional jump takes
                   the result at once (unless hooks watch each instruction). */
                sp--;
                vm_decref_operand(ts, left);
                vm_decref_operand(ts, right);
                // The next instruction is consumed here when it is a plain conditional jump. One
                // with an EXTENDED_ARG prefix does not match and runs normally, so the eight
                // argument bits read below are the complete distance.
                int next = *next_instr & 0xff;
                if ((next == POP_JUMP_IF_FALSE || next == POP_JUMP_IF_TRUE) && !vm_hooks_on()) {
                    int jump = *next_instr++ >> 8;
                    if ((cmp != 0) == (next == POP_JUMP_IF_TRUE)) next_instr += jump;
                    DISPATCH();
                }
                PUSH(Tal_NewRef(cmp ? Tal_True : Tal_False));
                DISPATCH();
            }
            TalObject *res = vm_compare(left, right, oparg >> 5);
            Tal_DECREF(right);
            if (res == nullptr) goto error;
            // A rich comparison may return an object of another type; when the bit is set it is
            // reduced to True or False for the test that follows.
            if ((oparg & 16) && !TalBool_Check(res)) {
                int r = TalObject_IsTrue(res);
                Tal_DECREF(res);
                if (r < 0) goto error;
                res = Tal_NewRef(r ? Tal_True : Tal_False);
            }
            sp[-1] = res;
            Tal_DECREF(left);
            DISPATCH();
        }

        case CONTAINS_OP: {
        TARGET_CONTAINS_OP:
            TalObject *right = POP();
            TalObject *left = TOP();
            // The container is the right operand. A nonzero oparg means not in and inverts the
            // answer: found (1) with oparg 1 gives False.
            int r = TalSequence_Contains(right, left);
            Tal_DECREF(right);
            if (r < 0) goto error;
            sp[-1] = Tal_NewRef((r != 0) != (oparg != 0) ? Tal_True : Tal_False);
            Tal_DECREF(left);
            DISPATCH();
        }

        case IS_OP: {
        TARGET_IS_OP:
            TalObject *right = POP();
            TalObject *left = TOP();
            bool r = (left == right) != (oparg != 0);
            sp[-1] = Tal_NewRef(r ? Tal_True : Tal_False);
            Tal_DECREF(left);
            Tal_DECREF(right);
            DISPATCH();
        }

        case CONVERT_VALUE: {
        TARGET_CONVERT_VALUE:
            TalObject *value = TOP();
            TalObject *res = vm_convert_value(value, oparg);
            if (res == nullptr) goto error;
            sp[-1] = res;
            Tal_DECREF(value);
            DISPATCH();
        }

        case COPY: {
        TARGET_COPY:
            // COPY(1) duplicates the top. The slot may hold a null, which is copied as it is.
            TalObject *v = PEEK(oparg);
            PUSH(Tal_XNewRef(v));
            DISPATCH();
        }

        case SWAP: {
        TARGET_SWAP:
            // SWAP(2) exchanges the top two values and SWAP(3) the top one with the third; values
            // between them stay in place.
            TalObject *top = TOP();
            sp[-1] = PEEK(oparg);
            sp[-oparg] = top;
            DISPATCH();
        }

        case COPY_FREE_VARS: {
        TARGET_COPY_FREE_VARS:
            TalObject *funcobj = TalStackRef_AsObject(frame->f_funcobj);
            TalObject *closure =
                TalFunction_Check(funcobj) ? ((TalFunctionObject *)funcobj)->func_closure : nullptr;
            if (closure == nullptr || TalTuple_GET_SIZE(closure) < oparg) {
                TalErr_SetString(TalExc_SystemError, "function has no closure for its free variables");
                goto error;
            }
            // Free variables occupy the last slots. With nlocalsplus 5 and oparg 2, the closure's
            // cells go to slots 3 and 4. The cells are shared with the enclosing function and not
            // copied, so both see later assignments.
            int offset = co->co_nlocalsplus - oparg;
            for (int i = 0; i < oparg; i++) {
                GETLOCAL(offset + i) = Tal_NewRef(TalTuple_GET_ITEM(closure, i));
            }
            DISPATCH();
        }

        case MAKE_CELL: {
        TARGET_MAKE_CELL:
            // If the variable is a parameter, its argument already lies in the slot and becomes
            // the cell's content. Otherwise the slot is null and the cell starts empty.
            TalObject *initial = GETLOCAL(oparg);
            TalObject *cell = TalCell_New(initial);
            if (cell == nullptr) goto error;
            GETLOCAL(oparg) = cell;
            Tal_XDECREF(initial);
            DISPATCH();
        }

        case LOAD_CLOSURE:
        TARGET_LOAD_CLOSURE:
            // The cell itself is pushed and not its content, for the tuple that becomes a
            // function's closure. MAKE_CELL or COPY_FREE_VARS must have filled the slot before.
            PUSH(Tal_NewRef(GETLOCAL(oparg)));
            DISPATCH();

        case LOAD_DEREF: {
        TARGET_LOAD_DEREF:
            TalObject *value = TalCell_Get(GETLOCAL(oparg));
            if (value == nullptr) {
                // An empty cell gives null without an exception, which means that the variable is
                // not bound at the moment.
                if (!TalErr_Occurred()) vm_unbound_local(ts, co, oparg);
                goto error;
            }
            PUSH(value);
            DISPATCH();
        }

        case STORE_DEREF: {
        TARGET_STORE_DEREF:
            TalObject *v = POP();
            TalCellObject *cell = (TalCellObject *)GETLOCAL(oparg);
            TalObject *old = cell->ob_ref;
            cell->ob_ref = v;
            // The old content goes last, because its finalizer may read this very variable and
            // must find the new value.
            Tal_XDECREF(old);
            DISPATCH();
        }

        case DELETE_DEREF: {
        TARGET_DELETE_DEREF:
            TalCellObject *cell = (TalCellObject *)GETLOCAL(oparg);
            TalObject *old = cell->ob_ref;
            if (old == nullptr) {
                vm_unbound_local(ts, co, oparg);
                goto error;
            }
            cell->ob_ref = nullptr;
            Tal_DECREF(old);
            DISPATCH();
        }

        // Class bodies look in their namespace first and then in the enclosing function's cell.
        // Only a missing name falls through; another error from the mapping is raised.
        case LOAD_FROM_DICT_OR_DEREF: {
        TARGET_LOAD_FROM_DICT_OR_DEREF:
            TalObject *mapping = TOP();
            TalObject *name = TalTuple_GET_ITEM(co->co_localsplusnames, oparg);
            TalObject *value = nullptr;
            if (TalMapping_GetOptionalItem(mapping, name, &value) < 0) goto error;
            if (value == nullptr) {
                value = TalCell_Get(GETLOCAL(oparg));
                if (value == nullptr) {
                    if (!TalErr_Occurred()) vm_unbound_local(ts, co, oparg);
                    goto error;
                }
            }
            sp[-1] = value;
            Tal_DECREF(mapping);
            DISPATCH();
        }

        case LOAD_FROM_DICT_OR_GLOBALS: {
        TARGET_LOAD_FROM_DICT_OR_GLOBALS:
            TalObject *mapping = TOP();
            TalObject *name = GETNAME(oparg);
            TalObject *value = nullptr;
            if (TalMapping_GetOptionalItem(mapping, name, &value) < 0) goto error;
            if (value == nullptr) {
                // The globals and then the builtins are searched when the mapping lacks the name,
                // and a name found nowhere is an error.
                value = vm_load_global(ts, frame->f_globals, frame->f_builtins, name);
                if (value == nullptr) goto error;
            }
            sp[-1] = value;
            Tal_DECREF(mapping);
            DISPATCH();
        }

        case DELETE_ATTR: {
        TARGET_DELETE_ATTR:
            TalObject *owner = POP();
            int err = TalObject_DelAttr(owner, GETNAME(oparg));
            Tal_DECREF(owner);
            if (err < 0) goto error;
            DISPATCH();
        }

        case DELETE_FAST: {
        TARGET_DELETE_FAST:
            TalObject *v = GETLOCAL(oparg);
            if (v == nullptr) {
                vm_unbound_local(ts, co, oparg);
                goto error;
            }
            // The slot is emptied before the release, so code run by the object's finalizer does
            // not see a dangling local.
            GETLOCAL(oparg) = nullptr;
            Tal_DECREF(v);
            DISPATCH();
        }

        case DELETE_GLOBAL: {
        TARGET_DELETE_GLOBAL:
            TalObject *name = GETNAME(oparg);
            int err = TalDict_DelItem(frame->f_globals, name);
            if (err < 0) {
                delete_name_error(ts, name);
                goto error;
            }
            DISPATCH();
        }

        case DELETE_NAME: {
        TARGET_DELETE_NAME:
            TalObject *name = GETNAME(oparg);
            if (frame->f_locals == nullptr) {
                TalErr_Format(TalExc_SystemError, "no locals when deleting %R", name);
                goto error;
            }
            int err = TalObject_DelItem(frame->f_locals, name);
            if (err < 0) {
                delete_name_error(ts, name);
                goto error;
            }
            DISPATCH();
        }

        // The iterator stays on the stack while the loop runs. A next left null by the three ways
        // below means exhaustion, and errors leave directly.
        case FOR_ITER: {
        TARGET_FOR_ITER:
            TalObject *iter = TOP();
            TalObject *next = nullptr;
            if (Tal_IS_TYPE(iter, &TalRangeIter_Type)) {
                /* A range of longs: the next value without a call. */
                auto *r = (_TalRangeIterObject *)iter;
                if (r->len > 0) {
                    long value = r->start;
                    // The step is added in unsigned arithmetic, because after the last value near
                    // the limit of long the sum may overflow. The wrapped start does no harm,
                    // since len is then 0 and it is not read again.
                    r->start = (long)((unsigned long)value + (unsigned long)r->step);
                    r->len--;
                    next = vm_int_from_int64(ts, value);
                    if (next == nullptr) goto error;
                }
            } else if (TalGen_CheckExact(iter)) {
                vm_frame_set_sp(frame, sp);
                TalSendResult r = _TalGen_Send(ts, (TalGenObject *)iter, Tal_None, 0, 1, &next);
                if (r == TALGEN_ERROR) goto error;
                // A for loop has no use for the generator's return value, so it is dropped and the
                // end is treated as exhaustion.
                if (r == TALGEN_RETURN) {
                    Tal_DECREF(next);
                    next = nullptr;
                }
            } else {
                iternextfunc fn = Tal_TYPE(iter)->tp_iternext;
                if (fn == nullptr) {
                    TalErr_Format(TalExc_TypeError, "'%.200s' object is not an iterator", Tal_TYPE(iter)->tp_name);
                    goto error;
                }
                next = fn(iter);
                // An iterator may signal its end by a plain null or by StopIteration; both end the
                // loop, and other exceptions go on.
                if (next == nullptr && TalErr_Occurred()) {
                    if (!TalErr_ExceptionMatches(TalExc_StopIteration)) goto error;
                    TalErr_Clear();
                }
            }
            if (next != nullptr) {
                PUSH(next);
                DISPATCH();
            }
            /* Exhausted: drop the iterator and continue after END_FOR. */
            sp--;
            Tal_DECREF(iter);
            // The iterator is already gone here, so the END_FOR at the target, which would pop one
            // more value, is stepped over.
            next_instr += oparg;
            if ((*next_instr & 0xff) == END_FOR) next_instr++;
            DISPATCH();
        }

        case GET_AWAITABLE: {
        TARGET_GET_AWAITABLE:
            TalObject *iterable = TOP();
            TalObject *iter = vm_get_awaitable(ts, iterable, oparg);
            if (iter == nullptr) goto error;
            sp[-1] = iter;
            Tal_DECREF(iterable);
            DISPATCH();
        }

        case IMPORT_NAME: {
        TARGET_IMPORT_NAME:
            // The stack is [level, fromlist], and the imported module replaces both.
            TalObject *fromlist = POP();
            TalObject *level = TOP();
            TalObject *res = vm_import_name(ts, frame, GETNAME(oparg), fromlist, level);
            Tal_DECREF(fromlist);
            if (res == nullptr) goto error;
            sp[-1] = res;
            Tal_DECREF(level);
            DISPATCH();
        }

        case IMPORT_FROM: {
        TARGET_IMPORT_FROM:
            // The module stays below the result, so further names can be imported from it.
            TalObject *res = vm_import_from(ts, TOP(), GETNAME(oparg));
            if (res == nullptr) goto error;
            PUSH(res);
            DISPATCH();
        }

        case JUMP_BACKWARD:
        TARGET_JUMP_BACKWARD:
            // The distance is counted from the unit after this one: at unit 20 with oparg 11 the
            // target is 21 - 11 = 10.
            next_instr -= oparg;
            // Loops pass through here on each round, so a signal or another pending request is
            // served even in a loop that makes no calls. An exception raised by it is attributed
            // to this jump.
            if (vm_periodic_check(ts) < 0) goto error;
            DISPATCH();

        case JUMP_FORWARD:
        TARGET_JUMP_FORWARD:
            next_instr += oparg;
            DISPATCH();

        case LOAD_ATTR: {
        TARGET_LOAD_ATTR:
            TalObject *owner = TOP();
            bool unbound;
            // The name index is in the upper bits and the low bit asks for the method form. With
            // oparg 7 the name is number 3 and two values are left for a following CALL.
            TalObject *attr = vm_load_attr_cached(ts, co, owner, oparg >> 1, oparg & 1, &unbound);
            if (attr == nullptr) goto error;
            if (oparg & 1) {
                sp = push_method(sp, owner, attr, unbound);
            } else {
                sp[-1] = attr;
                Tal_DECREF(owner);
            }
            DISPATCH();
        }

        case LOAD_CONST:
        TARGET_LOAD_CONST:
            PUSH(Tal_NewRef(GETCONST(oparg)));
            DISPATCH();

        case LOAD_SMALL_INT: {
        TARGET_LOAD_SMALL_INT:
            /* The cached ints are immortal: no count to raise. */
            TalObject *v = oparg < tallong::SMALL_POS ? tallong::small_int(oparg) : TalLong_FromLong(oparg);
            if (v == nullptr) goto error;
            PUSH(v);
            DISPATCH();
        }

        case LOAD_FAST: {
        TARGET_LOAD_FAST:
            TalObject *v = GETLOCAL(oparg);
            if (v == nullptr) {
                vm_unbound_local(ts, co, oparg);
                goto error;
            }
            PUSH(Tal_NewRef(v));
            DISPATCH();
        }

        case LOAD_FAST_AND_CLEAR:
        TARGET_LOAD_FAST_AND_CLEAR:
            // The reference moves to the stack and the slot becomes empty. An unbound variable
            // pushes a null, which STORE_FAST_MAYBE_NULL can later put back, so a comprehension's
            // variable does not disturb the outer one.
            PUSH(GETLOCAL(oparg));
            GETLOCAL(oparg) = nullptr;
            DISPATCH();

        case STORE_FAST:
        case STORE_FAST_MAYBE_NULL: {
        TARGET_STORE_FAST:
        TARGET_STORE_FAST_MAYBE_NULL:
            TalObject *v = POP();
            TalObject *old = GETLOCAL(oparg);
            GETLOCAL(oparg) = v;
            // The new value is in the slot before the old one is released, so a finalizer run here
            // cannot reach a freed object through the local.
            if (old != nullptr) vm_decref_operand(ts, old);
            DISPATCH();
        }

        case LOAD_GLOBAL: {
        TARGET_LOAD_GLOBAL:
            TalObject *v = vm_load_global_cached(ts, co, frame->f_globals, frame->f_builtins, oparg >> 1);
            if (v == nullptr) goto error;
            PUSH(v);
            // With the low bit set a null self slot is pushed as well, which prepares the layout
            // that CALL expects for a plain function.
            if (oparg & 1) PUSH(nullptr);
            DISPATCH();
        }

        case LOAD_NAME: {
        TARGET_LOAD_NAME:
            /* Module bodies read their names from the globals: the cached path. */
            TalObject *v =
                frame->f_locals == frame->f_globals
                    ? vm_load_global_cached(ts, co, frame->f_globals, frame->f_builtins, oparg)
                    : vm_load_name(ts, frame->f_locals, frame->f_globals, frame->f_builtins, GETNAME(oparg));
            if (v == nullptr) goto error;
            PUSH(v);
            DISPATCH();
        }

        case LOAD_SUPER_ATTR: {
        TARGET_LOAD_SUPER_ATTR:
            TalObject *self = sp[-1], *cls = sp[-2], *global_super = sp[-3];
            // The name index starts at bit 2. Bit 1 tells that super was written with two
            // arguments, and bit 0 asks for a null above the result. With oparg 14 the name is
            // number 3, two arguments are used and no null is pushed.
            TalObject *name = GETNAME(oparg >> 2);
            TalObject *stack[2] = {cls, self};
            size_t nargs = (oparg & 2) ? 2 : 0;
            // For the real super type the class and self are already on the stack, so they are
            // passed even for the zero-argument form. A replaced super gets the arguments as
            // written.
            if (global_super == (TalObject *)&TalSuper_Type && TalType_Check(cls)) nargs = 2;
            TalObject *sup = TalObject_Vectorcall(global_super, stack, nargs, nullptr);
            if (sup == nullptr) goto error;
            TalObject *attr = TalObject_GetAttr(sup, name);
            Tal_DECREF(sup);
            if (attr == nullptr) goto error;
            sp -= 3;
            Tal_DECREF(global_super);
            Tal_DECREF(cls);
            Tal_DECREF(self);
            PUSH(attr);
            if (oparg & 1) PUSH(nullptr);
            DISPATCH();
        }

        case POP_JUMP_IF_FALSE:
        case POP_JUMP_IF_TRUE: {
        TARGET_POP_JUMP_IF_FALSE:
        TARGET_POP_JUMP_IF_TRUE:
            TalObject *cond = POP();
            // Bools and exact ints are tested directly; other objects may run their own __bool__
            // or __len__, which can fail with -1.
            int r = TalBool_Check(cond)        ? cond == Tal_True
                    : TalLong_CheckExact(cond) ? vm_int_is_true(cond)
                                               : TalObject_IsTrue(cond);
            Tal_DECREF(cond);
            if (r < 0) goto error;
            // The jump is taken when the truth value agrees with the instruction's name; otherwise
            // execution falls through.
            if ((r != 0) == (opcode == POP_JUMP_IF_TRUE)) next_instr += oparg;
            DISPATCH();
        }

        case POP_JUMP_IF_NONE:
        case POP_JUMP_IF_NOT_NONE: {
        TARGET_POP_JUMP_IF_NONE:
        TARGET_POP_JUMP_IF_NOT_NONE:
            TalObject *v = POP();
            bool none = v == Tal_None;
            Tal_DECREF(v);
            if (none == (opcode == POP_JUMP_IF_NONE)) next_instr += oparg;
            DISPATCH();
        }

        case RAISE_VARARGS: {
        TARGET_RAISE_VARARGS:
            TalObject *cause = nullptr, *exc = nullptr;
            // The cause of raise X from Y lies above the exception. With oparg 0 both stay null,
            // the form of a bare raise.
            if (oparg >= 2) cause = POP();
            if (oparg >= 1) exc = POP();
            int r = vm_do_raise(ts, exc, cause);
            Tal_XDECREF(exc);
            Tal_XDECREF(cause);
            // The result 1 marks a re-raise of the exception being handled. It already has its
            // traceback entry, so the error label is bypassed.
            if (r == 1) {
                fire_exception_event(ts, frame, TAL_MONITORING_EVENT_RERAISE);
                goto exception_unwind;
            }
            goto error;
        }

        case RERAISE: {
        TARGET_RERAISE:
            TalObject *exc = POP();
            if (oparg) {
                TalObject *lasti = TOP();
                if (TalLong_Check(lasti)) {
                    // The saved offset was pushed when the handler was entered. Restoring it makes
                    // the frame report the line of the original failure and not the end of the
                    // cleanup code.
                    frame->instr_ptr = first_instr + TalLong_AsLong(lasti);
                }
            }
            TalErr_SetRaisedException(exc);
            fire_exception_event(ts, frame, TAL_MONITORING_EVENT_RERAISE);
            goto exception_unwind;
        }

        case RESUME:
        TARGET_RESUME:
            if (vm_periodic_check(ts) < 0) goto error;
            // An argument of 0 is the start of a function; other values are the points where a
            // generator or coroutine goes on.
            if (oparg == 0 ? vm_monitoring(TAL_MONITORING_EVENT_TAL_START)
                           : vm_monitoring(TAL_MONITORING_EVENT_TAL_RESUME)) {
                int event = oparg == 0 ? TAL_MONITORING_EVENT_TAL_START : TAL_MONITORING_EVENT_TAL_RESUME;
                if (fire(ts, frame, event, nullptr, 0) < 0) goto error;
            }
            DISPATCH();

        // The stack goes from [receiver, value] to [receiver, result]. The receiver stays while it
        // yields. When it returns, the jump leads past the loop, where END_SEND can drop it.
        case SEND: {
        TARGET_SEND:
            TalObject *v = TOP();
            TalObject *receiver = SECOND();
            TalObject *res = nullptr;
            TalSendResult r;
            vm_frame_set_sp(frame, sp);
            if (vm_is_gen_like(receiver) && !TalAsyncGen_CheckExact(receiver)) {
                r = _TalGen_Send(ts, (TalGenObject *)receiver, v, 0, 1, &res);
            } else if (v == Tal_None && Tal_TYPE(receiver)->tp_iternext != nullptr &&
                       (Tal_TYPE(receiver)->tp_as_async == nullptr ||
                        Tal_TYPE(receiver)->tp_as_async->am_send == nullptr)) {
                // Sending None to a plain iterator is the same as asking for its next item, so the
                // slot is called directly.
                res = Tal_TYPE(receiver)->tp_iternext(receiver);
                if (res != nullptr) {
                    r = TALGEN_NEXT;
                } else {
                    // A null from the iterator is either its end, whose StopIteration value
                    // becomes the result, or a real error.
                    r = _TalGen_FetchStopIterationValue(&res) == 0 ? TALGEN_RETURN : TALGEN_ERROR;
                }
            } else {
                r = TalIter_Send(receiver, v, &res);
            }
            // Both operands are still on the stack at this point, so an error needs no cleanup of
            // its own.
            if (r == TALGEN_ERROR) goto error;
            sp[-1] = res;
            Tal_DECREF(v);
            if (r == TALGEN_RETURN) next_instr += oparg;
            DISPATCH();
        }

        case YIELD_VALUE: {
        TARGET_YIELD_VALUE:
            retval = POP();
            if (frame->owner != TAL_FRAME_OWNED_BY_GENERATOR) {
                Tal_DECREF(retval);
                retval = nullptr;
                TalErr_SetString(TalExc_SystemError, "yield outside a generator frame");
                goto error;
            }
            if (fire_value_event(ts, frame, TAL_MONITORING_EVENT_TAL_YIELD, retval) < 0) {
                Tal_CLEAR(retval);
                goto error;
            }
            if (trace_frame && vm_trace_hooks(ts) &&
                _TalVM_TraceEvent(ts, frame, Tal_TRACE_RETURN, retval, vm_trace_hooks(ts)) < 0) {
                Tal_CLEAR(retval);
                goto error;
            }
            // Suspending does not pass through leave, because locals and stack must survive until
            // the next run. The steps made on entry, the frame link and the recursion count, are
            // therefore undone here by hand.
            vm_frame_set_sp(frame, sp);
            TalGenObject *gen = vm_gen_of_frame(frame);
            // The state tells a yield written in the generator itself from one passed up from a
            // sub-iterator.
            gen->gi_frame_state = oparg ? TAL_GEN_SUSPENDED_YIELD_FROM : TAL_GEN_SUSPENDED;
            ts->current_frame = frame->previous;
            frame->previous = nullptr;
            ts->recursion_remaining++;
            return retval;
        }

        case STORE_ATTR: {
        TARGET_STORE_ATTR:
            TalObject *owner = POP();
            TalObject *value = POP();
            TalObject *name = GETNAME(oparg);
            setattrofunc setattro = Tal_TYPE(owner)->tp_setattro;
            /* Code names are interned str: straight to the type's slot. */
            int err = setattro != nullptr && TalUnicode_CheckExact(name) && _TalUnicode_CAST(name)->state.interned
                          ? setattro(owner, name, value)
                          : TalObject_SetAttr(owner, name, value);
            Tal_DECREF(owner);
            Tal_DECREF(value);
            if (err < 0) goto error;
            DISPATCH();
        }

        case STORE_GLOBAL: {
        TARGET_STORE_GLOBAL:
            TalObject *v = POP();
            int err = TalDict_SetItem(frame->f_globals, GETNAME(oparg), v);
            Tal_DECREF(v);
            if (err < 0) goto error;
            DISPATCH();
        }

        case STORE_NAME: {
        TARGET_STORE_NAME:
            TalObject *v = POP();
            TalObject *name = GETNAME(oparg);
            TalObject *locals = frame->f_locals;
            if (locals == nullptr) {
                TalErr_Format(TalExc_SystemError, "no locals found when storing %R", name);
                Tal_DECREF(v);
                goto error;
            }
            // An exact dict is written directly. A subclass or other mapping, such as one returned
            // by __prepare__, goes through its own __setitem__.
            int err =
                TalDict_CheckExact(locals) ? TalDict_SetItem(locals, name, v) : TalObject_SetItem(locals, name, v);
            Tal_DECREF(v);
            if (err < 0) goto error;
            DISPATCH();
        }

        case UNPACK_SEQUENCE: {
        TARGET_UNPACK_SEQUENCE:
            TalObject *seq = TOP();
            // The sequence leaves the stack while the reference is held in seq, since the items
            // are written from its slot upwards.
            sp--;
            if ((TalTuple_CheckExact(seq) && TalTuple_GET_SIZE(seq) == oparg) ||
                (TalList_CheckExact(seq) && TalList_GET_SIZE(seq) == oparg)) {
                TalObject **items =
                    TalTuple_CheckExact(seq) ? ((TalTupleObject *)seq)->ob_item : ((TalListObject *)seq)->ob_item;
                // Items are pushed from the last to the first, so the first ends on top and is
                // stored first: (a, b) leaves b below a.
                for (int i = oparg; --i >= 0;) PUSH(Tal_NewRef(items[i]));
            } else {
                if (vm_unpack_iterable(ts, seq, oparg, -1, sp) < 0) {
                    // After a failure the sequence goes back on the stack, where the unwinding
                    // releases it.
                    PUSH(seq);
                    goto error;
                }
                sp += oparg;
            }
            Tal_DECREF(seq);
            DISPATCH();
        }

        case UNPACK_EX: {
        TARGET_UNPACK_EX:
            TalObject *seq = TOP();
            sp--;
            // The low byte counts the names before the starred one and the rest counts those after
            // it. With oparg 0x0201 there is 1 before and 2 after, and with the list for the star
            // 4 values are pushed.
            int before = oparg & 0xff, after = oparg >> 8;
            if (vm_unpack_iterable(ts, seq, before, after, sp) < 0) {
                PUSH(seq);
                goto error;
            }
            sp += before + 1 + after;
            Tal_DECREF(seq);
            DISPATCH();
        }

        case CACHE:
        case RESERVED_43:
        default:
        TARGET_CACHE:
        TARGET_RESERVED_43:
            TalErr_Format(TalExc_SystemError, "unknown opcode %d", opcode);
            goto error;
        }
        continue;

    error:
        /* An exception is pending: note this frame in its traceback. */
        if (!TalErr_Occurred()) {
            TalErr_SetString(TalExc_SystemError, "error return without exception set");
        }
        _TalTraceBack_AddFrame(frame);
        fire_exception_event(ts, frame, TAL_MONITORING_EVENT_RAISE);
        if (trace_frame && (vm_trace_hooks(ts) & TAL_VM_TRACE_HOOK)) _TalVM_TraceException(ts, frame);
    exception_unwind : {
        VMHandler handler;
        // The lookup uses this_instr and not the frame's pointer, which RERAISE may have moved
        // back into a different try block.
        if (!vm_find_handler(co, (int)(this_instr - first_instr), &handler)) goto exit_unwind;
        // Values pushed since the try block began are released, down to the depth that the
        // handler's code expects.
        sp = pop_to(sp, stack_base + handler.depth);
        if (handler.lasti) {
            TalObject *lasti = TalLong_FromLong(vm_frame_lasti(frame));
            if (lasti == nullptr) goto exception_unwind;
            PUSH(lasti);
        }
        TalObject *exc = TalErr_GetRaisedException();
        // The stack takes over the reference from the indicator, and the handler begins with no
        // exception pending.
        PUSH(exc);
        next_instr = first_instr + handler.target;
        // Arriving at a handler is not a jump or branch, so a record from the instruction before
        // the failure must not be reported as one.
        monitor.jump_op = -1;
        if (vm_monitoring(TAL_MONITORING_EVENT_EXCEPTION_HANDLED)) {
            TalObject *extra[1] = {exc};
            // The event is to carry the handler's offset, and fire reads it from the frame.
            frame->instr_ptr = next_instr;
            if (fire(ts, frame, TAL_MONITORING_EVENT_EXCEPTION_HANDLED, extra, 1) < 0) goto exception_unwind;
        }
        continue;
    }
    }

exit_unwind:
    // No handler was found, or the frame never began. The exception stays pending, and the null
    // result tells the caller so.
    sp = pop_to(sp, stack_base);
    retval = nullptr;
    if (co != nullptr) fire_exception_event(ts, frame, TAL_MONITORING_EVENT_TAL_UNWIND);
    // Trace and profile functions see a return event with no value for a frame left by an
    // exception.
    if (trace_frame && vm_trace_hooks(ts))
        _TalVM_TraceEvent(ts, frame, Tal_TRACE_RETURN, nullptr, vm_trace_hooks(ts));
    goto leave;

leave:
    // After a normal return this finds nothing or drops leftovers; after RETURN_GENERATOR the base
    // was set to the same place, so nothing is touched.
    sp = pop_to(sp, stack_base);
    vm_frame_set_sp(frame, sp);
    // The frame is unlinked before its contents are released, so finalizers that look at the frame
    // chain do not meet a half-cleared frame.
    ts->current_frame = frame->previous;
    ts->recursion_remaining++;
    // The owner decides about the memory: a generator keeps its frame inside itself, a thread's
    // frame returns to the stack chunks, and other frames are only unlinked and left to their
    // creator.
    if (frame->owner == TAL_FRAME_OWNED_BY_GENERATOR) {
        clear_gen_frame(frame);
    } else if (frame->owner == TAL_FRAME_OWNED_BY_THREAD) {
        _TalVM_ClearAndPopFrame(ts, frame);
    } else {
        frame->previous = nullptr;
    }
    return retval;
}

/* ---- the evaluator hook ------------------------------------------------------ */

_TalFrameEvalFunction _TalInterpreterState_GetEvalFrameFunc(TalInterpreterState *interp) {
    // Null stands for the default evaluator, so callers receive a usable function in either case.
    if (interp->eval_frame == nullptr) return _TalEval_EvalFrameDefault;
    return (_TalFrameEvalFunction)interp->eval_frame;
}

void _TalInterpreterState_SetEvalFrameFunc(TalInterpreterState *interp, _TalFrameEvalFunction eval_frame) {
    // Setting the default evaluator is stored as null, which makes it equal to never having set
    // one.
    void *hook = eval_frame == _TalEval_EvalFrameDefault ? nullptr : (void *)eval_frame;
    // Only a real change is counted; setting the same function again is not a rare event.
    if (hook != interp->eval_frame) {
        _TalInterpreterState_CountRareEvent(interp, TAL_RARE_EVENT_SET_EVAL_FRAME);
    }
    interp->eval_frame = hook;
}
