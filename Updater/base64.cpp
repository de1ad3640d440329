/*
 * Converts between bytes and base64 text in the standard alphabet with '=' padding, both ways in
 * groups of 3 bytes and 4 characters packed into a 24-bit value. Decoding first runs base64_check,
 * which builds the reverse table from encoding_table and measures the padding with _padding, then
 * builds the same table again to decode. Both results are malloc'd with a trailing 0 byte, and
 * their length is given through outLength.
 */
#include "base64.h"

#include <cstdlib>
#include <cstring>

static char const encoding_table[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Number of '=' characters an encoding ends with, indexed by input length modulo 3: a 4-byte input
// leaves one byte over and gets two.
static int const mod_table[] = {0, 2, 1};

// Every entry is set: characters outside the alphabet map to 0xFF, so input can never make the
// decoder read an unset value.
static void _build_decoding_table(unsigned char table[256])
{
    memset(table, 0xFF, 256);
    for (unsigned char i = 0; i < 64; i++)
        table[(unsigned char)encoding_table[i]] = i;
}

// The padding characters at the end of a text of a length that is a multiple of 4.
static unsigned long _padding(char const* text, unsigned long length)
{
    unsigned long pad = 0;
    if (length > 0 && text[length - 1] == '=') {
        pad++;
        if (text[length - 2] == '=')
            pad++;
    }
    return pad;
}

bool base64_check(char const* text, unsigned long length, unsigned long* at)
{
    unsigned long bad = length;
    // Length 0 passes even with a null text; any other length must be a multiple of 4 with text
    // set, or bad stays length for *at.
    if (length % 4 == 0 && (length == 0 || text)) {
        unsigned char table[256];
        _build_decoding_table(table);
        const unsigned long pad = _padding(text, length);
        bad = 0;
        // '=' maps to 0xFF, so the scan stops at any padding before the end: for "AB=C" pad is 0
        // and bad stops at 2.
        while (bad < length - pad && table[(unsigned char)text[bad]] != 0xFF)
            bad++;
        if (bad == length - pad)
            return true;
    }
    if (at)
        *at = bad;
    return false;
}

unsigned char* base64_decode(char const* text, unsigned long length, unsigned long* outLength)
{
    // Validate before allocating: a corrupt download is refused rather than half decoded.
    if (!base64_check(text, length, nullptr))
        return nullptr;
    unsigned char table[256];
    _build_decoding_table(table);
    // Each 4 characters give 3 bytes, less one per '=': "TWE=" gives 4 / 4 * 3 - 1 = 2.
    unsigned long decodedLength = length / 4 * 3 - _padding(text, length);

    unsigned char* out = (unsigned char*)malloc(decodedLength + 1);
    if (!out)
        return nullptr;
    out[decodedLength] = 0;

    unsigned long j = 0;
    for (unsigned long i = 0; i < length; i += 4) {
        unsigned long v = 0;
        for (int k = 0; k < 4; k++) {
            char c = text[i + k];
            // '=' adds six zero bits, so a padded group still fills 24 bits, and the j checks
            // below keep its padding bytes out.
            v = (v << 6) | (c == '=' ? 0 : table[(unsigned char)c]);
        }
        if (j < decodedLength)
            out[j++] = (unsigned char)(v >> 16);
        if (j < decodedLength)
            out[j++] = (unsigned char)(v >> 8);
        if (j < decodedLength)
            out[j++] = (unsigned char)v;
    }
    if (outLength)
        *outLength = decodedLength;
    return out;
}

char* base64_encode(char const* bytes, unsigned long length, unsigned long* outLength)
{
    if (length > 0 && !bytes)
        return nullptr;
    unsigned long encodedLength = 4 * ((length + 2) / 3);
    char* out = (char*)malloc(encodedLength + 1);
    if (!out)
        return nullptr;
    out[encodedLength] = 0;

    unsigned char const* in = (unsigned char const*)bytes;
    unsigned long j = 0;
    for (unsigned long i = 0; i < length; i += 3) {
        unsigned long a = in[i];
        // Missing bytes of the last group count as zero; the characters they yield are overwritten
        // by '=' afterwards.
        unsigned long b = i + 1 < length ? in[i + 1] : 0;
        unsigned long c = i + 2 < length ? in[i + 2] : 0;
        unsigned long v = (a << 16) | (b << 8) | c;
        out[j++] = encoding_table[(v >> 18) & 0x3F];
        out[j++] = encoding_table[(v >> 12) & 0x3F];
        out[j++] = encoding_table[(v >> 6) & 0x3F];
        out[j++] = encoding_table[v & 0x3F];
    }
    for (int k = 0; k < mod_table[length % 3]; k++)
        out[encodedLength - 1 - k] = '=';
    if (outLength)
        *outLength = encodedLength;
    return out;
}
