// The C library's system-log functions, defined by a program that hosts the
// module so that the module's calls resolve to it instead of the host's log.
// syslog_entry_points.cpp defines them once; each program says what becomes
// of a record by defining the two functions below.
#pragma once

// One record the module wrote: its priority (facility and level) and text.
void take_log_record(int priority, const char *text);
// openlog or closelog was called.
void note_log_opened_or_closed();
