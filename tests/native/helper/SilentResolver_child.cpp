// The system's look-up against a name server that never answers: in a network
// and mount namespace of its own (as root), /etc/resolv.conf names a UDP port
// on loopback that reads nothing, and the private /etc/hosts names
// "here.zorvik.example". Looks up "silent.zorvik.example" with a limit of
// LIMIT milliseconds, then, while the name server is still waited for,
// "here.zorvik.example" with a long limit, and prints
//
//   silent CODE MILLISECONDS
//   here CODE ADDRESS...
//
// Exits with 77, saying why on standard error, where this cannot be set up.
//
//   SilentResolver_child LIMIT

#include "PrivateNetwork.h"

#include "Platform/AddressLookUp.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

namespace {

const int cannotSetUp = 77;

// "" when the machine of this process is now as the test needs it. The
// resolver would wait 30 seconds for the silent server: far past the limit.
std::string setUp()
{
    std::string why = TestSupport::enterPrivateNetwork("127.0.0.1 localhost\n127.0.0.1 here.zorvik.example\n");
    if (!why.empty())
        return why;
    // Bound and never read: every query stays unanswered.
    const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (silent < 0 || ::bind(silent, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return "cannot hold the name server's port on loopback";
    why = TestSupport::mountOver("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
    if (why.empty())
        why = TestSupport::mountOver("/etc/nsswitch.conf", "hosts: files dns\n");
    return why;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    const std::string why = setUp();
    if (!why.empty()) {
        std::cerr << why << std::endl;
        return cannotSetUp;
    }

    Tellan::Platform::AddressLookUp& system = Tellan::Platform::AddressLookUp::native();
    std::vector<Tellan::Platform::AddressLookUp::Address> found;
    std::string failure;
    const auto started = std::chrono::steady_clock::now();
    const std::uint32_t silent = system.addressesOf("silent.zorvik.example", "443",
                                                    std::chrono::milliseconds(std::stoi(argv[1])), found, failure);
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::cout << "silent " << silent << " " << waited.count() << std::endl;

    std::cout << "here " << system.addressesOf("here.zorvik.example", "443", std::chrono::seconds(20), found, failure);
    for (const Tellan::Platform::AddressLookUp::Address& address : found)
        std::cout << " " << address.ip;
    std::cout << std::endl;
    return 0;
}
