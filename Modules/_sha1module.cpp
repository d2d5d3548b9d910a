/* The _sha1 module: SHA-1 (FIPS 180-4) digest objects over the hash kit's
   streaming state, made by the sha1() function and by copy(). The object
   record, its code, the input rules and the locking are those of every kit
   digest (include/digest_object.h). Built by Modules/cmake/_sha1.cmake;
   argument parsers in clinic/_sha1module.cpp.h. */
#include "Tal.h"

#include "digest_object.h"
#include "hashkit.h"

namespace {

using SHA1object = digestobj::Record<hashkit::Sha1>;

struct Sha1Kit {
    using State = hashkit::Sha1;
    static constexpr int kDigestSize = 20, kBlockSize = 64, kFinish = 20;
    static constexpr const char *kName = "sha1";
    static void update(State *s, const uint8_t *p, uint32_t n) { hashkit::sha1_update(s, p, n); }
    static void digest(const State *s, uint8_t *out) { hashkit::sha1_digest(s, out); }
    static State *copy(const State *s) { return hashkit::sha1_copy(s); }
    static void destroy(State *s) { hashkit::sha1_free(s); }
};

TalTypeObject *sha1_type_of(TalObject *module) { return digestobj::one_type_state(module)->type; }

}  // namespace

/*[parser declaration]
module _sha1
class SHA1Type "SHA1object *" ""
[end of parser declaration]*/

#include "clinic/_sha1module.cpp.h"

/*[parser declaration]
SHA1Type.copy
    cls: defining_class
Return a copy of the hash object.
[end of parser declaration]*/
static TalObject *SHA1Type_copy_impl(SHA1object *self, TalTypeObject *cls) {
    auto *state = (digestobj::OneTypeState *)TalType_GetModuleState(cls);
    return digestobj::fill_copy<Sha1Kit>(self, digestobj::new_object<SHA1object>(state->type));
}

/*[parser declaration]
SHA1Type.digest
Return the digest value as a bytes object.
[end of parser declaration]*/
static TalObject *SHA1Type_digest_impl(SHA1object *self) {
    return digestobj::digest_of<Sha1Kit>(self, Sha1Kit::kDigestSize, false);
}

/*[parser declaration]
SHA1Type.hexdigest
Return the digest value as a string of hexadecimal digits.
[end of parser declaration]*/
static TalObject *SHA1Type_hexdigest_impl(SHA1object *self) {
    return digestobj::digest_of<Sha1Kit>(self, Sha1Kit::kDigestSize, true);
}

/*[parser declaration]
SHA1Type.update
    obj: object
    /
Update this hash object's state with the provided string.
[end of parser declaration]*/
static TalObject *SHA1Type_update_impl(SHA1object *self, TalObject *obj) {
    return digestobj::update_method<Sha1Kit>(self, obj);
}

/*[parser declaration]
_sha1.sha1
    data: object(c_default="NULL") = b''
    *
    usedforsecurity: bool = True
    string: object(c_default="NULL") = None
Return a new SHA1 hash object; optionally initialized with a string.
[end of parser declaration]*/
static TalObject *_sha1_sha1_impl(TalObject *module, TalObject *data, int usedforsecurity, TalObject *string) {
    (void)usedforsecurity;
    return digestobj::construct<Sha1Kit, SHA1object>(sha1_type_of(module), data, string, [](SHA1object *self) {
        self->hash_state = hashkit::sha1_create();
        return self->hash_state != nullptr ? 0 : -1;
    });
}

namespace {

// clang-format off
TalMethodDef sha1_methods[] = {
    SHA1TYPE_COPY_METHODDEF
    SHA1TYPE_DIGEST_METHODDEF
    SHA1TYPE_HEXDIGEST_METHODDEF
    SHA1TYPE_UPDATE_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

TalType_Slot sha1_type_slots[] = {
    {Tal_tp_dealloc, (void *)digestobj::dealloc<Sha1Kit, SHA1object>},
    {Tal_tp_methods, sha1_methods},
    {Tal_tp_getset, digestobj::fixed_getset<Sha1Kit>},
    {Tal_tp_traverse, (void *)digestobj::traverse_type},
    {0, nullptr},
};

TalType_Spec sha1_type_spec = {
    "_sha1.sha1",
    sizeof(SHA1object),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_DISALLOW_INSTANTIATION | Tal_TPFLAGS_IMMUTABLETYPE | Tal_TPFLAGS_HAVE_GC,
    sha1_type_slots,
};

// clang-format off
TalMethodDef sha1_functions[] = {
    _SHA1_SHA1_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

int sha1_exec(TalObject *m) { return digestobj::one_type_exec(m, &sha1_type_spec, "SHA1Type"); }

TalModuleDef sha1_module = {
    TalModuleDef_HEAD_INIT,
    "_sha1",
    nullptr,
    sizeof(digestobj::OneTypeState),
    sha1_functions,
    digestobj::module_slots<sha1_exec>,
    digestobj::one_type_traverse,
    digestobj::one_type_clear,
    digestobj::one_type_free,
};

}  // namespace

TAL_MODINIT_FUNC TalInit__sha1(void) { return TalModuleDef_Init(&sha1_module); }
