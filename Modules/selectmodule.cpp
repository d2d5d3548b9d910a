/* select: waiting for descriptors to become ready.

   Three interfaces: the function select over 65536-bit descriptor sets of
   our own (the system's fd_set is far smaller, so the sets are plain
   bitmaps handed to the system call), the poll object over poll(2) with a
   registry of descriptors, and the devpoll object over the poll device of
   platform/devpoll.h, which keeps the interest set outside the process and
   is fed by batches of change records. Every wait releases the runtime
   lock, goes on after a signal whose handler returns, and keeps one
   deadline when a timeout is given. Built by Modules/cmake/select.cmake. */
#include "Tal.h"

#include "devpoll.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

struct SelectState {
    TalTypeObject *poll_type;
    TalTypeObject *devpoll_type;
};

SelectState *select_state(TalObject *module) { return static_cast<SelectState *>(TalModule_GetState(module)); }

constexpr unsigned short select_default_eventmask = POLLIN | POLLPRI | POLLOUT;

/* ---- select() ---------------------------------------------------------- */

constexpr int select_fd_limit = 65536;
constexpr std::size_t select_set_words = select_fd_limit / 64;

/* A 65536-bit descriptor set laid out as the kernel reads one: bit i is bit
   i % 64 of word i / 64. */
struct SelectFdSet {
    uint64_t words[select_set_words];
    void clear() { std::memset(words, 0, sizeof words); }
    void set(int fd) { words[fd / 64] |= uint64_t{1} << (fd % 64); }
    bool has(int fd) const { return (words[fd / 64] >> (fd % 64)) & 1; }
    fd_set *system() { return reinterpret_cast<fd_set *>(words); }
};

struct SelectEntry {
    TalObject *object;  // strong
    int fd;
};

/* The objects of one argument with their descriptors, in input order. */
struct SelectList {
    SelectEntry *entries = nullptr;
    Tal_ssize_t count = 0;
    SelectFdSet *set = nullptr;

    ~SelectList() {
        for (Tal_ssize_t i = 0; i < count; i++) {
            Tal_XDECREF(entries[i].object);
        }
        TalMem_Free(entries);
        TalMem_Free(set);
    }

    /* Fills the set from the sequence; the highest descriptor plus 1, or -1. */
    int fill(TalObject *sequence) {
        set = static_cast<SelectFdSet *>(TalMem_Malloc(sizeof(SelectFdSet)));
        if (set == nullptr) {
            TalErr_NoMemory();
            return -1;
        }
        set->clear();
        TalObject *fast = TalSequence_Fast(sequence, "arguments 1-3 must be sequences");
        if (fast == nullptr) {
            return -1;
        }
        Tal_ssize_t length = TalSequence_Fast_GET_SIZE(fast);
        Tal_ssize_t room = length < select_fd_limit ? length : select_fd_limit;
        entries = static_cast<SelectEntry *>(TalMem_Malloc(sizeof(SelectEntry) * (room > 0 ? room : 1)));
        if (entries == nullptr) {
            Tal_DECREF(fast);
            TalErr_NoMemory();
            return -1;
        }
        int max_fd = -1;
        for (Tal_ssize_t i = 0; i < length; i++) {
            TalObject *item = TalSequence_Fast_GET_ITEM(fast, i);
            int fd = TalObject_AsFileDescriptor(item);
            if (fd == -1) {
                Tal_DECREF(fast);
                return -1;
            }
            if (fd >= select_fd_limit) {
                TalErr_SetString(TalExc_ValueError, "filedescriptor out of range in select()");
                Tal_DECREF(fast);
                return -1;
            }
            set->set(fd);
            if (count == select_fd_limit) {
                TalErr_SetString(TalExc_ValueError, "too many file descriptors in select()");
                Tal_DECREF(fast);
                return -1;
            }
            entries[count].object = Tal_NewRef(item);
            entries[count].fd = fd;
            count++;
            if (fd > max_fd) {
                max_fd = fd;
            }
        }
        Tal_DECREF(fast);
        return max_fd + 1;
    }

    /* The objects whose descriptor the system left set, in input order. */
    TalObject *ready_list() const {
        Tal_ssize_t ready = 0;
        for (Tal_ssize_t i = 0; i < count; i++) {
            ready += set->has(entries[i].fd);
        }
        TalObject *list = TalList_New(ready);
        if (list == nullptr) {
            return nullptr;
        }
        Tal_ssize_t j = 0;
        for (Tal_ssize_t i = 0; i < count; i++) {
            if (set->has(entries[i].fd)) {
                TalList_SET_ITEM(list, j++, Tal_NewRef(entries[i].object));
            }
        }
        return list;
    }
};

}  // namespace

/*[parser declaration]
module select
class select.poll "PollObject *" "nullptr"
class select.devpoll "DevpollObject *" "nullptr"
[end of parser declaration]*/

namespace {

struct PollObject {
    TalObject_HEAD
    TalObject *registry;  // dict: descriptor -> event mask
    int array_current;
    int array_length;
    struct pollfd *array;
    int polling;
};

struct DevpollObject {
    TalObject_HEAD
    int device;
    int capacity;
    int pending;
    struct pollfd *records;
    int polling;  // 1 while a poll() writes its results into `records`
};

}  // namespace

#include "clinic/selectmodule.cpp.h"

/*[parser declaration]
select.select
    rlist: object
    wlist: object
    xlist: object
    timeout: object = None
    /
Wait until one or more file descriptors are ready for some kind of I/O.

The first three arguments are iterables of file descriptors to be waited for:
rlist -- wait until ready for reading
wlist -- wait until ready for writing
xlist -- wait for an "exceptional condition"
If only one kind of condition is required, pass [] for the other lists.

A file descriptor is either a socket or file object, or a small integer
gotten from a fileno() method call on one of those.

The optional 4th argument specifies a timeout in seconds; it may be
a floating-point number to specify fractions of seconds.  If it is absent
or None, the call will never time out.

The return value is a tuple of three lists corresponding to the first three
arguments; each contains the subset of the corresponding file descriptors
that are ready.
[end of parser declaration]*/
static TalObject *select_select_impl(TalObject *module, TalObject *rlist, TalObject *wlist, TalObject *xlist,
                                     TalObject *timeout) {
    (void)module;
    bool has_timeout = timeout != Tal_None;
    TalTime_t t = 0;
    struct timeval tv = {};
    if (has_timeout) {
        if (_TalTime_FromSecondsObject(&t, timeout, _TalTime_ROUND_TIMEOUT) < 0) {
            if (TalErr_ExceptionMatches(TalExc_TypeError)) {
                TalErr_SetString(TalExc_TypeError, "timeout must be a float or None");
            }
            return nullptr;
        }
        if (_TalTime_AsTimeval(t, &tv, _TalTime_ROUND_TIMEOUT) < 0) {
            return nullptr;
        }
        if (tv.tv_sec < 0) {
            TalErr_SetString(TalExc_ValueError, "timeout must be non-negative");
            return nullptr;
        }
    }
    SelectList lists[3];
    TalObject *arguments[3] = {rlist, wlist, xlist};
    int nfds = 0;
    for (int k = 0; k < 3; k++) {
        int top = lists[k].fill(arguments[k]);
        if (top < 0) {
            return nullptr;
        }
        if (top > nfds) {
            nfds = top;
        }
    }
    /* The kernel looks only at the bits below the size of the process's
       descriptor table and leaves the rest of the sets as given, so a
       descriptor beyond it would come back "ready". Any descriptor at or
       above the table's size is not open: refuse the highest one the way
       the kernel refuses a closed descriptor inside the table. */
    if (nfds > 0 && fcntl(nfds - 1, F_GETFD) == -1 && errno == EBADF) {
        return TalErr_SetFromErrno(TalExc_OSError);
    }
    fd_set *sets[3];
    for (int k = 0; k < 3; k++) {
        sets[k] = lists[k].count > 0 ? lists[k].set->system() : nullptr;
    }
    TalTime_t deadline = has_timeout ? _TalDeadline_Init(t) : 0;
    /* select() changes the sets; a retry after EINTR needs the originals. */
    SelectFdSet *saved[3] = {};
    struct SavedSets {
        SelectFdSet **sets;
        ~SavedSets() {
            for (int k = 0; k < 3; k++) {
                TalMem_Free(sets[k]);
            }
        }
    } saved_guard{saved};
    for (int k = 0; k < 3; k++) {
        if (lists[k].count > 0) {
            saved[k] = static_cast<SelectFdSet *>(TalMem_Malloc(sizeof(SelectFdSet)));
            if (saved[k] == nullptr) {
                return TalErr_NoMemory();
            }
            *saved[k] = *lists[k].set;
        }
    }
    for (;;) {
        int n;
        int saved_errno;
        Tal_BEGIN_ALLOW_THREADS
        errno = 0;
        n = select(nfds, sets[0], sets[1], sets[2], has_timeout ? &tv : nullptr);
        saved_errno = errno;
        Tal_END_ALLOW_THREADS
        if (n >= 0 || saved_errno != EINTR) {
            if (n < 0) {
                errno = saved_errno;
                return TalErr_SetFromErrno(TalExc_OSError);
            }
            break;
        }
        if (TalErr_CheckSignals() < 0) {
            return nullptr;
        }
        for (int k = 0; k < 3; k++) {
            if (saved[k] != nullptr) {
                *lists[k].set = *saved[k];
            }
        }
        if (has_timeout) {
            TalTime_t left = _TalDeadline_Get(deadline);
            if (left < 0) {
                for (int k = 0; k < 3; k++) {
                    lists[k].set->clear();
                }
                break;
            }
            _TalTime_AsTimeval_clamp(left, &tv, _TalTime_ROUND_CEILING);
        }
    }
    TalObject *ready[3] = {};
    for (int k = 0; k < 3; k++) {
        ready[k] = lists[k].ready_list();
        if (ready[k] == nullptr) {
            Tal_XDECREF(ready[0]);
            Tal_XDECREF(ready[1]);
            return nullptr;
        }
    }
    TalObject *result = TalTuple_Pack(3, ready[0], ready[1], ready[2]);
    for (TalObject *list : ready) {
        Tal_DECREF(list);
    }
    return result;
}

/* ---- timeouts of poll and devpoll --------------------------------------- */

namespace {

/* Converts a poll timeout in milliseconds. *ms is -1 for None; *interval
   gets the timeout (and *has_deadline is true) when it is 0 or more; the
   caller starts the deadline just before its wait. */
int poll_timeout(TalObject *timeout, bool strict, int *ms, bool *has_deadline, TalTime_t *interval) {
    *has_deadline = false;
    if (timeout == Tal_None) {
        *ms = -1;
        return 0;
    }
    TalTime_t t;
    if (_TalTime_FromMillisecondsObject(&t, timeout, _TalTime_ROUND_TIMEOUT) < 0) {
        if (TalErr_ExceptionMatches(TalExc_TypeError)) {
            TalErr_SetString(TalExc_TypeError, "timeout must be an integer or None");
        }
        return -1;
    }
    TalTime_t milliseconds = _TalTime_AsMilliseconds(t, _TalTime_ROUND_TIMEOUT);
    TalTime_t lowest = strict ? -1 : INT_MIN;
    if (milliseconds < lowest || milliseconds > INT_MAX) {
        TalErr_SetString(TalExc_OverflowError, "timeout is too large");
        return -1;
    }
    if (t >= 0) {
        *has_deadline = true;
        *interval = t;
    }
    *ms = milliseconds < 0 ? -1 : static_cast<int>(milliseconds);
    return 0;
}

/* Runs one wait until it ends without EINTR; `wait(ms)` returns the
   system's result with errno set. *expired is set when the deadline passed
   during a signal, which counts as nothing ready. */
template <typename Wait>
int poll_with_retry(int ms, bool has_deadline, TalTime_t deadline, bool *expired, Wait wait) {
    *expired = false;
    for (;;) {
        int n;
        int saved_errno;
        Tal_BEGIN_ALLOW_THREADS
        errno = 0;
        n = wait(ms);
        saved_errno = errno;
        Tal_END_ALLOW_THREADS
        if (n >= 0 || saved_errno != EINTR) {
            errno = saved_errno;
            return n;
        }
        if (TalErr_CheckSignals() < 0) {
            return -2;
        }
        if (has_deadline) {
            TalTime_t left = _TalDeadline_Get(deadline);
            if (left < 0) {
                *expired = true;
                return 0;
            }
            TalTime_t rounded = _TalTime_AsMilliseconds(left, _TalTime_ROUND_CEILING);
            ms = rounded > INT_MAX ? INT_MAX : static_cast<int>(rounded);
        } else {
            ms = -1;
        }
    }
}

TalObject *poll_pair(int fd, TalObject *events) {
    if (events == nullptr) {
        return nullptr;
    }
    TalObject *result = Tal_BuildValue("(iN)", fd, events);
    return result;
}

}  // namespace

/* ---- poll objects -------------------------------------------------------- */

/*[parser declaration]
select.poll.register
    fd: fildes
    eventmask: unsigned_short(c_default="select_default_eventmask") = select.POLLIN | select.POLLPRI | select.POLLOUT
    /
Register a file descriptor with the polling object.

  fd
    either an integer, or an object with a fileno() method returning an int
  eventmask
    an optional bitmask describing the type of events to check for
[end of parser declaration]*/
static TalObject *select_poll_register_impl(PollObject *self, int fd, unsigned short eventmask) {
    TalObject *key = TalLong_FromLong(fd);
    TalObject *value = key != nullptr ? TalLong_FromLong(eventmask) : nullptr;
    int rc = value != nullptr ? TalDict_SetItem(self->registry, key, value) : -1;
    Tal_XDECREF(key);
    Tal_XDECREF(value);
    if (rc < 0) {
        return nullptr;
    }
    self->array_current = 0;
    Tal_RETURN_NONE;
}

/*[parser declaration]
select.poll.modify
    fd: fildes
    eventmask: unsigned_short
    /
Modify an already registered file descriptor.

  fd
    either an integer, or an object with a fileno() method returning
    an int
  eventmask
    a bitmask describing the type of events to check for
[end of parser declaration]*/
static TalObject *select_poll_modify_impl(PollObject *self, int fd, unsigned short eventmask) {
    TalObject *key = TalLong_FromLong(fd);
    if (key == nullptr) {
        return nullptr;
    }
    int present = TalDict_Contains(self->registry, key);
    if (present <= 0) {
        Tal_DECREF(key);
        if (present == 0) {
            errno = ENOENT;
            TalErr_SetFromErrno(TalExc_OSError);
        }
        return nullptr;
    }
    TalObject *value = TalLong_FromLong(eventmask);
    int rc = value != nullptr ? TalDict_SetItem(self->registry, key, value) : -1;
    Tal_DECREF(key);
    Tal_XDECREF(value);
    if (rc < 0) {
        return nullptr;
    }
    self->array_current = 0;
    Tal_RETURN_NONE;
}

/*[parser declaration]
select.poll.unregister
    fd: fildes
    /
Remove a file descriptor being tracked by the polling object.
[end of parser declaration]*/
static TalObject *select_poll_unregister_impl(PollObject *self, int fd) {
    TalObject *key = TalLong_FromLong(fd);
    if (key == nullptr) {
        return nullptr;
    }
    int rc = TalDict_DelItem(self->registry, key);
    Tal_DECREF(key);
    if (rc < 0) {
        return nullptr;
    }
    self->array_current = 0;
    Tal_RETURN_NONE;
}

namespace {

/* Rebuilds the pollfd array from the registry, in its iteration order. */
int poll_update_array(PollObject *self) {
    Tal_ssize_t size = TalDict_Size(self->registry);
    if (size > INT_MAX) {
        TalErr_NoMemory();
        return -1;
    }
    auto *array = static_cast<struct pollfd *>(
        TalMem_Realloc(self->array, sizeof(struct pollfd) * static_cast<std::size_t>(size > 0 ? size : 1)));
    if (array == nullptr) {
        TalErr_NoMemory();
        return -1;
    }
    self->array = array;
    self->array_length = static_cast<int>(size);
    Tal_ssize_t pos = 0;
    TalObject *key;
    TalObject *value;
    int i = 0;
    while (TalDict_Next(self->registry, &pos, &key, &value)) {
        array[i].fd = TalLong_AsInt(key);
        array[i].events = static_cast<short>(TalLong_AsLong(value));
        array[i].revents = 0;
        i++;
    }
    if (TalErr_Occurred()) {
        return -1;
    }
    self->array_current = 1;
    return 0;
}

}  // namespace

/*[parser declaration]
select.poll.poll
    timeout: object = None
    /
Polls the set of registered file descriptors.

  timeout
    The maximum time to wait in milliseconds, or else None (or a negative
    value) to wait indefinitely.

Returns a list containing any descriptors that have events or errors to
report, as a list of (fd, event) 2-tuples.
[end of parser declaration]*/
static TalObject *select_poll_poll_impl(PollObject *self, TalObject *timeout) {
    int ms;
    bool has_deadline;
    TalTime_t interval = 0;
    if (poll_timeout(timeout, false, &ms, &has_deadline, &interval) < 0) {
        return nullptr;
    }
    TalTime_t deadline = has_deadline ? _TalDeadline_Init(interval) : 0;
    if (self->polling) {
        TalErr_SetString(TalExc_RuntimeError, "concurrent poll() invocation");
        return nullptr;
    }
    if (!self->array_current && poll_update_array(self) < 0) {
        return nullptr;
    }
    self->polling = 1;
    struct pollfd *array = self->array;
    nfds_t length = static_cast<nfds_t>(self->array_length);
    bool expired;
    int n = poll_with_retry(ms, has_deadline, deadline, &expired,
                            [array, length](int wait_ms) { return poll(array, length, wait_ms); });
    self->polling = 0;
    if (n == -2) {
        return nullptr;
    }
    if (n < 0) {
        return TalErr_SetFromErrno(TalExc_OSError);
    }
    if (expired) {
        return TalList_New(0);
    }
    TalObject *result = TalList_New(n);
    if (result == nullptr) {
        return nullptr;
    }
    int stored = 0;
    for (int i = 0; i < self->array_length && stored < n; i++) {
        if (self->array[i].revents == 0) {
            continue;
        }
        TalObject *pair =
            poll_pair(self->array[i].fd, TalLong_FromLong(static_cast<unsigned short>(self->array[i].revents)));
        if (pair == nullptr) {
            Tal_DECREF(result);
            return nullptr;
        }
        TalList_SET_ITEM(result, stored++, pair);
    }
    return result;
}

static void poll_dealloc(TalObject *op) {
    auto *self = reinterpret_cast<PollObject *>(op);
    TalTypeObject *type = Tal_TYPE(op);
    TalMem_Free(self->array);
    Tal_XDECREF(self->registry);
    TalObject_Free(op);
    Tal_DECREF(type);
}

// clang-format off
static TalMethodDef poll_methods[] = {
    SELECT_POLL_REGISTER_METHODDEF
    SELECT_POLL_MODIFY_METHODDEF
    SELECT_POLL_UNREGISTER_METHODDEF
    SELECT_POLL_POLL_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

static TalType_Slot poll_slots[] = {
    {Tal_tp_dealloc, reinterpret_cast<void *>(poll_dealloc)},
    {Tal_tp_methods, poll_methods},
    {0, nullptr},
};

static TalType_Spec poll_spec = {
    "select.poll", sizeof(PollObject), 0, Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_DISALLOW_INSTANTIATION, poll_slots,
};

/*[parser declaration]
select.poll
Returns a polling object.

This object supports registering and unregistering file descriptors, and then
polling them for I/O events.
[end of parser declaration]*/
static TalObject *select_poll_impl(TalObject *module) {
    TalTypeObject *type = select_state(module)->poll_type;
    auto *self = TalObject_New(PollObject, type);
    if (self == nullptr) {
        return nullptr;
    }
    self->registry = nullptr;
    self->array_current = 0;
    self->array_length = 0;
    self->array = nullptr;
    self->polling = 0;
    self->registry = TalDict_New();
    if (self->registry == nullptr) {
        Tal_DECREF(self);
        return nullptr;
    }
    return reinterpret_cast<TalObject *>(self);
}

/* ---- devpoll objects ----------------------------------------------------- */

namespace {

/* The records block holds at most this many entries, whatever the soft
   limit on descriptors; a poll then reports at most that many at once. */
constexpr rlim_t devpoll_capacity_cap = 65536;

TalObject *devpoll_closed_error() {
    TalErr_SetString(TalExc_ValueError, "I/O operation on closed devpoll object");
    return nullptr;
}

/* The records block is shared by pending changes and poll results, so
   nothing may touch it while a poll of another thread is in progress. */
int devpoll_check_usable(DevpollObject *self) {
    if (self->device < 0) {
        devpoll_closed_error();
        return -1;
    }
    if (self->polling) {
        TalErr_SetString(TalExc_RuntimeError, "concurrent poll() invocation");
        return -1;
    }
    return 0;
}

int devpoll_flush(DevpollObject *self) {
    if (self->pending == 0) {
        return 0;
    }
    std::size_t size = sizeof(struct pollfd) * static_cast<std::size_t>(self->pending);
    self->pending = 0;
    ssize_t written;
    int saved_errno;
    Tal_BEGIN_ALLOW_THREADS
    written = tal_devpoll_write(self->device, self->records, size);
    saved_errno = errno;
    Tal_END_ALLOW_THREADS
    if (written < 0) {
        errno = saved_errno;
        TalErr_SetFromErrno(TalExc_OSError);
        return -1;
    }
    if (static_cast<std::size_t>(written) != size) {
        TalErr_Format(TalExc_OSError,
                      "failed to write all pollfds. Please, report at the project's issue tracker. "
                      "Data to report: Size tried: %d, actual size written: %d.",
                      static_cast<int>(size), static_cast<int>(written));
        return -1;
    }
    return 0;
}

int devpoll_append(DevpollObject *self, int fd, short events) {
    self->records[self->pending].fd = fd;
    self->records[self->pending].events = events;
    self->records[self->pending].revents = 0;
    self->pending++;
    if (self->pending == self->capacity) {
        return devpoll_flush(self);
    }
    return 0;
}

}  // namespace

/*[parser declaration]
select.devpoll.register
    fd: fildes
    eventmask: unsigned_short(c_default="select_default_eventmask") = select.POLLIN | select.POLLPRI | select.POLLOUT
    /
Register a file descriptor with the polling object.

  fd
    either an integer, or an object with a fileno() method returning
    an int
  eventmask
    an optional bitmask describing the type of events to check for
[end of parser declaration]*/
static TalObject *select_devpoll_register_impl(DevpollObject *self, int fd, unsigned short eventmask) {
    if (devpoll_check_usable(self) < 0) {
        return nullptr;
    }
    if (devpoll_append(self, fd, static_cast<short>(eventmask)) < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

/*[parser declaration]
select.devpoll.modify
    fd: fildes
    eventmask: unsigned_short(c_default="select_default_eventmask") = select.POLLIN | select.POLLPRI | select.POLLOUT
    /
Modify a possible already registered file descriptor.

  fd
    either an integer, or an object with a fileno() method returning
    an int
  eventmask
    an optional bitmask describing the type of events to check for
[end of parser declaration]*/
static TalObject *select_devpoll_modify_impl(DevpollObject *self, int fd, unsigned short eventmask) {
    if (devpoll_check_usable(self) < 0) {
        return nullptr;
    }
    if (devpoll_append(self, fd, TAL_POLLREMOVE) < 0 ||
        devpoll_append(self, fd, static_cast<short>(eventmask)) < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

/*[parser declaration]
select.devpoll.unregister
    fd: fildes
    /
Remove a file descriptor being tracked by the polling object.
[end of parser declaration]*/
static TalObject *select_devpoll_unregister_impl(DevpollObject *self, int fd) {
    if (devpoll_check_usable(self) < 0) {
        return nullptr;
    }
    if (devpoll_append(self, fd, TAL_POLLREMOVE) < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

/*[parser declaration]
select.devpoll.poll
    timeout: object = None
    /
Polls the set of registered file descriptors.

  timeout
    The maximum time to wait in milliseconds, or else None (or -1)
    to wait indefinitely.

Returns a list containing any descriptors that have events or errors to
report, as a list of (fd, event) 2-tuples.
[end of parser declaration]*/
static TalObject *select_devpoll_poll_impl(DevpollObject *self, TalObject *timeout) {
    if (devpoll_check_usable(self) < 0) {
        return nullptr;
    }
    int ms;
    bool has_deadline;
    TalTime_t interval = 0;
    if (poll_timeout(timeout, true, &ms, &has_deadline, &interval) < 0) {
        return nullptr;
    }
    if (devpoll_flush(self) < 0) {
        return nullptr;
    }
    TalTime_t deadline = has_deadline ? _TalDeadline_Init(interval) : 0;
    int device = self->device;
    struct pollfd *records = self->records;
    int capacity = self->capacity;
    bool expired;
    self->polling = 1;
    int n = poll_with_retry(ms, has_deadline, deadline, &expired, [device, records, capacity](int wait_ms) {
        return tal_devpoll_poll(device, records, capacity, wait_ms);
    });
    self->polling = 0;
    if (n == -2) {
        return nullptr;
    }
    if (n < 0) {
        return TalErr_SetFromErrno(TalExc_OSError);
    }
    if (expired) {
        return TalList_New(0);
    }
    TalObject *result = TalList_New(n);
    if (result == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < n; i++) {
        TalObject *pair = poll_pair(records[i].fd, TalLong_FromLong(records[i].revents));
        if (pair == nullptr) {
            Tal_DECREF(result);
            return nullptr;
        }
        TalList_SET_ITEM(result, i, pair);
    }
    return result;
}

/*[parser declaration]
select.devpoll.close
Close the devpoll file descriptor.

Further operations on the devpoll object will raise an exception.
[end of parser declaration]*/
static TalObject *select_devpoll_close_impl(DevpollObject *self) {
    if (self->device >= 0) {
        int device = self->device;
        self->device = -1;
        int rc;
        int saved_errno;
        Tal_BEGIN_ALLOW_THREADS
        rc = tal_devpoll_close(device);
        saved_errno = errno;
        Tal_END_ALLOW_THREADS
        if (rc < 0) {
            errno = saved_errno;
            return TalErr_SetFromErrno(TalExc_OSError);
        }
    }
    Tal_RETURN_NONE;
}

/*[parser declaration]
select.devpoll.fileno
Return the file descriptor.
[end of parser declaration]*/
static TalObject *select_devpoll_fileno_impl(DevpollObject *self) {
    if (self->device < 0) {
        return devpoll_closed_error();
    }
    return TalLong_FromLong(self->device);
}

static TalObject *devpoll_get_closed(TalObject *op, void *) {
    return TalBool_FromLong(reinterpret_cast<DevpollObject *>(op)->device < 0);
}

static void devpoll_dealloc(TalObject *op) {
    auto *self = reinterpret_cast<DevpollObject *>(op);
    TalTypeObject *type = Tal_TYPE(op);
    if (self->device >= 0) {
        int device = self->device;
        self->device = -1;
        Tal_BEGIN_ALLOW_THREADS(void)
        tal_devpoll_close(device);
        Tal_END_ALLOW_THREADS
    }
    TalMem_Free(self->records);
    TalObject_Free(op);
    Tal_DECREF(type);
}

// clang-format off
static TalMethodDef devpoll_methods[] = {
    SELECT_DEVPOLL_REGISTER_METHODDEF
    SELECT_DEVPOLL_MODIFY_METHODDEF
    SELECT_DEVPOLL_UNREGISTER_METHODDEF
    SELECT_DEVPOLL_POLL_METHODDEF
    SELECT_DEVPOLL_CLOSE_METHODDEF
    SELECT_DEVPOLL_FILENO_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

static TalGetSetDef devpoll_getset[] = {
    {"closed", devpoll_get_closed, nullptr, "True if the devpoll object is closed", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static TalType_Slot devpoll_slots[] = {
    {Tal_tp_dealloc, reinterpret_cast<void *>(devpoll_dealloc)},
    {Tal_tp_getset, devpoll_getset},
    {Tal_tp_methods, devpoll_methods},
    {0, nullptr},
};

static TalType_Spec devpoll_spec = {
    "select.devpoll", sizeof(DevpollObject), 0, Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_DISALLOW_INSTANTIATION,
    devpoll_slots,
};

/*[parser declaration]
select.devpoll
Returns a polling object.

This object supports registering and unregistering file descriptors, and then
polling them for I/O events.
[end of parser declaration]*/
static TalObject *select_devpoll_impl(TalObject *module) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == -1) {
        return TalErr_SetFromErrno(TalExc_OSError);
    }
    /* The capacity is a 32-bit count: a larger soft limit cannot be served. */
    if (limit.rlim_cur > static_cast<rlim_t>(INT_MAX)) {
        TalErr_SetString(TalExc_OSError, "soft limit on open files too large for devpoll");
        return nullptr;
    }
    rlim_t capacity = limit.rlim_cur < devpoll_capacity_cap ? limit.rlim_cur : devpoll_capacity_cap;
    if (capacity == 0) {
        capacity = 1;
    }
    int device;
    int saved_errno;
    Tal_BEGIN_ALLOW_THREADS
    device = tal_devpoll_open();
    saved_errno = errno;
    Tal_END_ALLOW_THREADS
    if (device < 0) {
        errno = saved_errno;
        return TalErr_SetFromErrno(TalExc_OSError);
    }
    auto *records = static_cast<struct pollfd *>(TalMem_Malloc(sizeof(struct pollfd) * capacity));
    if (records == nullptr) {
        tal_devpoll_close(device);
        return TalErr_NoMemory();
    }
    auto *self = TalObject_New(DevpollObject, select_state(module)->devpoll_type);
    if (self == nullptr) {
        tal_devpoll_close(device);
        TalMem_Free(records);
        return nullptr;
    }
    self->device = device;
    self->capacity = static_cast<int>(capacity);
    self->pending = 0;
    self->records = records;
    self->polling = 0;
    return reinterpret_cast<TalObject *>(self);
}

/* ---- the module ---------------------------------------------------------- */

// clang-format off
static TalMethodDef select_methods[] = {
    SELECT_SELECT_METHODDEF
    SELECT_POLL_METHODDEF
    SELECT_DEVPOLL_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

#define SELECT_CONSTANT(name) \
    { #name, name }

static const struct {
    const char *name;
    long value;
} select_constants[] = {
#ifdef PIPE_BUF
    SELECT_CONSTANT(PIPE_BUF),
#endif
    SELECT_CONSTANT(POLLIN),     SELECT_CONSTANT(POLLPRI), SELECT_CONSTANT(POLLOUT),
    SELECT_CONSTANT(POLLERR),    SELECT_CONSTANT(POLLHUP), SELECT_CONSTANT(POLLNVAL),
#ifdef POLLRDNORM
    SELECT_CONSTANT(POLLRDNORM),
#endif
#ifdef POLLRDBAND
    SELECT_CONSTANT(POLLRDBAND),
#endif
#ifdef POLLWRNORM
    SELECT_CONSTANT(POLLWRNORM),
#endif
#ifdef POLLWRBAND
    SELECT_CONSTANT(POLLWRBAND),
#endif
};

static int select_exec(TalObject *module) {
    SelectState *state = select_state(module);
    state->poll_type = reinterpret_cast<TalTypeObject *>(TalType_FromModuleAndSpec(module, &poll_spec, nullptr));
    if (state->poll_type == nullptr) {
        return -1;
    }
    state->devpoll_type =
        reinterpret_cast<TalTypeObject *>(TalType_FromModuleAndSpec(module, &devpoll_spec, nullptr));
    if (state->devpoll_type == nullptr) {
        return -1;
    }
    if (TalModule_AddObjectRef(module, "error", TalExc_OSError) < 0) {
        return -1;
    }
    for (const auto &row : select_constants) {
        if (TalModule_AddIntConstant(module, row.name, row.value) < 0) {
            return -1;
        }
    }
    return 0;
}

static int select_traverse(TalObject *module, visitproc visit, void *arg) {
    SelectState *state = select_state(module);
    Tal_VISIT(state->poll_type);
    Tal_VISIT(state->devpoll_type);
    return 0;
}

static int select_clear(TalObject *module) {
    SelectState *state = select_state(module);
    Tal_CLEAR(state->poll_type);
    Tal_CLEAR(state->devpoll_type);
    return 0;
}

static void select_free(void *module) { select_clear(static_cast<TalObject *>(module)); }

static TalModuleDef_Slot select_slots[] = {
    {Tal_mod_exec, reinterpret_cast<void *>(select_exec)},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

static TalModuleDef select_module = {
    TalModuleDef_HEAD_INIT,
    "select",
    "This module supports asynchronous I/O on multiple file descriptors.\n\n"
    "*** IMPORTANT NOTICE ***\n"
    "On Windows, only sockets are supported; on Unix, all file descriptors.",
    sizeof(SelectState),
    select_methods,
    select_slots,
    select_traverse,
    select_clear,
    select_free,
};

TAL_MODINIT_FUNC TalInit_select(void) { return TalModuleDef_Init(&select_module); }
