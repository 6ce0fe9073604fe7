// What keeps uploads safe: the server must prove it is the host connected to,
// and no step of the exchange may hold the File Upload thread for good.

#include "ChildProgram.h"
#include "ScriptedAddressLookUp.h"
#include "TcpRelay.h"
#include "UploadFixture.h"

#include "Platform/Platform.h"

#include <gmock/gmock.h>

#include <QProcessEnvironment>
#include <QStringList>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>

using namespace UploadTests;
using testing::ElementsAre;
using testing::HasSubstr;
using Tellan::OpsFileInfo;
using Tellan::OpsFileUpload;

namespace {

// The server name of the TLS ClientHello at the start of bytes: "" when it
// carries none, "?" when the bytes are no ClientHello.
std::string serverNameOf(const std::string& bytes)
{
    const auto byte = [&](std::size_t i) -> std::size_t { return i < bytes.size() ? (unsigned char)bytes[i] : 0; };
    const auto u16 = [&](std::size_t i) { return byte(i) << 8 | byte(i + 1); };
    if (byte(0) != 0x16 || byte(5) != 0x01)
        return "?";
    std::size_t at = 5 + 4 + 2 + 32; // record and handshake headers, version, random
    at += 1 + byte(at); // session id
    at += 2 + u16(at); // cipher suites
    at += 1 + byte(at); // compression methods
    const std::size_t end = at + 2 + u16(at);
    for (at += 2; at + 4 <= end && at + 4 <= bytes.size(); at += 4 + u16(at + 2)) {
        if (u16(at) == 0) // server_name: list length, name type, name length, name
            return bytes.substr(at + 9, u16(at + 7));
    }
    return "";
}

} // namespace

using OpsFileUploadSafety = UploadTest;

TEST_F(OpsFileUploadSafety, DefaultEndpointIsTheCompiledInHostWithTheDefaultBounds)
{
    const OpsFileUpload::Endpoint defaults;
    EXPECT_EQ(defaults.host, ZORVIK_UPLOAD_HOST);
    EXPECT_EQ(defaults.service, ZORVIK_UPLOAD_PORT);
    EXPECT_EQ(defaults.extraCaFile, ZORVIK_UPLOAD_EXTRA_CA_FILE);
    EXPECT_EQ(defaults.connectBound, std::chrono::seconds(30));
    EXPECT_EQ(defaults.progressBound, std::chrono::seconds(60));
    EXPECT_EQ(defaults.replyBound, std::chrono::seconds(60));
    EXPECT_EQ(defaults.requestFloorRate, 16u * 1024);
    EXPECT_EQ(defaults.replyByteCap, 256u * 1024);
    EXPECT_TRUE(defaults.addresses.empty());

    // The request names the host that the upload connects to by default.
    EXPECT_THAT(runUpload(writeFile("a.log", "x"), OpsFileInfo::LogFile, endpoint()).results, ElementsAre(0));
    EXPECT_THAT(onlyRequest().bytes, HasSubstr("\r\nHost: " ZORVIK_UPLOAD_HOST "\r\n"));
}

// A minimal machine or a container may have no services file: the default
// endpoint still reaches the service at its port, with the very same request.
TEST_F(OpsFileUploadSafety, DefaultEndpointReachesTheServiceWithoutAServicesFile)
{
    const QString path = writeFile("ZorvikMusic-v9.5.2.2478-240102-030405.log", QByteArray(300, 'd'));

    TestSupport::ChildProgram child(TestSupport::testProgram("DefaultEndpoint_child"), {folder.path(), path});
    ASSERT_TRUE(child.started());
    const int code = child.finish();
    if (code == 77)
        GTEST_SKIP() << child.errors().toStdString();
    ASSERT_EQ(code, 0) << child.errors().toStdString();

    EXPECT_EQ(child.output().toStdString(), "result 0 status 200\n");
    QFile received(folder.filePath("request.bin"));
    ASSERT_TRUE(received.open(QIODevice::ReadOnly));
    EXPECT_EQ(received.readAll().toStdString(),
              "POST /DeviceEventProxy/VYKLogServlet?key=ZorvikMusic-v9.5.2.2478-240102-030405.log HTTP/1.1\r\n"
              "Connection: keep-alive\r\n"
              "Content-Length: 396\r\n"
              "Content-Type: Text\r\n"
              "Host: " ZORVIK_UPLOAD_HOST "\r\n"
              "X-Content-Type: PavrelLogFormat-1.0\r\n"
              "X-DSN: ZRVK01"
                  + std::string(40, '0')
                  + "\r\n"
                    "X-DeviceFirmwareVersion: 9.5.2.2478\r\n"
                    "X-Upload-Tag: ZorvikMusic\r\n"
                    "X-devicetype: R4TKW9XQ2MNB7F\r\n"
                    "\nFiles: messages.0\nMFBS/1.0 1\nContent-Name: Content\nContent-Encoding: text\n"
                    "Content-Length: 300\n\n"
                  + std::string(300, 'd') + " ");
}

struct CertificateCase {
    const char* name;
    std::vector<std::string> dnsNames;
    std::vector<std::string> ipAddresses;
    const char* host;
    bool accepted;
};

void PrintTo(const CertificateCase& c, std::ostream* os) { *os << c.name; }

class OpsFileUploadCertificates : public UploadTest, public testing::WithParamInterface<CertificateCase> {};

TEST_P(OpsFileUploadCertificates, ServerMustHoldACertificateForTheHostConnectedTo)
{
    const CertificateCase& c = GetParam();
    QTemporaryDir own;
    const auto files = StandIn::makeTestCertificates(own.path().toStdString(), c.dnsNames, c.ipAddresses);
    const auto other = startServer(files);
    OpsFileUpload::Endpoint target = endpoint(other->port());
    target.host = c.host;
    target.extraCaFile = files.caFile;

    const Outcome outcome = runUpload(writeFile("a.log", "x"), OpsFileInfo::LogFile, target);

    EXPECT_TRUE(outcome.started);
    if (c.accepted) {
        EXPECT_THAT(outcome.results, ElementsAre(0));
        EXPECT_THAT(loggedEvents(), ElementsAre());
        EXPECT_TRUE(other->waitForRequests(1, std::chrono::seconds(10)));
    } else {
        EXPECT_THAT(outcome.results, ElementsAre(-1));
        EXPECT_EQ(outcome.httpStatus, 0);
        EXPECT_THAT(loggedEvents(), ElementsAre(uploadError("cannotHandshakeServer")));
        EXPECT_THAT(lineOf("cannotHandshakeServer"), HasSubstr("certificate verify failed"));
        EXPECT_TRUE(other->requests().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, OpsFileUploadCertificates,
    testing::Values(CertificateCase{"NameMatches", {"localhost"}, {}, "localhost", true},
                    CertificateCase{"ForAnotherHost", {"other.example"}, {"127.0.0.1"}, "localhost", false},
                    CertificateCase{"AddressMatches", {}, {"127.0.0.1"}, "127.0.0.1", true},
                    CertificateCase{"AddressNotInCertificate", {"localhost"}, {}, "127.0.0.1", false},
                    CertificateCase{"WildcardDoesNotCoverTheBareDomain", {"*.localhost"}, {}, "localhost", false},
                    CertificateCase{"WildcardCoversOneLabel", {"*.zorvik.example"}, {}, "foo.zorvik.example", true},
                    // "f*" would match "foo": only a whole-label wildcard counts.
                    CertificateCase{
                        "PartialWildcardIsRefused", {"f*.zorvik.example"}, {}, "foo.zorvik.example", false}),
    [](const testing::TestParamInfo<CertificateCase>& info) { return std::string(info.param.name); });

TEST_F(OpsFileUploadSafety, CertificateFromAnUnknownAuthorityFailsTheHandshake)
{
    QTemporaryDir otherFolder;
    const auto other = StandIn::makeTestCertificates(otherFolder.path().toStdString(), {"localhost"}, {});
    for (const std::string& trusted : {other.caFile, std::string()}) {
        sink->clear();
        OpsFileUpload::Endpoint target = endpoint();
        target.extraCaFile = trusted;

        const Outcome outcome = runUpload(writeFile("a.log", "x"), OpsFileInfo::LogFile, target);

        EXPECT_THAT(outcome.results, ElementsAre(-1)) << trusted;
        EXPECT_THAT(loggedEvents(), ElementsAre(uploadError("cannotHandshakeServer"))) << trusted;
    }
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(OpsFileUploadSafety, ServerNameIsSentForAHostNameButNotForAnAddress)
{
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        TestSupport::TcpRelay::Options options;
        options.targetPort = server->port();
        TestSupport::TcpRelay relay(options);
        OpsFileUpload::Endpoint target = endpoint(relay.port());
        target.host = host;

        EXPECT_THAT(runUpload(writeFile("a.log", "x"), OpsFileInfo::LogFile, target).results, ElementsAre(0));
        EXPECT_EQ(serverNameOf(relay.clientBytes()), host == "localhost" ? "localhost" : "") << host;
    }
}

namespace {

// The name under which a hashed certificate folder keeps the certificate of
// file: its subject's hash, ".0".
std::string hashName(const std::string& file)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(file.c_str(), "r"), &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
    char name[16] = "";
    if (certificate)
        std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(certificate.get()));
    return name;
}

struct TrustCase {
    const char* name;
    // Each: a folder made for the case ("hashed", "plain" or "empty"), the
    // system's ("system"), or not set ("").
    const char* certDir;
    // "ca" (the test authority), "none" (a missing file), or not set ("").
    const char* certFile;
    bool extraCa; // the build's extra authorities: the test authority
    bool accepted;
};

void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }

} // namespace

class OpsFileUploadTrust : public UploadTest, public testing::WithParamInterface<TrustCase> {};

// Production trusts the system's authorities, where the environment
// (SSL_CERT_DIR, SSL_CERT_FILE) or the TLS library's defaults put them, and
// the build's extra ones. Each run is a process of its own, since the store is
// made once per process.
TEST_P(OpsFileUploadTrust, ServerIsTrustedOnlyThroughTheSystemsAuthoritiesOrTheBuildsExtraOnes)
{
    const TrustCase& c = GetParam();
    const QString path = writeFile("a.log", "x");
    const std::string ca = certificates.caFile;
    QTemporaryDir made;
    ASSERT_TRUE(made.isValid());
    const std::string dir = c.certDir;
    // A hashed folder keeps the authority under its hash name, a plain one
    // under another; an empty one holds nothing.
    if (dir == "hashed" || dir == "plain") {
        const std::string name = dir == "hashed" ? hashName(ca) : "ca.pem";
        ASSERT_TRUE(QFile::copy(QString::fromStdString(ca), made.filePath(QString::fromStdString(name))));
    }

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("SSL_CERT_DIR");
    environment.remove("SSL_CERT_FILE");
    if (dir == "system")
        environment.insert("SSL_CERT_DIR", QString::fromUtf8(X509_get_default_cert_dir()));
    else if (!dir.empty())
        environment.insert("SSL_CERT_DIR", made.path());
    if (std::string(c.certFile) == "ca")
        environment.insert("SSL_CERT_FILE", QString::fromStdString(ca));
    else if (std::string(c.certFile) == "none")
        environment.insert("SSL_CERT_FILE", made.filePath("none.pem"));

    QStringList arguments{QString::number(server->port()), path};
    if (c.extraCa)
        arguments << QString::fromStdString(ca);
    TestSupport::ChildProgram child(TestSupport::testProgram("UploadTrust_child"), arguments, environment);
    ASSERT_TRUE(child.started());
    ASSERT_EQ(child.finish(), 0) << child.errors().toStdString();

    const QString output = QString::fromLocal8Bit(child.output());
    if (c.accepted) {
        EXPECT_EQ(output, "result 0 status 200\n");
        EXPECT_EQ(server->requests().size(), 1u);
    } else {
        EXPECT_EQ(output, "result -1 status 0\ncannotHandshakeServer\n");
        EXPECT_TRUE(server->requests().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stores, OpsFileUploadTrust,
    testing::Values(TrustCase{"OnlyInAHashedFolder", "hashed", "", false, true},
                    // No hash names: the system's bundle file is read, and it lacks the authority.
                    TrustCase{"EmptyFolder", "empty", "", false, false},
                    TrustCase{"SystemFolderWithoutIt", "system", "", false, false},
                    TrustCase{"LibraryDefaultsWithoutIt", "", "", false, false},
                    TrustCase{"SystemFolderAndTheBuildsExtraAuthorities", "system", "", true, true},
                    TrustCase{"FolderWithoutHashNamesBesideABundleWithIt", "plain", "ca", false, true},
                    // A bundle named by SSL_CERT_FILE is read even beside a hashed folder.
                    TrustCase{"BundleWithItBesideTheSystemFolder", "system", "ca", false, true},
                    TrustCase{"BundleWithItBesideAnEmptyFolder", "empty", "ca", false, true},
                    TrustCase{"MissingBundleBesideAnEmptyFolder", "empty", "none", false, false}),
    [](const testing::TestParamInfo<TrustCase>& info) { return std::string(info.param.name); });

struct ContextCase {
    const char* name;
    const char* authorities; // "folder", "no certificates" or "" (the test's own)
    std::string host; // "" for "localhost"
    const char* error; // a pattern of the record's error, as the line writes it (": " as "- ")
};

void PrintTo(const ContextCase& c, std::ostream* os) { *os << c.name; }

class OpsFileUploadTlsContext : public UploadTest, public testing::WithParamInterface<ContextCase> {};

// An upload without a usable TLS context never starts: no connection, no result.
TEST_P(OpsFileUploadTlsContext, StartFailsAfterItsRecord)
{
    const ContextCase& c = GetParam();
    OpsFileUpload::Endpoint target = endpoint();
    if (std::string(c.authorities) == "folder")
        target.extraCaFile = folder.path().toStdString();
    else if (std::string(c.authorities) == "no certificates")
        target.extraCaFile = writeFile("authorities.pem", "no certificate here\n").toStdString();
    if (!c.host.empty())
        target.host = c.host;

    const Outcome outcome = runUpload(writeFile("a.log", "x"), OpsFileInfo::LogFile, target);

    EXPECT_FALSE(outcome.started);
    EXPECT_THAT(outcome.results, ElementsAre());
    EXPECT_THAT(loggedEvents(), ElementsAre(uploadError("cannotCreateTlsContext")));
    EXPECT_THAT(lineOf("cannotCreateTlsContext"), testing::ContainsRegex(c.error));
    EXPECT_EQ(server->connectionCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Authorities, OpsFileUploadTlsContext,
                         testing::Values(ContextCase{"Folder", "folder", "",
                                                     " error = trust store- [^ ].*- Invalid argument , "},
                                         ContextCase{"NoCertificates", "no certificates", "",
                                                     " error = trust store- [^ ].*- Invalid argument , "},
                                         // Longer than a server name may be.
                                         ContextCase{"HostNameTooLong", "", std::string(256, 'h'),
                                                     " error = host name- Invalid argument , "}),
                         [](const testing::TestParamInfo<ContextCase>& info) { return std::string(info.param.name); });

using OpsFileUploadTimeLimits = UploadTest;

namespace {

const std::chrono::milliseconds shortBound(400);

// Runs the upload and checks that it ended well within `limit`, and not
// before `atLeast`, with its one result on the callback's pool.
Outcome runBounded(const QString& path, const OpsFileUpload::Endpoint& target, std::chrono::seconds limit,
                   std::chrono::milliseconds atLeast = std::chrono::milliseconds(0))
{
    const auto started = std::chrono::steady_clock::now();
    Outcome outcome = runUpload(path, OpsFileInfo::LogFile, target);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_LT(elapsed, limit);
    EXPECT_GE(elapsed, atLeast);
    EXPECT_TRUE(outcome.calledOnPool);
    EXPECT_FALSE(outcome.calledOnCaller);
    return outcome;
}

} // namespace

TEST_F(OpsFileUploadTimeLimits, ServerThatAcceptsButNeverHandshakesRunsOutTheConnectBound)
{
    TestSupport::TcpRelay::Options options; // accepts, never answers
    TestSupport::TcpRelay silent(options);
    OpsFileUpload::Endpoint target = endpoint(silent.port());
    target.connectBound = shortBound;

    const Outcome outcome = runBounded(writeFile("a.log", "x"), target, std::chrono::seconds(10));

    EXPECT_THAT(outcome.results, ElementsAre(-1));
    EXPECT_THAT(loggedEvents(), ElementsAre(uploadError("cannotHandshakeServer")));
    EXPECT_THAT(lineOf("cannotHandshakeServer"), HasSubstr("error = timed out"));
    EXPECT_EQ(silent.connectionCount(), 1u);
}

TEST_F(OpsFileUploadTimeLimits, ServerThatNeverAnswersRunsOutTheReplyBound)
{
    server->setReplies({{StandIn::Behaviour::Stall, 200}});
    OpsFileUpload::Endpoint target = endpoint();
    target.replyBound = shortBound;

    const Outcome outcome = runBounded(writeFile("a.log", QByteArray(10000, 's')), target, std::chrono::seconds(10));

    EXPECT_THAT(outcome.results, ElementsAre(-1));
    EXPECT_EQ(outcome.httpStatus, 0);
    EXPECT_THAT(loggedEvents(), ElementsAre(uploadError("cannotReadServerResponse")));
    EXPECT_THAT(lineOf("cannotReadServerResponse"), HasSubstr("error = timed out"));
    EXPECT_TRUE(onlyRequest().complete);
}

TEST_F(OpsFileUploadTimeLimits, ServerThatStopsReadingRunsOutTheWriteBound)
{
    // Past the handshake and the head the relay stops reading: the upload's
    // writes stall once the socket buffers are full.
    TestSupport::TcpRelay::Options options;
    options.targetPort = server->port();
    options.clientByteLimit = 64 * 1024;
    TestSupport::TcpRelay relay(options);
    OpsFileUpload::Endpoint target = endpoint(relay.port());
    target.progressBound = shortBound;
    const QString path = writeFile("big.log", QByteArray(32 * 1024 * 1024, 'w'));

    const Outcome outcome = runBounded(path, target, std::chrono::seconds(20));

    EXPECT_THAT(outcome.results, ElementsAre(-1));
    EXPECT_THAT(loggedEvents(), ElementsAre(uploadError("cannotWriteFile")));
    EXPECT_THAT(lineOf("cannotWriteFile"), HasSubstr("error = timed out"));
}

TEST_F(OpsFileUploadTimeLimits, ReplyDrippedByteByByteRunsOutTheReplyTotal)
{
    // A byte every 20 ms: never idle for the progress bound.
    server->setReplies({{StandIn::Behaviour::Drip, 200}});
    OpsFileUpload::Endpoint target = endpoint();
    target.progressBound = shortBound;
    target.replyBound = std::chrono::milliseconds(1500);

    const Outcome outcome = runBounded(writeFile("a.log", "x"), target, std::chrono::seconds(10), target.replyBound);

    EXPECT_THAT(outcome.results, ElementsAre(-1));
    EXPECT_EQ(outcome.httpStatus, 0);
    EXPECT_THAT(loggedEvents(), ElementsAre(uploadError("cannotReadServerResponse")));
    EXPECT_THAT(lineOf("cannotReadServerResponse"), HasSubstr("error = timed out"));
}

TEST_F(OpsFileUploadTimeLimits, EndlessReplyEndsAtTheByteCapOrElseAtTheReplyTotal)
{
    struct Case {
        std::size_t cap;
        std::chrono::milliseconds bound;
        const char* error;
    };
    const Case cases[] = {
        {64 * 1024, std::chrono::seconds(20), "error = Message too long"},
        {std::size_t(1) << 50, std::chrono::milliseconds(800), "error = timed out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        sink->clear();
        server->setReplies({}, {StandIn::Behaviour::Endless, 200});
        OpsFileUpload::Endpoint target = endpoint();
        target.replyByteCap = c.cap;
        target.replyBound = c.bound;

        const Outcome outcome = runBounded(writeFile("a.log", "x"), target, std::chrono::seconds(10));

        EXPECT_THAT(outcome.results, ElementsAre(-1));
        EXPECT_THAT(loggedEvents(), ElementsAre(uploadError("cannotReadServerResponse")));
        EXPECT_THAT(lineOf("cannotReadServerResponse"), HasSubstr(c.error));
    }
}

// The relay reads 8 MiB/s. The sender's kernel wakes it each time a few
// hundred KiB of its buffer have drained, well within the progress bound.
const std::size_t steadyRate = 8 * 1024 * 1024;

TEST_F(OpsFileUploadTimeLimits, ServerThatReadsTheBodySlowlyRunsOutTheRequestTotal)
{
    // Progress all along, but 32 MiB at 2 MiB/s take 16 s; the request may
    // take the progress bound and half a second at the floor rate. Only a
    // stall of the whole progress bound within the first half second could
    // end it sooner, so ending no sooner shows it was the total that ran out.
    TestSupport::TcpRelay::Options options;
    options.targetPort = server->port();
    options.clientBytesPerSecond = 2 * 1024 * 1024;
    TestSupport::TcpRelay relay(options);
    OpsFileUpload::Endpoint target = endpoint(relay.port());
    target.progressBound = std::chrono::seconds(4);
    target.requestFloorRate = 64 * 1024 * 1024;
    const QString path = writeFile("big.log", QByteArray(32 * 1024 * 1024, 't'));
    const auto total = target.progressBound + std::chrono::milliseconds(500);

    const Outcome outcome = runBounded(path, target, std::chrono::seconds(20), total);

    EXPECT_THAT(outcome.results, ElementsAre(-1));
    EXPECT_THAT(loggedEvents(), ElementsAre(uploadError("cannotWriteFile")));
    EXPECT_THAT(lineOf("cannotWriteFile"), HasSubstr("error = timed out"));
}

TEST_F(OpsFileUploadTimeLimits, SlowButSteadyUploadOutlastsTheProgressBoundManyTimes)
{
    // 40 MiB at 8 MiB/s: over two progress bounds, with progress all along,
    // and a bound long enough that a loaded machine's pause is not a stall.
    // The floor rate lets a starved run take eight times as long.
    TestSupport::TcpRelay::Options options;
    options.targetPort = server->port();
    options.clientBytesPerSecond = steadyRate;
    TestSupport::TcpRelay relay(options);
    OpsFileUpload::Endpoint target = endpoint(relay.port());
    target.progressBound = std::chrono::milliseconds(2000);
    target.requestFloorRate = 1024 * 1024;
    const QString path = writeFile("steady.log", QByteArray(40 * 1024 * 1024, 's'));

    const Outcome outcome = runBounded(path, target, std::chrono::seconds(60), 2 * target.progressBound);

    EXPECT_THAT(outcome.results, ElementsAre(0));
    EXPECT_EQ(outcome.httpStatus, 200);
    EXPECT_THAT(loggedEvents(), ElementsAre());
    EXPECT_TRUE(onlyRequest().complete);
}

TEST_F(OpsFileUploadTimeLimits, SlowLookUpEndsAtTheConnectBound)
{
    TestSupport::ScriptedAddressLookUp held({{"127.0.0.1", server->port()}}, 0, true);
    Tellan::Platform::ScopedInstall<Tellan::Platform::AddressLookUp> install(&held);
    OpsFileUpload::Endpoint target = endpoint();
    target.addresses.clear();
    target.connectBound = shortBound;

    const Outcome outcome = runBounded(writeFile("a.log", "x"), target, std::chrono::seconds(10), shortBound);
    held.release();

    EXPECT_THAT(outcome.results, ElementsAre(-1));
    EXPECT_THAT(loggedEvents(), ElementsAre(uploadError("cannotResolveUrl")));
    EXPECT_THAT(lineOf("cannotResolveUrl"), HasSubstr("error = timed out"));
    EXPECT_EQ(server->connectionCount(), 0u);
    // The system was told how long it may take: no longer than the bound.
    ASSERT_EQ(held.calls().size(), 1u);
    EXPECT_LE(held.calls().front().timeout, shortBound);
    EXPECT_GT(held.calls().front().timeout, std::chrono::milliseconds(0));
}

TEST_F(OpsFileUploadTimeLimits, LookUpThatAnswersGoesOnToItsAddresses)
{
    // The first address refuses: the look-up's order is kept.
    TestSupport::ScriptedAddressLookUp lookUp({{"127.0.0.1", closedPort()}, {"127.0.0.1", server->port()}});
    Tellan::Platform::ScopedInstall<Tellan::Platform::AddressLookUp> install(&lookUp);
    OpsFileUpload::Endpoint target = endpoint();
    target.addresses.clear();

    const Outcome outcome = runBounded(writeFile("a.log", "x"), target, std::chrono::seconds(10));

    EXPECT_THAT(outcome.results, ElementsAre(0));
    EXPECT_EQ(outcome.httpStatus, 200);
    EXPECT_TRUE(onlyRequest().complete);
    ASSERT_EQ(lookUp.calls().size(), 1u);
    EXPECT_EQ(lookUp.calls().front().host, "localhost");
    EXPECT_EQ(lookUp.calls().front().service, std::to_string(server->port()));

    // The next upload to the same host and port takes the same answer.
    EXPECT_THAT(runUpload(writeFile("b.log", "x"), OpsFileInfo::LogFile, target).results, ElementsAre(0));
    EXPECT_EQ(lookUp.calls().size(), 1u);
}

namespace {

struct MovedCase {
    const char* name;
    // What is at the old address: "nothing", a server with a certificate of
    // another authority ("stranger"), or one that accepts and never answers
    // ("silent").
    const char* server;
    const char* event;
};

void PrintTo(const MovedCase& c, std::ostream* os) { *os << c.name; }

} // namespace

class OpsFileUploadMovedHost : public UploadTest, public testing::WithParamInterface<MovedCase> {};

// The host may have moved, and its old address be no server's or another's:
// an answer that led to no server that proved to be the host is asked for
// again by the next upload.
TEST_P(OpsFileUploadMovedHost, AnswerThatLedToNoServerOfTheHostIsAskedForAgain)
{
    const MovedCase& c = GetParam();
    QTemporaryDir strangerFolder;
    std::unique_ptr<StandIn::Server> stranger;
    std::unique_ptr<TestSupport::TcpRelay> silent;
    unsigned short port = closedPort();
    if (std::string(c.server) == "stranger") {
        stranger = startServer(StandIn::makeTestCertificates(strangerFolder.path().toStdString(), {"localhost"}, {}));
        port = stranger->port();
    } else if (std::string(c.server) == "silent") {
        silent = std::make_unique<TestSupport::TcpRelay>(TestSupport::TcpRelay::Options());
        port = silent->port();
    }
    OpsFileUpload::Endpoint target = endpoint();
    target.addresses.clear();
    {
        TestSupport::ScriptedAddressLookUp moved({{"127.0.0.1", port}});
        Tellan::Platform::ScopedInstall<Tellan::Platform::AddressLookUp> install(&moved);
        OpsFileUpload::Endpoint bounded = target;
        bounded.connectBound = shortBound;
        EXPECT_THAT(runUpload(writeFile("a.log", "x"), OpsFileInfo::LogFile, bounded).results, ElementsAre(-1));
    }
    TestSupport::ScriptedAddressLookUp here({{"127.0.0.1", server->port()}});
    Tellan::Platform::ScopedInstall<Tellan::Platform::AddressLookUp> install(&here);

    EXPECT_THAT(runUpload(writeFile("a.log", "x"), OpsFileInfo::LogFile, target).results, ElementsAre(0));
    EXPECT_EQ(here.calls().size(), 1u);
    EXPECT_THAT(loggedEvents(), ElementsAre(uploadError(c.event)));
}

INSTANTIATE_TEST_SUITE_P(OldAddress, OpsFileUploadMovedHost,
                         testing::Values(MovedCase{"Refused", "nothing", "cannotAcceptServer"},
                                         MovedCase{"HandshakeFails", "stranger", "cannotHandshakeServer"},
                                         MovedCase{"HandshakeStalls", "silent", "cannotHandshakeServer"}),
                         [](const testing::TestParamInfo<MovedCase>& info) { return std::string(info.param.name); });
