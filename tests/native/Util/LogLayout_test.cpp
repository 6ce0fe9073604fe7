/*
 * Checks LogRecord::format and the two per-layout formatters byte for byte against hand-written
 * lines, and tests the levelLetter, levelLabel and formatFields helpers. Each case builds its
 * record through stamped, whose fixed time gives every line the same 13-character stamp. The
 * fixture installs a scripted account whose user name format scrubs. LinesByteForByte also runs
 * the matching layout formatter on every case, narrowing its wide text with latin1. The user-name
 * tests change the account after building the record, so format reads the name when it is called.
 */
#include "Logging/LogRecord.h"
#include "Printers.h"
#include "ScriptedPlatform.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <functional>

using Tellan::LogRecord;
using namespace Tellan::Level;

namespace {

// Every line built from this record starts with "230925:101500", so expected lines can be written
// out literally.
LogRecord stamped(int level, const char* component, const char* event, int line)
{
    LogRecord r(0);
    r.timestamp =
        boost::posix_time::ptime(boost::gregorian::date(2023, 9, 25), boost::posix_time::time_duration(10, 15, 0));
    r.setLevel(level).setComponent(component).setEvent(event).setLine(line);
    return r;
}

class LogLayout : public ::testing::Test {
protected:
    // Every test starts from the placeholder name, so any line containing it shows it scrubbed.
    void SetUp() override { account.userName = "jsmith"; }
    TestSupport::ScriptedAccount account;
    Tellan::Platform::ScopedInstall<Tellan::Platform::Account> install{&account};
};

// The wide layouts as format() hands them out: a byte per UTF-16 unit.
std::string latin1(const std::wstring& wide)
{
    std::string out;
    for (wchar_t c : wide)
        out.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
    return out;
}

struct LayoutCase {
    const char* name;
    // The record is built inside the loop, so each case gets a fresh record under the fixture's
    // account.
    std::function<LogRecord()> record;
    std::string line;
};

} // namespace

TEST_F(LogLayout, LinesByteForByte)
{
    const LayoutCase cases[] = {
        {"plain example",
         [] {
             // An empty event selects the plain layout even for INFO with a component.
             LogRecord r = stamped(INFO, "helper", "", 57);
             r.addField("function", "Tellan::HelperApp::shutdown");
             r.setMessage("Begin helper shutdown");
             return r;
         },
         "230925:101500       Helper INFO in helper line 57, function Tellan::HelperApp::shutdown : Begin helper shutdown"},
        {"structured example",
         [] {
             LogRecord r = stamped(INFO, "WindowsVersion", "windowsVersionFound", 57);
             // Fields print sorted by key, so "function" comes before majorVersion, and its "::"
             // become ">".
             r.addField("majorVersion", 10u).addField("minorVersion", 0u);
             r.addField("function", "Tellan::WindowsVersionUtil::getCurrentWindowsVersion");
             return r;
         },
         "230925:101500 TellanHelper : I WindowsVersion : windowsVersionFound : function = "
         "Tellan>WindowsVersionUtil>getCurrentWindowsVersion , majorVersion = 10 , minorVersion = 0 : line 57, "},
        {"trace with event and component is plain", [] { return stamped(TRACE, "c", "e", 0); },
         "230925:101500      Helper TRACE in c :"},
        {"no event is plain", [] { return stamped(INFO, "c", "", 0); }, "230925:101500       Helper INFO in c :"},
        {"level 7 structured with I", [] { return stamped(7, "c", "e", 0); },
         "230925:101500 TellanHelper : I c : e : "},
        {"level -1 labelled INFO", [] { return stamped(-1, "c", "", 3); },
         "230925:101500       Helper INFO in c line 3 :"},
        {"debug letter D", [] { return stamped(DEBUG, "c", "e", 0); }, "230925:101500 TellanHelper : D c : e : "},
        {"warning and error labels",
         [] {
             // WARNING's label is 14 units long, so 3 spaces pad it to 17.
             LogRecord r = stamped(WARNING, "c", "", 0);
             r.setMessage("w");
             return r;
         },
         "230925:101500    Helper WARNING in c : w"},
        {"error label; no component leaves its space", [] { return stamped(ERROR, "", "", 0); },
         "230925:101500      Helper ERROR  :"},
        {"error letter", [] { return stamped(ERROR, "c", "e", 0); }, "230925:101500 TellanHelper : E c : e : "},
        {"event normalised", [] { return stamped(INFO, "c", " a  b::c:d ", 0); },
         "230925:101500 TellanHelper : I c : a b>c-d : "},
        {"bool field true; plain shows no fields",
         [] {
             LogRecord r = stamped(INFO, "c", "e", 0);
             r.addField("flag", true);
             return r;
         },
         "230925:101500 TellanHelper : I c : e : flag = true : "},
        {"plain drops other fields",
         [] {
             LogRecord r = stamped(INFO, "c", "", 0);
             r.addField("flag", true);
             return r;
         },
         "230925:101500       Helper INFO in c :"},
        {"plain trailing line feed trimmed, inner indented",
         [] {
             LogRecord r = stamped(INFO, "c", "", 0);
             r.setMessage("one\ntwo\n");
             return r;
         },
         "230925:101500       Helper INFO in c : one\n     two"},
        {"structured message trimmed and indented",
         [] {
             LogRecord r = stamped(INFO, "c", "e", 9);
             r.setMessage("  one\ntwo\r\n");
             return r;
         },
         "230925:101500 TellanHelper : I c : e : line 9, Comment In Log:     one\n     two"},
        {"user name scrubbed in field and component, case-sensitive",
         [] {
             LogRecord r = stamped(INFO, "jsmith", "e", 0);
             // Matching is case-sensitive, so "JSmith" stays. The value's ":" becomes "-", and the
             // name inside the value is still replaced.
             r.addField("path", "C:/Users/jsmith/Music").addField("other", "JSmith");
             return r;
         },
         "230925:101500 TellanHelper : I <user_name> : e : other = JSmith , path = C-/Users/<user_name>/Music : "},
        {"Latin-1 byte and ? for the rest, ?? outside the BMP",
         [] {
             LogRecord r = stamped(INFO, "c", "", 0);
             r.setMessage(QString::fromUtf8("\xC3\xA9|\xE4\xB8\xAD|\xF0\x9F\x8E\xB5"));
             return r;
         },
         "230925:101500       Helper INFO in c : \xE9|?|??"},
        {"narrow field values keep each byte's value",
         [] {
             LogRecord r = stamped(INFO, "c", "e", 0);
             // The narrow literal keeps each byte as its own unit, so it prints like the QString
             // decoded from UTF-8.
             r.addField("k", "caf\xE9").addField("q", QString::fromUtf8("caf\xC3\xA9"));
             return r;
         },
         "230925:101500 TellanHelper : I c : e : k = caf\xE9 , q = caf\xE9 : "},
        {"user name more than once, in the message, with the next character kept",
         [] {
             LogRecord r = stamped(INFO, "c", "e", 0);
             // The second match starts right after the first, and the trailing 'x' is kept.
             r.setMessage("/home/jsmith/jsmithx");
             return r;
         },
         "230925:101500 TellanHelper : I c : e : Comment In Log:     /home/<user_name>/<user_name>x"},
        {"numbers and floats in fields",
         [] {
             LogRecord r = stamped(INFO, "c", "e", 0);
             // Doubles use the stream's default six significant digits, so 15000000.0 prints as
             // 1.5e+07.
             r.addField("a", -5).addField("b", 15000000.0).addField("c", 0.5f).addField("d", quint64(1) << 40);
             r.addField("e", qlonglong(-5));
             return r;
         },
         "230925:101500 TellanHelper : I c : e : a = -5 , b = 1.5e+07 , c = 0.5 , d = 1099511627776 , e = -5 : "},
        {"floats at the edges of the default form",
         [] {
             LogRecord r = stamped(INFO, "c", "e", 0);
             r.addField("a", 0.0001).addField("b", 0.00001).addField("c", 123456.0).addField("d", 1234567.0);
             // 1234567.0 needs seven digits, so it switches to 1.23457e+06. -0.0 keeps its sign,
             // and 1e300 * 1e10 overflows to infinity, printed "inf".
             r.addField("e", 1.0 / 3).addField("f", -0.0).addField("g", 1e300 * 1e10);
             return r;
         },
         "230925:101500 TellanHelper : I c : e : a = 0.0001 , b = 1e-05 , c = 123456 , d = 1.23457e+06 , "
         "e = 0.333333 , f = -0 , g = inf : "},
    };
    for (const LayoutCase& c : cases) {
        const LogRecord record = c.record();
        EXPECT_EQ(record.format(), c.line) << c.name;
        // The layout the line shows, on its own, gives the same text.
        const bool structured = c.line.compare(13, 16, " TellanHelper : ") == 0;
        EXPECT_EQ(latin1(structured ? record.formatStructuredLine() : record.formatPlainLine()), c.line) << c.name;
    }
}

TEST_F(LogLayout, EmptyOrUnreadableUserNameReplacesNothing)
{
    LogRecord r = stamped(INFO, "c", "", 0);
    r.setMessage("jsmith");
    // An empty name replaces nothing, and after it an unreadable name replaces nothing either.
    account.userName.clear();
    EXPECT_EQ(r.format(), "230925:101500       Helper INFO in c : jsmith");
    account.fail = true;
    EXPECT_EQ(r.format(), "230925:101500       Helper INFO in c : jsmith");
}

TEST_F(LogLayout, UserNameOnlyMatchesWholeOccurrencesLeftToRight)
{
    account.userName = "aa";
    LogRecord r = stamped(INFO, "c", "", 0);
    r.setMessage("aaa");
    // Matching goes left to right without overlap, so in "aaa" only the first two letters are
    // replaced.
    EXPECT_EQ(r.format(), "230925:101500       Helper INFO in c : <user_name>a");
}

TEST(LogLayoutHelpers, LevelLetterIsDForTraceAndDebugAndIForAnyUnknownLevel)
{
    // TRACE and DEBUG both map to D; the unknown levels 7 and -1 map to I.
    const std::pair<int, const wchar_t*> cases[] = {{TRACE, L"D"}, {DEBUG, L"D"}, {INFO, L"I"}, {WARNING, L"W"},
                                                    {ERROR, L"E"}, {7, L"I"},     {-1, L"I"}};
    for (const auto& c : cases)
        EXPECT_EQ(LogRecord::levelLetter(c.first), c.second) << c.first;
}

TEST(LogLayoutHelpers, FormatFieldsJoinsNormalisedValuesInKeyOrder)
{
    LogRecord r(0);
    r.addField("path", "C:/x::y  z ").addField("flag", false).addField("count", 3u).addField("function", "N::f");
    // Keys come out sorted. Values are normalised, so "::" becomes ">", ":" becomes "-" and
    // whitespace is collapsed and trimmed. The bool shows as false, and entries are joined by " ,
    // " with no trailing separator.
    EXPECT_EQ(LogRecord::formatFields(r.fields), L"count = 3 , flag = false , function = N>f , path = C-/x>y z");
    LogRecord one(0);
    one.addField("k", -1);
    // A single field has no separator at all.
    EXPECT_EQ(LogRecord::formatFields(one.fields), L"k = -1");
}

TEST(LogLayoutHelpers, LevelLabelIsRightAlignedInSeventeen)
{
    EXPECT_EQ(LogRecord::levelLabel(TRACE), L"     Helper TRACE");
    EXPECT_EQ(LogRecord::levelLabel(DEBUG), L"     Helper DEBUG");
    EXPECT_EQ(LogRecord::levelLabel(INFO), L"      Helper INFO");
    EXPECT_EQ(LogRecord::levelLabel(WARNING), L"   Helper WARNING");
    EXPECT_EQ(LogRecord::levelLabel(ERROR), L"     Helper ERROR");
    // An unknown level falls back to INFO's label, with 17 minus 11 giving 6 spaces.
    EXPECT_EQ(LogRecord::levelLabel(-3), L"      Helper INFO");
}
