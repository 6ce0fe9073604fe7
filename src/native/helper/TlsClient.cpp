#include "TlsClient.h"

#include "TrustStore.h"

#include <boost/asio/ip/address.hpp>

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
        if (!store)
            return nullptr;
        SSL_CTX_set_cert_store(context->native_handle(), store);
        context->set_verify_mode(boost::asio::ssl::verify_peer);
        return context;
    } catch (const boost::system::system_error& failure) {
        // The TLS library could not make a context.
        error = failure.what();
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

bool expectHost(SSL* connection, const std::string& host)
{
    // Server name indication is for names only; an IP literal is checked
    // against the certificate's addresses.
    const bool configured =
        isIpLiteral(host)
            ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(connection), host.c_str()) == 1
            : SSL_set_tlsext_host_name(connection, host.c_str()) == 1 && SSL_set1_host(connection, host.c_str()) == 1;
    SSL_set_hostflags(connection, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return configured;
}

} // namespace TlsClient
} // namespace Tellan
