/* _nativecall: CArgObject, one C value converted for a foreign call.

   byref() makes one with the tag 'P' over an instance's memory; the call
   layer makes the others from parameter conversions. The object keeps the
   Talvo object whose memory the value points into. */
#include "nativecall.h"

#include <cctype>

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

// The type pointer is read first and its reference dropped last, because tp_free is reached
// through it and the object no longer exists after that call. Untracking comes before clearing so
// that the collector can't visit an object that is being torn down.
void carg_dealloc(TalObject *self) {
    TalTypeObject *tp = Tal_TYPE(self);
    TalObject_GC_UnTrack(self);
    carg_clear(self);
    tp->tp_free(self);
    Tal_DECREF(tp);
}

// The quote and the backslash are refused because carg_repr prints the character between single
// quotes and uses a backslash for its escapes. 'A' prints as itself, while a newline (10) takes
// the other branch and prints as \x0a.
bool plain_char(unsigned char c) { return c < 128 && isprint(c) && c != '\'' && c != '\\'; }

// The tag decides which member of the value union is read, so tag and value must be set as a pair.
// A tag without a case prints the address of the CArgObject itself rather than the value: an
// object fresh from new_carg, with tag 0, reads "<cparam 0x00 at ...>".
TalObject *carg_repr(TalObject *self) {
    auto *arg = reinterpret_cast<CArgObject *>(self);
    char tag = arg->tag;
    switch (tag) {
    case 'b':
    case 'B':
        return TalUnicode_FromFormat("<cparam '%c' (%d)>", tag, static_cast<signed char>(arg->value.b));
    case 'h':
    case 'H':
        return TalUnicode_FromFormat("<cparam '%c' (%d)>", tag, arg->value.h);
    case 'i':
    case 'I':
        return TalUnicode_FromFormat("<cparam '%c' (%d)>", tag, arg->value.i);
    case 'l':
    case 'L':
        return TalUnicode_FromFormat("<cparam '%c' (%ld)>", tag, arg->value.l);
    case 'q':
    case 'Q':
        return TalUnicode_FromFormat("<cparam '%c' (%lld)>", tag, arg->value.q);
    case 'd':
    case 'f': {
        // The number is boxed as a float object so that %R can print it with that object's own
        // repr. The box is only needed for the formatting and is released whether or not that
        // succeeds.
        TalObject *f = TalFloat_FromDouble(tag == 'f' ? arg->value.f : arg->value.d);
        if (f == nullptr) return nullptr;
        TalObject *text = TalUnicode_FromFormat("<cparam '%c' (%R)>", tag, f);
        Tal_DECREF(f);
        return text;
    }
    case 'c': {
        auto c = static_cast<unsigned char>(arg->value.c);
        if (plain_char(c)) return TalUnicode_FromFormat("<cparam '%c' ('%c')>", tag, c);
        return TalUnicode_FromFormat("<cparam '%c' ('\\x%02x')>", tag, c);
    }
    case 'P':
    case 'z':
    case 'Z':
        return TalUnicode_FromFormat("<cparam '%c' (%p)>", tag, arg->value.p);
    default:
        if (plain_char(static_cast<unsigned char>(tag)))
            return TalUnicode_FromFormat("<cparam '%c' at %p>", tag, self);
        return TalUnicode_FromFormat("<cparam 0x%02x at %p>", static_cast<unsigned char>(tag), self);
    }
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

TalType_Spec carg_spec = {"_nativecall.CArgObject", sizeof(CArgObject), 0,
                          Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE |
                              Tal_TPFLAGS_DISALLOW_INSTANTIATION,
                          carg_slots};

}  // namespace

int create_carg_type(TalObject *module, ModuleState *state) {
    state->carg_type = reinterpret_cast<TalTypeObject *>(TalType_FromModuleAndSpec(module, &carg_spec, nullptr));
    return state->carg_type != nullptr ? 0 : -1;
}

// Returns a new reference, or null if the allocation fails. The caller fills in tag, value and
// size, and stores in obj a reference that this object then owns, since carg_clear releases it.
// The null stored here lets an unfilled object be traversed and freed.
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
