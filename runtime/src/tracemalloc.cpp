/* The allocation tracer: while it runs, hooks over the three allocator
   domains' records note every live block with its size and the traceback
   of the Talvo code that allocated it (domain 0), and native code tracks
   blocks of its own domains with TalTraceMalloc_Track. The built-in module
   _tracemalloc, under the tracemalloc module of the library, starts and
   stops it and reads the traces. The hooks sit on top of whatever records
   the domains hold when tracing starts (the debug hooks, a test's hooks)
   and put them back when it stops. The trace table is guarded by its own
   mutex, so tracking needs neither the runtime lock nor a thread state;
   tracebacks are taken only by threads that hold the runtime lock. Part of
   libtalvo3.14, built from runtime/src. */
#include "Tal.h"
#include "internal/gc.h"
#include "stdlib/stdlib_module.h"
#include "vm/vm.h"

#include <pthread.h>

#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

constexpr int kMaxFrames = 65535;
/* The domain of the blocks of the runtime's own allocators. */
constexpr unsigned kTalvoDomain = 0;

struct Frame {
    TalObject *filename; /* a reference held by the tracer */
    int lineno;
    bool operator==(const Frame &o) const { return filename == o.filename && lineno == o.lineno; }
};

/* One traceback, most recent frame first; shared by every trace that has it. */
struct Traceback {
    std::vector<Frame> frames;
    int total_nframe = 0;
    bool operator==(const Traceback &o) const { return total_nframe == o.total_nframe && frames == o.frames; }
};

struct TracebackHash {
    size_t operator()(const Traceback &t) const {
        size_t h = (size_t)t.total_nframe;
        for (const Frame &f : t.frames) h = h * 1000003u ^ ((uintptr_t)f.filename >> 4) ^ (size_t)f.lineno;
        return h;
    }
};

struct BlockKey {
    unsigned domain;
    uintptr_t ptr;
    bool operator==(const BlockKey &o) const { return domain == o.domain && ptr == o.ptr; }
};

struct BlockKeyHash {
    size_t operator()(const BlockKey &k) const { return (k.ptr >> 3) ^ ((size_t)k.domain << 48); }
};

struct Trace {
    size_t size;
    const Traceback *traceback;
};

struct Tracer {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    bool tracing = false;
    int max_frames = 1;
    size_t traced = 0;
    size_t peak = 0;
    std::unordered_map<BlockKey, Trace, BlockKeyHash> traces;
    std::unordered_set<Traceback, TracebackHash> tracebacks;
    std::unordered_set<TalObject *> filenames;
    TalMemAllocatorEx saved[3];
};

Tracer tracer;
/* Set while this thread is inside the tracer, so that its own work is
   never traced. */
thread_local bool in_tracer = false;

struct TracerLock {
    TracerLock() { pthread_mutex_lock(&tracer.mutex); }
    ~TracerLock() { pthread_mutex_unlock(&tracer.mutex); }
    TracerLock(const TracerLock &) = delete;
    TracerLock &operator=(const TracerLock &) = delete;
};

/* The traceback of the calling thread's Talvo frames; empty without the
   runtime lock. Called with the mutex held. */
const Traceback *capture_traceback() {
    Traceback tb;
    if (TalGILState_Check()) {
        TalThreadState *ts = _TalThreadState_GET();
        for (TalInterpreterFrame *f = _TalVM_VisibleFrame(ts->current_frame); f != nullptr;
             f = _TalVM_VisibleFrame(f->previous)) {
            tb.total_nframe++;
            if ((int)tb.frames.size() >= tracer.max_frames) continue;
            TalCodeObject *co = vm_frame_code(f);
            int lasti = vm_frame_lasti(f);
            Frame frame{co->co_filename, lasti >= 0 ? _TalVM_CodeLine(co, lasti) : co->co_firstlineno};
            if (tracer.filenames.insert(frame.filename).second) Tal_INCREF(frame.filename);
            tb.frames.push_back(frame);
        }
    }
    return &*tracer.tracebacks.insert(std::move(tb)).first;
}

/* Notes a block; false when the table cannot grow. Mutex held. */
bool add_trace(unsigned domain, uintptr_t ptr, size_t size) {
    try {
        const Traceback *tb = capture_traceback();
        auto [it, added] = tracer.traces.try_emplace(BlockKey{domain, ptr}, Trace{size, tb});
        if (!added) {
            tracer.traced -= it->second.size;
            it->second = Trace{size, tb};
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    tracer.traced += size;
    if (tracer.traced > tracer.peak) tracer.peak = tracer.traced;
    return true;
}

void remove_trace(unsigned domain, uintptr_t ptr) {
    auto it = tracer.traces.find(BlockKey{domain, ptr});
    if (it == tracer.traces.end()) return;
    tracer.traced -= it->second.size;
    tracer.traces.erase(it);
}

/* ---- the hooks over the allocator records ---------------------------------- */

TalMemAllocatorEx &saved_of(void *ctx) { return *(TalMemAllocatorEx *)ctx; }

/* Notes a new block after the allocator underneath made it. A block that
   cannot be noted is given back: allocations fail rather than go unseen. */
void *noted(void *ctx, void *ptr, size_t size) {
    if (ptr == nullptr || in_tracer) return ptr;
    in_tracer = true;
    bool ok;
    {
        TracerLock lock;
        ok = !tracer.tracing || add_trace(kTalvoDomain, (uintptr_t)ptr, size);
    }
    in_tracer = false;
    if (!ok) {
        saved_of(ctx).free(saved_of(ctx).ctx, ptr);
        return nullptr;
    }
    return ptr;
}

void *hook_malloc(void *ctx, size_t size) {
    TalMemAllocatorEx &a = saved_of(ctx);
    return noted(ctx, a.malloc(a.ctx, size), size);
}

void *hook_calloc(void *ctx, size_t nelem, size_t elsize) {
    TalMemAllocatorEx &a = saved_of(ctx);
    return noted(ctx, a.calloc(a.ctx, nelem, elsize), nelem * elsize);
}

void *hook_realloc(void *ctx, void *ptr, size_t new_size) {
    TalMemAllocatorEx &a = saved_of(ctx);
    void *moved = a.realloc(a.ctx, ptr, new_size);
    if (moved == nullptr || in_tracer) return moved;
    in_tracer = true;
    {
        TracerLock lock;
        if (tracer.tracing) {
            if (ptr != nullptr) remove_trace(kTalvoDomain, (uintptr_t)ptr);
            /* The block is already moved: when it cannot be noted it stays
               unseen rather than lost. */
            add_trace(kTalvoDomain, (uintptr_t)moved, new_size);
        }
    }
    in_tracer = false;
    return moved;
}

void hook_free(void *ctx, void *ptr) {
    TalMemAllocatorEx &a = saved_of(ctx);
    a.free(a.ctx, ptr);
    if (ptr == nullptr || in_tracer) return;
    in_tracer = true;
    {
        TracerLock lock;
        if (tracer.tracing) remove_trace(kTalvoDomain, (uintptr_t)ptr);
    }
    in_tracer = false;
}

/* Drops every trace and traceback. Runtime lock held (the filenames are
   released). */
void clear_traces() {
    std::unordered_set<TalObject *> names;
    {
        TracerLock lock;
        tracer.traces.clear();
        tracer.tracebacks.clear();
        names.swap(tracer.filenames);
        tracer.traced = 0;
        tracer.peak = 0;
    }
    for (TalObject *name : names) Tal_DECREF(name);
}

int tracer_start(int max_frames) {
    {
        TracerLock lock;
        tracer.max_frames = max_frames;
        if (tracer.tracing) return 0;
    }
    for (int d = 0; d < 3; d++) {
        TalMem_GetAllocator((TalMemAllocatorDomain)d, &tracer.saved[d]);
    }
    for (int d = 0; d < 3; d++) {
        TalMemAllocatorEx hook = {&tracer.saved[d], hook_malloc, hook_calloc, hook_realloc, hook_free};
        TalMem_SetAllocator((TalMemAllocatorDomain)d, &hook);
    }
    TracerLock lock;
    tracer.tracing = true;
    return 0;
}

void tracer_stop() {
    {
        TracerLock lock;
        if (!tracer.tracing) return;
        tracer.tracing = false;
    }
    for (int d = 0; d < 3; d++) TalMem_SetAllocator((TalMemAllocatorDomain)d, &tracer.saved[d]);
    clear_traces();
}

/* ---- traces as objects ------------------------------------------------------ */

/* ((filename, lineno), ...), most recent frame first. */
TalObject *traceback_tuple(const Traceback &tb) {
    TalObject *t = TalTuple_New((Tal_ssize_t)tb.frames.size());
    if (t == nullptr) return nullptr;
    for (size_t i = 0; i < tb.frames.size(); i++) {
        TalObject *frame = Tal_BuildValue("(Oi)", tb.frames[i].filename, tb.frames[i].lineno);
        if (frame == nullptr) {
            Tal_DECREF(t);
            return nullptr;
        }
        TalTuple_SET_ITEM(t, (Tal_ssize_t)i, frame);
    }
    return t;
}

/* The traceback of a block (new reference), or None when it is not traced. */
TalObject *block_traceback(unsigned domain, uintptr_t ptr) {
    Traceback copy;
    bool found = false;
    {
        TracerLock lock;
        auto it = tracer.tracing ? tracer.traces.find(BlockKey{domain, ptr}) : tracer.traces.end();
        if (it != tracer.traces.end()) {
            found = true;
            copy = *it->second.traceback;
            for (const Frame &f : copy.frames) Tal_INCREF(f.filename);
        }
    }
    if (!found) Tal_RETURN_NONE;
    TalObject *t = traceback_tuple(copy);
    for (const Frame &f : copy.frames) Tal_DECREF(f.filename);
    return t;
}

TalObject *tm_start(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("start", nargs, 0, 1)) return nullptr;
    int nframe = 1;
    if (nargs == 1) {
        nframe = TalLong_AsInt(args[0]);
        if (nframe == -1 && TalErr_Occurred()) return nullptr;
    }
    if (nframe < 1 || nframe > kMaxFrames) {
        TalErr_Format(TalExc_ValueError, "the number of frames must be in range [1; %d]", kMaxFrames);
        return nullptr;
    }
    tracer_start(nframe);
    Tal_RETURN_NONE;
}

TalObject *tm_stop(TalObject *, TalObject *) {
    tracer_stop();
    Tal_RETURN_NONE;
}

TalObject *tm_is_tracing(TalObject *, TalObject *) {
    TracerLock lock;
    return TalBool_FromLong(tracer.tracing);
}

TalObject *tm_clear_traces(TalObject *, TalObject *) {
    bool tracing;
    {
        TracerLock lock;
        tracing = tracer.tracing;
    }
    if (tracing) clear_traces();
    Tal_RETURN_NONE;
}

TalObject *tm_get_traceback_limit(TalObject *, TalObject *) {
    TracerLock lock;
    return TalLong_FromLong(tracer.max_frames);
}

TalObject *tm_get_traced_memory(TalObject *, TalObject *) {
    size_t traced, peak;
    {
        TracerLock lock;
        traced = tracer.traced;
        peak = tracer.peak;
    }
    return Tal_BuildValue("(nn)", (Tal_ssize_t)traced, (Tal_ssize_t)peak);
}

TalObject *tm_reset_peak(TalObject *, TalObject *) {
    TracerLock lock;
    tracer.peak = tracer.traced;
    Tal_RETURN_NONE;
}

TalObject *tm_get_tracemalloc_memory(TalObject *, TalObject *) {
    size_t bytes;
    {
        TracerLock lock;
        bytes = tracer.traces.size() * (sizeof(BlockKey) + sizeof(Trace) + 2 * sizeof(void *)) +
                tracer.tracebacks.size() * (sizeof(Traceback) + 2 * sizeof(void *));
        for (const Traceback &tb : tracer.tracebacks) bytes += tb.frames.capacity() * sizeof(Frame);
    }
    return TalLong_FromSize_t(bytes);
}

/* [(domain, size, traceback, total_nframe), ...]: a copy taken under the
   mutex, turned into objects after it (which allocates, and is traced). */
TalObject *tm_get_traces(TalObject *, TalObject *) {
    struct Item {
        unsigned domain;
        size_t size;
        const Traceback *traceback;
    };
    std::vector<Item> items;
    std::vector<Traceback> copies;
    std::unordered_map<const Traceback *, size_t> index;
    {
        TracerLock lock;
        in_tracer = true;
        try {
            items.reserve(tracer.traces.size());
            for (const auto &[key, trace] : tracer.traces) {
                items.push_back({key.domain, trace.size, trace.traceback});
                if (index.emplace(trace.traceback, copies.size()).second) {
                    copies.push_back(*trace.traceback);
                    for (const Frame &f : copies.back().frames) Tal_INCREF(f.filename);
                }
            }
        } catch (const std::bad_alloc &) {
            items.clear();
        }
        in_tracer = false;
    }
    TalObject *list = TalList_New(0);
    std::vector<TalObject *> tuples(copies.size(), nullptr);
    for (size_t i = 0; list != nullptr && i < items.size(); i++) {
        size_t at = index[items[i].traceback];
        if (tuples[at] == nullptr) tuples[at] = traceback_tuple(copies[at]);
        TalObject *entry = tuples[at] == nullptr
                               ? nullptr
                               : Tal_BuildValue("(InOi)", items[i].domain, (Tal_ssize_t)items[i].size, tuples[at],
                                                copies[at].total_nframe);
        if (entry == nullptr || TalList_Append(list, entry) < 0) Tal_CLEAR(list);
        Tal_XDECREF(entry);
    }
    for (TalObject *t : tuples) Tal_XDECREF(t);
    for (const Traceback &tb : copies) {
        for (const Frame &f : tb.frames) Tal_DECREF(f.filename);
    }
    return list;
}

TalObject *tm_get_object_traceback(TalObject *, TalObject *obj) {
    uintptr_t ptr = (uintptr_t)obj - _TalType_PreHeaderSize(Tal_TYPE(obj));
    return block_traceback(kTalvoDomain, ptr);
}

TalMethodDef tracemalloc_methods[] = {
    {"start", _TalCFunction_CAST(tm_start), METH_FASTCALL,
     "start($module, nframe=1, /)\n--\n\nStart tracing allocations, keeping up to nframe frames."},
    {"stop", tm_stop, METH_NOARGS, "stop($module, /)\n--\n\nStop tracing and drop the traces."},
    {"is_tracing", tm_is_tracing, METH_NOARGS, "is_tracing($module, /)\n--\n\nTrue while tracing."},
    {"clear_traces", tm_clear_traces, METH_NOARGS, "clear_traces($module, /)\n--\n\nDrop the traces."},
    {"get_traceback_limit", tm_get_traceback_limit, METH_NOARGS,
     "get_traceback_limit($module, /)\n--\n\nThe most frames kept per traceback."},
    {"get_traced_memory", tm_get_traced_memory, METH_NOARGS,
     "get_traced_memory($module, /)\n--\n\n(current, peak) bytes of the traced blocks."},
    {"reset_peak", tm_reset_peak, METH_NOARGS, "reset_peak($module, /)\n--\n\nSet the peak to the current size."},
    {"get_tracemalloc_memory", tm_get_tracemalloc_memory, METH_NOARGS,
     "get_tracemalloc_memory($module, /)\n--\n\nBytes the tracer itself uses for its tables."},
    {"_get_traces", tm_get_traces, METH_NOARGS,
     "_get_traces($module, /)\n--\n\n[(domain, size, traceback, total_nframe), ...] of the traced blocks."},
    {"_get_object_traceback", tm_get_object_traceback, METH_O,
     "_get_object_traceback($module, obj, /)\n--\n\nThe traceback where obj was allocated, or None."},
    {nullptr, nullptr, 0, nullptr},
};

int tracemalloc_exec(TalObject *) { return 0; }

TalModuleDef tracemalloc_module = {
    TalModuleDef_HEAD_INIT,
    "_tracemalloc",
    "The allocation tracer under the tracemalloc module.",
    -1,
    tracemalloc_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

int TalTraceMalloc_Track(unsigned int domain, uintptr_t ptr, size_t size) {
    bool prev = in_tracer;
    in_tracer = true;
    int r;
    {
        TracerLock lock;
        r = !tracer.tracing ? -2 : add_trace(domain, ptr, size) ? 0 : -1;
    }
    in_tracer = prev;
    return r;
}

int TalTraceMalloc_Untrack(unsigned int domain, uintptr_t ptr) {
    TracerLock lock;
    if (!tracer.tracing) return -2;
    remove_trace(domain, ptr);
    return 0;
}

TalObject *_TalTraceMalloc_GetTraceback(unsigned int domain, uintptr_t ptr) {
    return block_traceback(domain, ptr);
}

extern "C" TalObject *TalInit__tracemalloc(void) {
    return _TalStdlib_CreateModule(&tracemalloc_module, tracemalloc_exec);
}
