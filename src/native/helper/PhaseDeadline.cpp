#include "PhaseDeadline.h"

#include <boost/asio/error.hpp>

#include <algorithm>

namespace Tellan {

PhaseDeadline::PhaseDeadline(boost::asio::io_context& io, Clock::duration progressBound,
                             std::function<void()> onTimeOut)
    : timer(io), progressBound(progressBound), onTimeOut(std::move(onTimeOut))
{
}

void PhaseDeadline::begin(Clock::duration total, bool boundedByProgress)
{
    const Clock::time_point now = Clock::now();
    end = now + total;
    idleBounded = boundedByProgress;
    lastProgress = now;
    const Clock::time_point next = boundedByProgress ? std::min(end, now + progressBound) : end;
    // The pending wait is moved only when it would come too late.
    if (timer.expiry() == Clock::time_point() || timer.expiry() > next)
        waitUntil(next);
}

void PhaseDeadline::progress() { lastProgress = Clock::now(); }

void PhaseDeadline::stop()
{
    stopped = true;
    timer.cancel();
}

void PhaseDeadline::waitUntil(Clock::time_point when)
{
    timer.expires_at(when);
    timer.async_wait([this](const boost::system::error_code& error) { expired(error); });
}

void PhaseDeadline::expired(const boost::system::error_code& error)
{
    // A wait that was moved, or one that ran out just as the exchange ended,
    // ends nothing.
    if (error == boost::asio::error::operation_aborted || stopped)
        return;
    const Clock::time_point now = Clock::now();
    const Clock::time_point idleEnd = idleBounded ? lastProgress + progressBound : Clock::time_point::max();
    const Clock::time_point next = std::min(end, idleEnd);
    if (now < next) {
        waitUntil(next);
        return;
    }
    onTimeOut();
}

} // namespace Tellan
