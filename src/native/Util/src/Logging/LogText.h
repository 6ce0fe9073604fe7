#pragma once

// Text handed to a log record, and text kept in one. Text is a sequence of
// UTF-16 units, as wide text is on Windows (see Text/WideText.h); narrow
// text is Latin-1, each byte the unit of the same value, as all 8-bit text of
// the programs. Text whose every unit is below U+0100 is kept as those bytes,
// which lose nothing and go into an 8-bit log line as they are.
//
// Both belong to the thread that logs: a view is made and used within one
// statement, and the text kept in a record is never shared.

#include "Text/WideText.h"

#include <QString>

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace Tellan {

// The value of a unit of either kind.
inline std::uint32_t unitValue(char unit) { return static_cast<unsigned char>(unit); }
inline std::uint32_t unitValue(char16_t unit) { return unit; }
inline std::uint32_t unitValue(wchar_t unit) { return static_cast<std::uint32_t>(unit); }

// White space, for trimming and normalising a log line's texts and for the
// user name: the six ASCII white-space characters, nothing else.
inline bool isSpace(std::uint32_t unit)
{
    return unit == ' ' || unit == '\t' || unit == '\n' || unit == '\v' || unit == '\f' || unit == '\r';
}

// A view of text: Latin-1 bytes or UTF-16 units, as they came. It does not
// own them: what is given to a record is made and used within one
// statement, as an argument is.
class TextView {
public:
    TextView() : bytes_(nullptr), units_(nullptr), size_(0) {}
    // A null pointer is empty text.
    TextView(const char* latin1) : bytes_(latin1), units_(nullptr), size_(latin1 ? std::strlen(latin1) : 0) {}
    TextView(const char* latin1, std::size_t size) : bytes_(latin1), units_(nullptr), size_(size) {}
    TextView(std::string_view latin1) : TextView(latin1.data(), latin1.size()) {}
    TextView(const char16_t* units) : TextView(std::u16string_view(units)) {}
    TextView(std::u16string_view units) : bytes_(nullptr), units_(units.data()), size_(units.size()) {}
    TextView(const QString& text)
        : bytes_(nullptr), units_(reinterpret_cast<const char16_t*>(text.utf16())),
          size_(static_cast<std::size_t>(text.size()))
    {
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // f(std::string_view) with the bytes, or f(std::u16string_view) with the
    // units.
    template <class F>
    decltype(auto) visit(F f) const
    {
        return bytes_ ? f(std::string_view(bytes_, size_)) : f(std::u16string_view(units_, size_));
    }

    // Kept text (LogText, LogFields) is bytes while each of its units fits
    // in one, UTF-16 units otherwise. Appends the text to `bytes` when each
    // unit fits, and says whether it did; `bytes` stays as it was when not.
    template <class Bytes>
    bool appendLatin1To(Bytes& bytes) const
    {
        const std::size_t at = bytes.size();
        bytes.resize(at + size_, boost::container::default_init);
        if (copyLatin1(bytes.data() + at))
            return true;
        bytes.resize(at);
        return false;
    }
    // Appends the text's UTF-16 units to `units`.
    void appendUnitsTo(std::u16string& units) const
    {
        visit([&units](auto text) {
            for (const auto unit : text)
                units.push_back(static_cast<char16_t>(unitValue(unit)));
        });
    }

    // Compares unit by unit.
    int compare(TextView other) const
    {
        if (bytes_ && other.bytes_) {
            const int common = std::memcmp(bytes_, other.bytes_, std::min(size_, other.size_));
            return common != 0 ? common : (size_ == other.size_ ? 0 : (size_ < other.size_ ? -1 : 1));
        }
        return visit([&other](auto a) {
            return other.visit([&a](auto b) {
                const std::size_t common = std::min(a.size(), b.size());
                for (std::size_t i = 0; i < common; ++i)
                    if (unitValue(a[i]) != unitValue(b[i]))
                        return unitValue(a[i]) < unitValue(b[i]) ? -1 : 1;
                return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
            });
        });
    }
    bool operator==(TextView other) const { return size_ == other.size_ && compare(other) == 0; }

    std::wstring toWide() const
    {
        return visit([](auto text) {
            std::wstring wide;
            for (const auto unit : text)
                wide.push_back(static_cast<wchar_t>(unitValue(unit)));
            return wide;
        });
    }

private:
    // Writes the text's size() units to `to` as bytes; false, with what was
    // written undefined, when a unit does not fit in one.
    bool copyLatin1(char* to) const
    {
        if (bytes_) {
            if (size_ != 0)
                std::memcpy(to, bytes_, size_);
            return true;
        }
        for (std::size_t i = 0; i < size_; ++i) {
            if (units_[i] > 0xFF)
                return false;
            to[i] = static_cast<char>(units_[i]);
        }
        return true;
    }

    const char* bytes_;
    const char16_t* units_;
    std::size_t size_;
};

// Text kept in a record, in place up to a few dozen bytes, so that the short
// texts of a statement cost no allocation: Latin-1 bytes while every unit
// fits in one, UTF-16 units (on the heap) once one does not.
class LogText {
public:
    LogText() : wide_(false) {}

    bool empty() const { return size() == 0; }
    std::size_t size() const { return wide_ ? units_.size() : bytes_.size(); }
    TextView view() const
    {
        return wide_ ? TextView(std::u16string_view(units_)) : TextView(bytes_.data(), bytes_.size());
    }

    void clear()
    {
        bytes_.clear();
        units_.clear();
        wide_ = false;
    }
    void assign(TextView text)
    {
        clear();
        append(text);
    }
    void append(TextView text)
    {
        if (!wide_ && text.appendLatin1To(bytes_))
            return;
        widen();
        text.appendUnitsTo(units_);
    }
    void append(char16_t unit) { append(TextView(std::u16string_view(&unit, 1))); }
    // Wide text, each character as its UTF-16 units (Text::utf16Units).
    void appendWide(const wchar_t* begin, const wchar_t* end)
    {
        if (!wide_ && std::all_of(begin, end, [](wchar_t c) { return unitValue(c) <= 0xFF; })) {
            for (; begin != end; ++begin)
                bytes_.push_back(static_cast<char>(unitValue(*begin)));
            return;
        }
        widen();
        for (; begin != end; ++begin) {
            char16_t units[2];
            units_.append(units, Text::utf16Units(*begin, units));
        }
    }

    std::wstring toWide() const { return view().toWide(); }

private:
    void widen()
    {
        if (wide_)
            return;
        units_.clear();
        TextView(bytes_.data(), bytes_.size()).appendUnitsTo(units_);
        bytes_.clear();
        wide_ = true;
    }

    boost::container::small_vector<char, 80> bytes_;
    std::u16string units_;
    bool wide_;
};

} // namespace Tellan
