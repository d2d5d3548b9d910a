/* What the digest modules over the hash kit share (_md5, _sha1, _sha2,
   _sha3, _blake2, _hmac): input acceptance, the data/string rule of the
   constructors, the per-object mutex and its arming, and the feed that
   splits large inputs into the kit's 32-bit lengths; and the object code
   over one kit algorithm (new, copy, digest, update, constructor, dealloc)
   with the one-type module of _md5 and _sha1. Header-only; each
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
template <typename State> struct Record {
    TalObject_HEAD
    uint8_t mutex_armed;
    TalMutex mutex;
    State *hash_state;
};

inline void mutex_take(TalMutex *m) {
    uint8_t expected = 0;
    if (!__atomic_compare_exchange_n(&m->_bits, &expected, (uint8_t)1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        TalMutex_Lock(m);
}

inline void mutex_give(TalMutex *m) {
    uint8_t expected = 1;
    if (!__atomic_compare_exchange_n(&m->_bits, &expected, (uint8_t)0, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED))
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
template <typename Update> void feed_chunks(const uint8_t *p, Tal_ssize_t len, Update update) {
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
template <typename Update> void feed_new_object(const View &view, Update update) {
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

/* The object code over a kit algorithm. Kit supplies State, update,
   digest, copy (and destroy, for dealloc) over the kit's calls, and
   kFinish, the size of its finished state; Obj is any record holding
   mutex_armed, mutex and hash_state. */

/* A new object of type with no state yet, tracked and not armed. */
template <typename Obj> Obj *new_object(TalTypeObject *type) {
    Obj *self = TalObject_GC_New(Obj, type);
    if (self == nullptr) return nullptr;
    self->mutex_armed = 0;
    self->mutex = TalMutex{0};
    self->hash_state = nullptr;
    TalObject_GC_Track(self);
    return self;
}

template <typename Kit, typename Obj> auto updater(Obj *self) {
    return [self](const uint8_t *p, uint32_t n) { Kit::update(self->hash_state, p, n); };
}

/* Gives copy (fresh from new_object, or null) self's state; the copy, or
   null with the error set. */
template <typename Kit, typename Obj> TalObject *fill_copy(Obj *self, Obj *copy) {
    if (copy == nullptr) return nullptr;
    {
        HoldIfArmed hold(self->mutex_armed, &self->mutex);
        copy->hash_state = Kit::copy(self->hash_state);
    }
    if (copy->hash_state == nullptr) {
        Tal_DECREF(copy);
        return TalErr_NoMemory();
    }
    return (TalObject *)copy;
}

/* The first len bytes of the finished state, as bytes or as hexadecimal
   text. */
template <typename Kit, typename Obj> TalObject *digest_of(Obj *self, Tal_ssize_t len, bool hex) {
    uint8_t out[Kit::kFinish];
    {
        HoldIfArmed hold(self->mutex_armed, &self->mutex);
        Kit::digest(self->hash_state, out);
    }
    return hex ? hex_of(out, len) : TalBytes_FromStringAndSize((const char *)out, len);
}

/* The update method: obj's bytes into the object's state. */
template <typename Kit, typename Obj> TalObject *update_method(Obj *self, TalObject *obj) {
    View view;
    if (view.accept(obj) < 0) return nullptr;
    update_object(self->mutex_armed, self->mutex, view, updater<Kit>(self));
    Tal_RETURN_NONE;
}

/* A module-level constructor: the data/string rule and the input's view
   first, then the object of type, which init gives its state (0, or -1
   when out of memory), then the input. */
template <typename Kit, typename Obj, typename Init>
TalObject *construct(TalTypeObject *type, TalObject *data, TalObject *string, Init init) {
    TalObject *input;
    if (resolve_input(data, string, &input) < 0) return nullptr;
    View view;
    if (input != nullptr && view.accept(input) < 0) return nullptr;
    Obj *self = new_object<Obj>(type);
    if (self == nullptr) return nullptr;
    if (init(self) < 0) {
        Tal_DECREF(self);
        return TalErr_NoMemory();
    }
    if (view.held()) feed_new_object(view, updater<Kit>(self));
    return (TalObject *)self;
}

template <typename Kit, typename Obj> void dealloc(TalObject *op) {
    Obj *self = (Obj *)op;
    TalTypeObject *type = Tal_TYPE(op);
    TalObject_GC_UnTrack(op);
    if (self->hash_state != nullptr) Kit::destroy(self->hash_state);
    TalObject_GC_Del(op);
    Tal_DECREF(type);
}

/* The module of one fixed-size algorithm (_md5, _sha1): one type in its
   state, the getters of Kit::kName, kBlockSize and kDigestSize. */
struct OneTypeState {
    TalTypeObject *type;
};

inline OneTypeState *one_type_state(TalObject *module) { return (OneTypeState *)TalModule_GetState(module); }

template <typename Kit> TalObject *get_fixed_block_size(TalObject *, void *) {
    return TalLong_FromLong(Kit::kBlockSize);
}

template <typename Kit> TalObject *get_fixed_name(TalObject *, void *) {
    return TalUnicode_FromString(Kit::kName);
}

template <typename Kit> TalObject *get_fixed_digest_size(TalObject *, void *) {
    return TalLong_FromLong(Kit::kDigestSize);
}

template <typename Kit>
TalGetSetDef fixed_getset[] = {
    {"block_size", get_fixed_block_size<Kit>, nullptr, nullptr, nullptr},
    {"name", get_fixed_name<Kit>, nullptr, nullptr, nullptr},
    {"digest_size", get_fixed_digest_size<Kit>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

/* Makes the module's one type from spec and adds it as attr. */
inline int one_type_exec(TalObject *m, TalType_Spec *spec, const char *attr) {
    OneTypeState *state = one_type_state(m);
    state->type = (TalTypeObject *)TalType_FromModuleAndSpec(m, spec, nullptr);
    if (TalModule_AddObjectRef(m, attr, (TalObject *)state->type) < 0) return -1;
    if (TalModule_AddIntConstant(m, "_GIL_MINSIZE", kGilMinSize) < 0) return -1;
    return 0;
}

inline int one_type_traverse(TalObject *m, visitproc visit, void *arg) {
    Tal_VISIT(one_type_state(m)->type);
    return 0;
}

inline int one_type_clear(TalObject *m) {
    Tal_CLEAR(one_type_state(m)->type);
    return 0;
}

inline void one_type_free(void *m) { one_type_clear((TalObject *)m); }

/* The module slots every digest module shares. */
template <int (*Exec)(TalObject *)>
TalModuleDef_Slot module_slots[] = {
    {Tal_mod_exec, (void *)Exec},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

}  // namespace digestobj

#endif
