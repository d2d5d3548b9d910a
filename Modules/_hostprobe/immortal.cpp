/* _hostprobe unit immortal: objects whose reference count never changes. */
#include "hostprobe.h"

#include <cstdint>

namespace {

/* Immortal, and releasing it many times leaves its count word alone. */
bool verify_immortality(TalObject *obj) {
    HOSTPROBE_ASSERT(_Tal_IsImmortal(obj));
    // The count is compared through its low 32 bits, both here and after the loop, so the check
    // covers exactly that word.
    auto word = static_cast<int32_t>(obj->ob_refcnt);
    for (int i = 0; i < 10000; i++) {
        // No reference is owned here, so these releases are harmless only because the object is
        // immortal. That is why the assertion comes before the loop.
        Tal_DECREF(obj);
    }
    return static_cast<int32_t>(obj->ob_refcnt) == word;
}

bool int_tag_immortal(TalObject *obj) {
    return (reinterpret_cast<TalLongObject *>(obj)->lv_tag & _TalLong_IMMORTAL_BIT) != 0;
}

TalObject *is_immortal(TalObject *, TalObject *obj) { return TalBool_FromLong(TalUnstable_IsImmortal(obj)); }

TalObject *test_immortal_builtins(TalObject *, TalObject *) {
    TalObject *objects[] = {Tal_True, Tal_False, Tal_None, Tal_Ellipsis};
    for (size_t i = 0; i < sizeof(objects) / sizeof(objects[0]); i++) {
        HOSTPROBE_ASSERT(verify_immortality(objects[i]));
    }
    Tal_RETURN_NONE;
}

TalObject *test_immortal_small_ints(TalObject *, TalObject *) {
    // Both ends are included: -5 and 256 must each be immortal and carry the tag bit. No release
    // follows, as the count does not change.
    for (long i = -5; i <= 256; i++) {
        TalObject *obj = TalLong_FromLong(i);
        HOSTPROBE_ASSERT(verify_immortality(obj));
        HOSTPROBE_ASSERT(int_tag_immortal(obj));
    }
    // The values just past that range, 257 to 260, must lack the tag. Each is an owned reference,
    // so it is released once its tag has been read.
    for (long i = 257; i <= 260; i++) {
        TalObject *obj = TalLong_FromLong(i);
        HOSTPROBE_ASSERT(obj != nullptr);
        HOSTPROBE_ASSERT(!int_tag_immortal(obj));
        Tal_DECREF(obj);
    }
    Tal_RETURN_NONE;
}

TalMethodDef immortal_methods[] = {
    {"is_immortal", is_immortal, METH_O, nullptr},
    {"test_immortal_builtins", test_immortal_builtins, METH_NOARGS, nullptr},
    {"test_immortal_small_ints", test_immortal_small_ints, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int hostprobe_init_immortal(TalObject *m) { return TalModule_AddFunctions(m, immortal_methods); }
