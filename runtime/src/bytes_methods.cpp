/* The methods that bytes and bytearray share (searching, splitting,
   stripping, padding, case mapping, classification, translation, hex and
   decoding) and the helpers both kinds use for joining, repr, membership
   and comparison. Part of libtalvo3.14.

   Every method works on a TalBytesSelf (the receiver's bytes and kind) and
   builds its results with the receiver's kind, so bytes methods return
   bytes and bytearray methods bytearray. Character classes are ASCII only,
   independent of the locale. The method table entries are generated from
   the list in internal/bytes_wrap.h. */
#include "Tal.h"
#include "internal/bytes.h"
#include "internal/bytes_wrap.h"

#include <string.h>

/* ---- ASCII character classes ------------------------------------------ */

static inline bool tb_isspace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// These predicates take unsigned char, so bytes from 128 up compare as 128..255 and fall outside
// the ASCII ranges tested here. Callers cast from plain char first, because a signed char would
// arrive negative without the cast.
static inline bool tb_isdigit(unsigned char c) { return c >= '0' && c <= '9'; }
static inline bool tb_islower(unsigned char c) { return c >= 'a' && c <= 'z'; }
static inline bool tb_isupper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
static inline bool tb_isalpha(unsigned char c) { return tb_islower(c) || tb_isupper(c); }
static inline bool tb_isalnum(unsigned char c) { return tb_isalpha(c) || tb_isdigit(c); }
// In ASCII the two cases of a letter lie 32 apart, so 'A' (65) becomes 'a' (97). Bytes that are
// not uppercase letters pass through unchanged, which lets the mapping methods call this on every
// byte.
static inline unsigned char tb_tolower(unsigned char c) { return tb_isupper(c) ? (unsigned char)(c + 32) : c; }
static inline unsigned char tb_toupper(unsigned char c) { return tb_islower(c) ? (unsigned char)(c - 32) : c; }

/* ---- results ----------------------------------------------------------- */

static bool tb_is_exact_bytes(const TalBytesSelf *self) {
    // Both tests are needed: the kind tells a bytes receiver from a bytearray one, and the exact
    // type check rules out subclass instances, which must not be handed back in place of a plain
    // bytes result.
    return self->kind == &_TalBytes_Kind && TalBytes_CheckExact(self->obj);
}

/* data[i:j] as an object of the receiver's kind; the whole of an exact
   bytes object is the object itself. */
static TalObject *tb_piece(const TalBytesSelf *self, Tal_ssize_t i, Tal_ssize_t j) {
    // Sharing works because bytes are immutable. A bytearray must be copied even when the whole
    // range is asked for, since the caller may later change one of the two objects and not expect
    // the other to follow.
    if (i == 0 && j == self->len && tb_is_exact_bytes(self)) {
        return Tal_NewRef(self->obj);
    }
    return self->kind->make(self->data + i, j - i);
}

// Returns a new reference, but for an exact bytes receiver it is the receiver itself. Code that
// wants to write into its result has to use tb_new() instead.
static TalObject *tb_copy(const TalBytesSelf *self) { return tb_piece(self, 0, self->len); }

/* A fresh object of the receiver's kind with n uninitialised bytes. */
static TalObject *tb_new(const TalBytesSelf *self, Tal_ssize_t n, char **out) {
    // Passing a null source asks the kind for a block of n bytes without filling it. The caller
    // must write all n of them before the object leaves the method. On failure *out is left unset,
    // so test the result before using the pointer.
    TalObject *result = self->kind->make(nullptr, n);
    if (result != nullptr) {
        *out = self->kind->data(result);
    }
    return result;
}

// Takes over the caller's reference to item, whether or not the append succeeds, and treats a null
// item as a failure already reported. That is what allows calls such as tb_list_add(list,
// tb_piece(...)) with a single check.
static int tb_list_add(TalObject *list, TalObject *item) {
    if (item == nullptr) {
        return -1;
    }
    int rc = TalList_Append(list, item);
    Tal_DECREF(item);
    return rc;
}

/* ---- argument helpers -------------------------------------------------- */

int _TalBytes_ParseArgs(TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames, _TalArg_Parser *parser,
                        int minpos, int maxpos, TalObject **out, int nout) {
    // Scratch space for arguments that have to be rearranged because of keywords. It has eight
    // slots, so neither nout nor the number of keywords in a parser may exceed eight.
    TalObject *buf[8] = {};
    TalObject *const *unpacked =
        _TalArg_UnpackKeywords(args, nargs, nullptr, kwnames, parser, minpos, maxpos, 0, 0, buf);
    if (unpacked == nullptr) {
        return -1;
    }
    // Clearing all outputs first means an omitted optional argument is seen as nullptr, which
    // callers use as the sign to apply their default. The outputs hold borrowed references and are
    // not to be released.
    for (int i = 0; i < nout; i++) {
        out[i] = nullptr;
    }
    // When the unpacker hands back args itself, only the first nargs entries exist, so the copy
    // stops there even if nout is larger. For example, split(b",") has nargs 1 and nout 2: out[0]
    // is set and out[1] stays null.
    if (unpacked == args) {
        for (Tal_ssize_t i = 0; i < nargs && i < nout; i++) {
            out[i] = args[i];
        }
    } else {
        for (int i = 0; i < nout; i++) {
            out[i] = buf[i];
        }
    }
    return 0;
}

// Converts an index-like object to 0..255, or returns -1 with an exception set. As valid results
// are never negative, callers can test for failure with a plain v < 0.
int _TalBytes_ByteValue(TalObject *o) {
    TalObject *index = TalNumber_Index(o);
    if (index == nullptr) {
        return -1;
    }
    int overflow = 0;
    long value = TalLong_AsLongAndOverflow(index, &overflow);
    Tal_DECREF(index);
    // A value of -1 alone is ambiguous: it may be the real number -1 or a failed conversion, so
    // the error indicator decides. A real -1 goes on to the range check and becomes a ValueError,
    // as 256 does.
    if (value == -1 && TalErr_Occurred()) {
        return -1;
    }
    // The overflow flag is checked beside the range so that an integer too large for a long gives
    // the same ValueError as a merely out-of-range one like 300.
    if (overflow != 0 || value < 0 || value >= 256) {
        TalErr_SetString(TalExc_ValueError, "byte must be in range(0, 256)");
        return -1;
    }
    return (int)value;
}

// Reads a count or width argument. A number that does not fit Tal_ssize_t raises OverflowError
// instead of being clamped, and *out is written only on success, so a default stored there
// beforehand survives a failure.
static int tb_ssize_arg(TalObject *o, Tal_ssize_t *out) {
    Tal_ssize_t v = TalNumber_AsSsize_t(o, TalExc_OverflowError);
    if (v == -1 && TalErr_Occurred()) {
        return -1;
    }
    *out = v;
    return 0;
}

/* The searched-for argument of find() and its relatives: an int naming one
   byte, or a bytes-like object. */
class TbNeedle {
public:
    // Points either into the buffer held by buf_ or at byte_ inside this object. It is therefore
    // valid only while this needle is alive, and a copied needle would still point at the byte of
    // the one it was copied from.
    const char *p = nullptr;
    Tal_ssize_t n = 0;
    int get(TalObject *sub) {
        // The integer test comes first, so an object that supports both the index protocol and the
        // buffer protocol is searched for as a single byte value.
        if (TalIndex_Check(sub)) {
            int v = _TalBytes_ByteValue(sub);
            if (v < 0) {
                return -1;
            }
            byte_ = (char)v;
            p = &byte_;
            n = 1;
            return 0;
        }
        if (!TalObject_CheckBuffer(sub)) {
            TalErr_Format(TalExc_TypeError, "argument should be integer or bytes-like object, not '%.200s'",
                          Tal_TYPE(sub)->tp_name);
            return -1;
        }
        if (buf_.get(sub) < 0) {
            return -1;
        }
        p = buf_.data();
        n = buf_.len();
        return 0;
    }

private:
    TalBufferScope buf_;
    // Storage for the integer form: find(65) stores 'A' here and searches for a needle of length
    // 1, so the search code needs no separate path for integers.
    char byte_ = 0;
};

// Applies slice rules to a range: negative positions count from the end and are then clamped to 0.
// With len 5, start -2 becomes 3 and end -10 becomes 0. A start beyond the data is left alone, so
// start 9 with end 5 stays as it is, and callers must reject the negative length before forming a
// pointer.
static void tb_adjust_indices(Tal_ssize_t *start, Tal_ssize_t *end, Tal_ssize_t len) {
    if (*end > len) {
        *end = len;
    } else if (*end < 0) {
        *end += len;
        if (*end < 0) {
            *end = 0;
        }
    }
    if (*start < 0) {
        *start += len;
        if (*start < 0) {
            *start = 0;
        }
    }
}

/* Parses (sub[, start[, end]]) with None allowed for start and end. */
static int tb_parse_range_args(const char *name, TalObject *const *args, Tal_ssize_t nargs, Tal_ssize_t *start,
                               Tal_ssize_t *end) {
    if (!_TalArg_CheckPositional(name, nargs, 1, 3)) {
        return -1;
    }
    *start = 0;
    *end = TAL_SSIZE_T_MAX;
    // The defaults are already in place here, with an end of TAL_SSIZE_T_MAX that
    // tb_adjust_indices() later cuts down to the length. The length is not needed for parsing, so
    // errors in start or end are raised before the searched-for argument is looked at.
    if (nargs > 1 && !_TalEval_SliceIndex(args[1], start)) {
        return -1;
    }
    if (nargs > 2 && !_TalEval_SliceIndex(args[2], end)) {
        return -1;
    }
    return 0;
}

/* ---- searching --------------------------------------------------------- */

/* Position of sub in data[start:end], or -1; -2 with an exception. */
static Tal_ssize_t tb_find(const TalBytesSelf *self, const char *name, TalObject *const *args, Tal_ssize_t nargs,
                           int direction) {
    // The range is parsed first, then the needle is acquired, and only then are the indices
    // adjusted. The -2 result keeps an exception apart from -1, which is an ordinary "not found"
    // for find() and rfind().
    Tal_ssize_t start, end;
    if (tb_parse_range_args(name, args, nargs, &start, &end) < 0) {
        return -2;
    }
    TbNeedle needle;
    if (needle.get(args[0]) < 0) {
        return -2;
    }
    tb_adjust_indices(&start, &end, self->len);
    // Besides needles that are too long, this catches ranges whose start lies past their end. Even
    // an empty needle is then not found: with len 3 and start 5, end - start is -2, which is less
    // than 0.
    if (end - start < needle.n) {
        return -1;
    }
    if (direction > 0) {
        // The last argument is the offset of the searched piece within the data, so the position
        // returned counts from the start of the receiver and not from start.
        return _TalBytes_Find(self->data + start, end - start, needle.p, needle.n, start);
    }
    return _TalBytes_ReverseFind(self->data + start, end - start, needle.p, needle.n, start);
}

// Turns the three outcomes of tb_find() into a result: -2 passes the pending exception on, -1 is
// either returned as a number or raised as ValueError for index() and rindex(), and other values
// are positions.
static TalObject *tb_find_result(Tal_ssize_t pos, bool raise_if_missing) {
    if (pos == -2) {
        return nullptr;
    }
    if (pos == -1 && raise_if_missing) {
        TalErr_SetString(TalExc_ValueError, "subsection not found");
        return nullptr;
    }
    return TalLong_FromSsize_t(pos);
}

TalObject *_TalBytesMethod_find(const TalBytesSelf *self, TalObject *const *args, Tal_ssize_t nargs, TalObject *) {
    return tb_find_result(tb_find(self, "find", args, nargs, +1), false);
}

TalObject *_TalBytesMethod_rfind(const TalBytesSelf *self, TalObject *const *args, Tal_ssize_t nargs,
                                 TalObject *) {
    return tb_find_result(tb_find(self, "rfind", args, nargs, -1), false);
}

TalObject *_TalBytesMethod_index(const TalBytesSelf *self, TalObject *const *args, Tal_ssize_t nargs,
                                 TalObject *) {
    return tb_find_result(tb_find(self, "index", args, nargs, +1), true);
}

TalObject *_TalBytesMethod_rindex(const TalBytesSelf *self, TalObject *const *args, Tal_ssize_t nargs,
                                  TalObject *) {
    return tb_find_result(tb_find(self, "rindex", args, nargs, -1), true);
}

/* Non-overlapping occurrences of needle in data, at most maxcount. */
static Tal_ssize_t tb_count_in(const char *data, Tal_ssize_t len, const char *needle, Tal_ssize_t n,
                               Tal_ssize_t maxcount) {
    // An empty needle matches before each byte and once at the end, so three bytes hold four
    // matches. Handling it here also keeps the loop below from standing still, since i would not
    // advance with n equal to 0.
    if (n == 0) {
        return len + 1 < maxcount ? len + 1 : maxcount;
    }
    Tal_ssize_t count = 0, i = 0;
    while (count < maxcount) {
        Tal_ssize_t pos = _TalBytes_Find(data + i, len - i, needle, n, i);
        if (pos < 0) {
            break;
        }
        count++;
        // Continuing after the whole match is what makes the count non-overlapping: b"aa" in
        // b"aaaa" is found at 0 and 2 and counts as 2, not 3. pos is already relative to data
        // because i was passed as the offset.
        i = pos + n;
    }
    return count;
}

TalObject *_TalBytesMethod_count(const TalBytesSelf *self, TalObject *const *args, Tal_ssize_t nargs,
                                 TalObject *) {
    Tal_ssize_t start, end;
    if (tb_parse_range_args("count", args, nargs, &start, &end) < 0) {
        return nullptr;
    }
    TbNeedle needle;
    if (needle.get(args[0]) < 0) {
        return nullptr;
    }
    tb_adjust_indices(&start, &end, self->len);
    // As in tb_find(), a range that is inverted or shorter than the needle ends here. It also
    // guards the empty needle case, where tb_count_in() would compute len + 1 from a negative
    // length.
    if (end - start < needle.n) {
        return TalLong_FromLong(0);
    }
    return TalLong_FromSsize_t(tb_count_in(self->data + start, end - start, needle.p, needle.n, TAL_SSIZE_T_MAX));
}

/* 1 if data[start:end] starts (direction < 0) or ends (> 0) with sub. */
static int tb_tailmatch(const TalBytesSelf *self, TalObject *subobj, Tal_ssize_t start, Tal_ssize_t end,
                        int direction) {
    // The buffer of each candidate is held only for the length of one comparison. A failure
    // returns -1 with the exception set, which the caller may reword.
    TalBufferScope sub;
    if (sub.get(subobj) < 0) {
        return -1;
    }
    Tal_ssize_t len = self->len, slen = sub.len();
    tb_adjust_indices(&start, &end, len);
    if (direction < 0) {
        // Rejects a prefix that would run past the end of the data. An empty prefix still fails
        // when start is beyond the data: with len 3 and start 4, 4 > 3 - 0 gives 0.
        if (start > len - slen) {
            return 0;
        }
    } else {
        if (end - start < slen || start > len) {
            return 0;
        }
        // For a suffix, start is moved forward so that exactly slen bytes remain before end. With
        // b"hello", start 0, end 5 and a suffix of 2 bytes, start becomes 3 and the comparison
        // covers "lo".
        if (end - slen > start) {
            start = end - slen;
        }
    }
    // Needed for the prefix direction, where only the full length was checked so far. With
    // b"hello", end 2 and the prefix b"hel", the data is long enough but the range is not, so the
    // answer is 0.
    if (end - start < slen) {
        return 0;
    }
    return memcmp(self->data + start, sub.data(), (size_t)slen) == 0;
}

static TalObject *tb_startswith(const TalBytesSelf *self, const char *name, TalObject *const *args,
                                Tal_ssize_t nargs, int direction) {
    Tal_ssize_t start, end;
    if (tb_parse_range_args(name, args, nargs, &start, &end) < 0) {
        return nullptr;
    }
    TalObject *subobj = args[0];
    // A tuple matches if one of its items does, and items after the first match are not examined,
    // so a wrong type among them goes unnoticed. An empty tuple gives False. An error from an item
    // keeps its own message.
    if (TalTuple_Check(subobj)) {
        for (Tal_ssize_t i = 0; i < TalTuple_GET_SIZE(subobj); i++) {
            int r = tb_tailmatch(self, TalTuple_GET_ITEM(subobj, i), start, end, direction);
            if (r < 0) {
                return nullptr;
            }
            if (r) {
                Tal_RETURN_TRUE;
            }
        }
        Tal_RETURN_FALSE;
    }
    int r = tb_tailmatch(self, subobj, start, end, direction);
    if (r < 0) {
        // Only a TypeError is replaced by the friendlier message naming the method. Other
        // exceptions raised while acquiring the buffer must reach the caller unchanged.
        if (TalErr_ExceptionMatches(TalExc_TypeError)) {
            TalErr_Format(TalExc_TypeError, "%s first arg must be bytes or a tuple of bytes, not %s", name,
                          Tal_TYPE(subobj)->tp_name);
        }
        return nullptr;
    }
    return TalBool_FromLong(r);
}

TalObject *_TalBytesMethod_startswith(const TalBytesSelf *self, TalObject *const *args, Tal_ssize_t nargs,
                                      TalObject *) {
    return tb_startswith(self, "startswith", args, nargs, -1);
}

TalObject *_TalBytesMethod_endswith(const TalBytesSelf *self, TalObject *const *args, Tal_ssize_t nargs,
                                    TalObject *) {
    return tb_startswith(self, "endswith", args, nargs, +1);
}

TalObject *_TalBytesMethod_removeprefix(const TalBytesSelf *self, TalObject *const *args, Tal_ssize_t,
                                        TalObject *) {
    TalBufferScope prefix;
    if (prefix.get(args[0]) < 0) {
        return nullptr;
    }
    Tal_ssize_t n = prefix.len();
    // The length test has to precede memcmp(), which would otherwise read past the receiver's
    // data. An empty prefix skips this branch and ends in tb_copy(), so an exact bytes receiver is
    // returned as it is.
    if (n > 0 && n <= self->len && memcmp(self->data, prefix.data(), (size_t)n) == 0) {
        return self->kind->make(self->data + n, self->len - n);
    }
    return tb_copy(self);
}

TalObject *_TalBytesMethod_removesuffix(const TalBytesSelf *self, TalObject *const *args, Tal_ssize_t,
                                        TalObject *) {
    TalBufferScope suffix;
    if (suffix.get(args[0]) < 0) {
        return nullptr;
    }
    Tal_ssize_t n = suffix.len();
    // The suffix is compared at len - n, which the preceding test keeps from going negative. At
    // most one copy is removed: b"abab" without b"ab" gives b"ab".
    if (n > 0 && n <= self->len && memcmp(self->data + self->len - n, suffix.data(), (size_t)n) == 0) {
        return self->kind->make(self->data, self->len - n);
    }
    return tb_copy(self);
}

/* ---- splitting --------------------------------------------------------- */

static int tb_parse_split_args(_TalArg_Parser *parser, TalObject *const *args, Tal_ssize_t nargs,
                               TalObject *kwnames, TalObject **sep, Tal_ssize_t *maxsplit) {
    // Shared by split() and rsplit(), which differ only in the parser and so in the name used in
    // error messages. A missing separator and None both come out as a null *sep, the request for
    // whitespace splitting.
    TalObject *argv[2];
    if (_TalBytes_ParseArgs(args, nargs, kwnames, parser, 0, 2, argv, 2) < 0) {
        return -1;
    }
    *sep = (argv[0] == nullptr || argv[0] == Tal_None) ? nullptr : argv[0];
    *maxsplit = -1;
    if (argv[1] != nullptr && tb_ssize_arg(argv[1], maxsplit) < 0) {
        return -1;
    }
    // A negative maxsplit means no limit. Using the largest value lets the loops simply count down
    // without a special case.
    if (*maxsplit < 0) {
        *maxsplit = TAL_SSIZE_T_MAX;
    }
    return 0;
}

static const char *const tb_split_keywords[] = {"sep", "maxsplit", nullptr};
static _TalArg_Parser tb_split_parser = {.keywords = tb_split_keywords, .fname = "split"};
static _TalArg_Parser tb_rsplit_parser = {.keywords = tb_split_keywords, .fname = "rsplit"};

// Appends the fields to list and returns it, or nullptr on failure. It does not release the list
// in that case; the caller owns it and must drop it.
static TalObject *tb_split_whitespace(const TalBytesSelf *self, Tal_ssize_t maxcount, TalObject *list) {
    const unsigned char *s = (const unsigned char *)self->data;
    Tal_ssize_t len = self->len, i = 0;
    while (maxcount-- > 0) {
        while (i < len && tb_isspace(s[i])) {
            i++;
        }
        // Only whitespace was left, so no field is added. This is why empty or all-blank data
        // gives an empty list here, whereas splitting empty data by an explicit separator gives
        // one empty piece.
        if (i == len) {
            break;
        }
        // s[i] is known to be a non-space byte, so the scan for the end of the field can start at
        // the next one.
        Tal_ssize_t j = i++;
        while (i < len && !tb_isspace(s[i])) {
            i++;
        }
        if (tb_list_add(list, tb_piece(self, j, i)) < 0) {
            return nullptr;
        }
    }
    // Reached with data left only when maxcount ran out. Leading whitespace of the rest is dropped
    // but trailing whitespace is kept: b" a b c " with maxsplit 1 gives b"a" and b"b c ".
    if (i < len) {
        while (i < len && tb_isspace(s[i])) {
            i++;
        }
        if (i != len && tb_list_add(list, tb_piece(self, i, len)) < 0) {
            return nullptr;
        }
    }
    return list;
}

TalObject *_TalBytesMethod_split(const TalBytesSelf *self, TalObject *const *args, Tal_ssize_t nargs,
                                 TalObject *kwnames) {
    TalObject *sepobj;
    Tal_ssize_t maxsplit;
    if (tb_parse_split_args(&tb_split_parser, args, nargs, kwnames, &sepobj, &maxsplit) < 0) {
        return nullptr;
    }
    TalObject *list = TalList_New(0);
    if (list == nullptr) {
        return nullptr;
    }
    if (sepobj == nullptr) {
        if (tb_split_whitespace(self, maxsplit, list) == nullptr) {
            Tal_CLEAR(list);
        }
        return list;
    }
    TalBufferScope sep;
    if (sep.get(sepobj) < 0) {
        Tal_DECREF(list);
        return nullptr;
    }
    // An empty separator has to be refused, because each search would match without moving i
    // forward and the loop would keep adding empty pieces.
    if (sep.len() == 0) {
        TalErr_SetString(TalExc_ValueError, "empty separator");
        Tal_DECREF(list);
        return nullptr;
    }
    Tal_ssize_t i = 0;
    // Each round adds the piece before the next separator, so neighbouring separators yield empty
    // pieces: b"a,,b" gives b"a", b"" and b"b". When no separator is left the loop stops early.
    while (maxsplit-- > 0) {
        Tal_ssize_t pos = _TalBytes_Find(self->data + i, self->len - i, sep.data(), sep.len(), i);
        if (pos < 0) {
            break;
        }
        if (tb_list_add(list, tb_piece(self, i, pos)) < 0) {
            Tal_DECREF(list);
            return nullptr;
        }
        i = pos + sep.len();
    }
    // The rest is added even if it is empty, so there is always one piece more than separators
    // used. b"a," gives b"a" and b"", and data without a separator gives a single piece holding
    // all of it.
    if (tb_list_add(list, tb_piece(self, i, self->len)) < 0) {
        Tal_CLEAR(list);
    }
    return list;
}

// Mirror image of tb_split_whitespace(): it walks from the last byte to the first and appends
// fields in that order, leaving the reversal to rsplit(). As there, a failure leaves the list for
// the caller to release.
static TalObject *tb_rsplit_whitespace(const TalBytesSelf *self, Tal_ssize_t maxcount, TalObject *list) {
    const unsigned char *s = (const unsigned char *)self->data;
    Tal_ssize_t i = self->len - 1;
    while (maxcount-- > 0) {
        while (i >= 0 && tb_isspace(s[i])) {
            i--;
        }
        if (i < 0) {
            break;
        }
        Tal_ssize_t j = i--;
        while (i >= 0 && !tb_isspace(s[i])) {
            i--;
        }
        // i has stopped one before the field and j is its last byte, hence the two + 1 that turn
        // them into a half-open range.
        if (tb_list_add(list, tb_piece(self, i + 1, j + 1)) < 0) {
            return nullptr;
        }
    }
    // The mirror of the leftover rule in split(): trailing whitespace of the rest goes and leading
    // whitespace stays. b" a b c " with maxsplit 1 ends up as b" a b" and b"c".
    if (i >= 0) {
        while (i >= 0 && tb_isspace(s[i])) {
            i--;
        }
        if (i >= 0 && tb_list_add(list, tb_piece(self, 0, i + 1)) < 0) {
            return nullptr;
        }
    }
    return list;
}

TalObject *_TalBytesMethod_rsplit(const TalBytesSelf *self, TalObject *const *args, Tal_ssize_t nargs,
                                  TalObject *kwnames) {
    TalObject *sepobj;
    Tal_ssize_t maxsplit;
    if (tb_parse_split_args(&tb_rsplit_parser, args, nargs, kwnames, &sepobj, &maxsplit) < 0) {
        return nullptr;
    }
    TalObject *list = TalList_New(0);
    if (list == nullptr) {
        return nullptr;
    }
    if (sepobj == nullptr) {
        if (tb_rsplit_whitespace(self, maxsplit, list) == nullptr) {
            Tal_DECREF(list);
            return nullptr;
        }
    } else {
        TalBufferScope sep;
        if (sep.get(sepobj) < 0) {
            Tal_DECREF(list);
            return nullptr;
        }
        if (sep.len() == 0) {
            TalErr_SetString(TalExc_ValueError, "empty separator");
            Tal_DECREF(list);
            return nullptr;
        }
        Tal_ssize_t j = self->len;
        while (maxsplit-- > 0) {
            // Only the first j bytes are searched, so a match cannot overlap the one taken before.
            // This also makes the result differ from split() on overlapping candidates: b"aaa" by
            // b"aa" gives b"a", b"" here but b"", b"a" there.
            Tal_ssize_t pos = _TalBytes_ReverseFind(self->data, j, sep.data(), sep.len(), 0);
            if (pos < 0) {
                break;
            }
            if (tb_list_add(list, tb_piece(self, pos + sep.len(), j)) < 0) {
                Tal_DECREF(list);
                return nullptr;
            }
            j = pos;
        }
        if (tb_list_add(list, tb_piece(self, 0, j)) < 0) {
            Tal_DECREF(list);
            return nullptr;
        }
    }
    // Both branches collected the pieces from right to left, so one reversal at the end restores
    // their order in the data. Inserting at the front each time would shift the whole list for
    // each piece.
    if (TalList_Reverse(list) < 0) {
        Tal_CLEAR(list);
    }
    return list;
}

static const char *const tb_splitlines_keywords[] = {"keepends", nullptr};
static _TalArg_Parser tb_splitlines_parser = {.keywords = tb_splitlines_keywords, .fname = "splitlines"};

TalObject *_TalBytesMethod_splitlines(const TalBytesSelf *self, TalObject *const *args, Tal_ssize_t nargs,
                                      TalObject *kwnames) {
    TalObject *argv[1];
    if (_TalBytes_ParseArgs(args, nargs, kwnames, &tb_splitlines_parser, 0, 1, argv, 1) < 0) {
        return nullptr;
    }
    int keepends = 0;
    if (argv[0] != nullptr && (keepends = TalObject_IsTrue(argv[0])) < 0) {
        return nullptr;
    }
    TalObject *list = TalList_New(0);
    if (list == nullptr) {
        return nullptr;
    }
    const char *s = self->data;
    Tal_ssize_t len = self->len, i = 0;
    // The loop ends as soon as the data is used up, so a final line break does not produce an
    // extra empty line: b"a\n" gives one line and empty data gives none. Empty lines in the middle
    // are kept.
    while (i < len) {
        Tal_ssize_t j = i;
        while (i < len && s[i] != '\n' && s[i] != '\r') {
            i++;
        }
        Tal_ssize_t eol = i;
        if (i < len) {
            // A "\r\n" pair counts as one line break and is skipped as a unit; the i + 1 < len
            // test keeps a final '\r' from reading beyond the data. eol stays before the break
            // unless keepends moves it after.
            i += (s[i] == '\r' && i + 1 < len && s[i + 1] == '\n') ? 2 : 1;
            if (keepends) {
                eol = i;
            }
        }
        if (tb_list_add(list, tb_piece(self, j, eol)) < 0) {
            Tal_DECREF(list);
            return nullptr;
        }
    }
    return list;
}

static TalObject *tb_partition(const TalBytesSelf *self, TalObject *sepobj, int direction) {
    TalBufferScope sep;
    if (sep.get(sepobj) < 0) {
        return nullptr;
    }
    if (sep.len() == 0) {
        TalErr_SetString(TalExc_ValueError, "empty separator");
        return nullptr;
    }
    Tal_ssize_t pos = direction > 0 ? _TalBytes_Find(self->data, self->len, sep.data(), sep.len(), 0)
                                    : _TalBytes_ReverseFind(self->data, self->len, sep.data(), sep.len(), 0);
    TalObject *parts[3];
    // Without a match the whole data goes first for partition() and last for rpartition(). Two
    // separate empty objects are made, because for a bytearray receiver they are mutable and must
    // not be one and the same.
    if (pos < 0) {
        TalObject *whole = tb_copy(self);
        TalObject *e1 = self->kind->make(nullptr, 0);
        TalObject *e2 = self->kind->make(nullptr, 0);
        if (direction > 0) {
            parts[0] = whole, parts[1] = e1, parts[2] = e2;
        } else {
            parts[0] = e1, parts[1] = e2, parts[2] = whole;
        }
    } else {
        parts[0] = tb_piece(self, 0, pos);
        // An exact bytes separator can be shared as the middle part when the result is bytes. For
        // a bytearray receiver, or for another buffer type, the separator is copied into an object
        // of the receiver's kind.
        parts[1] = (self->kind == &_TalBytes_Kind && TalBytes_CheckExact(sepobj))
                       ? Tal_NewRef(sepobj)
                       : self->kind->make(sep.data(), sep.len());
        parts[2] = tb_piece(self, pos + sep.len(), self->len);
    }
    // All three slots have been filled by now, with null for those that failed, so one test and
    // one cleanup loop cover a failure in whichever part it happened.
    if (parts[0] == nullptr || parts[1] == nullptr || parts[2] == nullptr) {
        for (TalObject *p : parts) {
            Tal_XDECREF(p);
        }
        return nullptr;
    }
    // The tuple takes over the three references, so they must not be released here afterwards.
    return _TalTuple_FromArraySteal(parts, 3);
}

TalObject *_TalBytesMethod_partition(const TalBytesSelf *self, TalObject *const *args, Tal_ssize_t, TalObject *) {
    return tb_partition(self, args[0], +1);
}

TalObject *_TalBytesMethod_rpartition(const TalBytesSelf *self, TalObject *const *args, Tal_ssize_t, TalObject *) {
    return tb_partition(self, args[0], -1);
}

/* ---- joining ------------------------------------------------------------ */

TalObject *_TalBytes_JoinData(const TalBytesKind *kind, const char *sep, Tal_ssize_t seplen, TalObject *iterable) {
    // Turns the argument into a list or tuple so that its items can be visited twice: once to add
    // up the lengths and once to copy. This reference is kept until the end, since the items are
    // borrowed from it.
    TalObject *seq = TalSequence_Fast(iterable, "can only join an iterable");
    if (seq == nullptr) {
        return nullptr;
    }
    Tal_ssize_t n = TalSequence_Fast_GET_SIZE(seq);
    if (n == 0) {
        Tal_DECREF(seq);
        return kind->make(nullptr, 0);
    }
    // A single exact bytes item is its own join, as no separator is used. The item needs its own
    // reference before seq is released, because seq may hold the only one. A bytearray result must
    // be a new object and takes the long way.
    if (n == 1 && kind == &_TalBytes_Kind) {
        TalObject *item = TalSequence_Fast_GET_ITEM(seq, 0);
        if (TalBytes_CheckExact(item)) {
            Tal_INCREF(item);
            Tal_DECREF(seq);
            return item;
        }
    }
    Tal_buffer *views = TalMem_New(Tal_buffer, n);
    if (views == nullptr) {
        Tal_DECREF(seq);
        return TalErr_NoMemory();
    }
    Tal_ssize_t held = 0, total = 0;
    TalObject *result = nullptr;
    // held counts the views acquired so far, and the cleanup at the end releases exactly that
    // many. All views stay open until the copy is done, so that the lengths added up here still
    // hold then.
    for (; held < n; held++) {
        TalObject *item = TalSequence_Fast_GET_ITEM(seq, held);
        if (TalObject_GetBuffer(item, &views[held], TalBUF_SIMPLE) < 0) {
            // The error from the buffer request is replaced by one naming the position of the
            // item. held is not advanced, as this view was not acquired and must not be released.
            TalErr_Clear();
            TalErr_Format(TalExc_TypeError, "sequence item %zd: expected a bytes-like object, %.80s found", held,
                          Tal_TYPE(item)->tp_name);
            goto done;
        }
        // A separator goes before each item but the first. Three items of 2 bytes with a 1-byte
        // separator add 2, 3 and 3, for a total of 8.
        Tal_ssize_t add = views[held].len + (held > 0 ? seplen : 0);
        if (total > TAL_SSIZE_T_MAX - add) {
            // The view at this index was already acquired, so it is counted before leaving;
            // otherwise the cleanup would miss it.
            held++;
            TalErr_SetString(TalExc_OverflowError, "join() result is too long for a Talvo bytes object");
            goto done;
        }
        total += add;
    }
    result = kind->make(nullptr, total);
    if (result != nullptr && total > 0) {
        char *out = kind->data(result);
        for (Tal_ssize_t i = 0; i < n; i++) {
            if (i > 0 && seplen > 0) {
                memcpy(out, sep, (size_t)seplen);
                out += seplen;
            }
            memcpy(out, views[i].buf, (size_t)views[i].len);
            out += views[i].len;
        }
    }
// Success and failure both pass through here. result is still null if an error jumped to this
// point, so it can be returned as it is.
done:
    for (Tal_ssize_t i = 0; i < held; i++) {
        TalBuffer_Release(&views[i]);
    }
    TalMem_Free(views);
    Tal_DECREF(seq);
    return result;
}

TalObject *_TalBytesMethod_join(const TalBytesSelf *self, TalObject *const *args, Tal_ssize_t, TalObject *) {
    return _TalBytes_JoinData(self->kind, self->data, self->len, args[0]);
}

/* ---- stripping, padding ------------------------------------------------ */

static TalObject *tb_strip(const TalBytesSelf *self, const char *name, TalObject *const *args, Tal_ssize_t nargs,
                           bool left, bool right) {
    if (!_TalArg_CheckPositional(name, nargs, 0, 1)) {
        return nullptr;
    }
    bool strip_set[256] = {};
    TalBufferScope chars;
    // None and a missing argument both mean ASCII whitespace. The argument is a set of bytes and
    // not a prefix or suffix: stripping b"ab" from b"abcba" leaves b"c". An empty argument leaves
    // the set empty, so nothing is removed.
    if (nargs == 1 && args[0] != Tal_None) {
        if (chars.get(args[0]) < 0) {
            return nullptr;
        }
        for (Tal_ssize_t k = 0; k < chars.len(); k++) {
            strip_set[(unsigned char)chars.data()[k]] = true;
        }
    } else {
        for (int c = 0; c < 256; c++) {
            strip_set[c] = tb_isspace((unsigned char)c);
        }
    }
    const unsigned char *s = (const unsigned char *)self->data;
    Tal_ssize_t i = 0, j = self->len;
    if (left) {
        while (i < j && strip_set[s[i]]) {
            i++;
        }
    }
    // The right end never moves below i, so data made up wholly of stripped bytes ends with i == j
    // and gives an empty piece.
    if (right) {
        while (j > i && strip_set[s[j - 1]]) {
            j--;
        }
    }
    return tb_piece(self, i, j);
}

TalObject *_TalBytesMethod_strip(const TalBytesSelf *self, TalObject *const *args, Tal_ssize_t nargs,
                                 TalObject *) {
    return tb_strip(self, "strip", args, nargs, true, true);
}

TalObject *_TalBytesMethod_lstrip(const TalBytesSelf *self, TalObject *const *args, Tal_ssize_t nargs,
                                  TalObject *) {
    return tb_strip(self, "lstrip", args, nargs, true, false);
}

TalObject *_TalBytesMethod_rstrip(const TalBytesSelf *self, TalObject *const *args, Tal_ssize_t nargs,
                                  TalObject *) {
    return tb_strip(self, "rstrip", args, nargs, false, true);
}

/* The data with `left` and `right` fill bytes around it. */
static TalObject *tb_pad(const TalBytesSelf *self, Tal_ssize_t left, Tal_ssize_t right, char fill) {
    // A negative amount means the data is already wider than asked, as when ljust(3) on five bytes
    // passes -2. It counts as no padding.
    if (left < 0) left = 0;
    if (right < 0) right = 0;
    if (left == 0 && right == 0) {
        return tb_copy(self);
    }
    // Written as subtractions so that the check itself cannot overflow. The second test subtracts
    // left only after the first has shown that the difference will not be negative.
    if (left > TAL_SSIZE_T_MAX - self->len || right > TAL_SSIZE_T_MAX - self->len - left) {
        TalErr_SetString(TalExc_OverflowError, "padded string is too long");
        return nullptr;
    }
    char *out;
    TalObject *result = tb_new(self, left + self->len + right, &out);
    if (result != nullptr) {
        memset(out, fill, (size_t)left);
        memcpy(out + left, self->data, (size_t)self->len);
        memset(out + left + self->len, fill, (size_t)right);
    }
    return result;
}

static int tb_parse_width_fill(const char *name, TalObject *const *args, Tal_ssize_t nargs, Tal_ssize_t *width,
                               char *fill) {
    if (!_TalArg_CheckPositional(name, nargs, 1, 2)) {
        return -1;
    }
    if (tb_ssize_arg(args[0], width) < 0) {
        return -1;
    }
    *fill = ' ';
    if (nargs == 2) {
        TalObject *f = args[1];
        // The fill must be a bytes or bytearray object of exactly one byte; an integer or another
        // buffer type is refused. Without the argument the fill is a space.
        if (TalBytes_Check(f) && TalBytes_GET_SIZE(f) == 1) {
            *fill = TalBytes_AS_STRING(f)[0];
        } else if (TalByteArray_Check(f) && TalByteArray_GET_SIZE(f) == 1) {
            *fill = TalByteArray_AS_STRING(f)[0];
        } else {
            TalErr_Format(TalExc_TypeError, "%s() argument 2 must be a byte string of length 1, not %s", name,
                          Tal_TYPE(f)->tp_name);
            return -1;
        }
    }
    return 0;
}

TalObject *_TalBytesMethod_center(const TalBytesSelf *self, TalObject *const *args, Tal_ssize_t nargs,
                                  TalObject *) {
    Tal_ssize_t width;
    char fill;
    if (tb_parse_width_fill("center", args, nargs, &width, &fill) < 0) {
        return nullptr;
    }
    if (width <= self->len) {
        return tb_copy(self);
    }
    Tal_ssize_t marg = width - self->len;
    // Decides where the odd byte goes when the margin cannot be halved: left if the width is odd
    // too, otherwise right. Two bytes in width 5 have margin 3 and get 2 left, 1 right; three
    // bytes in width 6 also have margin 3 but get 1 left, 2 right.
    Tal_ssize_t left = marg / 2 + (marg & width & 1);
    return tb_pad(self, left, marg - left, fill);
}

TalObject *_TalBytesMethod_ljust(const TalBytesSelf *self, TalObject *const *args, Tal_ssize_t nargs,
                                 TalObject *) {
    Tal_ssize_t width;
    char fill;
    if (tb_parse_width_fill("ljust", args, nargs, &width, &fill) < 0) {
        return nullptr;
    }
    return tb_pad(self, 0, width - self->len, fill);
}

TalObject *_TalBytesMethod_rjust(const TalBytesSelf *self, TalObject *const *args, Tal_ssize_t nargs,
                                 TalObject *) {
    Tal_ssize_t width;
    char fill;
    if (tb_parse_width_fill("rjust", args, nargs, &width, &fill) < 0) {
        return nullptr;
    }
    return tb_pad(self, width - self->len, 0, fill);
}

TalObject *_TalBytesMethod_zfill(const TalBytesSelf *self, TalObject *const *args, Tal_ssize_t, TalObject *) {
    Tal_ssize_t width;
    if (tb_ssize_arg(args[0], &width) < 0) {
        return nullptr;
    }
    if (self->len >= width) {
        return tb_copy(self);
    }
    Tal_ssize_t fill = width - self->len;
    // fill is at least 1 here, so tb_pad() builds a new object and does not return the receiver.
    // Only for that reason may the bytes be changed in place below.
    TalObject *result = tb_pad(self, fill, 0, '0');
    if (result != nullptr) {
        char *p = self->kind->data(result);
        // Moves a leading sign in front of the zeros. b"-42" to width 5 is first padded to
        // b"00-42"; with fill 2, the sign goes to index 0 and a zero replaces it, giving b"-0042".
        if (p[fill] == '+' || p[fill] == '-') {
            p[0] = p[fill];
            p[fill] = '0';
        }
    }
    return result;
}

static const char *const tb_expandtabs_keywords[] = {"tabsize", nullptr};
static _TalArg_Parser tb_expandtabs_parser = {.keywords = tb_expandtabs_keywords, .fname = "expandtabs"};

TalObject *_TalBytesMethod_expandtabs(const TalBytesSelf *self, TalObject *const *args, Tal_ssize_t nargs,
                                      TalObject *kwnames) {
    TalObject *argv[1];
    if (_TalBytes_ParseArgs(args, nargs, kwnames, &tb_expandtabs_parser, 0, 1, argv, 1) < 0) {
        return nullptr;
    }
    int tabsize = 8;
    if (argv[0] != nullptr) {
        tabsize = TalLong_AsInt(argv[0]);
        if (tabsize == -1 && TalErr_Occurred()) {
            return nullptr;
        }
    }
    /* First pass: the length of the result. */
    Tal_ssize_t done = 0, col = 0;
    // done is the length of the finished lines and col the width of the current one, so their sum
    // is the output length. Both passes must follow the same rules, since the second writes
    // without bounds checks into a block of the size found here.
    for (Tal_ssize_t k = 0; k < self->len; k++) {
        char c = self->data[k];
        if (c == '\t') {
            // With a tab size of zero or less, tabs are dropped from the output. The test also
            // protects the remainder below from a division by zero.
            if (tabsize > 0) {
                // Advances to the next multiple of tabsize, and by a full tabsize if already on
                // one. For b"a\tb" with tab size 4, col is 1 at the tab, incr is 3, and the result
                // is 5 bytes long.
                Tal_ssize_t incr = tabsize - (col % tabsize);
                if (col > TAL_SSIZE_T_MAX - incr) goto overflow;
                col += incr;
            }
        } else {
            if (col > TAL_SSIZE_T_MAX - 1) goto overflow;
            col++;
            // The line break byte was already counted in col, so it is part of the length.
            // Resetting col makes tab stops start afresh on the next line; in b"\r\n" the '\n'
            // merely forms a line of width 1.
            if (c == '\n' || c == '\r') {
                if (done > TAL_SSIZE_T_MAX - col) goto overflow;
                done += col;
                col = 0;
            }
        }
    }
    if (done > TAL_SSIZE_T_MAX - col) goto overflow;
    {
        // These variables sit in a block of their own because C++ does not allow a goto to jump
        // over an initialised declaration that is still in scope at the label.
        char *out;
        TalObject *result = tb_new(self, done + col, &out);
        if (result == nullptr) {
            return nullptr;
        }
        // From here on col serves only to find the tab stops. The sums cannot overflow, as the
        // first pass went through the same values with checks.
        col = 0;
        for (Tal_ssize_t k = 0; k < self->len; k++) {
            char c = self->data[k];
            if (c == '\t') {
                if (tabsize > 0) {
                    Tal_ssize_t incr = tabsize - (col % tabsize);
                    col += incr;
                    memset(out, ' ', (size_t)incr);
                    out += incr;
                }
            } else {
                col++;
                *out++ = c;
                if (c == '\n' || c == '\r') {
                    col = 0;
                }
            }
        }
        return result;
    }
overflow:
    TalErr_SetString(TalExc_OverflowError, "result too long");
    return nullptr;
}

/* ---- case mapping and classification --------------------------------- */

template <typename Map> static TalObject *tb_map(const TalBytesSelf *self, Map map) {
    // The result has the length of the receiver, and map must fill all of it. A new object is made
    // even if the mapping changes nothing, so lower() on lowercase data still copies.
    char *out;
    TalObject *result = tb_new(self, self->len, &out);
    if (result != nullptr) {
        map((const unsigned char *)self->data, (unsigned char *)out, self->len);
    }
    return result;
}

TalObject *_TalBytesMethod_lower(const TalBytesSelf *self, TalObject *const *, Tal_ssize_t, TalObject *) {
    return tb_map(self, [](const unsigned char *s, unsigned char *o, Tal_ssize_t n) {
        for (Tal_ssize_t i = 0; i < n; i++) o[i] = tb_tolower(s[i]);
    });
}

TalObject *_TalBytesMethod_upper(const TalBytesSelf *self, TalObject *const *, Tal_ssize_t, TalObject *) {
    return tb_map(self, [](const unsigned char *s, unsigned char *o, Tal_ssize_t n) {
        for (Tal_ssize_t i = 0; i < n; i++) o[i] = tb_toupper(s[i]);
    });
}

TalObject *_TalBytesMethod_swapcase(const TalBytesSelf *self, TalObject *const *, Tal_ssize_t, TalObject *) {
    return tb_map(self, [](const unsigned char *s, unsigned char *o, Tal_ssize_t n) {
        for (Tal_ssize_t i = 0; i < n; i++) o[i] = tb_isupper(s[i]) ? tb_tolower(s[i]) : tb_toupper(s[i]);
    });
}

TalObject *_TalBytesMethod_capitalize(const TalBytesSelf *self, TalObject *const *, Tal_ssize_t, TalObject *) {
    return tb_map(self, [](const unsigned char *s, unsigned char *o, Tal_ssize_t n) {
        for (Tal_ssize_t i = 0; i < n; i++) o[i] = i == 0 ? tb_toupper(s[i]) : tb_tolower(s[i]);
    });
}

TalObject *_TalBytesMethod_title(const TalBytesSelf *self, TalObject *const *, Tal_ssize_t, TalObject *) {
    return tb_map(self, [](const unsigned char *s, unsigned char *o, Tal_ssize_t n) {
        // A letter starts a word if the byte before it is not an ASCII letter. Digits and
        // punctuation therefore start a new word too: b"it's 3rd" becomes b"It'S 3Rd".
        bool previous_is_cased = false;
        for (Tal_ssize_t i = 0; i < n; i++) {
            unsigned char c = s[i];
            if (tb_islower(c)) {
                if (!previous_is_cased) c = tb_toupper(c);
                previous_is_cased = true;
            } else if (tb_isupper(c)) {
                if (previous_is_cased) c = tb_tolower(c);
                previous_is_cased = true;
            } else {
                previous_is_cased = false;
            }
            o[i] = c;
        }
    });
}

/* True when the data is not empty and every byte passes `pred`. */
template <typename Pred> static TalObject *tb_all(const TalBytesSelf *self, Pred pred) {
    // Without this test empty data would pass, as the loop would find no byte to object to.
    if (self->len == 0) {
        Tal_RETURN_FALSE;
    }
    for (Tal_ssize_t i = 0; i < self->len; i++) {
        if (!pred((unsigned char)self->data[i])) {
            Tal_RETURN_FALSE;
        }
    }
    Tal_RETURN_TRUE;
}

TalObject *_TalBytesMethod_isalnum(const TalBytesSelf *self, TalObject *const *, Tal_ssize_t, TalObject *) {
    return tb_all(self, tb_isalnum);
}

TalObject *_TalBytesMethod_isalpha(const TalBytesSelf *self, TalObject *const *, Tal_ssize_t, TalObject *) {
    return tb_all(self, tb_isalpha);
}

TalObject *_TalBytesMethod_isdigit(const TalBytesSelf *self, TalObject *const *, Tal_ssize_t, TalObject *) {
    return tb_all(self, tb_isdigit);
}

TalObject *_TalBytesMethod_isspace(const TalBytesSelf *self, TalObject *const *, Tal_ssize_t, TalObject *) {
    return tb_all(self, tb_isspace);
}

TalObject *_TalBytesMethod_isascii(const TalBytesSelf *self, TalObject *const *, Tal_ssize_t, TalObject *) {
    // Does not use tb_all(), because empty data counts as ASCII and has to give True here.
    for (Tal_ssize_t i = 0; i < self->len; i++) {
        if ((unsigned char)self->data[i] >= 128) {
            Tal_RETURN_FALSE;
        }
    }
    Tal_RETURN_TRUE;
}

/* At least one cased byte of the wanted case and none of the other. */
static TalObject *tb_is_case(const TalBytesSelf *self, bool (*want)(unsigned char), bool (*other)(unsigned char)) {
    // Bytes without case neither help nor hurt: for islower(), b"a1" is True, b"1" is False for
    // lack of a letter, and b"aB" is False at the 'B'. Empty data gives False.
    bool cased = false;
    for (Tal_ssize_t i = 0; i < self->len; i++) {
        unsigned char c = (unsigned char)self->data[i];
        if (other(c)) {
            Tal_RETURN_FALSE;
        }
        cased = cased || want(c);
    }
    return TalBool_FromLong(cased);
}

TalObject *_TalBytesMethod_islower(const TalBytesSelf *self, TalObject *const *, Tal_ssize_t, TalObject *) {
    return tb_is_case(self, tb_islower, tb_isupper);
}

TalObject *_TalBytesMethod_isupper(const TalBytesSelf *self, TalObject *const *, Tal_ssize_t, TalObject *) {
    return tb_is_case(self, tb_isupper, tb_islower);
}

TalObject *_TalBytesMethod_istitle(const TalBytesSelf *self, TalObject *const *, Tal_ssize_t, TalObject *) {
    // The same word rule as in title(): uppercase may only follow an uncased byte and lowercase
    // only a cased one. b"A1b" fails at the 'b', since the digit ended the word. At least one
    // letter is required, so b"12" and empty data give False.
    bool cased = false, previous_is_cased = false;
    for (Tal_ssize_t i = 0; i < self->len; i++) {
        unsigned char c = (unsigned char)self->data[i];
        if (tb_isupper(c)) {
            if (previous_is_cased) {
                Tal_RETURN_FALSE;
            }
            previous_is_cased = cased = true;
        } else if (tb_islower(c)) {
            if (!previous_is_cased) {
                Tal_RETURN_FALSE;
            }
            previous_is_cased = cased = true;
        } else {
            previous_is_cased = false;
        }
    }
    return TalBool_FromLong(cased);
}

/* ---- translation and replacement -------------------------------------- */

static const char *const tb_translate_keywords[] = {"", "delete", nullptr};
static _TalArg_Parser tb_translate_parser = {.keywords = tb_translate_keywords, .fname = "translate"};

TalObject *_TalBytesMethod_translate(const TalBytesSelf *self, TalObject *const *args, Tal_ssize_t nargs,
                                     TalObject *kwnames) {
    TalObject *argv[2];
    if (_TalBytes_ParseArgs(args, nargs, kwnames, &tb_translate_parser, 1, 2, argv, 2) < 0) {
        return nullptr;
    }
    TalBufferScope table, del;
    // None stands for "no mapping" and leaves table without a buffer. A real table must have 256
    // entries, as it is indexed below by whatever byte value the data holds.
    if (argv[0] != Tal_None) {
        if (table.get(argv[0]) < 0) {
            return nullptr;
        }
        if (table.len() != 256) {
            TalErr_SetString(TalExc_ValueError, "translation table must be 256 characters long");
            return nullptr;
        }
    }
    bool deleted[256] = {};
    if (argv[1] != nullptr) {
        if (del.get(argv[1]) < 0) {
            return nullptr;
        }
        for (Tal_ssize_t k = 0; k < del.len(); k++) {
            deleted[(unsigned char)del.data()[k]] = true;
        }
    }
    // With no table and nothing to delete the data is unchanged. This relies on del reporting
    // length 0 when no delete argument was given and get() was not called on it.
    if (argv[0] == Tal_None && del.len() == 0) {
        return tb_copy(self);
    }
    // Counts the surviving bytes first so that the result can be allocated at its exact size and
    // needs no resizing.
    Tal_ssize_t kept = 0;
    for (Tal_ssize_t i = 0; i < self->len; i++) {
        kept += !deleted[(unsigned char)self->data[i]];
    }
    char *out;
    TalObject *result = tb_new(self, kept, &out);
    if (result == nullptr) {
        return nullptr;
    }
    // A null pointer here means that bytes are copied as they are, so a None table depends on
    // data() being null for a scope that has acquired nothing. Deletion is tested on the original
    // byte, before it is mapped.
    const unsigned char *map = (const unsigned char *)table.data();
    for (Tal_ssize_t i = 0; i < self->len; i++) {
        unsigned char c = (unsigned char)self->data[i];
        if (!deleted[c]) {
            *out++ = (char)(map != nullptr ? map[c] : c);
        }
    }
    return result;
}

TalObject *_TalBytes_MakeTrans(TalObject *frm, TalObject *to) {
    TalBufferScope f, t;
    if (f.get(frm) < 0 || t.get(to) < 0) {
        return nullptr;
    }
    // The two arguments are read in pairs, so unequal lengths would leave bytes without a partner.
    if (f.len() != t.len()) {
        TalErr_SetString(TalExc_ValueError, "maketrans arguments must have same length");
        return nullptr;
    }
    TalObject *result = TalBytes_FromStringAndSize(nullptr, 256);
    if (result == nullptr) {
        return nullptr;
    }
    unsigned char *p = (unsigned char *)TalBytes_AS_STRING(result);
    // Starts from the identity so that bytes not named in frm map to themselves. The pairs are
    // then applied in order and the last one wins for a repeated byte: b"aa" to b"xy" maps 'a' to
    // 'y'.
    for (int c = 0; c < 256; c++) {
        p[c] = (unsigned char)c;
    }
    for (Tal_ssize_t i = 0; i < f.len(); i++) {
        p[(unsigned char)f.data()[i]] = (unsigned char)t.data()[i];
    }
    return result;
}

TalObject *_TalBytes_MakeTransMethod(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("maketrans", nargs, 2, 2)) {
        return nullptr;
    }
    return _TalBytes_MakeTrans(args[0], args[1]);
}

TalObject *_TalBytesMethod_replace(const TalBytesSelf *self, TalObject *const *args, Tal_ssize_t nargs,
                                   TalObject *) {
    if (!_TalArg_CheckPositional("replace", nargs, 2, 3)) {
        return nullptr;
    }
    TalBufferScope oldb, newb;
    if (oldb.get(args[0]) < 0 || newb.get(args[1]) < 0) {
        return nullptr;
    }
    Tal_ssize_t maxcount = -1;
    if (nargs == 3 && tb_ssize_arg(args[2], &maxcount) < 0) {
        return nullptr;
    }
    if (maxcount < 0) {
        maxcount = TAL_SSIZE_T_MAX;
    }
    const char *from = oldb.data(), *to = newb.data();
    Tal_ssize_t from_len = oldb.len(), to_len = newb.len();
    // Cases where the output must equal the input: no replacements allowed, nothing replaced by
    // nothing, or old and new alike. Taking out the two-empties case leaves delta greater than 0
    // whenever from is empty. The lengths are compared before memcmp() so that it reads within
    // both buffers.
    if (maxcount == 0 || (from_len == 0 && to_len == 0) ||
        (from_len == to_len && memcmp(from, to, (size_t)from_len) == 0)) {
        return tb_copy(self);
    }
    // The number of replacements is settled before anything is written, which gives the exact size
    // of the result and lets the copy loops run a known number of times.
    Tal_ssize_t count = tb_count_in(self->data, self->len, from, from_len, maxcount);
    if (count == 0) {
        return tb_copy(self);
    }
    /* result length = len + count * (to_len - from_len), checked */
    Tal_ssize_t delta = to_len - from_len, result_len = self->len;
    if (delta > 0) {
        // Dividing avoids an overflow in count * delta itself. When the result shrinks no check is
        // needed, since the matches do not overlap and count * from_len is at most len.
        if (count > (TAL_SSIZE_T_MAX - self->len) / delta) {
            TalErr_SetString(TalExc_OverflowError, "replace bytes are too long");
            return nullptr;
        }
        result_len += count * delta;
    } else {
        result_len -= count * (-delta);
    }
    char *out;
    TalObject *result = tb_new(self, result_len, &out);
    if (result == nullptr) {
        return nullptr;
    }
    const char *s = self->data, *end = self->data + self->len;
    if (from_len == 0) {
        /* Insert `to` before every byte, count times. */
        memcpy(out, to, (size_t)to_len);
        out += to_len;
        // The first insertion was made above, so the loop adds count - 1 more, each after one
        // copied byte. b"abc" with b"-" has count 4 and gives b"-a-b-c-"; limited to 2 it gives
        // b"-a-bc", the tail being copied after the loop.
        for (Tal_ssize_t k = 1; k < count; k++) {
            *out++ = *s++;
            memcpy(out, to, (size_t)to_len);
            out += to_len;
        }
        memcpy(out, s, (size_t)(end - s));
        return result;
    }
    for (Tal_ssize_t k = 0; k < count; k++) {
        // Repeats the left-to-right search of tb_count_in(), so it finds a match in each of the
        // count rounds and pos needs no test. The offset passed is 0 because pos is used relative
        // to s, which moves on with each match.
        Tal_ssize_t pos = _TalBytes_Find(s, end - s, from, from_len, 0);
        memcpy(out, s, (size_t)pos);
        out += pos;
        memcpy(out, to, (size_t)to_len);
        out += to_len;
        s += pos + from_len;
    }
    memcpy(out, s, (size_t)(end - s));
    return result;
}

/* ---- hex, fromhex, decode --------------------------------------------- */

static const char *const tb_hex_keywords[] = {"sep", "bytes_per_sep", nullptr};
static _TalArg_Parser tb_hex_parser = {.keywords = tb_hex_keywords, .fname = "hex"};

TalObject *_TalBytesMethod_hex(const TalBytesSelf *self, TalObject *const *args, Tal_ssize_t nargs,
                               TalObject *kwnames) {
    TalObject *argv[2];
    if (_TalBytes_ParseArgs(args, nargs, kwnames, &tb_hex_parser, 0, 2, argv, 2) < 0) {
        return nullptr;
    }
    // The default puts a separator between every two bytes; argv[0] stays null if no separator was
    // given. The formatting itself is left to _Tal_strhex_with_sep().
    int bytes_per_sep = 1;
    if (argv[1] != nullptr) {
        bytes_per_sep = TalLong_AsInt(argv[1]);
        if (bytes_per_sep == -1 && TalErr_Occurred()) {
            return nullptr;
        }
    }
    return _Tal_strhex_with_sep(self->data, self->len, argv[0], bytes_per_sep);
}

// Takes a full code point and not a byte, so characters beyond ASCII are rejected by the
// comparisons instead of being cut down to a byte that might look like a digit.
static int tb_hexdigit(Tal_UCS4 c) {
    if (c >= '0' && c <= '9') return (int)(c - '0');
    if (c >= 'a' && c <= 'f') return (int)(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return (int)(c - 'A' + 10);
    return -1;
}

/* Decodes pairs of hex digits separated by optional ASCII whitespace;
   `at(i)` reads character i. */
template <typename At> static TalObject *tb_fromhex(const TalBytesKind *kind, Tal_ssize_t len, At at) {
    // Two digits make one byte, so len / 2 is the most the input can produce. Whitespace only
    // lowers the number, and the surplus is cut off at the end.
    TalObject *result = kind->make(nullptr, len / 2);
    if (result == nullptr) {
        return nullptr;
    }
    char *out = kind->data(result), *start = out;
    Tal_ssize_t i = 0;
    while (i < len) {
        Tal_UCS4 c = at(i);
        // The range test must come before the cast: U+0120 cut down to a byte would be 0x20 and
        // pass for a space.
        if (c < 128 && tb_isspace((unsigned char)c)) {
            i++;
            continue;
        }
        int top = tb_hexdigit(c);
        if (top < 0) {
            TalErr_Format(TalExc_ValueError, "non-hexadecimal number found in fromhex() arg at position %zd", i);
            Tal_DECREF(result);
            return nullptr;
        }
        i++;
        // The second digit must follow the first directly, as whitespace is skipped only between
        // pairs. "a b" fails at position 1, while a lone digit at the very end gets the message
        // about an even number of digits.
        int bot = i < len ? tb_hexdigit(at(i)) : -1;
        if (bot < 0) {
            if (i >= len) {
                TalErr_SetString(TalExc_ValueError,
                                 "fromhex() arg must contain an even number of hexadecimal digits");
            } else {
                TalErr_Format(TalExc_ValueError, "non-hexadecimal number found in fromhex() arg at position %zd",
                              i);
            }
            Tal_DECREF(result);
            return nullptr;
        }
        i++;
        *out++ = (char)((top << 4) | bot);
    }
    Tal_ssize_t n = out - start;
    // No resizing is needed if the block is full, which includes some inputs with whitespace: "ab
    // cd" has length 5, allocates 2 bytes and fills both. "ab cd ef" has length 8, allocates 4 and
    // uses 3.
    if (n == len / 2) {
        return result;
    }
    if (kind == &_TalBytes_Kind) {
        // The bytes resizer gets the address of result and may put a different object there, so
        // out and start must not be used after this point.
        if (_TalBytes_Resize(&result, n) < 0) {
            return nullptr;
        }
    } else if (TalByteArray_Resize(result, n) < 0) {
        Tal_CLEAR(result);
    }
    return result;
}

TalObject *_TalBytes_FromHex(TalObject *string, const TalBytesKind *kind) {
    if (TalUnicode_Check(string)) {
        int ukind = TalUnicode_KIND(string);
        const void *data = TalUnicode_DATA(string);
        // The characters are read through the string's own storage width, so no temporary copy is
        // made. The lambda holds only a pointer into the string, which the caller must keep alive
        // during the call.
        return tb_fromhex(kind, TalUnicode_GET_LENGTH(string),
                          [=](Tal_ssize_t i) { return TalUnicode_READ(ukind, data, i); });
    }
    TalBufferScope buf;
    if (buf.get(string) < 0) {
        // The buffer error would speak only of bytes-like objects; it is replaced because str is
        // accepted here as well.
        TalErr_Clear();
        TalErr_Format(TalExc_TypeError, "fromhex() argument must be str or bytes-like, not %.100s",
                      Tal_TYPE(string)->tp_name);
        return nullptr;
    }
    const unsigned char *p = (const unsigned char *)buf.data();
    return tb_fromhex(kind, buf.len(), [=](Tal_ssize_t i) { return (Tal_UCS4)p[i]; });
}

static const char *const tb_decode_keywords[] = {"encoding", "errors", nullptr};
static _TalArg_Parser tb_decode_parser = {.keywords = tb_decode_keywords, .fname = "decode"};

/* The UTF-8 text of a str argument, refusing other types and NUL. */
static const char *tb_str_arg(const char *fname, const char *argname, TalObject *arg) {
    if (!TalUnicode_Check(arg)) {
        _TalArg_BadArgument(fname, argname, "str", arg);
        return nullptr;
    }
    Tal_ssize_t size;
    const char *text = TalUnicode_AsUTF8AndSize(arg, &size);
    if (text == nullptr) {
        return nullptr;
    }
    // The text is passed on as a C string, which would end at the first NUL. Comparing the lengths
    // catches "utf-8\0x", which would otherwise be taken for "utf-8".
    if ((Tal_ssize_t)strlen(text) != size) {
        TalErr_SetString(TalExc_ValueError, "embedded null character");
        return nullptr;
    }
    return text;
}

TalObject *_TalBytesMethod_decode(const TalBytesSelf *self, TalObject *const *args, Tal_ssize_t nargs,
                                  TalObject *kwnames) {
    TalObject *argv[2];
    if (_TalBytes_ParseArgs(args, nargs, kwnames, &tb_decode_parser, 0, 2, argv, 2) < 0) {
        return nullptr;
    }
    const char *encoding = "utf-8", *errors = "strict";
    // The default stays in force if the argument is missing. An explicit None is not treated as
    // missing: it reaches tb_str_arg() and is refused as not being a str.
    if (argv[0] != nullptr && (encoding = tb_str_arg("decode", "argument 'encoding'", argv[0])) == nullptr) {
        return nullptr;
    }
    if (argv[1] != nullptr && (errors = tb_str_arg("decode", "argument 'errors'", argv[1])) == nullptr) {
        return nullptr;
    }
    return TalUnicode_Decode(self->data, self->len, encoding, errors);
}

/* ---- helpers of both kinds' slots -------------------------------------- */

TalObject *_TalBytes_ReprData(const char *data, Tal_ssize_t len, int smartquotes, const char *prefix,
                              const char *suffix) {
    Tal_ssize_t prefix_len = (Tal_ssize_t)strlen(prefix), suffix_len = (Tal_ssize_t)strlen(suffix);
    bool has_single = memchr(data, '\'', (size_t)len) != nullptr;
    bool has_double = memchr(data, '"', (size_t)len) != nullptr;
    // Double quotes are chosen only if that avoids escaping, that is, if the data has single
    // quotes and no double ones. With both present single quotes are used and the inner ones are
    // escaped.
    char quote = (smartquotes && has_single && !has_double) ? '"' : '\'';
    // The 3 stands for the letter b and the two quotes. The loop adds what each byte takes up when
    // printed: the bytes 'a', newline and 0xff add 1, 2 and 4, for 10 characters without prefix
    // and suffix.
    Tal_ssize_t n = prefix_len + suffix_len + 3;
    for (Tal_ssize_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)data[i];
        Tal_ssize_t incr = 1;
        if (c == quote || c == '\\' || c == '\t' || c == '\n' || c == '\r') {
            incr = 2;
        } else if (c < ' ' || c >= 0x7f) {
            incr = 4;
        }
        if (n > TAL_SSIZE_T_MAX - incr) {
            TalErr_SetString(TalExc_OverflowError, "bytes object is too large to make repr");
            return nullptr;
        }
        n += incr;
    }
    // The output is pure ASCII, so a maximum character of 127 gives one byte per character and the
    // text can be written through a char pointer.
    TalObject *result = TalUnicode_New(n, 127);
    if (result == nullptr) {
        return nullptr;
    }
    char *p = (char *)TalUnicode_1BYTE_DATA(result);
    memcpy(p, prefix, (size_t)prefix_len);
    p += prefix_len;
    *p++ = 'b';
    *p++ = quote;
    // Must sort the bytes into the same classes as the counting loop above, since n was computed
    // from them. An escape added to one loop has to be added to the other with the matching width.
    for (Tal_ssize_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)data[i];
        if (c == quote || c == '\\') {
            *p++ = '\\';
            *p++ = (char)c;
        } else if (c == '\t') {
            *p++ = '\\', *p++ = 't';
        } else if (c == '\n') {
            *p++ = '\\', *p++ = 'n';
        } else if (c == '\r') {
            *p++ = '\\', *p++ = 'r';
        } else if (c < ' ' || c >= 0x7f) {
            *p++ = '\\';
            *p++ = 'x';
            *p++ = Tal_hexdigits[(c & 0xf0) >> 4];
            *p++ = Tal_hexdigits[c & 0xf];
        } else {
            *p++ = (char)c;
        }
    }
    *p++ = quote;
    memcpy(p, suffix, (size_t)suffix_len);
    return result;
}

int _TalBytes_Contains(const char *data, Tal_ssize_t len, TalObject *x) {
    // An integer asks for one byte value and raises ValueError outside 0..255; anything else must
    // offer a buffer and is looked for as a run of bytes. The result is 1, 0, or -1 with an
    // exception.
    if (TalIndex_Check(x)) {
        int v = _TalBytes_ByteValue(x);
        if (v < 0) {
            return -1;
        }
        return memchr(data, v, (size_t)len) != nullptr;
    }
    TalBufferScope sub;
    if (sub.get(x) < 0) {
        return -1;
    }
    return _TalBytes_Find(data, len, sub.data(), sub.len(), 0) >= 0;
}

TalObject *_TalBytes_CompareData(const char *a, Tal_ssize_t alen, const char *b, Tal_ssize_t blen, int op) {
    // Data of different lengths cannot be equal, so these two operators are answered without
    // looking at the bytes.
    if ((op == Tal_EQ || op == Tal_NE) && alen != blen) {
        return Tal_NewRef(op == Tal_EQ ? Tal_False : Tal_True);
    }
    int c = memcmp(a, b, (size_t)Tal_MIN(alen, blen));
    // If the common part agrees, the shorter data sorts first: b"ab" against b"abc" gives c = -1,
    // so "less than" is true. memcmp() compares as unsigned bytes, so 0x80 sorts after 0x7f.
    if (c == 0) {
        c = alen < blen ? -1 : (alen > blen ? 1 : 0);
    }
    bool r;
    switch (op) {
    case Tal_LT:
        r = c < 0;
        break;
    case Tal_LE:
        r = c <= 0;
        break;
    case Tal_EQ:
        r = c == 0;
        break;
    case Tal_NE:
        r = c != 0;
        break;
    case Tal_GT:
        r = c > 0;
        break;
    // Stands for "greater or equal", the one comparison without a case of its own. Having it as
    // the default also ensures that r is set on every path.
    default:
        r = c >= 0;
        break;
    }
    return TalBool_FromLong(r);
}
