/* HMAC over OpenSSL for _mdbridge: the HMAC type, made by hmac_new and
   copy, and the one-shot hmac_digest. An object holds an EVP_MAC context of
   OpenSSL's "HMAC" with the digest set by name, and the EVP_MD itself for
   its name and sizes; digest() finishes a duplicate of the context. Input
   rules and the per-object mutex are those of the digest objects, except
   that hmac_new arms the object when its first message is large. Argument
   parsers in clinic/hmac.cpp.h. */
#include "mdbridge_internal.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

using namespace mdbridge;

namespace {

HmacObject *as_hmac(TalObject *op) { return (HmacObject *)op; }

/* OpenSSL refuses a null key even of length 0. */
const unsigned char kEmptyKey[1] = {0};

/* The digest named by digestmod: a str, or one of the module's openssl_*
   constructors. The caller owns the reference. */
EVP_MD *resolve_digestmod(TalObject *module, TalObject *digestmod) {
    State *state = state_of(module);
    TalObject *name = digestmod;
    if (!TalUnicode_Check(digestmod)) {
        name = TalDict_GetItemWithError(state->constructors, digestmod);
        if (name == nullptr) {
            if (!TalErr_Occurred())
                TalErr_Format(state->unsupported_digestmod_error, "Unsupported digestmod %R", digestmod);
            return nullptr;
        }
    }
    Tal_INCREF(name); /* the dict entry may go while we work */
    const char *text = TalUnicode_AsUTF8(name);
    EVP_MD *md = text != nullptr ? fetch_digest_cached(module, text, false) : nullptr;
    Tal_DECREF(name);
    return md;
}

/* A MAC context of HMAC over md, keyed. NULL with the error raised. */
MacCtxRef new_mac_context(const EVP_MD *md, const Tal_buffer *key) {
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    MacCtxRef ctx(mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr);
    EVP_MAC_free(mac);
    if (ctx == nullptr) {
        if (ERR_peek_last_error() != 0)
            raise_crypto_error(TalExc_ValueError, "no reason supplied");
        else
            TalErr_NoMemory();
        return nullptr;
    }
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, (char *)EVP_MD_get0_name(md), 0),
        OSSL_PARAM_construct_end(),
    };
    const unsigned char *key_bytes = key->len > 0 ? (const unsigned char *)key->buf : kEmptyKey;
    if (!EVP_MAC_init(ctx.get(), key_bytes, (size_t)key->len, params)) {
        raise_crypto_error(TalExc_ValueError, "no reason supplied");
        return nullptr;
    }
    return ctx;
}

HmacObject *new_hmac_object(TalTypeObject *type, MacCtxRef &ctx, MdRef &md) {
    HmacObject *self = (HmacObject *)_TalObject_New(type);
    if (self == nullptr) return nullptr;
    self->ctx = ctx.release();
    self->md = md.release();
    self->mutex_armed = 0;
    self->mutex = TalMutex{0};
    return self;
}

/* The update rule of the digest objects, with one call for the whole view. */
bool hmac_update(HmacObject *self, const digestobj::View &view) {
    bool ok;
    if (!self->mutex_armed && view.len() < kGilMinSize) {
        ok = EVP_MAC_update(self->ctx, view.data(), (size_t)view.len()) == 1;
    } else {
        self->mutex_armed = 1;
        Tal_BEGIN_ALLOW_THREADS
        digestobj::mutex_take(&self->mutex);
        ok = EVP_MAC_update(self->ctx, view.data(), (size_t)view.len()) == 1;
        digestobj::mutex_give(&self->mutex);
        Tal_END_ALLOW_THREADS
    }
    if (!ok) raise_crypto_error(TalExc_ValueError, "no reason supplied");
    return ok;
}

int hmac_feed(HmacObject *self, TalObject *msg) {
    digestobj::View view;
    if (view.accept(msg) < 0) return -1;
    return hmac_update(self, view) ? 0 : -1;
}

/* A duplicate of the object's context, under its mutex when armed. */
MacCtxRef duplicate_context(HmacObject *self) {
    EVP_MAC_CTX *copy;
    {
        digestobj::HoldIfArmed hold(self->mutex_armed, &self->mutex);
        copy = EVP_MAC_CTX_dup(self->ctx);
    }
    if (copy == nullptr) {
        if (ERR_peek_last_error() != 0)
            raise_crypto_error(TalExc_ValueError, "no reason supplied");
        else
            TalErr_NoMemory();
    }
    return MacCtxRef(copy);
}

const EVP_MD *hmac_digest_of(HmacObject *self) {
    if (self->md == nullptr) raise_crypto_error(TalExc_ValueError, "missing EVP_MD for HMAC context");
    return self->md;
}

/* The digest size of the object's digest, or -1 with the error raised. */
int hmac_size(HmacObject *self) {
    const EVP_MD *md = hmac_digest_of(self);
    if (md == nullptr) return -1;
    int size = EVP_MD_get_size(md);
    if (size <= 0 || (size_t)size > kMaxDigestSize) {
        raise_crypto_error(TalExc_ValueError, "invalid digest size");
        return -1;
    }
    return size;
}

TalObject *hmac_final(HmacObject *self, bool hex) {
    int size = hmac_size(self);
    if (size < 0) return nullptr;
    MacCtxRef temporary = duplicate_context(self);
    if (temporary == nullptr) return nullptr;
    uint8_t out[kMaxDigestSize];
    size_t length = 0;
    if (!EVP_MAC_final(temporary.get(), out, &length, sizeof out))
        return raise_crypto_error(TalExc_ValueError, "no reason supplied");
    return hex ? digestobj::hex_of(out, size) : TalBytes_FromStringAndSize((const char *)out, size);
}

}  // namespace

namespace mdbridge {

TalObject *hmac_new(TalObject *module, Tal_buffer *key, TalObject *msg, TalObject *digestmod) {
    if (key->len > kMaxChunk) {
        TalErr_SetString(TalExc_OverflowError, "key is too long.");
        return nullptr;
    }
    if (digestmod == nullptr) {
        TalErr_SetString(TalExc_TypeError, "Missing required parameter 'digestmod'.");
        return nullptr;
    }
    MdRef md(resolve_digestmod(module, digestmod));
    if (md == nullptr) return nullptr;
    MacCtxRef ctx = new_mac_context(md.get(), key);
    if (ctx == nullptr) return nullptr;
    HmacObject *self = new_hmac_object(state_of(module)->hmac_type, ctx, md);
    if (self == nullptr) return nullptr;
    if (msg != nullptr && msg != Tal_None && hmac_feed(self, msg) < 0) {
        Tal_DECREF(self);
        return nullptr;
    }
    return (TalObject *)self;
}

TalObject *hmac_digest(TalObject *module, Tal_buffer *key, Tal_buffer *msg, TalObject *digest) {
    if (key->len > kMaxChunk) {
        TalErr_SetString(TalExc_OverflowError, "key is too long.");
        return nullptr;
    }
    if (msg->len > kMaxChunk) {
        TalErr_SetString(TalExc_OverflowError, "msg is too long.");
        return nullptr;
    }
    MdRef md(resolve_digestmod(module, digest));
    if (md == nullptr) return nullptr;
    unsigned char out[kMaxDigestSize];
    unsigned int length = 0;
    const unsigned char *key_bytes = key->len > 0 ? (const unsigned char *)key->buf : kEmptyKey;
    unsigned char *result;
    Tal_BEGIN_ALLOW_THREADS
    result =
        HMAC(md.get(), key_bytes, (int)key->len, (const unsigned char *)msg->buf, (size_t)msg->len, out, &length);
    Tal_END_ALLOW_THREADS
    if (result == nullptr) return raise_crypto_error(TalExc_ValueError, "no reason supplied");
    return TalBytes_FromStringAndSize((const char *)out, length);
}

}  // namespace mdbridge

/*[parser declaration]
module _mdbridge
class _mdbridge.HMAC "HmacObject *" ""
[end of parser declaration]*/

#include "clinic/hmac.cpp.h"

/*[parser declaration]
_mdbridge.HMAC.update
    msg: object
Update the HMAC object with msg.
[end of parser declaration]*/
static TalObject *_mdbridge_HMAC_update_impl(HmacObject *self, TalObject *msg) {
    if (hmac_feed(self, msg) < 0) return nullptr;
    Tal_RETURN_NONE;
}

/*[parser declaration]
_mdbridge.HMAC.digest
Return the digest of the bytes passed to the update() method so far.
[end of parser declaration]*/
static TalObject *_mdbridge_HMAC_digest_impl(HmacObject *self) { return hmac_final(self, false); }

/*[parser declaration]
_mdbridge.HMAC.hexdigest
Return hexadecimal digest of the bytes passed to the update() method so far.

This may be used to exchange the value safely in email or other non-binary
environments.
[end of parser declaration]*/
static TalObject *_mdbridge_HMAC_hexdigest_impl(HmacObject *self) { return hmac_final(self, true); }

/*[parser declaration]
_mdbridge.HMAC.copy
Return a copy ("clone") of the HMAC object.
[end of parser declaration]*/
static TalObject *_mdbridge_HMAC_copy_impl(HmacObject *self) {
    MacCtxRef ctx = duplicate_context(self);
    if (ctx == nullptr) return nullptr;
    if (self->md == nullptr || !EVP_MD_up_ref(self->md))
        return raise_crypto_error(TalExc_ValueError, "missing EVP_MD for HMAC context");
    MdRef md(self->md);
    return (TalObject *)new_hmac_object(Tal_TYPE(self), ctx, md);
}

namespace {

/* The shown name of the object's digest, as a str. */
TalObject *hmac_digest_name(HmacObject *self) {
    const EVP_MD *md = hmac_digest_of(self);
    if (md == nullptr) return nullptr;
    return TalUnicode_FromString(name_for_nid(EVP_MD_get_type(md)));
}

TalObject *hmac_get_name(TalObject *op, void *) {
    TalObject *name = hmac_digest_name(as_hmac(op));
    if (name == nullptr) return nullptr;
    TalObject *text = TalUnicode_FromFormat("hmac-%U", name);
    Tal_DECREF(name);
    return text;
}

TalObject *hmac_get_digest_size(TalObject *op, void *) {
    int size = hmac_size(as_hmac(op));
    return size < 0 ? nullptr : TalLong_FromLong(size);
}

TalObject *hmac_get_block_size(TalObject *op, void *) {
    const EVP_MD *md = hmac_digest_of(as_hmac(op));
    return md == nullptr ? nullptr : TalLong_FromLong(EVP_MD_get_block_size(md));
}

TalObject *hmac_repr(TalObject *op) {
    TalObject *name = hmac_digest_name(as_hmac(op));
    if (name == nullptr) return nullptr;
    TalObject *text = TalUnicode_FromFormat("<%U HMAC object @ %p>", name, op);
    Tal_DECREF(name);
    return text;
}

void hmac_dealloc(TalObject *op) {
    TalTypeObject *type = Tal_TYPE(op);
    HmacObject *self = as_hmac(op);
    if (self->ctx != nullptr) EVP_MAC_CTX_free(self->ctx);
    if (self->md != nullptr) EVP_MD_free(self->md);
    TalObject_Free(op);
    Tal_DECREF(type);
}

// clang-format off
TalMethodDef hmac_methods[] = {
    _MDBRIDGE_HMAC_UPDATE_METHODDEF
    _MDBRIDGE_HMAC_DIGEST_METHODDEF
    _MDBRIDGE_HMAC_HEXDIGEST_METHODDEF
    _MDBRIDGE_HMAC_COPY_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

TalGetSetDef hmac_getset[] = {
    {"digest_size", hmac_get_digest_size, nullptr, nullptr, nullptr},
    {"block_size", hmac_get_block_size, nullptr, nullptr, nullptr},
    {"name", hmac_get_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char hmac_doc[] = "The object used to calculate HMAC of a message.\n"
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
                        "name -- the name, including the hash algorithm used by this object\n"
                        "digest_size -- number of bytes in digest() output\n";

TalType_Slot hmac_slots[] = {
    {Tal_tp_doc, (void *)hmac_doc}, {Tal_tp_repr, (void *)hmac_repr}, {Tal_tp_dealloc, (void *)hmac_dealloc},
    {Tal_tp_methods, hmac_methods}, {Tal_tp_getset, hmac_getset},     {0, nullptr},
};

}  // namespace

namespace mdbridge {

TalType_Spec hmac_type_spec = {
    "_mdbridge.HMAC",
    sizeof(HmacObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_IMMUTABLETYPE | Tal_TPFLAGS_DISALLOW_INSTANTIATION,
    hmac_slots,
};

}  // namespace mdbridge
