// EnumerateInstanceNames and EnumerateInstances.
#include "provider_fixture.h"

using testbroker::Instance;
using testbroker::Options;
using testbroker::Outcome;
using testbroker::Path;

namespace
{

// The output is compared byte for byte, so both spaces after the colon matter.
std::string namespace_line(const std::string &ns)
{
    return "Namespace:  " + ns + "\n";
}

// Checks the shape of the path on the way: one key, named device_id, of string type. The EXPECT
// does not stop the test, but at(0) throws on an empty list rather than reading past its end.
std::string key_of(const Path &path)
{
    EXPECT_EQ(path.keys.size(), 1u);
    EXPECT_EQ(path.keys.at(0).first, "device_id");
    EXPECT_EQ(path.keys.at(0).second.type, CMPI_string);
    return path.keys.at(0).second.text;
}

// Keeps the order in which the properties were returned, so a comparison also pins that order.
std::vector<std::string> property_names(const Instance &inst)
{
    std::vector<std::string> names;
    for (const auto &property : inst.properties)
        names.push_back(property.first);
    return names;
}

} // namespace

class Enumeration : public ProviderTest
{
  protected:
    // vmgfx32, vmgfx35 and vmgfx36, discovered in that order.
    void load_three_gpus()
    {
        // The first argument is an index that starts at vmgfx32, so 0, 3 and 4 give the three
        // devices named above, with gaps between them. The count of 0 in the middle checks that a
        // GPU without VFs is still listed.
        add_gpu(0, "00:01.0", 2);
        add_gpu(3, "3b:00.0", 0);
        add_gpu(4, "86:00.0", 16);
        load();
    }
};

TEST_F(Enumeration, NamesComeInDiscoveryOrderInTheProvidersNamespace)
{
    load_three_gpus();
    FdCapture out(STDOUT_FILENO);
    FdCapture err(STDERR_FILENO);
    // Asks under a different class and namespace on purpose. The paths returned must carry the
    // provider's own kClass and kNamespace, while the line printed on standard output repeats the
    // namespace of the request.
    Outcome outcome = broker_.enumerateInstanceNames(class_path("CIM_Sensor", "root/cimv2"));

    EXPECT_EQ(outcome.rc, CMPI_RC_OK);
    EXPECT_FALSE(outcome.has_msg);
    // The end of the results must be signalled exactly once. The failing requests further down
    // expect 0.
    EXPECT_EQ(outcome.done_count, 1);
    // Fatal, because the loop below indexes three entries.
    ASSERT_EQ(outcome.paths.size(), 3u);
    const char *expected[] = {"00:01.0", "3b:00.0", "86:00.0"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(outcome.paths[i].ns, kNamespace);
        EXPECT_EQ(outcome.paths[i].classname, kClass);
        EXPECT_EQ(key_of(outcome.paths[i]), expected[i]);
    }
    EXPECT_EQ(out.text(), namespace_line("root/cimv2"));
    EXPECT_EQ(err.text(), process_line());
}

TEST_F(Enumeration, InstancesCarryTheKeyTheAddressAndTheDriversVfCount)
{
    load_three_gpus();
    FdCapture out(STDOUT_FILENO);
    FdCapture err(STDERR_FILENO);
    Outcome outcome = broker_.enumerateInstances(class_path());

    EXPECT_EQ(outcome.rc, CMPI_RC_OK);
    EXPECT_EQ(outcome.done_count, 1);
    ASSERT_EQ(outcome.instances.size(), 3u);
    // The second value is the VF count given to add_gpu. The address serves twice, as the
    // device_id key and as pf_bdf.
    const std::pair<const char *, CMPIUint32> expected[] = {
        {"00:01.0", 2}, {"3b:00.0", 0}, {"86:00.0", 16}};
    for (size_t i = 0; i < 3; ++i) {
        const Instance &inst = outcome.instances[i];
        EXPECT_EQ(inst.path.ns, kNamespace);
        EXPECT_EQ(inst.path.classname, kClass);
        EXPECT_EQ(key_of(inst.path), expected[i].first);
        // All three properties are expected, in this order, when the request has no property list.
        EXPECT_EQ(property_names(inst), (std::vector<std::string>{"device_id", "pf_bdf", "vfnum"}));
        EXPECT_EQ(inst.find("pf_bdf")->text, expected[i].first);
        EXPECT_EQ(inst.find("vfnum")->type, CMPI_uint32);
        EXPECT_EQ(inst.find("vfnum")->uint, expected[i].second);
    }
    EXPECT_EQ(out.text(), ""); // only the names enumeration prints its namespace
    EXPECT_EQ(err.text(), process_line());
}

TEST_F(Enumeration, APropertyListKeepsTheKeyAndTheNamedProperties)
{
    load_three_gpus();
    Outcome outcome = broker_.enumerateInstances(class_path(), std::vector<std::string>{"vfnum"});
    ASSERT_EQ(outcome.instances.size(), 3u);
    // device_id stays although the list does not name it, since it is the key. pf_bdf is not named
    // and must be gone.
    EXPECT_EQ(property_names(outcome.instances[2]),
              (std::vector<std::string>{"device_id", "vfnum"}));
    EXPECT_EQ(outcome.instances[2].find("vfnum")->uint, 16u);
}

// Finding no GPU is not an error: the request succeeds, returns nothing and still signals its end.
TEST_F(Enumeration, AnEmptyHostIsACompleteEmptyAnswer)
{
    load();
    FdCapture out(STDOUT_FILENO);
    for (const Outcome &outcome :
         {broker_.enumerateInstanceNames(class_path()), broker_.enumerateInstances(class_path())}) {
        EXPECT_EQ(outcome.rc, CMPI_RC_OK);
        EXPECT_TRUE(outcome.paths.empty() && outcome.instances.empty());
        EXPECT_EQ(outcome.done_count, 1);
    }
    // Two requests ran but only one line is expected, because enumerateInstances does not print
    // the namespace.
    EXPECT_EQ(out.text(), namespace_line(kNamespace));
}

TEST_F(Enumeration, AnUnrelatedClassIsRefusedWithNothingReturned)
{
    load_three_gpus();
    FdCapture out(STDOUT_FILENO);
    FdCapture err(STDERR_FILENO);
    for (const char *classname : {"CIM_ComputerSystem", "CIM_LogicalDevice", "No_Such_Class"}) {
        for (const Outcome &outcome : {broker_.enumerateInstanceNames(class_path(classname)),
                                       broker_.enumerateInstances(class_path(classname))}) {
            // The class is checked before anything is returned, so a refused request delivers no
            // results and no end signal.
            EXPECT_EQ(outcome.rc, CMPI_RC_ERR_INVALID_CLASS) << classname;
            EXPECT_FALSE(outcome.has_msg);
            EXPECT_TRUE(outcome.paths.empty() && outcome.instances.empty());
            EXPECT_EQ(outcome.done_count, 0);
        }
    }
    // One line for each of the three classes: the names enumeration prints the namespace even when
    // it then refuses the class.
    EXPECT_EQ(out.text(),
              namespace_line(kNamespace) + namespace_line(kNamespace) + namespace_line(kNamespace));
    // Six lines, from three classes with two requests each: a refused request still writes its
    // process line.
    EXPECT_EQ(err.text(), process_line() + process_line() + process_line() + process_line() +
                              process_line() + process_line());
}

TEST_F(Enumeration, AnObjectTheBrokerCannotCreateEndsTheRequestWithFailure)
{
    load_three_gpus();
    struct Case {
        const char *name;
        Options faults;
        bool names_affected;
    };
    Options no_path;
    // The very first path fails. Both kinds of enumeration create paths, so both must fail.
    no_path.fail_new_object_path_at = 1;
    Options no_instance;
    // The second instance fails after the first was created, so the request breaks off midway and
    // must not signal a normal end. The names enumeration creates no instances and succeeds under
    // the same fault.
    no_instance.fail_new_instance_at = 2;
    for (const Case &c : {Case{"path", no_path, true}, Case{"instance", no_instance, false}}) {
        Outcome instances = broker_.enumerateInstances(class_path(), std::nullopt, c.faults);
        EXPECT_EQ(instances.rc, CMPI_RC_ERR_FAILED) << c.name;
        EXPECT_EQ(instances.done_count, 0) << c.name;
        Outcome names = broker_.enumerateInstanceNames(class_path(), c.faults);
        EXPECT_EQ(names.rc, c.names_affected ? CMPI_RC_ERR_FAILED : CMPI_RC_OK) << c.name;
        EXPECT_EQ(names.done_count, c.names_affected ? 0 : 1) << c.name;
    }
}

TEST_F(Enumeration, AMissingNamespacePrintsAnEmptyOne)
{
    load_three_gpus();
    Options null_namespace;
    null_namespace.null_namespace = true;
    Options no_text;
    no_text.namespace_without_text = true;
    FdCapture out(STDOUT_FILENO);
    // Covers two ways of lacking a namespace: a null one, and one whose text is missing. Both must
    // print an empty name, and neither may cost the client its three paths.
    for (const Options &faults : {null_namespace, no_text}) {
        Outcome outcome = broker_.enumerateInstanceNames(class_path(), faults);
        EXPECT_EQ(outcome.rc, CMPI_RC_OK);
        EXPECT_EQ(outcome.paths.size(), 3u);
    }
    EXPECT_EQ(out.text(), namespace_line("") + namespace_line(""));
}
