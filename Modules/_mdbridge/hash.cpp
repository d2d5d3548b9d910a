/* The digest objects of _mdbridge: HASH over an EVP digest context, and its
   subclass HASHXOF for the extendable-output digests, whose digest() and
   hexdigest() take an output length. Input rules and the per-object mutex
   follow the hash kit's objects (include/digest_object.h); inputs are fed
   to OpenSSL in pieces of at most INT_MAX bytes. Digests are finished on a
   copy of the context, so an object can go on being updated. Argument
   parsers in clinic/hash.cpp.h. */
#include "mdbridge_internal.h"

using namespace mdbridge;

namespace {

HashObject *as_hash(TalObject *op) { return (HashObject *)op; }

HashObject *new_hash_object(TalTypeObject *type) {
    HashObject *self = (HashObject *)_TalObject_New(type);
    if (self == nullptr) return nullptr;
    self->ctx = nullptr;
    self->mutex_armed = 0;
    self->mutex = TalMutex{0};
    return self;
}

bool digest_update(EVP_MD_CTX *ctx, const digestobj::View &view) {
    return feed_in_chunks(view.data(), view.len(),
                          [ctx](const uint8_t *p, size_t n) { return EVP_DigestUpdate(ctx, p, n) == 1; });
}

/* A new context holding a copy of the object's, taken under the mutex
   when the object is armed. NULL with the error raised. */
MdCtxRef copy_context(HashObject *self) {
    MdCtxRef copy(EVP_MD_CTX_new());
    if (copy == nullptr) {
        TalErr_NoMemory();
        return nullptr;
    }
    int ok;
    {
        digestobj::HoldIfArmed hold(self->mutex_armed, &self->mutex);
        ok = EVP_MD_CTX_copy(copy.get(), self->ctx);
    }
    if (!ok) {
        raise_crypto_error(TalExc_ValueError, "no reason supplied");
        return nullptr;
    }
    return copy;
}

/* The digest of the input so far, of a fixed-size digest. */
TalObject *final_digest(HashObject *self, bool hex) {
    MdCtxRef temporary = copy_context(self);
    if (temporary == nullptr) return nullptr;
    uint8_t out[kMaxDigestSize];
#ifdef TALVO_HAVE_EVP_MD_CTX_GET_SIZE_EX
    int size = EVP_MD_CTX_get_size_ex(temporary.get());
#else
    int size = EVP_MD_CTX_get_size(temporary.get());
#endif
    if (size < 0 || (size_t)size > sizeof out || !EVP_DigestFinal_ex(temporary.get(), out, nullptr))
        return raise_crypto_error(TalExc_ValueError, "no reason supplied");
    return hex ? digestobj::hex_of(out, size) : TalBytes_FromStringAndSize((const char *)out, size);
}

/* length bytes of extendable output, written to out. */
int final_xof(HashObject *self, uint8_t *out, Tal_ssize_t length) {
    MdCtxRef temporary = copy_context(self);
    if (temporary == nullptr) return -1;
    if (!EVP_DigestFinalXOF(temporary.get(), out, (size_t)length)) {
        raise_crypto_error(TalExc_ValueError, "no reason supplied");
        return -1;
    }
    return 0;
}

const EVP_MD *context_digest(HashObject *self) {
    const EVP_MD *md = EVP_MD_CTX_get0_md(self->ctx);
    if (md == nullptr) raise_crypto_error(TalExc_ValueError, "no reason supplied");
    return md;
}

}  // namespace

namespace mdbridge {

TalObject *hash_from_name(TalObject *module, const char *name, TalObject *input, bool usedforsecurity) {
    digestobj::View view;
    if (input != nullptr && view.accept(input) < 0) return nullptr;
    MdRef md(fetch_digest_cached(module, name, !usedforsecurity));
    if (md == nullptr) return nullptr;
    State *state = state_of(module);
    bool xof = (EVP_MD_get_flags(md.get()) & EVP_MD_FLAG_XOF) != 0;
    HashObject *self = new_hash_object(xof ? state->hashxof_type : state->hash_type);
    if (self == nullptr) return nullptr;
    self->ctx = EVP_MD_CTX_new();
    if (self->ctx == nullptr) {
        Tal_DECREF(self);
        return TalErr_NoMemory();
    }
    if (!EVP_DigestInit_ex(self->ctx, md.get(), nullptr)) {
        Tal_DECREF(self);
        return raise_crypto_error(TalExc_ValueError, "no reason supplied");
    }
    if (view.held() && view.len() > 0) {
        /* Nobody else sees the object yet: no mutex, and the object stays
           unarmed. */
        bool ok;
        if (view.len() < kGilMinSize) {
            ok = digest_update(self->ctx, view);
        } else {
            Tal_BEGIN_ALLOW_THREADS
            ok = digest_update(self->ctx, view);
            Tal_END_ALLOW_THREADS
        }
        if (!ok) {
            Tal_DECREF(self);
            return raise_crypto_error(TalExc_ValueError, "no reason supplied");
        }
    }
    return (TalObject *)self;
}

}  // namespace mdbridge

/*[parser declaration]
module _mdbridge
class _mdbridge.HASH "HashObject *" ""
class _mdbridge.HASHXOF "HashObject *" ""
[end of parser declaration]*/

#include "clinic/hash.cpp.h"

/*[parser declaration]
_mdbridge.HASH.update
    obj: object
    /
Update this hash object's state with the provided string.
[end of parser declaration]*/
static TalObject *_mdbridge_HASH_update_impl(HashObject *self, TalObject *obj) {
    digestobj::View view;
    if (view.accept(obj) < 0) return nullptr;
    bool ok = true;
    if (!self->mutex_armed && view.len() < kGilMinSize) {
        if (view.len() > 0) ok = digest_update(self->ctx, view);
    } else {
        self->mutex_armed = 1;
        Tal_BEGIN_ALLOW_THREADS
        digestobj::mutex_take(&self->mutex);
        ok = digest_update(self->ctx, view);
        digestobj::mutex_give(&self->mutex);
        Tal_END_ALLOW_THREADS
    }
    if (!ok) return raise_crypto_error(TalExc_ValueError, "no reason supplied");
    Tal_RETURN_NONE;
}

/*[parser declaration]
_mdbridge.HASH.digest
Return the digest value as a bytes object.
[end of parser declaration]*/
static TalObject *_mdbridge_HASH_digest_impl(HashObject *self) { return final_digest(self, false); }

/*[parser declaration]
_mdbridge.HASH.hexdigest
Return the digest value as a string of hexadecimal digits.
[end of parser declaration]*/
static TalObject *_mdbridge_HASH_hexdigest_impl(HashObject *self) { return final_digest(self, true); }

/*[parser declaration]
_mdbridge.HASH.copy
Return a copy of the hash object.
[end of parser declaration]*/
static TalObject *_mdbridge_HASH_copy_impl(HashObject *self) {
    HashObject *copy = new_hash_object(Tal_TYPE(self));
    if (copy == nullptr) return nullptr;
    copy->ctx = EVP_MD_CTX_new();
    if (copy->ctx == nullptr) {
        Tal_DECREF(copy);
        return TalErr_NoMemory();
    }
    int ok;
    {
        digestobj::HoldIfArmed hold(self->mutex_armed, &self->mutex);
        ok = EVP_MD_CTX_copy(copy->ctx, self->ctx);
    }
    if (!ok) {
        Tal_DECREF(copy);
        return raise_crypto_error(TalExc_ValueError, "no reason supplied");
    }
    return (TalObject *)copy;
}

/*[parser declaration]
_mdbridge.HASHXOF.digest
    length: Tal_ssize_t
Return the digest value as a bytes object.
[end of parser declaration]*/
static TalObject *_mdbridge_HASHXOF_digest_impl(HashObject *self, Tal_ssize_t length) {
    TalObject *out = TalBytes_FromStringAndSize(nullptr, length);
    if (out == nullptr) return nullptr;
    if (final_xof(self, (uint8_t *)TalBytes_AS_STRING(out), length) < 0) {
        Tal_DECREF(out);
        return nullptr;
    }
    return out;
}

/*[parser declaration]
_mdbridge.HASHXOF.hexdigest
    length: Tal_ssize_t
Return the digest value as a string of hexadecimal digits.
[end of parser declaration]*/
static TalObject *_mdbridge_HASHXOF_hexdigest_impl(HashObject *self, Tal_ssize_t length) {
    uint8_t *out = length >= 0 ? (uint8_t *)TalMem_Malloc(length > 0 ? (size_t)length : 1) : nullptr;
    if (out == nullptr) return TalErr_NoMemory();
    TalObject *result = nullptr;
    if (final_xof(self, out, length) == 0) result = digestobj::hex_of(out, length);
    TalMem_Free(out);
    return result;
}

namespace {

TalObject *hash_get_name(TalObject *op, void *) {
    const EVP_MD *md = context_digest(as_hash(op));
    if (md == nullptr) return nullptr;
    return TalUnicode_FromString(name_for_nid(EVP_MD_get_type(md)));
}

TalObject *hash_get_digest_size(TalObject *op, void *) {
#ifdef TALVO_HAVE_EVP_MD_CTX_GET_SIZE_EX
    return TalLong_FromLong(EVP_MD_CTX_get_size_ex(as_hash(op)->ctx));
#else
    return TalLong_FromLong(EVP_MD_CTX_get_size(as_hash(op)->ctx));
#endif
}

TalObject *hash_get_block_size(TalObject *op, void *) {
    const EVP_MD *md = context_digest(as_hash(op));
    if (md == nullptr) return nullptr;
    return TalLong_FromLong(EVP_MD_get_block_size(md));
}

TalObject *hashxof_get_digest_size(TalObject *, void *) { return TalLong_FromLong(0); }

TalObject *hash_repr(TalObject *op) {
    TalObject *name = hash_get_name(op, nullptr);
    if (name == nullptr) return nullptr;
    TalObject *text = TalUnicode_FromFormat("<%U %T object @ %p>", name, op, op);
    Tal_DECREF(name);
    return text;
}

void hash_dealloc(TalObject *op) {
    TalTypeObject *type = Tal_TYPE(op);
    if (as_hash(op)->ctx != nullptr) EVP_MD_CTX_free(as_hash(op)->ctx);
    TalObject_Free(op);
    Tal_DECREF(type);
}

// clang-format off
TalMethodDef hash_methods[] = {
    _MDBRIDGE_HASH_UPDATE_METHODDEF
    _MDBRIDGE_HASH_DIGEST_METHODDEF
    _MDBRIDGE_HASH_HEXDIGEST_METHODDEF
    _MDBRIDGE_HASH_COPY_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

TalGetSetDef hash_getset[] = {
    {"digest_size", hash_get_digest_size, nullptr, nullptr, nullptr},
    {"block_size", hash_get_block_size, nullptr, nullptr, nullptr},
    {"name", hash_get_name, nullptr, "algorithm name.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char hash_doc[] = "HASH(name, string=b'')\n"
                        "\n"
                        "A hash is an object used to calculate a checksum of a string of information.\n"
                        "\n"
                        "Methods:\n"
                        "\n"
                        "update() -- updates the current digest with an additional string\n"
                        "digest() -- return the current digest value\n"
                        "hexdigest() -- return the current digest as a string of hexadecimal digits\n"
                        "copy() -- return a copy of the current hash object\n"
                        "\n"
                        "Attributes:\n"
                        "\n"
                        "name -- the hash algorithm being used by this object\n"
                        "digest_size -- number of bytes in this hashes output";

TalType_Slot hash_slots[] = {
    {Tal_tp_dealloc, (void *)hash_dealloc}, {Tal_tp_repr, (void *)hash_repr}, {Tal_tp_doc, (void *)hash_doc},
    {Tal_tp_methods, hash_methods},         {Tal_tp_getset, hash_getset},     {0, nullptr},
};

// clang-format off
TalMethodDef hashxof_methods[] = {
    _MDBRIDGE_HASHXOF_DIGEST_METHODDEF
    _MDBRIDGE_HASHXOF_HEXDIGEST_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

TalGetSetDef hashxof_getset[] = {
    {"digest_size", hashxof_get_digest_size, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char hashxof_doc[] = "HASHXOF(name, string=b'')\n"
                           "\n"
                           "A hash is an object used to calculate a checksum of a string of information.\n"
                           "\n"
                           "Methods:\n"
                           "\n"
                           "update() -- updates the current digest with an additional string\n"
                           "digest(length) -- return the current digest value\n"
                           "hexdigest(length) -- return the current digest as a string of hexadecimal digits\n"
                           "copy() -- return a copy of the current hash object\n"
                           "\n"
                           "Attributes:\n"
                           "\n"
                           "name -- the hash algorithm being used by this object\n"
                           "digest_size -- number of bytes in this hashes output";

TalType_Slot hashxof_slots[] = {
    {Tal_tp_doc, (void *)hashxof_doc},
    {Tal_tp_methods, hashxof_methods},
    {Tal_tp_getset, hashxof_getset},
    {0, nullptr},
};

constexpr unsigned long kHashFlags =
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_IMMUTABLETYPE | Tal_TPFLAGS_DISALLOW_INSTANTIATION;

}  // namespace

namespace mdbridge {

TalType_Spec hash_type_spec = {"_mdbridge.HASH", sizeof(HashObject), 0, kHashFlags, hash_slots};
TalType_Spec hashxof_type_spec = {"_mdbridge.HASHXOF", sizeof(HashObject), 0, kHashFlags, hashxof_slots};

}  // namespace mdbridge
