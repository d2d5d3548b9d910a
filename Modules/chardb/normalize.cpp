/* Normalization of the chardb module: the quick check over each
   character's quick-check values, full canonical or compatibility
   decomposition (Hangul syllables by rule), canonical ordering by
   combining class, and canonical composition (Hangul by rule) over the
   composition tables of chardb_tables.h. A view receiver skips the quick
   check, leaves characters it does not know undecomposed and applies its
   decomposition fixes. */
#include "chardb.h"

#include <cstdint>

#include "normalize_storage.h"

namespace chardb {

namespace {

constexpr Tal_UCS4 SBase = 0xAC00, LBase = 0x1100, VBase = 0x1161, TBase = 0x11A7;
constexpr Tal_UCS4 LCount = 19, VCount = 21, TCount = 28;
constexpr Tal_UCS4 NCount = VCount * TCount, SCount = LCount * NCount;

int combining_of(Tal_UCS4 c) { return ucd::record_of(c).combining; }

struct Form {
    bool compose, compat;
};

/* The form named by form: 0, or -1 with ValueError. */
int parse_form(TalObject *form, Form *out) {
    static const struct {
        const char *name;
        Form form;
    } forms[] = {{"NFC", {true, false}}, {"NFKC", {true, true}}, {"NFD", {false, false}}, {"NFKD", {false, true}}};
    for (const auto &f : forms) {
        if (TalUnicode_CompareWithASCIIString(form, f.name) == 0) {
            *out = f.form;
            return 0;
        }
    }
    TalErr_SetString(TalExc_ValueError, "invalid normalization form");
    return -1;
}

enum QuickCheckAnswer { kYes = 0, kMaybe = 1, kNo = 2 };

QuickCheckAnswer quick_check(TalObject *self, TalObject *text, Form form, bool yes_only) {
    if (is_view_call(self)) return kMaybe;
    if (TalUnicode_IS_ASCII(text)) return kYes;
    int shift = form.compat ? (form.compose ? ucd::QC_NFKC_SHIFT : ucd::QC_NFKD_SHIFT)
                            : (form.compose ? ucd::QC_NFC_SHIFT : ucd::QC_NFD_SHIFT);
    int mask = 3 << shift;
    int kind = TalUnicode_KIND(text);
    const void *data = TalUnicode_DATA(text);
    Tal_ssize_t n = TalUnicode_GET_LENGTH(text);
    int prev = 0;
    QuickCheckAnswer result = kYes;
    for (Tal_ssize_t i = 0; i < n; i++) {
        const ucd::CharRecord &r = ucd::record_of(TalUnicode_READ(kind, data, i));
        if (r.combining != 0 && prev > r.combining) return kNo;
        if (yes_only) {
            if (r.quick_check & mask) return kMaybe;
        } else {
            int v = (r.quick_check >> shift) & 3;
            if (v == ucd::QC_NO) return kNo;
            if (v == ucd::QC_MAYBE) result = kMaybe;
        }
        prev = r.combining;
    }
    return result;
}

static_assert(ucd::DECOMPOSE_STACK_NEEDED <= ucd::DECOMPOSE_STACK_SIZE, "the tables need a deeper stack");
static_assert(ucd::COMPOSE_CHAIN_NEEDED <= ucd::COMPOSE_PENDING_SIZE, "the tables compose more often");

/* Orders each run of combining characters by class, in place, keeping the
   order of equal classes. text is new and not shared yet. */
void canonical_order(TalObject *text) {
    int kind = TalUnicode_KIND(text);
    void *data = TalUnicode_DATA(text);
    Tal_ssize_t n = TalUnicode_GET_LENGTH(text);
    if (n == 0) return;
    int prev = combining_of(TalUnicode_READ(kind, data, 0));
    for (Tal_ssize_t i = 1; i < n; i++) {
        Tal_UCS4 c = TalUnicode_READ(kind, data, i);
        int cur = combining_of(c);
        if (prev == 0 || cur == 0 || prev <= cur) {
            prev = cur;
            continue;
        }
        for (Tal_ssize_t o = i - 1;; o--) {
            TalUnicode_WRITE(kind, data, o + 1, TalUnicode_READ(kind, data, o));
            TalUnicode_WRITE(kind, data, o, c);
            if (o == 0) break;
            int before = combining_of(TalUnicode_READ(kind, data, o - 1));
            if (before == 0 || before <= cur) break;
        }
        prev = combining_of(TalUnicode_READ(kind, data, i));
    }
}

TalObject *decompose(TalObject *self, TalObject *text, bool compat) {
    int kind = TalUnicode_KIND(text);
    const void *data = TalUnicode_DATA(text);
    Tal_ssize_t n = TalUnicode_GET_LENGTH(text);
    Tal_ssize_t capacity = n <= 10 ? 2 * n : (n > TAL_SSIZE_T_MAX - 10 ? n : n + 10);
    CodePoints out;
    if (!out.reserve(capacity)) return nullptr;
    UcdView *view = is_view_call(self) ? (UcdView *)self : nullptr;
    DecomposeStack stack;
    Tal_ssize_t o = 0;
    for (Tal_ssize_t i = 0; i < n; i++) {
        if (!stack.push(TalUnicode_READ(kind, data, i))) return nullptr;
        while (!stack.empty()) {
            if (out.capacity() - o < 3 && !out.reserve(out.capacity() + 10)) return nullptr;
            Tal_UCS4 c = stack.pop();
            Tal_UCS4 s = c - SBase;
            if (s < SCount) {
                out[o++] = LBase + s / NCount;
                out[o++] = VBase + (s % NCount) / TCount;
                if (s % TCount != 0) out[o++] = TBase + s % TCount;
                continue;
            }
            if (view != nullptr) {
                if (Tal_UCS4 fixed = view->normalization_fix(c)) {
                    if (!stack.push(fixed)) return nullptr;
                    continue;
                }
                if (view->get_change_record(c).category == 0) {
                    out[o++] = c;
                    continue;
                }
            }
            int prefix = 0;
            const uint32_t *points = nullptr;
            int count = ucd::decomposition(c, &prefix, &points);
            if (count == 0 || (prefix != 0 && !compat)) {
                out[o++] = c;
                continue;
            }
            for (int k = count - 1; k >= 0; k--) {
                if (!stack.push(points[k])) return nullptr;
            }
        }
    }
    TalObject *result = out.to_str(o);
    if (result != nullptr) canonical_order(result);
    return result;
}

TalObject *compose(TalObject *self, TalObject *text, bool compat) {
    TalObject *d = decompose(self, text, compat);
    if (d == nullptr) return nullptr;
    int kind = TalUnicode_KIND(d);
    const void *data = TalUnicode_DATA(d);
    Tal_ssize_t n = TalUnicode_GET_LENGTH(d);
    CodePoints out;
    if (!out.reserve(n)) {
        Tal_DECREF(d);
        return nullptr;
    }
    PendingPositions pending;
    Tal_ssize_t i = 0, o = 0;
    while (i < n) {
        if (pending.take(i)) {
            i++;
            continue;
        }
        Tal_UCS4 c = TalUnicode_READ(kind, data, i);
        if (kind != TalUnicode_1BYTE_KIND && c >= LBase && c < LBase + LCount && i + 1 < n) {
            Tal_UCS4 v = TalUnicode_READ(kind, data, i + 1);
            if (v >= VBase && v < VBase + VCount) {
                Tal_UCS4 syllable = SBase + ((c - LBase) * VCount + (v - VBase)) * TCount;
                i += 2;
                if (i < n) {
                    Tal_UCS4 t = TalUnicode_READ(kind, data, i);
                    if (t > TBase && t < TBase + TCount) {
                        syllable += t - TBase;
                        i++;
                    }
                }
                out[o++] = syllable;
                continue;
            }
        }
        int first = ucd::composition_index_of(ucd::composition_first, c);
        if (first < 0) {
            out[o++] = c;
            i++;
            continue;
        }
        out[o] = c;
        int comb = 0;
        for (Tal_ssize_t j = i + 1; j < n; j++) {
            Tal_UCS4 next = TalUnicode_READ(kind, data, j);
            int cj = combining_of(next);
            if (comb != 0) {
                if (cj == 0) break;
                if (comb >= cj) continue; /* blocked */
            }
            int second = ucd::composition_index_of(ucd::composition_second, next);
            Tal_UCS4 composite = second < 0 ? 0 : ucd::composite_of(first, second);
            if (composite == 0) {
                if (cj == 0) break;
                comb = cj;
                continue;
            }
            if (pending.full()) break;
            out[o] = composite;
            pending.add(j);
            first = ucd::composition_index_of(ucd::composition_first, composite);
            if (first < 0) break;
        }
        o++;
        i++;
    }
    if (o == n) return d;
    Tal_DECREF(d);
    return out.to_str(o);
}

TalObject *normalized(TalObject *self, TalObject *text, Form form) {
    return form.compose ? compose(self, text, form.compat) : decompose(self, text, form.compat);
}

}  // namespace

TalObject *normalize(TalObject *self, TalObject *form, TalObject *unistr) {
    if (TalUnicode_GET_LENGTH(unistr) == 0) return TalUnicode_FromObject(unistr);
    Form f;
    if (parse_form(form, &f) < 0) return nullptr;
    if (quick_check(self, unistr, f, true) == kYes) return TalUnicode_FromObject(unistr);
    return normalized(self, unistr, f);
}

TalObject *is_normalized(TalObject *self, TalObject *form, TalObject *unistr) {
    if (TalUnicode_GET_LENGTH(unistr) == 0) return Tal_NewRef(Tal_True);
    Form f;
    if (parse_form(form, &f) < 0) return nullptr;
    switch (quick_check(self, unistr, f, false)) {
    case kYes: return Tal_NewRef(Tal_True);
    case kNo: return Tal_NewRef(Tal_False);
    case kMaybe: break;
    }
    TalObject *result = normalized(self, unistr, f);
    if (result == nullptr) return nullptr;
    bool same = TalUnicode_Compare(result, unistr) == 0;
    Tal_DECREF(result);
    return TalBool_FromLong(same);
}

}  // namespace chardb
