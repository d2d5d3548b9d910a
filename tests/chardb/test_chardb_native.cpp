// chardb from native code: the capsule "chardb._ucnhash_CAPI" with the
// buffer sizes its callers pass, and the normalization stack and pending
// list beyond the sizes the current data needs. Built by
// tests/chardb/CMakeLists.txt.
#include "support.h"

#include <cstring>
#include <string>

#include "normalize_storage.h"

namespace {

/* The capsule's record: [0] code to name, [1] name to code. */
struct NameApi {
    // The capsule pointer is cast to this struct unchecked, so the order and signatures of both
    // members must match the record the module exports.
    int (*getname)(Tal_UCS4 code, char *buffer, int size, int with_alias_and_seq);
    int (*getcode)(const char *name, int length, Tal_UCS4 *code, int with_named_seq);
};

const NameApi *name_api() {
    // The import runs once, on the first call, and its result is kept even when null, so each test
    // asserts non-null before calling through it.
    static const NameApi *api = static_cast<const NameApi *>(TalCapsule_Import("chardb._ucnhash_CAPI", 0));
    return api;
}

std::string name_of(Tal_UCS4 code, int size, int with_alias_and_seq = 0) {
    char buffer[300];
    // With no zero bytes left in the buffer beforehand, a terminator found there can only have
    // been written by getname. Callers must keep size within 300.
    std::memset(buffer, '#', sizeof buffer);
    if (!name_api()->getname(code, buffer, size, with_alias_and_seq)) return "-";
    EXPECT_LT(std::strlen(buffer), (size_t)size);
    return buffer;
}

// Algorithmic names are refused by a fixed minimum size, not by their own length: U+4E00 has a
// 26-character name, yet 27 bytes fail, because 28 is what a five-digit name such as U+20000 takes
// with its terminator.
TEST(NameCapsule, BufferSizes) {
    ASSERT_NE(name_api(), nullptr) << talvo_test::TakeError();
    struct Case {
        Tal_UCS4 code;
        int size;
        const char *name;
    } const cases[] = {
        {0xAC00, 27, "HANGUL SYLLABLE GA"},
        {0xAC00, 26, "-"},
        {0x4E00, 28, "CJK UNIFIED IDEOGRAPH-4E00"},
        {0x4E00, 27, "-"},
        {0x20000, 28, "CJK UNIFIED IDEOGRAPH-20000"},
        /* A stored name needs its length plus two. */
        {0x41, 24, "LATIN CAPITAL LETTER A"},
        {0x41, 23, "-"},
        {0x41, 0, "-"},
        {0x110000, 256, "-"},
        {0x0378, 256, "-"},
        {0x0000, 256, "-"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "U+" << c.code << " size " << std::dec << c.size);
        EXPECT_EQ(name_of(c.code, c.size), c.name);
    }
}

TEST(NameCapsule, AliasesAndSequences) {
    ASSERT_NE(name_api(), nullptr) << talvo_test::TakeError();
    Tal_UCS4 code = 0;
    const char alias[] = "LATIN CAPITAL LETTER GHA";
    ASSERT_TRUE(name_api()->getcode(alias, (int)std::strlen(alias), &code, 0));
    EXPECT_EQ(code, 0x01A2u);
    const char sequence[] = "KEYCAP NUMBER SIGN";
    EXPECT_FALSE(name_api()->getcode(sequence, (int)std::strlen(sequence), &code, 0));
    ASSERT_TRUE(name_api()->getcode(sequence, (int)std::strlen(sequence), &code, 1));
    // Only a lower bound is checked, so the exact code given to the sequence may change.
    EXPECT_GE(code, 0xF0200u);
    /* With the flag, the code of a sequence names it again; without, nothing. */
    EXPECT_EQ(name_of(code, 256, 1), sequence);
    EXPECT_EQ(name_of(code, 256, 0), "-");
    // Lookup ignores case.
    const char lower[] = "latin small letter a";
    ASSERT_TRUE(name_api()->getcode(lower, (int)std::strlen(lower), &code, 0));
    EXPECT_EQ(code, 0x61u);
    EXPECT_FALSE(name_api()->getcode("", 0, &code, 0));
    // The start of a real name is not a match.
    EXPECT_FALSE(name_api()->getcode("LATIN", 5, &code, 0));
    // Failed lookups report through the return value alone and leave no error pending.
    EXPECT_FALSE(talvo_test::TakeError().size());
}

TEST(NormalizeStorage, StackGrowsPastItsSize) {
    chardb::DecomposeStack stack;
    // Fifty times the nominal size forces growth, and popping in reverse shows that earlier
    // entries survive it.
    const int count = ucd::DECOMPOSE_STACK_SIZE * 50;
    for (int i = 0; i < count; i++) ASSERT_TRUE(stack.push((Tal_UCS4)i));
    for (int i = count - 1; i >= 0; i--) ASSERT_EQ(stack.pop(), (Tal_UCS4)i);
    EXPECT_TRUE(stack.empty());
}

TEST(NormalizeStorage, PendingListRefusesWhenFull) {
    chardb::PendingPositions pending;
    for (int i = 0; i < ucd::COMPOSE_PENDING_SIZE; i++) {
        ASSERT_FALSE(pending.full());
        pending.add(100 + i);
    }
    EXPECT_TRUE(pending.full());
    // Position 105 is the sixth added, so this needs a capacity of at least six. Taking it removes
    // it, which makes the second take fail and frees a slot.
    EXPECT_TRUE(pending.take(105));
    EXPECT_FALSE(pending.take(105));
    EXPECT_FALSE(pending.full());
    EXPECT_LE(ucd::COMPOSE_CHAIN_NEEDED, ucd::COMPOSE_PENDING_SIZE);
    EXPECT_LE(ucd::DECOMPOSE_STACK_NEEDED, ucd::DECOMPOSE_STACK_SIZE);
}

}  // namespace
