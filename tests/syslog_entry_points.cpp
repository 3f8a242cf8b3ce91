// Every system-log entry point a program might reach, the fortified ones
// included: each formats its record and hands it to take_log_record.
#include "syslog_entry_points.h"

#include <cstdarg>
#include <cstdio>

namespace
{

void format_record(int priority, const char *format, va_list args)
{
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    take_log_record(priority, text);
}

} // namespace

extern "C" {
void openlog(const char *, int, int)
{
    note_log_opened_or_closed();
}

void closelog(void)
{
    note_log_opened_or_closed();
}

void vsyslog(int priority, const char *format, va_list args)
{
    format_record(priority, format, args);
}

void syslog(int priority, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    format_record(priority, format, args);
    va_end(args);
}

void __vsyslog_chk(int priority, int, const char *format, va_list args)
{
    format_record(priority, format, args);
}

void __syslog_chk(int priority, int, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    format_record(priority, format, args);
    va_end(args);
}
}
