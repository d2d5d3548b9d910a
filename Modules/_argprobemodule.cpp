/* _argprobe: probes of the generated argument parsers.

   Each probe is a parser declaration plus a hand-written _impl that hands
   back what the parser produced, as a tuple, so Talvo code can compare it
   with what it passed. The module frame, the result packing and the
   converter and parameter-pattern probes live here. Built by
   Modules/cmake/_argprobe.cmake. */
#include "argprobe.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

void argprobe_assert_failed(const char *expr, const char *file, int line, const char *func) {
    std::fprintf(stderr, "%s:%d: %s: probe assertion '%s' failed.\n", file, line, func, expr);
    std::fflush(stderr);
    std::abort();
}

TalObject *pack_arguments_newref(std::initializer_list<TalObject *> args) {
    ARGPROBE_ASSERT(!TalErr_Occurred());
    TalObject *tuple = TalTuple_New((Tal_ssize_t)args.size());
    if (tuple == nullptr) {
        return nullptr;
    }
    int i = 0;
    for (TalObject *arg : args) {
        if (arg == nullptr) {
            arg = Tal_None;
        } else if (_TalObject_IsFreed(arg)) {
            TalErr_Format(TalExc_AssertionError, "argument %d at %p is freed or corrupted!", i, (void *)arg);
            Tal_DECREF(tuple);
            return nullptr;
        }
        TalTuple_SET_ITEM(tuple, i, Tal_NewRef(arg));
        i++;
    }
    return tuple;
}

namespace {

/* The converter probes' packing: values is the list of freshly made
   objects (new references, stolen) in parameter order; a NULL one is a
   failed constructor, whose exception is kept. */
TalObject *pack_values(std::initializer_list<TalObject *> values) {
    bool failed = false;
    for (TalObject *v : values) {
        if (v == nullptr) {
            ARGPROBE_ASSERT(TalErr_Occurred());
            failed = true;
        }
    }
    TalObject *tuple = failed ? nullptr : TalTuple_New((Tal_ssize_t)values.size());
    Tal_ssize_t i = 0;
    for (TalObject *v : values) {
        if (tuple != nullptr) {
            TalTuple_SET_ITEM(tuple, i++, v);
        } else {
            Tal_XDECREF(v);
        }
    }
    return tuple;
}

TalObject *ulong_obj(unsigned long v) { return TalLong_FromUnsignedLong(v); }

TalObject *truth(int v) { return Tal_NewRef(v ? Tal_True : Tal_False); }

/* A bytes copy of a parsed view. */
TalObject *view_copy(Tal_buffer *view) {
    TalObject *bytes = TalBytes_FromStringAndSize(nullptr, view->len);
    if (bytes != nullptr && TalBuffer_ToContiguous(TalBytes_AS_STRING(bytes), view, view->len, 'C') < 0) {
        Tal_CLEAR(bytes);
    }
    return bytes;
}

/* The module's own converter value: keeps its default, the probe's name. */
struct NamedDefault {
    const char *name;
};

int name_keeper(TalObject *, void *) { return 1; }

/* Types of the module: nothing but the object head. */
TalTypeObject TestClass = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "_argprobe.TestClass",
    .tp_basicsize = sizeof(TalObject),
    .tp_new = TalType_GenericNew,
};

}  // namespace

/*[parser declaration]
module _argprobe
class _argprobe.TestClass "TalObject *" "&TestClass"
[end of parser declaration]*/

#include "clinic/_argprobemodule.cpp.h"

/*[parser declaration]
_argprobe.test_empty_function

[end of parser declaration]*/
static TalObject *_argprobe_test_empty_function_impl(TalObject *) { Tal_RETURN_NONE; }

/*[parser declaration]
_argprobe.objects_converter
    a: object
    b: object = NULL
    /

[end of parser declaration]*/
static TalObject *_argprobe_objects_converter_impl(TalObject *, TalObject *a, TalObject *b) {
    return pack_arguments_newref({a, b});
}

/*[parser declaration]
_argprobe.bytes_object_converter
    a: TalBytesObject
    /

[end of parser declaration]*/
static TalObject *_argprobe_bytes_object_converter_impl(TalObject *, TalObject *a) {
    return pack_arguments_newref({a});
}

/*[parser declaration]
_argprobe.byte_array_object_converter
    a: TalByteArrayObject
    /

[end of parser declaration]*/
static TalObject *_argprobe_byte_array_object_converter_impl(TalObject *, TalObject *a) {
    return pack_arguments_newref({a});
}

/*[parser declaration]
_argprobe.unicode_converter
    a: unicode
    /

[end of parser declaration]*/
static TalObject *_argprobe_unicode_converter_impl(TalObject *, TalObject *a) {
    return pack_arguments_newref({a});
}

/*[parser declaration]
_argprobe.bool_converter
    a: bool = True
    b: bool = True
    c: bool(accept={int}) = True
    /

[end of parser declaration]*/
static TalObject *_argprobe_bool_converter_impl(TalObject *, int a, int b, int c) {
    TalObject *values[3] = {truth(a), truth(b), truth(c)};
    TalObject *result = pack_arguments_newref({values[0], values[1], values[2]});
    for (TalObject *v : values) Tal_DECREF(v);
    return result;
}

/*[parser declaration]
_argprobe.bool_converter_c_default
    a: bool = True
    b: bool = False
    c: bool(c_default="-2") = True
    d: bool(c_default="-3") = x
    /

[end of parser declaration]*/
static TalObject *_argprobe_bool_converter_c_default_impl(TalObject *, int a, int b, int c, int d) {
    return Tal_BuildValue("iiii", a, b, c, d);
}

/*[parser declaration]
_argprobe.char_converter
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
static TalObject *_argprobe_char_converter_impl(TalObject *, char a, char b, char c, char d, char e, char f,
                                                char g, char h, char i, char j, char k, char l, char m, char n) {
    ARGPROBE_ASSERT(!TalErr_Occurred());
    auto u = [](char ch) { return ulong_obj((unsigned char)ch); };
    return pack_values({u(a), u(b), u(c), u(d), u(e), u(f), u(g), u(h), u(i), u(j), u(k), u(l), u(m), u(n)});
}

/*[parser declaration]
_argprobe.unsigned_char_converter
    a: unsigned_char = 12
    b: unsigned_char(bitwise=False) = 34
    c: unsigned_char(bitwise=True) = 56
    /

[end of parser declaration]*/
static TalObject *_argprobe_unsigned_char_converter_impl(TalObject *, unsigned char a, unsigned char b,
                                                         unsigned char c) {
    ARGPROBE_ASSERT(!TalErr_Occurred());
    return pack_values({ulong_obj(a), ulong_obj(b), ulong_obj(c)});
}

/*[parser declaration]
_argprobe.short_converter
    a: short = 12
    /

[end of parser declaration]*/
static TalObject *_argprobe_short_converter_impl(TalObject *, short a) {
    ARGPROBE_ASSERT(!TalErr_Occurred());
    return pack_values({TalLong_FromLong(a)});
}

/*[parser declaration]
_argprobe.unsigned_short_converter
    a: unsigned_short = 12
    b: unsigned_short(bitwise=False) = 34
    c: unsigned_short(bitwise=True) = 56
    /

[end of parser declaration]*/
static TalObject *_argprobe_unsigned_short_converter_impl(TalObject *, unsigned short a, unsigned short b,
                                                          unsigned short c) {
    ARGPROBE_ASSERT(!TalErr_Occurred());
    return pack_values({ulong_obj(a), ulong_obj(b), ulong_obj(c)});
}

/*[parser declaration]
_argprobe.int_converter
    a: int = 12
    b: int = 34
    c: int(accept={str}) = 45
    /

[end of parser declaration]*/
static TalObject *_argprobe_int_converter_impl(TalObject *, int a, int b, int c) {
    ARGPROBE_ASSERT(!TalErr_Occurred());
    return pack_values({TalLong_FromLong(a), TalLong_FromLong(b), TalLong_FromLong(c)});
}

/*[parser declaration]
_argprobe.unsigned_int_converter
    a: unsigned_int = 12
    b: unsigned_int(bitwise=False) = 34
    c: unsigned_int(bitwise=True) = 56
    /

[end of parser declaration]*/
static TalObject *_argprobe_unsigned_int_converter_impl(TalObject *, unsigned int a, unsigned int b,
                                                        unsigned int c) {
    ARGPROBE_ASSERT(!TalErr_Occurred());
    return pack_values({ulong_obj(a), ulong_obj(b), ulong_obj(c)});
}

/*[parser declaration]
_argprobe.long_converter
    a: long = 12
    /

[end of parser declaration]*/
static TalObject *_argprobe_long_converter_impl(TalObject *, long a) {
    ARGPROBE_ASSERT(!TalErr_Occurred());
    return pack_values({TalLong_FromLong(a)});
}

/*[parser declaration]
_argprobe.unsigned_long_converter
    a: unsigned_long = 12
    b: unsigned_long(bitwise=False) = 34
    c: unsigned_long(bitwise=True) = 56
    /

[end of parser declaration]*/
static TalObject *_argprobe_unsigned_long_converter_impl(TalObject *, unsigned long a, unsigned long b,
                                                         unsigned long c) {
    ARGPROBE_ASSERT(!TalErr_Occurred());
    return pack_values({ulong_obj(a), ulong_obj(b), ulong_obj(c)});
}

/*[parser declaration]
_argprobe.long_long_converter
    a: long_long = 12
    /

[end of parser declaration]*/
static TalObject *_argprobe_long_long_converter_impl(TalObject *, long long a) {
    ARGPROBE_ASSERT(!TalErr_Occurred());
    return pack_values({TalLong_FromLongLong(a)});
}

/*[parser declaration]
_argprobe.unsigned_long_long_converter
    a: unsigned_long_long = 12
    b: unsigned_long_long(bitwise=False) = 34
    c: unsigned_long_long(bitwise=True) = 56
    /

[end of parser declaration]*/
static TalObject *_argprobe_unsigned_long_long_converter_impl(TalObject *, unsigned long long a,
                                                              unsigned long long b, unsigned long long c) {
    ARGPROBE_ASSERT(!TalErr_Occurred());
    return pack_values(
        {TalLong_FromUnsignedLongLong(a), TalLong_FromUnsignedLongLong(b), TalLong_FromUnsignedLongLong(c)});
}

/*[parser declaration]
_argprobe.tal_ssize_t_converter
    a: Tal_ssize_t = 12
    b: Tal_ssize_t = 34
    c: Tal_ssize_t(accept={int, NoneType}) = 56
    /

[end of parser declaration]*/
static TalObject *_argprobe_tal_ssize_t_converter_impl(TalObject *, Tal_ssize_t a, Tal_ssize_t b, Tal_ssize_t c) {
    ARGPROBE_ASSERT(!TalErr_Occurred());
    return pack_values({TalLong_FromSsize_t(a), TalLong_FromSsize_t(b), TalLong_FromSsize_t(c)});
}

/*[parser declaration]
_argprobe.slice_index_converter
    a: slice_index = 12
    b: slice_index(accept={int}) = 34
    c: slice_index = 56
    /

[end of parser declaration]*/
static TalObject *_argprobe_slice_index_converter_impl(TalObject *, Tal_ssize_t a, Tal_ssize_t b, Tal_ssize_t c) {
    ARGPROBE_ASSERT(!TalErr_Occurred());
    return pack_values({TalLong_FromSsize_t(a), TalLong_FromSsize_t(b), TalLong_FromSsize_t(c)});
}

/*[parser declaration]
_argprobe.size_t_converter
    a: size_t = 12
    /

[end of parser declaration]*/
static TalObject *_argprobe_size_t_converter_impl(TalObject *, size_t a) {
    ARGPROBE_ASSERT(!TalErr_Occurred());
    return pack_values({TalLong_FromSize_t(a)});
}

/*[parser declaration]
_argprobe.float_converter
    a: float = 12.5
    /

[end of parser declaration]*/
static TalObject *_argprobe_float_converter_impl(TalObject *, float a) {
    ARGPROBE_ASSERT(!TalErr_Occurred());
    return pack_values({TalFloat_FromDouble(a)});
}

/*[parser declaration]
_argprobe.double_converter
    a: double = 12.5
    /

[end of parser declaration]*/
static TalObject *_argprobe_double_converter_impl(TalObject *, double a) {
    ARGPROBE_ASSERT(!TalErr_Occurred());
    return pack_values({TalFloat_FromDouble(a)});
}

/*[parser declaration]
_argprobe.tal_complex_converter
    a: Tal_complex
    /

[end of parser declaration]*/
static TalObject *_argprobe_tal_complex_converter_impl(TalObject *, Tal_complex a) {
    ARGPROBE_ASSERT(!TalErr_Occurred());
    return pack_values({TalComplex_FromCComplex(a)});
}

/*[parser declaration]
_argprobe.str_converter
    a: str = 'a'
    b: str(accept={robuffer}) = 'b'
    c: str(accept={str, robuffer}, zeroes=True) = 'c'
    /

[end of parser declaration]*/
static TalObject *_argprobe_str_converter_impl(TalObject *, const char *a, const char *b, const char *c,
                                               Tal_ssize_t c_length) {
    ARGPROBE_ASSERT(!TalErr_Occurred());
    return pack_values(
        {TalUnicode_FromString(a), TalUnicode_FromString(b), TalUnicode_FromStringAndSize(c, c_length)});
}

/*[parser declaration]
_argprobe.str_converter_encoding
    a: str(encoding="idna")
    b: str(encoding="idna", accept={str, bytes, bytearray})
    c: str(encoding="idna", accept={str, bytes, bytearray}, zeroes=True)
    /

[end of parser declaration]*/
static TalObject *_argprobe_str_converter_encoding_impl(TalObject *, char *a, char *b, char *c,
                                                        Tal_ssize_t c_length) {
    ARGPROBE_ASSERT(!TalErr_Occurred());
    return pack_values(
        {TalUnicode_FromString(a), TalUnicode_FromString(b), TalUnicode_FromStringAndSize(c, c_length)});
}

/*[parser declaration]
_argprobe.tal_buffer_converter
    a: Tal_buffer(accept={str, buffer, NoneType})
    b: Tal_buffer(accept={rwbuffer})
    /

[end of parser declaration]*/
static TalObject *_argprobe_tal_buffer_converter_impl(TalObject *, Tal_buffer *a, Tal_buffer *b) {
    ARGPROBE_ASSERT(!TalErr_Occurred());
    return pack_values({view_copy(a), view_copy(b)});
}

/*[parser declaration]
_argprobe.keywords
    a
    b

[end of parser declaration]*/
static TalObject *_argprobe_keywords_impl(TalObject *, TalObject *a, TalObject *b) {
    return pack_arguments_newref({a, b});
}

/*[parser declaration]
_argprobe.keywords_kwonly
    a
    *
    b

[end of parser declaration]*/
static TalObject *_argprobe_keywords_kwonly_impl(TalObject *, TalObject *a, TalObject *b) {
    return pack_arguments_newref({a, b});
}

/*[parser declaration]
_argprobe.keywords_opt
    a
    b = None
    c = None

[end of parser declaration]*/
static TalObject *_argprobe_keywords_opt_impl(TalObject *, TalObject *a, TalObject *b, TalObject *c) {
    return pack_arguments_newref({a, b, c});
}

/*[parser declaration]
_argprobe.keywords_opt_kwonly
    a
    b = None
    *
    c = None
    d = None

[end of parser declaration]*/
static TalObject *_argprobe_keywords_opt_kwonly_impl(TalObject *, TalObject *a, TalObject *b, TalObject *c,
                                                     TalObject *d) {
    return pack_arguments_newref({a, b, c, d});
}

/*[parser declaration]
_argprobe.keywords_kwonly_opt
    a
    *
    b = None
    c = None

[end of parser declaration]*/
static TalObject *_argprobe_keywords_kwonly_opt_impl(TalObject *, TalObject *a, TalObject *b, TalObject *c) {
    return pack_arguments_newref({a, b, c});
}

/*[parser declaration]
_argprobe.posonly_keywords
    a
    /
    b

[end of parser declaration]*/
static TalObject *_argprobe_posonly_keywords_impl(TalObject *, TalObject *a, TalObject *b) {
    return pack_arguments_newref({a, b});
}

/*[parser declaration]
_argprobe.posonly_kwonly
    a
    /
    *
    b

[end of parser declaration]*/
static TalObject *_argprobe_posonly_kwonly_impl(TalObject *, TalObject *a, TalObject *b) {
    return pack_arguments_newref({a, b});
}

/*[parser declaration]
_argprobe.posonly_keywords_kwonly
    a
    /
    b
    *
    c

[end of parser declaration]*/
static TalObject *_argprobe_posonly_keywords_kwonly_impl(TalObject *, TalObject *a, TalObject *b, TalObject *c) {
    return pack_arguments_newref({a, b, c});
}

/*[parser declaration]
_argprobe.posonly_keywords_opt
    a
    /
    b
    c = None
    d = None

[end of parser declaration]*/
static TalObject *_argprobe_posonly_keywords_opt_impl(TalObject *, TalObject *a, TalObject *b, TalObject *c,
                                                      TalObject *d) {
    return pack_arguments_newref({a, b, c, d});
}

/*[parser declaration]
_argprobe.posonly_opt_keywords_opt
    a
    b = None
    /
    c = None
    d = None

[end of parser declaration]*/
static TalObject *_argprobe_posonly_opt_keywords_opt_impl(TalObject *, TalObject *a, TalObject *b, TalObject *c,
                                                          TalObject *d) {
    return pack_arguments_newref({a, b, c, d});
}

/*[parser declaration]
_argprobe.posonly_kwonly_opt
    a
    /
    *
    b
    c = None
    d = None

[end of parser declaration]*/
static TalObject *_argprobe_posonly_kwonly_opt_impl(TalObject *, TalObject *a, TalObject *b, TalObject *c,
                                                    TalObject *d) {
    return pack_arguments_newref({a, b, c, d});
}

/*[parser declaration]
_argprobe.posonly_opt_kwonly_opt
    a
    b = None
    /
    *
    c = None
    d = None

[end of parser declaration]*/
static TalObject *_argprobe_posonly_opt_kwonly_opt_impl(TalObject *, TalObject *a, TalObject *b, TalObject *c,
                                                        TalObject *d) {
    return pack_arguments_newref({a, b, c, d});
}

/*[parser declaration]
_argprobe.posonly_keywords_kwonly_opt
    a
    /
    b
    *
    c
    d = None
    e = None

[end of parser declaration]*/
static TalObject *_argprobe_posonly_keywords_kwonly_opt_impl(TalObject *, TalObject *a, TalObject *b, TalObject *c,
                                                             TalObject *d, TalObject *e) {
    return pack_arguments_newref({a, b, c, d, e});
}

/*[parser declaration]
_argprobe.posonly_keywords_opt_kwonly_opt
    a
    /
    b
    c = None
    *
    d = None
    e = None

[end of parser declaration]*/
static TalObject *_argprobe_posonly_keywords_opt_kwonly_opt_impl(TalObject *, TalObject *a, TalObject *b,
                                                                 TalObject *c, TalObject *d, TalObject *e) {
    return pack_arguments_newref({a, b, c, d, e});
}

/*[parser declaration]
_argprobe.posonly_opt_keywords_opt_kwonly_opt
    a
    b = None
    /
    c = None
    *
    d = None

[end of parser declaration]*/
static TalObject *_argprobe_posonly_opt_keywords_opt_kwonly_opt_impl(TalObject *, TalObject *a, TalObject *b,
                                                                     TalObject *c, TalObject *d) {
    return pack_arguments_newref({a, b, c, d});
}

/*[parser declaration]
_argprobe.keyword_only_parameter
    *
    a

[end of parser declaration]*/
static TalObject *_argprobe_keyword_only_parameter_impl(TalObject *, TalObject *a) {
    return pack_arguments_newref({a});
}

/*[parser declaration]
_argprobe.varpos
    *args: tuple

[end of parser declaration]*/
static TalObject *_argprobe_varpos_impl(TalObject *, TalObject *args) { return Tal_NewRef(args); }

/*[parser declaration]
_argprobe.posonly_varpos
    a
    b
    /
    *args: tuple

[end of parser declaration]*/
static TalObject *_argprobe_posonly_varpos_impl(TalObject *, TalObject *a, TalObject *b, TalObject *args) {
    return pack_arguments_newref({a, b, args});
}

/*[parser declaration]
_argprobe.posonly_req_opt_varpos
    a
    b: object = False
    /
    *args: tuple

[end of parser declaration]*/
static TalObject *_argprobe_posonly_req_opt_varpos_impl(TalObject *, TalObject *a, TalObject *b, TalObject *args) {
    return pack_arguments_newref({a, b, args});
}

/*[parser declaration]
_argprobe.posonly_poskw_varpos
    a
    /
    b
    *args: tuple

[end of parser declaration]*/
static TalObject *_argprobe_posonly_poskw_varpos_impl(TalObject *, TalObject *a, TalObject *b, TalObject *args) {
    return pack_arguments_newref({a, b, args});
}

/*[parser declaration]
_argprobe.poskw_varpos
    a
    *args: tuple

[end of parser declaration]*/
static TalObject *_argprobe_poskw_varpos_impl(TalObject *, TalObject *a, TalObject *args) {
    return pack_arguments_newref({a, args});
}

/*[parser declaration]
_argprobe.poskw_varpos_kwonly_opt
    a
    *args: tuple
    b: bool = False

[end of parser declaration]*/
static TalObject *_argprobe_poskw_varpos_kwonly_opt_impl(TalObject *, TalObject *a, TalObject *args, int b) {
    return pack_arguments_newref({a, args, b ? Tal_True : Tal_False});
}

/*[parser declaration]
_argprobe.poskw_varpos_kwonly_opt2
    a
    *args: tuple
    b: object = False
    c: object = False

[end of parser declaration]*/
static TalObject *_argprobe_poskw_varpos_kwonly_opt2_impl(TalObject *, TalObject *a, TalObject *args, TalObject *b,
                                                          TalObject *c) {
    return pack_arguments_newref({a, args, b, c});
}

/*[parser declaration]
_argprobe.varpos_kwonly_opt
    *args: tuple
    b: object = False

[end of parser declaration]*/
static TalObject *_argprobe_varpos_kwonly_opt_impl(TalObject *, TalObject *args, TalObject *b) {
    return pack_arguments_newref({args, b});
}

/*[parser declaration]
_argprobe.varpos_kwonly_req_opt
    *args: tuple
    a
    b: object = False
    c: object = False

[end of parser declaration]*/
static TalObject *_argprobe_varpos_kwonly_req_opt_impl(TalObject *, TalObject *args, TalObject *a, TalObject *b,
                                                       TalObject *c) {
    return pack_arguments_newref({args, a, b, c});
}

/*[parser declaration]
_argprobe.varpos_array
    *args: array

[end of parser declaration]*/
static TalObject *_argprobe_varpos_array_impl(TalObject *, TalObject *const *args, Tal_ssize_t args_length) {
    return _TalTuple_FromArray(args, args_length);
}

/* (a, b, the tuple of the extra arguments) for the array-taking probes. */
static TalObject *pack_with_rest(TalObject *a, TalObject *b, TalObject *const *rest, Tal_ssize_t count) {
    TalObject *tuple = _TalTuple_FromArray(rest, count);
    if (tuple == nullptr) {
        return nullptr;
    }
    TalObject *result = pack_arguments_newref({a, b, tuple});
    Tal_DECREF(tuple);
    return result;
}

/*[parser declaration]
_argprobe.posonly_varpos_array
    a
    b
    /
    *args: array

[end of parser declaration]*/
static TalObject *_argprobe_posonly_varpos_array_impl(TalObject *, TalObject *a, TalObject *b,
                                                      TalObject *const *args, Tal_ssize_t args_length) {
    return pack_with_rest(a, b, args, args_length);
}

/*[parser declaration]
_argprobe.posonly_req_opt_varpos_array
    a
    b: object = False
    /
    *args: array

[end of parser declaration]*/
static TalObject *_argprobe_posonly_req_opt_varpos_array_impl(TalObject *, TalObject *a, TalObject *b,
                                                              TalObject *const *args, Tal_ssize_t args_length) {
    return pack_with_rest(a, b, args, args_length);
}

/*[parser declaration]
_argprobe.posonly_poskw_varpos_array
    a
    /
    b
    *args: array

[end of parser declaration]*/
static TalObject *_argprobe_posonly_poskw_varpos_array_impl(TalObject *, TalObject *a, TalObject *b,
                                                            TalObject *const *args, Tal_ssize_t args_length) {
    return pack_with_rest(a, b, args, args_length);
}

/*[parser declaration]
_argprobe.regress_varargs_oob
    pos1
    pos2
    *varargs: tuple
    kw1: object = None
    kw2: object = None

Reproduces an out-of-bounds read of the arguments.
[end of parser declaration]*/
static TalObject *_argprobe_regress_varargs_oob_impl(TalObject *, TalObject *, TalObject *, TalObject *,
                                                     TalObject *, TalObject *) {
    Tal_RETURN_NONE;
}

/*[parser declaration]
_argprobe.regress_varargs_kw_pass
    pos
    *args: tuple
    kw: object = None

Reproduces keyword arguments passed in the wrong place.
[end of parser declaration]*/
static TalObject *_argprobe_regress_varargs_kw_pass_impl(TalObject *, TalObject *, TalObject *, TalObject *) {
    Tal_RETURN_NONE;
}

/*[parser declaration]
_argprobe.regress_varargs_refcount
    *args: tuple

Reproduces a reference-count error on the tuple of extra arguments.
[end of parser declaration]*/
static TalObject *_argprobe_regress_varargs_refcount_impl(TalObject *, TalObject *) { Tal_RETURN_NONE; }

/*[parser declaration]
_argprobe.regress_double_free
    a: str(encoding="idna")
    b: str(encoding="idna")
    /

Reproduces a double free in the cleanup of encoded arguments.

[end of parser declaration]*/
static TalObject *_argprobe_regress_double_free_impl(TalObject *, char *, char *) { Tal_RETURN_NONE; }

/*[parser declaration]
_argprobe.null_or_tuple_for_varargs
    name
    *constraints: tuple
    covariant: bool = False

Checks that an empty *constraints is a tuple, never NULL.
[end of parser declaration]*/
static TalObject *_argprobe_null_or_tuple_for_varargs_impl(TalObject *, TalObject *name, TalObject *constraints,
                                                           int covariant) {
    ARGPROBE_ASSERT(name != nullptr);
    return pack_arguments_newref({name, constraints, covariant ? Tal_True : Tal_False});
}

/*[parser declaration]
_argprobe.clone_f1
    module: self(type="TalObject *")
    /
    path: str

[end of parser declaration]*/
static TalObject *_argprobe_clone_f1_impl(TalObject *, const char *) { Tal_RETURN_NONE; }

/*[parser declaration]
_argprobe.clone_f2 = _argprobe.clone_f1
[end of parser declaration]*/
static TalObject *_argprobe_clone_f2_impl(TalObject *, const char *) { Tal_RETURN_NONE; }

/*[parser declaration]
_argprobe.clone_with_conv_f1
    module: self(type="TalObject *")
    /
    path: object(converter="name_keeper", type="NamedDefault", c_default='{"$func"}') = None

[end of parser declaration]*/
static TalObject *_argprobe_clone_with_conv_f1_impl(TalObject *, NamedDefault path) {
    return TalUnicode_FromString(path.name);
}

/*[parser declaration]
_argprobe.clone_with_conv_f2 = _argprobe.clone_with_conv_f1
[end of parser declaration]*/
static TalObject *_argprobe_clone_with_conv_f2_impl(TalObject *, NamedDefault path) {
    return TalUnicode_FromString(path.name);
}

/*[parser declaration]
_argprobe.TestClass.get_defining_class
    cls: defining_class

[end of parser declaration]*/
static TalObject *_argprobe_TestClass_get_defining_class_impl(TalObject *, TalTypeObject *cls) {
    return Tal_NewRef((TalObject *)cls);
}

/*[parser declaration]
_argprobe.TestClass.get_defining_class_arg
    cls: defining_class
    arg

[end of parser declaration]*/
static TalObject *_argprobe_TestClass_get_defining_class_arg_impl(TalObject *, TalTypeObject *cls,
                                                                  TalObject *arg) {
    return TalTuple_Pack(2, (TalObject *)cls, arg);
}

/*[parser declaration]
_argprobe.TestClass.defclass_varpos
    cls: defining_class
    *args: tuple

[end of parser declaration]*/
static TalObject *_argprobe_TestClass_defclass_varpos_impl(TalObject *, TalTypeObject *cls, TalObject *args) {
    return TalTuple_Pack(2, (TalObject *)cls, args);
}

/*[parser declaration]
_argprobe.TestClass.defclass_posonly_varpos
    cls: defining_class
    a
    b
    /
    *args: tuple

[end of parser declaration]*/
static TalObject *_argprobe_TestClass_defclass_posonly_varpos_impl(TalObject *, TalTypeObject *cls, TalObject *a,
                                                                   TalObject *b, TalObject *args) {
    return pack_arguments_newref({(TalObject *)cls, a, b, args});
}

/*[parser declaration]
@classmethod
@no_fastcall
_argprobe.TestClass.varpos_no_fastcall
    *args: tuple

[end of parser declaration]*/
static TalObject *_argprobe_TestClass_varpos_no_fastcall_impl(TalTypeObject *, TalObject *args) {
    return Tal_NewRef(args);
}

/*[parser declaration]
@classmethod
@no_fastcall
_argprobe.TestClass.posonly_varpos_no_fastcall
    a
    b
    /
    *args: tuple

[end of parser declaration]*/
static TalObject *_argprobe_TestClass_posonly_varpos_no_fastcall_impl(TalTypeObject *, TalObject *a, TalObject *b,
                                                                      TalObject *args) {
    return pack_arguments_newref({a, b, args});
}

/*[parser declaration]
@classmethod
@no_fastcall
_argprobe.TestClass.posonly_req_opt_varpos_no_fastcall
    a
    b: object = False
    /
    *args: tuple

[end of parser declaration]*/
static TalObject *_argprobe_TestClass_posonly_req_opt_varpos_no_fastcall_impl(TalTypeObject *, TalObject *a,
                                                                              TalObject *b, TalObject *args) {
    return pack_arguments_newref({a, b, args});
}

/*[parser declaration]
@classmethod
@no_fastcall
_argprobe.TestClass.posonly_poskw_varpos_no_fastcall
    a
    /
    b
    *args: tuple

[end of parser declaration]*/
static TalObject *_argprobe_TestClass_posonly_poskw_varpos_no_fastcall_impl(TalTypeObject *, TalObject *a,
                                                                            TalObject *b, TalObject *args) {
    return pack_arguments_newref({a, b, args});
}

/*[parser declaration]
@classmethod
@no_fastcall
_argprobe.TestClass.varpos_array_no_fastcall
    *args: array

[end of parser declaration]*/
static TalObject *_argprobe_TestClass_varpos_array_no_fastcall_impl(TalTypeObject *, TalObject *const *args,
                                                                    Tal_ssize_t args_length) {
    return _TalTuple_FromArray(args, args_length);
}

/*[parser declaration]
@classmethod
@no_fastcall
_argprobe.TestClass.posonly_varpos_array_no_fastcall
    a
    b
    /
    *args: array

[end of parser declaration]*/
static TalObject *_argprobe_TestClass_posonly_varpos_array_no_fastcall_impl(TalTypeObject *, TalObject *a,
                                                                            TalObject *b, TalObject *const *args,
                                                                            Tal_ssize_t args_length) {
    return pack_with_rest(a, b, args, args_length);
}

/*[parser declaration]
@classmethod
@no_fastcall
_argprobe.TestClass.posonly_req_opt_varpos_array_no_fastcall
    a
    b: object = False
    /
    *args: array

[end of parser declaration]*/
static TalObject *_argprobe_TestClass_posonly_req_opt_varpos_array_no_fastcall_impl(TalTypeObject *, TalObject *a,
                                                                                    TalObject *b,
                                                                                    TalObject *const *args,
                                                                                    Tal_ssize_t args_length) {
    return pack_with_rest(a, b, args, args_length);
}

/*[parser declaration]
@classmethod
@no_fastcall
_argprobe.TestClass.posonly_poskw_varpos_array_no_fastcall
    a
    /
    b
    *args: array

[end of parser declaration]*/
static TalObject *_argprobe_TestClass_posonly_poskw_varpos_array_no_fastcall_impl(TalTypeObject *, TalObject *a,
                                                                                  TalObject *b,
                                                                                  TalObject *const *args,
                                                                                  Tal_ssize_t args_length) {
    return pack_with_rest(a, b, args, args_length);
}

// clang-format off
static TalMethodDef test_class_methods[] = {
    _ARGPROBE_TESTCLASS_GET_DEFINING_CLASS_METHODDEF
    _ARGPROBE_TESTCLASS_GET_DEFINING_CLASS_ARG_METHODDEF
    _ARGPROBE_TESTCLASS_DEFCLASS_VARPOS_METHODDEF
    _ARGPROBE_TESTCLASS_DEFCLASS_POSONLY_VARPOS_METHODDEF
    _ARGPROBE_TESTCLASS_VARPOS_NO_FASTCALL_METHODDEF
    _ARGPROBE_TESTCLASS_POSONLY_VARPOS_NO_FASTCALL_METHODDEF
    _ARGPROBE_TESTCLASS_POSONLY_REQ_OPT_VARPOS_NO_FASTCALL_METHODDEF
    _ARGPROBE_TESTCLASS_POSONLY_POSKW_VARPOS_NO_FASTCALL_METHODDEF
    _ARGPROBE_TESTCLASS_VARPOS_ARRAY_NO_FASTCALL_METHODDEF
    _ARGPROBE_TESTCLASS_POSONLY_VARPOS_ARRAY_NO_FASTCALL_METHODDEF
    _ARGPROBE_TESTCLASS_POSONLY_REQ_OPT_VARPOS_ARRAY_NO_FASTCALL_METHODDEF
    _ARGPROBE_TESTCLASS_POSONLY_POSKW_VARPOS_ARRAY_NO_FASTCALL_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

// clang-format off
static TalMethodDef argprobe_methods[] = {
    _ARGPROBE_TEST_EMPTY_FUNCTION_METHODDEF
    _ARGPROBE_OBJECTS_CONVERTER_METHODDEF
    _ARGPROBE_BYTES_OBJECT_CONVERTER_METHODDEF
    _ARGPROBE_BYTE_ARRAY_OBJECT_CONVERTER_METHODDEF
    _ARGPROBE_UNICODE_CONVERTER_METHODDEF
    _ARGPROBE_BOOL_CONVERTER_METHODDEF
    _ARGPROBE_BOOL_CONVERTER_C_DEFAULT_METHODDEF
    _ARGPROBE_CHAR_CONVERTER_METHODDEF
    _ARGPROBE_UNSIGNED_CHAR_CONVERTER_METHODDEF
    _ARGPROBE_SHORT_CONVERTER_METHODDEF
    _ARGPROBE_UNSIGNED_SHORT_CONVERTER_METHODDEF
    _ARGPROBE_INT_CONVERTER_METHODDEF
    _ARGPROBE_UNSIGNED_INT_CONVERTER_METHODDEF
    _ARGPROBE_LONG_CONVERTER_METHODDEF
    _ARGPROBE_UNSIGNED_LONG_CONVERTER_METHODDEF
    _ARGPROBE_LONG_LONG_CONVERTER_METHODDEF
    _ARGPROBE_UNSIGNED_LONG_LONG_CONVERTER_METHODDEF
    _ARGPROBE_TAL_SSIZE_T_CONVERTER_METHODDEF
    _ARGPROBE_SLICE_INDEX_CONVERTER_METHODDEF
    _ARGPROBE_SIZE_T_CONVERTER_METHODDEF
    _ARGPROBE_FLOAT_CONVERTER_METHODDEF
    _ARGPROBE_DOUBLE_CONVERTER_METHODDEF
    _ARGPROBE_TAL_COMPLEX_CONVERTER_METHODDEF
    _ARGPROBE_STR_CONVERTER_METHODDEF
    _ARGPROBE_STR_CONVERTER_ENCODING_METHODDEF
    _ARGPROBE_TAL_BUFFER_CONVERTER_METHODDEF
    _ARGPROBE_KEYWORDS_METHODDEF
    _ARGPROBE_KEYWORDS_KWONLY_METHODDEF
    _ARGPROBE_KEYWORDS_OPT_METHODDEF
    _ARGPROBE_KEYWORDS_OPT_KWONLY_METHODDEF
    _ARGPROBE_KEYWORDS_KWONLY_OPT_METHODDEF
    _ARGPROBE_POSONLY_KEYWORDS_METHODDEF
    _ARGPROBE_POSONLY_KWONLY_METHODDEF
    _ARGPROBE_POSONLY_KEYWORDS_KWONLY_METHODDEF
    _ARGPROBE_POSONLY_KEYWORDS_OPT_METHODDEF
    _ARGPROBE_POSONLY_OPT_KEYWORDS_OPT_METHODDEF
    _ARGPROBE_POSONLY_KWONLY_OPT_METHODDEF
    _ARGPROBE_POSONLY_OPT_KWONLY_OPT_METHODDEF
    _ARGPROBE_POSONLY_KEYWORDS_KWONLY_OPT_METHODDEF
    _ARGPROBE_POSONLY_KEYWORDS_OPT_KWONLY_OPT_METHODDEF
    _ARGPROBE_POSONLY_OPT_KEYWORDS_OPT_KWONLY_OPT_METHODDEF
    _ARGPROBE_KEYWORD_ONLY_PARAMETER_METHODDEF
    _ARGPROBE_VARPOS_METHODDEF
    _ARGPROBE_POSONLY_VARPOS_METHODDEF
    _ARGPROBE_POSONLY_REQ_OPT_VARPOS_METHODDEF
    _ARGPROBE_POSONLY_POSKW_VARPOS_METHODDEF
    _ARGPROBE_POSKW_VARPOS_METHODDEF
    _ARGPROBE_POSKW_VARPOS_KWONLY_OPT_METHODDEF
    _ARGPROBE_POSKW_VARPOS_KWONLY_OPT2_METHODDEF
    _ARGPROBE_VARPOS_KWONLY_OPT_METHODDEF
    _ARGPROBE_VARPOS_KWONLY_REQ_OPT_METHODDEF
    _ARGPROBE_VARPOS_ARRAY_METHODDEF
    _ARGPROBE_POSONLY_VARPOS_ARRAY_METHODDEF
    _ARGPROBE_POSONLY_REQ_OPT_VARPOS_ARRAY_METHODDEF
    _ARGPROBE_POSONLY_POSKW_VARPOS_ARRAY_METHODDEF
    _ARGPROBE_REGRESS_VARARGS_OOB_METHODDEF
    _ARGPROBE_REGRESS_VARARGS_KW_PASS_METHODDEF
    _ARGPROBE_REGRESS_VARARGS_REFCOUNT_METHODDEF
    _ARGPROBE_REGRESS_DOUBLE_FREE_METHODDEF
    _ARGPROBE_NULL_OR_TUPLE_FOR_VARARGS_METHODDEF
    _ARGPROBE_CLONE_F1_METHODDEF
    _ARGPROBE_CLONE_F2_METHODDEF
    _ARGPROBE_CLONE_WITH_CONV_F1_METHODDEF
    _ARGPROBE_CLONE_WITH_CONV_F2_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

static TalModuleDef argprobe_module = {
    TalModuleDef_HEAD_INIT, "_argprobe", nullptr, 0, argprobe_methods, nullptr, nullptr, nullptr, nullptr,
};

TAL_MODINIT_FUNC TalInit__argprobe(void) {
    TalObject *module = TalModule_Create2(&argprobe_module, 1013);
    if (module == nullptr) {
        return nullptr;
    }
    if (TalModule_AddFunctions(module, argprobe_deprecated_methods) < 0) {
        Tal_DECREF(module);
        return nullptr;
    }
    TestClass.tp_methods = test_class_methods;
    for (TalTypeObject *type : {&TestClass, &DeprStarNew_Type, &DeprStarInit_Type, &DeprStarInitNoInline_Type,
                                &DeprKwdNew_Type, &DeprKwdInit_Type, &DeprKwdInitNoInline_Type}) {
        if (TalModule_AddType(module, type) < 0) {
            Tal_DECREF(module);
            return nullptr;
        }
    }
    return module;
}
