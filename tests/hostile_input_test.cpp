// What a hostile client or an odd broker can make of the provider: the
// not-found line stays one bounded line, and instances carry their key
// whatever the broker copies into them.
#include "provider_fixture.h"

using testbroker::Outcome;
using testbroker::PropertyList;

namespace
{

// The whole captured output is compared, so the two spaces after the colon and the final newline
// count.
const std::string kNotFoundPrefix = "kelvora_cim: GetInstance: device_id:  ";
const std::string kNotFoundSuffix = " not found!\n";

struct HostileKey {
    const char *name;
    std::string key;
    std::string shown; // as the line must show it
};

std::vector<HostileKey> hostile_keys()
{
    // A newline and a copy of the provider's own kind of log line, then the terminal sequence that
    // clears the screen: printed raw, the key would pass for a second entry.
    const std::string forged =
        "zz\nkelvora_cim:KelvoraCIMInit:  initialize the  Provider.\n\x1b[2J";
    // A byte that can't be shown becomes \x and two hex digits, and so does a backslash, so that a
    // key holding the text \x41 can't be taken for an escaped byte. The limit is 256 characters as
    // shown: 254 plus a four-character escape makes 258, so the text ends after the 254 with dots,
    // while exactly 256 gets none.
    return {
        {"printable", "00:00.0", "00:00.0"},
        {"newline", forged,
         "zz\\x0akelvora_cim:KelvoraCIMInit:  initialize the  Provider.\\x0a\\x1b[2J"},
        {"escape", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        {"high byte", "\xff\x80", "\\xff\\x80"},
        {"backslash", "a\\x41", "a\\x5cx41"},
        {"long", std::string(10000, 'k'), std::string(256, 'k') + "..."},
        // An escape that would cross the limit is left out whole.
        {"escape at the limit", std::string(254, 'k') + "\x01" + "k",
         std::string(254, 'k') + "..."},
        {"exactly the limit", std::string(256, 'k'), std::string(256, 'k')},
    };
}

} // namespace

TEST_F(ProviderTest, TheNotFoundLineShowsAnyKeyAsOneBoundedLine)
{
    add_gpu(0, "01:00.0");
    load();
    for (const HostileKey &c : hostile_keys()) {
        // A new capture for each key keeps the earlier lines out of the comparison.
        FdCapture err(STDERR_FILENO);
        EXPECT_EQ(broker_.getInstance(gpu_path(c.key)).rc, CMPI_RC_ERR_NOT_FOUND) << c.name;
        EXPECT_EQ(err.text(), kNotFoundPrefix + c.shown + kNotFoundSuffix) << c.name;
    }
}

TEST_F(ProviderTest, TheNamespaceLineShowsAHostileNamespaceEscaped)
{
    load();
    // Capturing begins after load(), so whatever loading prints isn't compared.
    FdCapture out(STDOUT_FILENO);
    FdCapture err(STDERR_FILENO);
    broker_.enumerateInstanceNames(class_path(kClass, "root\nNamespace:  forged\x1b[2J"));
    EXPECT_EQ(out.text(), "Namespace:  root\\x0aNamespace:  forged\\x1b[2J\n");
}

// As OpenPegasus builds them: only the properties the provider set.
class WithoutKeyCopies : public ProviderTest
{
  protected:
    WithoutKeyCopies() : ProviderTest(testbroker::Flavor::Pegasus) {}

    void SetUp() override
    {
        ProviderTest::SetUp();
        add_gpu(0, "01:00.0", 3);
        load();
    }

    // ASSERT_* leaves only this helper, not the calling test; it keeps the lookups below from
    // running on no instance or a null property.
    void expect_keyed(const Outcome &outcome, const char *operation)
    {
        EXPECT_EQ(outcome.rc, CMPI_RC_OK) << operation;
        ASSERT_EQ(outcome.instances.size(), 1u) << operation;
        const testbroker::Value *key = outcome.instances[0].find("device_id");
        ASSERT_NE(key, nullptr) << operation << ": no device_id property";
        EXPECT_EQ(key->type, CMPI_string) << operation;
        EXPECT_EQ(key->text, "01:00.0") << operation;
    }
};

TEST_F(WithoutKeyCopies, EveryReturnedInstanceCarriesItsKeyProperty)
{
    FdCapture err(STDERR_FILENO);
    expect_keyed(broker_.enumerateInstances(class_path()), "ei");
    expect_keyed(broker_.enumerateInstances(class_path(), PropertyList{{"device_id", "vfnum"}}),
                 "ei device_id vfnum");
    expect_keyed(broker_.getInstance(gpu_path("01:00.0")), "gi");
}

TEST_F(WithoutKeyCopies, TheKeyPropertyIsSetFirst)
{
    FdCapture err(STDERR_FILENO);
    for (const Outcome &outcome :
         {broker_.enumerateInstances(class_path()), broker_.getInstance(gpu_path("01:00.0"))}) {
        ASSERT_EQ(outcome.instances.size(), 1u);
        std::vector<std::string> names;
        for (const auto &property : outcome.instances[0].properties)
            names.push_back(property.first);
        // Comparing ordered vectors fixes both the order and the set: a further or repeated
        // property fails too.
        EXPECT_EQ(names, (std::vector<std::string>{"device_id", "pf_bdf", "vfnum"}));
    }
}
