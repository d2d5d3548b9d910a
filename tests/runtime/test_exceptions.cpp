// The built-in exception classes: construction, attributes, string forms,
// OSError's errno subclasses, the Unicode errors and exception groups.
#include "support.h"

using talvo_test::Ref;
using talvo_test::Repr;
using talvo_test::TakeError;
using talvo_test::Text;

namespace {

TalObject *Int(long v) { return TalLong_FromLong(v); }
TalObject *Str(const char *s) { return TalUnicode_FromString(s); }
// The length is given explicitly, so the data need not be valid text or end at a zero byte.
TalObject *Bytes(const char *s, Tal_ssize_t n) { return TalBytes_FromStringAndSize(s, n); }

// A tuple that takes over the given new references.
Ref Tuple(std::initializer_list<TalObject *> items) {
    Ref t(TalTuple_New((Tal_ssize_t)items.size()));
    Tal_ssize_t i = 0;
    // No reference is added here. An object that the caller wants to keep, or has only borrowed,
    // must come in through Tal_NewRef, and a nested tuple through release().
    for (TalObject *o : items) TalTuple_SET_ITEM(t.get(), i++, o);
    return t;
}

// The positional arguments are consumed by way of Tuple, while kwargs stays with the caller and
// can be reused for another call. On failure the result is empty and the error is left pending.
Ref Call(TalObject *type, std::initializer_list<TalObject *> args, TalObject *kwargs = nullptr) {
    Ref t = Tuple(args);
    return Ref(TalObject_Call(type, t, kwargs));
}

// A failure is turned into text and taken off the indicator, so it shows up in the failed
// comparison and does not disturb the next call.
std::string StrOf(TalObject *o) {
    Ref s(TalObject_Str(o));
    return s ? Text(s) : "<str failed: " + TakeError() + ">";
}

std::string TypeName(TalObject *o) { return _TalType_Name(Tal_TYPE(o)); }

// Gives an empty Ref with the error pending if the attribute can't be read. Where a result is
// compared by address within one expression, the temporary lives long enough for that.
Ref Attr(TalObject *o, const char *name) { return Ref(TalObject_GetAttrString(o, name)); }

// The string depends on the number of arguments: none gives an empty string, one gives its own
// string, and several give the repr of the tuple. The repr shows the class called with the
// arguments.
TEST(BaseException, StrAndReprFollowTheArguments) {
    struct Case {
        Ref args;
        const char *str;
        const char *repr;
    } cases[] = {
        {Tuple({}), "", "ValueError()"},
        {Tuple({Str("x")}), "x", "ValueError('x')"},
        {Tuple({Int(1), Str("a")}), "(1, 'a')", "ValueError(1, 'a')"},
    };
    for (const Case &c : cases) {
        Ref exc(TalObject_Call(TalExc_ValueError, c.args, nullptr));
        ASSERT_TRUE(exc) << TakeError();
        EXPECT_EQ(StrOf(exc), c.str);
        EXPECT_EQ(Repr(exc), c.repr);
        Ref args(TalException_GetArgs(exc));
        // Compared by address: the exception keeps the very tuple it was called with.
        EXPECT_EQ(args.get(), c.args.get());
    }
    // A single key is shown by its repr.
    Ref key = Call(TalExc_KeyError, {Str("k")});
    EXPECT_EQ(StrOf(key), "'k'");
    // ValueError accepts no keywords, whatever their name, and the message names the class that
    // was called.
    Ref kwargs(TalDict_New());
    TalDict_SetItemString(kwargs, "x", Tal_None);
    Ref bad = Call(TalExc_ValueError, {}, kwargs);
    EXPECT_FALSE(bad);
    EXPECT_EQ(TakeError(), "TypeError: ValueError() takes no keyword arguments");
}

// The links can be set from scripts as attributes, so they are type-checked there: only None or an
// exception is accepted. The integer not_exc serves as the bad value throughout.
TEST(BaseException, ChainingAttributesAndNotes) {
    Ref exc = Call(TalExc_ValueError, {Str("x")});
    Ref other = Call(TalExc_TypeError, {});
    Ref not_exc(Int(3));

    EXPECT_EQ(TalObject_SetAttrString(exc, "__cause__", not_exc), -1);
    EXPECT_EQ(TakeError(), "TypeError: exception cause must be None or derive from BaseException");
    EXPECT_EQ(TalObject_SetAttrString(exc, "__context__", not_exc), -1);
    EXPECT_EQ(TakeError(), "TypeError: exception context must be None or derive from BaseException");

    ASSERT_EQ(TalObject_SetAttrString(exc, "__cause__", other), 0);
    EXPECT_EQ(Attr(exc, "__cause__").get(), other.get());
    // Setting an explicit cause also marks the context as suppressed, so a display shows the cause
    // alone.
    EXPECT_EQ(Attr(exc, "__suppress_context__").get(), Tal_True);
    // None stands for no cause at the attribute level, while the C getter reports the same state
    // as null.
    ASSERT_EQ(TalObject_SetAttrString(exc, "__cause__", Tal_None), 0);
    Ref cause(TalException_GetCause(exc));
    EXPECT_FALSE(cause);

    Ref note_bad(TalObject_CallMethod(exc, "add_note", "(i)", 5));
    EXPECT_EQ(TakeError(), "TypeError: note must be a str, not 'int'");
    Ref note(Str("first"));
    // The C function and the add_note method append to the same __notes__ list, and the rejected
    // note above has left nothing in it.
    ASSERT_EQ(_TalException_AddNote(exc, note), 0);
    Ref r(TalObject_CallMethod(exc, "add_note", "(s)", "second"));
    ASSERT_TRUE(r) << TakeError();
    EXPECT_EQ(Repr(Attr(exc, "__notes__")), "['first', 'second']");

    // Only None is a traceback until the interpreter registers its type.
    EXPECT_EQ(TalException_SetTraceback(exc, not_exc), -1);
    EXPECT_EQ(TakeError(), "TypeError: __traceback__ must be a traceback or None");
    // The method returns the exception itself, so the call can be used directly in an expression.
    Ref same(TalObject_CallMethod(exc, "with_traceback", "(O)", Tal_None));
    EXPECT_EQ(same.get(), exc.get());
}

// Builds a chain of 200001 exceptions in which each one holds the last reference to the next.
// Dropping the head frees them all, and a deallocator that simply recursed into the context would
// need a native stack frame or more for every link.
TEST(BaseException, LongContextChainsAreFreedWithoutDeepRecursion) {
    Ref last = Call(TalExc_ValueError, {});
    for (int i = 0; i < 200000; i++) {
        Ref next = Call(TalExc_ValueError, {});
        // release() hands the reference over to next, which then owns the rest of the chain. The
        // move below makes next the new head.
        TalException_SetContext(next, last.release());
        last = std::move(next);
    }
    last.reset();  // must not overflow the native stack
    SUCCEED();
}

// The result can rebuild the exception from its class and arguments. The dictionary is added as a
// third item only once the instance has attributes of its own, here after extra is set.
TEST(BaseException, ReduceCarriesArgsAndDict) {
    Ref exc = Call(TalExc_ValueError, {Int(1)});
    EXPECT_EQ(Repr(Ref(TalObject_CallMethod(exc, "__reduce__", nullptr))), "(<class 'ValueError'>, (1,))");
    Ref v(Int(7));
    ASSERT_EQ(TalObject_SetAttrString(exc, "extra", v), 0);
    EXPECT_EQ(Repr(Ref(TalObject_CallMethod(exc, "__reduce__", nullptr))),
              "(<class 'ValueError'>, (1,), {'extra': 7})");
}

// These classes derive attributes from their arguments. The code of SystemExit is None without
// arguments, the argument itself if there is one, and the whole tuple if there are more, so (1, 2)
// is a code of its own.
TEST(ExceptionClasses, OwnAttributes) {
    Ref bare = Call(TalExc_SystemExit, {});
    EXPECT_EQ(Attr(bare, "code").get(), Tal_None);
    Ref one = Call(TalExc_SystemExit, {Int(3)});
    EXPECT_EQ(Repr(Attr(one, "code")), "3");
    Ref two = Call(TalExc_SystemExit, {Int(1), Int(2)});
    EXPECT_EQ(Repr(Attr(two, "code")), "(1, 2)");

    Ref stop = Call(TalExc_StopIteration, {Int(5)});
    EXPECT_EQ(Repr(Attr(stop, "value")), "5");
    // Without an argument the value is None rather than a missing attribute.
    EXPECT_EQ(Attr(Call(TalExc_StopIteration, {}), "value").get(), Tal_None);

    Ref kwargs(TalDict_New());
    TalDict_SetItemString(kwargs, "name", Ref(Str("pkg")));
    // The keywords go to the attributes and not to the arguments, so the string is still just the
    // message. A keyword that was not given reads as None.
    Ref imp = Call(TalExc_ImportError, {Str("no module")}, kwargs);
    ASSERT_TRUE(imp) << TakeError();
    EXPECT_EQ(StrOf(imp), "no module");
    EXPECT_EQ(Repr(Attr(imp, "name")), "'pkg'");
    EXPECT_EQ(Attr(imp, "path").get(), Tal_None);
    // The dictionary still holds the valid name entry, so the error shows that the unknown key is
    // the one picked out.
    TalDict_SetItemString(kwargs, "bogus", Tal_None);
    EXPECT_FALSE(Call(TalExc_ImportError, {}, kwargs));
    EXPECT_EQ(TakeError(), "TypeError: 'bogus' is an invalid keyword argument for ImportError()");

    Ref akw(TalDict_New());
    TalDict_SetItemString(akw, "name", Ref(Str("attr")));
    TalDict_SetItemString(akw, "obj", Ref(Int(1)));
    Ref attr = Call(TalExc_AttributeError, {Str("m")}, akw);
    ASSERT_TRUE(attr) << TakeError();
    EXPECT_EQ(Repr(Attr(attr, "name")), "'attr'");
    EXPECT_EQ(Repr(Attr(attr, "obj")), "1");
}

// The second argument is a tuple of file name, line, offset and text. The string adds what is
// known of the first two: both, either one, or nothing, with None meaning unknown. The directory
// is dropped, so dir/f.tv appears as f.tv.
TEST(ExceptionClasses, SyntaxErrorStringNamesFileAndLine) {
    struct Case {
        Ref args;
        const char *str;
    } cases[] = {
        {Tuple({Str("bad"), Tuple({Str("dir/f.tv"), Int(3), Int(1), Str("x y")}).release()}),
         "bad (f.tv, line 3)"},
        {Tuple({Str("bad"), Tuple({Tal_NewRef(Tal_None), Int(3), Int(1), Tal_NewRef(Tal_None)}).release()}),
         "bad (line 3)"},
        {Tuple({Str("bad"), Tuple({Str("f.tv"), Tal_NewRef(Tal_None), Int(1), Tal_NewRef(Tal_None)}).release()}),
         "bad (f.tv)"},
        {Tuple({Str("bad")}), "bad"},
    };
    for (const Case &c : cases) {
        Ref exc(TalObject_Call(TalExc_SyntaxError, c.args, nullptr));
        ASSERT_TRUE(exc) << TakeError();
        EXPECT_EQ(StrOf(exc), c.str);
    }
    // The longer form adds the end line and the end offset, here 2 and 6.
    Ref full = Call(TalExc_SyntaxError,
                    {Str("m"), Tuple({Str("f"), Int(2), Int(4), Str("t"), Int(2), Int(6)}).release()});
    ASSERT_TRUE(full) << TakeError();
    EXPECT_EQ(Repr(Attr(full, "end_offset")), "6");
    EXPECT_EQ(Repr(Attr(full, "text")), "'t'");
    // Five items would give an end line without an end offset. The two belong together, so this
    // length is refused.
    EXPECT_FALSE(
        Call(TalExc_SyntaxError, {Str("m"), Tuple({Str("f"), Int(2), Int(4), Str("t"), Int(2)}).release()}));
    EXPECT_EQ(TakeError(), "TypeError: end_offset must be provided when end_lineno is provided");
}

// Calling OSError with a number and a text returns an instance of the subclass registered for that
// number. Several numbers may share one class, and some of these constants can be equal on a
// platform. A number without a class, such as 99999, gives OSError itself.
TEST(OSError, ConstructorPicksTheErrnoSubclass) {
    struct Case {
        int code;
        const char *type;
    } cases[] = {
        {EAGAIN, "BlockingIOError"},
        {EALREADY, "BlockingIOError"},
        {EINPROGRESS, "BlockingIOError"},
        {EWOULDBLOCK, "BlockingIOError"},
        {ECHILD, "ChildProcessError"},
        {EPIPE, "BrokenPipeError"},
        {ESHUTDOWN, "BrokenPipeError"},
        {ECONNABORTED, "ConnectionAbortedError"},
        {ECONNREFUSED, "ConnectionRefusedError"},
        {ECONNRESET, "ConnectionResetError"},
        {EEXIST, "FileExistsError"},
        {ENOENT, "FileNotFoundError"},
        {EISDIR, "IsADirectoryError"},
        {ENOTDIR, "NotADirectoryError"},
        {EINTR, "InterruptedError"},
        {EACCES, "PermissionError"},
        {EPERM, "PermissionError"},
        {ESRCH, "ProcessLookupError"},
        {ETIMEDOUT, "TimeoutError"},
        {EINVAL, "OSError"},
        {99999, "OSError"},
    };
    for (const Case &c : cases) {
        Ref exc = Call(TalExc_OSError, {Int(c.code), Str("text")});
        ASSERT_TRUE(exc) << TakeError();
        // The code is printed on failure because several rows expect the same class.
        EXPECT_EQ(TypeName(exc), c.type) << c.code;
        EXPECT_TRUE(TalObject_TypeCheck(exc, (TalTypeObject *)TalExc_OSError));
    }
    // Only OSError itself is redirected; the old names are the same class.
    EXPECT_EQ(TypeName(Call(TalExc_PermissionError, {Int(ENOENT), Str("t")})), "PermissionError");
    EXPECT_EQ(TalExc_IOError, TalExc_OSError);
    EXPECT_EQ(TalExc_EnvironmentError, TalExc_OSError);
    // The connection errors have a common parent between them and OSError, so a handler can catch
    // the whole group.
    EXPECT_TRUE(
        TalType_IsSubtype((TalTypeObject *)TalExc_BrokenPipeError, (TalTypeObject *)TalExc_ConnectionError));
}

TEST(OSError, StringFormsAndArguments) {
    // A third argument is taken as the file name. It is moved to the attribute and cut from args,
    // leaving two items, and __reduce__ puts it back so that a rebuilt exception has it too. The
    // class there is FileNotFoundError, as chosen from errno 2.
    Ref plain = Call(TalExc_OSError, {Int(2), Str("No such file or directory"), Str("x")});
    EXPECT_EQ(StrOf(plain), "[Errno 2] No such file or directory: 'x'");
    EXPECT_EQ(Repr(Ref(TalException_GetArgs(plain))), "(2, 'No such file or directory')");
    EXPECT_EQ(Repr(Attr(plain, "filename")), "'x'");
    EXPECT_EQ(Repr(Ref(TalObject_CallMethod(plain, "__reduce__", nullptr))),
              "(<class 'FileNotFoundError'>, (2, 'No such file or directory', 'x'))");

    // The second file name is the fifth argument. The fourth is only a None here to keep the
    // position, and it does not show in the string.
    Ref two = Call(TalExc_OSError,
                   {Int(18), Str("Invalid cross-device link"), Str("a"), Tal_NewRef(Tal_None), Str("b")});
    EXPECT_EQ(StrOf(two), "[Errno 18] Invalid cross-device link: 'a' -> 'b'");
    EXPECT_EQ(StrOf(Call(TalExc_OSError, {Int(1), Str("Operation not permitted")})),
              "[Errno 1] Operation not permitted");
    // A single argument is not read as an errno: the object behaves like a plain exception and its
    // errno is None.
    Ref one = Call(TalExc_OSError, {Str("alone")});
    EXPECT_EQ(StrOf(one), "alone");
    EXPECT_EQ(Attr(one, "errno").get(), Tal_None);

    // For BlockingIOError a number in third place is the count of characters written, not a file
    // name, so filename stays None.
    Ref blocking = Call(TalExc_BlockingIOError, {Int(EAGAIN), Str("would block"), Int(5)});
    EXPECT_EQ(Repr(Attr(blocking, "characters_written")), "5");
    EXPECT_EQ(Attr(blocking, "filename").get(), Tal_None);
    // The count was not set on this exception, and reading it raises an AttributeError instead of
    // giving None.
    EXPECT_FALSE(Attr(plain, "characters_written"));
    EXPECT_EQ(TakeError(), "AttributeError: characters_written");
}

// Start and end form a half-open range. One byte or character is shown by its value, more are
// shown as a range with the last position included, so 0 and 2 print as 0-1. Positions in a string
// count characters, not UTF-8 bytes: in "a\xe2\x82\xac" the euro sign is at 1.
TEST(UnicodeErrors, StringForms) {
    struct Case {
        Ref exc;
        const char *str;
    } cases[] = {
        {Call(TalExc_UnicodeDecodeError,
              {Str("utf-8"), Bytes("\xff", 1), Int(0), Int(1), Str("invalid start byte")}),
         "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"},
        {Call(TalExc_UnicodeDecodeError,
              {Str("utf-8"), Bytes("\xe2\x82", 2), Int(0), Int(2), Str("unexpected end of data")}),
         "'utf-8' codec can't decode bytes in position 0-1: unexpected end of data"},
        {Call(TalExc_UnicodeEncodeError,
              {Str("ascii"), Str("\xc3\xa9"), Int(0), Int(1), Str("ordinal not in range(128)")}),
         "'ascii' codec can't encode character '\\xe9' in position 0: ordinal not in range(128)"},
        {Call(TalExc_UnicodeEncodeError, {Str("latin-1"), Str("a\xe2\x82\xac"), Int(1), Int(2), Str("r")}),
         "'latin-1' codec can't encode character '\\u20ac' in position 1: r"},
        {Call(TalExc_UnicodeEncodeError, {Str("ascii"), Str("\xf0\x9f\x98\x80x"), Int(0), Int(2), Str("r")}),
         "'ascii' codec can't encode characters in position 0-1: r"},
        {Call(TalExc_UnicodeTranslateError, {Str("\xc3\xa9"), Int(0), Int(1), Str("no mapping")}),
         "can't translate character '\\xe9' in position 0: no mapping"},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(c.exc) << TakeError();
        EXPECT_EQ(StrOf(c.exc), c.str);
    }
    // An encode error is about a string, so an integer as the object is refused by the
    // constructor. The exact text is left open; taking the error also clears the indicator.
    EXPECT_FALSE(Call(TalExc_UnicodeEncodeError, {Str("ascii"), Int(1), Int(0), Int(1), Str("r")}));
    EXPECT_NE(TakeError(), "");
}

// The object has three bytes. A start of 10 is pulled back to the last byte, 2, and an end of 0 is
// raised to 1, so the positions read back always fit a non-empty object.
TEST(UnicodeErrors, AccessorsClampPositions) {
    Ref exc(TalUnicodeDecodeError_Create("utf-8", "ab\xff", 3, 2, 3, "invalid start byte"));
    ASSERT_TRUE(exc) << TakeError();
    EXPECT_EQ(StrOf(exc), "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte");
    // A value that no getter returns, so a getter that failed to write its result would be
    // noticed.
    Tal_ssize_t pos = -7;
    ASSERT_EQ(TalUnicodeDecodeError_SetStart(exc, 10), 0);
    ASSERT_EQ(TalUnicodeDecodeError_GetStart(exc, &pos), 0);
    EXPECT_EQ(pos, 2);
    ASSERT_EQ(TalUnicodeDecodeError_SetEnd(exc, 0), 0);
    ASSERT_EQ(TalUnicodeDecodeError_GetEnd(exc, &pos), 0);
    EXPECT_EQ(pos, 1);
    ASSERT_EQ(TalUnicodeDecodeError_SetReason(exc, "other"), 0);
    EXPECT_EQ(Text(Ref(TalUnicodeDecodeError_GetReason(exc))), "other");
    EXPECT_EQ(Text(Ref(TalUnicodeDecodeError_GetEncoding(exc))), "utf-8");
    // The wrong class, or an object of the wrong kind, is refused.
    EXPECT_EQ(TalUnicodeEncodeError_GetStart(exc, &pos), -1);
    EXPECT_EQ(TakeError(), "TypeError: expected UnicodeEncodeError, got UnicodeDecodeError");
    // The attribute can be replaced by anything from a script. The getter needs the length of the
    // object to limit the position, so it checks the kind first and reports an error for an
    // integer.
    ASSERT_EQ(TalObject_SetAttrString(exc, "object", Ref(Int(1))), 0);
    EXPECT_EQ(TalUnicodeDecodeError_GetStart(exc, &pos), -1);
    EXPECT_EQ(TakeError(), "TypeError: object attribute must be bytes");
}

// Which class comes out depends on the members. BaseExceptionGroup with nothing but Exception
// members yields an ExceptionGroup, so that a handler for Exception can catch it.
TEST(ExceptionGroup, ConstructionAndNesting) {
    Ref list(TalList_New(0));
    TalList_Append(list, Call(TalExc_ValueError, {Int(1)}));
    TalList_Append(list, Call(TalExc_TypeError, {Int(2)}));
    // Call consumes its arguments, so the list gets an extra reference and stays owned by this
    // test.
    Ref eg = Call(TalExc_BaseExceptionGroup, {Str("eg"), Tal_NewRef(list.get())});
    ASSERT_TRUE(eg) << TakeError();
    EXPECT_EQ(TypeName(eg), "ExceptionGroup");
    EXPECT_TRUE(TalObject_TypeCheck(eg, (TalTypeObject *)TalExc_Exception));
    EXPECT_EQ(StrOf(eg), "eg (2 sub-exceptions)");
    EXPECT_EQ(Repr(Attr(eg, "exceptions")), "(ValueError(1), TypeError(2))");

    Ref base_list(TalList_New(0));
    // KeyboardInterrupt does not derive from Exception, so this group stays a BaseExceptionGroup.
    // The same list is used below to show that ExceptionGroup rejects it.
    TalList_Append(base_list, Call(TalExc_KeyboardInterrupt, {}));
    Ref base = Call(TalExc_BaseExceptionGroup, {Str("b"), Tal_NewRef(base_list.get())});
    EXPECT_EQ(TypeName(base), "BaseExceptionGroup");
    EXPECT_EQ(StrOf(base), "b (1 sub-exception)");

    struct Case {
        TalObject *type;
        Ref args;
        const char *error;
    } cases[] = {
        {TalExc_ExceptionGroup, Tuple({Str("x"), Tal_NewRef(base_list.get())}),
         "TypeError: Cannot nest BaseExceptions in an ExceptionGroup"},
        {TalExc_ExceptionGroup, Tuple({Str("x"), Int(3)}),
         "TypeError: second argument (exceptions) must be a sequence"},
        {TalExc_ExceptionGroup, Tuple({Str("x"), TalList_New(0)}),
         "ValueError: second argument (exceptions) must be a non-empty sequence"},
        {TalExc_ExceptionGroup, Tuple({Str("x"), Tuple({Int(1)}).release()}),
         "ValueError: Item 0 of second argument (exceptions) is not an exception"},
    };
    // Each row fails a different check: a member of the wrong base, no sequence at all, an empty
    // sequence, and an item that is no exception. The last message gives the index of the item,
    // counted from 0.
    for (const Case &c : cases) {
        EXPECT_FALSE(Ref(TalObject_Call(c.type, c.args, nullptr)));
        EXPECT_EQ(TakeError(), c.error);
    }
}

// ExceptionGroup("outer", [ValueError(1), ExceptionGroup("inner", [TypeError(2), ValueError(3)])])
Ref NestedGroup() {
    // The inner group is built first because a group stores its members at construction as a
    // tuple, so appending to the list afterwards would not reach it.
    Ref inner_list(TalList_New(0));
    TalList_Append(inner_list, Call(TalExc_TypeError, {Int(2)}));
    TalList_Append(inner_list, Call(TalExc_ValueError, {Int(3)}));
    Ref outer_list(TalList_New(0));
    TalList_Append(outer_list, Call(TalExc_ValueError, {Int(1)}));
    TalList_Append(outer_list, Call(TalExc_ExceptionGroup, {Str("inner"), Tal_NewRef(inner_list.get())}));
    return Call(TalExc_ExceptionGroup, {Str("outer"), Tal_NewRef(outer_list.get())});
}

// Splitting sorts the leaves into two trees that keep the nesting and the messages. Branches left
// without a leaf disappear: the rest has no ValueError(1), and its inner group holds TypeError(2)
// alone.
TEST(ExceptionGroup, SplitKeepsStructureAndMetadata) {
    Ref eg = NestedGroup();
    ASSERT_TRUE(eg) << TakeError();
    Ref context = Call(TalExc_KeyError, {Str("ctx")});
    TalException_SetContext(eg, Tal_NewRef(context.get()));
    Ref note(TalObject_CallMethod(eg, "add_note", "(s)", "n"));

    Ref parts(TalObject_CallMethod(eg, "split", "(O)", TalExc_ValueError));
    ASSERT_TRUE(parts) << TakeError();
    // Both parts are borrowed from the tuple and remain valid only while parts is alive.
    TalObject *match = TalTuple_GET_ITEM(parts.get(), 0);
    TalObject *rest = TalTuple_GET_ITEM(parts.get(), 1);
    EXPECT_EQ(Repr(match), "ExceptionGroup('outer', [ValueError(1), ExceptionGroup('inner', [ValueError(3)])])");
    EXPECT_EQ(Repr(rest), "ExceptionGroup('outer', [ExceptionGroup('inner', [TypeError(2)])])");
    EXPECT_EQ(Attr(match, "__context__").get(), context.get());
    Ref notes = Attr(match, "__notes__");
    EXPECT_EQ(Repr(notes), "['n']");
    // The context is shared, but each part has its own list of notes, so a note added to a part
    // later does not appear on the original group.
    EXPECT_NE(notes.get(), Attr(eg, "__notes__").get());

    // A group matching as a whole is returned itself; one whose every leaf
    // matches is rebuilt.
    Ref all(TalObject_CallMethod(eg, "subgroup", "(O)", TalExc_Exception));
    EXPECT_EQ(all.get(), eg.get());
    // Neither class matches the group object itself, so the search goes down to the leaves. All of
    // them match, and the result is a new group that looks the same.
    Ref both(TalTuple_Pack(2, TalExc_ValueError, TalExc_TypeError));
    Ref rebuilt(TalObject_CallMethod(eg, "subgroup", "(O)", both.get()));
    EXPECT_NE(rebuilt.get(), eg.get());
    EXPECT_EQ(Repr(rebuilt), Repr(eg));
    // No leaf matches, and the result is None rather than an empty group, which could not be
    // constructed.
    Ref none(TalObject_CallMethod(eg, "subgroup", "(O)", TalExc_OSError));
    EXPECT_EQ(none.get(), Tal_None);
    Ref bad(TalObject_CallMethod(eg, "split", "(i)", 3));
    EXPECT_EQ(
        TakeError(),
        "TypeError: expected an exception type, a tuple of exception types, or a callable (other than a class)");
}

// Covers the last step of except*: given the original exception and what each clause left behind,
// it works out what to raise. New exceptions are listed first, then the re-raised leaves, put back
// into the shape of the original group, all in a group with an empty message.
TEST(ExceptionGroup, PrepReraiseStarSeparatesRaisedFromReraised) {
    Ref eg = NestedGroup();
    Ref parts(TalObject_CallMethod(eg, "split", "(O)", TalExc_TypeError));
    ASSERT_TRUE(parts) << TakeError();
    Ref raised = Call(TalExc_RuntimeError, {Str("new")});
    TalException_SetContext(raised, Tal_NewRef(eg.get()));  // raised while handling eg
    // except* TypeError re-raised its part, another clause raised anew.
    Ref excs(TalList_New(0));
    TalList_Append(excs, TalTuple_GET_ITEM(parts.get(), 0));
    // A clause that handled its part without raising leaves None, which is skipped.
    TalList_Append(excs, Tal_None);
    TalList_Append(excs, raised);
    Ref result(TalUnstable_Exc_PrepReraiseStar(eg, excs));
    ASSERT_TRUE(result) << TakeError();
    EXPECT_EQ(Repr(result), "ExceptionGroup('', [RuntimeError('new'), "
                            "ExceptionGroup('outer', [ExceptionGroup('inner', [TypeError(2)])])])");
    // Nothing is left to raise, so the result is None.
    Ref empty(TalList_New(0));
    EXPECT_EQ(Ref(TalUnstable_Exc_PrepReraiseStar(eg, empty)).get(), Tal_None);
    // If the original is a bare exception and not a group, the one item comes back as it is,
    // without a group around it.
    Ref only(TalList_New(0));
    TalList_Append(only, raised);
    EXPECT_EQ(Ref(TalUnstable_Exc_PrepReraiseStar(raised, only)).get(), raised.get());
}

TEST(ExceptionClasses, NewExceptionMakesSubclasses) {
    // The dotted name is taken apart: "mod" becomes the module and "MyError" the class name, which
    // is what the repr shows.
    Ref cls(TalErr_NewExceptionWithDoc("mod.MyError", "My doc.", TalExc_ValueError, nullptr));
    ASSERT_TRUE(cls) << TakeError();
    EXPECT_EQ(Text(Attr(cls, "__module__")), "mod");
    EXPECT_EQ(Text(Attr(cls, "__doc__")), "My doc.");
    Ref exc = Call(cls, {Str("x")});
    ASSERT_TRUE(exc) << TakeError();
    EXPECT_EQ(Repr(exc), "MyError('x')");
    EXPECT_TRUE(TalExceptionInstance_Check(exc.get()));
    EXPECT_TRUE(TalErr_GivenExceptionMatches(exc, TalExc_ValueError));
    // A subclass with two bases, and one of OSError keeping its layout.
    Ref bases(TalTuple_Pack(2, cls.get(), TalExc_KeyError));
    // The base may be one class or a tuple of them. The new class then matches through each:
    // LookupError is reached by way of KeyError.
    Ref multi(TalErr_NewException("mod.Multi", bases, nullptr));
    ASSERT_TRUE(multi) << TakeError();
    EXPECT_TRUE(TalErr_GivenExceptionMatches(multi, TalExc_LookupError));
    Ref oscls(TalErr_NewException("mod.OSSub", TalExc_OSError, nullptr));
    // The errno 2 does not turn this into a FileNotFoundError, since only OSError itself is
    // redirected. The file name is still picked out of the third argument, so the layout of
    // OSError is in use.
    Ref oserr = Call(oscls, {Int(2), Str("gone"), Str("f")});
    ASSERT_TRUE(oserr) << TakeError();
    EXPECT_EQ(TypeName(oserr), "OSSub");
    EXPECT_EQ(StrOf(oserr), "[Errno 2] gone: 'f'");

    // Without a dot there is no module part to store, so the name is refused before a class is
    // made.
    EXPECT_FALSE(Ref(TalErr_NewException("NoDot", nullptr, nullptr)));
    EXPECT_EQ(TakeError(), "SystemError: TalErr_NewException: name must be module.class");
}

// Checks the links that handlers rely on. Each warning class must be reachable through Warning and
// also through Exception, so a warning turned into an error can be caught in the usual way.
TEST(ExceptionClasses, HierarchyOfTheWarnings) {
    TalObject *warnings[] = {TalExc_BytesWarning,    TalExc_DeprecationWarning, TalExc_EncodingWarning,
                             TalExc_FutureWarning,   TalExc_ImportWarning,      TalExc_PendingDeprecationWarning,
                             TalExc_ResourceWarning, TalExc_RuntimeWarning,     TalExc_SyntaxWarning,
                             TalExc_UnicodeWarning,  TalExc_UserWarning};
    for (TalObject *w : warnings) {
        EXPECT_TRUE(TalErr_GivenExceptionMatches(w, TalExc_Warning)) << _TalType_Name((TalTypeObject *)w);
        EXPECT_TRUE(TalErr_GivenExceptionMatches(w, TalExc_Exception));
    }
    EXPECT_TRUE(TalErr_GivenExceptionMatches(TalExc_TalvoFinalizationError, TalExc_RuntimeError));
    EXPECT_TRUE(TalErr_GivenExceptionMatches(TalExc_TabError, TalExc_SyntaxError));
    // Must stay outside Exception, so that a handler for ordinary errors does not swallow an
    // interrupt from the keyboard.
    EXPECT_FALSE(TalErr_GivenExceptionMatches(TalExc_KeyboardInterrupt, TalExc_Exception));
    EXPECT_TRUE(TalErr_GivenExceptionMatches(TalExc_UnicodeDecodeError, TalExc_ValueError));
}

}  // namespace
