// Template data: turns any record that declares Fields() (and the values its
// fields hold) into a template Value, generically and without copying. A
// record becomes a pointer plus an accessor table made once per type at
// compile time; optional parts become absent values that still know their
// type, so errors can name it ("nil pointer evaluating Status.Code").
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/fields.hpp"
#include "htmltemplate/value.hpp"
#include "model/uuid.hpp"

namespace model {

namespace templatedata {

template <class T>
struct Type;

/// The template value of `v`; `v` must outlive every use of the result.
template <class T>
htmltemplate::Value Of(const T& v) {
    return Type<T>::Make(v);
}

inline constexpr htmltemplate::TypeInfo boolType{htmltemplate::Kind::Bool, "bool"};
inline constexpr htmltemplate::TypeInfo intType{htmltemplate::Kind::Int, "int"};
inline constexpr htmltemplate::TypeInfo stringType{htmltemplate::Kind::String, "string"};

template <>
struct Type<bool> {
    static const htmltemplate::TypeInfo* Info() { return &boolType; }
    static htmltemplate::Value Make(const bool& v) { return htmltemplate::Value::Bool(v); }
};

template <std::integral I>
    requires(!std::same_as<I, bool>)
struct Type<I> {
    static const htmltemplate::TypeInfo* Info() { return &intType; }
    static htmltemplate::Value Make(const I& v) { return htmltemplate::Value::Int(static_cast<std::int64_t>(v)); }
};

template <>
struct Type<std::string> {
    static const htmltemplate::TypeInfo* Info() { return &stringType; }
    static htmltemplate::Value Make(const std::string& v) { return htmltemplate::Value::Text(v); }
};

/// The identifier: a record without fields whose methods are IsZero and
/// String, printed as its text form.
template <>
struct Type<UUID> {
    static const htmltemplate::TypeInfo* Info();
    static htmltemplate::Value Make(const UUID& v) { return htmltemplate::Value::Object(Info(), &v); }
};

template <class T>
struct Type<std::optional<T>> {
    static const htmltemplate::TypeInfo* Info() { return Type<T>::Info(); }
    static htmltemplate::Value Make(const std::optional<T>& v) {
        if (!v) return htmltemplate::Value::Absent(Type<T>::Info());
        return Type<T>::Make(*v);
    }
};

template <class V>
struct Type<std::map<std::string, V>> {
    using Map = std::map<std::string, V>;
    static const htmltemplate::TypeInfo* Info() { return &info; }
    static htmltemplate::Value Make(const Map& m) { return htmltemplate::Value::Object(&info, &m); }

private:
    static std::size_t len(const void* o) { return static_cast<const Map*>(o)->size(); }
    static htmltemplate::Value lookup(const void* o, std::string_view key, bool& found) {
        static const V zero{};
        const Map& m = *static_cast<const Map*>(o);
        const auto it = m.find(std::string(key));
        found = it != m.end();
        return Of(found ? it->second : zero);
    }
    static void forEach(const void* o, void* context, htmltemplate::EntryVisitor visit) {
        // std::map orders std::string keys by unsigned bytes: ascending byte order.
        for (const auto& [k, v] : *static_cast<const Map*>(o))
            if (!visit(context, k, Of(v))) return;
    }
    static constexpr htmltemplate::TypeInfo info{
        .ValueKind = htmltemplate::Kind::Map, .Name = "map", .Len = &len, .Lookup = &lookup, .ForEach = &forEach};
};

template <class V>
struct Type<std::vector<V>> {
    using List = std::vector<V>;
    static const htmltemplate::TypeInfo* Info() { return &info; }
    static htmltemplate::Value Make(const List& l) { return htmltemplate::Value::Object(&info, &l); }

private:
    static std::size_t len(const void* o) { return static_cast<const List*>(o)->size(); }
    static htmltemplate::Value at(const void* o, std::size_t i) { return Of((*static_cast<const List*>(o))[i]); }
    static constexpr htmltemplate::TypeInfo info{
        .ValueKind = htmltemplate::Kind::List, .Name = "list", .Len = &len, .At = &at};
};

template <base::Record R>
struct Type<R> {
    static const htmltemplate::TypeInfo* Info() { return &info; }
    static htmltemplate::Value Make(const R& r) { return htmltemplate::Value::Object(&info, &r); }

private:
    static constexpr std::size_t count = std::tuple_size_v<decltype(R::Fields())>;

    template <std::size_t I>
    static htmltemplate::Value get(const void* o) {
        constexpr auto field = std::get<I>(R::Fields());
        return Of(static_cast<const R*>(o)->*(field.Pointer));
    }

    template <std::size_t... I>
    static constexpr std::array<htmltemplate::FieldInfo, count> makeFields(std::index_sequence<I...>) {
        return {htmltemplate::FieldInfo{std::get<I>(R::Fields()).Name, &get<I>}...};
    }

    static constexpr std::array<htmltemplate::FieldInfo, count> fields = makeFields(std::make_index_sequence<count>{});
    static constexpr htmltemplate::TypeInfo info{
        .ValueKind = htmltemplate::Kind::Record, .Name = R::TypeName, .Fields = fields};
};

}  // namespace templatedata

/// The template value of a record (or any value the adapter knows); the
/// record must outlive the template's execution.
template <class T>
[[nodiscard]] htmltemplate::Value TemplateData(const T& value) {
    return templatedata::Of(value);
}

}  // namespace model
