/*
 * Runs the BIOS serial-number query against a scripted COM and a scripted machine, then checks
 * three things for each scripted outcome: the returned text, the log records caught by a recording
 * sink, and the journal of COM calls. Each case scripts results or objects on a fresh ScriptedCom,
 * and check runs the query and compares. check also requires every interface handed out to have
 * been released exactly as often as it was referenced. The last test checks how ComError turns an
 * HRESULT into text, using the machine's message table and inspecting the format calls it
 * recorded.
 */
#include "SystemInfo/SystemInfo.h"

#include "Platform/Com.h"
#include "Platform/ComError.h"
#include "Platform/Platform.h"
#include "RecordText.h"
#include "RecordingSink.h"
#include "ScriptedCom.h"
#include "ScriptedMachine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

using namespace Tellan::Platform;
using TestSupport::ScriptedCom;
using TestSupport::ScriptedWmiObject;

namespace {

typedef std::vector<std::string> Lines;

// Built from its raw 32-bit value. The same value keys the fixture's message table, so records
// show it as "Access is denied."
const HRESULT E_ACCESSDENIED_RESULT = hresult(0x80070005u);

// Expected error record: event, error text, then the function inside the anonymous namespace,
// ending in " : ". For example, errorRecord("connectToWMIFailed", "GetWbemService", "X") ends
// "connectToWMIFailed : errorCode = X , function = `anonymous-namespace'>GetWbemService : ".
std::string errorRecord(const std::string& event, const std::string& function, const std::string& text)
{
    return "TellanHelper : E SystemInfoWin : " + event + " : errorCode = " + text
           + " , function = `anonymous-namespace'>" + function + " : ";
}

// Second record of a failed query, written by getPropertyFromCOMAPI and naming the SerialNumber
// property; only the error text varies.
std::string queryFailed(const std::string& text)
{
    return "TellanHelper : E SystemInfoWin : COMQueryFailed : errorCode = " + text
           + " , function = `anonymous-namespace'>getPropertyFromCOMAPI , property = SerialNumber : ";
}

// The calls of a query that gets as far as a connection with its security.
const Lines kConnected = {
    "CoInitializeEx coInit=2",
    "CoInitializeSecurity services=-1 authn=0 imp=3 caps=0",
    "CoCreateInstance WbemLocator IWbemLocator context=1",
    "ConnectServer ROOT\\CIMV2",
    "CoSetProxyBlanket services authn=10 authz=0 level=3 imp=3 caps=0",
};

// Expected journal of a query that got connected: the five connection calls, then rest in order.
Lines connectedThen(const Lines& rest)
{
    Lines all = kConnected;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

const char kQuery[] = "ExecQuery WQL \"SELECT SerialNumber FROM Win32_BIOS\" flags=48";
const char kNext[] = "Next timeout=-1 count=1";
// Teardown after a connection releases services before locator, and CoUninitialize comes last.
const Lines kTeardown = {"Release services", "Release locator", "CoUninitialize"};

// a is taken by value, so appending b leaves the caller's list unchanged.
Lines plus(Lines a, const Lines& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// setUp scripts the COM before the query, result is the expected return value, and records are the
// expected log lines in the order written.
struct QueryCase {
    const char* name;
    std::function<void(ScriptedCom&)> setUp;
    std::string result;
    Lines records;
    Lines journal; // empty: only that COM was uninitialised once
};

class WmiQueryTest : public ::testing::Test {
protected:
    // One query against a fresh scripted COM; every interface handed out
    // must have been released exactly as often as it was referenced.
    void check(const QueryCase& c)
    {
        // Lets a failing expectation name the case it came from.
        SCOPED_TRACE(c.name);
        ScriptedCom com;
        // Installs the scripted COM for the rest of this call, so the query talks to it and a new
        // one is used for each case.
        ScopedInstall<Com> install(&com);
        c.setUp(com);
        // Cleared after setUp, so only records written by the query itself are compared.
        sink.clear();

        EXPECT_EQ(Zorvik::SystemInfo::getBiosSerialNumber(), c.result);
        EXPECT_EQ(TestSupport::recordTexts(sink), c.records);
        const Lines journal = com.journal();
        // Cases with an empty journal check the returned text, not the call sequence, and require
        // only that CoUninitialize appears exactly once.
        if (c.journal.empty()) {
            EXPECT_EQ(std::count(journal.begin(), journal.end(), "CoUninitialize"), 1);
        } else {
            EXPECT_EQ(journal, c.journal);
        }
        // Zero live interfaces means every reference was released; zero over-releases means none
        // was released more often than referenced.
        EXPECT_EQ(com.liveInterfaces(), 0);
        EXPECT_EQ(com.overReleases(), 0);
    }

    WmiQueryTest()
    {
        // Error texts come from this table, with trailing line ends. The expected records show
        // them stripped, e.g. "Access is denied.\n" becomes "Access is denied.".
        machine.messages = {
            {static_cast<std::uint32_t>(RPC_E_CHANGED_MODE), u"Cannot change thread mode after it is set.\r\n"},
            {static_cast<std::uint32_t>(RPC_E_TOO_LATE), u"Security must be initialized before any interfaces are "
                                                         u"marshalled or unmarshalled. It cannot be changed once "
                                                         u"initialized.\r\n"},
            {static_cast<std::uint32_t>(E_FAIL), u"Unspecified error\r\n"},
            {static_cast<std::uint32_t>(E_ACCESSDENIED_RESULT), u"Access is denied.\n"},
            {static_cast<std::uint32_t>(REGDB_E_CLASSNOTREG), u"Class not registered\r\n"},
        };
    }

    TestSupport::RecordingSink& sink = TestSupport::installRecordingSink();
    TestSupport::ScriptedMachine machine;
    // Declared after machine, so it is constructed after it and destroyed before it.
    ScopedInstall<Machine> installMachine{&machine};
};

} // namespace

TEST_F(WmiQueryTest, EveryFailureGivesTheEmptyTextWithItsRecordsAndReleasesWhatItHeld)
{
    // Each case fails one step later than the one before, and the journal shows that only what was
    // already held is released. A failed ConnectServer releases just the locator; a failed proxy
    // blanket releases services and then the locator. A refused thread mode ends without
    // CoUninitialize, but refused security still calls it.
    const QueryCase cases[] = {
        {"thread in the multithreaded apartment",
         [](ScriptedCom& c) { c.initializeResult = RPC_E_CHANGED_MODE; },
         "",
         {errorRecord("systemInfoInitializeComFailed", "InitializeCom", "Cannot change thread mode after it is set."),
          errorRecord("getBIOSSNComInitFailed", "getPropertyFromCOMAPI", "Cannot change thread mode after it is set.")},
         {"CoInitializeEx coInit=2"}},
        {"security refused",
         [](ScriptedCom& c) { c.securityResult = E_ACCESSDENIED_RESULT; },
         "",
         {errorRecord("systemInfoInitializeSecurityFailed", "InitializeCom", "Access is denied."),
          errorRecord("getBIOSSNComInitFailed", "getPropertyFromCOMAPI", "Access is denied.")},
         {"CoInitializeEx coInit=2", "CoInitializeSecurity services=-1 authn=0 imp=3 caps=0", "CoUninitialize"}},
        {"no locator class",
         [](ScriptedCom& c) { c.createResult = REGDB_E_CLASSNOTREG; },
         "",
         {errorRecord("createWMIComInterfaceFailed", "GetWbemService", "Class not registered"),
          errorRecord("getWbemServiceFailed", "getPropertyFromCOMAPI", "Class not registered")},
         {kConnected[0], kConnected[1], kConnected[2], "CoUninitialize"}},
        {"WMI service unavailable",
         [](ScriptedCom& c) { c.connectResult = WBEM_E_INVALID_NAMESPACE; },
         "",
         {errorRecord("connectToWMIFailed", "GetWbemService", "IDispatch error #3598"),
          errorRecord("getWbemServiceFailed", "getPropertyFromCOMAPI", "IDispatch error #3598")},
         {kConnected[0], kConnected[1], kConnected[2], kConnected[3], "Release locator", "CoUninitialize"}},
        {"proxy security refused",
         [](ScriptedCom& c) { c.blanketResult = E_ACCESSDENIED_RESULT; },
         "",
         {errorRecord("setProxyBlanketFailed", "GetWbemService", "Access is denied."),
          errorRecord("getWbemServiceFailed", "getPropertyFromCOMAPI", "Access is denied.")},
         connectedThen({"Release services", "Release locator", "CoUninitialize"})},
        {"query refused",
         [](ScriptedCom& c) { c.queryResult = WBEM_E_INVALID_CLASS; },
         "",
         {errorRecord("iWbemServicesQueryFailed", "QueryValue", "IDispatch error #3600"),
          queryFailed("IDispatch error #3600")},
         connectedThen(plus({kQuery}, kTeardown))},
        {"Next fails: one record, no answer",
         [](ScriptedCom& c) {
             // failingNext = 0 makes the first Next call return nextResult. The expected records
             // show a single record and no COMQueryFailed one.
             c.objects = {ScriptedWmiObject::string(u"SN-1")};
             c.failingNext = 0;
             c.nextResult = E_FAIL;
         },
         "",
         {errorRecord("iWbemServicesQueryEnumeratorNextFailed", "QueryValue", "Unspecified error")},
         connectedThen(plus({kQuery, kNext, "Release enumerator"}, kTeardown))},
        {"Get fails",
         [](ScriptedCom& c) {
             c.objects = {ScriptedWmiObject::string(u"SN-1")};
             // The record renders WBEM_E_NOT_FOUND as "IDispatch error #3586"; the enumerator and
             // the object are still both released.
             c.objects[0].getResult = WBEM_E_NOT_FOUND;
         },
         "",
         {errorRecord("iWbemServicesQueryObjectGetFailed", "QueryValue", "IDispatch error #3586"),
          queryFailed("IDispatch error #3586")},
         connectedThen(plus(
             {kQuery, kNext, "Get object0 SerialNumber flags=0", "Release enumerator", "Release object0"}, kTeardown))},
        {"a standard exception while reading",
         [](ScriptedCom& c) {
             c.objects = {ScriptedWmiObject::string(u"SN-1")};
             // Reading the value throws a standard exception. Its text lands in a
             // processing-failed record, and the follow-up record reports "Unspecified error".
             c.objects[0].throwText = "variant trouble";
         },
         "",
         {"TellanHelper : E SystemInfoWin : iWbemServicesQueryProcessingFailed : "
          "function = `anonymous-namespace'>QueryValue : Comment In Log:     Failure: variant trouble",
          queryFailed("Unspecified error")},
         connectedThen(plus(
             {kQuery, kNext, "Get object0 SerialNumber flags=0", "Release enumerator", "Release object0"}, kTeardown))},
    };
    for (const QueryCase& c : cases)
        check(c);
}

TEST_F(WmiQueryTest, TheAnswerIsTheFirstStringValueCutToItsLowBytes)
{
    // 300 digits cycling 0 to 9, to show that the answer is cut to its first 255 characters.
    std::u16string longSerial;
    for (int i = 0; i < 300; ++i)
        longSerial.push_back(static_cast<char16_t>(u'0' + i % 10));
    // Each UTF-16 unit keeps its low byte: é (0x00E9) gives 0xE9, 中 (0x4E2D) gives 0x2D, and the
    // NUL unit is kept, so the result has 6 bytes.
    const QueryCase cases[] = {
        {"an ASCII serial",
         [](ScriptedCom& c) { c.objects = {ScriptedWmiObject::string(u"PF2X9Q7Z ")}; },
         "PF2X9Q7Z ",
         {},
         connectedThen(plus(
             {kQuery, kNext, "Get object0 SerialNumber flags=0", "Release enumerator", "Release object0"}, kTeardown))},
        {"a null value and then a string",
         [](ScriptedCom& c) {
             // A null value is skipped: the expected journal shows object0 released and Next
             // called again, with the answer taken from object1.
             c.objects = {ScriptedWmiObject::null()};
             c.objects.push_back(ScriptedWmiObject::string(u"SN-2"));
         },
         "SN-2",
         {},
         connectedThen(plus({kQuery, kNext, "Get object0 SerialNumber flags=0", "Release object0", kNext,
                             "Get object1 SerialNumber flags=0", "Release enumerator", "Release object1"},
                            kTeardown))},
        {"only a null value: no record",
         [](ScriptedCom& c) { c.objects = {ScriptedWmiObject::null()}; },
         "",
         {},
         connectedThen(
             plus({kQuery, kNext, "Get object0 SerialNumber flags=0", "Release object0", kNext, "Release enumerator"},
                  kTeardown))},
        {"no object at all",
         [](ScriptedCom&) {},
         "",
         {},
         connectedThen(plus({kQuery, kNext, "Release enumerator"}, kTeardown))},
        {"characters beyond ASCII and a NUL unit",
         [](ScriptedCom& c) { c.objects = {ScriptedWmiObject::string(std::u16string(u"S\u00e9r\u4e2d\0Z", 6))}; },
         std::string("S\xe9r\x2d\0Z", 6),
         {},
         {}},
        {"300 characters: the first 255",
         [&](ScriptedCom& c) { c.objects = {ScriptedWmiObject::string(longSerial)}; },
         std::string(longSerial.begin(), longSerial.begin() + 255),
         {},
         {}},
        {"COM already initialised alike on this thread",
         [](ScriptedCom& c) {
             // S_FALSE, meaning already initialised in the same mode, counts as success: the query
             // goes on and teardown still calls CoUninitialize.
             c.initializeResult = S_FALSE;
             c.objects = {ScriptedWmiObject::string(u"SN-3")};
         },
         "SN-3",
         {},
         connectedThen(plus(
             {kQuery, kNext, "Get object0 SerialNumber flags=0", "Release enumerator", "Release object0"}, kTeardown))},
        {"process security already set",
         [](ScriptedCom& c) {
             // RPC_E_TOO_LATE produces a warning record rather than a failure, and the query still
             // returns SN-4.
             c.securityResult = RPC_E_TOO_LATE;
             c.objects = {ScriptedWmiObject::string(u"SN-4")};
         },
         "SN-4",
         {"TellanHelper : W SystemInfoWin : systemInfoInitializeSecurityAlreadyCalled : "
          "function = `anonymous-namespace'>InitializeCom , returnCode = Security must be initialized before any "
          "interfaces are marshalled or unmarshalled. It cannot be changed once initialized. : "},
         {}},
    };
    for (const QueryCase& c : cases)
        check(c);
}

TEST_F(WmiQueryTest, ComErrorTextIsTheSystemsMessageWithoutItsLineEndOrAFixedText)
{
    // Only one trailing "\r\n" or "\n" is removed. A lone "\r" stays, "\n\n" loses one "\n", and
    // inner line ends are kept.
    machine.messages = {{0x80070002u, u"The system cannot find the file specified.\r\n"},
                        {0x80070005u, u"Access is denied.\n"},
                        {0x8007000Du, u"The data is invalid.\r"},
                        {0x8007000Eu, u"Two\r\nlines\r\n"},
                        {0x80070010u, u"Blank line\n\n"}};
    // Codes with no message in facility 0x8004 above 0x0200 read "IDispatch error #n" with n =
    // code - 0x200; for 0x80041002, 0x1002 - 0x200 = 3586. 0x0200 itself and other unknown codes
    // give "Unknown error 0x" in unpadded uppercase hex.
    const struct {
        std::uint32_t result;
        const char* text;
    } cases[] = {
        {0x80070002u, "The system cannot find the file specified."},
        {0x80070005u, "Access is denied."},
        {0x8007000Du, "The data is invalid.\r"},
        {0x8007000Eu, "Two\r\nlines"},
        {0x80070010u, "Blank line\n"},
        {0x80041002u, "IDispatch error #3586"},
        {0x80040201u, "IDispatch error #1"},
        {0x8004FFFFu, "IDispatch error #65023"},
        {0x80040200u, "Unknown error 0x80040200"},
        {0x800401FFu, "Unknown error 0x800401FF"},
        {0x80050000u, "Unknown error 0x80050000"},
        {0x0000ABCDu, "Unknown error 0xABCD"},
        {0x00000001u, "Unknown error 0x1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ComError(hresult(c.result)).errorMessage().toStdString(), c.text) << std::hex << c.result;

    // Every message lookup the machine recorded must use the same flags and language id.
    for (const auto& call : machine.formatCalls()) {
        EXPECT_EQ(call.flags, 0x1300u);
        EXPECT_EQ(call.languageId, 0x0400u); // neutral, default sub-language
    }
    // Every buffer handed out while formatting messages must have been freed.
    EXPECT_EQ(machine.liveLocalBlocks(), 0);
}
