/*
 * Turns the five benchmarked requests into uniform calls, so that a caller can run them through
 * whichever broker it holds without knowing their arguments. Paths and property lists are built on
 * first use and then reused, so later calls spend their time in the broker. The reads go to the
 * class or to the quiet GPU, the two VF changes to the other one. Both changes alternate between 5
 * and 6, with a toggle of their own that calls on both brokers share.
 */
#include "operations.h"

#include "bench_model.h"
#include "world.h"

namespace bench
{
namespace
{

// Built once: a request path is the client's, not part of either side's cost.
const testbroker::Path &class_path()
{
    // Team's members may come here at the same moment; the language initialises a function-local
    // static once even then, and afterwards the path is only read.
    static const testbroker::Path path = class_request();
    return path;
}

const testbroker::Path &quiet_gpu_path()
{
    static const testbroker::Path path = gpu_request(kQuietGpu);
    return path;
}

const testbroker::Path &reconfigured_gpu_path()
{
    static const testbroker::Path path = gpu_request(kReconfiguredGpu);
    return path;
}

// The next count to ask for; the benchmarks change counts from one thread.
const testbroker::PropertyList &next_vf_count()
{
    static const testbroker::PropertyList five = std::vector<std::string>{"5"};
    static const testbroker::PropertyList six = std::vector<std::string>{"6"};
    static bool ask_for_five = false;
    // Flipped before it is read, so the first call asks for 5 and the second for 6. With one call
    // on the module and then one on the floor, the module gets 5 and the floor 6.
    ask_for_five = !ask_for_five;
    return ask_for_five ? five : six;
}

// The instance and the list a client that names what it modifies sends.
const testbroker::NamedValues &next_vf_instance()
{
    static const testbroker::NamedValues five{{kPropertyVfNum, testbroker::Value::uint32(5)}};
    static const testbroker::NamedValues six{{kPropertyVfNum, testbroker::Value::uint32(6)}};
    static bool ask_for_five = false;
    ask_for_five = !ask_for_five;
    return ask_for_five ? five : six;
}

const testbroker::PropertyList &vfnum_list()
{
    static const testbroker::PropertyList list = std::vector<std::string>{kPropertyVfNum};
    return list;
}

testbroker::Outcome enumerate_instances(testbroker::Broker &broker,
                                        const testbroker::Options &options)
{
    return broker.enumerateInstances(class_path(), std::nullopt, options);
}

testbroker::Outcome enumerate_instance_names(testbroker::Broker &broker,
                                             const testbroker::Options &options)
{
    return broker.enumerateInstanceNames(class_path(), options);
}

testbroker::Outcome get_instance(testbroker::Broker &broker, const testbroker::Options &options)
{
    return broker.getInstance(quiet_gpu_path(), std::nullopt, options);
}

testbroker::Outcome change_vf_count(testbroker::Broker &broker, const testbroker::Options &options)
{
    return broker.getInstance(reconfigured_gpu_path(), next_vf_count(), options);
}

testbroker::Outcome modify_vf_count(testbroker::Broker &broker, const testbroker::Options &options)
{
    return broker.modifyInstance(reconfigured_gpu_path(), next_vf_instance(), vfnum_list(),
                                 options);
}

} // namespace

// The extern declarations in operations.h give these constants external linkage; a plain
// namespace-scope const would stay private to this file.
const Operation kEnumerateInstances = {"EnumerateInstances", "EnumerateInstances",
                                       enumerate_instances};
const Operation kEnumerateInstanceNames = {"EnumerateInstanceNames", "EnumerateInstanceNames",
                                           enumerate_instance_names};
const Operation kGetInstance = {"GetInstance", "GetInstance", get_instance};
const Operation kChangeVfCount = {"VfChange", "VF change", change_vf_count};
const Operation kModifyVfCount = {"ModifyInstanceVfChange", "VF change by ModifyInstance",
                                  modify_vf_count};

} // namespace bench
