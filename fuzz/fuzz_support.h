// What both fuzz targets share: the module under test, request paths, the
// way a broken invariant is reported, and the simulated host they run on.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "provider_requests.h"
#include "test_broker.h"
#include "vmgfx_sim.h"

// Reaches libFuzzer's own copy of stderr, which -close_fd_mask keeps open.
extern "C" void __sanitizer_report_error_summary(const char *summary) __attribute__((weak));

namespace fuzzsupport
{

using ::class_path;
using ::gpu_path;
using ::kClass;
using ::kModulePath;
using ::kNamespace;

// A broken invariant is a crash to libFuzzer: it saves the input and stops.
#define FUZZ_REQUIRE(condition)                                                                    \
    ((condition) ? (void)0 : fuzzsupport::invariant_broken(#condition, __FILE__, __LINE__))

[[noreturn]] inline void invariant_broken(const char *what, const char *file, int line)
{
    char line_text[512];
    snprintf(line_text, sizeof line_text, "%s:%d: invariant broken: %s", file, line, what);
    if (__sanitizer_report_error_summary != nullptr)
        __sanitizer_report_error_summary(line_text);
    fprintf(stderr, "%s\n", line_text);
    abort();
}

// One simulated host for the whole run, removed when the fuzzer exits
// normally (a crash keeps it for inspection).
inline vmgfxsim::Host &simulated_host()
{
    static vmgfxsim::Host *host = [] {
        auto *made = new vmgfxsim::Host(vmgfxsim::Host::temporary());
        made->activate();
        atexit([] { simulated_host().remove_all(); });
        return made;
    }();
    return *host;
}

// The module is opened once and never closed, so its coverage counters stay
// mapped for libFuzzer.
inline testbroker::Broker &broker()
{
    static auto *broker = new testbroker::Broker;
    return *broker;
}

inline void load_module()
{
    std::string error;
    if (!broker().load(kModulePath, "KelvoraCIM", &error)) {
        fprintf(stderr, "cannot load %s: %s\n", kModulePath.c_str(), error.c_str());
        abort();
    }
}

} // namespace fuzzsupport
