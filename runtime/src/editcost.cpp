/* The edit cost between two texts, over their UTF-8 bytes, used to find
   the nearest of a set of names; and freezing a type. */
#include "Tal.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace {

constexpr Tal_ssize_t kMoveCost = 2;
constexpr Tal_ssize_t kCaseCost = 1;

Tal_ssize_t replace_cost(char x, char y) {
    if (x == y) return 0;
    unsigned char ux = (unsigned char)x, uy = (unsigned char)y;
    if (ux < 128 && uy < 128 && std::tolower(ux) == std::tolower(uy)) return kCaseCost;
    return kMoveCost;
}

/* Two rows of the usual table; stops once a whole row is over the limit. */
Tal_ssize_t edit_cost(const char *a, Tal_ssize_t na, const char *b, Tal_ssize_t nb, Tal_ssize_t limit) {
    std::vector<Tal_ssize_t> row((size_t)nb + 1), next((size_t)nb + 1);
    for (Tal_ssize_t j = 0; j <= nb; j++) row[(size_t)j] = j * kMoveCost;
    for (Tal_ssize_t i = 1; i <= na; i++) {
        next[0] = i * kMoveCost;
        Tal_ssize_t best = next[0];
        for (Tal_ssize_t j = 1; j <= nb; j++) {
            Tal_ssize_t v = std::min(row[(size_t)j], next[(size_t)j - 1]) + kMoveCost;
            v = std::min(v, row[(size_t)j - 1] + replace_cost(a[i - 1], b[j - 1]));
            next[(size_t)j] = v;
            best = std::min(best, v);
        }
        if (best > limit) return limit + 1;
        row.swap(next);
    }
    return std::min(row[(size_t)nb], limit + 1);
}

}  // namespace

Tal_ssize_t _Tal_UTF8_Edit_Cost(TalObject *a, TalObject *b, Tal_ssize_t max_cost) {
    Tal_ssize_t na, nb;
    const char *sa = TalUnicode_AsUTF8AndSize(a, &na);
    if (sa == nullptr) return -1;
    const char *sb = TalUnicode_AsUTF8AndSize(b, &nb);
    if (sb == nullptr) return -1;
    /* Without a limit, no answer can exceed moving every byte. */
    Tal_ssize_t limit = max_cost < 0 ? (na + nb) * kMoveCost : max_cost;
    if (sa == sb || (na == nb && std::equal(sa, sa + na, sb))) return 0;
    try {
        return edit_cost(sa, na, sb, nb, limit);
    } catch (...) {
        TalErr_NoMemory();
        return -1;
    }
}

int TalType_Freeze(TalTypeObject *type) {
    TalObject *bases = type->tp_bases;
    Tal_ssize_t n = bases == nullptr ? 0 : TalTuple_GET_SIZE(bases);
    for (Tal_ssize_t i = 0; i < n; i++) {
        TalTypeObject *base = (TalTypeObject *)TalTuple_GET_ITEM(bases, i);
        if (!(base->tp_flags & Tal_TPFLAGS_IMMUTABLETYPE)) {
            TalErr_Format(TalExc_TypeError, "cannot freeze type %s: its base %s is mutable", type->tp_name,
                          base->tp_name);
            return -1;
        }
    }
    type->tp_flags |= Tal_TPFLAGS_IMMUTABLETYPE;
    TalType_Modified(type);
    return 0;
}
