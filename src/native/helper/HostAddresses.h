#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <string>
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

// The addresses of host at service, of the families this machine has, in the
// system's order, waiting at most `timeout`: an IP literal at a port number
// at once, a name through the system's look-up, which goes on alone when its
// time runs out (boost::asio::error::timed_out). An answer without addresses
// is host_not_found.
boost::system::error_code lookUp(const std::string& host, const std::string& service, std::chrono::milliseconds timeout,
                                 Addresses& addresses);

} // namespace HostAddresses
} // namespace Tellan
