/* The per-object lock of the compression objects (zlib, _bz2, _lzma).
   Header-only; each module compiles its own copy.

   Each compressor or decompressor drives its library stream with the
   runtime lock released, so its own lock keeps two threads from driving
   one stream at once. Taking it is tried first without waiting; only when
   it is busy does the thread release the runtime lock to wait, so a thread
   that waits never blocks the others. */
#ifndef TAL_STREAM_LOCK_H
#define TAL_STREAM_LOCK_H

#include "Tal.h"

namespace streamlock {

inline void acquire(TalThread_type_lock lock) {
    if (!TalThread_acquire_lock(lock, NOWAIT_LOCK)) {
        Tal_BEGIN_ALLOW_THREADS
        TalThread_acquire_lock(lock, WAIT_LOCK);
        Tal_END_ALLOW_THREADS
    }
}

/* Holds the object's lock for the lifetime of the guard. */
class Hold {
public:
    explicit Hold(TalThread_type_lock lock) : lock_(lock) { acquire(lock_); }
    ~Hold() { TalThread_release_lock(lock_); }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

private:
    TalThread_type_lock lock_;
};

/* Allocates an object's lock; MemoryError "Unable to allocate lock" on
   failure. */
inline TalThread_type_lock allocate() {
    TalThread_type_lock lock = TalThread_allocate_lock();
    if (lock == nullptr) TalErr_SetString(TalExc_MemoryError, "Unable to allocate lock");
    return lock;
}

}  // namespace streamlock

#endif
