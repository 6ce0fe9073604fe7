// The authorities an upload trusts, made from the system's folders and
// bundle and a build's extra file: which are read at once, which only when a
// chain needs them, and which chains they verify.

#include "TrustStore.h"

#include "ScopedEnvironment.h"
#include "UploadStandIn.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <memory>
#include <string>

using Tellan::TrustStore::SystemAuthorities;

namespace {

// Reads the first PEM certificate of a file; a missing file or one without a certificate gives
// null, and the file handle and the certificate are each freed by their owner.
std::unique_ptr<X509, decltype(&X509_free)> readCertificate(const std::string& file)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(file.c_str(), "r"), &BIO_free);
    return {in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free};
}

// The name under which a hashed folder keeps a certificate: its subject's
// hash, ".0".
std::string hashName(const std::string& file)
{
    // Stays empty when the file holds no certificate; sixteen bytes hold the eight hex digits,
    // ".0" and the terminator.
    char name[16] = "";
    if (const auto certificate = readCertificate(file))
        std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(certificate.get()));
    return name;
}

// Counts the objects the store holds right now, so it shows which certificates a hashed folder has
// loaded so far, not which it could load.
int certificatesIn(X509_STORE* store) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(store)); }

// No untrusted chain is passed, so the server's certificate verifies only if its issuer is in the
// store or can be looked up from it; an unreadable certificate or a failed setup gives false.
bool verifies(X509_STORE* store, const std::string& serverCertificate)
{
    const auto certificate = readCertificate(serverCertificate);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
    return certificate && context && X509_STORE_CTX_init(context.get(), store, certificate.get(), nullptr) == 1
           && X509_verify_cert(context.get()) == 1;
}

// QFile::copy does not overwrite, so each target name must be new.
bool copy(const std::string& from, const QString& to) { return QFile::copy(QString::fromStdString(from), to); }

// The server's authority, and another of the same name, laid out as a system
// keeps them: hashed folders, a folder without hash names, bundles.
class TrustStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        QDir root(folder.path());
        // No folder "missing" is made, so cases can name a folder and a bundle that do not exist.
        for (const char* name : {"server", "other", "hashed", "plain", "empty"})
            ASSERT_TRUE(root.mkdir(name));
        server = StandIn::makeTestCertificates(path("server"), {"localhost"}, {});
        other = StandIn::makeTestCertificates(path("other"), {"localhost"}, {});
        // Under its subject hash, the server's authority can be found by a lookup of the server
        // certificate's issuer.
        ASSERT_TRUE(copy(server.caFile, folder.filePath("hashed/" + QString::fromStdString(hashName(server.caFile)))));
        // A certificate that no chain of the server needs, under its own hash.
        ASSERT_TRUE(copy(server.certificateFile,
                         folder.filePath("hashed/" + QString::fromStdString(hashName(server.certificateFile)))));
        // The same authority under a name that is no hash: a lookup in this folder finds nothing.
        ASSERT_TRUE(copy(server.caFile, folder.filePath("plain/server-ca.pem")));
        // These are a bundle with both authorities, one with only the other's, and one with no
        // certificate at all.
        writeBundle("with.pem", {server.caFile, other.caFile});
        writeBundle("without.pem", {other.caFile});
        writeBundle("nothing.pem", {});
    }

    void writeBundle(const QString& name, const std::vector<std::string>& certificates)
    {
        QFile bundle(folder.filePath(name));
        ASSERT_TRUE(bundle.open(QIODevice::WriteOnly));
        // Each bundle begins with text that is no certificate, so reading must pass over it; the
        // counts in the cases show it adds nothing.
        bundle.write("not a certificate\n");
        for (const std::string& file : certificates) {
            QFile part(QString::fromStdString(file));
            ASSERT_TRUE(part.open(QIODevice::ReadOnly));
            bundle.write(part.readAll());
        }
    }

    // A name of the case's table as a path in the folder; "" stays "".
    std::string path(const std::string& name) const
    {
        return name.empty() ? name : folder.filePath(QString::fromStdString(name)).toStdString();
    }

    QTemporaryDir folder;
    StandIn::TestCertificates server, other;
};

struct StoreCase {
    const char* name;
    const char* folders; // names in the test's folder, ':' between them
    const char* bundle;
    // Set as fromEnvironment sets it when SSL_CERT_FILE is given; a named bundle is read even
    // beside a hashed folder.
    bool bundleNamed;
    // "server" stands for the server's authority file, any other name is a path in the folder, and
    // "" means none.
    const char* extra;
    bool made;
    int readAtOnce; // certificates in the store once it is made
    bool verifies; // the server's chain
    int readAfter; // certificates in the store after the verification
};

void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.name; }

class TrustStoreMake : public TrustStoreTest, public testing::WithParamInterface<StoreCase> {};

TEST_P(TrustStoreMake, ReadsAtOnceOnlyWhatCannotBeLookedUpAndVerifiesWhatItHolds)
{
    const StoreCase& c = GetParam();
    SystemAuthorities system;
    const std::string folders = c.folders;
    // Splits at ':' and joins the paths again with ':'; "" gives one empty name, which path keeps
    // empty, so folders stays "".
    for (std::size_t from = 0; from <= folders.size();) {
        const std::size_t to = std::min(folders.find(':', from), folders.size());
        system.folders += (from ? ":" : "") + path(folders.substr(from, to - from));
        from = to + 1;
    }
    system.bundle = path(c.bundle);
    system.bundleNamed = c.bundleNamed;
    const std::string extra = std::string(c.extra) == "server" ? server.caFile : path(c.extra);

    std::string error;
    X509_STORE* store = Tellan::TrustStore::make(system, extra, error);
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> owned(store, &X509_STORE_free);

    // Failing cases must stop here with an error that names the trust store.
    ASSERT_EQ(store != nullptr, c.made) << error;
    if (!store) {
        EXPECT_NE(error.find("trust store"), std::string::npos) << error;
        return;
    }
    // The counts before and after verification tell what was read when the store was made and what
    // was looked up for the chain.
    EXPECT_EQ(certificatesIn(store), c.readAtOnce);
    EXPECT_EQ(verifies(store, server.certificateFile), c.verifies);
    EXPECT_EQ(certificatesIn(store), c.readAfter);
}

// A hashed folder is looked up lazily: it holds the authority and the server certificate, yet only
// the authority is read, and an unnamed bundle beside it is skipped. Named, the bundle is read at
// once: two authorities, with no count for its text line. A folder without hash names leaves the
// work to the bundle. A missing folder and bundle still make an empty store. An extra file adds to
// the system's authorities, and it must exist and hold certificates, else no store is made.
INSTANTIATE_TEST_SUITE_P(
    Authorities, TrustStoreMake,
    testing::Values(
        // The folder holds two certificates, the bundle two authorities: only
        // the one the chain needs is read, and only when it is needed.
        StoreCase{"HashedFolderIsReadLazilyAndTheBundleNot", "hashed", "with.pem", false, "", true, 0, true, 1},
        StoreCase{"HashedFolderWithoutBundle", "hashed", "", false, "", true, 0, true, 1},
        StoreCase{"BundleNamedBesideAHashedFolderIsRead", "hashed", "with.pem", true, "", true, 2, true, 2},
        StoreCase{"FolderWithoutHashNamesLeavesItToTheBundle", "plain", "with.pem", false, "", true, 2, true, 2},
        StoreCase{"HashNamesInAnyFolderOfTheList", "plain:hashed", "with.pem", false, "", true, 0, true, 1},
        StoreCase{"BundleWithoutTheAuthority", "empty", "without.pem", false, "", true, 1, false, 1},
        StoreCase{"NothingThereIsNoError", "missing", "missing.pem", false, "", true, 0, false, 0},
        StoreCase{"NoFolderAtAll", "", "without.pem", false, "", true, 1, false, 1},
        StoreCase{"ExtraAuthoritiesBesideTheSystems", "empty", "without.pem", false, "server", true, 2, true, 2},
        StoreCase{"ExtraFileWithoutCertificates", "hashed", "", false, "nothing.pem", false, 0, false, 0},
        StoreCase{"ExtraFileMissing", "hashed", "", false, "missing.pem", false, 0, false, 0}),
    [](const testing::TestParamInfo<StoreCase>& info) { return std::string(info.param.name); });

struct HashNameCase {
    const char* name;
    std::vector<const char*> files;
    bool holds;
};

void PrintTo(const HashNameCase& c, std::ostream* os) { *os << c.name; }

class TrustStoreHashNames : public TrustStoreTest, public testing::WithParamInterface<HashNameCase> {};

// Empty files are made under the case's names: only names are judged, never contents.
TEST_P(TrustStoreHashNames, OnlyEightLowerCaseHexDigitsADotAndANumberCount)
{
    const HashNameCase& c = GetParam();
    for (const char* name : c.files) {
        QFile file(folder.filePath(QStringLiteral("empty/") + QString::fromLatin1(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }

    EXPECT_EQ(Tellan::TrustStore::holdsHashNames(path("empty")), c.holds);
    // A missing folder earlier in the list is passed over, and the answer rests on the next
    // folder.
    EXPECT_EQ(Tellan::TrustStore::holdsHashNames(path("missing") + ":" + path("empty")), c.holds);
}

// Only a name of eight lower-case hex digits, a dot and a decimal number counts. Revocation lists,
// PEM files and near misses do not, and any one such name among other files is enough.
INSTANTIATE_TEST_SUITE_P(Names, TrustStoreHashNames,
                         testing::Values(HashNameCase{"HashName", {"5ed36f99.0"}, true},
                                         HashNameCase{"SecondOfASubject", {"5ed36f99.12"}, true},
                                         HashNameCase{"AmongOthers", {"ca.pem", "README", "0a1b2c3d.1"}, true},
                                         HashNameCase{"Empty", {}, false},
                                         HashNameCase{"UpperCase", {"5ED36F99.0"}, false},
                                         HashNameCase{"SevenDigits", {"5ed36f9.0"}, false},
                                         HashNameCase{"NoNumber", {"5ed36f99."}, false},
                                         HashNameCase{"NotANumber", {"5ed36f99.0a"}, false},
                                         HashNameCase{"RevocationList", {"5ed36f99.r0"}, false},
                                         HashNameCase{"PemFile", {"5ed36f99.pem"}, false}),
                         [](const testing::TestParamInfo<HashNameCase>& info) { return std::string(info.param.name); });

// Two variables as set, with null meaning unset, and what fromEnvironment must make of them; a
// null expected value means OpenSSL's default folder or file.
struct EnvironmentCase {
    const char* name;
    const char* certDir; // null: unset
    const char* certFile;
    const char* folders; // null: the library's default
    const char* bundle;
    bool bundleNamed;
};

void PrintTo(const EnvironmentCase& c, std::ostream* os) { *os << c.name; }

class TrustStoreEnvironment : public testing::TestWithParam<EnvironmentCase> {};

TEST_P(TrustStoreEnvironment, VariablesNameTheSystemsAuthoritiesElseTheLibrarysDefaults)
{
    const EnvironmentCase& c = GetParam();
    TestSupport::ScopedEnvironment environment;
    // A null case value is passed as a null QString, which the case table takes as unset.
    environment.set("SSL_CERT_DIR", c.certDir ? QString::fromUtf8(c.certDir) : QString());
    environment.set("SSL_CERT_FILE", c.certFile ? QString::fromUtf8(c.certFile) : QString());

    const SystemAuthorities system = SystemAuthorities::fromEnvironment();

    // Unset variables fall back to OpenSSL's default folder and file; bundleNamed follows only
    // whether SSL_CERT_FILE is set, even when it is set to empty.
    EXPECT_EQ(system.folders, c.folders ? c.folders : X509_get_default_cert_dir());
    EXPECT_EQ(system.bundle, c.bundle ? c.bundle : X509_get_default_cert_file());
    EXPECT_EQ(system.bundleNamed, c.bundleNamed);
}

INSTANTIATE_TEST_SUITE_P(Variables, TrustStoreEnvironment,
                         testing::Values(EnvironmentCase{"Neither", nullptr, nullptr, nullptr, nullptr, false},
                                         EnvironmentCase{"Folders", "/a:/b", nullptr, "/a:/b", nullptr, false},
                                         EnvironmentCase{"Bundle", nullptr, "/c.pem", nullptr, "/c.pem", true},
                                         EnvironmentCase{"Both", "/a", "/c.pem", "/a", "/c.pem", true},
                                         // Set, though empty: named all the same.
                                         EnvironmentCase{"EmptyBundle", nullptr, "", nullptr, "", true}),
                         [](const testing::TestParamInfo<EnvironmentCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
