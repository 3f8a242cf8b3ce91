/* Reads one device record the way the provider does and prints
 * "<pfBDF> <vfCount>". Exit 2: open failed, 3: the request failed. */
#include "hw_context.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s DEVICE\n", argv[0]);
        return 1;
    }
    const int fd = open(argv[1], O_RDWR);
    if (fd < 0) {
        printf("open: %s\n", strerror(errno));
        return 2;
    }
    kelvora_device_info_t info;
    const int result = ioctl(fd, IOCTL_GET_DEVICE_INFO, &info);
    close(fd);
    if (result != 0)
        return 3;
    printf("%.*s %u\n", KELVORA_BDF_SIZE, info.pfBDF, static_cast<unsigned>(info.vfCount));
    return 0;
}
