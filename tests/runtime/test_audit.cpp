// Audit events: argument tuples, native and Talvo-level hooks, refusals,
// and the veto on adding hooks. Hooks cannot be removed, so this program
// installs one set and steers it through globals.
#include "support.h"

#include <vector>

using talvo_test::Ref;
using talvo_test::Repr;
using talvo_test::TakeError;

namespace {

// Records the events that reach two kinds of hook, a native callback and a callable object, and
// compares them with what the tests raised. Both hooks stay installed for the whole program; the
// fixture installs them before the first test and empties the records and refusal switches before
// each one. A test sets a switch, raises events and then reads the recorded names and argument
// texts.
struct Seen {
    std::string event, args;
};

std::vector<Seen> g_native_seen;
std::string g_refuse_event;       // the native hook raises RuntimeError for it
bool g_refuse_new_hooks = false;  // ... and for "sys.addaudithook"
int g_late_hook_calls = 0;

// A vetoed hook addition returns before it is recorded, while a refused ordinary event is recorded
// first. The veto test relies on this when it expects a single entry.
int NativeHook(const char *event, TalObject *args, void *) {
    std::string name = event;
    if (name == "sys.addaudithook" && g_refuse_new_hooks) {
        TalErr_SetString(TalExc_RuntimeError, "no more hooks");
        return -1;
    }
    g_native_seen.push_back({name, Repr(args)});
    if (name == g_refuse_event) {
        TalErr_Format(TalExc_RuntimeError, "refused %s", event);
        return -1;
    }
    return 0;
}

int LateHook(const char *, TalObject *, void *) {
    g_late_hook_calls++;
    return 0;
}

std::vector<Seen> g_object_seen;

// The arguments are stored as repr() text, so the event name is kept with its quotes, as
// 'test.args'.
TalObject *ObjectHook(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    if (nargs == 2) g_object_seen.push_back({Repr(args[0]), Repr(args[1])});
    Tal_RETURN_NONE;
}

// The cast goes through a plain function pointer type because the fastcall signature differs from
// TalCFunction; METH_FASTCALL tells the runtime which signature to call.
TalMethodDef object_hook_def = {"object_hook", (TalCFunction)(void (*)(void))ObjectHook, METH_FASTCALL, nullptr};

void InstallHooksOnce() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    // The native hook goes in first and is therefore asked first, which the refusal test needs.
    ASSERT_EQ(TalSys_AddAuditHook(NativeHook, nullptr), 0);
    Ref hook(TalCFunction_New(&object_hook_def, nullptr));
    ASSERT_EQ(_TalSys_AddAuditHookObject(hook), 0) << TakeError();
}

class Audit : public ::testing::Test {
protected:
    void SetUp() override {
        // Installing comes before the clearing, so that events recorded meanwhile do not count
        // towards the first test.
        InstallHooksOnce();
        g_native_seen.clear();
        g_object_seen.clear();
        g_refuse_event.clear();
        g_refuse_new_hooks = false;
    }
};

TEST_F(Audit, HooksReceiveTheArgumentTuple) {
    EXPECT_EQ(TalSys_Audit("test.args", "is", 3, "x"), 0);
    // A single argument is wrapped into a tuple of one; a null or empty format below gives an
    // empty tuple.
    EXPECT_EQ(TalSys_Audit("test.one", "O", Tal_None), 0);
    EXPECT_EQ(TalSys_Audit("test.none", nullptr), 0);
    EXPECT_EQ(TalSys_Audit("test.empty", ""), 0);
    ASSERT_EQ(g_native_seen.size(), 4u);
    EXPECT_EQ(g_native_seen[0].event, "test.args");
    EXPECT_EQ(g_native_seen[0].args, "(3, 'x')");
    EXPECT_EQ(g_native_seen[1].args, "(None,)");
    EXPECT_EQ(g_native_seen[2].args, "()");
    EXPECT_EQ(g_native_seen[3].args, "()");
    ASSERT_EQ(g_object_seen.size(), 4u);
    EXPECT_EQ(g_object_seen[0].event, "'test.args'");
    EXPECT_EQ(g_object_seen[0].args, "(3, 'x')");

    Ref args(Tal_BuildValue("(ii)", 1, 2));
    EXPECT_EQ(TalSys_AuditTuple("test.tuple", args), 0);
    EXPECT_EQ(g_native_seen.back().args, "(1, 2)");
    Ref not_tuple(TalLong_FromLong(1));
    EXPECT_EQ(TalSys_AuditTuple("test.tuple", not_tuple), -1);
    EXPECT_EQ(TakeError(), "TypeError: args must be tuple, got int");
}

TEST_F(Audit, AFailingHookRefusesTheOperation) {
    g_refuse_event = "test.refused";
    EXPECT_EQ(TalSys_Audit("test.refused", "s", "path"), -1);
    EXPECT_EQ(TakeError(), "RuntimeError: refused test.refused");
    // Later hooks are not asked once one has refused.
    EXPECT_TRUE(g_object_seen.empty());

    // An exception pending before an accepted event survives it.
    TalErr_SetString(TalExc_KeyError, "pending");
    EXPECT_EQ(TalSys_Audit("test.accepted", nullptr), 0);
    EXPECT_EQ(TakeError(), "KeyError: 'pending'");
}

TEST_F(Audit, ExistingHooksMayVetoNewOnes) {
    g_refuse_new_hooks = true;
    // The refusing hook's RuntimeError is swallowed and the call still returns 0. That LateHook
    // was left out shows only in its counter, which stays 0 after the next event.
    EXPECT_EQ(TalSys_AddAuditHook(LateHook, nullptr), 0);
    EXPECT_EQ(TalErr_Occurred(), nullptr);
    g_refuse_new_hooks = false;
    EXPECT_EQ(TalSys_Audit("test.after_veto", nullptr), 0);
    EXPECT_EQ(g_late_hook_calls, 0);
    ASSERT_EQ(g_native_seen.size(), 1u);
    EXPECT_EQ(g_native_seen[0].event, "test.after_veto");
}

}  // namespace
