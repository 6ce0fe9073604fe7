/*
 * Cuts a file into request pieces in one buffer, counting the bytes sent so the body never passes
 * the announced size and a shrunk file is padded.
 */
#include "RequestBody.h"

#include <algorithm>
#include <cstring>

namespace Tellan {

// A piece size of 0 becomes 1, and the extra byte holds the closing space.
RequestBody::RequestBody(std::size_t pieceSize) : buffer(std::max<std::size_t>(pieceSize, 1) + 1) {}

void RequestBody::announce(qint64 size) { announced = size; }

qint64 RequestBody::readPiece(QFile& file)
{
    const qint64 wanted = std::min<qint64>(qint64(buffer.size() - 1), announced - sent);
    const qint64 read = file.read(buffer.data(), wanted);
    if (read <= 0)
        return read;
    sent += read;
    length = std::size_t(read);
    const bool allRead = sent == announced;
    last = allRead || file.atEnd();
    if (last) {
        // With 10 announced and 12 now in the file, all 10 are read but the file is not at its
        // end, so it grew.
        grown = allRead && !file.atEnd();
        buffer[length++] = ' ';
    }
    return read;
}

void RequestBody::padPiece()
{
    length = std::size_t(std::min<qint64>(qint64(buffer.size() - 1), announced - sent));
    std::memset(buffer.data(), ' ', length);
    sent += qint64(length);
    paddedBytes += qint64(length);
}

} // namespace Tellan
