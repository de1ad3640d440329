#include "aError.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

static const char* const ERROR_TEXT[] = {
    "aErrNone", "aErrMemory", "aErrParam", "aErrNotFound", "aErrFileNameLength",
    "aErrBusy", "aErrIO", "aErrMode", "aErrWrite", "aErrRead",
    "aErrEOF", "aErrNotReady", "aErrPermission", "aErrRange", "aErrSize",
    "aErrOverrun", "aErrParse", "aErrConfiguration", "aErrTimeout", "aErrInitialization",
    "aErrVersion", "aErrUnimplemented", "aErrDuplicate", "aErrCancel", "aErrPacket",
    "aErrConnection", "aErrIndexRange", "aErrShortCommand", "aErrInvalidEntity", "aErrInvalidOption",
    "aErrResource", "aErrMedia", "aErrAsyncReturn", "aErrStreamStale", "aErrUnknown",
};

static const char* const ERROR_DESCRIPTION[] = {
    "Success, no error", "Memory allocation", "Invalid parameter", "Not found", "File name too long",
    "Resource busy", "Input/Output error", "Invalid Mode", "Write error", "Read error",
    "End of file", "Not ready, no bytes available", "Insufficient permissions", "Value out of range",
    "Invalid Size", "Buffer/queue overrun", "Parse error", "Configuration error", "Timeout occurred",
    "Initialization error", "Invalid version", "Functionality unimplemented", "Duplicate request",
    "Cancellation occurred, or did not complete", "Packet byte invalid", "Connection error",
    "Index out of range", "Quillcore command to short", "Invalid entity error", "Invalid option code",
    "Resource unavailable", "Media error", "Asynchronous return error", "Stream value is stale",
    "Unknown error",
};

static_assert(sizeof(ERROR_TEXT) / sizeof(ERROR_TEXT[0]) == aErrLast + 1, "one name per code");
static_assert(sizeof(ERROR_DESCRIPTION) / sizeof(ERROR_DESCRIPTION[0]) == aErrLast + 1,
              "one description per code");

// Codes are taken as unsigned so negative ones fall outside the table too.
const char* aError_GetErrorText(aErr code)
{
    unsigned int c = static_cast<unsigned int>(code);
    return c > aErrLast ? ERROR_TEXT[aErrUnknown] : ERROR_TEXT[c];
}

const char* aError_GetErrorDescription(aErr code)
{
    unsigned int c = static_cast<unsigned int>(code);
    return c > aErrLast ? ERROR_DESCRIPTION[aErrUnknown] : ERROR_DESCRIPTION[c];
}

void aReason_Clear(aReason* reason)
{
    if (!reason)
        return;
    reason->code = aErrNone;
    reason->text[0] = '\0';
}

// A cut may not leave half a UTF-8 character at the end: the text goes to a terminal.
static void sCutAtCharacter(char* text)
{
    size_t n = strlen(text);
    if (n < aREASON_TEXT - 1)
        return;
    size_t start = n;
    while (start > 0 && ((unsigned char)text[start - 1] & 0xC0) == 0x80)
        start--;
    if (start == 0)
        return;
    unsigned char lead = (unsigned char)text[start - 1];
    size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (n - (start - 1) < need)
        text[start - 1] = '\0';
}

aErr aReason_Set(aReason* reason, aErr code, const char* format, ...)
{
    if (!reason)
        return code;
    reason->code = code;
    reason->text[0] = '\0';
    if (!format)
        return code;
    va_list args;
    va_start(args, format);
    vsnprintf(reason->text, sizeof reason->text, format, args);
    va_end(args);
    sCutAtCharacter(reason->text);
    return code;
}

// Whether byte is the second, third or fourth byte of a UTF-8 character.
static bool sContinues(char byte)
{
    return ((unsigned char)byte & 0xC0) == 0x80;
}

aErr aReason_SetErrno(aReason* reason, aErr code, const char* what, int error)
{
    char text[128];
    const char* said = strerror_r(error, text, sizeof text);
    if (!what || !*what)
        return aReason_Set(reason, code, "%s", said);
    // A path too long for the buffer loses its middle, not the system's text: its start and
    // its end (the file itself) say where, the text says what went wrong.
    static const char sGAP[] = "...";
    const size_t length = strlen(what);
    const size_t fits = aREASON_TEXT - 1 - strlen(": ") - strlen(said);
    if (length <= fits || fits < 64)
        return aReason_Set(reason, code, "%s: %s", what, said);
    const size_t room = fits - (sizeof sGAP - 1);
    // A third of the room for the start, the rest for the end, each cut between characters.
    size_t head = room / 3;
    while (head > 0 && sContinues(what[head]))
        head--;
    size_t tail = length - (room - room / 3);
    while (sContinues(what[tail]))
        tail++;
    return aReason_Set(reason, code, "%.*s%s%s: %s", (int)head, what, sGAP, what + tail, said);
}
