#include "TlsClient.h"

#include "TrustStore.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <map>
#include <memory>
#include <mutex>

namespace Tellan {
namespace TlsClient {

namespace {

bool isIpLiteral(const std::string& host)
{
    boost::system::error_code error;
    boost::asio::ip::make_address(host, error);
    return !error;
}

// A system error as Boost 1.74 words it, "what: message": later versions
// add its category and number, which would then differ in the log.
std::string textOf(const boost::system::system_error& failure)
{
    const std::string what = failure.std::runtime_error::what();
    return what.empty() ? failure.code().message() : what + ": " + failure.code().message();
}

// A setting the connection cannot have, worded as the TLS stream words its
// own: "what: Invalid argument".
std::string invalidArgument(const std::string& what)
{
    return textOf(boost::system::system_error(boost::asio::error::invalid_argument, what));
}

// The last session each peer gave each context, for the next connection.
class Sessions {
public:
    static Sessions& instance()
    {
        static Sessions* const sessions = new Sessions();
        return *sessions;
    }

    void keep(SSL_CTX* context, const std::string& peer, SSL_SESSION* session)
    {
        std::lock_guard<std::mutex> lock(mutex);
        SSL_SESSION*& kept = sessions[{context, peer}];
        if (kept)
            SSL_SESSION_free(kept);
        kept = session;
    }

    // Null when there is none to resume. A TLS 1.3 session serves once: the
    // server gives each connection new ones. An older one stays for the next
    // connection too, since a connection that resumed it is given no other;
    // each connection has a copy, as the library marks a connection's own
    // session as not to be resumed when it closes without a TLS close.
    SSL_SESSION* take(SSL_CTX* context, const std::string& peer)
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = sessions.find({context, peer});
        if (found == sessions.end())
            return nullptr;
        SSL_SESSION* session = found->second;
        if (!SSL_SESSION_is_resumable(session)) {
            sessions.erase(found);
            SSL_SESSION_free(session);
            return nullptr;
        }
        if (SSL_SESSION_get_protocol_version(session) < TLS1_3_VERSION)
            return SSL_SESSION_dup(session);
        sessions.erase(found);
        return session;
    }

    // Where each connection keeps the name of its peer.
    const int peerIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &freePeer);

private:
    static void freePeer(void*, void* peer, CRYPTO_EX_DATA*, int, long, void*)
    {
        delete static_cast<std::string*>(peer);
    }

    std::mutex mutex;
    std::map<std::pair<SSL_CTX*, std::string>, SSL_SESSION*> sessions;
};

// Called by the TLS library with each session a server gives a connection.
int keepSession(SSL* connection, SSL_SESSION* session)
{
    Sessions& sessions = Sessions::instance();
    const auto* peer = static_cast<const std::string*>(SSL_get_ex_data(connection, sessions.peerIndex));
    // A copy: the library marks the connection's own session as not to be
    // resumed when the connection closes without a TLS close, which an
    // upload never sends (since TLS 1.1 that is no reason not to resume).
    SSL_SESSION* copy = peer ? SSL_SESSION_dup(session) : nullptr;
    if (copy)
        sessions.keep(SSL_get_SSL_CTX(connection), *peer, copy);
    return 0;
}

std::unique_ptr<boost::asio::ssl::context> makeContext(const std::string& extraCaFile, std::string& error)
{
    try {
        std::unique_ptr<boost::asio::ssl::context> context(
            new boost::asio::ssl::context(boost::asio::ssl::context::sslv23_client));
        context->set_options(boost::asio::ssl::context::default_workarounds
                             | boost::asio::ssl::context::no_compression);
        // Logs and crash dumps go only to a server that proves it is the
        // upload host: the system's authorities, plus the configured ones.
        X509_STORE* store = TrustStore::make(TrustStore::SystemAuthorities::fromEnvironment(), extraCaFile, error);
        if (!store) {
            error = invalidArgument(error);
            return nullptr;
        }
        SSL_CTX_set_cert_store(context->native_handle(), store);
        context->set_verify_mode(boost::asio::ssl::verify_peer);
        // Sessions are kept by peer (Sessions), not in the library's cache,
        // which knows nothing of the host a session was checked for.
        SSL_CTX_set_session_cache_mode(context->native_handle(),
                                       SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(context->native_handle(), &keepSession);
        return context;
    } catch (const boost::system::system_error& failure) {
        // The TLS library could not make a context.
        error = textOf(failure);
        return nullptr;
    }
}

} // namespace

boost::asio::ssl::context* sharedContext(const std::string& extraCaFile, std::string& error)
{
    static std::mutex* const mutex = new std::mutex();
    static std::map<std::string, boost::asio::ssl::context*>* const contexts =
        new std::map<std::string, boost::asio::ssl::context*>();

    std::lock_guard<std::mutex> lock(*mutex);
    const auto found = contexts->find(extraCaFile);
    if (found != contexts->end())
        return found->second;
    boost::asio::ssl::context* context = makeContext(extraCaFile, error).release();
    if (context)
        contexts->emplace(extraCaFile, context);
    return context;
}

bool expectHost(SSL* connection, const std::string& host, std::string& error)
{
    // Server name indication is for names only; an IP literal is checked
    // against the certificate's addresses.
    const bool configured =
        isIpLiteral(host)
            ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(connection), host.c_str()) == 1
            : SSL_set_tlsext_host_name(connection, host.c_str()) == 1 && SSL_set1_host(connection, host.c_str()) == 1;
    SSL_set_hostflags(connection, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (!configured)
        error = invalidArgument("host name");
    return configured;
}

void resumeSession(SSL* connection, const std::string& peer)
{
    Sessions& sessions = Sessions::instance();
    if (SSL_set_ex_data(connection, sessions.peerIndex, new std::string(peer)) != 1)
        return;
    if (SSL_SESSION* session = sessions.take(SSL_get_SSL_CTX(connection), peer)) {
        SSL_set_session(connection, session);
        SSL_SESSION_free(session);
    }
}

} // namespace TlsClient
} // namespace Tellan
