#include "Logging/LogFields.h"

#include <stdexcept>

namespace Tellan {

namespace {

// A value with its text alternative made into another by `convert`; the
// numbers stay as they are.
template <class To, class From, class Convert>
struct TextMapper : boost::static_visitor<LogValueOf<To>> {
    Convert convert;
    explicit TextMapper(Convert c) : convert(c) {}
    LogValueOf<To> operator()(const From& text) const { return convert(text); }
    template <class Number>
    LogValueOf<To> operator()(const Number& number) const
    {
        return number;
    }
};

template <class To, class From, class Convert>
LogValueOf<To> mapText(const LogValueOf<From>& value, Convert convert)
{
    return boost::apply_visitor(TextMapper<To, From, Convert>(convert), value);
}

} // namespace

LogFields::Field LogFields::operator[](std::size_t index) const
{
    const Entry& entry = entries_[index];
    return Field{text(entry.key), mapText<std::u16string_view, Span>(entry.value, [this](Span s) { return text(s); })};
}

std::size_t LogFields::lowerBound(std::u16string_view key) const
{
    std::size_t index = 0;
    while (index < entries_.size() && text(entries_[index].key) < key)
        ++index;
    return index;
}

std::size_t LogFields::find(std::u16string_view key) const
{
    const std::size_t index = lowerBound(key);
    return index < entries_.size() && text(entries_[index].key) == key ? index : entries_.size();
}

LogFieldValue LogFields::at(std::u16string_view key) const
{
    const std::size_t index = find(key);
    if (index == size())
        throw std::out_of_range("no such log field");
    const auto toWide = [this](Span s) {
        const std::u16string_view units = text(s);
        return std::wstring(units.begin(), units.end());
    };
    return mapText<std::wstring, Span>(entries_[index].value, toWide);
}

LogFields::Span LogFields::appendText(TextView text)
{
    const std::size_t at = text_.size();
    text_.resize(at + text.size(), boost::container::default_init);
    text.copyTo(text_.data() + at);
    return Span{static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(text.size())};
}

void LogFields::add(TextView key, const LogValueOf<TextView>& value)
{
    const Span keySpan = appendText(key);
    const std::size_t index = lowerBound(text(keySpan));
    if (index < entries_.size() && text(entries_[index].key) == text(keySpan)) {
        text_.resize(keySpan.at, boost::container::default_init);
        return;
    }
    const auto store = [this](TextView t) { return appendText(t); };
    entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(index),
                    Entry{keySpan, mapText<Span, TextView>(value, store)});
}

} // namespace Tellan
