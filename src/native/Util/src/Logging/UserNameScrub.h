#pragma once

#include "UserName/UserName.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace Tellan {

// Hides a user name in log lines: every occurrence, left to right and
// without overlapping, becomes "<user_name>"; the comparison is exact. Made
// once for a name, with the searcher of its 8-bit form and the part of a
// line it must search. Any thread may use one once it is made; each logging
// thread keeps its own (LogLine). It needs no destructor, so the one a
// thread keeps still serves lines logged after the thread's destructors ran
// at its end.
class UserNameScrub {
public:
    // Which text of a line can hold the name.
    enum class Search {
        // Empty name: no text.
        None,
        // Only the record's own texts (component, event, keys, values,
        // function, message), each one as it is written: the name holds no
        // white space and no comma, which every one of them is set off with
        // (", " follows a plain line's component), is not made of digits and
        // colons (the time stamp, the source line), and stands in none of
        // the layouts' own texts.
        RecordTexts,
        // The whole 8-bit line.
        Line,
        // The wide line, before it becomes 8-bit: the name holds "?" or a
        // unit above U+00FF, which 8-bit text no longer tells apart.
        WideLine,
    };

    // The longest name a scrub takes whole (the longest user name); a longer
    // one is cut to it.
    static constexpr std::size_t maxNameLength = Zorvik::SystemInfo::userNameCapacity - 1;

    UserNameScrub() : length_(0), search_(Search::None) {}
    // `layoutTexts`: every text the layouts write of their own.
    UserNameScrub(std::u16string_view name, std::initializer_list<std::string_view> layoutTexts);

    std::u16string_view name() const { return std::u16string_view(name_, length_); }
    Search search() const { return search_; }

    // Whether the name stands in the 8-bit text [begin, end).
    bool holdsName(const char* begin, const char* end) const
    {
        return end - begin >= static_cast<std::ptrdiff_t>(length_) && length_ != 0 && find(begin, end) != end;
    }

    // Replaces the name in `text` from `from` on, in place: allocates only
    // when the placeholders need more room than the string has. The 8-bit
    // form only for a scrub whose search is RecordTexts or Line.
    void replaceIn(std::string& text, std::size_t from) const;
    void replaceIn(std::wstring& text, std::size_t from) const;

private:
    // Where the name stands first in [begin, end); end when nowhere.
    const char* find(const char* begin, const char* end) const;
    const wchar_t* find(const wchar_t* begin, const wchar_t* end) const;
    template <class String>
    void replace(String& text, std::size_t from) const;

    char16_t name_[maxNameLength];
    std::size_t length_;
    Search search_;
    // The name's bytes, and the Horspool shift of each byte value.
    char bytes_[maxNameLength];
    std::uint16_t shift_[256];
};

} // namespace Tellan
