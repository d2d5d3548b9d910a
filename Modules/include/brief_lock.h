/* A runtime thread lock held briefly and never across Talvo code, so
   waiting for one keeps the runtime lock (the interpreter queues and
   channels). Header-only; each module compiles its own copy.

   A short spin first spares the sleep and wake-up of a contended lock:
   its holder is done within a few hundred cycles. */
#ifndef TAL_BRIEF_LOCK_H
#define TAL_BRIEF_LOCK_H

#include "Tal.h"

namespace brieflock {

class Hold {
public:
    explicit Hold(TalThread_type_lock lock) : lock_(lock) {
        for (int spin = 0; spin < kSpins; spin++) {
            if (TalThread_acquire_lock(lock_, NOWAIT_LOCK)) {
                return;
            }
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        (void)TalThread_acquire_lock(lock_, WAIT_LOCK);
    }
    ~Hold() { TalThread_release_lock(lock_); }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

private:
    TalThread_type_lock lock_;
    static constexpr int kSpins = 200;
};

}  // namespace brieflock

#endif
