#pragma once

#include <string>

namespace TestSupport {

// Moves this process (root only, and while it has one thread) into a network
// and mount namespace of its own: only its own loopback, up, and an /etc/hosts
// of `hosts` (lines "127.0.0.1 name"). Mounts made afterwards stay inside it.
// "" when it is done, otherwise what could not be.
std::string enterPrivateNetwork(const std::string& hosts);

// Puts the file `replacement` over `path` inside the namespace; "" when done.
std::string mountOver(const std::string& path, const std::string& replacement);

} // namespace TestSupport
