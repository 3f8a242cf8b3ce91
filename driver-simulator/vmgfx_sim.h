/*
 * Control API of the GPU driver simulator: configures the simulated devices
 * and reads the event log in a state directory. Interposes nothing itself;
 * the interposer library libvmgfxsim.so reads the same directory live.
 */
#ifndef VMGFX_SIM_H
#define VMGFX_SIM_H

#include "hw_context.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vmgfxsim
{

/* Environment variable naming the state directory; unset, the interposer is inert. */
inline constexpr const char *kStateDirEnv = "VMGFX_SIM_DIR";

/* Byte left in the caller's whole buffer when a device refuses request 8. */
inline constexpr unsigned char kRefusedGetFill = 0xA5;

/* Device path of index 0..7, nullptr out of range. */
const char *device_path(int index);
/* Index of an exact device path, -1 for any other path. */
int device_index(const std::string &path);

/* A plausible, deterministic record; pf_bdf is copied with strncpy semantics,
 * so an 8-character text leaves no NUL in the field. */
kelvora_device_info_t make_record(const std::string &pf_bdf, uint32_t vf_count);

struct DeviceConfig {
    bool present = false;          /* absent: open fails with ENOENT */
    int open_errno = 0;            /* non-zero: open fails with this errno */
    bool refuse_get = false;       /* request 8: -1, EIO, buffer filled with kRefusedGetFill */
    bool refuse_set = false;       /* request 9: -1, EINVAL, record untouched */
    int report_count = -1;         /* vfCount after an accepted request 9; -1: the asked num */
    unsigned set_delay_ms = 0;     /* sleep before answering request 9 */
    bool hold_get = false;         /* request 8 waits (logged as Held) until Host::release() */
    bool hold_set = false;         /* request 9 likewise */
    bool hold_get_reply = false;   /* the next request 8 reads the record at once; its answer waits
                                      until Host::release() */
    bool hold_get_replies = false; /* every request 8 reads the record at once; each answer waits
                                      until Host::release_held() or Host::release() */
    bool hold_get_steps = false;   /* every request 8 is held twice, each released on its own
                                      (Host::release_held) or all at once (Host::release):
                                      as it arrives, before the driver reads the record, and
                                      once the record is read, before it is answered */
    kelvora_device_info_t record{};
};
bool operator==(const DeviceConfig &a, const DeviceConfig &b);
inline bool operator!=(const DeviceConfig &a, const DeviceConfig &b)
{
    return !(a == b);
}

/* A present device answering every request with this record. */
DeviceConfig present_device(const kelvora_device_info_t &record);

/* One line of the event log. */
struct Event {
    /* Held: a request has reached the driver and waits for Host::release(). */
    enum Kind { Open, Ioctl, Close, Held };
    Kind kind = Open;
    pid_t pid = 0;
    std::string path;
    int flags = 0;             /* Open: the caller's flags */
    int fd = -1;               /* Open: the resulting fd or -1; Ioctl, Close: the caller's fd */
    unsigned long request = 0; /* Ioctl, Held */
    std::vector<uint8_t> arg;  /* Ioctl: 1498 bytes for 8 as returned, 16 for 9 as received */
    int result = 0;            /* the call's return value */
    int err = 0;               /* errno when result is -1, else 0 */
};

/* The event log's word for a kind: "open", "ioctl", "close" or "held". */
const char *event_kind_name(Event::Kind kind);

/* Whether any process opened (or tried to open) the device of this index. */
bool opened(const std::vector<Event> &events, int index);
/* Whether every descriptor a successful open returned was closed by the same process. */
bool all_closed(const std::vector<Event> &events);
/* The request events on the device of this index, in log order. */
std::vector<Event> requests(const std::vector<Event> &events, int index);

/* A simulated host: one state directory. Copies refer to the same directory.
 * Failures to read or write it throw std::system_error or std::runtime_error.
 * Safe to use from many threads of one process at once. */
class Host
{
  public:
    explicit Host(std::string dir); /* created when missing */
    static Host temporary();        /* fresh directory under TMPDIR (or /tmp) */

    const std::string &dir() const { return dir_; }
    void activate() const;    /* sets VMGFX_SIM_DIR to dir() in this process */
    static void deactivate(); /* unsets VMGFX_SIM_DIR in this process */

    void set(int index, const DeviceConfig &config); /* !config.present: as remove() */
    DeviceConfig get(int index) const;
    void remove(int index);
    void reset(); /* every device absent, event log emptied */

    /* Lets the requests held on this device go on, and holds no further ones
     * (clears hold_get, hold_set and hold_get_reply). */
    void release(int index);
    /* Lets the one request that `held` (an Event::Held) reported go on; the
     * device's other held requests stay held. For a request that still waits. */
    void release_held(const Event &held);

    /* The event log. A line that is not an event throws, unless
     * malformed_lines is given: then it is skipped and its number (1-based)
     * appended there. */
    std::vector<Event> events(std::vector<size_t> *malformed_lines = nullptr) const;
    void clear_events();
    void remove_all(); /* deletes the directory and everything in it */

  private:
    std::string device_file(int index, const char *suffix) const;
    /* Without the directory lock: the caller holds it. */
    DeviceConfig read_device(int index) const;
    void remove_device_files(int index);
    std::string dir_;
};

} // namespace vmgfxsim

#endif /* VMGFX_SIM_H */
