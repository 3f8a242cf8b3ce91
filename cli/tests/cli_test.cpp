// kelvora-cli as a user runs it: a child process, on a temporary simulated
// host that the tool's own sim verbs set up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

struct Result {
    int status = -1;
    std::string out, err;
};

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs kelvora-cli with these arguments and VMGFX_SIM_DIR unset.
Result run_cli(const std::vector<std::string> &args)
{
    const std::filesystem::path scratch = std::filesystem::temp_directory_path();
    const std::string out_path = scratch / ("kelvora_cli_out." + std::to_string(getpid()));
    const std::string err_path = scratch / ("kelvora_cli_err." + std::to_string(getpid()));
    std::vector<char *> argv{const_cast<char *>(KELVORA_CLI)};
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
        unsetenv("VMGFX_SIM_DIR");
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(126);
        execv(KELVORA_CLI, argv.data());
        _exit(127);
    }
    Result r;
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    std::filesystem::remove(out_path);
    std::filesystem::remove(err_path);
    return r;
}

// A minimal JSON checker: true when `text` is exactly one JSON value and a newline.
class JsonChecker
{
  public:
    static bool valid(const std::string &text)
    {
        JsonChecker c{text};
        return c.value() && c.at_ == text.size() - 1 && text.back() == '\n';
    }

  private:
    explicit JsonChecker(const std::string &text) : s_(text) {}
    bool eat(char c) { return at_ < s_.size() && s_[at_] == c ? (++at_, true) : false; }
    bool word(const char *w)
    {
        std::string_view v(w);
        return s_.compare(at_, v.size(), v) == 0 ? (at_ += v.size(), true) : false;
    }
    bool string()
    {
        if (!eat('"'))
            return false;
        while (at_ < s_.size() && s_[at_] != '"') {
            if (static_cast<unsigned char>(s_[at_]) < 0x20)
                return false;
            at_ += s_[at_] == '\\' ? 2 : 1;
        }
        return eat('"');
    }
    bool number()
    {
        std::size_t start = at_;
        eat('-');
        while (at_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[at_])))
            ++at_;
        return at_ > start && std::isdigit(static_cast<unsigned char>(s_[at_ - 1]));
    }
    template <typename Item> bool sequence(char close, Item item)
    {
        if (eat(close))
            return true;
        do {
            if (!item())
                return false;
        } while (eat(','));
        return eat(close);
    }
    bool value()
    {
        if (eat('{'))
            return sequence('}', [this] { return string() && eat(':') && value(); });
        if (eat('['))
            return sequence(']', [this] { return value(); });
        return string() || word("true") || word("false") || word("null") || number();
    }
    const std::string &s_;
    std::size_t at_ = 0;
};

const std::string see_help = " (see kelvora-cli --help)\n";
const std::string bad_count = "the first property-list entry is neither a property name nor a VF "
                              "count from 0 to 2147483647";

std::string path_of(const std::string &bdf)
{
    return "kelvora/cimv2:KELVORA_CIM.device_id=\"" + bdf + "\"";
}

class KelvoraCli : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kelvora_cli_host.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = std::string(pattern) + "/host"; // sim init creates it
        ASSERT_EQ(sim({"init", "--gpus", "3"}).status, 0);
    }
    void TearDown() override
    {
        std::filesystem::remove_all(std::filesystem::path(dir_).parent_path());
    }

    // kelvora-cli --sim DIR ARGS...
    Result cli(std::vector<std::string> args) const
    {
        args.insert(args.begin(), {"--sim", dir_});
        return run_cli(args);
    }
    Result sim(std::vector<std::string> args) const
    {
        args.insert(args.begin(), "sim");
        return cli(args);
    }
    std::string dir_;
};

TEST(KelvoraCliUsage, BadInputIsOneLineAndExit64)
{
    struct Case {
        std::vector<std::string> args;
        std::string error; // without "kelvora-cli: " and the help hint
    } const cases[] = {
        {{}, "missing command"},
        {{"frob"}, "unknown command 'frob'"},
        {{"gi"}, "gi: missing DEVICE_ID"},
        {{"ein", "--bogus"}, "unknown option '--bogus'"},
        {{"ein", "extra"}, "ein: unexpected argument 'extra'"},
        {{"--sim"}, "--sim needs a value"},
        {{"sim", "show"}, "sim show: no state directory: give --sim DIR or set VMGFX_SIM_DIR"},
        {{"--sim", "/nonexistent/kelvora", "ein"},
         "--sim /nonexistent/kelvora: no such directory (create a host with sim init)"},
        {{"sim"}, "sim: missing VERB (init, add, remove, set, show or events)"},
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
        {{"--sim", "/tmp/x", "sim", "init", "--gpus", "9"}, "sim init: bad GPU count '9' (0..8)"},
        {{"--sim", "/tmp/x", "sim", "init", "--gpu", "0=3b:00.0:x"},
         "sim init: bad VF count 'x' (0..4294967295)"},
        {{"--sim", "/tmp/x", "sim", "add", "1", "123456789"},
         "sim add: bad BDF '123456789' (1 to 8 printable characters, e.g. 3b:00.0)"},
        {{"--sim", "/tmp/x", "sim", "add", "1"},
         "sim add: missing argument; expects INDEX BDF [VFS]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Result r = run_cli(c.args);
        EXPECT_EQ(r.status, 64);
        EXPECT_EQ(r.err, "kelvora-cli: " + c.error + see_help);
        EXPECT_EQ(r.out, "");
    }
}

TEST(KelvoraCliUsage, HelpListsEveryCommand)
{
    Result r = run_cli({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char *text : {"  ein ", "  ei [PROPERTY...]", "  gi DEVICE_ID", "  sim VERB",
                             "sim init [--gpus N]", "sim set INDEX", "--refuse-set", "sim show",
                             "sim events [--clear]", "--sim DIR", "--json", "--quiet"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
}

// A provider status: its code as exit status, its name on one line.
TEST_F(KelvoraCli, StatusesBecomeExitCodes)
{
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
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::vector<std::string> fault{"set", "0", "--ok"};
        fault.insert(fault.end(), c.fault.begin(), c.fault.end());
        ASSERT_EQ(sim(fault).status, 0);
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

    r = cli({"ei", "vfnum"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, path_of("3b:00.0") + " device_id=\"3b:00.0\",vfnum=0\n" + path_of("5e:00.0") +
                         " device_id=\"5e:00.0\",vfnum=0\n" + path_of("86:00.0") +
                         " device_id=\"86:00.0\",vfnum=0\n");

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
    const std::size_t at = r.out.find(" request=9 set-gpu-conf num=4 -> 0\n");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::size_t line = r.out.rfind('\n', at) + 1; // npos + 1 == 0 on the first line
    EXPECT_NE(r.out.substr(line, at - line).find(" ioctl /dev/vmgfx33 fd="), std::string::npos)
        << r.out;
    EXPECT_EQ(sim({"events", "--clear"}).out, "");
    EXPECT_EQ(sim({"events"}).out, "");
}

TEST_F(KelvoraCli, EditsShowInTheTable)
{
    ASSERT_EQ(
        sim({"set", "/dev/vmgfx32", "--refuse-set", "--open-errno", "EBUSY", "--vfs", "2"}).status,
        0);
    ASSERT_EQ(sim({"remove", "33"}).status, 0);
    ASSERT_EQ(sim({"add", "7", "01:00.0", "3"}).status, 0);
    ASSERT_EQ(sim({"set", "7", "--report-count", "1", "--delay-ms", "5"}).status, 0);
    const std::string header = "DEVICE        STATE    ADDRESS   VFS  FAULTS\n";
    Result r = sim({"show"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, header + "/dev/vmgfx32  present  3b:00.0     2  open-errno=EBUSY refuse-set\n"
                              "/dev/vmgfx33  absent\n"
                              "/dev/vmgfx34  present  86:00.0     0  none\n"
                              "/dev/vmgfx35  absent\n/dev/vmgfx36  absent\n/dev/vmgfx37  absent\n"
                              "/dev/vmgfx38  absent\n"
                              "/dev/vmgfx39  present  01:00.0     3  report-count=1 delay-ms=5\n");
    ASSERT_EQ(sim({"set", "0", "--ok"}).status, 0);
    ASSERT_EQ(sim({"init", "--gpu", "1=aa:00.0:5", "--gpu", "/dev/vmgfx34=bb:00.0"}).status, 0);
    r = sim({"show"});
    EXPECT_EQ(r.out, header + "/dev/vmgfx32  absent\n"
                              "/dev/vmgfx33  present  aa:00.0     5  none\n"
                              "/dev/vmgfx34  present  bb:00.0     0  none\n"
                              "/dev/vmgfx35  absent\n/dev/vmgfx36  absent\n/dev/vmgfx37  absent\n"
                              "/dev/vmgfx38  absent\n/dev/vmgfx39  absent\n");
}

TEST_F(KelvoraCli, JsonOutputIsOneValidDocument)
{
    const std::vector<std::string> commands[] = {
        {"ein"},           {"ei"},          {"gi", "3b:00.0", "2"},
        {"gi", "00:00.0"}, {"sim", "show"}, {"sim", "events"}};
    for (const auto &command : commands) {
        SCOPED_TRACE(::testing::PrintToString(command));
        std::vector<std::string> args{"--json"};
        args.insert(args.end(), command.begin(), command.end());
        Result r = cli(args);
        EXPECT_TRUE(JsonChecker::valid(r.out)) << r.out;
    }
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
    Result r = cli({"--json", "gi", "00:00.0"});
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.out, "{\"operation\":\"gi\",\"rc\":6,\"status\":\"CMPI_RC_ERR_NOT_FOUND\","
                     "\"paths\":[],\"instances\":[]}\n");
    EXPECT_NE(sim({"show", "--json"})
                  .out.find("{\"index\":0,\"path\":\"/dev/vmgfx32\",\"present\":true,"
                            "\"pf_bdf\":\"3b:00.0\",\"vfs\":2,"),
              std::string::npos);
}

} // namespace
