/* Exception classes with attributes of their own: SystemExit.code,
   StopIteration.value, KeyError's string form, ImportError (msg, name, path,
   name_from), NameError.name, AttributeError (name, obj) and the SyntaxError
   family (msg, filename, lineno, offset, text, end positions). */
#include "Tal.h"
#include "internal/exceptions.h"

// Builds exception types that add data or a string form of their own to the common exception base.
// Each init function here lets _TalExc_BaseInit succeed before it stores strong references in the
// object's fields, which a member table then exposes to running code. Every type with fields pairs
// a clear and a traverse function over the same fields, and its dealloc hands that clear function
// to _TalExc_DeallocWith, so a new field has to be added to both. Subtypes without fields come
// from the macro below, which uses cname both for the C symbol and for the visible name.
#define TALEXC_SUB(cname, basename, docstr) \
    TalTypeObject _TalExc_##cname##_Type = \
        _TalExc_MakeType({.name = #cname, .doc = docstr, .base = &_TalExc_##basename##_Type});

/* Keyword-only constructor arguments: every key must be one of names;
   outs receive borrowed values (NULL when not given). */
static int exc_parse_kwonly(TalObject *kwds, const char *fname, const char *const *names, TalObject **outs,
                            int count) {
    // All outputs are nulled before the first return, so a caller can tell an absent keyword from
    // a given one without initialising its array.
    for (int i = 0; i < count; i++) {
        outs[i] = nullptr;
    }
    if (kwds == nullptr) {
        return 0;
    }
    if (!TalDict_Check(kwds)) {
        TalErr_BadInternalCall();
        return -1;
    }
    // TalDict_Next keeps its place in pos, which has to start at 0. The key and value it yields
    // are borrowed from kwds, so the outputs stay valid while kwds holds them and callers take
    // their own references to keep them.
    Tal_ssize_t pos = 0;
    TalObject *key, *value;
    while (TalDict_Next(kwds, &pos, &key, &value)) {
        if (!TalUnicode_Check(key)) {
            TalErr_SetString(TalExc_TypeError, "keywords must be strings");
            return -1;
        }
        // The index in names is also the index in outs. With names {"name", "path", "name_from"},
        // the key "path" gives found = 1 and its value lands in outs[1]; -1 means that no name
        // matched.
        int found = -1;
        for (int i = 0; i < count && found < 0; i++) {
            if (TalUnicode_EqualToUTF8(key, names[i])) {
                found = i;
            }
        }
        if (found < 0) {
            TalErr_Format(TalExc_TypeError, "'%U' is an invalid keyword argument for %s()", key, fname);
            return -1;
        }
        outs[found] = value;
    }
    return 0;
}

// Returns a borrowed reference, or NULL for an empty args tuple. It reads the args stored on self,
// so _TalExc_BaseInit must have run first.
static TalObject *exc_first_arg_or_null(TalObject *self) {
    TalObject *args = _TalExc_Args(self);
    return TalTuple_GET_SIZE(args) > 0 ? TalTuple_GET_ITEM(args, 0) : nullptr;
}

/* ---- SystemExit ------------------------------------------------------- */

#define SYSEXIT(op) ((TalSystemExitObject *)(op))

// Derives code from the number of positional arguments: SystemExit() leaves it NULL, SystemExit(3)
// stores 3, and SystemExit(1, 2) stores the whole tuple (1, 2).
static int sysexit_init(TalObject *self, TalObject *args, TalObject *kwds) {
    if (_TalExc_BaseInit(self, args, kwds) < 0) {
        return -1;
    }
    Tal_ssize_t n = TalTuple_GET_SIZE(args);
    TalObject *code = n == 0 ? nullptr : n == 1 ? TalTuple_GET_ITEM(args, 0) : args;
    // XSETREF releases the value of an earlier call, so running __init__ twice on one object does
    // not leak the first code. XNewRef is needed because code may be NULL here.
    Tal_XSETREF(SYSEXIT(self)->code, Tal_XNewRef(code));
    return 0;
}

// Serves both the collector, through tp_clear, and deallocation, through sysexit_dealloc. It drops
// its own field and then lets the base release the common ones.
static int sysexit_clear(TalObject *self) {
    Tal_CLEAR(SYSEXIT(self)->code);
    return _TalExc_BaseClear(self);
}

static void sysexit_dealloc(TalObject *self) { _TalExc_DeallocWith(self, sysexit_clear); }

// Reports the reference in code to the cycle collector. Without the visit, a cycle running through
// code could not be recognised as garbage.
static int sysexit_traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(SYSEXIT(self)->code);
    return _TalExc_BaseTraverse(self, visit, arg);
}

// The flags value is 0 and not Tal_READONLY, so running code may assign code after construction.
// The all-null entry ends the table.
static TalMemberDef sysexit_members[] = {
    {"code", _Tal_T_OBJECT, offsetof(TalSystemExitObject, code), 0, "exception code"},
    {nullptr, 0, 0, 0, nullptr},
};

TalTypeObject _TalExc_SystemExit_Type = _TalExc_MakeType({
    .name = "SystemExit",
    .doc = "Request to exit from the interpreter.",
    .base = &_TalExc_BaseException_Type,
    .basicsize = sizeof(TalSystemExitObject),
    .tp_init = sysexit_init,
    .tp_dealloc = sysexit_dealloc,
    .tp_traverse = sysexit_traverse,
    .tp_clear = sysexit_clear,
    .tp_members = sysexit_members,
});

/* ---- StopIteration ---------------------------------------------------- */

#define STOPITER(op) ((TalStopIterationObject *)(op))

// Takes the first argument and ignores the others for value: StopIteration(7, 8) gives 7. Unlike
// SystemExit.code, value becomes None and not NULL when there are no arguments.
static int stopiter_init(TalObject *self, TalObject *args, TalObject *kwds) {
    if (_TalExc_BaseInit(self, args, kwds) < 0) {
        return -1;
    }
    // This reads self's args and not the args parameter, which is why the base initialiser has to
    // come first.
    TalObject *value = exc_first_arg_or_null(self);
    Tal_XSETREF(STOPITER(self)->value, Tal_NewRef(value != nullptr ? value : Tal_None));
    return 0;
}

// Leaves value NULL, so code that may run on a cleared object cannot count on the None that
// stopiter_init supplies.
static int stopiter_clear(TalObject *self) {
    Tal_CLEAR(STOPITER(self)->value);
    return _TalExc_BaseClear(self);
}

static void stopiter_dealloc(TalObject *self) { _TalExc_DeallocWith(self, stopiter_clear); }

// Visits the same field that stopiter_clear drops; the value may be any object, including one that
// refers back to this exception.
static int stopiter_traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(STOPITER(self)->value);
    return _TalExc_BaseTraverse(self, visit, arg);
}

static TalMemberDef stopiter_members[] = {
    {"value", _Tal_T_OBJECT, offsetof(TalStopIterationObject, value), 0, "generator return value"},
    {nullptr, 0, 0, 0, nullptr},
};

TalTypeObject _TalExc_StopIteration_Type = _TalExc_MakeType({
    .name = "StopIteration",
    .doc = "Signal the end from iterator.__next__().",
    .base = &_TalExc_Exception_Type,
    .basicsize = sizeof(TalStopIterationObject),
    .tp_init = stopiter_init,
    .tp_dealloc = stopiter_dealloc,
    .tp_traverse = stopiter_traverse,
    .tp_clear = stopiter_clear,
    .tp_members = stopiter_members,
});

/* ---- KeyError --------------------------------------------------------- */

/* A single key is shown by its repr, so that KeyError('') reads ''. */
static TalObject *keyerror_str(TalObject *self) {
    // With one argument 'a' the text is 'a' with its quotes, where a plain string conversion would
    // lose them. Zero arguments, or two and more, take the base form.
    TalObject *args = _TalExc_Args(self);
    if (TalTuple_GET_SIZE(args) == 1) {
        return TalObject_Repr(TalTuple_GET_ITEM(args, 0));
    }
    return _TalExc_BaseStr(self);
}

TalTypeObject _TalExc_KeyError_Type = _TalExc_MakeType({
    .name = "KeyError",
    .doc = "Mapping key not found.",
    .base = &_TalExc_LookupError_Type,
    .tp_str = keyerror_str,
});

/* ---- ImportError ------------------------------------------------------ */

#define IMPERR(op) ((TalImportErrorObject *)(op))

// The order fixes the slots used by importerror_init: values[0] is name, values[1] is path and
// values[2] is name_from. Change both together.
static const char *const importerror_keywords[] = {"name", "path", "name_from"};

// Accepts free positional arguments plus the three keywords. Parsing comes first, so an unknown
// keyword fails before anything on the object has changed.
static int importerror_init(TalObject *self, TalObject *args, TalObject *kwds) {
    TalObject *values[3];
    if (exc_parse_kwonly(kwds, "ImportError", importerror_keywords, values, 3) < 0) {
        return -1;
    }
    // The keywords have already been consumed, so the base gets nullptr in place of kwds.
    if (_TalExc_BaseInit(self, args, nullptr) < 0) {
        return -1;
    }
    TalImportErrorObject *e = IMPERR(self);
    // A keyword that was not given stores NULL, which also wipes a value left by an earlier
    // __init__ call. importerror_state relies on NULL to mean "not given".
    Tal_XSETREF(e->name, Tal_XNewRef(values[0]));
    Tal_XSETREF(e->path, Tal_XNewRef(values[1]));
    Tal_XSETREF(e->name_from, Tal_XNewRef(values[2]));
    // Just one positional argument counts as the message. ImportError("a", "b") leaves msg NULL,
    // and importerror_str then falls back to the base text built from args.
    TalObject *msg = TalTuple_GET_SIZE(args) == 1 ? TalTuple_GET_ITEM(args, 0) : nullptr;
    Tal_XSETREF(e->msg, Tal_XNewRef(msg));
    return 0;
}

// These are the four references that importerror_traverse visits; the two lists must stay in step.
static int importerror_clear(TalObject *self) {
    TalImportErrorObject *e = IMPERR(self);
    Tal_CLEAR(e->msg);
    Tal_CLEAR(e->name);
    Tal_CLEAR(e->path);
    Tal_CLEAR(e->name_from);
    return _TalExc_BaseClear(self);
}

static void importerror_dealloc(TalObject *self) { _TalExc_DeallocWith(self, importerror_clear); }

static int importerror_traverse(TalObject *self, visitproc visit, void *arg) {
    TalImportErrorObject *e = IMPERR(self);
    Tal_VISIT(e->msg);
    Tal_VISIT(e->name);
    Tal_VISIT(e->path);
    Tal_VISIT(e->name_from);
    return _TalExc_BaseTraverse(self, visit, arg);
}

// msg is writable from running code, so it can be NULL or any object by now. An exact string is
// returned as it is, and everything else goes to the base form, since tp_str has to produce a
// string.
static TalObject *importerror_str(TalObject *self) {
    TalObject *msg = IMPERR(self)->msg;
    if (msg != nullptr && TalUnicode_CheckExact(msg)) {
        return Tal_NewRef(msg);
    }
    return _TalExc_BaseStr(self);
}

/* The instance dict plus name, path and name_from, or None. */
static TalObject *importerror_state(TalObject *self) {
    // The result is a new reference in each successful case, and NULL with an error set on
    // failure. msg is not included, because importerror_init derives it again from args.
    TalImportErrorObject *e = IMPERR(self);
    if (e->name == nullptr && e->path == nullptr && e->name_from == nullptr) {
        return Tal_NewRef(e->dict != nullptr ? e->dict : Tal_None);
    }
    // The dict is copied because the keys added below must not appear in the instance's own dict.
    TalObject *state = e->dict != nullptr ? TalDict_Copy(e->dict) : TalDict_New();
    if (state == nullptr) {
        return nullptr;
    }
    struct {
        const char *key;
        TalObject *value;
    } fields[] = {{"name", e->name}, {"path", e->path}, {"name_from", e->name_from}};
    // Fields that are NULL get no key, so a rebuilt object keeps the difference between a keyword
    // left out and one given as None.
    for (auto &field : fields) {
        if (field.value != nullptr && TalDict_SetItemString(state, field.key, field.value) < 0) {
            Tal_DECREF(state);
            return nullptr;
        }
    }
    return state;
}

// The keyword values are not part of args, so the state carries them. ImportError("x", name="m")
// reduces to (ImportError, ("x",), {"name": "m"}), while ImportError("x") without an instance dict
// reduces to (ImportError, ("x",)).
static TalObject *importerror_reduce(TalObject *self, TalObject *Tal_UNUSED(ignored)) {
    TalObject *state = importerror_state(self);
    if (state == nullptr) {
        return nullptr;
    }
    TalObject *args = _TalExc_Args(self);
    TalObject *res =
        state == Tal_None ? TalTuple_Pack(2, Tal_TYPE(self), args) : TalTuple_Pack(3, Tal_TYPE(self), args, state);
    // The packed tuple holds its own reference to state, so the one from importerror_state is
    // released here, also when packing failed and res is NULL.
    Tal_DECREF(state);
    return res;
}

static TalMethodDef importerror_methods[] = {
    {"__reduce__", _TalCFunction_CAST(importerror_reduce), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Writable members: assigning msg changes what importerror_str returns, but leaves args untouched.
static TalMemberDef importerror_members[] = {
    {"msg", _Tal_T_OBJECT, offsetof(TalImportErrorObject, msg), 0, "exception message"},
    {"name", _Tal_T_OBJECT, offsetof(TalImportErrorObject, name), 0, "module name"},
    {"path", _Tal_T_OBJECT, offsetof(TalImportErrorObject, path), 0, "module path"},
    {"name_from", _Tal_T_OBJECT, offsetof(TalImportErrorObject, name_from), 0, "name imported from module"},
    {nullptr, 0, 0, 0, nullptr},
};

// Overrides both tp_str and __reduce__, because msg and the three keyword fields live outside the
// args that the base works from.
TalTypeObject _TalExc_ImportError_Type = _TalExc_MakeType({
    .name = "ImportError",
    .doc = "Import can't find module, or can't find name in module.",
    .base = &_TalExc_Exception_Type,
    .basicsize = sizeof(TalImportErrorObject),
    .tp_init = importerror_init,
    .tp_dealloc = importerror_dealloc,
    .tp_traverse = importerror_traverse,
    .tp_clear = importerror_clear,
    .tp_str = importerror_str,
    .tp_methods = importerror_methods,
    .tp_members = importerror_members,
});

// Gives a name, a doc string and ImportError as base, with no fields or slots of its own.
TALEXC_SUB(ModuleNotFoundError, ImportError, "Module not found.")

/* ---- NameError and AttributeError -------------------------------------- */

#define NAMEERR(op) ((TalNameErrorObject *)(op))
#define ATTRERR(op) ((TalAttributeErrorObject *)(op))

static const char *const nameerror_keywords[] = {"name"};

// A single keyword, so the address of name serves as an output array of length 1. NameError("msg",
// name="x") stores "x" in name and keeps ("msg",) as args; name is not derived from the message.
static int nameerror_init(TalObject *self, TalObject *args, TalObject *kwds) {
    TalObject *name;
    if (exc_parse_kwonly(kwds, "NameError", nameerror_keywords, &name, 1) < 0) {
        return -1;
    }
    if (_TalExc_BaseInit(self, args, nullptr) < 0) {
        return -1;
    }
    Tal_XSETREF(NAMEERR(self)->name, Tal_XNewRef(name));
    return 0;
}

// Also run on deallocation; name may be NULL at this point if the keyword was never given.
static int nameerror_clear(TalObject *self) {
    Tal_CLEAR(NAMEERR(self)->name);
    return _TalExc_BaseClear(self);
}

static void nameerror_dealloc(TalObject *self) { _TalExc_DeallocWith(self, nameerror_clear); }

// Must cover what nameerror_clear drops, or cycles through name would go unseen.
static int nameerror_traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(NAMEERR(self)->name);
    return _TalExc_BaseTraverse(self, visit, arg);
}

static TalMemberDef nameerror_members[] = {
    {"name", _Tal_T_OBJECT, offsetof(TalNameErrorObject, name), 0, "name"},
    {nullptr, 0, 0, 0, nullptr},
};

TalTypeObject _TalExc_NameError_Type = _TalExc_MakeType({
    .name = "NameError",
    .doc = "Name not found globally.",
    .base = &_TalExc_Exception_Type,
    .basicsize = sizeof(TalNameErrorObject),
    .tp_init = nameerror_init,
    .tp_dealloc = nameerror_dealloc,
    .tp_traverse = nameerror_traverse,
    .tp_clear = nameerror_clear,
    .tp_members = nameerror_members,
});

// UnboundLocalError is a NameError by its base, so handlers for NameError catch it as well.
TALEXC_SUB(UnboundLocalError, NameError, "Local name referenced but not bound to a value.")

static const char *const attrerror_keywords[] = {"name", "obj"};

// The slots follow attrerror_keywords: values[0] is name and values[1] is obj. Either may be
// missing and is then stored as NULL.
static int attrerror_init(TalObject *self, TalObject *args, TalObject *kwds) {
    TalObject *values[2];
    if (exc_parse_kwonly(kwds, "AttributeError", attrerror_keywords, values, 2) < 0) {
        return -1;
    }
    if (_TalExc_BaseInit(self, args, nullptr) < 0) {
        return -1;
    }
    Tal_XSETREF(ATTRERR(self)->name, Tal_XNewRef(values[0]));
    // This is a strong reference, so the object whose lookup failed lives at least as long as the
    // exception holds it.
    Tal_XSETREF(ATTRERR(self)->obj, Tal_XNewRef(values[1]));
    return 0;
}

// Dropping obj can break a cycle in which the object itself holds on to the exception.
static int attrerror_clear(TalObject *self) {
    Tal_CLEAR(ATTRERR(self)->obj);
    Tal_CLEAR(ATTRERR(self)->name);
    return _TalExc_BaseClear(self);
}

static void attrerror_dealloc(TalObject *self) { _TalExc_DeallocWith(self, attrerror_clear); }

// obj is the likelier route into a cycle, since it can be any object with attributes of its own.
static int attrerror_traverse(TalObject *self, visitproc visit, void *arg) {
    Tal_VISIT(ATTRERR(self)->obj);
    Tal_VISIT(ATTRERR(self)->name);
    return _TalExc_BaseTraverse(self, visit, arg);
}

static TalMemberDef attrerror_members[] = {
    {"name", _Tal_T_OBJECT, offsetof(TalAttributeErrorObject, name), 0, "attribute name"},
    {"obj", _Tal_T_OBJECT, offsetof(TalAttributeErrorObject, obj), 0, "object"},
    {nullptr, 0, 0, 0, nullptr},
};

TalTypeObject _TalExc_AttributeError_Type = _TalExc_MakeType({
    .name = "AttributeError",
    .doc = "Attribute not found.",
    .base = &_TalExc_Exception_Type,
    .basicsize = sizeof(TalAttributeErrorObject),
    .tp_init = attrerror_init,
    .tp_dealloc = attrerror_dealloc,
    .tp_traverse = attrerror_traverse,
    .tp_clear = attrerror_clear,
    .tp_members = attrerror_members,
});

/* ---- SyntaxError ------------------------------------------------------- */

#define SYNERR(op) ((TalSyntaxErrorObject *)(op))

/* SyntaxError(msg, (filename, lineno, offset, text[, end_lineno, end_offset
   [, metadata]])). */
static int syntaxerror_init(TalObject *self, TalObject *args, TalObject *kwds) {
    // The details are read only with exactly two arguments. With one, or with three and more, just
    // msg is taken from the first; with none, no field is touched.
    if (_TalExc_BaseInit(self, args, kwds) < 0) {
        return -1;
    }
    TalSyntaxErrorObject *e = SYNERR(self);
    Tal_ssize_t n = TalTuple_GET_SIZE(args);
    if (n >= 1) {
        Tal_XSETREF(e->msg, Tal_NewRef(TalTuple_GET_ITEM(args, 0)));
    }
    if (n != 2) {
        return 0;
    }
    // Any iterable is accepted for the details. The new tuple keeps its items alive while the
    // borrowed pointers parsed from it are in use, so it is released last.
    TalObject *info = TalSequence_Tuple(TalTuple_GET_ITEM(args, 1));
    if (info == nullptr) {
        return -1;
    }
    TalObject *filename = nullptr, *lineno = nullptr, *offset = nullptr, *text = nullptr;
    TalObject *end_lineno = nullptr, *end_offset = nullptr, *metadata = nullptr;
    // Four items are required and up to seven allowed. With four, the end positions and metadata
    // remain NULL.
    int ok = TalArg_ParseTuple(info, "OOOO|OOO", &filename, &lineno, &offset, &text, &end_lineno, &end_offset,
                               &metadata);
    // Five items give an end line without an end offset, which is refused. Six give both, and
    // seven add metadata.
    if (ok && end_lineno != nullptr && end_offset == nullptr) {
        TalErr_SetString(TalExc_TypeError, "end_offset must be provided when end_lineno is provided");
        ok = 0;
    }
    // The fields are replaced together after both checks have passed, so bad details leave the
    // previous location intact, although msg has been set by then.
    if (ok) {
        Tal_XSETREF(e->filename, Tal_NewRef(filename));
        Tal_XSETREF(e->lineno, Tal_NewRef(lineno));
        Tal_XSETREF(e->offset, Tal_NewRef(offset));
        Tal_XSETREF(e->text, Tal_NewRef(text));
        Tal_XSETREF(e->end_lineno, Tal_XNewRef(end_lineno));
        Tal_XSETREF(e->end_offset, Tal_XNewRef(end_offset));
        Tal_XSETREF(e->metadata, Tal_XNewRef(metadata));
    }
    Tal_DECREF(info);
    return ok ? 0 : -1;
}

// Covers print_file_and_line too, which syntaxerror_init never sets but the member table lets
// running code assign.
static int syntaxerror_clear(TalObject *self) {
    TalSyntaxErrorObject *e = SYNERR(self);
    Tal_CLEAR(e->msg);
    Tal_CLEAR(e->filename);
    Tal_CLEAR(e->lineno);
    Tal_CLEAR(e->offset);
    Tal_CLEAR(e->end_lineno);
    Tal_CLEAR(e->end_offset);
    Tal_CLEAR(e->text);
    Tal_CLEAR(e->print_file_and_line);
    Tal_CLEAR(e->metadata);
    return _TalExc_BaseClear(self);
}

static void syntaxerror_dealloc(TalObject *self) { _TalExc_DeallocWith(self, syntaxerror_clear); }

// Visits the same nine references that syntaxerror_clear drops. Positions are stored as objects,
// not C integers, and can therefore hold anything.
static int syntaxerror_traverse(TalObject *self, visitproc visit, void *arg) {
    TalSyntaxErrorObject *e = SYNERR(self);
    Tal_VISIT(e->msg);
    Tal_VISIT(e->filename);
    Tal_VISIT(e->lineno);
    Tal_VISIT(e->offset);
    Tal_VISIT(e->end_lineno);
    Tal_VISIT(e->end_offset);
    Tal_VISIT(e->text);
    Tal_VISIT(e->print_file_and_line);
    Tal_VISIT(e->metadata);
    return _TalExc_BaseTraverse(self, visit, arg);
}

/* The last path component of a file name (new reference). */
static TalObject *syntaxerror_basename(TalObject *filename) {
    // filename must be a string, which syntaxerror_str checks. The search runs backwards from the
    // end; -2 reports an error and -1 that there is no slash. For "a/b.t" the slash is at 1 and
    // the result is characters 2 to 5, "b.t". Backslashes are not treated as separators.
    Tal_ssize_t len = TalUnicode_GET_LENGTH(filename);
    Tal_ssize_t slash = TalUnicode_FindChar(filename, '/', 0, len, -1);
    if (slash == -2) {
        return nullptr;
    }
    if (slash == -1) {
        return Tal_NewRef(filename);
    }
    return TalUnicode_Substring(filename, slash + 1, len);
}

/* "msg (file, line N)", "msg (file)", "msg (line N)" or "msg". */
static TalObject *syntaxerror_str(TalObject *self) {
    TalSyntaxErrorObject *e = SYNERR(self);
    TalObject *msg = TalObject_Str(e->msg != nullptr ? e->msg : Tal_None);
    if (msg == nullptr) {
        return nullptr;
    }
    TalObject *file = nullptr;
    // The field may hold a non-string, such as None for source without a file; the name is then
    // left out of the text instead of causing an error.
    if (e->filename != nullptr && TalUnicode_Check(e->filename)) {
        file = syntaxerror_basename(e->filename);
        if (file == nullptr) {
            Tal_DECREF(msg);
            return nullptr;
        }
    }
    // Exact integers count, so None and integer subclasses such as bool are not shown as a line
    // number.
    bool have_line = e->lineno != nullptr && TalLong_CheckExact(e->lineno);
    TalObject *res;
    if (file != nullptr && have_line) {
        res = TalUnicode_FromFormat("%S (%U, line %S)", msg, file, e->lineno);
    } else if (file != nullptr) {
        res = TalUnicode_FromFormat("%S (%U)", msg, file);
    } else if (have_line) {
        res = TalUnicode_FromFormat("%S (line %S)", msg, e->lineno);
    } else {
        res = Tal_NewRef(msg);
    }
    Tal_XDECREF(file);
    Tal_DECREF(msg);
    return res;
}

// The entries are writable, which is why syntaxerror_str checks each type before formatting. The
// metadata field appears under the name _metadata.
static TalMemberDef syntaxerror_members[] = {
    {"msg", _Tal_T_OBJECT, offsetof(TalSyntaxErrorObject, msg), 0, "exception msg"},
    {"filename", _Tal_T_OBJECT, offsetof(TalSyntaxErrorObject, filename), 0, "exception filename"},
    {"lineno", _Tal_T_OBJECT, offsetof(TalSyntaxErrorObject, lineno), 0, "exception lineno"},
    {"offset", _Tal_T_OBJECT, offsetof(TalSyntaxErrorObject, offset), 0, "exception offset"},
    {"text", _Tal_T_OBJECT, offsetof(TalSyntaxErrorObject, text), 0, "exception text"},
    {"end_lineno", _Tal_T_OBJECT, offsetof(TalSyntaxErrorObject, end_lineno), 0, "exception end lineno"},
    {"end_offset", _Tal_T_OBJECT, offsetof(TalSyntaxErrorObject, end_offset), 0, "exception end offset"},
    {"print_file_and_line", _Tal_T_OBJECT, offsetof(TalSyntaxErrorObject, print_file_and_line), 0,
     "exception print_file_and_line"},
    {"_metadata", _Tal_T_OBJECT, offsetof(TalSyntaxErrorObject, metadata), 0, "exception private metadata"},
    {nullptr, 0, 0, 0, nullptr},
};

// Supplies the layout and the string form on which the indentation and incomplete-input types
// below are based.
TalTypeObject _TalExc_SyntaxError_Type = _TalExc_MakeType({
    .name = "SyntaxError",
    .doc = "Invalid syntax.",
    .base = &_TalExc_Exception_Type,
    .basicsize = sizeof(TalSyntaxErrorObject),
    .tp_init = syntaxerror_init,
    .tp_dealloc = syntaxerror_dealloc,
    .tp_traverse = syntaxerror_traverse,
    .tp_clear = syntaxerror_clear,
    .tp_str = syntaxerror_str,
    .tp_members = syntaxerror_members,
});

// TabError derives from IndentationError and so from SyntaxError. The type after them is written
// out in full because its visible name begins with an underscore that its C symbol lacks, while
// the macro makes both from one word.
TALEXC_SUB(IndentationError, SyntaxError, "Improper indentation.")
TALEXC_SUB(TabError, IndentationError, "Improper mixture of spaces and tabs.")

TalTypeObject _TalExc_IncompleteInputError_Type = _TalExc_MakeType({
    .name = "_IncompleteInputError",
    .doc = "incomplete input.",
    .base = &_TalExc_SyntaxError_Type,
});
