#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace Tellan {
namespace Platform {

// The addresses of a host name, looked up as GetAddrInfoExW does with a time
// limit: the system works on the look-up apart from the caller, who waits no
// longer than it says. Any thread.
class AddressLookUp {
public:
    struct Address {
        // An IPv4 or IPv6 address in text ("127.0.0.1", "::1").
        std::string ip;
        std::uint16_t port;
    };

    virtual ~AddressLookUp() = default;

    // The TCP addresses of host at service (a port number or a service name),
    // of the address families configured on this machine, in the system's
    // order of preference. Waits at most `timeout`. Returns 0, or a Windows
    // Sockets error: WSAHOST_NOT_FOUND (no such host, or no address for it),
    // WSATRY_AGAIN, WSANO_RECOVERY (any other failure of the look-up),
    // WSATYPE_NOT_FOUND (no such service), ERROR_NOT_ENOUGH_MEMORY, or
    // WSAETIMEDOUT when the time ran out: the look-up then ends alone and
    // its answer is dropped. When the system itself failed underneath the
    // look-up (WSANO_RECOVERY), `failure` holds its words for that failure;
    // otherwise it is empty.
    virtual std::uint32_t addressesOf(const std::string& host, const std::string& service,
                                      std::chrono::milliseconds timeout, std::vector<Address>& addresses,
                                      std::string& failure) = 0;

    static AddressLookUp& native();
};

} // namespace Platform
} // namespace Tellan
