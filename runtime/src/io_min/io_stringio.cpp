/* _io.StringIO: a text stream over an in-memory array of code points.

   The newline argument works as for text files, applied when text is
   written: None translates '\r\n' and '\r' to '\n' (each write taken as
   complete), '' keeps line endings as written and reads any of them as the
   end of a line, '\n' keeps everything, and '\r' or '\r\n' replace each
   written '\n' and end lines there. Positions are code point indices.
   Part of libtalvo3.14 (runtime/src is globbed by runtime/CMakeLists.txt). */
#include "io_min/io_min.h"
#include "io_min/io_memory.h"

#include <cstring>

// Builds a text stream type on a growable buffer of 4-byte code points and describes it to the
// runtime through a type spec. sio_init and sio_setstate both go through sio_setup, which
// validates the newline argument and derives the mode flags that writing and line reading depend
// on. Written text passes through sio_write_str, which applies the newline mode, and then sio_put,
// which stores at the position and grows the buffer. Reads end in sio_take and sio_line_length,
// reached from sio_iternext or through the StringIOMethods template. Methods that touch the
// contents first need sio_check to pass, so a stream is usable only between a successful sio_setup
// and sio_close or sio_clear.
TalTypeObject *_TalIO_StringIOType = nullptr;

namespace {

/* Kinds of line ending seen by a universal-newlines stream. */
enum : unsigned { SEEN_CR = 1, SEEN_LF = 2, SEEN_CRLF = 4 };

// The stream object. newline, writenl, universal and translate are set together by sio_setup and
// must stay consistent, because writing uses some of them and line splitting uses others.
struct StringIO {
    TalObject_HEAD
    Tal_UCS4 *buf;
    // Counted in code points, not bytes. size stays within alloc, but pos may lie beyond size
    // after a seek, a truncate or a restored state; reads then find nothing, and the next
    // non-empty write fills the gap.
    Tal_ssize_t size, alloc, pos;
    TalObject *newline; /* the argument: None or str */
    // Set only when newline is '\r' or '\r\n', so it is never active together with translate.
    TalObject *writenl; /* what '\n' is written as, NULL for itself */
    bool universal;     /* lines end at '\r', '\n' or '\r\n' */
    bool translate;     /* '\r\n' and '\r' are written as '\n' */
    // Updated only while universal is true and reset by sio_setup. Truncating or overwriting text
    // does not clear bits already set.
    unsigned seen;      /* SEEN_* */
    // ok becomes true only at the end of a successful sio_setup and false again in sio_clear.
    // closed is set by sio_close, and a new sio_setup resets it, so calling __init__ again reopens
    // a closed stream.
    bool ok, closed;
    // Instance attributes. May be NULL: sio_getstate allows for that, and sio_setstate creates the
    // dict when it first needs one.
    TalObject *dict;
    TalObject *weakreflist;
};

StringIO *as_sio(TalObject *op) { return (StringIO *)op; }

// Returns false with the exception already set, so callers just return their error value. ok is
// tested first, so an object that was never set up reports that rather than being closed.
bool sio_check(StringIO *s) {
    if (!s->ok) {
        TalErr_SetString(TalExc_ValueError, "I/O operation on uninitialized object");
        return false;
    }
    if (s->closed) {
        _TalIO_ErrClosed();
        return false;
    }
    return true;
}

// Makes room for at least n code points without touching size or pos. Capacity doubles unless n
// needs more: with alloc 8, asking for 9 gives 16 and asking for 100 gives 100. On failure the old
// buffer and alloc remain valid.
bool sio_reserve(StringIO *s, Tal_ssize_t n) {
    if (n <= s->alloc) {
        return true;
    }
    // Doubling is skipped for very large buffers so that alloc * 2 cannot overflow; growth is then
    // exactly n.
    Tal_ssize_t grown = s->alloc < TAL_SSIZE_T_MAX / 8 ? s->alloc * 2 : n;
    Tal_ssize_t want = n > grown ? n : grown;
    // Checked before the multiplication below, which would otherwise wrap and allocate too small a
    // block.
    if ((size_t)want > SIZE_MAX / sizeof(Tal_UCS4)) {
        TalErr_NoMemory();
        return false;
    }
    // The result goes to a temporary because a failed realloc leaves the old block allocated;
    // assigning straight to buf would lose it.
    auto *p = (Tal_UCS4 *)TalMem_Realloc(s->buf, (size_t)want * sizeof(Tal_UCS4));
    if (p == nullptr) {
        TalErr_NoMemory();
        return false;
    }
    s->buf = p;
    s->alloc = want;
    return true;
}

/* Puts one code point at the position (after a zero-filled gap). */
bool sio_put(StringIO *s, Tal_UCS4 ch) {
    if (s->pos >= s->alloc && !sio_reserve(s, s->pos + 1)) {
        return false;
    }
    // With size 3 and pos 5, indices 3 and 4 become 0, the code point lands at index 5 and size
    // becomes 6. Without this, stale buffer contents would become part of the text.
    if (s->pos > s->size) {
        for (Tal_ssize_t i = s->size; i < s->pos; i++) {
            s->buf[i] = 0;
        }
    }
    s->buf[s->pos++] = ch;
    // Overwriting inside the existing text moves only pos; size grows only when the write passes
    // the end.
    if (s->pos > s->size) {
        s->size = s->pos;
    }
    return true;
}

/* Writes a str with the newline translation of the stream. */
bool sio_write_str(StringIO *s, TalObject *text) {
    Tal_ssize_t n = TalUnicode_GET_LENGTH(text);
    int kind = TalUnicode_KIND(text);
    const void *data = TalUnicode_DATA(text);
    // An empty write returns before anything changes, so it does not fill a gap left by seeking
    // past the end.
    if (n == 0) {
        return true;
    }
    // Reserves one stored code point per input code point. A two-character writenl can need more,
    // which sio_put adds as it goes.
    if (!sio_reserve(s, s->pos + n)) {
        return false;
    }
    Tal_ssize_t wnl_len = s->writenl != nullptr ? TalUnicode_GET_LENGTH(s->writenl) : 0;
    for (Tal_ssize_t i = 0; i < n; i++) {
        Tal_UCS4 ch = TalUnicode_READ(kind, data, i);
        if (s->universal) {
            // The lookahead stays within this one string. In translate mode "a\r\nb" is stored as
            // "a\nb", but "\r" and "\n" passed in two separate writes are stored as two '\n'.
            if (ch == '\r' && i + 1 < n && TalUnicode_READ(kind, data, i + 1) == '\n') {
                s->seen |= SEEN_CRLF;
                if (s->translate) {
                    // Skips the '\r' so that the pair yields a single '\n'.
                    i++;
                    ch = '\n';
                }
            } else if (ch == '\r') {
                s->seen |= SEEN_CR;
                if (s->translate) {
                    ch = '\n';
                }
            } else if (ch == '\n') {
                s->seen |= SEEN_LF;
            }
        }
        // With newline '\r\n', "a\nb" is stored as the four code points a, '\r', '\n', b. Only
        // '\n' is replaced, so a "\r\n" in the input is stored as "\r\r\n" in that mode.
        if (ch == '\n' && wnl_len > 0) {
            for (Tal_ssize_t j = 0; j < wnl_len; j++) {
                if (!sio_put(s, TalUnicode_READ_CHAR(s->writenl, j))) {
                    return false;
                }
            }
            continue;
        }
        if (!sio_put(s, ch)) {
            return false;
        }
    }
    return true;
}

// Gives 0, not a negative count, when the position lies past the end.
Tal_ssize_t sio_remaining(StringIO *s) { return s->pos < s->size ? s->size - s->pos : 0; }

// Returns up to n code points from the position as a new str; a negative or too large n means
// everything left. At the end of the text the result is an empty str, not an error.
TalObject *sio_take(StringIO *s, Tal_ssize_t n) {
    Tal_ssize_t left = sio_remaining(s);
    if (n < 0 || n > left) {
        n = left;
    }
    TalObject *r =
        n > 0 ? TalUnicode_FromKindAndData(TalUnicode_4BYTE_KIND, s->buf + s->pos, n) : TalUnicode_FromString("");
    // The position advances only once the string exists, so a failed allocation does not lose
    // unread text.
    if (r != nullptr) {
        s->pos += n;
    }
    return r;
}

/* Length of the next line (with its ending), at most limit when >= 0. */
Tal_ssize_t sio_line_length(StringIO *s, Tal_ssize_t limit) {
    Tal_ssize_t left = sio_remaining(s);
    // Shrinking left makes the scans below treat the limit as the end of the text.
    if (limit >= 0 && limit < left) {
        left = limit;
    }
    const Tal_UCS4 *p = s->buf + s->pos;
    if (s->universal) {
        for (Tal_ssize_t i = 0; i < left; i++) {
            if (p[i] == '\n') {
                return i + 1;
            }
            if (p[i] == '\r') {
                // Takes '\r\n' as one ending: for "a\r\nb" the length is 3. With a limit of 2 the
                // '\n' is out of reach, so the result is 2 and the next read starts at the '\n'.
                return i + 1 < left && p[i + 1] == '\n' ? i + 2 : i + 1;
            }
        }
        return left;
    }
    // Outside universal mode newline is '\n', '\r' or '\r\n', since None and '' both set
    // universal. The scan looks for its first character and then, for '\r\n', its second.
    TalObject *nl = s->newline != nullptr && s->newline != Tal_None ? s->newline : nullptr;
    Tal_ssize_t nl_len = nl != nullptr ? TalUnicode_GET_LENGTH(nl) : 1;
    Tal_UCS4 first = nl != nullptr ? TalUnicode_READ_CHAR(nl, 0) : '\n';
    for (Tal_ssize_t i = 0; i < left; i++) {
        if (p[i] != first) {
            continue;
        }
        if (nl_len == 1) {
            return i + 1;
        }
        // A lone '\r' does not end a line when newline is '\r\n': "a\rb\r\nc" gives a first line
        // of length 5.
        if (i + 1 < left && p[i + 1] == TalUnicode_READ_CHAR(nl, 1)) {
            return i + 2;
        }
    }
    return left;
}

// Adapter that gives MemoryStreamMethods its access to this stream: the cast, the state check,
// taking text and measuring a line. The read, readline, readlines and tell entries of the method
// table come from that instantiation.
struct StringStorage {
    using Object = StringIO;
    static StringIO *of(TalObject *op) { return as_sio(op); }
    static bool check(StringIO *s) { return sio_check(s); }
    static TalObject *take(StringIO *s, Tal_ssize_t n) { return sio_take(s, n); }
    static Tal_ssize_t line_length(StringIO *s, Tal_ssize_t limit) { return sio_line_length(s, limit); }
};
using StringIOMethods = MemoryStreamMethods<StringStorage>;

/* Sets up a stream: newline validated, contents from initial (position 0). */
int sio_setup(StringIO *s, TalObject *initial, TalObject *newline) {
    // Both arguments are checked before any field changes, so a bad argument leaves an already
    // working stream as it was.
    if (newline != Tal_None && !TalUnicode_Check(newline)) {
        TalErr_Format(TalExc_TypeError, "newline must be str or None, not %.200s", Tal_TYPE(newline)->tp_name);
        return -1;
    }
    if (newline != Tal_None) {
        const char *nl = TalUnicode_AsUTF8(newline);
        if (nl == nullptr) {
            return -1;
        }
        // The length comparison rejects embedded null characters, which strcmp alone would miss:
        // "\n" followed by a null has length 2 but strlen 1.
        if (strlen(nl) != (size_t)TalUnicode_GET_LENGTH(newline) ||
            (strcmp(nl, "") != 0 && strcmp(nl, "\n") != 0 && strcmp(nl, "\r") != 0 && strcmp(nl, "\r\n") != 0)) {
            TalErr_Format(TalExc_ValueError, "illegal newline value: %R", newline);
            return -1;
        }
    }
    if (initial != Tal_None && !TalUnicode_Check(initial)) {
        TalErr_Format(TalExc_TypeError, "initial_value must be str or None, not %.200s",
                      Tal_TYPE(initial)->tp_name);
        return -1;
    }
    // Held false while the fields are rebuilt. If writing the initial text fails below, the object
    // stays uninitialized and later calls raise instead of seeing a half-built stream.
    s->ok = false;
    Tal_XSETREF(s->newline, Tal_NewRef(newline));
    Tal_CLEAR(s->writenl);
    // None sets both universal and translate, '' sets only universal, and the other values set
    // neither.
    s->universal = newline == Tal_None || TalUnicode_GET_LENGTH(newline) == 0;
    s->translate = newline == Tal_None;
    // Of the accepted values only '\r' and '\r\n' begin with '\r', and these are the two that
    // replace a written '\n'.
    if (newline != Tal_None && TalUnicode_GET_LENGTH(newline) > 0 && TalUnicode_READ_CHAR(newline, 0) == '\r') {
        s->writenl = Tal_NewRef(newline);
    }
    s->seen = 0;
    // Only the counters are reset; an existing buffer is kept and reused.
    s->size = s->pos = 0;
    s->closed = false;
    // The initial text takes the same path as a write, so it is translated and its line endings
    // are recorded in seen.
    if (initial != Tal_None && !sio_write_str(s, initial)) {
        return -1;
    }
    s->pos = 0;
    s->ok = true;
    return 0;
}

/* ---- slots ------------------------------------------------------------------ */

TalObject *sio_new(TalTypeObject *type, TalObject *, TalObject *) { return type->tp_alloc(type, 0); }

// Leaving newline out is not the same as passing None: the missing argument becomes "\n", which
// stores text unchanged, while None turns on translation.
int sio_init(TalObject *op, TalObject *args, TalObject *kwds) {
    static const char *kwlist[] = {"initial_value", "newline", nullptr};
    TalObject *initial = Tal_None, *newline = nullptr;
    if (!TalArg_ParseTupleAndKeywords(args, kwds, "|OO:StringIO", (char *const *)kwlist, &initial, &newline)) {
        return -1;
    }
    // Both branches yield an owned reference, so the single DECREF after sio_setup fits either
    // case.
    TalObject *nl = newline != nullptr ? Tal_NewRef(newline) : TalUnicode_FromString("\n");
    if (nl == nullptr) {
        return -1;
    }
    int r = sio_setup(as_sio(op), initial, nl);
    Tal_DECREF(nl);
    return r;
}

int sio_traverse(TalObject *op, visitproc visit, void *arg) {
    Tal_VISIT(as_sio(op)->dict);
    return 0;
}

// Clears ok before dropping the references, so code run while the dict is torn down finds an
// uninitialized stream. The buffer is not freed here but in sio_dealloc.
int sio_clear(TalObject *op) {
    StringIO *s = as_sio(op);
    s->ok = false;
    Tal_CLEAR(s->dict);
    Tal_CLEAR(s->newline);
    Tal_CLEAR(s->writenl);
    return 0;
}

// Hands _TalIO_Dealloc the weak reference offset and a callback that releases what this type owns:
// the references through sio_clear, then the raw buffer, which sio_clear leaves alone.
void sio_dealloc(TalObject *op) {
    _TalIO_Dealloc(op, offsetof(StringIO, weakreflist), [](TalObject *o) {
        sio_clear(o);
        TalMem_Free(as_sio(o)->buf);
        as_sio(o)->buf = nullptr;
    });
}

// The stream is its own iterator, so iterating consumes text from the current position and shares
// it with read and readline.
TalObject *sio_iter(TalObject *op) { return sio_check(as_sio(op)) ? Tal_NewRef(op) : nullptr; }

TalObject *sio_iternext(TalObject *op) {
    StringIO *s = as_sio(op);
    if (!sio_check(s)) {
        return nullptr;
    }
    Tal_ssize_t n = sio_line_length(s, -1);
    // A length of 0 occurs only when nothing is left. Returning NULL without an exception set is
    // how tp_iternext signals the end.
    return n == 0 ? nullptr : sio_take(s, n);
}

// Makes no state check, so a closed or uninitialized stream can still be printed.
TalObject *sio_repr(TalObject *op) {
    return TalUnicode_FromFormat("<%s object at %p>", Tal_TYPE(op)->tp_name, op);
}

/* ---- methods --------------------------------------------------------------- */

TalObject *sio_getvalue(TalObject *op, TalObject *) {
    StringIO *s = as_sio(op);
    if (!sio_check(s)) {
        return nullptr;
    }
    // Ignores the position and returns everything up to size. A gap created by seeking past the
    // end is not included until something is written there.
    return s->size > 0 ? TalUnicode_FromKindAndData(TalUnicode_4BYTE_KIND, s->buf, s->size)
                       : TalUnicode_FromString("");
}

TalObject *sio_write(TalObject *op, TalObject *arg) {
    StringIO *s = as_sio(op);
    if (!sio_check(s)) {
        return nullptr;
    }
    if (!TalUnicode_Check(arg)) {
        TalErr_Format(TalExc_TypeError, "string argument expected, got '%s'", Tal_TYPE(arg)->tp_name);
        return nullptr;
    }
    if (!sio_write_str(s, arg)) {
        return nullptr;
    }
    // Reports the length of the argument, not what was stored: writing "a\n" with newline '\r\n'
    // stores three code points and returns 2.
    return TalLong_FromSsize_t(TalUnicode_GET_LENGTH(arg));
}

TalObject *sio_writelines(TalObject *op, TalObject *lines) {
    // Checked before the lines are looked at, so a closed stream is reported whatever lines holds.
    if (!sio_check(as_sio(op))) {
        return nullptr;
    }
    return _TalIO_WriteEach(op, lines, sio_write);
}

// Moves the position without allocating. The arguments are converted before the state check
// because conversion can run Python code, which might close the stream.
TalObject *sio_seek(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    StringIO *s = as_sio(op);
    if (!_TalArg_CheckPositional("seek", nargs, 1, 2)) {
        return nullptr;
    }
    Tal_ssize_t pos = TalNumber_AsSsize_t(args[0], TalExc_OverflowError);
    // -1 is also a legitimate conversion result, so only a pending exception marks failure.
    if (pos == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    int whence = 0;
    if (nargs > 1 && (whence = TalLong_AsInt(args[1])) == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    if (!sio_check(s)) {
        return nullptr;
    }
    if (whence < 0 || whence > 2) {
        TalErr_Format(TalExc_ValueError, "Invalid whence (%d, should be 0, 1 or 2)", whence);
        return nullptr;
    }
    if (whence == 0 && pos < 0) {
        TalErr_Format(TalExc_ValueError, "Negative seek position %zd", pos);
        return nullptr;
    }
    // Relative seeks accept only offset 0: whence 1 then just reports the position, and whence 2
    // moves to the end.
    if (whence != 0 && pos != 0) {
        TalErr_SetString(TalExc_OSError, whence == 1 ? "Can't do nonzero cur-relative seeks"
                                                     : "Can't do nonzero end-relative seeks");
        return nullptr;
    }
    if (whence == 2) {
        s->pos = s->size;
    } else if (whence == 0) {
        // May be beyond size; sio_put fills the gap if something is written there.
        s->pos = pos;
    }
    return TalLong_FromSsize_t(s->pos);
}

// Cuts the text at the given size, or at the position when the argument is missing or None. It
// never extends: with size 5, truncate(10) returns 10 and the text stays 5 long. Neither pos nor
// the allocation changes, so after truncate(2) with pos 5 the next write fills indices 2 to 4 with
// zeros.
TalObject *sio_truncate(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    StringIO *s = as_sio(op);
    if (!_TalArg_CheckPositional("truncate", nargs, 0, 1) || !sio_check(s)) {
        return nullptr;
    }
    Tal_ssize_t size = s->pos;
    if (nargs > 0 && args[0] != Tal_None) {
        size = TalNumber_AsSsize_t(args[0], TalExc_OverflowError);
        if (size == -1 && TalErr_Occurred()) {
            return nullptr;
        }
        if (size < 0) {
            TalErr_Format(TalExc_ValueError, "Negative size value %zd", size);
            return nullptr;
        }
    }
    if (size < s->size) {
        s->size = size;
    }
    return TalLong_FromSsize_t(size);
}

// Serves readable, writable and seekable, which raise on a closed stream instead of returning
// False.
TalObject *sio_true_if_open(TalObject *op, TalObject *) {
    return sio_check(as_sio(op)) ? Tal_NewRef(Tal_True) : nullptr;
}

TalObject *sio_false_if_open(TalObject *op, TalObject *) {
    return sio_check(as_sio(op)) ? Tal_NewRef(Tal_False) : nullptr;
}

// Text is stored directly by each write, so there is nothing to push out; only the state check
// matters.
TalObject *sio_flush(TalObject *op, TalObject *) {
    if (!sio_check(as_sio(op))) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

// Raises whatever the state of the stream, without consulting sio_check.
TalObject *sio_fileno(TalObject *, TalObject *) { return _TalIO_ErrUnsupported("fileno"); }
TalObject *sio_detach(TalObject *, TalObject *) { return _TalIO_ErrUnsupported("detach"); }

// Makes no state check, so closing twice succeeds. The text is discarded by zeroing size, while
// the buffer stays allocated until sio_dealloc or reuse by a new sio_setup.
TalObject *sio_close(TalObject *op, TalObject *) {
    StringIO *s = as_sio(op);
    s->closed = true;
    s->size = s->pos = 0;
    Tal_RETURN_NONE;
}

TalObject *sio_enter(TalObject *op, TalObject *) { return sio_check(as_sio(op)) ? Tal_NewRef(op) : nullptr; }

// Calls close by name, so a subclass override runs. The exception details passed in are ignored,
// and the None returned by sio_close lets an exception propagate.
TalObject *sio_exit(TalObject *op, TalObject *) { return _TalIO_CallMethod0(op, "close"); }

/* (contents, newline, position, instance dict or None); the contents as
   stored, newline translation already applied. */
TalObject *sio_getstate(TalObject *op, TalObject *) {
    StringIO *s = as_sio(op);
    // Also performs the state check, so a closed or uninitialized stream cannot be pickled.
    TalObject *value = sio_getvalue(op, nullptr);
    if (value == nullptr) {
        return nullptr;
    }
    // A copy, so later attribute changes do not alter a saved state. A missing or empty dict is
    // stored as None.
    TalObject *dict =
        s->dict != nullptr && TalDict_GET_SIZE(s->dict) > 0 ? TalDict_Copy(s->dict) : Tal_NewRef(Tal_None);
    if (dict == nullptr) {
        Tal_DECREF(value);
        return nullptr;
    }
    // "N" hands over the references to value and dict, so they are not released here; "O" takes a
    // new one for newline.
    TalObject *r = Tal_BuildValue("(NOnN)", value, s->newline, s->pos, dict);
    return r;
}

// Restores what sio_getstate produced, and works on an object whose __init__ never ran, since
// sio_setup does the initialization. The tuple items are type-checked before the stream is
// modified, apart from newline, which sio_setup validates itself. Items beyond the fourth are
// ignored, and seen starts again from 0.
TalObject *sio_setstate(TalObject *op, TalObject *state) {
    StringIO *s = as_sio(op);
    if (!TalTuple_Check(state) || TalTuple_GET_SIZE(state) < 4) {
        TalErr_Format(TalExc_TypeError, "%.200s.__setstate__ argument should be 4-tuple, got %.200s",
                      Tal_TYPE(op)->tp_name, Tal_TYPE(state)->tp_name);
        return nullptr;
    }
    TalObject *value = TalTuple_GET_ITEM(state, 0), *newline = TalTuple_GET_ITEM(state, 1);
    TalObject *pos_obj = TalTuple_GET_ITEM(state, 2), *dict = TalTuple_GET_ITEM(state, 3);
    if (!TalLong_Check(pos_obj)) {
        TalErr_Format(TalExc_TypeError, "third item of state must be an integer, got %.200s",
                      Tal_TYPE(pos_obj)->tp_name);
        return nullptr;
    }
    if (dict != Tal_None && !TalDict_Check(dict)) {
        TalErr_Format(TalExc_TypeError, "fourth item of state should be a dict, got a %.200s",
                      Tal_TYPE(dict)->tp_name);
        return nullptr;
    }
    Tal_ssize_t pos = TalLong_AsSsize_t(pos_obj);
    if (pos == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    if (pos < 0) {
        TalErr_SetString(TalExc_ValueError, "position value cannot be negative");
        return nullptr;
    }
    /* The stored contents are already translated: they are copied as they
       are, after the newline mode is set up. */
    if (value != Tal_None && !TalUnicode_Check(value)) {
        TalErr_Format(TalExc_TypeError, "initial_value must be str or None, not %.200s", Tal_TYPE(value)->tp_name);
        return nullptr;
    }
    if (sio_setup(s, Tal_None, newline) < 0) {
        return nullptr;
    }
    Tal_ssize_t n = value != Tal_None ? TalUnicode_GET_LENGTH(value) : 0;
    if (!sio_reserve(s, n)) {
        return nullptr;
    }
    // Sending this through sio_write_str would translate twice: with newline '\r\n', a stored
    // "a\r\n" would come back as "a\r\r\n".
    for (Tal_ssize_t i = 0; i < n; i++) {
        s->buf[i] = TalUnicode_READ_CHAR(value, i);
    }
    s->size = n;
    // May exceed n, just as a seek may go past the end.
    s->pos = pos;
    if (dict != Tal_None) {
        if (s->dict == nullptr && (s->dict = TalDict_New()) == nullptr) {
            return nullptr;
        }
        // Merges into the existing attributes: keys missing from the state are kept, and equal
        // keys are overwritten.
        if (TalDict_Update(s->dict, dict) < 0) {
            return nullptr;
        }
    }
    Tal_RETURN_NONE;
}

// Tests ok directly because sio_check would raise on a closed stream, the very case this must
// answer with True.
TalObject *sio_get_closed(TalObject *op, void *) {
    StringIO *s = as_sio(op);
    if (!s->ok) {
        TalErr_SetString(TalExc_ValueError, "I/O operation on uninitialized object");
        return nullptr;
    }
    return TalBool_FromLong(s->closed);
}

// Returns None when nothing was recorded, a str for one kind of ending, and a tuple for several,
// in the fixed order '\r', '\n', '\r\n'. In translate mode, writing "a\r\nb\r" gives ('\r',
// '\r\n').
TalObject *sio_get_newlines(TalObject *op, void *) {
    StringIO *s = as_sio(op);
    if (!sio_check(s)) {
        return nullptr;
    }
    if (!s->universal) {
        Tal_RETURN_NONE;
    }
    static const char *const names[] = {nullptr, "\r", "\n", "\r\n"};
    // kinds[i] pairs with names[i + 1], because names has an unused first entry.
    const unsigned kinds[] = {SEEN_CR, SEEN_LF, SEEN_CRLF};
    TalObject *found = TalTuple_New(0);
    if (found == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < 3; i++) {
        if (!(s->seen & kinds[i])) {
            continue;
        }
        TalObject *name = TalUnicode_FromString(names[i + 1]);
        TalObject *one = name != nullptr ? TalTuple_Pack(1, name) : nullptr;
        Tal_XDECREF(name);
        if (one == nullptr) {
            Tal_DECREF(found);
            return nullptr;
        }
        // Concatenation creates a new tuple, so both inputs are released whether or not it
        // succeeded.
        TalObject *joined = TalSequence_Concat(found, one);
        Tal_DECREF(one);
        Tal_DECREF(found);
        if ((found = joined) == nullptr) {
            return nullptr;
        }
    }
    Tal_ssize_t n = TalTuple_GET_SIZE(found);
    if (n == 0) {
        Tal_DECREF(found);
        Tal_RETURN_NONE;
    }
    if (n == 1) {
        // The item is borrowed from the tuple, so it needs its own reference before the tuple is
        // released.
        TalObject *only = Tal_NewRef(TalTuple_GET_ITEM(found, 0));
        Tal_DECREF(found);
        return only;
    }
    return found;
}

// Shared by encoding and errors; makes no state check, so both can be read on a closed stream.
TalObject *sio_get_none(TalObject *, void *) { Tal_RETURN_NONE; }

TalObject *sio_get_line_buffering(TalObject *op, void *) {
    return sio_check(as_sio(op)) ? Tal_NewRef(Tal_False) : nullptr;
}

// The flags must match the function signatures: METH_FASTCALL entries receive an argument array
// and a count, METH_O a single object. The null entry ends the table.
TalMethodDef sio_methods[] = {
    {"getvalue", (TalCFunction)sio_getvalue, METH_NOARGS,
     "getvalue($self, /)\n--\n\nRetrieve the entire contents of the object."},
    {"read", _TalCFunction_CAST(StringIOMethods::read), METH_FASTCALL,
     "read($self, size=-1, /)\n--\n\nRead at most size characters, returned as a string."},
    {"readline", _TalCFunction_CAST(StringIOMethods::readline), METH_FASTCALL,
     "readline($self, size=-1, /)\n--\n\nRead until newline or EOF."},
    {"readlines", _TalCFunction_CAST(StringIOMethods::readlines), METH_FASTCALL,
     "readlines($self, hint=-1, /)\n--\n\nReturn a list of lines from the stream."},
    {"write", (TalCFunction)sio_write, METH_O,
     "write($self, s, /)\n--\n\nWrite string to file; returns the number of characters written."},
    {"writelines", (TalCFunction)sio_writelines, METH_O,
     "writelines($self, lines, /)\n--\n\nWrite a list of lines to the stream."},
    {"seek", _TalCFunction_CAST(sio_seek), METH_FASTCALL,
     "seek($self, pos, whence=0, /)\n--\n\nChange stream position; return the new absolute position."},
    {"tell", (TalCFunction)StringIOMethods::tell, METH_NOARGS,
     "tell($self, /)\n--\n\nTell the current file position."},
    {"truncate", _TalCFunction_CAST(sio_truncate), METH_FASTCALL,
     "truncate($self, pos=None, /)\n--\n\nTruncate size to pos; the position is unchanged."},
    {"readable", (TalCFunction)sio_true_if_open, METH_NOARGS, "readable($self, /)\n--\n\nReturns True."},
    {"writable", (TalCFunction)sio_true_if_open, METH_NOARGS, "writable($self, /)\n--\n\nReturns True."},
    {"seekable", (TalCFunction)sio_true_if_open, METH_NOARGS, "seekable($self, /)\n--\n\nReturns True."},
    {"isatty", (TalCFunction)sio_false_if_open, METH_NOARGS, "isatty($self, /)\n--\n\nAlways False."},
    {"flush", (TalCFunction)sio_flush, METH_NOARGS, "flush($self, /)\n--\n\nDoes nothing."},
    {"fileno", (TalCFunction)sio_fileno, METH_NOARGS,
     "fileno($self, /)\n--\n\nRaises UnsupportedOperation: there is no descriptor."},
    {"detach", (TalCFunction)sio_detach, METH_NOARGS,
     "detach($self, /)\n--\n\nRaises UnsupportedOperation: there is no buffer."},
    {"close", (TalCFunction)sio_close, METH_NOARGS, "close($self, /)\n--\n\nClose the IO object."},
    {"__enter__", (TalCFunction)sio_enter, METH_NOARGS, nullptr},
    {"__exit__", (TalCFunction)sio_exit, METH_VARARGS, nullptr},
    {"__getstate__", (TalCFunction)sio_getstate, METH_NOARGS, nullptr},
    {"__setstate__", (TalCFunction)sio_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// No entry has a setter, so these attributes are read-only.
TalGetSetDef sio_getset[] = {
    {"closed", sio_get_closed, nullptr, "True if the file is closed.", nullptr},
    {"newlines", sio_get_newlines, nullptr, "The line endings written so far.", nullptr},
    {"line_buffering", sio_get_line_buffering, nullptr, "Always False.", nullptr},
    {"encoding", sio_get_none, nullptr, "None: the stream holds str.", nullptr},
    {"errors", sio_get_none, nullptr, "None: the stream holds str.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// These special names tell type creation where the instance dict and weak reference list lie in
// the struct, which gives instances attributes and weak reference support.
TalMemberDef sio_members[] = {
    {"__dictoffset__", Tal_T_TALSSIZET, offsetof(StringIO, dict), Tal_READONLY, nullptr},
    {"__weaklistoffset__", Tal_T_TALSSIZET, offsetof(StringIO, weakreflist), Tal_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

TalType_Slot sio_slots[] = {
    {Tal_tp_new, (void *)sio_new},
    {Tal_tp_init, (void *)sio_init},
    {Tal_tp_dealloc, (void *)sio_dealloc},
    {Tal_tp_traverse, (void *)sio_traverse},
    {Tal_tp_clear, (void *)sio_clear},
    {Tal_tp_repr, (void *)sio_repr},
    {Tal_tp_iter, (void *)sio_iter},
    {Tal_tp_iternext, (void *)sio_iternext},
    {Tal_tp_methods, sio_methods},
    {Tal_tp_getset, sio_getset},
    {Tal_tp_members, sio_members},
    {Tal_tp_doc, (void *)"StringIO(initial_value='', newline='\\n')\n--\n\nText I/O implementation using an "
                         "in-memory buffer."},
    {0, nullptr},
};

}  // namespace

// BASETYPE permits subclassing. HAVE_GC goes with the traverse and clear slots, needed because the
// instance dict can form reference cycles.
TalType_Spec _TalIO_StringIOSpec = {
    "_io.StringIO", sizeof(StringIO), 0, Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_HAVE_GC,
    sio_slots,
};
