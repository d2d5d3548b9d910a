/* _innerprobe unit: complex arithmetic. Wrappers of the runtime's mixed
   complex/real operations that report, next to the result, the errno value
   the routine left (0 before the call). */
#include "innerprobe.h"

#include <errno.h>

namespace {

/*[parser declaration]
module _innerprobe
[end of parser declaration]*/

#include "clinic/complex.cpp.h"

TalObject *result_and_errno(Tal_complex result) { return Tal_BuildValue("Di", &result, errno); }

/*[parser declaration]
@no_fastcall
_innerprobe._tal_cr_sum
    a: Tal_complex
    b: double
    /

[end of parser declaration]*/
TalObject *_innerprobe__tal_cr_sum_impl(TalObject *, Tal_complex a, double b) {
    errno = 0;
    return result_and_errno(_Tal_cr_sum(a, b));
}

/*[parser declaration]
@no_fastcall
_innerprobe._tal_cr_diff = _innerprobe._tal_cr_sum

[end of parser declaration]*/
TalObject *_innerprobe__tal_cr_diff_impl(TalObject *, Tal_complex a, double b) {
    errno = 0;
    return result_and_errno(_Tal_cr_diff(a, b));
}

/*[parser declaration]
@no_fastcall
_innerprobe._tal_rc_diff
    a: double
    b: Tal_complex
    /

[end of parser declaration]*/
TalObject *_innerprobe__tal_rc_diff_impl(TalObject *, double a, Tal_complex b) {
    errno = 0;
    return result_and_errno(_Tal_rc_diff(a, b));
}

/*[parser declaration]
@no_fastcall
_innerprobe._tal_cr_prod = _innerprobe._tal_cr_sum

[end of parser declaration]*/
TalObject *_innerprobe__tal_cr_prod_impl(TalObject *, Tal_complex a, double b) {
    errno = 0;
    return result_and_errno(_Tal_cr_prod(a, b));
}

/*[parser declaration]
@no_fastcall
_innerprobe._tal_cr_quot = _innerprobe._tal_cr_sum

[end of parser declaration]*/
TalObject *_innerprobe__tal_cr_quot_impl(TalObject *, Tal_complex a, double b) {
    errno = 0;
    return result_and_errno(_Tal_cr_quot(a, b));
}

/*[parser declaration]
@no_fastcall
_innerprobe._tal_rc_quot = _innerprobe._tal_rc_diff

[end of parser declaration]*/
TalObject *_innerprobe__tal_rc_quot_impl(TalObject *, double a, Tal_complex b) {
    errno = 0;
    return result_and_errno(_Tal_rc_quot(a, b));
}

TalMethodDef complex_methods[] = {
    _INNERPROBE__TAL_CR_SUM_METHODDEF _INNERPROBE__TAL_CR_DIFF_METHODDEF _INNERPROBE__TAL_RC_DIFF_METHODDEF
        _INNERPROBE__TAL_CR_PROD_METHODDEF _INNERPROBE__TAL_CR_QUOT_METHODDEF _INNERPROBE__TAL_RC_QUOT_METHODDEF{
            nullptr, nullptr, 0, nullptr},
};

}  // namespace

int innerprobe_add_complex(TalObject *module) {
    return TalModule_AddFunctions(module, complex_methods) < 0 ? -1 : 0;
}
