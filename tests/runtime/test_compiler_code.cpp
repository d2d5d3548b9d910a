/* Compiler tests, part two: the generated instructions, symbol kinds,
   line and exception tables, the code type and the single compiler
   stages. Built as the GoogleTest program runtime_test_compiler_code. */
#include "test_compiler_util.h"
#include <cstdio>

namespace {

using namespace talvo_test;
using namespace compiler_test;

TEST(CompilerScratch, Dump)
{
    const char *src = getenv("TALC_SRC");
    if (src == nullptr) GTEST_SKIP();
    Ref co = compile_with(src, getenv("TALC_EVAL") ? Tal_eval_input : getenv("TALC_SINGLE") ? Tal_single_input : Tal_file_input, getenv("TALC_OPT") ? 1 : 0);
    if (!co) {
        printf("%s\n", TakeError().c_str());
        return;
    }
    Ref dis(_TalCompile_Disassemble(co.get()));
    printf("%s", Text(dis.get()).c_str());
}

}  // namespace
