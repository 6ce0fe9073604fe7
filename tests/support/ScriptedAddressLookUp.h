#pragma once

#include "Platform/AddressLookUp.h"

#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace TestSupport {

// Answers every look-up with the addresses or the error it is given, once the
// test lets it: until then a look-up waits, as long as its time limit allows,
// and then gives WSAETIMEDOUT. Each look-up is recorded.
// Any thread: look-ups, release and calls may run at the same time.
class ScriptedAddressLookUp : public Tellan::Platform::AddressLookUp {
public:
    struct Call {
        std::string host;
        std::string service;
        std::chrono::milliseconds timeout;
    };

    // Answers at once unless held; with error, also with failure, the
    // system's words for it.
    ScriptedAddressLookUp(std::vector<Address> addresses, std::uint32_t error = 0, bool held = false,
                          std::string failure = std::string());

    std::uint32_t addressesOf(const std::string& host, const std::string& service, std::chrono::milliseconds timeout,
                              std::vector<Address>& addresses, std::string& failure) override;

    // Lets held look-ups answer, also those waiting now.
    void release();
    std::vector<Call> calls() const;

private:
    const std::vector<Address> answer;
    const std::uint32_t error;
    const std::string failureText;
    std::promise<void> releasing;
    std::shared_future<void> released;
    mutable std::mutex mutex;
    std::vector<Call> calls_;
    bool releasedOnce = false;
};

} // namespace TestSupport
