/* _eventloop: the native futures and tasks of the eventloop package, and
   the bookkeeping every loop relies on: the loop running in this thread,
   the task executing in it, and the registry of live tasks.

   The running loop and current task live in the thread state, so they are
   per thread and shared by every copy of the module. Native tasks link
   themselves into an intrusive list whose sentinel is in the thread state;
   tasks of other kinds go into sets of the module state. Retired await
   iterators are recycled through a free list of the interpreter state.
   Built by Modules/cmake/_eventloop.cmake. */
#include "Tal.h"
#include "internal/state.h"

#include "eventloop_layout.h"

#include <cstddef>
#include <cstdint>

namespace {

enum FutureState : int32_t { STATE_PENDING = 0, STATE_CANCELLED = 1, STATE_FINISHED = 2 };

constexpr Tal_ssize_t future_iter_freelist_max = 255;
constexpr Tal_ssize_t coroutine_type_cache_max = 100;

struct FutureObj {
    TalObject_HEAD
    TalObject *loop;
    TalObject *first_callback;
    TalObject *first_context;
    TalObject *callbacks;
    TalObject *exception;
    TalObject *exception_tb;
    TalObject *result;
    TalObject *source_tb;
    TalObject *cancel_message;
    TalObject *cancelled_error;
    TalObject *awaited_by;
    int32_t state;
    uint8_t is_task;
    uint8_t awaited_by_is_set;
    unsigned log_traceback : 1;
    unsigned blocking : 1;
    unsigned task_must_cancel : 1;
    unsigned task_log_destroy_pending : 1;
};

struct TaskObj {
    FutureObj fut;
    int32_t cancel_requests;
    TalObject *fut_waiter;
    TalObject *coro;
    TalObject *name;
    TalObject *context;
    struct tal_llist_node list_node;
};

struct FutureIterObj {
    TalObject_HEAD
    FutureObj *future;
};

struct StepWrapperObj {
    TalObject_HEAD
    TaskObj *task;
    TalObject *arg;
};

struct ModState {
    TalTypeObject *future_iter_type;
    TalTypeObject *step_wrapper_type;
    TalTypeObject *future_type;
    TalTypeObject *task_type;
    TalObject *eventloop_module;
    TalObject *context_kwnames;
    TalObject *foreign_tasks;
    TalObject *foreign_eager_tasks;
    TalObject *coroutine_type_cache;
    TalObject *get_event_loop_policy;
    TalObject *future_repr;
    TalObject *cancelled_error_type;
    TalObject *invalid_state_error_type;
    TalObject *task_get_stack;
    TalObject *task_print_stack;
    TalObject *task_repr;
    TalObject *iscoroutine;
    TalObject *extract_stack;
    uint64_t task_name_counter;
    const _Tal_EventLoopLayout *layout_record;
};
static_assert(sizeof(ModState) == 20 * 8, "the module state is 20 slots");

/* The record for outside readers, in its own section (see the header). */
__attribute__((section(TAL_EVENTLOOP_LAYOUT_SECTION), used)) const _Tal_EventLoopLayout layout_record = {
    {'t', 'v', 'e', 'v', 'l', 'o', 'o', 'p'},
    TAL_EVENTLOOP_LAYOUT_VERSION,
    TAL_EVENTLOOP_LAYOUT_COUNT,
    {
        sizeof(TaskObj),
        offsetof(TaskObj, name),
        offsetof(TaskObj, fut.awaited_by),
        offsetof(TaskObj, fut.is_task),
        offsetof(TaskObj, fut.awaited_by_is_set),
        offsetof(TaskObj, coro),
        offsetof(TaskObj, list_node),
        sizeof(TalInterpreterState),
        offsetof(TalInterpreterState, eventloop_tasks_head),
        sizeof(TalThreadState),
        offsetof(TalThreadState, eventloop_running_loop),
        offsetof(TalThreadState, eventloop_running_task),
        offsetof(TalThreadState, eventloop_tasks_head),
    },
};
static_assert(sizeof(TaskObj) <= TAL_EVENTLOOP_READER_TASK_MAX, "a task fits the reader's copy");
static_assert(sizeof(TalThreadState) <= TAL_EVENTLOOP_READER_TSTATE_MAX, "a thread state fits the reader's copy");
static_assert(offsetof(TalInterpreterState, eventloop_tasks_head) + sizeof(struct tal_llist_node) <=
                  TAL_EVENTLOOP_READER_INTERP_MAX,
              "the interpreter's task list lies in the reader's copy");
static_assert(offsetof(struct tal_llist_node, next) == 0, "readers follow the next link first");

extern TalModuleDef eventloop_module;

ModState *state_of_module(TalObject *module) { return static_cast<ModState *>(TalModule_GetState(module)); }

ModState *state_of_type(TalTypeObject *type) {
    TalObject *module = TalType_GetModuleByDef(type, &eventloop_module);
    return module != nullptr ? state_of_module(module) : nullptr;
}

ModState *state_of(TalObject *obj) { return state_of_type(Tal_TYPE(obj)); }

TalThreadState *tstate_now() { return TalThreadState_Get(); }

/* ---- thread-state slots ------------------------------------------------ */

TalObject *running_loop() { return tstate_now()->eventloop_running_loop; }  // borrowed

TalObject *current_task_slot() { return tstate_now()->eventloop_running_task; }  // borrowed

/* Stores `task` (new reference taken; None or null empties the slot) and
   hands back the previous task's reference (or null). */
TalObject *swap_current_task(TalObject *task) {
    TalThreadState *ts = tstate_now();
    TalObject *previous = ts->eventloop_running_task;
    ts->eventloop_running_task = (task == nullptr || task == Tal_None) ? nullptr : Tal_NewRef(task);
    return previous;
}

bool is_native_task(ModState *st, TalObject *obj) { return TalObject_TypeCheck(obj, st->task_type); }

bool is_native_future(ModState *st, TalObject *obj) { return TalObject_TypeCheck(obj, st->future_type); }

bool task_linked(TaskObj *task) { return task->list_node.next != nullptr; }

void link_task(TaskObj *task) {
    if (!task_linked(task)) {
        tal_llist_insert_tail(&tstate_now()->eventloop_tasks_head, &task->list_node);
    }
}

void unlink_task(TaskObj *task) {
    if (task_linked(task)) {
        tal_llist_remove(&task->list_node);
    }
}

int check_running_loop(TalObject *loop) {
    if (loop != running_loop()) {
        TalErr_Format(TalExc_RuntimeError, "loop %R is not the running loop", loop);
        return -1;
    }
    return 0;
}

int enter_task(TalObject *loop, TalObject *task) {
    if (check_running_loop(loop) < 0) {
        return -1;
    }
    TalObject *current = current_task_slot();
    if (current != nullptr) {
        TalErr_Format(TalExc_RuntimeError, "Cannot enter into task %R while another task %R is being executed.",
                      task, current);
        return -1;
    }
    Tal_XDECREF(swap_current_task(task));
    return 0;
}

int leave_task(TalObject *loop, TalObject *task) {
    if (check_running_loop(loop) < 0) {
        return -1;
    }
    TalObject *current = current_task_slot();
    if (current == nullptr || current != task) {
        TalErr_Format(TalExc_RuntimeError, "Invalid attempt to leave task %R while task %R is entered.", task,
                      current != nullptr ? current : Tal_None);
        return -1;
    }
    Tal_XDECREF(swap_current_task(nullptr));
    return 0;
}

/* The loop from the policy, for code outside a running loop. */
TalObject *policy_event_loop(ModState *st) {
    TalObject *policy = TalObject_CallNoArgs(st->get_event_loop_policy);
    if (policy == nullptr) {
        return nullptr;
    }
    TalObject *loop = TalObject_CallMethod(policy, "get_event_loop", nullptr);
    Tal_DECREF(policy);
    return loop;
}

/* ---- futures: core operations ----------------------------------------- */

TalObject *as_obj(void *p) { return static_cast<TalObject *>(p); }

int future_require_init(FutureObj *fut, TalObject *error_type) {
    if (fut->loop == nullptr) {
        TalErr_SetString(error_type, "Future object is not initialized.");
        return -1;
    }
    return 0;
}

/* loop.call_soon(callback, arg, context=context); the keyword is left out
   when there is no context. */
int call_soon(ModState *st, TalObject *loop, TalObject *callback, TalObject *arg, TalObject *context) {
    TalObject *name = TalUnicode_InternFromString("call_soon");
    if (name == nullptr) {
        return -1;
    }
    /* loop, callback, [arg], [context=] */
    TalObject *args[4] = {loop, callback, nullptr, nullptr};
    size_t nargs = 2;
    if (arg != nullptr) {
        args[nargs++] = arg;
    }
    TalObject *kwnames = nullptr;
    if (context != nullptr) {
        args[nargs] = context;
        kwnames = st->context_kwnames;
    }
    TalObject *res = TalObject_VectorcallMethod(name, args, nargs, kwnames);
    Tal_DECREF(name);
    if (res == nullptr) {
        return -1;
    }
    Tal_DECREF(res);
    return 0;
}

int schedule_callbacks(ModState *st, FutureObj *fut) {
    if (is_native_task(st, as_obj(fut))) {
        unlink_task(reinterpret_cast<TaskObj *>(fut));
    }
    if (fut->first_callback != nullptr) {
        TalObject *callback = fut->first_callback;
        TalObject *context = fut->first_context;
        fut->first_callback = nullptr;
        fut->first_context = nullptr;
        int rc = call_soon(st, fut->loop, callback, as_obj(fut), context);
        Tal_DECREF(callback);
        Tal_XDECREF(context);
        if (rc < 0) {
            Tal_CLEAR(fut->callbacks);
            return -1;
        }
    }
    if (fut->callbacks == nullptr) {
        return 0;
    }
    TalObject *list = fut->callbacks;
    fut->callbacks = nullptr;
    for (Tal_ssize_t i = 0; i < TalList_GET_SIZE(list); i++) {
        TalObject *entry = TalList_GET_ITEM(list, i);
        Tal_INCREF(entry);
        int rc = call_soon(st, fut->loop, TalTuple_GET_ITEM(entry, 0), as_obj(fut), TalTuple_GET_ITEM(entry, 1));
        Tal_DECREF(entry);
        if (rc < 0) {
            Tal_DECREF(list);
            return -1;
        }
    }
    Tal_DECREF(list);
    return 0;
}

void future_clear_fields(FutureObj *fut) {
    Tal_CLEAR(fut->loop);
    Tal_CLEAR(fut->first_callback);
    Tal_CLEAR(fut->first_context);
    Tal_CLEAR(fut->callbacks);
    Tal_CLEAR(fut->exception);
    Tal_CLEAR(fut->exception_tb);
    Tal_CLEAR(fut->result);
    Tal_CLEAR(fut->source_tb);
    Tal_CLEAR(fut->cancel_message);
    Tal_CLEAR(fut->cancelled_error);
    Tal_CLEAR(fut->awaited_by);
    fut->awaited_by_is_set = 0;
}

int future_init(ModState *st, FutureObj *fut, TalObject *loop) {
    future_clear_fields(fut);
    fut->state = STATE_PENDING;
    fut->is_task = 0;
    fut->log_traceback = 0;
    fut->blocking = 0;
    if (loop == nullptr || loop == Tal_None) {
        loop = running_loop();
        loop = loop != nullptr ? Tal_NewRef(loop) : policy_event_loop(st);
        if (loop == nullptr) {
            return -1;
        }
    } else {
        Tal_INCREF(loop);
    }
    fut->loop = loop;
    TalObject *debug = TalObject_CallMethod(loop, "get_debug", nullptr);
    if (debug == nullptr) {
        return -1;
    }
    int is_debug = TalObject_IsTrue(debug);
    Tal_DECREF(debug);
    if (is_debug < 0) {
        return -1;
    }
    if (is_debug && !_Tal_IsInterpreterFinalizing(TalInterpreterState_Get())) {
        TalObject *stack = TalObject_CallNoArgs(st->extract_stack);
        if (stack == nullptr) {
            return -1;
        }
        Tal_XSETREF(fut->source_tb, stack);
    }
    return 0;
}

TalObject *make_cancelled_error(ModState *st, FutureObj *fut) {
    if (fut->cancelled_error != nullptr) {
        TalObject *exc = fut->cancelled_error;
        fut->cancelled_error = nullptr;
        return exc;
    }
    if (fut->cancel_message == nullptr || fut->cancel_message == Tal_None) {
        return TalObject_CallNoArgs(st->cancelled_error_type);
    }
    return TalObject_CallOneArg(st->cancelled_error_type, fut->cancel_message);
}

void raise_cancelled_error(ModState *st, FutureObj *fut) {
    TalObject *exc = make_cancelled_error(st, fut);
    if (exc != nullptr) {
        TalErr_SetObject(st->cancelled_error_type, exc);
        Tal_DECREF(exc);
    }
}

/* What result() and exception() check first: 0 once the future is
   finished, which stops its traceback being logged; -1 with an exception
   set while it is cancelled or not_set while it is still pending. */
int future_require_finished(ModState *st, FutureObj *fut, const char *not_set) {
    if (future_require_init(fut, st->invalid_state_error_type) < 0) {
        return -1;
    }
    if (fut->state == STATE_CANCELLED) {
        raise_cancelled_error(st, fut);
        return -1;
    }
    if (fut->state != STATE_FINISHED) {
        TalErr_SetString(st->invalid_state_error_type, not_set);
        return -1;
    }
    fut->log_traceback = 0;
    return 0;
}

/* result(): the value, or null with the future's outcome raised. */
TalObject *future_get_result(ModState *st, FutureObj *fut) {
    if (future_require_finished(st, fut, "Result is not set.") < 0) {
        return nullptr;
    }
    if (fut->exception != nullptr) {
        TalObject *exc = Tal_NewRef(fut->exception);
        TalObject *tb = fut->exception_tb != nullptr ? fut->exception_tb : Tal_None;
        if (TalException_SetTraceback(exc, tb) < 0) {
            Tal_DECREF(exc);
            return nullptr;
        }
        Tal_CLEAR(fut->exception_tb);
        TalErr_SetRaisedException(exc);
        return nullptr;
    }
    return Tal_NewRef(fut->result);
}

TalObject *future_set_result(ModState *st, FutureObj *fut, TalObject *result) {
    if (future_require_init(fut, TalExc_RuntimeError) < 0) {
        return nullptr;
    }
    if (fut->state != STATE_PENDING) {
        TalErr_SetString(st->invalid_state_error_type, "invalid state");
        return nullptr;
    }
    Tal_XSETREF(fut->result, Tal_NewRef(result));
    fut->state = STATE_FINISHED;
    if (schedule_callbacks(st, fut) < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

TalObject *future_set_exception(ModState *st, FutureObj *fut, TalObject *exc) {
    if (future_require_init(fut, TalExc_RuntimeError) < 0) {
        return nullptr;
    }
    if (fut->state != STATE_PENDING) {
        TalErr_SetString(st->invalid_state_error_type, "invalid state");
        return nullptr;
    }
    TalObject *value;
    if (TalExceptionClass_Check(exc)) {
        value = TalObject_CallNoArgs(exc);
        if (value == nullptr) {
            return nullptr;
        }
        if (fut->state != STATE_PENDING) {
            Tal_DECREF(value);
            TalErr_SetString(st->invalid_state_error_type, "invalid state");
            return nullptr;
        }
    } else {
        value = Tal_NewRef(exc);
    }
    if (!TalExceptionInstance_Check(value)) {
        Tal_DECREF(value);
        TalErr_SetString(TalExc_TypeError, "invalid exception object");
        return nullptr;
    }
    if (TalErr_GivenExceptionMatches(value, TalExc_StopIteration)) {
        TalObject *wrapped = TalObject_CallFunction(
            TalExc_RuntimeError, "s",
            "StopIteration interacts badly with generators and cannot be raised into a Future");
        if (wrapped == nullptr) {
            Tal_DECREF(value);
            return nullptr;
        }
        TalException_SetCause(wrapped, Tal_NewRef(value));
        TalException_SetContext(wrapped, value);
        value = wrapped;
    }
    Tal_XSETREF(fut->exception, value);
    Tal_XSETREF(fut->exception_tb, TalException_GetTraceback(value));
    fut->state = STATE_FINISHED;
    if (schedule_callbacks(st, fut) < 0) {
        return nullptr;
    }
    fut->log_traceback = 1;
    Tal_RETURN_NONE;
}

TalObject *future_cancel(ModState *st, FutureObj *fut, TalObject *msg) {
    fut->log_traceback = 0;
    if (fut->state != STATE_PENDING) {
        Tal_RETURN_FALSE;
    }
    fut->state = STATE_CANCELLED;
    Tal_XSETREF(fut->cancel_message, Tal_XNewRef(msg));
    if (schedule_callbacks(st, fut) < 0) {
        return nullptr;
    }
    Tal_RETURN_TRUE;
}

/* Context: an explicit value (None included) as given. */
int future_add_done_callback(ModState *st, FutureObj *fut, TalObject *fn, TalObject *context) {
    if (fut->loop == nullptr) {
        TalErr_SetString(TalExc_RuntimeError, "uninitialized Future object");
        return -1;
    }
    if (fut->state != STATE_PENDING) {
        return call_soon(st, fut->loop, fn, as_obj(fut), context);
    }
    if (fut->first_callback == nullptr && fut->callbacks == nullptr) {
        fut->first_callback = Tal_NewRef(fn);
        fut->first_context = Tal_XNewRef(context);
        return 0;
    }
    TalObject *entry = TalTuple_Pack(2, fn, context != nullptr ? context : Tal_None);
    if (entry == nullptr) {
        return -1;
    }
    if (fut->callbacks == nullptr) {
        fut->callbacks = TalList_New(1);
        if (fut->callbacks == nullptr) {
            Tal_DECREF(entry);
            return -1;
        }
        TalList_SET_ITEM(fut->callbacks, 0, entry);
        return 0;
    }
    int rc = TalList_Append(fut->callbacks, entry);
    Tal_DECREF(entry);
    return rc;
}

/* get_loop() of native futures, else get_loop() or _loop of the object. */
TalObject *get_future_loop(ModState *st, TalObject *fut) {
    if (Tal_IS_TYPE(fut, st->future_type) || Tal_IS_TYPE(fut, st->task_type)) {
        TalObject *loop = reinterpret_cast<FutureObj *>(fut)->loop;
        return Tal_NewRef(loop != nullptr ? loop : Tal_None);
    }
    TalObject *getter = nullptr;
    if (TalObject_GetOptionalAttrString(fut, "get_loop", &getter) < 0) {
        return nullptr;
    }
    if (getter != nullptr) {
        TalObject *loop = TalObject_CallNoArgs(getter);
        Tal_DECREF(getter);
        return loop;
    }
    return TalObject_GetAttrString(fut, "_loop");
}

void awaited_by_add(FutureObj *fut, TalObject *waiter, int *rc) {
    *rc = 0;
    if (fut->awaited_by == nullptr) {
        fut->awaited_by = Tal_NewRef(waiter);
        return;
    }
    if (fut->awaited_by_is_set) {
        *rc = TalSet_Add(fut->awaited_by, waiter);
        return;
    }
    TalObject *set = TalSet_New(nullptr);
    if (set == nullptr || TalSet_Add(set, waiter) < 0 || TalSet_Add(set, fut->awaited_by) < 0) {
        Tal_XDECREF(set);
        *rc = -1;
        return;
    }
    Tal_SETREF(fut->awaited_by, set);
    fut->awaited_by_is_set = 1;
}

int future_awaited_by_add(ModState *st, TalObject *fut, TalObject *waiter) {
    if (!is_native_future(st, fut) || !is_native_future(st, waiter)) {
        return 0;
    }
    int rc;
    awaited_by_add(reinterpret_cast<FutureObj *>(fut), waiter, &rc);
    return rc;
}

int future_awaited_by_discard(ModState *st, TalObject *fut_obj, TalObject *waiter) {
    if (!is_native_future(st, fut_obj) || !is_native_future(st, waiter)) {
        return 0;
    }
    auto *fut = reinterpret_cast<FutureObj *>(fut_obj);
    if (fut->awaited_by == nullptr) {
        return 0;
    }
    if (fut->awaited_by_is_set) {
        return TalSet_Discard(fut->awaited_by, waiter) < 0 ? -1 : 0;
    }
    if (fut->awaited_by == waiter) {
        Tal_CLEAR(fut->awaited_by);
    }
    return 0;
}

/* Calls loop.call_exception_handler(context); a failure is reported as
   unraisable. The pending exception is kept across the call. */
void call_exception_handler(TalObject *loop, TalObject *context) {
    TalObject *handler = TalObject_GetAttrString(loop, "call_exception_handler");
    if (handler == nullptr) {
        TalErr_Clear();
        return;
    }
    TalObject *res = TalObject_CallOneArg(handler, context);
    if (res == nullptr) {
        TalErr_FormatUnraisable("Exception ignored while calling eventloop function %R", handler);
    }
    Tal_XDECREF(res);
    Tal_DECREF(handler);
}

void future_report_unretrieved(FutureObj *fut) {
    if (!fut->log_traceback || fut->loop == nullptr) {
        return;
    }
    fut->log_traceback = 0;
    TalObject *saved = TalErr_GetRaisedException();
    TalObject *context = TalDict_New();
    TalObject *message = TalUnicode_FromFormat("%s exception was never retrieved", _TalType_Name(Tal_TYPE(fut)));
    if (context != nullptr && message != nullptr && TalDict_SetItemString(context, "message", message) == 0 &&
        TalDict_SetItemString(context, "exception", fut->exception != nullptr ? fut->exception : Tal_None) == 0 &&
        TalDict_SetItemString(context, "future", as_obj(fut)) == 0 &&
        (fut->source_tb == nullptr || TalDict_SetItemString(context, "source_traceback", fut->source_tb) == 0)) {
        call_exception_handler(fut->loop, context);
    }
    TalErr_Clear();
    Tal_XDECREF(message);
    Tal_XDECREF(context);
    TalErr_SetRaisedException(saved);
}

void future_finalize(TalObject *self) { future_report_unretrieved(reinterpret_cast<FutureObj *>(self)); }

}  // namespace

/*[parser declaration]
module _eventloop
class _eventloop.Future "FutureObj *" ""
class _eventloop.Task "TaskObj *" ""
class _eventloop.FutureIter "FutureIterObj *" ""
[end of parser declaration]*/

#include "clinic/module.cpp.h"

/* ---- Future methods ----------------------------------------------------- */

/*[parser declaration]
_eventloop.Future.__init__
    *
    loop: object = None

Future(*, loop=None)

This class is *almost* compatible with the futures of the
concurrent-futures package.

    Differences:

    - result() and exception() do not take a timeout argument and
      raise an exception when the future isn't done yet.

    - Callbacks registered with add_done_callback() are always called
      via the event loop's call_soon_threadsafe().

    - This class is not compatible with the wait() and as_completed()
      methods of the concurrent-futures package.
[end of parser declaration]*/
static int _eventloop_Future_init_impl(FutureObj *self, TalObject *loop) {
    ModState *st = state_of(as_obj(self));
    return st != nullptr ? future_init(st, self, loop) : -1;
}

/*[parser declaration]
_eventloop.Future.result
Return the result this future represents.

If the future has been cancelled, raises CancelledError.  If the
future's result isn't yet available, raises InvalidStateError.  If
the future is done and has an exception set, this exception is raised.
[end of parser declaration]*/
static TalObject *_eventloop_Future_result_impl(FutureObj *self) {
    ModState *st = state_of(as_obj(self));
    return st != nullptr ? future_get_result(st, self) : nullptr;
}

/*[parser declaration]
_eventloop.Future.exception
    cls: defining_class
    /
Return the exception that was set on this future.

The exception (or None if no exception was set) is returned only if
the future is done.  If the future has been cancelled, raises
CancelledError.  If the future isn't done yet, raises
InvalidStateError.
[end of parser declaration]*/
static TalObject *_eventloop_Future_exception_impl(FutureObj *self, TalTypeObject *cls) {
    ModState *st = static_cast<ModState *>(TalType_GetModuleState(cls));
    if (future_require_finished(st, self, "Exception is not set.") < 0) {
        return nullptr;
    }
    return Tal_NewRef(self->exception != nullptr ? self->exception : Tal_None);
}

/*[parser declaration]
_eventloop.Future.set_result
    cls: defining_class
    result: object
    /
Mark the future done and set its result.

If the future is already done when this method is called, raises
InvalidStateError.
[end of parser declaration]*/
static TalObject *_eventloop_Future_set_result_impl(FutureObj *self, TalTypeObject *cls, TalObject *result) {
    return future_set_result(static_cast<ModState *>(TalType_GetModuleState(cls)), self, result);
}

/*[parser declaration]
_eventloop.Future.set_exception
    cls: defining_class
    exception: object
    /
Mark the future done and set an exception.

If the future is already done when this method is called, raises
InvalidStateError.
[end of parser declaration]*/
static TalObject *_eventloop_Future_set_exception_impl(FutureObj *self, TalTypeObject *cls, TalObject *exception) {
    return future_set_exception(static_cast<ModState *>(TalType_GetModuleState(cls)), self, exception);
}

/*[parser declaration]
_eventloop.Future.add_done_callback
    cls: defining_class
    fn: object
    /
    *
    context: object = NULL
Add a callback to be run when the future becomes done.

The callback is called with a single argument - the future object. If
the future is already done when this is called, the callback is
scheduled with call_soon.
[end of parser declaration]*/
static TalObject *_eventloop_Future_add_done_callback_impl(FutureObj *self, TalTypeObject *cls, TalObject *fn,
                                                           TalObject *context) {
    ModState *st = static_cast<ModState *>(TalType_GetModuleState(cls));
    TalObject *ctx = context != nullptr ? Tal_NewRef(context) : TalContext_CopyCurrent();
    if (ctx == nullptr) {
        return nullptr;
    }
    int rc = future_add_done_callback(st, self, fn, ctx);
    Tal_DECREF(ctx);
    if (rc < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

/*[parser declaration]
_eventloop.Future.remove_done_callback
    cls: defining_class
    fn: object
    /
Remove all instances of a callback from the "call when done" list.

Returns the number of callbacks removed.
[end of parser declaration]*/
static TalObject *_eventloop_Future_remove_done_callback_impl(FutureObj *self, TalTypeObject *cls, TalObject *fn) {
    (void)cls;
    if (future_require_init(self, TalExc_RuntimeError) < 0) {
        return nullptr;
    }
    Tal_ssize_t cleared = 0;
    if (self->first_callback != nullptr) {
        TalObject *first = Tal_NewRef(self->first_callback);
        int eq = TalObject_RichCompareBool(first, fn, Tal_EQ);
        Tal_DECREF(first);
        if (eq < 0) {
            return nullptr;
        }
        if (eq > 0) {
            Tal_CLEAR(self->first_callback);
            Tal_CLEAR(self->first_context);
            cleared = 1;
        }
    }
    if (self->callbacks == nullptr) {
        return TalLong_FromSsize_t(cleared);
    }
    Tal_ssize_t len = TalList_GET_SIZE(self->callbacks);
    if (len == 0) {
        Tal_CLEAR(self->callbacks);
        return TalLong_FromSsize_t(cleared);
    }
    if (len == 1) {
        TalObject *entry = Tal_NewRef(TalList_GET_ITEM(self->callbacks, 0));
        int eq = TalObject_RichCompareBool(TalTuple_GET_ITEM(entry, 0), fn, Tal_EQ);
        Tal_DECREF(entry);
        if (eq < 0) {
            return nullptr;
        }
        if (eq > 0) {
            Tal_CLEAR(self->callbacks);
            cleared++;
        }
        return TalLong_FromSsize_t(cleared);
    }
    TalObject *kept = TalList_New(len);
    if (kept == nullptr) {
        return nullptr;
    }
    Tal_ssize_t j = 0;
    for (Tal_ssize_t i = 0; self->callbacks != nullptr && i < TalList_GET_SIZE(self->callbacks); i++) {
        TalObject *entry = Tal_NewRef(TalList_GET_ITEM(self->callbacks, i));
        int eq = TalObject_RichCompareBool(TalTuple_GET_ITEM(entry, 0), fn, Tal_EQ);
        if (eq < 0) {
            Tal_DECREF(entry);
            Tal_DECREF(kept);
            return nullptr;
        }
        if (eq > 0) {
            Tal_DECREF(entry);
            continue;
        }
        if (j < len) {
            TalList_SET_ITEM(kept, j, entry);
        } else {
            int rc = TalList_Append(kept, entry);
            Tal_DECREF(entry);
            if (rc < 0) {
                Tal_DECREF(kept);
                return nullptr;
            }
        }
        j++;
    }
    /* Unfilled places of `kept` are null: trim it to the retained entries. */
    if (j < len) {
        Tal_SET_SIZE(kept, j);
    }
    if (self->callbacks == nullptr || j == 0) {
        Tal_CLEAR(self->callbacks);
        Tal_DECREF(kept);
        return TalLong_FromSsize_t(len + cleared);
    }
    Tal_ssize_t stored = TalList_GET_SIZE(self->callbacks);
    if (j != stored) {
        if (TalList_SetSlice(self->callbacks, 0, stored, kept) < 0) {
            Tal_DECREF(kept);
            return nullptr;
        }
    }
    Tal_DECREF(kept);
    return TalLong_FromSsize_t(cleared + stored - j);
}

/*[parser declaration]
_eventloop.Future.cancel
    cls: defining_class
    /
    msg: object = None
Cancel the future and schedule callbacks.

If the future is already done or cancelled, return False.  Otherwise,
change the future's state to cancelled, schedule the callbacks and
return True.
[end of parser declaration]*/
static TalObject *_eventloop_Future_cancel_impl(FutureObj *self, TalTypeObject *cls, TalObject *msg) {
    if (future_require_init(self, TalExc_RuntimeError) < 0) {
        return nullptr;
    }
    return future_cancel(static_cast<ModState *>(TalType_GetModuleState(cls)), self, msg);
}

/*[parser declaration]
_eventloop.Future.cancelled
Return True if the future was cancelled.
[end of parser declaration]*/
static TalObject *_eventloop_Future_cancelled_impl(FutureObj *self) {
    return TalBool_FromLong(self->loop != nullptr && self->state == STATE_CANCELLED);
}

/*[parser declaration]
_eventloop.Future.done
Return True if the future is done.

Done means either that a result / exception are available, or that the
future was cancelled.
[end of parser declaration]*/
static TalObject *_eventloop_Future_done_impl(FutureObj *self) {
    return TalBool_FromLong(self->loop != nullptr && self->state != STATE_PENDING);
}

/*[parser declaration]
_eventloop.Future.get_loop
    cls: defining_class
    /
Return the event loop the Future is bound to.
[end of parser declaration]*/
static TalObject *_eventloop_Future_get_loop_impl(FutureObj *self, TalTypeObject *cls) {
    (void)cls;
    if (future_require_init(self, TalExc_RuntimeError) < 0) {
        return nullptr;
    }
    return Tal_NewRef(self->loop);
}

/*[parser declaration]
_eventloop.Future._make_cancelled_error
Create the CancelledError to raise if the Future is cancelled.

This should only be called once when handling a cancellation since
it erases the context exception value.
[end of parser declaration]*/
static TalObject *_eventloop_Future__make_cancelled_error_impl(FutureObj *self) {
    ModState *st = state_of(as_obj(self));
    return st != nullptr ? make_cancelled_error(st, self) : nullptr;
}

namespace {

/* ---- Future attributes -------------------------------------------------- */

/* The truth of a value assigned to a flag attribute; -1 with an exception
   set when it is deleted or its truth cannot be told. */
int flag_attribute_truth(TalObject *value) {
    if (value == nullptr) {
        TalErr_SetString(TalExc_AttributeError, "cannot delete attribute");
        return -1;
    }
    return TalObject_IsTrue(value);
}

TalObject *fut_get_state(TalObject *self, void *) {
    auto *fut = reinterpret_cast<FutureObj *>(self);
    if (future_require_init(fut, TalExc_RuntimeError) < 0) {
        return nullptr;
    }
    static const char *const names[] = {"PENDING", "CANCELLED", "FINISHED"};
    return TalUnicode_InternFromString(names[fut->state]);
}

TalObject *fut_get_blocking(TalObject *self, void *) {
    auto *fut = reinterpret_cast<FutureObj *>(self);
    return TalBool_FromLong(fut->loop != nullptr && fut->blocking);
}

int fut_set_blocking(TalObject *self, TalObject *value, void *) {
    auto *fut = reinterpret_cast<FutureObj *>(self);
    if (future_require_init(fut, TalExc_RuntimeError) < 0) {
        return -1;
    }
    int truth = flag_attribute_truth(value);
    if (truth < 0) {
        return -1;
    }
    fut->blocking = truth ? 1 : 0;
    return 0;
}

TalObject *fut_get_loop(TalObject *self, void *) {
    TalObject *loop = reinterpret_cast<FutureObj *>(self)->loop;
    return Tal_NewRef(loop != nullptr ? loop : Tal_None);
}

TalObject *fut_get_callbacks(TalObject *self, void *) {
    auto *fut = reinterpret_cast<FutureObj *>(self);
    if (future_require_init(fut, TalExc_RuntimeError) < 0) {
        return nullptr;
    }
    Tal_ssize_t more = fut->callbacks != nullptr ? TalList_GET_SIZE(fut->callbacks) : 0;
    if (fut->first_callback == nullptr && more == 0) {
        Tal_RETURN_NONE;
    }
    TalObject *list = TalList_New(0);
    if (list == nullptr) {
        return nullptr;
    }
    if (fut->first_callback != nullptr) {
        TalObject *entry =
            TalTuple_Pack(2, fut->first_callback, fut->first_context != nullptr ? fut->first_context : Tal_None);
        if (entry == nullptr || TalList_Append(list, entry) < 0) {
            Tal_XDECREF(entry);
            Tal_DECREF(list);
            return nullptr;
        }
        Tal_DECREF(entry);
    }
    for (Tal_ssize_t i = 0; fut->callbacks != nullptr && i < TalList_GET_SIZE(fut->callbacks); i++) {
        if (TalList_Append(list, TalList_GET_ITEM(fut->callbacks, i)) < 0) {
            Tal_DECREF(list);
            return nullptr;
        }
    }
    return list;
}

TalObject *fut_get_result(TalObject *self, void *) {
    auto *fut = reinterpret_cast<FutureObj *>(self);
    if (future_require_init(fut, TalExc_RuntimeError) < 0) {
        return nullptr;
    }
    return Tal_NewRef(fut->result != nullptr ? fut->result : Tal_None);
}

TalObject *fut_get_exception(TalObject *self, void *) {
    auto *fut = reinterpret_cast<FutureObj *>(self);
    if (future_require_init(fut, TalExc_RuntimeError) < 0) {
        return nullptr;
    }
    return Tal_NewRef(fut->exception != nullptr ? fut->exception : Tal_None);
}

TalObject *fut_get_log_traceback(TalObject *self, void *) {
    auto *fut = reinterpret_cast<FutureObj *>(self);
    if (future_require_init(fut, TalExc_RuntimeError) < 0) {
        return nullptr;
    }
    return TalBool_FromLong(fut->log_traceback);
}

int fut_set_log_traceback(TalObject *self, TalObject *value, void *) {
    auto *fut = reinterpret_cast<FutureObj *>(self);
    int truth = flag_attribute_truth(value);
    if (truth < 0) {
        return -1;
    }
    if (truth) {
        TalErr_SetString(TalExc_ValueError, "_log_traceback can only be set to False");
        return -1;
    }
    fut->log_traceback = 0;
    return 0;
}

TalObject *fut_get_source_traceback(TalObject *self, void *) {
    TalObject *tb = reinterpret_cast<FutureObj *>(self)->source_tb;
    return Tal_NewRef(tb != nullptr ? tb : Tal_None);
}

TalObject *fut_get_cancel_message(TalObject *self, void *) {
    TalObject *msg = reinterpret_cast<FutureObj *>(self)->cancel_message;
    return Tal_NewRef(msg != nullptr ? msg : Tal_None);
}

int fut_set_cancel_message(TalObject *self, TalObject *value, void *) {
    if (value == nullptr) {
        TalErr_SetString(TalExc_AttributeError, "cannot delete attribute");
        return -1;
    }
    Tal_XSETREF(reinterpret_cast<FutureObj *>(self)->cancel_message, Tal_NewRef(value));
    return 0;
}

TalObject *fut_get_awaited_by(TalObject *self, void *) {
    auto *fut = reinterpret_cast<FutureObj *>(self);
    if (fut->awaited_by == nullptr) {
        Tal_RETURN_NONE;
    }
    if (fut->awaited_by_is_set) {
        return TalFrozenSet_New(fut->awaited_by);
    }
    TalObject *one = TalTuple_Pack(1, fut->awaited_by);
    if (one == nullptr) {
        return nullptr;
    }
    TalObject *set = TalFrozenSet_New(one);
    Tal_DECREF(one);
    return set;
}

TalGetSetDef future_getset[] = {
    {"_state", fut_get_state, nullptr, nullptr, nullptr},
    {"_eventloop_future_blocking", fut_get_blocking, fut_set_blocking, nullptr, nullptr},
    {"_loop", fut_get_loop, nullptr, nullptr, nullptr},
    {"_callbacks", fut_get_callbacks, nullptr, nullptr, nullptr},
    {"_result", fut_get_result, nullptr, nullptr, nullptr},
    {"_exception", fut_get_exception, nullptr, nullptr, nullptr},
    {"_log_traceback", fut_get_log_traceback, fut_set_log_traceback, nullptr, nullptr},
    {"_source_traceback", fut_get_source_traceback, nullptr, nullptr, nullptr},
    {"_cancel_message", fut_get_cancel_message, fut_set_cancel_message, nullptr, nullptr},
    {"_eventloop_awaited_by", fut_get_awaited_by, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

/* ---- Future type slots ------------------------------------------------- */

TalObject *future_repr(TalObject *self) {
    auto *fut = reinterpret_cast<FutureObj *>(self);
    if (future_require_init(fut, TalExc_RuntimeError) < 0) {
        return nullptr;
    }
    ModState *st = state_of(self);
    return st != nullptr ? TalObject_CallOneArg(st->future_repr, self) : nullptr;
}

int future_traverse_fields(FutureObj *fut, visitproc visit, void *arg) {
    Tal_VISIT(fut->loop);
    Tal_VISIT(fut->first_callback);
    Tal_VISIT(fut->first_context);
    Tal_VISIT(fut->callbacks);
    Tal_VISIT(fut->exception);
    Tal_VISIT(fut->exception_tb);
    Tal_VISIT(fut->result);
    Tal_VISIT(fut->source_tb);
    Tal_VISIT(fut->cancel_message);
    Tal_VISIT(fut->cancelled_error);
    Tal_VISIT(fut->awaited_by);
    return TalObject_VisitManagedDict(as_obj(fut), visit, arg);
}

int future_traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(Tal_TYPE(self));
    return future_traverse_fields(reinterpret_cast<FutureObj *>(self), visit, arg);
}

int future_clear(TalObject *self) {
    future_clear_fields(reinterpret_cast<FutureObj *>(self));
    TalObject_ClearManagedDict(self);
    return 0;
}

void future_dealloc(TalObject *self) {
    if (TalObject_CallFinalizerFromDealloc(self) < 0) {
        return;
    }
    TalTypeObject *type = Tal_TYPE(self);
    TalObject_GC_UnTrack(self);
    TalObject_ClearWeakRefs(self);
    future_clear(self);
    type->tp_free(self);
    Tal_DECREF(type);
}

TalObject *future_new_iter(TalObject *self);

/* ---- FutureIter -------------------------------------------------------- */

TalObject *future_new_iter(TalObject *self) {
    auto *fut = reinterpret_cast<FutureObj *>(self);
    if (future_require_init(fut, TalExc_RuntimeError) < 0) {
        return nullptr;
    }
    ModState *st = state_of(self);
    if (st == nullptr) {
        return nullptr;
    }
    TalInterpreterState *interp = TalInterpreterState_Get();
    FutureIterObj *it;
    if (interp->eventloop_future_iter_freelist != nullptr) {
        it = static_cast<FutureIterObj *>(interp->eventloop_future_iter_freelist);
        interp->eventloop_future_iter_freelist = *reinterpret_cast<void **>(it);
        interp->eventloop_future_iter_count--;
        /* The first word held the link; the retired object kept its type. */
        _Tal_NewReference(as_obj(it));
    } else {
        it = TalObject_GC_New(FutureIterObj, st->future_iter_type);
        if (it == nullptr) {
            return nullptr;
        }
    }
    it->future = reinterpret_cast<FutureObj *>(Tal_NewRef(self));
    TalObject_GC_Track(it);
    return as_obj(it);
}

void future_iter_dealloc(TalObject *self) {
    auto *it = reinterpret_cast<FutureIterObj *>(self);
    TalObject_GC_UnTrack(self);
    Tal_CLEAR(it->future);
    TalInterpreterState *interp = TalInterpreterState_Get();
    if (interp->eventloop_future_iter_count < future_iter_freelist_max) {
        *reinterpret_cast<void **>(it) = interp->eventloop_future_iter_freelist;
        interp->eventloop_future_iter_freelist = it;
        interp->eventloop_future_iter_count++;
        return;
    }
    TalTypeObject *type = Tal_TYPE(self);
    TalObject_GC_Del(self);
    Tal_DECREF(type);
}

int future_iter_traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(Tal_TYPE(self));
    Tal_VISIT(reinterpret_cast<FutureIterObj *>(self)->future);
    return 0;
}

int future_iter_clear(TalObject *self) {
    Tal_CLEAR(reinterpret_cast<FutureIterObj *>(self)->future);
    return 0;
}

/* One step: "next" with the future while it is pending, "return" with its
   result once done. A released future (after close or throw) ends. */
TalSendResult future_iter_step(FutureIterObj *it, TalObject **result) {
    FutureObj *fut = it->future;
    if (fut == nullptr) {
        *result = Tal_NewRef(Tal_None);
        return TALGEN_RETURN;
    }
    if (fut->state == STATE_PENDING) {
        if (fut->blocking) {
            TalErr_SetString(TalExc_RuntimeError, "await wasn't used with future");
            *result = nullptr;
            return TALGEN_ERROR;
        }
        fut->blocking = 1;
        *result = Tal_NewRef(fut);
        return TALGEN_NEXT;
    }
    ModState *st = state_of(as_obj(fut));
    *result = st != nullptr ? future_get_result(st, fut) : nullptr;
    return *result != nullptr ? TALGEN_RETURN : TALGEN_ERROR;
}

TalSendResult future_iter_am_send(TalObject *self, TalObject *arg, TalObject **result) {
    (void)arg;
    return future_iter_step(reinterpret_cast<FutureIterObj *>(self), result);
}

TalObject *future_iter_deliver(FutureIterObj *it) {
    TalObject *result;
    TalSendResult rc = future_iter_step(it, &result);
    if (rc == TALGEN_NEXT) {
        return result;
    }
    if (rc == TALGEN_RETURN) {
        _TalGen_SetStopIterationValue(result);
        Tal_DECREF(result);
    }
    return nullptr;
}

TalObject *future_iter_iternext(TalObject *self) {
    return future_iter_deliver(reinterpret_cast<FutureIterObj *>(self));
}

}  // namespace

/*[parser declaration]
_eventloop.FutureIter.send
    value: object
    /
Send a value into the iterator; the value is ignored.
[end of parser declaration]*/
static TalObject *_eventloop_FutureIter_send_impl(FutureIterObj *self, TalObject *value) {
    (void)value;
    return future_iter_deliver(self);
}

/*[parser declaration]
_eventloop.FutureIter.throw
    typ: object
    val: object = NULL
    tb: object = NULL
    /
Raise an exception into the awaiting coroutine.
[end of parser declaration]*/
static TalObject *_eventloop_FutureIter_throw_impl(FutureIterObj *self, TalObject *typ, TalObject *val,
                                                   TalObject *tb) {
    if ((val != nullptr || tb != nullptr) &&
        TalErr_WarnEx(
            TalExc_DeprecationWarning,
            "the (type, exc, tb) signature of throw() is deprecated, use the single-arg signature instead.",
            1) < 0) {
        return nullptr;
    }
    if (val == Tal_None) {
        val = nullptr;
    }
    if (tb == Tal_None) {
        tb = nullptr;
    } else if (tb != nullptr && !TalTraceBack_Check(tb)) {
        TalErr_SetString(TalExc_TypeError, "throw() third argument must be a traceback");
        return nullptr;
    }
    TalObject *type = Tal_NewRef(typ);
    TalObject *value = Tal_XNewRef(val);
    TalObject *traceback = Tal_XNewRef(tb);
    if (TalExceptionClass_Check(type)) {
        TalErr_NormalizeException(&type, &value, &traceback);
    } else if (TalExceptionInstance_Check(type)) {
        if (value != nullptr) {
            TalErr_SetString(TalExc_TypeError, "instance exception may not have a separate value");
            goto failed;
        }
        value = type;
        type = Tal_NewRef(Tal_TYPE(value));
        if (traceback == nullptr) {
            traceback = TalException_GetTraceback(value);
        }
    } else {
        TalErr_SetString(TalExc_TypeError,
                         "exceptions must be classes deriving BaseException or instances of such a class");
        goto failed;
    }
    Tal_CLEAR(self->future);
    TalErr_Restore(type, value, traceback);
    return nullptr;
failed:
    Tal_DECREF(type);
    Tal_XDECREF(value);
    Tal_XDECREF(traceback);
    return nullptr;
}

/*[parser declaration]
_eventloop.FutureIter.close
Release the future; the iteration ends.
[end of parser declaration]*/
static TalObject *_eventloop_FutureIter_close_impl(FutureIterObj *self) {
    Tal_CLEAR(self->future);
    Tal_RETURN_NONE;
}

namespace {

/* ---- tasks: the step engine --------------------------------------------- */

TalObject *task_obj(TaskObj *task) { return as_obj(task); }

FutureObj *task_fut(TaskObj *task) { return &task->fut; }

TalObject *step_wrapper_new(ModState *st, TaskObj *task, TalObject *arg) {
    StepWrapperObj *w = TalObject_GC_New(StepWrapperObj, st->step_wrapper_type);
    if (w == nullptr) {
        return nullptr;
    }
    w->task = reinterpret_cast<TaskObj *>(Tal_NewRef(task));
    w->arg = Tal_XNewRef(arg);
    TalObject_GC_Track(w);
    return as_obj(w);
}

int task_call_step_soon(ModState *st, TaskObj *task, TalObject *arg) {
    TalObject *wrapper = step_wrapper_new(st, task, arg);
    if (wrapper == nullptr) {
        return -1;
    }
    int rc = call_soon(st, task_fut(task)->loop, wrapper, nullptr, task->context);
    Tal_DECREF(wrapper);
    return rc;
}

TalObject *task_set_error_soon(ModState *st, TaskObj *task, TalObject *exc_type, const char *format, ...) {
    va_list vargs;
    va_start(vargs, format);
    TalObject *msg = TalUnicode_FromFormatV(format, vargs);
    va_end(vargs);
    if (msg == nullptr) {
        return nullptr;
    }
    TalObject *exc = TalObject_CallOneArg(exc_type, msg);
    Tal_DECREF(msg);
    if (exc == nullptr) {
        return nullptr;
    }
    int rc = task_call_step_soon(st, task, exc);
    Tal_DECREF(exc);
    if (rc < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

/* The task starts waiting on `fut` (a native future or a foreign one). */
TalObject *task_wait_on(ModState *st, TaskObj *task, TalObject *fut, bool native);

TalObject *task_wakeup(TalObject *self, TalObject *fut);

TalMethodDef task_wakeup_def[] = {
    {"task_wakeup", reinterpret_cast<TalCFunction>(task_wakeup), METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

TalObject *task_step_impl(ModState *st, TaskObj *task, TalObject *exc_in) {
    FutureObj *fut = task_fut(task);
    if (fut->state != STATE_PENDING) {
        TalErr_Format(st->invalid_state_error_type, "__step(): already done: %R %R", task_obj(task),
                      exc_in != nullptr ? exc_in : Tal_None);
        return nullptr;
    }
    TalObject *exc = Tal_XNewRef(exc_in);
    if (fut->task_must_cancel) {
        if (exc != nullptr && TalErr_GivenExceptionMatches(exc, st->cancelled_error_type)) {
            /* keep the given cancellation */
        } else {
            Tal_XDECREF(exc);
            exc = make_cancelled_error(st, fut);
            if (exc == nullptr) {
                return nullptr;
            }
        }
        fut->task_must_cancel = 0;
    }
    Tal_CLEAR(task->fut_waiter);
    if (task->coro == nullptr) {
        Tal_XDECREF(exc);
        TalErr_SetString(TalExc_RuntimeError, "uninitialized Task object");
        return nullptr;
    }
    TalObject *coro = Tal_NewRef(task->coro);
    TalObject *yielded = nullptr;
    TalObject *returned = nullptr;
    int outcome;  // 1 yielded, 0 returned, -1 raised
    if (exc == nullptr) {
        TalSendResult rc = TalIter_Send(coro, Tal_None, &yielded);
        if (rc == TALGEN_NEXT) {
            outcome = 1;
        } else if (rc == TALGEN_RETURN) {
            returned = yielded;
            yielded = nullptr;
            outcome = 0;
        } else {
            outcome = -1;
        }
    } else {
        yielded = TalObject_CallMethodOneArg(coro, TalUnicode_InternFromString("throw"), exc);
        Tal_DECREF(exc);
        if (yielded != nullptr) {
            outcome = 1;
        } else if (TalErr_ExceptionMatches(TalExc_StopIteration)) {
            outcome = _TalGen_FetchStopIterationValue(&returned) == 0 ? 0 : -1;
        } else {
            outcome = -1;
        }
    }
    Tal_DECREF(coro);

    if (outcome == 0) {
        TalObject *res;
        if (fut->task_must_cancel) {
            fut->task_must_cancel = 0;
            fut->log_traceback = 0;
            res = future_cancel(st, fut, fut->cancel_message);
        } else {
            res = future_set_result(st, fut, returned);
        }
        Tal_DECREF(returned);
        if (res == nullptr) {
            return nullptr;
        }
        Tal_DECREF(res);
        Tal_RETURN_NONE;
    }
    if (outcome < 0) {
        if (TalErr_ExceptionMatches(st->cancelled_error_type)) {
            TalObject *cancelled = TalErr_GetRaisedException();
            Tal_XSETREF(fut->cancelled_error, cancelled);
            fut->log_traceback = 0;
            if (fut->state != STATE_PENDING) {
                Tal_RETURN_FALSE;
            }
            fut->state = STATE_CANCELLED;
            Tal_CLEAR(fut->cancel_message);
            if (schedule_callbacks(st, fut) < 0) {
                return nullptr;
            }
            Tal_RETURN_TRUE;
        }
        TalObject *raised = TalErr_GetRaisedException();
        if (fut->state != STATE_PENDING) {
            Tal_DECREF(raised);
            TalErr_SetString(st->invalid_state_error_type, "invalid state");
            return nullptr;
        }
        TalObject *res = future_set_exception(st, fut, raised);
        if (res == nullptr) {
            Tal_DECREF(raised);
            return nullptr;
        }
        Tal_DECREF(res);
        if (TalErr_GivenExceptionMatches(raised, TalExc_KeyboardInterrupt) ||
            TalErr_GivenExceptionMatches(raised, TalExc_SystemExit)) {
            TalErr_SetRaisedException(raised);
            return nullptr;
        }
        Tal_DECREF(raised);
        Tal_RETURN_NONE;
    }

    /* The coroutine yielded. */
    TalObject *r = yielded;
    TalObject *res;
    if (r == task_obj(task)) {
        res =
            task_set_error_soon(st, task, TalExc_RuntimeError, "Task cannot await on itself: %R", task_obj(task));
        Tal_DECREF(r);
        return res;
    }
    if (Tal_IS_TYPE(r, st->future_type) || Tal_IS_TYPE(r, st->task_type)) {
        auto *other = reinterpret_cast<FutureObj *>(r);
        if (other->loop != fut->loop) {
            res = task_set_error_soon(st, task, TalExc_RuntimeError,
                                      "Task %R got Future %R attached to a different loop", task_obj(task), r);
        } else if (!other->blocking) {
            res =
                task_set_error_soon(st, task, TalExc_RuntimeError,
                                    "yield was used instead of yield from in task %R with %R", task_obj(task), r);
        } else {
            return task_wait_on(st, task, r, true);
        }
        Tal_DECREF(r);
        return res;
    }
    if (r == Tal_None) {
        Tal_DECREF(r);
        if (task_call_step_soon(st, task, nullptr) < 0) {
            return nullptr;
        }
        Tal_RETURN_NONE;
    }
    TalObject *blocking = nullptr;
    if (TalObject_GetOptionalAttrString(r, "_eventloop_future_blocking", &blocking) < 0) {
        Tal_DECREF(r);
        return nullptr;
    }
    if (blocking == nullptr || blocking == Tal_None) {
        Tal_XDECREF(blocking);
        if (TalGen_CheckExact(r)) {
            res = task_set_error_soon(st, task, TalExc_RuntimeError,
                                      "yield was used instead of yield from for generator in task %R with %R",
                                      task_obj(task), r);
        } else {
            res = task_set_error_soon(st, task, TalExc_RuntimeError, "Task got bad yield: %R", r);
        }
        Tal_DECREF(r);
        return res;
    }
    int truth = TalObject_IsTrue(blocking);
    Tal_DECREF(blocking);
    if (truth < 0) {
        Tal_DECREF(r);
        return nullptr;
    }
    TalObject *other_loop = get_future_loop(st, r);
    if (other_loop == nullptr) {
        Tal_DECREF(r);
        return nullptr;
    }
    bool same_loop = other_loop == fut->loop;
    Tal_DECREF(other_loop);
    if (!same_loop) {
        res = task_set_error_soon(st, task, TalExc_RuntimeError,
                                  "Task %R got Future %R attached to a different loop", task_obj(task), r);
    } else if (!truth) {
        res = task_set_error_soon(st, task, TalExc_RuntimeError,
                                  "yield was used instead of yield from in task %R with %R", task_obj(task), r);
    } else {
        return task_wait_on(st, task, r, false);
    }
    Tal_DECREF(r);
    return res;
}

/* Takes the reference to `r`: it goes into fut_waiter on success. */
TalObject *task_wait_on(ModState *st, TaskObj *task, TalObject *r, bool native) {
    FutureObj *fut = task_fut(task);
    if (is_native_future(st, r) && future_awaited_by_add(st, r, task_obj(task)) < 0) {
        Tal_DECREF(r);
        return nullptr;
    }
    if (native) {
        reinterpret_cast<FutureObj *>(r)->blocking = 0;
    } else if (TalObject_SetAttrString(r, "_eventloop_future_blocking", Tal_False) < 0) {
        Tal_DECREF(r);
        return nullptr;
    }
    TalObject *wakeup = TalCMethod_New(task_wakeup_def, task_obj(task), nullptr, nullptr);
    if (wakeup == nullptr) {
        Tal_DECREF(r);
        return nullptr;
    }
    int rc;
    if (native) {
        rc = future_add_done_callback(st, reinterpret_cast<FutureObj *>(r), wakeup, task->context);
    } else {
        TalObject *add = TalObject_GetAttrString(r, "add_done_callback");
        TalObject *res = nullptr;
        if (add != nullptr) {
            TalObject *args[2] = {nullptr, wakeup};
            TalObject *ctx_args[3] = {nullptr, wakeup, task->context};
            (void)args;
            res =
                TalObject_Vectorcall(add, ctx_args + 1, 1 | TAL_VECTORCALL_ARGUMENTS_OFFSET, st->context_kwnames);
            Tal_DECREF(add);
        }
        rc = res != nullptr ? 0 : -1;
        Tal_XDECREF(res);
    }
    Tal_DECREF(wakeup);
    if (rc < 0) {
        Tal_DECREF(r);
        return nullptr;
    }
    Tal_XSETREF(task->fut_waiter, r);
    if (fut->task_must_cancel) {
        TalObject *cancelled =
            TalObject_CallMethodOneArg(r, TalUnicode_InternFromString("cancel"),
                                       fut->cancel_message != nullptr ? fut->cancel_message : Tal_None);
        if (cancelled == nullptr) {
            return nullptr;
        }
        int truth = TalObject_IsTrue(cancelled);
        Tal_DECREF(cancelled);
        if (truth < 0) {
            return nullptr;
        }
        if (truth) {
            fut->task_must_cancel = 0;
        }
    }
    Tal_RETURN_NONE;
}

TalObject *run_task_step(ModState *st, TaskObj *task, TalObject *exc) {
    TalObject *loop = task_fut(task)->loop;
    if (enter_task(loop, task_obj(task)) < 0) {
        return nullptr;
    }
    TalObject *res = task_step_impl(st, task, exc);
    if (res == nullptr) {
        TalObject *raised = TalErr_GetRaisedException();
        if (leave_task(loop, task_obj(task)) < 0) {
            _TalErr_ChainExceptions1(raised);
        } else {
            TalErr_SetRaisedException(raised);
        }
        return nullptr;
    }
    if (leave_task(loop, task_obj(task)) < 0) {
        Tal_DECREF(res);
        return nullptr;
    }
    return res;
}

TalObject *task_wakeup(TalObject *self, TalObject *fut) {
    auto *task = reinterpret_cast<TaskObj *>(self);
    ModState *st = state_of(self);
    if (st == nullptr) {
        return nullptr;
    }
    if (is_native_future(st, fut) && future_awaited_by_discard(st, fut, self) < 0) {
        return nullptr;
    }
    TalObject *value;
    if (Tal_IS_TYPE(fut, st->future_type) || Tal_IS_TYPE(fut, st->task_type)) {
        value = future_get_result(st, reinterpret_cast<FutureObj *>(fut));
    } else {
        value = TalObject_CallMethod(fut, "result", nullptr);
    }
    if (value != nullptr) {
        Tal_DECREF(value);
        return run_task_step(st, task, nullptr);
    }
    TalObject *raised = TalErr_GetRaisedException();
    TalObject *res = run_task_step(st, task, raised);
    Tal_DECREF(raised);
    return res;
}

/* ---- TaskStepMethWrapper ----------------------------------------------- */

TalObject *step_wrapper_call(TalObject *self, TalObject *args, TalObject *kwds) {
    if (kwds != nullptr && TalDict_GET_SIZE(kwds) != 0) {
        TalErr_SetString(TalExc_TypeError, "function takes no keyword arguments");
        return nullptr;
    }
    if (args != nullptr && TalTuple_GET_SIZE(args) != 0) {
        TalErr_SetString(TalExc_TypeError, "function takes no positional arguments");
        return nullptr;
    }
    auto *w = reinterpret_cast<StepWrapperObj *>(self);
    ModState *st = state_of(task_obj(w->task));
    if (st == nullptr) {
        return nullptr;
    }
    TalObject *task = Tal_NewRef(w->task);
    TalObject *res = run_task_step(st, w->task, w->arg);
    Tal_DECREF(task);
    return res;
}

TalObject *step_wrapper_get_self(TalObject *self, void *) {
    TaskObj *task = reinterpret_cast<StepWrapperObj *>(self)->task;
    return Tal_NewRef(task != nullptr ? task_obj(task) : Tal_None);
}

int step_wrapper_traverse(TalObject *self, visitproc visit, void *arg) {
    auto *w = reinterpret_cast<StepWrapperObj *>(self);
    Tal_VISIT(Tal_TYPE(self));
    Tal_VISIT(w->task);
    Tal_VISIT(w->arg);
    return 0;
}

int step_wrapper_clear(TalObject *self) {
    auto *w = reinterpret_cast<StepWrapperObj *>(self);
    Tal_CLEAR(w->task);
    Tal_CLEAR(w->arg);
    return 0;
}

void step_wrapper_dealloc(TalObject *self) {
    TalTypeObject *type = Tal_TYPE(self);
    TalObject_GC_UnTrack(self);
    step_wrapper_clear(self);
    TalObject_GC_Del(self);
    Tal_DECREF(type);
}

TalGetSetDef step_wrapper_getset[] = {
    {"__self__", step_wrapper_get_self, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

/* ---- Task initialisation -------------------------------------------------- */

int check_coroutine(ModState *st, TaskObj *task, TalObject *coro) {
    if (TalCoro_CheckExact(coro)) {
        return 0;
    }
    TalObject *type = as_obj(Tal_TYPE(coro));
    int cached = TalSet_Contains(st->coroutine_type_cache, type);
    if (cached != 0) {
        return cached < 0 ? -1 : 0;
    }
    TalObject *res = TalObject_CallOneArg(st->iscoroutine, coro);
    if (res == nullptr) {
        return -1;
    }
    int truth = TalObject_IsTrue(res);
    Tal_DECREF(res);
    if (truth < 0) {
        return -1;
    }
    if (!truth) {
        task_fut(task)->task_log_destroy_pending = 0;
        TalErr_Format(TalExc_TypeError, "a coroutine was expected, got %R", coro);
        return -1;
    }
    if (TalSet_GET_SIZE(st->coroutine_type_cache) < coroutine_type_cache_max) {
        return TalSet_Add(st->coroutine_type_cache, type);
    }
    return 0;
}

int task_eager_start(ModState *st, TaskObj *task) {
    FutureObj *fut = task_fut(task);
    if (check_running_loop(fut->loop) < 0) {
        return -1;
    }
    TalObject *previous = swap_current_task(task_obj(task));
    link_task(task);
    if (TalContext_Enter(task->context) < 0) {
        Tal_XDECREF(previous);
        return -1;
    }
    int outcome = 0;
    TalObject *res = task_step_impl(st, task, nullptr);
    if (res == nullptr) {
        outcome = -1;
    } else {
        Tal_DECREF(res);
    }
    if (fut->loop != running_loop()) {
        if (outcome == 0) {
            TalErr_Format(TalExc_RuntimeError, "loop %R is not the running loop", fut->loop);
        }
        outcome = -1;
    } else {
        Tal_XDECREF(swap_current_task(previous));
    }
    Tal_XDECREF(previous);
    if (TalContext_Exit(task->context) < 0) {
        outcome = -1;
    }
    if (fut->state != STATE_PENDING) {
        Tal_CLEAR(task->coro);
    }
    return outcome;
}

}  // namespace

/*[parser declaration]
_eventloop.Task.__init__
    coro: object
    *
    loop: object = None
    name: object = None
    context: object = None
    eager_start: bool = False

Task(coro, *, loop=None, name=None, context=None, eager_start=False)

A coroutine wrapped in a Future.
[end of parser declaration]*/
static int _eventloop_Task_init_impl(TaskObj *self, TalObject *coro, TalObject *loop, TalObject *name,
                                     TalObject *context, int eager_start) {
    ModState *st = state_of(task_obj(self));
    if (st == nullptr || future_init(st, task_fut(self), loop) < 0) {
        return -1;
    }
    task_fut(self)->is_task = 1;
    if (check_coroutine(st, self, coro) < 0) {
        return -1;
    }
    TalObject *ctx = context == Tal_None ? TalContext_CopyCurrent() : Tal_NewRef(context);
    if (ctx == nullptr) {
        return -1;
    }
    Tal_XSETREF(self->context, ctx);
    Tal_CLEAR(self->fut_waiter);
    self->cancel_requests = 0;
    task_fut(self)->task_must_cancel = 0;
    task_fut(self)->task_log_destroy_pending = 1;
    Tal_XSETREF(self->coro, Tal_NewRef(coro));
    TalObject *stored_name;
    if (name == Tal_None) {
        stored_name = TalLong_FromUnsignedLongLong(++st->task_name_counter);
    } else if (TalUnicode_CheckExact(name)) {
        stored_name = Tal_NewRef(name);
    } else {
        stored_name = TalObject_Str(name);
    }
    if (stored_name == nullptr) {
        return -1;
    }
    Tal_XSETREF(self->name, stored_name);
    if (eager_start) {
        TalObject *running = TalObject_CallMethod(task_fut(self)->loop, "is_running", nullptr);
        if (running == nullptr) {
            return -1;
        }
        bool is_running = running == Tal_True;
        Tal_DECREF(running);
        if (is_running) {
            return task_eager_start(st, self);
        }
    }
    if (task_call_step_soon(st, self, nullptr) < 0) {
        return -1;
    }
    link_task(self);
    return 0;
}

/*[parser declaration]
_eventloop.Task.set_result
    result: object
    /
[end of parser declaration]*/
static TalObject *_eventloop_Task_set_result_impl(TaskObj *self, TalObject *result) {
    (void)self;
    (void)result;
    TalErr_SetString(TalExc_RuntimeError, "Task does not support set_result operation");
    return nullptr;
}

/*[parser declaration]
_eventloop.Task.set_exception
    exception: object
    /
[end of parser declaration]*/
static TalObject *_eventloop_Task_set_exception_impl(TaskObj *self, TalObject *exception) {
    (void)self;
    (void)exception;
    TalErr_SetString(TalExc_RuntimeError, "Task does not support set_exception operation");
    return nullptr;
}

/*[parser declaration]
_eventloop.Task.cancel
    msg: object = None
Request that this task cancel itself.

This arranges for a CancelledError to be thrown into the
wrapped coroutine on the next cycle through the event loop.
The coroutine then has a chance to clean up or even deny
the request using try/except/finally.

Unlike Future.cancel, this does not guarantee that the
task will be cancelled: the exception might be caught and
acted upon, delaying cancellation of the task or preventing
cancellation completely.  The task may also return a value or
raise a different exception.

Immediately after this method is called, Task.cancelled() will
not return True (unless the task was already cancelled).  A
task will be marked as cancelled when the wrapped coroutine
terminates with a CancelledError exception (even if cancel()
was not called).

This also increases the task's count of cancellation requests.
[end of parser declaration]*/
static TalObject *_eventloop_Task_cancel_impl(TaskObj *self, TalObject *msg) {
    FutureObj *fut = task_fut(self);
    fut->log_traceback = 0;
    if (fut->state != STATE_PENDING) {
        Tal_RETURN_FALSE;
    }
    self->cancel_requests++;
    if (self->fut_waiter != nullptr) {
        TalObject *waiter = Tal_NewRef(self->fut_waiter);
        TalObject *res = TalObject_CallMethodOneArg(waiter, TalUnicode_InternFromString("cancel"), msg);
        Tal_DECREF(waiter);
        if (res == nullptr) {
            return nullptr;
        }
        int truth = TalObject_IsTrue(res);
        Tal_DECREF(res);
        if (truth < 0) {
            return nullptr;
        }
        if (truth) {
            Tal_RETURN_TRUE;
        }
    }
    fut->task_must_cancel = 1;
    Tal_XSETREF(fut->cancel_message, Tal_NewRef(msg));
    Tal_RETURN_TRUE;
}

/*[parser declaration]
_eventloop.Task.cancelling
Return the count of the task's cancellation requests.

This count is incremented when .cancel() is called
and may be decremented using .uncancel().
[end of parser declaration]*/
static TalObject *_eventloop_Task_cancelling_impl(TaskObj *self) {
    return TalLong_FromLong(self->cancel_requests);
}

/*[parser declaration]
_eventloop.Task.uncancel
Decrement the task's count of cancellation requests.

This should be used by tasks that catch CancelledError
and wish to continue indefinitely until they are cancelled again.

Returns the remaining number of cancellation requests.
[end of parser declaration]*/
static TalObject *_eventloop_Task_uncancel_impl(TaskObj *self) {
    if (self->cancel_requests > 0) {
        self->cancel_requests--;
        if (self->cancel_requests == 0) {
            task_fut(self)->task_must_cancel = 0;
        }
    }
    return TalLong_FromLong(self->cancel_requests);
}

/*[parser declaration]
_eventloop.Task.get_stack
    cls: defining_class
    /
    *
    limit: object = None
Return the list of stack frames for this task's coroutine.

If the coroutine is not done, this returns the stack where it is
suspended.  If the coroutine has completed successfully or was
cancelled, this returns an empty list.  If the coroutine was
terminated by an exception, this returns the list of traceback
frames.

The frames are always ordered from oldest to newest.

The optional limit gives the maximum number of frames to
return; by default all available frames are returned.
[end of parser declaration]*/
static TalObject *_eventloop_Task_get_stack_impl(TaskObj *self, TalTypeObject *cls, TalObject *limit) {
    ModState *st = static_cast<ModState *>(TalType_GetModuleState(cls));
    return TalObject_CallFunctionObjArgs(st->task_get_stack, task_obj(self), limit, nullptr);
}

/*[parser declaration]
_eventloop.Task.print_stack
    cls: defining_class
    /
    *
    limit: object = None
    file: object = None
Print the stack or traceback for this task's coroutine.

This produces output similar to that of the traceback module,
for the frames retrieved by get_stack().  The limit argument
is passed to get_stack().  The file argument is an I/O stream
to which the output is written; by default output is written
to sys.stderr.
[end of parser declaration]*/
static TalObject *_eventloop_Task_print_stack_impl(TaskObj *self, TalTypeObject *cls, TalObject *limit,
                                                   TalObject *file) {
    ModState *st = static_cast<ModState *>(TalType_GetModuleState(cls));
    return TalObject_CallFunctionObjArgs(st->task_print_stack, task_obj(self), limit, file, nullptr);
}

/*[parser declaration]
_eventloop.Task._make_cancelled_error
Create the CancelledError to raise if the Task is cancelled.

This should only be called once when handling a cancellation since
it erases the context exception value.
[end of parser declaration]*/
static TalObject *_eventloop_Task__make_cancelled_error_impl(TaskObj *self) {
    ModState *st = state_of(task_obj(self));
    return st != nullptr ? make_cancelled_error(st, task_fut(self)) : nullptr;
}

/*[parser declaration]
_eventloop.Task.get_name
[end of parser declaration]*/
static TalObject *_eventloop_Task_get_name_impl(TaskObj *self) {
    if (self->name == nullptr) {
        Tal_RETURN_NONE;
    }
    if (TalLong_CheckExact(self->name)) {
        TalObject *text = TalUnicode_FromFormat("Task-%S", self->name);
        if (text == nullptr) {
            return nullptr;
        }
        Tal_SETREF(self->name, text);
    }
    return Tal_NewRef(self->name);
}

/*[parser declaration]
_eventloop.Task.set_name
    value: object
    /
[end of parser declaration]*/
static TalObject *_eventloop_Task_set_name_impl(TaskObj *self, TalObject *value) {
    TalObject *name = TalUnicode_Check(value) ? Tal_NewRef(value) : TalObject_Str(value);
    if (name == nullptr) {
        return nullptr;
    }
    Tal_XSETREF(self->name, name);
    Tal_RETURN_NONE;
}

/*[parser declaration]
_eventloop.Task.get_coro
[end of parser declaration]*/
static TalObject *_eventloop_Task_get_coro_impl(TaskObj *self) {
    return Tal_NewRef(self->coro != nullptr ? self->coro : Tal_None);
}

/*[parser declaration]
_eventloop.Task.get_context
[end of parser declaration]*/
static TalObject *_eventloop_Task_get_context_impl(TaskObj *self) {
    return Tal_NewRef(self->context != nullptr ? self->context : Tal_None);
}

namespace {

TalObject *task_get_log_destroy_pending(TalObject *self, void *) {
    return TalBool_FromLong(reinterpret_cast<FutureObj *>(self)->task_log_destroy_pending);
}

int task_set_log_destroy_pending(TalObject *self, TalObject *value, void *) {
    int truth = flag_attribute_truth(value);
    if (truth < 0) {
        return -1;
    }
    reinterpret_cast<FutureObj *>(self)->task_log_destroy_pending = truth ? 1 : 0;
    return 0;
}

TalObject *task_get_must_cancel(TalObject *self, void *) {
    return TalBool_FromLong(reinterpret_cast<FutureObj *>(self)->task_must_cancel);
}

TalObject *task_get_coro(TalObject *self, void *) {
    TalObject *coro = reinterpret_cast<TaskObj *>(self)->coro;
    return Tal_NewRef(coro != nullptr ? coro : Tal_None);
}

TalObject *task_get_fut_waiter(TalObject *self, void *) {
    TalObject *waiter = reinterpret_cast<TaskObj *>(self)->fut_waiter;
    return Tal_NewRef(waiter != nullptr ? waiter : Tal_None);
}

TalGetSetDef task_getset[] = {
    {"_log_destroy_pending", task_get_log_destroy_pending, task_set_log_destroy_pending, nullptr, nullptr},
    {"_must_cancel", task_get_must_cancel, nullptr, nullptr, nullptr},
    {"_coro", task_get_coro, nullptr, nullptr, nullptr},
    {"_fut_waiter", task_get_fut_waiter, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

TalObject *task_repr(TalObject *self) {
    ModState *st = state_of(self);
    return st != nullptr ? TalObject_CallOneArg(st->task_repr, self) : nullptr;
}

void task_finalize(TalObject *self) {
    auto *task = reinterpret_cast<TaskObj *>(self);
    FutureObj *fut = task_fut(task);
    if (fut->state == STATE_PENDING && fut->task_log_destroy_pending && fut->loop != nullptr) {
        TalObject *saved = TalErr_GetRaisedException();
        TalObject *context = TalDict_New();
        TalObject *message = TalUnicode_FromString("Task was destroyed but it is pending!");
        if (context != nullptr && message != nullptr && TalDict_SetItemString(context, "message", message) == 0 &&
            TalDict_SetItemString(context, "task", self) == 0 &&
            (fut->source_tb == nullptr ||
             TalDict_SetItemString(context, "source_traceback", fut->source_tb) == 0)) {
            call_exception_handler(fut->loop, context);
        }
        TalErr_Clear();
        Tal_XDECREF(message);
        Tal_XDECREF(context);
        TalErr_SetRaisedException(saved);
    }
    future_report_unretrieved(fut);
}

int task_traverse(TalObject *self, visitproc visit, void *arg) {
    auto *task = reinterpret_cast<TaskObj *>(self);
    Tal_VISIT(Tal_TYPE(self));
    Tal_VISIT(task->context);
    Tal_VISIT(task->coro);
    Tal_VISIT(task->name);
    Tal_VISIT(task->fut_waiter);
    return future_traverse_fields(task_fut(task), visit, arg);
}

int task_clear(TalObject *self) {
    auto *task = reinterpret_cast<TaskObj *>(self);
    future_clear(self);
    Tal_CLEAR(task->coro);
    Tal_CLEAR(task->context);
    Tal_CLEAR(task->name);
    Tal_CLEAR(task->fut_waiter);
    return 0;
}

void task_dealloc(TalObject *self) {
    auto *task = reinterpret_cast<TaskObj *>(self);
    bool immortal = _Tal_IsImmortal(self);
    if (!immortal) {
        Tal_SET_REFCNT(self, 1);
    }
    unlink_task(task);
    TalObject_CallFinalizer(self);
    if (!immortal) {
        Tal_SET_REFCNT(self, Tal_REFCNT(self) - 1);
        if (Tal_REFCNT(self) != 0) {
            return;  // resurrected
        }
    }
    TalTypeObject *type = Tal_TYPE(self);
    TalObject_GC_UnTrack(self);
    TalObject_ClearWeakRefs(self);
    task_clear(self);
    type->tp_free(self);
    Tal_DECREF(type);
}

}  // namespace

/* ---- module functions ------------------------------------------------------ */

/*[parser declaration]
_eventloop.get_event_loop
Return an eventloop event loop.

When called from a coroutine or a callback (e.g. scheduled with
call_soon or similar API), this function will always return the
running event loop.

If there is no running event loop set, the function will return
the result of `get_event_loop_policy().get_event_loop()` call.
[end of parser declaration]*/
static TalObject *_eventloop_get_event_loop_impl(TalObject *module) {
    TalObject *loop = running_loop();
    if (loop != nullptr) {
        return Tal_NewRef(loop);
    }
    return policy_event_loop(state_of_module(module));
}

/*[parser declaration]
_eventloop.get_running_loop
Return the running event loop.  Raise a RuntimeError if there is none.

This function is thread-specific.
[end of parser declaration]*/
static TalObject *_eventloop_get_running_loop_impl(TalObject *module) {
    (void)module;
    TalObject *loop = running_loop();
    if (loop == nullptr) {
        TalErr_SetString(TalExc_RuntimeError, "no running event loop");
        return nullptr;
    }
    return Tal_NewRef(loop);
}

/*[parser declaration]
_eventloop._get_running_loop
Return the running event loop or None.

This is a low-level function intended to be used by event loops.
This function is thread-specific.
[end of parser declaration]*/
static TalObject *_eventloop__get_running_loop_impl(TalObject *module) {
    (void)module;
    TalObject *loop = running_loop();
    return Tal_NewRef(loop != nullptr ? loop : Tal_None);
}

/*[parser declaration]
_eventloop._set_running_loop
    loop: object
    /
Set the running event loop.

This is a low-level function intended to be used by event loops.
This function is thread-specific.
[end of parser declaration]*/
static TalObject *_eventloop__set_running_loop_impl(TalObject *module, TalObject *loop) {
    (void)module;
    TalThreadState *ts = tstate_now();
    Tal_XSETREF(ts->eventloop_running_loop, loop == Tal_None ? nullptr : Tal_NewRef(loop));
    Tal_RETURN_NONE;
}

/*[parser declaration]
_eventloop._enter_task
    loop: object
    task: object
Enter into task execution or resume suspended task.

Task belongs to loop.

Returns None.
[end of parser declaration]*/
static TalObject *_eventloop__enter_task_impl(TalObject *module, TalObject *loop, TalObject *task) {
    (void)module;
    if (enter_task(loop, task) < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

/*[parser declaration]
_eventloop._leave_task
    loop: object
    task: object
Leave task execution or suspend a task.

Task belongs to loop.

Returns None.
[end of parser declaration]*/
static TalObject *_eventloop__leave_task_impl(TalObject *module, TalObject *loop, TalObject *task) {
    (void)module;
    if (leave_task(loop, task) < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

/*[parser declaration]
_eventloop._swap_current_task
    loop: object
    task: object
Temporarily swap in the supplied task and return the original one (or None).

This is intended for use during eager coroutine execution.
[end of parser declaration]*/
static TalObject *_eventloop__swap_current_task_impl(TalObject *module, TalObject *loop, TalObject *task) {
    (void)module;
    if (check_running_loop(loop) < 0) {
        return nullptr;
    }
    TalObject *previous = swap_current_task(task);
    return previous != nullptr ? previous : Tal_NewRef(Tal_None);
}

/*[parser declaration]
_eventloop._register_task
    task: object
Register a new task in eventloop as executed by loop.

Returns None.
[end of parser declaration]*/
static TalObject *_eventloop__register_task_impl(TalObject *module, TalObject *task) {
    ModState *st = state_of_module(module);
    if (is_native_task(st, task)) {
        link_task(reinterpret_cast<TaskObj *>(task));
        Tal_RETURN_NONE;
    }
    return TalObject_CallMethodOneArg(st->foreign_tasks, TalUnicode_InternFromString("add"), task);
}

/*[parser declaration]
_eventloop._register_eager_task
    task: object
Register a new task in eventloop as executed by loop.

Returns None.
[end of parser declaration]*/
static TalObject *_eventloop__register_eager_task_impl(TalObject *module, TalObject *task) {
    ModState *st = state_of_module(module);
    if (is_native_task(st, task)) {
        link_task(reinterpret_cast<TaskObj *>(task));
    } else if (TalSet_Add(st->foreign_eager_tasks, task) < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

/*[parser declaration]
_eventloop._unregister_task
    task: object
Unregister a task.

Returns None.
[end of parser declaration]*/
static TalObject *_eventloop__unregister_task_impl(TalObject *module, TalObject *task) {
    ModState *st = state_of_module(module);
    if (is_native_task(st, task)) {
        unlink_task(reinterpret_cast<TaskObj *>(task));
        Tal_RETURN_NONE;
    }
    return TalObject_CallMethodOneArg(st->foreign_tasks, TalUnicode_InternFromString("discard"), task);
}

/*[parser declaration]
_eventloop._unregister_eager_task
    task: object
Unregister a task.

Returns None.
[end of parser declaration]*/
static TalObject *_eventloop__unregister_eager_task_impl(TalObject *module, TalObject *task) {
    ModState *st = state_of_module(module);
    if (is_native_task(st, task)) {
        unlink_task(reinterpret_cast<TaskObj *>(task));
    } else if (TalSet_Discard(st->foreign_eager_tasks, task) < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

namespace {

TalObject *loop_or_running(TalObject *loop) {
    if (loop == Tal_None) {
        loop = running_loop();
        if (loop == nullptr) {
            TalErr_SetString(TalExc_RuntimeError, "no running event loop");
            return nullptr;
        }
    }
    return Tal_NewRef(loop);
}

/* Holds the interpreter's thread-list lock for a walk over its threads. */
struct ThreadListLock {
    TalInterpreterState *interp;
    explicit ThreadListLock(TalInterpreterState *i) : interp(i) {
        uint8_t expected = 0;
        if (!__atomic_compare_exchange_n(&interp->threads_mutex._bits, &expected, 1, false, __ATOMIC_ACQUIRE,
                                         __ATOMIC_RELAXED)) {
            _TalMutex_LockTimed(&interp->threads_mutex, -1, _Tal_LOCK_DONT_DETACH);
        }
    }
    ~ThreadListLock() { TalMutex_Unlock(&interp->threads_mutex); }
    ThreadListLock(const ThreadListLock &) = delete;
    ThreadListLock &operator=(const ThreadListLock &) = delete;
};

/* Appends every live task of `head` without running Talvo code. */
int append_tasks(TalObject *list, struct tal_llist_node *head) {
    for (struct tal_llist_node *node = head->next; node != head; node = node->next) {
        TalObject *task = as_obj(reinterpret_cast<char *>(node) - offsetof(TaskObj, list_node));
        if (Tal_REFCNT(task) == 0) {
            continue;  // being destroyed
        }
        auto *l = reinterpret_cast<TalListObject *>(list);
        Tal_INCREF(task);
        if (Tal_SIZE(list) < l->allocated) {
            l->ob_item[Tal_SIZE(list)] = task;
            Tal_SET_SIZE(list, Tal_SIZE(list) + 1);
        } else if (_TalList_AppendTakeRefListResize(l, task) < 0) {
            return -1;
        }
    }
    return 0;
}

}  // namespace

/*[parser declaration]
_eventloop.current_task
    loop: object = None
Return a currently executed task.
[end of parser declaration]*/
static TalObject *_eventloop_current_task_impl(TalObject *module, TalObject *loop) {
    (void)module;
    loop = loop_or_running(loop);
    if (loop == nullptr) {
        return nullptr;
    }
    TalObject *result = nullptr;
    if (loop == running_loop()) {
        TalObject *current = current_task_slot();
        result = Tal_NewRef(current != nullptr ? current : Tal_None);
        Tal_DECREF(loop);
        return result;
    }
    TalInterpreterState *interp = TalInterpreterState_Get();
    _TalEval_StopTheWorld(interp);
    {
        ThreadListLock lock(interp);
        for (TalThreadState *ts = interp->threads_head; ts != nullptr; ts = ts->next) {
            if (ts->eventloop_running_loop == loop) {
                result = Tal_XNewRef(ts->eventloop_running_task);
                break;
            }
        }
    }
    _TalEval_StartTheWorld(interp);
    Tal_DECREF(loop);
    return result != nullptr ? result : Tal_NewRef(Tal_None);
}

/*[parser declaration]
_eventloop.all_tasks
    loop: object = None
Return a set of all tasks for the loop.
[end of parser declaration]*/
static TalObject *_eventloop_all_tasks_impl(TalObject *module, TalObject *loop) {
    ModState *st = state_of_module(module);
    loop = loop_or_running(loop);
    if (loop == nullptr) {
        return nullptr;
    }
    TalObject *tasks = TalList_New(0);
    TalObject *result = nullptr;
    if (tasks == nullptr) {
        Tal_DECREF(loop);
        return nullptr;
    }
    if (TalList_Extend(tasks, st->foreign_eager_tasks) < 0 || TalList_Extend(tasks, st->foreign_tasks) < 0) {
        goto done;
    }
    {
        TalInterpreterState *interp = TalInterpreterState_Get();
        int rc;
        _TalEval_StopTheWorld(interp);
        rc = append_tasks(tasks, &interp->eventloop_tasks_head);
        if (rc == 0) {
            ThreadListLock lock(interp);
            for (TalThreadState *ts = interp->threads_head; ts != nullptr && rc == 0; ts = ts->next) {
                rc = append_tasks(tasks, &ts->eventloop_tasks_head);
            }
        }
        _TalEval_StartTheWorld(interp);
        if (rc < 0) {
            goto done;
        }
    }
    result = TalSet_New(nullptr);
    if (result == nullptr) {
        goto done;
    }
    for (Tal_ssize_t i = 0; i < TalList_GET_SIZE(tasks); i++) {
        TalObject *task = TalList_GET_ITEM(tasks, i);
        int add;
        if (Tal_IS_TYPE(task, st->task_type)) {
            auto *fut = reinterpret_cast<FutureObj *>(task);
            add = fut->state == STATE_PENDING && fut->loop == loop;
        } else {
            TalObject *done = TalObject_CallMethod(task, "done", nullptr);
            if (done == nullptr) {
                Tal_CLEAR(result);
                goto done;
            }
            bool finished = done == Tal_True;
            Tal_DECREF(done);
            add = 0;
            if (!finished) {
                TalObject *task_loop = get_future_loop(st, task);
                if (task_loop == nullptr) {
                    Tal_CLEAR(result);
                    goto done;
                }
                add = task_loop == loop;
                Tal_DECREF(task_loop);
            }
        }
        if (add && TalSet_Add(result, task) < 0) {
            Tal_CLEAR(result);
            goto done;
        }
    }
done:
    Tal_DECREF(tasks);
    Tal_DECREF(loop);
    return result;
}

/*[parser declaration]
_eventloop.future_add_to_awaited_by
    fut: object
    waiter: object
    /
Record that `fut` is awaited on by `waiter`.
[end of parser declaration]*/
static TalObject *_eventloop_future_add_to_awaited_by_impl(TalObject *module, TalObject *fut, TalObject *waiter) {
    if (future_awaited_by_add(state_of_module(module), fut, waiter) < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

/*[parser declaration]
_eventloop.future_discard_from_awaited_by
    fut: object
    waiter: object
    /
[end of parser declaration]*/
static TalObject *_eventloop_future_discard_from_awaited_by_impl(TalObject *module, TalObject *fut,
                                                                 TalObject *waiter) {
    if (future_awaited_by_discard(state_of_module(module), fut, waiter) < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

/* ---- types and module ------------------------------------------------------ */

namespace {

// clang-format off
TalMethodDef future_methods[] = {
    _EVENTLOOP_FUTURE_RESULT_METHODDEF
    _EVENTLOOP_FUTURE_EXCEPTION_METHODDEF
    _EVENTLOOP_FUTURE_SET_RESULT_METHODDEF
    _EVENTLOOP_FUTURE_SET_EXCEPTION_METHODDEF
    _EVENTLOOP_FUTURE_ADD_DONE_CALLBACK_METHODDEF
    _EVENTLOOP_FUTURE_REMOVE_DONE_CALLBACK_METHODDEF
    _EVENTLOOP_FUTURE_CANCEL_METHODDEF
    _EVENTLOOP_FUTURE_CANCELLED_METHODDEF
    _EVENTLOOP_FUTURE_DONE_METHODDEF
    _EVENTLOOP_FUTURE_GET_LOOP_METHODDEF
    _EVENTLOOP_FUTURE__MAKE_CANCELLED_ERROR_METHODDEF
    {"__class_getitem__", Tal_GenericAlias, METH_O | METH_CLASS, "A generic alias of the class, as C[T] gives."},
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

// clang-format off
TalMethodDef task_methods[] = {
    _EVENTLOOP_FUTURE_RESULT_METHODDEF
    _EVENTLOOP_FUTURE_EXCEPTION_METHODDEF
    _EVENTLOOP_TASK_SET_RESULT_METHODDEF
    _EVENTLOOP_TASK_SET_EXCEPTION_METHODDEF
    _EVENTLOOP_FUTURE_ADD_DONE_CALLBACK_METHODDEF
    _EVENTLOOP_FUTURE_REMOVE_DONE_CALLBACK_METHODDEF
    _EVENTLOOP_FUTURE_CANCELLED_METHODDEF
    _EVENTLOOP_FUTURE_DONE_METHODDEF
    _EVENTLOOP_TASK_CANCEL_METHODDEF
    _EVENTLOOP_TASK_CANCELLING_METHODDEF
    _EVENTLOOP_TASK_UNCANCEL_METHODDEF
    _EVENTLOOP_TASK_GET_STACK_METHODDEF
    _EVENTLOOP_TASK_PRINT_STACK_METHODDEF
    _EVENTLOOP_TASK__MAKE_CANCELLED_ERROR_METHODDEF
    _EVENTLOOP_TASK_GET_NAME_METHODDEF
    _EVENTLOOP_TASK_SET_NAME_METHODDEF
    _EVENTLOOP_TASK_GET_CORO_METHODDEF
    _EVENTLOOP_TASK_GET_CONTEXT_METHODDEF
    {"__class_getitem__", Tal_GenericAlias, METH_O | METH_CLASS, "A generic alias of the class, as C[T] gives."},
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

// clang-format off
TalMethodDef future_iter_methods[] = {
    _EVENTLOOP_FUTUREITER_SEND_METHODDEF
    _EVENTLOOP_FUTUREITER_THROW_METHODDEF
    _EVENTLOOP_FUTUREITER_CLOSE_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

TalType_Slot future_slots[] = {
    {Tal_tp_dealloc, reinterpret_cast<void *>(future_dealloc)},
    {Tal_tp_repr, reinterpret_cast<void *>(future_repr)},
    {Tal_tp_doc, const_cast<char *>(_eventloop_Future_init__doc__)},
    {Tal_tp_traverse, reinterpret_cast<void *>(future_traverse)},
    {Tal_tp_clear, reinterpret_cast<void *>(future_clear)},
    {Tal_tp_iter, reinterpret_cast<void *>(future_new_iter)},
    {Tal_tp_methods, future_methods},
    {Tal_tp_getset, future_getset},
    {Tal_tp_init, reinterpret_cast<void *>(_eventloop_Future_init)},
    {Tal_tp_new, reinterpret_cast<void *>(TalType_GenericNew)},
    {Tal_tp_finalize, reinterpret_cast<void *>(future_finalize)},
    {Tal_am_await, reinterpret_cast<void *>(future_new_iter)},
    {0, nullptr},
};

constexpr unsigned long future_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE |
                                       Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_MANAGED_DICT |
                                       Tal_TPFLAGS_MANAGED_WEAKREF;

TalType_Spec future_spec = {"_eventloop.Future", sizeof(FutureObj), 0, future_flags, future_slots};

TalType_Slot task_slots[] = {
    {Tal_tp_dealloc, reinterpret_cast<void *>(task_dealloc)},
    {Tal_tp_repr, reinterpret_cast<void *>(task_repr)},
    {Tal_tp_doc, const_cast<char *>(_eventloop_Task_init__doc__)},
    {Tal_tp_traverse, reinterpret_cast<void *>(task_traverse)},
    {Tal_tp_clear, reinterpret_cast<void *>(task_clear)},
    {Tal_tp_iter, reinterpret_cast<void *>(future_new_iter)},
    {Tal_am_await, reinterpret_cast<void *>(future_new_iter)},
    {Tal_tp_methods, task_methods},
    {Tal_tp_getset, task_getset},
    {Tal_tp_init, reinterpret_cast<void *>(_eventloop_Task_init)},
    {Tal_tp_new, reinterpret_cast<void *>(TalType_GenericNew)},
    {Tal_tp_finalize, reinterpret_cast<void *>(task_finalize)},
    {0, nullptr},
};

TalType_Spec task_spec = {"_eventloop.Task", sizeof(TaskObj), 0, future_flags, task_slots};

TalType_Slot future_iter_slots[] = {
    {Tal_tp_dealloc, reinterpret_cast<void *>(future_iter_dealloc)},
    {Tal_tp_getattro, reinterpret_cast<void *>(TalObject_GenericGetAttr)},
    {Tal_tp_traverse, reinterpret_cast<void *>(future_iter_traverse)},
    {Tal_tp_clear, reinterpret_cast<void *>(future_iter_clear)},
    {Tal_tp_iter, reinterpret_cast<void *>(TalObject_SelfIter)},
    {Tal_tp_iternext, reinterpret_cast<void *>(future_iter_iternext)},
    {Tal_tp_methods, future_iter_methods},
    {Tal_am_send, reinterpret_cast<void *>(future_iter_am_send)},
    {0, nullptr},
};

TalType_Spec future_iter_spec = {"_eventloop.FutureIter", sizeof(FutureIterObj), 0,
                                 Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE,
                                 future_iter_slots};

TalType_Slot step_wrapper_slots[] = {
    {Tal_tp_getset, step_wrapper_getset},
    {Tal_tp_dealloc, reinterpret_cast<void *>(step_wrapper_dealloc)},
    {Tal_tp_call, reinterpret_cast<void *>(step_wrapper_call)},
    {Tal_tp_getattro, reinterpret_cast<void *>(TalObject_GenericGetAttr)},
    {Tal_tp_traverse, reinterpret_cast<void *>(step_wrapper_traverse)},
    {Tal_tp_clear, reinterpret_cast<void *>(step_wrapper_clear)},
    {0, nullptr},
};

TalType_Spec step_wrapper_spec = {"_eventloop.TaskStepMethWrapper", sizeof(StepWrapperObj), 0,
                                  Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE,
                                  step_wrapper_slots};

TalTypeObject *new_type(TalObject *module, TalType_Spec *spec, TalObject *base) {
    return reinterpret_cast<TalTypeObject *>(TalType_FromModuleAndSpec(module, spec, base));
}

/* module.attr for a dotted module, into *slot. */
int take_attr(TalObject *module, const char *name, TalObject **slot) {
    *slot = TalObject_GetAttrString(module, name);
    return *slot != nullptr ? 0 : -1;
}

int import_attrs(const char *module_name, const char *const *names, TalObject **const *slots, int count) {
    TalObject *module = TalImport_ImportModule(module_name);
    if (module == nullptr) {
        return -1;
    }
    int rc = 0;
    for (int i = 0; i < count && rc == 0; i++) {
        rc = take_attr(module, names[i], slots[i]);
    }
    Tal_DECREF(module);
    return rc;
}

int eventloop_exec(TalObject *module) {
    ModState *st = state_of_module(module);
    st->step_wrapper_type = new_type(module, &step_wrapper_spec, nullptr);
    st->future_iter_type = new_type(module, &future_iter_spec, nullptr);
    st->future_type = new_type(module, &future_spec, nullptr);
    if (st->step_wrapper_type == nullptr || st->future_iter_type == nullptr || st->future_type == nullptr) {
        return -1;
    }
    st->task_type = new_type(module, &task_spec, as_obj(st->future_type));
    if (st->task_type == nullptr || TalModule_AddType(module, st->future_type) < 0 ||
        TalModule_AddType(module, st->task_type) < 0) {
        return -1;
    }
    st->eventloop_module = TalImport_ImportModule("eventloop");
    if (st->eventloop_module == nullptr) {
        return -1;
    }
    st->coroutine_type_cache = TalSet_New(nullptr);
    st->context_kwnames = TalTuple_Pack(1, TalUnicode_InternFromString("context"));
    if (st->coroutine_type_cache == nullptr || st->context_kwnames == nullptr) {
        return -1;
    }
    static const char *const events_names[] = {"_get_event_loop_policy"};
    TalObject **const events_slots[] = {&st->get_event_loop_policy};
    static const char *const futures_names[] = {"_future_repr"};
    TalObject **const futures_slots[] = {&st->future_repr};
    static const char *const exceptions_names[] = {"InvalidStateError", "CancelledError"};
    TalObject **const exceptions_slots[] = {&st->invalid_state_error_type, &st->cancelled_error_type};
    static const char *const tasks_names[] = {"_task_repr", "_task_get_stack", "_task_print_stack"};
    TalObject **const tasks_slots[] = {&st->task_repr, &st->task_get_stack, &st->task_print_stack};
    static const char *const coroutines_names[] = {"iscoroutine"};
    TalObject **const coroutines_slots[] = {&st->iscoroutine};
    static const char *const traceback_names[] = {"extract_stack"};
    TalObject **const traceback_slots[] = {&st->extract_stack};
    if (import_attrs("eventloop.events", events_names, events_slots, 1) < 0 ||
        import_attrs("eventloop.base_futures", futures_names, futures_slots, 1) < 0 ||
        import_attrs("eventloop.exceptions", exceptions_names, exceptions_slots, 2) < 0 ||
        import_attrs("eventloop.base_tasks", tasks_names, tasks_slots, 3) < 0 ||
        import_attrs("eventloop.coroutines", coroutines_names, coroutines_slots, 1) < 0 ||
        import_attrs("traceback", traceback_names, traceback_slots, 1) < 0) {
        return -1;
    }
    TalObject *weak_set = TalImport_ImportModuleAttrString("weakref", "WeakSet");
    if (weak_set == nullptr) {
        return -1;
    }
    st->foreign_tasks = TalObject_CallNoArgs(weak_set);
    Tal_DECREF(weak_set);
    if (st->foreign_tasks == nullptr) {
        return -1;
    }
    st->foreign_eager_tasks = TalSet_New(nullptr);
    if (st->foreign_eager_tasks == nullptr) {
        return -1;
    }
    st->layout_record = &layout_record;
    return 0;
}

int eventloop_traverse(TalObject *module, visitproc visit, void *arg) {
    ModState *st = state_of_module(module);
    Tal_VISIT(st->future_iter_type);
    Tal_VISIT(st->step_wrapper_type);
    Tal_VISIT(st->future_type);
    Tal_VISIT(st->task_type);
    Tal_VISIT(st->eventloop_module);
    Tal_VISIT(st->context_kwnames);
    Tal_VISIT(st->foreign_tasks);
    Tal_VISIT(st->foreign_eager_tasks);
    Tal_VISIT(st->coroutine_type_cache);
    Tal_VISIT(st->get_event_loop_policy);
    Tal_VISIT(st->future_repr);
    Tal_VISIT(st->cancelled_error_type);
    Tal_VISIT(st->invalid_state_error_type);
    Tal_VISIT(st->task_get_stack);
    Tal_VISIT(st->task_print_stack);
    Tal_VISIT(st->task_repr);
    Tal_VISIT(st->iscoroutine);
    Tal_VISIT(st->extract_stack);
    return 0;
}

int eventloop_clear(TalObject *module) {
    ModState *st = state_of_module(module);
    Tal_CLEAR(st->future_iter_type);
    Tal_CLEAR(st->step_wrapper_type);
    Tal_CLEAR(st->future_type);
    Tal_CLEAR(st->task_type);
    Tal_CLEAR(st->eventloop_module);
    Tal_CLEAR(st->context_kwnames);
    Tal_CLEAR(st->foreign_tasks);
    Tal_CLEAR(st->foreign_eager_tasks);
    Tal_CLEAR(st->coroutine_type_cache);
    Tal_CLEAR(st->get_event_loop_policy);
    Tal_CLEAR(st->future_repr);
    Tal_CLEAR(st->cancelled_error_type);
    Tal_CLEAR(st->invalid_state_error_type);
    Tal_CLEAR(st->task_get_stack);
    Tal_CLEAR(st->task_print_stack);
    Tal_CLEAR(st->task_repr);
    Tal_CLEAR(st->iscoroutine);
    Tal_CLEAR(st->extract_stack);
    TalThreadState *ts = TalThreadState_GetUnchecked();
    if (ts != nullptr) {
        Tal_CLEAR(ts->eventloop_running_loop);
        Tal_CLEAR(ts->eventloop_running_task);
    }
    return 0;
}

void eventloop_free(void *module) { eventloop_clear(static_cast<TalObject *>(module)); }

// clang-format off
TalMethodDef eventloop_functions[] = {
    _EVENTLOOP_CURRENT_TASK_METHODDEF
    _EVENTLOOP_GET_EVENT_LOOP_METHODDEF
    _EVENTLOOP_GET_RUNNING_LOOP_METHODDEF
    _EVENTLOOP__GET_RUNNING_LOOP_METHODDEF
    _EVENTLOOP__SET_RUNNING_LOOP_METHODDEF
    _EVENTLOOP__REGISTER_TASK_METHODDEF
    _EVENTLOOP__REGISTER_EAGER_TASK_METHODDEF
    _EVENTLOOP__UNREGISTER_TASK_METHODDEF
    _EVENTLOOP__UNREGISTER_EAGER_TASK_METHODDEF
    _EVENTLOOP__ENTER_TASK_METHODDEF
    _EVENTLOOP__LEAVE_TASK_METHODDEF
    _EVENTLOOP__SWAP_CURRENT_TASK_METHODDEF
    _EVENTLOOP_ALL_TASKS_METHODDEF
    _EVENTLOOP_FUTURE_ADD_TO_AWAITED_BY_METHODDEF
    _EVENTLOOP_FUTURE_DISCARD_FROM_AWAITED_BY_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

TalModuleDef_Slot eventloop_slots[] = {
    {Tal_mod_exec, reinterpret_cast<void *>(eventloop_exec)},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

}  // namespace

namespace {

TalModuleDef eventloop_module = {
    TalModuleDef_HEAD_INIT, "_eventloop",        "Accelerator module for eventloop",
    sizeof(ModState),       eventloop_functions, eventloop_slots,
    eventloop_traverse,     eventloop_clear,     eventloop_free,
};

}  // namespace

TAL_MODINIT_FUNC TalInit__eventloop(void) { return TalModuleDef_Init(&eventloop_module); }
