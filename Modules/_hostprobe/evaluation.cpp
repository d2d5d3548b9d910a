/* _hostprobe unit evaluation: code objects and evaluation, trace
   functions, the marshal file interface, buffer filling, conversions of a
   null object, and results at odds with the error indicator. Each probe
   hands the runtime's raw result back. */
#include "hostprobe.h"

#include "talmarshal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>

namespace {

// Lets Talvo code ask for a null pointer by passing None. The test is by identity, and the result
// is the same borrowed reference, so the caller has nothing to release.
TalObject *none_as_null(TalObject *obj) { return obj == Tal_None ? nullptr : obj; }

/* ---- Code, evaluation and tracing ----------------------------------------------------- */

TalObject *code_newempty(TalObject *, TalObject *args) {
    const char *filename, *funcname;
    int firstlineno;
    // The format takes two strings and an int; the part after the colon is the name used in error
    // messages. Both char pointers refer to memory owned by the argument strings, so they are not
    // freed here.
    if (!TalArg_ParseTuple(args, "ssi:code_newempty", &filename, &funcname, &firstlineno)) {
        return nullptr;
    }
    // A null result passes straight through as the error return.
    return reinterpret_cast<TalObject *>(TalCode_NewEmpty(filename, funcname, firstlineno));
}

// Calls the evaluator with every argument under the test's control. The arguments are unpacked
// into the C form that TalEval_EvalCodeEx takes: positionals and defaults as pointer plus count,
// keywords as one flat array of key and value pairs. Code, globals, locals, kwdefs and closure may
// be None, which reaches the evaluator as null.
TalObject *eval_code_ex(TalObject *, TalObject *args) {
    // The optional arguments start as null because the parser leaves the variable of an omitted
    // argument untouched.
    TalObject *code, *globals, *locals = nullptr, *pos = nullptr, *kw = nullptr, *defaults = nullptr;
    TalObject *kwdefs = nullptr, *closure = nullptr;
    // O! demands the type given just before the variable, so pos and defaults must be tuples and
    // kw a dict; None is refused for these three. The other optional arguments accept any object
    // and are not checked here.
    if (!TalArg_ParseTuple(args, "OO|OO!O!O!OO:eval_code_ex", &code, &globals, &locals, &TalTuple_Type, &pos,
                           &TalDict_Type, &kw, &TalTuple_Type, &defaults, &kwdefs, &closure)) {
        return nullptr;
    }
    code = none_as_null(code);
    globals = none_as_null(globals);
    locals = locals ? none_as_null(locals) : nullptr;
    kwdefs = kwdefs ? none_as_null(kwdefs) : nullptr;
    closure = closure ? none_as_null(closure) : nullptr;
    TalObject *const *items = nullptr;
    Tal_ssize_t count = 0;
    if (pos != nullptr) {
        HOSTPROBE_ASSERT(TalTuple_Check(pos));
        // Points into the tuple's own storage instead of copying it. The references are borrowed
        // and stay valid because the argument tuple keeps pos alive during the call.
        items = &TalTuple_GET_ITEM(pos, 0);
        count = TalTuple_GET_SIZE(pos);
    }
    TalObject **kwds = nullptr;
    Tal_ssize_t kwcount = 0;
    // An empty dict is treated like a missing one: kwds stays null and kwcount 0, with no
    // allocation.
    if (kw != nullptr && TalDict_GET_SIZE(kw) > 0) {
        Tal_ssize_t size = TalDict_GET_SIZE(kw);
        // Keeps the byte count below from overflowing. With 8-byte pointers each entry needs 16
        // bytes, so a size above TAL_SSIZE_T_MAX / 16 is refused.
        if (size > TAL_SSIZE_T_MAX / static_cast<Tal_ssize_t>(2 * sizeof(TalObject *))) {
            return TalErr_NoMemory();
        }
        kwds = static_cast<TalObject **>(TalMem_Malloc(2 * size * sizeof(TalObject *)));
        if (kwds == nullptr) {
            return TalErr_NoMemory();
        }
        // The dict iteration cursor, which has to start at 0 and is advanced only by TalDict_Next.
        Tal_ssize_t p = 0;
        TalObject *key, *value;
        // The kwcount < size test bounds the writes to the allocated array. For {'a': 1, 'b': 2}
        // the array becomes 'a', 1, 'b', 2 and kwcount ends as 2, the number of pairs rather than
        // of slots. Keys and values are borrowed from kw.
        while (kwcount < size && TalDict_Next(kw, &p, &key, &value)) {
            kwds[2 * kwcount] = key;
            kwds[2 * kwcount + 1] = value;
            kwcount++;
        }
    }
    TalObject *const *defs = nullptr;
    Tal_ssize_t defcount = 0;
    if (defaults != nullptr) {
        HOSTPROBE_ASSERT(TalTuple_Check(defaults));
        // Borrowed storage again, kept alive by the argument tuple like the positionals.
        defs = &TalTuple_GET_ITEM(defaults, 0);
        defcount = TalTuple_GET_SIZE(defaults);
    }
    TalObject *result =
        TalEval_EvalCodeEx(code, globals, locals, items, static_cast<int>(count), kwds, static_cast<int>(kwcount),
                           defs, static_cast<int>(defcount), kwdefs, closure);
    // Runs after success and failure alike, since the result is returned only afterwards. Only the
    // array is freed, as its entries are borrowed; when there were no keywords, kwds is null and
    // the call does nothing.
    TalMem_Free(kwds);
    return result;
}

TalObject *compile_string(TalObject *, TalObject *obj) {
    // The exact check refuses subclasses of bytes as well as other types.
    if (!TalBytes_CheckExact(obj)) {
        TalErr_SetString(TalExc_ValueError, "Argument must be a bytes object");
        return nullptr;
    }
    // The source is compiled as a whole file, under the fixed name "<string>". A compile error
    // comes back as null with the exception set by the compiler.
    return Tal_CompileStringExFlags(TalBytes_AsString(obj), "<string>", Tal_file_input, nullptr, -1);
}

TalObject *code_offset_to_line(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    // A fastcall entry gets a bare array and a count, so the count must be checked before args[0]
    // or args[1] is read.
    if (nargs != 2) {
        TalErr_SetString(TalExc_TypeError, "code_offset_to_line takes 2 arguments");
        return nullptr;
    }
    int32_t offset;
    // Converted before args[0] is checked, so a call with both arguments wrong reports the offset.
    // An integer outside the 32-bit range fails here instead of being cut down.
    if (TalLong_AsInt32(args[1], &offset) < 0) {
        return nullptr;
    }
    if (!TalCode_Check(args[0])) {
        TalErr_SetString(TalExc_TypeError, "first arg must be a code object");
        return nullptr;
    }
    // The cast relies on the type check above. The line number is handed on as it is, with
    // negative values treated as results, not as errors.
    return TalLong_FromLong(TalCode_Addr2Line(reinterpret_cast<TalCodeObject *>(args[0]), offset));
}

// Trace callback that appends one tuple (what, line number, arg) to the list given to settrace. A
// null arg is stored as None, because a null for "O" would make building the tuple fail. Returning
// -1 tells the runtime that the callback raised.
int record_trace(TalObject *obj, TalFrameObject *frame, int what, TalObject *arg) {
    HOSTPROBE_ASSERT(TalList_Check(obj));
    TalObject *event =
        Tal_BuildValue("(iiO)", what, TalFrame_GetLineNumber(frame), arg != nullptr ? arg : Tal_None);
    if (event == nullptr) {
        return -1;
    }
    int res = TalList_Append(obj, event);
    // The list holds its own reference after the append, so the one from Tal_BuildValue is dropped
    // whether or not the append worked.
    Tal_DECREF(event);
    return res < 0 ? -1 : 0;
}

/* Fails the first event only. */
int error_trace(TalObject *obj, TalFrameObject *, int, TalObject *) {
    HOSTPROBE_ASSERT(TalList_Check(obj));
    // The list length is the memory between events. An empty list means no event has been seen:
    // the first call appends None and fails, and later calls find length 1 and return 0. A list
    // that already has items when tracing starts never triggers the failure.
    if (TalList_GET_SIZE(obj) > 0) {
        return 0;
    }
    // If the append itself fails, its own error is already pending and must not be replaced; -1 is
    // returned in both cases.
    if (TalList_Append(obj, Tal_None) == 0) {
        TalErr_SetString(TalExc_Exception, "an exception");
    }
    return -1;
}

// Shared by both settrace probes. The list check belongs here because the two callbacks use list
// operations on the object they receive and only assert its type.
TalObject *settrace(TalObject *list, Tal_tracefunc func) {
    if (!TalList_Check(list)) {
        TalErr_SetString(TalExc_TypeError, "argument must be a list");
        return nullptr;
    }
    // The list is handed to func as its first parameter at each event.
    TalEval_SetTrace(func, list);
    Tal_RETURN_NONE;
}

TalObject *settrace_to_record(TalObject *, TalObject *list) { return settrace(list, record_trace); }

TalObject *settrace_to_error(TalObject *, TalObject *list) { return settrace(list, error_trace); }

TalObject *gen_get_code(TalObject *, TalObject *gen) {
    // Accepts generators and instances of subclasses. It must come before the cast, which does no
    // checking of its own.
    if (!TalObject_TypeCheck(gen, &TalGen_Type)) {
        TalErr_SetString(TalExc_TypeError, "argument must be a generator object");
        return nullptr;
    }
    return Tal_NewRef(reinterpret_cast<TalObject *>(TalGen_GetCode(gen)));
}

/* ---- Marshal files ------------------------------------------------------------------------- */

FILE *open_file(TalObject *path, const char *mode) {
    // Returns a stream that the caller must close, or null with an exception set.
    auto *fp = static_cast<FILE *>(Tal_fopen(path, mode));
    // The open can fail with or without an exception pending. Only in the second case is one built
    // from errno, so a more exact error, such as one for a bad path object, is kept.
    if (fp == nullptr && !TalErr_Occurred()) {
        TalErr_SetFromErrno(TalExc_OSError);
    }
    return fp;
}

TalObject *talmarshal_write_long_to_file(TalObject *, TalObject *args) {
    long value;
    TalObject *path;
    int version;
    if (!TalArg_ParseTuple(args, "lOi:talmarshal_write_long_to_file", &value, &path, &version)) {
        return nullptr;
    }
    // Mode "wb" creates the file or empties an existing one, so the written value starts at offset
    // 0.
    FILE *fp = open_file(path, "wb");
    if (fp == nullptr) {
        return nullptr;
    }
    TalMarshal_WriteLongToFile(value, fp, version);
    // The writer returns nothing, so the error indicator is the only sign of a failure.
    HOSTPROBE_ASSERT(!TalErr_Occurred());
    fclose(fp);
    Tal_RETURN_NONE;
}

TalObject *talmarshal_write_object_to_file(TalObject *, TalObject *args) {
    TalObject *obj, *path;
    int version;
    if (!TalArg_ParseTuple(args, "OOi:talmarshal_write_object_to_file", &obj, &path, &version)) {
        return nullptr;
    }
    FILE *fp = open_file(path, "wb");
    if (fp == nullptr) {
        return nullptr;
    }
    TalMarshal_WriteObjectToFile(obj, fp, version);
    HOSTPROBE_ASSERT(!TalErr_Occurred());
    fclose(fp);
    Tal_RETURN_NONE;
}

TalObject *talmarshal_read_short_from_file(TalObject *, TalObject *args) {
    TalObject *path;
    if (!TalArg_ParseTuple(args, "O:talmarshal_read_short_from_file", &path)) {
        return nullptr;
    }
    FILE *fp = open_file(path, "rb");
    if (fp == nullptr) {
        return nullptr;
    }
    // The value alone cannot report failure, since any int may be valid data; the error indicator
    // is checked further down.
    int value = TalMarshal_ReadShortFromFile(fp);
    // Taken before the close, while the stream still exists. It tells the test how far the reader
    // advanced.
    long pos = ftell(fp);
    fclose(fp);
    // Checked only after fclose, so the stream is closed on the error path too.
    if (TalErr_Occurred()) {
        return nullptr;
    }
    return Tal_BuildValue("il", value, pos);
}

TalObject *talmarshal_read_long_from_file(TalObject *, TalObject *args) {
    TalObject *path;
    if (!TalArg_ParseTuple(args, "O:talmarshal_read_long_from_file", &path)) {
        return nullptr;
    }
    FILE *fp = open_file(path, "rb");
    if (fp == nullptr) {
        return nullptr;
    }
    // Same pattern as the short reader: read, note the position, close, and only then look at the
    // error indicator.
    long value = TalMarshal_ReadLongFromFile(fp);
    long pos = ftell(fp);
    fclose(fp);
    if (TalErr_Occurred()) {
        return nullptr;
    }
    return Tal_BuildValue("ll", value, pos);
}

// Common body of the two object readers. The format carries the name of the calling probe, so
// argument errors name the function that was really called, and read selects the marshal entry
// point.
TalObject *read_object_with(TalObject *args, const char *format, TalObject *(*read)(FILE *)) {
    TalObject *path;
    if (!TalArg_ParseTuple(args, format, &path)) {
        return nullptr;
    }
    FILE *fp = open_file(path, "rb");
    if (fp == nullptr) {
        return nullptr;
    }
    TalObject *obj = read(fp);
    long pos = ftell(fp);
    fclose(fp);
    // Unlike the number readers, null is a clear failure here, so the indicator need not be
    // consulted. The file is already closed.
    if (obj == nullptr) {
        return nullptr;
    }
    // "N" hands the reference to obj over to the tuple, so obj needs no release here; with "O" it
    // would leak.
    return Tal_BuildValue("Nl", obj, pos);
}

TalObject *talmarshal_read_last_object_from_file(TalObject *, TalObject *args) {
    return read_object_with(args, "O:talmarshal_read_last_object_from_file", TalMarshal_ReadLastObjectFromFile);
}

TalObject *talmarshal_read_object_from_file(TalObject *, TalObject *args) {
    return read_object_with(args, "O:talmarshal_read_object_from_file", TalMarshal_ReadObjectFromFile);
}

/* ---- Buffers and conversions of null -------------------------------------------------------- */

TalObject *buffer_fill_info(TalObject *, TalObject *args) {
    const char *data;
    Tal_ssize_t size;
    int readonly, flags;
    if (!TalArg_ParseTuple(args, "s#ii:buffer_fill_info", &data, &size, &readonly, &flags)) {
        return nullptr;
    }
    Tal_buffer info;
    // The exporter is null, so the view names no owning object. The const_cast only satisfies the
    // parameter type; whether writing is allowed follows from readonly. A refused combination of
    // readonly and flags comes back as a negative result.
    if (TalBuffer_FillInfo(&info, nullptr, const_cast<char *>(data), size, readonly, flags) < 0) {
        return nullptr;
    }
    return TalMemoryView_FromBuffer(&info);
}

TalObject *make_memoryview_from_NULL_pointer(TalObject *, TalObject *) {
    Tal_buffer info;
    // Describes a read-only buffer of length 1 whose data pointer is null, so the outcome shows
    // how the runtime treats a null pointer with a nonzero length.
    if (TalBuffer_FillInfo(&info, nullptr, nullptr, 1, 1, 284) < 0) {
        return nullptr;
    }
    return TalMemoryView_FromBuffer(&info);
}

TalObject *getbuffer_with_null_view(TalObject *, TalObject *obj) {
    // The null view is the point of the probe. No view is filled in, so the success path has none
    // to release.
    if (TalObject_GetBuffer(obj, nullptr, 0) < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

TalObject *buffer_size_from_format(TalObject *, TalObject *args) {
    const char *format;
    // The name after the colon appears in argument errors and differs from the name in the method
    // table.
    if (!TalArg_ParseTuple(args, "s:test_TalBuffer_SizeFromFormat", &format)) {
        return nullptr;
    }
    Tal_ssize_t size = TalBuffer_SizeFromFormat(format);
    // -1 counts as failure only with an error pending; otherwise it is converted like any other
    // size.
    if (size == -1 && TalErr_Occurred()) {
        return nullptr;
    }
    return TalLong_FromSsize_t(size);
}

TalObject *talobject_repr_from_null(TalObject *, TalObject *) { return TalObject_Repr(nullptr); }

TalObject *talobject_str_from_null(TalObject *, TalObject *) { return TalObject_Str(nullptr); }

TalObject *talobject_bytes_from_null(TalObject *, TalObject *) { return TalObject_Bytes(nullptr); }

TalObject *talnumber_tobase(TalObject *, TalObject *args) {
    TalObject *n;
    int base;
    if (!TalArg_ParseTuple(args, "Oi:talnumber_tobase", &n, &base)) {
        return nullptr;
    }
    // The base is not checked here, so the runtime's own treatment of an unsupported base is what
    // the caller sees.
    return TalNumber_ToBase(n, base);
}

/* ---- Error paths and odd results -------------------------------------------------------------- */

TalObject *return_null_without_error(TalObject *, TalObject *) {
    // Clearing first guarantees the odd state: a null result promises a pending exception, and
    // here there is none.
    TalErr_Clear();
    return nullptr;
}

TalObject *return_result_with_error(TalObject *, TalObject *) {
    // The opposite case: a valid result is returned while an exception is pending.
    TalErr_SetNone(TalExc_ValueError);
    Tal_RETURN_NONE;
}

TalObject *getitem_with_error(TalObject *, TalObject *args) {
    TalObject *obj, *key;
    if (!TalArg_ParseTuple(args, "OO", &obj, &key)) {
        return nullptr;
    }
    // Set before the lookup on purpose, so that TalObject_GetItem runs with an exception already
    // pending.
    TalErr_SetString(TalExc_ValueError, "bug");
    return TalObject_GetItem(obj, key);
}

TalObject *raise_SIGINT_then_send_None(TalObject *, TalObject *args) {
    TalObject *gen;
    if (!TalArg_ParseTuple(args, "O!", &TalGen_Type, &gen)) {
        return nullptr;
    }
    // raise returns only after the C signal handler has run, so the signal is already noted when
    // the generator is resumed. Swapping the two lines would lose that overlap.
    raise(SIGINT);
    return TalObject_CallMethod(gen, "send", "O", Tal_None);
}

TalObject *bad_get(TalObject *, TalObject *args) {
    TalObject *self, *obj, *cls;
    if (!TalArg_ParseTuple(args, "OOO", &self, &obj, &cls)) {
        return nullptr;
    }
    // Only the side effects of the call matter, so the result is dropped at once. The call can run
    // arbitrary Talvo code before self is used again, and self is a reference borrowed from args.
    TalObject *res = TalObject_CallNoArgs(cls);
    if (res == nullptr) {
        return nullptr;
    }
    Tal_DECREF(res);
    return TalObject_Repr(self);
}

TalObject *stack_pointer(TalObject *, TalObject *) {
    // The variable exists only for its address, which leaves as a plain integer. It is meaningful
    // for comparing stack depth between calls, not for access to memory.
    int local = 0;
    return TalLong_FromVoidPtr(&local);
}

TalObject *set_errno(TalObject *, TalObject *args) {
    int value;
    if (!TalArg_ParseTuple(args, "i:set_errno", &value)) {
        return nullptr;
    }
    // Stays set after the return, so that a later call can observe it.
    errno = value;
    Tal_RETURN_NONE;
}

TalObject *function_set_warning(TalObject *, TalObject *) {
    // A negative result means that the warning filters turned the warning into an exception.
    if (TalErr_WarnEx(TalExc_RuntimeWarning, "Testing TalErr_WarnEx", 2) < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

TalObject *get_feature_macros(TalObject *, TalObject *) {
    // Fixed values, not tests of the preprocessor: HAVE_FORK is reported as true and the others as
    // false.
    static const struct {
        const char *name;
        bool value;
    } macros[] = {
        {"HAVE_FORK", true},      {"MS_WINDOWS", false},     {"TAL_HAVE_THREAD_NATIVE_ID", false},
        {"Tal_REF_DEBUG", false}, {"Tal_TRACE_REFS", false}, {"USE_STACKCHECK", false},
    };
    TalObject *dict = TalDict_New();
    if (dict == nullptr) {
        return nullptr;
    }
    for (const auto &macro : macros) {
        // The dict takes its own references, so the shared True and False objects can be passed
        // directly. On failure the partly filled dict is dropped.
        if (TalDict_SetItemString(dict, macro.name, macro.value ? Tal_True : Tal_False) < 0) {
            Tal_DECREF(dict);
            return nullptr;
        }
    }
    return dict;
}

/* argparsing: whether the parser releases the first conversion when the
   second converter fails. */
TalObject *argparsing_str1 = nullptr;
// Second reference to the object in argparsing_str1. It keeps the object alive after the parser's
// cleanup so that its reference count can still be read.
TalObject *argparsing_str2 = nullptr;

// The parser converts from left to right, so the first converter has already filled
// argparsing_str1. Returning 0 reports failure to the parser.
int failing_converter(TalObject *, void *) {
    HOSTPROBE_ASSERT(argparsing_str1);
    argparsing_str2 = Tal_NewRef(argparsing_str1);
    return 0;
}

TalObject *argparsing(TalObject *, TalObject *args) {
    // Both are file-level state and may hold values from an earlier call, so they are reset before
    // parsing.
    argparsing_str1 = nullptr;
    argparsing_str2 = nullptr;
    TalObject *unused;
    if (TalArg_ParseTuple(args, "O&O&", TalUnicode_FSConverter, &argparsing_str1, failing_converter, &unused)) {
        Tal_XDECREF(argparsing_str1);
        Tal_RETURN_NONE;
    }
    // Null means that failing_converter was never reached, for example because of a wrong argument
    // count or a failed first conversion. That error is passed on.
    if (argparsing_str2 == nullptr) {
        return nullptr;
    }
    // If the first converter made a new object, it has one reference, and failing_converter adds a
    // second. A parser that releases the first conversion leaves 1; one that does not leaves 2.
    // The count must be read before the next line drops the reference.
    Tal_ssize_t refcount = Tal_REFCNT(argparsing_str2);
    Tal_CLEAR(argparsing_str2);
    // The failed parse was the expected outcome, so its error must not stay pending beside a valid
    // result.
    TalErr_Clear();
    return TalLong_FromSsize_t(refcount);
}

// Two entries have Talvo names that differ from their C functions: Tal_CompileString and
// TalBuffer_SizeFromFormat. code_offset_to_line needs the cast because a fastcall function has a
// third parameter.
TalMethodDef evaluation_methods[] = {
    {"code_newempty", code_newempty, METH_VARARGS, nullptr},
    {"eval_code_ex", eval_code_ex, METH_VARARGS, nullptr},
    {"Tal_CompileString", compile_string, METH_O, nullptr},
    {"code_offset_to_line", _TalCFunction_CAST(code_offset_to_line), METH_FASTCALL, nullptr},
    {"settrace_to_record", settrace_to_record, METH_O, nullptr},
    {"settrace_to_error", settrace_to_error, METH_O, nullptr},
    {"gen_get_code", gen_get_code, METH_O, nullptr},
    {"talmarshal_write_long_to_file", talmarshal_write_long_to_file, METH_VARARGS, nullptr},
    {"talmarshal_write_object_to_file", talmarshal_write_object_to_file, METH_VARARGS, nullptr},
    {"talmarshal_read_short_from_file", talmarshal_read_short_from_file, METH_VARARGS, nullptr},
    {"talmarshal_read_long_from_file", talmarshal_read_long_from_file, METH_VARARGS, nullptr},
    {"talmarshal_read_last_object_from_file", talmarshal_read_last_object_from_file, METH_VARARGS, nullptr},
    {"talmarshal_read_object_from_file", talmarshal_read_object_from_file, METH_VARARGS, nullptr},
    {"buffer_fill_info", buffer_fill_info, METH_VARARGS, nullptr},
    {"make_memoryview_from_NULL_pointer", make_memoryview_from_NULL_pointer, METH_NOARGS, nullptr},
    {"getbuffer_with_null_view", getbuffer_with_null_view, METH_O, nullptr},
    {"TalBuffer_SizeFromFormat", buffer_size_from_format, METH_VARARGS, nullptr},
    {"talobject_repr_from_null", talobject_repr_from_null, METH_NOARGS, nullptr},
    {"talobject_str_from_null", talobject_str_from_null, METH_NOARGS, nullptr},
    {"talobject_bytes_from_null", talobject_bytes_from_null, METH_NOARGS, nullptr},
    {"talnumber_tobase", talnumber_tobase, METH_VARARGS, nullptr},
    {"return_null_without_error", return_null_without_error, METH_NOARGS, nullptr},
    {"return_result_with_error", return_result_with_error, METH_NOARGS, nullptr},
    {"getitem_with_error", getitem_with_error, METH_VARARGS, nullptr},
    {"raise_SIGINT_then_send_None", raise_SIGINT_then_send_None, METH_VARARGS, nullptr},
    {"bad_get", bad_get, METH_VARARGS, nullptr},
    {"stack_pointer", stack_pointer, METH_NOARGS, nullptr},
    {"set_errno", set_errno, METH_VARARGS, nullptr},
    {"function_set_warning", function_set_warning, METH_NOARGS, nullptr},
    {"get_feature_macros", get_feature_macros, METH_NOARGS, nullptr},
    {"argparsing", argparsing, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// This unit adds functions only, so the result of the table call is the result of the unit.
int hostprobe_init_evaluation(TalObject *m) { return TalModule_AddFunctions(m, evaluation_methods); }
