/* The chardb module: Unicode character properties (category, bidirectional
   class, combining class, mirroring, East Asian width, decomposition, the
   decimal, digit and numeric values), normalization (normalize.cpp) and
   character names (names.cpp), from the tables that runtime/tools/ucdgen
   writes into runtime/src/chardb_*.h. No module state. The view type
   chardb.UCD shares the module's method table; its one instance,
   ucd_3_2_0, answers as the database of Unicode 3.2.0 did by applying a
   table of changes on top of the current data. Built by
   Modules/cmake/chardb.cmake; argument parsers in clinic/chardbmodule.cpp.h
   (talvo_clinic). */
#include "chardb.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

using chardb::change_of;
using chardb::unassigned_in_view;

/*[parser declaration]
module chardb
class chardb.UCD "TalObject *" ""
[end of parser declaration]*/

#include "clinic/chardbmodule.cpp.h"

namespace {

constexpr uint8_t kUnchanged = 255;

TalObject *no_value(TalObject *default_value, const char *message) {
    if (default_value != nullptr) return Tal_NewRef(default_value);
    TalErr_SetString(TalExc_ValueError, message);
    return nullptr;
}

}  // namespace

/*[parser declaration]
chardb.UCD.decimal
    chr: int(accept={str})
    default: object = NULL
    /

Converts a Unicode character into its equivalent decimal value.

Gives the decimal value of chr as an int. Without one, gives default
when it is given and raises ValueError otherwise.
[end of parser declaration]*/
static TalObject *chardb_UCD_decimal_impl(TalObject *self, int chr, TalObject *default_value) {
    Tal_UCS4 c = (Tal_UCS4)chr;
    const ucd::ChangeRecord *change = change_of(self, c);
    if (unassigned_in_view(change)) return no_value(default_value, "not a decimal");
    int value =
        change != nullptr && change->decimal != kUnchanged ? change->decimal : _TalUnicode_ToDecimalDigit(c);
    if (value < 0) return no_value(default_value, "not a decimal");
    return TalLong_FromLong(value);
}

/*[parser declaration]
chardb.UCD.digit
    chr: int(accept={str})
    default: object = NULL
    /

Converts a Unicode character into its equivalent digit value.

Gives the digit value of chr as an int. Without one, gives default
when it is given and raises ValueError otherwise.
[end of parser declaration]*/
static TalObject *chardb_UCD_digit_impl(TalObject *, int chr, TalObject *default_value) {
    /* The 3.2.0 view keeps the current digit values. */
    int value = _TalUnicode_ToDigit((Tal_UCS4)chr);
    if (value < 0) return no_value(default_value, "not a digit");
    return TalLong_FromLong(value);
}

/*[parser declaration]
chardb.UCD.numeric
    chr: int(accept={str})
    default: object = NULL
    /

Converts a Unicode character into its equivalent numeric value.

Gives the numeric value of chr as a float. Without one, gives default
when it is given and raises ValueError otherwise.
[end of parser declaration]*/
static TalObject *chardb_UCD_numeric_impl(TalObject *self, int chr, TalObject *default_value) {
    Tal_UCS4 c = (Tal_UCS4)chr;
    const ucd::ChangeRecord *change = change_of(self, c);
    if (unassigned_in_view(change)) return no_value(default_value, "not a numeric character");
    if (change != nullptr && change->decimal != kUnchanged) return TalFloat_FromDouble(change->decimal);
    double value = _TalUnicode_ToNumeric(c);
    if (value == -1.0) return no_value(default_value, "not a numeric character");
    return TalFloat_FromDouble(value);
}

/*[parser declaration]
chardb.UCD.category
    chr: int(accept={str})
    /

Returns the general category assigned to the character chr as string.
[end of parser declaration]*/
static TalObject *chardb_UCD_category_impl(TalObject *self, int chr) {
    Tal_UCS4 c = (Tal_UCS4)chr;
    int index = ucd::record_of(c).category;
    const ucd::ChangeRecord *change = change_of(self, c);
    if (change != nullptr && change->category != kUnchanged) index = change->category;
    return TalUnicode_FromString(ucd::category_names[index]);
}

/*[parser declaration]
chardb.UCD.bidirectional
    chr: int(accept={str})
    /

Returns the bidirectional class assigned to the character chr as string.

Gives an empty string when chr has none.
[end of parser declaration]*/
static TalObject *chardb_UCD_bidirectional_impl(TalObject *self, int chr) {
    Tal_UCS4 c = (Tal_UCS4)chr;
    int index = ucd::record_of(c).bidirectional;
    const ucd::ChangeRecord *change = change_of(self, c);
    if (unassigned_in_view(change)) {
        index = 0;
    } else if (change != nullptr && change->bidirectional != kUnchanged) {
        index = change->bidirectional;
    }
    return TalUnicode_FromString(ucd::bidirectional_names[index]);
}

/*[parser declaration]
chardb.UCD.combining
    chr: int(accept={str})
    /

Returns the canonical combining class assigned to the character chr as integer.

Returns 0 if no combining class is defined.
[end of parser declaration]*/
static TalObject *chardb_UCD_combining_impl(TalObject *self, int chr) {
    Tal_UCS4 c = (Tal_UCS4)chr;
    if (unassigned_in_view(change_of(self, c))) return TalLong_FromLong(0);
    return TalLong_FromLong(ucd::record_of(c).combining);
}

/*[parser declaration]
chardb.UCD.mirrored
    chr: int(accept={str})
    /

Returns the mirrored property assigned to the character chr as integer.

Gives 1 when chr is a "mirrored" character in bidirectional text,
else 0.
[end of parser declaration]*/
static TalObject *chardb_UCD_mirrored_impl(TalObject *self, int chr) {
    Tal_UCS4 c = (Tal_UCS4)chr;
    const ucd::ChangeRecord *change = change_of(self, c);
    if (unassigned_in_view(change)) return TalLong_FromLong(0);
    if (change != nullptr && change->mirrored != kUnchanged) return TalLong_FromLong(change->mirrored);
    return TalLong_FromLong(ucd::record_of(c).mirrored);
}

/*[parser declaration]
chardb.UCD.east_asian_width
    chr: int(accept={str})
    /

Returns the east asian width assigned to the character chr as string.
[end of parser declaration]*/
static TalObject *chardb_UCD_east_asian_width_impl(TalObject *self, int chr) {
    Tal_UCS4 c = (Tal_UCS4)chr;
    int index = ucd::record_of(c).east_asian_width;
    const ucd::ChangeRecord *change = change_of(self, c);
    if (unassigned_in_view(change)) {
        index = 0;
    } else if (change != nullptr && change->east_asian_width != kUnchanged) {
        index = change->east_asian_width;
    }
    return TalUnicode_FromString(ucd::east_asian_width_names[index]);
}

/*[parser declaration]
chardb.UCD.decomposition
    chr: int(accept={str})
    /

Returns the character decomposition mapping assigned to the character chr as string.

Gives an empty string when chr has no decomposition mapping.
[end of parser declaration]*/
static TalObject *chardb_UCD_decomposition_impl(TalObject *self, int chr) {
    Tal_UCS4 c = (Tal_UCS4)chr;
    if (unassigned_in_view(change_of(self, c))) return TalUnicode_FromString("");
    int prefix = 0;
    const uint32_t *points = nullptr;
    int count = ucd::decomposition(c, &prefix, &points);
    if (count == 0) return TalUnicode_FromString("");
    /* The longest mapping has 18 code points of at most six digits. */
    char text[256];
    size_t used = (size_t)std::snprintf(text, sizeof text, "%s", ucd::decomposition_prefixes[prefix]);
    for (int k = 0; k < count && used < sizeof text; k++) {
        used +=
            (size_t)std::snprintf(text + used, sizeof text - used, used ? " %04X" : "%04X", (unsigned)points[k]);
    }
    return TalUnicode_FromString(text);
}

/*[parser declaration]
chardb.UCD.name
    chr: int(accept={str})
    default: object = NULL
    /

Returns the name assigned to the character chr as a string.

Without a name, gives default when it is given and raises ValueError
otherwise.
[end of parser declaration]*/
static TalObject *chardb_UCD_name_impl(TalObject *self, int chr, TalObject *default_value) {
    return chardb::character_name(self, (Tal_UCS4)chr, default_value);
}

/*[parser declaration]
chardb.UCD.lookup
    name: str(accept={str, robuffer}, zeroes=True)
    /

Look up character by name.

Gives the character that has the given name (from the module, also
the text of a named sequence); raises KeyError when none has it.
[end of parser declaration]*/
static TalObject *chardb_UCD_lookup_impl(TalObject *self, const char *name, Tal_ssize_t name_length) {
    return chardb::lookup(self, name, name_length);
}

/*[parser declaration]
chardb.UCD.is_normalized
    form: unicode
    unistr: unicode
    /

Return whether the Unicode string unistr is in the normal form 'form'.

Valid values for form are 'NFC', 'NFKC', 'NFD', and 'NFKD'.
[end of parser declaration]*/
static TalObject *chardb_UCD_is_normalized_impl(TalObject *self, TalObject *form, TalObject *unistr) {
    return chardb::is_normalized(self, form, unistr);
}

/*[parser declaration]
chardb.UCD.normalize
    form: unicode
    unistr: unicode
    /

Return the normal form 'form' for the Unicode string unistr.

Valid values for form are 'NFC', 'NFKC', 'NFD', and 'NFKD'.
[end of parser declaration]*/
static TalObject *chardb_UCD_normalize_impl(TalObject *self, TalObject *form, TalObject *unistr) {
    return chardb::normalize(self, form, unistr);
}

namespace {

// clang-format off
TalMethodDef chardb_methods[] = {
    CHARDB_UCD_DECIMAL_METHODDEF
    CHARDB_UCD_DIGIT_METHODDEF
    CHARDB_UCD_NUMERIC_METHODDEF
    CHARDB_UCD_CATEGORY_METHODDEF
    CHARDB_UCD_BIDIRECTIONAL_METHODDEF
    CHARDB_UCD_COMBINING_METHODDEF
    CHARDB_UCD_MIRRORED_METHODDEF
    CHARDB_UCD_EAST_ASIAN_WIDTH_METHODDEF
    CHARDB_UCD_DECOMPOSITION_METHODDEF
    CHARDB_UCD_NAME_METHODDEF
    CHARDB_UCD_LOOKUP_METHODDEF
    CHARDB_UCD_IS_NORMALIZED_METHODDEF
    CHARDB_UCD_NORMALIZE_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

/* ---- the view type -------------------------------------------------- */

void ucd_dealloc(TalObject *self) {
    TalTypeObject *type = Tal_TYPE(self);
    TalObject_GC_UnTrack(self);
    TalObject_GC_Del(self);
    Tal_DECREF(type);
}

int ucd_traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(Tal_TYPE(self));
    return 0;
}

TalMemberDef ucd_members[] = {
    {"unidata_version", Tal_T_STRING, offsetof(chardb::UcdView, unidata_version), Tal_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

TalType_Slot ucd_slots[] = {
    {Tal_tp_dealloc, reinterpret_cast<void *>(ucd_dealloc)},
    {Tal_tp_traverse, reinterpret_cast<void *>(ucd_traverse)},
    {Tal_tp_getattro, reinterpret_cast<void *>(TalObject_GenericGetAttr)},
    {Tal_tp_methods, chardb_methods},
    {Tal_tp_members, ucd_members},
    {0, nullptr},
};

TalType_Spec ucd_spec = {
    "chardb.UCD",
    sizeof(chardb::UcdView),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE | Tal_TPFLAGS_DISALLOW_INSTANTIATION,
    ucd_slots,
};

const ucd::ChangeRecord &change_record_3_2_0(uint32_t code) { return ucd::change_record_of(code); }

int chardb_exec(TalObject *module) {
    if (TalModule_AddStringConstant(module, "unidata_version", ucd::version) < 0) return -1;
    TalObject *type = TalType_FromSpec(&ucd_spec);
    if (type == nullptr) return -1;
    if (TalModule_AddType(module, (TalTypeObject *)type) < 0) {
        Tal_DECREF(type);
        return -1;
    }
    auto *view = (chardb::UcdView *)_TalObject_GC_New((TalTypeObject *)type);
    Tal_DECREF(type);
    if (view != nullptr) {
        view->unidata_version = "3.2.0";
        view->get_change_record = change_record_3_2_0;
        view->normalization_fix = ucd::normalization_fix_3_2_0;
        TalObject_GC_Track(view);
    }
    if (TalModule_Add(module, "ucd_3_2_0", (TalObject *)view) < 0) return -1;
    return TalModule_Add(module, "_ucnhash_CAPI", chardb::make_name_capsule());
}

TalModuleDef_Slot chardb_slots[] = {
    {Tal_mod_exec, reinterpret_cast<void *>(chardb_exec)},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

TalModuleDef chardb_module = {
    TalModuleDef_HEAD_INIT,
    "chardb",
    "Access to the Unicode Character Database, which defines the properties\n"
    "of every Unicode character: general category, bidirectional class,\n"
    "combining class, mirroring, East Asian width, decomposition, numeric\n"
    "values and names, with normalization. The data comes from the\n"
    "database's main character data file, version 16.0.0, and the values\n"
    "use the names and symbols of that file's format, version 16.0.0.",
    0,
    chardb_methods,
    chardb_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

TAL_MODINIT_FUNC TalInit_chardb(void) { return TalModuleDef_Init(&chardb_module); }
