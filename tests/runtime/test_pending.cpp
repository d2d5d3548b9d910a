/* Tests of calls queued on an interpreter: order, the full queue, freeing
   the argument, and a failing call leaving the rest queued. Built as
   runtime_test_pending. */
#include "support.h"

#include <string>
#include <vector>

using talvo_test::TakeError;

namespace {

std::vector<int> ran;

int note(void *arg) {
    ran.push_back(*(int *)arg);
    return 0;
}

int fail(void *) {
    TalErr_SetString(TalExc_RuntimeError, "pending failed");
    return -1;
}

TalInterpreterState *interp() { return TalInterpreterState_Get(); }

TEST(Pending, RunInOrderUntilFull) {
    static int numbers[64];
    int queued = 0;
    for (int i = 0; i < 64; i++) {
        numbers[i] = i;
        _Tal_add_pending_call_result r = _TalEval_AddPendingCall(interp(), note, &numbers[i], 0);
        if (r == _Tal_ADD_PENDING_FULL) break;
        ASSERT_EQ(r, _Tal_ADD_PENDING_SUCCESS);
        queued++;
    }
    EXPECT_GT(queued, 0);
    EXPECT_LT(queued, 64);
    ran.clear();
    ASSERT_EQ(Tal_MakePendingCalls(), 0) << TakeError();
    ASSERT_EQ((int)ran.size(), queued);
    for (int i = 0; i < queued; i++) EXPECT_EQ(ran[i], i);
    EXPECT_EQ(_TalEval_AddPendingCall(nullptr, note, &numbers[0], 0), _Tal_ADD_PENDING_FULL);
}

TEST(Pending, RawFreeAndFailure) {
    int *owned = (int *)TalMem_RawMalloc(sizeof(int));
    *owned = 7;
    static int after = 8;
    ASSERT_EQ(_TalEval_AddPendingCall(interp(), note, owned, _Tal_PENDING_RAWFREE | _Tal_PENDING_MAINTHREADONLY),
              _Tal_ADD_PENDING_SUCCESS);
    ASSERT_EQ(_TalEval_AddPendingCall(interp(), fail, nullptr, 0), _Tal_ADD_PENDING_SUCCESS);
    ASSERT_EQ(_TalEval_AddPendingCall(interp(), note, &after, 0), _Tal_ADD_PENDING_SUCCESS);
    ran.clear();
    EXPECT_EQ(Tal_MakePendingCalls(), -1);
    EXPECT_NE(TakeError().find("pending failed"), std::string::npos);
    EXPECT_EQ(ran, std::vector<int>{7}); /* owned was freed after it ran; the sanitizer sees leaks */
    EXPECT_EQ(Tal_MakePendingCalls(), 0);
    EXPECT_EQ(ran, (std::vector<int>{7, 8}));
}

}  // namespace
