/* _pickle: the unpickler's opcode loop and the handlers of plain data.

   load_loop reads one opcode byte at a time and dispatches on it; the
   handlers here build atoms, strings, bytes and containers, and work the
   marks, the memo, frames and out-of-band buffers. Handlers that import
   names, call code or apply state live in reader_construct.cpp. Every
   declared length of in-memory input is checked against what remains
   before an object of that size is allocated. Part of the _pickle module
   (Modules/cmake/_pickle.cmake). */
#include "pickle_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Builds an unsigned value from little-endian bytes by starting at the highest byte and shifting
// down. Bytes 01 02 with width 2 give 0x02 first, then 0x0201 = 513. The cast to unsigned char
// keeps bytes from 0x80 up from sign-extending. Callers that need a signed length cast the result
// themselves.
uint64_t up_le(const char *p, int width) {
    uint64_t value = 0;
    for (int i = width - 1; i >= 0; i--) {
        value = (value << 8) | static_cast<unsigned char>(p[i]);
    }
    return value;
}

// Lets a handler push the result of a constructor call directly: a null obj means the call failed
// with its exception already set, so only -1 is passed on. The caller's reference goes to the
// stack, and handlers do not release obj afterwards.
int up_push(PickleState *st, UnpicklerObject *u, TalObject *obj) {
    if (obj == nullptr) {
        return -1;
    }
    return pdata_push(st, u->stack, obj);
}

int up_truncated(PickleState *st) {
    TalErr_SetString(st->UnpicklingError, "pickle data was truncated");
    return -1;
}

/* Reads a text line argument; lines under 2 bytes are truncated data. */
Tal_ssize_t up_arg_line(PickleState *st, UnpicklerObject *u, char **line) {
    Tal_ssize_t len = up_read_line(st, u, line);
    if (len < 0) {
        return -1;
    }
    // Two bytes are the least a real argument takes: one character and the newline. The check also
    // makes line[len - 2] a valid index for callers such as up_load_long_text.
    if (len < 2) {
        return up_truncated(st);
    }
    return len;
}

/* ---- atoms ------------------------------------------------------------ */

int up_load_int_text(PickleState *st, UnpicklerObject *u) {
    char *line;
    Tal_ssize_t len = up_arg_line(st, u, &line);
    if (len < 0) {
        return -1;
    }
    errno = 0;
    char *end = nullptr;
    long value = strtol(line, &end, 10);
    // Either the value does not fit a long (errno is set) or strtol stopped before the end of the
    // line. Both cases are parsed again with arbitrary precision, so a large number still loads
    // and only text that fails there too becomes a ValueError.
    if (errno != 0 || (*end != '\n' && *end != '\0')) {
        TalObject *big = TalLong_FromString(line, nullptr, 10);
        if (big == nullptr) {
            TalErr_SetString(TalExc_ValueError, "could not convert string to int");
            return -1;
        }
        return up_push(st, u, big);
    }
    // Booleans share this opcode and are told apart by their two-digit spelling. "01\n" has length
    // 3 and gives True, "00\n" gives False, while "1\n" has length 2 and stays the integer 1.
    if (len == 3 && (value == 0 || value == 1)) {
        return up_push(st, u, TalBool_FromLong(value));
    }
    return up_push(st, u, TalLong_FromLong(value));
}

int up_load_long_text(PickleState *st, UnpicklerObject *u) {
    char *line;
    Tal_ssize_t len = up_arg_line(st, u, &line);
    if (len < 0) {
        return -1;
    }
    // The last character before the newline may be an L suffix, which the decimal parser must not
    // see. Overwriting it with a terminator ends the number there: "12L\n" is parsed as "12".
    if (line[len - 2] == 'L') {
        line[len - 2] = '\0';
    }
    return up_push(st, u, TalLong_FromString(line, nullptr, 10));
}

int up_load_int_binary(PickleState *st, UnpicklerObject *u, int width) {
    const char *p = up_read_exact(st, u, width);
    if (p == nullptr) {
        return -1;
    }
    uint64_t raw = up_le(p, width);
    // Only the 4-byte form is signed, so FF FF FF FF gives -1. The 1- and 2-byte forms are
    // unsigned, and FF FF with width 2 gives 65535.
    long value = width == 4 ? static_cast<long>(static_cast<int32_t>(raw)) : static_cast<long>(raw);
    return up_push(st, u, TalLong_FromLong(value));
}

// Reads a byte count of the given width, then that many bytes of a little-endian two's complement
// integer. One byte FF therefore means -1, while the two bytes FF 00 mean 255.
int up_load_long_binary(PickleState *st, UnpicklerObject *u, int width) {
    const char *p = up_read_exact(st, u, width);
    if (p == nullptr) {
        return -1;
    }
    // The 1-byte count is unsigned (0 to 255), but the 4-byte count is signed, so only that form
    // can turn out negative and be rejected below.
    int64_t size = width == 1 ? static_cast<int64_t>(static_cast<unsigned char>(p[0]))
                              : static_cast<int64_t>(static_cast<int32_t>(up_le(p, 4)));
    if (size < 0) {
        TalErr_SetString(st->UnpicklingError, "LONG pickle has negative byte count");
        return -1;
    }
    // An integer without bytes is the encoding of zero, so no further input is read for it.
    if (size == 0) {
        return up_push(st, u, TalLong_FromLong(0));
    }
    if (up_check_available(st, u, static_cast<uint64_t>(size)) < 0) {
        return -1;
    }
    // This reuses p: the count has already been decoded from the old pointer, which is not used
    // again after this read.
    p = up_read_exact(st, u, static_cast<Tal_ssize_t>(size));
    if (p == nullptr) {
        return -1;
    }
    return up_push(
        st, u,
        _TalLong_FromByteArray(reinterpret_cast<const unsigned char *>(p), static_cast<size_t>(size), 1, 1));
}

int up_load_float_text(PickleState *st, UnpicklerObject *u) {
    char *line;
    if (up_arg_line(st, u, &line) < 0) {
        return -1;
    }
    char *end = nullptr;
    double value = TalOS_string_to_double(line, &end, TalExc_OverflowError);
    // -1.0 is also a legitimate value, so only a pending exception marks a failure. An
    // OverflowError is returned as it is; a ValueError is replaced by the message below.
    if (value == -1.0 && TalErr_Occurred()) {
        if (!TalErr_ExceptionMatches(TalExc_ValueError)) {
            return -1;
        }
        /* Nothing parsed at all: the same text as a partial parse. */
        TalErr_Clear();
        end = line;
    }
    // The number must reach the end of the line. "1.5\n" stops at the newline and is accepted,
    // "1.5x\n" stops at the x and is rejected, and end == line covers text with no number in it.
    if (end == line || (*end != '\0' && *end != '\n')) {
        TalErr_SetString(TalExc_ValueError, "could not convert string to float");
        return -1;
    }
    return up_push(st, u, TalFloat_FromDouble(value));
}

int up_load_float_be8(PickleState *st, UnpicklerObject *u) {
    const char *p = up_read_exact(st, u, 8);
    if (p == nullptr) {
        return -1;
    }
    // The 0 selects big-endian order, unlike the integer and length arguments, which up_le reads
    // as little-endian.
    double value = TalFloat_Unpack8(p, 0);
    if (value == -1.0 && TalErr_Occurred()) {
        return -1;
    }
    return up_push(st, u, TalFloat_FromDouble(value));
}

/* ---- strings and bytes ---------------------------------------------- */

/* An 8-bit string of the older dialect: bytes, or decoded text. */
TalObject *up_decode_8bit(UnpicklerObject *u, const char *data, Tal_ssize_t len) {
    if (strcmp(u->encoding, "bytes") == 0) {
        return TalBytes_FromStringAndSize(data, len);
    }
    return TalUnicode_Decode(data, len, u->encoding, u->errors);
}

int up_load_string(PickleState *st, UnpicklerObject *u) {
    char *line;
    // Calls up_read_line rather than up_arg_line so that a line that is too short gets the quoting
    // error below instead of the truncation error.
    Tal_ssize_t len = up_read_line(st, u, &line);
    if (len < 0) {
        return -1;
    }
    len--; /* the newline */
    // Needs an opening and a closing quote of the same kind. The length test comes first, so
    // line[len - 1] is not read on an empty line and a single quote character cannot serve as both
    // ends.
    if (len < 2 || line[0] != line[len - 1] || (line[0] != '\'' && line[0] != '"')) {
        TalErr_SetString(st->UnpicklingError, "the STRING opcode argument must be quoted");
        return -1;
    }
    // Decodes the escapes between the quotes. For 'ab' and its newline, len was 5 and is now 4, so
    // decoding starts at offset 1 and covers 2 bytes.
    TalObject *raw = TalBytes_DecodeEscape(line + 1, len - 2, nullptr, 0, nullptr);
    if (raw == nullptr) {
        return -1;
    }
    // With the encoding "bytes" the unescaped bytes are the result, and the reference to raw moves
    // to the stack. Otherwise raw is only an intermediate and is released before the text is
    // pushed, whether or not decoding worked.
    if (strcmp(u->encoding, "bytes") == 0) {
        return up_push(st, u, raw);
    }
    TalObject *text = TalUnicode_FromEncodedObject(raw, u->encoding, u->errors);
    Tal_DECREF(raw);
    return up_push(st, u, text);
}

int up_load_binstring(PickleState *st, UnpicklerObject *u, int width) {
    const char *p = up_read_exact(st, u, width);
    if (p == nullptr) {
        return -1;
    }
    // As with LONG, the 4-byte length is signed and the 1-byte length is not. A length of zero is
    // valid here and produces an empty string.
    int64_t size = width == 1 ? static_cast<int64_t>(static_cast<unsigned char>(p[0]))
                              : static_cast<int64_t>(static_cast<int32_t>(up_le(p, 4)));
    if (size < 0) {
        TalErr_SetString(st->UnpicklingError, "BINSTRING pickle has negative byte count");
        return -1;
    }
    if (up_check_available(st, u, static_cast<uint64_t>(size)) < 0) {
        return -1;
    }
    p = up_read_exact(st, u, static_cast<Tal_ssize_t>(size));
    if (p == nullptr) {
        return -1;
    }
    return up_push(st, u, up_decode_8bit(u, p, static_cast<Tal_ssize_t>(size)));
}

int up_load_unicode_text(PickleState *st, UnpicklerObject *u) {
    char *line;
    Tal_ssize_t len = up_read_line(st, u, &line);
    if (len < 0) {
        return -1;
    }
    // An empty argument is allowed: a line holding just the newline has length 1 and decodes to an
    // empty string. Only a line without a single byte counts as truncated.
    if (len < 1) {
        return up_truncated(st);
    }
    return up_push(st, u, TalUnicode_DecodeRawUnicodeEscape(line, len - 1, nullptr));
}

/* Reads the length of a counted argument; an 8-byte length with its top
   bit set raises OverflowError naming the opcode. */
int up_read_count(PickleState *st, UnpicklerObject *u, int width, const char *opname, Tal_ssize_t *out) {
    const char *p = up_read_exact(st, u, width);
    if (p == nullptr) {
        return -1;
    }
    // Counts are unsigned here, so FF FF FF FF means 4294967295 bytes, whereas BINSTRING would
    // read it as -1. The range check must come before the cast to Tal_ssize_t, which could
    // otherwise turn a large count negative.
    uint64_t size = up_le(p, width);
    if (size > static_cast<uint64_t>(TAL_SSIZE_T_MAX)) {
        TalErr_Format(TalExc_OverflowError, "%s exceeds system's maximum size of %zd bytes", opname,
                      TAL_SSIZE_T_MAX);
        return -1;
    }
    if (up_check_available(st, u, size) < 0) {
        return -1;
    }
    *out = static_cast<Tal_ssize_t>(size);
    return 0;
}

int up_load_binunicode(PickleState *st, UnpicklerObject *u, int width) {
    Tal_ssize_t size;
    if (up_read_count(st, u, width, "BINUNICODE", &size) < 0) {
        return -1;
    }
    const char *p = up_read_exact(st, u, size);
    if (p == nullptr) {
        return -1;
    }
    // The surrogatepass handler accepts encoded lone surrogates, which strict UTF-8 decoding would
    // refuse although a text object can contain them.
    return up_push(st, u, TalUnicode_DecodeUTF8(p, size, "surrogatepass"));
}

int up_load_binbytes(PickleState *st, UnpicklerObject *u, int width) {
    Tal_ssize_t size;
    if (up_read_count(st, u, width, "BINBYTES", &size) < 0) {
        return -1;
    }
    // Allocates the object with unset contents and reads the input straight into it, which avoids
    // a second copy of large data. Until the read succeeds the object is held only here, so a
    // failed read just drops it.
    TalObject *bytes = TalBytes_FromStringAndSize(nullptr, size);
    if (bytes == nullptr) {
        return -1;
    }
    if (up_read_into(st, u, TalBytes_AS_STRING(bytes), size) < 0) {
        Tal_DECREF(bytes);
        return -1;
    }
    return up_push(st, u, bytes);
}

int up_load_bytearray8(PickleState *st, UnpicklerObject *u) {
    Tal_ssize_t size;
    if (up_read_count(st, u, 8, "BYTEARRAY8", &size) < 0) {
        return -1;
    }
    TalObject *array = TalByteArray_FromStringAndSize(nullptr, size);
    if (array == nullptr) {
        return -1;
    }
    if (up_read_into(st, u, TalByteArray_AS_STRING(array), size) < 0) {
        Tal_DECREF(array);
        return -1;
    }
    return up_push(st, u, array);
}

/* ---- containers ------------------------------------------------------- */

int up_load_counted_tuple(PickleState *st, UnpicklerObject *u, Tal_ssize_t n) {
    PdataObject *s = u->stack;
    // The tuple may not reach below floor, where items belong to an enclosing mark. With floor 3
    // and size 4, n = 2 would start at 2 and is refused; with size 5 it starts at 3 and takes
    // items 3 and 4. n = 0 takes nothing and pushes an empty tuple.
    if (Tal_SIZE(s) < n || Tal_SIZE(s) - n < s->floor) {
        return pdata_underflow(st, s);
    }
    return up_push(st, u, pdata_pop_tuple(st, s, Tal_SIZE(s) - n));
}

int up_load_tuple_marked(PickleState *st, UnpicklerObject *u) {
    Tal_ssize_t mark = up_pop_mark(st, u);
    if (mark < 0) {
        return -1;
    }
    // The mark is the stack size at the time it was set, so the difference is the item count: mark
    // 2 and size 5 make a tuple of 3.
    return up_load_counted_tuple(st, u, Tal_SIZE(u->stack) - mark);
}

int up_load_list_marked(PickleState *st, UnpicklerObject *u) {
    Tal_ssize_t mark = up_pop_mark(st, u);
    if (mark < 0) {
        return -1;
    }
    return up_push(st, u, pdata_pop_list(st, u->stack, mark));
}

int up_load_dict(PickleState *st, UnpicklerObject *u) {
    Tal_ssize_t mark = up_pop_mark(st, u);
    if (mark < 0) {
        return -1;
    }
    PdataObject *s = u->stack;
    Tal_ssize_t end = Tal_SIZE(s);
    // Items above the mark alternate key and value. An error here or in the loop leaves them on
    // the stack, where the next up_load_loop clears them.
    if ((end - mark) % 2 != 0) {
        TalErr_SetString(st->UnpicklingError, "odd number of items for DICT");
        return -1;
    }
    TalObject *dict = _TalDict_NewPresized((end - mark) / 2);
    if (dict == nullptr) {
        return -1;
    }
    // i points at the value and i - 1 at its key. With mark 4 and end 8 the pairs are (4, 5) and
    // (6, 7). Pairs are stored in stream order, so a repeated key ends with its last value.
    for (Tal_ssize_t i = mark + 1; i < end; i += 2) {
        if (TalDict_SetItem(dict, s->items[i - 1], s->items[i]) < 0) {
            Tal_DECREF(dict);
            return -1;
        }
    }
    // The dict holds its own references by now, so the stack's references are dropped before the
    // dict is pushed in their place.
    pdata_clear(s, mark);
    return up_push(st, u, dict);
}

int up_load_frozenset(PickleState *st, UnpicklerObject *u) {
    Tal_ssize_t mark = up_pop_mark(st, u);
    if (mark < 0) {
        return -1;
    }
    // The items pass through a temporary tuple because the frozenset is built from an iterable in
    // one step. The tuple is released even if that fails, and up_push handles the null set.
    TalObject *items = pdata_pop_tuple(st, u->stack, mark);
    if (items == nullptr) {
        return -1;
    }
    TalObject *set = TalFrozenSet_New(items);
    Tal_DECREF(items);
    return up_push(st, u, set);
}

/* Passes the items from x on, one by one, to target.name(item); on a
   failure the items not yet passed are released. The stack ends at x. */
int up_call_each(PdataObject *s, Tal_ssize_t x, TalObject *target, const char *name) {
    TalObject *method = TalObject_GetAttrString(target, name);
    if (method == nullptr) {
        pdata_clear(s, x);
        return -1;
    }
    Tal_ssize_t end = Tal_SIZE(s);
    int rc = 0;
    for (Tal_ssize_t i = x; i < end; i++) {
        TalObject *item = s->items[i];
        // The slot is emptied before the call so that the reference belongs to this loop alone.
        // After a failure the loop keeps running without calling the method, just to release the
        // remaining items.
        s->items[i] = nullptr;
        if (rc == 0) {
            TalObject *result = TalObject_CallOneArg(method, item);
            if (result == nullptr) {
                rc = -1;
            } else {
                Tal_DECREF(result);
            }
        }
        Tal_DECREF(item);
    }
    Tal_SET_SIZE(s, x);
    Tal_DECREF(method);
    return rc;
}

// Adds the items from index x upward to the container at x - 1, which stays on the stack as the
// result. The single-item opcode passes size - 1 for x, the marked one passes the popped mark.
int up_do_append(PickleState *st, UnpicklerObject *u, Tal_ssize_t x) {
    PdataObject *s = u->stack;
    // x must leave room for the target above floor. One lone item with floor 0 gives x = 0, which
    // has no target below it and is an underflow.
    if (x > Tal_SIZE(s) || x <= s->floor) {
        return pdata_underflow(st, s);
    }
    if (x == Tal_SIZE(s)) {
        return 0;
    }
    TalObject *target = s->items[x - 1];
    if (TalList_CheckExact(target)) {
        TalObject *items = pdata_pop_list(st, s, x);
        if (items == nullptr) {
            return -1;
        }
        // Replacing the empty slice at the end of the list appends all the items at once. Just
        // exact lists take this path; a list subclass goes through its own extend or append.
        int rc = TalList_SetSlice(target, TalList_GET_SIZE(target), TalList_GET_SIZE(target), items);
        Tal_DECREF(items);
        return rc;
    }
    // A missing extend is not an error: the pointer stays null and the items go one at a time to
    // append instead.
    TalObject *extend = nullptr;
    if (TalObject_GetOptionalAttrString(target, "extend", &extend) < 0) {
        return -1;
    }
    if (extend != nullptr) {
        TalObject *items = pdata_pop_list(st, s, x);
        // If the items could not be popped, the call is skipped and result stays null, so both
        // failures share one exit after the references are released.
        TalObject *result = items != nullptr ? TalObject_CallOneArg(extend, items) : nullptr;
        Tal_XDECREF(items);
        Tal_DECREF(extend);
        if (result == nullptr) {
            return -1;
        }
        Tal_DECREF(result);
        return 0;
    }
    return up_call_each(s, x, target, "append");
}

int up_do_setitems(PickleState *st, UnpicklerObject *u, Tal_ssize_t x) {
    PdataObject *s = u->stack;
    if (x > Tal_SIZE(s) || x <= s->floor) {
        return pdata_underflow(st, s);
    }
    if (x == Tal_SIZE(s)) {
        return 0;
    }
    if ((Tal_SIZE(s) - x) % 2 != 0) {
        TalErr_SetString(st->UnpicklingError, "odd number of items for SETITEMS");
        return -1;
    }
    /* The hook may run any code: the target and each pair stay held
       across the call. */
    TalObject *target = Tal_NewRef(s->items[x - 1]);
    int rc = 0;
    // Visits pairs as in up_load_dict: x = 3 and size 7 give (3, 4) and (5, 6). The size is read
    // again on each pass because the call inside may run other code.
    for (Tal_ssize_t i = x + 1; i < Tal_SIZE(s); i += 2) {
        TalObject *key = Tal_NewRef(s->items[i - 1]);
        TalObject *value = Tal_NewRef(s->items[i]);
        rc = TalObject_SetItem(target, key, value);
        Tal_DECREF(key);
        Tal_DECREF(value);
        if (rc < 0) {
            break;
        }
    }
    // Runs after success and after a failed assignment alike, so the pairs are gone in both cases
    // and the target is left on top of the stack.
    pdata_clear(s, x);
    Tal_DECREF(target);
    return rc;
}

int up_load_set_add(PickleState *st, UnpicklerObject *u) {
    Tal_ssize_t mark = up_pop_mark(st, u);
    if (mark < 0) {
        return -1;
    }
    PdataObject *s = u->stack;
    if (mark > Tal_SIZE(s) || mark <= s->floor) {
        return pdata_underflow(st, s);
    }
    if (mark == Tal_SIZE(s)) {
        return 0;
    }
    TalObject *target = s->items[mark - 1];
    // A set is updated in one step from a tuple of the items; other targets need an add method,
    // called once for each item. Duplicates have no effect on a set.
    if (TalSet_Check(target)) {
        TalObject *items = pdata_pop_tuple(st, s, mark);
        if (items == nullptr) {
            return -1;
        }
        int rc = _TalSet_Update(target, items);
        Tal_DECREF(items);
        return rc;
    }
    return up_call_each(s, mark, target, "add");
}

/* ---- memo ------------------------------------------------------------- */

int up_memo_missing(PickleState *st, Tal_ssize_t index) {
    TalErr_Format(st->UnpicklingError, "Memo value not found at index %ld", static_cast<long>(index));
    return -1;
}

int up_push_memo(PickleState *st, UnpicklerObject *u, Tal_ssize_t index) {
    TalObject *obj = up_memo_fetch(u, static_cast<size_t>(index));
    if (obj == nullptr) {
        return up_memo_missing(st, index);
    }
    // The memo keeps its own reference, so the stack gets a new one. This is how one object can
    // appear at several places in the result.
    return pdata_push(st, u->stack, Tal_NewRef(obj));
}

/* The decimal memo index of GET_TEXT and PUT, or -1 with an exception. */
int up_text_index(PickleState *st, UnpicklerObject *u, Tal_ssize_t *index) {
    char *line;
    if (up_arg_line(st, u, &line) < 0) {
        return -1;
    }
    TalObject *value = TalLong_FromString(line, nullptr, 10);
    if (value == nullptr) {
        return -1;
    }
    *index = TalLong_AsSsize_t(value);
    Tal_DECREF(value);
    return *index == -1 && TalErr_Occurred() ? -1 : 0;
}

int up_load_get_text(PickleState *st, UnpicklerObject *u) {
    Tal_ssize_t index;
    if (up_text_index(st, u, &index) < 0) {
        return -1;
    }
    return up_push_memo(st, u, index);
}

int up_load_get_binary(PickleState *st, UnpicklerObject *u, int width) {
    const char *p = up_read_exact(st, u, width);
    if (p == nullptr) {
        return -1;
    }
    return up_push_memo(st, u, static_cast<Tal_ssize_t>(up_le(p, width)));
}

// Stores the top object in the memo without popping it. The stack must not be empty, since size -
// 1 is used as an index unchecked; the PUT and MEMO_APPEND handlers test against floor first.
int up_store_top(UnpicklerObject *u, size_t index) {
    PdataObject *s = u->stack;
    return up_memo_store(u, index, s->items[Tal_SIZE(s) - 1]);
}

int up_load_put_text(PickleState *st, UnpicklerObject *u) {
    char *line;
    if (up_arg_line(st, u, &line) < 0) {
        return -1;
    }
    if (Tal_SIZE(u->stack) <= u->stack->floor) {
        return pdata_underflow(st, u->stack);
    }
    TalObject *value = TalLong_FromString(line, nullptr, 10);
    if (value == nullptr) {
        return -1;
    }
    Tal_ssize_t index = TalLong_AsSsize_t(value);
    Tal_DECREF(value);
    // A negative index has two causes: a failed conversion, whose exception is kept, or a number
    // such as -3 in the stream, which has no exception yet and gets one here. The cast below
    // relies on index being non-negative.
    if (index < 0) {
        if (!TalErr_Occurred()) {
            TalErr_SetString(TalExc_ValueError, "negative PUT argument");
        }
        return -1;
    }
    return up_store_top(u, static_cast<size_t>(index));
}

int up_load_put_binary(PickleState *st, UnpicklerObject *u, int width) {
    const char *p = up_read_exact(st, u, width);
    if (p == nullptr) {
        return -1;
    }
    if (Tal_SIZE(u->stack) <= u->stack->floor) {
        return pdata_underflow(st, u->stack);
    }
    return up_store_top(u, static_cast<size_t>(up_le(p, width)));
}

int up_load_memo_append(PickleState *st, UnpicklerObject *u) {
    if (Tal_SIZE(u->stack) <= u->stack->floor) {
        return pdata_underflow(st, u->stack);
    }
    // No index is in the stream; the current memo_count serves as one. With entries 0 to 4 stored
    // and a count of 5, the object goes to slot 5.
    return up_store_top(u, u->memo_count);
}

/* ---- stack, protocol, frames, buffers ------------------------------- */

int up_load_discard(PickleState *st, UnpicklerObject *u) {
    PdataObject *s = u->stack;
    // When nothing was pushed since the last mark, this opcode removes the mark itself. With marks
    // 0 and 3 and size 3, mark 3 goes and floor falls back to 0. has_mark and floor must follow
    // mark_count, or later underflow checks would use a stale limit.
    if (u->mark_count > 0 && u->marks[u->mark_count - 1] == Tal_SIZE(s)) {
        u->mark_count--;
        s->has_mark = u->mark_count != 0;
        s->floor = u->mark_count > 0 ? u->marks[u->mark_count - 1] : 0;
        return 0;
    }
    if (Tal_SIZE(s) <= s->floor) {
        return pdata_underflow(st, s);
    }
    // The stack is shortened before the release, because dropping the last reference can run a
    // finaliser, which must not find the dying object still on the stack.
    Tal_SET_SIZE(s, Tal_SIZE(s) - 1);
    Tal_DECREF(s->items[Tal_SIZE(s)]);
    return 0;
}

int up_load_discard_mark(PickleState *st, UnpicklerObject *u) {
    Tal_ssize_t mark = up_pop_mark(st, u);
    if (mark < 0) {
        return -1;
    }
    pdata_clear(u->stack, mark);
    return 0;
}

int up_load_repeat_top(PickleState *st, UnpicklerObject *u) {
    PdataObject *s = u->stack;
    if (Tal_SIZE(s) <= s->floor) {
        return pdata_underflow(st, s);
    }
    return pdata_push(st, s, Tal_NewRef(s->items[Tal_SIZE(s) - 1]));
}

int up_load_protocol(PickleState *st, UnpicklerObject *u) {
    const char *p = up_read_exact(st, u, 1);
    if (p == nullptr) {
        return -1;
    }
    int protocol = static_cast<unsigned char>(p[0]);
    if (protocol > kPickleHighestProtocol) {
        TalErr_Format(TalExc_ValueError, "unsupported pickle protocol: %d", protocol);
        return -1;
    }
    u->protocol = protocol;
    return 0;
}

int up_load_frame(PickleState *st, UnpicklerObject *u) {
    const char *p = up_read_exact(st, u, 8);
    if (p == nullptr) {
        return -1;
    }
    uint64_t size = up_le(p, 8);
    if (size > static_cast<uint64_t>(TAL_SSIZE_T_MAX)) {
        TalErr_Format(TalExc_OverflowError, "FRAME length exceeds system's maximum of %zd bytes", TAL_SSIZE_T_MAX);
        return -1;
    }
    Tal_ssize_t n = static_cast<Tal_ssize_t>(size);
    // Makes sure the whole frame is in the input buffer, so the opcodes inside can be read from
    // memory. If enough bytes are already buffered, nothing is done.
    if (u->input_len - u->read_pos < n) {
        if (up_read_exact(st, u, n) == nullptr) {
            return -1;
        }
        // The read above moved past the frame's contents, which have not been interpreted yet.
        // Stepping back by n lets the loop continue with the first opcode inside the frame.
        u->read_pos -= n;
    }
    return 0;
}

int up_load_out_of_band(PickleState *st, UnpicklerObject *u) {
    if (u->buffers_iter == nullptr) {
        TalErr_SetString(st->UnpicklingError,
                         "pickle stream refers to out-of-band data but no *buffers* argument was given");
        return -1;
    }
    TalObject *buffer = TalIter_Next(u->buffers_iter);
    if (buffer == nullptr) {
        // A null result means either that the iterator is exhausted or that it raised. Its own
        // exception is kept, and only plain exhaustion gets the message here.
        if (!TalErr_Occurred()) {
            TalErr_SetString(st->UnpicklingError, "not enough out-of-band buffers");
        }
        return -1;
    }
    return pdata_push(st, u->stack, buffer);
}

int up_load_make_readonly(PickleState *st, UnpicklerObject *u) {
    PdataObject *s = u->stack;
    if (Tal_SIZE(s) <= s->floor) {
        return pdata_underflow(st, s);
    }
    TalObject *top = s->items[Tal_SIZE(s) - 1];
    TalObject *view = TalMemoryView_FromObject(top);
    if (view == nullptr) {
        return -1;
    }
    Tal_buffer *info = TalMemoryView_GET_BUFFER(view);
    // The object is already read-only, so it stays on the stack as it is and the temporary view is
    // dropped.
    if (info->readonly) {
        Tal_DECREF(view);
        return 0;
    }
    info->readonly = 1;
    // The read-only view takes the object's slot. The stack's reference to the object can then go,
    // because the memory view keeps the underlying object alive.
    s->items[Tal_SIZE(s) - 1] = view;
    Tal_DECREF(top);
    return 0;
}

int up_invalid_opcode(PickleState *st, unsigned char op) {
    // Printable ASCII is shown as a character. The quote and the backslash would be confusing
    // inside the quoted message, so they are shown in hex with the unprintable bytes: 0x27 appears
    // as \x27.
    if (op >= 0x20 && op <= 0x7E && op != '\'' && op != '\\') {
        TalErr_Format(st->UnpicklingError, "invalid load key, '%c'.", op);
    } else {
        TalErr_Format(st->UnpicklingError, "invalid load key, '\\x%02x'.", op);
    }
    return -1;
}

/* Runs the handler of one opcode; END is handled by the loop. */
int up_dispatch(PickleState *st, UnpicklerObject *u, unsigned char op) {
    PdataObject *s = u->stack;
    switch (op) {
    case OP_MARK:
        return up_push_mark(u);
    case OP_TUPLE_EMPTY:
        return up_load_counted_tuple(st, u, 0);
    case OP_TUPLE_OF1:
        return up_load_counted_tuple(st, u, 1);
    case OP_TUPLE_OF2:
        return up_load_counted_tuple(st, u, 2);
    case OP_TUPLE_OF3:
        return up_load_counted_tuple(st, u, 3);
    case OP_TUPLE_MARKED:
        return up_load_tuple_marked(st, u);
    case OP_DISCARD:
        return up_load_discard(st, u);
    case OP_DISCARD_MARK:
        return up_load_discard_mark(st, u);
    case OP_REPEAT_TOP:
        return up_load_repeat_top(st, u);
    case OP_PUSH_NONE:
        // The stack takes over a reference with each push, so even the shared constants need a new
        // one here; without it, clearing the stack would release references nobody took.
        return pdata_push(st, s, Tal_NewRef(Tal_None));
    case OP_BOOL_TRUE:
        return pdata_push(st, s, Tal_NewRef(Tal_True));
    case OP_BOOL_FALSE:
        return pdata_push(st, s, Tal_NewRef(Tal_False));
    case OP_INT_TEXT:
        return up_load_int_text(st, u);
    case OP_INT_U1:
        return up_load_int_binary(st, u, 1);
    case OP_INT_U2:
        return up_load_int_binary(st, u, 2);
    case OP_INT_LE4:
        return up_load_int_binary(st, u, 4);
    case OP_LONG:
        return up_load_long_text(st, u);
    case OP_LONG_LEN1:
        return up_load_long_binary(st, u, 1);
    case OP_LONG_LEN4:
        return up_load_long_binary(st, u, 4);
    case OP_FLOAT_TEXT:
        return up_load_float_text(st, u);
    case OP_FLOAT_BE8:
        return up_load_float_be8(st, u);
    case OP_STRING:
        return up_load_string(st, u);
    case OP_BINSTRING:
        return up_load_binstring(st, u, 4);
    case OP_BINSTRING_LEN1:
        return up_load_binstring(st, u, 1);
    case OP_UNICODE_TEXT:
        return up_load_unicode_text(st, u);
    case OP_BINUNICODE:
        return up_load_binunicode(st, u, 4);
    case OP_BINUNICODE_LEN1:
        return up_load_binunicode(st, u, 1);
    case OP_BINUNICODE_LEN8:
        return up_load_binunicode(st, u, 8);
    case OP_BINBYTES:
        return up_load_binbytes(st, u, 4);
    case OP_BINBYTES_LEN1:
        return up_load_binbytes(st, u, 1);
    case OP_BINBYTES_LEN8:
        return up_load_binbytes(st, u, 8);
    case OP_BYTEARRAY8:
        return up_load_bytearray8(st, u);
    case OP_LIST_EMPTY:
        return up_push(st, u, TalList_New(0));
    case OP_DICT_EMPTY:
        return up_push(st, u, TalDict_New());
    case OP_SET_EMPTY:
        return up_push(st, u, TalSet_New(nullptr));
    case OP_LIST_MARKED:
        return up_load_list_marked(st, u);
    case OP_DICT:
        return up_load_dict(st, u);
    case OP_FROZENSET_MARKED:
        return up_load_frozenset(st, u);
    case OP_LIST_ADD:
        // One item on top and its list below: x is the index of the item. If the stack is too
        // short, x falls to floor or below and up_do_append reports the underflow, so no check is
        // needed here.
        return up_do_append(st, u, Tal_SIZE(s) - 1);
    case OP_LIST_ADD_MARKED: {
        Tal_ssize_t mark = up_pop_mark(st, u);
        return mark < 0 ? -1 : up_do_append(st, u, mark);
    }
    case OP_DICT_SET:
        // The key is at size - 2 and the value at size - 1, so this is the marked form with
        // exactly one pair. A short stack is caught by the range check in up_do_setitems.
        return up_do_setitems(st, u, Tal_SIZE(s) - 2);
    case OP_SETITEMS: {
        Tal_ssize_t mark = up_pop_mark(st, u);
        return mark < 0 ? -1 : up_do_setitems(st, u, mark);
    }
    case OP_SET_ADD_MARKED:
        return up_load_set_add(st, u);
    case OP_GET_TEXT:
        return up_load_get_text(st, u);
    case OP_GET_U1:
        return up_load_get_binary(st, u, 1);
    case OP_LONG_BINGET:
        return up_load_get_binary(st, u, 4);
    case OP_PUT:
        return up_load_put_text(st, u);
    case OP_PUT_U1:
        return up_load_put_binary(st, u, 1);
    case OP_LONG_BINPUT:
        return up_load_put_binary(st, u, 4);
    case OP_MEMO_APPEND:
        return up_load_memo_append(st, u);
    case OP_PROTOCOL:
        return up_load_protocol(st, u);
    case OP_FRAME:
        return up_load_frame(st, u);
    case OP_OUT_OF_BAND:
        return up_load_out_of_band(st, u);
    case OP_MAKE_READONLY:
        return up_load_make_readonly(st, u);
    case OP_GLOBAL_TEXT:
        return up_load_global_text(st, u);
    case OP_STACK_GLOBAL:
        return up_load_stack_global(st, u);
    case OP_INSTANCE_TEXT:
        return up_load_instance_text(st, u);
    case OP_INSTANCE_MARKED:
        return up_load_instance_marked(st, u);
    case OP_APPLY:
        return up_load_apply(st, u);
    case OP_NEWOBJ:
        return up_load_newobj(st, u, 0);
    case OP_NEWOBJ_EX:
        return up_load_newobj(st, u, 1);
    case OP_SET_STATE:
        return up_load_set_state(st, u);
    case OP_EXT_U1:
        return up_load_extension(st, u, 1);
    case OP_EXT_U2:
        return up_load_extension(st, u, 2);
    case OP_EXT_I4:
        return up_load_extension(st, u, 4);
    case OP_PERSISTENT_TEXT:
        return up_load_persistent_text(st, u);
    case OP_PERSISTENT_OBJ:
        return up_load_persistent_obj(st, u);
    default:
        return up_invalid_opcode(st, op);
    }
}

}  // namespace

// Runs one pickle from the current read position to its END opcode and returns a new reference, or
// null with an exception set. Marks, stack and protocol start afresh on each call, but the memo is
// not touched here, so its entries carry over to the next load on the same unpickler.
TalObject *up_load_loop(PickleState *st, UnpicklerObject *u) {
    u->mark_count = 0;
    u->stack->has_mark = 0;
    u->stack->floor = 0;
    u->protocol = 0;
    // Drops whatever an earlier load left behind, such as the items of one that failed halfway.
    // Floor is reset to 0 first so that the stack can be emptied completely.
    pdata_clear(u->stack, 0);
    // The hook is looked up once for each load and kept for the persistent-id handlers. A bound
    // method refers back to the unpickler, so both ways out of the loop clear it to avoid leaving
    // a reference cycle.
    u->pload_hook = TalObject_GetAttrString(reinterpret_cast<TalObject *>(u), "persistent_load");
    if (u->pload_hook == nullptr) {
        return nullptr;
    }
    for (;;) {
        unsigned char op;
        // Takes the opcode straight from the buffer while bytes remain; up_read_exact is called
        // only when the buffer is used up.
        if (u->read_pos < u->input_len) {
            op = static_cast<unsigned char>(u->input_data[u->read_pos++]);
        } else {
            const char *p = up_read_exact(st, u, 1);
            if (p == nullptr) {
                // Input that ends where an opcode should start is reported as EOFError. Input that
                // ends inside an argument fails in a handler instead and keeps its
                // UnpicklingError. Other exceptions, such as one raised by the file's read method,
                // pass through unchanged.
                if (TalErr_ExceptionMatches(st->UnpicklingError)) {
                    TalErr_SetString(TalExc_EOFError, "Ran out of input");
                }
                break;
            }
            op = static_cast<unsigned char>(p[0]);
        }
        if (op == OP_END) {
            // An exception still pending here fails the load even though each handler reported
            // success. up_skip_consumed runs before the result is popped, so if it fails no
            // finished object has to be released.
            if (TalErr_Occurred() || up_skip_consumed(u) < 0) {
                break;
            }
            Tal_CLEAR(u->pload_hook);
            // The top of the stack is the result. Objects left below it do not count as an error
            // and are released when the next load clears the stack.
            return pdata_pop(st, u->stack);
        }
        if (up_dispatch(st, u, op) < 0) {
            break;
        }
    }
    Tal_CLEAR(u->pload_hook);
    return nullptr;
}
