/*
 * Finds and replaces a user name in log text. The constructor copies the name, cut to
 * maxNameLength, and keeps each unit's low byte as an 8-bit form. It uses searchFor to pick which
 * part of a line must be searched, and builds a Horspool shift table over those bytes. The 8-bit
 * find uses that table, while the wide find compares whole units exactly. replace counts matches
 * with find and then rewrites the string in one pass; both replaceIn overloads go through it.
 */
#include "Logging/UserNameScrub.h"

#include "Logging/LogText.h"

#include <algorithm>
#include <cstring>

namespace Tellan {

namespace {

const char kPlaceholder[] = "<user_name>";
constexpr std::size_t kPlaceholderLength = sizeof kPlaceholder - 1;

bool isDigitOrColon(char16_t c) { return (c >= u'0' && c <= u'9') || c == u':'; }

// The tests run in order and the first that applies wins, so a name with '?' or a unit above 0xFF
// is WideLine even if it also holds a space; only a name that passes every test is left to
// RecordTexts.
UserNameScrub::Search searchFor(std::u16string_view name, std::string_view bytes,
                                std::initializer_list<std::string_view> layoutTexts)
{
    typedef UserNameScrub::Search Search;
    if (name.empty())
        return Search::None;
    if (std::any_of(name.begin(), name.end(), [](char16_t c) { return c > 0xFF || c == u'?'; }))
        return Search::WideLine;
    if (std::any_of(name.begin(), name.end(), [](char16_t c) { return isSpace(c) || c == u','; }))
        return Search::Line;
    if (std::all_of(name.begin(), name.end(), isDigitOrColon))
        return Search::Line;
    for (const std::string_view text : layoutTexts)
        if (text.find(bytes) != std::string_view::npos)
            return Search::Line;
    return Search::RecordTexts;
}

} // namespace

UserNameScrub::UserNameScrub(std::u16string_view name, std::initializer_list<std::string_view> layoutTexts)
    : length_(std::min(name.size(), maxNameLength))
{
    std::copy(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(length_), name_);
    // Each unit's byte; only used where every unit has one of its own.
    for (std::size_t i = 0; i < length_; ++i)
        bytes_[i] = static_cast<char>(name_[i]);
    search_ = searchFor(this->name(), std::string_view(bytes_, length_), layoutTexts);
    // For the name "abca" the shift is 3 for 'a', 2 for 'b', 1 for 'c' and 4 for any other byte;
    // the last byte is left out of the loop, so no shift is ever zero.
    std::fill(shift_, shift_ + 256, static_cast<std::uint16_t>(length_));
    for (std::size_t i = 0; i + 1 < length_; ++i)
        shift_[static_cast<unsigned char>(bytes_[i])] = static_cast<std::uint16_t>(length_ - 1 - i);
}

const char* UserNameScrub::find(const char* begin, const char* end) const
{
    if (length_ == 0 || end - begin < static_cast<std::ptrdiff_t>(length_))
        return end;
    // Horspool: the byte under the name's last one decides how far to move.
    const std::size_t last = length_ - 1;
    const char lastByte = bytes_[last];
    // A window is tried only while it starts before stop, so at[last] always lies inside the text.
    const char* const stop = end - last;
    for (const char* at = begin; at < stop; at += shift_[static_cast<unsigned char>(at[last])]) {
        if (at[last] != lastByte || at[0] != bytes_[0])
            continue;
        std::size_t i = 1;
        while (i < last && at[i] == bytes_[i])
            ++i;
        if (i >= last)
            return at;
    }
    return end;
}

const wchar_t* UserNameScrub::find(const wchar_t* begin, const wchar_t* end) const
{
    const auto same = [](wchar_t a, char16_t b) { return static_cast<std::uint32_t>(a) == b; };
    return std::search(begin, end, name_, name_ + length_, same);
}

template <class String>
void UserNameScrub::replace(String& text, std::size_t from) const
{
    typedef typename String::value_type Char;
    if (length_ == 0)
        return;
    // Matches are counted without overlap, since each next search starts past the whole match.
    std::size_t count = 0;
    const Char* const end = text.data() + text.size();
    for (const Char* at = find(text.data() + from, end); at != end; at = find(at + length_, end))
        ++count;
    if (count == 0)
        return;
    // In place, so that the room the string has is enough: the text from
    // `from` on moves right by what the placeholders add and is copied back
    // with them in; what is written never overtakes what is still to read.
    const std::size_t growth = kPlaceholderLength > length_ ? count * (kPlaceholderLength - length_) : 0;
    const std::size_t size = text.size() + growth;
    text.resize(size);
    Char* const units = &text[0];
    std::memmove(units + from + growth, units + from, (size - growth - from) * sizeof(Char));
    // For "hi bob" with the name "bob" from 0: growth is 8 and size is 14. The text moves to
    // 8..13, "hi " is copied back to 0, the placeholder fills 3..13, and write ends at 14.
    std::size_t read = from + growth;
    std::size_t write = from;
    for (;;) {
        const auto plain = static_cast<std::size_t>(find(units + read, units + size) - (units + read));
        std::memmove(units + write, units + read, plain * sizeof(Char));
        read += plain;
        write += plain;
        if (read == size)
            break;
        std::copy(kPlaceholder, kPlaceholder + kPlaceholderLength, units + write);
        read += length_;
        write += kPlaceholderLength;
    }
    // This drops the tail left over when the placeholders are shorter than the name.
    text.resize(write);
}

void UserNameScrub::replaceIn(std::string& text, std::size_t from) const { replace(text, from); }

void UserNameScrub::replaceIn(std::wstring& text, std::size_t from) const { replace(text, from); }

} // namespace Tellan
