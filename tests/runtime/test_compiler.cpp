/* Compiler tests: tokenizer and parser errors, symbol resolution,
   instruction listings, line and exception tables. Built as the GoogleTest
   program runtime_test_compiler. */
#include "support.h"
/* Internal entry points of the compiler (exported for tools and tests). */
extern "C" {
TalObject *_TalCompile_Source(const char *source, TalObject *filename, int start, TalCompilerFlags *flags,
                              int optimize);
TalObject *_TalCompile_Disassemble(TalObject *code);
}
#include <cstdio>

using talvo_test::Ref;
using talvo_test::TakeError;
using talvo_test::Text;

namespace {

Ref compile(const char *src, int start = Tal_file_input)
{
    Ref fn(TalUnicode_FromString("t.tv"));
    return Ref(_TalCompile_Source(src, fn.get(), start, nullptr, 0));
}

TEST(CompilerSmoke, Dump)
{
    const char *src = getenv("TALC_SRC");
    if (src == nullptr) GTEST_SKIP();
    Ref co = compile(src);
    if (!co) {
        TalObject *exc = TalErr_GetRaisedException();
        Ref e(exc);
        auto attr = [&](const char *name) {
            Ref v(TalObject_GetAttrString(exc, name));
            if (!v) {
                TalErr_Clear();
                return std::string("?");
            }
            return talvo_test::Repr(v.get());
        };
        printf("%s: %s @ %s:%s-%s:%s text=%s\n", _TalType_Name(Tal_TYPE(exc)), attr("msg").c_str(),
               attr("lineno").c_str(), attr("offset").c_str(), attr("end_lineno").c_str(), attr("end_offset").c_str(),
               attr("text").c_str());
        return;
    }
    Ref dis(_TalCompile_Disassemble(co.get()));
    printf("%s", Text(dis.get()).c_str());
}

}  // namespace
