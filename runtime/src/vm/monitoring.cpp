/* Execution monitoring: the tools registered through sys.monitoring
   (up to six tool ids, each with a name, a set of events and a callback
   per event), the events the evaluation loop fires (function start,
   resume, return, yield and unwind, calls and the returns and raises of
   native callables, raises, re-raises and handled exceptions), and the
   interface native code uses to fire events for its own code-like
   objects (TalMonitoring_EnterScope and the _TalMonitoring_Fire*Event
   functions). Callbacks are not called while one is running on the same
   thread. Part of libtalvo3.14, built from runtime/src. */
#include "vm/vm.h"

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>

/* Events some tool of some interpreter listens to: the loop's fast tests.
   Each interpreter dispatches to its own tools only. */
std::atomic<uint32_t> _tal_vm_monitor_events{0};
// Holds the kInstructionEvents part of the union above. publish_events stores the two one after
// the other with relaxed order, so a reader may see them briefly out of step.
std::atomic<uint32_t> _tal_vm_instr_events{0};

namespace {

// The functions of sys.monitoring accept ids below this limit, while the tables have
// TAL_MONITORING_TOOL_IDS slots. Tool sets are kept as one bit per id in a uint8_t, which leaves
// room for eight ids at most.
constexpr int kToolIds = 6; /* 0..5 for sys.monitoring; 6 and 7 are reserved */

// One slot of an interpreter's tool table. The name decides whether the slot counts: the event
// computations skip a slot without one, although callbacks can be registered in it beforehand.
struct Tool {
    TalObject *name; /* NULL: free */
    // Owned references indexed by event number. A tool may listen to an event without a callback;
    // call_tools then passes over it.
    TalObject *callbacks[TAL_MONITORING_EVENTS];
    // Bit e stands for event e, wherever it happens. Events limited to one code object are kept in
    // CodeMonitoring::local_events instead.
    uint32_t events;
};

/* One interpreter's monitoring: its tools, the code objects it gave local
   events, its restart generation, its sys.monitoring module and the union
   of the events it listens to. */
struct InterpMonitoring {
    Tool tools[TAL_MONITORING_TOOL_IDS] = {};
    // Plain pointers, not references, so a code object has to be taken out
    // (_TalVM_FreeCodeMonitoring) before it goes away. recompute_events and clear_tool follow
    // every entry to its record.
    std::unordered_set<TalCodeObject *> codes;
    // Compared with the copy in each CodeMonitoring: a difference means that the DISABLE answers
    // stored there are out of date.
    uint64_t restart_generation = 1;
    // Atomic because publish_events, run on behalf of one interpreter, reads the records of all
    // the others.
    std::atomic<uint32_t> events{0};
    // An owned reference, set once the module is completely built and dropped when the interpreter
    // is finalized.
    TalObject *module = nullptr;
};

/* Bumped by any change in any interpreter: native scopes recompute. */
std::atomic<uint64_t> monitoring_version{1};

/* Every interpreter's record, for the process-wide union of events. */
std::mutex all_monitoring_lock;
// Guarded by all_monitoring_lock. A record must be erased from here before it is deleted, since
// publish_events dereferences every entry.
std::unordered_set<InterpMonitoring *> all_monitoring;
/* The main interpreter's record lives as long as the process. */
InterpMonitoring main_monitoring;

// Creates the record on first use and hangs it on the interpreter, so callers always get a valid
// pointer; running out of memory is fatal here. The main interpreter gets the static record, which
// is why finalization must not delete that one.
InterpMonitoring *monitoring_of(TalInterpreterState *interp) {
    if (interp->monitoring == nullptr) {
        auto *m =
            interp == _TalRuntime.interpreter_main ? &main_monitoring : new (std::nothrow) InterpMonitoring();
        if (m == nullptr) Tal_FatalError("out of memory for the monitoring tools");
        std::lock_guard<std::mutex> guard(all_monitoring_lock);
        all_monitoring.insert(m);
        interp->monitoring = m;
    }
    return static_cast<InterpMonitoring *>(interp->monitoring);
}

/* The calling interpreter's record. */
InterpMonitoring &mon_here() { return *monitoring_of(_TalInterpreterState_GET()); }

Tool *mon_tools() { return mon_here().tools; }

/* The names of the events, in event-number order. */
const char *const kEventNames[TAL_MONITORING_EVENTS] = {
    "TAL_START",
    "TAL_RESUME",
    "TAL_RETURN",
    "TAL_YIELD",
    "CALL",
    "LINE",
    "INSTRUCTION",
    "JUMP",
    "BRANCH_LEFT",
    "BRANCH_RIGHT",
    "STOP_ITERATION",
    "RAISE",
    "EXCEPTION_HANDLED",
    "TAL_UNWIND",
    "TAL_THROW",
    "RERAISE",
    "C_RETURN",
    "C_RAISE",
    "BRANCH",
};

/* Events a code object can have of its own (set_local_events), and the
   ones whose callbacks may answer DISABLE for one location. */
constexpr uint32_t kLocalEvents =
    ((1u << (TAL_MONITORING_EVENT_STOP_ITERATION + 1)) - 1) | (1u << TAL_MONITORING_EVENT_BRANCH);
/* The events fired per instruction: lines, instructions, jumps, branches. */
constexpr uint32_t kInstructionEvents =
    (1u << TAL_MONITORING_EVENT_LINE) | (1u << TAL_MONITORING_EVENT_INSTRUCTION) |
    (1u << TAL_MONITORING_EVENT_JUMP) | (1u << TAL_MONITORING_EVENT_BRANCH_LEFT) |
    (1u << TAL_MONITORING_EVENT_BRANCH_RIGHT) | (1u << TAL_MONITORING_EVENT_BRANCH);

/* What a code object carries for monitoring (its _co_monitoring): the
   interpreter whose tools gave it local events, the local event set of
   each tool, and the tools that answered DISABLE at a location (key: byte
   offset << 5 | event) since restart_events(). */
struct CodeMonitoring {
    // Set when the record is made and not changed afterwards. The tool bits and local events below
    // mean tools of this interpreter.
    InterpMonitoring *owner = nullptr;
    // Indexed by tool id. These add to the events the tool set for all code; a zero here does not
    // switch off one of those.
    uint32_t local_events[TAL_MONITORING_TOOL_IDS] = {};
    uint64_t restart_generation = 0;
    // The value has bit t set when tool t answered DISABLE at that key. A missing key means that
    // no tool did.
    std::unordered_map<uint64_t, uint8_t> disabled;
};

// For code that already knows the owner or works for it, such as the walks over
// InterpMonitoring::codes; it does no ownership check.
CodeMonitoring *code_monitoring_any(TalCodeObject *co) { return (CodeMonitoring *)co->_co_monitoring; }

/* The record of co as the calling interpreter's tools see it: none when
   another interpreter's tools gave it its local events. */
CodeMonitoring *code_monitoring(TalCodeObject *co) {
    CodeMonitoring *cm = code_monitoring_any(co);
    return cm != nullptr && cm->owner == &mon_here() ? cm : nullptr;
}

/* NULL with an exception when out of memory or when co is another
   interpreter's to monitor. */
CodeMonitoring *code_monitoring_make(TalCodeObject *co) {
    // The first interpreter to need a record for co becomes its owner and stays so until the
    // record is freed. Later calls from the owner return the same record, so existing local events
    // and DISABLE answers are kept.
    InterpMonitoring &here = mon_here();
    if (co->_co_monitoring == nullptr) {
        auto *cm = new (std::nothrow) CodeMonitoring();
        if (cm == nullptr) {
            TalErr_NoMemory();
            return nullptr;
        }
        cm->owner = &here;
        cm->restart_generation = here.restart_generation;
        co->_co_monitoring = cm;
        // Being listed here is what lets recompute_events count the local events and lets
        // finalization find the record to delete it.
        here.codes.insert(co);
    }
    CodeMonitoring *cm = code_monitoring_any(co);
    if (cm->owner != &here) {
        TalErr_SetString(TalExc_ValueError, "the code object is monitored by another interpreter");
        return nullptr;
    }
    return cm;
}

/* The DISABLE answers of a code object that still count. */
std::unordered_map<uint64_t, uint8_t> *code_disabled(TalCodeObject *co) {
    CodeMonitoring *cm = code_monitoring(co);
    if (cm == nullptr) return nullptr;
    // Restarting is lazy: restart_events() only raises the interpreter's number, and each map is
    // emptied when it is next looked at. With the record at 1 and the interpreter at 2, this call
    // clears the map and sets the record to 2; the next call finds them equal and keeps new
    // answers.
    uint64_t generation = cm->owner->restart_generation;
    if (cm->restart_generation != generation) {
        cm->disabled.clear();
        cm->restart_generation = generation;
    }
    return &cm->disabled;
}

// The low five bits hold the event, so event numbers must stay below 32. Offset 12 with event 5
// (LINE) gives 12 * 32 + 5 = 389. The cast through uint32_t keeps a negative offset from spreading
// sign bits over the upper half.
uint64_t location_key(int offset_bytes, int event) {
    return ((uint64_t)(uint32_t)offset_bytes << 5) | (uint64_t)event;
}

/* Sentinels. */
TalObject *sentinel_repr(TalObject *op);
// The type shared by both sentinels. It starts without a metatype, and _TalVM_InitMonitoring
// readies it before use.
TalTypeObject Sentinel_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "monitoring_sentinel",
    .tp_basicsize = sizeof(TalObject),
    .tp_repr = sentinel_repr,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT,
};
// Both sentinels are recognized by address, so there is one of each for the whole process and no
// interpreter makes its own.
TalObject missing_sentinel = TalObject_HEAD_INIT(&Sentinel_Type);
TalObject disable_sentinel = TalObject_HEAD_INIT(&Sentinel_Type);

TalObject *sentinel_repr(TalObject *op) {
    return TalUnicode_FromString(op == &missing_sentinel ? "<MISSING>" : "<DISABLE>");
}

/* The process-wide union of every interpreter's events, for the loop. */
void publish_events() {
    // The version is raised even when the union comes out unchanged, because the listeners may
    // differ: if tool 1 takes over LINE from tool 0, the union is the same but the tool masks
    // cached by native scopes are stale.
    uint32_t all = 0;
    {
        std::lock_guard<std::mutex> guard(all_monitoring_lock);
        for (InterpMonitoring *m : all_monitoring) all |= m->events.load(std::memory_order_relaxed);
    }
    _tal_vm_monitor_events.store(all, std::memory_order_relaxed);
    _tal_vm_instr_events.store(all & kInstructionEvents, std::memory_order_relaxed);
    monitoring_version++;
}

// Rebuilds the interpreter's union from scratch, so it must run after any change to a tool's
// events, a tool's name or a code object's local events. Without it the loop's fast tests would
// miss new events or keep firing for dropped ones.
void recompute_events(InterpMonitoring &m) {
    uint32_t all = 0;
    for (Tool &t : m.tools) {
        if (t.name != nullptr) all |= t.events;
    }
    // Local events join the same union because the fast tests do not know the code object. Whether
    // a given code object is concerned is settled later, by tools_for_event.
    for (TalCodeObject *co : m.codes) {
        for (int t = 0; t < TAL_MONITORING_TOOL_IDS; t++) {
            if (m.tools[t].name != nullptr) all |= code_monitoring_any(co)->local_events[t];
        }
    }
    m.events.store(all, std::memory_order_relaxed);
    publish_events();
}

void recompute_events() { recompute_events(mon_here()); }

/* Bit t set for each tool t listening to event (everywhere, or in co). */
uint8_t tools_for_event(int event, TalCodeObject *co = nullptr) {
    // A record owned by another interpreter counts as none, so such a code object still produces
    // the events that this interpreter's tools set for all code.
    CodeMonitoring *cm = co != nullptr ? code_monitoring(co) : nullptr;
    uint8_t mask = 0;
    for (int t = 0; t < TAL_MONITORING_TOOL_IDS; t++) {
        if (mon_tools()[t].name == nullptr) continue;
        uint32_t events = mon_tools()[t].events | (cm != nullptr ? cm->local_events[t] : 0);
        // Tools 0 and 2 listening gives 1 | 4 = 5.
        if ((events >> event) & 1) mask |= (uint8_t)(1 << t);
    }
    return mask;
}
/* Calls the callbacks of the tools in mask for event with args. When a
   callback returns DISABLE, the tool's bit is cleared from *mask_out (if
   given). 0 or -1. */
int call_tools(TalThreadState *ts, uint8_t mask, int event, TalObject *const *args, Tal_ssize_t nargs,
               uint8_t *mask_out) {
    // Set while a callback runs on this thread; events raised by the callback's own code end here,
    // which prevents endless recursion.
    if (ts->tracing) return 0;
    for (int t = 0; t < TAL_MONITORING_TOOL_IDS; t++) {
        if (!(mask & (1 << t))) continue;
        // The table is read again for each tool, so a callback that clears or replaces a later
        // tool's callback takes effect within the same event.
        TalObject *cb = mon_tools()[t].callbacks[event];
        if (cb == nullptr) continue;
        // The callback may unregister itself while it runs, which drops the table's reference;
        // this one keeps the object alive until the call returns.
        Tal_INCREF(cb);
        ts->tracing++;
        TalObject *res = TalObject_Vectorcall(cb, args, (size_t)nargs, nullptr);
        ts->tracing--;
        Tal_DECREF(cb);
        // The first failing callback ends the event: its exception stays pending and the tools
        // with higher ids are not called. DISABLE answers already given by lower ids remain in
        // *mask_out.
        if (res == nullptr) return -1;
        // For tool 2 this clears bit value 4. The address is compared before the reference to the
        // result is given up.
        if (res == &disable_sentinel && mask_out != nullptr) *mask_out &= (uint8_t) ~(1 << t);
        Tal_DECREF(res);
    }
    return 0;
}

}  // namespace

// Returns a borrowed reference to the static object.
TalObject *_TalVM_MonitoringMissing(void) { return &missing_sentinel; }

// Calls the listening tools with (co, args...), leaving out those that answered DISABLE at this
// offset, and records new DISABLE answers. The offset here serves only as the key; callbacks that
// need it must find it among args, as _TalVM_FireEvent arranges.
int _TalVM_FireAt(TalThreadState *ts, int event, TalCodeObject *co, int offset_bytes, TalObject *const *args,
                  Tal_ssize_t nargs) {
    if (ts->tracing) return 0;
    uint8_t mask = tools_for_event(event, co);
    if (mask == 0) return 0;
    // DISABLE has an effect per location for local events only. For others, such as RAISE, the
    // answer is accepted but nothing is stored, and the tool is called again next time.
    bool local = (kLocalEvents >> event) & 1;
    std::unordered_map<uint64_t, uint8_t> *disabled = local ? code_disabled(co) : nullptr;
    uint64_t key = location_key(offset_bytes, event);
    if (disabled != nullptr) {
        auto it = disabled->find(key);
        // With tools 0 and 2 listening (mask 5) and tool 0 stored as disabled (1), 5 & ~1 = 4
        // leaves tool 2.
        if (it != disabled->end()) mask &= (uint8_t)~it->second;
        if (mask == 0) return 0;
    }
    // Room for the code object and up to five arguments. The references are borrowed from the
    // caller for the length of the call.
    TalObject *all[6] = {(TalObject *)co};
    for (Tal_ssize_t i = 0; i < nargs && i < 5; i++) all[1 + i] = args[i];
    // call_tools walks the unchanged mask and clears bits in this copy, so the difference between
    // the two is exactly the tools that answered DISABLE.
    uint8_t kept = mask;
    int r = call_tools(ts, mask, event, all, 1 + nargs, &kept);
    if (kept != mask && local) {
        /* Some tools answered DISABLE: not again here until restart_events(). */
        CodeMonitoring *cm = code_monitoring_make(co);
        if (cm == nullptr) {
            if (r == 0) TalErr_NoMemory();
            return -1;
        }
        // The map is looked up again instead of reusing the earlier pointer: there may have been
        // no record before, and a callback may have called restart_events(), in which case the old
        // answers are cleared before this one is added. With mask 5 and kept 1, bit value 4 (tool
        // 2) is stored.
        code_disabled(co)->operator[](key) |= (uint8_t)(mask & ~kept);
    }
    return r;
}

// Puts the offset in front of extra and hands over to _TalVM_FireAt, so callbacks receive (code,
// offset, extra...). Returns 0, or -1 with an exception pending.
int _TalVM_FireEvent(TalThreadState *ts, int event, TalObject *code, int offset_bytes, TalObject *const *extra,
                     Tal_ssize_t nextra) {
    if (ts->tracing) return 0;
    TalCodeObject *co = (TalCodeObject *)code;
    // An early way out that saves making an int object when nobody listens. DISABLE answers are
    // not looked at until _TalVM_FireAt.
    if (tools_for_event(event, co) == 0) return 0;
    TalObject *offset = TalLong_FromLong(offset_bytes);
    if (offset == nullptr) return -1;
    TalObject *args[5] = {offset};
    for (Tal_ssize_t i = 0; i < nextra && i < 4; i++) args[1 + i] = extra[i];
    int r = _TalVM_FireAt(ts, event, co, offset_bytes, args, 1 + nextra);
    Tal_DECREF(offset);
    return r;
}

// The events for which some tool of the calling interpreter would want to hear from co: those set
// for all code plus co's own. DISABLE answers are not taken into account, as they hold for single
// locations.
uint32_t _TalVM_CodeEvents(TalCodeObject *co) {
    uint32_t events = 0;
    CodeMonitoring *cm = code_monitoring(co);
    const Tool *tools = mon_tools();
    for (int t = 0; t < TAL_MONITORING_TOOL_IDS; t++) {
        if (tools[t].name != nullptr) events |= tools[t].events | (cm != nullptr ? cm->local_events[t] : 0);
    }
    return events;
}

void _TalVM_FreeCodeMonitoring(TalCodeObject *co) {
    CodeMonitoring *cm = code_monitoring_any(co);
    if (cm == nullptr) return;
    co->_co_monitoring = nullptr;
    // Taken before the record is deleted, because the owner is still needed afterwards; it may
    // differ from the calling interpreter.
    InterpMonitoring &owner = *cm->owner;
    // Has to come before recompute_events, which follows every listed code object to its record.
    owner.codes.erase(co);
    bool had_local = false;
    for (uint32_t e : cm->local_events) had_local = had_local || e != 0;
    delete cm;
    // A record that exists just for DISABLE answers adds nothing to the union, so freeing it needs
    // no recomputation.
    if (had_local) recompute_events(owner);
}

/* ---- the native interface ------------------------------------------------------ */

int TalMonitoring_EnterScope(TalMonitoringState *state_array, uint64_t *version, const uint8_t *event_types,
                             Tal_ssize_t length) {
    if (vm_ensure_init() < 0) return -1;
    // The caller keeps version and state_array between calls, and equal versions mean the cached
    // masks still hold. The counter starts at 1, so a caller's version of 0 forces the first
    // computation.
    if (*version == monitoring_version) return 0;
    for (Tal_ssize_t i = 0; i < length; i++) {
        int event = event_types[i];
        // No code object is passed, so local events play no part here. An event number out of
        // range gets an empty mask, which makes its fire function return at once.
        state_array[i].active = event < TAL_MONITORING_EVENTS ? tools_for_event(event) : 0;
    }
    *version = monitoring_version;
    return 0;
}

// Entering a scope takes nothing that would have to be given back.
int TalMonitoring_ExitScope(void) { return 0; }

namespace {

// Calls the tools in state->active with (codelike, offset, extra...); extra may hold up to three
// values. A DISABLE answer clears the tool's bit in the state itself, so it covers every offset
// fired through that state until TalMonitoring_EnterScope recomputes it.
int fire_capi(TalMonitoringState *state, TalObject *codelike, int32_t offset, int event, TalObject *const *extra,
              Tal_ssize_t nextra) {
    if (state->active == 0) return 0;
    TalObject *off = TalLong_FromLong(offset);
    if (off == nullptr) return -1;
    TalObject *args[5] = {codelike, off};
    for (Tal_ssize_t i = 0; i < nextra; i++) args[2 + i] = extra[i];
    int r = call_tools(_TalThreadState_GET(), state->active, event, args, 2 + nextra, &state->active);
    Tal_DECREF(off);
    return r;
}

/* The exception events pass the pending exception and leave it pending. */
int fire_exception(TalMonitoringState *state, TalObject *codelike, int32_t offset, int event) {
    if (state->active == 0) return 0;
    // Takes the exception out of the thread state, so that the callbacks start with none pending
    // and an error of their own can be told apart.
    TalObject *exc = TalErr_GetRaisedException();
    TalObject *extra[1] = {exc != nullptr ? exc : Tal_None};
    int r = fire_capi(state, codelike, offset, event, extra, 1);
    // The exception raised by the callback replaces the original one, whose reference is dropped
    // here.
    if (r < 0) {
        Tal_XDECREF(exc);
        return -1;
    }
    // Hands the reference back, so nothing is released on this path.
    TalErr_SetRaisedException(exc);
    return 0;
}

}  // namespace

int _TalMonitoring_FireTalStartEvent(TalMonitoringState *s, TalObject *c, int32_t o) {
    return fire_capi(s, c, o, TAL_MONITORING_EVENT_TAL_START, nullptr, 0);
}
int _TalMonitoring_FireTalResumeEvent(TalMonitoringState *s, TalObject *c, int32_t o) {
    return fire_capi(s, c, o, TAL_MONITORING_EVENT_TAL_RESUME, nullptr, 0);
}
int _TalMonitoring_FireTalReturnEvent(TalMonitoringState *s, TalObject *c, int32_t o, TalObject *retval) {
    TalObject *extra[1] = {retval};
    return fire_capi(s, c, o, TAL_MONITORING_EVENT_TAL_RETURN, extra, 1);
}
int _TalMonitoring_FireTalYieldEvent(TalMonitoringState *s, TalObject *c, int32_t o, TalObject *retval) {
    TalObject *extra[1] = {retval};
    return fire_capi(s, c, o, TAL_MONITORING_EVENT_TAL_YIELD, extra, 1);
}
int _TalMonitoring_FireCallEvent(TalMonitoringState *s, TalObject *c, int32_t o, TalObject *callable,
                                 TalObject *arg0) {
    // Callbacks for CALL receive four arguments in every case; MISSING stands in when the call has
    // no first argument.
    TalObject *extra[2] = {callable, arg0 != nullptr ? arg0 : &missing_sentinel};
    return fire_capi(s, c, o, TAL_MONITORING_EVENT_CALL, extra, 2);
}
int _TalMonitoring_FireLineEvent(TalMonitoringState *s, TalObject *c, int32_t o, int lineno) {
    (void)o;
    // Does not go through fire_capi because callbacks for LINE take (code, line) and no offset.
    if (s->active == 0) return 0;
    TalObject *line = TalLong_FromLong(lineno);
    if (line == nullptr) return -1;
    TalObject *args[2] = {c, line};
    int r = call_tools(_TalThreadState_GET(), s->active, TAL_MONITORING_EVENT_LINE, args, 2, &s->active);
    Tal_DECREF(line);
    return r;
}
int _TalMonitoring_FireJumpEvent(TalMonitoringState *s, TalObject *c, int32_t o, TalObject *target) {
    TalObject *extra[1] = {target};
    return fire_capi(s, c, o, TAL_MONITORING_EVENT_JUMP, extra, 1);
}
int _TalMonitoring_FireBranchLeftEvent(TalMonitoringState *s, TalObject *c, int32_t o, TalObject *target) {
    TalObject *extra[1] = {target};
    return fire_capi(s, c, o, TAL_MONITORING_EVENT_BRANCH_LEFT, extra, 1);
}
int _TalMonitoring_FireBranchRightEvent(TalMonitoringState *s, TalObject *c, int32_t o, TalObject *target) {
    TalObject *extra[1] = {target};
    return fire_capi(s, c, o, TAL_MONITORING_EVENT_BRANCH_RIGHT, extra, 1);
}
int _TalMonitoring_FireCReturnEvent(TalMonitoringState *s, TalObject *c, int32_t o, TalObject *retval) {
    TalObject *extra[1] = {retval};
    return fire_capi(s, c, o, TAL_MONITORING_EVENT_C_RETURN, extra, 1);
}
int _TalMonitoring_FireTalThrowEvent(TalMonitoringState *s, TalObject *c, int32_t o) {
    return fire_exception(s, c, o, TAL_MONITORING_EVENT_TAL_THROW);
}
int _TalMonitoring_FireRaiseEvent(TalMonitoringState *s, TalObject *c, int32_t o) {
    return fire_exception(s, c, o, TAL_MONITORING_EVENT_RAISE);
}
int _TalMonitoring_FireReraiseEvent(TalMonitoringState *s, TalObject *c, int32_t o) {
    return fire_exception(s, c, o, TAL_MONITORING_EVENT_RERAISE);
}
int _TalMonitoring_FireExceptionHandledEvent(TalMonitoringState *s, TalObject *c, int32_t o) {
    return fire_exception(s, c, o, TAL_MONITORING_EVENT_EXCEPTION_HANDLED);
}
int _TalMonitoring_FireCRaiseEvent(TalMonitoringState *s, TalObject *c, int32_t o) {
    return fire_exception(s, c, o, TAL_MONITORING_EVENT_C_RAISE);
}
int _TalMonitoring_FireTalUnwindEvent(TalMonitoringState *s, TalObject *c, int32_t o) {
    return fire_exception(s, c, o, TAL_MONITORING_EVENT_TAL_UNWIND);
}
int _TalMonitoring_FireStopIterationEvent(TalMonitoringState *s, TalObject *c, int32_t o, TalObject *value) {
    // Checked before anything else, so that no exception object is built when no tool listens.
    if (s->active == 0) return 0;
    /* The tools see a StopIteration carrying the value; it is not left
       pending. */
    TalObject *exc = value != nullptr ? TalObject_CallOneArg(TalExc_StopIteration, value)
                                      : TalObject_CallNoArgs(TalExc_StopIteration);
    if (exc == nullptr) return -1;
    TalObject *extra[1] = {exc};
    // Uses fire_capi and not fire_exception, because this exception was built for the callbacks
    // and was not taken from the thread state.
    int r = fire_capi(s, c, o, TAL_MONITORING_EVENT_STOP_ITERATION, extra, 1);
    Tal_DECREF(exc);
    return r;
}

/* ---- sys.monitoring ------------------------------------------------------------------- */

namespace {

bool check_tool_id(int tool_id) {
    if (tool_id < 0 || tool_id >= kToolIds) {
        TalErr_Format(TalExc_ValueError, "invalid tool %d (must be between 0 and 5)", tool_id);
        return false;
    }
    return true;
}

// Required before events are set: a free tool's events would be ignored by the union, yet would
// come alive once someone claimed the id.
bool check_tool_in_use(int tool_id) {
    if (!check_tool_id(tool_id)) return false;
    if (mon_tools()[tool_id].name == nullptr) {
        TalErr_Format(TalExc_ValueError, "tool %d is not in use", tool_id);
        return false;
    }
    return true;
}

/* An int argument; false with the conversion error. */
bool int_arg(TalObject *o, int *out) {
    int v = TalLong_AsInt(o);
    // -1 is also a valid int, so it means failure only together with a pending exception.
    if (v == -1 && TalErr_Occurred()) return false;
    *out = v;
    return true;
}

// Drops the tool's callbacks, its events and its local events in every code object this
// interpreter owns. The name is kept, so the id remains claimed.
void clear_tool(int tool_id) {
    Tool &t = mon_tools()[tool_id];
    for (TalObject *&cb : t.callbacks) Tal_CLEAR(cb);
    t.events = 0;
    for (TalCodeObject *co : mon_here().codes) code_monitoring_any(co)->local_events[tool_id] = 0;
    recompute_events();
}

TalObject *mon_use_tool_id(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    int tool_id;
    if (!_TalArg_CheckPositional("use_tool_id", nargs, 2, 2) || !int_arg(args[0], &tool_id) ||
        !check_tool_id(tool_id)) {
        return nullptr;
    }
    if (!TalUnicode_Check(args[1])) {
        TalErr_SetString(TalExc_ValueError, "tool name must be a str");
        return nullptr;
    }
    if (mon_tools()[tool_id].name != nullptr) {
        TalErr_Format(TalExc_ValueError, "tool %d is already in use", tool_id);
        return nullptr;
    }
    // Needs no recomputation: events can be set only while a tool is in use and freeing zeroes
    // them, so a newly claimed id listens to nothing. Callbacks registered earlier for the free id
    // are kept.
    mon_tools()[tool_id].name = Tal_NewRef(args[1]);
    Tal_RETURN_NONE;
}

TalObject *mon_clear_tool_id(TalObject *, TalObject *arg) {
    int tool_id;
    if (!int_arg(arg, &tool_id) || !check_tool_id(tool_id)) return nullptr;
    // Clearing an id that is not in use is silently accepted and leaves callbacks registered for
    // it in place.
    if (mon_tools()[tool_id].name != nullptr) clear_tool(tool_id);
    Tal_RETURN_NONE;
}

TalObject *mon_free_tool_id(TalObject *, TalObject *arg) {
    int tool_id;
    if (!int_arg(arg, &tool_id) || !check_tool_id(tool_id)) return nullptr;
    if (mon_tools()[tool_id].name != nullptr) {
        clear_tool(tool_id);
        // Done after clear_tool, so the id becomes free only once no events or callbacks of the
        // old holder are left for the next one.
        Tal_CLEAR(mon_tools()[tool_id].name);
        recompute_events();
    }
    Tal_RETURN_NONE;
}

TalObject *mon_get_tool(TalObject *, TalObject *arg) {
    int tool_id;
    if (!int_arg(arg, &tool_id) || !check_tool_id(tool_id)) return nullptr;
    TalObject *name = mon_tools()[tool_id].name;
    return Tal_NewRef(name != nullptr ? name : Tal_None);
}

/* The event number of a one-bit event set; -1 with ValueError. */
int event_of_bit(int bit) {
    // A power of two shares no bit with its predecessor: 32 & 31 is 0 and passes, giving event 5
    // below, while 48 & 47 is 32 and is refused. Zero and negative values are refused first, as
    // __builtin_ctz is undefined for zero.
    if (bit <= 0 || (bit & (bit - 1)) != 0) {
        TalErr_Format(TalExc_ValueError, "The callback can only be set for one event at a time");
        return -1;
    }
    int event = __builtin_ctz((unsigned)bit);
    // Catches a single bit that lies above the last event.
    if (event >= TAL_MONITORING_EVENTS) {
        TalErr_Format(TalExc_ValueError, "invalid event %d", bit);
        return -1;
    }
    return event;
}

// Needs a valid tool id but not one in use, so callbacks can be installed before the id is
// claimed. Passing None removes the callback.
TalObject *mon_register_callback(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    int tool_id, bit;
    if (!_TalArg_CheckPositional("register_callback", nargs, 3, 3) || !int_arg(args[0], &tool_id) ||
        !int_arg(args[1], &bit) || !check_tool_id(tool_id)) {
        return nullptr;
    }
    int event = event_of_bit(bit);
    if (event < 0) return nullptr;
    TalObject *func = args[2] == Tal_None ? nullptr : args[2];
    TalObject *old = mon_tools()[tool_id].callbacks[event];
    mon_tools()[tool_id].callbacks[event] = Tal_XNewRef(func);
    // The events are unchanged, but native scopes compute their masks anew, which also brings back
    // tools that had answered DISABLE there.
    monitoring_version++;
    // The table's reference to the old callback passes to the caller, so it is not counted up;
    // None needs a reference of its own.
    return old != nullptr ? old : Tal_NewRef(Tal_None);
}

TalObject *mon_get_events(TalObject *, TalObject *arg) {
    int tool_id;
    if (!int_arg(arg, &tool_id) || !check_tool_id(tool_id)) return nullptr;
    return TalLong_FromUnsignedLong(mon_tools()[tool_id].events);
}

bool check_event_set(long event_set) {
    if (event_set < 0 || event_set >= (1L << TAL_MONITORING_EVENTS)) {
        TalErr_Format(TalExc_ValueError, "invalid event set 0x%lx", event_set);
        return false;
    }
    // The two native-call events are accepted only together with CALL. C_RETURN alone (1 << 16 =
    // 65536) is refused, while 65536 + 16, with CALL added, is accepted.
    long c_events = (1L << TAL_MONITORING_EVENT_C_RETURN) | (1L << TAL_MONITORING_EVENT_C_RAISE);
    if ((event_set & c_events) && !(event_set & (1L << TAL_MONITORING_EVENT_CALL))) {
        TalErr_SetString(TalExc_ValueError, "cannot set C_RETURN or C_RAISE events independently");
        return false;
    }
    return true;
}

TalObject *mon_set_events(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    int tool_id;
    if (!_TalArg_CheckPositional("set_events", nargs, 2, 2) || !int_arg(args[0], &tool_id) ||
        !check_tool_in_use(tool_id)) {
        return nullptr;
    }
    long event_set = TalLong_AsLong(args[1]);
    if (event_set == -1 && TalErr_Occurred()) return nullptr;
    if (!check_event_set(event_set)) return nullptr;
    // Replaces the whole set, so a caller that wants to add an event has to include the old ones;
    // 0 stops the tool's listening to all code but leaves its local events.
    mon_tools()[tool_id].events = (uint32_t)event_set;
    recompute_events();
    Tal_RETURN_NONE;
}

bool check_code(TalObject *code) {
    if (!TalCode_Check(code)) {
        TalErr_Format(TalExc_TypeError, "code must be a code object, not %.100s", Tal_TYPE(code)->tp_name);
        return false;
    }
    return true;
}

TalObject *mon_get_local_events(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    int tool_id;
    if (!_TalArg_CheckPositional("get_local_events", nargs, 2, 2) || !int_arg(args[0], &tool_id) ||
        !check_tool_id(tool_id) || !check_code(args[1])) {
        return nullptr;
    }
    // A code object without a record, or with one owned by another interpreter, reports 0.
    CodeMonitoring *cm = code_monitoring((TalCodeObject *)args[1]);
    return TalLong_FromUnsignedLong(cm != nullptr ? cm->local_events[tool_id] : 0);
}

TalObject *mon_set_local_events(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    int tool_id;
    if (!_TalArg_CheckPositional("set_local_events", nargs, 3, 3) || !int_arg(args[0], &tool_id) ||
        !check_tool_in_use(tool_id) || !check_code(args[1])) {
        return nullptr;
    }
    long event_set = TalLong_AsLong(args[2]);
    if (event_set == -1 && TalErr_Occurred()) return nullptr;
    if (!check_event_set(event_set)) return nullptr;
    // Refuses events that cannot belong to one code object, such as RAISE. C_RETURN and C_RAISE
    // are refused here too, even along with CALL.
    if ((uint32_t)event_set & ~kLocalEvents) {
        TalErr_Format(TalExc_ValueError, "invalid local event set 0x%lx", event_set);
        return nullptr;
    }
    auto *co = (TalCodeObject *)args[1];
    // Setting 0 only looks for a record, so switching off events on a code object that has none
    // does not create one.
    CodeMonitoring *cm = event_set != 0 ? code_monitoring_make(co) : code_monitoring(co);
    if (cm == nullptr && event_set != 0) return TalErr_NoMemory();
    if (cm != nullptr) cm->local_events[tool_id] = (uint32_t)event_set;
    recompute_events();
    Tal_RETURN_NONE;
}

TalObject *mon_restart_events(TalObject *, TalObject *) {
    // Discards the DISABLE answers of all this interpreter's code objects at once, without
    // visiting them; code_disabled empties each map when it next sees the new number. Raising the
    // version does the same for native scopes, whose masks are recomputed.
    mon_here().restart_generation++;
    monitoring_version++;
    Tal_RETURN_NONE;
}

// Maps event names to tool masks, for events set for all code only. An event heard by tools 0 and
// 2 appears with 5, and one that nobody hears is left out.
TalObject *mon_all_events(TalObject *, TalObject *) {
    TalObject *d = TalDict_New();
    if (d == nullptr) return nullptr;
    for (int e = 0; e < TAL_MONITORING_EVENTS; e++) {
        uint8_t mask = tools_for_event(e);
        if (mask == 0) continue;
        TalObject *v = TalLong_FromLong(mask);
        if (v == nullptr || TalDict_SetItemString(d, kEventNames[e], v) < 0) {
            Tal_XDECREF(v);
            Tal_DECREF(d);
            return nullptr;
        }
        // The dict holds its own reference, so this one is given up on success as well.
        Tal_DECREF(v);
    }
    return d;
}

TalMethodDef monitoring_methods[] = {
    {"use_tool_id", _TalCFunction_CAST(mon_use_tool_id), METH_FASTCALL,
     "use_tool_id($module, tool_id, name, /)\n--\n\n"},
    {"clear_tool_id", (TalCFunction)mon_clear_tool_id, METH_O, "clear_tool_id($module, tool_id, /)\n--\n\n"},
    {"free_tool_id", (TalCFunction)mon_free_tool_id, METH_O, "free_tool_id($module, tool_id, /)\n--\n\n"},
    {"get_tool", (TalCFunction)mon_get_tool, METH_O, "get_tool($module, tool_id, /)\n--\n\n"},
    {"register_callback", _TalCFunction_CAST(mon_register_callback), METH_FASTCALL,
     "register_callback($module, tool_id, event, func, /)\n--\n\n"},
    {"get_events", (TalCFunction)mon_get_events, METH_O, "get_events($module, tool_id, /)\n--\n\n"},
    {"set_events", _TalCFunction_CAST(mon_set_events), METH_FASTCALL,
     "set_events($module, tool_id, event_set, /)\n--\n\n"},
    {"get_local_events", _TalCFunction_CAST(mon_get_local_events), METH_FASTCALL,
     "get_local_events($module, tool_id, code, /)\n--\n\n"},
    {"set_local_events", _TalCFunction_CAST(mon_set_local_events), METH_FASTCALL,
     "set_local_events($module, tool_id, code, event_set, /)\n--\n\n"},
    {"restart_events", mon_restart_events, METH_NOARGS, "restart_events($module, /)\n--\n\n"},
    {"_all_events", mon_all_events, METH_NOARGS, "_all_events($module, /)\n--\n\n"},
    {nullptr},
};

// The module carries no state of its own; everything its functions change lives in the
// interpreter's InterpMonitoring.
TalModuleDef monitoring_def = {
    TalModuleDef_HEAD_INIT, "sys.monitoring", nullptr, -1, monitoring_methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

// Returns a new reference to the interpreter's one module, building it on the first call.
TalObject *_TalVM_MonitoringModule(void) {
    InterpMonitoring &here = mon_here();
    if (here.module != nullptr) return Tal_NewRef(here.module);
    TalObject *m = TalModule_Create(&monitoring_def);
    if (m == nullptr) return nullptr;
    TalObject *events = TalDict_New();
    // From here on ok carries success from step to step: a later step is skipped after a failure,
    // while the temporary references are released either way.
    bool ok = events != nullptr;
    for (int e = 0; ok && e < TAL_MONITORING_EVENTS; e++) {
        // The values are bits, not event numbers, so that scripts can combine them with |. LINE,
        // event 5, becomes 32.
        TalObject *v = TalLong_FromLong(1L << e);
        ok = v != nullptr && TalDict_SetItemString(events, kEventNames[e], v) == 0;
        Tal_XDECREF(v);
    }
    if (ok) {
        TalObject *zero = TalLong_FromLong(0);
        ok = zero != nullptr && TalDict_SetItemString(events, "NO_EVENTS", zero) == 0;
        Tal_XDECREF(zero);
    }
    TalObject *ns = ok ? _TalNamespace_New(events) : nullptr;
    Tal_XDECREF(events);
    ok = ns != nullptr && TalModule_AddObjectRef(m, "events", ns) == 0;
    Tal_XDECREF(ns);
    ok = ok && TalModule_AddObjectRef(m, "MISSING", &missing_sentinel) == 0 &&
         TalModule_AddObjectRef(m, "DISABLE", &disable_sentinel) == 0 &&
         TalModule_AddIntConstant(m, "DEBUGGER_ID", 0) == 0 &&
         TalModule_AddIntConstant(m, "COVERAGE_ID", 1) == 0 &&
         TalModule_AddIntConstant(m, "PROFILER_ID", 2) == 0 && TalModule_AddIntConstant(m, "OPTIMIZER_ID", 5) == 0;
    if (!ok) {
        Tal_DECREF(m);
        return nullptr;
    }
    // Stored only when complete, so a failed build leaves nothing behind and the next call starts
    // over. The record keeps the creation reference and the caller gets another.
    here.module = m;
    return Tal_NewRef(m);
}

int _TalVM_InitMonitoring(void) {
    // The sentinels' type has to be ready before a sentinel reaches scripts, for example through
    // repr().
    if (TalType_Ready(&Sentinel_Type) < 0) return -1;
    return 0;
}

void _TalVM_FiniInterpreterMonitoring(TalInterpreterState *interp) {
    auto *m = static_cast<InterpMonitoring *>(interp->monitoring);
    // The interpreter did not use monitoring, so there is nothing to undo.
    if (m == nullptr) return;
    for (Tool &t : m->tools) {
        for (TalObject *&cb : t.callbacks) Tal_CLEAR(cb);
        t.events = 0;
        Tal_CLEAR(t.name);
    }
    /* Code objects that outlive the interpreter (shared by legacy ones)
       lose their local events with it. */
    for (TalCodeObject *co : m->codes) {
        delete code_monitoring_any(co);
        // Makes a later _TalVM_FreeCodeMonitoring on this code object return at once, instead of
        // following a pointer to the deleted record and its owner.
        co->_co_monitoring = nullptr;
    }
    m->codes.clear();
    m->events.store(0, std::memory_order_relaxed);
    Tal_CLEAR(m->module);
    // The main interpreter's record is static, so it stays registered and attached, emptied and
    // with no events. Other records leave the set before being deleted, because publish_events
    // reads every member.
    if (m != &main_monitoring) {
        {
            std::lock_guard<std::mutex> guard(all_monitoring_lock);
            all_monitoring.erase(m);
        }
        interp->monitoring = nullptr;
        delete m;
    }
    // Comes last, so that the process-wide union no longer contains this interpreter's events and
    // native scopes recompute their masks.
    publish_events();
}

void _TalVM_FiniMonitoring(void) { _TalVM_FiniInterpreterMonitoring(_TalInterpreterState_GET()); }
