// The provider's life: the load and the cleanup, the discovery each of them
// and the opt-in rediscovery make, and the turn they take to install a list.
#include "KelvoraCIM_life.h"

#include "KelvoraCIM.h"
#include "KelvoraCIM_log.h"
#include "KelvoraCIM_settings.h"
#include "KelvoraCIM_text.h"

#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>

extern "C" {
kelvora_cim_dev_list_t *dev_list;
}

namespace kelvora
{

namespace
{

// Load, cleanup and a rediscovery's install take turns. Requests never wait
// for a turn: they are served from whichever list is installed. The turn is a
// flag under a mutex held only to read or flip it, so that a rediscovery or
// an idle cleanup can ask for it without waiting and the module needs no C
// library newer than the oldest hosts it is shipped to (pthread_mutex_trylock
// would).
class LifecycleTurn
{
  public:
    // Waits while another load, cleanup or install has the turn.
    void take() noexcept
    {
        Locked flag(mutex_);
        while (taken_)
            pthread_cond_wait(&returned_, &mutex_);
        taken_ = true;
    }
    // False at once when the turn is taken.
    bool try_take() noexcept
    {
        Locked flag(mutex_);
        if (taken_)
            return false;
        taken_ = true;
        return true;
    }
    void give_back() noexcept
    {
        {
            Locked flag(mutex_);
            taken_ = false;
        }
        pthread_cond_broadcast(&returned_);
    }

  private:
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t returned_ = PTHREAD_COND_INITIALIZER;
    bool taken_ = false;
};

LifecycleTurn lifecycle_turn;
bool serving = false; // while holding the lifecycle turn: between a load and its cleanup

// Holds the lifecycle turn for a scope, waiting for it.
class LifecycleHeld
{
  public:
    LifecycleHeld() noexcept { lifecycle_turn.take(); }
    ~LifecycleHeld() { lifecycle_turn.give_back(); }
    LifecycleHeld(const LifecycleHeld &) = delete;
    LifecycleHeld &operator=(const LifecycleHeld &) = delete;
};

// One record per factory call: a broker that drops the console (sfcbd -d)
// still tells an operator that the provider loaded, which version, and
// whether any GPU answered. `list` is not installed yet.
void log_load(const kelvora_cim_dev_list_t *list)
{
    const unsigned answered = list != nullptr ? list->node_cnt : 0;
    if (answered == 0)
        log_record(LOG_WARNING, "kelvora_cim: version %s loaded: no GPU answered at %s..%s",
                   KELVORA_VERSION, devpathlist[0], devpathlist[KELVORA_DEVICE_COUNT - 1]);
    else
        log_record(LOG_INFO, "kelvora_cim: version %s loaded: GPUs answering: %u", KELVORA_VERSION,
                   answered);
}

// Opt-in rediscovery: with KELVORA_REFRESH_SECONDS=N among the settings
// (taken at each load), a request that finds the last discovery older than N seconds
// first discovers again, so the provider reports what the driver says now
// even while a polling client keeps it loaded.
constexpr int64_t kMaxRefreshSeconds = INT32_MAX;

constexpr int64_t kRefreshOff = -1;
std::atomic<int64_t> refresh_after_ns{kRefreshOff};
std::atomic<int64_t> discovered_at_ns{0};

int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

enum class SecondsSetting { Valid, NotWhole, TooLarge };

// A whole number of seconds: decimal digits only, at most kMaxRefreshSeconds.
SecondsSetting parse_seconds(const char *text, int64_t *seconds)
{
    int64_t value = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9'; ++p)
        value = value > kMaxRefreshSeconds ? value : value * 10 + (*p - '0');
    if (p == text || *p != '\0')
        return SecondsSetting::NotWhole;
    if (value > kMaxRefreshSeconds)
        return SecondsSetting::TooLarge;
    *seconds = value;
    return SecondsSetting::Valid;
}

void report_refresh_setting(SecondsSetting setting)
{
    if (setting == SecondsSetting::NotWhole)
        log_record(LOG_WARNING,
                   "kelvora_cim: %s is not a whole number of seconds: GPUs are "
                   "discovered only at load",
                   kRefreshSecondsEnv);
    else if (setting == SecondsSetting::TooLarge)
        log_record(LOG_WARNING,
                   "kelvora_cim: %s is too large (at most %lld seconds): GPUs are "
                   "discovered only at load",
                   kRefreshSecondsEnv, static_cast<long long>(kMaxRefreshSeconds));
}

void read_refresh_setting()
{
    SettingText setting_text;
    read_setting(Setting::RefreshSeconds, &setting_text);
    const char *text = setting_text.get();
    int64_t seconds = 0;
    bool enabled = false;
    if (text != nullptr && text[0] != '\0') {
        SecondsSetting setting = parse_seconds(text, &seconds);
        report_refresh_setting(setting);
        enabled = setting == SecondsSetting::Valid;
    }
    refresh_after_ns.store(enabled ? seconds * 1000000000 : kRefreshOff, std::memory_order_relaxed);
}

bool discovery_is_stale()
{
    return now_ns() - discovered_at_ns.load(std::memory_order_relaxed) >
           refresh_after_ns.load(std::memory_order_relaxed);
}

// While holding the lifecycle turn: the last rediscovery could not install its list, so
// a run of failures is reported once.
bool replacing_failed = false;

void report_replacing_failed()
{
    if (!replacing_failed)
        log_record(LOG_WARNING, "%s",
                   "kelvora_cim: rediscovery: the GPU list could not be replaced; the previous "
                   "one is served until a later request rediscovers");
    replacing_failed = true;
}

// A probe of the device files: its list, and where it found no record.
struct Discovery {
    kelvora_cim_dev_list_t *list; // null when memory for it can't be obtained
    FoundNone found_none;
};

Discovery discover_gpus()
{
    Discovery found{nullptr, {}};
    auto *list = static_cast<kelvora_cim_dev_list_t *>(malloc(sizeof(kelvora_cim_dev_list_t)));
    if (list == nullptr)
        return found;
    kelvora_cim_dev_init_list(list);
    if (discover_into(list, found.found_none) != KELVORA_DRV_OK)
        log_record(LOG_ERR, "%s", "enum device failed");
    found.list = list;
    return found;
}

// While holding the lifecycle turn: `found` becomes the served list.
bool serve_discovered(const Discovery &found)
{
    if (found.list == nullptr || !install_list(found.list, found.found_none))
        return false;
    dev_list = found.list;
    discovered_at_ns.store(now_ns(), std::memory_order_relaxed);
    replacing_failed = false;
    return true;
}

std::atomic<bool> rediscovering{false};

// While holding the lifecycle turn: installs a rediscovered list unless the
// provider stopped serving. Also after a load's list that read some device
// files later: each device file shows its latest outcome whichever list is
// installed. Without memory for it, the list before stays served.
bool serve_rediscovered(const Discovery &found)
{
    if (!serving) {
        free_list(found.list);
        return false;
    }
    if (serve_discovered(found))
        return true;
    free_list(found.list);
    report_replacing_failed();
    return false;
}

// At most one rediscovery at a time; a request that finds one running is
// served from the list before it. True when this call installed a new list.
// The probe runs outside the lifecycle turn, so a cleanup never waits for
// its driver calls, and a load waits only for the probe's read of a device
// file both read. When a load or cleanup holds the turn as the probe ends,
// the rediscovered list is dropped; what it read still counts in the lists
// published later. One that could not install its list does not count as
// done: the next request that finds the list stale tries again.
bool rediscover()
{
    if (!discovery_is_stale() || rediscovering.exchange(true))
        return false;
    bool installed = false;
    if (discovery_is_stale()) {
        Discovery found = discover_gpus();
        if (lifecycle_turn.try_take()) {
            installed = serve_rediscovered(found);
            lifecycle_turn.give_back();
        } else {
            free_list(found.list);
        }
    }
    rediscovering.store(false);
    return installed;
}

void stop_serving()
{
    serving = false;
    dev_list = nullptr;
    install_list(nullptr, {});
}

} // namespace

// Off by default: then a request pays one load for it.
void rediscover_if_stale(ListPin &served) noexcept
{
    if (refresh_after_ns.load(std::memory_order_relaxed) != kRefreshOff && rediscover())
        served.renew();
}

bool stop_serving_for_cleanup(bool terminating) noexcept
{
    if (terminating) {
        LifecycleHeld lifecycle;
        stop_serving();
        wait_for_requests_to_leave();
        release_spare_generations();
        return true;
    }
    if (!lifecycle_turn.try_take())
        return false;
    const bool busy = requests_in_flight();
    if (!busy) {
        stop_serving();
        release_spare_generations();
    }
    lifecycle_turn.give_back();
    return !busy;
}

} // namespace kelvora

extern "C" {

// A load without cleanup since the last one replaces the list; the one
// before is released once no request uses it.
void KelvoraCIMInit(void)
{
    using namespace kelvora;
    LifecycleHeld lifecycle;
    write_literal(STDERR_FILENO, "kelvora_cim:KelvoraCIMInit:  initialize the  Provider.\n\n");
    read_refresh_setting();
    // No rediscovery installs while this holds the turn, so its list is the
    // latest. Without memory for it, no GPU is served.
    Discovery found = discover_gpus();
    log_load(found.list);
    if (!serve_discovered(found)) {
        free_list(found.list);
        install_list(nullptr, {});
        dev_list = nullptr;
    }
    serving = true;
}

} // extern "C"
