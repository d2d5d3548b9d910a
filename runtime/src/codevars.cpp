/* The variables of a code object (internal/codevars.h): its local-plus
   slots counted by kind, its names sorted by the instructions that use
   them, and the check that a code object keeps no state. Names are read
   from the instructions: an attribute instruction (LOAD_ATTR,
   LOAD_SUPER_ATTR, STORE_ATTR, DELETE_ATTR) or a global one (LOAD_GLOBAL,
   STORE_GLOBAL, DELETE_GLOBAL) decides what a name of co_names is; a
   name no such instruction uses (an import, a LOAD_NAME) stays unknown. */
#include "Tal.h"
#include "internal/codevars.h"
#include "internal/opcodes.h"

#include <vector>

namespace {

enum class NameUse { Attribute, Global };

struct NameRef {
    NameUse use;
    Tal_ssize_t index; /* into co_names */
};

/* The name an instruction uses, if it is an attribute or global one. */
bool name_of(unsigned op, unsigned arg, NameRef *ref) {
    switch (op) {
    case LOAD_ATTR:
        *ref = {NameUse::Attribute, arg >> 1};
        return true;
    case LOAD_SUPER_ATTR:
        *ref = {NameUse::Attribute, arg >> 2};
        return true;
    case STORE_ATTR:
    case DELETE_ATTR:
        *ref = {NameUse::Attribute, arg};
        return true;
    case LOAD_GLOBAL:
        *ref = {NameUse::Global, arg >> 1};
        return true;
    case STORE_GLOBAL:
    case DELETE_GLOBAL:
        *ref = {NameUse::Global, arg};
        return true;
    default:
        return false;
    }
}

/* Calls visit(use, name, index) for every attribute or global use of a
   name, in the order of the code; stops at and returns the first nonzero
   result. */
template <typename Visit> int each_name_use(TalCodeObject *co, Visit visit) {
    const uint16_t *code = _TalCode_CODE(co);
    Tal_ssize_t ncode = Tal_SIZE(co);
    Tal_ssize_t nnames = TalTuple_GET_SIZE(co->co_names);
    unsigned ext = 0;
    for (Tal_ssize_t i = 0; i < ncode; i++) {
        unsigned op = code[i] & 0xFF;
        unsigned arg = (code[i] >> 8) | ext;
        if (op == EXTENDED_ARG) {
            ext = arg << 8;
            continue;
        }
        ext = 0;
        NameRef ref;
        if (!name_of(op, arg, &ref) || ref.index >= nnames) continue;
        int r = visit(ref.use, TalTuple_GET_ITEM(co->co_names, ref.index), ref.index);
        if (r != 0) return r;
    }
    return 0;
}

int check_set(const char *what, TalObject *set) {
    if (set == nullptr || TalSet_Check(set)) return 0;
    TalErr_Format(TalExc_TypeError, "expected a set for \"%s\", got %R", what, set);
    return -1;
}

int check_namespace(const char *what, TalObject *ns) {
    if (ns == nullptr || TalDict_Check(ns)) return 0;
    TalErr_Format(TalExc_TypeError, "expected a dict for \"%s\", got %R", what, ns);
    return -1;
}

/* 1 when ns is given and holds name, 0 when not, -1 on error. */
int namespace_has(TalObject *ns, TalObject *name) { return ns == nullptr ? 0 : TalDict_Contains(ns, name); }

/* Adds name to set unless it is there: 1 when added, 0 when it was there,
   -1 on error. */
int add_new(TalObject *set, TalObject *name) {
    int has = TalSet_Contains(set, name);
    if (has != 0) return has < 0 ? -1 : 0;
    return TalSet_Add(set, name) < 0 ? -1 : 1;
}

/* A reference held for the length of a scope: the lookups may run Talvo
   code that drops the caller's references. */
class Held {
public:
    explicit Held(void *obj) : obj_((TalObject *)obj) { Tal_INCREF(obj_); }
    ~Held() { Tal_DECREF(obj_); }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;

private:
    TalObject *obj_;
};

/* A set given by the caller, or a fresh one owned here. */
class NameSet {
public:
    explicit NameSet(TalObject *given) : set_(given) {
        if (set_ == nullptr) owned_ = set_ = TalSet_New(nullptr);
    }
    ~NameSet() { Tal_XDECREF(owned_); }
    NameSet(const NameSet &) = delete;
    NameSet &operator=(const NameSet &) = delete;
    TalObject *get() const { return set_; }

private:
    TalObject *set_;
    TalObject *owned_ = nullptr;
};

}  // namespace

void _TalCode_GetVarCounts(TalCodeObject *co, _TalCode_var_counts_t *counts) {
    *counts = {};
    auto &locals = counts->locals;
    const unsigned char *kinds = (const unsigned char *)TalBytes_AS_STRING(co->co_localspluskinds);
    Tal_ssize_t nkinds = TalBytes_GET_SIZE(co->co_localspluskinds);
    for (Tal_ssize_t i = 0; i < nkinds; i++) {
        unsigned kind = kinds[i];
        if (kind & TAL_CO_FAST_FREE) {
            counts->numfree++;
            continue;
        }
        locals.total++;
        bool cell = (kind & TAL_CO_FAST_CELL) != 0;
        if (kind & TAL_CO_FAST_ARG) {
            locals.args.total++;
            if (kind & TAL_CO_FAST_ARG_VAR) {
                ((kind & TAL_CO_FAST_ARG_POS) ? locals.args.varargs : locals.args.varkwargs) = 1;
            } else if ((kind & TAL_CO_FAST_ARG_POS) && (kind & TAL_CO_FAST_ARG_KW)) {
                locals.args.numposorkw++;
            } else if (kind & TAL_CO_FAST_ARG_POS) {
                locals.args.numposonly++;
            } else {
                locals.args.numkwonly++;
            }
            if (cell) {
                locals.cells.total++;
                locals.cells.numargs++;
            }
            continue;
        }
        bool hidden = (kind & TAL_CO_FAST_HIDDEN) != 0;
        if (cell) {
            locals.cells.total++;
            locals.cells.numothers++;
        } else {
            locals.numpure++;
        }
        if (hidden) {
            locals.hidden.total++;
            (cell ? locals.hidden.numcells : locals.hidden.numpure)++;
        }
    }
    int nnames = (int)TalTuple_GET_SIZE(co->co_names);
    counts->unbound.total = nnames;
    counts->unbound.numunknown = nnames;
    counts->total = locals.total + counts->numfree + nnames;
}

int _TalCode_SetUnboundVarCounts(TalThreadState *, TalCodeObject *co, _TalCode_var_counts_t *counts,
                                 TalObject *globalnames, TalObject *attrnames, TalObject *globalsns,
                                 TalObject *builtinsns) {
    if (check_set("globalnames", globalnames) < 0 || check_set("attrnames", attrnames) < 0 ||
        check_namespace("globalsns", globalsns) < 0 || check_namespace("builtinsns", builtinsns) < 0)
        return -1;
    Held hold_code(co);
    NameSet globals(globalnames), attrs(attrnames);
    if (globals.get() == nullptr || attrs.get() == nullptr) return -1;
    auto unbound = counts->unbound;
    unbound.numattrs = 0;
    unbound.globals = {};
    std::vector<bool> used((size_t)TalTuple_GET_SIZE(co->co_names), false);
    int r = each_name_use(co, [&](NameUse use, TalObject *name, Tal_ssize_t index) {
        used[(size_t)index] = true;
        int added = add_new(use == NameUse::Attribute ? attrs.get() : globals.get(), name);
        if (added <= 0) return added;
        if (use == NameUse::Attribute) {
            unbound.numattrs++;
            return 0;
        }
        unbound.globals.total++;
        int in_globals = namespace_has(globalsns, name);
        if (in_globals < 0) return -1;
        if (in_globals) {
            unbound.globals.numglobal++;
            return 0;
        }
        int in_builtins = namespace_has(builtinsns, name);
        if (in_builtins < 0) return -1;
        (in_builtins ? unbound.globals.numbuiltin : unbound.globals.numunknown)++;
        return 0;
    });
    if (r < 0) return -1;
    unbound.numunknown = 0;
    for (bool u : used) unbound.numunknown += !u;
    counts->unbound = unbound;
    return 0;
}

int _TalCode_VerifyStateless(TalThreadState *, TalCodeObject *co, TalObject *globalnames, TalObject *globalsns,
                             TalObject *builtinsns) {
    if (check_set("globalnames", globalnames) < 0 || check_namespace("globalsns", globalsns) < 0 ||
        check_namespace("builtinsns", builtinsns) < 0)
        return -1;
    const unsigned char *kinds = (const unsigned char *)TalBytes_AS_STRING(co->co_localspluskinds);
    Tal_ssize_t nkinds = TalBytes_GET_SIZE(co->co_localspluskinds);
    for (Tal_ssize_t i = 0; i < nkinds; i++) {
        const char *what = (kinds[i] & TAL_CO_FAST_FREE)   ? "free"
                           : (kinds[i] & TAL_CO_FAST_CELL) ? "cell"
                                                           : nullptr;
        if (what == nullptr) continue;
        TalErr_Format(TalExc_ValueError, "code has the %s variable %R", what,
                      TalTuple_GET_ITEM(co->co_localsplusnames, i));
        return -1;
    }
    Held hold_code(co);
    return each_name_use(co, [&](NameUse use, TalObject *name, Tal_ssize_t) {
        if (use != NameUse::Global) return 0;
        for (TalObject *known : {globalnames, globalsns, builtinsns}) {
            if (known == nullptr) continue;
            int has = known == globalnames ? TalSet_Contains(known, name) : TalDict_Contains(known, name);
            if (has != 0) return has < 0 ? -1 : 0;
        }
        TalErr_Format(TalExc_ValueError, "code uses the unknown global %R", name);
        return -1;
    });
}
