/* _calltimer: the native core of the deterministic call profiler.

   A Profiler registers its own callbacks with sys.monitoring under tool
   id 2 and counts, per function, the calls, the recursive calls, the time
   spent inside it (once per outermost activation) and the time spent in
   its own body; with subcalls it keeps the same figures per (caller,
   callee) pair. Records live in rotating trees keyed by the address of the
   code object, or of the method-table entry for built-in functions, so
   every bound instance of one built-in shares a record. Calls in progress
   form a stack of ActiveCall records recycled through a spare list.
   Built by Modules/cmake/_calltimer.cmake. */
#include "Tal.h"
#include "talmonitoring.h"

#include "rotating_tree.h"

namespace {

constexpr int FLAG_ENABLED = 0x1;
constexpr int FLAG_SUBCALLS = 0x2;
constexpr int FLAG_BUILTINS = 0x4;
constexpr int FLAG_IN_TIMER = 0x8;
constexpr int FLAG_NO_MEMORY = 0x100;

constexpr int kToolId = 2;
constexpr const char *kToolName = "talprofile";
constexpr const char *kNoMemory = "memory was exhausted while profiling";

struct StatEntry {
    RotatingNode header; /* key: code object or method-table entry */
    TalObject *label;    /* code object, or a str for a built-in */
    int64_t total_ticks;
    int64_t inline_ticks;
    int64_t callcount;
    int64_t reccallcount;
    int64_t depth;
    RotatingNode *callees; /* StatSubEntry records keyed by the callee entry */
};

struct StatSubEntry {
    RotatingNode header; /* key: the callee's StatEntry */
    int64_t total_ticks;
    int64_t inline_ticks;
    int64_t callcount;
    int64_t reccallcount;
    int64_t depth;
};

struct ActiveCall {
    TalTime_t start;
    TalTime_t sub_ticks;
    ActiveCall *outer; /* the next record while on the spare list */
    StatEntry *entry;
};

struct ProfilerObject {
    TalObject_HEAD
    RotatingNode *entries;
    ActiveCall *active;
    ActiveCall *spare;
    int32_t flags;
    TalObject *timer;
    double timer_unit;
    int32_t tool_id;
    TalObject *missing;
};

struct CalltimerState {
    TalTypeObject *profiler_type;
    TalTypeObject *entry_type;
    TalTypeObject *subentry_type;
};

/* The monitoring events and the method that receives each. */
struct CallbackRow {
    int event;
    const char *method;
};

const CallbackRow kCallbacks[] = {
    {TAL_MONITORING_EVENT_TAL_START, "_pystart_callback"},
    {TAL_MONITORING_EVENT_TAL_RESUME, "_pystart_callback"},
    {TAL_MONITORING_EVENT_TAL_THROW, "_pythrow_callback"},
    {TAL_MONITORING_EVENT_TAL_RETURN, "_pyreturn_callback"},
    {TAL_MONITORING_EVENT_TAL_YIELD, "_pyreturn_callback"},
    {TAL_MONITORING_EVENT_TAL_UNWIND, "_pyreturn_callback"},
    {TAL_MONITORING_EVENT_CALL, "_ccall_callback"},
    {TAL_MONITORING_EVENT_C_RETURN, "_creturn_callback"},
    {TAL_MONITORING_EVENT_C_RAISE, "_creturn_callback"},
};

CalltimerState *calltimer_state(TalObject *module) {
    return static_cast<CalltimerState *>(TalModule_GetState(module));
}

/* ---- clock ---------------------------------------------------------------- */

void report_timer_failure(ProfilerObject *self) {
    TalErr_FormatUnraisable("Exception ignored while calling _calltimer timer %R", self->timer);
}

TalTime_t read_timer(ProfilerObject *self) {
    if (self->timer == nullptr) {
        TalTime_t now = 0;
        (void)TalTime_PerfCounterRaw(&now);
        return now;
    }
    TalObject *timer = Tal_NewRef(self->timer); /* the call may replace it */
    self->flags |= FLAG_IN_TIMER;
    TalObject *result = TalObject_CallNoArgs(timer);
    self->flags &= ~FLAG_IN_TIMER;
    Tal_DECREF(timer);
    if (result == nullptr) {
        report_timer_failure(self);
        return 0;
    }
    TalTime_t value = 0;
    int rc = self->timer_unit > 0.0 ? _TalTime_FromLong(&value, result)
                                    : _TalTime_FromSecondsObject(&value, result, _TalTime_ROUND_FLOOR);
    Tal_DECREF(result);
    if (rc < 0) {
        report_timer_failure(self);
        return 0;
    }
    return value;
}

/* ---- labels of built-in functions --------------------------------------------- */

TalObject *builtin_label(TalCFunctionObject *f) {
    const char *name = f->m_ml->ml_name;
    TalObject *module = f->m_module;
    if (f->m_self == nullptr) {
        TalObject *modname = nullptr;
        if (module != nullptr && TalUnicode_Check(module)) {
            modname = Tal_NewRef(module);
        } else if (module != nullptr && TalModule_Check(module)) {
            modname = TalModule_GetNameObject(module);
            if (modname == nullptr) TalErr_Clear();
        }
        TalObject *label;
        if (modname != nullptr && TalUnicode_CompareWithASCIIString(modname, "builtins") != 0) {
            label = TalUnicode_FromFormat("<%U.%s>", modname, name);
        } else {
            label = TalUnicode_FromFormat("<%s>", name);
        }
        Tal_XDECREF(modname);
        return label;
    }
    TalObject *attr = TalUnicode_FromString(name);
    if (attr != nullptr) {
        TalObject *found = _TalType_LookupRef(Tal_TYPE(f->m_self), attr);
        Tal_DECREF(attr);
        if (found != nullptr) {
            TalObject *label = TalObject_Repr(found);
            Tal_DECREF(found);
            if (label != nullptr) return label;
        }
    }
    TalErr_Clear();
    if (module != nullptr && TalUnicode_Check(module)) {
        return TalUnicode_FromFormat("<built-in method %S.%s>", module, name);
    }
    return TalUnicode_FromFormat("<built-in method %s>", name);
}

/* The built-in function a CALL event is about, bound to self_arg for a
   method descriptor; a new reference, or null (no error). */
TalObject *cfunc_of(ProfilerObject *self, TalObject *callable, TalObject *self_arg) {
    if (TalCFunction_Check(callable)) return Tal_NewRef(callable);
    if (Tal_IS_TYPE(callable, &TalMethodDescr_Type) && self_arg != self->missing) {
        descrgetfunc get = Tal_TYPE(callable)->tp_descr_get;
        if (get == nullptr) return nullptr;
        TalObject *bound = get(callable, self_arg, reinterpret_cast<TalObject *>(Tal_TYPE(self_arg)));
        if (bound == nullptr) {
            TalErr_Clear();
            return nullptr;
        }
        if (TalCFunction_Check(bound)) return bound;
        Tal_DECREF(bound);
    }
    return nullptr;
}

/* ---- bookkeeping --------------------------------------------------------------- */

template <typename T> T *allocate() { return static_cast<T *>(TalMem_Malloc(sizeof(T))); }

StatEntry *new_entry(ProfilerObject *self, void *key, TalObject *label_source) {
    auto *entry = allocate<StatEntry>();
    if (entry == nullptr) return nullptr;
    TalObject *label = TalCFunction_Check(label_source)
                           ? builtin_label(reinterpret_cast<TalCFunctionObject *>(label_source))
                           : Tal_NewRef(label_source);
    if (label == nullptr) {
        TalErr_Clear();
        TalMem_Free(entry);
        return nullptr;
    }
    *entry = StatEntry{{key, nullptr, nullptr}, label, 0, 0, 0, 0, 0, nullptr};
    rotating_tree_add(&self->entries, &entry->header);
    return entry;
}

StatSubEntry *find_subentry(StatEntry *caller, StatEntry *callee) {
    return reinterpret_cast<StatSubEntry *>(rotating_tree_get(&caller->callees, callee));
}

void note_subcall(ProfilerObject *self, StatEntry *caller, StatEntry *callee) {
    StatSubEntry *sub = find_subentry(caller, callee);
    if (sub == nullptr) {
        sub = allocate<StatSubEntry>();
        if (sub == nullptr) {
            self->flags |= FLAG_NO_MEMORY;
            return;
        }
        *sub = StatSubEntry{{callee, nullptr, nullptr}, 0, 0, 0, 0, 0};
        rotating_tree_add(&caller->callees, &sub->header);
    }
    // A new pair is open too: its first call closes at depth 0, like the entry's.
    sub->depth++;
}

void enter_call(ProfilerObject *self, void *key, TalObject *label_source) {
    TalObject *pending = TalErr_GetRaisedException();
    auto *entry = reinterpret_cast<StatEntry *>(rotating_tree_get(&self->entries, key));
    if (entry == nullptr) entry = new_entry(self, key, label_source);
    ActiveCall *call = nullptr;
    if (entry != nullptr) {
        call = self->spare;
        if (call != nullptr) {
            self->spare = call->outer;
        } else {
            call = allocate<ActiveCall>();
        }
    }
    if (call == nullptr) {
        self->flags |= FLAG_NO_MEMORY;
        TalErr_SetRaisedException(pending);
        return;
    }
    call->entry = entry;
    call->sub_ticks = 0;
    call->outer = self->active;
    self->active = call;
    entry->depth++;
    if ((self->flags & FLAG_SUBCALLS) && call->outer != nullptr) note_subcall(self, call->outer->entry, entry);
    /* Last, so that the bookkeeping above is not part of the call. */
    call->start = read_timer(self);
    TalErr_SetRaisedException(pending);
}

template <typename Record> void add_times(Record *r, TalTime_t tt, TalTime_t it) {
    if (--r->depth == 0) {
        r->total_ticks += tt;
    } else {
        r->reccallcount++;
    }
    r->inline_ticks += it;
    r->callcount++;
}

void stop_call(ProfilerObject *self, ActiveCall *call, StatEntry *entry) {
    TalTime_t tt = read_timer(self) - call->start;
    TalTime_t it = tt - call->sub_ticks;
    ActiveCall *outer = call->outer;
    if (outer != nullptr) outer->sub_ticks += tt;
    self->active = outer;
    add_times(entry, tt, it);
    if ((self->flags & FLAG_SUBCALLS) && outer != nullptr) {
        StatSubEntry *sub = find_subentry(outer->entry, entry);
        if (sub != nullptr) add_times(sub, tt, it);
    }
}

void leave_call(ProfilerObject *self, void *key) {
    ActiveCall *call = self->active;
    if (call == nullptr) return;
    TalObject *pending = TalErr_GetRaisedException();
    auto *entry = reinterpret_cast<StatEntry *>(rotating_tree_get(&self->entries, key));
    if (entry != nullptr) {
        stop_call(self, call, entry);
    } else {
        self->active = call->outer;
    }
    call->outer = self->spare;
    self->spare = call;
    TalErr_SetRaisedException(pending);
}

/* Closes every call still in progress (disable and destruction). */
void flush_active(ProfilerObject *self) {
    while (self->active != nullptr) {
        ActiveCall *call = self->active;
        if (call->entry != nullptr) {
            stop_call(self, call, call->entry);
        } else {
            self->active = call->outer;
        }
        TalMem_Free(call);
    }
}

int free_subentry(RotatingNode *node, void *) {
    TalMem_Free(node);
    return 0;
}

int free_entry(RotatingNode *node, void *) {
    auto *entry = reinterpret_cast<StatEntry *>(node);
    rotating_tree_enum(entry->callees, free_subentry, nullptr);
    Tal_DECREF(entry->label);
    TalMem_Free(entry);
    return 0;
}

void free_call_list(ActiveCall *call) {
    while (call != nullptr) {
        ActiveCall *outer = call->outer;
        TalMem_Free(call);
        call = outer;
    }
}

void clear_entries(ProfilerObject *self) {
    RotatingNode *entries = self->entries;
    self->entries = nullptr;
    rotating_tree_enum(entries, free_entry, nullptr);
    /* The whole stack of calls in progress goes: none of them is closed
       again once their entries are gone. */
    free_call_list(self->active);
    self->active = nullptr;
    free_call_list(self->spare);
    self->spare = nullptr;
}

/* ---- monitoring ---------------------------------------------------------------- */

/* Registers func (a profiler method name, or null for None) for every
   event; 0 or -1. */
int register_callbacks(ProfilerObject *self, TalObject *monitoring, bool install, int *event_set) {
    for (const CallbackRow &row : kCallbacks) {
        TalObject *func = install ? TalObject_GetAttrString(reinterpret_cast<TalObject *>(self), row.method)
                                  : Tal_NewRef(Tal_None);
        if (func == nullptr) return -1;
        TalObject *res =
            TalObject_CallMethod(monitoring, "register_callback", "iiO", self->tool_id, 1 << row.event, func);
        Tal_DECREF(func);
        if (res == nullptr) return -1;
        Tal_DECREF(res);
        *event_set |= 1 << row.event;
    }
    return 0;
}

/* Drops the callbacks and events of the tool and frees its id; 0 or -1. */
int release_tool(ProfilerObject *self) {
    TalObject *monitoring = TalImport_ImportModuleAttrString("sys", "monitoring");
    if (monitoring == nullptr) return -1;
    int events = 0;
    int rc = register_callbacks(self, monitoring, false, &events);
    TalObject *res = nullptr;
    if (rc == 0) {
        res = TalObject_CallMethod(monitoring, "set_events", "ii", self->tool_id, 0);
        rc = res != nullptr ? 0 : -1;
        Tal_XDECREF(res);
    }
    if (rc == 0) {
        res = TalObject_CallMethod(monitoring, "free_tool_id", "i", self->tool_id);
        rc = res != nullptr ? 0 : -1;
        Tal_XDECREF(res);
    }
    Tal_DECREF(monitoring);
    return rc;
}

/* ---- statistics ------------------------------------------------------------------ */

struct StatsWalk {
    CalltimerState *state;
    TalObject *list;
    double factor;
};

int stats_for_subentry(RotatingNode *node, void *arg) {
    auto *walk = static_cast<StatsWalk *>(arg);
    auto *sub = reinterpret_cast<StatSubEntry *>(node);
    auto *callee = static_cast<StatEntry *>(sub->header.key);
    TalObject *record =
        TalObject_CallFunction(reinterpret_cast<TalObject *>(walk->state->subentry_type), "((Olldd))",
                               callee->label, (long)sub->callcount, (long)sub->reccallcount,
                               sub->total_ticks * walk->factor, sub->inline_ticks * walk->factor);
    if (record == nullptr) return -1;
    int rc = TalList_Append(walk->list, record);
    Tal_DECREF(record);
    return rc;
}

int stats_for_entry(RotatingNode *node, void *arg) {
    auto *walk = static_cast<StatsWalk *>(arg);
    auto *entry = reinterpret_cast<StatEntry *>(node);
    if (entry->callcount == 0) return 0;
    TalObject *calls;
    if (entry->callees == nullptr) {
        calls = Tal_NewRef(Tal_None);
    } else {
        calls = TalList_New(0);
        if (calls == nullptr) return -1;
        StatsWalk inner = {walk->state, calls, walk->factor};
        if (rotating_tree_enum(entry->callees, stats_for_subentry, &inner) != 0) {
            Tal_DECREF(calls);
            return -1;
        }
    }
    TalObject *record = TalObject_CallFunction(
        reinterpret_cast<TalObject *>(walk->state->entry_type), "((OllddO))", entry->label, (long)entry->callcount,
        (long)entry->reccallcount, entry->total_ticks * walk->factor, entry->inline_ticks * walk->factor, calls);
    Tal_DECREF(calls);
    if (record == nullptr) return -1;
    int rc = TalList_Append(walk->list, record);
    Tal_DECREF(record);
    return rc;
}

void set_option_flags(ProfilerObject *self, int subcalls, int builtins) {
    self->flags = subcalls ? self->flags | FLAG_SUBCALLS : self->flags & ~FLAG_SUBCALLS;
    self->flags = builtins ? self->flags | FLAG_BUILTINS : self->flags & ~FLAG_BUILTINS;
}

}  // namespace

/*[parser declaration]
module _calltimer
class _calltimer.Profiler "ProfilerObject *" ""
[end of parser declaration]*/

#include "clinic/_calltimermodule.cpp.h"

/*[parser declaration]
_calltimer.Profiler.getstats
    self: self(type="ProfilerObject *")
    cls: defining_class
list of profiler_entry objects.

getstats() -> list of profiler_entry objects

Return all information collected by the profiler.
Each profiler_entry is a tuple-like object with the
following attributes:

    code          code object
    callcount     how many times this was called
    reccallcount  how many times called recursively
    totaltime     total time in this entry
    inlinetime    inline time in this entry (not in subcalls)
    calls         details of the calls

The calls attribute is either None or a list of
profiler_subentry objects:

    code          called code object
    callcount     how many times this is called
    reccallcount  how many times this is called recursively
    totaltime     total time spent in this call
    inlinetime    inline time (not in further subcalls)
[end of parser declaration]*/
static TalObject *_calltimer_Profiler_getstats_impl(ProfilerObject *self, TalTypeObject *cls) {
    if (self->flags & FLAG_NO_MEMORY) {
        self->flags &= ~FLAG_NO_MEMORY;
        TalErr_SetString(TalExc_MemoryError, kNoMemory);
        return nullptr;
    }
    auto *state = static_cast<CalltimerState *>(TalType_GetModuleState(cls));
    if (state == nullptr) return nullptr;
    double factor = self->timer != nullptr && self->timer_unit != 0.0 ? self->timer_unit
                                                                      : 1.0 / (double)_TalTime_FromSeconds(1);
    TalObject *list = TalList_New(0);
    if (list == nullptr) return nullptr;
    StatsWalk walk = {state, list, factor};
    /* The walk calls Talvo code (the record types) only to build records,
       never into the profiled program, so the tree stays as it is. */
    if (rotating_tree_enum(self->entries, stats_for_entry, &walk) != 0) {
        Tal_DECREF(list);
        return nullptr;
    }
    return list;
}

/*[parser declaration]
_calltimer.Profiler.enable
    self: self(type="ProfilerObject *")
    subcalls: bool = True
    builtins: bool = True
Start collecting profiling information.

  subcalls
    If True, also records for each function
    statistics separated according to its current caller.
  builtins
    If True, records the time spent in
    built-in functions separately from their caller.
[end of parser declaration]*/
static TalObject *_calltimer_Profiler_enable_impl(ProfilerObject *self, int subcalls, int builtins) {
    set_option_flags(self, subcalls, builtins);
    TalObject *monitoring = TalImport_ImportModuleAttrString("sys", "monitoring");
    if (monitoring == nullptr) return nullptr;
    TalObject *res = TalObject_CallMethod(monitoring, "use_tool_id", "is", self->tool_id, kToolName);
    if (res == nullptr) {
        TalErr_Clear();
        TalErr_SetString(TalExc_ValueError, "Another profiling tool is already active");
        Tal_DECREF(monitoring);
        return nullptr;
    }
    Tal_DECREF(res);
    int events = 0;
    if (register_callbacks(self, monitoring, true, &events) < 0) {
        Tal_DECREF(monitoring);
        return nullptr;
    }
    res = TalObject_CallMethod(monitoring, "set_events", "ii", self->tool_id, events);
    Tal_DECREF(monitoring);
    if (res == nullptr) return nullptr;
    Tal_DECREF(res);
    self->flags |= FLAG_ENABLED;
    Tal_RETURN_NONE;
}

/*[parser declaration]
_calltimer.Profiler.disable
    self: self(type="ProfilerObject *")
Stop collecting profiling information.
[end of parser declaration]*/
static TalObject *_calltimer_Profiler_disable_impl(ProfilerObject *self) {
    if (self->flags & FLAG_IN_TIMER) {
        TalErr_SetString(TalExc_RuntimeError, "cannot disable profiler in external timer");
        return nullptr;
    }
    if (self->flags & FLAG_ENABLED) {
        if (release_tool(self) < 0) return nullptr;
        self->flags &= ~FLAG_ENABLED;
        flush_active(self);
    }
    if (self->flags & FLAG_NO_MEMORY) {
        self->flags &= ~FLAG_NO_MEMORY;
        TalErr_SetString(TalExc_MemoryError, kNoMemory);
        return nullptr;
    }
    Tal_RETURN_NONE;
}

/*[parser declaration]
_calltimer.Profiler.clear
    self: self(type="ProfilerObject *")
Clear all profiling information collected so far.
[end of parser declaration]*/
static TalObject *_calltimer_Profiler_clear_impl(ProfilerObject *self) {
    if (self->flags & FLAG_IN_TIMER) {
        TalErr_SetString(TalExc_RuntimeError, "cannot clear profiler in external timer");
        return nullptr;
    }
    clear_entries(self);
    Tal_RETURN_NONE;
}

/*[parser declaration]
_calltimer.Profiler._pystart_callback
    self: self(type="ProfilerObject *")
    code: object
    instruction_offset: object
    /

[end of parser declaration]*/
static TalObject *_calltimer_Profiler__pystart_callback_impl(ProfilerObject *self, TalObject *code,
                                                             TalObject *instruction_offset) {
    (void)instruction_offset;
    enter_call(self, code, code);
    Tal_RETURN_NONE;
}

/*[parser declaration]
_calltimer.Profiler._pythrow_callback
    self: self(type="ProfilerObject *")
    code: object
    instruction_offset: object
    exception: object
    /

[end of parser declaration]*/
static TalObject *_calltimer_Profiler__pythrow_callback_impl(ProfilerObject *self, TalObject *code,
                                                             TalObject *instruction_offset, TalObject *exception) {
    (void)instruction_offset;
    (void)exception;
    enter_call(self, code, code);
    Tal_RETURN_NONE;
}

/*[parser declaration]
_calltimer.Profiler._pyreturn_callback
    self: self(type="ProfilerObject *")
    code: object
    instruction_offset: object
    retval: object
    /

[end of parser declaration]*/
static TalObject *_calltimer_Profiler__pyreturn_callback_impl(ProfilerObject *self, TalObject *code,
                                                              TalObject *instruction_offset, TalObject *retval) {
    (void)instruction_offset;
    (void)retval;
    leave_call(self, code);
    Tal_RETURN_NONE;
}

/*[parser declaration]
_calltimer.Profiler._ccall_callback
    self: self(type="ProfilerObject *")
    code: object
    instruction_offset: object
    callable: object
    self_arg: object
    /

[end of parser declaration]*/
static TalObject *_calltimer_Profiler__ccall_callback_impl(ProfilerObject *self, TalObject *code,
                                                           TalObject *instruction_offset, TalObject *callable,
                                                           TalObject *self_arg) {
    (void)code;
    (void)instruction_offset;
    if (self->flags & FLAG_BUILTINS) {
        TalObject *f = cfunc_of(self, callable, self_arg);
        if (f != nullptr) {
            enter_call(self, reinterpret_cast<TalCFunctionObject *>(f)->m_ml, f);
            Tal_DECREF(f);
        }
    }
    Tal_RETURN_NONE;
}

/*[parser declaration]
_calltimer.Profiler._creturn_callback
    self: self(type="ProfilerObject *")
    code: object
    instruction_offset: object
    callable: object
    self_arg: object
    /

[end of parser declaration]*/
static TalObject *_calltimer_Profiler__creturn_callback_impl(ProfilerObject *self, TalObject *code,
                                                             TalObject *instruction_offset, TalObject *callable,
                                                             TalObject *self_arg) {
    (void)code;
    (void)instruction_offset;
    if (self->flags & FLAG_BUILTINS) {
        TalObject *f = cfunc_of(self, callable, self_arg);
        if (f != nullptr) {
            leave_call(self, reinterpret_cast<TalCFunctionObject *>(f)->m_ml);
            Tal_DECREF(f);
        }
    }
    Tal_RETURN_NONE;
}

/*[parser declaration]
_calltimer.Profiler.__init__
    self: self(type="ProfilerObject *")
    timer: object = NULL
    timeunit: double = 0.0
    subcalls: bool = True
    builtins: bool = True
Build a profiler object using the specified timer function.

The default timer is a fast built-in one based on real time.
For custom timer functions returning integers, timeunit can
be a float specifying a scale (that is, how long each integer unit
is, in seconds).
[end of parser declaration]*/
static int _calltimer_Profiler_init_impl(ProfilerObject *self, TalObject *timer, double timeunit, int subcalls,
                                         int builtins) {
    set_option_flags(self, subcalls, builtins);
    self->timer_unit = timeunit;
    Tal_XSETREF(self->timer, Tal_XNewRef(timer));
    self->tool_id = kToolId;
    TalObject *missing = TalImport_ImportModuleAttrString("sys", "monitoring");
    if (missing == nullptr) return -1;
    Tal_SETREF(missing, TalObject_GetAttrString(missing, "MISSING"));
    if (missing == nullptr) return -1;
    Tal_XSETREF(self->missing, missing);
    return 0;
}

namespace {

void profiler_dealloc(TalObject *op) {
    auto *self = reinterpret_cast<ProfilerObject *>(op);
    TalTypeObject *type = Tal_TYPE(op);
    TalObject_GC_UnTrack(op);
    if (self->flags & FLAG_ENABLED) {
        /* Only reached once the monitoring service let go of the callbacks
           (they hold the profiler): give the tool id back. */
        TalObject *pending = TalErr_GetRaisedException();
        if (release_tool(self) < 0)
            TalErr_FormatUnraisable("Exception ignored while destroying _calltimer profiler");
        TalErr_SetRaisedException(pending);
        self->flags &= ~FLAG_ENABLED;
    }
    flush_active(self);
    clear_entries(self);
    Tal_CLEAR(self->timer);
    Tal_CLEAR(self->missing);
    type->tp_free(op);
    Tal_DECREF(type);
}

int profiler_traverse(TalObject *op, visitproc visit, void *arg) {
    auto *self = reinterpret_cast<ProfilerObject *>(op);
    Tal_VISIT(Tal_TYPE(op));
    Tal_VISIT(self->timer);
    return 0;
}

// clang-format off
TalMethodDef profiler_methods[] = {
    _CALLTIMER_PROFILER_GETSTATS_METHODDEF
    _CALLTIMER_PROFILER_ENABLE_METHODDEF
    _CALLTIMER_PROFILER_DISABLE_METHODDEF
    _CALLTIMER_PROFILER_CLEAR_METHODDEF
    _CALLTIMER_PROFILER__PYSTART_CALLBACK_METHODDEF
    _CALLTIMER_PROFILER__PYTHROW_CALLBACK_METHODDEF
    _CALLTIMER_PROFILER__PYRETURN_CALLBACK_METHODDEF
    _CALLTIMER_PROFILER__CCALL_CALLBACK_METHODDEF
    _CALLTIMER_PROFILER__CRETURN_CALLBACK_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

TalType_Slot profiler_slots[] = {
    {Tal_tp_doc, (void *)_calltimer_Profiler_init__doc__},
    {Tal_tp_methods, profiler_methods},
    {Tal_tp_dealloc, (void *)profiler_dealloc},
    {Tal_tp_init, (void *)_calltimer_Profiler_init},
    {Tal_tp_traverse, (void *)profiler_traverse},
    {0, nullptr},
};

TalType_Spec profiler_spec = {
    "_calltimer.Profiler",
    sizeof(ProfilerObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_IMMUTABLETYPE,
    profiler_slots,
};

TalStructSequence_Field entry_fields[] = {
    {"code", "code object or built-in function name"},
    {"callcount", "how many times this was called"},
    {"reccallcount", "how many times called recursively"},
    {"totaltime", "total time in this entry"},
    {"inlinetime", "inline time in this entry (not in subcalls)"},
    {"calls", "details of the calls"},
    {nullptr, nullptr},
};

TalStructSequence_Field subentry_fields[] = {
    {"code", "called code object or built-in function name"},      {"callcount", "how many times this is called"},
    {"reccallcount", "how many times this is called recursively"}, {"totaltime", "total time spent in this call"},
    {"inlinetime", "inline time (not in further subcalls)"},       {nullptr, nullptr},
};

TalStructSequence_Desc entry_desc = {"_calltimer.profiler_entry", nullptr, entry_fields, 6};
TalStructSequence_Desc subentry_desc = {"_calltimer.profiler_subentry", nullptr, subentry_fields, 5};

int add_type(TalObject *module, TalTypeObject **slot, TalTypeObject *type) {
    *slot = type;
    return type != nullptr && TalModule_AddType(module, type) == 0 ? 0 : -1;
}

int calltimer_exec(TalObject *module) {
    CalltimerState *state = calltimer_state(module);
    if (add_type(module, &state->profiler_type,
                 reinterpret_cast<TalTypeObject *>(TalType_FromModuleAndSpec(module, &profiler_spec, nullptr))) <
            0 ||
        add_type(module, &state->entry_type, TalStructSequence_NewType(&entry_desc)) < 0 ||
        add_type(module, &state->subentry_type, TalStructSequence_NewType(&subentry_desc)) < 0) {
        return -1;
    }
    return 0;
}

int calltimer_traverse(TalObject *module, visitproc visit, void *arg) {
    CalltimerState *state = calltimer_state(module);
    Tal_VISIT(state->profiler_type);
    Tal_VISIT(state->entry_type);
    Tal_VISIT(state->subentry_type);
    return 0;
}

int calltimer_clear(TalObject *module) {
    CalltimerState *state = calltimer_state(module);
    Tal_CLEAR(state->profiler_type);
    Tal_CLEAR(state->entry_type);
    Tal_CLEAR(state->subentry_type);
    return 0;
}

void calltimer_free(void *module) { calltimer_clear(static_cast<TalObject *>(module)); }

TalMethodDef calltimer_functions[] = {
    {nullptr, nullptr, 0, nullptr},
};

TalModuleDef_Slot calltimer_slots[] = {
    {Tal_mod_exec, reinterpret_cast<void *>(calltimer_exec)},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

TalModuleDef calltimer_module = {
    TalModuleDef_HEAD_INIT, "_calltimer",       "Fast profiler", sizeof(CalltimerState), calltimer_functions,
    calltimer_slots,        calltimer_traverse, calltimer_clear, calltimer_free,
};

}  // namespace

TAL_MODINIT_FUNC TalInit__calltimer(void) { return TalModuleDef_Init(&calltimer_module); }
