/* Class creation and zero-argument super(): __build_class__ (metaclass
   calculation, __prepare__, running the class body with the namespace as
   its locals, __mro_entries__ and __orig_bases__, the __class__ cell), the
   hook through which super() without arguments finds the class and the
   first argument of the running method, and the hook that tells type()
   the module of the running code. Part of libtalvo3.14, built from
   runtime/src. */
#include "vm/vm.h"
#include "internal/dict.h"
#include "internal/typeobject.h"

namespace {

/* The bases after __mro_entries__ (new reference; the same tuple when
   nothing changed). */
TalObject *update_bases(TalObject *bases) {
    // The list is built lazily: it stays null until a base supplies __mro_entries__, so the usual
    // class statement allocates nothing. For bases (A, x, B) where x answers (P, Q), A is copied
    // at i = 1, P and Q are appended, B follows at i = 2, and the result is (A, P, Q, B).
    Tal_ssize_t n = TalTuple_GET_SIZE(bases);
    TalObject *list = nullptr;
    for (Tal_ssize_t i = 0; i < n; i++) {
        TalObject *base = TalTuple_GET_ITEM(bases, i);
        TalObject *meth = nullptr;
        if (TalType_Check(base)) {
            if (list != nullptr && TalList_Append(list, base) < 0) goto fail;
            continue;
        }
        // A missing __mro_entries__ leaves meth null without an exception, and the object then
        // stays among the bases as it is.
        if (TalObject_GetOptionalAttrString(base, "__mro_entries__", &meth) < 0) goto fail;
        if (meth == nullptr) {
            if (list != nullptr && TalList_Append(list, base) < 0) goto fail;
            continue;
        }
        {
            // The method receives the whole original tuple, not the partly updated list.
            TalObject *new_base = TalObject_CallOneArg(meth, bases);
            Tal_DECREF(meth);
            if (new_base == nullptr) goto fail;
            if (!TalTuple_Check(new_base)) {
                TalErr_SetString(TalExc_TypeError, "__mro_entries__ must return a tuple");
                Tal_DECREF(new_base);
                goto fail;
            }
            if (list == nullptr) {
                list = TalList_New(0);
                if (list == nullptr) {
                    Tal_DECREF(new_base);
                    goto fail;
                }
                // Bases before this one were skipped while no list existed, so they are copied now
                // to keep the order.
                for (Tal_ssize_t j = 0; j < i; j++) {
                    if (TalList_Append(list, TalTuple_GET_ITEM(bases, j)) < 0) {
                        Tal_DECREF(new_base);
                        goto fail;
                    }
                }
            }
            Tal_ssize_t end = TalList_GET_SIZE(list);
            // Replacing the empty slice at the end appends the whole tuple. An empty tuple adds
            // nothing, which removes the base from the result.
            int err = TalList_SetSlice(list, end, end, new_base);
            Tal_DECREF(new_base);
            if (err < 0) goto fail;
        }
    }
    if (list == nullptr) return Tal_NewRef(bases);
    {
        TalObject *res = TalList_AsTuple(list);
        Tal_DECREF(list);
        return res;
    }
fail:
    Tal_XDECREF(list);
    return nullptr;
}

/* After the metaclass made the class: the body's __class__ cell must hold
   the class. */
int check_class_cell(TalObject *cell, TalObject *cls, TalObject *name) {
    // A metaclass may be a callable that returns something other than a class, and a body may
    // return something other than a cell. Neither leaves anything to check.
    if (!TalType_Check(cls) || cell == nullptr || !TalCell_Check(cell)) return 0;
    TalObject *cell_cls = ((TalCellObject *)cell)->ob_ref;
    if (cell_cls == nullptr) {
        /* The class was made without looking at __classcell__. */
        TalCell_Set(cell, cls);
        TalObject *dict = ((TalTypeObject *)cls)->tp_dict;
        if (dict != nullptr) {
            int has = TalDict_ContainsString(dict, "__classcell__");
            if (has > 0) {
                if (TalDict_DelItemString(dict, "__classcell__") < 0) return -1;
                // The dict was changed directly, without going through the type's attribute
                // setter, so the type has to be told that what it caches about its attributes may
                // be stale.
                TalType_Modified((TalTypeObject *)cls);
            } else if (has < 0) {
                return -1;
            }
        }
        return 0;
    }
    // A filled cell must name exactly this class, since zero-argument super() in the body's
    // methods takes its class from that cell.
    if (cell_cls != cls) {
        TalErr_Format(TalExc_TypeError, "__class__ set to %.200R defining %.200R as %.200R", cell_cls, name, cls);
        return -1;
    }
    return 0;
}

}  // namespace

// The positional part of args is func, name, then the bases, with the keyword values behind it.
// Each owned object starts as null, so a failure at any step can jump to done, which releases what
// exists and returns cls, still null unless the metaclass call succeeded.
TalObject *_TalVM_BuildClass(TalObject *, TalObject *const *args, size_t nargsf, TalObject *kwnames) {
    TalThreadState *ts = _TalThreadState_GET();
    Tal_ssize_t nargs = TalVectorcall_NARGS(nargsf);
    if (nargs < 2) {
        TalErr_SetString(TalExc_TypeError, "__build_class__: not enough arguments");
        return nullptr;
    }
    TalObject *func = args[0];
    if (!TalFunction_Check(func)) {
        TalErr_SetString(TalExc_TypeError, "__build_class__: func must be a function");
        return nullptr;
    }
    TalObject *name = args[1];
    if (!TalUnicode_Check(name)) {
        TalErr_SetString(TalExc_TypeError, "__build_class__: name is not a string");
        return nullptr;
    }
    // The untouched tuple is kept beside the updated one. Comparing the two pointers later tells
    // whether __mro_entries__ changed anything, which relies on update_bases returning the same
    // object when it did not.
    TalObject *orig_bases = _TalTuple_FromArray(args + 2, nargs - 2);
    if (orig_bases == nullptr) return nullptr;
    TalObject *bases = update_bases(orig_bases);
    TalObject *mkw = nullptr, *meta = nullptr, *ns = nullptr, *cell = nullptr, *cls = nullptr;
    bool isclass = false;
    if (bases == nullptr) goto done;
    if (kwnames != nullptr && TalTuple_GET_SIZE(kwnames) > 0) {
        mkw = _TalStack_AsDict(args + nargs, kwnames);
        if (mkw == nullptr) goto done;
        // The metaclass is taken out of the dict, so neither __prepare__ nor the metaclass call
        // sees it among its keywords.
        if (TalDict_PopString(mkw, "metaclass", &meta) < 0) goto done;
    }
    if (meta == nullptr) {
        // Without an explicit metaclass the first base's type is the starting candidate, or type
        // itself when there are no bases.
        meta = TalTuple_GET_SIZE(bases) == 0 ? (TalObject *)&TalType_Type
                                             : (TalObject *)Tal_TYPE(TalTuple_GET_ITEM(bases, 0));
        Tal_INCREF(meta);
        isclass = true;
    } else {
        isclass = TalType_Check(meta);
    }
    if (isclass) {
        // The candidate may lose to a more derived metaclass of another base. A metaclass that is
        // not a class skips this step and is called as given.
        TalTypeObject *winner = _TalType_CalculateMetaclass((TalTypeObject *)meta, bases);
        if (winner == nullptr) goto done;
        Tal_SETREF(meta, Tal_NewRef(winner));
    }
    {
        TalObject *prep = nullptr;
        if (TalObject_GetOptionalAttrString(meta, "__prepare__", &prep) < 0) goto done;
        if (prep == nullptr) {
            ns = TalDict_New();
        } else {
            TalObject *pargs[2] = {name, bases};
            ns = TalObject_VectorcallDict(prep, pargs, 2, mkw);
            Tal_DECREF(prep);
        }
    }
    if (ns == nullptr) goto done;
    if (!TalMapping_Check(ns)) {
        TalErr_Format(TalExc_TypeError, "%.200s.__prepare__() must return a mapping, not %.200s",
                      isclass ? ((TalTypeObject *)meta)->tp_name : "<metaclass>", Tal_TYPE(ns)->tp_name);
        goto done;
    }
    // The body runs with ns as its locals, and its return value is kept as the candidate __class__
    // cell for check_class_cell.
    cell = _TalEval_Vector(ts, func, ns, nullptr, 0, nullptr);
    if (cell == nullptr) goto done;
    // This comes after the body and before the metaclass call, so the entry is in the namespace
    // from which the class is made.
    if (bases != orig_bases && TalMapping_SetItemString(ns, "__orig_bases__", orig_bases) < 0) goto done;
    {
        TalObject *margs[3] = {name, bases, ns};
        cls = TalObject_VectorcallDict(meta, margs, 3, mkw);
    }
    // The class exists already when the cell check fails; dropping it turns the call into a plain
    // error return.
    if (cls != nullptr && check_class_cell(cell, cls, name) < 0) Tal_CLEAR(cls);
done:
    Tal_XDECREF(cell);
    Tal_XDECREF(ns);
    Tal_XDECREF(meta);
    Tal_XDECREF(mkw);
    Tal_XDECREF(bases);
    Tal_DECREF(orig_bases);
    return cls;
}

namespace {

TalMethodDef build_class_def = {"__build_class__", (TalCFunction)(void (*)(void))_TalVM_BuildClass,
                                METH_FASTCALL | METH_KEYWORDS,
                                "__build_class__(func, name, /, *bases, [metaclass], **kwds) -> class\n\n"
                                "Internal helper function used by the class statement."};

/* super() without arguments: the class from the __class__ cell of the
   running method and its first argument. */
int zero_arg_super(TalTypeObject **type_out, TalObject **obj_out) {
    TalThreadState *ts = _TalThreadState_GET();
    TalInterpreterFrame *fr = ts != nullptr ? _TalVM_VisibleFrame(ts->current_frame) : nullptr;
    if (fr == nullptr) {
        TalErr_SetString(TalExc_RuntimeError, "super(): no current frame");
        return -1;
    }
    TalCodeObject *co = vm_frame_code(fr);
    if (co->co_argcount == 0) {
        TalErr_SetString(TalExc_RuntimeError, "super(): no arguments");
        return -1;
    }
    TalObject **locals = vm_frame_locals(fr);
    TalObject *firstarg = locals[0];
    // When an inner function captures the first argument, the slot holds a cell around it. Before
    // the frame's first instruction no cell has been made, so a cell found then is the argument
    // itself and must not be unwrapped.
    if (firstarg != nullptr && (vm_local_kind(co, 0) & TAL_CO_FAST_CELL) && TalCell_Check(firstarg) &&
        fr->instr_ptr >= vm_code_start(co)) {
        firstarg = ((TalCellObject *)firstarg)->ob_ref;
    }
    if (firstarg == nullptr) {
        TalErr_SetString(TalExc_RuntimeError, "super(): arg[0] deleted");
        return -1;
    }
    // The class is found by name among the free variables, which exist in the method when its code
    // refers to __class__ or super.
    for (int i = 0; i < co->co_nlocalsplus; i++) {
        if (!(vm_local_kind(co, i) & TAL_CO_FAST_FREE)) continue;
        TalObject *name = TalTuple_GET_ITEM(co->co_localsplusnames, i);
        if (!_TalUnicode_EqualToASCIIString(name, "__class__")) continue;
        TalObject *cellobj = locals[i];
        if (cellobj == nullptr || !TalCell_Check(cellobj)) {
            TalErr_SetString(TalExc_RuntimeError, "super(): bad __class__ cell");
            return -1;
        }
        TalObject *cls = ((TalCellObject *)cellobj)->ob_ref;
        if (cls == nullptr) {
            TalErr_SetString(TalExc_RuntimeError, "super(): empty __class__ cell");
            return -1;
        }
        if (!TalType_Check(cls)) {
            TalErr_Format(TalExc_RuntimeError, "super(): __class__ is not a type (%s)", Tal_TYPE(cls)->tp_name);
            return -1;
        }
        *type_out = (TalTypeObject *)Tal_NewRef(cls);
        *obj_out = Tal_NewRef(firstarg);
        return 0;
    }
    TalErr_SetString(TalExc_RuntimeError, "super(): __class__ cell not found");
    return -1;
}

/* __name__ of the running code's globals, for classes made by type(). */
TalObject *current_module_name(void) {
    TalThreadState *ts = _TalThreadState_GET();
    TalInterpreterFrame *fr = ts != nullptr ? _TalVM_VisibleFrame(ts->current_frame) : nullptr;
    // Null without an exception means that there is no name to report, while a failed lookup below
    // returns null with its exception pending.
    if (fr == nullptr || fr->f_globals == nullptr) return nullptr;
    TalObject *name = nullptr;
    if (TalDict_Check(fr->f_globals)) {
        if (TalDict_GetItemStringRef(fr->f_globals, "__name__", &name) < 0) return nullptr;
    }
    return name;
}

}  // namespace

/* Puts __build_class__ into the interpreter's builtins. This is the last
   step of their start-up: from here on their changes are counted. */
int _TalVM_InstallBuildClass(TalInterpreterState *interp) {
    if (interp->builtins == nullptr) return 0;
    int has = TalDict_ContainsString(interp->builtins, "__build_class__");
    if (has < 0) return -1;
    // An entry that is already present is kept, so repeating the installation does not replace it.
    if (has == 0) {
        TalObject *modname = TalUnicode_FromString("builtins");
        if (modname == nullptr) return -1;
        TalObject *func = TalCFunction_NewEx(&build_class_def, nullptr, modname);
        Tal_DECREF(modname);
        if (func == nullptr) return -1;
        int err = TalDict_SetItemString(interp->builtins, "__build_class__", func);
        Tal_DECREF(func);
        if (err < 0) return -1;
    }
    ((TalDictObject *)interp->builtins)->_ma_watcher_tag |= TAL_DICT_BUILTINS_WATCH_BIT;
    return 0;
}

// These assignments connect super() and type() to the frame lookups above; until they run, those
// two functions are not reachable from there.
void _TalVM_InstallClassHooks(void) {
    _TalSuper_ZeroArgHook = zero_arg_super;
    _TalType_CurrentModuleNameHook = current_module_name;
}
