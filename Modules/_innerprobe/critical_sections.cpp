/* _innerprobe unit: per-object critical sections. Under the one runtime
   lock the sections are empty blocks, so what runs is their frame: making
   the objects, starting and pacing the threads, releasing and retaking the
   runtime lock, collecting garbage, and the checks (a failed one aborts).
   The sections sit where a build with per-object locks needs them. */
#include "innerprobe.h"
#include "internal/state.h"
#include "test_threads.h"

#include <unistd.h>

namespace {

constexpr int kSuspendRounds = 200;

TalObject *test_critical_sections(TalObject *, TalObject *) {
    TalObject *d1 = TalDict_New();
    INNERPROBE_ASSERT(d1 != NULL);
    TalObject *d2 = TalDict_New();
    INNERPROBE_ASSERT(d2 != NULL);

    Tal_BEGIN_CRITICAL_SECTION(d1);
    Tal_END_CRITICAL_SECTION();
    Tal_BEGIN_CRITICAL_SECTION2(d1, d2);
    Tal_END_CRITICAL_SECTION2();
    INNERPROBE_ASSERT(TalThreadState_GET()->critical_section == 0);

    Tal_DECREF(d2);
    Tal_DECREF(d1);
    Tal_RETURN_NONE;
}

TalObject *test_critical_sections_nest(TalObject *, TalObject *) {
    TalObject *a = TalDict_New();
    INNERPROBE_ASSERT(a != NULL);
    TalObject *b = TalDict_New();
    INNERPROBE_ASSERT(b != NULL);

    Tal_BEGIN_CRITICAL_SECTION(a);
    Tal_BEGIN_CRITICAL_SECTION(b);
    Tal_BEGIN_CRITICAL_SECTION2(a, b);
    Tal_END_CRITICAL_SECTION2();
    Tal_END_CRITICAL_SECTION();
    Tal_END_CRITICAL_SECTION();

    Tal_DECREF(b);
    Tal_DECREF(a);
    Tal_RETURN_NONE;
}

/* A section held across a release of the runtime lock is suspended and
   resumed with it. */
TalObject *test_critical_sections_suspend(TalObject *, TalObject *) {
    TalObject *a = TalDict_New();
    INNERPROBE_ASSERT(a != NULL);

    Tal_BEGIN_CRITICAL_SECTION(a);
    TalThreadState *tstate = TalEval_SaveThread();
    TalEval_RestoreThread(tstate);
    Tal_END_CRITICAL_SECTION();

    Tal_DECREF(a);
    Tal_RETURN_NONE;
}

/* ---- several threads ---------------------------------------------------- */

struct ThreadsTest {
    TalObject *obj1;
    TalObject *obj2;
    TalObject *obj3;
    LiveThreads threads;
};

void threads_worker(void *arg) {
    auto *test = static_cast<ThreadsTest *>(arg);
    TalGILState_STATE gil = TalGILState_Ensure();
    for (int i = 0; i < kSuspendRounds; i++) {
        Tal_BEGIN_CRITICAL_SECTION(test->obj1);
        Tal_BEGIN_CRITICAL_SECTION2(test->obj2, test->obj3);
        TalThreadState *tstate = TalEval_SaveThread();
        TalEval_RestoreThread(tstate);
        Tal_END_CRITICAL_SECTION2();
        Tal_END_CRITICAL_SECTION();
    }
    TalGILState_Release(gil);
    live_threads_leave(&test->threads);
}

TalObject *test_critical_sections_threads(TalObject *, TalObject *) {
    ThreadsTest test_data = {};
    test_data.obj1 = TalDict_New();
    INNERPROBE_ASSERT(test_data.obj1 != NULL);
    test_data.obj2 = TalDict_New();
    INNERPROBE_ASSERT(test_data.obj2 != NULL);
    test_data.obj3 = TalDict_New();
    INNERPROBE_ASSERT(test_data.obj3 != NULL);
    test_data.threads.live = 4;

    bool started = live_threads_start(&test_data.threads, 4, threads_worker,
                                      [&](int) { return static_cast<void *>(&test_data); });
    TalEvent_Wait(&test_data.threads.done);

    Tal_DECREF(test_data.obj3);
    Tal_DECREF(test_data.obj2);
    Tal_DECREF(test_data.obj1);
    if (!started) {
        return thread_start_failed();
    }
    Tal_RETURN_NONE;
}

/* ---- a collection while sections are held ------------------------------- */

struct GCTest {
    TalObject *obj;
    int num_threads;
    int64_t id;
    LiveThreads threads;
    TalEvent ready;
};

/* The threads start together, then sleep for different times while in a
   section on the dict; the first runs a full collection meanwhile. */
void gc_worker(void *arg) {
    auto *test = static_cast<GCTest *>(arg);
    TalGILState_STATE gil = TalGILState_Ensure();
    int64_t id = __atomic_fetch_add(&test->id, 1, __ATOMIC_ACQ_REL);
    if (id == test->num_threads - 1) {
        _TalEvent_Notify(&test->ready);
    } else {
        TalEvent_Wait(&test->ready);
    }
    Tal_BEGIN_CRITICAL_SECTION(test->obj);
    switch (id) {
    case 0:
        usleep(5000);
        TalGC_Collect();
        break;
    case 1:
        usleep(1000);
        usleep(1000);
        break;
    default:
        usleep(6000);
        usleep(1000);
        break;
    }
    Tal_END_CRITICAL_SECTION();
    TalGILState_Release(gil);
    live_threads_leave(&test->threads);
}

TalObject *test_critical_sections_gc(TalObject *, TalObject *) {
    GCTest test_data = {};
    test_data.obj = TalDict_New();
    INNERPROBE_ASSERT(test_data.obj != NULL);
    test_data.num_threads = 3;
    test_data.threads.live = 3;

    bool started = live_threads_start(&test_data.threads, test_data.num_threads, gc_worker,
                                      [&](int) { return static_cast<void *>(&test_data); });
    if (!started) {
        _TalEvent_Notify(&test_data.ready); /* the last one never comes */
    }
    TalEvent_Wait(&test_data.threads.done);

    Tal_DECREF(test_data.obj);
    if (!started) {
        return thread_start_failed();
    }
    Tal_RETURN_NONE;
}

TalMethodDef critical_sections_methods[] = {
    {"test_critical_sections", test_critical_sections, METH_NOARGS, nullptr},
    {"test_critical_sections_nest", test_critical_sections_nest, METH_NOARGS, nullptr},
    {"test_critical_sections_suspend", test_critical_sections_suspend, METH_NOARGS, nullptr},
    {"test_critical_sections_threads", test_critical_sections_threads, METH_NOARGS, nullptr},
    {"test_critical_sections_gc", test_critical_sections_gc, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int innerprobe_add_critical_sections(TalObject *module) {
    return TalModule_AddFunctions(module, critical_sections_methods) < 0 ? -1 : 0;
}
