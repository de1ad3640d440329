// Making outside text safe for a terminal.
#include "Printable.h"

#include <cstring>

// The length of the well-formed UTF-8 character at text (at most left bytes), 0 when the
// bytes there are none (RFC 3629: no overlong forms, no surrogates, nothing past U+10FFFF).
static size_t sCharacterLength(const unsigned char* text, size_t left)
{
    unsigned char lead = text[0];
    if (lead < 0x80)
        return 1;
    size_t n;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (left < n || text[1] < low || text[1] > high)
        return 0;
    for (size_t i = 2; i < n; i++)
        if (text[i] < 0x80 || text[i] > 0xBF)
            return 0;
    return n;
}

// The bidirectional format controls: U+200E and U+200F (E2 80 8E, 8F), U+202A to U+202E
// (E2 80 AA to AE) and U+2066 to U+2069 (E2 81 A6 to A9). A right-to-left override from
// outside would show the rest of a line, the tool's own words among them, reversed.
static bool sBidiControl(const unsigned char* c)
{
    if (c[0] != 0xE2)
        return false;
    if (c[1] == 0x80)
        return c[2] == 0x8E || c[2] == 0x8F || (c[2] >= 0xAA && c[2] <= 0xAE);
    return c[1] == 0x81 && c[2] >= 0xA6 && c[2] <= 0xA9;
}

size_t _printable_in_place(char* text, size_t length, const char* keep)
{
    unsigned char* bytes = reinterpret_cast<unsigned char*>(text);
    size_t out = 0;
    for (size_t at = 0; at < length;) {
        size_t n = sCharacterLength(bytes + at, length - at);
        bool control = n == 1 && (bytes[at] < 0x20 || bytes[at] == 0x7F) &&
                       !(bytes[at] != 0 && keep && strchr(keep, bytes[at]));
        // U+0080 to U+009F: C2 80 to C2 9F.
        bool c1 = n == 2 && bytes[at] == 0xC2 && bytes[at + 1] <= 0x9F;
        bool bidi = n == 3 && sBidiControl(bytes + at);
        if (n == 0 || control || c1 || bidi) {
            bytes[out++] = '?';
            at += n == 0 ? 1 : n;
            continue;
        }
        memmove(bytes + out, bytes + at, n);
        out += n;
        at += n;
    }
    return out;
}

std::string _printable(const char* text, size_t limit, const char* marker)
{
    if (!text)
        return "";
    // No more is looked at than the limit can show: a character takes 4 bytes at most.
    const size_t taken = strnlen(text, limit + 4);
    std::string line(text, taken);
    line.resize(_printable_in_place(&line[0], line.size(), nullptr));
    if (line.size() <= limit && text[taken] == '\0')
        return line;
    // Only whole characters: the cut goes back to the start of the one it would split.
    size_t cut = line.size() < limit ? line.size() : limit;
    while (cut > 0 && cut < line.size() && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
        cut--;
    return line.substr(0, cut) + (marker ? marker : "");
}
