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

/* Declares the static type object of one built-in exception class. */
#define TALEXC_DECLARE(name) extern TalTypeObject _TalExc_##name##_Type;
TALEXC_DECLARE(BaseException) TALEXC_DECLARE(BaseExceptionGroup) TALEXC_DECLARE(Exception)
TALEXC_DECLARE(ExceptionGroup) TALEXC_DECLARE(GeneratorExit) TALEXC_DECLARE(KeyboardInterrupt)
TALEXC_DECLARE(SystemExit) TALEXC_DECLARE(ArithmeticError) TALEXC_DECLARE(FloatingPointError)
TALEXC_DECLARE(OverflowError) TALEXC_DECLARE(ZeroDivisionError) TALEXC_DECLARE(AssertionError)
TALEXC_DECLARE(AttributeError) TALEXC_DECLARE(BufferError) TALEXC_DECLARE(EOFError)
TALEXC_DECLARE(ImportError) TALEXC_DECLARE(ModuleNotFoundError) TALEXC_DECLARE(LookupError)
TALEXC_DECLARE(IndexError) TALEXC_DECLARE(KeyError) TALEXC_DECLARE(MemoryError)
TALEXC_DECLARE(NameError) TALEXC_DECLARE(UnboundLocalError) TALEXC_DECLARE(OSError)
TALEXC_DECLARE(BlockingIOError) TALEXC_DECLARE(ChildProcessError) TALEXC_DECLARE(ConnectionError)
TALEXC_DECLARE(BrokenPipeError) TALEXC_DECLARE(ConnectionAbortedError)
TALEXC_DECLARE(ConnectionRefusedError) TALEXC_DECLARE(ConnectionResetError)
TALEXC_DECLARE(FileExistsError) TALEXC_DECLARE(FileNotFoundError) TALEXC_DECLARE(InterruptedError)
TALEXC_DECLARE(IsADirectoryError) TALEXC_DECLARE(NotADirectoryError) TALEXC_DECLARE(PermissionError)
TALEXC_DECLARE(ProcessLookupError) TALEXC_DECLARE(TimeoutError) TALEXC_DECLARE(ReferenceError)
TALEXC_DECLARE(RuntimeError) TALEXC_DECLARE(NotImplementedError) TALEXC_DECLARE(RecursionError)
TALEXC_DECLARE(TalvoFinalizationError) TALEXC_DECLARE(StopAsyncIteration)
TALEXC_DECLARE(StopIteration) TALEXC_DECLARE(SyntaxError) TALEXC_DECLARE(IndentationError)
TALEXC_DECLARE(TabError) TALEXC_DECLARE(IncompleteInputError) TALEXC_DECLARE(SystemError)
TALEXC_DECLARE(TypeError) TALEXC_DECLARE(ValueError) TALEXC_DECLARE(UnicodeError)
TALEXC_DECLARE(UnicodeDecodeError) TALEXC_DECLARE(UnicodeEncodeError)
TALEXC_DECLARE(UnicodeTranslateError) TALEXC_DECLARE(Warning) TALEXC_DECLARE(BytesWarning)
TALEXC_DECLARE(DeprecationWarning) TALEXC_DECLARE(EncodingWarning) TALEXC_DECLARE(FutureWarning)
TALEXC_DECLARE(ImportWarning) TALEXC_DECLARE(PendingDeprecationWarning)
TALEXC_DECLARE(ResourceWarning) TALEXC_DECLARE(RuntimeWarning) TALEXC_DECLARE(SyntaxWarning)
TALEXC_DECLARE(UnicodeWarning) TALEXC_DECLARE(UserWarning)
#undef TALEXC_DECLARE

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
static inline TalObject *_TalExc_Args(TalObject *self) {
    return ((TalBaseExceptionObject *)self)->args;
}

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

#endif
