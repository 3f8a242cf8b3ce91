// What the module wrote to the system log during a test.
#pragma once

#include <string>
#include <vector>

struct LoggedLine {
    int priority;
    std::string text;
    bool operator==(const LoggedLine &other) const
    {
        return priority == other.priority && text == other.text;
    }
};

std::vector<LoggedLine> logged_lines();
void clear_logged_lines();
