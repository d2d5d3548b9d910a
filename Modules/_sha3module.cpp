/* The _sha3 module: SHA3-224, SHA3-256, SHA3-384, SHA3-512, SHAKE128 and
   SHAKE256 over the hash kit's sponge. The six types are their own
   constructors and share one record, one new slot and the getters; the
   SHAKE types take an output length in digest and hexdigest. Input rules,
   locking and the shared object code: include/digest_object.h. Built by
   Modules/cmake/_sha3.cmake; argument parsers in clinic/_sha3module.cpp.h. */
#include "Tal.h"

#include "digest_object.h"
#include "hashkit.h"

namespace {

using SHA3object = digestobj::Record<hashkit::Sha3>;

constexpr int kTypeCount = 6;

/* The types in module-state order, with their names and kit codes. */
struct Sha3Kind {
    const char *name;
    uint8_t code;
};

const Sha3Kind kKinds[kTypeCount] = {
    {"sha3_224", hashkit::kSha3_224}, {"sha3_256", hashkit::kSha3_256},  {"sha3_384", hashkit::kSha3_384},
    {"sha3_512", hashkit::kSha3_512}, {"shake_128", hashkit::kShake128}, {"shake_256", hashkit::kShake256},
};

struct Sha3State {
    TalTypeObject *types[kTypeCount];
};

Sha3State *sha3_state_of(TalObject *module) { return (Sha3State *)TalModule_GetState(module); }

/* The index of the object's type in the module state, or -1. */
int sha3_kind_of(TalTypeObject *type) {
    Sha3State *state = (Sha3State *)TalType_GetModuleState(type);
    if (state == nullptr) return -1;
    for (int i = 0; i < kTypeCount; i++)
        if (state->types[i] == type) return i;
    return -1;
}

struct Sha3Kit {
    using State = hashkit::Sha3;
    static constexpr int kFinish = 64; /* the longest fixed digest */
    static void update(State *s, const uint8_t *p, uint32_t n) { hashkit::sha3_update(s, p, n); }
    static void digest(const State *s, uint8_t *out) { hashkit::sha3_digest(s, out); }
    static State *copy(const State *s) { return hashkit::sha3_copy(s); }
};

/* The SHAKE output of length bytes, as bytes or as hexadecimal text. */
TalObject *shake_output(SHA3object *self, unsigned long length, bool hex) {
    if (length >= (1UL << 29)) {
        TalErr_SetString(TalExc_ValueError, "length is too large");
        return nullptr;
    }
    uint8_t *out = (uint8_t *)TalMem_Malloc(length > 0 ? length : 1);
    if (out == nullptr) return TalErr_NoMemory();
    if (length > 0) {
        digestobj::HoldIfArmed hold(self->mutex_armed, &self->mutex);
        hashkit::sha3_squeeze(self->hash_state, out, (uint32_t)length);
    }
    TalObject *result = hex ? digestobj::hex_of(out, (Tal_ssize_t)length)
                            : TalBytes_FromStringAndSize((const char *)out, (Tal_ssize_t)length);
    TalMem_Free(out);
    return result;
}

}  // namespace

/*[parser declaration]
module _sha3
class _sha3.sha3_224 "SHA3object *" ""
class _sha3.shake_128 "SHA3object *" ""
[end of parser declaration]*/

#include "clinic/_sha3module.cpp.h"

/*[parser declaration]
@classmethod
_sha3.sha3_224.__new__ as sha3_new
    data: object(c_default="NULL") = b''
    *
    usedforsecurity: bool = True
    string: object(c_default="NULL") = None
Return a new SHA3 hash object.
[end of parser declaration]*/
static TalObject *sha3_new_impl(TalTypeObject *type, TalObject *data, int usedforsecurity, TalObject *string) {
    (void)usedforsecurity;
    TalObject *input;
    if (digestobj::resolve_input(data, string, &input) < 0) return nullptr;
    SHA3object *self = digestobj::new_object<SHA3object>(type);
    if (self == nullptr) return nullptr;
    int kind = sha3_kind_of(type);
    self->hash_state = kind < 0 ? nullptr : hashkit::sha3_create(kKinds[kind].code);
    if (self->hash_state == nullptr) {
        Tal_DECREF(self);
        return TalErr_NoMemory();
    }
    if (input != nullptr) {
        digestobj::View view;
        if (view.accept(input) < 0) {
            Tal_DECREF(self);
            return nullptr;
        }
        digestobj::feed_new_object(view, digestobj::updater<Sha3Kit>(self));
    }
    return (TalObject *)self;
}

/*[parser declaration]
_sha3.sha3_224.copy
Return a copy of the hash object.
[end of parser declaration]*/
static TalObject *_sha3_sha3_224_copy_impl(SHA3object *self) {
    return digestobj::fill_copy<Sha3Kit>(self, digestobj::new_object<SHA3object>(Tal_TYPE(self)));
}

/*[parser declaration]
_sha3.sha3_224.digest
Return the digest value as a bytes object.
[end of parser declaration]*/
static TalObject *_sha3_sha3_224_digest_impl(SHA3object *self) {
    return digestobj::digest_of<Sha3Kit>(self, hashkit::sha3_hash_len(self->hash_state), false);
}

/*[parser declaration]
_sha3.sha3_224.hexdigest
Return the digest value as a string of hexadecimal digits.
[end of parser declaration]*/
static TalObject *_sha3_sha3_224_hexdigest_impl(SHA3object *self) {
    return digestobj::digest_of<Sha3Kit>(self, hashkit::sha3_hash_len(self->hash_state), true);
}

/*[parser declaration]
_sha3.sha3_224.update
    data: object
    /
Update this hash object's state with the provided bytes-like object.
[end of parser declaration]*/
static TalObject *_sha3_sha3_224_update_impl(SHA3object *self, TalObject *data) {
    return digestobj::update_method<Sha3Kit>(self, data);
}

/*[parser declaration]
_sha3.shake_128.digest
    length: unsigned_long
Return the digest value as a bytes object.
[end of parser declaration]*/
static TalObject *_sha3_shake_128_digest_impl(SHA3object *self, unsigned long length) {
    return shake_output(self, length, false);
}

/*[parser declaration]
_sha3.shake_128.hexdigest
    length: unsigned_long
Return the digest value as a string of hexadecimal digits.
[end of parser declaration]*/
static TalObject *_sha3_shake_128_hexdigest_impl(SHA3object *self, unsigned long length) {
    return shake_output(self, length, true);
}

namespace {

TalObject *sha3_get_name(TalObject *op, void *) {
    int kind = sha3_kind_of(Tal_TYPE(op));
    if (kind < 0) {
        TalErr_SetString(TalExc_RuntimeError, "unknown SHA3 type");
        return nullptr;
    }
    return TalUnicode_FromString(kKinds[kind].name);
}

hashkit::Sha3 *state_of(TalObject *op) { return ((SHA3object *)op)->hash_state; }

TalObject *sha3_get_digest_size(TalObject *op, void *) {
    return TalLong_FromLong((long)hashkit::sha3_hash_len(state_of(op)));
}
TalObject *sha3_get_block_size(TalObject *op, void *) {
    return TalLong_FromLong((long)hashkit::sha3_block_len(state_of(op)));
}
TalObject *sha3_get_rate_bits(TalObject *op, void *) {
    return TalLong_FromLong((long)hashkit::sha3_block_len(state_of(op)) * 8);
}
TalObject *sha3_get_capacity_bits(TalObject *op, void *) {
    return TalLong_FromLong(1600 - (long)hashkit::sha3_block_len(state_of(op)) * 8);
}
TalObject *sha3_get_suffix(TalObject *op, void *) {
    char suffix = hashkit::sha3_is_shake(state_of(op)) ? 0x1f : 0x06;
    return TalBytes_FromStringAndSize(&suffix, 1);
}

int sha3_clear(TalObject *op) {
    SHA3object *self = (SHA3object *)op;
    if (self->hash_state != nullptr) {
        hashkit::sha3_free(self->hash_state);
        self->hash_state = nullptr;
    }
    return 0;
}

void sha3_dealloc(TalObject *op) {
    TalTypeObject *type = Tal_TYPE(op);
    TalObject_GC_UnTrack(op);
    sha3_clear(op);
    type->tp_free(op);
    Tal_DECREF(type);
}

// clang-format off
TalMethodDef sha3_methods[] = {
    _SHA3_SHA3_224_COPY_METHODDEF
    _SHA3_SHA3_224_DIGEST_METHODDEF
    _SHA3_SHA3_224_HEXDIGEST_METHODDEF
    _SHA3_SHA3_224_UPDATE_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

// clang-format off
TalMethodDef shake_methods[] = {
    _SHA3_SHA3_224_COPY_METHODDEF
    _SHA3_SHAKE_128_DIGEST_METHODDEF
    _SHA3_SHAKE_128_HEXDIGEST_METHODDEF
    _SHA3_SHA3_224_UPDATE_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

TalGetSetDef sha3_getset[] = {
    {"block_size", sha3_get_block_size, nullptr, nullptr, nullptr},
    {"name", sha3_get_name, nullptr, nullptr, nullptr},
    {"digest_size", sha3_get_digest_size, nullptr, nullptr, nullptr},
    {"_capacity_bits", sha3_get_capacity_bits, nullptr, nullptr, nullptr},
    {"_rate_bits", sha3_get_rate_bits, nullptr, nullptr, nullptr},
    {"_suffix", sha3_get_suffix, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#define SHA3_DOC(name, bytes) \
    name "([data], *, usedforsecurity=True) -> SHA3 object\n\nReturn a new SHA3 hash object with a " \
         "hashbit length of " bytes " bytes."
#define SHAKE_DOC(name) name "([data], *, usedforsecurity=True) -> SHAKE object\n\nReturn a new SHAKE hash object."

const char *const kTypeDocs[kTypeCount] = {
    SHA3_DOC("sha3_224", "28"), SHA3_DOC("sha3_256", "32"), SHA3_DOC("sha3_384", "48"),
    SHA3_DOC("sha3_512", "64"), SHAKE_DOC("shake_128"),     SHAKE_DOC("shake_256"),
};

const char *const kSpecNames[kTypeCount] = {
    "_sha3.sha3_224", "_sha3.sha3_256", "_sha3.sha3_384", "_sha3.sha3_512", "_sha3.shake_128", "_sha3.shake_256",
};

/* The slot list of type i (the documentation and method table differ). */
struct TypeSlots {
    TalType_Slot slots[9];
};

TypeSlots sha3_slots_for(int i) {
    bool shake = i >= 4;
    return {{
        {Tal_tp_clear, (void *)sha3_clear},
        {Tal_tp_dealloc, (void *)sha3_dealloc},
        {Tal_tp_traverse, (void *)digestobj::traverse_type},
        {Tal_tp_doc, (void *)kTypeDocs[i]},
        {Tal_tp_methods, shake ? shake_methods : sha3_methods},
        {Tal_tp_getset, sha3_getset},
        {Tal_tp_new, (void *)sha3_new},
        {0, nullptr},
        {0, nullptr},
    }};
}

int sha3_exec(TalObject *m) {
    Sha3State *state = sha3_state_of(m);
    for (int i = 0; i < kTypeCount; i++) {
        TypeSlots slots = sha3_slots_for(i);
        TalType_Spec spec = {kSpecNames[i], sizeof(SHA3object), 0,
                             Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_IMMUTABLETYPE | Tal_TPFLAGS_HAVE_GC, slots.slots};
        state->types[i] = (TalTypeObject *)TalType_FromModuleAndSpec(m, &spec, nullptr);
        if (state->types[i] == nullptr) return -1;
        if (TalModule_AddType(m, state->types[i]) < 0) return -1;
    }
    TalObject *impl = TalUnicode_FromString("HACL");
    if (TalModule_Add(m, "implementation", impl) < 0) return -1;
    return TalModule_AddIntConstant(m, "_GIL_MINSIZE", digestobj::kGilMinSize);
}

int sha3_module_traverse(TalObject *m, visitproc visit, void *arg) {
    for (TalTypeObject *type : sha3_state_of(m)->types) Tal_VISIT(type);
    return 0;
}

int sha3_module_clear(TalObject *m) {
    for (TalTypeObject *&type : sha3_state_of(m)->types) Tal_CLEAR(type);
    return 0;
}

void sha3_module_free(void *m) { sha3_module_clear((TalObject *)m); }

TalModuleDef sha3_module = {
    TalModuleDef_HEAD_INIT, "_sha3",           nullptr,
    sizeof(Sha3State),      nullptr,           digestobj::module_slots<sha3_exec>,
    sha3_module_traverse,   sha3_module_clear, sha3_module_free,
};

}  // namespace

TAL_MODINIT_FUNC TalInit__sha3(void) { return TalModuleDef_Init(&sha3_module); }
