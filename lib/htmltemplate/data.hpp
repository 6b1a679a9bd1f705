// Template data: the template view of a program's own records, the twin of
// the JSON binding (json/json.hpp). A record that declares its fields once
// (base::Field) becomes a Value generically and without copying: a pointer
// plus an accessor table made once per type at compile time. Optional parts
// become absent values that still know their type, so errors can name it
// ("nil pointer evaluating Status.Code"). A type that declares methods
// (base::Method) offers them to templates, and one with a String() method
// prints as its text, as Go's fmt prints a Stringer.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/fields.hpp"
#include "htmltemplate/value.hpp"

namespace htmltemplate {

namespace detail {

/// How values of `T` become template values; a type the adapter does not
/// know leaves it undefined, so using one does not compile.
template <class T>
struct DataType;

template <class T>
Value dataOf(const T& v) {
    return DataType<T>::Make(v);
}

/// A type with a `String()` method that gives its text.
template <class T>
concept Stringer = requires(const T& v) {
    { v.String() } -> std::convertible_to<std::string_view>;
};

inline constexpr TypeInfo boolType{Kind::Bool, "bool"};
inline constexpr TypeInfo intType{Kind::Int, "int"};
inline constexpr TypeInfo stringType{Kind::String, "string"};

/// The value a method's result becomes: booleans, integers and texts, or
/// a reference to a part of the object (borrowed like the object itself).
template <class R>
Value methodResult(R&& result) {
    using T = std::remove_cvref_t<R>;
    if constexpr (std::same_as<T, bool>) {
        return Value::Bool(result);
    } else if constexpr (std::integral<T>) {
        return Value::Int(static_cast<std::int64_t>(result));
    } else if constexpr (std::same_as<T, std::string> && !std::is_reference_v<R>) {
        return Value::OwnedText(std::move(result));
    } else if constexpr (std::convertible_to<R, std::string_view>) {
        return Value::Text(result);  // a text the object holds
    } else if constexpr (std::is_lvalue_reference_v<R>) {
        return dataOf(result);  // a part the object holds: a record, an optional one, a list
    } else {
        static_assert(sizeof(T) == 0, "htmltemplate: methods give booleans, integers, texts or parts of the object");
    }
}

/// The methods `T` declares, as accessor entries; none when it declares none.
template <class T>
struct MethodTable {
    static constexpr std::size_t count = [] {
        if constexpr (base::WithMethods<T>) return std::tuple_size_v<decltype(T::Methods())>;
        else return std::size_t{0};
    }();

    template <std::size_t I>
    static Value call(const void* o) {
        constexpr auto method = std::get<I>(T::Methods());
        return methodResult(std::invoke(method.Pointer, *static_cast<const T*>(o)));
    }

    template <std::size_t... I>
    static constexpr std::array<MethodInfo, count> make(std::index_sequence<I...>) {
        return {MethodInfo{std::get<I>(T::Methods()).Name, &call<I>}...};
    }

    static constexpr std::array<MethodInfo, count> entries = make(std::make_index_sequence<count>{});
};

using PrintFn = void (*)(const void* object, std::string& out);

/// How a record of type `T` prints: by its String() method when it has one,
/// else (null) as its fields.
template <class T>
constexpr PrintFn printOf() {
    if constexpr (Stringer<T>) {
        return [](const void* o, std::string& out) { out += static_cast<const T*>(o)->String(); };
    } else {
        return nullptr;
    }
}

template <>
struct DataType<bool> {
    static const TypeInfo* Info() { return &boolType; }
    static Value Make(const bool& v) { return Value::Bool(v); }
};

template <std::integral I>
    requires(!std::same_as<I, bool>)
struct DataType<I> {
    static const TypeInfo* Info() { return &intType; }
    static Value Make(const I& v) { return Value::Int(static_cast<std::int64_t>(v)); }
};

template <>
struct DataType<std::string> {
    static const TypeInfo* Info() { return &stringType; }
    static Value Make(const std::string& v) { return Value::Text(v); }
};

template <class T>
struct DataType<std::optional<T>> {
    static const TypeInfo* Info() { return DataType<T>::Info(); }
    static Value Make(const std::optional<T>& v) {
        if (!v) return Value::Absent(DataType<T>::Info());
        return DataType<T>::Make(*v);
    }
};

template <class V>
struct DataType<std::map<std::string, V>> {
    using Map = std::map<std::string, V>;
    static const TypeInfo* Info() { return &info; }
    static Value Make(const Map& m) { return Value::Object(&info, &m); }

private:
    static std::size_t len(const void* o) { return static_cast<const Map*>(o)->size(); }
    static Value lookup(const void* o, std::string_view key, bool& found) {
        static const V zero{};
        const Map& m = *static_cast<const Map*>(o);
        const auto it = m.find(std::string(key));
        found = it != m.end();
        return dataOf(found ? it->second : zero);
    }
    static void forEach(const void* o, void* context, EntryVisitor visit) {
        // std::map orders std::string keys by unsigned bytes: ascending byte order.
        for (const auto& [k, v] : *static_cast<const Map*>(o))
            if (!visit(context, k, dataOf(v))) return;
    }
    static constexpr TypeInfo info{.ValueKind = Kind::Map, .Name = "map", .Len = &len, .Lookup = &lookup, .ForEach = &forEach};
};

template <class V>
struct DataType<std::vector<V>> {
    using List = std::vector<V>;
    static const TypeInfo* Info() { return &info; }
    static Value Make(const List& l) { return Value::Object(&info, &l); }

private:
    static std::size_t len(const void* o) { return static_cast<const List*>(o)->size(); }
    static Value at(const void* o, std::size_t i) { return dataOf((*static_cast<const List*>(o))[i]); }
    static constexpr TypeInfo info{.ValueKind = Kind::List, .Name = "list", .Len = &len, .At = &at};
};

/// A record: its declared fields, and the methods it declares, if any.
template <base::Record R>
struct DataType<R> {
    static const TypeInfo* Info() { return &info; }
    static Value Make(const R& r) { return Value::Object(&info, &r); }

private:
    static constexpr std::size_t count = std::tuple_size_v<decltype(R::Fields())>;

    template <std::size_t I>
    static Value get(const void* o) {
        constexpr auto field = std::get<I>(R::Fields());
        return dataOf(static_cast<const R*>(o)->*(field.Pointer));
    }

    template <std::size_t... I>
    static constexpr std::array<FieldInfo, count> makeFields(std::index_sequence<I...>) {
        return {FieldInfo{std::get<I>(R::Fields()).Name, &get<I>, std::get<I>(R::Fields()).Key}...};
    }

    static constexpr std::array<FieldInfo, count> fields = makeFields(std::make_index_sequence<count>{});
    static constexpr TypeInfo info{.ValueKind = Kind::Record,
                                   .Name = R::TypeName,
                                   .Fields = fields,
                                   .Methods = MethodTable<R>::entries,
                                   .Print = printOf<R>()};
};

/// A type without fields that declares methods (an identifier with IsZero
/// and String, say): a record of its methods.
template <class T>
    requires(base::WithMethods<T> && !base::Record<T>)
struct DataType<T> {
    static const TypeInfo* Info() { return &info; }
    static Value Make(const T& v) { return Value::Object(&info, &v); }

private:
    static constexpr TypeInfo info{
        .ValueKind = Kind::Record, .Name = T::TypeName, .Methods = MethodTable<T>::entries, .Print = printOf<T>()};
};

}  // namespace detail

/// The template value of a record (or of any value the adapter knows:
/// booleans, integers, strings, optionals, string-keyed maps, vectors and
/// types that declare methods). The value must outlive every use of the
/// result, such as the template's execution.
template <class T>
[[nodiscard]] Value ValueOf(const T& value) {
    return detail::DataType<T>::Make(value);
}

}  // namespace htmltemplate
