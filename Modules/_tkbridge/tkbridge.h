/* _tkbridge: what the units of the Tcl/Tk bridge share. The module is
   single-phase: its state is the file-level globals declared here, owned
   by module.cpp. Units: module.cpp (entry, create, the lock discipline,
   Tcl text and errors, the console hook), convert.cpp (values both ways,
   the Tcl_Obj wrapper, _flatten), marshal.cpp (calls from other threads),
   app.cpp (the application's methods and the timer token). */
#ifndef TALVO_TKBRIDGE_H
#define TALVO_TKBRIDGE_H

#include "Tal.h"

#include <tcl.h>
#include <tk.h>

namespace tkbridge {

/* The application object "_tkbridge.tkapp". */
struct TkappObject {
    TalObject_HEAD
    Tcl_Interp *interp;
    int wantobjects;
    int threaded;
    Tcl_ThreadId thread_id;
    int in_main_loop;
    TalObject *trace_function;
    /* Cached Tcl types; a null entry never matches (a null bignum_type is
       learnt by from_tcl_object on first sight). */
    const Tcl_ObjType *boolean_type;
    const Tcl_ObjType *parsed_boolean_type;
    const Tcl_ObjType *bytearray_type;
    const Tcl_ObjType *double_type;
    const Tcl_ObjType *int_type;
    const Tcl_ObjType *wideint_type;
    const Tcl_ObjType *bignum_type;
    const Tcl_ObjType *list_type;
    const Tcl_ObjType *string_type;
    const Tcl_ObjType *utf32string_type;
    const Tcl_ObjType *pixel_type;
};

/* "_tkbridge.Tcl_Obj": a Tcl value of a type the bridge does not convert. */
struct TclObjObject {
    TalObject_HEAD
    Tcl_Obj *value;
    TalObject *string; /* cached text, or null */
};

/* A Talvo command registered in Tcl; Tcl's client data of the command. */
struct CommandRecord {
    TkappObject *app;
    TalObject *func;
};

/* ------------------------------------------------------ module globals */

extern TalThread_type_lock bridge_lock;
extern Tcl_ThreadDataKey thread_state_slot;
extern int callback_failed;
extern TalObject *callback_exception;
extern int quit_requested;
extern int busywaitinterval;
extern Tcl_Mutex command_event_mutex;
extern Tcl_Mutex var_event_mutex;
extern Tcl_Mutex call_event_mutex;
extern TalObject *TclError;
extern TalTypeObject *Tkapp_Type;
extern TalTypeObject *Tktt_Type;
extern TalTypeObject *TclObj_Type;

/* Tcl calls Tcl_Merge and friends take int lengths. */
constexpr Tal_ssize_t kTclMaxLength = 2147483647;

/* -------------------------------------------------- the lock discipline */

/* Around a Tcl call that may run Tcl code: the runtime lock is released,
   the bridge lock (non-threaded Tcl only) taken, and the thread state
   kept in this thread's slot for callbacks. */
struct TclSection {
    TalThreadState *tstate;
};
void enter_tcl_section(TclSection &section);
void leave_tcl_section(TclSection &section);
/* Overlapped return: the runtime lock is back while the bridge lock is
   still held, so the Tcl result can be read; close_tcl_section ends it. */
void restore_runtime_in_section(TclSection &section);
void close_tcl_section(TclSection &section);
/* First and last steps of every procedure Tcl calls back into. */
TalThreadState *enter_runtime_from_tcl();
void return_to_tcl();
/* One pass of the polling loop of a non-threaded Tcl and of the console
   hook: Tcl_DoOneEvent(TCL_DONT_WAIT) with the runtime lock released,
   then the busy-wait sleep when nothing was ready. */
int poll_one_event(TalThreadState *tstate);
void tkapp_dealloc(TalObject *self);
/* Marks the calling thread as one that used Tcl (see module.cpp). */
void note_tcl_thread();
/* Sleeps ms milliseconds (runtime lock not held). */
void sleep_ms(int ms);

/* Calls the tracing function with the items of args (consumed); 0 on
   failure, 1 otherwise. */
int trace_call(TkappObject *app, TalObject *args);
/* Whether the caller must not use app in place (threaded Tcl, other thread). */
inline bool in_other_thread(TkappObject *app) { return app->threaded && app->thread_id != Tcl_GetCurrentThread(); }
TalObject *raise_apartment_error();

/* Records a failed callback's exception for mainloop. */
void save_callback_exception();

/* ----------------------------------------------------- Tcl text, errors */

TalObject *raise_tcl_error(TkappObject *app);
TalObject *unicode_from_tcl(const char *s, Tal_ssize_t n);
TalObject *unicode_from_tcl_obj(Tcl_Obj *value);
TalObject *decode_tcl_string(const char *s, Tal_ssize_t n);
/* Checks a UTF-8 text for NUL and length; -1 with an exception set. */
int check_tcl_text(const char *s, Tal_ssize_t n);

/* ---------------------------------------------------------- conversion */

constexpr int kArgvStore = 64;
Tcl_Obj *to_tcl_object(TalObject *value);
Tcl_Obj **build_call_args(TalObject *args, Tcl_Obj **store, int *count);
void release_call_args(Tcl_Obj **values, Tcl_Obj **store, int count);
int tcl_name_arg(TalObject *in, void *out);
TalObject *from_tcl_object(TkappObject *app, Tcl_Obj *value);
TalObject *from_tcl_bignum(TkappObject *app, Tcl_Obj *value);
TalObject *tcl_result(TkappObject *app);
TalObject *flatten(TalObject *item);
extern TalType_Spec tclobj_spec;

/* --------------------------------------------------- cross-thread calls */

int wait_for_main_loop(TkappObject *app);
typedef TalObject *(*VarOp)(TkappObject *app, TalObject *args, int flags);
TalObject *marshal_var_op(VarOp op, TkappObject *app, TalObject *args, int flags);
TalObject *marshal_call(TkappObject *app, TalObject *args, int flags);
/* Registers (create) or deletes a command in the interpreter thread;
   the status of the Tcl call (1 refused, -1 not found), or -2 with
   MemoryError set. */
int marshal_command(TkappObject *app, const char *name, int create, CommandRecord *record);

/* ------------------------------------------- application (app.cpp) */

extern TalType_Spec tkapp_spec;
extern TalType_Spec tktt_spec;
int command_callback(void *client_data, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
void command_delete_proc(void *client_data);

}  // namespace tkbridge

#endif
