/* _hostprobe unit watchers: test callbacks for dictionary, type, code,
   function and context watchers that record what the runtime delivers,
   callbacks that fail, and the limit on watchers of a kind. The records
   are process-wide; the event lists exist while a test watcher of their
   kind is active. */
#include "hostprobe.h"

#include <climits>

namespace {

// Sets the error that the failing callbacks of each kind share. Those callbacks return int, so
// they drop the null result and return -1 themselves.
TalObject *boom() {
    TalErr_SetString(TalExc_RuntimeError, "boom!");
    return nullptr;
}

/* ---- Dictionaries ------------------------------------------------------------------- */

TalObject *dict_events = nullptr;
// Counts the registered test watchers of this kind, including those whose callback fails and never
// records. The list above exists exactly while this is greater than zero, and only
// add_watcher_with_list and clear_watcher_with_list change the two.
int num_dict_watchers = 0;

// Takes over the caller's reference to item, so a freshly built object can be passed straight in.
// A null item means that building it failed; that error stays set and is reported as -1.
int append_event(TalObject *list, TalObject *item) {
    if (item == nullptr) {
        return -1;
    }
    int res = TalList_Append(list, item);
    Tal_DECREF(item);
    return res < 0 ? -1 : 0;
}

// Turns each event into a short string at once, so the record shows the state at that moment.
// Adding key a with value 1 gives "new:a:1", and deleting it later gives "del:a". The key is read
// only for additions, changes and deletions, and the new value only for the first two.
int dict_watch_callback(TalDict_WatchEvent event, TalObject *, TalObject *key, TalObject *new_value) {
    TalObject *msg;
    switch (event) {
    case TalDict_EVENT_ADDED:
        msg = TalUnicode_FromFormat("new:%S:%S", key, new_value);
        break;
    case TalDict_EVENT_MODIFIED:
        msg = TalUnicode_FromFormat("mod:%S:%S", key, new_value);
        break;
    case TalDict_EVENT_DELETED:
        msg = TalUnicode_FromFormat("del:%S", key);
        break;
    case TalDict_EVENT_CLONED:
        msg = TalUnicode_FromString("clone");
        break;
    case TalDict_EVENT_CLEARED:
        msg = TalUnicode_FromString("clear");
        break;
    case TalDict_EVENT_DEALLOCATED:
        msg = TalUnicode_FromString("dealloc");
        break;
    default:
        msg = TalUnicode_FromString("unknown");
    }
    // Holds because a dictionary watcher is registered through add_dict_watcher, which sets up the
    // list, and the list goes only when the last watcher has been cleared.
    HOSTPROBE_ASSERT(TalList_Check(dict_events));
    return append_event(dict_events, msg);
}

// Leaves out the details of the event. When it is registered beside the first callback, both write
// to the same list, and this fixed word marks its entries.
int dict_watch_callback_second(TalDict_WatchEvent, TalObject *, TalObject *, TalObject *) {
    return append_event(dict_events, TalUnicode_FromString("second"));
}

int dict_watch_callback_error(TalDict_WatchEvent, TalObject *, TalObject *, TalObject *) {
    boom();
    return -1;
}

/* The event list of a kind, created by its first watcher. */
TalObject *add_watcher_with_list(int id, TalObject *&list, int &count) {
    // The runtime call that produced id has already run as the argument, and a negative value
    // means it failed. The list and the count then stay as they were.
    if (id < 0) {
        return nullptr;
    }
    // Later watchers of the kind join the existing list, so events recorded so far are kept and
    // entries from several watchers mix in the order of delivery.
    if (count == 0) {
        HOSTPROBE_ASSERT(list == nullptr);
        list = TalList_New(0);
        if (list == nullptr) {
            return nullptr;
        }
    }
    count++;
    return TalLong_FromLong(id);
}

// The runtime lets go of the watcher first, and the count drops only if that worked. With two
// watchers the count goes from 2 to 1 and the list stays; clearing the second brings it to 0 and
// releases the list, so the next watcher starts with an empty one.
TalObject *clear_watcher_with_list(TalObject *id, int (*clear)(int), TalObject *&list, int &count) {
    if (clear(static_cast<int>(TalLong_AsLong(id)))) {
        return nullptr;
    }
    count--;
    if (count == 0) {
        HOSTPROBE_ASSERT(list != nullptr);
        Tal_CLEAR(list);
    }
    Tal_RETURN_NONE;
}

// Also used for watcher ids and slot numbers. The argument must be an integer, which is asserted
// and not reported as an error to the caller.
long watcher_kind(TalObject *kind) {
    HOSTPROBE_ASSERT(TalLong_Check(kind));
    return TalLong_AsLong(kind);
}

// Kind 1 selects the failing callback and kind 2 the one that writes a fixed word. Every other
// number, 0 included, selects the detailed one, so an unknown kind is not rejected here as it is
// for code and context watchers.
TalObject *add_dict_watcher(TalObject *, TalObject *kind) {
    long k = watcher_kind(kind);
    TalDict_WatchCallback callback = k == 1   ? dict_watch_callback_error
                                     : k == 2 ? dict_watch_callback_second
                                              : dict_watch_callback;
    return add_watcher_with_list(TalDict_AddWatcher(callback), dict_events, num_dict_watchers);
}

TalObject *clear_dict_watcher(TalObject *, TalObject *id) {
    return clear_watcher_with_list(id, TalDict_ClearWatcher, dict_events, num_dict_watchers);
}

/* watch_* and unwatch_*: (watcher id, object), exactly two. */
TalObject *call_watch(const char *name, TalObject *const *args, Tal_ssize_t nargs,
                      int (*watch)(int, TalObject *)) {
    if (!_TalArg_CheckPositional(name, nargs, 2, 2)) {
        return nullptr;
    }
    // -1 is both a possible value and the sign of a failed conversion, so only a pending error
    // tells them apart. A real -1 is passed on to the runtime function.
    int id = TalLong_AsInt(args[0]);
    if (id == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    if (watch(id, args[1])) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

TalObject *watch_dict(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    return call_watch("watch_dict", args, nargs, TalDict_Watch);
}

TalObject *unwatch_dict(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    return call_watch("unwatch_dict", args, nargs, TalDict_Unwatch);
}

// Hands out the live list and not a copy: events that arrive later show up in it, and the caller's
// reference keeps it usable after the last watcher is cleared. Without a list the caller gets an
// error, so "no watcher" and "no events yet" can be told apart.
TalObject *active_list(TalObject *list) {
    if (list == nullptr) {
        TalErr_SetString(TalExc_RuntimeError, "no watchers active");
        return nullptr;
    }
    return Tal_NewRef(list);
}

TalObject *get_dict_watcher_events(TalObject *, TalObject *) { return active_list(dict_events); }

/* ---- Types ------------------------------------------------------------------------------ */

TalObject *type_events = nullptr;
int num_type_watchers = 0;

// Records the type object itself, so the list keeps the type alive until the list is released.
int type_modified_callback(TalTypeObject *type) {
    HOSTPROBE_ASSERT(TalList_Check(type_events));
    return TalList_Append(type_events, reinterpret_cast<TalObject *>(type)) < 0 ? -1 : 0;
}

// Puts the type into a list of its own first. For a type T this callback records [T] where the
// plain one records T, which shows which of the two ran.
int type_modified_callback_wrap(TalTypeObject *type) {
    HOSTPROBE_ASSERT(TalList_Check(type_events));
    return append_event(type_events, Tal_BuildValue("[O]", type));
}

int type_modified_callback_error(TalTypeObject *) {
    boom();
    return -1;
}

TalObject *add_type_watcher(TalObject *, TalObject *kind) {
    long k = watcher_kind(kind);
    TalType_WatchCallback callback = k == 1   ? type_modified_callback_error
                                     : k == 2 ? type_modified_callback_wrap
                                              : type_modified_callback;
    return add_watcher_with_list(TalType_AddWatcher(callback), type_events, num_type_watchers);
}

TalObject *clear_type_watcher(TalObject *, TalObject *id) {
    return clear_watcher_with_list(id, TalType_ClearWatcher, type_events, num_type_watchers);
}

TalObject *watch_type(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    return call_watch("watch_type", args, nargs, TalType_Watch);
}

TalObject *unwatch_type(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    return call_watch("unwatch_type", args, nargs, TalType_Unwatch);
}

TalObject *get_type_modified_events(TalObject *, TalObject *) { return active_list(type_events); }

/* ---- Code ---------------------------------------------------------------------------------- */

struct CodeWatcherSlot {
    int id;
    int num_created;
    int num_destroyed;
};

// The index equals the kind given to add_code_watcher, and the same number selects the slot when
// the counters are read.
CodeWatcherSlot code_slots[2] = {{-1, 0, 0}, {-1, 0, 0}};

int count_code_event(CodeWatcherSlot &slot, TalCode_WatchEvent event) {
    switch (event) {
    case TalCode_EVENT_CREATE:
        slot.num_created++;
        return 0;
    case TalCode_EVENT_DESTROY:
        slot.num_destroyed++;
        return 0;
    default:
        return -1;
    }
}

// The runtime passes only the event and the code object, with nothing to tell watchers apart. Each
// slot therefore needs a callback of its own that is tied to it.
int first_code_watcher(TalCode_WatchEvent event, TalCodeObject *) {
    return count_code_event(code_slots[0], event);
}

int second_code_watcher(TalCode_WatchEvent event, TalCodeObject *) {
    return count_code_event(code_slots[1], event);
}

int error_code_watcher(TalCode_WatchEvent, TalCodeObject *) {
    boom();
    return -1;
}

TalObject *add_code_watcher(TalObject *, TalObject *kind) {
    long k = watcher_kind(kind);
    int id;
    // Kinds 0 and 1 own the slot of the same number. Kind 2 always fails and counts nothing, so it
    // has no slot and its id is known only to the caller.
    if (k == 0 || k == 1) {
        id = TalCode_AddWatcher(k == 0 ? first_code_watcher : second_code_watcher);
        // The slot is rewritten only after the runtime has accepted the watcher, so a failed add
        // leaves the earlier id and counts in place.
        if (id >= 0) {
            code_slots[k] = {id, 0, 0};
        }
    } else if (k == 2) {
        id = TalCode_AddWatcher(error_code_watcher);
    } else {
        TalErr_Format(TalExc_ValueError, "invalid watcher %d", static_cast<int>(k));
        return nullptr;
    }
    if (id < 0) {
        return nullptr;
    }
    return TalLong_FromLong(id);
}

TalObject *clear_code_watcher(TalObject *, TalObject *id_obj) {
    int id = static_cast<int>(watcher_kind(id_obj));
    if (TalCode_ClearWatcher(id) < 0) {
        return nullptr;
    }
    // Clearing also resets the counters, so they have to be read before. The id of a failing
    // watcher matches neither slot and changes nothing here. The test for a negative id keeps -1
    // from matching a slot that is not in use.
    for (CodeWatcherSlot &slot : code_slots) {
        if (id >= 0 && slot.id == id) {
            slot = {-1, 0, 0};
        }
    }
    Tal_RETURN_NONE;
}

// Returns a reference into the array, without a copy. The number must be 0 or 1, which is only
// asserted.
CodeWatcherSlot &code_slot(TalObject *n) {
    long i = watcher_kind(n);
    HOSTPROBE_ASSERT(i >= 0 && i < 2);
    return code_slots[i];
}

TalObject *get_code_watcher_num_created_events(TalObject *, TalObject *n) {
    return TalLong_FromLong(code_slot(n).num_created);
}

TalObject *get_code_watcher_num_destroyed_events(TalObject *, TalObject *n) {
    return TalLong_FromLong(code_slot(n).num_destroyed);
}

/* ---- The limit on watchers of a kind -------------------------------------------------- */

/* Adds up to 9 watchers that do nothing, then clears them again, keeping
   the failure of the add that hit the limit. */
TalObject *allocate_too_many(int (*add)(), int (*clear)(int), const char *clear_failure) {
    int ids[9];
    int n = 0;
    // Only successful adds are stored and counted. With room for 5 more watchers, the sixth add
    // fails, n stays 5, and the entries 0 to 4 are the ones cleared below.
    for (; n < 9; n++) {
        int id = add();
        if (id == -1) {
            break;
        }
        ids[n] = id;
    }
    // The error is set aside before the clean-up, so that the clear calls run without a pending
    // error and a failure among them can't replace it. The result is null if all the adds
    // succeeded.
    TalObject *exc = TalErr_GetRaisedException();
    for (int i = 0; i < n; i++) {
        if (clear(ids[i]) < 0) {
            TalErr_FormatUnraisable(clear_failure);
            break;
        }
    }
    if (exc != nullptr) {
        // Gives the reference to exc back to the runtime, so it is not released here. The caller
        // then sees the error of the add that hit the limit; None is returned only when no add
        // failed.
        TalErr_SetRaisedException(exc);
        return nullptr;
    }
    if (TalErr_Occurred()) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

TalObject *allocate_too_many_code_watchers(TalObject *, TalObject *) {
    // Neither lambda captures anything, which is what lets them convert to the plain function
    // pointers that allocate_too_many and the runtime expect.
    return allocate_too_many(
        [] { return TalCode_AddWatcher([](TalCode_WatchEvent, TalCodeObject *) { return 0; }); },
        TalCode_ClearWatcher, "Exception ignored while clearing code watcher");
}

TalObject *allocate_too_many_func_watchers(TalObject *, TalObject *) {
    return allocate_too_many(
        [] {
            return TalFunction_AddWatcher(
                [](TalFunction_WatchEvent, TalFunctionObject *, TalObject *) { return 0; });
        },
        TalFunction_ClearWatcher, "Exception ignored while clearing function watcher");
}

TalObject *allocate_too_many_context_watchers(TalObject *, TalObject *) {
    return allocate_too_many([] { return TalContext_AddWatcher([](TalContextEvent, TalObject *) { return 0; }); },
                             TalContext_ClearWatcher, "Exception ignored while clearing context watcher");
}

/* ---- Functions ------------------------------------------------------------------------------ */

struct FuncWatcherSlot {
    int id;
    TalObject *callable;
};

FuncWatcherSlot func_slots[2] = {{-1, nullptr}, {-1, nullptr}};

/* Forwards (event, function or its id when destroyed, new value or None). */
int forward_func_event(FuncWatcherSlot &slot, TalFunction_WatchEvent event, TalFunctionObject *func,
                       TalObject *new_value) {
    TalObject *event_obj = TalLong_FromLong(event);
    if (event_obj == nullptr) {
        return -1;
    }
    TalObject *func_or_id = reinterpret_cast<TalObject *>(func);
    TalObject *id = nullptr;
    // A function that is being destroyed must not reach the callable as an object, because the
    // callable could keep it beyond its end. Its id is passed instead, which a test can compare
    // with one it noted earlier.
    if (event == TalFunction_EVENT_DESTROY) {
        // The dictionary lookup gives a borrowed reference, so id_func is not released, while the
        // result of the call is owned and has to be.
        TalObject *id_func = TalDict_GetItemString(TalEval_GetBuiltins(), "id");
        id = id_func != nullptr ? TalObject_CallOneArg(id_func, func_or_id) : nullptr;
        if (id == nullptr) {
            Tal_DECREF(event_obj);
            return -1;
        }
        func_or_id = id;
    }
    // The argument list ends at the first null, so a missing new value has to become None; a null
    // there would end the list one argument early. The result of the callable is dropped, and only
    // an error it raises makes the watcher fail.
    TalObject *res = TalObject_CallFunctionObjArgs(slot.callable, event_obj, func_or_id,
                                                   new_value != nullptr ? new_value : Tal_None, nullptr);
    Tal_DECREF(event_obj);
    // id is null except for a destroyed function. func itself belongs to the runtime and is not
    // released.
    Tal_XDECREF(id);
    if (res == nullptr) {
        return -1;
    }
    Tal_DECREF(res);
    return 0;
}

int first_func_watcher(TalFunction_WatchEvent event, TalFunctionObject *func, TalObject *new_value) {
    return forward_func_event(func_slots[0], event, func, new_value);
}

int second_func_watcher(TalFunction_WatchEvent event, TalFunctionObject *func, TalObject *new_value) {
    return forward_func_event(func_slots[1], event, func, new_value);
}

TalObject *add_func_watcher(TalObject *, TalObject *func) {
    if (!TalFunction_Check(func)) {
        TalErr_SetString(TalExc_TypeError, "'func' must be a function");
        return nullptr;
    }
    // Takes the first free slot: with slot 0 in use and slot 1 free, idx is 1. With both in use it
    // is -1, and the add is refused before the runtime is asked.
    int idx = func_slots[0].id == -1 ? 0 : func_slots[1].id == -1 ? 1 : -1;
    if (idx < 0) {
        TalErr_SetString(TalExc_RuntimeError, "no free test watchers");
        return nullptr;
    }
    // The callback has to match the index, since each one reads the callable from its own fixed
    // slot.
    func_slots[idx].id = TalFunction_AddWatcher(idx == 0 ? first_func_watcher : second_func_watcher);
    if (func_slots[idx].id < 0) {
        // Puts back the one value that means free. The search above compares with -1 exactly, so
        // another negative number would block the slot for good.
        func_slots[idx].id = -1;
        return nullptr;
    }
    Tal_XSETREF(func_slots[idx].callable, Tal_NewRef(func));
    return TalLong_FromLong(func_slots[idx].id);
}

TalObject *clear_func_watcher(TalObject *, TalObject *id_obj) {
    long id = TalLong_AsLong(id_obj);
    if (id == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    // The runtime takes an int. Where long has 64 bits, an id of 4294967296 would be cut to 0 by
    // the cast and clear some other watcher.
    if (id < INT_MIN || id > INT_MAX) {
        TalErr_SetString(TalExc_ValueError, "invalid watcher ID");
        return nullptr;
    }
    // The runtime must stop delivering events before the callable is released below, or an event
    // could arrive at a slot whose callable is null. If clearing fails, the slot stays in use.
    if (TalFunction_ClearWatcher(static_cast<int>(id)) < 0) {
        return nullptr;
    }
    FuncWatcherSlot *slot = func_slots[0].id == id   ? &func_slots[0]
                            : func_slots[1].id == id ? &func_slots[1]
                                                     : nullptr;
    // The id has to come from add_func_watcher. One that the runtime knows but no slot holds is
    // treated as a programming error.
    HOSTPROBE_ASSERT(slot != nullptr);
    Tal_CLEAR(slot->callable);
    slot->id = -1;
    Tal_RETURN_NONE;
}

// Shared by the two setters, which differ only in the runtime function they pass. args holds the
// function to change and then its new value.
TalObject *call_setter(const char *name, TalObject *const *args, Tal_ssize_t nargs,
                       int (*set)(TalObject *, TalObject *)) {
    if (!_TalArg_CheckPositional(name, nargs, 2, 2)) {
        return nullptr;
    }
    if (set(args[0], args[1]) < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

TalObject *set_func_defaults_via_capi(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    return call_setter("set_func_defaults_via_capi", args, nargs, TalFunction_SetDefaults);
}

TalObject *set_func_kwdefaults_via_capi(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    return call_setter("set_func_kwdefaults_via_capi", args, nargs, TalFunction_SetKwDefaults);
}

/* ---- Contexts ------------------------------------------------------------------------------- */

struct ContextWatcherSlot {
    int id;
    TalObject *switches;
};

ContextWatcherSlot context_slots[2] = {{-1, nullptr}, {-1, nullptr}};

// Accepts the switch event only and reports every other kind as a failure. A switch to no context
// at all arrives as null and is recorded as None, since a list entry must be an object.
int record_switch(ContextWatcherSlot &slot, TalContextEvent event, TalObject *ctx) {
    if (event != Tal_CONTEXT_SWITCHED) {
        return -1;
    }
    // The watcher is registered before its list is created in add_context_watcher, so the list may
    // still be null when an event arrives.
    if (slot.switches != nullptr) {
        (void)TalList_Append(slot.switches, ctx != nullptr ? ctx : Tal_None);
    }
    return 0;
}

int first_context_watcher(TalContextEvent event, TalObject *ctx) {
    return record_switch(context_slots[0], event, ctx);
}

int second_context_watcher(TalContextEvent event, TalObject *ctx) {
    return record_switch(context_slots[1], event, ctx);
}

int error_context_watcher(TalContextEvent, TalObject *) {
    boom();
    return -1;
}

TalObject *add_context_watcher(TalObject *, TalObject *kind) {
    long k = watcher_kind(kind);
    // The number is used as an index into the callbacks below, so it must be checked first. Their
    // order there gives the kinds their meaning: 0 and 1 record into the slot of that number, and
    // 2 fails.
    if (k < 0 || k > 2) {
        TalErr_Format(TalExc_ValueError, "invalid watcher %d", static_cast<int>(k));
        return nullptr;
    }
    TalContext_WatchCallback callbacks[3] = {first_context_watcher, second_context_watcher, error_context_watcher};
    int id = TalContext_AddWatcher(callbacks[k]);
    if (id < 0) {
        return nullptr;
    }
    if (k < 2) {
        TalObject *list = TalList_New(0);
        if (list == nullptr) {
            // The caller never learns the id when the list can't be created, so the watcher is
            // taken back here; otherwise nobody could clear it.
            TalContext_ClearWatcher(id);
            return nullptr;
        }
        context_slots[k].id = id;
        Tal_XSETREF(context_slots[k].switches, list);
    }
    return TalLong_FromLong(id);
}

TalObject *clear_context_watcher(TalObject *, TalObject *id_obj) {
    int id = static_cast<int>(watcher_kind(id_obj));
    if (TalContext_ClearWatcher(id) < 0) {
        return nullptr;
    }
    // Releases the slot's list as well, so the recorded switches have to be fetched before the
    // watcher is cleared. The id of a failing watcher matches no slot.
    for (ContextWatcherSlot &slot : context_slots) {
        if (id >= 0 && slot.id == id) {
            slot.id = -1;
            Tal_CLEAR(slot.switches);
        }
    }
    Tal_RETURN_NONE;
}

// Returns the live list while the slot is in use, so it grows with later switches. For a slot that
// is not in use the result is a new empty list and not an error, unlike the event lists of
// dictionaries and types.
TalObject *get_context_switches(TalObject *, TalObject *n) {
    long i = watcher_kind(n);
    if (i < 0 || i > 1) {
        TalErr_Format(TalExc_ValueError, "invalid watcher %ld", i);
        return nullptr;
    }
    TalObject *list = context_slots[i].switches;
    return list != nullptr ? Tal_NewRef(list) : TalList_New(0);
}

/* Drops the thread's base context; refused while another is entered. */
TalObject *clear_context_stack(TalObject *, TalObject *) {
    if (_TalContext_ClearStack() < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

// The flag must fit the function's signature: METH_O passes one object, METH_NOARGS none, and
// METH_FASTCALL an array with its length. The last form has a different C type, which is why those
// entries need the cast.
TalMethodDef watchers_methods[] = {
    {"add_dict_watcher", add_dict_watcher, METH_O, nullptr},
    {"clear_dict_watcher", clear_dict_watcher, METH_O, nullptr},
    {"watch_dict", _TalCFunction_CAST(watch_dict), METH_FASTCALL,
     "watch_dict($module, watcher_id, dict, /)\n--\n\n"},
    {"unwatch_dict", _TalCFunction_CAST(unwatch_dict), METH_FASTCALL,
     "unwatch_dict($module, watcher_id, dict, /)\n--\n\n"},
    {"get_dict_watcher_events", get_dict_watcher_events, METH_NOARGS, nullptr},
    {"add_type_watcher", add_type_watcher, METH_O, nullptr},
    {"clear_type_watcher", clear_type_watcher, METH_O, nullptr},
    {"watch_type", _TalCFunction_CAST(watch_type), METH_FASTCALL,
     "watch_type($module, watcher_id, type, /)\n--\n\n"},
    {"unwatch_type", _TalCFunction_CAST(unwatch_type), METH_FASTCALL,
     "unwatch_type($module, watcher_id, type, /)\n--\n\n"},
    {"get_type_modified_events", get_type_modified_events, METH_NOARGS, nullptr},
    {"add_code_watcher", add_code_watcher, METH_O, nullptr},
    {"clear_code_watcher", clear_code_watcher, METH_O, nullptr},
    {"get_code_watcher_num_created_events", get_code_watcher_num_created_events, METH_O, nullptr},
    {"get_code_watcher_num_destroyed_events", get_code_watcher_num_destroyed_events, METH_O, nullptr},
    {"allocate_too_many_code_watchers", allocate_too_many_code_watchers, METH_NOARGS, nullptr},
    {"add_func_watcher", add_func_watcher, METH_O, nullptr},
    {"clear_func_watcher", clear_func_watcher, METH_O, nullptr},
    {"set_func_defaults_via_capi", _TalCFunction_CAST(set_func_defaults_via_capi), METH_FASTCALL,
     "set_func_defaults_via_capi($module, func, defaults, /)\n--\n\n"},
    {"set_func_kwdefaults_via_capi", _TalCFunction_CAST(set_func_kwdefaults_via_capi), METH_FASTCALL,
     "set_func_kwdefaults_via_capi($module, func, defaults, /)\n--\n\n"},
    {"allocate_too_many_func_watchers", allocate_too_many_func_watchers, METH_NOARGS, nullptr},
    {"add_context_watcher", add_context_watcher, METH_O, nullptr},
    {"clear_context_watcher", clear_context_watcher, METH_O, nullptr},
    {"get_context_switches", get_context_switches, METH_O, nullptr},
    {"clear_context_stack", clear_context_stack, METH_NOARGS, nullptr},
    {"allocate_too_many_context_watchers", allocate_too_many_context_watchers, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int hostprobe_init_watchers(TalObject *m) {
    if (TalModule_AddFunctions(m, watchers_methods) < 0) {
        return -1;
    }
    // These are the numbers that forward_func_event passes as the first argument, so a callable
    // can compare what it receives with names from the module.
    static const struct {
        const char *name;
        long value;
    } events[] = {
        {"TALFUNC_EVENT_CREATE", TalFunction_EVENT_CREATE},
        {"TALFUNC_EVENT_DESTROY", TalFunction_EVENT_DESTROY},
        {"TALFUNC_EVENT_MODIFY_CODE", TalFunction_EVENT_MODIFY_CODE},
        {"TALFUNC_EVENT_MODIFY_DEFAULTS", TalFunction_EVENT_MODIFY_DEFAULTS},
        {"TALFUNC_EVENT_MODIFY_KWDEFAULTS", TalFunction_EVENT_MODIFY_KWDEFAULTS},
    };
    for (const auto &event : events) {
        if (TalModule_Add(m, event.name, TalLong_FromLong(event.value)) < 0) {
            return -1;
        }
    }
    return 0;
}
