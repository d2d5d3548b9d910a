/* The command line of the `talvo` executable: Tal_BytesMain reads the
   options and the program to run (a script, -c command, -m module, the
   standard input, or the interactive prompt), starts the runtime, sets up
   sys (argv, orig_argv, executable, flags, path, warnoptions), runs the
   program as __main__ and turns its end into an exit status. Part of
   libtalvo3.14 (runtime/src is globbed by runtime/CMakeLists.txt); the
   launcher in launcher/ only calls Tal_BytesMain. */
#include "Tal.h"
#include "builtins/builtins.h"
#include "internal/state.h"
#include "io_min/io_min.h"
#include "run/run.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <clocale>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A printf format with one %s, filled with program_name. The usage hint sends it to stderr after a
// bad command line, while the help option sends it to stdout.
const char kUsageLine[] = "usage: %s [option] ... [-c cmd | -m mod | file | -] [arg] ...\n";

// Plain text written with fputs rather than printf, so a percent sign added here would come out as
// it stands. Text for a new option belongs here as well as in the switch of parse_command_line.
const char kUsageBody[] = "Options (and corresponding environment variables):\n"
                          "-b     : issue warnings about converting bytes/bytearray to str and comparing\n"
                          "         bytes/bytearray with str or bytes with int. (-bb: issue errors)\n"
                          "-B     : don't write compiled files on import; also TALVODONTWRITEBYTECODE=x\n"
                          "-c cmd : program passed in as string (terminates option list)\n"
                          "-d     : turn on parser debugging output (for experts only)\n"
                          "-E     : ignore TALVO* environment variables (such as TALVOPATH)\n"
                          "-h     : print this help message and exit (also -? or --help)\n"
                          "-i     : inspect interactively after running script; forces a prompt even\n"
                          "         if stdin does not appear to be a terminal; also TALVOINSPECT=x\n"
                          "-I     : isolate Talvo from the user's environment (implies -E, -P and -s)\n"
                          "-m mod : run library module as a script (terminates option list)\n"
                          "-O     : remove assert and __debug__-dependent statements; also TALVOOPTIMIZE=x\n"
                          "-OO    : do -O changes and also discard docstrings\n"
                          "-P     : don't prepend a potentially unsafe path to sys.path; also TALVOSAFEPATH\n"
                          "-q     : don't print version and copyright messages on interactive startup\n"
                          "-s     : don't add user site directory to sys.path\n"
                          "-S     : don't imply 'import site' on initialization\n"
                          "-u     : force the stdout and stderr streams to be unbuffered;\n"
                          "         this option has no effect on stdin; also TALVOUNBUFFERED=x\n"
                          "-v     : verbose (trace import statements); also TALVOVERBOSE=x\n"
                          "-V     : print the Talvo version number and exit (also --version)\n"
                          "-W arg : warning control; arg is action:message:category:module:lineno\n"
                          "         also TALVOWARNINGS=arg\n"
                          "-x     : skip first line of source, allowing use of non-Unix forms of #!cmd\n"
                          "-X opt : set implementation-specific option (dev, int_max_str_digits=N)\n"
                          "file   : program read from script file\n"
                          "-      : program read from stdin (default; interactive mode if a tty)\n"
                          "arg ...: arguments passed to program in sys.argv[1:]\n"
                          "\n"
                          "Environment variables:\n"
                          "TALVOPATH   : ':'-separated list of directories prefixed to the\n"
                          "              default module search path.  The result is sys.path.\n"
                          "TALVOHOME   : the prefix the library and the native modules are found in\n"
                          "              (default: the one talvo is installed in).\n"
                          "TALVOWARNINGS: comma-separated list of warning controls, as for -W.\n"
                          "TALVOHASHSEED: if this variable is set to 'random', a random value is used\n"
                          "              to seed the hashes of str and bytes objects.  It can also be\n"
                          "              set to an integer in the range [0,4294967295] to get hash\n"
                          "              values with a predictable seed.\n";

/* What the command line asks to run. */
enum class RunKind { Stdin, File, Command, Module };

// Everything the command line decided. parse_command_line fills it, read_environment raises some
// settings in config, set_xoptions may still switch on dev_mode there, and from run_program on it
// is passed as const.
struct MainArgs {
    TalRunConfig config;
    RunKind kind = RunKind::Stdin;
    // Stays empty for RunKind::Stdin. For Command it is the program text itself; for the other
    // kinds it is a name still to be looked up.
    std::string target;            /* file, command or module (bytes) */
    bool dash = false;             /* "-" named the standard input */
    bool skip_first_line = false;  /* -x */
    std::vector<std::string> args; /* after the target */
    int version = 0;               /* -V count */
    bool help = false;
};

// The prefix of the messages printed straight to stderr. Tal_BytesMain points it at argv[0]
// without copying, which works because argv outlives the run; this default serves when argv[0] is
// missing or empty.
const char *program_name = "talvo";

void print_usage_hint(void) {
    fprintf(stderr, kUsageLine, program_name);
    fprintf(stderr, "Try `%s -h' for more information.\n", program_name);
}

/* ---- the command line ------------------------------------------------------ */

/* Parses argv into args; returns -1 on success, else the exit status of a
   bad command line (after the message). */
int parse_command_line(int argc, char **argv, MainArgs &a) {
    // Index of the next word not yet consumed. Both the option loop and options that take a value
    // advance it, so whatever remains from i on is the script and its arguments.
    int i = 1;
    bool done = false;
    while (i < argc && !done) {
        const char *arg = argv[i];
        // A lone "-" is left unconsumed here, so the code after the loop can tell it from a script
        // name. An empty word also ends the options, since its first character is not a dash.
        if (arg[0] != '-' || arg[1] == '\0') {
            break; /* the script, or "-" */
        }
        i++;
        // The "--" has been consumed by the i++ above, so in "talvo -- -x.tv" the next word,
        // "-x.tv", becomes the script although it starts with a dash.
        if (strcmp(arg, "--") == 0) {
            break;
        }
        if (arg[1] == '-') {
            if (strcmp(arg, "--help") == 0 || strcmp(arg, "--help-env") == 0 ||
                strcmp(arg, "--help-xoptions") == 0 || strcmp(arg, "--help-all") == 0) {
                a.help = true;
            } else if (strcmp(arg, "--version") == 0) {
                a.version++;
            } else {
                fprintf(stderr, "unknown option %s\n", arg);
                print_usage_hint();
                return 2;
            }
            continue;
        }
        // Letters may share a word: "-bbE" counts bytes_warning to 2 and then sets
        // ignore_environment. The test for the terminating NUL also matters to the strchr below,
        // which would find a NUL character in any string.
        for (const char *p = arg + 1; *p != '\0' && !done; p++) {
            char opt = *p;
            /* Options with a value take the rest of the word or the next one. */
            if (strchr("cmWX", opt) != nullptr) {
                // "-Wignore" gives "ignore" from the same word, and "-W ignore" takes it from the
                // next word and moves i past it. A value is taken whatever it looks like, so "-c
                // -x" runs the text "-x".
                const char *value = p[1] != '\0' ? p + 1 : (i < argc ? argv[i++] : nullptr);
                if (value == nullptr) {
                    fprintf(stderr, "Argument expected for the -%c option\n", opt);
                    print_usage_hint();
                    return 2;
                }
                if (opt == 'c' || opt == 'm') {
                    a.kind = opt == 'c' ? RunKind::Command : RunKind::Module;
                    a.target = value;
                    // Ends both loops: the words after the command or module belong to the
                    // program, even if they look like options. In "-m mod -v", the "-v" ends up in
                    // args and leaves verbose alone.
                    done = true;
                } else if (opt == 'W') {
                    a.config.warnoptions.push_back(value);
                } else {
                    a.config.xoptions.push_back(value);
                }
                // The value has used up the rest of the word, so its letters must not be read as
                // further options.
                break;
            }
            switch (opt) {
            case 'b':
                a.config.bytes_warning++;
                break;
            case 'B':
                a.config.dont_write_bytecode = 1;
                break;
            case 'd':
                a.config.debug++;
                break;
            case 'E':
                a.config.ignore_environment = 1;
                break;
            case 'h':
            case '?':
                a.help = true;
                break;
            case 'i':
                // inspect brings up the prompt after the program, and makes run_program read
                // standard input through the prompt even without a terminal. interactive is the
                // setting that a terminal on standard input also turns on in Tal_BytesMain.
                a.config.inspect = 1;
                a.config.interactive = 1;
                break;
            case 'I':
                // ignore_environment has to be set along with isolated because read_environment
                // and the default path setup test that field, not isolated.
                a.config.isolated = 1;
                a.config.ignore_environment = 1;
                a.config.safe_path = 1;
                a.config.no_user_site = 1;
                break;
            case 'O':
                a.config.optimize++;
                break;
            case 'P':
                a.config.safe_path = 1;
                break;
            case 'q':
                a.config.quiet = 1;
                break;
            case 's':
                a.config.no_user_site = 1;
                break;
            case 'S':
                a.config.no_site = 1;
                break;
            case 'u':
                a.config.unbuffered = 1;
                break;
            case 'v':
                a.config.verbose++;
                break;
            case 'V':
                a.version++;
                break;
            case 'x':
                a.skip_first_line = true;
                break;
            case 'R':
                break; /* hash randomisation is always on */
            default:
                fprintf(stderr, "Unknown option: -%c\n", opt);
                print_usage_hint();
                return 2;
            }
        }
    }
    // kind is still Stdin here unless -c or -m was given. With those, the next word is already a
    // program argument, so "-c cmd -" keeps its "-" as an argument.
    if (a.kind == RunKind::Stdin && i < argc) {
        if (strcmp(argv[i], "-") == 0) {
            a.dash = true;
        } else {
            a.kind = RunKind::File;
            a.target = argv[i];
        }
        i++;
    }
    for (; i < argc; i++) {
        a.args.push_back(argv[i]);
    }
    return -1;
}

/* The settings of TALVO* variables, unless -E or -I said to ignore them. */
void read_environment(MainArgs &a) {
    if (a.config.ignore_environment) {
        return;
    }
    // Raises a setting and does not lower it. An unset or empty variable changes nothing; a set
    // one counts as at least 1, so "0" and "x" both give 1. With -OO on the command line,
    // TALVOOPTIMIZE=1 leaves optimize at 2, while a value of 3 would raise it to 3.
    auto level = [](const char *name, int &field) {
        const char *v = getenv(name);
        if (v == nullptr || *v == '\0') {
            return;
        }
        int n = atoi(v);
        if (n < 1) {
            n = 1;
        }
        if (n > field) {
            field = n;
        }
    };
    level("TALVOUNBUFFERED", a.config.unbuffered);
    level("TALVOINSPECT", a.config.inspect);
    level("TALVOOPTIMIZE", a.config.optimize);
    level("TALVODONTWRITEBYTECODE", a.config.dont_write_bytecode);
    level("TALVOVERBOSE", a.config.verbose);
    level("TALVOSAFEPATH", a.config.safe_path);
    level("TALVODEVMODE", a.config.dev_mode);
    const char *warnings = getenv("TALVOWARNINGS");
    if (warnings != nullptr && *warnings != '\0') {
        /* They come before the -W options, which take precedence. */
        std::vector<std::string> env_options;
        std::string all = warnings;
        size_t start = 0;
        // Splits at commas and drops empty pieces: "error,,ignore" gives "error" and "ignore".
        // After a trailing comma start equals the size, for which substr still returns an empty
        // string; the break on the last piece ends the loop.
        while (start <= all.size()) {
            size_t comma = all.find(',', start);
            std::string one = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            if (!one.empty()) {
                env_options.push_back(one);
            }
            if (comma == std::string::npos) {
                break;
            }
            start = comma + 1;
        }
        // Inserted as a block at the front, which keeps the variable's own order: "a,b" with -W c
        // gives a, b, c. setup_warnings adds the filters in that order.
        a.config.warnoptions.insert(a.config.warnoptions.begin(), env_options.begin(), env_options.end());
    }
}

/* ---- sys --------------------------------------------------------------------- */

TalObject *decode_arg(const std::string &arg) {
    return TalUnicode_DecodeFSDefaultAndSize(arg.data(), (Tal_ssize_t)arg.size());
}

// Builds a new list of decoded strings and stores it under name in sys. Returns a negative value
// on failure, when the partly filled list is released and sys is left without it. The items are
// raw bytes from the command line, hence decode_arg.
int set_sys_list(const char *name, const std::vector<std::string> &items) {
    TalObject *list = TalList_New(0);
    if (list == nullptr) {
        return -1;
    }
    for (const std::string &item : items) {
        TalObject *s = decode_arg(item);
        if (s == nullptr || TalList_Append(list, s) < 0) {
            // s is null if decoding failed and owned if the append failed, so the release has to
            // accept null.
            Tal_XDECREF(s);
            Tal_DECREF(list);
            return -1;
        }
        Tal_DECREF(s);
    }
    int rc = TalSys_SetObject(name, list);
    Tal_DECREF(list);
    return rc;
}

// Asks the kernel for the running binary first, since argv[0] may be a bare name found through
// PATH. If neither that nor realpath gives a path, both sys attributes become the empty string
// rather than failing the startup.
int set_sys_executable(const char *argv0) {
    char buf[PATH_MAX];
    // readlink does not end its result with a NUL, so the string below is built from the returned
    // length and buf is not treated as a C string on this branch.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string exe;
    if (n > 0) {
        exe.assign(buf, (size_t)n);
    } else if (argv0 != nullptr && realpath(argv0, buf) != nullptr) {
        exe = buf;
    }
    TalObject *s = decode_arg(exe);
    if (s == nullptr) {
        return -1;
    }
    // The bitwise or makes both calls run and is negative if either result is, which the caller
    // tests with "< 0".
    int rc = TalSys_SetObject("executable", s) | TalSys_SetObject("_base_executable", s);
    Tal_DECREF(s);
    return rc;
}

/* sys._xoptions: "-X name=value" gives name: value, "-X name" name: True. */
int set_xoptions(TalRunConfig &config) {
    TalObject *dict = TalDict_New();
    if (dict == nullptr) {
        return -1;
    }
    for (const std::string &opt : config.xoptions) {
        size_t eq = opt.find('=');
        // For "name=value" this is the part before the first '='; "a=b=c" gives key "a" and value
        // "b=c". Without '=' eq is npos, so substr takes the whole option as the key.
        TalObject *key = decode_arg(opt.substr(0, eq));
        TalObject *value = eq == std::string::npos ? Tal_NewRef(Tal_True) : decode_arg(opt.substr(eq + 1));
        int rc = key != nullptr && value != nullptr ? TalDict_SetItem(dict, key, value) : -1;
        Tal_XDECREF(key);
        Tal_XDECREF(value);
        if (rc < 0) {
            Tal_DECREF(dict);
            return -1;
        }
        // Matches the bare word, so "dev=1" is stored in the dictionary but does not switch the
        // mode on. Because config changes here, this function has to run before
        // _TalRun_SetSysFlags and setup_warnings, which receive the same config.
        if (opt == "dev") {
            config.dev_mode = 1;
        } else if (opt == "perf") {
            // A perf map that cannot be written costs a message on stderr, not the run: the loop
            // goes on and the option stays in sys._xoptions.
            if (_TalPerfTrampoline_Activate() < 0) {
                fprintf(stderr, "%s: -X perf: cannot write the perf map: %s\n", program_name, strerror(errno));
            }
        } else if (opt.compare(0, 19, "int_max_str_digits=") == 0) {
            // The 19 skips the prefix just compared. Values from 1 to 639 are passed over without
            // a message, so "=500" leaves the limit as it was, while "=0" and "=640" are handed
            // on.
            int digits = atoi(opt.c_str() + 19);
            if (digits == 0 || digits >= 640) {
                _TalLong_SetMaxStrDigits(digits);
            }
        }
    }
    int rc = TalSys_SetObject("_xoptions", dict);
    Tal_DECREF(dict);
    return rc;
}

/* ---- warning options ----------------------------------------------------------- */

const char *const kWarningActions[] = {"default", "always", "all", "ignore", "module", "once", "error"};

// Reports an option and lets startup go on; add_warning_option returns nothing, so a misspelt -W
// does not stop the program.
void warn_bad_option(const std::string &option, const std::string &why) {
    TalSys_FormatStderr("Invalid -W option ignored: %s: '%s'\n", why.c_str(), option.c_str());
}

/* The warning class a -W category field names: builtins, or
   module.Class. NULL (nothing set) for an unknown or unfit name. */
TalObject *warning_category(const std::string &name) {
    if (name.empty()) {
        return Tal_NewRef(TalExc_Warning);
    }
    TalObject *cls = nullptr;
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) {
        // The dictionary lookup lends its reference, and the increment below turns it into an
        // owned one. Both branches thus leave cls owned or null, and the caller can release it in
        // one way.
        TalObject *builtins = _TalInterpreterState_GET()->builtins;
        cls = builtins != nullptr ? TalDict_GetItemString(builtins, name.c_str()) : nullptr;
        Tal_XINCREF(cls);
    } else {
        // Split at the last dot: "pkg.mod.MyWarning" imports "pkg.mod" and takes "MyWarning" from
        // it. This can run module code, so sys.path has to be in place before warnings are set up.
        // An import error is cleared and shows up as a null result.
        cls = TalImport_ImportModuleAttrString(name.substr(0, dot).c_str(), name.c_str() + dot + 1);
        TalErr_Clear();
    }
    if (cls != nullptr &&
        (!TalType_Check(cls) || !TalType_IsSubtype((TalTypeObject *)cls, (TalTypeObject *)TalExc_Warning))) {
        Tal_CLEAR(cls);
    }
    return cls;
}

// Parses one action:message:category:module:lineno option and adds its filter. Fields may be left
// out from the right or left empty: "error::BytesWarning" splits into "error", "" and
// "BytesWarning", and the rest is padded with empty strings. Each rejected field is reported
// through warn_bad_option and the option is dropped.
void add_warning_option(const std::string &option) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t colon = option.find(':', start);
        // Once four fields are stored, the remainder goes into the fifth whole, colons included,
        // and the line number check then judges it.
        if (colon == std::string::npos || parts.size() == 4) {
            parts.push_back(option.substr(start));
            break;
        }
        parts.push_back(option.substr(start, colon - start));
        start = colon + 1;
    }
    if (parts.size() > 5) {
        warn_bad_option(option, "too many fields");
        return;
    }
    // Pads missing fields with empty strings, so parts[0] to parts[4] can be indexed below
    // whatever the option contained.
    parts.resize(5);
    auto strip = [](std::string s) {
        size_t b = s.find_first_not_of(" \t");
        size_t e = s.find_last_not_of(" \t");
        return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    for (std::string &p : parts) {
        p = strip(p);
    }
    const char *action = nullptr;
    // Any prefix of an action will do, and the first match in table order wins: "e" is "error",
    // and "a" is "always" because that stands before "all". Reordering the table would change what
    // short forms mean.
    for (const char *candidate : kWarningActions) {
        if (strncmp(candidate, parts[0].c_str(), parts[0].size()) == 0) {
            action = candidate;
            break;
        }
    }
    if (parts[0].empty()) {
        action = "default";
    }
    if (action == nullptr) {
        warn_bad_option(option, "invalid action");
        return;
    }
    // "all" is accepted as another spelling of "always", the name under which the filter is
    // stored.
    if (strcmp(action, "all") == 0) {
        action = "always";
    }
    int lineno = 0;
    if (!parts[4].empty()) {
        char *end;
        // Decimal digits must fill the whole field: "12" is accepted and "12x" stops at the x and
        // is refused. The long is checked against INT_MAX before it is narrowed to int.
        long v = strtol(parts[4].c_str(), &end, 10);
        if (*end != '\0' || v < 0 || v > INT_MAX) {
            warn_bad_option(option, "invalid lineno");
            return;
        }
        lineno = (int)v;
    }
    TalObject *category = warning_category(parts[2]);
    if (category == nullptr) {
        warn_bad_option(option, "unknown warning category");
        return;
    }
    // An empty message or module field is passed as null instead of as an empty string. If adding
    // the filter fails, the exception is cleared so that it does not stay pending into the rest of
    // startup.
    if (_TalWarnings_AddFilter(action, parts[1].empty() ? nullptr : parts[1].c_str(), category,
                               parts[3].empty() ? nullptr : parts[3].c_str(), lineno, 0) < 0) {
        TalErr_Clear();
    }
    Tal_DECREF(category);
}

// Installs the filters in rising order of precedence, then publishes sys.warnoptions. The implied
// filters are kept in a local list, so sys.warnoptions holds just those from the environment and
// -W.
int setup_warnings(const TalRunConfig &config) {
    /* Implied filters first: the explicit options then take precedence. */
    std::vector<std::string> options;
    if (config.dev_mode) {
        options.push_back("default");
    }
    if (config.bytes_warning) {
        // With -b the BytesWarning filter reports the warning, with -bb it turns it into an error.
        // The double colon leaves the message field empty.
        options.push_back(config.bytes_warning > 1 ? "error::BytesWarning" : "default::BytesWarning");
    }
    options.insert(options.end(), config.warnoptions.begin(), config.warnoptions.end());
    for (const std::string &option : options) {
        add_warning_option(option);
    }
    return set_sys_list("warnoptions", config.warnoptions);
}

/* ---- running ----------------------------------------------------------------------- */

/* The directory sys.path starts with for a script: where it lies, with
   symbolic links of the script resolved. */
std::string script_directory(const std::string &script) {
    char resolved[PATH_MAX];
    // If /usr/bin/tool is a link to /opt/app/tool.tv, the result is /opt/app, so modules beside
    // the real script are found. When realpath fails, for instance for a missing file, the name is
    // used as typed.
    std::string path = realpath(script.c_str(), resolved) != nullptr ? std::string(resolved) : script;
    size_t slash = path.rfind('/');
    // Reached when the path could not be resolved and is a bare name, which is relative to the
    // current directory.
    if (slash == std::string::npos) {
        char cwd[PATH_MAX];
        return getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string();
    }
    // For "/x.tv" the slash is at 0 and the substring would be empty, hence the explicit "/".
    return slash == 0 ? "/" : path.substr(0, slash);
}

int prepend_sys_path(const std::string &dir) {
    TalObject *path = TalSys_GetObject("path");
    if (path == nullptr || !TalList_Check(path)) {
        return 0;
    }
    TalObject *entry = decode_arg(dir);
    int rc = entry != nullptr ? TalList_Insert(path, 0, entry) : -1;
    Tal_XDECREF(entry);
    return rc;
}

/* -x: the first line goes, its newline stays so line numbers still match. */
void drop_first_line(std::string &source) {
    size_t nl = source.find('\n');
    source.erase(0, nl == std::string::npos ? source.size() : nl);
}

int set_main_attr(TalObject *main_dict, const char *name, const std::string &value) {
    TalObject *s = decode_arg(value);
    int rc = s != nullptr ? TalDict_SetItemString(main_dict, name, s) : -1;
    Tal_XDECREF(s);
    return rc;
}

/* Reads the whole standard input. */
bool read_stdin(std::string &out) {
    char block[65536];
    for (;;) {
        // Reads descriptor 0 directly and appends by count, so NUL bytes are kept. A return of 0
        // is end of input; on a negative one the caller returns an empty outcome, which
        // Tal_BytesMain treats as a pending exception.
        Tal_ssize_t n = _Tal_read(0, block, sizeof block);
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        out.append(block, (size_t)n);
    }
}

/* What running the program gave: a result, an exception, or (for a bad
   command line target) an exit status already decided. */
struct RunOutcome {
    // Owned by whoever receives the outcome; Tal_BytesMain releases it. If it is null and status
    // is negative, an exception must be pending, since status_of_failure goes on to examine one.
    TalObject *result = nullptr; /* NULL: see the exception or status */
    int status = -1;             /* >= 0: exit with it */
};

// Runs source in main_dict under the given filename. If the filename cannot be decoded or the run
// raises, the outcome keeps its defaults, which tells the caller to look at the pending exception.
RunOutcome run_source(const std::string &source, const std::string &filename, TalObject *main_dict, int optimize) {
    RunOutcome out;
    TalObject *name = decode_arg(filename);
    if (name != nullptr) {
        out.result = _TalRun_SourceInDict(source, name, main_dict, optimize);
        Tal_DECREF(name);
    }
    return out;
}

/* The errno of the pending OSError, which is cleared. */
int failure_errno(void) {
    TalObject *exc = TalErr_GetRaisedException();
    // The fallback when there is no exception, or its errno attribute is missing or not an
    // integer, so that the message still has a number and text.
    int err = EIO;
    TalObject *value = exc != nullptr ? TalObject_GetAttrString(exc, "errno") : nullptr;
    if (value != nullptr && TalLong_Check(value)) {
        err = TalLong_AsInt(value);
    }
    Tal_XDECREF(value);
    Tal_XDECREF(exc);
    TalErr_Clear();
    return err;
}

// Loads a script, or the __main__.tv of a directory. A target that cannot be loaded is reported
// here in one line, without a traceback, and settles the status: 1 for a directory without
// __main__.tv, 2 for a file that cannot be read.
RunOutcome run_file(const MainArgs &a, TalObject *main_dict) {
    RunOutcome out;
    std::string path = a.target;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        /* A directory runs its __main__.tv. */
        std::string main_file = path + (path.back() == '/' ? "" : "/") + "__main__.tv";
        if (stat(main_file.c_str(), &st) != 0) {
            fprintf(stderr, "%s: can't find '__main__' module in '%s'\n", program_name, a.target.c_str());
            out.status = 1;
            return out;
        }
        path = main_file;
    }
    std::string source;
    // Reading leaves an exception pending on failure; failure_errno takes its number and clears
    // it, because this case ends with a status and no exception.
    if (!_TalRun_ReadFile(path, source)) {
        int err = failure_errno();
        // A relative name is shown with the current directory in front: "a.tv" run from /tmp
        // appears as "/tmp/a.tv". If the directory cannot be found, "." stands in for it.
        char cwd[PATH_MAX];
        std::string shown =
            path[0] == '/' ? path : std::string(getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".") + "/" + path;
        fprintf(stderr, "%s: can't open file '%s': [Errno %d] %s\n", program_name, shown.c_str(), err,
                strerror(err));
        out.status = 2;
        return out;
    }
    if (a.skip_first_line) {
        drop_first_line(source);
    }
    // Set before the source runs, so its top-level code can already use __file__. The path is the
    // one given on the command line, or the __main__.tv built from it, without links resolved.
    if (set_main_attr(main_dict, "__file__", path) < 0 ||
        TalDict_SetItemString(main_dict, "__cached__", Tal_None) < 0) {
        return out;
    }
    return run_source(source, path, main_dict, a.config.optimize);
}

// Finds the source of a module, gives __main__ the attributes an imported module would have, and
// runs it. A name not found ends with a message and status 1; failures of other kinds leave an
// exception pending, which Tal_BytesMain prints.
RunOutcome run_module(const MainArgs &a, TalObject *main_dict) {
    RunOutcome out;
    TalObject *name = decode_arg(a.target);
    if (name == nullptr) {
        return out;
    }
    TalSourceSpec spec;
    // The result has three cases, each handled below: positive for found, 0 for no such module,
    // negative for an exception raised during the search.
    int found = _TalImportSrc_FindSpec(name, &spec);
    if (found > 0 && spec.is_package) {
        /* A package runs its __main__ submodule. */
        TalObject *sub = TalUnicode_FromFormat("%U.__main__", name);
        // The new name was built from the old one, so the old one is released only now. For "-m
        // pkg" name becomes "pkg.__main__"; a null result means the formatting failed, with
        // nothing left to release.
        Tal_SETREF(name, sub);
        if (name == nullptr) {
            return out;
        }
        TalSourceSpec main_spec;
        found = _TalImportSrc_FindSpec(name, &main_spec);
        if (found == 0) {
            fprintf(stderr, "%s: No module named %s.__main__; '%s' is a package and cannot be directly executed\n",
                    program_name, a.target.c_str(), a.target.c_str());
            Tal_DECREF(name);
            out.status = 1;
            return out;
        }
        // From here on the spec, origin and parent are those of the __main__ submodule. A negative
        // found from the second search also passes this line and is caught by the test below.
        spec = main_spec;
    }
    if (found < 0) {
        /* Importing a parent package failed: that is the program's error. */
        Tal_DECREF(name);
        return out;
    }
    // An empty origin means there is no file to read the source from, so such a module is reported
    // like one that was not found.
    if (found == 0 || spec.origin.empty()) {
        fprintf(stderr, "%s: No module named %s\n", program_name, a.target.c_str());
        Tal_DECREF(name);
        out.status = 1;
        return out;
    }
    // parent becomes __package__, which relative imports in the module depend on. If the spec
    // object or its parent attribute is missing, rc turns negative and the exception stays
    // pending.
    TalObject *specobj = _TalImportSrc_NewSpec(name, spec);
    TalObject *parent = specobj != nullptr ? TalObject_GetAttrString(specobj, "parent") : nullptr;
    int rc = parent != nullptr ? 0 : -1;
    if (rc == 0) {
        // The or is negative as soon as one of the four results is, so a single test of rc covers
        // them.
        rc = TalDict_SetItemString(main_dict, "__spec__", specobj) |
             TalDict_SetItemString(main_dict, "__package__", parent) |
             set_main_attr(main_dict, "__file__", spec.origin) |
             TalDict_SetItemString(main_dict, "__cached__", Tal_None);
    }
    Tal_XDECREF(specobj);
    Tal_XDECREF(parent);
    Tal_DECREF(name);
    /* sys.argv[0] is the file of the module that runs. */
    TalObject *argv = TalSys_GetObject("argv");
    TalObject *origin = decode_arg(spec.origin);
    // Replaces the "-m" that setup_sys put there as a placeholder. TalList_SetItem takes over the
    // reference it is given, so it gets a new one and origin is released separately.
    if (rc == 0 && (origin == nullptr || argv == nullptr || TalList_SetItem(argv, 0, Tal_NewRef(origin)) < 0)) {
        rc = -1;
    }
    Tal_XDECREF(origin);
    if (rc < 0) {
        return out;
    }
    std::string source;
    if (!_TalRun_ReadFile(spec.origin, source)) {
        return out;
    }
    return run_source(source, spec.origin, main_dict, a.config.optimize);
}

// Runs the prompt in main_dict, so after a script the prompt sees the script's own variables. The
// banner is left out in that second use, and under -q. A loop result other than 0 yields an empty
// outcome, to be read as a pending exception.
RunOutcome run_prompt(const MainArgs &a, TalObject *main_dict, bool banner) {
    RunOutcome out;
    if (banner && !a.config.quiet) {
        TalSys_FormatStderr("Talvo %s on linux\n", Tal_GetVersion());
    }
    if (_TalRun_InteractiveLoop(main_dict, a.config.optimize) == 0) {
        out.result = Tal_NewRef(Tal_None);
    }
    return out;
}

RunOutcome run_program(const MainArgs &a, TalObject *main_dict, bool stdin_tty) {
    switch (a.kind) {
    case RunKind::Command:
        return run_source(a.target, "<string>", main_dict, a.config.optimize);
    case RunKind::Module:
        return run_module(a, main_dict);
    case RunKind::File:
        return run_file(a, main_dict);
    case RunKind::Stdin:
        break;
    }
    /* -i reads the statements from standard input one at a time, as on a
       terminal, whatever standard input is. */
    if (stdin_tty || a.config.inspect) {
        return run_prompt(a, main_dict, true);
    }
    RunOutcome out;
    std::string source;
    // Standard input is read to its end before anything is compiled, so a program arriving this
    // way finds nothing left there to read for itself.
    if (!read_stdin(source)) {
        return out;
    }
    if (a.skip_first_line) {
        drop_first_line(source);
    }
    return run_source(source, "<stdin>", main_dict, a.config.optimize);
}

/* Writes text to sys.stderr, or to descriptor 2 without it. */
void write_stderr_text(TalObject *text) {
    TalObject *err = TalSys_GetObject("stderr");
    if (err != nullptr && err != Tal_None) {
        TalObject *r = TalObject_CallMethod(err, "write", "O", text);
        if (r != nullptr) {
            Tal_DECREF(r);
            r = TalObject_CallMethod(err, "write", "s", "\n");
        }
        if (r != nullptr) {
            Tal_DECREF(r);
            return;
        }
        TalErr_Clear();
    }
    // Reached without a usable sys.stderr or after a failed write. backslashreplace keeps
    // characters that cannot be encoded, such as lone surrogates, from making the message fail.
    TalObject *bytes = _TalUnicode_AsUTF8String(text, "backslashreplace");
    if (bytes != nullptr) {
        _Tal_write_noraise(2, TalBytes_AS_STRING(bytes), (size_t)TalBytes_GET_SIZE(bytes));
        _Tal_write_noraise(2, "\n", 1);
        Tal_DECREF(bytes);
    }
    TalErr_Clear();
}

/* The exit status of an uncaught SystemExit: its code None is 0, an int is
   the status, anything else is printed to stderr and gives 1. */
int system_exit_status(TalObject *exc) {
    TalObject *code = TalObject_GetAttrString(exc, "code");
    if (code == nullptr) {
        TalErr_Clear();
        return 1;
    }
    int status = 0;
    if (code == Tal_None) {
        status = 0;
    } else if (TalLong_Check(code)) {
        // -1 is both a valid code and the error mark, so the pending exception decides. A code too
        // large for a long is cleared and also gives -1, which a POSIX process status shows as
        // 255.
        long v = TalLong_AsLong(code);
        if (v == -1 && TalErr_Occurred()) {
            TalErr_Clear();
            v = -1;
        }
        status = (int)v;
    } else {
        TalObject *text = TalObject_Str(code);
        if (text != nullptr) {
            write_stderr_text(text);
            Tal_DECREF(text);
        }
        TalErr_Clear();
        status = 1;
    }
    Tal_DECREF(code);
    return status;
}

/* Turns the pending exception of the program into an exit status. */
int status_of_failure(bool *interrupted) {
    if (TalErr_ExceptionMatches(TalExc_SystemExit)) {
        // Takes the exception out of the pending state before its code is read, so
        // system_exit_status can look up attributes and clear errors of its own. SystemExit thus
        // gets no traceback.
        TalObject *exc = TalErr_GetRaisedException();
        int status = system_exit_status(exc);
        Tal_DECREF(exc);
        return status;
    }
    *interrupted = TalErr_ExceptionMatches(TalExc_KeyboardInterrupt);
    TalErr_Print();
    return 1;
}

// Fills sys for the program, in an order that matters: -X options may change config before the
// flags are made from it, the default path must exist before an entry goes in front of it, and the
// warning options come last because their categories may be imported. A negative return leaves
// startup to end with status 1.
int setup_sys(int argc, char **argv, MainArgs &a) {
    std::vector<std::string> orig(argv, argv + argc);
    std::vector<std::string> sys_argv;
    // Chooses sys.argv[0]. "talvo -O a.tv x" gives argv ["a.tv", "x"], while orig_argv keeps all
    // four words.
    switch (a.kind) {
    case RunKind::Command:
        sys_argv.push_back("-c");
        break;
    case RunKind::Module:
        sys_argv.push_back("-m");
        break;
    case RunKind::File:
        sys_argv.push_back(a.target);
        break;
    case RunKind::Stdin:
        sys_argv.push_back(a.dash ? "-" : "");
        break;
    }
    sys_argv.insert(sys_argv.end(), a.args.begin(), a.args.end());
    if (set_sys_list("argv", sys_argv) < 0 || set_sys_list("orig_argv", orig) < 0 ||
        set_sys_executable(argc > 0 ? argv[0] : nullptr) < 0 || set_xoptions(a.config) < 0 ||
        _TalRun_SetSysFlags(a.config) < 0 || _TalRun_SetDefaultPath(!a.config.ignore_environment) < 0) {
        return -1;
    }
    // For -c and standard input first stays empty, so sys.path starts with an empty string. Module
    // runs get the current directory, as it was at startup.
    if (!a.config.safe_path) {
        std::string first;
        if (a.kind == RunKind::File) {
            first = script_directory(a.target);
            // A directory given as the program is itself the entry, since its __main__.tv imports
            // modules lying beside it; script_directory would have returned the parent.
            struct stat st;
            if (stat(a.target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                char resolved[PATH_MAX];
                first = realpath(a.target.c_str(), resolved) != nullptr ? resolved : a.target;
            }
        } else if (a.kind == RunKind::Module) {
            char cwd[PATH_MAX];
            first = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
        }
        if (prepend_sys_path(first) < 0) {
            return -1;
        }
    }
    // Done before the program is compiled or run, so that the builtin agrees with the optimize
    // level passed to the compiler.
    if (a.config.optimize > 0 && _TalBuiltins_SetDebug(0) < 0) {
        return -1;
    }
    // Changes the existing stream objects through their reconfigure method instead of replacing
    // them. A stream that is missing or None, as when its descriptor is closed, is skipped; a
    // failing reconfigure ends the startup.
    if (a.config.unbuffered) {
        for (const char *name : {"stdout", "stderr"}) {
            TalObject *stream = TalSys_GetObject(name);
            if (stream == nullptr || stream == Tal_None) {
                continue;
            }
            TalObject *kw = Tal_BuildValue("{sO}", "write_through", Tal_True);
            TalObject *empty = TalTuple_New(0);
            TalObject *method = TalObject_GetAttrString(stream, "reconfigure");
            TalObject *r = kw != nullptr && empty != nullptr && method != nullptr
                               ? TalObject_Call(method, empty, kw)
                               : nullptr;
            Tal_XDECREF(kw);
            Tal_XDECREF(empty);
            Tal_XDECREF(method);
            if (r == nullptr) {
                return -1;
            }
            Tal_DECREF(r);
        }
    }
    return setup_warnings(a.config);
}

}  // namespace

// Runs one program from start to finish and returns its exit status. Bad options, help and version
// return before the runtime starts. After Tal_InitializeEx every path goes through the flush and
// Tal_FinalizeEx, including a failed setup.
int Tal_BytesMain(int argc, char **argv) {
    /* Character classes and the codeset follow the environment, so the wide
       terminal library and nl_langinfo see the user's encoding. */
    setlocale(LC_CTYPE, "");
    if (argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') {
        program_name = argv[0];
    }
    MainArgs a;
    int bad = parse_command_line(argc, argv, a);
    if (bad >= 0) {
        return bad;
    }
    if (a.help) {
        printf(kUsageLine, program_name);
        fputs(kUsageBody, stdout);
        // Output to a full disk or closed pipe may fail only at the flush, so its result decides
        // between 0 and 120.
        return fflush(stdout) == 0 ? 0 : 120;
    }
    if (a.version) {
        printf("Talvo %s\n", a.version > 1 ? Tal_GetVersion() : TAL_VERSION);
        return fflush(stdout) == 0 ? 0 : 120;
    }
    // Runs after parsing because -E and -I decide whether the variables count, and before the
    // runtime starts because they include settings for it.
    read_environment(a);
    bool stdin_tty = isatty(0);
    if (a.kind == RunKind::Stdin && stdin_tty) {
        // Set before setup_sys so that sys.flags is built with it.
        a.config.interactive = 1;
    }

    /* Development mode checks memory use from the first allocation on. */
    bool dev = a.config.dev_mode != 0;
    // Looks through the raw -X options because set_xoptions, which sets dev_mode from them, runs
    // after the runtime has already allocated memory.
    for (const std::string &opt : a.config.xoptions) dev = dev || opt == "dev";
    if (dev) TalMem_SetupDebugHooks();
    Tal_InitializeEx(1);
    int status = 0;
    bool interrupted = false;
    if (_TalRun_InitInterpreter() < 0 || setup_sys(argc, argv, a) < 0) {
        TalErr_Print();
        status = 1;
    } else {
        TalObject *main = _TalRun_MainModule();
        if (main == nullptr) {
            TalErr_Print();
            status = 1;
        } else {
            TalObject *main_dict = TalModule_GetDict(main);
            RunOutcome out = run_program(a, main_dict, stdin_tty);
            bool system_exit = false;
            // Three outcomes in order: a status already decided with its message printed, a result
            // meaning success, or a pending exception to be turned into a status.
            if (out.status >= 0) {
                status = out.status;
            } else if (out.result != nullptr) {
                Tal_DECREF(out.result);
            } else {
                // Must be asked before status_of_failure, which takes the exception away; the
                // answer is needed below to decide about the prompt.
                system_exit = TalErr_ExceptionMatches(TalExc_SystemExit);
                status = status_of_failure(&interrupted);
            }
            /* -i: the prompt after the program, unless it asked to exit; the
               status is then the prompt's. */
            if (a.config.inspect && out.status < 0 && !system_exit && a.kind != RunKind::Stdin) {
                RunOutcome more = run_prompt(a, main_dict, false);
                if (more.result != nullptr) {
                    Tal_DECREF(more.result);
                    status = 0;
                } else {
                    status = status_of_failure(&interrupted);
                }
            }
            Tal_DECREF(main);
        }
    }
    // Buffered output can still fail after the program succeeded, for example on a full disk. That
    // gives 120, but does not replace a nonzero status the program already has.
    if (_TalIO_FlushStdio() < 0 && status == 0) {
        status = 120;
    }
    if (Tal_FinalizeEx() < 0 && status == 0) {
        status = 120;
    }
    if (interrupted) {
        /* Die of the interrupt, so that the caller sees how it ended. */
        fflush(nullptr);
        // Restores the default action so that the signal sent next ends the process instead of
        // reaching a handler. The C streams are flushed just before, since death by a signal skips
        // the flushing a normal exit does.
        signal(SIGINT, SIG_DFL);
        kill(getpid(), SIGINT);
        // Used if the signal does not end the process, for instance because it is blocked: 128
        // plus 2, the number of SIGINT, as shells report it.
        status = 130;
    }
    return status;
}
