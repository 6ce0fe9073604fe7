#include "HostAddresses.h"

#include "Platform/AddressLookUp.h"
#include "Platform/Platform.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Tellan {
namespace HostAddresses {

namespace {

struct WellKnown {
    const char* name;
    const char* port;
};

// The names the upload port may be configured with, as IANA assigns them.
const WellKnown wellKnownServices[] = {{"https", "443"}};

bool isPortNumber(const std::string& text)
{
    return !text.empty() && text.size() <= 5
           && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })
           && std::stoul(text) <= 65535;
}

// Failures of the system underneath a look-up, each in the system's own
// words, as the resolver of Boost.Asio gives them: one code for each text.
class SystemFailures final : public boost::system::error_category {
public:
    static SystemFailures& instance()
    {
        // Never destroyed: a code may still be read while the process exits.
        static SystemFailures* const failures = new SystemFailures();
        return *failures;
    }

    const char* name() const noexcept override { return "system"; }

    std::string message(int code) const override
    {
        std::lock_guard<std::mutex> lock(mutex);
        return code > 0 && std::size_t(code) <= texts.size() ? texts[std::size_t(code) - 1] : std::string();
    }

    // Codes start at 1: 0 is no error.
    boost::system::error_code codeOf(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = std::find(texts.begin(), texts.end(), text);
        if (found == texts.end())
            found = texts.insert(texts.end(), text);
        return {int(found - texts.begin()) + 1, *this};
    }

private:
    mutable std::mutex mutex;
    std::vector<std::string> texts;
};

// The same texts as the resolver of Boost.Asio gives for its failures.
boost::system::error_code errorOf(std::uint32_t code)
{
    switch (code) {
    case Platform::WSAHOST_NOT_FOUND_CODE: return boost::asio::error::host_not_found;
    case Platform::WSATRY_AGAIN_CODE: return boost::asio::error::host_not_found_try_again;
    case Platform::WSATYPE_NOT_FOUND_CODE: return boost::asio::error::service_not_found;
    case Platform::ERROR_NOT_ENOUGH_MEMORY_CODE: return boost::asio::error::no_memory;
    case Platform::WSAETIMEDOUT_CODE: return boost::asio::error::timed_out;
    default: return boost::asio::error::no_recovery;
    }
}

} // namespace

std::string portOf(const std::string& service)
{
    for (const WellKnown& known : wellKnownServices)
        if (service == known.name)
            return known.port;
    return service;
}

// curl's default.
const std::chrono::seconds Answers::lifetime(60);

Answers& Answers::ofProcess()
{
    // Never destroyed: an upload may still look up while the process exits.
    static Answers* const answers = new Answers();
    return *answers;
}

bool Answers::find(const std::string& host, const std::string& service, Addresses& addresses)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = answers.find({host, portOf(service)});
    if (found == answers.end())
        return false;
    if (std::chrono::steady_clock::now() - found->second.time >= lifetime) {
        answers.erase(found);
        return false;
    }
    addresses = found->second.addresses;
    return true;
}

void Answers::keep(const std::string& host, const std::string& service, const Addresses& addresses)
{
    std::lock_guard<std::mutex> lock(mutex);
    answers[{host, portOf(service)}] = {addresses, std::chrono::steady_clock::now()};
}

void Answers::forget(const std::string& host, const std::string& service)
{
    std::lock_guard<std::mutex> lock(mutex);
    answers.erase({host, portOf(service)});
}

boost::system::error_code lookUp(const std::string& host, const std::string& service, std::chrono::milliseconds timeout,
                                 Addresses& addresses, Answers& answers)
{
    addresses.clear();
    const std::string port = portOf(service);
    boost::system::error_code notLiteral;
    const boost::asio::ip::address literal = boost::asio::ip::make_address(host, notLiteral);
    // Nothing to look up: no time to wait.
    if (!notLiteral && isPortNumber(port)) {
        addresses.emplace_back(literal, static_cast<unsigned short>(std::stoul(port)));
        return {};
    }
    if (answers.find(host, port, addresses))
        return {};
    std::vector<Platform::AddressLookUp::Address> found;
    std::string failure;
    const std::uint32_t failed =
        Platform::Installed<Platform::AddressLookUp>::get().addressesOf(host, port, timeout, found, failure);
    if (failed)
        return failure.empty() ? errorOf(failed) : SystemFailures::instance().codeOf(failure);
    for (const Platform::AddressLookUp::Address& address : found) {
        boost::system::error_code invalid;
        const boost::asio::ip::address ip = boost::asio::ip::make_address(address.ip, invalid);
        if (!invalid)
            addresses.emplace_back(ip, address.port);
    }
    if (addresses.empty())
        return boost::asio::error::host_not_found;
    answers.keep(host, port, addresses);
    return {};
}

} // namespace HostAddresses
} // namespace Tellan
