/*
 * Checks the error-code text tables and the aReason helpers. Names and descriptions are looked up
 * by code, and any code outside the table falls back to the unknown entry. aReason_Set and
 * aReason_SetErrno fill a reason's code and text, cope with a null reason or format, and cut text
 * to aREASON_TEXT without splitting a UTF-8 character.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <string>

#include "aError.h"

TEST(ErrorText, NamesAndDescriptionsByCode)
{
    struct Row { aErr code; const char* name; const char* description; };
    // Codes 35, -1 and 1000 lie outside the table and must give the same texts as code 34.
    const Row rows[] = {
        {0, "aErrNone", "Success, no error"},
        {2, "aErrParam", "Invalid parameter"},
        {3, "aErrNotFound", "Not found"},
        {11, "aErrNotReady", "Not ready, no bytes available"},
        {18, "aErrTimeout", "Timeout occurred"},
        {25, "aErrConnection", "Connection error"},
        {27, "aErrShortCommand", "Quillcore command to short"},
        {33, "aErrStreamStale", "Stream value is stale"},
        {34, "aErrUnknown", "Unknown error"},
        {35, "aErrUnknown", "Unknown error"},
        {-1, "aErrUnknown", "Unknown error"},
        {1000, "aErrUnknown", "Unknown error"},
    };
    for (const Row& r : rows) {
        EXPECT_STREQ(aError_GetErrorText(r.code), r.name) << r.code;
        EXPECT_STREQ(aError_GetErrorDescription(r.code), r.description) << r.code;
    }
}

TEST(Reason, SetKeepsCodeAndTextCutToFit)
{
    aReason reason;
    aReason_Set(&reason, aErrIO, "before");
    // Clear must reset both fields after a Set, not just on a fresh reason.
    aReason_Clear(&reason);
    EXPECT_EQ(reason.code, aErrNone);
    EXPECT_STREQ(reason.text, "");

    EXPECT_EQ(aReason_Set(&reason, aErrNotFound, "no %s under %08X", "device", 0x40F5849Au),
              aErrNotFound);
    EXPECT_EQ(reason.code, aErrNotFound);
    EXPECT_STREQ(reason.text, "no device under 40F5849A");

    // Even with no reason to fill, the code comes back unchanged.
    EXPECT_EQ(aReason_Set(nullptr, aErrTimeout, "x"), aErrTimeout);
    // A null format leaves the text empty rather than unchanged.
    EXPECT_EQ(aReason_Set(&reason, aErrRead, nullptr), aErrRead);
    EXPECT_STREQ(reason.text, "");

    // The text is the path, ": ", then strerror of the given errno.
    EXPECT_EQ(aReason_SetErrno(&reason, aErrPermission, "/dev/ttyNONE", ENOENT), aErrPermission);
    EXPECT_STREQ(reason.text, "/dev/ttyNONE: No such file or directory");
    // With no path the text is the system's message alone.
    aReason_SetErrno(&reason, aErrIO, nullptr, EACCES);
    EXPECT_STREQ(reason.text, "Permission denied");

    // A path too long for the text keeps its start, its end and the system's text, and is cut
    // between characters ("\xC3\xA9" is two bytes): only its middle goes.
    for (const std::string& piece : {std::string("d"), std::string("\xC3\xA9")}) {
        std::string path = "/store";
        // Each pass adds 4 bytes ("/ddd") or 7 ("/ééé") until past 600, well beyond the buffer, so
        // the middle must go.
        while (path.size() < 600)
            path += "/" + piece + piece + piece;
        path += "/1300.bird";
        SCOPED_TRACE(piece);
        aReason_SetErrno(&reason, aErrIO, path.c_str(), ENOSPC);
        const std::string text = reason.text;
        const std::string said = std::string(": ") + strerror(ENOSPC);
        EXPECT_LE(text.size(), aREASON_TEXT - 1u);
        // Up to three bytes may be lost so the cut lands between characters.
        EXPECT_GE(text.size(), aREASON_TEXT - 4u);
        ASSERT_GE(text.size(), said.size());
        EXPECT_EQ(text.substr(text.size() - said.size()), said) << text;
        const size_t gap = text.find("...");
        ASSERT_NE(gap, std::string::npos) << text;
        EXPECT_EQ(path.substr(0, gap), text.substr(0, gap));
        // The end piece lies between the "..." and the ": strerror" tail.
        const std::string end = text.substr(gap + 3, text.size() - said.size() - gap - 3);
        EXPECT_EQ(path.substr(path.size() - end.size()), end);
        EXPECT_EQ(end.substr(end.size() - 10), "/1300.bird");
        for (const std::string& kept : {text.substr(0, gap), end})
            EXPECT_TRUE(kept.empty() || (kept[0] & 0xC0) != 0x80) << kept;
        // A byte of the form 11xxxxxx just before the gap would be a lead byte whose continuation
        // bytes were dropped.
        EXPECT_NE(text[gap - 1] & 0xC0, 0xC0) << "a character cut after its first byte";
    }

    // A long text is cut to the buffer, and never inside a UTF-8 character.
    struct Row {
        size_t asciiBefore;  // plain characters ahead of the multi-byte ones
        const char* character;
        size_t kept;          // length of the text kept
    } rows[] = {
        {aREASON_TEXT - 1, "\xC3\xA9", aREASON_TEXT - 1},  // cut after plain characters
        {aREASON_TEXT - 2, "\xC3\xA9", aREASON_TEXT - 2},  // 2 bytes, 1 fits: dropped
        {aREASON_TEXT - 3, "\xC3\xA9", aREASON_TEXT - 1},  // 2 bytes fit exactly
        {aREASON_TEXT - 3, "\xE2\x82\xAC", aREASON_TEXT - 3},  // 3 bytes, 2 fit: dropped
        {aREASON_TEXT - 4, "\xF0\x9F\x94\x8C", aREASON_TEXT - 4},  // 4 bytes, 3 fit: dropped
    };
    for (const Row& r : rows) {
        std::string text(r.asciiBefore, 'a');
        // Four copies make sure every row overruns the buffer.
        for (int i = 0; i < 4; i++)
            text += r.character;
        aReason_Set(&reason, aErrSize, "%s", text.c_str());
        // The kept length is counted in bytes, not characters.
        EXPECT_EQ(strlen(reason.text), r.kept) << r.asciiBefore << " " << r.character;
        EXPECT_EQ(std::string(reason.text), text.substr(0, r.kept));
    }
}
