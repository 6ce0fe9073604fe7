// The probes through the Linux implementation of the platform layer: each
// gives this machine's fact, read here again from its Linux source, or its
// documented fallback.

#include "SystemInfo/SystemInfo.h"

#include "Platform/Com.h"
#include "Platform/Platform.h"
#include "Printers.h"
#include "RecordText.h"
#include "RecordingSink.h"

#include <QRegularExpression>
#include <QString>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>

namespace SystemInfo = Zorvik::SystemInfo;
typedef std::vector<std::string> Lines;

namespace {

// Gives an empty string when the file is missing or empty, because getline on a failed stream
// leaves the line empty.
std::string firstLine(const char* path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// /etc/machine-id when it holds the 32 hexadecimal digits it should.
std::string machineId()
{
    // Any other content, such as upper-case digits, a different length or no file, gives an empty
    // string, which the GUID test takes to mean the machine has no usable id.
    const std::string id = firstLine("/etc/machine-id");
    return QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(QString::fromStdString(id)).hasMatch()
               ? id
               : std::string();
}

// The expected text of one captured record: program, level letter, the component name
// SystemInfoWin (kept even on Linux), event, and fields, joined by " : " with a trailing
// separator.
std::string record(const std::string& level, const std::string& event, const std::string& fields)
{
    return "TellanHelper : " + level + " SystemInfoWin : " + event + " : " + fields + " : ";
}

class SystemInfoLinuxTest : public ::testing::Test {
protected:
    // Every record the sink has taken since the fixture installed it, or since the last clear, in
    // order.
    Lines records() const { return TestSupport::recordTexts(sink); }
    TestSupport::RecordingSink& sink = TestSupport::installRecordingSink();
};

} // namespace

// Linux has no product id in either registry view, so the probe gives 328 zero digits after a
// warning for the first view and an error for the second, both with code 2.
TEST_F(SystemInfoLinuxTest, ThereIsNoProductIdInEitherView)
{
    EXPECT_EQ(SystemInfo::getWindowsLicense(), std::string(328, '0'));
    EXPECT_EQ(records(), (Lines{record("W", "initialReadOfProductIdRegistryFailed",
                                       "errorCode = 2 , function = Zorvik>SystemInfo>getWindowsLicense"),
                                record("E", "readProductIdRegistryFailed",
                                       "errorCode = 2 , function = Zorvik>SystemInfo>getWindowsLicense")}));
}

TEST_F(SystemInfoLinuxTest, MachineGuidAndSidComeFromTheMachineId)
{
    const std::string id = machineId();
    // Without a usable machine id the GUID is empty and the SID probe stops at its size step with
    // code 1332.
    if (id.empty()) {
        EXPECT_EQ(SystemInfo::getMachineGUID(), "");
        EXPECT_EQ(SystemInfo::getMachineSID(), "Error retrieving SID size: 1332");
        return;
    }
    // The 32 digits are split 8-4-4-4-12; for example "0123456789abcdef0123456789abcdef" becomes
    // "01234567-89ab-cdef-0123-456789abcdef".
    EXPECT_EQ(SystemInfo::getMachineGUID(), id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-"
                                                + id.substr(16, 4) + "-" + id.substr(20, 12));
    std::string sid = "S-1-5-21";
    // The SID's three sub-authorities are the first 24 digits taken as three 8-digit hex groups
    // and printed in decimal; for example, the group "0000000a" adds "-10".
    for (int i = 0; i < 3; ++i)
        sid += "-" + std::to_string(std::stoul(id.substr(8 * i, 8), nullptr, 16));
    EXPECT_EQ(SystemInfo::getMachineSID(), sid);
    EXPECT_TRUE(records().empty());
}

TEST_F(SystemInfoLinuxTest, HostNameVolumeMemoryAndProcessorAreTheMachines)
{
    char host[256] = {};
    // Passing one byte less than the buffer keeps a final NUL even when the name fills it, since
    // the buffer starts zeroed.
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(SystemInfo::getHostname(), host);

    struct statvfs volume = {};
    ASSERT_EQ(::statvfs(".", &volume), 0);
    // The volume id is the low 32 bits of the file system id of the current directory's volume.
    EXPECT_EQ(SystemInfo::getVolumeId(), volume.f_fsid & 0xFFFFFFFFu);

    struct sysinfo memory = {};
    ASSERT_EQ(::sysinfo(&memory), 0);
    const int mebibytes = SystemInfo::getMBytesRAM();
    // Both factors are widened to 64 bits before multiplying so large memory cannot overflow, and
    // the shift by 20 keeps whole mebibytes; 8 GiB gives 8192.
    EXPECT_EQ(mebibytes, static_cast<int>((std::uint64_t(memory.totalram) * memory.mem_unit) >> 20));
    EXPECT_GT(mebibytes, 0);

    struct utsname name = {};
    ASSERT_EQ(::uname(&name), 0);
    const std::string machine = name.machine;
    // Only these 32-bit names count as x86; any machine other than these and x86_64 is expected to
    // give an empty type.
    const bool x86 = machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686";
    EXPECT_EQ(SystemInfo::getCpuType(), machine == "x86_64" ? "x64" : x86 ? "x86" : "");
    EXPECT_EQ(SystemInfo::getOsType(), "win");
    EXPECT_EQ(SystemInfo::getOsVersion(), "10");
    EXPECT_EQ(records().size(), 1u); // only getOsVersion's windowsVersionFound
}

TEST_F(SystemInfoLinuxTest, CpuSpeedIsProcessorZerosMHzOrZeroWithItsRecord)
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    double mhz = -1;
    // The scan stops at the first "cpu MHz" line, which belongs to the first processor listed; mhz
    // stays -1 when no line matches or the file cannot be read.
    while (std::getline(cpuinfo, line) && mhz < 0) {
        const auto m =
            QRegularExpression(QStringLiteral("^cpu MHz\\s*:\\s*([0-9.]+)\\s*$")).match(QString::fromStdString(line));
        if (m.hasMatch())
            mhz = m.captured(1).toDouble();
    }
    const int speed = SystemInfo::getCPUSpeedMHz();
    if (mhz > 0) {
        // The MHz value is rounded to the nearest whole number, so 2903.998 gives 2904.
        EXPECT_EQ(speed, static_cast<int>(std::lround(mhz)));
        EXPECT_TRUE(records().empty());
    } else {
        // With no readable value the probe gives 0 and logs the read-failure record with code 2,
        // as the registry path does when the value is missing.
        EXPECT_EQ(speed, 0);
        EXPECT_EQ(records(), Lines{record("E", "readCPUSpeedRegistryFailed",
                                          "errorCode = 2 , function = Zorvik>SystemInfo>getCPUSpeedMHz")});
    }
}

TEST_F(SystemInfoLinuxTest, BiosSerialIsTheDmiSerialAndTheSecondQueryFindsSecuritySet)
{
    std::ifstream in("/sys/class/dmi/id/product_serial", std::ios::binary);
    // Reads the whole file raw. If it cannot be read, serial stays empty and the probe is then
    // expected to give an empty string as well.
    std::string serial((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!serial.empty() && serial.back() == '\n')
        serial.pop_back();
    // The probe's answer is at most 255 characters.
    EXPECT_EQ(SystemInfo::getBiosSerialNumber(), serial.substr(0, 255));

    // Clearing here leaves only the second call's records: that call finds COM security already
    // set up and logs a warning, yet still returns the serial.
    sink.clear();
    EXPECT_EQ(SystemInfo::getBiosSerialNumber(), serial.substr(0, 255));
    EXPECT_EQ(records(), Lines{record("W", "systemInfoInitializeSecurityAlreadyCalled",
                                      "function = `anonymous-namespace'>InitializeCom , returnCode = Security must be "
                                      "initialized before any interfaces are marshalled or unmarshalled. It cannot "
                                      "be changed once initialized.")});
}

TEST_F(SystemInfoLinuxTest, AThreadOfTheMultithreadedApartmentGetsNoSerial)
{
    using namespace Tellan::Platform;
    std::string answer = "unset";
    // A separate thread keeps the test thread's COM state untouched. If the ASSERT inside fails,
    // it returns only from the lambda and leaves answer as "unset".
    std::thread([&] {
        // This thread joins the multithreaded apartment first, so the probe's own COM setup fails
        // with the thread-mode error; the probe then gives an empty serial and logs two errors.
        ASSERT_EQ(Com::native().coInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        answer = SystemInfo::getBiosSerialNumber();
        Com::native().coUninitialize();
    }).join();
    EXPECT_EQ(answer, "");
    EXPECT_EQ(records(), (Lines{record("E", "systemInfoInitializeComFailed",
                                       "errorCode = Cannot change thread mode after it is set. , "
                                       "function = `anonymous-namespace'>InitializeCom"),
                                record("E", "getBIOSSNComInitFailed",
                                       "errorCode = Cannot change thread mode after it is set. , "
                                       "function = `anonymous-namespace'>getPropertyFromCOMAPI")}));
}

TEST_F(SystemInfoLinuxTest, LastErrorTextHasTheSystemsWordingForTheLayersCodes)
{
    // lastErrorText gives the system's wording with its trailing CRLF for codes the layer knows,
    // and an empty QString for a code like 424242 that it does not.
    Tellan::Platform::setLastError(2);
    EXPECT_EQ(SystemInfo::lastErrorText(), QStringLiteral("The system cannot find the file specified.\r\n"));
    Tellan::Platform::setLastError(1332);
    EXPECT_EQ(SystemInfo::lastErrorText(),
              QStringLiteral("No mapping between account names and security IDs was done.\r\n"));
    Tellan::Platform::setLastError(424242);
    EXPECT_EQ(SystemInfo::lastErrorText(), QString());
}
