/* _hostprobe unit file: the runtime's file functions over stdio. */
#include "hostprobe.h"

#include <cstdio>

namespace {

// Lets script code call three of the runtime's file functions: making a printer object from a
// descriptor number, opening a file to read its start, and reading one line with universal
// newlines. Both readers open their stream, use it and close it within one call, so no FILE
// outlives it.
TalObject *talfile_newstdprinter(TalObject *, TalObject *arg) {
    int fd = TalLong_AsInt(arg);
    if (fd == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    return TalFile_NewStdPrinter(fd);
}

TalObject *tal_fopen(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    TalObject *path;
    const char *mode;
    Tal_ssize_t mode_len;
    if (!_TalArg_ParseStack(args, nargs, "Oz#:tal_fopen", &path, &mode, &mode_len)) {
        return nullptr;
    }
    // None becomes a null path, which the O format could not deliver by itself.
    if (path == Tal_None) {
        path = nullptr;
    }
    auto *file = static_cast<FILE *>(Tal_fopen(path, mode));
    if (file == nullptr) {
        return nullptr;
    }
    char buffer[256];
    // A single read caps the result at 256 bytes: a 300-byte file gives its first 256, an empty
    // one gives empty bytes.
    size_t size = fread(buffer, 1, sizeof(buffer), file);
    Tal_fclose(file);
    return TalBytes_FromStringAndSize(buffer, static_cast<Tal_ssize_t>(size));
}

TalObject *tal_universalnewlinefgets(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (!_TalArg_CheckPositional("tal_universalnewlinefgets", nargs, 2, 2)) {
        return nullptr;
    }
    int size = TalLong_AsInt(args[1]);
    if (size == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    auto *file = static_cast<FILE *>(Tal_fopen(args[0], "rb"));
    if (file == nullptr) {
        return nullptr;
    }
    auto *buffer = static_cast<char *>(TalMem_Malloc(size));
    if (buffer == nullptr) {
        Tal_fclose(file);
        return TalErr_NoMemory();
    }
    // The size counts the terminating null, as in fgets, so 5 yields at most four characters of
    // the line.
    char *line = Tal_UniversalNewlineFgets(buffer, size, file, nullptr);
    // A null line, as from an empty file, gives None. The bytes object is built before the buffer
    // is freed because line points into it.
    TalObject *result = line != nullptr ? TalBytes_FromString(line) : Tal_NewRef(Tal_None);
    TalMem_Free(buffer);
    Tal_fclose(file);
    return result;
}

TalMethodDef file_methods[] = {
    {"talfile_newstdprinter", talfile_newstdprinter, METH_O, "talfile_newstdprinter($module, fd, /)\n--\n\n"},
    {"tal_fopen", _TalCFunction_CAST(tal_fopen), METH_FASTCALL,
     "tal_fopen($module, path, mode, /)\n--\n\nCall Tal_fopen(), fread(256) and Tal_fclose(). Return read bytes."},
    {"tal_universalnewlinefgets", _TalCFunction_CAST(tal_universalnewlinefgets), METH_FASTCALL,
     "tal_universalnewlinefgets($module, file, size, /)\n--\n\nRead a line from a file using "
     "Tal_UniversalNewlineFgets."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int hostprobe_init_file(TalObject *m) { return TalModule_AddFunctions(m, file_methods); }
