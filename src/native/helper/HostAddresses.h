#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Tellan {

// Where an upload connects: the addresses of its host and port. Any thread.
namespace HostAddresses {

typedef std::vector<boost::asio::ip::tcp::endpoint> Addresses;

// The port of service as a number in text: a number stays as it is, a
// well-known service name ("https") becomes its port ("443"), so that no
// services file is needed; any other name stays as it is, for the system to
// look up.
std::string portOf(const std::string& service);

// The system's answers, each kept a while, as curl keeps them: a backlog of
// uploads needs one look-up, not one per file.
class Answers {
public:
    static const std::chrono::seconds lifetime;

    // Those of this process, used by every upload.
    static Answers& ofProcess();

    // The addresses kept for host at service, if they are younger than the
    // lifetime; false when there are none.
    bool find(const std::string& host, const std::string& service, Addresses& addresses);
    void keep(const std::string& host, const std::string& service, const Addresses& addresses);
    // None of them accepted a connection: the next upload asks again.
    void forget(const std::string& host, const std::string& service);

private:
    struct Answer {
        Addresses addresses;
        std::chrono::steady_clock::time_point time;
    };
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, Answer> answers;
};

// The addresses of host at service, of the families this machine has, in the
// system's order, waiting at most `timeout`: an IP literal at a port number
// at once, a name from `answers` or through the system's look-up, which goes
// on alone when its time runs out (boost::asio::error::timed_out). An answer
// without addresses is host_not_found; a failure of the system underneath the
// look-up has the system's words for it as its message.
boost::system::error_code lookUp(const std::string& host, const std::string& service, std::chrono::milliseconds timeout,
                                 Addresses& addresses, Answers& answers = Answers::ofProcess());

} // namespace HostAddresses
} // namespace Tellan
