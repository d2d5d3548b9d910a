/* _curses module functions for colours and colour pairs (over the
   library's extended-colour calls), the mouse, terminfo capabilities, key
   names and pushed-back input, and the queries about the terminal.

   Arguments are converted first, then the set-up tests run (initscr
   before start_color), then the library is called. */
#include "curses.h"

#include <term.h>
#undef lines
#undef columns

#include <climits>
#include <cstdint>
#include <cstring>

namespace talcurses {

namespace {

CursesState *state(TalObject *module) { return state_of_module(module); }

// Both macros pass require() a global flag and the name of the call that sets it, and give a truth
// value, so a test can stand last in an || chain of argument conversions. The flag
// start_color_called is set by curses_start_color below.
#define REQUIRE_START_COLOR(s) require((s), start_color_called, "start_color")
#define REQUIRE_SETUPTERM(s) require((s), setupterm_called, "setupterm")

// The value goes through *out and the return value tells success. False means that an exception is
// already set, so callers just return nullptr.
bool read_int(TalObject *obj, int *out) {
    *out = TalLong_AsInt(obj);
    // -1 is both a legal number and the error result of the conversion, so the error state is
    // consulted only when -1 comes back. The argument -1 itself passes: *out is -1 and no
    // exception is pending.
    return *out != -1 || !TalErr_Occurred();
}

bool read_long(TalObject *obj, long *out) {
    *out = TalLong_AsLong(obj);
    return *out != -1 || !TalErr_Occurred();
}

/* ------------------------------------------------- colour argument kinds */

/* One kind of colour argument: its upper bound and the texts for a value
   beyond either end. A kind with `to_default` takes any negative value
   as the terminal's default colour (-1). */
struct ColourKind {
    // When bound_in_text is set, this is a format with one %d for convert_colour to fill in;
    // otherwise it is used as plain text with no formatting.
    const char *too_large;
    // May be null only when to_default is set, because convert_colour then returns before it would
    // read this text.
    const char *too_small;
    bool to_default;
    // A function rather than a number, because COLORS is a library variable that start_color()
    // fills in; its value has to be read at each call, not when these constants are built.
    long (*bound)();  // values must be below this (or, with `inclusive`, at most)
    bool inclusive;
    bool bound_in_text;
    // Added to the bound before it is printed. With an exclusive bound, -1 turns it into the
    // largest accepted value: COLORS of 256 is reported as 255.
    int text_value_offset;
};

long colours_bound() { return COLORS; }
// Checks no more than that the pair fits the int the library takes. The real limit, COLOR_PAIRS,
// is looked at after the library has refused the pair, in pair_refused.
long pair_bound() { return INT_MAX; }
long component_bound() { return 1000; }

// Exclusive bound: with COLORS at 8, the numbers 0 to 7 pass, and 8 fails with a text that names
// 7.
const ColourKind kColourNumber = {"Color number is greater than COLORS-1 (%d).",
                                  "Color number is less than 0.",
                                  false,
                                  colours_bound,
                                  false,
                                  true,
                                  -1};
// Inclusive bound with offset 0, so INT_MAX itself is accepted and is also the number printed for
// anything larger.
const ColourKind kPairNumber = {
    "Color pair is greater than maximum (%d).", "Color pair is less than 0.", false, pair_bound, true, true, 0};
// Inclusive bound, so 1000 is a legal component and 1001 is not. The limit is written into the
// text, hence no number is formatted and the offset is unused.
const ColourKind kComponent = {"Color component is greater than 1000",
                               "Color component is less than 0",
                               false,
                               component_bound,
                               true,
                               false,
                               0};
// Differs from kColourNumber at the lower end alone: -1, -7 or an integer too negative for a long
// all become -1, which is why it has no text for values that are too small.
const ColourKind kColourOrDefault = {
    "Color number is greater than COLORS-1 (%d).", nullptr, true, colours_bound, false, true, -1};

// Turns one argument into an int that obeys the given kind. On false an exception is set and *out
// is untouched. The kind's bound is read here, before the callers run colour_ready.
bool convert_colour(TalObject *obj, const ColourKind &kind, int *out) {
    int overflow = 0;
    long value = TalLong_AsLongAndOverflow(obj, &overflow);
    // An integer outside the range of long also yields -1, but with overflow set and no exception
    // raised. Testing overflow keeps that case out of this branch, so it is reported below as a
    // range error with the kind's own text.
    if (value == -1 && overflow == 0 && TalErr_Occurred()) {
        return false;
    }
    long bound = kind.bound();
    // Overflow has to be tested first, since value is then -1 and would look like a small negative
    // number. For value 256 and COLORS 256, the exclusive test 256 >= 256 holds and the colour is
    // refused; a component of 1000 gives 1000 > 1000, which is false, and passes.
    bool above = overflow > 0 || (kind.inclusive ? value > bound : value >= bound);
    if (above) {
        if (kind.bound_in_text) {
            TalErr_Format(TalExc_ValueError, kind.too_large, (int)(bound + kind.text_value_offset));
        } else {
            TalErr_SetString(TalExc_ValueError, kind.too_large);
        }
        return false;
    }
    // From here the value is known not to be too large, so what is left to sort out is the
    // negative side. After this block it lies between 0 and the bound, and the cast to int loses
    // nothing.
    if (overflow < 0 || value < 0) {
        if (kind.to_default) {
            *out = -1;
            return true;
        }
        TalErr_SetString(TalExc_ValueError, kind.too_small);
        return false;
    }
    *out = (int)value;
    return true;
}

// The && stops at the first failing test, so a program that has called neither function hears
// about initscr first. Callers put this after their conversions and before any colour call to the
// library.
bool colour_ready(CursesState *s) { return REQUIRE_INITSCR(s) && REQUIRE_START_COLOR(s); }

/* The library refused a pair: out of range only now, else a plain ERR. */
TalObject *pair_refused(CursesState *s, int pair, const char *name) {
    // Call this only after the library has returned ERR. The pair was let through up to INT_MAX,
    // so this is where an excessive one gets its ValueError: with COLOR_PAIRS at 64, pair 64 is
    // reported against a maximum of 63. A pair below the limit was refused for some other reason
    // and gets the general error for the named call.
    if (pair >= COLOR_PAIRS) {
        TalErr_Format(TalExc_ValueError, "Color pair is greater than COLOR_PAIRS-1 (%d).", COLOR_PAIRS - 1);
        return nullptr;
    }
    return returned_err(s, name);
}

/* ---------------------------------------------------------------- colours */

TalObject *curses_start_color(TalObject *module, TalObject *) {
    CursesState *s = state(module);
    if (!REQUIRE_INITSCR(s)) {
        return nullptr;
    }
    if (start_color() == ERR) {
        TalErr_SetString(s->error, "start_color() returned ERR");
        return nullptr;
    }
    // Set as soon as the library call has succeeded and before the module dictionary is filled, so
    // colour functions pass their test from now on even if publishing the two values below fails.
    start_color_called = 1;
    TalObject *dict = TalModule_GetDict(module);
    // Built after start_color() because that call gives COLORS and COLOR_PAIRS their values.
    // Reading them earlier would publish numbers that do not describe the terminal.
    const struct {
        const char *name;
        int value;
    } published[] = {{"COLORS", COLORS}, {"COLOR_PAIRS", COLOR_PAIRS}};
    for (const auto &p : published) {
        TalObject *value = TalLong_FromLong(p.value);
        if (value == nullptr) {
            return nullptr;
        }
        int rc = TalDict_SetItemString(dict, p.name, value);
        // Our own reference is dropped before rc is examined, so it is released on the failing
        // path as well as on the good one.
        Tal_DECREF(value);
        if (rc < 0) {
            return nullptr;
        }
    }
    return Tal_NewRef(Tal_None);
}

TalObject *curses_has_colors(TalObject *module, TalObject *) {
    if (!REQUIRE_INITSCR(state(module))) {
        return nullptr;
    }
    return TalBool_FromLong(has_colors());
}

TalObject *curses_can_change_color(TalObject *module, TalObject *) {
    if (!REQUIRE_INITSCR(state(module))) {
        return nullptr;
    }
    return TalBool_FromLong(can_change_color());
}

// A constant answer that needs no set-up test: the functions here use the library's extended
// calls, whatever the terminal can do.
TalObject *curses_has_extended_color_support(TalObject *, TalObject *) { return TalBool_FromLong(1); }

TalObject *curses_color_content(TalObject *module, TalObject *arg) {
    CursesState *s = state(module);
    int colour;
    // Conversion comes first, so a bad colour number is reported even when the set-up calls are
    // missing as well. The || also ensures that colour is assigned before it is used.
    if (!convert_colour(arg, kColourNumber, &colour) || !colour_ready(s)) {
        return nullptr;
    }
    // These are ints because the extended call writes through int pointers; the older
    // color_content() takes pointers to short.
    int r, g, b;
    if (extended_color_content(colour, &r, &g, &b) == ERR) {
        return returned_err(s, "extended_color_content");
    }
    return Tal_BuildValue("(iii)", r, g, b);
}

TalObject *curses_pair_content(TalObject *module, TalObject *arg) {
    CursesState *s = state(module);
    int pair;
    if (!convert_colour(arg, kPairNumber, &pair) || !colour_ready(s)) {
        return nullptr;
    }
    int fg, bg;
    if (extended_pair_content(pair, &fg, &bg) == ERR) {
        // Goes through pair_refused rather than returned_err, since a pair past COLOR_PAIRS has
        // not been caught up to this point.
        return pair_refused(s, pair, "extended_pair_content");
    }
    return Tal_BuildValue("(ii)", fg, bg);
}

TalObject *curses_init_color(TalObject *module, TalObject *const *args, Tal_ssize_t nargs) {
    CursesState *s = state(module);
    int colour, r, g, b;
    // The argument count is checked first because args[0] to args[3] are read without further
    // tests. The chain then works from left to right and stops at the first failure, so the
    // exception describes the leftmost bad argument. The four ints are all assigned once the chain
    // has been passed.
    if (!_TalArg_CheckPositional("init_color", nargs, 4, 4) || !convert_colour(args[0], kColourNumber, &colour) ||
        !convert_colour(args[1], kComponent, &r) || !convert_colour(args[2], kComponent, &g) ||
        !convert_colour(args[3], kComponent, &b) || !colour_ready(s)) {
        return nullptr;
    }
    return check_err(s, init_extended_color(colour, r, g, b), "init_extended_color");
}

TalObject *curses_init_pair(TalObject *module, TalObject *const *args, Tal_ssize_t nargs) {
    CursesState *s = state(module);
    int pair, fg, bg;
    // The pair and the two colours follow different rules: a negative pair is an error, while a
    // negative fg or bg means the default colour. Arguments (1, -3, 4) reach the library as (1,
    // -1, 4).
    if (!_TalArg_CheckPositional("init_pair", nargs, 3, 3) || !convert_colour(args[0], kPairNumber, &pair) ||
        !convert_colour(args[1], kColourOrDefault, &fg) || !convert_colour(args[2], kColourOrDefault, &bg) ||
        !colour_ready(s)) {
        return nullptr;
    }
    // The library accepts -1 as a colour only after default colours have been enabled, for
    // instance by use_default_colors(). Otherwise it returns ERR, and for a pair within range that
    // ends as the plain error of pair_refused.
    if (init_extended_pair(pair, fg, bg) == ERR) {
        return pair_refused(s, pair, "init_extended_pair");
    }
    return Tal_NewRef(Tal_None);
}

/* Attributes are read as longs: A_ITALIC and the bits above it do not fit
   an int, and a pair number read back from them must not overflow. */
TalObject *curses_color_pair(TalObject *module, TalObject *arg) {
    long pair;
    if (!read_long(arg, &pair) || !colour_ready(state(module))) {
        return nullptr;
    }
    // The pair occupies bits 8 to 15 of an attribute, so only its low eight bits can be stored.
    // Pair 3 gives 0x300, or 768; pair 257 gives the same value as pair 1. The mask keeps larger
    // numbers from spilling into the bits of other attributes.
    return TalLong_FromLong((pair & 0xFF) << 8);
}

TalObject *curses_pair_number(TalObject *module, TalObject *arg) {
    long attr;
    if (!read_long(arg, &attr) || !colour_ready(state(module))) {
        return nullptr;
    }
    // The reverse of color_pair: shift the field down, then mask off the attributes above it. For
    // 0x200300 the shift gives 0x2003 and the mask leaves 3.
    return TalLong_FromLong((attr >> 8) & 0xFF);
}

TalObject *curses_use_default_colors(TalObject *module, TalObject *) {
    CursesState *s = state(module);
    if (!colour_ready(s)) {
        return nullptr;
    }
    if (use_default_colors() == ERR) {
        TalErr_SetString(s->error, "use_default_colors() returned ERR");
        return nullptr;
    }
    return Tal_NewRef(Tal_None);
}

TalObject *curses_assume_default_colors(TalObject *module, TalObject *const *args, Tal_ssize_t nargs) {
    CursesState *s = state(module);
    int fg, bg;
    // Uses read_int rather than convert_colour, so the colours are not compared with COLORS and
    // negative values are not folded to -1. Any int goes to the library unchanged, and the library
    // decides.
    if (!_TalArg_CheckPositional("assume_default_colors", nargs, 2, 2) || !read_int(args[0], &fg) ||
        !read_int(args[1], &bg) || !colour_ready(s)) {
        return nullptr;
    }
    if (assume_default_colors(fg, bg) == ERR) {
        TalErr_SetString(s->error, "assume_default_colors() returned ERR");
        return nullptr;
    }
    return Tal_NewRef(Tal_None);
}

/* ------------------------------------------------------------------ mouse */

/* A mask: anything with __index__, taken bitwise (low 32 bits). */
bool read_mask(TalObject *obj, const char *fname, const char *display, mmask_t *out) {
    // Checked up front so that an argument of the wrong type is reported with the function and
    // argument names passed in by the caller.
    if (!TalIndex_Check(obj)) {
        _TalArg_BadArgument(fname, display, "int", obj);
        return false;
    }
    // The masking conversion does not raise on large or negative integers but keeps their low
    // bits, and the cast below cuts them to 32. So -1 selects every bit, 0xFFFFFFFF, and
    // 0x100000001 becomes 1.
    unsigned long value = TalLong_AsUnsignedLongMask(obj);
    // All bits set is a valid mask as well as the error result, so the error state has to settle
    // which of the two it is.
    if (value == (unsigned long)-1 && TalErr_Occurred()) {
        return false;
    }
    *out = (mmask_t)(uint32_t)value;
    return true;
}

// Needed for the id of a mouse event, which the library keeps in a short. Without the range tests
// the cast would silently change the number: 70000 would turn into 4464.
bool read_short(TalObject *obj, short *out) {
    long value;
    if (!read_long(obj, &value)) {
        return false;
    }
    if (value < SHRT_MIN) {
        TalErr_SetString(TalExc_OverflowError, "signed short integer is less than minimum");
        return false;
    }
    if (value > SHRT_MAX) {
        TalErr_SetString(TalExc_OverflowError, "signed short integer is greater than maximum");
        return false;
    }
    *out = (short)value;
    return true;
}

TalObject *curses_getmouse(TalObject *module, TalObject *) {
    CursesState *s = state(module);
    if (!REQUIRE_INITSCR(s)) {
        return nullptr;
    }
    MEVENT event;
    if (getmouse(&event) == ERR) {
        TalErr_SetString(s->error, "getmouse() returned ERR");
        return nullptr;
    }
    // The format letters must match the types passed, as the compiler does not check them: h for
    // the short id, i for the three ints and k for an unsigned long. The cast is needed because
    // mmask_t may be narrower than unsigned long.
    return Tal_BuildValue("(hiiik)", event.id, event.x, event.y, event.z, (unsigned long)event.bstate);
}

TalObject *curses_ungetmouse(TalObject *module, TalObject *const *args, Tal_ssize_t nargs) {
    CursesState *s = state(module);
    MEVENT event;
    // Each conversion writes straight into its field of event, and the five together fill the
    // whole structure, so nothing uninitialised reaches ungetmouse(). If one fails, the
    // half-filled event is dropped.
    if (!_TalArg_CheckPositional("ungetmouse", nargs, 5, 5) || !read_short(args[0], &event.id) ||
        !read_int(args[1], &event.x) || !read_int(args[2], &event.y) || !read_int(args[3], &event.z) ||
        !read_mask(args[4], "ungetmouse", "argument 5", &event.bstate) || !REQUIRE_INITSCR(s)) {
        return nullptr;
    }
    return check_err(s, ungetmouse(&event), "ungetmouse");
}

TalObject *curses_mousemask(TalObject *module, TalObject *arg) {
    mmask_t mask;
    if (!read_mask(arg, "mousemask", "argument", &mask) || !REQUIRE_INITSCR(state(module))) {
        return nullptr;
    }
    // Starts at 0 so that the second item of the tuple is defined even if the library leaves it
    // alone. An available mask of 0 is returned as a result and not turned into an exception.
    mmask_t old = 0;
    mmask_t available = mousemask(mask, &old);
    return Tal_BuildValue("(kk)", (unsigned long)available, (unsigned long)old);
}

TalObject *curses_mouseinterval(TalObject *module, TalObject *arg) {
    CursesState *s = state(module);
    int interval;
    if (!read_int(arg, &interval) || !REQUIRE_INITSCR(s)) {
        return nullptr;
    }
    return check_err(s, mouseinterval(interval), "mouseinterval");
}

/* --------------------------------------------------------------- terminfo */

/* The capability name as UTF-8 text, then the setupterm test. */
const char *capability_name(TalObject *module, TalObject *arg, const char *fname) {
    if (!TalUnicode_Check(arg)) {
        _TalArg_BadArgument(fname, "argument", "str", arg);
        return nullptr;
    }
    Tal_ssize_t length;
    // The pointer refers to text held by the str object, so it is good only while arg is alive.
    // The callers pass it to the library at once and do not keep it or free it.
    const char *name = TalUnicode_AsUTF8AndSize(arg, &length);
    if (name == nullptr) {
        return nullptr;
    }
    // The library reads up to the first null, so a name with one inside would be looked up under
    // its shortened form. For "am\0x" strlen gives 2 while length is 4, and the name is refused.
    if (std::strlen(name) != (size_t)length) {
        TalErr_SetString(TalExc_ValueError, "embedded null character");
        return nullptr;
    }
    if (!REQUIRE_SETUPTERM(state(module))) {
        return nullptr;
    }
    return name;
}

TalObject *curses_tigetflag(TalObject *module, TalObject *arg) {
    const char *name = capability_name(module, arg, "tigetflag");
    if (name == nullptr) {
        return nullptr;
    }
    // Negative results are passed on as ordinary numbers. They tell a name of the wrong kind from
    // an absent capability and raise no exception.
    return TalLong_FromLong(tigetflag(name));
}

TalObject *curses_tigetnum(TalObject *module, TalObject *arg) {
    const char *name = capability_name(module, arg, "tigetnum");
    if (name == nullptr) {
        return nullptr;
    }
    return TalLong_FromLong(tigetnum(name));
}

TalObject *curses_tigetstr(TalObject *module, TalObject *arg) {
    const char *name = capability_name(module, arg, "tigetstr");
    if (name == nullptr) {
        return nullptr;
    }
    const char *value = tigetstr(name);
    // The library has two failure values: null for an absent or cancelled capability, and the
    // address -1 for a name that is not a string capability. The second must be caught before the
    // bytes object is made, since reading from that address would crash.
    if (value == nullptr || value == reinterpret_cast<const char *>(-1)) {
        return Tal_NewRef(Tal_None);
    }
    return TalBytes_FromString(value);
}

/* True when the format pops a string (%s, %l, or %s with flags, width or
   precision): the library would take one of the integers for a pointer. */
bool takes_string(const char *format) {
    for (const char *p = format; *p != '\0'; p++) {
        if (*p != '%') {
            continue;
        }
        p++;
        switch (*p) {
        case '\0':
            return false;
        case '%':  // a literal %
            continue;
        case 'p':  // %p1 .. %p9
        case 'P':  // %Pa: store in a variable
        case 'g':  // %ga: fetch a variable
            // The letter after p, P or g is an operand and is skipped here. The test for the
            // terminator, here and in the quote case, keeps the loop's p++ from stepping past the
            // end of a format that is cut short.
            if (p[1] != '\0') {
                p++;
            }
            continue;
        case '\'':  // %'c': a character constant
            // First moves to the quoted character, then to the closing quote if there is one.
            // Skipping the character matters for %'%', where the inner % would otherwise be taken
            // for the start of a new sequence.
            if (p[1] != '\0') {
                p++;
            }
            if (p[1] == '\'') {
                p++;
            }
            continue;
        case '{':  // %{nn}: an integer constant
            // Stops on the closing brace, or on the last character if the brace is missing, so
            // that the loop's p++ reaches at most the terminator.
            while (p[1] != '\0' && *p != '}') {
                p++;
            }
            continue;
        case 's':
        case 'l':
            return true;
        default:
            break;
        }
        /* %[[:]flags][width[.precision]]conversion; without the colon, - and
           + are the arithmetic operators, not flags. */
        const char *start = p;
        bool colon = *p == ':';
        if (colon) {
            p++;
        }
        // The terminator is tested separately because strchr() also finds the null at the end of
        // its set, which would carry p beyond the format. In "%:-5s" the colon allows the - as a
        // flag, the next loop passes the 5, and the s gives true. In "%-" there is no colon, so p
        // stays on the operator.
        while (*p != '\0' && std::strchr(colon ? "-+# " : "# ", *p) != nullptr) {
            p++;
        }
        while (*p != '\0' && std::strchr("0123456789.", *p) != nullptr) {
            p++;
        }
        if (*p == 's') {
            return true;
        }
        if (*p == '\0') {
            return false;
        }
        // Reached when flags or digits are followed directly by another %, as in "%5%s". Stepping
        // back to the 5 lets the loop's p++ land on the second %, so its s is still found;
        // otherwise that % would be used up as the conversion and the string parameter missed.
        if (*p == '%' && p != start) {
            p--;  // the next sequence starts here
        }
    }
    return false;
}

TalObject *curses_tparm(TalObject *module, TalObject *const *args, Tal_ssize_t nargs) {
    CursesState *s = state(module);
    const char *format;
    // The parameters after the bar in the format are optional and those left out are not written,
    // so the zeros here are their defaults. All nine are passed to tparm() in any case.
    int p[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    if (!_TalArg_ParseStack(args, nargs, "y|iiiiiiiii:tparm", &format, &p[0], &p[1], &p[2], &p[3], &p[4], &p[5],
                            &p[6], &p[7], &p[8]) ||
        !REQUIRE_SETUPTERM(s)) {
        return nullptr;
    }
    // Has to come before the library call: a string conversion would make tparm() treat one of
    // these integers as an address and read from it.
    if (takes_string(format)) {
        TalErr_SetString(s->error, "tparm() does not support string parameters");
        return nullptr;
    }
    /* The library reads its arguments as intptr_t. */
    const char *result = tparm(format, (intptr_t)p[0], (intptr_t)p[1], (intptr_t)p[2], (intptr_t)p[3],
                               (intptr_t)p[4], (intptr_t)p[5], (intptr_t)p[6], (intptr_t)p[7], (intptr_t)p[8]);
    if (result == nullptr) {
        TalErr_SetString(s->error, "tparm() returned NULL");
        return nullptr;
    }
    return TalBytes_FromString(result);
}

TalObject *curses_putp(TalObject *module, TalObject *arg) {
    const char *text;
    if (!TalArg_Parse(arg, "y:putp", &text)) {
        return nullptr;
    }
    return check_err(state(module), putp(text), "putp");
}

/* ---------------------------------------------------- keys and push-back */

TalObject *curses_keyname(TalObject *module, TalObject *arg) {
    int key;
    if (!read_int(arg, &key) || !REQUIRE_INITSCR(state(module))) {
        return nullptr;
    }
    // Negative numbers are turned away here with a ValueError and do not reach keyname(). For
    // other numbers without a name, the null result becomes an empty bytes object below.
    if (key < 0) {
        TalErr_SetString(TalExc_ValueError, "invalid key number");
        return nullptr;
    }
    const char *name = keyname(key);
    return TalBytes_FromString(name != nullptr ? name : "");
}

TalObject *curses_has_key(TalObject *module, TalObject *arg) {
    int key;
    if (!read_int(arg, &key) || !REQUIRE_INITSCR(state(module))) {
        return nullptr;
    }
    return TalBool_FromLong(has_key(key));
}

TalObject *curses_unctrl(TalObject *module, TalObject *arg) {
    chtype ch;
    // Here, and in ungetch and unget_wch below, the initscr test comes before the conversion. If
    // both would fail, the missing initscr is what gets reported, the opposite of the order in the
    // colour and mouse functions.
    if (!REQUIRE_INITSCR(state(module)) || !to_chtype(nullptr, arg, &ch)) {
        return nullptr;
    }
    const char *text = unctrl(ch);
    return TalBytes_FromString(text != nullptr ? text : "");
}

TalObject *curses_ungetch(TalObject *module, TalObject *arg) {
    CursesState *s = state(module);
    chtype ch;
    if (!REQUIRE_INITSCR(s) || !to_chtype(nullptr, arg, &ch)) {
        return nullptr;
    }
    return check_err(s, ungetch((int)ch), "ungetch");
}

// Accepts a str of exactly one character or a plain int, and sets an exception for everything
// else.
bool to_wide_char(TalObject *obj, wchar_t *out) {
    if (TalUnicode_Check(obj)) {
        // Room for two, so that a longer string can be told from a single character: "a" gives a
        // count of 1, while "ab" and "abc" both give 2. An empty string gives 0 and is refused
        // too.
        wchar_t buffer[2];
        Tal_ssize_t count = TalUnicode_AsWideChar(obj, buffer, 2);
        if (count == -1 && TalErr_Occurred()) {
            return false;
        }
        if (count != 1) {
            // The count stops at the size of the buffer, so the true length is asked for again:
            // "abc" is reported as 3, not 2.
            TalErr_Format(TalExc_TypeError, "expect int or str of length 1, got a str of length %zi",
                          TalUnicode_GetLength(obj));
            return false;
        }
        *out = buffer[0];
        return true;
    }
    // The test is for the exact type, so an instance of a subclass of int falls through to the
    // TypeError at the end, which names its type.
    if (TalLong_CheckExact(obj)) {
        int overflow = 0;
        long value = TalLong_AsLongAndOverflow(obj, &overflow);
        if (value == -1 && overflow == 0 && TalErr_Occurred()) {
            return false;
        }
        // Two range errors with separate texts: this one for integers that do not fit a long, the
        // next for those that do but exceed 32 bits. Where long has 32 bits, the second test
        // cannot fail.
        if (overflow != 0) {
            TalErr_SetString(TalExc_OverflowError, "int doesn't fit in long");
            return false;
        }
        if (value < INT32_MIN || value > INT32_MAX) {
            TalErr_SetString(TalExc_OverflowError, "character doesn't fit in wchar_t");
            return false;
        }
        *out = (wchar_t)value;
        return true;
    }
    TalErr_Format(TalExc_TypeError, "expect int or str of length 1, got %s", Tal_TYPE(obj)->tp_name);
    return false;
}

TalObject *curses_unget_wch(TalObject *module, TalObject *arg) {
    CursesState *s = state(module);
    wchar_t ch;
    if (!REQUIRE_INITSCR(s) || !to_wide_char(arg, &ch)) {
        return nullptr;
    }
    return check_err(s, unget_wch(ch), "unget_wch");
}

/* -------------------------------------------------------- terminal queries */

template <int (*Call)()> TalObject *int_query(TalObject *module, TalObject *) {
    if (!REQUIRE_INITSCR(state(module))) {
        return nullptr;
    }
    return TalLong_FromLong(Call());
}

template <bool (*Call)()> TalObject *bool_query(TalObject *module, TalObject *) {
    if (!REQUIRE_INITSCR(state(module))) {
        return nullptr;
    }
    return TalBool_FromLong(Call());
}

template <const char *(*Call)()> TalObject *text_query(TalObject *module, TalObject *) {
    if (!REQUIRE_INITSCR(state(module))) {
        return nullptr;
    }
    const char *text = Call();
    // A null from the library becomes an empty bytes object, so callers get bytes whether or not
    // the terminal supplies a text.
    return TalBytes_FromString(text != nullptr ? text : "");
}

// These wrappers give each call the exact signature its template asks for. A template argument of
// function pointer type allows no conversion of the return type, so termname(), which returns char
// *, could not be used directly where const char * is wanted.
int do_baudrate() { return baudrate(); }
int do_termattrs() { return (int)termattrs(); }
bool do_has_ic() { return has_ic(); }
bool do_has_il() { return has_il(); }
const char *do_termname() { return termname(); }
const char *do_longname() { return longname(); }

TalObject *curses_erasechar(TalObject *module, TalObject *) {
    if (!REQUIRE_INITSCR(state(module))) {
        return nullptr;
    }
    char ch = erasechar();
    // The length is given explicitly because ch is a single char with no terminator after it. It
    // also means that a character of value 0 comes out as one byte, not as an empty object.
    return TalBytes_FromStringAndSize(&ch, 1);
}

TalObject *curses_killchar(TalObject *, TalObject *) {
    char ch = killchar();
    return TalBytes_FromStringAndSize(&ch, 1);
}

}  // namespace

// The table has one function pointer type for all entries, while METH_FASTCALL functions take an
// array and a count. The cast goes through void (*)(void) to get past that mismatch, and the flag
// in the entry must be METH_FASTCALL so that the function is called with its real signature.
#define COLOUR_FAST(f) (TalCFunction)(void (*)(void))(f)
// The name has to be a string literal, because it is joined to the following text at compile time.
// The first line and the -- after it form the signature header, which the runtime separates from
// the documentation, so their layout has to stay as it is.
#define NOARGS(name, fn, doc) \
    { name, fn, METH_NOARGS, name "($module, /)\n--\n\n" doc }
// METH_O passes the single argument as a bare object, so the function receives it directly and
// needs no count check. The param text serves the signature header alone and has no effect on how
// the argument is read.
#define ONEARG(name, fn, param, doc) \
    { name, fn, METH_O, name "($module, " param ", /)\n--\n\n" doc }

// clang-format off
const TalMethodDef curses_colour_methods[] = {
    NOARGS("start_color", curses_start_color,
           "Initializes eight basic colors and global variables COLORS and COLOR_PAIRS.\n\n"
           "Must be called if the programmer wants to use colors, and before any other\n"
           "color manipulation routine is called.  It is good practice to call this\n"
           "routine right after initscr()."),
    NOARGS("has_colors", curses_has_colors, "Return True if the terminal can display colors; otherwise, return False."),
    NOARGS("can_change_color", curses_can_change_color,
           "Return True if the programmer can change the colors displayed by the terminal."),
    NOARGS("has_extended_color_support", curses_has_extended_color_support,
           "Return True if the module supports extended colors; otherwise, return False.\n\n"
           "Extended color support allows more than 256 color-pairs for terminals\n"
           "that support more than 16 colors (e.g. xterm-256color)."),
    ONEARG("color_content", curses_color_content, "color_number",
           "Return the red, green, and blue (RGB) components of the specified color.\n\n"
           "  color_number\n    The number of the color (0 - (COLORS-1)).\n\n"
           "A 3-tuple is returned, containing the R, G, B values for the given color,\n"
           "which will be between 0 (no component) and 1000 (maximum amount of component)."),
    ONEARG("pair_content", curses_pair_content, "pair_number",
           "Return a tuple (fg, bg) containing the colors for the requested color pair.\n\n"
           "  pair_number\n    The number of the color pair (0 - (COLOR_PAIRS-1))."),
    {"init_color", COLOUR_FAST(curses_init_color), METH_FASTCALL,
     "init_color($module, color_number, r, g, b, /)\n--\n\n"
     "Change the definition of a color.\n\n"
     "  color_number\n    The number of the color to be changed (0 - (COLORS-1)).\n"
     "  r\n    Red component (0 - 1000).\n  g\n    Green component (0 - 1000).\n"
     "  b\n    Blue component (0 - 1000).\n\n"
     "When init_color() is used, all occurrences of that color on the screen\n"
     "immediately change to the new definition.  This function is a no-op on\n"
     "most terminals; it is active only if can_change_color() returns true."},
    {"init_pair", COLOUR_FAST(curses_init_pair), METH_FASTCALL,
     "init_pair($module, pair_number, fg, bg, /)\n--\n\n"
     "Change the definition of a color-pair.\n\n"
     "  pair_number\n    The number of the color-pair to be changed (1 - (COLOR_PAIRS-1)).\n"
     "  fg\n    Foreground color number (-1 - (COLORS-1)).\n"
     "  bg\n    Background color number (-1 - (COLORS-1)).\n\n"
     "If the color-pair was previously initialized, the screen is refreshed and\n"
     "all occurrences of that color-pair are changed to the new definition."},
    ONEARG("color_pair", curses_color_pair, "pair_number",
           "Return the attribute value for displaying text in the specified color.\n\n"
           "  pair_number\n    The number of the color pair.\n\n"
           "This attribute value can be combined with A_STANDOUT, A_REVERSE, and the\n"
           "other A_* attributes.  pair_number() is the counterpart to this function."),
    ONEARG("pair_number", curses_pair_number, "attr",
           "Return the number of the color-pair set by the specified attribute value.\n\n"
           "color_pair() is the counterpart to this function."),
    NOARGS("use_default_colors", curses_use_default_colors,
           "Allow use of default values for colors on terminals supporting this feature.\n\n"
           "Use this to support transparency in your application.  The default color\n"
           "is assigned to the color number -1."),
    {"assume_default_colors", COLOUR_FAST(curses_assume_default_colors), METH_FASTCALL,
     "assume_default_colors($module, fg, bg, /)\n--\n\n"
     "Allow use of default values for colors on terminals supporting this feature.\n\n"
     "Assign terminal default foreground/background colors to color number -1.\n"
     "Change the definition of the color-pair 0 to (fg, bg)."},
    NOARGS("getmouse", curses_getmouse,
           "Retrieve the queued mouse event.\n\n"
           "After getch() returns KEY_MOUSE to signal a mouse event, this function\n"
           "returns a 5-tuple (id, x, y, z, bstate)."),
    {"ungetmouse", COLOUR_FAST(curses_ungetmouse), METH_FASTCALL,
     "ungetmouse($module, id, x, y, z, bstate, /)\n--\n\n"
     "Push a KEY_MOUSE event onto the input queue.\n\n"
     "The following getmouse() will return the given state data."},
    ONEARG("mousemask", curses_mousemask, "newmask",
           "Set the mouse events to be reported, and return a tuple (availmask, oldmask).\n\n"
           "Return a tuple (availmask, oldmask).  availmask indicates which of the\n"
           "specified mouse events can be reported; on complete failure it returns 0.\n"
           "oldmask is the previous value of the given window's mouse event mask.\n"
           "If this function is never called, no mouse events are ever reported."),
    ONEARG("mouseinterval", curses_mouseinterval, "interval",
           "Set and retrieve the maximum time between press and release in a click.\n\n"
           "  interval\n    Time in milliseconds.\n\n"
           "Set the maximum time that can elapse between press and release events in\n"
           "order for them to be recognized as a click."),
    ONEARG("tigetflag", curses_tigetflag, "capname",
           "Return the value of the Boolean capability.\n\n"
           "  capname\n    The terminfo capability name.\n\n"
           "The value -1 is returned if capname is not a Boolean capability, or 0 if\n"
           "it is canceled or absent from the terminal description."),
    ONEARG("tigetnum", curses_tigetnum, "capname",
           "Return the value of the numeric capability.\n\n"
           "  capname\n    The terminfo capability name.\n\n"
           "The value -2 is returned if capname is not a numeric capability, or -1 if\n"
           "it is canceled or absent from the terminal description."),
    ONEARG("tigetstr", curses_tigetstr, "capname",
           "Return the value of the string capability.\n\n"
           "  capname\n    The terminfo capability name.\n\n"
           "None is returned if capname is not a string capability, or is canceled or\n"
           "absent from the terminal description."),
    {"tparm", COLOUR_FAST(curses_tparm), METH_FASTCALL,
     "tparm($module, str, i1=0, i2=0, i3=0, i4=0, i5=0, i6=0, i7=0, i8=0,\n"
     "      i9=0, /)\n--\n\n"
     "Instantiate the specified byte string with the supplied parameters.\n\n"
     "  str\n    Parameterized byte string obtained from the terminfo database.\n\n"
     "Formats that take string parameters are refused."},
    ONEARG("putp", curses_putp, "string",
           "Emit the value of a specified terminfo capability for the current terminal.\n\n"
           "Note that the output of putp() always goes to standard output."),
    ONEARG("keyname", curses_keyname, "key",
           "Return the name of specified key.\n\n  key\n    Key number."),
    ONEARG("has_key", curses_has_key, "key",
           "Return True if the current terminal type recognizes a key with that value.\n\n  key\n    Key number."),
    ONEARG("unctrl", curses_unctrl, "ch",
           "Return a string which is a printable representation of the character ch.\n\n"
           "Control characters are displayed as a caret followed by the character,\n"
           "for example as ^C.  Printing characters are left as they are."),
    ONEARG("ungetch", curses_ungetch, "ch", "Push ch so the next getch() will return it."),
    ONEARG("unget_wch", curses_unget_wch, "ch", "Push ch so the next get_wch() will return it."),
    NOARGS("baudrate", (int_query<do_baudrate>), "Return the output speed of the terminal in bits per second."),
    NOARGS("termattrs", (int_query<do_termattrs>),
           "Return a logical OR of all video attributes supported by the terminal."),
    NOARGS("termname", (text_query<do_termname>), "Return the value of the environment variable TERM, truncated to 14 characters."),
    NOARGS("longname", (text_query<do_longname>),
           "Return the terminfo long name field describing the current terminal.\n\n"
           "The maximum length of a verbose description is 128 characters.  It is defined\n"
           "only after the call to initscr()."),
    NOARGS("erasechar", curses_erasechar, "Return the user's current erase character."),
    NOARGS("killchar", curses_killchar, "Return the user's current line kill character."),
    NOARGS("has_ic", (bool_query<do_has_ic>),
           "Return True if the terminal has insert- and delete-character capabilities."),
    NOARGS("has_il", (bool_query<do_has_il>),
           "Return True if the terminal has insert- and delete-line capabilities."),
};
// clang-format on

const size_t curses_colour_method_count = sizeof curses_colour_methods / sizeof curses_colour_methods[0];

}  // namespace talcurses
