/* The record _eventloop publishes for readers in another process: where a
   task's fields lie, and where the task lists and the running loop and
   task sit in the runtime's interpreter and thread states. It lives in the
   module's own ELF section, so a reader finds it from the module's mapping
   and section headers without any symbol. */
#ifndef TAL_EVENTLOOP_LAYOUT_H
#define TAL_EVENTLOOP_LAYOUT_H

#include <stdint.h>

#define TAL_EVENTLOOP_LAYOUT_SECTION ".talvo_eventloop"
#define TAL_EVENTLOOP_LAYOUT_MAGIC "tvevloop"
#define TAL_EVENTLOOP_LAYOUT_VERSION 1
#define TAL_EVENTLOOP_LAYOUT_COUNT 13

/* What a reader copies at most; the build checks the record's values. */
#define TAL_EVENTLOOP_READER_TASK_MAX 4096
#define TAL_EVENTLOOP_READER_TSTATE_MAX 824
#define TAL_EVENTLOOP_READER_INTERP_MAX 7880

enum {
    TAL_EVENTLOOP_TASK_SIZE,
    TAL_EVENTLOOP_TASK_NAME,
    TAL_EVENTLOOP_TASK_AWAITED_BY,
    TAL_EVENTLOOP_TASK_IS_TASK,
    TAL_EVENTLOOP_TASK_AWAITED_BY_IS_SET,
    TAL_EVENTLOOP_TASK_CORO,
    TAL_EVENTLOOP_TASK_NODE,
    TAL_EVENTLOOP_INTERP_SIZE,
    TAL_EVENTLOOP_INTERP_TASKS_HEAD,
    TAL_EVENTLOOP_TSTATE_SIZE,
    TAL_EVENTLOOP_TSTATE_RUNNING_LOOP,
    TAL_EVENTLOOP_TSTATE_RUNNING_TASK,
    TAL_EVENTLOOP_TSTATE_TASKS_HEAD,
};

typedef struct _Tal_EventLoopLayout {
    char magic[8];
    uint32_t version;
    uint32_t count;
    uint64_t values[TAL_EVENTLOOP_LAYOUT_COUNT];
} _Tal_EventLoopLayout;

#endif
