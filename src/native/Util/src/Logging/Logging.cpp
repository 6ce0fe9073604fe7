#include "Logging/Logging.h"

#include "Logger/Logger.h"
#include "Logging/LogLine.h"
#include "Logging/NumberText.h"

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/locks.hpp>

#include <locale>
#include <thread>

namespace Tellan {

namespace {

// Each byte of narrow text written into a statement becomes the wide
// character of the same value, as on Windows; the "C" locale would drop or
// mangle every byte above 0x7F.
class ByteWidening : public std::ctype<wchar_t> {
protected:
    wchar_t do_widen(char c) const override { return static_cast<unsigned char>(c); }
    const char* do_widen(const char* begin, const char* end, wchar_t* out) const override
    {
        for (; begin != end; ++begin, ++out)
            *out = static_cast<unsigned char>(*begin);
        return end;
    }
};

const std::locale& statementLocale()
{
    static const std::locale* const locale = new std::locale(std::locale::classic(), new ByteWidening());
    return *locale;
}

} // namespace

Logging::LogStream::~LogStream()
{
    try {
        if (wide) {
            const std::wstring streamed = wide->str();
            if (!streamed.empty()) {
                record.message.clear();
                record.message.appendWide(streamed.data(), streamed.data() + streamed.size());
            }
        }
        Logging::instance().log(record);
    } catch (...) {
        // A statement never fails its caller; the record is lost.
    }
}

LogText& Logging::LogStream::text()
{
    if (!written) {
        record.message.clear();
        written = true;
    }
    return record.message;
}

void Logging::LogStream::appendAscii(std::string_view ascii) { text().append(TextView(ascii.data(), ascii.size())); }

std::wostream& Logging::LogStream::stream()
{
    if (!wide) {
        wide.reset(new std::wostringstream());
        wide->imbue(statementLocale());
        if (written)
            *wide << record.message.toWide();
    }
    return *wide;
}

Logging::LogStream& Logging::LogStream::operator<<(const char* value)
{
    if (wide || !value)
        stream() << value; // a null string sets the stream's bad bit
    else if (*value)
        text().append(TextView(value));
    return *this;
}

Logging::LogStream& Logging::LogStream::operator<<(char c)
{
    if (wide)
        *wide << c;
    else
        text().append(static_cast<char16_t>(static_cast<unsigned char>(c)));
    return *this;
}

Logging::LogStream& Logging::LogStream::operator<<(const wchar_t* value)
{
    if (wide || !value)
        stream() << value;
    else if (*value)
        text().appendWide(value, value + std::char_traits<wchar_t>::length(value));
    return *this;
}

Logging::LogStream& Logging::LogStream::operator<<(const std::wstring& value)
{
    if (wide)
        *wide << value;
    else if (!value.empty())
        text().appendWide(value.data(), value.data() + value.size());
    return *this;
}

Logging::LogStream& Logging::LogStream::operator<<(const QString& value)
{
    if (wide)
        *wide << value;
    else if (!value.isEmpty())
        text().append(TextView(value));
    return *this;
}

Logging::LogStream& Logging::LogStream::operator<<(bool value)
{
    if (wide)
        *wide << value;
    else
        text().append(value ? u'1' : u'0');
    return *this;
}

#define TELLAN_LOG_STREAM_NUMBER_(Type, kind)                                                                          \
    Logging::LogStream& Logging::LogStream::operator<<(Type value)                                                     \
    {                                                                                                                  \
        if (wide)                                                                                                      \
            *wide << value;                                                                                            \
        else                                                                                                           \
            appendAscii(NumberText::kind(value).view());                                                               \
        return *this;                                                                                                  \
    }
TELLAN_LOG_STREAM_NUMBER_(int, integer)
TELLAN_LOG_STREAM_NUMBER_(unsigned int, integer)
TELLAN_LOG_STREAM_NUMBER_(long, integer)
TELLAN_LOG_STREAM_NUMBER_(unsigned long, integer)
TELLAN_LOG_STREAM_NUMBER_(long long, integer)
TELLAN_LOG_STREAM_NUMBER_(unsigned long long, integer)
TELLAN_LOG_STREAM_NUMBER_(double, floating)
TELLAN_LOG_STREAM_NUMBER_(float, floating)
#undef TELLAN_LOG_STREAM_NUMBER_

namespace {

// The sink, and its dispatcher, whose write() or attach() the calling thread
// is inside.
struct InsideSink {
    const Logging* dispatcher;
    Logger* sink;
};
thread_local InsideSink insideSink = {nullptr, nullptr};

class EnterSink {
public:
    EnterSink(const Logging* dispatcher, Logger* sink) : saved_(insideSink) { insideSink = {dispatcher, sink}; }
    ~EnterSink() { insideSink = saved_; }
    EnterSink(const EnterSink&) = delete;
    EnterSink& operator=(const EnterSink&) = delete;

private:
    InsideSink saved_;
};

// The innermost Holding of this thread.
thread_local Logging::Holding* holding = nullptr;

// The text of the line being logged: the thread's own string, whose room is
// kept from line to line so that a line costs no allocation. A line logged
// while that string is in use (by a sink that logs inside its write) or once
// the thread's objects are gone at its end takes a string of its own.
struct ThreadLine {
    std::string text;
    bool inUse = false;
    ~ThreadLine();
};
thread_local bool threadLineGone = false;
thread_local ThreadLine threadLine;
ThreadLine::~ThreadLine() { threadLineGone = true; }

// Room beyond which the thread's string is not kept after a long line.
constexpr std::size_t kKeptLineRoom = 64 * 1024;

class LineText {
public:
    LineText() : shared_(nullptr)
    {
        if (!threadLineGone && !threadLine.inUse) {
            shared_ = &threadLine;
            shared_->inUse = true;
            shared_->text.clear();
        }
    }
    ~LineText()
    {
        if (!shared_)
            return;
        if (shared_->text.capacity() > kKeptLineRoom)
            std::string().swap(shared_->text);
        shared_->inUse = false;
    }
    LineText(const LineText&) = delete;
    LineText& operator=(const LineText&) = delete;

    std::string& get() { return shared_ ? shared_->text : own_; }

private:
    ThreadLine* shared_;
    std::string own_;
};

} // namespace

Logging::Holding::Holding(Logging& d) : dispatcher(d), outer(holding) { holding = this; }

Logging::Holding::~Holding()
{
    holding = outer;
    try {
        // An enclosing hold of the same dispatcher takes them over.
        for (Holding* held = outer; held; held = held->outer)
            if (&held->dispatcher == &dispatcher) {
                for (std::string& line : lines)
                    held->lines.push_back(std::move(line));
                return;
            }
        for (const std::string& line : lines)
            dispatcher.deliver(line);
    } catch (...) {
        // Like a statement, never fails its caller; the rest is lost.
    }
}

Logging::Logging() : minLevel(Level::INFO), sink(nullptr), ready(nullptr), writing(0) {}

Logging::~Logging() { delete sink.load(); }

Logging& Logging::instance()
{
    static Logging* const logging = new Logging();
    return *logging;
}

void Logging::log(const LogRecord& record)
{
    if (record.forced != 1 && record.level < minLevel)
        return;
    LineText text;
    std::string& line = text.get();
    LogLine::append(line, record);
    line.push_back('\n');
    for (Holding* held = holding; held; held = held->outer)
        if (&held->dispatcher == this) {
            held->lines.push_back(line);
            return;
        }
    deliver(line);
}

void Logging::deliver(const std::string& line)
{
    if (insideSink.dispatcher == this) {
        // Logged from inside a sink's write() or attach(): that sink takes it,
        // before the line that caused it is done. Waiting for the hand-over
        // here would wait for ourselves.
        insideSink.sink->write(line);
        return;
    }
    for (;;) {
        writing.fetch_add(1);
        if (Logger* target = ready.load()) {
            struct Done {
                std::atomic<int>& count;
                ~Done() { count.fetch_sub(1); }
            } done{writing};
            EnterSink inside(this, target);
            target->write(line);
            return;
        }
        writing.fetch_sub(1);

        boost::unique_lock<boost::mutex> guard(pendingMutex);
        if (!ready.load()) {
            pending << line;
            return;
        }
        // The hand-over finished meanwhile: write to the new sink.
    }
}

void Logging::setLogger(Logger* logger)
{
    Logger* previous = nullptr;
    {
        boost::lock_guard<boost::mutex> guard(pendingMutex);
        ready.store(nullptr);
        // A thread that found the old sink may still be inside its write(); any
        // line it logs there goes to that sink, so the wait ends.
        if (sink.load())
            while (writing.load() != 0)
                std::this_thread::yield();
        previous = sink.exchange(logger);
        // The old sink read the buffer to its end: it takes lines again.
        pending.clear();
    }
    // Not under the lock: a thread of the old sink's own may still log while
    // the sink waits for it to end, and its lines wait for the new sink.
    delete previous;
    boost::lock_guard<boost::mutex> guard(pendingMutex);
    struct Ready {
        std::atomic<Logger*>& ready;
        Logger* logger;
        ~Ready() { ready.store(logger); }
    } makeReady{ready, logger};
    EnterSink inside(this, logger);
    logger->attach(pending);
    pending.flush();
}

void Logging::disableLogger()
{
    if (Logger* s = sink.load())
        s->disable();
}

void Logging::closeLogger()
{
    if (Logger* s = sink.load())
        s->close();
}

} // namespace Tellan
