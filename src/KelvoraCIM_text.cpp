// Log-safe text and whole-line console writes.
#include "KelvoraCIM_text.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvora
{

namespace
{

// Makes text fit for a one-line log record and writes lines assembled from pieces to a descriptor.
// Plain text within the length limit is only pointed to, so the caller's string must outlive the
// object; other text is escaped into the object's own buffer. The backslash counts as unprintable,
// so a literal "\x0a" in the input cannot be confused with an escaped newline.
bool printable(unsigned char c)
{
    return c >= 0x20 && c <= 0x7e && c != '\\';
}

constexpr size_t kEscapedSize = 4; // \xHH

} // namespace

// Most texts are short and plain: they are shown as they are, uncopied.
LoggedText::LoggedText(const char *text) noexcept : shown_(text != nullptr ? text : "")
{
    const auto *p = reinterpret_cast<const unsigned char *>(shown_);
    size_t plain = 0;
    // Stops at the terminator too, since zero is not printable. The inclusive bound lets a text of
    // exactly kLoggedTextMax characters still pass as plain.
    while (plain <= kLoggedTextMax && printable(p[plain]))
        ++plain;
    if (p[plain] == '\0' && plain <= kLoggedTextMax) {
        size_ = plain;
        return;
    }
    escape(p);
}

void LoggedText::escape(const unsigned char *p) noexcept
{
    static const char hex[] = "0123456789abcdef";
    for (; *p != '\0'; ++p) {
        size_t needed = printable(*p) ? 1 : kEscapedSize;
        // An escape is never split: it goes in whole or the text ends before it. The dots and
        // terminator then need four bytes beyond kLoggedTextMax.
        if (size_ + needed > kLoggedTextMax)
            break;
        if (needed == 1) {
            escaped_[size_++] = static_cast<char>(*p);
            continue;
        }
        escaped_[size_++] = '\\';
        escaped_[size_++] = 'x';
        // High half first: a newline, 0x0a, becomes \x0a.
        escaped_[size_++] = hex[*p >> 4];
        escaped_[size_++] = hex[*p & 0xf];
    }
    if (*p != '\0') {
        memcpy(escaped_ + size_, "...", 3);
        size_ += 3;
    }
    escaped_[size_] = '\0';
    shown_ = escaped_;
}

void write_pieces(int fd, const TextPiece *pieces, int count) noexcept
{
    iovec iov[kMaxTextPieces];
    // Pieces beyond kMaxTextPieces are dropped, so the array cannot be overrun.
    int left = count < kMaxTextPieces ? count : kMaxTextPieces;
    for (int i = 0; i < left; ++i)
        iov[i] = {const_cast<char *>(pieces[i].text), pieces[i].size};
    iovec *next = iov;
    while (left > 0) {
        // One piece needs no gathering, and write(2) costs the kernel less.
        ssize_t written =
            left == 1 ? write(fd, next->iov_base, next->iov_len) : writev(fd, next, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return; // a descriptor that takes nothing: give the line up
        auto done = static_cast<size_t>(written);
        // Resumes after a partial write. With pieces of 5 and 10 bytes and 8 written, the first is
        // finished and the second continues at offset 3 with 7 left.
        while (left > 0 && done >= next->iov_len) {
            done -= next->iov_len;
            ++next;
            --left;
        }
        if (left > 0) {
            next->iov_base = static_cast<char *>(next->iov_base) + done;
            next->iov_len -= done;
        }
    }
}

void write_text(int fd, const char *text, size_t size) noexcept
{
    TextPiece piece = {text, size};
    write_pieces(fd, &piece, 1);
}

} // namespace kelvora
