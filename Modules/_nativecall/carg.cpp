/* _nativecall: CArgObject, one C value converted for a foreign call.

   byref() makes one with the tag 'P' over an instance's memory; the call
   layer makes the others from parameter conversions. The object keeps the
   Talvo object whose memory the value points into. */
#include "nativecall.h"

namespace nativecall {

namespace {

int carg_traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(Tal_TYPE(self));
    Tal_VISIT(reinterpret_cast<CArgObject *>(self)->obj);
    return 0;
}

int carg_clear(TalObject *self) {
    Tal_CLEAR(reinterpret_cast<CArgObject *>(self)->obj);
    return 0;
}

void carg_dealloc(TalObject *self) {
    TalTypeObject *tp = Tal_TYPE(self);
    TalObject_GC_UnTrack(self);
    carg_clear(self);
    tp->tp_free(self);
    Tal_DECREF(tp);
}

TalObject *carg_repr(TalObject *self) {
    auto *arg = reinterpret_cast<CArgObject *>(self);
    return TalUnicode_FromFormat("<cparam '%c' (%p)>", arg->tag, arg->value.p);
}

TalMemberDef carg_members[] = {
    {"_obj", _Tal_T_OBJECT, offsetof(CArgObject, obj), Tal_READONLY, "the wrapped object"},
    {nullptr, 0, 0, 0, nullptr},
};

TalType_Slot carg_slots[] = {
    {Tal_tp_traverse, reinterpret_cast<void *>(carg_traverse)},
    {Tal_tp_clear, reinterpret_cast<void *>(carg_clear)},
    {Tal_tp_dealloc, reinterpret_cast<void *>(carg_dealloc)},
    {Tal_tp_repr, reinterpret_cast<void *>(carg_repr)},
    {Tal_tp_members, carg_members},
    {0, nullptr},
};

TalType_Spec carg_spec = {
    "_nativecall.CArgObject", sizeof(CArgObject), 0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE | Tal_TPFLAGS_DISALLOW_INSTANTIATION,
    carg_slots};

}  // namespace

int create_carg_type(TalObject *module, ModuleState *state) {
    state->carg_type = reinterpret_cast<TalTypeObject *>(TalType_FromModuleAndSpec(module, &carg_spec, nullptr));
    return state->carg_type != nullptr ? 0 : -1;
}

CArgObject *new_carg(ModuleState *state) {
    auto *arg = reinterpret_cast<CArgObject *>(state->carg_type->tp_alloc(state->carg_type, 0));
    if (arg == nullptr) return nullptr;
    arg->tag = 0;
    arg->pffi_type = nullptr;
    arg->obj = nullptr;
    arg->size = 0;
    arg->value.q = 0;
    return arg;
}

}  // namespace nativecall
