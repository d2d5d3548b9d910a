/* Tests of hashing with TALVOHASHSEED=0, which is set before the runtime
   starts: the secret is then zero and hashes repeat from run to run. */
#include "test_unicode_helpers.h"

#include <cstdlib>

using namespace talvo_test;

namespace {

/* Runs before main(), so before the first hash is computed. */
const int seed_set = setenv("TALVOHASHSEED", "0", 1);

TEST(Hash, SeedZeroLeavesTheSecretZero) {
    ASSERT_EQ(seed_set, 0);
    Ref s = U8("warm-up");
    (void)TalObject_Hash(s);
    for (unsigned char b : _Tal_HashSecret.uc) EXPECT_EQ(b, 0);
}

TEST(Hash, EqualDataHashesEqual) {
    Ref a = U8("h\xc3\xa9llo");
    Ref b(TalUnicode_Concat(Ref(U8("h\xc3\xa9")), Ref(U8("llo"))));
    EXPECT_EQ(TalObject_Hash(a), TalObject_Hash(b));
    EXPECT_NE(TalObject_Hash(a), -1);
    EXPECT_EQ(Tal_HashBuffer("abc", 3), Tal_HashBuffer("abc", 3));
    EXPECT_NE(Tal_HashBuffer("abc", 3), Tal_HashBuffer("abd", 3));
    EXPECT_EQ(Tal_HashBuffer("", 0), 0);
    EXPECT_EQ(_Tal_HashBytes("abc", 3), Tal_HashBuffer("abc", 3));
    /* every tail length of the 8-byte blocks */
    const char text[] = "0123456789abcdefghij";
    for (Tal_ssize_t n = 1; n <= 20; n++) {
        EXPECT_NE(Tal_HashBuffer(text, n), Tal_HashBuffer(text, n - 1)) << n;
        EXPECT_NE(Tal_HashBuffer(text, n), -1);
    }
}

TEST(Hash, PointersAndDescription) {
    int x = 0;
    EXPECT_EQ(Tal_HashPointer(&x), Tal_HashPointer(&x));
    EXPECT_NE(Tal_HashPointer((void *)(intptr_t)-16), -1) << "-1 is never a hash";
    TalHash_FuncDef *def = TalHash_GetFuncDef();
    ASSERT_NE(def, nullptr);
    EXPECT_STREQ(def->name, "siphash13");
    EXPECT_EQ(def->hash_bits, 64);
    EXPECT_EQ(def->seed_bits, 128);
    EXPECT_EQ(def->hash("abc", 3), Tal_HashBuffer("abc", 3));
}

}  // namespace
