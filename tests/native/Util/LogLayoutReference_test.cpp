// format() against the layouts written the plain way: the whole line built as
// wide text, the user name replaced over the whole line, then one byte per
// UTF-16 unit. Over a table of records and of user names, among them every
// short stretch of each line, so that a name standing in the fixed words of a
// layout or across two of its texts is tried too.
#include "Logging/LogRecord.h"
#include "Printers.h"
#include "ScriptedPlatform.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/variant.hpp>
#include <gtest/gtest.h>

#include <iterator>
#include <locale>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using Tellan::LogRecord;

namespace {

// The variant's alternatives each reach their own addField overload in recordOf and their own
// stream operator in printed.
typedef boost::variant<int, QString, unsigned int, qulonglong, qlonglong, bool, double, float> Value;

// Holds one record's inputs apart from LogRecord, so the expected line is built from them without
// the code under test.
struct Sample {
    // Any int is allowed; only 0 to 4 have their own words and letters, and every other level
    // prints as INFO or I.
    int level;
    QString component;
    QString event;
    // The line number is printed only when positive, so 0 and -3 leave it out.
    int line;
    std::vector<std::pair<QString, Value>> fields;
    // When set, the record gets the fixed site, and the expected fields gain "function" unless a
    // field already has that key.
    bool site;
    QString message;
    // When false, the record gets a default ptime and the expected line has no stamp text.
    bool stamped;
};

const char kSignature[] = "void Tellan::HelperApp::shutdown()";
// This is the name the expected layouts show for kSignature: the qualified function without return
// type or parameters.
const wchar_t kSiteFunction[] = L"Tellan::HelperApp::shutdown";

// Produces one wchar_t per UTF-16 unit, so a character outside the BMP becomes two units, as
// format's byte conversion sees it.
std::wstring wide(const QString& text)
{
    std::wstring out;
    for (const QChar c : text)
        out.push_back(c.unicode());
    return out;
}

// Inverts wide by truncating each unit to 16 bits; every name used here fits.
QString fromWide(const std::wstring& text)
{
    QString out;
    for (const wchar_t c : text)
        out.append(QChar(static_cast<ushort>(c)));
    return out;
}

// These are the same six characters as the C locale's isspace, fixed here so no locale can change
// the result.
bool isSpace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r'; }

void trim(std::wstring& text)
{
    std::size_t end = text.size();
    while (end > 0 && isSpace(text[end - 1]))
        --end;
    std::size_t begin = 0;
    while (begin < end && isSpace(text[begin]))
        ++begin;
    text = text.substr(begin, end - begin);
}

// The search resumes after the inserted text, so a replacement is never rescanned.
void replaceAll(std::wstring& text, const std::wstring& what, const std::wstring& with)
{
    for (std::size_t at = text.find(what); at != std::wstring::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// Trims, keeps the first character of each whitespace run, then turns "::" into ">" before a lone
// ":" into "-". For example, " a  b::c:d " becomes "a b>c-d". In the other order, "::" would
// become "--".
std::wstring normalized(std::wstring text)
{
    trim(text);
    std::wstring collapsed;
    for (const wchar_t c : text)
        if (!isSpace(c) || collapsed.empty() || !isSpace(collapsed.back()))
            collapsed.push_back(c);
    replaceAll(collapsed, L"::", L">");
    replaceAll(collapsed, L":", L"-");
    return collapsed;
}

// Five spaces follow every line feed, a trailing one included, so "a\n" becomes "a\n     ".
std::wstring indented(std::wstring text)
{
    replaceAll(text, L"\n", L"\n     ");
    return text;
}

// A QString is printed unit by unit through wide. Every other alternative uses the stream's own
// operator, so floats take the default six-significant-digit form.
struct Printer : boost::static_visitor<void> {
    std::wostream& stream;
    explicit Printer(std::wostream& s) : stream(s) {}
    void operator()(const QString& v) const { stream << wide(v); }
    template <class T>
    void operator()(const T& v) const
    {
        stream << v;
    }
};

// The classic locale rules out grouping and decimal commas. boolalpha is used only for structured
// field values, so a bool shows true or false there but 1 or 0 as a plain function field.
std::wstring printed(const Value& value, bool boolAlpha)
{
    std::wostringstream stream;
    stream.imbue(std::locale::classic());
    if (boolAlpha)
        stream << std::boolalpha;
    boost::apply_visitor(Printer(stream), value);
    return stream.str();
}

// Gives the last two decimal digits of a non-negative value: 2023 gives "23" and 9 gives "09".
std::wstring twoDigits(int value)
{
    return std::wstring(1, static_cast<wchar_t>(L'0' + value / 10 % 10)) + static_cast<wchar_t>(L'0' + value % 10);
}

const boost::posix_time::ptime kStamp(boost::gregorian::date(2023, 9, 25), boost::posix_time::time_duration(10, 15, 0));

// Renders YYMMDD:HHMMSS, so kStamp gives "230925:101500", the 13 characters every stamped line
// starts with.
std::wstring stampText(const Sample& sample)
{
    if (!sample.stamped)
        return L"";
    const auto d = kStamp.date();
    const auto t = kStamp.time_of_day();
    return twoDigits(d.year() % 100) + twoDigits(d.month()) + twoDigits(d.day()) + L":" + twoDigits(t.hours())
           + twoDigits(t.minutes()) + twoDigits(t.seconds());
}

// Fields as the record keeps them: by key in UTF-16 order, the first value
// of a key kept, the site's function added when no field has the name.
std::map<std::wstring, Value> fieldMap(const Sample& sample)
{
    // emplace keeps the first value of a repeated key, so "Alpha" 1 then 2 keeps 1. std::map
    // orders the wide keys by unit value, putting upper case before lower.
    std::map<std::wstring, Value> map;
    for (const auto& field : sample.fields)
        map.emplace(wide(field.first), field.second);
    // The site is added after the sample's fields, so a sample field named "function" wins.
    if (sample.site)
        map.emplace(L"function", fromWide(kSiteFunction));
    return map;
}

std::wstring plainLine(const Sample& sample)
{
    const auto fields = fieldMap(sample);
    // The space after the stamp is always added; the final trim removes it when there is no stamp.
    std::wstring line = stampText(sample) + L" ";
    const wchar_t* const words[] = {L" TRACE", L" DEBUG", L" INFO", L" WARNING", L" ERROR"};
    std::wstring label =
        std::wstring(L"Helper") + (sample.level >= 0 && sample.level <= 4 ? words[sample.level] : L" INFO");
    // Right-aligns the label in 17 units: "Helper INFO" is 11 long and gets 6 spaces, "Helper
    // WARNING" gets 3.
    line += std::wstring(17 - label.size(), L' ') + label + L" ";
    // An empty component drops "in " but keeps the space before it, which gives "ERROR  :".
    if (!sample.component.isEmpty())
        line += L"in " + wide(sample.component);
    if (sample.line > 0)
        line += L" line " + std::to_wstring(sample.line);
    // The function field is the only field the plain layout shows.
    const auto function = fields.find(L"function");
    if (function != fields.end())
        line += L", function " + printed(function->second, false);
    line += L" : " + wide(sample.message);
    // Trimming removes a message's trailing whitespace, the space after " :" when there is no
    // message, and the leading space of an unstamped line.
    trim(line);
    return indented(line);
}

std::wstring structuredLine(const Sample& sample)
{
    const auto fields = fieldMap(sample);
    const wchar_t* const letters[] = {L"D", L"D", L"I", L"W", L"E"};
    // The structured line is never trimmed, so an unstamped record starts with a space and an
    // empty message leaves the trailing " : ".
    std::wstring line = stampText(sample) + L" TellanHelper : ";
    // TRACE and DEBUG share "D", and any level outside 0 to 4 gets "I".
    line += std::wstring(sample.level >= 0 && sample.level <= 4 ? letters[sample.level] : L"I") + L" ";
    // Only the event is normalised; the component prints as given.
    line += wide(sample.component) + L" : " + normalized(wide(sample.event)) + L" : ";
    if (!fields.empty()) {
        std::wstring joined;
        for (const auto& field : fields)
            joined += field.first + L" = " + normalized(printed(field.second, true)) + L" , ";
        // Cuts the last " , " before closing with " : ". With no fields, the section is left out
        // entirely.
        line += joined.substr(0, joined.size() - 3) + L" : ";
    }
    // "line N, " keeps its comma and space even when no message follows.
    if (sample.line > 0)
        line += L"line " + std::to_wstring(sample.line) + L", ";
    if (!sample.message.isEmpty()) {
        std::wstring message = wide(sample.message);
        // The message is trimmed before indenting, so a trailing line feed vanishes instead of
        // adding an indent.
        trim(message);
        line += L"Comment In Log:     " + indented(message);
    }
    return line;
}

// Replaces left to right without overlap, resuming after each match: "aa" in "aaa" gives
// "<user_name>a". The empty check keeps find from matching an empty name at every position.
std::wstring scrubbed(const std::wstring& line, const std::wstring& user)
{
    if (user.empty())
        return line;
    std::wstring out;
    std::size_t from = 0;
    for (std::size_t at = line.find(user); at != std::wstring::npos; at = line.find(user, from)) {
        out += line.substr(from, at - from) + L"<user_name>";
        from = at + user.size();
    }
    return out + line.substr(from);
}

std::string bytes(const std::wstring& line)
{
    std::string out;
    for (const wchar_t c : line)
        out.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
    return out;
}

// The structured layout needs a level above TRACE plus a component and an event. Level 7
// qualifies; -1 and 0 do not.
bool isStructured(const Sample& sample)
{
    return sample.level > 0 && !sample.component.isEmpty() && !sample.event.isEmpty();
}

// Forwards each alternative to the LogRecord::addField overload for its type.
struct Adder : boost::static_visitor<void> {
    LogRecord& record;
    const QString& key;
    Adder(LogRecord& r, const QString& k) : record(r), key(k) {}
    template <class T>
    void operator()(const T& v) const
    {
        record.addField(key, v);
    }
};

LogRecord recordOf(const Sample& sample, const Tellan::LogSite& site)
{
    LogRecord r(0);
    // A default-constructed ptime is the "no stamp" case that stampText mirrors.
    r.timestamp = sample.stamped ? kStamp : boost::posix_time::ptime();
    r.setEvent(sample.event);
    // Fields go in sample order, so repeated keys exercise the first-value-kept rule that fieldMap
    // mirrors.
    for (const auto& field : sample.fields)
        boost::apply_visitor(Adder(r, field.first), field.second);
    r.setLevel(sample.level).setComponent(sample.component).setLine(sample.line);
    if (sample.site)
        r.setFunction(site);
    if (!sample.message.isEmpty())
        r.setMessage(sample.message);
    return r;
}

// Records drawn from the choices below with a fixed seed, so that every run
// tries the same ones.
std::vector<Sample> samples()
{
    const int levels[] = {-1, 0, 1, 2, 3, 4, 7};
    const QString components[] = {
        "", "helper", "jsmith", "C:/a b", "x\ny", QString::fromLatin1("caf\xE9"), QString::fromUtf16(u"\u4E2D")};
    const QString events[] = {"", "uploadFinished", " a  b::c:d ", "e\tf\n", "jsmith:x", "::"};
    const int lines[] = {0, 57, -3, 1234567};
    const QString messages[] = {"",
                                "Begin helper shutdown",
                                "  one\ntwo\r\n ",
                                "\n",
                                "   ",
                                "/home/jsmith/jsmithx",
                                QString::fromUtf8("\xC3\xA9|\xE4\xB8\xAD|\xF0\x9F\x8E\xB5"),
                                "a:b  c, d = e"};
    // The sets cover a repeated key, a "function" field that overrides the site, values that need
    // normalising, an empty key and value, a wide key, and extreme integers.
    const std::vector<std::pair<QString, Value>> fieldSets[] = {
        {},
        {{"path", QString("C:/Users/jsmith/Music")}, {"httpStatus", 200u}, {"result", 0}},
        {{"zeta", QString("z")}, {"Alpha", 1}, {"function", QString("N::f  g")}, {"Alpha", 2}},
        {{"flag", true},
         {"f", 0.5f},
         {"d", 1.5e7},
         {"big", qulonglong(1) << 40},
         {"neg", qlonglong(-5)},
         {"tiny", 1e-5},
         {" k ", QString(" v ::x\t\t y ")}},
        {{QString::fromUtf16(u"\u4E2D"), QString::fromUtf16(u"\u00E9\u4E2D")},
         {"x", QString("a\n b")},
         {"", QString("")}},
        {{"function", 3}, {"n", -2147483647 - 1}, {"u", 4294967295u}},
        {{"function", true}, {"w", QString("jsmith jsmith")}},
    };
    // mt19937 is fully specified by the standard, so this seed gives the same 400 samples on every
    // platform.
    std::mt19937 pick(20230925);
    auto any = [&pick](std::size_t size) { return static_cast<std::size_t>(pick() % size); };
    std::vector<Sample> out;
    for (int i = 0; i < 400; ++i) {
        Sample s;
        s.level = levels[any(std::size(levels))];
        s.component = components[any(std::size(components))];
        s.event = events[any(std::size(events))];
        s.line = lines[any(std::size(lines))];
        s.fields = fieldSets[any(std::size(fieldSets))];
        s.site = any(2) == 0;
        s.message = messages[any(std::size(messages))];
        // About seven in eight samples carry a stamp.
        s.stamped = any(8) != 0;
        out.push_back(s);
    }
    return out;
}

class LogLayoutReference : public ::testing::Test {
protected:
    TestSupport::ScriptedAccount account;
    // format reads the user name through this installed account, so each assignment to
    // account.userName takes effect on the next call.
    Tellan::Platform::ScopedInstall<Tellan::Platform::Account> install{&account};
};

} // namespace

TEST_F(LogLayoutReference, FormatGivesTheBytesOfTheWideLayoutsForEveryRecordAndUserName)
{
    const Tellan::LogSite site(kSignature);
    // The names include pieces of the layouts' fixed words, separators, characters above 0xFF, the
    // placeholder itself and names with line feeds.
    const std::vector<std::wstring> names = {
        L"",         L"jsmith",  L"aa",       L"Helper", L"in",     L"line",     L"I",
        L"INFO",     L"0925",    L"57",       L":",      L"n ",     L" : ",      L"J\u00F6rg",
        L"\u4E2D",   L"a?b",     L"?",        L"r,",     L"s ",     L"\n",       L"e :",
        L"function", L"Log:",    L"In Log",   L"=",      L",",      L"TellanH",  L"<user_name>",
        L"user",     L"  ",      L"b>c",      L"C-",     L"\u00E9", L"shutdown", L"Tellan>HelperApp",
        L"j\nsmith", L"t\u00E9", L"x\n     y"};
    for (const Sample& sample : samples()) {
        const LogRecord record = recordOf(sample, site);
        const std::wstring wideLine = isStructured(sample) ? structuredLine(sample) : plainLine(sample);
        std::vector<std::wstring> users = names;
        // Short stretches of the line itself, wherever they stand.
        for (std::size_t at = 0; at < wideLine.size(); ++at)
            for (std::size_t length : {1, 2, 4, 7})
                if (at + length <= wideLine.size())
                    users.push_back(wideLine.substr(at, length));
        // For every name, the whole formatted line must equal the reference scrubbed over the full
        // wide line. A name spanning the stamp, the label or two texts must therefore match or
        // miss exactly as a whole-line search would.
        for (const std::wstring& user : users) {
            account.userName = fromWide(user);
            // Scrubbing happens before narrowing, so a wide name matches its own units, not the
            // '?' they would become.
            const std::string expected = bytes(scrubbed(wideLine, user));
            ASSERT_EQ(record.format(), expected) << "user name \"" << bytes(user) << "\"";
        }
        account.userName = "jsmith";
        // The per-layout formatters are compared in wide form before narrowing, with one fixed
        // name.
        EXPECT_EQ(record.formatPlainLine(), scrubbed(plainLine(sample), L"jsmith"));
        EXPECT_EQ(record.formatStructuredLine(), scrubbed(structuredLine(sample), L"jsmith"));
    }
}

TEST_F(LogLayoutReference, AnUnreadableUserNameLeavesEveryLineAsItIs)
{
    const Tellan::LogSite site(kSignature);
    account.userName = "jsmith";
    // With the name unreadable, nothing is replaced even though userName is still set.
    account.fail = true;
    for (const Sample& sample : samples())
        EXPECT_EQ(recordOf(sample, site).format(),
                  bytes(isStructured(sample) ? structuredLine(sample) : plainLine(sample)));
}
