/* Internal records of the runtime: the runtime state, interpreters and
   thread states. Only the runtime's own sources include this header. */
#ifndef TAL_INTERNAL_STATE_H
#define TAL_INTERNAL_STATE_H

#include "Tal.h"
#include <pthread.h>
#include <atomic>

#include "internal/llist.h"
#include "talinterp.h"

/* A runtime lock: the main interpreter's, shared by the interpreters made
   without one of their own, or an interpreter's own; handed between threads. */
struct _tal_gil {
    int32_t locked; /* 32-bit held flag, read by tools */
    int32_t _pad;
    TalThreadState *holder; /* thread state holding it */
    uint64_t holder_thread; /* pthread_self() of the holder, 0 when free */
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    std::atomic<int> drop_request;
    unsigned long switch_number;
};

/* One handled-exception entry of a thread (the exception being handled by
   an except block), stacked for generators. */
typedef struct _err_stackitem {
    TalObject *exc_value;
    struct _err_stackitem *previous_item;
} _TalErr_StackItem;

/* One chunk of the per-thread stack in which interpreter frames live. */
typedef struct _stack_chunk {
    struct _stack_chunk *previous;
    size_t size;
    size_t top;
    TalObject *data[1];
} _TalStackChunk;
#define TAL_DATA_STACK_CHUNK_SIZE (16 * 1024)

struct _ts {
    TalThreadState *prev;
    TalThreadState *next;
    TalInterpreterState *interp;
    struct _TalInterpreterFrame *current_frame; /* innermost Talvo frame */
    uint64_t thread_id;                         /* pthread_self() */
    uint64_t native_thread_id;                  /* gettid() */
    _TalStackChunk *datastack_chunk;
    TalObject **datastack_top;
    TalObject **datastack_limit;
    int status; /* 0 unbound, 1 bound, 2 active, 3 detached */
    int gilstate_counter;
    int holds_gil;

    TalObject *current_exception; /* the error indicator */
    _TalErr_StackItem *exc_info;  /* top of the handled-exception stack */
    _TalErr_StackItem exc_state;  /* the thread's own bottom entry */

    TalObject *dict; /* TalThreadState_GetDict */
    TalObject *async_exc;

    int recursion_limit;     /* mirror of the interpreter's limit */
    int recursion_remaining; /* Talvo-level recursion budget */
    int c_recursion_remaining;
    uintptr_t c_stack_top;
    uintptr_t c_stack_soft_limit;
    uintptr_t c_stack_hard_limit;
    uintptr_t c_stack_init_base;
    uintptr_t c_stack_init_top;

    TalObject *context; /* current context of context variables */
    uint64_t context_ver;

    void *eval_extra;                           /* owned by the interpreter loop */
    TalObject *eventloop_running_loop;          /* the event loop running in this thread */
    TalObject *eventloop_running_task;          /* the task executing in this thread */
    struct tal_llist_node eventloop_tasks_head; /* native tasks made here */
    int what_event;                             /* monitoring event being dispatched */
    int tracing;
    Tal_tracefunc c_tracefunc; /* sys.settrace and TalEval_SetTrace */
    TalObject *c_traceobj;
    Tal_tracefunc c_profilefunc;
    TalObject *c_profileobj;
    uintptr_t critical_section; /* active per-object section: 0 under the one runtime lock */
};

/* Drops the trace and profile functions of a thread state. */
void _TalVM_ClearTraceHooks(TalThreadState *tstate);

struct _pending_call {
    int (*func)(void *);
    void *arg;
    int flags; /* _Tal_PENDING_* */
};

/* A free list of blocks of one size (internal/freelist.h). The blocks are
   held here, not linked through themselves, so that they can stay poisoned
   whole under the address checker and still be seen by its leak checker. */
#define TAL_FREELIST_LIMIT 100
struct _tal_freelist {
    void *blocks[TAL_FREELIST_LIMIT];
    int count;
    bool closed;
};

struct _is {
    TalInterpreterState *next;
    int64_t id;
    TalThreadState *threads_head;
    TalThreadState *threads_main;
    struct _tal_gil *gil; /* shared or own runtime lock */
    uint64_t code_object_generation;
    TalObject *modules;          /* sys.modules */
    TalObject *modules_by_index; /* list, for single-phase modules */
    TalObject *sysdict;
    TalObject *builtins;
    TalObject *dict; /* TalInterpreterState_GetDict */
    TalObject *importlib;
    TalObject *codec_search_path;
    TalObject *codec_search_cache;
    TalObject *codec_error_registry;
    TalObject *audit_hooks; /* list of Talvo-level hooks */
    int recursion_limit;
    int finalizing;
    int64_t tracked_heap_size;
    uint32_t next_dict_keys_version;
    uint8_t rare_events[5];
    void *eval_frame; /* evaluator hook */
    int co_extra_user_count;
    void (*co_extra_freefuncs[255])(void *);
    pthread_mutex_t pending_mutex;
    struct _pending_call pending[32];
    int pending_first, pending_last;
    std::atomic<int> pending_signals_or_calls;
    TalObject *atexit_callbacks;
    void *eval_state; /* owned by the interpreter loop */
    /* Event-loop bookkeeping: tasks left behind by ended threads, the
       free list of retired await iterators (linked through their first
       word), and the lock over threads_head for walkers that must not
       block on the runtime-wide mutex. */
    struct tal_llist_node eventloop_tasks_head;
    void *eventloop_future_iter_freelist;
    Tal_ssize_t eventloop_future_iter_count;
    TalMutex threads_mutex;
    /* Stop-the-world pause: while set, no other thread retakes the
       runtime lock. Guarded by the lock's own mutex. */
    int world_stopped;
    TalThreadState *world_stopper;
    /* Sub-interpreters. `_gil` is the lock record of an interpreter with a
       runtime lock of its own (the main interpreter's is the shared one);
       `gil` points at the one in use. */
    struct _tal_gil _gil;
    TalInterpreterConfig config;
    long whence;
    int ready;
    int requires_idref;
    int64_t id_refcount;          /* guarded by the runtime's interpreters mutex */
    TalThreadState *running_main; /* the thread state running its main code */
    struct _tal_interp_atexit *atexit_native;
    struct _tal_xi_class *xi_classes; /* registered capture functions */
    void *gc_state;                   /* the collector's record (gc.cpp) */
    void *obmalloc;                   /* own object allocator, or NULL (talmem_pool.cpp) */
    void *intern_table;               /* own mortal interned strings (unicodeobject.cpp) */
    void *type_cache;                 /* own attribute cache of types (typeobject.cpp) */
    void *monitoring;                 /* own sys.monitoring tools (vm/monitoring.cpp) */
    std::atomic<int> threads_to_join; /* running threads that are not daemons (_thread.cpp) */
    void *xi_releases; /* releases that found the pending queue full, under pending_mutex (crossinterp.cpp) */
    /* Blocks of dead ints and floats kept for new ones (internal/freelist.h). */
    struct _tal_freelist freelist_int;
    struct _tal_freelist freelist_float;
    /* Tools reading another process copy a fixed-size image of this record. */
    uint8_t _reserved_for_tools[5120];
};

/* The process-wide runtime state. */
struct _tal_runtime {
    int initialized;
    int finalizing;
    TalInterpreterState *interpreters_head;
    TalInterpreterState *interpreter_main;
    int64_t next_interpreter_id;
    pthread_mutex_t interpreters_mutex;

    pthread_key_t tstate_key; /* GILState: thread state of this thread */
    TalThreadState *main_tstate;
    Tal_AuditHookFunction audit_hook; /* native audit hooks, in a list */
    struct _tal_audit_hook *audit_hooks;
};
struct _tal_audit_hook {
    struct _tal_audit_hook *next;
    Tal_AuditHookFunction hook;
    void *data;
};

extern "C" TAL_API struct _tal_runtime _TalRuntime;

/* The current thread state (NULL when the thread holds no runtime lock). */
extern thread_local TalThreadState *_tal_current_tstate;
static inline TalThreadState *_TalThreadState_GET(void) { return _tal_current_tstate; }
static inline TalInterpreterState *_TalInterpreterState_GET(void) {
    return _tal_current_tstate ? _tal_current_tstate->interp : _TalRuntime.interpreter_main;
}

/* The interpreter's rare-event counters (interp->rare_events), each
   stopping at 255. */
enum {
    TAL_RARE_EVENT_SET_CLASS,         /* an object's __class__ assigned */
    TAL_RARE_EVENT_SET_BASES,         /* a class's __bases__ assigned */
    TAL_RARE_EVENT_SET_EVAL_FRAME,    /* the evaluator hook changed */
    TAL_RARE_EVENT_BUILTIN_DICT,      /* the builtins changed after start-up */
    TAL_RARE_EVENT_FUNC_MODIFICATION, /* a function's code or defaults assigned */
};
static inline void _TalInterpreterState_CountRareEvent(TalInterpreterState *interp, int event) {
    if (interp != nullptr && interp->rare_events[event] < 255) interp->rare_events[event]++;
}

/* Area initialisers, run in this order by Tal_Initialize; each readies its
   static types and builds its caches. 0 or -1. */
extern "C" {
int _TalCore_InitTypes(void);       /* type, object, descriptors, singletons */
int _TalLong_InitTypes(void);       /* int, bool, small ints */
int _TalUnicode_InitTypes(void);    /* str, interned strings */
int _TalBytes_InitTypes(void);      /* bytes, bytearray, memoryview */
int _TalContainers_InitTypes(void); /* tuple, list, dict, set, slice, range, iterators */
int _TalFloat_InitTypes(void);      /* float, complex */
int _TalCall_InitTypes(void);       /* functions, methods, modules, capsules, weak refs */
int _TalExc_InitTypes(void);        /* the exception hierarchy */
void _TalCore_Fini(void);
}

/* The runtime locks (state.cpp) and the making and ending of interpreters
   (interpreters.cpp). */
extern "C" {
void _TalState_InitLock(struct _tal_gil *gil);
int _TalState_LockHeldHere(struct _tal_gil *gil);
void _TalState_TakeLock(struct _tal_gil *gil, TalThreadState *tstate);
void _TalState_DropLock(struct _tal_gil *gil);
TalInterpreterState *_TalInterpreterState_NewWith(const TalInterpreterConfig *config, long whence);
int _TalEval_RunPendingCalls(TalInterpreterState *interp);
int _TalInterpreters_Init(void);
/* Runs the native at-exit callbacks of an interpreter, newest first. */
void _TalInterpreters_RunAtExit(TalInterpreterState *interp);
void _TalXI_ClearRegistry(TalInterpreterState *interp);
void _TalGC_FiniInterpreter(TalInterpreterState *interp);
void _TalUnicode_FiniInterpreter(TalInterpreterState *interp);
void _TalType_FiniInterpreter(TalInterpreterState *interp);
void _TalType_ImmortalizeStaticBuiltins(void);
void _TalType_SetShared(TalTypeObject *type);
void _TalUnicode_ImmortalizeInterned(void);
}

/* Interpreters whose objects stay out of the process-wide caches (interned
   strings, the attribute cache of types): those with a runtime lock or an
   object allocator of their own. */
static inline bool _TalInterpreterState_OwnsCaches(TalInterpreterState *interp) {
    return interp != _TalRuntime.interpreter_main && (interp->gil == &interp->_gil || interp->obmalloc != nullptr);
}
#endif
