// Loading native modules from disk: several entries of one shared object,
// entries of non-ASCII names (TalInitU_ and punycode), the loader's checks
// on what an entry returns, single-phase copies and reinitialisation, and
// imports through the native search path, built-in modules and the
// source-finder hook. Uses tests/runtime/modules/loadprobe.so; built as
// runtime_test_module_load by tests/CMakeLists.txt.
#include "support.h"

#include <cstring>
#include <vector>
#include <unistd.h>

using talvo_test::Ref;
using talvo_test::Repr;
using talvo_test::TakeError;
using talvo_test::Text;

// The name has C linkage, so the linker checks no types: this declaration has to be kept equal to
// the definition by hand. SourceFinderHook sets the pointer and puts it back to null.
extern "C" TalObject *(*_TalImport_SourceFinder)(TalObject *, TalObject *);

namespace {

const std::string kProbe = std::string(TALVO_TEST_MODULE_DIR) + "/loadprobe.so";

// Calls the loader directly with a name and a file, so no search path is consulted. The name alone
// picks the entry inside the file, which is how one loadprobe.so serves many cases. The result is
// a raw pointer: callers put it in a Ref, or compare it with null where a failure is expected.
TalObject *load(const char *name, const std::string &path = kProbe) {
    Ref nameobj(TalUnicode_FromString(name));
    Ref pathobj(TalUnicode_FromString(path.c_str()));
    return _TalImport_LoadDynamicModule(nameobj, pathobj, nullptr);
}

// A missing attribute gives the error's text instead of a repr, so the comparison in the test
// fails with the reason in its output.
std::string attr_repr(TalObject *o, const char *name) {
    Ref value(TalObject_GetAttrString(o, name));
    return value ? Repr(value) : TakeError();
}

TEST(ModuleLoad, MultiPhaseEntriesOfOneFile) {
    Ref first(load("loadprobe"));
    ASSERT_TRUE(first) << TakeError();
    EXPECT_EQ(attr_repr(first, "order"), "[None, 2]");
    EXPECT_EQ(attr_repr(first, "state_was_zero"), "1");
    EXPECT_EQ(attr_repr(first, "__doc__"), "'first entry'");
    // The module records the very path that was handed to load().
    EXPECT_EQ(Text(Ref(TalModule_GetFilenameObject(first))), kProbe);
    Ref add(TalObject_GetAttrString(first, "add"));
    Ref three(TalObject_CallFunction(add, "ii", 1, 2));
    EXPECT_EQ(Repr(three), "3");
    EXPECT_EQ(attr_repr(add, "__text_signature__"), "'(a, b, /)'");

    // Same file, other name: a different entry runs and gives its own doc string.
    Ref second(load("loadprobe_second"));
    ASSERT_TRUE(second) << TakeError();
    EXPECT_EQ(attr_repr(second, "__doc__"), "'second entry'");
    EXPECT_EQ(attr_repr(second, "__name__"), "'loadprobe_second'");

    /* Each load of a multi-phase module makes a new module object. */
    Ref again(load("loadprobe"));
    ASSERT_TRUE(again);
    // first is still held, so its address cannot have been reused, and unequal pointers really
    // mean two objects.
    EXPECT_NE(again.get(), first.get());
}

TEST(ModuleLoad, NonAsciiNamesUsePunycodeEntries) {
    struct Case {
        // Names are UTF-8 bytes. A hex escape takes in every hex digit that follows it, so when
        // adding a case, split the literal if the next letter is a to f or a digit.
        const char *name, *doc;
    } const cases[] = {
        {"_stageprobe_zkou\xc5\xa1ka_na\xc4\x8dten\xc3\xad", "'Module named in Czech'"},
        {"\xef\xbc\xbf\xe3\x82\xa4\xe3\x83\xb3\xe3\x83\x9d\xe3\x83\xbc\xe3\x83\x88\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88",
         "'Module named in Japanese'"},
    };
    for (const Case &c : cases) {
        Ref m(load(c.name));
        ASSERT_TRUE(m) << TakeError();
        EXPECT_EQ(attr_repr(m, "__doc__"), c.doc);
        // The module keeps the name as it was asked for; the encoded form serves only to find the
        // entry.
        EXPECT_STREQ(TalModule_GetName(m), c.name);
    }
}

// Each row pairs a module name with the whole text of the error, type included. In the last row
// only the part after the dot is looked up: its ASCII letter t comes first, then the punycode
// digits 9fab, with an underscore where punycode has a hyphen, since a C name cannot hold one.
// That gives TalInitU_t_9fab, while an ASCII name such as loadprobe_missing gets the plain
// TalInit_ prefix.
TEST(ModuleLoad, EntriesThatBreakTheRules) {
    struct Case {
        const char *name, *expected;
    } const cases[] = {
        {"loadprobe_export_null",
         "SystemError: initialization of loadprobe_export_null failed without raising an exception"},
        {"loadprobe_export_raise", "SystemError: bad export function"},
        {"loadprobe_export_unreported",
         "SystemError: initialization of loadprobe_export_unreported raised unreported exception"},
        {"loadprobe_export_uninitialized",
         "SystemError: init function of loadprobe_export_uninitialized returned uninitialized object"},
        {"loadprobe_plain_module",
         "SystemError: initialization of loadprobe_plain_module did not return an extension module"},
        {"loadprobe_missing",
         "ImportError: dynamic module does not define module export function (TalInit_loadprobe_missing)"},
        {"pkg.\xc3\xa9t\xc3\xa9",
         "ImportError: dynamic module does not define module export function (TalInitU_t_9fab)"},
    };
    for (const Case &c : cases) {
        // A refused load has to do both: return null and leave an error pending, which the next
        // line takes so that the following case starts without one.
        EXPECT_EQ(load(c.name), nullptr) << c.name;
        EXPECT_EQ(TakeError(), c.expected);
    }
}

// The loader accepts an entry whose creation step yields something other than a module: here the
// load succeeds and hands back an empty list.
TEST(ModuleLoad, CreationMayReturnAnotherObject) {
    Ref m(load("loadprobe_nonmodule"));
    ASSERT_TRUE(m) << TakeError();
    EXPECT_TRUE(TalList_Check(m)) << "exec slots are not run on a non-module";
    EXPECT_EQ(TalList_GET_SIZE(m), 0);
}

TEST(ModuleLoad, UnloadableFileGivesImportError) {
    // This must be a writable array, because mkstemps replaces the six X's in place. Its second
    // argument, 3, is the length of the ".so" that follows them.
    char path[] = "/tmp/talvo_broken_XXXXXX.so";
    int fd = mkstemps(path, 3);
    ASSERT_GE(fd, 0);
    // 19 is the length of the text without its terminating null; a short write would also fail
    // here.
    ASSERT_EQ(write(fd, "not a shared object", 19), 19);
    close(fd);
    EXPECT_EQ(load("broken", path), nullptr);
    // The exception object itself is fetched, not just its text, because the test reads its path
    // field. The reference is owned and is dropped below.
    TalObject *exc = TalErr_GetRaisedException();
    ASSERT_NE(exc, nullptr);
    EXPECT_TRUE(TalErr_GivenExceptionMatches(exc, TalExc_ImportError));
    EXPECT_EQ(Text(((TalImportErrorObject *)exc)->path), path);
    Tal_DECREF(exc);
    unlink(path);
}

/* Single-phase modules keep their state in globals: a second load copies
   the first module's dict; after the cache is cleared the entry runs
   again. Modules with m_size 0 are initialised afresh every time. */
TEST(ModuleLoad, SinglePhaseCopiesAndReinitialisation) {
    Ref first(load("loadprobe_single"));
    ASSERT_TRUE(first) << TakeError();
    EXPECT_EQ(attr_repr(first, "count"), "1");
    TalModuleDef *def = TalModule_GetDef(first);
    ASSERT_NE(def, nullptr);
    // The first load leaves a copy of the module's dict on the definition, and later loads are
    // built from it.
    EXPECT_NE(def->m_base.m_copy, nullptr);
    EXPECT_EQ(TalState_FindModule(def), first.get());

    Ref copy(load("loadprobe_single"));
    ASSERT_TRUE(copy) << TakeError();
    EXPECT_NE(copy.get(), first.get());
    // The count is still 1, so the entry did not run a second time; the value came from the copied
    // dict.
    EXPECT_EQ(attr_repr(copy, "count"), "1");
    // The lookup by definition now finds the newest module, no longer the first one.
    EXPECT_EQ(TalState_FindModule(def), copy.get());

    Ref name(TalUnicode_FromString("loadprobe_single"));
    Ref path(TalUnicode_FromString(kProbe.c_str()));
    // The cache entry is found by name and path together, so both must equal what load() passed.
    Ref cleared(_TalImport_ClearExtension(name, path));
    ASSERT_TRUE(cleared);
    EXPECT_EQ(def->m_base.m_copy, nullptr);
    Ref fresh(load("loadprobe_single"));
    // 2 shows that the entry ran again, and that its counter outlived the clearing of the cache.
    EXPECT_EQ(attr_repr(fresh, "count"), "2");

    // Here two loads in a row count 1 and 2, where loadprobe_single gave 1 twice, and no dict copy
    // is kept on the definition.
    Ref r1(load("loadprobe_reinit"));
    Ref r2(load("loadprobe_reinit"));
    EXPECT_EQ(attr_repr(r1, "count"), "1");
    EXPECT_EQ(attr_repr(r2, "count"), "2");
    EXPECT_EQ(TalModule_GetDef(r2)->m_base.m_copy, nullptr);
}

/* ---- importing by name --------------------------------------------------- */

TEST(ModuleImport, FromTheNativeSearchPath) {
    // A colon separates the directories. The first one does not exist, so the import has to pass
    // over it and go on to the second. The literals are joined by the compiler, so the macro must
    // expand to a string literal.
    setenv("TALVO_MODULE_PATH", "/nonexistent:" TALVO_TEST_MODULE_DIR, 1);
    Ref path(_TalImport_GetSearchPath());
    ASSERT_TRUE(path);
    EXPECT_EQ(Text(TalList_GetItem(path, 0)), "/nonexistent");
    EXPECT_EQ(Text(TalList_GetItem(path, 1)), TALVO_TEST_MODULE_DIR);

    Ref m(TalImport_ImportModule("loadprobe"));
    ASSERT_TRUE(m) << TakeError();
    EXPECT_EQ(attr_repr(m, "order"), "[None, 2]");
    EXPECT_EQ(Repr(m), "<module 'loadprobe' from '" + kProbe + "'>");
    Ref name(TalUnicode_FromString("loadprobe"));
    EXPECT_EQ(Ref(TalImport_GetModule(name)).get(), m.get());
    Ref again(TalImport_ImportModule("loadprobe"));
    // Importing by name returns the module already in the table, unlike load(), which makes a new
    // object for this module each time.
    EXPECT_EQ(again.get(), m.get());
    Ref spec(TalObject_GetAttrString(m, "__spec__"));
    EXPECT_EQ(attr_repr(spec, "origin"), "'" + kProbe + "'");
    Ref attr(TalImport_ImportModuleAttrString("loadprobe", "add"));
    EXPECT_TRUE(attr && TalCFunction_Check(attr));
    // The variable belongs to the whole process, so it is removed before other tests import
    // anything.
    unsetenv("TALVO_MODULE_PATH");
}

// The parent is a bare module that becomes a package just by having __path__. The submodule is
// searched for there under its last part, loadprobe, but is named with the full dotted name.
TEST(ModuleImport, NativeSubmoduleOfAPackage) {
    Ref pkg(TalImport_AddModuleRef("nativepkg"));
    Ref path(Tal_BuildValue("[s]", TALVO_TEST_MODULE_DIR));
    TalObject_SetAttrString(pkg, "__path__", path);
    Ref sub(TalImport_ImportModule("nativepkg.loadprobe"));
    ASSERT_TRUE(sub) << TakeError();
    EXPECT_EQ(attr_repr(sub, "__name__"), "'nativepkg.loadprobe'");
    EXPECT_EQ(attr_repr(sub, "__package__"), "'nativepkg'");
    // A successful import also binds the submodule as an attribute of its parent.
    EXPECT_EQ(Ref(TalObject_GetAttrString(pkg, "loadprobe")).get(), sub.get());
}

TEST(ModuleImport, MissingModulesAndPackages) {
    EXPECT_EQ(TalImport_ImportModule("no_such_module_here"), nullptr);
    TalObject *exc = TalErr_GetRaisedException();
    ASSERT_NE(exc, nullptr);
    EXPECT_TRUE(TalErr_GivenExceptionMatches(exc, TalExc_ModuleNotFoundError));
    EXPECT_EQ(Text(((TalImportErrorObject *)exc)->name), "no_such_module_here");
    Ref msg(TalObject_Str(exc));
    EXPECT_EQ(Text(msg), "No module named 'no_such_module_here'");
    Tal_DECREF(exc);

    // This module is in the table but has no __path__, which is why the message gains its second
    // half.
    Ref m(TalImport_AddModuleRef("notapackage"));
    EXPECT_EQ(TalImport_ImportModule("notapackage.sub"), nullptr);
    EXPECT_EQ(TakeError(),
              "ModuleNotFoundError: No module named 'notapackage.sub'; 'notapackage' is not a package");
    Ref name(TalUnicode_FromString("no_such_module_here"));
    // Null without a pending error means that the module is not loaded; callers must not take it
    // for a failure.
    EXPECT_EQ(TalImport_GetModule(name), nullptr);
    EXPECT_EQ(TalErr_Occurred(), nullptr);
}

TEST(ModuleImport, LevelsAndFromLists) {
    Ref pkg(TalImport_AddModuleRef("lvpkg"));
    // An empty list is enough to mark a package. Both modules are already in the table, so no
    // search is needed.
    Ref pkg_path(TalList_New(0));
    TalObject_SetAttrString(pkg, "__path__", pkg_path);
    Ref sub(TalImport_AddModuleRef("lvpkg.sub"));
    TalObject_SetAttrString(pkg, "sub", sub);

    Ref top(TalImport_ImportModuleLevel("lvpkg.sub", nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(top.get(), pkg.get()) << "without a from-list the top package is bound";
    Ref fromlist(Tal_BuildValue("[s]", "sub"));
    // A from-list that is not empty selects the module named last. lvpkg.sub has no attribute
    // "sub", and the call succeeds all the same.
    Ref leaf(TalImport_ImportModuleLevel("lvpkg.sub", nullptr, nullptr, fromlist, 0));
    EXPECT_EQ(leaf.get(), sub.get());

    // Only __name__ is given, so the package is worked out by dropping the last part: lvpkg.sub
    // gives lvpkg, and "sub" at level 1 becomes lvpkg.sub. Level 3 climbs past lvpkg, where no
    // package is left.
    Ref globals(Tal_BuildValue("{ss}", "__name__", "lvpkg.sub"));
    Ref rel(TalImport_ImportModuleLevel("sub", globals, nullptr, fromlist, 1));
    EXPECT_EQ(rel.get(), sub.get());
    EXPECT_EQ(TalImport_ImportModuleLevel("x", globals, nullptr, nullptr, 3), nullptr);
    EXPECT_EQ(TakeError(), "ImportError: attempted relative import beyond top-level package");
    EXPECT_EQ(TalImport_ImportModuleLevel("", nullptr, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(TakeError(), "ValueError: Empty module name");
    EXPECT_EQ(TalImport_ImportModuleLevel("x", nullptr, nullptr, nullptr, -1), nullptr);
    EXPECT_EQ(TakeError(), "ValueError: level must be >= 0");
}

TalObject *builtin_init(void) {
    // The definition is static because the module goes on pointing to it after this function has
    // returned.
    static TalModuleDef def = {
        TalModuleDef_HEAD_INIT, "builtin_probe", "built in", -1, nullptr, nullptr, nullptr, nullptr, nullptr};
    return TalModule_Create(&def);
}

TEST(ModuleImport, BuiltinTable) {
    ASSERT_EQ(TalImport_AppendInittab("builtin_probe", builtin_init), 0);
    Ref m(TalImport_ImportModule("builtin_probe"));
    ASSERT_TRUE(m) << TakeError();
    EXPECT_EQ(Repr(m), "<module 'builtin_probe' (built-in)>");
    EXPECT_EQ(attr_repr(m, "__doc__"), "'built in'");
}

int finder_calls = 0;

// The hook's contract as the import code sees it: null with no error set means "not mine", and the
// import then ends in ModuleNotFoundError. A found module is entered in the module table first and
// returned as a new reference.
TalObject *finder(TalObject *fullname, TalObject *) {
    finder_calls++;
    if (TalUnicode_CompareWithASCIIString(fullname, "from_source") != 0) {
        return nullptr;
    }
    TalObject *m = TalModule_NewObject(fullname);
    if (m != nullptr && _TalImport_SetModule(fullname, m) < 0) {
        // Clearing also sets m to null, so a failed registration returns null with its error still
        // pending.
        Tal_CLEAR(m);
    }
    return m;
}

TEST(ModuleImport, SourceFinderHook) {
    _TalImport_SourceFinder = finder;
    Ref m(TalImport_ImportModule("from_source"));
    EXPECT_TRUE(m) << TakeError();
    EXPECT_EQ(finder_calls, 1);
    EXPECT_EQ(TalImport_ImportModule("not_from_source"), nullptr);
    EXPECT_EQ(TakeError(), "ModuleNotFoundError: No module named 'not_from_source'");
    // One more call for the failing name: the hook is asked once per import, found or not.
    EXPECT_EQ(finder_calls, 2);
    // The pointer is global, so leaving it set would send the imports of later tests through
    // finder.
    _TalImport_SourceFinder = nullptr;
}

TEST(ModuleImport, ModuleTableHelpers) {
    // This reference is borrowed, kept alive by the module table, and must not go into a Ref.
    // TalImport_AddModuleRef returns an owned one to the same module.
    TalObject *borrowed = TalImport_AddModule("added_mod");
    ASSERT_NE(borrowed, nullptr);
    Ref ref(TalImport_AddModuleRef("added_mod"));
    EXPECT_EQ(ref.get(), borrowed);
    Ref name(TalUnicode_FromString("added_mod"));
    EXPECT_EQ(TalImport_AddModuleObject(name), borrowed);
    EXPECT_TRUE(TalDict_Check(TalImport_GetModuleDict()));
    EXPECT_STREQ(TalImport_GetMagicTag(), "talvo-314");
    // The upper half of the number is 0x0a0d: 10 << 8 | 13. Stored with the low byte first, the
    // four bytes therefore end in "\r\n".
    EXPECT_EQ((TalImport_GetMagicNumber() >> 16) & 0xffff, ('\n' << 8) | '\r');
}

// Nothing here takes the hook out again, so this flag limits recording to the import calls of one
// test.
bool audit_recording = false;
std::vector<std::string> audited;

int audit_hook(const char *event, TalObject *args, void *) {
    if (audit_recording && strcmp(event, "import") == 0) {
        audited.push_back(Text(TalTuple_GetItem(args, 0)));
    }
    return 0;
}

TEST(ModuleImport, AuditEventBeforeALoad) {
    ASSERT_EQ(TalSys_AddAuditHook(audit_hook, nullptr), 0);
    audit_recording = true;
    Ref m(TalImport_ImportModule("audited_missing"));
    // The failed import leaves an error pending, which has to be taken before the next import is
    // made.
    TakeError();
    Ref sys(TalImport_ImportModule("sys"));  // already loaded: no event
    audit_recording = false;
    // The missing module is listed although its import failed, so the event comes before the
    // outcome is known.
    EXPECT_EQ(audited, (std::vector<std::string>{"audited_missing"}));
}

}  // namespace
