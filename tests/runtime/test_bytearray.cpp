/* Tests of bytearray: the resize lock while buffers are exported, storage
   behaviour (cheap deletion from the front, overallocation), mutation
   through items, slices and methods, the shared methods returning
   bytearray, and the TalByteArray_* interface. Built as the GoogleTest
   program runtime_test_bytearray. */
#include "test_bytes_util.h"

#include <functional>

using namespace bytes_test;

namespace {

// The length comes from strlen, so the text ends at its first NUL byte; data with embedded zeros
// has to be built with an explicit size instead.
Ref ByteArray(const char *data) { return Ref(TalByteArray_FromStringAndSize(data, (Tal_ssize_t)strlen(data))); }

// Plain cast without a type check, used to read the storage fields directly. The caller must pass
// a real bytearray.
TalByteArrayObject *BA(TalObject *o) { return (TalByteArrayObject *)o; }

// Written as exception type, colon and message, the form in which both TakeError and CallOutcome
// report a failure, so one constant serves for native calls and for method calls.
const char *const kResizeLocked = "BufferError: Existing exports of data: object cannot be re-sized";

// One buffer export is held across several ways of changing the size, and each must fail with the
// same error. The final contents b'xbc' differ from b'abc' only by the permitted item write, which
// shows that the refused calls left the data alone.
TEST(ByteArrayExports, ResizeIsRefusedWhileExported) {
    Ref ba = ByteArray("abc");
    Tal_buffer view;
    // ASSERT rather than EXPECT, because the view is read and released further down and must have
    // been filled in.
    ASSERT_EQ(TalObject_GetBuffer(ba, &view, TalBUF_WRITABLE), 0);
    EXPECT_EQ(BA(ba)->ob_exports, 1);
    EXPECT_EQ(view.readonly, 0);

    EXPECT_EQ(TalByteArray_Resize(ba, 10), -1);
    EXPECT_EQ(TakeError(), kResizeLocked);
    EXPECT_EQ(CallOutcome(ba, "append", {i(1)}), kResizeLocked);
    EXPECT_EQ(CallOutcome(ba, "pop", {}), kResizeLocked);
    EXPECT_EQ(CallOutcome(ba, "clear", {}), kResizeLocked);
    // This is b[:1], a deletion at the front. It could be done by moving the start without
    // reallocating, yet it is still refused, because the size would change.
    Ref slice(TalSlice_New(Tal_None, Ref(TalLong_FromLong(1)), Tal_None));
    EXPECT_EQ(TalObject_DelItem(ba, slice), -1);
    EXPECT_EQ(TakeError(), kResizeLocked);
    // This is b[::2], which would drop indexes 0 and 2. A slice with a step is tried as well as
    // the contiguous one above.
    Ref step(TalSlice_New(Tal_None, Tal_None, Ref(TalLong_FromLong(2))));
    EXPECT_EQ(TalObject_DelItem(ba, step), -1);
    EXPECT_EQ(TakeError(), kResizeLocked);
    /* Writes that keep the size are fine, and the export sees them. */
    EXPECT_EQ(TalObject_SetItem(ba, Ref(TalLong_FromLong(0)), Ref(TalLong_FromLong('x'))), 0);
    // Reading through view.buf instead of the object shows that the export points at the live
    // storage and not at a copy.
    EXPECT_EQ(((char *)view.buf)[0], 'x');
    EXPECT_EQ(Repr(ba), "bytearray(b'xbc')");

    // The release has to come before the next resize: it brings the export count from 1 back to 0,
    // and the same call that failed above then succeeds.
    TalBuffer_Release(&view);
    EXPECT_EQ(BA(ba)->ob_exports, 0);
    EXPECT_EQ(TalByteArray_Resize(ba, 10), 0);
    EXPECT_EQ(TalByteArray_GET_SIZE(ba), 10);
}

// The lock follows the export and not the lifetime of the memoryview object: mv still exists when
// the second extend succeeds, because its release method has already given the buffer back.
TEST(ByteArrayExports, MemoryviewHoldsTheLockUntilReleased) {
    Ref ba = ByteArray("abc");
    Ref mv(TalMemoryView_FromObject(ba));
    ASSERT_TRUE(mv);
    EXPECT_EQ(CallOutcome(ba, "extend", {y("de")}), kResizeLocked);
    EXPECT_EQ(CallOutcome(mv, "release", {}), "None");
    EXPECT_EQ(CallOutcome(ba, "extend", {y("de")}), "None");
    EXPECT_EQ(Repr(ba), "bytearray(b'abcde')");
}

// Follows the data pointer through two front deletions, of 10 bytes and then of 1, and then
// through a growth. The pointer moves to start + 10 and start + 11 while the allocation keeps its
// size.
TEST(ByteArrayStorage, FrontDeletionMovesTheStart) {
    std::string data(100, 'a');
    // Varying letters make a wrong offset visible: after ten bytes are removed the data must begin
    // with 'k', where a block of equal letters would look the same at whatever offset it began.
    for (size_t k = 0; k < data.size(); k++) data[k] = (char)('a' + k % 26);
    Ref ba(TalByteArray_FromStringAndSize(data.data(), (Tal_ssize_t)data.size()));
    // The address and the allocation size are recorded before the deletion, since both are
    // compared with the values afterwards.
    char *start = TalByteArray_AS_STRING(ba);
    Tal_ssize_t alloc = BA(ba)->ob_alloc;
    Ref head(TalSlice_New(Tal_None, Ref(TalLong_FromLong(10)), Tal_None));
    ASSERT_EQ(TalObject_DelItem(ba, head), 0);
    EXPECT_EQ(TalByteArray_AS_STRING(ba), start + 10);
    EXPECT_EQ(BA(ba)->ob_alloc, alloc);
    EXPECT_EQ(Str(ba), data.substr(10));
    // Index 10 of the original data is now the first byte, so pop(0) returns 'k' as the integer
    // 107.
    EXPECT_EQ(CallOutcome(ba, "pop", {i(0)}), std::to_string((unsigned char)data[10]));
    EXPECT_EQ(TalByteArray_AS_STRING(ba), start + 11);
    // Removing bytes at the front leaves the end in place, so the terminating zero must still
    // follow the last of the 89 remaining bytes.
    EXPECT_EQ(TalByteArray_AS_STRING(ba)[TalByteArray_GET_SIZE(ba)], '\0');
    /* Growing again moves the data back to the start of a block. */
    EXPECT_EQ(CallOutcome(ba, "extend", {y("0123456789abcdefghij")}), "None");
    // The 89 remaining bytes plus 20 new ones make 109, more than the original 100. Equal pointers
    // mean that no gap is left in front of the data.
    EXPECT_EQ(BA(ba)->ob_start, BA(ba)->ob_bytes);
    EXPECT_EQ(Str(ba), data.substr(11) + "0123456789abcdefghij");
}

// Counts how often ob_alloc changes during 1000 appends as a measure of reallocation. Growing by
// the exact amount needed would change it on nearly every append, far above the limit of 100.
TEST(ByteArrayStorage, AppendOverallocates) {
    Ref ba = ByteArray("");
    Tal_ssize_t reallocations = 0, last_alloc = BA(ba)->ob_alloc;
    for (int k = 0; k < 1000; k++) {
        // The remainder keeps the value within 0 to 255, since append rejects larger integers.
        ASSERT_EQ(CallOutcome(ba, "append", {i(k % 256)}), "None");
        if (BA(ba)->ob_alloc != last_alloc) {
            reallocations++;
            last_alloc = BA(ba)->ob_alloc;
        }
        // Strictly greater, not equal: the allocation must also have room for the terminating zero
        // after the data.
        ASSERT_GT(BA(ba)->ob_alloc, TalByteArray_GET_SIZE(ba));
    }
    EXPECT_LT(reallocations, 100);
    EXPECT_EQ(CallOutcome(ba, "__alloc__", {}), std::to_string(BA(ba)->ob_alloc));
}

using Mutation = std::function<TalObject *(TalObject *)>;

// A null value means deletion. Success gives a new reference to None and failure gives nullptr
// with the exception left set, so Outcome can render either. Bounds are always explicit, which
// matters for negative steps: del b[::-2] on six bytes is passed as 5, -7, -2. A stop of -1 would
// mean index 5 and select nothing, whereas -7 + 6 = -1 lies before the first byte, so indexes 5, 3
// and 1 are removed.
TalObject *SetSlice(TalObject *ba, long start, long stop, long step, TalObject *value) {
    Ref slice(
        TalSlice_New(Ref(TalLong_FromLong(start)), Ref(TalLong_FromLong(stop)), Ref(TalLong_FromLong(step))));
    int rc = value != nullptr ? TalObject_SetItem(ba, slice, value) : TalObject_DelItem(ba, slice);
    return rc < 0 ? nullptr : Tal_NewRef(Tal_None);
}

// Each row gives both the result of an operation and the state it leaves, so a failing row also
// proves that the bytearray is unchanged. Two rows use the bytearray as its own source: b[0:2] = b
// must take in the old 'abcd' before the storage changes, giving 'abcd' followed by the remaining
// 'cd'.
TEST(ByteArrayMutation, Table) {
    struct Case {
        const char *initial;
        // Only a label for failure messages; it has no effect on what runs.
        const char *what;
        Mutation op;
        const char *result; /* repr of the operation's result */
        const char *after;  /* repr of the bytearray afterwards */
    } cases[] = {
        {"ab", "append", [](TalObject *b) { return CallMethod(b, "append", MakeTuple({i(65)})); }, "None",
         "bytearray(b'abA')"},
        {"ab", "append 256", [](TalObject *b) { return CallMethod(b, "append", MakeTuple({i(256)})); },
         "ValueError: byte must be in range(0, 256)", "bytearray(b'ab')"},
        {"ab", "extend list", [](TalObject *b) { return CallMethod(b, "extend", MakeTuple({L("x|y")})); },
         "TypeError: 'bytes' object cannot be interpreted as an integer", "bytearray(b'ab')"},
        {"ab", "extend str", [](TalObject *b) { return CallMethod(b, "extend", MakeTuple({s("cd")})); },
         "TypeError: expected iterable of integers; got: 'str'", "bytearray(b'ab')"},
        {"ab", "extend int", [](TalObject *b) { return CallMethod(b, "extend", MakeTuple({i(3)})); },
         "TypeError: can't extend bytearray with int", "bytearray(b'ab')"},
        {"ab", "extend iterator",
         [](TalObject *b) {
             // An iterator is passed instead of the bytes object, so extend has to take the
             // integers 120, 121 and 122 from it one after another.
             Ref src = Bytes("xyz");
             Ref it(TalObject_GetIter(src));
             return CallMethod(b, "extend", Ref(TalTuple_Pack(1, it.get())));
         },
         "None", "bytearray(b'abxyz')"},
        {"abc", "insert -1",
         [](TalObject *b) {
             // A negative index counts from the end: -1 + 3 = 2, so 66 ('B') goes in before 'c'
             // and not after it.
             return CallMethod(b, "insert", MakeTuple({i(-1), i(66)}));
         },
         "None", "bytearray(b'abBc')"},
        {"abc", "insert far",
         [](TalObject *b) {
             // An index beyond the end is clamped to the size, here from 100 to 3, so the insert
             // acts as an append and raises no IndexError.
             return CallMethod(b, "insert", MakeTuple({i(100), i(67)}));
         },
         "None", "bytearray(b'abcC')"},
        {"abc", "pop", [](TalObject *b) { return CallMethod(b, "pop", MakeTuple({})); }, "99", "bytearray(b'ab')"},
        {"abc", "pop 1", [](TalObject *b) { return CallMethod(b, "pop", MakeTuple({i(1)})); }, "98",
         "bytearray(b'ac')"},
        {"", "pop empty", [](TalObject *b) { return CallMethod(b, "pop", MakeTuple({})); },
         "IndexError: pop from empty bytearray", "bytearray(b'')"},
        {"abc", "pop 5", [](TalObject *b) { return CallMethod(b, "pop", MakeTuple({i(5)})); },
         "IndexError: pop index out of range", "bytearray(b'abc')"},
        {"abcb", "remove", [](TalObject *b) { return CallMethod(b, "remove", MakeTuple({i(98)})); }, "None",
         "bytearray(b'acb')"},
        {"abc", "remove missing", [](TalObject *b) { return CallMethod(b, "remove", MakeTuple({i(1)})); },
         "ValueError: value not found in bytearray", "bytearray(b'abc')"},
        {"abcd", "b[1:2] = XYZ", [](TalObject *b) { return SetSlice(b, 1, 2, 1, Bytes("XYZ")); }, "None",
         "bytearray(b'aXYZcd')"},
        {"abcd", "b[1:3] = ''", [](TalObject *b) { return SetSlice(b, 1, 3, 1, Bytes("")); }, "None",
         "bytearray(b'ad')"},
        {"abcd", "b[0:0] = [65, 66]",
         [](TalObject *b) {
             // A list of integers has no buffer to copy from, so this takes the iterable path of
             // slice assignment. The slice 0:0 is empty, so nothing is replaced and both bytes are
             // inserted in front.
             Ref list(TalList_New(0));
             TalList_Append(list, Ref(TalLong_FromLong(65)));
             TalList_Append(list, Ref(TalLong_FromLong(66)));
             return SetSlice(b, 0, 0, 1, list);
         },
         "None", "bytearray(b'ABabcd')"},
        {"abcd", "b[::2] = xy", [](TalObject *b) { return SetSlice(b, 0, 4, 2, Bytes("xy")); }, "None",
         "bytearray(b'xbyd')"},
        {"abcd", "b[::2] = x", [](TalObject *b) { return SetSlice(b, 0, 4, 2, Bytes("x")); },
         "ValueError: attempt to assign bytes of size 1 to extended slice of size 2", "bytearray(b'abcd')"},
        {"abcdef", "del b[::2]", [](TalObject *b) { return SetSlice(b, 0, 6, 2, nullptr); }, "None",
         "bytearray(b'bdf')"},
        {"abcdef", "del b[::-2]", [](TalObject *b) { return SetSlice(b, 5, -7, -2, nullptr); }, "None",
         "bytearray(b'ace')"},
        {"abcd", "b[1:3] = 5", [](TalObject *b) { return SetSlice(b, 1, 3, 1, Ref(TalLong_FromLong(5))); },
         "TypeError: can assign only bytes, buffers, or iterables of ints in range(0, 256)", "bytearray(b'abcd')"},
        {"abcd", "b[0:2] = b", [](TalObject *b) { return SetSlice(b, 0, 2, 1, b); }, "None",
         "bytearray(b'abcdcd')"},
        {"ab", "b[0] = 256",
         [](TalObject *b) {
             int rc = TalObject_SetItem(b, Ref(TalLong_FromLong(0)), Ref(TalLong_FromLong(256)));
             // Turns the status code into the object-or-nullptr form that Outcome expects, as
             // SetSlice does.
             return rc < 0 ? nullptr : Tal_NewRef(Tal_None);
         },
         "ValueError: byte must be in range(0, 256)", "bytearray(b'ab')"},
        {"ab", "del b[-1]",
         [](TalObject *b) {
             int rc = TalObject_DelItem(b, Ref(TalLong_FromLong(-1)));
             return rc < 0 ? nullptr : Tal_NewRef(Tal_None);
         },
         "None", "bytearray(b'a')"},
        {"ab", "b += b", [](TalObject *b) { return TalSequence_InPlaceConcat(b, b); }, "bytearray(b'abab')",
         "bytearray(b'abab')"},
        {"ab", "b += 1", [](TalObject *b) { return TalSequence_InPlaceConcat(b, Ref(TalLong_FromLong(1))); },
         "TypeError: can't concat int to bytearray", "bytearray(b'ab')"},
        {"ab", "b *= 3", [](TalObject *b) { return TalSequence_InPlaceRepeat(b, 3); }, "bytearray(b'ababab')",
         "bytearray(b'ababab')"},
        {"ab", "b *= 0", [](TalObject *b) { return TalSequence_InPlaceRepeat(b, 0); }, "bytearray(b'')",
         "bytearray(b'')"},
        {"abc", "reverse", [](TalObject *b) { return CallMethod(b, "reverse", MakeTuple({})); }, "None",
         "bytearray(b'cba')"},
        {"abc", "resize 5", [](TalObject *b) { return CallMethod(b, "resize", MakeTuple({i(5)})); }, "None",
         "bytearray(b'abc\\x00\\x00')"},
        {"abc", "resize -1", [](TalObject *b) { return CallMethod(b, "resize", MakeTuple({i(-1)})); },
         "ValueError: Can only resize to positive sizes, got -1", "bytearray(b'abc')"},
        {"abc", "copy", [](TalObject *b) { return CallMethod(b, "copy", MakeTuple({})); }, "bytearray(b'abc')",
         "bytearray(b'abc')"},
    };
    for (const Case &c : cases) {
        Ref ba = ByteArray(c.initial);
        // The operation has to run before the repr below is taken. Methods mostly answer None,
        // while the in-place operators return the changed bytearray, so result and state are
        // checked apart.
        EXPECT_EQ(Outcome(c.op(ba)), c.result) << c.what;
        EXPECT_EQ(Repr(ba), c.after) << c.what;
    }
}

// Methods that bytes also has must give bytearray results here, including the pieces inside the
// list from split and the tuple from partition. decode and find keep their own result types.
TEST(ByteArrayType, SharedMethodsReturnByteArrays) {
    Ref ba = ByteArray("a,b");
    EXPECT_EQ(CallOutcome(ba, "upper", {}), "bytearray(b'A,B')");
    EXPECT_EQ(CallOutcome(ba, "split", {y(",")}), "[bytearray(b'a'), bytearray(b'b')]");
    EXPECT_EQ(CallOutcome(ba, "partition", {y(",")}), "(bytearray(b'a'), bytearray(b','), bytearray(b'b'))");
    EXPECT_EQ(CallOutcome(ba, "strip", {}), "bytearray(b'a,b')");
    // The bytearray is the separator here, so 'a,b' lands between 'x' and 'y'.
    EXPECT_EQ(CallOutcome(ba, "join", {L("x|y")}), "bytearray(b'xa,by')");
    EXPECT_EQ(CallOutcome(ba, "decode", {}), "'a,b'");
    EXPECT_EQ(CallOutcome(ba, "find", {y("b")}), "2");
    EXPECT_EQ(CallOutcome((TalObject *)&TalByteArray_Type, "fromhex", {s("4142")}), "bytearray(b'AB')");
    EXPECT_EQ(Outcome(TalNumber_Remainder(ByteArray("<%s>"), Bytes("x"))), "bytearray(b'<x>')");
    /* The shared methods pin the storage: nothing is left exported. */
    EXPECT_EQ(BA(ba)->ob_exports, 0);
}

TEST(ByteArrayType, ReprComparisonHashAndReduce) {
    EXPECT_EQ(Repr(ByteArray("it's")), "bytearray(b\"it's\")");
    Ref ba = ByteArray("abc");
    Ref b = Bytes("abc");
    EXPECT_EQ(TalObject_RichCompareBool(ba, b, Tal_EQ), 1);
    EXPECT_EQ(TalObject_RichCompareBool(b, ba, Tal_EQ), 1);
    // The first two bytes are equal, so 'c' against 'd' decides the order.
    EXPECT_EQ(TalObject_RichCompareBool(ba, Ref(Bytes("abd")), Tal_LT), 1);
    Ref str(TalUnicode_FromString("abc"));
    // Comparing with a str of the same text gives unequal, not an error.
    EXPECT_EQ(TalObject_RichCompareBool(ba, str, Tal_EQ), 0);
    // A bytearray can change, so it has no hash; -1 reports the exception that is checked next.
    EXPECT_EQ(TalObject_Hash(ba), -1);
    // rfind with position 0 is a prefix test, so only the exception type is fixed here and not its
    // wording.
    EXPECT_EQ(TakeError().rfind("TypeError", 0), 0u);
    EXPECT_EQ(CallOutcome(ba, "__reduce_ex__", {i(4)}), "(<class 'bytearray'>, (b'abc',), None)");
    // Below protocol 3 pickle has no bytes type of its own, so the data travels as text. Latin-1
    // maps each byte to the code point of the same value, which makes the round trip lossless.
    EXPECT_EQ(CallOutcome(ba, "__reduce_ex__", {i(2)}), "(<class 'bytearray'>, ('abc', 'latin-1'), None)");
}

TEST(ByteArrayType, Construction) {
    TalObject *type = (TalObject *)&TalByteArray_Type;
    struct Case {
        // An initializer_list does not own its elements. They live as long as the table it is
        // initialised in, so a Case must not be copied out to something that outlives the table.
        std::initializer_list<Arg> args;
        const char *expected;
    } cases[] = {
        {{}, "bytearray(b'')"},
        {{i(2)}, "bytearray(b'\\x00\\x00')"},
        {{y("xy")}, "bytearray(b'xy')"},
        {{s("\xc3\xa9"), s("utf-8")}, "bytearray(b'\\xc3\\xa9')"},
        {{s("x")}, "TypeError: string argument without an encoding"},
        {{i(-2)}, "ValueError: negative count"},
        {{f(1.0)}, "TypeError: cannot convert 'float' object to bytearray"},
    };
    for (const Case &c : cases) {
        Ref args = MakeTuple(c.args);
        // An integer is a count of zero bytes and not a byte value, so 2 gives two zeros and -2 is
        // refused. A str needs an encoding: U+00E9 in UTF-8 becomes the bytes c3 a9.
        EXPECT_EQ(Outcome(TalObject_Call(type, args, nullptr)), c.expected);
    }
}

TEST(ByteArrayApi, NativeInterface) {
    EXPECT_EQ(TalByteArray_FromStringAndSize("x", -1), nullptr);
    EXPECT_EQ(TakeError(), "SystemError: Negative size passed to TalByteArray_FromStringAndSize");
    Ref a = ByteArray("ab");
    Ref joined(TalByteArray_Concat(a, Ref(Bytes("cd"))));
    EXPECT_EQ(Repr(joined), "bytearray(b'abcd')");
    EXPECT_EQ(TalByteArray_Size(joined), 4);
    EXPECT_EQ(std::string(TalByteArray_AsString(joined)), "abcd");
    EXPECT_EQ(Outcome(TalByteArray_Concat(a, Ref(TalLong_FromLong(1)))),
              "TypeError: can't concat int to bytearray");
    Ref from(TalByteArray_FromObject(Ref(Bytes("xyz"))));
    EXPECT_EQ(Repr(from), "bytearray(b'xyz')");
    // A null source with size 0 is valid, and the result still has a readable terminating zero at
    // index 0.
    Ref empty(TalByteArray_FromStringAndSize(nullptr, 0));
    EXPECT_EQ(TalByteArray_AS_STRING(empty)[0], '\0');
    Ref n(TalLong_FromLong(1));
    // A wrong argument type is reported as -1 with a SystemError, where TalBytes_Size raises a
    // TypeError for the same mistake.
    EXPECT_EQ(TalByteArray_Size(n), -1);
    EXPECT_EQ(TakeError().rfind("SystemError", 0), 0u);
}

// The iterator checks the current size at each step instead of remembering the size from its
// creation, so the 99 appended after the first step is still delivered.
TEST(ByteArrayIter, SeesMutations) {
    Ref ba = ByteArray("ab");
    Ref it(TalObject_GetIter(ba));
    EXPECT_EQ(Outcome(TalIter_Next(it)), "97");
    ASSERT_EQ(CallOutcome(ba, "append", {i(99)}), "None");
    EXPECT_EQ(Outcome(TalIter_Next(it)), "98");
    EXPECT_EQ(Outcome(TalIter_Next(it)), "99");
    // The end of iteration is nullptr with no exception set; the empty text from TakeError below
    // tells it apart from a failure.
    EXPECT_EQ(TalIter_Next(it), nullptr);
    EXPECT_EQ(TakeError(), "");
}

}  // namespace
