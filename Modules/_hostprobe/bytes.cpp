/* _hostprobe unit bytes: resizing bytes objects (a caller's or a private
   copy) and joining. */
#include "probeargs.h"

#include <cstring>

namespace {

// Passes bytes objects to the runtime's resize and join calls and returns what they produce. With
// fresh set, the resize works on a private copy; otherwise it works on the caller's object with
// one more reference. Either way the function owns one reference, which the resize may replace or
// consume.
TalObject *bytes_resize(TalObject *, TalObject *args) {
    TalObject *obj;
    Tal_ssize_t size;
    int fresh;
    if (!TalArg_ParseTuple(args, "Onp", &obj, &size, &fresh)) {
        return nullptr;
    }
    obj = hostprobe_nullable(obj);
    if (fresh) {
        HOSTPROBE_ASSERT(obj != NULL);
        HOSTPROBE_ASSERT(TalBytes_CheckExact(obj));
        TalObject *copy = TalBytes_FromStringAndSize(nullptr, TalBytes_Size(obj));
        if (copy == nullptr) {
            return nullptr;
        }
        // The copy was created with a size but no contents, so the old bytes are filled in before
        // resizing.
        std::memcpy(TalBytes_AS_STRING(copy), TalBytes_AS_STRING(obj), (size_t)TalBytes_Size(obj));
        obj = copy;
    } else {
        Tal_XINCREF(obj);
    }
    if (_TalBytes_Resize(&obj, size) < 0) {
        // A failed resize has already given up the reference and nulled obj, so nothing is
        // released here.
        HOSTPROBE_ASSERT(obj == NULL);
        return nullptr;
    }
    HOSTPROBE_ASSERT(obj != NULL);
    return obj;
}

TalObject *bytes_join(TalObject *, TalObject *args) {
    TalObject *sep, *iterable;
    if (!TalArg_ParseTuple(args, "OO", &sep, &iterable)) {
        return nullptr;
    }
    return TalBytes_Join(hostprobe_nullable(sep), hostprobe_nullable(iterable));
}

TalMethodDef bytes_methods[] = {
    {"bytes_resize", bytes_resize, METH_VARARGS, nullptr},
    {"bytes_join", bytes_join, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int hostprobe_init_bytes(TalObject *m) { return TalModule_AddFunctions(m, bytes_methods); }
