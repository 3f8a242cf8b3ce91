// What the leak check and the soak share: the process's descriptor count,
// and a console the module's per-request lines cannot flood.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

// Open descriptors of this process, not counting the one the listing uses.
inline int open_descriptor_count()
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(dir);
    return count - 1;
}

// Points standard output and error at /dev/null while it lives: every
// enumeration writes two lines, which would bury the summary.
class SilencedConsole
{
  public:
    SilencedConsole()
    {
        fflush(nullptr);
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        for (int i = 0; i < 2; ++i) {
            saved_[i] = dup(kConsole[i]);
            dup2(null, kConsole[i]);
        }
        close(null);
    }
    ~SilencedConsole()
    {
        fflush(nullptr);
        for (int i = 0; i < 2; ++i) {
            dup2(saved_[i], kConsole[i]);
            close(saved_[i]);
        }
    }
    SilencedConsole(const SilencedConsole &) = delete;
    SilencedConsole &operator=(const SilencedConsole &) = delete;

  private:
    static constexpr int kConsole[2] = {STDOUT_FILENO, STDERR_FILENO};
    int saved_[2];
};
