/* _innerprobe unit: set iteration. Wrappers of two internal set routines;
   None passes a null pointer on, and the output parameters of
   set_next_entry start as markers so that a probe can tell whether the
   routine wrote them. */
#include "innerprobe.h"

namespace {

/*[parser declaration]
module _innerprobe
[end of parser declaration]*/

#include "clinic/set.cpp.h"

const char uninitialized_text[] = "uninitialized";
TalObject *const UNINITIALIZED_PTR = reinterpret_cast<TalObject *>(const_cast<char *>(uninitialized_text));
constexpr Tal_ssize_t UNINITIALIZED_SIZE = 236892191;

TalObject *null_if_none(TalObject *obj) { return obj == Tal_None ? nullptr : obj; }

/*[parser declaration]
@no_fastcall
_innerprobe.set_update
    set: object
    iterable: object
    /

[end of parser declaration]*/
TalObject *_innerprobe_set_update_impl(TalObject *, TalObject *set, TalObject *iterable) {
    int rc = _TalSet_Update(null_if_none(set), null_if_none(iterable));
    if (rc == -1) {
        INNERPROBE_ASSERT(TalErr_Occurred());
        return nullptr;
    }
    INNERPROBE_ASSERT(!TalErr_Occurred());
    return TalLong_FromLong(rc);
}

/*[parser declaration]
@no_fastcall
_innerprobe.set_next_entry
    set: object
    pos: Tal_ssize_t
    /

[end of parser declaration]*/
TalObject *_innerprobe_set_next_entry_impl(TalObject *, TalObject *set, Tal_ssize_t pos) {
    TalObject *item = UNINITIALIZED_PTR;
    Tal_hash_t hash = UNINITIALIZED_SIZE;
    int rc = _TalSet_NextEntryRef(null_if_none(set), &pos, &item, &hash);
    if (rc == 1) {
        TalObject *res = Tal_BuildValue("innO", rc, pos, hash, item);
        Tal_DECREF(item);
        return res;
    }
    INNERPROBE_ASSERT(item == UNINITIALIZED_PTR);
    INNERPROBE_ASSERT(hash == (Tal_hash_t)UNINITIALIZED_SIZE);
    if (rc == -1) {
        return nullptr;
    }
    INNERPROBE_ASSERT(rc == 0);
    Tal_RETURN_NONE;
}

TalMethodDef set_methods[] = {
    _INNERPROBE_SET_UPDATE_METHODDEF _INNERPROBE_SET_NEXT_ENTRY_METHODDEF{nullptr, nullptr, 0, nullptr},
};

}  // namespace

int innerprobe_add_set(TalObject *module) { return TalModule_AddFunctions(module, set_methods) < 0 ? -1 : 0; }
