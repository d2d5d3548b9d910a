/* Tests of the buffer protocol routines: filling simple views, contiguity,
   element addressing through strides and suboffsets, copies between
   strided and contiguous memory, format sizes and TalObject_CopyData.
   Built as the GoogleTest program runtime_test_buffer. */
#include "test_bytes_util.h"

using namespace bytes_test;

namespace {

// Checks the buffer routines mostly on views built by hand over small local arrays, so that shape,
// strides and expected bytes can be worked out on paper. MakeView supplies such views without an
// owner, and the tests then query their layout, address elements or copy them in and out. Other
// tests take views from bytes and bytearray objects to cover ownership, read-only memory and size
// checks. Error texts are taken right after the failing call, which also clears the error for the
// next one.
TEST(BufferFillInfo, RequestFlagsSelectTheFields) {
    struct Case {
        int flags;
        bool format, shape, strides;
    } cases[] = {
        {TalBUF_SIMPLE, false, false, false}, {TalBUF_FORMAT, true, false, false},
        {TalBUF_ND, false, true, false},      {TalBUF_STRIDES, false, true, true},
        {TalBUF_FULL_RO, true, true, true},   {TalBUF_RECORDS_RO, true, true, true},
    };
    char data[4] = {1, 2, 3, 4};
    for (const Case &c : cases) {
        Tal_buffer view;
        // The memory is declared read-only, which is accepted because none of these requests asks
        // for write access. The number of dimensions stays 1 even when the shape is left out.
        ASSERT_EQ(TalBuffer_FillInfo(&view, nullptr, data, 4, 1, c.flags), 0);
        EXPECT_EQ(view.format != nullptr, c.format) << c.flags;
        EXPECT_EQ(view.shape != nullptr, c.shape) << c.flags;
        EXPECT_EQ(view.strides != nullptr, c.strides) << c.flags;
        EXPECT_EQ(view.ndim, 1);
        EXPECT_EQ(view.itemsize, 1);
        EXPECT_EQ(view.suboffsets, nullptr);
        if (view.shape != nullptr) {
            EXPECT_EQ(view.shape[0], 4);
        }
        TalBuffer_Release(&view); /* no owner: nothing to do */
    }
}

TEST(BufferFillInfo, Errors) {
    char data[1];
    Tal_buffer view;
    EXPECT_EQ(TalBuffer_FillInfo(&view, nullptr, data, 1, 1, TalBUF_WRITABLE), -1);
    EXPECT_EQ(TakeError(), "BufferError: Object is not writable.");
    EXPECT_EQ(TalBuffer_FillInfo(nullptr, nullptr, data, 1, 0, 0), -1);
    EXPECT_EQ(TakeError(), "BufferError: TalBuffer_FillInfo: view==NULL argument is obsolete");
    // TalBUF_READ is not a valid request here, so the call fails with a SystemError although the
    // memory is writable.
    EXPECT_EQ(TalBuffer_FillInfo(&view, nullptr, data, 1, 0, TalBUF_READ), -1);
    EXPECT_EQ(TakeError().rfind("SystemError", 0), 0u);

    Ref n(TalLong_FromLong(1));
    EXPECT_EQ(TalObject_CheckBuffer(n), 0);
    EXPECT_EQ(TalObject_GetBuffer(n, &view, TalBUF_SIMPLE), -1);
    EXPECT_EQ(TakeError(), "TypeError: a bytes-like object is required, not 'int'");
    Ref b = Bytes("x");
    EXPECT_EQ(TalObject_GetBuffer(b, nullptr, TalBUF_SIMPLE), -1);
    EXPECT_EQ(TakeError().rfind("BufferError", 0), 0u);
    EXPECT_EQ(TalObject_GetBuffer(b, &view, TalBUF_WRITABLE), -1);
    EXPECT_EQ(TakeError(), "BufferError: Object is not writable.");
}

TEST(BufferRelease, DropsTheOwnerReference) {
    Ref b = Bytes("owner test");
    // The checks are relative to this count, so they do not depend on who else holds the object.
    Tal_ssize_t before = Tal_REFCNT(b);
    Tal_buffer view;
    ASSERT_EQ(TalObject_GetBuffer(b, &view, TalBUF_FULL_RO), 0);
    EXPECT_EQ(view.obj, b.get());
    EXPECT_EQ(Tal_REFCNT(b), before + 1);
    TalBuffer_Release(&view);
    EXPECT_EQ(view.obj, nullptr);
    EXPECT_EQ(Tal_REFCNT(b), before);
    TalBuffer_Release(&view); /* a second release does nothing */
}

// Describes existing memory as a read-only view without an owner, so it needs no release. The
// length is the item size times the extents: 4 * 2 * 3 = 24, or 0 if one extent is 0. Shape and
// strides are kept as pointers, so the arrays must outlive the view, and a later change to them
// changes the view.
Tal_buffer MakeView(void *buf, int ndim, Tal_ssize_t *shape, Tal_ssize_t *strides, Tal_ssize_t itemsize) {
    Tal_buffer v = {};
    v.buf = buf;
    v.ndim = ndim;
    v.shape = shape;
    v.strides = strides;
    v.itemsize = itemsize;
    v.len = itemsize;
    for (int k = 0; k < ndim; k++) v.len *= shape[k];
    v.readonly = 1;
    return v;
}

TEST(BufferContiguity, Table) {
    // In C order the last stride is the item size and each earlier one covers the block after it:
    // 4, then 3 * 4 = 12. Fortran order starts from the front: 4, then 2 * 4 = 8. The stride of an
    // extent of 1 is never stepped over, so 100 and 999 do no harm, and an empty view counts as
    // contiguous in both orders.
    struct Case {
        const char *what;
        int ndim;
        Tal_ssize_t shape[3], strides[3];
        bool c, f;
    } cases[] = {
        {"C 2x3", 2, {2, 3}, {12, 4}, true, false},     {"F 2x3", 2, {2, 3}, {4, 8}, false, true},
        {"strided 1-d", 1, {3}, {8}, false, false},     {"negative 1-d", 1, {3}, {-4}, false, false},
        {"one element 1-d", 1, {1}, {100}, true, true}, {"broadcast 2x1", 2, {2, 1}, {4, 999}, true, true},
        {"empty", 2, {0, 3}, {999, 7}, true, true},     {"C 2x3x4", 3, {2, 3, 4}, {48, 16, 4}, true, false},
    };
    char data[256];
    for (Case &c : cases) {
        Tal_buffer v = MakeView(data, c.ndim, c.shape, c.strides, 4);
        EXPECT_EQ(TalBuffer_IsContiguous(&v, 'C'), c.c) << c.what;
        EXPECT_EQ(TalBuffer_IsContiguous(&v, 'F'), c.f) << c.what;
        EXPECT_EQ(TalBuffer_IsContiguous(&v, 'A'), c.c || c.f) << c.what;
    }
    /* Without strides a view is C-contiguous by definition. */
    Tal_ssize_t shape[2] = {2, 3};
    Tal_buffer v = MakeView(data, 2, shape, nullptr, 4);
    EXPECT_TRUE(TalBuffer_IsContiguous(&v, 'C'));
    EXPECT_FALSE(TalBuffer_IsContiguous(&v, 'F'));
    // An unknown order letter gives false, even for this C-contiguous view.
    EXPECT_FALSE(TalBuffer_IsContiguous(&v, 'X'));
    // Negative suboffsets mean that no pointer is followed, yet the mere presence of the array
    // makes the view non-contiguous.
    Tal_ssize_t sub[2] = {-1, -1};
    v.suboffsets = sub;
    EXPECT_FALSE(TalBuffer_IsContiguous(&v, 'A'));
}

TEST(BufferStrides, FillContiguousStrides) {
    Tal_ssize_t shape[3] = {2, 3, 4}, strides[3];
    // C order builds from the back: 8, 4 * 8 = 32, 3 * 32 = 96. Fortran order builds from the
    // front: 8, 2 * 8 = 16, 3 * 16 = 48.
    TalBuffer_FillContiguousStrides(3, shape, strides, 8, 'C');
    EXPECT_EQ(strides[0], 96);
    EXPECT_EQ(strides[1], 32);
    EXPECT_EQ(strides[2], 8);
    TalBuffer_FillContiguousStrides(3, shape, strides, 8, 'F');
    EXPECT_EQ(strides[0], 8);
    EXPECT_EQ(strides[1], 16);
    EXPECT_EQ(strides[2], 48);
}

TEST(BufferCopy, FromContiguousIntoStridedView) {
    int32_t dest[9];
    for (int32_t &d : dest) d = -1;
    int32_t source[5] = {0, 1, 2, 3, 4};
    // A stride of 8 bytes is two int32 values, so the five items land at indexes 0, 2, 4, 6 and 8,
    // and the odd places keep their -1.
    Tal_ssize_t shape[1] = {5}, strides[1] = {8};
    Tal_buffer view = MakeView(dest, 1, shape, strides, 4);
    ASSERT_EQ(TalBuffer_FromContiguous(&view, source, 20, 'C'), 0);
    for (int k = 0; k < 5; k++) EXPECT_EQ(dest[2 * k], k);
    EXPECT_EQ(dest[1], -1);

    // With a negative stride the buffer pointer has to name the first item, which lies at the high
    // end of the memory; item k is then at index 8 - 2k. The view sees the new stride because it
    // points at this array.
    view.buf = &dest[8];
    strides[0] = -8;
    ASSERT_EQ(TalBuffer_FromContiguous(&view, source, view.len, 'C'), 0);
    for (int k = 0; k < 5; k++) EXPECT_EQ(dest[8 - 2 * k], k);

    /* A longer source is cut to the view's length. */
    int32_t longer[7] = {9, 9, 9, 9, 9, 9, 9};
    ASSERT_EQ(TalBuffer_FromContiguous(&view, longer, 28, 'C'), 0);
    EXPECT_EQ(dest[1], -1);
}

TEST(BufferCopy, ToContiguousInEitherOrder) {
    /* A 2x3 C array of the values 10*i + j. */
    int32_t data[6] = {0, 1, 2, 10, 11, 12};
    Tal_ssize_t shape[2] = {2, 3}, cstrides[2] = {12, 4};
    Tal_buffer c = MakeView(data, 2, shape, cstrides, 4);
    int32_t out[6];
    // Fortran order lets the first index run fastest, so the columns follow one another: 0, 10,
    // then 1, 11, then 2, 12.
    ASSERT_EQ(TalBuffer_ToContiguous(out, &c, 24, 'F'), 0);
    const int32_t fortran[6] = {0, 10, 1, 11, 2, 12};
    EXPECT_EQ(memcmp(out, fortran, sizeof out), 0);
    ASSERT_EQ(TalBuffer_ToContiguous(out, &c, 24, 'C'), 0);
    EXPECT_EQ(memcmp(out, data, sizeof out), 0);

    /* The same values seen through Fortran strides over `fortran`. */
    Tal_ssize_t fstrides[2] = {4, 8};
    Tal_buffer f = MakeView((void *)fortran, 2, shape, fstrides, 4);
    ASSERT_EQ(TalBuffer_ToContiguous(out, &f, 24, 'C'), 0);
    EXPECT_EQ(memcmp(out, data, sizeof out), 0);

    // This direction demands the exact length, here 24, whereas TalBuffer_FromContiguous cuts a
    // longer source.
    EXPECT_EQ(TalBuffer_ToContiguous(out, &c, 20, 'C'), -1);
    EXPECT_EQ(TakeError(), "ValueError: TalBuffer_ToContiguous: len != view->len");
}

TEST(BufferCopy, EmptyViewWithoutMemory) {
    /* The view a "z*" unit makes of None: no memory, length 0. */
    Tal_buffer none{};
    none.itemsize = 1;
    none.readonly = 1;
    char out[1] = {'x'};
    // Copying nothing must succeed with a null source and leave the target as it was.
    EXPECT_EQ(TalBuffer_ToContiguous(out, &none, 0, 'C'), 0);
    EXPECT_EQ(out[0], 'x');
}

TEST(BufferPointer, FollowsSuboffsets) {
    int32_t row0[3] = {0, 1, 2}, row1[3] = {10, 11, 12};
    int32_t *rows[2] = {row0, row1};
    // Suboffset 0 makes the first dimension follow the pointer it lands on and add nothing; -1 in
    // the second means plain addressing. Index {1, 2} thus steps to rows[1], follows it to row1
    // and moves 8 bytes on, to 12.
    Tal_ssize_t shape[2] = {2, 3}, strides[2] = {sizeof(int32_t *), 4}, sub[2] = {0, -1};
    Tal_buffer v = MakeView(rows, 2, shape, strides, 4);
    v.suboffsets = sub;
    Tal_ssize_t idx[2] = {1, 2};
    EXPECT_EQ(*(int32_t *)TalBuffer_GetPointer(&v, idx), 12);
    idx[0] = 0;
    idx[1] = 1;
    EXPECT_EQ(*(int32_t *)TalBuffer_GetPointer(&v, idx), 1);
    int32_t out[6];
    ASSERT_EQ(TalBuffer_ToContiguous(out, &v, 24, 'C'), 0);
    const int32_t expected[6] = {0, 1, 2, 10, 11, 12};
    EXPECT_EQ(memcmp(out, expected, sizeof out), 0);
}

TEST(BufferPointer, ManyDimensions) {
    /* Exporters may describe more dimensions than memoryview accepts. */
    const int ndim = 100;
    Tal_ssize_t shape[ndim], strides[ndim], idx[ndim] = {};
    // The leading dimensions have a single element, so their stride of 1000 must never be added;
    // doing so would leave the array. The last dimension alone moves, by 8 bytes, over the values
    // 0, 1 and 2.
    for (int k = 0; k < ndim; k++) {
        shape[k] = 1;
        strides[k] = 1000;
    }
    shape[ndim - 1] = 3;
    strides[ndim - 1] = 8;
    int32_t data[6] = {0, -1, 1, -1, 2, -1};
    Tal_buffer v = MakeView(data, ndim, shape, strides, 4);
    idx[ndim - 1] = 2;
    EXPECT_EQ(*(int32_t *)TalBuffer_GetPointer(&v, idx), 2);
    int32_t out[3];
    ASSERT_EQ(TalBuffer_ToContiguous(out, &v, 12, 'C'), 0);
    // Packs the three results into one number: 0 + 10 * 1 + 100 * 2 = 210.
    EXPECT_EQ(out[0] + 10 * out[1] + 100 * out[2], 210);
}

TEST(BufferFormat, SizeFromFormatWithoutTheStructModule) {
    // Native formats align their items: "@bi" is 1 byte, 3 of padding and 4, so 8, while "=bi" has
    // no padding and gives 5. In "2x i" the two pad bytes are followed by two more for alignment.
    struct Case {
        const char *format;
        Tal_ssize_t size;
    } cases[] = {
        {"B", 1}, {"i", 4}, {"3h", 6}, {"<q", 8}, {"@bi", 8},  {"=bi", 5}, {"n", 8}, {"P", 8},
        {"?", 1}, {"e", 2}, {"d", 8},  {"4s", 4}, {"2x i", 8}, {"!H", 2},  {"", 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(TalBuffer_SizeFromFormat(c.format), c.size) << c.format;
        EXPECT_EQ(TakeError(), "") << c.format;
    }
    // The code "n" exists only in native mode, so it is refused after "<" although it is accepted
    // alone above.
    EXPECT_EQ(TalBuffer_SizeFromFormat("<n"), -1);
    EXPECT_EQ(TakeError(), "ValueError: bad char in struct format");
    EXPECT_EQ(TalBuffer_SizeFromFormat("z"), -1);
    EXPECT_EQ(TakeError(), "ValueError: bad char in struct format");
}

TEST(BufferCopyData, CopiesBetweenExporters) {
    Ref dest(TalByteArray_FromStringAndSize("........", 8));
    Ref src = Bytes("abc");
    // Three bytes are copied and the rest of the larger target keeps its dots.
    ASSERT_EQ(TalObject_CopyData(dest, src), 0);
    EXPECT_EQ(Str(dest), "abc.....");
    EXPECT_EQ(TalObject_CopyData(src, dest), -1);
    EXPECT_EQ(TakeError().rfind("BufferError", 0), 0u); /* read-only destination */
    Ref tiny(TalByteArray_FromStringAndSize("..", 2));
    // The target has 2 bytes and the source 3. Unlike a longer target, a shorter one is refused,
    // not filled in part.
    EXPECT_EQ(TalObject_CopyData(tiny, src), -1);
    EXPECT_EQ(TakeError(), "BufferError: destination is too small to receive data from source");
    Ref n(TalLong_FromLong(1));
    EXPECT_EQ(TalObject_CopyData(dest, n), -1);
    EXPECT_EQ(TakeError(), "TypeError: both destination and source must be bytes-like objects");
}

}  // namespace
