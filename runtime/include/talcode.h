/* Code objects, functions, frames, generators and coroutines, cells,
   tracebacks, context variables, and the entry points that compile and run
   Talvo source.

   A code object holds its instructions inline as 2-byte code units after
   its fixed fields (co_code_adaptive), with constants, names, the kinds of
   its local variables, a line table and an exception table. Frames of
   Talvo code live in per-thread stack chunks (see TalInterpreterFrame);
   a frame object is created only when Talvo code or a tool asks for one. */
#ifndef TAL_CODE_H
#define TAL_CODE_H

#include "object.h"
#include <stdio.h>

TAL_EXTERN_C_BEGIN

/* ---- code objects ------------------------------------------------------ */

typedef struct TalCodeObject {
    TalObject_VAR_HEAD            /* ob_size: number of code units */
    TalObject *co_consts;         /* tuple */
    TalObject *co_names;          /* tuple of str: globals, attributes, imports */
    TalObject *co_exceptiontable; /* bytes, see the format below */
    int co_flags;                 /* TAL_CO_* */
    int co_argcount;
    int co_posonlyargcount;
    int co_kwonlyargcount;
    int co_stacksize;
    int co_firstlineno;
    int co_nlocalsplus; /* locals + cells + free variables */
    int co_framesize;   /* localsplus + stack, in slots */
    int co_nlocals;
    int co_ncellvars;
    int co_nfreevars;
    uint32_t co_version;
    TalObject *co_localsplusnames; /* tuple of str */
    TalObject *co_localspluskinds; /* bytes, one TAL_CO_FAST_* kind per name */
    TalObject *co_filename;
    TalObject *co_name;
    TalObject *co_qualname;
    TalObject *co_linetable; /* bytes, see the format below */
    TalObject *co_weakreflist;
    void *co_extra;       /* per-interpreter extra data slots */
    void *_co_monitoring; /* monitoring data, owned by the runtime */
    uint64_t _co_instrumentation_version;
    TalObject *_co_cached_code; /* co_code as bytes, made on request */
    int _co_firsttraceable;
    int _co_padding;
    char co_code_adaptive[1]; /* the code units */
} TalCodeObject;

/* Line table: entries, each covering 1 to 8 code units.
   First byte: bit 7 set; bits 3-6 the kind; bits 0-2 the run length - 1.
   Kinds 0-9: short form, one more byte (column data; top bit clear), line
   unchanged. Kinds 10-12: one-line form, two more bytes (columns), line
   changes by kind - 10. Kind 13: no columns, a signed varint line delta.
   Kind 14: long form, a signed varint line delta, then varints for the end
   line delta, start column + 1 and end column + 1. Kind 15: no location.
   Varints: 6 bits per byte, least significant first, 0x40 = more follows;
   signed: the value shifted left by one, with bit 0 the sign. The table
   ends with a 0 byte (the entry byte of a real entry always has bit 7). */
#define TAL_CODE_LOCATION_NONE 15
#define TAL_CODE_LOCATION_LONG 14
#define TAL_CODE_LOCATION_NO_COLUMNS 13
#define TAL_CODE_LOCATION_ONE_LINE0 10

/* Exception table: entries of start, length (code units), target (code
   units), depth << 1 | lasti, each a varint of 6-bit groups, most
   significant first, 0x40 = more follows; the first byte of an entry has
   bit 7 set. Entries are sorted by start and do not overlap. */

TAL_API extern TalTypeObject TalCode_Type;
static inline int TalCode_Check(const void *op) { return Tal_IS_TYPE(op, &TalCode_Type); }
static inline Tal_ssize_t TalCode_GetNumFree(TalCodeObject *co) { return co->co_nfreevars; }
#define _TalCode_CODE(co) ((uint16_t *)(co)->co_code_adaptive)
#define _TalCode_NBYTES(co) (Tal_SIZE(co) * (Tal_ssize_t)sizeof(uint16_t))

TAL_API TalCodeObject *TalUnstable_Code_New(int argcount, int kwonlyargcount, int nlocals, int stacksize,
                                            int flags, TalObject *code, TalObject *consts, TalObject *names,
                                            TalObject *varnames, TalObject *freevars, TalObject *cellvars,
                                            TalObject *filename, TalObject *name, TalObject *qualname,
                                            int firstlineno, TalObject *linetable, TalObject *exceptiontable);
TAL_API TalCodeObject *TalCode_NewEmpty(const char *filename, const char *funcname, int firstlineno);

/* Code watchers: up to 8 callbacks, told when any code object is created
   or destroyed. */
typedef enum { TalCode_EVENT_CREATE, TalCode_EVENT_DESTROY } TalCode_WatchEvent;
typedef int (*TalCode_WatchCallback)(TalCode_WatchEvent event, TalCodeObject *co);
TAL_API int TalCode_AddWatcher(TalCode_WatchCallback callback);
TAL_API int TalCode_ClearWatcher(int watcher_id);
TAL_API int TalCode_Addr2Line(TalCodeObject *co, int byte_offset);
TAL_API int TalCode_Addr2Location(TalCodeObject *co, int byte_offset, int *start_line, int *start_column,
                                  int *end_line, int *end_column);
TAL_API TalObject *TalCode_GetCode(TalCodeObject *co); /* co_code as bytes */
TAL_API TalObject *TalCode_GetVarnames(TalCodeObject *co);
TAL_API TalObject *TalCode_GetCellvars(TalCodeObject *co);
TAL_API TalObject *TalCode_GetFreevars(TalCodeObject *co);
TAL_API Tal_ssize_t TalUnstable_Eval_RequestCodeExtraIndex(freefunc free);
TAL_API int TalUnstable_Code_GetExtra(TalObject *code, Tal_ssize_t index, void **extra);
TAL_API int TalUnstable_Code_SetExtra(TalObject *code, Tal_ssize_t index, void *extra);
TAL_API int _TalCode_ReturnsOnlyNone(TalCodeObject *co);

/* ---- functions ------------------------------------------------------- */

typedef struct {
    TalObject_HEAD
    TalObject *func_globals;
    TalObject *func_builtins;
    TalObject *func_name;
    TalObject *func_qualname;
    TalObject *func_code;
    TalObject *func_defaults;   /* tuple or NULL */
    TalObject *func_kwdefaults; /* dict or NULL */
    TalObject *func_closure;    /* tuple of cells or NULL */
    TalObject *func_doc;
    TalObject *func_dict;
    TalObject *func_weakreflist;
    TalObject *func_module;
    TalObject *func_annotations;
    TalObject *func_annotate;
    TalObject *func_typeparams;
    vectorcallfunc vectorcall;
    uint32_t func_version;
} TalFunctionObject;

TAL_API extern TalTypeObject TalFunction_Type;
static inline int TalFunction_Check(const void *op) { return Tal_IS_TYPE(op, &TalFunction_Type); }
static inline int TalFunction_CheckExact(const void *op) { return Tal_IS_TYPE(op, &TalFunction_Type); }
TAL_API TalObject *TalFunction_New(TalObject *code, TalObject *globals);
TAL_API TalObject *TalFunction_NewWithQualName(TalObject *code, TalObject *globals, TalObject *qualname);
TAL_API TalObject *TalFunction_GetCode(TalObject *op);     /* borrowed */
TAL_API TalObject *TalFunction_GetGlobals(TalObject *op);  /* borrowed */
TAL_API TalObject *TalFunction_GetModule(TalObject *op);   /* borrowed */
TAL_API TalObject *TalFunction_GetDefaults(TalObject *op); /* borrowed */
TAL_API int TalFunction_SetDefaults(TalObject *op, TalObject *defaults);
TAL_API TalObject *TalFunction_GetKwDefaults(TalObject *op); /* borrowed */
TAL_API int TalFunction_SetKwDefaults(TalObject *op, TalObject *defaults);
TAL_API TalObject *TalFunction_GetClosure(TalObject *op); /* borrowed */
TAL_API int TalFunction_SetClosure(TalObject *op, TalObject *closure);
TAL_API TalObject *TalFunction_GetAnnotations(TalObject *op); /* borrowed */
TAL_API void TalFunction_SetVectorcall(TalFunctionObject *func, vectorcallfunc vectorcall);
typedef enum {
    TalFunction_EVENT_CREATE,
    TalFunction_EVENT_DESTROY,
    TalFunction_EVENT_MODIFY_CODE,
    TalFunction_EVENT_MODIFY_DEFAULTS,
    TalFunction_EVENT_MODIFY_KWDEFAULTS,
    TalFunction_EVENT_MODIFY_QUALNAME
} TalFunction_WatchEvent;
typedef int (*TalFunction_WatchCallback)(TalFunction_WatchEvent event, TalFunctionObject *func,
                                         TalObject *new_value);
TAL_API int TalFunction_AddWatcher(TalFunction_WatchCallback callback);
TAL_API int TalFunction_ClearWatcher(int watcher_id);

/* Cells: the storage of variables shared with nested functions. */
typedef struct {
    TalObject_HEAD
    TalObject *ob_ref; /* NULL when empty */
} TalCellObject;
TAL_API extern TalTypeObject TalCell_Type;
static inline int TalCell_Check(const void *op) { return Tal_IS_TYPE(op, &TalCell_Type); }
TAL_API TalObject *TalCell_New(TalObject *obj);
TAL_API TalObject *TalCell_Get(TalObject *cell); /* new reference */
TAL_API int TalCell_Set(TalObject *cell, TalObject *value);

/* ---- frames ---------------------------------------------------------- */

/* Who owns an interpreter frame (its owner byte). Tools walking the frame
   chain report frames owned by a thread or a generator and stop at the
   others. */
enum {
    TAL_FRAME_OWNED_BY_THREAD = 0,
    TAL_FRAME_OWNED_BY_GENERATOR = 1,
    TAL_FRAME_OWNED_BY_FRAME_OBJECT = 2,
    TAL_FRAME_OWNED_BY_CSTACK = 3,
    TAL_FRAME_OWNED_BY_INTERPRETER = 4,
};

/* A stack reference: an object pointer whose two low bits are flags
   (bit 0: borrowed, the reference is not owned; the value 1 alone is the
   null reference; tagged ints keep their value in the upper bits with bit
   1 set). */
typedef struct {
    uintptr_t bits;
} TalStackRef;
#define TAL_STACKREF_BORROWED 1
#define TAL_STACKREF_TAGGED_INT 2
static inline TalObject *TalStackRef_AsObject(TalStackRef ref) { return (TalObject *)(ref.bits & ~(uintptr_t)3); }
static inline int TalStackRef_IsTaggedInt(TalStackRef ref) { return (ref.bits & 3) == TAL_STACKREF_TAGGED_INT; }

/* The interpreter frame: 88 bytes of header with the local variables and
   the value stack after it. */
typedef struct _TalInterpreterFrame {
    TalStackRef f_executable; /* the code object (tagged) */
    struct _TalInterpreterFrame *previous;
    TalStackRef f_funcobj;            /* the function, or None (tagged) */
    TalObject *f_globals;             /* borrowed */
    TalObject *f_builtins;            /* borrowed */
    TalObject *f_locals;              /* strong; NULL for optimised frames */
    struct TalFrameObject *frame_obj; /* strong; NULL until asked for */
    uint16_t *instr_ptr;              /* instruction being executed */
    TalStackRef *stackpointer;        /* top of the value stack (tagged) */
    uint16_t return_offset;
    char owner; /* TAL_FRAME_OWNED_BY_* */
    uint8_t visited;
    uint32_t _pad;
    TalStackRef localsplus[1]; /* locals, cells, free vars, then the stack */
} TalInterpreterFrame;

TAL_API TalObject *TalUnstable_InterpreterFrame_GetCode(TalInterpreterFrame *frame);
TAL_API int TalUnstable_InterpreterFrame_GetLasti(TalInterpreterFrame *frame);
TAL_API int TalUnstable_InterpreterFrame_GetLine(TalInterpreterFrame *frame);

/* Frame objects: the Talvo-level view of an interpreter frame. */
typedef struct TalFrameObject {
    TalObject_HEAD
    struct TalFrameObject *f_back; /* only for frames that outlived their caller */
    TalInterpreterFrame *f_frame;  /* points into a stack chunk, a generator, or _f_frame_data */
    TalObject *f_trace;
    int f_lineno; /* valid while tracing */
    char f_trace_lines;
    char f_trace_opcodes;
    TalObject *f_extra_locals;
    TalObject *f_locals_cache;
    TalObject *f_overwritten_fast_locals;
    TalStackRef _f_frame_data[1]; /* a copied frame when its owner went away */
} TalFrameObject;

TAL_API extern TalTypeObject TalFrame_Type;
TAL_API extern TalTypeObject TalFrameLocalsProxy_Type;
static inline int TalFrame_Check(const void *op) { return Tal_IS_TYPE(op, &TalFrame_Type); }
TAL_API TalFrameObject *TalFrame_New(TalThreadState *tstate, TalCodeObject *code, TalObject *globals,
                                     TalObject *locals);
TAL_API int TalFrame_GetLineNumber(TalFrameObject *frame);
TAL_API TalCodeObject *TalFrame_GetCode(TalFrameObject *frame);  /* new reference */
TAL_API TalFrameObject *TalFrame_GetBack(TalFrameObject *frame); /* new reference or NULL */
TAL_API TalObject *TalFrame_GetLocals(TalFrameObject *frame);
TAL_API TalObject *TalFrame_GetGlobals(TalFrameObject *frame);
TAL_API TalObject *TalFrame_GetBuiltins(TalFrameObject *frame);
TAL_API TalObject *TalFrame_GetGenerator(TalFrameObject *frame);
TAL_API int TalFrame_GetLasti(TalFrameObject *frame);
TAL_API TalObject *TalFrame_GetVar(TalFrameObject *frame, TalObject *name);
TAL_API TalObject *TalFrame_GetVarString(TalFrameObject *frame, const char *name);
TAL_API TalFrameObject *TalThreadState_GetFrame(TalThreadState *tstate); /* new reference */
TAL_API TalFrameObject *TalEval_GetFrame(void);                          /* borrowed */
TAL_API TalObject *TalEval_GetBuiltins(void);                            /* borrowed */
TAL_API TalObject *TalEval_GetGlobals(void);                             /* borrowed */
TAL_API TalObject *TalEval_GetLocals(void);                              /* borrowed */
TAL_API TalObject *TalEval_GetFrameBuiltins(void);
TAL_API TalObject *TalEval_GetFrameGlobals(void);
TAL_API TalObject *TalEval_GetFrameLocals(void);
TAL_API TalObject *_TalEval_GetBuiltin(TalObject *name);
TAL_API const char *TalEval_GetFuncName(TalObject *func);
TAL_API const char *TalEval_GetFuncDesc(TalObject *func);

/* ---- running code ---------------------------------------------------- */

/* Start symbols of the compiler. */
#define Tal_single_input 256
#define Tal_file_input 257
#define Tal_eval_input 258
#define Tal_func_type_input 345

typedef struct {
    int cf_flags;
    int cf_feature_version;
} TalCompilerFlags;
#define TalCF_DONT_IMPLY_DEDENT 0x0200
#define TalCF_ONLY_AST 0x0400
#define TalCF_IGNORE_COOKIE 0x0800
#define TalCF_TYPE_COMMENTS 0x1000
#define TalCF_ALLOW_TOP_LEVEL_AWAIT 0x2000
#define TalCF_ALLOW_INCOMPLETE_INPUT 0x4000
#define TalCF_OPTIMIZED_AST (0x8000 | TalCF_ONLY_AST)
#define TalCF_SOURCE_IS_UTF8 0x0100

TAL_API TalObject *Tal_CompileStringExFlags(const char *str, const char *filename, int start,
                                            TalCompilerFlags *flags, int optimize);
TAL_API TalObject *Tal_CompileStringObject(const char *str, TalObject *filename, int start,
                                           TalCompilerFlags *flags, int optimize);
#define Tal_CompileString(str, p, s) Tal_CompileStringExFlags((str), (p), (s), NULL, -1)
TAL_API TalObject *TalEval_EvalCode(TalObject *co, TalObject *globals, TalObject *locals);
TAL_API TalObject *TalEval_EvalCodeEx(TalObject *co, TalObject *globals, TalObject *locals, TalObject *const *args,
                                      int argc, TalObject *const *kwds, int kwdc, TalObject *const *defs, int defc,
                                      TalObject *kwdefs, TalObject *closure);
TAL_API int TalRun_SimpleStringFlags(const char *command, TalCompilerFlags *flags);
#define TalRun_SimpleString(s) TalRun_SimpleStringFlags((s), NULL)
TAL_API TalObject *TalRun_StringFlags(const char *str, int start, TalObject *globals, TalObject *locals,
                                      TalCompilerFlags *flags);
#define TalRun_String(str, s, g, l) TalRun_StringFlags((str), (s), (g), (l), NULL)
TAL_API TalObject *TalRun_FileExFlags(FILE *fp, const char *filename, int start, TalObject *globals,
                                      TalObject *locals, int closeit, TalCompilerFlags *flags);

/* The frame evaluator: the default loop, and a hook an interpreter may set. */
typedef TalObject *(*_TalFrameEvalFunction)(TalThreadState *tstate, TalInterpreterFrame *frame, int throwflag);
TAL_API TalObject *_TalEval_EvalFrameDefault(TalThreadState *tstate, TalInterpreterFrame *frame, int throwflag);
TAL_API _TalFrameEvalFunction _TalInterpreterState_GetEvalFrameFunc(TalInterpreterState *interp);
TAL_API void _TalInterpreterState_SetEvalFrameFunc(TalInterpreterState *interp, _TalFrameEvalFunction eval_frame);

/* The perf profiler's map of code without symbols, /tmp/perf-<pid>.map
   (a plain file of the calling user; a link is not followed): Init opens
   it, WritePerfMapEntry adds "<hex start> <hex size> <name>" (both 0, or
   -1 with errno), Fini closes it. The trampolines give each code object an
   x86_64 stub of its own, named in the map, through which its frames are
   evaluated: CompileCode makes one (0 or -1), SetPersistAfterFork keeps
   them working in forked children (1). */
TAL_API int TalUnstable_PerfMapState_Init(void);
TAL_API int TalUnstable_WritePerfMapEntry(const void *code_addr, unsigned int code_size, const char *entry_name);
TAL_API void TalUnstable_PerfMapState_Fini(void);
TAL_API int TalUnstable_PerfTrampoline_CompileCode(TalCodeObject *code);
TAL_API int TalUnstable_PerfTrampoline_SetPersistAfterFork(int enable);
/* Evaluates every frame through its trampoline (-X perf): 0, or -1 with
   errno; Deactivate goes back to the plain loop. */
TAL_API int _TalPerfTrampoline_Activate(void);
TAL_API void _TalPerfTrampoline_Deactivate(void);
TAL_API int _TalPerfTrampoline_IsActive(void);

/* ---- generators, coroutines, async generators -------------------------- */

TAL_API extern TalTypeObject TalGen_Type;
TAL_API extern TalTypeObject TalCoro_Type;
TAL_API extern TalTypeObject TalAsyncGen_Type;
TAL_API extern TalTypeObject _TalCoroWrapper_Type;
static inline int TalGen_CheckExact(const void *op) { return Tal_IS_TYPE(op, &TalGen_Type); }
static inline int TalCoro_CheckExact(const void *op) { return Tal_IS_TYPE(op, &TalCoro_Type); }
static inline int TalAsyncGen_CheckExact(const void *op) { return Tal_IS_TYPE(op, &TalAsyncGen_Type); }
TAL_API TalCodeObject *TalGen_GetCode(TalObject *gen); /* borrowed */
TAL_API int _TalGen_SetStopIterationValue(TalObject *value);
TAL_API int _TalGen_FetchStopIterationValue(TalObject **pvalue);

/* ---- tracebacks ------------------------------------------------------ */

typedef struct _tracebackobject {
    TalObject_HEAD
    struct _tracebackobject *tb_next;
    TalFrameObject *tb_frame;
    int tb_lasti;
    int tb_lineno;
} TalTracebackObject;
TAL_API extern TalTypeObject TalTraceBack_Type;
static inline int TalTraceBack_Check(const void *op) { return Tal_IS_TYPE(op, &TalTraceBack_Type); }
TAL_API int TalTraceBack_Here(TalFrameObject *frame);
TAL_API int TalTraceBack_Print(TalObject *tb, TalObject *file);
TAL_API void _TalTraceback_Add(const char *funcname, const char *filename, int lineno);

/* ---- context variables ------------------------------------------------ */

TAL_API extern TalTypeObject TalContext_Type;
TAL_API extern TalTypeObject TalContextVar_Type;
TAL_API extern TalTypeObject TalContextToken_Type;
static inline int TalContext_CheckExact(const void *op) { return Tal_IS_TYPE(op, &TalContext_Type); }
static inline int TalContextVar_CheckExact(const void *op) { return Tal_IS_TYPE(op, &TalContextVar_Type); }
TAL_API TalObject *TalContext_New(void);
TAL_API TalObject *TalContext_Copy(TalObject *ctx);
TAL_API TalObject *TalContext_CopyCurrent(void);
TAL_API int TalContext_Enter(TalObject *ctx);
TAL_API int TalContext_Exit(TalObject *ctx);
typedef enum { Tal_CONTEXT_SWITCHED = 1 } TalContextEvent;
typedef int (*TalContext_WatchCallback)(TalContextEvent event, TalObject *obj);
TAL_API int TalContext_AddWatcher(TalContext_WatchCallback callback);
TAL_API int TalContext_ClearWatcher(int watcher_id);
TAL_API TalObject *TalContextVar_New(const char *name, TalObject *default_value);
TAL_API int TalContextVar_Get(TalObject *var, TalObject *default_value, TalObject **value);
TAL_API TalObject *TalContextVar_Set(TalObject *var, TalObject *value);
TAL_API int TalContextVar_Reset(TalObject *var, TalObject *token);
TAL_API TalObject *_TalContext_NewHamtForTests(void);
/* Drops the calling thread's base context, so that the next use makes a
   fresh one: 0, or -1 with RuntimeError while a context entered on top of
   it is still current. */
TAL_API int _TalContext_ClearStack(void);

TAL_EXTERN_C_END

#endif
