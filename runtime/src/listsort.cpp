/* The list sort: a stable, adaptive merge sort.

   The input is cut into natural runs (ascending, or strictly descending and
   then reversed); short runs are extended to a minimum length by binary
   insertion. Runs are kept on a stack whose lengths grow quickly towards
   the bottom, and neighbours are merged when that shape breaks, so sorted
   or partly sorted input costs close to n comparisons and any input at
   most about n log n. Merges copy the shorter run aside and, when one side
   keeps winning, switch to galloping (exponential then binary search) to
   move whole blocks at once.

   With a key function the keys are computed once into their own array and
   every move is applied to both the keys and the items. Comparisons of
   exact small ints and exact strs skip the generic comparison. */
#include "Tal.h"
#include "internal/containers.h"
#include "internal/listsort.h"

namespace {

constexpr Tal_ssize_t kMinGallop = 7;
constexpr int kMaxMergePending = 85;

/* Less-than of two keys: 1, 0, or -1 with an exception. The sorter is
   instantiated for each, so that the fast ones are inlined. */

inline int less_generic(TalObject *a, TalObject *b) { return TalObject_RichCompareBool(a, b, Tal_LT); }

/* Exact ints of at most two digits (60 bits) compare by their value. */
inline bool is_small_int(TalObject *k) {
    return Tal_IS_TYPE(k, &TalLong_Type) && _TalLong_DigitCount((TalLongObject *)k) <= 2;
}

inline int64_t small_int_value(TalObject *k) {
    TalLongObject *v = (TalLongObject *)k;
    Tal_ssize_t ndigits = _TalLong_DigitCount(v);
    int64_t magnitude = ndigits == 0 ? 0 : (int64_t)v->ob_digit[0];
    if (ndigits == 2) {
        magnitude |= (int64_t)v->ob_digit[1] << TalLong_SHIFT;
    }
    return (v->lv_tag & _TalLong_SIGN_MASK) == _TalLong_SIGN_NEGATIVE ? -magnitude : magnitude;
}

inline int less_small_int(TalObject *a, TalObject *b) { return small_int_value(a) < small_int_value(b); }

inline int less_str(TalObject *a, TalObject *b) {
    Tal_ssize_t len1 = TalUnicode_GET_LENGTH(a), len2 = TalUnicode_GET_LENGTH(b);
    Tal_ssize_t n = len1 < len2 ? len1 : len2;
    int kind1 = TalUnicode_KIND(a), kind2 = TalUnicode_KIND(b);
    const void *d1 = TalUnicode_DATA(a), *d2 = TalUnicode_DATA(b);
    if (kind1 == TalUnicode_1BYTE_KIND && kind2 == TalUnicode_1BYTE_KIND) {
        int c = memcmp(d1, d2, (size_t)n);
        if (c != 0) {
            return c < 0;
        }
    } else {
        for (Tal_ssize_t i = 0; i < n; i++) {
            Tal_UCS4 c1 = TalUnicode_READ(kind1, d1, i), c2 = TalUnicode_READ(kind2, d2, i);
            if (c1 != c2) {
                return c1 < c2;
            }
        }
    }
    return len1 < len2;
}

struct LessGeneric {
    int operator()(TalObject *a, TalObject *b) const { return less_generic(a, b); }
};
struct LessSmallInt {
    int operator()(TalObject *a, TalObject *b) const { return less_small_int(a, b); }
};
/* Exact floats compare as doubles, which is what their comparison does
   (NaN is less than nothing and nothing is less than NaN). */
struct LessFloat {
    int operator()(TalObject *a, TalObject *b) const { return TalFloat_AS_DOUBLE(a) < TalFloat_AS_DOUBLE(b); }
};
struct LessStr {
    int operator()(TalObject *a, TalObject *b) const { return less_str(a, b); }
};

enum class SortKind { Generic, SmallInt, Float, Str };

/* The fastest comparison that is right for every key. */
SortKind choose_kind(TalObject **keys, Tal_ssize_t n) {
    bool all_int = true, all_float = true, all_str = true;
    for (Tal_ssize_t i = 0; i < n && (all_int || all_float || all_str); i++) {
        TalObject *k = keys[i];
        if (!is_small_int(k)) {
            all_int = false;
        }
        if (!Tal_IS_TYPE(k, &TalFloat_Type)) {
            all_float = false;
        }
        if (!Tal_IS_TYPE(k, &TalUnicode_Type)) {
            all_str = false;
        }
    }
    if (all_int) {
        return SortKind::SmallInt;
    }
    if (all_float) {
        return SortKind::Float;
    }
    if (all_str) {
        return SortKind::Str;
    }
    return SortKind::Generic;
}

/* Keys with their items alongside (values is NULL without a key function). */
struct Slice {
    TalObject **keys;
    TalObject **values;

    Slice operator+(Tal_ssize_t n) const { return {keys + n, values ? values + n : NULL}; }
    Slice operator-(Tal_ssize_t n) const { return {keys - n, values ? values - n : NULL}; }
    Slice &operator+=(Tal_ssize_t n) {
        *this = *this + n;
        return *this;
    }
    Slice &operator-=(Tal_ssize_t n) {
        *this = *this - n;
        return *this;
    }
    Slice &operator++() { return *this += 1; }
    Slice &operator--() { return *this -= 1; }
};

void slice_copy(Slice dst, Slice src, Tal_ssize_t n) {
    memcpy(dst.keys, src.keys, (size_t)n * sizeof(TalObject *));
    if (dst.values != NULL) {
        memcpy(dst.values, src.values, (size_t)n * sizeof(TalObject *));
    }
}

void slice_move(Slice dst, Slice src, Tal_ssize_t n) {
    memmove(dst.keys, src.keys, (size_t)n * sizeof(TalObject *));
    if (dst.values != NULL) {
        memmove(dst.values, src.values, (size_t)n * sizeof(TalObject *));
    }
}

void slice_set(Slice dst, Slice src) {
    *dst.keys = *src.keys;
    if (dst.values != NULL) {
        *dst.values = *src.values;
    }
}

void reverse_array(TalObject **lo, Tal_ssize_t n) {
    TalObject **hi = lo + n - 1;
    while (lo < hi) {
        TalObject *t = *lo;
        *lo++ = *hi;
        *hi-- = t;
    }
}

void slice_reverse(Slice s, Tal_ssize_t n) {
    reverse_array(s.keys, n);
    if (s.values != NULL) {
        reverse_array(s.values, n);
    }
}

Tal_ssize_t compute_minrun(Tal_ssize_t n) {
    Tal_ssize_t r = 0;
    while (n >= 64) {
        r |= n & 1;
        n >>= 1;
    }
    return n + r;
}

template <typename Less> class Sorter {
public:
    explicit Sorter(bool with_values) : with_values_(with_values) {}
    ~Sorter() {
        TalMem_Free(tmp_keys_);
        TalMem_Free(tmp_values_);
    }
    int sort(Slice base, Tal_ssize_t n);

private:
    struct Run {
        Slice base;
        Tal_ssize_t len;
    };

    int binary_insertion(Slice lo, Tal_ssize_t n, Tal_ssize_t sorted);
    Tal_ssize_t count_run(Slice lo, Tal_ssize_t n, bool *descending);
    Tal_ssize_t gallop_left(TalObject *key, TalObject **a, Tal_ssize_t n, Tal_ssize_t hint);
    Tal_ssize_t gallop_right(TalObject *key, TalObject **a, Tal_ssize_t n, Tal_ssize_t hint);
    int merge_lo(Slice a_base, Tal_ssize_t na, Slice b, Tal_ssize_t nb);
    int merge_hi(Slice a_base, Tal_ssize_t na, Slice b_base, Tal_ssize_t nb);
    int merge_at(int i);
    int merge_collapse();
    int merge_force_collapse();
    bool ensure_tmp(Tal_ssize_t need);

    Less less_;
    bool with_values_;
    Tal_ssize_t min_gallop_ = kMinGallop;
    TalObject **tmp_keys_ = NULL;
    TalObject **tmp_values_ = NULL;
    Tal_ssize_t tmp_alloc_ = 0;
    Run pending_[kMaxMergePending];
    int n_ = 0;
};

template <typename Less> bool Sorter<Less>::ensure_tmp(Tal_ssize_t need) {
    if (need <= tmp_alloc_) {
        return true;
    }
    TalMem_Free(tmp_keys_);
    TalMem_Free(tmp_values_);
    tmp_values_ = NULL;
    tmp_alloc_ = 0;
    tmp_keys_ = TalMem_New(TalObject *, need);
    if (tmp_keys_ != NULL && with_values_) {
        tmp_values_ = TalMem_New(TalObject *, need);
    }
    if (tmp_keys_ == NULL || (with_values_ && tmp_values_ == NULL)) {
        TalErr_NoMemory();
        return false;
    }
    tmp_alloc_ = need;
    return true;
}

/* Sorts lo[0:n] whose first `sorted` items are already in order. */
template <typename Less> int Sorter<Less>::binary_insertion(Slice lo, Tal_ssize_t n, Tal_ssize_t sorted) {
    for (Tal_ssize_t i = sorted; i < n; i++) {
        TalObject *pivot = lo.keys[i];
        Tal_ssize_t l = 0, r = i;
        while (l < r) {
            Tal_ssize_t m = l + ((r - l) >> 1);
            int k = less_(pivot, lo.keys[m]);
            if (k < 0) {
                return -1;
            }
            if (k) {
                r = m;
            } else {
                l = m + 1;
            }
        }
        /* Equal items stay after the pivot's equals: insertion is stable. */
        memmove(&lo.keys[l + 1], &lo.keys[l], (size_t)(i - l) * sizeof(TalObject *));
        lo.keys[l] = pivot;
        if (lo.values != NULL) {
            TalObject *pv = lo.values[i];
            memmove(&lo.values[l + 1], &lo.values[l], (size_t)(i - l) * sizeof(TalObject *));
            lo.values[l] = pv;
        }
    }
    return 0;
}

/* Length of the run at lo: ascending (a[i] <= a[i+1]) or strictly
   descending, which is reported so the caller can reverse it. */
template <typename Less> Tal_ssize_t Sorter<Less>::count_run(Slice lo, Tal_ssize_t n, bool *descending) {
    *descending = false;
    if (n == 1) {
        return 1;
    }
    int k = less_(lo.keys[1], lo.keys[0]);
    if (k < 0) {
        return -1;
    }
    Tal_ssize_t i = 2;
    if (k) {
        *descending = true;
        for (; i < n; i++) {
            k = less_(lo.keys[i], lo.keys[i - 1]);
            if (k < 0) {
                return -1;
            }
            if (!k) {
                break;
            }
        }
    } else {
        for (; i < n; i++) {
            k = less_(lo.keys[i], lo.keys[i - 1]);
            if (k < 0) {
                return -1;
            }
            if (k) {
                break;
            }
        }
    }
    return i;
}

/* The k in [0, n] with a[k-1] < key <= a[k], searched outwards from hint. */
template <typename Less>
Tal_ssize_t Sorter<Less>::gallop_left(TalObject *key, TalObject **a, Tal_ssize_t n, Tal_ssize_t hint) {
    Tal_ssize_t lastofs = 0, ofs = 1;
    a += hint;
    int k = less_(*a, key);
    if (k < 0) {
        return -1;
    }
    if (k) {
        /* a[hint] < key: step right until a[hint+lastofs] < key <= a[hint+ofs]. */
        Tal_ssize_t maxofs = n - hint;
        while (ofs < maxofs) {
            k = less_(a[ofs], key);
            if (k < 0) {
                return -1;
            }
            if (!k) {
                break;
            }
            lastofs = ofs;
            ofs = (ofs << 1) + 1;
            if (ofs <= 0) {
                ofs = maxofs;
            }
        }
        if (ofs > maxofs) {
            ofs = maxofs;
        }
        lastofs += hint;
        ofs += hint;
    } else {
        /* key <= a[hint]: step left until a[hint-ofs] < key <= a[hint-lastofs]. */
        Tal_ssize_t maxofs = hint + 1;
        while (ofs < maxofs) {
            k = less_(*(a - ofs), key);
            if (k < 0) {
                return -1;
            }
            if (k) {
                break;
            }
            lastofs = ofs;
            ofs = (ofs << 1) + 1;
            if (ofs <= 0) {
                ofs = maxofs;
            }
        }
        if (ofs > maxofs) {
            ofs = maxofs;
        }
        Tal_ssize_t t = lastofs;
        lastofs = hint - ofs;
        ofs = hint - t;
    }
    a -= hint;
    /* a[lastofs] < key <= a[ofs]: binary search in between. */
    ++lastofs;
    while (lastofs < ofs) {
        Tal_ssize_t m = lastofs + ((ofs - lastofs) >> 1);
        k = less_(a[m], key);
        if (k < 0) {
            return -1;
        }
        if (k) {
            lastofs = m + 1;
        } else {
            ofs = m;
        }
    }
    return ofs;
}

/* The k in [0, n] with a[k-1] <= key < a[k], searched outwards from hint. */
template <typename Less>
Tal_ssize_t Sorter<Less>::gallop_right(TalObject *key, TalObject **a, Tal_ssize_t n, Tal_ssize_t hint) {
    Tal_ssize_t lastofs = 0, ofs = 1;
    a += hint;
    int k = less_(key, *a);
    if (k < 0) {
        return -1;
    }
    if (k) {
        /* key < a[hint]: step left until a[hint-ofs] <= key < a[hint-lastofs]. */
        Tal_ssize_t maxofs = hint + 1;
        while (ofs < maxofs) {
            k = less_(key, *(a - ofs));
            if (k < 0) {
                return -1;
            }
            if (!k) {
                break;
            }
            lastofs = ofs;
            ofs = (ofs << 1) + 1;
            if (ofs <= 0) {
                ofs = maxofs;
            }
        }
        if (ofs > maxofs) {
            ofs = maxofs;
        }
        Tal_ssize_t t = lastofs;
        lastofs = hint - ofs;
        ofs = hint - t;
    } else {
        /* a[hint] <= key: step right until a[hint+lastofs] <= key < a[hint+ofs]. */
        Tal_ssize_t maxofs = n - hint;
        while (ofs < maxofs) {
            k = less_(key, a[ofs]);
            if (k < 0) {
                return -1;
            }
            if (k) {
                break;
            }
            lastofs = ofs;
            ofs = (ofs << 1) + 1;
            if (ofs <= 0) {
                ofs = maxofs;
            }
        }
        if (ofs > maxofs) {
            ofs = maxofs;
        }
        lastofs += hint;
        ofs += hint;
    }
    a -= hint;
    ++lastofs;
    while (lastofs < ofs) {
        Tal_ssize_t m = lastofs + ((ofs - lastofs) >> 1);
        k = less_(key, a[m]);
        if (k < 0) {
            return -1;
        }
        if (k) {
            ofs = m;
        } else {
            lastofs = m + 1;
        }
    }
    return ofs;
}

/* Merges the adjacent runs a[0:na] and b[0:nb] (b follows a) with na <=
   nb, front to back. On entry b[0] < a[0] and a[na-1] is greater than every
   item of b. Throughout, the free slots between dest and b are exactly na,
   which is where the rest of a (kept aside) goes back on every exit. */
template <typename Less> int Sorter<Less>::merge_lo(Slice a_base, Tal_ssize_t na, Slice b, Tal_ssize_t nb) {
    if (!ensure_tmp(na)) {
        return -1;
    }
    Slice tmp = {tmp_keys_, with_values_ ? tmp_values_ : NULL};
    slice_copy(tmp, a_base, na);
    Slice a = tmp;
    Slice dest = a_base;
    int result = -1;
    Tal_ssize_t min_gallop = min_gallop_;

    slice_set(dest, b);
    ++dest;
    ++b;
    --nb;
    if (nb == 0) {
        goto succeed;
    }
    if (na == 1) {
        goto copy_b;
    }
    for (;;) {
        Tal_ssize_t acount = 0, bcount = 0;
        /* One at a time until one side wins often enough. */
        for (;;) {
            int k = less_(*b.keys, *a.keys);
            if (k < 0) {
                goto fail;
            }
            if (k) {
                slice_set(dest, b);
                ++dest;
                ++b;
                ++bcount;
                acount = 0;
                if (--nb == 0) {
                    goto succeed;
                }
                if (bcount >= min_gallop) {
                    break;
                }
            } else {
                slice_set(dest, a);
                ++dest;
                ++a;
                ++acount;
                bcount = 0;
                if (--na == 1) {
                    goto copy_b;
                }
                if (acount >= min_gallop) {
                    break;
                }
            }
        }
        /* Galloping, while it keeps paying off. */
        ++min_gallop;
        do {
            min_gallop -= min_gallop > 1;
            min_gallop_ = min_gallop;
            Tal_ssize_t k = gallop_right(*b.keys, a.keys, na, 0);
            acount = k;
            if (k) {
                if (k < 0) {
                    goto fail;
                }
                slice_copy(dest, a, k);
                dest += k;
                a += k;
                na -= k;
                if (na == 1) {
                    goto copy_b;
                }
                /* na == 0 would mean a's last item is not its largest. */
                if (na == 0) {
                    goto succeed;
                }
            }
            slice_set(dest, b);
            ++dest;
            ++b;
            if (--nb == 0) {
                goto succeed;
            }
            k = gallop_left(*a.keys, b.keys, nb, 0);
            bcount = k;
            if (k) {
                if (k < 0) {
                    goto fail;
                }
                slice_move(dest, b, k);
                dest += k;
                b += k;
                nb -= k;
                if (nb == 0) {
                    goto succeed;
                }
            }
            slice_set(dest, a);
            ++dest;
            ++a;
            if (--na == 1) {
                goto copy_b;
            }
        } while (acount >= kMinGallop || bcount >= kMinGallop);
        ++min_gallop;
        min_gallop_ = min_gallop;
    }
succeed:
    result = 0;
fail:
    if (na) {
        slice_copy(dest, a, na);
    }
    return result;
copy_b:
    /* The last item of a is the largest of all. */
    slice_move(dest, b, nb);
    slice_set(dest + nb, a);
    return 0;
}

/* As merge_lo, back to front, with na >= nb: b is kept aside; on entry
   a[0] is greater than b[0] and a[na-1] greater than every item of b. The
   free slots between a and dest are exactly nb. */
template <typename Less> int Sorter<Less>::merge_hi(Slice a_base, Tal_ssize_t na, Slice b_base, Tal_ssize_t nb) {
    if (!ensure_tmp(nb)) {
        return -1;
    }
    Slice basea = a_base;
    Slice baseb = {tmp_keys_, with_values_ ? tmp_values_ : NULL};
    slice_copy(baseb, b_base, nb);
    Slice dest = b_base + (nb - 1);
    Slice b = baseb + (nb - 1);
    Slice a = basea + (na - 1);
    int result = -1;
    Tal_ssize_t min_gallop = min_gallop_;

    slice_set(dest, a);
    --dest;
    --a;
    --na;
    if (na == 0) {
        goto succeed;
    }
    if (nb == 1) {
        goto copy_a;
    }
    for (;;) {
        Tal_ssize_t acount = 0, bcount = 0;
        for (;;) {
            int k = less_(*b.keys, *a.keys);
            if (k < 0) {
                goto fail;
            }
            if (k) {
                slice_set(dest, a);
                --dest;
                --a;
                ++acount;
                bcount = 0;
                if (--na == 0) {
                    goto succeed;
                }
                if (acount >= min_gallop) {
                    break;
                }
            } else {
                slice_set(dest, b);
                --dest;
                --b;
                ++bcount;
                acount = 0;
                if (--nb == 1) {
                    goto copy_a;
                }
                if (bcount >= min_gallop) {
                    break;
                }
            }
        }
        ++min_gallop;
        do {
            min_gallop -= min_gallop > 1;
            min_gallop_ = min_gallop;
            Tal_ssize_t k = gallop_right(*b.keys, basea.keys, na, na - 1);
            if (k < 0) {
                goto fail;
            }
            k = na - k;
            acount = k;
            if (k) {
                dest -= k;
                a -= k;
                slice_move(dest + 1, a + 1, k);
                na -= k;
                if (na == 0) {
                    goto succeed;
                }
            }
            slice_set(dest, b);
            --dest;
            --b;
            if (--nb == 1) {
                goto copy_a;
            }
            k = gallop_left(*a.keys, baseb.keys, nb, nb - 1);
            if (k < 0) {
                goto fail;
            }
            k = nb - k;
            bcount = k;
            if (k) {
                dest -= k;
                b -= k;
                slice_copy(dest + 1, b + 1, k);
                nb -= k;
                if (nb == 1) {
                    goto copy_a;
                }
                /* nb == 0 would mean b's first item is not its smallest. */
                if (nb == 0) {
                    goto succeed;
                }
            }
            slice_set(dest, a);
            --dest;
            --a;
            if (--na == 0) {
                goto succeed;
            }
        } while (acount >= kMinGallop || bcount >= kMinGallop);
        ++min_gallop;
        min_gallop_ = min_gallop;
    }
succeed:
    result = 0;
fail:
    if (nb) {
        slice_copy(dest - (nb - 1), baseb, nb);
    }
    return result;
copy_a:
    /* The first item of b is the smallest of all. */
    dest -= na;
    a -= na;
    slice_move(dest + 1, a + 1, na);
    slice_set(dest, b);
    return 0;
}

/* Merges pending runs i and i+1. */
template <typename Less> int Sorter<Less>::merge_at(int i) {
    Slice ssa = pending_[i].base;
    Tal_ssize_t na = pending_[i].len;
    Slice ssb = pending_[i + 1].base;
    Tal_ssize_t nb = pending_[i + 1].len;

    pending_[i].len = na + nb;
    if (i == n_ - 3) {
        pending_[i + 1] = pending_[i + 2];
    }
    --n_;

    /* Items of a not greater than b[0] are already in place. */
    Tal_ssize_t k = gallop_right(*ssb.keys, ssa.keys, na, 0);
    if (k < 0) {
        return -1;
    }
    ssa += k;
    na -= k;
    if (na == 0) {
        return 0;
    }
    /* Items of b not less than a's last are already in place. */
    nb = gallop_left(ssa.keys[na - 1], ssb.keys, nb, nb - 1);
    if (nb <= 0) {
        return (int)nb;
    }
    return na <= nb ? merge_lo(ssa, na, ssb, nb) : merge_hi(ssa, na, ssb, nb);
}

/* Restores the stack shape: each run longer than the two above it
   together, and each longer than the one above. */
template <typename Less> int Sorter<Less>::merge_collapse() {
    while (n_ > 1) {
        int n = n_ - 2;
        Run *p = pending_;
        if ((n > 0 && p[n - 1].len <= p[n].len + p[n + 1].len) ||
            (n > 1 && p[n - 2].len <= p[n - 1].len + p[n].len)) {
            if (p[n - 1].len < p[n + 1].len) {
                --n;
            }
            if (merge_at(n) < 0) {
                return -1;
            }
        } else if (p[n].len <= p[n + 1].len) {
            if (merge_at(n) < 0) {
                return -1;
            }
        } else {
            break;
        }
    }
    return 0;
}

template <typename Less> int Sorter<Less>::merge_force_collapse() {
    while (n_ > 1) {
        int n = n_ - 2;
        if (n > 0 && pending_[n - 1].len < pending_[n + 1].len) {
            --n;
        }
        if (merge_at(n) < 0) {
            return -1;
        }
    }
    return 0;
}

template <typename Less> int Sorter<Less>::sort(Slice lo, Tal_ssize_t nremaining) {
    if (nremaining < 2) {
        return 0;
    }
    Tal_ssize_t minrun = compute_minrun(nremaining);
    do {
        bool descending;
        Tal_ssize_t n = count_run(lo, nremaining, &descending);
        if (n < 0) {
            return -1;
        }
        if (descending) {
            slice_reverse(lo, n);
        }
        if (n < minrun) {
            Tal_ssize_t force = nremaining <= minrun ? nremaining : minrun;
            if (binary_insertion(lo, force, n) < 0) {
                return -1;
            }
            n = force;
        }
        pending_[n_].base = lo;
        pending_[n_].len = n;
        ++n_;
        if (merge_collapse() < 0) {
            return -1;
        }
        lo += n;
        nremaining -= n;
    } while (nremaining);
    return merge_force_collapse();
}

template <typename Less> int run_sort(Slice lo, Tal_ssize_t n, bool with_values) {
    Sorter<Less> sorter(with_values);
    return sorter.sort(lo, n);
}

}  // namespace

int _TalList_SortImpl(TalListObject *self, TalObject *keyfunc, int reverse) {
    /* The list looks empty while it is sorted, so that code run by the
       comparisons sees no half-sorted state and changes can be detected. */
    Tal_ssize_t saved_size = Tal_SIZE(self);
    TalObject **saved_items = self->ob_item;
    Tal_ssize_t saved_allocated = self->allocated;
    Tal_SET_SIZE(self, 0);
    self->ob_item = NULL;
    self->allocated = -1;

    int result = -1;
    TalObject **keys = saved_items;
    bool keys_owned = false; /* a separate array of computed keys */
    Tal_ssize_t nkeys = 0;
    if (keyfunc != NULL && saved_size > 0) {
        keys = TalMem_New(TalObject *, saved_size);
        keys_owned = true;
        if (keys == NULL) {
            TalErr_NoMemory();
            goto restore;
        }
        for (; nkeys < saved_size; nkeys++) {
            keys[nkeys] = TalObject_CallOneArg(keyfunc, saved_items[nkeys]);
            if (keys[nkeys] == NULL) {
                goto release_keys;
            }
        }
    }
    {
        Slice lo = {keys, keys_owned ? saved_items : NULL};
        if (reverse && saved_size > 1) {
            slice_reverse(lo, saved_size);
        }
        switch (choose_kind(keys, saved_size)) {
        case SortKind::SmallInt:
            result = run_sort<LessSmallInt>(lo, saved_size, keys_owned);
            break;
        case SortKind::Float:
            result = run_sort<LessFloat>(lo, saved_size, keys_owned);
            break;
        case SortKind::Str:
            result = run_sort<LessStr>(lo, saved_size, keys_owned);
            break;
        default:
            result = run_sort<LessGeneric>(lo, saved_size, keys_owned);
            break;
        }
        if (reverse && saved_size > 1) {
            slice_reverse(lo, saved_size);
        }
    }
release_keys:
    if (keys_owned && keys != NULL) {
        for (Tal_ssize_t i = 0; i < nkeys; i++) {
            Tal_DECREF(keys[i]);
        }
        TalMem_Free(keys);
    }
restore:
    if (self->allocated != -1 && result == 0) {
        TalErr_SetString(TalExc_ValueError, "list modified during sort");
        result = -1;
    }
    /* Whatever was put into the list meanwhile is dropped. */
    TalObject **final_items = self->ob_item;
    Tal_ssize_t i = Tal_SIZE(self);
    Tal_SET_SIZE(self, saved_size);
    self->ob_item = saved_items;
    self->allocated = saved_allocated;
    if (final_items != NULL) {
        while (--i >= 0) {
            Tal_XDECREF(final_items[i]);
        }
        TalMem_Free(final_items);
    }
    return result;
}
