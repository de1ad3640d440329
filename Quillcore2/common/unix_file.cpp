// A checked file handle over stdio.
#include "aFile.h"

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// Stamped into each handle by sWrap and zeroed by aFile_Close, so aVALIDFILE turns away NULL and
// handles that were closed through this code.
#define aFILE_CHECK 0xFEEDu
#define aVALIDFILE(f) ((f) != NULL && (f)->check == aFILE_CHECK)

namespace {
// kOpNone, set after opening and after every seek, means the next read or write needs no
// repositioning.
enum LastOp { kOpNone, kOpRead, kOpWrite };
}

struct aFile {
    FILE* fp;
    int mode;
    u32 check;
    // An update stream must be positioned between a write and a read (and back), so the
    // append mode remembers which came last.
    int lastOp;
};

// Scanning at most one byte past the limit keeps unterminated long input bounded: a path of
// exactly aFILE_MAXPATH characters fits, one more does not.
static bool sPathFits(const char* path)
{
    return strnlen(path, aFILE_MAXPATH + 1) <= aFILE_MAXPATH;
}

// The append mode is neither read nor write, so it passes both checks.
static bool sCanRead(const aFile* f) { return f->mode != aFILE_MODE_WRITE; }
static bool sCanWrite(const aFile* f) { return f->mode != aFILE_MODE_READ; }

// A zero seek from the current position meets C's rule for update streams between output and
// input. It runs only when the direction changes, so a run of reads or of writes keeps its buffer:
// write then read seeks, read then read does not.
static void sSwitchTo(aFile* f, int op)
{
    if (f->lastOp != kOpNone && f->lastOp != op)
        fseeko(f->fp, 0, SEEK_CUR);
    f->lastOp = op;
}

// stdio's mode for an aFile mode; NULL for none.
static const char* sStdioMode(int mode)
{
    switch (mode) {
    case aFILE_MODE_READ: return "rb";
    case aFILE_MODE_WRITE: return "wb";
    // Appending opens for update too, so an append handle can read back; writes still land at the
    // end whatever the position.
    case aFILE_MODE_APPEND: return "ab+";
    default: return NULL;
    }
}

// The handle over fp, opened in mode; NULL (fp closed) when it cannot be made.
static aFile* sWrap(FILE* fp, int mode)
{
    aFile* f = (aFile*)calloc(1, sizeof(aFile));
    // The append handle starts at the end, so its position right after opening is the file size.
    // On any failure fp is closed, so the caller never owns it.
    if (!f || (mode == aFILE_MODE_APPEND && fseeko(fp, 0, SEEK_END) != 0)) {
        fclose(fp);
        free(f);
        return NULL;
    }
    f->fp = fp;
    f->mode = mode;
    f->check = aFILE_CHECK;
    f->lastOp = kOpNone;
    return f;
}

aFile* aFile_Open(const char* path, int mode)
{
    if (!path || !path[0] || !sPathFits(path))
        return NULL;
    const char* how = sStdioMode(mode);
    if (!how)
        return NULL;
    FILE* fp = fopen(path, how);
    return fp ? sWrap(fp, mode) : NULL;
}

aFile* aFile_FromDescriptor(int fd, int mode)
{
    const char* how = sStdioMode(mode);
    // The descriptor is given up on every path: wrapped, or closed when it cannot be.
    FILE* fp = fd >= 0 && how ? fdopen(fd, how) : NULL;
    if (fp)
        return sWrap(fp, mode);
    if (fd >= 0)
        close(fd);
    return NULL;
}

aErr aFile_Close(aFile** file)
{
    if (!file)
        return aErrParam;
    aFile* f = *file;
    *file = NULL;
    // The caller's pointer is cleared before the check, so it is NULL even when aErrParam comes
    // back.
    if (!aVALIDFILE(f))
        return aErrParam;
    // Buffered data reaches the file only here, so a failed close is lost data.
    aErr result = fclose(f->fp) == 0 ? aErrNone : aErrIO;
    f->check = 0;
    f->fp = NULL;
    free(f);
    return result;
}

aErr aFile_Read(aFile* file, void* buffer, size_t n, u64* count)
{
    if (count)
        *count = 0;
    if (!aVALIDFILE(file))
        return aErrParam;
    if (!sCanRead(file))
        return aErrMode;
    if (!buffer)
        return aErrParam;
    sSwitchTo(file, kOpRead);
    size_t got = fread(buffer, 1, n, file->fp);
    if (count)
        *count = got;
    // A short read succeeds with *count below n; zero bytes for a nonzero request is aErrEOF, and
    // n == 0 is aErrNone.
    if (n > 0 && got == 0)
        return aErrEOF;
    return aErrNone;
}

aErr aFile_Write(aFile* file, const void* data, size_t n, u64* count)
{
    if (count)
        *count = 0;
    if (!aVALIDFILE(file))
        return aErrParam;
    if (!sCanWrite(file))
        return aErrMode;
    if (!data)
        return aErrParam;
    sSwitchTo(file, kOpWrite);
    size_t put = fwrite(data, 1, n, file->fp);
    if (count)
        *count = put;
    // A short write is aErrIO, with *count telling how many bytes went.
    return put < n ? aErrIO : aErrNone;
}

// The file's size, counting what still waits in the stream's buffer; the position stays.
static aErr sSize(aFile* file, off_t* size)
{
    // Seeking to the end pushes out buffered writes first, so end includes them; the saved offset
    // is restored afterwards.
    off_t here = ftello(file->fp);
    if (here < 0)
        return aErrIO;
    if (fseeko(file->fp, 0, SEEK_END) != 0)
        return aErrIO;
    off_t end = ftello(file->fp);
    if (fseeko(file->fp, here, SEEK_SET) != 0 || end < 0)
        return aErrIO;
    *size = end;
    return aErrNone;
}

aErr aFile_Seek(aFile* file, s64 offset, int origin)
{
    if (!aVALIDFILE(file))
        return aErrParam;
    off_t size = 0;
    if (sSize(file, &size) != aErrNone)
        return aErrIO;
    s64 base = 0;
    if (origin == 1) {
        off_t here = ftello(file->fp);
        if (here < 0)
            return aErrIO;
        base = here;
    } else if (origin == 2) {
        base = size;
    }
    s64 target;
    // Any origin other than 1 or 2 counts from the start. With size 100, origin 2 and offset -10
    // give 90; offset 1 gives 101, past the end, so aErrRange.
    if (__builtin_add_overflow(base, offset, &target) || target < 0 || target > (s64)size)
        return aErrRange;
    if (fseeko(file->fp, (off_t)target, SEEK_SET) != 0)
        return aErrIO;
    // The seek counts as the repositioning, so either direction may follow.
    file->lastOp = kOpNone;
    return aErrNone;
}

aErr aFile_GetSize(aFile* file, u64* size)
{
    if (!aVALIDFILE(file))
        return aErrParam;
    if (!size)
        return aErrParam;
    off_t end = 0;
    if (sSize(file, &end) != aErrNone) {
        *size = 0;
        return aErrIO;
    }
    *size = (u64)end;
    return aErrNone;
}

aErr aFile_ReadLine(aFile* file, char* buffer, size_t size, u64* length)
{
    if (length)
        *length = 0;
    if (buffer && size > 0)
        buffer[0] = '\0';
    if (!aVALIDFILE(file))
        return aErrParam;
    if (file->mode == aFILE_MODE_WRITE)
        return aErrMode;
    // Below two bytes no character fits and a reader would loop for ever.
    if (!buffer || size < 2)
        return aErrParam;
    // fgets takes an int size, so very large buffers are clamped.
    int limit = size > (size_t)INT_MAX ? INT_MAX : (int)size;
    sSwitchTo(file, kOpRead);
    if (!fgets(buffer, limit, file->fp)) {
        buffer[0] = '\0';
        return feof(file->fp) ? aErrEOF : aErrIO;
    }
    size_t got = strlen(buffer);
    if (length)
        *length = got;
    // With size 8 and the line "abcdefghij\n", fgets yields "abcdefg" (7 = limit - 1, no newline).
    // 'h' is peeked and pushed back, giving aErrOverrun, and the next call returns "hij\n". If the
    // file ends right after "abcdefg", the result is aErrNone.
    if (got + 1 == (size_t)limit && buffer[got - 1] != '\n') {
        // A full buffer without newline is a cut line, unless the file ends right here.
        int next = getc(file->fp);
        if (next == EOF)
            return feof(file->fp) ? aErrNone : aErrIO;
        ungetc(next, file->fp);
        return aErrOverrun;
    }
    return aErrNone;
}

aErr aFile_Printf(aFile* file, const char* format, ...)
{
    if (!aVALIDFILE(file))
        return aErrParam;
    if (!sCanWrite(file))
        return aErrMode;
    if (!format)
        return aErrParam;
    sSwitchTo(file, kOpWrite);
    va_list args;
    va_start(args, format);
    int written = vfprintf(file->fp, format, args);
    va_end(args);
    return written < 0 ? aErrIO : aErrNone;
}

aErr aFile_SetUnbuffered(aFile* file)
{
    if (!aVALIDFILE(file))
        return aErrParam;
    if (!sCanWrite(file))
        return aErrMode;
    // C expects setvbuf before any other operation on the stream, so call this right after
    // opening. A refusal is reported as aErrMode.
    return setvbuf(file->fp, NULL, _IONBF, 0) == 0 ? aErrNone : aErrMode;
}

bool aFile_Exists(const char* path)
{
    if (!path || !sPathFits(path))
        return false;
    struct stat st;
    // A directory counts as absent; stat follows symbolic links.
    return stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

aErr aFile_Delete(const char* path)
{
    if (!path)
        return aErrParam;
    if (!sPathFits(path))
        return aErrFileNameLength;
    if (unlink(path) == 0)
        return aErrNone;
    switch (errno) {
    case ENOENT: return aErrNotFound;
    case EACCES:
    case EPERM: return aErrPermission;
    default: return aErrIO;
    }
}

aErr aFile_GetPosition(aFile* file, s64* position)
{
    if (!aVALIDFILE(file))
        return aErrParam;
    if (!position)
        return aErrParam;
    // For an append handle this is where a read would start; writes still go to the end.
    off_t here = ftello(file->fp);
    if (here < 0)
        return aErrIO;
    *position = here;
    return aErrNone;
}
