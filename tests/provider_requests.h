// Request paths for the provider's class, shared by the tests, the fuzz
// targets and the soak.
#pragma once

#include <string>

#include "test_broker.h"

inline const std::string kModulePath = KELVORA_MODULE_PATH;
inline const std::string kNamespace = "kelvora/cimv2";
inline const std::string kClass = "KELVORA_CIM";

inline testbroker::Path class_path(const std::string &classname = kClass,
                                   const std::string &ns = kNamespace)
{
    testbroker::Path path;
    path.ns = ns;
    path.classname = classname;
    return path;
}

inline testbroker::Path gpu_path(const std::string &pf_bdf)
{
    testbroker::Path path = class_path();
    path.keys.emplace_back("device_id", testbroker::Value::chars(pf_bdf));
    return path;
}
