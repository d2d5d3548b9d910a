/* Reporting errors that reach the top: the text of an exception with its
   chain, notes and nested groups (TalErr_Display), TalErr_Print with
   sys.excepthook and SystemExit, unraisable errors and sys.unraisablehook,
   and fatal errors. Output goes to sys.stderr, or to file descriptor 2
   while sys has no usable stderr. */
#include "Tal.h"
#include "internal/exceptions.h"

#include <atomic>
#include <unistd.h>
#include <vector>

// Turns exceptions into UTF-8 text held in a std::string and writes the result in one go. Reports
// go through one formatter, which walks an exception's causes, contexts and group members and
// builds each entry as a block before adding margins. The print and unraisable paths take
// ownership of the pending exception, offer it to a hook in sys, and fall back to the built-in
// text when the hook is absent or fails. Helpers clear the errors they cause themselves, so
// callers set aside a pending exception before formatting. The fatal path bypasses sys.stderr and
// writes straight to the descriptor before aborting.
TalObject *(*_TalErr_FormatTraceback)(TalObject *tb) = nullptr;

/* ---- output ------------------------------------------------------------ */

static void err_write_fd2(const std::string &text) {
    // Uses no runtime objects, so it also works with no interpreter or thread state, and while the
    // process is aborting.
    const char *p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(2, p, left);
        if (n < 0) {
            // A signal can interrupt write before it transfers anything; that case is retried.
            // Other errors drop the rest of the text, since there is nowhere left to report them.
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // write may accept only part of the buffer, so the loop goes on from the first byte not
        // yet written.
        p += n;
        left -= (size_t)n;
    }
}

/* An attribute of sys when sys exists (borrowed; NULL when missing). */
static TalObject *err_sys_attr(const char *name) {
    TalInterpreterState *interp = _TalInterpreterState_GET();
    // The lookup needs an interpreter, its sys dict and a current thread state. Without any one of
    // them the attribute counts as missing, which is what lets early and late errors fall back.
    if (interp == nullptr || interp->sysdict == nullptr || _TalThreadState_GET() == nullptr) {
        return nullptr;
    }
    TalObject *value = TalSys_GetObject(name);
    // None is treated like a missing attribute, so sys.stderr = None sends output to descriptor 2
    // and sys.excepthook = None counts as no hook.
    return value == Tal_None ? nullptr : value;
}

/* sys.stderr when sys exists and has a usable one (borrowed), else NULL. */
static TalObject *err_sys_stderr(void) { return err_sys_attr("stderr"); }

// Keeps the caller's pending exception: it is taken out first, so that write and flush run with
// none set, and put back at the end. Failures of the stream itself are discarded.
void _TalErr_WriteStderr(const std::string &text) {
    TalObject *saved = TalErr_GetRaisedException();
    TalObject *file = err_sys_stderr();
    TalErr_Clear();
    if (file == nullptr) {
        err_write_fd2(text);
    } else {
        // The "replace" handler keeps malformed bytes from losing the whole message; they become
        // replacement characters.
        TalObject *str = TalUnicode_DecodeUTF8(text.data(), (Tal_ssize_t)text.size(), "replace");
        TalObject *res = str != nullptr ? TalObject_CallMethod(file, "write", "(O)", str) : nullptr;
        if (res == nullptr) {
            TalErr_Clear();
        }
        Tal_XDECREF(res);
        Tal_XDECREF(str);
        // Flushed even when write failed, so that text the stream had already buffered still comes
        // out. A failed write is not repeated on descriptor 2.
        TalObject *flushed = TalObject_CallMethod(file, "flush", nullptr);
        Tal_XDECREF(flushed);
        TalErr_Clear();
    }
    TalErr_SetRaisedException(saved);
}

// Appends by size rather than up to a null byte, so embedded nulls survive. May clear the error
// indicator on the way, so it must not be called with an exception that still matters pending.
void _TalErr_AppendStr(std::string &out, TalObject *str, const char *fallback) {
    Tal_ssize_t size = 0;
    const char *utf8 = TalUnicode_AsUTF8AndSize(str, &size);
    if (utf8 != nullptr) {
        out.append(utf8, (size_t)size);
        return;
    }
    TalErr_Clear();
    TalObject *escaped = _TalUnicode_AsUTF8String(str, "backslashreplace");
    if (escaped != nullptr) {
        out.append(TalBytes_AS_STRING(escaped), (size_t)TalBytes_GET_SIZE(escaped));
        Tal_DECREF(escaped);
        return;
    }
    TalErr_Clear();
    out += fallback;
}

// Runs the object's own __repr__ or __str__, which can execute arbitrary code and raise. Such an
// error is swallowed and the fallback text stands in, so reporting one exception does not raise
// another.
void _TalErr_AppendObject(std::string &out, TalObject *obj, bool use_repr, const char *fallback) {
    TalObject *text = use_repr ? TalObject_Repr(obj) : TalObject_Str(obj);
    if (text == nullptr) {
        TalErr_Clear();
        out += fallback;
        return;
    }
    _TalErr_AppendStr(out, text, fallback);
    Tal_DECREF(text);
}

// Gives the name shown before the message. A class Error in module pkg.mod becomes
// "pkg.mod.Error", while classes from builtins and __main__ stay bare, as in "ValueError".
std::string _TalErr_ClassDisplayName(TalObject *type) {
    if (type == nullptr || !TalType_Check(type)) {
        return "<unknown>";
    }
    TalTypeObject *t = (TalTypeObject *)type;
    std::string name;
    TalObject *qualname = TalType_GetQualName(t);
    if (qualname != nullptr) {
        _TalErr_AppendStr(name, qualname, "<unknown>");
        Tal_DECREF(qualname);
    } else {
        // Without a qualified name the plain type name serves, and the lookup error must go before
        // the next call.
        TalErr_Clear();
        name = _TalType_Name(t);
    }
    TalObject *module = TalType_GetModuleName(t);
    if (module == nullptr) {
        TalErr_Clear();
        return name;
    }
    std::string prefix;
    // A class can carry a __module__ that is not a string; it then gets no prefix.
    if (TalUnicode_Check(module) && !TalUnicode_EqualToUTF8(module, "builtins") &&
        !TalUnicode_EqualToUTF8(module, "__main__")) {
        _TalErr_AppendStr(prefix, module, "<unknown>");
        prefix += ".";
    }
    Tal_DECREF(module);
    return prefix + name;
}

/* ---- the text of an exception -------------------------------------------- */

namespace {

// Groups show at most this many members, followed by one summary row; nested groups beyond the
// depth limit are reduced to a single line.
constexpr int EXC_MAX_GROUP_WIDTH = 15;
constexpr int EXC_MAX_GROUP_DEPTH = 10;

// Builds the text in out by mutual recursion: print_recursive prints the chain, then the
// exception, and print_group calls it again for the members. An instance serves one report,
// because the list of visited exceptions is not reset.
class ExcFormatter {
public:
    std::string out;

    void print_recursive(TalObject *value, int level) {
        // Recorded before the chain is followed, so a loop ends. If A has cause B and B has
        // context A, the output is B, the connecting sentence, then A, and A is not entered again
        // from B.
        seen_.push_back(value);
        print_chain(value, level);
        if (TalObject_TypeCheck(value, &_TalExc_BaseExceptionGroup_Type)) {
            // Level 0 has no margin, but a group needs one to hang its members on, so an outermost
            // group is drawn at level 1. Its chain above is still printed at level 0.
            print_group(value, level == 0 ? 1 : level);
        } else {
            emit(exception_block(value, false), level, false);
        }
    }

private:
    // Borrowed pointers compared by identity; equal but distinct exceptions are both shown.
    std::vector<TalObject *> seen_;
    // Shared by nested print_group calls: true while the last member's closing rule is still owed.
    // An inner group that draws the rule clears it, so that the outer one does not draw a second.
    bool need_close_ = false;

    bool was_seen(TalObject *exc) const {
        for (TalObject *s : seen_) {
            if (s == exc) return true;
        }
        return false;
    }

    static std::string indent(int n) { return std::string((size_t)n, ' '); }

    /* Writes block with the margin of level prefixed to every line; a group
       with a traceback starts its first line with "+ " instead of "| ". */
    void emit(const std::string &block, int level, bool first_plus) {
        // Splits at newlines so that multi-line messages and notes keep their margin. At level 1
        // "a\nb" becomes "  | a\n  | b\n".
        size_t start = 0;
        bool first = true;
        while (start < block.size()) {
            size_t end = block.find('\n', start);
            // An unterminated last line ends at the last byte of the block; the newline it lacks
            // is added after copying.
            if (end == std::string::npos) end = block.size() - 1;
            if (level > 0) {
                out += indent(2 * level);
                out += (first && first_plus) ? "+ " : "| ";
            }
            out.append(block, start, end - start + 1);
            if (block[end] != '\n') out += '\n';
            start = end + 1;
            first = false;
        }
    }

    void print_chain(TalObject *value, int level) {
        TalBaseExceptionObject *e = (TalBaseExceptionObject *)value;
        // The older exception is printed first, so the report reads in order of time. An explicit
        // cause wins over the context, and a context is left out when suppress_context is set. A
        // cause already visited falls through to the context test.
        if (e->cause != nullptr && !was_seen(e->cause)) {
            print_recursive(e->cause, level);
            emit("\nThe above exception was the direct cause of the following exception:\n\n", level, false);
        } else if (e->context != nullptr && !e->suppress_context && !was_seen(e->context)) {
            print_recursive(e->context, level);
            emit("\nDuring handling of the above exception, another exception occurred:\n\n", level, false);
        }
    }

    static void append_traceback(std::string &block, TalObject *value, bool group) {
        TalObject *tb = ((TalBaseExceptionObject *)value)->traceback;
        if (tb == nullptr || _TalErr_FormatTraceback == nullptr) {
            return;
        }
        // The lines are fetched before the header is written, so a failed formatter leaves no
        // header without a body.
        TalObject *lines = _TalErr_FormatTraceback(tb);
        if (lines == nullptr) {
            TalErr_Clear();
            return;
        }
        block += group ? "Exception Group Traceback (most recent call last):\n"
                       : "Traceback (most recent call last):\n";
        _TalErr_AppendStr(block, lines, "");
        Tal_DECREF(lines);
    }

    /* '  File "name", line N' and the source line with carets; returns
       true when the message is to be shown without the location suffix. */
    static bool append_syntax_location(std::string &block, TalObject *value) {
        TalSyntaxErrorObject *e = (TalSyntaxErrorObject *)value;
        // SyntaxError attributes can be missing or hold other types, so filename and lineno are
        // checked before use. On false nothing has been appended and the caller shows str() of the
        // exception.
        if (e->filename == nullptr || !TalUnicode_Check(e->filename) || e->lineno == nullptr ||
            !TalLong_Check(e->lineno)) {
            return false;
        }
        block += "  File \"";
        _TalErr_AppendStr(block, e->filename, "<unknown>");
        block += "\", line ";
        _TalErr_AppendObject(block, e->lineno, false, "?");
        block += "\n";
        if (e->text == nullptr || !TalUnicode_Check(e->text)) {
            return true;
        }
        std::string text;
        _TalErr_AppendStr(text, e->text, "");
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        // The source line is shown without its own indentation, and lead is how much was cut,
        // needed again to place the carets.
        size_t lead = text.find_first_not_of(" \t\f");
        if (lead == std::string::npos) {
            return true;
        }
        block += "    " + text.substr(lead) + "\n";
        long offset = e->offset != nullptr && TalLong_Check(e->offset) ? TalLong_AsLong(e->offset) : 0;
        long end = e->end_offset != nullptr && TalLong_Check(e->end_offset) ? TalLong_AsLong(e->end_offset) : 0;
        // Converting a huge offset can leave an error pending; the value then simply has to pass
        // the range checks below.
        TalErr_Clear();
        // offset counts from 1 in the unstripped line. For "    x = = 1" with offset 9, lead is 4
        // and col is 9 - 1 - 4 = 4, which puts the caret under the second "=". An offset inside
        // the removed indentation gives a negative col and no caret line.
        long col = offset - 1 - (long)lead;
        if (offset >= 1 && col >= 0) {
            // end is exclusive: offset 3 and end 6 give three carets. A missing end, or one not
            // past offset, gives a single caret.
            long width = end > offset ? end - offset : 1;
            block += "    " + indent((int)col) + std::string((size_t)width, '^') + "\n";
        }
        return true;
    }

    static void append_notes(std::string &block, TalObject *value) {
        TalObject *notes;
        // A missing __notes__ is not an error here: the call succeeds and leaves notes null.
        if (TalObject_GetOptionalAttrString(value, "__notes__", &notes) < 0) {
            TalErr_Clear();
            return;
        }
        if (notes == nullptr) {
            return;
        }
        // A str is itself a sequence and would be printed one character per line, so it is shown
        // by repr like any non-sequence value.
        if (!TalSequence_Check(notes) || TalUnicode_Check(notes)) {
            _TalErr_AppendObject(block, notes, true, "<__notes__ repr() failed>");
            block += "\n";
        } else {
            Tal_ssize_t n = TalSequence_Size(notes);
            for (Tal_ssize_t i = 0; i < n; i++) {
                TalObject *note = TalSequence_GetItem(notes, i);
                if (note == nullptr) {
                    TalErr_Clear();
                    // A failing item ends the list; the notes already appended stay.
                    break;
                }
                if (TalUnicode_Check(note)) {
                    _TalErr_AppendStr(block, note, "<note str() failed>");
                } else {
                    _TalErr_AppendObject(block, note, false, "<note str() failed>");
                }
                block += "\n";
                Tal_DECREF(note);
            }
            // A negative size means the length call raised. The loop did not run, and the error
            // still has to be cleared.
            if (n < 0) TalErr_Clear();
        }
        Tal_DECREF(notes);
    }

    // Returns one exception's text without margins: traceback, syntax location, the class and
    // message line, then notes. Adding margins is left to emit, so the same block fits any nesting
    // level.
    static std::string exception_block(TalObject *value, bool group) {
        std::string block;
        append_traceback(block, value, group);
        TalObject *shown = value;
        if (TalObject_TypeCheck(value, &_TalExc_SyntaxError_Type) && append_syntax_location(block, value)) {
            TalObject *msg = ((TalSyntaxErrorObject *)value)->msg;
            // With the location already printed, only the bare message follows the class name. A
            // null msg is shown as "None".
            shown = msg != nullptr ? msg : Tal_None;
        }
        block += _TalErr_ClassDisplayName((TalObject *)Tal_TYPE(value));
        std::string text;
        _TalErr_AppendObject(text, shown, false, "<exception str() failed>");
        // An exception with an empty str() prints as its class name alone, without a trailing
        // colon.
        if (!text.empty()) {
            block += ": " + text;
        }
        block += "\n";
        append_notes(block, value);
        return block;
    }

    void print_group(TalObject *value, int level) {
        // The outermost group is at level 1 and each nested group one deeper, so the tenth is
        // still drawn in full and the eleventh becomes this line.
        if (level > EXC_MAX_GROUP_DEPTH) {
            emit("... (max_group_depth is " + std::to_string(EXC_MAX_GROUP_DEPTH) + ")\n", level, false);
            return;
        }
        bool has_tb =
            ((TalBaseExceptionObject *)value)->traceback != nullptr && _TalErr_FormatTraceback != nullptr;
        emit(exception_block(value, true), level, has_tb);
        TalObject *excs = ((TalBaseExceptionGroupObject *)value)->excs;
        Tal_ssize_t count = excs != nullptr ? TalTuple_GET_SIZE(excs) : 0;
        // One extra row is reserved for the summary. 15 members give 15 rows; 20 give 16 rows, the
        // last reading "and 5 more exceptions".
        Tal_ssize_t shown = count <= EXC_MAX_GROUP_WIDTH ? count : EXC_MAX_GROUP_WIDTH + 1;
        // Cleared on entry, which also cancels the request of an enclosing group whose last member
        // is this one; the rule is then drawn once, at the inner level.
        need_close_ = false;
        for (Tal_ssize_t i = 0; i < shown; i++) {
            bool last = i == shown - 1;
            if (last) need_close_ = true;
            // The second "+" of the first row lands in the margin column of level + 1. At level 1
            // that is column 4, where the members' "| " begins; later rows pad with spaces to
            // reach it.
            out += indent(2 * level) + (i == 0 ? "+-+" : "  +");
            if (i < EXC_MAX_GROUP_WIDTH) {
                out += "---------------- " + std::to_string(i + 1) + " ----------------\n";
                print_recursive(TalTuple_GET_ITEM(excs, i), level + 1);
            } else {
                out += "---------------- ... ----------------\n";
                Tal_ssize_t more = count - EXC_MAX_GROUP_WIDTH;
                emit("and " + std::to_string(more) + " more exception" + (more > 1 ? "s" : "") + "\n", level + 1,
                     false);
            }
            if (last && need_close_) {
                out += indent(2 * (level + 1)) + "+------------------------------------\n";
                need_close_ = false;
            }
        }
    }
};

}  // namespace

// Formatting calls str() and repr() on user objects and clears errors, so callers must hold the
// exception themselves and have saved any other pending one.
std::string _TalErr_FormatException(TalObject *value) {
    ExcFormatter f;
    f.print_recursive(value, 0);
    return f.out;
}

/* ---- display and print --------------------------------------------------- */

void TalErr_Display(TalObject *Tal_UNUSED(unused), TalObject *value, TalObject *tb) {
    if (value == nullptr) {
        return;
    }
    // Formatting and writing would otherwise disturb an exception pending in the caller; it is
    // restored at the end.
    TalObject *saved = TalErr_GetRaisedException();
    std::string text;
    if (TalExceptionInstance_Check(value)) {
        TalBaseExceptionObject *e = (TalBaseExceptionObject *)value;
        // The tb argument only fills a gap: a traceback already on the exception takes precedence.
        // Once attached, it stays on the exception object.
        if (tb != nullptr && tb != Tal_None && e->traceback == nullptr) {
            if (TalException_SetTraceback(value, tb) < 0) {
                TalErr_Clear();
            }
        }
        text = _TalErr_FormatException(value);
    } else {
        text = std::string("TypeError: print_exception(): Exception expected for value, ") +
               Tal_TYPE(value)->tp_name + " found\n";
    }
    _TalErr_WriteStderr(text);
    TalErr_SetRaisedException(saved);
}

void TalErr_DisplayException(TalObject *exc) { TalErr_Display(nullptr, exc, nullptr); }

TalObject *_TalErr_DefaultExceptHook(TalObject *type, TalObject *value, TalObject *tb) {
    TalErr_Display(type, value, tb);
    Tal_RETURN_NONE;
}

/* Ends the process for an uncaught SystemExit: its code None is status 0,
   an int is the status, anything else is printed and gives status 1. */
[[noreturn]] static void err_handle_system_exit(TalObject *exc) {
    // Takes its own reference to code, held while str() of the code may run.
    TalObject *code = TalObject_TypeCheck(exc, &_TalExc_SystemExit_Type)
                          ? Tal_XNewRef(((TalSystemExitObject *)exc)->code)
                          : nullptr;
    int status = 0;
    if (code != nullptr && code != Tal_None) {
        if (TalLong_Check(code)) {
            status = (int)TalLong_AsLong(code);
            // An integer too large for a long leaves an error set, which is dropped because the
            // process is ending anyway.
            TalErr_Clear();
        } else {
            std::string text;
            _TalErr_AppendObject(text, code, false, "<exit code str() failed>");
            _TalErr_WriteStderr(text + "\n");
            status = 1;
        }
    }
    Tal_XDECREF(code);
    // Released before the exit because Tal_Exit does not return.
    Tal_DECREF(exc);
    Tal_Exit(status);
}

// Consumes the pending exception: on return it has been released. With none pending nothing
// happens, and for SystemExit the call does not return.
void TalErr_PrintEx(int set_sys_last_vars) {
    TalObject *exc = TalErr_GetRaisedException();
    if (exc == nullptr) {
        return;
    }
    if (TalErr_GivenExceptionMatches(exc, TalExc_SystemExit)) {
        err_handle_system_exit(exc);
    }
    TalObject *type = (TalObject *)Tal_TYPE(exc);
    TalObject *tb = ((TalBaseExceptionObject *)exc)->traceback;
    // The hook and sys.last_traceback receive None rather than a null pointer when there is no
    // traceback.
    if (tb == nullptr) tb = Tal_None;
    if (set_sys_last_vars && _TalInterpreterState_GET()->sysdict != nullptr) {
        // The first failing assignment stops the rest. Its error is cleared, since the report
        // matters more than these variables.
        if (TalSys_SetObject("last_exc", exc) < 0 || TalSys_SetObject("last_type", type) < 0 ||
            TalSys_SetObject("last_value", exc) < 0 || TalSys_SetObject("last_traceback", tb) < 0) {
            TalErr_Clear();
        }
    }
    TalObject *hook = err_sys_attr("excepthook");
    if (hook == nullptr) {
        _TalErr_WriteStderr("sys.excepthook is missing\n");
        TalErr_Display(nullptr, exc, nullptr);
        Tal_DECREF(exc);
        return;
    }
    // The looked-up hook is borrowed from sys, and user code run below could replace
    // sys.excepthook, so a reference is held across the calls.
    Tal_INCREF(hook);
    if (TalSys_Audit("sys.excepthook", "OOOO", hook, type, exc, tb) < 0) {
        // A RuntimeError from an audit hook suppresses the report silently. Any other error is
        // reported as unraisable, which also clears it, and the excepthook is still called.
        if (TalErr_ExceptionMatches(TalExc_RuntimeError)) {
            TalErr_Clear();
            Tal_DECREF(hook);
            Tal_DECREF(exc);
            return;
        }
        TalErr_FormatUnraisable("Exception ignored in audit hook");
    }
    TalObject *res = TalObject_CallFunctionObjArgs(hook, type, exc, tb, nullptr);
    Tal_DECREF(hook);
    if (res != nullptr) {
        Tal_DECREF(res);
        Tal_DECREF(exc);
        return;
    }
    TalObject *failure = TalErr_GetRaisedException();
    if (failure != nullptr && TalErr_GivenExceptionMatches(failure, TalExc_SystemExit)) {
        // The original exception is dropped here because the exit handler does not return; it is
        // not displayed when the hook itself asks to exit.
        Tal_DECREF(exc);
        err_handle_system_exit(failure);
    }
    _TalErr_WriteStderr("Error in sys.excepthook:\n");
    if (failure != nullptr) {
        TalErr_Display(nullptr, failure, nullptr);
        Tal_DECREF(failure);
    }
    // Both failures are shown, the hook's first, so a broken hook does not hide the error it was
    // called for.
    _TalErr_WriteStderr("\nOriginal exception was:\n");
    TalErr_Display(nullptr, exc, nullptr);
    Tal_DECREF(exc);
}

void TalErr_Print(void) { TalErr_PrintEx(1); }

/* ---- unraisable errors ---------------------------------------------------- */

static TalStructSequence_Field unraisable_fields[] = {
    {"exc_type", "Exception type"},
    {"exc_value", "Exception value"},
    {"exc_traceback", "Exception traceback"},
    {"err_msg", "Error message"},
    {"object", "Object causing the exception"},
    {nullptr, nullptr},
};

// The order of the fields is a contract: the items array in unraisable_make_args and the indexes
// 1, 3 and 4 in the default hook rely on it.
static TalStructSequence_Desc unraisable_desc = {
    "UnraisableHookArgs",
    "UnraisableHookArgs\n\nType used to pass arguments to sys.unraisablehook.",
    unraisable_fields,
    5,
};

// Created on first use and then kept in this static. A failed creation leaves it null, so the next
// request tries again.
static TalTypeObject *unraisable_args_type = nullptr;

TalTypeObject *_TalErr_UnraisableHookArgsType(void) {
    if (unraisable_args_type == nullptr) {
        unraisable_args_type = TalStructSequence_NewType(&unraisable_desc);
        if (unraisable_args_type != nullptr) _TalType_SetShared(unraisable_args_type);
    }
    return unraisable_args_type;
}

static TalObject *unraisable_make_args(TalObject *exc, TalObject *err_msg, TalObject *obj) {
    if (unraisable_args_type == nullptr) {
        unraisable_args_type = TalStructSequence_NewType(&unraisable_desc);
        if (unraisable_args_type != nullptr) _TalType_SetShared(unraisable_args_type);
        if (unraisable_args_type == nullptr) {
            return nullptr;
        }
    }
    TalObject *args = TalStructSequence_New(unraisable_args_type);
    if (args == nullptr) {
        return nullptr;
    }
    TalObject *tb = exc != nullptr ? ((TalBaseExceptionObject *)exc)->traceback : nullptr;
    // Absent values become None so that hooks can read all the fields. The type and traceback are
    // derived from exc itself, and each item gets a new reference to hand over to the struct.
    TalObject *items[5] = {
        exc != nullptr ? (TalObject *)Tal_TYPE(exc) : Tal_None,
        exc != nullptr ? exc : Tal_None,
        tb != nullptr ? tb : Tal_None,
        err_msg != nullptr ? err_msg : Tal_None,
        obj != nullptr ? obj : Tal_None,
    };
    for (int i = 0; i < 5; i++) {
        TalStructSequence_SetItem(args, i, Tal_NewRef(items[i]));
    }
    return args;
}

/* The default hook's text: the message line, then the exception. */
static void unraisable_write_default(TalObject *exc, TalObject *err_msg, TalObject *obj) {
    // Accepts both null, from direct callers, and None, from the hook's argument struct. A message
    // "M" with an object gives "M: <repr>", an object alone "Exception ignored in: <repr>", and a
    // message alone "M:".
    std::string text;
    if (obj != nullptr && obj != Tal_None) {
        if (err_msg != nullptr && err_msg != Tal_None) {
            _TalErr_AppendObject(text, err_msg, false, "Exception ignored");
            text += ": ";
        } else {
            text += "Exception ignored in: ";
        }
        _TalErr_AppendObject(text, obj, true, "<object repr() failed>");
        text += "\n";
    } else if (err_msg != nullptr && err_msg != Tal_None) {
        _TalErr_AppendObject(text, err_msg, false, "Exception ignored");
        text += ":\n";
    }
    // A value that is not an exception instance is skipped, leaving just the message line.
    if (exc != nullptr && exc != Tal_None && TalExceptionInstance_Check(exc)) {
        text += _TalErr_FormatException(exc);
    }
    _TalErr_WriteStderr(text);
}

TalObject *_TalErr_DefaultUnraisableHook(TalObject *hook_args) {
    // The exact type is required because the fields are then read by index without further checks.
    if (unraisable_args_type == nullptr || !Tal_IS_TYPE(hook_args, unraisable_args_type)) {
        TalErr_SetString(TalExc_TypeError, "sys.unraisablehook argument type must be UnraisableHookArgs");
        return nullptr;
    }
    unraisable_write_default(TalStructSequence_GetItem(hook_args, 1), TalStructSequence_GetItem(hook_args, 3),
                             TalStructSequence_GetItem(hook_args, 4));
    Tal_RETURN_NONE;
}

static void unraisable_report(TalObject *exc, TalObject *err_msg, TalObject *obj) {
    // Without an exception there is nothing to pass to a hook, so only the message line is
    // written, by the default text.
    TalObject *hook = exc != nullptr ? err_sys_attr("unraisablehook") : nullptr;
    if (hook == nullptr) {
        unraisable_write_default(exc, err_msg, obj);
        return;
    }
    Tal_INCREF(hook);
    TalObject *args = unraisable_make_args(exc, err_msg, obj);
    // If the argument struct cannot be built, the report still goes out in the default form
    // instead of being lost.
    if (args == nullptr) {
        TalErr_Clear();
        unraisable_write_default(exc, err_msg, obj);
        Tal_DECREF(hook);
        return;
    }
    const char *failure_msg = nullptr;
    TalObject *failure_obj = nullptr;
    // A raising audit hook keeps the unraisablehook from being called, and what gets printed is
    // the audit failure.
    if (TalSys_Audit("sys.unraisablehook", "OO", hook, args) < 0) {
        failure_msg = "Exception ignored in audit hook";
    } else {
        TalObject *res = TalObject_CallOneArg(hook, args);
        if (res == nullptr) {
            failure_msg = "Exception ignored in sys.unraisablehook";
            failure_obj = hook;
        }
        Tal_XDECREF(res);
    }
    if (failure_msg != nullptr) {
        /* The hook's own failure is printed by the default hook. */
        TalObject *failure = TalErr_GetRaisedException();
        TalObject *msg = TalUnicode_FromString(failure_msg);
        TalErr_Clear();
        // Written directly rather than through unraisable_report, so a hook that fails on every
        // call cannot recurse.
        unraisable_write_default(failure, msg, failure_obj);
        Tal_XDECREF(msg);
        Tal_XDECREF(failure);
    }
    Tal_DECREF(args);
    Tal_DECREF(hook);
}

/* Reports the pending exception (if any) with the message made from format
   (NULL: no message) and the object concerned; no exception is left
   pending. */
static void unraisable_run(TalObject *obj, const char *format, va_list *vargs) {
    // Without a current thread state there is no pending exception to fetch and no objects may be
    // touched.
    if (_TalThreadState_GET() == nullptr) {
        return;
    }
    // Taken before the message is built, so formatting runs with no exception set and cannot
    // overwrite the one being reported.
    TalObject *exc = TalErr_GetRaisedException();
    TalObject *err_msg = nullptr;
    if (format != nullptr) {
        err_msg = TalUnicode_FromFormatV(format, *vargs);
        // A message that cannot be formatted is dropped, and the exception is still reported.
        if (err_msg == nullptr) {
            TalErr_Clear();
        }
    }
    unraisable_report(exc, err_msg, obj);
    Tal_XDECREF(err_msg);
    Tal_XDECREF(exc);
    TalErr_Clear();
}

void TalErr_FormatUnraisable(const char *format, ...) {
    va_list vargs;
    va_start(vargs, format);
    unraisable_run(nullptr, format, &vargs);
    va_end(vargs);
}

// Has no format, so the null argument list is not read; the object supplies the "Exception ignored
// in" line.
void TalErr_WriteUnraisable(TalObject *obj) { unraisable_run(obj, nullptr, nullptr); }

/* ---- fatal errors --------------------------------------------------------- */

void _Tal_FatalErrorFunc(const char *func, const char *message) {
    static std::atomic<int> reentered{0};
    // fetch_add returns the old count: the first caller sees 0 and goes on, while a nested call or
    // a second thread sees 1 or more and aborts with a fixed line.
    if (reentered.fetch_add(1) > 0) {
        err_write_fd2("Fatal Talvo error: fatal error while reporting a fatal error\n");
        abort();
    }
    // abort does not flush stdio buffers, so pending normal output is pushed out first and
    // precedes the error text.
    fflush(stdout);
    std::string text = "Fatal Talvo error: ";
    if (func != nullptr) {
        text += func;
        text += ": ";
    }
    text += message != nullptr ? message : "<message is NULL>";
    text += "\n";
    text += _TalRuntime.finalizing    ? "Talvo runtime state: finalizing\n"
            : _TalRuntime.initialized ? "Talvo runtime state: initialized\n"
                                      : "Talvo runtime state: not initialized\n";
    // Written before the exception is touched: formatting it runs object code that could fail, and
    // the main message must be out by then.
    err_write_fd2(text);
    /* The pending exception is shown only by a thread that holds the
       runtime lock; objects cannot be inspected otherwise. */
    TalThreadState *tstate = _TalThreadState_GET();
    if (tstate != nullptr && tstate->current_exception != nullptr) {
        TalObject *exc = TalErr_GetRaisedException();
        // Goes to the descriptor directly, avoiding a call into a sys.stderr object while the
        // runtime is in an unknown state.
        err_write_fd2("\n" + _TalErr_FormatException(exc));
        Tal_DECREF(exc);
    }
    fflush(stderr);
    abort();
}
