// Where an upload connects: the port of a well-known service without a
// services file, literals without a look-up, names through the system's
// look-up within the time given, and its failures in the resolver's words.

#include "HostAddresses.h"

#include "ChildProgram.h"
#include "ScriptedAddressLookUp.h"

#include "Platform/Platform.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>

#include <gmock/gmock.h>

#include <sstream>

using Tellan::HostAddresses::Addresses;
using TestSupport::ScriptedAddressLookUp;
using testing::ElementsAre;
using testing::ElementsAreArray;

namespace {

std::vector<std::string> texts(const Addresses& addresses)
{
    std::vector<std::string> out;
    for (const auto& address : addresses) {
        std::ostringstream text;
        text << address;
        out.push_back(text.str());
    }
    return out;
}

struct PortCase {
    const char* service;
    const char* port;
};

void PrintTo(const PortCase& c, std::ostream* os) { *os << c.service; }

class HostAddressesPort : public testing::TestWithParam<PortCase> {};

// portOf turns only the exact name "https" into "443"; numbers, other names, other letter cases
// and the empty text all come back exactly as given.
TEST_P(HostAddressesPort, WellKnownNameBecomesItsNumberAndEveryOtherServiceStays)
{
    EXPECT_EQ(Tellan::HostAddresses::portOf(GetParam().service), GetParam().port);
}

// The empty service stays empty rather than becoming a port.
INSTANTIATE_TEST_SUITE_P(Services, HostAddressesPort,
                         testing::Values(PortCase{"https", "443"}, PortCase{"443", "443"}, PortCase{"8443", "8443"},
                                         // Left to the system, as the resolver matches names.
                                         PortCase{"HTTPS", "HTTPS"}, PortCase{"http", "http"}, PortCase{"", ""}));

// One look-up case: answer and failure script what the system look-up returns, asked is the
// service it should receive, and addresses and error are what lookUp should leave in found and
// return.
struct LookUpCase {
    const char* name;
    const char* host;
    const char* service;
    std::vector<Tellan::Platform::AddressLookUp::Address> answer;
    // The platform code the scripted look-up reports; 0 means it answers with answer, and an empty
    // answer with 0 still fails, as NoAddress shows.
    std::uint32_t failure;
    const char* asked; // the service the system is asked for; null: it is not asked
    std::vector<std::string> addresses;
    boost::system::error_code error;
};

// Names each case in failure output by its name field rather than its raw bytes.
void PrintTo(const LookUpCase& c, std::ostream* os) { *os << c.name; }

class HostAddressesLookUp : public testing::TestWithParam<LookUpCase> {};

TEST_P(HostAddressesLookUp, LiteralsNeedNoLookUpNamesAskTheSystemForTheNumber)
{
    const LookUpCase& c = GetParam();
    ScriptedAddressLookUp system(c.answer, c.failure);
    Tellan::Platform::ScopedInstall<Tellan::Platform::AddressLookUp> install(&system);
    Addresses found = {{boost::asio::ip::address_v4::loopback(), 1}};

    // A fresh Answers per case keeps earlier cases' answers from standing in for the system, so
    // each case asks the system at most once.
    Tellan::HostAddresses::Answers answers;
    const boost::system::error_code error =
        Tellan::HostAddresses::lookUp(c.host, c.service, std::chrono::milliseconds(1234), found, answers);

    EXPECT_EQ(error, c.error) << error.message();
    EXPECT_THAT(texts(found), ElementsAreArray(c.addresses));
    const auto calls = system.calls();
    // A literal host whose service portOf turns into a number, e.g. "::1" at "https", gives
    // "[::1]:443" with no call at all.
    if (!c.asked) {
        EXPECT_TRUE(calls.empty());
        return;
    }
    ASSERT_EQ(calls.size(), 1u);
    // Names are asked for by number: "https" reaches the system as "443", while "http" and
    // "zorvik", which portOf leaves alone, go as they are.
    EXPECT_EQ(calls.front().host, c.host);
    EXPECT_EQ(calls.front().service, c.asked);
    // The limit reaches the system unchanged, 1234 ms in and 1234 ms out.
    EXPECT_EQ(calls.front().timeout, std::chrono::milliseconds(1234));
}

using namespace Tellan::Platform;
namespace error = boost::asio::error;
// IPv6 first, so NameAtHttps shows the system's order is kept and not sorted.
const std::vector<AddressLookUp::Address> twoAddresses = {{"::1", 443}, {"127.0.0.1", 443}};

// Each platform code maps to one asio error: host-not-found to host_not_found, try-again to
// host_not_found_try_again, type-not-found to service_not_found, not-enough-memory to no_memory,
// timed-out to timed_out, and no-recovery to no_recovery; the last argument names each test by its
// case.
INSTANTIATE_TEST_SUITE_P(
    Hosts, HostAddressesLookUp,
    testing::Values(
        LookUpCase{"V4LiteralAtANumber", "127.0.0.1", "8443", {}, 0, nullptr, {"127.0.0.1:8443"}, {}},
        LookUpCase{"V6LiteralAtHttps", "::1", "https", {}, 0, nullptr, {"[::1]:443"}, {}},
        LookUpCase{"LiteralAtAnotherName", "127.0.0.1", "http", {{"127.0.0.1", 80}}, 0, "http", {"127.0.0.1:80"}, {}},
        LookUpCase{"NameAtHttps",
                   "device-events.example",
                   "https",
                   twoAddresses,
                   0,
                   "443",
                   {"[::1]:443", "127.0.0.1:443"},
                   {}},
        LookUpCase{"NameAtANumber", "localhost", "8443", {{"127.0.0.1", 8443}}, 0, "8443", {"127.0.0.1:8443"}, {}},
        LookUpCase{"NoAddress", "localhost", "https", {}, 0, "443", {}, error::host_not_found},
        LookUpCase{
            "NoSuchHost", "nowhere.example", "https", {}, WSAHOST_NOT_FOUND_CODE, "443", {}, error::host_not_found},
        LookUpCase{
            "TryAgain", "nowhere.example", "https", {}, WSATRY_AGAIN_CODE, "443", {}, error::host_not_found_try_again},
        LookUpCase{
            "NoSuchService", "localhost", "zorvik", {}, WSATYPE_NOT_FOUND_CODE, "zorvik", {}, error::service_not_found},
        LookUpCase{"OutOfMemory", "localhost", "https", {}, ERROR_NOT_ENOUGH_MEMORY_CODE, "443", {}, error::no_memory},
        LookUpCase{"TimeRanOut", "localhost", "https", {}, WSAETIMEDOUT_CODE, "443", {}, error::timed_out},
        LookUpCase{"AnyOtherFailure", "localhost", "https", {}, WSANO_RECOVERY_CODE, "443", {}, error::no_recovery}),
    [](const testing::TestParamInfo<LookUpCase>& info) { return std::string(info.param.name); });

// A backlog asks the system once: an answer serves every upload to the same
// host and port for a while, until none of its addresses accepts.
TEST(HostAddressesAnswers, AnswerIsKeptForItsHostAndPortUntilForgotten)
{
    ScriptedAddressLookUp system({{"127.0.0.1", 443}});
    Tellan::Platform::ScopedInstall<AddressLookUp> install(&system);
    Tellan::HostAddresses::Answers answers;
    // Gives the first address as text, or the error's message when the look-up fails.
    const auto lookUp = [&answers](const char* host, const char* service) {
        Addresses found;
        const boost::system::error_code error =
            Tellan::HostAddresses::lookUp(host, service, std::chrono::seconds(1), found, answers);
        return error ? error.message() : texts(found).front();
    };

    EXPECT_EQ(lookUp("upload.example", "https"), "127.0.0.1:443");
    // The same port by its number and by its name.
    EXPECT_EQ(lookUp("upload.example", "443"), "127.0.0.1:443");
    // Both look-ups above cost one call, so the kept answer is found by host and port number, not
    // by the service text.
    EXPECT_EQ(system.calls().size(), 1u);
    lookUp("other.example", "https");
    lookUp("upload.example", "8443");
    // A new host and a new port each cost a call: 1 + 2 = 3.
    EXPECT_EQ(system.calls().size(), 3u);
    // Forgetting by the name drops the answer kept for port 443, so the next look-up asks again,
    // making 4.
    answers.forget("upload.example", "https");
    lookUp("upload.example", "https");
    EXPECT_EQ(system.calls().size(), 4u);
}

TEST(HostAddressesAnswers, FailureIsNotKept)
{
    ScriptedAddressLookUp system({}, WSATRY_AGAIN_CODE);
    Tellan::Platform::ScopedInstall<AddressLookUp> install(&system);
    Tellan::HostAddresses::Answers answers;
    Addresses found;

    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_EQ(Tellan::HostAddresses::lookUp("upload.example", "https", std::chrono::seconds(1), found, answers),
                  error::host_not_found_try_again);
    // Two attempts make two calls: a failed look-up leaves nothing in answers to reuse.
    EXPECT_EQ(system.calls().size(), 2u);
}

// A failure of the system underneath the look-up is told in the system's
// words, as the resolver told it.
TEST(HostAddressesFailures, FailureOfTheSystemKeepsItsOwnWords)
{
    // Every pass reports the same no-recovery code, which on its own gives no_recovery's message
    // as in AnyOtherFailure; the message must follow the words instead, including the third pass
    // that repeats the first.
    for (const char* words : {"Too many open files", "Cannot allocate memory", "Too many open files"}) {
        ScriptedAddressLookUp system({}, WSANO_RECOVERY_CODE, false, words);
        Tellan::Platform::ScopedInstall<AddressLookUp> install(&system);
        Tellan::HostAddresses::Answers answers;
        Addresses found;

        const boost::system::error_code error =
            Tellan::HostAddresses::lookUp("upload.example", "https", std::chrono::seconds(1), found, answers);

        EXPECT_TRUE(error) << words;
        EXPECT_EQ(error.message(), words);
    }
}

// The system's own look-up, as far as every machine answers it alike.
TEST(HostAddressesSystem, NumbersAndUnknownServicesAnswerWithoutANameServer)
{
    // The real platform look-up, called directly with no scripted one installed.
    AddressLookUp& system = AddressLookUp::native();
    std::vector<AddressLookUp::Address> found;
    std::string failure;

    // 0 means success; a numeric host and port resolve with no name server involved.
    ASSERT_EQ(system.addressesOf("127.0.0.1", "8443", std::chrono::seconds(10), found, failure), 0u);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.front().ip, "127.0.0.1");
    EXPECT_EQ(found.front().port, 8443);

    EXPECT_EQ(system.addressesOf("127.0.0.1", "no-such-service-for-zorvik", std::chrono::seconds(10), found, failure),
              std::uint32_t(WSATYPE_NOT_FOUND_CODE));
    EXPECT_TRUE(found.empty());
}

TEST(HostAddressesSystem, HostNameIsLookedUpInTheOrderTheSystemGives)
{
    Addresses expected;
    {
        boost::asio::io_context io;
        boost::system::error_code error;
        // Boost.Asio's own resolver, with address_configured, gives the order the system hands out
        // for localhost.
        const auto results = boost::asio::ip::tcp::resolver(io).resolve(
            "localhost", "8443", boost::asio::ip::tcp::resolver::address_configured, error);
        if (error || results.empty())
            GTEST_SKIP() << "localhost does not resolve on this machine (no hosts entry for it)";
        expected.assign(results.begin(), results.end());
    }
    Addresses found;
    Tellan::HostAddresses::Answers answers;

    // A false error code means success; the addresses must match asio's list element by element
    // and in the same order.
    EXPECT_FALSE(Tellan::HostAddresses::lookUp("localhost", "8443", std::chrono::seconds(20), found, answers));
    EXPECT_THAT(texts(found), ElementsAreArray(texts(expected)));
}

// A name server that never answers: the look-up gives up at its limit, long
// before the resolver would, and the next one still answers meanwhile. In a
// process and a network of its own.
TEST(HostAddressesSystem, LookUpGivesUpAtItsLimitAndTheNextOneStillAnswers)
{
    // The argument 500 is the limit, checked below as the least time the silent look-up waited.
    TestSupport::ChildProgram child(TestSupport::testProgram("SilentResolver_child"), {"500"});
    ASSERT_TRUE(child.started());
    const int code = child.finish();
    // Exit code 77 means the child could not set up its own process or network; its error text
    // becomes the reason for skipping.
    if (code == 77)
        GTEST_SKIP() << child.errors().toStdString();
    ASSERT_EQ(code, 0) << child.errors().toStdString();

    // Two lines come back: "silent <code> <milliseconds waited>" for the look-up that got no
    // answer, then "here <code> <address>" for one made while it waited.
    std::istringstream output(child.output().toStdString());
    std::string silent, here;
    std::getline(output, silent);
    std::getline(output, here);
    // The second look-up succeeds at loopback while the silent one is still waiting.
    EXPECT_EQ(here, "here 0 127.0.0.1");
    std::istringstream fields(silent);
    std::string name;
    std::uint32_t error = 0;
    // Starts at -1 so that a missing field fails the check against 500.
    long waited = -1;
    fields >> name >> error >> waited;
    EXPECT_EQ(name, "silent");
    EXPECT_EQ(error, std::uint32_t(WSAETIMEDOUT_CODE));
    // The silent look-up gives up no sooner than its 500 ms limit.
    EXPECT_GE(waited, 500);
    // The resolver waits 30 seconds for the name server.
    EXPECT_LT(waited, 10000);
}

} // namespace
