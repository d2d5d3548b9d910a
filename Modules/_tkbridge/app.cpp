/* _tkbridge: the methods of the application object "_tkbridge.tkapp" and
   the timer token "_tkbridge.tktimertoken". Evaluation (call, eval,
   evalfile, record, the expr family), variables, the converters and the
   settings; Talvo callables as Tcl commands, file and timer handlers, and
   the event loop. Every Tcl call that may run Tcl code runs in a Tcl
   section; a callback that raises cannot raise through Tcl, so its
   exception waits for mainloop. */
#include "tkbridge.h"

#include <climits>
#include <cstring>

namespace tkbridge {

namespace {

/* The timer token: while armed (registered and not yet fired or deleted in
   its own thread) it holds a reference to itself for Tcl. */
struct TkttObject {
    TalObject_HEAD
    Tcl_TimerToken token;
    // Strong reference to the callable, or null once the timer has fired or been deleted. Both the
    // timer callback and tktt_repr test it for null, so the field doubles as the "still has a
    // handler" mark.
    TalObject *func;
    int armed;
    // The thread that created the timer. deletetimerhandler compares it with the calling thread to
    // decide whether it may remove the timer from Tcl or may merely take the callable away.
    Tcl_ThreadId thread;
};

// One file handler registration. The record owns references to func and file, and its address is
// handed to Tcl as client data, so it must stay allocated until Tcl_DeleteFileHandler has run for
// its descriptor.
struct FileHandlerRecord {
    TalObject *func;
    TalObject *file;
    // The descriptor as it was at registration. Deletion matches on this number and not on the
    // file object, so a different object with the same descriptor finds the record too.
    int fd;
    FileHandlerRecord *next;
};

// Process-wide, not per application, newest record first. Registering one descriptor twice leaves
// two records here although Tcl keeps one handler per descriptor; deletefilehandler removes both.
FileHandlerRecord *file_handlers = nullptr;

// Shared by the direct and the marshalled form of call, so both evaluate alike: at global level,
// whatever procedure is active, and without compiling the command to bytecode first.
constexpr int kEvalFlags = TCL_EVAL_DIRECT | TCL_EVAL_GLOBAL;

/* Calls the tracing function, when one is set, with one argument: the
   tuple that format describes. */
int trace(TkappObject *app, const char *format, ...) {
    // The result is 1 to go on and 0 with an exception set, the reverse of the usual 0 and -1.
    // With no tracing function the arguments are not even built, so callers can call this
    // unconditionally.
    if (app->trace_function == nullptr) {
        return 1;
    }
    va_list va;
    va_start(va, format);
    TalObject *description = Tal_VaBuildValue(format, va);
    va_end(va);
    if (description == nullptr) {
        return 0;
    }
    // The description is wrapped once more so that the tracing function gets it as its single
    // argument: format "(ss)" with "eval" and "set x 1" makes it receive the pair ("eval", "set x
    // 1"). The tuple is passed on and not released here.
    TalObject *args = TalTuple_Pack(1, description);
    Tal_DECREF(description);
    return trace_call(app, args);
}

// Returns 0 for a usable text and -1 with OverflowError set. Tcl counts string lengths in an int,
// so a text of 2147483646 bytes passes and one of 2147483647 does not. Null passes as well, which
// lets callers check an optional element name without testing it first.
int check_length(const char *text) {
    if (text != nullptr && strlen(text) >= (size_t)INT_MAX) {
        TalErr_SetString(TalExc_OverflowError, "string is too long");
        return -1;
    }
    return 0;
}

/* ---------------------------------------------------------- variables */

bool is_global(int flags) { return (flags & TCL_GLOBAL_ONLY) != 0; }

/* The traced name of a variable or of an array element. */
TalObject *var_name(TalObject *name, const char *name1, const char *name2) {
    // Returns a new reference, or null with an exception set. An array element is written the Tcl
    // way, so "a" and "b" give "a(b)"; a plain variable keeps the very object the caller passed,
    // when there is one.
    if (name2 == nullptr) {
        return name != nullptr ? Tal_NewRef(name) : TalUnicode_FromString(name1);
    }
    return TalUnicode_FromFormat("%s(%s)", name1, name2);
}

// Describes the operation as the Tcl command it stands for. Setting x to 5 is traced as ("set",
// "x", 5), and the global form as ("uplevel", "#0", "set", "x", 5). A null value, as unset passes,
// just leaves the last item out. Same 1 and 0 results as trace.
int trace_var(TkappObject *app, int flags, const char *op, TalObject *name, TalObject *value) {
    if (app->trace_function == nullptr) {
        return 1;
    }
    if (is_global(flags)) {
        return value != nullptr ? trace(app, "(sssOO)", "uplevel", "#0", op, name, value)
                                : trace(app, "(sssO)", "uplevel", "#0", op, name);
    }
    return value != nullptr ? trace(app, "(sOO)", op, name, value) : trace(app, "(sO)", op, name);
}

// Runs in the interpreter's thread, called by var_invoke or through marshal_var_op. The value is
// converted before the trace, so a value Tcl cannot take raises without a "set" having been
// reported.
TalObject *set_var_op(TkappObject *app, TalObject *args, int flags) {
    const char *name1 = nullptr;
    const char *name2 = nullptr;
    TalObject *name = nullptr;
    TalObject *value;
    // Two arguments name a variable, as in setvar("x", 1); three name an array element, as in
    // setvar("a", "b", 1). The name object is kept in the first form alone, because the second
    // needs a composed name for the trace.
    switch (TalTuple_GET_SIZE(args)) {
    case 2:
        if (!TalArg_ParseTuple(args, "O&O:setvar", tcl_name_arg, &name1, &value)) {
            return nullptr;
        }
        name = TalTuple_GET_ITEM(args, 0);
        break;
    case 3:
        if (!TalArg_ParseTuple(args, "ssO:setvar", &name1, &name2, &value)) {
            return nullptr;
        }
        // Both names come from the plain "s" format here, not through the tcl_name_arg converter,
        // so their lengths are checked by hand.
        if (check_length(name1) < 0 || check_length(name2) < 0) {
            return nullptr;
        }
        break;
    default:
        TalErr_SetString(TalExc_TypeError, "setvar requires 2 to 3 arguments");
        return nullptr;
    }
    Tcl_Obj *new_value = to_tcl_object(value);
    if (new_value == nullptr) {
        return nullptr;
    }
    // A new Tcl_Obj starts with a count of zero, and Tcl may drop it during the call, for instance
    // when the set fails. This reference keeps it valid until the end; each exit from here on must
    // give it back.
    Tcl_IncrRefCount(new_value);
    TalObject *traced = app->trace_function != nullptr ? var_name(name, name1, name2) : nullptr;
    int traced_ok =
        app->trace_function == nullptr || (traced != nullptr && trace_var(app, flags, "set", traced, value));
    Tal_XDECREF(traced);
    if (!traced_ok) {
        Tcl_DecrRefCount(new_value);
        return nullptr;
    }
    // The pattern for calls whose outcome is needed: enter the section, call Tcl, restore the
    // runtime, turn the interpreter's result or error into an object, then close. Runtime objects
    // are built only after the restore, and interpreter state is read before the close, since
    // another thread could overwrite it afterwards.
    TclSection section;
    enter_tcl_section(section);
    Tcl_Obj *ok = Tcl_SetVar2Ex(app->interp, name1, name2, new_value, flags);
    restore_runtime_in_section(section);
    TalObject *result = ok == nullptr ? raise_tcl_error(app) : Tal_NewRef(Tal_None);
    close_tcl_section(section);
    Tcl_DecrRefCount(new_value);
    return result;
}

// Reads a variable or, with a second argument, an array element. Unlike setting and unsetting,
// reading is not reported to the tracing function.
TalObject *get_var_op(TkappObject *app, TalObject *args, int flags) {
    const char *name1;
    const char *name2 = nullptr;
    if (!TalArg_ParseTuple(args, "O&|s:getvar", tcl_name_arg, &name1, &name2)) {
        return nullptr;
    }
    if (check_length(name2) < 0) {
        return nullptr;
    }
    TclSection section;
    enter_tcl_section(section);
    Tcl_Obj *value = Tcl_GetVar2Ex(app->interp, name1, name2, flags);
    restore_runtime_in_section(section);
    TalObject *result;
    if (value == nullptr) {
        result = raise_tcl_error(app);
    } else {
        // The value belongs to the variable, which may be changed or unset. The extra reference
        // keeps it alive while it is converted.
        Tcl_IncrRefCount(value);
        // Any non-zero wantobjects asks for a converted object; zero gives the text of the value.
        // command_callback uses a higher threshold for its arguments.
        result = app->wantobjects ? from_tcl_object(app, value) : unicode_from_tcl_obj(value);
        Tcl_DecrRefCount(value);
    }
    close_tcl_section(section);
    return result;
}

TalObject *unset_var_op(TkappObject *app, TalObject *args, int flags) {
    const char *name1;
    const char *name2 = nullptr;
    if (!TalArg_ParseTuple(args, "s|s:unsetvar", &name1, &name2)) {
        return nullptr;
    }
    if (check_length(name1) < 0 || check_length(name2) < 0) {
        return nullptr;
    }
    if (app->trace_function != nullptr) {
        // The caller's own name object is reused only for a plain variable. With an element, null
        // is passed and var_name composes the name, so unsetting "b" in "a" is traced as ("unset",
        // "a(b)").
        TalObject *traced = var_name(name2 == nullptr ? TalTuple_GET_ITEM(args, 0) : nullptr, name1, name2);
        int ok = traced != nullptr && trace_var(app, flags, "unset", traced, nullptr);
        Tal_XDECREF(traced);
        if (!ok) {
            return nullptr;
        }
    }
    TclSection section;
    enter_tcl_section(section);
    int rc = Tcl_UnsetVar2(app->interp, name1, name2, flags);
    restore_runtime_in_section(section);
    TalObject *result = rc == TCL_ERROR ? raise_tcl_error(app) : Tal_NewRef(Tal_None);
    close_tcl_section(section);
    return result;
}

// The entry point of the six variable methods. An operation touches the interpreter only in the
// interpreter's thread: a call from another thread passes the operation, its arguments and its
// flags on to be run there, and a call from the right thread runs it directly.
TalObject *var_invoke(VarOp op, TalObject *self, TalObject *args, int flags) {
    auto *app = reinterpret_cast<TkappObject *>(self);
    if (in_other_thread(app)) {
        return marshal_var_op(op, app, args, flags);
    }
    return op(app, args, flags);
}

// TCL_LEAVE_ERR_MSG is passed by all six wrappers, because raise_tcl_error needs Tcl to leave its
// message in the interpreter when the operation fails.
TalObject *tkapp_setvar(TalObject *self, TalObject *args) {
    return var_invoke(set_var_op, self, args, TCL_LEAVE_ERR_MSG);
}
// TCL_GLOBAL_ONLY does two jobs: Tcl then looks the name up in the global namespace only, and
// trace_var picks the "uplevel #0" form.
TalObject *tkapp_globalsetvar(TalObject *self, TalObject *args) {
    return var_invoke(set_var_op, self, args, TCL_LEAVE_ERR_MSG | TCL_GLOBAL_ONLY);
}
TalObject *tkapp_getvar(TalObject *self, TalObject *args) {
    return var_invoke(get_var_op, self, args, TCL_LEAVE_ERR_MSG);
}
TalObject *tkapp_globalgetvar(TalObject *self, TalObject *args) {
    return var_invoke(get_var_op, self, args, TCL_LEAVE_ERR_MSG | TCL_GLOBAL_ONLY);
}
TalObject *tkapp_unsetvar(TalObject *self, TalObject *args) {
    return var_invoke(unset_var_op, self, args, TCL_LEAVE_ERR_MSG);
}
TalObject *tkapp_globalunsetvar(TalObject *self, TalObject *args) {
    return var_invoke(unset_var_op, self, args, TCL_LEAVE_ERR_MSG | TCL_GLOBAL_ONLY);
}

/* ----------------------------------------------------- call, settings */

TalObject *tkapp_call(TalObject *self, TalObject *args) {
    auto *app = reinterpret_cast<TkappObject *>(self);
    // A single tuple is taken as the whole command, so call(("set", "x", 1)) and call("set", "x",
    // 1) are the same.
    if (TalTuple_GET_SIZE(args) == 1 && TalTuple_Check(TalTuple_GET_ITEM(args, 0))) {
        args = TalTuple_GET_ITEM(args, 0);
    }
    // Another thread's call is handed over before any tracing or conversion is done here.
    if (in_other_thread(app)) {
        return marshal_call(app, args, kEvalFlags);
    }
    /* The tracing function may drop what args points into. */
    Tal_INCREF(args);
    // Stays null when tracing or building the arguments fails, which then leaves an exception for
    // the caller.
    TalObject *result = nullptr;
    if (app->trace_function == nullptr || trace_call(app, TalTuple_Pack(1, args))) {
        Tcl_Obj *store[kArgvStore];
        int count;
        // Each item becomes one word of the command. The words may be placed in the array on the
        // stack or elsewhere, which is why release_call_args is later given both pointers and the
        // count.
        Tcl_Obj **values = build_call_args(args, store, &count);
        if (values != nullptr) {
            TclSection section;
            enter_tcl_section(section);
            // The words go to Tcl as they are and are not parsed as a script, so an argument with
            // spaces, brackets or dollar signs stays one literal word.
            int rc = Tcl_EvalObjv(app->interp, count, values, kEvalFlags);
            restore_runtime_in_section(section);
            result = rc == TCL_ERROR ? raise_tcl_error(app) : tcl_result(app);
            close_tcl_section(section);
            release_call_args(values, store, count);
        }
    }
    Tal_DECREF(args);
    return result;
}

TalObject *tkapp_wantobjects(TalObject *self, TalObject *args) {
    auto *app = reinterpret_cast<TkappObject *>(self);
    int value = -1;
    if (!TalArg_ParseTuple(args, "|i:wantobjects", &value)) {
        return nullptr;
    }
    // -1 marks "no argument": wantobjects() returns the setting and wantobjects(1) changes it. An
    // explicit -1 therefore reads the setting and does not store it.
    if (value == -1) {
        return TalLong_FromLong(app->wantobjects);
    }
    app->wantobjects = value;
    Tal_RETURN_NONE;
}

/* --------------------------------------------------------- commands */

void drop_command_record(CommandRecord *record) {
    // Frees a record together with both references it owns. It is reached from command_delete_proc
    // once Tcl has let go of the command, or from createcommand when the command was never made.
    // The runtime lock must be held, as releasing the references may run code.
    Tal_DECREF(record->app);
    Tal_DECREF(record->func);
    TalMem_Free(record);
}

/* --------------------------------------------------------- file handlers */

void file_handler_callback(void *client_data, int mask) {
    auto *record = static_cast<FileHandlerRecord *>(client_data);
    enter_runtime_from_tcl();
    /* The callable may delete its own handler, which frees the record. */
    TalObject *func = Tal_NewRef(record->func);
    TalObject *file = Tal_NewRef(record->file);
    // The callable gets the file object given at registration and the mask of the events that
    // occurred. Its return value is dropped.
    TalObject *r = TalObject_CallFunction(func, "Oi", file, mask);
    if (r == nullptr) {
        // The exception is put aside for mainloop to raise, because the frames between here and
        // mainloop belong to Tcl.
        save_callback_exception();
    } else {
        Tal_DECREF(r);
    }
    Tal_DECREF(func);
    Tal_DECREF(file);
    return_to_tcl();
}

/* ------------------------------------------------------------ timers */

TkttObject *as_token(TalObject *self) { return reinterpret_cast<TkttObject *>(self); }

void timer_handler_callback(void *client_data) {
    TkttObject *token = static_cast<TkttObject *>(client_data);
    enter_runtime_from_tcl();
    // A Tcl timer fires once, and Tcl has already discarded it when this runs. Clearing the token
    // keeps a later deletion from handing Tcl a stale one.
    token->token = nullptr;
    /* Tested only now: a deletion from another thread may have cleared it
       while this thread waited for the runtime lock. */
    TalObject *func = token->func;
    // The reference moves from the token to the local variable, so the callable stays alive for
    // the length of its own call and is released once below.
    token->func = nullptr;
    if (func != nullptr) {
        TalObject *r = TalObject_CallNoArgs(func);
        if (r == nullptr) {
            save_callback_exception();
        } else {
            Tal_DECREF(r);
        }
        Tal_DECREF(func);
    }
    token->armed = 0;
    Tal_DECREF(token);
    return_to_tcl();
}

void tktt_dealloc(TalObject *self) {
    // The type is read before the object is freed and released after it. Each instance of a heap
    // type holds a reference to its type, and dropping that first could free the type while it is
    // still needed.
    TalTypeObject *type = Tal_TYPE(self);
    Tal_CLEAR(as_token(self)->func);
    TalObject_Free(self);
    Tal_DECREF(type);
}

TalObject *tktt_repr(TalObject *self) {
    // The suffix depends on the callable alone, so ", handler deleted" also shows for a timer that
    // has fired, not just for one that was deleted.
    return TalUnicode_FromFormat("<tktimertoken at %p%s>", self,
                                 as_token(self)->func == nullptr ? ", handler deleted" : "");
}

}  // namespace

/*[parser declaration]
module _tkbridge
class _tkbridge.tkapp "TkappObject *" ""
class _tkbridge.tktimertoken "TkttObject *" ""
[end of parser declaration]*/

#include "clinic/app.cpp.h"

/*[parser declaration]
_tkbridge.tkapp.willdispatch

[end of parser declaration]*/
static TalObject *_tkbridge_tkapp_willdispatch_impl(TkappObject *self) {
    // Sets the flag that mainloop holds at 1 while it runs, but starts no loop and dispatches
    // nothing. It stays set until a call of mainloop clears it on its way out.
    self->in_main_loop = 1;
    Tal_RETURN_NONE;
}

/*[parser declaration]
_tkbridge.tkapp.settrace
    func: object
    /

Set the tracing function.
[end of parser declaration]*/
static TalObject *_tkbridge_tkapp_settrace_impl(TkappObject *self, TalObject *func) {
    // None is stored as null, so that "is tracing on" is a plain pointer test everywhere else. The
    // new function is stored before the old one is released, as that release may run code that
    // looks at the field.
    Tal_XSETREF(self->trace_function, func == Tal_None ? nullptr : Tal_NewRef(func));
    Tal_RETURN_NONE;
}

/*[parser declaration]
_tkbridge.tkapp.gettrace

Get the tracing function.
[end of parser declaration]*/
static TalObject *_tkbridge_tkapp_gettrace_impl(TkappObject *self) {
    // Turns the stored null back into None, so settrace(None) followed by gettrace() gives None.
    return Tal_NewRef(self->trace_function != nullptr ? self->trace_function : Tal_None);
}

namespace {

// Selects three things in run_script: how the text is traced, which Tcl function runs, and how the
// outcome is converted. A new member needs a look at all three places, since the trace switch
// treats unlisted members as expressions and the final conversion treats them as text results.
enum class ScriptOp { Eval, EvalFile, Record, ExprString, ExprLong, ExprDouble, ExprBoolean, AddErrorInfo };

/* eval, evalfile, record, the expr family and adderrorinfo: one text,
   checked, traced, run in a Tcl section. */
TalObject *run_script(TkappObject *app, ScriptOp op, const char *text) {
    if (check_length(text) < 0) {
        return nullptr;
    }
    // These operations are not marshalled as call and the variable methods are; from another
    // thread they raise at once. The test comes before the trace, so a refused script is not
    // reported.
    if (in_other_thread(app)) {
        return raise_apartment_error();
    }
    int traced = 1;
    switch (op) {
    case ScriptOp::Eval:
        traced = trace(app, "(ss)", "eval", text);
        break;
    case ScriptOp::EvalFile:
        traced = trace(app, "(ss)", "source", text);
        break;
    case ScriptOp::Record:
        traced = trace(app, "(ssss)", "history", "add", text, "exec");
        break;
    // Adding error information is not traced; traced keeps its starting value of 1 and the call
    // goes ahead.
    case ScriptOp::AddErrorInfo:
        break;
    default:
        traced = trace(app, "(ss)", "expr", text);
        break;
    }
    if (!traced) {
        return nullptr;
    }
    TclSection section;
    enter_tcl_section(section);
    int rc = TCL_OK;
    long long_value = 0;
    double double_value = 0;
    int int_value = 0;
    switch (op) {
    case ScriptOp::Eval:
        rc = Tcl_Eval(app->interp, text);
        break;
    case ScriptOp::EvalFile:
        rc = Tcl_EvalFile(app->interp, text);
        break;
    case ScriptOp::Record:
        // TCL_NO_EVAL stores the text in the history list without running it.
        rc = Tcl_RecordAndEval(app->interp, text, TCL_NO_EVAL);
        break;
    case ScriptOp::ExprString:
        rc = Tcl_ExprString(app->interp, text);
        break;
    case ScriptOp::ExprLong:
        rc = Tcl_ExprLong(app->interp, text, &long_value);
        break;
    case ScriptOp::ExprDouble:
        rc = Tcl_ExprDouble(app->interp, text, &double_value);
        break;
    case ScriptOp::ExprBoolean:
        rc = Tcl_ExprBoolean(app->interp, text, &int_value);
        break;
    case ScriptOp::AddErrorInfo:
        // Has no status and no result to read, so the section is left directly and the conversion
        // below is skipped.
        Tcl_AddErrorInfo(app->interp, text);
        leave_tcl_section(section);
        Tal_RETURN_NONE;
    }
    restore_runtime_in_section(section);
    TalObject *result;
    if (rc == TCL_ERROR) {
        result = raise_tcl_error(app);
    } else if (op == ScriptOp::ExprLong) {
        result = TalLong_FromLong(long_value);
    } else if (op == ScriptOp::ExprDouble) {
        // Each numeric form returns the type it asked Tcl for: exprlong("1+2") gives the integer 3
        // and exprdouble("1+2") the float 3.0.
        result = TalFloat_FromDouble(double_value);
    } else if (op == ScriptOp::ExprBoolean) {
        // A plain integer 0 or 1, unlike getboolean, which returns a bool.
        result = TalLong_FromLong(int_value);
    } else {
        // eval, evalfile, record and exprstring return the interpreter's result as text whatever
        // wantobjects says, so eval("expr 1+2") gives the string "3".
        result = unicode_from_tcl_obj(Tcl_GetObjResult(app->interp));
    }
    close_tcl_section(section);
    return result;
}

}  // namespace

/*[parser declaration]
_tkbridge.tkapp.eval
    script: str
    /

[end of parser declaration]*/
static TalObject *_tkbridge_tkapp_eval_impl(TkappObject *self, const char *script) {
    return run_script(self, ScriptOp::Eval, script);
}

/*[parser declaration]
_tkbridge.tkapp.evalfile
    fileName: str
    /

[end of parser declaration]*/
static TalObject *_tkbridge_tkapp_evalfile_impl(TkappObject *self, const char *fileName) {
    return run_script(self, ScriptOp::EvalFile, fileName);
}

/*[parser declaration]
_tkbridge.tkapp.record
    script: str
    /

[end of parser declaration]*/
static TalObject *_tkbridge_tkapp_record_impl(TkappObject *self, const char *script) {
    return run_script(self, ScriptOp::Record, script);
}

/*[parser declaration]
_tkbridge.tkapp.adderrorinfo
    msg: str
    /

[end of parser declaration]*/
static TalObject *_tkbridge_tkapp_adderrorinfo_impl(TkappObject *self, const char *msg) {
    return run_script(self, ScriptOp::AddErrorInfo, msg);
}

/*[parser declaration]
_tkbridge.tkapp.getint
    arg: object
    /

[end of parser declaration]*/
static TalObject *_tkbridge_tkapp_getint_impl(TkappObject *self, TalObject *arg) {
    // The converters enter no Tcl section, so the runtime lock stays held throughout. They only
    // parse or convert a value and run no script.
    note_tcl_thread();
    if (TalLong_Check(arg)) {
        return Tal_NewRef(arg);
    }
    Tcl_Obj *value;
    if (Tal_IS_TYPE(arg, TclObj_Type)) {
        value = reinterpret_cast<TclObjObject *>(arg)->value;
    } else {
        const char *text;
        if (!TalArg_Parse(arg, "s:getint", &text) || check_length(text) < 0) {
            return nullptr;
        }
        // A length of -1 tells Tcl to measure the text up to its terminating null.
        value = Tcl_NewStringObj(text, -1);
        if (value == nullptr) {
            return raise_tcl_error(self);
        }
    }
    // Serves both sources of the value. A fresh object goes from a count of 0 to 1 and back, which
    // frees it; a wrapped one goes from, say, 1 to 2 and back to 1 and stays with its wrapper.
    Tcl_IncrRefCount(value);
    TalObject *result = from_tcl_bignum(self, value);
    Tcl_DecrRefCount(value);
    // The conversion can fail in two ways: with a runtime exception already set, which is kept, or
    // with only a Tcl error in the interpreter, which is raised here.
    if (result == nullptr && !TalErr_Occurred()) {
        return raise_tcl_error(self);
    }
    return result;
}

/*[parser declaration]
_tkbridge.tkapp.getdouble
    arg: object
    /

[end of parser declaration]*/
static TalObject *_tkbridge_tkapp_getdouble_impl(TkappObject *self, TalObject *arg) {
    note_tcl_thread();
    if (TalFloat_Check(arg)) {
        return Tal_NewRef(arg);
    }
    // Other numbers, integers included, are converted by the runtime and do not pass through Tcl.
    // What is left is a wrapped Tcl value or a text to parse.
    if (TalNumber_Check(arg)) {
        return TalNumber_Float(arg);
    }
    double v;
    int rc;
    if (Tal_IS_TYPE(arg, TclObj_Type)) {
        rc = Tcl_GetDoubleFromObj(self->interp, reinterpret_cast<TclObjObject *>(arg)->value, &v);
    } else {
        const char *text;
        if (!TalArg_Parse(arg, "s:getdouble", &text) || check_length(text) < 0) {
            return nullptr;
        }
        // Tcl's own number syntax applies, so "1.5" gives 1.5. A text it rejects leaves a message
        // in the interpreter, which becomes the exception below.
        rc = Tcl_GetDouble(self->interp, text, &v);
    }
    if (rc == TCL_ERROR) {
        return raise_tcl_error(self);
    }
    return TalFloat_FromDouble(v);
}

/*[parser declaration]
_tkbridge.tkapp.getboolean
    arg: object
    /

[end of parser declaration]*/
static TalObject *_tkbridge_tkapp_getboolean_impl(TkappObject *self, TalObject *arg) {
    note_tcl_thread();
    if (TalLong_Check(arg)) {
        int sign;
        // Only the sign is asked for, so an integer of any size works without overflow: -3 and
        // 10**30 are true, 0 is false.
        if (TalLong_GetSign(arg, &sign) < 0) {
            return nullptr;
        }
        return TalBool_FromLong(sign != 0);
    }
    int b;
    int rc;
    if (Tal_IS_TYPE(arg, TclObj_Type)) {
        rc = Tcl_GetBooleanFromObj(self->interp, reinterpret_cast<TclObjObject *>(arg)->value, &b);
    } else {
        const char *text;
        if (!TalArg_Parse(arg, "s:getboolean", &text) || check_length(text) < 0) {
            return nullptr;
        }
        // Accepts Tcl's boolean words as well as numbers: "yes", "on" and "true" give True, "no",
        // "off" and "false" give False.
        rc = Tcl_GetBoolean(self->interp, text, &b);
    }
    if (rc == TCL_ERROR) {
        return raise_tcl_error(self);
    }
    return TalBool_FromLong(b);
}

/*[parser declaration]
_tkbridge.tkapp.exprstring
    s: str
    /

[end of parser declaration]*/
static TalObject *_tkbridge_tkapp_exprstring_impl(TkappObject *self, const char *s) {
    return run_script(self, ScriptOp::ExprString, s);
}

/*[parser declaration]
_tkbridge.tkapp.exprlong
    s: str
    /

[end of parser declaration]*/
static TalObject *_tkbridge_tkapp_exprlong_impl(TkappObject *self, const char *s) {
    return run_script(self, ScriptOp::ExprLong, s);
}

/*[parser declaration]
_tkbridge.tkapp.exprdouble
    s: str
    /

[end of parser declaration]*/
static TalObject *_tkbridge_tkapp_exprdouble_impl(TkappObject *self, const char *s) {
    return run_script(self, ScriptOp::ExprDouble, s);
}

/*[parser declaration]
_tkbridge.tkapp.exprboolean
    s: str
    /

[end of parser declaration]*/
static TalObject *_tkbridge_tkapp_exprboolean_impl(TkappObject *self, const char *s) {
    return run_script(self, ScriptOp::ExprBoolean, s);
}

/*[parser declaration]
_tkbridge.tkapp.splitlist
    arg: object
    /

[end of parser declaration]*/
static TalObject *_tkbridge_tkapp_splitlist_impl(TkappObject *self, TalObject *arg) {
    note_tcl_thread();
    if (Tal_IS_TYPE(arg, TclObj_Type)) {
        int objc;
        Tcl_Obj **objv;
        // objv points into the list object itself, so the array and its elements are borrowed and
        // must not be freed here.
        if (Tcl_ListObjGetElements(self->interp, reinterpret_cast<TclObjObject *>(arg)->value, &objc, &objv) ==
            TCL_ERROR) {
            return raise_tcl_error(self);
        }
        TalObject *tuple = TalTuple_New(objc);
        if (tuple == nullptr) {
            return nullptr;
        }
        for (int i = 0; i < objc; i++) {
            TalObject *item = from_tcl_object(self, objv[i]);
            if (item == nullptr) {
                Tal_DECREF(tuple);
                return nullptr;
            }
            // The tuple takes over the reference to item, so it is not released here. When a later
            // item fails, releasing the tuple releases those already stored.
            TalTuple_SET_ITEM(tuple, i, item);
        }
        return tuple;
    }
    // A tuple is returned as it is and a list is copied into a tuple. In both cases the items are
    // left alone: nothing in them is split or converted.
    if (TalTuple_Check(arg)) {
        return Tal_NewRef(arg);
    }
    if (TalList_Check(arg)) {
        return TalSequence_Tuple(arg);
    }
    char *text = nullptr;
    // The "et" format encodes into a buffer allocated for the caller, so from here on each path
    // must reach TalMem_Free at the end. That is why the failures below set tuple to null or leave
    // it null and do not return.
    if (!TalArg_Parse(arg, "et:splitlist", "utf-8", &text)) {
        return nullptr;
    }
    TalObject *tuple = nullptr;
    int argc;
    const char **argv = nullptr;
    if (check_length(text) == 0) {
        // Splits by Tcl's list rules, in which braces group: "a {b c}" gives argc 2 and the items
        // "a" and "b c". Unbalanced braces are a Tcl error.
        if (Tcl_SplitList(self->interp, text, &argc, &argv) == TCL_ERROR) {
            raise_tcl_error(self);
        } else {
            tuple = TalTuple_New(argc);
            // The null test lets a failed allocation skip the loop and still reach the release of
            // argv.
            for (int i = 0; tuple != nullptr && i < argc; i++) {
                TalObject *item = unicode_from_tcl(argv[i], (Tal_ssize_t)strlen(argv[i]));
                if (item == nullptr) {
                    Tal_CLEAR(tuple);
                    break;
                }
                TalTuple_SET_ITEM(tuple, i, item);
            }
            // Tcl returns the pointers and the strings in one block, so a single free covers them
            // all. It must come after the loop, which reads the strings from that block.
            Tcl_Free(reinterpret_cast<char *>(argv));
        }
    }
    TalMem_Free(text);
    return tuple;
}

/*[parser declaration]
_tkbridge.tkapp.createcommand
    name: str
    func: object
    /

[end of parser declaration]*/
static TalObject *_tkbridge_tkapp_createcommand_impl(TkappObject *self, const char *name, TalObject *func) {
    if (check_length(name) < 0) {
        return nullptr;
    }
    if (!TalCallable_Check(func)) {
        TalErr_SetString(TalExc_TypeError, "command not callable");
        return nullptr;
    }
    // Settled once and used twice. For a call from another thread the wait comes before the trace
    // and the allocation, so a loop that is not running fails the call with nothing to undo.
    bool foreign = in_other_thread(self);
    if (foreign && !wait_for_main_loop(self)) {
        return nullptr;
    }
    // Traced like a procedure definition: the name, an empty argument tuple, and the callable in
    // the place of the body.
    if (!trace(self, "(ss()O)", "proc", name, func)) {
        return nullptr;
    }
    auto *record = static_cast<CommandRecord *>(TalMem_Malloc(sizeof(CommandRecord)));
    if (record == nullptr) {
        return TalErr_NoMemory();
    }
    // The record owns a reference to the application, so the application cannot go away while one
    // of its commands still exists.
    record->app = reinterpret_cast<TkappObject *>(Tal_NewRef(self));
    record->func = Tal_NewRef(func);
    int status;
    if (foreign) {
        status = marshal_command(self, name, 1, record);
    } else {
        TclSection section;
        enter_tcl_section(section);
        Tcl_Command command =
            Tcl_CreateObjCommand(self->interp, name, command_callback, record, command_delete_proc);
        leave_tcl_section(section);
        // Brought to the same convention as the marshalled result, where 0 means created.
        status = command == nullptr ? 1 : 0;
    }
    if (status != 0) {
        // Tcl took over the record only if the command was made; then command_delete_proc frees
        // it. On failure it still belongs to this function.
        drop_command_record(record);
        // -2 means that an exception is already set, and it must not be replaced by the general
        // message.
        if (status != -2) {
            TalErr_SetString(TclError, "can't create Tcl command");
        }
        return nullptr;
    }
    Tal_RETURN_NONE;
}

/*[parser declaration]
_tkbridge.tkapp.deletecommand
    name: str
    /

[end of parser declaration]*/
static TalObject *_tkbridge_tkapp_deletecommand_impl(TkappObject *self, const char *name) {
    if (check_length(name) < 0) {
        return nullptr;
    }
    if (!trace(self, "(sss)", "rename", name, "")) {
        return nullptr;
    }
    int status;
    if (in_other_thread(self)) {
        /* Waits for the interpreter thread's loop first: an event it never
           dispatches would leave this thread waiting for ever. */
        if (!wait_for_main_loop(self)) {
            return nullptr;
        }
        // The 0 asks for deletion, where createcommand passes 1. No record is passed, as the
        // interpreter already holds the one given at creation.
        status = marshal_command(self, name, 0, nullptr);
        if (status == -2) {
            return nullptr;
        }
    } else {
        TclSection section;
        enter_tcl_section(section);
        // Tcl calls command_delete_proc from inside this call, and that takes the runtime back for
        // itself. The call therefore has to be made within a section.
        status = Tcl_DeleteCommand(self->interp, name);
        leave_tcl_section(section);
    }
    // Tcl reports -1 when no command has that name, so deleting the same command twice raises
    // TclError the second time.
    if (status == -1) {
        TalErr_SetString(TclError, "can't delete Tcl command");
        return nullptr;
    }
    Tal_RETURN_NONE;
}

/*[parser declaration]
_tkbridge.tkapp.createfilehandler
    file: object
    mask: int
    func: object
    /

[end of parser declaration]*/
static TalObject *_tkbridge_tkapp_createfilehandler_impl(TkappObject *self, TalObject *file, int mask,
                                                         TalObject *func) {
    if (in_other_thread(self)) {
        return raise_apartment_error();
    }
    int fd = TalObject_AsFileDescriptor(file);
    if (fd < 0) {
        return nullptr;
    }
    if (!TalCallable_Check(func)) {
        TalErr_SetString(TalExc_TypeError, "bad argument list");
        return nullptr;
    }
    // No Tcl command matches this operation, so the trace starts with "#", which makes it read as
    // a Tcl comment.
    if (!trace(self, "(ssiiO)", "#", "createfilehandler", fd, mask, func)) {
        return nullptr;
    }
    auto *record = static_cast<FileHandlerRecord *>(TalMem_Malloc(sizeof(FileHandlerRecord)));
    if (record == nullptr) {
        return TalErr_NoMemory();
    }
    record->func = Tal_NewRef(func);
    record->file = Tal_NewRef(file);
    record->fd = fd;
    // The record is complete and linked before Tcl learns of it, so deletefilehandler can find it
    // from the moment the handler exists.
    record->next = file_handlers;
    file_handlers = record;
    TclSection section;
    enter_tcl_section(section);
    Tcl_CreateFileHandler(fd, mask, file_handler_callback, record);
    leave_tcl_section(section);
    Tal_RETURN_NONE;
}

/*[parser declaration]
_tkbridge.tkapp.deletefilehandler
    file: object
    /

[end of parser declaration]*/
static TalObject *_tkbridge_tkapp_deletefilehandler_impl(TkappObject *self, TalObject *file) {
    if (in_other_thread(self)) {
        return raise_apartment_error();
    }
    int fd = TalObject_AsFileDescriptor(file);
    if (fd < 0) {
        return nullptr;
    }
    if (!trace(self, "(ssi)", "#", "deletefilehandler", fd)) {
        return nullptr;
    }
    /* Unlink first, release after: dropping a callable may run code that
       changes the list. */
    FileHandlerRecord *removed = nullptr;
    // Walks the links rather than the records, so the head needs no special case. After a removal
    // the link stays where it is, because it already leads to the next record. For descriptors 5,
    // 7, 5, deleting 5 leaves 7 in the list and moves two records to removed.
    for (FileHandlerRecord **link = &file_handlers; *link != nullptr;) {
        FileHandlerRecord *record = *link;
        if (record->fd == fd) {
            *link = record->next;
            record->next = removed;
            removed = record;
        } else {
            link = &record->next;
        }
    }
    TclSection section;
    enter_tcl_section(section);
    // Tcl must forget the handler before the records are freed, since it holds a pointer to one of
    // them.
    Tcl_DeleteFileHandler(fd);
    leave_tcl_section(section);
    while (removed != nullptr) {
        // Read before the record is freed, which would make the field unreadable.
        FileHandlerRecord *next = removed->next;
        Tal_DECREF(removed->func);
        Tal_DECREF(removed->file);
        TalMem_Free(removed);
        removed = next;
    }
    Tal_RETURN_NONE;
}

/*[parser declaration]
_tkbridge.tkapp.createtimerhandler
    milliseconds: int
    func: object
    /

[end of parser declaration]*/
static TalObject *_tkbridge_tkapp_createtimerhandler_impl(TkappObject *self, int milliseconds, TalObject *func) {
    if (!TalCallable_Check(func)) {
        TalErr_SetString(TalExc_TypeError, "bad argument list");
        return nullptr;
    }
    if (in_other_thread(self)) {
        return raise_apartment_error();
    }
    if (!trace(self, "(siO)", "after", milliseconds, func)) {
        return nullptr;
    }
    TkttObject *token = TalObject_New(TkttObject, Tktt_Type);
    if (token == nullptr) {
        return nullptr;
    }
    token->token = nullptr;
    // The fields are filled in before the timer is registered: TalObject_New leaves them unset,
    // and the callback and the destructor both read func.
    token->func = Tal_NewRef(func);
    token->armed = 1;
    token->thread = Tcl_GetCurrentThread();
    Tal_INCREF(token); /* Tcl's reference, dropped when the timer fires or is deleted */
    TclSection section;
    enter_tcl_section(section);
    token->token = Tcl_CreateTimerHandler(milliseconds, timer_handler_callback, token);
    leave_tcl_section(section);
    return reinterpret_cast<TalObject *>(token);
}

/*[parser declaration]
_tkbridge.tkapp.mainloop
    threshold: int = 0
    /

[end of parser declaration]*/
static TalObject *_tkbridge_tkapp_mainloop_impl(TkappObject *self, int threshold) {
    TalThreadState *tstate = TalThreadState_Get();
    if (in_other_thread(self)) {
        return raise_apartment_error();
    }
    self->in_main_loop = 1;
    // Cleared on entry, so a quit() made before the loop starts does not end it.
    quit_requested = 0;
    // Tested again after each event. With threshold 0 the loop lasts until the last main window is
    // gone; with threshold 1 and a single window it returns at once. A quit request or a failed
    // callback ends it after the event in which it happened.
    while (Tk_GetNumMainWindows() > threshold && !quit_requested && !callback_failed) {
        int result;
        if (self->threaded) {
            TclSection section;
            enter_tcl_section(section);
            // Flags of 0 accept every kind of event and wait when none is ready. The wait takes
            // place in a section, which lets other runtime threads work meanwhile.
            result = Tcl_DoOneEvent(0);
            leave_tcl_section(section);
        } else {
            result = poll_one_event(tstate);
        }
        // An interrupt only marks a signal as pending while Tcl is running; it turns into an
        // exception here, between two events. This exit must clear in_main_loop itself because it
        // skips the common ending.
        if (TalErr_CheckSignals() != 0) {
            self->in_main_loop = 0;
            return nullptr;
        }
        if (result < 0) {
            break;
        }
    }
    self->in_main_loop = 0;
    quit_requested = 0;
    // Raises what save_callback_exception put aside. The exception's reference passes to the
    // runtime, so the pointer is set to null without a release, and the flag is cleared so that
    // the next mainloop can run.
    if (callback_failed) {
        callback_failed = 0;
        TalErr_SetRaisedException(callback_exception);
        callback_exception = nullptr;
        return nullptr;
    }
    Tal_RETURN_NONE;
}

/*[parser declaration]
_tkbridge.tkapp.dooneevent
    flags: int = 0
    /

[end of parser declaration]*/
static TalObject *_tkbridge_tkapp_dooneevent_impl(TkappObject *Tal_UNUSED(self), int flags) {
    TclSection section;
    enter_tcl_section(section);
    // Returns 1 when an event was handled and 0 when there was none. An exception from a callback
    // is not raised here; it stays saved until mainloop picks it up.
    int result = Tcl_DoOneEvent(flags);
    leave_tcl_section(section);
    return TalLong_FromLong(result);
}

/*[parser declaration]
_tkbridge.tkapp.quit

[end of parser declaration]*/
static TalObject *_tkbridge_tkapp_quit_impl(TkappObject *Tal_UNUSED(self)) {
    // Only sets a flag, shared by the whole process. A running mainloop sees it after the current
    // event, and calls of dooneevent ignore it.
    quit_requested = 1;
    Tal_RETURN_NONE;
}

/*[parser declaration]
_tkbridge.tkapp.interpaddr

[end of parser declaration]*/
static TalObject *_tkbridge_tkapp_interpaddr_impl(TkappObject *self) { return TalLong_FromVoidPtr(self->interp); }

/*[parser declaration]
_tkbridge.tkapp.loadtk

[end of parser declaration]*/
static TalObject *_tkbridge_tkapp_loadtk_impl(TkappObject *self) {
    if (in_other_thread(self)) {
        return raise_apartment_error();
    }
    TclSection section;
    enter_tcl_section(section);
    // Tk sets the global variable tk_version when it is initialised, so its existence shows
    // whether this interpreter already has Tk. A second loadtk() therefore does nothing.
    int rc = Tcl_Eval(self->interp, "info exists     tk_version");
    restore_runtime_in_section(section);
    bool loaded = false;
    if (rc == TCL_ERROR) {
        raise_tcl_error(self);
    } else {
        // Compared before the section closes, as the string belongs to the interpreter and may be
        // replaced by its next command.
        loaded = strcmp(Tcl_GetStringResult(self->interp), "1") == 0;
    }
    close_tcl_section(section);
    // rc is tested a second time because the error is raised inside the section while the return
    // has to wait until the section is closed.
    if (rc == TCL_ERROR) {
        return nullptr;
    }
    if (!loaded) {
        /* In a section too: Tk_Init runs Tcl code. */
        enter_tcl_section(section);
        rc = Tk_Init(self->interp);
        restore_runtime_in_section(section);
        if (rc == TCL_ERROR) {
            raise_tcl_error(self);
        }
        close_tcl_section(section);
        if (rc == TCL_ERROR) {
            return nullptr;
        }
    }
    Tal_RETURN_NONE;
}

/*[parser declaration]
_tkbridge.tktimertoken.deletetimerhandler

[end of parser declaration]*/
static TalObject *_tkbridge_tktimertoken_deletetimerhandler_impl(TkttObject *self) {
    if (self->thread != Tcl_GetCurrentThread()) {
        /* A threaded Tcl keeps timers per thread: this thread cannot remove
           it. The timer still fires, finds no callable and drops the
           token's reference to itself. */
        Tal_CLEAR(self->func);
        Tal_RETURN_NONE;
    }
    // Null after the timer has fired or been deleted; Tcl has nothing left to remove then.
    if (self->token != nullptr) {
        TclSection section;
        enter_tcl_section(section);
        Tcl_DeleteTimerHandler(self->token);
        leave_tcl_section(section);
        self->token = nullptr;
    }
    Tal_CLEAR(self->func);
    if (self->armed) {
        self->armed = 0;
        Tal_DECREF(self); /* the caller still holds one */
    }
    Tal_RETURN_NONE;
}

/* ----------------------------------------------- Tcl calls the runtime */

int command_callback(void *client_data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    auto *record = static_cast<CommandRecord *>(client_data);
    TkappObject *app = record->app;
    int wantobjects = app->wantobjects;
    enter_runtime_from_tcl();
    /* The callable may delete its own command, which frees the record. */
    Tal_INCREF(app);
    TalObject *func = Tal_NewRef(record->func);
    // Starts as an error, so a failure to build the arguments, to call, or to convert the result
    // needs no code of its own; only the fully successful path changes it.
    int rc = TCL_ERROR;
    // objv[0] is the command's own name and is not passed on. For "cmd a b", objc is 3, the tuple
    // has 2 items, and objv[1] goes to index 0.
    TalObject *args = TalTuple_New(objc - 1);
    for (int i = 1; args != nullptr && i < objc; i++) {
        // Converted objects need a wantobjects of 2 or more; at 1 a callable still gets text,
        // although getvar already returns converted values.
        TalObject *item = wantobjects >= 2 ? from_tcl_object(app, objv[i]) : unicode_from_tcl_obj(objv[i]);
        if (item == nullptr) {
            Tal_CLEAR(args);
            break;
        }
        TalTuple_SET_ITEM(args, i - 1, item);
    }
    if (args != nullptr) {
        TalObject *r = TalObject_Call(func, args, nullptr);
        Tal_DECREF(args);
        if (r != nullptr) {
            Tcl_Obj *value = to_tcl_object(r);
            if (value != nullptr) {
                Tcl_SetObjResult(interp, value); /* before r goes: a Tcl_Obj wrapper owns value */
                rc = TCL_OK;
            }
            Tal_DECREF(r);
        }
    }
    if (rc == TCL_ERROR) {
        // The exception is kept for mainloop, and the TCL_ERROR returned makes the calling script
        // fail as well. A script that catches the error does not stop mainloop from raising the
        // exception.
        save_callback_exception();
    }
    Tal_DECREF(func);
    Tal_DECREF(app);
    return_to_tcl();
    return rc;
}

void command_delete_proc(void *client_data) {
    // Tcl calls this when the command goes away, be it by deletion, by a new command of the same
    // name or with its interpreter. It runs as a call out of Tcl, so the runtime must be entered
    // before any reference is dropped.
    enter_runtime_from_tcl();
    drop_command_record(static_cast<CommandRecord *>(client_data));
    return_to_tcl();
}

namespace {

// clang-format off
TalMethodDef tkapp_methods[] = {
    _TKBRIDGE_TKAPP_WILLDISPATCH_METHODDEF
    {"wantobjects", tkapp_wantobjects, METH_VARARGS, nullptr},
    _TKBRIDGE_TKAPP_SETTRACE_METHODDEF
    _TKBRIDGE_TKAPP_GETTRACE_METHODDEF
    {"call", tkapp_call, METH_VARARGS, nullptr},
    _TKBRIDGE_TKAPP_EVAL_METHODDEF
    _TKBRIDGE_TKAPP_EVALFILE_METHODDEF
    _TKBRIDGE_TKAPP_RECORD_METHODDEF
    _TKBRIDGE_TKAPP_ADDERRORINFO_METHODDEF
    {"setvar", tkapp_setvar, METH_VARARGS, nullptr},
    {"globalsetvar", tkapp_globalsetvar, METH_VARARGS, nullptr},
    {"getvar", tkapp_getvar, METH_VARARGS, nullptr},
    {"globalgetvar", tkapp_globalgetvar, METH_VARARGS, nullptr},
    {"unsetvar", tkapp_unsetvar, METH_VARARGS, nullptr},
    {"globalunsetvar", tkapp_globalunsetvar, METH_VARARGS, nullptr},
    _TKBRIDGE_TKAPP_GETINT_METHODDEF
    _TKBRIDGE_TKAPP_GETDOUBLE_METHODDEF
    _TKBRIDGE_TKAPP_GETBOOLEAN_METHODDEF
    _TKBRIDGE_TKAPP_EXPRSTRING_METHODDEF
    _TKBRIDGE_TKAPP_EXPRLONG_METHODDEF
    _TKBRIDGE_TKAPP_EXPRDOUBLE_METHODDEF
    _TKBRIDGE_TKAPP_EXPRBOOLEAN_METHODDEF
    _TKBRIDGE_TKAPP_SPLITLIST_METHODDEF
    _TKBRIDGE_TKAPP_CREATECOMMAND_METHODDEF
    _TKBRIDGE_TKAPP_DELETECOMMAND_METHODDEF
    _TKBRIDGE_TKAPP_CREATEFILEHANDLER_METHODDEF
    _TKBRIDGE_TKAPP_DELETEFILEHANDLER_METHODDEF
    _TKBRIDGE_TKAPP_CREATETIMERHANDLER_METHODDEF
    _TKBRIDGE_TKAPP_MAINLOOP_METHODDEF
    _TKBRIDGE_TKAPP_DOONEEVENT_METHODDEF
    _TKBRIDGE_TKAPP_QUIT_METHODDEF
    _TKBRIDGE_TKAPP_INTERPADDR_METHODDEF
    _TKBRIDGE_TKAPP_LOADTK_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

TalType_Slot tkapp_slots[] = {
    {Tal_tp_dealloc, reinterpret_cast<void *>(tkapp_dealloc)},
    {Tal_tp_methods, tkapp_methods},
    {0, nullptr},
};

// clang-format off
TalMethodDef tktt_methods[] = {
    _TKBRIDGE_TKTIMERTOKEN_DELETETIMERHANDLER_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

TalType_Slot tktt_slots[] = {
    {Tal_tp_dealloc, reinterpret_cast<void *>(tktt_dealloc)},
    {Tal_tp_repr, reinterpret_cast<void *>(tktt_repr)},
    {Tal_tp_methods, tktt_methods},
    {0, nullptr},
};

}  // namespace

TalType_Spec tkapp_spec = {"_tkbridge.tkapp", sizeof(TkappObject), 0,
                           Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_DISALLOW_INSTANTIATION, tkapp_slots};
// Neither type has the garbage collection flag, which matches TalObject_New in createtimerhandler
// and TalObject_Free in tktt_dealloc. Making the type collectable means changing the flag, the
// allocation and the release together. Instantiation from Talvo code is barred, so a token comes
// only from createtimerhandler with its fields set.
TalType_Spec tktt_spec = {"_tkbridge.tktimertoken", sizeof(TkttObject), 0,
                          Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_DISALLOW_INSTANTIATION, tktt_slots};

}  // namespace tkbridge
