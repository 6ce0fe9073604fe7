#pragma once

#include <openssl/types.h>

#include <string>

namespace Tellan {

// The certificate authorities an upload trusts: the system's, where the TLS
// library's defaults or the environment put them, and a build's extra ones.
// Any thread.
namespace TrustStore {

// Where the system keeps its authorities.
struct SystemAuthorities {
    // Folders, a list as SSL_CERT_DIR holds it, whose certificates are read
    // one at a time by their subject-hash names when a chain needs them.
    std::string folders;
    // A bundle file, parsed whole when it is read.
    std::string bundle;
    // The environment named the bundle: it is read even beside folders that
    // hold hash names.
    bool bundleNamed = false;

    // SSL_CERT_DIR and SSL_CERT_FILE, or the TLS library's defaults.
    static SystemAuthorities fromEnvironment();
};

// True when one of the folders keeps certificates under their subject-hash
// names ("5ed36f99.0").
bool holdsHashNames(const std::string& folders);

// A new store of the system's authorities and of the PEM file extraCaFile
// (none when empty). The folders are looked up lazily; the bundle is read only
// when it was named or no folder holds hash names. A missing folder or bundle
// adds nothing and is no error. Null, with error, when the extra authorities
// cannot be loaded.
X509_STORE* make(const SystemAuthorities& system, const std::string& extraCaFile, std::string& error);

} // namespace TrustStore
} // namespace Tellan
