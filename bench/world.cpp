/*
 * Sets up the simulated host and loads the two providers into a broker each, then runs each
 * operation of kOperations on both until one differs. A load failure or a mismatch ends up as text
 * in problem_, which otherwise stays empty. Side picks the broker, library file and provider name
 * throughout, so a benchmark can run the same code on either.
 */
#include "world.h"

#include <unistd.h>

#include <cstdlib>

#include "KelvoraCIM_change.h"
#include "KelvoraCIM_settings.h"
#include "bench_model.h"
#include "operations.h"
#include "syslog_capture.h"

namespace bench
{
namespace
{

// Null until set_world runs, so that call has to come before the first world().
World *current_world;

const char *module_file(Side side)
{
    return side == Side::Module ? KELVORA_MODULE_PATH : KELVORA_FLOOR_PATH;
}

const char *provider_name(Side side)
{
    return side == Side::Module ? "KelvoraCIM" : "KelvoraFloor";
}

std::string describe(const testbroker::Outcome &outcome)
{
    std::string text = testbroker::rc_name(outcome.rc) + ":";
    for (const std::string &call : outcome.calls)
        text += " " + call + ";";
    return text;
}

} // namespace

const char *side_name(Side side)
{
    return side == Side::Module ? "module" : "floor";
}

testbroker::Path class_request()
{
    testbroker::Path path;
    path.ns = kNamespace;
    path.classname = kClass;
    return path;
}

testbroker::Path gpu_request(int index)
{
    testbroker::Path path = class_request();
    path.keys.emplace_back(kKeyDeviceId, testbroker::Value::chars(kGpuAddresses[index]));
    return path;
}

World::World() : host_(vmgfxsim::Host::temporary())
{
    // The settings have to be in place before the loads below, because a provider sees the
    // environment of its factory call.
    unsetenv(kRefreshSecondsEnv);
    unsetenv(kelvora::kChangePrincipalsEnv);
    unsetenv(kWaitEnv); // set, every enumeration would wait for a debugger
    setenv(kelvora::kModifyVfNumEnv, "1", 1);
    host_.activate();
    for (int i = 0; i < kGpuCount; ++i)
        host_.set(i, vmgfxsim::present_device(vmgfxsim::make_record(kGpuAddresses[i], 0)));
    // If the module fails to load, the floor is not tried and problem_ keeps the module's error.
    if (load(Side::Module) && load(Side::Floor))
        check_floor_matches_module();
}

World::~World()
{
    // Cleanup comes first, while the state directory still exists and the environment still names
    // it.
    for (Side side : {Side::Module, Side::Floor}) {
        if (broker(side).loaded())
            broker(side).cleanup(true);
    }
    host_.remove_all();
    vmgfxsim::Host::deactivate();
}

testbroker::Broker &World::broker(Side side)
{
    return side == Side::Module ? module_ : floor_;
}

bool World::load(Side side)
{
    std::string error;
    if (broker(side).load(module_file(side), provider_name(side), &error))
        return true;
    problem_ = error;
    return false;
}

void World::set_change_delay(int index, unsigned milliseconds)
{
    // get and set lock separately and set rewrites the record too, so a VF change landing between
    // them would be undone; call this while the device is idle.
    vmgfxsim::DeviceConfig config = host_.get(index);
    config.set_delay_ms = milliseconds;
    host_.set(index, config);
}

void World::hold_record_reads(int index)
{
    vmgfxsim::DeviceConfig config = host_.get(index);
    config.hold_get = true;
    host_.set(index, config);
}

// A floor that made fewer calls than the module would flatter nothing but
// the module; one that made other calls would measure something else.
void World::check_floor_matches_module()
{
    testbroker::Options traced;
    traced.record_calls = true;
    for (const Operation *operation : kOperations) {
        testbroker::Outcome module = operation->call(module_, traced);
        testbroker::Outcome floor = operation->call(floor_, traced);
        // Results are compared by number only: 8 instances against 7 is a mismatch, differing
        // property values are not.
        if (!module.ok() || module.rc != floor.rc || module.calls != floor.calls ||
            module.paths.size() != floor.paths.size() ||
            module.instances.size() != floor.instances.size()) {
            problem_ = std::string(operation->name) + ": module " + describe(module) +
                       "\n  floor " + describe(floor);
            return;
        }
    }
}

std::string syslog_destination()
{
    return "the stand-in log of the tests, linked into bench: each audit record is formatted "
           "into memory (the first " +
           std::to_string(kKeptLoggedLines) + " kept), and the host's log gets none";
}

World &world()
{
    return *current_world;
}

void set_world(World *w)
{
    // The pointer is borrowed: the caller keeps the World alive for as long as world() is used.
    current_world = w;
}

} // namespace bench
