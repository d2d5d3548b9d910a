// The native module _clinic_sample: one function per pattern of the
// generated argument parsers (parameter kinds, defaults, *args and
// **kwargs, every converter, methods with their defining class, class and
// static methods, __new__ and __init__, cloned declarations, return
// converters and the deprecation warnings). Each implementation hands back
// what the parser gave it, so tests/clinic/test_clinic.cpp can check the
// conversions. Its parsers are in clinic/sample.cpp.h, made by
// talvo_clinic; built by tests/clinic/CMakeLists.txt.
#include "Tal.h"

#include <initializer_list>

namespace {

/* A tuple of the given objects, NULL shown as None. */
TalObject *pack(std::initializer_list<TalObject *> items) {
    TalObject *t = TalTuple_New((Tal_ssize_t)items.size());
    if (t == nullptr) return nullptr;
    Tal_ssize_t i = 0;
    for (TalObject *o : items) TalTuple_SET_ITEM(t, i++, Tal_NewRef(o ? o : Tal_None));
    return t;
}

/* A tuple made of new references (stolen); NULL means failure. */
TalObject *pack_new(std::initializer_list<TalObject *> items) {
    bool failed = false;
    for (TalObject *o : items) failed |= o == nullptr;
    TalObject *t = failed ? nullptr : TalTuple_New((Tal_ssize_t)items.size());
    Tal_ssize_t i = 0;
    for (TalObject *o : items) {
        if (t != nullptr) {
            TalTuple_SET_ITEM(t, i++, o);
        } else {
            Tal_XDECREF(o);
        }
    }
    return t;
}

TalObject *as_bytes(const char *p, Tal_ssize_t n) { return TalBytes_FromStringAndSize(p, n); }
TalObject *view_bytes(Tal_buffer *view) { return TalBytes_FromStringAndSize((const char *)view->buf, view->len); }
TalObject *text(const char *s) { return s ? TalUnicode_FromString(s) : Tal_NewRef(Tal_None); }

/* The module's own converter: keeps the record's default name. */
struct custom_t {
    const char *name;
};

int custom_converter(TalObject *, void *) { return 1; }

struct ThingObject {
    TalObject_HEAD
    long serial;
};

}  // namespace

/*[parser declaration]
module _clinic_sample
class Thing "ThingObject *" ""
class Star "TalObject *" ""
class Kwd "TalObject *" ""
class NoInline "TalObject *" ""
converter level_t = int(c_default="-1")
[end of parser declaration]*/

#include "clinic/sample.cpp.h"

/*[parser declaration]
empty
[end of parser declaration]*/
static TalObject *empty_impl(TalObject *) { return Tal_NewRef(Tal_None); }

/*[parser declaration]
objects
    a: object
    b: object = NULL
    /
[end of parser declaration]*/
static TalObject *objects_impl(TalObject *, TalObject *a, TalObject *b) { return pack({a, b}); }

/*[parser declaration]
one_bytes
    a: TalBytesObject
    /
Take exactly one bytes object.
[end of parser declaration]*/
static TalObject *one_bytes_impl(TalObject *, TalObject *a) { return pack({a}); }

/*[parser declaration]
typed
    a: TalBytesObject
    b: TalByteArrayObject
    c: unicode
    d: object(subclass_of="&TalLong_Type")
    /
[end of parser declaration]*/
static TalObject *typed_impl(TalObject *, TalObject *a, TalObject *b, TalObject *c, TalObject *d) {
    return pack({a, b, c, d});
}

/*[parser declaration]
bools
    a: bool = True
    b: bool(accept={int}) = True
    c: bool(c_default="-2") = True
    d: bool(c_default="-3") = x
    /
[end of parser declaration]*/
static TalObject *bools_impl(TalObject *, int a, int b, int c, int d) {
    return Tal_BuildValue("iiii", a, b, c, d);
}

/*[parser declaration]
small_ints
    a: unsigned_char = 12
    b: unsigned_char(bitwise=True) = 34
    c: short = 12
    d: unsigned_short = 12
    e: unsigned_short(bitwise=True) = 56
    /
[end of parser declaration]*/
static TalObject *small_ints_impl(TalObject *, unsigned char a, unsigned char b, short c, unsigned short d,
                                  unsigned short e) {
    return Tal_BuildValue("iiiii", (int)a, (int)b, (int)c, (int)d, (int)e);
}

/*[parser declaration]
ints
    a: int = 12
    b: int(accept={str}) = 45
    c: unsigned_int = 12
    d: unsigned_int(bitwise=True) = 56
    /
[end of parser declaration]*/
static TalObject *ints_impl(TalObject *, int a, int b, unsigned int c, unsigned int d) {
    return pack_new(
        {TalLong_FromLong(a), TalLong_FromLong(b), TalLong_FromUnsignedLong(c), TalLong_FromUnsignedLong(d)});
}

/*[parser declaration]
longs
    a: long = 12
    b: unsigned_long = 12
    c: unsigned_long(bitwise=True) = 56
    d: long_long = 12
    e: unsigned_long_long(bitwise=True) = 56
    /
[end of parser declaration]*/
static TalObject *longs_impl(TalObject *, long a, unsigned long b, unsigned long c, long long d,
                             unsigned long long e) {
    return pack_new({TalLong_FromLong(a), TalLong_FromUnsignedLong(b), TalLong_FromUnsignedLong(c),
                     TalLong_FromLongLong(d), TalLong_FromUnsignedLongLong(e)});
}

/*[parser declaration]
sizes
    a: Tal_ssize_t = 12
    b: Tal_ssize_t(accept={int, NoneType}) = 34
    c: slice_index = 56
    d: slice_index(accept={int}) = 78
    e: size_t = 90
    /
[end of parser declaration]*/
static TalObject *sizes_impl(TalObject *, Tal_ssize_t a, Tal_ssize_t b, Tal_ssize_t c, Tal_ssize_t d, size_t e) {
    return pack_new({TalLong_FromSsize_t(a), TalLong_FromSsize_t(b), TalLong_FromSsize_t(c),
                     TalLong_FromSsize_t(d), TalLong_FromSize_t(e)});
}

/*[parser declaration]
floats
    z: Tal_complex
    f: float = 12.5
    d: double = 12.5
    /
[end of parser declaration]*/
static TalObject *floats_impl(TalObject *, Tal_complex z, float f, double d) {
    return pack_new({TalComplex_FromCComplex(z), TalFloat_FromDouble((double)f), TalFloat_FromDouble(d)});
}

/*[parser declaration]
chars
    a: char = b'A'
    b: char = b'\x07'
    c: char = b'\x08'
    d: char = b'\t'
    e: char = b'\n'
    f: char = b'\x0b'
    g: char = b'\x0c'
    h: char = b'\r'
    i: char = b'"'
    j: char = b"'"
    k: char = b'?'
    l: char = b'\\'
    m: char = b'\x00'
    n: char = b'\xff'
    /
[end of parser declaration]*/
static TalObject *chars_impl(TalObject *, char a, char b, char c, char d, char e, char f, char g, char h, char i,
                             char j, char k, char l, char m, char n) {
    const char all[] = {a, b, c, d, e, f, g, h, i, j, k, l, m, n};
    TalObject *t = TalTuple_New(14);
    for (int x = 0; t != nullptr && x < 14; x++) {
        TalObject *v = TalLong_FromUnsignedLong((unsigned char)all[x]);
        if (v == nullptr) {
            Tal_CLEAR(t);
            break;
        }
        TalTuple_SET_ITEM(t, x, v);
    }
    return t;
}

/*[parser declaration]
strs
    a: str = 'a'
    b: str(accept={str, NoneType}) = None
    c: str(zeroes=True) = 'cc'
    /
[end of parser declaration]*/
static TalObject *strs_impl(TalObject *, const char *a, const char *b, const char *c, Tal_ssize_t c_length) {
    return pack_new({text(a), text(b), TalUnicode_FromStringAndSize(c, c_length)});
}

/*[parser declaration]
format_strs
    a: str = 'a'
    b: str(accept={robuffer}) = 'b'
    c: str(accept={str, robuffer}, zeroes=True) = 'c'
    /
[end of parser declaration]*/
static TalObject *format_strs_impl(TalObject *, const char *a, const char *b, const char *c,
                                   Tal_ssize_t c_length) {
    return pack_new({text(a), text(b), TalUnicode_FromStringAndSize(c, c_length)});
}

/*[parser declaration]
encoded
    a: str(encoding='latin-1')
    b: str(encoding='latin-1', accept={str, bytes, bytearray})
    c: str(encoding='latin-1', accept={str, bytes, bytearray}, zeroes=True)
    /
[end of parser declaration]*/
static TalObject *encoded_impl(TalObject *, char *a, char *b, char *c, Tal_ssize_t c_length) {
    return pack_new(
        {as_bytes(a, (Tal_ssize_t)strlen(a)), as_bytes(b, (Tal_ssize_t)strlen(b)), as_bytes(c, c_length)});
}

/*[parser declaration]
buffers
    a: Tal_buffer
    b: Tal_buffer(accept={str, buffer, NoneType})
    c: Tal_buffer(accept={rwbuffer})
    /
[end of parser declaration]*/
static TalObject *buffers_impl(TalObject *, Tal_buffer *a, Tal_buffer *b, Tal_buffer *c) {
    return pack_new({view_bytes(a), view_bytes(b), view_bytes(c)});
}

/*[parser declaration]
compress
    data: Tal_buffer
    /
    level: level_t = 6
    wbits: int(c_default="15") = MAX_WBITS
Return the data and the settings.
[end of parser declaration]*/
static TalObject *compress_impl(TalObject *, Tal_buffer *data, int level, int wbits) {
    return pack_new({view_bytes(data), TalLong_FromLong(level), TalLong_FromLong(wbits)});
}

/*[parser declaration]
keywords
    a: object
    b: object
[end of parser declaration]*/
static TalObject *keywords_impl(TalObject *, TalObject *a, TalObject *b) { return pack({a, b}); }

/*[parser declaration]
keywords_opt_kwonly
    a: object
    b: object = None
    *
    c: object = None
    d: object = None
[end of parser declaration]*/
static TalObject *keywords_opt_kwonly_impl(TalObject *, TalObject *a, TalObject *b, TalObject *c, TalObject *d) {
    return pack({a, b, c, d});
}

/*[parser declaration]
posonly_keywords_kwonly_opt
    a: object
    /
    b: object
    *
    c: object
    d: object = None
    e: object = None
[end of parser declaration]*/
static TalObject *posonly_keywords_kwonly_opt_impl(TalObject *, TalObject *a, TalObject *b, TalObject *c,
                                                   TalObject *d, TalObject *e) {
    return pack({a, b, c, d, e});
}

/*[parser declaration]
posonly_opt_keywords_opt_kwonly_opt
    a: object
    b: object = None
    /
    c: object = None
    *
    d: object = None
[end of parser declaration]*/
static TalObject *posonly_opt_keywords_opt_kwonly_opt_impl(TalObject *, TalObject *a, TalObject *b, TalObject *c,
                                                           TalObject *d) {
    return pack({a, b, c, d});
}

/*[parser declaration]
keyword_only
    *
    a: object
[end of parser declaration]*/
static TalObject *keyword_only_impl(TalObject *, TalObject *a) { return pack({a}); }

/*[parser declaration]
varpos
    *args: tuple
[end of parser declaration]*/
static TalObject *varpos_impl(TalObject *, TalObject *args) { return Tal_NewRef(args); }

/*[parser declaration]
posonly_req_opt_varpos
    a: object
    b: object = False
    /
    *args: tuple
[end of parser declaration]*/
static TalObject *posonly_req_opt_varpos_impl(TalObject *, TalObject *a, TalObject *b, TalObject *args) {
    return pack({a, b, args});
}

/*[parser declaration]
posonly_varpos_array
    a: object
    /
    *args: array
[end of parser declaration]*/
static TalObject *posonly_varpos_array_impl(TalObject *, TalObject *a, TalObject *const *args,
                                            Tal_ssize_t args_length) {
    return pack_new({Tal_NewRef(a), _TalTuple_FromArray(args, args_length)});
}

/*[parser declaration]
poskw_varpos_kwonly_opt
    a: object
    *args: tuple
    b: bool = False
    c: object = False
[end of parser declaration]*/
static TalObject *poskw_varpos_kwonly_opt_impl(TalObject *, TalObject *a, TalObject *args, int b, TalObject *c) {
    return pack({a, args, b ? Tal_True : Tal_False, c});
}

/*[parser declaration]
varpos_kwonly_req_opt
    *args: tuple
    a: object
    b: object = False
[end of parser declaration]*/
static TalObject *varpos_kwonly_req_opt_impl(TalObject *, TalObject *args, TalObject *a, TalObject *b) {
    return pack({args, a, b});
}

/*[parser declaration]
null_or_tuple_for_varargs
    name: object
    *constraints: tuple
    covariant: bool = False
See the varargs handling of keyword-only parameters.
[end of parser declaration]*/
static TalObject *null_or_tuple_for_varargs_impl(TalObject *, TalObject *name, TalObject *constraints,
                                                 int covariant) {
    return pack({name, constraints, covariant ? Tal_True : Tal_False});
}

/*[parser declaration]
varkw
    a: object
    /
    b: object = None
    **kwargs: dict
[end of parser declaration]*/
static TalObject *varkw_impl(TalObject *, TalObject *a, TalObject *b, TalObject *kwargs) {
    return pack({a, b, kwargs});
}

/*[parser declaration]
varpos_varkw
    *args: tuple
    **kwargs: dict
[end of parser declaration]*/
static TalObject *varpos_varkw_impl(TalObject *, TalObject *args, TalObject *kwargs) {
    return pack({args, kwargs});
}

/*[parser declaration]
clone_f1
    path: str
[end of parser declaration]*/
static TalObject *clone_f1_impl(TalObject *, const char *path) { return text(path); }

/*[parser declaration]
clone_f2 = clone_f1
[end of parser declaration]*/
static TalObject *clone_f2_impl(TalObject *, const char *path) { return text(path); }

/*[parser declaration]
clone_with_conv_f1
    path: object(converter="custom_converter", type="custom_t", c_default='{"$func"}') = None
[end of parser declaration]*/
static TalObject *clone_with_conv_f1_impl(TalObject *, custom_t path) { return text(path.name); }

/*[parser declaration]
clone_with_conv_f2 = clone_with_conv_f1
[end of parser declaration]*/
static TalObject *clone_with_conv_f2_impl(TalObject *, custom_t path) { return text(path.name); }

/*[parser declaration]
add_ints -> int
    a: int
    b: int
    /
[end of parser declaration]*/
static int add_ints_impl(TalObject *, int a, int b) {
    if (a == 0 && b == 0) {
        TalErr_SetString(TalExc_ValueError, "both zero");
        return -1;
    }
    return a + b;
}

/*[parser declaration]
half -> double
    x: double
    /
[end of parser declaration]*/
static double half_impl(TalObject *, double x) { return x / 2; }

/*[parser declaration]
descriptor as sample_descriptor
    fd: fildes
    /
[end of parser declaration]*/
static TalObject *sample_descriptor_impl(TalObject *, int fd) { return TalLong_FromLong(fd); }

/* ---- deprecated call forms --------------------------------------------- */

/*[parser declaration]
depr_star_pos0_len1
    * [from 3.14]
    a: object
[end of parser declaration]*/
static TalObject *depr_star_pos0_len1_impl(TalObject *, TalObject *) { return Tal_NewRef(Tal_None); }

/*[parser declaration]
depr_star_pos1_len1_opt
    a: object
    * [from 3.14]
    b: object = None
[end of parser declaration]*/
static TalObject *depr_star_pos1_len1_opt_impl(TalObject *, TalObject *, TalObject *) {
    return Tal_NewRef(Tal_None);
}

/*[parser declaration]
depr_star_pos1_len2_with_kwd
    a: object
    * [from 3.14]
    b: object
    c: object
    *
    d: object
[end of parser declaration]*/
static TalObject *depr_star_pos1_len2_with_kwd_impl(TalObject *, TalObject *, TalObject *, TalObject *,
                                                    TalObject *) {
    return Tal_NewRef(Tal_None);
}

/*[parser declaration]
depr_star_multi
    a: object
    * [from 3.16]
    b: object
    * [from 3.15]
    c: object
    d: object
    * [from 3.14]
    e: object
    f: object
    g: object
    *
    h: object
[end of parser declaration]*/
static TalObject *depr_star_multi_impl(TalObject *, TalObject *, TalObject *, TalObject *, TalObject *,
                                       TalObject *, TalObject *, TalObject *, TalObject *) {
    return Tal_NewRef(Tal_None);
}

/*[parser declaration]
depr_star_noinline
    a: object
    * [from 3.14]
    b: object
    c: object = None
    *
    d: str(accept={str, robuffer}, zeroes=True) = ''
[end of parser declaration]*/
static TalObject *depr_star_noinline_impl(TalObject *, TalObject *a, TalObject *b, TalObject *c, const char *d,
                                          Tal_ssize_t d_length) {
    return pack_new({Tal_NewRef(a), Tal_NewRef(b), Tal_NewRef(c), TalUnicode_FromStringAndSize(d, d_length)});
}

/*[parser declaration]
depr_kwd_required_1
    a: object
    /
    b: object
    / [from 3.14]
[end of parser declaration]*/
static TalObject *depr_kwd_required_1_impl(TalObject *, TalObject *a, TalObject *b) { return pack({a, b}); }

/*[parser declaration]
depr_kwd_optional_2
    a: object
    /
    b: object = None
    c: object = None
    / [from 3.14]
[end of parser declaration]*/
static TalObject *depr_kwd_optional_2_impl(TalObject *, TalObject *a, TalObject *b, TalObject *c) {
    return pack({a, b, c});
}

/*[parser declaration]
depr_kwd_noinline
    a: object
    /
    b: object
    c: object = None
    / [from 3.14]
    d: str(accept={str, robuffer}, zeroes=True) = ''
[end of parser declaration]*/
static TalObject *depr_kwd_noinline_impl(TalObject *, TalObject *, TalObject *, TalObject *, const char *,
                                         Tal_ssize_t) {
    return Tal_NewRef(Tal_None);
}

/*[parser declaration]
depr_kwd_multi
    a: object
    /
    b: object
    / [from 3.14]
    c: object
    d: object
    / [from 3.15]
    e: object
    f: object
    g: object
    / [from 3.16]
    h: object
[end of parser declaration]*/
static TalObject *depr_kwd_multi_impl(TalObject *, TalObject *, TalObject *, TalObject *, TalObject *, TalObject *,
                                      TalObject *, TalObject *, TalObject *) {
    return Tal_NewRef(Tal_None);
}

/*[parser declaration]
depr_multi
    a: object
    /
    b: object
    / [from 3.14]
    c: object
    / [from 3.15]
    d: object
    * [from 3.15]
    e: object
    * [from 3.14]
    f: object
    *
    g: object
[end of parser declaration]*/
static TalObject *depr_multi_impl(TalObject *, TalObject *, TalObject *, TalObject *, TalObject *, TalObject *,
                                  TalObject *, TalObject *) {
    return Tal_NewRef(Tal_None);
}

/* ---- Thing: methods, class and static methods ------------------------------ */

/*[parser declaration]
Thing.get_defining_class
    cls: defining_class
[end of parser declaration]*/
static TalObject *Thing_get_defining_class_impl(ThingObject *, TalTypeObject *cls) {
    return Tal_NewRef((TalObject *)cls);
}

/*[parser declaration]
Thing.defclass_posonly_varpos
    cls: defining_class
    a: object
    /
    *args: tuple
[end of parser declaration]*/
static TalObject *Thing_defclass_posonly_varpos_impl(ThingObject *, TalTypeObject *cls, TalObject *a,
                                                     TalObject *args) {
    return pack({(TalObject *)cls, a, args});
}

/*[parser declaration]
Thing.serial
    me: self(type="ThingObject *")
    step: long = 1
[end of parser declaration]*/
static TalObject *Thing_serial_impl(ThingObject *me, long step) {
    me->serial += step;
    return TalLong_FromLong(me->serial);
}

/*[parser declaration]
@classmethod
@no_fastcall
Thing.varpos_no_fastcall
    *args: tuple
[end of parser declaration]*/
static TalObject *Thing_varpos_no_fastcall_impl(TalTypeObject *, TalObject *args) { return Tal_NewRef(args); }

/*[parser declaration]
@classmethod
@no_fastcall
Thing.posonly_req_opt_varpos_no_fastcall
    a: object
    b: object = False
    /
    *args: tuple
[end of parser declaration]*/
static TalObject *Thing_posonly_req_opt_varpos_no_fastcall_impl(TalTypeObject *, TalObject *a, TalObject *b,
                                                                TalObject *args) {
    return pack({a, b, args});
}

/*[parser declaration]
@classmethod
@no_fastcall
Thing.posonly_poskw_varpos_array_no_fastcall
    a: object
    /
    b: object
    *args: array
[end of parser declaration]*/
static TalObject *Thing_posonly_poskw_varpos_array_no_fastcall_impl(TalTypeObject *type, TalObject *a,
                                                                    TalObject *b, TalObject *const *args,
                                                                    Tal_ssize_t args_length) {
    return pack_new(
        {Tal_NewRef((TalObject *)type), Tal_NewRef(a), Tal_NewRef(b), _TalTuple_FromArray(args, args_length)});
}

/*[parser declaration]
@staticmethod
Thing.twice -> long
    x: long
    /
[end of parser declaration]*/
static long Thing_twice_impl(long x) { return 2 * x; }

/* ---- types with deprecated constructor call forms --------------------------- */

/*[parser declaration]
Star.__new__
    * [from 3.14]
    a: object = None
[end of parser declaration]*/
static TalObject *Star_new_impl(TalTypeObject *type, TalObject *) { return type->tp_alloc(type, 0); }

/*[parser declaration]
Star.cloned
    * [from 3.14]
    a: object = None
[end of parser declaration]*/
static TalObject *Star_cloned_impl(TalObject *, TalObject *) { return Tal_NewRef(Tal_None); }

/*[parser declaration]
Kwd.__init__
    a: object = None
    / [from 3.14]
[end of parser declaration]*/
static int Kwd_init_impl(TalObject *, TalObject *) { return 0; }

/*[parser declaration]
Kwd.cloned = Star.cloned
[end of parser declaration]*/
static TalObject *Kwd_cloned_impl(TalObject *, TalObject *) { return Tal_NewRef(Tal_None); }

/*[parser declaration]
NoInline.__init__
    a: object
    * [from 3.14]
    b: object
    c: object = None
    *
    d: str(accept={str, robuffer}, zeroes=True) = ''
[end of parser declaration]*/
static int NoInline_init_impl(TalObject *, TalObject *, TalObject *, TalObject *, const char *, Tal_ssize_t) {
    return 0;
}

/* ---- module definition ------------------------------------------------------ */

namespace {

// clang-format off
TalMethodDef thing_methods[] = {
    THING_GET_DEFINING_CLASS_METHODDEF
    THING_DEFCLASS_POSONLY_VARPOS_METHODDEF
    THING_SERIAL_METHODDEF
    THING_VARPOS_NO_FASTCALL_METHODDEF
    THING_POSONLY_REQ_OPT_VARPOS_NO_FASTCALL_METHODDEF
    THING_POSONLY_POSKW_VARPOS_ARRAY_NO_FASTCALL_METHODDEF
    THING_TWICE_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

TalMethodDef star_methods[] = {STAR_CLONED_METHODDEF{nullptr, nullptr, 0, nullptr}};
TalMethodDef kwd_methods[] = {KWD_CLONED_METHODDEF{nullptr, nullptr, 0, nullptr}};

TalType_Slot thing_slots[] = {
    {Tal_tp_methods, thing_methods}, {Tal_tp_new, (void *)TalType_GenericNew}, {0, nullptr}};
TalType_Slot star_slots[] = {{Tal_tp_methods, star_methods}, {Tal_tp_new, (void *)Star_new}, {0, nullptr}};
TalType_Slot kwd_slots[] = {{Tal_tp_methods, kwd_methods},
                            {Tal_tp_new, (void *)TalType_GenericNew},
                            {Tal_tp_init, (void *)Kwd_init},
                            {0, nullptr}};
TalType_Slot noinline_slots[] = {
    {Tal_tp_new, (void *)TalType_GenericNew}, {Tal_tp_init, (void *)NoInline_init}, {0, nullptr}};

TalType_Spec type_specs[] = {
    {"_clinic_sample.Thing", (int)sizeof(ThingObject), 0, Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE, thing_slots},
    {"_clinic_sample.Star", (int)sizeof(TalObject), 0, Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE, star_slots},
    {"_clinic_sample.Kwd", (int)sizeof(TalObject), 0, Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE, kwd_slots},
    {"_clinic_sample.NoInline", (int)sizeof(TalObject), 0, Tal_TPFLAGS_DEFAULT, noinline_slots},
};

// clang-format off
TalMethodDef module_methods[] = {
    EMPTY_METHODDEF
    OBJECTS_METHODDEF
    ONE_BYTES_METHODDEF
    TYPED_METHODDEF
    BOOLS_METHODDEF
    SMALL_INTS_METHODDEF
    INTS_METHODDEF
    LONGS_METHODDEF
    SIZES_METHODDEF
    FLOATS_METHODDEF
    CHARS_METHODDEF
    STRS_METHODDEF
    FORMAT_STRS_METHODDEF
    ENCODED_METHODDEF
    BUFFERS_METHODDEF
    COMPRESS_METHODDEF
    KEYWORDS_METHODDEF
    KEYWORDS_OPT_KWONLY_METHODDEF
    POSONLY_KEYWORDS_KWONLY_OPT_METHODDEF
    POSONLY_OPT_KEYWORDS_OPT_KWONLY_OPT_METHODDEF
    KEYWORD_ONLY_METHODDEF
    VARPOS_METHODDEF
    POSONLY_REQ_OPT_VARPOS_METHODDEF
    POSONLY_VARPOS_ARRAY_METHODDEF
    POSKW_VARPOS_KWONLY_OPT_METHODDEF
    VARPOS_KWONLY_REQ_OPT_METHODDEF
    NULL_OR_TUPLE_FOR_VARARGS_METHODDEF
    VARKW_METHODDEF
    VARPOS_VARKW_METHODDEF
    CLONE_F1_METHODDEF
    CLONE_F2_METHODDEF
    CLONE_WITH_CONV_F1_METHODDEF
    CLONE_WITH_CONV_F2_METHODDEF
    ADD_INTS_METHODDEF
    HALF_METHODDEF
    SAMPLE_DESCRIPTOR_METHODDEF
    DEPR_STAR_POS0_LEN1_METHODDEF
    DEPR_STAR_POS1_LEN1_OPT_METHODDEF
    DEPR_STAR_POS1_LEN2_WITH_KWD_METHODDEF
    DEPR_STAR_MULTI_METHODDEF
    DEPR_STAR_NOINLINE_METHODDEF
    DEPR_KWD_REQUIRED_1_METHODDEF
    DEPR_KWD_OPTIONAL_2_METHODDEF
    DEPR_KWD_NOINLINE_METHODDEF
    DEPR_KWD_MULTI_METHODDEF
    DEPR_MULTI_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

/* The documentation strings of the constructors become module
   attributes, so tests can read them. */
struct NamedDoc {
    const char *name, *doc;
};
const NamedDoc constructor_docs[] = {
    {"STAR_DOC", Star_new__doc__},
    {"KWD_DOC", Kwd_init__doc__},
    {"NOINLINE_DOC", NoInline_init__doc__},
};

TalModuleDef sample_def = {
    TalModuleDef_HEAD_INIT, "_clinic_sample", nullptr, -1, module_methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

TAL_MODINIT_FUNC TalInit__clinic_sample(void) {
    TalObject *m = TalModule_Create(&sample_def);
    if (m == nullptr) return nullptr;
    for (TalType_Spec &spec : type_specs) {
        TalObject *type = TalType_FromSpec(&spec);
        int rc = type == nullptr ? -1 : TalModule_AddType(m, (TalTypeObject *)type);
        Tal_XDECREF(type);
        if (rc < 0) {
            Tal_DECREF(m);
            return nullptr;
        }
    }
    for (const NamedDoc &d : constructor_docs) {
        if (TalModule_AddStringConstant(m, d.name, d.doc) < 0) {
            Tal_DECREF(m);
            return nullptr;
        }
    }
    return m;
}
