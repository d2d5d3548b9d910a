/* Value building from format strings: Tal_BuildValue and its va_list form.

   Format units: "(...)" tuple, "[...]" list, "{k:v,...}" dict; b B h H i I
   l k L K n (integers), c (one-byte bytes), C (one-character str), d f
   (float), D (complex from a Tal_complex pointer), s z U (str from UTF-8
   text, z and s give None for NULL; "#" adds a length), y (bytes, "#" adds a
   length), O S (new reference), N (steals the reference), O& (converter
   building the object), p (bool from an int). Spaces, tabs, commas and
   colons between units are ignored. One unit gives that object, none gives
   None, several give a tuple. */
#include "Tal.h"

#include <cstdarg>
#include <cstring>

namespace {

// Parsing cursor shared by reference through every nested call. Both members move forward
// together: each unit read from `format` takes its arguments from the list behind `va`, so a unit
// that skipped an argument would shift all later ones.
struct Builder {
    const char *format;
    va_list *va;
};

// Declared ahead because the container builders and this function call each other, one level of
// recursion per bracket in the format.
TalObject *build_one(Builder &b);

/* Counts the items up to `end` at the current nesting level. */
Tal_ssize_t count_items(const char *format, char end) {
    int level = 0;
    Tal_ssize_t count = 0;
    for (; *format; format++) {
        char c = *format;
        // Tested before the switch so that a closing bracket at this scan's own level ends the
        // count. After the opening "(" of "(i,[s#,O&])", "i" gives 1, "[" gives 2 and raises the
        // level, the inner units are passed over, "]" lowers the level, and ")" returns 2.
        if (level == 0 && c == end) {
            return count;
        }
        switch (c) {
        case '(':
        case '[':
        case '{':
            if (level == 0) {
                count++;
            }
            level++;
            break;
        // Bracket kinds are not told apart here. A wrong closing kind shows up when the nested
        // container scans for its own end character.
        case ')':
        case ']':
        case '}':
            level--;
            break;
        // Modifiers and separators take no slot of their own: "s#" is one item although it reads
        // two arguments.
        case '#':
        case '&':
        case ',':
        case ':':
        case ' ':
        case '\t':
            break;
        default:
            if (level == 0) {
                count++;
            }
        }
    }
    // The text ran out first. That is the normal end for a top-level scan, which passes '\0', and
    // an error for a bracketed one.
    if (end != '\0') {
        TalErr_SetString(TalExc_SystemError, "unmatched paren in format");
        return -1;
    }
    return count;
}

void skip_separators(Builder &b) {
    while (*b.format == ',' || *b.format == ':' || *b.format == ' ' || *b.format == '\t') {
        b.format++;
    }
}

/* Builds `n` items into a new container; items are released on error, and
   "N" arguments not yet consumed are dropped so that nothing leaks. */
TalObject *build_sequence(Builder &b, char end, Tal_ssize_t n, bool as_list) {
    TalObject *seq = as_list ? TalList_New(n) : TalTuple_New(n);
    if (seq == nullptr) {
        return nullptr;
    }
    bool failed = false;
    for (Tal_ssize_t i = 0; i < n; i++) {
        skip_separators(b);
        TalObject *item = build_one(b);
        if (item == nullptr) {
            failed = true;
            item = Tal_NewRef(Tal_None); /* keep walking to consume the arguments */
        }
        if (as_list) {
            // The container takes over the reference to the item, so it is not released here, and
            // dropping the container later drops the items too.
            TalList_SET_ITEM(seq, i, item);
        } else {
            TalTuple_SET_ITEM(seq, i, item);
        }
    }
    skip_separators(b);
    if (*b.format != end) {
        Tal_DECREF(seq);
        TalErr_SetString(TalExc_SystemError, "Unmatched paren in format");
        return nullptr;
    }
    b.format++;
    if (failed) {
        Tal_DECREF(seq);
        return nullptr;
    }
    return seq;
}

// Builds `n` / 2 pairs, two units per pass; the caller has already rejected an odd `n`.
// "{s:i,s:i}" counts 4 and makes two passes.
TalObject *build_dict(Builder &b, Tal_ssize_t n) {
    TalObject *dict = TalDict_New();
    if (dict == nullptr) {
        return nullptr;
    }
    bool failed = false;
    for (Tal_ssize_t i = 0; i < n; i += 2) {
        skip_separators(b);
        TalObject *key = build_one(b);
        skip_separators(b);
        TalObject *value = build_one(b);
        // Checked only after both units are built, so a failed key still has its value's arguments
        // consumed.
        if (key == nullptr || value == nullptr) {
            failed = true;
        } else if (TalDict_SetItem(dict, key, value) < 0) {
            failed = true;
        }
        // Unlike the list and tuple slots, the dict keeps its own references, so both are dropped
        // here on success and failure alike. Either may be NULL.
        Tal_XDECREF(key);
        Tal_XDECREF(value);
    }
    skip_separators(b);
    if (*b.format != '}') {
        Tal_DECREF(dict);
        TalErr_SetString(TalExc_SystemError, "Unmatched paren in format");
        return nullptr;
    }
    b.format++;
    if (failed) {
        Tal_DECREF(dict);
        return nullptr;
    }
    return dict;
}

bool take_hash(Builder &b) {
    if (*b.format == '#') {
        b.format++;
        return true;
    }
    return false;
}

// Keeps an exception that is already set, so passing the NULL result of a failed call straight
// into a format reports the original cause.
TalObject *null_object_error() {
    if (!TalErr_Occurred()) {
        TalErr_SetString(TalExc_SystemError, "NULL object passed to Tal_BuildValue");
    }
    return nullptr;
}

TalObject *build_one(Builder &b) {
    char c = *b.format++;
    // A reference, not a copy: arguments read here must also advance the list for the enclosing
    // builders.
    va_list &va = *b.va;
    switch (c) {
    case '(': {
        Tal_ssize_t n = count_items(b.format, ')');
        return n < 0 ? nullptr : build_sequence(b, ')', n, false);
    }
    case '[': {
        Tal_ssize_t n = count_items(b.format, ']');
        return n < 0 ? nullptr : build_sequence(b, ']', n, true);
    }
    case '{': {
        Tal_ssize_t n = count_items(b.format, '}');
        if (n < 0) {
            return nullptr;
        }
        if (n % 2) {
            TalErr_SetString(TalExc_SystemError, "Bad dict format");
            return nullptr;
        }
        return build_dict(b, n);
    }
    // Variadic calls promote char and short to int, so int is the type to read. The value is not
    // narrowed: 300 passed for "b" gives 300.
    case 'b':
    case 'B':
    case 'h':
    case 'i':
        return TalLong_FromLong(va_arg(va, int));
    case 'H':
        // The cast wraps negative values: with a 16-bit short, -1 becomes 65535.
        return TalLong_FromLong((unsigned short)va_arg(va, int));
    case 'I':
        return TalLong_FromUnsignedLong(va_arg(va, unsigned int));
    case 'l':
        return TalLong_FromLong(va_arg(va, long));
    case 'k':
        return TalLong_FromUnsignedLong(va_arg(va, unsigned long));
    case 'L':
        return TalLong_FromLongLong(va_arg(va, long long));
    case 'K':
        return TalLong_FromUnsignedLongLong(va_arg(va, unsigned long long));
    case 'n':
        return TalLong_FromSsize_t(va_arg(va, Tal_ssize_t));
    case 'p':
        return TalBool_FromLong(va_arg(va, int));
    case 'c': {
        char ch = (char)va_arg(va, int);
        return TalBytes_FromStringAndSize(&ch, 1);
    }
    case 'C':
        return TalUnicode_FromOrdinal(va_arg(va, int));
    case 'd':
    case 'f':
        return TalFloat_FromDouble(va_arg(va, double));
    case 'D':
        // The pointer is dereferenced at once, so it must not be NULL.
        return TalComplex_FromCComplex(*va_arg(va, Tal_complex *));
    case 's':
    case 'z':
    case 'U':
    case 'y': {
        const char *str = va_arg(va, const char *);
        Tal_ssize_t n = -1;
        // The length is read before the NULL test; otherwise a NULL string with "#" would leave
        // its length behind for the next unit. It must be passed as Tal_ssize_t, not int.
        if (take_hash(b)) {
            n = va_arg(va, Tal_ssize_t);
        }
        // Applies to all four units, so "U" and "y" give None for NULL as well.
        if (str == nullptr) {
            return Tal_NewRef(Tal_None);
        }
        // Reached without "#", and also when an explicit length is negative; both need a
        // NUL-terminated string.
        if (n < 0) {
            n = (Tal_ssize_t)strlen(str);
        }
        return c == 'y' ? TalBytes_FromStringAndSize(str, n) : TalUnicode_FromStringAndSize(str, n);
    }
    case 'N':
    case 'S':
    case 'O': {
        // The converter's result is returned as it is, and NULL counts as failure without an
        // exception being set here. "N&" and "S&" behave like "O&".
        if (*b.format == '&') {
            b.format++;
            typedef TalObject *(*converter)(void *);
            converter func = va_arg(va, converter);
            void *arg = va_arg(va, void *);
            return func(arg);
        }
        TalObject *o = va_arg(va, TalObject *);
        if (o == nullptr) {
            return null_object_error();
        }
        // For "N" the caller's own reference moves into the result, so the caller must not release
        // it afterwards.
        return c == 'N' ? o : Tal_NewRef(o);
    }
    default:
        TalErr_SetString(TalExc_SystemError, "bad format char passed to Tal_BuildValue");
        return nullptr;
    }
}

TalObject *build_value(const char *format, va_list *va) {
    if (format == nullptr) {
        Tal_RETURN_NONE;
    }
    Tal_ssize_t n = count_items(format, '\0');
    if (n < 0) {
        return nullptr;
    }
    Builder b{format, va};
    // Covers an empty format and one made only of separators.
    if (n == 0) {
        Tal_RETURN_NONE;
    }
    skip_separators(b);
    // A single unit is returned bare, so "i" gives an int while "(i)", also one item, gives a
    // one-element tuple.
    if (n == 1) {
        return build_one(b);
    }
    TalObject *tuple = TalTuple_New(n);
    if (tuple == nullptr) {
        return nullptr;
    }
    bool failed = false;
    for (Tal_ssize_t i = 0; i < n; i++) {
        skip_separators(b);
        TalObject *item = build_one(b);
        if (item == nullptr) {
            failed = true;
            // The placeholder fills the slot while the remaining units still consume their
            // arguments; the tuple is discarded after the loop.
            item = Tal_NewRef(Tal_None);
        }
        TalTuple_SET_ITEM(tuple, i, item);
    }
    if (failed) {
        Tal_DECREF(tuple);
        return nullptr;
    }
    return tuple;
}

}  // namespace

TalObject *Tal_VaBuildValue(const char *format, va_list vargs) {
    va_list copy;
    // Working on a copy leaves the caller's list where it was. It also gives a true va_list object
    // to point at, since a va_list parameter may decay to a pointer where the type is an array.
    va_copy(copy, vargs);
    TalObject *result = build_value(format, &copy);
    va_end(copy);
    return result;
}

TalObject *Tal_BuildValue(const char *format, ...) {
    va_list va;
    va_start(va, format);
    TalObject *result = build_value(format, &va);
    va_end(va);
    return result;
}

// Same behaviour as Tal_BuildValue, because "#" lengths are read as Tal_ssize_t in both.
TalObject *_Tal_BuildValue_SizeT(const char *format, ...) {
    va_list va;
    va_start(va, format);
    TalObject *result = build_value(format, &va);
    va_end(va);
    return result;
}
