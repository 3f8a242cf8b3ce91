// kelvora-cli as a user runs it: a child process, on a temporary simulated
// host that the tool's own sim verbs set up (and, for records no verb can
// make, the simulator's control API).
#include "vmgfx_sim.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace
{

// The status stays -1 unless the child exits by itself. A failed fork or death by a signal
// therefore matches none of the expected codes, which are 0 or above, and the test fails on its
// status check.
struct Result {
    int status = -1;
    std::string out, err;
};

// Returns the whole file as bytes. A file that can't be opened gives an empty string and no error,
// so a child that died before creating its output files looks like one that printed nothing; the
// exit status tells the two apart.
std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

using Environment = std::vector<std::pair<std::string, std::string>>;

// A kelvora-cli child process; its output goes to files until it ends.
struct Child {
    // Also -1 when fork failed, which finish() checks before waiting.
    pid_t pid = -1;
    std::string out_path, err_path;
};

// Starts kelvora-cli with these arguments, VMGFX_SIM_DIR unset and `env` set.
Child start_cli(const std::vector<std::string> &args, const Environment &env = {})
{
    // The test process's pid and this counter keep file names apart, both between children running
    // at once and between test processes running in parallel. In process 4242 the first child gets
    // kelvora_cli_out.4242.0 and the second kelvora_cli_out.4242.1.
    static int started = 0;
    const std::filesystem::path scratch = std::filesystem::temp_directory_path();
    const std::string suffix = std::to_string(getpid()) + "." + std::to_string(started++);
    // The paths are settled before fork, so the child that opens the files and the parent that
    // later reads them agree on the names.
    Child c{-1, scratch / ("kelvora_cli_out." + suffix), scratch / ("kelvora_cli_err." + suffix)};
    // These pointers borrow the strings in `args`, which must stay alive and unresized until the
    // child has called execv. The casts are there because execv takes non-const char pointers,
    // though it doesn't modify the text.
    std::vector<char *> argv{const_cast<char *>(KELVORA_CLI)};
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    // execv finds the end of the arguments by this null entry.
    argv.push_back(nullptr);
    c.pid = fork();
    if (c.pid == 0) {
        // A VMGFX_SIM_DIR in the developer's own shell would give sim show a host, and the case
        // that expects "no state directory" would fail. `env` is applied afterwards, so a caller
        // can still set the variable on purpose.
        unsetenv("VMGFX_SIM_DIR");
        for (const auto &variable : env)
            setenv(variable.first.c_str(), variable.second.c_str(), 1);
        int out = open(c.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(c.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Codes 126 and 127 separate a failed redirection from a failed exec in the test's report.
        // _exit, unlike exit, runs no exit handlers and flushes no stdio buffers copied from the
        // test process, so the test's own output isn't printed twice.
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(126);
        execv(KELVORA_CLI, argv.data());
        _exit(127);
    }
    // The parent returns while the child may still be running. Each Child has to go to finish()
    // once, which reaps it and deletes its two files.
    return c;
}

// Waits for the child to end: its exit status and output.
Result finish(const Child &c)
{
    Result r;
    int status = 0;
    // The check on the pid comes first because waitpid(-1) would wait for whichever child ends
    // next and report that one's status.
    if (c.pid > 0 && waitpid(c.pid, &status, 0) == c.pid && WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    // The files are read after the wait, when the child has written the last of its output, and
    // then removed so that runs don't pile up in the temporary directory.
    r.out = slurp(c.out_path);
    r.err = slurp(c.err_path);
    std::filesystem::remove(c.out_path);
    std::filesystem::remove(c.err_path);
    return r;
}

// Blocks until the command ends. A command that is expected to hang in the simulated driver has to
// use start_cli() and finish() separately.
Result run_cli(const std::vector<std::string> &args, const Environment &env = {})
{
    return finish(start_cli(args, env));
}

// Nothing a terminal could act on: printable ASCII and line ends only.
bool printable_lines(const std::string &text)
{
    // Tab, carriage return, DEL (0x7f) and bytes from 0x80 up fail too, so UTF-8 text outside
    // ASCII doesn't pass unless it has been escaped.
    for (unsigned char c : text) {
        if (c != '\n' && (c < 0x20 || c > 0x7e))
            return false;
    }
    return true;
}

// The one JSON document a --json run printed: one line, pure ASCII, and
// accepted by a strict parser (which also refuses bytes that are not UTF-8).
nlohmann::json json_document(const std::string &out)
{
    // The first newline has to be the last byte, which means one line that is properly ended. The
    // test for empty text is needed because size() - 1 would wrap round to npos, the same value
    // find() returns when there is no newline.
    EXPECT_TRUE(!out.empty() && out.find('\n') == out.size() - 1) << out;
    EXPECT_TRUE(printable_lines(out)) << out;
    // With exceptions turned off, bad input gives a discarded value, so the failure is reported
    // with the text that caused it. The checks are EXPECT because gtest's ASSERT macros can't be
    // used in a function that returns a value.
    nlohmann::json doc = nlohmann::json::parse(out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << out;
    return doc;
}

// A final newline adds no empty entry: "a\nb\n" gives two lines. Tests rely on this when they
// compare line counts.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Ends the error line of a usage mistake, the kind that exits with 64. Errors from the provider or
// from a sim verb acting on a host are expected without it.
const std::string see_help = " (see kelvora-cli --help)\n";
const std::string bad_count = "the first property-list entry is neither a property name nor a VF "
                              "count from 0 to 2147483647";

// The address goes between the quotes unescaped, so this suits plain addresses such as 3b:00.0. A
// test with quotes, backslashes or control bytes in the address has to build its own path.
std::string path_of(const std::string &bdf)
{
    return "kelvora/cimv2:KELVORA_CIM.device_id=\"" + bdf + "\"";
}

// Gives each test its own host directory with three GPUs, 3b:00.0, 5e:00.0 and 86:00.0, at
// /dev/vmgfx32 to /dev/vmgfx34, each with no VFs. The other five slots are absent. Expected output
// in the tests depends on this starting state.
class KelvoraCli : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/kelvora_cli_host.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = std::string(pattern) + "/host"; // sim init creates it
        // A failed ASSERT in SetUp makes gtest skip the test body, so no test runs against a host
        // that was only half made.
        ASSERT_EQ(sim({"init", "--gpus", "3"}).status, 0);
    }
    void TearDown() override
    {
        // dir_ is one level below the directory mkdtemp made, so the parent is what has to go;
        // removing dir_ alone would leave an empty directory behind for each test.
        std::filesystem::remove_all(std::filesystem::path(dir_).parent_path());
    }

    // --sim goes in front because it is a global option, given before the command. It is kept
    // apart from cli() for the test that has to start a child without waiting for it.
    std::vector<std::string> with_host(std::vector<std::string> args) const
    {
        args.insert(args.begin(), {"--sim", dir_});
        return args;
    }
    // kelvora-cli --sim DIR ARGS...
    Result cli(std::vector<std::string> args, const Environment &env = {}) const
    {
        return run_cli(with_host(std::move(args)), env);
    }
    // The word sim goes in front here and cli() then puts the directory before it, so
    // sim({"show"}) runs kelvora-cli --sim DIR sim show.
    Result sim(std::vector<std::string> args) const
    {
        args.insert(args.begin(), "sim");
        return cli(args);
    }
    // The log the simulator writes inside the state directory. Tests open it directly to append
    // lines that no verb would write.
    std::string event_log() const { return dir_ + "/events.log"; }
    std::string dir_;
};

// Runs without the fixture, so there is no host. The /tmp/x cases still expect the complaint about
// the argument itself, which means arguments have to be checked before the state directory is
// looked for.
TEST(KelvoraCliUsage, BadInputIsOneLineAndExit64)
{
    // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds, so it must be
    // refused rather than wrap to 0. "4x" checks that a number followed by other text is refused
    // whole and not read as 4.
    struct Case {
        std::vector<std::string> args;
        std::string error; // without "kelvora-cli: " and the help hint
    } const cases[] = {
        {{}, "missing command (ein, ei, gi, mi, query or sim)"},
        {{"frob"}, "unknown command 'frob'"},
        {{"gi"}, "gi: missing DEVICE_ID"},
        {{"mi", "3b:00.0"}, "mi: missing COUNT"},
        {{"mi", "3b:00.0", "4x"}, "mi: bad COUNT '4x' (a whole number of at most 64 bits)"},
        {{"mi", "3b:00.0", "18446744073709551616"},
         "mi: bad COUNT '18446744073709551616' (a whole number of at most 64 bits)"},
        {{"query"}, "query: missing QUERY"},
        {{"ein", "--bogus"}, "ein: unknown option '--bogus'"},
        {{"ein", "extra"}, "ein: unexpected argument 'extra'"},
        {{"--sim"}, "--sim needs a value"},
        {{"ein", "--principal"}, "--principal needs a value"},
        // An empty value is a value, not a reason to take the next argument.
        {{"--principal=", "frob"}, "unknown command 'frob'"},
        {{"--broker", "openwbem", "ein"}, "--broker: unknown broker 'openwbem' (sfcb or pegasus)"},
        {{"sim", "show"}, "sim show: no state directory: give --sim DIR or set VMGFX_SIM_DIR"},
        {{"--sim", "/nonexistent/kelvora", "ein"},
         "ein: --sim /nonexistent/kelvora: no such directory (create a host with sim init)"},
        {{"sim"}, "sim: missing verb (init, add, remove, set, release, show or events)"},
        {{"sim", "frob"}, "sim: unknown verb 'frob'"},
        {{"--sim", "/tmp/x", "sim", "set", "9", "--ok"},
         "sim set: bad INDEX '9' (0..7, 32..39 or /dev/vmgfx32../dev/vmgfx39)"},
        {{"--sim", "/tmp/x", "sim", "remove", "/dev/vmgfx40"},
         "sim remove: bad INDEX '/dev/vmgfx40' (0..7, 32..39 or /dev/vmgfx32../dev/vmgfx39)"},
        {{"--sim", "/tmp/x", "sim", "set", "0", "--open-errno", "EFOO"},
         "sim set: unknown errno name 'EFOO' (e.g. EACCES, EBUSY, ENOENT, or a number)"},
        {{"--sim", "/tmp/x", "sim", "set", "0"},
         "sim set: nothing to set (see the options of sim set)"},
        {{"--sim", "/tmp/x", "sim", "set", "0", "--frob"}, "sim set: unknown option '--frob'"},
        {{"--sim", "/tmp/x", "sim", "set", "0", "--bdf"}, "--bdf needs a value"},
        {{"--sim", "/tmp/x", "sim", "show", "extra"}, "sim show: unexpected argument 'extra'"},
        {{"--sim", "/tmp/x", "sim", "release"}, "sim release: missing INDEX"},
        {{"--sim", "/tmp/x", "sim", "init", "--gpus", "9"}, "sim init: bad GPU count '9' (0..8)"},
        {{"--sim", "/tmp/x", "sim", "init", "--gpu", "0=3b:00.0:x"},
         "sim init: bad VF count 'x' (0..4294967295)"},
        {{"--sim", "/tmp/x", "sim", "add", "1", "123456789"},
         "sim add: bad BDF '123456789' (1 to 8 printable characters, e.g. 3b:00.0)"},
        {{"--sim", "/tmp/x", "sim", "add", "1"}, "sim add: missing BDF"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // The error is compared whole, so any further line on standard error fails the case.
        // Standard output has to stay empty so that a script reading it never takes an error for a
        // result.
        Result r = run_cli(c.args);
        EXPECT_EQ(r.status, 64);
        EXPECT_EQ(r.err, "kelvora-cli: " + c.error + see_help);
        EXPECT_EQ(r.out, "");
    }
}

TEST(KelvoraCliUsage, HelpListsEveryCommand)
{
    // Looks for fragments and not for the exact layout, so the help text can be reworded or
    // realigned freely. A command, option or variable that is dropped from it still fails here.
    Result r = run_cli({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char *text : {"  ein ",
                             "  ei [PROPERTY...]",
                             "  gi DEVICE_ID",
                             "  mi DEVICE_ID COUNT",
                             "  query QUERY",
                             "KELVORA_MODIFY_VFNUM",
                             "  sim VERB",
                             "sim init [--gpus N]",
                             "sim set INDEX",
                             "--refuse-set",
                             "sim show",
                             "sim events [--clear]",
                             "--hold-get",
                             "--hold-set",
                             "sim release INDEX",
                             "--sim DIR",
                             "--json",
                             "--quiet",
                             "--principal NAME",
                             "--broker sfcb|pegasus",
                             "KELVORA_VF_CHANGE_PRINCIPALS",
                             "KELVORA_REFRESH_SECONDS"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
}

// A provider status: its code as exit status, its name on one line.
TEST_F(KelvoraCli, StatusesBecomeExitCodes)
{
    // The sim verbs take a slot either as 0..7 or as 32..39, so `release 3` and `set 35` both
    // complain about /dev/vmgfx35. The two cases with -1 show that a negative number is read as a
    // property-list entry, with or without the -- before it.
    struct Case {
        std::vector<std::string> fault; // sim set 0 ... first, when given
        std::vector<std::string> args;
        int status;
        std::string error;
    } const cases[] = {
        {{}, {"gi", "00:00.0"}, 6, "gi: CMPI_RC_ERR_NOT_FOUND (6)"},
        {{}, {"--class", "CIM_Processor", "ein"}, 5, "ein: CMPI_RC_ERR_INVALID_CLASS (5)"},
        {{},
         {"gi", "3b:00.0", "--", "-1"},
         4,
         "gi: CMPI_RC_ERR_INVALID_PARAMETER (4): " + bad_count},
        {{}, {"gi", "3b:00.0", "-1"}, 4, "gi: CMPI_RC_ERR_INVALID_PARAMETER (4): " + bad_count},
        {{}, {"gi", "3b:00.0", "4abc"}, 4, "gi: CMPI_RC_ERR_INVALID_PARAMETER (4): " + bad_count},
        {{"--refuse-set"},
         {"gi", "3b:00.0", "4"},
         1,
         "gi: CMPI_RC_ERR_FAILED (1): the driver did not accept the VF count"},
        {{"--open-errno", "EACCES"}, {"gi", "3b:00.0"}, 6, "gi: CMPI_RC_ERR_NOT_FOUND (6)"},
        {{},
         {"sim", "add", "0", "aa:00.0"},
         1,
         "sim add: /dev/vmgfx32 is already present (change it with sim set, or sim remove it)"},
        {{},
         {"sim", "set", "35", "--ok"},
         1,
         "sim set: /dev/vmgfx35 is absent (add it with sim add)"},
        {{},
         {"sim", "release", "3"},
         1,
         "sim release: /dev/vmgfx35 is absent (add it with sim add)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // The cases share one host, so --ok first clears the fault left by the case before. The
        // new fault follows it in the same command and so survives: `set 0 --ok --refuse-set`
        // leaves refuse-set on.
        std::vector<std::string> fault{"set", "0", "--ok"};
        fault.insert(fault.end(), c.fault.begin(), c.fault.end());
        ASSERT_EQ(sim(fault).status, 0);
        // Without --quiet the provider's own messages would share standard error, and the exact
        // comparison below would fail.
        std::vector<std::string> args{"--quiet"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = cli(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, "kelvora-cli: " + c.error + "\n");
    }
}

TEST_F(KelvoraCli, HappyPath)
{
    Result r = cli({"ein"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              path_of("3b:00.0") + "\n" + path_of("5e:00.0") + "\n" + path_of("86:00.0") + "\n");
    // The provider's "Namespace:" line goes to standard error, with its other messages.
    EXPECT_NE(r.err.find("Namespace:  kelvora/cimv2"), std::string::npos);

    // pf_bdf is missing because the list names just vfnum. device_id shows although it wasn't
    // asked for, since the default broker copies the path's keys into the instance.
    r = cli({"ei", "vfnum"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, path_of("3b:00.0") + " device_id=\"3b:00.0\",vfnum=0\n" + path_of("5e:00.0") +
                         " device_id=\"5e:00.0\",vfnum=0\n" + path_of("86:00.0") +
                         " device_id=\"86:00.0\",vfnum=0\n");

    // A number as the first property-list entry makes GetInstance change the VF count. The ei that
    // follows is a new process, so its vfnum=4 shows that the count was stored in the host and not
    // merely echoed by gi.
    r = cli({"gi", "5e:00.0", "4"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, path_of("5e:00.0") + " device_id=\"5e:00.0\",pf_bdf=\"5e:00.0\",vfnum=4\n");
    r = cli({"ei"});
    EXPECT_NE(
        r.out.find(path_of("5e:00.0") + " device_id=\"5e:00.0\",pf_bdf=\"5e:00.0\",vfnum=4\n"),
        std::string::npos)
        << r.out;

    r = sim({"events"});
    EXPECT_EQ(r.status, 0);
    // The request text alone doesn't say which device was changed. The start of its line is found
    // by searching backwards, and the part before the match has to name /dev/vmgfx33, the slot of
    // 5e:00.0.
    const std::size_t at = r.out.find(" request=9 set-gpu-conf num=4 -> 0\n");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::size_t line = r.out.rfind('\n', at) + 1; // npos + 1 == 0 on the first line
    EXPECT_NE(r.out.substr(line, at - line).find(" ioctl /dev/vmgfx33 fd="), std::string::npos)
        << r.out;
    // --clear prints nothing itself, and the second call shows that the log really is empty:
    // neither sim events run leaves an event of its own.
    EXPECT_EQ(sim({"events", "--clear"}).out, "");
    EXPECT_EQ(sim({"events"}).out, "");
}

TEST_F(KelvoraCli, EditsShowInTheTable)
{
    // The commands here name slots in the three accepted ways: a device path, a number from 32 up
    // and a number from 0. Index 7 is /dev/vmgfx39, as the last row of the table shows.
    ASSERT_EQ(
        sim({"set", "/dev/vmgfx32", "--refuse-set", "--open-errno", "EBUSY", "--vfs", "2"}).status,
        0);
    ASSERT_EQ(sim({"remove", "33"}).status, 0);
    ASSERT_EQ(sim({"add", "7", "01:00.0", "3"}).status, 0);
    ASSERT_EQ(sim({"set", "7", "--report-count", "1", "--delay-ms", "5", "--hold-get"}).status, 0);
    const std::string header = "DEVICE        STATE    ADDRESS         VFS  FAULTS\n";
    Result r = sim({"show"});
    EXPECT_EQ(r.status, 0);
    // Faults appear in a fixed order and not in the order given: --refuse-set came first on the
    // command line, yet open-errno is printed first.
    EXPECT_EQ(r.out, header +
                         "/dev/vmgfx32  present  3b:00.0           2  open-errno=EBUSY refuse-set\n"
                         "/dev/vmgfx33  absent\n"
                         "/dev/vmgfx34  present  86:00.0           0  none\n"
                         "/dev/vmgfx35  absent\n/dev/vmgfx36  absent\n/dev/vmgfx37  absent\n"
                         "/dev/vmgfx38  absent\n"
                         "/dev/vmgfx39  present  01:00.0           3  report-count=1 delay-ms=5 "
                         "hold-get\n");
    // --ok clears the faults and leaves the rest of the record alone, so the count is still 3.
    ASSERT_EQ(sim({"set", "39", "--ok"}).status, 0);
    EXPECT_NE(sim({"show"}).out.find("/dev/vmgfx39  present  01:00.0           3  none\n"),
              std::string::npos);
    // init on an existing host replaces it whole: /dev/vmgfx39 is absent afterwards although
    // nothing removed it. A --gpu value without a third part gets a count of 0.
    ASSERT_EQ(sim({"init", "--gpu", "1=aa:00.0:5", "--gpu", "/dev/vmgfx34=bb:00.0"}).status, 0);
    r = sim({"show"});
    EXPECT_EQ(r.out, header + "/dev/vmgfx32  absent\n"
                              "/dev/vmgfx33  present  aa:00.0           5  none\n"
                              "/dev/vmgfx34  present  bb:00.0           0  none\n"
                              "/dev/vmgfx35  absent\n/dev/vmgfx36  absent\n/dev/vmgfx37  absent\n"
                              "/dev/vmgfx38  absent\n/dev/vmgfx39  absent\n");
    // This is 2^32 - 1, whose ten digits fill the VFS column exactly. The driver record can hold
    // it although the provider accepts counts only up to 2147483647.
    ASSERT_EQ(sim({"set", "33", "--vfs", "4294967295"}).status, 0); // the widest count
    EXPECT_NE(sim({"show"}).out.find(header + "/dev/vmgfx32  absent\n"
                                              "/dev/vmgfx33  present  aa:00.0  4294967295  none\n"),
              std::string::npos);
}

TEST_F(KelvoraCli, JsonOutputIsOneValidDocument)
{
    // Some of these commands fail, such as gi on an address no GPU has, and query, which isn't
    // supported. Their exit status is not checked here: a failed operation has to print one valid
    // document too.
    const std::vector<std::string> commands[] = {{"ein"},
                                                 {"ei"},
                                                 {"gi", "3b:00.0", "2"},
                                                 {"gi", "00:00.0"},
                                                 {"sim", "show"},
                                                 {"sim", "events"},
                                                 {"mi", "3b:00.0", "2"},
                                                 {"query", "SELECT * FROM KELVORA_CIM"}};
    for (const auto &command : commands) {
        SCOPED_TRACE(::testing::PrintToString(command));
        std::vector<std::string> args{"--json"};
        args.insert(args.end(), command.begin(), command.end());
        json_document(cli(args).out);
    }
    // The path is a JSON string that itself contains quotes, so they appear as \" in the output,
    // while the same address under "keys" needs no escaping.
    const std::string key = "{\"path\":\"kelvora/cimv2:KELVORA_CIM.device_id=\\\"3b:00.0\\\"\","
                            "\"namespace\":\"kelvora/cimv2\",\"classname\":\"KELVORA_CIM\","
                            "\"keys\":{\"device_id\":\"3b:00.0\"}}";
    // GetInstance returns every property whatever the list says.
    EXPECT_EQ(
        cli({"--json", "gi", "3b:00.0", "vfnum"}).out,
        "{\"operation\":\"gi\",\"rc\":0,\"status\":\"CMPI_RC_OK\",\"paths\":[],\"instances\":"
        "[{\"path\":" +
            key +
            ",\"properties\":{\"device_id\":\"3b:00.0\",\"pf_bdf\":\"3b:00.0\",\"vfnum\":0}}]}\n");
    // A failure still prints the same fields, with empty arrays, so a reader can take rc from the
    // document without treating errors as a special case.
    Result r = cli({"--json", "gi", "00:00.0"});
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.out, "{\"operation\":\"gi\",\"rc\":6,\"status\":\"CMPI_RC_ERR_NOT_FOUND\","
                     "\"paths\":[],\"instances\":[]}\n");
    // --json is accepted after the verb as well as before the command, where the loop above puts
    // it. The count is still the 2 that the loop's gi set, so the gi runs since then, which named
    // no count, left the driver's count alone.
    EXPECT_NE(sim({"show", "--json"})
                  .out.find("{\"index\":0,\"path\":\"/dev/vmgfx32\",\"present\":true,"
                            "\"pf_bdf\":\"3b:00.0\",\"vfs\":2,"),
              std::string::npos);
}

// A record whose address holds bytes a terminal acts on, or that are not
// UTF-8: text output shows them as \xHH, JSON escapes or replaces them, and
// neither ever passes them through.
TEST_F(KelvoraCli, OddRecordBytesNeverReachTheOutputRaw)
{
    // In the first case 0xff can't occur in UTF-8, so JSON replaces it with U+FFFD (bytes ef bf
    // bd), while 0x1b is valid and is escaped. In the second, the backslash becomes \x5c so that
    // text output can't be mistaken for an escape; the quote is escaped only inside the quoted
    // literal.
    struct Case {
        std::string bdf;     // the record's pf_bdf bytes
        std::string shown;   // in sim show and sim events
        std::string literal; // as a value in ein, ei and gi
        std::string json;    // the JSON string's value
    } const cases[] = {
        {"\xff\x1b:00.0", "\\xff\\x1b:00.0", "\"\\xff\\x1b:00.0\"", "\xef\xbf\xbd\x1b:00.0"},
        {"a\nb\\c\"d", "a\\x0ab\\x5cc\"d", "\"a\\x0ab\\x5cc\\\"d\"", "a\nb\\c\"d"},
        {"\xc3\xa9\x7f", "\\xc3\\xa9\\x7f", "\"\\xc3\\xa9\\x7f\"", "\xc3\xa9\x7f"},
    };
    // Opens the directory the tool itself uses, so records written here are what the next command
    // reads. sim add couldn't make them, as it takes only printable addresses.
    vmgfxsim::Host host(dir_);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.shown);
        host.set(0, vmgfxsim::present_device(vmgfxsim::make_record(c.bdf, 0)));
        // Each round starts with an empty log, so the event checks below can match only reads of
        // this round's record.
        host.clear_events();
        const std::string path = "kelvora/cimv2:KELVORA_CIM.device_id=" + c.literal;

        Result r = cli({"--quiet", "ei"});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(printable_lines(r.out)) << r.out;
        const std::vector<std::string> lines = lines_of(r.out);
        // A newline passed through raw, as in the second address, would give a fourth line. The
        // check is an ASSERT because lines[0] is read next.
        ASSERT_EQ(lines.size(), 3u) << r.out;
        EXPECT_EQ(lines[0], path + " device_id=" + c.literal + ",pf_bdf=" + c.literal + ",vfnum=0");
        EXPECT_EQ(cli({"--quiet", "ein"}).out.substr(0, path.size() + 1), path + "\n");

        nlohmann::json doc = json_document(cli({"--quiet", "--json", "ei"}).out);
        EXPECT_EQ(doc["instances"][0]["properties"]["pf_bdf"], c.json);
        EXPECT_EQ(doc["instances"][0]["path"]["keys"]["device_id"], c.json);
        // The raw key finds the GPU: the bytes reach the provider as given.
        r = cli({"--quiet", "--json", "gi", c.bdf});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(json_document(r.out)["instances"][0]["properties"]["device_id"], c.json);

        r = sim({"show"});
        EXPECT_TRUE(printable_lines(r.out)) << r.out;
        EXPECT_EQ(lines_of(r.out).at(1), "/dev/vmgfx32  present  " + c.shown + "          0  none");
        EXPECT_EQ(json_document(sim({"show", "--json"}).out)["devices"][0]["pf_bdf"], c.json);

        r = sim({"events"});
        EXPECT_TRUE(printable_lines(r.out)) << r.out;
        EXPECT_NE(r.out.find("get-device-info -> 0 pf_bdf=" + c.shown + " vfs=0\n"),
                  std::string::npos)
            << r.out;
        // Other events are in the log as well, and some may have no "decoded" field; value() gives
        // those an empty string where indexing a const object by a missing key would not be
        // allowed. One match is enough.
        bool decoded = false;
        doc = json_document(sim({"events", "--json"}).out);
        for (const auto &event : doc["events"])
            decoded = decoded || event.value("decoded", "") == "pf_bdf=" + c.json + " vfs=0";
        EXPECT_TRUE(decoded);
    }
}

// An error line quotes what the client typed, made printable, so it stays
// one line.
TEST(KelvoraCliUsage, ErrorLinesShowClientTextPrintable)
{
    // ESC [2J is the sequence that clears a terminal's screen, and the newline before it would
    // split the message in two.
    Result r = run_cli({"frob\n\x1b[2J"});
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.err, "kelvora-cli: unknown command 'frob\\x0a\\x1b[2J'" + see_help);
}

// A line of the event log that is not an event is reported by its number;
// the events around it are still printed, and the exit status says the log
// was not read whole.
TEST_F(KelvoraCli, MalformedEventLinesAreReportedAndTheOthersPrinted)
{
    ASSERT_EQ(cli({"--quiet", "ein"}).status, 0);
    // Two identical ein runs log the same number of events, and the line numbers below rest on
    // that. With 5 events per run, the bad lines are 6 and 12 (2 * 5 + 2), and 10 events remain to
    // be printed.
    const std::size_t first_run = lines_of(slurp(event_log())).size();
    ASSERT_GT(first_run, 0u);
    // The temporary stream is closed at the end of the statement, so the line is in the file
    // before the next command appends its own events after it.
    std::ofstream(event_log(), std::ios::app) << "not an event\n";
    ASSERT_EQ(cli({"--quiet", "ein"}).status, 0);
    // Starts the way an event does but has no number for its pid, so recognising the first word
    // isn't enough to accept a line.
    std::ofstream(event_log(), std::ios::app) << "open pid=oops\n";
    const std::string report = "kelvora-cli: sim events: line " + std::to_string(first_run + 1) +
                               " of the event log is not an event\n"
                               "kelvora-cli: sim events: line " +
                               std::to_string(2 * first_run + 2) +
                               " of the event log is not an event\n";

    Result r = sim({"events"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, report);
    EXPECT_EQ(lines_of(r.out).size(), 2 * first_run) << r.out;

    r = sim({"events", "--json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, report);
    nlohmann::json doc = json_document(r.out);
    EXPECT_EQ(doc["events"].size(), 2 * first_run);
    EXPECT_EQ(doc["malformed_lines"], nlohmann::json({first_run + 1, 2 * first_run + 2}));
}

// --broker picks how the test broker treats the property list and the
// instances: sfcb copies the path's keys into them and leaves the list to the
// provider; OpenPegasus applies the list itself and refuses a VF count in it.
TEST_F(KelvoraCli, BrokerFlavorDecidesWhatReachesTheProvider)
{
    const std::string first = path_of("3b:00.0");
    // The first pass simply repeats --quiet, which changes nothing, so it tests the tool with no
    // --broker given: sfcb has to be the default.
    for (const char *sfcb : {"--quiet", "--broker=sfcb"}) {
        Result r = cli({sfcb, "--quiet", "ei", "vfnum"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(lines_of(r.out).at(0), first + " device_id=\"3b:00.0\",vfnum=0");
    }
    Result r = cli({"--quiet", "--broker", "pegasus", "ei", "vfnum"});
    EXPECT_EQ(r.status, 0);
    // device_id is gone here: this broker applies the list {vfnum} itself and adds no keys back.
    EXPECT_EQ(lines_of(r.out).at(0), first + " vfnum=0");

    // Empties the log first, so that the last check can tell that the refused request never
    // reached the driver as a change. The error is compared by its start alone, which leaves the
    // rest of the message free.
    ASSERT_EQ(sim({"events", "--clear"}).status, 0);
    r = cli({"--quiet", "--broker", "pegasus", "gi", "3b:00.0", "4"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err.rfind("kelvora-cli: gi: CMPI_RC_ERR_INVALID_PARAMETER (4)", 0), 0u) << r.err;
    EXPECT_EQ(sim({"events"}).out.find("set-gpu-conf"), std::string::npos);
}

// --principal is the request context's CMPIPrincipal, which the module checks
// against KELVORA_VF_CHANGE_PRINCIPALS from the tool's own environment.
TEST_F(KelvoraCli, PrincipalReachesTheModule)
{
    const Environment allowed{{"KELVORA_VF_CHANGE_PRINCIPALS", "alice"}};
    const std::string denied = "kelvora-cli: gi: CMPI_RC_ERR_ACCESS_DENIED (2)";
    struct Case {
        std::vector<std::string> principal;
        int status;
        std::string error; // how standard error starts
    } const cases[] = {
        {{"--principal", "alice"}, 0, ""},
        {{"--principal", "mallory"}, 2, denied},
        {{}, 2, denied},
    };
    // With the variable set, a request that names no principal is refused just like one naming a
    // principal who isn't listed. The variable goes to the child alone, so other tests aren't
    // affected.
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.principal));
        std::vector<std::string> args = c.principal;
        args.insert(args.end(), {"--quiet", "gi", "3b:00.0", "2"});
        Result r = cli(args, allowed);
        EXPECT_EQ(r.status, c.status) << r.err;
        // When no error is expected this compares two empty strings and so always holds; the exit
        // status is what decides that case.
        EXPECT_EQ(r.err.substr(0, c.error.size()), c.error) << r.err;
    }
}

// mi sends vfnum with the list {vfnum}, as a client that names what it
// modifies does: it changes the count where the module's environment enables
// ModifyInstance, under either broker, and prints nothing. query reports the
// refusal, the provider's in sfcb and OpenPegasus's own.
TEST_F(KelvoraCli, ModifyInstanceAndQuery)
{
    const Environment enabled{{"KELVORA_MODIFY_VFNUM", "1"}};
    const std::string not_a_count = "mi: CMPI_RC_ERR_INVALID_PARAMETER (4): the instance's vfnum "
                                    "is not a VF count from 0 to 2147483647";
    const std::string no_query = "query: CMPI_RC_ERR_NOT_SUPPORTED (7)";
    const std::string select = "SELECT * FROM KELVORA_CIM";
    // The refused requests come before the two that succeed, and the listing after the loop shows
    // that just those two changed a count. 4294967296 is 2^32, which would become 0 if it were cut
    // to 32 bits, so it has to be refused before any narrowing.
    struct Case {
        std::vector<std::string> args;
        Environment env;
        int status;
        std::string error;
    } const cases[] = {
        {{"mi", "5e:00.0", "4"}, {}, 7, "mi: CMPI_RC_ERR_NOT_SUPPORTED (7)"},
        {{"mi", "5e:00.0", "-1"}, enabled, 4, not_a_count},
        {{"mi", "5e:00.0", "4294967296"}, enabled, 4, not_a_count},
        {{"mi", "00:00.0", "4"}, enabled, 6, "mi: CMPI_RC_ERR_NOT_FOUND (6)"},
        {{"query", select}, {}, 7, no_query},
        {{"--broker", "pegasus", "query", select}, {}, 7, no_query},
        {{"mi", "5e:00.0", "4"}, enabled, 0, ""},
        {{"--broker", "pegasus", "mi", "86:00.0", "2"}, enabled, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::vector<std::string> args{"--quiet"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = cli(args, c.env);
        EXPECT_EQ(r.status, c.status);
        // Successful changes are silent on both streams, and the empty string checks that as
        // strictly as the error lines are checked.
        EXPECT_EQ(r.err, c.error.empty() ? "" : "kelvora-cli: " + c.error + "\n");
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(cli({"--quiet", "ei", "vfnum"}).out,
              path_of("3b:00.0") + " device_id=\"3b:00.0\",vfnum=0\n" + path_of("5e:00.0") +
                  " device_id=\"5e:00.0\",vfnum=4\n" + path_of("86:00.0") +
                  " device_id=\"86:00.0\",vfnum=2\n");
}

// Blocks until the event log of `dir` holds a Held event, or `child` ends
// first. Woken by inotify on the log; the poll timeout only guards a hang.
bool wait_for_held(const std::string &dir, pid_t child)
{
    // The watch is set up before the log is first read. An event written between that read and
    // poll() is then already queued, so poll() returns at once and the event isn't missed.
    // Watching the directory also covers a log file that doesn't exist yet.
    const int watch = inotify_init1(IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, dir.c_str(), IN_MODIFY | IN_CREATE) < 0)
        return false;
    const vmgfxsim::Host host(dir);
    bool held = false;
    for (;;) {
        for (const vmgfxsim::Event &e : host.events())
            held = held || e.kind == vmgfxsim::Event::Held;
        // `held` is tested first, so a child that is held isn't waited for here and its exit
        // status is left for finish(). Otherwise waitpid gives 0 while the child runs; any other
        // result means it has ended or can't be waited for, and no event will come.
        if (held || waitpid(child, nullptr, WNOHANG) != 0)
            break;
        pollfd ready{watch, POLLIN, 0};
        // The timeout is one minute. Running out of time and a poll error both end the loop with
        // `held` still false, which the caller's ASSERT reports.
        if (poll(&ready, 1, 60000) <= 0)
            break;
        char drain[4096];
        // Takes the queued notices so that the next poll() sleeps again. Their content doesn't
        // matter, because the events are looked through again on the next pass.
        if (read(watch, drain, sizeof drain) < 0)
            break;
    }
    close(watch);
    return held;
}

// A VF change held in the simulated driver shows as a held event, and goes on
// when released, by sim release or by sim set --ok.
TEST_F(KelvoraCli, HeldRequestShowsAndGoesOnWhenReleased)
{
    const std::vector<std::string> releases[] = {{"release", "0"}, {"set", "0", "--ok"}};
    for (const auto &release : releases) {
        SCOPED_TRACE(::testing::PrintToString(release));
        // Set anew in each round, because both ways of releasing also take the hold away: the
        // table shows no faults afterwards.
        ASSERT_EQ(sim({"set", "0", "--hold-set"}).status, 0);
        EXPECT_NE(sim({"show"}).out.find("/dev/vmgfx32  present  3b:00.0           0  hold-set\n"),
                  std::string::npos);
        // Without this, the second round's wait_for_held() would find the first round's held event
        // and return before the new request had got that far.
        ASSERT_EQ(sim({"events", "--clear"}).status, 0);

        // Started without waiting, because this command can't end until a later command releases
        // it; run_cli() would block here for good.
        const Child change = start_cli(with_host({"--quiet", "gi", "3b:00.0", "4"}));
        ASSERT_TRUE(wait_for_held(dir_, change.pid));
        const std::string held_line = sim({"events"}).out;
        EXPECT_NE(held_line.find(" held /dev/vmgfx32 fd="), std::string::npos) << held_line;
        EXPECT_NE(held_line.find(" request=9 set-gpu-conf (waiting for sim release)\n"),
                  std::string::npos)
            << held_line;
        // The held event is the last one because the stopped request can log nothing more until it
        // is released.
        const nlohmann::json last = json_document(sim({"events", "--json"}).out)["events"].back();
        EXPECT_EQ(last["kind"], "held");
        EXPECT_EQ(last["path"], "/dev/vmgfx32");
        EXPECT_EQ(last["request"], 9);

        ASSERT_EQ(sim(release).status, 0);
        // Waits for the released request to finish. Its output shows the new count, so the change
        // was carried through and not dropped.
        Result r = finish(change);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out,
                  path_of("3b:00.0") + " device_id=\"3b:00.0\",pf_bdf=\"3b:00.0\",vfnum=4\n");
        EXPECT_NE(sim({"show"}).out.find("/dev/vmgfx32  present  3b:00.0           4  none\n"),
                  std::string::npos);
        // Puts the count back to 0, which the second round expects to see in its first table.
        ASSERT_EQ(sim({"set", "0", "--vfs", "0"}).status, 0);
    }
}

} // namespace
