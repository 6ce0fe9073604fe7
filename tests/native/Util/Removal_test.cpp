// The one rule for whether a file may be deleted now, over every fact it
// reads, row by row.
#include "LongPath/Removal.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

using Tellan::Platform::FileStamp;
using Tellan::Platform::Writers;
using Tellan::LongPath::Removal;
using Tellan::LongPath::RemovalFacts;

namespace {

// Builds a valid regular-file stamp with a fixed identity (device 7, inode 42), size 1000 and
// equal modification and change times; the rows change single fields of copies, so a one-unit
// difference in any field is the only thing a row tests.
FileStamp stamp()
{
    FileStamp s;
    s.valid = true;
    s.kind = FileStamp::Kind::Regular;
    s.device = 7;
    s.inode = 42;
    s.size = 1000;
    s.modifiedNanoseconds = 1600000000123456789;
    s.changedNanoseconds = 1600000000123456789;
    return s;
}

// A file read, unchanged since, written by no one, which the pass before saw
// as it is: it may go. Each row changes what it names.
RemovalFacts settled()
{
    RemovalFacts facts;
    // All four views start as one stamp, so any difference is the row's own; the base row still
    // expects Removed although the current stamp's change time is 5 later, so the rule must
    // tolerate a later change time on the file where it is now.
    facts.expected = facts.atName = facts.current = facts.previousPass = stamp();
    // The move aside sets the change time of the file where it is now.
    facts.current.changedNanoseconds += 5;
    return facts;
}

// One table entry: the test's display name, a change applied to the settled facts, the expected
// verdict, and the expected keptBecause word, where "(none)" stands for a null word.
struct Row {
    const char* name;
    std::function<void(RemovalFacts&)> change;
    Removal removal;
    const char* word;
};

// Lets gtest print a failing parameter by its row name instead of its raw bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class RemovalRule : public ::testing::TestWithParam<Row> {};

// Starts from the settled facts, applies only the row's change, then checks both the verdict and
// the word given for it, so each row proves one fact's effect on the rule.
TEST_P(RemovalRule, DecidesFromTheFactsAlone)
{
    RemovalFacts facts = settled();
    GetParam().change(facts);
    const Removal removal = Tellan::LongPath::removalOf(facts);
    EXPECT_EQ(int(removal), int(GetParam().removal));
    const char* word = Tellan::LongPath::keptBecause(removal);
    // A null word is compared as "(none)", which is how the Removed rows say there is no reason to
    // keep the file.
    EXPECT_EQ(word ? std::string(word) : std::string("(none)"), GetParam().word);
}

// The rows also fix precedence: InUse beats Changed, Changed beats BeingWritten, and unknown
// writers still allow removal when the pass before saw the file unchanged. The last lambda names
// each instance after its row, so row names must be unique and valid as test names.
INSTANTIATE_TEST_SUITE_P(
    Facts, RemovalRule,
    ::testing::Values(
        Row{"UnchangedWithoutWriters", [](RemovalFacts&) {}, Removal::Removed, "(none)"},
        Row{"UnseenByThePassBeforeButItsWritersKnown", [](RemovalFacts& f) { f.previousPass = FileStamp(); },
            Removal::Removed, "(none)"},
        Row{"NothingAtTheName", [](RemovalFacts& f) { f.atName = FileStamp(); }, Removal::Missing, "missing"},
        Row{"NameNotLookedAt",
            [](RemovalFacts& f) {
                // With nothing found at the name but notLookedAt set, the lookup was never made,
                // so the verdict is Failed rather than Missing.
                f.atName = FileStamp();
                f.notLookedAt = true;
            },
            Removal::Failed, "failed"},
        Row{"AnotherFileAtTheName", [](RemovalFacts& f) { f.atName.inode = 43; }, Removal::Replaced, "replaced"},
        Row{"AnotherFileOnceAside", [](RemovalFacts& f) { f.current.inode = 43; }, Removal::Replaced, "replaced"},
        Row{"NotOpenedAside", [](RemovalFacts& f) { f.current = FileStamp(); }, Removal::Failed, "failed"},
        Row{"HeldByAnother", [](RemovalFacts& f) { f.heldByAnother = true; }, Removal::InUse, "inUse"},
        Row{"HeldByAnotherAndGrown",
            [](RemovalFacts& f) {
                // The file is also grown, yet the verdict stays InUse: being held by another is
                // checked before any change.
                f.heldByAnother = true;
                f.current.size += 1;
            },
            Removal::InUse, "inUse"},
        Row{"GrownAside", [](RemovalFacts& f) { f.current.size += 1; }, Removal::Changed, "changed"},
        Row{"WrittenAsideToTheSameSize", [](RemovalFacts& f) { f.current.modifiedNanoseconds += 1; }, Removal::Changed,
            "changed"},
        Row{"GrownBeforeTheMove",
            [](RemovalFacts& f) {
                // Grown in both the name's view and the moved file's view, so both differ from
                // expected; this is still Changed, not Replaced, because the inode is the same.
                f.atName.size += 1;
                f.current.size += 1;
            },
            Removal::Changed, "changed"},
        Row{"GrownAndStillOpenForWriting",
            [](RemovalFacts& f) {
                // A grown file reports Changed even while open for writing: the change wins over
                // the open writer.
                f.current.size += 1;
                f.writers = Writers::Open;
            },
            Removal::Changed, "changed"},
        Row{"OpenForWriting", [](RemovalFacts& f) { f.writers = Writers::Open; }, Removal::BeingWritten,
            "openForWriting"},
        Row{"WritersUnknownAndStoodUnchanged", [](RemovalFacts& f) { f.writers = Writers::Unknown; }, Removal::Removed,
            "(none)"},
        Row{"WritersUnknownAndUnseenByThePassBefore",
            [](RemovalFacts& f) {
                // Unlike row two, where known writers let an unseen file go, unknown writers need
                // the pass before to have seen the same file before it counts as quiet.
                f.writers = Writers::Unknown;
                f.previousPass = FileStamp();
            },
            Removal::NotQuiet, "notQuiet"},
        Row{"WritersUnknownAndSmallerInThePassBefore",
            [](RemovalFacts& f) {
                f.writers = Writers::Unknown;
                // One byte smaller in the pass before means the file grew since then, so it is not
                // quiet.
                f.previousPass.size -= 1;
            },
            Removal::NotQuiet, "notQuiet"},
        Row{"WritersUnknownAndTouchedSinceThePassBefore",
            [](RemovalFacts& f) {
                f.writers = Writers::Unknown;
                // Here the change time at the name moves, not the moved file's, so it no longer
                // matches the pass before and the file counts as touched.
                f.atName.changedNanoseconds += 1;
            },
            Removal::NotQuiet, "notQuiet"},
        Row{"WritersUnknownAndAnotherFileInThePassBefore",
            [](RemovalFacts& f) {
                f.writers = Writers::Unknown;
                // A different inode in the pass before means another file stood there then, so
                // there is no quiet history for this one.
                f.previousPass.inode = 43;
            },
            Removal::NotQuiet, "notQuiet"}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

} // namespace
