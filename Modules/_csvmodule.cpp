/* _csv: the native core of the csv package.

   Three heap types bound to the module: Dialect (an immutable record of
   formatting parameters, validated once at construction), reader (a
   per-character state machine over lines taken from any iterable) and
   writer (a two-pass field quoter that hands each finished record to a
   file's write method). The module state holds the types, the error
   class, the registry of named dialects and the field size limit. Built by
   Modules/cmake/_csv.cmake; argument parsers of the keyword functions are
   generated into clinic/_csvmodule.cpp.h. */
#include "Tal.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace {

/* A code point no character can take: an unset optional character. */
constexpr Tal_UCS4 kNotSet = 0xFFFFFFFFu;
/* Fed to the reader's machine after the last character of every line. */
constexpr Tal_UCS4 kLineEnd = 0xFFFFFFFEu;

// Ceiling that csv_exec installs, 131072 characters, counted after quotes and escapes have been
// resolved.
constexpr Tal_ssize_t kDefaultFieldLimit = 128 * 1024;
// Buffer sizes are counted in Tal_UCS4 units, not bytes. The field buffer starts here and doubles,
// while the record buffer grows by whole steps of kRecordBufStep.
constexpr Tal_ssize_t kFieldBufStart = 4096;
constexpr Tal_ssize_t kRecordBufStep = 32768;

// These values are stored as a plain int in DialectObject::quoting and exported as module
// constants, so renumbering one changes what callers pass in. Under QUOTE_STRINGS and
// QUOTE_NOTNULL an empty field without quotes means None, while a quoted empty field means an
// empty string.
enum QuoteStyle { QUOTE_MINIMAL, QUOTE_ALL, QUOTE_NONNUMERIC, QUOTE_NONE, QUOTE_STRINGS, QUOTE_NOTNULL };

struct QuoteStyleName {
    const char *name;
    QuoteStyle style;
};

/* The published constants; the table also drives validation of `quoting`. */
const QuoteStyleName kQuoteStyles[] = {
    {"QUOTE_MINIMAL", QUOTE_MINIMAL}, {"QUOTE_ALL", QUOTE_ALL},         {"QUOTE_NONNUMERIC", QUOTE_NONNUMERIC},
    {"QUOTE_NONE", QUOTE_NONE},       {"QUOTE_STRINGS", QUOTE_STRINGS}, {"QUOTE_NOTNULL", QUOTE_NOTNULL},
};

// One instance per module object. The object pointers are owned references that csv_exec fills one
// after another and csv_clear drops. If csv_exec fails half way, the later ones are still NULL,
// which Tal_CLEAR accepts.
struct CsvState {
    TalObject *error_class;
    // Maps a name to a finished Dialect instance. The same dict is exported as `_dialects`, so a
    // change made through that attribute is seen by the lookups here.
    TalObject *registry;
    TalObject *dialect_class;
    TalObject *reader_class;
    TalObject *writer_class;
    // Read again for every stored character, so a new limit applies at once to readers that
    // already exist.
    Tal_ssize_t max_field_len;
    TalObject *write_name;
};

// Filled while dialect_new runs and only read afterwards. Several readers, writers and registry
// entries can hold the same instance, so code that changed a setting later would affect all of
// them.
struct DialectObject {
    TalObject_HEAD
    char doublequote;
    char skipinitialspace;
    char strict;
    // After validation this is one of the QuoteStyle values, and any value but QUOTE_NONE
    // guarantees that quotechar is set. The writer relies on that when it puts quotes around a
    // field.
    int quoting;
    Tal_UCS4 delimiter;
    Tal_UCS4 quotechar;
    Tal_UCS4 escapechar;
    // Owned str, possibly empty. Only the writer emits it; the reader ends records at '\r' or '\n'
    // whatever this holds.
    TalObject *lineterminator;
};

// State of the reader between two characters. RECORD_START is the only one that ends the loop in
// reader_iternext, so any other state left at the end of a line makes the record continue on the
// next line.
enum ParseState {
    RECORD_START,
    FIELD_START,
    ESCAPE,
    UNQUOTED,
    QUOTED,
    QUOTED_ESCAPE,
    // A quote was seen inside a quoted field. It may close the field or be the first half of a
    // doubled quote, and the next character decides.
    QUOTED_QUOTE,
    LINE_END,
    // An escaped line break was just stored. The line-end mark that normally follows it must not
    // close the record.
    ESCAPED_LINE_END,
};

// record, field_buf, field_used, bare_field and parse_state describe the record in progress, and
// reader_iternext resets all but the buffer. The buffer keeps its capacity from one record to the
// next.
struct ReaderObject {
    TalObject_HEAD
    TalObject *lines;
    TalObject *dialect;
    // List being filled, owned here until reader_iternext hands it to the caller and leaves NULL
    // behind.
    TalObject *record;
    int parse_state;
    Tal_UCS4 *field_buf;
    Tal_ssize_t field_cap;
    Tal_ssize_t field_used;
    // 1 when the current field began without a quote. It decides the conversions in
    // reader_finish_field: under QUOTE_NONNUMERIC a bare 12 becomes 12.0, while "12" in quotes
    // stays text.
    char bare_field;
    // Counts lines taken from the iterator, not records: a record whose quoted field spans three
    // lines adds 3.
    unsigned long long line_num;
};

// rec_buf holds the row being built, of which the first rec_used characters are valid.
// writer_writerow zeroes rec_used and field_count before each row, so the remains of a failed row
// are not carried into the next one.
struct WriterObject {
    TalObject_HEAD
    TalObject *write_method;
    TalObject *dialect;
    Tal_UCS4 *rec_buf;
    Tal_ssize_t rec_cap;
    Tal_ssize_t rec_used;
    int field_count;
    // Own reference to the module's error class, which lets the row functions raise it without
    // looking up the module state.
    TalObject *error_class;
};

// Declared ahead of its definition at the end because csv_state_of_type needs its address, while
// the definition needs the method and slot tables that come later.
extern TalModuleDef csv_module;

CsvState *csv_state(TalObject *module) { return static_cast<CsvState *>(TalModule_GetState(module)); }

/* The module state reached through one of the module's types; NULL with
   SystemError naming `where` when the module is gone. */
CsvState *csv_state_of_type(TalTypeObject *type, const char *where) {
    TalObject *module = TalType_GetModuleByDef(type, &csv_module);
    CsvState *state = module != nullptr ? csv_state(module) : nullptr;
    if (state == nullptr) {
        // Drops whatever error the lookup left, so the caller sees only the SystemError.
        TalErr_Clear();
        TalErr_Format(TalExc_SystemError, "%s: No _csv module state found", where);
    }
    return state;
}

bool csv_is_line_break(Tal_UCS4 c) { return c == '\r' || c == '\n'; }

/* A dialect's own text of an optional character: None when not set. */
TalObject *csv_char_or_none(Tal_UCS4 c) {
    if (c == kNotSet) {
        return Tal_NewRef(Tal_None);
    }
    return TalUnicode_FromOrdinal((int)c);
}

/* ---------------------------------------------------------------- Dialect */

int csv_set_bool(TalObject *src, char *target, bool dflt) {
    // Absent means the default; otherwise any object is accepted and judged by its truth value. It
    // fails only when that truth test raises.
    if (src == nullptr) {
        *target = dflt;
        return 0;
    }
    int truth = TalObject_IsTrue(src);
    if (truth < 0) {
        return -1;
    }
    *target = (char)truth;
    return 0;
}

int csv_set_int(const char *name, TalObject *src, int *target, int dflt) {
    if (src == nullptr) {
        *target = dflt;
        return 0;
    }
    // Exact type check: subclasses of int are refused, which includes True and False.
    if (!TalLong_CheckExact(src)) {
        TalErr_Format(TalExc_TypeError, "\"%s\" must be an integer, not %T", name, src);
        return -1;
    }
    int value = TalLong_AsInt(src);
    // -1 is both a legal result and the error mark, so the pending error tells them apart. A plain
    // -1 gets through here and is refused later as a bad quoting value.
    if (value == -1 && TalErr_Occurred()) {
        return -1;
    }
    *target = value;
    return 0;
}

// Unlike csv_set_char_or_none this refuses None. It is used for the delimiter, which therefore
// holds a real character in every finished dialect.
int csv_set_char(const char *name, TalObject *src, Tal_UCS4 *target, Tal_UCS4 dflt) {
    if (src == nullptr) {
        *target = dflt;
        return 0;
    }
    if (!TalUnicode_Check(src)) {
        TalErr_Format(TalExc_TypeError, "\"%s\" must be a unicode character, not %T", name, src);
        return -1;
    }
    Tal_ssize_t len = TalUnicode_GetLength(src);
    if (len != 1) {
        TalErr_Format(TalExc_TypeError, "\"%s\" must be a unicode character, not a string of length %zd", name,
                      len);
        return -1;
    }
    *target = TalUnicode_READ_CHAR(src, 0);
    return 0;
}

int csv_set_char_or_none(const char *name, TalObject *src, Tal_UCS4 *target, Tal_UCS4 dflt) {
    if (src == nullptr) {
        *target = dflt;
        return 0;
    }
    // None and absent differ. For quotechar, an absent argument gives '"', while None stores
    // kNotSet and leaves the dialect without a quote character.
    if (src == Tal_None) {
        *target = kNotSet;
        return 0;
    }
    if (!TalUnicode_Check(src)) {
        TalErr_Format(TalExc_TypeError, "\"%s\" must be a unicode character or None, not %T", name, src);
        return -1;
    }
    Tal_ssize_t len = TalUnicode_GetLength(src);
    if (len != 1) {
        TalErr_Format(TalExc_TypeError, "\"%s\" must be a unicode character or None, not a string of length %zd",
                      name, len);
        return -1;
    }
    *target = TalUnicode_READ_CHAR(src, 0);
    return 0;
}

// On success *target owns one reference. The caller must have set it to NULL or a valid object
// beforehand, because the old value is released when a new one is stored.
int csv_set_str(const char *name, TalObject *src, TalObject **target, const char *dflt) {
    if (src == nullptr) {
        *target = TalUnicode_FromString(dflt);
        return *target != nullptr ? 0 : -1;
    }
    if (!TalUnicode_Check(src)) {
        TalErr_Format(TalExc_TypeError, "\"%s\" must be a string, not %T", name, src);
        return -1;
    }
    Tal_XSETREF(*target, Tal_NewRef(src));
    return 0;
}

/* 1 when `c` occurs in `text`, 0 when not, -1 on error. */
int csv_text_has(TalObject *text, Tal_UCS4 c) {
    if (c == kNotSet) {
        return 0;
    }
    // The search gives -2 on error, -1 when absent and an index otherwise. In "\r\n", '\n' is
    // found at 1 and yields 1, while ',' gives -1 and yields 0.
    Tal_ssize_t at = TalUnicode_FindChar(text, c, 0, TalUnicode_GetLength(text), 1);
    return at == -2 ? -1 : at >= 0;
}

/* The character rules shared by delimiter, escapechar and quotechar. */
int csv_check_char(DialectObject *d, const char *name, Tal_UCS4 c, bool refuse_space) {
    if (c == kNotSet) {
        return 0;
    }
    // The reader takes a line break as the end of a record, and with skipinitialspace it drops
    // spaces at the start of a field, so neither could do its job as a special character. The
    // delimiter is checked with refuse_space false; writer_quote_field handles the trouble a space
    // delimiter brings.
    if (csv_is_line_break(c) || (refuse_space && c == ' ')) {
        TalErr_Format(TalExc_ValueError, "bad %s value", name);
        return -1;
    }
    // A character shared with the terminator would be ambiguous in the output. With lineterminator
    // "|\n" and delimiter '|', the end of a record would look like one more delimiter.
    int found = csv_text_has(d->lineterminator, c);
    if (found != 0) {
        if (found > 0) {
            TalErr_Format(TalExc_ValueError, "bad %s or lineterminator value", name);
        }
        return -1;
    }
    return 0;
}

// Must run after all settings are stored, since it compares them with each other. It can also
// change one: quoting may be switched to QUOTE_NONE.
int csv_validate_dialect(DialectObject *d, bool quotechar_none, bool quoting_given) {
    bool known = false;
    for (const QuoteStyleName &entry : kQuoteStyles) {
        known |= d->quoting == entry.style;
    }
    if (!known) {
        TalErr_SetString(TalExc_TypeError, "bad \"quoting\" value");
        return -1;
    }
    // quotechar=None alone is taken as a wish for no quoting, instead of clashing with the default
    // QUOTE_MINIMAL. When quoting was given as well, by keyword or by the base dialect, and is not
    // QUOTE_NONE, the call fails below.
    if (quotechar_none && !quoting_given) {
        d->quoting = QUOTE_NONE;
    } else if (d->quoting != QUOTE_NONE && d->quotechar == kNotSet) {
        TalErr_SetString(TalExc_TypeError, "quotechar must be set if quoting enabled");
        return -1;
    }
    if (csv_check_char(d, "delimiter", d->delimiter, false) < 0 ||
        csv_check_char(d, "escapechar", d->escapechar, d->skipinitialspace) < 0 ||
        csv_check_char(d, "quotechar", d->quotechar, d->skipinitialspace) < 0) {
        return -1;
    }
    const char *first = nullptr;
    const char *second = nullptr;
    // The delimiter is set at this point, so it cannot match an unset character. escapechar and
    // quotechar may both be kNotSet, which is no conflict, hence the extra test in the last
    // branch.
    if (d->delimiter == d->escapechar) {
        first = "delimiter", second = "escapechar";
    } else if (d->delimiter == d->quotechar) {
        first = "delimiter", second = "quotechar";
    } else if (d->escapechar != kNotSet && d->escapechar == d->quotechar) {
        first = "escapechar", second = "quotechar";
    }
    if (first != nullptr) {
        TalErr_Format(TalExc_ValueError, "bad %s or %s value", first, second);
        return -1;
    }
    return 0;
}

/* The eight settings, in the order they are read from a base dialect. */
struct DialectArgs {
    // nullptr means not given. Argument parsing stores borrowed references here, and
    // csv_fill_from_base turns them into owned ones.
    TalObject *delimiter = nullptr;
    TalObject *doublequote = nullptr;
    TalObject *escapechar = nullptr;
    TalObject *lineterminator = nullptr;
    TalObject *quotechar = nullptr;
    TalObject *quoting = nullptr;
    TalObject *skipinitialspace = nullptr;
    TalObject *strict = nullptr;

    // The entries point into this same object, so the struct must be passed by reference: a copy's
    // slots would still refer to the original. The order has to match kDialectAttrNames.
    TalObject **slots[8] = {&delimiter, &doublequote, &escapechar,       &lineterminator,
                            &quotechar, &quoting,     &skipinitialspace, &strict};
};

// Entry i names the attribute read into slots[i].
const char *const kDialectAttrNames[8] = {"delimiter", "doublequote", "escapechar",       "lineterminator",
                                          "quotechar", "quoting",     "skipinitialspace", "strict"};

/* Fills every setting not given from the attributes of `base`; a failing
   read counts as not given. The settings hold new references afterwards. */
void csv_fill_from_base(DialectArgs &args, TalObject *base) {
    for (int i = 0; i < 8; i++) {
        TalObject **slot = args.slots[i];
        if (*slot != nullptr) {
            // Argument parsing handed this one over without a reference of its own. Taking one
            // makes every filled slot owned, so csv_release_args can treat them all alike.
            Tal_INCREF(*slot);
            continue;
        }
        // The base may be any object. A class that defines only `delimiter` supplies that one, and
        // the remaining slots stay nullptr and later receive their defaults.
        if (base != nullptr) {
            *slot = TalObject_GetAttrString(base, kDialectAttrNames[i]);
            if (*slot == nullptr) {
                TalErr_Clear();
            }
        }
    }
}

// To be called once, and only after csv_fill_from_base. Before that the slots are borrowed, and
// releasing them would take references away from the caller's arguments.
void csv_release_args(DialectArgs &args) {
    for (TalObject **slot : args.slots) {
        Tal_XDECREF(*slot);
    }
}

// Converts the merged settings in turn and stops at the first failure. The half-filled object is
// then released by dialect_new. With nothing given, the result is ',' as delimiter, '"' as quote,
// "\r\n" as terminator and QUOTE_MINIMAL.
int csv_fill_dialect(DialectObject *self, DialectArgs &a) {
    if (csv_set_char("delimiter", a.delimiter, &self->delimiter, ',') < 0 ||
        csv_set_bool(a.doublequote, &self->doublequote, true) < 0 ||
        csv_set_char_or_none("escapechar", a.escapechar, &self->escapechar, kNotSet) < 0 ||
        csv_set_str("lineterminator", a.lineterminator, &self->lineterminator, "\r\n") < 0 ||
        csv_set_char_or_none("quotechar", a.quotechar, &self->quotechar, '"') < 0 ||
        csv_set_int("quoting", a.quoting, &self->quoting, QUOTE_MINIMAL) < 0 ||
        csv_set_bool(a.skipinitialspace, &self->skipinitialspace, false) < 0 ||
        csv_set_bool(a.strict, &self->strict, false) < 0) {
        return -1;
    }
    // Both tests look at the settings after merging, so a None quotechar or a quoting value taken
    // from the base counts just like a keyword.
    return csv_validate_dialect(self, a.quotechar == Tal_None, a.quoting != nullptr);
}

// Resolves the optional dialect argument to a base object, returns that base unchanged when
// nothing overrides it, and otherwise builds a new instance from keywords first, base attributes
// second and defaults last.
TalObject *dialect_new(TalTypeObject *type, TalObject *args, TalObject *kwargs) {
    static const char *kwlist[] = {"dialect",   "delimiter", "doublequote",      "escapechar", "lineterminator",
                                   "quotechar", "quoting",   "skipinitialspace", "strict",     nullptr};
    TalObject *dialect = nullptr;
    DialectArgs a;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "|OOOOOOOOO", const_cast<char **>(kwlist), &dialect,
                                      &a.delimiter, &a.doublequote, &a.escapechar, &a.lineterminator, &a.quotechar,
                                      &a.quoting, &a.skipinitialspace, &a.strict)) {
        return nullptr;
    }
    CsvState *state = csv_state_of_type(type, "dialect_new");
    if (state == nullptr) {
        return nullptr;
    }
    TalObject *base = nullptr;  // new reference
    if (dialect != nullptr) {
        if (TalUnicode_Check(dialect)) {
            // A string is looked up as a registered name. On a hit `base` receives a new
            // reference; a NULL without an error means the name is unknown.
            if (TalDict_GetItemRef(state->registry, dialect, &base) < 0) {
                return nullptr;
            }
            if (base == nullptr) {
                TalErr_SetString(state->error_class, "unknown dialect");
                return nullptr;
            }
        } else {
            // Anything else serves as a source of attributes, be it an instance, a class or None.
            base = Tal_NewRef(dialect);
        }
    }
    // Has to be worked out before csv_fill_from_base, which also fills slots from the base and
    // would make them look like keywords.
    bool others_given = false;
    for (TalObject **slot : a.slots) {
        others_given |= *slot != nullptr;
    }
    // A finished dialect cannot change, so it is shared instead of copied: a reader made with
    // dialect d and no keywords holds d itself. The reference taken above passes to the caller.
    if (base != nullptr && !others_given &&
        TalObject_TypeCheck(base, reinterpret_cast<TalTypeObject *>(state->dialect_class))) {
        return base;
    }
    auto alloc = reinterpret_cast<allocfunc>(TalType_GetSlot(type, Tal_tp_alloc));
    auto *self = reinterpret_cast<DialectObject *>(alloc(type, 0));
    if (self == nullptr) {
        Tal_XDECREF(base);
        return nullptr;
    }
    // Must be NULL before csv_fill_dialect runs. csv_set_str releases the old value, and a failure
    // on an earlier setting goes straight to dialect_dealloc, which clears this field.
    self->lineterminator = nullptr;
    csv_fill_from_base(a, base);
    int rc = csv_fill_dialect(self, a);
    // By now the dialect has its own reference to the terminator and plain values for the rest, so
    // the arguments can go before rc is examined.
    csv_release_args(a);
    Tal_XDECREF(base);
    if (rc < 0) {
        Tal_DECREF(self);
        return nullptr;
    }
    return reinterpret_cast<TalObject *>(self);
}

// The type is visited too, because each instance owns a reference to its heap type, the one
// dialect_dealloc gives back.
int dialect_traverse(TalObject *op, visitproc visit, void *arg) {
    auto *self = reinterpret_cast<DialectObject *>(op);
    Tal_VISIT(Tal_TYPE(op));
    Tal_VISIT(self->lineterminator);
    return 0;
}

int dialect_clear(TalObject *op) {
    Tal_CLEAR(reinterpret_cast<DialectObject *>(op)->lineterminator);
    return 0;
}

// The type is read first because the object is gone by the end. Untracking comes before clearing
// so the collector does not visit an object being taken apart, and the type's reference is dropped
// last because the free function is fetched from it.
void dialect_dealloc(TalObject *op) {
    TalTypeObject *type = Tal_TYPE(op);
    TalObject_GC_UnTrack(op);
    dialect_clear(op);
    auto free_fn = reinterpret_cast<freefunc>(TalType_GetSlot(type, Tal_tp_free));
    free_fn(op);
    Tal_DECREF(type);
}

DialectObject *as_dialect(TalObject *op) { return reinterpret_cast<DialectObject *>(op); }

TalObject *dialect_get_delimiter(TalObject *op, void *) { return csv_char_or_none(as_dialect(op)->delimiter); }
TalObject *dialect_get_escapechar(TalObject *op, void *) { return csv_char_or_none(as_dialect(op)->escapechar); }
TalObject *dialect_get_quotechar(TalObject *op, void *) { return csv_char_or_none(as_dialect(op)->quotechar); }
TalObject *dialect_get_quoting(TalObject *op, void *) { return TalLong_FromLong(as_dialect(op)->quoting); }
TalObject *dialect_get_lineterminator(TalObject *op, void *) {
    return Tal_XNewRef(as_dialect(op)->lineterminator);
}

// Raises whatever the arguments are. It is bound to both reduce hooks, so neither route to
// pickling gets past it.
TalObject *dialect_refuse_pickle(TalObject *op, TalObject *) {
    TalErr_Format(TalExc_TypeError, "cannot pickle '%.100s' instances", _TalType_Name(Tal_TYPE(op)));
    return nullptr;
}

// These need getters because kNotSet must appear as None and characters as str; the three flags
// are exposed directly as members. Together the two tables cover every name in kDialectAttrNames,
// which lets an instance serve as a base for another dialect.
TalGetSetDef dialect_getset[] = {
    {"delimiter", dialect_get_delimiter, nullptr, nullptr, nullptr},
    {"escapechar", dialect_get_escapechar, nullptr, nullptr, nullptr},
    {"lineterminator", dialect_get_lineterminator, nullptr, nullptr, nullptr},
    {"quotechar", dialect_get_quotechar, nullptr, nullptr, nullptr},
    {"quoting", dialect_get_quoting, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

TalMemberDef dialect_members[] = {
    {"skipinitialspace", Tal_T_BOOL, offsetof(DialectObject, skipinitialspace), Tal_READONLY, nullptr},
    {"doublequote", Tal_T_BOOL, offsetof(DialectObject, doublequote), Tal_READONLY, nullptr},
    {"strict", Tal_T_BOOL, offsetof(DialectObject, strict), Tal_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

TalMethodDef dialect_methods[] = {
    {"__reduce__", dialect_refuse_pickle, METH_VARARGS, "raises an exception to avoid pickling"},
    {"__reduce_ex__", dialect_refuse_pickle, METH_VARARGS, "raises an exception to avoid pickling"},
    {nullptr, nullptr, 0, nullptr},
};

const char dialect_doc[] = "CSV dialect\n\nThe Dialect type records CSV parsing and generation options.\n";

TalType_Slot dialect_slots[] = {
    {Tal_tp_doc, (void *)dialect_doc},
    {Tal_tp_new, (void *)dialect_new},
    {Tal_tp_getset, dialect_getset},
    {Tal_tp_members, dialect_members},
    {Tal_tp_methods, dialect_methods},
    {Tal_tp_traverse, (void *)dialect_traverse},
    {Tal_tp_clear, (void *)dialect_clear},
    {Tal_tp_dealloc, (void *)dialect_dealloc},
    {0, nullptr},
};

TalType_Spec dialect_spec = {
    "_csv.Dialect",
    sizeof(DialectObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE,
    dialect_slots,
};

/* A dialect from an optional base and keyword settings, through the type. */
TalObject *csv_call_dialect(CsvState *state, TalObject *base, TalObject *kwargs) {
    // With no base the count passed is 0 and the NULL entry is not read. Keywords are handed on as
    // they are, so dialect_new is what rejects unknown ones.
    TalObject *args[1] = {base};
    return TalObject_VectorcallDict(state->dialect_class, args, base != nullptr ? 1 : 0, kwargs);
}

/* ----------------------------------------------------------------- reader */

int reader_add_char(ReaderObject *self, CsvState *state, Tal_UCS4 c) {
    // Tested before storing. With a limit of 3, "abc" fits and a fourth character fails, because
    // field_used is already 3.
    if (self->field_used >= state->max_field_len) {
        TalErr_Format(state->error_class, "field larger than field limit (%zd)", state->max_field_len);
        return -1;
    }
    if (self->field_used == self->field_cap) {
        // Capacity goes 4096, 8192, 16384 and so on. Doubling keeps the total copying in
        // proportion to the length of the field.
        Tal_ssize_t cap = self->field_cap == 0 ? kFieldBufStart : self->field_cap;
        if (self->field_cap != 0) {
            // Makes sure that twice the capacity, multiplied by the size of a character, still
            // fits in Tal_ssize_t.
            if (cap > TAL_SSIZE_T_MAX / 2 / (Tal_ssize_t)sizeof(Tal_UCS4)) {
                TalErr_NoMemory();
                return -1;
            }
            cap *= 2;
        }
        // Kept in a separate pointer because a failed realloc leaves the old block valid.
        // field_buf still owns it, and reader_dealloc frees it.
        auto *grown = static_cast<Tal_UCS4 *>(TalMem_Realloc(self->field_buf, (size_t)cap * sizeof(Tal_UCS4)));
        if (grown == nullptr) {
            TalErr_NoMemory();
            return -1;
        }
        self->field_buf = grown;
        self->field_cap = cap;
    }
    self->field_buf[self->field_used++] = c;
    return 0;
}

// Turns the collected characters into an object, appends it to the record and empties the buffer
// for the next field. Called at each delimiter and record end, and once more by reader_iternext
// when the input stops inside a field.
int reader_finish_field(ReaderObject *self) {
    auto *d = as_dialect(self->dialect);
    TalObject *field;
    // Only a field that is both empty and bare becomes None. Under QUOTE_NOTNULL the line a,,""
    // reads as 'a', None and an empty string.
    if (self->bare_field && self->field_used == 0 &&
        (d->quoting == QUOTE_NOTNULL || d->quoting == QUOTE_STRINGS)) {
        field = Tal_NewRef(Tal_None);
    } else {
        field = TalUnicode_FromKindAndData(TalUnicode_4BYTE_KIND, self->field_buf, self->field_used);
        if (field == nullptr) {
            return -1;
        }
        if (self->bare_field && self->field_used > 0 &&
            (d->quoting == QUOTE_NONNUMERIC || d->quoting == QUOTE_STRINGS)) {
            // Replaces the text by its float value and releases the text. When a bare field is not
            // a number the conversion fails, field becomes NULL, and that error reaches whoever
            // asked for the record.
            Tal_SETREF(field, TalNumber_Float(field));
            if (field == nullptr) {
                return -1;
            }
        }
    }
    self->field_used = 0;
    int rc = TalList_Append(self->record, field);
    Tal_DECREF(field);
    return rc;
}

/* Finishes the field at a line break or the line-end mark. */
int reader_end_record(ReaderObject *self, Tal_UCS4 c) {
    if (reader_finish_field(self) < 0) {
        return -1;
    }
    // After a real line break the machine waits in LINE_END, so the '\n' of a "\r\n" pair is
    // absorbed and does not start an empty record. The line-end mark completes the record at once.
    self->parse_state = c == kLineEnd ? RECORD_START : LINE_END;
    return 0;
}

/* One step of the machine. */
int reader_step(ReaderObject *self, CsvState *state, Tal_UCS4 c) {
    auto *d = as_dialect(self->dialect);
    const bool at_end = c == kLineEnd;
    const bool line_break = csv_is_line_break(c);
    // Under QUOTE_NONE quotes are ordinary data. An unset quotechar or escapechar is kNotSet, a
    // value that no input character and not even the line-end mark can equal.
    const bool is_quote = c == d->quotechar && d->quoting != QUOTE_NONE;
    const bool is_escape = c == d->escapechar;
    switch (self->parse_state) {
    case RECORD_START:
        // An empty line yields an empty list, not a list with one empty string, because no field
        // has been started.
        if (at_end) {
            return 0;
        }
        if (line_break) {
            self->parse_state = LINE_END;
            return 0;
        }
        [[fallthrough]];
    case FIELD_START:
        self->bare_field = 1;
        // Reached with no character in the field, so an empty one is appended. The line "a,"
        // therefore gives two fields, the second one empty.
        if (line_break || at_end) {
            return reader_end_record(self, c);
        }
        if (is_quote) {
            self->bare_field = 0;
            self->parse_state = QUOTED;
        } else if (is_escape) {
            self->parse_state = ESCAPE;
        } else if (c == ' ' && d->skipinitialspace) {
            // The state stays at the start of the field, so a run of spaces is dropped and a quote
            // after it still opens a quoted field. It also leaves RECORD_START, which is why a
            // line holding only spaces yields one empty field instead of an empty record.
            self->parse_state = FIELD_START;
        } else if (c == d->delimiter) {
            self->parse_state = FIELD_START;
            return reader_finish_field(self);
        } else {
            self->parse_state = UNQUOTED;
            return reader_add_char(self, state, c);
        }
        return 0;
    case ESCAPE:
        // The escaped character is stored literally, even a delimiter or quote. If the line ends
        // right after the escape, a '\n' is stored and the state stays UNQUOTED, so the field
        // continues with the next line.
        self->parse_state = line_break ? ESCAPED_LINE_END : UNQUOTED;
        return reader_add_char(self, state, at_end ? '\n' : c);
    case ESCAPED_LINE_END:
        // Ignoring the mark here joins the lines: with backslash as escapechar, a, backslash, line
        // break, then b on the next line read as one field "a\nb".
        if (at_end) {
            return 0;
        }
        [[fallthrough]];
    case UNQUOTED:
        self->parse_state = UNQUOTED;
        if (line_break || at_end) {
            return reader_end_record(self, c);
        }
        if (is_escape) {
            self->parse_state = ESCAPE;
            return 0;
        }
        if (c == d->delimiter) {
            self->parse_state = FIELD_START;
            return reader_finish_field(self);
        }
        return reader_add_char(self, state, c);
    case QUOTED:
        // Only the mark is dropped. A line break inside quotes is an ordinary character to this
        // state and is stored further down.
        if (at_end) {
            return 0;
        }
        if (is_escape) {
            self->parse_state = QUOTED_ESCAPE;
            return 0;
        }
        if (is_quote) {
            // Without doublequote the quote closes the field at once, and text behind it is
            // appended as unquoted: "ab"cd reads as abcd.
            self->parse_state = d->doublequote ? QUOTED_QUOTE : UNQUOTED;
            return 0;
        }
        return reader_add_char(self, state, c);
    case QUOTED_ESCAPE:
        self->parse_state = QUOTED;
        return reader_add_char(self, state, at_end ? '\n' : c);
    case QUOTED_QUOTE:
        // In "a""b" the second quote leads here, and the third stores one quote and returns to
        // QUOTED. After b the closing quote leads here again, and the delimiter or line end then
        // finishes the field as a"b.
        if (is_quote) {
            self->parse_state = QUOTED;
            return reader_add_char(self, state, c);
        }
        if (c == d->delimiter) {
            self->parse_state = FIELD_START;
            return reader_finish_field(self);
        }
        if (line_break || at_end) {
            return reader_end_record(self, c);
        }
        if (d->strict) {
            TalErr_Format(state->error_class, "'%c' expected after '%c'", (int)d->delimiter, (int)d->quotechar);
            return -1;
        }
        // The lenient reading of text after a closing quote: "ab"c becomes abc. bare_field stays
        // 0, so the field is still treated as quoted when it is converted.
        self->parse_state = UNQUOTED;
        return reader_add_char(self, state, c);
    case LINE_END:
        // Further breaks are absorbed, which covers "\r\n". Any other character means a single
        // item holds text after a break, such as "a\rb", and that is refused because one item may
        // not carry two records.
        if (line_break) {
            return 0;
        }
        if (at_end) {
            self->parse_state = RECORD_START;
            return 0;
        }
        TalErr_SetString(state->error_class, "new-line character seen in unquoted field - "
                                             "do you need to open the file with newline=''?");
        return -1;
    }
    return 0;
}

int reader_feed_line(ReaderObject *self, CsvState *state, TalObject *line) {
    const int kind = TalUnicode_KIND(line);
    const void *data = TalUnicode_DATA(line);
    const Tal_ssize_t len = TalUnicode_GET_LENGTH(line);
    for (Tal_ssize_t i = 0; i < len; i++) {
        if (reader_step(self, state, TalUnicode_READ(kind, data, i)) < 0) {
            return -1;
        }
    }
    // The mark finishes the record in most states even if the line has no newline of its own, and
    // is ignored in the states where a field runs on.
    return reader_step(self, state, kLineEnd);
}

// Produces one record, pulling as many lines from the iterator as that record needs. Returning
// NULL without an error set ends the iteration.
TalObject *reader_iternext(TalObject *op) {
    auto *self = reinterpret_cast<ReaderObject *>(op);
    CsvState *state = csv_state_of_type(Tal_TYPE(op), "Reader.__next__");
    if (state == nullptr) {
        return nullptr;
    }
    TalObject *record = TalList_New(0);
    if (record == nullptr) {
        return nullptr;
    }
    Tal_XSETREF(self->record, record);
    // A call that failed can leave characters and a state behind; these resets keep them out of
    // the next record.
    self->field_used = 0;
    self->parse_state = RECORD_START;
    self->bare_field = 0;
    do {
        TalObject *line = TalIter_Next(self->lines);
        if (line == nullptr) {
            if (TalErr_Occurred()) {
                return nullptr;
            }
            // QUOTED is tested separately because an opening quote with nothing after it leaves
            // field_used at 0. Input consisting of that lone quote still yields one empty field,
            // or an error when strict is set.
            if (self->field_used == 0 && self->parse_state != QUOTED) {
                return nullptr;
            }
            if (as_dialect(self->dialect)->strict) {
                TalErr_SetString(state->error_class, "unexpected end of data");
                return nullptr;
            }
            if (reader_finish_field(self) < 0) {
                return nullptr;
            }
            break;
        }
        if (!TalUnicode_Check(line)) {
            TalErr_Format(state->error_class,
                          "iterator should return strings, not %.200s "
                          "(the file should be opened in text mode)",
                          _TalType_Name(Tal_TYPE(line)));
            Tal_DECREF(line);
            return nullptr;
        }
        // Counted before parsing, so after a parse error line_num already includes the line that
        // failed.
        self->line_num++;
        int rc = reader_feed_line(self, state, line);
        Tal_DECREF(line);
        if (rc < 0) {
            return nullptr;
        }
    } while (self->parse_state != RECORD_START);
    // The list moves to the caller. Clearing the field keeps the next call from releasing a
    // reference that is no longer held here.
    TalObject *done = self->record;
    self->record = nullptr;
    return done;
}

int reader_traverse(TalObject *op, visitproc visit, void *arg) {
    auto *self = reinterpret_cast<ReaderObject *>(op);
    Tal_VISIT(self->dialect);
    Tal_VISIT(self->lines);
    Tal_VISIT(self->record);
    Tal_VISIT(Tal_TYPE(op));
    return 0;
}

int reader_clear(TalObject *op) {
    auto *self = reinterpret_cast<ReaderObject *>(op);
    Tal_CLEAR(self->dialect);
    Tal_CLEAR(self->lines);
    Tal_CLEAR(self->record);
    return 0;
}

void reader_dealloc(TalObject *op) {
    TalTypeObject *type = Tal_TYPE(op);
    TalObject_GC_UnTrack(op);
    reader_clear(op);
    // reader_clear handles object references only, since the collector may also call it on its
    // own. The character buffer is plain memory and is freed here.
    TalMem_Free(reinterpret_cast<ReaderObject *>(op)->field_buf);
    TalObject_GC_Del(op);
    Tal_DECREF(type);
}

TalMemberDef reader_members[] = {
    {"dialect", _Tal_T_OBJECT, offsetof(ReaderObject, dialect), Tal_READONLY, nullptr},
    {"line_num", Tal_T_ULONGLONG, offsetof(ReaderObject, line_num), Tal_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

const char reader_doc[] =
    "CSV reader\n\nReader objects are responsible for reading and parsing tabular data\nin CSV format.\n";

TalType_Slot reader_slots[] = {
    {Tal_tp_doc, (void *)reader_doc},          {Tal_tp_traverse, (void *)reader_traverse},
    {Tal_tp_clear, (void *)reader_clear},      {Tal_tp_dealloc, (void *)reader_dealloc},
    {Tal_tp_iter, (void *)TalObject_SelfIter}, {Tal_tp_iternext, (void *)reader_iternext},
    {Tal_tp_members, reader_members},          {0, nullptr},
};

// Instances cannot be created by calling the type. They come from csv_reader, which sets every
// field before anything can read it.
TalType_Spec reader_spec = {
    "_csv.reader",
    sizeof(ReaderObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE |
        Tal_TPFLAGS_DISALLOW_INSTANTIATION,
    reader_slots,
};

/* ----------------------------------------------------------------- writer */

/* Grows the record buffer to hold `count` characters, in 32768 steps. */
int writer_reserve(WriterObject *self, Tal_ssize_t count) {
    // `count` is the total length wanted, not an increment.
    if (count <= self->rec_cap) {
        return 0;
    }
    // Rounds up to whole steps with at least one character spare: 100 gives 1 step, and 32768
    // gives 2 steps, or 65536 characters.
    Tal_ssize_t steps = count / kRecordBufStep + 1;
    if (steps > TAL_SSIZE_T_MAX / kRecordBufStep / (Tal_ssize_t)sizeof(Tal_UCS4)) {
        TalErr_NoMemory();
        return -1;
    }
    Tal_ssize_t cap = steps * kRecordBufStep;
    auto *grown = static_cast<Tal_UCS4 *>(TalMem_Realloc(self->rec_buf, (size_t)cap * sizeof(Tal_UCS4)));
    if (grown == nullptr) {
        TalErr_NoMemory();
        return -1;
    }
    // Reached only after the allocation succeeded, so on failure the old buffer and capacity still
    // match and writer_dealloc can free the buffer.
    self->rec_buf = grown;
    self->rec_cap = cap;
    return 0;
}

// True for a character that cannot appear bare in the output. *error is set only when the search
// of the terminator fails; the result is then false, so callers must check the flag as well.
bool writer_is_special(DialectObject *d, Tal_UCS4 c, int *error) {
    if (c == d->delimiter || c == d->escapechar || c == d->quotechar || csv_is_line_break(c)) {
        return true;
    }
    int found = csv_text_has(d->lineterminator, c);
    if (found < 0) {
        *error = 1;
    }
    return found > 0;
}

/* writer_is_special as a bitmap for the Latin-1 range, built once per
   field; characters above it take the full test. */
class SpecialChars {
public:
    explicit SpecialChars(DialectObject *d) {
        // Unset characters hold kNotSet, which add() drops for being above 255, so they need no
        // test here. The same goes for real characters beyond Latin-1, which has() sends to the
        // full test.
        for (Tal_UCS4 c : {d->delimiter, d->escapechar, d->quotechar, (Tal_UCS4)'\r', (Tal_UCS4)'\n'}) {
            add(c);
        }
        TalObject *term = d->lineterminator;
        const int kind = TalUnicode_KIND(term);
        const void *data = TalUnicode_DATA(term);
        for (Tal_ssize_t i = 0; i < TalUnicode_GET_LENGTH(term); i++) {
            add(TalUnicode_READ(kind, data, i));
        }
    }
    bool has(DialectObject *d, Tal_UCS4 c, int *error) const {
        // The upper bits choose one of four words and the low six bits the position in it: ',' is
        // 44, so word 0, bit 44; '|' is 124, so word 1, bit 60.
        return c < 256 ? (bits_[c >> 6] >> (c & 63)) & 1 : writer_is_special(d, c, error);
    }

private:
    void add(Tal_UCS4 c) {
        if (c < 256) {
            bits_[c >> 6] |= (uint64_t)1 << (c & 63);
        }
    }
    uint64_t bits_[4] = {0, 0, 0, 0};
};

/* One pass over a field: sizing when `copy` is false (decides `quoted`),
   writing when true. Returns the record length after the field, or -1. */
Tal_ssize_t writer_field_pass(WriterObject *self, TalObject *text, bool *quoted, bool copy) {
    auto *d = as_dialect(self->dialect);
    const SpecialChars special(d);
    // A local position: rec_used itself is left alone, so the sizing and writing passes both start
    // from the same place.
    Tal_ssize_t at = self->rec_used;
    // Counts in both passes but stores only in the second. Sending output through it keeps the
    // measured length and the written length equal.
    auto put = [&](Tal_UCS4 c) {
        if (copy) {
            self->rec_buf[at] = c;
        }
        at++;
    };
    if (self->field_count > 0) {
        put(d->delimiter);
    }
    // While sizing, the need for quotes may not be known until the last character, so the opening
    // quote is skipped then and both quotes are added at the end.
    if (copy && *quoted) {
        put(d->quotechar);
    }
    const Tal_ssize_t len = text != nullptr ? TalUnicode_GET_LENGTH(text) : 0;
    const int kind = text != nullptr ? TalUnicode_KIND(text) : TalUnicode_1BYTE_KIND;
    const void *data = text != nullptr ? TalUnicode_DATA(text) : nullptr;
    for (Tal_ssize_t i = 0; i < len; i++) {
        Tal_UCS4 c = TalUnicode_READ(kind, data, i);
        bool want_escape = false;
        int error = 0;
        if (special.has(d, c, &error)) {
            // Without quoting, an escape is the only means of protection, so every special
            // character gets one, including delimiters and line breaks.
            if (d->quoting == QUOTE_NONE) {
                want_escape = true;
            } else if (c == d->quotechar) {
                // A quote inside the field is doubled, which also forces quotes around it: a"b is
                // written as "a""b" with 3 + 1 + 2 = 6 characters.
                if (d->doublequote) {
                    put(d->quotechar);
                } else {
                    want_escape = true;
                }
            } else if (c == d->escapechar) {
                want_escape = true;
            }
            // A delimiter, line break, terminator character or doubled quote is protected by
            // quoting the whole field. An escaped character is already protected and does not call
            // for quotes by itself.
            if (!want_escape) {
                *quoted = true;
            }
            if (want_escape) {
                // Found during the sizing pass, before anything of this field has been written to
                // the buffer.
                if (d->escapechar == kNotSet) {
                    TalErr_SetString(self->error_class, "need to escape, but no escapechar set");
                    return -1;
                }
                put(d->escapechar);
            }
        }
        if (error) {
            return -1;
        }
        put(c);
        if (at < 0) {
            TalErr_NoMemory();
            return -1;
        }
    }
    if (*quoted) {
        if (copy) {
            put(d->quotechar);
        } else {
            if (at > TAL_SSIZE_T_MAX - 2) {
                TalErr_NoMemory();
                return -1;
            }
            // Accounts for the opening and closing quotes together, as neither was counted earlier
            // in this pass.
            at += 2;
        }
    }
    return at;
}

/* Appends one field (text absent for None) to the record. */
int writer_quote_field(WriterObject *self, TalObject *text, bool quoted) {
    auto *d = as_dialect(self->dialect);
    bool empty = text == nullptr || TalUnicode_GET_LENGTH(text) == 0;
    // A reader with these settings skips spaces at the start of a field, so an empty field between
    // two space delimiters would vanish. Quotes keep it visible. QUOTE_NONE cannot add them, and
    // None under QUOTE_STRINGS or QUOTE_NOTNULL must stay bare or it would read back as an empty
    // string, so those cases are refused.
    if (empty && d->delimiter == ' ' && d->skipinitialspace) {
        if (d->quoting == QUOTE_NONE ||
            (text == nullptr && (d->quoting == QUOTE_STRINGS || d->quoting == QUOTE_NOTNULL))) {
            TalErr_SetString(self->error_class,
                             "empty field must be quoted if delimiter is a space and skipinitialspace is true");
            return -1;
        }
        quoted = true;
    }
    // The order matters: this pass settles `quoted` and the length, the buffer is then grown to
    // fit, and only after that may the second pass write.
    Tal_ssize_t count = writer_field_pass(self, text, &quoted, false);
    if (count < 0 || writer_reserve(self, count) < 0) {
        return -1;
    }
    // The result is not needed. It repeats the pass above with the same input and equals count.
    writer_field_pass(self, text, &quoted, true);
    self->rec_used = count;
    self->field_count++;
    return 0;
}

// The decision that depends on style and value alone. False is not final, since writer_field_pass
// still adds quotes when the content calls for them, except under QUOTE_NONE.
bool writer_wants_quotes(DialectObject *d, TalObject *field) {
    switch (d->quoting) {
    case QUOTE_ALL:
        return true;
    case QUOTE_NONNUMERIC:
        // None is not a number, so under this style it is written as a quoted empty field.
        return !TalNumber_Check(field);
    case QUOTE_STRINGS:
        return TalUnicode_Check(field);
    case QUOTE_NOTNULL:
        return field != Tal_None;
    default:
        return false;
    }
}

/* Appends every field of `row`; 0 on success. */
int writer_append_fields(WriterObject *self, TalObject *iter, bool *last_was_none) {
    auto *d = as_dialect(self->dialect);
    TalObject *field;
    while ((field = TalIter_Next(iter)) != nullptr) {
        *last_was_none = field == Tal_None;
        bool quoted = writer_wants_quotes(d, field);
        // Stays NULL for None, which is written as an empty field. Values other than str and None
        // go through their str() form, so 3.5 is written as 3.5.
        TalObject *text = nullptr;
        if (TalUnicode_Check(field)) {
            text = Tal_NewRef(field);
        } else if (field != Tal_None) {
            text = TalObject_Str(field);
            if (text == nullptr) {
                Tal_DECREF(field);
                return -1;
            }
        }
        int rc = writer_quote_field(self, text, quoted);
        Tal_XDECREF(text);
        Tal_DECREF(field);
        if (rc < 0) {
            return -1;
        }
    }
    // The loop also ends when the iterator raises, and only the pending error tells that from
    // normal exhaustion.
    return TalErr_Occurred() ? -1 : 0;
}

// Builds the complete record in rec_buf and calls write once with the whole line, so a row that
// fails on one of its fields writes nothing. The value returned by write is passed back to the
// caller.
TalObject *writer_writerow(TalObject *op, TalObject *row) {
    auto *self = reinterpret_cast<WriterObject *>(op);
    auto *d = as_dialect(self->dialect);
    TalObject *iter = TalObject_GetIter(row);
    if (iter == nullptr) {
        // Only a TypeError, the sign of a row that is not iterable, is replaced by the module's
        // own error. Other exceptions from the row pass through unchanged.
        if (TalErr_ExceptionMatches(TalExc_TypeError)) {
            TalErr_Format(self->error_class, "iterable expected, not %.200s", _TalType_Name(Tal_TYPE(row)));
        }
        return nullptr;
    }
    self->rec_used = 0;
    self->field_count = 0;
    bool last_was_none = false;
    int rc = writer_append_fields(self, iter, &last_was_none);
    Tal_DECREF(iter);
    if (rc < 0) {
        return nullptr;
    }
    // A lone empty field would produce a blank line, which the reader returns as a record without
    // fields. A row with no fields at all is left as it is and does become a blank line.
    if (self->field_count > 0 && self->rec_used == 0) {
        // Quotes are impossible under QUOTE_NONE, and they would turn None into an empty string
        // under the other two styles, so the row is refused.
        if (d->quoting == QUOTE_NONE ||
            (last_was_none && (d->quoting == QUOTE_STRINGS || d->quoting == QUOTE_NOTNULL))) {
            TalErr_SetString(self->error_class, "single empty field record must be quoted");
            return nullptr;
        }
        // Takes back the count so the field is written again as the first one, without a delimiter
        // in front. The record becomes "" and the count returns to 1.
        self->field_count--;
        if (writer_quote_field(self, nullptr, true) < 0) {
            return nullptr;
        }
    }
    TalObject *term = d->lineterminator;
    Tal_ssize_t term_len = TalUnicode_GET_LENGTH(term);
    if (self->rec_used > TAL_SSIZE_T_MAX - term_len) {
        TalErr_NoMemory();
        return nullptr;
    }
    if (writer_reserve(self, self->rec_used + term_len) < 0) {
        return nullptr;
    }
    for (Tal_ssize_t i = 0; i < term_len; i++) {
        self->rec_buf[self->rec_used++] = TalUnicode_READ_CHAR(term, i);
    }
    // The line is a separate str, so write may keep it while the buffer is reused for the next
    // row.
    TalObject *line = TalUnicode_FromKindAndData(TalUnicode_4BYTE_KIND, self->rec_buf, self->rec_used);
    if (line == nullptr) {
        return nullptr;
    }
    TalObject *result = TalObject_CallOneArg(self->write_method, line);
    Tal_DECREF(line);
    return result;
}

// Writes row by row and stops at the first failure; rows before it have already been handed to
// write. The results of the single write calls are dropped.
TalObject *writer_writerows(TalObject *op, TalObject *rows) {
    TalObject *iter = TalObject_GetIter(rows);
    if (iter == nullptr) {
        return nullptr;
    }
    TalObject *row;
    while ((row = TalIter_Next(iter)) != nullptr) {
        TalObject *result = writer_writerow(op, row);
        Tal_DECREF(row);
        if (result == nullptr) {
            Tal_DECREF(iter);
            return nullptr;
        }
        Tal_DECREF(result);
    }
    Tal_DECREF(iter);
    // Tells a failing `rows` iterator from one that has simply run out.
    if (TalErr_Occurred()) {
        return nullptr;
    }
    return Tal_NewRef(Tal_None);
}

int writer_traverse(TalObject *op, visitproc visit, void *arg) {
    auto *self = reinterpret_cast<WriterObject *>(op);
    Tal_VISIT(self->dialect);
    Tal_VISIT(self->write_method);
    Tal_VISIT(self->error_class);
    Tal_VISIT(Tal_TYPE(op));
    return 0;
}

int writer_clear(TalObject *op) {
    auto *self = reinterpret_cast<WriterObject *>(op);
    Tal_CLEAR(self->dialect);
    Tal_CLEAR(self->write_method);
    Tal_CLEAR(self->error_class);
    return 0;
}

void writer_dealloc(TalObject *op) {
    TalTypeObject *type = Tal_TYPE(op);
    TalObject_GC_UnTrack(op);
    writer_clear(op);
    TalMem_Free(reinterpret_cast<WriterObject *>(op)->rec_buf);
    TalObject_GC_Del(op);
    Tal_DECREF(type);
}

TalMethodDef writer_methods[] = {
    {"writerow", writer_writerow, METH_O,
     "writerow($self, row, /)\n--\n\nConstruct and write a CSV record from an iterable of fields.\n\n"
     "Non-string elements will be converted to string."},
    {"writerows", writer_writerows, METH_O,
     "writerows($self, rows, /)\n--\n\nConstruct and write a series of iterables to a csv file.\n\n"
     "Non-string elements will be converted to string."},
    {nullptr, nullptr, 0, nullptr},
};

TalMemberDef writer_members[] = {
    {"dialect", _Tal_T_OBJECT, offsetof(WriterObject, dialect), Tal_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

const char writer_doc[] =
    "CSV writer\n\nWriter objects are responsible for generating tabular data\nin CSV format from sequence input.\n";

TalType_Slot writer_slots[] = {
    {Tal_tp_doc, (void *)writer_doc},
    {Tal_tp_traverse, (void *)writer_traverse},
    {Tal_tp_clear, (void *)writer_clear},
    {Tal_tp_dealloc, (void *)writer_dealloc},
    {Tal_tp_methods, writer_methods},
    {Tal_tp_members, writer_members},
    {0, nullptr},
};

TalType_Spec writer_spec = {
    "_csv.writer",
    sizeof(WriterObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_IMMUTABLETYPE |
        Tal_TPFLAGS_DISALLOW_INSTANTIATION,
    writer_slots,
};

}  // namespace

/*[parser declaration]
module _csv
[end of parser declaration]*/

#include "clinic/_csvmodule.cpp.h"

/* ------------------------------------------------------ module functions */

static TalObject *csv_reader(TalObject *module, TalObject *args, TalObject *kwargs) {
    // Positional arguments are the iterable and an optional dialect. The keywords are not examined
    // here and go to the Dialect type, which validates them.
    CsvState *state = csv_state(module);
    TalObject *iterable = nullptr;
    TalObject *dialect = nullptr;
    if (!TalArg_UnpackTuple(args, "reader", 1, 2, &iterable, &dialect)) {
        return nullptr;
    }
    auto *self = TalObject_GC_New(ReaderObject, reinterpret_cast<TalTypeObject *>(state->reader_class));
    if (self == nullptr) {
        return nullptr;
    }
    // The allocation leaves these fields uninitialised. They must all be set before the first step
    // that can fail, because the failure path drops the object and reader_dealloc reads them.
    self->lines = nullptr;
    self->dialect = nullptr;
    self->record = nullptr;
    self->parse_state = RECORD_START;
    self->field_buf = nullptr;
    self->field_cap = 0;
    self->field_used = 0;
    self->bare_field = 0;
    self->line_num = 0;
    auto *op = reinterpret_cast<TalObject *>(self);
    self->record = TalList_New(0);
    // Evaluated from left to right and stopped at the first NULL. Whatever was obtained by then is
    // released through the reader itself.
    if (self->record == nullptr || (self->lines = TalObject_GetIter(iterable)) == nullptr ||
        (self->dialect = csv_call_dialect(state, dialect, kwargs)) == nullptr) {
        Tal_DECREF(op);
        return nullptr;
    }
    // Done last, so the collector does not come across a reader without its parts.
    TalObject_GC_Track(op);
    return op;
}

static TalObject *csv_writer(TalObject *module, TalObject *args, TalObject *kwargs) {
    CsvState *state = csv_state(module);
    TalObject *fileobj = nullptr;
    TalObject *dialect = nullptr;
    if (!TalArg_UnpackTuple(args, "writer", 1, 2, &fileobj, &dialect)) {
        return nullptr;
    }
    auto *self = TalObject_GC_New(WriterObject, reinterpret_cast<TalTypeObject *>(state->writer_class));
    if (self == nullptr) {
        return nullptr;
    }
    // Same rule as in csv_reader: each field gets a value before anything can fail, because
    // writer_dealloc clears the objects and frees rec_buf.
    self->write_method = nullptr;
    self->dialect = nullptr;
    self->rec_buf = nullptr;
    self->rec_cap = 0;
    self->rec_used = 0;
    self->field_count = 0;
    self->error_class = Tal_NewRef(state->error_class);
    auto *op = reinterpret_cast<TalObject *>(self);
    // A missing attribute is not an error here but leaves write_method NULL, which the next test
    // reports as a TypeError. Other failures of the lookup are passed on as they are.
    if (TalObject_GetOptionalAttr(fileobj, state->write_name, &self->write_method) < 0) {
        Tal_DECREF(op);
        return nullptr;
    }
    if (self->write_method == nullptr || !TalCallable_Check(self->write_method)) {
        TalErr_SetString(TalExc_TypeError, "argument 1 must have a \"write\" method");
        Tal_DECREF(op);
        return nullptr;
    }
    self->dialect = csv_call_dialect(state, dialect, kwargs);
    if (self->dialect == nullptr) {
        Tal_DECREF(op);
        return nullptr;
    }
    TalObject_GC_Track(op);
    return op;
}

static TalObject *csv_register_dialect(TalObject *module, TalObject *args, TalObject *kwargs) {
    CsvState *state = csv_state(module);
    TalObject *name = nullptr;
    TalObject *base = nullptr;
    if (!TalArg_UnpackTuple(args, "register_dialect", 1, 2, &name, &base)) {
        return nullptr;
    }
    if (!TalUnicode_Check(name)) {
        TalErr_SetString(TalExc_TypeError, "dialect name must be a string");
        return nullptr;
    }
    // The dialect is built and validated before the registry is touched, so bad settings leave an
    // earlier entry of that name in place. With good ones the entry is replaced.
    TalObject *dialect = csv_call_dialect(state, base, kwargs);
    if (dialect == nullptr) {
        return nullptr;
    }
    int rc = TalDict_SetItem(state->registry, name, dialect);
    Tal_DECREF(dialect);
    if (rc < 0) {
        return nullptr;
    }
    return Tal_NewRef(Tal_None);
}

static TalObject *csv_list_dialects(TalObject *module, TalObject *) {
    return TalDict_Keys(csv_state(module)->registry);
}

/*[parser declaration]
_csv.unregister_dialect
    name: object
Delete the name/dialect mapping associated with a string name.
[end of parser declaration]*/
static TalObject *_csv_unregister_dialect_impl(TalObject *module, TalObject *name) {
    CsvState *state = csv_state(module);
    // Gives 1 when an entry was removed, 0 when the name is absent and -1 on error. Readers and
    // writers already using the dialect hold their own reference and carry on.
    int rc = TalDict_Pop(state->registry, name, nullptr);
    if (rc < 0) {
        return nullptr;
    }
    if (rc == 0) {
        TalErr_SetString(state->error_class, "unknown dialect");
        return nullptr;
    }
    return Tal_NewRef(Tal_None);
}

/*[parser declaration]
_csv.get_dialect
    name: object
Return the dialect instance associated with name.
[end of parser declaration]*/
static TalObject *_csv_get_dialect_impl(TalObject *module, TalObject *name) {
    CsvState *state = csv_state(module);
    TalObject *dialect = nullptr;
    if (TalDict_GetItemRef(state->registry, name, &dialect) < 0) {
        return nullptr;
    }
    // The lookup succeeded without finding the name, so the error is set here and the NULL below
    // becomes the failure result.
    if (dialect == nullptr) {
        TalErr_SetString(state->error_class, "unknown dialect");
    }
    return dialect;
}

/*[parser declaration]
_csv.field_size_limit
    new_limit: object = NULL
Sets an upper limit on parsed fields.

Returns old limit. If limit is not given, no new limit is set and
the old limit is returned
[end of parser declaration]*/
static TalObject *_csv_field_size_limit_impl(TalObject *module, TalObject *new_limit) {
    CsvState *state = csv_state(module);
    // Read before any change, because the old limit is returned even when a new one is set.
    Tal_ssize_t old = state->max_field_len;
    if (new_limit != nullptr) {
        if (!TalLong_CheckExact(new_limit)) {
            TalErr_SetString(TalExc_TypeError, "limit must be an integer");
            return nullptr;
        }
        Tal_ssize_t limit = TalLong_AsSsize_t(new_limit);
        // -1 may be a real value, so the pending error decides. An integer too large for
        // Tal_ssize_t fails here and leaves the limit as it was.
        if (limit == -1 && TalErr_Occurred()) {
            return nullptr;
        }
        state->max_field_len = limit;
    }
    return TalLong_FromSsize_t(old);
}

#define CSV_FMTPARAMS_DOC \
    "The optional \"dialect\" argument names a registered dialect or gives a dialect\n" \
    "object or class; keyword arguments override single settings of it:\n" \
    "delimiter, quotechar, escapechar, doublequote, skipinitialspace,\n" \
    "lineterminator, quoting and strict.\n"

// clang-format off
static TalMethodDef csv_methods[] = {
    {"reader", (TalCFunction)(void (*)(void))csv_reader,
     METH_VARARGS | METH_KEYWORDS,
     "reader($module, iterable, /, dialect='excel', **fmtparams)\n--\n\n"
     "Return a reader that yields the records of the CSV text read from iterable,\n"
     "one list of fields per record. Each item of iterable must be a str line.\n" CSV_FMTPARAMS_DOC},
    {"writer", (TalCFunction)(void (*)(void))csv_writer,
     METH_VARARGS | METH_KEYWORDS,
     "writer($module, fileobj, /, dialect='excel', **fmtparams)\n--\n\n"
     "Return a writer that turns rows into CSV records and hands each one\n"
     "to fileobj.write().\n" CSV_FMTPARAMS_DOC},
    {"register_dialect", (TalCFunction)(void (*)(void))csv_register_dialect,
     METH_VARARGS | METH_KEYWORDS,
     "register_dialect($module, name, /, dialect='excel', **fmtparams)\n--\n\n"
     "Create a mapping from a string name to a CVS dialect.\n\n" CSV_FMTPARAMS_DOC},
    {"list_dialects", csv_list_dialects, METH_NOARGS,
     "list_dialects($module, /)\n--\n\nReturn a list of all known dialect names."},
    _CSV_UNREGISTER_DIALECT_METHODDEF
    _CSV_GET_DIALECT_METHODDEF
    _CSV_FIELD_SIZE_LIMIT_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

static int csv_add_type(TalObject *module, TalType_Spec *spec, const char *name, TalObject **slot) {
    *slot = TalType_FromModuleAndSpec(module, spec, nullptr);
    if (*slot == nullptr) {
        return -1;
    }
    // The module takes a reference of its own and the state keeps the one from creation, so the
    // type stays available to this code even if the attribute is deleted from the module.
    return TalModule_AddObjectRef(module, name, *slot);
}

// Holds only the end mark: the error class adds nothing and inherits its behaviour from the base
// that csv_exec passes in.
static TalType_Slot error_slots[] = {{0, nullptr}};
static TalType_Spec error_spec = {"_csv.Error", 0, 0, Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE, error_slots};

// Fills a fresh module's state and namespace. Any failure returns -1 at once without undoing
// earlier steps, since the references already in the state are released by csv_clear.
static int csv_exec(TalObject *module) {
    CsvState *state = csv_state(module);
    if (csv_add_type(module, &dialect_spec, "Dialect", &state->dialect_class) < 0 ||
        csv_add_type(module, &reader_spec, "Reader", &state->reader_class) < 0 ||
        csv_add_type(module, &writer_spec, "Writer", &state->writer_class) < 0) {
        return -1;
    }
    state->max_field_len = kDefaultFieldLimit;
    state->registry = TalDict_New();
    if (state->registry == nullptr || TalModule_AddObjectRef(module, "_dialects", state->registry) < 0) {
        return -1;
    }
    // Uses the same table that csv_validate_dialect checks against, so a style added there is
    // exported and accepted together.
    for (const QuoteStyleName &entry : kQuoteStyles) {
        if (TalModule_AddIntConstant(module, entry.name, entry.style) < 0) {
            return -1;
        }
    }
    // error_spec names no base, so Exception is supplied through this tuple, which can be released
    // once the class exists.
    TalObject *bases = TalTuple_Pack(1, TalExc_Exception);
    if (bases == nullptr) {
        return -1;
    }
    state->error_class = TalType_FromModuleAndSpec(module, &error_spec, bases);
    Tal_DECREF(bases);
    if (state->error_class == nullptr ||
        TalModule_AddType(module, reinterpret_cast<TalTypeObject *>(state->error_class)) < 0) {
        return -1;
    }
    state->write_name = TalUnicode_InternFromString("write");
    return state->write_name != nullptr ? 0 : -1;
}

// write_name is left out because a str holds no references and cannot be part of a cycle;
// csv_clear still releases it.
static int csv_traverse(TalObject *module, visitproc visit, void *arg) {
    CsvState *state = csv_state(module);
    Tal_VISIT(state->error_class);
    Tal_VISIT(state->registry);
    Tal_VISIT(state->dialect_class);
    Tal_VISIT(state->reader_class);
    Tal_VISIT(state->writer_class);
    return 0;
}

// May run more than once, from the collector and again through csv_free. Tal_CLEAR sets each
// pointer to NULL, so a repeated call does nothing.
static int csv_clear(TalObject *module) {
    CsvState *state = csv_state(module);
    Tal_CLEAR(state->error_class);
    Tal_CLEAR(state->registry);
    Tal_CLEAR(state->dialect_class);
    Tal_CLEAR(state->reader_class);
    Tal_CLEAR(state->writer_class);
    Tal_CLEAR(state->write_name);
    return 0;
}

static void csv_free(void *module) { csv_clear(static_cast<TalObject *>(module)); }

static TalModuleDef_Slot csv_slots[] = {
    {Tal_mod_exec, reinterpret_cast<void *>(csv_exec)},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

namespace {
TalModuleDef csv_module = {
    TalModuleDef_HEAD_INIT, "_csv",      "CSV parsing and writing.\n",
    sizeof(CsvState),       csv_methods, csv_slots,
    csv_traverse,           csv_clear,   csv_free,
};
}  // namespace

// Returns only the definition. The types, registry and constants are created later, when the exec
// slot runs csv_exec for a module object.
TAL_MODINIT_FUNC TalInit__csv(void) { return TalModuleDef_Init(&csv_module); }
