// Text the provider writes to the broker's log channels: console lines in one
// system call each, and client or driver text made safe to appear in them.
#ifndef KELVORA_CIM_TEXT_H
#define KELVORA_CIM_TEXT_H

#include <cstddef>

namespace kelvora
{

// Outside text (a client's key or user name, a driver's record) as it may
// appear in a log line: bytes outside printable ASCII, and the backslash
// itself, as \xHH, so it can neither forge lines nor control a terminal; at
// most kLoggedTextMax bytes of that, never a cut escape, then "..." when the
// text went on.
constexpr size_t kLoggedTextMax = 256;

// White space as isspace() sees it in the C locale, whatever the host's locale.
inline bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// ASCII case folding, whatever the host's locale: CIM names and broker names.
inline char lower_ascii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

class LoggedText
{
  public:
    explicit LoggedText(const char *text) noexcept;
    LoggedText(const LoggedText &) = delete;
    LoggedText &operator=(const LoggedText &) = delete;

    const char *c_str() const noexcept { return shown_; }
    size_t size() const noexcept { return size_; }

  private:
    void escape(const unsigned char *text) noexcept;

    const char *shown_; // the text itself when it needs no change, else escaped_
    size_t size_ = 0;
    char escaped_[kLoggedTextMax + sizeof "..."];
};

// Writes the pieces as one line with one system call where the descriptor
// takes it whole, so concurrent requests never interleave within a line, and
// no stdio lock is held across the write.
struct TextPiece {
    const char *text;
    size_t size;
};
constexpr int kMaxTextPieces = 8;
void write_pieces(int fd, const TextPiece *pieces, int count) noexcept; // count <= kMaxTextPieces
void write_text(int fd, const char *text, size_t size) noexcept;

template <size_t N> void write_literal(int fd, const char (&text)[N]) noexcept
{
    write_text(fd, text, N - 1);
}

} // namespace kelvora

#endif // KELVORA_CIM_TEXT_H
