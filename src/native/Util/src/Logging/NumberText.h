#pragma once

// Numbers as a wide output stream with default flags writes them, in the "C"
// locale's form whatever the process's locale: integers in decimal with a
// leading "-" when negative, floating point as printf's "%.6g" (six
// significant digits, trailing zeros dropped, exponent form below 1e-4 and
// from 1e6 on; a float is widened first, as the stream does). ASCII only,
// for the log line and the statement text, which are built without a stream.
// A value on the caller's stack: any thread.

#include <charconv>
#include <string_view>

namespace Tellan {

class NumberText {
public:
    template <class Integer>
    static NumberText integer(Integer value)
    {
        NumberText text;
        text.end_ = std::to_chars(text.digits_, text.digits_ + sizeof text.digits_, value).ptr;
        return text;
    }

    static NumberText floating(double value)
    {
        NumberText text;
        text.end_ =
            std::to_chars(text.digits_, text.digits_ + sizeof text.digits_, value, std::chars_format::general, 6).ptr;
        return text;
    }

    std::string_view view() const { return std::string_view(digits_, static_cast<std::size_t>(end_ - digits_)); }

private:
    NumberText() = default;
    char digits_[32];
    const char* end_;
};

} // namespace Tellan
