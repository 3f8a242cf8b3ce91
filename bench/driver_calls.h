// One driver request made the way the module makes every one: open the
// device file, one ioctl, close it again. Shared by the floor and the
// harness's bare round trips, so both pay exactly the module's driver work.
#ifndef KELVORA_BENCH_DRIVER_CALLS_H
#define KELVORA_BENCH_DRIVER_CALLS_H

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace bench
{

// The ioctl's result, or -1 when the device file can't be opened.
inline int driver_request(const char *path, unsigned long request, void *arg)
{
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int result = ioctl(fd, request, arg);
    close(fd);
    return result;
}

} // namespace bench

#endif // KELVORA_BENCH_DRIVER_CALLS_H
