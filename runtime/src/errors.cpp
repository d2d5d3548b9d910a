/* The error indicator of a thread (tstate->current_exception, one
   normalised exception object) and the functions that set, inspect and
   clear it: SetObject with implicit chaining, the legacy (type, value,
   traceback) triples, the handled exception, errno-based OSErrors, import
   and syntax errors, and new exception classes. */
#include "Tal.h"
#include "internal/exceptions.h"

#include <cerrno>
#include <cstring>

/* ---- the pending and the handled exception ---------------------------- */

void _TalErr_SetRaised(TalThreadState *tstate, TalObject *exc) {
    // Takes over the caller's reference to exc; nullptr clears the indicator. The new value is
    // stored before the old one is released, because that release can run a destructor that reads
    // or sets the indicator itself.
    TalObject *old = tstate->current_exception;
    tstate->current_exception = exc;
    Tal_XDECREF(old);
}

TalObject *_TalErr_TopHandled(TalThreadState *tstate) {
    // Entries holding nothing or None are passed over, so an outer handler's exception is found
    // from inside a frame that handles none. The result is borrowed.
    for (_TalErr_StackItem *item = tstate->exc_info; item != nullptr; item = item->previous_item) {
        if (item->exc_value != nullptr && item->exc_value != Tal_None) {
            return item->exc_value;
        }
    }
    return nullptr;
}

TalObject *TalErr_Occurred(void) {
    TalThreadState *tstate = _TalThreadState_GET();
    // Can be asked without a thread state, and then reports no exception. The result is the
    // borrowed class of the exception, not the instance.
    if (tstate == nullptr || tstate->current_exception == nullptr) {
        return nullptr;
    }
    return (TalObject *)Tal_TYPE(tstate->current_exception);
}

void TalErr_Clear(void) {
    TalThreadState *tstate = _TalThreadState_GET();
    if (tstate != nullptr) {
        _TalErr_SetRaised(tstate, nullptr);
    }
}

TalObject *TalErr_GetRaisedException(void) {
    TalThreadState *tstate = _TalThreadState_GET();
    if (tstate == nullptr) {
        return nullptr;
    }
    // The reference moves to the caller and the indicator is left empty. The caller must release
    // the exception or put it back with TalErr_SetRaisedException.
    TalObject *exc = tstate->current_exception;
    tstate->current_exception = nullptr;
    return exc;
}

// Takes over the reference to exc, the counterpart of TalErr_GetRaisedException.
void TalErr_SetRaisedException(TalObject *exc) { _TalErr_SetRaised(_TalThreadState_GET(), exc); }

TalObject *TalErr_GetHandledException(void) {
    TalThreadState *tstate = _TalThreadState_GET();
    // Unlike _TalErr_TopHandled, this gives the caller a reference of its own.
    return Tal_XNewRef(tstate != nullptr ? _TalErr_TopHandled(tstate) : nullptr);
}

void TalErr_SetHandledException(TalObject *exc) {
    TalThreadState *tstate = _TalThreadState_GET();
    // Without a stack of handlers, the thread's own base entry becomes the top one.
    if (tstate->exc_info == nullptr) {
        tstate->exc_info = &tstate->exc_state;
    }
    // Keeps its own reference and stores None as nullptr. Only the top entry changes, so after
    // clearing it _TalErr_TopHandled can still find an exception further out.
    TalObject *value = (exc == nullptr || exc == Tal_None) ? nullptr : Tal_NewRef(exc);
    Tal_XSETREF(tstate->exc_info->exc_value, value);
}

void TalErr_GetExcInfo(TalObject **type, TalObject **value, TalObject **traceback) {
    // The new reference obtained here ends up in *value, so it is not released in this function.
    TalObject *exc = TalErr_GetHandledException();
    if (exc == nullptr) {
        *type = *value = *traceback = nullptr;
        return;
    }
    *type = Tal_NewRef(Tal_TYPE(exc));
    *traceback = TalExceptionInstance_Check(exc) ? TalException_GetTraceback(exc) : nullptr;
    *value = exc;
}

void TalErr_SetExcInfo(TalObject *type, TalObject *value, TalObject *traceback) {
    // Only value matters: class and traceback are read back from the instance by
    // TalErr_GetExcInfo. All three references are consumed, and value is released because the call
    // above took its own.
    TalErr_SetHandledException(value);
    Tal_XDECREF(value);
    Tal_XDECREF(type);
    Tal_XDECREF(traceback);
}

/* ---- matching ----------------------------------------------------------- */

int TalErr_GivenExceptionMatches(TalObject *given, TalObject *exc) {
    if (given == nullptr || exc == nullptr) {
        return 0;
    }
    // A tuple matches if one of its entries does; entries may be tuples themselves, and an empty
    // tuple matches nothing.
    if (TalTuple_Check(exc)) {
        for (Tal_ssize_t i = 0; i < TalTuple_GET_SIZE(exc); i++) {
            if (TalErr_GivenExceptionMatches(given, TalTuple_GET_ITEM(exc, i))) {
                return 1;
            }
        }
        return 0;
    }
    // An instance is judged by its class, so callers may pass either one.
    if (TalExceptionInstance_Check(given)) {
        given = TalExceptionInstance_Class(given);
    }
    if (TalExceptionClass_Check(given) && TalExceptionClass_Check(exc)) {
        /* The type's own hierarchy decides: no __subclasscheck__ runs here. */
        return TalType_IsSubtype((TalTypeObject *)given, (TalTypeObject *)exc);
    }
    // Anything that is not a pair of exception classes matches only itself.
    return given == exc;
}

// With nothing pending, given is nullptr and the answer is 0.
int TalErr_ExceptionMatches(TalObject *exc) { return TalErr_GivenExceptionMatches(TalErr_Occurred(), exc); }

/* ---- setting ------------------------------------------------------------ */

TalObject *_TalErr_CreateException(TalObject *type, TalObject *value) {
    /* Constructors may raise in turn; bound that recursion, except for the
       classes the recursion guard itself raises. */
    bool guarded = type != TalExc_RecursionError && type != TalExc_MemoryError;
    // A failure here leaves the guard's own exception pending.
    if (guarded && Tal_EnterRecursiveCall(" while normalizing an exception")) {
        return nullptr;
    }
    TalObject *exc;
    // The shape of value decides the arguments: None or nullptr calls type(), the tuple ("a", 1)
    // calls type("a", 1), and another object is the single argument. A tuple meant as one argument
    // must therefore be wrapped, as _TalErr_SetKeyError does.
    if (value == nullptr || value == Tal_None) {
        exc = TalObject_CallNoArgs(type);
    } else if (TalTuple_Check(value)) {
        exc = TalObject_Call(type, value, nullptr);
    } else {
        exc = TalObject_CallOneArg(type, value);
    }
    if (guarded) {
        Tal_LeaveRecursiveCall();
    }
    // Calling a class can return an object of some other kind, which must not get into the
    // indicator.
    if (exc != nullptr && !TalExceptionInstance_Check(exc)) {
        TalErr_Format(TalExc_TypeError, "calling %R should have returned an instance of BaseException, not %s",
                      type, Tal_TYPE(exc)->tp_name);
        Tal_CLEAR(exc);
    }
    return exc;
}

/* Makes handled the __context__ of exc, first cutting any link that would
   make a cycle (handled's chain reaching exc again). */
static void err_chain_context(TalObject *exc, TalObject *handled) {
    // Linking an exception to itself would be the shortest cycle.
    if (handled == exc) {
        return;
    }
    /* Walk handled's context chain; a slow pointer moving at half speed
       stops the walk in a chain that is already cyclic. */
    TalObject *o = handled;
    // slow advances on every second step. In a loop that does not contain exc, the faster pointer
    // meets it and the walk ends.
    TalObject *slow = handled;
    bool advance_slow = false;
    TalObject *context;
    while ((context = ((TalBaseExceptionObject *)o)->context) != nullptr) {
        if (context == exc) {
            ((TalBaseExceptionObject *)o)->context = nullptr;
            // The link owned a reference. For handled -> A -> exc, the link from A is cut, and the
            // result is exc -> handled -> A.
            Tal_DECREF(context);
            break;
        }
        o = context;
        if (o == slow) {
            break;
        }
        if (advance_slow) {
            slow = ((TalBaseExceptionObject *)slow)->context;
        }
        advance_slow = !advance_slow;
    }
    // The setter takes over a reference, so handled, which is borrowed here, needs a new one.
    TalException_SetContext(exc, Tal_NewRef(handled));
}

static void err_set_object(TalThreadState *tstate, TalObject *type, TalObject *value) {
    if (type == nullptr || !TalExceptionClass_Check(type)) {
        // Both branches come back into this function with SystemError, a valid class, so the
        // recursion ends there.
        if (type == nullptr) {
            _TalErr_BadInternalCall(__FILE__, __LINE__);
        } else {
            TalErr_Format(TalExc_SystemError, "_TalErr_SetObject: exception %R is not a BaseException subclass",
                          type);
        }
        return;
    }
    TalObject *exc;
    // An instance of type or of a subclass is raised as it is and keeps its own class. Any other
    // value becomes constructor arguments.
    if (value != nullptr && TalExceptionInstance_Check(value) &&
        TalType_IsSubtype(Tal_TYPE(value), (TalTypeObject *)type)) {
        exc = Tal_NewRef(value);
    } else {
        /* Constructors run without an exception pending. */
        _TalErr_SetRaised(tstate, nullptr);
        exc = _TalErr_CreateException(type, value);
        if (exc == nullptr) {
            return; /* the constructor's failure is pending */
        }
    }
    // The handled exception is looked up after the constructor has run, and it becomes the context
    // of the new one.
    TalObject *handled = _TalErr_TopHandled(tstate);
    if (handled != nullptr && TalExceptionInstance_Check(handled)) {
        err_chain_context(exc, handled);
    }
    // The reference to exc moves into the indicator, replacing what was pending.
    _TalErr_SetRaised(tstate, exc);
}

void TalErr_SetObject(TalObject *type, TalObject *value) { err_set_object(_TalThreadState_GET(), type, value); }

void TalErr_SetNone(TalObject *type) { TalErr_SetObject(type, nullptr); }

void TalErr_SetString(TalObject *type, const char *message) {
    // No message means calling the class without arguments.
    if (message == nullptr) {
        TalErr_SetObject(type, nullptr);
        return;
    }
    // If the text cannot be made, the exception from that failure stays pending instead.
    // TalErr_SetObject does not take over value, so it is released here.
    TalObject *value = TalUnicode_FromString(message);
    if (value != nullptr) {
        TalErr_SetObject(type, value);
        Tal_DECREF(value);
    }
}

static TalObject *err_format_v(TalThreadState *tstate, TalObject *type, const char *format, va_list vargs) {
    /* Formatting may call repr() and str(), which must not see a pending
       exception. */
    _TalErr_SetRaised(tstate, nullptr);
    TalObject *value = TalUnicode_FromFormatV(format, vargs);
    if (value != nullptr) {
        err_set_object(tstate, type, value);
        Tal_DECREF(value);
    }
    // Returning nullptr lets a caller raise and return in one statement, as TalErr_FormatV does.
    return nullptr;
}

TalObject *TalErr_FormatV(TalObject *type, const char *format, va_list vargs) {
    return err_format_v(_TalThreadState_GET(), type, format, vargs);
}

TalObject *TalErr_Format(TalObject *type, const char *format, ...) {
    va_list vargs;
    va_start(vargs, format);
    err_format_v(_TalThreadState_GET(), type, format, vargs);
    va_end(vargs);
    return nullptr;
}

TalObject *_TalErr_Format(void *tstate, TalObject *type, const char *format, ...) {
    va_list vargs;
    va_start(vargs, format);
    // A null tstate selects the current thread.
    TalThreadState *ts = tstate != nullptr ? (TalThreadState *)tstate : _TalThreadState_GET();
    err_format_v(ts, type, format, vargs);
    va_end(vargs);
    return nullptr;
}

TalObject *TalErr_NoMemory(void) {
    TalThreadState *tstate = _TalThreadState_GET();
    _TalErr_SetRaised(tstate, nullptr);
    // Does not go through _TalErr_CreateException, so no constructor is called at a moment when
    // memory is short. The handled exception is still chained as in err_set_object.
    TalObject *exc = _TalExc_TakeMemoryError();
    if (exc == nullptr) {
        return nullptr;
    }
    TalObject *handled = _TalErr_TopHandled(tstate);
    if (handled != nullptr && TalExceptionInstance_Check(handled)) {
        err_chain_context(exc, handled);
    }
    _TalErr_SetRaised(tstate, exc);
    return nullptr;
}

int TalErr_BadArgument(void) {
    TalErr_SetString(TalExc_TypeError, "bad argument type for built-in operation");
    // Zero is the failure value for callers that return a truth value.
    return 0;
}

void _TalErr_BadInternalCall(const char *filename, int lineno) {
    TalErr_Format(TalExc_SystemError, "%s:%d: bad argument to internal function", filename, lineno);
}

void _TalErr_SetKeyError(TalObject *key) {
    // The wrapping keeps a tuple key whole: for the key (1, 2) the exception gets one argument (1,
    // 2) and not two arguments. It also keeps a key that is itself a KeyError from being raised in
    // place of a new one.
    TalObject *args = TalTuple_Pack(1, key);
    if (args != nullptr) {
        TalErr_SetObject(TalExc_KeyError, args);
        Tal_DECREF(args);
    }
}

/* ---- legacy triples ----------------------------------------------------- */

void TalErr_Fetch(TalObject **type, TalObject **value, TalObject **traceback) {
    // Empties the indicator. The three results are owned by the caller, who passes them to
    // TalErr_Restore or releases them.
    TalObject *exc = TalErr_GetRaisedException();
    if (exc == nullptr) {
        *type = *value = *traceback = nullptr;
        return;
    }
    *type = Tal_NewRef(Tal_TYPE(exc));
    *traceback = TalException_GetTraceback(exc);
    *value = exc;
}

void TalErr_Restore(TalObject *type, TalObject *value, TalObject *traceback) {
    TalThreadState *tstate = _TalThreadState_GET();
    // All three references are consumed on each path. A null type means there is nothing to
    // restore, and clears the indicator.
    if (type == nullptr) {
        Tal_XDECREF(value);
        Tal_XDECREF(traceback);
        _TalErr_SetRaised(tstate, nullptr);
        return;
    }
    if (!TalExceptionClass_Check(type)) {
        // The message prints type, so type is released only afterwards.
        TalErr_Format(TalExc_SystemError, "exception %R is not a BaseException subclass", type);
        Tal_XDECREF(value);
        Tal_XDECREF(traceback);
        Tal_DECREF(type);
        return;
    }
    // When value already is a matching instance, its reference simply becomes that of exc.
    // Otherwise value serves as constructor arguments and is released once the instance exists.
    // Unlike err_set_object, no context is added here.
    TalObject *exc = value;
    if (exc == nullptr || !TalExceptionInstance_Check(exc) ||
        !TalType_IsSubtype(Tal_TYPE(exc), (TalTypeObject *)type)) {
        _TalErr_SetRaised(tstate, nullptr);
        exc = _TalErr_CreateException(type, value);
        Tal_XDECREF(value);
        if (exc == nullptr) {
            Tal_DECREF(type);
            Tal_XDECREF(traceback);
            return;
        }
    }
    Tal_DECREF(type);
    if (traceback != nullptr) {
        int res = TalException_SetTraceback(exc, traceback);
        Tal_DECREF(traceback);
        // The exception is given up and the failure from setting the traceback stays pending.
        if (res < 0) {
            Tal_DECREF(exc);
            return;
        }
    }
    _TalErr_SetRaised(tstate, exc);
}

void TalErr_NormalizeException(TalObject **type, TalObject **value, TalObject **traceback) {
    if (*type == nullptr) {
        return;
    }
    TalObject *exc = *value;
    if (exc != nullptr && TalExceptionClass_Check(*type) && TalExceptionInstance_Check(exc) &&
        TalType_IsSubtype(Tal_TYPE(exc), (TalTypeObject *)*type)) {
        // value already fits; the class is only narrowed to the instance's own, which may be a
        // subclass of *type.
        Tal_SETREF(*type, Tal_NewRef(Tal_TYPE(exc)));
        return;
    }
    if (!TalExceptionClass_Check(*type)) {
        return; /* not a class: nothing to normalise */
    }
    // A pending exception is set aside so that the constructor starts without one, and is put back
    // once it succeeds.
    TalObject *saved = TalErr_GetRaisedException();
    TalObject *created = _TalErr_CreateException(*type, exc);
    if (created == nullptr) {
        /* Hand back the constructor's failure, normalised in turn. */
        TalObject *failure = TalErr_GetRaisedException();
        Tal_XDECREF(saved);
        Tal_SETREF(*type, Tal_NewRef(Tal_TYPE(failure)));
        Tal_XSETREF(*value, failure);
        // failure is still alive at this point because *value now owns it.
        Tal_XSETREF(*traceback, TalException_GetTraceback(failure));
        return;
    }
    TalErr_SetRaisedException(saved);
    // The old value was in use as the constructor's argument, so it can be released only now.
    Tal_XSETREF(*value, created);
    Tal_SETREF(*type, Tal_NewRef(Tal_TYPE(created)));
}

/* ---- chaining helpers ---------------------------------------------------- */

void _TalErr_ChainExceptions1(TalObject *exc) {
    // Takes over the reference to exc. With nothing pending exc becomes the pending exception,
    // otherwise it becomes the context of the pending one.
    if (exc == nullptr) {
        return;
    }
    TalThreadState *tstate = _TalThreadState_GET();
    TalObject *pending = tstate->current_exception;
    if (pending == nullptr) {
        _TalErr_SetRaised(tstate, exc);
        return;
    }
    // The same object on both sides would become its own context, so just the extra reference is
    // dropped.
    if (pending == exc) {
        Tal_DECREF(exc);
        return;
    }
    TalException_SetContext(pending, exc);
}

TalObject *_TalErr_FormatFromCause(TalObject *exception, const char *format, ...) {
    TalThreadState *tstate = _TalThreadState_GET();
    // The pending exception is taken out first, since err_format_v clears the indicator and would
    // lose it.
    TalObject *cause = TalErr_GetRaisedException();
    va_list vargs;
    va_start(vargs, format);
    err_format_v(tstate, exception, format, vargs);
    va_end(vargs);
    if (cause == nullptr) {
        return nullptr;
    }
    TalObject *exc = TalErr_GetRaisedException();
    if (exc == nullptr) {
        _TalErr_SetRaised(tstate, cause);
        return nullptr;
    }
    // cause is stored twice, as the cause and as the context. Each setter takes over a reference,
    // so one is added and the original goes to the second. This context replaces one that
    // err_set_object may have linked.
    TalException_SetCause(exc, Tal_NewRef(cause));
    TalException_SetContext(exc, cause);
    _TalErr_SetRaised(tstate, exc);
    return nullptr;
}

int _TalErr_FormatNote(const char *format, ...) {
    // Taken out so that formatting and adding the note run with no exception pending.
    TalObject *exc = TalErr_GetRaisedException();
    if (exc == nullptr) {
        TalErr_SetString(TalExc_SystemError, "_TalErr_FormatNote() called without an exception");
        return -1;
    }
    va_list vargs;
    va_start(vargs, format);
    TalObject *note = TalUnicode_FromFormatV(format, vargs);
    va_end(vargs);
    int res = note != nullptr ? _TalException_AddNote(exc, note) : -1;
    Tal_XDECREF(note);
    if (res < 0) {
        // The failure stays pending and the original exception becomes its context, so it is not
        // lost. Its reference is consumed here just as by the call on success.
        _TalErr_ChainExceptions1(exc);
        return -1;
    }
    TalErr_SetRaisedException(exc);
    return 0;
}

/* ---- OS errors ------------------------------------------------------------- */

TalObject *TalErr_SetFromErrnoWithFilenameObjects(TalObject *type, TalObject *f1, TalObject *f2) {
    // errno is read before anything else, because later calls may change it.
    int code = errno;
    if (type == nullptr) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    /* An interrupted call lets signal handlers run first; an exception they
       raise is what the caller sees. */
    if (code == EINTR && TalErr_CheckSignals() != 0) {
        return nullptr;
    }
    TalObject *message = code == 0 ? TalUnicode_FromString("Error")
                                   : TalUnicode_DecodeLocale(std::strerror(code), "surrogateescape");
    if (message == nullptr) {
        return nullptr;
    }
    TalObject *number = TalLong_FromLong(code);
    TalObject *args = nullptr;
    if (number != nullptr) {
        // The None between the names fills the fourth argument, so that f2 arrives as the fifth.
        // f2 without f1 is ignored.
        if (f1 != nullptr && f2 != nullptr) {
            args = TalTuple_Pack(5, number, message, f1, Tal_None, f2);
        } else if (f1 != nullptr) {
            args = TalTuple_Pack(3, number, message, f1);
        } else {
            args = TalTuple_Pack(2, number, message);
        }
    }
    Tal_XDECREF(number);
    Tal_DECREF(message);
    if (args == nullptr) {
        return nullptr;
    }
    TalObject *exc = TalObject_Call(type, args, nullptr);
    Tal_DECREF(args);
    if (exc != nullptr) {
        // The class is taken from the instance, because the constructor may return a subclass of
        // type that suits the error number.
        TalErr_SetObject((TalObject *)Tal_TYPE(exc), exc);
        Tal_DECREF(exc);
    }
    return nullptr;
}

TalObject *TalErr_SetFromErrnoWithFilenameObject(TalObject *type, TalObject *filename) {
    return TalErr_SetFromErrnoWithFilenameObjects(type, filename, nullptr);
}

TalObject *TalErr_SetFromErrno(TalObject *type) {
    return TalErr_SetFromErrnoWithFilenameObjects(type, nullptr, nullptr);
}

TalObject *TalErr_SetFromErrnoWithFilename(TalObject *type, const char *filename) {
    int code = errno; /* decoding the name may change errno */
    TalObject *name = nullptr;
    if (filename != nullptr) {
        name = TalUnicode_DecodeFSDefault(filename);
        if (name == nullptr) {
            return nullptr;
        }
    }
    // Put back because the function called next reads errno itself.
    errno = code;
    TalErr_SetFromErrnoWithFilenameObjects(type, name, nullptr);
    Tal_XDECREF(name);
    return nullptr;
}

/* ---- import and syntax errors --------------------------------------------- */

TalObject *TalErr_SetImportErrorSubclass(TalObject *exc, TalObject *msg, TalObject *name, TalObject *path) {
    // A null exc counts as not a subclass and ends in the TypeError below, whereas a negative
    // answer means the check itself raised.
    int is_subclass = exc != nullptr ? TalObject_IsSubclass(exc, TalExc_ImportError) : 0;
    if (is_subclass < 0) {
        return nullptr;
    }
    if (!is_subclass) {
        TalErr_SetString(TalExc_TypeError, "expected a subclass of ImportError");
        return nullptr;
    }
    if (msg == nullptr) {
        TalErr_SetString(TalExc_TypeError, "expected a message argument");
        return nullptr;
    }
    TalObject *kwargs = TalDict_New();
    if (kwargs == nullptr) {
        return nullptr;
    }
    TalObject *args = nullptr;
    // Absent names are passed as None, so the constructor gets both keywords each time. If either
    // store fails, args stays null and the call is skipped with that exception pending.
    if (TalDict_SetItemString(kwargs, "name", name != nullptr ? name : Tal_None) == 0 &&
        TalDict_SetItemString(kwargs, "path", path != nullptr ? path : Tal_None) == 0) {
        args = TalTuple_Pack(1, msg);
    }
    TalObject *error = args != nullptr ? TalObject_Call(exc, args, kwargs) : nullptr;
    Tal_XDECREF(args);
    Tal_DECREF(kwargs);
    if (error != nullptr) {
        TalErr_SetObject((TalObject *)Tal_TYPE(error), error);
        Tal_DECREF(error);
    }
    return nullptr;
}

TalObject *TalErr_SetImportError(TalObject *msg, TalObject *name, TalObject *path) {
    return TalErr_SetImportErrorSubclass(TalExc_ImportError, msg, name, path);
}

/* Line lineno (1-based) of a source file, decoded as UTF-8 with
   replacement; NULL without an exception when it cannot be read. */
TalObject *_TalErr_ReadSourceLine(TalObject *filename, int lineno) {
    if (lineno < 1 || !TalUnicode_Check(filename)) {
        return nullptr;
    }
    TalObject *path = TalUnicode_EncodeFSDefault(filename);
    if (path == nullptr) {
        // Cleared to keep the promise that NULL comes without an exception.
        TalErr_Clear();
        return nullptr;
    }
    FILE *fp = std::fopen(TalBytes_AS_STRING(path), "rb");
    Tal_DECREF(path);
    if (fp == nullptr) {
        return nullptr;
    }
    std::string line;
    int current = 1;
    for (int ch; (ch = std::fgetc(fp)) != EOF;) {
        if (current == lineno) {
            line.push_back((char)ch);
        }
        if (ch == '\n' && ++current > lineno) {
            break;
        }
    }
    std::fclose(fp);
    if (current < lineno || (current == lineno && line.empty())) {
        return nullptr;
    }
    TalObject *text = TalUnicode_DecodeUTF8(line.data(), (Tal_ssize_t)line.size(), "replace");
    if (text == nullptr) {
        TalErr_Clear();
    }
    return text;
}

void TalErr_SyntaxLocationObject(TalObject *filename, int lineno, int col_offset) {
    // The exception is held outside the indicator while attributes are set, because those calls
    // may run code and clear their own errors. It is put back at the end.
    TalObject *exc = TalErr_GetRaisedException();
    if (exc == nullptr) {
        return;
    }
    /* Attribute failures are ignored: the location is extra information
       on an exception that is already being raised. */
    auto set = [exc](const char *name, TalObject *value) {
        if (value == nullptr || TalObject_SetAttrString(exc, name, value) < 0) {
            TalErr_Clear();
        }
        Tal_XDECREF(value);
    };
    set("lineno", TalLong_FromLong(lineno));
    set("offset", col_offset >= 0 ? TalLong_FromLong(col_offset) : Tal_NewRef(Tal_None));
    if (filename != nullptr) {
        set("filename", Tal_NewRef(filename));
        // When the line cannot be read, text is left as it was.
        TalObject *text = _TalErr_ReadSourceLine(filename, lineno);
        if (text != nullptr) {
            set("text", text);
        }
    }
    // Classes not derived from SyntaxError may lack these two attributes. They are added only
    // where missing, so values already set are kept.
    if (!TalObject_TypeCheck(exc, &_TalExc_SyntaxError_Type)) {
        int has_msg = TalObject_HasAttrStringWithError(exc, "msg");
        if (has_msg == 0) {
            set("msg", TalObject_Str(exc));
        } else if (has_msg < 0) {
            TalErr_Clear();
        }
        int has_pfl = TalObject_HasAttrStringWithError(exc, "print_file_and_line");
        if (has_pfl == 0) {
            set("print_file_and_line", Tal_NewRef(Tal_None));
        } else if (has_pfl < 0) {
            TalErr_Clear();
        }
    }
    TalErr_SetRaisedException(exc);
}

/* ---- new exception classes -------------------------------------------------- */

TalObject *TalErr_NewException(const char *name, TalObject *base, TalObject *dict) {
    // The last dot splits the name: "pkg.mod.Err" gives the module "pkg.mod" and the class name
    // "Err".
    const char *dot = std::strrchr(name, '.');
    if (dot == nullptr) {
        TalErr_SetString(TalExc_SystemError, "TalErr_NewException: name must be module.class");
        return nullptr;
    }
    if (base == nullptr) {
        base = TalExc_Exception;
    }
    // Set only when the dictionary is created here, so a dictionary of the caller is not released
    // at the end.
    TalObject *owned_dict = nullptr;
    if (dict == nullptr) {
        dict = owned_dict = TalDict_New();
        if (dict == nullptr) {
            return nullptr;
        }
    }
    TalObject *result = nullptr;
    TalObject *bases = nullptr;
    TalObject *args = nullptr;
    // The answer is 1 if present, 0 if missing and negative on error. An existing __module__ is
    // kept; a missing one is written into dict, also when dict belongs to the caller.
    int has_module = TalDict_ContainsString(dict, "__module__");
    if (has_module == 0) {
        TalObject *module = TalUnicode_FromStringAndSize(name, dot - name);
        has_module = module == nullptr ? -1 : TalDict_SetItemString(dict, "__module__", module);
        Tal_XDECREF(module);
    }
    // From here each step runs only if the one before it succeeded. A failure falls through to the
    // shared cleanup and returns nullptr.
    if (has_module >= 0) {
        bases = TalTuple_Check(base) ? Tal_NewRef(base) : TalTuple_Pack(1, base);
    }
    if (bases != nullptr) {
        TalObject *short_name = TalUnicode_FromString(dot + 1);
        if (short_name != nullptr) {
            args = TalTuple_Pack(3, short_name, bases, dict);
            Tal_DECREF(short_name);
        }
    }
    if (args != nullptr) {
        // Calls the type object with name, bases and dictionary, the same as a three-argument
        // type() call.
        result = TalObject_Call((TalObject *)&TalType_Type, args, nullptr);
    }
    Tal_XDECREF(args);
    Tal_XDECREF(bases);
    Tal_XDECREF(owned_dict);
    return result;
}

TalObject *TalErr_NewExceptionWithDoc(const char *name, const char *doc, TalObject *base, TalObject *dict) {
    TalObject *owned_dict = nullptr;
    // Without a doc text this is just TalErr_NewException. With one, __doc__ is written into dict,
    // replacing an existing entry, and the caller's own dictionary is changed if one was passed.
    if (doc != nullptr) {
        if (dict == nullptr) {
            dict = owned_dict = TalDict_New();
            if (dict == nullptr) {
                return nullptr;
            }
        }
        TalObject *docobj = TalUnicode_FromString(doc);
        int res = docobj == nullptr ? -1 : TalDict_SetItemString(dict, "__doc__", docobj);
        Tal_XDECREF(docobj);
        if (res < 0) {
            Tal_XDECREF(owned_dict);
            return nullptr;
        }
    }
    TalObject *result = TalErr_NewException(name, base, dict);
    Tal_XDECREF(owned_dict);
    return result;
}
