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
   order of equal classes. */
void canonical_order(Tal_UCS4 *a, Tal_ssize_t n) {
    if (n == 0) return;
    int prev = combining_of(a[0]);
    for (Tal_ssize_t i = 1; i < n; i++) {
        Tal_UCS4 c = a[i];
        int cur = combining_of(c);
        if (prev == 0 || cur == 0 || prev <= cur) {
            prev = cur;
            continue;
        }
        for (Tal_ssize_t o = i - 1;; o--) {
            a[o + 1] = a[o];
            a[o] = c;
            if (o == 0) break;
            int before = combining_of(a[o - 1]);
            if (before == 0 || before <= cur) break;
        }
        prev = combining_of(a[i]);
    }
}

/* Appends the full decomposition of characters start to end of a text to
   out at *o. The whole-text path grows the output in steps of 10, the
   segment path by half. */
bool decompose_run(UcdView *view, int kind, const void *data, Tal_ssize_t start, Tal_ssize_t end, bool compat,
                   bool small_steps, CodePoints &out, Tal_ssize_t &o) {
    DecomposeStack stack;
    for (Tal_ssize_t i = start; i < end; i++) {
        if (!stack.push(TalUnicode_READ(kind, data, i))) return false;
        while (!stack.empty()) {
            if (out.capacity() - o < 3 && !(small_steps ? out.reserve(out.capacity() + 10) : out.ensure(o + 3))) {
                return false;
            }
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
                    if (!stack.push(fixed)) return false;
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
                if (!stack.push(points[k])) return false;
            }
        }
    }
    return true;
}

/* The characters below U+10000 that start a composition, one bit each:
   most characters are not one, and a bit test is cheaper than the search. */
struct FirstsBelow10000 {
    uint64_t bits[0x10000 / 64];
    constexpr FirstsBelow10000() : bits() {
        for (const ucd::CompositionRange &r : ucd::composition_first) {
            for (uint32_t c = r.start; c < r.start + r.count && c < 0x10000; c++)
                bits[c >> 6] |= uint64_t(1) << (c & 63);
        }
    }
};
constexpr FirstsBelow10000 kFirsts;

int first_index_of(Tal_UCS4 c) {
    if (c < 0x10000 && !(kFirsts.bits[c >> 6] >> (c & 63) & 1)) return -1;
    return ucd::composition_index_of(ucd::composition_first, c);
}

/* Canonical composition of a decomposed, ordered array, in place (the
   output never passes the input); returns the new length. */
Tal_ssize_t compose_in_place(Tal_UCS4 *d, Tal_ssize_t n) {
    PendingPositions pending;
    Tal_ssize_t i = 0, o = 0;
    while (i < n) {
        if (pending.take(i)) {
            i++;
            continue;
        }
        Tal_UCS4 c = d[i];
        if (c >= LBase && c < LBase + LCount && i + 1 < n && d[i + 1] >= VBase && d[i + 1] < VBase + VCount) {
            Tal_UCS4 syllable = SBase + ((c - LBase) * VCount + (d[i + 1] - VBase)) * TCount;
            i += 2;
            if (i < n && d[i] > TBase && d[i] < TBase + TCount) syllable += d[i++] - TBase;
            d[o++] = syllable;
            continue;
        }
        int first = first_index_of(c);
        if (first < 0) {
            d[o++] = c;
            i++;
            continue;
        }
        Tal_UCS4 result = c;
        int comb = 0;
        for (Tal_ssize_t j = i + 1; j < n; j++) {
            Tal_UCS4 next = d[j];
            const ucd::CharRecord &r = ucd::record_of(next);
            int cj = r.combining;
            if (comb != 0) {
                if (cj == 0) break;
                if (comb >= cj) continue; /* blocked */
            }
            /* Only characters whose NFC quick check is maybe follow another in a pair. */
            bool maybe = ((r.quick_check >> ucd::QC_NFC_SHIFT) & 3) == ucd::QC_MAYBE;
            int second = maybe ? ucd::composition_index_of(ucd::composition_second, next) : -1;
            Tal_UCS4 composite = second < 0 ? 0 : ucd::composite_of(first, second);
            if (composite == 0) {
                if (cj == 0) break;
                comb = cj;
                continue;
            }
            if (pending.full()) break;
            result = composite;
            pending.add(j);
            first = first_index_of(composite);
            if (first < 0) break;
        }
        d[o++] = result;
        i++;
    }
    return o;
}

/* The whole text decomposed (and composed), as a new str. */
TalObject *normalize_whole(TalObject *self, TalObject *text, Form form) {
    Tal_ssize_t n = TalUnicode_GET_LENGTH(text);
    Tal_ssize_t capacity = n <= 10 ? 2 * n : (n > TAL_SSIZE_T_MAX - 10 ? n : n + 10);
    CodePoints out;
    if (!out.reserve(capacity)) return nullptr;
    Tal_ssize_t o = 0;
    UcdView *view = is_view_call(self) ? (UcdView *)self : nullptr;
    if (!decompose_run(view, TalUnicode_KIND(text), TalUnicode_DATA(text), 0, n, form.compat, true, out, o)) {
        return nullptr;
    }
    canonical_order(out.data(), o);
    if (form.compose) o = compose_in_place(out.data(), o);
    return out.to_str(o);
}

/* A module call, segment by segment. The text splits before every
   character that no preceding character can change: a starter whose
   quick check for the form is yes. Segments that pass the quick check
   are kept as they are; the others are normalized on their own. Text that
   turns out unchanged is returned as it is. */
class SegmentNormalizer {
public:
    SegmentNormalizer(TalObject *text, Form form)
        : text_(text), kind_(TalUnicode_KIND(text)), data_(TalUnicode_DATA(text)), n_(TalUnicode_GET_LENGTH(text)),
          form_(form) {
        shift_ = form.compat ? (form.compose ? ucd::QC_NFKC_SHIFT : ucd::QC_NFKD_SHIFT)
                             : (form.compose ? ucd::QC_NFC_SHIFT : ucd::QC_NFD_SHIFT);
    }

    TalObject *run() {
        switch (kind_) {
        case TalUnicode_1BYTE_KIND:
            return run_as<Tal_UCS1>();
        case TalUnicode_2BYTE_KIND:
            return run_as<Tal_UCS2>();
        default:
            return run_as<Tal_UCS4>();
        }
    }

private:
    template <typename CharT> TalObject *run_as() {
        const CharT *chars = (const CharT *)data_;
        Tal_ssize_t i = 0;
        while (i < n_) {
            Tal_ssize_t start = i;
            const ucd::CharRecord *r = &ucd::record_of(chars[i]);
            bool yes = answer(*r) == ucd::QC_YES;
            int prev = r->combining;
            for (i++; i < n_; i++) {
                r = &ucd::record_of(chars[i]);
                int a = answer(*r);
                if (r->combining == 0 && a == ucd::QC_YES) break;
                if (a != ucd::QC_YES || (r->combining != 0 && prev > r->combining)) yes = false;
                prev = r->combining;
            }
            if (!(yes ? keep(start, i) : normalize_segment(start, i))) return nullptr;
        }
        if (!writing_) return TalUnicode_FromObject(text_);
        return out_.to_str(o_);
    }

    int answer(const ucd::CharRecord &r) const { return (r.quick_check >> shift_) & 3; }

    bool keep(Tal_ssize_t start, Tal_ssize_t end) {
        if (!writing_) return true;
        if (!out_.ensure(o_ + (end - start))) return false;
        for (Tal_ssize_t k = start; k < end; k++) out_[o_++] = TalUnicode_READ(kind_, data_, k);
        return true;
    }

    /* Normalizes the segment at the end of out (or of the scratch array
       while nothing has changed yet). */
    bool normalize_segment(Tal_ssize_t start, Tal_ssize_t end) {
        CodePoints &into = writing_ ? out_ : scratch_;
        Tal_ssize_t at = writing_ ? o_ : 0, o = at;
        if (!decompose_run(nullptr, kind_, data_, start, end, form_.compat, false, into, o)) return false;
        canonical_order(into.data() + at, o - at);
        if (form_.compose) o = at + compose_in_place(into.data() + at, o - at);
        if (writing_) {
            o_ = o;
            return true;
        }
        if (same_as_text(into, o, start, end)) return true;
        /* The first change: the text so far, then this segment. */
        writing_ = true;
        if (!out_.ensure(start + (o - at) + (n_ - end))) return false;
        for (Tal_ssize_t k = 0; k < start; k++) out_[o_++] = TalUnicode_READ(kind_, data_, k);
        for (Tal_ssize_t k = 0; k < o; k++) out_[o_++] = into[k];
        return true;
    }

    bool same_as_text(CodePoints &a, Tal_ssize_t length, Tal_ssize_t start, Tal_ssize_t end) const {
        if (length != end - start) return false;
        for (Tal_ssize_t k = 0; k < length; k++) {
            if (a[k] != TalUnicode_READ(kind_, data_, start + k)) return false;
        }
        return true;
    }

    TalObject *text_;
    int kind_;
    const void *data_;
    Tal_ssize_t n_;
    Form form_;
    int shift_ = 0;
    bool writing_ = false;
    CodePoints out_, scratch_;
    Tal_ssize_t o_ = 0;
};

TalObject *normalized(TalObject *self, TalObject *text, Form form) {
    if (is_view_call(self)) return normalize_whole(self, text, form);
    return SegmentNormalizer(text, form).run();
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
    case kYes:
        return Tal_NewRef(Tal_True);
    case kNo:
        return Tal_NewRef(Tal_False);
    case kMaybe:
        break;
    }
    TalObject *result = normalized(self, unistr, f);
    if (result == nullptr) return nullptr;
    bool same = TalUnicode_Compare(result, unistr) == 0;
    Tal_DECREF(result);
    return TalBool_FromLong(same);
}

}  // namespace chardb
