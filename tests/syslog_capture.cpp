// Stands in for the system log in every program of the build that hosts the
// module but the command-line tool (the tests, the fuzz targets, the soak,
// the benchmarks): the module's syslog calls resolve here first, so a run
// keeps its records and the host's log sees none of them.
#include "syslog_capture.h"
#include "syslog_entry_points.h"

#include <atomic>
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

} // namespace

void take_log_record(int priority, const char *text)
{
    std::lock_guard<std::mutex> guard(lines_lock);
    if (lines().size() < kKeptLoggedLines)
        lines().push_back({priority & LOG_PRIMASK, text, priority & LOG_FACMASK});
}

void note_log_opened_or_closed()
{
    ++opened_or_closed;
}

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
