#pragma once

#include <boost/asio/ssl/context.hpp>

#include <openssl/types.h>

#include <string>

namespace Tellan {

// The TLS client side of uploads. Any thread.
namespace TlsClient {

// The context every upload of this process shares, trusting the system's
// authorities (TrustStore) and those of the PEM file extraCaFile: made by the
// first call that succeeds, then the same one; never freed, since an upload
// may still use it while the process exits. Null, with error, when the TLS
// library cannot make it or the extra authorities cannot be loaded; a later
// call tries again.
boost::asio::ssl::context* sharedContext(const std::string& extraCaFile, std::string& error);

// Makes the connection accept only a server that proves it is host: a name,
// which it also sends as the server name, or an IP literal, which the
// certificate must hold as an address. False, with error, when it cannot be
// set.
bool expectHost(SSL* connection, const std::string& host, std::string& error);

// Offers the server of peer (a host and port) the session it gave the last
// connection of this context to it, so that a new connection is made without
// a whole handshake; and keeps the session this connection is given, for the
// next one. A TLS 1.3 session serves once; an older one serves until the
// server gives another. Only the context that made it offers a session: one
// made under other trust is never offered.
void resumeSession(SSL* connection, const std::string& peer);

} // namespace TlsClient
} // namespace Tellan
