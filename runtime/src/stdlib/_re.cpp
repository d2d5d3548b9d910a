/* The native _re module: compiled regular-expression programs over the
   engine in runtime/src/regex. re.tv builds Pattern and Match on it.

   _re.compile(pattern, flags, error) gives a program object; its match()
   runs one attempt and scan() finds successive matches, both giving each
   match as a tuple (lastindex, start0, end0, start1, end1, ...) with -1
   for groups that did not take part. Subjects are str of any width or
   any contiguous buffer; the buffer stays exported while matching. */
#include "Tal.h"
#include "regex/regex.h"
#include "stdlib/stdlib_module.h"

#include <new>

namespace {

// re_compile() fills the two fields one after the other, so an object dropped halfway still has
// null in the fields not yet reached.
struct ProgramObject {
    TalObject_HEAD
    talre::Program *prog;
    TalObject *groupindex; /* dict: name -> group number */
};

/* Each interpreter's instance of the module has its own two types. */
struct ReModuleState {
    TalObject *program_type;
    TalObject *match_type;
};

ReModuleState *re_type_state(TalObject *instance) {
    return _TalStdlib_TypeState<ReModuleState>(Tal_TYPE(instance));
}

// Runs also for an object that re_compile() gives up on: deleting a null prog does nothing, and
// groupindex may be null. An instance of a heap type owns a reference to its type, which is
// dropped last because tp_free is still called through it.
void program_dealloc(TalObject *self) {
    auto *po = (ProgramObject *)self;
    TalTypeObject *tp = Tal_TYPE(self);
    delete po->prog;
    Tal_XDECREF(po->groupindex);
    tp->tp_free(self);
    Tal_DECREF(tp);
}

/* A subject's characters, held for the duration of a match. */
class Subject {
public:
    Subject() = default;
    Subject(const Subject &) = delete;
    Subject &operator=(const Subject &) = delete;
    ~Subject() {
        // has_view_ is set only after TalObject_GetBuffer() succeeds, so a str subject or a failed
        // open() leaves nothing to release.
        if (has_view_) TalBuffer_Release(&view_);
    }

    // Points data_, width_ and len_ at the subject's own storage without copying, or returns false
    // with an exception set. A str pattern takes a str and a bytes pattern takes a buffer. Nothing
    // here keeps a str alive, so the caller must hold `o` while it uses the pointers; the argument
    // tuple does that for both callers. Call it once per Subject, as a second view would overwrite
    // the first.
    bool open(TalObject *o, bool pattern_is_bytes) {
        if (TalUnicode_Check(o)) {
            if (pattern_is_bytes) {
                TalErr_SetString(TalExc_TypeError, "cannot use a bytes pattern on a string-like object");
                return false;
            }
            data_ = TalUnicode_DATA(o);
            width_ = TalUnicode_KIND(o);
            len_ = TalUnicode_GET_LENGTH(o);
            return true;
        }
        if (!TalObject_CheckBuffer(o)) {
            TalErr_Format(TalExc_TypeError, "expected string or bytes-like object, got '%.200s'",
                          Tal_TYPE(o)->tp_name);
            return false;
        }
        if (!pattern_is_bytes) {
            TalErr_SetString(TalExc_TypeError, "cannot use a string pattern on a bytes-like object");
            return false;
        }
        // TalBUF_SIMPLE asks for contiguous bytes with no item format, so an array of wider items
        // is matched as its separate bytes: width_ is 1 and len_ counts bytes.
        if (TalObject_GetBuffer(o, &view_, TalBUF_SIMPLE) < 0) return false;
        has_view_ = true;
        data_ = view_.buf;
        width_ = 1;
        len_ = view_.len;
        return true;
    }

    const void *data() const { return data_; }
    int width() const { return width_; }
    Tal_ssize_t len() const { return len_; }

private:
    Tal_buffer view_{};
    bool has_view_ = false;
    const void *data_ = nullptr;
    int width_ = 1;
    Tal_ssize_t len_ = 0;
};

// Flattens a result into slots.size() + 1 integers. With one group, slots {2, 5, 3, 4} and
// lastindex 1 become (1, 2, 5, 3, 4), so group g starts at index 1 + 2g and ends at index 2 + 2g.
// match_get_lastindex() relies on index 0.
TalObject *match_tuple(const talre::MatchResult &r) {
    Tal_ssize_t n = Tal_ssize_t(r.slots.size());
    TalObject *t = TalTuple_New(n + 1);
    if (t == nullptr) return nullptr;
    TalObject *last = TalLong_FromSsize_t(r.lastindex);
    if (last == nullptr) {
        Tal_DECREF(t);
        return nullptr;
    }
    TalTuple_SET_ITEM(t, 0, last);
    for (Tal_ssize_t k = 0; k < n; k++) {
        TalObject *v = TalLong_FromSsize_t(r.slots[size_t(k)]);
        if (v == nullptr) {
            // The tuple can be dropped half filled: entries not yet set are null, and it already
            // owns the ones before.
            Tal_DECREF(t);
            return nullptr;
        }
        TalTuple_SET_ITEM(t, k + 1, v);
    }
    return t;
}

/* ---- match objects ---------------------------------------------------------- */

/* The state of a match; re.Match (in re.tv) adds the methods. */
struct MatchObject {
    TalObject_HEAD
    TalObject *re;     /* the Pattern */
    TalObject *string; /* the subject */
    // Both are kept as clamped, so they can differ from what the caller passed: endpos 100 on a
    // subject of 5 characters is stored as 5.
    Tal_ssize_t pos, endpos;
    TalObject *spans; /* tuple: lastindex, then start and end of each group */
};

// The type is visited too, because each instance of a heap type holds a reference to it. The
// collector can find a cycle through the pattern or the subject only by these visits.
int match_traverse(TalObject *self, visitproc visit, void *arg) {
    auto *mo = (MatchObject *)self;
    Tal_VISIT(Tal_TYPE(self));
    Tal_VISIT(mo->re);
    Tal_VISIT(mo->string);
    Tal_VISIT(mo->spans);
    return 0;
}

int match_clear(TalObject *self) {
    auto *mo = (MatchObject *)self;
    Tal_CLEAR(mo->re);
    Tal_CLEAR(mo->string);
    Tal_CLEAR(mo->spans);
    return 0;
}

// Untracking comes first, so that a collection started by the releases in match_clear() cannot
// traverse a half-cleared object. The type is read before the object is freed and released after
// it.
void match_dealloc(TalObject *self) {
    TalTypeObject *tp = Tal_TYPE(self);
    TalObject_GC_UnTrack(self);
    match_clear(self);
    tp->tp_free(self);
    Tal_DECREF(tp);
}

// A negative lastindex means that no group closed and is given as None. spans is null once
// match_clear() has run, so that case is answered as well.
TalObject *match_get_lastindex(TalObject *self, void *) {
    TalObject *spans = ((MatchObject *)self)->spans;
    if (spans == nullptr) Tal_RETURN_NONE;
    TalObject *last = TalTuple_GET_ITEM(spans, 0);
    if (TalLong_AsSsize_t(last) < 0) Tal_RETURN_NONE;
    return Tal_NewRef(last);
}

TalMemberDef match_members[] = {
    {"re", _Tal_T_OBJECT, offsetof(MatchObject, re), Tal_READONLY, "The pattern that made the match."},
    {"string", _Tal_T_OBJECT, offsetof(MatchObject, string), Tal_READONLY, "The subject."},
    {"pos", Tal_T_TALSSIZET, offsetof(MatchObject, pos), Tal_READONLY, "Where the search started."},
    {"endpos", Tal_T_TALSSIZET, offsetof(MatchObject, endpos), Tal_READONLY, "Where the subject was cut."},
    {"_spans", _Tal_T_OBJECT, offsetof(MatchObject, spans), Tal_READONLY, "lastindex, then each group's span."},
    {nullptr, 0, 0, 0, nullptr},
};

TalGetSetDef match_getset[] = {
    {"lastindex", match_get_lastindex, nullptr, "The number of the last group that closed, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

TalType_Slot match_slots[] = {
    {Tal_tp_dealloc, (void *)match_dealloc},
    {Tal_tp_traverse, (void *)match_traverse},
    {Tal_tp_clear, (void *)match_clear},
    {Tal_tp_members, match_members},
    {Tal_tp_getset, match_getset},
    {Tal_tp_doc, (void *)"The state of one match."},
    {0, nullptr},
};

// BASETYPE lets re.tv derive its own class. DISALLOW_INSTANTIATION stops a direct call of
// _re.Match, while make_match() goes through tp_alloc and is not affected by it.
TalType_Spec match_spec = {
    "_re.Match",
    sizeof(MatchObject),
    0,
    Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE | Tal_TPFLAGS_HAVE_GC | Tal_TPFLAGS_DISALLOW_INSTANTIATION,
    match_slots,
};

/* A match object of `cls` (a subclass of _re.Match), or the bare tuple
   when no class is given. */
TalObject *make_match(const talre::MatchResult &r, TalObject *cls, TalObject *pattern, TalObject *string,
                      Tal_ssize_t pos, Tal_ssize_t endpos) {
    TalObject *spans = match_tuple(r);
    if (spans == nullptr || cls == nullptr || cls == Tal_None) return spans;
    auto *tp = (TalTypeObject *)cls;
    // The subclass's own tp_alloc makes room for whatever the subclass adds to MatchObject.
    // Neither __new__ nor __init__ runs, so a subclass cannot count on them for its set-up.
    auto *mo = (MatchObject *)tp->tp_alloc(tp, 0);
    if (mo == nullptr) {
        Tal_DECREF(spans);
        return nullptr;
    }
    // The pattern and the string are borrowed arguments and need new references; spans brings its
    // own from match_tuple() and hands it to the object.
    mo->re = Tal_NewRef(pattern);
    mo->string = Tal_NewRef(string);
    mo->pos = pos;
    mo->endpos = endpos;
    mo->spans = spans;
    return (TalObject *)mo;
}

// Has to pass before make_match(), which casts cls to a type and writes MatchObject fields into
// the instance without looking. The base is the Match of the program's own module instance, so
// another interpreter's Match is refused. Null or None means bare tuples.
bool check_match_class(TalObject *program, TalObject *cls) {
    if (cls == nullptr || cls == Tal_None) return true;
    if (TalType_Check(cls) &&
        TalType_IsSubtype((TalTypeObject *)cls, (TalTypeObject *)re_type_state(program)->match_type))
        return true;
    TalErr_SetString(TalExc_TypeError, "the match class must derive from _re.Match");
    return false;
}
// Brings each end into 0..len by itself and leaves their order alone. For len 5, pos -2 and endpos
// 9 become 0 and 5, but pos 4 and endpos 1 stay, so callers must handle endpos < pos. Negative
// values do not count from the end as in a slice.
void clamp(Tal_ssize_t len, Tal_ssize_t &pos, Tal_ssize_t &endpos) {
    if (pos < 0) pos = 0;
    if (pos > len) pos = len;
    if (endpos < 0) endpos = 0;
    if (endpos > len) endpos = len;
}

/* match(string, pos, endpos, mode[, no_empty_at, cls, pattern]): mode 0
   match, 1 full match, 2 search; with cls a match object of that class. */
TalObject *program_match(TalObject *self, TalObject *args) {
    auto *po = (ProgramObject *)self;
    TalObject *string;
    Tal_ssize_t pos, endpos, no_empty_at = -1;
    int mode;
    TalObject *cls = nullptr, *pattern = Tal_None;
    if (!TalArg_ParseTuple(args, "Onni|nOO:match", &string, &pos, &endpos, &mode, &no_empty_at, &cls, &pattern)) {
        return nullptr;
    }
    if (!check_match_class(self, cls)) return nullptr;
    // mode is cast to talre::Mode below, so a number outside the enum has to stop here.
    if (mode < 0 || mode > 2) {
        TalErr_SetString(TalExc_ValueError, "bad match mode");
        return nullptr;
    }
    Subject subject;
    if (!subject.open(string, po->prog->is_bytes)) return nullptr;
    clamp(subject.len(), pos, endpos);
    // An inverted range has no room even for an empty match. Equal ends go on, since an empty
    // match is possible there.
    if (endpos < pos) Tal_RETURN_NONE;
    talre::MatchResult result;
    // endpos is passed as the length, so the engine sees the subject cut off there, while pos is
    // only a starting point: the data pointer is not moved, and result positions count from the
    // subject's start.
    int r = talre::run(*po->prog, subject.data(), subject.width(), endpos, pos, talre::Mode(mode), no_empty_at,
                       result);
    // Below zero is an error, for which run() must have set the exception, since none is set here.
    if (r < 0) return nullptr;
    if (r == 0) Tal_RETURN_NONE;
    return make_match(result, cls, pattern, string, pos, endpos);
}

/* scan(string, pos, endpos, limit, no_empty_at[, cls, pattern, first_pos]):
   up to `limit` successive search matches as a list, then the position
   and empty-match guard to go on from. With cls, the matches are objects
   of that class (their pos is first_pos). An empty match is not taken
   where the previous one was empty, so an empty match may follow a
   non-empty one at its end. */
TalObject *program_scan(TalObject *self, TalObject *args) {
    auto *po = (ProgramObject *)self;
    TalObject *string;
    Tal_ssize_t pos, endpos, limit, no_empty_at;
    TalObject *cls = nullptr, *pattern = Tal_None;
    Tal_ssize_t first_pos = -1;
    if (!TalArg_ParseTuple(args, "Onnnn|OOn:scan", &string, &pos, &endpos, &limit, &no_empty_at, &cls, &pattern,
                           &first_pos)) {
        return nullptr;
    }
    if (!check_match_class(self, cls)) return nullptr;
    Subject subject;
    if (!subject.open(string, po->prog->is_bytes)) return nullptr;
    clamp(subject.len(), pos, endpos);
    // Without first_pos the matches report this call's own start. A caller that fetches a scan in
    // batches can pass the first batch's start, so that all its matches show the same pos.
    if (first_pos < 0) first_pos = pos;
    if (first_pos > subject.len()) first_pos = subject.len();
    TalObject *list = TalList_New(0);
    if (list == nullptr) return nullptr;
    talre::MatchResult result;
    // The guard keeps an empty match from being found again at the same place until the limit runs
    // out. For a* on "baac", (0, 0) sets it to 0, the next search from 0 gives (1, 3) and lifts
    // it, (3, 3) is then allowed and sets it to 3, and (4, 4) follows. A limit of 0 gives an empty
    // list and the clamped position back.
    while (limit-- > 0 && pos <= endpos) {
        int r = talre::run(*po->prog, subject.data(), subject.width(), endpos, pos, talre::Mode::Search,
                           no_empty_at, result);
        if (r < 0) {
            Tal_DECREF(list);
            return nullptr;
        }
        if (r == 0) {
            // One past endpos marks the scan as finished, unlike pos == endpos, where the next
            // call may still find an empty match. Callers have to test for it themselves, because
            // clamp() would bring it back to the subject's length.
            pos = endpos + 1;
            break;
        }
        TalObject *t = make_match(result, cls, pattern, string, first_pos, endpos);
        if (t == nullptr || TalList_Append(list, t) < 0) {
            Tal_XDECREF(t);
            Tal_DECREF(list);
            return nullptr;
        }
        Tal_DECREF(t);
        Tal_ssize_t start = result.slots[0], end = result.slots[1];
        pos = end;
        no_empty_at = start == end ? end : -1;
    }
    // The N format hands the list's reference to the new tuple, so the list is not released here.
    return Tal_BuildValue("(Nnn)", list, pos, no_empty_at);
}

TalObject *program_get_groups(TalObject *self, void *) {
    return TalLong_FromSsize_t(Tal_ssize_t(((ProgramObject *)self)->prog->groups));
}
TalObject *program_get_flags(TalObject *self, void *) {
    return TalLong_FromUnsignedLong(((ProgramObject *)self)->prog->flags);
}
TalObject *program_get_groupindex(TalObject *self, void *) {
    return Tal_NewRef(((ProgramObject *)self)->groupindex);
}
TalObject *program_get_tree(TalObject *self, void *) {
    const std::string &tree = ((ProgramObject *)self)->prog->tree;
    return TalUnicode_FromStringAndSize(tree.data(), Tal_ssize_t(tree.size()));
}

TalMethodDef program_methods[] = {
    {"match", program_match, METH_VARARGS, "match(string, pos, endpos, mode[, no_empty_at]): one attempt."},
    {"scan", program_scan, METH_VARARGS, "scan(string, pos, endpos, limit, no_empty_at): successive matches."},
    {nullptr, nullptr, 0, nullptr},
};

TalGetSetDef program_getset[] = {
    {"groups", program_get_groups, nullptr, "Number of capturing groups.", nullptr},
    {"flags", program_get_flags, nullptr, "Flags, inline ones included.", nullptr},
    {"groupindex", program_get_groupindex, nullptr, "Group numbers by name.", nullptr},
    {"tree", program_get_tree, nullptr, "The parsed tree as text (DEBUG only).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

TalType_Slot program_slots[] = {
    {Tal_tp_dealloc, (void *)program_dealloc},
    {Tal_tp_methods, program_methods},
    {Tal_tp_getset, program_getset},
    {Tal_tp_doc, (void *)"A compiled regular-expression program."},
    {0, nullptr},
};

// Without BASETYPE nothing can derive from Program, and calling the type is barred. The methods
// therefore use prog without a null check: re_compile() gives out an object only once both fields
// are set.
TalType_Spec program_spec = {
    "_re.Program", sizeof(ProgramObject), 0, Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_DISALLOW_INSTANTIATION,
    program_slots,
};

// Brings both kinds of pattern to one form, a char32_t for each character or byte; bytes are not
// decoded. A buffer that is not a bytes object is refused as a pattern, though it will do as a
// subject.
bool pattern_text(TalObject *pattern, std::u32string &text, bool &is_bytes) {
    if (TalUnicode_Check(pattern)) {
        is_bytes = false;
        int kind = TalUnicode_KIND(pattern);
        const void *data = TalUnicode_DATA(pattern);
        Tal_ssize_t n = TalUnicode_GET_LENGTH(pattern);
        text.resize(size_t(n));
        for (Tal_ssize_t k = 0; k < n; k++) text[size_t(k)] = TalUnicode_READ(kind, data, k);
        return true;
    }
    if (TalBytes_Check(pattern)) {
        is_bytes = true;
        // Read as unsigned, so that byte 0xFF becomes 255; a signed char would widen to
        // 0xFFFFFFFF.
        const auto *data = (const unsigned char *)TalBytes_AS_STRING(pattern);
        Tal_ssize_t n = TalBytes_GET_SIZE(pattern);
        text.assign(data, data + n);
        return true;
    }
    TalErr_SetString(TalExc_TypeError, "first argument must be string or compiled pattern");
    return false;
}

TalObject *group_names(const talre::Program &prog) {
    TalObject *dict = TalDict_New();
    if (dict == nullptr) return nullptr;
    for (const auto &[name, group] : prog.names) {
        TalObject *key = TalUnicode_FromKindAndData(TalUnicode_4BYTE_KIND, name.data(), Tal_ssize_t(name.size()));
        // Each step runs only if the one before it succeeded, and rc is -1 if any failed, so a
        // single release and test below serve every case. The dict takes references of its own.
        TalObject *value = key != nullptr ? TalLong_FromSsize_t(Tal_ssize_t(group)) : nullptr;
        int rc = value != nullptr ? TalDict_SetItem(dict, key, value) : -1;
        Tal_XDECREF(key);
        Tal_XDECREF(value);
        if (rc < 0) {
            Tal_DECREF(dict);
            return nullptr;
        }
    }
    return dict;
}

// Leaves an exception set in each case. Three kinds map to built-in exceptions with just the
// message; a syntax error becomes error_class(msg, pattern, pos), or whatever exception that call
// itself raises.
void raise_compile_error(const talre::CompileError &err, TalObject *pattern, TalObject *error_class) {
    switch (err.kind) {
    case talre::ErrorKind::Overflow:
        TalErr_SetString(TalExc_OverflowError, err.msg.c_str());
        return;
    case talre::ErrorKind::Recursion:
        TalErr_SetString(TalExc_RecursionError, err.msg.c_str());
        return;
    case talre::ErrorKind::Value:
        TalErr_SetString(TalExc_ValueError, err.msg.c_str());
        return;
    case talre::ErrorKind::Syntax:
        break;
    }
    TalObject *exc = TalObject_CallFunction(error_class, "s#On", err.msg.data(), Tal_ssize_t(err.msg.size()),
                                            pattern, Tal_ssize_t(err.pos));
    if (exc == nullptr) return;
    TalErr_SetObject((TalObject *)Tal_TYPE(exc), exc);
    Tal_DECREF(exc);
}

/* compile(pattern, flags, error): a program, or `error` raised. */
TalObject *re_compile(TalObject *module, TalObject *args) {
    TalObject *pattern, *error_class;
    unsigned int flags;
    if (!TalArg_ParseTuple(args, "OIO:compile", &pattern, &flags, &error_class)) return nullptr;
    std::u32string text;
    bool is_bytes;
    if (!pattern_text(pattern, text, is_bytes)) return nullptr;
    // Allocated before the engine runs, so that the object owns the program from the start and
    // each failure below needs just one release of po.
    auto *po = (ProgramObject *)TalType_GenericAlloc(
        (TalTypeObject *)_TalStdlib_State<ReModuleState>(module)->program_type, 0);
    if (po == nullptr) return nullptr;
    // Running out of memory inside the engine arrives as a C++ exception, which must not travel
    // into the C-style caller, so it becomes MemoryError here.
    try {
        po->prog = new talre::Program();
        talre::CompileError err;
        if (!talre::compile(text, is_bytes, flags, *po->prog, err)) {
            raise_compile_error(err, pattern, error_class);
            Tal_DECREF(po);
            return nullptr;
        }
    } catch (const std::bad_alloc &) {
        Tal_DECREF(po);
        return TalErr_NoMemory();
    }
    po->groupindex = group_names(*po->prog);
    if (po->groupindex == nullptr) {
        Tal_DECREF(po);
        return nullptr;
    }
    return (TalObject *)po;
}

/* Character predicates as patterns see them, for tests and re.tv. */
TalObject *re_char_class(TalObject *, TalObject *args) {
    unsigned int c;
    int ascii;
    const char *which;
    if (!TalArg_ParseTuple(args, "Isp:char_class", &c, &which, &ascii)) return nullptr;
    bool in;
    // Only the first character counts, so "digit" is taken as 'd'.
    switch (which[0]) {
    case 'd':
        in = talre::is_digit(c, ascii);
        break;
    case 'w':
        in = talre::is_word(c, ascii);
        break;
    case 's':
        in = talre::is_space(c, ascii);
        break;
    default:
        TalErr_SetString(TalExc_ValueError, "class is one of 'd', 'w', 's'");
        return nullptr;
    }
    return TalBool_FromLong(in);
}

TalMethodDef re_methods[] = {
    {"compile", re_compile, METH_VARARGS, "compile(pattern, flags, error): a compiled program."},
    {"char_class", re_char_class, METH_VARARGS, "char_class(c, which, ascii): is c in \\d, \\w or \\s."},
    {nullptr, nullptr, 0, nullptr},
};

// The state and the module attributes hold separate references to the types, so deleting `Match`
// from the module does not change what check_match_class() compares with.
int re_exec(TalObject *module) {
    auto *state = _TalStdlib_State<ReModuleState>(module);
    if (_TalStdlib_AddHeapType(module, &state->program_type, &program_spec, false) < 0 ||
        _TalStdlib_AddHeapType(module, &state->match_type, &match_spec, false) < 0) {
        return -1;
    }
    if (TalModule_AddObjectRef(module, "Program", state->program_type) < 0) return -1;
    if (TalModule_AddObjectRef(module, "Match", state->match_type) < 0) return -1;
    if (TalModule_AddIntConstant(module, "MAXREPEAT", long(talre::kMaxRepeat)) < 0) return -1;
    return TalModule_AddIntConstant(module, "MAXGROUPS", 0xfffe);
}

TalModuleDef_Slot re_slots[] = TAL_STDLIB_SLOTS(re_exec);

TalModuleDef re_module = {
    TalModuleDef_HEAD_INIT,
    "_re",
    "The regular-expression engine under re.",
    sizeof(ReModuleState),
    re_methods,
    re_slots,
    _TalStdlib_StateTraverse,
    _TalStdlib_StateClear,
    _TalStdlib_StateFree,
};

}  // namespace

// Returns just the definition. The import then creates a module with room for ReModuleState and
// runs re_exec() on it, which is how each interpreter gets its own types.
extern "C" TalObject *TalInit__re(void) { return TalModuleDef_Init(&re_module); }
