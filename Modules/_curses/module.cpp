/* _curses: the module frame (state, the once-per-process load guard, the
   constant tables, the version values and the "_curses._C_API" capsule)
   and the set-up functions: initscr, setupterm, new windows and pads,
   screen sizes and the terminal's input and output modes. Built by
   Modules/cmake/_curses.cmake. */
#include "curses.h"

#include <term.h>
#undef lines
#undef columns

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace talcurses {

// Set-up flags hold 0 or 1. curses_exec and curses_free write module_loaded, curses_initscr sets
// the next two together, _curses_setupterm_impl sets only setupterm_called, and this unit only
// reads start_color_called. check_flag compares with exactly 1, so storing another non-zero value
// would make the capsule checks fail.
int module_loaded = 0;
int initscr_called = 0;
int setupterm_called = 0;
int start_color_called = 0;
// Process-wide copy of the first screen window's encoding, owned through TalMem and replaced only
// after a new copy has been made. It stays null until curses_initscr has completed once.
char *screen_encoding = nullptr;

CursesState *state_of_module(TalObject *module) { return static_cast<CursesState *>(TalModule_GetState(module)); }

namespace {

/* The module object whose exec took the load guard: only its release
   frees the guard, not that of a module object the guard refused. */
TalObject *guard_owner = nullptr;

/* ------------------------------------------------------------- constants */

struct Constant {
    const char *name;
    // Wide enough for both the negative ERR and a full unsigned 32-bit mask, so one conversion in
    // curses_exec serves the whole table.
    long long value;
};

// The masks go through uint32_t so that they reach the dictionary as non-negative numbers. A mask
// with bit 31 set, 0x80000000, is stored as 2147483648; sign-extended from a 32-bit int it would
// become -2147483648. ERR, OK and the colour numbers are small plain ints and need no cast.
const Constant kConstants[] = {
    {"ERR", ERR},
    {"OK", OK},
    {"A_ATTRIBUTES", (uint32_t)A_ATTRIBUTES},
    {"A_NORMAL", (uint32_t)A_NORMAL},
    {"A_STANDOUT", (uint32_t)A_STANDOUT},
    {"A_UNDERLINE", (uint32_t)A_UNDERLINE},
    {"A_REVERSE", (uint32_t)A_REVERSE},
    {"A_BLINK", (uint32_t)A_BLINK},
    {"A_DIM", (uint32_t)A_DIM},
    {"A_BOLD", (uint32_t)A_BOLD},
    {"A_ALTCHARSET", (uint32_t)A_ALTCHARSET},
    {"A_INVIS", (uint32_t)A_INVIS},
    {"A_PROTECT", (uint32_t)A_PROTECT},
    {"A_CHARTEXT", (uint32_t)A_CHARTEXT},
    {"A_COLOR", (uint32_t)A_COLOR},
    {"A_HORIZONTAL", (uint32_t)A_HORIZONTAL},
    {"A_LEFT", (uint32_t)A_LEFT},
    {"A_LOW", (uint32_t)A_LOW},
    {"A_RIGHT", (uint32_t)A_RIGHT},
    {"A_TOP", (uint32_t)A_TOP},
    {"A_VERTICAL", (uint32_t)A_VERTICAL},
    {"A_ITALIC", (uint32_t)A_ITALIC},
    {"COLOR_BLACK", COLOR_BLACK},
    {"COLOR_RED", COLOR_RED},
    {"COLOR_GREEN", COLOR_GREEN},
    {"COLOR_YELLOW", COLOR_YELLOW},
    {"COLOR_BLUE", COLOR_BLUE},
    {"COLOR_MAGENTA", COLOR_MAGENTA},
    {"COLOR_CYAN", COLOR_CYAN},
    {"COLOR_WHITE", COLOR_WHITE},
    {"BUTTON1_PRESSED", (uint32_t)BUTTON1_PRESSED},
    {"BUTTON1_RELEASED", (uint32_t)BUTTON1_RELEASED},
    {"BUTTON1_CLICKED", (uint32_t)BUTTON1_CLICKED},
    {"BUTTON1_DOUBLE_CLICKED", (uint32_t)BUTTON1_DOUBLE_CLICKED},
    {"BUTTON1_TRIPLE_CLICKED", (uint32_t)BUTTON1_TRIPLE_CLICKED},
    {"BUTTON2_PRESSED", (uint32_t)BUTTON2_PRESSED},
    {"BUTTON2_RELEASED", (uint32_t)BUTTON2_RELEASED},
    {"BUTTON2_CLICKED", (uint32_t)BUTTON2_CLICKED},
    {"BUTTON2_DOUBLE_CLICKED", (uint32_t)BUTTON2_DOUBLE_CLICKED},
    {"BUTTON2_TRIPLE_CLICKED", (uint32_t)BUTTON2_TRIPLE_CLICKED},
    {"BUTTON3_PRESSED", (uint32_t)BUTTON3_PRESSED},
    {"BUTTON3_RELEASED", (uint32_t)BUTTON3_RELEASED},
    {"BUTTON3_CLICKED", (uint32_t)BUTTON3_CLICKED},
    {"BUTTON3_DOUBLE_CLICKED", (uint32_t)BUTTON3_DOUBLE_CLICKED},
    {"BUTTON3_TRIPLE_CLICKED", (uint32_t)BUTTON3_TRIPLE_CLICKED},
    {"BUTTON4_PRESSED", (uint32_t)BUTTON4_PRESSED},
    {"BUTTON4_RELEASED", (uint32_t)BUTTON4_RELEASED},
    {"BUTTON4_CLICKED", (uint32_t)BUTTON4_CLICKED},
    {"BUTTON4_DOUBLE_CLICKED", (uint32_t)BUTTON4_DOUBLE_CLICKED},
    {"BUTTON4_TRIPLE_CLICKED", (uint32_t)BUTTON4_TRIPLE_CLICKED},
    {"BUTTON5_PRESSED", (uint32_t)BUTTON5_PRESSED},
    {"BUTTON5_RELEASED", (uint32_t)BUTTON5_RELEASED},
    {"BUTTON5_CLICKED", (uint32_t)BUTTON5_CLICKED},
    {"BUTTON5_DOUBLE_CLICKED", (uint32_t)BUTTON5_DOUBLE_CLICKED},
    {"BUTTON5_TRIPLE_CLICKED", (uint32_t)BUTTON5_TRIPLE_CLICKED},
    {"BUTTON_SHIFT", (uint32_t)BUTTON_SHIFT},
    {"BUTTON_CTRL", (uint32_t)BUTTON_CTRL},
    {"BUTTON_ALT", (uint32_t)BUTTON_ALT},
    {"ALL_MOUSE_EVENTS", (uint32_t)ALL_MOUSE_EVENTS},
    {"REPORT_MOUSE_POSITION", (uint32_t)REPORT_MOUSE_POSITION},
};

/* The alternate-character names with their map characters, in storing order. */
struct AcsName {
    const char *name;
    // Index into the library's alternate-character map, not the character that gets drawn. The
    // drawn cell is looked up in store_screen_constants.
    char ch;
};

// Several names share one map character, so they end up with equal values: ACS_ULCORNER and
// ACS_BSSB both use 'l', ACS_HLINE and ACS_BSBS both use 'q'. The table holds only map characters
// because the cells themselves depend on the terminal and exist only after initscr.
const AcsName kAcsNames[] = {
    {"ACS_ULCORNER", 'l'}, {"ACS_LLCORNER", 'm'}, {"ACS_URCORNER", 'k'}, {"ACS_LRCORNER", 'j'},
    {"ACS_LTEE", 't'},     {"ACS_RTEE", 'u'},     {"ACS_BTEE", 'v'},     {"ACS_TTEE", 'w'},
    {"ACS_HLINE", 'q'},    {"ACS_VLINE", 'x'},    {"ACS_PLUS", 'n'},     {"ACS_S1", 'o'},
    {"ACS_S9", 's'},       {"ACS_DIAMOND", '`'},  {"ACS_CKBOARD", 'a'},  {"ACS_DEGREE", 'f'},
    {"ACS_PLMINUS", 'g'},  {"ACS_BULLET", '~'},   {"ACS_LARROW", ','},   {"ACS_RARROW", '+'},
    {"ACS_DARROW", '.'},   {"ACS_UARROW", '-'},   {"ACS_BOARD", 'h'},    {"ACS_LANTERN", 'i'},
    {"ACS_BLOCK", '0'},    {"ACS_BSSB", 'l'},     {"ACS_SSBB", 'm'},     {"ACS_BBSS", 'k'},
    {"ACS_SBBS", 'j'},     {"ACS_SBSS", 'u'},     {"ACS_SSSB", 't'},     {"ACS_SSBS", 'v'},
    {"ACS_BSSS", 'w'},     {"ACS_BSBS", 'q'},     {"ACS_SBSB", 'x'},     {"ACS_SSSS", 'n'},
    {"ACS_S3", 'p'},       {"ACS_S7", 'r'},       {"ACS_LEQUAL", 'y'},   {"ACS_GEQUAL", 'z'},
    {"ACS_PI", '{'},       {"ACS_NEQUAL", '|'},   {"ACS_STERLING", '}'},
};

/* Stores `value` (a new reference, may be null) under `name`; -1 on failure. */
int store(TalObject *dict, const char *name, TalObject *value) {
    // Accepting null lets callers pass the result of a constructor straight in: if the constructor
    // failed, its exception is already set and only the -1 has to travel on.
    if (value == nullptr) {
        return -1;
    }
    int rc = TalDict_SetItemString(dict, name, value);
    // The dictionary holds its own reference, so the caller's one is dropped whether or not the
    // insertion worked. Callers must not use or release `value` after this call.
    Tal_DECREF(value);
    return rc;
}

/* KEY_F(n) is stored as KEY_Fn; other names unchanged. Codes the library
   does not name are skipped. */
int store_key_names(TalObject *dict) {
    // The loop stops before KEY_MAX, which is a bound and not a key; KEY_MIN and KEY_MAX are
    // stored by hand at the end. A code may yield null or the text "UNKNOWN KEY", and both count
    // as unnamed.
    for (int code = KEY_MIN; code < KEY_MAX; code++) {
        const char *name = keyname(code);
        if (name == nullptr || std::strcmp(name, "UNKNOWN KEY") == 0) {
            continue;
        }
        // Comparing six characters includes the opening parenthesis, so only function keys take
        // the rewriting path. A name without it goes into the dictionary as the library spells it.
        if (std::strncmp(name, "KEY_F(", 6) != 0) {
            if (store(dict, name, TalLong_FromLong(code)) < 0) {
                return -1;
            }
            continue;
        }
        // Dropping characters can only shorten the name, so the original length plus the
        // terminator is always enough. For "KEY_F(12)" that is 9 + 1 = 10 bytes, and the result
        // "KEY_F12" uses 8 of them.
        size_t size = std::strlen(name) + 1;
        auto *plain = static_cast<char *>(TalMem_Malloc(size));
        if (plain == nullptr) {
            TalErr_NoMemory();
            return -1;
        }
        char *out = plain;
        for (const char *in = name; *in != '\0'; in++) {
            if (*in != '(' && *in != ')') {
                *out++ = *in;
            }
        }
        *out = '\0';
        // The buffer is freed before the result is tested, so a failed store does not leak it. The
        // dictionary key is built from the text during the call, and `plain` is not needed
        // afterwards.
        int rc = store(dict, plain, TalLong_FromLong(code));
        TalMem_Free(plain);
        if (rc < 0) {
            return -1;
        }
    }
    if (store(dict, "KEY_MIN", TalLong_FromLong(KEY_MIN)) < 0) {
        return -1;
    }
    return store(dict, "KEY_MAX", TalLong_FromLong(KEY_MAX));
}

/* ---------------------------------------------------------------- version */

TalStructSequence_Field kVersionFields[] = {
    {"major", "Major release number"},
    {"minor", "Minor release number"},
    {"patch", "Patch release number"},
    {nullptr, nullptr},
};

// The 3 is the number of fields visible as tuple items and must agree with the entries before the
// null terminator in kVersionFields, and with the loop that fills the items in
// make_ncurses_version.
TalStructSequence_Desc kVersionDesc = {
    "curses.ncurses_version",
    "curses.ncurses_version\n\nNcurses version information as a named tuple.",
    kVersionFields,
    3,
};

// Builds the version tuple from the text the running library reports, falling back to fixed
// numbers when that text cannot be parsed. Returns a new reference, or null with an exception set,
// which store() passes on as a failure.
TalObject *make_ncurses_version() {
    TalTypeObject *type = _TalStructSequence_NewType(&kVersionDesc, Tal_TPFLAGS_DISALLOW_INSTANTIATION);
    if (type == nullptr) {
        return nullptr;
    }
    TalObject *version = TalStructSequence_New(type);
    // The instance keeps its type alive, so the local reference can go at once. Doing it before
    // the null test covers the failure path as well.
    Tal_DECREF(type);
    if (version == nullptr) {
        return nullptr;
    }
    unsigned long parts[3] = {6, 6, 20251230};
    const char *text = curses_version();
    unsigned long read[3];
    // The pattern skips a non-empty run of non-digits, then reads three numbers separated by dots:
    // "ncurses 6.6.20251230" gives 6, 6 and 20251230. Text that begins with a digit fails at the
    // skip. Reading into `read` first means that a partial match, say only two numbers, leaves all
    // of `parts` at the fallback instead of mixing the two sources.
    if (text != nullptr && std::sscanf(text, "%*[^0-9]%lu.%lu.%lu", &read[0], &read[1], &read[2]) == 3) {
        std::memcpy(parts, read, sizeof parts);
    }
    for (int i = 0; i < 3; i++) {
        TalObject *item = TalLong_FromUnsignedLong(parts[i]);
        if (item == nullptr) {
            Tal_DECREF(version);
            return nullptr;
        }
        // The tuple takes over the item's reference, which is why nothing releases `item` here. On
        // a later failure, releasing `version` also releases the items already placed in it.
        TalStructSequence_SetItem(version, i, item);
    }
    return version;
}

/* ---------------------------------------------------------------- capsule */

const char kCapsuleName[] = TalCurses_CAPSULE_NAME;

// Counterpart of require() for callers that come through the capsule and have no module state to
// pass. It therefore finds the exception class by importing _curses and reading its "error"
// attribute. Returns 1 when the flag is set, else 0 with an exception pending; if the lookup
// itself fails, that exception is the one left pending.
int check_flag(int flag, const char *name) {
    if (flag == 1) {
        return 1;
    }
    TalObject *error = TalImport_ImportModuleAttrString("_curses", "error");
    if (error == nullptr) {
        return 0;
    }
    TalErr_Format(error, "must call %s() first", name);
    Tal_DECREF(error);
    return 0;
}

// These three take no arguments so that their addresses can sit in the capsule record. Each reads
// its flag at call time, so a caller that fetched the capsule before initscr still sees later
// changes.
int check_setupterm_called() { return check_flag(setupterm_called, "setupterm"); }
int check_initscr_called() { return check_flag(initscr_called, "initscr"); }
int check_start_color_called() { return check_flag(start_color_called, "start_color"); }

// The pointer is handed out only when the capsule carries kCapsuleName; otherwise the result is
// null with an exception set.
void **capsule_record(TalObject *capsule) {
    return static_cast<void **>(TalCapsule_GetPointer(capsule, kCapsuleName));
}

void capsule_destructor(TalObject *capsule) {
    void **record = capsule_record(capsule);
    if (record == nullptr) {
        // A destructor has no way to report an error, so the exception from the failed lookup must
        // not stay pending for unrelated code to trip over.
        TalErr_Clear();
        return;
    }
    // The slot may already be null if the collector ran capsule_clear first, hence the
    // null-tolerant release. The other slots hold function addresses and own nothing.
    Tal_XDECREF(static_cast<TalObject *>(record[TalCurses_WindowType]));
    TalMem_Free(record);
}

// Reports the one object reference held in the raw record. The collector cannot see into that
// memory by itself, so without this a cycle from the window type through the module dictionary to
// the capsule could not be recognised.
int capsule_traverse(TalObject *capsule, visitproc visit, void *arg) {
    void **record = capsule_record(capsule);
    if (record != nullptr) {
        Tal_VISIT(static_cast<TalObject *>(record[TalCurses_WindowType]));
    }
    return 0;
}

int capsule_clear(TalObject *capsule) {
    void **record = capsule_record(capsule);
    if (record != nullptr) {
        TalObject *type = static_cast<TalObject *>(record[TalCurses_WindowType]);
        // The slot is emptied before the reference is dropped, because releasing the type can run
        // other code that reaches this record again. The null also keeps capsule_destructor from
        // releasing the type a second time.
        record[TalCurses_WindowType] = nullptr;
        Tal_XDECREF(type);
    }
    return 0;
}

// Publishes the record that other extension modules read through "_C_API". The record owns one
// reference to the window type, separate from the one in the module state. Once the capsule exists
// it owns the record, so the clean-up differs before and after that point.
int add_capsule(TalObject *dict, TalObject *window_type) {
    auto **record = static_cast<void **>(TalMem_Calloc(TalCurses_CapiSize, sizeof(void *)));
    if (record == nullptr) {
        TalErr_NoMemory();
        return -1;
    }
    record[TalCurses_WindowType] = Tal_NewRef(window_type);
    record[TalCurses_SetuptermCheck] = reinterpret_cast<void *>(check_setupterm_called);
    record[TalCurses_InitscrCheck] = reinterpret_cast<void *>(check_initscr_called);
    record[TalCurses_StartColorCheck] = reinterpret_cast<void *>(check_start_color_called);
    TalObject *capsule = TalCapsule_New(record, kCapsuleName, capsule_destructor);
    if (capsule == nullptr) {
        // No capsule exists yet, so no destructor will run: the reference taken for the record and
        // the record itself have to be given back by hand.
        Tal_DECREF(window_type);
        TalMem_Free(record);
        return -1;
    }
    if (_TalCapsule_SetTraverse(capsule, capsule_traverse, capsule_clear) < 0) {
        // From here on the capsule owns the record. Releasing the capsule runs capsule_destructor,
        // which drops the type and frees the memory; doing either here as well would free twice.
        Tal_DECREF(capsule);
        return -1;
    }
    return store(dict, "_C_API", capsule);
}

}  // namespace

/* ------------------------------------------------------ screen size names */

int publish_lines_cols(TalObject *module) {
    TalObject *package = TalImport_ImportModule("curses");
    if (package == nullptr) {
        return -1;
    }
    // Both dictionaries are borrowed from their modules, so only `package` is released at the end.
    TalObject *package_dict = TalModule_GetDict(package);
    TalObject *module_dict = TalModule_GetDict(module);
    int rc = -1;
    const struct {
        const char *name;
        int value;
    } sizes[] = {{"LINES", LINES}, {"COLS", COLS}};
    for (const auto &size : sizes) {
        TalObject *value = TalLong_FromLong(size.value);
        if (value == nullptr) {
            goto done;
        }
        // The same number object goes into both dictionaries, and the second insertion is skipped
        // if the first fails. LINES is handled before COLS, so a failure part-way leaves the names
        // already written with their new values.
        int stored = TalDict_SetItemString(package_dict, size.name, value) < 0 ||
                             TalDict_SetItemString(module_dict, size.name, value) < 0
                         ? -1
                         : 0;
        Tal_DECREF(value);
        if (stored < 0) {
            goto done;
        }
    }
    rc = 0;
done:
    Tal_DECREF(package);
    return rc;
}

namespace {

/* ------------------------------------------------------- argument helpers */

bool read_int(TalObject *obj, int *out) {
    *out = TalLong_AsInt(obj);
    // -1 is both a valid integer and the conversion's error mark, so only -1 together with a
    // pending exception counts as failure. An argument of -1 therefore passes, which setsyx and
    // typeahead need.
    return *out != -1 || !TalErr_Occurred();
}

// Range-checks the value as a long before narrowing, so that an oversized number raises instead of
// wrapping: 40000 raises OverflowError, where a plain cast to a 16-bit short would give -25536.
// The limits -32768 and 32767 themselves are accepted.
bool read_short(TalObject *obj, short *out) {
    long value = TalLong_AsLong(obj);
    if (value == -1 && TalErr_Occurred()) {
        return false;
    }
    if (value < -32768) {
        TalErr_SetString(TalExc_OverflowError, "signed short integer is less than minimum");
        return false;
    }
    if (value > 32767) {
        TalErr_SetString(TalExc_OverflowError, "signed short integer is greater than maximum");
        return false;
    }
    *out = (short)value;
    return true;
}

bool read_flag(TalObject *obj, int *out) {
    *out = TalObject_IsTrue(obj);
    // The truth test yields 0 or 1, or a negative number when the object's own test raised; in
    // that case the exception is already set.
    return *out >= 0;
}

TalObject *bool_result(int value) { return TalBool_FromLong(value); }

/* --------------------------------------------------------------- set-up */

TalObject *null_window(CursesState *state) {
    // Used where a library call reports failure with a null WINDOW pointer, which check_err cannot
    // express because it works on OK and ERR.
    TalErr_SetString(state->error, "curses function returned NULL");
    return nullptr;
}

// Must run after the library's initscr(): that call fills the alternate-character map and sets
// LINES and COLS for the terminal, so earlier values would be meaningless. This is why these names
// are absent from the dictionary that curses_exec builds.
int store_screen_constants(TalObject *module) {
    TalObject *dict = TalModule_GetDict(module);
    for (const AcsName &acs : kAcsNames) {
        // The cast to 32 bits before widening keeps a cell value with its top bit set from being
        // sign-extended into a huge unsigned number.
        if (store(dict, acs.name, TalLong_FromUnsignedLong((unsigned long)(uint32_t)NCURSES_ACS(acs.ch))) < 0) {
            return -1;
        }
    }
    if (store(dict, "LINES", TalLong_FromLong(LINES)) < 0) {
        return -1;
    }
    return store(dict, "COLS", TalLong_FromLong(COLS));
}

TalObject *curses_initscr(TalObject *module, TalObject *) {
    CursesState *state = state_of_module(module);
    // On a repeated call the library is not initialised again. The existing screen is refreshed
    // and wrapped in another window object, and the stored constants and screen_encoding stay as
    // they are.
    if (initscr_called != 0) {
        wrefresh(stdscr);
        return window_new(state, stdscr, nullptr, nullptr);
    }
    if (initscr() == nullptr) {
        return null_window(state);
    }
    // initscr() sets up the terminal description itself, so setupterm counts as done too. A later
    // setupterm() from the program then returns None without calling the library.
    initscr_called = setupterm_called = 1;
    if (store_screen_constants(module) < 0) {
        return nullptr;
    }
    TalObject *screen = window_new(state, stdscr, nullptr, nullptr);
    if (screen == nullptr) {
        return nullptr;
    }
    // The encoding string belongs to the window object and may vanish with it, so the process-wide
    // variable needs its own copy, terminator included.
    const char *encoding = reinterpret_cast<WindowObject *>(screen)->encoding;
    size_t size = std::strlen(encoding) + 1;
    auto *copy = static_cast<char *>(TalMem_Malloc(size));
    if (copy == nullptr) {
        Tal_DECREF(screen);
        return TalErr_NoMemory();
    }
    std::memcpy(copy, encoding, size);
    // The old copy is freed only once the new one is complete, so a failed allocation leaves
    // screen_encoding valid. On the first call it is null, which the free function accepts.
    TalMem_Free(screen_encoding);
    screen_encoding = copy;
    return screen;
}

}  // namespace

/*[parser declaration]
module _curses
[end of parser declaration]*/

#include "clinic/module.cpp.h"

/*[parser declaration]
_curses.setupterm
    term: str(accept={str, NoneType}) = None
    fd: int = -1
Initialize the terminal.

  term
    Terminal name.
    If omitted, the value of the TERM environment variable will be used.
  fd
    File descriptor to which any initialization sequences will be sent.
    If not supplied, the file descriptor for sys.stdout will be used.
[end of parser declaration]*/
static TalObject *_curses_setupterm_impl(TalObject *module, const char *term, int fd) {
    CursesState *state = state_of_module(module);
    // -1 stands for "not supplied" and selects the descriptor of sys.stdout. This comes before the
    // test of setupterm_called, so a missing or unusable sys.stdout raises even when the terminal
    // is already set up.
    if (fd == -1) {
        TalObject *out = nullptr;
        if (_TalSys_GetOptionalAttrString("stdout", &out) < 0) {
            return nullptr;
        }
        // A missing attribute and an explicit None are treated alike. `out` may be null here,
        // hence the null-tolerant release.
        if (out == nullptr || out == Tal_None) {
            Tal_XDECREF(out);
            TalErr_SetString(state->error, "lost sys.stdout");
            return nullptr;
        }
        fd = TalObject_AsFileDescriptor(out);
        Tal_DECREF(out);
        if (fd == -1) {
            return nullptr;
        }
    }
    // The terminal is set up at most once per process. A second call succeeds quietly and ignores
    // its `term` and `fd`.
    if (setupterm_called != 0) {
        return Tal_NewRef(Tal_None);
    }
    int status = 0;
    // A null `term` makes the library use the TERM variable. Passing &status matters: without it
    // the library prints a message and ends the process on failure. With it, ERR comes back and
    // `status` tells the cause: 0 for an unknown terminal, -1 for a missing database, and any
    // other value takes the general text.
    if (setupterm(term, fd, &status) == ERR) {
        const char *text = status == 0    ? "setupterm: could not find terminal"
                           : status == -1 ? "setupterm: could not find terminfo database"
                                          : "setupterm: unknown error";
        TalErr_SetString(state->error, text);
        return nullptr;
    }
    setupterm_called = 1;
    return Tal_NewRef(Tal_None);
}

namespace {

TalObject *curses_newwin(TalObject *module, TalObject *args) {
    CursesState *state = state_of_module(module);
    int nlines, ncols, begin_y = 0, begin_x = 0;
    // Positions come as a pair or not at all: two arguments leave the window at (0, 0), four give
    // the corner too, and three raise TypeError. Arguments are checked before the initscr test, so
    // a wrong call reports its own mistake first.
    switch (TalTuple_GET_SIZE(args)) {
    case 2:
        if (!TalArg_ParseTuple(args, "ii:newwin", &nlines, &ncols)) {
            return nullptr;
        }
        break;
    case 4:
        if (!TalArg_ParseTuple(args, "iiii:newwin", &nlines, &ncols, &begin_y, &begin_x)) {
            return nullptr;
        }
        break;
    default:
        TalErr_SetString(TalExc_TypeError, "_curses.newwin requires 2 to 4 arguments");
        return nullptr;
    }
    if (!REQUIRE_INITSCR(state)) {
        return nullptr;
    }
    WINDOW *win = newwin(nlines, ncols, begin_y, begin_x);
    if (win == nullptr) {
        return null_window(state);
    }
    return window_new(state, win, nullptr, nullptr);
}

TalObject *curses_newpad(TalObject *module, TalObject *const *args, Tal_ssize_t nargs) {
    CursesState *state = state_of_module(module);
    int nlines, ncols;
    // The order of the tests matters: `args` may be read only once the count is known to be 2, and
    // the library may be called only after the initscr test. The first test to fail has already
    // set the exception, so one return covers them all.
    if (!_TalArg_CheckPositional("newpad", nargs, 2, 2) || !read_int(args[0], &nlines) ||
        !read_int(args[1], &ncols) || !REQUIRE_INITSCR(state)) {
        return nullptr;
    }
    WINDOW *win = newpad(nlines, ncols);
    if (win == nullptr) {
        return null_window(state);
    }
    return window_new(state, win, nullptr, nullptr);
}

/* Closes the temporary file on every path. */
struct TempFile {
    FILE *fp = nullptr;
    ~TempFile() {
        if (fp != nullptr) {
            std::fclose(fp);
        }
    }
};

// The library reads a saved window only from a FILE, while `file` may be any object with a read()
// method. So the bytes are copied into a temporary file, rewound, and parsed from there. TempFile
// closes it on every return.
TalObject *curses_getwin(TalObject *module, TalObject *file) {
    CursesState *state = state_of_module(module);
    if (!REQUIRE_INITSCR(state)) {
        return nullptr;
    }
    TempFile temp;
    temp.fp = std::tmpfile();
    if (temp.fp == nullptr) {
        return TalErr_SetFromErrno(TalExc_OSError);
    }
    // Keeps the temporary descriptor from leaking into child processes started meanwhile.
    if (_Tal_set_inheritable(fileno(temp.fp), 0, nullptr) < 0) {
        return nullptr;
    }
    TalObject *data = TalObject_CallMethod(file, "read", nullptr);
    if (data == nullptr) {
        return nullptr;
    }
    if (!TalBytes_Check(data)) {
        TalErr_Format(TalExc_TypeError, "f.read() returned %.100s instead of bytes", Tal_TYPE(data)->tp_name);
        Tal_DECREF(data);
        return nullptr;
    }
    size_t size = (size_t)TalBytes_GET_SIZE(data);
    // Clearing errno first means that a short write is reported with the error of this write, not
    // one left over from an earlier call.
    errno = 0;
    size_t written = std::fwrite(TalBytes_AS_STRING(data), 1, size, temp.fp);
    Tal_DECREF(data);
    if (written != size) {
        return TalErr_SetFromErrno(TalExc_OSError);
    }
    // After writing, the position is at the end of the data; without the rewind, getwin() would
    // find nothing to read.
    std::rewind(temp.fp);
    WINDOW *win = getwin(temp.fp);
    if (win == nullptr) {
        return null_window(state);
    }
    return window_new(state, win, nullptr, nullptr);
}

/* The calls of no arguments made after the initscr test. */
template <int (*Call)()> TalObject *checked_call(TalObject *module, const char *name) {
    CursesState *state = state_of_module(module);
    if (!REQUIRE_INITSCR(state)) {
        return nullptr;
    }
    return check_err(state, Call(), name);
}

// For library functions that return void: there is no result to test, so reaching the end means
// None.
template <void (*Call)()> TalObject *unchecked_call(TalObject *module) {
    if (!REQUIRE_INITSCR(state_of_module(module))) {
        return nullptr;
    }
    Call();
    return Tal_NewRef(Tal_None);
}

/* Library calls that may be macros, wrapped so templates can take them. */
int do_endwin() { return endwin(); }
int do_doupdate() { return doupdate(); }
int do_savetty() { return savetty(); }
int do_resetty() { return resetty(); }
int do_def_prog_mode() { return def_prog_mode(); }
int do_def_shell_mode() { return def_shell_mode(); }
int do_reset_prog_mode() { return reset_prog_mode(); }
int do_reset_shell_mode() { return reset_shell_mode(); }
int do_nocbreak() { return nocbreak(); }
int do_noecho() { return noecho(); }
int do_nonl() { return nonl(); }
int do_noraw() { return noraw(); }
int do_beep() { return beep(); }
int do_flash() { return flash(); }
// These two return void in the library, so they go through unchecked_call rather than the CHECKED
// macro.
void do_noqiflush() { noqiflush(); }
void do_flushinp() { flushinp(); }

// CHECKED(beep) defines curses_beep, which runs checked_call<do_beep> and reports errors as
// "beep". It therefore needs a do_ wrapper with the matching name declared above. The argument is
// used only with # and ##, so it is taken as written even if the library defines a macro of that
// name.
#define CHECKED(fn) \
    TalObject *curses_##fn(TalObject *module, TalObject *) { return checked_call<do_##fn>(module, #fn); }
CHECKED(endwin)
CHECKED(doupdate)
CHECKED(savetty)
CHECKED(resetty)
CHECKED(def_prog_mode)
CHECKED(def_shell_mode)
CHECKED(reset_prog_mode)
CHECKED(reset_shell_mode)
CHECKED(nocbreak)
CHECKED(noecho)
CHECKED(nonl)
CHECKED(noraw)
CHECKED(beep)
CHECKED(flash)
#undef CHECKED

TalObject *curses_noqiflush(TalObject *module, TalObject *) { return unchecked_call<do_noqiflush>(module); }
TalObject *curses_flushinp(TalObject *module, TalObject *) { return unchecked_call<do_flushinp>(module); }

TalObject *curses_isendwin(TalObject *module, TalObject *) {
    if (!REQUIRE_INITSCR(state_of_module(module))) {
        return nullptr;
    }
    // The result is a yes-or-no answer, not OK or ERR, so it must not pass through check_err.
    return bool_result(isendwin());
}

// There is no initscr test because filter() has to be called before initscr() to take effect.
TalObject *curses_filter(TalObject *, TalObject *) {
    filter();
    return Tal_NewRef(Tal_None);
}

TalObject *curses_use_env(TalObject *, TalObject *arg) {
    int flag;
    if (!read_flag(arg, &flag)) {
        return nullptr;
    }
    // This also has to precede initscr(), which is when the library decides the screen size, so no
    // set-up test is made here.
    use_env(flag != 0);
    return Tal_NewRef(Tal_None);
}

/* resizeterm and resize_term: signed shorts, then LINES and COLS published. */
TalObject *resize_call(TalObject *module, TalObject *const *args, Tal_ssize_t nargs, const char *name,
                       int (*call)(int, int)) {
    CursesState *state = state_of_module(module);
    short nlines, ncols;
    // Sizes are limited to signed shorts and checked before the library sees them. `name` serves
    // both for the argument errors and for the ERR report, so the two callers differ only in name
    // and function.
    if (!_TalArg_CheckPositional(name, nargs, 2, 2) || !read_short(args[0], &nlines) ||
        !read_short(args[1], &ncols) || !REQUIRE_INITSCR(state)) {
        return nullptr;
    }
    if (call(nlines, ncols) == ERR) {
        return returned_err(state, name);
    }
    // LINES and COLS in the dictionaries are plain copies of the library's variables and do not
    // follow a resize by themselves. If publishing fails, an exception is raised although the
    // resize has already happened.
    if (publish_lines_cols(module) < 0) {
        return nullptr;
    }
    return Tal_NewRef(Tal_None);
}

int do_resizeterm(int l, int c) { return resizeterm(l, c); }
int do_resize_term(int l, int c) { return resize_term(l, c); }

TalObject *curses_resizeterm(TalObject *module, TalObject *const *args, Tal_ssize_t nargs) {
    return resize_call(module, args, nargs, "resizeterm", do_resizeterm);
}

TalObject *curses_resize_term(TalObject *module, TalObject *const *args, Tal_ssize_t nargs) {
    return resize_call(module, args, nargs, "resize_term", do_resize_term);
}

// Reads full ints, unlike the resizing calls: 40000 is simply compared here, while
// resizeterm(40000, 80) raises OverflowError.
TalObject *curses_is_term_resized(TalObject *module, TalObject *const *args, Tal_ssize_t nargs) {
    int nlines, ncols;
    if (!_TalArg_CheckPositional("is_term_resized", nargs, 2, 2) || !read_int(args[0], &nlines) ||
        !read_int(args[1], &ncols) || !REQUIRE_INITSCR(state_of_module(module))) {
        return nullptr;
    }
    return bool_result(is_term_resized(nlines, ncols));
}

TalObject *curses_update_lines_cols(TalObject *module, TalObject *) {
    // Copies whatever the library's variables hold at this moment, with no initscr test. Its only
    // failures are those of importing the package or storing the numbers.
    if (publish_lines_cols(module) < 0) {
        return nullptr;
    }
    return Tal_NewRef(Tal_None);
}

TalObject *curses_getsyx(TalObject *module, TalObject *) {
    if (!REQUIRE_INITSCR(state_of_module(module))) {
        return nullptr;
    }
    int y = 0, x = 0;
    if (newscr != nullptr) {
        // With leaveok set the cursor position has no meaning, so (-1, -1) is reported instead.
        // curses_setsyx takes the same pair back, so a saved result restores either state. Without
        // a virtual screen the answer is (0, 0).
        if (is_leaveok(newscr)) {
            y = x = -1;
        } else {
            y = getcury(newscr);
            x = getcurx(newscr);
        }
    }
    return Tal_BuildValue("(ii)", y, x);
}

TalObject *curses_setsyx(TalObject *module, TalObject *const *args, Tal_ssize_t nargs) {
    int y, x;
    if (!_TalArg_CheckPositional("setsyx", nargs, 2, 2) || !read_int(args[0], &y) || !read_int(args[1], &x) ||
        !REQUIRE_INITSCR(state_of_module(module))) {
        return nullptr;
    }
    if (newscr != nullptr) {
        // Only the pair (-1, -1) turns leaveok on. A pair such as (-1, 5) takes the other branch,
        // which clears leaveok and asks for a move; the move's result is not examined, so None is
        // returned even if wmove refuses the position.
        if (y == -1 && x == -1) {
            leaveok(newscr, TRUE);
        } else {
            leaveok(newscr, FALSE);
            wmove(newscr, y, x);
        }
    }
    return Tal_NewRef(Tal_None);
}

/* ------------------------------------------------------------------ modes */

/* A mode with a flag (default True) and its two library calls. */
struct ModeCall {
    const char *name;
    int (*on)();
    int (*off)();
    // False for calls whose library function returns void; mode_call then returns None without
    // looking at the code.
    bool checked;
};

int do_cbreak() { return cbreak(); }
int do_echo() { return echo(); }
int do_nl() { return nl(); }
int do_raw() { return raw(); }
// The library function returns void, while ModeCall needs functions returning int, so a constant
// OK is supplied. The next wrapper does the same for noqiflush, which also has a void wrapper for
// use with unchecked_call.
int do_qiflush() {
    qiflush();
    return OK;
}
int do_noqiflush_rc() {
    noqiflush();
    return OK;
}

const ModeCall kCbreak = {"cbreak", do_cbreak, do_nocbreak, true};
const ModeCall kEcho = {"echo", do_echo, do_noecho, true};
const ModeCall kNl = {"nl", do_nl, do_nonl, true};
const ModeCall kRaw = {"raw", do_raw, do_noraw, true};
const ModeCall kQiflush = {"qiflush", do_qiflush, do_noqiflush_rc, false};

// Shared body of the five switchable modes. With no argument the flag stays 1 and the mode is
// turned on; otherwise its truth value picks the call. For example, echo(False) runs do_noecho,
// yet an ERR is still reported under the name "echo", since the name comes from the table.
TalObject *mode_call(TalObject *module, TalObject *const *args, Tal_ssize_t nargs, const ModeCall &mode) {
    CursesState *state = state_of_module(module);
    int flag = 1;
    // args[0] is read only when nargs is 1, because with no arguments there is no element to read.
    if (!_TalArg_CheckPositional(mode.name, nargs, 0, 1) || (nargs == 1 && !read_flag(args[0], &flag)) ||
        !REQUIRE_INITSCR(state)) {
        return nullptr;
    }
    int rc = flag ? mode.on() : mode.off();
    if (!mode.checked) {
        return Tal_NewRef(Tal_None);
    }
    return check_err(state, rc, mode.name);
}

// Gives each mode a function of the shape the method table expects, bound to its ModeCall entry:
// MODE(raw, kRaw) defines curses_raw.
#define MODE(fn, table) \
    TalObject *curses_##fn(TalObject *module, TalObject *const *args, Tal_ssize_t nargs) { \
        return mode_call(module, args, nargs, table); \
    }
MODE(cbreak, kCbreak)
MODE(echo, kEcho)
MODE(nl, kNl)
MODE(raw, kRaw)
MODE(qiflush, kQiflush)
#undef MODE

TalObject *curses_halfdelay(TalObject *module, TalObject *arg) {
    CursesState *state = state_of_module(module);
    // Reading a long and testing it against 0 and 255 before the cast makes 256 raise
    // OverflowError rather than wrap to another delay. 0 passes these tests and is left for
    // halfdelay() itself to judge.
    long tenths = TalLong_AsLong(arg);
    if (tenths == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    if (tenths < 0) {
        TalErr_SetString(TalExc_OverflowError, "unsigned byte integer is less than minimum");
        return nullptr;
    }
    if (tenths > 255) {
        TalErr_SetString(TalExc_OverflowError, "unsigned byte integer is greater than maximum");
        return nullptr;
    }
    if (!REQUIRE_INITSCR(state)) {
        return nullptr;
    }
    return check_err(state, halfdelay((int)tenths), "halfdelay");
}

TalObject *curses_intrflush(TalObject *module, TalObject *arg) {
    CursesState *state = state_of_module(module);
    int flag;
    if (!read_flag(arg, &flag) || !REQUIRE_INITSCR(state)) {
        return nullptr;
    }
    // The library ignores the window argument of intrflush, so null is enough.
    return check_err(state, intrflush(nullptr, flag != 0), "intrflush");
}

TalObject *curses_meta(TalObject *module, TalObject *arg) {
    CursesState *state = state_of_module(module);
    int flag;
    if (!read_flag(arg, &flag) || !REQUIRE_INITSCR(state)) {
        return nullptr;
    }
    return check_err(state, meta(stdscr, flag != 0), "meta");
}

TalObject *curses_curs_set(TalObject *module, TalObject *arg) {
    CursesState *state = state_of_module(module);
    int visibility;
    if (!read_int(arg, &visibility) || !REQUIRE_INITSCR(state)) {
        return nullptr;
    }
    // On success the library returns the previous visibility, so the number goes back to the
    // caller and only ERR, given when the terminal lacks the requested state, becomes an
    // exception.
    int previous = curs_set(visibility);
    if (previous == ERR) {
        return returned_err(state, "curs_set");
    }
    return TalLong_FromLong(previous);
}

TalObject *curses_delay_output(TalObject *module, TalObject *arg) {
    CursesState *state = state_of_module(module);
    int ms;
    if (!read_int(arg, &ms) || !REQUIRE_INITSCR(state)) {
        return nullptr;
    }
    return check_err(state, delay_output(ms), "delay_output");
}

TalObject *curses_typeahead(TalObject *module, TalObject *arg) {
    CursesState *state = state_of_module(module);
    int fd;
    if (!read_int(arg, &fd) || !REQUIRE_INITSCR(state)) {
        return nullptr;
    }
    // -1 is a meaningful descriptor here: it turns typeahead checking off. read_int lets it
    // through because no exception is pending.
    return check_err(state, typeahead(fd), "typeahead");
}

TalObject *curses_napms(TalObject *module, TalObject *arg) {
    int ms;
    if (!read_int(arg, &ms) || !REQUIRE_INITSCR(state_of_module(module))) {
        return nullptr;
    }
    // The library's return code is handed back as a number, not turned into None or an exception
    // as in most calls here.
    return TalLong_FromLong(napms(ms));
}

TalObject *curses_set_escdelay(TalObject *module, TalObject *arg) {
    int ms;
    if (!read_int(arg, &ms)) {
        return nullptr;
    }
    // Zero and negative values are refused with ValueError before the library is called. No
    // initscr test is made, so the delay can be chosen before the screen is set up.
    if (ms <= 0) {
        TalErr_SetString(TalExc_ValueError, "ms must be > 0");
        return nullptr;
    }
    return check_err(state_of_module(module), set_escdelay(ms), "set_escdelay");
}

TalObject *curses_set_tabsize(TalObject *module, TalObject *arg) {
    int size;
    if (!read_int(arg, &size)) {
        return nullptr;
    }
    // A tab width must be at least 1. As with the escape delay, this may be set before initscr.
    if (size <= 0) {
        TalErr_SetString(TalExc_ValueError, "size must be > 0");
        return nullptr;
    }
    return check_err(state_of_module(module), set_tabsize(size), "set_tabsize");
}

TalObject *curses_get_escdelay(TalObject *, TalObject *) { return TalLong_FromLong(get_escdelay()); }

/* Older libraries have no get_tabsize; their TABSIZE variable holds the value. */
TalObject *curses_get_tabsize(TalObject *, TalObject *) {
#if defined(TALVO_HAVE_GET_TABSIZE)
    return TalLong_FromLong(get_tabsize());
#else
    return TalLong_FromLong(TABSIZE);
#endif
}

/* ------------------------------------------------------------------ table */

#define CURSES_FAST(f) (TalCFunction)(void (*)(void))(f)
// The stringised name is placed in front of the signature so that the text starts as
// "beep($module, /)", followed by the "--" line; the runtime reads the signature from that prefix
// and shows the rest as documentation. The function named curses_<fn> must already be declared.
#define NOARGS(fn, doc) \
    { #fn, curses_##fn, METH_NOARGS, #fn "($module, /)\n--\n\n" doc }
#define ONEARG(fn, param, doc) \
    { #fn, curses_##fn, METH_O, #fn "($module, " param ", /)\n--\n\n" doc }

// clang-format off
TalMethodDef curses_methods[] = {
    NOARGS(initscr, "Initialize the library.\n\nReturn a WindowObject which represents the whole screen."),
    _CURSES_SETUPTERM_METHODDEF
    {"newwin", curses_newwin, METH_VARARGS,
     "newwin(nlines, ncols, [begin_y=0, begin_x=0])\n"
     "Return a new window.\n\n"
     "By default, the window will extend from the specified position to the lower\n"
     "right corner of the screen."},
    {"newpad", CURSES_FAST(curses_newpad), METH_FASTCALL,
     "newpad($module, nlines, ncols, /)\n--\n\nCreate and return a pointer to a new pad data structure."},
    ONEARG(getwin, "file", "Read window related data stored in the file by an earlier putwin() call.\n\n"
                           "The routine then creates and initializes a new window using that data,\n"
                           "returning the new window object."),
    NOARGS(endwin, "De-initialize the library, and return terminal to normal status."),
    NOARGS(isendwin, "Return True if endwin() has been called."),
    NOARGS(doupdate, "Update the physical screen to match the virtual screen."),
    NOARGS(filter, "Restrict the screen to one line."),
    ONEARG(use_env, "flag", "Use environment variables LINES and COLUMNS."),
    {"resizeterm", CURSES_FAST(curses_resizeterm), METH_FASTCALL,
     "resizeterm($module, nlines, ncols, /)\n--\n\nResize the standard and current windows to the specified "
     "dimensions."},
    {"resize_term", CURSES_FAST(curses_resize_term), METH_FASTCALL,
     "resize_term($module, nlines, ncols, /)\n--\n\nBackend function used by resizeterm(), performing most of the "
     "work."},
    {"is_term_resized", CURSES_FAST(curses_is_term_resized), METH_FASTCALL,
     "is_term_resized($module, nlines, ncols, /)\n--\n\nReturn True if resize_term() would modify the window "
     "structure, False otherwise."},
    NOARGS(update_lines_cols, "Update the LINES and COLS values."),
    NOARGS(getsyx, "Return the current coordinates of the virtual screen cursor.\n\n"
                   "Return a (y, x) tuple.  If leaveok is currently true, return (-1, -1)."),
    {"setsyx", CURSES_FAST(curses_setsyx), METH_FASTCALL,
     "setsyx($module, y, x, /)\n--\n\nSet the virtual screen cursor.\n\nIf y and x are both -1, then leaveok is "
     "set."},
    {"cbreak", CURSES_FAST(curses_cbreak), METH_FASTCALL,
     "cbreak($module, flag=True, /)\n--\n\nEnter cbreak mode."},
    {"echo", CURSES_FAST(curses_echo), METH_FASTCALL,
     "echo($module, flag=True, /)\n--\n\nEnter echo mode."},
    {"nl", CURSES_FAST(curses_nl), METH_FASTCALL, "nl($module, flag=True, /)\n--\n\nEnter newline mode."},
    {"raw", CURSES_FAST(curses_raw), METH_FASTCALL, "raw($module, flag=True, /)\n--\n\nEnter raw mode."},
    {"qiflush", CURSES_FAST(curses_qiflush), METH_FASTCALL,
     "qiflush($module, flag=True, /)\n--\n\nEnable queue flushing."},
    NOARGS(savetty, "Save terminal mode."),
    NOARGS(resetty, "Restore terminal mode."),
    NOARGS(def_prog_mode, "Save the current terminal mode as the \"program\" mode."),
    NOARGS(def_shell_mode, "Save the current terminal mode as the \"shell\" mode."),
    NOARGS(reset_prog_mode, "Restore the terminal to \"program\" mode, as previously saved by def_prog_mode()."),
    NOARGS(reset_shell_mode, "Restore the terminal to \"shell\" mode, as previously saved by def_shell_mode()."),
    NOARGS(nocbreak, "Leave cbreak mode."),
    NOARGS(noecho, "Leave echo mode."),
    NOARGS(nonl, "Leave newline mode."),
    NOARGS(noraw, "Leave raw mode."),
    NOARGS(noqiflush, "Disable queue flushing."),
    NOARGS(flushinp, "Flush all input buffers."),
    NOARGS(beep, "Emit a short attention sound."),
    NOARGS(flash, "Flash the screen."),
    ONEARG(halfdelay, "tenths", "Enter half-delay mode."),
    ONEARG(intrflush, "flag", "Flush the output when an interrupt key is pressed."),
    ONEARG(meta, "yes", "Enable/disable meta keys."),
    ONEARG(curs_set, "visibility", "Set the cursor state.\n\nReturn the previous cursor state."),
    ONEARG(delay_output, "ms", "Insert a pause in output."),
    ONEARG(typeahead, "fd", "Specify that the file descriptor fd be used for typeahead checking."),
    ONEARG(napms, "ms", "Sleep for specified time."),
    ONEARG(set_escdelay, "ms", "Sets the ESCDELAY value."),
    ONEARG(set_tabsize, "size", "Sets the TABSIZE value."),
    NOARGS(get_escdelay, "Gets the curses ESCDELAY setting."),
    NOARGS(get_tabsize, "Gets the curses TABSIZE setting."),
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

#undef NOARGS
#undef ONEARG

/* ------------------------------------------------------------ module hooks */

int curses_exec(TalObject *module) {
    // A second module object is refused before it touches anything shared. Its state is still
    // empty then, and guard_owner still names the first module.
    if (module_loaded != 0) {
        TalErr_SetString(TalExc_ImportError, "module 'curses' can only be loaded once per process");
        return -1;
    }
    // The guard is taken before any step that can fail. If a later step returns -1, nothing is
    // undone here: freeing this module object runs curses_free, which recognises the owner and
    // opens the guard for another attempt.
    module_loaded = 1;
    guard_owner = module;
    CursesState *state = state_of_module(module);
    // The window type comes first because the capsule record needs it. The state keeps its own
    // reference, next to those held by the module dictionary and the capsule.
    state->window_type = TalType_FromModuleAndSpec(module, &window_spec, nullptr);
    if (state->window_type == nullptr ||
        TalModule_AddType(module, reinterpret_cast<TalTypeObject *>(state->window_type)) < 0) {
        return -1;
    }
    TalObject *dict = TalModule_GetDict(module);
    if (add_capsule(dict, state->window_type) < 0) {
        return -1;
    }
    state->error = TalErr_NewException("_curses.error", nullptr, nullptr);
    // Stored directly rather than through store(), which would give away the reference that the
    // state must keep for raising errors.
    if (state->error == nullptr || TalDict_SetItemString(dict, "error", state->error) < 0) {
        return -1;
    }
    TalObject *version = TalBytes_FromString("2.2");
    if (version == nullptr) {
        return -1;
    }
    // One bytes object serves both names. It is released once after the two insertions, whichever
    // way they went, and the result is tested only afterwards.
    int rc = TalDict_SetItemString(dict, "version", version) < 0 ||
                     TalDict_SetItemString(dict, "__version__", version) < 0
                 ? -1
                 : 0;
    Tal_DECREF(version);
    if (rc < 0 || store(dict, "ncurses_version", make_ncurses_version()) < 0) {
        return -1;
    }
    // store() turns a failed conversion into -1, so a single test per entry covers both creating
    // and inserting the number.
    for (const Constant &c : kConstants) {
        if (store(dict, c.name, TalLong_FromLongLong(c.value)) < 0) {
            return -1;
        }
    }
    return store_key_names(dict);
}

// Lets the collector see the two references in the module state. Either may still be null when
// exec stopped early, and the visiting macro skips null.
int curses_traverse(TalObject *module, visitproc visit, void *arg) {
    CursesState *state = state_of_module(module);
    Tal_VISIT(state->error);
    Tal_VISIT(state->window_type);
    return 0;
}

// Also called from curses_free, so it can run twice on one module, or on one whose exec was
// refused. Both are harmless because clearing sets each field to null and passes over null fields.
int curses_clear(TalObject *module) {
    CursesState *state = state_of_module(module);
    Tal_CLEAR(state->error);
    Tal_CLEAR(state->window_type);
    return 0;
}

void curses_free(void *op) {
    auto *module = static_cast<TalObject *>(op);
    curses_clear(module);
    // Suppose module A holds the guard and B was refused: when B is freed, guard_owner is still A,
    // so module_loaded stays 1 and the process remains guarded. Only freeing A resets both.
    if (module == guard_owner) {
        guard_owner = nullptr;
        module_loaded = 0;
    }
}

// The exec slot runs curses_exec on each new module object, and the next slot declares that the
// module cannot be loaded in several interpreters, which matches its process-wide flags.
TalModuleDef_Slot curses_slots[] = {
    {Tal_mod_exec, reinterpret_cast<void *>(curses_exec)},
    {Tal_mod_multiple_interpreters, Tal_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// The method count leaves out the closing null entry of curses_methods: copied along, it would end
// the joined table before the colour methods. join_methods adds its own terminator. It is an
// ordinary call, so it runs while this unit's static objects are initialised, before the runtime
// asks for the definition.
TalModuleDef curses_module = {
    TalModuleDef_HEAD_INIT,
    "_curses",
    nullptr,
    sizeof(CursesState),
    join_methods(curses_methods, sizeof curses_methods / sizeof curses_methods[0] - 1, curses_colour_methods,
                 curses_colour_method_count),
    curses_slots,
    curses_traverse,
    curses_clear,
    curses_free,
};

}  // namespace

}  // namespace talcurses

// Only hands over the definition; the module object is created by the runtime, and its contents
// are filled in later by curses_exec.
TAL_MODINIT_FUNC TalInit__curses(void) { return TalModuleDef_Init(&talcurses::curses_module); }
