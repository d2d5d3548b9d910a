/* _hostprobe unit mem: the three allocator domains and their replaceable
   allocator records: a switch that makes a chosen range of allocations
   fail, recording-allocator self-tests, allocation tracking, and misuses
   of the interface that the debug hooks stop. */
#include "hostprobe.h"

#include <atomic>
#include <cstdint>
#include <cstring>

namespace {

/* ---- The failure switch --------------------------------------------------

   The count is bumped by every allocation of every thread, with or without
   the runtime lock, so it and the installed flag are atomic. */

std::atomic<int32_t> fail_start{0};
// Zero or a negative value means no upper end, so failures then go on until the range is changed
// or the hooks are removed.
std::atomic<int32_t> fail_stop{0};
std::atomic<int64_t> fail_count{0};
std::atomic<int> fail_hooks_installed{0};

/* The saved allocators, in the order raw, mem, object. */
TalMemAllocatorEx saved_allocators[3];

// Index i here and in saved_allocators mean the same domain, so the two orders must stay the same.
const TalMemAllocatorDomain all_domains[3] = {TALMEM_DOMAIN_RAW, TALMEM_DOMAIN_MEM, TALMEM_DOMAIN_OBJ};

// The pre-increment gives every allocation its own number, counted from 1, even when threads race.
// start is exclusive and stop inclusive: with start 2 and stop 4, allocations 1 and 2 pass, 3 and
// 4 fail, and 5 passes again. With start 0 and stop 0 the very first one fails, and so do those
// after it.
bool fail_this_one() {
    int64_t count = ++fail_count;
    int32_t start = fail_start.load();
    int32_t stop = fail_stop.load();
    return count > start && (stop <= 0 || count <= stop);
}

// ctx is the saved record of the domain that was called, so one function serves all three domains.
// The saved function gets the ctx from that record, not the one passed in here. A refused call
// returns null without reaching the saved allocator, but it has still used up a number.
void *fail_malloc(void *ctx, size_t size) {
    auto *alloc = static_cast<TalMemAllocatorEx *>(ctx);
    return fail_this_one() ? nullptr : alloc->malloc(alloc->ctx, size);
}

void *fail_calloc(void *ctx, size_t nelem, size_t elsize) {
    auto *alloc = static_cast<TalMemAllocatorEx *>(ctx);
    return fail_this_one() ? nullptr : alloc->calloc(alloc->ctx, nelem, elsize);
}

// A refused resize leaves ptr untouched, so the caller still owns the old block, as after an
// ordinary failed realloc.
void *fail_realloc(void *ctx, void *ptr, size_t new_size) {
    auto *alloc = static_cast<TalMemAllocatorEx *>(ctx);
    return fail_this_one() ? nullptr : alloc->realloc(alloc->ctx, ptr, new_size);
}

// Frees are neither counted nor refused, so cleanup after a simulated failure works and does not
// shift the numbering.
void fail_free(void *ctx, void *ptr) {
    auto *alloc = static_cast<TalMemAllocatorEx *>(ctx);
    alloc->free(alloc->ctx, ptr);
}

TalObject *set_nomemory(TalObject *, TalObject *args) {
    fail_count = 0;
    fail_stop = 0;
    int start, stop = 0;
    if (!TalArg_ParseTuple(args, "i|i", &start, &stop)) {
        return nullptr;
    }
    fail_start = start;
    fail_stop = stop;
    // exchange returns the old flag, so a second call changes the range and leaves here. Saving
    // again would read back the fail_ hooks themselves into saved_allocators; their ctx points at
    // that same array, and each hook would then call itself without end.
    if (fail_hooks_installed.exchange(1) != 0) {
        Tal_RETURN_NONE;
    }
    for (int i = 0; i < 3; i++) {
        TalMem_GetAllocator(all_domains[i], &saved_allocators[i]);
    }
    for (int i = 0; i < 3; i++) {
        // The ctx must outlive this function, so it points into the static array and not at the
        // local record.
        TalMemAllocatorEx hooks = {&saved_allocators[i], fail_malloc, fail_calloc, fail_realloc, fail_free};
        TalMem_SetAllocator(all_domains[i], &hooks);
    }
    Tal_RETURN_NONE;
}

TalObject *remove_mem_hooks(TalObject *, TalObject *) {
    // Restoring happens once per installation. Without this test, a call made before set_nomemory
    // would install the zeroed saved records, whose function pointers are null. Blocks handed out
    // under the hooks came from the saved allocators, so they can still be freed after the
    // removal.
    if (fail_hooks_installed.exchange(0) != 0) {
        for (int i = 0; i < 3; i++) {
            TalMem_SetAllocator(all_domains[i], &saved_allocators[i]);
        }
    }
    Tal_RETURN_NONE;
}

/* ---- Recording-allocator self-tests --------------------------------------- */

struct RecordingHook {
    // Must be filled before the hook is installed, because the record_ functions forward to it.
    TalMemAllocatorEx saved;
    size_t malloc_size;
    size_t calloc_nelem;
    size_t calloc_elsize;
    void *realloc_ptr;
    size_t realloc_new_size;
    void *free_ptr;
    // Set by every record_ function. The self-test clears it before a call and compares it
    // afterwards, which proves that the call went through this hook and was given the right ctx.
    void *current_ctx;
};

// The arguments are noted before forwarding, so they can be checked even if the real allocation
// fails. The caller gets the block of the saved allocator unchanged, which is why it stays valid
// once the recorder is gone.
void *record_malloc(void *ctx, size_t size) {
    auto *hook = static_cast<RecordingHook *>(ctx);
    hook->current_ctx = ctx;
    hook->malloc_size = size;
    return hook->saved.malloc(hook->saved.ctx, size);
}

void *record_calloc(void *ctx, size_t nelem, size_t elsize) {
    auto *hook = static_cast<RecordingHook *>(ctx);
    hook->current_ctx = ctx;
    hook->calloc_nelem = nelem;
    hook->calloc_elsize = elsize;
    return hook->saved.calloc(hook->saved.ctx, nelem, elsize);
}

void *record_realloc(void *ctx, void *ptr, size_t new_size) {
    auto *hook = static_cast<RecordingHook *>(ctx);
    hook->current_ctx = ctx;
    hook->realloc_ptr = ptr;
    hook->realloc_new_size = new_size;
    return hook->saved.realloc(hook->saved.ctx, ptr, new_size);
}

void record_free(void *ctx, void *ptr) {
    auto *hook = static_cast<RecordingHook *>(ctx);
    hook->current_ctx = ctx;
    // Just the address is kept. It is compared later and not dereferenced, as the block is gone by
    // then.
    hook->free_ptr = ptr;
    hook->saved.free(hook->saved.ctx, ptr);
}

/* The four entry points of one domain. */
struct DomainCalls {
    TalMemAllocatorDomain domain;
    void *(*malloc)(size_t);
    void *(*realloc)(void *, size_t);
    void *(*calloc)(size_t, size_t);
    void (*free)(void *);
};

/* The steps of a self-test; the error text of the first that fails, or
   null. The recording hook is installed around them. */
const char *run_recording_steps(RecordingHook &hook, const DomainCalls &calls) {
    void *ctx = &hook;
    hook.current_ctx = nullptr;
    void *ptr = calls.malloc(42);
    if (ptr == nullptr) {
        return "malloc failed";
    }
    if (hook.current_ctx != ctx) {
        // Every early return below gives back the block it still holds, so a failed step does not
        // also leak.
        calls.free(ptr);
        return "malloc wrong context";
    }
    if (hook.malloc_size != 42) {
        calls.free(ptr);
        return "malloc invalid size";
    }
    hook.current_ctx = nullptr;
    void *ptr2 = calls.realloc(ptr, 200);
    if (ptr2 == nullptr) {
        // After a failed realloc the old block is still ours, so ptr is freed here; once realloc
        // has succeeded, ptr2 is the one to free.
        calls.free(ptr);
        return "realloc failed";
    }
    if (hook.current_ctx != ctx) {
        calls.free(ptr2);
        return "realloc wrong context";
    }
    if (hook.realloc_ptr != ptr || hook.realloc_new_size != 200) {
        calls.free(ptr2);
        return "realloc invalid parameters";
    }
    hook.current_ctx = nullptr;
    calls.free(ptr2);
    if (hook.current_ctx != ctx) {
        return "free wrong context";
    }
    if (hook.free_ptr != ptr2) {
        return "free invalid pointer";
    }
    hook.current_ctx = nullptr;
    // The two arguments differ on purpose: 2 times 5 and 5 times 2 both give 10 bytes, so swapped
    // arguments would show up nowhere but in the recorded values.
    ptr = calls.calloc(2, 5);
    if (ptr == nullptr) {
        return "calloc failed";
    }
    if (hook.current_ctx != ctx) {
        calls.free(ptr);
        return "calloc wrong context";
    }
    if (hook.calloc_nelem != 2 || hook.calloc_elsize != 5) {
        calls.free(ptr);
        return "calloc invalid nelem or elsize";
    }
    hook.current_ctx = nullptr;
    // free_ptr still holds ptr2 from the earlier free. The allocator may hand out that same
    // address again for the calloc block, and the stale value would then pass the check below even
    // if the hook had recorded nothing.
    hook.free_ptr = nullptr;
    calls.free(ptr);
    if (hook.current_ctx != ctx) {
        return "calloc free wrong context";
    }
    if (hook.free_ptr != ptr) {
        return "calloc free invalid pointer";
    }
    return nullptr;
}

// Saves the domain's allocator, puts the recorder in front of it, runs the steps and puts the
// saved one back on both outcomes. Since the recorder's ctx is a local variable, it must not stay
// installed after the return.
TalObject *test_setallocators(const DomainCalls &calls) {
    RecordingHook hook;
    memset(&hook, 0, sizeof(hook));
    TalMem_GetAllocator(calls.domain, &hook.saved);
    TalMemAllocatorEx recorder = {&hook, record_malloc, record_calloc, record_realloc, record_free};
    TalMem_SetAllocator(calls.domain, &recorder);
    const char *error = run_recording_steps(hook, calls);
    // Restored before the error is raised, so that allocations made while building the exception
    // do not pass through the recorder.
    TalMem_SetAllocator(calls.domain, &hook.saved);
    if (error != nullptr) {
        TalErr_SetString(TalExc_RuntimeError, error);
        return nullptr;
    }
    Tal_RETURN_NONE;
}

TalObject *test_talmem_setallocators(TalObject *, TalObject *) {
    return test_setallocators({TALMEM_DOMAIN_MEM, TalMem_Malloc, TalMem_Realloc, TalMem_Calloc, TalMem_Free});
}

TalObject *test_talmem_setrawallocators(TalObject *, TalObject *) {
    return test_setallocators(
        {TALMEM_DOMAIN_RAW, TalMem_RawMalloc, TalMem_RawRealloc, TalMem_RawCalloc, TalMem_RawFree});
}

TalObject *test_talobject_setallocators(TalObject *, TalObject *) {
    return test_setallocators(
        {TALMEM_DOMAIN_OBJ, TalObject_Malloc, TalObject_Realloc, TalObject_Calloc, TalObject_Free});
}

/* ---- Zero sizes and plain objects ------------------------------------------ */

TalObject *test_talmem_alloc0(TalObject *, TalObject *) {
    // Pairs an allocation with the free of its own domain. The lambdas capture nothing, so they
    // convert to plain function pointers.
    struct ZeroCase {
        void *(*alloc)();
        void (*free)(void *);
        const char *error;
    };
    static const ZeroCase cases[] = {
        {[] { return TalMem_RawMalloc(0); }, TalMem_RawFree, "TalMem_RawMalloc(0) returns NULL"},
        {[] { return TalMem_RawCalloc(0, 0); }, TalMem_RawFree, "TalMem_RawCalloc(0, 0) returns NULL"},
        {[] { return TalMem_Malloc(0); }, TalMem_Free, "TalMem_Malloc(0) returns NULL"},
        {[] { return TalMem_Calloc(0, 0); }, TalMem_Free, "TalMem_Calloc(0, 0) returns NULL"},
        {[] { return TalObject_Malloc(0); }, TalObject_Free, "TalObject_Malloc(0) returns NULL"},
        {[] { return TalObject_Calloc(0, 0); }, TalObject_Free, "TalObject_Calloc(0, 0) returns NULL"},
    };
    // A zero-size request must still give a non-null pointer, since null is how callers recognise
    // a failure. The first case that breaks this ends the test with its own text.
    for (const ZeroCase &c : cases) {
        void *ptr = c.alloc();
        if (ptr == nullptr) {
            TalErr_SetString(TalExc_RuntimeError, c.error);
            return nullptr;
        }
        c.free(ptr);
    }
    Tal_RETURN_NONE;
}

// Creates and drops objects of a fixed-size type, then of a variable-size type with 3 items. Each
// new object has a single reference, so the Tal_DECREF destroys it and the second round can meet
// recycled memory.
TalObject *test_talobject_new(TalObject *, TalObject *) {
    for (int i = 0; i < 2; i++) {
        TalObject *obj = _TalObject_New(&TalBaseObject_Type);
        if (obj == nullptr) {
            return TalErr_NoMemory();
        }
        Tal_DECREF(obj);
    }
    for (int i = 0; i < 2; i++) {
        TalObject *obj = reinterpret_cast<TalObject *>(_TalObject_NewVar(&TalBytes_Type, 3));
        if (obj == nullptr) {
            return TalErr_NoMemory();
        }
        Tal_DECREF(obj);
    }
    Tal_RETURN_NONE;
}

/* ---- Allocation tracking ---------------------------------------------------- */

TalObject *tracemalloc_track(TalObject *, TalObject *args) {
    unsigned int domain;
    TalObject *ptr_obj;
    Tal_ssize_t size;
    int release_gil = 0;
    if (!TalArg_ParseTuple(args, "IOn|i", &domain, &ptr_obj, &size, &release_gil)) {
        return nullptr;
    }
    // The number serves as a key for the tracker and is not dereferenced here, so invented
    // addresses will do. Null is a valid result for 0, so a failed conversion is told apart by the
    // pending exception.
    void *ptr = TalLong_AsVoidPtr(ptr_obj);
    if (TalErr_Occurred()) {
        return nullptr;
    }
    int res;
    // Tests that tracking works for callers without the runtime lock. Parsing and conversion are
    // done before the lock is given up, and the exception below is raised after it is taken back,
    // because those steps need it.
    if (release_gil) {
        TalThreadState *save = TalEval_SaveThread();
        res = TalTraceMalloc_Track(domain, reinterpret_cast<uintptr_t>(ptr), size);
        TalEval_RestoreThread(save);
    } else {
        res = TalTraceMalloc_Track(domain, reinterpret_cast<uintptr_t>(ptr), size);
    }
    if (res < 0) {
        TalErr_SetString(TalExc_RuntimeError, "TalTraceMalloc_Track error");
        return nullptr;
    }
    Tal_RETURN_NONE;
}

TalObject *tracemalloc_untrack(TalObject *, TalObject *args) {
    unsigned int domain;
    TalObject *ptr_obj;
    int release_gil = 0;
    if (!TalArg_ParseTuple(args, "IO|i", &domain, &ptr_obj, &release_gil)) {
        return nullptr;
    }
    // As in tracemalloc_track, address 0 is accepted and failure is read from the pending
    // exception.
    void *ptr = TalLong_AsVoidPtr(ptr_obj);
    if (TalErr_Occurred()) {
        return nullptr;
    }
    int res;
    if (release_gil) {
        TalThreadState *save = TalEval_SaveThread();
        res = TalTraceMalloc_Untrack(domain, reinterpret_cast<uintptr_t>(ptr));
        TalEval_RestoreThread(save);
    } else {
        res = TalTraceMalloc_Untrack(domain, reinterpret_cast<uintptr_t>(ptr));
    }
    if (res < 0) {
        TalErr_SetString(TalExc_RuntimeError, "TalTraceMalloc_Untrack error");
        return nullptr;
    }
    Tal_RETURN_NONE;
}

constexpr int RACE_THREADS = 50;

// All workers use the same domain and address, so they compete for one entry of the tracker.
// Address 10 is just a key. The results are ignored, because tracking may be switched off at any
// moment. Releasing the lock comes last: it tells the creator that this thread is done with it,
// after which the lock may be freed.
void race_worker(void *arg) {
    TalTraceMalloc_Track(123, 10, 1);
    TalTraceMalloc_Untrack(123, 10);
    TalThread_release_lock(static_cast<TalThread_type_lock>(arg));
}

/* Waits, without the runtime lock, for the first `started` workers. */
void wait_for_workers(TalThread_type_lock *locks, int started) {
    // Waiting with the runtime lock held could block for good if a worker needs that lock to
    // finish.
    TalThreadState *save = TalEval_SaveThread();
    for (int i = 0; i < started; i++) {
        // The creator took this lock before starting the thread, so the acquire succeeds once the
        // worker has released it. It is released again so that it is not held when free_locks
        // destroys it.
        TalThread_acquire_lock(locks[i], WAIT_LOCK);
        TalThread_release_lock(locks[i]);
    }
    TalEval_RestoreThread(save);
}

void free_locks(TalThread_type_lock *locks) {
    for (int i = 0; i < RACE_THREADS; i++) {
        // Entries stay null for slots the start loop did not reach.
        if (locks[i] != nullptr) {
            TalThread_free_lock(locks[i]);
        }
    }
}

TalObject *tracemalloc_track_race(TalObject *, TalObject *) {
    // Zeroed, so free_locks can be called at whatever point the setup stops.
    TalThread_type_lock locks[RACE_THREADS] = {};
    int started = 0;
    TalObject *stop = nullptr;
    TalObject *tracemalloc = TalImport_ImportModule("tracemalloc");
    if (tracemalloc != nullptr) {
        TalObject *res = TalObject_CallMethod(tracemalloc, "start", nullptr);
        if (res != nullptr) {
            Tal_DECREF(res);
            stop = TalObject_GetAttrString(tracemalloc, "stop");
        }
        Tal_DECREF(tracemalloc);
    }
    // Covers a failed import, a failed start and a missing attribute alike; the exception is
    // already set in each case.
    if (stop == nullptr) {
        free_locks(locks);
        return nullptr;
    }
    // started counts running threads, not allocated locks. If the thread at index 7 cannot start,
    // started stays 7: workers 0 to 6 are waited for, while lock 7 is freed without a wait.
    for (; started < RACE_THREADS; started++) {
        TalThread_type_lock lock = TalThread_allocate_lock();
        if (lock == nullptr) {
            TalErr_NoMemory();
            break;
        }
        locks[started] = lock;
        // Must be taken before the thread starts, otherwise wait_for_workers could get the lock
        // before the worker had run.
        TalThread_acquire_lock(lock, WAIT_LOCK);
        if (TalThread_start_new_thread(race_worker, lock) == static_cast<unsigned long>(-1)) {
            TalErr_SetString(TalExc_RuntimeError, "can't start new thread");
            /* Nobody will release this one: do not wait for it. */
            TalThread_release_lock(lock);
            break;
        }
    }
    TalObject *res = nullptr;
    // Stopping comes before the wait on purpose, so that tracking is switched off while workers
    // may still be inside it. After an early break an exception is pending, and stop is not called
    // on top of it.
    if (started == RACE_THREADS) {
        res = TalObject_CallNoArgs(stop);
    }
    Tal_DECREF(stop);
    // Needed on failure too: running workers still hold pointers to these locks, so freeing them
    // earlier would pull them away.
    wait_for_workers(locks, started);
    free_locks(locks);
    if (res == nullptr) {
        return nullptr;
    }
    Tal_DECREF(res);
    Tal_RETURN_NONE;
}

/* ---- Misuses the debug hooks stop ----------------------------------------- */

TalObject *talmem_api_misuse(TalObject *, TalObject *) {
    void *ptr = TalMem_Malloc(16);
    TalMem_RawFree(ptr);
    Tal_RETURN_NONE;
}

TalObject *talmem_malloc_without_gil(TalObject *, TalObject *) {
    // Just the allocation runs without the runtime lock. The free comes after the restore, so the
    // allocation is the one call that breaks the rule.
    TalThreadState *save = TalEval_SaveThread();
    void *ptr = TalMem_Malloc(10);
    TalEval_RestoreThread(save);
    TalMem_Free(ptr);
    Tal_RETURN_NONE;
}

TalObject *talobject_malloc_without_gil(TalObject *, TalObject *) {
    TalThreadState *save = TalEval_SaveThread();
    void *ptr = TalObject_Malloc(10);
    TalEval_RestoreThread(save);
    TalObject_Free(ptr);
    Tal_RETURN_NONE;
}

// Tests whether the allocator name ends in "_debug". For "malloc_debug" the length is 12, so the
// comparison starts at index 6. The length test must come first, as a shorter name would put the
// start before the string; a null name counts as length 0 and gives false.
bool debug_hooks_active() {
    const char *name = _TalMem_GetCurrentAllocatorName();
    size_t len = name != nullptr ? strlen(name) : 0;
    return len >= 6 && strcmp(name + len - 6, "_debug") == 0;
}

/* Stores one byte past the 16-byte block. Only the debug hooks own the
   bytes there (their guard), so elsewhere nothing is written. */
TalObject *talmem_buffer_overflow(TalObject *, TalObject *) {
    auto *buffer = static_cast<unsigned char *>(TalMem_Malloc(16));
    if (buffer == nullptr) {
        return TalErr_NoMemory();
    }
    if (debug_hooks_active()) {
        buffer[16] = 'x';
    }
    TalMem_Free(buffer);
    Tal_RETURN_NONE;
}

// The all-null entry ends the table, since TalModule_AddFunctions is given no length.
TalMethodDef mem_methods[] = {
    {"set_nomemory", set_nomemory, METH_VARARGS, "set_nomemory(start:int, stop:int = 0)"},
    {"remove_mem_hooks", remove_mem_hooks, METH_NOARGS, "Remove memory hooks."},
    {"test_talmem_alloc0", test_talmem_alloc0, METH_NOARGS, nullptr},
    {"test_talmem_setallocators", test_talmem_setallocators, METH_NOARGS, nullptr},
    {"test_talmem_setrawallocators", test_talmem_setrawallocators, METH_NOARGS, nullptr},
    {"test_talobject_setallocators", test_talobject_setallocators, METH_NOARGS, nullptr},
    {"test_talobject_new", test_talobject_new, METH_NOARGS, nullptr},
    {"tracemalloc_track", tracemalloc_track, METH_VARARGS, nullptr},
    {"tracemalloc_untrack", tracemalloc_untrack, METH_VARARGS, nullptr},
    {"tracemalloc_track_race", tracemalloc_track_race, METH_NOARGS, nullptr},
    {"talmem_api_misuse", talmem_api_misuse, METH_NOARGS, nullptr},
    {"talmem_malloc_without_gil", talmem_malloc_without_gil, METH_NOARGS, nullptr},
    {"talobject_malloc_without_gil", talobject_malloc_without_gil, METH_NOARGS, nullptr},
    {"talmem_buffer_overflow", talmem_buffer_overflow, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns 0 on success and -1 with an exception set, stopping at the first step that fails.
int hostprobe_init_mem(TalObject *m) {
    if (TalModule_AddFunctions(m, mem_methods) < 0) {
        return -1;
    }
    if (TalModule_AddObjectRef(m, "WITH_TALMALLOC", Tal_True) < 0) {
        return -1;
    }
    return TalModule_AddObjectRef(m, "WITH_MIMALLOC", Tal_True);
}
