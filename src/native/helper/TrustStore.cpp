#include "TrustStore.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace Tellan {
namespace TrustStore {

namespace {

bool isHashName(const std::string& name)
{
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return name.size() > 9 && name[8] == '.' && std::all_of(name.begin(), name.begin() + 8, hex)
           && std::all_of(name.begin() + 9, name.end(), digit);
}

std::string openSslErrorText()
{
    char text[256] = "";
    if (const unsigned long code = ERR_get_error())
        ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

} // namespace

SystemAuthorities SystemAuthorities::fromEnvironment()
{
    const char* folderVariable = std::getenv(X509_get_default_cert_dir_env());
    const char* fileVariable = std::getenv(X509_get_default_cert_file_env());
    SystemAuthorities system;
    system.folders = folderVariable ? folderVariable : X509_get_default_cert_dir();
    system.bundle = fileVariable ? fileVariable : X509_get_default_cert_file();
    system.bundleNamed = fileVariable != nullptr;
    return system;
}

bool holdsHashNames(const std::string& folders)
{
    std::istringstream list(folders);
    for (std::string folder; std::getline(list, folder, ':');) {
        // Names only, without a look at each file: the first hash name ends it.
        boost::system::error_code error;
        for (boost::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
             entry.increment(error))
            if (isHashName(entry->path().filename().string()))
                return true;
    }
    return false;
}

X509_STORE* make(const SystemAuthorities& system, const std::string& extraCaFile, std::string& error)
{
    X509_STORE* store = X509_STORE_new();
    // The bundle, over a hundred certificates, is parsed whole before the
    // first handshake; a hashed folder costs only the certificates a chain
    // needs.
    X509_LOOKUP* folderLookUp = store ? X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()) : nullptr;
    bool made = folderLookUp != nullptr;
    if (made && !system.folders.empty())
        X509_LOOKUP_add_dir(folderLookUp, system.folders.c_str(), X509_FILETYPE_PEM);
    if (made && (system.bundleNamed || !holdsHashNames(system.folders))) {
        X509_LOOKUP* fileLookUp = X509_STORE_add_lookup(store, X509_LOOKUP_file());
        made = fileLookUp != nullptr;
        if (made && !system.bundle.empty())
            X509_LOOKUP_load_file(fileLookUp, system.bundle.c_str(), X509_FILETYPE_PEM);
    }
    // As with the library's defaults, what is missing of the system's adds
    // nothing and is no error.
    ERR_clear_error();
    if (made && !extraCaFile.empty())
        made = X509_STORE_load_file(store, extraCaFile.c_str()) == 1;
    if (!made) {
        error = "trust store: " + openSslErrorText();
        X509_STORE_free(store);
        return nullptr;
    }
    return store;
}

} // namespace TrustStore
} // namespace Tellan
