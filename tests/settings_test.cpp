// The settings file: read at its fixed path (here the test's own file, through
// libkelvorasettingsfile.so), overridden per setting by the environment,
// looked at again at most once a second, and ignored whole when anyone but
// root may write it.
#include "provider_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

using testbroker::NamedValues;
using testbroker::Options;
using testbroker::Outcome;
using testbroker::PropertyList;
using testbroker::Value;

namespace
{

// The path the module opens and names in its warnings. The test's file really lives at path(): the
// interposer redirects the open, not the text of a message.
const std::string kFile = KELVORA_SETTINGS_FILE;
const char *const kSettingsDirEnv = "KELVORA_TEST_SETTINGS_DIR";
// SetUp and TearDown both unset these, since a value in the environment would override the file
// under test. A setting added to the module's file belongs here too.
const char *const kSettingNames[] = {"KELVORA_MODIFY_VFNUM", "KELVORA_VF_CHANGE_PRINCIPALS",
                                     "KELVORA_REFRESH_SECONDS"};
const std::string kGpu = "3b:00.0";

// Longer than the module's pause between two looks at the file.
void wait_for_the_next_look()
{
    // The extra 100 ms puts the next request past the one-second pause, so the module has to look
    // again rather than answer from what it last read.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
}

// Builds the whole expected record. The text starts with its own space because it follows the path
// directly, and facility keeps its LOG_DAEMON default, which operator== compares as well.
LoggedLine warning(const std::string &text)
{
    return {LOG_WARNING, "kelvora_cim: " + kFile + text};
}

class SettingsFile : public ProviderTest
{
  protected:
    void SetUp() override
    {
        ProviderTest::SetUp();
        for (const char *name : kSettingNames)
            unsetenv(name);
        // A writable array, because mkdtemp replaces the six X's in place.
        char pattern[] = "/tmp/kelvora-settings-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // mkdtemp creates the directory with mode 0700; 0755 lets others read it but leaves
        // writing to the owner, so the directory itself gives no cause to ignore the file.
        chmod(dir_.c_str(), 0755);
        // The interposer reads this variable at each redirected open, so it has to be set before a
        // test calls load().
        setenv(kSettingsDirEnv, dir_.c_str(), 1);
        add_gpu(0, kGpu, 1);
    }

    void TearDown() override
    {
        ProviderTest::TearDown();
        for (const char *name : kSettingNames)
            unsetenv(name);
        unsetenv(kSettingsDirEnv);
        // The file goes first because rmdir removes only an empty directory. In a skipped test
        // there is no file and the unlink simply fails.
        unlink(path().c_str());
        rmdir(dir_.c_str());
    }

    // The name must equal the last component of KELVORA_SETTINGS_FILE, which the interposer
    // appends to the directory; with another name the module would find no file.
    std::string path() const { return dir_ + "/kelvoracim.conf"; }

    // Replaced whole, as an editor saves it.
    void write(const std::string &content, mode_t mode = 0644)
    {
        // Written beside the target, so the rename stays within one file system and swaps the file
        // in one step: a reader opens the old file or the new one, never a half-written one.
        const std::string next = path() + ".new";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before its mode is set and it is renamed.
        std::ofstream(next, std::ios::binary) << content;
        // Set explicitly because the umask shapes the mode of a newly created file, and before the
        // rename so the file never appears at path() with another mode.
        chmod(next.c_str(), mode);
        ASSERT_EQ(rename(next.c_str(), path().c_str()), 0);
    }

    // The module accepts only a file root owns.
    static bool as_root() { return geteuid() == 0; }

    // By "alice", whom the files here allow to change counts.
    Outcome modify(uint32_t count)
    {
        NamedValues instance{{"device_id", Value::chars(kGpu)}, {"vfnum", Value::uint32(count)}};
        Options options;
        options.principal = "alice";
        return broker_.modifyInstance(gpu_path(kGpu), instance, PropertyList{{"vfnum"}}, options);
    }

    // Asks for the change through getInstance, with "2" in the property list, instead of
    // modifyInstance. It therefore depends on KELVORA_VF_CHANGE_PRINCIPALS alone and succeeds even
    // where KELVORA_MODIFY_VFNUM is not set.
    Outcome change_by(const std::string &principal)
    {
        Options options;
        options.principal = principal;
        return broker_.getInstance(gpu_path(kGpu), PropertyList{{"2"}}, options);
    }

    // The records other than the audit trail's.
    static std::vector<LoggedLine> settings_records()
    {
        // Requests and loads leave records of their own; dropping them lets a test compare the
        // rest for exact equality, so an unexpected extra warning fails it too.
        std::vector<LoggedLine> kept;
        for (const LoggedLine &line : logged_lines()) {
            if (line.text.find("VF change by") == std::string::npos &&
                line.text.find(" loaded: ") == std::string::npos)
                kept.push_back(line);
        }
        return kept;
    }

    std::string dir_;
};

struct ContentCase {
    const char *name;
    // A std::string, not a C string, because one case holds a NUL byte in the middle and must keep
    // its full length.
    std::string content;
    bool modify_enabled;
    std::vector<std::string> warnings; // after the file's path
};

// Only the exact value 1 enables modifying. The NUL case passes its length, 25, since the literal
// would otherwise end after the 22 characters before the NUL. The last case is 23 + 8192 = 8215
// bytes, so its valid first line is dropped with the rest.
const ContentCase kContents[] = {
    {"no setting", "# KELVORA_MODIFY_VFNUM=1\n\n", false, {}},
    {"set", "KELVORA_MODIFY_VFNUM=1\n", true, {}},
    {"white space and CRLF", "  # comment\r\n\n\t KELVORA_MODIFY_VFNUM = 1 \r\n", true, {}},
    {"no newline at the end", "KELVORA_MODIFY_VFNUM=1", true, {}},
    {"another value", "KELVORA_MODIFY_VFNUM=yes\n", false, {}},
    {"quotes are kept", "KELVORA_MODIFY_VFNUM=\"1\"\n", false, {}},
    {"malformed and unknown lines",
     "just words\nKELVORA_MODIFY_VFNUM=1\nkelvora_modify_vfnum=0\n=1\nKELVORA_\x1b[2J=1\n",
     true,
     {" line 1: not NAME=value: ignored", " line 3: no such setting: kelvora_modify_vfnum: ignored",
      " line 4: no such setting: : ignored",
      " line 5: no such setting: KELVORA_\\x1b[2J: ignored"}},
    {"repeated: the first counts",
     "KELVORA_MODIFY_VFNUM=0\nKELVORA_MODIFY_VFNUM=1\n",
     false,
     {" line 2: set on an earlier line: KELVORA_MODIFY_VFNUM: ignored"}},
    {"a NUL byte",
     std::string("KELVORA_MODIFY_VFNUM=1\0x\n", 25),
     false,
     {" line 1: it holds a NUL byte: ignored"}},
    {"too large",
     "KELVORA_MODIFY_VFNUM=1\n" + std::string(8192, '#'),
     false,
     {" is ignored: it is larger than 8192 bytes"}},
};

} // namespace

TEST_F(SettingsFile, LinesAreReadAsDocumented)
{
    if (!as_root())
        GTEST_SKIP() << "the module uses only a settings file root owns; run as root";
    for (const ContentCase &c : kContents) {
        write(c.content);
        // Cleared before the load, because the warnings about the file's lines are part of what is
        // compared below.
        clear_logged_lines();
        load();
        EXPECT_EQ(modify(3).rc, c.modify_enabled ? CMPI_RC_OK : CMPI_RC_ERR_NOT_SUPPORTED)
            << c.name;
        std::vector<LoggedLine> want;
        for (const std::string &text : c.warnings)
            want.push_back(warning(text));
        EXPECT_EQ(settings_records(), want) << c.name;
        broker_.cleanup(true);
        broker_.unload(); // the next case's load looks at the file afresh
    }
}

TEST_F(SettingsFile, TheEnvironmentOverridesEachSetting)
{
    if (!as_root())
        GTEST_SKIP() << "the module uses only a settings file root owns; run as root";
    write("KELVORA_VF_CHANGE_PRINCIPALS=alice\nKELVORA_MODIFY_VFNUM=1\n");
    load();
    EXPECT_EQ(change_by("alice").rc, CMPI_RC_OK);
    EXPECT_EQ(change_by("bob").rc, CMPI_RC_ERR_ACCESS_DENIED);
    EXPECT_EQ(modify(3).rc, CMPI_RC_OK);

    // No wait follows these setenv calls: the environment counts from the next request, unlike a
    // change to the file.
    setenv("KELVORA_VF_CHANGE_PRINCIPALS", "bob", 1);
    EXPECT_EQ(change_by("alice").rc, CMPI_RC_ERR_ACCESS_DENIED);
    EXPECT_EQ(change_by("bob").rc, CMPI_RC_OK);
    setenv("KELVORA_VF_CHANGE_PRINCIPALS", "", 1); // set, empty: nobody
    EXPECT_EQ(change_by("alice").rc, CMPI_RC_ERR_ACCESS_DENIED);
    setenv("KELVORA_MODIFY_VFNUM", "0", 1);
    // Alice is not an allowed principal at this point either, yet the answer is "not supported"
    // and not "access denied": the switched-off setting decides first.
    EXPECT_EQ(modify(3).rc, CMPI_RC_ERR_NOT_SUPPORTED);
}

TEST_F(SettingsFile, RefreshSecondsComeFromTheFileAtLoad)
{
    if (!as_root())
        GTEST_SKIP() << "the module uses only a settings file root owns; run as root";
    write("KELVORA_REFRESH_SECONDS=0\n");
    load();
    // Added after the load; with a refresh of 0 seconds the next enumeration must already show it
    // beside the one from SetUp, hence 2.
    add_gpu(1, "86:00.0", 0);
    EXPECT_EQ(broker_.enumerateInstanceNames(class_path()).paths.size(), 2u);
}

TEST_F(SettingsFile, AChangedFileCountsFromTheNextLook)
{
    if (!as_root())
        GTEST_SKIP() << "the module uses only a settings file root owns; run as root";
    write("KELVORA_VF_CHANGE_PRINCIPALS=alice\n");
    load();
    EXPECT_EQ(change_by("bob").rc, CMPI_RC_ERR_ACCESS_DENIED);
    write("KELVORA_VF_CHANGE_PRINCIPALS=bob\n");
    wait_for_the_next_look();
    EXPECT_EQ(change_by("bob").rc, CMPI_RC_OK);
    EXPECT_EQ(change_by("alice").rc, CMPI_RC_ERR_ACCESS_DENIED);
    unlink(path().c_str());
    wait_for_the_next_look();
    EXPECT_EQ(change_by("carol").rc, CMPI_RC_OK); // no file: everyone
}

struct UnsafeCase {
    const char *name;
    void (*make_unsafe)(const std::string &dir, const std::string &file);
    std::string why;
};

// Each case breaks one condition and leaves the others intact: 0664 adds only the group's write
// bit to 0644, 0646 only the others' one.
const UnsafeCase kUnsafe[] = {
    {"group may write", [](const std::string &, const std::string &f) { chmod(f.c_str(), 0664); },
     " is ignored: its group or others may write it; it decides who may change a VF count, "
     "so only root may write it"},
    {"others may write", [](const std::string &, const std::string &f) { chmod(f.c_str(), 0646); },
     " is ignored: its group or others may write it; it decides who may change a VF count, "
     "so only root may write it"},
    {"not root's",
     [](const std::string &, const std::string &f) { EXPECT_EQ(chown(f.c_str(), 1234, 0), 0); },
     " is ignored: it is not owned by root; it decides who may change a VF count, so only root "
     "may write it"},
    {"its directory open to others",
     [](const std::string &d, const std::string &) { chmod(d.c_str(), 0777); },
     " is ignored: anyone but root may write its directory /etc/kelvoracim; the file decides "
     "who may change a VF count"},
    {"a symbolic link",
     [](const std::string &, const std::string &f) {
         // The link points to the same file with its owner and mode unchanged, so only the link
         // itself can be the reason for the warning.
         rename(f.c_str(), (f + ".target").c_str());
         EXPECT_EQ(symlink((f + ".target").c_str(), f.c_str()), 0);
     },
     " is ignored: it is a symbolic link"},
};

// Made unsafe after the load, so the warning comes from a later look, once
// for as long as the file stays as it is.
TEST_F(SettingsFile, AFileOthersMayWriteIsIgnoredWithOneRecord)
{
    if (!as_root())
        GTEST_SKIP() << "the module uses only a settings file root owns; run as root";
    for (const UnsafeCase &c : kUnsafe) {
        // A new file replaces the previous case's, and the chmod after it undoes the 0777 of the
        // directory case, so no fault carries over.
        write("KELVORA_VF_CHANGE_PRINCIPALS=alice\n");
        chmod(dir_.c_str(), 0755);
        load();
        // Shows that the file was in force first; without this, bob being let in later would prove
        // nothing.
        ASSERT_EQ(change_by("bob").rc, CMPI_RC_ERR_ACCESS_DENIED) << c.name;
        c.make_unsafe(dir_, path());
        clear_logged_lines();
        wait_for_the_next_look();
        EXPECT_EQ(change_by("bob").rc, CMPI_RC_OK) << c.name; // as with no file
        // A second look at the unchanged file, which must not add a second record to the one
        // expected below.
        wait_for_the_next_look();
        EXPECT_EQ(change_by("bob").rc, CMPI_RC_OK) << c.name;
        EXPECT_EQ(settings_records(), std::vector<LoggedLine>{warning(c.why)}) << c.name;
        broker_.cleanup(true);
        broker_.unload();
        unlink(path().c_str());
        unlink((path() + ".target").c_str());
    }
}

TEST_F(SettingsFile, AFileNotRootsIsIgnoredForAnyUser)
{
    write("KELVORA_MODIFY_VFNUM=1\n");
    // Only root can give a file away. For any other user the file just written is already not
    // root's, so this test needs no skip.
    if (as_root()) {
        ASSERT_EQ(chown(path().c_str(), 1234, 1234), 0);
    }
    load();
    EXPECT_EQ(modify(3).rc, CMPI_RC_ERR_NOT_SUPPORTED);
    EXPECT_EQ(settings_records(),
              std::vector<LoggedLine>{warning(" is ignored: it is not owned by root; it decides "
                                              "who may change a VF count, so only root may "
                                              "write it")});
}

// Requests on many threads while the file changes under them: each sees
// the file either as it was or as it became, never anything else.
TEST_F(SettingsFile, RequestsSeeOneWholeFileWhileItChanges)
{
    if (!as_root())
        GTEST_SKIP() << "the module uses only a settings file root owns; run as root";
    // Both versions allow only alice, so bob must be refused at every moment. If a request ever
    // saw no file or an incomplete one, he could be let in, as everyone is when no principals are
    // set.
    const std::string on = "KELVORA_MODIFY_VFNUM=1\nKELVORA_VF_CHANGE_PRINCIPALS=alice\n";
    const std::string off = "KELVORA_MODIFY_VFNUM=0\nKELVORA_VF_CHANGE_PRINCIPALS=alice\n";
    write(on);
    load();
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&] {
            while (!stop.load()) {
                // Either answer is right, since the request may fall before or after a change; any
                // other code counts as unexpected.
                const CMPIrc rc = modify(2).rc;
                if (rc != CMPI_RC_OK && rc != CMPI_RC_ERR_NOT_SUPPORTED)
                    ++unexpected;
                if (change_by("bob").rc != CMPI_RC_ERR_ACCESS_DENIED)
                    ++unexpected;
            }
        });
    }
    // Starts with off because on is already in place, so every round changes the content. 24
    // rounds of 100 ms last about 2.4 seconds, long enough for the module to look again while the
    // clients run.
    for (int round = 0; round < 24; ++round) {
        write(round % 2 == 0 ? off : on);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop.store(true);
    // The threads use this function's locals by reference, so they must end before the count is
    // read and the locals go away.
    for (std::thread &client : clients)
        client.join();
    EXPECT_EQ(unexpected.load(), 0);
}
