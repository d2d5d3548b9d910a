// The command line of `talvo`, run as a child process from the build tree
// (bin/talvo next to this program's folder): options, sys.argv from raw
// bytes, programs from -c, files, -m and standard input, exit statuses
// of SystemExit and uncaught exceptions, the flush at exit, warning
// options and the prompt after -i. Built as runtime_test_main by
// tests/CMakeLists.txt.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Starts the interpreter as a separate process for each check and compares its exit status and its
// two output streams with what is expected. RunTalvo does the work: it prepares arguments and
// environment, forks, sends the input, collects output until both streams close, then waits for
// the child and fills a Proc. Tests that need script files first build a folder with MakeTree and
// pass its path as an argument or as the working directory. Interpreter state can't leak from one
// run to the next, because each run is a new process.
extern char **environ;

namespace {

// Finds the interpreter from the path of the running test program. For /b/tests/prog, the resize
// leaves /b/tests, the substr leaves /b, and the result is /b/bin/talvo.
std::string TalvoBinary() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "talvo";
    // readlink doesn't terminate the buffer, so the string is built from the returned length.
    std::string dir(self, (size_t)n);
    dir.resize(dir.rfind('/')); /* .../tests */
    return dir.substr(0, dir.rfind('/')) + "/bin/talvo";
}

struct Proc {
    // Keeps -1 if the pipes can't be created and no child is started.
    int status = -1; /* exit status, or 128 + signal */
    std::string out, err;
};

// One test fills this by position, so the order of the fields matters. An empty input gives the
// child end of file at once, and an empty cwd leaves it in the caller's folder.
struct Options {
    std::string input;
    std::vector<std::string> env; /* NAME=value added to a clean environment */
    std::string cwd;
    // Writes to /dev/full fail as if the disk were full. The stdout pipe then has no writer, so
    // out stays empty.
    bool stdout_to_dev_full = false;
};

/* Runs talvo with args (argv[0] excluded). TALVO* settings of the caller
   are left out so that the tests see only their own. */
Proc RunTalvo(const std::vector<std::string> &args, const Options &opt = {}) {
    std::string binary = TalvoBinary();
    std::vector<std::string> argv_owned = {binary};
    // The list has to be complete before pointers into it are taken, because growing the vector
    // could move the strings. The environment below is built in the same two steps.
    argv_owned.insert(argv_owned.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : argv_owned) argv.push_back(a.data());
    // execve finds the end of the argument and environment arrays by a null pointer.
    argv.push_back(nullptr);
    std::vector<std::string> env_owned;
    for (char **e = environ; *e; e++) {
        if (strncmp(*e, "TALVO", 5) != 0) env_owned.push_back(*e);
    }
    // Added after the filter, so TALVO settings that a test asks for do reach the child.
    env_owned.insert(env_owned.end(), opt.env.begin(), opt.env.end());
    std::vector<char *> envp;
    for (std::string &e : env_owned) envp.push_back(e.data());
    envp.push_back(nullptr);

    int in[2], out[2], err[2];
    Proc r;
    if (pipe(in) < 0 || pipe(out) < 0 || pipe(err) < 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return r;
    }
    // Arguments and environment are ready by now, so the child only has to rearrange descriptors,
    // change folder and call execve.
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        if (opt.stdout_to_dev_full) {
            int full = open("/dev/full", O_WRONLY);
            dup2(full, 1);
        } else {
            dup2(out[1], 1);
        }
        dup2(err[1], 2);
        // The copies on 0, 1 and 2 stay open. If the child kept in[1], it would hold its own
        // standard input open and wait forever for the end of it.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        // _exit leaves without flushing stdio buffers or running exit handlers copied from the
        // test program. Status 126 means the folder couldn't be entered, and 127 that execve
        // failed.
        if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) < 0) _exit(126);
        execve(binary.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // The parent has to drop its copies of the write ends, or the reads below would not see end of
    // file when the child exits.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (!opt.input.empty()) {
        // All of the input is written before any output is read, so it has to fit in the pipe's
        // buffer; the programs sent here are a few lines long.
        ssize_t w = write(in[1], opt.input.data(), opt.input.size());
        (void)w;
    }
    // Closing gives the child end of file, which is how a program or prompt session read from
    // standard input comes to its end.
    close(in[1]);
    // Both streams are watched together. Reading one to its end first could hang, with the child
    // blocked on a full pipe for the other.
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *sinks[2] = {&r.out, &r.err};
    int open_fds = 2;
    // The 60 seconds limit the silence between two events, not the whole run.
    while (open_fds > 0 && poll(fds, 2, 60000) > 0) {
        for (int i = 0; i < 2; i++) {
            // A closed pipe may report POLLHUP without POLLIN, so both lead to a read, which then
            // returns 0 and retires the stream.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                // poll skips negative descriptors, so the finished stream can keep its slot and
                // the indexes still match sinks.
                fds[i].fd = -1;
                open_fds--;
            } else {
                sinks[i]->append(buf, (size_t)n);
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Follows the shell's convention: a child killed by signal 11 is reported as 139.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// An empty part is found in any text, so table rows with an empty expected error don't check
// standard error.
bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

/* A fresh folder with the given files (relative path, contents). */
std::string MakeTree(const std::string &name, const std::vector<std::pair<std::string, std::string>> &files) {
    std::string root = testing::TempDir() + "talvo_main_" + name;
    std::string rm = "rm -rf '" + root + "'";
    // Clears what an earlier run left behind, since old files could otherwise be picked up by an
    // import.
    if (system(rm.c_str()) != 0) ADD_FAILURE() << "cannot clear " << root;
    mkdir(root.c_str(), 0755);
    for (const auto &[rel, text] : files) {
        std::string path = root + "/" + rel;
        // Creates the parent folders from the top down, starting past the root: pkg/tool.tv first
        // makes root/pkg. A folder that a previous file already created makes mkdir fail, which is
        // harmless here.
        for (size_t slash = path.find('/', root.size() + 1); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            mkdir(path.substr(0, slash).c_str(), 0755);
        }
        // The temporary stream is closed at the end of the statement, so the contents are on file
        // before a child is started.
        std::ofstream(path) << text;
    }
    return root;
}

}  // namespace

TEST(CommandLine, UsageVersionAndBadOptions) {
    Proc help = RunTalvo({"-h"});
    EXPECT_EQ(help.status, 0);
    // Searching backwards from position 0 can match at the very start and nowhere else, so this is
    // a prefix test.
    EXPECT_EQ(help.out.rfind("usage: ", 0), 0u) << help.out;
    EXPECT_TRUE(Contains(help.out, "-c cmd : program passed in as string"));
    Proc version = RunTalvo({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "Talvo 3.14.0\n");

    // Mistakes on the command line and a script that can't be opened end with 2, while a module
    // that can't be found ends with 1.
    struct {
        std::vector<std::string> args;
        int status;
        const char *err;
    } bad[] = {
        {{"-Z"}, 2, "Unknown option: -Z"},
        {{"-c"}, 2, "Argument expected for the -c option"},
        {{"--frobnicate"}, 2, "unknown option --frobnicate"},
        {{"/nonexistent/dir/x.tv"},
         2,
         "can't open file '/nonexistent/dir/x.tv': [Errno 2] No such file or directory"},
        {{"-m", "no_such_module_here"}, 1, "No module named no_such_module_here"},
    };
    for (const auto &c : bad) {
        Proc r = RunTalvo(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_TRUE(Contains(r.err, c.err)) << r.err;
    }
}

TEST(CommandLine, ArgvKeepsEveryByte) {
    // The bytes ff fe aren't valid UTF-8 and come through as the lone surrogates udcff and udcfe,
    // while c3 a9 decodes to the one character e9. Printing with ascii() keeps the result
    // independent of the output encoding. The slice drops the interpreter's path, which depends on
    // the build folder.
    Proc r = RunTalvo({"-c", "import sys; print(ascii(sys.argv)); print(ascii(sys.orig_argv[1:]))", "a b",
                       "\xff\xfe", "\xc3\xa9"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "['-c', 'a b', '\\udcff\\udcfe', '\\xe9']\n"
                     "['-c', 'import sys; print(ascii(sys.argv)); print(ascii(sys.orig_argv[1:]))', 'a b', "
                     "'\\udcff\\udcfe', '\\xe9']\n");
}

// An integer passed to SystemExit becomes the status, and None or nothing gives 0. A string is
// written to standard error with status 1, the same status as an uncaught exception or a syntax
// error.
TEST(CommandLine, ExitStatuses) {
    struct {
        const char *code;
        int status;
        const char *out;
        const char *err_part;
    } cases[] = {
        {"print(1 + 1)", 0, "2\n", ""},
        {"raise SystemExit(3)", 3, "", ""},
        {"import sys; sys.exit()", 0, "", ""},
        {"import sys; print('before'); sys.exit('bye')", 1, "before\n", "bye\n"},
        {"raise SystemExit(None)", 0, "", ""},
        {"1/0", 1, "", "Traceback (most recent call last):"},
        {"def f():\n    raise KeyError('k')\nf()", 1, "", "KeyError: 'k'"},
        {"x = (", 1, "", "SyntaxError"},
    };
    for (const auto &c : cases) {
        Proc r = RunTalvo({"-c", c.code});
        EXPECT_EQ(r.status, c.status) << c.code << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << c.code;
        EXPECT_TRUE(Contains(r.err, c.err_part)) << c.code << "\n" << r.err;
    }
    Proc zero = RunTalvo({"-c", "1/0"});
    EXPECT_TRUE(Contains(zero.err, "ZeroDivisionError: division by zero")) << zero.err;
}

TEST(CommandLine, ProgramFromStandardInput) {
    Options opt;
    opt.input = "import sys\nprint('in', sys.argv)\n";
    Proc r = RunTalvo({}, opt);
    // The first entry of sys.argv tells the two forms apart: it is empty when no program is named
    // and "-" when standard input is asked for.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "in ['']\n");
    Proc dash = RunTalvo({"-", "x"}, opt);
    EXPECT_EQ(dash.out, "in ['-', 'x']\n") << dash.err;
}

TEST(CommandLine, ScriptSeesItsDirectoryFirstOnThePath) {
    std::string dir = MakeTree(
        "script",
        {
            {"script.tv", "import sys, helper\nprint(sys.argv[1:], sys.path[0] == sys.argv[2], helper.VALUE)\n"},
            {"helper.tv", "VALUE = 42\n"},
            {"skip.tv", "this line is not Talvo\nprint('skipped')\n"},
        });
    // The folder is passed as the second argument so that the script can compare it with
    // sys.path[0] itself. The import of helper works only if that entry is used.
    Proc r = RunTalvo({dir + "/script.tv", "arg1", dir});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "['arg1', '" + dir + "'] True 42\n");
    // The first line of skip.tv isn't valid code, so the output appears only if -x really leaves
    // that line out.
    Proc skip = RunTalvo({"-x", dir + "/skip.tv"});
    EXPECT_EQ(skip.out, "skipped\n") << skip.err;
}

TEST(CommandLine, RunModuleAsMain) {
    std::string dir =
        MakeTree("module", {
                               {"pkg/__init__.tv", "INIT = 'pkg'\n"},
                               {"pkg/sibling.tv", "NAME = 'sib'\n"},
                               {"pkg/tool.tv",
                                "import sys\nfrom . import sibling\nprint(__name__, __package__, sibling.NAME, "
                                "sys.argv[0].endswith('tool.tv'), sys.argv[1:])\n"},
                               {"pkg/__main__.tv", "print('package main', __name__)\n"},
                               {"plain/__init__.tv", ""},
                           });
    Options opt;
    // The packages are found through the current folder, so the child has to start inside the
    // tree.
    opt.cwd = dir;
    Proc tool = RunTalvo({"-m", "pkg.tool", "a"}, opt);
    EXPECT_EQ(tool.status, 0) << tool.err;
    // The module runs under the name __main__ but keeps pkg as its package, and without that the
    // relative import of sibling would fail.
    EXPECT_EQ(tool.out, "__main__ pkg sib True ['a']\n");
    Proc pkg = RunTalvo({"-m", "pkg"}, opt);
    EXPECT_EQ(pkg.out, "package main __main__\n") << pkg.err;
    // plain has an __init__ but no __main__, so it can be imported but not run.
    Proc plain = RunTalvo({"-m", "plain"}, opt);
    EXPECT_EQ(plain.status, 1);
    EXPECT_TRUE(Contains(plain.err, "No module named plain.__main__; 'plain' is a package and cannot be directly "
                                    "executed"))
        << plain.err;
}

// The same TALVOPATH entry is tried three ways: it reaches sys.path in a normal run, and both -E
// and -I keep it out. Only the output is compared, and standard error is printed on a mismatch.
TEST(CommandLine, FlagsAndEnvironment) {
    struct {
        std::vector<std::string> args;
        std::vector<std::string> env;
        const char *out;
    } cases[] = {
        {{"-O", "-c", "import sys; print(__debug__, sys.flags.optimize)"}, {}, "False 1\n"},
        {{"-OO", "-c", "import sys; print(sys.flags.optimize)"}, {}, "2\n"},
        {{"-c", "print(__debug__)"}, {}, "True\n"},
        {{"-B", "-c", "import sys; print(sys.flags.dont_write_bytecode)"}, {}, "1\n"},
        {{"-u", "-c", "import sys; print(sys.stdout.write_through, sys.stderr.line_buffering)"},
         {},
         "True True\n"},
        {{"-c", "import sys; print('/talvo/extra' in sys.path)"}, {"TALVOPATH=/talvo/extra"}, "True\n"},
        {{"-E", "-c", "import sys; print('/talvo/extra' in sys.path, sys.flags.ignore_environment)"},
         {"TALVOPATH=/talvo/extra"},
         "False 1\n"},
        {{"-I", "-c", "import sys; print('/talvo/extra' in sys.path, sys.flags.isolated, sys.flags.safe_path)"},
         {"TALVOPATH=/talvo/extra"},
         "False 1 True\n"},
        {{"-c", "import sys; print(sys.flags.optimize)"}, {"TALVOOPTIMIZE=1"}, "1\n"},
        {{"-X", "dev", "-X", "k=v", "-c", "import sys; print(sys._xoptions, sys.flags.dev_mode)"},
         {},
         "{'dev': True, 'k': 'v'} True\n"},
        {{"-c", "import sys; print(sys.path[0] == '', sys.executable.endswith('/talvo'))"}, {}, "True True\n"},
    };
    for (const auto &c : cases) {
        Options opt;
        opt.env = c.env;
        Proc r = RunTalvo(c.args, opt);
        EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args.back() << "\n" << r.err;
    }
}

// The print itself goes to a buffer, so the failure appears when that buffer is flushed at exit,
// after the program has ended normally. Status 120 stands for that case.
TEST(CommandLine, FailingStdoutFlushAtExitGives120) {
    Options opt;
    opt.stdout_to_dev_full = true;
    Proc r = RunTalvo({"-c", "print('x')"}, opt);
    EXPECT_EQ(r.status, 120) << r.err;
}

TEST(CommandLine, WarningOptions) {
    // Opening a binary file with buffering=1 is a simple way to raise a RuntimeWarning; the
    // interpreter's own executable serves as a file sure to exist.
    const char *code = "open(__import__('sys').executable, 'rb', buffering=1).close()";
    Proc shown = RunTalvo({"-c", code});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_TRUE(Contains(shown.err, "RuntimeWarning: line buffering (buffering=1) isn't supported in binary mode"))
        << shown.err;
    Proc error = RunTalvo({"-W", "error", "-c", code});
    // The filter turns the warning into an exception, which nothing catches, hence status 1 and a
    // traceback.
    EXPECT_EQ(error.status, 1);
    EXPECT_TRUE(Contains(error.err, "Traceback (most recent call last):")) << error.err;
    Proc ignored = RunTalvo({"-W", "ignore::RuntimeWarning", "-c", code});
    EXPECT_EQ(ignored.err, "");
    Proc env =
        RunTalvo({"-c", "import sys; print(sys.warnoptions)"}, {"", {"TALVOWARNINGS=ignore,default"}, "", false});
    EXPECT_EQ(env.out, "['ignore', 'default']\n") << env.err;
    Proc bad = RunTalvo({"-W", "bogus", "-c", "pass"});
    EXPECT_TRUE(Contains(bad.err, "Invalid -W option ignored: invalid action: 'bogus'")) << bad.err;
}

TEST(CommandLine, PromptAfterProgramShowsValues) {
    Options opt;
    // x is 20 from the -c program, so the first line shows 21. The blank line closes the if block,
    // None shows nothing, and SystemExit(4) sets the status.
    opt.input = "x + 1\nif x:\n    print('yes')\n\nNone\nraise SystemExit(4)\n";
    Proc r = RunTalvo({"-i", "-c", "x = 20"}, opt);
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_EQ(r.out, "21\nyes\n");
    // Prompts go to standard error, which is why the output above holds nothing but values and
    // printed text.
    EXPECT_TRUE(Contains(r.err, ">>> ")) << r.err;
    EXPECT_TRUE(Contains(r.err, "... ")) << r.err;
}

TEST(CommandLine, PromptOnPipedStandardInputShowsValues) {
    Options opt;
    // Expression values show even inside the loop, giving 0 and 1, and the string is shown as its
    // repr, with quotes. The session ends at end of file with status 0.
    opt.input = "x = 3\nx * 2\nfor i in range(2):\n    i\n\n'done'\n";
    Proc r = RunTalvo({"-i"}, opt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "6\n0\n1\n'done'\n");
    EXPECT_TRUE(Contains(r.err, ">>> ")) << r.err;
    /* Without -i the same input is one program: nothing is shown. */
    Proc plain = RunTalvo({}, opt);
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out, "");
}
