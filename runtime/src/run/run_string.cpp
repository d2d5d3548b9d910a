/* Running source text and files: TalRun_SimpleStringFlags,
   TalRun_StringFlags, TalRun_FileExFlags, the __main__ module, and the
   helpers the command line and the source importer share. Part of
   libtalvo3.14 (runtime/src is globbed by runtime/CMakeLists.txt). */
#include "run/run.h"
#include "internal/state.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

/* Code run in a dict without __builtins__ gets the interpreter's. */
int run_ensure_builtins(TalObject *globals) {
    // The answer is 1, 0 or -1. An entry that is already there is kept whatever it holds, so a
    // caller can supply builtins of its own.
    int has = TalDict_ContainsString(globals, "__builtins__");
    if (has != 0) {
        return has < 0 ? -1 : 0;
    }
    TalObject *builtins = TalImport_ImportModule("builtins");
    if (builtins == nullptr) {
        return -1;
    }
    int rc = TalDict_SetItemString(globals, "__builtins__", builtins);
    Tal_DECREF(builtins);
    return rc;
}

// The type test comes before run_ensure_builtins, which uses dict calls on globals. When locals is
// NULL, one dict serves for both, as in a module body.
TalObject *run_code(TalObject *code, TalObject *globals, TalObject *locals) {
    if (!TalDict_Check(globals)) {
        TalErr_SetString(TalExc_SystemError, "globals must be a dict");
        return nullptr;
    }
    if (run_ensure_builtins(globals) < 0) {
        return nullptr;
    }
    return TalEval_EvalCode(code, globals, locals != nullptr ? locals : globals);
}

// Strings, files and module sources all come through here. The code object is released after the
// run whether or not it succeeded; the result is a new reference, or NULL with the exception of
// the compiler or of the code itself.
TalObject *run_compile_and_eval(const char *source, TalObject *filename, int start, TalObject *globals,
                                TalObject *locals, TalCompilerFlags *flags, int optimize) {
    TalObject *code = Tal_CompileStringObject(source, filename, start, flags, optimize);
    if (code == nullptr) {
        return nullptr;
    }
    TalObject *result = run_code(code, globals, locals);
    Tal_DECREF(code);
    return result;
}

/* The compiler takes NUL-terminated text, so a NUL inside is refused. */
bool run_check_no_nul(const std::string &source) {
    // Without this test the text after a NUL would be dropped silently: of "a\0b" the compiler
    // would see just "a".
    if (source.find('\0') == std::string::npos) {
        return true;
    }
    TalErr_SetString(TalExc_SyntaxError, "source code cannot contain null bytes");
    return false;
}

}  // namespace

bool _TalRun_ReadFile(const std::string &path, std::string &contents) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        TalErr_SetFromErrnoWithFilename(TalExc_OSError, path.c_str());
        return false;
    }
    // Cleared only once the file is open, so a failed open leaves the caller's string as it was. A
    // failed read leaves the part read so far in it.
    contents.clear();
    char block[65536];
    for (;;) {
        Tal_ssize_t n = _Tal_read(fd, block, sizeof block);
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0) {
            break;
        }
        try {
            // append throws when memory runs out. That is caught here to close the descriptor and
            // to set a MemoryError, since callers expect false with an exception set and not a C++
            // throw.
            contents.append(block, (size_t)n);
        } catch (const std::bad_alloc &) {
            close(fd);
            TalErr_NoMemory();
            return false;
        }
    }
    close(fd);
    return true;
}

// source has a length of its own but reaches the compiler as a C string, hence the NUL check
// first. globals is passed twice, so top-level assignments land in the module's dict.
TalObject *_TalRun_SourceInDict(const std::string &source, TalObject *filename, TalObject *globals, int optimize) {
    if (!run_check_no_nul(source)) {
        return nullptr;
    }
    TalCompilerFlags flags = {0, -1};
    return run_compile_and_eval(source.c_str(), filename, Tal_file_input, globals, globals, &flags, optimize);
}

TalObject *_TalRun_MainModule(void) {
    TalObject *main = TalImport_AddModuleRef("__main__");
    if (main == nullptr) {
        return nullptr;
    }
    TalObject *d = TalModule_GetDict(main);
    int rc = 0;
    if (!TalDict_ContainsString(d, "__builtins__")) {
        TalObject *builtins = TalImport_ImportModule("builtins");
        rc = builtins != nullptr ? TalDict_SetItemString(d, "__builtins__", builtins) : -1;
        Tal_XDECREF(builtins);
    }
    // Only missing names are set to None; what an earlier run or the host stored stays. Once rc is
    // negative, the remaining rounds do nothing.
    for (const char *name : {"__spec__", "__loader__", "__package__", "__doc__"}) {
        if (rc == 0 && !TalDict_ContainsString(d, name)) {
            rc = TalDict_SetItemString(d, name, Tal_None);
        }
    }
    if (rc < 0) {
        Tal_DECREF(main);
        return nullptr;
    }
    return main;
}

/* ---- the interface functions --------------------------------------------------- */

TalObject *TalRun_StringFlags(const char *str, int start, TalObject *globals, TalObject *locals,
                              TalCompilerFlags *flags) {
    TalObject *filename = TalUnicode_FromString("<string>");
    if (filename == nullptr) {
        return nullptr;
    }
    // str carries no length, so it ends at its first NUL and needs no run_check_no_nul, unlike the
    // text read from a file.
    TalObject *result = run_compile_and_eval(str, filename, start, globals, locals, flags, -1);
    Tal_DECREF(filename);
    return result;
}

// Unlike TalRun_StringFlags this reports errors itself: the exception is printed and the caller
// sees just -1.
int TalRun_SimpleStringFlags(const char *command, TalCompilerFlags *flags) {
    TalObject *main = _TalRun_MainModule();
    if (main == nullptr) {
        TalErr_Print();
        return -1;
    }
    // The dict is borrowed from main, which is why main is released only after the run.
    TalObject *d = TalModule_GetDict(main);
    TalObject *result = TalRun_StringFlags(command, Tal_file_input, d, d, flags);
    Tal_DECREF(main);
    if (result == nullptr) {
        TalErr_Print();
        return -1;
    }
    Tal_DECREF(result);
    return 0;
}

// Reads the stream from its current position to the end and compiles it as one string. With
// closeit set, the stream is closed after reading, also when reading failed, so it is no longer
// open while the program runs.
TalObject *TalRun_FileExFlags(FILE *fp, const char *filename, int start, TalObject *globals, TalObject *locals,
                              int closeit, TalCompilerFlags *flags) {
    std::string source;
    char block[65536];
    size_t n;
    bool failed = false;
    while ((n = fread(block, 1, sizeof block, fp)) > 0) {
        try {
            source.append(block, n);
        } catch (const std::bad_alloc &) {
            // Only noted here, so that the stream is still closed below before the MemoryError is
            // set.
            failed = true;
            break;
        }
    }
    // fread returns 0 both at the end of the file and on an error, and only ferror tells them
    // apart. It must be asked before fclose, after which the stream may not be used.
    int read_error = ferror(fp);
    if (closeit) {
        fclose(fp);
    }
    if (failed) {
        return TalErr_NoMemory();
    }
    if (read_error) {
        return TalErr_SetFromErrnoWithFilename(TalExc_OSError, filename);
    }
    if (!run_check_no_nul(source)) {
        return nullptr;
    }
    TalObject *name = TalUnicode_DecodeFSDefault(filename);
    if (name == nullptr) {
        return nullptr;
    }
    TalObject *result = run_compile_and_eval(source.c_str(), name, start, globals, locals, flags, -1);
    Tal_DECREF(name);
    return result;
}
