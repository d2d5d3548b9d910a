/* Sub-interpreters: their settings, creation and ending, ids and id
   references, and cross-interpreter data (objects carried from one
   interpreter to another as plain data and rebuilt on the other side). */
#ifndef TAL_INTERP_H
#define TAL_INTERP_H

#include "object.h"
#include "talstate.h"

TAL_EXTERN_C_BEGIN

/* ---- settings of an interpreter -------------------------------------- */

/* Seven int settings, in this order. runtime_lock: 2 gives the interpreter
   a runtime lock of its own, 0 and 1 share the main interpreter's. */
typedef struct {
    int shared_allocator;
    int allow_fork;
    int allow_exec;
    int allow_threads;
    int allow_daemon_threads;
    int check_extensions;
    int runtime_lock;
} TalInterpreterConfig;

#define TalInterpreterConfig_DEFAULT_LOCK 0
#define TalInterpreterConfig_SHARED_LOCK 1
#define TalInterpreterConfig_OWN_LOCK 2

#define _TalInterpreterConfig_INIT \
    { 0, 0, 0, 1, 0, 1, TalInterpreterConfig_OWN_LOCK }
#define _TalInterpreterConfig_LEGACY_INIT \
    { 1, 1, 1, 1, 1, 0, TalInterpreterConfig_SHARED_LOCK }

/* Fills the record from a dict holding exactly the seven keys (ValueError
   for a missing or unknown key, TypeError for a value that is not an int). */
TAL_API int _TalInterpreterConfig_InitFromDict(TalInterpreterConfig *config, TalObject *dict);
/* Changes the settings named in the dict, which may hold any of the keys. */
TAL_API int _TalInterpreterConfig_UpdateFromDict(TalInterpreterConfig *config, TalObject *dict);
TAL_API int _TalInterpreterConfig_InitFromState(TalInterpreterConfig *config, TalInterpreterState *interp);
/* A new dict of the seven settings, in their order. */
TAL_API TalObject *_TalInterpreterConfig_AsDict(TalInterpreterConfig *config);

/* ---- status of the start-up calls ------------------------------------- */

typedef struct {
    enum { _TalStatus_TYPE_OK = 0, _TalStatus_TYPE_ERROR = 1, _TalStatus_TYPE_EXIT = 2 } _type;
    const char *func;
    const char *err_msg;
    int exitcode;
} TalStatus;

TAL_API TalStatus TalStatus_Ok(void);
TAL_API TalStatus TalStatus_Error(const char *err_msg);
TAL_API int TalStatus_Exception(TalStatus status);
TAL_API int TalStatus_IsError(TalStatus status);
/* Raises the failure that a status carries (RuntimeError with its text). */
TAL_API void _TalErr_SetFromTalStatus(TalStatus status);

/* ---- making and ending interpreters ------------------------------------ */

/* Where an interpreter was made. */
#define _TalInterpreterState_WHENCE_NOTSET -1
#define _TalInterpreterState_WHENCE_UNKNOWN 0
#define _TalInterpreterState_WHENCE_RUNTIME 1
#define _TalInterpreterState_WHENCE_LEGACY_CAPI 2
#define _TalInterpreterState_WHENCE_CAPI 3
#define _TalInterpreterState_WHENCE_XI 4
#define _TalInterpreterState_WHENCE_STDLIB 5

/* A legacy interpreter (shared lock and allocator, no refusals): its new
   thread state becomes current, or NULL. */
TAL_API TalThreadState *Tal_NewInterpreter(void);
TAL_API TalStatus Tal_NewInterpreterFromConfig(TalThreadState **tstate_p, const TalInterpreterConfig *config);
/* Ends the interpreter of the current thread state, which must be tstate
   and its only one once its other threads are joined; no thread state is
   current afterwards. */
TAL_API void Tal_EndInterpreter(TalThreadState *tstate);
/* A bare interpreter: no modules, no thread state, nothing current. */
TAL_API TalInterpreterState *TalInterpreterState_New(void);
TAL_API void TalInterpreterState_Clear(TalInterpreterState *interp);
TAL_API void TalInterpreterState_Delete(TalInterpreterState *interp);

/* Makes an interpreter (whence_p NULL: WHENCE_XI). With tstate_p its new
   thread state is stored there and left current, the caller's one in
   save_tstate_p; without, the caller's thread state stays current. */
TAL_API TalInterpreterState *_TalXI_NewInterpreter(TalInterpreterConfig *config, long *whence_p,
                                                   TalThreadState **tstate_p, TalThreadState **save_tstate_p);
TAL_API void _TalXI_EndInterpreter(TalInterpreterState *interp, TalThreadState *tstate,
                                   TalThreadState **save_tstate_p);

/* ---- ids ----------------------------------------------------------------- */

TAL_API extern TalObject *_TalExc_InterpreterError;
TAL_API extern TalObject *_TalExc_InterpreterNotFoundError;

TAL_API TalInterpreterState *_TalInterpreterState_LookUpID(int64_t id);
TAL_API TalInterpreterState *_TalInterpreterState_LookUpIDObject(TalObject *id);
/* The id of an int (or an object with __index__); -1 with an exception. */
TAL_API int64_t _TalInterpreterState_ObjectToID(TalObject *id);
TAL_API TalObject *_TalInterpreterState_GetIDObject(TalInterpreterState *interp);
TAL_API long _TalInterpreterState_GetWhence(TalInterpreterState *interp);
TAL_API int _TalInterpreterState_IsReady(TalInterpreterState *interp);
TAL_API int _TalInterpreterState_IsRunningMain(TalInterpreterState *interp);
TAL_API int _TalInterpreterState_SetRunningMain(TalInterpreterState *interp);
TAL_API void _TalInterpreterState_SetNotRunningMain(TalInterpreterState *interp);
TAL_API TalInterpreterState *_TalInterpreterState_Main(void);
TAL_API int _TalInterpreterState_IDIncref(TalInterpreterState *interp);
TAL_API void _TalInterpreterState_IDDecref(TalInterpreterState *interp);
TAL_API int64_t _TalInterpreterState_IDRefcount(TalInterpreterState *interp);
TAL_API void _TalInterpreterState_RequireIDRef(TalInterpreterState *interp, int required);
TAL_API int _TalInterpreterState_RequiresIDRef(TalInterpreterState *interp);
/* 1 when the interpreter has a runtime lock of its own. */
TAL_API int _TalInterpreterState_HasOwnLock(TalInterpreterState *interp);
/* The runtime's next interpreter id. */
TAL_API int64_t _TalInterpreterState_NextID(void);

/* RuntimeError unless the current interpreter allows it. */
TAL_API int _TalInterpreterState_CheckFork(void);
TAL_API int _TalInterpreterState_CheckExec(void);
TAL_API int _TalInterpreterState_CheckThreads(int daemon);

/* ---- cross-interpreter data --------------------------------------------- */

typedef struct _xidata _TalXIData_t;
typedef TalObject *(*xid_newobjfunc)(_TalXIData_t *);
typedef void (*xid_freefunc)(void *);

/* The record, five words: shared data, source object, owning interpreter,
   the function that rebuilds the object and the one that frees the data. */
struct _xidata {
    void *data;
    TalObject *obj;
    int64_t interpid;
    xid_newobjfunc new_object;
    xid_freefunc free;
};

typedef int (*xidatafunc)(TalThreadState *tstate, TalObject *obj, _TalXIData_t *data);

TAL_API _TalXIData_t *_TalXIData_New(void);
TAL_API void _TalXIData_Free(_TalXIData_t *data);
TAL_API void _TalXIData_Init(_TalXIData_t *data, TalInterpreterState *interp, void *shared, TalObject *obj,
                             xid_newobjfunc new_object);
TAL_API int _TalXIData_InitWithSize(_TalXIData_t *data, TalInterpreterState *interp, size_t size, TalObject *obj,
                                    xid_newobjfunc new_object);
TAL_API void _TalXIData_Clear(TalInterpreterState *interp, _TalXIData_t *data);
TAL_API TalObject *_TalXIData_NewObject(_TalXIData_t *data);
TAL_API int _TalXIData_Release(_TalXIData_t *data);
TAL_API int _TalXIData_ReleaseAndRawFree(_TalXIData_t *data);

/* Fallback modes of _TalObject_GetXIData. */
#define _TalXIDATA_XIDATA_ONLY 0
#define _TalXIDATA_FULL_FALLBACK 1

TAL_API int _TalObject_GetXIData(TalThreadState *tstate, TalObject *obj, int fallback, _TalXIData_t *data);
TAL_API int _TalObject_GetXIDataNoFallback(TalThreadState *tstate, TalObject *obj, _TalXIData_t *data);
TAL_API int _TalObject_CheckXIData(TalThreadState *tstate, TalObject *obj);
TAL_API int _TalPickle_GetXIData(TalThreadState *tstate, TalObject *obj, _TalXIData_t *data);
TAL_API int _TalMarshal_GetXIData(TalThreadState *tstate, TalObject *obj, _TalXIData_t *data);
TAL_API int _TalCode_GetXIData(TalThreadState *tstate, TalObject *obj, _TalXIData_t *data);
TAL_API int _TalFunction_GetXIData(TalThreadState *tstate, TalObject *obj, _TalXIData_t *data);
TAL_API int _TalCode_GetScriptXIData(TalThreadState *tstate, TalObject *obj, _TalXIData_t *data);
TAL_API int _TalCode_GetPureScriptXIData(TalThreadState *tstate, TalObject *obj, _TalXIData_t *data);

/* Capture functions of classes, per interpreter: the exact type first,
   then its bases. */
TAL_API int _TalXIData_RegisterClass(TalThreadState *tstate, TalTypeObject *cls, xidatafunc getdata);
TAL_API int _TalXIData_UnregisterClass(TalThreadState *tstate, TalTypeObject *cls);

TAL_API TalObject *_TalXIData_GetNotShareableErrorType(TalThreadState *tstate);
TAL_API void _TalXIData_FormatNotShareableError(TalThreadState *tstate, const char *format, ...);

/* A visit to another interpreter, and what can go wrong on the way. */
typedef struct _xi_failure _TalXI_failure;
typedef struct _xi_session _TalXI_session;
typedef struct _excinfo _TalXI_excinfo;

/* What a visit hands back: the preserved values (a dict made in the caller),
   the exception snapshot when the visit failed, and a spare word. */
typedef struct {
    TalObject *preserved;
    TalObject *excinfo;
    void *_reserved;
} _TalXI_session_result;

#define _TalXI_ERR_UNCAUGHT_EXCEPTION -1
#define _TalXI_ERR_NO_MEMORY -2
#define _TalXI_ERR_NOT_SHAREABLE -9

TAL_API _TalXI_failure *_TalXI_NewFailure(void);
TAL_API void _TalXI_FreeFailure(_TalXI_failure *failure);
TAL_API void _TalXI_InitFailure(_TalXI_failure *failure, int code, void *reserved);
TAL_API int _TalXI_UnwrapNotShareableError(TalThreadState *tstate, _TalXI_failure *failure);

TAL_API _TalXI_session *_TalXI_NewSession(void);
TAL_API void _TalXI_FreeSession(_TalXI_session *session);
TAL_API int _TalXI_Enter(_TalXI_session *session, TalInterpreterState *interp, TalObject *nsupdates,
                         _TalXI_session_result *result);
TAL_API TalObject *_TalXI_GetMainNamespace(_TalXI_session *session, _TalXI_failure *failure);
TAL_API int _TalXI_Preserve(_TalXI_session *session, const char *name, TalObject *value, _TalXI_failure *failure);
TAL_API int _TalXI_Exit(_TalXI_session *session, _TalXI_failure *failure, _TalXI_session_result *result);
TAL_API TalObject *_TalXI_GetPreserved(_TalXI_session_result *result, const char *name);
TAL_API void _TalXI_ClearResult(_TalXI_session_result *result);

/* Exception snapshots: raw memory, readable from any interpreter. */
TAL_API _TalXI_excinfo *_TalXI_NewExcInfo(TalObject *exc);
TAL_API void _TalXI_FreeExcInfo(_TalXI_excinfo *info);
TAL_API TalObject *_TalXI_FormatExcInfo(_TalXI_excinfo *info);
TAL_API TalObject *_TalXI_ExcInfoAsObject(_TalXI_excinfo *info);

/* Releases a buffer view in the interpreter that owns its exporter (by a
   pending call when that is another one), then frees the view's memory. */
TAL_API int _TalBuffer_ReleaseInInterpreterAndRawFree(TalInterpreterState *interp, Tal_buffer *view);

TAL_EXTERN_C_END

#endif
