// Importing _xmlnodes against a talexpat whose capsule record differs from
// the one it was written for: a record with another magic text, a size
// below 200 or another interface version is refused with ImportError; a
// larger size is accepted; a capsule of another name fails in the
// runtime's capsule lookup. Built by tests/xmlnodes/CMakeLists.txt.
#include "support.h"

#include "expat_capi.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using talvo_test::Ref;

// The two inputs of a case act at different points: capsule_name is given to the capsule that
// wraps the record, while change edits the record itself. A row can therefore break the lookup or
// the record check without touching the other. expected_error is compared as a prefix of the error
// text.
struct Case {
    const char *what;
    const char *capsule_name;
    void (*change)(TalExpatCAPI *record);
    const char *expected_error;  // empty: the import succeeds
};

const Case cases[] = {
    {"as published", TALEXPAT_CAPSULE_NAME, [](TalExpatCAPI *) {}, ""},
    {"larger record", TALEXPAT_CAPSULE_NAME, [](TalExpatCAPI *r) { r->size = 256; }, ""},
    {"size 199", TALEXPAT_CAPSULE_NAME, [](TalExpatCAPI *r) { r->size = 199; },
     "ImportError: talexpat version is incompatible"},
    {"major 3", TALEXPAT_CAPSULE_NAME, [](TalExpatCAPI *r) { r->MAJOR_VERSION = 3; },
     "ImportError: talexpat version is incompatible"},
    {"version 2.7.4", TALEXPAT_CAPSULE_NAME, [](TalExpatCAPI *r) { r->MICRO_VERSION = 4; },
     "ImportError: talexpat version is incompatible"},
    {"other magic", TALEXPAT_CAPSULE_NAME, [](TalExpatCAPI *r) { r->magic = "talexpat.expat_CAPI 1.0"; },
     "ImportError: talexpat version is incompatible"},
    {"other capsule name", "talexpat.other", [](TalExpatCAPI *) {}, "ValueError"},
};

// Must run before the first import, since it extends the runtime's module search path. The static
// flag keeps a second call from appending the same entry again.
void prepare_path() {
    static bool done = false;
    if (done) return;
    done = true;
    Ref path(TalUnicode_FromString(getenv("TALVOPATH")));
    TalList_Append(TalSys_GetObject("path"), path);
}

TEST(XmlnodesCapsuleCheck, RecordIsChecked) {
    prepare_path();
    // This reference keeps the genuine module alive while a fake takes its place, and it is what
    // each pass puts back at its end.
    Ref real(TalImport_ImportModule("talexpat"));
    ASSERT_TRUE(real) << talvo_test::TakeError();
    const auto *published = static_cast<const TalExpatCAPI *>(TalCapsule_Import(TALEXPAT_CAPSULE_NAME, 0));
    ASSERT_NE(published, nullptr) << talvo_test::TakeError();
    TalObject *modules = TalSys_GetObject("modules");
    ASSERT_NE(modules, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Static, because the capsule is made over this address and the imported module may still
        // use the record after the loop body ends.
        static TalExpatCAPI record;
        // A fresh copy for each case keeps one change out of the next: the size of 256 set by the
        // second row is gone before the third row sets 199.
        record = *published;
        c.change(&record);
        Ref fake(TalModule_New("talexpat"));
        Ref capsule(TalCapsule_New(&record, c.capsule_name, nullptr));
        ASSERT_TRUE(fake && capsule);
        // The attribute is expat_CAPI in every case, so the lookup does find an object for
        // "talexpat.other" and fails on the capsule's own name.
        ASSERT_EQ(TalObject_SetAttrString(fake, "expat_CAPI", capsule), 0);
        ASSERT_EQ(TalDict_SetItemString(modules, "talexpat", fake), 0);
        // A cached _xmlnodes would be returned without running its initialisation, and the record
        // would not be checked again.
        if (TalDict_GetItemString(modules, "_xmlnodes") != nullptr) TalDict_DelItemString(modules, "_xmlnodes");
        Ref module(TalImport_ImportModule("_xmlnodes"));
        std::string error = talvo_test::TakeError();
        if (*c.expected_error == '\0') {
            EXPECT_TRUE(module) << error;
            if (module) {
                // A parser made over the accepted record parses.
                Ref parser(TalObject_CallMethod(module, "XMLParser", nullptr));
                ASSERT_TRUE(parser) << talvo_test::TakeError();
                Ref fed(TalObject_CallMethod(parser, "feed", "y", "<a>x</a>"));
                Ref root(fed ? TalObject_CallMethod(parser, "close", nullptr) : nullptr);
                ASSERT_TRUE(root) << talvo_test::TakeError();
                Ref text(TalObject_GetAttrString(root, "text"));
                EXPECT_EQ(talvo_test::Text(text), "x");
            }
        } else {
            EXPECT_FALSE(module);
            EXPECT_EQ(error.substr(0, strlen(c.expected_error)), c.expected_error);
        }
        // After a refused import the entry may be absent, so this deletion can itself raise an
        // error; the clear that follows keeps it out of the next case.
        TalDict_DelItemString(modules, "_xmlnodes");
        TalErr_Clear();
        ASSERT_EQ(TalDict_SetItemString(modules, "talexpat", real), 0);
    }
}

}  // namespace
