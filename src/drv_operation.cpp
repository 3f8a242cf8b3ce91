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

// A read of a GPU's record, numbered as it begins: of two reads of one device
// file, the record of the later-begun one is what the lists keep.
struct NumberedRead {
    uint64_t number;
    int result;
};

NumberedRead read_record(const char *path, kelvora_device_info_t *info)
{
    const uint64_t number = kelvora::begin_reads();
    return {number, device_request(path, IOCTL_GET_DEVICE_INFO, info)};
}

bool copy_path(char (&dest)[KELVORA_DEV_PATH_SIZE], const char *path)
{
    size_t len = strnlen(path, sizeof dest);
    if (len == sizeof dest)
        return false;
    memcpy(dest, path, len + 1);
    return true;
}

// A key names a GPU when it is the whole of its address text, as requests
// also compare it with the published copies.
bool pf_bdf_equals(const kelvora_device_info_t &info, const char *pfbdf)
{
    char text[KELVORA_BDF_TEXT_SIZE];
    kelvora_pf_bdf_text(&info, text);
    return strcmp(text, pfbdf) == 0;
}

} // namespace

namespace kelvora
{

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
    const NumberedRead read = read_record(node->dev_path, fresh);
    if (read.result == KELVORA_DRV_OK)
        replace_record(node, *fresh, read.number);
    return read.result;
}

kelvora_cim_dev_node_t *find_listed_node(kelvora_cim_dev_list_t *list, const char *pf_bdf) noexcept
{
    if (list == nullptr || pf_bdf == nullptr)
        return nullptr;
    for (kelvora_cim_dev_node_t *node = list->head.next; node != &list->tail; node = node->next) {
        if (pf_bdf_equals(node->dev_info, pf_bdf))
            return node;
    }
    return nullptr;
}

} // namespace kelvora

extern "C" {

// An outside caller's read counts like the provider's own: a later-begun one
// wins in every list.
int retrieve_device_info(kelvora_device_info_t *info, const char *path)
{
    const NumberedRead read = read_record(path, info);
    if (read.result == KELVORA_DRV_OK)
        kelvora::record_read(path, *info, read.number);
    return read.result;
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
    for (const char *path : devpathlist) {
        if (kelvora::listed_count(list) > KELVORA_DEVICE_COUNT - 1)
            continue;
        kelvora_cim_dev_node_t *node = kelvora_cim_dev_create_node();
        if (node == nullptr)
            continue; // no memory for this GPU: leave it out, keep probing
        memset(&node->dev_info, 0, sizeof node->dev_info);
        if (!copy_path(node->dev_path, path)) {
            free(node);
            continue;
        }
        const NumberedRead read = read_record(node->dev_path, &node->dev_info);
        switch (read.result) {
        case KELVORA_DRV_OK:
            if (!kelvora::add_listed_node(list, node, read.number))
                free(node); // its device file was listed already: the record landed there
            break;
        case KELVORA_DRV_NO_DEVICE:
            free(node);
            break;
        default:
            free(node);
            kelvora::log_record(LOG_ERR, "%s", "Retrieve device_info error!");
            return KELVORA_DRV_FAILED;
        }
    }
    return KELVORA_DRV_OK;
}

kelvora_cim_dev_node_t *find_node_by_pf_bdf(kelvora_cim_dev_list_t *list, const char *pfbdf)
{
    kelvora::RecordsGuard records;
    return kelvora::find_listed_node(list, pfbdf);
}

} // extern "C"
