#pragma once

#include "Logging/LogText.h"

#include <QtGlobal>

#include <boost/container/small_vector.hpp>
#include <boost/variant.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace Tellan {

// The value of one field: one of int, text, unsigned, 64-bit unsigned,
// 64-bit signed, long, float, bool or double, its text held as Text.
template <class Text>
using LogValueOf = boost::variant<int, Text, unsigned int, quint64, qint64, long, float, bool, double>;

// The named fields of a record, in ascending order of their keys' UTF-16
// units, each key once. A small vector: the fields of a statement and their
// text (keys and text values, as LogText keeps text) stay in place, without
// allocation. Like its record, belongs to the thread that logs and is never
// shared.
class LogFields {
public:
    // A field as kept, its key and text value seen in place: valid while the
    // fields are neither changed nor gone.
    typedef LogValueOf<TextView> Value;
    struct Field {
        TextView key;
        Value value;
    };

    class Iterator {
    public:
        Iterator(const LogFields& fields, std::size_t index) : fields_(&fields), index_(index) {}
        Field operator*() const { return (*fields_)[index_]; }
        Iterator& operator++()
        {
            ++index_;
            return *this;
        }
        bool operator!=(const Iterator& other) const { return index_ != other.index_; }

    private:
        const LogFields* fields_;
        std::size_t index_;
    };

    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    Field operator[](std::size_t index) const;
    Iterator begin() const { return Iterator(*this, 0); }
    Iterator end() const { return Iterator(*this, size()); }

    // The index of the field `key`, or size() when there is none.
    std::size_t find(TextView key) const;
    std::size_t count(TextView key) const { return find(key) == size() ? 0 : 1; }

    // Adds the field in its place, unless its key is there already: a key
    // keeps its first value.
    void add(TextView key, const LogValueOf<TextView>& value);

private:
    // Where a text stands: in bytes_, or in units_ when one of its units
    // does not fit in a byte.
    struct Span {
        std::uint32_t at;
        std::uint32_t size;
        bool wide;
    };
    struct Entry {
        Span key;
        LogValueOf<Span> value;
    };

    TextView text(Span span) const;
    Span appendText(TextView text);
    // The first entry whose key is not below `key`.
    std::size_t lowerBound(TextView key) const;

    boost::container::small_vector<char, 160> bytes_;
    std::u16string units_;
    boost::container::small_vector<Entry, 6> entries_;
};

} // namespace Tellan
