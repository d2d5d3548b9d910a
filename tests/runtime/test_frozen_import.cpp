/* TalImport_ImportFrozenModule and its object form: 1 with the module run
   into sys.modules (again on each call), 0 without an exception for a name
   that is not frozen. */
#include "support.h"

using namespace talvo_test;

namespace {

TEST(FrozenImport, RunsTheSampleAndReportsUnknownNames) {
    ASSERT_EQ(TalImport_ImportFrozenModule("_talvo_frozen_sample"), 1) << TakeError();
    Ref name(TalUnicode_FromString("_talvo_frozen_sample"));
    Ref m(TalImport_GetModule(name));
    ASSERT_TRUE(m);
    /* A second run starts from the module's current namespace again. */
    Ref changed(TalLong_FromLong(0));
    ASSERT_EQ(TalObject_SetAttrString(m, "initialized", changed), 0);
    ASSERT_EQ(TalImport_ImportFrozenModuleObject(name), 1) << TakeError();
    Ref flag(TalObject_GetAttrString(m, "initialized"));
    EXPECT_EQ(flag.get(), Tal_True);
    Ref greeting(TalObject_CallMethod(m, "greeting", "s", "native code"));
    EXPECT_EQ(Text(greeting), "hello from native code");

    EXPECT_EQ(TalImport_ImportFrozenModule("_talvo_not_frozen"), 0);
    EXPECT_FALSE(TalErr_Occurred());
    Ref missing(TalUnicode_FromString("_talvo_not_frozen"));
    Ref absent(TalImport_GetModule(missing));
    EXPECT_FALSE(absent);
    TalErr_Clear();
}

}  // namespace
