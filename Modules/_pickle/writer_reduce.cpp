/* _pickle: global references and the reduce protocol.

   An object that is not one of the built-in types is written either by
   reference (a module name and a qualified name the reader imports again,
   as an extension code, STACK_GLOBAL, or GLOBAL_TEXT with name translation
   and getattr chains) or by reduction (a callable and its arguments, plus
   optional state, list items, dict items and a state setter). Part of the
   _pickle module (Modules/cmake/_pickle.cmake). */
#include "pickle_internal.h"

#include <cstring>

namespace {

// Stores the low `width` bytes of value in little-endian order, whatever the byte order of the
// host. With value 300 (0x012C) and width 2 it writes 0x2C, then 0x01. Higher bytes are dropped
// silently, so the caller must choose a width that fits.
void pk_store_le(char *out, uint64_t value, int width) {
    for (int i = 0; i < width; i++) {
        out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

/* Replaces the pending exception by one of class `type` with the text,
   chained to the original. The text's %S/%R arguments may name the
   original exception, passed as the last argument. */
void pk_raise_chained(TalObject *type, const char *format, TalObject *a, TalObject *b, TalObject *c) {
    TalObject *cause = TalErr_GetRaisedException();
    // Setting the exception again gives the reference in `cause` back to the error state. The
    // second reference keeps the original alive as a format argument while the new exception
    // replaces it.
    TalObject *held = Tal_XNewRef(cause);
    TalErr_SetRaisedException(cause);
    // The original takes the first free argument slot. With only `a` given it becomes `b`, which
    // serves "Can't pickle %R: %S"; with all three given it is left out of the text and is only
    // the chained cause.
    if (b == nullptr) {
        b = held;
    } else if (c == nullptr) {
        c = held;
    }
    _TalErr_FormatFromCause(type, format, a, b, c);
    Tal_XDECREF(held);
}

/* The parts of a dotted name as a list of str; "<locals>" is refused. */
TalObject *pk_dotted_path(PickleState *st, TalObject *obj, TalObject *name) {
    TalObject *dot = TalUnicode_FromString(".");
    if (dot == nullptr) {
        return nullptr;
    }
    TalObject *parts = TalUnicode_Split(name, dot, -1);
    Tal_DECREF(dot);
    if (parts == nullptr) {
        return nullptr;
    }
    for (Tal_ssize_t i = 0; i < TalList_GET_SIZE(parts); i++) {
        // "f.<locals>.g" splits into "f", "<locals>" and "g" and is refused at the second part,
        // because a function's local names cannot be reached by attribute lookup from the module.
        // A name without dots yields a list of one part.
        if (TalUnicode_EqualToUTF8(TalList_GET_ITEM(parts, i), "<locals>")) {
            TalErr_Format(st->PicklingError, "Can't pickle local object %R", obj);
            Tal_DECREF(parts);
            return nullptr;
        }
    }
    return parts;
}

/* Follows the path from the module. Missing attributes: with `optional`,
   returns NULL without an exception; otherwise AttributeError stays. */
TalObject *pk_follow_path(TalObject *module, TalObject *path, bool optional) {
    // `current` is an owned reference at every step, so each exit either releases it or hands it
    // to the caller. An empty path would return the module itself.
    TalObject *current = Tal_NewRef(module);
    for (Tal_ssize_t i = 0; i < TalList_GET_SIZE(path); i++) {
        TalObject *next = nullptr;
        // The optional lookup turns a missing attribute into a null `next` with no exception set,
        // while other errors stay pending. A caller that gets NULL in this mode must therefore ask
        // TalErr_Occurred which case it was.
        if (optional) {
            if (TalObject_GetOptionalAttr(current, TalList_GET_ITEM(path, i), &next) < 0) {
                Tal_DECREF(current);
                return nullptr;
            }
        } else {
            next = TalObject_GetAttr(current, TalList_GET_ITEM(path, i));
        }
        Tal_DECREF(current);
        if (next == nullptr) {
            return nullptr;
        }
        current = next;
    }
    return current;
}

/* Imports module_name and checks that the path leads to obj. */
int pk_check_global(PickleState *st, TalObject *obj, TalObject *module_name, TalObject *global_name,
                    TalObject *path) {
    TalObject *module = TalImport_Import(module_name);
    if (module == nullptr) {
        // Only these two classes are turned into PicklingError. Any other exception raised while
        // the module is imported, such as KeyboardInterrupt, reaches the caller unchanged.
        if (TalErr_ExceptionMatches(TalExc_ImportError) || TalErr_ExceptionMatches(TalExc_ValueError)) {
            pk_raise_chained(st->PicklingError, "Can't pickle %R: %S", obj, nullptr, nullptr);
        }
        return -1;
    }
    TalObject *found = pk_follow_path(module, path, false);
    Tal_DECREF(module);
    if (found == nullptr) {
        if (TalErr_ExceptionMatches(TalExc_AttributeError)) {
            pk_raise_chained(st->PicklingError, "Can't pickle %R: it's not found as %S.%S", obj, module_name,
                             global_name);
        }
        return -1;
    }
    Tal_DECREF(found);
    // The test is identity, not equality, since the reader will get whatever the name leads to. If
    // a class was defined again under the same name, pickling the earlier class object fails here.
    // Only the address is compared, so the reference can be dropped first.
    if (found != obj) {
        TalErr_Format(st->PicklingError, "Can't pickle %R: it's not the same object as %S.%S", obj, module_name,
                      global_name);
        return -1;
    }
    return 0;
}

/* 1 when `module` (named name) holds obj under path, 0 when not, -1. */
int pk_module_holds(TalObject *name, TalObject *module, TalObject *obj, TalObject *path) {
    // sys.modules may hold None as a value to block the import of a name, so there is no module to
    // search in such an entry.
    if (module == Tal_None) {
        return 0;
    }
    // "__main__" is passed over so that a match in another module wins. pk_write_global_reference
    // falls back to "__main__" by itself when the search finds no module.
    if (TalUnicode_Check(name) && TalUnicode_EqualToUTF8(name, "__main__")) {
        return 0;
    }
    TalObject *found = pk_follow_path(module, path, true);
    // NULL means either a missing attribute, which lets the search go on, or a real error, which
    // ends it.
    if (found == nullptr) {
        return TalErr_Occurred() ? -1 : 0;
    }
    Tal_DECREF(found);
    return found == obj ? 1 : 0;
}

/* The name of the loaded module that holds obj, or NULL: searched in
   sys.modules. *out stays NULL when no module matches. */
int pk_which_module(TalObject *obj, TalObject *path, TalObject **out) {
    *out = nullptr;
    TalObject *modules = TalSys_GetObject("modules");
    if (modules == nullptr) {
        TalErr_SetString(TalExc_RuntimeError, "unable to get sys.modules");
        return -1;
    }
    if (TalDict_CheckExact(modules)) {
        Tal_ssize_t pos = 0;
        TalObject *name;
        TalObject *module;
        while (TalDict_Next(modules, &pos, &name, &module)) {
            // TalDict_Next lends its references, and the attribute lookups in pk_module_holds can
            // run Python code that drops the entries. Both are owned for the length of the call;
            // on a match the reference to name passes to the caller through *out.
            Tal_INCREF(name);
            Tal_INCREF(module);
            int rc = pk_module_holds(name, module, obj, path);
            Tal_DECREF(module);
            if (rc != 0) {
                if (rc > 0) {
                    *out = name;
                    return 0;
                }
                Tal_DECREF(name);
                return -1;
            }
            Tal_DECREF(name);
        }
        return 0;
    }
    // A replaced sys.modules that is not an exact dict is read through the general iterator and
    // item protocols, so overridden methods take effect. A failed item lookup counts as an error
    // and stops the search.
    TalObject *iter = TalObject_GetIter(modules);
    if (iter == nullptr) {
        return -1;
    }
    TalObject *name;
    while ((name = TalIter_Next(iter)) != nullptr) {
        TalObject *module = TalObject_GetItem(modules, name);
        int rc = module != nullptr ? pk_module_holds(name, module, obj, path) : -1;
        Tal_XDECREF(module);
        if (rc != 0) {
            Tal_DECREF(iter);
            if (rc > 0) {
                *out = name;
                return 0;
            }
            Tal_DECREF(name);
            return -1;
        }
        Tal_DECREF(name);
    }
    Tal_DECREF(iter);
    // TalIter_Next returns NULL both at the end and on failure, so the pending exception tells "no
    // module found" from an error.
    return TalErr_Occurred() ? -1 : 0;
}

/* Translates (module, name) to the older dialect's names in place. */
int pk_reverse_translate(PickleState *st, TalObject **module_name, TalObject **global_name) {
    TalObject *key = TalTuple_Pack(2, *module_name, *global_name);
    if (key == nullptr) {
        return -1;
    }
    // The (module, name) pair is looked up first because it is the more specific mapping and can
    // change both names. The table that maps modules alone is consulted only when the pair has no
    // entry.
    TalObject *item = nullptr;
    int rc = TalDict_GetItemRef(st->reverse_name_mapping, key, &item);
    Tal_DECREF(key);
    if (rc < 0) {
        return -1;
    }
    if (item != nullptr) {
        // The mapping tables can be changed from Python, so the shape and the item types are
        // checked before the unchecked tuple macros read them. A failure here leaves both names as
        // they were.
        if (!TalTuple_CheckExact(item) || TalTuple_GET_SIZE(item) != 2) {
            TalErr_Format(TalExc_RuntimeError,
                          "_compat_pickle.REVERSE_NAME_MAPPING values should be 2-tuples, not %.200s",
                          Tal_TYPE(item)->tp_name);
            Tal_DECREF(item);
            return -1;
        }
        TalObject *m = TalTuple_GET_ITEM(item, 0);
        TalObject *n = TalTuple_GET_ITEM(item, 1);
        if (!TalUnicode_Check(m) || !TalUnicode_Check(n)) {
            TalErr_Format(
                TalExc_RuntimeError,
                "_compat_pickle.REVERSE_NAME_MAPPING values should be pairs of str, not (%.200s, %.200s)",
                Tal_TYPE(m)->tp_name, Tal_TYPE(n)->tp_name);
            Tal_DECREF(item);
            return -1;
        }
        // Both parts are borrowed from item, so new references are taken before item is released.
        Tal_SETREF(*module_name, Tal_NewRef(m));
        Tal_SETREF(*global_name, Tal_NewRef(n));
        Tal_DECREF(item);
        return 0;
    }
    if (TalDict_GetItemRef(st->reverse_import_mapping, *module_name, &item) < 0) {
        return -1;
    }
    if (item != nullptr) {
        if (!TalUnicode_Check(item)) {
            TalErr_Format(TalExc_RuntimeError,
                          "_compat_pickle.REVERSE_IMPORT_MAPPING values should be strings, not %.200s",
                          Tal_TYPE(item)->tp_name);
            Tal_DECREF(item);
            return -1;
        }
        // The reference held by item moves into *module_name, which is why no release follows. The
        // global name stays unchanged on this route.
        Tal_SETREF(*module_name, item);
    }
    return 0;
}

/* Writes an identifier line of GLOBAL_TEXT in the protocol's encoding. */
int pk_write_identifier(PickleState *st, PicklerObject *p, TalObject *name, const char *what) {
    // Below protocol 3 the line must be ASCII, so an identifier such as "café" fails there but is
    // written as UTF-8 from protocol 3 on. UTF-8 can fail too, for instance on a lone surrogate.
    TalObject *encoded = p->protocol >= 3 ? TalUnicode_AsUTF8String(name) : TalUnicode_AsASCIIString(name);
    if (encoded == nullptr) {
        if (TalErr_ExceptionMatches(TalExc_UnicodeEncodeError)) {
            TalObject *cause = TalErr_GetRaisedException();
            TalErr_SetRaisedException(cause);
            if (strcmp(what, "module") == 0) {
                _TalErr_FormatFromCause(st->PicklingError,
                                        "can't pickle module identifier %R using pickle protocol %i", name,
                                        p->protocol);
            } else {
                _TalErr_FormatFromCause(st->PicklingError,
                                        "can't pickle global identifier %R using pickle protocol %i", name,
                                        p->protocol);
            }
        }
        return -1;
    }
    // The newline ends the identifier, as GLOBAL_TEXT carries no length for it. Both writes must
    // succeed, or the line is reported as failed.
    int rc = (pk_write_output(p, TalBytes_AS_STRING(encoded), TalBytes_GET_SIZE(encoded)) < 0 ||
              pk_write_output(p, "\n", 1) < 0)
                 ? -1
                 : 0;
    Tal_DECREF(encoded);
    return rc;
}

/* Writes obj as an extension code when the registry has one: 1 written,
   0 not registered, -1 failure. */
int pk_write_extension(PickleState *st, PicklerObject *p, TalObject *module_name, TalObject *global_name) {
    TalObject *key = TalTuple_Pack(2, module_name, global_name);
    if (key == nullptr) {
        return -1;
    }
    TalObject *code_obj = nullptr;
    int rc = TalDict_GetItemRef(st->extension_registry, key, &code_obj);
    Tal_DECREF(key);
    // Zero means the pair is not registered and lets the caller go on to a by-name form; a
    // negative value is an error with its exception set.
    if (rc <= 0) {
        return rc;
    }
    long code = TalLong_AsLong(code_obj);
    Tal_DECREF(code_obj);
    // TalLong_AsLong returns -1 when the conversion fails, so this test catches that case as well
    // as codes out of range. The inner check keeps the conversion's own exception instead of
    // covering it with the range message.
    if (code <= 0 || code > 0x7fffffffL) {
        if (!TalErr_Occurred()) {
            TalErr_Format(TalExc_RuntimeError, "extension code %ld is out of range", code);
        }
        return -1;
    }
    char buf[5];
    Tal_ssize_t len;
    // The shortest opcode that holds the code is used: 255 takes two bytes in all, 256 takes three
    // and 65536 takes five. Code 300 is written as OP_EXT_U2, 0x2C, 0x01.
    if (code <= 0xFF) {
        buf[0] = static_cast<char>(OP_EXT_U1);
        buf[1] = static_cast<char>(code);
        len = 2;
    } else if (code <= 0xFFFF) {
        buf[0] = static_cast<char>(OP_EXT_U2);
        pk_store_le(buf + 1, static_cast<uint64_t>(code), 2);
        len = 3;
    } else {
        buf[0] = static_cast<char>(OP_EXT_I4);
        pk_store_le(buf + 1, static_cast<uint64_t>(code), 4);
        len = 5;
    }
    return pk_write_output(p, buf, len) < 0 ? -1 : 1;
}

// Writes a global by name for protocols below 4. A dotted name becomes nested getattr calls: for
// "A.B.C" the stream holds getattr twice, the global A, then "B", a pair and a call, then "C", a
// pair and a call. The first call leaves A.B on the stack as the first argument of the second. A
// name with one part skips both loops and is written as a plain global.
int pk_write_global_text(PickleState *st, PicklerObject *p, TalObject *obj, TalObject *module_name,
                         TalObject *global_name, TalObject *path) {
    Tal_ssize_t parts = TalList_GET_SIZE(path);
    // Only the outermost name goes on the GLOBAL_TEXT line; the other parts are applied later.
    // Owned copies are needed because pk_reverse_translate replaces both variables, while the
    // caller's names must stay as they are.
    TalObject *first = Tal_NewRef(parts > 1 ? TalList_GET_ITEM(path, 0) : global_name);
    TalObject *module = Tal_NewRef(module_name);
    int rc = -1;
    do {
        bool failed = false;
        for (Tal_ssize_t i = 1; i < parts && !failed; i++) {
            // The callables go out before the global because a call expects its function below its
            // argument tuple. Protocols 0 and 1 have no opcode for a pair, so a mark is placed
            // after each getattr for the later OP_TUPLE_MARKED to close. Marks pair up from the
            // inside out, which fits the nesting of the calls.
            failed = pk_save_object(st, p, st->getattr, 0) < 0 || (p->protocol < 2 && pk_write_op(p, OP_MARK) < 0);
        }
        if (failed || pk_write_op(p, OP_GLOBAL_TEXT) < 0) {
            break;
        }
        // Only protocols 0 to 2 can be read by the older dialect, so later ones keep the current
        // names. For a dotted path the lookup uses the outermost name, not the full one.
        if (p->fix_imports && p->protocol < 3 && pk_reverse_translate(st, &module, &first) < 0) {
            break;
        }
        if (pk_write_identifier(st, p, module, "module") < 0 || pk_write_identifier(st, p, first, "global") < 0) {
            break;
        }
        // Parts are applied from left to right. Each round pairs the object on top of the stack
        // with the next attribute name and calls the innermost getattr still waiting.
        for (Tal_ssize_t i = 1; i < parts && !failed; i++) {
            failed = pk_save_object(st, p, TalList_GET_ITEM(path, i), 0) < 0 ||
                     pk_write_op(p, p->protocol < 2 ? OP_TUPLE_MARKED : OP_TUPLE_OF2) < 0 ||
                     pk_write_op(p, OP_APPLY) < 0;
        }
        if (failed) {
            break;
        }
        // Memoizing waits until the whole chain is written, since only then is obj itself, and not
        // one of its outer parts, on top of the stack.
        rc = pk_memoize_object(st, p, obj);
    } while (false);
    Tal_DECREF(first);
    Tal_DECREF(module);
    return rc;
}

// Writes the type of a singleton as the call type(singleton), built as a reduce value whose
// callable is `type` and whose arguments are a tuple of one. The format "O(O)" makes that inner
// tuple, which pk_save_reduce requires as its second item.
int pk_save_singleton_type(PickleState *st, PicklerObject *p, TalObject *obj, TalObject *singleton) {
    TalObject *value = Tal_BuildValue("O(O)", reinterpret_cast<TalObject *>(&TalType_Type), singleton);
    if (value == nullptr) {
        return -1;
    }
    int rc = pk_save_reduce(st, p, value, obj);
    Tal_DECREF(value);
    return rc;
}

/* Saves item with a "when serializing" note on failure. */
int pk_save_noted(PickleState *st, PicklerObject *p, TalObject *item, TalObject *obj, const char *what) {
    if (pk_save_object(st, p, item, 0) < 0) {
        PK_NOTE("when serializing %T %s", obj, what);
        return -1;
    }
    return 0;
}

// Accepts a null or non-string name and answers false, so a callable without a usable __name__
// simply counts as an ordinary one.
bool pk_name_is(TalObject *name, const char *text) {
    return name != nullptr && TalUnicode_Check(name) && TalUnicode_EqualToUTF8(name, text);
}

// Writes an object made by cls.__new__(cls, *args, **kwargs). Protocol 4 and later save the three
// parts and one opcode. Older protocols cannot express keyword arguments, so they save a partial
// object that already holds everything and call it with an empty tuple.
int pk_save_newobj_ex(PickleState *st, PicklerObject *p, TalObject *argtup, TalObject *obj) {
    Tal_ssize_t n = TalTuple_GET_SIZE(argtup);
    if (n != 3) {
        TalErr_Format(st->PicklingError, "__newobj_ex__ expected 3 arguments, got %zd", n);
        return -1;
    }
    TalObject *cls = TalTuple_GET_ITEM(argtup, 0);
    TalObject *args = TalTuple_GET_ITEM(argtup, 1);
    TalObject *kwargs = TalTuple_GET_ITEM(argtup, 2);
    if (!TalType_Check(cls)) {
        TalErr_Format(st->PicklingError, "first argument to __newobj_ex__() must be a class, not %T", cls);
        return -1;
    }
    if (!TalTuple_Check(args)) {
        TalErr_Format(st->PicklingError, "second argument to __newobj_ex__() must be a tuple, not %T", args);
        return -1;
    }
    if (!TalDict_Check(kwargs)) {
        TalErr_Format(st->PicklingError, "third argument to __newobj_ex__() must be a dict, not %T", kwargs);
        return -1;
    }
    if (p->protocol >= 4) {
        if (pk_save_noted(st, p, cls, obj, "class") < 0 ||
            pk_save_noted(st, p, args, obj, "__new__ arguments") < 0 ||
            pk_save_noted(st, p, kwargs, obj, "__new__ arguments") < 0) {
            return -1;
        }
        return pk_write_op(p, OP_NEWOBJ_EX);
    }
    Tal_ssize_t nargs = TalTuple_GET_SIZE(args);
    // The two extra slots are for cls.__new__, which partial will call, and cls, its explicit
    // first argument. With args (1, 2) the tuple becomes (cls.__new__, cls, 1, 2), and kwargs goes
    // to partial as keywords.
    TalObject *partial_args = TalTuple_New(nargs + 2);
    if (partial_args == nullptr) {
        return -1;
    }
    TalObject *cls_new = TalObject_GetAttrString(cls, "__new__");
    if (cls_new == nullptr) {
        Tal_DECREF(partial_args);
        return -1;
    }
    // TalTuple_SET_ITEM takes over the reference, so cls_new is not released separately, while the
    // borrowed cls and arguments need new references. The slots are still null if the lookup of
    // __new__ fails, which tuple deallocation allows.
    TalTuple_SET_ITEM(partial_args, 0, cls_new);
    TalTuple_SET_ITEM(partial_args, 1, Tal_NewRef(cls));
    for (Tal_ssize_t i = 0; i < nargs; i++) {
        TalTuple_SET_ITEM(partial_args, i + 2, Tal_NewRef(TalTuple_GET_ITEM(args, i)));
    }
    TalObject *callable = TalObject_Call(st->partial, partial_args, kwargs);
    Tal_DECREF(partial_args);
    if (callable == nullptr) {
        return -1;
    }
    TalObject *empty = TalTuple_New(0);
    int rc = -1;
    if (empty != nullptr && pk_save_noted(st, p, callable, obj, "reconstructor") == 0 &&
        pk_save_object(st, p, empty, 0) == 0) {
        rc = pk_write_op(p, OP_APPLY);
    }
    Tal_XDECREF(empty);
    Tal_DECREF(callable);
    return rc;
}

// Writes cls and the remaining arguments, followed by OP_NEWOBJ. For argtup (C, 1, 2) the stream
// holds C, the tuple (1, 2) and the opcode. With C alone the arguments are an empty tuple, which
// is still written because the opcode takes both.
int pk_save_newobj(PickleState *st, PicklerObject *p, TalObject *argtup, TalObject *obj) {
    Tal_ssize_t n = TalTuple_GET_SIZE(argtup);
    if (n < 1) {
        TalErr_Format(st->PicklingError, "__newobj__ expected at least 1 argument, got %zd", n);
        return -1;
    }
    TalObject *cls = TalTuple_GET_ITEM(argtup, 0);
    if (!TalType_Check(cls)) {
        TalErr_Format(st->PicklingError, "first argument to __newobj__() must be a class, not %T", cls);
        return -1;
    }
    // The class to be written must be the one obj reports, or the reader would build an instance
    // of another class. __class__ is asked first because an object can override it; the real type
    // serves only when the attribute is missing.
    TalObject *obj_class = nullptr;
    if (TalObject_GetOptionalAttrString(obj, "__class__", &obj_class) < 0) {
        return -1;
    }
    if (obj_class == nullptr) {
        obj_class = Tal_NewRef(reinterpret_cast<TalObject *>(Tal_TYPE(obj)));
    }
    if (obj_class != cls) {
        TalErr_Format(st->PicklingError, "first argument to __newobj__() must be %R, not %R", obj_class, cls);
        Tal_DECREF(obj_class);
        return -1;
    }
    Tal_DECREF(obj_class);
    if (pk_save_noted(st, p, cls, obj, "class") < 0) {
        return -1;
    }
    TalObject *newargs = TalTuple_GetSlice(argtup, 1, n);
    if (newargs == nullptr) {
        return -1;
    }
    int rc = pk_save_noted(st, p, newargs, obj, "__new__ arguments");
    Tal_DECREF(newargs);
    if (rc < 0) {
        return -1;
    }
    return pk_write_op(p, OP_NEWOBJ);
}

}  // namespace

// Writes obj by name, using the name given or else __qualname__, then __name__. The name is
// resolved and obj checked to be reachable under it before any output is written, so a name that
// fails the check leaves no partial opcodes. The forms are then tried in order: extension code,
// STACK_GLOBAL, GLOBAL_TEXT.
int pk_write_global_reference(PickleState *st, PicklerObject *p, TalObject *obj, TalObject *name) {
    TalObject *global_name = nullptr;
    if (name != nullptr) {
        global_name = Tal_NewRef(name);
    } else {
        if (TalObject_GetOptionalAttrString(obj, "__qualname__", &global_name) < 0) {
            return -1;
        }
        if (global_name == nullptr) {
            global_name = TalObject_GetAttrString(obj, "__name__");
            if (global_name == nullptr) {
                return -1;
            }
        }
    }
    TalObject *path = nullptr;
    TalObject *module_name = nullptr;
    int rc = -1;
    do {
        path = pk_dotted_path(st, obj, global_name);
        if (path == nullptr) {
            break;
        }
        if (TalObject_GetOptionalAttrString(obj, "__module__", &module_name) < 0) {
            break;
        }
        // Without a usable __module__, the loaded modules are searched. A match from that search
        // has already been compared with obj and needs no second check, whereas the "__main__"
        // fallback is only a guess and goes through pk_check_global.
        if (module_name == nullptr || module_name == Tal_None) {
            // __module__ may be None, and pk_which_module overwrites its output without releasing
            // it, so the old reference must go first.
            Tal_CLEAR(module_name);
            if (pk_which_module(obj, path, &module_name) < 0) {
                break;
            }
            if (module_name == nullptr) {
                module_name = TalUnicode_FromString("__main__");
                if (module_name == nullptr || pk_check_global(st, obj, module_name, global_name, path) < 0) {
                    break;
                }
            }
        } else if (pk_check_global(st, obj, module_name, global_name, path) < 0) {
            break;
        }
        if (p->protocol >= 2) {
            int ext = pk_write_extension(st, p, module_name, global_name);
            // A result of 1 means the code is written and the work is done; it becomes 0 for this
            // function's callers, who expect 0 or -1. An extension code is not memoized here, so
            // each reference to obj that gets this far writes the code again.
            if (ext != 0) {
                rc = ext < 0 ? -1 : 0;
                break;
            }
        }
        if (p->protocol >= 4) {
            // The opcode takes the module name and the global name from the stack, so they must be
            // saved in this order. The full dotted name is saved as one string, with no getattr
            // chain.
            if (pk_save_object(st, p, module_name, 0) < 0 || pk_save_object(st, p, global_name, 0) < 0 ||
                pk_write_op(p, OP_STACK_GLOBAL) < 0) {
                break;
            }
            rc = pk_memoize_object(st, p, obj);
            break;
        }
        rc = pk_write_global_text(st, p, obj, module_name, global_name, path);
    } while (false);
    Tal_XDECREF(module_name);
    Tal_XDECREF(path);
    Tal_DECREF(global_name);
    return rc;
}

// Writes the steps that rebuild obj from a reduce tuple, which the caller must have checked to be
// a tuple. The order is construction, memo entry, list items, dict items, state. All items are
// checked before the first write, and an optional item that is None counts as absent.
int pk_save_reduce(PickleState *st, PicklerObject *p, TalObject *value, TalObject *obj) {
    Tal_ssize_t size = TalTuple_GET_SIZE(value);
    if (size < 2 || size > 6) {
        TalErr_SetString(st->PicklingError, "tuple returned by __reduce__ must contain 2 through 6 elements");
        return -1;
    }
    TalObject *callable = TalTuple_GET_ITEM(value, 0);
    TalObject *argtup = TalTuple_GET_ITEM(value, 1);
    TalObject *state = size > 2 ? TalTuple_GET_ITEM(value, 2) : nullptr;
    TalObject *listitems = size > 3 ? TalTuple_GET_ITEM(value, 3) : nullptr;
    TalObject *dictitems = size > 4 ? TalTuple_GET_ITEM(value, 4) : nullptr;
    TalObject *state_setter = size > 5 ? TalTuple_GET_ITEM(value, 5) : nullptr;
    if (!TalCallable_Check(callable)) {
        TalErr_Format(st->PicklingError, "first item of the tuple returned by __reduce__ must be callable, not %T",
                      callable);
        return -1;
    }
    if (!TalTuple_Check(argtup)) {
        TalErr_Format(st->PicklingError, "second item of the tuple returned by __reduce__ must be a tuple, not %T",
                      argtup);
        return -1;
    }
    if (state == Tal_None) {
        state = nullptr;
    }
    if (listitems == Tal_None) {
        listitems = nullptr;
    } else if (listitems != nullptr && !TalIter_Check(listitems)) {
        TalErr_Format(st->PicklingError,
                      "fourth item of the tuple returned by __reduce__ must be an iterator, not %T", listitems);
        return -1;
    }
    if (dictitems == Tal_None) {
        dictitems = nullptr;
    } else if (dictitems != nullptr && !TalIter_Check(dictitems)) {
        TalErr_Format(st->PicklingError,
                      "fifth item of the tuple returned by __reduce__ must be an iterator, not %T", dictitems);
        return -1;
    }
    if (state_setter == Tal_None) {
        state_setter = nullptr;
    } else if (state_setter != nullptr && !TalCallable_Check(state_setter)) {
        TalErr_Format(st->PicklingError, "sixth item of the tuple returned by __reduce__ must be callable, not %T",
                      state_setter);
        return -1;
    }
    int form = 0; /* 0 call, 1 __newobj__, 2 __newobj_ex__ */
    // The two special names are recognised by __name__ alone, and only from protocol 2 on. Below
    // that, such a callable is saved and called like any other.
    if (p->protocol >= 2) {
        TalObject *name = nullptr;
        if (TalObject_GetOptionalAttrString(callable, "__name__", &name) < 0) {
            return -1;
        }
        if (pk_name_is(name, "__newobj_ex__")) {
            form = 2;
        } else if (pk_name_is(name, "__newobj__")) {
            form = 1;
        }
        Tal_XDECREF(name);
    }
    if (form == 2) {
        if (pk_save_newobj_ex(st, p, argtup, obj) < 0) {
            return -1;
        }
    } else if (form == 1) {
        if (pk_save_newobj(st, p, argtup, obj) < 0) {
            return -1;
        }
    } else {
        if (pk_save_noted(st, p, callable, obj, "reconstructor") < 0 ||
            pk_save_noted(st, p, argtup, obj, "reconstructor arguments") < 0 || pk_write_op(p, OP_APPLY) < 0) {
            return -1;
        }
    }
    // Saving the arguments can reach obj again, as with a tuple-like object that contains itself
    // through a list. The inner save has then finished and memoized obj, so the copy just built is
    // discarded and the memoized one fetched. Returning here also avoids writing items and state a
    // second time.
    if (memo_table_get(p->memo_table, obj) != nullptr) {
        if (pk_write_op(p, OP_DISCARD) < 0) {
            return -1;
        }
        return pk_emit_memo_fetch(st, p, obj);
    }
    // The memo entry must exist before items and state are saved. An object whose state refers
    // back to it then finds itself in the memo; without the entry the save would recurse without
    // end.
    if (pk_memoize_object(st, p, obj) < 0) {
        return -1;
    }
    if (listitems != nullptr && pk_write_list_items(st, p, listitems, obj) < 0) {
        return -1;
    }
    if (dictitems != nullptr && pk_write_dict_items(st, p, dictitems, obj) < 0) {
        return -1;
    }
    if (state != nullptr) {
        if (state_setter != nullptr) {
            // A setter is called as state_setter(obj, state). Saving obj here yields a memo fetch,
            // as it was memoized above. The setter's result is of no use, so OP_DISCARD drops it
            // and leaves obj on top of the stack, as the plain OP_SET_STATE route does.
            if (pk_save_noted(st, p, state_setter, obj, "state setter") < 0 || pk_save_object(st, p, obj, 0) < 0 ||
                pk_save_noted(st, p, state, obj, "state") < 0 || pk_write_op(p, OP_TUPLE_OF2) < 0 ||
                pk_write_op(p, OP_APPLY) < 0 || pk_write_op(p, OP_DISCARD) < 0) {
                return -1;
            }
        } else if (pk_save_noted(st, p, state, obj, "state") < 0 || pk_write_op(p, OP_SET_STATE) < 0) {
            return -1;
        }
    }
    return 0;
}

// Finds how to write obj by asking, in order, the pickler's reducer hook, the rules for classes
// and functions, the dispatch table, and the object's own __reduce_ex__ or __reduce__. Each source
// that yields a value ends the search; a string is then a global name and a tuple is a reduction.
int pk_reduce_object(PickleState *st, PicklerObject *p, TalObject *obj) {
    TalTypeObject *type = Tal_TYPE(obj);
    TalObject *value = nullptr;
    if (p->reducer_hook != nullptr) {
        value = TalObject_CallOneArg(p->reducer_hook, obj);
        if (value == nullptr) {
            return -1;
        }
        // NotImplemented means that the hook declines this object. The value is cleared so that
        // the normal search below runs as if there were no hook.
        if (value == Tal_NotImplemented) {
            Tal_CLEAR(value);
        }
    }
    if (value == nullptr) {
        if (type == &TalType_Type) {
            // The types of None, Ellipsis and NotImplemented cannot be imported from the module
            // they name, so a reference by name would fail the check in pk_check_global. They are
            // rebuilt from their singleton instead.
            if (obj == reinterpret_cast<TalObject *>(Tal_TYPE(Tal_None))) {
                return pk_save_singleton_type(st, p, obj, Tal_None);
            }
            if (obj == reinterpret_cast<TalObject *>(Tal_TYPE(Tal_Ellipsis))) {
                return pk_save_singleton_type(st, p, obj, Tal_Ellipsis);
            }
            if (obj == reinterpret_cast<TalObject *>(Tal_TYPE(Tal_NotImplemented))) {
                return pk_save_singleton_type(st, p, obj, Tal_NotImplemented);
            }
            return pk_write_global_reference(st, p, obj, nullptr);
        }
        if (type == &TalFunction_Type) {
            return pk_write_global_reference(st, p, obj, nullptr);
        }
        TalObject *reducer = nullptr;
        // A dispatch table set on the pickler replaces the module-wide one; the two are not
        // merged. The lookup uses the exact type, so an entry for a base class does not cover its
        // subclasses. Classes with a custom metaclass are looked up here before they are written
        // by name.
        int found =
            p->dispatch_table != nullptr
                ? TalMapping_GetOptionalItem(p->dispatch_table, reinterpret_cast<TalObject *>(type), &reducer)
                : TalDict_GetItemRef(st->dispatch_table, reinterpret_cast<TalObject *>(type), &reducer);
        if (found < 0) {
            return -1;
        }
        if (reducer != nullptr) {
            value = TalObject_CallOneArg(reducer, obj);
            Tal_DECREF(reducer);
        } else if (TalType_IsSubtype(type, &TalType_Type)) {
            return pk_write_global_reference(st, p, obj, nullptr);
        } else {
            TalObject *method = nullptr;
            // __reduce_ex__ is preferred because it receives the protocol number and can fit its
            // answer to it. __reduce__ is tried only when that attribute is missing, not when
            // calling it fails.
            if (TalObject_GetOptionalAttrString(obj, "__reduce_ex__", &method) < 0) {
                return -1;
            }
            if (method != nullptr) {
                TalObject *proto = TalLong_FromLong(p->protocol);
                value = proto != nullptr ? TalObject_CallOneArg(method, proto) : nullptr;
                Tal_XDECREF(proto);
            } else {
                if (TalObject_GetOptionalAttrString(obj, "__reduce__", &method) < 0) {
                    return -1;
                }
                if (method == nullptr) {
                    TalErr_Format(st->PicklingError, "Can't pickle %T object", obj);
                    return -1;
                }
                value = TalObject_CallNoArgs(method);
            }
            Tal_DECREF(method);
        }
        if (value == nullptr) {
            return -1;
        }
    }
    int rc;
    // A string is the global name of obj itself, so a module-level singleton can return "NAME"
    // from __reduce__ and be written by reference. The name is still checked to lead back to this
    // very object.
    if (TalUnicode_Check(value)) {
        rc = pk_write_global_reference(st, p, obj, value);
    } else if (TalTuple_Check(value)) {
        rc = pk_save_reduce(st, p, value, obj);
        if (rc < 0) {
            PK_NOTE("when serializing %T object", obj);
        }
    } else {
        TalErr_Format(st->PicklingError, "__reduce__ must return a string or tuple, not %T", value);
        PK_NOTE("when serializing %T object", obj);
        rc = -1;
    }
    Tal_DECREF(value);
    return rc;
}
