// The blocks output buffer of the compression modules, driven by a fake
// library that writes a pattern through the buffer's output window the way
// zlib, bzip2 and liblzma do. Checks the block sizes, the cap, the no-copy
// results and the window slide of large sized starts.
#include "support.h"

#include <vector>

#include "blocks_output_buffer.h"

namespace {

using talvo_test::Ref;

unsigned char pattern(int64_t i) { return (unsigned char)(i % 251); }

/* A fake library stream with a 32-bit output count. */
struct FakeStream {
    unsigned char *next_out = nullptr;
    uint32_t avail_out = 0;
    int64_t produced = 0;

    /* Writes up to `left` more bytes into the current window. */
    void run(int64_t total) {
        while (avail_out > 0 && produced < total) {
            *next_out++ = pattern(produced++);
            avail_out--;
        }
    }
};

struct Outcome {
    Ref result;
    std::vector<int64_t> block_sizes;
    bool first_block_returned = false;
};

/* Drives a capped buffer the way the modules do: grow only when the window
   is full, stop at the cap. `extra_block` adds one more block after the
   output is complete (a library that asks for room it does not use). */
Outcome drive_capped(int64_t cap, int64_t total, bool extra_block = false) {
    Outcome out;
    blocks::Buffer buf;
    FakeStream s;
    EXPECT_GE(blocks::begin_capped(buf, cap, &s.next_out, &s.avail_out), 0);
    TalObject *first = TalList_GET_ITEM(buf.blocks, 0);
    for (;;) {
        s.run(total);
        if (s.avail_out != 0) break;
        if (blocks::reached_cap(buf, s.avail_out)) break;
        if (s.produced == total && !extra_block) break;
        EXPECT_GT(blocks::add_block(buf, &s.next_out, &s.avail_out), -1);
        if (s.produced == total) {
            extra_block = false;
            break;
        }
    }
    for (Tal_ssize_t i = 0; i < TalList_GET_SIZE(buf.blocks); i++)
        out.block_sizes.push_back(TalBytes_GET_SIZE(TalList_GET_ITEM(buf.blocks, i)));
    out.result.reset(blocks::join_blocks(buf, s.avail_out));
    out.first_block_returned = out.result.get() == first;
    EXPECT_EQ(buf.blocks, nullptr);
    return out;
}

bool holds_pattern(TalObject *bytes, int64_t n) {
    if (TalBytes_GET_SIZE(bytes) != n) return false;
    const unsigned char *p = (const unsigned char *)TalBytes_AS_STRING(bytes);
    for (int64_t i = 0; i < n; i++)
        if (p[i] != pattern(i)) return false;
    return true;
}

TEST(BlocksBuffer, CapOfZeroGivesAnEmptyResult) {
    Outcome o = drive_capped(0, 1000);
    EXPECT_EQ(o.block_sizes, (std::vector<int64_t>{0}));
    EXPECT_EQ(TalBytes_GET_SIZE(o.result.get()), 0);
}

TEST(BlocksBuffer, CapEndsTheLastBlockExactly) {
    Outcome o = drive_capped(100000, 300000);
    EXPECT_EQ(o.block_sizes, (std::vector<int64_t>{32768, 65536, 1696}));
    EXPECT_TRUE(holds_pattern(o.result.get(), 100000));
}

TEST(BlocksBuffer, SmallCapIsTheFirstBlock) {
    Outcome o = drive_capped(10, 100);
    EXPECT_EQ(o.block_sizes, (std::vector<int64_t>{10}));
    EXPECT_TRUE(o.first_block_returned);
    EXPECT_TRUE(holds_pattern(o.result.get(), 10));
}

TEST(BlocksBuffer, OneFullBlockIsReturnedWithoutACopy) {
    Outcome o = drive_capped(-1, 32768);
    EXPECT_EQ(o.block_sizes, (std::vector<int64_t>{32768}));
    EXPECT_TRUE(o.first_block_returned);
    EXPECT_TRUE(holds_pattern(o.result.get(), 32768));
}

TEST(BlocksBuffer, UnusedSecondBlockStillReturnsTheFirst) {
    Outcome o = drive_capped(-1, 32768, true);
    EXPECT_EQ(o.block_sizes, (std::vector<int64_t>{32768, 65536}));
    EXPECT_TRUE(o.first_block_returned);
    EXPECT_TRUE(holds_pattern(o.result.get(), 32768));
}

TEST(BlocksBuffer, OneByteMoreIsJoinedFromTwoBlocks) {
    Outcome o = drive_capped(-1, 32769);
    EXPECT_EQ(o.block_sizes, (std::vector<int64_t>{32768, 65536}));
    EXPECT_FALSE(o.first_block_returned);
    EXPECT_TRUE(holds_pattern(o.result.get(), 32769));
}

TEST(BlocksBuffer, PartialFirstBlockIsCopiedToItsLength) {
    Outcome o = drive_capped(-1, 5);
    EXPECT_FALSE(o.first_block_returned);
    EXPECT_TRUE(holds_pattern(o.result.get(), 5));
}

TEST(BlocksBuffer, GrowthFollowsTheTableAcrossManyBlocks) {
    const int64_t total = 32768 + 65536 + 262144 + 1048576 + 7;
    Outcome o = drive_capped(-1, total);
    EXPECT_EQ(o.block_sizes, (std::vector<int64_t>{32768, 65536, 262144, 1048576, 4194304}));
    EXPECT_TRUE(holds_pattern(o.result.get(), total));
}

TEST(BlocksBuffer, TableCountsBlocksAndEndsAt256MiB) {
    int64_t sum = 0;
    for (int i = 0; i < 17; i++) sum += blocks::block_size_at(i);
    EXPECT_EQ(sum, 852852736);
    EXPECT_EQ(blocks::block_size_at(16), 256 * blocks::MiB);
    EXPECT_EQ(blocks::block_size_at(40), 256 * blocks::MiB);
}

TEST(BlocksBuffer, SizedStartThenTableFromSecondEntry) {
    blocks::Buffer buf;
    blocks::Window window;
    FakeStream s;
    ASSERT_EQ(blocks::begin_sized(buf, window, 1, &s.next_out, &s.avail_out), 1);
    EXPECT_EQ(window.left, 0);
    const int64_t total = 1 + 65536 + 3;
    std::vector<int64_t> sizes{1};
    for (;;) {
        s.run(total);
        if (s.avail_out != 0) break;
        EXPECT_FALSE(blocks::slide_window(window, &s.next_out, &s.avail_out));
        sizes.push_back(blocks::add_block(buf, &s.next_out, &s.avail_out));
    }
    EXPECT_EQ(sizes, (std::vector<int64_t>{1, 65536, 262144}));
    Ref result(blocks::join_blocks(buf, (int64_t)s.avail_out + window.left));
    EXPECT_TRUE(holds_pattern(result.get(), total));
}

TEST(BlocksBuffer, WindowHandsOutLargeBlocksInPieces) {
    /* Only the arithmetic of the slide: the window is never written. */
    char *base = reinterpret_cast<char *>(0x1000);
    blocks::Window window{0x100000005LL, base};
    unsigned char *next = nullptr;
    uint32_t avail = 0;
    ASSERT_TRUE(blocks::slide_window(window, &next, &avail));
    EXPECT_EQ(avail, 0xFFFFFFFFu);
    EXPECT_EQ(reinterpret_cast<char *>(next), base);
    ASSERT_TRUE(blocks::slide_window(window, &next, &avail));
    EXPECT_EQ(avail, 6u);
    EXPECT_EQ(reinterpret_cast<char *>(next), base + 0xFFFFFFFFLL);
    EXPECT_FALSE(blocks::slide_window(window, &next, &avail));
}

TEST(BlocksBuffer, DropReleasesEverything) {
    blocks::Buffer buf;
    FakeStream s;
    ASSERT_GE(blocks::begin_capped(buf, -1, &s.next_out, &s.avail_out), 0);
    s.avail_out = 0;
    ASSERT_GT(blocks::add_block(buf, &s.next_out, &s.avail_out), 0);
    blocks::drop_blocks(buf);
    EXPECT_EQ(buf.blocks, nullptr);
    blocks::drop_blocks(buf);
}

}  // namespace
