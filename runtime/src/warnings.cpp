/* Warnings: the filter list (action, message, category, module, lineno)
   with the actions "error", "ignore", "always"/"all", "default", "module"
   and "once", the registries of warnings already shown, the text
   "file:line: Category: message" on stderr, the TalErr_Warn* functions, the
   built-in module _warnings and a native interface for tests. When the
   Talvo module `warnings` is loaded, its filters, defaultaction,
   _onceregistry and _showwarnmsg take precedence, as they alias ours. */
#include "Tal.h"
#include "internal/exceptions.h"

#include <cstring>
#include <mutex>
#include <unordered_map>

// Finds the file, line, module and registry to blame for a warning. It returns 0 with new
// references in the outputs, 1 when there is no frame, or -1 with an exception. It is null until
// the virtual machine's start-up fills it in, and warn_location copes with both null and 1 by
// naming sys.
int (*_TalWarnings_GetLocation)(Tal_ssize_t, TalObject **, int *, TalObject **, TalObject **) = nullptr;

namespace {

// The object pointers are owned references, null until warn_init_state fills them. There is no
// destructor and copying does not touch reference counts, so whoever removes an entry must release
// its objects, as _TalWarnings_Fini does.
struct WarnState {
    TalObject *filters = nullptr;        /* list of 5-tuples */
    // Remembers (text, category) pairs for the "once" action when a warning comes without a
    // registry of its own.
    TalObject *once_registry = nullptr;  /* dict */
    TalObject *default_action = nullptr; /* str */
    // Goes up when the filters change. Each registry stores the number it was filled under, and a
    // difference makes warn_already_warned empty it.
    long filters_version = 0;
    // When set, it receives the warnings that would be shown, in place of the warnings module and
    // stderr. The data pointer is handed back to it as given and is not owned.
    _TalWarnings_Recorder recorder = nullptr;
    void *recorder_data = nullptr;
};

/* One state per interpreter: the objects belong to it. The table is never
   destroyed, so that states outlive static destructors at exit. */
auto *const warn_states = new std::unordered_map<TalInterpreterState *, WarnState>();

/* Interpreters with their own runtime lock reach the table at once. */
std::mutex warn_states_lock;

// Creates an empty entry on first use. The lock covers only the lookup; the returned reference
// stays valid afterwards because an unordered_map does not move its elements when it grows. It
// ends when _TalWarnings_Fini erases the entry.
WarnState &warn_st() {
    std::lock_guard<std::mutex> guard(warn_states_lock);
    return (*warn_states)[_TalInterpreterState_GET()];
}

const char *const warn_actions[] = {"error", "ignore", "always", "all", "default", "module", "once"};

}  // namespace

/* ---- state ----------------------------------------------------------------- */

static TalObject *warn_filter_tuple(const char *action, const char *message, TalObject *category,
                                    const char *module, int lineno) {
    // Null arguments become the widest match: None for message and module, and Warning for the
    // category. A lineno of 0 likewise matches every line, as warn_get_action reads it.
    TalObject *parts[5] = {
        TalUnicode_FromString(action),
        message != nullptr ? TalUnicode_FromString(message) : Tal_NewRef(Tal_None),
        Tal_NewRef(category != nullptr ? category : TalExc_Warning),
        module != nullptr ? TalUnicode_FromString(module) : Tal_NewRef(Tal_None),
        TalLong_FromLong(lineno),
    };
    // All five parts are built before any is checked, so one failure has to release whichever
    // others succeeded.
    for (TalObject *part : parts) {
        if (part == nullptr) {
            for (TalObject *p : parts) Tal_XDECREF(p);
            return nullptr;
        }
    }
    return _TalTuple_FromArraySteal(parts, 5);
}

/* The filters a runtime of this kind starts with: deprecations are shown
   only for code run as __main__. */
static TalObject *warn_default_filters(void) {
    // Order matters because the first match wins. A DeprecationWarning from "__main__" stops at
    // the first entry and is shown; from module "foo" it fails there on the module and the second
    // entry ignores it. A UserWarning matches none of the five and gets the default action.
    struct {
        const char *action;
        TalObject *category;
        const char *module;
    } defaults[] = {
        {"default", TalExc_DeprecationWarning, "__main__"},    {"ignore", TalExc_DeprecationWarning, nullptr},
        {"ignore", TalExc_PendingDeprecationWarning, nullptr}, {"ignore", TalExc_ImportWarning, nullptr},
        {"ignore", TalExc_ResourceWarning, nullptr},
    };
    TalObject *filters = TalList_New(0);
    if (filters == nullptr) {
        return nullptr;
    }
    for (auto &d : defaults) {
        TalObject *item = warn_filter_tuple(d.action, nullptr, d.category, d.module, 0);
        if (item == nullptr || TalList_Append(filters, item) < 0) {
            Tal_XDECREF(item);
            Tal_DECREF(filters);
            return nullptr;
        }
        Tal_DECREF(item);
    }
    return filters;
}

// Fills only the fields that are still null, so it is cheap to repeat and, after a failure part
// way, the next call carries on with what is missing.
static int warn_init_state(void) {
    WarnState &st = warn_st();
    if (st.filters == nullptr) {
        st.filters = warn_default_filters();
        if (st.filters == nullptr) return -1;
    }
    if (st.once_registry == nullptr) {
        st.once_registry = TalDict_New();
        if (st.once_registry == nullptr) return -1;
    }
    if (st.default_action == nullptr) {
        st.default_action = TalUnicode_FromString("default");
        if (st.default_action == nullptr) return -1;
    }
    return 0;
}

// Works on the current interpreter, so it has to run while the one being shut down is still
// current. An interpreter that never used warnings has no entry and nothing to release.
void _TalWarnings_Fini(void) {
    WarnState st;
    {
        std::lock_guard<std::mutex> guard(warn_states_lock);
        auto found = warn_states->find(_TalInterpreterState_GET());
        if (found == warn_states->end()) {
            return;
        }
        // The copy takes over the owned references. Code run by the releases below may warn again;
        // it then gets a new, empty entry instead of objects that are being torn down.
        st = found->second;
        warn_states->erase(found);
    }
    /* Released outside the table's lock: a release can run code. */
    Tal_CLEAR(st.filters);
    Tal_CLEAR(st.once_registry);
    Tal_CLEAR(st.default_action);
}

/* An attribute of the loaded Talvo module `warnings` (new reference), or
   NULL: with an exception on failure, without one when it is absent. */
static TalObject *warn_module_attr(const char *name) {
    TalInterpreterState *interp = _TalInterpreterState_GET();
    if (interp == nullptr || interp->sysdict == nullptr || interp->modules == nullptr) {
        return nullptr;
    }
    TalObject *modname = TalUnicode_FromString("warnings");
    if (modname == nullptr) {
        return nullptr;
    }
    // Looks only among modules already loaded and does not import, so issuing a warning does not
    // itself bring in the Talvo module.
    TalObject *module = TalImport_GetModule(modname);
    Tal_DECREF(modname);
    if (module == nullptr) {
        return nullptr;
    }
    TalObject *value = nullptr;
    int res = TalObject_GetOptionalAttrString(module, name, &value);
    Tal_DECREF(module);
    return res < 0 ? nullptr : value;
}

/* Adopts the module's object for one state field when the module has
   replaced it. 0, or -1 with an exception. */
static int warn_sync_field(TalObject **field, const char *name) {
    // A null result has two meanings here: with an exception it is a failure, without one the
    // module or attribute is absent and the field keeps its present object.
    TalObject *value = warn_module_attr(name);
    if (value == nullptr) {
        return TalErr_Occurred() ? -1 : 0;
    }
    // The new object is stored before the old one is released, so code run by that release finds a
    // valid field.
    Tal_XSETREF(*field, value);
    return 0;
}

// Must run before the state is used to judge a warning. The fields are created first so that they
// are non-null even when the module is not loaded. Types are not checked here: warn_get_action
// tests filters and the default action when it reads them.
static int warn_sync_state(void) {
    if (warn_init_state() < 0 || warn_sync_field(&warn_st().filters, "filters") < 0 ||
        warn_sync_field(&warn_st().once_registry, "_onceregistry") < 0 ||
        warn_sync_field(&warn_st().default_action, "defaultaction") < 0) {
        return -1;
    }
    return 0;
}

/* ---- filters ------------------------------------------------------------- */

/* None matches everything, a str matches equal text, anything else is a
   compiled pattern whose match() decides. */
static int warn_check_matched(TalObject *pattern, TalObject *arg) {
    if (pattern == Tal_None) {
        return 1;
    }
    if (TalUnicode_CheckExact(pattern)) {
        // A comparison result of -1 can mean either "less than" or failure, so the pending
        // exception decides between no match and an error.
        return TalUnicode_Compare(pattern, arg) == 0 ? 1 : (TalErr_Occurred() ? -1 : 0);
    }
    // With a regular expression, match() is anchored at the start but not at the end: the pattern
    // foo accepts "foobar" and rejects "a foo", whereas the plain str "foo" accepts only "foo".
    TalObject *res = TalObject_CallMethod(pattern, "match", "(O)", arg);
    if (res == nullptr) {
        return -1;
    }
    int truth = TalObject_IsTrue(res);
    Tal_DECREF(res);
    return truth;
}

/* The action for a warning (new reference) and the filter that chose it
   (new reference, None for the default action). */
static TalObject *warn_get_action(TalObject *category, TalObject *text, int lineno, TalObject *module,
                                  TalObject **item) {
    *item = nullptr;
    TalObject *filters = warn_st().filters;
    if (!TalList_Check(filters)) {
        TalErr_SetString(TalExc_ValueError, "_warnings.filters must be a list");
        return nullptr;
    }
    // A pattern's match() can run code that replaces the list in the state, so the loop holds its
    // own reference. Each filter is held for the same reason, as it may be removed from the list
    // while it is being tested.
    Tal_INCREF(filters);
    /* The length is read each time: a pattern's match() may change the list. */
    for (Tal_ssize_t i = 0; i < TalList_GET_SIZE(filters); i++) {
        TalObject *filter = Tal_NewRef(TalList_GET_ITEM(filters, i));
        if (!TalTuple_Check(filter) || TalTuple_GET_SIZE(filter) != 5) {
            TalErr_Format(TalExc_ValueError, "_warnings.filters item %zd isn't a 5-tuple", i);
            Tal_DECREF(filter);
            Tal_DECREF(filters);
            return nullptr;
        }
        TalObject *action = TalTuple_GET_ITEM(filter, 0);
        if (!TalUnicode_Check(action)) {
            TalErr_Format(TalExc_TypeError, "action must be a string, not '%.200s'", Tal_TYPE(action)->tp_name);
            Tal_DECREF(filter);
            Tal_DECREF(filters);
            return nullptr;
        }
        // Each test runs only if the previous one passed, and a skipped test counts as 0, not as
        // an error. A message that does not match thus costs no module match, subclass test or
        // line conversion.
        int good_msg = warn_check_matched(TalTuple_GET_ITEM(filter, 1), text);
        int good_mod = good_msg > 0 ? warn_check_matched(TalTuple_GET_ITEM(filter, 3), module) : 0;
        int is_sub = good_mod > 0 ? TalObject_IsSubclass(category, TalTuple_GET_ITEM(filter, 2)) : 0;
        Tal_ssize_t ln = is_sub > 0 ? TalLong_AsSsize_t(TalTuple_GET_ITEM(filter, 4)) : 0;
        if (good_msg < 0 || good_mod < 0 || is_sub < 0 || (ln == -1 && TalErr_Occurred())) {
            Tal_DECREF(filter);
            Tal_DECREF(filters);
            return nullptr;
        }
        if (is_sub > 0 && (ln == 0 || ln == lineno)) {
            *item = filter;
            Tal_DECREF(filters);
            return Tal_NewRef(action);
        }
        Tal_DECREF(filter);
    }
    Tal_DECREF(filters);
    // No filter matched. The default may have been adopted from the warnings module and could be
    // any object, hence the type check before it is compared with action names.
    TalObject *action = warn_st().default_action;
    if (!TalUnicode_Check(action)) {
        TalErr_Format(TalExc_TypeError, "_warnings.defaultaction must be a string, not '%.200s'",
                      Tal_TYPE(action)->tp_name);
        return nullptr;
    }
    *item = Tal_NewRef(Tal_None);
    return Tal_NewRef(action);
}

/* ---- registries ------------------------------------------------------------ */

/* 1 when key was already shown according to registry, 0 when not (and
   then, with should_set, records it). A registry made before the filters
   last changed is emptied first. */
static int warn_already_warned(TalObject *registry, TalObject *key, bool should_set) {
    // Without a registry there is no memory of earlier warnings, so the answer is "not shown" and
    // nothing is recorded.
    if (registry == nullptr || registry == Tal_None) {
        return 0;
    }
    TalObject *version;
    if (TalDict_GetItemStringRef(registry, "version", &version) < 0) {
        return -1;
    }
    // The version sits in the registry itself under a str key, which cannot collide with the tuple
    // keys of the warnings. A missing or non-int version counts as out of date.
    bool current =
        version != nullptr && TalLong_CheckExact(version) && TalLong_AsLong(version) == warn_st().filters_version;
    Tal_XDECREF(version);
    if (!current) {
        // If the registry says 3 and the filters are at 4, everything recorded is dropped and 4 is
        // stored. Past decisions are then made anew under the new filters. The lookup below is
        // skipped because an emptied registry cannot contain the key.
        TalDict_Clear(registry);
        TalObject *v = TalLong_FromLong(warn_st().filters_version);
        int res = v == nullptr ? -1 : TalDict_SetItemString(registry, "version", v);
        Tal_XDECREF(v);
        if (res < 0) {
            return -1;
        }
    } else {
        TalObject *seen;
        if (TalDict_GetItemRef(registry, key, &seen) < 0) {
            return -1;
        }
        if (seen != nullptr) {
            int truth = TalObject_IsTrue(seen);
            Tal_DECREF(seen);
            // Passes on 1 for already shown and -1 for a failed truth test. An entry with a false
            // value counts as not shown.
            if (truth != 0) {
                return truth;
            }
        }
    }
    if (should_set && TalDict_SetItem(registry, key, Tal_True) < 0) {
        return -1;
    }
    return 0;
}

// The key leaves out the line number, or puts 0 in its place with add_zero, so one text and
// category counts as the same warning wherever it arises. Returns what warn_already_warned returns
// and records the key if it was new.
static int warn_update_registry(TalObject *registry, TalObject *text, TalObject *category, bool add_zero) {
    TalObject *zero = add_zero ? TalLong_FromLong(0) : nullptr;
    TalObject *key = add_zero ? (zero != nullptr ? TalTuple_Pack(3, text, category, zero) : nullptr)
                              : TalTuple_Pack(2, text, category);
    Tal_XDECREF(zero);
    if (key == nullptr) {
        return -1;
    }
    int res = warn_already_warned(registry, key, true);
    Tal_DECREF(key);
    return res;
}

/* ---- showing ----------------------------------------------------------------- */

static int warn_show_natively(TalObject *category, TalObject *text, TalObject *filename, int lineno,
                              TalObject *sourceline) {
    std::string out;
    _TalErr_AppendObject(out, filename, false, "<unknown>");
    out += ":" + std::to_string(lineno) + ": ";
    // Failure to get the name is cleared and replaced by a general word, since a category without
    // a usable name should not stop the warning from being printed.
    TalObject *name = TalObject_GetAttrString(category, "__name__");
    if (name == nullptr) {
        TalErr_Clear();
        out += "Warning";
    } else {
        _TalErr_AppendObject(out, name, false, "Warning");
        Tal_DECREF(name);
    }
    out += ": ";
    _TalErr_AppendObject(out, text, false, "<warning str() failed>");
    out += "\n";
    TalObject *line = sourceline != nullptr ? Tal_NewRef(sourceline) : _TalErr_ReadSourceLine(filename, lineno);
    if (line != nullptr) {
        std::string src;
        _TalErr_AppendStr(src, line, "");
        Tal_DECREF(line);
        // The indentation is measured before the line end is trimmed. "    x = 1\n" gives lead 4
        // and prints "  x = 1". For "   \n" lead is 3, the position of the newline, and after
        // trimming the size is also 3, so the test below drops the blank line.
        size_t lead = src.find_first_not_of(" \t\f");
        while (!src.empty() && (src.back() == '\n' || src.back() == '\r')) src.pop_back();
        if (lead != std::string::npos && lead < src.size()) {
            out += "  " + src.substr(lead) + "\n";
        }
    }
    _TalErr_WriteStderr(out);
    return 0;
}

static int warn_show(TalObject *category, TalObject *text, TalObject *message, TalObject *filename, int lineno,
                     TalObject *sourceline, TalObject *source) {
    // There are three ways out, tried in order: the recorder, then _showwarnmsg of the loaded
    // warnings module, then the native text. Returns 0, or -1 with an exception if the chosen one
    // fails.
    if (warn_st().recorder != nullptr) {
        return warn_st().recorder(message, category, filename, lineno, warn_st().recorder_data) < 0 ? -1 : 0;
    }
    TalObject *show_fn = warn_module_attr("_showwarnmsg");
    if (show_fn == nullptr) {
        if (TalErr_Occurred()) {
            return -1;
        }
        return warn_show_natively(category, text, filename, lineno, sourceline);
    }
    if (!TalCallable_Check(show_fn)) {
        Tal_DECREF(show_fn);
        TalErr_SetString(TalExc_TypeError, "warnings._showwarnmsg() must be set to a callable");
        return -1;
    }
    TalObject *msg_class = warn_module_attr("WarningMessage");
    if (msg_class == nullptr) {
        Tal_DECREF(show_fn);
        if (!TalErr_Occurred()) {
            TalErr_SetString(TalExc_RuntimeError, "unable to get warnings.WarningMessage");
        }
        return -1;
    }
    TalObject *lineno_obj = TalLong_FromLong(lineno);
    // The two Nones are the file and line arguments of WarningMessage, so a sourceline given by
    // the caller affects only the native output. The final nullptr ends the argument list.
    TalObject *msg =
        lineno_obj == nullptr
            ? nullptr
            : TalObject_CallFunctionObjArgs(msg_class, message, category, filename, lineno_obj, Tal_None, Tal_None,
                                            source != nullptr ? source : Tal_None, nullptr);
    Tal_XDECREF(lineno_obj);
    Tal_DECREF(msg_class);
    TalObject *res = msg != nullptr ? TalObject_CallOneArg(show_fn, msg) : nullptr;
    Tal_XDECREF(msg);
    Tal_DECREF(show_fn);
    if (res == nullptr) {
        return -1;
    }
    Tal_DECREF(res);
    return 0;
}

/* ---- the core ----------------------------------------------------------------- */

/* The module name of a file: the name without ".tv", "<unknown>" when
   empty. */
static TalObject *warn_normalize_module(TalObject *filename) {
    // "pkg/mod.tv" becomes "pkg/mod": only the suffix goes, the directories stay. A name without
    // the suffix is returned as it is, with a new reference.
    Tal_ssize_t len = TalUnicode_GetLength(filename);
    if (len < 0) {
        return nullptr;
    }
    if (len == 0) {
        return TalUnicode_FromString("<unknown>");
    }
    if (len >= 3 && TalUnicode_ReadChar(filename, len - 3) == '.' &&
        TalUnicode_ReadChar(filename, len - 2) == 't' && TalUnicode_ReadChar(filename, len - 1) == 'v') {
        return TalUnicode_Substring(filename, 0, len - 3);
    }
    return Tal_NewRef(filename);
}

static bool warn_action_is(TalObject *action, const char *name) { return TalUnicode_EqualToUTF8(action, name); }

/* Decides what happens to one warning and does it: 0 when handled, -1 with
   an exception (the "error" action, or a failure). */
static int warn_explicit(TalObject *category, TalObject *message, TalObject *filename, int lineno,
                         TalObject *module, TalObject *registry, TalObject *sourceline, TalObject *source) {
    if (registry != nullptr && registry != Tal_None && !TalDict_Check(registry)) {
        TalErr_SetString(TalExc_TypeError, "'registry' must be a dict or None");
        return -1;
    }
    // Comes before any decision so that filters replaced in the warnings module take effect for
    // this very warning.
    if (warn_sync_state() < 0) {
        return -1;
    }
    int status = -1;
    TalObject *owned_module = nullptr, *text = nullptr, *key = nullptr, *action = nullptr, *item = nullptr;
    if (module == nullptr) {
        module = owned_module = warn_normalize_module(filename);
        if (module == nullptr) {
            return -1;
        }
    }
    // Both may be replaced below, so the function takes its own references; the cleanup at done
    // can then release them whichever branch ran.
    Tal_INCREF(message);
    Tal_INCREF(category);
    // A Warning instance brings its own class, which overrides the category argument, and its
    // str() is the text. Otherwise the argument is the text, and calling the category with it
    // builds the instance to raise or show.
    if (TalObject_IsInstance(message, TalExc_Warning) == 1) {
        text = TalObject_Str(message);
        Tal_SETREF(category, Tal_NewRef(Tal_TYPE(message)));
    } else {
        text = Tal_NewRef(message);
        Tal_SETREF(message, TalObject_CallOneArg(category, message));
    }
    if (text == nullptr || message == nullptr) {
        goto done;
    }
    {
        TalObject *lineno_obj = TalLong_FromLong(lineno);
        key = lineno_obj != nullptr ? TalTuple_Pack(3, text, category, lineno_obj) : nullptr;
        Tal_XDECREF(lineno_obj);
    }
    if (key == nullptr) {
        goto done;
    }
    {
        // Asked before the filters, so a repeated warning skips matching altogether. It does not
        // record yet because the action is still unknown. It also brings the registry up to the
        // current version, which the direct store further down depends on.
        int rc = warn_already_warned(registry, key, false);
        if (rc != 0) {
            status = rc > 0 ? 0 : -1;
            goto done;
        }
    }
    action = warn_get_action(category, text, lineno, module, &item);
    if (action == nullptr) {
        goto done;
    }
    // Status is still -1, so the caller sees the warning as an exception. Nothing is recorded, and
    // the same warning raises again next time.
    if (warn_action_is(action, "error")) {
        TalErr_SetObject(category, message);
        goto done;
    }
    if (warn_action_is(action, "ignore")) {
        status = 0;
        goto done;
    }
    {
        int rc = 0;
        /* Every action but "always" records that the warning was shown here. */
        if (!warn_action_is(action, "always") && !warn_action_is(action, "all")) {
            if (registry != nullptr && registry != Tal_None && TalDict_SetItem(registry, key, Tal_True) < 0) {
                goto done;
            }
            if (warn_action_is(action, "once")) {
                // The interpreter-wide dict is used only when the caller gave no registry; with
                // one, "once" is remembered there.
                TalObject *once = registry == nullptr || registry == Tal_None ? warn_st().once_registry : registry;
                rc = warn_update_registry(once, text, category, false);
            } else if (warn_action_is(action, "module")) {
                if (registry != nullptr && registry != Tal_None) {
                    rc = warn_update_registry(registry, text, category, false);
                }
            } else if (!warn_action_is(action, "default")) {
                TalErr_Format(TalExc_RuntimeError, "Unrecognized action (%R) in warnings.filters:\n %R", action,
                              item);
                goto done;
            }
        }
        if (rc < 0) {
            goto done;
        }
        if (rc == 0 && warn_show(category, text, message, filename, lineno, sourceline, source) < 0) {
            goto done;
        }
    }
    status = 0;
done:
    Tal_XDECREF(owned_module);
    Tal_XDECREF(text);
    Tal_XDECREF(key);
    Tal_XDECREF(action);
    Tal_XDECREF(item);
    Tal_XDECREF(message);
    Tal_XDECREF(category);
    return status;
}

/* The place a warning at stack_level is attributed to; without a frame,
   "sys" line 1 with the sys module's registry. */
static int warn_location(Tal_ssize_t stack_level, TalObject **filename, int *lineno, TalObject **module,
                         TalObject **registry) {
    *filename = *module = *registry = nullptr;
    *lineno = 1;
    // On success or failure the hook's answer is final. Only a positive result, meaning no frame
    // to blame, continues to the fallback.
    if (_TalWarnings_GetLocation != nullptr) {
        int res = _TalWarnings_GetLocation(stack_level, filename, lineno, module, registry);
        if (res <= 0) {
            return res;
        }
    }
    *filename = TalUnicode_FromString("sys");
    *module = TalUnicode_FromString("sys");
    *lineno = 1;
    if (*filename == nullptr || *module == nullptr) {
        Tal_CLEAR(*filename);
        Tal_CLEAR(*module);
        return -1;
    }
    TalInterpreterState *interp = _TalInterpreterState_GET();
    // The registry is kept in the sys dict, so warnings without a frame are also recognised when
    // repeated. Without that dict it stays null, which warn_explicit accepts as having no memory.
    if (interp != nullptr && interp->sysdict != nullptr) {
        TalObject *name = TalUnicode_FromString("__warningregistry__");
        TalObject *fresh = name != nullptr ? TalDict_New() : nullptr;
        int res = fresh != nullptr ? TalDict_SetDefaultRef(interp->sysdict, name, fresh, registry) : -1;
        Tal_XDECREF(fresh);
        Tal_XDECREF(name);
        if (res < 0) {
            Tal_CLEAR(*filename);
            Tal_CLEAR(*module);
            return -1;
        }
    }
    return 0;
}

/* A warning from native code at stack_level; 0, or -1 with an exception. */
static int warn_object(TalObject *category, TalObject *message, Tal_ssize_t stack_level, TalObject *source) {
    TalObject *filename, *module, *registry;
    int lineno;
    // Sets all four outputs, which is why they are declared without values. After a failure it
    // leaves no references behind, so the early return has nothing to release.
    if (warn_location(stack_level, &filename, &lineno, &module, &registry) < 0) {
        return -1;
    }
    int res = warn_explicit(category, message, filename, lineno, module, registry, nullptr, source);
    Tal_DECREF(filename);
    Tal_XDECREF(module);
    Tal_XDECREF(registry);
    return res;
}

// Shared by the two formatting functions below. The caller starts and ends vargs; a null category
// means RuntimeWarning.
static int warn_text_v(TalObject *category, Tal_ssize_t stack_level, TalObject *source, const char *format,
                       va_list vargs) {
    TalObject *message = TalUnicode_FromFormatV(format, vargs);
    if (message == nullptr) {
        return -1;
    }
    int res = warn_object(category != nullptr ? category : TalExc_RuntimeWarning, message, stack_level, source);
    Tal_DECREF(message);
    return res;
}

/* ---- the native interface ----------------------------------------------- */

int TalErr_WarnEx(TalObject *category, const char *text, Tal_ssize_t stack_level) {
    // The text is used literally, so percent signs in it have no meaning, unlike in
    // TalErr_WarnFormat. A return of -1 means an exception is set, possibly the warning itself
    // under an "error" filter, and the caller has to pass it on.
    TalObject *message = TalUnicode_FromString(text);
    if (message == nullptr) {
        return -1;
    }
    int res = warn_object(category != nullptr ? category : TalExc_RuntimeWarning, message, stack_level, nullptr);
    Tal_DECREF(message);
    return res;
}

int TalErr_WarnFormat(TalObject *category, Tal_ssize_t stack_level, const char *format, ...) {
    va_list vargs;
    va_start(vargs, format);
    int res = warn_text_v(category, stack_level, nullptr, format, vargs);
    va_end(vargs);
    return res;
}

// The source object travels on to WarningMessage when the warnings module does the showing. The
// filters at start-up ignore this category, so by default the message is formatted and then
// dropped.
int TalErr_ResourceWarning(TalObject *source, Tal_ssize_t stack_level, const char *format, ...) {
    va_list vargs;
    va_start(vargs, format);
    int res = warn_text_v(TalExc_ResourceWarning, stack_level, source, format, vargs);
    va_end(vargs);
    return res;
}

// The place is given by the caller, so no frame is consulted. A null module is derived from the
// filename, and a null registry means that repeats are not remembered.
int TalErr_WarnExplicitObject(TalObject *category, TalObject *message, TalObject *filename, int lineno,
                              TalObject *module, TalObject *registry) {
    return warn_explicit(category != nullptr ? category : TalExc_RuntimeWarning, message, filename, lineno, module,
                         registry, nullptr, nullptr);
}

int TalErr_WarnExplicit(TalObject *category, const char *text, const char *filename_str, int lineno,
                        const char *module_str, TalObject *registry) {
    TalObject *message = TalUnicode_FromString(text);
    // Each conversion is tried only if the previous one worked, so no further call is made with an
    // exception pending; res stays -1 in that case.
    TalObject *filename = message == nullptr
                              ? nullptr
                              : TalUnicode_DecodeFSDefault(filename_str != nullptr ? filename_str : "<unknown>");
    TalObject *module = nullptr;
    int res = -1;
    if (filename != nullptr && module_str != nullptr) {
        module = TalUnicode_FromString(module_str);
    }
    // A null module has two causes: none was given, which is allowed, or its conversion failed,
    // which is not. Testing module_str tells them apart.
    if (filename != nullptr && (module_str == nullptr || module != nullptr)) {
        res = TalErr_WarnExplicitObject(category, message, filename, lineno, module, registry);
    }
    Tal_XDECREF(module);
    Tal_XDECREF(filename);
    Tal_XDECREF(message);
    return res;
}

static bool warn_known_action(const char *action) {
    for (const char *known : warn_actions) {
        if (std::strcmp(known, action) == 0) return true;
    }
    return false;
}

// Checks the action at once, so a misspelt name is refused here and not when some later warning
// meets the filter. A null category stands for Warning, and lineno 0 for every line.
int _TalWarnings_AddFilter(const char *action, const char *message, TalObject *category, const char *module,
                           int lineno, int append) {
    if (action == nullptr || !warn_known_action(action)) {
        TalErr_Format(TalExc_ValueError, "invalid action: '%s'", action != nullptr ? action : "(null)");
        return -1;
    }
    if (category != nullptr && !(TalType_Check(category) && TalObject_IsSubclass(category, TalExc_Warning) == 1)) {
        TalErr_SetString(TalExc_TypeError, "category must be a Warning subclass");
        return -1;
    }
    if (warn_sync_state() < 0) {
        return -1;
    }
    TalObject *item = warn_filter_tuple(action, message, category, module, lineno);
    if (item == nullptr) {
        return -1;
    }
    TalObject *filters = warn_st().filters;
    // Position is priority, since the first match wins: inserting at 0 overrides the existing
    // filters, while appending decides only what no other filter matched.
    int res = append ? TalList_Append(filters, item) : TalList_Insert(filters, 0, item);
    Tal_DECREF(item);
    // Makes existing registries out of date, so a warning already recorded as shown is judged
    // again under the new list.
    warn_st().filters_version++;
    return res;
}

// Returns (filters, default action, once registry) as a new tuple. The list and dict are shallow
// copies, so later changes in place do not reach the snapshot.
TalObject *_TalWarnings_SaveState(void) {
    if (warn_sync_state() < 0) {
        return nullptr;
    }
    TalObject *filters = TalList_GetSlice(warn_st().filters, 0, TalList_GET_SIZE(warn_st().filters));
    TalObject *once = filters != nullptr ? TalDict_Copy(warn_st().once_registry) : nullptr;
    TalObject *saved = once != nullptr ? TalTuple_Pack(3, filters, warn_st().default_action, once) : nullptr;
    Tal_XDECREF(filters);
    Tal_XDECREF(once);
    return saved;
}

// Takes over the reference to saved and releases it on every path, failure included. A null saved,
// as left by a failed _TalWarnings_SaveState, is accepted: the pending exception is kept and -1
// returned.
int _TalWarnings_RestoreState(TalObject *saved) {
    if (saved == nullptr || !TalTuple_Check(saved) || TalTuple_GET_SIZE(saved) != 3 || warn_sync_state() < 0) {
        if (!TalErr_Occurred()) {
            TalErr_BadInternalCall();
        }
        Tal_XDECREF(saved);
        return -1;
    }
    /* In place, so that every alias of the list and dict sees the change. */
    TalObject *filters = warn_st().filters;
    int res = TalList_SetSlice(filters, 0, TalList_GET_SIZE(filters), TalTuple_GET_ITEM(saved, 0));
    if (res == 0) {
        TalDict_Clear(warn_st().once_registry);
        res = TalDict_Update(warn_st().once_registry, TalTuple_GET_ITEM(saved, 2));
    }
    if (res == 0) {
        Tal_SETREF(warn_st().default_action, Tal_NewRef(TalTuple_GET_ITEM(saved, 1)));
    }
    // The version moves forward and does not return to its value at saving. Saved at 5, changed to
    // 6 and restored as 7, registries filled under 5 or 6 are both emptied on their next use, so
    // none filled under the temporary filters passes for current.
    warn_st().filters_version++;
    Tal_DECREF(saved);
    return res;
}

// Applies to the current interpreter only. A null recorder returns to normal showing; data must
// stay valid for as long as the recorder is set.
void _TalWarnings_SetRecorder(_TalWarnings_Recorder recorder, void *data) {
    warn_st().recorder = recorder;
    warn_st().recorder_data = data;
}

/* ---- the _warnings module ------------------------------------------------- */

/* The category a warn() call uses: the message's class for a Warning
   instance, else category (UserWarning when None). */
static TalObject *warn_call_category(TalObject *message, TalObject *category) {
    // The result is a borrowed reference, kept alive by the message, by the caller's argument or
    // by the runtime, so warnmod_warn does not release it.
    int is_warning = TalObject_IsInstance(message, TalExc_Warning);
    if (is_warning < 0) {
        return nullptr;
    }
    if (is_warning) {
        return (TalObject *)Tal_TYPE(message);
    }
    if (category == nullptr || category == Tal_None) {
        return TalExc_UserWarning;
    }
    // A category that is not a type is given 0 without calling the subclass test and ends in the
    // same TypeError as an unrelated class.
    int ok = TalType_Check(category) ? TalObject_IsSubclass(category, TalExc_Warning) : 0;
    if (ok < 0) {
        return nullptr;
    }
    if (!ok) {
        TalErr_Format(TalExc_TypeError, "category must be a Warning subclass, not '%s'",
                      Tal_TYPE(category)->tp_name);
        return nullptr;
    }
    return category;
}

static TalObject *warnmod_warn(TalObject *Tal_UNUSED(module), TalObject *args, TalObject *kwargs) {
    static char *keywords[] = {(char *)"message", (char *)"category",           (char *)"stacklevel",
                               (char *)"source",  (char *)"skip_file_prefixes", nullptr};
    TalObject *message, *category = nullptr, *source = nullptr, *skip = nullptr;
    Tal_ssize_t stack_level = 1;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "O|OnO$O:warn", keywords, &message, &category, &stack_level,
                                      &source, &skip)) {
        return nullptr;
    }
    TalObject *cat = warn_call_category(message, category);
    if (cat == nullptr) {
        return nullptr;
    }
    // None and an omitted source are treated alike: warn_show turns null back into None for
    // WarningMessage.
    if (warn_object(cat, message, stack_level, source == Tal_None ? nullptr : source) < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

static TalObject *warnmod_warn_explicit(TalObject *Tal_UNUSED(module), TalObject *args, TalObject *kwargs) {
    static char *keywords[] = {(char *)"message",        (char *)"category", (char *)"filename",
                               (char *)"lineno",         (char *)"module",   (char *)"registry",
                               (char *)"module_globals", (char *)"source",   nullptr};
    TalObject *message, *category, *filename, *module = nullptr, *registry = nullptr, *globals = nullptr;
    TalObject *source = nullptr;
    int lineno;
    if (!TalArg_ParseTupleAndKeywords(args, kwargs, "OOUi|OOOO:warn_explicit", keywords, &message, &category,
                                      &filename, &lineno, &module, &registry, &globals, &source)) {
        return nullptr;
    }
    // A module of None counts as not given, so the name is derived from the filename. A registry
    // of None can pass through because warn_explicit tests for it.
    if (warn_explicit(category, message, filename, lineno, module == Tal_None ? nullptr : module, registry,
                      nullptr, source == Tal_None ? nullptr : source) < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

// Code that edits the filter list in place must call this afterwards. The list is shared and the
// edit itself goes unnoticed here, so registries would keep suppressing warnings that the new
// filters want shown.
static TalObject *warnmod_filters_mutated(TalObject *Tal_UNUSED(module), TalObject *Tal_UNUSED(ignored)) {
    warn_st().filters_version++;
    Tal_RETURN_NONE;
}

static TalMethodDef warnmod_methods[] = {
    {"warn", _TalCFunction_CAST(warnmod_warn), METH_VARARGS | METH_KEYWORDS,
     "warn($module, /, message, category=None, stacklevel=1, source=None, *,\n     skip_file_prefixes=())\n--\n\n"
     "Issue a warning, or maybe ignore it or raise an exception."},
    {"warn_explicit", _TalCFunction_CAST(warnmod_warn_explicit), METH_VARARGS | METH_KEYWORDS,
     "warn_explicit($module, /, message, category, filename, lineno, module=None,\n"
     "              registry=None, module_globals=None, source=None)\n--\n\n"
     "Issue a warning, or maybe ignore it or raise an exception."},
    {"_filters_mutated", _TalCFunction_CAST(warnmod_filters_mutated), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

static int warnmod_exec(TalObject *module) {
    if (warn_init_state() < 0) {
        return -1;
    }
    // The module receives the very list and dict of the state, so changes made in place through it
    // are seen by warn_get_action. Binding a new object to the attribute here has no such effect,
    // as warn_sync_state reads the attributes of `warnings`.
    if (TalModule_AddObjectRef(module, "filters", warn_st().filters) < 0 ||
        TalModule_AddObjectRef(module, "_onceregistry", warn_st().once_registry) < 0 ||
        TalModule_AddObjectRef(module, "_defaultaction", warn_st().default_action) < 0) {
        return -1;
    }
    return 0;
}

/* Each interpreter's instance works on that interpreter's filters. */
static TalModuleDef_Slot warnmod_slots[] = {
    {Tal_mod_exec, (void *)warnmod_exec},
    {Tal_mod_multiple_interpreters, Tal_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

// The state size of 0 fits because the data lives in warn_states, keyed by interpreter, and not in
// the module object.
static TalModuleDef warnmod_def = {
    TalModuleDef_HEAD_INIT,
    "_warnings",
    "_warnings provides basic warning filtering support.\n"
    "It is a helper module to speed up interpreter start-up.",
    0,
    warnmod_methods,
    warnmod_slots,
    nullptr,
    nullptr,
    nullptr,
};

// Hands back the definition and not a finished module: the import machinery creates the module
// from it and then runs warnmod_exec, once for each instance.
extern "C" TalObject *_TalWarnings_InitModule(void) { return TalModuleDef_Init(&warnmod_def); }
