/* Execution monitoring: the events that tools registered through
   sys.monitoring receive, and the interface through which native code that
   runs its own "code-like" objects reports those events.

   A native tool keeps one TalMonitoringState per event it can fire. It
   brackets a run with TalMonitoring_EnterScope (which refreshes the states
   when the set of listening tools changed, tracked through the version
   word it passes) and TalMonitoring_ExitScope, and fires events with the
   TalMonitoring_Fire*Event functions, which do nothing while no tool
   listens to the event. The exception events pass the pending exception
   to the tools and leave it pending. */
#ifndef TAL_MONITORING_H
#define TAL_MONITORING_H

#include "object.h"

TAL_EXTERN_C_BEGIN

/* Event numbers (bit n of an event set is event n). */
#define TAL_MONITORING_EVENT_TAL_START 0
#define TAL_MONITORING_EVENT_TAL_RESUME 1
#define TAL_MONITORING_EVENT_TAL_RETURN 2
#define TAL_MONITORING_EVENT_TAL_YIELD 3
#define TAL_MONITORING_EVENT_CALL 4
#define TAL_MONITORING_EVENT_LINE 5
#define TAL_MONITORING_EVENT_INSTRUCTION 6
#define TAL_MONITORING_EVENT_JUMP 7
#define TAL_MONITORING_EVENT_BRANCH_LEFT 8
#define TAL_MONITORING_EVENT_BRANCH_RIGHT 9
#define TAL_MONITORING_EVENT_STOP_ITERATION 10
#define TAL_MONITORING_EVENT_RAISE 11
#define TAL_MONITORING_EVENT_EXCEPTION_HANDLED 12
#define TAL_MONITORING_EVENT_TAL_UNWIND 13
#define TAL_MONITORING_EVENT_TAL_THROW 14
#define TAL_MONITORING_EVENT_RERAISE 15
#define TAL_MONITORING_EVENT_C_RETURN 16
#define TAL_MONITORING_EVENT_C_RAISE 17
#define TAL_MONITORING_EVENT_BRANCH 18
#define TAL_MONITORING_EVENTS 19
#define TAL_MONITORING_TOOL_IDS 8

/* The state of one event slot: active holds one bit per tool listening;
   the second byte belongs to the runtime. */
typedef struct {
    uint8_t active;
    uint8_t opaque;
} TalMonitoringState;

/* Refreshes length states for the events event_types[i] when the
   monitoring version differs from *version. 0, or -1 with an exception. */
TAL_API int TalMonitoring_EnterScope(TalMonitoringState *state_array, uint64_t *version,
                                     const uint8_t *event_types, Tal_ssize_t length);
TAL_API int TalMonitoring_ExitScope(void);

/* Each calls the listening tools' callbacks with (codelike, offset, ...);
   0, or -1 with an exception when a callback failed. */
TAL_API int _TalMonitoring_FireTalStartEvent(TalMonitoringState *state, TalObject *codelike, int32_t offset);
TAL_API int _TalMonitoring_FireTalResumeEvent(TalMonitoringState *state, TalObject *codelike, int32_t offset);
TAL_API int _TalMonitoring_FireTalReturnEvent(TalMonitoringState *state, TalObject *codelike, int32_t offset,
                                              TalObject *retval);
TAL_API int _TalMonitoring_FireTalYieldEvent(TalMonitoringState *state, TalObject *codelike, int32_t offset,
                                             TalObject *retval);
TAL_API int _TalMonitoring_FireCallEvent(TalMonitoringState *state, TalObject *codelike, int32_t offset,
                                         TalObject *callable, TalObject *arg0);
TAL_API int _TalMonitoring_FireLineEvent(TalMonitoringState *state, TalObject *codelike, int32_t offset,
                                         int lineno);
TAL_API int _TalMonitoring_FireJumpEvent(TalMonitoringState *state, TalObject *codelike, int32_t offset,
                                         TalObject *target_offset);
TAL_API int _TalMonitoring_FireBranchLeftEvent(TalMonitoringState *state, TalObject *codelike, int32_t offset,
                                               TalObject *target_offset);
TAL_API int _TalMonitoring_FireBranchRightEvent(TalMonitoringState *state, TalObject *codelike, int32_t offset,
                                                TalObject *target_offset);
TAL_API int _TalMonitoring_FireCReturnEvent(TalMonitoringState *state, TalObject *codelike, int32_t offset,
                                            TalObject *retval);
TAL_API int _TalMonitoring_FireTalThrowEvent(TalMonitoringState *state, TalObject *codelike, int32_t offset);
TAL_API int _TalMonitoring_FireRaiseEvent(TalMonitoringState *state, TalObject *codelike, int32_t offset);
TAL_API int _TalMonitoring_FireReraiseEvent(TalMonitoringState *state, TalObject *codelike, int32_t offset);
TAL_API int _TalMonitoring_FireExceptionHandledEvent(TalMonitoringState *state, TalObject *codelike,
                                                     int32_t offset);
TAL_API int _TalMonitoring_FireCRaiseEvent(TalMonitoringState *state, TalObject *codelike, int32_t offset);
TAL_API int _TalMonitoring_FireTalUnwindEvent(TalMonitoringState *state, TalObject *codelike, int32_t offset);
TAL_API int _TalMonitoring_FireStopIterationEvent(TalMonitoringState *state, TalObject *codelike, int32_t offset,
                                                  TalObject *value);

/* Inline forms that skip the call while nobody listens. */
#define TAL_MONITORING_IF_ACTIVE(state, call) ((state)->active ? (call) : 0)
static inline int TalMonitoring_FireTalStartEvent(TalMonitoringState *s, TalObject *c, int32_t o) {
    return TAL_MONITORING_IF_ACTIVE(s, _TalMonitoring_FireTalStartEvent(s, c, o));
}
static inline int TalMonitoring_FireTalResumeEvent(TalMonitoringState *s, TalObject *c, int32_t o) {
    return TAL_MONITORING_IF_ACTIVE(s, _TalMonitoring_FireTalResumeEvent(s, c, o));
}
static inline int TalMonitoring_FireTalReturnEvent(TalMonitoringState *s, TalObject *c, int32_t o, TalObject *r) {
    return TAL_MONITORING_IF_ACTIVE(s, _TalMonitoring_FireTalReturnEvent(s, c, o, r));
}
static inline int TalMonitoring_FireTalYieldEvent(TalMonitoringState *s, TalObject *c, int32_t o, TalObject *r) {
    return TAL_MONITORING_IF_ACTIVE(s, _TalMonitoring_FireTalYieldEvent(s, c, o, r));
}
static inline int TalMonitoring_FireCallEvent(TalMonitoringState *s, TalObject *c, int32_t o, TalObject *f,
                                              TalObject *a) {
    return TAL_MONITORING_IF_ACTIVE(s, _TalMonitoring_FireCallEvent(s, c, o, f, a));
}
static inline int TalMonitoring_FireCReturnEvent(TalMonitoringState *s, TalObject *c, int32_t o, TalObject *r) {
    return TAL_MONITORING_IF_ACTIVE(s, _TalMonitoring_FireCReturnEvent(s, c, o, r));
}
static inline int TalMonitoring_FireRaiseEvent(TalMonitoringState *s, TalObject *c, int32_t o) {
    return TAL_MONITORING_IF_ACTIVE(s, _TalMonitoring_FireRaiseEvent(s, c, o));
}
static inline int TalMonitoring_FireCRaiseEvent(TalMonitoringState *s, TalObject *c, int32_t o) {
    return TAL_MONITORING_IF_ACTIVE(s, _TalMonitoring_FireCRaiseEvent(s, c, o));
}
static inline int TalMonitoring_FireTalUnwindEvent(TalMonitoringState *s, TalObject *c, int32_t o) {
    return TAL_MONITORING_IF_ACTIVE(s, _TalMonitoring_FireTalUnwindEvent(s, c, o));
}
#undef TAL_MONITORING_IF_ACTIVE

TAL_EXTERN_C_END

#endif
