/* The methods of the str type and the string operations of the native
   interface: searching, counting, splitting, joining, replacing,
   stripping, padding, case mapping, character-class predicates,
   translation, subscripting and construction.

   Searching works on two arrays of one kind: a needle narrower than the
   haystack is widened into a temporary buffer first, and a needle wider
   than the haystack cannot occur in it (both strs are of their narrowest
   kind). The search itself skips with a last-character rule and a 64-bit
   filter of the needle's characters. Results that may hold narrower text
   than their input are built with the text writer, which narrows them. */
#include "Tal.h"
#include "internal/unicode.h"

#include <string>
#include <vector>

namespace {

/* ---- searching ------------------------------------------------------ */

template <typename T> Tal_ssize_t fs_find_char(const T *s, Tal_ssize_t n, T ch) {
    // A byte search fits one-byte text only: in wider text it could hit one half of a different
    // character, so the other kinds compare whole units in a loop. Both branches give an index
    // counted from s, and -1 when ch is absent or n is 0.
    if constexpr (sizeof(T) == 1) {
        const void *p = memchr(s, ch, (size_t)n);
        return p ? (const T *)p - s : -1;
    } else {
        for (Tal_ssize_t i = 0; i < n; i++)
            if (s[i] == ch) return i;
        return -1;
    }
}

// Mirror of fs_find_char that scans from the end. The index is still counted from the front of s,
// so callers treat both results alike. memrchr is an extension to standard C, so a platform that
// lacks it needs a replacement here.
template <typename T> Tal_ssize_t fs_rfind_char(const T *s, Tal_ssize_t n, T ch) {
    if constexpr (sizeof(T) == 1) {
        const void *p = memrchr(s, ch, (size_t)n);
        return p ? (const T *)p - s : -1;
    } else {
        for (Tal_ssize_t i = n - 1; i >= 0; i--)
            if (s[i] == ch) return i;
        return -1;
    }
}

// Maps a character to one of 64 filter bits by its low six bits. Different characters can share a
// bit: 'a' (97) and '!' (33) both give bit 33. A clear bit therefore proves that a character is
// not in the needle, while a set bit proves nothing and merely costs a shorter jump.
inline uint64_t fs_bit(Tal_UCS4 c) { return (uint64_t)1 << (c & 63); }

/* First (or, with count, every non-overlapping) match of p in s. */
template <typename T>
Tal_ssize_t fs_search(const T *s, Tal_ssize_t n, const T *p, Tal_ssize_t m, Tal_ssize_t maxcount, bool count) {
    // The needle must hold at least one character, because p[mlast] is read below; unicode_search
    // answers empty needles itself before it gets here. Without count the result is an index or
    // -1, with count it is a number of matches, so "absent" is -1 in one mode and 0 in the other.
    if (m > n) return count ? 0 : -1;
    // A one-character needle would leave mlast at 0 and skip at -1, which would stop the main loop
    // from advancing, so it is handled on its own by a plain character scan.
    if (m == 1) {
        if (!count) return fs_find_char(s, n, p[0]);
        Tal_ssize_t c = 0;
        for (Tal_ssize_t i = 0; i < n && c < maxcount; i++)
            if (s[i] == p[0]) c++;
        return c;
    }
    // w is the last position where the needle still fits, and mlast is the index of its last
    // character. skip is one less than the distance to move, because the loop's own i++ adds the
    // missing step.
    Tal_ssize_t w = n - m, mlast = m - 1, skip = mlast - 1;
    uint64_t mask = 0;
    // Finds the nearest earlier copy of the needle's last character, since the window can move
    // just far enough to bring that copy under the matched text character. For "abab", mlast is 3
    // and the copy is at 1, so skip becomes 3 - 1 - 1 = 1 and the window moves by 2. Later copies
    // overwrite earlier ones, which keeps the shortest and therefore correct distance.
    for (Tal_ssize_t i = 0; i < mlast; i++) {
        mask |= fs_bit(p[i]);
        if (p[i] == p[mlast]) skip = mlast - i - 1;
    }
    mask |= fs_bit(p[mlast]);
    Tal_ssize_t found = 0;
    for (Tal_ssize_t i = 0; i <= w; i++) {
        // The last character is tested first because both jumps depend on it: the skip distance
        // holds only when this text character equals p[mlast]. The inner loop then compares the
        // remaining mlast characters from the left.
        if (s[i + mlast] == p[mlast]) {
            Tal_ssize_t j = 0;
            while (j < mlast && s[i + j] == p[j]) j++;
            if (j == mlast) {
                if (!count) return i;
                if (++found == maxcount) return found;
                // Matches must not overlap, so the window moves past the whole match: mlast here
                // plus the loop's i++ makes m. Counting "aa" in "aaaa" gives 2, from positions 0
                // and 2.
                i += mlast;
                continue;
            }
            // s[i + m] is the character just after the window. If it is not in the needle, no
            // window that covers it can match, so the search restarts behind it, a move of m + 1
            // with the i++. The test i < w keeps the read inside the n characters, since at i == w
            // the index i + m equals n.
            if (i < w && !(mask & fs_bit(s[i + m])))
                i += m;
            else
                i += skip;
        } else if (i < w && !(mask & fs_bit(s[i + m]))) {
            // The last character differs, so the skip distance does not apply. The filter may
            // still allow the long jump; if not, the window moves by one.
            i += m;
        }
    }
    return count ? found : -1;
}

// Finds the last match by running the forward method backwards: windows start at the right end,
// the needle's first character is tested first, and the filter looks at the character just before
// the window. As in fs_search, the needle must not be empty, and one-character needles are handed
// to the plain scan.
template <typename T> Tal_ssize_t fs_rsearch(const T *s, Tal_ssize_t n, const T *p, Tal_ssize_t m) {
    if (m > n) return -1;
    if (m == 1) return fs_rfind_char(s, n, p[0]);
    Tal_ssize_t w = n - m, mlast = m - 1, skip = mlast - 1;
    uint64_t mask = fs_bit(p[0]);
    // Walks down to index 1, so the copy of p[0] nearest to the front wins and gives the smallest
    // move. For "abca" the copy is at 3, skip becomes 2, and with the loop's i-- the window moves
    // left by 3, which puts that copy where the first character had matched.
    for (Tal_ssize_t i = mlast; i > 0; i--) {
        mask |= fs_bit(p[i]);
        if (p[i] == p[0]) skip = i - 1;
    }
    for (Tal_ssize_t i = w; i >= 0; i--) {
        if (s[i] == p[0]) {
            Tal_ssize_t j = mlast;
            while (j > 0 && s[i + j] == p[j]) j--;
            if (j == 0) return i;
            // s[i - 1] exists only while i is above 0. When the filter shows it is not in the
            // needle, every window that covers it is ruled out, so the move is m here plus one
            // from i--. That may make i negative, which ends the loop.
            if (i > 0 && !(mask & fs_bit(s[i - 1])))
                i -= m;
            else
                i -= skip;
        } else if (i > 0 && !(mask & fs_bit(s[i - 1]))) {
            i -= m;
        }
    }
    return -1;
}

enum SearchMode { SEARCH_FIRST, SEARCH_LAST, SEARCH_COUNT };

/* The needle as an array of the haystack's kind, converted when needed. */
struct NeedleView {
    // data points either into sub itself or at the converted buffer, so sub has to outlive the
    // view. Only owned is ever freed, which keeps the borrowed case apart. If data is still null
    // while impossible is false, the allocation failed, and the caller has to report that.
    const void *data = nullptr;
    void *owned = nullptr;
    bool impossible = false; /* holds characters the haystack cannot */
    NeedleView(TalObject *hay, TalObject *sub) {
        int hk = TalUnicode_KIND(hay), nk = TalUnicode_KIND(sub);
        // Kinds alone do not settle this: ASCII text and Latin-1 text both use one byte per
        // character. The second test catches a needle such as "é" in an ASCII haystack, which
        // could not match although the kinds are equal.
        if (nk > hk || (TalUnicode_IS_ASCII(hay) && !TalUnicode_IS_ASCII(sub))) {
            impossible = true;
            return;
        }
        if (nk == hk) {
            data = TalUnicode_DATA(sub);
            return;
        }
        Tal_ssize_t m = TalUnicode_GET_LENGTH(sub);
        // The extra element keeps the size above zero. The copy is not terminated, so the searches
        // must go by the length and not by an end marker.
        owned = TalMem_Malloc((size_t)(m + 1) * (size_t)hk);
        if (owned == nullptr) return;
        // Widening character by character gives both arrays the same element type, so the search
        // templates need one type parameter and can compare elements directly.
        for (Tal_ssize_t i = 0; i < m; i++) TalUnicode_WRITE(hk, owned, i, TalUnicode_READ_CHAR(sub, i));
        data = owned;
    }
    ~NeedleView() { TalMem_Free(owned); }
};

/* Searches sub in s[start:end] (already clamped). Index in s, a count,
   -1 when absent, or -2 on a memory error. */
Tal_ssize_t unicode_search(TalObject *s, Tal_ssize_t start, Tal_ssize_t end, TalObject *sub, SearchMode mode,
                           Tal_ssize_t maxcount = TAL_SSIZE_T_MAX) {
    // The range may be reversed, because _TalUnicode_AdjustIndices does not pull start down to the
    // length. n is then negative, and the tests below must settle that case before any pointer is
    // formed from start.
    Tal_ssize_t n = end - start, m = TalUnicode_GET_LENGTH(sub);
    if (mode == SEARCH_COUNT) {
        if (n < 0) return 0;
        // An empty needle fits before each character and once at the end, so three characters give
        // 4 matches, subject to maxcount.
        if (m == 0) return Tal_MIN(n + 1, maxcount);
    } else {
        // This test comes before the one for an empty needle on purpose. Finding "" in "abc" from
        // position 5 gives start 5, end 3 and n = -2, which is less than 0, so the result is -1
        // and not 5.
        if (n < m) return -1;
        // An empty needle matches at once at the edge where the search begins: at start when
        // searching forward, at end when searching backward.
        if (m == 0) return mode == SEARCH_FIRST ? start : end;
    }
    if (n < m) return mode == SEARCH_COUNT ? 0 : -1;
    NeedleView nv(s, sub);
    if (nv.impossible) return mode == SEARCH_COUNT ? 0 : -1;
    // The view has neither data nor the impossible flag, so its buffer could not be allocated. The
    // result -2 keeps this apart from -1, which means a normal miss with no exception set.
    if (nv.data == nullptr) {
        TalErr_NoMemory();
        return -2;
    }
    int kind = TalUnicode_KIND(s);
    // start counts characters while hay is a byte pointer, hence the factor kind. The casts in the
    // switch below rely on both arrays now having elements of exactly this size.
    const char *hay = (const char *)TalUnicode_DATA(s) + start * kind;
    Tal_ssize_t r;
    switch (kind) {
    case 1:
        r = mode == SEARCH_LAST ? fs_rsearch((const Tal_UCS1 *)hay, n, (const Tal_UCS1 *)nv.data, m)
                                : fs_search((const Tal_UCS1 *)hay, n, (const Tal_UCS1 *)nv.data, m, maxcount,
                                            mode == SEARCH_COUNT);
        break;
    case 2:
        r = mode == SEARCH_LAST ? fs_rsearch((const Tal_UCS2 *)hay, n, (const Tal_UCS2 *)nv.data, m)
                                : fs_search((const Tal_UCS2 *)hay, n, (const Tal_UCS2 *)nv.data, m, maxcount,
                                            mode == SEARCH_COUNT);
        break;
    default:
        r = mode == SEARCH_LAST ? fs_rsearch((const Tal_UCS4 *)hay, n, (const Tal_UCS4 *)nv.data, m)
                                : fs_search((const Tal_UCS4 *)hay, n, (const Tal_UCS4 *)nv.data, m, maxcount,
                                            mode == SEARCH_COUNT);
        break;
    }
    // The searches return positions relative to the slice. Adding start turns them into positions
    // in s, while a count and the -1 for a miss must stay as they are.
    if (mode != SEARCH_COUNT && r >= 0) r += start;
    return r;
}

// Tests for sub at one edge of s[start:end]: the end when direction is positive, otherwise the
// start. It raises nothing and allocates nothing, so the plain bool is the whole result. Both
// objects must already be known to be strs.
bool unicode_tailmatch(TalObject *s, TalObject *sub, Tal_ssize_t start, Tal_ssize_t end, int direction) {
    Tal_ssize_t len = TalUnicode_GET_LENGTH(s), m = TalUnicode_GET_LENGTH(sub);
    _TalUnicode_AdjustIndices(&start, &end, len);
    // From here on end is the last position where sub could begin. With length 5 and a
    // three-character sub it becomes 2. If it lies before start, the range is too short or
    // reversed, and even an empty sub does not match in a reversed range.
    end -= m;
    if (end < start) return false;
    if (m == 0) return true;
    Tal_ssize_t offset = direction > 0 ? end : start;
    int ks = TalUnicode_KIND(s), kt = TalUnicode_KIND(sub);
    const char *ds = (const char *)TalUnicode_DATA(s);
    const void *dt = TalUnicode_DATA(sub);
    // Equal kinds store equal characters as equal bytes, so one memory comparison is enough. With
    // different kinds the bytes differ even for the same text, so the loop below reads and
    // compares character values.
    if (ks == kt) return memcmp(ds + offset * ks, dt, (size_t)m * (size_t)ks) == 0;
    for (Tal_ssize_t i = 0; i < m; i++) {
        if (TalUnicode_READ(ks, ds, offset + i) != TalUnicode_READ(kt, dt, i)) return false;
    }
    return true;
}

/* ---- argument helpers ----------------------------------------------- */

int arg_str(const char *fname, int pos, TalObject *arg, TalObject **out) {
    // Checks one positional argument and passes it through as a borrowed pointer; the caller gets
    // no reference to release. pos is the one-based number shown in the error text. On failure
    // *out stays unset, so callers must return at once.
    if (!TalUnicode_Check(arg)) {
        char where[32];
        snprintf(where, sizeof where, "argument %d", pos);
        _TalArg_BadArgument(fname, where, "str", arg);
        return -1;
    }
    *out = arg;
    return 0;
}

int arg_ssize(TalObject *arg, Tal_ssize_t *out) {
    // The type is checked first to give a fixed message for objects that are not integers at all.
    // An integer too large for Tal_ssize_t gets an OverflowError from the conversion instead.
    if (!TalIndex_Check(arg)) {
        TalErr_Format(TalExc_TypeError, "'%.200s' object cannot be interpreted as an integer",
                      Tal_TYPE(arg)->tp_name);
        return -1;
    }
    Tal_ssize_t v = TalNumber_AsSsize_t(arg, TalExc_OverflowError);
    // -1 is a valid value as well as the error mark, so the pending exception decides which one it
    // is.
    if (v == -1 && TalErr_Occurred()) return -1;
    *out = v;
    return 0;
}

/* (sub[, start[, end]]) of find, count, index and friends. */
int arg_finds(const char *fname, TalObject *const *args, Tal_ssize_t nargs, TalObject **sub, Tal_ssize_t *start,
              Tal_ssize_t *end) {
    // The default end is the largest possible value, which _TalUnicode_AdjustIndices later cuts to
    // the length of the text. The indices leave here unclamped, because this helper does not know
    // the string.
    if (!_TalArg_CheckPositional(fname, nargs, 1, 3)) return -1;
    if (arg_str(fname, 1, args[0], sub) < 0) return -1;
    *start = 0;
    *end = TAL_SSIZE_T_MAX;
    if (nargs > 1 && !_TalEval_SliceIndex(args[1], start)) return -1;
    if (nargs > 2 && !_TalEval_SliceIndex(args[2], end)) return -1;
    return 0;
}

/* A one-character fill argument. */
int arg_fillchar(TalObject *arg, Tal_UCS4 *out) {
    if (!TalUnicode_Check(arg)) {
        TalErr_Format(TalExc_TypeError, "The fill character must be a unicode character, not %.100s",
                      Tal_TYPE(arg)->tp_name);
        return -1;
    }
    // The length is counted in code points, so a letter followed by a separate combining accent
    // counts as two and is refused.
    if (TalUnicode_GET_LENGTH(arg) != 1) {
        TalErr_SetString(TalExc_TypeError, "The fill character must be exactly one character long");
        return -1;
    }
    *out = TalUnicode_READ_CHAR(arg, 0);
    return 0;
}

// Ties a text writer to a scope, so a method can return in the middle of building a result without
// cleaning up by hand. finish() hands out the built str; the destructor still runs afterwards, and
// also on the paths where finish() was never reached.
struct WriterGuard {
    _TalUnicodeWriter w;
    WriterGuard() { _TalUnicodeWriter_Init(&w); }
    ~WriterGuard() { _TalUnicodeWriter_Dealloc(&w); }
    TalObject *finish() { return _TalUnicodeWriter_Finish(&w); }
};

/* ---- splitting ------------------------------------------------------ */

inline bool is_space(Tal_UCS4 ch) {
    // The table lookup covers the common ASCII case, and the bound also keeps the index within the
    // part of the table used here. Other characters go to the Unicode whitespace test.
    return ch < 128 ? _Tal_ascii_whitespace[ch] != 0 : _TalUnicode_IsWhitespace(ch) != 0;
}

// The list holds its own reference to the part, so the local one is dropped whether or not the
// append worked. The caller keeps ownership of the list and has to release it on -1.
int list_append_sub(TalObject *list, TalObject *s, Tal_ssize_t start, Tal_ssize_t end) {
    TalObject *part = _TalUnicode_SubstringFast(s, start, end);
    if (part == nullptr) return -1;
    int r = TalList_Append(list, part);
    Tal_DECREF(part);
    return r;
}

// Splits on runs of whitespace, so no empty parts appear: blank or empty text gives an empty list.
// maxcount limits the words cut off, and whatever follows becomes one last part. The text "  a b
// c " with a limit of 1 gives "a" and "b  c ", with the inner and trailing spaces of the rest
// kept.
TalObject *split_whitespace(TalObject *s, Tal_ssize_t maxcount) {
    TalObject *list = TalList_New(0);
    if (list == nullptr) return nullptr;
    Tal_ssize_t len = TalUnicode_GET_LENGTH(s), i = 0;
    int kind = TalUnicode_KIND(s);
    const void *data = TalUnicode_DATA(s);
    while (maxcount-- > 0) {
        while (i < len && is_space(TalUnicode_READ(kind, data, i))) i++;
        if (i == len) break;
        Tal_ssize_t j = i;
        while (i < len && !is_space(TalUnicode_READ(kind, data, i))) i++;
        // The single word covers the whole text, so the string itself goes into the list without a
        // copy. A str subclass must not take this path, since the parts are meant to be plain
        // strs.
        if (j == 0 && i == len && TalUnicode_CheckExact(s)) {
            if (TalList_Append(list, s) < 0) goto fail;
            return list;
        }
        if (list_append_sub(list, s, j, i) < 0) goto fail;
    }
    // Reached with text left over only when the limit ran out; when the loop stopped by itself, i
    // equals len. Leading whitespace of the rest is dropped first, and a rest made of nothing but
    // whitespace adds no part.
    if (i < len) {
        while (i < len && is_space(TalUnicode_READ(kind, data, i))) i++;
        if (i != len && list_append_sub(list, s, i, len) < 0) goto fail;
    }
    return list;
fail:
    Tal_DECREF(list);
    return nullptr;
}

// Works from the right, so a limit keeps the last words separate. For "a b c" with a limit of 1 it
// cuts "c", then takes everything up to the next character that is not whitespace as "a b". Parts
// are gathered last to first, which is why the list is reversed before it is returned.
TalObject *rsplit_whitespace(TalObject *s, Tal_ssize_t maxcount) {
    TalObject *list = TalList_New(0);
    if (list == nullptr) return nullptr;
    Tal_ssize_t len = TalUnicode_GET_LENGTH(s), i = len - 1;
    int kind = TalUnicode_KIND(s);
    const void *data = TalUnicode_DATA(s);
    while (maxcount-- > 0) {
        while (i >= 0 && is_space(TalUnicode_READ(kind, data, i))) i--;
        if (i < 0) break;
        Tal_ssize_t j = i;
        while (i >= 0 && !is_space(TalUnicode_READ(kind, data, i))) i--;
        // Here i is -1 and the word ended at the last character, so it is the whole text. Breaking
        // out is enough: the block for the rest is skipped because i is negative, and reversing
        // one element changes nothing.
        if (i < 0 && j == len - 1 && TalUnicode_CheckExact(s)) {
            if (TalList_Append(list, s) < 0) goto fail;
            break;
        }
        // i stopped one place before the word and j stands on its last character, so the half-open
        // range is i + 1 to j + 1.
        if (list_append_sub(list, s, i + 1, j + 1) < 0) goto fail;
    }
    if (i >= 0) {
        while (i >= 0 && is_space(TalUnicode_READ(kind, data, i))) i--;
        if (i >= 0 && list_append_sub(list, s, 0, i + 1) < 0) goto fail;
    }
    if (TalList_Reverse(list) < 0) goto fail;
    return list;
fail:
    Tal_DECREF(list);
    return nullptr;
}

TalObject *split_sep(TalObject *s, TalObject *sep, Tal_ssize_t maxcount) {
    Tal_ssize_t len = TalUnicode_GET_LENGTH(s), m = TalUnicode_GET_LENGTH(sep);
    // An empty separator would be found at position i each time and i would not move on, so it is
    // refused before the loop.
    if (m == 0) {
        TalErr_SetString(TalExc_ValueError, "empty separator");
        return nullptr;
    }
    TalObject *list = TalList_New(0);
    if (list == nullptr) return nullptr;
    Tal_ssize_t i = 0;
    // Each round cuts the text before the next separator and continues behind it. Neighbouring
    // separators give empty parts, unlike splitting on whitespace. With "a,b,,c" and a limit of 2
    // the parts are "a" and "b", i is then 4, and the rest ",c" is added after the loop.
    while (maxcount-- > 0) {
        Tal_ssize_t pos = unicode_search(s, i, len, sep, SEARCH_FIRST);
        if (pos == -2) goto fail;
        if (pos < 0) break;
        if (list_append_sub(list, s, i, pos) < 0) goto fail;
        i = pos + m;
    }
    // A separator has at least one character, so i is still 0 only if nothing was cut. The whole
    // string can then be used as the single part; a subclass instance goes through the substring
    // call instead. An empty text therefore gives a list with one empty str.
    if (i == 0 && TalUnicode_CheckExact(s)) {
        if (TalList_Append(list, s) < 0) goto fail;
    } else if (list_append_sub(list, s, i, len) < 0) {
        goto fail;
    }
    return list;
fail:
    Tal_DECREF(list);
    return nullptr;
}

TalObject *rsplit_sep(TalObject *s, TalObject *sep, Tal_ssize_t maxcount) {
    Tal_ssize_t len = TalUnicode_GET_LENGTH(s), m = TalUnicode_GET_LENGTH(sep);
    if (m == 0) {
        TalErr_SetString(TalExc_ValueError, "empty separator");
        return nullptr;
    }
    TalObject *list = TalList_New(0);
    if (list == nullptr) return nullptr;
    // j is the end of the text not yet split. Each match adds what lies between the separator and
    // j, then moves j back to the start of that separator. For "a,b,c" with a limit of 1, the
    // match at 3 gives "c", j becomes 3 and the rest is "a,b".
    Tal_ssize_t j = len;
    while (maxcount-- > 0) {
        Tal_ssize_t pos = unicode_search(s, 0, j, sep, SEARCH_LAST);
        if (pos == -2) goto fail;
        if (pos < 0) break;
        if (list_append_sub(list, s, pos + m, j) < 0) goto fail;
        j = pos;
    }
    // A match ends at or before len and is not empty, so it would have moved j below len. j == len
    // therefore means that nothing was split off.
    if (j == len && TalUnicode_CheckExact(s)) {
        if (TalList_Append(list, s) < 0) goto fail;
    } else if (list_append_sub(list, s, 0, j) < 0) {
        goto fail;
    }
    if (TalList_Reverse(list) < 0) goto fail;
    return list;
fail:
    Tal_DECREF(list);
    return nullptr;
}

TalObject *unicode_split_impl(TalObject *s, TalObject *sep, Tal_ssize_t maxsplit, bool right) {
    // A negative limit means no limit. The largest Tal_ssize_t serves for that, because no text
    // can hold that many parts. A limit of 0 is kept, and gives the text as one part, with outer
    // whitespace trimmed on one side in the whitespace versions.
    if (maxsplit < 0) maxsplit = TAL_SSIZE_T_MAX;
    if (sep == nullptr) return right ? rsplit_whitespace(s, maxsplit) : split_whitespace(s, maxsplit);
    return right ? rsplit_sep(s, sep, maxsplit) : split_sep(s, sep, maxsplit);
}

TalObject *unicode_partition_impl(TalObject *s, TalObject *sep, bool right) {
    Tal_ssize_t len = TalUnicode_GET_LENGTH(s), m = TalUnicode_GET_LENGTH(sep);
    if (m == 0) {
        TalErr_SetString(TalExc_ValueError, "empty separator");
        return nullptr;
    }
    Tal_ssize_t pos = unicode_search(s, 0, len, sep, right ? SEARCH_LAST : SEARCH_FIRST);
    if (pos == -2) return nullptr;
    TalObject *before, *mid, *after;
    // Without a separator the whole text goes to the side the search started from: first for
    // partition, last for rpartition. The two other places hold empty strs, so the result has
    // three items in either case.
    if (pos < 0) {
        TalObject *whole = _TalUnicode_ResultUnchanged(s);
        if (whole == nullptr) return nullptr;
        TalObject *e = _TalUnicode_GetEmpty();
        TalObject *res = right ? TalTuple_Pack(3, e, e, whole) : TalTuple_Pack(3, whole, e, e);
        Tal_DECREF(whole);
        return res;
    }
    // Each step runs only if the one before it worked, so the first failure leaves the later
    // pointers null and its exception in place. The releases below accept null for that reason,
    // and on success they drop the local references that the tuple does not need.
    before = _TalUnicode_SubstringFast(s, 0, pos);
    after = before ? _TalUnicode_SubstringFast(s, pos + m, len) : nullptr;
    mid = after ? _TalUnicode_ResultUnchanged(sep) : nullptr;
    TalObject *res = mid ? TalTuple_Pack(3, before, mid, after) : nullptr;
    Tal_XDECREF(before);
    Tal_XDECREF(after);
    Tal_XDECREF(mid);
    return res;
}

/* ---- stripping ------------------------------------------------------ */

enum StripSide { STRIP_LEFT = 1, STRIP_RIGHT = 2, STRIP_BOTH = 3 };

// Moves i and j inward over the characters to remove and returns what lies between them. The two
// loops share the bounds, so text made up entirely of such characters ends with i == j and gives
// an empty str rather than a reversed range. "  a " ends with i = 2 and j = 3.
TalObject *unicode_strip_impl(TalObject *s, TalObject *chars, int side) {
    Tal_ssize_t len = TalUnicode_GET_LENGTH(s), i = 0, j = len;
    int kind = TalUnicode_KIND(s);
    const void *data = TalUnicode_DATA(s);
    if (chars == nullptr) {
        if (side & STRIP_LEFT)
            while (i < j && is_space(TalUnicode_READ(kind, data, i))) i++;
        if (side & STRIP_RIGHT)
            while (j > i && is_space(TalUnicode_READ(kind, data, j - 1))) j--;
    } else {
        int ck = TalUnicode_KIND(chars);
        const void *cd = TalUnicode_DATA(chars);
        Tal_ssize_t cl = TalUnicode_GET_LENGTH(chars);
        // chars is a set of characters, not a prefix or suffix: stripping "xy" from "yxay" leaves
        // "a". An empty chars matches nothing, because the search over an empty range returns -1,
        // so the text stays whole.
        auto member = [&](Tal_UCS4 ch) { return _TalUnicode_FindCharIn(ck, cd, 0, cl, ch, 1) >= 0; };
        if (side & STRIP_LEFT)
            while (i < j && member(TalUnicode_READ(kind, data, i))) i++;
        if (side & STRIP_RIGHT)
            while (j > i && member(TalUnicode_READ(kind, data, j - 1))) j--;
    }
    return _TalUnicode_SubstringFast(s, i, j);
}

TalObject *strip_method(TalObject *self, TalObject *const *args, Tal_ssize_t nargs, const char *fname, int side) {
    if (!_TalArg_CheckPositional(fname, nargs, 0, 1)) return nullptr;
    TalObject *chars = nullptr;
    // An explicit None means the same as no argument: chars stays null, which selects whitespace
    // in unicode_strip_impl.
    if (nargs == 1 && args[0] != Tal_None) {
        if (!TalUnicode_Check(args[0])) {
            TalErr_Format(TalExc_TypeError, "%s arg must be None or str", fname);
            return nullptr;
        }
        chars = args[0];
    }
    return unicode_strip_impl(self, chars, side);
}

/* ---- case mapping --------------------------------------------------- */

/* A capital sigma becomes final when a cased letter comes before it and
   none after it (case-ignorable characters skipped both ways). */
Tal_UCS4 lower_sigma(int kind, const void *data, Tal_ssize_t len, Tal_ssize_t i) {
    // Looks back first and looks ahead only if a cased letter was found, so a sigma alone in the
    // text gets the ordinary form 0x3C3. At the end of a word such as "ΟΔΟΣ" the letter before is
    // cased and nothing follows, which gives the final form 0x3C2.
    Tal_ssize_t j = i - 1;
    while (j >= 0 && _TalUnicode_IsCaseIgnorable(TalUnicode_READ(kind, data, j))) j--;
    bool final = j >= 0 && _TalUnicode_IsCased(TalUnicode_READ(kind, data, j));
    if (final) {
        j = i + 1;
        while (j < len && _TalUnicode_IsCaseIgnorable(TalUnicode_READ(kind, data, j))) j++;
        final = j == len || !_TalUnicode_IsCased(TalUnicode_READ(kind, data, j));
    }
    return final ? 0x3C2 : 0x3C3;
}

// Lowers the character at i and returns how many characters were written to res. It takes the
// whole text rather than a single character because capital sigma, 0x3A3, depends on its
// neighbours. res needs room for three characters, the longest full case mapping in Unicode.
int lower_one(int kind, const void *data, Tal_ssize_t len, Tal_ssize_t i, Tal_UCS4 *res) {
    Tal_UCS4 ch = TalUnicode_READ(kind, data, i);
    if (ch == 0x3A3) {
        res[0] = lower_sigma(kind, data, len, i);
        return 1;
    }
    return _TalUnicode_ToLowerFull(ch, res);
}

enum CaseOp { CASE_LOWER, CASE_UPPER, CASE_FOLD, CASE_SWAP, CASE_TITLE, CASE_CAPITALIZE };

// Applies one case operation to the whole text. ASCII text takes a short path where one character
// gives one character; other text goes through the writer, because a mapping can lengthen it, as
// "ß" becomes "SS" in upper case. The input is never changed, and neighbours are read from it
// rather than from the output.
TalObject *unicode_case(TalObject *self, CaseOp op) {
    Tal_ssize_t len = TalUnicode_GET_LENGTH(self);
    if (len == 0) return _TalUnicode_GetEmpty();
    int kind = TalUnicode_KIND(self);
    const void *data = TalUnicode_DATA(self);
    // Title and capitalize depend on where a character stands, while the loop below looks at one
    // character at a time, so those two use the general path even for ASCII.
    if (TalUnicode_IS_ASCII(self) && op != CASE_TITLE && op != CASE_CAPITALIZE) {
        TalObject *res = TalUnicode_New(len, 127);
        if (res == nullptr) return nullptr;
        const Tal_UCS1 *in = (const Tal_UCS1 *)data;
        Tal_UCS1 *out = TalUnicode_1BYTE_DATA(res);
        for (Tal_ssize_t i = 0; i < len; i++) {
            Tal_UCS1 c = in[i];
            switch (op) {
            case CASE_UPPER:
                out[i] = (Tal_UCS1)Tal_TOUPPER(c);
                break;
            case CASE_SWAP:
                out[i] = (Tal_UCS1)(Tal_ISUPPER(c) ? Tal_TOLOWER(c) : Tal_TOUPPER(c));
                break;
            // Lowering and folding share this branch, since they give the same result for ASCII
            // letters.
            default:
                out[i] = (Tal_UCS1)Tal_TOLOWER(c);
                break;
            }
        }
        return res;
    }
    WriterGuard g;
    // The text length is only a starting size. Overallocation is turned on because mappings that
    // give several characters can push the result beyond it.
    g.w.min_length = len;
    g.w.overallocate = 1;
    bool previous_cased = false;
    for (Tal_ssize_t i = 0; i < len; i++) {
        Tal_UCS4 ch = TalUnicode_READ(kind, data, i);
        Tal_UCS4 mapped[3];
        int n;
        switch (op) {
        case CASE_LOWER:
            n = lower_one(kind, data, len, i, mapped);
            break;
        case CASE_UPPER:
            n = _TalUnicode_ToUpperFull(ch, mapped);
            break;
        case CASE_FOLD:
            n = _TalUnicode_ToFoldedFull(ch, mapped);
            break;
        case CASE_SWAP:
            // Characters that are neither upper nor lower case, titlecase letters included, are
            // copied as they are. The lowering side still uses lower_one, so a swapped capital
            // sigma also gets its final form where that applies.
            if (_TalUnicode_IsUppercase(ch))
                n = lower_one(kind, data, len, i, mapped);
            else if (_TalUnicode_IsLowercase(ch))
                n = _TalUnicode_ToUpperFull(ch, mapped);
            else {
                mapped[0] = ch;
                n = 1;
            }
            break;
        case CASE_CAPITALIZE:
            // The first character gets its titlecase form, which for a few letters differs from
            // upper case, and the rest is lowered. A first character without case does not pass
            // the role on, so "1ab" stays "1ab".
            n = i == 0 ? _TalUnicode_ToTitleFull(ch, mapped) : lower_one(kind, data, len, i, mapped);
            break;
        default: /* CASE_TITLE */
            // A letter is titled when the character before it has no case, and lowered otherwise.
            // That makes "it's" into "It'S", because the apostrophe has no case. The flag is taken
            // from the original character, not from its mapped form.
            n = previous_cased ? lower_one(kind, data, len, i, mapped) : _TalUnicode_ToTitleFull(ch, mapped);
            previous_cased = _TalUnicode_IsCased(ch) != 0;
            break;
        }
        if (_TalUnicodeWriter_WriteUCS4Array(&g.w, mapped, n) < 0) return nullptr;
    }
    return g.finish();
}

/* ---- predicates ----------------------------------------------------- */

typedef int (*CharPredicate)(Tal_UCS4);

// True when pred accepts each character, stopping at the first refusal. Empty text gives False
// here, so a predicate that wants True for empty text must deal with that before calling.
TalObject *unicode_all(TalObject *self, CharPredicate pred) {
    Tal_ssize_t len = TalUnicode_GET_LENGTH(self);
    if (len == 0) Tal_RETURN_FALSE;
    int kind = TalUnicode_KIND(self);
    const void *data = TalUnicode_DATA(self);
    for (Tal_ssize_t i = 0; i < len; i++) {
        if (!pred(TalUnicode_READ(kind, data, i))) Tal_RETURN_FALSE;
    }
    Tal_RETURN_TRUE;
}

// Shared by islower and isupper. One letter of the wrong case or one titlecase letter decides for
// False, and characters without case are passed over, but at least one letter of the wanted case
// is needed. For the lower check, "a1" is True while "1" and "" are False.
TalObject *unicode_cased_check(TalObject *self, bool want_lower) {
    Tal_ssize_t len = TalUnicode_GET_LENGTH(self);
    int kind = TalUnicode_KIND(self);
    const void *data = TalUnicode_DATA(self);
    bool cased = false;
    for (Tal_ssize_t i = 0; i < len; i++) {
        Tal_UCS4 ch = TalUnicode_READ(kind, data, i);
        bool lower = _TalUnicode_IsLowercase(ch), upper = _TalUnicode_IsUppercase(ch);
        bool title = _TalUnicode_IsTitlecase(ch);
        if (want_lower ? (upper || title) : (lower || title)) Tal_RETURN_FALSE;
        if (want_lower ? lower : upper) cased = true;
    }
    return Tal_NewRef(cased ? Tal_True : Tal_False);
}

TalObject *m_isascii(TalObject *self, TalObject *) {
    return Tal_NewRef(TalUnicode_IS_ASCII(self) ? Tal_True : Tal_False);
}
TalObject *m_islower(TalObject *self, TalObject *) { return unicode_cased_check(self, true); }
TalObject *m_isupper(TalObject *self, TalObject *) { return unicode_cased_check(self, false); }
TalObject *m_isspace(TalObject *self, TalObject *) { return unicode_all(self, _TalUnicode_IsWhitespace); }
TalObject *m_isalpha(TalObject *self, TalObject *) { return unicode_all(self, _TalUnicode_IsAlpha); }
TalObject *m_isalnum(TalObject *self, TalObject *) { return unicode_all(self, _TalUnicode_IsAlnum); }
TalObject *m_isdecimal(TalObject *self, TalObject *) { return unicode_all(self, _TalUnicode_IsDecimalDigit); }
TalObject *m_isdigit(TalObject *self, TalObject *) { return unicode_all(self, _TalUnicode_IsDigit); }
TalObject *m_isnumeric(TalObject *self, TalObject *) { return unicode_all(self, _TalUnicode_IsNumeric); }
TalObject *m_isprintable(TalObject *self, TalObject *) {
    // unicode_all answers False for empty text, but empty text counts as printable, so it is
    // answered first.
    if (TalUnicode_GET_LENGTH(self) == 0) Tal_RETURN_TRUE;
    return unicode_all(self, _TalUnicode_IsPrintable);
}
TalObject *m_isidentifier(TalObject *self, TalObject *) {
    return Tal_NewRef(TalUnicode_IsIdentifier(self) > 0 ? Tal_True : Tal_False);
}
// Checks the pattern with two flags: an upper or titlecase letter may not follow a cased letter,
// and a lower one must follow one. Any other character starts a new word. "Ab Cd" passes, "AB"
// fails at the B and "ab" fails at the a. cased makes text without letters, such as "12", give
// False.
TalObject *m_istitle(TalObject *self, TalObject *) {
    Tal_ssize_t len = TalUnicode_GET_LENGTH(self);
    int kind = TalUnicode_KIND(self);
    const void *data = TalUnicode_DATA(self);
    bool cased = false, previous_cased = false;
    for (Tal_ssize_t i = 0; i < len; i++) {
        Tal_UCS4 ch = TalUnicode_READ(kind, data, i);
        if (_TalUnicode_IsUppercase(ch) || _TalUnicode_IsTitlecase(ch)) {
            if (previous_cased) Tal_RETURN_FALSE;
            previous_cased = cased = true;
        } else if (_TalUnicode_IsLowercase(ch)) {
            if (!previous_cased) Tal_RETURN_FALSE;
            previous_cased = cased = true;
        } else {
            previous_cased = false;
        }
    }
    return Tal_NewRef(cased ? Tal_True : Tal_False);
}

TalObject *m_lower(TalObject *self, TalObject *) { return unicode_case(self, CASE_LOWER); }
TalObject *m_upper(TalObject *self, TalObject *) { return unicode_case(self, CASE_UPPER); }
TalObject *m_casefold(TalObject *self, TalObject *) { return unicode_case(self, CASE_FOLD); }
TalObject *m_swapcase(TalObject *self, TalObject *) { return unicode_case(self, CASE_SWAP); }
TalObject *m_title(TalObject *self, TalObject *) { return unicode_case(self, CASE_TITLE); }
TalObject *m_capitalize(TalObject *self, TalObject *) { return unicode_case(self, CASE_CAPITALIZE); }

/* ---- search methods ------------------------------------------------- */

TalObject *find_method(TalObject *self, TalObject *const *args, Tal_ssize_t nargs, const char *fname, bool right,
                       bool raise) {
    TalObject *sub;
    Tal_ssize_t start, end;
    if (arg_finds(fname, args, nargs, &sub, &start, &end) < 0) return nullptr;
    // The public function clamps the indices, so the raw values from arg_finds may be passed on.
    // Its -2 means an exception is already set; -1 is an ordinary miss, which the find methods
    // return as a number and the index methods turn into a ValueError.
    Tal_ssize_t r = TalUnicode_Find(self, sub, start, end, right ? -1 : 1);
    if (r == -2) return nullptr;
    if (r == -1 && raise) {
        TalErr_SetString(TalExc_ValueError, "substring not found");
        return nullptr;
    }
    return TalLong_FromSsize_t(r);
}

TalObject *m_find(TalObject *self, TalObject *const *args, Tal_ssize_t nargs) {
    return find_method(self, args, nargs, "find", false, false);
}
TalObject *m_rfind(TalObject *self, TalObject *const *args, Tal_ssize_t nargs) {
    return find_method(self, args, nargs, "rfind", true, false);
}
TalObject *m_index(TalObject *self, TalObject *const *args, Tal_ssize_t nargs) {
    return find_method(self, args, nargs, "index", false, true);
}
TalObject *m_rindex(TalObject *self, TalObject *const *args, Tal_ssize_t nargs) {
    return find_method(self, args, nargs, "rindex", true, true);
}

TalObject *m_count(TalObject *self, TalObject *const *args, Tal_ssize_t nargs) {
    TalObject *sub;
    Tal_ssize_t start, end;
    if (arg_finds("count", args, nargs, &sub, &start, &end) < 0) return nullptr;
    Tal_ssize_t r = TalUnicode_Count(self, sub, start, end);
    return r < 0 ? nullptr : TalLong_FromSsize_t(r);
}

TalObject *tailmatch_method(TalObject *self, TalObject *const *args, Tal_ssize_t nargs, const char *fname,
                            int direction) {
    // The arguments are unpacked here and not by arg_finds, because the first one may be a tuple
    // as well as a str. The unclamped start and end are reused for each tuple item;
    // unicode_tailmatch takes them by value and clamps its own copies.
    if (!_TalArg_CheckPositional(fname, nargs, 1, 3)) return nullptr;
    Tal_ssize_t start = 0, end = TAL_SSIZE_T_MAX;
    if (nargs > 1 && !_TalEval_SliceIndex(args[1], &start)) return nullptr;
    if (nargs > 2 && !_TalEval_SliceIndex(args[2], &end)) return nullptr;
    TalObject *arg = args[0];
    if (TalTuple_Check(arg)) {
        // Items are checked as they are reached, so a match ends the search before later items are
        // looked at: on "abc", startswith(("a", 1)) is True and raises nothing. An empty tuple
        // gives False.
        for (Tal_ssize_t i = 0; i < TalTuple_GET_SIZE(arg); i++) {
            TalObject *item = TalTuple_GET_ITEM(arg, i);
            if (!TalUnicode_Check(item)) {
                TalErr_Format(TalExc_TypeError, "tuple for %s must only contain str, not %.100s", fname,
                              Tal_TYPE(item)->tp_name);
                return nullptr;
            }
            if (unicode_tailmatch(self, item, start, end, direction)) Tal_RETURN_TRUE;
        }
        Tal_RETURN_FALSE;
    }
    if (!TalUnicode_Check(arg)) {
        TalErr_Format(TalExc_TypeError, "%s first arg must be str or a tuple of str, not %.100s", fname,
                      Tal_TYPE(arg)->tp_name);
        return nullptr;
    }
    return Tal_NewRef(unicode_tailmatch(self, arg, start, end, direction) ? Tal_True : Tal_False);
}

TalObject *m_startswith(TalObject *self, TalObject *const *args, Tal_ssize_t nargs) {
    return tailmatch_method(self, args, nargs, "startswith", -1);
}
TalObject *m_endswith(TalObject *self, TalObject *const *args, Tal_ssize_t nargs) {
    return tailmatch_method(self, args, nargs, "endswith", 1);
}

TalObject *m_removeprefix(TalObject *self, TalObject *arg) {
    TalObject *prefix;
    if (arg_str("removeprefix", 1, arg, &prefix) < 0) return nullptr;
    // The full range is passed so that just the real start of the text counts. The prefix is
    // removed once: "aab" without "a" is "ab".
    if (unicode_tailmatch(self, prefix, 0, TAL_SSIZE_T_MAX, -1)) {
        return _TalUnicode_SubstringFast(self, TalUnicode_GET_LENGTH(prefix), TalUnicode_GET_LENGTH(self));
    }
    return _TalUnicode_ResultUnchanged(self);
}

TalObject *m_removesuffix(TalObject *self, TalObject *arg) {
    TalObject *suffix;
    if (arg_str("removesuffix", 1, arg, &suffix) < 0) return nullptr;
    // An empty suffix would match, but there is nothing to cut, so it goes straight to the
    // unchanged result.
    if (TalUnicode_GET_LENGTH(suffix) > 0 && unicode_tailmatch(self, suffix, 0, TAL_SSIZE_T_MAX, 1)) {
        return _TalUnicode_SubstringFast(self, 0, TalUnicode_GET_LENGTH(self) - TalUnicode_GET_LENGTH(suffix));
    }
    return _TalUnicode_ResultUnchanged(self);
}

/* ---- methods with keywords ------------------------------------------ */

/* Fills out[0..maxpos) from positional and keyword arguments, NULL for
   absent ones. */
int unpack_optional(TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames, _TalArg_Parser *parser,
                    int maxpos, TalObject **out) {
    // buf has four places, so maxpos must not be larger than that. The null entries are what marks
    // an argument as absent when keywords are used.
    TalObject *buf[4] = {nullptr, nullptr, nullptr, nullptr};
    TalObject *const *a = _TalArg_UnpackKeywords(args, nargs, nullptr, kwnames, parser, 0, maxpos, 0, 0, buf);
    if (a == nullptr) return -1;
    // The parser may hand back the caller's own array instead of buf. That array holds just nargs
    // valid entries, so the later places must be filled with null and not read from it. When buf
    // was used, its places can be copied directly.
    for (int i = 0; i < maxpos; i++) out[i] = a == args ? (i < nargs ? args[i] : nullptr) : buf[i];
    return 0;
}

const char *const split_keywords[] = {"sep", "maxsplit", nullptr};
// The two methods take the same keywords but need separate parsers, since the method name is part
// of the parser.
_TalArg_Parser split_parser = {nullptr, split_keywords, "split", nullptr};
_TalArg_Parser rsplit_parser = {nullptr, split_keywords, "rsplit", nullptr};

TalObject *split_method(TalObject *self, TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames,
                        bool right) {
    TalObject *a[2];
    if (unpack_optional(args, nargs, kwnames, right ? &rsplit_parser : &split_parser, 2, a) < 0) return nullptr;
    // None and a missing argument both become null, which selects whitespace splitting. The
    // conversion belongs here because the split functions below know null and not None.
    TalObject *sep = a[0] == Tal_None ? nullptr : a[0];
    if (sep != nullptr && !TalUnicode_Check(sep)) {
        TalErr_Format(TalExc_TypeError, "must be str or None, not %.100s", Tal_TYPE(sep)->tp_name);
        return nullptr;
    }
    // -1 stands for "no limit" if maxsplit was not given; unicode_split_impl turns it into the
    // largest value.
    Tal_ssize_t maxsplit = -1;
    if (a[1] != nullptr && arg_ssize(a[1], &maxsplit) < 0) return nullptr;
    return unicode_split_impl(self, sep, maxsplit, right);
}

TalObject *m_split(TalObject *self, TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames) {
    return split_method(self, args, nargs, kwnames, false);
}
TalObject *m_rsplit(TalObject *self, TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames) {
    return split_method(self, args, nargs, kwnames, true);
}

const char *const splitlines_keywords[] = {"keepends", nullptr};
_TalArg_Parser splitlines_parser = {nullptr, splitlines_keywords, "splitlines", nullptr};

TalObject *m_splitlines(TalObject *self, TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames) {
    TalObject *keep;
    if (unpack_optional(args, nargs, kwnames, &splitlines_parser, 1, &keep) < 0) return nullptr;
    int keepends = 0;
    if (keep != nullptr) {
        // Any object may be passed, so its truth test can run user code and fail, which shows as a
        // negative value.
        keepends = TalObject_IsTrue(keep);
        if (keepends < 0) return nullptr;
    }
    return TalUnicode_Splitlines(self, keepends);
}

const char *const encode_keywords[] = {"encoding", "errors", nullptr};
_TalArg_Parser encode_parser = {nullptr, encode_keywords, "encode", nullptr};

TalObject *m_encode(TalObject *self, TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames) {
    TalObject *a[2];
    if (unpack_optional(args, nargs, kwnames, &encode_parser, 2, a) < 0) return nullptr;
    // An argument that was not given stays null and is passed on like that, leaving the choice of
    // a default to the encoding function. The texts belong to the argument strs, which the caller
    // keeps alive during the call.
    const char *names[2] = {nullptr, nullptr};
    const char *argnames[2] = {"argument 'encoding'", "argument 'errors'"};
    for (int i = 0; i < 2; i++) {
        if (a[i] == nullptr) continue;
        if (!TalUnicode_Check(a[i])) {
            _TalArg_BadArgument("encode", argnames[i], "str", a[i]);
            return nullptr;
        }
        names[i] = _TalUnicode_AsUTF8NoNUL(a[i]);
        if (names[i] == nullptr) return nullptr;
    }
    return TalUnicode_AsEncodedString(self, names[0], names[1]);
}

const char *const expandtabs_keywords[] = {"tabsize", nullptr};
_TalArg_Parser expandtabs_parser = {nullptr, expandtabs_keywords, "expandtabs", nullptr};

TalObject *m_expandtabs(TalObject *self, TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames) {
    TalObject *t;
    if (unpack_optional(args, nargs, kwnames, &expandtabs_parser, 1, &t) < 0) return nullptr;
    Tal_ssize_t tabsize = 8;
    if (t != nullptr) {
        if (arg_ssize(t, &tabsize) < 0) return nullptr;
        // The tab size is read as a Tal_ssize_t but has to fit a C int, so larger values raise an
        // OverflowError here instead of being cut down.
        if (tabsize > INT_MAX || tabsize < INT_MIN) {
            TalErr_SetString(TalExc_OverflowError, "Talvo int too large to convert to C int");
            return nullptr;
        }
    }
    Tal_ssize_t len = TalUnicode_GET_LENGTH(self);
    int kind = TalUnicode_KIND(self);
    const void *data = TalUnicode_DATA(self);
    WriterGuard g;
    g.w.min_length = len;
    g.w.overallocate = 1;
    Tal_ssize_t column = 0;
    for (Tal_ssize_t i = 0; i < len; i++) {
        Tal_UCS4 ch = TalUnicode_READ(kind, data, i);
        if (ch == '\t') {
            // A tab fills up to the next multiple of tabsize. After "ab" the column is 2, so with
            // size 8 the tab gives 8 - 2 = 6 spaces; at column 8 it gives a full 8, not 0. The
            // test for a positive size also prevents a remainder by zero, and with a size of 0 or
            // less tabs are dropped.
            if (tabsize > 0) {
                Tal_ssize_t incr = tabsize - (column % tabsize);
                // Checked before the addition, because signed overflow is undefined in C++ and
                // could not be detected afterwards.
                if (column > TAL_SSIZE_T_MAX - incr) {
                    TalErr_SetString(TalExc_OverflowError, "new string is too long");
                    return nullptr;
                }
                column += incr;
                if (_TalUnicodeWriter_WriteFill(&g.w, ' ', incr) < 0) return nullptr;
            }
        } else {
            // A line feed or carriage return starts a new line, so the column goes back to 0. Any
            // other character counts as one column, whatever its width on a screen.
            column = (ch == '\n' || ch == '\r') ? 0 : column + 1;
            if (_TalUnicodeWriter_WriteCharInline(&g.w, ch) < 0) return nullptr;
        }
    }
    return g.finish();
}

/* ---- replace, join, padding ----------------------------------------- */

TalObject *unicode_replace_impl(TalObject *self, TalObject *old, TalObject *repl, Tal_ssize_t maxcount) {
    Tal_ssize_t len = TalUnicode_GET_LENGTH(self), m = TalUnicode_GET_LENGTH(old);
    if (maxcount < 0) maxcount = TAL_SSIZE_T_MAX;
    if (maxcount == 0) return _TalUnicode_ResultUnchanged(self);
    WriterGuard g;
    g.w.overallocate = 1;
    g.w.min_length = len;
    Tal_ssize_t count = 0;
    // An empty pattern matches before each character and at the end, which would keep the search
    // loop below from advancing. So the loop runs to len inclusive: "ab" with "-" gives "-a-b-",
    // and with a limit of 2 the last one is left out, giving "-a-b".
    if (m == 0) {
        /* insert the replacement around every character */
        for (Tal_ssize_t i = 0; i <= len; i++) {
            if (count < maxcount) {
                if (_TalUnicodeWriter_WriteStr(&g.w, repl) < 0) return nullptr;
                count++;
            }
            if (i < len && _TalUnicodeWriter_WriteSubstring(&g.w, self, i, i + 1) < 0) return nullptr;
        }
        return g.finish();
    }
    Tal_ssize_t i = 0;
    // Copies the text between matches and the replacement in turn. The search goes on behind the
    // match in the original text, so inserted text is not searched again and matches do not
    // overlap: replacing "aa" by "b" in "aaa" gives "ba".
    while (count < maxcount) {
        Tal_ssize_t pos = unicode_search(self, i, len, old, SEARCH_FIRST);
        if (pos == -2) return nullptr;
        if (pos < 0) break;
        if (_TalUnicodeWriter_WriteSubstring(&g.w, self, i, pos) < 0) return nullptr;
        if (_TalUnicodeWriter_WriteStr(&g.w, repl) < 0) return nullptr;
        i = pos + m;
        count++;
    }
    // Nothing was found, and nothing was written either, since the first write follows a match.
    // The unused writer is released by its guard.
    if (count == 0) return _TalUnicode_ResultUnchanged(self);
    if (_TalUnicodeWriter_WriteSubstring(&g.w, self, i, len) < 0) return nullptr;
    return g.finish();
}

const char *const replace_keywords[] = {"", "", "count", nullptr};
_TalArg_Parser replace_parser = {nullptr, replace_keywords, "replace", nullptr};

TalObject *m_replace(TalObject *self, TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames) {
    TalObject *buf[3] = {nullptr, nullptr, nullptr};
    TalObject *const *a = _TalArg_UnpackKeywords(args, nargs, nullptr, kwnames, &replace_parser, 2, 3, 0, 0, buf);
    if (a == nullptr) return nullptr;
    TalObject *old, *repl;
    // The parser was told to require two positional arguments, so a[0] and a[1] are present here,
    // whichever array it returned.
    if (arg_str("replace", 1, a[0], &old) < 0 || arg_str("replace", 2, a[1], &repl) < 0) return nullptr;
    Tal_ssize_t count = -1;
    // As in unpack_optional, a result equal to args holds just nargs entries, so the third may be
    // read only if nargs is above 2.
    TalObject *countobj = a == args ? (nargs > 2 ? args[2] : nullptr) : buf[2];
    if (countobj != nullptr && arg_ssize(countobj, &count) < 0) return nullptr;
    return unicode_replace_impl(self, old, repl, count);
}

// Puts left and right copies of fill around the text. Negative amounts count as 0, and with
// nothing to add the text is returned unchanged. Otherwise the result is a new str that nobody
// else holds yet, which zfill relies on when it edits it.
TalObject *unicode_pad(TalObject *self, Tal_ssize_t left, Tal_ssize_t right, Tal_UCS4 fill) {
    if (left < 0) left = 0;
    if (right < 0) right = 0;
    if (left == 0 && right == 0) return _TalUnicode_ResultUnchanged(self);
    Tal_ssize_t len = TalUnicode_GET_LENGTH(self);
    // The first test must come first: it makes sure that left + len in the second one cannot
    // overflow.
    if (left > TAL_SSIZE_T_MAX - len || right > TAL_SSIZE_T_MAX - (left + len)) {
        TalErr_SetString(TalExc_OverflowError, "padded string is too long");
        return nullptr;
    }
    // The fill character can be wider than the text, so the larger of the two values decides the
    // kind. Sizing by the text alone would leave no room for it in the result.
    TalObject *res = TalUnicode_New(left + len + right, Tal_MAX(TalUnicode_MAX_CHAR_VALUE(self), fill));
    if (res == nullptr) return nullptr;
    _TalUnicode_FastFill(res, 0, left, fill);
    _TalUnicode_FastCopyCharacters(res, left, self, 0, len);
    _TalUnicode_FastFill(res, left + len, right, fill);
    return res;
}

int justify_args(TalObject *const *args, Tal_ssize_t nargs, const char *fname, Tal_ssize_t *width,
                 Tal_UCS4 *fill) {
    if (!_TalArg_CheckPositional(fname, nargs, 1, 2)) return -1;
    if (arg_ssize(args[0], width) < 0) return -1;
    *fill = ' ';
    if (nargs > 1 && arg_fillchar(args[1], fill) < 0) return -1;
    return 0;
}

TalObject *m_center(TalObject *self, TalObject *const *args, Tal_ssize_t nargs) {
    Tal_ssize_t width;
    Tal_UCS4 fill;
    if (justify_args(args, nargs, "center", &width, &fill) < 0) return nullptr;
    Tal_ssize_t len = TalUnicode_GET_LENGTH(self);
    if (len >= width) return _TalUnicode_ResultUnchanged(self);
    Tal_ssize_t marg = width - len;
    // An odd margin cannot be shared equally, and the extra character goes left only if the width
    // is odd too. Width 5 and length 2 give a margin of 3, so left is 1 + 1 = 2 and right 1. Width
    // 4 and length 1 also have a margin of 3, but left stays 1 and right is 2.
    Tal_ssize_t left = marg / 2 + (marg & width & 1);
    return unicode_pad(self, left, marg - left, fill);
}

TalObject *m_ljust(TalObject *self, TalObject *const *args, Tal_ssize_t nargs) {
    Tal_ssize_t width;
    Tal_UCS4 fill;
    if (justify_args(args, nargs, "ljust", &width, &fill) < 0) return nullptr;
    return unicode_pad(self, 0, width - TalUnicode_GET_LENGTH(self), fill);
}

TalObject *m_rjust(TalObject *self, TalObject *const *args, Tal_ssize_t nargs) {
    Tal_ssize_t width;
    Tal_UCS4 fill;
    if (justify_args(args, nargs, "rjust", &width, &fill) < 0) return nullptr;
    return unicode_pad(self, width - TalUnicode_GET_LENGTH(self), 0, fill);
}

TalObject *m_zfill(TalObject *self, TalObject *arg) {
    Tal_ssize_t width;
    if (arg_ssize(arg, &width) < 0) return nullptr;
    Tal_ssize_t len = TalUnicode_GET_LENGTH(self);
    // This return also matters for the edit below: past it the padding is at least 1, so
    // unicode_pad makes a new object and self is never the one written to.
    if (len >= width) return _TalUnicode_ResultUnchanged(self);
    TalObject *res = unicode_pad(self, width - len, 0, '0');
    if (res == nullptr) return nullptr;
    int kind = TalUnicode_KIND(res);
    void *data = TalUnicode_DATA(res);
    Tal_ssize_t fill = width - len;
    // fill is both the number of zeros and the index of the first original character. For "-42"
    // and width 5 the padded text is "00-42" with the sign at 2; swapping it with the zero at 0
    // gives "-0042". A sign is an ASCII character, so it fits in any kind.
    Tal_UCS4 c = TalUnicode_READ(kind, data, fill);
    if (c == '+' || c == '-') {
        /* move the sign to the front */
        TalUnicode_WRITE(kind, data, 0, c);
        TalUnicode_WRITE(kind, data, fill, '0');
    }
    return res;
}

TalObject *m_join(TalObject *self, TalObject *seq) { return TalUnicode_Join(self, seq); }

TalObject *m_partition(TalObject *self, TalObject *sep) { return TalUnicode_Partition(self, sep); }
TalObject *m_rpartition(TalObject *self, TalObject *sep) { return TalUnicode_RPartition(self, sep); }

TalObject *m_strip(TalObject *self, TalObject *const *args, Tal_ssize_t nargs) {
    return strip_method(self, args, nargs, "strip", STRIP_BOTH);
}
TalObject *m_lstrip(TalObject *self, TalObject *const *args, Tal_ssize_t nargs) {
    return strip_method(self, args, nargs, "lstrip", STRIP_LEFT);
}
TalObject *m_rstrip(TalObject *self, TalObject *const *args, Tal_ssize_t nargs) {
    return strip_method(self, args, nargs, "rstrip", STRIP_RIGHT);
}

/* ---- translation ---------------------------------------------------- */

/* Looks ch up in the table: 1 with *out set (NULL for deletion), 0 when
   the character maps to itself, -1 on error. */
int translate_lookup(TalObject *table, Tal_UCS4 ch, TalObject **out) {
    // The table is asked with the code point as an integer, so a dict with integer keys, a
    // sequence, or any object with a suitable item method can serve as a table.
    TalObject *key = TalLong_FromLong((long)ch);
    if (key == nullptr) return -1;
    TalObject *v = TalObject_GetItem(table, key);
    Tal_DECREF(key);
    if (v == nullptr) {
        // A missing key or an index out of range means "leave this character alone". Both KeyError
        // and IndexError derive from LookupError; any other exception is passed on.
        if (TalErr_ExceptionMatches(TalExc_LookupError)) {
            TalErr_Clear();
            return 0;
        }
        return -1;
    }
    if (v == Tal_None) {
        Tal_DECREF(v);
        *out = nullptr;
        return 1;
    }
    if (TalLong_Check(v)) {
        long value = TalLong_AsLong(v);
        Tal_DECREF(v);
        // TalLong_AsLong uses -1 for errors too, so the exception has to be checked before the
        // range test. Otherwise the ValueError below would replace the real error.
        if (value == -1 && TalErr_Occurred()) return -1;
        if (value < 0 || value > TAL_UNICODE_MAX_CHAR) {
            TalErr_SetString(TalExc_ValueError, "character mapping must be in range(0x110000)");
            return -1;
        }
        *out = TalUnicode_FromOrdinal((int)value);
        return *out ? 1 : -1;
    }
    if (TalUnicode_Check(v)) {
        *out = v;
        return 1;
    }
    Tal_DECREF(v);
    TalErr_SetString(TalExc_TypeError, "character mapping must return integer, None or str");
    return -1;
}

/* Characters that map to None are undefined: "ignore" deletes them (what
   str.translate asks for), strict raises UnicodeTranslateError, and any
   other handler gives the replacement. */
int translate_undefined(TalObject *str, const char *errors, Tal_ssize_t start, Tal_ssize_t end,
                        _TalUnicodeWriter *w, Tal_ssize_t *newpos) {
    // On success the caller goes on reading at *newpos, and on -1 an exception is set. Skipping is
    // decided first, so deleting characters does not pay for creating an exception object.
    _Tal_error_handler h = _Tal_GetErrorHandler(errors);
    if (h == _Tal_ERROR_IGNORE) {
        *newpos = end;
        return 0;
    }
    TalObject *exc = TalObject_CallFunction(TalExc_UnicodeTranslateError, "Onns", str, start, end,
                                            "character maps to <undefined>");
    if (exc == nullptr) return -1;
    if (h == _Tal_ERROR_STRICT) {
        TalErr_SetObject((TalObject *)Tal_TYPE(exc), exc);
        Tal_DECREF(exc);
        return -1;
    }
    TalObject *handler = TalCodec_LookupError(errors);
    TalObject *res = handler ? TalObject_CallOneArg(handler, exc) : nullptr;
    Tal_XDECREF(handler);
    Tal_DECREF(exc);
    if (res == nullptr) return -1;
    int r = -1;
    // The handler can be user code, so the shape of its result is checked in full before the items
    // are used. The tests run from left to right, which means the items are read only after the
    // type and the size are known to fit.
    if (!TalTuple_Check(res) || TalTuple_GET_SIZE(res) != 2 || !TalUnicode_Check(TalTuple_GET_ITEM(res, 0)) ||
        !TalIndex_Check(TalTuple_GET_ITEM(res, 1))) {
        TalErr_SetString(TalExc_TypeError, "translating error handler must return (str, int) tuple");
    } else {
        Tal_ssize_t len = TalUnicode_GET_LENGTH(str);
        Tal_ssize_t pos = TalNumber_AsSsize_t(TalTuple_GET_ITEM(res, 1), TalExc_IndexError);
        if (!(pos == -1 && TalErr_Occurred())) {
            // A negative position counts from the end, so -1 in a text of 5 means 4. The position
            // len is allowed and ends the translation. Only a position within range lets the
            // replacement be written, so the writer gets nothing when this fails.
            if (pos < 0) pos += len;
            if (pos < 0 || pos > len) {
                TalErr_Format(TalExc_IndexError, "position %zd from error handler out of bounds", pos);
            } else if (_TalUnicodeWriter_WriteStr(w, TalTuple_GET_ITEM(res, 0)) == 0) {
                *newpos = pos;
                r = 0;
            }
        }
    }
    Tal_DECREF(res);
    return r;
}

/* ---- maketrans ------------------------------------------------------ */

TalObject *m_maketrans(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("maketrans", nargs, 1, 3)) return nullptr;
    TalObject *x = args[0], *y = nargs > 1 ? args[1] : nullptr, *z = nargs > 2 ? args[2] : nullptr;
    TalObject *table = TalDict_New();
    if (table == nullptr) return nullptr;
    // Used on each error path after the table exists, so the half-filled dict is released. It
    // reads table by reference and must be called at most once, followed by a return.
    auto fail = [&]() -> TalObject * {
        Tal_DECREF(table);
        return nullptr;
    };
    auto put = [&](TalObject *k, TalObject *v) { return TalDict_SetItem(table, k, v); };
    if (y != nullptr) {
        if (!TalUnicode_Check(x)) {
            TalErr_SetString(TalExc_TypeError,
                             "first maketrans argument must be a string if there is a second argument");
            return fail();
        }
        if (!TalUnicode_Check(y)) {
            TalErr_Format(TalExc_TypeError, "maketrans() argument 2 must be str, not %.50s", Tal_TYPE(y)->tp_name);
            return fail();
        }
        if (TalUnicode_GET_LENGTH(x) != TalUnicode_GET_LENGTH(y)) {
            TalErr_SetString(TalExc_ValueError, "the first two maketrans arguments must have equal length");
            return fail();
        }
        // Pairs the characters of x and y by position, which is why the lengths must be equal. A
        // character that occurs twice in x keeps its last partner, because the later entry
        // replaces the earlier one: "aa" with "bc" maps a to c.
        for (Tal_ssize_t i = 0; i < TalUnicode_GET_LENGTH(x); i++) {
            TalObject *k = TalLong_FromLong((long)TalUnicode_READ_CHAR(x, i));
            TalObject *v = k ? TalLong_FromLong((long)TalUnicode_READ_CHAR(y, i)) : nullptr;
            int r = v ? put(k, v) : -1;
            Tal_XDECREF(k);
            Tal_XDECREF(v);
            if (r < 0) return fail();
        }
        if (z != nullptr) {
            if (!TalUnicode_Check(z)) {
                TalErr_Format(TalExc_TypeError, "maketrans() argument 3 must be str, not %.50s",
                              Tal_TYPE(z)->tp_name);
                return fail();
            }
            // Maps the characters of z to None, which str.translate treats as deletion. This runs
            // after the pairs, so z wins: maketrans("a", "b", "a") deletes a.
            for (Tal_ssize_t i = 0; i < TalUnicode_GET_LENGTH(z); i++) {
                TalObject *k = TalLong_FromLong((long)TalUnicode_READ_CHAR(z, i));
                int r = k ? put(k, Tal_None) : -1;
                Tal_XDECREF(k);
                if (r < 0) return fail();
            }
        }
        return table;
    }
    if (!TalDict_CheckExact(x)) {
        TalErr_SetString(TalExc_TypeError, "if you give only one argument to maketrans it must be a dict");
        return fail();
    }
    Tal_ssize_t pos = 0;
    TalObject *key, *value;
    // Copies the dict with its keys turned into integers, because translate_lookup asks with
    // integers only. The values are copied unchecked; a value of a wrong type shows up when a
    // character that uses it is translated.
    while (TalDict_Next(x, &pos, &key, &value)) {
        TalObject *newkey;
        if (TalUnicode_Check(key)) {
            if (TalUnicode_GET_LENGTH(key) != 1) {
                TalErr_SetString(TalExc_ValueError, "string keys in translate table must be of length 1");
                return fail();
            }
            newkey = TalLong_FromLong((long)TalUnicode_READ_CHAR(key, 0));
        } else if (TalLong_Check(key)) {
            // TalDict_Next lends its key without a reference, while the other branch creates a new
            // object. Taking a reference here lets both end in the same release below.
            newkey = Tal_NewRef(key);
        } else {
            TalErr_SetString(TalExc_TypeError, "keys in translate table must be strings or integers");
            return fail();
        }
        int r = newkey ? put(newkey, value) : -1;
        Tal_XDECREF(newkey);
        if (r < 0) return fail();
    }
    return table;
}

TalObject *m_translate(TalObject *self, TalObject *table) { return TalUnicode_Translate(self, table, "ignore"); }

/* ---- misc methods --------------------------------------------------- */

TalObject *m_format(TalObject *self, TalObject *args, TalObject *kwargs) {
    return _TalUnicode_FormatMethod(self, args, kwargs);
}
TalObject *m_format_map(TalObject *self, TalObject *mapping) { return _TalUnicode_FormatMapMethod(self, mapping); }
TalObject *m_dunder_format(TalObject *self, TalObject *spec) { return _TalUnicode_FormatSpecMethod(self, spec); }

TalObject *m_sizeof(TalObject *self, TalObject *) {
    TalUnicodeObject *u = (TalUnicodeObject *)self;
    // The + 1 counts the terminator, which takes a full unit of the kind. Three characters of kind
    // 2 therefore need 8 bytes after the head.
    Tal_ssize_t size = TAL_UNICODE_HEAD_SIZE + (u->length + 1) * TalUnicode_KIND(self);
    // A UTF-8 form is added only if it has its own buffer. For ASCII text utf8 can point at the
    // characters themselves, as unicode_subtype_new sets it, and counting it would add the same
    // bytes twice.
    if (u->utf8 != nullptr && u->utf8 != (char *)TalUnicode_DATA(self)) size += u->utf8_length + 1;
    return TalLong_FromSsize_t(size);
}

TalObject *m_getnewargs(TalObject *self, TalObject *) {
    TalObject *copy = _TalUnicode_Copy(self);
    if (copy == nullptr) return nullptr;
    TalObject *res = TalTuple_Pack(1, copy);
    Tal_DECREF(copy);
    return res;
}

// Each of these macros expands to two initializers, the function and its calling flags, so a row
// in the table below still fills all four fields. The flags must agree with the parameters of the
// function, because the cast hides a mismatch from the compiler.
#define FAST(f) _TalCFunction_CAST(f), METH_FASTCALL
#define FASTKW(f) _TalCFunction_CAST(f), METH_FASTCALL | METH_KEYWORDS
#define NOARGS(f) _TalCFunction_CAST(f), METH_NOARGS
#define ONEARG(f) _TalCFunction_CAST(f), METH_O

}  // namespace

// The method table of str. The docstrings start with a signature line closed by "--", followed by
// the description. The row of nulls at the end marks where the table stops, so new methods go
// before it.
TalMethodDef _TalUnicode_Methods[] = {
    {"encode", FASTKW(m_encode),
     "encode($self, /, encoding='utf-8', errors='strict')\n--\n\nEncode the string using the codec registered for encoding."},
    {"replace", FASTKW(m_replace),
     "replace($self, old, new, /, count=-1)\n--\n\nReturn a copy with all occurrences of substring old replaced by new."},
    {"split", FASTKW(m_split),
     "split($self, /, sep=None, maxsplit=-1)\n--\n\nReturn a list of the substrings in the string, using sep as the separator string."},
    {"rsplit", FASTKW(m_rsplit),
     "rsplit($self, /, sep=None, maxsplit=-1)\n--\n\nReturn a list of the substrings in the string, splitting from the end."},
    {"join", ONEARG(m_join), "join($self, iterable, /)\n--\n\nConcatenate any number of strings."},
    {"capitalize", NOARGS(m_capitalize),
     "capitalize($self, /)\n--\n\nReturn a capitalized version of the string."},
    {"casefold", NOARGS(m_casefold),
     "casefold($self, /)\n--\n\nReturn a version of the string suitable for caseless comparisons."},
    {"title", NOARGS(m_title),
     "title($self, /)\n--\n\nReturn a version of the string where each word is titlecased."},
    {"center", FAST(m_center),
     "center($self, width, fillchar=' ', /)\n--\n\nReturn a centered string of length width."},
    {"count", FAST(m_count),
     "count($self, sub[, start[, end]], /)\n--\n\nReturn the number of non-overlapping occurrences of substring sub."},
    {"expandtabs", FASTKW(m_expandtabs),
     "expandtabs($self, /, tabsize=8)\n--\n\nReturn a copy where all tab characters are expanded using spaces."},
    {"find", FAST(m_find),
     "find($self, sub[, start[, end]], /)\n--\n\nReturn the lowest index in S where substring sub is found."},
    {"partition", ONEARG(m_partition),
     "partition($self, sep, /)\n--\n\nPartition the string into three parts using the given separator."},
    {"index", FAST(m_index),
     "index($self, sub[, start[, end]], /)\n--\n\nReturn the lowest index in S where substring sub is found."},
    {"ljust", FAST(m_ljust),
     "ljust($self, width, fillchar=' ', /)\n--\n\nReturn a left-justified string of length width."},
    {"lower", NOARGS(m_lower), "lower($self, /)\n--\n\nReturn a copy of the string converted to lowercase."},
    {"lstrip", FAST(m_lstrip),
     "lstrip($self, chars=None, /)\n--\n\nReturn a copy of the string with leading whitespace removed."},
    {"rfind", FAST(m_rfind),
     "rfind($self, sub[, start[, end]], /)\n--\n\nReturn the highest index in S where substring sub is found."},
    {"rindex", FAST(m_rindex),
     "rindex($self, sub[, start[, end]], /)\n--\n\nReturn the highest index in S where substring sub is found."},
    {"rjust", FAST(m_rjust),
     "rjust($self, width, fillchar=' ', /)\n--\n\nReturn a right-justified string of length width."},
    {"rstrip", FAST(m_rstrip),
     "rstrip($self, chars=None, /)\n--\n\nReturn a copy of the string with trailing whitespace removed."},
    {"rpartition", ONEARG(m_rpartition),
     "rpartition($self, sep, /)\n--\n\nPartition the string into three parts, searching from the end."},
    {"splitlines", FASTKW(m_splitlines),
     "splitlines($self, /, keepends=False)\n--\n\nReturn a list of the lines in the string."},
    {"strip", FAST(m_strip),
     "strip($self, chars=None, /)\n--\n\nReturn a copy of the string with leading and trailing whitespace removed."},
    {"swapcase", NOARGS(m_swapcase),
     "swapcase($self, /)\n--\n\nConvert uppercase characters to lowercase and lowercase characters to uppercase."},
    {"translate", ONEARG(m_translate),
     "translate($self, table, /)\n--\n\nReplace each character in the string using the given translation table."},
    {"upper", NOARGS(m_upper), "upper($self, /)\n--\n\nReturn a copy of the string converted to uppercase."},
    {"startswith", FAST(m_startswith),
     "startswith($self, prefix[, start[, end]], /)\n--\n\nReturn True if the string starts with the specified prefix."},
    {"endswith", FAST(m_endswith),
     "endswith($self, suffix[, start[, end]], /)\n--\n\nReturn True if the string ends with the specified suffix."},
    {"removeprefix", ONEARG(m_removeprefix),
     "removeprefix($self, prefix, /)\n--\n\nReturn a str with the given prefix string removed if present."},
    {"removesuffix", ONEARG(m_removesuffix),
     "removesuffix($self, suffix, /)\n--\n\nReturn a str with the given suffix string removed if present."},
    {"isascii", NOARGS(m_isascii),
     "isascii($self, /)\n--\n\nReturn True if all characters in the string are ASCII."},
    {"islower", NOARGS(m_islower), "islower($self, /)\n--\n\nReturn True if the string is a lowercase string."},
    {"isupper", NOARGS(m_isupper), "isupper($self, /)\n--\n\nReturn True if the string is an uppercase string."},
    {"istitle", NOARGS(m_istitle), "istitle($self, /)\n--\n\nReturn True if the string is a title-cased string."},
    {"isspace", NOARGS(m_isspace), "isspace($self, /)\n--\n\nReturn True if the string is a whitespace string."},
    {"isdecimal", NOARGS(m_isdecimal),
     "isdecimal($self, /)\n--\n\nReturn True if the string is a decimal string."},
    {"isdigit", NOARGS(m_isdigit), "isdigit($self, /)\n--\n\nReturn True if the string is a digit string."},
    {"isnumeric", NOARGS(m_isnumeric),
     "isnumeric($self, /)\n--\n\nReturn True if the string is a numeric string."},
    {"isalpha", NOARGS(m_isalpha), "isalpha($self, /)\n--\n\nReturn True if the string is an alphabetic string."},
    {"isalnum", NOARGS(m_isalnum),
     "isalnum($self, /)\n--\n\nReturn True if the string is an alpha-numeric string."},
    {"isidentifier", NOARGS(m_isidentifier),
     "isidentifier($self, /)\n--\n\nReturn True if the string is a valid identifier."},
    {"isprintable", NOARGS(m_isprintable),
     "isprintable($self, /)\n--\n\nReturn True if all characters in the string are printable."},
    {"zfill", ONEARG(m_zfill),
     "zfill($self, width, /)\n--\n\nPad a numeric string with zeros on the left, to fill a field of the given width."},
    {"format", _TalCFunction_CAST(m_format), METH_VARARGS | METH_KEYWORDS,
     "format($self, /, *args, **kwargs)\n--\n\nReturn a formatted version of the string."},
    {"format_map", ONEARG(m_format_map),
     "format_map($self, mapping, /)\n--\n\nReturn a formatted version of the string, using substitutions from mapping."},
    {"__format__", ONEARG(m_dunder_format),
     "__format__($self, format_spec, /)\n--\n\nReturn a formatted version of the string as described by format_spec."},
    {"maketrans", _TalCFunction_CAST(m_maketrans), METH_FASTCALL | METH_STATIC,
     "maketrans(x, y=<unrepresentable>, z=<unrepresentable>, /)\n--\n\nReturn a translation table usable for str.translate()."},
    {"__sizeof__", NOARGS(m_sizeof),
     "__sizeof__($self, /)\n--\n\nReturn the size of the string in memory, in bytes."},
    {"__getnewargs__", NOARGS(m_getnewargs), nullptr},
    {nullptr, nullptr, 0, nullptr},
};

#undef FAST
#undef FASTKW
#undef NOARGS
#undef ONEARG

/* ---- the native interface ------------------------------------------- */

void _TalUnicode_AdjustIndices(Tal_ssize_t *start, Tal_ssize_t *end, Tal_ssize_t len) {
    // Turns slice-style indices into offsets. With length 5, (-3, -1) becomes (2, 4). end always
    // lands between 0 and len, but start is limited only from below: (7, 9) becomes (7, 5).
    // Callers must therefore expect start to be greater than end.
    if (*end > len)
        *end = len;
    else if (*end < 0) {
        *end += len;
        if (*end < 0) *end = 0;
    }
    if (*start < 0) {
        *start += len;
        if (*start < 0) *start = 0;
    }
}

Tal_ssize_t _TalUnicode_FindCharIn(int kind, const void *data, Tal_ssize_t start, Tal_ssize_t end, Tal_UCS4 ch,
                                   int direction) {
    // Takes offsets that are already clamped, and answers an empty or reversed range with -1
    // before a pointer is formed.
    if (end <= start) return -1;
    const char *p = (const char *)data + start * kind;
    Tal_ssize_t n = end - start, r;
    switch (kind) {
    case 1:
        // Without this test the cast below would cut the character down and find a wrong one:
        // 0x141 would become 0x41, the letter A. The two-byte case has the same need with its own
        // limit.
        if (ch > 0xff) return -1;
        r = direction > 0 ? fs_find_char((const Tal_UCS1 *)p, n, (Tal_UCS1)ch)
                          : fs_rfind_char((const Tal_UCS1 *)p, n, (Tal_UCS1)ch);
        break;
    case 2:
        if (ch > 0xffff) return -1;
        r = direction > 0 ? fs_find_char((const Tal_UCS2 *)p, n, (Tal_UCS2)ch)
                          : fs_rfind_char((const Tal_UCS2 *)p, n, (Tal_UCS2)ch);
        break;
    default:
        r = direction > 0 ? fs_find_char((const Tal_UCS4 *)p, n, ch) : fs_rfind_char((const Tal_UCS4 *)p, n, ch);
        break;
    }
    return r < 0 ? -1 : r + start;
}

Tal_ssize_t _TalUnicode_FindSub(TalObject *s, TalObject *sub, Tal_ssize_t start, Tal_ssize_t end, int direction) {
    _TalUnicode_AdjustIndices(&start, &end, TalUnicode_GET_LENGTH(s));
    // Any direction that is not positive searches from the end, so 0 counts as backward.
    return unicode_search(s, start, end, sub, direction > 0 ? SEARCH_FIRST : SEARCH_LAST);
}

Tal_ssize_t _TalUnicode_CountSub(TalObject *s, TalObject *sub, Tal_ssize_t start, Tal_ssize_t end,
                                 Tal_ssize_t maxcount) {
    _TalUnicode_AdjustIndices(&start, &end, TalUnicode_GET_LENGTH(s));
    // A reversed range holds no place at all, not even for an empty substring, while an empty
    // range (start equal to end) holds one.
    if (end < start) return 0;
    return unicode_search(s, start, end, sub, SEARCH_COUNT, maxcount);
}

Tal_ssize_t TalUnicode_Find(TalObject *str, TalObject *substr, Tal_ssize_t start, Tal_ssize_t end, int direction) {
    // Null arguments are an error in the calling native code and raise an internal error, while a
    // wrong type is reported by the check that follows. Both return -2, since -1 already means
    // that the substring was not found.
    if (str == nullptr || substr == nullptr) {
        TalErr_BadInternalCall();
        return -2;
    }
    if (_TalUnicode_EnsureUnicode(str) < 0 || _TalUnicode_EnsureUnicode(substr) < 0) return -2;
    return _TalUnicode_FindSub(str, substr, start, end, direction);
}

Tal_ssize_t TalUnicode_FindChar(TalObject *str, Tal_UCS4 ch, Tal_ssize_t start, Tal_ssize_t end, int direction) {
    if (str == nullptr || !TalUnicode_Check(str)) {
        TalErr_BadInternalCall();
        return -2;
    }
    Tal_ssize_t len = TalUnicode_GET_LENGTH(str);
    // Clamping here is required, because _TalUnicode_FindCharIn does no checks of its own against
    // the length.
    _TalUnicode_AdjustIndices(&start, &end, len);
    return _TalUnicode_FindCharIn(TalUnicode_KIND(str), TalUnicode_DATA(str), start, end, ch, direction);
}

Tal_ssize_t TalUnicode_Count(TalObject *str, TalObject *substr, Tal_ssize_t start, Tal_ssize_t end) {
    if (str == nullptr || substr == nullptr) {
        TalErr_BadInternalCall();
        return -1;
    }
    if (_TalUnicode_EnsureUnicode(str) < 0 || _TalUnicode_EnsureUnicode(substr) < 0) return -1;
    Tal_ssize_t r = _TalUnicode_CountSub(str, substr, start, end, TAL_SSIZE_T_MAX);
    // A count cannot be negative, so -1 is free to mean an error here. The internal -2 is
    // translated to keep to that.
    return r == -2 ? -1 : r;
}

Tal_ssize_t TalUnicode_Tailmatch(TalObject *str, TalObject *substr, Tal_ssize_t start, Tal_ssize_t end,
                                 int direction) {
    if (str == nullptr || substr == nullptr) {
        TalErr_BadInternalCall();
        return -1;
    }
    if (_TalUnicode_EnsureUnicode(str) < 0 || _TalUnicode_EnsureUnicode(substr) < 0) return -1;
    // Gives 1 or 0, and -1 only from the argument checks above, since the comparison itself cannot
    // fail.
    return unicode_tailmatch(str, substr, start, end, direction) ? 1 : 0;
}

int TalUnicode_Contains(TalObject *container, TalObject *element) {
    if (container == nullptr || element == nullptr) {
        TalErr_BadInternalCall();
        return -1;
    }
    // The element is tested by hand rather than by the general check, so that the error speaks of
    // the "in" operator and its left operand.
    if (!TalUnicode_Check(element)) {
        TalErr_Format(TalExc_TypeError, "'in <string>' requires string as left operand, not %.100s",
                      Tal_TYPE(element)->tp_name);
        return -1;
    }
    if (_TalUnicode_EnsureUnicode(container) < 0) return -1;
    // The full range needs no clamping. An empty element is found at 0, even in an empty
    // container, so it counts as contained.
    Tal_ssize_t r = unicode_search(container, 0, TalUnicode_GET_LENGTH(container), element, SEARCH_FIRST);
    if (r == -2) return -1;
    return r >= 0;
}

TalObject *TalUnicode_Replace(TalObject *str, TalObject *substr, TalObject *replstr, Tal_ssize_t maxcount) {
    if (str == nullptr || substr == nullptr || replstr == nullptr) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    if (_TalUnicode_EnsureUnicode(str) < 0 || _TalUnicode_EnsureUnicode(substr) < 0 ||
        _TalUnicode_EnsureUnicode(replstr) < 0)
        return nullptr;
    return unicode_replace_impl(str, substr, replstr, maxcount);
}

TalObject *TalUnicode_Split(TalObject *s, TalObject *sep, Tal_ssize_t maxsplit) {
    if (s == nullptr) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    if (_TalUnicode_EnsureUnicode(s) < 0) return nullptr;
    // null selects splitting on whitespace. The None object is not accepted here and raises the
    // TypeError, unlike in the str methods, which turn None into null first.
    if (sep != nullptr && !TalUnicode_Check(sep)) {
        TalErr_Format(TalExc_TypeError, "must be str or None, not %.100s", Tal_TYPE(sep)->tp_name);
        return nullptr;
    }
    return unicode_split_impl(s, sep, maxsplit, false);
}

TalObject *TalUnicode_RSplit(TalObject *s, TalObject *sep, Tal_ssize_t maxsplit) {
    if (s == nullptr) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    if (_TalUnicode_EnsureUnicode(s) < 0) return nullptr;
    if (sep != nullptr && !TalUnicode_Check(sep)) {
        TalErr_Format(TalExc_TypeError, "must be str or None, not %.100s", Tal_TYPE(sep)->tp_name);
        return nullptr;
    }
    return unicode_split_impl(s, sep, maxsplit, true);
}

TalObject *TalUnicode_Splitlines(TalObject *s, int keepends) {
    if (s == nullptr) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    if (_TalUnicode_EnsureUnicode(s) < 0) return nullptr;
    TalObject *list = TalList_New(0);
    if (list == nullptr) return nullptr;
    Tal_ssize_t len = TalUnicode_GET_LENGTH(s), i = 0;
    int kind = TalUnicode_KIND(s);
    const void *data = TalUnicode_DATA(s);
    // Each round takes one line and its break. The loop ends as soon as the text is used up, so a
    // break at the very end does not add an empty line, and empty text gives an empty list.
    // "a\r\nb\n" gives "a" and "b".
    while (i < len) {
        Tal_ssize_t j = i;
        while (i < len && !_TalUnicode_IsLinebreak(TalUnicode_READ(kind, data, i))) i++;
        Tal_ssize_t eol = i;
        if (i < len) {
            // A carriage return followed by a line feed is one break, so both are stepped over
            // together; otherwise an empty line would appear between them. The test i + 1 < len
            // keeps the second read inside the text.
            if (TalUnicode_READ(kind, data, i) == '\r' && i + 1 < len &&
                TalUnicode_READ(kind, data, i + 1) == '\n')
                i += 2;
            else
                i++;
            // eol was set before the break was stepped over, so by default the line excludes it.
            // Moving eol to i includes it.
            if (keepends) eol = i;
        }
        int r;
        // A single line that covers the whole text is added as the string itself. That happens
        // without any break, or with keepends when the only break is at the end.
        if (j == 0 && eol == len && TalUnicode_CheckExact(s))
            r = TalList_Append(list, s);
        else
            r = list_append_sub(list, s, j, eol);
        if (r < 0) {
            Tal_DECREF(list);
            return nullptr;
        }
    }
    return list;
}

TalObject *TalUnicode_Partition(TalObject *s, TalObject *sep) {
    if (s == nullptr || sep == nullptr) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    if (_TalUnicode_EnsureUnicode(s) < 0 || _TalUnicode_EnsureUnicode(sep) < 0) return nullptr;
    return unicode_partition_impl(s, sep, false);
}

TalObject *TalUnicode_RPartition(TalObject *s, TalObject *sep) {
    if (s == nullptr || sep == nullptr) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    if (_TalUnicode_EnsureUnicode(s) < 0 || _TalUnicode_EnsureUnicode(sep) < 0) return nullptr;
    return unicode_partition_impl(s, sep, true);
}

TalObject *_TalUnicode_JoinArray(TalObject *separator, TalObject *const *items, Tal_ssize_t seqlen) {
    if (seqlen == 0) return _TalUnicode_GetEmpty();
    // A single exact str is returned as it is, before the separator is looked at, so a separator
    // of a wrong type is not noticed in this case. A subclass instance goes on and is copied into
    // a plain str.
    if (seqlen == 1 && TalUnicode_CheckExact(items[0])) return Tal_NewRef(items[0]);
    TalObject *sep = separator;
    TalObject *space = nullptr;
    if (sep == nullptr) {
        space = _TalUnicode_GetLatin1Char(' ');
        sep = space;
    } else if (!TalUnicode_Check(sep)) {
        TalErr_Format(TalExc_TypeError, "separator: expected str instance, %.80s found", Tal_TYPE(sep)->tp_name);
        return nullptr;
    }
    Tal_ssize_t seplen = TalUnicode_GET_LENGTH(sep);
    // The separator appears in the result only between two items, so it affects the character
    // width only if there are at least two. Counting it for one item could make the result wider
    // than its text needs.
    Tal_UCS4 maxchar = seplen > 0 && seqlen > 1 ? TalUnicode_MAX_CHAR_VALUE(sep) : 0;
    Tal_ssize_t total = 0;
    // The first pass checks the types, adds up the length and finds the widest character, so the
    // result can be allocated once at its final size and kind. Nothing has been allocated yet, so
    // the errors here can simply return.
    for (Tal_ssize_t i = 0; i < seqlen; i++) {
        TalObject *item = items[i];
        if (!TalUnicode_Check(item)) {
            TalErr_Format(TalExc_TypeError, "sequence item %zd: expected str instance, %.80s found", i,
                          Tal_TYPE(item)->tp_name);
            return nullptr;
        }
        Tal_ssize_t add = TalUnicode_GET_LENGTH(item) + (i > 0 ? seplen : 0);
        if (total > TAL_SSIZE_T_MAX - add) {
            TalErr_SetString(TalExc_OverflowError, "join() result is too long for a Talvo string");
            return nullptr;
        }
        total += add;
        if (TalUnicode_GET_LENGTH(item) > 0) maxchar = Tal_MAX(maxchar, TalUnicode_MAX_CHAR_VALUE(item));
    }
    TalObject *res = TalUnicode_New(total, maxchar);
    if (res == nullptr) return nullptr;
    Tal_ssize_t pos = 0;
    // The second pass copies the text and relies on the items being the same as in the first. pos
    // moves forward by the same lengths that were added to total, so it ends exactly there.
    for (Tal_ssize_t i = 0; i < seqlen; i++) {
        if (i > 0 && seplen > 0) {
            _TalUnicode_FastCopyCharacters(res, pos, sep, 0, seplen);
            pos += seplen;
        }
        Tal_ssize_t n = TalUnicode_GET_LENGTH(items[i]);
        _TalUnicode_FastCopyCharacters(res, pos, items[i], 0, n);
        pos += n;
    }
    return res;
}

TalObject *TalUnicode_Join(TalObject *separator, TalObject *seq) {
    if (seq == nullptr) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    // Gives a list or tuple whose items can be read by index. An iterator can be consumed just
    // once, and joining needs two passes over the items. fseq also keeps the items alive until the
    // result is built, so it is released after the call.
    TalObject *fseq = TalSequence_Fast(seq, "can only join an iterable");
    if (fseq == nullptr) return nullptr;
    TalObject *res =
        _TalUnicode_JoinArray(separator, TalSequence_Fast_ITEMS(fseq), TalSequence_Fast_GET_SIZE(fseq));
    Tal_DECREF(fseq);
    return res;
}

int TalUnicode_IsIdentifier(TalObject *s) {
    if (s == nullptr || !TalUnicode_Check(s)) {
        TalErr_BadInternalCall();
        return -1;
    }
    Tal_ssize_t len = TalUnicode_GET_LENGTH(s);
    if (len == 0) return 0;
    int kind = TalUnicode_KIND(s);
    const void *data = TalUnicode_DATA(s);
    Tal_UCS4 ch = TalUnicode_READ(kind, data, 0);
    // The underscore is named because it is not among the characters Unicode allows at the start,
    // though it is allowed later on. Only characters are checked, so a reserved word also gives 1.
    if (!_TalUnicode_IsXidStart(ch) && ch != '_') return 0;
    for (Tal_ssize_t i = 1; i < len; i++) {
        if (!_TalUnicode_IsXidContinue(TalUnicode_READ(kind, data, i))) return 0;
    }
    return 1;
}

// Turns text that may be a number into ASCII, one character for one: decimal digits of any script
// become 0 to 9 and Unicode whitespace becomes a space. The Arabic-Indic digit three, U+0663,
// becomes '3'. Text that is already ASCII is returned as it is with a new reference.
TalObject *_TalUnicode_TransformDecimalAndSpaceToASCII(TalObject *unicode) {
    if (unicode == nullptr || !TalUnicode_Check(unicode)) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    if (TalUnicode_IS_ASCII(unicode)) return Tal_NewRef(unicode);
    Tal_ssize_t len = TalUnicode_GET_LENGTH(unicode);
    TalObject *res = TalUnicode_New(len, 127);
    if (res == nullptr) return nullptr;
    Tal_UCS1 *out = TalUnicode_1BYTE_DATA(res);
    int kind = TalUnicode_KIND(unicode);
    const void *data = TalUnicode_DATA(unicode);
    for (Tal_ssize_t i = 0; i < len; i++) {
        Tal_UCS4 ch = TalUnicode_READ(kind, data, i);
        if (ch < 127) {
            out[i] = (Tal_UCS1)ch;
        } else if (_TalUnicode_IsWhitespace(ch)) {
            out[i] = ' ';
        } else {
            int d = _TalUnicode_ToDecimalDigit(ch);
            if (d < 0) {
                /* the text ends at the first character that is neither */
                out[i] = '?';
                // The '?' is kept as the last character and the rest is cut off, so "12é4" becomes
                // "12?". i + 1 counts it in.
                if (_TalUnicode_ResizeInternal(&res, i + 1) < 0) {
                    Tal_DECREF(res);
                    return nullptr;
                }
                break;
            }
            out[i] = (Tal_UCS1)('0' + d);
        }
    }
    return res;
}

TalObject *TalUnicode_Translate(TalObject *str, TalObject *table, const char *errors) {
    if (str == nullptr || table == nullptr) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    if (_TalUnicode_EnsureUnicode(str) < 0) return nullptr;
    Tal_ssize_t len = TalUnicode_GET_LENGTH(str);
    int kind = TalUnicode_KIND(str);
    const void *data = TalUnicode_DATA(str);
    WriterGuard g;
    g.w.min_length = len;
    g.w.overallocate = 1;
    /* ASCII characters are looked up once each: 0 maps to itself, 1 with
       the replacement (NULL when undefined) */
    TalObject *cache[128] = {};
    signed char cached[128];
    memset(cached, -1, sizeof cached);
    int result = 0;
    Tal_ssize_t i = 0;
    while (i < len && result == 0) {
        Tal_UCS4 ch = TalUnicode_READ(kind, data, i);
        TalObject *mapped = nullptr;
        int found;
        // cached holds -1 for a character not yet looked up, otherwise the earlier result. A
        // repeated ASCII character thus asks the table once, and an answer that would change
        // between calls is not noticed. Other characters are looked up each time they occur.
        if (ch < 128 && cached[ch] >= 0) {
            found = cached[ch];
            mapped = Tal_XNewRef(cache[ch]);
        } else {
            found = translate_lookup(table, ch, &mapped);
            if (found < 0) {
                result = -1;
                break;
            }
            if (ch < 128) {
                cached[ch] = (signed char)found;
                // The cache keeps a reference of its own, because mapped is released at the end of
                // the round.
                cache[ch] = Tal_XNewRef(mapped);
            }
        }
        if (found == 0) {
            result = _TalUnicodeWriter_WriteCharInline(&g.w, ch);
            i++;
        } else if (mapped != nullptr) {
            result = _TalUnicodeWriter_WriteStr(&g.w, mapped);
            i++;
        } else {
            // One undefined character is passed at a time. newpos starts behind it, and an error
            // handler can choose another position to go on from, forward or back.
            Tal_ssize_t newpos = i + 1;
            result = translate_undefined(str, errors, i, i + 1, &g.w, &newpos);
            i = newpos;
        }
        Tal_XDECREF(mapped);
    }
    // Runs on success and on failure alike, which is why errors leave the loop through result
    // instead of returning from inside it.
    for (int c = 0; c < 128; c++) Tal_XDECREF(cache[c]);
    if (result < 0) return nullptr;
    return g.finish();
}

TalObject *_TalUnicode_Subscript(TalObject *self, TalObject *item) {
    if (TalIndex_Check(item)) {
        Tal_ssize_t i = TalNumber_AsSsize_t(item, TalExc_IndexError);
        if (i == -1 && TalErr_Occurred()) return nullptr;
        // A negative index counts from the end once: with length 3, -1 becomes 2, while -4 becomes
        // -1 and fails the range test below.
        if (i < 0) i += TalUnicode_GET_LENGTH(self);
        if (i < 0 || i >= TalUnicode_GET_LENGTH(self)) {
            TalErr_SetString(TalExc_IndexError, "string index out of range");
            return nullptr;
        }
        return TalUnicode_FromOrdinal((int)TalUnicode_READ_CHAR(self, i));
    }
    if (TalSlice_Check(item)) {
        Tal_ssize_t start, stop, step;
        if (TalSlice_Unpack(item, &start, &stop, &step) < 0) return nullptr;
        Tal_ssize_t n = TalSlice_AdjustIndices(TalUnicode_GET_LENGTH(self), &start, &stop, step);
        if (n <= 0) return _TalUnicode_GetEmpty();
        // A step of 1 selects one unbroken run, so the substring function can do the work. Other
        // steps need the two walks below.
        if (step == 1) return _TalUnicode_SubstringFast(self, start, start + n);
        int kind = TalUnicode_KIND(self);
        const void *data = TalUnicode_DATA(self);
        Tal_UCS4 maxchar = 0;
        // The first walk finds the widest selected character, since a slice may leave out the one
        // that made the text wide: "a☃b"[::2] is "ab" and has to be stored as ASCII. Searches and
        // comparisons depend on strs being as narrow as possible.
        TalSliceWalk walk = TalSliceWalk_Start(start, step, n);
        for (Tal_ssize_t cur; TalSliceWalk_Next(&walk, &cur);)
            maxchar = Tal_MAX(maxchar, TalUnicode_READ(kind, data, cur));
        TalObject *res = TalUnicode_New(n, maxchar);
        if (res == nullptr) return nullptr;
        int rk = TalUnicode_KIND(res);
        void *rd = TalUnicode_DATA(res);
        // The first walk has used up its state, so a new one is started with the same values. It
        // visits the same positions while i counts the places in the result.
        walk = TalSliceWalk_Start(start, step, n);
        for (Tal_ssize_t i = 0, cur; TalSliceWalk_Next(&walk, &cur); i++)
            TalUnicode_WRITE(rk, rd, i, TalUnicode_READ(kind, data, cur));
        return res;
    }
    TalErr_Format(TalExc_TypeError, "string indices must be integers, not '%.200s'", Tal_TYPE(item)->tp_name);
    return nullptr;
}

/* ---- construction --------------------------------------------------- */

namespace {

/* An instance of a str subclass holding the characters of an exact str. */
TalObject *unicode_subtype_new(TalTypeObject *type, TalObject *unicode) {
    // The characters lie directly behind the standard head, so a subclass whose instances have a
    // larger fixed part would have other data in that place. Such a type is refused.
    if (type->tp_basicsize != TAL_UNICODE_HEAD_SIZE) {
        TalErr_Format(TalExc_SystemError, "%.200s: str subclass instances keep their characters after the head",
                      type->tp_name);
        return nullptr;
    }
    Tal_ssize_t len = TalUnicode_GET_LENGTH(unicode);
    int kind = TalUnicode_KIND(unicode);
    // The item count passed to tp_alloc is in bytes: the characters and the terminator times the
    // size of one unit.
    TalObject *self = type->tp_alloc(type, (len + 1) * kind);
    if (self == nullptr) return nullptr;
    TalUnicodeObject *u = (TalUnicodeObject *)self;
    u->length = len;
    // The new object gets its own state rather than a copy of the source's: no hash computed yet
    // and not interned, even if the source str was. Kind and ASCII flag must match the source,
    // because the characters are copied as raw bytes.
    u->hash = -1;
    u->state.interned = SSTATE_NOT_INTERNED;
    u->state.kind = (unsigned)kind;
    u->state.compact = 1;
    u->state.ascii = TalUnicode_IS_ASCII(unicode);
    u->state.statically_allocated = 0;
    u->state.spare_capacity = 0;
    memcpy(TalUnicode_DATA(self), TalUnicode_DATA(unicode), (size_t)(len + 1) * (size_t)kind);
    if (u->state.ascii) {
        // ASCII text is its own UTF-8 form, so the pointer goes to the object's own characters and
        // needs no separate buffer. It must point into the new object and not into the source,
        // which the caller releases.
        u->utf8 = (char *)TalUnicode_DATA(self);
        u->utf8_length = len;
    } else {
        u->utf8 = nullptr;
        u->utf8_length = 0;
    }
    return self;
}

}  // namespace

TalObject *_TalUnicode_NewMethod(TalTypeObject *type, TalObject *args, TalObject *kwds) {
    static char kw_object[] = "object", kw_encoding[] = "encoding", kw_errors[] = "errors";
    static char *const kwlist[] = {kw_object, kw_encoding, kw_errors, nullptr};
    TalObject *x = nullptr;
    const char *encoding = nullptr, *errors = nullptr;
    if (!TalArg_ParseTupleAndKeywords(args, kwds, "|Oss:str", kwlist, &x, &encoding, &errors)) return nullptr;
    TalObject *unicode;
    // Without an object the result is empty, even if an encoding was given. With an encoding or an
    // error mode the object is decoded; with neither it is converted by its normal text form.
    if (x == nullptr)
        unicode = _TalUnicode_GetEmpty();
    else if (encoding == nullptr && errors == nullptr)
        unicode = TalObject_Str(x);
    else
        unicode = TalUnicode_FromEncodedObject(x, encoding, errors);
    // Subclasses get their text in two steps: an exact str is built first, then copied into an
    // instance of the requested type. For str itself, or after a failure, the first result is
    // already the answer.
    if (unicode == nullptr || type == &TalUnicode_Type) return unicode;
    TalObject *res = unicode_subtype_new(type, unicode);
    Tal_DECREF(unicode);
    return res;
}
