/* _sharedpages: POSIX named shared-memory objects.

   shm_open hands back a descriptor that the caller owns; shm_unlink
   removes a name. Both run with the runtime lock released and retry after
   EINTR. Built by Modules/cmake/_sharedpages.cmake. */
#include "Tal.h"
#include "retry_eintr.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

namespace {

/* The UTF-8 text of a path, refusing embedded NUL characters. */
const char *shm_path_text(TalObject *path) {
    Tal_ssize_t len;
    const char *text = TalUnicode_AsUTF8AndSize(path, &len);
    // strlen stops at the first NUL, so a path of "a", NUL, "b" has len 3 but strlen 1 and is
    // refused; otherwise the system call would act on the shorter name "a". A null text skips this
    // test and is returned as it is, so callers need only one null check.
    if (text != nullptr && (size_t)len != std::strlen(text)) {
        TalErr_SetString(TalExc_ValueError, "embedded null character");
        return nullptr;
    }
    return text;
}

TalObject *shm_open_fn(TalObject *, TalObject *args, TalObject *kwargs) {
    static const char *kwlist[] = {"path", "flags", "mode", nullptr};
    TalObject *path;
    int flags;
    // Octal 0777 is the 511 shown in the method's signature text; the two must stay equal. The
    // process umask still masks these bits when an object is created.
    int mode = 0777;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "Ui|i:shm_open", const_cast<char **>(kwlist), &path, &flags,
                                      &mode)) {
        return nullptr;
    }
    const char *text = shm_path_text(path);
    if (text == nullptr) {
        return nullptr;
    }
    // The second lambda raises OSError with the path attached, so a negative fd only has to become
    // a null return.
    long fd = tal_call_retrying([&] { return shm_open(text, flags, (mode_t)mode); },
                                [path] { TalErr_SetFromErrnoWithFilenameObject(TalExc_OSError, path); });
    return fd < 0 ? nullptr : TalLong_FromLong(fd);
}

TalObject *shm_unlink_fn(TalObject *, TalObject *path) {
    // METH_O hands over the argument unparsed, so the str check that the "U" format makes for
    // shm_open is done by hand here, before the text is read.
    if (!TalUnicode_Check(path)) {
        TalErr_Format(TalExc_TypeError, "shm_unlink() argument must be str, not %T", path);
        return nullptr;
    }
    const char *text = shm_path_text(path);
    if (text == nullptr) {
        return nullptr;
    }
    if (tal_call_retrying([&] { return shm_unlink(text); },
                          [path] { TalErr_SetFromErrnoWithFilenameObject(TalExc_OSError, path); }) < 0) {
        return nullptr;
    }
    return Tal_NewRef(Tal_None);
}

// shm_open_fn takes a third kwargs parameter, hence the cast through a generic function pointer;
// METH_KEYWORDS must stay set to match it.
TalMethodDef shm_methods[] = {
    {"shm_open", (TalCFunction)(void (*)(void))shm_open_fn, METH_VARARGS | METH_KEYWORDS,
     "shm_open($module, /, path, flags, mode=511)\n--\n\n"
     "Open a shared memory object.  Returns a file descriptor (integer)."},
    {"shm_unlink", shm_unlink_fn, METH_O,
     "shm_unlink($module, path, /)\n--\n\n"
     "Remove a shared memory object (similar to unlink()).\n\n"
     "Remove a shared memory object name, and, once all processes  have  unmapped\n"
     "the object, de-allocates and destroys the contents of the associated memory\n"
     "region."},
    {nullptr, nullptr, 0, nullptr},
};

// The module keeps no state of its own, which is what these two declarations rest on; adding
// mutable globals would mean revisiting them.
TalModuleDef_Slot shm_slots[] = {
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

TalModuleDef shm_module = {
    TalModuleDef_HEAD_INIT,
    "_sharedpages",
    "POSIX shared memory module",
    0,
    shm_methods,
    shm_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Returns the definition for multi-phase initialisation, which the slot table requires.
TAL_MODINIT_FUNC TalInit__sharedpages(void) { return TalModuleDef_Init(&shm_module); }
