/* Internals shared by the error sources (exceptions*.cpp, errors*.cpp,
   warnings.cpp, audit.cpp): the static exception types, the helpers that
   build them, and the pieces of the error indicator other sources reuse. */
#ifndef TAL_INTERNAL_EXCEPTIONS_H
#define TAL_INTERNAL_EXCEPTIONS_H

#include "Tal.h"
#include "internal/state.h"
#include <string>

/* What distinguishes one exception class from its base. Every slot left
   empty is copied from the base when the types are initialised. */
struct TalExcTypeDef {
    const char *name;
    const char *doc;
    TalTypeObject *base;
    Tal_ssize_t basicsize = 0;
    newfunc tp_new = nullptr;
    initproc tp_init = nullptr;
    destructor tp_dealloc = nullptr;
    traverseproc tp_traverse = nullptr;
    inquiry tp_clear = nullptr;
    reprfunc tp_str = nullptr;
    reprfunc tp_repr = nullptr;
    TalMethodDef *tp_methods = nullptr;
    TalMemberDef *tp_members = nullptr;
    TalGetSetDef *tp_getset = nullptr;
};

/* A static, immortal exception type object made from its definition. */
TalTypeObject _TalExc_MakeType(const TalExcTypeDef &def);

/* Every built-in exception class, each after its bases: X(name) once per
   class, for the declarations, the TalExc_* pointers and the start-up. */
// clang-format off
#define TALEXC_FOR_EACH(X) \
    X(BaseException) X(Exception) X(BaseExceptionGroup) X(ExceptionGroup) X(GeneratorExit) \
    X(KeyboardInterrupt) X(SystemExit) X(ArithmeticError) X(FloatingPointError) \
    X(OverflowError) X(ZeroDivisionError) X(AssertionError) X(AttributeError) X(BufferError) \
    X(EOFError) X(ImportError) X(ModuleNotFoundError) X(LookupError) X(IndexError) X(KeyError) \
    X(MemoryError) X(NameError) X(UnboundLocalError) X(OSError) X(BlockingIOError) \
    X(ChildProcessError) X(ConnectionError) X(BrokenPipeError) X(ConnectionAbortedError) \
    X(ConnectionRefusedError) X(ConnectionResetError) X(FileExistsError) X(FileNotFoundError) \
    X(InterruptedError) X(IsADirectoryError) X(NotADirectoryError) X(PermissionError) \
    X(ProcessLookupError) X(TimeoutError) X(ReferenceError) X(RuntimeError) \
    X(NotImplementedError) X(RecursionError) X(TalvoFinalizationError) X(StopAsyncIteration) \
    X(StopIteration) X(SyntaxError) X(IndentationError) X(TabError) X(IncompleteInputError) \
    X(SystemError) X(TypeError) X(ValueError) X(UnicodeError) X(UnicodeDecodeError) \
    X(UnicodeEncodeError) X(UnicodeTranslateError) X(Warning) X(BytesWarning) \
    X(DeprecationWarning) X(EncodingWarning) X(FutureWarning) X(ImportWarning) \
    X(PendingDeprecationWarning) X(ResourceWarning) X(RuntimeWarning) X(SyntaxWarning) \
    X(UnicodeWarning) X(UserWarning)
// clang-format on

/* The static type object of each. */
// clang-format off
#define TALEXC_DECLARE(name) extern TalTypeObject _TalExc_##name##_Type;
TALEXC_FOR_EACH(TALEXC_DECLARE)
#undef TALEXC_DECLARE
// clang-format on

/* Shared behaviour of BaseException, reused by the subclasses' slots. */
TalObject *_TalExc_BaseNew(TalTypeObject *type, TalObject *args, TalObject *kwds);
int _TalExc_BaseInit(TalObject *self, TalObject *args, TalObject *kwds);
void _TalExc_BaseDealloc(TalObject *self);
/* Untracks, clears with the class's own clear function and frees. */
void _TalExc_DeallocWith(TalObject *self, inquiry clear);
int _TalExc_BaseTraverse(TalObject *self, visitproc visit, void *arg);
int _TalExc_BaseClear(TalObject *self);
TalObject *_TalExc_BaseStr(TalObject *self);
/* The args tuple of an exception (borrowed, never NULL for a live one). */
static inline TalObject *_TalExc_Args(TalObject *self) { return ((TalBaseExceptionObject *)self)->args; }

/* The OSError subclass for an errno value, or NULL. */
TalTypeObject *_TalExc_OSErrorSubclassForErrno(int code);

/* Exception groups (exceptions_group.cpp). */
int _TalExc_InitGroupTypes(void);
TalObject *_TalExc_CreateGroup(const char *message, TalObject *excs);

/* The MemoryError free list, filled at start-up. */
int _TalExc_InitMemoryErrors(void);
TalObject *_TalExc_TakeMemoryError(void);

/* The exception being handled by the current thread (borrowed, NULL when
   none). */
TalObject *_TalErr_TopHandled(TalThreadState *tstate);
/* Takes over exc as the pending exception of tstate. */
void _TalErr_SetRaised(TalThreadState *tstate, TalObject *exc);
/* Calls type with value normalised as constructor arguments. */
TalObject *_TalErr_CreateException(TalObject *type, TalObject *value);

/* Text output to sys.stderr, or to file descriptor 2 when sys has no usable
   stderr. Errors while writing are swallowed: this is the last resort. */
void _TalErr_WriteStderr(const std::string &text);
/* Appends the UTF-8 form of a str (never fails: unencodable text is
   escaped, and a failing conversion writes the fallback). */
void _TalErr_AppendStr(std::string &out, TalObject *str, const char *fallback);
/* Appends str(obj) or repr(obj), or the fallback when that fails. */
void _TalErr_AppendObject(std::string &out, TalObject *obj, bool use_repr, const char *fallback);
/* The text printed for an exception and its chain, as TalErr_Display
   would write it. */
std::string _TalErr_FormatException(TalObject *value);
/* "module.qualname" of a class, without the module for built-ins. */
std::string _TalErr_ClassDisplayName(TalObject *type);
/* Line lineno (1-based) of a source file, or NULL without an exception
   when it cannot be read. */
TalObject *_TalErr_ReadSourceLine(TalObject *filename, int lineno);
/* The struct sequence type sys.unraisablehook receives (made on first
   use; borrowed), or NULL with an exception. */
TalTypeObject *_TalErr_UnraisableHookArgsType(void);

#endif
