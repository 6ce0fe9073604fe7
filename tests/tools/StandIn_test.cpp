#include "UploadStandIn.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <fstream>
#include <mutex>
#include <numeric>
#include <sstream>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::asio::ip::tcp;
using boost::system::error_code;
using StandIn::Behaviour;
using StandIn::Reply;

namespace {

// What a client read from the stand-in, across one or more calls of `TlsClient::read`.
struct Received {
    std::string bytes;
    std::vector<std::size_t> reads; // bytes returned by each read
    bool ended = false; // the stream ended; `end` says how
    error_code end;
    // Set when the last `read` call returned because its deadline passed, not because a reply was
    // complete or the stream ended; each call resets it.
    bool timedOut = false;
};

// Takes the bytes by value because it strips interim replies from its own copy. It first drops
// each leading 1xx reply whose head is complete, then needs a head end and a Content-Length inside
// that head. For a bare 200 reply of 38 bytes, the head end is found at 34, so the reply is
// complete once 34 + 4 + 0 bytes have arrived.
bool framedReplyComplete(std::string bytes)
{
    // Interim replies come before the final one.
    while (bytes.rfind("HTTP/1.1 1", 0) == 0 && bytes.find("\r\n\r\n") != std::string::npos)
        bytes.erase(0, bytes.find("\r\n\r\n") + 4);
    const auto headEnd = bytes.find("\r\n\r\n");
    if (headEnd == std::string::npos)
        return false;
    const auto header = bytes.find("Content-Length: ");
    if (header == std::string::npos || header > headEnd)
        return false; // framed only by the end of the stream
    // stoul reads the digits after the 16 characters of "Content-Length: " and stops at the
    // following "\r".
    return bytes.size() >= headEnd + 4 + std::stoul(bytes.substr(header + 16));
}

// A TLS client that checks the server's chain against one CA file and the host name, sends SNI for a
// host name, and writes each piece it is given in one TLS write.
class TlsClient {
public:
    // The CA file is the only trust anchor, and the peer name is checked against `hostName`,
    // whether that is a DNS name or an address. SNI is sent only when `hostName` does not parse as
    // an IP address, because SNI carries host names and not addresses.
    TlsClient(const std::string& caFile, const std::string& hostName) : stream(io, tls)
    {
        tls.load_verify_file(caFile);
        stream.set_verify_mode(ssl::verify_peer);
        stream.set_verify_callback(ssl::host_name_verification(hostName));
        error_code notAnAddress;
        asio::ip::make_address(hostName, notAnAddress);
        if (notAnAddress)
            SSL_set_tlsext_host_name(stream.native_handle(), hostName.c_str());
    }

    // Returns the first failure, from either the TCP connect or the handshake; the handshake is
    // skipped when the connect fails. A certificate that does not verify makes the handshake fail
    // with an error in the SSL category.
    error_code connect(unsigned short port, const std::string& address = "127.0.0.1")
    {
        error_code error;
        stream.next_layer().connect(tcp::endpoint(asio::ip::make_address(address), port), error);
        if (!error)
            stream.handshake(ssl::stream_base::client, error);
        return error;
    }

    // Each piece goes out in a single write_some call, so each piece becomes one TLS record, as
    // the record-size test expects. The assertion returns from `send` only, not from the calling
    // test.
    void send(const std::vector<std::string>& pieces)
    {
        for (const std::string& piece : pieces)
            ASSERT_EQ(stream.write_some(asio::buffer(piece)), piece.size());
    }

    // Reads until a reply framed by Content-Length is complete, the stream ends or `timeout` passes. A
    // read still pending at the time-out goes on at the next call.
    Received read(std::chrono::milliseconds timeout)
    {
        received.timedOut = false;
        // Bytes left from an earlier call may already hold a complete reply, or the stream may
        // already have ended; then the call returns without waiting.
        done = received.ended || framedReplyComplete(received.bytes);
        // A read left pending by an earlier timed-out call is still queued, so a second one must
        // not be started beside it.
        if (!done && !reading)
            readMore();
        // run_one_until leaves the context stopped once it runs out of work, so it must be
        // restarted before it can run again.
        io.restart();
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // Runs one handler at a time, so the loop stops as soon as a handler sets `done`;
        // run_one_until returns 0 at the deadline.
        while (!done && io.run_one_until(deadline) > 0) {}
        received.timedOut = !done;
        // Returns everything received since the client was made, not just this call's bytes.
        return received;
    }

    void closeTcp() { stream.next_layer().close(); }
    // The protocol version the handshake settled on (TLS1_2_VERSION, ...).
    int version() { return SSL_version(stream.native_handle()); }

private:
    // Each completion appends its bytes and records their size. It then ends the stream on error,
    // stops at a complete reply, or else queues the next read. Once a reply is complete, no read
    // stays queued, and later calls return at once because the stored bytes still hold that reply.
    void readMore()
    {
        reading = true;
        stream.async_read_some(asio::buffer(buffer), [this](const error_code& error, std::size_t size) {
            reading = false;
            if (size > 0) {
                received.bytes.append(buffer.data(), size);
                received.reads.push_back(size);
            }
            if (error) {
                received.ended = true;
                received.end = error;
                done = true;
            } else if (framedReplyComplete(received.bytes)) {
                done = true;
            } else {
                readMore();
            }
        });
    }

    asio::io_context io;
    ssl::context tls{ssl::context::tls_client};
    ssl::stream<tcp::socket> stream;
    // One async_read_some returns at most one TLS record's plaintext, so `reads` counts records as
    // they arrive; the drip test relies on this.
    std::array<char, 32768> buffer;
    Received received;
    // Set while an async read is queued.
    bool reading = false;
    // The stop condition of the current `read` call, set by the read handler.
    bool done = false;
};

// Polls every 5 ms and returns true as soon as the predicate holds, even on the first check. It
// returns false only after a check that fails past the deadline.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout = 5s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Builds a POST head announcing `contentLength` body bytes. The default ending closes the head
// with a bare line feed after "\r\n", which the server's head scanner accepts as well as
// "\r\n\r\n". For example, head(5) + "body " is one complete request.
std::string head(std::size_t contentLength, const std::string& end = "\r\n\n")
{
    return "POST /DeviceEventProxy/VYKLogServlet?key=a.log HTTP/1.1\r\nConnection: keep-alive\r\n"
           "Content-Length: "
           + std::to_string(contentLength) + "\r\nHost: localhost" + end;
}

// One call of the onRequest observer: the request index, whether the request was complete, its
// byte count and the reply chosen for it.
struct Report {
    std::size_t index;
    bool complete;
    std::size_t size;
    Reply reply;
};

class StandInServer : public ::testing::Test {
protected:
    // The certificate names localhost and both loopback addresses, so a client can verify the
    // server by name or by address.
    void SetUp() override
    {
        ASSERT_TRUE(directory.isValid());
        certificates = StandIn::makeTestCertificates(path(), {"localhost"}, {"127.0.0.1", "::1"});
        server = std::make_unique<StandIn::Server>(options());
    }

    std::string path() const { return directory.path().toStdString(); }

    StandIn::Options options()
    {
        StandIn::Options options;
        options.certificateFile = certificates.certificateFile;
        options.privateKeyFile = certificates.privateKeyFile;
        // The observer runs on the server's thread, so `reports` is guarded by reportMutex.
        options.onRequest = [this](std::size_t index, const StandIn::ReceivedRequest& request, const Reply& reply) {
            std::lock_guard<std::mutex> lock(reportMutex);
            reports.push_back({index, request.complete, request.bytes.size(), reply});
        };
        return options;
    }

    // Uses EXPECT, not ASSERT, so a failed connect still returns the client and the test goes on
    // to fail on its later checks.
    std::unique_ptr<TlsClient> connected(const std::string& address = "127.0.0.1")
    {
        auto client = std::make_unique<TlsClient>(certificates.caFile, "localhost");
        const error_code error = client->connect(server->port(), address);
        EXPECT_FALSE(error) << error.message();
        return client;
    }

    // Returns a copy taken under the lock, so callers never hold the mutex while the server adds
    // reports.
    std::vector<Report> reported()
    {
        std::lock_guard<std::mutex> lock(reportMutex);
        return reports;
    }

    QTemporaryDir directory;
    StandIn::TestCertificates certificates;
    std::unique_ptr<StandIn::Server> server;
    std::mutex reportMutex;
    std::vector<Report> reports;
};

TEST_F(StandInServer, AnswersEachRequestWithItsScriptedStatusAndLaterOnesWithTheDefault)
{
    EXPECT_EQ(StandIn::statusReply(200), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    // Requests are numbered across connections, so each new client below takes the next scripted
    // reply, and the fourth and fifth fall back to the default 404.
    server->setReplies({{Behaviour::Status, 200}, {Behaviour::Status, 403}, {Behaviour::Status, 500}},
                       {Behaviour::Status, 404});
    const int expected[] = {200, 403, 500, 404, 404};
    for (int status : expected) {
        auto client = connected();
        client->send({head(5), "body "});
        const Received reply = client->read(5s);
        EXPECT_EQ(reply.bytes, StandIn::statusReply(status));
        EXPECT_FALSE(reply.ended) << "the stand-in keeps the connection after a reply";
    }
    // Counts only complete requests.
    ASSERT_TRUE(server->waitForRequests(5, 5s));
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 5u);
    for (const auto& request : requests)
        EXPECT_EQ(request.bytes, head(5) + "body ");

    const auto reports = reported();
    ASSERT_EQ(reports.size(), 5u);
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].index, i);
        EXPECT_TRUE(reports[i].complete);
        EXPECT_EQ(reports[i].reply.status, expected[i]);
    }
}

TEST_F(StandInServer, RecordsTheExactBytesAndThePlaintextSizeOfEveryTlsRecord)
{
    // Many small records written back to back must not be merged into one read, and a full record of
    // 16384 bytes must come out whole.
    std::vector<std::string> body;
    // Forty small pieces of sizes 1 to 40, each sent as its own record.
    for (std::size_t size = 1; size <= 40; ++size)
        body.push_back(std::string(size, char('a' + size % 26)));
    body.push_back(std::string(4097, 'x'));
    body.push_back("y ");
    // 16384 bytes is the largest plaintext a single TLS record can carry.
    body.push_back(std::string(16384, 'z'));
    const std::size_t bodySize =
        std::accumulate(body.begin(), body.end(), std::size_t{0},
                        [](std::size_t n, const std::string& piece) { return n + piece.size(); });
    std::vector<std::string> pieces = {head(bodySize)};
    pieces.insert(pieces.end(), body.begin(), body.end());

    auto client = connected();
    client->send(pieces);
    EXPECT_EQ(client->read(5s).bytes, StandIn::statusReply(200));

    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    std::vector<std::size_t> sizes;
    for (const auto& piece : pieces)
        sizes.push_back(piece.size());
    EXPECT_TRUE(requests[0].complete);
    EXPECT_EQ(requests[0].bytes, std::accumulate(pieces.begin(), pieces.end(), std::string()));
    // The server stores one size per read, and each read returns one record, so the list must
    // equal the piece sizes one for one.
    EXPECT_EQ(requests[0].tlsRecordSizes, sizes);
    EXPECT_TRUE(requests[0].bytesAfterBody.empty());
}

TEST_F(StandInServer, AnswersOnlyOnceTheBodyAnnouncedAfterTheFirstEmptyLineHasArrived)
{
    struct Case {
        const char* name;
        std::string head;
        std::string body;
    };
    // The lower-case case also checks that the value is trimmed of spaces. With no Content-Length,
    // the body length is taken as zero, so the head alone completes the request.
    const Case cases[] = {
        {"upload client's head end", head(7, "\r\n\n"), "1234567"},
        {"usual head end", head(7, "\r\n\r\n"), "1234567"},
        {"header name in lower case", "POST / HTTP/1.1\r\ncontent-length:  3 \r\n\r\n", "abc"},
        {"no Content-Length", "POST / HTTP/1.1\r\nHost: localhost\r\n\r\n", ""},
    };
    std::size_t index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = connected();
        client->send({c.head});
        if (!c.body.empty()) {
            // A short read that returns nothing shows that the server holds its reply until the
            // announced body has arrived.
            EXPECT_TRUE(client->read(200ms).bytes.empty()) << "answered before the body came";
            client->send({c.body});
        }
        EXPECT_EQ(client->read(5s).bytes, StandIn::statusReply(200));
        // Each case opens a new connection, and requests are numbered in order of their first
        // data, so `index` follows the cases.
        const auto request = server->requests().at(index++);
        EXPECT_TRUE(request.complete);
        EXPECT_EQ(request.bytes, c.head + c.body);
    }
}

TEST_F(StandInServer, KeepsBytesPastTheAnnouncedBodyApartAndGoesOnReadingAfterTheReply)
{
    auto client = connected();
    // One record holds the head, the 4 announced body bytes and 5 extra bytes.
    client->send({head(4) + "bodyEXTRA"});
    EXPECT_EQ(client->read(5s).bytes, StandIn::statusReply(200));
    // The connection is still being read after the reply, so these bytes join the same request's
    // bytesAfterBody.
    client->send({"MORE"});
    ASSERT_TRUE(eventually([&] { return server->requests().at(0).bytesAfterBody.size() == 9; }));
    const auto request = server->requests().at(0);
    EXPECT_EQ(request.bytes, head(4) + "body");
    EXPECT_EQ(request.bytesAfterBody, "EXTRAMORE");
    // One size per record: head plus 9 bytes for the first record, then 4 for "MORE".
    EXPECT_EQ(request.tlsRecordSizes, (std::vector<std::size_t>{head(4).size() + 9, 4}));
}

TEST_F(StandInServer, RecordsAnIncompleteRequestAndReportsItWhenThePeerCloses)
{
    auto client = connected();
    // Only 40 of the 100 announced body bytes are sent, so the request can never complete.
    client->send({head(100), std::string(40, 'b')});
    EXPECT_TRUE(client->read(200ms).bytes.empty());
    EXPECT_TRUE(reported().empty());
    // Closing without a TLS close makes the server's read fail, and Ledger::end then reports the
    // unfinished request once.
    client->closeTcp();

    ASSERT_TRUE(eventually([&] { return reported().size() == 1; }));
    EXPECT_FALSE(reported()[0].complete);
    EXPECT_EQ(reported()[0].size, head(100).size() + 40);
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].complete);
    EXPECT_EQ(requests[0].bytes, head(100) + std::string(40, 'b'));
    // waitForRequests counts only complete requests, so one is never reached here.
    EXPECT_FALSE(server->waitForRequests(1, 50ms));
}

TEST_F(StandInServer, EachMisbehaviourReachesTheClientAsScripted)
{
    struct Case {
        const char* name;
        Reply reply;
        std::string bytes; // what the client reads
        std::size_t minimumReads, maximumReads;
        bool ends; // the stand-in ends the stream
        error_code end;
    };
    const Case cases[] = {
        {"split reply", {Behaviour::SplitReply, 500}, StandIn::statusReply(500), 3, 99, false, {}},
        {"trailing bytes in the same read",
         {Behaviour::TrailingBytes, 200},
         StandIn::statusReply(200) + "unexpected bytes after the reply\r\n",
         1,
         1,
         false,
         {}},
        {"TLS close before a reply", {Behaviour::TlsCloseBeforeReply, 200}, "", 0, 0, true, asio::error::eof},
        {"dropped without TLS close", {Behaviour::DropWithoutClose, 200}, "", 0, 0, true, ssl::error::stream_truncated},
        {"framed by the close",
         {Behaviour::CloseFramed, 403},
         "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nForbidden\n",
         1,
         99,
         true,
         asio::error::eof},
        {"interim replies first",
         {Behaviour::Interim, 403},
         StandIn::interimReplies() + StandIn::statusReply(403),
         1,
         99,
         false,
         {}},
        {"two replies in one read",
         {Behaviour::TwoReplies, 200, 500},
         StandIn::statusReply(200) + StandIn::statusReply(500),
         1,
         1,
         false,
         {}},
        {"an interim and a final reply in one read",
         {Behaviour::TwoReplies, 100, 200},
         "HTTP/1.1 100 Continue\r\n\r\n" + StandIn::statusReply(200),
         1,
         1,
         false,
         {}},
        // The reader stops at the first complete reply: the second is in a record of its own.
        {"second reply later", {Behaviour::SecondReplyLater, 200, 500}, StandIn::statusReply(200), 1, 1, false, {}},
    };
    // Each case opens one connection with one request, so request i takes scripted reply i.
    std::vector<Reply> replies;
    for (const Case& c : cases)
        replies.push_back(c.reply);
    server->setReplies(replies);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = connected();
        // Reads return at a complete reply or at the end of the stream. So "framed by the close"
        // reads until end of file, because that reply has no Content-Length. "second reply later"
        // stops after the first reply's record. A clean TLS close ends with eof, and a bare TCP
        // drop ends with stream_truncated.
        client->send({head(3), "abc"});
        const Received received = client->read(5s);
        EXPECT_FALSE(received.timedOut);
        EXPECT_EQ(received.bytes, c.bytes);
        EXPECT_GE(received.reads.size(), c.minimumReads);
        EXPECT_LE(received.reads.size(), c.maximumReads);
        EXPECT_EQ(received.ended, c.ends);
        EXPECT_EQ(received.end, c.end) << received.end.message();
    }
    ASSERT_TRUE(server->waitForRequests(std::size(cases), 5s));
}

TEST_F(StandInServer, StallNeverAnswersAndHoldsTheConnectionUntilTheServerIsDestroyed)
{
    // With no per-request replies, every request gets the default Stall.
    server->setReplies({}, {Behaviour::Stall, 200});
    auto client = connected();
    client->send({head(3), "abc"});
    ASSERT_TRUE(server->waitForRequests(1, 5s));
    const Received waiting = client->read(300ms);
    EXPECT_TRUE(waiting.timedOut);
    EXPECT_TRUE(waiting.bytes.empty());

    // Destroying the server closes its connections, so the read left pending by the timed-out call
    // completes with an error.
    server.reset();
    const Received after = client->read(5s);
    EXPECT_FALSE(after.timedOut);
    EXPECT_TRUE(after.ended);
    EXPECT_TRUE(after.bytes.empty());
}

TEST_F(StandInServer, CountsConnectionsThatNeverSendARequest)
{
    // A plain TCP socket that never does a TLS handshake: it is counted at accept, but no request
    // entry is opened because no data arrives.
    asio::io_context io;
    tcp::socket silent(io);
    silent.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    EXPECT_TRUE(eventually([&] { return server->connectionCount() == 1; }));
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(StandInServer, ListensOnIpv6LoopbackWhenAsked)
{
    StandIn::Options v6 = options();
    v6.address = "::1";
    // The constructor throws when the IPv6 loopback cannot be bound, and the test is then skipped.
    try {
        server = std::make_unique<StandIn::Server>(v6);
    } catch (const std::exception& error) {
        GTEST_SKIP() << "no IPv6 loopback here: " << error.what();
    }
    auto client = connected("::1");
    client->send({head(1), "x"});
    EXPECT_EQ(client->read(5s).bytes, StandIn::statusReply(200));
}

TEST_F(StandInServer, SpeaksTls12AtMostWhenAsked)
{
    // The default setup settles on TLS 1.3, while tls12Only caps the server at TLS 1.2.
    EXPECT_EQ(connected()->version(), TLS1_3_VERSION);
    StandIn::Options older = options();
    older.tls12Only = true;
    server = std::make_unique<StandIn::Server>(older);
    auto client = connected();
    EXPECT_EQ(client->version(), TLS1_2_VERSION);
    client->send({head(1), "x"});
    EXPECT_EQ(client->read(5s).bytes, StandIn::statusReply(200));
}

TEST_F(StandInServer, DripsOrFloodsAReplyForAsLongAsTheConnectionLasts)
{
    server->setReplies({{Behaviour::Drip, 200}, {Behaviour::Endless, 200}});
    for (const std::string expected : {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nxx",
                                       "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\nxx"}) {
        auto client = connected();
        client->send({head(1), "x"});
        // Neither reply finishes within the time: Drip announces 100000 body bytes and Endless
        // 1000000000000, so the read always times out.
        const Received received = client->read(1500ms);
        EXPECT_TRUE(received.timedOut);
        EXPECT_EQ(received.bytes.substr(0, expected.size()), expected);
        if (expected.find("100000\r") != std::string::npos) {
            // One byte every 20 ms gives at most 75 in 1500 ms. Each byte is a record of its own,
            // so there are as many reads as bytes.
            EXPECT_LT(received.bytes.size(), 80u); // about one byte per 20 ms
            EXPECT_EQ(received.reads.size(), received.bytes.size());
        } else {
            // Blocks of 16 KiB one after the other: many of them even on a loaded machine.
            EXPECT_GT(received.bytes.size(), 256u * 1024);
        }
    }
}

TEST_F(StandInServer, RefusesEveryAddressButLoopback)
{
    // Only loopback addresses are allowed, and every one of these is rejected with
    // invalid_argument before anything is bound.
    for (const char* address : {"0.0.0.0", "::", "192.0.2.1", "10.1.2.3", "::ffff:10.1.2.3", "fe80::1"}) {
        StandIn::Options elsewhere = options();
        elsewhere.address = address;
        EXPECT_THROW(StandIn::Server refused(elsewhere), std::invalid_argument) << address;
    }
    StandIn::Options otherLoopback = options();
    otherLoopback.address = "127.0.0.2";
    // Any 127.x address is loopback, so this one is accepted; the client still verifies the server
    // by the name localhost.
    StandIn::Server accepted(otherLoopback);
    TlsClient client(certificates.caFile, "localhost");
    EXPECT_FALSE(client.connect(accepted.port(), "127.0.0.2"));
}

TEST_F(StandInServer, CertificateChainVerifiesOnlyForItsNamesAndItsAuthority)
{
    QTemporaryDir otherDirectory;
    // A second authority that also issues for localhost, so the last case fails only on the chain,
    // not on the name.
    const auto other = StandIn::makeTestCertificates(otherDirectory.path().toStdString(), {"localhost"}, {});
    struct Case {
        const char* name;
        std::string caFile;
        std::string hostName;
        bool verifies;
    };
    const Case cases[] = {
        {"DNS name", certificates.caFile, "localhost", true},
        {"IPv4 address", certificates.caFile, "127.0.0.1", true},
        {"another host name", certificates.caFile, "device-events.zorvik.example", false},
        {"an address not in the certificate", certificates.caFile, "127.0.0.2", false},
        {"another authority", other.caFile, "localhost", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsClient client(c.caFile, c.hostName);
        const error_code error = client.connect(server->port());
        // Verification fails inside the client's handshake, so these errors come from the SSL
        // category, not from the socket.
        EXPECT_EQ(!error, c.verifies) << error.message();
        if (!c.verifies) {
            EXPECT_EQ(error.category(), asio::error::get_ssl_category());
        }
    }
    // The server accepts every TCP connection before its handshake, so all five are counted, while
    // none of them ever sends a request.
    EXPECT_TRUE(eventually([&] { return server->connectionCount() == std::size(cases); }));
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(StandInServer, CertificatesAreValidFromAnHourAgoForADay)
{
    for (const std::string& file : {certificates.caFile, certificates.certificateFile}) {
        SCOPED_TRACE(file);
        FILE* pem = std::fopen(file.c_str(), "r");
        ASSERT_NE(pem, nullptr);
        X509* certificate = PEM_read_X509(pem, nullptr, nullptr, nullptr);
        std::fclose(pem);
        ASSERT_NE(certificate, nullptr);
        int days = 0, seconds = 0;
        // With a null first time, ASN1_TIME_diff measures from now, so notBefore should lie about
        // an hour in the past, within 60 seconds.
        ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notBefore(certificate)), 1);
        EXPECT_EQ(days, 0);
        EXPECT_NEAR(seconds, -3600, 60);
        ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(certificate)), 1);
        // notAfter should lie about one day from now, within 60 seconds.
        EXPECT_NEAR(days * 86400 + seconds, 86400, 60);
        X509_free(certificate);
    }
}

TEST(StandInProgram, PrintsItsPortFirstThenOneLinePerRequestAndSavesEachRequest)
{
    QTemporaryDir directory;
    const QString certs = directory.path() + "/certs", logs = directory.path() + "/logs";
    ASSERT_TRUE(QDir().mkpath(certs) && QDir().mkpath(logs));
    QProcess program;
    // Port 0 lets the program choose a port, and its first output line reports that port.
    program.start(ZORVIK_TEST_BIN_DIR "/zorvik-upload-standin",
                  {"--port", "0", "--make-certs", certs, "--dns", "localhost", "--status", "403", "--log-dir", logs});
    ASSERT_TRUE(program.waitForStarted(5000));
    ASSERT_TRUE(program.waitForReadyRead(10000));
    const std::string first = program.readLine().toStdString();
    const std::string prefix = "listening on 127.0.0.1:";
    ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
    const auto port = static_cast<unsigned short>(std::stoul(first.substr(prefix.size())));

    TlsClient client(certs.toStdString() + "/ca.pem", "localhost");
    ASSERT_FALSE(client.connect(port));
    const std::string request = head(3) + "abc";
    client.send({request});
    EXPECT_EQ(client.read(5s).bytes, StandIn::statusReply(403));

    std::string output;
    // Reads output until the line for request 1 has arrived and ends with a line feed.
    ASSERT_TRUE(eventually([&] {
        program.waitForReadyRead(10);
        output += program.readAll().toStdString();
        return output.find("request 1:") != std::string::npos && output.back() == '\n';
    }));
    // The request went out as one piece, so the program reports one record.
    EXPECT_NE(output.find("request 1: " + std::to_string(request.size()) + " bytes in 1 records, answered 403\n"),
              std::string::npos)
        << output;
    std::ifstream saved((logs + "/request-1.bin").toStdString(), std::ios::binary);
    std::stringstream savedBytes;
    savedBytes << saved.rdbuf();
    EXPECT_EQ(savedBytes.str(), request);

    // The program is expected to exit normally with code 0 when terminated.
    program.terminate();
    ASSERT_TRUE(program.waitForFinished(5000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
}

TEST(StandInProgram, RefusesAnAddressThatIsNotLoopback)
{
    QTemporaryDir directory;
    QProcess program;
    program.start(ZORVIK_TEST_BIN_DIR "/zorvik-upload-standin",
                  {"--port", "0", "--address", "0.0.0.0", "--make-certs", directory.path(), "--dns", "localhost"});
    ASSERT_TRUE(program.waitForFinished(10000));
    // A non-loopback address makes the program exit with code 1, mentioning "loopback" on stderr
    // and printing no listening line.
    EXPECT_EQ(program.exitCode(), 1);
    EXPECT_NE(program.readAllStandardError().indexOf("loopback"), -1);
    EXPECT_EQ(program.readAllStandardOutput().indexOf("listening"), -1);
}

TEST(StandInProgram, RefusesToStartWithoutAPortOrACertificate)
{
    // One argument list has no port and the other has no certificate; both are expected to exit
    // with code 2.
    const QStringList incomplete[] = {{"--make-certs", "/tmp", "--dns", "localhost"}, {"--port", "0"}};
    for (const QStringList& arguments : incomplete) {
        QProcess program;
        program.start(ZORVIK_TEST_BIN_DIR "/zorvik-upload-standin", arguments);
        ASSERT_TRUE(program.waitForFinished(5000));
        EXPECT_EQ(program.exitCode(), 2);
    }
}

} // namespace
