#pragma once

#include "Logging/LogFields.h"
#include "Logging/LogText.h"

#include <QString>
#include <QVariant>

#include <boost/date_time/posix_time/ptime.hpp>

#include <initializer_list>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

class QByteArray;
class QUrl;

namespace Tellan {

// 0 TRACE, 1 DEBUG, 2 INFO, 3 WARNING, 4 ERROR; any other value is accepted
// and printed as INFO.
typedef int LogLevel;

namespace Level {
enum : int { TRACE = 0, DEBUG = 1, INFO = 2, WARNING = 3, ERROR = 4 };
}

// One log statement's place in the source: the qualified name of its
// function (Latin-1, as the compiler's signature text), as the line shows it
// and as the structured layout normalises it, worked out once for the life
// of the process.
struct LogSite {
    explicit LogSite(const char* signature);
    std::string function;
    std::string normalizedFunction;
};

// One named field of a statement, as the record will store it. It sees the
// text it was made from rather than copying it (a value converted to text is
// kept in the field), so it is made and handed to the record within one
// statement, as an argument is. Narrow text is Latin-1.
class LogField {
public:
    // A key written as a narrow string or as a QString.
    class Key {
    public:
        Key(const char* key) : text(key) {}
        Key(const QString& key) : text(key) {}
        TextView text;
    };

    LogField(Key key, int value);
    LogField(Key key, unsigned int value);
    LogField(Key key, qlonglong value);
    LogField(Key key, qulonglong value);
    LogField(Key key, bool value);
    LogField(Key key, double value);
    LogField(Key key, float value);
    LogField(Key key, const char* value);
    LogField(Key key, const QString& value);
    LogField(Key key, const QByteArray& value);
    LogField(Key key, const QUrl& value);
    // Any other value is taken as the QVariant it would make (a QVariant
    // itself, a short, an enum, a QChar, a QDate...) and stored by the
    // QVariant's type name; one of a type that the record does not take adds
    // nothing.
    template <class T, typename std::enable_if<!std::is_convertible<const T&, const char*>::value
                                                   && std::is_constructible<QVariant, const T&>::value,
                                               int>::type = 0>
    LogField(Key key, const T& value) : LogField(std::move(key), QVariant(value), ByTypeName())
    {
    }

private:
    friend class LogRecord;
    struct ByTypeName {};
    LogField(Key key, const QVariant& value, ByTypeName);

    TextView key_;
    LogValueOf<TextView> value_;
    // Text made for the field (a QByteArray's hex digits, a URL's text),
    // which value_ sees.
    QString made_;
    bool stored_;
};

// One structured log record, built on the logging thread's stack. Its text
// is kept in place (LogText, LogFields), so that a statement builds and
// formats its record without allocating. The layouts, and the members here
// that write them, are LogLine's.
class LogRecord {
public:
    // A field's value with its text as wide text.
    typedef LogValueOf<std::wstring> FieldValue;
    typedef LogFields Fields;

    // forced 1 passes the level filter; the time stamp is now, UTC, whole
    // seconds. Throws std::runtime_error when the clock cannot be converted.
    explicit LogRecord(int forced);

    LogRecord& setEvent(QString event);
    LogRecord& setEvent(const char* event);
    LogRecord& setComponent(QString component);
    LogRecord& setComponent(const char* component);
    LogRecord& setComponentFromSourcePath(QString path);
    LogRecord& setMessage(const QString& message);
    LogRecord& setLevel(int level);
    LogRecord& setLine(int line);
    // A key already present keeps its first value; unknown types add nothing.
    LogRecord& addField(QString key, QVariant value);
    template <class K, class V>
    LogRecord& addField(const K& key, const V& value)
    {
        return addField(LogField(key, value));
    }
    LogRecord& addField(const LogField& field);
    LogRecord& addFields(std::initializer_list<LogField> fields);
    // The field "function": the qualified name of the site's function,
    // unless the record has that field already.
    LogRecord& setFunction(const LogSite& site);

    // The record as one 8-bit line without line end, the user name hidden.
    std::string format() const;
    // Each layout as wide text, the user name hidden.
    std::wstring formatPlainLine() const;
    std::wstring formatStructuredLine() const;

    // "Helper" and the level word, right-aligned in 17 characters.
    static std::wstring levelLabel(LogLevel level);
    // The level letter of the structured layout.
    static std::wstring levelLetter(LogLevel level);
    // "key = value" for each field in key order, the values normalised,
    // joined by " , ".
    static std::wstring formatFields(Fields fields);
    // Trimmed, each run of white space cut to its first character, "::" to
    // ">", every other ":" to "-".
    static std::wstring& normalizeName(std::wstring& name);
    // As the stream's own insertion writes the value, with its flags.
    static void printFieldValue(const FieldValue& value, std::wostream& stream);

    int forced;
    int line;
    LogText event;
    LogText component;
    LogText message;
    Fields fields;
    boost::posix_time::ptime timestamp;
    LogLevel level;
    // The field "function" of a statement, kept with its site rather than
    // copied into `fields` for every line; null when the record has none or
    // carries it in `fields`.
    const LogSite* site;
};

// Every line feed followed by five spaces.
std::wstring& indentContinuationLines(std::wstring& text);

// Every occurrence of the current user name replaced by "<user_name>".
std::wstring scrubUserName(std::wstring line);

} // namespace Tellan

// Writes the UTF-16 units of text. Global, beside QString, so that every log
// site finds it.
std::wostream& operator<<(std::wostream& stream, const QString& text);
