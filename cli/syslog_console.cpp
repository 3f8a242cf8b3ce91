// The tool's system log: the module's syslog records are written to standard
// error with the provider's other messages (so --quiet discards them too),
// and never reach the host's log.
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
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

// One line in one write, as the provider's console lines are.
void print_record(int priority, const char *format, va_list args)
{
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    std::string line = std::string("syslog ") + facility_name(priority) + "." +
                       level_name(priority) + ": " + text + "\n";
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

} // namespace

extern "C" {
void openlog(const char *, int, int) {}

void closelog(void) {}

void vsyslog(int priority, const char *format, va_list args)
{
    print_record(priority, format, args);
}

void syslog(int priority, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    print_record(priority, format, args);
    va_end(args);
}

void __vsyslog_chk(int priority, int, const char *format, va_list args)
{
    print_record(priority, format, args);
}

void __syslog_chk(int priority, int, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    print_record(priority, format, args);
    va_end(args);
}
}
