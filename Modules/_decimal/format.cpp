/* _decimal: Decimal.__format__. The layer's format parser and formatter
   do the work; around them this file handles a NUL fill, the override
   dict of the locale values, multibyte locale texts, the deprecated type
   "N", and hands every specification the layer refuses to the plain
   Decimal of _taldecimal. */
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "decimal_methods.h"

namespace decimal {

namespace {

/* Stands in for a NUL fill while the layer works: never valid UTF-8. */
constexpr char kNulFill = '\xff';

/* Everything a format call holds, released on every path. */
struct FormatHold {
    char *spec_copy = nullptr;
    TalObject *dot = nullptr, *sep = nullptr, *grouping = nullptr;
    char *text = nullptr;
    ~FormatHold() {
        TalMem_Free(spec_copy);
        Tal_XDECREF(dot);
        Tal_XDECREF(sep);
        Tal_XDECREF(grouping);
        if (text) mpd_free(text);
    }
};

TalObject *fallback_format(DecimalState *st, TalObject *self, TalObject *fmtarg, TalObject *context) {
    if (!st->fallback_decimal_class) {
        st->fallback_decimal_class = TalImport_ImportModuleAttrString("_taldecimal", "Decimal");
        if (!st->fallback_decimal_class) return nullptr;
    }
    TalObject *s = decimal_str(self);
    if (!s) return nullptr;
    TalObject *plain = TalObject_CallOneArg(st->fallback_decimal_class, s);
    Tal_DECREF(s);
    if (!plain) return nullptr;
    TalObject *r = TalObject_CallMethod(plain, "__format__", "(OO)", fmtarg, context);
    Tal_DECREF(plain);
    if (!r && TalErr_ExceptionMatches(TalExc_ValueError)) {
        TalErr_Clear();
        TalErr_SetString(TalExc_ValueError, "invalid format string");
    }
    return r;
}

/* Replaces *field by the UTF-8 bytes of dict[key] when present. */
int override_field(TalObject *dict, const char *key, TalObject **hold, const char **field) {
    TalObject *k = TalUnicode_FromString(key);
    if (!k) return -1;
    TalObject *v = TalDict_GetItemWithError(dict, k);
    Tal_DECREF(k);
    if (!v) return TalErr_Occurred() ? -1 : 0;
    *hold = TalUnicode_AsUTF8String(v);
    if (!*hold) return -1;
    *field = TalBytes_AS_STRING(*hold);
    return 0;
}

/* A locale text of more than one byte, or one non-ASCII byte, is the
   locale's multibyte encoding of one character: convert it to UTF-8. */
int locale_text_to_utf8(TalObject **hold, const char **field) {
    const char *s = *field;
    size_t n = strlen(s);
    if (n == 0 || (n == 1 && !((unsigned char)s[0] & 0x80))) return 0;
    wchar_t buf[2];
    if (mbstowcs(buf, s, 2) != 1) {
        TalErr_SetString(TalExc_ValueError,
                         "invalid decimal point or unsupported combination of LC_CTYPE and LC_NUMERIC");
        return -1;
    }
    TalObject *u = TalUnicode_FromWideChar(buf, 1);
    if (!u) return -1;
    *hold = TalUnicode_AsUTF8String(u);
    Tal_DECREF(u);
    if (!*hold) return -1;
    *field = TalBytes_AS_STRING(*hold);
    return 0;
}

}  // namespace

TalObject *dec_format(TalObject *self, TalObject *args) {
    DecimalState *st = state_of_type(Tal_TYPE(self));
    if (!st) return nullptr;
    TalObject *context = active_context(st);
    if (!context) return nullptr;
    TalObject *fmtarg, *override = nullptr;
    if (!TalArg_ParseTuple(args, "O|O", &fmtarg, &override)) return nullptr;
    if (!TalUnicode_Check(fmtarg)) {
        TalErr_SetString(TalExc_TypeError, "format arg must be str");
        return nullptr;
    }
    Tal_ssize_t size;
    const char *fmt = TalUnicode_AsUTF8AndSize(fmtarg, &size);
    if (!fmt) return nullptr;
    if (size > 0 && fmt[size - 1] == 'N') {
        if (TalErr_WarnEx(TalExc_DeprecationWarning, "Format specifier 'N' is deprecated", 1) < 0) return nullptr;
    }
    FormatHold hold;
    bool nul_fill = size > 0 && fmt[0] == '\0';
    if (nul_fill) {
        hold.spec_copy = static_cast<char *>(TalMem_Malloc((size_t)size + 1));
        if (!hold.spec_copy) {
            TalErr_NoMemory();
            return nullptr;
        }
        memcpy(hold.spec_copy, fmt, (size_t)size + 1);
        hold.spec_copy[0] = '_';
        fmt = hold.spec_copy;
    }
    mpd_spec_t spec;
    /* an embedded NUL other than the fill cannot be read by the parser */
    if ((Tal_ssize_t)strlen(fmt) != size || !mpd_parse_fmt_str(&spec, fmt, as_ctx(context)->capitals))
        return fallback_format(st, self, fmtarg, context);
    if (nul_fill) {
        spec.fill[0] = kNulFill;
        spec.fill[1] = '\0';
    }
    if (override) {
        if (!TalDict_Check(override)) {
            TalErr_SetString(TalExc_TypeError, "optional argument must be a dict");
            return nullptr;
        }
        if (override_field(override, "decimal_point", &hold.dot, &spec.dot) < 0 ||
            override_field(override, "thousands_sep", &hold.sep, &spec.sep) < 0 ||
            override_field(override, "grouping", &hold.grouping, &spec.grouping) < 0)
            return nullptr;
        if (mpd_validate_lconv(&spec) < 0) {
            TalErr_SetString(TalExc_ValueError, "invalid override dict");
            return nullptr;
        }
    } else {
        if (locale_text_to_utf8(&hold.dot, &spec.dot) < 0 || locale_text_to_utf8(&hold.sep, &spec.sep) < 0)
            return nullptr;
    }
    uint32_t status = 0;
    hold.text = mpd_qformat_spec(MPD(self), &spec, CTX(context), &status);
    if (!hold.text) {
        if (status & MPD_Malloc_error)
            TalErr_NoMemory();
        else
            TalErr_SetString(TalExc_ValueError, "format specification exceeds internal limits of _decimal");
        return nullptr;
    }
    size_t n = strlen(hold.text);
    if (nul_fill)
        for (size_t i = 0; i < n; i++)
            if (hold.text[i] == kNulFill) hold.text[i] = '\0';
    return TalUnicode_DecodeUTF8(hold.text, (Tal_ssize_t)n, "strict");
}

}  // namespace decimal
