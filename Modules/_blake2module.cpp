/* The _blake2 module: BLAKE2b and BLAKE2s digest objects over the hash
   kit, with the whole parameter set (digest length, key, salt,
   personalisation, tree hashing). Both types are their own constructors
   and share blake2_construct, which checks every parameter and builds the
   kit's parameter block. Only the kit's portable code exists, so no
   processor feature is ever reported. Input rules and locking:
   include/digest_object.h. Built by Modules/cmake/_blake2.cmake; argument
   parsers in clinic/_blake2module.cpp.h. */
#include "Tal.h"

#include <cstring>

#include "digest_object.h"
#include "hashkit.h"

namespace {

enum Blake2Impl : int32_t { kBlake2s = 0, kBlake2b = 1 };

struct Blake2Object {
    TalObject_HEAD
    void *hash_state; /* hashkit::Blake2b or hashkit::Blake2s, after impl */
    int32_t impl;
    uint8_t mutex_armed;
    TalMutex mutex;
};

/* What the processor offers to faster variants; filled once at exec. The
   kit has only portable code, so every flag stays false. */
struct CpuFeatures {
    bool sse, sse2, sse3, sse41, sse42, cmov, avx, avx2;
    bool done;
};

struct Blake2State {
    TalTypeObject *blake2b_type;
    TalTypeObject *blake2s_type;
    CpuFeatures features;
};

Blake2State *blake2_state_of(TalObject *module) { return (Blake2State *)TalModule_GetState(module); }

/* The limits of one variant, as the messages and class attributes show them. */
struct Variant {
    const char *message_name;
    int salt_size, person_size, max_key_size, max_digest_size, block_size;
    const char *name;
};

const Variant kVariantB = {"Blake2b", 16, 16, 64, 64, 128, "blake2b"};
const Variant kVariantS = {"Blake2s", 8, 8, 32, 32, 64, "blake2s"};

const Variant &variant_of(int32_t impl) { return impl == kBlake2b ? kVariantB : kVariantS; }

void blake2_feed(Blake2Object *self, const uint8_t *p, uint32_t n) {
    if (self->impl == kBlake2b) {
        hashkit::blake2b_update((hashkit::Blake2b *)self->hash_state, p, n);
    } else {
        hashkit::blake2s_update((hashkit::Blake2s *)self->hash_state, p, n);
    }
}

auto blake2_updater(Blake2Object *self) {
    return [self](const uint8_t *p, uint32_t n) { blake2_feed(self, p, n); };
}

void blake2_free_state(Blake2Object *self) {
    if (self->hash_state == nullptr) return;
    if (self->impl == kBlake2b) {
        hashkit::blake2b_free((hashkit::Blake2b *)self->hash_state);
    } else {
        hashkit::blake2s_free((hashkit::Blake2s *)self->hash_state);
    }
    self->hash_state = nullptr;
}

Blake2Object *blake2_new_object(TalTypeObject *type) {
    Blake2Object *self = TalObject_GC_New(Blake2Object, type);
    if (self == nullptr) return nullptr;
    self->hash_state = nullptr;
    self->impl = kBlake2s;
    self->mutex_armed = 0;
    self->mutex = TalMutex{0};
    TalObject_GC_Track(self);
    return self;
}

/* Raises the parameter's error and returns true when the check fails. */
bool refuse(TalObject *exc, const char *text) {
    TalErr_SetString(exc, text);
    return true;
}

TalObject *blake2_construct(TalTypeObject *type, TalObject *data, int digest_size, Tal_buffer *key,
                            Tal_buffer *salt, Tal_buffer *person, int fanout, int depth, unsigned long leaf_size,
                            unsigned long long node_offset, int node_depth, int inner_size, int last_node) {
    Blake2Object *self = blake2_new_object(type);
    if (self == nullptr) return nullptr;
    self->impl = strcmp(type->tp_name, "_blake2.blake2b") == 0 ? kBlake2b : kBlake2s;
    const Variant &v = variant_of(self->impl);
    uint8_t salt_block[16] = {}, person_block[16] = {};
    bool failed = false;
    if (digest_size < 1 || digest_size > v.max_digest_size) {
        TalErr_Format(TalExc_ValueError, "digest_size for %s must be between 1 and %d bytes, here it is %d",
                      v.message_name, v.max_digest_size, digest_size);
        failed = true;
    } else if (salt->obj != nullptr && salt->len > v.salt_size) {
        TalErr_Format(TalExc_ValueError, "maximum salt length is %d bytes", v.salt_size);
        failed = true;
    } else if (person->obj != nullptr && person->len > v.person_size) {
        TalErr_Format(TalExc_ValueError, "maximum person length is %d bytes", v.person_size);
        failed = true;
    } else if (fanout < 0 || fanout > 255) {
        failed = refuse(TalExc_ValueError, "fanout must be between 0 and 255");
    } else if (depth <= 0 || depth > 255) {
        failed = refuse(TalExc_ValueError, "depth must be between 1 and 255");
    } else if (leaf_size > 0xFFFFFFFFul) {
        failed = refuse(TalExc_OverflowError, "leaf_size is too large");
    } else if (self->impl == kBlake2s && node_offset > 0xFFFFFFFFFFFFull) {
        failed = refuse(TalExc_OverflowError, "node_offset is too large");
    } else if (node_depth < 0 || node_depth > 255) {
        failed = refuse(TalExc_ValueError, "node_depth must be between 0 and 255");
    } else if (inner_size < 0 || inner_size > v.max_digest_size) {
        TalErr_Format(TalExc_ValueError, "inner_size must be between 0 and is %d", v.max_digest_size);
        failed = true;
    } else if (key->obj != nullptr && key->len > v.max_key_size) {
        TalErr_Format(TalExc_ValueError, "maximum key length is %d bytes", v.max_key_size);
        failed = true;
    }
    if (failed) {
        Tal_DECREF(self);
        return nullptr;
    }
    if (salt->obj != nullptr && salt->len > 0) memcpy(salt_block, salt->buf, (size_t)salt->len);
    if (person->obj != nullptr && person->len > 0) memcpy(person_block, person->buf, (size_t)person->len);
    uint8_t key_length = key->obj != nullptr ? (uint8_t)key->len : 0;
    hashkit::Blake2Params params = {
        (uint8_t)digest_size,  key_length,          (uint8_t)fanout,     (uint8_t)depth, (uint32_t)leaf_size,
        (uint64_t)node_offset, (uint8_t)node_depth, (uint8_t)inner_size, salt_block,     person_block,
    };
    const uint8_t *key_bytes = key_length > 0 ? (const uint8_t *)key->buf : nullptr;
    if (self->impl == kBlake2b) {
        self->hash_state = hashkit::blake2b_create(params, last_node != 0, key_bytes);
    } else {
        self->hash_state = hashkit::blake2s_create(params, last_node != 0, key_bytes);
    }
    if (self->hash_state == nullptr) {
        Tal_DECREF(self);
        return TalErr_NoMemory();
    }
    if (data != nullptr) {
        digestobj::View view;
        if (view.accept(data) < 0) {
            Tal_DECREF(self);
            return nullptr;
        }
        digestobj::feed_new_object(view, blake2_updater(self));
    }
    return (TalObject *)self;
}

uint8_t blake2_finish(Blake2Object *self, uint8_t out[64]) {
    digestobj::HoldIfArmed hold(self->mutex_armed, &self->mutex);
    if (self->impl == kBlake2b) return hashkit::blake2b_digest((hashkit::Blake2b *)self->hash_state, out);
    return hashkit::blake2s_digest((hashkit::Blake2s *)self->hash_state, out);
}

}  // namespace

/*[parser declaration]
module _blake2
class _blake2.blake2b "Blake2Object *" ""
class _blake2.blake2s "Blake2Object *" ""
[end of parser declaration]*/

#include "clinic/_blake2module.cpp.h"

/*[parser declaration]
@classmethod
_blake2.blake2b.__new__ as blake2b_object_new
    data: object(c_default="NULL") = b''
    *
    digest_size: int(c_default="64") = _blake2.blake2b.MAX_DIGEST_SIZE
    key: Tal_buffer(c_default="{}") = b''
    salt: Tal_buffer(c_default="{}") = b''
    person: Tal_buffer(c_default="{}") = b''
    fanout: int = 1
    depth: int = 1
    leaf_size: unsigned_long = 0
    node_offset: unsigned_long_long = 0
    node_depth: int = 0
    inner_size: int = 0
    last_node: bool = False
    usedforsecurity: bool = True
    string: object(c_default="NULL") = None
Return a new BLAKE2b hash object.
[end of parser declaration]*/
static TalObject *blake2b_object_new_impl(TalTypeObject *type, TalObject *data, int digest_size, Tal_buffer *key,
                                          Tal_buffer *salt, Tal_buffer *person, int fanout, int depth,
                                          unsigned long leaf_size, unsigned long long node_offset, int node_depth,
                                          int inner_size, int last_node, int usedforsecurity, TalObject *string) {
    (void)usedforsecurity;
    TalObject *input;
    if (digestobj::resolve_input(data, string, &input) < 0) return nullptr;
    return blake2_construct(type, input, digest_size, key, salt, person, fanout, depth, leaf_size, node_offset,
                            node_depth, inner_size, last_node);
}

/*[parser declaration]
@classmethod
_blake2.blake2s.__new__ as blake2s_object_new
    data: object(c_default="NULL") = b''
    *
    digest_size: int(c_default="32") = _blake2.blake2s.MAX_DIGEST_SIZE
    key: Tal_buffer(c_default="{}") = b''
    salt: Tal_buffer(c_default="{}") = b''
    person: Tal_buffer(c_default="{}") = b''
    fanout: int = 1
    depth: int = 1
    leaf_size: unsigned_long = 0
    node_offset: unsigned_long_long = 0
    node_depth: int = 0
    inner_size: int = 0
    last_node: bool = False
    usedforsecurity: bool = True
    string: object(c_default="NULL") = None
Return a new BLAKE2s hash object.
[end of parser declaration]*/
static TalObject *blake2s_object_new_impl(TalTypeObject *type, TalObject *data, int digest_size, Tal_buffer *key,
                                          Tal_buffer *salt, Tal_buffer *person, int fanout, int depth,
                                          unsigned long leaf_size, unsigned long long node_offset, int node_depth,
                                          int inner_size, int last_node, int usedforsecurity, TalObject *string) {
    (void)usedforsecurity;
    TalObject *input;
    if (digestobj::resolve_input(data, string, &input) < 0) return nullptr;
    return blake2_construct(type, input, digest_size, key, salt, person, fanout, depth, leaf_size, node_offset,
                            node_depth, inner_size, last_node);
}

/*[parser declaration]
_blake2.blake2b.copy
Return a copy of the hash object.
[end of parser declaration]*/
static TalObject *_blake2_blake2b_copy_impl(Blake2Object *self) {
    Blake2Object *copy = blake2_new_object(Tal_TYPE(self));
    if (copy == nullptr) return nullptr;
    {
        digestobj::HoldIfArmed hold(self->mutex_armed, &self->mutex);
        copy->impl = self->impl;
        if (self->impl == kBlake2b) {
            copy->hash_state = hashkit::blake2b_copy((hashkit::Blake2b *)self->hash_state);
        } else {
            copy->hash_state = hashkit::blake2s_copy((hashkit::Blake2s *)self->hash_state);
        }
        if (copy->hash_state == nullptr) TalErr_NoMemory();
    }
    if (copy->hash_state == nullptr) {
        Tal_DECREF(copy);
        return nullptr;
    }
    return (TalObject *)copy;
}

/*[parser declaration]
_blake2.blake2b.update
    data: object
    /
Update this hash object's state with the provided bytes-like object.
[end of parser declaration]*/
static TalObject *_blake2_blake2b_update_impl(Blake2Object *self, TalObject *data) {
    digestobj::View view;
    if (view.accept(data) < 0) return nullptr;
    digestobj::update_object(self->mutex_armed, self->mutex, view, blake2_updater(self));
    Tal_RETURN_NONE;
}

/*[parser declaration]
_blake2.blake2b.digest
Return the digest value as a bytes object.
[end of parser declaration]*/
static TalObject *_blake2_blake2b_digest_impl(Blake2Object *self) {
    uint8_t out[64];
    uint8_t len = blake2_finish(self, out);
    return TalBytes_FromStringAndSize((const char *)out, len);
}

/*[parser declaration]
_blake2.blake2b.hexdigest
Return the digest value as a string of hexadecimal digits.
[end of parser declaration]*/
static TalObject *_blake2_blake2b_hexdigest_impl(Blake2Object *self) {
    uint8_t out[64];
    uint8_t len = blake2_finish(self, out);
    return digestobj::hex_of(out, len);
}

namespace {

TalObject *blake2_get_name(TalObject *op, void *) {
    return TalUnicode_FromString(variant_of(((Blake2Object *)op)->impl).name);
}

TalObject *blake2_get_block_size(TalObject *op, void *) {
    return TalLong_FromLong(variant_of(((Blake2Object *)op)->impl).block_size);
}

TalObject *blake2_get_digest_size(TalObject *op, void *) {
    Blake2Object *self = (Blake2Object *)op;
    hashkit::Blake2Info info = self->impl == kBlake2b
                                   ? hashkit::blake2b_info((hashkit::Blake2b *)self->hash_state)
                                   : hashkit::blake2s_info((hashkit::Blake2s *)self->hash_state);
    return TalLong_FromLong(info.digest_length);
}

int blake2_clear(TalObject *op) {
    blake2_free_state((Blake2Object *)op);
    return 0;
}

void blake2_dealloc(TalObject *op) {
    TalTypeObject *type = Tal_TYPE(op);
    TalObject_GC_UnTrack(op);
    blake2_free_state((Blake2Object *)op);
    type->tp_free(op);
    Tal_DECREF(type);
}

// clang-format off
TalMethodDef blake2_methods[] = {
    _BLAKE2_BLAKE2B_COPY_METHODDEF
    _BLAKE2_BLAKE2B_DIGEST_METHODDEF
    _BLAKE2_BLAKE2B_HEXDIGEST_METHODDEF
    _BLAKE2_BLAKE2B_UPDATE_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

TalGetSetDef blake2_getset[] = {
    {"name", blake2_get_name, nullptr, nullptr, nullptr},
    {"block_size", blake2_get_block_size, nullptr, nullptr, nullptr},
    {"digest_size", blake2_get_digest_size, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#define BLAKE2_TYPE_DOC(name, max, title) \
    name "(data=b'', *, digest_size=_blake2." name ".MAX_DIGEST_SIZE,\n" \
         "        key=b'', salt=b'', person=b'', fanout=1, depth=1, leaf_size=0,\n" \
         "        node_offset=0, node_depth=0, inner_size=0, last_node=False,\n" \
         "        usedforsecurity=True, string=None)\n" \
         "--\n" \
         "\n" \
         "Return a new " title " hash object."

const char blake2b_doc[] = BLAKE2_TYPE_DOC("blake2b", 64, "BLAKE2b");
const char blake2s_doc[] = BLAKE2_TYPE_DOC("blake2s", 32, "BLAKE2s");

TalType_Slot blake2b_type_slots[] = {
    {Tal_tp_clear, (void *)blake2_clear},
    {Tal_tp_dealloc, (void *)blake2_dealloc},
    {Tal_tp_traverse, (void *)digestobj::traverse_type},
    {Tal_tp_doc, (void *)blake2b_doc},
    {Tal_tp_methods, blake2_methods},
    {Tal_tp_getset, blake2_getset},
    {Tal_tp_new, (void *)blake2b_object_new},
    {0, nullptr},
};

TalType_Slot blake2s_type_slots[] = {
    {Tal_tp_clear, (void *)blake2_clear},
    {Tal_tp_dealloc, (void *)blake2_dealloc},
    {Tal_tp_traverse, (void *)digestobj::traverse_type},
    {Tal_tp_doc, (void *)blake2s_doc},
    {Tal_tp_methods, blake2_methods},
    {Tal_tp_getset, blake2_getset},
    {Tal_tp_new, (void *)blake2s_object_new},
    {0, nullptr},
};

constexpr unsigned long kTypeFlags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_IMMUTABLETYPE | Tal_TPFLAGS_HAVE_GC;

TalType_Spec blake2b_type_spec = {"_blake2.blake2b", sizeof(Blake2Object), 0, kTypeFlags, blake2b_type_slots};
TalType_Spec blake2s_type_spec = {"_blake2.blake2s", sizeof(Blake2Object), 0, kTypeFlags, blake2s_type_slots};

/* Creates one type, adds it and its limits (class attributes and the
   prefixed module integers). */
int blake2_add_variant(TalObject *m, TalType_Spec *spec, TalTypeObject **slot, const Variant &v,
                       const char *prefix) {
    *slot = (TalTypeObject *)TalType_FromModuleAndSpec(m, spec, nullptr);
    if (TalModule_AddObjectRef(m, v.name, (TalObject *)*slot) < 0) return -1;
    const struct {
        const char *name;
        int value;
    } limits[] = {
        {"SALT_SIZE", v.salt_size},
        {"PERSON_SIZE", v.person_size},
        {"MAX_KEY_SIZE", v.max_key_size},
        {"MAX_DIGEST_SIZE", v.max_digest_size},
    };
    TalObject *dict = (*slot)->tp_dict;
    for (const auto &limit : limits) {
        TalObject *value = TalLong_FromLong(limit.value);
        if (value == nullptr) return -1;
        int rc = TalDict_SetItemString(dict, limit.name, value);
        Tal_DECREF(value);
        if (rc < 0) return -1;
    }
    TalType_Modified(*slot);
    for (const auto &limit : limits) {
        char name[64];
        snprintf(name, sizeof name, "%s%s", prefix, limit.name);
        if (TalModule_AddIntConstant(m, name, limit.value) < 0) return -1;
    }
    return 0;
}

int blake2_exec(TalObject *m) {
    Blake2State *state = blake2_state_of(m);
    if (!state->features.done)
        state->features = CpuFeatures{false, false, false, false, false, false, false, false, true};
    if (TalModule_AddIntConstant(m, "_GIL_MINSIZE", digestobj::kGilMinSize) < 0) return -1;
    if (blake2_add_variant(m, &blake2b_type_spec, &state->blake2b_type, kVariantB, "BLAKE2B_") < 0) return -1;
    if (blake2_add_variant(m, &blake2s_type_spec, &state->blake2s_type, kVariantS, "BLAKE2S_") < 0) return -1;
    return 0;
}

int blake2_module_traverse(TalObject *m, visitproc visit, void *arg) {
    Blake2State *state = blake2_state_of(m);
    Tal_VISIT(state->blake2b_type);
    Tal_VISIT(state->blake2s_type);
    return 0;
}

int blake2_module_clear(TalObject *m) {
    Blake2State *state = blake2_state_of(m);
    Tal_CLEAR(state->blake2b_type);
    Tal_CLEAR(state->blake2s_type);
    return 0;
}

void blake2_module_free(void *m) { blake2_module_clear((TalObject *)m); }

TalModuleDef_Slot blake2_module_slots[] = {
    {Tal_mod_exec, (void *)blake2_exec},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

TalMethodDef blake2_functions[] = {
    {nullptr, nullptr, 0, nullptr},
};

TalModuleDef blake2_module = {
    TalModuleDef_HEAD_INIT, "_blake2",           "_blake2b provides BLAKE2b for mdbridge\n",
    sizeof(Blake2State),    blake2_functions,    blake2_module_slots,
    blake2_module_traverse, blake2_module_clear, blake2_module_free,
};

}  // namespace

TAL_MODINIT_FUNC TalInit__blake2(void) { return TalModuleDef_Init(&blake2_module); }
