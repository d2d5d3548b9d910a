/* The process-wide channel registry of _isopipes: every interpreter that
   loads the module sees the same channels. Records are raw memory, touched
   from any interpreter; operations return the result codes below, which
   module.cpp turns into exceptions. Lock order: registry mutex (use count
   only), registry lock, channel lock. Nothing here runs Talvo code while a
   registry or channel lock is held: captured data is made before and
   records are released after. */
#ifndef TALVO_ISOPIPES_REGISTRY_H
#define TALVO_ISOPIPES_REGISTRY_H

#include "Tal.h"
#include "talinterp.h"

#include <cstdint>

namespace isopipes {

enum ResultCode : int {
    kOk = 0,
    kPending = -1,    // an exception is set
    kNotFound = -2,   // no registry entry for the id
    kClosed = -3,     // closed, or closing where that forbids the operation
    kEndClosed = -4,  // this interpreter's end is already closed
    kEmpty = -5,      // nothing queued
    kNotEmpty = -6,   // close without force with items queued
    kChannelLockFailed = -7,
    kRegistryLockFailed = -8,
    kIdsUsedUp = -9,
    kWaiterReleased = -10,  // a waiting send was released without its item being received
};

enum End : int { kEndSend = 1, kEndRecv = -1, kEndBoth = 0 };

enum UnboundOp : int { kUnboundRemove = 1, kUnboundError = 2, kUnboundReplace = 3 };

struct ChannelDefaults {
    int unboundop;
    int fallback;
};

constexpr ChannelDefaults kDefaultDefaults = {kUnboundReplace, 1};

enum ChannelStatus : int { kStateOpen = 1, kStateClosing = 2, kStateClosed = 3 };

/* What channel_info counts; each interpreter is counted once. */
struct ChannelInfoValues {
    int status;
    int64_t count;
    int64_t send_only;
    int64_t send_only_released;
    int64_t recv_only;
    int64_t recv_only_released;
    int64_t both;
    int64_t both_released;
    int64_t both_recv_released;  // receive end released, send end open
    int64_t both_send_released;  // send end released, receive end open
    int cur_send;                // 1 open, -1 released, 0 never bound
    int cur_recv;
};

struct ChannelListEntry {
    int64_t id;
    ChannelDefaults defaults;
};

int globals_init();
void globals_fini();
/* The number of module instances alive in the process. */
int globals_use_count();

int channel_create(ChannelDefaults defaults, int64_t *id_p);
int channels_remove(int64_t id);
/* One more ChannelID object for the id (kNotFound when there is no entry). */
int channels_add_id_object(int64_t id);
/* One ChannelID object fewer; the entry goes with the last one. */
void channels_release_id(int64_t id);

/* A send without waiting. An unboundop of -1 is the channel's default. */
int channel_send(int64_t id, TalObject *obj, int unboundop, int fallback);
/* A send that waits until its item is received; timeout in microseconds,
   -1 forever. */
int channel_send_wait(int64_t id, TalObject *obj, int unboundop, long long timeout, int fallback);
/* *obj_p: the object, or null with *unboundop_p set for an unbound item. */
int channel_recv(int64_t id, TalObject **obj_p, int *unboundop_p);
int channels_close(int64_t id, int end, int force);
int channel_release(int64_t id, int end);
/* 1 or 0, or a code. */
int channel_is_associated(int64_t id, int64_t interpid, int send);
int channel_info(int64_t id, ChannelInfoValues *info);
int channel_get_count(int64_t id, int64_t *count_p);
int channel_get_defaults(int64_t id, ChannelDefaults *defaults_p);
/* Open channels, newest first, in a TalMem_Malloc array the caller frees. */
int channels_list_all(ChannelListEntry **entries_p, int64_t *count_p);

/* TalUnstable_AtExit callback: unbinds the items the interpreter put and
   closes its ends. */
void channels_clear_interpreter(void *interp);

}  // namespace isopipes

#endif
