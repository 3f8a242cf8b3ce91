// A simulated host, our test broker and the provider module built from src/,
// loaded from its file exactly as a broker loads it.
#pragma once

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fd_capture.h"
#include "provider_requests.h"
#include "syslog_capture.h"
#include "test_broker.h"
#include "vmgfx_sim.h"

#include "drv_operation.h"

inline const std::string kBanner = "kelvora_cim:KelvoraCIMInit:  initialize the  Provider.\n\n";

// The record of every factory call, after discovery's own: the version
// this build gives the module, and how many GPUs answered.
inline LoggedLine load_record(size_t answered)
{
    const std::string loaded = std::string("kelvora_cim: version ") + KELVORA_VERSION + " loaded: ";
    if (answered == 0)
        return {LOG_WARNING, loaded + "no GPU answered at /dev/vmgfx32../dev/vmgfx39"};
    return {LOG_INFO, loaded + "GPUs answering: " + std::to_string(answered)};
}

// A GPU as an enumeration reports it.
struct ListedGpu {
    std::string address;
    uint32_t vf_count;
    bool operator==(const ListedGpu &other) const
    {
        return address == other.address && vf_count == other.vf_count;
    }
};

inline std::ostream &operator<<(std::ostream &out, const ListedGpu &gpu)
{
    return out << gpu.address << "=" << gpu.vf_count;
}

inline std::string process_line()
{
    return "Current process:pid=" + std::to_string(getpid()) +
           ", ppid=" + std::to_string(getppid()) + "\n";
}

// The device file of index 0..7 (/dev/vmgfx32..39).
inline std::string device_path(int index)
{
    return vmgfxsim::device_path(index);
}

// The VF count of every request 9 that reached the driver, in order.
inline std::vector<int32_t> asked_vf_counts(const std::vector<vmgfxsim::Event> &events)
{
    std::vector<int32_t> counts;
    for (const vmgfxsim::Event &event : events) {
        gpu_conf_t conf{};
        if (event.kind == vmgfxsim::Event::Ioctl && event.request == IOCTL_SET_GPU_CONF &&
            event.arg.size() == sizeof conf) {
            memcpy(&conf, event.arg.data(), sizeof conf);
            counts.push_back(conf.num);
        }
    }
    return counts;
}

class ProviderTest : public ::testing::Test
{
  protected:
    explicit ProviderTest(testbroker::Flavor flavor = testbroker::Flavor::Sfcb) : broker_(flavor) {}

    void SetUp() override
    {
        host_.activate();
        clear_logged_lines();
    }

    void TearDown() override
    {
        if (broker_.loaded())
            broker_.cleanup(true);
        host_.remove_all();
    }

    // A GPU that answers with its record and accepts changes.
    void add_gpu(int index, const std::string &pf_bdf, uint32_t vf_count = 0)
    {
        vmgfxsim::DeviceConfig device;
        device.present = true;
        device.record = vmgfxsim::make_record(pf_bdf, vf_count);
        host_.set(index, device);
    }

    void change_gpu(int index, void (*edit)(vmgfxsim::DeviceConfig &))
    {
        vmgfxsim::DeviceConfig device = host_.get(index);
        edit(device);
        host_.set(index, device);
    }

    // Loads the module (the factory call runs discovery); returns its stderr.
    std::string load()
    {
        FdCapture err(STDERR_FILENO);
        std::string error;
        EXPECT_TRUE(broker_.load(kModulePath, "KelvoraCIM", &error)) << error;
        return err.text();
    }

    // The module's exported device list.
    kelvora_cim_dev_list_t *device_list() const
    {
        return *static_cast<kelvora_cim_dev_list_t **>(exported("dev_list"));
    }

    // An exported symbol of the loaded module.
    static void *exported(const char *name)
    {
        void *handle = dlopen(kModulePath.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (handle == nullptr)
            return nullptr;
        void *symbol = dlsym(handle, name);
        dlclose(handle); // the broker still holds the module
        return symbol;
    }

    std::vector<std::string> listed_paths() const
    {
        std::vector<std::string> paths;
        kelvora_cim_dev_list_t *list = device_list();
        for (kelvora_cim_dev_node_t *node = list->head.next; node != &list->tail; node = node->next)
            paths.emplace_back(node->dev_path);
        return paths;
    }

    std::vector<vmgfxsim::Event> driver_events() const { return host_.events(); }

    // Makes the driver hold the device's next request 8 or 9 until release().
    void hold(int index, unsigned long request)
    {
        vmgfxsim::DeviceConfig device = host_.get(index);
        (request == IOCTL_GET_DEVICE_INFO ? device.hold_get : device.hold_set) = true;
        host_.set(index, device);
    }

    // Returns once the driver holds a request on the device (its event log
    // says so).
    void await_held(int index, unsigned long request) const
    {
        for (;;) {
            for (const vmgfxsim::Event &event : driver_events()) {
                if (event.kind == vmgfxsim::Event::Held && event.request == request &&
                    event.path == device_path(index))
                    return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    vmgfxsim::Host host_ = vmgfxsim::Host::temporary();
    testbroker::Broker broker_;
};
