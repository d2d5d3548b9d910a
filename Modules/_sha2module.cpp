/* The _sha2 module: SHA-224, SHA-256, SHA-384 and SHA-512 digest objects
   over the hash kit. The four types share two record layouts, the 256-bit
   one (SHA-224, SHA-256) and the 512-bit one (SHA-384, SHA-512); a type's
   digest is the prefix of its layout's finished state. Input rules,
   locking and the object code: include/digest_object.h. Built by
   Modules/cmake/_sha2.cmake; argument parsers in clinic/_sha2module.cpp.h. */
#include "Tal.h"

#include "digest_object.h"
#include "hashkit.h"

namespace {

template <typename State> struct ShaRecord {
    TalObject_HEAD
    int32_t digest_size;
    uint8_t mutex_armed;
    TalMutex mutex;
    State *hash_state;
};

using SHA256object = ShaRecord<hashkit::Sha256>;
using SHA512object = ShaRecord<hashkit::Sha512>;

struct Sha2State {
    TalTypeObject *sha224_type;
    TalTypeObject *sha256_type;
    TalTypeObject *sha384_type;
    TalTypeObject *sha512_type;
};

Sha2State *sha2_state_of(TalObject *module) { return (Sha2State *)TalModule_GetState(module); }

/* The kit operations of one layout, and the two algorithms it holds. */
struct Layout256 {
    using State = hashkit::Sha256;
    static constexpr int kFinish = 32, kBlockSize = 64, kLargeSize = 32;
    static constexpr const char *kLargeName = "sha256", *kSmallName = "sha224";
    static void update(State *s, const uint8_t *p, uint32_t n) { hashkit::sha256_update(s, p, n); }
    static void digest(const State *s, uint8_t *out) { hashkit::sha256_digest(s, out); }
    static State *copy(const State *s) { return hashkit::sha256_copy(s); }
    static void destroy(State *s) { hashkit::sha256_free(s); }
    static TalTypeObject *large(Sha2State *st) { return st->sha256_type; }
    static TalTypeObject *small(Sha2State *st) { return st->sha224_type; }
};

struct Layout512 {
    using State = hashkit::Sha512;
    static constexpr int kFinish = 64, kBlockSize = 128, kLargeSize = 64;
    static constexpr const char *kLargeName = "sha512", *kSmallName = "sha384";
    static void update(State *s, const uint8_t *p, uint32_t n) { hashkit::sha512_update(s, p, n); }
    static void digest(const State *s, uint8_t *out) { hashkit::sha512_digest(s, out); }
    static State *copy(const State *s) { return hashkit::sha512_copy(s); }
    static void destroy(State *s) { hashkit::sha512_free(s); }
    static TalTypeObject *large(Sha2State *st) { return st->sha512_type; }
    static TalTypeObject *small(Sha2State *st) { return st->sha384_type; }
};

template <typename L> using Sha2Record = ShaRecord<typename L::State>;

template <typename L> TalObject *sha2_copy(Sha2Record<L> *self, TalTypeObject *cls) {
    Sha2State *state = (Sha2State *)TalType_GetModuleState(cls);
    TalTypeObject *type = Tal_IS_TYPE(self, L::large(state)) ? L::large(state) : L::small(state);
    auto *copy = digestobj::new_object<Sha2Record<L>>(type);
    if (copy != nullptr) copy->digest_size = self->digest_size;
    return digestobj::fill_copy<L>(self, copy);
}

/* The four constructors: type from the module state, then any input. */
template <typename L>
TalObject *sha2_construct(TalTypeObject *type, int digest_size, typename L::State *(*create)(), TalObject *data,
                          TalObject *string) {
    return digestobj::construct<L, Sha2Record<L>>(type, data, string, [digest_size, create](Sha2Record<L> *self) {
        self->digest_size = digest_size;
        self->hash_state = create();
        return self->hash_state != nullptr ? 0 : -1;
    });
}

}  // namespace

/*[parser declaration]
module _sha2
class SHA256Type "SHA256object *" ""
class SHA512Type "SHA512object *" ""
[end of parser declaration]*/

#include "clinic/_sha2module.cpp.h"

/*[parser declaration]
SHA256Type.copy
    cls: defining_class
Return a copy of the hash object.
[end of parser declaration]*/
static TalObject *SHA256Type_copy_impl(SHA256object *self, TalTypeObject *cls) {
    return sha2_copy<Layout256>(self, cls);
}

/*[parser declaration]
SHA512Type.copy
    cls: defining_class
Return a copy of the hash object.
[end of parser declaration]*/
static TalObject *SHA512Type_copy_impl(SHA512object *self, TalTypeObject *cls) {
    return sha2_copy<Layout512>(self, cls);
}

/*[parser declaration]
SHA256Type.digest
Return the digest value as a bytes object.
[end of parser declaration]*/
static TalObject *SHA256Type_digest_impl(SHA256object *self) {
    return digestobj::digest_of<Layout256>(self, self->digest_size, false);
}

/*[parser declaration]
SHA512Type.digest
Return the digest value as a bytes object.
[end of parser declaration]*/
static TalObject *SHA512Type_digest_impl(SHA512object *self) {
    return digestobj::digest_of<Layout512>(self, self->digest_size, false);
}

/*[parser declaration]
SHA256Type.hexdigest
Return the digest value as a string of hexadecimal digits.
[end of parser declaration]*/
static TalObject *SHA256Type_hexdigest_impl(SHA256object *self) {
    return digestobj::digest_of<Layout256>(self, self->digest_size, true);
}

/*[parser declaration]
SHA512Type.hexdigest
Return the digest value as a string of hexadecimal digits.
[end of parser declaration]*/
static TalObject *SHA512Type_hexdigest_impl(SHA512object *self) {
    return digestobj::digest_of<Layout512>(self, self->digest_size, true);
}

/*[parser declaration]
SHA256Type.update
    obj: object
    /
Update this hash object's state with the provided string.
[end of parser declaration]*/
static TalObject *SHA256Type_update_impl(SHA256object *self, TalObject *obj) {
    return digestobj::update_method<Layout256>(self, obj);
}

/*[parser declaration]
SHA512Type.update
    obj: object
    /
Update this hash object's state with the provided string.
[end of parser declaration]*/
static TalObject *SHA512Type_update_impl(SHA512object *self, TalObject *obj) {
    return digestobj::update_method<Layout512>(self, obj);
}

/*[parser declaration]
_sha2.sha256
    data: object(c_default="NULL") = b''
    *
    usedforsecurity: bool = True
    string: object(c_default="NULL") = None
Return a new SHA-256 hash object; optionally initialized with a string.
[end of parser declaration]*/
static TalObject *_sha2_sha256_impl(TalObject *module, TalObject *data, int usedforsecurity, TalObject *string) {
    (void)usedforsecurity;
    return sha2_construct<Layout256>(sha2_state_of(module)->sha256_type, 32, hashkit::sha256_create, data, string);
}

/*[parser declaration]
_sha2.sha224
    data: object(c_default="NULL") = b''
    *
    usedforsecurity: bool = True
    string: object(c_default="NULL") = None
Return a new SHA-224 hash object; optionally initialized with a string.
[end of parser declaration]*/
static TalObject *_sha2_sha224_impl(TalObject *module, TalObject *data, int usedforsecurity, TalObject *string) {
    (void)usedforsecurity;
    return sha2_construct<Layout256>(sha2_state_of(module)->sha224_type, 28, hashkit::sha224_create, data, string);
}

/*[parser declaration]
_sha2.sha512
    data: object(c_default="NULL") = b''
    *
    usedforsecurity: bool = True
    string: object(c_default="NULL") = None
Return a new SHA-512 hash object; optionally initialized with a string.
[end of parser declaration]*/
static TalObject *_sha2_sha512_impl(TalObject *module, TalObject *data, int usedforsecurity, TalObject *string) {
    (void)usedforsecurity;
    return sha2_construct<Layout512>(sha2_state_of(module)->sha512_type, 64, hashkit::sha512_create, data, string);
}

/*[parser declaration]
_sha2.sha384
    data: object(c_default="NULL") = b''
    *
    usedforsecurity: bool = True
    string: object(c_default="NULL") = None
Return a new SHA-384 hash object; optionally initialized with a string.
[end of parser declaration]*/
static TalObject *_sha2_sha384_impl(TalObject *module, TalObject *data, int usedforsecurity, TalObject *string) {
    (void)usedforsecurity;
    return sha2_construct<Layout512>(sha2_state_of(module)->sha384_type, 48, hashkit::sha384_create, data, string);
}

namespace {

template <typename L> TalObject *sha2_get_name(TalObject *op, void *) {
    auto *self = (Sha2Record<L> *)op;
    return TalUnicode_FromString(self->digest_size == L::kLargeSize ? L::kLargeName : L::kSmallName);
}

template <typename L> TalObject *sha2_get_block_size(TalObject *, void *) {
    return TalLong_FromLong(L::kBlockSize);
}

template <typename L> TalObject *sha2_get_digest_size(TalObject *op, void *) {
    return TalLong_FromLong(((Sha2Record<L> *)op)->digest_size);
}

// clang-format off
TalMethodDef sha256_methods[] = {
    SHA256TYPE_COPY_METHODDEF
    SHA256TYPE_DIGEST_METHODDEF
    SHA256TYPE_HEXDIGEST_METHODDEF
    SHA256TYPE_UPDATE_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

// clang-format off
TalMethodDef sha512_methods[] = {
    SHA512TYPE_COPY_METHODDEF
    SHA512TYPE_DIGEST_METHODDEF
    SHA512TYPE_HEXDIGEST_METHODDEF
    SHA512TYPE_UPDATE_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

template <typename L>
TalGetSetDef sha2_getset[] = {
    {"block_size", sha2_get_block_size<L>, nullptr, nullptr, nullptr},
    {"name", sha2_get_name<L>, nullptr, nullptr, nullptr},
    {"digest_size", sha2_get_digest_size<L>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

TalType_Slot sha256_type_slots[] = {
    {Tal_tp_dealloc, (void *)digestobj::dealloc<Layout256, Sha2Record<Layout256>>},
    {Tal_tp_methods, sha256_methods},
    {Tal_tp_getset, sha2_getset<Layout256>},
    {Tal_tp_traverse, (void *)digestobj::traverse_type},
    {0, nullptr},
};

TalType_Slot sha512_type_slots[] = {
    {Tal_tp_dealloc, (void *)digestobj::dealloc<Layout512, Sha2Record<Layout512>>},
    {Tal_tp_methods, sha512_methods},
    {Tal_tp_getset, sha2_getset<Layout512>},
    {Tal_tp_traverse, (void *)digestobj::traverse_type},
    {0, nullptr},
};

constexpr unsigned long kTypeFlags =
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_DISALLOW_INSTANTIATION | Tal_TPFLAGS_IMMUTABLETYPE | Tal_TPFLAGS_HAVE_GC;

TalType_Spec sha224_type_spec = {"_sha2.SHA224Type", sizeof(SHA256object), 0, kTypeFlags, sha256_type_slots};
TalType_Spec sha256_type_spec = {"_sha2.SHA256Type", sizeof(SHA256object), 0, kTypeFlags, sha256_type_slots};
TalType_Spec sha384_type_spec = {"_sha2.SHA384Type", sizeof(SHA512object), 0, kTypeFlags, sha512_type_slots};
TalType_Spec sha512_type_spec = {"_sha2.SHA512Type", sizeof(SHA512object), 0, kTypeFlags, sha512_type_slots};

// clang-format off
TalMethodDef sha2_functions[] = {
    _SHA2_SHA256_METHODDEF
    _SHA2_SHA224_METHODDEF
    _SHA2_SHA512_METHODDEF
    _SHA2_SHA384_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

int sha2_exec(TalObject *m) {
    Sha2State *state = sha2_state_of(m);
    struct {
        TalType_Spec *spec;
        TalTypeObject **slot;
    } types[] = {
        {&sha224_type_spec, &state->sha224_type},
        {&sha256_type_spec, &state->sha256_type},
        {&sha384_type_spec, &state->sha384_type},
        {&sha512_type_spec, &state->sha512_type},
    };
    for (auto &t : types) {
        *t.slot = (TalTypeObject *)TalType_FromModuleAndSpec(m, t.spec, nullptr);
        if (*t.slot == nullptr) return -1;
    }
    for (auto &t : types)
        if (TalModule_AddType(m, *t.slot) < 0) return -1;
    return TalModule_AddIntConstant(m, "_GIL_MINSIZE", digestobj::kGilMinSize);
}

int sha2_traverse(TalObject *m, visitproc visit, void *arg) {
    Sha2State *state = sha2_state_of(m);
    Tal_VISIT(state->sha224_type);
    Tal_VISIT(state->sha256_type);
    Tal_VISIT(state->sha384_type);
    Tal_VISIT(state->sha512_type);
    return 0;
}

int sha2_clear(TalObject *m) {
    Sha2State *state = sha2_state_of(m);
    Tal_CLEAR(state->sha224_type);
    Tal_CLEAR(state->sha256_type);
    Tal_CLEAR(state->sha384_type);
    Tal_CLEAR(state->sha512_type);
    return 0;
}

void sha2_free_module(void *m) { sha2_clear((TalObject *)m); }

TalModuleDef sha2_module = {
    TalModuleDef_HEAD_INIT, "_sha2",        nullptr,
    sizeof(Sha2State),      sha2_functions, digestobj::module_slots<sha2_exec>,
    sha2_traverse,          sha2_clear,     sha2_free_module,
};

}  // namespace

TAL_MODINIT_FUNC TalInit__sha2(void) { return TalModuleDef_Init(&sha2_module); }
