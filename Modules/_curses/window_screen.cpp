/* _curses.window, second half: reading keys and strings from the terminal
   and reading cells back, bringing windows and pads to the screen, change
   marking, copying between windows, sub-windows, geometry and scrolling,
   the per-window option flags and writing a window dump (putwin).

   The keyboard readers and the refresh calls run the library with the
   runtime lock released; nothing else does. */
#include "curses.h"

#include <cstdio>
#include <cstring>

namespace talcurses {

namespace {

// The cast needs op to really be a window object. Methods get that for their own receiver, and
// copy_method makes the argument parser check the destination's type before it comes through here.
WindowObject *self_of(TalObject *op) { return reinterpret_cast<WindowObject *>(op); }
WINDOW *win_of(TalObject *op) { return self_of(op)->win; }

// Sets the exception and returns false, so a parser with a bool result can end with "return
// bad_count(...)". Callers that return an object ignore the false and return nullptr themselves.
bool bad_count(const char *method, int low, int high) {
    TalErr_Format(TalExc_TypeError, "_curses.window.%s requires %d to %d arguments", method, low, high);
    return false;
}

// -1 is both a legal value and the failure mark of the conversion, so the error indicator is
// consulted when the result is -1. Converting 7 succeeds at once; converting a real -1 succeeds
// because no exception is set. This relies on no exception being pending on entry.
bool read_int(TalObject *obj, int *out) {
    *out = TalLong_AsInt(obj);
    return *out != -1 || !TalErr_Occurred();
}

/* ------------------------------------------------------- keyboard input */

/* "[y, x]": 0 or 2 arguments, parsed with "ii:<method>". */
bool parse_position(TalObject *args, const char *method, bool *at, int *y, int *x) {
    // With no arguments y and x are left untouched, which is why the callers start them at 0. A
    // false return means an exception is set and none of the outputs may be used.
    switch (TalTuple_GET_SIZE(args)) {
    case 0:
        *at = false;
        return true;
    case 2: {
        char format[32];
        // The text after the colon is the method name the parser puts in its error messages. The
        // longest name used here gives "ii:get_wch", 10 characters and a terminator, well within
        // the 32 bytes; a longer name would be cut short, not overrun the array.
        std::snprintf(format, sizeof format, "ii:%s", method);
        *at = true;
        return TalArg_ParseTuple(args, format, y, x) != 0;
    }
    default:
        return bad_count(method, 0, 2);
    }
}

/* Runs the optional move and the blocking read without the runtime lock;
   a failed move counts as ERR. */
template <typename Read> int read_unlocked(WINDOW *win, bool at, int y, int x, Read read) {
    int rc;
    // Other threads run from here until the restore, so nothing in between may touch runtime
    // objects or raise. The callables passed in work on captured C pointers, integers and plain
    // buffers for that reason.
    TalThreadState *saved = TalEval_SaveThread();
    // When the move fails the read is skipped, so no key is waited for or consumed at the wrong
    // position.
    if (at && wmove(win, y, x) == ERR) {
        rc = ERR;
    } else {
        rc = read();
    }
    // The lock must be held again before returning, because the callers go straight on to build
    // objects or set exceptions from the result.
    TalEval_RestoreThread(saved);
    return rc;
}

// Shared ending for getkey and get_wch when the library gives ERR. A blocking read can also end
// because a signal arrived, so signal handlers run first; if one raises, its exception is passed
// on instead of being replaced by "no input".
TalObject *no_input(TalObject *op) {
    if (TalErr_CheckSignals() < 0) {
        return nullptr;
    }
    TalErr_SetString(state_of_window(op)->error, "no input");
    return nullptr;
}

TalObject *window_getch(TalObject *op, TalObject *args) {
    bool at;
    int y = 0, x = 0;
    if (!parse_position(args, "getch", &at, &y, &x)) {
        return nullptr;
    }
    WINDOW *win = win_of(op);
    int key = read_unlocked(win, at, y, x, [win] { return wgetch(win); });
    // Unlike getkey and get_wch, ERR is not turned into an exception here: the caller receives it
    // as the integer -1. The one exception to that is a signal handler that raised while the read
    // was waiting.
    if (key == ERR && TalErr_CheckSignals() < 0) {
        return nullptr;
    }
    return TalLong_FromLong(key);
}

TalObject *window_getkey(TalObject *op, TalObject *args) {
    bool at;
    int y = 0, x = 0;
    if (!parse_position(args, "getkey", &at, &y, &x)) {
        return nullptr;
    }
    WINDOW *win = win_of(op);
    int key = read_unlocked(win, at, y, x, [win] { return wgetch(win); });
    if (key == ERR) {
        return no_input(op);
    }
    // Values that fit in a byte become the one-character string with that code point, with no
    // decoding by locale: 65 gives "A" and 233 gives U+00E9. In a multibyte encoding one typed
    // character therefore arrives as several results, one for each byte.
    if (key >= 0 && key < 256) {
        Tal_UCS4 code = (Tal_UCS4)key;
        return TalUnicode_FromKindAndData(TalUnicode_4BYTE_KIND, &code, 1);
    }
    // Codes from 256 up are the library's special keys, so the up arrow comes back as "KEY_UP".
    // keyname may return null for a code it does not know, and that case becomes an empty string.
    const char *name = keyname(key);
    return TalUnicode_FromString(name != nullptr ? name : "");
}

TalObject *window_get_wch(TalObject *op, TalObject *args) {
    bool at;
    int y = 0, x = 0;
    if (!parse_position(args, "get_wch", &at, &y, &x)) {
        return nullptr;
    }
    WINDOW *win = win_of(op);
    wint_t ch = 0;
    // The status and the key travel separately: rc tells what kind of input arrived and ch holds
    // its value. Capturing ch by reference works because read_unlocked runs the callable before it
    // returns.
    int rc = read_unlocked(win, at, y, x, [win, &ch] { return wget_wch(win, &ch); });
    if (rc == ERR) {
        return no_input(op);
    }
    // Function-key codes and characters share the same number range in ch, so rc alone tells them
    // apart. A key code is returned as an integer and a character as a string, which lets the
    // caller distinguish them by type.
    if (rc == KEY_CODE_YES) {
        return TalLong_FromLong((long)ch);
    }
    // The string constructor reads 4-byte units for this kind, so the value is copied into a
    // variable of exactly that type; the width of wint_t is up to the platform.
    Tal_UCS4 code = (Tal_UCS4)ch;
    return TalUnicode_FromKindAndData(TalUnicode_4BYTE_KIND, &code, 1);
}

/* -------------------------------------------------- strings read back */

constexpr unsigned kMaxRead = 2047;

/* "[y, x,] n": 0 to 3 arguments; n through the unsigned-int converter. */
bool parse_read_form(TalObject *args, const char *qualified, bool *at, int *y, int *x, unsigned *n) {
    *at = false;
    *n = kMaxRead;
    // The count of arguments decides their meaning: one is the length, two are the position, three
    // are both. The length is set to kMaxRead beforehand, so the forms without n read up to the
    // limit.
    switch (TalTuple_GET_SIZE(args)) {
    case 0:
        return true;
    case 1:
        // The converter writes straight into *n, so its target must be an unsigned int. No upper
        // limit is applied here; read_text_form does that afterwards.
        return TalArg_ParseTuple(args, "O&;n", _TalLong_UnsignedInt_Converter, n) != 0;
    case 2:
        *at = true;
        return TalArg_ParseTuple(args, "ii;y,x", y, x) != 0;
    case 3:
        *at = true;
        return TalArg_ParseTuple(args, "iiO&;y,x,n", y, x, _TalLong_UnsignedInt_Converter, n) != 0;
    default:
        // The name arrives already qualified, such as "_curses.window.getstr", so this does not go
        // through bad_count, which would add the prefix a second time.
        TalErr_Format(TalExc_TypeError, "%s requires 0 to 3 arguments", qualified);
        return false;
    }
}

/* Shrinks `buffer` (a fresh bytes object) to the text the library stored. */
TalObject *shrink_to_text(TalObject *buffer) {
    // The length is taken up to the first NUL, so the buffer must be terminated before this is
    // called; read_text_form guarantees it. With "abc" stored in a 2048-byte buffer, the result
    // shrinks to 3 bytes.
    Tal_ssize_t length = (Tal_ssize_t)std::strlen(TalBytes_AS_STRING(buffer));
    // The resize receives the address of the local pointer because it may put a different object
    // there. The caller must return what this function returns and stop using its own pointer, and
    // any text pointer into the buffer, after the call.
    if (_TalBytes_Resize(&buffer, length) < 0) {
        return nullptr;
    }
    return buffer;
}

// Takes over the caller's reference to the buffer and releases it, then returns a new empty bytes
// object. The caller must not touch the buffer afterwards.
TalObject *empty_bytes(TalObject *buffer) {
    Tal_DECREF(buffer);
    return TalBytes_FromStringAndSize("", 0);
}

/* getstr and instr: an optional position and count; at most kMaxRead bytes
   stored by `read` into a fresh bytes object, shrunk to the text (empty when
   the library fails). */
template <class Read> TalObject *read_text_form(TalObject *op, TalObject *args, const char *qualified, Read read) {
    bool at;
    int y = 0, x = 0;
    unsigned n;
    if (!parse_read_form(args, qualified, &at, &y, &x, &n)) {
        return nullptr;
    }
    // The limit is applied before the allocation and before the readers cast n to int, so neither
    // a huge allocation nor a negative length can result. A request for 5000 becomes 2047 and
    // allocates 2048 bytes; a request for 0 allocates 1.
    if (n > kMaxRead) {
        n = kMaxRead;
    }
    // The extra byte is room for the terminator. Passing a null source leaves the contents unset,
    // so the bytes must be written before anything reads them.
    TalObject *buffer = TalBytes_FromStringAndSize(nullptr, (Tal_ssize_t)n + 1);
    if (buffer == nullptr) {
        return nullptr;
    }
    char *text = TalBytes_AS_STRING(buffer);
    // Makes the buffer an empty string in advance, so a reader that succeeds without storing
    // anything yields empty bytes and not leftover memory.
    text[0] = '\0';
    // A failed move and a failed read both arrive here as ERR and give an empty result without an
    // exception, so the caller cannot tell them from an empty line.
    if (read(win_of(op), at, y, x, text, n) == ERR) {
        return empty_bytes(buffer);
    }
    // Bounds the strlen that follows even if the library filled all n bytes. With n = 10 the text
    // occupies indexes 0 to 9 and this writes index 10, the last byte allocated. A shorter text
    // already ends at its own earlier NUL.
    text[n] = '\0';
    return shrink_to_text(buffer);
}

TalObject *window_getstr(TalObject *op, TalObject *args) {
    return read_text_form(
        op, args, "_curses.window.getstr", [](WINDOW *win, bool at, int y, int x, char *text, unsigned n) {
            // This waits for the user to type a line, so it goes through read_unlocked. The bytes
            // object is written to while the lock is released, which is possible because it is new
            // and no other code holds a reference to it yet.
            return read_unlocked(win, at, y, x, [win, text, n] { return wgetnstr(win, text, (int)n); });
        });
}

TalObject *window_instr(TalObject *op, TalObject *args) {
    return read_text_form(
        op, args, "_curses.window.instr", [](WINDOW *win, bool at, int y, int x, char *text, unsigned n) {
            // Reading cells back does not wait for input, so the lock is kept. winnstr returns the
            // number of characters on success, which is folded into OK: 12 becomes OK, ERR stays
            // ERR. The move, when requested, leaves the cursor at the new position.
            return (at && wmove(win, y, x) == ERR) || winnstr(win, text, (int)n) == ERR ? ERR : OK;
        });
}

TalObject *window_inch(TalObject *op, TalObject *args) {
    bool at;
    int y = 0, x = 0;
    if (!parse_position(args, "inch", &at, &y, &x)) {
        return nullptr;
    }
    WINDOW *win = win_of(op);
    // A failed move gives this value instead of an exception. It is -1, the value of ERR, seen as
    // a 32-bit unsigned number, written out so that it does not widen where unsigned long has 64
    // bits. A successful move leaves the cursor at y, x.
    unsigned long cell = (at && wmove(win, y, x) == ERR) ? 4294967295UL : (unsigned long)winch(win);
    return TalLong_FromUnsignedLong(cell);
}

/* --------------------------------------------------------------- refresh */

struct PadArea {
    // The first pair is the upper-left corner inside the pad; the other four are the inclusive
    // corners of the rectangle on the screen. The pad's lower edge follows from that size: pminrow
    // 5 with sminrow 0 and smaxrow 9 shows pad rows 5 to 14.
    int pminrow, pmincol, sminrow, smincol, smaxrow, smaxcol;
};

/* Parses 0 or 6 arguments; `*six` tells which. */
bool parse_refresh(TalObject *args, const char *method, bool *six, PadArea *a) {
    // Accepts the two shapes without judging which one suits the window; the callers compare
    // `*six` with is_pad. Without arguments the area is left as it was, and the callers start it
    // at zero.
    switch (TalTuple_GET_SIZE(args)) {
    case 0:
        *six = false;
        return true;
    case 6: {
        char format[32];
        std::snprintf(format, sizeof format, "iiiiii:%s", method);
        *six = true;
        return TalArg_ParseTuple(args, format, &a->pminrow, &a->pmincol, &a->sminrow, &a->smincol, &a->smaxrow,
                                 &a->smaxcol) != 0;
    }
    default:
        return bad_count(method, 0, 6);
    }
}

// Like read_unlocked but without a move. The callable must stay with C data, and its status is
// checked after the lock is back, since reporting a failure needs the runtime.
template <typename Call> int unlocked(Call call) {
    TalThreadState *saved = TalEval_SaveThread();
    int rc = call();
    TalEval_RestoreThread(saved);
    return rc;
}

TalObject *window_refresh(TalObject *op, TalObject *args) {
    CursesState *state = state_of_window(op);
    WINDOW *win = win_of(op);
    // A pad has no fixed place on the screen, so it cannot be refreshed without an area. This is
    // tested before parsing because zero arguments is otherwise a valid form and would pass
    // parse_refresh.
    if (TalTuple_GET_SIZE(args) == 0 && is_pad(win)) {
        TalErr_SetString(state->error, "refresh() for a pad requires 6 arguments");
        return nullptr;
    }
    bool six;
    PadArea a{};
    if (!parse_refresh(args, "refresh", &six, &a)) {
        return nullptr;
    }
    // The opposite mismatch: an ordinary window already knows where it lies and takes no area.
    // Once both tests have passed, `six` is true exactly when the window is a pad, so it can
    // choose the library call below.
    if (six && !is_pad(win)) {
        TalErr_SetString(TalExc_TypeError, "refresh() takes no arguments (6 given)");
        return nullptr;
    }
    // The area is captured by reference, which holds because the callable finishes before this
    // function returns. Writing to the terminal can be slow, so other threads are allowed to run
    // meanwhile.
    int rc = six ? unlocked([&] {
        return prefresh(win, a.pminrow, a.pmincol, a.sminrow, a.smincol, a.smaxrow, a.smaxcol);
    })
                 : unlocked([win] { return wrefresh(win); });
    return check_err(state, rc, "prefresh");
}

TalObject *window_noutrefresh(TalObject *op, TalObject *args) {
    CursesState *state = state_of_window(op);
    WINDOW *win = win_of(op);
    // The same pair of checks as in window_refresh, placed around the parsing for the same reason:
    // afterwards `six` being true means the window is a pad.
    if (TalTuple_GET_SIZE(args) == 0 && is_pad(win)) {
        TalErr_SetString(state->error, "noutrefresh() called for a pad requires 6 arguments");
        return nullptr;
    }
    bool six;
    PadArea a{};
    if (!parse_refresh(args, "noutrefresh", &six, &a)) {
        return nullptr;
    }
    if (six && !is_pad(win)) {
        TalErr_SetString(TalExc_TypeError, "noutrefresh() takes no arguments (6 given)");
        return nullptr;
    }
    // The two calls are kept in separate branches so that a failure is reported under the name of
    // the library function that was really called.
    if (six) {
        int rc = unlocked(
            [&] { return pnoutrefresh(win, a.pminrow, a.pmincol, a.sminrow, a.smincol, a.smaxrow, a.smaxcol); });
        return check_err(state, rc, "pnoutrefresh");
    }
    return check_err(state, unlocked([win] { return wnoutrefresh(win); }), "wnoutrefresh");
}

/* ------------------------------------------------ change marking and sync */

TalObject *window_redrawwin(TalObject *op, TalObject *) {
    return check_err(state_of_window(op), redrawwin(win_of(op)), "redrawwin");
}

TalObject *window_redrawln(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    int beg, num;
    // The conditions run left to right and stop at the first failure, leaving that failure's
    // exception set. Past this test both values have been stored.
    if (!_TalArg_CheckPositional("redrawln", nargs, 2, 2) || !read_int(args[0], &beg) ||
        !read_int(args[1], &num)) {
        return nullptr;
    }
    return check_err(state_of_window(op), wredrawln(win_of(op), beg, num), "redrawln");
}

TalObject *window_touchwin(TalObject *op, TalObject *) {
    WINDOW *win = win_of(op);
    return check_err(state_of_window(op), wtouchln(win, 0, getmaxy(win), 1), "touchwin");
}

TalObject *window_untouchwin(TalObject *op, TalObject *) {
    WINDOW *win = win_of(op);
    return check_err(state_of_window(op), wtouchln(win, 0, getmaxy(win), 0), "untouchwin");
}

TalObject *window_touchline(TalObject *op, TalObject *args) {
    // The two-argument form keeps this 1, so it marks the lines as changed. In the three-argument
    // form "p" accepts an object of any type and stores its truth value as 0 or 1.
    int start, count, changed = 1;
    switch (TalTuple_GET_SIZE(args)) {
    case 2:
        if (!TalArg_ParseTuple(args, "ii:touchline", &start, &count)) {
            return nullptr;
        }
        break;
    case 3:
        if (!TalArg_ParseTuple(args, "iip:touchline", &start, &count, &changed)) {
            return nullptr;
        }
        break;
    default:
        bad_count("touchline", 2, 3);
        return nullptr;
    }
    return check_err(state_of_window(op), wtouchln(win_of(op), start, count, changed), "touchline");
}

TalObject *window_is_linetouched(TalObject *op, TalObject *arg) {
    int line;
    if (!read_int(arg, &line)) {
        return nullptr;
    }
    WINDOW *win = win_of(op);
    // Valid lines run from 0 to the height minus one, so 24 lines accept 0 to 23. The check has to
    // come first because the library answers a bad line with ERR, a nonzero value that would
    // otherwise be turned into True.
    if (line < 0 || line >= getmaxy(win)) {
        TalErr_SetString(TalExc_TypeError, "is_linetouched: line number outside of boundaries");
        return nullptr;
    }
    return TalBool_FromLong(is_linetouched(win, line));
}

TalObject *window_is_wintouched(TalObject *op, TalObject *) { return TalBool_FromLong(is_wintouched(win_of(op))); }

// Turns a library call without a status into a method. As the function is a template argument,
// each instance is an ordinary two-argument function that can stand directly in the method table.
// There is nothing to check, so the result is always None.
template <void (*Call)(WINDOW *)> TalObject *window_void(TalObject *op, TalObject *) {
    Call(win_of(op));
    return Tal_NewRef(Tal_None);
}

// Curses may define its functions as macros as well, so these small wrappers provide real
// functions with an address and an exact type to use as template arguments. The wrappers for
// copying, geometry and flags further down serve the same purpose.
void do_syncup(WINDOW *w) { wsyncup(w); }
void do_syncdown(WINDOW *w) { wsyncdown(w); }
void do_cursyncup(WINDOW *w) { wcursyncup(w); }

/* ------------------------------------------------------------ copying */

TalObject *copy_method(TalObject *op, TalObject *args, const char *method, int overlay_flag,
                       int (*whole)(const WINDOW *, WINDOW *)) {
    // The one-argument form calls `whole`; the seven-argument form ignores it and passes
    // overlay_flag to copywin. The two must describe the same behaviour: 1 goes with overlay,
    // which skips blanks, and 0 with overwrite, which copies them.
    CursesState *state = state_of_window(op);
    TalObject *dest = nullptr;
    int r[6];
    char format[32];
    switch (TalTuple_GET_SIZE(args)) {
    case 1:
        std::snprintf(format, sizeof format, "O!:%s", method);
        // "O!" rejects an object that is not of the window type, which is what makes the cast
        // inside win_of valid for dest.
        if (!TalArg_ParseTuple(args, format, state->window_type, &dest)) {
            return nullptr;
        }
        return check_err(state, whole(win_of(op), win_of(dest)), method);
    case 7:
        std::snprintf(format, sizeof format, "O!iiiiii:%s", method);
        if (!TalArg_ParseTuple(args, format, state->window_type, &dest, &r[0], &r[1], &r[2], &r[3], &r[4],
                               &r[5])) {
            return nullptr;
        }
        // The order is source corner, destination corner, destination far corner, the last
        // inclusive. The values 2, 3, 0, 0, 4, 9 fill destination rows 0 to 4 and columns 0 to 9
        // from source rows 2 to 6 and columns 3 to 12.
        return check_err(
            state, copywin(win_of(op), win_of(dest), r[0], r[1], r[2], r[3], r[4], r[5], overlay_flag), "copywin");
    default:
        bad_count(method, 1, 7);
        return nullptr;
    }
}

int do_overlay(const WINDOW *src, WINDOW *dst) { return overlay(src, dst); }
int do_overwrite(const WINDOW *src, WINDOW *dst) { return overwrite(src, dst); }

TalObject *window_overlay(TalObject *op, TalObject *args) {
    return copy_method(op, args, "overlay", 1, do_overlay);
}
TalObject *window_overwrite(TalObject *op, TalObject *args) {
    return copy_method(op, args, "overwrite", 0, do_overwrite);
}

/* --------------------------------------------------------- sub-windows */

bool parse_sub_form(TalObject *args, const char *method, int *nlines, int *ncols, int *begin_y, int *begin_x) {
    char format[32];
    *nlines = *ncols = 0;
    // In the longer form the sizes come before the position, so the first argument changes meaning
    // with the count. In the short form the sizes stay 0, which curses reads as "up to the
    // parent's lower-right corner". begin_y and begin_x are set by successful parsing alone.
    switch (TalTuple_GET_SIZE(args)) {
    case 2:
        std::snprintf(format, sizeof format, "ii:%s", method);
        return TalArg_ParseTuple(args, format, begin_y, begin_x) != 0;
    case 4:
        std::snprintf(format, sizeof format, "iiii:%s", method);
        return TalArg_ParseTuple(args, format, nlines, ncols, begin_y, begin_x) != 0;
    default:
        return bad_count(method, 2, 4);
    }
}

// Counterpart of check_err for library calls that return a pointer, where failure is a null window
// and not ERR. It always returns nullptr so that callers can return it directly.
TalObject *null_result(CursesState *state) {
    TalErr_SetString(state->error, "curses function returned NULL");
    return nullptr;
}

TalObject *window_subwin(TalObject *op, TalObject *args) {
    CursesState *state = state_of_window(op);
    int nlines, ncols, begin_y, begin_x;
    if (!parse_sub_form(args, "subwin", &nlines, &ncols, &begin_y, &begin_x)) {
        return nullptr;
    }
    WINDOW *win = win_of(op);
    // Serves both the subwin and the subpad entries of the method table; the kind of the parent,
    // not the name used, picks the call. subwin does not accept a pad. For a pad the position
    // counts from the pad's own origin, for a window from the screen's.
    WINDOW *sub =
        is_pad(win) ? subpad(win, nlines, ncols, begin_y, begin_x) : subwin(win, nlines, ncols, begin_y, begin_x);
    if (sub == nullptr) {
        return null_result(state);
    }
    // The parent object is handed over with the new window because a curses sub-window shares its
    // parent's cell storage: text written in one shows up in the other, and the parent must not be
    // deleted first.
    return window_new(state, sub, self_of(op)->encoding, op);
}

TalObject *window_derwin(TalObject *op, TalObject *args) {
    CursesState *state = state_of_window(op);
    int nlines, ncols, begin_y, begin_x;
    if (!parse_sub_form(args, "derwin", &nlines, &ncols, &begin_y, &begin_x)) {
        return nullptr;
    }
    // The position counts from the parent's corner. For a parent at screen position (10, 20),
    // derwin at (2, 3) begins at screen position (12, 23), the place subwin would reach with (12,
    // 23).
    WINDOW *sub = derwin(win_of(op), nlines, ncols, begin_y, begin_x);
    if (sub == nullptr) {
        return null_result(state);
    }
    return window_new(state, sub, nullptr, op);
}

/* --------------------------------------------------- geometry, scrolling */

TalObject *pair_call(TalObject *op, TalObject *args, const char *format, const char *name,
                     int (*call)(WINDOW *, int, int)) {
    // Common body for methods that take two ints and return a status. The text after the semicolon
    // in `format` replaces the parser's error message, while `name` is used when the library call
    // itself fails.
    int a, b;
    if (!TalArg_ParseTuple(args, format, &a, &b)) {
        return nullptr;
    }
    return check_err(state_of_window(op), call(win_of(op), a, b), name);
}

int do_wmove(WINDOW *w, int y, int x) { return wmove(w, y, x); }
int do_mvwin(WINDOW *w, int y, int x) { return mvwin(w, y, x); }
int do_mvderwin(WINDOW *w, int y, int x) { return mvderwin(w, y, x); }
// The pair means lines and columns here and not a position, but the types match, so it goes
// through pair_call too.
int do_wresize(WINDOW *w, int l, int c) { return wresize(w, l, c); }

TalObject *window_move(TalObject *op, TalObject *args) { return pair_call(op, args, "ii;y,x", "wmove", do_wmove); }
TalObject *window_mvwin(TalObject *op, TalObject *args) {
    return pair_call(op, args, "ii;y,x", "mvwin", do_mvwin);
}
TalObject *window_mvderwin(TalObject *op, TalObject *args) {
    return pair_call(op, args, "ii;y,x", "mvderwin", do_mvderwin);
}
TalObject *window_resize(TalObject *op, TalObject *args) {
    return pair_call(op, args, "ii;lines,columns", "wresize", do_wresize);
}

TalObject *window_getyx(TalObject *op, TalObject *) {
    WINDOW *w = win_of(op);
    // Uses the accessors that return one value each; the library's getyx is a macro that assigns
    // to its arguments. The other geometry getters follow the same pattern.
    return Tal_BuildValue("(ii)", getcury(w), getcurx(w));
}

TalObject *window_getbegyx(TalObject *op, TalObject *) {
    WINDOW *w = win_of(op);
    return Tal_BuildValue("(ii)", getbegy(w), getbegx(w));
}

TalObject *window_getmaxyx(TalObject *op, TalObject *) {
    WINDOW *w = win_of(op);
    // These are sizes, not last indexes: a 24 by 80 window gives (24, 80), and its last cell is at
    // (23, 79).
    return Tal_BuildValue("(ii)", getmaxy(w), getmaxx(w));
}

TalObject *window_getparyx(TalObject *op, TalObject *) {
    WINDOW *w = win_of(op);
    return Tal_BuildValue("(ii)", getpary(w), getparx(w));
}

TalObject *window_enclose(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    int y, x;
    if (!_TalArg_CheckPositional("enclose", nargs, 2, 2) || !read_int(args[0], &y) || !read_int(args[1], &x)) {
        return nullptr;
    }
    return TalBool_FromLong(wenclose(win_of(op), y, x));
}

TalObject *window_scroll(TalObject *op, TalObject *args) {
    // Used when no argument is given, so a plain scroll() moves the text up one line.
    int lines = 1;
    switch (TalTuple_GET_SIZE(args)) {
    case 0:
        break;
    case 1:
        if (!TalArg_ParseTuple(args, "i:scroll", &lines)) {
            return nullptr;
        }
        break;
    default:
        bad_count("scroll", 0, 1);
        return nullptr;
    }
    // Curses refuses to scroll a window whose scrollok flag is off, and that refusal is reported
    // here as an error. Callers need to turn the flag on first.
    return check_err(state_of_window(op), wscrl(win_of(op), lines), "scroll");
}

TalObject *window_setscrreg(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    int top, bottom;
    if (!_TalArg_CheckPositional("setscrreg", nargs, 2, 2) || !read_int(args[0], &top) ||
        !read_int(args[1], &bottom)) {
        return nullptr;
    }
    // Both limits are zero-based and inclusive, so 2 and 5 define a region of four lines. The
    // library rejects limits that do not fit the window, and that comes back as an error.
    return check_err(state_of_window(op), wsetscrreg(win_of(op), top, bottom), "wsetscrreg");
}

/* ---------------------------------------------------------- option flags */

/* One int through "i;True(1) or False(0)", passed on as a truth value. */
bool parse_flag(TalObject *args, int *flag) { return TalArg_ParseTuple(args, "i;True(1) or False(0)", flag) != 0; }

// For option calls that return a status; unchecked_flag is the variant for those that return
// nothing. The name is an ordinary argument because a string literal cannot be a template
// argument.
template <int (*Call)(WINDOW *, bool)> TalObject *checked_flag(TalObject *op, TalObject *args, const char *name) {
    int flag;
    if (!parse_flag(args, &flag)) {
        return nullptr;
    }
    // The comparison reduces the integer to true or false before the call, so 2 and -1 switch the
    // option on just as 1 does.
    return check_err(state_of_window(op), Call(win_of(op), flag != 0), name);
}

// Has no name parameter because there is no failure to report. That leaves the two-argument method
// signature, so its instances go into the table directly, without a FLAG wrapper.
template <void (*Call)(WINDOW *, bool)> TalObject *unchecked_flag(TalObject *op, TalObject *args) {
    int flag;
    if (!parse_flag(args, &flag)) {
        return nullptr;
    }
    Call(win_of(op), flag != 0);
    return Tal_NewRef(Tal_None);
}

int do_clearok(WINDOW *w, bool f) { return clearok(w, f); }
int do_idlok(WINDOW *w, bool f) { return idlok(w, f); }
int do_keypad(WINDOW *w, bool f) { return keypad(w, f); }
int do_leaveok(WINDOW *w, bool f) { return leaveok(w, f); }
int do_nodelay(WINDOW *w, bool f) { return nodelay(w, f); }
int do_notimeout(WINDOW *w, bool f) { return notimeout(w, f); }
int do_scrollok(WINDOW *w, bool f) { return scrollok(w, f); }
int do_syncok(WINDOW *w, bool f) { return syncok(w, f); }
void do_idcok(WINDOW *w, bool f) { idcok(w, f); }
void do_immedok(WINDOW *w, bool f) { immedok(w, f); }

// Builds the two-argument function the method table needs and supplies the name for the error
// text. FLAG(keypad) defines window_keypad, which calls checked_flag<do_keypad> with "keypad". A
// new option needs its do_ wrapper above, a FLAG line here and a table entry.
#define FLAG(fn) \
    TalObject *window_##fn(TalObject *op, TalObject *args) { return checked_flag<do_##fn>(op, args, #fn); }
FLAG(clearok)
FLAG(idlok)
FLAG(keypad)
FLAG(leaveok)
FLAG(nodelay)
FLAG(notimeout)
FLAG(scrollok)
FLAG(syncok)
#undef FLAG

TalObject *window_timeout(TalObject *op, TalObject *args) {
    int delay;
    if (!TalArg_ParseTuple(args, "i;delay", &delay)) {
        return nullptr;
    }
    // A negative delay makes reads wait without limit, 0 makes them return at once, and a positive
    // value is the longest wait in milliseconds. The library call returns no status, so there is
    // nothing to check.
    wtimeout(win_of(op), delay);
    return Tal_NewRef(Tal_None);
}

/* ------------------------------------------------------------------ dump */

/* Closes the temporary file on every path. */
struct TempFile {
    FILE *fp = nullptr;
    ~TempFile() {
        // The pointer is still null when tmpfile failed, and fclose must not be given a null
        // pointer.
        if (fp != nullptr) {
            std::fclose(fp);
        }
    }
};

// Bounds the stack buffer and the size of a single write; the dump itself can be of any length.
constexpr size_t kChunk = 1024;

/* Writes the library's dump to a temporary file, then hands it to
   file.write in chunks; returns what the last write returned. */
TalObject *window_putwin(TalObject *op, TalObject *file) {
    // Declared before the first return so that the early exits below close the file too. The
    // detour is needed because putwin writes to a C stream, while `file` is a runtime object of
    // which nothing but a write method is used.
    TempFile temp;
    temp.fp = std::tmpfile();
    if (temp.fp == nullptr) {
        return TalErr_SetFromErrno(TalExc_OSError);
    }
    // Keeps child processes started by another thread or later from inheriting the descriptor of
    // the temporary file.
    if (_Tal_set_inheritable(fileno(temp.fp), 0, nullptr) < 0) {
        return nullptr;
    }
    if (putwin(win_of(op), temp.fp) == ERR) {
        return returned_err(state_of_window(op), "putwin");
    }
    // After the dump the position is at the end, so reading would find nothing. C also requires a
    // repositioning call between writing to a stream and reading from it.
    std::rewind(temp.fp);
    // Starts as a real reference so that the loop can release the previous result on its first
    // pass as well. If nothing is read, None is what the caller gets.
    TalObject *result = Tal_NewRef(Tal_None);
    char chunk[kChunk];
    for (;;) {
        // A short read is not taken as the end; the loop runs until a read yields nothing. A dump
        // of 2500 bytes gives writes of 1024, 1024 and 452 bytes, then a read of 0 ends it.
        size_t got = std::fread(chunk, 1, sizeof chunk, temp.fp);
        if (got == 0) {
            break;
        }
        // Releases the result of the previous write before it is replaced, so one reference is
        // held at a time and the last one passes to the caller.
        Tal_DECREF(result);
        // "y#" takes a pointer and a length and makes a bytes object, so zero bytes inside the
        // dump are kept. The length is cast because a variadic call does not convert it to the
        // type the format expects.
        result = TalObject_CallMethod(file, "write", "y#", chunk, (Tal_ssize_t)got);
        // A failed write stops the loop, and the null result carries its exception to the caller.
        // Chunks written before that stay in the file.
        if (result == nullptr) {
            break;
        }
    }
    return result;
}

}  // namespace

// The table's function type takes two arguments, but METH_FASTCALL functions take three, so the
// pointer passes through a generic function type. The flag in the same entry tells the runtime the
// real signature, so this macro and METH_FASTCALL must be used together.
#define SCREEN_FAST(f) (TalCFunction)(void (*)(void))(f)

// clang-format off
const TalMethodDef window_screen_methods[] = {
    {"getch", window_getch, METH_VARARGS,
     "getch([y, x])\n"
     "Get a character code from terminal keyboard.\n\n"
     "The integer returned does not have to be in ASCII range: function keys,\n"
     "keypad keys and so on return numbers higher than 256.  In no-delay mode, -1\n"
     "is returned if there is no input, else getch() waits until a key is pressed."},
    {"getkey", window_getkey, METH_VARARGS,
     "getkey([y, x])\n"
     "Get a character (string) from terminal keyboard.\n\n"
     "Returning a string instead of an integer, as getch() does.  Function keys,\n"
     "keypad keys and other special keys return a multibyte string containing the\n"
     "key name.  In no-delay mode, an exception is raised if there is no input."},
    {"get_wch", window_get_wch, METH_VARARGS,
     "get_wch([y, x])\n"
     "Get a wide character from terminal keyboard.\n\n"
     "Return a character for most keys, or an integer for function keys,\n"
     "keypad keys, and other special keys."},
    {"getstr", window_getstr, METH_VARARGS,
     "getstr([[y, x,] n=2047])\n"
     "Read a string from the user, with primitive line editing capacity."},
    {"instr", window_instr, METH_VARARGS,
     "instr([y, x,] n=2047)\n"
     "Return a string of characters, extracted from the window.\n\n"
     "Return a string of characters, extracted from the window starting at the\n"
     "current cursor position, or at y, x if specified.  Attributes are stripped\n"
     "from the characters.  If n is specified, instr() returns a string at most\n"
     "n characters long (exclusive of the trailing NUL)."},
    {"inch", window_inch, METH_VARARGS,
     "inch([y, x])\n"
     "Return the character at the given position in the window.\n\n"
     "The bottom 8 bits are the character proper, and upper bits are the attributes."},
    {"refresh", window_refresh, METH_VARARGS,
     "refresh([pminrow, pmincol, sminrow, smincol, smaxrow, smaxcol])\n"
     "Update the display immediately.\n\n"
     "Synchronize actual screen with previous drawing/deleting methods.\n"
     "The 6 optional arguments can only be specified when the window is a pad\n"
     "created with newpad()."},
    {"noutrefresh", window_noutrefresh, METH_VARARGS,
     "noutrefresh([pminrow, pmincol, sminrow, smincol, smaxrow, smaxcol])\n"
     "Mark for refresh but wait.\n\n"
     "This function updates the data structure representing the desired state of the\n"
     "window, but does not force an update of the physical screen.  To accomplish\n"
     "that, call doupdate()."},
    {"redrawwin", window_redrawwin, METH_NOARGS,
     "redrawwin($self, /)\n--\n\n"
     "Touch the entire window, causing it to be completely redrawn on the next refresh()."},
    {"redrawln", SCREEN_FAST(window_redrawln), METH_FASTCALL,
     "redrawln($self, beg, num, /)\n--\n\n"
     "Mark the specified lines corrupted.\n\n"
     "They should be completely redrawn on the next refresh() call."},
    {"touchwin", window_touchwin, METH_NOARGS,
     "touchwin($self, /)\n--\n\nPretend the whole window has been changed, for purposes of drawing optimizations."},
    {"untouchwin", window_untouchwin, METH_NOARGS,
     "untouchwin($self, /)\n--\n\nMark all lines in the window as unchanged since the last call to refresh()."},
    {"touchline", window_touchline, METH_VARARGS,
     "touchline(start, count, [changed=True])\n"
     "Pretend count lines have been changed, starting with line start.\n\n"
     "If changed is supplied, it specifies whether the affected lines are marked\n"
     "as having been changed (changed=True) or unchanged (changed=False)."},
    {"is_linetouched", window_is_linetouched, METH_O,
     "is_linetouched($self, line, /)\n--\n\n"
     "Return True if the specified line was modified, otherwise return False.\n\n"
     "  line\n    Line number.\n\n"
     "Raise a curses.error exception if line is not valid for the given window."},
    {"is_wintouched", window_is_wintouched, METH_NOARGS,
     "is_wintouched($self, /)\n--\n\n"
     "Return True if the specified window was modified, otherwise return False."},
    {"syncup", window_void<do_syncup>, METH_NOARGS,
     "syncup($self, /)\n--\n\nTouch all locations in ancestors of the window that have been changed in the window."},
    {"syncdown", window_void<do_syncdown>, METH_NOARGS,
     "syncdown($self, /)\n--\n\nTouch each location in the window that has been touched in any of its ancestor windows."},
    {"cursyncup", window_void<do_cursyncup>, METH_NOARGS,
     "cursyncup($self, /)\n--\n\nUpdate the current cursor position of all the ancestors of the window."},
    {"overlay", window_overlay, METH_VARARGS,
     "overlay(destwin, [sminrow, smincol, dminrow, dmincol, dmaxrow, dmaxcol])\n"
     "Overlay the window on top of destwin.\n\n"
     "The windows need not be the same size, only the overlapping region is copied.\n"
     "This copy is non-destructive, which means that the current background\n"
     "character does not overwrite the old contents of destwin."},
    {"overwrite", window_overwrite, METH_VARARGS,
     "overwrite(destwin, [sminrow, smincol, dminrow, dmincol, dmaxrow, dmaxcol])\n"
     "Overwrite the window on top of destwin.\n\n"
     "The windows need not be the same size, in which case only the overlapping\n"
     "region is copied.  This copy is destructive, which means that the current\n"
     "background character overwrites the old contents of destwin."},
    {"subwin", window_subwin, METH_VARARGS,
     "subwin([nlines=0, ncols=0,] begin_y, begin_x)\n"
     "Create a sub-window (screen-relative coordinates).\n\n"
     "By default, the sub-window will extend from the specified position to the\n"
     "lower right corner of the window."},
    {"subpad", window_subwin, METH_VARARGS,
     "subpad([nlines=0, ncols=0,] begin_y, begin_x)\n"
     "Create a sub-window (screen-relative coordinates).\n\n"
     "By default, the sub-window will extend from the specified position to the\n"
     "lower right corner of the window."},
    {"derwin", window_derwin, METH_VARARGS,
     "derwin([nlines=0, ncols=0,] begin_y, begin_x)\n"
     "Create a sub-window (window-relative coordinates).\n\n"
     "derwin() is the same as calling subwin(), except that begin_y and begin_x\n"
     "are relative to the origin of the window, rather than relative to the entire\n"
     "screen."},
    {"move", window_move, METH_VARARGS, "move(new_y, new_x)\nMove cursor to (new_y, new_x)."},
    {"mvwin", window_mvwin, METH_VARARGS, "mvwin(new_y, new_x)\nMove window so its upper-left corner is at (new_y, new_x)."},
    {"mvderwin", window_mvderwin, METH_VARARGS,
     "mvderwin(y, x)\nMove the window inside its parent window.\n\n"
     "The screen-relative parameters of the window are not changed.  This routine is\n"
     "used to display different parts of the parent window at the same physical\n"
     "position on the screen."},
    {"resize", window_resize, METH_VARARGS,
     "resize(nlines, ncols)\nReallocate storage for a curses window to adjust its dimensions."},
    {"getyx", window_getyx, METH_NOARGS,
     "getyx($self, /)\n--\n\nReturn a tuple (y, x) of current cursor position relative to the window's upper-left corner."},
    {"getbegyx", window_getbegyx, METH_NOARGS,
     "getbegyx($self, /)\n--\n\nReturn a tuple (y, x) of co-ordinates of upper-left corner."},
    {"getmaxyx", window_getmaxyx, METH_NOARGS,
     "getmaxyx($self, /)\n--\n\nReturn a tuple (y, x) of the height and width of the window."},
    {"getparyx", window_getparyx, METH_NOARGS,
     "getparyx($self, /)\n--\n\n"
     "Return a tuple (y, x) of co-ordinates of upper-left corner relative to the parent window.\n\n"
     "Return (-1, -1) if the window has no parent."},
    {"enclose", SCREEN_FAST(window_enclose), METH_FASTCALL,
     "enclose($self, y, x, /)\n--\n\n"
     "Return True if the screen-relative coordinates are enclosed by the window.\n\n"
     "  y\n    Y-coordinate.\n  x\n    X-coordinate."},
    {"scroll", window_scroll, METH_VARARGS,
     "scroll([lines=1])\n"
     "Scroll the screen or scrolling region.\n\n"
     "  lines\n    Number of lines to scroll.\n\n"
     "Scroll upward if the argument is positive and downward if it is negative."},
    {"setscrreg", SCREEN_FAST(window_setscrreg), METH_FASTCALL,
     "setscrreg($self, top, bottom, /)\n--\n\n"
     "Define a software scrolling region.\n\n"
     "  top\n    First line number.\n  bottom\n    Last line number.\n\n"
     "All scrolling actions will take place in this region."},
    {"clearok", window_clearok, METH_VARARGS,
     "clearok(flag)\nIf flag is true, the next call to refresh() will clear the window completely."},
    {"idlok", window_idlok, METH_VARARGS,
     "idlok(flag)\nIf flag is true, curses will try and use hardware line editing facilities."},
    {"keypad", window_keypad, METH_VARARGS,
     "keypad(flag)\nIf flag is true, escape sequences generated by some keys will be interpreted by curses."},
    {"leaveok", window_leaveok, METH_VARARGS,
     "leaveok(flag)\nIf flag is true, the cursor is left where it is on update, instead of being at \"cursor position.\""},
    {"nodelay", window_nodelay, METH_VARARGS, "nodelay(flag)\nIf flag is true, getch() will be non-blocking."},
    {"notimeout", window_notimeout, METH_VARARGS,
     "notimeout(flag)\nIf flag is true, escape sequences will not be timed out."},
    {"scrollok", window_scrollok, METH_VARARGS,
     "scrollok(flag)\nControl what happens when the cursor of a window is moved off the edge of the window."},
    {"syncok", window_syncok, METH_VARARGS,
     "syncok(flag)\nIf flag is true, then syncup() is called automatically whenever there is a change in the window."},
    {"idcok", unchecked_flag<do_idcok>, METH_VARARGS,
     "idcok(flag)\nIf flag is false, curses no longer considers using the hardware insert/delete character feature."},
    {"immedok", unchecked_flag<do_immedok>, METH_VARARGS,
     "immedok(flag)\nIf flag is true, any change in the window image automatically causes the window to be refreshed."},
    {"timeout", window_timeout, METH_VARARGS,
     "timeout(delay)\nSet blocking or non-blocking read behavior for the window."},
    {"putwin", window_putwin, METH_O,
     "putwin($self, file, /)\n--\n\n"
     "Write all data associated with the window into the provided file object.\n\n"
     "This information can be later retrieved using the getwin() function."},
};
// clang-format on

const size_t window_screen_method_count = sizeof window_screen_methods / sizeof window_screen_methods[0];

}  // namespace talcurses
