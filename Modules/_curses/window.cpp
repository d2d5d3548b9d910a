/* _curses.window: the window object, the conversions of Talvo values into
   terminal cells and strings, and the output methods (characters, strings,
   attributes, lines and borders).

   Methods with bracketed argument groups ("[y, x,] ch, [attr]") choose a
   parser format by the number of arguments; a library call that fails
   raises _curses.error with "<name>() returned ERR". */
#include "curses.h"

#include <langinfo.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace talcurses {

// Reaches the state through the window's own type, so a method needs nothing but the window object
// to raise _curses.error.
CursesState *state_of_window(TalObject *window) {
    return static_cast<CursesState *>(TalType_GetModuleState(Tal_TYPE(window)));
}

// Sets the exception and hands back nullptr, so a method can end with "return returned_err(...)"
// and have both halves of the failure protocol in one step.
TalObject *returned_err(CursesState *state, const char *name) {
    TalErr_Format(state->error, "%s() returned ERR", name);
    return nullptr;
}

// Only ERR counts as failure; any other result becomes a new reference to None. `name` is the text
// the user sees and need not be the method's own: insertln passes "winsertln", and addch reports
// "add_wch" when it was given a str.
TalObject *check_err(CursesState *state, int rc, const char *name) {
    if (rc == ERR) {
        return returned_err(state, name);
    }
    return Tal_NewRef(Tal_None);
}

// Succeeds only for a flag of exactly 1. On 0 the exception is already set, so the caller must
// return its error value at once.
int require(CursesState *state, int flag, const char *name) {
    if (flag == 1) {
        return 1;
    }
    TalErr_Format(state->error, "must call %s() first", name);
    return 0;
}

// Both counts leave out the null entry that ends each table. The block has one slot more than the
// sum, and calloc's zeros there form the new end marker: tables of 3 and 2 entries take 6 slots,
// with slot 5 left zero. The copy is shallow, so the name and doc strings must live as long as the
// table.
TalMethodDef *join_methods(const TalMethodDef *first, size_t first_count, const TalMethodDef *second,
                           size_t second_count) {
    /* Made once per table at load, before any allocator of the runtime
       exists, and reachable from the definition for the process's life. */
    auto *table = static_cast<TalMethodDef *>(std::calloc(first_count + second_count + 1, sizeof(TalMethodDef)));
    // During static initialisation there is no caller to hand an error to and no exception can be
    // raised, so running out of memory ends the process.
    if (table == nullptr) {
        std::abort();
    }
    std::copy(first, first + first_count, table);
    std::copy(second, second + second_count, table + first_count);
    return table;
}

/* ------------------------------------------------------------- creation */

namespace {

// Copies the terminator too, hence the + 1. Returns nullptr without raising, so each caller
// reports the lack of memory itself; the result is freed with TalMem_Free.
char *copy_text(const char *text) {
    size_t size = std::strlen(text) + 1;
    auto *copy = static_cast<char *>(TalMem_Malloc(size));
    if (copy != nullptr) {
        std::memcpy(copy, text, size);
    }
    return copy;
}

// The pointer from nl_langinfo belongs to the C library and a later call may overwrite it, so the
// result must be copied before it is kept, as window_new does.
const char *locale_encoding() {
    const char *codeset = nl_langinfo(CODESET);
    return codeset != nullptr && codeset[0] != '\0' ? codeset : "utf-8";
}

}  // namespace

/* Takes charge of `win` on every path: on failure it is deleted (the
   standard screen excepted), as the object's dealloc would. */
TalObject *window_new(CursesState *state, WINDOW *win, const char *encoding, TalObject *parent) {
    if (encoding == nullptr) {
        encoding = locale_encoding();
    }
    auto *self = TalObject_GC_New(WindowObject, reinterpret_cast<TalTypeObject *>(state->window_type));
    if (self == nullptr) {
        if (win != stdscr) {
            delwin(win);
        }
        return nullptr;
    }
    // Every field that the dealloc reads gets a value before anything can fail. If copying the
    // encoding fails, dropping the only reference runs window_dealloc, which deletes `win` and
    // finds the other two fields null. Setting `win` first also means that path must not call
    // delwin itself, or the window would be deleted twice.
    self->win = win;
    self->encoding = nullptr;
    self->parent = nullptr;
    self->encoding = copy_text(encoding);
    if (self->encoding == nullptr) {
        Tal_DECREF(self);
        return TalErr_NoMemory();
    }
    // The reference keeps the parent object, and so its WINDOW, alive at least as long as this
    // one. A curses subwindow shares the character cells of its parent and must not outlive it. A
    // null parent is allowed and stays null.
    self->parent = Tal_XNewRef(parent);
    // Tracking comes last, so the collector can only meet an object whose fields are all filled
    // in.
    TalObject_GC_Track(self);
    return reinterpret_cast<TalObject *>(self);
}

namespace {

WindowObject *as_window(TalObject *op) { return reinterpret_cast<WindowObject *>(op); }

// The order matters. The object leaves the collector before its fields are torn down, and its
// window is deleted before the parent reference goes, because curses wants a subwindow deleted
// ahead of its parent. The type is read at the start, since `op` is gone by the time the
// instance's reference to it is dropped.
void window_dealloc(TalObject *op) {
    WindowObject *self = as_window(op);
    TalTypeObject *type = Tal_TYPE(op);
    TalObject_GC_UnTrack(op);
    if (self->win != nullptr && self->win != stdscr) {
        delwin(self->win);
    }
    TalMem_Free(self->encoding);
    Tal_XDECREF(self->parent);
    TalObject_GC_Del(op);
    Tal_DECREF(type);
}

// Reports both object references an instance owns: its type, released last in window_dealloc, and
// its parent. A new field that holds an object has to be added here and there.
int window_traverse(TalObject *op, visitproc visit, void *arg) {
    Tal_VISIT(Tal_TYPE(op));
    Tal_VISIT(as_window(op)->parent);
    return 0;
}

TalObject *window_get_encoding(TalObject *op, void *) { return TalUnicode_FromString(as_window(op)->encoding); }

int window_set_encoding(TalObject *op, TalObject *value, void *) {
    // Deleting the attribute arrives as a null value. It is refused because the conversions and
    // the getter read the encoding as a C string.
    if (value == nullptr) {
        TalErr_SetString(TalExc_TypeError, "encoding may not be deleted");
        return -1;
    }
    if (!TalUnicode_Check(value)) {
        TalErr_SetString(TalExc_TypeError, "setting encoding to a non-string");
        return -1;
    }
    // The name is kept as plain char text, so a non-ASCII name is turned down here. Whether a
    // codec of that name exists is not checked; an unknown one shows up when to_chtype next
    // encodes a character.
    TalObject *ascii = TalUnicode_AsASCIIString(value);
    if (ascii == nullptr) {
        return -1;
    }
    char *copy = copy_text(TalBytes_AS_STRING(ascii));
    Tal_DECREF(ascii);
    if (copy == nullptr) {
        TalErr_NoMemory();
        return -1;
    }
    WindowObject *self = as_window(op);
    // The old name is freed only once the new copy exists, so a failed assignment leaves the
    // window with the encoding it had.
    TalMem_Free(self->encoding);
    self->encoding = copy;
    return 0;
}

}  // namespace

/* ---------------------------------------------------------- conversions */

namespace {

// Shared start of the type errors; callers add what they got, as in "a str of length 3" or the
// type's name.
const char kLengthOne[] = "expect int or bytes or str of length 1, got ";

// The byte goes through unsigned char because plain char may be signed: 0xE9 must become 233,
// whereas a sign-extended value would also set the attribute bits above the character.
bool bytes_to_chtype(TalObject *obj, chtype *out) {
    if (TalBytes_GET_SIZE(obj) != 1) {
        TalErr_Format(TalExc_TypeError, "%sa bytes of length %zd", kLengthOne, TalBytes_GET_SIZE(obj));
        return false;
    }
    *out = (unsigned char)TalBytes_AS_STRING(obj)[0];
    return true;
}

/* Reads an exact int into 0..4294967295; `long_overflow` is the text for a
   value beyond a signed long. */
bool int_to_chtype(TalObject *obj, const char *long_overflow, chtype *out) {
    int overflow = 0;
    long value = TalLong_AsLongAndOverflow(obj, &overflow);
    // A return of -1 is both a real value and the error mark, so the exception state decides.
    // Overflow is told apart by its own flag, and the caller's text is raised for it below.
    if (value == -1 && overflow == 0 && TalErr_Occurred()) {
        return false;
    }
    if (overflow != 0) {
        TalErr_SetString(TalExc_OverflowError, long_overflow);
        return false;
    }
    // Limits the value to 32 bits. 4294967295 passes, while 4294967296 and -1 are refused rather
    // than cut down to some other character and attributes.
    if (value < 0 || value > 0xFFFFFFFFL) {
        TalErr_SetString(TalExc_OverflowError, "byte doesn't fit in chtype");
        return false;
    }
    *out = (chtype)value;
    return true;
}

// Returns false in every case, so a converter can raise and fail in one return statement.
bool wrong_type(TalObject *obj) {
    TalErr_Format(TalExc_TypeError, "%s%s", kLengthOne, Tal_TYPE(obj)->tp_name);
    return false;
}

}  // namespace

// Turns one character into a narrow cell value. An int may carry attribute bits along with the
// character, since it is taken whole. The int test is exact, so an instance of an int subclass
// falls through to the type error.
bool to_chtype(WindowObject *win, TalObject *obj, chtype *out) {
    if (TalBytes_Check(obj)) {
        return bytes_to_chtype(obj, out);
    }
    if (TalUnicode_Check(obj)) {
        Tal_ssize_t length = TalUnicode_GetLength(obj);
        if (length != 1) {
            TalErr_Format(TalExc_TypeError, "%sa str of length %zi", kLengthOne, length);
            return false;
        }
        Tal_UCS4 code = TalUnicode_ReadChar(obj, 0);
        if (code <= 128) {
            *out = code;
            return true;
        }
        // The window's own encoding comes first, then the screen's when there is no window, then
        // utf-8. The choice decides what fits: U+00E9 is the single byte 0xE9 in latin-1 and is
        // accepted, but it is two bytes in utf-8 and ends in the OverflowError below.
        const char *encoding = win != nullptr ? win->encoding : screen_encoding;
        TalObject *bytes = TalUnicode_AsEncodedString(obj, encoding != nullptr ? encoding : "utf-8", nullptr);
        if (bytes == nullptr) {
            return false;
        }
        // The size and the byte are read before the reference is dropped, since that may free the
        // object they live in.
        bool one = TalBytes_GET_SIZE(bytes) == 1;
        if (one) {
            *out = (unsigned char)TalBytes_AS_STRING(bytes)[0];
        }
        Tal_DECREF(bytes);
        if (!one) {
            TalErr_SetString(TalExc_OverflowError, "byte doesn't fit in chtype");
        }
        return one;
    }
    if (TalLong_CheckExact(obj)) {
        return int_to_chtype(obj, "byte doesn't fit in chtype", out);
    }
    return wrong_type(obj);
}

// Fills either `wide` or `narrow` and says which through `kind`; the other output is left
// untouched. A str is taken as a wide character and never encoded, so a character that to_chtype
// refuses for its encoding can still be added here. Bytes and ints take the narrow path.
bool to_cchar(WindowObject *, TalObject *obj, chtype *narrow, wchar_t *wide, CharKind *kind) {
    if (TalUnicode_Check(obj)) {
        // Room for two is enough to tell one character from more: "a" gives a count of 1, "abc"
        // stops at 2 and an empty str gives 0, and the last two are errors.
        wchar_t buffer[2];
        Tal_ssize_t count = TalUnicode_AsWideChar(obj, buffer, 2);
        if (count == -1 && TalErr_Occurred()) {
            return false;
        }
        if (count != 1) {
            TalErr_Format(TalExc_TypeError, "%sa str of length %zi", kLengthOne, TalUnicode_GetLength(obj));
            return false;
        }
        *wide = buffer[0];
        *kind = CharKind::Wide;
        return true;
    }
    *kind = CharKind::Narrow;
    if (TalBytes_Check(obj)) {
        return bytes_to_chtype(obj, narrow);
    }
    if (TalLong_CheckExact(obj)) {
        return int_to_chtype(obj, "int doesn't fit in long", narrow);
    }
    return wrong_type(obj);
}

// The result must be released by the caller after use. For a str it holds a newly made wide
// buffer; for bytes, `narrow` points into the bytes object, which is why a reference to that
// object is stored next to it.
bool to_string(TalObject *obj, ConvertedString *out) {
    if (TalUnicode_Check(obj)) {
        out->wide = TalUnicode_AsWideCharString(obj, nullptr);
        out->kind = CharKind::Wide;
        return out->wide != nullptr;
    }
    if (TalBytes_Check(obj)) {
        out->bytes = Tal_NewRef(obj);
        out->kind = CharKind::Narrow;
        char *text = nullptr;
        // The call can refuse the value, so the reference taken just above is given back before
        // failing.
        if (TalBytes_AsStringAndSize(obj, &text, nullptr) < 0) {
            Tal_CLEAR(out->bytes);
            return false;
        }
        out->narrow = text;
        return true;
    }
    TalErr_Format(TalExc_TypeError, "expect bytes or str, got %s", Tal_TYPE(obj)->tp_name);
    return false;
}

/* -------------------------------------------------------- argument forms */

namespace {

// Raises and returns false, so a parser can return it directly. Callers that return objects ignore
// the result and return nullptr.
bool bad_count(const char *method, int low, int high) {
    TalErr_Format(TalExc_TypeError, "_curses.window.%s requires %d to %d arguments", method, low, high);
    return false;
}

/* Parses `args` with `base` followed by ":method". */
template <typename... Out> bool parse_form(TalObject *args, const char *base, const char *method, Out... out) {
    // The longest format built in this file, "iiOil:addnstr", takes 13 characters. snprintf would
    // cut a longer one short, which would only damage the method name in messages.
    char format[64];
    std::snprintf(format, sizeof format, "%s:%s", base, method);
    return TalArg_ParseTuple(args, format, out...) != 0;
}

/* "[y, x,] obj, [attr]": 1 to 4 arguments. */
struct ObjForm {
    // Tells whether y and x were given; without it they stay 0 and move_if leaves the cursor where
    // it is.
    bool at = false;
    int y = 0, x = 0;
    // Borrowed from the argument tuple, so it is good only for the length of the call.
    TalObject *obj = nullptr;
    // Keeps "no attr" apart from an attr of 0. string_output sets the window's attributes only if
    // one was given, whereas the character methods just use the 0.
    bool has_attr = false;
    long attr = 0;
};

bool parse_obj_form(TalObject *args, const char *method, ObjForm *f) {
    // The count alone picks the form; types are not used to guess. Two arguments are always (obj,
    // attr) and three are always (y, x, obj), so addstr("hi", 5) means attributes 5 and not a
    // position.
    switch (TalTuple_GET_SIZE(args)) {
    case 1:
        return parse_form(args, "O", method, &f->obj);
    case 2:
        f->has_attr = true;
        return parse_form(args, "Ol", method, &f->obj, &f->attr);
    case 3:
        f->at = true;
        return parse_form(args, "iiO", method, &f->y, &f->x, &f->obj);
    case 4:
        f->at = f->has_attr = true;
        return parse_form(args, "iiOl", method, &f->y, &f->x, &f->obj, &f->attr);
    default:
        return bad_count(method, 1, 4);
    }
}

/* "[y, x,] obj, n, [attr]": 2 to 5 arguments. */
struct ObjCountForm : ObjForm {
    int n = 0;
};

bool parse_obj_count_form(TalObject *args, const char *method, ObjCountForm *f) {
    // Here three arguments are (obj, n, attr), unlike the same count in parse_obj_form, where they
    // are (y, x, obj). A position therefore needs at least four.
    switch (TalTuple_GET_SIZE(args)) {
    case 2:
        return parse_form(args, "Oi", method, &f->obj, &f->n);
    case 3:
        f->has_attr = true;
        return parse_form(args, "Oil", method, &f->obj, &f->n, &f->attr);
    case 4:
        f->at = true;
        return parse_form(args, "iiOi", method, &f->y, &f->x, &f->obj, &f->n);
    case 5:
        f->at = f->has_attr = true;
        return parse_form(args, "iiOil", method, &f->y, &f->x, &f->obj, &f->n, &f->attr);
    default:
        return bad_count(method, 2, 5);
    }
}

// -1 is a valid attribute value, so it counts as a failure only when an exception is pending.
bool read_long(TalObject *obj, long *out) {
    *out = TalLong_AsLong(obj);
    return *out != -1 || !TalErr_Occurred();
}

/* The optional (y, x) move before a call: OK when no move was asked. */
int move_if(WINDOW *win, bool at, int y, int x) { return at ? wmove(win, y, x) : OK; }

/* ------------------------------------------------------ character output */

TalObject *window_addch(TalObject *op, TalObject *args) {
    WindowObject *self = as_window(op);
    ObjForm f;
    if (!parse_obj_form(args, "addch", &f)) {
        return nullptr;
    }
    chtype narrow = 0;
    wchar_t wide = 0;
    CharKind kind;
    if (!to_cchar(self, f.obj, &narrow, &wide, &kind)) {
        return nullptr;
    }
    // Keeps the low 32 bits of the long, so an attr of -1 becomes 0xFFFFFFFF instead of spreading
    // into higher bits.
    attr_t attr = (attr_t)(uint32_t)f.attr;
    if (kind == CharKind::Wide) {
        // setcchar takes a null-terminated wide string, even for one character.
        wchar_t text[2] = {wide, L'\0'};
        cchar_t cell;
        // A cchar_t holds its colour pair apart from the attributes, so the pair is taken from
        // bits 8 to 15: colour pair 3 arrives as 0x300, and (0x300 >> 8) & 0xFF is 3. Higher bits,
        // such as A_BOLD, are masked off here and travel in `attr`. The cell is built before the
        // move, so a failure here leaves the cursor in place.
        int rc = setcchar(&cell, text, attr, (short)((f.attr >> 8) & 0xFF), nullptr);
        if (rc != ERR) {
            rc = move_if(self->win, f.at, f.y, f.x);
        }
        if (rc != ERR) {
            rc = wadd_wch(self->win, &cell);
        }
        return check_err(state_of_window(op), rc, "add_wch");
    }
    // The move comes first and the character is added only if it worked. A position outside the
    // window is therefore reported as a failure of addch.
    int rc = move_if(self->win, f.at, f.y, f.x);
    if (rc != ERR) {
        rc = waddch(self->win, attr | narrow);
    }
    return check_err(state_of_window(op), rc, "addch");
}

TalObject *window_insch(TalObject *op, TalObject *args) {
    WindowObject *self = as_window(op);
    ObjForm f;
    chtype ch;
    // The short circuit matters: f.obj is set only when the parse succeeds.
    if (!parse_obj_form(args, "insch", &f) || !to_chtype(self, f.obj, &ch)) {
        return nullptr;
    }
    int rc = move_if(self->win, f.at, f.y, f.x);
    if (rc != ERR) {
        rc = winsch(self->win, (chtype)(uint32_t)f.attr | ch);
    }
    return check_err(state_of_window(op), rc, "insch");
}

/* echochar, bkgd, bkgdset: (ch, attr=0), attr converted before ch. */
bool parse_cell(WindowObject *self, const char *name, TalObject *const *args, Tal_ssize_t nargs, chtype *cell) {
    if (!_TalArg_CheckPositional(name, nargs, 1, 2)) {
        return false;
    }
    long attr = 0;
    // Because attr is read first, a call in which both arguments are bad raises the error about
    // attr.
    if (nargs == 2 && !read_long(args[1], &attr)) {
        return false;
    }
    chtype ch;
    if (!to_chtype(self, args[0], &ch)) {
        return false;
    }
    *cell = (chtype)(uint32_t)attr | ch;
    return true;
}

TalObject *window_echochar(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    WindowObject *self = as_window(op);
    chtype cell;
    if (!parse_cell(self, "echochar", args, nargs, &cell)) {
        return nullptr;
    }
    // A pad cannot go through wechochar, which refreshes as wrefresh does and fails for pads.
    // pechochar shows the character using the screen position of the pad's last refresh.
    int rc = is_pad(self->win) ? pechochar(self->win, cell) : wechochar(self->win, cell);
    return check_err(state_of_window(op), rc, "echochar");
}

TalObject *window_bkgd(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    WindowObject *self = as_window(op);
    chtype cell;
    if (!parse_cell(self, "bkgd", args, nargs, &cell)) {
        return nullptr;
    }
    // wbkgd also changes the cells already in the window, while wbkgdset below affects only what
    // is written or cleared later.
    return check_err(state_of_window(op), wbkgd(self->win, cell), "bkgd");
}

TalObject *window_bkgdset(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    WindowObject *self = as_window(op);
    chtype cell;
    if (!parse_cell(self, "bkgdset", args, nargs, &cell)) {
        return nullptr;
    }
    // wbkgdset returns nothing, so there is no result to check.
    wbkgdset(self->win, cell);
    return Tal_NewRef(Tal_None);
}

TalObject *window_getbkgd(TalObject *op, TalObject *) {
    return TalLong_FromUnsignedLong((unsigned long)getbkgd(as_window(op)->win));
}

TalObject *window_delch(TalObject *op, TalObject *args) {
    WindowObject *self = as_window(op);
    int y, x;
    // The position is all or nothing: one argument is refused. The name in the error tells whether
    // the plain or the moving call failed.
    switch (TalTuple_GET_SIZE(args)) {
    case 0:
        return check_err(state_of_window(op), wdelch(self->win), "wdelch");
    case 2:
        if (!parse_form(args, "ii", "delch", &y, &x)) {
            return nullptr;
        }
        return check_err(state_of_window(op), mvwdelch(self->win, y, x), "mvwdelch");
    default:
        bad_count("delch", 0, 2);
        return nullptr;
    }
}

/* --------------------------------------------------------- string output */

/* One string method: the narrow and wide calls with their names. */
struct StringCall {
    // For both calls the int is the most characters to take, with -1 meaning up to the terminator.
    int (*narrow)(WINDOW *, const char *, int);
    int (*wide)(WINDOW *, const wchar_t *, int);
    const char *narrow_name;
    const char *wide_name;
};

// These wrappers give StringCall a function address to hold even where curses defines the call as
// a macro.
int add_narrow(WINDOW *w, const char *s, int n) { return waddnstr(w, s, n); }
int add_wide(WINDOW *w, const wchar_t *s, int n) { return waddnwstr(w, s, n); }
int ins_narrow(WINDOW *w, const char *s, int n) { return winsnstr(w, s, n); }
int ins_wide(WINDOW *w, const wchar_t *s, int n) { return wins_nwstr(w, s, n); }

// The plain and the counted form share their functions and differ only in the names. The narrow
// name also goes to the argument parser, so a bad call is reported under the method's own name
// even when the string is a str.
const StringCall kAddStr = {add_narrow, add_wide, "addstr", "addwstr"};
const StringCall kAddNStr = {add_narrow, add_wide, "addnstr", "addnwstr"};
const StringCall kInsStr = {ins_narrow, ins_wide, "insstr", "inswstr"};
const StringCall kInsNStr = {ins_narrow, ins_wide, "insnstr", "insn_wstr"};

/* Draws the string with `attr` set for the call only: the window's own
   attributes are restored afterwards, also when the call fails. */
TalObject *string_output(TalObject *op, const ObjForm &f, int n, const StringCall &call) {
    WindowObject *self = as_window(op);
    ConvertedString text;
    // The string is converted before the window is touched, so a bad argument changes neither
    // attributes nor cursor.
    if (!to_string(f.obj, &text)) {
        return nullptr;
    }
    attr_t saved = 0;
    if (f.has_attr) {
        // The current attributes must be read before they are replaced. From here on there is no
        // early return, so a failed move or draw still reaches the restore below.
        saved = (attr_t)getattrs(self->win);
        wattrset(self->win, (int)(uint32_t)f.attr);
    }
    int rc = move_if(self->win, f.at, f.y, f.x);
    if (rc != ERR) {
        rc = text.kind == CharKind::Wide ? call.wide(self->win, text.wide, n)
                                         : call.narrow(self->win, text.narrow, n);
    }
    // The text is needed only until the curses call returns, and this one release serves success
    // and failure alike.
    text.release();
    if (f.has_attr) {
        wattrset(self->win, (int)saved);
    }
    // A failed move is reported under the name of the drawing call, since both leave their result
    // in `rc`.
    return check_err(state_of_window(op), rc, text.kind == CharKind::Wide ? call.wide_name : call.narrow_name);
}

TalObject *string_method(TalObject *op, TalObject *args, const StringCall &call) {
    ObjForm f;
    if (!parse_obj_form(args, call.narrow_name, &f)) {
        return nullptr;
    }
    // A count of -1 draws the whole string, which is what sets the plain forms apart from
    // string_n_method.
    return string_output(op, f, -1, call);
}

TalObject *string_n_method(TalObject *op, TalObject *args, const StringCall &call) {
    ObjCountForm f;
    if (!parse_obj_count_form(args, call.narrow_name, &f)) {
        return nullptr;
    }
    return string_output(op, f, f.n, call);
}

TalObject *window_addstr(TalObject *op, TalObject *args) { return string_method(op, args, kAddStr); }
TalObject *window_addnstr(TalObject *op, TalObject *args) { return string_n_method(op, args, kAddNStr); }
TalObject *window_insstr(TalObject *op, TalObject *args) { return string_method(op, args, kInsStr); }
TalObject *window_insnstr(TalObject *op, TalObject *args) { return string_n_method(op, args, kInsNStr); }

/* ------------------------------------------------------------ attributes */

TalObject *window_attroff(TalObject *op, TalObject *arg) {
    long attr;
    if (!read_long(arg, &attr)) {
        return nullptr;
    }
    // Clears just the given bits; other attributes of the window stay on. The last argument is
    // reserved by curses and must be null.
    return check_err(state_of_window(op), wattr_off(as_window(op)->win, (attr_t)(uint32_t)attr, nullptr),
                     "attroff");
}

TalObject *window_attron(TalObject *op, TalObject *arg) {
    long attr;
    if (!read_long(arg, &attr)) {
        return nullptr;
    }
    // Adds the given bits to those already on, where attrset below replaces the whole set.
    return check_err(state_of_window(op), wattr_on(as_window(op)->win, (attr_t)(uint32_t)attr, nullptr), "attron");
}

TalObject *window_attrset(TalObject *op, TalObject *arg) {
    long attr;
    if (!read_long(arg, &attr)) {
        return nullptr;
    }
    return check_err(state_of_window(op), wattrset(as_window(op)->win, (int)attr), "attrset");
}

TalObject *window_standout(TalObject *op, TalObject *) {
    // This is an assignment, so bold or a colour pair set earlier is lost, not combined with
    // standout.
    wattrset(as_window(op)->win, (int)A_STANDOUT);
    return Tal_NewRef(Tal_None);
}

TalObject *window_standend(TalObject *op, TalObject *) {
    // Likewise turns off every attribute, not standout alone.
    wattrset(as_window(op)->win, (int)A_NORMAL);
    return Tal_NewRef(Tal_None);
}

/* ------------------------------------------------------ lines and borders */

TalObject *window_border(TalObject *op, TalObject *const *args, Tal_ssize_t nargs) {
    WindowObject *self = as_window(op);
    if (!_TalArg_CheckPositional("border", nargs, 0, 8)) {
        return nullptr;
    }
    // wborder reads 0 as "use the default character", so sides that were not passed need no
    // special case: with two arguments only the left and right sides are set. The order is left,
    // right, top, bottom, then the corners top left, top right, bottom left and bottom right.
    chtype sides[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (Tal_ssize_t i = 0; i < nargs; i++) {
        // All the arguments are converted before wborder runs, so a bad one leaves the window
        // undrawn.
        if (!to_chtype(self, args[i], &sides[i])) {
            return nullptr;
        }
    }
    wborder(self->win, sides[0], sides[1], sides[2], sides[3], sides[4], sides[5], sides[6], sides[7]);
    return Tal_NewRef(Tal_None);
}

TalObject *window_box(TalObject *op, TalObject *args) {
    WindowObject *self = as_window(op);
    chtype verch = 0, horch = 0;
    // Takes both characters or neither; with none, both stay 0 and wborder draws its defaults.
    switch (TalTuple_GET_SIZE(args)) {
    case 0:
        break;
    case 2: {
        TalObject *v, *h;
        if (!parse_form(args, "OO", "box", &v, &h) || !to_chtype(self, v, &verch) || !to_chtype(self, h, &horch)) {
            return nullptr;
        }
        break;
    }
    default:
        bad_count("box", 0, 2);
        return nullptr;
    }
    wborder(self->win, verch, verch, horch, horch, 0, 0, 0, 0);
    return Tal_NewRef(Tal_None);
}

// Shared body of hline and vline; `draw` picks the direction and `name` serves both the parser and
// the error. curses draws no further than the window's edge and leaves the cursor at the start of
// the line.
TalObject *line_method(TalObject *op, TalObject *args, const char *name, int (*draw)(WINDOW *, chtype, int)) {
    WindowObject *self = as_window(op);
    ObjCountForm f;
    chtype ch;
    if (!parse_obj_count_form(args, name, &f) || !to_chtype(self, f.obj, &ch)) {
        return nullptr;
    }
    if (move_if(self->win, f.at, f.y, f.x) == ERR) {
        // Unlike the other output methods, a failed move is reported here as "wmove" and not under
        // the method's name.
        return returned_err(state_of_window(op), "wmove");
    }
    return check_err(state_of_window(op), draw(self->win, (chtype)(uint32_t)f.attr | ch, f.n), name);
}

int draw_hline(WINDOW *w, chtype ch, int n) { return whline(w, ch, n); }
int draw_vline(WINDOW *w, chtype ch, int n) { return wvline(w, ch, n); }

TalObject *window_hline(TalObject *op, TalObject *args) { return line_method(op, args, "hline", draw_hline); }
TalObject *window_vline(TalObject *op, TalObject *args) { return line_method(op, args, "vline", draw_vline); }

/* Changes the attributes of n cells (all to the line's end for -1) and
   marks the line as changed, also when the move or the call failed. */
TalObject *window_chgat(TalObject *op, TalObject *args) {
    WindowObject *self = as_window(op);
    int y = 0, x = 0, n = -1;
    long attr = 0;
    bool at = false;
    int ok;
    // Again the count decides: two arguments are (n, attr), not a position. In the forms without n
    // it keeps its starting -1.
    switch (TalTuple_GET_SIZE(args)) {
    case 1:
        ok = TalArg_ParseTuple(args, "l;attr", &attr);
        break;
    case 2:
        ok = TalArg_ParseTuple(args, "il;n,attr", &n, &attr);
        break;
    case 3:
        at = true;
        ok = TalArg_ParseTuple(args, "iil;y,x,attr", &y, &x, &attr);
        break;
    case 4:
        at = true;
        ok = TalArg_ParseTuple(args, "iiil;y,x,n,attr", &y, &x, &n, &attr);
        break;
    default:
        bad_count("chgat", 1, 4);
        return nullptr;
    }
    if (!ok) {
        return nullptr;
    }
    // wchgat takes the pair and the attributes apart. For attr 0x200341 the pair is 3 and `word`
    // becomes 0x200300: the low eight bits hold a character in a chtype and are no attributes, so
    // they are masked off.
    short pair = (short)((attr >> 8) & 0xFF);
    attr_t word = (attr_t)((uint32_t)attr & 0xFFFFFF00u);
    int rc;
    if (at) {
        rc = wmove(self->win, y, x);
        if (rc != ERR) {
            rc = wchgat(self->win, n, word, pair, nullptr);
        }
    } else {
        // With no position given, the cursor's line is looked up so that the touch below marks the
        // right one.
        y = getcury(self->win);
        rc = wchgat(self->win, n, word, pair, nullptr);
    }
    // Marks one line, starting at y, as changed. Its own result is ignored, so the error raised
    // concerns only the move or wchgat.
    wtouchln(self->win, y, 1, 1);
    return check_err(state_of_window(op), rc, "chgat");
}

/* ---------------------------------------------------------------- editing */

TalObject *window_erase(TalObject *op, TalObject *) {
    return check_err(state_of_window(op), werase(as_window(op)->win), "werase");
}

// Drops the curses result, so these methods return None whatever the call reports. Taking the call
// as a template argument gives each one its own function with the signature the method table
// needs.
template <int (*Call)(WINDOW *)> TalObject *window_unchecked(TalObject *op, TalObject *) {
    Call(as_window(op)->win);
    return Tal_NewRef(Tal_None);
}

int do_wclear(WINDOW *w) { return wclear(w); }
int do_wclrtobot(WINDOW *w) { return wclrtobot(w); }
int do_wclrtoeol(WINDOW *w) { return wclrtoeol(w); }

TalObject *window_insertln(TalObject *op, TalObject *) {
    // A count of 1 opens a line above the cursor's line and -1 in deleteln removes that line; both
    // go through the call that insdelln offers with a free count.
    return check_err(state_of_window(op), winsdelln(as_window(op)->win, 1), "winsertln");
}

TalObject *window_deleteln(TalObject *op, TalObject *) {
    return check_err(state_of_window(op), winsdelln(as_window(op)->win, -1), "wdeleteln");
}

TalObject *window_insdelln(TalObject *op, TalObject *args) {
    int nlines;
    if (!TalArg_ParseTuple(args, "i;nlines", &nlines)) {
        return nullptr;
    }
    return check_err(state_of_window(op), winsdelln(as_window(op)->win, nlines), "winsdelln");
}

/* ----------------------------------------------------------------- tables */

#define WINDOW_FAST(f) (TalCFunction)(void (*)(void))(f)

// Each flag has to match the function's signature: METH_VARARGS passes a tuple, METH_FASTCALL an
// array with its length, METH_O the single argument itself. The WINDOW_FAST cast hides a mismatch
// from the compiler, so a changed signature needs its flag changed by hand. The null entry must
// stay last.
TalMethodDef window_methods[] = {
    {"addch", window_addch, METH_VARARGS,
     "addch([y, x,] ch, [attr=_curses.A_NORMAL])\n"
     "Paint the character.\n\n"
     "  y\n    Y-coordinate.\n  x\n    X-coordinate.\n  ch\n    Character to add.\n"
     "  attr\n    Attributes for the character.\n\n"
     "Paint character ch at (y, x) with attributes attr,\n"
     "overwriting any character previously painted at that location.\n"
     "By default, the character position and attributes are the\n"
     "current settings for the window object."},
    {"addstr", window_addstr, METH_VARARGS,
     "addstr([y, x,] str, [attr])\n"
     "Paint the string.\n\n"
     "Paint the string str at (y, x) with attributes attr,\n"
     "overwriting anything previously on the display."},
    {"addnstr", window_addnstr, METH_VARARGS,
     "addnstr([y, x,] str, n, [attr])\n"
     "Paint at most n characters of the string.\n\n"
     "Paint at most n characters of the string str at (y, x) with\n"
     "attributes attr, overwriting anything previously on the display."},
    {"insch", window_insch, METH_VARARGS,
     "insch([y, x,] ch, [attr=_curses.A_NORMAL])\n"
     "Insert a character before the current or specified position.\n\n"
     "All characters to the right of the cursor are shifted one position right, with\n"
     "the rightmost characters on the line being lost."},
    {"insstr", window_insstr, METH_VARARGS,
     "insstr([y, x,] str, [attr])\n"
     "Insert the string before the current or specified position.\n\n"
     "Insert a character string (as many characters as will fit on the line)\n"
     "before the character under the cursor."},
    {"insnstr", window_insnstr, METH_VARARGS,
     "insnstr([y, x,] str, n, [attr])\n"
     "Insert at most n characters of the string.\n\n"
     "Insert a character string (as many characters as will fit on the line)\n"
     "before the character under the cursor, up to n characters."},
    {"echochar", WINDOW_FAST(window_echochar), METH_FASTCALL,
     "echochar($self, ch, attr=_curses.A_NORMAL, /)\n--\n\n"
     "Add character ch with attribute attr, and refresh."},
    {"bkgd", WINDOW_FAST(window_bkgd), METH_FASTCALL,
     "bkgd($self, ch, attr=_curses.A_NORMAL, /)\n--\n\n"
     "Set the background property of the window."},
    {"bkgdset", WINDOW_FAST(window_bkgdset), METH_FASTCALL,
     "bkgdset($self, ch, attr=_curses.A_NORMAL, /)\n--\n\n"
     "Set the window's background."},
    {"getbkgd", window_getbkgd, METH_NOARGS,
     "getbkgd($self, /)\n--\n\nReturn the window's current background character/attribute pair."},
    {"delch", window_delch, METH_VARARGS, "delch([y, x])\nDelete any character at (y, x)."},
    {"attroff", window_attroff, METH_O,
     "attroff($self, attr, /)\n--\n\nRemove attribute attr from the \"background\" set."},
    {"attron", window_attron, METH_O,
     "attron($self, attr, /)\n--\n\nAdd attribute attr from the \"background\" set."},
    {"attrset", window_attrset, METH_O,
     "attrset($self, attr, /)\n--\n\nSet the \"background\" set of attributes."},
    {"standout", window_standout, METH_NOARGS, "standout($self, /)\n--\n\nTurn on attribute A_STANDOUT."},
    {"standend", window_standend, METH_NOARGS, "standend($self, /)\n--\n\nTurn off the standout attribute."},
    {"border", WINDOW_FAST(window_border), METH_FASTCALL,
     "border($self, ls=_curses.ACS_VLINE, rs=_curses.ACS_VLINE,\n"
     "       ts=_curses.ACS_HLINE, bs=_curses.ACS_HLINE,\n"
     "       tl=_curses.ACS_ULCORNER, tr=_curses.ACS_URCORNER,\n"
     "       bl=_curses.ACS_LLCORNER, br=_curses.ACS_LRCORNER, /)\n--\n\n"
     "Draw a border around the edges of the window.\n\n"
     "Each parameter specifies the character to use for a specific part of the\n"
     "border.  The characters can be specified as integers or as one-character\n"
     "strings.  A 0 value for any parameter will cause the default character to be\n"
     "used for that parameter."},
    {"box", window_box, METH_VARARGS,
     "box([verch=0, horch=0])\n"
     "Draw a border around the edges of the window.\n\n"
     "Similar to border(), but both ls and rs are verch and both ts and bs are\n"
     "horch.  The default corner characters are always used by this function."},
    {"hline", window_hline, METH_VARARGS,
     "hline([y, x,] ch, n, [attr=_curses.A_NORMAL])\n"
     "Display a horizontal line.\n\n"
     "  n\n    Line length."},
    {"vline", window_vline, METH_VARARGS,
     "vline([y, x,] ch, n, [attr=_curses.A_NORMAL])\n"
     "Display a vertical line.\n\n"
     "  n\n    Line length."},
    {"chgat", window_chgat, METH_VARARGS,
     "chgat([y, x,] [n=-1,] attr)\n"
     "Set the attributes of characters.\n\n"
     "Set the attributes of num characters at the current cursor position, or at\n"
     "position (y, x) if supplied.  If no value of num is given or num = -1, the\n"
     "attribute will be set on all the characters to the end of the line."},
    {"erase", window_erase, METH_NOARGS, "erase($self, /)\n--\n\nClear the window."},
    {"clear", window_unchecked<do_wclear>, METH_NOARGS,
     "clear($self, /)\n--\n\nLike erase(), but also cause the whole window to be repainted upon next call to refresh()."},
    {"clrtobot", window_unchecked<do_wclrtobot>, METH_NOARGS,
     "clrtobot($self, /)\n--\n\nErase from cursor to the end of the window."},
    {"clrtoeol", window_unchecked<do_wclrtoeol>, METH_NOARGS,
     "clrtoeol($self, /)\n--\n\nErase from cursor to the end of the line."},
    {"insertln", window_insertln, METH_NOARGS, "insertln($self, /)\n--\n\nInsert a blank line under the cursor."},
    {"deleteln", window_deleteln, METH_NOARGS, "deleteln($self, /)\n--\n\nDelete the line under the cursor."},
    {"insdelln", window_insdelln, METH_VARARGS,
     "insdelln(nlines)\nInsert or delete nlines lines: positive inserts above the cursor, negative deletes."},
    {nullptr, nullptr, 0, nullptr},
};

TalGetSetDef window_getset[] = {
    {"encoding", window_get_encoding, window_set_encoding,
     "the encoding used to turn one-character str values into bytes", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// One slot holds one method table, so the two are joined while this array is initialised. The - 1
// leaves out the null entry of window_methods; copied along, it would end the joined table early
// and hide the screen methods.
TalType_Slot window_slots[] = {
    {Tal_tp_methods, join_methods(window_methods, sizeof window_methods / sizeof window_methods[0] - 1,
                                  window_screen_methods, window_screen_method_count)},
    {Tal_tp_getset, window_getset},
    {Tal_tp_dealloc, (void *)window_dealloc},
    {Tal_tp_traverse, (void *)window_traverse},
    {0, nullptr},
};

}  // namespace

// Instances cannot be made by calling the type, so a window object comes from window_new and has a
// WINDOW and an encoding from the start. The GC flag goes together with the traverse slot and with
// the GC allocation and free calls used above.
TalType_Spec window_spec = {
    "_curses.window",
    sizeof(WindowObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE | Tal_TPFLAGS_DISALLOW_INSTANTIATION,
    window_slots,
};

}  // namespace talcurses
