/* _pickle: the unpickler handlers that reach outside the stream.

   Globals are resolved through the unpickler's find_class method (so a
   subclass can restrict or redirect them), which raises the audit event
   "pickle.find_class" and translates the older dialect's names. The
   handlers here build instances (without running __init__ where the
   stream asks for a bare instance), call callables, apply state, resolve
   extension codes and hand persistent ids to the persistent loader. Part of
   the _pickle module (Modules/cmake/_pickle.cmake). */
#include "pickle_internal.h"

#include <cstring>

namespace {

// Little-endian read: the loop starts at the highest byte and shifts earlier ones up. For the
// bytes 0x34 0x12 with width 2, value goes 0x12, then 0x1234. The result is unsigned, so a caller
// with a signed field must convert it. A width above 8 would shift the high bytes out.
uint64_t up_le(const char *p, int width) {
    uint64_t value = 0;
    for (int i = width - 1; i >= 0; i--) {
        // The cast stops a plain char of 0x80 or more from being sign-extended, which would set
        // the upper bits of value.
        value = (value << 8) | static_cast<unsigned char>(p[i]);
    }
    return value;
}

// Takes over the reference to obj. A null obj means the step that made it failed with its
// exception set, so handlers can pass a call result straight in and return what this returns.
int up_push(PickleState *st, UnpicklerObject *u, TalObject *obj) {
    if (obj == nullptr) {
        return -1;
    }
    return pdata_push(st, u->stack, obj);
}

// Looks find_class up as an attribute of the unpickler instead of calling up_find_class directly,
// so an override in a subclass takes effect. Gives a new reference, or null with an exception set.
TalObject *up_call_find_class(UnpicklerObject *u, TalObject *module_name, TalObject *global_name) {
    return TalObject_CallMethod(reinterpret_cast<TalObject *>(u), "find_class", "OO", module_name, global_name);
}

/* Translates (module, name) of the older dialect in place. */
int up_translate_names(PickleState *st, TalObject **module_name, TalObject **global_name) {
    // The exact (module, name) pair is tried first, since it can change both parts. The
    // module-only mapping is a fallback, reached when the pair has no entry. With neither entry,
    // both names stay as they were and the result is still 0.
    TalObject *key = TalTuple_Pack(2, *module_name, *global_name);
    if (key == nullptr) {
        return -1;
    }
    TalObject *item = nullptr;
    int rc = TalDict_GetItemRef(st->name_mapping, key, &item);
    Tal_DECREF(key);
    if (rc < 0) {
        return -1;
    }
    if (item != nullptr) {
        // The mapping tables are ordinary mutable dicts of another module, checked at import to be
        // dicts but not for their contents, so the shape of a value is verified before the
        // unchecked tuple macros are used on it.
        if (!TalTuple_Check(item) || TalTuple_GET_SIZE(item) != 2) {
            TalErr_Format(TalExc_RuntimeError, "_compat_pickle.NAME_MAPPING values should be 2-tuples, not %.200s",
                          Tal_TYPE(item)->tp_name);
            Tal_DECREF(item);
            return -1;
        }
        TalObject *m = TalTuple_GET_ITEM(item, 0);
        TalObject *n = TalTuple_GET_ITEM(item, 1);
        if (!TalUnicode_Check(m) || !TalUnicode_Check(n)) {
            TalErr_Format(TalExc_RuntimeError,
                          "_compat_pickle.NAME_MAPPING values should be pairs of str, not (%.200s, %.200s)",
                          Tal_TYPE(m)->tp_name, Tal_TYPE(n)->tp_name);
            Tal_DECREF(item);
            return -1;
        }
        // m and n are borrowed from item, so they get their own references before item is
        // released. The slots change only once both parts have passed the checks; after an error
        // the caller still owns valid names to release.
        Tal_SETREF(*module_name, Tal_NewRef(m));
        Tal_SETREF(*global_name, Tal_NewRef(n));
        Tal_DECREF(item);
        return 0;
    }
    if (TalDict_GetItemRef(st->import_mapping, *module_name, &item) < 0) {
        return -1;
    }
    if (item != nullptr) {
        if (!TalUnicode_Check(item)) {
            TalErr_Format(TalExc_RuntimeError,
                          "_compat_pickle.IMPORT_MAPPING values should be strings, not %.200s",
                          Tal_TYPE(item)->tp_name);
            Tal_DECREF(item);
            return -1;
        }
        // The reference from the lookup moves into the slot, so item is not released here.
        Tal_SETREF(*module_name, item);
    }
    return 0;
}

// Walks a dotted name one attribute at a time: "Outer.Inner" splits into two parts, giving
// module.Outer and then its Inner. A name without a dot yields one part and acts as a plain
// attribute lookup. Returns a new reference.
TalObject *up_resolve_dotted(TalObject *module, TalObject *module_name, TalObject *global_name) {
    TalObject *dot = TalUnicode_FromString(".");
    TalObject *parts = dot != nullptr ? TalUnicode_Split(global_name, dot, -1) : nullptr;
    Tal_XDECREF(dot);
    if (parts == nullptr) {
        return nullptr;
    }
    // Starting with an owned reference to module lets the loop release current the same way in
    // each round, and leaves the caller's reference alone.
    TalObject *current = Tal_NewRef(module);
    for (Tal_ssize_t i = 0; i < TalList_GET_SIZE(parts); i++) {
        TalObject *next = TalObject_GetAttr(current, TalList_GET_ITEM(parts, i));
        Tal_DECREF(current);
        if (next == nullptr) {
            // For a dotted path the plain AttributeError would name just the part that failed, so
            // it is wrapped in one showing the full path, with the original kept as its cause.
            // One-part names and other exception types pass through unchanged.
            if (TalList_GET_SIZE(parts) > 1 && TalErr_ExceptionMatches(TalExc_AttributeError)) {
                _TalErr_FormatFromCause(TalExc_AttributeError, "Can't resolve path %R on module %R", global_name,
                                        module_name);
            }
            Tal_DECREF(parts);
            return nullptr;
        }
        current = next;
    }
    Tal_DECREF(parts);
    return current;
}

/* A text-line name of GLOBAL_TEXT or INSTANCE_TEXT, decoded. */
TalObject *up_read_name_line(PickleState *st, UnpicklerObject *u, bool ascii) {
    char *line;
    Tal_ssize_t len = up_read_line(st, u, &line);
    if (len < 0) {
        return nullptr;
    }
    // The length counts the newline, so 1 means an empty name, which is refused like cut-off data.
    // A line "os\n" has length 3 and decodes as the 2 characters before the newline.
    if (len < 2) {
        TalErr_SetString(st->UnpicklingError, "pickle data was truncated");
        return nullptr;
    }
    return ascii ? TalUnicode_DecodeASCII(line, len - 1, "strict")
                 : TalUnicode_DecodeUTF8(line, len - 1, "strict");
}

// Chooses between a bare instance and an ordinary call. With no arguments and a real type that
// lacks __getinitargs__, cls.__new__(cls) is called and __init__ does not run. Arguments, a
// non-type callable or the presence of __getinitargs__ lead to the normal call of cls. Borrows
// both parameters.
TalObject *up_make_instance(TalObject *cls, TalObject *args) {
    if (TalTuple_GET_SIZE(args) == 0 && TalType_Check(cls)) {
        int has = TalObject_HasAttrStringWithError(cls, "__getinitargs__");
        if (has < 0) {
            return nullptr;
        }
        if (!has) {
            TalObject *new_method = TalObject_GetAttrString(cls, "__new__");
            if (new_method == nullptr) {
                return nullptr;
            }
            TalObject *obj = TalObject_CallOneArg(new_method, cls);
            Tal_DECREF(new_method);
            return obj;
        }
    }
    return TalObject_Call(cls, args, nullptr);
}

/* Calls the persistent loader with pid (a new reference, released). */
int up_persistent_load(PickleState *st, UnpicklerObject *u, TalObject *pid) {
    // The id is released whether or not the call succeeded; a null result then becomes -1 in
    // up_push, with the loader's exception left in place.
    TalObject *obj = TalObject_CallOneArg(u->pload_hook, pid);
    Tal_DECREF(pid);
    return up_push(st, u, obj);
}

}  // namespace

// The built-in lookup behind find_class. The audit hook runs first and sees the names as passed
// in, before any translation, and an exception from it stops the import. Returns a new reference.
TalObject *up_find_class(PickleState *st, UnpicklerObject *u, TalObject *module_name, TalObject *global_name) {
    if (TalSys_Audit("pickle.find_class", "OO", module_name, global_name) < 0) {
        return nullptr;
    }
    // Translation swaps the references in these variables, so they hold their own and the caller's
    // names are untouched. Each way out of the block below reaches the two releases at the end.
    TalObject *module_key = Tal_NewRef(module_name);
    TalObject *name = Tal_NewRef(global_name);
    TalObject *result = nullptr;
    do {
        // Old names are mapped only when the stream's protocol is below 3 and fix_imports is set;
        // from protocol 3 on, names are used as they stand.
        if (u->protocol < 3 && u->fix_imports && up_translate_names(st, &module_key, &name) < 0) {
            break;
        }
        TalObject *module = TalImport_Import(module_key);
        if (module == nullptr) {
            break;
        }
        // From protocol 4 a dot in the name separates nested attributes. Below that the whole
        // string is one attribute name, so "A.B" is not split.
        if (u->protocol >= 4) {
            result = up_resolve_dotted(module, module_key, name);
        } else {
            result = TalObject_GetAttr(module, name);
        }
        Tal_DECREF(module);
    } while (false);
    Tal_DECREF(module_key);
    Tal_DECREF(name);
    return result;
}

// The stream holds two lines, the module and then the name, both UTF-8. They must be read in that
// order, and the first is released if the second fails.
int up_load_global_text(PickleState *st, UnpicklerObject *u) {
    TalObject *module_name = up_read_name_line(st, u, false);
    if (module_name == nullptr) {
        return -1;
    }
    TalObject *global_name = up_read_name_line(st, u, false);
    if (global_name == nullptr) {
        Tal_DECREF(module_name);
        return -1;
    }
    TalObject *obj = up_call_find_class(u, module_name, global_name);
    Tal_DECREF(module_name);
    Tal_DECREF(global_name);
    return up_push(st, u, obj);
}

int up_load_stack_global(PickleState *st, UnpicklerObject *u) {
    // The name was pushed after the module, so it comes off first.
    TalObject *global_name = pdata_pop(st, u->stack);
    if (global_name == nullptr) {
        return -1;
    }
    TalObject *module_name = pdata_pop(st, u->stack);
    if (module_name == nullptr) {
        Tal_DECREF(global_name);
        return -1;
    }
    TalObject *obj = nullptr;
    // The exact check also refuses subclasses of str, so find_class gets plain strings here. On
    // refusal obj stays null and up_push turns it into -1.
    if (!TalUnicode_CheckExact(module_name) || !TalUnicode_CheckExact(global_name)) {
        TalErr_SetString(st->UnpicklingError, "STACK_GLOBAL requires str");
    } else {
        obj = up_call_find_class(u, module_name, global_name);
    }
    Tal_DECREF(module_name);
    Tal_DECREF(global_name);
    return up_push(st, u, obj);
}

// The constructor arguments lie on the stack above the mark, while module and class name follow
// the opcode as two ASCII lines. The class is resolved before the arguments are taken off; if that
// fails they are still on the stack, though the mark is gone.
int up_load_instance_text(PickleState *st, UnpicklerObject *u) {
    Tal_ssize_t mark = up_pop_mark(st, u);
    if (mark < 0) {
        return -1;
    }
    TalObject *module_name = up_read_name_line(st, u, true);
    if (module_name == nullptr) {
        return -1;
    }
    TalObject *class_name = up_read_name_line(st, u, true);
    if (class_name == nullptr) {
        Tal_DECREF(module_name);
        return -1;
    }
    TalObject *cls = up_call_find_class(u, module_name, class_name);
    Tal_DECREF(module_name);
    Tal_DECREF(class_name);
    if (cls == nullptr) {
        return -1;
    }
    // Takes the items from index mark upward: with mark 3 and 5 items on the stack, those at 3 and
    // 4 become the arguments. An empty range gives an empty tuple, which can lead up_make_instance
    // to the bare instance.
    TalObject *args = pdata_pop_tuple(st, u->stack, mark);
    TalObject *obj = args != nullptr ? up_make_instance(cls, args) : nullptr;
    Tal_XDECREF(args);
    Tal_DECREF(cls);
    return up_push(st, u, obj);
}

int up_load_instance_marked(PickleState *st, UnpicklerObject *u) {
    Tal_ssize_t mark = up_pop_mark(st, u);
    if (mark < 0) {
        return -1;
    }
    // At least the class must lie above the mark. Without this test, mark + 1 below could start
    // beyond the top of the stack.
    if (Tal_SIZE(u->stack) - mark < 1) {
        return pdata_underflow(st, u->stack);
    }
    // The class is the first item above the mark and the arguments follow it. With mark 3 and 6
    // items, 4 and 5 go into the tuple, which leaves the class at 3 on top for the next pop.
    TalObject *args = pdata_pop_tuple(st, u->stack, mark + 1);
    if (args == nullptr) {
        return -1;
    }
    TalObject *cls = pdata_pop(st, u->stack);
    TalObject *obj = cls != nullptr ? up_make_instance(cls, args) : nullptr;
    Tal_XDECREF(cls);
    Tal_DECREF(args);
    return up_push(st, u, obj);
}

int up_load_apply(PickleState *st, UnpicklerObject *u) {
    // The arguments were pushed after the callable and so are popped first; they have to be
    // released here if the second pop fails.
    TalObject *args = pdata_pop(st, u->stack);
    if (args == nullptr) {
        return -1;
    }
    TalObject *callable = pdata_pop(st, u->stack);
    if (callable == nullptr) {
        Tal_DECREF(args);
        return -1;
    }
    TalObject *result = TalObject_Call(callable, args, nullptr);
    Tal_DECREF(args);
    Tal_DECREF(callable);
    return up_push(st, u, result);
}

// Serves both opcodes; from the top the stack holds the kwargs (NEWOBJ_EX), the args tuple and the
// class. The type's tp_new slot is called directly, so __init__ does not run. All popped
// references are released at the end, whichever branch was taken.
int up_load_newobj(PickleState *st, UnpicklerObject *u, int with_kwargs) {
    const char *opname = with_kwargs ? "NEWOBJ_EX" : "NEWOBJ";
    TalObject *kwargs = nullptr;
    if (with_kwargs && (kwargs = pdata_pop(st, u->stack)) == nullptr) {
        return -1;
    }
    TalObject *args = pdata_pop(st, u->stack);
    if (args == nullptr) {
        Tal_XDECREF(kwargs);
        return -1;
    }
    TalObject *cls = pdata_pop(st, u->stack);
    if (cls == nullptr) {
        Tal_XDECREF(kwargs);
        Tal_DECREF(args);
        return -1;
    }
    TalObject *obj = nullptr;
    // The order of these tests matters: cls must be known to be a type before the cast that reads
    // tp_new. A failed test sets its error and leaves obj null, so the cleanup below is shared.
    if (!TalType_Check(cls)) {
        TalErr_Format(st->UnpicklingError, "%s class argument must be a type, not %.200s", opname,
                      Tal_TYPE(cls)->tp_name);
    } else if (reinterpret_cast<TalTypeObject *>(cls)->tp_new == nullptr) {
        TalErr_Format(st->UnpicklingError, "%s class argument '%.200s' doesn't have __new__", opname,
                      reinterpret_cast<TalTypeObject *>(cls)->tp_name);
    } else if (!TalTuple_Check(args)) {
        TalErr_Format(st->UnpicklingError, "%s args argument must be a tuple, not %.200s", opname,
                      Tal_TYPE(args)->tp_name);
    } else if (kwargs != nullptr && !TalDict_Check(kwargs)) {
        TalErr_Format(st->UnpicklingError, "%s kwargs argument must be a dict, not %.200s", opname,
                      Tal_TYPE(kwargs)->tp_name);
    } else {
        TalTypeObject *type = reinterpret_cast<TalTypeObject *>(cls);
        obj = type->tp_new(type, args, kwargs);
    }
    Tal_XDECREF(kwargs);
    Tal_DECREF(args);
    Tal_DECREF(cls);
    return up_push(st, u, obj);
}

// Pops the state and applies it to the object beneath, which stays on the stack as the result, so
// nothing is pushed. A __setstate__ method takes over completely; otherwise entries go into
// __dict__ and, for slots, through attribute assignment. A failure midway leaves the entries set
// so far in place.
int up_load_set_state(PickleState *st, UnpicklerObject *u) {
    PdataObject *s = u->stack;
    // Both items must lie at or above the floor. With floor 3, a size of 5 passes (3 < 3 is false)
    // and a size of 4 fails (2 < 3).
    if (Tal_SIZE(s) - 2 < s->floor) {
        return pdata_underflow(st, s);
    }
    TalObject *state = pdata_pop(st, s);
    if (state == nullptr) {
        return -1;
    }
    // Borrowed: the stack keeps the object alive while its state is applied, so inst must not be
    // released here.
    TalObject *inst = s->items[Tal_SIZE(s) - 1];
    TalObject *setstate = nullptr;
    if (TalObject_GetOptionalAttrString(inst, "__setstate__", &setstate) < 0) {
        Tal_DECREF(state);
        return -1;
    }
    // The state is passed on unexamined, whatever its type, and the method's return value is
    // dropped.
    if (setstate != nullptr) {
        TalObject *result = TalObject_CallOneArg(setstate, state);
        Tal_DECREF(setstate);
        Tal_DECREF(state);
        if (result == nullptr) {
            return -1;
        }
        Tal_DECREF(result);
        return 0;
    }
    TalObject *slotstate = nullptr;
    TalObject *dict_state = state;
    // A 2-tuple is read as (dict state, slot state), so (None, {"x": 1}) skips __dict__ and sets
    // the attribute x. A tuple of another length stays the dict state and fails the dictionary
    // check. Both parts are borrowed from state, which is therefore released last.
    if (TalTuple_Check(state) && TalTuple_GET_SIZE(state) == 2) {
        dict_state = TalTuple_GET_ITEM(state, 0);
        slotstate = TalTuple_GET_ITEM(state, 1);
    }
    int rc = -1;
    do {
        if (dict_state != Tal_None) {
            if (!TalDict_Check(dict_state)) {
                TalErr_SetString(st->UnpicklingError, "state is not a dictionary");
                break;
            }
            TalObject *inst_dict = TalObject_GetAttrString(inst, "__dict__");
            if (inst_dict == nullptr) {
                break;
            }
            Tal_ssize_t pos = 0;
            TalObject *key;
            TalObject *value;
            bool failed = false;
            while (!failed && TalDict_Next(dict_state, &pos, &key, &value)) {
                // The iteration hands out borrowed references, and storing an item can run other
                // code that drops them, so they are held for the step. Interning also needs an
                // owned key, because it may replace the pointer.
                Tal_INCREF(key);
                Tal_INCREF(value);
                if (TalUnicode_CheckExact(key)) {
                    // Attribute names are usually interned, so instances with the same attributes
                    // can share one string per key instead of a fresh copy each.
                    TalUnicode_InternInPlace(&key);
                }
                failed = TalObject_SetItem(inst_dict, key, value) < 0;
                Tal_DECREF(key);
                Tal_DECREF(value);
            }
            Tal_DECREF(inst_dict);
            if (failed) {
                break;
            }
        }
        if (slotstate != nullptr && slotstate != Tal_None) {
            if (!TalDict_Check(slotstate)) {
                TalErr_SetString(st->UnpicklingError, "slot state is not a dictionary");
                break;
            }
            Tal_ssize_t pos = 0;
            TalObject *key;
            TalObject *value;
            bool failed = false;
            while (!failed && TalDict_Next(slotstate, &pos, &key, &value)) {
                Tal_INCREF(key);
                Tal_INCREF(value);
                // Slot values do not live in __dict__; setting them as attributes reaches the slot
                // descriptors of the class.
                failed = TalObject_SetAttr(inst, key, value) < 0;
                Tal_DECREF(key);
                Tal_DECREF(value);
            }
            if (failed) {
                break;
            }
        }
        rc = 0;
    } while (false);
    Tal_DECREF(state);
    return rc;
}

int up_load_extension(PickleState *st, UnpicklerObject *u, int nbytes) {
    const char *p = up_read_exact(st, u, nbytes);
    if (p == nullptr) {
        return -1;
    }
    uint64_t raw = up_le(p, nbytes);
    // Four-byte codes are signed, shorter ones are not: FF FF FF FF becomes -1 and is refused
    // below, while FF FF stays 65535.
    long code = nbytes == 4 ? static_cast<long>(static_cast<int32_t>(raw)) : static_cast<long>(raw);
    if (code <= 0) {
        TalErr_SetString(st->UnpicklingError, "EXT specifies code <= 0");
        return -1;
    }
    TalObject *key = TalLong_FromLong(code);
    if (key == nullptr) {
        return -1;
    }
    TalObject *obj = nullptr;
    // The cache is keyed by code and belongs to the copyreg module, so an entry outlasts this
    // unpickler. A hit yields a new reference, which the push takes over.
    if (TalDict_GetItemRef(st->extension_cache, key, &obj) < 0) {
        Tal_DECREF(key);
        return -1;
    }
    if (obj != nullptr) {
        Tal_DECREF(key);
        return pdata_push(st, u->stack, obj);
    }
    TalObject *pair = nullptr;
    if (TalDict_GetItemRef(st->inverted_registry, key, &pair) < 0) {
        Tal_DECREF(key);
        return -1;
    }
    if (pair == nullptr) {
        TalErr_Format(TalExc_ValueError, "unregistered extension code %ld", code);
        Tal_DECREF(key);
        return -1;
    }
    if (!TalTuple_Check(pair) || TalTuple_GET_SIZE(pair) != 2 || !TalUnicode_Check(TalTuple_GET_ITEM(pair, 0)) ||
        !TalUnicode_Check(TalTuple_GET_ITEM(pair, 1))) {
        TalErr_Format(TalExc_ValueError, "_inverted_registry[%ld] isn't a 2-tuple of strings", code);
        Tal_DECREF(pair);
        Tal_DECREF(key);
        return -1;
    }
    // The two names are borrowed from pair, so pair is released only after the call.
    obj = up_call_find_class(u, TalTuple_GET_ITEM(pair, 0), TalTuple_GET_ITEM(pair, 1));
    Tal_DECREF(pair);
    // The dict takes its own reference; the one held here goes to the stack in the final push. If
    // the lookup failed, or the object could not be cached, nothing is pushed.
    if (obj == nullptr || TalDict_SetItem(st->extension_cache, key, obj) < 0) {
        Tal_XDECREF(obj);
        Tal_DECREF(key);
        return -1;
    }
    Tal_DECREF(key);
    return pdata_push(st, u->stack, obj);
}

int up_load_persistent_text(PickleState *st, UnpicklerObject *u) {
    char *line;
    Tal_ssize_t len = up_read_line(st, u, &line);
    if (len < 0) {
        return -1;
    }
    // Unlike in up_read_name_line, a lone newline (length 1) is accepted and gives an empty id.
    if (len < 1) {
        TalErr_SetString(st->UnpicklingError, "pickle data was truncated");
        return -1;
    }
    TalObject *pid = TalUnicode_DecodeASCII(line, len - 1, "strict");
    if (pid == nullptr) {
        // Just the decoding error is replaced by an UnpicklingError; others, such as a lack of
        // memory, reach the caller as they are.
        if (TalErr_ExceptionMatches(TalExc_UnicodeDecodeError)) {
            TalErr_SetString(st->UnpicklingError, "persistent IDs in protocol 0 must be ASCII strings");
        }
        return -1;
    }
    return up_persistent_load(st, u, pid);
}

int up_load_persistent_obj(PickleState *st, UnpicklerObject *u) {
    // Here the id is an object built earlier in the stream and may have any type.
    // up_persistent_load takes over the popped reference.
    TalObject *pid = pdata_pop(st, u->stack);
    if (pid == nullptr) {
        return -1;
    }
    return up_persistent_load(st, u, pid);
}
