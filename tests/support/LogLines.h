// Test fixture: each line Log::log writes while it lives, handed to a function on the thread
// that logs it, so a test can act at the moment the code under test reaches a step.
#ifndef QCTEST_LOGLINES_H
#define QCTEST_LOGLINES_H

#include <cstdio>
#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>

#include "Log.h"

namespace qctest {

// Logs the given packages (and no other) to the function, a line at a time without its line
// end; the packages that were on before are on again at the end.
class LogLines {
public:
    LogLines(unsigned int packages, std::function<void(const std::string&)> fn)
        : onLine(std::move(fn)), saved(Log::package_bitmask)
    {
        cookie_io_functions_t io = {};
        io.write = [](void* self, const char* data, size_t n) -> ssize_t {
            static_cast<LogLines*>(self)->take(data, n);
            return ssize_t(n);
        };
        file = fopencookie(this, "w", io);
        if (file)
            setvbuf(file, nullptr, _IONBF, 0);
        Log::SetOutput(file);
        Log::package_bitmask = packages;
    }
    ~LogLines()
    {
        Log::SetOutput(nullptr);
        Log::package_bitmask = saved;
        if (file)
            fclose(file);
    }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;
    bool ok() const { return file != nullptr; }

private:
    void take(const char* data, size_t n)
    {
        pending.append(data, n);
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
            onLine(pending.substr(0, end));
    }
    std::function<void(const std::string&)> onLine;
    std::string pending;
    FILE* file = nullptr;
    unsigned int saved;
};

}  // namespace qctest

#endif
