/* Tests of memoryview and the pickle buffer over a two-dimensional exporter
   built here (a heap type whose buffer export fills shape, strides and,
   for one layout, suboffsets): contiguity, tolist, indexing and slicing,
   tobytes, casts, release semantics, comparison, hashing, item
   assignment, exporters that replace the view's owner, and raw().
   Built as the GoogleTest program runtime_test_memoryview. */
#include "test_bytes_util.h"

using namespace bytes_test;

namespace {

/* A read-only 2x3 array of int32 holding 10*i + j, in one of four layouts. */
enum GridLayout { GRID_C, GRID_F, GRID_STRIDED, GRID_PIL };

// The shape, strides and suboffsets live inside the object, so the pointers handed out in a view
// stay valid for as long as view->obj keeps the grid alive.
struct Grid {
    TalObject_HEAD
    int layout;
    // Raised by each successful export and lowered by each release, which lets the tests see how
    // many buffers are held at any moment.
    Tal_ssize_t exports;
    // Six values need only six places, but the strided layout leaves gaps and reaches index 1 * 6
    // + 2 * 2 = 10.
    int32_t data[12];
    // Used as the buffer of the GRID_PIL layout: each entry points at the start of one row in
    // data.
    int32_t *rows[2];
    Tal_ssize_t shape[2], strides[2], suboffsets[2];
};

// Both refusals return before the reference is taken and the count is raised, so a failed request
// leaves nothing to release. Requests for contiguity are not examined here: shape and strides are
// filled in whatever the flags say.
int grid_getbuffer(TalObject *self, Tal_buffer *view, int flags) {
    Grid *g = (Grid *)self;
    if (flags & TalBUF_WRITABLE) {
        TalErr_SetString(TalExc_BufferError, "grid is read-only");
        return -1;
    }
    // TalBUF_INDIRECT is made of several bits, so the test compares with the whole mask; a request
    // with only some of them cannot express suboffsets.
    if (g->layout == GRID_PIL && (flags & TalBUF_INDIRECT) != TalBUF_INDIRECT) {
        TalErr_SetString(TalExc_BufferError, "grid needs suboffsets");
        return -1;
    }
    view->obj = Tal_NewRef(self);
    // For GRID_PIL the buffer starts at the table of row pointers and not at the numbers, so a
    // consumer that ignored suboffsets would read addresses as values.
    view->buf = g->layout == GRID_PIL ? (void *)g->rows : (void *)g->data;
    // The logical size, 2 * 3 * 4 bytes, also for the strided layout, whose values are spread over
    // 44 bytes of memory.
    view->len = 24;
    view->itemsize = 4;
    view->readonly = 1;
    // A consumer that did not ask for the format gets null, which by the buffer protocol means
    // unsigned bytes.
    view->format = (flags & TalBUF_FORMAT) ? (char *)"i" : nullptr;
    view->ndim = 2;
    view->shape = g->shape;
    view->strides = g->strides;
    view->suboffsets = g->layout == GRID_PIL ? g->suboffsets : nullptr;
    view->internal = nullptr;
    g->exports++;
    return 0;
}

// Undoes only the count. The reference in view->obj is dropped by the buffer release itself, so
// dropping it here too would free the grid early.
void grid_releasebuffer(TalObject *self, Tal_buffer *) { ((Grid *)self)->exports--; }

class MemoryViewTest : public ::testing::Test {
protected:
    // The type is made once for the suite and shared by its tests through grid_type.
    static void SetUpTestSuite() {
        static TalType_Slot slots[] = {
            {Tal_bf_getbuffer, (void *)grid_getbuffer},
            {Tal_bf_releasebuffer, (void *)grid_releasebuffer},
            {0, nullptr},
        };
        static TalType_Spec spec = {"test.Grid", (int)sizeof(Grid), 0, Tal_TPFLAGS_DEFAULT, slots};
        grid_type = TalType_FromSpec(&spec);
        ASSERT_NE(grid_type, nullptr) << TakeError();
    }
    static void TearDownTestSuite() { Tal_CLEAR(grid_type); }

    // Fills a grid so that the four layouts hold the same logical values, 10*i + j, at different
    // places in memory. The strides, rows and suboffsets set at the end must agree with the index
    // formulas in the switch.
    static Ref MakeGrid(GridLayout layout) {
        Grid *g = (Grid *)TalType_GenericAlloc((TalTypeObject *)grid_type, 0);
        g->layout = layout;
        g->exports = 0;
        g->shape[0] = 2;
        g->shape[1] = 3;
        for (int i = 0; i < 2; i++) {
            for (int j = 0; j < 3; j++) {
                int32_t v = 10 * i + j;
                switch (layout) {
                case GRID_C:
                    g->data[i * 3 + j] = v;
                    break;
                case GRID_F:
                    // Column by column: the value 12 at i = 1, j = 2 goes to index 2 * 2 + 1 = 5.
                    g->data[j * 2 + i] = v;
                    break;
                case GRID_STRIDED:
                    // Rows are six ints apart and columns two, so the value 12 goes to index 10
                    // and the ints between stay unused.
                    g->data[i * 6 + 2 * j] = v;
                    break;
                case GRID_PIL:
                    g->data[i * 3 + j] = v;
                    break;
                }
            }
        }
        // Indexed by the value of layout, so these pairs must stay in the order of the enum. In
        // bytes, a C row is 3 * 4 = 12 and a strided row 6 * 4 = 24; for GRID_PIL the first step
        // moves from one row pointer to the next.
        const Tal_ssize_t strides[4][2] = {{12, 4}, {4, 8}, {24, 8}, {(Tal_ssize_t)sizeof(int32_t *), 4}};
        g->strides[0] = strides[layout][0];
        g->strides[1] = strides[layout][1];
        g->rows[0] = &g->data[0];
        g->rows[1] = &g->data[3];
        // A suboffset of 0 means that the pointer found in this dimension is followed and nothing
        // added; the negative one of the second dimension means that no pointer is followed there.
        g->suboffsets[0] = 0;
        g->suboffsets[1] = -1;
        return Ref((TalObject *)g);
    }
    static Tal_ssize_t Exports(TalObject *grid) { return ((Grid *)grid)->exports; }

    static TalObject *grid_type;
};
TalObject *MemoryViewTest::grid_type = nullptr;

const GridLayout kLayouts[] = {GRID_C, GRID_F, GRID_STRIDED, GRID_PIL};

// A getter that raises gives its error text here in place of a value, which the tests of released
// views rely on.
std::string Attr(TalObject *o, const char *name) { return Outcome(TalObject_GetAttrString(o, name)); }

// Indexes with a tuple of ints, one for each dimension given. SET_ITEM takes over the reference of
// each new int, so only the tuple has to be released. The result is a new reference, or null with
// the error pending.
TalObject *Index(TalObject *mv, std::initializer_list<long> indices) {
    Ref key(TalTuple_New((Tal_ssize_t)indices.size()));
    Tal_ssize_t k = 0;
    for (long v : indices) {
        TalTuple_SET_ITEM(key.get(), k++, TalLong_FromLong(v));
    }
    return TalObject_GetItem(mv, key);
}

// The bounds are passed to the view unchanged, so negative and out-of-range values are resolved
// against the length of its first dimension.
TalObject *Slice(TalObject *mv, long start, long stop, long step) {
    Ref slice(
        TalSlice_New(Ref(TalLong_FromLong(start)), Ref(TalLong_FromLong(stop)), Ref(TalLong_FromLong(step))));
    return TalObject_GetItem(mv, slice);
}

TEST_F(MemoryViewTest, LayoutsAgreeOnValuesAndDifferInContiguity) {
    // Looked up with the layout value, so the rows must follow the order of the enum. The 8 in the
    // last row is the size of a row pointer on a 64-bit platform.
    struct Expect {
        const char *c, *f, *any, *strides;
    } expect[] = {
        {"True", "False", "True", "(12, 4)"},
        {"False", "True", "True", "(4, 8)"},
        {"False", "False", "False", "(24, 8)"},
        {"False", "False", "False", "(8, 4)"},
    };
    for (GridLayout layout : kLayouts) {
        Ref grid = MakeGrid(layout);
        Ref mv(TalMemoryView_FromObject(grid));
        ASSERT_TRUE(mv) << TakeError();
        EXPECT_EQ(Exports(grid), 1);
        EXPECT_EQ(CallOutcome(mv, "tolist", {}), "[[0, 1, 2], [10, 11, 12]]") << layout;
        EXPECT_EQ(Attr(mv, "shape"), "(2, 3)");
        EXPECT_EQ(Attr(mv, "strides"), expect[layout].strides) << layout;
        EXPECT_EQ(Attr(mv, "c_contiguous"), expect[layout].c) << layout;
        EXPECT_EQ(Attr(mv, "f_contiguous"), expect[layout].f) << layout;
        EXPECT_EQ(Attr(mv, "contiguous"), expect[layout].any) << layout;
        EXPECT_EQ(Attr(mv, "suboffsets"), layout == GRID_PIL ? "(0, -1)" : "()");
        EXPECT_EQ(Attr(mv, "format"), "'i'");
        EXPECT_EQ(Attr(mv, "itemsize"), "4");
        EXPECT_EQ(Attr(mv, "nbytes"), "24");
        EXPECT_EQ(Attr(mv, "ndim"), "2");
        EXPECT_EQ(Attr(mv, "readonly"), "True");
        EXPECT_EQ(Outcome(Index(mv, {1, 2})), "12") << layout;
        // A negative index counts from the end of its dimension: -1 is row 1, whose first value is
        // 10.
        EXPECT_EQ(Outcome(Index(mv, {-1, 0})), "10") << layout;
        // The bytes are compared with those of a C-ordered grid, so the result must follow the
        // logical order and not the way each layout lies in memory.
        EXPECT_EQ(
            CallOutcome(mv, "tobytes", {}),
            Outcome(CallMethod(Ref(TalMemoryView_FromObject(MakeGrid(GRID_C))), "tobytes", Ref(TalTuple_New(0)))));
        /* The copy in C order is one contiguous memoryview. */
        Ref copy(TalMemoryView_GetContiguous(grid, TalBUF_READ, 'C'));
        ASSERT_TRUE(copy) << TakeError();
        EXPECT_EQ(Attr(copy, "c_contiguous"), "True");
        EXPECT_EQ(CallOutcome(copy, "tolist", {}), "[[0, 1, 2], [10, 11, 12]]");
        // Both views are dropped before counting, since a contiguous grid may be viewed by copy
        // directly and would then still be exported.
        mv.reset();
        copy.reset();
        EXPECT_EQ(Exports(grid), 0);
    }
}

TEST_F(MemoryViewTest, SubViewsAndSlicesOfEveryDimension) {
    for (GridLayout layout : kLayouts) {
        Ref mv(TalMemoryView_FromObject(MakeGrid(layout)));
        // A single int on a two-dimensional view picks a row and gives a view with one dimension
        // fewer.
        Ref row(TalSequence_GetItem(mv, 1));
        ASSERT_TRUE(row) << TakeError();
        EXPECT_EQ(Attr(row, "ndim"), "1");
        EXPECT_EQ(Attr(row, "shape"), "(3,)");
        EXPECT_EQ(CallOutcome(row, "tolist", {}), "[10, 11, 12]") << layout;
        EXPECT_EQ(Outcome(TalSequence_GetItem(row, -1)), "12") << layout;
        // Also for GRID_PIL: the row pointer was already followed when the row was picked, so what
        // remains is a plain array of ints.
        EXPECT_EQ(Attr(row, "suboffsets"), "()") << layout;
        /* A partial tuple of indices is the same sub-view. */
        EXPECT_EQ(CallOutcome(Ref(Index(mv, {0})), "tolist", {}), "[0, 1, 2]") << layout;
        /* Iteration yields the rows. */
        Ref rows(TalSequence_List(mv));
        ASSERT_TRUE(rows) << TakeError();
        EXPECT_EQ(TalList_GET_SIZE(rows.get()), 2);
        EXPECT_EQ(CallOutcome(TalList_GET_ITEM(rows.get(), 0), "tolist", {}), "[0, 1, 2]") << layout;
        /* Both dimensions sliced: rows reversed, every other column. */
        Ref key(TalTuple_Pack(2, Ref(TalSlice_New(Tal_None, Tal_None, Ref(TalLong_FromLong(-1)))).get(),
                              Ref(TalSlice_New(Tal_None, Tal_None, Ref(TalLong_FromLong(2)))).get()));
        // Step -1 visits row 1 and then row 0, step 2 takes columns 0 and 2, which leaves [10, 12]
        // and [0, 2].
        Ref part(TalObject_GetItem(mv, key));
        ASSERT_TRUE(part) << TakeError();
        EXPECT_EQ(Attr(part, "shape"), "(2, 2)");
        EXPECT_EQ(CallOutcome(part, "tolist", {}), "[[10, 12], [0, 2]]") << layout;
        // The expected bytes are the ints 10, 12, 0 and 2, four bytes each with the lowest first.
        EXPECT_EQ(CallOutcome(part, "tobytes", {}),
                  CallOutcome(Ref(TalMemoryView_FromObject(Bytes("\x0a\0\0\0\x0c\0\0\0\0\0\0\0\x02\0\0\0", 16))),
                              "tobytes", {}))
            << layout;
        EXPECT_EQ(Outcome(Index(part, {1, 1})), "2") << layout;
        /* A slice of the second dimension only, then a sub-view of it. */
        Ref cols(TalTuple_Pack(2, Ref(TalSlice_New(Tal_None, Tal_None, Tal_None)).get(),
                               Ref(TalSlice_New(Ref(TalLong_FromLong(1)), Tal_None, Tal_None)).get()));
        Ref right(TalObject_GetItem(mv, cols));
        ASSERT_TRUE(right) << TakeError();
        // The view was cut to columns 1 and 2, and that offset must survive picking row 1: 11 and
        // 12.
        EXPECT_EQ(CallOutcome(Ref(TalSequence_GetItem(right, 1)), "tolist", {}), "[11, 12]") << layout;
        // Two separate view objects over the same row are equal, because the items are compared
        // and not the identity of the views.
        EXPECT_EQ(
            TalObject_RichCompareBool(Ref(TalSequence_GetItem(mv, 0)), Ref(TalSequence_GetItem(mv, 0)), Tal_EQ),
            1);
    }
}

TEST_F(MemoryViewTest, IndexingErrors) {
    Ref mv(TalMemoryView_FromObject(MakeGrid(GRID_C)));
    // The message counts dimensions from 1, so an error in the row is reported for dimension 1 and
    // one in the column for dimension 2.
    EXPECT_EQ(Outcome(TalSequence_GetItem(mv, 2)), "IndexError: index out of bounds on dimension 1");
    EXPECT_EQ(Outcome(Index(mv, {2, 0})), "IndexError: index out of bounds on dimension 1");
    EXPECT_EQ(Outcome(Index(mv, {0, 3})), "IndexError: index out of bounds on dimension 2");
    EXPECT_EQ(Outcome(Index(mv, {0, 0, 0})), "TypeError: cannot index 2-dimension view with 3-element tuple");
    // Too many slices must give the same message as too many ints: the length of the tuple is
    // judged for both kinds of key.
    Ref three_slices(TalTuple_Pack(3, Ref(TalSlice_New(Tal_None, Tal_None, Tal_None)).get(),
                                   Ref(TalSlice_New(Tal_None, Tal_None, Tal_None)).get(),
                                   Ref(TalSlice_New(Tal_None, Tal_None, Tal_None)).get()));
    EXPECT_EQ(Outcome(TalObject_GetItem(mv, three_slices)),
              "TypeError: cannot index 2-dimension view with 3-element tuple");
    // A tuple has to consist of ints or of slices; one of each is neither a sub-view nor a slicing
    // that the view supports.
    Ref mixed(
        TalTuple_Pack(2, Ref(TalLong_FromLong(0)).get(), Ref(TalSlice_New(Tal_None, Tal_None, Tal_None)).get()));
    EXPECT_EQ(Outcome(TalObject_GetItem(mv, mixed)), "TypeError: memoryview: invalid slice key");
    EXPECT_EQ(Outcome(TalObject_GetItem(mv, Ref(TalUnicode_FromString("x")))),
              "TypeError: memoryview: invalid slice key");
    // The length is that of the first dimension, 2 rows, and not the 6 items. It also shows the
    // view still usable after the failed lookups.
    EXPECT_EQ(TalObject_Length(mv), 2);
}

TEST_F(MemoryViewTest, SlicingTheFirstDimension) {
    for (GridLayout layout : kLayouts) {
        Ref mv(TalMemoryView_FromObject(MakeGrid(layout)));
        // With 2 rows the stop of -3 becomes -1, just before the first row, so the slice runs over
        // rows 1 and 0. A stop of -1 would be read as row 1 and give an empty slice.
        Ref rev(Slice(mv, 1, -3, -1));
        ASSERT_TRUE(rev) << TakeError();
        EXPECT_EQ(CallOutcome(rev, "tolist", {}), "[[10, 11, 12], [0, 1, 2]]") << layout;
        // The rows are now walked backwards, which is not C order even where the memory has no
        // gaps.
        EXPECT_EQ(Attr(rev, "c_contiguous"), "False") << layout;
        EXPECT_EQ(Outcome(Index(rev, {0, 1})), "11") << layout;
        Ref tail(Slice(mv, 1, 2, 1));
        EXPECT_EQ(CallOutcome(tail, "tolist", {}), "[[10, 11, 12]]") << layout;
        // The byte count follows the slice: one row of 3 * 4 bytes, not the 24 of the whole grid.
        EXPECT_EQ(Attr(tail, "nbytes"), "12");
        // Start equal to stop gives a view of no rows, which is valid and lists as empty.
        Ref none(Slice(mv, 2, 2, 1));
        EXPECT_EQ(CallOutcome(none, "tolist", {}), "[]");
    }
    Ref mv(TalMemoryView_FromObject(MakeGrid(GRID_C)));
    Ref rev(Slice(mv, 1, -3, -1));
    // Reversing only negates the first stride, -1 * 12; the columns keep their step of 4.
    EXPECT_EQ(Attr(rev, "strides"), "(-12, 4)");
}

TEST_F(MemoryViewTest, ToBytesOrders) {
    Ref c(TalMemoryView_FromObject(MakeGrid(GRID_C)));
    Ref f(TalMemoryView_FromObject(MakeGrid(GRID_F)));
    // Reading the C grid in Fortran order gives 0, 10, 1, 11, 2, 12, which is how the F grid lies
    // in memory. Order 'A' keeps that order for the F grid because it is Fortran contiguous.
    Ref c_in_f(CallMethod(c, "tobytes", MakeTuple({s("F")})));
    Ref f_raw(CallMethod(f, "tobytes", MakeTuple({s("A")})));
    ASSERT_TRUE(c_in_f && f_raw);
    EXPECT_EQ(Str(c_in_f), Str(f_raw));
    EXPECT_EQ(CallOutcome(c, "tobytes", {s("X")}), "ValueError: order must be 'C', 'F' or 'A'");
    // None as the order means the same as leaving the argument out.
    EXPECT_EQ(CallOutcome(c, "tobytes", {none()}), Outcome(CallMethod(c, "tobytes", Ref(TalTuple_New(0)))));
    EXPECT_EQ(CallOutcome(Ref(TalMemoryView_FromObject(Bytes("\x01\xab"))), "hex", {s(":")}), "'01:ab'");
    Ref strided(TalMemoryView_FromObject(MakeGrid(GRID_STRIDED)));
    // The gaps of the strided layout must not show up: hex gives the logical bytes, as tobytes
    // does.
    EXPECT_EQ(CallOutcome(strided, "hex", {}), CallOutcome(c, "hex", {}));
}

TEST_F(MemoryViewTest, Casts) {
    Ref mv(TalMemoryView_FromObject(MakeGrid(GRID_C)));
    // Casting to bytes without a shape flattens the grid into one dimension of 24 items.
    Ref flat(CallMethod(mv, "cast", MakeTuple({s("B")})));
    ASSERT_TRUE(flat) << TakeError();
    EXPECT_EQ(Attr(flat, "shape"), "(24,)");
    EXPECT_EQ(Attr(flat, "format"), "'B'");
    Ref shape(TalList_New(0));
    TalList_Append(shape, Ref(TalLong_FromLong(3)));
    TalList_Append(shape, Ref(TalLong_FromLong(2)));
    // The bytes are regrouped in the order they lie in memory: 0, 1, 2, 10, 11, 12 cut into three
    // rows of two.
    Ref reshaped(
        CallMethod(flat, "cast", Ref(TalTuple_Pack(2, Ref(TalUnicode_FromString("i")).get(), shape.get()))));
    ASSERT_TRUE(reshaped) << TakeError();
    EXPECT_EQ(CallOutcome(reshaped, "tolist", {}), "[[0, 1], [2, 10], [11, 12]]");

    Ref six(TalMemoryView_FromObject(Bytes("abcdef")));
    // The expected text is the whole error, or the fixed word <memory> where the cast succeeds.
    // Six bytes cannot be split into 4-byte ints but can into 2-byte shorts, hence the two
    // outcomes for the same source.
    struct Case {
        // Borrowed from mv and six, which outlive the table.
        TalObject *source;
        std::initializer_list<Arg> args;
        const char *expected;
    } cases[] = {
        {mv, {s("h")}, "TypeError: memoryview: cannot cast between two non-byte formats"},
        {mv,
         {s("x")},
         "ValueError: memoryview: destination format must be a native single character format "
         "prefixed with an optional '@'"},
        {mv, {s("@B")}, "<memory>"},
        {mv, {i(1)}, "TypeError: memoryview: format argument must be a string"},
        {six, {s("i")}, "TypeError: memoryview: length is not a multiple of itemsize"},
        {six, {s("h")}, "<memory>"},
    };
    for (const Case &c : cases) {
        std::string outcome = CallOutcome(c.source, "cast", c.args);
        // The repr of a view holds its address, which differs from run to run, so it is cut down
        // to a fixed word before the comparison.
        if (outcome.rfind("<memory at ", 0) == 0) {
            outcome = "<memory>";
        }
        EXPECT_EQ(outcome, c.expected);
    }
    // 5 items of 4 bytes are 20 bytes, which does not match the 24 of the view.
    Ref five(TalList_New(0));
    TalList_Append(five, Ref(TalLong_FromLong(5)));
    EXPECT_EQ(Outcome(CallMethod(flat, "cast",
                                 Ref(TalTuple_Pack(2, Ref(TalUnicode_FromString("i")).get(), five.get())))),
              "TypeError: memoryview: product(shape) * itemsize != buffer size");
    Ref zero(TalList_New(0));
    TalList_Append(zero, Ref(TalLong_FromLong(0)));
    EXPECT_EQ(Outcome(CallMethod(flat, "cast",
                                 Ref(TalTuple_Pack(2, Ref(TalUnicode_FromString("i")).get(), zero.get())))),
              "ValueError: memoryview.cast(): elements of shape must be integers > 0");
    // The source already has two dimensions and a two-dimensional shape is asked for. One side of
    // a cast has to be one-dimensional, so this takes two steps, through bytes.
    EXPECT_EQ(Outcome(CallMethod(reshaped, "cast",
                                 Ref(TalTuple_Pack(2, Ref(TalUnicode_FromString("B")).get(), shape.get())))),
              "TypeError: memoryview: cast must be 1D -> ND or ND -> 1D");
    Ref strided(TalMemoryView_FromObject(MakeGrid(GRID_STRIDED)));
    EXPECT_EQ(CallOutcome(strided, "cast", {s("B")}),
              "TypeError: memoryview: casts are restricted to C-contiguous views");

    /* A zero-dimensional view of one byte. */
    Ref one(TalMemoryView_FromObject(Bytes("x")));
    // An empty shape has a product of 1, so one item of one byte fills the buffer exactly.
    Ref scalar(CallMethod(
        one, "cast", Ref(TalTuple_Pack(2, Ref(TalUnicode_FromString("B")).get(), Ref(TalList_New(0)).get()))));
    ASSERT_TRUE(scalar) << TakeError();
    EXPECT_EQ(Attr(scalar, "ndim"), "0");
    EXPECT_EQ(Attr(scalar, "shape"), "()");
    // With no dimensions the empty tuple is the full index and gives the item itself, 120 for 'x'.
    EXPECT_EQ(Outcome(TalObject_GetItem(scalar, Ref(TalTuple_New(0)))), "120");
    // An ellipsis on a scalar view gives back the very same object, not a new view.
    Ref same(TalObject_GetItem(scalar, Tal_Ellipsis));
    EXPECT_EQ(same.get(), scalar.get());
    EXPECT_EQ(CallOutcome(scalar, "tolist", {}), "120");
    EXPECT_EQ(TalObject_Length(scalar), -1);
    EXPECT_EQ(TakeError(), "TypeError: 0-dim memory has no length");
    // There is no dimension that an int could select from, so even 0 is refused.
    EXPECT_EQ(Outcome(TalObject_GetItem(scalar, Ref(TalLong_FromLong(0)))),
              "TypeError: invalid indexing of 0-dim memory");
}

TEST_F(MemoryViewTest, ReleaseSemantics) {
    Ref grid = MakeGrid(GRID_C);
    Ref mv(TalMemoryView_FromObject(grid));
    // A slice and a view of a view both build on the export that mv already holds and do not ask
    // the grid again.
    Ref view2(Slice(mv, 0, 2, 1));
    Ref view3(TalMemoryView_FromObject(mv));
    EXPECT_EQ(Exports(grid), 1); /* one export shared by all views */
    // Releasing mv makes this one view unusable, but the grid stays exported while view2 and view3
    // still depend on it.
    EXPECT_EQ(CallOutcome(mv, "release", {}), "None");
    EXPECT_EQ(Exports(grid), 1);
    EXPECT_EQ(Attr(mv, "nbytes"), "ValueError: operation forbidden on released memoryview object");
    // The text is the repr of a string, so position 0 is the opening quote and the match starts at
    // 1.
    EXPECT_EQ(Outcome(TalObject_Repr(mv)).find("<released memory at "), 1u);
    EXPECT_EQ(CallOutcome(view2, "release", {}), "None");
    EXPECT_EQ(Exports(grid), 1);

    /* A view with a buffer exported from it refuses to be released. */
    Tal_buffer held;
    // Taken from view3 and not from the grid, so it is view3 that counts it and must refuse a
    // release until it is given back.
    ASSERT_EQ(TalObject_GetBuffer(view3, &held, TalBUF_FULL_RO), 0);
    EXPECT_EQ(CallOutcome(view3, "release", {}), "BufferError: memoryview has 1 exported buffer");
    TalBuffer_Release(&held);
    // Entering a with block gives the view itself, which the repr shows by its address.
    EXPECT_EQ(CallOutcome(view3, "__enter__", {}), Repr(view3));
    // Leaving the with block releases view3. It was the last user of the shared export, so the
    // grid's count falls to 0 although the three view objects still exist.
    EXPECT_EQ(Outcome(CallMethod(view3, "__exit__", MakeTuple({none(), none(), none()}))), "None");
    EXPECT_EQ(Exports(grid), 0);
    EXPECT_EQ(CallOutcome(view3, "__enter__", {}),
              "ValueError: operation forbidden on released memoryview object");
    EXPECT_EQ(CallOutcome(view3, "release", {}), "None"); /* releasing twice is allowed */
}

TEST_F(MemoryViewTest, ExportRequestsFromAMemoryview) {
    // Asks a view, not the grid, for buffers with different flags. The grid ignores contiguity
    // requests, so those refusals come from the memoryview's own checks against its shape, strides
    // and suboffsets.
    struct Case {
        GridLayout layout;
        int flags;
        const char *error; /* NULL: accepted */
    } cases[] = {
        {GRID_C, TalBUF_SIMPLE, nullptr},
        {GRID_C, TalBUF_WRITABLE, "BufferError: memoryview: underlying buffer is not writable"},
        {GRID_C, TalBUF_FORMAT,
         "BufferError: memoryview: cannot cast to unsigned bytes if the format flag is present"},
        {GRID_F, TalBUF_C_CONTIGUOUS, "BufferError: memoryview: underlying buffer is not C-contiguous"},
        {GRID_F, TalBUF_F_CONTIGUOUS, nullptr},
        {GRID_C, TalBUF_F_CONTIGUOUS, "BufferError: memoryview: underlying buffer is not Fortran contiguous"},
        {GRID_STRIDED, TalBUF_ANY_CONTIGUOUS, "BufferError: memoryview: underlying buffer is not contiguous"},
        {GRID_STRIDED, TalBUF_ND, "BufferError: memoryview: underlying buffer is not C-contiguous"},
        {GRID_STRIDED, TalBUF_STRIDED_RO, nullptr},
        {GRID_PIL, TalBUF_STRIDED_RO, "BufferError: memoryview: underlying buffer requires suboffsets"},
        {GRID_PIL, TalBUF_FULL_RO, nullptr},
    };
    for (const Case &c : cases) {
        // The temporary reference to the grid ends with this statement; from then on the view
        // keeps the grid alive.
        Ref mv(TalMemoryView_FromObject(MakeGrid(c.layout)));
        Tal_buffer view;
        int rc = TalObject_GetBuffer(mv, &view, c.flags);
        if (c.error == nullptr) {
            ASSERT_EQ(rc, 0) << TakeError();
            // The owner is the view and not the grid below it, so that the release is counted by
            // the view that gave the buffer out.
            EXPECT_EQ(view.obj, mv.get());
            EXPECT_EQ(view.format == nullptr, (c.flags & TalBUF_FORMAT) == 0);
            TalBuffer_Release(&view);
        } else {
            // On failure no buffer was filled in, so there is nothing to release in this branch.
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(TakeError(), c.error) << c.layout << " " << c.flags;
        }
    }
}

TEST_F(MemoryViewTest, ComparisonByValue) {
    Ref c(TalMemoryView_FromObject(MakeGrid(GRID_C)));
    Ref f(TalMemoryView_FromObject(MakeGrid(GRID_F)));
    Ref pil(TalMemoryView_FromObject(MakeGrid(GRID_PIL)));
    // The same values in different memory orders are equal: items are matched by index and not by
    // address.
    EXPECT_EQ(TalObject_RichCompareBool(c, f, Tal_EQ), 1);
    EXPECT_EQ(TalObject_RichCompareBool(c, pil, Tal_EQ), 1);
    Ref rev(Slice(c, 1, -3, -1));
    // The shapes agree but the first rows are 0, 1, 2 and 10, 11, 12, so the views differ by
    // value.
    EXPECT_EQ(TalObject_RichCompareBool(c, rev, Tal_NE), 1);
    Ref flat(CallMethod(c, "cast", MakeTuple({s("B")})));
    EXPECT_EQ(TalObject_RichCompareBool(c, flat, Tal_EQ), 0); /* shapes differ */

    Ref b = Bytes("abc");
    Ref mb(TalMemoryView_FromObject(b));
    // Equality with a bytes object has to hold with the view on either side.
    EXPECT_EQ(TalObject_RichCompareBool(mb, b, Tal_EQ), 1);
    EXPECT_EQ(TalObject_RichCompareBool(b, mb, Tal_EQ), 1);
    EXPECT_EQ(TalObject_RichCompareBool(mb, Ref(Bytes("abd")), Tal_EQ), 0);
    // An int has no buffer to compare, which makes the two unequal and is not an error.
    EXPECT_EQ(TalObject_RichCompareBool(mb, Ref(TalLong_FromLong(1)), Tal_EQ), 0);

    /* Values, not bytes: NaN is not equal to itself, -0.0 equals 0.0. */
    double nan_data[1] = {__builtin_nan("")};
    // The view does not own this memory. The array is declared before the views and so is
    // destroyed after them.
    Ref nan_view(TalMemoryView_FromMemory((char *)nan_data, 8, TalBUF_READ));
    Ref nan_d(CallMethod(nan_view, "cast", MakeTuple({s("d")})));
    Ref nan_again(CallMethod(nan_view, "cast", MakeTuple({s("d")})));
    // Both views read the same eight bytes, so a comparison of memory would call them equal.
    EXPECT_EQ(TalObject_RichCompareBool(nan_d, nan_again, Tal_EQ), 0);
    double zeros[2] = {0.0, -0.0};
    Ref z(CallMethod(Ref(TalMemoryView_FromMemory((char *)zeros, 16, TalBUF_READ)), "cast", MakeTuple({s("d")})));
    Ref z0(Slice(z, 0, 1, 1)), z1(Slice(z, 1, 2, 1));
    EXPECT_EQ(TalObject_RichCompareBool(z0, z1, Tal_EQ), 1);
    /* A released view equals only itself. */
    Ref gone(TalMemoryView_FromObject(b));
    // Only gone is released; gone_too stays valid over the same bytes, so the result comes from
    // the released state and not from the contents.
    Ref gone_too(TalMemoryView_FromObject(b));
    ASSERT_EQ(CallOutcome(gone, "release", {}), "None");
    EXPECT_EQ(TalObject_RichCompareBool(gone, gone_too, Tal_EQ), 0);
}

TEST_F(MemoryViewTest, Hashing) {
    Ref b = Bytes("hash me");
    Ref mv(TalMemoryView_FromObject(b));
    // A view equal to a bytes object must have its hash as well, or the two could not stand for
    // each other as dict keys.
    EXPECT_EQ(TalObject_Hash(mv), TalObject_Hash(b));
    Ref ba(TalByteArray_FromStringAndSize("x", 1));
    Ref writable(TalMemoryView_FromObject(ba));
    // -1 is the failure value of a hash, with the reason in the pending error.
    EXPECT_EQ(TalObject_Hash(writable), -1);
    EXPECT_EQ(TakeError(), "ValueError: cannot hash writable memoryview object");
    // Gives a new view over the same bytearray and leaves the first one writable.
    Ref ro(CallMethod(writable, "toreadonly", Ref(TalTuple_New(0))));
    EXPECT_EQ(Attr(ro, "readonly"), "True");
    EXPECT_EQ(Attr(writable, "readonly"), "False");
    EXPECT_EQ(TalObject_Hash(ro), -1); /* the bytearray itself is unhashable */
    EXPECT_EQ(TakeError().rfind("TypeError", 0), 0u);
    Ref ints(TalMemoryView_FromObject(MakeGrid(GRID_C)));
    // The grid is read-only, so this gets past the writability rule and is stopped by its int
    // format.
    EXPECT_EQ(TalObject_Hash(ints), -1);
    EXPECT_EQ(TakeError(), "ValueError: memoryview: hashing is restricted to formats 'B', 'b' or 'c'");
}

TEST_F(MemoryViewTest, ItemAssignmentByFormat) {
    // Values at the edges of the formats. read_back is what the item reads as after the store, or
    // the error when the store must fail. For 'B' 255 fits and 256 does not; '?' keeps only the
    // truth of 5; 1e10 is beyond the largest half-precision number, 65504.
    struct Case {
        const char *format;
        Arg value;
        const char *read_back;
    } cases[] = {
        {"B", i(255), "255"},
        {"B", i(256), "ValueError: memoryview: invalid value for format 'B'"},
        {"b", i(-128), "-128"},
        {"b", s("x"), "TypeError: memoryview: invalid type for format 'b'"},
        {"h", i(-32768), "-32768"},
        {"H", i(-1), "ValueError: memoryview: invalid value for format 'H'"},
        {"i", i(-5), "-5"},
        {"I", i(4000000000L), "4000000000"},
        {"l", i(-7), "-7"},
        {"q", i(1L << 40), "1099511627776"},
        {"Q", i(-1), "ValueError: memoryview: invalid value for format 'Q'"},
        {"n", i(-3), "-3"},
        {"N", i(3), "3"},
        {"?", i(5), "True"},
        {"c", y("z"), "b'z'"},
        {"c", y("zz"), "ValueError: memoryview: invalid value for format 'c'"},
        {"c", i(1), "TypeError: memoryview: invalid type for format 'c'"},
        {"f", f(1.5), "1.5"},
        {"d", f(-2.25), "-2.25"},
        {"d", s("x"), "TypeError: memoryview: invalid type for format 'd'"},
        {"e", f(0.5), "0.5"},
        {"e", f(1e10), "ValueError: memoryview: invalid value for format 'e'"},
    };
    for (const Case &c : cases) {
        // Fresh zeroed memory for each case, so no value is left over from the one before. 16
        // bytes divide evenly by the item sizes used here, 1, 2, 4 and 8, and the alignment suits
        // the largest of them.
        alignas(8) char memory[16] = {};
        Ref raw(TalMemoryView_FromMemory(memory, 16, TalBUF_WRITE));
        Ref mv(CallMethod(raw, "cast", MakeTuple({s(c.format)})));
        ASSERT_TRUE(mv) << c.format << ": " << TakeError();
        Ref value(MakeArg(c.value));
        Ref zero(TalLong_FromLong(0));
        // A failed store is compared with the expected error and ends the case. If a store that
        // should fail went through, the value read back below would not match the error text.
        if (TalObject_SetItem(mv, zero, value) < 0) {
            EXPECT_EQ(TakeError(), c.read_back) << c.format;
            continue;
        }
        EXPECT_EQ(Outcome(TalObject_GetItem(mv, zero)), c.read_back) << c.format;
    }
}

TEST_F(MemoryViewTest, SliceAssignmentAndReadOnly) {
    Ref ba(TalByteArray_FromStringAndSize("abcdef", 6));
    Ref mv(TalMemoryView_FromObject(ba));
    Ref head(TalSlice_New(Tal_None, Ref(TalLong_FromLong(2)), Tal_None));
    // Writing through the view changes the bytearray in place, so its own contents show the
    // result.
    ASSERT_EQ(TalObject_SetItem(mv, head, Ref(Bytes("XY"))), 0);
    EXPECT_EQ(Str(ba), "XYcdef");
    /* Overlapping source and destination in the same buffer. */
    Ref tail(TalSlice_New(Ref(TalLong_FromLong(1)), Tal_None, Tal_None));
    Ref front(TalSlice_New(Tal_None, Ref(TalLong_FromLong(5)), Tal_None));
    Ref src(TalObject_GetItem(mv, front));
    // The source is "XYcde" at 0 to 4 and the target 1 to 5, which must give "X" followed by
    // "XYcde". Copying forward byte by byte would read places already overwritten and spread the
    // first X over the rest.
    ASSERT_EQ(TalObject_SetItem(mv, tail, src), 0);
    EXPECT_EQ(Str(ba), "XXYcde");
    Ref every_other(TalSlice_New(Tal_None, Tal_None, Ref(TalLong_FromLong(2))));
    // Step 2 writes to positions 0, 2 and 4 and leaves the bytes between: "XXYcde" becomes
    // "1X2c3e".
    ASSERT_EQ(TalObject_SetItem(mv, every_other, Ref(Bytes("123"))), 0);
    EXPECT_EQ(Str(ba), "1X2c3e");
    // Three bytes do not fit a slice of two. A view cannot resize its memory, so the shapes must
    // match.
    EXPECT_EQ(TalObject_SetItem(mv, head, Ref(Bytes("xyz"))), -1);
    EXPECT_EQ(TakeError(), "ValueError: memoryview assignment: lvalue and rvalue have different structures");
    EXPECT_EQ(TalObject_DelItem(mv, head), -1);
    EXPECT_EQ(TakeError(), "TypeError: cannot delete memory");
    src.reset();
    mv.reset();

    Ref ro(TalMemoryView_FromObject(Bytes("abc")));
    EXPECT_EQ(TalObject_SetItem(ro, Ref(TalLong_FromLong(0)), Ref(TalLong_FromLong(1))), -1);
    EXPECT_EQ(TakeError(), "TypeError: cannot modify read-only memory");
    Ref grid(TalMemoryView_FromObject(MakeGrid(GRID_C)));
    EXPECT_EQ(Outcome(CallMethod(grid, "count", MakeTuple({i(1)}))),
              "NotImplementedError: multi-dimensional lookup is not implemented");
    // The items are 97, 98, 99 and 97, so 97 is counted twice; a search for it from index 1 skips
    // the first and finds the one at 3.
    Ref ints(CallMethod(Ref(TalMemoryView_FromObject(Bytes("abca"))), "cast", MakeTuple({s("B")})));
    EXPECT_EQ(CallOutcome(ints, "count", {i(97)}), "2");
    EXPECT_EQ(CallOutcome(ints, "index", {i(99)}), "2");
    EXPECT_EQ(CallOutcome(ints, "index", {i(97), i(1)}), "3");
    EXPECT_EQ(CallOutcome(ints, "index", {i(120)}), "ValueError: memoryview.index(x): x not found");
    EXPECT_EQ(Outcome(TalSequence_List(ints)), "[97, 98, 99, 97]");
}

/* An exporter that takes its buffer from a bytes object and puts itself
   in the view as its owner, counting live views. */
struct Reexporter {
    TalObject_HEAD
    TalObject *inner;
    // Live views, raised in getbuffer and lowered in releasebuffer.
    Tal_ssize_t references;
};

// A failure of the inner object is passed on before anything is changed, so only views that were
// really filled in are counted.
int reexporter_getbuffer(TalObject *self, Tal_buffer *view, int flags) {
    Reexporter *r = (Reexporter *)self;
    int rc = TalObject_GetBuffer(r->inner, view, flags);
    if (rc != 0) {
        return rc;
    }
    // The inner export has put its own reference in view->obj. It is replaced by one to this
    // object and then dropped, so the view keeps this object alive, and this object keeps the
    // bytes alive through inner.
    Tal_SETREF(view->obj, Tal_NewRef(self));
    r->references++;
    return 0;
}

void reexporter_releasebuffer(TalObject *self, Tal_buffer *) { ((Reexporter *)self)->references--; }

// The type is saved first because self can no longer be read once it is freed. An instance of a
// heap type holds a reference to its type, which is dropped last since tp_free is reached through
// it.
void reexporter_dealloc(TalObject *self) {
    TalTypeObject *type = Tal_TYPE(self);
    Tal_XDECREF(((Reexporter *)self)->inner);
    type->tp_free(self);
    Tal_DECREF(type);
}

TEST_F(MemoryViewTest, ExporterReplacingTheOwner) {
    static TalType_Slot slots[] = {
        {Tal_bf_getbuffer, (void *)reexporter_getbuffer},
        {Tal_bf_releasebuffer, (void *)reexporter_releasebuffer},
        {Tal_tp_dealloc, (void *)reexporter_dealloc},
        {0, nullptr},
    };
    static TalType_Spec spec = {"test.Reexporter", (int)sizeof(Reexporter), 0, Tal_TPFLAGS_DEFAULT, slots};
    Ref type(TalType_FromSpec(&spec));
    ASSERT_TRUE(type) << TakeError();
    Ref inner = Bytes("test");
    // Taken before the exporter gets its own reference, so that the count at the end can differ by
    // exactly one.
    Tal_ssize_t inner_refs = Tal_REFCNT(inner);
    // Allocated without a constructor, so the fields are set by hand before the object is first
    // used as an exporter.
    Ref obj(TalType_GenericAlloc((TalTypeObject *)type.get(), 0));
    Reexporter *r = (Reexporter *)obj.get();
    r->inner = Tal_NewRef(inner);
    r->references = 0;

    Ref mv(TalMemoryView_FromObject(obj));
    ASSERT_TRUE(mv) << TakeError();
    EXPECT_EQ(r->references, 1);
    // The view must report the exporter and not the bytes object that the memory really belongs
    // to.
    Ref owner(TalObject_GetAttrString(mv, "obj"));
    EXPECT_EQ(owner.get(), obj.get());
    EXPECT_EQ(TalMemoryView_GET_BASE(mv), obj.get());
    EXPECT_EQ(CallOutcome(mv, "tobytes", {}), "b'test'");
    EXPECT_EQ(TalMemoryView_GET_BUFFER(mv)->len, 4);
    owner.reset();
    // Dropping the only view must reach releasebuffer of the exporter, which is now the owner, and
    // bring its count back to 0.
    mv.reset();
    EXPECT_EQ(r->references, 0);
    EXPECT_EQ(Tal_REFCNT(inner), inner_refs + 1); /* only the exporter's own reference */
}

TEST_F(MemoryViewTest, PickleBufferRawNeedsContiguity) {
    // raw is the error expected from raw(), or null where the layout is contiguous in C or Fortran
    // order and raw() succeeds.
    struct Case {
        GridLayout layout;
        const char *raw;
    } cases[] = {
        {GRID_C, nullptr},
        {GRID_F, nullptr},
        {GRID_STRIDED, "BufferError: cannot extract raw buffer from non-contiguous buffer"},
        {GRID_PIL, "BufferError: cannot extract raw buffer from non-contiguous buffer"},
    };
    for (const Case &c : cases) {
        Ref grid = MakeGrid(c.layout);
        Ref pb(TalPickleBuffer_FromObject(grid));
        ASSERT_TRUE(pb) << TakeError();
        EXPECT_EQ(Exports(grid), 1);
        const Tal_buffer *view = TalPickleBuffer_GetBuffer(pb);
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(view->ndim, 2);
        Ref raw(CallMethod(pb, "raw", Ref(TalTuple_New(0))));
        if (c.raw != nullptr) {
            EXPECT_EQ(TakeError(), c.raw) << c.layout;
        } else {
            ASSERT_TRUE(raw) << TakeError();
            // The two dimensions and the int format are gone: raw() gives one run of 24 unsigned
            // bytes, also for the Fortran layout.
            EXPECT_EQ(Attr(raw, "shape"), "(24,)");
            EXPECT_EQ(Attr(raw, "format"), "'B'");
            EXPECT_EQ(Attr(raw, "c_contiguous"), "True");
            /* The bytes as they lie in memory. */
            Grid *g = (Grid *)grid.get();
            Ref expected(TalBytes_FromStringAndSize((const char *)g->data, 24));
            EXPECT_EQ(Outcome(CallMethod(raw, "tobytes", Ref(TalTuple_New(0)))), Repr(expected));
            // Dropped here so that it does not add to the export count checked below.
            raw.reset();
        }
        /* Exports of the wrapper are the wrapped object's own. */
        Ref mv(TalMemoryView_FromObject(pb));
        ASSERT_TRUE(mv) << TakeError();
        // The request is passed on to the grid, so the new view names the grid as its base and not
        // the wrapper.
        EXPECT_EQ(TalMemoryView_GET_BASE(mv), grid.get());
        // One export is held by the pickle buffer since its creation and one by mv.
        EXPECT_EQ(Exports(grid), 2);
        mv.reset();
        // With mv already gone, this gives back the last export of the grid, and later uses of the
        // wrapper must fail.
        EXPECT_EQ(CallOutcome(pb, "release", {}), "None");
        EXPECT_EQ(Exports(grid), 0);
        EXPECT_EQ(CallOutcome(pb, "raw", {}), "ValueError: operation forbidden on released PickleBuffer object");
        EXPECT_EQ(TalPickleBuffer_GetBuffer(pb), nullptr);
        EXPECT_EQ(TakeError(), "ValueError: operation forbidden on released PickleBuffer object");
    }
    // An object of another type is refused by both calls, with null from one and -1 from the
    // other.
    Ref n(TalLong_FromLong(1));
    EXPECT_EQ(TalPickleBuffer_GetBuffer(n), nullptr);
    EXPECT_EQ(TakeError(), "TypeError: expected PickleBuffer, int found");
    EXPECT_EQ(TalPickleBuffer_Release(n), -1);
    EXPECT_EQ(TakeError(), "TypeError: expected PickleBuffer, int found");
    Ref made(TalObject_CallOneArg((TalObject *)&TalPickleBuffer_Type, Ref(Bytes("ab"))));
    ASSERT_TRUE(made) << TakeError();
    EXPECT_EQ(CallOutcome(Ref(CallMethod(made, "raw", Ref(TalTuple_New(0)))), "tobytes", {}), "b'ab'");
}

TEST_F(MemoryViewTest, GetContiguousAndConstructionErrors) {
    Ref ba(TalByteArray_FromStringAndSize("abcdef", 6));
    Ref mv(TalMemoryView_FromObject(ba));
    Ref step(TalSlice_New(Tal_None, Tal_None, Ref(TalLong_FromLong(2))));
    Ref sparse(TalObject_GetItem(mv, step));
    // The view covers bytes 0, 2 and 4. Writes to a contiguous copy would not reach the original,
    // so a writable request is refused and not answered with a copy.
    EXPECT_EQ(Outcome(TalMemoryView_GetContiguous(sparse, TalBUF_WRITE, 'C')),
              "BufferError: writable contiguous buffer requested for a non-contiguous object.");
    // For reading a copy will do: it holds "ace" and is read-only, since changing it would not
    // change the bytearray.
    Ref copy(TalMemoryView_GetContiguous(sparse, TalBUF_READ, 'C'));
    EXPECT_EQ(CallOutcome(copy, "tobytes", {}), "b'ace'");
    EXPECT_EQ(Attr(copy, "readonly"), "True");
    // The bytearray is contiguous already, so it can be viewed directly and stays writable.
    Ref same(TalMemoryView_GetContiguous(ba, TalBUF_WRITE, 'A'));
    EXPECT_EQ(Attr(same, "readonly"), "False");
    EXPECT_EQ(Outcome(TalMemoryView_GetContiguous(Bytes("x"), TalBUF_WRITE, 'C')),
              "BufferError: underlying buffer is not writable");

    EXPECT_EQ(Outcome(TalMemoryView_FromObject(Ref(TalLong_FromLong(5)))),
              "TypeError: memoryview: a bytes-like object is required, not 'int'");
    Tal_buffer info;
    // Filling in a null address is accepted here; it is the construction of the view that refuses
    // it.
    ASSERT_EQ(TalBuffer_FillInfo(&info, nullptr, nullptr, 1, 1, TalBUF_FULL_RO), 0);
    EXPECT_EQ(Outcome(TalMemoryView_FromBuffer(&info)),
              "ValueError: TalMemoryView_FromBuffer(): info->buf must not be NULL");
    char data[3] = {'x', 'y', 'z'};
    ASSERT_EQ(TalBuffer_FillInfo(&info, nullptr, data, 3, 1, TalBUF_FULL_RO), 0);
    // The description names no owner, so nothing keeps data alive for the view and the array has
    // to outlive it. For the same reason obj reads as None.
    Ref borrowed(TalMemoryView_FromBuffer(&info));
    EXPECT_EQ(CallOutcome(borrowed, "tobytes", {}), "b'xyz'");
    EXPECT_EQ(Attr(borrowed, "obj"), "None");
    Ref fresh(TalObject_CallOneArg((TalObject *)&TalMemoryView_Type, Ref(Bytes("q"))));
    EXPECT_EQ(CallOutcome(fresh, "tolist", {}), "[113]");
}

}  // namespace
