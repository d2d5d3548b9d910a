/* The _sha1 module: SHA-1 (FIPS 180-4) digest objects over the hash kit's
   streaming state, made by the sha1() function and by copy(). The object
   record, the input rules and the locking are those of every kit digest
   (include/digest_object.h). Built by Modules/cmake/_sha1.cmake; argument
   parsers in clinic/_sha1module.cpp.h. */
#include "Tal.h"

#include "digest_object.h"
#include "hashkit.h"

namespace {

using SHA1object = digestobj::Record<hashkit::Sha1>;

constexpr int kDigestSize = 20;
constexpr int kBlockSize = 64;

struct Sha1State {
    TalTypeObject *sha1_type;
};

Sha1State *sha1_state_of(TalObject *module) { return (Sha1State *)TalModule_GetState(module); }

void sha1_feed(SHA1object *self, const digestobj::View &view, bool new_object) {
    auto update = [self](const uint8_t *p, uint32_t n) { hashkit::sha1_update(self->hash_state, p, n); };
    if (new_object) {
        digestobj::feed_new_object(view, update);
    } else {
        digestobj::update_object(self->mutex_armed, self->mutex, view, update);
    }
}

SHA1object *sha1_new_object(TalTypeObject *type) {
    SHA1object *self = TalObject_GC_New(SHA1object, type);
    if (self == nullptr) return nullptr;
    self->mutex_armed = 0;
    self->mutex = TalMutex{0};
    self->hash_state = nullptr;
    TalObject_GC_Track(self);
    return self;
}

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
    Sha1State *state = (Sha1State *)TalType_GetModuleState(cls);
    SHA1object *copy = sha1_new_object(state->sha1_type);
    if (copy == nullptr) return nullptr;
    {
        digestobj::HoldIfArmed hold(self->mutex_armed, &self->mutex);
        copy->hash_state = hashkit::sha1_copy(self->hash_state);
    }
    if (copy->hash_state == nullptr) {
        Tal_DECREF(copy);
        return TalErr_NoMemory();
    }
    return (TalObject *)copy;
}

/*[parser declaration]
SHA1Type.digest
Return the digest value as a bytes object.
[end of parser declaration]*/
static TalObject *SHA1Type_digest_impl(SHA1object *self) {
    uint8_t out[kDigestSize];
    {
        digestobj::HoldIfArmed hold(self->mutex_armed, &self->mutex);
        hashkit::sha1_digest(self->hash_state, out);
    }
    return TalBytes_FromStringAndSize((const char *)out, kDigestSize);
}

/*[parser declaration]
SHA1Type.hexdigest
Return the digest value as a string of hexadecimal digits.
[end of parser declaration]*/
static TalObject *SHA1Type_hexdigest_impl(SHA1object *self) {
    uint8_t out[kDigestSize];
    {
        digestobj::HoldIfArmed hold(self->mutex_armed, &self->mutex);
        hashkit::sha1_digest(self->hash_state, out);
    }
    return digestobj::hex_of(out, kDigestSize);
}

/*[parser declaration]
SHA1Type.update
    obj: object
    /
Update this hash object's state with the provided string.
[end of parser declaration]*/
static TalObject *SHA1Type_update_impl(SHA1object *self, TalObject *obj) {
    digestobj::View view;
    if (view.accept(obj) < 0) return nullptr;
    sha1_feed(self, view, false);
    Tal_RETURN_NONE;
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
    TalObject *input;
    if (digestobj::resolve_input(data, string, &input) < 0) return nullptr;
    digestobj::View view;
    if (input != nullptr && view.accept(input) < 0) return nullptr;
    SHA1object *self = sha1_new_object(sha1_state_of(module)->sha1_type);
    if (self == nullptr) return nullptr;
    self->hash_state = hashkit::sha1_create();
    if (self->hash_state == nullptr) {
        Tal_DECREF(self);
        return TalErr_NoMemory();
    }
    if (view.held()) sha1_feed(self, view, true);
    return (TalObject *)self;
}

namespace {

TalObject *sha1_get_block_size(TalObject *, void *) { return TalLong_FromLong(kBlockSize); }
TalObject *sha1_get_name(TalObject *, void *) { return TalUnicode_FromStringAndSize("sha1", 4); }
TalObject *sha1_get_digest_size(TalObject *, void *) { return TalLong_FromLong(kDigestSize); }

void sha1_dealloc(TalObject *op) {
    SHA1object *self = (SHA1object *)op;
    TalTypeObject *type = Tal_TYPE(op);
    TalObject_GC_UnTrack(op);
    if (self->hash_state != nullptr) hashkit::sha1_free(self->hash_state);
    TalObject_GC_Del(op);
    Tal_DECREF(type);
}

TalMethodDef sha1_methods[] = {
    SHA1TYPE_COPY_METHODDEF
    SHA1TYPE_DIGEST_METHODDEF
    SHA1TYPE_HEXDIGEST_METHODDEF
    SHA1TYPE_UPDATE_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};

TalGetSetDef sha1_getset[] = {
    {"block_size", sha1_get_block_size, nullptr, nullptr, nullptr},
    {"name", sha1_get_name, nullptr, nullptr, nullptr},
    {"digest_size", sha1_get_digest_size, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

TalType_Slot sha1_type_slots[] = {
    {Tal_tp_dealloc, (void *)sha1_dealloc},
    {Tal_tp_methods, sha1_methods},
    {Tal_tp_getset, sha1_getset},
    {Tal_tp_traverse, (void *)digestobj::traverse_type},
    {0, nullptr},
};

TalType_Spec sha1_type_spec = {
    "_sha1.sha1", sizeof(SHA1object), 0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_DISALLOW_INSTANTIATION | Tal_TPFLAGS_IMMUTABLETYPE | Tal_TPFLAGS_HAVE_GC,
    sha1_type_slots,
};

TalMethodDef sha1_functions[] = {
    _SHA1_SHA1_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};

int sha1_exec(TalObject *m) {
    Sha1State *state = sha1_state_of(m);
    state->sha1_type = (TalTypeObject *)TalType_FromModuleAndSpec(m, &sha1_type_spec, nullptr);
    if (TalModule_AddObjectRef(m, "SHA1Type", (TalObject *)state->sha1_type) < 0) return -1;
    if (TalModule_AddIntConstant(m, "_GIL_MINSIZE", digestobj::kGilMinSize) < 0) return -1;
    return 0;
}

int sha1_traverse(TalObject *m, visitproc visit, void *arg) {
    Tal_VISIT(sha1_state_of(m)->sha1_type);
    return 0;
}

int sha1_clear(TalObject *m) {
    Tal_CLEAR(sha1_state_of(m)->sha1_type);
    return 0;
}

void sha1_free_module(void *m) { sha1_clear((TalObject *)m); }

TalModuleDef_Slot sha1_slots[] = {
    {Tal_mod_exec, (void *)sha1_exec},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

TalModuleDef sha1_module = {
    TalModuleDef_HEAD_INIT, "_sha1", nullptr, sizeof(Sha1State), sha1_functions, sha1_slots,
    sha1_traverse, sha1_clear, sha1_free_module,
};

}  // namespace

TAL_MODINIT_FUNC TalInit__sha1(void) { return TalModuleDef_Init(&sha1_module); }
