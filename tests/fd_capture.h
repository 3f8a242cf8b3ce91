// Captures what is written to a file descriptor (standard output or error)
// while the object lives: the descriptor is pointed at a temporary file.
#pragma once

#include <cstdio>
#include <string>

class FdCapture
{
  public:
    explicit FdCapture(int fd);
    ~FdCapture();
    FdCapture(const FdCapture &) = delete;
    FdCapture &operator=(const FdCapture &) = delete;

    // Everything written so far; the capture goes on.
    std::string text() const;

  private:
    int fd_;
    int saved_;
    FILE *file_;
};
