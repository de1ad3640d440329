// Text from outside made safe for a terminal: which characters stay, which become '?', where a
// one-line text is cut.
#include <gtest/gtest.h>

#include <string>

#include "Printable.h"

namespace {

// Runs _printable_in_place on a copy, so each row's text stays as written, and returns the result.
// With keep as nullptr, no control character is kept.
std::string sInPlace(std::string text, const char* keep)
{
    // The function rewrites the bytes in place and returns the new length, which can be shorter.
    // For example, "x\xc2\x9b31m" is 6 bytes and becomes "x?31m", 5 bytes, so resize drops the
    // leftover tail.
    text.resize(_printable_in_place(&text[0], text.size(), keep));
    return text;
}

}  // namespace

TEST(Printable, ControlsAndMalformedBytesBecomeQuestionMarks)
{
    struct Row {
        const char* what;
        std::string text;
        // Lists the control characters that may stay. Any control not listed, such as '\r' when
        // keep is "\n\t", is still replaced.
        const char* keep;
        std::string shown;
    };
    const std::vector<Row> rows = {
        {"plain text", "Build 1300 (1.3.0)", nullptr, "Build 1300 (1.3.0)"},
        {"escape sequence", "\x1b[2J\x1b]0;t\x07", nullptr, "?[2J?]0;t?"},
        {"DEL", std::string("a\x7f") + "b", nullptr, "a?b"},
        {"NUL inside", std::string("a\0b", 3), nullptr, "a?b"},
        {"C1 CSI as a character", std::string("x\xc2\x9b") + "31m", nullptr, "x?31m"},
        {"C1 first and last", "\xc2\x80\xc2\x9f", nullptr, "??"},
        {"no-break space is no control", "a\xc2\xa0!", nullptr, "a\xc2\xa0!"},
        {"C1 CSI as a byte", std::string("x\x9b") + "31m", nullptr, "x?31m"},
        {"lone continuation byte", "\x80", nullptr, "?"},
        {"overlong slash", "\xc0\xaf", nullptr, "??"},
        {"overlong in three bytes", "\xe0\x80\xaf", nullptr, "???"},
        {"surrogate", "\xed\xa0\x80", nullptr, "???"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", nullptr, "????"},
        {"no lead byte of any length", "\xf5\xff", nullptr, "??"},
        {"character cut short", "\xe2\x82", nullptr, "??"},
        {"character cut short before ASCII", "\xe2\x82Z", nullptr, "??Z"},
        {"characters of 2, 3 and 4 bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x8c\xf4\x8f\xbf\xbf",
         nullptr, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x8c\xf4\x8f\xbf\xbf"},
        {"line breaks kept when asked", "a\nb\tc\rd", "\n\t", "a\nb\tc?d"},
        {"line breaks replaced otherwise", "a\nb\tc", nullptr, "a?b?c"},
        {"NUL never kept", std::string("a\0b", 3), "\n", "a?b"},
        // U+200E, U+200F, U+202A, U+202E, U+2066, U+2069: a right-to-left override would show
        // the rest of the line reversed.
        {"bidirectional format controls",
         "\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xaa\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa9", nullptr,
         "??????"},
        {"a build name reversed", "13\u202e00", nullptr, "13?00"},
        // U+200D, U+202F, U+2065, U+206A: next to them, and no format control of that kind.
        {"their neighbours stay", "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", nullptr,
         "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
    };
    for (const Row& r : rows) {
        // Labels any failure with the row's name, since every row runs through the same EXPECT_EQ.
        SCOPED_TRACE(r.what);
        EXPECT_EQ(sInPlace(r.text, r.keep), r.shown);
    }
}

TEST(Printable, OneLineCutBetweenCharacters)
{
    struct Row {
        const char* what;
        const char* text;
        // A byte count for the text before the marker. "ab\xc3\xa9" with limit 3 keeps only "ab",
        // because the two bytes of é would end at byte 4.
        size_t limit;
        const char* marker;
        std::string shown;
    };
    // One mebibyte of 'x' must still come back as 100 bytes plus the marker.
    const std::string huge(1 << 20, 'x');
    const std::vector<Row> rows = {
        {"fits", "abc", 4, "...", "abc"},
        {"cut and marked", "abcdef", 4, "...", "abcd..."},
        {"cut without a marker", "abcdef", 4, "", "abcd"},
        {"a character is not split", "ab\xc3\xa9", 3, "...", "ab..."},
        {"a character that fits", "ab\xc3\xa9", 4, "...", "ab\xc3\xa9"},
        {"controls replaced before the cut", "\xc2\x9b\xc2\x9b\xc2\x9b", 2, "...", "??..."},
        {"a line break ends no line", "ok\nmore", 100, "...", "ok?more"},
        {"a megabyte", huge.c_str(), 100, "...", std::string(100, 'x') + "..."},
        {"no text", nullptr, 100, "...", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // No keep set is passed here, so a newline becomes '?'. The marker is appended only when
        // the text was cut, and a null text gives an empty string.
        EXPECT_EQ(_printable(r.text, r.limit, r.marker), r.shown);
    }
}
