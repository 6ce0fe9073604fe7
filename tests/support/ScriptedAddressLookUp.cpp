/*
 * Answers look-ups from a fixed list of addresses or a fixed error, gated by a promise. Each call
 * records its arguments under the mutex, then waits on a shared future that release() makes ready,
 * for at most its own timeout.
 */
#include "ScriptedAddressLookUp.h"

#include "Platform/Platform.h"

namespace TestSupport {

ScriptedAddressLookUp::ScriptedAddressLookUp(std::vector<Address> addresses, std::uint32_t error, bool held,
                                             std::string failure)
    : answer(std::move(addresses)), error(error), failureText(std::move(failure)),
      released(releasing.get_future().share())
{
    if (!held)
        release();
}

std::uint32_t ScriptedAddressLookUp::addressesOf(const std::string& host, const std::string& service,
                                                 std::chrono::milliseconds timeout, std::vector<Address>& addresses,
                                                 std::string& failure)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls_.push_back({host, service, timeout});
    }
    addresses.clear();
    failure.clear();
    // A look-up still held when its timeout runs out returns the timeout code with empty addresses
    // and failure text.
    if (released.wait_for(timeout) != std::future_status::ready)
        return Tellan::Platform::WSAETIMEDOUT_CODE;
    if (error) {
        failure = failureText;
        return error;
    }
    addresses = answer;
    return 0;
}

void ScriptedAddressLookUp::release()
{
    std::lock_guard<std::mutex> lock(mutex);
    // A promise takes set_value only once, so the flag makes every later release() do nothing.
    if (!releasedOnce)
        releasing.set_value();
    releasedOnce = true;
}

std::vector<ScriptedAddressLookUp::Call> ScriptedAddressLookUp::calls() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return calls_;
}

} // namespace TestSupport
