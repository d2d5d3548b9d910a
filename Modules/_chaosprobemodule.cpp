/* _chaosprobe: the fuzzing entry points, the module "_fuzz".

   run(data) feeds one byte string to every fuzz target of the table below,
   in order. Each target hands input derived from the bytes to one facility
   of the runtime (number and text parsing, struct, json, regular
   expressions, csv, literal evaluation, the XML parser of _xmlnodes, the
   compiler) and clears the exceptions that bad input is expected to raise.
   Anything else is a finding: the exception is printed and the process
   aborts, so a fuzz driver sees the reproducer as a crash. Targets import
   what they need on first use and keep it in file globals for the life of
   the process. Multi-phase module without state; built by
   Modules/cmake/_chaosprobe.cmake. */
#include "Tal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

constexpr Tal_ssize_t kMiB = 1048576;
constexpr Tal_ssize_t kNoLimit = -1;

/* Prints the pending exception and ends the process. sys.stderr is flushed
   so the report survives when stderr is a pipe. */
[[noreturn]] void finding(void) {
    TalErr_Print();
    TalObject *err = TalSys_GetObject("stderr");
    if (err != nullptr && err != Tal_None) {
        TalObject *r = TalObject_CallMethod(err, "flush", nullptr);
        Tal_XDECREF(r);
        TalErr_Clear();
    }
    std::fflush(stderr);
    std::abort();
}

void check_pending(void) {
    if (TalErr_Occurred()) {
        finding();
    }
}

/* Clears the pending exception when it matches one of the classes. */
void clear_expected(std::initializer_list<TalObject *> classes) {
    for (TalObject *cls : classes) {
        if (cls != nullptr && TalErr_ExceptionMatches(cls)) {
            TalErr_Clear();
            return;
        }
    }
}

/* An attribute of a module imported by name, or a finding. */
TalObject *import_attr(const char *module, const char *name) {
    TalObject *obj = TalImport_ImportModuleAttrString(module, name);
    if (obj == nullptr) {
        finding();
    }
    return obj;
}

/* ---- the targets ------------------------------------------------------- */

void fuzz_float(const char *data, Tal_ssize_t size) {
    TalObject *bytes = TalBytes_FromStringAndSize(data, size);
    if (bytes == nullptr) {
        return;
    }
    TalObject *f = TalFloat_FromString(bytes);
    Tal_DECREF(bytes);
    if (f == nullptr) {
        clear_expected({TalExc_ValueError});
    }
    Tal_XDECREF(f);
}

void fuzz_int(const char *data, Tal_ssize_t size) {
    int base = (int)(Tal_HashBuffer(data, size) % 37);
    if (base == 1) {
        base = 0;
    } else if (base == -1) {
        return;
    } else if (base < 0) {
        base = -base;
    }
    TalObject *text = TalUnicode_FromStringAndSize(data, size);
    if (text == nullptr) {
        clear_expected({TalExc_UnicodeDecodeError});
        return;
    }
    TalObject *n = TalLong_FromUnicodeObject(text, base);
    Tal_DECREF(text);
    if (n == nullptr) {
        TalErr_Clear();
    }
    Tal_XDECREF(n);
}

void fuzz_text(const char *data, Tal_ssize_t size) {
    TalObject *text = TalUnicode_FromStringAndSize(data, size);
    if (text == nullptr) {
        clear_expected({TalExc_UnicodeDecodeError});
    }
    Tal_XDECREF(text);
}

TalObject *struct_error;
TalObject *struct_unpack;

void fuzz_struct(const char *data, Tal_ssize_t size) {
    if (struct_unpack == nullptr) {
        struct_error = import_attr("struct", "error");
        struct_unpack = import_attr("struct", "unpack");
    }
    const char *nul = static_cast<const char *>(std::memchr(data, 0, (size_t)size));
    Tal_ssize_t flen = nul - data;
    TalObject *r = TalObject_CallFunction(struct_unpack, "y#y#", data, flen, nul + 1, size - flen - 1);
    if (r == nullptr) {
        clear_expected({TalExc_OverflowError, TalExc_SystemError, struct_error});
    }
    Tal_XDECREF(r);
}

TalObject *json_loads;

void fuzz_json(const char *data, Tal_ssize_t size) {
    if (json_loads == nullptr) {
        json_loads = import_attr("json", "loads");
    }
    TalObject *r = TalObject_CallFunction(json_loads, "y#", data, size);
    if (r == nullptr) {
        clear_expected({TalExc_ValueError, TalExc_RecursionError, TalExc_UnicodeDecodeError});
    }
    Tal_XDECREF(r);
}

/* The text up to the first NUL (which the size check has found) as UTF-8,
   or null with nothing pending when it is not valid UTF-8. */
TalObject *text_to_nul(const char *data) {
    TalObject *text = TalUnicode_FromString(data);
    if (text == nullptr) {
        TalErr_Clear();
    }
    return text;
}

TalObject *re_compile;
TalObject *re_error;
unsigned long re_debug_flag;

void load_re(void) {
    if (re_compile != nullptr) {
        return;
    }
    re_compile = import_attr("re", "compile");
    re_error = import_attr("re", "error");
    TalObject *debug = import_attr("re", "DEBUG");
    re_debug_flag = TalLong_AsUnsignedLongMask(debug);
    Tal_DECREF(debug);
    check_pending();
}

/* Flags from the first two bytes (big-endian, without the debug bit), the
   pattern from the rest. */
void fuzz_regex_compile(const char *data, Tal_ssize_t size) {
    load_re();
    unsigned long flags = (((unsigned long)(unsigned char)data[0] << 8) | (unsigned char)data[1]) & ~re_debug_flag;
    TalObject *r = TalObject_CallFunction(re_compile, "y#k", data + 2, size - 2, flags);
    if (r == nullptr) {
        clear_expected({TalExc_ValueError, TalExc_OverflowError, TalExc_AssertionError, TalExc_RecursionError,
                        TalExc_IndexError, re_error});
    }
    Tal_XDECREF(r);
}

constexpr int kMatchPatternCount = 24;
const char *const match_pattern_texts[kMatchPatternCount] = {
    ".",       "^",
    "abc",     "abc|def",
    "^xxx$",   "\\b",
    "()",      "[a-zA-Z0-9]",
    "abc+",    "[^A-Z]",
    "[x]",     "(?=)",
    "a{z}",    "a+b",
    "a*?",     "a??",
    "a+?",     "{}",
    "a{,}",    "{",
    "}",       "^\\(*\\d{3}\\)*( |-)*\\d{3}( |-)*\\d{4}$",
    "(?:a*)*", "a{1,2}?",
};
TalObject **match_patterns; /* raw block of kMatchPatternCount compiled patterns */

/* The rest of the bytes matched against the pattern the first byte picks. */
void fuzz_regex_match(const char *data, Tal_ssize_t size) {
    if (match_patterns == nullptr) {
        load_re();
        auto **block = static_cast<TalObject **>(TalMem_RawMalloc(kMatchPatternCount * sizeof(TalObject *)));
        if (block == nullptr) {
            TalErr_NoMemory();
            finding();
        }
        for (int i = 0; i < kMatchPatternCount; i++) {
            block[i] = TalObject_CallFunction(re_compile, "y", match_pattern_texts[i]);
            if (block[i] == nullptr) {
                finding();
            }
        }
        match_patterns = block;
    }
    TalObject *pattern = match_patterns[(unsigned char)data[0] % kMatchPatternCount];
    TalObject *r = TalObject_CallMethod(pattern, "match", "y#", data + 1, size - 1);
    Tal_XDECREF(r);
}

TalObject *literal_eval;

void fuzz_literal(const char *data, Tal_ssize_t) {
    if (literal_eval == nullptr) {
        literal_eval = import_attr("ast", "literal_eval");
    }
    TalObject *text = text_to_nul(data);
    if (text == nullptr) {
        return;
    }
    TalObject *r = TalObject_CallOneArg(literal_eval, text);
    Tal_DECREF(text);
    if (r == nullptr) {
        clear_expected(
            {TalExc_ValueError, TalExc_TypeError, TalExc_SyntaxError, TalExc_MemoryError, TalExc_RecursionError});
    }
    Tal_XDECREF(r);
}

TalObject *csv_module;
TalObject *csv_error;

void fuzz_csv(const char *data, Tal_ssize_t) {
    if (csv_module == nullptr) {
        csv_module = TalImport_ImportModule("csv");
        if (csv_module == nullptr) {
            finding();
        }
        csv_error = import_attr("csv", "Error");
    }
    TalObject *text = text_to_nul(data);
    if (text == nullptr) {
        return;
    }
    TalObject *lines = TalObject_CallMethod(text, "split", "s", "\n");
    Tal_DECREF(text);
    if (lines == nullptr) {
        return;
    }
    TalObject *reader = TalObject_CallMethod(csv_module, "reader", "N", lines);
    if (reader == nullptr) {
        clear_expected({csv_error});
        return;
    }
    TalObject *row;
    while ((row = TalIter_Next(reader)) != nullptr) {
        Tal_DECREF(row);
    }
    Tal_DECREF(reader);
    if (TalErr_Occurred()) {
        clear_expected({csv_error});
    }
}

TalObject *xml_parser_type;
TalObject *bytesio_type;

void fuzz_xml(const char *data, Tal_ssize_t size) {
    if (xml_parser_type == nullptr) {
        xml_parser_type = import_attr("_xmlnodes", "XMLParser");
        bytesio_type = import_attr("io", "BytesIO");
    }
    TalObject *stream = TalObject_CallFunction(bytesio_type, "y#", data, size);
    if (stream == nullptr) {
        finding();
    }
    TalObject *parser = TalObject_CallNoArgs(xml_parser_type);
    if (parser == nullptr) {
        finding();
    }
    TalObject *root = TalObject_CallMethod(parser, "_parse_whole", "O", stream);
    if (root == nullptr) {
        TalErr_Clear();
    }
    Tal_XDECREF(root);
    Tal_DECREF(parser);
    Tal_DECREF(stream);
}

constexpr Tal_ssize_t kCompileBuffer = 16384;

void fuzz_compile(const char *data, Tal_ssize_t size) {
    static const int starts[] = {Tal_eval_input, Tal_single_input, Tal_file_input};
    static const int levels[] = {-1, 0, 1, 2};
    static char source[kCompileBuffer];
    int start = starts[(unsigned char)data[0] % 3];
    int level = levels[(unsigned char)data[1] & 3];
    std::memcpy(source, data + 2, (size_t)(size - 2));
    source[size - 2] = '\0';
    TalObject *code = Tal_CompileStringExFlags(source, "<fuzz input>", start, nullptr, level);
    if (code == nullptr && !TalErr_ExceptionMatches(TalExc_SystemError)) {
        TalErr_Clear();
    }
    Tal_XDECREF(code);
}

/* The targets in the order run() feeds them. A target runs when the input
   size lies in [min_size, max_size] (kNoLimit: no upper bound) and, where
   needs_nul is set, the input holds a NUL byte. */
struct FuzzTarget {
    const char *name;
    Tal_ssize_t min_size;
    Tal_ssize_t max_size;
    bool needs_nul;
    void (*run)(const char *data, Tal_ssize_t size);
};

const FuzzTarget fuzz_targets[] = {
    {"float", 0, kNoLimit, false, fuzz_float},
    {"int", 0, 65536, false, fuzz_int},
    {"text", 0, kNoLimit, false, fuzz_text},
    {"struct", 0, kNoLimit, true, fuzz_struct},
    {"json", 0, kMiB, false, fuzz_json},
    {"regex compile", 2, 65536, false, fuzz_regex_compile},
    {"regex match", 1, 65536, false, fuzz_regex_match},
    {"csv", 1, kMiB, true, fuzz_csv},
    {"literal", 0, kMiB, true, fuzz_literal},
    {"xml", 0, kMiB, false, fuzz_xml},
    {"compile", 2, kCompileBuffer - 1, false, fuzz_compile},
};

int run_targets(const char *data, Tal_ssize_t size) {
    bool has_nul = std::memchr(data, 0, (size_t)size) != nullptr;
    for (const FuzzTarget &t : fuzz_targets) {
        if (size < t.min_size || (t.max_size != kNoLimit && size > t.max_size) || (t.needs_nul && !has_nul)) {
            continue;
        }
        t.run(data, size);
        check_pending();
    }
    return 0;
}

TalObject *fuzz_run(TalObject *, TalObject *args) {
    const char *data;
    Tal_ssize_t size;
    if (!TalArg_ParseTuple(args, "s#", &data, &size)) {
        return nullptr;
    }
    int rc = run_targets(data, size);
    if (TalErr_Occurred()) {
        return nullptr;
    }
    if (rc != 0) {
        TalErr_Format(TalExc_RuntimeError, "Nonzero return code from fuzzer: %d", rc);
        return nullptr;
    }
    Tal_RETURN_NONE;
}

TalMethodDef fuzz_methods[] = {
    {"run", fuzz_run, METH_VARARGS, ""},
    {nullptr, nullptr, 0, nullptr},
};

TalModuleDef_Slot fuzz_slots[] = {
    {Tal_mod_gil, Tal_MOD_GIL_NOT_USED},
    {0, nullptr},
};

TalModuleDef fuzz_module = {
    TalModuleDef_HEAD_INIT, "_fuzz", nullptr, 0, fuzz_methods, fuzz_slots, nullptr, nullptr, nullptr,
};

}  // namespace

TAL_MODINIT_FUNC TalInit__chaosprobe(void) { return TalModuleDef_Init(&fuzz_module); }
