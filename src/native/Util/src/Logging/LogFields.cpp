/*
 * Keeps a record's fields as sorted entries whose keys and text values are copied into one of two
 * buffers. A text whose units all fit in a byte goes into bytes_, and any other goes into units_.
 * Each entry holds Spans into those buffers instead of the text itself. add finds the place by a
 * linear lowerBound, keeps the first value of a duplicate key, and inserts there so the order
 * holds. operator[] and find turn the Spans back into TextViews.
 */
#include "Logging/LogFields.h"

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
    // The visitor sends the text alternative through convert. It returns every number as it is, so
    // the number keeps its own alternative in the new variant.
    return boost::apply_visitor(TextMapper<To, From, Convert>(convert), value);
}

} // namespace

TextView LogFields::text(Span span) const
{
    if (span.wide)
        return TextView(std::u16string_view(units_.data() + span.at, span.size));
    return TextView(bytes_.data() + span.at, span.size);
}

LogFields::Field LogFields::operator[](std::size_t index) const
{
    const Entry& entry = entries_[index];
    return Field{text(entry.key), mapText<TextView, Span>(entry.value, [this](Span s) { return text(s); })};
}

std::size_t LogFields::lowerBound(TextView key) const
{
    std::size_t index = 0;
    // Linear scan over the sorted keys. It returns size() when every key sorts below `key`.
    while (index < entries_.size() && text(entries_[index].key).compare(key) < 0)
        ++index;
    return index;
}

std::size_t LogFields::find(TextView key) const
{
    const std::size_t index = lowerBound(key);
    // With keys "a" and "c", find("b") gets index 1 from lowerBound, sees "c" is not "b", and
    // returns 2, which is size().
    return index < entries_.size() && text(entries_[index].key) == key ? index : entries_.size();
}

LogFields::Span LogFields::appendText(TextView text)
{
    const std::size_t at = bytes_.size();
    if (text.appendLatin1To(bytes_))
        return Span{static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(text.size()), false};
    const std::size_t wideAt = units_.size();
    text.appendUnitsTo(units_);
    return Span{static_cast<std::uint32_t>(wideAt), static_cast<std::uint32_t>(text.size()), true};
}

void LogFields::add(TextView key, const LogValueOf<TextView>& value)
{
    const std::size_t index = lowerBound(key);
    // A repeated key appends nothing to the buffers, so the entry's first value stays.
    if (index < entries_.size() && text(entries_[index].key) == key)
        return;
    // The index from lowerBound is still valid after these appends: they change only bytes_ or
    // units_, never entries_.
    const Span keySpan = appendText(key);
    const auto store = [this](TextView t) { return appendText(t); };
    entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(index),
                    Entry{keySpan, mapText<Span, TextView>(value, store)});
}

} // namespace Tellan
