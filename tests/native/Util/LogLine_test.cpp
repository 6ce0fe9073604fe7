/*
 * Tests LogLine::append, which writes a record's formatted, scrubbed line after whatever a string
 * already holds, and UserNameScrub, which replaces whole occurrences of a name in narrow or wide
 * text. The fixture installs a scripted account with the placeholder name, which userNameScrub()
 * and format read. The scrub table runs each case on a std::string and on a wide copy with the
 * same unit values, so both replaceIn overloads must agree. The shape table checks that
 * normalizeName and indentContinuationLines edit in place and return their argument.
 */
#include "Logging/LogLine.h"
#include "Logging/LogRecord.h"
#include "Logging/UserNameScrub.h"
#include "Printers.h"
#include "ScriptedPlatform.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <string>

using Tellan::LogRecord;
using Tellan::UserNameScrub;
using namespace Tellan::Level;

namespace {

class LogLine : public ::testing::Test {
protected:
    void SetUp() override { account.userName = "jsmith"; }
    TestSupport::ScriptedAccount account;
    Tellan::Platform::ScopedInstall<Tellan::Platform::Account> install{&account};
};

LogRecord stamped(int level, const char* component, const char* event)
{
    LogRecord r(0);
    r.timestamp =
        boost::posix_time::ptime(boost::gregorian::date(2023, 9, 25), boost::posix_time::time_duration(10, 15, 0));
    r.setLevel(level).setComponent(component).setEvent(event);
    return r;
}

// out is taken by value, so the caller's prefix survives and the result shows only what append
// added after it.
std::string appended(std::string out, const LogRecord& record)
{
    Tellan::LogLine::append(out, record);
    return out;
}

} // namespace

// An ordinary name is searched for only in the record's own texts; the
// layouts' words, the stamp and the source line are not searched.
TEST_F(LogLine, AnOrdinaryNameIsSearchedForInTheRecordsTextsOnly)
{
    // Names with non-ASCII letters or punctuation still search only the record's texts.
    for (const QString& name : {QString("jsmith"), QString::fromUtf8("J\xC3\xB6rg"), QString("x-1_y.z")}) {
        account.userName = name;
        EXPECT_EQ(Tellan::LogLine::userNameScrub().search(), UserNameScrub::Search::RecordTexts) << name.toStdString();
    }
}

TEST(UserNameScrub, ReplacesWholeOccurrencesLeftToRightFromWhereItIsTold)
{
    const struct {
        const char16_t* name;
        std::string text;
        // The search starts at this offset, and text before it is left alone. At offset 7 in
        // "jsmith|jsmith", only the second name is replaced.
        std::size_t from;
        std::string scrubbed;
    } cases[] = {
        {u"jsmith", "C:/Users/jsmith/Music", 0, "C:/Users/<user_name>/Music"},
        {u"jsmith", "jsmith|jsmith", 7, "jsmith|<user_name>"},
        {u"jsmith", "jsmithjsmith", 0, "<user_name><user_name>"},
        {u"jsmith", "JSmith jsmitH jsmit", 0, "JSmith jsmitH jsmit"},
        {u"aa", "aaaaa", 0, "<user_name><user_name>a"},
        {u"name", "name", 0, "<user_name>"},
        {u"user", "user", 0, "<user_name>"},
        {u"a", "banana", 1, "b<user_name>n<user_name>n<user_name>"},
        {u"abcab", "abcabcab", 0, "<user_name>cab"},
        {u"abcab", "xxabcabxabcab", 0, "xx<user_name>x<user_name>"},
        {u"a.very.long.user.name", "x a.very.long.user.name y", 0, "x <user_name> y"},
        {u"J\u00F6rg", "/home/J\xF6rg/x", 0, "/home/<user_name>/x"},
        {u"jsmith", "", 0, ""},
        {u"", "jsmith", 0, "jsmith"},
    };
    for (const auto& c : cases) {
        const UserNameScrub scrub(c.name, {});
        std::string text = c.text;
        scrub.replaceIn(text, c.from);
        EXPECT_EQ(text, c.scrubbed) << c.text;
        // Copying chars may sign-extend bytes above 0x7F, so the loop recasts each unit through
        // unsigned char. 0xF6 then stays unit 0xF6, the same value the narrow overload sees.
        std::wstring wide(c.text.begin(), c.text.end());
        for (wchar_t& unit : wide)
            unit = static_cast<unsigned char>(unit);
        scrub.replaceIn(wide, c.from);
        EXPECT_EQ(wide, std::wstring(c.scrubbed.begin(), c.scrubbed.end())) << c.text;
    }
}

TEST(UserNameScrub, AWideNameMatchesOnlyItsOwnUnits)
{
    // A name with a unit above 0xFF matches only those exact units. A different wide character, or
    // the '?' that narrowing leaves, does not match.
    const UserNameScrub scrub(u"J\u4E2D", {});
    std::wstring line = L"J\u4E2D J\u6587 J?";
    scrub.replaceIn(line, 0);
    EXPECT_EQ(line, L"<user_name> J\u6587 J?");
}

// The line goes after what the string holds, which neither the layout nor
// the scrub touches.
TEST_F(LogLine, AppendsAfterWhatTheStringHolds)
{
    for (const QString& user : {QString("jsmith"), QString("john smith"), QString(u8"j\u4E2D")}) {
        account.userName = user;
        // The prefix contains the name itself and stays unscrubbed, because append writes only
        // after it.
        const std::string before = user.toLatin1().toStdString() + "|";
        LogRecord structured = stamped(INFO, "c", "e");
        structured.setMessage(user);
        EXPECT_EQ(appended(before, structured),
                  before + "230925:101500 TellanHelper : I c : e : Comment In Log:     <user_name>")
            << user.toStdString();
        LogRecord plain = stamped(INFO, "c", "");
        plain.setMessage(user);
        EXPECT_EQ(appended(before, plain), before + "230925:101500       Helper INFO in c : <user_name>")
            << user.toStdString();
    }
}

TEST_F(LogLine, TextsOfEveryShapeAreScrubbedWhereTheyStand)
{
    LogRecord r = stamped(WARNING, "jsmith", " jsmith::x ");
    r.addField("jsmith", "C:/jsmith").addField("n", 5);
    r.setLine(12).setMessage("  jsmith\njsmith  ");
    // Texts are normalised before scrubbing: the event becomes "<user_name>>x" and the value's ':'
    // becomes '-'. The field key is scrubbed too.
    EXPECT_EQ(r.format(), "230925:101500 TellanHelper : W <user_name> : <user_name>>x : <user_name> = C-/<user_name> , "
                          "n = 5 : line 12, Comment In Log:     <user_name>\n     <user_name>");
    LogRecord p = stamped(ERROR, "jsmith\njsmith", "");
    p.addField("function", "f::jsmith").setMessage("jsmith jsmith ");
    // In the plain layout the function field keeps its "::", and the line feed in the component is
    // followed by the indent.
    EXPECT_EQ(p.format(), "230925:101500      Helper ERROR in <user_name>\n     <user_name>, function f::<user_name> : "
                          "<user_name> <user_name>");
}

TEST_F(LogLine, ALineLongerThanItsFirstRoomComesWhole)
{
    const std::string word = "jsmith x\n";
    std::string text;
    // At 2000 times 9 bytes, the message far outgrows the empty string's initial capacity; the
    // whole line must still arrive.
    for (int i = 0; i < 2000; ++i)
        text += word;
    std::string expected;
    for (int i = 0; i < 2000; ++i)
        expected += "<user_name> x\n     ";
    // Drops the final "\n     ", 6 characters: the message's last line feed is trimmed, so no
    // indent follows it.
    expected.resize(expected.size() - 6);
    LogRecord r = stamped(INFO, "c", "e");
    r.setMessage(QString::fromLatin1(text.c_str()));
    std::string out;
    Tellan::LogLine::append(out, r);
    EXPECT_EQ(out, "230925:101500 TellanHelper : I c : e : Comment In Log:     " + expected);
}

TEST_F(LogLine, WithoutATimeStampThePlainLineStartsAtTheLabelsWord)
{
    LogRecord plain(0);
    // With a default ptime there is no stamp. The plain line is trimmed, so it starts at "Helper",
    // while the untrimmed structured line keeps its leading space.
    plain.timestamp = boost::posix_time::ptime();
    plain.setLevel(WARNING).setComponent("c");
    EXPECT_EQ(plain.format(), "Helper WARNING in c :");
    LogRecord structured(0);
    structured.timestamp = boost::posix_time::ptime();
    structured.setLevel(WARNING).setComponent("c").setEvent("e");
    EXPECT_EQ(structured.format(), " TellanHelper : W c : e : ");
}

TEST(LogLineShapes, NormalizeAndIndentTable)
{
    const struct {
        std::wstring text;
        std::wstring normalized;
        std::wstring indented;
    } cases[] = {
        {L"", L"", L""},
        {L"   ", L"", L"   "},
        {L" a \t b ", L"a b", L" a \t b "},
        {L"a\t\n b", L"a\tb", L"a\t\n      b"},
        {L"a\n\nb", L"a\nb", L"a\n     \n     b"},
        {L"\n", L"", L"\n     "},
        {L"::a:::b:", L">a>-b-", L"::a:::b:"},
        {L" C:/x::y ", L"C-/x>y", L" C:/x::y "},
        {L": :", L"- -", L": :"},
        {L"\r\nx\r\n", L"x", L"\r\n     x\r\n     "},
        {L"a\r\nb\r", L"a\rb", L"a\r\n     b\r"},
        {L"\u4E2D::\u00E9", L"\u4E2D>\u00E9", L"\u4E2D::\u00E9"},
    };
    for (const auto& c : cases) {
        std::wstring normalized = c.text;
        // Comparing addresses confirms that each helper edits its argument in place and returns
        // it.
        EXPECT_EQ(&LogRecord::normalizeName(normalized), &normalized);
        EXPECT_EQ(normalized, c.normalized);
        std::wstring indented = c.text;
        EXPECT_EQ(&Tellan::indentContinuationLines(indented), &indented);
        EXPECT_EQ(indented, c.indented);
    }
}
