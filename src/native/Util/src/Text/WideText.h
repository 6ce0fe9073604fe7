#pragma once

// Wide text inside the programs holds UTF-16 code units, one per wchar_t, as
// it does on Windows: a character outside the BMP is two units (a surrogate
// pair), and results defined per UTF-16 unit stay the same on Linux.

#include <QString>

#include <cstddef>
#include <cstdint>
#include <string>

namespace Tellan {
namespace Text {

// The UTF-16 units of one wide character, written to `units`; returns how
// many. A character above U+FFFF (a UTF-32 literal) is its surrogate pair,
// one above U+10FFFF is U+FFFD.
inline std::size_t utf16Units(wchar_t character, char16_t (&units)[2])
{
    const auto c = static_cast<std::uint32_t>(character);
    if (c <= 0xFFFF) {
        units[0] = static_cast<char16_t>(c);
        return 1;
    }
    if (c > 0x10FFFF) {
        units[0] = u'\xFFFD';
        return 1;
    }
    units[0] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
    units[1] = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    return 2;
}

// Each UTF-16 unit of the text becomes one wchar_t.
std::wstring toWide(const QString& text);

// The inverse; a wchar_t above U+FFFF (a UTF-32 literal) becomes its pair.
QString fromWide(const std::wstring& text);

// 8-bit text, one byte per UTF-16 unit: up to U+00FF the byte of the same
// value (Latin-1), any other unit "?". This is Qt 4's toStdString with no
// codec set; Qt 5's is UTF-8 and must not be used for it.
std::string toLatin1Units(const std::wstring& text);

} // namespace Text
} // namespace Tellan
