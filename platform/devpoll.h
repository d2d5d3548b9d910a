/* The poll device for select.devpoll: a descriptor per open that keeps an
   interest set fed by writing change records, and a poll call over it.

   A system with a /dev/poll device would implement these calls over it
   (open, write, the DP_POLL control call, close). Systems without one, this
   one among them, get platform/devpoll_emulated.cpp: each open returns a
   real descriptor (an eventfd) with its own set of change records; a
   written record with TAL_POLLREMOVE drops the descriptor from the set, any
   other ORs its events into the set; poll runs poll(2) over a copy of the
   set; closing drops the set. The calls are safe without the runtime lock. */
#ifndef TALVO_PLATFORM_DEVPOLL_H
#define TALVO_PLATFORM_DEVPOLL_H

#include <poll.h>
#include <sys/types.h>

#include <cstddef>

#ifdef POLLREMOVE
#define TAL_POLLREMOVE POLLREMOVE
#else
#define TAL_POLLREMOVE 0x0800
#endif

/* Opens a device; -1 with errno on failure. */
int tal_devpoll_open(void);

/* Applies `size` bytes of pollfd change records; the count of bytes taken,
   or -1 with errno (EINVAL for a size that is not whole records). */
ssize_t tal_devpoll_write(int device, const void *records, std::size_t size);

/* Waits up to timeout_ms (-1: without limit) and stores at most `capacity`
   ready records in `results`; their count, or -1 with errno. */
int tal_devpoll_poll(int device, struct pollfd *results, int capacity, int timeout_ms);

/* Closes the device and drops its set; -1 with errno on failure. */
int tal_devpoll_close(int device);

#endif
