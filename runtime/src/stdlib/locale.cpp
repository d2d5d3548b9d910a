/* The native locale module: setlocale, localeconv and the LC_* category
   constants of the C library, so that programs can switch the numeric
   and character-type locales that formatting reads. Built into
   libtalvo3.14 from runtime/src/stdlib. */
#include "Tal.h"
#include "stdlib/stdlib_module.h"

#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

namespace {

// One LC_* constant as scripts see it: the attribute name and the C library's number for it, which
// locale_exec adds to the module.
struct Category {
    const char *name;
    int value;
};

// Each entry is guarded because the set of LC_* macros differs between platforms; LC_MESSAGES, for
// one, comes from POSIX and not from ISO C. A category the platform lacks is simply absent from
// the module.
const Category kCategories[] = {
#ifdef LC_CTYPE
    {"LC_CTYPE", LC_CTYPE},
#endif
#ifdef LC_COLLATE
    {"LC_COLLATE", LC_COLLATE},
#endif
#ifdef LC_TIME
    {"LC_TIME", LC_TIME},
#endif
#ifdef LC_MONETARY
    {"LC_MONETARY", LC_MONETARY},
#endif
#ifdef LC_NUMERIC
    {"LC_NUMERIC", LC_NUMERIC},
#endif
#ifdef LC_MESSAGES
    {"LC_MESSAGES", LC_MESSAGES},
#endif
#ifdef LC_ALL
    {"LC_ALL", LC_ALL},
#endif
};

/* Each interpreter's instance has its own locale.Error. */
struct LocaleModuleState {
    // Filled in by locale_exec and raised by locale_setlocale when the C library refuses a locale.
    TalObject *error;
};

/* A text of the current locale's multibyte encoding as a str. */
TalObject *locale_text(const char *s) {
    // With a null destination mbstowcs only counts the wide characters, without the terminator.
    size_t n = mbstowcs(nullptr, s, 0);
    // A count of -1 means the bytes are not valid in the current encoding; Latin-1 gives every
    // byte a character, so the text still becomes a str.
    if (n == (size_t)-1) return TalUnicode_DecodeLatin1(s, (Tal_ssize_t)strlen(s), nullptr);
    // One element more than the count leaves room for the terminator that the second call writes.
    std::vector<wchar_t> buf(n + 1);
    mbstowcs(buf.data(), s, n + 1);
    return TalUnicode_FromWideChar(buf.data(), (Tal_ssize_t)n);
}

/* A C grouping string as a list: each group size, then 0 (repeat the last)
   or CHAR_MAX (no further grouping). */
TalObject *grouping_list(const char *g) {
    // The bytes "\3\3" give [3, 3, 0], and an empty string gives an empty list with no closing 0.
    TalObject *list = TalList_New(0);
    if (!list) return nullptr;
    for (; *g; g++) {
        TalObject *v = TalLong_FromLong((unsigned char)*g);
        if (!v || TalList_Append(list, v) < 0) {
            Tal_XDECREF(v);
            Tal_DECREF(list);
            return nullptr;
        }
        Tal_DECREF(v);
        // CHAR_MAX ends the grouping and has already been appended, so the list is returned
        // without the 0 that would mean repetition.
        if (*g == CHAR_MAX) return list;
    }
    if (TalList_GET_SIZE(list) > 0) {
        TalObject *zero = TalLong_FromLong(0);
        if (!zero || TalList_Append(list, zero) < 0) {
            Tal_XDECREF(zero);
            Tal_DECREF(list);
            return nullptr;
        }
        Tal_DECREF(zero);
    }
    return list;
}

TalObject *locale_setlocale(TalObject *module, TalObject *args) {
    int category;
    const char *name = nullptr;
    if (!TalArg_ParseTuple(args, "i|z:setlocale", &category, &name)) return nullptr;
    // A null name, from an omitted argument or None, only queries the category. Any other name
    // changes the locale of the whole process, not just of the calling interpreter.
    const char *result = setlocale(category, name);
    if (!result) {
        TalErr_SetString(_TalStdlib_State<LocaleModuleState>(module)->error, "unsupported locale setting");
        return nullptr;
    }
    // The result points into storage of the C library that a later setlocale call may overwrite,
    // so it is turned into a str at once.
    return TalUnicode_FromString(result);
}

int set_text(TalObject *dict, const char *key, const char *value) {
    TalObject *v = locale_text(value);
    if (!v) return -1;
    int r = TalDict_SetItemString(dict, key, v);
    // The local reference is dropped whether or not the insertion worked; r alone carries the
    // outcome.
    Tal_DECREF(v);
    return r;
}

int set_int(TalObject *dict, const char *key, char value) {
    // CHAR_MAX is lconv's mark for "not available" and must stay equal to the module's CHAR_MAX
    // constant. Where char is unsigned it is 255, which the signed char cast would turn into -1,
    // so it is tested first.
    TalObject *v = TalLong_FromLong(value == CHAR_MAX ? CHAR_MAX : (long)(signed char)value);
    if (!v) return -1;
    int r = TalDict_SetItemString(dict, key, v);
    Tal_DECREF(v);
    return r;
}

int set_grouping(TalObject *dict, const char *key, const char *g) {
    TalObject *v = grouping_list(g);
    if (!v) return -1;
    int r = TalDict_SetItemString(dict, key, v);
    Tal_DECREF(v);
    return r;
}

TalObject *locale_localeconv(TalObject *, TalObject *) {
    TalObject *d = TalDict_New();
    if (!d) return nullptr;
    // The structure belongs to the C library and can be overwritten by a later localeconv or
    // setlocale call, so its fields are converted right here and the pointer is not kept.
    const struct lconv *lc = localeconv();
    // The chain stops at the first failed insertion, with that call's exception still set; the
    // partly filled dict is then dropped below.
    bool ok =
        set_text(d, "decimal_point", lc->decimal_point) == 0 &&
        set_text(d, "thousands_sep", lc->thousands_sep) == 0 && set_grouping(d, "grouping", lc->grouping) == 0 &&
        set_text(d, "int_curr_symbol", lc->int_curr_symbol) == 0 &&
        set_text(d, "currency_symbol", lc->currency_symbol) == 0 &&
        set_text(d, "mon_decimal_point", lc->mon_decimal_point) == 0 &&
        set_text(d, "mon_thousands_sep", lc->mon_thousands_sep) == 0 &&
        set_grouping(d, "mon_grouping", lc->mon_grouping) == 0 &&
        set_text(d, "positive_sign", lc->positive_sign) == 0 &&
        set_text(d, "negative_sign", lc->negative_sign) == 0 &&
        set_int(d, "int_frac_digits", lc->int_frac_digits) == 0 &&
        set_int(d, "frac_digits", lc->frac_digits) == 0 && set_int(d, "p_cs_precedes", lc->p_cs_precedes) == 0 &&
        set_int(d, "p_sep_by_space", lc->p_sep_by_space) == 0 &&
        set_int(d, "n_cs_precedes", lc->n_cs_precedes) == 0 &&
        set_int(d, "n_sep_by_space", lc->n_sep_by_space) == 0 && set_int(d, "p_sign_posn", lc->p_sign_posn) == 0 &&
        set_int(d, "n_sign_posn", lc->n_sign_posn) == 0;
    if (!ok) {
        Tal_DECREF(d);
        return nullptr;
    }
    return d;
}

TalMethodDef locale_methods[] = {
    {"setlocale", locale_setlocale, METH_VARARGS,
     "setlocale(category, locale=None, /)\n--\n\nSet the locale of a category, or return the current one."},
    {"localeconv", locale_localeconv, METH_NOARGS,
     "localeconv($module, /)\n--\n\nThe numeric and monetary conventions of the current locale."},
    {nullptr, nullptr, 0, nullptr},
};

int locale_exec(TalObject *module) {
    if (TalModule_AddFunctions(module, locale_methods) < 0) return -1;
    for (const Category &c : kCategories)
        if (TalModule_AddIntConstant(module, c.name, c.value) < 0) return -1;
    if (TalModule_AddIntConstant(module, "CHAR_MAX", CHAR_MAX) < 0) return -1;
    // The class is stored in the module state as well as under the name Error, so locale_setlocale
    // raises the right class even if a script rebinds locale.Error.
    TalObject **error = &_TalStdlib_State<LocaleModuleState>(module)->error;
    *error = TalErr_NewException("locale.Error", TalExc_ValueError, nullptr);
    return *error == nullptr ? -1 : TalModule_AddObjectRef(module, "Error", *error);
}

TalModuleDef_Slot locale_slots[] = TAL_STDLIB_SLOTS(locale_exec);

// The state size reserves a LocaleModuleState for each module object, and the three callbacks at
// the end manage the exception reference held in it.
TalModuleDef locale_module = {
    TalModuleDef_HEAD_INIT,
    "locale",
    "The C library's locales: setlocale() switches a category, localeconv()\n"
    "gives the numeric and monetary conventions in force.",
    sizeof(LocaleModuleState),
    nullptr,
    locale_slots,
    _TalStdlib_StateTraverse,
    _TalStdlib_StateClear,
    _TalStdlib_StateFree,
};

}  // namespace

extern "C" TalObject *TalInit_locale(void) { return TalModuleDef_Init(&locale_module); }
