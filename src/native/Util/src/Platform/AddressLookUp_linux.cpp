/*
 * addressesOf hands each look-up to getaddrinfo_a without waiting. It then polls gai_error and
 * sleeps in gai_suspend for the time still left, and converts the answer into text and port pairs.
 * On time-out the look-up is cancelled. One that cannot be cancelled is parked in `abandoned`
 * under `mutex`, so the library keeps writing into live memory. Each call first frees parked
 * look-ups that have since ended.
 */
#include "Platform/AddressLookUp.h"
#include "Platform/Platform.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>

namespace Tellan {
namespace Platform {

namespace {

// One look-up handed to the C library, which answers on a thread of its own
// (kept a moment for the next one) and writes into the request until it ends.
struct Request {
    // The request lives on the heap behind a unique_ptr, so the pointers placed in `block` stay
    // valid while the library works on it.
    Request(const std::string& host, const std::string& service) : host(host), service(service)
    {
        hints.ai_flags = AI_ADDRCONFIG;
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        // These point at the members, not the parameters, so they outlive the constructor.
        block.ar_name = this->host.c_str();
        block.ar_service = this->service.c_str();
        block.ar_request = &hints;
    }
    ~Request()
    {
        if (block.ar_result)
            ::freeaddrinfo(block.ar_result);
    }

    const std::string host;
    const std::string service;
    addrinfo hints = {};
    gaicb block = {};
};

// systemError: the errno of a failure on this thread, 0 for one on the C
// library's own look-up thread, which keeps its errno to itself: the failure
// then has only the library's word for it.
std::uint32_t errorOf(int result, int systemError, std::string& failure)
{
    // Only EAI_SYSTEM fills `failure`; every other result leaves it empty.
    if (result == EAI_SYSTEM)
        failure = systemError ? std::system_category().message(systemError) : ::gai_strerror(EAI_SYSTEM);
    switch (result) {
    case EAI_NONAME:
    case EAI_NODATA:
    case EAI_ADDRFAMILY: return WSAHOST_NOT_FOUND_CODE;
    case EAI_AGAIN: return WSATRY_AGAIN_CODE;
    case EAI_SERVICE: return WSATYPE_NOT_FOUND_CODE;
    case EAI_MEMORY: return ERROR_NOT_ENOUGH_MEMORY_CODE;
    // Everything unmapped, EAI_SYSTEM and EAI_FAIL among them, becomes WSANO_RECOVERY.
    default: return WSANO_RECOVERY_CODE;
    }
}

class LinuxAddressLookUp final : public AddressLookUp {
public:
    std::uint32_t addressesOf(const std::string& host, const std::string& service, std::chrono::milliseconds timeout,
                              std::vector<Address>& addresses, std::string& failure) override
    {
        addresses.clear();
        failure.clear();
        const auto giveUp = std::chrono::steady_clock::now() + timeout;
        // Done before the new request, so parked requests do not pile up across calls.
        reapAbandoned();
        std::unique_ptr<Request> request(new Request(host, service));
        gaicb* list[] = {&request->block};
        const int started = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
        // A failure to start happens on this thread, so its errno is meaningful here.
        if (started != 0)
            return errorOf(started, errno, failure);
        for (int state = ::gai_error(&request->block); state == EAI_INPROGRESS; state = ::gai_error(&request->block)) {
            const auto left = giveUp - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) {
                abandon(std::move(request));
                return WSAETIMEDOUT_CODE;
            }
            const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            // The remaining time split for timespec: 1,500,000,000 ns left gives {1, 500000000}.
            const timespec wait = {time_t(nanoseconds / 1000000000), long(nanoseconds % 1000000000)};
            // gai_suspend may return early, on a signal or another completion; its result is
            // ignored because the loop asks gai_error again.
            const gaicb* waitList[] = {&request->block};
            ::gai_suspend(waitList, 1, &wait);
        }
        const int result = ::gai_error(&request->block);
        // Zero: this errno belongs to the library's look-up thread.
        if (result != 0)
            return errorOf(result, 0, failure);
        for (const addrinfo* entry = request->block.ar_result; entry; entry = entry->ai_next) {
            char text[INET6_ADDRSTRLEN] = "";
            std::uint16_t port = 0;
            const void* address = nullptr;
            // Entries of any other family leave `address` null and are skipped.
            if (entry->ai_family == AF_INET) {
                const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
                address = &v4->sin_addr;
                port = ntohs(v4->sin_port);
            } else if (entry->ai_family == AF_INET6) {
                const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
                address = &v6->sin6_addr;
                port = ntohs(v6->sin6_port);
            }
            if (address && ::inet_ntop(entry->ai_family, address, text, sizeof text))
                addresses.push_back({text, port});
        }
        // A look-up that succeeded but yielded no usable IPv4 or IPv6 entry counts as host not
        // found.
        return addresses.empty() ? std::uint32_t(WSAHOST_NOT_FOUND_CODE) : 0;
    }

private:
    // A look-up that cannot be cancelled keeps its request until it ends.
    void abandon(std::unique_ptr<Request> request)
    {
        // Cancelled or already finished: the unique_ptr frees the request here, result included.
        if (::gai_cancel(&request->block) != EAI_NOTCANCELED)
            return;
        std::lock_guard<std::mutex> lock(mutex);
        abandoned.push_back(std::move(request));
    }

    void reapAbandoned()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Each finished request's destructor frees its addrinfo result.
        abandoned.remove_if(
            [](const std::unique_ptr<Request>& request) { return ::gai_error(&request->block) != EAI_INPROGRESS; });
    }

    std::mutex mutex;
    std::list<std::unique_ptr<Request>> abandoned;
};

} // namespace

AddressLookUp& AddressLookUp::native() { return immortal<LinuxAddressLookUp>(); }

} // namespace Platform
} // namespace Tellan
