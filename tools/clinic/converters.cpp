/* talvo_clinic: the converters. Each one tells the C type of the native
   value, how the generated wrapper converts an argument inline, the format
   unit the runtime's format parser uses for it, and what is released after
   the call. Part of the talvo_clinic executable. */
#include "clinic.h"

#include <algorithm>
#include <functional>
#include <set>

namespace clinic {

namespace {

using Defaults = Conversion::Defaults;

/* ---- snippets shared by several converters ----------------------------- */

/* An integer read through a runtime call whose error value is -1. */
std::string checked_call(const std::string &call, const std::string &error_value = "-1") {
    // The sentinel alone proves nothing, because the error value can also be a real result: an
    // argument of -1 yields -1 with no error pending and passes. Only the two tests together mean
    // failure. The snippet relies on the wrapper having an exit label.
    return "{var} = " + call +
           ";\n"
           "if ({var} == " +
           error_value +
           " && TalErr_Occurred()) {\n"
           "    goto exit;\n"
           "}\n";
}

/* A converter function of the runtime: int fn(TalObject *, void *). */
std::string converter_call(const std::string &fn) {
    // Here a zero return means failure and the native value comes back through the pointer, the
    // reverse of checked_call, where the value is the return itself.
    return "if (!" + fn +
           "({arg}, &{var})) {\n"
           "    goto exit;\n"
           "}\n";
}

/* A signed value read as long and checked against a range. */
std::string ranged_long(const std::string &ctype, const std::string &min, const std::string &max,
                        const std::string &what) {
    // The braces keep ival local, so several parameters of one wrapper can use this snippet. The
    // -1 test comes before the range tests; otherwise a failed conversion would be reported as a
    // range error. With min 0 and max UCHAR_MAX, a genuine -1 passes the first test and is refused
    // as less than minimum, while 256 is refused as greater than maximum. The bounds are pasted as
    // C text, so macro names are resolved when the generated file is compiled.
    return "{\n"
           "    long ival = TalLong_AsLong({arg});\n"
           "    if (ival == -1 && TalErr_Occurred()) {\n"
           "        goto exit;\n"
           "    }\n"
           "    else if (ival < " +
           min +
           ") {\n"
           "        TalErr_SetString(TalExc_OverflowError,\n"
           "                         \"" +
           what +
           " is less than minimum\");\n"
           "        goto exit;\n"
           "    }\n"
           "    else if (ival > " +
           max +
           ") {\n"
           "        TalErr_SetString(TalExc_OverflowError,\n"
           "                         \"" +
           what +
           " is greater than maximum\");\n"
           "        goto exit;\n"
           "    }\n"
           "    else {\n"
           "        {var} = (" +
           ctype +
           ")ival;\n"
           "    }\n"
           "}\n";
}

/* The low bits of any integer, without a range check. */
std::string masked(const std::string &ctype) {
    // The error test is made on the full unsigned long before narrowing. Tested after the cast to
    // unsigned char, a valid 255 would look like the sentinel. The cast drops the high bits, so
    // 300 becomes 44.
    return "{\n"
           "    unsigned long uval = TalLong_AsUnsignedLongMask({arg});\n"
           "    if (uval == (unsigned long)-1 && TalErr_Occurred()) {\n"
           "        goto exit;\n"
           "    }\n"
           "    {var} = (" +
           ctype +
           ")uval;\n"
           "}\n";
}

/* All 64 bits of an integer; anything without __index__ is refused. */
std::string masked_wide(const std::string &ctype, const std::string &fn) {
    // Unlike masked, the result goes straight into the variable, because the type is as wide as
    // what fn returns and nothing is cut off afterwards. The sentinel is therefore compared in
    // ctype itself, and a real value with all bits set still passes as long as no error is
    // pending.
    return "if (!TalIndex_Check({arg})) {\n"
           "    _TalArg_BadArgument(\"{fname}\", \"{display}\", \"int\", {arg});\n"
           "    goto exit;\n"
           "}\n"
           "{var} = " +
           fn +
           "({arg});\n"
           "if ({var} == (" +
           ctype +
           ")-1 && TalErr_Occurred()) {\n"
           "    goto exit;\n"
           "}\n";
}

// The expected argument is pasted as a C expression, so a fixed type name must arrive with its own
// quotes, while an expression such as a type's tp_name is passed bare. The assign text is appended
// after the check and so runs when the check has succeeded.
std::string type_checked(const std::string &check, const std::string &expected, const std::string &assign) {
    return "if (!" + check +
           ") {\n"
           "    _TalArg_BadArgument(\"{fname}\", \"{display}\", " +
           expected +
           ", {arg});\n"
           "    goto exit;\n"
           "}\n" +
           assign;
}

/* ---- argument checking ----------------------------------------------------- */

struct ArgReader {
    // Both are references, so the reader must not outlive the caller's converter name and
    // arguments. It lives on the stack of make_conversion for one conversion.
    const std::string &converter;
    const ConverterArgs &args;
    int line;
    // These two keys are allowed for every converter. They are entered up front because no builder
    // here reads them, and finish() would otherwise refuse them.
    std::set<std::string> used{"c_default", "doc_default"};

    // Asking for a key is what makes it legal: it is marked as used even when the declaration
    // doesn't give it. A builder must therefore read each argument it supports, also on paths that
    // go on to ignore the value. The returned pointer refers into args and is null for an absent
    // key.
    const ArgValue *get(const std::string &key) {
        used.insert(key);
        auto it = args.find(key);
        return it == args.end() ? nullptr : &it->second;
    }
    bool flag(const std::string &key) {
        const ArgValue *v = get(key);
        if (v == nullptr) return false;
        // The kind is checked along with the text, so a quoted "True" is refused and just the bare
        // word counts.
        if (v->kind == ArgValue::Word && (v->text == "True" || v->text == "False")) return v->text == "True";
        throw DeclError(line, converter + "(): " + key + " must be True or False");
    }
    std::string text(const std::string &key) {
        const ArgValue *v = get(key);
        if (v == nullptr) return "";
        // An absent key and an empty quoted text both come back as "", so callers that test
        // empty() treat them alike.
        if (v->kind != ArgValue::Text) throw DeclError(line, converter + "(): " + key + " must be a quoted text");
        return v->text;
    }
    /* The accept={...} set, sorted, or the given default. */
    std::string accept(const std::string &fallback) {
        const ArgValue *v = get("accept");
        if (v == nullptr) return fallback;
        if (v->kind != ArgValue::Set)
            throw DeclError(line, converter + "(): accept must be a set such as {str, NoneType}");
        // Sorting a copy lets the builders compare against one spelling whatever the declared
        // order: {str, NoneType} and {NoneType, str} both become "NoneType,str", since capitals
        // sort before small letters. Duplicates are kept, so {int, int} becomes "int,int" and
        // matches no known form.
        std::vector<std::string> items = v->items;
        std::sort(items.begin(), items.end());
        std::string out;
        for (const std::string &i : items) out += (out.empty() ? "" : ",") + i;
        return out;
    }
    // This must run after the builder, whose calls to get() fill the used set. Run earlier, it
    // would refuse every argument but the two preset ones. With several unknown arguments, the
    // first in key order is reported.
    void finish() {
        for (const auto &kv : args) {
            if (!used.count(kv.first))
                throw DeclError(line, converter + "() takes no argument '" + kv.first + "'");
        }
    }
};

// The common shape is one wrapper variable passed by value as one parameter of the implementation.
// The empty suffix means the parameter carries no addition to its name. Builders that need more
// start from this result and overwrite fields.
Conversion simple(const std::string &ctype, const std::string &init, const std::string &parse,
                  const std::string &unit, Defaults defaults, bool limited_ok) {
    Conversion c;
    c.ctype = ctype;
    c.init = init;
    c.parse = parse;
    c.unit = unit;
    // An empty unit means the format parser can't handle this conversion, so it gets no format
    // arguments either.
    if (!unit.empty()) c.unit_args = {"&{var}"};
    c.impl_params = {{ctype, ""}};
    c.impl_args = {"{var}"};
    c.defaults = defaults;
    c.limited_ok = limited_ok;
    return c;
}

Conversion with_converter_fn(const std::string &ctype, const std::string &fn, Defaults defaults) {
    // The unit "O&" takes two format arguments, the function and then the destination, so the
    // single one set by simple() is replaced below. Conversions built here are marked unusable
    // with the limited interface.
    Conversion c = simple(ctype, "", converter_call(fn), "O&", defaults, false);
    c.unit_args = {fn, "&{var}"};
    return c;
}

/* ---- the converters --------------------------------------------------------- */

Conversion object_conv(ArgReader &r) {
    // All three arguments are read before any branch, so each is marked as used and finish()
    // accepts it on whichever path is taken.
    std::string converter = r.text("converter");
    std::string subclass_of = r.text("subclass_of");
    std::string type = r.text("type");
    if (!converter.empty() && !subclass_of.empty()) {
        throw DeclError(r.line, "object(): converter and subclass_of exclude each other");
    }
    std::string ctype = type.empty() ? "TalObject *" : type;
    Conversion c;
    if (!converter.empty()) {
        c = with_converter_fn(ctype, converter, Defaults::Object);
        c.init = "";
        // With a type of its own, the function's result need not be an object pointer, so a
        // default written as an object is supported just for the plain object type.
        c.defaults = type.empty() ? Defaults::Object : Defaults::None;
        return c;
    }
    if (!subclass_of.empty()) {
        // The argument is a TalObject pointer, so a declared type needs a cast. It comes after the
        // subclass check in the generated text.
        std::string assign = type.empty() ? "{var} = {arg};\n" : "{var} = (" + ctype + "){arg};\n";
        c = simple(ctype, "",
                   type_checked("TalObject_TypeCheck({arg}, " + subclass_of + ")",
                                "(" + subclass_of + ")->tp_name", assign),
                   "O!", Defaults::Object, false);
        // The unit "O!" expects the type object first and the destination second. The inline form
        // tests the same type and takes the name for its message from tp_name when the wrapper
        // runs.
        c.unit_args = {subclass_of, "&{var}"};
        return c;
    }
    std::string assign = type.empty() ? "{var} = {arg};\n" : "{var} = (" + ctype + "){arg};\n";
    // A plain object is just copied, which can't fail, so there is no error test. When a type is
    // given the assignment needs a cast: the format unit is dropped, leaving the inline form, and
    // the limited interface is ruled out.
    return simple(ctype, "", assign, type.empty() ? "O" : "", Defaults::Object, type.empty());
}

Conversion checked_object(const std::string &check, const std::string &expected, const std::string &unit) {
    // The quotes added here turn the name into a C string literal, as type_checked needs an
    // expression.
    return simple("TalObject *", "", type_checked(check + "({arg})", "\"" + expected + "\"", "{var} = {arg};\n"),
                  unit, Defaults::Object, false);
}

Conversion bool_conv(ArgReader &r) {
    std::string accept = r.accept("object");
    // This form stores the integer itself, so 2 stays 2, whereas the object form below stores the
    // outcome of a truth test. That one signals an error by a negative result, which needs no
    // TalErr_Occurred() check because a truth value is not negative.
    if (accept == "int") {
        return simple("int", "", checked_call("TalLong_AsInt({arg})"), "i", Defaults::Bool, true);
    }
    if (accept != "object") throw DeclError(r.line, "bool(): accept must be {object} or {int}");
    return simple("int", "",
                  "{var} = TalObject_IsTrue({arg});\n"
                  "if ({var} < 0) {\n"
                  "    goto exit;\n"
                  "}\n",
                  "p", Defaults::Bool, true);
}

Conversion char_conv(ArgReader &) {
    // The two accepted types have separate size and data macros, hence two parallel branches. In
    // both the length is checked before byte 0 is read, so an empty value ends in the length
    // message with 0 and is not indexed.
    std::string parse =
        "if (TalBytes_Check({arg})) {\n"
        "    if (TalBytes_GET_SIZE({arg}) != 1) {\n"
        "        TalErr_Format(TalExc_TypeError,\n"
        "            \"{fname}(): {display} must be a byte string of length 1, \"\n"
        "            \"not a bytes object of length %zd\",\n"
        "            TalBytes_GET_SIZE({arg}));\n"
        "        goto exit;\n"
        "    }\n"
        "    {var} = TalBytes_AS_STRING({arg})[0];\n"
        "}\n"
        "else if (TalByteArray_Check({arg})) {\n"
        "    if (TalByteArray_GET_SIZE({arg}) != 1) {\n"
        "        TalErr_Format(TalExc_TypeError,\n"
        "            \"{fname}(): {display} must be a byte string of length 1, \"\n"
        "            \"not a bytearray object of length %zd\",\n"
        "            TalByteArray_GET_SIZE({arg}));\n"
        "        goto exit;\n"
        "    }\n"
        "    {var} = TalByteArray_AS_STRING({arg})[0];\n"
        "}\n"
        "else {\n"
        "    _TalArg_BadArgument(\"{fname}\", \"{display}\", \"a byte string of length 1\", {arg});\n"
        "    goto exit;\n"
        "}\n";
    return simple("char", "", parse, "c", Defaults::Char, false);
}

Conversion int_conv(ArgReader &r) {
    std::string accept = r.accept("int");
    if (accept == "str") {
        // The order matters: the type is checked before the length macro is applied, and the
        // length before index 0 is read. The variable receives the character's code point, so "A"
        // gives 65.
        std::string parse =
            "if (!TalUnicode_Check({arg})) {\n"
            "    _TalArg_BadArgument(\"{fname}\", \"{display}\", \"a unicode character\", {arg});\n"
            "    goto exit;\n"
            "}\n"
            "if (TalUnicode_GET_LENGTH({arg}) != 1) {\n"
            "    TalErr_Format(TalExc_TypeError,\n"
            "        \"{fname}(): {display} must be a unicode character, \"\n"
            "        \"not a string of length %zd\",\n"
            "        TalUnicode_GET_LENGTH({arg}));\n"
            "    goto exit;\n"
            "}\n"
            "{var} = (int)TalUnicode_READ_CHAR({arg}, 0);\n";
        return simple("int", "", parse, "C", Defaults::Number, false);
    }
    if (accept != "int") throw DeclError(r.line, "int(): accept must be {int} or {str}");
    return simple("int", "", checked_call("TalLong_AsInt({arg})"), "i", Defaults::Number, true);
}

/* Unsigned widths: a range-checked form and a masking form (bitwise=True). */
Conversion unsigned_conv(ArgReader &r, const std::string &ctype, const std::string &range_fn,
                         const std::string &mask_unit, bool wide, const std::string &wide_mask_fn) {
    // With bitwise=True, excess high bits are dropped instead of raising an error: for a 16-bit
    // unsigned short, 65537 becomes 1. Narrow types are read as unsigned long and cast; wide ones
    // use their own masking function. bitwise=False acts like leaving the argument out.
    if (r.flag("bitwise")) {
        std::string parse = wide ? masked_wide(ctype, wide_mask_fn) : masked(ctype);
        return simple(ctype, "", parse, mask_unit, Defaults::Number, false);
    }
    return with_converter_fn(ctype, range_fn, Defaults::Number);
}

Conversion unsigned_char_conv(ArgReader &r) {
    if (r.flag("bitwise"))
        return simple("unsigned char", "", masked("unsigned char"), "B", Defaults::Number, false);
    // Without bitwise, 255 is the largest value accepted for an 8-bit char and 256 raises an
    // overflow error; with it, 256 becomes 0. The range check is written inline here, where the
    // other unsigned types call a converter function.
    return simple("unsigned char", "", ranged_long("unsigned char", "0", "UCHAR_MAX", "unsigned byte integer"),
                  "b", Defaults::Number, false);
}

Conversion ssize_conv(ArgReader &r) {
    std::string accept = r.accept("int");
    if (accept == "NoneType,int") {
        return with_converter_fn("Tal_ssize_t", "_Tal_convert_optional_to_ssize_t", Defaults::Number);
    }
    if (accept != "int") throw DeclError(r.line, "Tal_ssize_t(): accept must be {int} or {int, NoneType}");
    // Starting ival at -1 lets one test cover both failures: if _TalNumber_Index returns NULL,
    // ival is untouched and the pending error sends the wrapper to exit. The index object is a
    // reference owned by the snippet, so it is released once its value has been read, before the
    // error test can jump away.
    std::string parse = "{\n"
                        "    Tal_ssize_t ival = -1;\n"
                        "    TalObject *iobj = _TalNumber_Index({arg});\n"
                        "    if (iobj != NULL) {\n"
                        "        ival = TalLong_AsSsize_t(iobj);\n"
                        "        Tal_DECREF(iobj);\n"
                        "    }\n"
                        "    if (ival == -1 && TalErr_Occurred()) {\n"
                        "        goto exit;\n"
                        "    }\n"
                        "    {var} = ival;\n"
                        "}\n";
    Conversion c = simple("Tal_ssize_t", "", parse, "n", Defaults::Number, false);
    return c;
}

Conversion slice_index_conv(ArgReader &r) {
    std::string accept = r.accept("NoneType,int");
    std::string fn;
    // None is accepted unless the declaration says {int}, the opposite of Tal_ssize_t above, where
    // None has to be asked for. The two forms differ just in the runtime function called.
    if (accept == "NoneType,int") {
        fn = "_TalEval_SliceIndex";
    } else if (accept == "int") {
        fn = "_TalEval_SliceIndexNotNone";
    } else {
        throw DeclError(r.line, "slice_index(): accept must be {int} or {int, NoneType}");
    }
    Conversion c = simple("Tal_ssize_t", "", converter_call(fn), "O&", Defaults::Number, false);
    // In the format arguments the function is cast to the general converter signature, while the
    // inline call uses its name directly. That is why the pair set by simple() is replaced.
    c.unit_args = {"(int (*)(TalObject *, void *))" + fn, "&{var}"};
    return c;
}

Conversion float_conv(const std::string &ctype, const std::string &unit) {
    // An exact float is read directly and can't fail. Other objects go through TalFloat_AsDouble,
    // where -1.0 may be a value or an error. The comparison is made after the cast to ctype and
    // still works for float, because -1.0 is represented exactly there.
    std::string parse = "if (TalFloat_CheckExact({arg})) {\n"
                        "    {var} = (" +
                        ctype +
                        ")(TalFloat_AS_DOUBLE({arg}));\n"
                        "}\n"
                        "else {\n"
                        "    {var} = (" +
                        ctype +
                        ")TalFloat_AsDouble({arg});\n"
                        "    if ({var} == -1.0 && TalErr_Occurred()) {\n"
                        "        goto exit;\n"
                        "    }\n"
                        "}\n";
    return simple(ctype, "", parse, unit, Defaults::Number, false);
}

Conversion str_conv(ArgReader &r) {
    // Three arguments pick the form: encoding selects a freshly encoded buffer, zeroes adds a
    // length so that null characters may occur, and accept decides which objects are taken. They
    // are read first, so that finish() knows them on each path.
    std::string encoding = r.text("encoding");
    bool zeroes = r.flag("zeroes");
    std::string accept = r.accept("str");
    Conversion c;
    c.defaults = Defaults::Text;
    if (!encoding.empty()) {
        /* Encoded into a buffer that the wrapper frees after the call. */
        std::string unit;
        if (accept == "str") {
            unit = "es";
        } else if (accept == "bytearray,bytes,str") {
            unit = "et";
        } else {
            throw DeclError(r.line, "str(encoding=...): accept must be {str} or {bytes, bytearray, str}");
        }
        c.ctype = "char *";
        // The variable needs a defined value before parsing, because the cleanup hands it to
        // TalMem_Free even if nothing was stored for an omitted argument.
        c.init = "NULL";
        c.unit = unit + (zeroes ? "#" : "");
        // The encoding name is escaped because it is placed inside a C string literal. It comes
        // before the destination, and the length pointer is added last when the unit ends in "#".
        c.unit_args = {"\"" + c_escape(encoding) + "\"", "&{var}"};
        c.impl_params = {{"char *", ""}};
        c.impl_args = {"{var}"};
        if (zeroes) {
            // The length has to appear in four places at once: filled by the parser, declared as a
            // wrapper variable, and present in both the implementation's parameters and the
            // arguments passed to it. For a variable named data, it is data_length everywhere.
            c.unit_args.push_back("&{var}_length");
            c.impl_params.push_back({"Tal_ssize_t", "_length"});
            c.impl_args.push_back("{var}_length");
            c.extra_vars = {{"Tal_ssize_t", "_length"}};
        }
        c.cleanup = "/* Release the encoded text. */\nTalMem_Free({var});\n";
        // No default text is supported, as the cleanup would pass a string literal to TalMem_Free.
        c.defaults = Defaults::None;
        return c;
    }
    // From here on the pointer is borrowed from the argument, so no cleanup is set and the type is
    // const.
    c.ctype = "const char *";
    c.impl_params = {{"const char *", ""}};
    c.impl_args = {"{var}"};
    if (zeroes) {
        c.impl_params.push_back({"Tal_ssize_t", "_length"});
        c.impl_args.push_back("{var}_length");
        c.extra_vars = {{"Tal_ssize_t", "_length"}};
    }
    bool none_ok = accept == "NoneType,str" || accept == "NoneType,robuffer,str";
    c.accepts_none_default = none_ok;
    // The snippet ends in "else " so that the type check that follows joins it as an else-if. None
    // becomes a NULL pointer, and with zeroes also length 0, so the implementation doesn't see a
    // stale length.
    std::string none_case = none_ok ? "if ({arg} == Tal_None) {\n"
                                      "    {var} = NULL;\n" +
                                          std::string(zeroes ? "    {var}_length = 0;\n" : "") +
                                          "}\n"
                                          "else "
                                    : "";
    if (accept == "str" || accept == "NoneType,str") {
        std::string expected = none_ok ? "\"str or None\"" : "\"str\"";
        std::string body;
        if (zeroes) {
            body = "{\n"
                   "    {var} = TalUnicode_AsUTF8AndSize({arg}, &{var}_length);\n"
                   "    if ({var} == NULL) {\n"
                   "        goto exit;\n"
                   "    }\n"
                   "}\n";
        } else {
            // Without zeroes the implementation gets no length and would stop at the first null
            // character, so such text is refused: "a\0b" has length 3 but strlen gives 1. The
            // length is local to the block because nothing outside needs it. With zeroes the check
            // is left out, as the length is handed over.
            body = "{\n"
                   "    Tal_ssize_t {var}_length;\n"
                   "    {var} = TalUnicode_AsUTF8AndSize({arg}, &{var}_length);\n"
                   "    if ({var} == NULL) {\n"
                   "        goto exit;\n"
                   "    }\n"
                   "    if (strlen({var}) != (size_t){var}_length) {\n"
                   "        TalErr_SetString(TalExc_ValueError, \"embedded null character\");\n"
                   "        goto exit;\n"
                   "    }\n"
                   "}\n";
        }
        c.parse = none_case + "if (TalUnicode_Check({arg})) " + body +
                  "else {\n"
                  "    _TalArg_BadArgument(\"{fname}\", \"{display}\", " +
                  expected +
                  ", {arg});\n"
                  "    goto exit;\n"
                  "}\n";
        c.unit = zeroes ? "" : (none_ok ? "z" : "s"); /* the format parser's s# also takes buffers */
        if (!c.unit.empty()) c.unit_args = {"&{var}"};
        c.limited_ok = false;
        return c;
    }
    /* Forms that also take bytes-like objects: the format parser's job. */
    static const std::map<std::pair<std::string, bool>, std::string> units = {
        {{"robuffer", false}, "y"},
        {{"robuffer", true}, "y#"},
        {{"robuffer,str", true}, "s#"},
        {{"NoneType,robuffer,str", true}, "z#"},
    };
    // The key is the sorted accept text together with zeroes, so a combination missing from the
    // table is an error: {str, robuffer} works with zeroes=True but not without. The parse text
    // stays empty, which leaves these forms to the format parser.
    auto it = units.find({accept, zeroes});
    if (it == units.end()) throw DeclError(r.line, "str(): unsupported accept/zeroes combination");
    c.unit = it->second;
    c.unit_args = {"&{var}"};
    if (zeroes) c.unit_args.push_back("&{var}_length");
    return c;
}

Conversion buffer_conv(ArgReader &r) {
    std::string accept = r.accept("buffer");
    Conversion c;
    c.ctype = "Tal_buffer";
    // The zeroed structure has a null obj, and the cleanup tests exactly that field. A view that
    // was never acquired is therefore not released.
    c.init = "{}";
    // The implementation receives a pointer to the wrapper's structure, so the argument is its
    // address. The view belongs to the wrapper, which releases it after the call.
    c.impl_params = {{"Tal_buffer *", ""}};
    c.impl_args = {"&{var}"};
    c.unit_args = {"&{var}"};
    c.cleanup = "/* Release the buffer view. */\nif ({var}.obj) {\n    TalBuffer_Release(&{var});\n}\n";
    c.defaults = Defaults::Buffer;
    if (accept == "buffer") {
        // This is the one accept form with an inline conversion; a nonzero result means failure.
        // The others leave parse empty and depend on the format unit found below.
        c.parse = "if (TalObject_GetBuffer({arg}, &{var}, TalBUF_SIMPLE) != 0) {\n"
                  "    goto exit;\n"
                  "}\n";
        c.unit = "y*";
        return c;
    }
    static const std::map<std::string, std::string> units = {
        {"buffer,str", "s*"}, {"NoneType,buffer,str", "z*"}, {"rwbuffer", "w*"}};
    auto it = units.find(accept);
    if (it == units.end())
        throw DeclError(
            r.line, "Tal_buffer(): accept must be {buffer}, {str, buffer}, {str, buffer, NoneType} or {rwbuffer}");
    c.unit = it->second;
    return c;
}

Conversion fildes_conv(ArgReader &) {
    // Any negative result is an error, so the error indicator isn't consulted. With no format
    // unit, the inline text is the single way to convert.
    return simple("int", "",
                  "{var} = TalObject_AsFileDescriptor({arg});\n"
                  "if ({var} < 0) {\n"
                  "    goto exit;\n"
                  "}\n",
                  "", Defaults::Number, true);
}

using Builder = std::function<Conversion(ArgReader &)>;

const std::map<std::string, Builder> &builders() {
    // The table is built on the first call and lives until the program ends, so references into it
    // stay valid. Lambdas fix the extra parameters of the shared builders. Those that ignore their
    // reader accept no arguments beyond the preset keys, since finish() refuses the rest.
    static const std::map<std::string, Builder> table = {
        {"object", object_conv},
        {"TalBytesObject", [](ArgReader &) { return checked_object("TalBytes_Check", "bytes", "S"); }},
        {"TalByteArrayObject", [](ArgReader &) { return checked_object("TalByteArray_Check", "bytearray", "Y"); }},
        {"unicode", [](ArgReader &) { return checked_object("TalUnicode_Check", "str", "U"); }},
        {"bool", bool_conv},
        {"char", char_conv},
        {"unsigned_char", unsigned_char_conv},
        {"short",
         [](ArgReader &) {
             return simple("short", "", ranged_long("short", "SHRT_MIN", "SHRT_MAX", "signed short integer"), "h",
                           Defaults::Number, false);
         }},
        {"unsigned_short",
         [](ArgReader &r) {
             // The empty function name goes with wide being false: the masking form then uses
             // masked(), which needs no name.
             return unsigned_conv(r, "unsigned short", "_TalLong_UnsignedShort_Converter", "H", false, "");
         }},
        {"int", int_conv},
        {"unsigned_int",
         [](ArgReader &r) {
             return unsigned_conv(r, "unsigned int", "_TalLong_UnsignedInt_Converter", "I", false, "");
         }},
        {"long",
         [](ArgReader &) {
             return simple("long", "", checked_call("TalLong_AsLong({arg})"), "l", Defaults::Number, true);
         }},
        {"unsigned_long",
         [](ArgReader &r) {
             // Wide is true here because the value already has the width of unsigned long, so the
             // result is stored without a narrowing cast.
             return unsigned_conv(r, "unsigned long", "_TalLong_UnsignedLong_Converter", "k", true,
                                  "TalLong_AsUnsignedLongMask");
         }},
        {"long_long",
         [](ArgReader &) {
             return simple("long long", "", checked_call("TalLong_AsLongLong({arg})"), "L", Defaults::Number,
                           true);
         }},
        {"unsigned_long_long",
         [](ArgReader &r) {
             return unsigned_conv(r, "unsigned long long", "_TalLong_UnsignedLongLong_Converter", "K", true,
                                  "TalLong_AsUnsignedLongLongMask");
         }},
        {"Tal_ssize_t", ssize_conv},
        {"slice_index", slice_index_conv},
        {"size_t",
         [](ArgReader &) { return with_converter_fn("size_t", "_TalLong_Size_t_Converter", Defaults::Number); }},
        {"uint16",
         [](ArgReader &) { return with_converter_fn("uint16_t", "_TalLong_UInt16_Converter", Defaults::Number); }},
        {"uint32",
         [](ArgReader &) { return with_converter_fn("uint32_t", "_TalLong_UInt32_Converter", Defaults::Number); }},
        {"uint64",
         [](ArgReader &) { return with_converter_fn("uint64_t", "_TalLong_UInt64_Converter", Defaults::Number); }},
        {"uid_t", [](ArgReader &) { return with_converter_fn("uid_t", "_Tal_Uid_Converter", Defaults::Number); }},
        {"gid_t", [](ArgReader &) { return with_converter_fn("gid_t", "_Tal_Gid_Converter", Defaults::Number); }},
        {"float", [](ArgReader &) { return float_conv("float", "f"); }},
        {"double", [](ArgReader &) { return float_conv("double", "d"); }},
        {"Tal_complex",
         [](ArgReader &) {
             // The structure isn't compared with a sentinel; the pending error alone decides. That
             // works as long as no earlier error is pending when the snippet runs.
             return simple("Tal_complex", "",
                           "{var} = TalComplex_AsCComplex({arg});\n"
                           "if (TalErr_Occurred()) {\n"
                           "    goto exit;\n"
                           "}\n",
                           "D", Defaults::None, false);
         }},
        {"str", str_conv},
        {"Tal_buffer", buffer_conv},
        {"fildes", fildes_conv},
    };
    return table;
}

/* The limited interface has no private helpers, so its wrappers convert
   with the public calls only. */
Conversion limited_float(const std::string &ctype) {
    // There is no shortcut for exact floats as in float_conv, and no format unit, so the inline
    // text is the only form.
    return simple(ctype, "",
                  "{var} = (" + ctype +
                      ")TalFloat_AsDouble({arg});\n"
                      "if ({var} == -1.0 && TalErr_Occurred()) {\n"
                      "    goto exit;\n"
                      "}\n",
                  "", Defaults::Number, true);
}

}  // namespace

// The order is lookup, build, argument check, then interface check. A declaration with both an
// unknown argument and an unavailable converter is thus reported for the argument.
Conversion make_conversion(const std::string &converter, const ConverterArgs &args, bool limited, int line) {
    auto it = builders().find(converter);
    if (it == builders().end()) throw DeclError(line, "unknown converter '" + converter + "'");
    // The used set isn't listed, so it starts with its preset keys for each conversion, and
    // nothing carries over from one parameter to the next.
    ArgReader reader{converter, args, line};
    Conversion c;
    // This bypasses the table's builder, which would give a conversion marked as unusable with the
    // limited interface.
    if (limited && (converter == "float" || converter == "double")) {
        c = limited_float(converter);
    } else {
        c = it->second(reader);
    }
    reader.finish();
    // The test follows the build because the answer can depend on the arguments: a plain object is
    // allowed, but object with a type or subclass_of is not.
    if (limited && !c.limited_ok) {
        throw DeclError(line, "converter '" + converter + "' is not available with the limited interface");
    }
    return c;
}

// The result points into a static table, so it stays valid and the caller must not free it; an
// unknown name gives null. The object entry has empty failed and build texts, as its value is
// already the result object. The numeric entries treat -1 in their own type as failure just when
// an error is pending, so an implementation may return a real -1. For unsigned types the sentinel
// is the largest value, hence the casts.
const ReturnConversion *find_return_conversion(const std::string &name) {
    static const std::map<std::string, ReturnConversion> table = {
        {"object", {"TalObject *", "", "", true}},
        {"int",
         {"int", "_return_value == -1 && TalErr_Occurred()", "TalLong_FromLong((long)_return_value)", true}},
        {"long", {"long", "_return_value == -1 && TalErr_Occurred()", "TalLong_FromLong(_return_value)", true}},
        {"Tal_ssize_t",
         {"Tal_ssize_t", "_return_value == -1 && TalErr_Occurred()", "TalLong_FromSsize_t(_return_value)", true}},
        {"size_t",
         {"size_t", "_return_value == (size_t)-1 && TalErr_Occurred()", "TalLong_FromSize_t(_return_value)",
          true}},
        {"unsigned_int",
         {"unsigned int", "_return_value == (unsigned int)-1 && TalErr_Occurred()",
          "TalLong_FromUnsignedLong((unsigned long)_return_value)", true}},
        {"unsigned_long",
         {"unsigned long", "_return_value == (unsigned long)-1 && TalErr_Occurred()",
          "TalLong_FromUnsignedLong(_return_value)", true}},
        {"bool",
         {"int", "_return_value == -1 && TalErr_Occurred()", "TalBool_FromLong((long)_return_value)", true}},
        {"double",
         {"double", "_return_value == -1.0 && TalErr_Occurred()", "TalFloat_FromDouble(_return_value)", true}},
        {"float",
         {"float", "_return_value == -1.0f && TalErr_Occurred()", "TalFloat_FromDouble((double)_return_value)",
          true}},
    };
    auto it = table.find(name);
    return it == table.end() ? nullptr : &it->second;
}

}  // namespace clinic
