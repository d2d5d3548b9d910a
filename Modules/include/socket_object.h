/* The socket object record shared by the _socket module and the modules
   that wrap its sockets.

   A module that holds a socket object reads its descriptor and timeout
   straight from this record, after checking the object against the type it
   took from the capsule "_socket.CAPI". Header-only; keep the field order
   and widths as they are, other modules depend on them. */
#ifndef TALVO_SOCKET_OBJECT_H
#define TALVO_SOCKET_OBJECT_H

#include "Tal.h"

#include <cstdint>

struct TalSocketModuleState;

struct TalSocketObject {
    TalObject_HEAD
    int32_t sock_fd; /* -1 when the object owns no descriptor */
    int32_t sock_family;
    int32_t sock_type;
    int32_t sock_proto;
    TalObject *(*errorhandler)(void);
    int64_t sock_timeout; /* nanoseconds: < 0 blocking, 0 non-blocking, > 0 timeout */
    TalSocketModuleState *state;
};

/* The record behind the capsule "_socket.CAPI": three strong references. */
struct TalSocketCAPI {
    TalTypeObject *Sock_Type;
    TalObject *error;
    TalObject *timeout_error;
};

#define TAL_SOCKET_CAPSULE_NAME "_socket.CAPI"

#endif
