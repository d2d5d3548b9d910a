/* The _hmac module: HMAC (RFC 2104) over the hash kit, without OpenSSL.
   A streaming HMAC object (made by new() and copy()), a one-shot function
   chosen by algorithm name (compute_digest) and one one-shot function per
   algorithm. Names are looked up in a runtime hashtable filled from a
   fixed table of twelve algorithms, first exactly, then in lower case.
   Input rules and locking follow the kit digests (include/digest_object.h),
   except that a short update of an armed object keeps the runtime lock
   while it holds the mutex. Built by Modules/cmake/_hmac.cmake; argument
   parsers in clinic/_hmacmodule.cpp.h. */
#include "Tal.h"
#include "talhashtable.h"

#include <cstring>

#include "digest_object.h"
#include "hashkit.h"

namespace {

using KitOneShot = hashkit::Status (*)(uint8_t *out, const uint8_t *key, uint32_t key_len, const uint8_t *msg,
                                       uint32_t msg_len);
using ModuleOneShot = TalObject *(*)(TalObject *module, TalObject *key, TalObject *msg);

/* One algorithm. The template is read-only; the hashtable holds heap
   copies, each entered under its name and its alias. */
struct HmacAlgorithm {
    const char *name;
    uint32_t kind; /* UINT32_MAX ends the template */
    uint32_t block_size;
    uint32_t digest_size;
    KitOneShot kit_one_shot;
    ModuleOneShot module_one_shot;
    TalObject *display_name;
    const char *alias;
    uint64_t refcount;
};

struct HmacState {
    _Tal_hashtable_t *algorithms;
    TalObject *unknown_hash_error;
    TalTypeObject *hmac_type;
    TalObject *str_lower;
};

struct HmacObject {
    TalObject_HEAD
    uint8_t mutex_armed;
    TalMutex mutex;
    TalObject *display_name;
    uint32_t kind;
    uint32_t block_size;
    uint32_t digest_size;
    KitOneShot kit_one_shot;
    ModuleOneShot module_one_shot;
    hashkit::Hmac *state;
};

HmacState *hmac_state_of(TalObject *module) { return (HmacState *)TalModule_GetState(module); }

/* Raises the exception of a kit status with the runtime lock ensured, so
   it may run on a path that released it. */
void raise_hacl_error(int code) {
    TalGILState_STATE gil = TalGILState_Ensure();
    switch (code) {
    case hashkit::kInvalidAlgorithm:
        TalErr_SetString(TalExc_ValueError, "invalid HACL* algorithm");
        break;
    case hashkit::kInvalidLength:
        TalErr_SetString(TalExc_ValueError, "invalid length");
        break;
    case hashkit::kMaxLengthExceeded:
        TalErr_SetString(TalExc_OverflowError, "maximum length exceeded");
        break;
    case hashkit::kOutOfMemory:
        TalErr_NoMemory();
        break;
    default:
        TalErr_Format(TalExc_RuntimeError, "HACL* internal routine failed with error code: %u", (unsigned)code);
        break;
    }
    TalGILState_Release(gil);
}

/* A key or message view: the digest input rules, then the length limit
   (what names it in the message), 0 for none. */
int accept_limited(digestobj::View &view, TalObject *obj, const char *what) {
    if (view.accept(obj) < 0) return -1;
    if (what != nullptr && (uint64_t)view.len() > digestobj::kMaxFeed) {
        view.release();
        TalErr_Format(TalExc_OverflowError, "%s length exceeds %u", what, (unsigned)digestobj::kMaxFeed);
        return -1;
    }
    return 0;
}

/* The one-shot HMAC of an algorithm, as the compute_* functions do it. */
TalObject *one_shot(KitOneShot kit, uint32_t digest_size, TalObject *key, TalObject *msg) {
    digestobj::View key_view, msg_view;
    if (accept_limited(key_view, key, "key") < 0) return nullptr;
    if (accept_limited(msg_view, msg, "message") < 0) return nullptr;
    uint8_t out[64];
    hashkit::Status status =
        kit(out, key_view.data(), (uint32_t)key_view.len(), msg_view.data(), (uint32_t)msg_view.len());
    if (status != hashkit::kOk) {
        raise_hacl_error(status);
        return nullptr;
    }
    return TalBytes_FromStringAndSize((const char *)out, digest_size);
}

#define HMAC_ONE_SHOT(fn, kit, size) \
    TalObject *fn(TalObject *, TalObject *key, TalObject *msg) { return one_shot(kit, size, key, msg); }

HMAC_ONE_SHOT(one_shot_md5, hashkit::hmac_md5, 16)
HMAC_ONE_SHOT(one_shot_sha1, hashkit::hmac_sha1, 20)
HMAC_ONE_SHOT(one_shot_sha224, hashkit::hmac_sha224, 28)
HMAC_ONE_SHOT(one_shot_sha256, hashkit::hmac_sha256, 32)
HMAC_ONE_SHOT(one_shot_sha384, hashkit::hmac_sha384, 48)
HMAC_ONE_SHOT(one_shot_sha512, hashkit::hmac_sha512, 64)
HMAC_ONE_SHOT(one_shot_sha3_224, hashkit::hmac_sha3_224, 28)
HMAC_ONE_SHOT(one_shot_sha3_256, hashkit::hmac_sha3_256, 32)
HMAC_ONE_SHOT(one_shot_sha3_384, hashkit::hmac_sha3_384, 48)
HMAC_ONE_SHOT(one_shot_sha3_512, hashkit::hmac_sha3_512, 64)
HMAC_ONE_SHOT(one_shot_blake2s, hashkit::hmac_blake2s, 32)
HMAC_ONE_SHOT(one_shot_blake2b, hashkit::hmac_blake2b, 64)

#undef HMAC_ONE_SHOT

const HmacAlgorithm hmac_algorithm_table[] = {
    {"md5", hashkit::kHmacMd5, 64, 16, hashkit::hmac_md5, one_shot_md5, nullptr, nullptr, 0},
    {"sha1", hashkit::kHmacSha1, 64, 20, hashkit::hmac_sha1, one_shot_sha1, nullptr, nullptr, 0},
    {"sha2_224", hashkit::kHmacSha224, 64, 28, hashkit::hmac_sha224, one_shot_sha224, nullptr, "sha224", 0},
    {"sha2_256", hashkit::kHmacSha256, 64, 32, hashkit::hmac_sha256, one_shot_sha256, nullptr, "sha256", 0},
    {"sha2_384", hashkit::kHmacSha384, 128, 48, hashkit::hmac_sha384, one_shot_sha384, nullptr, "sha384", 0},
    {"sha2_512", hashkit::kHmacSha512, 128, 64, hashkit::hmac_sha512, one_shot_sha512, nullptr, "sha512", 0},
    {"sha3_224", hashkit::kHmacSha3_224, 144, 28, hashkit::hmac_sha3_224, one_shot_sha3_224, nullptr, nullptr, 0},
    {"sha3_256", hashkit::kHmacSha3_256, 136, 32, hashkit::hmac_sha3_256, one_shot_sha3_256, nullptr, nullptr, 0},
    {"sha3_384", hashkit::kHmacSha3_384, 104, 48, hashkit::hmac_sha3_384, one_shot_sha3_384, nullptr, nullptr, 0},
    {"sha3_512", hashkit::kHmacSha3_512, 72, 64, hashkit::hmac_sha3_512, one_shot_sha3_512, nullptr, nullptr, 0},
    {"blake2s_32", hashkit::kHmacBlake2s, 64, 32, hashkit::hmac_blake2s, one_shot_blake2s, nullptr, "blake2s", 0},
    {"blake2b_32", hashkit::kHmacBlake2b, 128, 64, hashkit::hmac_blake2b, one_shot_blake2b, nullptr, "blake2b", 0},
    {nullptr, UINT32_MAX, 0, 0, nullptr, nullptr, nullptr, nullptr, 0},
};

/* ---- the name hashtable ---------------------------------------------- */

Tal_uhash_t name_hash(const void *key) {
    return (Tal_uhash_t)Tal_HashBuffer(key, (Tal_ssize_t)strlen((const char *)key));
}

int name_equal(const void *a, const void *b) { return strcmp((const char *)a, (const char *)b) == 0; }

void release_record(HmacAlgorithm *record) {
    Tal_XDECREF(record->display_name);
    TalMem_Free(record);
}

/* Each key entered for a record holds one count. */
void drop_record_key(void *value) {
    HmacAlgorithm *record = (HmacAlgorithm *)value;
    if (--record->refcount == 0) release_record(record);
}

/* Enters record under key unless the key is taken; -1 when memory runs out. */
int enter_record(_Tal_hashtable_t *table, const char *key, HmacAlgorithm *record) {
    if (_Tal_hashtable_get(table, key) != nullptr) return 0;
    if (_Tal_hashtable_set(table, key, record) < 0) return -1;
    record->refcount++;
    return 0;
}

_Tal_hashtable_t *build_name_table() {
    _Tal_hashtable_t *table = _Tal_hashtable_new_full(name_hash, name_equal, nullptr, drop_record_key, nullptr);
    if (table == nullptr) {
        TalErr_NoMemory();
        return nullptr;
    }
    for (const HmacAlgorithm *t = hmac_algorithm_table; t->name != nullptr; t++) {
        HmacAlgorithm *record = (HmacAlgorithm *)TalMem_Malloc(sizeof(HmacAlgorithm));
        if (record == nullptr) {
            TalErr_NoMemory();
            _Tal_hashtable_destroy(table);
            return nullptr;
        }
        *record = *t;
        record->refcount = 0;
        record->display_name = nullptr;
        bool failed = enter_record(table, record->name, record) < 0 ||
                      (record->alias != nullptr && enter_record(table, record->alias, record) < 0);
        if (!failed) {
            record->display_name = TalUnicode_FromString(record->alias != nullptr ? record->alias : record->name);
            if (record->display_name == nullptr) {
                _Tal_hashtable_destroy(table); /* releases record with its keys */
                return nullptr;
            }
            continue;
        }
        TalErr_NoMemory();
        /* The record may already hold a key: the table releases it then. */
        if (record->refcount == 0) release_record(record);
        _Tal_hashtable_destroy(table);
        return nullptr;
    }
    return table;
}

/* The record of digestmod: a str, looked up as it is and then in lower
   case. NULL with UnknownHashError (or the error of the retry). */
const HmacAlgorithm *find_hmac_algorithm(TalObject *module, TalObject *digestmod) {
    HmacState *state = hmac_state_of(module);
    if (!TalUnicode_Check(digestmod)) {
        TalErr_Format(state->unknown_hash_error, "unsupported hash type: %R", digestmod);
        return nullptr;
    }
    const char *name = TalUnicode_AsUTF8(digestmod);
    if (name == nullptr) return nullptr;
    auto *record = (const HmacAlgorithm *)_Tal_hashtable_get(state->algorithms, name);
    if (record != nullptr) return record;
    TalObject *args[1] = {digestmod};
    TalObject *lower =
        TalObject_VectorcallMethod(state->str_lower, args, 1 | TAL_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (lower == nullptr) return nullptr;
    const char *lower_name = TalUnicode_AsUTF8(lower);
    if (lower_name == nullptr) {
        Tal_DECREF(lower);
        return nullptr;
    }
    record = (const HmacAlgorithm *)_Tal_hashtable_get(state->algorithms, lower_name);
    Tal_DECREF(lower);
    if (record == nullptr) TalErr_Format(state->unknown_hash_error, "unsupported hash type: %R", digestmod);
    return record;
}

HmacObject *hmac_alloc(TalTypeObject *type) {
    HmacObject *self = TalObject_GC_New(HmacObject, type);
    if (self == nullptr) return nullptr;
    self->mutex_armed = 0;
    self->mutex = TalMutex{0};
    self->display_name = nullptr;
    self->state = nullptr;
    return self;
}

void hmac_feed(hashkit::Hmac *state, const digestobj::View &view) {
    digestobj::feed_chunks(view.data(), view.len(),
                           [state](const uint8_t *p, uint32_t n) { hashkit::hmac_update(state, p, n); });
}

}  // namespace

/*[parser declaration]
module _hmac
class _hmac.HMAC "HmacObject *" ""
[end of parser declaration]*/

#include "clinic/_hmacmodule.cpp.h"

/*[parser declaration]
_hmac.new
    key: object
    msg: object(c_default="NULL") = None
    digestmod: object(c_default="NULL") = None
Return a new HMAC object.
[end of parser declaration]*/
static TalObject *_hmac_new_impl(TalObject *module, TalObject *keyobj, TalObject *msgobj, TalObject *digestmod) {
    if (digestmod == nullptr) {
        TalErr_SetString(TalExc_TypeError, "new() missing 1 required argument 'digestmod'");
        return nullptr;
    }
    const HmacAlgorithm *record = find_hmac_algorithm(module, digestmod);
    if (record == nullptr) return nullptr;
    HmacObject *self = hmac_alloc(hmac_state_of(module)->hmac_type);
    if (self == nullptr) return nullptr;
    self->display_name = Tal_NewRef(record->display_name);
    self->kind = record->kind;
    self->block_size = record->block_size;
    self->digest_size = record->digest_size;
    self->kit_one_shot = record->kit_one_shot;
    self->module_one_shot = record->module_one_shot;
    {
        digestobj::View key;
        if (accept_limited(key, keyobj, "key") < 0) {
            Tal_DECREF(self);
            return nullptr;
        }
        hashkit::Status status =
            hashkit::hmac_create((uint8_t)self->kind, key.data(), (uint32_t)key.len(), &self->state);
        if (status != hashkit::kOk) {
            self->state = nullptr;
            raise_hacl_error(status);
            Tal_DECREF(self);
            return nullptr;
        }
    }
    if (msgobj != nullptr && msgobj != Tal_None) {
        digestobj::View msg;
        if (msg.accept(msgobj) < 0) {
            Tal_DECREF(self);
            return nullptr;
        }
        if (msg.len() > 0 && msg.len() < digestobj::kGilMinSize) {
            hmac_feed(self->state, msg);
        } else if (msg.len() > 0) {
            Tal_BEGIN_ALLOW_THREADS
            hmac_feed(self->state, msg);
            Tal_END_ALLOW_THREADS
        }
    }
    TalObject_GC_Track(self);
    return (TalObject *)self;
}

/*[parser declaration]
_hmac.HMAC.copy
    cls: defining_class
Return a copy ("clone") of the HMAC object.
[end of parser declaration]*/
static TalObject *_hmac_HMAC_copy_impl(HmacObject *self, TalTypeObject *cls) {
    HmacState *state = (HmacState *)TalType_GetModuleState(cls);
    HmacObject *copy = hmac_alloc(state->hmac_type);
    if (copy == nullptr) return nullptr;
    {
        digestobj::HoldIfArmed hold(self->mutex_armed, &self->mutex);
        copy->display_name = Tal_NewRef(self->display_name);
        copy->kind = self->kind;
        copy->block_size = self->block_size;
        copy->digest_size = self->digest_size;
        copy->kit_one_shot = self->kit_one_shot;
        copy->module_one_shot = self->module_one_shot;
        copy->state = hashkit::hmac_copy(self->state);
    }
    if (copy->state == nullptr) {
        Tal_DECREF(copy);
        return TalErr_NoMemory();
    }
    TalObject_GC_Track(copy);
    return (TalObject *)copy;
}

/*[parser declaration]
_hmac.HMAC.update
    msg: object
Update the HMAC object with the given message.
[end of parser declaration]*/
static TalObject *_hmac_HMAC_update_impl(HmacObject *self, TalObject *msg) {
    digestobj::View view;
    if (view.accept(msg) < 0) return nullptr;
    if (view.len() == 0) Tal_RETURN_NONE;
    if (view.len() < digestobj::kGilMinSize) {
        digestobj::HoldIfArmed hold(self->mutex_armed, &self->mutex);
        hmac_feed(self->state, view);
        Tal_RETURN_NONE;
    }
    self->mutex_armed = 1;
    Tal_BEGIN_ALLOW_THREADS
    digestobj::mutex_take(&self->mutex);
    hmac_feed(self->state, view);
    digestobj::mutex_give(&self->mutex);
    Tal_END_ALLOW_THREADS
    Tal_RETURN_NONE;
}

namespace {

/* The digest into out; -1 with the kit's error raised. */
int hmac_finish(HmacObject *self, uint8_t out[64]) {
    hashkit::Status status;
    {
        digestobj::HoldIfArmed hold(self->mutex_armed, &self->mutex);
        status = hashkit::hmac_digest(self->state, out);
    }
    if (status == hashkit::kOk) return 0;
    raise_hacl_error(status);
    return -1;
}

}  // namespace

/*[parser declaration]
_hmac.HMAC.digest
Return the digest of the bytes passed to the update() method so far.

This method may raise a MemoryError.
[end of parser declaration]*/
static TalObject *_hmac_HMAC_digest_impl(HmacObject *self) {
    uint8_t out[64];
    if (hmac_finish(self, out) < 0) return nullptr;
    return TalBytes_FromStringAndSize((const char *)out, self->digest_size);
}

/*[parser declaration]
_hmac.HMAC.hexdigest
Return hexadecimal digest of the bytes passed to the update() method so far.

This may be used to exchange the value safely in email or other non-binary
environments.

This method may raise a MemoryError.
[end of parser declaration]*/
static TalObject *_hmac_HMAC_hexdigest_impl(HmacObject *self) {
    uint8_t out[64];
    if (hmac_finish(self, out) < 0) return nullptr;
    return _Tal_strhex((const char *)out, self->digest_size);
}

/*[parser declaration]
_hmac.compute_digest
    key: object
    msg: object
    digest: object
Compute the digest of msg with key under the named algorithm.
[end of parser declaration]*/
static TalObject *_hmac_compute_digest_impl(TalObject *module, TalObject *key, TalObject *msg, TalObject *digest) {
    const HmacAlgorithm *record = find_hmac_algorithm(module, digest);
    if (record == nullptr) return nullptr;
    return record->module_one_shot(module, key, msg);
}

/*[parser declaration]
_hmac.compute_md5
    key: object
    msg: object
    /
Compute the HMAC-MD5 of msg with key.
[end of parser declaration]*/
static TalObject *_hmac_compute_md5_impl(TalObject *module, TalObject *key, TalObject *msg) {
    return one_shot_md5(module, key, msg);
}

/*[parser declaration]
_hmac.compute_sha1 = _hmac.compute_md5
Compute the HMAC-SHA1 of msg with key.
[end of parser declaration]*/
static TalObject *_hmac_compute_sha1_impl(TalObject *module, TalObject *key, TalObject *msg) {
    return one_shot_sha1(module, key, msg);
}

/*[parser declaration]
_hmac.compute_sha224 = _hmac.compute_md5
Compute the HMAC-SHA224 of msg with key.
[end of parser declaration]*/
static TalObject *_hmac_compute_sha224_impl(TalObject *module, TalObject *key, TalObject *msg) {
    return one_shot_sha224(module, key, msg);
}

/*[parser declaration]
_hmac.compute_sha256 = _hmac.compute_md5
Compute the HMAC-SHA256 of msg with key.
[end of parser declaration]*/
static TalObject *_hmac_compute_sha256_impl(TalObject *module, TalObject *key, TalObject *msg) {
    return one_shot_sha256(module, key, msg);
}

/*[parser declaration]
_hmac.compute_sha384 = _hmac.compute_md5
Compute the HMAC-SHA384 of msg with key.
[end of parser declaration]*/
static TalObject *_hmac_compute_sha384_impl(TalObject *module, TalObject *key, TalObject *msg) {
    return one_shot_sha384(module, key, msg);
}

/*[parser declaration]
_hmac.compute_sha512 = _hmac.compute_md5
Compute the HMAC-SHA512 of msg with key.
[end of parser declaration]*/
static TalObject *_hmac_compute_sha512_impl(TalObject *module, TalObject *key, TalObject *msg) {
    return one_shot_sha512(module, key, msg);
}

/*[parser declaration]
_hmac.compute_sha3_224 = _hmac.compute_md5
Compute the HMAC-SHA3-224 of msg with key.
[end of parser declaration]*/
static TalObject *_hmac_compute_sha3_224_impl(TalObject *module, TalObject *key, TalObject *msg) {
    return one_shot_sha3_224(module, key, msg);
}

/*[parser declaration]
_hmac.compute_sha3_256 = _hmac.compute_md5
Compute the HMAC-SHA3-256 of msg with key.
[end of parser declaration]*/
static TalObject *_hmac_compute_sha3_256_impl(TalObject *module, TalObject *key, TalObject *msg) {
    return one_shot_sha3_256(module, key, msg);
}

/*[parser declaration]
_hmac.compute_sha3_384 = _hmac.compute_md5
Compute the HMAC-SHA3-384 of msg with key.
[end of parser declaration]*/
static TalObject *_hmac_compute_sha3_384_impl(TalObject *module, TalObject *key, TalObject *msg) {
    return one_shot_sha3_384(module, key, msg);
}

/*[parser declaration]
_hmac.compute_sha3_512 = _hmac.compute_md5
Compute the HMAC-SHA3-512 of msg with key.
[end of parser declaration]*/
static TalObject *_hmac_compute_sha3_512_impl(TalObject *module, TalObject *key, TalObject *msg) {
    return one_shot_sha3_512(module, key, msg);
}

/*[parser declaration]
_hmac.compute_blake2s_32 = _hmac.compute_md5
Compute the HMAC-BLAKE2S-32 of msg with key.
[end of parser declaration]*/
static TalObject *_hmac_compute_blake2s_32_impl(TalObject *module, TalObject *key, TalObject *msg) {
    return one_shot_blake2s(module, key, msg);
}

/*[parser declaration]
_hmac.compute_blake2b_32 = _hmac.compute_md5
Compute the HMAC-BLAKE2B-32 of msg with key.
[end of parser declaration]*/
static TalObject *_hmac_compute_blake2b_32_impl(TalObject *module, TalObject *key, TalObject *msg) {
    return one_shot_blake2b(module, key, msg);
}

namespace {

HmacObject *as_hmac(TalObject *op) { return (HmacObject *)op; }

TalObject *hmac_get_name(TalObject *op, void *) {
    return TalUnicode_FromFormat("hmac-%U", as_hmac(op)->display_name);
}
TalObject *hmac_get_block_size(TalObject *op, void *) { return TalLong_FromUInt32(as_hmac(op)->block_size); }
TalObject *hmac_get_digest_size(TalObject *op, void *) { return TalLong_FromUInt32(as_hmac(op)->digest_size); }

TalObject *hmac_repr(TalObject *op) {
    return TalUnicode_FromFormat("<%U HMAC object @ %p>", as_hmac(op)->display_name, op);
}

int hmac_clear(TalObject *op) {
    HmacObject *self = as_hmac(op);
    Tal_CLEAR(self->display_name);
    if (self->state != nullptr) {
        hashkit::hmac_free(self->state);
        self->state = nullptr;
    }
    return 0;
}

void hmac_dealloc(TalObject *op) {
    TalTypeObject *type = Tal_TYPE(op);
    TalObject_GC_UnTrack(op);
    hmac_clear(op);
    type->tp_free(op);
    Tal_DECREF(type);
}

// clang-format off
TalMethodDef hmac_methods[] = {
    _HMAC_HMAC_COPY_METHODDEF
    _HMAC_HMAC_UPDATE_METHODDEF
    _HMAC_HMAC_DIGEST_METHODDEF
    _HMAC_HMAC_HEXDIGEST_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

TalGetSetDef hmac_getset[] = {
    {"name", hmac_get_name, nullptr, nullptr, nullptr},
    {"block_size", hmac_get_block_size, nullptr, nullptr, nullptr},
    {"digest_size", hmac_get_digest_size, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

TalType_Slot hmac_type_slots[] = {
    {Tal_tp_repr, (void *)hmac_repr},
    {Tal_tp_methods, hmac_methods},
    {Tal_tp_getset, hmac_getset},
    {Tal_tp_clear, (void *)hmac_clear},
    {Tal_tp_dealloc, (void *)hmac_dealloc},
    {Tal_tp_traverse, (void *)digestobj::traverse_type},
    {0, nullptr},
};

TalType_Spec hmac_type_spec = {
    "_hmac.HMAC",
    sizeof(HmacObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_IMMUTABLETYPE | Tal_TPFLAGS_DISALLOW_INSTANTIATION | Tal_TPFLAGS_HAVE_GC,
    hmac_type_slots,
};

// clang-format off
TalMethodDef hmac_functions[] = {
    _HMAC_NEW_METHODDEF
    _HMAC_COMPUTE_DIGEST_METHODDEF
    _HMAC_COMPUTE_MD5_METHODDEF
    _HMAC_COMPUTE_SHA1_METHODDEF
    _HMAC_COMPUTE_SHA224_METHODDEF
    _HMAC_COMPUTE_SHA256_METHODDEF
    _HMAC_COMPUTE_SHA384_METHODDEF
    _HMAC_COMPUTE_SHA512_METHODDEF
    _HMAC_COMPUTE_SHA3_224_METHODDEF
    _HMAC_COMPUTE_SHA3_256_METHODDEF
    _HMAC_COMPUTE_SHA3_384_METHODDEF
    _HMAC_COMPUTE_SHA3_512_METHODDEF
    _HMAC_COMPUTE_BLAKE2S_32_METHODDEF
    _HMAC_COMPUTE_BLAKE2B_32_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

int hmac_exec(TalObject *m) {
    HmacState *state = hmac_state_of(m);
    state->algorithms = build_name_table();
    if (state->algorithms == nullptr) return -1;
    state->unknown_hash_error = TalErr_NewException("_hmac.UnknownHashError", TalExc_ValueError, nullptr);
    if (TalModule_AddObjectRef(m, "UnknownHashError", state->unknown_hash_error) < 0) return -1;
    state->hmac_type = (TalTypeObject *)TalType_FromModuleAndSpec(m, &hmac_type_spec, nullptr);
    if (state->hmac_type == nullptr || TalModule_AddType(m, state->hmac_type) < 0) return -1;
    state->str_lower = TalUnicode_FromString("lower");
    if (state->str_lower == nullptr) return -1;
    return TalModule_AddIntConstant(m, "_GIL_MINSIZE", digestobj::kGilMinSize);
}

int hmac_module_traverse(TalObject *m, visitproc visit, void *arg) {
    HmacState *state = hmac_state_of(m);
    Tal_VISIT(state->unknown_hash_error);
    Tal_VISIT(state->hmac_type);
    Tal_VISIT(state->str_lower);
    return 0;
}

int hmac_module_clear(TalObject *m) {
    HmacState *state = hmac_state_of(m);
    if (state->algorithms != nullptr) {
        _Tal_hashtable_destroy(state->algorithms);
        state->algorithms = nullptr;
    }
    Tal_CLEAR(state->unknown_hash_error);
    Tal_CLEAR(state->hmac_type);
    Tal_CLEAR(state->str_lower);
    return 0;
}

void hmac_module_free(void *m) { hmac_module_clear((TalObject *)m); }

TalModuleDef_Slot hmac_module_slots[] = {
    {Tal_mod_exec, (void *)hmac_exec},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

TalModuleDef hmac_module = {
    TalModuleDef_HEAD_INIT, "_hmac",           nullptr,
    sizeof(HmacState),      hmac_functions,    hmac_module_slots,
    hmac_module_traverse,   hmac_module_clear, hmac_module_free,
};

}  // namespace

TAL_MODINIT_FUNC TalInit__hmac(void) { return TalModuleDef_Init(&hmac_module); }
