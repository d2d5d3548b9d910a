/* Tracebacks: the traceback type (one entry per frame an exception passed
   through, innermost last), adding entries while an exception unwinds,
   and printing them as

       Traceback (most recent call last):
         File "name", line N, in function
           source line

   with the source lines read through a small cache of files. The text of
   the frames is what the error display asks for through
   _TalErr_FormatTraceback. Part of libtalvo3.14, built from runtime/src. */
#include "vm/vm.h"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

// Builds a singly linked chain of entries and later walks it to produce text. Creation goes
// through tb_create, whether the request comes from Talvo code, from a frame being unwound or from
// native code reporting a made-up frame. add_entry takes the pending exception off the thread,
// puts a new head in front of its chain and raises it again, so the last frame added comes first.
// For display, collect_entries copies the chain into plain strings, format_entries applies the
// limit and folds repeats, and source_line supplies the code text from a process-wide cache.
// _TalVM_InitTracebackTypes must run before the error display can use the formatter.
TalTracebackObject *tbo(TalObject *op) { return (TalTracebackObject *)op; }

// Takes its own references to next and frame, so callers keep theirs; either may be null. A
// negative lineno is stored as it is and makes tb_get_lineno work the line out from lasti on
// request.
TalObject *tb_create(TalObject *next, TalFrameObject *frame, int lasti, int lineno) {
    if (next != nullptr && !TalTraceBack_Check(next)) {
        TalErr_BadInternalCall();
        return nullptr;
    }
    TalTracebackObject *tb = TalObject_GC_New(TalTracebackObject, &TalTraceBack_Type);
    if (tb == nullptr) return nullptr;
    tb->tb_next = (TalTracebackObject *)Tal_XNewRef(next);
    tb->tb_frame = (TalFrameObject *)Tal_XNewRef(frame);
    tb->tb_lasti = lasti;
    tb->tb_lineno = lineno;
    // Tracking comes last because the collector may traverse the object from here on, and both
    // pointers must hold valid values by then.
    TalObject_GC_Track(tb);
    return (TalObject *)tb;
}

// Dropping tb_next can free the next entry, which drops its own successor, and so on down the
// chain. The trashcan bounds that nesting, so a traceback from deep recursion does not exhaust the
// C stack. The object leaves the collector first, so it is not traversed while half torn down.
void tb_dealloc(TalObject *op) {
    TalObject_GC_UnTrack(op);
    Tal_TRASHCAN_BEGIN(op, tb_dealloc)
    Tal_CLEAR(tbo(op)->tb_next);
    Tal_CLEAR(tbo(op)->tb_frame);
    TalObject_GC_Del(op);
    Tal_TRASHCAN_END
}

int tb_traverse(TalObject *op, visitproc visit, void *arg) {
    Tal_VISIT(tbo(op)->tb_next);
    Tal_VISIT(tbo(op)->tb_frame);
    return 0;
}

// Breaks reference cycles, such as a frame whose local variable holds the traceback that refers
// back to the frame. Both fields may be null afterwards, which is why the getters and
// collect_entries test them.
int tb_clear(TalObject *op) {
    Tal_CLEAR(tbo(op)->tb_next);
    Tal_CLEAR(tbo(op)->tb_frame);
    return 0;
}

// All four arguments are required. The type check on next is made here as well as in tb_create so
// that a wrong argument gives TypeError instead of the internal-call error.
TalObject *tb_new(TalTypeObject *, TalObject *args, TalObject *kwds) {
    static const char *kwlist[] = {"tb_next", "tb_frame", "tb_lasti", "tb_lineno", nullptr};
    TalObject *next, *frame;
    int lasti, lineno;
    if (!TalArg_ParseTupleAndKeywords(args, kwds, "OO!ii:TracebackType", (char **)kwlist, &next, &TalFrame_Type,
                                      &frame, &lasti, &lineno)) {
        return nullptr;
    }
    if (next == Tal_None) {
        next = nullptr;
    } else if (!TalTraceBack_Check(next)) {
        TalErr_Format(TalExc_TypeError, "expected traceback object or None, got '%s'", Tal_TYPE(next)->tp_name);
        return nullptr;
    }
    return tb_create(next, (TalFrameObject *)frame, lasti, lineno);
}

TalObject *tb_get_next(TalObject *op, void *) {
    TalObject *next = (TalObject *)tbo(op)->tb_next;
    return Tal_NewRef(next != nullptr ? next : Tal_None);
}

// A null value means the attribute is being deleted, which is refused; None ends the chain at this
// entry.
int tb_set_next(TalObject *op, TalObject *value, void *) {
    if (value == nullptr) {
        TalErr_SetString(TalExc_TypeError, "can't delete tb_next attribute");
        return -1;
    }
    if (value == Tal_None) {
        value = nullptr;
    } else if (!TalTraceBack_Check(value)) {
        TalErr_Format(TalExc_TypeError, "expected traceback object, got '%s'", Tal_TYPE(value)->tp_name);
        return -1;
    }
    // Walks the whole proposed tail, starting with value itself, so linking an entry to itself is
    // caught on the first step. With A -> B, setting B.tb_next to A visits A, then B, and fails.
    // Keeping chains free of loops is what lets this walk and the one in collect_entries end.
    for (TalObject *cursor = value; cursor != nullptr; cursor = (TalObject *)tbo(cursor)->tb_next) {
        if (cursor == op) {
            TalErr_Format(TalExc_ValueError, "traceback loop detected");
            return -1;
        }
    }
    Tal_XSETREF(tbo(op)->tb_next, (TalTracebackObject *)Tal_XNewRef(value));
    return 0;
}

TalObject *tb_get_frame(TalObject *op, void *) {
    TalObject *f = (TalObject *)tbo(op)->tb_frame;
    return Tal_NewRef(f != nullptr ? f : Tal_None);
}

TalObject *tb_get_lasti(TalObject *op, void *) { return TalLong_FromLong(tbo(op)->tb_lasti); }

// A stored line of 0 or more is returned directly. A negative one is looked up in the frame's code
// each time and is not written back; None is the answer when there is no frame data or no line.
TalObject *tb_get_lineno(TalObject *op, void *) {
    TalTracebackObject *tb = tbo(op);
    if (tb->tb_lineno < 0 && tb->tb_frame != nullptr && tb->tb_frame->f_frame != nullptr) {
        // tb_lasti counts bytes while the line table is asked in 16-bit code units, so a lasti of
        // 10 becomes unit 5. A negative lasti becomes -1, before the first instruction.
        int unit = tb->tb_lasti >= 0 ? tb->tb_lasti / 2 : -1;
        int line = _TalVM_CodeLine(vm_frame_code(tb->tb_frame->f_frame), unit);
        if (line < 0) Tal_RETURN_NONE;
        return TalLong_FromLong(line);
    }
    if (tb->tb_lineno < 0) Tal_RETURN_NONE;
    return TalLong_FromLong(tb->tb_lineno);
}

TalObject *tb_dir(TalObject *, TalObject *) {
    return Tal_BuildValue("[ssss]", "tb_frame", "tb_next", "tb_lasti", "tb_lineno");
}

TalGetSetDef tb_getset[] = {
    {"tb_next", tb_get_next, tb_set_next, nullptr, nullptr},
    {"tb_frame", tb_get_frame, nullptr, nullptr, nullptr},
    {"tb_lasti", tb_get_lasti, nullptr, nullptr, nullptr},
    {"tb_lineno", tb_get_lineno, nullptr, nullptr, nullptr},
    {nullptr},
};

TalMethodDef tb_methods[] = {
    {"__dir__", tb_dir, METH_NOARGS, nullptr},
    {nullptr},
};

}  // namespace

// Without the base-type flag the type cannot be subclassed, so tb_new can ignore the type it is
// passed and create a plain traceback.
TalTypeObject TalTraceBack_Type = {
    .ob_base = TalVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "traceback",
    .tp_basicsize = sizeof(TalTracebackObject),
    .tp_dealloc = tb_dealloc,
    .tp_getattro = TalObject_GenericGetAttr,
    .tp_flags = Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_HAVE_GC,
    .tp_doc = "Create a new traceback object.",
    .tp_traverse = tb_traverse,
    .tp_clear = tb_clear,
    .tp_methods = tb_methods,
    .tp_getset = tb_getset,
    .tp_new = tb_new,
    .tp_free = TalObject_GC_Del,
};

/* ---- adding entries ------------------------------------------------------- */

namespace {

/* The traceback of the pending exception extended by a new entry. */
int add_entry(TalFrameObject *frame, int lineno) {
    // Takes ownership of the exception and leaves none pending while the entry is built; each path
    // below that got one has to raise it again. With nothing pending there is nothing to extend,
    // and that counts as success.
    TalObject *exc = TalErr_GetRaisedException();
    if (exc == nullptr) return 0;
    // Borrowed from exc; tb_create takes its own reference, so the old chain survives when the
    // field is replaced below.
    TalObject *old = TalExceptionInstance_Check(exc) ? ((TalBaseExceptionObject *)exc)->traceback : nullptr;
    TalObject *tb = tb_create(old, frame, TalFrame_GetLasti(frame), lineno);
    if (tb == nullptr) {
        /* Keep the original exception: it matters more than its traceback. */
        TalErr_Clear();
        TalErr_SetRaisedException(exc);
        return -1;
    }
    if (TalExceptionInstance_Check(exc)) {
        Tal_XSETREF(((TalBaseExceptionObject *)exc)->traceback, tb);
    } else {
        Tal_DECREF(tb);
    }
    TalErr_SetRaisedException(exc);
    return 0;
}

}  // namespace

int TalTraceBack_Here(TalFrameObject *frame) { return add_entry(frame, TalFrame_GetLineNumber(frame)); }

// Frames that Talvo code does not see, such as the entry frames marking native calls, add nothing
// and return 0.
int _TalTraceBack_AddFrame(TalInterpreterFrame *frame) {
    if (!vm_frame_is_visible(frame)) return 0;
    // Making the frame object can fail with an error of its own, so the exception is set aside
    // first. On failure that newer error is dropped and the original is pending again.
    TalObject *exc = TalErr_GetRaisedException();
    TalFrameObject *f = _TalVM_GetFrameObject(frame);
    if (f == nullptr) {
        TalErr_Clear();
        TalErr_SetRaisedException(exc);
        return -1;
    }
    TalErr_SetRaisedException(exc);
    return add_entry(f, TalUnstable_InterpreterFrame_GetLine(frame));
}

// Builds an entry without attaching it to an exception. The line is computed now, so it stays
// fixed even if the frame runs on.
TalObject *_TalTraceBack_FromFrame(TalObject *next, TalInterpreterFrame *frame) {
    TalFrameObject *f = _TalVM_GetFrameObject(frame);
    if (f == nullptr) return nullptr;
    return tb_create(next, f, TalFrame_GetLasti(f), TalUnstable_InterpreterFrame_GetLine(frame));
}

// Gives native code an entry in the traceback by making up a code object and a frame that carry
// the given names and line. This is best effort: if a piece cannot be made, no entry is added and
// the caller's exception stays pending.
void _TalTraceback_Add(const char *funcname, const char *filename, int lineno) {
    TalObject *exc = TalErr_GetRaisedException();
    TalThreadState *ts = _TalThreadState_GET();
    TalObject *fname = TalUnicode_FromString(filename);
    TalObject *name = TalUnicode_FromString(funcname);
    TalObject *globals = TalDict_New();
    TalObject *empty = TalTuple_New(0);
    TalObject *nokinds = TalBytes_FromStringAndSize("", 0);
    TalObject *table = TalBytes_FromStringAndSize("", 0);
    TalObject *code = nullptr;
    TalFrameObject *frame = nullptr;
    static const uint16_t kNop = NOP;
    // One test covers all the allocations, so a failure of any of them skips the code object, then
    // the frame, and falls through to the shared cleanup.
    if (fname != nullptr && name != nullptr && globals != nullptr && empty != nullptr && nokinds != nullptr &&
        table != nullptr) {
        code = _TalVM_NewCodeForTests(&kNop, 1, empty, empty, empty, nokinds, 0, 0, 0, 0, 0, fname, name, name,
                                      lineno, table, table);
    }
    if (code != nullptr) frame = TalFrame_New(ts, (TalCodeObject *)code, globals, nullptr);
    // Errors from building the pieces are discarded before the caller's exception returns, and
    // add_entry needs that exception pending to find the chain.
    TalErr_Clear();
    TalErr_SetRaisedException(exc);
    if (frame != nullptr) {
        add_entry(frame, lineno);
    }
    Tal_XDECREF(frame);
    Tal_XDECREF(code);
    Tal_XDECREF(fname);
    Tal_XDECREF(name);
    Tal_XDECREF(globals);
    Tal_XDECREF(empty);
    Tal_XDECREF(nokinds);
    Tal_XDECREF(table);
}

/* ---- source lines ------------------------------------------------------------ */

namespace {

/* The lines of the source files tracebacks showed recently, dropped when
   the file changes. */
struct CachedFile {
    // Time and size are compared with a fresh stat on each lookup; a difference in either makes
    // source_line read the file again.
    time_t mtime = 0;
    off_t size = 0;
    std::vector<std::string> lines;
};

constexpr size_t kMaxCachedFiles = 32;
// 16 MiB; a larger file is not read, and its entries are shown without source text.
constexpr off_t kMaxCachedBytes = 16 * 1024 * 1024;

// Allocated once and never destroyed, so a traceback formatted during process exit does not meet a
// map whose static destructor has already run.
std::map<std::string, CachedFile> &line_cache() {
    static auto *cache = new std::map<std::string, CachedFile>();
    return *cache;
}

/* Line lineno (1-based) of a file without its line end; false when the
   file or the line cannot be read. */
bool source_line(const std::string &filename, int lineno, std::string &out) {
    // Names such as <stdin> do not stand for files, so they are rejected before touching the file
    // system.
    if (lineno < 1 || filename.empty() || filename[0] == '<') return false;
    struct stat st;
    if (stat(filename.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxCachedBytes) return false;
    auto &cache = line_cache();
    auto it = cache.find(filename);
    if (it == cache.end() || it->second.mtime != st.st_mtime || it->second.size != st.st_size) {
        // A full cache is emptied as a whole, with no tracking of which file was used last. This
        // ends the validity of the iterator, which is assigned again after the insert.
        if (cache.size() >= kMaxCachedFiles) cache.clear();
        CachedFile entry;
        entry.mtime = st.st_mtime;
        entry.size = st.st_size;
        std::ifstream in(filename, std::ios::binary);
        if (!in) return false;
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            entry.lines.push_back(line);
        }
        it = cache.insert_or_assign(filename, std::move(entry)).first;
    }
    if ((size_t)lineno > it->second.lines.size()) return false;
    out = it->second.lines[(size_t)lineno - 1];
    return true;
}

// Gives the fallback for null, for objects that are not strings and for text that has no UTF-8
// form, clearing the error in the last case so that display goes on.
std::string utf8_of(TalObject *s, const char *fallback) {
    if (s == nullptr || !TalUnicode_Check(s)) return fallback;
    Tal_ssize_t n;
    const char *text = TalUnicode_AsUTF8AndSize(s, &n);
    if (text == nullptr) {
        TalErr_Clear();
        return fallback;
    }
    return std::string(text, (size_t)n);
}

// Holds copies, not references, so formatting needs no reference counting and no cleanup on an
// early exit.
struct Entry {
    std::string filename;
    std::string name;
    int lineno;
};

constexpr int kRecursiveCutoff = 3;
constexpr long kDefaultLimit = 1000;

/* The entries of a traceback chain, outermost first. */
std::vector<Entry> collect_entries(TalObject *tb) {
    std::vector<Entry> entries;
    for (TalObject *cursor = tb; cursor != nullptr && TalTraceBack_Check(cursor);
         cursor = (TalObject *)tbo(cursor)->tb_next) {
        TalTracebackObject *t = tbo(cursor);
        Entry e{"???", "???", t->tb_lineno};
        if (t->tb_frame != nullptr && t->tb_frame->f_frame != nullptr) {
            TalCodeObject *co = vm_frame_code(t->tb_frame->f_frame);
            e.filename = utf8_of(co->co_filename, "???");
            e.name = utf8_of(co->co_name, "???");
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

// Reads sys.tracebacklimit. A missing value, one that is not an integer or one too large for a
// long gives the default; zero and negative numbers pass through, and format_entries then returns
// no text.
long traceback_limit() {
    TalObject *limit = nullptr;
    if (_TalSys_GetOptionalAttrString("tracebacklimit", &limit) < 0) {
        TalErr_Clear();
        return kDefaultLimit;
    }
    if (limit == nullptr) return kDefaultLimit;
    long n = TalLong_Check(limit) ? TalLong_AsLong(limit) : kDefaultLimit;
    Tal_DECREF(limit);
    if (n == -1 && TalErr_Occurred()) {
        TalErr_Clear();
        return kDefaultLimit;
    }
    return n;
}

std::string format_entries(const std::vector<Entry> &entries, long limit) {
    std::string out;
    size_t start = 0;
    if (limit <= 0) return out;
    // The limit keeps the innermost entries, those nearest the error: 5 entries with a limit of 2
    // start at index 3.
    if ((size_t)limit < entries.size()) start = entries.size() - (size_t)limit;
    const Entry *last = nullptr;
    int repeated = 0;
    // Runs when a streak of equal entries ends, and once more after the loop for a streak that
    // reaches the end. Ten equal entries give three printed ones and a line saying 7 more times; a
    // streak of three or fewer adds nothing.
    auto flush_repeats = [&]() {
        if (repeated > kRecursiveCutoff) {
            int more = repeated - kRecursiveCutoff;
            out +=
                "  [Previous line repeated " + std::to_string(more) + " more time" + (more > 1 ? "s" : "") + "]\n";
        }
    };
    for (size_t i = start; i < entries.size(); i++) {
        const Entry &e = entries[i];
        // Entries are equal only when file, line and function all match, so mutual recursion
        // between two functions is not folded.
        if (last != nullptr && last->filename == e.filename && last->lineno == e.lineno && last->name == e.name) {
            repeated++;
            if (repeated > kRecursiveCutoff) continue;
        } else {
            flush_repeats();
            repeated = 1;
        }
        last = &e;
        out += "  File \"" + e.filename + "\", line " + std::to_string(e.lineno) + ", in " + e.name + "\n";
        std::string line;
        if (source_line(e.filename, e.lineno, line)) {
            // The original indentation is replaced by four spaces. For a line of four spaces, "x =
            // 1" and two trailing spaces, lead is 4 and end is 8, so five characters are kept. A
            // blank line prints nothing.
            size_t lead = line.find_first_not_of(" \t\f");
            if (lead != std::string::npos) {
                size_t end = line.find_last_not_of(" \t\f\r\n");
                out += "    " + line.substr(lead, end - lead + 1) + "\n";
            }
        }
    }
    flush_repeats();
    return out;
}

// Turns a failed C++ allocation into MemoryError, so that exception does not travel through the
// callers of the hook. Source lines are raw file bytes, so invalid UTF-8 is replaced when decoding
// instead of failing the display.
TalObject *format_traceback_hook(TalObject *tb) {
    std::string text;
    try {
        text = format_entries(collect_entries(tb), traceback_limit());
    } catch (const std::bad_alloc &) {
        return TalErr_NoMemory();
    }
    return TalUnicode_DecodeUTF8(text.data(), (Tal_ssize_t)text.size(), "replace");
}

}  // namespace

// A null traceback succeeds without writing. Otherwise header and entries are joined first and
// reach the file in one write call, so a formatting failure leaves no partial output.
int TalTraceBack_Print(TalObject *tb, TalObject *file) {
    if (tb == nullptr) return 0;
    if (!TalTraceBack_Check(tb)) {
        TalErr_BadInternalCall();
        return -1;
    }
    TalObject *lines = format_traceback_hook(tb);
    if (lines == nullptr) return -1;
    TalObject *header = TalUnicode_FromString("Traceback (most recent call last):\n");
    TalObject *text = header != nullptr ? TalUnicode_Concat(header, lines) : nullptr;
    Tal_XDECREF(header);
    Tal_DECREF(lines);
    if (text == nullptr) return -1;
    TalObject *res = TalObject_CallMethod(file, "write", "(O)", text);
    Tal_DECREF(text);
    if (res == nullptr) return -1;
    Tal_DECREF(res);
    return 0;
}

// The type is readied before the two pointers are published, so the error code does not get a type
// that failed to initialise.
int _TalVM_InitTracebackTypes(void) {
    if (TalType_Ready(&TalTraceBack_Type) < 0) return -1;
    _TalErr_TracebackType = &TalTraceBack_Type;
    _TalErr_FormatTraceback = format_traceback_hook;
    return 0;
}
