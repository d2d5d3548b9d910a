/* _queue: SimpleQueue, the unbounded first-in first-out queue behind the
   queue module, and its Empty exception.

   Items live in a ring of at least eight slots that doubles when full and
   halves below a quarter full. A getter that finds the queue empty parks
   on the queue's has_waiters byte with the runtime lock released; a put
   that finds a parked getter hands the item straight into that getter's
   slot from inside the unpark callback, so no third thread can take it on
   the way. Built by Modules/cmake/_queue.cmake. */
#include "Tal.h"

#include <cstdint>

namespace {

constexpr int64_t kMinCapacity = 8;

struct QueueState {
    TalTypeObject *SimpleQueueType;
    TalObject *EmptyError;
};

struct SimpleQueueObject {
    TalObject_HEAD
    uint8_t has_waiters;
    int64_t put_index;
    int64_t get_index;
    TalObject **slots;
    int64_t capacity;
    int64_t count;
    TalObject *weakreflist;
};

/* Lives on the putter's stack for the length of one put. */
struct Handoff {
    int handed_off;
    SimpleQueueObject *queue;
    TalObject *item;
};

QueueState *queue_state(TalObject *module) { return static_cast<QueueState *>(TalModule_GetState(module)); }

QueueState *queue_state_of_type(TalTypeObject *type) {
    return static_cast<QueueState *>(TalType_GetModuleState(type));
}

/* Moves the held items to the start of a new array of n slots (at least
   eight); false, with no exception set, when it cannot be allocated. */
bool resize_ring(SimpleQueueObject *self, int64_t n) {
    if (n < kMinCapacity) {
        n = kMinCapacity;
    }
    if (n == self->capacity) {
        return true;
    }
    auto **slots = static_cast<TalObject **>(TalMem_Calloc((size_t)n, sizeof(TalObject *)));
    if (slots == nullptr) {
        return false;
    }
    int64_t first = self->capacity - self->get_index;
    if (self->count < first) {
        first = self->count;
    }
    for (int64_t i = 0; i < first; i++) {
        slots[i] = self->slots[self->get_index + i];
    }
    for (int64_t i = first; i < self->count; i++) {
        slots[i] = self->slots[i - first];
    }
    TalMem_Free(self->slots);
    self->slots = slots;
    self->get_index = 0;
    self->put_index = self->count;
    self->capacity = n;
    return true;
}

/* Takes the item reference. */
int ring_store(SimpleQueueObject *self, TalObject *item) {
    if (self->count == self->capacity && !resize_ring(self, self->count * 2)) {
        Tal_DECREF(item);
        TalErr_NoMemory();
        return -1;
    }
    self->slots[self->put_index] = item;
    self->count++;
    self->put_index = (self->put_index + 1) % self->capacity;
    return 0;
}

TalObject *ring_take(SimpleQueueObject *self) {
    if (self->count < self->capacity / 4) {
        (void)resize_ring(self, self->capacity / 2); /* a failed shrink costs only memory */
    }
    TalObject *item = self->slots[self->get_index];
    self->slots[self->get_index] = nullptr;
    self->count--;
    self->get_index = (self->get_index + 1) % self->capacity;
    return item;
}

/* Detaches the ring first, so that an item's destructor that touches the
   queue sees it empty. */
void ring_release(SimpleQueueObject *self) {
    TalObject **slots = self->slots;
    int64_t capacity = self->capacity;
    int64_t index = self->get_index;
    int64_t count = self->count;
    self->slots = nullptr;
    self->put_index = self->get_index = self->count = self->capacity = 0;
    for (int64_t i = 0; i < count; i++) {
        Tal_DECREF(slots[index]);
        index = (index + 1) % capacity;
    }
    TalMem_Free(slots);
}

/* Runs inside the unpark with the parking lot's bucket locked. */
void queue_handoff(void *arg, void *park_arg, int more_waiters) {
    auto *handoff = static_cast<Handoff *>(arg);
    if (park_arg != nullptr) {
        *static_cast<TalObject **>(park_arg) = handoff->item;
        handoff->handed_off = 1;
    } else {
        handoff->handed_off = 0;
    }
    handoff->queue->has_waiters = more_waiters ? 1 : 0;
}

int queue_put(SimpleQueueObject *self, TalObject *item) {
    Handoff handoff = {0, self, Tal_NewRef(item)};
    if (self->has_waiters) {
        _TalParkingLot_Unpark(&self->has_waiters, queue_handoff, &handoff);
    }
    if (handoff.handed_off) {
        return 0;
    }
    return ring_store(self, handoff.item);
}

TalObject *queue_get(SimpleQueueObject *self, QueueState *state, int block, TalObject *timeout_obj) {
    if (!block) {
        if (self->count == 0) {
            TalErr_SetNone(state->EmptyError);
            return nullptr;
        }
        return ring_take(self);
    }
    TalTime_t deadline = 0;
    if (timeout_obj != Tal_None) {
        TalTime_t timeout;
        if (_TalTime_FromSecondsObject(&timeout, timeout_obj, _TalTime_ROUND_CEILING) < 0) {
            return nullptr;
        }
        if (timeout < 0) {
            TalErr_SetString(TalExc_ValueError, "'timeout' must be a non-negative number");
            return nullptr;
        }
        deadline = _TalDeadline_Init(timeout);
    }
    for (;;) {
        if (self->count > 0) {
            return ring_take(self);
        }
        TalTime_t left = -1;
        if (deadline != 0) {
            left = _TalDeadline_Get(deadline);
            if (left < 0) {
                TalErr_SetNone(state->EmptyError);
                return nullptr;
            }
        }
        // A signal that came just before the park would otherwise wait for
        // the next item: the park only notices signals that arrive during it.
        if (TalErr_CheckSignals() < 0) {
            return nullptr;
        }
        if (self->count > 0) {
            continue;  // a handler may have put an item
        }
        self->has_waiters = 1;
        TalObject *item = nullptr;
        uint8_t expected = 1;
        int rc = _TalParkingLot_Park(&self->has_waiters, &expected, 1, left, &item, 1);
        if (rc >= 0) {
            return item; /* handed over by a putter */
        }
        if (rc == -1) {
            continue;
        }
        if (rc == -3) {
            if (Tal_MakePendingCalls() < 0) {
                return nullptr;
            }
            continue;
        }
        TalErr_SetNone(state->EmptyError);
        return nullptr;
    }
}

}  // namespace

/*[parser declaration]
module _queue
class _queue.SimpleQueue "SimpleQueueObject *" ""
[end of parser declaration]*/

#include "clinic/_queuemodule.cpp.h"

/*[parser declaration]
_queue.SimpleQueue.put
    item: object
    block: bool = True
    timeout: object(c_default="Tal_None") = None

Put the item on the queue.

The optional 'block' and 'timeout' arguments are ignored, as this method
never blocks.  They are provided for compatibility with the Queue class.
[end of parser declaration]*/
static TalObject *_queue_SimpleQueue_put_impl(SimpleQueueObject *self, TalObject *item, int Tal_UNUSED(block),
                                              TalObject *Tal_UNUSED(timeout)) {
    if (queue_put(self, item) < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

/*[parser declaration]
_queue.SimpleQueue.put_nowait
    item: object

Put an item into the queue without blocking.

This is exactly equivalent to `put(item)` and is only provided
for compatibility with the Queue class.
[end of parser declaration]*/
static TalObject *_queue_SimpleQueue_put_nowait_impl(SimpleQueueObject *self, TalObject *item) {
    if (queue_put(self, item) < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

/*[parser declaration]
_queue.SimpleQueue.get
    cls: defining_class
    block: bool = True
    timeout: object(c_default="Tal_None") = None

Remove and return an item from the queue.

If optional args 'block' is true and 'timeout' is None (the default),
block if necessary until an item is available. If 'timeout' is
a non-negative number, it blocks at most 'timeout' seconds and raises
the Empty exception if no item was available within that time.
Otherwise ('block' is false), return an item if one is immediately
available, else raise the Empty exception ('timeout' is ignored
in that case).
[end of parser declaration]*/
static TalObject *_queue_SimpleQueue_get_impl(SimpleQueueObject *self, TalTypeObject *cls, int block,
                                              TalObject *timeout) {
    return queue_get(self, queue_state_of_type(cls), block, timeout);
}

/*[parser declaration]
_queue.SimpleQueue.get_nowait
    cls: defining_class

Remove and return an item from the queue without blocking.

Only get an item if one is immediately available. Otherwise
raise the Empty exception.
[end of parser declaration]*/
static TalObject *_queue_SimpleQueue_get_nowait_impl(SimpleQueueObject *self, TalTypeObject *cls) {
    return queue_get(self, queue_state_of_type(cls), 0, Tal_None);
}

/*[parser declaration]
_queue.SimpleQueue.empty -> bool

Return True if the queue is empty, False otherwise (not reliable!).
[end of parser declaration]*/
static int _queue_SimpleQueue_empty_impl(SimpleQueueObject *self) { return self->count == 0; }

/*[parser declaration]
_queue.SimpleQueue.qsize -> Tal_ssize_t

Return the approximate size of the queue (not reliable!).
[end of parser declaration]*/
static Tal_ssize_t _queue_SimpleQueue_qsize_impl(SimpleQueueObject *self) { return (Tal_ssize_t)self->count; }

namespace {
extern TalModuleDef queue_module;
}

static TalObject *simplequeue_new(TalTypeObject *type, TalObject *args, TalObject *kwargs) {
    TalObject *module = TalType_GetModuleByDef(type, &queue_module);
    if (module == nullptr) {
        return nullptr;
    }
    QueueState *state = queue_state(module);
    if ((type == state->SimpleQueueType || type->tp_init == TalBaseObject_Type.tp_init) &&
        (!_TalArg_NoPositional("SimpleQueue", args) || !_TalArg_NoKeywords("SimpleQueue", kwargs))) {
        return nullptr;
    }
    auto alloc = reinterpret_cast<allocfunc>(TalType_GetSlot(type, Tal_tp_alloc));
    auto *self = reinterpret_cast<SimpleQueueObject *>(alloc(type, 0));
    if (self == nullptr) {
        return nullptr;
    }
    self->has_waiters = 0;
    self->put_index = self->get_index = self->count = 0;
    self->capacity = kMinCapacity;
    self->weakreflist = nullptr;
    self->slots = static_cast<TalObject **>(TalMem_Calloc((size_t)kMinCapacity, sizeof(TalObject *)));
    if (self->slots == nullptr) {
        Tal_DECREF(self);
        return TalErr_NoMemory();
    }
    return reinterpret_cast<TalObject *>(self);
}

static int simplequeue_clear(TalObject *op) {
    ring_release(reinterpret_cast<SimpleQueueObject *>(op));
    return 0;
}

static void simplequeue_dealloc(TalObject *op) {
    auto *self = reinterpret_cast<SimpleQueueObject *>(op);
    TalTypeObject *type = Tal_TYPE(op);
    TalObject_GC_UnTrack(op);
    ring_release(self);
    if (self->weakreflist != nullptr) {
        TalObject_ClearWeakRefs(op);
    }
    type->tp_free(op);
    Tal_DECREF(type);
}

static int simplequeue_traverse(TalObject *op, visitproc visit, void *arg) {
    auto *self = reinterpret_cast<SimpleQueueObject *>(op);
    int64_t index = self->get_index;
    for (int64_t i = 0; i < self->count; i++) {
        Tal_VISIT(self->slots[index]);
        index = (index + 1) % self->capacity;
    }
    Tal_VISIT(Tal_TYPE(op));
    return 0;
}

// clang-format off
static TalMethodDef simplequeue_methods[] = {
    _QUEUE_SIMPLEQUEUE_EMPTY_METHODDEF
    _QUEUE_SIMPLEQUEUE_GET_METHODDEF
    _QUEUE_SIMPLEQUEUE_GET_NOWAIT_METHODDEF
    _QUEUE_SIMPLEQUEUE_PUT_METHODDEF
    _QUEUE_SIMPLEQUEUE_PUT_NOWAIT_METHODDEF
    _QUEUE_SIMPLEQUEUE_QSIZE_METHODDEF
    {"__class_getitem__", (TalCFunction)Tal_GenericAlias, METH_O | METH_CLASS,
     "See the description of generic alias types."},
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

static TalMemberDef simplequeue_members[] = {
    {"__weaklistoffset__", Tal_T_TALSSIZET, offsetof(SimpleQueueObject, weakreflist), Tal_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

static TalType_Slot simplequeue_slots[] = {
    {Tal_tp_dealloc, (void *)simplequeue_dealloc},
    {Tal_tp_doc, (void *)"SimpleQueue()\n--\n\nSimple, unbounded, reentrant FIFO queue."},
    {Tal_tp_traverse, (void *)simplequeue_traverse},
    {Tal_tp_clear, (void *)simplequeue_clear},
    {Tal_tp_members, simplequeue_members},
    {Tal_tp_methods, simplequeue_methods},
    {Tal_tp_new, (void *)simplequeue_new},
    {0, nullptr},
};

static TalType_Spec simplequeue_spec = {
    "_queue.SimpleQueue",
    sizeof(SimpleQueueObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE,
    simplequeue_slots,
};

static int queue_exec(TalObject *module) {
    QueueState *state = queue_state(module);
    state->EmptyError = TalErr_NewExceptionWithDoc(
        "_queue.Empty", "Exception raised by Queue.get(block=0)/get_nowait().", nullptr, nullptr);
    if (state->EmptyError == nullptr || TalModule_AddObjectRef(module, "Empty", state->EmptyError) < 0) {
        return -1;
    }
    state->SimpleQueueType =
        reinterpret_cast<TalTypeObject *>(TalType_FromModuleAndSpec(module, &simplequeue_spec, nullptr));
    if (state->SimpleQueueType == nullptr || TalModule_AddType(module, state->SimpleQueueType) < 0) {
        return -1;
    }
    return 0;
}

static int queue_traverse(TalObject *module, visitproc visit, void *arg) {
    QueueState *state = queue_state(module);
    Tal_VISIT(state->SimpleQueueType);
    Tal_VISIT(state->EmptyError);
    return 0;
}

static int queue_clear(TalObject *module) {
    QueueState *state = queue_state(module);
    Tal_CLEAR(state->SimpleQueueType);
    Tal_CLEAR(state->EmptyError);
    return 0;
}

static void queue_free(void *module) { queue_clear(static_cast<TalObject *>(module)); }

static TalModuleDef_Slot queue_module_slots[] = {
    {Tal_mod_exec, reinterpret_cast<void *>(queue_exec)},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

namespace {
TalModuleDef queue_module = {
    TalModuleDef_HEAD_INIT,
    "_queue",
    "Native implementation of the Talvo queue module.\n"
    "This module is an implementation detail, please do not use it directly.",
    sizeof(QueueState),
    nullptr,
    queue_module_slots,
    queue_traverse,
    queue_clear,
    queue_free,
};
}  // namespace

TAL_MODINIT_FUNC TalInit__queue(void) { return TalModuleDef_Init(&queue_module); }
