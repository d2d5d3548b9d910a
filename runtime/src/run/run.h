/* Internal interface of the running of programs (runtime/src/run and
   runtime/src/talmain.cpp, runtime/src/importsrc.cpp): the set-up of an
   interpreter for running Talvo code (standard streams, sys.path,
   sys.flags, sys.displayhook, the source importer), running source text,
   files and modules as __main__, and the interactive prompt. Only the
   runtime's own sources include this header; it is built into
   libtalvo3.14 with the rest of runtime/src. */
#ifndef TAL_RUN_RUN_H
#define TAL_RUN_RUN_H

#include "Tal.h"

#include <string>
#include <vector>

/* The settings of a run, from the command line and the environment. The
   names follow the fields of sys.flags. */
struct TalRunConfig {
    int debug = 0;
    int inspect = 0; /* -i: the prompt after the program */
    int interactive = 0;
    int optimize = 0;                     /* -O, -OO */
    int dont_write_bytecode = 0;          /* -B */
    int no_user_site = 0;                 /* -s */
    int no_site = 0;                      /* -S */
    int ignore_environment = 0;           /* -E */
    int verbose = 0;                      /* -v */
    int bytes_warning = 0;                /* -b */
    int quiet = 0;                        /* -q */
    int isolated = 0;                     /* -I */
    int dev_mode = 0;                     /* -X dev */
    int safe_path = 0;                    /* -P: no script directory in sys.path */
    int unbuffered = 0;                   /* -u */
    std::vector<std::string> warnoptions; /* -W, then TALVOWARNINGS */
    std::vector<std::string> xoptions;    /* -X */
};

extern "C" {

/* Prepares the current interpreter for running Talvo code: registers the
   built-in module _io, makes the standard streams, installs the source
   importer and sys.displayhook, and gives sys a default path and flags.
   Safe to call more than once (later calls only fill what is missing).
   0 or -1 with an exception. */
int _TalRun_InitInterpreter(void);

/* The source importer installed as _TalImport_SourceFinder (importsrc.cpp). */
TalObject *_TalImportSrc_Find(TalObject *fullname, TalObject *search_path);

/* sys.displayhook: prints repr(value) to sys.stdout and keeps it as
   builtins._ (None is not shown). */
TalObject *_TalRun_DisplayHook(TalObject *value);

}  // extern "C"

/* sys.flags from a configuration (sysflags.cpp). 0 or -1. */
int _TalRun_SetSysFlags(const TalRunConfig &config);

/* The default sys.path: the directories of TALVOPATH (unless ignored),
   then the runtime's library of Talvo modules. */
int _TalRun_SetDefaultPath(bool use_environment);

/* Where the source of a module lies, for -m: found as a file of sys.path
   (or of its parent package's __path__). */
struct TalSourceSpec {
    std::string origin; /* the file; empty for a namespace package */
    bool is_package = false;
    std::vector<std::string> search_locations; /* a package's __path__ */
};
/* 1 found, 0 not found, -1 error. The parents of a dotted name are
   imported first. */
int _TalImportSrc_FindSpec(TalObject *fullname, TalSourceSpec *spec);
/* The module-spec object of a source module (a namespace). */
TalObject *_TalImportSrc_NewSpec(TalObject *fullname, const TalSourceSpec &spec);
/* Reads a whole file; false with OSError naming the file. */
bool _TalRun_ReadFile(const std::string &path, std::string &contents);

/* Compiles and runs source (bytes whose coding cookie the compiler reads)
   in the dict of a module. New reference to the result, NULL with an
   exception. */
TalObject *_TalRun_SourceInDict(const std::string &source, TalObject *filename, TalObject *globals, int optimize);

/* The __main__ module, made ready for running a program (new reference). */
TalObject *_TalRun_MainModule(void);

/* The interactive prompt over sys.stdin in the dict of __main__. Returns
   when the input ends; SystemExit comes back as an exception. 0 at the
   end of the input, -1 with SystemExit set. */
int _TalRun_InteractiveLoop(TalObject *globals, int optimize);

#endif
