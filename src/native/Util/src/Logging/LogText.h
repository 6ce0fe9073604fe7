#pragma once

// Text handed to a log record, and text kept in one. Both hold UTF-16 units,
// as wide text does on Windows (see Text/WideText.h); narrow text is Latin-1,
// each byte the character of the same value, as all 8-bit text of the
// programs.

#include <QString>

#include <boost/container/small_vector.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace Tellan {

// A view of text given to a record: Latin-1 bytes or UTF-16 units, as they
// came. It does not own them: made and used within one statement, as an
// argument is.
class TextView {
public:
    TextView() : bytes_(nullptr), units_(nullptr), size_(0) {}
    // A null pointer is empty text.
    TextView(const char* latin1) : bytes_(latin1), units_(nullptr), size_(latin1 ? std::strlen(latin1) : 0) {}
    TextView(const char* latin1, std::size_t size) : bytes_(latin1), units_(nullptr), size_(size) {}
    TextView(std::u16string_view units) : bytes_(nullptr), units_(units.data()), size_(units.size()) {}
    TextView(const QString& text)
        : bytes_(nullptr), units_(reinterpret_cast<const char16_t*>(text.utf16())),
          size_(static_cast<std::size_t>(text.size()))
    {
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // Writes the text's size() UTF-16 units to `to`.
    void copyTo(char16_t* to) const
    {
        if (bytes_)
            for (std::size_t i = 0; i < size_; ++i)
                to[i] = static_cast<unsigned char>(bytes_[i]);
        else if (size_ != 0)
            std::memcpy(to, units_, size_ * sizeof(char16_t));
    }

    bool operator==(std::u16string_view other) const
    {
        if (other.size() != size_)
            return false;
        for (std::size_t i = 0; i < size_; ++i)
            if (other[i] != (bytes_ ? static_cast<unsigned char>(bytes_[i]) : units_[i]))
                return false;
        return true;
    }

private:
    const char* bytes_;
    const char16_t* units_;
    std::size_t size_;
};

// Text kept in a record as UTF-16 units; the first few in place, so that the
// short texts of a statement cost no allocation.
class LogText {
public:
    LogText() = default;
    explicit LogText(TextView text) { append(text); }

    bool empty() const { return units_.empty(); }
    std::size_t size() const { return units_.size(); }
    const char16_t* data() const { return units_.data(); }
    std::u16string_view view() const { return std::u16string_view(units_.data(), units_.size()); }
    operator std::u16string_view() const { return view(); }

    void clear() { units_.clear(); }
    void assign(TextView text)
    {
        units_.clear();
        append(text);
    }
    void append(TextView text)
    {
        const std::size_t at = units_.size();
        units_.resize(at + text.size(), boost::container::default_init);
        text.copyTo(units_.data() + at);
    }
    void append(char16_t unit) { units_.push_back(unit); }
    // Wide text as UTF-16 units: a character above U+FFFF (from a UTF-32
    // literal) as its surrogate pair.
    void appendWide(const wchar_t* begin, const wchar_t* end)
    {
        units_.reserve(units_.size() + static_cast<std::size_t>(end - begin));
        for (; begin != end; ++begin) {
            const auto c = static_cast<std::uint32_t>(*begin);
            if (c <= 0xFFFF) {
                units_.push_back(static_cast<char16_t>(c));
            } else if (c <= 0x10FFFF) {
                units_.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
                units_.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
            } else {
                units_.push_back(u'\xFFFD');
            }
        }
    }

    // Each unit as one wchar_t.
    std::wstring toWide() const { return std::wstring(units_.begin(), units_.end()); }

    friend bool operator==(const LogText& a, std::u16string_view b) { return a.view() == b; }

private:
    boost::container::small_vector<char16_t, 64> units_;
};

} // namespace Tellan
