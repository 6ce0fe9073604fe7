#pragma once

#include "HostAddresses.h"
#include "OpsFileInfo.h"
#include "OpsRequest.h"
#include "PhaseDeadline.h"
#include "RequestBody.h"
#include "ThreadBoundCallback.h"

#include <QFile>
#include <QString>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <http_parser.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Tellan {

// One attempt to send one queued file to the device-event upload service: one
// HTTP/1.1 POST over TLS, one connection, one result.
//
// Start runs the whole exchange on the calling thread (in the helper the File
// Upload thread) and returns when it is over; every completion handler runs
// inside it. An upload whose Start returns true has reported exactly one
// result through its callback, posted to the callback's pool: 0 when a whole
// final reply was parsed (its status is then in httpStatus), -1 when the
// exchange failed or the file grew while it was sent (httpStatus then stays
// 0). Every step is bounded in time, each phase also in total (see Endpoint),
// and the server must prove its identity for the host name the upload
// connects to. The TLS context, and with it the trust store, is the one the
// process shares (TlsClient); the connection is the upload's own, though it
// resumes the TLS session that the server gave the last one.
//
// Not copied; used once: made, Start called once, and destroyed after Start
// has returned, all on the same thread and before that thread ends: the
// upload runs on the event loop of that thread, which goes with the thread.
class OpsFileUpload {
public:
    typedef HostAddresses::Addresses Addresses;

    static const std::chrono::milliseconds defaultConnectBound;
    static const std::chrono::milliseconds defaultProgressBound;
    static const std::chrono::milliseconds defaultReplyBound;
    static const std::uint64_t defaultRequestFloorRate;
    static const std::size_t defaultReplyByteCap;
    static const std::size_t defaultPieceSize;

    // Where an upload connects and how long it waits. The default is the
    // helper's own: the compiled-in upload host and port, the compiled-in extra
    // certificate authorities and the default bounds.
    struct Endpoint {
        Endpoint();

        // Resolved, checked against the server's certificate and, unless it
        // is an IP literal, sent as the TLS server name.
        std::string host;
        // A service name or a port number.
        std::string service;
        // A PEM file of authorities trusted besides the system's; empty: none.
        std::string extraCaFile;
        // Look-up, connect and TLS handshake together.
        std::chrono::milliseconds connectBound;
        // Each write of the request that makes no progress.
        std::chrono::milliseconds progressBound;
        // The reply in all, from the end of the request to its last byte.
        std::chrono::milliseconds replyBound;
        // The request in all may take progressBound plus its size at this
        // rate (bytes per second): a slow link passes, a trickle does not.
        std::uint64_t requestFloorRate;
        // Reply bytes read at most before the reply is given up.
        std::size_t replyByteCap;
        // File bytes read and written at a time, and padding bytes per write;
        // other sizes only to measure what the default costs.
        std::size_t pieceSize;
        // For tests: the addresses to connect to, in this order, instead of
        // looking host up.
        Addresses addresses;
    };

    OpsFileUpload(const boost::shared_ptr<OpsFileInfo>& info, const std::string& deviceId,
                  ThreadBoundCallback callback);
    OpsFileUpload(const boost::shared_ptr<OpsFileInfo>& info, const std::string& deviceId, ThreadBoundCallback callback,
                  const Endpoint& endpoint);
    ~OpsFileUpload();

    OpsFileUpload(const OpsFileUpload&) = delete;
    OpsFileUpload& operator=(const OpsFileUpload&) = delete;

    // True when the exchange ran to its end and its result was reported;
    // false when it could not start (an empty or unreadable file, no TLS
    // context), and then nothing is reported.
    bool Start();

private:
    typedef boost::asio::ssl::stream<boost::asio::ip::tcp::socket> TlsStream;
    typedef PhaseDeadline::Clock Clock;

    static const std::size_t replyPieceSize = 4096;

    bool StartUpload();
    void connect();

    void handleResolve(const boost::system::error_code& error, const Addresses& endpoints);
    void handleConnect(const boost::system::error_code& error, Addresses::const_iterator endpoint);
    void handleHandshake(const boost::system::error_code& error);
    void handleLogHeader(const boost::system::error_code& error);
    void handleWriteFile(const boost::system::error_code& error, std::size_t bytesTransferred);
    void readResponse(const boost::system::error_code& error, std::size_t bytesTransferred);
    void handleReadResponse(const boost::system::error_code& error, std::size_t bytesTransferred);
    static int onMessageComplete(http_parser* parser);

    // Writes all of data; each piece that goes out counts as progress.
    template <typename Handler>
    void writeAll(const char* data, std::size_t size, Handler handler);
    void lookUp();
    // Drops the kept answer of the look-up: its addresses led to no server
    // that proved to be the host.
    void forgetAddresses();
    void timeOut();
    void report(int result);
    QString errorText(const boost::system::error_code& error) const;

    // That of the thread that made the upload; nothing else runs on it while
    // Start does.
    boost::asio::io_service& ioService;
    ThreadBoundCallback callback;
    // Null when the process's TLS context could not be had; Start then fails.
    std::unique_ptr<TlsStream> socket;
    PhaseDeadline deadline;
    char responseBuffer[replyPieceSize];
    RequestBody body;
    QFile file;

public:
    // Read by the uploader once the result has arrived.
    int httpStatus;

private:
    http_parser_settings parserSettings;
    http_parser* parser;

public:
    // Read by the uploader once the result has arrived.
    boost::shared_ptr<OpsFileInfo> info;

private:
    std::string preamble;
    OpsRequest request;
    std::string dsn;
    bool completed;

    Endpoint endpoint;
    Addresses addresses;
    // The head, kept until its write has completed.
    std::string head;
    QString tlsError;
    bool reported;
    bool timedOut;
    bool replying;
    std::size_t replyBytes;
};

} // namespace Tellan
