/* Start-up of the container area and the small helpers its sources share:
   _TalContainers_InitTypes readies every container type (tuple, list,
   dict, set, slice, range, the iterators, namespaces) and makes the
   interned names they look up. */
#include "Tal.h"
#include "internal/state.h"
#include "internal/containers.h"

struct _TalContainerNames _TalCont_Names;

static const struct {
    TalObject **slot;
    const char *text;
} cont_name_table[] = {
    {&_TalCont_Names.dunder_missing, "__missing__"},
    {&_TalCont_Names.dunder_reversed, "__reversed__"},
    {&_TalCont_Names.dunder_dict, "__dict__"},
    {&_TalCont_Names.keys, "keys"},
    {&_TalCont_Names.n_sequence_fields, "n_sequence_fields"},
    {&_TalCont_Names.n_fields, "n_fields"},
    {&_TalCont_Names.n_unnamed_fields, "n_unnamed_fields"},
    {&_TalCont_Names.match_args, "__match_args__"},
};

extern "C" int _TalContainers_InitTypes(void) {
    for (const auto &entry : cont_name_table) {
        if (*entry.slot == NULL) {
            *entry.slot = TalUnicode_InternFromString(entry.text);
            if (*entry.slot == NULL) {
                return -1;
            }
        }
    }
    /* Keys versions start at 2 so that 0 can mean "no version" and 1 stays
       free for the interpreter's own use. */
    TalInterpreterState *interp = _TalInterpreterState_GET();
    if (interp != NULL && interp->next_dict_keys_version == 0) {
        interp->next_dict_keys_version = 2;
    }
    static int (*const initialisers[])(void) = {
        _TalTuple_InitTypes, _TalList_InitTypes, _TalDict_InitTypes, _TalSet_InitTypes,
        _TalSlice_InitTypes, _TalRange_InitTypes, _TalIter_InitTypes, _TalEnum_InitTypes,
        _TalNamespace_InitTypes,
    };
    for (auto init : initialisers) {
        if (init() < 0) {
            return -1;
        }
    }
    return 0;
}

TalObject *_TalCont_CompareSizes(Tal_ssize_t a, Tal_ssize_t b, int op) {
    int result;
    switch (op) {
    case Tal_LT: result = a < b; break;
    case Tal_LE: result = a <= b; break;
    case Tal_EQ: result = a == b; break;
    case Tal_NE: result = a != b; break;
    case Tal_GT: result = a > b; break;
    case Tal_GE: result = a >= b; break;
    default:
        TalErr_BadInternalCall();
        return NULL;
    }
    return Tal_NewRef(result ? Tal_True : Tal_False);
}

TalObject *_TalCont_GetBuiltin(const char *name) {
    TalInterpreterState *interp = _TalInterpreterState_GET();
    TalObject *builtins = interp != NULL ? interp->builtins : NULL;
    if (builtins == NULL) {
        TalErr_SetString(TalExc_RuntimeError, "lost builtins module");
        return NULL;
    }
    if (TalDict_Check(builtins)) {
        TalObject *value;
        int rc = TalDict_GetItemStringRef(builtins, name, &value);
        if (rc == 0) {
            TalErr_Format(TalExc_AttributeError, "builtins has no attribute '%s'", name);
        }
        return rc > 0 ? value : NULL;
    }
    return TalObject_GetAttrString(builtins, name);
}
