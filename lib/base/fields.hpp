// Field descriptors: a record declares each of its fields once, as
// (JSON key, field name, member), and every layer that needs to walk records
// (the JSON binding, the template data model) reads that one declaration.
// A type declares the methods templates may call the same way.
#pragma once

#include <concepts>
#include <string_view>
#include <tuple>

namespace base {

/// One field of a record: the JSON key that fills it, the name under which
/// templates see it, and the member that holds it.
template <class Record, class Member>
struct Field {
    using RecordType = Record;
    using MemberType = Member;
    std::string_view Key;
    std::string_view Name;
    Member Record::*Pointer;
};

template <class Record, class Member>
Field(std::string_view, std::string_view, Member Record::*) -> Field<Record, Member>;

/// A record type declares `static constexpr auto Fields()` returning a tuple
/// of `Field`s in declared order, and `static constexpr std::string_view
/// TypeName`.
template <class T>
concept Record = requires {
    T::Fields();
    { T::TypeName } -> std::convertible_to<std::string_view>;
};

/// A method a type offers to templates: its name and a const member
/// function that takes no argument.
template <class Fn>
struct Method {
    std::string_view Name;
    Fn Pointer;
};

template <class Fn>
Method(std::string_view, Fn) -> Method<Fn>;

/// A type that declares `static constexpr auto Methods()` returning a tuple
/// of `Method`s, and `static constexpr std::string_view TypeName`.
template <class T>
concept WithMethods = requires {
    T::Methods();
    { T::TypeName } -> std::convertible_to<std::string_view>;
};

/// Calls `fn(field)` for every field of `R`, in declared order.
template <Record R, class Fn>
constexpr void ForEachField(Fn&& fn) {
    std::apply([&](const auto&... field) { (fn(field), ...); }, R::Fields());
}

}  // namespace base
