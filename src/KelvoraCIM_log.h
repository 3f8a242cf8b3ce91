// The provider's records in the system log.
#ifndef KELVORA_CIM_LOG_H
#define KELVORA_CIM_LOG_H

namespace kelvora
{

// One record at `level` (LOG_ERR, LOG_WARNING, ...), always with the daemon
// facility, where the brokers' own records are. The module never opens or
// closes the log: the ident is the hosting process's (sfcbd, cimprovagt).
void log_record(int level, const char *format, ...) noexcept __attribute__((format(printf, 2, 3)));

} // namespace kelvora

#endif // KELVORA_CIM_LOG_H
