/* talvo_clinic: writing the generated file of a module. For each declared
   function: its documentation string, its method-table entry macro, the
   prototype of the hand-written _impl function and the parsing wrapper
   that checks and converts the arguments and calls it. Part of the
   talvo_clinic executable. */
#include "clinic.h"

#include <algorithm>
#include <set>

namespace clinic {

namespace {

constexpr size_t kSignatureWidth = 72;
constexpr size_t kNoteWidth = 70;

/* ---- an indented code buffer ----------------------------------------- */

struct Code {
    std::string out;
    void line(const std::string &text, int indent = 1) {
        if (text.empty()) {
            out += "\n";
            return;
        }
        out += std::string((size_t)indent * 4, ' ') + text + "\n";
    }
    /* A multi-line snippet, each line indented. */
    void block(const std::string &snippet, int indent = 1) {
        for (const std::string &l : split_lines(snippet)) line(l, indent);
    }
};

std::string declare(const std::string &ctype, const std::string &name) {
    if (!ctype.empty() && ctype.back() == '*') return ctype + name;
    return ctype + " " + name;
}

std::string join(const std::vector<std::string> &items, const std::string &sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); i++) out += (i ? sep : "") + items[i];
    return out;
}

std::string quoted_list(const std::vector<std::string> &names) {
    std::string out;
    for (size_t i = 0; i < names.size(); i++) {
        if (i) out += i + 1 == names.size() ? " and " : ", ";
        out += "'" + names[i] + "'";
    }
    return out;
}

/* ---- one function ------------------------------------------------------ */

enum class Convention { NoArgs, One, Fast, FastKeywords, Method, Tuple, TupleKeywords };

struct FunctionWriter {
    const FileModel &model;
    const Function &f;
    bool &needs_keyword_helper;

    FunctionWriter(const FileModel &m, const Function &fn, bool &helper)
        : model(m), f(fn), needs_keyword_helper(helper) {}

    std::vector<const Param *> positional, kwonly;
    const Param *varargs = nullptr, *varkw = nullptr;
    int posonly = 0, minpos = 0, minkw = 0;
    bool format_mode = false;
    Convention conv = Convention::Fast;

    int maxpos() const { return (int)positional.size(); }
    bool tuple_call() const { return conv == Convention::Tuple || conv == Convention::TupleKeywords; }
    bool is_slot() const { return f.kind == FuncKind::New || f.kind == FuncKind::Init; }
    bool keyword_parse() const {
        return conv == Convention::FastKeywords || conv == Convention::Method || conv == Convention::TupleKeywords;
    }

    /* Name in the runtime's messages: the function, or the class for
       __new__ and __init__. */
    std::string record_name() const { return is_slot() ? f.cls : f.name; }
    /* Name in deprecation warnings. */
    std::string warning_name() const {
        if (f.cls.empty()) return f.name;
        std::string base = model.module + "." + f.cls;
        return is_slot() ? base : base + "." + f.name;
    }
    const ClassDecl *cls() const {
        for (const ClassDecl &c : model.classes) {
            if (c.name == f.cls) return &c;
        }
        return nullptr;
    }

    DeclError error(const std::string &what) const { return DeclError(f.line, f.name + ": " + what); }

    void classify() {
        bool keyword_params = varkw != nullptr;
        for (const Param &p : f.params) {
            switch (p.kind) {
            case ParamKind::PositionalOnly:
                posonly++;
                positional.push_back(&p);
                break;
            case ParamKind::PositionalOrKeyword:
                positional.push_back(&p);
                keyword_params = true;
                break;
            case ParamKind::KeywordOnly:
                kwonly.push_back(&p);
                keyword_params = true;
                if (!p.has_default) minkw++;
                break;
            case ParamKind::VarPositional:
                varargs = &p;
                break;
            case ParamKind::VarKeyword:
                varkw = &p;
                keyword_params = true;
                break;
            }
            if ((p.kind == ParamKind::PositionalOnly || p.kind == ParamKind::PositionalOrKeyword) &&
                !p.has_default) {
                minpos++;
            }
            if (p.kind != ParamKind::VarPositional && p.kind != ParamKind::VarKeyword && p.conv.parse.empty()) {
                format_mode = true;
            }
        }
        if (f.no_fastcall) {
            conv = keyword_params ? Convention::TupleKeywords : Convention::Tuple;
        } else if (f.defining_class) {
            conv = Convention::Method;
        } else if (f.params.empty()) {
            conv = Convention::NoArgs;
        } else if (f.params.size() == 1 && posonly == 1 && minpos == 1 && !format_mode) {
            conv = Convention::One;
        } else {
            conv = keyword_params ? Convention::FastKeywords : Convention::Fast;
        }
        if (format_mode) {
            if (varargs || varkw) throw error("*args and **kwargs need converters that convert inline");
            if (minkw) throw error("required keyword-only parameters need converters that convert inline");
            for (const Param &p : f.params) {
                if (p.conv.unit.empty()) {
                    throw error("parameter '" + p.name + "' has no format unit, and '" + first_format_only() +
                                "' needs the format parser");
                }
            }
        }
        if (model.limited) {
            if (keyword_params || varargs)
                throw error("the limited interface supports positional-only parameters only");
        }
    }

    std::string first_format_only() const {
        for (const Param &p : f.params) {
            if (p.conv.parse.empty()) return p.name;
        }
        return "";
    }

    /* ---- documentation ----------------------------------------------- */

    std::string render(const Param &p) const { return p.has_default ? p.name + "=" + p.doc_default : p.name; }

    std::string signature() const {
        std::vector<std::string> items;
        std::string self_item;
        switch (f.kind) {
        case FuncKind::ModuleFunction:
            self_item = "$module";
            break;
        case FuncKind::Method:
            self_item = "$self";
            break;
        case FuncKind::ClassMethod:
            self_item = "$type";
            break;
        default:
            break;
        }
        if (!self_item.empty()) items.push_back(self_item);
        for (const Param *p : positional) {
            if (p->kind == ParamKind::PositionalOnly) items.push_back(render(*p));
        }
        if (posonly > 0 || !self_item.empty()) items.push_back("/");
        for (const Param *p : positional) {
            if (p->kind != ParamKind::PositionalOnly) items.push_back(render(*p));
        }
        if (varargs) {
            items.push_back("*" + varargs->name);
        } else if (!kwonly.empty()) {
            items.push_back("*");
        }
        for (const Param *p : kwonly) items.push_back(render(*p));
        if (varkw) items.push_back("**" + varkw->name);

        std::string head = (is_slot() ? f.cls : f.name) + "(";
        std::string indent(head.size(), ' ');
        std::vector<std::string> lines;
        std::string line = head;
        bool fresh = true;
        for (size_t i = 0; i < items.size(); i++) {
            std::string piece = items[i] + (i + 1 == items.size() ? ")" : ",");
            if (fresh) {
                line += piece;
                fresh = false;
            } else if (line.size() + 1 + piece.size() > kSignatureWidth) {
                lines.push_back(line);
                line = indent + piece;
            } else {
                line += " " + piece;
            }
        }
        if (items.empty()) line += ")";
        lines.push_back(line);
        return join(lines, "\n");
    }

    std::string note(const std::string &warning) const {
        return join(wrap_text("Note: " + warning, kNoteWidth), "\n") + "\n";
    }

    std::string docstring() const {
        std::string text = f.doc;
        std::vector<std::string> notes;
        if (!kwd_warning().empty()) notes.push_back(note(kwd_warning()));
        if (!star_warning().empty()) notes.push_back(note(star_warning()));
        if (!notes.empty()) {
            if (!text.empty()) text += "\n\n";
            text += join(notes, "\n\n");
        }
        return signature() + "\n--\n\n" + text;
    }

    /* ---- deprecation texts --------------------------------------------- */

    /* Parameters grouped by the version in which they change, in
       declaration order. */
    static std::vector<std::pair<std::string, std::vector<std::string>>>
    by_version(const std::vector<const Param *> &params, std::string Param::*version) {
        std::vector<std::pair<std::string, std::vector<std::string>>> groups;
        for (const Param *p : params) {
            const std::string &v = p->*version;
            if (v.empty()) continue;
            if (groups.empty() || groups.back().first != v) groups.push_back({v, {}});
            groups.back().second.push_back(p->name);
        }
        return groups;
    }

    std::vector<const Param *> star_params() const {
        std::vector<const Param *> out;
        for (const Param *p : positional) {
            if (!p->star_version.empty()) out.push_back(p);
        }
        return out;
    }
    std::vector<const Param *> kwd_params() const {
        std::vector<const Param *> out;
        for (const Param *p : positional) {
            if (!p->kwd_version.empty()) out.push_back(p);
        }
        return out;
    }

    std::string star_warning() const {
        std::vector<const Param *> ps = star_params();
        if (ps.empty()) return "";
        size_t before = positional.size() - ps.size();
        std::string text;
        if (before == 0) {
            text = "Passing positional arguments to ";
        } else if (ps.size() == 1) {
            text = "Passing " + std::to_string(before + 1) + " positional arguments to ";
        } else {
            text = "Passing more than " + std::to_string(before) + " positional argument" +
                   (before == 1 ? "" : "s") + " to ";
        }
        text += warning_name() + "() is deprecated.";
        for (const auto &[version, names] : by_version(ps, &Param::star_version)) {
            if (names.size() == 1) {
                text += " Parameter " + quoted_list(names) + " will become a keyword-only parameter in Talvo " +
                        version + ".";
            } else {
                text += " Parameters " + quoted_list(names) + " will become keyword-only parameters in Talvo " +
                        version + ".";
            }
        }
        return text;
    }

    std::string kwd_warning() const {
        std::vector<const Param *> ps = kwd_params();
        if (ps.empty()) return "";
        std::vector<std::string> names;
        for (const Param *p : ps) names.push_back(p->name);
        std::string text = std::string("Passing keyword argument") + (names.size() == 1 ? " " : "s ") +
                           quoted_list(names) + " to " + warning_name() + "() is deprecated.";
        for (const auto &[version, group] : by_version(ps, &Param::kwd_version)) {
            text += std::string(group.size() == 1 ? " Parameter " : " Parameters ") + quoted_list(group) +
                    " will become positional-only in Talvo " + version + ".";
        }
        return text;
    }

    /* ---- the wrapper ---------------------------------------------------- */

    std::string self_param() const {
        switch (f.kind) {
        case FuncKind::ModuleFunction:
            return "TalObject *module";
        case FuncKind::Method:
        case FuncKind::Init:
            return "TalObject *self";
        case FuncKind::ClassMethod:
        case FuncKind::New:
            return "TalTypeObject *type";
        case FuncKind::StaticMethod:
            return "TalObject *Tal_UNUSED(null)";
        }
        return "";
    }

    std::string wrapper_params() const {
        std::string self = self_param();
        switch (conv) {
        case Convention::NoArgs:
            return self + ", TalObject *Tal_UNUSED(ignored)";
        case Convention::One:
            return self + ", TalObject *arg";
        case Convention::Fast:
            return self + ", TalObject *const *args, Tal_ssize_t nargs";
        case Convention::FastKeywords:
            return self + ", TalObject *const *args, Tal_ssize_t nargs, TalObject *kwnames";
        case Convention::Method:
            return self + ", TalTypeObject *defining_class, TalObject *const *" +
                   (f.params.empty() ? "Tal_UNUSED(args)" : "args") + ", Tal_ssize_t nargs, TalObject *kwnames";
        case Convention::Tuple:
            return self + ", TalObject *args" + (is_slot() ? ", TalObject *kwargs" : "");
        case Convention::TupleKeywords:
            return self + ", TalObject *args, TalObject *kwargs";
        }
        return "";
    }

    std::string flags() const {
        std::string base;
        switch (conv) {
        case Convention::NoArgs:
            base = "METH_NOARGS";
            break;
        case Convention::One:
            base = "METH_O";
            break;
        case Convention::Fast:
            base = "METH_FASTCALL";
            break;
        case Convention::FastKeywords:
            base = "METH_FASTCALL|METH_KEYWORDS";
            break;
        case Convention::Method:
            base = "METH_METHOD|METH_FASTCALL|METH_KEYWORDS";
            break;
        case Convention::Tuple:
            base = "METH_VARARGS";
            break;
        case Convention::TupleKeywords:
            base = "METH_VARARGS|METH_KEYWORDS";
            break;
        }
        if (f.kind == FuncKind::ClassMethod) base += "|METH_CLASS";
        if (f.kind == FuncKind::StaticMethod) base += "|METH_STATIC";
        return base;
    }

    std::string return_ctype() const {
        if (f.kind == FuncKind::Init) return "int";
        if (!f.return_converter.empty()) return find_return_conversion(f.return_converter)->ctype;
        return "TalObject *";
    }

    std::string impl_name() const { return f.c_basename + "_impl"; }

    std::vector<std::string> impl_params() const {
        std::vector<std::string> out;
        if (!f.self_name.empty()) out.push_back(declare(f.self_ctype, f.self_name));
        if (f.defining_class) out.push_back(declare("TalTypeObject *", f.defining_class_name));
        for (const Param &p : f.params) {
            if (p.kind == ParamKind::VarPositional) {
                if (p.varargs_array) {
                    out.push_back(declare("TalObject *const *", p.cname));
                    out.push_back(declare("Tal_ssize_t", p.cname + "_length"));
                } else {
                    out.push_back(declare("TalObject *", p.cname));
                }
            } else if (p.kind == ParamKind::VarKeyword) {
                out.push_back(declare("TalObject *", p.cname));
            } else {
                for (const auto &[type, suffix] : p.conv.impl_params)
                    out.push_back(declare(type, p.cname + suffix));
            }
        }
        return out;
    }

    std::string prototype() const {
        std::vector<std::string> ps = impl_params();
        std::string head = impl_name() + "(";
        if (ps.empty()) return "static " + return_ctype() + "\n" + head + "void)";
        std::string out = "static " + return_ctype() + "\n" + head;
        std::string indent(head.size(), ' ');
        std::string line;
        for (size_t i = 0; i < ps.size(); i++) {
            std::string piece = ps[i] + (i + 1 == ps.size() ? ")" : ",");
            if (line.empty()) {
                line = piece;
            } else if (head.size() + line.size() + 1 + piece.size() > 100) {
                out += line + "\n" + indent;
                line = piece;
            } else {
                line += " " + piece;
            }
        }
        return out + line;
    }

    std::map<std::string, std::string> values(const Param &p, const std::string &arg) const {
        std::string display;
        if (conv == Convention::One) {
            display = "argument";
        } else if (p.kind == ParamKind::PositionalOnly) {
            int index = (int)(std::find(positional.begin(), positional.end(), &p) - positional.begin());
            display = "argument " + std::to_string(index + 1);
        } else {
            display = "argument '" + p.name + "'";
        }
        return {
            {"arg", arg}, {"var", p.local}, {"fname", c_escape(record_name())}, {"display", c_escape(display)}};
    }

    std::string self_arg() const {
        if (f.self_name.empty()) return "";
        std::string raw = f.kind == FuncKind::ModuleFunction                             ? "module"
                          : (f.kind == FuncKind::ClassMethod || f.kind == FuncKind::New) ? "type"
                                                                                         : "self";
        std::string native =
            (f.kind == FuncKind::ClassMethod || f.kind == FuncKind::New) ? "TalTypeObject *" : "TalObject *";
        return f.self_ctype == native ? raw : "(" + f.self_ctype + ")" + raw;
    }

    std::vector<std::string> impl_args() const {
        std::vector<std::string> out;
        std::string s = self_arg();
        if (!s.empty()) out.push_back(s);
        if (f.defining_class) out.push_back("defining_class");
        for (const Param &p : f.params) {
            if (p.kind == ParamKind::VarPositional && p.varargs_array) {
                out.push_back(p.local);
                out.push_back(p.local + "_length");
            } else if (p.kind == ParamKind::VarPositional || p.kind == ParamKind::VarKeyword) {
                out.push_back(p.local);
            } else {
                for (const std::string &a : p.conv.impl_args) out.push_back(substitute(a, {{"var", p.local}}));
            }
        }
        return out;
    }

    std::string c_default(const Param &p) const {
        std::string v = p.c_default;
        for (size_t at; (at = v.find("$func")) != std::string::npos;) v.replace(at, 5, f.name);
        return v;
    }

    void declare_variables(Code &c) const {
        for (const Param &p : f.params) {
            if (p.kind == ParamKind::VarPositional) {
                if (p.varargs_array) {
                    c.line("TalObject *const *" + p.local + " = NULL;");
                    c.line("Tal_ssize_t " + p.local + "_length = 0;");
                } else {
                    c.line("TalObject *" + p.local + " = NULL;");
                }
                continue;
            }
            if (p.kind == ParamKind::VarKeyword) {
                c.line("TalObject *" + p.local + " = NULL;");
                c.line("TalObject *_known = NULL;");
                continue;
            }
            std::string init = p.has_default ? c_default(p) : p.conv.init;
            if (init.empty()) init = p.conv.ctype.back() == '*' ? "NULL" : "";
            c.line(declare(p.conv.ctype, p.local) + (init.empty() ? "{};" : " = " + init + ";"));
            for (const auto &[type, suffix] : p.conv.extra_vars) {
                c.line(declare(type, p.local + suffix) + " = " +
                       std::to_string(p.has_default ? p.default_length : 0) + ";");
            }
        }
    }

    std::string keywords_count() const {
        if (varkw) return "(_known ? TalDict_GET_SIZE(_known) : 0)";
        if (tuple_call()) return "(kwargs ? TalDict_GET_SIZE(kwargs) : 0)";
        return "(kwnames ? TalTuple_GET_SIZE(kwnames) : 0)";
    }
    std::string array() const { return tuple_call() ? "_TalTuple_ITEMS(args)" : "args"; }

    void warn(Code &c, const std::string &text, int indent) const {
        c.line("if (TalErr_WarnEx(TalExc_DeprecationWarning,", indent);
        /* One literal per sentence keeps the lines readable. */
        std::vector<std::string> sentences;
        size_t start = 0;
        while (start < text.size()) {
            size_t dot = text.find(". ", start);
            size_t end = dot == std::string::npos ? text.size() : dot + 2;
            sentences.push_back(text.substr(start, end - start));
            start = end;
        }
        for (size_t i = 0; i < sentences.size(); i++) {
            bool last = i + 1 == sentences.size();
            c.line("        \"" + c_escape(sentences[i]) + "\"" + (last ? ", 1)) {" : ""), indent);
        }
        c.line("goto exit;", indent + 1);
        c.line("}", indent);
    }

    void star_check(Code &c) const {
        std::vector<const Param *> ps = star_params();
        if (ps.empty()) return;
        size_t before = positional.size() - ps.size();
        /* With *args, more arguments still pass the deprecated ones by position. */
        std::string cond = varargs          ? "nargs > " + std::to_string(before)
                           : ps.size() == 1 ? "nargs == " + std::to_string(before + 1)
                                            : "nargs > " + std::to_string(before) +
                                                  " && nargs <= " + std::to_string(before + ps.size());
        c.line("if (" + cond + ") {");
        warn(c, star_warning(), 2);
        c.line("}");
    }

    void kwd_check(Code &c) const {
        std::vector<const Param *> ps = kwd_params();
        if (ps.empty()) return;
        int last_required = -1;
        std::vector<std::string> optional;
        bool contains = false;
        for (const Param *p : ps) {
            int index = (int)(std::find(positional.begin(), positional.end(), p) - positional.begin());
            if (!p->has_default) {
                last_required = index;
            } else if (format_mode) {
                std::string keywords = tuple_call() ? "kwargs" : "kwnames";
                optional.push_back("(nargs < " + std::to_string(index + 1) + " && _clinic_has_keyword(" +
                                   keywords + ", \"" + c_escape(p->name) + "\"))");
                contains = true;
            } else {
                optional.push_back("(nargs < " + std::to_string(index + 1) + " && fastargs[" +
                                   std::to_string(index) + "])");
            }
        }
        std::vector<std::string> terms;
        if (last_required >= 0) terms.push_back("nargs < " + std::to_string(last_required + 1));
        terms.insert(terms.end(), optional.begin(), optional.end());
        std::string cond;
        if (optional.empty()) {
            cond = terms[0];
        } else {
            std::string passed = tuple_call() ? "kwargs && TalDict_GET_SIZE(kwargs)"
                                 : varkw      ? "_known && TalDict_GET_SIZE(_known)"
                                              : "kwnames && TalTuple_GET_SIZE(kwnames)";
            cond = passed + " && " + (terms.size() == 1 ? terms[0] : "(" + join(terms, " || ") + ")");
        }
        if (contains) needs_keyword_helper = true;
        c.line("if (" + cond + ") {");
        if (contains) {
            c.line("if (TalErr_Occurred()) {", 2);
            c.line("goto exit;", 3);
            c.line("}", 2);
        }
        warn(c, kwd_warning(), 2);
        c.line("}");
    }

    /* Converts one argument: snippet of the converter with arg. */
    void convert(Code &c, const Param &p, const std::string &arg, int indent) const {
        c.block(substitute(p.conv.parse, values(p, arg)), indent);
    }

    /* ---- the parsing step of each convention ---------------------------- */

    void count_check_limited(Code &c) const {
        int max = maxpos();
        auto message = [&](const char *qual, int n) {
            return "\"" + c_escape(record_name()) + " expected " + qual + std::to_string(n) + " argument" +
                   (n == 1 ? "" : "s") + ", got %zd\"";
        };
        if (minpos == max) {
            c.line("if (nargs != " + std::to_string(max) + ") {");
            c.line("TalErr_Format(TalExc_TypeError, " + message("", max) + ", nargs);", 2);
            c.line("goto exit;", 2);
            c.line("}");
            return;
        }
        if (minpos > 0) {
            c.line("if (nargs < " + std::to_string(minpos) + ") {");
            c.line("TalErr_Format(TalExc_TypeError, " + message("at least ", minpos) + ", nargs);", 2);
            c.line("goto exit;", 2);
            c.line("}");
        }
        c.line("if (nargs > " + std::to_string(max) + ") {");
        c.line("TalErr_Format(TalExc_TypeError, " + message("at most ", max) + ", nargs);", 2);
        c.line("goto exit;", 2);
        c.line("}");
    }

    std::string format_string() const {
        std::string fmt;
        bool optional = false;
        for (const Param *p : positional) {
            if (p->has_default && !optional) {
                fmt += "|";
                optional = true;
            }
            fmt += p->conv.unit;
        }
        if (!kwonly.empty()) {
            if (!optional) fmt += "|";
            fmt += "$";
            for (const Param *p : kwonly) fmt += p->conv.unit;
        }
        return fmt + ":" + record_name();
    }

    std::string format_args() const {
        std::vector<std::string> out;
        for (const Param &p : f.params) {
            for (const std::string &a : p.conv.unit_args) out.push_back(substitute(a, {{"var", p.local}}));
        }
        return join(out, ", ");
    }

    /* Optional positional arguments of a positional-only wrapper, read by
       count. */
    void positional_conversions(Code &c, const std::string &item_of) const {
        bool skip = false;
        for (int i = 0; i < maxpos(); i++) {
            const Param &p = *positional[(size_t)i];
            std::string arg = substitute(item_of, {{"i", std::to_string(i)}});
            if (p.has_default) {
                c.line("if (nargs < " + std::to_string(i + 1) + ") {");
                c.line("goto skip_optional;", 2);
                c.line("}");
                skip = true;
            }
            convert(c, p, arg, 1);
        }
        if (skip) c.line("skip_optional:", 0);
    }

    void subclass_guarded(Code &c, const std::string &check) const {
        const ClassDecl *k = cls();
        std::string guard;
        if (k != nullptr && !k->typeobj.empty()) {
            const std::string &t = k->typeobj;
            guard = f.kind == FuncKind::New
                        ? "(type == " + t + " || type->tp_init == (" + t + ")->tp_init) && "
                        : "(Tal_IS_TYPE(self, " + t + ") || Tal_TYPE(self)->tp_new == (" + t + ")->tp_new) && ";
        }
        c.line("if (" + guard + "!" + check + ") {");
        c.line("goto exit;", 2);
        c.line("}");
    }

    void parse_positional(Code &c) const {
        std::string fname = "\"" + c_escape(record_name()) + "\"";
        if (tuple_call()) {
            if (is_slot()) subclass_guarded(c, "_TalArg_NoKeywords(" + fname + ", kwargs)");
            if (f.params.empty()) {
                if (is_slot()) subclass_guarded(c, "_TalArg_NoPositional(" + fname + ", args)");
                return;
            }
        }
        if (format_mode) {
            std::string call = tuple_call() ? "TalArg_ParseTuple(args, \"" : "_TalArg_ParseStack(args, nargs, \"";
            c.line("if (!" + call + c_escape(format_string()) + "\",");
            c.line("    " + format_args() + ")) {");
            c.line("goto exit;", 2);
            c.line("}");
            return;
        }
        if (model.limited) {
            count_check_limited(c);
        } else {
            std::string max = varargs ? "TAL_SSIZE_T_MAX" : std::to_string(maxpos());
            c.line("if (!_TalArg_CheckPositional(" + fname + ", nargs, " + std::to_string(minpos) + ", " + max +
                   ")) {");
            c.line("goto exit;", 2);
            c.line("}");
        }
        positional_conversions(c, tuple_call() ? "TalTuple_GET_ITEM(args, {i})" : "args[{i}]");
    }

    std::vector<std::string> keyword_list() const {
        std::vector<std::string> out;
        for (const Param *p : positional)
            out.push_back(p->kind == ParamKind::PositionalOnly ? "\"\"" : "\"" + c_escape(p->name) + "\"");
        for (const Param *p : kwonly) out.push_back("\"" + c_escape(p->name) + "\"");
        out.push_back("NULL");
        return out;
    }

    void parser_record(Code &c) const {
        c.line("static const char *const _keywords[] = {" + join(keyword_list(), ", ") + "};");
        if (format_mode) {
            c.line("static _TalArg_Parser _parser = TALVO_CLINIC_PARSER(\"" + c_escape(format_string()) +
                   "\", NULL);");
        } else {
            c.line("static _TalArg_Parser _parser = TALVO_CLINIC_PARSER(NULL, \"" + c_escape(record_name()) +
                   "\");");
        }
    }

    /* Splits the keyword arguments of a function with **kwargs: names of
       parameters go to _known (unpacked as usual), the rest to the dict. */
    void split_keywords(Code &c) const {
        std::vector<std::string> tests;
        for (const Param *p : positional) {
            if (p->kind != ParamKind::PositionalOnly)
                tests.push_back("TalUnicode_EqualToUTF8(key, \"" + c_escape(p->name) + "\")");
        }
        for (const Param *p : kwonly)
            tests.push_back("TalUnicode_EqualToUTF8(key, \"" + c_escape(p->name) + "\")");
        std::string known = tests.empty() ? "0" : "TalUnicode_Check(key) && (" + join(tests, " || ") + ")";
        const std::string &kw = varkw->local;
        c.line(kw + " = TalDict_New();");
        c.line("if (" + kw + " == NULL) {");
        c.line("goto exit;", 2);
        c.line("}");
        int in = 2;
        if (tuple_call()) {
            c.line("if (kwargs) {");
            c.line("Tal_ssize_t pos = 0;", 2);
            c.line("TalObject *key, *value;", 2);
            c.line("while (TalDict_Next(kwargs, &pos, &key, &value)) {", 2);
        } else {
            c.line("if (kwnames) {");
            c.line("for (Tal_ssize_t k = 0; k < TalTuple_GET_SIZE(kwnames); k++) {", 2);
            c.line("TalObject *key = TalTuple_GET_ITEM(kwnames, k);", 3);
            c.line("TalObject *value = args[nargs + k];", 3);
        }
        in = 3;
        c.line("TalObject *target = " + kw + ";", in);
        c.line("if (" + known + ") {", in);
        c.line("if (_known == NULL && (_known = TalDict_New()) == NULL) {", in + 1);
        c.line("goto exit;", in + 2);
        c.line("}", in + 1);
        c.line("target = _known;", in + 1);
        c.line("}", in);
        c.line("if (TalDict_SetItem(target, key, value) < 0) {", in);
        c.line("goto exit;", in + 1);
        c.line("}", in);
        c.line("}", 2);
        c.line("}");
    }

    void parse_keywords(Code &c) const {
        if (format_mode) {
            star_check(c);
            std::string call = tuple_call() ? "_TalArg_ParseTupleAndKeywordsFast(args, kwargs, &_parser,"
                                            : "_TalArg_ParseStackAndKeywords(args, nargs, kwnames, &_parser,";
            c.line("if (!" + call);
            c.line("    " + format_args() + ")) {");
            c.line("goto exit;", 2);
            c.line("}");
            kwd_check(c);
            return;
        }
        star_check(c);
        if (varkw) split_keywords(c);
        std::string dict = tuple_call() ? "kwargs" : varkw ? "_known" : "NULL";
        std::string names = (tuple_call() || varkw) ? "NULL" : "kwnames";
        c.line("fastargs = _TalArg_UnpackKeywords(" + array() + ", nargs, " + dict + ", " + names + ", &_parser,");
        c.line("    " + std::to_string(minpos) + ", " + std::to_string(maxpos()) + ", " + std::to_string(minkw) +
               ", " + (varargs ? "1" : "0") + ", argsbuf);");
        c.line("if (!fastargs) {");
        c.line("goto exit;", 2);
        c.line("}");
        kwd_check(c);

        std::vector<const Param *> optional;
        for (const Param *p : positional) {
            if (p->has_default) optional.push_back(p);
        }
        for (const Param *p : kwonly) {
            if (p->has_default) optional.push_back(p);
        }
        int index = 0;
        std::vector<std::pair<const Param *, int>> slots;
        for (const Param *p : positional) slots.push_back({p, index++});
        for (const Param *p : kwonly) slots.push_back({p, index++});
        for (const auto &[p, slot] : slots) {
            if (!p->has_default) convert(c, *p, "fastargs[" + std::to_string(slot) + "]", 1);
        }
        if (optional.empty()) return;
        std::string npos =
            varargs ? "(nargs < " + std::to_string(maxpos()) + " ? nargs : " + std::to_string(maxpos()) + ")"
                    : "nargs";
        int required = minpos + minkw;
        c.line("noptargs = " + npos + " + " + keywords_count() +
               (required ? " - " + std::to_string(required) : "") + ";");
        c.line("if (!noptargs) {");
        c.line("goto skip_optional;", 2);
        c.line("}");
        size_t done = 0;
        for (const auto &[p, slot] : slots) {
            if (!p->has_default) continue;
            done++;
            c.line("if (fastargs[" + std::to_string(slot) + "]) {");
            convert(c, *p, "fastargs[" + std::to_string(slot) + "]", 2);
            if (done < optional.size()) {
                c.line("if (!--noptargs) {", 2);
                c.line("goto skip_optional;", 3);
                c.line("}", 2);
            }
            c.line("}");
        }
        c.line("skip_optional:", 0);
    }

    void collect_varargs(Code &c) const {
        if (!varargs) return;
        const std::string &v = varargs->local;
        std::string m = std::to_string(maxpos());
        bool count_known = conv == Convention::Fast && minpos == maxpos();
        if (varargs->varargs_array) {
            if (maxpos() == 0) {
                c.line(v + " = " + array() + ";");
                c.line(v + "_length = nargs;");
            } else {
                c.line("if (nargs > " + m + ") {");
                c.line(v + " = " + array() + " + " + m + ";", 2);
                c.line(v + "_length = nargs - " + m + ";", 2);
                c.line("}");
            }
            return;
        }
        if (tuple_call()) {
            c.line(v + " = " +
                   (maxpos() == 0 ? "Tal_NewRef(args);" : "TalTuple_GetSlice(args, " + m + ", TAL_SSIZE_T_MAX);"));
        } else if (maxpos() == 0) {
            c.line(v + " = _TalTuple_FromArray(args, nargs);");
        } else if (count_known) {
            c.line(v + " = _TalTuple_FromArray(args + " + m + ", nargs - " + m + ");");
        } else {
            c.line("if (nargs > " + m + ") {");
            c.line(v + " = _TalTuple_FromArray(args + " + m + ", nargs - " + m + ");", 2);
            c.line("}");
            c.line("else {");
            c.line(v + " = TalTuple_New(0);", 2);
            c.line("}");
        }
        c.line("if (" + v + " == NULL) {");
        c.line("goto exit;", 2);
        c.line("}");
    }

    void call_impl(Code &c) const {
        std::string call = impl_name() + "(" + join(impl_args(), ", ") + ");";
        if (f.return_converter.empty() || f.return_converter == "object") {
            c.line("return_value = " + call);
            return;
        }
        const ReturnConversion *rc = find_return_conversion(f.return_converter);
        c.line("_return_value = " + call);
        c.line("if (" + rc->failed + ") {");
        c.line("goto exit;", 2);
        c.line("}");
        c.line("return_value = " + rc->build + ";");
    }

    void cleanup(Code &c) const {
        for (const Param &p : f.params) {
            if (p.kind == ParamKind::VarPositional) {
                if (!p.varargs_array) c.line("Tal_XDECREF(" + p.local + ");");
            } else if (p.kind == ParamKind::VarKeyword) {
                c.line("Tal_XDECREF(_known);");
                c.line("Tal_XDECREF(" + p.local + ");");
            } else if (!p.conv.cleanup.empty()) {
                c.block(substitute(p.conv.cleanup, {{"var", p.local}}));
            }
        }
    }

    std::string wrapper() const {
        Code body;
        if (f.kind == FuncKind::Init) {
            body.line("int return_value = -1;");
        } else {
            body.line("TalObject *return_value = NULL;");
        }
        if (!f.return_converter.empty() && f.return_converter != "object") {
            body.line(declare(find_return_conversion(f.return_converter)->ctype, "_return_value") + ";");
        }
        bool kw = keyword_parse() && !f.params.empty();
        if (kw) {
            parser_record(body);
            if (!format_mode) {
                body.line("TalObject *argsbuf[" + std::to_string(std::max<size_t>(1, keyword_list().size() - 1)) +
                          "];");
                body.line("TalObject *const *fastargs;");
            }
            bool optional = std::any_of(f.params.begin(), f.params.end(), [](const Param &p) {
                return p.has_default && p.kind != ParamKind::VarPositional && p.kind != ParamKind::VarKeyword;
            });
            if (optional && !format_mode) body.line("Tal_ssize_t noptargs;");
        }
        /* Declarations come before the first goto, which may not cross them. */
        if (tuple_call() && !f.params.empty() &&
            (!format_mode || !star_params().empty() || !kwd_params().empty())) {
            body.line("Tal_ssize_t nargs = TalTuple_GET_SIZE(args);");
        }
        declare_variables(body);
        body.line("");

        if (conv == Convention::Method && f.params.empty()) {
            body.line("if (nargs || (kwnames && TalTuple_GET_SIZE(kwnames))) {");
            body.line("TalErr_SetString(TalExc_TypeError, \"" + c_escape(record_name()) +
                          "() takes no arguments\");",
                      2);
            body.line("goto exit;", 2);
            body.line("}");
        } else if (conv == Convention::One) {
            convert(body, f.params[0], "arg", 1);
        } else if (conv == Convention::NoArgs) {
            /* nothing to parse */
        } else if (kw) {
            parse_keywords(body);
        } else {
            parse_positional(body);
        }
        collect_varargs(body);
        call_impl(body);
        Code tail;
        cleanup(tail);
        std::string text = body.out;
        if (text.find("goto exit;") != std::string::npos) {
            text += "\n";
            text += "exit:\n";
        } else if (!tail.out.empty()) {
            text += "\n";
        }
        text += tail.out;
        text += "    return return_value;\n";

        std::string head = "static " + std::string(f.kind == FuncKind::Init ? "int" : "TalObject *") + "\n" +
                           f.c_basename + "(" + wrapper_params() + ")\n";
        return head + "{\n" + text + "}\n";
    }

    std::string doc_constant() const {
        std::string doc = docstring();
        std::vector<std::string> pieces; /* lines with their newline */
        size_t start = 0;
        while (start < doc.size()) {
            size_t nl = doc.find('\n', start);
            size_t end = nl == std::string::npos ? doc.size() : nl + 1;
            pieces.push_back(doc.substr(start, end - start));
            start = end;
        }
        std::string out = "static const char " + f.c_basename + "__doc__[] =\n";
        for (size_t i = 0; i < pieces.size(); i++) {
            out += "\"" + c_escape(pieces[i]) + "\"" + (i + 1 == pieces.size() ? ";\n" : "\n");
        }
        return out;
    }

    std::string section() {
        classify();
        std::string out = "/* " + (f.cls.empty() ? "" : f.cls + ".") + f.name + " */\n\n";
        out += doc_constant() + "\n";
        if (!is_slot()) {
            out += "#define " + upper(f.c_basename) + "_METHODDEF    \\\n";
            out += "    {\"" + c_escape(f.name) + "\", _TalCFunction_CAST(" + f.c_basename + "), " + flags() +
                   ", " + f.c_basename + "__doc__},\n\n";
        }
        out += prototype() + ";\n\n";
        out += wrapper();
        return out;
    }
};

const char *const kParserMacro = "/* A parser record: the format or the function name, and the keyword\n"
                                 "   list _keywords; the runtime fills the rest at the first call. */\n"
                                 "#ifndef TALVO_CLINIC_PARSER\n"
                                 "#define TALVO_CLINIC_PARSER(format, fname) \\\n"
                                 "    {(format), _keywords, (fname), NULL, 0, 0, 0, NULL, NULL, 0}\n"
                                 "#endif\n";

const char *const kKeywordHelper =
    "/* Whether the keyword names (a tuple) or the keyword arguments (a dict)\n"
    "   hold name: 1 or 0, or -1 with an exception set. */\n"
    "static int\n"
    "_clinic_has_keyword(TalObject *keywords, const char *name)\n"
    "{\n"
    "    TalObject *key = TalUnicode_InternFromString(name);\n"
    "    if (key == NULL) {\n"
    "        return -1;\n"
    "    }\n"
    "    int found = TalDict_Check(keywords) ? TalDict_Contains(keywords, key)\n"
    "                                        : TalSequence_Contains(keywords, key);\n"
    "    Tal_DECREF(key);\n"
    "    return found;\n"
    "}\n";

}  // namespace

std::string generate(const FileModel &model, const std::string &source_name) {
    bool needs_helper = false;
    bool needs_parser = false;
    std::vector<std::string> sections;
    for (const Function &f : model.functions) {
        FunctionWriter w(model, f, needs_helper);
        sections.push_back(w.section());
        needs_parser |= sections.back().find("TALVO_CLINIC_PARSER(") != std::string::npos;
    }
    std::string out = "/* Generated by talvo_clinic from " + source_name +
                      ": the documentation,\n"
                      "   method-table entries and argument parsers of the functions declared\n"
                      "   there. Do not edit: change the declarations and run talvo_clinic\n"
                      "   (tools/clinic); a test checks that this file is current. */\n";
    if (needs_parser) out += "\n" + std::string(kParserMacro);
    if (needs_helper) out += "\n" + std::string(kKeywordHelper);
    for (const std::string &s : sections) out += "\n" + s;
    return out;
}

}  // namespace clinic
