#include "CLI_Display.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

static const char* const _spinner_frames[8] = {
    ".", "..", "...", "....", ".....", "....", "...", "..",
};

static const char _progress_bar[] =
    "=====================================================================";
static const int _progress_width = sizeof _progress_bar - 1;  // 69

// The bar and spinner redraw one line with carriage returns: in a file or pipe that would only
// be noise, so they draw on a terminal only.
static bool sOnTerminal()
{
    int fd = fileno(stdout);
    return fd >= 0 && isatty(fd);
}

// The full bar's line is at most 82 columns (13 more than the bar) and its clearing line 88.
static const int _full_columns = 88;
static const int _frame_beyond_bar = 13;

// The columns a redrawn line may take. A line that wraps leaves its first part behind, as the
// carriage return only goes back to the start of the last part; some terminals wrap a line
// that reaches the last column, so that one stays free. A terminal of 88 columns or more, or
// one that does not tell its width, gets the full frame.
static int sLineColumns()
{
    winsize size;
    if (ioctl(fileno(stdout), TIOCGWINSZ, &size) != 0 || size.ws_col == 0 ||
        size.ws_col >= _full_columns)
        return _full_columns;
    return size.ws_col - 1;
}

static void sClearLine()
{
    fprintf(stdout, "\r%*s\r", sLineColumns(), " ");
}

CLI_Display::CLI_Display()
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
}

void CLI_Display::display_progress(bool started)
{
    if (!sOnTerminal())
        return;
    if (!started)
        sClearLine();
}

void CLI_Display::update_progress(double fraction, char const* label)
{
    if (!sOnTerminal())
        return;
    // Out-of-range or NaN fractions would make the integer conversions undefined and the
    // bar overflow its field: draw them as the nearest end instead.
    if (!(fraction >= 0.0))
        fraction = 0.0;
    else if (fraction > 1.0)
        fraction = 1.0;
    int barColumns = sLineColumns() - _frame_beyond_bar;
    if (barColumns > _progress_width)
        barColumns = _progress_width;
    // The label takes its length and 4 columns from the bar; a bar keeps at least one column.
    size_t used = label ? strlen(label) + 4 : 0;
    int width = barColumns > 0 && used < (size_t)barColumns ? barColumns - (int)used : 1;
    int n = (int)(width * fraction);
    int percent = (int)(fraction * 100);
    // At fraction 1.0 the pad is -1, which printf takes as a left-justified one-column field:
    // the line then ends in one blank after the ">".
    if (label)
        fprintf(stdout, "\r (%s) [%.*s>%*s] (%3d%% ) ", label, n, _progress_bar, width - n - 1, "",
                percent);
    else
        fprintf(stdout, "\r[%.*s>%*s] (%3d%% ) ", n, _progress_bar, width - n - 1, "", percent);
}

void CLI_Display::update_spinner(bool active, char const* label)
{
    // Shared by every display and every sequence: a new wait goes on from the next frame.
    static unsigned char count = 0;
    if (!sOnTerminal())
        return;
    if (!active) {
        sClearLine();
        return;
    }
    // The blanks behind the frame wipe a longer earlier frame.
    if (label)
        fprintf(stdout, "\r (%s) %s      \r", label, _spinner_frames[count]);
    else
        fprintf(stdout, "\r %s      \r", _spinner_frames[count]);
    count = (count + 1) & 7;
}

void CLI_Display::info_message(char const* text)
{
    fprintf(stdout, "%s\n", text);
}

void CLI_Display::error_message(char const* text)
{
    fprintf(stderr, "%s\n", text);
}
