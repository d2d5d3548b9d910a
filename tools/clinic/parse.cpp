/* talvo_clinic: reading the declaration blocks of a module source. A
   block is a comment that opens with "[parser declaration]" and closes with
   "[end of parser declaration]"; it holds directives (module, class,
   converter) and at most one function declaration. The format is
   described in tools/clinic/README.md. Part of the talvo_clinic
   executable. */
#include "clinic.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace clinic {

namespace {

// Both markers are compared with a whole trimmed line, so a line with other text beside the marker
// neither opens nor closes a block.
const char *const kBlockStart = "/*[parser declaration]";
const char *const kBlockEnd = "[end of parser declaration]*/";

/* Names a parameter cannot have as a C identifier. */
const std::set<std::string> &cxx_keywords() {
    // Built on first use and then kept. A hit is not an error: name_params adds "_value" to the
    // parameter's C names. NULL and exit are in the set although they are not keywords.
    static const std::set<std::string> words = {
        "alignas",     "alignof",   "and",        "and_eq",    "asm",      "auto",         "bitand",
        "bitor",       "bool",      "break",      "case",      "catch",    "char",         "char8_t",
        "char16_t",    "char32_t",  "class",      "compl",     "concept",  "const",        "consteval",
        "constexpr",   "constinit", "const_cast", "continue",  "co_await", "co_return",    "co_yield",
        "decltype",    "default",   "delete",     "do",        "double",   "dynamic_cast", "else",
        "enum",        "explicit",  "export",     "extern",    "false",    "float",        "for",
        "friend",      "goto",      "if",         "inline",    "int",      "long",         "mutable",
        "namespace",   "new",       "noexcept",   "not",       "not_eq",   "nullptr",      "operator",
        "or",          "or_eq",     "private",    "protected", "public",   "register",     "reinterpret_cast",
        "requires",    "return",    "short",      "signed",    "sizeof",   "static",       "static_assert",
        "static_cast", "struct",    "switch",     "template",  "this",     "thread_local", "throw",
        "true",        "try",       "typedef",    "typeid",    "typename", "union",        "unsigned",
        "using",       "virtual",   "void",       "volatile",  "wchar_t",  "while",        "xor",
        "xor_eq",      "NULL",      "exit"};
    return words;
}

/* Names the generated wrapper uses for itself. */
const std::set<std::string> &wrapper_names() {
    // These matter for Param::local alone. A parameter called args keeps that spelling in cname
    // but becomes args_value in local.
    static const std::set<std::string> names = {
        "module",       "self",    "type", "args",     "nargs",   "kwnames",  "kwargs", "defining_class",
        "return_value", "ival",    "uval", "iobj",     "key",     "value",    "pos",    "k",
        "arg",          "ignored", "null", "fastargs", "argsbuf", "noptargs", "target"};
    return names;
}

// The cast is needed because isalnum is undefined for negative values, which a plain char can hold
// for bytes above 127.
bool is_ident_char(char c) { return std::isalnum((unsigned char)c) || c == '_'; }

// Tests the spelling only: C++ keywords pass here, and name_params deals with them later.
bool is_identifier(const std::string &s) {
    if (s.empty() || std::isdigit((unsigned char)s[0])) return false;
    return std::all_of(s.begin(), s.end(), is_ident_char);
}

// Counts leading spaces. A tab stops the count, so a line that starts with a tab has indent 0.
size_t indent_of(const std::string &line) {
    size_t n = 0;
    while (n < line.size() && line[n] == ' ') n++;
    return n;
}

/* A cursor over one declaration line. */
struct Scanner {
    // Held by reference, so the scanned string must outlive the scanner. The callers below scan
    // strings owned by their own callers or by parameters of the call.
    const std::string &s;
    size_t i = 0;
    // Used for error reports; it does not change while scanning.
    int line;

    void skip_space() {
        while (i < s.size() && std::isspace((unsigned char)s[i])) i++;
    }
    // Skips blanks first, so trailing spaces do not count as leftover text.
    bool at_end() {
        skip_space();
        return i >= s.size();
    }
    // Consumes c if it comes next after blanks. On a mismatch just the blanks are gone, so a
    // caller can try one character after another at the same place.
    bool take(char c) {
        skip_space();
        if (i < s.size() && s[i] == c) {
            i++;
            return true;
        }
        return false;
    }
    // Returns an empty string, without an error, when no identifier character comes next; the
    // caller has to test for that. A leading digit is accepted, so callers that need a real C name
    // also call is_identifier.
    std::string ident() {
        skip_space();
        size_t b = i;
        while (i < s.size() && is_ident_char(s[i])) i++;
        return s.substr(b, i - b);
    }
    /* A quoted text with backslash escapes of the quote and backslash. */
    std::string quoted() {
        // The cursor must stand on the opening quote: whatever character is there is taken as the
        // closing one too, which lets ' and " share this code.
        char q = s[i++];
        std::string out;
        while (i < s.size() && s[i] != q) {
            // The character after a backslash is copied as it stands, so \" gives " and \n gives
            // the letter n, not a newline. A backslash at the very end of the text falls to the
            // other branch and then ends in the error below.
            if (s[i] == '\\' && i + 1 < s.size()) {
                out += s[i + 1];
                i += 2;
            } else {
                out += s[i++];
            }
        }
        if (i >= s.size()) throw DeclError(line, "unterminated quoted text");
        i++;
        return out;
    }
    // The first character picks the form: a quote starts a text, a brace starts a set of names,
    // and anything else is a bare word.
    ArgValue value() {
        skip_space();
        ArgValue v;
        if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
            v.kind = ArgValue::Text;
            v.text = quoted();
            return v;
        }
        if (i < s.size() && s[i] == '{') {
            v.kind = ArgValue::Set;
            i++;
            // Testing for the brace before reading a name lets {} give an empty set and also
            // permits a comma before the closing brace.
            while (!take('}')) {
                std::string item = ident();
                if (item.empty()) throw DeclError(line, "expected a name in the set");
                v.items.push_back(item);
                // Without a comma the closing brace must come next. It is only looked at here,
                // because the loop condition is what consumes it.
                if (!take(',') && !(skip_space(), i < s.size() && s[i] == '}')) {
                    throw DeclError(line, "expected ',' or '}' in the set");
                }
            }
            return v;
        }
        // A bare word runs up to the next comma or closing parenthesis and keeps its inner blanks.
        // A value that contains one of those two characters has to be quoted.
        size_t b = i;
        while (i < s.size() && s[i] != ',' && s[i] != ')') i++;
        v.kind = ArgValue::Word;
        v.text = trim(s.substr(b, i - b));
        if (v.text.empty()) throw DeclError(line, "expected a value");
        return v;
    }
    // Expects the opening parenthesis to be consumed already and consumes the closing one. An
    // unclosed list cannot loop forever: at the end of the text ident() returns an empty key,
    // which is an error.
    ConverterArgs converter_args() {
        ConverterArgs args;
        while (!take(')')) {
            std::string key = ident();
            if (key.empty() || !take('=')) throw DeclError(line, "expected key=value in the converter arguments");
            // Checked before value() runs, because the assignment below would silently replace the
            // first value.
            if (args.count(key)) throw DeclError(line, "converter argument '" + key + "' given twice");
            args[key] = value();
            if (!take(',') && !(skip_space(), i < s.size() && s[i] == ')')) {
                throw DeclError(line, "expected ',' or ')' in the converter arguments");
            }
        }
        return args;
    }
};

/* ---- defaults --------------------------------------------------------- */

bool looks_numeric(const std::string &t) {
    // Judges the shape, not the value: an optional sign, then a digit or a point, then letters,
    // digits, points and signs. That admits -1, .5, 0x1F and 1e-5, while a lone sign is refused.
    if (t.empty()) return false;
    size_t b = (t[0] == '-' || t[0] == '+') ? 1 : 0;
    if (b >= t.size() || !(std::isdigit((unsigned char)t[b]) || t[b] == '.')) return false;
    return std::all_of(t.begin() + (long)b, t.end(),
                       [](char c) { return std::isalnum((unsigned char)c) || c == '.' || c == '+' || c == '-'; });
}

// With a prefix such as 'b' the quote is expected at index 1, otherwise at index 0. Quotes inside
// the text are not examined.
bool looks_quoted(const std::string &t, char prefix = 0) {
    size_t b = prefix ? 1 : 0;
    if (prefix && (t.empty() || t[0] != prefix)) return false;
    // The length test keeps a single quote character from counting as both the opening and the
    // closing one.
    return t.size() >= b + 2 && (t[b] == '\'' || t[b] == '"') && t.back() == t[b];
}

/* The bytes of a quoted literal written in the language's notation. */
std::string literal_bytes(const std::string &body, int line) {
    // The body comes without its quotes; the line is needed for errors only.
    std::string out;
    for (size_t i = 0; i < body.size(); i++) {
        char c = body[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        // Moves from the backslash to the character after it, so a body that ends in a backslash
        // is an error.
        if (++i >= body.size()) throw DeclError(line, "bad escape in a default value");
        char e = body[i];
        static const std::map<char, char> simple = {{'n', '\n'},  {'t', '\t'}, {'r', '\r'}, {'a', '\a'},
                                                    {'b', '\b'},  {'f', '\f'}, {'v', '\v'}, {'\\', '\\'},
                                                    {'\'', '\''}, {'"', '"'}};
        auto it = simple.find(e);
        if (it != simple.end()) {
            // Needs exactly two hex digits: \x41 gives the byte 0x41, which is A. With fewer
            // digits no branch matches and the escape is reported as unknown.
            out += it->second;
        } else if (e == 'x' && i + 2 < body.size() + 0 && std::isxdigit((unsigned char)body[i + 1]) &&
                   std::isxdigit((unsigned char)body[i + 2])) {
            out += (char)std::stoi(body.substr(i + 1, 2), nullptr, 16);
            i += 2;
        } else if (e >= '0' && e <= '7') {
            // Takes one to three octal digits, starting with the current one: \101 gives 1, then
            // 8, then 65, which is A.
            int v = 0, n = 0;
            while (n < 3 && i < body.size() && body[i] >= '0' && body[i] <= '7') {
                v = v * 8 + (body[i++] - '0');
                n++;
            }
            // The digit loop stops one past the last digit, and the outer loop will step forward
            // again; without this step back the next character would be lost.
            i--;
            out += (char)v;
        } else {
            throw DeclError(line, std::string("unknown escape \\") + e + " in a default value");
        }
    }
    return out;
}

// Turns a default written in the language's notation into a C expression. Which notations are
// accepted depends on p.conv.defaults, so the conversion must be filled in first. A case that
// finds no match breaks out of the switch and reaches the error at the end, which asks for an
// explicit c_default.
std::string c_default_for(const Param &p) {
    using D = Conversion::Defaults;
    const std::string &t = p.default_text;
    // Tested before the switch, so NULL is accepted for every kind of conversion, even one that
    // takes no other default.
    if (t == "NULL") return "NULL";
    switch (p.conv.defaults) {
    case D::Object:
        if (t == "None") return "Tal_None";
        if (t == "True") return "Tal_True";
        if (t == "False") return "Tal_False";
        break;
    case D::Bool:
        if (t == "True") return "1";
        if (t == "False") return "0";
        if (looks_numeric(t)) return t;
        break;
    case D::Number:
        if (looks_numeric(t) || is_identifier(t)) return t;
        if (t == "True") return "1";
        if (t == "False") return "0";
        break;
    case D::Text:
        // Where the conversion does not accept None, the text is not quoted either, so it ends in
        // the error below.
        if (t == "None" && p.conv.accepts_none_default) return "NULL";
        // The literal is decoded to bytes and then escaped again for C, since the two notations
        // differ: 'ab' in single quotes has to become "ab".
        if (looks_quoted(t)) return "\"" + c_escape(literal_bytes(t.substr(1, t.size() - 2), p.line)) + "\"";
        break;
    case D::Char:
        if (looks_quoted(t, 'b')) {
            // Drops the b, the opening quote and the closing quote: b'A' has four characters, so
            // one character is taken from index 2.
            std::string bytes = literal_bytes(t.substr(2, t.size() - 3), p.line);
            if (bytes.size() != 1) throw DeclError(p.line, "a char default must be one byte");
            unsigned char c = (unsigned char)bytes[0];
            // Printable ASCII is written as it is, apart from the quote and the backslash, which
            // would break the C literal. Other bytes become two hex digits: b'\n' is 0x0a, so the
            // result is '\x0a'.
            if (c >= 0x20 && c < 0x7f && c != '\'' && c != '\\') return std::string("'") + (char)c + "'";
            static const char hex[] = "0123456789abcdef";
            return std::string("'\\x") + hex[c >> 4] + hex[c & 15] + "'";
        }
        break;
    case D::Buffer:
        // An empty initializer stands for a buffer that was not given.
        if (t == "None") return "{}";
        break;
    case D::None:
        break;
    }
    throw DeclError(p.line, "default value '" + t + "' of parameter '" + p.name + "' needs a c_default");
}

/* ---- one block ---------------------------------------------------------- */

struct BlockParser {
    // Shared by the parsers of successive blocks, so a module, class, converter or function
    // declared in one block can be used in the later ones.
    FileModel &model;
    const std::vector<std::string> &lines;
    size_t first, last; /* the block's inner lines [first, last) */

    // Indexes count from 0, reported lines from 1.
    int lineno(size_t idx) const { return (int)idx + 1; }

    // Handles one directive; rest is the trimmed text after the word. Everything goes into the
    // model, so its effect lasts beyond this block.
    void directive(const std::string &word, const std::string &rest, int line) {
        Scanner sc{rest, 0, line};
        if (word == "module") {
            std::string name = sc.ident();
            if (name.empty()) throw DeclError(line, "module: expected a name");
            std::string flag = sc.ident();
            if (!flag.empty() && flag != "limited") throw DeclError(line, "module: unknown flag '" + flag + "'");
            if (!sc.at_end()) throw DeclError(line, "module: unexpected text");
            // Repeating the directive with the same name is allowed, and the flag of the latest
            // one then applies.
            if (!model.module.empty() && model.module != name)
                throw DeclError(line, "a second module in one file");
            model.module = name;
            model.limited = flag == "limited";
            return;
        }
        // Class names may carry the module as a prefix, which can be stripped only once the module
        // is known.
        if (model.module.empty()) throw DeclError(line, "declare the module first");
        if (word == "class") {
            ClassDecl c;
            // Cut at the first blank instead of read with ident(), which would stop at the dot in
            // a name such as mod.Foo. With module mod that name is stored as Foo.
            std::string name = trim(rest.substr(0, rest.find_first_of(" \t")));
            if (starts_with(name, model.module + ".")) name = name.substr(model.module.size() + 1);
            if (!is_identifier(name)) throw DeclError(line, "class: expected a name");
            // The name was not read through the scanner, so its cursor is moved past it by hand.
            // Without a blank the name fills the whole text and the cursor goes to the end.
            sc.i = rest.find_first_of(" \t");
            if (sc.i == std::string::npos) sc.i = rest.size();
            c.name = name;
            // Applies unless a quoted C type follows. Both quoted texts may be left out, but the
            // first one present is taken as the C type, so a type object cannot be given alone.
            c.ctype = "TalObject *";
            sc.skip_space();
            if (sc.i < rest.size() && rest[sc.i] == '"') c.ctype = sc.quoted();
            sc.skip_space();
            if (sc.i < rest.size() && rest[sc.i] == '"') c.typeobj = sc.quoted();
            if (!sc.at_end()) throw DeclError(line, "class: expected NAME \"C type\" \"type object\"");
            for (const ClassDecl &other : model.classes) {
                if (other.name == c.name) throw DeclError(line, "class '" + c.name + "' declared twice");
            }
            model.classes.push_back(c);
            return;
        }
        if (word == "converter") {
            std::string name = sc.ident();
            if (name.empty() || !sc.take('=')) throw DeclError(line, "converter: expected NAME = BASE(args)");
            std::string base = sc.ident();
            ConverterArgs args;
            if (sc.take('(')) args = sc.converter_args();
            if (!sc.at_end()) throw DeclError(line, "converter: unexpected text");
            // A later directive for the same name replaces the earlier one. The base is stored as
            // a plain name, and parse_param looks an alias up once, so a base that is itself an
            // alias is not followed further.
            model.aliases[name] = {base, args};
            return;
        }
        throw DeclError(line, "unknown directive '" + word + "'");
    }

    // The pointer refers to an element of model.classes and is good until another class is added.
    const ClassDecl *find_class(const std::string &name) const {
        for (const ClassDecl &c : model.classes) {
            if (c.name == name) return &c;
        }
        return nullptr;
    }

    /* Resolves "module.Class.name" (module part optional) into f. */
    void name_function(Function &f, const std::string &dotted, int line) {
        // Splits at the dots. An empty part, as in a..b, is kept here and refused by the
        // identifier check below.
        std::vector<std::string> parts;
        size_t b = 0;
        while (true) {
            size_t dot = dotted.find('.', b);
            parts.push_back(dotted.substr(b, dot == std::string::npos ? std::string::npos : dot - b));
            if (dot == std::string::npos) break;
            b = dot + 1;
        }
        // Copied before the module part is dropped, because the C name follows the spelling in the
        // header: mod.Foo.bar gives mod_Foo_bar, while Foo.bar gives Foo_bar.
        std::vector<std::string> written = parts;
        // Needs more than one part, so that a function with the same name as its module keeps its
        // name.
        if (parts.size() > 1 && parts[0] == model.module) parts.erase(parts.begin());
        for (const std::string &p : parts) {
            if (!is_identifier(p)) throw DeclError(line, "bad function name '" + dotted + "'");
        }
        if (parts.size() > 2) throw DeclError(line, "bad function name '" + dotted + "'");
        f.name = parts.back();
        if (parts.size() == 2) {
            f.cls = parts[0];
            // The class must have been declared earlier, in this block or a previous one. set_kind
            // relies on this check when it uses the class without testing for null.
            if (find_class(f.cls) == nullptr) throw DeclError(line, "class '" + f.cls + "' is not declared");
        }
        std::string base;
        for (const std::string &p : written) {
            // The special names lose their underscores: Foo.__init__ gives Foo_init.
            std::string piece = p == "__new__" ? "new" : p == "__init__" ? "init" : p;
            base += (base.empty() ? "" : "_") + piece;
        }
        // This is the default; an "as" clause in the header replaces it afterwards.
        f.c_basename = base;
    }

    // Compares in the form Class.name, or the bare name for module functions, with the module
    // prefix optional. It sees just the functions stored so far, so the source of a clone has to
    // come before the clone.
    const Function *find_function(const std::string &dotted) const {
        std::string name = dotted;
        if (starts_with(name, model.module + ".")) name = name.substr(model.module.size() + 1);
        for (const Function &f : model.functions) {
            std::string full = f.cls.empty() ? f.name : f.cls + "." + f.name;
            if (full == name) return &f;
        }
        return nullptr;
    }

    // Derives the kind from the name, the class and the decorators, and then the default self
    // parameter from the kind. name_function must have run before it.
    void set_kind(Function &f, const std::set<std::string> &decorators, int line) {
        bool classmethod = decorators.count("classmethod") > 0;
        bool staticmethod = decorators.count("staticmethod") > 0;
        f.no_fastcall = decorators.count("no_fastcall") > 0;
        // The special names are tested before the decorators, so a single @classmethod or
        // @staticmethod on them does not change the kind.
        if (f.name == "__new__") {
            f.kind = FuncKind::New;
        } else if (f.name == "__init__") {
            f.kind = FuncKind::Init;
        } else if (f.cls.empty()) {
            if (classmethod || staticmethod) throw DeclError(line, "@classmethod and @staticmethod need a class");
            f.kind = FuncKind::ModuleFunction;
        } else {
            f.kind = classmethod    ? FuncKind::ClassMethod
                     : staticmethod ? FuncKind::StaticMethod
                                    : FuncKind::Method;
        }
        if (classmethod && staticmethod)
            throw DeclError(line, "@classmethod and @staticmethod exclude each other");
        if (f.kind == FuncKind::New || f.kind == FuncKind::Init) {
            if (f.cls.empty()) throw DeclError(line, f.name + " needs a class");
            f.no_fastcall = true;
        }
        // Null for module functions only. Method and Init have a class at this point, which
        // name_function has found, so c->ctype below is valid.
        const ClassDecl *c = f.cls.empty() ? nullptr : find_class(f.cls);
        switch (f.kind) {
        case FuncKind::ModuleFunction:
            f.self_name = "module";
            f.self_ctype = "TalObject *";
            break;
        case FuncKind::Method:
        case FuncKind::Init:
            f.self_name = "self";
            f.self_ctype = c->ctype;
            break;
        case FuncKind::ClassMethod:
        case FuncKind::New:
            // These receive the type instead of an instance, hence a different name and C type
            // from the class's own.
            f.self_name = "type";
            f.self_ctype = "TalTypeObject *";
            break;
        case FuncKind::StaticMethod:
            f.self_name = "";
            f.self_ctype = "";
            break;
        }
    }

    // Reads "name", optionally followed by ": converter(args)" and "= default", with * or **
    // allowed in front. The kind may still change in apply_markers, because a parameter line does
    // not show which markers surround it.
    Param parse_param(const std::string &text, int line) {
        Param p;
        p.line = line;
        Scanner sc{text, 0, line};
        if (sc.take('*')) {
            p.kind = sc.take('*') ? ParamKind::VarKeyword : ParamKind::VarPositional;
        }
        p.name = sc.ident();
        if (!is_identifier(p.name)) throw DeclError(line, "expected a parameter name");
        if (sc.take(':')) {
            p.converter = sc.ident();
            if (p.converter.empty()) throw DeclError(line, "expected a converter name");
            if (sc.take('(')) p.args = sc.converter_args();
        }
        if (sc.take('=')) {
            p.has_default = true;
            // The default is the rest of the line, taken unparsed, so it may hold commas, quotes
            // or parentheses. Nothing can follow it, which is why the cursor is then set to the
            // end.
            p.default_text = trim(text.substr(sc.i));
            if (p.default_text.empty()) throw DeclError(line, "expected a default value");
            sc.i = text.size();
        }
        if (!sc.at_end()) throw DeclError(line, "unexpected text after the parameter");
        if (p.kind == ParamKind::VarPositional) {
            if (p.has_default || !p.args.empty() ||
                !(p.converter.empty() || p.converter == "tuple" || p.converter == "array")) {
                throw DeclError(line, "*" + p.name + " takes the converter tuple or array and no default");
            }
            p.varargs_array = p.converter == "array";
            p.converter = p.varargs_array ? "array" : "tuple";
            return p;
        }
        if (p.kind == ParamKind::VarKeyword) {
            if (p.has_default || !p.args.empty() || !(p.converter.empty() || p.converter == "dict")) {
                throw DeclError(line, "**" + p.name + " takes the converter dict and no default");
            }
            p.converter = "dict";
            return p;
        }
        // Must be set before the alias lookup, which goes by the converter's name.
        if (p.converter.empty()) p.converter = "object";
        auto alias = model.aliases.find(p.converter);
        if (alias != model.aliases.end()) {
            ConverterArgs merged = alias->second.second;
            // Arguments written at the parameter override those of the alias: an alias with a=1,
            // b=2 used with b=3 gives a=1, b=3.
            for (const auto &kv : p.args) merged[kv.first] = kv.second;
            p.converter = alias->second.first;
            p.args = merged;
        }
        return p;
    }

    /* Fills the conversion and the default of a named parameter. */
    void finish_param(Param &p) {
        // Expects an alias to be resolved already, as parse_param does. It comes first because
        // c_default_for chooses by p.conv.
        p.conv = make_conversion(p.converter, p.args, model.limited, p.line);
        auto cd = p.args.find("c_default");
        auto dd = p.args.find("doc_default");
        if (cd != p.args.end() && cd->second.kind != ArgValue::Text)
            throw DeclError(p.line, "c_default must be a quoted text");
        if (dd != p.args.end() && dd->second.kind != ArgValue::Text)
            throw DeclError(p.line, "doc_default must be a quoted text");
        if (!p.has_default) {
            if (cd != p.args.end() || dd != p.args.end()) {
                throw DeclError(p.line, "c_default and doc_default need a default value");
            }
            return;
        }
        // An explicit c_default skips the translation, so it also allows default texts that
        // c_default_for would refuse.
        p.c_default = cd != p.args.end() ? cd->second.text : c_default_for(p);
        // The length is in decoded bytes: for 'a\n' it is 2, not 3. It is computed even when
        // c_default is given, so a bad escape is still reported then.
        if (looks_quoted(p.default_text)) {
            p.default_length =
                (long)literal_bytes(p.default_text.substr(1, p.default_text.size() - 2), p.line).size();
        }
        if (dd != p.args.end()) {
            p.doc_default = dd->second.text;
        } else {
            // NULL has no spelling in the language itself, so the documentation shows a
            // placeholder for it.
            p.doc_default = p.default_text == "NULL" ? "<unrepresentable>" : p.default_text;
        }
    }

    /* Applies the markers (/, *, / [from V], * [from V]) and checks the
       parameter list. markers[i] holds the markers that came before
       params[i]; markers[params.size()] those at the end. */
    void apply_markers(Function &f, const std::vector<std::vector<std::pair<std::string, int>>> &markers) {
        // Needs one more entry in markers than in params, which parse() keeps up. For a, /, b, *,
        // c the slash sits in markers[1] and the star in markers[2]; a becomes positional-only, b
        // keeps its kind and c becomes keyword-only.
        std::vector<Param> &ps = f.params;
        bool seen_slash = false, seen_star = false, seen_varargs = false;
        std::string star_version;
        size_t kwd_group_start = 0;
        for (size_t i = 0; i <= ps.size(); i++) {
            // Markers are handled before the parameter they precede, so that a star already
            // applies to that parameter.
            for (const auto &[marker, line] : markers[i]) {
                if (marker == "/") {
                    if (seen_slash) throw DeclError(line, "'/' given twice");
                    if (seen_star || seen_varargs || !star_version.empty())
                        throw DeclError(line, "'/' must come before '*'");
                    // A slash works backwards, on the parameters already passed, unlike a star,
                    // which affects those that follow.
                    for (size_t j = 0; j < i; j++) ps[j].kind = ParamKind::PositionalOnly;
                    for (size_t j = 0; j < i; j++) {
                        if (!ps[j].kwd_version.empty())
                            throw DeclError(line, "'/ [from ...]' must come after '/'");
                    }
                    seen_slash = true;
                    // A later "/ [from V]" then covers just the parameters after the slash.
                    kwd_group_start = i;
                } else if (marker == "*") {
                    if (seen_star || seen_varargs) throw DeclError(line, "'*' given twice");
                    seen_star = true;
                    // At the end, or directly before **name, a bare star would have no parameter
                    // to make keyword-only.
                    if (i == ps.size() || ps[i].kind == ParamKind::VarKeyword) {
                        throw DeclError(line, "named parameters must follow '*'");
                    }
                } else if (starts_with(marker, "* ")) {
                    if (seen_star || seen_varargs) throw DeclError(line, "'* [from ...]' must come before '*'");
                    // Drops the star and the blank: "* 3.14" leaves "3.14". The parameters that
                    // follow are tagged with it until a plain star or *name.
                    star_version = marker.substr(2);
                    if (i == ps.size()) throw DeclError(line, "parameters must follow '* [from ...]'");
                } else { /* "/ V" */
                    if (seen_star || seen_varargs || !star_version.empty()) {
                        throw DeclError(line, "'/ [from ...]' must come before '*'");
                    }
                    if (kwd_group_start == i) throw DeclError(line, "no parameter before '/ [from ...]'");
                    // Marks the parameters since the last slash or versioned slash. With a, /, b,
                    // / [from 3.14] only b gets 3.14. Moving the group start afterwards lets a
                    // further versioned slash carry its own version.
                    for (size_t j = kwd_group_start; j < i; j++) ps[j].kwd_version = marker.substr(2);
                    kwd_group_start = i;
                }
            }
            // The extra round exists for the markers after the last parameter; there is no ps[i]
            // in it.
            if (i == ps.size()) break;
            Param &p = ps[i];
            if (p.kind == ParamKind::VarPositional) {
                if (seen_varargs || seen_star) throw DeclError(p.line, "*" + p.name + " after '*'");
                // Parameters after *name can be passed by keyword only, just as after a bare star.
                seen_varargs = true;
            } else if (p.kind == ParamKind::VarKeyword) {
                if (i + 1 != ps.size()) throw DeclError(p.line, "**" + p.name + " must be the last parameter");
            } else if (seen_star || seen_varargs) {
                p.kind = ParamKind::KeywordOnly;
            } else {
                p.star_version = star_version;
            }
        }
        if (f.kind == FuncKind::Init || f.kind == FuncKind::New) {
            /* nothing special: the class name shows in the signature */
        }
        /* Required positional parameters come first, and so do required
           keyword-only ones: the runtime counts them that way. */
        bool optional_seen = false, optional_kw_seen = false;
        // This second pass needs the final kinds, which the loop above has now settled.
        std::set<std::string> names;
        for (const Param &p : ps) {
            if (!names.insert(p.name).second) throw DeclError(p.line, "parameter '" + p.name + "' given twice");
            if (p.kind == ParamKind::PositionalOnly || p.kind == ParamKind::PositionalOrKeyword) {
                if (p.has_default) {
                    optional_seen = true;
                } else if (optional_seen) {
                    throw DeclError(p.line, "required parameter '" + p.name + "' after an optional one");
                }
            } else if (p.kind == ParamKind::KeywordOnly) {
                if (p.has_default) {
                    optional_kw_seen = true;
                } else if (optional_kw_seen) {
                    throw DeclError(p.line,
                                    "required keyword-only parameter '" + p.name + "' after an optional one");
                }
            }
        }
    }

    void name_params(Function &f) {
        // Names already taken in the signature. Either can be empty, for a static method or
        // without a defining class; that matches no parameter, since parameter names are not
        // empty.
        std::set<std::string> impl_taken = {f.self_name, f.defining_class_name};
        for (Param &p : f.params) {
            // A parameter called class becomes class_value in both cname and local.
            bool reserved = cxx_keywords().count(p.name) || impl_taken.count(p.name);
            p.cname = reserved ? p.name + "_value" : p.name;
            // The local name has more to avoid: the wrapper's own variables and names with a
            // leading underscore. A parameter _x keeps _x as cname but gets _x_value as local.
            bool local_reserved = reserved || wrapper_names().count(p.name) || p.name[0] == '_';
            p.local = local_reserved ? p.name + "_value" : p.name;
        }
    }

    void parse() {
        // One index runs forward through the block: directives and decorators, header, parameters,
        // documentation. Each stage stops at the first line it does not take and leaves it to the
        // next.
        size_t i = first;
        std::set<std::string> decorators;
        /* Directives and decorators. */
        for (; i < last; i++) {
            std::string t = trim(lines[i]);
            if (t.empty()) continue;
            if (t[0] == '@') {
                std::string d = t.substr(1);
                static const std::set<std::string> known = {"classmethod", "staticmethod", "no_fastcall"};
                if (!known.count(d)) throw DeclError(lineno(i), "unknown decorator '" + t + "'");
                decorators.insert(d);
                continue;
            }
            size_t sp = t.find_first_of(" \t");
            std::string word = t.substr(0, sp);
            // The blank after the word is required, so a header such as module.f is not mistaken
            // for a directive.
            if (sp != std::string::npos && (word == "module" || word == "class" || word == "converter")) {
                // Decorators belong to the function header that follows, so a directive may not
                // come between them.
                if (!decorators.empty()) throw DeclError(lineno(i), "a decorator before a directive");
                directive(word, trim(t.substr(sp)), lineno(i));
                continue;
            }
            break;
        }
        // A block may hold directives alone; they have already changed the model, and no function
        // is added.
        if (i >= last) {
            if (!decorators.empty()) throw DeclError(lineno(last), "a decorator without a function");
            return;
        }
        if (model.module.empty()) throw DeclError(lineno(i), "declare the module before its functions");
        size_t base_indent = indent_of(lines[i]);
        Function f;
        f.line = lineno(i);
        parse_header(f, trim(lines[i]), decorators, lineno(i));
        i++;

        /* Parameters: the lines indented under the header. */
        std::vector<std::vector<std::pair<std::string, int>>> markers(1);
        // Zero means that no parameter has been seen. It cannot be a real value, because
        // parameters are indented deeper than the header.
        size_t param_indent = 0;
        bool cloned = !f.clone_source.empty();
        for (; i < last; i++) {
            const std::string &raw = lines[i];
            std::string t = trim(raw);
            if (t.empty()) continue;
            size_t ind = indent_of(raw);
            // The first line not indented deeper than the header starts the documentation. Blank
            // lines do not end the parameters; they were skipped above.
            if (ind <= base_indent) break;
            if (cloned) throw DeclError(lineno(i), "a cloned function takes its parameters from its source");
            if (param_indent == 0) param_indent = ind;
            if (ind != param_indent) {
                throw DeclError(lineno(i),
                                "unexpected indentation (parameters take no documentation of their own)");
            }
            if (t == "/" || t == "*") {
                // The last entry collects the markers for the parameter still to come, or for the
                // end of the list.
                markers.back().push_back({t, lineno(i)});
                continue;
            }
            // The tests on the second character leave *args and **kwargs to parse_param; what
            // remains is a marker with text after it.
            if ((t[0] == '/' || t[0] == '*') && t.size() > 1 && t[1] != '*' && !is_ident_char(t[1])) {
                std::string rest = trim(t.substr(1));
                if (rest.size() > 7 && starts_with(rest, "[from ") && rest.back() == ']') {
                    // Removes "[from " and "]", seven characters together: "[from 3.14]" has 11,
                    // so 4 are taken from index 6.
                    std::string version = trim(rest.substr(6, rest.size() - 7));
                    if (version.empty() || !std::all_of(version.begin(), version.end(), [](char c) {
                            return std::isdigit((unsigned char)c) || c == '.';
                        })) {
                        throw DeclError(lineno(i), "expected a version such as [from 3.14]");
                    }
                    // Stored as the sign, a blank and the version, for example "/ 3.14";
                    // apply_markers tells the versioned form from the plain one by that blank.
                    markers.back().push_back({std::string(1, t[0]) + " " + version, lineno(i)});
                    continue;
                }
                throw DeclError(lineno(i), "expected '" + std::string(1, t[0]) + "' or '" + t[0] + " [from X.Y]'");
            }
            Param p = parse_param(t, lineno(i));
            // These two describe what the function receives besides its arguments, so they enter
            // neither params nor markers.
            if (p.converter == "self" || p.converter == "defining_class") {
                special_param(f, p);
                continue;
            }
            if (p.kind != ParamKind::VarPositional && p.kind != ParamKind::VarKeyword) finish_param(p);
            f.params.push_back(p);
            // Grows together with params, so that markers has one entry more than there are
            // parameters.
            markers.emplace_back();
        }

        /* The documentation: everything after the parameters. */
        std::vector<std::string> doc;
        for (; i < last; i++) {
            std::string line = lines[i];
            while (!line.empty() && std::isspace((unsigned char)line.back())) line.pop_back();
            // Removes the block's indent but no more than the line has: with a base of 4, a line
            // indented by 6 keeps 2 spaces, and one indented by 2 loses no text.
            doc.push_back(line.substr(std::min(base_indent, indent_of(line))));
        }
        while (!doc.empty() && doc.back().empty()) doc.pop_back();
        std::string text;
        for (size_t k = 0; k < doc.size(); k++) text += (k ? "\n" : "") + doc[k];

        if (cloned) {
            // The pointer into model.functions stays valid here because the new function is not
            // added until the end.
            const Function *src = find_function(f.clone_source);
            if (src == nullptr) throw DeclError(f.line, "cannot clone unknown function '" + f.clone_source + "'");
            // The copied parameters carry their final kinds, conversions and defaults, so
            // apply_markers is not run for a clone.
            f.params = src->params;
            if (f.return_converter.empty()) f.return_converter = src->return_converter;
            f.doc = text.empty() ? src->doc : text;
            f.defining_class = src->defining_class;
            f.defining_class_name = src->defining_class_name;
            // A self type set by hand in the source is kept only within the same class; in another
            // class the type of that class applies.
            if (f.self_name == "self" && src->self_name == "self" && f.cls == src->cls)
                f.self_ctype = src->self_ctype;
        } else {
            f.doc = text;
            apply_markers(f, markers);
        }
        // Comes after the cloning so that an inherited return converter is checked against the new
        // function's kind as well.
        if (!f.return_converter.empty()) {
            const ReturnConversion *rc = find_return_conversion(f.return_converter);
            if (rc == nullptr) throw DeclError(f.line, "unknown return converter '" + f.return_converter + "'");
            if (model.limited && !rc->limited_ok)
                throw DeclError(f.line, "return converter not available with the limited interface");
            if (f.kind == FuncKind::New || f.kind == FuncKind::Init)
                throw DeclError(f.line, f.name + " takes no return converter");
        }
        if (f.defining_class && (f.kind != FuncKind::Method && f.kind != FuncKind::ModuleFunction)) {
            throw DeclError(f.line, "defining_class needs an instance method or a module function");
        }
        // Runs for clones too, since the name of self may differ from the source's and change
        // which parameters need a suffix.
        name_params(f);
        // Different names can give one C name: Foo.bar and Foo_bar both become Foo_bar. An "as"
        // clause can tell them apart.
        for (const Function &other : model.functions) {
            if (other.c_basename == f.c_basename) throw DeclError(f.line, "'" + f.c_basename + "' declared twice");
        }
        // Added after the checks, so a function cannot be found as its own clone source.
        model.functions.push_back(f);
    }

    void parse_header(Function &f, const std::string &header, const std::set<std::string> &decorators, int line) {
        // After the name, the parts "as NAME", "= SOURCE" and "-> CONVERTER" may come in any
        // order; if one is repeated, the last counts.
        Scanner sc{header, 0, line};
        sc.skip_space();
        size_t b = sc.i;
        while (sc.i < header.size() && (is_ident_char(header[sc.i]) || header[sc.i] == '.')) sc.i++;
        std::string dotted = header.substr(b, sc.i - b);
        if (dotted.empty()) throw DeclError(line, "expected a function name");
        // Must come before the loop, because it sets the default C name that "as" replaces.
        name_function(f, dotted, line);
        while (!sc.at_end()) {
            if (sc.take('=')) {
                sc.skip_space();
                size_t s = sc.i;
                while (sc.i < header.size() && (is_ident_char(header[sc.i]) || header[sc.i] == '.')) sc.i++;
                f.clone_source = header.substr(s, sc.i - s);
                if (f.clone_source.empty()) throw DeclError(line, "expected the name of the function to clone");
            } else if (sc.take('-')) {
                if (!sc.take('>')) throw DeclError(line, "expected '->'");
                f.return_converter = sc.ident();
                if (f.return_converter.empty()) throw DeclError(line, "expected a return converter after '->'");
            } else {
                // Any other character gives an empty word here and so an error, which keeps the
                // loop from standing still.
                std::string word = sc.ident();
                if (word != "as") throw DeclError(line, "unexpected text in the function header");
                f.c_basename = sc.ident();
                if (f.c_basename.empty()) throw DeclError(line, "expected a C name after 'as'");
            }
        }
        set_kind(f, decorators, line);
        // Tested after set_kind, which settles the kind and may turn no_fastcall on.
        if (model.limited && (f.kind == FuncKind::New || f.kind == FuncKind::Init || f.no_fastcall)) {
            throw DeclError(line, "the limited interface supports module functions and plain methods only");
        }
    }

    /* "name: self(type=...)" renames self; "name: defining_class" asks for
       the defining class. */
    void special_param(Function &f, const Param &p) {
        // Checked against params, so that neither of these can follow an ordinary parameter.
        if (!f.params.empty() || p.has_default || p.kind != ParamKind::PositionalOrKeyword) {
            throw DeclError(p.line, p.converter + " parameters come first and take no default");
        }
        if (p.converter == "self") {
            // Fixes the order self, defining class, ordinary parameters. A static method has no
            // self to rename.
            if (f.defining_class || f.kind == FuncKind::StaticMethod)
                throw DeclError(p.line, "self must be the first parameter");
            for (const auto &kv : p.args) {
                if (kv.first != "type" || kv.second.kind != ArgValue::Text)
                    throw DeclError(p.line, "self takes only type=\"...\"");
                // Replaces the C type that set_kind took from the class, for this function and its
                // clones in the same class.
                f.self_ctype = kv.second.text;
            }
            f.self_name = p.name;
            return;
        }
        if (!p.args.empty()) throw DeclError(p.line, "defining_class takes no arguments");
        if (f.defining_class) throw DeclError(p.line, "defining_class given twice");
        if (model.limited) throw DeclError(p.line, "defining_class is not available with the limited interface");
        f.defining_class = true;
        // name_params treats this name as taken, so an ordinary parameter with the same name gets
        // a suffix.
        f.defining_class_name = p.name;
    }
};

}  // namespace

// Runs the blocks in file order into one model and ignores the text between them. The first error
// leaves by exception, so a caller gets a complete model or none. A source without blocks gives an
// empty model.
FileModel parse_source(const std::string &text) {
    FileModel model;
    std::vector<std::string> lines = split_lines(text);
    for (size_t i = 0; i < lines.size(); i++) {
        if (trim(lines[i]) != kBlockStart) continue;
        size_t end = i + 1;
        while (end < lines.size() && trim(lines[end]) != kBlockEnd) {
            // A start marker inside an open block is reported at once, instead of reading the
            // second block as part of the first.
            if (trim(lines[end]) == kBlockStart)
                throw DeclError((int)end + 1, "a declaration block inside another");
            end++;
        }
        if (end >= lines.size()) throw DeclError((int)i + 1, "declaration block without its end line");
        // The parser gets the lines between the markers, from i + 1 up to but not including end.
        BlockParser bp{model, lines, i + 1, end};
        bp.parse();
        // The loop then steps past the end marker, so the block's inner lines are not searched
        // again.
        i = end;
    }
    return model;
}

}  // namespace clinic
