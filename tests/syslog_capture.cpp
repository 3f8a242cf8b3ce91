// Stands in for the system log in every program that hosts the module (the
// tests, the fuzz targets, the soak, the benchmarks and the command-line
// tool): the module's syslog calls resolve here first, so a run keeps its
// records and the host's log sees none of them.
#include "syslog_capture.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <ostream>

namespace
{
std::mutex lines_lock;
std::atomic<int> opened_or_closed{0};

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
    if (lines().size() < kKeptLoggedLines)
        lines().push_back({priority & LOG_PRIMASK, text, priority & LOG_FACMASK});
}
} // namespace

void PrintTo(const LoggedLine &line, std::ostream *out)
{
    *out << "{facility " << (line.facility >> 3) << ", level " << line.priority << ", \""
         << line.text << "\"}";
}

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

int log_opened_or_closed()
{
    return opened_or_closed.load();
}

extern "C" {
void openlog(const char *, int, int)
{
    ++opened_or_closed;
}

void closelog(void)
{
    ++opened_or_closed;
}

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
