/*
 * Tests the log record and the statement object built on it. Some tests build records directly and
 * check their defaults, how addField stores each value type, how a stored value prints through a
 * wide stream, how keys are ordered and how the component comes from a source path. The LogStream
 * tests install a recording sink, issue TLOG statements and read the formatted lines back,
 * comparing the text after " : ". Each of those tests installs its own sink before logging, so
 * lines from earlier tests are not counted.
 */
#include "Logging/LogRecord.h"
#include "Logging/Log.h"
#include "Printers.h"
#include "RecordingSink.h"
#include "Text/WideText.h"

#include <QDate>
#include <QUrl>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <iomanip>
#include <sstream>
#include <type_traits>

using Tellan::LogRecord;

namespace {

// The field `key` as the record keeps it.
Tellan::LogFields::Value valueOf(const LogRecord& r, Tellan::TextView key)
{
    // find reports a missing key by returning fields.size(). The helper then records a failure and
    // returns a default Value, so the test goes on to its remaining checks.
    const std::size_t index = r.fields.find(key);
    if (index == r.fields.size()) {
        ADD_FAILURE() << "no field " << Tellan::Text::fromWide(key.toWide()).toStdString();
        return Tellan::LogFields::Value();
    }
    return r.fields[index].value;
}

std::wstring textOf(const LogRecord& r, Tellan::TextView key)
{
    // boost::get throws if the field holds something other than text, which fails the calling
    // test.
    return boost::get<Tellan::TextView>(valueOf(r, key)).toWide();
}

} // namespace

// The timestamp comes from the whole-second clock. Reading that clock before and after
// construction brackets it, so the check holds even if a second boundary passes in between. The
// constructor argument sets forced.
TEST(LogRecord, NewRecordIsInfoAtTheCurrentWholeSecond)
{
    const auto before = boost::posix_time::second_clock::universal_time();
    LogRecord r(0);
    const auto after = boost::posix_time::second_clock::universal_time();
    EXPECT_EQ(r.level, Tellan::Level::INFO);
    EXPECT_EQ(r.line, 0);
    EXPECT_EQ(r.forced, 0);
    EXPECT_TRUE(r.fields.empty());
    EXPECT_TRUE(r.event.empty() && r.component.empty() && r.message.empty());
    EXPECT_EQ(r.timestamp.time_of_day().fractional_seconds(), 0);
    EXPECT_LE(before, r.timestamp);
    EXPECT_LE(r.timestamp, after);
}

TEST(LogRecord, AddFieldStoresByTypeNameAndNeverReplaces)
{
    LogRecord r(0);
    // After a second add under the same key, the lookup still yields the first value, 5.
    r.addField("n", 5).addField("n", 7);
    // A byte array becomes lowercase hex text: the bytes 0x0a and 0xff give "0aff".
    r.addField("bytes", QByteArray("\x0a\xff", 2));
    // A QDate produces no field at all, as the count of zero below shows.
    r.addField("date", QDate(2020, 1, 1));
    r.addField("signed", qlonglong(-5));
    r.addField("url", QUrl("https://example.test/a b"));
    // 1 << 33 needs more than 32 bits, so it checks that the value is kept as quint64 without
    // truncation.
    r.addField("u", 3u).addField("big", qulonglong(1) << 33).addField("flag", false);
    r.addField("f", 1.25f).addField("d", 2.5);

    EXPECT_EQ(boost::get<int>(valueOf(r, u"n")), 5);
    EXPECT_EQ(textOf(r, u"bytes"), L"0aff");
    EXPECT_EQ(r.fields.count(u"date"), 0u);
    EXPECT_EQ(boost::get<qint64>(valueOf(r, u"signed")), -5);
    EXPECT_EQ(textOf(r, u"url"), L"https://example.test/a b");
    EXPECT_EQ(boost::get<unsigned>(valueOf(r, u"u")), 3u);
    EXPECT_EQ(boost::get<quint64>(valueOf(r, u"big")), quint64(1) << 33);
    EXPECT_EQ(boost::get<bool>(valueOf(r, u"flag")), false);
    EXPECT_EQ(boost::get<float>(valueOf(r, u"f")), 1.25f);
    EXPECT_EQ(boost::get<double>(valueOf(r, u"d")), 2.5);
}

TEST(LogRecord, FieldValuesPrintAsTheStreamWritesThem)
{
    // Each case prints one stored value into a fresh wide stream. boolalpha is set only for the
    // true case, to show that printFieldValue follows the stream's flags: without it false prints
    // "0". 1.5e7 uses the stream's default six-digit form, "1.5e+07".
    const struct {
        LogRecord::FieldValue value;
        bool boolAlpha;
        std::wstring printed;
    } cases[] = {
        {qint64(-5), false, L"-5"},
        {quint64(1) << 40, false, L"1099511627776"},
        {-7, false, L"-7"},
        {4294967295u, false, L"4294967295"},
        {false, false, L"0"},
        {true, true, L"true"},
        {1.5e7, false, L"1.5e+07"},
        {0.5f, false, L"0.5"},
        {std::wstring(L"caf\u00E9 \u4E2D"), false, L"caf\u00E9 \u4E2D"},
    };
    for (const auto& c : cases) {
        std::wostringstream stream;
        if (c.boolAlpha)
            stream << std::boolalpha;
        LogRecord::printFieldValue(c.value, stream);
        EXPECT_EQ(stream.str(), c.printed);
    }
}

// Other types are taken as the QVariant they make, as a QVariant argument
// took them.
TEST(LogRecord, OtherValueTypesAreStoredAsTheirQVariant)
{
    // Values of these other types are stored through their QVariant conversion. The enum and the
    // short arrive as int, a QChar adds no field, and narrow bytes in a QLatin1String, or a plain
    // string under a QString key, read as Latin-1, so \xE9 becomes é.
    enum Code { Two = 2 };
    LogRecord r(0);
    r.addField("short", short(-2)).addField("enum", Two).addField("char", QChar('x'));
    r.addField("latin1", QLatin1String("caf\xE9")).addField("variant", QVariant(5u));
    r.addField(QStringLiteral("qstringKey"), "caf\xE9");
    EXPECT_EQ(boost::get<int>(valueOf(r, u"short")), -2);
    EXPECT_EQ(boost::get<int>(valueOf(r, u"enum")), 2);
    EXPECT_EQ(r.fields.count(u"char"), 0u);
    EXPECT_EQ(textOf(r, u"latin1"), L"caf\u00E9");
    EXPECT_EQ(boost::get<unsigned>(valueOf(r, u"variant")), 5u);
    EXPECT_EQ(textOf(r, u"qstringKey"), L"caf\u00E9");
}

// Keys compare by UTF-16 code unit, so uppercase 'A' (0x41) sorts before 'f' (0x66) and 'z'. The
// insertion order zeta, Alpha, function therefore comes out as Alpha, function, zeta.
TEST(LogRecord, FieldsAreOrderedByUtf16Units)
{
    LogRecord r(0);
    r.addField("zeta", 1).addField("Alpha", 2).addField("function", 3);
    std::vector<std::wstring> keys;
    for (const auto& f : r.fields)
        keys.push_back(f.key.toWide());
    EXPECT_EQ(keys, (std::vector<std::wstring>{L"Alpha", L"function", L"zeta"}));
}

// The component is the file name after the last '\' or '/', cut at its first dot. For example,
// "a.b.c" gives "a" and "HelperApp.moc.cpp" gives "HelperApp", while "Makefile", which has no dot,
// stays whole.
TEST(LogRecord, ComponentFromSourcePathDropsEveryExtension)
{
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\src\\native\\helper\\a.b.c", "a"},
        {"/src/native/OpsFileUpload.cpp", "OpsFileUpload"},
        {"dir/Makefile", "Makefile"},
        {"dir\\sub/HelperApp.moc.cpp", "HelperApp"},
    };
    for (const auto& c : cases) {
        LogRecord r(0);
        r.setComponentFromSourcePath(c.first);
        EXPECT_EQ(r.component.toWide(), Tellan::Text::toWide(c.second)) << c.first;
    }
}

// The statement object works on its record in place, so a record that ends
// before it does (a temporary of its own) cannot make one.
static_assert(!std::is_constructible<Tellan::Logging::LogStream, LogRecord&&>::value,
              "a statement object outlives a temporary record");
static_assert(std::is_constructible<Tellan::Logging::LogStream, LogRecord&>::value,
              "a statement object takes the record of its expression");

// A formatted line ends with " : ", the message and a newline. An empty message, whether nothing
// was streamed or "" was, leaves " :\n" with no trailing space. In the output, é from a QString
// comes out as the single byte \xE9.
TEST(LogStream, MessageIsTheStreamTextAndNonAsciiSurvives)
{
    auto& sink = TestSupport::installRecordingSink();
    TLOG(INFO, "c") << "a" << 5;
    TLOG(INFO, "c");
    TLOG(INFO, "c") << QString::fromUtf8("\xC3\xA9t\xC3\xA9");
    TLOG(INFO, "c") << "";
    TLOG(INFO, "c") << "caf\xE9 " << std::string("x\xC3\xA9y").c_str();
    const auto lines = sink.lines();
    ASSERT_EQ(lines.size(), 5u);
    // Each narrow byte stands for itself, as a Latin-1 character.
    EXPECT_NE(lines[4].find(" : caf\xE9 x\xC3\xA9y\n"), std::string::npos) << lines[4];
    EXPECT_NE(lines[0].find(" : a5\n"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].substr(lines[1].size() - 3), " :\n");
    EXPECT_NE(lines[2].find(" : \xE9t\xE9\n"), std::string::npos);
    EXPECT_EQ(lines[3].substr(lines[3].size() - 3), " :\n");
}

namespace {
// One named case: a statement that issues exactly one TLOG, and the message expected after " : ".
struct Streamed {
    const char* name;
    std::function<void()> statement;
    std::string message;
};
} // namespace

// The statement takes what a wide stream takes and writes it as that stream
// would, whether the part is appended directly or goes through a stream.
TEST(LogStream, MessageTextAsAWideStreamWritesIt)
{
    auto& sink = TestSupport::installRecordingSink();
    const Streamed cases[] = {
        {"integers",
         [] {
             TLOG(INFO, "c") << -7 << ' ' << 7u << ' ' << -8L << ' ' << 8UL << ' ' << -9LL << ' '
                             << 18446744073709551615ULL;
         },
         "-7 7 -8 8 -9 18446744073709551615"},
        {"floating point", [] { TLOG(INFO, "c") << 1.5e7 << ' ' << 0.5f << ' ' << 0.1 + 0.2 << ' ' << 1e-5; },
         "1.5e+07 0.5 0.3 1e-05"},
        {"bool without boolalpha", [] { TLOG(INFO, "c") << true << false; }, "10"},
        {"narrow bytes as themselves", [] { TLOG(INFO, "c") << "caf\xE9" << '\xE9'; }, "caf\xE9\xE9"},
        {"wide text and a character outside the BMP",
         [] { TLOG(INFO, "c") << L"w\u00E9" << std::wstring(L"\U0001F3B5"); }, "w\xE9??"},
        {"a wide character beyond Unicode as U+FFFD",
         [] { TLOG(INFO, "c") << std::wstring(1, wchar_t(0x110000)) << L"\U0010FFFF"; }, "???"},
        {"QString units", [] { TLOG(INFO, "c") << QString::fromUtf8("\xE4\xB8\xAD|\xC3\xA9"); }, "?|\xE9"},
        {"manipulators keep working for what follows",
         [] { TLOG(INFO, "c") << "x" << std::hex << 255 << ' ' << std::boolalpha << true << ' ' << 1.5; },
         "xff true 1.5"},
        {"a type with its own operator", [] { TLOG(INFO, "c") << "n=" << short(-3) << QLatin1String("L"); }, "n=-3L"},
        {"the stream's rest after a manipulator",
         [] { TLOG(INFO, "c") << std::setw(4) << 7 << L"\U0001F3B5" << "caf\xE9"; }, "   7??caf\xE9"},
    };
    // The sink is cleared before each case, so the only line is that case's own, and its message
    // starts after the first " : ".
    for (const Streamed& c : cases) {
        sink.clear();
        c.statement();
        ASSERT_EQ(sink.lines().size(), 1u) << c.name;
        const std::string line = sink.lines()[0];
        const std::size_t at = line.find(" : ");
        ASSERT_NE(at, std::string::npos) << c.name;
        EXPECT_EQ(line.substr(at + 3), c.message + "\n") << c.name;
    }
}

// Both writes reach the failing sink, yet no exception comes out of either statement. A recording
// sink installed afterwards still gets the next line.
TEST(LogStream, AFailingSinkDoesNotStopTheCallerNorTheDispatcher)
{
    auto* failing = new TestSupport::FailingSink();
    Tellan::Logging::instance().setLogger(failing);
    EXPECT_NO_THROW(TLOG(ERROR, "c") << "lost");
    EXPECT_NO_THROW(TLOG(ERROR, "c") << "lost again");
    EXPECT_EQ(failing->writes, 2);
    // The failed writes are over: replacing the sink does not wait for them.
    auto& sink = TestSupport::installRecordingSink();
    TLOG(INFO, "c") << "after";
    EXPECT_EQ(sink.lines().size(), 1u);
}

// Only forced == 1 lets a record past the level filter. The TRACE record forced with 1 is written,
// while the one forced with 2 and the DEBUG statement are dropped, leaving one line in the "Helper
// LEVEL in component" form.
TEST(LogStream, ForcedOnlyWhenExactlyOne)
{
    auto& sink = TestSupport::installRecordingSink();
    // The chained setters yield a LogRecord& that the statement object accepts, and the temporary
    // record lives to the end of the full expression.
    Tellan::Logging::LogStream(LogRecord(1).setLevel(Tellan::Level::TRACE).setComponent("c")).out() << "one";
    Tellan::Logging::LogStream(LogRecord(2).setLevel(Tellan::Level::TRACE).setComponent("c")).out() << "two";
    TLOG(DEBUG, "c") << "debug";
    const auto lines = sink.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Helper TRACE in c : one"), std::string::npos);
}
