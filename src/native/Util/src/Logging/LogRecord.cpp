/*
 * Builds one structured log record and prints its field values, leaving both line layouts to
 * LogLine. A record takes its time stamp when constructed, converting the clock to UTC calendar
 * fields at most once per second on each thread. Chained setters then fill its texts and fields.
 * LogField turns a statement's argument into a view; converted text is kept in the field's made_.
 * The function name comes from a LogSite computed once, or from a "function" field, never both:
 * addField and setFunction each give way to whichever came first.
 */
#include "Logging/LogRecord.h"

#include "Logging/FunctionName.h"
#include "Logging/LogLine.h"
#include "Text/WideText.h"

#include <QByteArray>
#include <QUrl>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <ctime>
#include <stdexcept>

namespace Tellan {

namespace {

const char kFunctionKey[] = "function";

// A moment as UTC calendar fields, from whole days since 1970-01-01 and the
// second within the day. Throws when it lies outside the calendar's years.
boost::posix_time::ptime utcTimeOf(std::time_t moment)
{
    constexpr std::int64_t kSecondsPerDay = 24 * 60 * 60;
    const auto seconds = static_cast<std::int64_t>(moment);
    // Division truncates toward zero, so a negative moment leaves a negative remainder. For
    // example, -1 gives days 0 and second -1, corrected below to day -1 and second 86399, which is
    // 1969-12-31 23:59:59.
    std::int64_t days = seconds / kSecondsPerDay;
    std::int64_t second = seconds % kSecondsPerDay;
    if (second < 0) {
        // Before 1970: the day before, counted from its start.
        second += kSecondsPerDay;
        --days;
    }
    const boost::gregorian::date epoch(1970, 1, 1);
    const boost::gregorian::date first(boost::date_time::min_date_time);
    const boost::gregorian::date last(boost::date_time::max_date_time);
    // Keeps epoch plus days within the calendar's first and last dates, so the date below can be
    // made; any other moment throws.
    if (days < (first - epoch).days() || days > (last - epoch).days())
        throw std::runtime_error("could not convert calendar time to UTC time");
    return boost::posix_time::ptime(epoch + boost::gregorian::days(static_cast<long>(days)),
                                    boost::posix_time::seconds(static_cast<long>(second)));
}

// The record's time: now in UTC to the second. The calendar conversion is
// made once per second and thread.
boost::posix_time::ptime utcNowToTheSecond()
{
    thread_local std::time_t cachedSecond = -1;
    thread_local boost::posix_time::ptime cachedTime;
    const std::time_t now = std::time(nullptr);
    // The starting value -1 and a failed clock reading (-1) are never served from the cache, so
    // each such call converts again.
    if (now == cachedSecond && now != -1)
        return cachedTime;
    const boost::posix_time::ptime time = utcTimeOf(now);
    // The cache is written only after a conversion succeeds, so a throw leaves the previous second
    // cached.
    cachedSecond = now;
    cachedTime = time;
    return time;
}

} // namespace

LogSite::LogSite(const char* signature)
{
    // Done once for each site, so every line from that statement reuses both strings.
    function = qualifiedFunctionName(signature);
    normalizedFunction = LogLine::normalized(function);
}

LogField::LogField(Key key, int value) : key_(key.text), value_(value), stored_(true) {}
LogField::LogField(Key key, unsigned int value) : key_(key.text), value_(value), stored_(true) {}
LogField::LogField(Key key, qlonglong value) : key_(key.text), value_(qint64(value)), stored_(true) {}
LogField::LogField(Key key, qulonglong value) : key_(key.text), value_(quint64(value)), stored_(true) {}
LogField::LogField(Key key, bool value) : key_(key.text), value_(value), stored_(true) {}
LogField::LogField(Key key, double value) : key_(key.text), value_(value), stored_(true) {}
LogField::LogField(Key key, float value) : key_(key.text), value_(value), stored_(true) {}
LogField::LogField(Key key, const char* value) : key_(key.text), value_(TextView(value)), stored_(true) {}
LogField::LogField(Key key, const QString& value) : key_(key.text), value_(TextView(value)), stored_(true) {}
LogField::LogField(Key key, const QByteArray& value)
    : key_(key.text), made_(QString::fromLatin1(value.toHex())), stored_(true)
{
    // Assigned in the body, after made_ is built, so that the view points into this field's own
    // made_.
    value_ = TextView(made_);
}
LogField::LogField(Key key, const QUrl& value) : key_(key.text), made_(value.toString()), stored_(true)
{
    value_ = TextView(made_);
}

LogField::LogField(Key key, const QVariant& value, ByTypeName) : key_(key.text), stored_(true)
{
    // By the value's type name, in this order.
    const char* const typeName = value.typeName();
    // An invalid QVariant has no type name; it compares as empty and ends in stored_ = false.
    const QByteArray type(typeName ? typeName : "");
    if (type == "QString" || type == "QUrl") {
        made_ = value.toString();
        value_ = TextView(made_);
    } else if (type == "QByteArray") {
        made_ = QString::fromLatin1(value.toByteArray().toHex());
        value_ = TextView(made_);
    } else if (type == "int")
        value_ = value.toInt();
    else if (type == "double")
        value_ = value.toDouble();
    else if (type == "uint")
        value_ = value.toUInt();
    else if (type == "qulonglong")
        value_ = static_cast<quint64>(value.toULongLong());
    else if (type == "qlonglong")
        value_ = static_cast<qint64>(value.toLongLong());
    else if (type == "bool")
        value_ = value.toBool();
    else if (type == "float")
        value_ = value.toFloat();
    else
        stored_ = false;
}

LogRecord::LogRecord(int forcedFlag)
    : forced(forcedFlag), line(0), timestamp(utcNowToTheSecond()), level(Level::INFO), site(nullptr)
{
}

LogRecord& LogRecord::setEvent(QString text)
{
    event.assign(text);
    return *this;
}

LogRecord& LogRecord::setEvent(const char* text)
{
    event.assign(text);
    return *this;
}

LogRecord& LogRecord::setComponent(QString text)
{
    component.assign(text);
    return *this;
}

LogRecord& LogRecord::setComponent(const char* text)
{
    component.assign(text);
    return *this;
}

LogRecord& LogRecord::setComponentFromSourcePath(QString path)
{
    // Both separators count, whatever the platform.
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // stem() drops only the last extension, and the loop drops the rest. For example,
    // "src\a\Foo.test.cpp" becomes "src/a/Foo.test.cpp", then "Foo.test", then "Foo".
    boost::filesystem::path p = boost::filesystem::path(path.toStdString()).stem();
    while (p.has_extension())
        p = p.stem();
    component.assign(QString::fromStdString(p.string()));
    return *this;
}

LogRecord& LogRecord::setMessage(const QString& text)
{
    message.assign(text);
    return *this;
}

LogRecord& LogRecord::setLevel(int value)
{
    level = value;
    return *this;
}

LogRecord& LogRecord::setLine(int value)
{
    line = value;
    return *this;
}

LogRecord& LogRecord::addField(QString key, QVariant value) { return addField(LogField(key, value)); }

LogRecord& LogRecord::addField(const LogField& field)
{
    // A value of an untaken type was marked unstored by its constructor, and is dropped here.
    if (!field.stored_)
        return *this;
    // The site's function counts as the field "function" already present.
    if (site && field.key_ == TextView(kFunctionKey))
        return *this;
    fields.add(field.key_, field.value_);
    return *this;
}

LogRecord& LogRecord::addFields(std::initializer_list<LogField> list)
{
    for (const LogField& f : list)
        addField(f);
    return *this;
}

LogRecord& LogRecord::setFunction(const LogSite& functionSite)
{
    // The first site wins, and an earlier "function" field wins over any site, so the key has at
    // most one source.
    if (!site && fields.count(kFunctionKey) == 0)
        site = &functionSite;
    return *this;
}

namespace {
// Writes each alternative of the value with the stream's own operator<<, so numbers follow the
// stream's flags.
struct FieldPrinter : boost::static_visitor<void> {
    std::wostream& stream;
    explicit FieldPrinter(std::wostream& s) : stream(s) {}
    template <class T>
    void operator()(const T& value) const
    {
        stream << value;
    }
};
} // namespace

void LogRecord::printFieldValue(const FieldValue& value, std::wostream& stream)
{
    boost::apply_visitor(FieldPrinter(stream), value);
}

} // namespace Tellan

// Converts through Text::toWide, then writes the wide string.
std::wostream& operator<<(std::wostream& stream, const QString& text) { return stream << Tellan::Text::toWide(text); }
