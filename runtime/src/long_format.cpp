/* int.__format__: the format-spec mini-language for ints,
       [[fill]align][sign][z][#][0][width][grouping][.precision][type]
   with the types b c d o x X n, and e E f F g G % handed to float.
   Part of the runtime library. */
#include "internal/long_impl.h"

#include <locale.h>
#include <exception>
#include <vector>

using namespace tallong;

namespace {

// Parses a format spec and renders an int by it. format_spec is the entry point: parse_spec fills
// one of these structs, then float types go to format_as_float, which passes the original spec
// string on, and the rest go to format_int. That function builds two pieces, a lead (sign and base
// prefix) and a body (digits or one character), and places the fill around or between them. Zero
// padding with '=' alignment is made inside the body, since the zeros have to be grouped along
// with the digits. Failures set an exception and come back as false or nullptr.
struct FormatSpec {
    Tal_UCS4 fill = ' ';
    Tal_UCS4 align = '>';
    // 0 means no sign was written. That differs from an explicit '-', which prints the same for
    // numbers but is refused with 'c'.
    Tal_UCS4 sign = 0;
    bool no_neg_0 = false;
    bool alternate = false;
    // -1 marks an absent width or precision, so that a written 0 can be told apart.
    Tal_ssize_t width = -1;
    Tal_UCS4 grouping = 0; /* ',' or '_' */
    Tal_ssize_t precision = -1;
    Tal_UCS4 type = 'd';
};

inline bool is_align(Tal_UCS4 c) { return c == '<' || c == '>' || c == '=' || c == '^'; }
inline bool is_sign(Tal_UCS4 c) { return c == ' ' || c == '+' || c == '-'; }
inline bool is_float_type(Tal_UCS4 c) {
    return c == 'e' || c == 'E' || c == 'f' || c == 'F' || c == 'g' || c == 'G' || c == '%';
}

void raise_bad_separator(Tal_UCS4 sep, Tal_UCS4 type) {
    // Codes outside 33 to 127 are shown in hex, so a space as the type reads '\x20' in the
    // message.
    if (type > 32 && type < 128) {
        TalErr_Format(TalExc_ValueError, "Cannot specify '%c' with '%c'.", (int)sep, (int)type);
    } else {
        TalErr_Format(TalExc_ValueError, "Cannot specify '%c' with '\\x%x'.", (int)sep, (unsigned)type);
    }
}

/* Reads a run of decimal digits at *pos; -1 when there is none. */
bool read_number(TalObject *s, Tal_ssize_t end, Tal_ssize_t *pos, Tal_ssize_t *value) {
    Tal_ssize_t v = -1;
    for (; *pos < end; (*pos)++) {
        Tal_UCS4 c = TalUnicode_READ_CHAR(s, *pos);
        if (c < '0' || c > '9') break;
        if (v < 0) v = 0;
        // Tested before multiplying: v * 10 + digit fits exactly when v is at most (max - digit) /
        // 10, so the signed arithmetic below cannot overflow.
        if (v > (TAL_SSIZE_T_MAX - (c - '0')) / 10) {
            TalErr_SetString(TalExc_ValueError, "Too many decimal digits in format string");
            return false;
        }
        v = v * 10 + (c - '0');
    }
    *value = v;
    return true;
}

bool parse_spec(TalObject *obj, TalObject *s, FormatSpec &f) {
    const Tal_ssize_t end = TalUnicode_GET_LENGTH(s);
    Tal_ssize_t pos = 0;
    auto at = [&](Tal_ssize_t i) { return TalUnicode_READ_CHAR(s, i); };
    bool fill_given = false, align_given = false;
    // The second character is looked at first, so that an alignment character can itself be the
    // fill: "=>8" means fill '=' and align '>', not align '=' followed by junk.
    if (end - pos >= 2 && is_align(at(pos + 1))) {
        f.fill = at(pos);
        f.align = at(pos + 1);
        fill_given = align_given = true;
        pos += 2;
    } else if (end - pos >= 1 && is_align(at(pos))) {
        f.align = at(pos);
        align_given = true;
        pos++;
    }
    if (pos < end && is_sign(at(pos))) f.sign = at(pos++);
    if (pos < end && at(pos) == 'z') {
        f.no_neg_0 = true;
        pos++;
    }
    if (pos < end && at(pos) == '#') {
        f.alternate = true;
        pos++;
    }
    /* A leading 0 asks for zero padding after the sign, unless a fill
       character was given. */
    if (!fill_given && pos < end && at(pos) == '0') {
        f.fill = '0';
        if (!align_given) f.align = '=';
        pos++;
    }
    if (!read_number(s, end, &pos, &f.width)) return false;
    if (pos < end && at(pos) == ',') {
        f.grouping = ',';
        pos++;
    }
    if (pos < end && at(pos) == '_') {
        if (f.grouping != 0) {
            TalErr_SetString(TalExc_ValueError, "Cannot specify both ',' and '_'.");
            return false;
        }
        f.grouping = '_';
        pos++;
    }
    // Catches "_,"; the opposite order is caught above. A doubled ",," gets past both tests, and
    // its second comma is then taken as the type and refused by the switch below.
    if (pos < end && at(pos) == ',' && f.grouping == '_') {
        TalErr_SetString(TalExc_ValueError, "Cannot specify both ',' and '_'.");
        return false;
    }
    if (pos < end && at(pos) == '.') {
        pos++;
        if (!read_number(s, end, &pos, &f.precision)) return false;
        if (f.precision < 0) {
            TalErr_SetString(TalExc_ValueError, "Format specifier missing precision");
            return false;
        }
        /* Grouping of the fraction digits belongs to the float types. */
        if (pos < end && (at(pos) == ',' || at(pos) == '_')) pos++;
    }
    // At most one character may be left, the type. Whether it is a known one is settled later, by
    // format_int, unless a grouping is present.
    if (end - pos > 1) {
        TalErr_Format(TalExc_ValueError, "Invalid format specifier '%U' for object of type '%.200s'", s,
                      Tal_TYPE(obj)->tp_name);
        return false;
    }
    if (end - pos == 1) f.type = at(pos);
    if (f.grouping != 0) {
        switch (f.type) {
        case 'd':
        case 'e':
        case 'f':
        case 'g':
        case 'E':
        case 'G':
        case '%':
        case 'F':
            break;
        case 'b':
        case 'o':
        case 'x':
        case 'X':
            // Base 2, 8 and 16 digits take only '_'. A ',' runs on into the error.
            if (f.grouping == '_') break;
            raise_bad_separator(f.grouping, f.type);
            return false;
        default:
            raise_bad_separator(f.grouping, f.type);
            return false;
        }
    }
    return true;
}

/* Digits grouped from the right by the group sizes in `groups` (each byte
   a size, a zero byte repeats the previous size, CHAR_MAX or the end stops
   grouping), zero-padded on the left to at least min_width characters; a
   group is never left to start with a separator. The result is built
   reversed and then turned around. */
std::vector<Tal_UCS4> group_digits(const char *digits, Tal_ssize_t nd, const char *groups,
                                   const std::vector<Tal_UCS4> &sep, Tal_ssize_t min_width) {
    std::vector<Tal_UCS4> out;
    out.reserve((size_t)(nd + min_width + nd / 2 + 4));
    Tal_ssize_t remaining = nd;
    const char *g = groups;
    int previous = 0;
    bool use_sep = false, done = false;
    auto emit = [&](Tal_ssize_t len) {
        // Digits are taken from the low end. Once they run out, the rest of the group is filled
        // with zeros.
        Tal_ssize_t zeros = Tal_MAX((Tal_ssize_t)0, len - remaining);
        Tal_ssize_t chars = Tal_MAX((Tal_ssize_t)0, Tal_MIN(remaining, len));
        if (use_sep) {
            for (auto it = sep.rbegin(); it != sep.rend(); ++it) out.push_back(*it);
        }
        for (Tal_ssize_t i = 0; i < chars; i++) out.push_back((Tal_UCS4)(unsigned char)digits[remaining - 1 - i]);
        for (Tal_ssize_t i = 0; i < zeros; i++) out.push_back('0');
        remaining -= chars;
    };
    for (;;) {
        int len;
        // g is not advanced past the terminator, so each later pass repeats the last size: sizes
        // 3, 2 turn 1234567 into 12,34,567. With an empty list previous is still 0, which ends the
        // loop at once and leaves a single ungrouped run.
        if (*g == 0) {
            len = previous;
        } else if (*g == CHAR_MAX) {
            len = 0;
        } else {
            len = previous = (unsigned char)*g++;
        }
        if (len <= 0) break;
        // The group shrinks to what is still needed, but never below one character. Take 1234 with
        // size 3 and min_width 8: "234" leaves 5, the separator 4, "001" 1, the next separator 0.
        // One more zero must still follow that separator, giving "0,001,234", one wider than
        // asked.
        Tal_ssize_t l = Tal_MIN((Tal_ssize_t)len, Tal_MAX(Tal_MAX(remaining, min_width), (Tal_ssize_t)1));
        emit(l);
        use_sep = true;
        min_width -= l;
        if (remaining <= 0 && min_width <= 0) {
            done = true;
            break;
        }
        // Another group will follow, so its separator is charged against the width now; this may
        // bring min_width to 0 or below.
        min_width -= (Tal_ssize_t)sep.size();
    }
    // Reached when grouping stops early: everything left goes out as one run, after a separator if
    // a group came before it.
    if (!done) emit(Tal_MAX(Tal_MAX(remaining, min_width), (Tal_ssize_t)1));
    return std::vector<Tal_UCS4>(out.rbegin(), out.rend());
}

/* The locale's thousands separator and grouping, for the 'n' type. The
   grouping is copied, as the locale's own string may change. */
constexpr size_t GROUPS_MAX = 16;
bool locale_grouping(std::vector<Tal_UCS4> &sep, char (&groups)[GROUPS_MAX]) {
    struct lconv *lc = localeconv();
    const char *ts = lc->thousands_sep != nullptr ? lc->thousands_sep : "";
    groups[0] = '\0';
    // Without a separator, sep and groups both stay empty, and 'n' then prints like 'd'.
    if (*ts == '\0' || lc->grouping == nullptr) return true;
    // One byte is kept for the terminator. A longer list is cut to 15 sizes, the last of which
    // then repeats.
    size_t n = strnlen(lc->grouping, GROUPS_MAX - 1);
    memcpy(groups, lc->grouping, n);
    groups[n] = '\0';
    TalObject *u = TalUnicode_DecodeLocale(ts, nullptr);
    if (u == nullptr) return false;
    for (Tal_ssize_t i = 0; i < TalUnicode_GET_LENGTH(u); i++) sep.push_back(TalUnicode_READ_CHAR(u, i));
    Tal_DECREF(u);
    return true;
}

TalObject *make_str(const std::vector<Tal_UCS4> &chars) {
    // The string's storage is chosen from the largest character, so that has to be known before
    // any character is written.
    Tal_UCS4 maxchar = 127;
    for (Tal_UCS4 c : chars) maxchar = Tal_MAX(maxchar, c);
    TalObject *s = TalUnicode_New((Tal_ssize_t)chars.size(), maxchar);
    if (s == nullptr) return nullptr;
    const int kind = TalUnicode_KIND(s);
    void *data = TalUnicode_DATA(s);
    for (size_t i = 0; i < chars.size(); i++) TalUnicode_WRITE(kind, data, (Tal_ssize_t)i, chars[i]);
    return s;
}

TalObject *format_as_float(TalObject *v, TalObject *spec) {
    double d = TalLong_AsDouble(v);
    // -1.0 is also a proper result, so only the error indicator tells a failed conversion apart.
    if (d == -1.0 && TalErr_Occurred()) return nullptr;
    TalObject *f = TalFloat_FromDouble(d);
    if (f == nullptr) return nullptr;
    TalObject *r = TalObject_Format(f, spec);
    Tal_DECREF(f);
    return r;
}

TalObject *format_int(TalObject *v, const FormatSpec &f) {
    if (f.precision != -1) {
        TalErr_SetString(TalExc_ValueError, "Precision not allowed in integer format specifier");
        return nullptr;
    }
    if (f.no_neg_0) {
        TalErr_SetString(TalExc_ValueError, "Negative zero coercion (z) not allowed in integer format specifier");
        return nullptr;
    }
    int base;
    switch (f.type) {
    case 'b':
        base = 2;
        break;
    case 'o':
        base = 8;
        break;
    case 'x':
    case 'X':
        base = 16;
        break;
    case 'd':
    case 'n':
    // 'c' gets a base only to pass this switch; its branch does not use it.
    case 'c':
        base = 10;
        break;
    default:
        if (f.type > 32 && f.type < 128) {
            TalErr_Format(TalExc_ValueError, "Unknown format code '%c' for object of type '%.200s'", (int)f.type,
                          Tal_TYPE(v)->tp_name);
        } else {
            TalErr_Format(TalExc_ValueError, "Unknown format code '\\x%x' for object of type '%.200s'",
                          (unsigned)f.type, Tal_TYPE(v)->tp_name);
        }
        return nullptr;
    }
    const TalLongObject *lv = as_long(v);

    /* The sign and prefix, then the digits (zero-padded and grouped). */
    std::vector<Tal_UCS4> lead, body;
    if (f.type == 'c') {
        if (f.sign != 0) {
            TalErr_SetString(TalExc_ValueError, "Sign not allowed with integer format specifier 'c'");
            return nullptr;
        }
        if (f.alternate) {
            TalErr_SetString(TalExc_ValueError,
                             "Alternate form (#) not allowed with integer format specifier 'c'");
            return nullptr;
        }
        int overflow;
        long c = TalLong_AsLongAndOverflow(v, &overflow);
        if (c == -1 && TalErr_Occurred()) return nullptr;
        // An int of -1 passes the error test above and is refused here, as are values too big for
        // a long.
        if (overflow || c < 0 || c > TAL_UNICODE_MAX_CHAR) {
            TalErr_SetString(TalExc_OverflowError, "%c arg not in range(0x110000)");
            return nullptr;
        }
        // With "05c" this puts four zeros before the character, so no padding is left to add
        // below.
        if (f.fill == '0' && f.align == '=' && f.width > 1) body.assign((size_t)(f.width - 1), '0');
        body.push_back((Tal_UCS4)c);
    } else {
        // The sign goes in before the prefix, so -255 with "#x" gives "-0xff".
        if (is_negative(lv)) {
            lead.push_back('-');
        } else if (f.sign == '+' || f.sign == ' ') {
            lead.push_back(f.sign);
        }
        if (f.alternate && f.type != 'd' && f.type != 'n') {
            lead.push_back('0');
            lead.push_back(f.type == 'b' ? 'b' : f.type == 'o' ? 'o' : f.type == 'x' ? 'x' : 'X');
        }
        TextBuf digits;
        if (!format_magnitude(lv, base, f.type == 'X', digits)) return nullptr;
        std::vector<Tal_UCS4> sep;
        char groups[GROUPS_MAX] = "";
        if (f.type == 'n') {
            if (!locale_grouping(sep, groups)) return nullptr;
        } else if (f.grouping != 0) {
            sep.push_back(f.grouping);
            // Groups of three for decimal, four for the other bases; the zero byte after it makes
            // the size repeat.
            groups[0] = base == 10 ? 3 : 4;
            groups[1] = '\0';
        }
        const Tal_ssize_t nlead = (Tal_ssize_t)lead.size();
        // Only '0' fill with '=' alignment pads within the digits. The lead's length comes off
        // first, as it counts towards the width.
        const Tal_ssize_t min_width = (f.fill == '0' && f.align == '=' && f.width > nlead) ? f.width - nlead : 0;
        body = group_digits(digits.data(), digits.size(), groups, sep, min_width);
    }

    const Tal_ssize_t total = (Tal_ssize_t)(lead.size() + body.size());
    // An absent width is -1 and so gives no padding. Zeros already put in the body count in total
    // and are not added twice.
    const Tal_ssize_t pad = f.width > total ? f.width - total : 0;
    Tal_ssize_t left = 0, right = 0, middle = 0;
    switch (f.align) {
    case '<':
        right = pad;
        break;
    case '^':
        // An odd padding puts the extra character on the right: 3 splits into 1 and 2.
        left = pad / 2;
        right = pad - left;
        break;
    case '=':
        middle = pad;
        break;
    default:
        left = pad;
        break;
    }
    std::vector<Tal_UCS4> out;
    out.reserve((size_t)(total + pad));
    out.insert(out.end(), (size_t)left, f.fill);
    out.insert(out.end(), lead.begin(), lead.end());
    out.insert(out.end(), (size_t)middle, f.fill);
    out.insert(out.end(), body.begin(), body.end());
    out.insert(out.end(), (size_t)right, f.fill);
    return make_str(out);
}

}  // namespace

TalObject *tallong::format_spec(TalObject *v, TalObject *spec) {
    /* An empty spec gives str(v), so that bools format as True and False. */
    if (TalUnicode_GET_LENGTH(spec) == 0) return TalObject_Str(v);
    FormatSpec f;
    if (!parse_spec(v, spec, f)) return nullptr;
    // Has to come before format_int, which would refuse these types and any precision.
    if (is_float_type(f.type)) return format_as_float(v, spec);
    /* The C++ containers report exhaustion by throwing; that must not
       leave this function. */
    try {
        return format_int(v, f);
    } catch (const std::exception &) {
        // A very large width, for instance, can make a vector's allocation throw; the caller then
        // sees MemoryError.
        TalErr_NoMemory();
        return nullptr;
    }
}
