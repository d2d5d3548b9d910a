/* The error indicator, the built-in exception and warning hierarchy,
   warnings, the unraisable hook and audit events. */
#ifndef TAL_ERRORS_H
#define TAL_ERRORS_H

#include "object.h"
#include <stdarg.h>

TAL_EXTERN_C_BEGIN

/* Instance layouts of the built-in exceptions. */
#define TalException_HEAD \
    TalObject_HEAD \
    TalObject *dict; \
    TalObject *args; \
    TalObject *notes; \
    TalObject *traceback; \
    TalObject *context; \
    TalObject *cause; \
    char suppress_context;

typedef struct {
    TalException_HEAD
} TalBaseExceptionObject;
typedef struct {
    TalException_HEAD
    TalObject *msg;
    TalObject *excs;
} TalBaseExceptionGroupObject;
typedef struct {
    TalException_HEAD
    TalObject *msg, *filename, *lineno, *offset, *end_lineno, *end_offset, *text, *print_file_and_line;
    TalObject *metadata;
} TalSyntaxErrorObject;
typedef struct {
    TalException_HEAD
    TalObject *msg, *name, *path, *name_from;
} TalImportErrorObject;
typedef struct {
    TalException_HEAD
    TalObject *encoding, *object;
    Tal_ssize_t start, end;
    TalObject *reason;
} TalUnicodeErrorObject;
typedef struct {
    TalException_HEAD
    TalObject *code;
} TalSystemExitObject;
typedef struct {
    TalException_HEAD
    TalObject *myerrno, *strerror, *filename, *filename2;
    Tal_ssize_t written; /* only for BlockingIOError, -1 otherwise */
} TalOSErrorObject;
typedef struct {
    TalException_HEAD
    TalObject *value;
} TalStopIterationObject;
typedef struct {
    TalException_HEAD
    TalObject *name;
} TalNameErrorObject;
typedef struct {
    TalException_HEAD
    TalObject *obj, *name;
} TalAttributeErrorObject;

#define TalExceptionClass_Check(x) \
    (TalType_Check((x)) && TalType_FastSubclass((TalTypeObject *)(x), Tal_TPFLAGS_BASE_EXC_SUBCLASS))
#define TalExceptionInstance_Check(x) TalType_FastSubclass(Tal_TYPE(x), Tal_TPFLAGS_BASE_EXC_SUBCLASS)
#define TalExceptionInstance_Class(x) ((TalObject *)Tal_TYPE(x))

/* The error indicator of the current thread. */
TAL_API void TalErr_SetNone(TalObject *type);
TAL_API void TalErr_SetObject(TalObject *type, TalObject *value);
TAL_API void TalErr_SetString(TalObject *type, const char *message);
TAL_API TalObject *TalErr_Format(TalObject *type, const char *format, ...);
TAL_API TalObject *TalErr_FormatV(TalObject *type, const char *format, va_list vargs);
TAL_API TalObject *_TalErr_Format(void *tstate, TalObject *type, const char *format, ...);
TAL_API TalObject *TalErr_Occurred(void);
TAL_API void TalErr_Clear(void);
TAL_API int TalErr_ExceptionMatches(TalObject *exc);
TAL_API int TalErr_GivenExceptionMatches(TalObject *given, TalObject *exc);
TAL_API TalObject *TalErr_GetRaisedException(void);
TAL_API void TalErr_SetRaisedException(TalObject *exc);
TAL_API void TalErr_Fetch(TalObject **type, TalObject **value, TalObject **traceback);
TAL_API void TalErr_Restore(TalObject *type, TalObject *value, TalObject *traceback);
TAL_API void TalErr_NormalizeException(TalObject **type, TalObject **value, TalObject **traceback);
TAL_API TalObject *TalErr_GetHandledException(void);
TAL_API void TalErr_SetHandledException(TalObject *exc);
TAL_API void TalErr_GetExcInfo(TalObject **type, TalObject **value, TalObject **traceback);
TAL_API void TalErr_SetExcInfo(TalObject *type, TalObject *value, TalObject *traceback);
TAL_API TalObject *TalErr_NoMemory(void);
TAL_API int TalErr_BadArgument(void);
TAL_API void _TalErr_BadInternalCall(const char *filename, int lineno);
#define TalErr_BadInternalCall() _TalErr_BadInternalCall(__FILE__, __LINE__)
TAL_API TalObject *TalErr_SetFromErrno(TalObject *type);
TAL_API TalObject *TalErr_SetFromErrnoWithFilename(TalObject *type, const char *filename);
TAL_API TalObject *TalErr_SetFromErrnoWithFilenameObject(TalObject *type, TalObject *filename);
TAL_API TalObject *TalErr_SetFromErrnoWithFilenameObjects(TalObject *type, TalObject *f1, TalObject *f2);
TAL_API TalObject *TalErr_SetImportError(TalObject *msg, TalObject *name, TalObject *path);
TAL_API TalObject *TalErr_SetImportErrorSubclass(TalObject *exc, TalObject *msg, TalObject *name, TalObject *path);
TAL_API void TalErr_SyntaxLocationObject(TalObject *filename, int lineno, int col_offset);
TAL_API void _TalErr_SetKeyError(TalObject *key);
TAL_API TalObject *TalErr_NewException(const char *name, TalObject *base, TalObject *dict);
TAL_API TalObject *TalErr_NewExceptionWithDoc(const char *name, const char *doc, TalObject *base, TalObject *dict);
/* Chaining: the pending exception becomes the context (or cause) of a new one. */
TAL_API void _TalErr_ChainExceptions1(TalObject *exc);
TAL_API TalObject *_TalErr_FormatFromCause(TalObject *exception, const char *format, ...);
TAL_API int _TalErr_FormatNote(const char *format, ...);
TAL_API void TalErr_Print(void);
TAL_API void TalErr_PrintEx(int set_sys_last_vars);
TAL_API void TalErr_Display(TalObject *unused, TalObject *value, TalObject *tb);
TAL_API void TalErr_DisplayException(TalObject *exc);
TAL_API int TalErr_CheckSignals(void);
TAL_API void TalErr_SetInterrupt(void);
TAL_API int TalErr_SetInterruptEx(int signum);

/* Errors that cannot be raised go to sys.unraisablehook. */
TAL_API void TalErr_WriteUnraisable(TalObject *obj);
TAL_API void TalErr_FormatUnraisable(const char *format, ...);

/* Warnings. */
TAL_API int TalErr_WarnEx(TalObject *category, const char *message, Tal_ssize_t stack_level);
TAL_API int TalErr_WarnFormat(TalObject *category, Tal_ssize_t stack_level, const char *format, ...);
TAL_API int TalErr_ResourceWarning(TalObject *source, Tal_ssize_t stack_level, const char *format, ...);
TAL_API int TalErr_WarnExplicit(TalObject *category, const char *message, const char *filename, int lineno,
                                const char *module, TalObject *registry);
TAL_API int TalErr_WarnExplicitObject(TalObject *category, TalObject *message, TalObject *filename, int lineno,
                                      TalObject *module, TalObject *registry);
#define TalErr_Warn(category, msg) TalErr_WarnEx((category), (msg), 1)

/* Exception object accessors. */
TAL_API TalObject *TalException_GetTraceback(TalObject *exc);
TAL_API int TalException_SetTraceback(TalObject *exc, TalObject *tb);
TAL_API TalObject *TalException_GetCause(TalObject *exc);
TAL_API void TalException_SetCause(TalObject *exc, TalObject *cause); /* steals cause */
TAL_API TalObject *TalException_GetContext(TalObject *exc);
TAL_API void TalException_SetContext(TalObject *exc, TalObject *context); /* steals context */
TAL_API TalObject *TalException_GetArgs(TalObject *exc);
TAL_API void TalException_SetArgs(TalObject *exc, TalObject *args);
TAL_API int _TalException_AddNote(TalObject *exc, TalObject *note);
TAL_API TalObject *TalUnstable_Exc_PrepReraiseStar(TalObject *orig, TalObject *excs);

/* Unicode errors. */
TAL_API TalObject *TalUnicodeDecodeError_Create(const char *encoding, const char *object, Tal_ssize_t length,
                                                Tal_ssize_t start, Tal_ssize_t end, const char *reason);
TAL_API TalObject *TalUnicodeEncodeError_GetEncoding(TalObject *exc);
TAL_API TalObject *TalUnicodeDecodeError_GetEncoding(TalObject *exc);
TAL_API TalObject *TalUnicodeEncodeError_GetObject(TalObject *exc);
TAL_API TalObject *TalUnicodeDecodeError_GetObject(TalObject *exc);
TAL_API TalObject *TalUnicodeTranslateError_GetObject(TalObject *exc);
TAL_API int TalUnicodeEncodeError_GetStart(TalObject *exc, Tal_ssize_t *start);
TAL_API int TalUnicodeDecodeError_GetStart(TalObject *exc, Tal_ssize_t *start);
TAL_API int TalUnicodeTranslateError_GetStart(TalObject *exc, Tal_ssize_t *start);
TAL_API int TalUnicodeEncodeError_SetStart(TalObject *exc, Tal_ssize_t start);
TAL_API int TalUnicodeDecodeError_SetStart(TalObject *exc, Tal_ssize_t start);
TAL_API int TalUnicodeTranslateError_SetStart(TalObject *exc, Tal_ssize_t start);
TAL_API int TalUnicodeEncodeError_GetEnd(TalObject *exc, Tal_ssize_t *end);
TAL_API int TalUnicodeDecodeError_GetEnd(TalObject *exc, Tal_ssize_t *end);
TAL_API int TalUnicodeTranslateError_GetEnd(TalObject *exc, Tal_ssize_t *end);
TAL_API int TalUnicodeEncodeError_SetEnd(TalObject *exc, Tal_ssize_t end);
TAL_API int TalUnicodeDecodeError_SetEnd(TalObject *exc, Tal_ssize_t end);
TAL_API int TalUnicodeTranslateError_SetEnd(TalObject *exc, Tal_ssize_t end);
TAL_API TalObject *TalUnicodeEncodeError_GetReason(TalObject *exc);
TAL_API TalObject *TalUnicodeDecodeError_GetReason(TalObject *exc);
TAL_API TalObject *TalUnicodeTranslateError_GetReason(TalObject *exc);
TAL_API int TalUnicodeEncodeError_SetReason(TalObject *exc, const char *reason);
TAL_API int TalUnicodeDecodeError_SetReason(TalObject *exc, const char *reason);
TAL_API int TalUnicodeTranslateError_SetReason(TalObject *exc, const char *reason);

/* Audit events: hooks added by native code or by sys.addaudithook may refuse
   an operation by raising. */
typedef int (*Tal_AuditHookFunction)(const char *event, TalObject *args, void *userData);
TAL_API int TalSys_Audit(const char *event, const char *format, ...);
TAL_API int TalSys_AuditTuple(const char *event, TalObject *args);
TAL_API int TalSys_AddAuditHook(Tal_AuditHookFunction hook, void *userData);

/* Fatal errors end the process. */
TAL_API void _Tal_FatalErrorFunc(const char *func, const char *message) __attribute__((noreturn));
#define Tal_FatalError(message) _Tal_FatalErrorFunc(__func__, (message))

/* The built-in exception classes. */
#define TAL_EXC(name) TAL_API extern TalObject *TalExc_##name;
// clang-format off
TAL_EXC(BaseException) TAL_EXC(BaseExceptionGroup) TAL_EXC(Exception) TAL_EXC(ExceptionGroup)
TAL_EXC(GeneratorExit) TAL_EXC(KeyboardInterrupt) TAL_EXC(SystemExit)
TAL_EXC(ArithmeticError) TAL_EXC(FloatingPointError) TAL_EXC(OverflowError) TAL_EXC(ZeroDivisionError)
TAL_EXC(AssertionError) TAL_EXC(AttributeError) TAL_EXC(BufferError) TAL_EXC(EOFError)
TAL_EXC(ImportError) TAL_EXC(ModuleNotFoundError)
TAL_EXC(LookupError) TAL_EXC(IndexError) TAL_EXC(KeyError)
TAL_EXC(MemoryError) TAL_EXC(NameError) TAL_EXC(UnboundLocalError)
TAL_EXC(OSError) TAL_EXC(BlockingIOError) TAL_EXC(ChildProcessError) TAL_EXC(ConnectionError)
TAL_EXC(BrokenPipeError) TAL_EXC(ConnectionAbortedError) TAL_EXC(ConnectionRefusedError)
TAL_EXC(ConnectionResetError) TAL_EXC(FileExistsError) TAL_EXC(FileNotFoundError)
TAL_EXC(InterruptedError) TAL_EXC(IsADirectoryError) TAL_EXC(NotADirectoryError)
TAL_EXC(PermissionError) TAL_EXC(ProcessLookupError) TAL_EXC(TimeoutError)
TAL_EXC(EnvironmentError) TAL_EXC(IOError)
TAL_EXC(ReferenceError) TAL_EXC(RuntimeError) TAL_EXC(NotImplementedError)
TAL_EXC(RecursionError) TAL_EXC(TalvoFinalizationError)
TAL_EXC(StopAsyncIteration) TAL_EXC(StopIteration)
TAL_EXC(SyntaxError) TAL_EXC(IndentationError) TAL_EXC(TabError) TAL_EXC(IncompleteInputError)
TAL_EXC(SystemError) TAL_EXC(TypeError) TAL_EXC(ValueError)
TAL_EXC(UnicodeError) TAL_EXC(UnicodeDecodeError) TAL_EXC(UnicodeEncodeError) TAL_EXC(UnicodeTranslateError)
TAL_EXC(Warning) TAL_EXC(BytesWarning) TAL_EXC(DeprecationWarning) TAL_EXC(EncodingWarning)
TAL_EXC(FutureWarning) TAL_EXC(ImportWarning) TAL_EXC(PendingDeprecationWarning)
TAL_EXC(ResourceWarning) TAL_EXC(RuntimeWarning) TAL_EXC(SyntaxWarning) TAL_EXC(UnicodeWarning)
    // clang-format on
    TAL_EXC(UserWarning)
#undef TAL_EXC

    /* ---- hooks filled in by the interpreter ------------------------------ */

    /* The traceback type; until it is registered only None is accepted as an
   exception's __traceback__. */
    TAL_API extern TalTypeObject *_TalErr_TracebackType;
/* Formats a traceback object as the frame lines printed under the
   "Traceback (most recent call last):" header (which the caller writes);
   returns a str, or NULL with an exception set. NULL hook: tracebacks are
   not printed. */
TAL_API extern TalObject *(*_TalErr_FormatTraceback)(TalObject *tb);
/* Where a warning raised at stack_level is attributed: new references to
   the file name, the module name and the registry dict (may be NULL), and
   the line. Returns 0, 1 when there is no such frame (the warning is then
   attributed to "sys", line 1), or -1 with an exception set. */
TAL_API extern int (*_TalWarnings_GetLocation)(Tal_ssize_t stack_level, TalObject **filename, int *lineno,
                                               TalObject **module, TalObject **registry);

/* ---- native access to the warnings machinery ------------------------- */

/* Inserts a filter (action, message, category, module, lineno) at the front
   of the filter list, or at its end when append is nonzero. message and
   module are NULL (match all) or texts compared for equality; category NULL
   means Warning. Returns 0, or -1 with an exception set. */
TAL_API int _TalWarnings_AddFilter(const char *action, const char *message, TalObject *category,
                                   const char *module, int lineno, int append);
/* Snapshot of the filters, the default action and the once registry, for
   code that changes them temporarily; restore takes the snapshot back. */
TAL_API TalObject *_TalWarnings_SaveState(void);
TAL_API int _TalWarnings_RestoreState(TalObject *saved); /* steals saved */
/* Receives every warning that is to be shown instead of printing it:
   the warning instance, its category, file name and line. A negative
   result makes the warning call fail. NULL restores printing. */
typedef int (*_TalWarnings_Recorder)(TalObject *message, TalObject *category, TalObject *filename, int lineno,
                                     void *data);
TAL_API void _TalWarnings_SetRecorder(_TalWarnings_Recorder recorder, void *data);
/* Releases the warnings state of the current interpreter at its
   finalisation. */
TAL_API void _TalWarnings_Fini(void);

/* ---- services for the sys module ------------------------------------- */

/* sys.__unraisablehook__: prints an UnraisableHookArgs object to stderr. */
TAL_API TalObject *_TalErr_DefaultUnraisableHook(TalObject *hook_args);
/* sys.__excepthook__: TalErr_Display of (type, value, traceback). */
TAL_API TalObject *_TalErr_DefaultExceptHook(TalObject *type, TalObject *value, TalObject *tb);
/* sys.addaudithook: appends a Talvo-level hook after the "sys.addaudithook"
   event; a hook refusing that event with an Exception leaves the new one
   out and returns 0. */
TAL_API int _TalSys_AddAuditHookObject(TalObject *hook);
/* Frees the native audit hooks; called once at finalisation. */
TAL_API void _TalSys_ClearAuditHooks(void);

TAL_EXTERN_C_END

#endif
