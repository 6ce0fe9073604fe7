// The upload against the stand-in over loopback, real TLS: the bytes on the
// wire, the replies, the files that cannot be sent or change while they are.

#include "ScriptedAddressLookUp.h"
#include "ScriptedSocketOptions.h"
#include "TcpRelay.h"
#include "UploadFixture.h"

#include "Platform/Platform.h"

#include <QFileInfo>

#include <gmock/gmock.h>

using namespace UploadTests;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using Tellan::OpsFileInfo;

namespace {

std::string headerValue(const std::string& request, const std::string& name)
{
    const std::string key = "\r\n" + name + ": ";
    const std::size_t at = request.find(key);
    if (at == std::string::npos)
        return "<none>";
    const std::size_t from = at + key.size();
    return request.substr(from, request.find("\r\n", from) - from);
}

// The request line is everything before the first CRLF, or the whole request when it has none.
std::string requestLine(const std::string& request) { return request.substr(0, request.find("\r\n")); }

// The bytes after the line feed that ends the head.
std::size_t bytesAfterHead(const std::string& request)
{
    // The last header line ends in CRLF and the preamble starts with a bare line feed, so CRLF
    // followed by LF marks the end of the head. That line feed belongs to the head and is skipped
    // with the other two bytes, and with no such marker the count is 0. In the first test the 597
    // bytes from that line feed on give 596.
    const std::size_t end = request.find("\r\n\n");
    return end == std::string::npos ? 0 : request.size() - (end + 3);
}

} // namespace

using OpsFileUploadWire = UploadTest;

TEST_F(OpsFileUploadWire, LogFileGoesOutAsHeadPreambleFileAndOneSpace)
{
    const QByteArray content(500, 'L');
    const QString path = writeFile("ZorvikMusic-browser-v9.5.2.2478-240102-030405.log", content);

    const Outcome outcome = upload(path);

    ASSERT_TRUE(outcome.started);
    EXPECT_EQ(outcome.result(), 0);
    EXPECT_EQ(outcome.httpStatus, 200);
    const StandIn::ReceivedRequest request = onlyRequest();
    // The request is compared whole: headers in name order, a preamble whose own Content-Length is
    // the file size, the 500 file bytes and one closing space. The HTTP Content-Length of 596 is
    // the 95 preamble bytes after the head's closing line feed, plus 500, plus 1 for the space.
    EXPECT_EQ(request.bytes,
              "POST /DeviceEventProxy/VYKLogServlet?key=ZorvikMusic-browser-v9.5.2.2478-240102-030405.log HTTP/1.1\r\n"
              "Connection: keep-alive\r\n"
              "Content-Length: 596\r\n"
              "Content-Type: Text\r\n"
              "Host: " ZORVIK_UPLOAD_HOST "\r\n"
              "X-Content-Type: PavrelLogFormat-1.0\r\n"
              "X-DSN: "
                  + deviceId
                  + "\r\n"
                    "X-DeviceFirmwareVersion: 9.5.2.2478\r\n"
                    "X-Upload-Tag: ZorvikMusic\r\n"
                    "X-devicetype: R4TKW9XQ2MNB7F\r\n"
                    "\nFiles: messages.0\nMFBS/1.0 1\nContent-Name: Content\nContent-Encoding: text\n"
                    "Content-Length: 500\n\n"
                  + content.toStdString() + " ");
    // The same 596 is measured on the wire rather than worked out, so a head and body split at
    // another byte would show here.
    EXPECT_EQ(bytesAfterHead(request.bytes), 596u);
    EXPECT_TRUE(request.complete);
    // Nothing follows the announced body, so the connection stays framed after it.
    EXPECT_EQ(request.bytesAfterBody, "");
    // A successful upload records no upload-error events.
    EXPECT_THAT(loggedEvents(), ElementsAre());
    // The upload logs its end, with nothing but the function.
    EXPECT_EQ(sink->linesContaining("function Tellan::OpsFileUpload::~OpsFileUpload").size(), 1u);
}

TEST_F(OpsFileUploadWire, CrashDumpKeepsEveryByteAndDiffersOnlyInItsContentType)
{
    const QByteArray content = binaryContent(5000);
    const QString path = writeFile("0b5c7e2a-1f3d-4e5a-9b8c-7d6e5f4a3b2c.dmp", content);

    const Outcome outcome = upload(path, OpsFileInfo::CrashDump);

    EXPECT_EQ(outcome.result(), 0);
    const std::string bytes = onlyRequest().bytes;
    // The key in the target is the dump's file name, passed through unchanged.
    EXPECT_EQ(requestLine(bytes),
              "POST /DeviceEventProxy/VYKLogServlet?key=0b5c7e2a-1f3d-4e5a-9b8c-7d6e5f4a3b2c.dmp HTTP/1.1");
    // Only these two headers tell a crash dump from a log file; the framing checked below is the
    // same.
    EXPECT_EQ(headerValue(bytes, "X-Content-Type"), "BinaryFile");
    EXPECT_EQ(headerValue(bytes, "X-Upload-Tag"), "CRASH");
    EXPECT_EQ(headerValue(bytes, "Content-Length"), std::to_string(bytesAfterHead(bytes)));
    const std::string preamble = "\nFiles: messages.0\nMFBS/1.0 1\nContent-Name: Content\nContent-Encoding: text\n"
                                 "Content-Length: 5000\n\n";
    // Built from the data pointer and size so that any zero byte of the content is kept in the
    // comparison.
    const std::string body = preamble + std::string(content.constData(), std::size_t(content.size())) + " ";
    ASSERT_GE(bytes.size(), body.size());
    // The request must end with exactly the preamble, the 5000 content bytes and the space, so no
    // byte is dropped or altered.
    EXPECT_TRUE(bytes.compare(bytes.size() - body.size(), body.size(), body) == 0);
    // One less than the body string, because its leading line feed closes the head and is not
    // counted as body.
    EXPECT_EQ(headerValue(bytes, "Content-Length"), std::to_string(body.size() - 1));
}

// The request format is tested on its own; one name shows that its target
// and tag are what goes on the wire.
TEST_F(OpsFileUploadWire, FileNameGoesIntoTheTargetPercentEncoded)
{
    // A name with spaces and a two-byte UTF-8 character, to show how each is written into the
    // target.
    const QString path = writeFile(QString::fromUtf8("Zorvik Music-v1 \xc3\xa9.log"), "x");

    EXPECT_EQ(upload(path).result(), 0);

    const std::string bytes = onlyRequest().bytes;
    // Each space becomes %20 and each byte of the UTF-8 character its own %XX escape, while
    // letters, digits, '-' and '.' stay as they are.
    EXPECT_EQ(requestLine(bytes), "POST /DeviceEventProxy/VYKLogServlet?key=Zorvik%20Music-v1%20%C3%A9.log HTTP/1.1");
    // This name carries the tag "unknown", while the first test's name carried a tag of its own.
    EXPECT_EQ(headerValue(bytes, "X-Upload-Tag"), "unknown");
}

// One file size and the TLS record sizes expected for its bytes once the head and the preamble
// have gone out.
struct RecordCase {
    int fileSize;
    std::vector<std::size_t> chunks; // TLS records after the head and the preamble
};

// Lets gtest print a case by its size instead of dumping the struct's bytes.
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.fileSize << " bytes"; }

class OpsFileUploadChunks : public UploadTest, public testing::WithParamInterface<RecordCase> {};

TEST_P(OpsFileUploadChunks, FileGoesOutInPiecesOf4096BytesAndTheLastCarriesTheSpace)
{
    const RecordCase& c = GetParam();
    const QString path = writeFile("ZorvikMusic-v1-240102-030405.log", QByteArray(c.fileSize, 'c'));

    EXPECT_EQ(upload(path).result(), 0);

    const StandIn::ReceivedRequest request = onlyRequest();
    // The first two records are the head and the preamble; every other record carries file bytes.
    ASSERT_EQ(request.tlsRecordSizes.size(), 2 + c.chunks.size());
    // The head record stops after the CRLF of the last header; the line feed that closes the head
    // goes out with the preamble record.
    const std::size_t headSize = request.bytes.find("\r\n\n") + 2;
    EXPECT_EQ(request.tlsRecordSizes[0], headSize);
    // The preamble record is 93 bytes plus the digits of the file size: for 500 bytes that is 93 +
    // 3 = 96, the first test's whole preamble including its leading line feed.
    EXPECT_EQ(request.tlsRecordSizes[1], 93 + std::to_string(c.fileSize).size());
    EXPECT_THAT(std::vector<std::size_t>(request.tlsRecordSizes.begin() + 2, request.tlsRecordSizes.end()),
                ElementsAreArray(c.chunks));
}

// Pieces hold 4096 file bytes and the closing space rides in the last record: 1 byte goes out as
// 2, 4095 as 4096, 4096 as 4097 rather than a full piece and a lone space, 4097 as 4096 then 2,
// and 8193 as two full pieces then 2.
INSTANTIATE_TEST_SUITE_P(Sizes, OpsFileUploadChunks,
                         testing::Values(RecordCase{1, {2}}, RecordCase{4095, {4096}}, RecordCase{4096, {4097}},
                                         RecordCase{4097, {4096, 2}}, RecordCase{8193, {4096, 4096, 2}}),
                         [](const testing::TestParamInfo<RecordCase>& info) {
                             // Names read as Bytes1, Bytes4095 and so on, so a failing size is
                             // plain from the test name.
                             return "Bytes" + std::to_string(info.param.fileSize);
                         });

// A scripted server reply, the result and HTTP status the upload should report for it, and the
// upload-error events it should log.
struct ReplyCase {
    const char* name;
    StandIn::Reply reply;
    int result;
    int httpStatus;
    std::vector<std::string> events;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class OpsFileUploadReplies : public UploadTest, public testing::WithParamInterface<ReplyCase> {};

TEST_P(OpsFileUploadReplies, OnlyACompleteReplyGivesResultZeroAndItsStatus)
{
    const ReplyCase& c = GetParam();
    // The server answers this test's one request with the case's reply.
    server->setReplies({c.reply});
    // 6000 bytes make the file go out in two pieces, so the reply comes only after a body of
    // several records.
    const QString path = writeFile("ZorvikMusic-v1-240102-030405.log", QByteArray(6000, 'r'));

    const Outcome outcome = upload(path);

    EXPECT_TRUE(outcome.started);
    // Exactly one result, whatever the reply: the callback is neither skipped nor called twice.
    EXPECT_THAT(outcome.results, ElementsAre(c.result));
    EXPECT_TRUE(outcome.calledOnPool);
    EXPECT_FALSE(outcome.calledOnCaller);
    // A 403 or a 500 still gives result 0; only the status tells them from a 200.
    EXPECT_EQ(outcome.httpStatus, c.httpStatus);
    EXPECT_THAT(loggedEvents(), ElementsAreArray(uploadErrors(c.events)));
    // Every case sees the whole request arrive, so each failure here lies in reading the reply
    // alone.
    EXPECT_TRUE(onlyRequest().complete);
}

using StandIn::Behaviour;
// Results are -1 only where no final reply completes: a closed TLS session, a dropped connection,
// a close-framed reply or bytes that are not HTTP. Each of those leaves the status at 0.
INSTANTIATE_TEST_SUITE_P(
    Replies, OpsFileUploadReplies,
    testing::Values(ReplyCase{"Accepted", {Behaviour::Status, 200}, 0, 200, {}},
                    ReplyCase{"Refused", {Behaviour::Status, 403}, 0, 403, {}},
                    ReplyCase{"ServerError", {Behaviour::Status, 500}, 0, 500, {}},
                    ReplyCase{"SplitOverReads", {Behaviour::SplitReply, 200}, 0, 200, {}},
                    ReplyCase{"SplitRefusal", {Behaviour::SplitReply, 403}, 0, 403, {}},
                    // Bytes after a complete reply are logged; the one result stays 0.
                    ReplyCase{"TrailingBytes", {Behaviour::TrailingBytes, 200}, 0, 200, {"httpParsedMismatch"}},
                    ReplyCase{"TlsCloseBeforeReply", {Behaviour::TlsCloseBeforeReply, 200}, -1, 0, {"socketReadError"}},
                    ReplyCase{
                        "DropWithoutClose", {Behaviour::DropWithoutClose, 200}, -1, 0, {"cannotReadServerResponse"}},
                    // A reply framed only by the end of the connection never completes.
                    ReplyCase{"CloseFramed", {Behaviour::CloseFramed, 200}, -1, 0, {"socketReadError"}},
                    // "100 Continue" and "103 Early Hints" come before the reply that counts.
                    ReplyCase{"InterimThenAccepted", {Behaviour::Interim, 200}, 0, 200, {}},
                    ReplyCase{"InterimThenRefused", {Behaviour::Interim, 403}, 0, 403, {}},
                    // Two final replies in one read: the last one counts, and a
                    // 500 keeps the file queued.
                    ReplyCase{"AcceptedThenServerErrorInOneRead", {Behaviour::TwoReplies, 200, 500}, 0, 500, {}},
                    ReplyCase{"ServerErrorThenAcceptedInOneRead", {Behaviour::TwoReplies, 500, 200}, 0, 200, {}},
                    ReplyCase{"ContinueThenAcceptedInOneRead", {Behaviour::TwoReplies, 100, 200}, 0, 200, {}},
                    // The exchange ends with the read that completed a final reply.
                    ReplyCase{"ServerErrorInALaterRead", {Behaviour::SecondReplyLater, 200, 500}, 0, 200, {}},
                    ReplyCase{"NotHttp", {Behaviour::NotHttp, 200}, -1, 0, {"httpParsedMismatch"}}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

TEST_F(OpsFileUploadWire, TrailingBytesAreLoggedWithWhatTheParserTookAndWhatWasRead)
{
    server->setReplies({{Behaviour::TrailingBytes, 200}});
    upload(writeFile("a.log", "x"));

    // The plain 200 reply, used to know how many bytes the parser should take.
    const std::string reply = StandIn::statusReply(200);
    const std::string line = lineOf("httpParsedMismatch");
    // The logged parse count is the length of that reply alone.
    EXPECT_THAT(line, HasSubstr("httpParsed = " + std::to_string(reply.size())));
    // The logged read count is 34 bytes more: the bytes the server appends after its reply in this
    // behaviour.
    EXPECT_THAT(line, HasSubstr("httpRead = " + std::to_string(reply.size() + 34)));
}

// A file the upload must refuse before it connects, and the event its refusal logs.
struct UnsendableCase {
    const char* name;
    const char* event;
};

void PrintTo(const UnsendableCase& c, std::ostream* os) { *os << c.name; }

class OpsFileUploadUnsendable : public UploadTest, public testing::WithParamInterface<UnsendableCase> {};

// A file that cannot be sent makes no connection and reports nothing.
TEST_P(OpsFileUploadUnsendable, StartFailsWithItsRecordAndNoConnection)
{
    const UnsendableCase& c = GetParam();
    // For "Missing" the path is left as it is, so no file exists there.
    QString path = folder.filePath("ZorvikMusic-v1-240102-030405.log");
    if (std::string(c.name) == "Empty")
        path = writeFile("ZorvikMusic-v1-240102-030405.log", QByteArray());
    else if (std::string(c.name) == "Folder") {
        // A folder under the file's name: it exists on disk but cannot be opened for reading.
        ASSERT_TRUE(QDir(folder.path()).mkdir("ZorvikMusic-v1-240102-030405.log"));
    }

    const Outcome outcome = upload(path);

    // Start reports failure and no result is delivered, so no callback runs for this file.
    EXPECT_FALSE(outcome.started);
    EXPECT_THAT(outcome.results, ElementsAre());
    EXPECT_THAT(loggedEvents(), ElementsAre(uploadError(c.event)));
    // The logged line carries the full path that was refused.
    EXPECT_THAT(lineOf(c.event), HasSubstr("path = " + path.toStdString()));
    // Refusal comes before any connection to the server.
    EXPECT_EQ(server->connectionCount(), 0u);
}

// A missing file logs the same event as an empty one.
INSTANTIATE_TEST_SUITE_P(Files, OpsFileUploadUnsendable,
                         testing::Values(UnsendableCase{"Empty", "logFileEmpty"},
                                         UnsendableCase{"Missing", "logFileEmpty"},
                                         // A folder has a size but cannot be read as a file.
                                         UnsendableCase{"Folder", "cannotOpenLogFile"}),
                         [](const testing::TestParamInfo<UnsendableCase>& info) {
                             return std::string(info.param.name);
                         });

// A file's size when written, and the bytes it loses or gains after the upload has measured it.
struct ChangeCase {
    int size;
    int change; // bytes taken off (negative) or added while the upload connects
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.size << " bytes, " << c.change << " changed"; }

class OpsFileUploadChangingFile : public UploadTest, public testing::WithParamInterface<ChangeCase> {
protected:
    // The file changes once the upload has measured it and built its request:
    // when its connection arrives, before the handshake can finish.
    Outcome uploadChanging(const QString& path, int change)
    {
        // The relay forwards to the server, and the upload is pointed at the relay's port instead.
        TestSupport::TcpRelay::Options options;
        options.targetPort = server->port();
        // Runs as the relay accepts the connection, with path and change captured by value.
        options.onAccept = [path, change] {
            QFile file(path);
            if (change < 0) {
                // Truncates by the change, which is negative here: 10000 with -1500 leaves 8500
                // bytes.
                file.resize(file.size() + change);
            } else {
                // Opened for append, so the original bytes stay as they are and only the tail
                // grows.
                file.open(QIODevice::Append);
                file.write(QByteArray(change, '+'));
            }
        };
        // The relay lives until runUpload returns, so it carries the whole exchange.
        TestSupport::TcpRelay relay(options);
        return runUpload(path, OpsFileInfo::LogFile, endpoint(relay.port()));
    }
};

TEST_P(OpsFileUploadChangingFile, ShrunkFileIsPaddedWithSpacesToTheAnnouncedLength)
{
    const ChangeCase& c = GetParam();
    const QByteArray content = binaryContent(c.size);
    const QString path = writeFile("ZorvikMusic-v1-240102-030405.log", content);

    // The change is passed negated, so the same case values shrink the file here and grow it in
    // the next test.
    const Outcome outcome = uploadChanging(path, -c.change);

    EXPECT_THAT(outcome.results, ElementsAre(0));
    EXPECT_EQ(outcome.httpStatus, 200);
    const StandIn::ReceivedRequest request = onlyRequest();
    // For 10000 by 1500: the first 8500 bytes, the closing space, then 1500 spaces, keeping the
    // body at the length the head announced.
    const std::string body = content.left(c.size - c.change).toStdString() + " " + std::string(c.change, ' ');
    ASSERT_GE(request.bytes.size(), body.size());
    // The padded body ends the request; no other byte follows.
    EXPECT_TRUE(request.bytes.compare(request.bytes.size() - body.size(), body.size(), body) == 0);
    EXPECT_EQ(request.bytesAfterBody, "");
    // The shortfall is logged, but the exchange still completes with result 0 and status 200.
    EXPECT_THAT(loggedEvents(), ElementsAre(uploadError("sentDataContentLengthMisMatch")));
    EXPECT_THAT(lineOf("sentDataContentLengthMisMatch"),
                HasSubstr("contentLength = " + std::to_string(c.size) + " , "));
    EXPECT_THAT(lineOf("sentDataContentLengthMisMatch"),
                HasSubstr("sentAmount = " + std::to_string(c.size - c.change) + " "));
}

// A grown file's new tail never leaks past the announced body: the request
// stays well-framed and the exchange fails, so the file is sent whole on the
// next attempt.
TEST_P(OpsFileUploadChangingFile, GrownFileSendsOnlyTheAnnouncedBytesAndFails)
{
    const ChangeCase& c = GetParam();
    const QByteArray content = binaryContent(c.size);
    const QString path = writeFile("ZorvikMusic-v1-240102-030405.log", content);

    // The change is positive here: the file gains bytes after it was measured.
    const Outcome outcome = uploadChanging(path, c.change);

    // The queue keeps a file unless the status says otherwise: it stays 0.
    EXPECT_THAT(outcome.results, ElementsAre(-1));
    // No status is kept from this exchange.
    EXPECT_EQ(outcome.httpStatus, 0);
    const StandIn::ReceivedRequest request = onlyRequest();
    // The server still received a complete request of the announced length.
    EXPECT_TRUE(request.complete);
    // Only the bytes that existed when the file was measured, then the space; the appended tail is
    // absent.
    const std::string body = content.toStdString() + " ";
    ASSERT_GE(request.bytes.size(), body.size());
    EXPECT_TRUE(request.bytes.compare(request.bytes.size() - body.size(), body.size(), body) == 0);
    EXPECT_EQ(request.bytesAfterBody, "");
    EXPECT_THAT(loggedEvents(), ElementsAre(uploadError("sentDataContentLengthMisMatch")));
    EXPECT_THAT(lineOf("sentDataContentLengthMisMatch"),
                HasSubstr("fileSize = " + std::to_string(c.size + c.change) + " "));
    // The upload leaves the grown file on disk at its new size.
    EXPECT_EQ(QFileInfo(path).size(), c.size + c.change);
}

INSTANTIATE_TEST_SUITE_P(Sizes, OpsFileUploadChangingFile,
                         // Within the last piece, at a piece boundary, and by
                         // more than a TLS record can carry.
                         testing::Values(ChangeCase{10000, 1500}, ChangeCase{8192, 4096}, ChangeCase{4096, 10},
                                         ChangeCase{40000, 20000}),
                         [](const testing::TestParamInfo<ChangeCase>& info) {
                             // Names such as Bytes10000By1500 carry both numbers.
                             return "Bytes" + std::to_string(info.param.size) + "By"
                                    + std::to_string(info.param.change);
                         });

// One way an exchange fails: the file size, an optional long device id, an optional shrink and
// reset point for the relay, the server's reply and the events expected.
struct FailureCase {
    const char* name;
    int fileSize;
    std::size_t deviceIdSize; // 0: the usual device id
    int shrinkTo; // when the connection arrives; -1: no change
    std::size_t cutAfter; // client bytes after which the connection is reset; 0: never
    StandIn::Reply reply;
    std::vector<std::string> events;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class OpsFileUploadFailures : public UploadTest, public testing::WithParamInterface<FailureCase> {};

// The queue waits for the result: every way an exchange fails reports it, once,
// on the callback's pool.
TEST_P(OpsFileUploadFailures, ReportMinusOneExactlyOnceOnTheCallbacksPool)
{
    const FailureCase& c = GetParam();
    server->setReplies({c.reply});
    const QString path = writeFile("ZorvikMusic-v1-240102-030405.log", QByteArray(c.fileSize, 'f'));
    TestSupport::TcpRelay::Options options;
    options.targetPort = server->port();
    // The relay shrinks the file to shrinkTo bytes as the connection is accepted.
    if (c.shrinkTo >= 0)
        options.onAccept = [path, c] { QFile::resize(path, c.shrinkTo); };
    // The relay resets the connection once this many bytes from the upload have passed through it.
    if (c.cutAfter)
        options.cutAfterClientBytes = c.cutAfter;
    TestSupport::TcpRelay relay(options);

    // Shared with the recording callback, so the callback can still write to it after the upload
    // is destroyed.
    auto log = std::make_shared<CallbackLog>();
    // -2 is neither a status nor the expected 0, so the check below shows the upload set it.
    int httpStatus = -2;
    {
        // A long device id puts the head alone at over 16 MiB for the head-write case.
        const std::string device = c.deviceIdSize ? "ZRVK01" + std::string(c.deviceIdSize, 'd') : deviceId;
        Tellan::OpsFileUpload upload(boost::make_shared<OpsFileInfo>(path, 0), device, recordingCallback(log),
                                     endpoint(relay.port()));
        // Start returns once the exchange has ended, so httpStatus is already final here; the
        // scope then destroys the upload before the pool is drained.
        EXPECT_TRUE(upload.Start());
        httpStatus = upload.httpStatus;
    }
    // Runs the posted callback so that the log below holds its result.
    drainPool();

    // The callback may have written from another thread, so the log is read under its lock.
    std::lock_guard<std::mutex> lock(log->mutex);
    EXPECT_THAT(log->results, ElementsAre(-1));
    EXPECT_TRUE(log->onPool);
    EXPECT_FALSE(log->onCaller);
    EXPECT_EQ(httpStatus, 0);
    EXPECT_THAT(loggedEvents(), ElementsAreArray(uploadErrors(c.events)));
}

// 32 MiB is far beyond what the socket buffers hold, so a reset after 1 MiB falls while the file
// or the padding is still being written.
const int bigFile = 32 * 1024 * 1024;
const std::size_t oneMiB = 1024 * 1024;

INSTANTIATE_TEST_SUITE_P(
    Paths, OpsFileUploadFailures,
    testing::Values(
        FailureCase{"ParserRejectsTheReply", 100, 0, -1, 0, {Behaviour::NotHttp, 200}, {"httpParsedMismatch"}},
        // Emptied after it was measured, while the connection is made: the
        // request announces its size, and the first read finds no bytes. (An
        // emptying while pieces are read could also fall inside a read, which
        // then ends short and takes the shrunk-file path instead.)
        FailureCase{"FileEmptiedBeforeItsFirstRead", bigFile, 0, 0, 0, {}, {"cannotProperlyReadLogFile"}},
        // A head far larger than the socket buffers is still being written when the connection is reset.
        FailureCase{"HeadWriteFails", 100, 16 * oneMiB, -1, 64 * 1024, {}, {"cannotWriteRequest"}},
        FailureCase{"FileWriteFails", bigFile, 0, -1, oneMiB, {}, {"cannotWriteFile"}},
        // Shrunk to one byte: the closing space, then spaces up to the announced length.
        FailureCase{"PaddingWriteFails",
                    bigFile,
                    0,
                    1,
                    oneMiB,
                    {},
                    {"sentDataContentLengthMisMatch", "cannotFinishFileWrite"}}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(OpsFileUploadWire, LineEndsInAStoredDeviceIdNeverStartAHeaderLine)
{
    // A device id with a CRLF, a header line and a final LF, as a stored value might hold.
    const std::string stored = "ZRVK01" + std::string(40, 'b') + "\r\nX-Injected: yes\n";
    const auto log = std::make_shared<CallbackLog>();
    {
        Tellan::OpsFileUpload upload(boost::make_shared<OpsFileInfo>(writeFile("a.log", "x"), 0), stored,
                                     recordingCallback(log), endpoint());
        ASSERT_TRUE(upload.Start());
        EXPECT_EQ(upload.httpStatus, 200);
    }
    drainPool();

    const std::string bytes = onlyRequest().bytes;
    // Each CR and LF becomes a space: the CRLF gives two spaces and the final LF one, so the value
    // stays on its header line.
    EXPECT_EQ(headerValue(bytes, "X-DSN"), "ZRVK01" + std::string(40, 'b') + "  X-Injected: yes ");
    // No line in the request starts with the injected name.
    EXPECT_EQ(bytes.find("\nX-Injected"), std::string::npos);
    // The body is still framed to its announced length despite the odd id.
    EXPECT_EQ(headerValue(bytes, "Content-Length"), std::to_string(bytesAfterHead(bytes)));
}

using OpsFileUploadConnection = UploadTest;

// Small writes go out at once, and the request's many small TLS records are
// held back into full segments until the request is out, then sent.
TEST_F(OpsFileUploadConnection, RequestIsCorkedOnItsConnectionUntilItIsOut)
{
    // Records each socket option the upload sets, with the socket it was set on.
    TestSupport::ScriptedSocketOptions options;
    Outcome outcome;
    {
        // Installed only for this block, so other uploads use the usual socket options.
        Tellan::Platform::ScopedInstall<Tellan::Platform::SocketOptions> install(&options);
        outcome = upload(writeFile("a.log", QByteArray(10000, 'k')));
    }

    EXPECT_THAT(outcome.results, ElementsAre(0));
    const auto calls = options.calls();
    std::vector<std::string> names;
    for (const auto& call : calls)
        names.push_back(call.option);
    // noDelay is set first, then cork wraps the whole request and is lifted once it is written, in
    // that order.
    EXPECT_THAT(names, ElementsAre("noDelay on", "cork on", "cork off"));
    for (const auto& call : calls)
        EXPECT_EQ(call.socket, calls.front().socket);
    // A real descriptor was used, not -1.
    EXPECT_GE(calls.front().socket, 0);
}

TEST_F(OpsFileUploadConnection, SecondAddressIsTriedWhenTheFirstRefuses)
{
    const unsigned short port = server->port();
    Tellan::OpsFileUpload::Endpoint both = endpoint();
    // The first address is a closed port, so its connect is refused; the second is the server.
    both.addresses = {{boost::asio::ip::make_address("127.0.0.1"), closedPort()},
                      {boost::asio::ip::make_address("127.0.0.1"), port}};

    const Outcome outcome = runUpload(writeFile("a.log", "x"), OpsFileInfo::LogFile, both);

    EXPECT_THAT(outcome.results, ElementsAre(0));
    // The refused first attempt logs no error when a later address connects.
    EXPECT_THAT(loggedEvents(), ElementsAre());
    EXPECT_TRUE(onlyRequest().complete);
}

TEST_F(OpsFileUploadConnection, NoAddressAcceptingGivesTheLastAttemptsError)
{
    // The second attempt's error is the one logged.
    Tellan::OpsFileUpload::Endpoint none = endpoint();
    // Both addresses refuse: the IPv6 loopback first, the IPv4 loopback last.
    none.addresses = {{boost::asio::ip::make_address("::1"), closedPort()},
                      {boost::asio::ip::make_address("127.0.0.1"), closedPort()}};

    const Outcome outcome = runUpload(writeFile("a.log", "x"), OpsFileInfo::LogFile, none);

    EXPECT_TRUE(outcome.started);
    EXPECT_THAT(outcome.results, ElementsAre(-1));
    EXPECT_EQ(outcome.httpStatus, 0);
    EXPECT_THAT(loggedEvents(), ElementsAre(uploadError("cannotAcceptServer")));
    // The logged text is the refusal from the last attempt.
    EXPECT_THAT(lineOf("cannotAcceptServer"), HasSubstr("error = Connection refused"));
}

TEST_F(OpsFileUploadConnection, NameThatDoesNotResolveFails)
{
    Tellan::OpsFileUpload::Endpoint unknown = endpoint();
    // With no addresses given, the upload looks the name up itself.
    unknown.addresses.clear();
    // A service name that no lookup knows.
    unknown.service = "no-such-service-for-zorvik";

    const Outcome outcome = runUpload(writeFile("a.log", "x"), OpsFileInfo::LogFile, unknown);

    EXPECT_THAT(outcome.results, ElementsAre(-1));
    EXPECT_THAT(loggedEvents(), ElementsAre(uploadError("cannotResolveUrl")));
}

TEST_F(OpsFileUploadConnection, LookUpThatTheSystemFailsIsLoggedInItsWords)
{
    // A lookup scripted to return no addresses and fail with WSANO_RECOVERY_CODE and the given
    // text.
    TestSupport::ScriptedAddressLookUp failing({}, Tellan::Platform::WSANO_RECOVERY_CODE, false, "Too many open files");
    // Installed for the rest of the test, so the upload's lookup goes to it.
    Tellan::Platform::ScopedInstall<Tellan::Platform::AddressLookUp> install(&failing);
    Tellan::OpsFileUpload::Endpoint named = endpoint();
    named.addresses.clear();

    const Outcome outcome = runUpload(writeFile("a.log", "x"), OpsFileInfo::LogFile, named);

    EXPECT_THAT(outcome.results, ElementsAre(-1));
    EXPECT_THAT(loggedEvents(), ElementsAre(uploadError("cannotResolveUrl")));
    // The logged error is the lookup's own text.
    EXPECT_THAT(lineOf("cannotResolveUrl"), HasSubstr(" error = Too many open files , "));
}

TEST_F(OpsFileUploadConnection, TheHostNameIsResolvedWhenNoAddressIsGiven)
{
    boost::asio::io_context io;
    boost::system::error_code error;
    // Checks that localhost resolves here at all before relying on it.
    boost::asio::ip::tcp::resolver(io).resolve("localhost", "1", error);
    if (error)
        GTEST_SKIP() << "localhost does not resolve on this machine";
    Tellan::OpsFileUpload::Endpoint named = endpoint();
    named.addresses.clear();

    // With no addresses the upload resolves the endpoint's host name and still reaches the server.
    const Outcome outcome = runUpload(writeFile("a.log", "x"), OpsFileInfo::LogFile, named);

    EXPECT_THAT(outcome.results, ElementsAre(0));
    EXPECT_TRUE(onlyRequest().complete);
}

// The uploader keeps a finished upload until its next one: the connection and
// the TLS state must not wait with it.
TEST_F(OpsFileUploadConnection, ConnectionIsClosedOnceTheResultIsKnown)
{
    const auto log = std::make_shared<CallbackLog>();
    Tellan::Event::Dispatcher::instance();
    // The upload stays alive to the end of the test, so a close cannot come from its destructor.
    Tellan::OpsFileUpload upload(boost::make_shared<OpsFileInfo>(writeFile("a.log", "x"), 0), deviceId,
                                 recordingCallback(log), endpoint());
    ASSERT_TRUE(upload.Start());
    EXPECT_EQ(upload.httpStatus, 200);

    // The server sees the connection closed while the upload object still exists.
    EXPECT_TRUE(server->waitForClosedConnections(1, std::chrono::seconds(60)));
    // Runs the posted callback before the test tears down.
    drainPool();
}

// A backlog goes at the pace of its handshakes: the next upload to the same
// server makes a connection of its own, with the same request, but resumes
// the session the last one was given, and only under the same trust.
TEST_F(OpsFileUploadConnection, NextUploadResumesTheSessionOnAConnectionOfItsOwn)
{
    // The same file each time, so the request bytes can be compared.
    const QString path = writeFile("ZorvikMusic-v1-240102-030405.log", "same");
    ASSERT_THAT(upload(path).results, ElementsAre(0));
    // This second upload makes a connection of its own and resumes the first upload's session.
    ASSERT_THAT(upload(path).results, ElementsAre(0));
    QTemporaryDir otherFolder;
    Tellan::OpsFileUpload::Endpoint otherTrust = endpoint();
    // The endpoint gets a CA file from a separately made set of certificates; under it the
    // handshake fails instead of reusing the earlier session.
    otherTrust.extraCaFile = StandIn::makeTestCertificates(otherFolder.path().toStdString(), {"localhost"}, {}).caFile;
    EXPECT_THAT(runUpload(path, OpsFileInfo::LogFile, otherTrust).results, ElementsAre(-1));
    EXPECT_THAT(loggedEvents(), ElementsAre(uploadError("cannotHandshakeServer")));

    // Only the two uploads that finished a handshake sent a request.
    ASSERT_TRUE(server->waitForRequests(2, std::chrono::seconds(10)));
    const std::vector<StandIn::ReceivedRequest> received = server->requests();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_FALSE(received[0].resumedSession);
    EXPECT_TRUE(received[1].resumedSession);
    // Resuming a session changes nothing in the request bytes.
    EXPECT_EQ(received[1].bytes, received[0].bytes);
    // Three connections, one per upload, counting the one whose handshake failed.
    EXPECT_EQ(server->connectionCount(), 3u);
}

// A server without TLS 1.3 gives no new session to a connection that resumed
// one: the session it gave the first upload serves every later one, and still
// only under the same trust.
TEST_F(OpsFileUploadConnection, UnderTls12EveryUploadAfterTheFirstResumes)
{
    StandIn::Options older;
    older.certificateFile = certificates.certificateFile;
    older.privateKeyFile = certificates.privateKeyFile;
    older.tls12Only = true;
    // Replaces the fixture's server with a TLS 1.2 only one, using the same certificate and key,
    // before any upload connects.
    server = std::make_unique<StandIn::Server>(older);
    const QString path = writeFile("ZorvikMusic-v1-240102-030405.log", "same");
    QTemporaryDir otherFolder;
    Tellan::OpsFileUpload::Endpoint otherTrust = endpoint();
    otherTrust.extraCaFile = StandIn::makeTestCertificates(otherFolder.path().toStdString(), {"localhost"}, {}).caFile;

    // The first of these makes a full handshake and the later two resume.
    for (int i = 0; i < 3; ++i)
        ASSERT_THAT(upload(path).results, ElementsAre(0));
    // A different trust fails the handshake and does not resume.
    EXPECT_THAT(runUpload(path, OpsFileInfo::LogFile, otherTrust).results, ElementsAre(-1));
    // The session from the first upload is still kept after the failed attempt.
    ASSERT_THAT(upload(path).results, ElementsAre(0));

    EXPECT_THAT(loggedEvents(), ElementsAre(uploadError("cannotHandshakeServer")));
    ASSERT_TRUE(server->waitForRequests(4, std::chrono::seconds(10)));
    std::vector<bool> resumed;
    for (const StandIn::ReceivedRequest& request : server->requests())
        resumed.push_back(request.resumedSession);
    // Four requests: only the first made a full handshake, and the failed handshake sent none.
    EXPECT_THAT(resumed, ElementsAre(false, true, true, true));
}

// An upload that stops before it connects leaves the session for the next.
TEST_F(OpsFileUploadConnection, UploadThatCannotStartLeavesTheSessionAlone)
{
    const QString path = writeFile("ZorvikMusic-v1-240102-030405.log", "same");
    // A folder named like a log: an unsendable path that is not empty.
    ASSERT_TRUE(QDir(folder.path()).mkdir("folder.log"));
    // Gives the upload a session to keep.
    ASSERT_THAT(upload(path).results, ElementsAre(0));
    const QString unsendable[] = {writeFile("empty.log", QByteArray()), folder.filePath("folder.log")};

    // Each unsendable path is followed by a normal upload, which must still resume.
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(unsendable[i].toStdString());
        EXPECT_FALSE(upload(unsendable[i]).started);
        ASSERT_THAT(upload(path).results, ElementsAre(0));
        // After round i the server holds i + 2 requests: the first upload's and one for each round
        // so far.
        ASSERT_TRUE(server->waitForRequests(i + 2, std::chrono::seconds(10)));
        EXPECT_TRUE(server->requests()[i + 1].resumedSession);
    }
    // One event per refused path, in order; the resumed uploads log nothing.
    EXPECT_THAT(loggedEvents(), ElementsAre(uploadError("logFileEmpty"), uploadError("cannotOpenLogFile")));
}

TEST_F(OpsFileUploadConnection, ResultIsPostedToTheCallbacksPoolNeverCalledDirectly)
{
    const Outcome outcome = upload(writeFile("a.log", "x"));

    ASSERT_THAT(outcome.results, ElementsAre(0));
    // The callback ran on its pool thread and never on the thread that called Start.
    EXPECT_TRUE(outcome.calledOnPool);
    EXPECT_FALSE(outcome.calledOnCaller);
}

TEST_F(OpsFileUploadConnection, ResultForAPoolThatDoesNotExistIsDropped)
{
    auto log = std::make_shared<CallbackLog>();
    Tellan::Event::Dispatcher::instance();
    {
        Tellan::OpsFileUpload upload(boost::make_shared<OpsFileInfo>(writeFile("a.log", "x"), 0), deviceId,
                                     recordingCallback(log, Tellan::Event::DOWNLOAD_THREAD), endpoint());
        EXPECT_TRUE(upload.Start());
        EXPECT_EQ(upload.httpStatus, 200);
    }
    drainPool();
    // After draining, no result was recorded.
    EXPECT_TRUE(log->results.empty());
}
