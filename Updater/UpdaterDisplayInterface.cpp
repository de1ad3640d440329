#include "UpdaterDisplayInterface.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Printable.h"

void UpdaterDisplayInterface::message(Level level, char const* format, ...)
{
    if (muted)
        return;
    char text[2048];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0)
        text[0] = '\0';
    // The last defence for text from outside that reached a line unchecked (a device's, a
    // file's name): nothing in it may drive the terminal. Line breaks and tabs are the
    // lines' own.
    size_t length = _printable_in_place(text, strlen(text), "\n\t");
    text[length] = '\0';
    if (level == LEVEL_ERROR)
        error_message(text);
    else
        info_message(text);
}

void UpdaterDisplayInterface::mute_messages(bool mute) { muted = mute; }
