// Text from outside the tool (an update server's replies, a device's or a BIRD file's fields,
// names found in the store) made safe for a terminal before it is shown.
#ifndef _Printable_H_
#define _Printable_H_

#include <cstddef>
#include <string>

// Replaces, in place, each control character (C0, DEL, and C1: U+0080 to U+009F, among them
// the terminal's CSI) and each bidirectional format control (U+200E, U+200F, U+202A to
// U+202E, U+2066 to U+2069) with '?', and each byte that is not part of a well-formed UTF-8
// character with '?' too; other characters, and the control characters in keep (null: none),
// stay. length bytes of text, NULs included; returns the length after (never more).
size_t _printable_in_place(char* text, size_t length, const char* keep);

// text (up to its first NUL) as one line a terminal can show, as _printable_in_place makes it
// with nothing kept; cut between characters to at most limit bytes, marker added after a cut.
std::string _printable(const char* text, size_t limit, const char* marker = "...");

#endif
