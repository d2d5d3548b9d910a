/* _isomailbox: bounded first-in first-out queues that pass objects between
   the interpreters of this process. The registry of queues is process-wide
   (file-level globals, raw memory): the first module instance of any
   interpreter makes it, the last one drops it. Queues are named by plain
   int ids and carry a bind count; a queue released back to a bind count of
   0 is freed. Nothing here blocks: concurrent.interpreters._queues builds
   waiting, timeouts and the Queue class on top and registers that class and
   its empty and full errors here. Objects travel as cross-interpreter data,
   captured in the putting interpreter and rebuilt in the getting one.

   Lock order: registry mutex (the module use count only), registry lock
   (entries, ids, bind counts, raising user counts), queue lock (items and
   the alive flag). A queue's user count is atomic: it is raised under the
   registry lock by every operation that found the queue and lowered
   without it when the operation is done, so that destroy can wait for the
   operations in flight with the runtime lock released and no lock held.
   Built by Modules/cmake/_isomailbox.cmake. */
#include "Tal.h"
#include "talinterp.h"
#include "brief_lock.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <ctime>
#include <new>
#include <sched.h>

namespace {

/* ---- codes and defaults ---------------------------------------------------- */

enum QueueCode : int {
    kQueueOk = 0,
    kQueuePending = -1,
    kQueueNoRegistryLock = -11,
    kQueueNoMemory = -12,
    kQueueNoIds = -13,
    kQueueNotFound = -14,
    kQueueEmpty = -21,
    kQueueFull = -22,
    kQueueNeverBound = -23,
};

enum UnboundOp : int { kUnboundRemove = 1, kUnboundError = 2, kUnboundReplace = 3 };

constexpr int kDefaultUnboundOp = kUnboundReplace;
constexpr int kDefaultFallback = _TalXIDATA_FULL_FALLBACK;

/* ---- registry records (raw memory) ----------------------------------------- */

struct QueueItem {
    int64_t interpid;
    _TalXIData_t *data;  // null once unbound
    int unboundop;
    QueueItem *next;
};

struct QueueState {
    std::atomic<int64_t> users;
    TalThread_type_lock lock;
    int alive;
    int64_t maxsize;
    int64_t count;
    QueueItem *first;
    QueueItem *last;
    // Item records given back by get, for the next puts to reuse: a putter
    // and a getter in two threads would otherwise allocate in one and free
    // in the other for every item.
    QueueItem *spares;
    int spare_count;
    int32_t fallback;
    int32_t unboundop;
};

struct QueueRef {
    QueueRef *next;
    int64_t qid;
    int64_t bindcount;
    QueueState *queue;
};

struct QueueRegistry {
    TalThread_type_lock lock;
    QueueRef *head;
    int64_t count;
    int64_t next_id;
};

struct Globals {
    TalMutex mutex;
    std::atomic<int> module_count;
    QueueRegistry queues;
};

Globals globals;

using LockHold = brieflock::Hold;

/* Keeps the pending exception across a clean-up that may raise; an error
   of the clean-up is dropped. */
class KeepPending {
public:
    KeepPending() : exc_(TalErr_GetRaisedException()) {}
    ~KeepPending() {
        TalErr_Clear();
        if (exc_ != nullptr) {
            TalErr_SetRaisedException(exc_);
        }
    }
    KeepPending(const KeepPending &) = delete;
    KeepPending &operator=(const KeepPending &) = delete;

private:
    TalObject *exc_;
};

void release_record(_TalXIData_t *data) {
    KeepPending keep;
    (void)_TalXIData_ReleaseAndRawFree(data);
}

/* ---- queue_state ---------------------------------------------------------- */

QueueState *queue_state_new(int64_t maxsize, int unboundop, int fallback) {
    void *memory = TalMem_RawMalloc(sizeof(QueueState));
    if (memory == nullptr) {
        return nullptr;
    }
    auto *queue = new (memory) QueueState();
    queue->lock = TalThread_allocate_lock();
    if (queue->lock == nullptr) {
        queue->~QueueState();
        TalMem_RawFree(memory);
        return nullptr;
    }
    queue->users.store(0);
    queue->alive = 1;
    queue->maxsize = maxsize;
    queue->count = 0;
    queue->first = queue->last = nullptr;
    queue->spares = nullptr;
    queue->spare_count = 0;
    queue->fallback = fallback;
    queue->unboundop = unboundop;
    return queue;
}

/* An item record, from the queue's spares when it has some (queue lock held). */
QueueItem *item_new(QueueState *queue) {
    QueueItem *item = queue->spares;
    if (item == nullptr) {
        return static_cast<QueueItem *>(TalMem_RawMalloc(sizeof(QueueItem)));
    }
    queue->spares = item->next;
    queue->spare_count -= 1;
    return item;
}

/* Gives a record back to the spares, or frees it when they are many
   (queue lock held). */
void item_give_back(QueueState *queue, QueueItem *item) {
    constexpr int kMaxSpares = 256;
    if (queue->spare_count >= kMaxSpares) {
        TalMem_RawFree(item);
        return;
    }
    item->next = queue->spares;
    queue->spares = item;
    queue->spare_count += 1;
}

/* Waits, with the runtime lock released, until no operation is inside the
   queue. Users leave without taking any lock, so a short yield and then a
   short sleep between looks is enough. */
void queue_wait_for_users(QueueState *queue) {
    if (queue->users.load() == 0) {
        return;
    }
    Tal_BEGIN_ALLOW_THREADS;
    for (int looks = 0; queue->users.load() > 0; looks++) {
        if (looks < 64) {
            sched_yield();
        } else {
            struct timespec pause = {0, 50000};
            nanosleep(&pause, nullptr);
        }
    }
    Tal_END_ALLOW_THREADS;
}

/* Marks a queue no longer in the registry dead, waits for its users, then
   frees its items and itself. */
void queue_kill_and_free(QueueState *queue) {
    {
        LockHold hold(queue->lock);
        queue->alive = 0;
    }
    queue_wait_for_users(queue);
    QueueItem *item = queue->first;
    while (item != nullptr) {
        QueueItem *next = item->next;
        if (item->data != nullptr) {
            release_record(item->data);
        }
        TalMem_RawFree(item);
        item = next;
    }
    while (QueueItem *spare = queue->spares) {
        queue->spares = spare->next;
        TalMem_RawFree(spare);
    }
    TalThread_free_lock(queue->lock);
    queue->~QueueState();
    std::memset(static_cast<void *>(queue), 0, sizeof(QueueState));
    TalMem_RawFree(queue);
}

/* ---- the registry ---------------------------------------------------------- */

/* Objects that outlive the last module instance (while interpreters end)
   find no registry and no queue. */
bool registry_gone() { return globals.queues.lock == nullptr; }

QueueRef *registry_find(int64_t qid, QueueRef **prev_p = nullptr) {
    QueueRef *prev = nullptr;
    for (QueueRef *ref = globals.queues.head; ref != nullptr; prev = ref, ref = ref->next) {
        if (ref->qid == qid) {
            if (prev_p != nullptr) {
                *prev_p = prev;
            }
            return ref;
        }
    }
    return nullptr;
}

void registry_unlink(QueueRef *ref, QueueRef *prev) {
    if (prev == nullptr) {
        globals.queues.head = ref->next;
    } else {
        prev->next = ref->next;
    }
    globals.queues.count -= 1;
}

/* Finds the queue and counts the caller as its user; queue_leave ends it. */
int queues_lookup(int64_t qid, QueueState **queue_p) {
    if (registry_gone()) {
        return kQueueNotFound;
    }
    LockHold hold(globals.queues.lock);
    QueueRef *ref = registry_find(qid);
    if (ref == nullptr) {
        return kQueueNotFound;
    }
    ref->queue->users.fetch_add(1);
    *queue_p = ref->queue;
    return kQueueOk;
}

void queue_leave(QueueState *queue) { queue->users.fetch_sub(1); }

int queue_create(int64_t maxsize, int unboundop, int fallback, int64_t *qid_p) {
    if (registry_gone()) {
        return kQueueNoRegistryLock;
    }
    QueueState *queue = queue_state_new(maxsize, unboundop, fallback);
    if (queue == nullptr) {
        return kQueueNoMemory;
    }
    int rc = kQueueOk;
    {
        LockHold hold(globals.queues.lock);
        if (globals.queues.next_id < 0) {
            rc = kQueueNoIds;
        } else {
            auto *ref = static_cast<QueueRef *>(TalMem_RawMalloc(sizeof(QueueRef)));
            if (ref == nullptr) {
                rc = kQueueNoMemory;
            } else {
                *ref = {globals.queues.head, globals.queues.next_id, 0, queue};
                globals.queues.head = ref;
                globals.queues.count += 1;
                globals.queues.next_id += 1;
                *qid_p = ref->qid;
            }
        }
    }
    if (rc != kQueueOk) {
        queue_kill_and_free(queue);
    }
    return rc;
}

int queue_destroy(int64_t qid) {
    if (registry_gone()) {
        return kQueueNotFound;
    }
    QueueState *queue;
    {
        LockHold hold(globals.queues.lock);
        QueueRef *prev = nullptr;
        QueueRef *ref = registry_find(qid, &prev);
        if (ref == nullptr) {
            return kQueueNotFound;
        }
        registry_unlink(ref, prev);
        queue = ref->queue;
        TalMem_RawFree(ref);
    }
    queue_kill_and_free(queue);
    return kQueueOk;
}

int queue_bind(int64_t qid) {
    if (registry_gone()) {
        return kQueueNotFound;
    }
    LockHold hold(globals.queues.lock);
    QueueRef *ref = registry_find(qid);
    if (ref == nullptr) {
        return kQueueNotFound;
    }
    ref->bindcount += 1;
    return kQueueOk;
}

int queue_decref(int64_t qid) {
    if (registry_gone()) {
        return kQueueNotFound;
    }
    QueueState *queue = nullptr;
    {
        LockHold hold(globals.queues.lock);
        QueueRef *prev = nullptr;
        QueueRef *ref = registry_find(qid, &prev);
        if (ref == nullptr) {
            return kQueueNotFound;
        }
        if (ref->bindcount == 0) {
            return kQueueNeverBound;
        }
        ref->bindcount -= 1;
        if (ref->bindcount == 0) {
            registry_unlink(ref, prev);
            queue = ref->queue;
            TalMem_RawFree(ref);
        }
    }
    if (queue != nullptr) {
        queue_kill_and_free(queue);
    }
    return kQueueOk;
}

int queue_get_defaults(int64_t qid, int *unboundop_p, int *fallback_p) {
    QueueState *queue;
    int rc = queues_lookup(qid, &queue);
    if (rc != kQueueOk) {
        return rc;
    }
    *unboundop_p = queue->unboundop;
    *fallback_p = queue->fallback;
    queue_leave(queue);
    return kQueueOk;
}

int queue_put(int64_t qid, TalObject *obj, int unboundop, int fallback) {
    TalThreadState *tstate = TalThreadState_Get();
    // Captured before the queue is entered: the capture may run Talvo code,
    // which may destroy this very queue.
    _TalXIData_t *data = _TalXIData_New();
    if (data == nullptr) {
        return kQueuePending;
    }
    if (_TalObject_GetXIData(tstate, obj, fallback, data) < 0) {
        _TalXIData_Free(data);
        return kQueuePending;
    }
    QueueState *queue;
    int rc = queues_lookup(qid, &queue);
    if (rc == kQueueOk) {
        {
            LockHold hold(queue->lock);
            if (!queue->alive) {
                rc = kQueueNotFound;
            } else if (queue->maxsize > 0 && queue->count >= queue->maxsize) {
                rc = kQueueFull;
            } else {
                QueueItem *item = item_new(queue);
                if (item == nullptr) {
                    rc = kQueueNoMemory;
                } else {
                    *item = {data->interpid, data, unboundop, nullptr};
                    if (queue->last == nullptr) {
                        queue->first = item;
                    } else {
                        queue->last->next = item;
                    }
                    queue->last = item;
                    queue->count += 1;
                }
            }
        }
        queue_leave(queue);
    }
    if (rc != kQueueOk) {
        if (rc == kQueueNoMemory) {
            TalErr_NoMemory();
            rc = kQueuePending;
        }
        KeepPending keep;
        (void)_TalXIData_Release(data);
        _TalXIData_Free(data);
    }
    return rc;
}

/* *obj_p is the object, or null with *unboundop_p the operation of an
   unbound item. */
int queue_get(int64_t qid, TalObject **obj_p, int *unboundop_p) {
    QueueState *queue;
    int rc = queues_lookup(qid, &queue);
    if (rc != kQueueOk) {
        return rc;
    }
    QueueItem taken = {};
    bool got = false;
    {
        LockHold hold(queue->lock);
        if (!queue->alive) {
            rc = kQueueNotFound;
        } else if (queue->first == nullptr) {
            rc = kQueueEmpty;
        } else {
            QueueItem *item = queue->first;
            queue->first = item->next;
            if (queue->first == nullptr) {
                queue->last = nullptr;
            }
            queue->count -= 1;
            taken = *item;
            got = true;
            item_give_back(queue, item);
        }
    }
    queue_leave(queue);
    if (!got) {
        return rc;
    }
    _TalXIData_t *data = taken.data;
    *unboundop_p = taken.unboundop;
    *obj_p = nullptr;
    if (data == nullptr) {
        return kQueueOk;
    }
    TalObject *obj = _TalXIData_NewObject(data);
    if (obj == nullptr) {
        release_record(data);
        return kQueuePending;
    }
    if (_TalXIData_ReleaseAndRawFree(data) < 0) {
        Tal_DECREF(obj);
        return kQueuePending;
    }
    *obj_p = obj;
    return kQueueOk;
}

enum class QueueField { MaxSize, Count, IsFull };

int queue_read(int64_t qid, QueueField field, int64_t *value_p) {
    QueueState *queue;
    int rc = queues_lookup(qid, &queue);
    if (rc != kQueueOk) {
        return rc;
    }
    {
        LockHold hold(queue->lock);
        if (!queue->alive) {
            rc = kQueueNotFound;
        } else {
            switch (field) {
            case QueueField::MaxSize:
                *value_p = queue->maxsize;
                break;
            case QueueField::Count:
                *value_p = queue->count;
                break;
            case QueueField::IsFull:
                *value_p = queue->maxsize > 0 && queue->count == queue->maxsize;
                break;
            }
        }
    }
    queue_leave(queue);
    return rc;
}

struct QueueListing {
    int64_t qid;
    int32_t unboundop;
    int32_t fallback;
};

static_assert(sizeof(QueueListing) == 16, "a listing entry is 16 bytes");

/* ---- the registry's life ------------------------------------------------- */

int queues_init() {
    TalMutex_Lock(&globals.mutex);
    int rc = kQueueOk;
    if (globals.module_count.load() == 0) {
        globals.queues.lock = TalThread_allocate_lock();
        if (globals.queues.lock == nullptr) {
            rc = kQueueNoRegistryLock;
        } else {
            globals.queues.head = nullptr;
            globals.queues.count = 0;
            globals.queues.next_id = 1;
        }
    }
    if (rc == kQueueOk) {
        globals.module_count.fetch_add(1);
    }
    TalMutex_Unlock(&globals.mutex);
    return rc;
}

void queues_fini() {
    TalMutex_Lock(&globals.mutex);
    if (globals.module_count.fetch_sub(1) == 1) {
        QueueRef *ref;
        {
            LockHold hold(globals.queues.lock);
            ref = globals.queues.head;
            globals.queues.head = nullptr;
            globals.queues.count = 0;
            globals.queues.next_id = 0;
        }
        TalThread_free_lock(globals.queues.lock);
        globals.queues.lock = nullptr;
        while (ref != nullptr) {
            QueueRef *next = ref->next;
            queue_kill_and_free(ref->queue);
            TalMem_RawFree(ref);
            ref = next;
        }
    }
    TalMutex_Unlock(&globals.mutex);
}

/* Records taken out of the queues while their locks are held, released
   once the locks are dropped: releasing one may reach the registry again
   (a queue object in flight gives back its bind). */
class LaterReleases {
public:
    LaterReleases() = default;
    LaterReleases(const LaterReleases &) = delete;
    LaterReleases &operator=(const LaterReleases &) = delete;
    ~LaterReleases() {
        while (head_ != nullptr) {
            Held *held = head_;
            head_ = held->next;
            release_record(held->data);
            TalMem_RawFree(held);
        }
    }
    void add(_TalXIData_t *data) {
        auto *held = static_cast<Held *>(TalMem_RawMalloc(sizeof(Held)));
        if (held == nullptr) {
            release_record(data);  // out of memory: released at once
            return;
        }
        *held = {head_, data};
        head_ = held;
    }

private:
    struct Held {
        Held *next;
        _TalXIData_t *data;
    };
    Held *head_ = nullptr;
};

/* Items put by interp whose record is still bound, in one queue (its lock
   held): removed, or kept unbound. */
void queue_clear_interpreter(QueueState *queue, int64_t interpid, LaterReleases &later) {
    QueueItem *prev = nullptr;
    QueueItem *item = queue->first;
    while (item != nullptr) {
        QueueItem *next = item->next;
        if (item->interpid != interpid || item->data == nullptr) {
            prev = item;
            item = next;
            continue;
        }
        later.add(item->data);
        item->data = nullptr;
        switch (item->unboundop) {
        case kUnboundRemove:
            if (prev == nullptr) {
                queue->first = next;
            } else {
                prev->next = next;
            }
            if (queue->last == item) {
                queue->last = prev;
            }
            TalMem_RawFree(item);
            queue->count -= 1;
            break;
        case kUnboundError:
        case kUnboundReplace:
            prev = item;
            break;
        default:
            _Tal_FatalErrorFunc("_queueitem_clear_interpreter", "not reachable");
        }
        item = next;
    }
}

/* At the end of an interpreter that loaded the module. */
void queues_clear_interpreter(void *arg) {
    if (globals.module_count.load() == 0 || registry_gone()) {
        return;
    }
    int64_t interpid = TalInterpreterState_GetID(static_cast<TalInterpreterState *>(arg));
    LaterReleases later;  // declared first: runs after the locks are dropped
    LockHold hold(globals.queues.lock);
    for (QueueRef *ref = globals.queues.head; ref != nullptr; ref = ref->next) {
        LockHold queue_hold(ref->queue->lock);
        if (ref->queue->alive) {
            queue_clear_interpreter(ref->queue, interpid, later);
        }
    }
}

/* ---- module state and errors --------------------------------------------- */

struct ModuleState {
    TalObject *queue_type;
    TalObject *QueueError;
    TalObject *QueueNotFoundError;
    TalObject *queue_empty;
    TalObject *queue_full;
    int counted;  // the module use count includes this instance
};

ModuleState *module_state(TalObject *module) { return static_cast<ModuleState *>(TalModule_GetState(module)); }

/* The module of the current interpreter, borrowed from its module table
   (imported when absent). */
TalObject *current_module() {
    TalObject *name = TalUnicode_FromString("_isomailbox");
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
    Tal_DECREF(module);  // the module table keeps it
    if (!TalModule_Check(module) || module_state(module) == nullptr) {
        TalErr_SetString(TalExc_RuntimeError, "_isomailbox is not the module of this interpreter");
        return nullptr;
    }
    return module;
}

int import_queues_module() {
    TalObject *queues = TalImport_ImportModule("concurrent.interpreters._queues");
    if (queues == nullptr) {
        return -1;
    }
    Tal_DECREF(queues);
    return 0;
}

enum class ErrorClass { Memory, QueueError, NotFound, Empty, Full };

struct QueueErrorEntry {
    int code;
    ErrorClass cls;
    const char *format;  // %ld: the queue id
};

constexpr QueueErrorEntry kQueueErrors[] = {
    {kQueueNoRegistryLock, ErrorClass::Memory, nullptr},
    {kQueueNoMemory, ErrorClass::Memory, nullptr},
    {kQueueNoIds, ErrorClass::QueueError, "ran out of queue IDs"},
    {kQueueNotFound, ErrorClass::NotFound, "queue %ld not found"},
    {kQueueEmpty, ErrorClass::Empty, "queue %ld is empty"},
    {kQueueFull, ErrorClass::Full, "queue %ld is full"},
    {kQueueNeverBound, ErrorClass::QueueError, "queue %ld never bound"},
};

TalObject *error_class(ModuleState *state, ErrorClass cls) {
    switch (cls) {
    case ErrorClass::QueueError:
        return state->QueueError;
    case ErrorClass::NotFound:
        return state->QueueNotFoundError;
    case ErrorClass::Empty:
        return state->queue_empty;
    case ErrorClass::Full:
        return state->queue_full;
    case ErrorClass::Memory:
        break;
    }
    return nullptr;
}

/* Raises the exception of a code; 0 for success, else -1. */
int handle_queue_error(int code, TalObject *module, int64_t qid) {
    if (code == kQueueOk) {
        return 0;
    }
    if (code == kQueuePending) {
        return -1;
    }
    const QueueErrorEntry *entry = nullptr;
    for (const auto &candidate : kQueueErrors) {
        if (candidate.code == code) {
            entry = &candidate;
        }
    }
    if (entry == nullptr) {
        TalErr_Format(TalExc_ValueError, "unsupported error code %d", code);
        return -1;
    }
    if (entry->cls == ErrorClass::Memory) {
        TalErr_NoMemory();
        return -1;
    }
    ModuleState *state = module_state(module);
    if ((entry->cls == ErrorClass::Empty || entry->cls == ErrorClass::Full) && state->queue_empty == nullptr &&
        import_queues_module() < 0) {
        return -1;
    }
    TalObject *cls = error_class(state, entry->cls);
    if (cls == nullptr) {
        cls = TalExc_RuntimeError;  // the module has been cleared
    }
    TalObject *msg = TalUnicode_FromFormat(entry->format, (long)qid);
    if (msg == nullptr) {
        return -1;
    }
    TalObject *exc = TalObject_CallOneArg(cls, msg);
    Tal_DECREF(msg);
    if (exc == nullptr) {
        return -1;
    }
    TalErr_SetObject(reinterpret_cast<TalObject *>(Tal_TYPE(exc)), exc);
    Tal_DECREF(exc);
    return -1;
}

/* ---- converters ------------------------------------------------------------ */

int id_converter(TalObject *arg, int64_t *id_p, const char *label) {
    if (!TalIndex_Check(arg)) {
        TalErr_Format(TalExc_TypeError, "%s must be an int, got %.100s", label, Tal_TYPE(arg)->tp_name);
        return 0;
    }
    TalObject *index = TalNumber_Index(arg);
    if (index == nullptr) {
        return 0;
    }
    int overflow = 0;
    long long id = TalLong_AsLongLongAndOverflow(index, &overflow);
    if (id == -1 && overflow == 0 && TalErr_Occurred()) {
        Tal_DECREF(index);
        return 0;
    }
    if (overflow > 0) {
        TalErr_Format(TalExc_OverflowError, "max %s is %lld, got %R", label, (long long)LLONG_MAX, arg);
    } else if (overflow < 0 || id < 0) {
        TalErr_Format(TalExc_ValueError, "%s must be a non-negative int, got %R", label, arg);
    }
    Tal_DECREF(index);
    if (overflow != 0 || id < 0) {
        return 0;
    }
    *id_p = id;
    return 1;
}

int queue_id_converter(TalObject *arg, void *out) {
    return id_converter(arg, static_cast<int64_t *>(out), "queue ID");
}

int check_unboundop(int unboundop) {
    if (unboundop != kUnboundRemove && unboundop != kUnboundError && unboundop != kUnboundReplace) {
        TalErr_Format(TalExc_ValueError, "unsupported unboundop %d", unboundop);
        return -1;
    }
    return 0;
}

int check_fallback(int fallback) {
    if (fallback != _TalXIDATA_XIDATA_ONLY && fallback != _TalXIDATA_FULL_FALLBACK) {
        TalErr_Format(TalExc_ValueError, "unsupported fallback %d", fallback);
        return -1;
    }
    return 0;
}

/* ---- queue objects across interpreters ------------------------------------- */

TalObject *queue_from_shared(_TalXIData_t *data) {
    int64_t qid = *static_cast<int64_t *>(data->data);
    TalObject *module = current_module();
    if (module == nullptr) {
        return nullptr;
    }
    ModuleState *state = module_state(module);
    if (state->queue_type == nullptr) {
        if (import_queues_module() < 0) {
            return nullptr;
        }
        if (state->queue_type == nullptr) {
            TalErr_SetString(TalExc_RuntimeError, "no queue class registered");
            return nullptr;
        }
    }
    TalObject *id = TalLong_FromLongLong(qid);
    if (id == nullptr) {
        return nullptr;
    }
    TalObject *cls = Tal_NewRef(state->queue_type);  // the call may replace it
    TalObject *queue = TalObject_CallOneArg(cls, id);
    Tal_DECREF(cls);
    Tal_DECREF(id);
    return queue;
}

/* Runs in the interpreter that shared the queue: the bind of the copy in
   flight ends. */
void free_shared_queue(void *block) {
    int64_t qid = *static_cast<int64_t *>(block);
    TalMem_RawFree(block);
    if (globals.module_count.load() > 0) {
        (void)queue_decref(qid);
    }
}

int share_queue(TalThreadState *Tal_UNUSED(tstate), TalObject *obj, _TalXIData_t *data) {
    TalObject *idobj = TalObject_GetAttrString(obj, "_id");
    if (idobj == nullptr) {
        return -1;
    }
    int64_t qid = 0;
    int ok = queue_id_converter(idobj, &qid);
    Tal_DECREF(idobj);
    if (!ok) {
        return -1;
    }
    TalObject *module = current_module();
    if (module == nullptr) {
        return -1;
    }
    if (queue_bind(qid) < 0) {
        (void)handle_queue_error(kQueueNotFound, module, qid);
        return -1;
    }
    auto *block = static_cast<int64_t *>(TalMem_RawMalloc(sizeof(int64_t)));
    if (block == nullptr) {
        (void)queue_decref(qid);
        TalErr_NoMemory();
        return -1;
    }
    *block = qid;
    _TalXIData_Init(data, TalInterpreterState_Get(), block, nullptr, queue_from_shared);
    data->free = free_shared_queue;
    return 0;
}

void unregister_queue_type(ModuleState *state) {
    if (state->queue_type == nullptr) {
        return;
    }
    TalThreadState *tstate = TalThreadState_Get();
    if (tstate != nullptr &&
        _TalXIData_UnregisterClass(tstate, reinterpret_cast<TalTypeObject *>(state->queue_type)) < 0) {
        TalErr_Clear();
    }
    Tal_CLEAR(state->queue_type);
}

}  // namespace

/*[parser declaration]
module _isomailbox
[end of parser declaration]*/

#include "clinic/_isomailboxmodule.cpp.h"

/*[parser declaration]
@no_fastcall
_isomailbox.create
    maxsize: Tal_ssize_t
    unboundop: int = 3
    fallback: int = 1

create(maxsize, unboundop, fallback) -> qid

Create a new cross-interpreter queue and return its unique generated ID.
It is a new reference as though bind() had been called on the queue.

The caller is responsible for calling destroy() for the new queue
before the runtime is finalized.
[end of parser declaration]*/
static TalObject *_isomailbox_create_impl(TalObject *module, Tal_ssize_t maxsize, int unboundop, int fallback) {
    if (unboundop == -1) {
        unboundop = kDefaultUnboundOp;
    }
    if (fallback == -1) {
        fallback = kDefaultFallback;
    }
    if (check_unboundop(unboundop) < 0 || check_fallback(fallback) < 0) {
        return nullptr;
    }
    int64_t qid = 0;
    int rc = queue_create(maxsize, unboundop, fallback, &qid);
    if (rc != kQueueOk) {
        (void)handle_queue_error(rc, module, qid);
        return nullptr;
    }
    TalObject *result = TalLong_FromLongLong(qid);
    if (result == nullptr) {
        TalObject *exc = TalErr_GetRaisedException();
        if (queue_destroy(qid) < 0) {
            TalErr_Clear();
        }
        TalErr_SetRaisedException(exc);
    }
    return result;
}

/*[parser declaration]
@no_fastcall
_isomailbox.destroy
    qid: object(converter="queue_id_converter", type="int64_t")

destroy(qid)

Clear and destroy the queue.  Afterward attempts to use the queue
will behave as though it never existed.
[end of parser declaration]*/
static TalObject *_isomailbox_destroy_impl(TalObject *module, int64_t qid) {
    if (handle_queue_error(queue_destroy(qid), module, qid) < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

/*[parser declaration]
_isomailbox.list_all

list_all() -> [(qid, unboundop, fallback)]

Return the list of IDs for all queues.
Each corresponding default unbound op and fallback is also included.
[end of parser declaration]*/
static TalObject *_isomailbox_list_all_impl(TalObject *Tal_UNUSED(module)) {
    QueueListing *listing = nullptr;
    int64_t count = 0;
    {
        if (registry_gone()) {
            return TalList_New(0);
        }
        LockHold hold(globals.queues.lock);
        count = globals.queues.count;
        if (count > 0) {
            listing = static_cast<QueueListing *>(TalMem_Malloc((size_t)count * sizeof(QueueListing)));
            if (listing == nullptr) {
                count = -1;
            } else {
                int64_t i = 0;
                for (QueueRef *ref = globals.queues.head; ref != nullptr && i < count; ref = ref->next, i++) {
                    listing[i] = {ref->qid, ref->queue->unboundop, ref->queue->fallback};
                }
            }
        }
    }
    if (count < 0) {
        return TalErr_NoMemory();
    }
    TalObject *ids = TalList_New(0);
    for (int64_t i = 0; ids != nullptr && i < count; i++) {
        TalObject *entry = Tal_BuildValue("(Lii)", (long long)listing[i].qid, (int)listing[i].unboundop,
                                          (int)listing[i].fallback);
        if (entry == nullptr || TalList_Append(ids, entry) < 0) {
            Tal_CLEAR(ids);
        }
        Tal_XDECREF(entry);
    }
    TalMem_Free(listing);
    return ids;
}

/*[parser declaration]
@no_fastcall
_isomailbox.put
    qid: object(converter="queue_id_converter", type="int64_t")
    obj: object
    unboundop: int = -1
    fallback: int = -1

put(qid, obj)

Add the object's data to the queue.
[end of parser declaration]*/
static TalObject *_isomailbox_put_impl(TalObject *module, int64_t qid, TalObject *obj, int unboundop,
                                       int fallback) {
    if (unboundop == -1 || fallback == -1) {
        int default_op = 0, default_fallback = 0;
        if (handle_queue_error(queue_get_defaults(qid, &default_op, &default_fallback), module, qid) < 0) {
            return nullptr;
        }
        if (unboundop == -1) {
            unboundop = default_op;
        }
        if (fallback == -1) {
            fallback = default_fallback;
        }
    }
    if (check_unboundop(unboundop) < 0 || check_fallback(fallback) < 0) {
        return nullptr;
    }
    if (handle_queue_error(queue_put(qid, obj, unboundop, fallback), module, qid) < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

/*[parser declaration]
@no_fastcall
_isomailbox.get
    qid: object(converter="queue_id_converter", type="int64_t")

get(qid) -> (obj, unboundop)

Return a new object from the data at the front of the queue.
The unbound op is also returned.

If there is nothing to receive then raise QueueEmpty.
[end of parser declaration]*/
static TalObject *_isomailbox_get_impl(TalObject *module, int64_t qid) {
    TalObject *obj = nullptr;
    int unboundop = 0;
    if (handle_queue_error(queue_get(qid, &obj, &unboundop), module, qid) < 0) {
        return nullptr;
    }
    if (obj == nullptr) {
        return Tal_BuildValue("(Oi)", Tal_None, unboundop);
    }
    return Tal_BuildValue("(NO)", obj, Tal_None);
}

/*[parser declaration]
@no_fastcall
_isomailbox.bind
    qid: object(converter="queue_id_converter", type="int64_t")

bind(qid)

Take a reference to the identified queue.
The queue is not destroyed until there are no references left.
[end of parser declaration]*/
static TalObject *_isomailbox_bind_impl(TalObject *module, int64_t qid) {
    if (handle_queue_error(queue_bind(qid), module, qid) < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

/*[parser declaration]
@no_fastcall
_isomailbox.release
    qid: object(converter="queue_id_converter", type="int64_t")

release(qid)

Release a reference to the queue.
The queue is destroyed once there are no references left.
[end of parser declaration]*/
static TalObject *_isomailbox_release_impl(TalObject *module, int64_t qid) {
    if (handle_queue_error(queue_decref(qid), module, qid) < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

static TalObject *read_field(TalObject *module, int64_t qid, QueueField field) {
    int64_t value = 0;
    if (handle_queue_error(queue_read(qid, field, &value), module, qid) < 0) {
        return nullptr;
    }
    return field == QueueField::IsFull ? TalBool_FromLong(value != 0) : TalLong_FromLongLong(value);
}

/*[parser declaration]
@no_fastcall
_isomailbox.get_maxsize
    qid: object(converter="queue_id_converter", type="int64_t")

get_maxsize(qid)

Return the maximum number of items in the queue.
[end of parser declaration]*/
static TalObject *_isomailbox_get_maxsize_impl(TalObject *module, int64_t qid) {
    return read_field(module, qid, QueueField::MaxSize);
}

/*[parser declaration]
@no_fastcall
_isomailbox.get_queue_defaults
    qid: object(converter="queue_id_converter", type="int64_t")

get_queue_defaults(qid)

Return the queue's default values, set when it was created.
[end of parser declaration]*/
static TalObject *_isomailbox_get_queue_defaults_impl(TalObject *module, int64_t qid) {
    int unboundop = 0, fallback = 0;
    if (handle_queue_error(queue_get_defaults(qid, &unboundop, &fallback), module, qid) < 0) {
        return nullptr;
    }
    return Tal_BuildValue("(ii)", unboundop, fallback);
}

/*[parser declaration]
@no_fastcall
_isomailbox.is_full
    qid: object(converter="queue_id_converter", type="int64_t")

is_full(qid)

Return true if the queue has a maxsize and has reached it.
[end of parser declaration]*/
static TalObject *_isomailbox_is_full_impl(TalObject *module, int64_t qid) {
    return read_field(module, qid, QueueField::IsFull);
}

/*[parser declaration]
@no_fastcall
_isomailbox.get_count
    qid: object(converter="queue_id_converter", type="int64_t")

get_count(qid)

Return the number of items in the queue.
[end of parser declaration]*/
static TalObject *_isomailbox_get_count_impl(TalObject *module, int64_t qid) {
    return read_field(module, qid, QueueField::Count);
}

/*[parser declaration]
@no_fastcall
_isomailbox._register_heap_types
    queuetype: object
    emptyerror: object
    fullerror: object
[end of parser declaration]*/
static TalObject *_isomailbox__register_heap_types_impl(TalObject *module, TalObject *queuetype,
                                                        TalObject *emptyerror, TalObject *fullerror) {
    const struct {
        TalObject *value;
        bool exception;
        const char *message;
    } checks[] = {
        {queuetype, false, "expected a type for 'queuetype'"},
        {emptyerror, true, "expected an exception type for 'emptyerror'"},
        {fullerror, true, "expected an exception type for 'fullerror'"},
    };
    for (const auto &check : checks) {
        if (check.exception ? !TalExceptionClass_Check(check.value) : !TalType_Check(check.value)) {
            TalErr_SetString(TalExc_TypeError, check.message);
            return nullptr;
        }
    }
    ModuleState *state = module_state(module);
    unregister_queue_type(state);
    if (_TalXIData_RegisterClass(TalThreadState_Get(), reinterpret_cast<TalTypeObject *>(queuetype), share_queue) <
        0) {
        return nullptr;
    }
    state->queue_type = Tal_NewRef(queuetype);
    Tal_XSETREF(state->queue_empty, Tal_NewRef(emptyerror));
    Tal_XSETREF(state->queue_full, Tal_NewRef(fullerror));
    Tal_RETURN_NONE;
}

// clang-format off
static TalMethodDef isomailbox_methods[] = {
    _ISOMAILBOX_CREATE_METHODDEF
    _ISOMAILBOX_DESTROY_METHODDEF
    _ISOMAILBOX_LIST_ALL_METHODDEF
    _ISOMAILBOX_PUT_METHODDEF
    _ISOMAILBOX_GET_METHODDEF
    _ISOMAILBOX_BIND_METHODDEF
    _ISOMAILBOX_RELEASE_METHODDEF
    _ISOMAILBOX_GET_MAXSIZE_METHODDEF
    _ISOMAILBOX_GET_QUEUE_DEFAULTS_METHODDEF
    _ISOMAILBOX_IS_FULL_METHODDEF
    _ISOMAILBOX_GET_COUNT_METHODDEF
    _ISOMAILBOX__REGISTER_HEAP_TYPES_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

static int isomailbox_traverse(TalObject *module, visitproc visit, void *arg) {
    ModuleState *state = module_state(module);
    Tal_VISIT(state->queue_type);
    Tal_VISIT(state->QueueError);
    Tal_VISIT(state->QueueNotFoundError);
    Tal_VISIT(state->queue_empty);
    Tal_VISIT(state->queue_full);
    return 0;
}

static int isomailbox_clear(TalObject *module) {
    ModuleState *state = module_state(module);
    unregister_queue_type(state);
    Tal_CLEAR(state->QueueError);
    Tal_CLEAR(state->QueueNotFoundError);
    Tal_CLEAR(state->queue_empty);
    Tal_CLEAR(state->queue_full);
    return 0;
}

static void isomailbox_free(void *arg) {
    auto *module = static_cast<TalObject *>(arg);
    (void)isomailbox_clear(module);
    ModuleState *state = module_state(module);
    if (state->counted) {
        state->counted = 0;
        queues_fini();
    }
}

static int isomailbox_add_errors(TalObject *module, ModuleState *state) {
    state->QueueError =
        TalErr_NewExceptionWithDoc("concurrent.interpreters.QueueError",
                                   "Indicates that a queue-related error happened.", TalExc_RuntimeError, nullptr);
    if (state->QueueError == nullptr || TalModule_AddObjectRef(module, "QueueError", state->QueueError) < 0) {
        return -1;
    }
    state->QueueNotFoundError = TalErr_NewExceptionWithDoc("concurrent.interpreters.QueueNotFoundError", nullptr,
                                                           state->QueueError, nullptr);
    if (state->QueueNotFoundError == nullptr ||
        TalModule_AddObjectRef(module, "QueueNotFoundError", state->QueueNotFoundError) < 0) {
        return -1;
    }
    return 0;
}

static int isomailbox_exec(TalObject *module) {
    ModuleState *state = module_state(module);
    if (queues_init() != kQueueOk) {
        TalErr_NoMemory();
        return -1;
    }
    state->counted = 1;
    state->queue_empty = nullptr;
    state->queue_full = nullptr;
    if (isomailbox_add_errors(module, state) < 0) {
        return -1;  // the module's free hook lowers the use count
    }
    TalInterpreterState *interp = TalInterpreterState_Get();
    return TalUnstable_AtExit(interp, queues_clear_interpreter, interp);
}

static TalModuleDef_Slot isomailbox_slots[] = {
    {Tal_mod_exec, (void *)isomailbox_exec},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

static TalModuleDef isomailbox_module = {
    TalModuleDef_HEAD_INIT,
    "_isomailbox",
    "This module provides primitive operations to manage Talvo interpreters.\n"
    "The 'interpreters' module provides a more convenient interface.",
    sizeof(ModuleState),
    isomailbox_methods,
    isomailbox_slots,
    isomailbox_traverse,
    isomailbox_clear,
    isomailbox_free,
};

TAL_MODINIT_FUNC TalInit__isomailbox(void) { return TalModuleDef_Init(&isomailbox_module); }
