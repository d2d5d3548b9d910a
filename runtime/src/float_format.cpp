/* The format mini-language of float and complex __format__:
   [[fill]align][sign][z][#][0][width][grouping][.precision[grouping]][type]
   with the types e E f F g G n % and none (complex: no '%', no '=' and no
   zero padding). Part of libtalvo3.14; the digits come from
   TalOS_double_to_string in dtoa.cpp. */
#include "Tal.h"
#include "internal/floatobject.h"

#include <clocale>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

namespace {

// Filled by format_parse from left to right and only read afterwards. Zero in a character field
// and -1 in width or precision mean that the part was absent, so an explicit precision of 0 stays
// distinct from none. fill_given exists because a space can also be an explicit fill.
struct FormatSpec {
    Tal_UCS4 fill = ' ';
    bool fill_given = false;
    Tal_UCS4 align = 0;     /* '<' '>' '^' '=' or 0 */
    Tal_UCS4 sign = 0;      /* '+' '-' ' ' or 0 */
    bool no_neg_0 = false;  /* 'z' */
    bool alternate = false; /* '#' */
    bool zero_flag = false; /* '0' before the width */
    Tal_ssize_t width = -1;
    Tal_UCS4 grouping = 0; /* ',' or '_' in the integer part */
    Tal_ssize_t precision = -1;
    Tal_UCS4 frac_grouping = 0; /* ',' or '_' in the fraction */
    Tal_UCS4 type = 0;
};

bool format_is_align(Tal_UCS4 c) { return c == '<' || c == '>' || c == '^' || c == '='; }

/* Reads a decimal number at *pos; false with ValueError on overflow. */
bool format_read_number(TalObject *spec, Tal_ssize_t *pos, Tal_ssize_t *value, bool *found) {
    Tal_ssize_t n = TalUnicode_GET_LENGTH(spec);
    Tal_ssize_t v = 0;
    *found = false;
    // Stops at the first character that is not a decimal digit and leaves *pos there. With no
    // digits at all the result is true, *value 0 and *found false, so callers look at *found to
    // tell an absent number from a written 0.
    while (*pos < n) {
        int d = _TalUnicode_ToDecimalDigit(TalUnicode_READ_CHAR(spec, *pos));
        if (d < 0) {
            break;
        }
        // Tests before multiplying, since signed overflow would be undefined. v * 10 + d fits
        // exactly when v is at most (max - d) / 10 in integer division.
        if (v > (TAL_SSIZE_T_MAX - d) / 10) {
            TalErr_SetString(TalExc_ValueError, "Too many decimal digits in format string");
            return false;
        }
        v = v * 10 + d;
        *found = true;
        (*pos)++;
    }
    *value = v;
    return true;
}

/* Reads a grouping character; false with ValueError for two of them. */
bool format_read_grouping(TalObject *spec, Tal_ssize_t *pos, Tal_UCS4 *grouping) {
    Tal_ssize_t n = TalUnicode_GET_LENGTH(spec);
    if (*pos < n) {
        Tal_UCS4 c = TalUnicode_READ_CHAR(spec, *pos);
        if (c == ',' || c == '_') {
            *grouping = c;
            (*pos)++;
        }
    }
    // One separator has been consumed by now, so a second one directly behind it is an error: ",,"
    // gets the first message and ",_" the second. *grouping must be 0 on entry for an absent
    // separator to pass.
    if (*grouping != 0 && *pos < n) {
        Tal_UCS4 c = TalUnicode_READ_CHAR(spec, *pos);
        if (c == ',' || c == '_') {
            if (c == *grouping) {
                TalErr_Format(TalExc_ValueError, "Cannot specify '%c' with '%c'.", (int)c, (int)c);
            } else {
                TalErr_SetString(TalExc_ValueError, "Cannot specify both ',' and '_'.");
            }
            return false;
        }
    }
    return true;
}

// Consumes the optional parts in their fixed order, each step advancing pos only on a match. A
// part out of order is therefore left over and ends up in the length check at the end. For
// "*>+9,.2f" the result is fill '*', align '>', sign '+', width 9, grouping ',', precision 2 and
// type 'f'.
bool format_parse(TalObject *spec, TalObject *obj, FormatSpec *out) {
    Tal_ssize_t n = TalUnicode_GET_LENGTH(spec);
    Tal_ssize_t pos = 0;
    // The second character is tested first, so that an alignment character can itself be the fill:
    // "<>5" fills with '<' and aligns right. Testing the first character first would take '<' as
    // the alignment.
    if (n >= 2 && format_is_align(TalUnicode_READ_CHAR(spec, 1))) {
        out->fill = TalUnicode_READ_CHAR(spec, 0);
        out->fill_given = true;
        out->align = TalUnicode_READ_CHAR(spec, 1);
        pos = 2;
    } else if (n >= 1 && format_is_align(TalUnicode_READ_CHAR(spec, 0))) {
        out->align = TalUnicode_READ_CHAR(spec, 0);
        pos = 1;
    }
    if (pos < n) {
        Tal_UCS4 c = TalUnicode_READ_CHAR(spec, pos);
        if (c == '+' || c == '-' || c == ' ') {
            out->sign = c;
            pos++;
        }
    }
    if (pos < n && TalUnicode_READ_CHAR(spec, pos) == 'z') {
        out->no_neg_0 = true;
        pos++;
    }
    if (pos < n && TalUnicode_READ_CHAR(spec, pos) == '#') {
        out->alternate = true;
        pos++;
    }
    // After an explicit fill a leading 0 is just a digit of the width, so "x<05" means width 5
    // filled with 'x'. Without one, "05" means fill '0' and align '=', while "<05" keeps its '<'
    // and pads with zeros on the right.
    if (!out->fill_given && pos < n && TalUnicode_READ_CHAR(spec, pos) == '0') {
        out->zero_flag = true;
        out->fill = '0';
        if (out->align == 0) {
            out->align = '=';
        }
        pos++;
    }
    bool found;
    Tal_ssize_t number;
    if (!format_read_number(spec, &pos, &number, &found)) {
        return false;
    }
    if (found) {
        out->width = number;
    }
    if (!format_read_grouping(spec, &pos, &out->grouping)) {
        return false;
    }
    if (pos < n && TalUnicode_READ_CHAR(spec, pos) == '.') {
        pos++;
        if (!format_read_number(spec, &pos, &number, &found)) {
            return false;
        }
        if (found) {
            out->precision = number;
        }
        // A point needs a precision, a separator or both after it. ".,f" is accepted and leaves
        // precision at -1, while ".f" moves pos nowhere and is refused.
        Tal_ssize_t before = pos;
        if (!format_read_grouping(spec, &pos, &out->frac_grouping)) {
            return false;
        }
        if (!found && pos == before) {
            TalErr_SetString(TalExc_ValueError, "Format specifier missing precision");
            return false;
        }
    }
    // At most one character may remain, and it becomes the type. Whether that type is known is
    // decided later by format_check_type.
    if (n - pos > 1) {
        TalErr_Format(TalExc_ValueError, "Invalid format specifier '%U' for object of type '%.200s'", spec,
                      Tal_TYPE(obj)->tp_name);
        return false;
    }
    if (pos < n) {
        out->type = TalUnicode_READ_CHAR(spec, pos);
    }
    return true;
}

// Codes 33 to 127 are shown as the character itself; others, such as a space or a non-ASCII
// character, are shown in hexadecimal.
void format_unknown_code(Tal_UCS4 type, TalObject *obj) {
    if (type > 32 && type < 128) {
        TalErr_Format(TalExc_ValueError, "Unknown format code '%c' for object of type '%.200s'", (int)type,
                      Tal_TYPE(obj)->tp_name);
    } else {
        TalErr_Format(TalExc_ValueError, "Unknown format code '\\x%x' for object of type '%.200s'",
                      (unsigned int)type, Tal_TYPE(obj)->tp_name);
    }
}

// Decodes UTF-8 into code points, so that a multibyte locale separator counts as one character of
// the width. The bytes C2 A0 give (2 << 6) | 0x20, which is U+00A0.
void format_append_utf8(std::u32string &out, const char *s) {
    const unsigned char *p = (const unsigned char *)s;
    while (*p) {
        Tal_UCS4 c = *p;
        int extra = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
        // A byte that starts no sequence, or whose sequence is cut short by the terminator, is
        // taken as a code point of its own. The strnlen test also keeps the loop below from
        // reading past the end of the string.
        if (extra == 0 || (int)strnlen((const char *)p, 4) <= extra) {
            out.push_back(c);
            p++;
            continue;
        }
        // Strips the length bits of the lead byte: the mask is 0x1f, 0x0f or 0x07 for one, two or
        // three following bytes.
        c &= (Tal_UCS4)(0x3f >> extra);
        for (int i = 1; i <= extra; i++) {
            c = (c << 6) | (p[i] & 0x3f);
        }
        out.push_back(c);
        p += extra + 1;
    }
}

/* How the digits of one number are written. */
struct NumberStyle {
    std::u32string decimal_point = U".";
    std::u32string thousands;      /* separator of the integer part, empty for none */
    std::string group_sizes;       /* sizes from the right; 0 repeats the last; CHAR_MAX stops */
    std::u32string frac_thousands; /* separator of the fraction, empty for none */
};

NumberStyle format_style(const FormatSpec &spec) {
    NumberStyle style;
    if (spec.type == 'n') {
        // localeconv() returns storage that later calls may overwrite, so its strings are copied
        // into the style at once.
        struct lconv *lc = localeconv();
        style.decimal_point.clear();
        format_append_utf8(style.decimal_point, lc->decimal_point);
        format_append_utf8(style.thousands, lc->thousands_sep);
        style.group_sizes = lc->grouping;
    } else if (spec.grouping != 0) {
        style.thousands.assign(1, (char32_t)spec.grouping);
        // A single size of 3, which repeats for all further groups because no other size follows
        // it.
        style.group_sizes = "\3";
    }
    if (spec.frac_grouping != 0) {
        style.frac_thousands.assign(1, (char32_t)spec.frac_grouping);
    }
    return style;
}

/* Writes the integer digits with separators, padded with zero digits
   until the written text is at least min_width characters. */
void format_group_integer(const std::string &digits, const NumberStyle &style, Tal_ssize_t min_width,
                          std::u32string &out) {
    // Works from the last digit to the first, since groups are counted from the right, and
    // reverses the text at the end. Padding zeros go through the same loop as digits and are
    // grouped too: "1234" with ',' and min_width 7 gives "001,234".
    std::u32string reversed;
    bool grouping = !style.thousands.empty() && !style.group_sizes.empty();
    size_t size_index = 0;
    int group = grouping ? (unsigned char)style.group_sizes[0] : 0;
    int in_group = 0;
    size_t next = digits.size();
    while (true) {
        bool have_digit = next > 0;
        if (!have_digit && (Tal_ssize_t)reversed.size() >= min_width) {
            break;
        }
        // The separator is written only when another digit is about to follow, so the text never
        // begins with one. The result can therefore exceed min_width: "1234" with min_width 8
        // gives "0,001,234", nine characters.
        if (grouping && group > 0 && group != CHAR_MAX && in_group == group) {
            // Pushed backwards, because the final reversal turns a separator of several characters
            // round again.
            for (auto it = style.thousands.rbegin(); it != style.thousands.rend(); ++it) {
                reversed.push_back(*it);
            }
            in_group = 0;
            // Moves to the next size if there is one and otherwise keeps the last. Sizes 3 and 2
            // write 1234567 as 12,34,567.
            if (size_index + 1 < style.group_sizes.size() && style.group_sizes[size_index + 1] != 0) {
                size_index++;
                group = (unsigned char)style.group_sizes[size_index];
            }
        }
        reversed.push_back(have_digit ? (char32_t)digits[--next] : U'0');
        in_group++;
    }
    out.append(reversed.rbegin(), reversed.rend());
}

// Groups of three are counted from the decimal point, so the short group comes last: "1234567"
// becomes "123,456,7". format_tail_width relies on this count of separators.
void format_group_fraction(const std::string &digits, const NumberStyle &style, std::u32string &out) {
    for (size_t i = 0; i < digits.size(); i++) {
        if (i > 0 && i % 3 == 0 && !style.frac_thousands.empty()) {
            out += style.frac_thousands;
        }
        out.push_back((char32_t)digits[i]);
    }
}

/* One formatted number: its sign and the text after it. */
struct NumberText {
    char32_t sign = 0;
    std::string int_digits; /* empty for inf and nan */
    bool has_point = false;
    std::string frac_digits;
    std::string rest; /* exponent, '%', or the inf/nan word */
};

// Splits the converted text into the parts that are grouped and padded separately: "-1.5e+10"
// gives the sign '-', integer digits "1", fraction "5" and rest "e+10". The sign option matters
// only when the text has no minus; '-' and no option both add nothing.
bool format_number(double value, char code, int precision, int flags, Tal_UCS4 sign_option, const char *suffix,
                   NumberText *out) {
    int kind;
    char *text = TalOS_double_to_string(value, code, precision, flags, &kind);
    if (text == NULL) {
        return false;
    }
    const char *p = text;
    if (*p == '-') {
        out->sign = U'-';
        p++;
    } else if (sign_option == '+') {
        out->sign = U'+';
    } else if (sign_option == ' ') {
        out->sign = U' ';
    }
    // The words for infinity and nan go whole into rest. With int_digits empty,
    // format_write_number neither groups them nor puts padding zeros in front through
    // format_group_integer.
    if (kind != Tal_DTST_FINITE) {
        out->rest = p;
    } else {
        while (*p >= '0' && *p <= '9') {
            out->int_digits.push_back(*p++);
        }
        if (*p == '.') {
            out->has_point = true;
            p++;
            while (*p >= '0' && *p <= '9') {
                out->frac_digits.push_back(*p++);
            }
        }
        out->rest = p;
    }
    out->rest += suffix;
    TalMem_Free(text);
    return true;
}

size_t format_sign_width(const NumberText &t) { return t.sign != 0 ? 1 : 0; }

/* Length of everything after the integer digits. */
Tal_ssize_t format_tail_width(const NumberText &t, const NumberStyle &style) {
    Tal_ssize_t n = (Tal_ssize_t)t.rest.size();
    if (t.has_point) {
        n += (Tal_ssize_t)style.decimal_point.size();
        n += (Tal_ssize_t)t.frac_digits.size();
        // The test for an empty fraction matters because size() - 1 is unsigned and would wrap
        // round. Seven digits need (7 - 1) / 3 = 2 separators, six need one.
        if (!style.frac_thousands.empty() && !t.frac_digits.empty()) {
            n += (Tal_ssize_t)((t.frac_digits.size() - 1) / 3 * style.frac_thousands.size());
        }
    }
    return n;
}

// Must write exactly as many characters after the integer digits as format_tail_width counts, or
// zero-padded numbers miss their width. min_int_width covers the integer digits and their
// separators, and 0 asks for no padding.
void format_write_number(const NumberText &t, const NumberStyle &style, Tal_ssize_t min_int_width,
                         std::u32string &out) {
    if (t.sign != 0) {
        out.push_back(t.sign);
    }
    if (!t.int_digits.empty()) {
        format_group_integer(t.int_digits, style, min_int_width, out);
    }
    if (t.has_point) {
        out += style.decimal_point;
        format_group_fraction(t.frac_digits, style, out);
    }
    for (char c : t.rest) {
        out.push_back((char32_t)c);
    }
}

/* Pads body to the width. For '=' the fill goes after the first
   sign_len characters. */
TalObject *format_pad(const std::u32string &body, size_t sign_len, const FormatSpec &spec,
                      Tal_UCS4 default_align) {
    Tal_UCS4 align = spec.align != 0 ? spec.align : default_align;
    std::u32string out;
    Tal_ssize_t len = (Tal_ssize_t)body.size();
    // A body longer than the width is never cut; an absent width of -1 also gives no padding.
    Tal_ssize_t pad = spec.width > len ? spec.width - len : 0;
    Tal_ssize_t left = 0;
    Tal_ssize_t right = 0;
    switch (align) {
    case '<':
        right = pad;
        break;
    case '^':
        // An odd remainder goes to the right: a pad of 5 becomes 2 on the left and 3 on the right.
        left = pad / 2;
        right = pad - left;
        break;
    case '=':
        break;
    default:
        left = pad;
        break;
    }
    out.append((size_t)left, (char32_t)spec.fill);
    if (align == '=') {
        out.append(body, 0, sign_len);
        out.append((size_t)pad, (char32_t)spec.fill);
        out.append(body, sign_len, std::u32string::npos);
    } else {
        out += body;
    }
    out.append((size_t)right, (char32_t)spec.fill);
    return TalUnicode_FromKindAndData(TalUnicode_4BYTE_KIND, out.data(), (Tal_ssize_t)out.size());
}

// Turns the type into the conversion code, precision and flags for TalOS_double_to_string.
// format_check_type must have accepted the type first, as it is narrowed to char here. No type
// selects 'r' with precision 0, or 'g' once a precision is given; the other codes default to 6.
bool format_float_code(const FormatSpec &spec, char *code, int *precision, int *flags, const char **suffix) {
    Tal_ssize_t prec = spec.precision;
    if (prec > INT_MAX) {
        TalErr_SetString(TalExc_ValueError, "precision too big");
        return false;
    }
    *flags = 0;
    *suffix = "";
    switch (spec.type) {
    case 0:
        *code = prec < 0 ? 'r' : 'g';
        break;
    case 'n':
        *code = 'g';
        break;
    case '%':
        *code = 'f';
        *suffix = "%";
        break;
    default:
        *code = (char)spec.type;
        break;
    }
    *precision = prec < 0 ? (*code == 'r' ? 0 : 6) : (int)prec;
    if (spec.alternate) {
        *flags |= Tal_DTSF_ALT;
    }
    if (spec.no_neg_0) {
        *flags |= Tal_DTSF_NO_NEG_0;
    }
    return true;
}

bool format_check_type(const FormatSpec &spec, TalObject *obj, bool allow_percent) {
    switch (spec.type) {
    case 0:
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'n':
        break;
    case '%':
        if (allow_percent) {
            break;
        }
        format_unknown_code(spec.type, obj);
        return false;
    default:
        format_unknown_code(spec.type, obj);
        return false;
    }
    // With 'n' the locale supplies the integer separators, so an explicit one would conflict. A
    // separator in the fraction is still accepted.
    if (spec.type == 'n' && spec.grouping != 0) {
        TalErr_Format(TalExc_ValueError, "Cannot specify '%c' with 'n'.", (int)spec.grouping);
        return false;
    }
    return true;
}

TalObject *format_float(TalObject *obj, double value, TalObject *spec_text) {
    FormatSpec spec;
    if (!format_parse(spec_text, obj, &spec) || !format_check_type(spec, obj, true)) {
        return NULL;
    }
    char code;
    int precision, flags;
    const char *suffix;
    if (!format_float_code(spec, &code, &precision, &flags, &suffix)) {
        return NULL;
    }
    if (spec.type == 0) {
        flags |= Tal_DTSF_ADD_DOT_0;
    }
    // Scaled before conversion so that the precision applies to the percentage: 0.256 with ".1%"
    // is converted as 25.6 and gives "25.6%".
    if (spec.type == '%') {
        value *= 100.0;
    }
    NumberText number;
    if (!format_number(value, code, precision, flags, spec.sign, suffix, &number)) {
        return NULL;
    }
    NumberStyle style = format_style(spec);
    Tal_ssize_t min_int_width = 0;
    // Zeros are added to the integer digits here, rather than by format_pad, so that separators
    // run through them. For "08.2f" and -3.14159 the sign takes 1 and ".14" takes 3, leaving 4 and
    // giving "-0003.14". The test looks at fill and align, not zero_flag, so "0=8.2f" behaves the
    // same.
    if (spec.fill == '0' && spec.align == '=' && spec.width > 0) {
        min_int_width = spec.width - (Tal_ssize_t)format_sign_width(number) - format_tail_width(number, style);
    }
    std::u32string body;
    format_write_number(number, style, min_int_width, body);
    // When the zeros were already written, the body has reached the width and nothing is added.
    // Infinity and nan skipped that step, so their fill is inserted here, after the sign:
    // "-0000inf" for "08".
    return format_pad(body, format_sign_width(number), spec, '>');
}

TalObject *format_complex(TalObject *obj, Tal_complex z, TalObject *spec_text) {
    FormatSpec spec;
    if (!format_parse(spec_text, obj, &spec) || !format_check_type(spec, obj, false)) {
        return NULL;
    }
    // Tested before the '=' alignment because a bare "05" sets both, and this message names what
    // was typed. "<05" keeps '<' and is caught only here.
    if (spec.zero_flag) {
        TalErr_SetString(TalExc_ValueError, "Zero padding is not allowed in complex format specifier");
        return NULL;
    }
    if (spec.align == '=') {
        TalErr_SetString(TalExc_ValueError, "'=' alignment flag is not allowed in complex format specifier");
        return NULL;
    }
    char code;
    int precision, flags;
    const char *suffix;
    if (!format_float_code(spec, &code, &precision, &flags, &suffix)) {
        return NULL;
    }
    bool plain = spec.type == 0;
    // Without a type, a real part of positive zero is left out together with the parentheses. The
    // signbit test keeps a real part of -0.0, which compares equal to 0.0.
    bool skip_real = plain && z.real == 0.0 && !std::signbit(z.real);
    NumberStyle style = format_style(spec);
    std::u32string body;
    if (plain && !skip_real) {
        body.push_back(U'(');
    }
    if (!skip_real) {
        NumberText re;
        if (!format_number(z.real, code, precision, flags, spec.sign, "", &re)) {
            return NULL;
        }
        format_write_number(re, style, 0, body);
    }
    NumberText im;
    // Behind a real part the imaginary part needs a sign to separate the two, so '+' is forced,
    // and a negative value brings its own '-'. Standing alone, it follows the sign option of the
    // specifier.
    if (!format_number(z.imag, code, precision, flags, skip_real ? spec.sign : '+', "j", &im)) {
        return NULL;
    }
    format_write_number(im, style, 0, body);
    if (plain && !skip_real) {
        body.push_back(U')');
    }
    // Padding applies to the whole text, parentheses included. The sign length can be 0 because
    // only '=' uses it, and that was refused above.
    return format_pad(body, 0, spec, '>');
}

}  // namespace

// An empty specifier gives the same text as str() and skips the parser. The string buffers used
// below can throw std::bad_alloc, which is turned into the runtime's own out-of-memory error here.
TalObject *_TalFloat_FormatSpec(TalObject *obj, double value, TalObject *spec) {
    if (TalUnicode_GET_LENGTH(spec) == 0) {
        return TalObject_Str(obj);
    }
    try {
        return format_float(obj, value, spec);
    } catch (const std::bad_alloc &) {
        return TalErr_NoMemory();
    }
}

// Follows the same pattern as the float entry point, with the stricter rules of format_complex for
// a specifier that is not empty.
TalObject *_TalComplex_FormatSpec(TalObject *obj, Tal_complex value, TalObject *spec) {
    if (TalUnicode_GET_LENGTH(spec) == 0) {
        return TalObject_Str(obj);
    }
    try {
        return format_complex(obj, value, spec);
    } catch (const std::bad_alloc &) {
        return TalErr_NoMemory();
    }
}
