// What the module wrote to the system log during a test.
#pragma once

#include <syslog.h>

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

struct LoggedLine {
    int priority; // the level: LOG_ERR, LOG_WARNING, ...
    std::string text;
    // Every record of the module carries the daemon facility.
    int facility = LOG_DAEMON;
    bool operator==(const LoggedLine &other) const
    {
        return priority == other.priority && text == other.text && facility == other.facility;
    }
};

// gtest prints a mismatch readably.
void PrintTo(const LoggedLine &line, std::ostream *out);

// The records since the last clear, in order; at most kKeptLoggedLines of
// them, so a long fuzz or benchmark run keeps its memory.
constexpr size_t kKeptLoggedLines = 100000;
std::vector<LoggedLine> logged_lines();
void clear_logged_lines();
// Calls of openlog or closelog since the process started: the module makes none.
int log_opened_or_closed();
