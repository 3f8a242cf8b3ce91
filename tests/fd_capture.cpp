/*
 * Points a descriptor at a temporary file with dup2 and, at destruction, back at the saved
 * duplicate.
 */
#include "fd_capture.h"

#include <unistd.h>

FdCapture::FdCapture(int fd) : fd_(fd), saved_(dup(fd)), file_(tmpfile())
{
    fflush(nullptr);
    dup2(fileno(file_), fd_);
}

FdCapture::~FdCapture()
{
    fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    fclose(file_);
}

std::string FdCapture::text() const
{
    fflush(nullptr);
    std::string content;
    char buffer[4096];
    for (off_t offset = 0;;) {
        // pread leaves the file offset shared with the redirected descriptor alone, so later
        // output still appends.
        ssize_t got = pread(fileno(file_), buffer, sizeof buffer, offset);
        if (got <= 0)
            break;
        content.append(buffer, static_cast<size_t>(got));
        offset += got;
    }
    return content;
}
