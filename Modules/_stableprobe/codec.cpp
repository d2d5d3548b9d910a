/* _stableprobe unit codec: one error handler. */
#define TAL_STABLE_INTERFACE 1
#include "stableprobe.h"

namespace {

/* The argument is passed as given: None stays the None object. */
TalObject *codec_namereplace_errors(TalObject *, TalObject *exc) {
    STABLEPROBE_ASSERT(exc != NULL);
    return TalCodec_NameReplaceErrors(exc);
}

TalMethodDef methods[] = {
    {"codec_namereplace_errors", codec_namereplace_errors, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int stableprobe_init_codec(TalObject *module) { return TalModule_AddFunctions(module, methods) < 0 ? -1 : 0; }
