// The tool's system log: the module's syslog records are written to standard
// error with the provider's other messages (so --quiet discards them too),
// and never reach the host's log.
#include "syslog_entry_points.h"

#include <syslog.h>
#include <unistd.h>

#include <string>

namespace
{

const char *level_name(int priority)
{
    static const char *const names[] = {"emerg",   "alert",  "crit", "err",
                                        "warning", "notice", "info", "debug"};
    return names[priority & LOG_PRIMASK];
}

const char *facility_name(int priority)
{
    switch (priority & LOG_FACMASK) {
    case LOG_DAEMON:
        return "daemon";
    case LOG_USER:
    case 0: // none given: syslog's default
        return "user";
    default:
        return "other";
    }
}

} // namespace

// One line in one write, as the provider's console lines are.
void take_log_record(int priority, const char *text)
{
    std::string line = std::string("syslog ") + facility_name(priority) + "." +
                       level_name(priority) + ": " + text + "\n";
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

void note_log_opened_or_closed() {}
