/* The poll device of platform/devpoll.h for systems without /dev/poll.

   Every open makes an eventfd, so the caller holds a real descriptor, and
   gives it an interest set keyed by descriptor. The sets live in one
   process-wide table under a mutex; a poll copies its set, drops the mutex
   and waits in poll(2), so other devices (and writes to this one from other
   threads) are not held up by a wait. Compiled into select by
   Modules/cmake/select.cmake. */
#include "devpoll.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

namespace {

using DevpollSet = std::map<int, short>;  // descriptor -> events, kept in descriptor order

std::mutex devpoll_table_mutex;

std::unordered_map<int, DevpollSet> &devpoll_table() {
    static auto *table = new std::unordered_map<int, DevpollSet>();
    return *table;
}

}  // namespace

int tal_devpoll_open(void) {
    int device = eventfd(0, EFD_CLOEXEC);
    if (device < 0) {
        return -1;
    }
    try {
        std::lock_guard<std::mutex> guard(devpoll_table_mutex);
        devpoll_table()[device].clear();  // a stale set of a descriptor closed behind our back goes
    } catch (const std::bad_alloc &) {
        close(device);
        errno = ENOMEM;
        return -1;
    }
    return device;
}

ssize_t tal_devpoll_write(int device, const void *records, std::size_t size) {
    if (size % sizeof(struct pollfd) != 0) {
        errno = EINVAL;
        return -1;
    }
    const auto *change = static_cast<const struct pollfd *>(records);
    std::size_t count = size / sizeof(struct pollfd);
    std::lock_guard<std::mutex> guard(devpoll_table_mutex);
    auto found = devpoll_table().find(device);
    if (found == devpoll_table().end()) {
        errno = EBADF;
        return -1;
    }
    DevpollSet &set = found->second;
    try {
        for (std::size_t i = 0; i < count; i++) {
            if (change[i].events & TAL_POLLREMOVE) {
                set.erase(change[i].fd);
            } else {
                set[change[i].fd] |= change[i].events;
            }
        }
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
    return static_cast<ssize_t>(size);
}

int tal_devpoll_poll(int device, struct pollfd *results, int capacity, int timeout_ms) {
    std::vector<struct pollfd> waiting;
    try {
        std::lock_guard<std::mutex> guard(devpoll_table_mutex);
        auto found = devpoll_table().find(device);
        if (found == devpoll_table().end()) {
            errno = EBADF;
            return -1;
        }
        waiting.reserve(found->second.size());
        for (const auto &[fd, events] : found->second) {
            waiting.push_back({fd, events, 0});
        }
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
    int ready = poll(waiting.data(), waiting.size(), timeout_ms);
    if (ready <= 0) {
        return ready;
    }
    int stored = 0;
    for (const struct pollfd &entry : waiting) {
        if (stored == capacity) {
            break;
        }
        if (entry.revents != 0) {
            results[stored++] = entry;
        }
    }
    return stored;
}

int tal_devpoll_close(int device) {
    {
        std::lock_guard<std::mutex> guard(devpoll_table_mutex);
        devpoll_table().erase(device);
    }
    return close(device);
}
