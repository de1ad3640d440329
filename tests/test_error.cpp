#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <string>

#include "aError.h"

TEST(ErrorText, NamesAndDescriptionsByCode)
{
    struct Row { aErr code; const char* name; const char* description; };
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
    aReason_Clear(&reason);
    EXPECT_EQ(reason.code, aErrNone);
    EXPECT_STREQ(reason.text, "");

    EXPECT_EQ(aReason_Set(&reason, aErrNotFound, "no %s under %08X", "device", 0x40F5849Au),
              aErrNotFound);
    EXPECT_EQ(reason.code, aErrNotFound);
    EXPECT_STREQ(reason.text, "no device under 40F5849A");

    EXPECT_EQ(aReason_Set(nullptr, aErrTimeout, "x"), aErrTimeout);
    EXPECT_EQ(aReason_Set(&reason, aErrRead, nullptr), aErrRead);
    EXPECT_STREQ(reason.text, "");

    EXPECT_EQ(aReason_SetErrno(&reason, aErrPermission, "/dev/ttyNONE", ENOENT), aErrPermission);
    EXPECT_STREQ(reason.text, "/dev/ttyNONE: No such file or directory");
    aReason_SetErrno(&reason, aErrIO, nullptr, EACCES);
    EXPECT_STREQ(reason.text, "Permission denied");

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
        for (int i = 0; i < 4; i++)
            text += r.character;
        aReason_Set(&reason, aErrSize, "%s", text.c_str());
        EXPECT_EQ(strlen(reason.text), r.kept) << r.asciiBefore << " " << r.character;
        EXPECT_EQ(std::string(reason.text), text.substr(0, r.kept));
    }
}
