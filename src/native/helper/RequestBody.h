#pragma once

#include <QFile>
#include <QtGlobal>

#include <cstddef>
#include <vector>

namespace Tellan {

// What follows the preamble of an upload's request: the file's bytes a piece
// at a time, the closing space with the last piece, then, when the file shrank
// after its size was announced, spaces up to that size, a piece at a time.
// Never a byte more than announced: bytes past the Content-Length would reach
// the server as the start of another request. Each piece stays as it is until
// the next is made. Used on the thread of the exchange.
class RequestBody {
public:
    // pieceSize: file bytes read, and padding bytes made, at a time (at least 1).
    explicit RequestBody(std::size_t pieceSize);

    // The file's size, as the request announces it.
    void announce(qint64 size);

    // Reads the next piece of file: the bytes read, 0 or -1 when none could
    // be (no piece is then made). The file's last piece, when it is at its end
    // or all the announced bytes are read, carries the closing space.
    qint64 readPiece(QFile& file);
    bool lastPiece() const { return last; }
    // Known with the last piece: the file holds more than was announced.
    bool grew() const { return grown; }

    // Spaces are owed: the file ended short of its announced size.
    bool owesPadding() const { return sent < announced; }
    // The next piece of padding.
    void padPiece();
    // Padding bytes made so far.
    qint64 padded() const { return paddedBytes; }

    // The piece to write.
    const char* data() const { return buffer.data(); }
    std::size_t size() const { return length; }

    qint64 announcedSize() const { return announced; }
    // File bytes read and padding made, the closing space not counted.
    qint64 sentSize() const { return sent; }

private:
    // One byte more than a piece: room for the closing space.
    std::vector<char> buffer;
    std::size_t length = 0;
    qint64 announced = 0;
    qint64 sent = 0;
    qint64 paddedBytes = 0;
    bool last = false;
    bool grown = false;
};

} // namespace Tellan
