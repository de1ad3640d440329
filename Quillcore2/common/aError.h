// Result codes of every library operation; 0 means success.
#ifndef _aError_H_
#define _aError_H_

typedef enum {
    aErrNone = 0,
    aErrMemory = 1,
    aErrParam = 2,
    aErrNotFound = 3,
    aErrFileNameLength = 4,
    aErrBusy = 5,
    aErrIO = 6,
    aErrMode = 7,
    aErrWrite = 8,
    aErrRead = 9,
    aErrEOF = 10,
    aErrNotReady = 11,
    aErrPermission = 12,
    aErrRange = 13,
    aErrSize = 14,
    aErrOverrun = 15,
    aErrParse = 16,
    aErrConfiguration = 17,
    aErrTimeout = 18,
    aErrInitialization = 19,
    aErrVersion = 20,
    aErrUnimplemented = 21,
    aErrDuplicate = 22,
    aErrCancel = 23,
    aErrPacket = 24,
    aErrConnection = 25,
    aErrIndexRange = 26,
    aErrShortCommand = 27,
    aErrInvalidEntity = 28,
    aErrInvalidOption = 29,
    aErrResource = 30,
    aErrMedia = 31,
    aErrAsyncReturn = 32,
    aErrStreamStale = 33,
    aErrUnknown = 34
} aErrEnum;

typedef int aErr;

#define aErrLast aErrUnknown

// The code's name ("aErrNone" ...); "aErrUnknown" for any code above 34, negative ones included.
const char* aError_GetErrorText(aErr code);
// The code's one-line description; "Unknown error" above 34.
const char* aError_GetErrorDescription(aErr code);

// Why an operation failed: the code of the layer that failed and, where that layer or what it
// called said more (the system, libusb, hidapi, libcurl, a file's own check), those words.
// The layer that failed fills it; its caller prints the text under its own error line. A
// fixed buffer, so that it crosses the library's C interface and costs no allocation.
#define aREASON_TEXT 256
typedef struct aReason {
    aErr code;
    char text[aREASON_TEXT];  // NUL-terminated; empty when nothing more was said
} aReason;

// Code aErrNone, empty text. A NULL reason is ignored.
void aReason_Clear(aReason* reason);
// Sets the code and the printf-formatted text, cut to fit at a UTF-8 character boundary;
// returns code. A NULL reason or format leaves nothing but the returned code (and, for a NULL
// format, an empty text).
aErr aReason_Set(aReason* reason, aErr code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Sets the code and "what: <the system's text for error>" (strerror); returns code. A what
// too long for the text (a long path) loses its middle to "...", never the system's text.
aErr aReason_SetErrno(aReason* reason, aErr code, const char* what, int error);

#endif
