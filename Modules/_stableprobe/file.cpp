/* _stableprobe unit file: the runtime's file-object functions. Level 3
   (None through Tal_GetConstantBorrowed). */
#define TAL_STABLE_INTERFACE 3
#include "stableprobe.h"

namespace {

// Guards the METH_FASTCALL functions, which get a bare array and a count with no parser to check
// them. It must run before args is indexed. With nargs 1 and wanted 2 the text reads
// "talfile_getline expected 2 arguments, got 1".
bool count_is(const char *name, Tal_ssize_t nargs, Tal_ssize_t wanted) {
    if (nargs == wanted) return true;
    TalErr_Format(TalExc_TypeError, "%s expected %zd arguments, got %zd", name, wanted, nargs);
    return false;
}

TalObject *talfile_fromfd(TalObject *, TalObject *args) {
    int fd, buffering, closefd;
    const char *name, *mode, *encoding, *errors, *newline;
    // Takes the length of all five strings in turn, each overwriting the one before. The pointers
    // alone are handed on, and None gives a null pointer.
    Tal_ssize_t size;
    if (!TalArg_ParseTuple(args, "iz#z#iz#z#z#i", &fd, &name, &size, &mode, &size, &buffering, &encoding, &size,
                           &errors, &size, &newline, &size, &closefd)) {
        return nullptr;
    }
    return TalFile_FromFd(fd, name, mode, buffering, encoding, errors, newline, closefd);
}

/* The file object is passed as given: None stays the None object. */
TalObject *talfile_getline(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!count_is("talfile_getline", nargs, 2)) return nullptr;
    int n = TalLong_AsInt(args[1]);
    // -1 is a valid n as well as the sign of a failed conversion, so the pending exception
    // decides.
    if (n == -1 && TalErr_Occurred()) return nullptr;
    return TalFile_GetLine(args[0], n);
}

// The arguments come as object, file, flags. Both objects go through nullable, unlike the file in
// talfile_getline.
TalObject *talfile_writeobject(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!count_is("talfile_writeobject", nargs, 3)) return nullptr;
    int flags = TalLong_AsInt(args[2]);
    if (flags == -1 && TalErr_Occurred()) return nullptr;
    return status_result(TalFile_WriteObject(nullable(args[0]), nullable(args[1]), flags));
}

// Here the text comes first and the file second, in the order of the runtime call.
TalObject *talfile_writestring(TalObject *, TalObject *args) {
    const char *text;
    Tal_ssize_t size;
    TalObject *file;
    if (!TalArg_ParseTuple(args, "z#O", &text, &size, &file)) return nullptr;
    return status_result(TalFile_WriteString(text, nullable(file)));
}

// The descriptor is an int, so it takes the same way out as a status.
TalObject *talobject_asfiledescriptor(TalObject *, TalObject *obj) {
    return status_result(TalObject_AsFileDescriptor(nullable(obj)));
}

// The METH_FASTCALL functions have three parameters and not two, so they need a cast to fit the
// table; the flag tells the runtime how to call them.
TalMethodDef methods[] = {
    {"talfile_fromfd", talfile_fromfd, METH_VARARGS, nullptr},
    {"talfile_getline", _TalCFunction_CAST(talfile_getline), METH_FASTCALL,
     "talfile_getline($module, file, n, /)\n--\n\n"},
    {"talfile_writeobject", _TalCFunction_CAST(talfile_writeobject), METH_FASTCALL,
     "talfile_writeobject($module, obj, file, flags, /)\n--\n\n"},
    {"talfile_writestring", talfile_writestring, METH_VARARGS, nullptr},
    {"talobject_asfiledescriptor", talobject_asfiledescriptor, METH_O,
     "talobject_asfiledescriptor($module, obj, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int stableprobe_init_file(TalObject *module) { return TalModule_AddFunctions(module, methods); }
