// Device access: discovery, lookup and the driver requests.
#include "drv_operation.h"
#include "KelvoraCIM_log.h"
#include "drv_operation_lists.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>

extern "C" {
const char *const devpathlist[KELVORA_DEVICE_COUNT] = {KELVORA_DEVICE_PATHS};
}

namespace
{

// Every request opens the device file, issues one ioctl and closes the file
// again, also after a refused request: no descriptor outlives the call, and
// none leaks into a program the broker starts meanwhile.
int device_request(const char *path, unsigned long request, void *arg)
{
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return KELVORA_DRV_NO_DEVICE;
    int result = ioctl(fd, request, arg);
    close(fd);
    return result == 0 ? KELVORA_DRV_OK : KELVORA_DRV_FAILED;
}

// A read of a GPU's record in its device file's read turn, numbered as it
// ends, still in the turn, so that numbers agree with the driver's order.
// `answered` gets the number when the driver gave a record; a device file
// that can't be opened or refuses is an answer about it too, kept as its
// latest outcome, and its number goes to `found_none` when given.
template <typename Answered>
int read_record(const char *path, kelvora_device_info_t *info, Answered &&answered,
                uint64_t *found_none = nullptr)
{
    kelvora::ReadTurn turn(path);
    const int result = device_request(path, IOCTL_GET_DEVICE_INFO, info);
    const uint64_t number = kelvora::next_record_number();
    if (result == KELVORA_DRV_OK) {
        answered(number);
        return result;
    }
    kelvora::note_no_record(path, number);
    if (found_none != nullptr)
        *found_none = number;
    return result;
}

bool copy_path(char (&dest)[KELVORA_DEV_PATH_SIZE], const char *path)
{
    size_t len = strnlen(path, sizeof dest);
    if (len == sizeof dest)
        return false;
    memcpy(dest, path, len + 1);
    return true;
}

} // namespace

namespace kelvora
{

// Every device file is read, also when the list has all the GPUs it can
// hold (a listed one gets its new record); what answered is merged into the
// list only after the last read, so a served list is replaced whole.
int discover_into(kelvora_cim_dev_list_t *list, FoundNone &found_none) noexcept
{
    kelvora_cim_dev_node_t *found[KELVORA_DEVICE_COUNT];
    size_t count = 0;
    int result = KELVORA_DRV_OK;
    memset(found_none, 0, sizeof(FoundNone)); // also after a stop: nothing found there
    for (size_t device = 0; device < KELVORA_DEVICE_COUNT; ++device) {
        const char *path = devpathlist[device];
        kelvora_cim_dev_node_t *node = kelvora_cim_dev_create_node();
        if (node == nullptr)
            continue; // no memory for this GPU: leave it out, keep probing
        memset(&node->dev_info, 0, sizeof node->dev_info);
        if (!copy_path(node->dev_path, path)) {
            free(node);
            continue;
        }
        const int read = read_record(
            node->dev_path, &node->dev_info,
            [&](uint64_t number) { note_discovered(node->dev_path, node->dev_info, number); },
            &found_none[device]);
        if (read == KELVORA_DRV_OK) {
            found[count++] = node;
            continue;
        }
        free(node);
        if (read == KELVORA_DRV_FAILED) {
            log_record(LOG_ERR, "%s", "Retrieve device_info error!");
            result = KELVORA_DRV_FAILED;
            break;
        }
    }
    merge_discovered(list, found, count);
    return result;
}

int submit_conf(const kelvora_cim_dev_node_t *node, int vfnum) noexcept
{
    gpu_conf_t conf = {vfnum, 0, 0, 0};
    return device_request(node->dev_path, IOCTL_SET_GPU_CONF, &conf);
}

// The driver writes into a temporary: a refused request leaves the previous
// record, and readers never see a half-written one.
int refresh_record(kelvora_cim_dev_node_t *node, kelvora_device_info_t *fresh) noexcept
{
    memset(fresh, 0, sizeof *fresh);
    return read_record(node->dev_path, fresh,
                       [&](uint64_t number) { replace_record(node, *fresh, number); });
}

} // namespace kelvora

extern "C" {

// An outside caller's read counts like a change's re-read: it replaces the
// listed records of the device file produced before it.
int retrieve_device_info(kelvora_device_info_t *info, const char *path)
{
    return read_record(path, info,
                       [&](uint64_t number) { kelvora::record_read(path, *info, number); });
}

int update_node(kelvora_cim_dev_node_t *node)
{
    kelvora::GpuTurn turn(node->dev_path);
    kelvora_device_info_t fresh;
    return kelvora::refresh_record(node, &fresh);
}

int submit_vfnum_change(kelvora_cim_dev_node_t *node, int vfnum)
{
    kelvora::GpuTurn turn(node->dev_path);
    int result = kelvora::submit_conf(node, vfnum);
    return result == KELVORA_DRV_OK ? KELVORA_DRV_OK : KELVORA_DRV_FAILED;
}

int enum_device(kelvora_cim_dev_list_t *list)
{
    kelvora::FoundNone found_none;
    return kelvora::discover_into(list, found_none);
}

kelvora_cim_dev_node_t *find_node_by_pf_bdf(kelvora_cim_dev_list_t *list, const char *pfbdf)
{
    kelvora::RecordsGuard records;
    return kelvora::find_listed_node(list, pfbdf);
}

} // extern "C"
