#include "Log.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/types.h>
#include <cwchar>

#include "Printable.h"

unsigned int Log::package_bitmask = 0;
FILE* Log::fh = nullptr;
bool Log::timestamped = false;

namespace {

// A log line holds at most this many bytes: the 2048-byte buffer of a formatted line, less
// its terminator.
const size_t sLINE_BYTES = 2047;

// One conversion of a printf format: its text from '%' to the conversion letter, the '*'
// widths and precisions that take an int argument each before the value, the length modifier.
struct Conversion {
    std::string spec;
    int stars = 0;
    std::string length;
    char letter = 0;
};

// The conversion at format (its '%'); the character after it.
const char* sParse(const char* format, Conversion& c)
{
    const char* at = format + 1;
    while (*at && strchr("-+ #0'I", *at))
        at++;
    for (int part = 0; part < 2; part++) {
        if (part == 1) {
            if (*at != '.')
                break;
            at++;
        }
        if (*at == '*') {
            c.stars++;
            at++;
        }
        while (*at >= '0' && *at <= '9')
            at++;
    }
    const char* length = at;
    while (*at && strchr("hljztLq", *at))
        at++;
    c.length.assign(length, at);
    c.letter = *at;
    if (*at)
        at++;
    c.spec.assign(format, at);
    return at;
}

// value formatted by c's text alone, with the stars' numbers before it.
template <typename T>
std::string sFormat(const Conversion& c, const int* star, T value)
{
    char piece[sLINE_BYTES + 1];
    int n;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (c.stars == 0)
        n = snprintf(piece, sizeof piece, c.spec.c_str(), value);
    else if (c.stars == 1)
        n = snprintf(piece, sizeof piece, c.spec.c_str(), star[0], value);
    else
        n = snprintf(piece, sizeof piece, c.spec.c_str(), star[0], star[1], value);
#pragma GCC diagnostic pop
    if (n < 0)
        return "";
    return std::string(piece, (size_t)n < sizeof piece ? (size_t)n : sizeof piece - 1);
}

std::string sSigned(const Conversion& c, const int* star, va_list* args)
{
    if (c.length == "l")
        return sFormat(c, star, va_arg(*args, long));
    if (c.length == "ll" || c.length == "q")
        return sFormat(c, star, va_arg(*args, long long));
    if (c.length == "j")
        return sFormat(c, star, va_arg(*args, intmax_t));
    if (c.length == "z")
        return sFormat(c, star, va_arg(*args, ssize_t));
    if (c.length == "t")
        return sFormat(c, star, va_arg(*args, ptrdiff_t));
    return sFormat(c, star, va_arg(*args, int));  // hh and h are promoted to int
}

std::string sUnsigned(const Conversion& c, const int* star, va_list* args)
{
    if (c.length == "l")
        return sFormat(c, star, va_arg(*args, unsigned long));
    if (c.length == "ll" || c.length == "q")
        return sFormat(c, star, va_arg(*args, unsigned long long));
    if (c.length == "j")
        return sFormat(c, star, va_arg(*args, uintmax_t));
    if (c.length == "z")
        return sFormat(c, star, va_arg(*args, size_t));
    if (c.length == "t")
        return sFormat(c, star, va_arg(*args, ptrdiff_t));
    return sFormat(c, star, va_arg(*args, unsigned int));
}

// The text of one conversion, its arguments taken from args; false for a conversion this
// formatter does not know, after which no argument can be trusted.
bool sConversion(const Conversion& c, va_list* args, std::string& text)
{
    int star[2] = {0, 0};
    for (int i = 0; i < c.stars; i++)
        star[i] = va_arg(*args, int);
    switch (c.letter) {
    case 'd':
    case 'i': text = sSigned(c, star, args); return true;
    case 'o':
    case 'u':
    case 'x':
    case 'X': text = sUnsigned(c, star, args); return true;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
        text = c.length == "L" ? sFormat(c, star, va_arg(*args, long double))
                               : sFormat(c, star, va_arg(*args, double));
        return true;
    case 'p': text = sFormat(c, star, va_arg(*args, void*)); return true;
    case 'c':
        text = c.length == "l" ? sFormat(c, star, va_arg(*args, wint_t))
                               : sFormat(c, star, va_arg(*args, int));
        break;
    case 's':
        text = c.length == "l" ? sFormat(c, star, va_arg(*args, const wchar_t*))
                               : sFormat(c, star, va_arg(*args, const char*));
        break;
    case '%': text = "%"; return true;
    case 'n':
        (void)va_arg(*args, void*);  // writes nothing back
        text.clear();
        return true;
    default: return false;
    }
    // Characters and strings are what comes from outside (server bodies, device replies,
    // names in the store): none of their bytes may end, overwrite or begin a line.
    text.resize(_printable_in_place(&text[0], text.size(), nullptr));
    return true;
}

}  // namespace

void Log::log(unsigned int package, char const* format, ...)
{
    if (package != 0 && (package & package_bitmask) == 0)
        return;
    if (!format)
        return;
    // Each conversion is formatted on its own, so only the format's own text keeps its line
    // ends and tabs.
    std::string line;
    va_list args;
    va_start(args, format);
    for (const char* at = format; *at && line.size() < sLINE_BYTES;) {
        const char* percent = strchr(at, '%');
        if (!percent) {
            line += at;
            break;
        }
        line.append(at, percent);
        Conversion c;
        at = sParse(percent, c);
        std::string text;
        if (!sConversion(c, &args, text))
            break;
        line += text;
    }
    va_end(args);
    if (line.size() > sLINE_BYTES)
        line.resize(sLINE_BYTES);
    // A character the cut split, or a control in the format itself, shows as '?' too.
    line.resize(_printable_in_place(&line[0], line.size(), "\n\r\t"));
    // One fwrite per text keeps lines whole when the download worker logs beside the main thread.
    if (fh)
        fwrite(line.data(), 1, line.size(), fh);
}

void Log::SetOutput(FILE* out) { fh = out; }
void Log::ActivatePackage(unsigned int bits) { package_bitmask |= bits; }
void Log::DeactivatePackage(unsigned int bits) { package_bitmask &= ~bits; }
