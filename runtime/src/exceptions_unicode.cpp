/* UnicodeEncodeError, UnicodeDecodeError and UnicodeTranslateError: their
   constructors, the "'utf-8' codec can't decode byte 0xff in position 0:
   ..." string forms, and the TalUnicode*Error_* accessors used by codecs
   and error handlers. */
#include "Tal.h"
#include "internal/exceptions.h"

// Stores the encoding, object, range and reason of a failed conversion, and gives them back as a
// message or through C accessors. Each class has its own init function to parse arguments, and all
// of them store through uerr_store without checking the range. The fields can be changed later
// from outside, so the string functions and the getters check types and bounds again when they
// read. start is the first bad position and end is one past the last.
#define UERR(op) ((TalUnicodeErrorObject *)(op))

/* ---- construction and life cycle --------------------------------------- */

static int uerr_store(TalObject *self, TalObject *encoding, TalObject *object, Tal_ssize_t start, Tal_ssize_t end,
                      TalObject *reason) {
    // Takes its own reference to each object, so callers keep or drop theirs as before. The old
    // values are released because __init__ can run again on a filled object. encoding may be null,
    // object and reason may not.
    TalUnicodeErrorObject *e = UERR(self);
    Tal_XSETREF(e->encoding, Tal_XNewRef(encoding));
    Tal_XSETREF(e->object, Tal_NewRef(object));
    Tal_XSETREF(e->reason, Tal_NewRef(reason));
    // Any range is accepted, even a negative or reversed one; the readers deal with it.
    e->start = start;
    e->end = end;
    return 0;
}

// The base init runs first and sees the full argument tuple. The parsed pointers are borrowed from
// that tuple, and nothing is stored until all five arguments have the right type.
static int uencode_init(TalObject *self, TalObject *args, TalObject *kwds) {
    if (_TalExc_BaseInit(self, args, kwds) < 0) {
        return -1;
    }
    TalObject *encoding, *object, *reason;
    Tal_ssize_t start, end;
    if (!TalArg_ParseTuple(args, "UUnnU", &encoding, &object, &start, &end, &reason)) {
        return -1;
    }
    return uerr_store(self, encoding, object, start, end, reason);
}

static int udecode_init(TalObject *self, TalObject *args, TalObject *kwds) {
    if (_TalExc_BaseInit(self, args, kwds) < 0) {
        return -1;
    }
    TalObject *encoding, *object, *reason;
    Tal_ssize_t start, end;
    // Unlike the encode version, the object may be of any type at this stage; the code below
    // insists on bytes or a buffer.
    if (!TalArg_ParseTuple(args, "UOnnU", &encoding, &object, &start, &end, &reason)) {
        return -1;
    }
    /* Any bytes-like object is kept as a bytes copy. */
    TalObject *data;
    // Bytes cannot change, so sharing the reference is enough. A bytearray could be altered after
    // the error and make the reported byte wrong, hence the copy in the other branch.
    if (TalBytes_Check(object)) {
        data = Tal_NewRef(object);
    } else {
        Tal_buffer view;
        // Asks for plain contiguous memory. An object that cannot provide it makes the constructor
        // fail with the exception set by this call.
        if (TalObject_GetBuffer(object, &view, TalBUF_SIMPLE) < 0) {
            return -1;
        }
        data = TalBytes_FromStringAndSize((const char *)view.buf, view.len);
        // Released before the result is tested, so the buffer is given back whether or not the
        // copy succeeded.
        TalBuffer_Release(&view);
        if (data == nullptr) {
            return -1;
        }
    }
    int res = uerr_store(self, encoding, data, start, end, reason);
    // uerr_store took its own reference, so the one obtained above is dropped.
    Tal_DECREF(data);
    return res;
}

// Translation has no codec, so there are four arguments and encoding is stored as null.
static int utranslate_init(TalObject *self, TalObject *args, TalObject *kwds) {
    if (_TalExc_BaseInit(self, args, kwds) < 0) {
        return -1;
    }
    TalObject *object, *reason;
    Tal_ssize_t start, end;
    if (!TalArg_ParseTuple(args, "UnnU", &object, &start, &end, &reason)) {
        return -1;
    }
    return uerr_store(self, nullptr, object, start, end, reason);
}

// Leaves the pointers null, which the string functions and accessors treat as an unset attribute.
// start and end hold no references and need no work.
static int uerr_clear(TalObject *self) {
    TalUnicodeErrorObject *e = UERR(self);
    Tal_CLEAR(e->encoding);
    Tal_CLEAR(e->object);
    Tal_CLEAR(e->reason);
    return _TalExc_BaseClear(self);
}

static void uerr_dealloc(TalObject *self) { _TalExc_DeallocWith(self, uerr_clear); }

// Visits the same three references that uerr_clear drops; the two lists must stay in step so that
// the collector can find and break cycles.
static int uerr_traverse(TalObject *self, visitproc visit, void *arg) {
    TalUnicodeErrorObject *e = UERR(self);
    Tal_VISIT(e->encoding);
    Tal_VISIT(e->object);
    Tal_VISIT(e->reason);
    return _TalExc_BaseTraverse(self, visit, arg);
}

/* ---- string forms -------------------------------------------------------- */

/* str() of encoding and reason, which may have been replaced by anything. */
struct UErrTexts {
    TalObject *encoding = nullptr;
    TalObject *reason = nullptr;
    // Releases whatever load managed to create, so the string functions can return early at any
    // point without leaking.
    ~UErrTexts() {
        Tal_XDECREF(encoding);
        Tal_XDECREF(reason);
    }
    // Returns false with an exception set if either str() call fails. A reason already converted
    // at that point is left for the destructor. The conversion is needed because the %U in the
    // formats expects a real str, and a null field is shown as None.
    bool load(TalUnicodeErrorObject *e, bool with_encoding) {
        reason = TalObject_Str(e->reason != nullptr ? e->reason : Tal_None);
        if (reason == nullptr) {
            return false;
        }
        if (with_encoding) {
            encoding = TalObject_Str(e->encoding != nullptr ? e->encoding : Tal_None);
        }
        // Without an encoding, success depends on the reason alone, which was checked above.
        return !with_encoding || encoding != nullptr;
    }
};

/* The escape a single character is shown with. */
static const char *uerr_char_format(Tal_UCS4 ch, bool with_encoding) {
    if (with_encoding) {
        return ch <= 0xff     ? "'%U' codec can't encode character '\\x%02x' in position %zd: %U"
               : ch <= 0xffff ? "'%U' codec can't encode character '\\u%04x' in position %zd: %U"
                              : "'%U' codec can't encode character '\\U%08x' in position %zd: %U";
    }
    return ch <= 0xff     ? "can't translate character '\\x%02x' in position %zd: %U"
           : ch <= 0xffff ? "can't translate character '\\u%04x' in position %zd: %U"
                          : "can't translate character '\\U%08x' in position %zd: %U";
}

static TalObject *uencode_str(TalObject *self) {
    TalUnicodeErrorObject *e = UERR(self);
    // The object is null if __init__ never ran, for example when only __new__ was called. str()
    // then gives empty text instead of failing.
    if (e->object == nullptr) {
        return TalUnicode_FromString("");
    }
    UErrTexts t;
    if (!t.load(e, true)) {
        return nullptr;
    }
    // The single-character form needs an object that is still a str, a start inside it and a range
    // of exactly one. The bounds are tested before the character is read because start and end can
    // be assigned freely.
    if (TalUnicode_Check(e->object) && e->start >= 0 && e->start < TalUnicode_GET_LENGTH(e->object) &&
        e->end == e->start + 1) {
        Tal_UCS4 ch = TalUnicode_READ_CHAR(e->object, e->start);
        return TalUnicode_FromFormat(uerr_char_format(ch, true), t.encoding, (int)ch, e->start, t.reason);
    }
    // end is exclusive but the message shows the last position, so start 2 and end 5 print as 2-4.
    // This form also serves ranges that failed the test above, and it reads nothing from the
    // object.
    return TalUnicode_FromFormat("'%U' codec can't encode characters in position %zd-%zd: %U", t.encoding,
                                 e->start, e->end - 1, t.reason);
}

static TalObject *udecode_str(TalObject *self) {
    TalUnicodeErrorObject *e = UERR(self);
    if (e->object == nullptr) {
        return TalUnicode_FromString("");
    }
    UErrTexts t;
    if (!t.load(e, true)) {
        return nullptr;
    }
    // Same test as in uencode_str, but against bytes, since udecode_init stores the object in that
    // form.
    if (TalBytes_Check(e->object) && e->start >= 0 && e->start < TalBytes_GET_SIZE(e->object) &&
        e->end == e->start + 1) {
        // Going through unsigned char keeps 0xff as 255. Where char is signed it would become -1
        // and print as 0xffffffff.
        int byte = (unsigned char)TalBytes_AS_STRING(e->object)[e->start];
        return TalUnicode_FromFormat("'%U' codec can't decode byte 0x%02x in position %zd: %U", t.encoding, byte,
                                     e->start, t.reason);
    }
    return TalUnicode_FromFormat("'%U' codec can't decode bytes in position %zd-%zd: %U", t.encoding, e->start,
                                 e->end - 1, t.reason);
}

static TalObject *utranslate_str(TalObject *self) {
    TalUnicodeErrorObject *e = UERR(self);
    if (e->object == nullptr) {
        return TalUnicode_FromString("");
    }
    UErrTexts t;
    // No encoding is requested, so t.encoding stays null and none of the formats used below refer
    // to it.
    if (!t.load(e, false)) {
        return nullptr;
    }
    if (TalUnicode_Check(e->object) && e->start >= 0 && e->start < TalUnicode_GET_LENGTH(e->object) &&
        e->end == e->start + 1) {
        Tal_UCS4 ch = TalUnicode_READ_CHAR(e->object, e->start);
        return TalUnicode_FromFormat(uerr_char_format(ch, false), (int)ch, e->start, t.reason);
    }
    return TalUnicode_FromFormat("can't translate characters in position %zd-%zd: %U", e->start, e->end - 1,
                                 t.reason);
}

/* ---- the types ---------------------------------------------------------- */

static TalMemberDef uerr_members[] = {
    {"encoding", _Tal_T_OBJECT, offsetof(TalUnicodeErrorObject, encoding), 0, "exception encoding"},
    {"object", _Tal_T_OBJECT, offsetof(TalUnicodeErrorObject, object), 0, "exception object"},
    {"start", Tal_T_TALSSIZET, offsetof(TalUnicodeErrorObject, start), 0, "exception start"},
    {"end", Tal_T_TALSSIZET, offsetof(TalUnicodeErrorObject, end), 0, "exception end"},
    {"reason", _Tal_T_OBJECT, offsetof(TalUnicodeErrorObject, reason), 0, "exception reason"},
    {nullptr, 0, 0, 0, nullptr},
};

// The classes share one layout, member table and life cycle, and differ only in how they parse
// arguments and how they print. Each is based directly on UnicodeError, so none of them passes
// uerr_checked for another.
static TalTypeObject uerr_make_type(const char *name, const char *doc, initproc init, reprfunc str) {
    return _TalExc_MakeType({
        .name = name,
        .doc = doc,
        .base = &_TalExc_UnicodeError_Type,
        .basicsize = sizeof(TalUnicodeErrorObject),
        .tp_init = init,
        .tp_dealloc = uerr_dealloc,
        .tp_traverse = uerr_traverse,
        .tp_clear = uerr_clear,
        .tp_str = str,
        .tp_members = uerr_members,
    });
}

TalTypeObject _TalExc_UnicodeEncodeError_Type =
    uerr_make_type("UnicodeEncodeError", "Unicode encoding error.", uencode_init, uencode_str);
TalTypeObject _TalExc_UnicodeDecodeError_Type =
    uerr_make_type("UnicodeDecodeError", "Unicode decoding error.", udecode_init, udecode_str);
// Shares the member table, so it has an encoding entry too, although utranslate_init stores null
// there.
TalTypeObject _TalExc_UnicodeTranslateError_Type =
    uerr_make_type("UnicodeTranslateError", "Unicode translation error.", utranslate_init, utranslate_str);

/* ---- accessors ------------------------------------------------------------ */

/* The exception as a Unicode error of the expected class, or NULL. */
static TalUnicodeErrorObject *uerr_checked(TalObject *exc, TalTypeObject *expected) {
    // Subclasses of the expected type are accepted. A null exception is reported as a TypeError
    // naming NULL, so the public accessors can be handed one. The result is the same pointer,
    // borrowed.
    if (exc == nullptr || !TalObject_TypeCheck(exc, expected)) {
        TalErr_Format(TalExc_TypeError, "expected %s, got %.200s", expected->tp_name,
                      exc == nullptr ? "NULL" : Tal_TYPE(exc)->tp_name);
        return nullptr;
    }
    return UERR(exc);
}

// Returns a new reference that the caller must release. Both checks are needed because the field
// may be unset or may have been replaced by another type.
static TalObject *uerr_get_str_attr(TalObject *value, const char *name) {
    if (value == nullptr) {
        TalErr_Format(TalExc_TypeError, "%s attribute not set", name);
        return nullptr;
    }
    if (!TalUnicode_Check(value)) {
        TalErr_Format(TalExc_TypeError, "%s attribute must be unicode", name);
        return nullptr;
    }
    return Tal_NewRef(value);
}

static TalObject *uerr_get_bytes_attr(TalObject *value, const char *name) {
    if (value == nullptr) {
        TalErr_Format(TalExc_TypeError, "%s attribute not set", name);
        return nullptr;
    }
    if (!TalBytes_Check(value)) {
        TalErr_Format(TalExc_TypeError, "%s attribute must be bytes", name);
        return nullptr;
    }
    return Tal_NewRef(value);
}

/* Length of the object attribute (str for encode/translate, bytes for
   decode), or -1 with an exception. */
static Tal_ssize_t uerr_object_length(TalUnicodeErrorObject *e, bool is_bytes) {
    // is_bytes must match the class: true for decoding errors, false for the other two. The wrong
    // flag makes a well-formed exception fail with a TypeError.
    TalObject *obj = is_bytes ? uerr_get_bytes_attr(e->object, "object") : uerr_get_str_attr(e->object, "object");
    if (obj == nullptr) {
        return -1;
    }
    // A length is never negative, so -1 is free to signal failure.
    Tal_ssize_t len = is_bytes ? TalBytes_GET_SIZE(obj) : TalUnicode_GET_LENGTH(obj);
    Tal_DECREF(obj);
    return len;
}

/* The exception checked against type, with the length of its object in
   *len; NULL with an exception. */
static TalUnicodeErrorObject *uerr_checked_with_length(TalObject *exc, TalTypeObject *type, bool is_bytes,
                                                       Tal_ssize_t *len) {
    TalUnicodeErrorObject *e = uerr_checked(exc, type);
    if (e == nullptr) {
        return nullptr;
    }
    *len = uerr_object_length(e, is_bytes);
    // A failed length leaves -1 in *len, while a failed type check leaves it untouched, so callers
    // should test only the returned pointer.
    return *len < 0 ? nullptr : e;
}

/* start is kept inside the object, end within 1..len. */
static int uerr_get_start(TalObject *exc, TalTypeObject *type, bool is_bytes, Tal_ssize_t *start) {
    Tal_ssize_t len;
    TalUnicodeErrorObject *e = uerr_checked_with_length(exc, type, is_bytes, &len);
    if (e == nullptr) {
        return -1;
    }
    // Works on a copy, so reading never corrects the stored field. On failure *start is not
    // written.
    Tal_ssize_t value = e->start;
    if (value < 0) value = 0;
    // With a length of 5, a start of 9 becomes 4, the last valid position. An empty object has no
    // valid position and gives 0 instead of -1.
    if (value >= len) value = len == 0 ? 0 : len - 1;
    *start = value;
    return 0;
}

static int uerr_get_end(TalObject *exc, TalTypeObject *type, bool is_bytes, Tal_ssize_t *end) {
    Tal_ssize_t len;
    TalUnicodeErrorObject *e = uerr_checked_with_length(exc, type, is_bytes, &len);
    if (e == nullptr) {
        return -1;
    }
    Tal_ssize_t value = e->end;
    // The lower limit comes first and the upper limit wins. With a length of 5, an end of 0 gives
    // 1 and an end of 9 gives 5; for an empty object the 1 is cut back to 0, so end never passes
    // the object.
    if (value < 1) value = 1;
    if (value > len) value = len;
    *end = value;
    return 0;
}

// Stores the value as given, without looking at the object, so it works even when the object is
// unset. Limits are applied when the value is read through the getters.
static int uerr_set_field(TalObject *exc, TalTypeObject *type, bool set_start, Tal_ssize_t value) {
    TalUnicodeErrorObject *e = uerr_checked(exc, type);
    if (e == nullptr) {
        return -1;
    }
    (set_start ? e->start : e->end) = value;
    return 0;
}

static TalObject *uerr_get_reason(TalObject *exc, TalTypeObject *type) {
    TalUnicodeErrorObject *e = uerr_checked(exc, type);
    return e == nullptr ? nullptr : uerr_get_str_attr(e->reason, "reason");
}

// The new text is created before the old reason is replaced, so a failed conversion leaves the
// exception as it was.
static int uerr_set_reason(TalObject *exc, TalTypeObject *type, const char *reason) {
    TalUnicodeErrorObject *e = uerr_checked(exc, type);
    if (e == nullptr) {
        return -1;
    }
    TalObject *text = TalUnicode_FromString(reason);
    if (text == nullptr) {
        return -1;
    }
    // The field takes over the reference to text, so there is no release afterwards.
    Tal_XSETREF(e->reason, text);
    return 0;
}

// The class each public accessor insists on. In the start and end getters, ENC and TRA go with
// is_bytes false and DEC with true.
#define ENC &_TalExc_UnicodeEncodeError_Type
#define DEC &_TalExc_UnicodeDecodeError_Type
#define TRA &_TalExc_UnicodeTranslateError_Type

// Gives a new reference, or null with a TypeError if the exception has the wrong class or its
// encoding is unset or not a str.
TalObject *TalUnicodeEncodeError_GetEncoding(TalObject *exc) {
    TalUnicodeErrorObject *e = uerr_checked(exc, ENC);
    return e == nullptr ? nullptr : uerr_get_str_attr(e->encoding, "encoding");
}

TalObject *TalUnicodeDecodeError_GetEncoding(TalObject *exc) {
    TalUnicodeErrorObject *e = uerr_checked(exc, DEC);
    return e == nullptr ? nullptr : uerr_get_str_attr(e->encoding, "encoding");
}

TalObject *TalUnicodeEncodeError_GetObject(TalObject *exc) {
    TalUnicodeErrorObject *e = uerr_checked(exc, ENC);
    return e == nullptr ? nullptr : uerr_get_str_attr(e->object, "object");
}

// Uses the bytes check where the encode and translate versions use the str check, matching what
// udecode_init stores.
TalObject *TalUnicodeDecodeError_GetObject(TalObject *exc) {
    TalUnicodeErrorObject *e = uerr_checked(exc, DEC);
    return e == nullptr ? nullptr : uerr_get_bytes_attr(e->object, "object");
}

TalObject *TalUnicodeTranslateError_GetObject(TalObject *exc) {
    TalUnicodeErrorObject *e = uerr_checked(exc, TRA);
    return e == nullptr ? nullptr : uerr_get_str_attr(e->object, "object");
}

// The false here is is_bytes: the length used for the limits is counted in characters, not bytes.
int TalUnicodeEncodeError_GetStart(TalObject *exc, Tal_ssize_t *start) {
    return uerr_get_start(exc, ENC, false, start);
}
int TalUnicodeDecodeError_GetStart(TalObject *exc, Tal_ssize_t *start) {
    return uerr_get_start(exc, DEC, true, start);
}
int TalUnicodeTranslateError_GetStart(TalObject *exc, Tal_ssize_t *start) {
    return uerr_get_start(exc, TRA, false, start);
}
// In the setters the flag chooses the field, true for start and false for end. It has nothing to
// do with is_bytes, which stands in the same place in the getters.
int TalUnicodeEncodeError_SetStart(TalObject *exc, Tal_ssize_t start) {
    return uerr_set_field(exc, ENC, true, start);
}
int TalUnicodeDecodeError_SetStart(TalObject *exc, Tal_ssize_t start) {
    return uerr_set_field(exc, DEC, true, start);
}
int TalUnicodeTranslateError_SetStart(TalObject *exc, Tal_ssize_t start) {
    return uerr_set_field(exc, TRA, true, start);
}
int TalUnicodeEncodeError_GetEnd(TalObject *exc, Tal_ssize_t *end) { return uerr_get_end(exc, ENC, false, end); }
int TalUnicodeDecodeError_GetEnd(TalObject *exc, Tal_ssize_t *end) { return uerr_get_end(exc, DEC, true, end); }
int TalUnicodeTranslateError_GetEnd(TalObject *exc, Tal_ssize_t *end) {
    return uerr_get_end(exc, TRA, false, end);
}
// The false selects the end field and is the same for all three classes, including the decode one.
int TalUnicodeEncodeError_SetEnd(TalObject *exc, Tal_ssize_t end) { return uerr_set_field(exc, ENC, false, end); }
int TalUnicodeDecodeError_SetEnd(TalObject *exc, Tal_ssize_t end) { return uerr_set_field(exc, DEC, false, end); }
int TalUnicodeTranslateError_SetEnd(TalObject *exc, Tal_ssize_t end) {
    return uerr_set_field(exc, TRA, false, end);
}
TalObject *TalUnicodeEncodeError_GetReason(TalObject *exc) { return uerr_get_reason(exc, ENC); }
TalObject *TalUnicodeDecodeError_GetReason(TalObject *exc) { return uerr_get_reason(exc, DEC); }
TalObject *TalUnicodeTranslateError_GetReason(TalObject *exc) { return uerr_get_reason(exc, TRA); }
// reason is a C string that is converted to a new str, so the caller keeps its buffer.
int TalUnicodeEncodeError_SetReason(TalObject *exc, const char *reason) {
    return uerr_set_reason(exc, ENC, reason);
}
int TalUnicodeDecodeError_SetReason(TalObject *exc, const char *reason) {
    return uerr_set_reason(exc, DEC, reason);
}
int TalUnicodeTranslateError_SetReason(TalObject *exc, const char *reason) {
    return uerr_set_reason(exc, TRA, reason);
}

// Goes through the normal constructor call, so udecode_init checks and stores the values as it
// would for a caller in the language itself. Returns a new reference, or null with an exception.
TalObject *TalUnicodeDecodeError_Create(const char *encoding, const char *object, Tal_ssize_t length,
                                        Tal_ssize_t start, Tal_ssize_t end, const char *reason) {
    TalObject *parts[5] = {
        TalUnicode_FromString(encoding), TalBytes_FromStringAndSize(object, length),
        TalLong_FromSsize_t(start),      TalLong_FromSsize_t(end),
        TalUnicode_FromString(reason),
    };
    // All five values are created before any is tested, so one failure can leave the others alive.
    // The inner loop releases them and skips the null ones.
    for (TalObject *part : parts) {
        if (part == nullptr) {
            for (TalObject *p : parts) {
                Tal_XDECREF(p);
            }
            return nullptr;
        }
    }
    // The tuple takes over the five references, which is why parts is not released afterwards.
    TalObject *args = _TalTuple_FromArraySteal(parts, 5);
    if (args == nullptr) {
        return nullptr;
    }
    // The object is already bytes, so udecode_init shares it and makes no second copy.
    TalObject *exc = TalObject_Call(TalExc_UnicodeDecodeError, args, nullptr);
    Tal_DECREF(args);
    return exc;
}
