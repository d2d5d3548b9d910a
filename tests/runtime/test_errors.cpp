// The error indicator: setting and normalising, matching, implicit
// chaining, legacy triples, errno-based OSErrors, helpers that chain or
// annotate the pending exception, the printed form of exceptions,
// unraisable errors and fatal errors.
#include "support.h"

#include <cstdio>
#include <unistd.h>

using talvo_test::Ref;
using talvo_test::Repr;
using talvo_test::TakeError;
using talvo_test::Text;

namespace {

// Returns a new reference, as does Str, so the result must go to something that takes it over: a
// Ref, or the argument list of Call.
TalObject *Int(long v) { return TalLong_FromLong(v); }
TalObject *Str(const char *s) { return TalUnicode_FromString(s); }

// Calls a class with the given arguments and consumes them: TalTuple_SET_ITEM stores each pointer
// without adding a reference, and the tuple drops them all when it dies. A borrowed object
// therefore has to be passed through Tal_NewRef. If the call fails, the Ref is empty and the error
// stays pending for TakeError.
Ref Call(TalObject *type, std::initializer_list<TalObject *> args) {
    Ref t(TalTuple_New((Tal_ssize_t)args.size()));
    Tal_ssize_t i = 0;
    for (TalObject *o : args) TalTuple_SET_ITEM(t.get(), i++, o);
    return Ref(TalObject_Call(type, t, nullptr));
}

// Collects what is written to file descriptor 2 (sys.stderr is None in
// the tests, so reports go there).
class CaptureFd2 {
public:
    // Redirects the descriptor rather than the stdio stream, so text written straight to
    // descriptor 2 is caught as well. The flush comes first because anything still buffered in
    // stderr would otherwise end up in the temporary file.
    CaptureFd2() {
        fflush(stderr);
        file_ = tmpfile();
        saved_ = dup(2);
        dup2(fileno(file_), 2);
    }
    // Puts descriptor 2 back when a failed ASSERT leaves the test before Stop was called. After an
    // explicit Stop this does nothing more.
    ~CaptureFd2() { Stop(); }
    // Ends the capture and returns the text. It may be called again: saved_ is -1 after the first
    // call, so later calls skip the block and return the same text.
    std::string Stop() {
        if (saved_ >= 0) {
            // The order matters. Buffered text is flushed while descriptor 2 still points at the
            // temporary file, and only then is the old target restored. The rewind is needed
            // because the writes left the shared file offset at the end.
            fflush(stderr);
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
            rewind(file_);
            // c is an int so that the byte 0xff can be told apart from EOF.
            for (int c; (c = fgetc(file_)) != EOF;) text_.push_back((char)c);
            fclose(file_);
        }
        return text_;
    }

private:
    FILE *file_ = nullptr;
    // The duplicate of the original descriptor 2, and also the flag for a running capture: -1
    // means there is nothing to restore.
    int saved_ = -1;
    std::string text_;
};

// Shows how the value decides the arguments of the new exception. Null and None give none, a tuple
// is spread over the arguments, and an instance of the class is kept as it is. Anything else
// becomes the single argument, even an exception of an unrelated class, as in
// KeyError(ValueError('v')).
TEST(ErrorIndicator, SetObjectNormalisesTheValue) {
    // KeyError derives from LookupError, so raising LookupError with this instance keeps the
    // instance, and its more specific class with it.
    Ref key_error = Call(TalExc_KeyError, {Str("k")});
    Ref value_error = Call(TalExc_ValueError, {Str("v")});
    struct Case {
        TalObject *type;
        TalObject *value;
        const char *repr;
        bool same_object;
    } cases[] = {
        {TalExc_ValueError, nullptr, "ValueError()", false},
        {TalExc_ValueError, Tal_None, "ValueError()", false},
        {TalExc_ValueError, Str("x"), "ValueError('x')", false},
        {TalExc_ValueError, TalTuple_Pack(2, Ref(Int(1)).get(), Ref(Int(2)).get()), "ValueError(1, 2)", false},
        {TalExc_ValueError, Tal_NewRef(value_error.get()), "ValueError('v')", true},
        {TalExc_LookupError, Tal_NewRef(key_error.get()), "KeyError('k')", true},
        {TalExc_KeyError, Tal_NewRef(value_error.get()), "KeyError(ValueError('v'))", false},
    };
    for (const Case &c : cases) {
        TalErr_SetObject(c.type, c.value);
        ASSERT_EQ(TalErr_Occurred() != nullptr, true);
        // Fetching moves the exception out of the indicator, which is why TalErr_Occurred must
        // give null a few lines further down.
        Ref exc(TalErr_GetRaisedException());
        EXPECT_EQ(Repr(exc), c.repr);
        // The repr alone can't tell the instance from an equal copy, so the rows that expect the
        // instance to be kept compare addresses too.
        if (c.same_object) {
            EXPECT_EQ(exc.get(), c.value);
        }
        EXPECT_EQ(TalErr_Occurred(), nullptr);
        // The row's reference is dropped only after the address comparison, which needs the object
        // alive. The first row holds null, hence the X form.
        Tal_XDECREF(c.value);
    }
    Ref not_class(Int(1));
    // The type argument is checked before anything is built from it. The integer 1 is no class, so
    // a SystemError that quotes its repr is raised instead.
    TalErr_SetObject(not_class, nullptr);
    EXPECT_EQ(TakeError(), "SystemError: _TalErr_SetObject: exception 1 is not a BaseException subclass");
    TalErr_SetString(TalExc_TypeError, nullptr);  // no message: no arguments
    EXPECT_EQ(TakeError(), "TypeError");
}

// The given side may be a class or an instance, and the other side a class or a tuple nested to
// some depth. KeyError matches (OSError, (TypeError, LookupError)) because the search enters the
// inner tuple and finds its base LookupError there. A null on either side is no match and no
// error.
TEST(ErrorIndicator, MatchingFollowsClassesAndTuples) {
    Ref instance = Call(TalExc_KeyError, {});
    Ref pair(TalTuple_Pack(2, TalExc_TypeError, TalExc_LookupError));
    Ref nested(TalTuple_Pack(2, TalExc_OSError, pair.get()));
    struct Case {
        TalObject *given;
        TalObject *exc;
        int expected;
    } cases[] = {
        {TalExc_KeyError, TalExc_LookupError, 1},
        {TalExc_KeyError, TalExc_KeyError, 1},
        {TalExc_LookupError, TalExc_KeyError, 0},
        {TalExc_KeyError, pair, 1},
        {TalExc_KeyError, nested, 1},
        {TalExc_ValueError, nested, 0},
        {instance, TalExc_Exception, 1},
        {nullptr, TalExc_Exception, 0},
        {TalExc_KeyError, nullptr, 0},
    };
    for (const Case &c : cases) {
        // A null entry is printed as None, since Repr needs an object for the failure message.
        EXPECT_EQ(TalErr_GivenExceptionMatches(c.given, c.exc), c.expected)
            << Repr(c.given ? c.given : Tal_None) << " " << Repr(c.exc ? c.exc : Tal_None);
    }
    // Nothing is pending here, so even the broad class Exception gives 0.
    EXPECT_EQ(TalErr_ExceptionMatches(TalExc_Exception), 0);
    TalErr_SetNone(TalExc_ZeroDivisionError);
    EXPECT_EQ(TalErr_ExceptionMatches(TalExc_ArithmeticError), 1);
    TalErr_Clear();
}

// The handled exception is kept apart from the pending one. Setting it raises nothing, but each
// exception raised afterwards receives it as context until it is cleared near the end of the test.
TEST(ErrorIndicator, HandledExceptionBecomesTheContext) {
    Ref handled = Call(TalExc_KeyError, {Str("first")});
    TalErr_SetHandledException(handled);
    Ref current(TalErr_GetHandledException());
    EXPECT_EQ(current.get(), handled.get());

    TalErr_SetString(TalExc_ValueError, "second");
    Ref exc(TalErr_GetRaisedException());
    Ref context(TalException_GetContext(exc));
    EXPECT_EQ(context.get(), handled.get());

    // Raising an exception found in the handled one's chain cuts the link
    // instead of making a cycle.
    TalException_SetContext(handled, Tal_NewRef(exc.get()));
    // At this point handled has exc as its context. Making handled the context of exc again would
    // close the loop exc -> handled -> exc, so the link from handled to exc is removed and the new
    // one is kept.
    TalErr_SetObject((TalObject *)Tal_TYPE(exc.get()), exc);
    Ref again(TalErr_GetRaisedException());
    EXPECT_EQ(again.get(), exc.get());
    EXPECT_EQ(Ref(TalException_GetContext(exc)).get(), handled.get());
    EXPECT_FALSE(Ref(TalException_GetContext(handled)));

    // The triple is derived from the one handled exception: the type is the class of the value,
    // and the traceback is null because none was attached.
    TalObject *type, *value, *tb;
    TalErr_GetExcInfo(&type, &value, &tb);
    EXPECT_EQ(type, (TalObject *)Tal_TYPE(handled.get()));
    EXPECT_EQ(value, handled.get());
    EXPECT_EQ(tb, nullptr);
    // A null value clears the handled exception, whatever the type says. The type and the
    // traceback are given away in this call, so only value is left to release by hand.
    TalErr_SetExcInfo(type, nullptr, tb);
    Tal_DECREF(value);
    EXPECT_FALSE(Ref(TalErr_GetHandledException()));
    // With nothing handled any more, a new exception starts without a context. This also shows
    // that no handled exception is left over for the tests that follow.
    TalErr_SetString(TalExc_ValueError, "alone");
    Ref alone(TalErr_GetRaisedException());
    EXPECT_FALSE(Ref(TalException_GetContext(alone)));
}

// Covers the older interface that passes type, value and traceback separately. A bare class put in
// with Restore comes out of Fetch with a real instance, because the indicator holds a normalised
// exception.
TEST(ErrorIndicator, LegacyTriples) {
    TalErr_Restore(Tal_NewRef(TalExc_ValueError), nullptr, nullptr);
    TalObject *type, *value, *tb;
    TalErr_Fetch(&type, &value, &tb);
    EXPECT_EQ(type, TalExc_ValueError);
    EXPECT_EQ(Repr(value), "ValueError()");
    EXPECT_EQ(tb, nullptr);
    EXPECT_EQ(TalErr_Occurred(), nullptr);
    // Restore takes over all three references, so none of them is released here.
    TalErr_Restore(type, value, tb);
    EXPECT_EQ(TalErr_Occurred(), TalExc_ValueError);
    TalErr_Clear();

    type = Tal_NewRef(TalExc_LookupError);
    value = Str("k");
    tb = nullptr;
    // Normalising works through the pointers: value starts as the string 'k' and is replaced by
    // LookupError('k'). The caller owns whatever the variables hold afterwards and releases it.
    TalErr_NormalizeException(&type, &value, &tb);
    EXPECT_EQ(type, TalExc_LookupError);
    EXPECT_EQ(Repr(value), "LookupError('k')");
    Tal_DECREF(type);
    Tal_DECREF(value);

    type = Tal_NewRef(TalExc_LookupError);
    // The value is an instance of a subclass of the given type, so it is kept and the type is
    // changed to match it.
    value = TalObject_CallNoArgs(TalExc_KeyError);
    TalErr_NormalizeException(&type, &value, &tb);
    EXPECT_EQ(type, TalExc_KeyError);  // the instance's own class
    Tal_DECREF(type);
    Tal_DECREF(value);
}

// The errno value selects the class when the caller asks for OSError. The null result lets a
// failing function return the call directly. EINVAL has no class of its own and stays a plain
// OSError.
TEST(ErrorIndicator, SetFromErrnoPicksTheSubclass) {
    struct Case {
        int code;
        const char *type;
    } cases[] = {
        {ENOENT, "FileNotFoundError"}, {EEXIST, "FileExistsError"}, {EACCES, "PermissionError"},
        {EPIPE, "BrokenPipeError"},    {EAGAIN, "BlockingIOError"}, {EINVAL, "OSError"},
    };
    for (const Case &c : cases) {
        // errno is set directly before the call because any library call in between could change
        // it.
        errno = c.code;
        EXPECT_EQ(TalErr_SetFromErrno(TalExc_OSError), nullptr);
        std::string expected =
            std::string(c.type) + ": [Errno " + std::to_string(c.code) + "] " + strerror(c.code);
        EXPECT_EQ(TakeError(), expected);
    }
    errno = ENOENT;
    TalErr_SetFromErrnoWithFilename(TalExc_OSError, "missing.txt");
    EXPECT_EQ(TakeError(), "FileNotFoundError: [Errno 2] No such file or directory: 'missing.txt'");
    errno = EXDEV;
    // Two file names are joined by an arrow in the message. The temporary Refs live until the end
    // of the full expression, so both names outlast the call.
    TalErr_SetFromErrnoWithFilenameObjects(TalExc_OSError, Ref(Str("a")), Ref(Str("b")));
    EXPECT_EQ(TakeError(), "OSError: [Errno 18] Invalid cross-device link: 'a' -> 'b'");
    // A class outside the OSError family gets the code and the text as two ordinary arguments, so
    // its string is the repr of the tuple, here (33, '...').
    errno = EDOM;
    TalErr_SetFromErrno(TalExc_ValueError);
    EXPECT_EQ(TakeError(), "ValueError: (33, 'Numerical argument out of domain')");
    // An errno of 0 names no failure, so the fixed text "Error" is used as the message.
    errno = 0;
    TalErr_SetFromErrno(TalExc_OSError);
    EXPECT_EQ(TakeError(), "OSError: [Errno 0] Error");
}

TEST(ErrorIndicator, FixedMessages) {
    // The 0 is a ready failure result for a caller to return, as null is for TalErr_NoMemory
    // below.
    EXPECT_EQ(TalErr_BadArgument(), 0);
    EXPECT_EQ(TakeError(), "TypeError: bad argument type for built-in operation");
    _TalErr_BadInternalCall("file.cpp", 12);
    EXPECT_EQ(TakeError(), "SystemError: file.cpp:12: bad argument to internal function");
    Ref key(TalTuple_Pack(2, Ref(Int(1)).get(), Ref(Int(2)).get()));
    // A tuple handed to TalErr_SetObject would be spread into KeyError(1, 2). This helper keeps
    // the key whole as the single argument, which gives KeyError((1, 2)).
    _TalErr_SetKeyError(key);
    Ref exc(TalErr_GetRaisedException());
    EXPECT_EQ(Repr(exc), "KeyError((1, 2))");
    EXPECT_EQ(TalErr_NoMemory(), nullptr);
    Ref mem(TalErr_GetRaisedException());
    EXPECT_EQ(Repr(mem), "MemoryError()");
    TalErr_Format(TalExc_TypeError, "%s takes %d (%R)", "f", 2, key.get());
    EXPECT_EQ(TakeError(), "TypeError: f takes 2 ((1, 2))");
}

TEST(ErrorIndicator, ChainingHelpers) {
    TalErr_SetString(TalExc_KeyError, "inner");
    // Takes the pending KeyError out, raises the new error, and attaches the old one as both its
    // cause and its context. Both links lead to the same object.
    _TalErr_FormatFromCause(TalExc_RuntimeError, "outer %d", 1);
    Ref exc(TalErr_GetRaisedException());
    EXPECT_EQ(Repr(exc), "RuntimeError('outer 1')");
    Ref cause(TalException_GetCause(exc));
    EXPECT_EQ(Repr(cause), "KeyError('inner')");
    EXPECT_EQ(Ref(TalException_GetContext(exc)).get(), cause.get());

    // Chaining onto a pending exception makes it the context; with none
    // pending the exception is raised.
    TalErr_SetString(TalExc_ValueError, "now");
    // The helper takes over the reference it is given, hence Tal_NewRef: cause is still needed for
    // the comparisons below.
    _TalErr_ChainExceptions1(Tal_NewRef(cause.get()));
    Ref chained(TalErr_GetRaisedException());
    EXPECT_EQ(Ref(TalException_GetContext(chained)).get(), cause.get());
    _TalErr_ChainExceptions1(Tal_NewRef(cause.get()));
    Ref raised(TalErr_GetRaisedException());
    EXPECT_EQ(raised.get(), cause.get());

    TalErr_SetString(TalExc_ValueError, "v");
    // The note is added to the pending exception, which stays pending. It can still be fetched on
    // the next line.
    EXPECT_EQ(_TalErr_FormatNote("while doing %s", "this"), 0);
    Ref noted(TalErr_GetRaisedException());
    EXPECT_EQ(Repr(Ref(TalObject_GetAttrString(noted, "__notes__"))), "['while doing this']");
}

TEST(ErrorIndicator, ImportErrorsAndNewClasses) {
    Ref msg(Str("no module named x"));
    Ref name(Str("x"));
    // The class is checked before an instance is made. ValueError is no ImportError, so a
    // TypeError is raised in its place.
    EXPECT_EQ(TalErr_SetImportErrorSubclass(TalExc_ValueError, msg, name, nullptr), nullptr);
    EXPECT_EQ(TakeError(), "TypeError: expected a subclass of ImportError");
    // The message becomes the only argument, while name and path go to attributes. A null path
    // reads back as None.
    TalErr_SetImportErrorSubclass(TalExc_ModuleNotFoundError, msg, name, nullptr);
    Ref exc(TalErr_GetRaisedException());
    EXPECT_EQ(Repr(exc), "ModuleNotFoundError('no module named x')");
    EXPECT_EQ(Repr(Ref(TalObject_GetAttrString(exc, "name"))), "'x'");
    EXPECT_EQ(Ref(TalObject_GetAttrString(exc, "path")).get(), Tal_None);

    TalErr_SetString(TalExc_SyntaxError, "invalid syntax");
    // Adds the file name and line to the SyntaxError that is already pending. The file does not
    // exist, so no source text can be read from it, yet the location is still recorded. The string
    // shows just the last path component, and the column does not appear in it.
    TalErr_SyntaxLocationObject(Ref(Str("/nonexistent/f.tv")), 4, 2);
    EXPECT_EQ(TakeError(), "SyntaxError: invalid syntax (f.tv, line 4)");
}

// The chain is custom, caused by outer, which has inner as its context. It is printed from the
// oldest to the newest, with a different sentence for each kind of link. A note follows its own
// exception, and custom, having no arguments, is printed as its qualified name without a colon.
TEST(Display, ChainsNotesAndGroups) {
    Ref inner = Call(TalExc_ValueError, {Str("inner")});
    Ref outer = Call(TalExc_TypeError, {Str("outer")});
    TalException_SetContext(outer, Tal_NewRef(inner.get()));
    Ref note(TalObject_CallMethod(outer, "add_note", "(s)", "a note"));
    Ref cls(TalErr_NewException("pkg.Custom", nullptr, nullptr));
    Ref custom = Call(cls, {});
    TalException_SetCause(custom, Tal_NewRef(outer.get()));

    CaptureFd2 capture;
    TalErr_DisplayException(custom);
    EXPECT_EQ(capture.Stop(), "ValueError: inner\n"
                              "\n"
                              "During handling of the above exception, another exception occurred:\n"
                              "\n"
                              "TypeError: outer\n"
                              "a note\n"
                              "\n"
                              "The above exception was the direct cause of the following exception:\n"
                              "\n"
                              "pkg.Custom\n");

    Ref list(TalList_New(0));
    TalList_Append(list, Call(TalExc_ValueError, {Int(1)}));
    Ref inner_list(TalList_New(0));
    TalList_Append(inner_list, Call(TalExc_TypeError, {Int(2)}));
    TalList_Append(list, Call(TalExc_ExceptionGroup, {Str("inner"), Tal_NewRef(inner_list.get())}));
    Ref eg = Call(TalExc_ExceptionGroup, {Str("outer"), Tal_NewRef(list.get())});
    CaptureFd2 capture_group;
    TalErr_DisplayException(eg);
    // Each nesting level moves the margin two columns to the right. The members are numbered from
    // 1 at every level, and one closing rule after the innermost last member ends the whole
    // drawing.
    EXPECT_EQ(capture_group.Stop(), "  | ExceptionGroup: outer (2 sub-exceptions)\n"
                                    "  +-+---------------- 1 ----------------\n"
                                    "    | ValueError: 1\n"
                                    "    +---------------- 2 ----------------\n"
                                    "    | ExceptionGroup: inner (1 sub-exception)\n"
                                    "    +-+---------------- 1 ----------------\n"
                                    "      | TypeError: 2\n"
                                    "      +------------------------------------\n");
}

// The offset counts from 1, so 7 is the second "=" in "  x = = 1". The two leading blanks are
// stripped and four are printed instead, which puts the caret after 7 - 1 - 2 + 4 = 8 spaces. The
// last line leaves out the file and line, as they are already shown above.
TEST(Display, SyntaxErrorShowsTheLocation) {
    Ref exc = Call(TalExc_SyntaxError,
                   {Str("invalid syntax"), TalTuple_Pack(4, Ref(Str("f.tv")).get(), Ref(Int(3)).get(),
                                                         Ref(Int(7)).get(), Ref(Str("  x = = 1\n")).get())});
    ASSERT_TRUE(exc) << TakeError();
    CaptureFd2 capture;
    TalErr_DisplayException(exc);
    EXPECT_EQ(capture.Stop(), "  File \"f.tv\", line 3\n"
                              "    x = = 1\n"
                              "        ^\n"
                              "SyntaxError: invalid syntax\n");
}

// A class whose constructor raises the class again, without end.
TalObject *g_recursing_type = nullptr;

// Raising the class with a null value makes TalErr_SetObject build an instance, which enters this
// function again. Nothing here stops it; the runtime's recursion limit does.
int RecursingInit(TalObject *, TalObject *, TalObject *) {
    TalErr_SetObject(g_recursing_type, nullptr);
    return -1;
}

TEST(ErrorIndicator, RecursiveConstructionEndsInRecursionError) {
    TalType_Slot slots[] = {{Tal_tp_init, (void *)RecursingInit}, {0, nullptr}};
    TalType_Spec spec = {"test.Recursing", 0, 0, Tal_TPFLAGS_DEFAULT | Tal_TPFLAGS_BASETYPE, slots};
    Ref type(TalType_FromSpecWithBases(&spec, TalExc_Exception));
    ASSERT_TRUE(type) << TakeError();
    // Has to be set before the first raise, because RecursingInit reads it. The pointer is
    // borrowed from type, so it is reset before type goes out of scope.
    g_recursing_type = type;
    TalErr_SetObject(type, nullptr);
    // The attempt to build the exception failed, so the error of that failure is pending and not
    // the requested class.
    EXPECT_EQ(TalErr_Occurred(), TalExc_RecursionError);
    TalErr_Clear();
    g_recursing_type = nullptr;
}

// The arguments a native sys.excepthook received.
std::string g_excepthook_args;

// With METH_FASTCALL the arguments arrive as a C array and a count. They are stored as text, so no
// reference outlives the call.
TalObject *RecordingExceptHook(TalObject *, TalObject *const *args, Tal_ssize_t nargs) {
    g_excepthook_args.clear();
    for (Tal_ssize_t i = 0; i < nargs; i++) g_excepthook_args += Repr(args[i]) + ";";
    Tal_RETURN_NONE;
}

// Static because the function object made from it keeps using the definition while the hook is
// installed.
TalMethodDef excepthook_def = {"excepthook", (TalCFunction)(void (*)(void))RecordingExceptHook, METH_FASTCALL,
                               nullptr};

TEST(Print, GoesThroughSysExcepthook) {
    Ref hook(TalCFunction_New(&excepthook_def, nullptr));
    ASSERT_EQ(TalSys_SetObject("excepthook", hook), 0);
    TalErr_SetString(TalExc_KeyError, "k");
    // Printing consumes the pending exception: the hook gets its class, the instance and the
    // traceback, and the indicator is empty afterwards. The exception also stays reachable as
    // sys.last_value.
    TalErr_Print();
    EXPECT_EQ(TalErr_Occurred(), nullptr);
    EXPECT_EQ(g_excepthook_args, "<class 'KeyError'>;KeyError('k');None;");
    EXPECT_EQ(Repr(TalSys_GetObject("last_value")), "KeyError('k')");

    // None counts as no hook, so the printer says so and falls back to the built-in display. This
    // also removes the recording hook for later tests.
    ASSERT_EQ(TalSys_SetObject("excepthook", Tal_None), 0);
    CaptureFd2 capture;
    TalErr_SetString(TalExc_ValueError, "shown");
    TalErr_PrintEx(0);
    EXPECT_EQ(capture.Stop(), "sys.excepthook is missing\nValueError: shown\n");
}

// Printing a pending SystemExit ends the process, so each case runs in a child. An integer code
// becomes the exit status. Any other object, such as the string "bye", is written to stderr and
// the status is 1.
TEST(Print, SystemExitEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            TalErr_SetObject(TalExc_SystemExit, Ref(TalLong_FromLong(3)));
            TalErr_Print();
        },
        ::testing::ExitedWithCode(3), "");
    EXPECT_EXIT(
        {
            TalErr_SetObject(TalExc_SystemExit, Ref(TalUnicode_FromString("bye")));
            TalErr_Print();
        },
        ::testing::ExitedWithCode(1), "bye");
}

// The last arguments a native unraisable hook received.
Ref g_hook_args;
// Makes RecordingHook fail after it has recorded its arguments. A test that sets it must clear it
// again.
bool g_hook_raises = false;

TalObject *RecordingHook(TalObject *, TalObject *args) {
    // The arguments are only lent for the duration of the call, so a reference of our own keeps
    // them readable through HookField.
    g_hook_args.reset(Tal_NewRef(args));
    if (g_hook_raises) {
        TalErr_SetString(TalExc_RuntimeError, "hook failed");
        return nullptr;
    }
    Tal_RETURN_NONE;
}

TalMethodDef recording_hook_def = {"hook", (TalCFunction)RecordingHook, METH_O, nullptr};

// The fields by index are 0 the class, 1 the exception, 2 the traceback, 3 the message and 4 the
// object. A field without a value reads as None. g_hook_args must have been filled by a hook call
// first.
std::string HookField(int index) { return Repr(TalStructSequence_GetItem(g_hook_args, index)); }

TEST(Unraisable, HookReceivesMessageAndException) {
    Ref hook(TalCFunction_New(&recording_hook_def, nullptr));
    ASSERT_EQ(TalSys_SetObject("unraisablehook", hook), 0);

    TalErr_SetString(TalExc_ValueError, "boom");
    TalErr_FormatUnraisable("Exception ignored in ssl servername callback while decoding name %R", Tal_None);
    EXPECT_EQ(TalErr_Occurred(), nullptr);
    // An ASSERT, because HookField can't work without recorded arguments.
    ASSERT_TRUE(g_hook_args);
    EXPECT_EQ(HookField(0), "<class 'ValueError'>");
    EXPECT_EQ(HookField(1), "ValueError('boom')");
    EXPECT_EQ(HookField(2), "None");
    EXPECT_EQ(HookField(3), "'Exception ignored in ssl servername callback while decoding name None'");
    EXPECT_EQ(HookField(4), "None");

    Ref obj(Str("the object"));
    TalErr_SetString(TalExc_KeyError, "k");
    // This form passes the object and no message, the reverse of the formatted form above.
    TalErr_WriteUnraisable(obj);
    EXPECT_EQ(HookField(3), "None");
    EXPECT_EQ(HookField(4), "'the object'");

    // A failing hook is reported by the default hook, never raised.
    g_hook_raises = true;
    TalErr_SetString(TalExc_KeyError, "k");
    CaptureFd2 capture;
    TalErr_FormatUnraisable("Exception ignored while testing");
    std::string text = capture.Stop();
    // Cleared before the checks, so that a failing one can't leave the hook broken for another
    // test.
    g_hook_raises = false;
    EXPECT_EQ(TalErr_Occurred(), nullptr);
    // The report is about the failure of the hook: it names the hook and shows its RuntimeError.
    // The KeyError that was being reported does not appear.
    EXPECT_EQ(text, "Exception ignored in sys.unraisablehook: " + Repr(hook) + "\nRuntimeError: hook failed\n");
    g_hook_args.reset();
    ASSERT_EQ(TalSys_SetObject("unraisablehook", Tal_None), 0);
}

TEST(Unraisable, DefaultOutput) {
    ASSERT_EQ(TalSys_SetObject("unraisablehook", Tal_None), 0);
    Ref obj(Str("obj"));
    CaptureFd2 capture;
    TalErr_SetString(TalExc_ValueError, "boom");
    TalErr_WriteUnraisable(obj);
    TalErr_SetString(TalExc_KeyError, "k");
    TalErr_FormatUnraisable("Exception ignored while destroying %s", "a capsule");
    // Without a pending exception only the header line is printed, still with its colon.
    TalErr_FormatUnraisable("Exception ignored with nothing pending");
    EXPECT_EQ(capture.Stop(), "Exception ignored in: 'obj'\n"
                              "ValueError: boom\n"
                              "Exception ignored while destroying a capsule:\n"
                              "KeyError: 'k'\n"
                              "Exception ignored with nothing pending:\n");
}

TEST(FatalError, PrintsTheMessageAndAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(_Tal_FatalErrorFunc("probe_func", "something broke"),
                 "Fatal Talvo error: probe_func: something broke");
    // The pending exception is printed after the message. The pattern in the middle accepts any
    // lines between the two, so the test does not depend on what else is reported there.
    EXPECT_DEATH(
        {
            TalErr_SetString(TalExc_ValueError, "pending");
            Tal_FatalError("with exception");
        },
        "with exception\n(.|\n)*ValueError: pending");
}

}  // namespace
