/*
 * Converts text between QString and std::wstring one UTF-16 unit at a time, and narrows wide text
 * to one byte per unit.
 */
#include "Text/WideText.h"

#include <cstdint>

namespace Tellan {
namespace Text {

std::wstring toWide(const QString& text)
{
    std::wstring out;
    // The output length equals the QString's unit count.
    out.reserve(static_cast<std::size_t>(text.size()));
    for (const QChar c : text)
        out.push_back(static_cast<wchar_t>(c.unicode()));
    return out;
}

QString fromWide(const std::wstring& text)
{
    QString out;
    // Reserves one unit for each wchar_t; surrogate pairs grow the string past that.
    out.reserve(static_cast<int>(text.size()));
    for (const wchar_t w : text) {
        char16_t units[2];
        const std::size_t count = utf16Units(w, units);
        for (std::size_t i = 0; i < count; ++i)
            out.append(QChar(units[i]));
    }
    return out;
}

std::string toLatin1Units(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (const wchar_t w : text) {
        const auto c = static_cast<std::uint32_t>(w);
        // U+00E9 becomes byte 0xE9. U+20AC, or a single surrogate unit, becomes '?'.
        out.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
    }
    return out;
}

} // namespace Text
} // namespace Tellan
