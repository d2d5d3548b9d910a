/* _argprobe, second unit: probes of deprecated call forms. Their wrappers
   warn before parsing (parameters that will become keyword-only) or after
   it (parameters that will become positional-only); the probes return
   None. Linked into the module by Modules/cmake/_argprobe.cmake. */
#include "argprobe.h"

/*[parser declaration]
module _argprobe
class _argprobe.DeprStarNew "TalObject *" "&DeprStarNew_Type"
class _argprobe.DeprKwdNew "TalObject *" "&DeprKwdNew_Type"
class _argprobe.DeprStarInit "TalObject *" "&DeprStarInit_Type"
class _argprobe.DeprKwdInit "TalObject *" "&DeprKwdInit_Type"
class _argprobe.DeprStarInitNoInline "TalObject *" "&DeprStarInitNoInline_Type"
class _argprobe.DeprKwdInitNoInline "TalObject *" "&DeprKwdInitNoInline_Type"
[end of parser declaration]*/

#include "clinic/_argprobe_deprecated.cpp.h"

/*[parser declaration]
_argprobe.depr_star_pos0_len1
    * [from 3.14]
    a

[end of parser declaration]*/
static TalObject *_argprobe_depr_star_pos0_len1_impl(TalObject *, TalObject *) { Tal_RETURN_NONE; }

/*[parser declaration]
_argprobe.depr_star_pos0_len2
    * [from 3.14]
    a
    b

[end of parser declaration]*/
static TalObject *_argprobe_depr_star_pos0_len2_impl(TalObject *, TalObject *, TalObject *) { Tal_RETURN_NONE; }

/*[parser declaration]
_argprobe.depr_star_pos0_len3_with_kwd
    * [from 3.14]
    a
    b
    c
    *
    d

[end of parser declaration]*/
static TalObject *_argprobe_depr_star_pos0_len3_with_kwd_impl(TalObject *, TalObject *, TalObject *, TalObject *,
                                                              TalObject *) {
    Tal_RETURN_NONE;
}

/*[parser declaration]
_argprobe.depr_star_pos1_len1_opt
    a
    * [from 3.14]
    b = None

[end of parser declaration]*/
static TalObject *_argprobe_depr_star_pos1_len1_opt_impl(TalObject *, TalObject *, TalObject *) {
    Tal_RETURN_NONE;
}

/*[parser declaration]
_argprobe.depr_star_pos1_len1
    a
    * [from 3.14]
    b

[end of parser declaration]*/
static TalObject *_argprobe_depr_star_pos1_len1_impl(TalObject *, TalObject *, TalObject *) { Tal_RETURN_NONE; }

/*[parser declaration]
_argprobe.depr_star_pos1_len2_with_kwd
    a
    * [from 3.14]
    b
    c
    *
    d

[end of parser declaration]*/
static TalObject *_argprobe_depr_star_pos1_len2_with_kwd_impl(TalObject *, TalObject *, TalObject *, TalObject *,
                                                              TalObject *) {
    Tal_RETURN_NONE;
}

/*[parser declaration]
_argprobe.depr_star_pos2_len1
    a
    b
    * [from 3.14]
    c

[end of parser declaration]*/
static TalObject *_argprobe_depr_star_pos2_len1_impl(TalObject *, TalObject *, TalObject *, TalObject *) {
    Tal_RETURN_NONE;
}

/*[parser declaration]
_argprobe.depr_star_pos2_len2
    a
    b
    * [from 3.14]
    c
    d

[end of parser declaration]*/
static TalObject *_argprobe_depr_star_pos2_len2_impl(TalObject *, TalObject *, TalObject *, TalObject *,
                                                     TalObject *) {
    Tal_RETURN_NONE;
}

/*[parser declaration]
_argprobe.depr_star_pos2_len2_with_kwd
    a
    b
    * [from 3.14]
    c
    d
    *
    e

[end of parser declaration]*/
static TalObject *_argprobe_depr_star_pos2_len2_with_kwd_impl(TalObject *, TalObject *, TalObject *, TalObject *,
                                                              TalObject *, TalObject *) {
    Tal_RETURN_NONE;
}

/*[parser declaration]
_argprobe.depr_star_noinline
    a
    * [from 3.14]
    b
    c: object = None
    *
    d: str(accept={str, robuffer}, zeroes=True) = ''

[end of parser declaration]*/
static TalObject *_argprobe_depr_star_noinline_impl(TalObject *, TalObject *, TalObject *, TalObject *,
                                                    const char *, Tal_ssize_t) {
    Tal_RETURN_NONE;
}

/*[parser declaration]
_argprobe.depr_star_multi
    a
    * [from 3.16]
    b
    * [from 3.15]
    c
    d
    * [from 3.14]
    e
    f
    g
    *
    h

[end of parser declaration]*/
static TalObject *_argprobe_depr_star_multi_impl(TalObject *, TalObject *, TalObject *, TalObject *, TalObject *,
                                                 TalObject *, TalObject *, TalObject *, TalObject *) {
    Tal_RETURN_NONE;
}

/*[parser declaration]
_argprobe.depr_kwd_required_1
    a
    /
    b
    / [from 3.14]

[end of parser declaration]*/
static TalObject *_argprobe_depr_kwd_required_1_impl(TalObject *, TalObject *, TalObject *) { Tal_RETURN_NONE; }

/*[parser declaration]
_argprobe.depr_kwd_required_2
    a
    /
    b
    c
    / [from 3.14]

[end of parser declaration]*/
static TalObject *_argprobe_depr_kwd_required_2_impl(TalObject *, TalObject *, TalObject *, TalObject *) {
    Tal_RETURN_NONE;
}

/*[parser declaration]
_argprobe.depr_kwd_optional_1
    a
    /
    b = None
    / [from 3.14]

[end of parser declaration]*/
static TalObject *_argprobe_depr_kwd_optional_1_impl(TalObject *, TalObject *, TalObject *) { Tal_RETURN_NONE; }

/*[parser declaration]
_argprobe.depr_kwd_optional_2
    a
    /
    b = None
    c = None
    / [from 3.14]

[end of parser declaration]*/
static TalObject *_argprobe_depr_kwd_optional_2_impl(TalObject *, TalObject *, TalObject *, TalObject *) {
    Tal_RETURN_NONE;
}

/*[parser declaration]
_argprobe.depr_kwd_optional_3
    a = None
    b = None
    c = None
    / [from 3.14]

[end of parser declaration]*/
static TalObject *_argprobe_depr_kwd_optional_3_impl(TalObject *, TalObject *, TalObject *, TalObject *) {
    Tal_RETURN_NONE;
}

/*[parser declaration]
_argprobe.depr_kwd_required_optional
    a
    /
    b
    c = None
    / [from 3.14]

[end of parser declaration]*/
static TalObject *_argprobe_depr_kwd_required_optional_impl(TalObject *, TalObject *, TalObject *, TalObject *) {
    Tal_RETURN_NONE;
}

/*[parser declaration]
_argprobe.depr_kwd_noinline
    a
    /
    b
    c: object = None
    / [from 3.14]
    d: str(accept={str, robuffer}, zeroes=True) = ''

[end of parser declaration]*/
static TalObject *_argprobe_depr_kwd_noinline_impl(TalObject *, TalObject *, TalObject *, TalObject *,
                                                   const char *, Tal_ssize_t) {
    Tal_RETURN_NONE;
}

/*[parser declaration]
_argprobe.depr_kwd_multi
    a
    /
    b
    / [from 3.14]
    c
    d
    / [from 3.15]
    e
    f
    g
    / [from 3.16]
    h

[end of parser declaration]*/
static TalObject *_argprobe_depr_kwd_multi_impl(TalObject *, TalObject *, TalObject *, TalObject *, TalObject *,
                                                TalObject *, TalObject *, TalObject *, TalObject *) {
    Tal_RETURN_NONE;
}

/*[parser declaration]
_argprobe.depr_multi
    a
    /
    b
    / [from 3.14]
    c
    / [from 3.15]
    d
    * [from 3.15]
    e
    * [from 3.14]
    f
    *
    g

[end of parser declaration]*/
static TalObject *_argprobe_depr_multi_impl(TalObject *, TalObject *, TalObject *, TalObject *, TalObject *,
                                            TalObject *, TalObject *, TalObject *) {
    Tal_RETURN_NONE;
}

/* ---- constructors with deprecated call forms ---------------------------- */

/*[parser declaration]
_argprobe.DeprStarNew.__new__
    * [from 3.14]
    a: object = None

[end of parser declaration]*/
static TalObject *_argprobe_DeprStarNew_new_impl(TalTypeObject *type, TalObject *) {
    return type->tp_alloc(type, 0);
}

/*[parser declaration]
_argprobe.DeprStarNew.cloned
    * [from 3.14]
    a: object = None

[end of parser declaration]*/
static TalObject *_argprobe_DeprStarNew_cloned_impl(TalObject *, TalObject *) { Tal_RETURN_NONE; }

/*[parser declaration]
_argprobe.DeprKwdNew.__new__
    a: object = None
    / [from 3.14]

[end of parser declaration]*/
static TalObject *_argprobe_DeprKwdNew_new_impl(TalTypeObject *type, TalObject *) {
    return type->tp_alloc(type, 0);
}

/*[parser declaration]
_argprobe.DeprStarInit.__init__
    * [from 3.14]
    a: object = None

[end of parser declaration]*/
static int _argprobe_DeprStarInit_init_impl(TalObject *, TalObject *) { return 0; }

/*[parser declaration]
_argprobe.DeprStarInit.cloned = _argprobe.DeprStarNew.cloned
[end of parser declaration]*/
static TalObject *_argprobe_DeprStarInit_cloned_impl(TalObject *, TalObject *) { Tal_RETURN_NONE; }

/*[parser declaration]
_argprobe.DeprKwdInit.__init__
    a: object = None
    / [from 3.14]

[end of parser declaration]*/
static int _argprobe_DeprKwdInit_init_impl(TalObject *, TalObject *) { return 0; }

/*[parser declaration]
_argprobe.DeprStarInitNoInline.__init__
    a: object
    * [from 3.14]
    b: object
    c: object = None
    *
    d: str(accept={str, robuffer}, zeroes=True) = ''

[end of parser declaration]*/
static int _argprobe_DeprStarInitNoInline_init_impl(TalObject *, TalObject *, TalObject *, TalObject *,
                                                    const char *, Tal_ssize_t) {
    return 0;
}

/*[parser declaration]
_argprobe.DeprKwdInitNoInline.__init__
    a: object
    /
    b: object
    c: object = None
    / [from 3.14]
    d: str(accept={str, robuffer}, zeroes=True) = ''

[end of parser declaration]*/
static int _argprobe_DeprKwdInitNoInline_init_impl(TalObject *, TalObject *, TalObject *, TalObject *,
                                                   const char *, Tal_ssize_t) {
    return 0;
}

// clang-format off
static TalMethodDef depr_star_new_methods[] = {
    _ARGPROBE_DEPRSTARNEW_CLONED_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

// clang-format off
static TalMethodDef depr_star_init_methods[] = {
    _ARGPROBE_DEPRSTARINIT_CLONED_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

/* The six types: nothing but the object head, default flags. */
#define DEPR_TYPE(short_name, ...) \
    TalTypeObject short_name##_Type = {.ob_base = TalVarObject_HEAD_INIT(nullptr, 0), \
                                       .tp_name = "_argprobe." #short_name, \
                                       .tp_basicsize = sizeof(TalObject), \
                                       __VA_ARGS__}

DEPR_TYPE(DeprStarNew, .tp_methods = depr_star_new_methods, .tp_new = _argprobe_DeprStarNew_new);
DEPR_TYPE(DeprKwdNew, .tp_new = _argprobe_DeprKwdNew_new);
DEPR_TYPE(DeprStarInit, .tp_methods = depr_star_init_methods, .tp_init = _argprobe_DeprStarInit_init,
          .tp_new = TalType_GenericNew);
DEPR_TYPE(DeprKwdInit, .tp_init = _argprobe_DeprKwdInit_init, .tp_new = TalType_GenericNew);
DEPR_TYPE(DeprStarInitNoInline, .tp_init = _argprobe_DeprStarInitNoInline_init, .tp_new = TalType_GenericNew);
DEPR_TYPE(DeprKwdInitNoInline, .tp_init = _argprobe_DeprKwdInitNoInline_init, .tp_new = TalType_GenericNew);

// clang-format off
TalMethodDef argprobe_deprecated_methods[] = {
    _ARGPROBE_DEPR_STAR_POS0_LEN1_METHODDEF
    _ARGPROBE_DEPR_STAR_POS0_LEN2_METHODDEF
    _ARGPROBE_DEPR_STAR_POS0_LEN3_WITH_KWD_METHODDEF
    _ARGPROBE_DEPR_STAR_POS1_LEN1_OPT_METHODDEF
    _ARGPROBE_DEPR_STAR_POS1_LEN1_METHODDEF
    _ARGPROBE_DEPR_STAR_POS1_LEN2_WITH_KWD_METHODDEF
    _ARGPROBE_DEPR_STAR_POS2_LEN1_METHODDEF
    _ARGPROBE_DEPR_STAR_POS2_LEN2_METHODDEF
    _ARGPROBE_DEPR_STAR_POS2_LEN2_WITH_KWD_METHODDEF
    _ARGPROBE_DEPR_STAR_NOINLINE_METHODDEF
    _ARGPROBE_DEPR_STAR_MULTI_METHODDEF
    _ARGPROBE_DEPR_KWD_REQUIRED_1_METHODDEF
    _ARGPROBE_DEPR_KWD_REQUIRED_2_METHODDEF
    _ARGPROBE_DEPR_KWD_OPTIONAL_1_METHODDEF
    _ARGPROBE_DEPR_KWD_OPTIONAL_2_METHODDEF
    _ARGPROBE_DEPR_KWD_OPTIONAL_3_METHODDEF
    _ARGPROBE_DEPR_KWD_REQUIRED_OPTIONAL_METHODDEF
    _ARGPROBE_DEPR_KWD_NOINLINE_METHODDEF
    _ARGPROBE_DEPR_KWD_MULTI_METHODDEF
    _ARGPROBE_DEPR_MULTI_METHODDEF
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on
