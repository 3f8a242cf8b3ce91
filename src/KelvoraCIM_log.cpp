// The provider's records in the system log.
#include "KelvoraCIM_log.h"

#include <syslog.h>

#include <cstdarg>

namespace kelvora
{

void log_record(int level, const char *format, ...) noexcept
{
    va_list args;
    va_start(args, format);
    vsyslog(LOG_DAEMON | (level & LOG_PRIMASK), format, args);
    va_end(args);
}

} // namespace kelvora
