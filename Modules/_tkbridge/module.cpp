/* _tkbridge: a Tcl interpreter with the Tk toolkit inside a Talvo process.
   This unit is the frame: the single-phase entry (TclError, the event and
   version constants, the three types), `create` and the start-up of an
   interpreter, the lock discipline by which threads enter and leave Tcl
   (a bridge lock while Tcl is not threaded, and a per-thread slot that
   carries the runtime thread state into Tcl's callbacks), Tcl text and
   errors, and the console input hook that keeps Tcl events flowing while
   the interactive prompt waits. Built by Modules/cmake/_tkbridge.cmake. */
#include "tkbridge.h"

#include <sys/select.h>

#include <cctype>
#include <climits>
#include <cstring>

namespace tkbridge {

TalThread_type_lock bridge_lock = nullptr;
Tcl_ThreadDataKey thread_state_slot = nullptr;
int callback_failed = 0;
TalObject *callback_exception = nullptr;
int quit_requested = 0;
int busywaitinterval = 20;
Tcl_Mutex command_event_mutex = nullptr;
Tcl_Mutex var_event_mutex = nullptr;
Tcl_Mutex call_event_mutex = nullptr;
TalObject *TclError = nullptr;
TalTypeObject *Tkapp_Type = nullptr;
TalTypeObject *Tktt_Type = nullptr;
TalTypeObject *TclObj_Type = nullptr;

namespace {

int console_ready = 0;
TalThreadState *hook_thread_state = nullptr;

/* Tcl keeps per-thread storage (its allocator cache, the notifier, the
   slot below) for every thread that calls it, and frees it only when the
   thread tells it so. A thread that used Tcl without owning an
   interpreter does that as it ends. */
struct TclThreadUse {
    bool used = false;
    bool owns_interpreter = false;
    ~TclThreadUse() {
        if (used && !owns_interpreter) {
            Tcl_FinalizeThread();
        }
    }
};
thread_local TclThreadUse tcl_thread_use;

/* This thread's slot in Tcl's per-thread data; its address stays the same
   for the life of the thread, so it is looked up once. */
TalThreadState **slot() {
    static thread_local TalThreadState **address = nullptr;
    if (address == nullptr) {
        tcl_thread_use.used = true;
        address = static_cast<TalThreadState **>(Tcl_GetThreadData(&thread_state_slot, sizeof(TalThreadState *)));
    }
    return address;
}

void take_bridge_lock() {
    if (bridge_lock != nullptr) {
        TalThread_acquire_lock(bridge_lock, WAIT_LOCK);
    }
}

void release_bridge_lock() {
    if (bridge_lock != nullptr) {
        TalThread_release_lock(bridge_lock);
    }
}

}  // namespace

void note_tcl_thread() { tcl_thread_use.used = true; }

/* ------------------------------------------------- the lock discipline */

void enter_tcl_section(TclSection &section) {
    section.tstate = TalEval_SaveThread();
    take_bridge_lock();
    *slot() = section.tstate;
}

void leave_tcl_section(TclSection &section) {
    *slot() = nullptr;
    release_bridge_lock();
    TalEval_RestoreThread(section.tstate);
}

void restore_runtime_in_section(TclSection &section) { TalEval_RestoreThread(section.tstate); }

void close_tcl_section(TclSection &) {
    *slot() = nullptr;
    release_bridge_lock();
}

TalThreadState *enter_runtime_from_tcl() {
    TalThreadState **s = slot();
    TalThreadState *tstate = *s;
    *s = nullptr;
    release_bridge_lock();
    TalEval_RestoreThread(tstate);
    return tstate;
}

void return_to_tcl() {
    TalThreadState *tstate = TalEval_SaveThread();
    take_bridge_lock();
    *slot() = tstate;
}

void sleep_ms(int ms) {
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    select(0, nullptr, nullptr, nullptr, &tv);
}

int poll_one_event(TalThreadState *tstate) {
    TalEval_SaveThread();
    take_bridge_lock();
    *slot() = tstate;
    int result = Tcl_DoOneEvent(TCL_DONT_WAIT);
    *slot() = nullptr;
    release_bridge_lock();
    if (result == 0) {
        sleep_ms(busywaitinterval);
    }
    TalEval_RestoreThread(tstate);
    return result;
}

int trace_call(TkappObject *app, TalObject *args) {
    if (args == nullptr) {
        return 0;
    }
    if (app->trace_function != nullptr) {
        /* The tracing function may replace itself (settrace): keep it. */
        TalObject *func = Tal_NewRef(app->trace_function);
        TalObject *r = TalObject_CallObject(func, args);
        Tal_DECREF(func);
        Tal_DECREF(args);
        if (r == nullptr) {
            return 0;
        }
        Tal_DECREF(r);
        return 1;
    }
    Tal_DECREF(args);
    return 1;
}

TalObject *raise_apartment_error() {
    TalErr_SetString(TalExc_RuntimeError, "Calling Tcl from different apartment");
    return nullptr;
}

void save_callback_exception() {
    callback_failed = 1;
    Tal_XSETREF(callback_exception, TalErr_GetRaisedException());
}

/* ---------------------------------------------------- Tcl text, errors */

/* Tcl writes NUL as C0 80 and may write a character beyond U+FFFF as two
   three-byte surrogates; surrogateescape keeps the bytes of both, and the
   escaped surrogate pairs are joined again here. */
TalObject *decode_tcl_string(const char *s, Tal_ssize_t n) {
    TalErr_Clear();
    TalObject *text;
    if (memchr(s, 0xC0, (size_t)n) != nullptr) {
        char *buf = static_cast<char *>(TalMem_Malloc(n > 0 ? (size_t)n : 1));
        if (buf == nullptr) {
            return TalErr_NoMemory();
        }
        Tal_ssize_t out = 0;
        for (Tal_ssize_t i = 0; i < n; i++) {
            if ((unsigned char)s[i] == 0xC0 && i + 1 < n && (unsigned char)s[i + 1] == 0x80) {
                buf[out++] = '\0';
                i++;
            } else {
                buf[out++] = s[i];
            }
        }
        text = TalUnicode_DecodeUTF8(buf, out, "surrogateescape");
        TalMem_Free(buf);
    } else {
        text = TalUnicode_DecodeUTF8(s, n, "surrogateescape");
    }
    if (text == nullptr) {
        return nullptr;
    }
    if (TalUnicode_KIND(text) == TalUnicode_1BYTE_KIND) {
        return text;
    }
    Tal_ssize_t len = TalUnicode_GET_LENGTH(text);
    Tal_ssize_t first = TalUnicode_FindChar(text, 0xDCED, 0, len, 1);
    if (first == -1) {
        return text;
    }
    if (first < 0) {
        Tal_DECREF(text);
        return nullptr;
    }
    Tal_UCS4 *u = TalUnicode_AsUCS4Copy(text);
    Tal_DECREF(text);
    if (u == nullptr) {
        return nullptr;
    }
    auto in_range = [](Tal_UCS4 c, Tal_UCS4 lo, Tal_UCS4 hi) { return c >= lo && c <= hi; };
    Tal_ssize_t out = first;
    for (Tal_ssize_t i = first; i < len;) {
        if (i + 5 < len && u[i] == 0xDCED && in_range(u[i + 1], 0xDCA0, 0xDCAF) &&
            in_range(u[i + 2], 0xDC80, 0xDCBF) && u[i + 3] == 0xDCED && in_range(u[i + 4], 0xDCB0, 0xDCBF) &&
            in_range(u[i + 5], 0xDC80, 0xDCBF)) {
            u[out++] = 0x10000 + (((u[i + 1] & 0xF) << 16) | ((u[i + 2] & 0x3F) << 10) | ((u[i + 4] & 0xF) << 6) |
                                  (u[i + 5] & 0x3F));
            i += 6;
        } else {
            u[out++] = u[i++];
        }
    }
    TalObject *result = TalUnicode_FromKindAndData(TalUnicode_4BYTE_KIND, u, out);
    TalMem_Free(u);
    return result;
}

TalObject *unicode_from_tcl(const char *s, Tal_ssize_t n) {
    TalObject *text = TalUnicode_DecodeUTF8(s, n, nullptr);
    if (text == nullptr && TalErr_ExceptionMatches(TalExc_UnicodeDecodeError)) {
        text = decode_tcl_string(s, n);
    }
    return text;
}

TalObject *unicode_from_tcl_obj(Tcl_Obj *value) {
    int n;
    const char *s = Tcl_GetStringFromObj(value, &n);
    return unicode_from_tcl(s, n);
}

TalObject *raise_tcl_error(TkappObject *app) {
    TalObject *text = unicode_from_tcl_obj(Tcl_GetObjResult(app->interp));
    if (text != nullptr) {
        TalErr_SetObject(TclError, text);
        Tal_DECREF(text);
    }
    return nullptr;
}

int check_tcl_text(const char *s, Tal_ssize_t n) {
    if ((Tal_ssize_t)strlen(s) != n) {
        TalErr_SetString(TalExc_ValueError, "embedded null character");
        return -1;
    }
    if (n >= kTclMaxLength) {
        TalErr_SetString(TalExc_OverflowError, "string is too long");
        return -1;
    }
    return 0;
}

namespace {

/* ------------------------------------------------------- console hook */

void console_ready_proc(void *, int) { console_ready = 1; }

/* Runs Tcl events while the interactive prompt waits for a line; called
   with the runtime lock released. */
int event_hook() {
    TalEval_RestoreThread(hook_thread_state);
    callback_failed = 0;
    console_ready = 0;
    Tcl_CreateFileHandler(0, TCL_READABLE, console_ready_proc, nullptr);
    while (!callback_failed && !console_ready) {
        if (poll_one_event(hook_thread_state) < 0) {
            break;
        }
    }
    Tcl_DeleteFileHandler(0);
    if (callback_failed) {
        callback_failed = 0;
        TalErr_SetRaisedException(callback_exception);
        callback_exception = nullptr;
        TalErr_Print();
    }
    TalEval_SaveThread();
    return 0;
}

/* ------------------------------------------------- application start */

int app_init(Tcl_Interp *interp) {
    if (Tcl_Init(interp) == TCL_ERROR) {
        return TCL_ERROR;
    }
    const char *skip = Tcl_GetVar2(interp, "_tkbridge_skip_tk_init", nullptr, TCL_GLOBAL_ONLY);
    if (skip != nullptr && strcmp(skip, "1") == 0) {
        return TCL_OK;
    }
    if (Tk_Init(interp) == TCL_ERROR) {
        return TCL_ERROR;
    }
    Tk_MainWindow(interp);
    return TCL_OK;
}

const Tcl_ObjType *type_of_new(Tcl_Obj *value) {
    Tcl_IncrRefCount(value);
    const Tcl_ObjType *type = value->typePtr;
    Tcl_DecrRefCount(value);
    return type;
}

void cache_tcl_types(TkappObject *app) {
    app->boolean_type = Tcl_GetObjType("boolean");
    Tcl_Obj *value = Tcl_NewStringObj("true", -1);
    Tcl_IncrRefCount(value);
    int b;
    Tcl_GetBooleanFromObj(nullptr, value, &b);
    app->parsed_boolean_type = value->typePtr;
    Tcl_DecrRefCount(value);
    app->bytearray_type = type_of_new(Tcl_NewByteArrayObj(nullptr, 0));
    app->double_type = Tcl_GetObjType("double");
    app->int_type = Tcl_GetObjType("int");
    if (app->int_type == nullptr) {
        app->int_type = type_of_new(Tcl_NewIntObj(0));
    }
    app->wideint_type = Tcl_GetObjType("wideInt");
    app->bignum_type = Tcl_GetObjType("bignum");
    app->list_type = Tcl_GetObjType("list");
    app->string_type = Tcl_GetObjType("string");
    app->utf32string_type = Tcl_GetObjType("utf32string");
    app->pixel_type = Tcl_GetObjType("pixel");
}

/* The Tcl argv of -sync and -use. */
char *window_options(int sync, const char *use) {
    size_t n = sync && use ? strlen(use) + 12 : use ? strlen(use) + 6 : 6;
    char *text = static_cast<char *>(TalMem_Malloc(n));
    if (text == nullptr) {
        return nullptr;
    }
    if (sync && use) {
        snprintf(text, n, "-sync -use %s", use);
    } else if (use) {
        snprintf(text, n, "-use %s", use);
    } else {
        snprintf(text, n, "-sync");
    }
    return text;
}

TalObject *create_app(const char *screenName, const char *className, int interactive, int wantobjects, int wantTk,
                      int sync, const char *use) {
    TkappObject *app = TalObject_New(TkappObject, Tkapp_Type);
    if (app == nullptr) {
        return nullptr;
    }
    note_tcl_thread();
    tcl_thread_use.owns_interpreter = true;
    app->interp = Tcl_CreateInterp();
    app->wantobjects = wantobjects;
    app->threaded = Tcl_GetVar2Ex(app->interp, "tcl_platform", "threaded", TCL_GLOBAL_ONLY) != nullptr;
    app->thread_id = Tcl_GetCurrentThread();
    app->in_main_loop = 0;
    app->trace_function = nullptr;
    if (app->threaded && bridge_lock != nullptr) {
        TalThread_free_lock(bridge_lock);
        bridge_lock = nullptr;
    }
    cache_tcl_types(app);
    Tcl_DeleteCommand(app->interp, "exit");
    if (screenName != nullptr) {
        Tcl_SetVar2(app->interp, "env", "DISPLAY", screenName, TCL_GLOBAL_ONLY);
    }
    Tcl_SetVar(app->interp, "tcl_interactive", interactive ? "1" : "0", TCL_GLOBAL_ONLY);

    size_t class_len = strlen(className);
    char *argv0 = static_cast<char *>(TalMem_Malloc(class_len + 1));
    if (argv0 == nullptr) {
        Tal_DECREF(app);
        return TalErr_NoMemory();
    }
    memcpy(argv0, className, class_len + 1);
    if (isupper((unsigned char)argv0[0]) && (unsigned char)argv0[0] < 0x80) {
        argv0[0] = (char)tolower((unsigned char)argv0[0]);
    }
    Tcl_SetVar(app->interp, "argv0", argv0, TCL_GLOBAL_ONLY);
    TalMem_Free(argv0);

    if (!wantTk) {
        Tcl_SetVar(app->interp, "_tkbridge_skip_tk_init", "1", TCL_GLOBAL_ONLY);
    }
    if (sync || use != nullptr) {
        char *argv = window_options(sync, use);
        if (argv == nullptr) {
            Tal_DECREF(app);
            return TalErr_NoMemory();
        }
        Tcl_SetVar(app->interp, "argv", argv, TCL_GLOBAL_ONLY);
        TalMem_Free(argv);
    }
    if (app_init(app->interp) == TCL_ERROR) {
        raise_tcl_error(app);
        Tal_DECREF(app);
        return nullptr;
    }
    if (TalOS_InputHook == nullptr) {
        hook_thread_state = TalThreadState_Get();
        TalOS_InputHook = event_hook;
    }
    return reinterpret_cast<TalObject *>(app);
}

}  // namespace

/* Dealloc of "_tkbridge.tkapp" (its type spec is in app.cpp). */
void tkapp_dealloc(TalObject *self) {
    auto *app = reinterpret_cast<TkappObject *>(self);
    TalTypeObject *type = Tal_TYPE(self);
    TclSection section;
    enter_tcl_section(section);
    Tcl_DeleteInterp(app->interp);
    leave_tcl_section(section);
    Tal_CLEAR(app->trace_function);
    TalObject_Free(self);
    Tal_DECREF(type);
    if (Tk_GetNumMainWindows() == 0 && TalOS_InputHook == event_hook) {
        TalOS_InputHook = nullptr;
    }
}

/*[parser declaration]
module _tkbridge
[end of parser declaration]*/

#include "clinic/module.cpp.h"

/*[parser declaration]
_tkbridge._flatten
    item: object
    /

[end of parser declaration]*/
static TalObject *_tkbridge__flatten_impl(TalObject *Tal_UNUSED(module), TalObject *item) { return flatten(item); }

/*[parser declaration]
_tkbridge.create
    screenName: str(accept={str, NoneType}) = None
    baseName: str = ''
    className: str = 'Tk'
    interactive: bool = False
    wantobjects: int = 0
    wantTk: bool = True
    sync: bool = False
    use: str(accept={str, NoneType}) = None
    /

wantTk
    if false, then Tk_Init() doesn't get called
sync
    if true, then pass -sync to wish
use
    if not None, then pass -use to wish
[end of parser declaration]*/
static TalObject *_tkbridge_create_impl(TalObject *Tal_UNUSED(module), const char *screenName,
                                        const char *baseName, const char *className, int interactive,
                                        int wantobjects, int wantTk, int sync, const char *use) {
    const char *limited[] = {screenName, baseName, className, use};
    for (const char *text : limited) {
        if (text != nullptr && strlen(text) >= (size_t)INT_MAX) {
            TalErr_SetString(TalExc_OverflowError, "string is too long");
            return nullptr;
        }
    }
    return create_app(screenName, className, interactive, wantobjects, wantTk, sync, use);
}

/*[parser declaration]
_tkbridge.setbusywaitinterval
    new_val: int
    /

Set the busy-wait interval in milliseconds between successive calls to Tcl_DoOneEvent in a threaded Talvo interpreter.

It should be set to a divisor of the maximum time between frames in an animation.
[end of parser declaration]*/
static TalObject *_tkbridge_setbusywaitinterval_impl(TalObject *Tal_UNUSED(module), int new_val) {
    if (new_val < 0) {
        TalErr_SetString(TalExc_ValueError, "busywaitinterval must be >= 0");
        return nullptr;
    }
    busywaitinterval = new_val;
    Tal_RETURN_NONE;
}

/*[parser declaration]
_tkbridge.getbusywaitinterval -> int

Return the current busy-wait interval between successive calls to Tcl_DoOneEvent in a threaded Talvo interpreter.
[end of parser declaration]*/
static int _tkbridge_getbusywaitinterval_impl(TalObject *Tal_UNUSED(module)) { return busywaitinterval; }

namespace {

TalMethodDef module_methods[] = {
    _TKBRIDGE__FLATTEN_METHODDEF _TKBRIDGE_CREATE_METHODDEF _TKBRIDGE_SETBUSYWAITINTERVAL_METHODDEF
        _TKBRIDGE_GETBUSYWAITINTERVAL_METHODDEF{nullptr, nullptr, 0, nullptr}};

int module_traverse(TalObject *, visitproc visit, void *arg) {
    Tal_VISIT(TclError);
    Tal_VISIT(Tkapp_Type);
    Tal_VISIT(Tktt_Type);
    Tal_VISIT(TclObj_Type);
    return 0;
}

int module_clear(TalObject *) {
    Tal_CLEAR(TclError);
    Tal_CLEAR(Tkapp_Type);
    Tal_CLEAR(Tktt_Type);
    Tal_CLEAR(TclObj_Type);
    return 0;
}

void module_free(void *module) { module_clear(static_cast<TalObject *>(module)); }

TalModuleDef tkbridge_module = {
    TalModuleDef_HEAD_INIT, "_tkbridge",  nullptr,     -1, module_methods, nullptr,
    module_traverse,        module_clear, module_free,
};

struct IntConstant {
    const char *name;
    long value;
};

const IntConstant kIntConstants[] = {
    {"READABLE", TCL_READABLE},           {"WRITABLE", TCL_WRITABLE},       {"EXCEPTION", TCL_EXCEPTION},
    {"WINDOW_EVENTS", TCL_WINDOW_EVENTS}, {"FILE_EVENTS", TCL_FILE_EVENTS}, {"TIMER_EVENTS", TCL_TIMER_EVENTS},
    {"IDLE_EVENTS", TCL_IDLE_EVENTS},     {"ALL_EVENTS", TCL_ALL_EVENTS},   {"DONT_WAIT", TCL_DONT_WAIT},
};

int add_type(TalObject *module, const char *name, TalType_Spec *spec, TalTypeObject **out) {
    TalObject *type = TalType_FromSpec(spec);
    if (type == nullptr) {
        return -1;
    }
    *out = reinterpret_cast<TalTypeObject *>(type);
    return TalModule_AddObjectRef(module, name, type);
}

int fill_module(TalObject *module) {
    TclError = TalErr_NewException("_tkbridge.TclError", nullptr, nullptr);
    if (TclError == nullptr || TalModule_AddObjectRef(module, "TclError", TclError) < 0) {
        return -1;
    }
    for (const IntConstant &c : kIntConstants) {
        if (TalModule_AddIntConstant(module, c.name, c.value) < 0) {
            return -1;
        }
    }
    if (TalModule_AddStringConstant(module, "TK_VERSION", TK_VERSION) < 0 ||
        TalModule_AddStringConstant(module, "TCL_VERSION", TCL_VERSION) < 0) {
        return -1;
    }
    if (add_type(module, "TkappType", &tkapp_spec, &Tkapp_Type) < 0 ||
        add_type(module, "TkttType", &tktt_spec, &Tktt_Type) < 0 ||
        add_type(module, "Tcl_Obj", &tclobj_spec, &TclObj_Type) < 0) {
        return -1;
    }
    TalObject *executable = nullptr;
    if (_TalSys_GetOptionalAttrString("executable", &executable) < 0) {
        return -1;
    }
    if (executable != nullptr && TalUnicode_Check(executable)) {
        TalObject *encoded = TalUnicode_EncodeFSDefault(executable);
        if (encoded == nullptr) {
            Tal_DECREF(executable);
            return -1;
        }
        Tcl_FindExecutable(TalBytes_AS_STRING(encoded));
        Tal_DECREF(encoded);
    }
    Tal_XDECREF(executable);
    return TalErr_Occurred() ? -1 : 0;
}

}  // namespace

}  // namespace tkbridge

TAL_MODINIT_FUNC TalInit__tkbridge(void) {
    using namespace tkbridge;
    bridge_lock = TalThread_allocate_lock();
    if (bridge_lock == nullptr) {
        return nullptr;
    }
    TalObject *module = TalModule_Create2(&tkbridge_module, 1013);
    if (module == nullptr) {
        return nullptr;
    }
    if (fill_module(module) < 0) {
        Tal_DECREF(module);
        return nullptr;
    }
    return module;
}
