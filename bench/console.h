// While the benchmarks run, standard output and error are /dev/null, as in a
// broker's provider process whose console nobody reads; the report goes to
// the descriptors they had before.
#ifndef KELVORA_BENCH_CONSOLE_H
#define KELVORA_BENCH_CONSOLE_H

#include <ostream>
#include <streambuf>

namespace bench
{

// Unbuffered, so report lines appear as each benchmark ends.
class DescriptorBuffer : public std::streambuf
{
  public:
    explicit DescriptorBuffer(int fd) : fd_(fd) {}

  protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char *text, std::streamsize count) override;

  private:
    int fd_;
};

class QuietConsole
{
  public:
    QuietConsole();
    ~QuietConsole(); // descriptors 1 and 2 restored
    QuietConsole(const QuietConsole &) = delete;
    QuietConsole &operator=(const QuietConsole &) = delete;

    std::ostream &report() { return report_; }
    std::ostream &errors() { return errors_; }

  private:
    int saved_out_;
    int saved_err_;
    DescriptorBuffer out_buffer_;
    DescriptorBuffer err_buffer_;
    std::ostream report_;
    std::ostream errors_;
};

} // namespace bench

#endif // KELVORA_BENCH_CONSOLE_H
