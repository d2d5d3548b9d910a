/* The _md5 module: MD5 (RFC 1321) digest objects over the hash kit's
   streaming state, made by the md5() function and by copy(). The object
   record, its code, the input rules and the locking are those of every kit
   digest (include/digest_object.h). Built by Modules/cmake/_md5.cmake;
   argument parsers in clinic/_md5module.cpp.h. */
#include "Tal.h"

#include "digest_object.h"
#include "hashkit.h"

namespace {

using MD5object = digestobj::Record<hashkit::Md5>;

struct Md5Kit {
    using State = hashkit::Md5;
    static constexpr int kDigestSize = 16, kBlockSize = 64, kFinish = 16;
    static constexpr const char *kName = "md5";
    static void update(State *s, const uint8_t *p, uint32_t n) { hashkit::md5_update(s, p, n); }
    static void digest(const State *s, uint8_t *out) { hashkit::md5_digest(s, out); }
    static State *copy(const State *s) { return hashkit::md5_copy(s); }
    static void destroy(State *s) { hashkit::md5_free(s); }
};

TalTypeObject *md5_type_of(TalObject *module) { return digestobj::one_type_state(module)->type; }

}  // namespace

/*[parser declaration]
module _md5
class MD5Type "MD5object *" ""
[end of parser declaration]*/

#include "clinic/_md5module.cpp.h"

/*[parser declaration]
MD5Type.copy
    cls: defining_class
Return a copy of the hash object.
[end of parser declaration]*/
static TalObject *MD5Type_copy_impl(MD5object *self, TalTypeObject *cls) {
    auto *state = (digestobj::OneTypeState *)TalType_GetModuleState(cls);
    return digestobj::fill_copy<Md5Kit>(self, digestobj::new_object<MD5object>(state->type));
}

/*[parser declaration]
MD5Type.digest
Return the digest value as a bytes object.
[end of parser declaration]*/
static TalObject *MD5Type_digest_impl(MD5object *self) {
    return digestobj::digest_of<Md5Kit>(self, Md5Kit::kDigestSize, false);
}

/*[parser declaration]
MD5Type.hexdigest
Return the digest value as a string of hexadecimal digits.
[end of parser declaration]*/
static TalObject *MD5Type_hexdigest_impl(MD5object *self) {
    return digestobj::digest_of<Md5Kit>(self, Md5Kit::kDigestSize, true);
}

/*[parser declaration]
MD5Type.update
    obj: object
    /
Update this hash object's state with the provided string.
[end of parser declaration]*/
static TalObject *MD5Type_update_impl(MD5object *self, TalObject *obj) {
    return digestobj::update_method<Md5Kit>(self, obj);
}

/*[parser declaration]
_md5.md5
    data: object(c_default="NULL") = b''
    *
    usedforsecurity: bool = True
    string: object(c_default="NULL") = None
Return a new MD5 hash object; optionally initialized with a string.
[end of parser declaration]*/
static TalObject *_md5_md5_impl(TalObject *module, TalObject *data, int usedforsecurity, TalObject *string) {
    (void)usedforsecurity;
    return digestobj::construct<Md5Kit, MD5object>(md5_type_of(module), data, string, [](MD5object *self) {
        self->hash_state = hashkit::md5_create();
        return self->hash_state != nullptr ? 0 : -1;
    });
}

namespace {

// clang-format off
TalMethodDef md5_methods[] = {
    MD5TYPE_COPY_METHODDEF
    MD5TYPE_DIGEST_METHODDEF
    MD5TYPE_HEXDIGEST_METHODDEF
    MD5TYPE_UPDATE_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

TalType_Slot md5_type_slots[] = {
    {Tal_tp_dealloc, (void *)digestobj::dealloc<Md5Kit, MD5object>},
    {Tal_tp_methods, md5_methods},
    {Tal_tp_getset, digestobj::fixed_getset<Md5Kit>},
    {Tal_tp_traverse, (void *)digestobj::traverse_type},
    {0, nullptr},
};

TalType_Spec md5_type_spec = {
    "_md5.md5",
    sizeof(MD5object),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_DISALLOW_INSTANTIATION | Tal_TPFLAGS_IMMUTABLETYPE | Tal_TPFLAGS_HAVE_GC,
    md5_type_slots,
};

// clang-format off
TalMethodDef md5_functions[] = {
    _MD5_MD5_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

int md5_exec(TalObject *m) { return digestobj::one_type_exec(m, &md5_type_spec, "MD5Type"); }

TalModuleDef md5_module = {
    TalModuleDef_HEAD_INIT,
    "_md5",
    nullptr,
    sizeof(digestobj::OneTypeState),
    md5_functions,
    digestobj::module_slots<md5_exec>,
    digestobj::one_type_traverse,
    digestobj::one_type_clear,
    digestobj::one_type_free,
};

}  // namespace

TAL_MODINIT_FUNC TalInit__md5(void) { return TalModuleDef_Init(&md5_module); }
