/* _tkbridge: calls from other threads. A threaded Tcl lets only the thread
   that made an interpreter use it; the methods that may be called from
   elsewhere queue a Tcl event to that thread and wait on a Tcl condition
   until its procedure has run there. Results and exceptions travel back
   unchanged. The interpreter thread runs queued events only inside
   Tcl_DoOneEvent (mainloop, dooneevent, the console hook). */
#include "tkbridge.h"

namespace tkbridge {

namespace {

/* What a waiting thread shares with the event procedure: the condition,
   and a flag set under the mutex, so that a wake-up without it is not
   taken for the answer. */
struct Exchange {
    // Starts as null; Tcl sets it up on first use, and thread_send finalizes it once the answer is
    // in.
    Tcl_Condition condition;
    int done;
};

// The header must stay the first field, because Tcl hands the procedure a Tcl_Event pointer that
// is cast back to this type. The app and args are borrowed, and the last three pointers lead into
// the waiting thread's stack; all of them hold good only because that thread stays blocked until
// notify.
struct CallEvent {
    Tcl_Event header;
    TkappObject *app;
    TalObject *args;
    int flags;
    TalObject **result;
    TalObject **exception;
    Exchange *exchange;
};

// Laid out and owned like CallEvent, with the variable operation to run in op.
struct VarEvent {
    Tcl_Event header;
    TkappObject *app;
    TalObject *args;
    int flags;
    VarOp op;
    TalObject **result;
    TalObject **exception;
    Exchange *exchange;
};

// Carries no result or exception, since creating or deleting a command yields just a status.
struct CommandEvent {
    Tcl_Event header;
    Tcl_Interp *interp;
    const char *name;
    int create;
    int *status;
    CommandRecord *record;
    Exchange *exchange;
};

// Must be the last use of anything the waiting thread owns, as that thread may return as soon as
// the mutex is free. Signalling under the mutex keeps it from finalizing the condition while it is
// still being notified.
void notify(Exchange *exchange, Tcl_Mutex *mutex) {
    Tcl_MutexLock(mutex);
    exchange->done = 1;
    Tcl_ConditionNotify(&exchange->condition);
    Tcl_MutexUnlock(mutex);
}

// Hands the event to Tcl, which frees it after its procedure has run, and blocks until notify sets
// done. There is no time limit.
void thread_send(TkappObject *app, Tcl_Event *event, Exchange *exchange, Tcl_Mutex *mutex) {
    // The runtime lock goes before the mutex is taken. The event procedures need that lock to run,
    // and var_event_proc still holds it while it takes the mutex in notify, so waiting with it
    // would deadlock both threads.
    TalThreadState *tstate = TalEval_SaveThread();
    Tcl_MutexLock(mutex);
    Tcl_ThreadQueueEvent(app->thread_id, event, TCL_QUEUE_TAIL);
    // Wakes the interpreter's thread if it is asleep in its notifier; queueing alone would not.
    Tcl_ThreadAlert(app->thread_id);
    while (!exchange->done) {
        Tcl_ConditionWait(&exchange->condition, mutex, nullptr);
    }
    Tcl_MutexUnlock(mutex);
    TalEval_RestoreThread(tstate);
    Tcl_ConditionFinalize(&exchange->condition);
}

int var_event_proc(Tcl_Event *header, int) {
    auto *event = reinterpret_cast<VarEvent *>(header);
    enter_runtime_from_tcl();
    *event->result = event->op(event->app, event->args, event->flags);
    if (*event->result == nullptr) {
        *event->exception = TalErr_GetRaisedException();
    }
    notify(event->exchange, &var_event_mutex);
    return_to_tcl();
    // Returning 1 tells Tcl that the event is handled and may be freed.
    return 1;
}

// Does a call on the interpreter's thread. The runtime lock is held while arguments and results
// are converted and released while Tcl runs the command, so that other threads go on and callbacks
// can enter the runtime.
int call_event_proc(Tcl_Event *header, int) {
    auto *event = reinterpret_cast<CallEvent *>(header);
    TkappObject *app = event->app;
    enter_runtime_from_tcl();
    Tcl_Obj *store[kArgvStore];
    int count = 0;
    Tcl_Obj **values = nullptr;
    // trace_call uses up the packed tuple and returns 0 if packing or the trace function failed.
    // values then stays null and the exception goes to the caller without the command being run.
    if (app->trace_function == nullptr || trace_call(app, TalTuple_Pack(1, event->args))) {
        values = build_call_args(event->args, store, &count);
    }
    if (values == nullptr) {
        *event->result = nullptr;
        *event->exception = TalErr_GetRaisedException();
        return_to_tcl();
        notify(event->exchange, &call_event_mutex);
        return 1;
    }
    return_to_tcl();
    int rc = Tcl_EvalObjv(app->interp, count, values, event->flags);
    // The lock is needed again before the result is turned into runtime objects or an exception is
    // set.
    enter_runtime_from_tcl();
    *event->result = rc == TCL_ERROR ? raise_tcl_error(app) : tcl_result(app);
    if (*event->result == nullptr) {
        *event->exception = TalErr_GetRaisedException();
    }
    release_call_args(values, store, count);
    return_to_tcl();
    notify(event->exchange, &call_event_mutex);
    return 1;
}

// Touches no runtime objects itself, so it stays on the Tcl side throughout and does not take the
// runtime lock.
int command_event_proc(Tcl_Event *header, int) {
    auto *event = reinterpret_cast<CommandEvent *>(header);
    if (event->create) {
        Tcl_Command command =
            Tcl_CreateObjCommand(event->interp, event->name, command_callback, event->record, command_delete_proc);
        *event->status = command == nullptr ? 1 : 0;
    } else {
        *event->status = Tcl_DeleteCommand(event->interp, event->name);
    }
    notify(event->exchange, &command_event_mutex);
    return 1;
}

// Uses Tcl's allocator because Tcl frees the event itself. Only the header is filled in; the
// caller must set every other field before queueing it.
template <typename Event> Event *new_event(Tcl_EventProc *proc) {
    note_tcl_thread();
    auto *event = static_cast<Event *>(static_cast<void *>(Tcl_AttemptAlloc(sizeof(Event))));
    if (event == nullptr) {
        TalErr_NoMemory();
        return nullptr;
    }
    event->header.proc = proc;
    event->header.nextPtr = nullptr;
    return event;
}

}  // namespace

// Polls up to ten times, 100 ms apart, so a thread started just before mainloop has about a
// second's grace. Returns 0 with RuntimeError set after that.
int wait_for_main_loop(TkappObject *app) {
    for (int i = 0; i < 10; i++) {
        if (app->in_main_loop) {
            return 1;
        }
        // The interpreter's thread needs the runtime lock to reach its main loop, so it is
        // released during the sleep.
        Tal_BEGIN_ALLOW_THREADS
        sleep_ms(100);
        Tal_END_ALLOW_THREADS
    }
    // The loop tests before it sleeps, so this catches a main loop that began during the last
    // sleep.
    if (app->in_main_loop) {
        return 1;
    }
    TalErr_SetString(TalExc_RuntimeError, "main thread is not in main loop");
    return 0;
}

// Runs op on the interpreter's thread and returns its result as a new reference, or raises its
// exception here. Passing the locals by address works because thread_send does not return before
// they are filled.
TalObject *marshal_var_op(VarOp op, TkappObject *app, TalObject *args, int flags) {
    if (!wait_for_main_loop(app)) {
        return nullptr;
    }
    auto *event = new_event<VarEvent>(var_event_proc);
    if (event == nullptr) {
        return nullptr;
    }
    TalObject *result = nullptr;
    TalObject *exception = nullptr;
    Exchange exchange = {nullptr, 0};
    event->app = app;
    event->args = args;
    event->flags = flags;
    event->op = op;
    event->result = &result;
    event->exception = &exception;
    event->exchange = &exchange;
    thread_send(app, &event->header, &exchange, &var_event_mutex);
    if (result != nullptr) {
        return result;
    }
    if (exception != nullptr) {
        TalErr_SetRaisedException(exception);
    } else {
        // The operation failed without leaving an exception, so a bare TclError keeps the rule
        // that null comes with one set.
        TalErr_SetNone(TclError);
    }
    return nullptr;
}

TalObject *marshal_call(TkappObject *app, TalObject *args, int flags) {
    if (!wait_for_main_loop(app)) {
        return nullptr;
    }
    auto *event = new_event<CallEvent>(call_event_proc);
    if (event == nullptr) {
        return nullptr;
    }
    TalObject *result = nullptr;
    TalObject *exception = nullptr;
    Exchange exchange = {nullptr, 0};
    event->app = app;
    event->args = args;
    event->flags = flags;
    event->result = &result;
    event->exception = &exception;
    event->exchange = &exchange;
    thread_send(app, &event->header, &exchange, &call_event_mutex);
    if (result == nullptr) {
        if (exception != nullptr) {
            TalErr_SetRaisedException(exception);
        } else {
            TalErr_SetNone(TclError);
        }
    }
    return result;
}

// Returns -2 with an exception set when no event could be allocated, else the status: 0 for
// success, 1 for a failed create, or Tcl's -1 for deleting an unknown command. It does not check
// for the main loop, so it blocks until the interpreter's thread handles events.
int marshal_command(TkappObject *app, const char *name, int create, CommandRecord *record) {
    auto *event = new_event<CommandEvent>(command_event_proc);
    if (event == nullptr) {
        return -2;
    }
    int status = 0;
    Exchange exchange = {nullptr, 0};
    event->interp = app->interp;
    event->name = name;
    event->create = create;
    event->status = &status;
    event->record = record;
    event->exchange = &exchange;
    thread_send(app, &event->header, &exchange, &command_event_mutex);
    return status;
}

}  // namespace tkbridge
