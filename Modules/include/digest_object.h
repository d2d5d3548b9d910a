/* What the digest modules over the hash kit share (_md5, _sha1, _sha2,
   _sha3, _blake2, _hmac): input acceptance, the data/string rule of the
   constructors, the per-object mutex and its arming, and the feed that
   splits large inputs into the kit's 32-bit lengths. Header-only; each
   module compiles its own copy.

   Locking: an object is armed by its first update of _GIL_MINSIZE bytes or
   more. An armed update releases the runtime lock, then takes the object's
   one-byte mutex; digest, hexdigest and copy of an armed object take the
   mutex with the runtime lock held. An unarmed object never touches its
   mutex, so small inputs cost no atomic operation. */
#ifndef TAL_DIGEST_OBJECT_H
#define TAL_DIGEST_OBJECT_H

#include "Tal.h"

#include <cstdint>

namespace digestobj {

constexpr Tal_ssize_t kGilMinSize = 2048;
constexpr uint64_t kMaxFeed = 0xFFFFFFFFu; /* the kit takes 32-bit lengths */

/* The record of the _md5 and _sha1 objects. */
template <typename State>
struct Record {
    TalObject_HEAD
    uint8_t mutex_armed;
    TalMutex mutex;
    State *hash_state;
};

inline void mutex_take(TalMutex *m) {
    uint8_t expected = 0;
    if (!__atomic_compare_exchange_n(&m->_bits, &expected, (uint8_t)1, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED))
        TalMutex_Lock(m);
}

inline void mutex_give(TalMutex *m) {
    uint8_t expected = 1;
    if (!__atomic_compare_exchange_n(&m->_bits, &expected, (uint8_t)0, false, __ATOMIC_RELEASE,
                                     __ATOMIC_RELAXED))
        TalMutex_Unlock(m); /* there are waiters */
}

/* Holds the object's mutex for the guard's lifetime when it is armed. */
class HoldIfArmed {
public:
    HoldIfArmed(uint8_t armed, TalMutex *m) : m_(armed ? m : nullptr) {
        if (m_ != nullptr) mutex_take(m_);
    }
    ~HoldIfArmed() {
        if (m_ != nullptr) mutex_give(m_);
    }
    HoldIfArmed(const HoldIfArmed &) = delete;
    HoldIfArmed &operator=(const HoldIfArmed &) = delete;

private:
    TalMutex *m_;
};

/* A simple buffer view released at the end of its scope. */
class View {
public:
    View() = default;
    ~View() { release(); }
    View(const View &) = delete;
    View &operator=(const View &) = delete;
    void release() {
        if (held_) TalBuffer_Release(&buf_);
        held_ = false;
    }
    bool held() const { return held_; }
    const uint8_t *data() const { return (const uint8_t *)buf_.buf; }
    Tal_ssize_t len() const { return buf_.len; }

    /* Takes the view of a digest input: no str, the buffer protocol, one
       dimension. 0, or -1 with the error set and no view held. */
    int accept(TalObject *obj) {
        if (TalUnicode_Check(obj)) {
            TalErr_SetString(TalExc_TypeError, "Strings must be encoded before hashing");
            return -1;
        }
        if (!TalObject_CheckBuffer(obj)) {
            TalErr_SetString(TalExc_TypeError, "object supporting the buffer API required");
            return -1;
        }
        if (TalObject_GetBuffer(obj, &buf_, TalBUF_SIMPLE) < 0) return -1;
        held_ = true;
        if (buf_.ndim > 1) {
            release();
            TalErr_SetString(TalExc_BufferError, "Buffer must be single dimension");
            return -1;
        }
        return 0;
    }

private:
    Tal_buffer buf_{};
    bool held_ = false;
};

/* The constructors' data/string rule: 1 with *input set, 0 for no input,
   -1 with TypeError when both are given. */
inline int resolve_input(TalObject *data, TalObject *string, TalObject **input) {
    *input = nullptr;
    if (data != nullptr && string != nullptr) {
        TalErr_SetString(TalExc_TypeError,
                         "'data' and 'string' are mutually exclusive and support for 'string' keyword "
                         "parameter is slated for removal in a future version.");
        return -1;
    }
    *input = data != nullptr ? data : string;
    return *input != nullptr ? 1 : 0;
}

/* Feeds len bytes through update(pointer, uint32_t length) in the fewest
   calls the 32-bit length allows (a last call of 0 bytes included, as the
   kit takes it). */
template <typename Update>
void feed_chunks(const uint8_t *p, Tal_ssize_t len, Update update) {
    uint64_t left = (uint64_t)len;
    while (left > kMaxFeed) {
        update(p, (uint32_t)kMaxFeed);
        p += kMaxFeed;
        left -= kMaxFeed;
    }
    update(p, (uint32_t)left);
}

/* The update path of an existing object (see the file comment). */
template <typename Update>
void update_object(uint8_t &mutex_armed, TalMutex &mutex, const View &view, Update update) {
    if (!mutex_armed && view.len() < kGilMinSize) {
        feed_chunks(view.data(), view.len(), update);
        return;
    }
    mutex_armed = 1;
    Tal_BEGIN_ALLOW_THREADS
    mutex_take(&mutex);
    feed_chunks(view.data(), view.len(), update);
    mutex_give(&mutex);
    Tal_END_ALLOW_THREADS
}

/* The first input of an object no other thread can see yet: large inputs
   are hashed with the runtime lock released, without the mutex. */
template <typename Update>
void feed_new_object(const View &view, Update update) {
    if (view.len() < kGilMinSize) {
        feed_chunks(view.data(), view.len(), update);
        return;
    }
    Tal_BEGIN_ALLOW_THREADS
    feed_chunks(view.data(), view.len(), update);
    Tal_END_ALLOW_THREADS
}

/* The lowercase hexadecimal text of len bytes. */
inline TalObject *hex_of(const uint8_t *p, Tal_ssize_t len) { return _Tal_strhex((const char *)p, len); }

inline int traverse_type(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(Tal_TYPE(self));
    return 0;
}

}  // namespace digestobj

#endif
