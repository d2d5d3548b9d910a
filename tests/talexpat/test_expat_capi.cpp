// The capsule "talexpat.expat_CAPI": its record read by position (magic,
// size, interface version, the slots that hold expat's own functions) and
// a parse driven through the record alone, with the module's
// unknown-encoding callback. Built by tests/talexpat/CMakeLists.txt.
#include "support.h"

#include "expat_capi.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Tests the capsule through which native modules reach the expat parser, in two ways. First the
// record is read by byte offset, without the struct's declaration, so a moved or resized field is
// noticed even if the header moved with it. Then a document is parsed with calls made only through
// the record, whose handlers collect element names and text in an Events object. The import helper
// serves both tests and returns null with an error pending if the module cannot be loaded.
template <typename T> T read_at(const void *record, size_t offset) {
    T value;
    memcpy(&value, static_cast<const char *>(record) + offset, sizeof value);
    return value;
}

// The module is released at once, so the returned record is usable only because the runtime keeps
// imported modules loaded.
const TalExpatCAPI *import_record() {
    TalObject *module = TalImport_ImportModule("talexpat");
    if (module == nullptr) return nullptr;
    Tal_DECREF(module);
    return static_cast<const TalExpatCAPI *>(TalCapsule_Import(TALEXPAT_CAPSULE_NAME, 0));
}

TEST(ExpatCapsule, RecordByPosition) {
    const TalExpatCAPI *api = import_record();
    ASSERT_NE(api, nullptr) << talvo_test::TakeError();
    EXPECT_STREQ(read_at<const char *>(api, 0), "talexpat.expat_CAPI 1.1");
    // The text pointer fills bytes 0 to 7 and four 32-bit numbers follow up to byte 23. The first
    // is the record's size: 25 slots of 8 bytes make 200.
    EXPECT_EQ(read_at<int32_t>(api, 8), 200);
    EXPECT_EQ(read_at<int32_t>(api, 12), 2);
    EXPECT_EQ(read_at<int32_t>(api, 16), 7);
    EXPECT_EQ(read_at<int32_t>(api, 20), 3);

    // Slots 3-19 and 21 are expat's own functions, as this program links them.
    const std::vector<std::pair<size_t, void *>> slots = {
        {24, (void *)XML_ErrorString},
        {32, (void *)XML_GetErrorCode},
        {40, (void *)XML_GetCurrentColumnNumber},
        {48, (void *)XML_GetCurrentLineNumber},
        {56, (void *)XML_Parse},
        {64, (void *)XML_ParserCreate_MM},
        {72, (void *)XML_ParserFree},
        {80, (void *)XML_SetCharacterDataHandler},
        {88, (void *)XML_SetCommentHandler},
        {96, (void *)XML_SetDefaultHandlerExpand},
        {104, (void *)XML_SetElementHandler},
        {112, (void *)XML_SetNamespaceDeclHandler},
        {120, (void *)XML_SetProcessingInstructionHandler},
        {128, (void *)XML_SetUnknownEncodingHandler},
        {136, (void *)XML_SetUserData},
        {144, (void *)XML_SetStartDoctypeDeclHandler},
        {152, (void *)XML_SetEncoding},
        {168, (void *)XML_SetHashSalt},
    };
    for (const auto &[offset, function] : slots) {
        EXPECT_EQ(read_at<void *>(api, offset), function) << "slot at byte " << offset;
    }
    // Together with the table above, these offsets cover every slot from byte 24 to the end of the
    // record; here it is only checked that they are filled.
    for (size_t offset : {160, 176, 184, 192}) {
        EXPECT_NE(read_at<void *>(api, offset), nullptr) << "slot at byte " << offset;
    }
}

// Reached by the handlers through the parser's user data, so it must outlive the parsing.
struct Events {
    std::vector<std::string> names;
    std::string text;
};

void on_start(void *data, const XML_Char *name, const XML_Char **) {
    static_cast<Events *>(data)->names.push_back(name);
}
void on_end(void *, const XML_Char *) {}
// The text is not null-terminated and may come in several pieces, hence the length and the append.
void on_text(void *data, const XML_Char *s, int len) { static_cast<Events *>(data)->text.append(s, (size_t)len); }

TEST(ExpatCapsule, ParseThroughTheRecord) {
    const TalExpatCAPI *api = import_record();
    ASSERT_NE(api, nullptr) << talvo_test::TakeError();
    // The codec search function comes with the encodings package, from the
    // runtime's library (TALVOPATH).
    talvo_test::Ref path(TalUnicode_FromString(getenv("TALVOPATH")));
    ASSERT_TRUE(path);
    TalObject *sys_path = TalSys_GetObject("path");
    ASSERT_NE(sys_path, nullptr);
    // The library path must be in place before the encodings package is imported.
    ASSERT_EQ(TalList_Append(sys_path, path), 0);
    talvo_test::Ref encodings(TalImport_ImportModule("encodings"));
    ASSERT_TRUE(encodings) << talvo_test::TakeError();
    XML_Parser parser = api->ParserCreate_MM(nullptr, nullptr, nullptr);
    ASSERT_NE(parser, nullptr);
    Events events;
    api->SetUserData(parser, &events);
    api->SetElementHandler(parser, on_start, on_end);
    api->SetCharacterDataHandler(parser, on_text);
    // The null is this handler's own data argument, separate from the user data set above.
    api->SetUnknownEncodingHandler(parser, api->DefaultUnknownEncodingHandler, nullptr);
    EXPECT_TRUE(api->SetReparseDeferralEnabled(parser, XML_FALSE));
    EXPECT_TRUE(api->SetAllocTrackerActivationThreshold(parser, 1 << 20));
    // A factor below 1.0 is refused, while 50.0 is accepted.
    EXPECT_FALSE(api->SetAllocTrackerMaximumAmplification(parser, 0.5f));
    EXPECT_TRUE(api->SetAllocTrackerMaximumAmplification(parser, 50.0f));
    // KOI8-R is not one of expat's own encodings: the module's callback
    // takes it from the codec registry.
    const char doc[] = "<?xml version='1.0' encoding='koi8-r'?><doc>\xcd\xc9\xd2</doc>";
    // The final 1 marks the end of the document, which comes in a single piece.
    ASSERT_EQ(api->Parse(parser, doc, (int)strlen(doc), 1), XML_STATUS_OK)
        << api->ErrorString(api->GetErrorCode(parser)) << " " << talvo_test::TakeError();
    EXPECT_EQ(events.names, std::vector<std::string>{"doc"});
    // Three bytes of KOI8-R became three Cyrillic letters of two bytes each.
    EXPECT_EQ(events.text, "\xd0\xbc\xd0\xb8\xd1\x80");  // U+043C U+0438 U+0440 in UTF-8
    // The parser has already seen its final piece, so even empty input is an error now.
    EXPECT_EQ(api->Parse(parser, "", 0, 1), XML_STATUS_ERROR);
    EXPECT_EQ(api->GetErrorCode(parser), XML_ERROR_FINISHED);
    EXPECT_EQ(api->GetErrorLineNumber(parser), 1u);
    api->ParserFree(parser);
    EXPECT_FALSE(TalErr_Occurred());
}

}  // namespace
