#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>

namespace Tellan {

// The time bounds of an exchange that runs on one io_context, one phase after
// another (connecting, the request, the reply): a phase lasts a total at most
// and, when it is bounded by progress, ends once none was made for the
// progress bound. One wait is pending at a time; it moves itself on to the
// next moment a bound could run out, and progress only stamps its time.
// Used on the thread that runs the io_context.
class PhaseDeadline {
public:
    typedef std::chrono::steady_clock Clock;

    // onTimeOut runs on the io_context when a bound has run out.
    PhaseDeadline(boost::asio::io_context& io, Clock::duration progressBound, std::function<void()> onTimeOut);

    // A new phase starts now.
    void begin(Clock::duration total, bool boundedByProgress);
    // Progress was made now.
    void progress();
    // No bound runs out any more.
    void stop();

    // The end of the phase's total.
    Clock::time_point phaseEnd() const { return end; }

private:
    void waitUntil(Clock::time_point when);
    void expired(const boost::system::error_code& error);

    boost::asio::steady_timer timer;
    const Clock::duration progressBound;
    const std::function<void()> onTimeOut;
    Clock::time_point end;
    Clock::time_point lastProgress;
    bool idleBounded = false;
    bool stopped = false;
};

} // namespace Tellan
