/* syslog: messages to the system logger.

   The identity string handed to openlog is kept alive in a process-wide
   static until the log is closed or reopened, since the system library
   keeps using its pointer; only the main interpreter may open or close
   the log. Messages are always passed through "%s", never read as a
   format. Built by Modules/cmake/syslog.cmake. */
#include "Tal.h"
#include "module_constants.h"

#include <syslog.h>

#include <cstring>

namespace {

const TalIntConstant kSyslogConstants[] = {
#ifdef LOG_EMERG
    {"LOG_EMERG", (long long)(LOG_EMERG)},
#endif
#ifdef LOG_ALERT
    {"LOG_ALERT", (long long)(LOG_ALERT)},
#endif
#ifdef LOG_CRIT
    {"LOG_CRIT", (long long)(LOG_CRIT)},
#endif
#ifdef LOG_ERR
    {"LOG_ERR", (long long)(LOG_ERR)},
#endif
#ifdef LOG_WARNING
    {"LOG_WARNING", (long long)(LOG_WARNING)},
#endif
#ifdef LOG_NOTICE
    {"LOG_NOTICE", (long long)(LOG_NOTICE)},
#endif
#ifdef LOG_INFO
    {"LOG_INFO", (long long)(LOG_INFO)},
#endif
#ifdef LOG_DEBUG
    {"LOG_DEBUG", (long long)(LOG_DEBUG)},
#endif
#ifdef LOG_PID
    {"LOG_PID", (long long)(LOG_PID)},
#endif
#ifdef LOG_CONS
    {"LOG_CONS", (long long)(LOG_CONS)},
#endif
#ifdef LOG_NDELAY
    {"LOG_NDELAY", (long long)(LOG_NDELAY)},
#endif
#ifdef LOG_ODELAY
    {"LOG_ODELAY", (long long)(LOG_ODELAY)},
#endif
#ifdef LOG_NOWAIT
    {"LOG_NOWAIT", (long long)(LOG_NOWAIT)},
#endif
#ifdef LOG_KERN
    {"LOG_KERN", (long long)(LOG_KERN)},
#endif
#ifdef LOG_USER
    {"LOG_USER", (long long)(LOG_USER)},
#endif
#ifdef LOG_MAIL
    {"LOG_MAIL", (long long)(LOG_MAIL)},
#endif
#ifdef LOG_DAEMON
    {"LOG_DAEMON", (long long)(LOG_DAEMON)},
#endif
#ifdef LOG_AUTH
    {"LOG_AUTH", (long long)(LOG_AUTH)},
#endif
#ifdef LOG_LPR
    {"LOG_LPR", (long long)(LOG_LPR)},
#endif
#ifdef LOG_LOCAL0
    {"LOG_LOCAL0", (long long)(LOG_LOCAL0)},
#endif
#ifdef LOG_LOCAL1
    {"LOG_LOCAL1", (long long)(LOG_LOCAL1)},
#endif
#ifdef LOG_LOCAL2
    {"LOG_LOCAL2", (long long)(LOG_LOCAL2)},
#endif
#ifdef LOG_LOCAL3
    {"LOG_LOCAL3", (long long)(LOG_LOCAL3)},
#endif
#ifdef LOG_LOCAL4
    {"LOG_LOCAL4", (long long)(LOG_LOCAL4)},
#endif
#ifdef LOG_LOCAL5
    {"LOG_LOCAL5", (long long)(LOG_LOCAL5)},
#endif
#ifdef LOG_LOCAL6
    {"LOG_LOCAL6", (long long)(LOG_LOCAL6)},
#endif
#ifdef LOG_LOCAL7
    {"LOG_LOCAL7", (long long)(LOG_LOCAL7)},
#endif
#ifdef LOG_SYSLOG
    {"LOG_SYSLOG", (long long)(LOG_SYSLOG)},
#endif
#ifdef LOG_CRON
    {"LOG_CRON", (long long)(LOG_CRON)},
#endif
#ifdef LOG_UUCP
    {"LOG_UUCP", (long long)(LOG_UUCP)},
#endif
#ifdef LOG_NEWS
    {"LOG_NEWS", (long long)(LOG_NEWS)},
#endif
};

/* Shared by every interpreter: the identity in use and whether the log
   is open. */
TalObject *syslog_ident = nullptr;
char syslog_opened = 0;

bool syslog_in_main_interpreter() { return TalInterpreterState_Get() == TalInterpreterState_Main(); }

/* The default identity: the last path part of sys.argv[0], or none. Sets
   *ident to a new reference or nullptr; false only when reading sys.argv
   itself failed. */
bool syslog_default_ident(TalObject **ident) {
    *ident = nullptr;
    TalObject *argv = nullptr;
    if (_TalSys_GetOptionalAttrString("argv", &argv) < 0) {
        return false;
    }
    if (argv == nullptr) {
        return true;
    }
    Tal_ssize_t argc = TalList_Check(argv) ? TalList_Size(argv) : -1;
    TalObject *first = argc > 0 ? TalList_GetItemRef(argv, 0) : nullptr;
    Tal_DECREF(argv);
    if (first == nullptr || !TalUnicode_Check(first) || TalUnicode_GetLength(first) == 0) {
        TalErr_Clear();
        Tal_XDECREF(first);
        return true;
    }
    Tal_ssize_t len = TalUnicode_GetLength(first);
    Tal_ssize_t slash = TalUnicode_FindChar(first, '/', 0, len, -1);
    if (slash == -2) {
        TalErr_Clear();
        Tal_DECREF(first);
        return true;
    }
    if (slash >= 0) {
        *ident = TalUnicode_Substring(first, slash + 1, len);
        Tal_DECREF(first);
        if (*ident == nullptr) {
            TalErr_Clear();
        }
        return true;
    }
    *ident = first;
    return true;
}

/* Opens the log; `ident` is a new reference or nullptr (derive it). */
TalObject *syslog_open(TalObject *ident, long logoption, long facility) {
    if (!syslog_in_main_interpreter()) {
        Tal_XDECREF(ident);
        TalErr_SetString(TalExc_RuntimeError, "subinterpreter can't use syslog.openlog()");
        return nullptr;
    }
    if (ident == nullptr && !syslog_default_ident(&ident)) {
        return nullptr;
    }
    const char *text = nullptr;
    if (ident != nullptr && (text = TalUnicode_AsUTF8(ident)) == nullptr) {
        Tal_DECREF(ident);
        return nullptr;
    }
    if (TalSys_Audit("syslog.openlog", "Oll", ident != nullptr ? ident : Tal_None, logoption, facility) < 0) {
        Tal_XDECREF(ident);
        return nullptr;
    }
    openlog(text, (int)logoption, (int)facility);
    syslog_opened = 1;
    Tal_XSETREF(syslog_ident, ident);
    return Tal_NewRef(Tal_None);
}

}  // namespace

/*[parser declaration]
module syslog
[end of parser declaration]*/

#include "clinic/syslogmodule.cpp.h"

/*[parser declaration]
syslog.openlog
    ident: unicode = NULL
    logoption: long = 0
    facility: long(c_default="LOG_USER") = LOG_USER
Set logging options of subsequent syslog() calls.
[end of parser declaration]*/
static TalObject *syslog_openlog_impl(TalObject *, TalObject *ident, long logoption, long facility) {
    return syslog_open(Tal_XNewRef(ident), logoption, facility);
}

static TalObject *syslog_syslog(TalObject *, TalObject *args) {
    int priority = LOG_INFO;
    const char *message;
    Tal_ssize_t nargs = TalTuple_GET_SIZE(args);
    if (nargs == 1) {
        if (!TalArg_ParseTuple(args, "s:syslog", &message)) {
            return nullptr;
        }
    } else if (nargs == 2) {
        if (!TalArg_ParseTuple(args, "is:syslog", &priority, &message)) {
            return nullptr;
        }
    } else {
        TalErr_SetString(TalExc_TypeError, "syslog.syslog requires 1 to 2 arguments");
        return nullptr;
    }
    if (TalSys_Audit("syslog.syslog", "is", priority, message) < 0) {
        return nullptr;
    }
    if (!syslog_opened) {
        if (!syslog_in_main_interpreter()) {
            TalErr_SetString(TalExc_RuntimeError,
                             "subinterpreter can't use syslog.syslog() until the syslog is opened by the main "
                             "interpreter");
            return nullptr;
        }
        TalObject *opened = syslog_open(nullptr, 0, LOG_USER);
        if (opened == nullptr) {
            return nullptr;
        }
        Tal_DECREF(opened);
    }
    // Keeps the identity alive even if another thread closes the log meanwhile.
    TalObject *ident = Tal_XNewRef(syslog_ident);
    Tal_BEGIN_ALLOW_THREADS
    syslog(priority, "%s", message);
    Tal_END_ALLOW_THREADS
    Tal_XDECREF(ident);
    return Tal_NewRef(Tal_None);
}

/*[parser declaration]
syslog.closelog
Reset the syslog module values and call the system library closelog().
[end of parser declaration]*/
static TalObject *syslog_closelog_impl(TalObject *) {
    if (!syslog_in_main_interpreter()) {
        TalErr_SetString(TalExc_RuntimeError, "subinterpreter can't use syslog.closelog()");
        return nullptr;
    }
    if (TalSys_Audit("syslog.closelog", nullptr) < 0) {
        return nullptr;
    }
    if (syslog_opened) {
        closelog();
        Tal_CLEAR(syslog_ident);
        syslog_opened = 0;
    }
    return Tal_NewRef(Tal_None);
}

/*[parser declaration]
syslog.setlogmask -> long
    maskpri: long
    /
Set the priority mask to maskpri and return the previous mask value.
[end of parser declaration]*/
static long syslog_setlogmask_impl(TalObject *, long maskpri) {
    if (TalSys_Audit("syslog.setlogmask", "l", maskpri) < 0) {
        return -1;
    }
    return setlogmask((int)maskpri);
}

/* Masks are 32-bit ints; the shift count is taken modulo 32. */
static long syslog_shift_mask(unsigned long pri) { return (long)(int)((unsigned int)1 << (pri & 31)); }

/*[parser declaration]
syslog.LOG_MASK -> long
    pri: long
    /
Calculates the mask for the individual priority pri.
[end of parser declaration]*/
static long syslog_LOG_MASK_impl(TalObject *, long pri) {
    return pri == -1 ? 0 : syslog_shift_mask((unsigned long)pri);
}

/*[parser declaration]
syslog.LOG_UPTO -> long
    pri: long
    /
Calculates the mask for all priorities up to and including pri.
[end of parser declaration]*/
static long syslog_LOG_UPTO_impl(TalObject *, long pri) {
    return (long)(int)((unsigned int)syslog_shift_mask((unsigned long)pri + 1) - 1u);
}

// clang-format off
static TalMethodDef syslog_methods[] = {
    SYSLOG_OPENLOG_METHODDEF
    {"syslog", syslog_syslog, METH_VARARGS,
     "syslog([priority=LOG_INFO,] message)\nSend the string message to the system logger."},
    SYSLOG_CLOSELOG_METHODDEF
    SYSLOG_SETLOGMASK_METHODDEF
    SYSLOG_LOG_MASK_METHODDEF
    SYSLOG_LOG_UPTO_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

static int syslog_exec(TalObject *module) { return tal_add_int_constants(module, kSyslogConstants); }

static TalModuleDef_Slot syslog_slots[] = {
    {Tal_mod_exec, reinterpret_cast<void *>(syslog_exec)},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

static TalModuleDef syslog_module = {
    TalModuleDef_HEAD_INIT, "syslog", nullptr, 0, syslog_methods, syslog_slots, nullptr, nullptr, nullptr,
};

TAL_MODINIT_FUNC TalInit_syslog(void) { return TalModuleDef_Init(&syslog_module); }
