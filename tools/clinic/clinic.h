/* talvo_clinic: the generator of the native modules' argument parsers.
   The model shared by its parts: what a source file declares (module,
   classes, functions with their parameters) and the converters that turn
   one argument into a native value. Built into the talvo_clinic
   executable by tools/clinic/CMakeLists.txt. */
#ifndef TALVO_CLINIC_H
#define TALVO_CLINIC_H

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace clinic {

/* A declaration error: where it is and what is wrong. */
struct DeclError : std::runtime_error {
    int line;
    DeclError(int at, const std::string &what) : std::runtime_error(what), line(at) {}
};

/* ---- converter arguments: name(key=value, ...) ---------------------- */

struct ArgValue {
    enum Kind { Text, Word, Set } kind = Word;
    std::string text;               /* Text: unquoted string; Word: as written */
    std::vector<std::string> items; /* Set members */
};

using ConverterArgs = std::map<std::string, ArgValue>;

/* ---- the converted form of one parameter ---------------------------- */

/* Everything the code generator needs to know about one converter as it
   is used by one parameter. Code snippets use the placeholders {arg} (the
   argument object), {var} (the wrapper's variable), {fname} and
   {display} (the function name and argument description for messages,
   already escaped for a C string). */
struct Conversion {
    std::string ctype;                  /* type of the wrapper's variable */
    std::string init;                   /* initial value when no default is given ("" = none) */
    std::string parse;                  /* inline conversion; "" when only the format parser can do it */
    std::string unit;                   /* format unit ("" = none) */
    std::vector<std::string> unit_args; /* format arguments, with {var} */
    std::string cleanup;                /* run after the implementation returns */
    /* Parameters of the implementation: (type, name suffix) pairs and the
       matching arguments passed by the wrapper (with {var}). */
    std::vector<std::pair<std::string, std::string>> impl_params;
    std::vector<std::string> impl_args;
    std::vector<std::pair<std::string, std::string>> extra_vars; /* (type, suffix) */
    bool limited_ok = false;                                     /* usable with the limited interface */
    /* How a default written in the declaration becomes a C value. */
    enum class Defaults { Object, Number, Bool, Text, Char, Buffer, None } defaults = Defaults::None;
    bool accepts_none_default = false; /* "= None" is the C value NULL */
};

/* Builds the conversion of a converter name and its arguments for the
   named function (used in messages). Throws DeclError for unknown names or
   arguments. */
Conversion make_conversion(const std::string &converter, const ConverterArgs &args, bool limited, int line);

/* Return converters: "-> int" and the like. */
struct ReturnConversion {
    std::string ctype;
    std::string failed; /* test on _return_value meaning failure */
    std::string build;  /* expression building the result object */
    bool limited_ok;
};
const ReturnConversion *find_return_conversion(const std::string &name);

/* ---- declarations ----------------------------------------------------- */

enum class ParamKind { PositionalOnly, PositionalOrKeyword, KeywordOnly, VarPositional, VarKeyword };

struct Param {
    std::string name;  /* as declared, used in keyword lists and messages */
    std::string cname; /* name of the implementation's parameter */
    std::string local; /* name of the wrapper's variable */
    ParamKind kind = ParamKind::PositionalOrKeyword;
    std::string converter; /* as declared */
    ConverterArgs args;
    Conversion conv;
    bool has_default = false;
    std::string default_text;   /* as written after '=' */
    std::string doc_default;    /* what the signature shows */
    std::string c_default;      /* C initial value */
    std::string star_version;   /* positional use deprecated, becomes keyword-only in this version */
    std::string kwd_version;    /* keyword use deprecated, becomes positional-only in this version */
    bool varargs_array = false; /* *args handed over as pointer and count */
    long default_length = 0;    /* byte length of a quoted default, for the _length variables */
    int line = 0;
};

enum class FuncKind { ModuleFunction, Method, ClassMethod, StaticMethod, New, Init };

struct ClassDecl {
    std::string name;    /* short name */
    std::string ctype;   /* C type of self, "TalObject *" by default */
    std::string typeobj; /* expression of the type object, may be empty */
};

struct Function {
    std::string name;       /* bare name: "compress", "__new__" */
    std::string cls;        /* class name or "" */
    std::string c_basename; /* zlib_compress */
    FuncKind kind = FuncKind::ModuleFunction;
    bool no_fastcall = false;     /* tuple (and dict) calling convention */
    std::string return_converter; /* "" = object */
    std::string self_name;        /* module, self or type */
    std::string self_ctype;
    bool defining_class = false;
    std::string defining_class_name;
    std::vector<Param> params; /* excluding self and the defining class */
    std::string doc;           /* the text after the parameters */
    std::string clone_source;  /* for messages only */
    int line = 0;
};

struct FileModel {
    std::string module;
    bool limited = false;
    std::vector<ClassDecl> classes;
    std::vector<Function> functions;
    std::map<std::string, std::pair<std::string, ConverterArgs>> aliases; /* converter NAME = BASE(args) */
};

/* Reads the declaration blocks of a source file. Throws DeclError. */
FileModel parse_source(const std::string &text);

/* The generated file for a parsed source. source_name is shown in the
   heading comment. Throws DeclError. */
std::string generate(const FileModel &model, const std::string &source_name);

/* ---- text helpers ----------------------------------------------------- */

std::string trim(const std::string &s);
std::vector<std::string> split_lines(const std::string &text);
bool starts_with(const std::string &s, const std::string &prefix);
/* The contents of a C string literal for text (no quotes). */
std::string c_escape(const std::string &text);
/* Replaces each {key} of the map in a snippet. */
std::string substitute(const std::string &snippet, const std::map<std::string, std::string> &values);
/* Fills text into lines of at most width columns, breaking at spaces and
   after hyphens inside words. */
std::vector<std::string> wrap_text(const std::string &text, size_t width);
std::string upper(const std::string &s);

}  // namespace clinic

#endif
