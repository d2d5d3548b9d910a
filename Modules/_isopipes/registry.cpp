/* The channel registry of _isopipes: one table of channels for the whole
   process, created by the first module instance and dropped, with every
   channel still in it, by the last one.

   A channel is a queue of items (cross-interpreter data captured in the
   sending interpreter) with the list of interpreters bound to each of its
   ends. A waiting send parks on a lock of its own that the receiver of its
   item, or whoever discards the item, releases. Items, ends and channels
   are singly linked lists of raw records.

   Records are released (which may run object finalisers) only after every
   registry and channel lock is given back: the operations collect them in
   a Discards list whose end of scope releases them. */
#include "registry.h"

#include "brief_lock.h"

#include <atomic>
#include <initializer_list>

namespace isopipes {
namespace {

/* ---- records ------------------------------------------------------------ */

enum WaiterStatus : int { kWaiterNone = 0, kWaiterAcquired = 1, kWaiterDone = 3 };

/* On the waiting sender's stack. */
struct ChannelWaiter {
    TalThread_type_lock lock;
    std::atomic<int> status;
    std::atomic<int> received;
    const void *item;
};

struct ChannelItem {
    int64_t interpid;
    _TalXIData_t *data;  // null once unbound
    ChannelWaiter *waiter;
    int unboundop;
    ChannelItem *next;
};

struct ChannelQueue {
    int64_t count;
    ChannelItem *first;
    ChannelItem *last;
};

struct ChannelEnd {
    ChannelEnd *next;
    int64_t interpid;
    int open;
};

struct ChannelEnds {
    int64_t numsendopen;
    int64_t numrecvopen;
    ChannelEnd *send;
    ChannelEnd *recv;
};

struct ChannelRef;

struct ClosingMarker {
    ChannelRef *ref;
};

struct ChannelState {
    TalThread_type_lock mutex;
    ChannelQueue queue;
    ChannelEnds ends;
    ChannelDefaults defaults;
    int open;
    ClosingMarker *closing;
};

struct ChannelRef {
    int64_t cid;
    ChannelState *chan;  // null once closed
    ChannelRef *next;
    int64_t objcount;
};

struct ChannelRegistry {
    TalThread_type_lock mutex;
    ChannelRef *head;
    int64_t numopen;
    int64_t next_id;
    // Item records given back by receivers, for the next sends to reuse:
    // a sender and a receiver in two threads would otherwise allocate in
    // one and free in the other for every item.
    ChannelItem *spare_items;
    int spare_count;
};

TalMutex globals_mutex;
// Read by the interpreter clean-ups without the mutex, so atomic.
std::atomic<int> globals_module_count{0};
ChannelRegistry registry;

/* ---- locks and deferred releases ---------------------------------------- */

using Held = brieflock::Hold;

void release_record(_TalXIData_t *data) {
    TalObject *exc = TalErr_GetRaisedException();
    if (_TalXIData_ReleaseAndRawFree(data) < 0) {
        TalErr_Clear();
    }
    TalErr_SetRaisedException(exc);
}

/* Records taken out under a lock, released when the list goes out of
   scope; any pending exception stays as it was. */
class Discards {
public:
    Discards() = default;
    Discards(const Discards &) = delete;
    Discards &operator=(const Discards &) = delete;
    ~Discards() {
        while (head_ != nullptr) {
            Node *node = head_;
            head_ = node->next;
            release_record(node->data);
            TalMem_RawFree(node);
        }
    }
    void add(_TalXIData_t *data) {
        if (data == nullptr) {
            return;
        }
        auto *node = static_cast<Node *>(TalMem_RawMalloc(sizeof(Node)));
        if (node == nullptr) {
            release_record(data);  // no room to defer it
            return;
        }
        *node = {data, head_};
        head_ = node;
    }

private:
    struct Node {
        _TalXIData_t *data;
        Node *next;
    };
    Node *head_ = nullptr;
};

void waiter_release(ChannelWaiter *waiter, int received) {
    if (waiter == nullptr || waiter->status.load() != kWaiterAcquired) {
        return;
    }
    waiter->received.store(received);
    waiter->status.store(kWaiterDone);
    TalThread_release_lock(waiter->lock);
    // The sender may free the waiter from here on.
}

/* ---- items and queues (under the channel lock) -------------------------- */

/* An item record, from the spares when there are some (registry lock held). */
ChannelItem *item_new() {
    ChannelItem *item = registry.spare_items;
    if (item == nullptr) {
        return static_cast<ChannelItem *>(TalMem_RawMalloc(sizeof(ChannelItem)));
    }
    registry.spare_items = item->next;
    registry.spare_count -= 1;
    return item;
}

/* Gives a record back to the spares, or frees it when they are many
   (registry lock held). */
void item_give_back(ChannelItem *item) {
    constexpr int kMaxSpares = 256;
    if (registry.spare_count >= kMaxSpares) {
        TalMem_RawFree(item);
        return;
    }
    item->next = registry.spare_items;
    registry.spare_items = item;
    registry.spare_count += 1;
}

void spare_items_free() {
    while (ChannelItem *item = registry.spare_items) {
        registry.spare_items = item->next;
        TalMem_RawFree(item);
    }
    registry.spare_count = 0;
}

void item_discard(ChannelItem *item, Discards &discards) {
    discards.add(item->data);
    waiter_release(item->waiter, 0);
    TalMem_RawFree(item);
}

void queue_clear(ChannelQueue *queue, Discards &discards) {
    ChannelItem *item = queue->first;
    while (item != nullptr) {
        ChannelItem *next = item->next;
        item_discard(item, discards);
        item = next;
    }
    *queue = {0, nullptr, nullptr};
}

/* Unlinks the item after prev (null: the first one). */
void queue_unlink(ChannelQueue *queue, ChannelItem *prev, ChannelItem *item) {
    if (prev == nullptr) {
        queue->first = item->next;
    } else {
        prev->next = item->next;
    }
    if (queue->last == item) {
        queue->last = prev;
    }
    queue->count -= 1;
}

/* Items put by the interpreter: operation 1 goes, 2 and 3 stay unbound. */
void queue_clear_interpreter(ChannelQueue *queue, int64_t interpid, Discards &discards) {
    ChannelItem *prev = nullptr;
    ChannelItem *item = queue->first;
    while (item != nullptr) {
        ChannelItem *next = item->next;
        if (item->interpid != interpid || item->data == nullptr) {
            prev = item;
        } else if (item->unboundop == kUnboundRemove) {
            queue_unlink(queue, prev, item);
            item_discard(item, discards);
        } else if (item->unboundop == kUnboundError || item->unboundop == kUnboundReplace) {
            discards.add(item->data);
            item->data = nullptr;
            // Its sender is gone with the interpreter; nobody waits on it any more.
            waiter_release(item->waiter, 0);
            item->waiter = nullptr;
            prev = item;
        } else {
            Tal_FatalError("_channelitem_clear_interpreter: not reachable");
        }
        item = next;
    }
}

/* ---- ends (under the channel lock) --------------------------------------- */

ChannelEnd *end_find(ChannelEnd *first, int64_t interpid) {
    for (ChannelEnd *end = first; end != nullptr; end = end->next) {
        if (end->interpid == interpid) {
            return end;
        }
    }
    return nullptr;
}

/* Appends an end at the tail; MemoryError on failure. */
ChannelEnd *end_append(ChannelEnd **list, int64_t interpid, int open) {
    auto *end = static_cast<ChannelEnd *>(TalMem_RawMalloc(sizeof(ChannelEnd)));
    if (end == nullptr) {
        TalErr_NoMemory();
        return nullptr;
    }
    *end = {nullptr, interpid, open};
    ChannelEnd **slot = list;
    while (*slot != nullptr) {
        slot = &(*slot)->next;
    }
    *slot = end;
    return end;
}

void ends_free(ChannelEnds *ends) {
    for (ChannelEnd *list : {ends->send, ends->recv}) {
        while (list != nullptr) {
            ChannelEnd *next = list->next;
            TalMem_RawFree(list);
            list = next;
        }
    }
    *ends = {0, 0, nullptr, nullptr};
}

/* Closes the interpreter's end of one side; missing, it is appended closed
   when add_missing is set. */
int end_close(ChannelEnd **list, int64_t *numopen, int64_t interpid, bool add_missing) {
    ChannelEnd *end = end_find(*list, interpid);
    if (end == nullptr) {
        if (add_missing && end_append(list, interpid, 0) == nullptr) {
            return kPending;
        }
        return kOk;
    }
    if (end->open) {
        end->open = 0;
        *numopen -= 1;
    }
    return kOk;
}

void ends_close_all(ChannelEnds *ends) {
    for (ChannelEnd *list : {ends->send, ends->recv}) {
        for (; list != nullptr; list = list->next) {
            list->open = 0;
        }
    }
    ends->numsendopen = 0;
    ends->numrecvopen = 0;
}

/* Open while an end is open, or while no interpreter has bound any. */
void channel_update_open(ChannelState *chan) {
    const ChannelEnds &ends = chan->ends;
    chan->open = ends.numsendopen != 0 || ends.numrecvopen != 0 || (ends.send == nullptr && ends.recv == nullptr);
}

/* ---- channels -------------------------------------------------------------- */

ChannelState *channel_new(ChannelDefaults defaults, int *code) {
    TalThread_type_lock mutex = TalThread_allocate_lock();
    if (mutex == nullptr) {
        *code = kChannelLockFailed;
        return nullptr;
    }
    auto *chan = static_cast<ChannelState *>(TalMem_RawMalloc(sizeof(ChannelState)));
    if (chan == nullptr) {
        TalThread_free_lock(mutex);
        TalErr_NoMemory();
        *code = kPending;
        return nullptr;
    }
    *chan = {mutex, {0, nullptr, nullptr}, {0, 0, nullptr, nullptr}, defaults, 1, nullptr};
    return chan;
}

/* Frees the channel; its items' records go to discards and their waiting
   senders are let go. */
void channel_free(ChannelState *chan, Discards &discards) {
    {
        Held held(chan->mutex);
        TalMem_RawFree(chan->closing);
        chan->closing = nullptr;
        queue_clear(&chan->queue, discards);
        ends_free(&chan->ends);
    }
    TalThread_free_lock(chan->mutex);
    TalMem_RawFree(chan);
}

/* A closing channel whose last item is gone ends here (registry lock held). */
void channel_finish_closing(ChannelRef *ref, Discards &discards) {
    ChannelState *chan = ref->chan;
    if (chan == nullptr || chan->closing == nullptr) {
        return;
    }
    {
        Held held(chan->mutex);
        TalMem_RawFree(chan->closing);
        chan->closing = nullptr;
    }
    ref->chan = nullptr;
    channel_free(chan, discards);
}

/* ---- the registry (under the registry lock) ------------------------------ */

ChannelRef *ref_find(int64_t cid, ChannelRef **prev_p = nullptr) {
    ChannelRef *prev = nullptr;
    for (ChannelRef *ref = registry.head; ref != nullptr; prev = ref, ref = ref->next) {
        if (ref->cid == cid) {
            if (prev_p != nullptr) {
                *prev_p = prev;
            }
            return ref;
        }
    }
    return nullptr;
}

/* The entry of an open channel, or kNotFound / kClosed. */
int channels_lookup(int64_t cid, ChannelRef **ref_p) {
    ChannelRef *ref = ref_find(cid);
    if (ref == nullptr) {
        return kNotFound;
    }
    if (ref->chan == nullptr || !ref->chan->open) {
        return kClosed;
    }
    *ref_p = ref;
    return kOk;
}

/* Unlinks the entry and frees it with its channel. */
void ref_remove(ChannelRef *prev, ChannelRef *ref, Discards &discards) {
    if (prev == nullptr) {
        registry.head = ref->next;
    } else {
        prev->next = ref->next;
    }
    registry.numopen -= 1;
    ChannelState *chan = ref->chan;
    TalMem_RawFree(ref);
    if (chan != nullptr) {
        channel_free(chan, discards);
    }
}

int64_t current_interpid() { return TalInterpreterState_GetID(TalInterpreterState_Get()); }

/* Queues the captured record (both locks held). */
int channel_add(ChannelState *chan, int64_t interpid, ChannelItem *item) {
    Held held(chan->mutex);
    if (!chan->open) {
        return kClosed;
    }
    ChannelEnd *end = end_find(chan->ends.send, interpid);
    if (end != nullptr && !end->open) {
        return kEndClosed;
    }
    if (end == nullptr) {
        if (end_append(&chan->ends.send, interpid, 1) == nullptr) {
            return kPending;
        }
        chan->ends.numsendopen += 1;
    }
    if (chan->queue.last == nullptr) {
        chan->queue.first = item;
    } else {
        chan->queue.last->next = item;
    }
    chan->queue.last = item;
    chan->queue.count += 1;
    if (item->waiter != nullptr) {
        item->waiter->item = item;
        (void)TalThread_acquire_lock(item->waiter->lock, NOWAIT_LOCK);
        item->waiter->status.store(kWaiterAcquired);
    }
    return kOk;
}

/* Whether a send may start: the channel is open and not closing. */
int channel_check_sendable(int64_t cid) {
    Held held(registry.mutex);
    ChannelRef *ref = nullptr;
    int rc = channels_lookup(cid, &ref);
    if (rc == kOk && ref->chan->closing != nullptr) {
        rc = kClosed;
    }
    return rc;
}

int channel_send_with(int64_t cid, TalObject *obj, ChannelWaiter *waiter, int unboundop, int fallback) {
    int64_t interpid = current_interpid();
    // The capture may run Talvo code, so no lock is held across it.
    _TalXIData_t *data = _TalXIData_New();
    if (data == nullptr) {
        return kPending;
    }
    if (_TalObject_GetXIData(TalThreadState_Get(), obj, fallback, data) < 0) {
        TalMem_RawFree(data);
        // A channel that cannot take the item is reported before the capture error.
        int rc = channel_check_sendable(cid);
        if (rc != kOk) {
            TalErr_Clear();
            return rc;
        }
        return kPending;
    }
    int rc;
    bool no_memory = false;
    {
        Held held(registry.mutex);
        ChannelRef *ref = nullptr;
        rc = channels_lookup(cid, &ref);
        if (rc == kOk && ref->chan->closing != nullptr) {
            rc = kClosed;
        }
        if (rc == kOk) {
            if (unboundop == -1) {
                unboundop = ref->chan->defaults.unboundop;
            }
            ChannelItem *item = item_new();
            if (item == nullptr) {
                no_memory = true;
                rc = kPending;
            } else {
                *item = {interpid, data, waiter, unboundop, nullptr};
                rc = channel_add(ref->chan, interpid, item);
                if (rc != kOk) {
                    item_give_back(item);
                }
            }
        }
    }
    if (rc != kOk) {
        release_record(data);
        if (no_memory) {
            TalErr_NoMemory();
        }
    }
    return rc;
}

/* Takes back the item of a send that stopped waiting. When a receiver has
   it already, waits (runtime lock released) until that receiver is done
   with the waiter. */
void channel_withdraw(int64_t cid, ChannelWaiter *waiter) {
    bool withdrawn = false;
    {
        Discards discards;
        Held held(registry.mutex);
        // Closed channels too: releasing ends can close one with the item
        // still queued, and the item must not outlive the waiter.
        ChannelRef *ref = ref_find(cid);
        ChannelState *chan = ref != nullptr ? ref->chan : nullptr;
        if (chan != nullptr) {
            bool drained = false;
            {
                Held held_chan(chan->mutex);
                ChannelItem *prev = nullptr;
                for (ChannelItem *item = chan->queue.first; item != nullptr; prev = item, item = item->next) {
                    if (item->waiter == waiter) {
                        queue_unlink(&chan->queue, prev, item);
                        item_discard(item, discards);
                        withdrawn = true;
                        break;
                    }
                }
                drained = withdrawn && chan->queue.count == 0 && chan->closing != nullptr;
            }
            if (drained) {
                channel_finish_closing(ref, discards);
            }
        }
    }
    if (!withdrawn || waiter->status.load() != kWaiterDone) {
        // Taking the lock, not reading the status, so that the receiver's
        // release has ended before the lock is freed.
        Tal_BEGIN_ALLOW_THREADS(void)
        TalThread_acquire_lock_timed(waiter->lock, -1, 0);
        Tal_END_ALLOW_THREADS
    }
}

/* Pops the next item for this interpreter (channel lock taken here). */
int channel_next(ChannelState *chan, int64_t interpid, ChannelItem *out) {
    Held held(chan->mutex);
    if (!chan->open) {
        return kClosed;
    }
    ChannelEnd *end = end_find(chan->ends.recv, interpid);
    if (end != nullptr && !end->open) {
        return kEndClosed;
    }
    if (end == nullptr) {
        if (end_append(&chan->ends.recv, interpid, 1) == nullptr) {
            return kPending;
        }
        chan->ends.numrecvopen += 1;
    }
    ChannelItem *item = chan->queue.first;
    if (item == nullptr) {
        if (chan->closing != nullptr) {
            chan->open = 0;
        }
        return kEmpty;
    }
    queue_unlink(&chan->queue, nullptr, item);
    *out = *item;
    item_give_back(item);  // the registry lock is held by the caller
    return kOk;
}

}  // namespace

/* ---- globals ------------------------------------------------------------------ */

int globals_init() {
    TalMutex_Lock(&globals_mutex);
    if (globals_module_count.fetch_add(1) == 0) {
        registry.mutex = TalThread_allocate_lock();
        if (registry.mutex == nullptr) {
            globals_module_count.fetch_sub(1);
            TalMutex_Unlock(&globals_mutex);
            return kRegistryLockFailed;
        }
        registry.head = nullptr;
        registry.numopen = 0;
        registry.next_id = 0;
    }
    TalMutex_Unlock(&globals_mutex);
    return kOk;
}

void globals_fini() {
    Discards discards;
    TalMutex_Lock(&globals_mutex);
    if (globals_module_count.fetch_sub(1) == 1) {
        TalThread_type_lock mutex = registry.mutex;
        (void)TalThread_acquire_lock(mutex, WAIT_LOCK);
        // Channels nobody destroyed go with the registry.
        while (registry.head != nullptr) {
            ref_remove(nullptr, registry.head, discards);
        }
        spare_items_free();
        registry = {nullptr, nullptr, 0, 0, nullptr, 0};
        TalThread_release_lock(mutex);
        TalThread_free_lock(mutex);
    }
    TalMutex_Unlock(&globals_mutex);
}

int globals_use_count() { return globals_module_count.load(); }

/* ---- operations -------------------------------------------------------------------- */

int channel_create(ChannelDefaults defaults, int64_t *id_p) {
    int rc = kOk;
    ChannelState *chan = channel_new(defaults, &rc);
    if (chan == nullptr) {
        return rc;
    }
    auto *ref = static_cast<ChannelRef *>(TalMem_RawMalloc(sizeof(ChannelRef)));
    if (ref == nullptr) {
        TalErr_NoMemory();
        rc = kPending;
    } else {
        Held held(registry.mutex);
        if (registry.next_id < 0) {
            rc = kIdsUsedUp;
        } else {
            *ref = {registry.next_id, chan, registry.head, 0};
            registry.next_id += 1;
            registry.head = ref;
            registry.numopen += 1;
            *id_p = ref->cid;
            return kOk;
        }
    }
    TalMem_RawFree(ref);
    Discards discards;
    channel_free(chan, discards);
    return rc;
}

int channels_remove(int64_t cid) {
    Discards discards;
    Held held(registry.mutex);
    ChannelRef *prev = nullptr;
    ChannelRef *ref = ref_find(cid, &prev);
    if (ref == nullptr) {
        return kNotFound;
    }
    ref_remove(prev, ref, discards);
    return kOk;
}

int channels_add_id_object(int64_t cid) {
    Held held(registry.mutex);
    ChannelRef *ref = ref_find(cid);
    if (ref == nullptr) {
        return kNotFound;
    }
    ref->objcount += 1;
    return kOk;
}

void channels_release_id(int64_t cid) {
    Discards discards;
    // An id object may outlive the last module instance, and the registry.
    TalMutex_Lock(&globals_mutex);
    if (globals_module_count.load() > 0) {
        Held held(registry.mutex);
        ChannelRef *prev = nullptr;
        ChannelRef *ref = ref_find(cid, &prev);
        if (ref != nullptr && --ref->objcount <= 0) {
            ref_remove(prev, ref, discards);
        }
    }
    TalMutex_Unlock(&globals_mutex);
}

int channel_send(int64_t cid, TalObject *obj, int unboundop, int fallback) {
    return channel_send_with(cid, obj, nullptr, unboundop, fallback);
}

int channel_send_wait(int64_t cid, TalObject *obj, int unboundop, long long timeout, int fallback) {
    ChannelWaiter waiter;
    waiter.lock = TalThread_allocate_lock();
    if (waiter.lock == nullptr) {
        TalErr_NoMemory();
        return kPending;
    }
    waiter.status.store(kWaiterNone);
    waiter.received.store(0);
    waiter.item = nullptr;
    int rc = channel_send_with(cid, obj, &waiter, unboundop, fallback);
    if (rc != kOk) {
        TalThread_free_lock(waiter.lock);
        return rc;
    }
    TalLockStatus status = TalThread_acquire_lock_timed_with_retries(waiter.lock, timeout);
    if (status == TAL_LOCK_ACQUIRED) {
        rc = waiter.received.load() ? kOk : kWaiterReleased;
    } else {
        if (status == TAL_LOCK_FAILURE) {
            TalErr_SetString(TalExc_TimeoutError, "timed out");
        }
        channel_withdraw(cid, &waiter);
        if (waiter.received.load()) {
            TalErr_Clear();  // received after all
            rc = kOk;
        } else {
            rc = kPending;
        }
    }
    TalThread_free_lock(waiter.lock);
    return rc;
}

int channel_recv(int64_t cid, TalObject **obj_p, int *unboundop_p) {
    int64_t interpid = current_interpid();
    ChannelItem item = {};
    int rc;
    {
        Discards discards;
        Held held(registry.mutex);
        ChannelRef *ref = nullptr;
        rc = channels_lookup(cid, &ref);
        if (rc == kOk) {
            rc = channel_next(ref->chan, interpid, &item);
            if ((rc == kOk || rc == kEmpty) && ref->chan->queue.count == 0) {
                channel_finish_closing(ref, discards);
            }
        }
    }
    if (rc != kOk) {
        return rc;
    }
    *obj_p = nullptr;
    *unboundop_p = item.unboundop;
    if (item.data == nullptr) {
        return kOk;  // unbound: its operation instead of an object
    }
    TalObject *obj = _TalXIData_NewObject(item.data);
    if (obj == nullptr) {
        release_record(item.data);
        waiter_release(item.waiter, 0);
        return kPending;
    }
    if (_TalXIData_ReleaseAndRawFree(item.data) < 0) {
        Tal_DECREF(obj);
        if (!TalErr_Occurred()) {
            TalErr_SetString(TalExc_RuntimeError, "the sending interpreter has ended");
        }
        waiter_release(item.waiter, 0);
        return kPending;
    }
    waiter_release(item.waiter, 1);
    *obj_p = obj;
    return kOk;
}

int channels_close(int64_t cid, int end, int force) {
    Discards discards;
    Held held(registry.mutex);
    ChannelRef *ref = ref_find(cid);
    if (ref == nullptr) {
        return kNotFound;
    }
    ChannelState *chan = ref->chan;
    if (chan == nullptr || (end == kEndSend && !force && chan->closing != nullptr)) {
        return kClosed;
    }
    int rc;
    {
        Held held_chan(chan->mutex);
        if (!chan->open) {
            rc = kClosed;
        } else if (!force && chan->queue.count > 0) {
            rc = kNotEmpty;
        } else {
            chan->open = 0;
            ends_close_all(&chan->ends);
            rc = kOk;
        }
    }
    if (rc == kOk) {
        ref->chan = nullptr;
        channel_free(chan, discards);
        return kOk;
    }
    if (rc != kNotEmpty || end != kEndSend) {
        return rc;
    }
    // Closing the send end of a channel with items: receivers drain it.
    if (chan->closing != nullptr) {
        return kClosed;
    }
    auto *marker = static_cast<ClosingMarker *>(TalMem_RawMalloc(sizeof(ClosingMarker)));
    if (marker == nullptr) {
        TalErr_NoMemory();
        return kPending;
    }
    marker->ref = ref;
    Held held_chan(chan->mutex);
    chan->closing = marker;
    return kOk;
}

int channel_release(int64_t cid, int end) {
    TalInterpreterState *interp = TalInterpreterState_Get();
    if (interp == nullptr) {
        return kPending;
    }
    int64_t interpid = TalInterpreterState_GetID(interp);
    Held held(registry.mutex);
    ChannelRef *ref = nullptr;
    int rc = channels_lookup(cid, &ref);
    if (rc != kOk) {
        return rc;
    }
    ChannelState *chan = ref->chan;
    Held held_chan(chan->mutex);
    if (!chan->open) {
        return kClosed;
    }
    if (end == kEndSend || end == kEndBoth) {
        rc = end_close(&chan->ends.send, &chan->ends.numsendopen, interpid, true);
    }
    if (rc == kOk && (end == kEndRecv || end == kEndBoth)) {
        rc = end_close(&chan->ends.recv, &chan->ends.numrecvopen, interpid, true);
    }
    channel_update_open(chan);
    return rc;
}

int channel_is_associated(int64_t cid, int64_t interpid, int send) {
    Held held(registry.mutex);
    ChannelRef *ref = nullptr;
    int rc = channels_lookup(cid, &ref);
    if (rc != kOk) {
        return rc;
    }
    if (send && ref->chan->closing != nullptr) {
        return kClosed;
    }
    Held held_chan(ref->chan->mutex);
    ChannelEnd *end = end_find(send ? ref->chan->ends.send : ref->chan->ends.recv, interpid);
    return end != nullptr && end->open ? 1 : 0;
}

int channel_info(int64_t cid, ChannelInfoValues *info) {
    int64_t interpid = current_interpid();
    *info = {};
    Held held(registry.mutex);
    ChannelRef *ref = ref_find(cid);
    if (ref == nullptr) {
        return kNotFound;
    }
    ChannelState *chan = ref->chan;
    if (chan == nullptr || !chan->open) {
        info->status = kStateClosed;
        return kOk;
    }
    Held held_chan(chan->mutex);
    info->status = chan->closing != nullptr ? kStateClosing : kStateOpen;
    info->count = chan->queue.count;
    for (ChannelEnd *send = chan->ends.send; send != nullptr; send = send->next) {
        (send->open ? info->send_only : info->send_only_released) += 1;
        if (send->interpid == interpid) {
            info->cur_send = send->open ? 1 : -1;
        }
    }
    for (ChannelEnd *recv = chan->ends.recv; recv != nullptr; recv = recv->next) {
        if (recv->interpid == interpid) {
            info->cur_recv = recv->open ? 1 : -1;
        }
        ChannelEnd *send = end_find(chan->ends.send, recv->interpid);
        if (send == nullptr) {
            (recv->open ? info->recv_only : info->recv_only_released) += 1;
            continue;
        }
        // Counted once, as bound to both ends.
        (send->open ? info->send_only : info->send_only_released) -= 1;
        if (recv->open && send->open) {
            info->both += 1;
        } else if (send->open) {
            info->both_recv_released += 1;
        } else if (recv->open) {
            info->both_send_released += 1;
        } else {
            info->both_released += 1;
        }
    }
    return kOk;
}

int channel_get_count(int64_t cid, int64_t *count_p) {
    Held held(registry.mutex);
    ChannelRef *ref = nullptr;
    int rc = channels_lookup(cid, &ref);
    if (rc == kOk) {
        Held held_chan(ref->chan->mutex);
        *count_p = ref->chan->queue.count;
    }
    return rc;
}

int channel_get_defaults(int64_t cid, ChannelDefaults *defaults_p) {
    Held held(registry.mutex);
    ChannelRef *ref = nullptr;
    int rc = channels_lookup(cid, &ref);
    if (rc == kOk) {
        *defaults_p = ref->chan->defaults;
    }
    return rc;
}

int channels_list_all(ChannelListEntry **entries_p, int64_t *count_p) {
    Held held(registry.mutex);
    size_t room = registry.numopen > 0 ? (size_t)registry.numopen : 1;
    auto *entries = static_cast<ChannelListEntry *>(TalMem_Malloc(room * sizeof(ChannelListEntry)));
    if (entries == nullptr) {
        TalErr_NoMemory();
        return kPending;
    }
    int64_t count = 0;
    for (ChannelRef *ref = registry.head; ref != nullptr; ref = ref->next) {
        // A closed channel that is not removed yet has no defaults: left out.
        if (ref->chan != nullptr) {
            entries[count++] = {ref->cid, ref->chan->defaults};
        }
    }
    *entries_p = entries;
    *count_p = count;
    return kOk;
}

void channels_clear_interpreter(void *interp) {
    if (globals_module_count.load() == 0) {
        return;
    }
    int64_t interpid = TalInterpreterState_GetID(static_cast<TalInterpreterState *>(interp));
    Discards discards;
    Held held(registry.mutex);
    for (ChannelRef *ref = registry.head; ref != nullptr; ref = ref->next) {
        ChannelState *chan = ref->chan;
        if (chan == nullptr) {
            continue;
        }
        Held held_chan(chan->mutex);
        queue_clear_interpreter(&chan->queue, interpid, discards);
        (void)end_close(&chan->ends.send, &chan->ends.numsendopen, interpid, false);
        (void)end_close(&chan->ends.recv, &chan->ends.numrecvopen, interpid, false);
        channel_update_open(chan);
    }
}

}  // namespace isopipes
