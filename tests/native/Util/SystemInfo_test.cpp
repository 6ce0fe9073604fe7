/*
 * Checks each SystemInfo probe against a scripted registry, machine and account that the fixture
 * installs, so every result, log record, platform call and allocation is set in advance and can be
 * compared exactly. Table-driven tests build a fresh registry or machine for each case, install it
 * over the fixture's, clear the sink after setup, and then compare the probe's answer with its
 * full list of records. Most cases also require that no registry key, global block or local block
 * is left open, even on failure paths. The helpers rebuild the expected record text and turn the
 * scripted registry calls into short lines that the tests compare as lists.
 */
#include "SystemInfo/SystemInfo.h"
#include "SystemInfo/ScopedResource.h"

#include "Platform/Platform.h"
#include "Printers.h"
#include "RecordText.h"
#include "RecordingSink.h"
#include "ScriptedMachine.h"
#include "ScriptedPlatform.h"
#include "ScriptedRegistry.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace Tellan::Platform;
using TestSupport::ScriptedRegistry;
namespace SystemInfo = Zorvik::SystemInfo;

namespace {

// The path is given with a trailing backslash; the expected close lines show the registry
// reporting it lower-cased and without that backslash.
const char kProductKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\";
const char kCryptographyKey[] = "SOFTWARE\\Microsoft\\Cryptography";
const char kProcessorKey[] = "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";

typedef std::vector<std::string> Lines;

std::string record(const std::string& level, const std::string& event, const std::string& fields)
{
    return "TellanHelper : " + level + " SystemInfoWin : " + event + " : " + fields + " : ";
}

// A registry probe's record: errorCode and the probe's name.
std::string registryRecord(const std::string& level, const std::string& event, int code, const std::string& probe)
{
    return record(level, event, "errorCode = " + std::to_string(code) + " , function = Zorvik>SystemInfo>" + probe);
}

// A record with errorCode and error (the system's text for the code).
std::string lastErrorRecord(const std::string& event, const std::string& text, unsigned code, const std::string& probe)
{
    // The record gives the system text without its CRLF, although the scripted messages hold it
    // with one.
    return record("E", event,
                  "error = " + text + " , errorCode = " + std::to_string(code) + " , function = Zorvik>SystemInfo>"
                      + probe);
}

// Byte i is i*7+0xA0 modulo 256, so the first bytes are 0xA0, 0xA7 and 0xAE. These high values
// make the hex text contain letters, which exercises the upper-case check.
std::vector<std::uint8_t> countingBytes(std::size_t n)
{
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 0xA0);
    return bytes;
}

// Two upper-case digits per byte, high nibble first: 0xA7 gives "A7".
std::string upperHex(const std::vector<std::uint8_t>& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Any call that is neither open nor query is printed as a close of its path.
std::string callText(const ScriptedRegistry::Call& c)
{
    if (c.what == "open")
        return "open " + c.path + " access=" + std::to_string(c.access);
    if (c.what == "query")
        return "query " + c.value + " capacity=" + std::to_string(c.capacity);
    return "close " + c.path;
}

Lines callTexts(const ScriptedRegistry& registry)
{
    Lines out;
    for (const auto& c : registry.calls())
        out.push_back(callText(c));
    return out;
}

class SystemInfoTest : public ::testing::Test {
protected:
    SystemInfoTest()
    {
        // Each scripted error code maps to the system's text, CRLF included, and this is what
        // lastErrorText returns for that code.
        machine.messages = {{2, u"The system cannot find the file specified.\r\n"},
                            {5, u"Access is denied.\r\n"},
                            {21, u"The device is not ready.\r\n"},
                            {87, u"The parameter is incorrect.\r\n"},
                            {1332, u"No mapping between account names and security IDs was done.\r\n"},
                            {1337, u"The security ID structure is invalid.\r\n"}};
    }

    Lines records() const { return TestSupport::recordTexts(sink); }

    TestSupport::RecordingSink& sink = TestSupport::installRecordingSink();
    ScriptedRegistry registry;
    TestSupport::ScriptedMachine machine;
    // A user name that none of the records holds, whoever runs the tests: the
    // log would scrub a name such as "dev" out of "device".
    TestSupport::ScriptedAccount account{QStringLiteral("scripted-facts-user")};
    // The installs are declared after the objects they point at, so they are built after those
    // objects and destroyed before them.
    ScopedInstall<Tellan::Platform::Account> installAccount{&account};
    ScopedInstall<Registry> installRegistry{&registry};
    ScopedInstall<Machine> installMachine{&machine};
};

} // namespace

TEST_F(SystemInfoTest, ProductIdIsReadFromEitherViewAndAlwaysGives328UpperCaseDigits)
{
    // 164 bytes fill the query's 164-byte capacity exactly and give 328 digits; 100 bytes leave 64
    // zero bytes, which become 128 '0' digits.
    const auto full = countingBytes(164);
    const auto shorter = countingBytes(100);
    const std::string zeros(328, '0');
    const std::string key = kProductKey;
    const std::string opened = "close software\\microsoft\\windows nt\\currentversion";
    // A read tries the process's own view and then the 64-bit view. The second open differs only
    // in its access value, and each open is followed by its close.
    const Lines ownView = {"open " + key + " access=1", "query DigitalProductId capacity=164", opened};
    const Lines bothViews = {"open " + key + " access=1",   "query DigitalProductId capacity=164", opened,
                             "open " + key + " access=257", "query DigitalProductId capacity=164", opened};
    // Each row sets up the registry and gives the probe's result, its records, and the exact
    // registry calls. In the 64-bit-view row no key exists in that view, so the second open fails
    // with code 2 after the first read failed with code 5.
    const struct {
        const char* name;
        std::function<void(ScriptedRegistry&)> setUp;
        std::string result;
        Lines records;
        Lines calls;
    } cases[] = {
        {"value in the process's view",
         [&](ScriptedRegistry& r) {
             r.setValue(ScriptedRegistry::OWN_VIEW, kProductKey, "DigitalProductId", REG_BINARY, full);
         },
         upperHex(full),
         {},
         ownView},
        {"value only in the 64-bit view",
         [&](ScriptedRegistry& r) {
             r.addKey(ScriptedRegistry::OWN_VIEW, kProductKey);
             r.setValue(ScriptedRegistry::VIEW_64, kProductKey, "DigitalProductId", REG_BINARY, full);
         },
         upperHex(full),
         {registryRecord("W", "initialReadOfProductIdRegistryFailed", 2, "getWindowsLicense")},
         bothViews},
        {"value in neither view",
         [&](ScriptedRegistry& r) {
             r.addKey(ScriptedRegistry::OWN_VIEW, kProductKey);
             r.addKey(ScriptedRegistry::VIEW_64, kProductKey);
         },
         zeros,
         {registryRecord("W", "initialReadOfProductIdRegistryFailed", 2, "getWindowsLicense"),
          registryRecord("E", "readProductIdRegistryFailed", 2, "getWindowsLicense")},
         bothViews},
        {"first open fails: no second attempt",
         [&](ScriptedRegistry& r) {
             // A failed first open ends the probe: the 64-bit value set here is never read, the
             // result is all zeros, and only the warning is logged.
             r.failOpen(ScriptedRegistry::OWN_VIEW, kProductKey, 5);
             r.setValue(ScriptedRegistry::VIEW_64, kProductKey, "DigitalProductId", REG_BINARY, full);
         },
         zeros,
         {registryRecord("W", "initialOpenOfProductIdRegistryFailed", 5, "getWindowsLicense")},
         {"open " + key + " access=1"}},
        {"64-bit view has no such key",
         [&](ScriptedRegistry& r) { r.failRead(ScriptedRegistry::OWN_VIEW, kProductKey, "DigitalProductId", 5); },
         zeros,
         {registryRecord("W", "initialReadOfProductIdRegistryFailed", 5, "getWindowsLicense"),
          registryRecord("E", "openProductIdRegistryFailed", 2, "getWindowsLicense")},
         {ownView[0], ownView[1], ownView[2], "open " + key + " access=257"}},
        {"shorter value leaves zero bytes",
         [&](ScriptedRegistry& r) {
             // 100 bytes give 200 digits plus 128 zeros from the untouched buffer, still 328 in
             // all.
             r.setValue(ScriptedRegistry::OWN_VIEW, kProductKey, "DigitalProductId", REG_BINARY, shorter);
         },
         upperHex(shorter) + std::string(128, '0'),
         {},
         ownView},
        {"longer value than the buffer",
         [&](ScriptedRegistry& r) {
             // A 200-byte value does not fit the 164-byte capacity, so both reads fail with code
             // 234 and the result is all zeros, not a cut-down prefix.
             r.setValueInBoth(kProductKey, "DigitalProductId", REG_BINARY, countingBytes(200));
         },
         zeros,
         {registryRecord("W", "initialReadOfProductIdRegistryFailed", 234, "getWindowsLicense"),
          registryRecord("E", "readProductIdRegistryFailed", 234, "getWindowsLicense")},
         bothViews},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own registry, so no case sees another's keys, values or call list.
        ScriptedRegistry r;
        ScopedInstall<Registry> install(&r);
        c.setUp(r);
        // The sink is cleared after setup so that only the probe's records are compared.
        sink.clear();

        const std::string license = SystemInfo::getWindowsLicense();
        EXPECT_EQ(license.size(), 328u);
        EXPECT_EQ(license, c.result);
        // The text may hold only upper-case hex digits.
        EXPECT_EQ(license.find_first_of("abcdef"), std::string::npos);
        EXPECT_EQ(records(), c.records);
        EXPECT_EQ(callTexts(r), c.calls);
        // Every key the probe opened has been closed, on failure paths too.
        EXPECT_EQ(r.openKeys(), 0);
    }
}

TEST_F(SystemInfoTest, MachineGuidIsTheTextUpToItsNulFromEitherView)
{
    const std::string guid = "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4";
    // 256 bytes with no NUL fill the 256-byte query capacity; the expected result is all 256
    // characters, so the probe needs no terminator inside the buffer.
    const std::vector<std::uint8_t> noNul(256, 'g');
    // The row with no setup has the key in neither view: the probe logs only the warning for the
    // first open and makes no second attempt, as the product-id probe does.
    const struct {
        const char* name;
        std::function<void(ScriptedRegistry&)> setUp;
        std::string result;
        Lines records;
    } cases[] = {
        {"value in the process's view",
         [&](ScriptedRegistry& r) { r.setString(ScriptedRegistry::OWN_VIEW, kCryptographyKey, "MachineGuid", guid); },
         guid,
         {}},
        {"value only in the 64-bit view",
         [&](ScriptedRegistry& r) {
             r.addKey(ScriptedRegistry::OWN_VIEW, kCryptographyKey);
             r.setString(ScriptedRegistry::VIEW_64, kCryptographyKey, "MachineGuid", guid);
         },
         guid,
         {registryRecord("W", "initialReadOfMachineGUIDRegistryFailed", 2, "getMachineGUID")}},
        {"value in neither view",
         [&](ScriptedRegistry& r) {
             r.addKey(ScriptedRegistry::OWN_VIEW, kCryptographyKey);
             r.addKey(ScriptedRegistry::VIEW_64, kCryptographyKey);
         },
         "",
         {registryRecord("W", "initialReadOfMachineGUIDRegistryFailed", 2, "getMachineGUID"),
          registryRecord("E", "readOfMachineGUIDRegistryFailed", 2, "getMachineGUID")}},
        {"key in neither view",
         [](ScriptedRegistry&) {},
         "",
         {registryRecord("W", "initialOpenOfMachineGUIDRegistryFailed", 2, "getMachineGUID")}},
        {"64-bit open fails",
         [&](ScriptedRegistry& r) {
             // The own view's read fails and then the 64-bit open fails; the error record carries
             // the open's code.
             r.failRead(ScriptedRegistry::OWN_VIEW, kCryptographyKey, "MachineGuid", 5);
             r.failOpen(ScriptedRegistry::VIEW_64, kCryptographyKey, 5);
         },
         "",
         {registryRecord("W", "initialReadOfMachineGUIDRegistryFailed", 5, "getMachineGUID"),
          registryRecord("E", "openOfMachineGUIDRegistryFailed", 5, "getMachineGUID")}},
        {"a value that fills the buffer without a NUL",
         [&](ScriptedRegistry& r) {
             r.setValue(ScriptedRegistry::OWN_VIEW, kCryptographyKey, "MachineGuid", REG_SZ, noNul);
         },
         std::string(256, 'g'),
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRegistry r;
        ScopedInstall<Registry> install(&r);
        c.setUp(r);
        sink.clear();

        EXPECT_EQ(SystemInfo::getMachineGUID(), c.result);
        EXPECT_EQ(records(), c.records);
        EXPECT_EQ(r.openKeys(), 0);
        // Every query asks for 256 bytes, and every open uses the path exactly as given, without
        // lower-casing.
        for (const auto& call : r.calls()) {
            if (call.what == "query") {
                EXPECT_EQ(call.capacity, 256u);
            } else if (call.what == "open") {
                EXPECT_EQ(call.path, kCryptographyKey);
            }
        }
    }
}

TEST_F(SystemInfoTest, MachineSidIsTheComputerAccountsSidText)
{
    // The SID text comes from the scripted account lookup; no records are expected on success.
    EXPECT_EQ(SystemInfo::getMachineSID(), "S-1-5-21-1004336348-1177238915-682003330");
    EXPECT_TRUE(records().empty());

    const auto lookups = machine.lookupCalls();
    // The lookup runs twice. The first call passes a null SID of size 0 and a 1024-character
    // domain buffer to learn the size; the second passes a 24-byte globally allocated block, and
    // every block is freed afterwards.
    ASSERT_EQ(lookups.size(), 2u);
    EXPECT_EQ(lookups[0].accountName, u"ZRVKPC");
    EXPECT_TRUE(lookups[0].systemNameNull);
    EXPECT_TRUE(lookups[0].sidNull);
    EXPECT_EQ(lookups[0].sidSize, 0u);
    EXPECT_EQ(lookups[0].domainSize, 1024u);
    EXPECT_EQ(lookups[1].accountName, u"ZRVKPC");
    EXPECT_FALSE(lookups[1].sidNull);
    EXPECT_EQ(lookups[1].sidSize, 24u);
    EXPECT_EQ(machine.globalAllocSizes(), std::vector<std::uint32_t>{24});
    EXPECT_EQ(machine.liveGlobalBlocks(), 0);
    EXPECT_EQ(machine.liveLocalBlocks(), 0);
}

TEST_F(SystemInfoTest, EachFailedSidStepGivesItsTextAndCodeAndReleasesTheSidMemory)
{
    // allocations is 0 when the failure comes before the SID buffer is allocated (computer name,
    // SID size) and 1 afterwards. In every case no global or local block stays live.
    const struct {
        const char* name;
        std::function<void(TestSupport::ScriptedMachine&)> setUp;
        std::string result;
        std::string record;
        int allocations;
    } cases[] = {
        {"computer name", [](TestSupport::ScriptedMachine& m) { m.computerNameError = 5; },
         "Error retrieving computer name: 5",
         lastErrorRecord("getComputerNameFailed", "Access is denied.", 5, "getMachineSID"), 0},
        {"SID size", [](TestSupport::ScriptedMachine& m) { m.sizeError = 1332; }, "Error retrieving SID size: 1332",
         lastErrorRecord("getAccountNameSizeFailed", "No mapping between account names and security IDs was done.",
                         1332, "getMachineSID"),
         0},
        {"SID", [](TestSupport::ScriptedMachine& m) { m.lookupError = 1332; }, "Error retrieving SID: 1332",
         lastErrorRecord("getAccountNameFailed", "No mapping between account names and security IDs was done.", 1332,
                         "getMachineSID"),
         1},
        {"SID text", [](TestSupport::ScriptedMachine& m) { m.convertError = 1337; },
         "Error converting SID to string: 1337",
         lastErrorRecord("convertAccountNameSidToStringFailed", "The security ID structure is invalid.", 1337,
                         "getMachineSID"),
         1},
        {"a code without a system text", [](TestSupport::ScriptedMachine& m) { m.computerNameError = 4242; },
         "Error retrieving computer name: 4242",
         record("E", "getComputerNameFailed",
                "error =  , errorCode = 4242 , function = Zorvik>SystemInfo>getMachineSID"),
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::ScriptedMachine m;
        // The fresh machine copies the fixture's messages so that the error texts in the records
        // resolve.
        m.messages = machine.messages;
        ScopedInstall<Machine> install(&m);
        c.setUp(m);
        sink.clear();

        EXPECT_EQ(SystemInfo::getMachineSID(), c.result);
        EXPECT_EQ(records(), Lines{c.record});
        EXPECT_EQ(static_cast<int>(m.globalAllocSizes().size()), c.allocations);
        EXPECT_EQ(m.liveGlobalBlocks(), 0);
        EXPECT_EQ(m.liveLocalBlocks(), 0);
    }
}

TEST_F(SystemInfoTest, HostNameSurvivesAFailedWinsockStartAndOtherwiseGivesItsErrorText)
{
    EXPECT_EQ(SystemInfo::getHostname(), "zrvk-host");
    EXPECT_TRUE(records().empty());
    // Each call starts Winsock once.
    EXPECT_EQ(machine.callCount("wsaStartup"), 1);

    // A failed Winsock start is logged but does not stop the call: the host name is still
    // returned.
    machine.wsaStartupResult = 10091;
    EXPECT_EQ(SystemInfo::getHostname(), "zrvk-host");
    EXPECT_EQ(records(), Lines{registryRecord("E", "wsaStartupFailed", 10091, "getHostname")});

    sink.clear();
    // A failed host-name call makes the result the error text with its code. The start failure is
    // still scripted, so both records appear.
    machine.hostNameError = 10093;
    EXPECT_EQ(SystemInfo::getHostname(), "getHostname error: 10093");
    EXPECT_EQ(records(), (Lines{registryRecord("E", "wsaStartupFailed", 10091, "getHostname"),
                                registryRecord("E", "getHostNameFailed", 10093, "getHostname")}));
}

TEST_F(SystemInfoTest, VolumeIdIsTheZeroExtendedSerialOrTheFallback)
{
    // The serial is zero-extended: 0xFFFFFFFF comes back as 4294967295, not sign-extended.
    machine.volumeSerial = 0xFFFFFFFFu;
    EXPECT_EQ(SystemInfo::getVolumeId(), 4294967295u);
    machine.volumeSerial = 0x12345678u;
    EXPECT_EQ(SystemInfo::getVolumeId(), 0x12345678u);
    EXPECT_EQ(machine.callCount("getVolumeInformation"), 2); // no root path: the current directory's volume
    EXPECT_TRUE(records().empty());

    machine.volumeError = 21;
    // A failed volume query gives the fixed value 3556551442 and logs the system text for code 21.
    EXPECT_EQ(SystemInfo::getVolumeId(), 3556551442u);
    EXPECT_EQ(records(),
              Lines{lastErrorRecord("getVolumeInformationFailed", "The device is not ready.", 21, "getVolumeId")});
}

TEST_F(SystemInfoTest, CpuSpeedIsMinusOneWithoutTheKeyAndZeroWithoutTheValue)
{
    // On success the probe opens the key, queries a 4-byte value, and closes the key.
    registry.setDword(ScriptedRegistry::OWN_VIEW, kProcessorKey, "~MHz", 2904);
    EXPECT_EQ(SystemInfo::getCPUSpeedMHz(), 2904);
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(callTexts(registry),
              (Lines{"open " + std::string(kProcessorKey) + " access=131097", "query ~MHz capacity=4",
                     "close hardware\\description\\system\\centralprocessor\\0"}));

    // The probe's two sentinels: a failed read gives 0 and still closes the key, while a failed
    // open gives -1.
    registry.failRead(ScriptedRegistry::OWN_VIEW, kProcessorKey, "~MHz", 2);
    EXPECT_EQ(SystemInfo::getCPUSpeedMHz(), 0);
    EXPECT_EQ(records(), Lines{registryRecord("E", "readCPUSpeedRegistryFailed", 2, "getCPUSpeedMHz")});
    EXPECT_EQ(registry.openKeys(), 0);

    sink.clear();
    registry.failOpen(ScriptedRegistry::OWN_VIEW, kProcessorKey, 5);
    EXPECT_EQ(SystemInfo::getCPUSpeedMHz(), -1);
    EXPECT_EQ(records(), Lines{registryRecord("E", "openCPUSpeedRegistryFailed", 5, "getCPUSpeedMHz")});
}

TEST_F(SystemInfoTest, RamIsWholeMebibytesCutTo32Bits)
{
    // Bytes are shifted right by 20 and cut to 32 bits. One byte under an extra MiB still gives
    // 16384; 2^52 + 5 MiB is 2^32 + 5 MiB, which wraps to 5; 0x7FFFFFFF << 21 gives 0xFFFFFFFE,
    // which is negative as an int.
    const struct {
        std::uint64_t bytes;
        int mebibytes;
    } cases[] = {
        {std::uint64_t(16) << 30, 16384},
        {(std::uint64_t(16) << 30) + (1 << 20) - 1, 16384},
        {(std::uint64_t(1) << 20) - 1, 0},
        {(std::uint64_t(1) << 52) + (std::uint64_t(5) << 20), 5},
        {std::uint64_t(0x7FFFFFFF) << 21, static_cast<int>(0xFFFFFFFEu)},
    };
    for (const auto& c : cases) {
        machine.totalPhys = c.bytes;
        EXPECT_EQ(SystemInfo::getMBytesRAM(), c.mebibytes) << c.bytes;
    }
    EXPECT_TRUE(records().empty());

    machine.memoryError = 87;
    // A failed memory query gives -1 with the system text for code 87.
    EXPECT_EQ(SystemInfo::getMBytesRAM(), -1);
    EXPECT_EQ(records(), Lines{lastErrorRecord("getRamSizeFailed", "The parameter is incorrect.", 87, "getMBytesRAM")});
}

TEST_F(SystemInfoTest, CpuTypeNamesOnlyTheThreeWindowsArchitecturesOfOld)
{
    // Only architecture codes 0, 9 and 6 have names; every other code tried, up to 0xFFFF, gives
    // an empty string.
    const struct {
        std::uint16_t architecture;
        const char* name;
    } cases[] = {{0, "x86"}, {9, "x64"}, {6, "Intel Itanium"}, {5, ""}, {12, ""}, {0xFFFF, ""}};
    for (const auto& c : cases) {
        machine.architecture = c.architecture;
        EXPECT_EQ(SystemInfo::getCpuType(), c.name) << c.architecture;
    }
    // The OS type is the constant "win" on every call, and it logs nothing.
    EXPECT_EQ(SystemInfo::getOsType(), "win");
    EXPECT_EQ(SystemInfo::getOsType(), "win");
    EXPECT_TRUE(records().empty());
}

TEST_F(SystemInfoTest, LastErrorTextIsTheSystemsTextUnchangedOrEmpty)
{
    setLastError(5);
    EXPECT_EQ(SystemInfo::lastErrorText(), QStringLiteral("Access is denied.\r\n"));
    setLastError(4242);
    EXPECT_EQ(SystemInfo::lastErrorText(), QString());

    // Each lastErrorText call makes one message-format call that asks for the message id it was
    // given.
    const auto calls = machine.formatCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].flags, 0x1300u); // allocate, from system, no inserts
    EXPECT_EQ(calls[0].messageId, 5u);
    EXPECT_EQ(calls[0].languageId, 0u);
    EXPECT_EQ(calls[0].minimumSize, 260u);
    EXPECT_EQ(calls[1].messageId, 4242u);
    // The buffer the system allocated for the text has been freed.
    EXPECT_EQ(machine.liveLocalBlocks(), 0);
    EXPECT_TRUE(records().empty());
}

// ScopedResource calls its release function once, when it is destroyed, and only for a non-null
// value; the null one is never released.
TEST(ScopedResource, ReleasesANonZeroValueOnceAndAZeroValueNever)
{
    std::vector<void*> released;
    int value = 0;
    {
        SystemInfo::ScopedResource held(&value, [&](void* v) { released.push_back(v); });
        SystemInfo::ScopedResource empty(nullptr, [&](void* v) { released.push_back(v); });
        EXPECT_TRUE(released.empty());
    }
    EXPECT_EQ(released, std::vector<void*>{&value});
}
