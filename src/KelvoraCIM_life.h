// The provider's life: the load, the cleanup and the opt-in rediscovery,
// which take turns installing the device list that requests are served from.
#ifndef KELVORA_CIM_LIFE_H
#define KELVORA_CIM_LIFE_H

#include "drv_operation_lists.h"

namespace kelvora
{

// With KELVORA_REFRESH_SECONDS set and the last discovery older than that,
// discovers the GPUs again before a request is served; a request whose
// rediscovery installed a new list is served from that one.
void rediscover_if_stale(ListPin &served) noexcept;

// Cleanup: true when everything was released. An idle unload (`terminating`
// false) releases nothing and returns false while a request is inside the
// provider or a load or rediscovery runs; a terminating one waits for them.
bool stop_serving_for_cleanup(bool terminating) noexcept;

} // namespace kelvora

#endif // KELVORA_CIM_LIFE_H
