// Stands in for the system log inside the test executable: the module's
// syslog calls resolve here first, so tests can read what it logged.
#include "syslog_capture.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace
{
std::mutex lines_lock;
std::vector<LoggedLine> &lines()
{
    static std::vector<LoggedLine> captured;
    return captured;
}

void record(int priority, const char *format, va_list args)
{
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    std::lock_guard<std::mutex> guard(lines_lock);
    lines().push_back({priority, text});
}
} // namespace

std::vector<LoggedLine> logged_lines()
{
    std::lock_guard<std::mutex> guard(lines_lock);
    return lines();
}

void clear_logged_lines()
{
    std::lock_guard<std::mutex> guard(lines_lock);
    lines().clear();
}

extern "C" {
void vsyslog(int priority, const char *format, va_list args)
{
    record(priority, format, args);
}

void syslog(int priority, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    record(priority, format, args);
    va_end(args);
}

void __vsyslog_chk(int priority, int, const char *format, va_list args)
{
    record(priority, format, args);
}

void __syslog_chk(int priority, int, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    record(priority, format, args);
    va_end(args);
}
}
