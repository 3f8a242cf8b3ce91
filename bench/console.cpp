/*
 * Keeps duplicates of descriptors 1 and 2 while both point at /dev/null, and gives the report and
 * error streams buffers that write straight to those duplicates until the destructor puts them
 * back.
 */
#include "console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

namespace bench
{
namespace
{

bool write_all(int fd, const char *text, size_t count)
{
    // write may accept only part: if 60 of 100 bytes go out, the next pass sends the remaining 40.
    while (count > 0) {
        ssize_t written = write(fd, text, count);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        text += written;
        count -= static_cast<size_t>(written);
    }
    return true;
}

// Points fd at /dev/null and returns a copy of what it was.
int divert_to_null(int fd)
{
    int saved = dup(fd);
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        dup2(null_fd, fd);
        close(null_fd);
    }
    return saved;
}

void restore(int fd, int saved)
{
    // A failed dup left no copy to put back.
    if (saved < 0)
        return;
    dup2(saved, fd);
    close(saved);
}

void flush_everything()
{
    std::cout.flush();
    std::cerr.flush();
    fflush(stdout);
    fflush(stderr);
}

} // namespace

DescriptorBuffer::int_type DescriptorBuffer::overflow(int_type c)
{
    // eof carries no character to write, so success is reported with a value other than eof.
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    return write_all(fd_, &ch, 1) ? c : traits_type::eof();
}

std::streamsize DescriptorBuffer::xsputn(const char *text, std::streamsize count)
{
    return write_all(fd_, text, static_cast<size_t>(count)) ? count : 0;
}

// Flushing first sends text already buffered to the original output; the saved descriptors are
// declared, and so initialised, before the buffers that use them.
QuietConsole::QuietConsole()
    : saved_out_((flush_everything(), divert_to_null(STDOUT_FILENO))),
      saved_err_(divert_to_null(STDERR_FILENO)), out_buffer_(saved_out_), err_buffer_(saved_err_),
      report_(&out_buffer_), errors_(&err_buffer_)
{
}

QuietConsole::~QuietConsole()
{
    // Text still buffered must drain into /dev/null before the originals return.
    flush_everything();
    restore(STDOUT_FILENO, saved_out_);
    restore(STDERR_FILENO, saved_err_);
}

} // namespace bench
