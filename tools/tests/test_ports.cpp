// `moltera7 ports` on a sysfs tree of the test's own: the devices, their
// drivers and USB descriptions, who may open them, the mappings, and that
// nothing is opened on the way.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "pty.h"
#include "run_program.h"

namespace m7::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the command-line program as a process of its own and judges it by exit status and output,
// mainly the JSON of --json. The fixture builds a small device tree under a temporary root before
// each test, and ports() passes that root to the program in MOLTERA7_PORTS_ROOT. The tree's device
// nodes lead to ptys the fixture owns, so a test can lock, chown or watch a pty and see the effect
// in the listing. port_named() then picks one device's entry out of the parsed answer.
const std::string kCli = M7_CLI_PATH;
using Env = std::vector<std::pair<std::string, std::string>>;

// A machine with a USB adapter (ttyUSB0 behind an FTDI chip), a UART on
// the board (ttyS0, behind the generic serial-base port of newer kernels),
// a ttyS1 with no UART, and a virtual console. The device nodes are links
// to ptys, so that nothing real could be reached even if it were opened.
class FakeSysfs : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("moltera7-ports-" + std::to_string(getpid()));
        fs::remove_all(root_);
        const fs::path sys = root_ / "sys";
        const fs::path usb = sys / "devices/pci0000:00/0000:00:14.0/usb1/1-2";
        write(usb / "idVendor", "0403");
        write(usb / "idProduct", "6001");
        write(usb / "manufacturer", "FTDI");
        write(usb / "product", "FT232R USB UART");
        write(usb / "serial", "A10K1234");
        const fs::path usb_tty = usb / "1-2:1.0/ttyUSB0";
        fs::create_directories(usb_tty);
        fs::create_directories(sys / "bus/usb-serial/drivers/ftdi_sio");
        fs::create_directory_symlink(sys / "bus/usb-serial/drivers/ftdi_sio", usb_tty / "driver");

        const fs::path uart = sys / "devices/pnp0/00:01";
        const fs::path port = uart / "00:01:0/00:01:0.0";
        fs::create_directories(port);
        fs::create_directories(sys / "bus/serial-base/drivers/port");
        fs::create_directories(sys / "bus/pnp/drivers/serial");
        fs::create_directory_symlink(sys / "bus/serial-base/drivers/port", port / "driver");
        fs::create_directory_symlink(sys / "bus/pnp/drivers/serial", uart / "driver");
        const fs::path none = sys / "devices/platform/serial8250/serial8250:0/serial8250:0.1";
        fs::create_directories(none);

        const fs::path cls = sys / "class/tty";
        fs::create_directories(cls / "ttyUSB0");
        fs::create_directory_symlink("../../../devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0",
                                     cls / "ttyUSB0/device");
        fs::create_directories(cls / "ttyS0");
        fs::create_directory_symlink(port, cls / "ttyS0/device");
        write(cls / "ttyS0/type", "4");
        fs::create_directories(cls / "ttyS1");
        fs::create_directory_symlink(none, cls / "ttyS1/device");
        write(cls / "ttyS1/type", "0");
        fs::create_directories(cls / "tty0");  // no device: a virtual console

        fs::create_directories(root_ / "dev");
        fs::create_symlink(usb_pty_.path, root_ / "dev/ttyUSB0");
        fs::create_symlink(uart_pty_.path, root_ / "dev/ttyS0");
        // ttyS1 has no node at all

        // The stable names udev gives the adapter: its by-id link, and the
        // name of the example rule; a by-id link left behind by an adapter
        // that is gone points at nothing.
        fs::create_directories(root_ / "dev/serial/by-id");
        fs::create_symlink("../../ttyUSB0", root_ / ("dev/serial/by-id/" + kById));
        fs::create_symlink("../../ttyUSB5", root_ / "dev/serial/by-id/usb-gone-if00-port0");
        fs::create_symlink("ttyUSB0", root_ / "dev/moltera7-counter1");
        fs::create_directories(lock_dir());
    }
    const std::string kById = "usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0";
    void TearDown() override { fs::remove_all(root_); }

    static void write(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text << "\n";
    }

    Ran ports(std::vector<std::string> args, Env env = {}, int uid = -1, int gid = -1) {
        env.emplace_back("MOLTERA7_PORTS_ROOT", root_.string());
        args.insert(args.begin(), "ports");
        return cli(args, env, uid, gid);
    }
    // The CLI with the tree's own lock directory.
    Ran cli(const std::vector<std::string>& args, Env env = {}, int uid = -1, int gid = -1) {
        env.emplace_back("MOLTERA7_LOCK_DIR", lock_dir().string());
        return run_program(kCli, args, env, "", uid, gid);
    }
    fs::path lock_dir() const { return root_ / "lock"; }
    // The lock file of a pty: /dev/pts/4 is LCK..pts_4.
    fs::path lock_file(const Pty& pty) const { return lock_dir() / ("LCK..pts_" + pty.path.substr(9)); }
    nlohmann::json port_named(const nlohmann::json& j, const std::string& name) {
        for (const auto& p : j.at("ports"))
            if (p.at("name") == name) return p;
        return nullptr;
    }

    fs::path root_;
    // Built before SetUp links to them and closed after TearDown has removed the tree; googletest
    // makes a new fixture, and so a new pair, for each test.
    Pty usb_pty_, uart_pty_;
};

TEST_F(FakeSysfs, ListsTheDevicesWithDriverAndUsbDescription) {
    const Ran r = ports({"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    ASSERT_EQ(j.at("ports").size(), 2u) << r.out;  // not ttyS1 (no UART) nor tty0
    EXPECT_EQ(j.at("hidden_without_uart"), 1);

    const auto usb = port_named(j, "ttyUSB0");
    ASSERT_FALSE(usb.is_null());
    EXPECT_EQ(usb.at("device"), (root_ / "dev/ttyUSB0").string());
    EXPECT_EQ(usb.at("driver"), "ftdi_sio");
    EXPECT_EQ(usb.at("usb").at("vendor_id"), "0403");
    EXPECT_EQ(usb.at("usb").at("product_id"), "6001");
    EXPECT_EQ(usb.at("description"), "USB 0403:6001 FTDI FT232R USB UART (serial A10K1234)");
    EXPECT_EQ(usb.at("can_open"), true);
    EXPECT_EQ(usb.at("com"), "");
    EXPECT_EQ(usb.at("links"), nlohmann::json::array({(root_ / "dev/moltera7-counter1").string(),
                                                       (root_ / "dev/serial/by-id" / kById).string()}));

    const auto uart = port_named(j, "ttyS0");
    ASSERT_FALSE(uart.is_null());
    EXPECT_EQ(uart.at("driver"), "serial");  // the UART's driver, not serial-base's "port"
    EXPECT_EQ(uart.at("com"), "com1");
    EXPECT_FALSE(uart.contains("usb"));
    EXPECT_EQ(uart.at("links"), nlohmann::json::array());

    const auto all = nlohmann::json::parse(ports({"--json", "--all"}).out);
    const auto none = port_named(all, "ttyS1");
    ASSERT_FALSE(none.is_null());
    EXPECT_EQ(none.at("uart"), false);
    EXPECT_EQ(none.at("can_open"), false);
    EXPECT_THAT(none.at("problem").get<std::string>(), HasSubstr("no device node"));
}

TEST_F(FakeSysfs, TextSaysWhatIsLeftOutAndHowComOneIsChosen) {
    const Ran r = ports({});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("ttyUSB0  ftdi_sio  USB 0403:6001 FTDI FT232R USB UART"));
    EXPECT_THAT(r.out, HasSubstr("(serial A10K1234)\n      also " + (root_ / "dev/moltera7-counter1").string() +
                                 "\n      also " + (root_ / "dev/serial/by-id" / kById).string() + "\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("usb-gone")));
    EXPECT_THAT(r.out, HasSubstr("this user can open it"));
    EXPECT_THAT(r.out, HasSubstr("(1 ttyS port with no UART behind them left out; --all lists them)"));
    EXPECT_THAT(r.out, HasSubstr("none (comN is /dev/ttyS(N-1)"));
}

TEST_F(FakeSysfs, MappingsIncludeNetworkPortsWithoutTryingThem) {
    // One mapping of each sort: a pty that opens, two network addresses, and a path without a
    // node. Network entries are checked for kind and for the address being kept as written.
    const Ran r = ports({"--json"}, {{"MOLTERA7_COM1", uart_pty_.path},
                                     {"MOLTERA7_COM2", "socket://127.0.0.1:7"},
                                     {"MOLTERA7_COM3", "rfc2217://127.0.0.1:7"},
                                     {"MOLTERA7_COM4", (root_ / "dev/ttyS1").string()}});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto m = nlohmann::json::parse(r.out).at("mappings");
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].at("com"), "com1");
    EXPECT_EQ(m[0].at("kind"), "device");
    EXPECT_EQ(m[0].at("opens"), true);
    EXPECT_EQ(m[1].at("kind"), "network");
    EXPECT_EQ(m[1].at("device"), "socket://127.0.0.1:7");
    EXPECT_EQ(m[2].at("kind"), "network");
    EXPECT_EQ(m[3].at("opens"), false);
    EXPECT_THAT(m[3].at("problem").get<std::string>(), HasSubstr("no device node"));
    // com1 is mapped, so ttyS0 is not com1 any more
    EXPECT_EQ(port_named(nlohmann::json::parse(r.out), "ttyS0").at("com"), "");
}

TEST_F(FakeSysfs, SaysWhoHoldsALockedDevice) {
    // An flock lock belongs to the open file description. O_CLOEXEC keeps the program from
    // inheriting this one, so it meets the lock as a stranger would.
    const int held = open(usb_pty_.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    const auto usb = port_named(nlohmann::json::parse(ports({"--json"}).out), "ttyUSB0");
    // Must come after the listing has run: closing the only descriptor releases the lock, and the
    // device would then be reported as free.
    close(held);
    EXPECT_EQ(usb.at("can_open"), false);
    EXPECT_THAT(usb.at("problem").get<std::string>(),
                HasSubstr("locked by another program (pid " + std::to_string(getpid())));
}

// Most serial programs keep a lock file instead of a flock: a live holder
// shows, a stale one (its process gone) does not.
TEST_F(FakeSysfs, SaysWhoHoldsADeviceByItsLockFile) {
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    for (const long holder : {static_cast<long>(getpid()), static_cast<long>(gone)}) {
        std::ofstream(lock_file(usb_pty_)) << std::string(10 - std::to_string(holder).size(), ' ') << holder << "\n";
        const Ran r = ports({"--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto usb = port_named(nlohmann::json::parse(r.out), "ttyUSB0");
        if (holder == getpid()) {
            EXPECT_EQ(usb.at("can_open"), false);
            // The holder's name is the program's, as the kernel knows it (an
            // emulator's own under qemu-user).
            EXPECT_THAT(usb.at("problem").get<std::string>(),
                        HasSubstr("in use: locked by another program (pid " + std::to_string(holder) + ", "));
            EXPECT_THAT(ports({}).out, HasSubstr("cannot open: in use: locked by another program (pid "));
        } else {
            EXPECT_EQ(usb.at("can_open"), true) << usb.at("problem");
        }
    }
}

// The line a terminal program holds by its lock file is refused, through
// the stable link as well, with the holder named; its lock file stays.
TEST_F(FakeSysfs, InitIsRefusedWhileAnotherProgramHoldsTheLine) {
    const std::string held = "    " + std::to_string(getpid()) + "\n";
    std::ofstream(lock_file(usb_pty_)) << held;
    const Ran r = cli({"--port", (root_ / "dev/serial/by-id" / kById).string(), "init"});
    EXPECT_EQ(r.status, 11) << r.err;
    EXPECT_THAT(r.err, HasSubstr(": locked by another program (pid " + std::to_string(getpid()) + ", "));
    std::ifstream in(lock_file(usb_pty_));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), held);
}

TEST_F(FakeSysfs, AUserOutsideTheGroupIsToldWhichGroup) {
    const passwd* nobody = getpwnam("nobody");
    const group* dialout = getgrnam("dialout");
    // Root is needed both to give the pty away and to start the program as another user.
    if (geteuid() != 0 || !nobody || !dialout) GTEST_SKIP() << "needs root, a user nobody and a group dialout";
    ASSERT_EQ(chown(usb_pty_.path.c_str(), 0, dialout->gr_gid), 0);
    // With owner root, group dialout and mode 660, nobody falls under "others", who have no rights
    // at all.
    ASSERT_EQ(chmod(usb_pty_.path.c_str(), 0660), 0);
    fs::permissions(root_, fs::perms::all);  // nobody must reach the tree
    const Ran r = ports({"--json"}, {}, static_cast<int>(nobody->pw_uid), static_cast<int>(nobody->pw_gid));
    // Status 127 with nothing on standard error is taken as the program never having started, for
    // instance from a build directory closed to nobody; that says nothing about the listing.
    if (r.status == 127 && r.err.empty()) GTEST_SKIP() << "user nobody cannot reach " << kCli;
    ASSERT_EQ(r.status, 0) << r.err;
    const auto usb = port_named(nlohmann::json::parse(r.out), "ttyUSB0");
    EXPECT_EQ(usb.at("can_open"), false);
    EXPECT_THAT(usb.at("problem").get<std::string>(),
                HasSubstr("permission denied (mode 660, group dialout): this user is not in the dialout group"));
}

// Opening a serial device raises its modem lines; the list must not.
TEST_F(FakeSysfs, OpensNoDevice) {
    // IN_NONBLOCK makes a read of an empty queue fail at once instead of waiting for an event that
    // should not come.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch follows the file and not the name, so an open through the link in the tree's dev
    // directory is seen too.
    ASSERT_GE(inotify_add_watch(watch, usb_pty_.path.c_str(), IN_OPEN), 0);
    ASSERT_GE(inotify_add_watch(watch, uart_pty_.path.c_str(), IN_OPEN), 0);
    ASSERT_EQ(ports({"--all"}).status, 0);
    char events[4096];
    // The program has ended by now, so any open it made would already be queued; a negative result
    // means the queue is empty.
    EXPECT_LT(read(watch, events, sizeof events), 0) << "a device was opened";
    // The watch does see an opening.
    close(open(usb_pty_.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    EXPECT_GT(read(watch, events, sizeof events), 0);
    close(watch);
}

}  // namespace
}  // namespace m7::test
