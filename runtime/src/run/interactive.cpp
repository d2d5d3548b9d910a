/* The interactive prompt: reads statements from sys.stdin a line at a
   time (prompts sys.ps1 ">>> " and sys.ps2 "... " on stderr), compiles
   them in the interactive mode, where expression statements show their
   value through sys.displayhook, and runs them in the dict of __main__.
   A compound statement ends with an empty line. Part of libtalvo3.14
   (runtime/src is globbed by runtime/CMakeLists.txt). */
#include "run/run.h"

#include <cctype>
#include <cstring>

/* Called before each line the prompt waits for, when set, with the runtime
   lock released (a toolkit runs its events there until input is ready). */
int (*TalOS_InputHook)(void) = nullptr;

namespace {

/* Writes text to a standard stream, ignoring failures: the prompt must go
   on even when a stream misbehaves. */
void prompt_write(const char *stream_name, TalObject *text) {
    TalObject *stream = TalSys_GetObject(stream_name);
    if (stream == nullptr || stream == Tal_None) {
        return;
    }
    Tal_INCREF(stream);
    TalObject *r = TalObject_CallMethod(stream, "write", "O", text);
    if (r != nullptr) {
        Tal_DECREF(r);
        r = TalObject_CallMethod(stream, "flush", nullptr);
    }
    if (r == nullptr) {
        TalErr_Clear();
    }
    Tal_XDECREF(r);
    Tal_DECREF(stream);
}

void prompt_flush(const char *stream_name) {
    TalObject *stream = TalSys_GetObject(stream_name);
    if (stream == nullptr || stream == Tal_None) {
        return;
    }
    Tal_INCREF(stream);
    TalObject *r = TalObject_CallMethod(stream, "flush", nullptr);
    if (r == nullptr) {
        TalErr_Clear();
    }
    Tal_XDECREF(r);
    Tal_DECREF(stream);
}

void prompt_show(bool continuing) {
    const char *name = continuing ? "ps2" : "ps1";
    TalObject *prompt = TalSys_GetObject(name);
    TalObject *text =
        prompt != nullptr ? TalObject_Str(prompt) : TalUnicode_FromString(continuing ? "... " : ">>> ");
    if (text == nullptr) {
        TalErr_Clear();
        return;
    }
    prompt_flush("stdout");
    prompt_write("stderr", text);
    Tal_DECREF(text);
}

int prompt_set_default(const char *name, const char *value) {
    if (TalSys_GetObject(name) != nullptr) {
        return 0;
    }
    TalObject *s = TalUnicode_FromString(value);
    int rc = s != nullptr ? TalSys_SetObject(name, s) : -1;
    Tal_XDECREF(s);
    return rc;
}

/* Reads one line of sys.stdin as UTF-8: 1 read, 0 end of input, -1 error
   (KeyboardInterrupt among them). */
int prompt_read_line(std::string &line) {
    if (TalOS_InputHook != nullptr) {
        TalThreadState *tstate = TalEval_SaveThread();
        TalOS_InputHook();
        TalEval_RestoreThread(tstate);
    }
    TalObject *in = TalSys_GetObject("stdin");
    if (in == nullptr || in == Tal_None) {
        TalErr_SetString(TalExc_RuntimeError, "lost sys.stdin");
        return -1;
    }
    Tal_INCREF(in);
    TalObject *text = TalObject_CallMethod(in, "readline", nullptr);
    Tal_DECREF(in);
    if (text == nullptr) {
        return -1;
    }
    if (!TalUnicode_Check(text)) {
        Tal_DECREF(text);
        TalErr_SetString(TalExc_TypeError, "object.readline() returned non-string");
        return -1;
    }
    TalObject *bytes = _TalUnicode_AsUTF8String(text, "surrogateescape");
    Tal_DECREF(text);
    if (bytes == nullptr) {
        return -1;
    }
    line.assign(TalBytes_AS_STRING(bytes), (size_t)TalBytes_GET_SIZE(bytes));
    Tal_DECREF(bytes);
    return line.empty() ? 0 : 1;
}

bool prompt_is_blank(const std::string &text) { return text.find_first_not_of(" \t\r\n\f") == std::string::npos; }

/* Whether the statement in source is a compound one (its first word opens
   a block, or it is decorated): those end only at an empty line, even when
   the compiler would take them as complete already. */
bool prompt_is_compound(const std::string &source) {
    static const char *const openers[] = {"if", "for", "while", "def", "class", "with", "try", "async", "match"};
    size_t start = source.find_first_not_of(" \t\r\n\f");
    if (start == std::string::npos) {
        return false;
    }
    if (source[start] == '@') {
        return true;
    }
    size_t end = start;
    while (end < source.size() && (isalnum((unsigned char)source[end]) || source[end] == '_')) {
        end++;
    }
    std::string word = source.substr(start, end - start);
    for (const char *opener : openers) {
        if (word == opener) {
            return true;
        }
    }
    return false;
}

}  // namespace

int _TalRun_InteractiveLoop(TalObject *globals, int optimize) {
    if (prompt_set_default("ps1", ">>> ") < 0 || prompt_set_default("ps2", "... ") < 0) {
        return -1;
    }
    TalObject *filename = TalUnicode_FromString("<stdin>");
    if (filename == nullptr) {
        return -1;
    }
    std::string source;
    for (;;) {
        bool continuing = !source.empty();
        prompt_show(continuing);
        std::string line;
        int rc = prompt_read_line(line);
        if (rc < 0) {
            if (TalErr_ExceptionMatches(TalExc_KeyboardInterrupt)) {
                TalErr_Clear();
                TalObject *text = TalUnicode_FromString("\nKeyboardInterrupt\n");
                if (text != nullptr) {
                    prompt_write("stderr", text);
                    Tal_DECREF(text);
                }
                source.clear();
                continue;
            }
            TalErr_Print();
            break;
        }
        if (rc == 0) {
            TalObject *nl = TalUnicode_FromString("\n");
            if (nl != nullptr) {
                prompt_write("stderr", nl);
                Tal_DECREF(nl);
            }
            break;
        }
        source += line;
        if (!continuing && prompt_is_blank(source)) {
            source.clear();
            continue;
        }
        if (source.find('\0') != std::string::npos) {
            TalErr_SetString(TalExc_SyntaxError, "source code cannot contain null bytes");
            TalErr_Print();
            source.clear();
            continue;
        }
        /* An empty line ends a compound statement: it must be complete now. */
        bool final = continuing && prompt_is_blank(line);
        if (!final && prompt_is_compound(source)) {
            /* A first line that cannot start a statement is reported now. */
            if (!continuing) {
                TalCompilerFlags probe = {
                    TalCF_DONT_IMPLY_DEDENT | TalCF_SOURCE_IS_UTF8 | TalCF_ALLOW_INCOMPLETE_INPUT, -1};
                TalObject *code =
                    Tal_CompileStringObject(source.c_str(), filename, Tal_single_input, &probe, optimize);
                if (code == nullptr && !TalErr_ExceptionMatches(TalExc_IncompleteInputError)) {
                    source.clear();
                    TalErr_Print();
                    continue;
                }
                Tal_XDECREF(code);
                TalErr_Clear();
            }
            continue;
        }
        TalCompilerFlags cf = {
            TalCF_DONT_IMPLY_DEDENT | TalCF_SOURCE_IS_UTF8 | (final ? 0 : TalCF_ALLOW_INCOMPLETE_INPUT), -1};
        TalObject *code = Tal_CompileStringObject(source.c_str(), filename, Tal_single_input, &cf, optimize);
        if (code == nullptr) {
            if (!final && TalErr_ExceptionMatches(TalExc_IncompleteInputError)) {
                TalErr_Clear();
                continue;
            }
            source.clear();
            TalErr_Print();
            continue;
        }
        source.clear();
        TalObject *result = TalEval_EvalCode(code, globals, globals);
        Tal_DECREF(code);
        if (result == nullptr) {
            if (TalErr_ExceptionMatches(TalExc_SystemExit)) {
                Tal_DECREF(filename);
                return -1;
            }
            TalErr_Print();
            continue;
        }
        Tal_DECREF(result);
        prompt_flush("stdout");
    }
    Tal_DECREF(filename);
    return 0;
}
