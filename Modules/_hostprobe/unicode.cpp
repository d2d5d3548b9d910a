/* _hostprobe unit unicode: the text-writer type TalUnicodeWriter, a thin
   object around the runtime's incremental writer, and probes of text
   creation, filling, copying and conversion to code units and UTF-8. */
#include "probeargs.h"

#include <cstring>

namespace {

// Owns one runtime writer. The pointer is null before init, after finish and after a failed init.
// A non-null pointer must be given up exactly once, either to Discard or to Finish.
struct WriterObject {
    TalObject_HEAD
    TalUnicodeWriter *writer;
};

// An unchecked cast, valid only for instances of the type made from writer_spec, whose instance
// size covers the extra field.
WriterObject *as_writer(TalObject *self) { return (WriterObject *)self; }

/* The writer of the object, or null with ValueError once finished. */
TalUnicodeWriter *live_writer(TalObject *self) {
    TalUnicodeWriter *writer = as_writer(self)->writer;
    if (writer == nullptr) {
        TalErr_SetString(TalExc_ValueError, "operation on finished writer");
    }
    return writer;
}

// Turns a runtime status code into a method result: null for a negative code, with the exception
// expected from the call that failed, otherwise None.
TalObject *status(int rc) {
    if (rc < 0) {
        return nullptr;
    }
    Tal_RETURN_NONE;
}

// Allocates through the type's own alloc slot, so a different type passed in gets its own
// allocator. The arguments are ignored here; writer_init parses them.
TalObject *writer_new(TalTypeObject *type, TalObject *, TalObject *) {
    auto alloc = (allocfunc)TalType_GetSlot(type, Tal_tp_alloc);
    TalObject *self = alloc(type, 0);
    if (self != nullptr) {
        // Null marks the object as having no writer, so methods called before init raise
        // ValueError and dealloc has nothing to discard.
        as_writer(self)->writer = nullptr;
    }
    return self;
}

int writer_init(TalObject *self, TalObject *args, TalObject *) {
    Tal_ssize_t size;
    if (!TalArg_ParseTuple(args, "n", &size)) {
        return -1;
    }
    WriterObject *w = as_writer(self);
    // Init can be called again on the same object; the earlier writer and its text are dropped
    // first, or they would leak.
    if (w->writer != nullptr) {
        TalUnicodeWriter_Discard(w->writer);
    }
    // A failed create stores null, which leaves the object in the same state as a finished one.
    w->writer = TalUnicodeWriter_Create(size);
    return w->writer == nullptr ? -1 : 0;
}

// Discards a writer that was never finished, then frees the object through its type's free slot.
void writer_dealloc(TalObject *self) {
    // The type is fetched first because self cannot be read once it has been freed.
    TalTypeObject *type = Tal_TYPE(self);
    WriterObject *w = as_writer(self);
    if (w->writer != nullptr) {
        TalUnicodeWriter_Discard(w->writer);
    }
    auto free_slot = (freefunc)TalType_GetSlot(type, Tal_tp_free);
    free_slot(self);
    // Instances of a type made from a spec hold a reference to that type. It is released last,
    // since the free slot was looked up through it.
    Tal_DECREF(type);
}

// Appends one character. Liveness is checked before the length, so a finished writer is reported
// even when the text is wrong too.
TalObject *writer_write_char(TalObject *self, TalObject *args) {
    TalObject *text;
    if (!TalArg_ParseTuple(args, "U", &text)) {
        return nullptr;
    }
    TalUnicodeWriter *writer = live_writer(self);
    if (writer == nullptr) {
        return nullptr;
    }
    // An empty text or one such as "ab" is refused here, before the read of index 0 below.
    if (TalUnicode_GetLength(text) != 1) {
        TalErr_SetString(TalExc_ValueError, "expect a single character");
        return nullptr;
    }
    return status(TalUnicodeWriter_WriteChar(writer, TalUnicode_READ_CHAR(text, 0)));
}

// Common body of write_utf8 and write_ascii, which differ only in the runtime function passed as
// write.
TalObject *write_bytes(TalObject *self, TalObject *args,
                       int (*write)(TalUnicodeWriter *, const char *, Tal_ssize_t)) {
    const char *data;
    Tal_ssize_t size;
    if (!TalArg_ParseTuple(args, "yn", &data, &size)) {
        return nullptr;
    }
    TalUnicodeWriter *writer = live_writer(self);
    if (writer == nullptr) {
        return nullptr;
    }
    return status(write(writer, data, size));
}

TalObject *writer_write_utf8(TalObject *self, TalObject *args) {
    return write_bytes(self, args, TalUnicodeWriter_WriteUTF8);
}

TalObject *writer_write_ascii(TalObject *self, TalObject *args) {
    return write_bytes(self, args, TalUnicodeWriter_WriteASCII);
}

TalObject *writer_write_widechar(TalObject *self, TalObject *args) {
    TalObject *text;
    if (!TalArg_ParseTuple(args, "U", &text)) {
        return nullptr;
    }
    // Checked before the conversion, so an early return has no buffer to free.
    TalUnicodeWriter *writer = live_writer(self);
    if (writer == nullptr) {
        return nullptr;
    }
    Tal_ssize_t size;
    wchar_t *wide = TalUnicode_AsWideCharString(text, &size);
    if (wide == nullptr) {
        return nullptr;
    }
    int rc = TalUnicodeWriter_WriteWideChar(writer, wide, size);
    // The converted buffer belongs to this function. Keeping the result in rc lets one free serve
    // both success and failure.
    TalMem_Free(wide);
    return status(rc);
}

// Writes the first size characters of a text by way of a temporary UCS4 copy.
TalObject *writer_write_ucs4(TalObject *self, TalObject *args) {
    TalObject *text;
    Tal_ssize_t size;
    if (!TalArg_ParseTuple(args, "Un", &text, &size)) {
        return nullptr;
    }
    TalUnicodeWriter *writer = live_writer(self);
    if (writer == nullptr) {
        return nullptr;
    }
    Tal_ssize_t length = TalUnicode_GetLength(text);
    // The copy holds only length characters, so a larger request is cut down: "abc" with size 10
    // writes 3.
    if (size > length) {
        size = length;
    }
    Tal_UCS4 *units = TalUnicode_AsUCS4Copy(text);
    if (units == nullptr) {
        return nullptr;
    }
    int rc = TalUnicodeWriter_WriteUCS4(writer, units, size);
    TalMem_Free(units);
    return status(rc);
}

// Common body of write_str and write_repr. The object is passed on without a type check, so
// rejecting an unsuitable one is left to the runtime function.
TalObject *write_object(TalObject *self, TalObject *args, int (*write)(TalUnicodeWriter *, TalObject *)) {
    TalObject *obj;
    if (!TalArg_ParseTuple(args, "O", &obj)) {
        return nullptr;
    }
    TalUnicodeWriter *writer = live_writer(self);
    if (writer == nullptr) {
        return nullptr;
    }
    return status(write(writer, obj));
}

TalObject *writer_write_str(TalObject *self, TalObject *args) {
    return write_object(self, args, TalUnicodeWriter_WriteStr);
}

TalObject *writer_write_repr(TalObject *self, TalObject *args) {
    return write_object(self, args, TalUnicodeWriter_WriteRepr);
}

TalObject *writer_write_substring(TalObject *self, TalObject *args) {
    TalObject *text;
    Tal_ssize_t start, end;
    if (!TalArg_ParseTuple(args, "Unn", &text, &start, &end)) {
        return nullptr;
    }
    TalUnicodeWriter *writer = live_writer(self);
    if (writer == nullptr) {
        return nullptr;
    }
    // The bounds go through unchanged, so the runtime decides what an invalid range means.
    return status(TalUnicodeWriter_WriteSubstring(writer, text, start, end));
}

// Decodes bytes into the writer. With a nonzero flag the runtime also gets a place to store how
// many bytes it used, and that count is the result; without it the result is None.
TalObject *writer_decodeutf8stateful(TalObject *self, TalObject *args) {
    const char *data;
    Tal_ssize_t size;
    const char *errors;
    int flag = 0;
    if (!TalArg_ParseTuple(args, "yny|i", &data, &size, &errors, &flag)) {
        return nullptr;
    }
    TalUnicodeWriter *writer = live_writer(self);
    if (writer == nullptr) {
        return nullptr;
    }
    // A marker the runtime has to overwrite. After a failure with flag set, the assertion below
    // accepts only 0, so a count left at 12345 is noticed.
    Tal_ssize_t consumed = 12345;
    if (TalUnicodeWriter_DecodeUTF8Stateful(writer, data, size, errors, flag ? &consumed : nullptr) < 0) {
        if (flag) {
            HOSTPROBE_ASSERT(consumed == 0);
        }
        return nullptr;
    }
    if (flag) {
        return TalLong_FromSsize_t(consumed);
    }
    Tal_RETURN_NONE;
}

TalObject *writer_get_pointer(TalObject *self, TalObject *) {
    TalUnicodeWriter *writer = live_writer(self);
    if (writer == nullptr) {
        return nullptr;
    }
    // Exposes the address as an int and transfers no ownership; the object still discards or
    // finishes the writer.
    return TalLong_FromVoidPtr(writer);
}

TalObject *writer_finish(TalObject *self, TalObject *) {
    TalUnicodeWriter *writer = live_writer(self);
    if (writer == nullptr) {
        return nullptr;
    }
    // The pointer is detached before the call because Finish consumes the writer even when it
    // fails. Otherwise dealloc would discard it a second time, and later methods would use a dead
    // writer.
    as_writer(self)->writer = nullptr;
    return TalUnicodeWriter_Finish(writer);
}

TalMethodDef writer_methods[] = {
    {"write_char", writer_write_char, METH_VARARGS, nullptr},
    {"write_utf8", writer_write_utf8, METH_VARARGS, nullptr},
    {"write_ascii", writer_write_ascii, METH_VARARGS, nullptr},
    {"write_widechar", writer_write_widechar, METH_VARARGS, nullptr},
    {"write_ucs4", writer_write_ucs4, METH_VARARGS, nullptr},
    {"write_str", writer_write_str, METH_VARARGS, nullptr},
    {"write_repr", writer_write_repr, METH_VARARGS, nullptr},
    {"write_substring", writer_write_substring, METH_VARARGS, nullptr},
    {"decodeutf8stateful", writer_decodeutf8stateful, METH_VARARGS, nullptr},
    {"get_pointer", writer_get_pointer, METH_VARARGS, nullptr},
    {"finish", writer_finish, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// These functions are reached through the runtime's slot lookup, so each must keep the exact
// signature its slot expects; the casts to void pointer hide a mismatch from the compiler.
TalType_Slot writer_slots[] = {
    {Tal_tp_new, (void *)writer_new},
    {Tal_tp_init, (void *)writer_init},
    {Tal_tp_dealloc, (void *)writer_dealloc},
    {Tal_tp_methods, writer_methods},
    {0, nullptr},
};

// The instance size has to be that of WriterObject, or the writer field would lie outside the
// allocated memory.
TalType_Spec writer_spec = {"_hostprobe.TalUnicodeWriter", sizeof(WriterObject), 0, 0, writer_slots};

/* The maximum character of a text's storage: 127, 255, 65535 or 1114111. */
Tal_UCS4 storage_maxchar(TalObject *text) {
    // ASCII has to be tested first, since such a text also uses one byte per character and would
    // otherwise give 255. "abc" gives 127, while a text holding U+00E9 gives 255.
    if (TalUnicode_IS_ASCII(text)) {
        return 127;
    }
    int kind = TalUnicode_KIND(text);
    if (kind == TalUnicode_1BYTE_KIND) {
        return 255;
    }
    if (kind == TalUnicode_2BYTE_KIND) {
        return 65535;
    }
    HOSTPROBE_ASSERT(kind == TalUnicode_4BYTE_KIND);
    return 1114111;
}

/* A new text shaped like `text`, holding a copy of its characters. */
TalObject *copy_text(TalObject *text) {
    Tal_ssize_t length = TalUnicode_GetLength(text);
    // Asking for the source's storage maximum makes the copy use the same character width, so a
    // later fill meets the same limits as it would on the original.
    TalObject *copy = TalUnicode_New(length, storage_maxchar(text));
    if (copy == nullptr) {
        return nullptr;
    }
    if (TalUnicode_CopyCharacters(copy, 0, text, 0, length) < 0) {
        Tal_DECREF(copy);
        return nullptr;
    }
    return copy;
}

// Creates a text of size characters, each equal to maxchar: size 3 with maxchar 65 gives "AAA".
TalObject *unicode_new(TalObject *, TalObject *args) {
    Tal_ssize_t size;
    unsigned int maxchar;
    if (!TalArg_ParseTuple(args, "nI", &size, &maxchar)) {
        return nullptr;
    }
    TalObject *text = TalUnicode_New(size, maxchar);
    if (text == nullptr) {
        return nullptr;
    }
    // An empty text has nothing to fill. A maxchar above the last code point is no character to
    // fill with, so whatever TalUnicode_New makes of it is returned as it is.
    if (size > 0 && maxchar <= 0x10FFFF && TalUnicode_Fill(text, 0, size, maxchar) < 0) {
        Tal_DECREF(text);
        return nullptr;
    }
    return text;
}

// Fills part of a text and returns the pair of text and count. Real texts are copied first, so the
// argument never changes. Other objects and null go to TalUnicode_Fill unchanged, which lets its
// own argument checks be exercised.
TalObject *unicode_fill(TalObject *, TalObject *args) {
    TalObject *target;
    Tal_ssize_t start, length;
    unsigned int fill;
    if (!TalArg_ParseTuple(args, "OnnI", &target, &start, &length, &fill)) {
        return nullptr;
    }
    target = hostprobe_nullable(target);
    TalObject *copy;
    if (target != nullptr && TalUnicode_Check(target)) {
        copy = copy_text(target);
        if (copy == nullptr) {
            return nullptr;
        }
    } else {
        copy = Tal_XNewRef(target);
    }
    Tal_ssize_t filled = TalUnicode_Fill(copy, start, length, fill);
    if (filled == -1 && TalErr_Occurred()) {
        Tal_XDECREF(copy);
        return nullptr;
    }
    // The N format hands the reference to the tuple, so copy is not released here.
    return Tal_BuildValue("(Nn)", copy, filled);
}

TalObject *unicode_fromkindanddata(TalObject *, TalObject *args) {
    int kind;
    const char *data;
    Tal_ssize_t datasize, size = -100;
    if (!TalArg_ParseTuple(args, "iz#|n", &kind, &data, &datasize, &size)) {
        return nullptr;
    }
    // -100 stands for an omitted size, in which case the full data length is used. Other negative
    // values, such as -1, stay distinct and can reach the runtime.
    if (size == -100) {
        size = datasize;
    }
    // Kind 0 is handled apart because it would divide by zero in the remainder below.
    if (kind == 0) {
        return TalUnicode_FromKindAndData(0, data, 0);
    }
    // size counts bytes but the runtime wants units: kind 2 with 6 bytes gives 3 units, while 5
    // bytes raise AssertionError.
    if (size % kind != 0) {
        TalErr_SetString(TalExc_AssertionError, "invalid size in unicode_fromkindanddata()");
        return nullptr;
    }
    return TalUnicode_FromKindAndData(kind, data, size / kind);
}

// Converts a text into a buffer of buflen units and returns the whole buffer as text, with one
// guard unit after it. The caller can thus see what was written and whether the end was overrun.
TalObject *unicode_asucs4(TalObject *, TalObject *args) {
    TalObject *text;
    Tal_ssize_t buflen;
    int copy_null;
    if (!TalArg_ParseTuple(args, "Onp:unicode_asucs4", &text, &buflen, &copy_null)) {
        return nullptr;
    }
    text = hostprobe_nullable(text);
    // Keeps the byte count below within size_t: the largest buflen accepted, 2^61 - 1, needs 2^61
    // units of 4 bytes, which is 2^63.
    if (buflen < 0 || buflen > ((Tal_ssize_t)1 << 61) - 1) {
        return TalErr_NoMemory();
    }
    auto *units = (Tal_UCS4 *)TalMem_Malloc((size_t)(buflen + 1) * sizeof(Tal_UCS4));
    if (units == nullptr) {
        return TalErr_NoMemory();
    }
    std::memset(units, 0, (size_t)(buflen + 1) * sizeof(Tal_UCS4));
    // The guard sits just past the length told to the runtime. With buflen 4 the result has 5
    // characters, and the last must still be U+FFFF.
    units[buflen] = 0xFFFF;
    TalObject *result = nullptr;
    if (TalUnicode_AsUCS4(text, units, buflen, copy_null) != nullptr) {
        result = TalUnicode_FromKindAndData(4, units, buflen + 1);
    }
    TalMem_Free(units);
    return result;
}

TalObject *unicode_asucs4copy(TalObject *, TalObject *args) {
    TalObject *text;
    if (!TalArg_ParseTuple(args, "O", &text)) {
        return nullptr;
    }
    text = hostprobe_nullable(text);
    Tal_UCS4 *units = TalUnicode_AsUCS4Copy(text);
    if (units == nullptr) {
        return nullptr;
    }
    // The extra unit includes the terminator in the result, so "ab" comes back as 3 characters
    // ending in a null. The length is asked for only after the copy has succeeded.
    TalObject *result = TalUnicode_FromKindAndData(4, units, TalUnicode_GetLength(text) + 1);
    TalMem_Free(units);
    return result;
}

TalObject *unicode_asutf8(TalObject *, TalObject *args) {
    TalObject *text;
    Tal_ssize_t buflen;
    if (!TalArg_ParseTuple(args, "On", &text, &buflen)) {
        return nullptr;
    }
    // The UTF-8 buffer belongs to the text object, so unlike the UCS4 copies it is not freed here.
    const char *utf8 = TalUnicode_AsUTF8(hostprobe_nullable(text));
    if (utf8 == nullptr) {
        return nullptr;
    }
    return TalBytes_FromStringAndSize(utf8, buflen);
}

// Copies characters into a new text that takes only its length and character width from to. With
// to "abcde", to_start 1 and two characters of "xyz" from index 0, the result is a null, "xy" and
// two more nulls, paired with the count 2.
TalObject *unicode_copycharacters(TalObject *, TalObject *args) {
    TalObject *to, *from;
    Tal_ssize_t to_start, from_start, how_many;
    if (!TalArg_ParseTuple(args, "UnOnn", &to, &to_start, &from, &from_start, &how_many)) {
        return nullptr;
    }
    from = hostprobe_nullable(from);
    Tal_ssize_t length = TalUnicode_GetLength(to);
    TalObject *fresh = TalUnicode_New(length, storage_maxchar(to));
    if (fresh == nullptr) {
        return nullptr;
    }
    // A new text has undefined contents, so it is zeroed; positions the copy does not reach then
    // read as null characters.
    if (TalUnicode_Fill(fresh, 0, length, 0) < 0) {
        Tal_DECREF(fresh);
        return nullptr;
    }
    Tal_ssize_t copied = TalUnicode_CopyCharacters(fresh, to_start, from, from_start, how_many);
    // -1 counts as failure only with an exception set. The new text is then released, as no tuple
    // has taken it over.
    if (copied == -1 && TalErr_Occurred()) {
        Tal_DECREF(fresh);
        return nullptr;
    }
    return Tal_BuildValue("(Nn)", fresh, copied);
}

TalMethodDef unicode_methods[] = {
    {"unicode_new", unicode_new, METH_VARARGS, nullptr},
    {"unicode_fill", unicode_fill, METH_VARARGS, nullptr},
    {"unicode_fromkindanddata", unicode_fromkindanddata, METH_VARARGS, nullptr},
    {"unicode_asucs4", unicode_asucs4, METH_VARARGS, nullptr},
    {"unicode_asucs4copy", unicode_asucs4copy, METH_VARARGS, nullptr},
    {"unicode_asutf8", unicode_asutf8, METH_VARARGS, nullptr},
    {"unicode_copycharacters", unicode_copycharacters, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Adds the functions first, then builds the writer type and adds it to the module. Any failure
// returns a negative value.
int hostprobe_init_unicode(TalObject *m) {
    if (TalModule_AddFunctions(m, unicode_methods) < 0) {
        return -1;
    }
    TalObject *type = TalType_FromSpec(&writer_spec);
    if (type == nullptr) {
        return -1;
    }
    int rc = TalModule_AddType(m, (TalTypeObject *)type);
    // The module keeps its own reference to the type, so the local one is released whether or not
    // the add succeeded.
    Tal_DECREF(type);
    return rc;
}
