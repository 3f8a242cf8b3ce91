#include "operations.h"

#include "world.h"

namespace bench
{
namespace
{

// Built once: a request path is the client's, not part of either side's cost.
const testbroker::Path &class_path()
{
    static const testbroker::Path path = class_request();
    return path;
}

const testbroker::Path &quiet_gpu_path()
{
    static const testbroker::Path path = gpu_request(kQuietGpu);
    return path;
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

} // namespace

const Operation kEnumerateInstances = {"EnumerateInstances", enumerate_instances};
const Operation kEnumerateInstanceNames = {"EnumerateInstanceNames", enumerate_instance_names};
const Operation kGetInstance = {"GetInstance", get_instance};

} // namespace bench
