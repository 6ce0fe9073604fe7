#include "OpsFileUpload.h"

#include "HelperConfig.h"
#include "Logging/Log.h"
#include "LongPath/LongPath.h"
#include "Platform/Files.h"
#include "Platform/Platform.h"
#include "Platform/SocketOptions.h"
#include "TlsClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/placeholders.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/bind/bind.hpp>

#include <algorithm>

namespace Tellan {

namespace {

// Holds partial segments back while the request is written a piece at a time,
// so that its many small TLS records travel in full segments; a system
// without the option sends them as they come.
void setCork(boost::asio::ip::tcp::socket& socket, bool on)
{
    Platform::Installed<Platform::SocketOptions>::get().setCork(socket.native_handle(), on);
}

// By whatever length of path; a file that is gone counts as empty.
qint64 sizeOnDisk(const QString& path)
{
    const Platform::FileStamp status =
        Platform::Installed<Platform::Files>::get().statusOf(LongPath::fromText(path), Platform::Files::Links::Follow);
    return status.valid ? qint64(status.size) : 0;
}

// The event loop of the thread that makes uploads, one after the other: made
// once, not for each upload.
boost::asio::io_context& threadsEventLoop()
{
    thread_local boost::asio::io_context loop(1);
    return loop;
}

} // namespace

const std::chrono::milliseconds OpsFileUpload::defaultConnectBound = std::chrono::seconds(30);
const std::chrono::milliseconds OpsFileUpload::defaultProgressBound = std::chrono::seconds(60);
const std::chrono::milliseconds OpsFileUpload::defaultReplyBound = std::chrono::seconds(60);
// 128 kbit/s: a 10 MiB log may take 60 s plus 11 minutes.
const std::uint64_t OpsFileUpload::defaultRequestFloorRate = 16 * 1024;
// The service's replies are a status line, a few headers and a short text.
const std::size_t OpsFileUpload::defaultReplyByteCap = 256 * 1024;
const std::size_t OpsFileUpload::defaultPieceSize = 4096;

OpsFileUpload::Endpoint::Endpoint()
    : host(Config::uploadHost), service(Config::uploadPort), extraCaFile(Config::uploadExtraCaFile),
      connectBound(defaultConnectBound), progressBound(defaultProgressBound), replyBound(defaultReplyBound),
      requestFloorRate(defaultRequestFloorRate), replyByteCap(defaultReplyByteCap), pieceSize(defaultPieceSize)
{
}

OpsFileUpload::OpsFileUpload(const boost::shared_ptr<OpsFileInfo>& info, const std::string& deviceId,
                             ThreadBoundCallback callback)
    : OpsFileUpload(info, deviceId, std::move(callback), Endpoint())
{
}

OpsFileUpload::OpsFileUpload(const boost::shared_ptr<OpsFileInfo>& info, const std::string& deviceId,
                             ThreadBoundCallback callback, const Endpoint& endpoint)
    : ioService(threadsEventLoop()), callback(std::move(callback)),
      deadline(ioService, endpoint.progressBound, [this] { timeOut(); }), body(endpoint.pieceSize), file(info->path),
      httpStatus(0), parser(new http_parser), info(info), dsn(deviceId), completed(false), endpoint(endpoint),
      reported(false), timedOut(false), replying(false), replyBytes(0)
{
    http_parser_settings_init(&parserSettings);
    parserSettings.on_message_complete = &OpsFileUpload::onMessageComplete;
    http_parser_init(parser, HTTP_RESPONSE);
    parser->data = this;

    // The TLS library may fail to make the context: the upload then cannot
    // start, and Start says so, instead of an exception ending the process.
    std::string error;
    boost::asio::ssl::context* context = TlsClient::sharedContext(endpoint.extraCaFile, error);
    if (!context) {
        tlsError = QString::fromStdString(error);
        return;
    }
    socket.reset(new TlsStream(ioService, *context));
    if (!TlsClient::expectHost(socket->native_handle(), endpoint.host, error)) {
        tlsError = QString::fromStdString(error);
        socket.reset();
        return;
    }
}

OpsFileUpload::~OpsFileUpload()
{
    TLOG(INFO, "OpsFileUpload");
    delete parser;
    // The members then close the file if it is still open, and the TCP
    // connection, with no TLS close, if Start has not already.
}

bool OpsFileUpload::Start()
{
    const qint64 size = sizeOnDisk(info->path);
    if (size < 1) {
        TLOG_EVENT(ERROR, "OpsFileUpload", "logFileEmpty", {"path", info->path});
        return false;
    }

    preamble = createBodyPreamble(size);
    body.announce(size);
    request = createOpsRequest(info, dsn, preamble, size);
    TLOG(DEBUG, "OpsFileUpload") << "Starting file upload: URL: " << QString::fromStdString(request.url);

    if (!StartUpload())
        return false;

    // The last upload of this thread left it out of work.
    ioService.restart();
    ioService.run();
    // The result is known: the connection and its TLS state go now, not when
    // the uploader makes its next upload.
    socket.reset();
    return true;
}

bool OpsFileUpload::StartUpload()
{
    if (!socket) {
        TLOG_EVENT(ERROR, "OpsFileUpload", "cannotCreateTlsContext", {"error", tlsError});
        return false;
    }
    // Never through a symbolic link, also one put at the name after the
    // file was listed.
    Platform::Files& files = Platform::Installed<Platform::Files>::get();
    const int handle = files.openForReading(LongPath::fromText(info->path));
    if (handle < 0 || !file.open(handle, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        files.close(handle);
        TLOG_EVENT(ERROR, "OpsFileUpload", "cannotOpenLogFile", {"path", info->path});
        return false;
    }
    file.seek(0);
    // A connection of its own, without a whole handshake when the server
    // gave the last one a session; taken only now that it will connect.
    TlsClient::resumeSession(socket->native_handle(), endpoint.host + ":" + endpoint.service);

    deadline.begin(endpoint.connectBound, false);
    if (!endpoint.addresses.empty()) {
        addresses = endpoint.addresses;
        connect();
        return true;
    }
    boost::asio::post(ioService, [this] { lookUp(); });
    return true;
}

void OpsFileUpload::lookUp()
{
    // The system looks the host up apart from this thread, which waits for
    // it no longer than the connect bound allows; nothing else of this
    // exchange is pending meanwhile.
    const auto left = std::max(Clock::duration::zero(), deadline.phaseEnd() - Clock::now());
    Addresses found;
    const boost::system::error_code error = HostAddresses::lookUp(
        endpoint.host, endpoint.service, std::chrono::ceil<std::chrono::milliseconds>(left), found);
    if (error == boost::asio::error::timed_out)
        timedOut = true;
    handleResolve(error, found);
}

void OpsFileUpload::handleResolve(const boost::system::error_code& error, const Addresses& endpoints)
{
    if (reported)
        return;
    if (error) {
        TLOG_EVENT(ERROR, "OpsFileUpload", "cannotResolveUrl", {"error", errorText(error)});
        report(-1);
        return;
    }
    addresses = endpoints;
    connect();
}

void OpsFileUpload::connect()
{
    // Tries each address in turn, closing the socket before each attempt.
    boost::asio::async_connect(socket->lowest_layer(), addresses.cbegin(), addresses.cend(),
                               boost::bind(&OpsFileUpload::handleConnect, this, boost::asio::placeholders::error,
                                           boost::asio::placeholders::iterator));
}

void OpsFileUpload::handleConnect(const boost::system::error_code& error, Addresses::const_iterator)
{
    if (error) {
        forgetAddresses();
        TLOG_EVENT(ERROR, "OpsFileUpload", "cannotAcceptServer", {"error", errorText(error)});
        report(-1);
        return;
    }
    // Without it the small writes (the head, the last piece) wait for the
    // peer's delayed acknowledgement.
    Platform::Installed<Platform::SocketOptions>::get().setNoDelay(socket->lowest_layer().native_handle(), true);
    socket->async_handshake(boost::asio::ssl::stream_base::client,
                            boost::bind(&OpsFileUpload::handleHandshake, this, boost::asio::placeholders::error));
}

void OpsFileUpload::handleHandshake(const boost::system::error_code& error)
{
    if (error) {
        forgetAddresses();
        TLOG_EVENT(ERROR, "OpsFileUpload", "cannotHandshakeServer", {"error", errorText(error)});
        report(-1);
        return;
    }
    setCork(socket->next_layer(), true);
    head = request.headString();
    // The whole request, padding and closing space included, at the floor rate.
    const std::uint64_t requestBytes = head.size() + preamble.size() + std::uint64_t(body.announcedSize()) + 1;
    const std::uint64_t rate = std::max<std::uint64_t>(endpoint.requestFloorRate, 1);
    const auto transfer =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(requestBytes) / double(rate)));
    deadline.begin(endpoint.progressBound + transfer, true);
    writeAll(head.data(), head.size(),
             boost::bind(&OpsFileUpload::handleLogHeader, this, boost::asio::placeholders::error));
}

void OpsFileUpload::handleLogHeader(const boost::system::error_code& error)
{
    if (error) {
        TLOG_EVENT(ERROR, "OpsFileUpload", "cannotWriteRequest", {"error", errorText(error)});
        report(-1);
        return;
    }
    writeAll(preamble.data(), preamble.size(),
             boost::bind(&OpsFileUpload::handleWriteFile, this, boost::asio::placeholders::error,
                         boost::asio::placeholders::bytes_transferred));
}

void OpsFileUpload::handleWriteFile(const boost::system::error_code& error, std::size_t)
{
    if (error) {
        TLOG_EVENT(ERROR, "OpsFileUpload", "cannotWriteFile", {"error", errorText(error)});
        report(-1);
        return;
    }

    const qint64 read = body.readPiece(file);
    if (read <= 0) {
        TLOG_EVENT(ERROR, "OpsFileUpload", "cannotProperlyReadLogFile", {"path", info->path});
        report(-1);
        return;
    }
    TLOG(DEBUG, "OpsFileUpload") << "send " << read << " bytes, total:" << file.pos() << " bytes.\n";
    if (!body.lastPiece()) {
        writeAll(body.data(), body.size(),
                 boost::bind(&OpsFileUpload::handleWriteFile, this, boost::asio::placeholders::error,
                             boost::asio::placeholders::bytes_transferred));
        return;
    }

    if (body.grew()) {
        // The request ends where it said it would, and the exchange fails,
        // so that the file stays queued and goes out whole next time.
        TLOG_EVENT(ERROR, "OpsFileUpload", "sentDataContentLengthMisMatch",
                   {"contentLength", quint64(body.announcedSize())}, {"sentAmount", quint64(body.sentSize())},
                   {"fileSize", quint64(sizeOnDisk(info->path))});
    }
    file.close();
    writeAll(body.data(), body.size(),
             boost::bind(&OpsFileUpload::readResponse, this, boost::asio::placeholders::error,
                         boost::asio::placeholders::bytes_transferred));
}

void OpsFileUpload::readResponse(const boost::system::error_code& error, std::size_t)
{
    if (!error && body.owesPadding()) {
        if (body.padded() == 0)
            TLOG_EVENT(ERROR, "OpsFileUpload", "sentDataContentLengthMisMatch",
                       {"contentLength", quint64(body.announcedSize())}, {"sentAmount", quint64(body.sentSize())});
        // The file shrank: spaces make up for it, so that the body still has
        // the length its head announced.
        body.padPiece();
        writeAll(body.data(), body.size(),
                 boost::bind(&OpsFileUpload::readResponse, this, boost::asio::placeholders::error,
                             boost::asio::placeholders::bytes_transferred));
        return;
    }
    if (error) {
        TLOG_EVENT(ERROR, "OpsFileUpload", "cannotFinishFileWrite", {"error", errorText(error)});
        report(-1);
        return;
    }
    // The request is out: the reply's own bound starts, a total one, since
    // a reply dripped a byte at a time makes progress all along.
    if (!replying) {
        replying = true;
        setCork(socket->next_layer(), false);
        deadline.begin(endpoint.replyBound, false);
    }
    socket->async_read_some(boost::asio::buffer(responseBuffer),
                            boost::bind(&OpsFileUpload::handleReadResponse, this, boost::asio::placeholders::error,
                                        boost::asio::placeholders::bytes_transferred));
}

void OpsFileUpload::handleReadResponse(const boost::system::error_code& error, std::size_t bytesTransferred)
{
    // The server ending the TLS stream is no error of its own: what was read
    // before it still counts.
    if (error && error != boost::asio::error::eof) {
        TLOG_EVENT(ERROR, "OpsFileUpload", "cannotReadServerResponse", {"error", errorText(error)});
        report(-1);
        return;
    }
    if (bytesTransferred == 0) {
        TLOG_EVENT(ERROR, "OpsFileUpload", "socketReadError", {"readLength", 0});
        report(-1);
        return;
    }
    replyBytes += bytesTransferred;

    const std::size_t parsed = http_parser_execute(parser, &parserSettings, responseBuffer, bytesTransferred);
    // The read that completed a final reply ends the exchange, with the
    // status of the last one it held. A grown file must stay queued, whatever
    // the server answered: the queue goes by the status, which stays 0.
    if (completed)
        report(body.grew() ? -1 : 0);
    if (parsed < bytesTransferred) {
        report(-1);
        TLOG_EVENT(ERROR, "OpsFileUpload", "httpParsedMismatch", {"httpParsed", int(parsed)},
                   {"httpRead", int(bytesTransferred)});
        return;
    }
    if (completed)
        return;
    // A reply that goes on past any sane size is not read for ever.
    if (replyBytes >= endpoint.replyByteCap) {
        TLOG_EVENT(ERROR, "OpsFileUpload", "cannotReadServerResponse",
                   {"error", errorText(boost::asio::error::message_size)});
        report(-1);
        return;
    }
    readResponse(boost::system::error_code(), bytesTransferred);
}

int OpsFileUpload::onMessageComplete(http_parser* parser)
{
    OpsFileUpload* self = static_cast<OpsFileUpload*>(parser->data);
    // An interim reply ("100 Continue", "103 Early Hints") is followed by the
    // final one. A second final reply in the same read takes the place of the
    // first: the result is reported once the read is parsed.
    if (parser->status_code < 200)
        return 0;
    self->completed = true;
    if (!self->body.grew())
        self->httpStatus = int(parser->status_code);
    return 0;
}

template <typename Handler>
void OpsFileUpload::writeAll(const char* data, std::size_t size, Handler handler)
{
    // Progress is stamped after each piece of a large write and at the end
    // of every write.
    boost::asio::async_write(
        *socket, boost::asio::buffer(data, size),
        [this](const boost::system::error_code& error, std::size_t transferred) -> std::size_t {
            if (!error && transferred > 0)
                deadline.progress();
            return boost::asio::transfer_all()(error, transferred);
        },
        [this, handler](const boost::system::error_code& error, std::size_t transferred) mutable {
            if (!error)
                deadline.progress();
            handler(error, transferred);
        });
}

void OpsFileUpload::forgetAddresses()
{
    // The host may have moved, and its old address be no server's or
    // another's: the next upload looks it up again.
    if (endpoint.addresses.empty())
        HostAddresses::Answers::ofProcess().forget(endpoint.host, endpoint.service);
}

void OpsFileUpload::timeOut()
{
    timedOut = true;
    // The pending step ends with an error, and its handler reports.
    boost::system::error_code ignored;
    socket->lowest_layer().close(ignored);
}

void OpsFileUpload::report(int result)
{
    if (reported)
        return;
    reported = true;
    deadline.stop();
    callback(result);
}

QString OpsFileUpload::errorText(const boost::system::error_code& error) const
{
    return timedOut ? QStringLiteral("timed out") : QString::fromStdString(error.message());
}

} // namespace Tellan
