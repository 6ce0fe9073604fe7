#include "UploadStandIn.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <openssl/ssl.h>

namespace StandIn {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::asio::ip::tcp;
using boost::system::error_code;

// Declared here because Connection::answer uses it before its definition near the end of the file.
std::string interimReplies();

namespace {

// Any status not listed gets the generic phrase "Status".
const char* reasonPhrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// For example, 403 gives "HTTP/1.1 403 Forbidden\r\n".
std::string statusLine(int status)
{
    return "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
}

std::string lowerCase(std::string text)
{
    // The cast to unsigned char keeps tolower away from negative char values, which it does not
    // accept.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Strips spaces, tabs and carriage returns at both ends, so " 3 \r" becomes "3"; text made only of
// these becomes empty.
std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// What the head says about the body. A Content-Length that is not a plain decimal number leaves the request
// unframed: it is recorded as it arrives and never answered.
struct HeadFacts {
    // Defaults to zero, so a head without Content-Length completes the request on its own; nullopt
    // marks an unframed request.
    std::optional<std::size_t> bodyLength = std::size_t{0};
    bool expectsContinue = false;
};

// Starts after the first line feed, which skips the request line. Each later line is split at its
// first colon, and a later Content-Length replaces an earlier one. Lines run up to the next line
// feed, so their trailing carriage return is trimmed away.
HeadFacts readHead(const std::string& head)
{
    HeadFacts facts;
    std::size_t lineStart = head.find('\n');
    while (lineStart != std::string::npos && lineStart + 1 < head.size()) {
        const std::size_t lineEnd = head.find('\n', lineStart + 1);
        const std::string line = head.substr(lineStart + 1, lineEnd - lineStart - 1);
        lineStart = lineEnd;
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string name = lowerCase(trimmed(line.substr(0, colon)));
        const std::string value = trimmed(line.substr(colon + 1));
        if (name == "content-length") {
            // At most 18 digits keeps the value below 10^18, so stoull cannot throw out_of_range.
            const bool digits =
                !value.empty() && value.size() <= 18
                && std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); });
            // For example, "3" gives 3, while "3a" or an empty value gives nullopt.
            facts.bodyLength = digits ? std::optional<std::size_t>(std::stoull(value)) : std::nullopt;
        } else if (name == "expect" && lowerCase(value) == "100-continue") {
            facts.expectsContinue = true;
        }
    }
    return facts;
}

// The end of the head: just past the line feed of its first empty line, or npos while there is none.
std::size_t headEnd(const std::string& bytes, std::size_t from)
{
    // Accepts both LF LF and LF CR LF as the empty line. In "localhost\r\n\n", the line feed after
    // "\r" is followed directly by another, so the head ends just past that one. `from` lets the
    // caller rescan only new bytes.
    for (std::size_t i = bytes.find('\n', from); i != std::string::npos; i = bytes.find('\n', i + 1)) {
        if (i + 1 < bytes.size() && bytes[i + 1] == '\n')
            return i + 2;
        if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n')
            return i + 3;
    }
    return std::string::npos;
}

// The requests of every connection and the scripted replies, shared by the server's thread and the test.
class Ledger {
public:
    // What one piece of data did to its request, so that the Connection can decide what to write.
    struct Progress {
        bool completed = false; // this piece completed the request
        bool continueWanted = false; // this piece completed a head that asks for "100 Continue"
    };

    explicit Ledger(RequestObserver observer) : observer(std::move(observer)) {}

    void countConnection()
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++connections;
    }

    // Called on a connection's first data, so connections that send nothing get no entry. The
    // returned position is the request's index and selects its reply.
    std::size_t openRequest(bool resumedSession)
    {
        std::lock_guard<std::mutex> lock(mutex);
        entries.emplace_back();
        entries.back().request.resumedSession = resumedSession;
        return entries.size() - 1;
    }

    // Each call is one read, and so one record. The piece is added to the request, the head is
    // parsed once its end is found, and the request is completed when the framed size is reached.
    // The reply and a copy of the request are taken under the lock, and the observer is called
    // after the lock is released.
    Progress add(std::size_t index, const char* data, std::size_t size)
    {
        Progress progress;
        std::optional<ReceivedRequest> observed;
        Reply reply;
        {
            std::lock_guard<std::mutex> lock(mutex);
            Entry& entry = entries[index];
            ReceivedRequest& request = entry.request;
            // One size per read, whether the bytes go to the request or past its body.
            request.tlsRecordSizes.push_back(size);
            if (entry.framedSize) {
                // Once the head is known, only the rest of the body is taken; the remainder goes
                // past the body. For example, with framedSize 100, 90 bytes held and 15 arriving,
                // 10 are taken and 5 are set aside. After completion, `taken` is zero.
                const std::size_t taken = std::min(*entry.framedSize - request.bytes.size(), size);
                request.bytes.append(data, taken);
                request.bytesAfterBody.append(data + taken, size - taken);
            } else {
                // Scanning starts two bytes back, so an empty line split across records is still
                // found: its line feed may have been one of the last two bytes already held.
                const std::size_t scanFrom = request.bytes.size() >= 2 ? request.bytes.size() - 2 : 0;
                request.bytes.append(data, size);
                if (entry.bodyStart == std::string::npos) {
                    entry.bodyStart = headEnd(request.bytes, scanFrom);
                    if (entry.bodyStart != std::string::npos) {
                        const HeadFacts facts = readHead(request.bytes.substr(0, entry.bodyStart));
                        if (facts.bodyLength) {
                            // The framed size is the head plus the announced body.
                            entry.framedSize = entry.bodyStart + *facts.bodyLength;
                            // Growing a large body piece by piece costs more than the TLS itself.
                            request.bytes.reserve(std::min<std::size_t>(*entry.framedSize, std::size_t(1) << 30));
                        }
                        // Set only in the piece that completed the head.
                        progress.continueWanted = facts.expectsContinue;
                    }
                }
                // Bytes that came in the same record past the body belong to no request.
                if (entry.framedSize && request.bytes.size() > *entry.framedSize) {
                    request.bytesAfterBody = request.bytes.substr(*entry.framedSize);
                    request.bytes.resize(*entry.framedSize);
                }
            }
            // Completion happens once per request. It clears continueWanted because the reply
            // itself answers the head.
            if (!request.complete && entry.framedSize && request.bytes.size() == *entry.framedSize) {
                request.complete = true;
                progress.completed = true;
                progress.continueWanted = false;
                reply = replyFor(index);
                entry.reported = true;
                // The copy is handed to the observer outside the lock, so the observer may call
                // the server's accessors without holding the ledger mutex.
                if (observer)
                    observed = request;
            }
        }
        // Wakes waitForComplete callers.
        if (progress.completed)
            changed.notify_all();
        if (observed)
            observer(index, *observed, reply);
        return progress;
    }

    // The connection of the request ended; an unfinished request is reported once as it stands.
    void end(std::size_t index)
    {
        std::optional<ReceivedRequest> observed;
        Reply reply;
        {
            std::lock_guard<std::mutex> lock(mutex);
            Entry& entry = entries[index];
            if (entry.reported)
                return;
            entry.reported = true;
            reply = replyFor(index);
            if (observer)
                observed = entry.request;
        }
        if (observed)
            observer(index, *observed, reply);
    }

    // The caller must hold the mutex. For example, with three per-request replies, indexes 3 and
    // up get `afterwards`.
    Reply replyFor(std::size_t index) const { return index < perRequest.size() ? perRequest[index] : afterwards; }

    Reply replyOf(std::size_t index) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return replyFor(index);
    }

    // A reply is chosen when a request completes or ends, so new replies apply to every request
    // that has not reached that point yet.
    void setReplies(std::vector<Reply> replies, Reply after)
    {
        std::lock_guard<std::mutex> lock(mutex);
        perRequest = std::move(replies);
        afterwards = after;
    }

    std::vector<ReceivedRequest> requests() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<ReceivedRequest> result;
        result.reserve(entries.size());
        for (const Entry& entry : entries)
            result.push_back(entry.request);
        return result;
    }

    // Counts complete requests across all entries. It is woken by add on completion and by
    // countClosed.
    bool waitForComplete(std::size_t count, std::chrono::milliseconds timeout) const
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] {
            return std::size_t(
                       std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.request.complete; }))
                   >= count;
        });
    }

    std::size_t connectionCount() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return connections;
    }

    // Called once per Connection, from its close.
    void countClosed()
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++closedConnections;
        changed.notify_all();
    }

    bool waitForClosed(std::size_t count, std::chrono::milliseconds timeout) const
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return closedConnections >= count; });
    }

private:
    struct Entry {
        ReceivedRequest request;
        // npos until the end of the head has been found.
        std::size_t bodyStart = std::string::npos;
        std::optional<std::size_t> framedSize; // head + announced body, once the head is known
        // Set when the request has been handed to the observer, so that it is reported only once.
        bool reported = false;
    };

    const RequestObserver observer;
    mutable std::mutex mutex;
    // Signals both completed requests and closed connections.
    mutable std::condition_variable changed;
    std::vector<Entry> entries;
    std::vector<Reply> perRequest;
    Reply afterwards;
    // Counted at accept, so it includes connections that never finish a handshake.
    std::size_t connections = 0;
    std::size_t closedConnections = 0;
};

// One accepted connection, served on the server's thread. Pending operations keep it alive.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    // Owns the TLS stream, the timer used between paced writes, and a reference to the server's
    // Ledger.
    Connection(asio::io_context& io, ssl::context& tls, Ledger& ledger) : stream(io, tls), pause(io), ledger(ledger) {}

    tcp::socket& socket() { return stream.next_layer(); }

    // A failed handshake, or a close that came during it, closes the socket without opening a
    // request.
    void start()
    {
        stream.async_handshake(ssl::stream_base::server, [self = shared_from_this()](const error_code& error) {
            if (!error && !self->closed)
                self->read();
            else
                self->close();
        });
    }

    // Closes the TCP connection, with no TLS close, and ends whatever is pending.
    void close()
    {
        // Runs at most once. Cancelling the timer ends the paced writers' waits with an error.
        // Closing the socket makes pending reads and writes fail, so their handlers release the
        // last references to this object.
        if (closed)
            return;
        closed = true;
        ledger.countClosed();
        error_code ignored;
        pause.cancel();
        socket().close(ignored);
    }

private:
    void read()
    {
        stream.async_read_some(
            asio::buffer(buffer),
            [self = shared_from_this()](const error_code& error, std::size_t size) { self->onRead(error, size); });
    }

    // Data is handled before any error, so the bytes of a final read are kept before the request
    // is ended.
    void onRead(const error_code& error, std::size_t size)
    {
        if (size > 0 && !closed) {
            if (!index)
                index = ledger.openRequest(SSL_session_reused(stream.native_handle()) == 1);
            const Ledger::Progress progress = ledger.add(*index, buffer.data(), size);
            // The interim reply goes through the write queue, so it leaves before any reply queued
            // after it.
            if (progress.continueWanted)
                write(statusLine(100) + "\r\n", [] {});
            // When answer stops reading, the request was already reported at completion, so there
            // is no need to call end.
            if (progress.completed && !answer(ledger.replyOf(*index)))
                return;
        }
        if (error || closed) {
            if (index)
                ledger.end(*index);
            close();
            return;
        }
        // Reading goes on after a reply, which is how later bytes reach bytesAfterBody.
        read();
    }

    // Starts the reply; returns whether the connection is still to be read.
    bool answer(const Reply& reply)
    {
        switch (reply.behaviour) {
        case Behaviour::Status: write(statusReply(reply.status), [] {}); return true;
        case Behaviour::SplitReply: {
            const std::string whole = statusReply(reply.status);
            // The reply is cut into four nearly equal pieces. A 38-byte 200 reply gives pieces of
            // 10, 10, 10 and 8, sent 20 ms apart.
            const std::size_t piece = (whole.size() + 3) / 4;
            auto pieces = std::make_shared<std::vector<std::string>>();
            for (std::size_t at = 0; at < whole.size(); at += piece)
                pieces->push_back(whole.substr(at, piece));
            writePieces(pieces, 0);
            return true;
        }
        case Behaviour::TrailingBytes:
            // One write, so that the extra bytes reach the client in the same read as the reply.
            write(statusReply(reply.status) + "unexpected bytes after the reply\r\n", [] {});
            return true;
        // Returns false because the connection is closing, so no further read is queued.
        case Behaviour::TlsCloseBeforeReply: closeTls(); return false;
        case Behaviour::DropWithoutClose: close(); return false;
        // The reply has no Content-Length, and the TLS close after it marks its end.
        case Behaviour::CloseFramed:
            write(statusLine(reply.status) + "Content-Type: text/plain\r\nConnection: close\r\n\r\n"
                      + reasonPhrase(reply.status) + "\n",
                  [self = shared_from_this()] { self->closeTls(); });
            return false;
        // Keeps reading but never writes.
        case Behaviour::Stall: return true;
        case Behaviour::Interim:
            write(statusLine(100) + "\r\n", [] {});
            // Sends the 103 reply alone: interimReplies starts with the 100 status line and its
            // empty line, and those are skipped here.
            write(interimReplies().substr(statusLine(100).size() + 2), [] {});
            write(statusReply(reply.status), [] {});
            return true;
        case Behaviour::NotHttp: write("SSH-2.0-OpenSSH_9.2\r\n", [] {}); return true;
        case Behaviour::TwoReplies:
            write(statusReply(reply.status) + statusReply(reply.secondStatus), [] {});
            return true;
        case Behaviour::SecondReplyLater:
            // Two writes, so the replies travel in separate records.
            write(statusReply(reply.status), [] {});
            write(statusReply(reply.secondStatus), [] {});
            return true;
        case Behaviour::Drip:
            drip(std::make_shared<std::string>(statusLine(reply.status) + "Content-Length: 100000\r\n\r\n"), 0);
            return true;
        case Behaviour::Endless:
            write(statusLine(reply.status) + "Content-Length: 1000000000000\r\n\r\n", [] {});
            // Each block fills one full record and is sent one after another for as long as the
            // connection lasts.
            flood(std::make_shared<std::string>(16384, 'x'));
            return true;
        }
        return true;
    }

    // One byte at a time: the head, then body bytes for as long as the connection lasts.
    void drip(std::shared_ptr<std::string> head, std::size_t next)
    {
        // `next` indexes the head, and past its end every byte is "x". A 20 ms timer sits between
        // bytes, and the chain stops when the timer is cancelled or the connection is closed.
        write(next < head->size() ? std::string(1, (*head)[next]) : std::string("x"),
              [self = shared_from_this(), head, next] {
                  self->pause.expires_after(std::chrono::milliseconds(20));
                  self->pause.async_wait([self, head, next](const error_code& error) {
                      if (!error && !self->closed)
                          self->drip(head, next + 1);
                  });
              });
    }

    void flood(std::shared_ptr<std::string> block)
    {
        // The shared block stays alive through the capture, and each completed write queues the
        // next.
        write(*block, [self = shared_from_this(), block] {
            if (!self->closed)
                self->flood(block);
        });
    }

    // Writes one piece, waits 20 ms, then moves to the next, until all pieces have been sent or
    // the connection is closed.
    void writePieces(std::shared_ptr<std::vector<std::string>> pieces, std::size_t next)
    {
        if (next == pieces->size())
            return;
        write((*pieces)[next], [self = shared_from_this(), pieces, next] {
            self->pause.expires_after(std::chrono::milliseconds(20));
            self->pause.async_wait([self, pieces, next](const error_code& error) {
                if (!error && !self->closed)
                    self->writePieces(pieces, next + 1);
            });
        });
    }

    // Writes are queued, so that an interim "100 Continue" and a reply never overlap on the stream.
    void write(std::string bytes, std::function<void()> then)
    {
        outbox.push_back({std::move(bytes), std::move(then)});
        // Only the first queued item starts a write; the completion handler starts the rest in
        // order.
        if (outbox.size() == 1)
            writeFront();
    }

    void writeFront()
    {
        // The buffer refers to the front item's bytes; std::list keeps that item in place while
        // more are appended.
        asio::async_write(stream, asio::buffer(outbox.front().bytes),
                          [self = shared_from_this()](const error_code& error, std::size_t) {
                              if (error || self->closed) {
                                  self->close();
                                  // What waits to go out holds the connection: let it go.
                                  self->outbox.clear();
                                  return;
                              }
                              // The callback is moved out before the pop. The next queued write
                              // starts before `then` runs, so anything `then` queues goes behind
                              // it.
                              const std::function<void()> then = std::move(self->outbox.front().then);
                              self->outbox.pop_front();
                              if (!self->outbox.empty())
                                  self->writeFront();
                              then();
                          });
    }

    // Sends close_notify and closes at once: the client never answers with its own close_notify, so the
    // shutdown is told that it already came instead of waiting for it.
    void closeTls()
    {
        if (closed)
            return;
        SSL_set_shutdown(stream.native_handle(), SSL_RECEIVED_SHUTDOWN);
        // The connection is closed whatever the shutdown result.
        stream.async_shutdown([self = shared_from_this()](const error_code&) { self->close(); });
    }

    struct Outgoing {
        std::string bytes;
        std::function<void()> then;
    };

    ssl::stream<tcp::socket> stream;
    asio::steady_timer pause;
    Ledger& ledger;
    // Larger than a TLS record's plaintext, so that each read returns exactly one record.
    std::array<char, 16384 + 1024> buffer;
    // Set on the first data of the connection.
    std::optional<std::size_t> index;
    std::list<Outgoing> outbox;
    bool closed = false;
};

} // namespace

class Server::Impl {
public:
    // Sets up TLS and binds the acceptor. It throws runtime_error if TLS cannot be capped at 1.2,
    // and invalid_argument for a non-loopback address. It then starts accepting and only then
    // starts the thread.
    explicit Impl(const Options& options) : ledger(options.onRequest)
    {
        tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
        if (options.tls12Only && SSL_CTX_set_max_proto_version(tls.native_handle(), TLS1_2_VERSION) != 1)
            throw std::runtime_error("the TLS library cannot be held to TLS 1.2");
        tls.use_certificate_chain_file(options.certificateFile);
        tls.use_private_key_file(options.privateKeyFile, ssl::context::pem);

        const asio::ip::address address = asio::ip::make_address(options.address);
        const bool loopback = address.is_loopback()
                              || (address.is_v6() && address.to_v6().is_v4_mapped()
                                  && asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback());
        if (!loopback)
            throw std::invalid_argument("the stand-in listens only on a loopback address, not on " + options.address);
        const tcp::endpoint endpoint(address, options.port);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
        // Read back from the socket, so port 0 in the options yields the port the system chose.
        port = acceptor.local_endpoint().port();

        // Queued before the thread starts, so io.run has work and does not return at once.
        accept();
        thread = std::thread([this] { io.run(); });
    }

    ~Impl()
    {
        // Posted to the server thread, because the connections and `live` are touched only there.
        // Once the acceptor and every connection are closed, their handlers finish, io.run runs
        // out of work and the join returns.
        asio::post(io, [this] {
            error_code ignored;
            acceptor.close(ignored);
            for (const auto& weak : live)
                if (const auto connection = weak.lock())
                    connection->close();
        });
        thread.join();
    }

    // Each call prepares a new Connection. An accept error, as when the acceptor is closed, ends
    // the accept loop.
    void accept()
    {
        auto connection = std::make_shared<Connection>(io, tls, ledger);
        acceptor.async_accept(connection->socket(), [this, connection](const error_code& error) {
            if (error)
                return;
            ledger.countConnection();
            // Replies go out at once, not after the client's delayed acknowledgement.
            error_code ignored;
            connection->socket().set_option(tcp::no_delay(true), ignored);
            // Expired entries are pruned on each accept, so the list tracks only live connections.
            // Weak pointers keep the list from holding connections alive.
            live.remove_if([](const std::weak_ptr<Connection>& weak) { return weak.expired(); });
            live.push_back(connection);
            connection->start();
            accept();
        });
    }

    Ledger ledger;
    asio::io_context io;
    ssl::context tls{ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::list<std::weak_ptr<Connection>> live; // server thread only
    unsigned short port = 0;
    std::thread thread;
};

Server::Server(const Options& options) : impl(std::make_unique<Impl>(options)) {}

Server::~Server() = default;

unsigned short Server::port() const { return impl->port; }

void Server::setReplies(std::vector<Reply> perRequest, Reply afterwards)
{
    impl->ledger.setReplies(std::move(perRequest), afterwards);
}

std::vector<ReceivedRequest> Server::requests() const { return impl->ledger.requests(); }

// Waits for complete requests only; unfinished ones reported at close do not count.
bool Server::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const
{
    return impl->ledger.waitForComplete(count, timeout);
}

std::size_t Server::connectionCount() const { return impl->ledger.connectionCount(); }

// Waits until `count` connections have run Connection::close, or until the timeout passes.
bool Server::waitForClosedConnections(std::size_t count, std::chrono::milliseconds timeout) const
{
    return impl->ledger.waitForClosed(count, timeout);
}

std::string interimReplies()
{
    // A 100 reply followed by a 103 reply that carries a Link header, each ending with its empty
    // line.
    return statusLine(100) + "\r\n" + statusLine(103) + "Link: </style.css>; rel=preload\r\n\r\n";
}

// A 200 reply has an empty body, a 1xx reply has no headers, and every other status carries its
// reason phrase as a plain-text body. For example, 403 gives the body "Forbidden\n" with
// Content-Length 10.
std::string statusReply(int status)
{
    if (status == 200)
        return statusLine(status) + "Content-Length: 0\r\n\r\n";
    if (status < 200)
        return statusLine(status) + "\r\n";
    const std::string body = std::string(reasonPhrase(status)) + "\n";
    return statusLine(status) + "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size())
           + "\r\n\r\n" + body;
}

} // namespace StandIn
