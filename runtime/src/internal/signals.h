/* Internal interface of the signal machinery, used by the signal module and
   the evaluation loop. */
#ifndef TAL_INTERNAL_SIGNALS_H
#define TAL_INTERNAL_SIGNALS_H

#include "Tal.h"

extern "C" {
void _TalSignal_CHandler(int signum);
/* Installs the recording C handler for signum; 0 or -1 with errno. */
int _TalSignal_InstallCHandler(int signum);
/* Sets (or with NULL removes) the Talvo-level handler of signum. */
int _TalSignal_SetHandler(int signum, TalObject *handler);
TalObject *_TalSignal_GetHandler(int signum); /* borrowed */
int _TalSignal_SetWakeupFd(int fd);           /* returns the previous fd */
void _TalSignal_ClearHandlers(void);
int _TalSignal_IsTripped(void);
/* The evaluation loop's periodic check and lock hand-over. */
int _TalEval_HandlePending(TalThreadState *ts);
int _TalEval_RuntimeLockRequested(TalThreadState *ts);
void _TalEval_YieldRuntimeLock(TalThreadState *ts);
}

#endif
