// Which device plays, from the sound server's sink lists: a pactl stand-in
// printing the listings a phone's server prints, one that fails, one that
// hangs, and the real pactl against a real PulseAudio null sink.
#include "control/bluetooth.h"
#include "control/output.h"
#include "core/error.h"
#include "core/process.h"
#include "output_fixture.h"

#include <chrono>
#include <fcntl.h>
#include <functional>

using namespace velmo;
using namespace velmo::control;
using namespace std::chrono_literals;
using velmo::testing::LogCapture;
using velmo::testing::PactlStandin;

namespace {

// Columns are tab-separated: index, sink name, module, sample format, state. The name is the
// second field.
const std::string kShortPrimary = "0\tsink.primary_output\tmodule-droid-card.c\ts16le 2ch 48000Hz\tSUSPENDED\n";
// The A2DP row comes second, so the search has to look past the first sink. The address sits in
// the name with underscores, and the expected JSON has it with colons: 00_11_22_33_44_55 becomes
// 00:11:22:33:44:55.
const std::string kShortA2dp =
    kShortPrimary + "1\tbluez_sink.00_11_22_33_44_55.a2dp_sink\tmodule-bluez5-device.c\ts16le 2ch 44100Hz\tRUNNING\n";

// One sink block of "pactl list sinks".
std::string sink(int n, const std::string& name, const std::string& activePort = "") {
    // The property value at the end holds the text "Name: " inside quotes. A parser that looked
    // for "Name:" anywhere in a line, not at its start, would take it for another sink.
    std::string s = "Sink #" + std::to_string(n) +
                    "\n"
                    "\tState: SUSPENDED\n"
                    "\tName: " +
                    name +
                    "\n"
                    "\tDescription: " +
                    name +
                    "\n"
                    "\tDriver: module-droid-card.c\n"
                    "\tMonitor Source: " +
                    name +
                    ".monitor\n"
                    "\tProperties:\n"
                    "\t\tdevice.description = \"Name: not a sink line\"\n";
    // Both ports are listed whichever one is active, so the text output-wired_headset is also
    // present when the speaker plays. Only the Active Port line tells them apart. With an empty
    // activePort the block has neither section.
    if (!activePort.empty()) {
        s += "\tPorts:\n"
             "\t\toutput-speaker: Speaker (type: Speaker, priority: 100, available)\n"
             "\t\toutput-wired_headset: Headset (type: Headset, priority: 90, not available)\n"
             "\tActive Port: " +
             activePort + "\n";
    }
    // The empty line closes the block, so sink(0, ...) + sink(1, ...) reads as one listing with
    // two sinks.
    s += "\tFormats:\n\t\tpcm\n\n";
    return s;
}

// Building pactl clears its answer, failure, hang and call files, so each test starts with two
// empty listings. It needs the global OutputEnv to be set up already, because the files live in
// that environment's pactl folder.
class OutputDevice : public ::testing::Test {
protected:
    LogCapture log;
    PactlStandin pactl;
};

} // namespace

TEST_F(OutputDevice, SinkListingsAsTheServerPrintsThem) {
    // The lists are raw pactl output for the two listings. The infos are compared as whole
    // strings, so key order and the lack of spaces in the JSON count too.
    struct Case {
        const char* name;
        std::string shortList, longList;
        std::string outputInfo, btInfo;
    };
    const std::string speaker = R"({"name":"","type":"speaker"})";
    // The short list decides on Bluetooth and the long list on everything else. That is why an
    // A2DP sink in the long list alone still gives the speaker. A USB sink wins over the primary
    // output's headset port wherever it is listed, and a headset port counts only on
    // sink.primary_output: on sink.deep_buffer it is ignored.
    const std::vector<Case> cases = {
        {"A2DP sink", kShortA2dp, sink(0, "sink.primary_output", "output-speaker"),
         R"({"name":"00:11:22:33:44:55","type":"bt"})", R"({"absVol":false,"name":"00:11:22:33:44:55","volume":0})"},
        {"Bluetooth sink with another profile",
         kShortPrimary +
             "1\tbluez_sink.00_11_22_33_44_55.headset_head_unit\tmodule-bluez5-device.c\ts16le 1ch 8000Hz\tIDLE\n",
         sink(0, "sink.primary_output", "output-speaker") + sink(1, "bluez_sink.00_11_22_33_44_55.headset_head_unit"),
         speaker, "{}"},
        {"the first of two A2DP sinks",
         "3\tbluez_sink.AA_BB_CC_00_00_01.a2dp_sink\tm\ts16le 2ch 44100Hz\tIDLE\n"
         "4\tbluez_sink.AA_BB_CC_00_00_02.a2dp_sink\tm\ts16le 2ch 44100Hz\tIDLE\n",
         "", R"({"name":"AA:BB:CC:00:00:01","type":"bt"})",
         R"({"absVol":false,"name":"AA:BB:CC:00:00:01","volume":0})"},
        {"A2DP sink named with spaces around", "  7   bluez_sink.00_11_22_33_44_55.a2dp_sink   \n", "",
         R"({"name":"00:11:22:33:44:55","type":"bt"})", R"({"absVol":false,"name":"00:11:22:33:44:55","volume":0})"},
        {"primary output on the headset port", kShortPrimary, sink(0, "sink.primary_output", "output-wired_headset"),
         R"({"name":"","type":"headphone"})", "{}"},
        {"primary output on the headphone port", kShortPrimary,
         sink(0, "sink.primary_output", "output-wired_headphone"), R"({"name":"","type":"headphone"})", "{}"},
        {"primary output on the speaker", kShortPrimary, sink(0, "sink.primary_output", "output-speaker"), speaker,
         "{}"},
        {"USB sink listed after the primary output",
         kShortPrimary + "1\talsa_output.usb-Some_DAC\tmodule-alsa-card.c\ts16le 2ch 48000Hz\tRUNNING\n",
         sink(0, "sink.primary_output", "output-wired_headset") + sink(1, "alsa_output.usb-Some_DAC"),
         R"({"name":"","type":"usb"})", "{}"},
        {"USB sink listed first", "",
         sink(0, "alsa_output.usb-Some_DAC") + sink(1, "sink.primary_output", "output-speaker"),
         R"({"name":"","type":"usb"})", "{}"},
        {"headset port of another sink", kShortPrimary,
         sink(0, "sink.deep_buffer", "output-wired_headset") + sink(1, "sink.primary_output", "output-speaker"),
         speaker, "{}"},
        {"Bluetooth sink in the long list only", kShortPrimary,
         sink(0, "sink.primary_output", "output-speaker") + sink(1, "bluez_sink.00_11_22_33_44_55.a2dp_sink"), speaker,
         "{}"},
        {"empty listings", "", "", speaker, "{}"},
    };
    for (const auto& c : cases) {
        // This also deletes the record of calls, so the comparison at the end of the loop sees
        // this case's calls alone.
        pactl.reset();
        pactl.listings(c.shortList, c.longList);
        // The order of these two calls is part of the expectation, since want lists the pactl runs
        // in sequence.
        EXPECT_EQ(GetOutputInfo(nullptr), c.outputInfo) << c.name;
        EXPECT_EQ(GetBtInfo(nullptr), c.btInfo) << c.name;
        // pactl is run with its arguments as separate words; the long list
        // only when there is no Bluetooth output.
        std::vector<std::string> want = {"[list][sinks][short]"};
        // With an A2DP sink want is short, short. Otherwise it is short, long, short, where the
        // last one comes from GetBtInfo.
        if (c.btInfo == "{}") want.push_back("[list][sinks]");
        want.push_back("[list][sinks][short]");
        EXPECT_EQ(pactl.calls(), want) << c.name;
    }
}

TEST_F(OutputDevice, FailingPactlMeansNoBluetoothAndTheSpeaker) {
    // Both listings hold a device that would be reported if the output of a failed run were used:
    // bt from the short one, usb from the long one.
    pactl.listings(kShortA2dp, sink(0, "alsa_output.usb-Some_DAC"));
    pactl.fail("short");
    pactl.fail("long");
    // GetOutputInfo and GetBtInfo each ask for the short list, so that listing fails at least
    // twice in this test and still adds just one of the two log lines.
    EXPECT_EQ(btFindSinkMAC(), "");
    EXPECT_EQ(GetOutputInfo(nullptr), R"({"name":"","type":"speaker"})");
    EXPECT_EQ(GetBtInfo(nullptr), "{}");
    // Logged once however often the front end asks.
    EXPECT_EQ(LogCapture::count("dbus: pactl: exit status 1: Connection failure: Connection refused"), 2u)
        << "one line per listing";
}

TEST_F(OutputDevice, HungPactlIsKilledAndCountsAsFailed) {
    struct Case {
        const char* name;
        const char* hangs;
        std::function<std::string()> call;
        std::string want;
    };
    // Each case meets one timeout. GetBtInfo asks for the short list alone. GetOutputInfo gets a
    // quick short list without Bluetooth and then hangs on the long one.
    const std::vector<Case> cases = {
        {"short listing", "short", [] { return GetBtInfo(nullptr); }, "{}"},
        {"long listing", "long", [] { return GetOutputInfo(nullptr); }, R"({"name":"","type":"speaker"})"},
    };
    for (const auto& c : cases) {
        pactl.reset();
        // The long listing names a USB sink, so an answer of usb would mean that the killed run's
        // output had been used.
        pactl.listings(kShortPrimary, sink(0, "alsa_output.usb-Some_DAC"));
        pactl.hang(c.hangs);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(c.call(), c.want) << c.name;
        const auto took = std::chrono::steady_clock::now() - t0;
        // The lower bound shows that the call really waited for the hung process. The upper one
        // leaves 20 s for killing it on a busy machine.
        EXPECT_GE(took, kPactlTimeout) << c.name;
        EXPECT_LT(took, kPactlTimeout + 20s) << c.name;
        // The stand-in and the child it started are gone with it.
        const auto pids = pactl.hungPids();
        // Without this check an empty list would let the loop below pass without looking at a
        // single process.
        ASSERT_EQ(pids.size(), 2u) << c.name;
        // A killed process can take a moment to disappear, hence the polling. processAlive counts
        // a zombie as gone.
        for (pid_t p : pids)
            EXPECT_TRUE(velmo::testing::eventually([&] { return !velmo::testing::processAlive(p); }))
                << c.name << ": process " << p << " still runs";
    }
    // The log is not cleared between the cases, so both timeouts add up here. The 5 s is spelled
    // out, while the time window above follows kPactlTimeout.
    EXPECT_GE(LogCapture::count("dbus: pactl: timed out after 5 s"), 2u);
}

TEST_F(OutputDevice, RealPactlAgainstARealNullSink) {
    namespace fs = std::filesystem;
    // A server of the phone's shape: its one sink is the primary output (a
    // null sink has no ports).
    char tmpl[] = "/tmp/velmo-output-pulse.XXXXXX";
    // mkdtemp writes the final name into its argument, so tmpl has to be a writable array.
    const std::string dir = ::mkdtemp(tmpl);
    fs::create_directories(dir + "/run");
    fs::permissions(dir + "/run", fs::perms::owner_all);
    const std::string socket = dir + "/pulse.sock";
    // Everything the child needs is made before the fork.
    const std::string native = "module-native-protocol-unix auth-anonymous=1 socket=" + socket;
    // With -n the default script is skipped and just the two -L modules are loaded. --daemonize=no
    // keeps the server our direct child, which the kill and waitpid below rely on, and
    // --exit-idle-time=-1 keeps it running while no client is connected.
    std::vector<std::string> args = {"pulseaudio",
                                     "-n",
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "--disallow-exit",
                                     "--use-pid-file=no",
                                     "--disable-shm=yes",
                                     "-L",
                                     native,
                                     "-L",
                                     "module-null-sink sink_name=sink.primary_output rate=48000"};
    // Kept off any bus: a server that finds another one's name there
    // refuses to start.
    std::vector<std::string> envs = {
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir + "/no-bus", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir + "/no-bus",
        "XDG_RUNTIME_DIR=" + dir + "/run", "HOME=" + dir, "PATH=" + velmo::testing::env().realPath};
    // The pointers lead into the strings of args and envs, so neither vector may change before the
    // exec. Both arrays need the closing null pointer.
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // O_CLOEXEC closes this descriptor at the exec, but the copies dup2 makes on 1 and 2 do not
    // inherit the flag and stay open.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t parent = ::getpid();
    const pid_t pulse = ::fork();
    ASSERT_GE(pulse, 0);
    if (pulse == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death signal covers a parent that dies after the prctl call. If it died before, the
        // child already has another parent and leaves here by itself.
        if (::getppid() != parent) ::_exit(1);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvpe("pulseaudio", argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(null);
    const std::string server = "unix:" + socket;
    // A successful fork does not mean the server is listening yet, so a full client request is
    // repeated until one is answered.
    const bool up = velmo::testing::eventually(
        [&] {
            try {
                runProcess({"/usr/bin/pactl", "-s", server, "info"}, 5s);
                return true;
            } catch (const Error&) {
                return false;
            }
        },
        velmo::testing::kPatience, 50ms);

    // The real pactl, as found on PATH.
    ::setenv("PATH", velmo::testing::env().realPath.c_str(), 1);
    ::setenv("PULSE_SERVER", server.c_str(), 1);
    // A failed start is recorded without leaving the test, so the server is still stopped and
    // reaped and PATH is put back.
    if (up) {
        EXPECT_EQ(btFindSinkMAC(), "");
        // The sink has the primary output's name but no Active Port line, which counts as the
        // speaker.
        EXPECT_EQ(GetOutputInfo(nullptr), R"({"name":"","type":"speaker"})");
        EXPECT_EQ(GetBtInfo(nullptr), "{}");
    } else {
        ADD_FAILURE() << "pulseaudio did not start";
    }
    ::kill(pulse, SIGTERM);
    ::waitpid(pulse, nullptr, 0);
    // The test services' server names its null sink "out", which is not a
    // phone's sink name: an outside (USB) device by the rule.
    if (!velmo::testing::env().realPulseServer.empty()) {
        ::setenv("PULSE_SERVER", velmo::testing::env().realPulseServer.c_str(), 1);
        EXPECT_EQ(GetOutputInfo(nullptr), R"({"name":"","type":"usb"})");
    }
    // No server at all: the speaker.
    ::setenv("PULSE_SERVER", server.c_str(), 1);
    // The server was reaped above, so nothing answers on this socket any more and pactl fails.
    EXPECT_EQ(GetOutputInfo(nullptr), R"({"name":"","type":"speaker"})");
    ::setenv("PATH", (velmo::testing::env().pactlDir + ":" + velmo::testing::env().realPath).c_str(), 1);
    // With an error code remove_all reports a failed cleanup there and does not throw.
    std::error_code ec;
    fs::remove_all(dir, ec);
}
