/* _hostprobe unit run: running source text and a stdio stream. */
#include "hostprobe.h"

#include <cerrno>
#include <cstdio>

namespace {

// No count changes: the result is the same borrowed reference or null.
TalObject *none_as_null(TalObject *obj) { return obj == Tal_None ? nullptr : obj; }

/* The flags record, or null for the runtime's defaults when both are 0. */
TalCompilerFlags *compiler_flags(TalCompilerFlags &record, int flags, int feature_version) {
    // The record is filled even when null is returned. It belongs to the caller and must outlive
    // the run, because the returned pointer refers to it. Flags 0 with feature version 8 gives
    // &record, 0 with 0 gives null.
    record.cf_flags = flags;
    record.cf_feature_version = feature_version;
    return flags != 0 || feature_version != 0 ? &record : nullptr;
}

TalObject *run_stringflags(TalObject *, TalObject *args) {
    const char *source;
    Tal_ssize_t size;
    int start, flags = 0, feature_version = 0;
    TalObject *globals, *locals = nullptr;
    if (!TalArg_ParseTuple(args, "z#iO|Oii", &source, &size, &start, &globals, &locals, &flags,
                           &feature_version)) {
        return nullptr;
    }
    TalCompilerFlags record;
    // An omitted locals argument and an explicit None both arrive as null.
    return TalRun_StringFlags(source, start, none_as_null(globals), locals ? none_as_null(locals) : nullptr,
                              compiler_flags(record, flags, feature_version));
}

TalObject *run_fileexflags(TalObject *, TalObject *args) {
    const char *path = nullptr;
    Tal_ssize_t size;
    int start, closeit = 0, flags = 0, feature_version = 0;
    TalObject *globals = nullptr, *locals = nullptr;
    if (!TalArg_ParseTuple(args, "z#iO|Oiii", &path, &size, &start, &globals, &locals, &closeit, &flags,
                           &feature_version)) {
        return nullptr;
    }
    globals = none_as_null(globals);
    locals = locals ? none_as_null(locals) : nullptr;
    FILE *fp = fopen(path, "r");
    if (fp == nullptr) {
        // Must directly follow the failed open, since a call in between could change errno.
        TalErr_SetFromErrnoWithFilename(TalExc_OSError, path);
        return nullptr;
    }
    // The descriptor is read before the run, because with closeit set the stream may be closed
    // afterwards and fileno could no longer be asked.
    int fd = fileno(fp);
    TalCompilerFlags record;
    TalObject *result = TalRun_FileExFlags(fp, path, start, globals, locals, closeit,
                                           compiler_flags(record, flags, feature_version));
    if (closeit) {
        // The closing is checked just for a successful run. After a failed one the runtime's own
        // exception is passed on.
        if (result != nullptr && _Tal_IsValidFD(fd)) {
            TalErr_SetString(TalExc_AssertionError, "File was not closed after execution");
            Tal_DECREF(result);
            fclose(fp);
            return nullptr;
        }
        return result;
    }
    // Without closeit the stream still belongs to this function, so the run must leave it open.
    // The result may be null here, hence the release that accepts null.
    if (!_Tal_IsValidFD(fd)) {
        TalErr_SetString(TalExc_AssertionError, "Bad file descriptor after execution");
        Tal_XDECREF(result);
        return nullptr;
    }
    // Closes the stream after failed runs as well, before a null result is returned.
    fclose(fp);
    return result;
}

TalMethodDef run_methods[] = {
    {"run_stringflags", run_stringflags, METH_VARARGS, nullptr},
    {"run_fileexflags", run_fileexflags, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int hostprobe_init_run(TalObject *m) { return TalModule_AddFunctions(m, run_methods); }
