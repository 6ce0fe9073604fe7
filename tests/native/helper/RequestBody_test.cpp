// The body after the preamble, piece by piece, for files that keep their
// size, shrink or grow after it was announced.

#include "RequestBody.h"

#include <QByteArray>
#include <QTemporaryDir>

#include <gmock/gmock.h>

#include <string>
#include <vector>

using Tellan::RequestBody;
using testing::ElementsAreArray;

namespace {

// One file read after a size was announced: announced and onDisk differ when the file shrank or
// grew in between, and grew is what the body must report after its last file piece.
struct BodyCase {
    const char* name;
    int announced; // the size the request announces
    int onDisk; // the file's size when it is read
    std::size_t pieceSize;
    std::vector<std::string> pieces; // "f<n>": n file bytes; "f<n>_": and the closing space; "p<n>": n spaces
    bool grew;
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class RequestBodyPieces : public testing::TestWithParam<BodyCase> {};

TEST_P(RequestBodyPieces, FileInPiecesClosingSpaceOnTheLastThenPaddingUpToTheAnnouncedSize)
{
    const BodyCase& c = GetParam();
    QTemporaryDir folder;
    QByteArray content(c.onDisk, '\0');
    for (int i = 0; i < c.onDisk; ++i)
        content[i] = char('a' + i % 26);
    QFile file(folder.filePath("a.log"));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_EQ(file.write(content), content.size());
    // Writing left the position at the end of the file; without the seek the first readPiece would
    // find nothing to read.
    ASSERT_TRUE(file.seek(0));

    RequestBody body(c.pieceSize);
    body.announce(c.announced);
    std::vector<std::string> pieces;
    std::string sent;
    bool last = false;
    while (!last) {
        ASSERT_GT(body.readPiece(file), 0);
        last = body.lastPiece();
        const std::string piece(body.data(), body.size());
        // The last file piece also carries the closing space, so one byte comes off its count: in
        // OnePiece the last piece is 4097 bytes and is labelled "f4096_".
        pieces.push_back("f" + std::to_string(piece.size() - (last ? 1 : 0)) + (last ? "_" : ""));
        sent += piece;
    }
    EXPECT_EQ(body.grew(), c.grew);
    // Padding comes only after the last file piece, and it is only spaces, until the announced
    // size is made up.
    while (body.owesPadding()) {
        body.padPiece();
        const std::string piece(body.data(), body.size());
        EXPECT_EQ(piece, std::string(piece.size(), ' '));
        pieces.push_back("p" + std::to_string(piece.size()));
        sent += piece;
    }

    EXPECT_THAT(pieces, ElementsAreArray(c.pieces));
    // The announced size and the closing space, never a byte more.
    EXPECT_EQ(sent.size(), std::size_t(c.announced) + 1);
    // Only this many leading bytes come from the file: in ShrunkWithinTheLastPiece, 4990 file
    // bytes and the closing space are followed by 10 spaces.
    const int fileBytes = std::min(c.announced, c.onDisk);
    EXPECT_EQ(sent.substr(0, std::size_t(fileBytes)), content.left(fileBytes).toStdString());
    EXPECT_EQ(body.sentSize(), c.announced);
    EXPECT_EQ(body.padded(), std::max(0, c.announced - c.onDisk));
}

// The cases cover sizes at and around one piece, another piece size, and files that changed in
// between. Shrunk by 9000, the missing bytes come as spaces in pieces of 4096 + 4096 + 808. Grown
// by 10, the extra bytes are never sent: 4096 + 904 stops at the announced 5000.
INSTANTIATE_TEST_SUITE_P(
    Files, RequestBodyPieces,
    testing::Values(BodyCase{"OneByte", 1, 1, 4096, {"f1_"}, false},
                    BodyCase{"OnePieceLessOne", 4095, 4095, 4096, {"f4095_"}, false},
                    BodyCase{"OnePiece", 4096, 4096, 4096, {"f4096_"}, false},
                    BodyCase{"OnePieceAndOneByte", 4097, 4097, 4096, {"f4096", "f1_"}, false},
                    BodyCase{"OtherPieceSize", 10, 10, 4, {"f4", "f4", "f2_"}, false},
                    BodyCase{"ShrunkWithinTheLastPiece", 5000, 4990, 4096, {"f4096", "f894_", "p10"}, false},
                    BodyCase{"ShrunkByMoreThanAPiece", 10000, 1000, 4096, {"f1000_", "p4096", "p4096", "p808"}, false},
                    BodyCase{"GrownByLessThanAPiece", 5000, 5010, 4096, {"f4096", "f904_"}, true},
                    BodyCase{"GrownAtAPieceBoundary", 4096, 8192, 4096, {"f4096_"}, true}),
    [](const testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });

// A QFile that was never opened yields no bytes, counts nothing as sent and is not taken for the
// last piece.
TEST(RequestBody, FileThatCannotBeReadMakesNoPiece)
{
    QFile file;
    RequestBody body(4096);
    body.announce(100);

    EXPECT_LE(body.readPiece(file), 0);
    EXPECT_EQ(body.sentSize(), 0);
    EXPECT_FALSE(body.lastPiece());
}

} // namespace
