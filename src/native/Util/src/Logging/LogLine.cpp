/*
 * Writes a LogRecord as one line into an 8-bit or wide string. A record with a level, a component
 * and an event takes the structured layout: time, prefix, level letter, component, event, fields,
 * source line, then the message. Any other record takes the plain layout: time, label, component,
 * line, function, then the message. Writer makes room ahead in the string and cuts it back at
 * finish(). Each record text is written in one of three Shapes. The current user name is hidden by
 * a per-thread UserNameScrub. Its search mode decides whether each record text, the whole line, or
 * a wide copy of the line is scrubbed.
 */
#include "Logging/LogLine.h"

#include "Logging/LogRecord.h"
#include "Logging/NumberText.h"
#include "Logging/UserNameScrub.h"
#include "Text/WideText.h"
#include "UserName/UserName.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace Tellan {

namespace {

// These layout texts, with every level label and letter, are the list handed to the scrub in
// userNameScrub.
const char kLinePrefix[] = " TellanHelper : ";
const char kSeparator[] = " : ";
const char kFieldSeparator[] = " , ";
const char kKeyValueSeparator[] = " = ";
const char kMessageLeadIn[] = "Comment In Log:     ";
const char kContinuationIndent[] = "     ";
const char kFunctionKey[] = "function";
// The plain layout's lead-ins of the component, the source line and the
// function; the structured layout's source line.
const char kComponentLeadIn[] = "in ";
const char kPlainLineLeadIn[] = " line ";
const char kFunctionLeadIn[] = ", function ";
const char kLineLeadIn[] = "line ";
const char kLineEnd[] = ", ";

// Each label is 17 characters, right-aligned. Any level that is not TRACE, DEBUG, WARNING or ERROR
// gets the INFO label.
std::string_view levelLabelText(int level)
{
    switch (level) {
    case Level::TRACE: return "     Helper TRACE";
    case Level::DEBUG: return "     Helper DEBUG";
    case Level::WARNING: return "   Helper WARNING";
    case Level::ERROR: return "     Helper ERROR";
    default: return "      Helper INFO";
    }
}

std::string_view levelLetterText(int level)
{
    switch (level) {
    // TRACE and DEBUG share the letter "D".
    case Level::TRACE:
    case Level::DEBUG: return "D";
    case Level::WARNING: return "W";
    case Level::ERROR: return "E";
    default: return "I";
    }
}

// A line's unit for a UTF-16 unit: in 8-bit text its Latin-1 byte, or "?"
// above U+00FF; in wide text the unit itself.
template <class Char>
Char lineUnit(std::uint32_t unit);

template <>
char lineUnit<char>(std::uint32_t unit)
{
    // For example, U+00E9 becomes byte 0xE9 and U+20AC becomes '?'.
    return unit <= 0xFF ? static_cast<char>(unit) : '?';
}

template <>
wchar_t lineUnit<wchar_t>(std::uint32_t unit)
{
    return static_cast<wchar_t>(unit);
}

// How a text of the record is written.
enum class Shape {
    AsIs,
    // Every line feed followed by five spaces.
    Indented,
    // Trimmed, white-space runs cut to their first character, "::" to ">",
    // ":" to "-".
    Normalized,
};

template <class Unit>
std::basic_string_view<Unit> trimmed(std::basic_string_view<Unit> text)
{
    while (!text.empty() && isSpace(unitValue(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(unitValue(text.back())))
        text.remove_suffix(1);
    return text;
}

TextView trimmed(TextView text)
{
    return text.visit([](auto units) { return TextView(trimmed(units)); });
}

TextView trimmedEnd(TextView text)
{
    return text.visit([](auto units) {
        while (!units.empty() && isSpace(unitValue(units.back())))
            units.remove_suffix(1);
        return TextView(units);
    });
}

// Appends the texts of one line to a string of 8-bit or wide text. It
// writes into room made ahead in the string, which finish() cuts to what was
// written. The record's own texts go through the scrub, when it is given
// one, each as soon as it stands in the line.
template <class String>
class Writer {
public:
    typedef typename String::value_type Char;

    // end_ starts at the string's current size, so the writer appends after whatever the string
    // already holds.
    Writer(String& out, const UserNameScrub* recordScrub) : out_(out), end_(out.size()), recordScrub_(recordScrub) {}

    // Needed after writing: without it the string keeps the unwritten tail that room() made.
    void finish() { out_.resize(end_); }

    // The layout's own text (ASCII).
    void fixed(std::string_view text)
    {
        Char* to = room(text.size());
        if constexpr (std::is_same<Char, char>::value)
            std::memcpy(to, text.data(), text.size());
        else
            std::copy(text.begin(), text.end(), to);
        end_ += text.size();
    }

    // "%y%m%d:%H%M%S"; the text of the last second is kept per thread.
    void timestamp(const boost::posix_time::ptime& t)
    {
        // Per thread, so no lock is needed. The text is worked out again whenever t differs from
        // the last time this thread formatted.
        thread_local boost::posix_time::ptime cachedTime;
        thread_local char cachedText[13];
        if (t != cachedTime) {
            const auto ymd = t.date().year_month_day();
            const auto time = t.time_of_day();
            // Each part is written as two digits, with ':' before the hours, making 13 characters.
            // For example, 2024-03-05 14:15:09 gives "240305:141509".
            const int parts[] = {static_cast<int>(ymd.year) % 100, static_cast<int>(ymd.month),
                                 static_cast<int>(ymd.day),        static_cast<int>(time.hours()),
                                 static_cast<int>(time.minutes()), static_cast<int>(time.seconds())};
            char* at = cachedText;
            for (int i = 0; i < 6; ++i) {
                if (i == 3)
                    *at++ = ':';
                *at++ = static_cast<char>('0' + parts[i] / 10 % 10);
                *at++ = static_cast<char>('0' + parts[i] % 10);
            }
            cachedTime = t;
        }
        fixed(std::string_view(cachedText, sizeof cachedText));
    }

    // One of the record's texts.
    void recordText(TextView text, Shape shape)
    {
        text.visit([this, shape](auto units) { recordText(units, shape); });
    }
    template <class Unit>
    void recordText(std::basic_string_view<Unit> text, Shape shape)
    {
        // Trimming comes before the empty test, so a text of only white space writes nothing.
        if (shape == Shape::Normalized)
            text = trimmed(text);
        if (text.empty())
            return;
        // Only the part just written, from `at` to end_, is searched by the scrub.
        const std::size_t at = end_;
        switch (shape) {
        case Shape::AsIs: end_ = writeAsIs(text, room(text.size())); break;
        case Shape::Indented: end_ = writeIndented(text); break;
        case Shape::Normalized: end_ = writeNormalized(text, room(text.size())); break;
        }
        scrubFrom(at);
    }

    // The record's own ASCII text: a number, a bool.
    void ascii(std::string_view text)
    {
        const std::size_t at = end_;
        fixed(text);
        scrubFrom(at);
    }

    // A field's value: text in the given shape, numbers as a wide stream
    // prints them, bool as "true" or "false" with boolAlpha, else as 1 or 0.
    void value(const LogFields::Value& value, bool boolAlpha, Shape shape);

private:
    // Where `size` more units go; the string grows by at least half, so that
    // its room is made a few times per line at most.
    Char* room(std::size_t size)
    {
        // For example, with size 200, end_ 190 and 20 more units, the string grows to max(210, 200
        // + 100 + 128) = 428.
        if (end_ + size > out_.size())
            out_.resize(std::max(end_ + size, out_.size() + out_.size() / 2 + 128));
        return &out_[end_];
    }

    std::size_t written(const Char* to) const { return static_cast<std::size_t>(to - out_.data()); }

    template <class Unit>
    std::size_t writeAsIs(std::basic_string_view<Unit> text, Char* to)
    {
        // memcpy only when both sides are 8-bit. Any other pair goes unit by unit through
        // lineUnit, which writes units above 0xFF as '?' in an 8-bit line.
        if constexpr (std::is_same<Unit, char>::value && std::is_same<Char, char>::value) {
            std::memcpy(to, text.data(), text.size());
            return written(to + text.size());
        }
        for (const Unit unit : text)
            *to++ = lineUnit<Char>(unitValue(unit));
        return written(to);
    }

    template <class Unit>
    std::size_t writeIndented(std::basic_string_view<Unit> text)
    {
        // Text without a line feed is written as is. Otherwise room is made for five extra spaces
        // per feed: "a\nb" takes 3 + 5 = 8 units and becomes "a\n     b".
        if (std::char_traits<Unit>::find(text.data(), text.size(), Unit('\n')) == nullptr)
            return writeAsIs(text, room(text.size()));
        const auto feeds = static_cast<std::size_t>(std::count(text.begin(), text.end(), Unit('\n')));
        Char* to = room(text.size() + feeds * (sizeof kContinuationIndent - 1));
        for (const Unit unit : text) {
            *to++ = lineUnit<Char>(unitValue(unit));
            if (unit == Unit('\n'))
                for (std::size_t i = 0; i + 1 < sizeof kContinuationIndent; ++i)
                    *to++ = Char(' ');
        }
        return written(to);
    }

    // The text already trimmed; never longer than it was.
    template <class Unit>
    std::size_t writeNormalized(std::basic_string_view<Unit> text, Char* to)
    {
        // For example, "a  b::c:d" becomes "a b>c-d". Units below '!' that are not white space are
        // copied as they are. Output is never longer than the input, so the caller's
        // room(text.size()) is enough.
        bool previousSpace = false;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const std::uint32_t unit = unitValue(text[i]);
            // Neither white space (all of it below "!") nor a colon.
            if (unit > ' ' && unit != ':') {
                *to++ = lineUnit<Char>(unit);
                previousSpace = false;
            } else if (isSpace(unit)) {
                if (!previousSpace)
                    *to++ = lineUnit<Char>(unit);
                previousSpace = true;
            } else if (unit != ':') {
                *to++ = lineUnit<Char>(unit);
                previousSpace = false;
            } else if (i + 1 < text.size() && text[i + 1] == Unit(':')) {
                *to++ = Char('>');
                previousSpace = false;
                ++i;
            } else {
                *to++ = Char('-');
                previousSpace = false;
            }
        }
        return written(to);
    }

    void scrubFrom(std::size_t at)
    {
        // Only 8-bit lines are scrubbed here; wide lines are scrubbed whole by their callers. The
        // string is cut to end_ before replaceIn because the replacement can change its length.
        // end_ is then taken from the new size, and later writes make room again.
        if constexpr (std::is_same<Char, char>::value) {
            if (!recordScrub_ || !recordScrub_->holdsName(out_.data() + at, out_.data() + end_))
                return;
            out_.resize(end_);
            recordScrub_->replaceIn(out_, at);
            end_ = out_.size();
        }
    }

    String& out_;
    // The end of what was written; out_ may run on with room made ahead.
    std::size_t end_;
    const UserNameScrub* recordScrub_;
};

template <class String>
struct ValueWriter : boost::static_visitor<void> {
    Writer<String>& writer;
    bool boolAlpha;
    Shape shape;
    ValueWriter(Writer<String>& w, bool alpha, Shape s) : writer(w), boolAlpha(alpha), shape(s) {}
    void operator()(TextView text) const { writer.recordText(text, shape); }
    // Field values are written with boolAlpha set. The plain layout's function value is written
    // without it, so a bool there reads 1 or 0.
    void operator()(bool v) const { writer.ascii(boolAlpha ? (v ? "true" : "false") : (v ? "1" : "0")); }
    void operator()(float v) const { writer.ascii(NumberText::floating(v).view()); }
    void operator()(double v) const { writer.ascii(NumberText::floating(v).view()); }
    template <class Integer>
    void operator()(Integer v) const
    {
        writer.ascii(NumberText::integer(v).view());
    }
};

template <class String>
void Writer<String>::value(const LogFields::Value& value, bool boolAlpha, Shape shape)
{
    boost::apply_visitor(ValueWriter<String>(*this, boolAlpha, shape), value);
}

template <class String>
void writeFields(Writer<String>& w, const LogFields& fields, const LogSite* site)
{
    bool first = true;
    const auto separate = [&w, &first] {
        if (!first)
            w.fixed(kFieldSeparator);
        first = false;
    };
    // The site's function, already normalised, stands among the fields in
    // key order.
    bool functionDue = site != nullptr;
    const auto siteFunction = [&] {
        separate();
        w.fixed(kFunctionKey);
        w.fixed(kKeyValueSeparator);
        w.recordText(std::string_view(site->normalizedFunction), Shape::AsIs);
        functionDue = false;
    };
    for (const LogFields::Field field : fields) {
        // A field keyed exactly "function" does not compare above the key, so it is written before
        // the site's function.
        if (functionDue && field.key.compare(kFunctionKey) > 0)
            siteFunction();
        separate();
        w.recordText(field.key, Shape::AsIs);
        w.fixed(kKeyValueSeparator);
        w.value(field.value, true, Shape::Normalized);
    }
    if (functionDue)
        siteFunction();
}

// The plain layout is trimmed as a whole; here each of its ends is written
// trimmed instead.
template <class String>
void writePlain(Writer<String>& w, const LogRecord& r)
{
    // Without a time stamp, "     Helper ERROR" becomes "Helper ERROR".
    std::string_view label = levelLabelText(r.level);
    if (r.timestamp.is_special()) {
        // Without a time stamp the line starts with the label's first word.
        label.remove_prefix(label.find_first_not_of(' '));
    } else {
        w.timestamp(r.timestamp);
        w.fixed(" ");
    }
    w.fixed(label);
    w.fixed(" ");
    if (!r.component.empty()) {
        w.fixed(kComponentLeadIn);
        w.recordText(r.component.view(), Shape::Indented);
    }
    if (r.line > 0) {
        w.fixed(kPlainLineLeadIn);
        w.fixed(NumberText::integer(r.line).view());
    }
    // A "function" field in the record is used in place of the site's function.
    const std::size_t function = r.fields.find(kFunctionKey);
    if (function != r.fields.size()) {
        w.fixed(kFunctionLeadIn);
        w.value(r.fields[function].value, false, Shape::Indented);
    } else if (r.site) {
        w.fixed(kFunctionLeadIn);
        w.recordText(std::string_view(r.site->function), Shape::Indented);
    }
    // " : " loses its space when no message follows.
    const TextView message = trimmedEnd(r.message.view());
    w.fixed(" :");
    if (!message.empty()) {
        w.fixed(" ");
        w.recordText(message, Shape::Indented);
    }
}

template <class String>
void writeStructured(Writer<String>& w, const LogRecord& r)
{
    if (!r.timestamp.is_special())
        w.timestamp(r.timestamp);
    w.fixed(kLinePrefix);
    w.fixed(levelLetterText(r.level));
    w.fixed(" ");
    w.recordText(r.component.view(), Shape::AsIs);
    w.fixed(kSeparator);
    w.recordText(r.event.view(), Shape::Normalized);
    w.fixed(kSeparator);
    // The fields part and its separator are written only when there are fields or a site. The site
    // supplies the "function" field.
    if (!r.fields.empty() || r.site) {
        writeFields(w, r.fields, r.site);
        w.fixed(kSeparator);
    }
    if (r.line > 0) {
        w.fixed(kLineLeadIn);
        w.fixed(NumberText::integer(r.line).view());
        w.fixed(kLineEnd);
    }
    if (!r.message.empty()) {
        w.fixed(kMessageLeadIn);
        // The message is written with its continuation lines indented. The lead-in depends on the
        // untrimmed message being non-empty.
        w.recordText(trimmed(r.message.view()), Shape::Indented);
    }
}

// Structured for a record of a level above 0 with a component and an event
// name; plain otherwise.
bool isStructured(const LogRecord& record)
{
    // A record of level 0, or one missing its component or event, takes the plain layout.
    return record.level > 0 && !record.component.empty() && !record.event.empty();
}

template <class String>
void write(String& out, const LogRecord& record, const UserNameScrub* recordScrub)
{
    Writer<String> w(out, recordScrub);
    if (isStructured(record))
        writeStructured(w, record);
    else
        writePlain(w, record);
    w.finish();
}

// What `write` writes into a string of its own, the user name not hidden.
template <class String, class Write>
String writtenBy(Write write)
{
    String out;
    Writer<String> w(out, nullptr);
    write(w);
    w.finish();
    return out;
}

} // namespace

namespace LogLine {

void append(std::string& out, const LogRecord& record)
{
    const UserNameScrub& scrub = userNameScrub();
    const std::size_t at = out.size();
    // RecordTexts scrubs each record text while it is written, leaving layout text untouched. Line
    // scrubs the finished line from `at`, so earlier content of out is kept as it is. WideLine
    // writes a wide line, scrubs it, and appends its Latin-1 units.
    switch (scrub.search()) {
    case UserNameScrub::Search::None: write(out, record, nullptr); break;
    case UserNameScrub::Search::RecordTexts: write(out, record, &scrub); break;
    case UserNameScrub::Search::Line:
        write(out, record, nullptr);
        scrub.replaceIn(out, at);
        break;
    case UserNameScrub::Search::WideLine: {
        std::wstring wide;
        write(wide, record, nullptr);
        scrub.replaceIn(wide, 0);
        out += Text::toLatin1Units(wide);
        break;
    }
    }
}

std::string normalized(std::string_view latin1)
{
    return writtenBy<std::string>([latin1](Writer<std::string>& w) { w.recordText(latin1, Shape::Normalized); });
}

const UserNameScrub& userNameScrub()
{
    // The name is read on every call, but the scrub is rebuilt only when it differs from the name
    // the scrub holds.
    char16_t units[Zorvik::SystemInfo::userNameCapacity];
    const std::u16string_view name(units, Zorvik::SystemInfo::getUserName(units));
    // Being trivially destructible, the thread_local object has no destructor to run at thread
    // exit, so it stays usable for lines logged then.
    static_assert(std::is_trivially_destructible<UserNameScrub>::value, "serves lines logged as its thread ends");
    thread_local UserNameScrub scrub;
    if (scrub.name() != name) {
        scrub = UserNameScrub(name, {kLinePrefix,
                                     kSeparator,
                                     kFieldSeparator,
                                     kKeyValueSeparator,
                                     kMessageLeadIn,
                                     kFunctionKey,
                                     kComponentLeadIn,
                                     kPlainLineLeadIn,
                                     kFunctionLeadIn,
                                     kLineLeadIn,
                                     kLineEnd,
                                     levelLabelText(Level::TRACE),
                                     levelLabelText(Level::DEBUG),
                                     levelLabelText(Level::INFO),
                                     levelLabelText(Level::WARNING),
                                     levelLabelText(Level::ERROR),
                                     levelLetterText(Level::DEBUG),
                                     levelLetterText(Level::INFO),
                                     levelLetterText(Level::WARNING),
                                     levelLetterText(Level::ERROR)});
    }
    return scrub;
}

} // namespace LogLine

std::string LogRecord::format() const
{
    std::string line;
    // Writer sizes by size(), not capacity, so growth within this reserve does not reallocate.
    line.reserve(256);
    LogLine::append(line, *this);
    return line;
}

std::wstring LogRecord::formatPlainLine() const
{
    // The wide line is written without a scrub, then scrubbed whole.
    return scrubUserName(writtenBy<std::wstring>([this](Writer<std::wstring>& w) { writePlain(w, *this); }));
}

std::wstring LogRecord::formatStructuredLine() const
{
    return scrubUserName(writtenBy<std::wstring>([this](Writer<std::wstring>& w) { writeStructured(w, *this); }));
}

std::wstring LogRecord::levelLabel(LogLevel value)
{
    const std::string_view label = levelLabelText(value);
    return std::wstring(label.begin(), label.end());
}

std::wstring LogRecord::levelLetter(LogLevel value)
{
    const std::string_view letter = levelLetterText(value);
    return std::wstring(letter.begin(), letter.end());
}

std::wstring LogRecord::formatFields(Fields fields)
{
    // No site is passed, so no "function" field is added here.
    return writtenBy<std::wstring>([&fields](Writer<std::wstring>& w) { writeFields(w, fields, nullptr); });
}

std::wstring& LogRecord::normalizeName(std::wstring& name)
{
    // The name is replaced by its normalized copy, e.g. " a::b " becomes "a>b".
    name = writtenBy<std::wstring>(
        [&name](Writer<std::wstring>& w) { w.recordText(std::wstring_view(name), Shape::Normalized); });
    return name;
}

std::wstring& indentContinuationLines(std::wstring& text)
{
    text = writtenBy<std::wstring>(
        [&text](Writer<std::wstring>& w) { w.recordText(std::wstring_view(text), Shape::Indented); });
    return text;
}

std::wstring scrubUserName(std::wstring line)
{
    // Scrubs from the start, over the whole line.
    LogLine::userNameScrub().replaceIn(line, 0);
    return line;
}

} // namespace Tellan
