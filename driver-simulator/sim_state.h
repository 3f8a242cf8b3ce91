/*
 * The state directory's layout and line formats, shared by the interposer
 * and the control library so that each is written down once. Everything the
 * interposer calls here works on caller buffers: no allocation, no throw.
 */
#ifndef VMGFX_SIM_STATE_H
#define VMGFX_SIM_STATE_H

#include "vmgfx_sim.h"

#include <cstddef>
#include <string>
#include <sys/types.h>

namespace vmgfxsim::state
{

inline constexpr const char *kConfSuffix = ".conf";
inline constexpr const char *kRecordSuffix = ".record";
inline constexpr const char *kEventLogName = "events.log";

inline constexpr size_t kPathMax = 4096;
/* Room for the longest event line: the hex of a whole device record plus the fields. */
inline constexpr size_t kEventLineMax = 2 * sizeof(kelvora_device_info_t) + 512;
inline constexpr size_t kConfTextMax = 1024;

int device_index(const char *path);

/* "<dir>/<device file name><suffix>"; false when it does not fit. */
bool device_file(char *buf, size_t size, const char *dir, int index, const char *suffix);
bool event_log_file(char *buf, size_t size, const char *dir);
/* The marker that lets the one request held on descriptor `fd` of process
 * `pid` go on: "<dir>/<device file name>.release-<pid>-<fd>". */
bool release_marker_file(char *buf, size_t size, const char *dir, int index, pid_t pid, int fd);

/* The behaviour keys of a device's .conf file, one "key=value" per line.
 * Unknown keys and malformed lines are ignored; missing keys keep their defaults. */
void parse_conf(const char *text, DeviceConfig &config);
std::string format_conf(const DeviceConfig &config);

/* One event line each, newline included; returns its length (0 if it did not fit). */
size_t format_open_event(char *buf, size_t size, pid_t pid, const char *path, int flags, int result,
                         int err);
size_t format_ioctl_event(char *buf, size_t size, pid_t pid, const char *path, int fd,
                          unsigned long request, const void *arg, size_t arg_size, int result,
                          int err);
size_t format_close_event(char *buf, size_t size, pid_t pid, const char *path, int fd, int result,
                          int err);
/* A request that reached the driver and now waits to be released. */
size_t format_held_event(char *buf, size_t size, pid_t pid, const char *path, int fd,
                         unsigned long request);
/* Throws std::runtime_error on a line that is not an event. */
Event parse_event(const std::string &line);

} // namespace vmgfxsim::state

#endif /* VMGFX_SIM_STATE_H */
