// Strict JSON (RFC 8259) decoding into records described by base::Field
// tuples. Pass 1 validates the whole text; pass 2 walks the validated text
// once and binds values into record members, remembering the first type
// mismatch and carrying on.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/fields.hpp"
#include "json/reader.hpp"

namespace json {

/// How object keys that are not equal to a field's key may still match it.
enum class KeyFold {
    Ascii,    ///< ASCII letter case ignored
    Unicode,  ///< also the Kelvin sign U+212A as k and the long s U+017F as s
};

struct Options {
    KeyFold Fold = KeyFold::Ascii;
};

/// A type filled from a JSON string by its own text reading (e.g. an id).
/// Its failure stops decoding at once with the type's error unchanged.
template <class T>
concept TextUnmarshaler = requires(T& value, std::string_view text) {
    { value.UnmarshalText(text) } -> std::same_as<base::Status>;
};

/// Any JSON value kept as written (white space around it excluded), for a
/// member whose values its owner checks later: "null", "1.5", "{\"a\": 1}".
struct RawValue {
    std::string Text;
    friend bool operator==(const RawValue&, const RawValue&) = default;
};

/// Pass 1 alone: none when `text` holds exactly one well-formed JSON value
/// with optional white space around it, else the syntax error.
[[nodiscard]] base::Status Valid(std::string_view text);

/// Where pass 1 finds the syntax error of `text`: the offset of the
/// offending byte, or the text's length for "unexpected end of JSON input";
/// nothing when `text` is well-formed.
[[nodiscard]] std::optional<std::size_t> SyntaxErrorOffset(std::string_view text);

/// A place in a text as editors show it.
struct TextPosition {
    std::size_t Line = 1;    ///< from 1; lines end with a line feed
    std::size_t Column = 1;  ///< from 1, in characters (UTF-8 sequences)
};

/// The line and column of the byte at `offset` of `text`.
[[nodiscard]] TextPosition PositionOf(std::string_view text, std::size_t offset);

/// A key of an object that decoding skips because the record it fills has
/// no such field (under the decoder's matching of keys).
struct UnknownKey {
    /// The keys from the top-level object to this one, as written, joined by
    /// dots: "smtp.recievers".
    std::string Path;
    /// The same path ending with the record's own key nearest to the
    /// unknown one ("smtp.receivers"), or empty when none is close.
    std::string Suggestion;
    /// Where the key stands in the text (its opening quote).
    std::size_t Offset = 0;
};

namespace detail {

template <class T>
struct Optional : std::false_type {};
template <class T>
struct Optional<std::optional<T>> : std::true_type {};
template <class T>
struct List : std::false_type {};
template <class T>
struct List<std::vector<T>> : std::true_type {};
template <class T>
struct StringMap : std::false_type {};
template <class T>
struct StringMap<std::map<std::string, T>> : std::true_type {};

/// One JSON key on the way from the top-level object to a value.
struct Path {
    std::string_view Key;
    const Path* Parent = nullptr;
};

/// Where a value stands: the innermost record being decoded and the key path;
/// both empty for the top-level value.
struct Where {
    std::string_view Record;
    const Path* At = nullptr;
};

/// "rabbit::Login" -> "rabbit.Login", from the compiler's own spelling.
[[nodiscard]] std::string qualifiedName(std::string_view prettyFunction);

/// A record that names itself for the decoder's type errors with
/// `static constexpr std::string_view QualifiedName`.
template <class T>
concept Named = requires {
    { T::QualifiedName } -> std::convertible_to<std::string_view>;
};

template <class T>
[[nodiscard]] std::string typeName() {
    if constexpr (std::same_as<T, std::string>) {
        return "string";
    } else if constexpr (std::same_as<T, bool>) {
        return "bool";
    } else if constexpr (std::same_as<T, std::int64_t>) {
        return "int64";
    } else if constexpr (Optional<T>::value) {
        return typeName<typename T::value_type>();
    } else if constexpr (List<T>::value) {
        return "[]" + typeName<typename T::value_type>();
    } else if constexpr (StringMap<T>::value) {
        return "map[string]" + typeName<typename T::mapped_type>();
    } else if constexpr (Named<T>) {
        return std::string(T::QualifiedName);
    } else {
        return qualifiedName(__PRETTY_FUNCTION__);
    }
}

using TypeNameFn = std::string (*)();

/// Decoding state of one call: the input, the first mismatch and the error
/// that stopped decoding, if any.
class State {
public:
    State(std::string_view text, KeyFold keyFold) : In(text), Fold(keyFold) {}

    Reader In;
    KeyFold Fold;
    std::optional<base::Error> Mismatch;
    std::optional<base::Error> Fatal;
    std::string Scratch;

    /// Remembers the value at the reader (first byte `c`) as a mismatch if it
    /// is the first one, and skips it.
    void MismatchAndSkip(char c, const Where& where, TypeNameFn type);
    /// The same for a number that an integer field cannot hold.
    void NumberMismatch(std::string_view number, const Where& where, TypeNameFn type);
};

[[nodiscard]] bool keyEqualFold(std::string_view fieldKey, std::string_view key, KeyFold fold) noexcept;
[[nodiscard]] bool parseInt64(std::string_view number, std::int64_t& out) noexcept;

template <base::Record R>
constexpr auto fieldKeys() {
    return std::apply([](const auto&... field) { return std::array<std::string_view, sizeof...(field)>{field.Key...}; },
                      R::Fields());
}

/// Index of the field that `key` fills: the exact key first, then the first
/// field in declared order whose key equals it under `fold`; -1 for none.
template <base::Record R>
[[nodiscard]] std::ptrdiff_t findField(std::string_view key, KeyFold fold) noexcept {
    static constexpr auto keys = fieldKeys<R>();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == key) return static_cast<std::ptrdiff_t>(i);
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keyEqualFold(keys[i], key, fold)) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

template <class T>
[[nodiscard]] bool decodeValue(State& s, T& out, const Where& where);

template <base::Record R, std::size_t... I>
[[nodiscard]] bool decodeField(State& s, R& record, std::size_t index, const Path* parent,
                               std::index_sequence<I...>) {
    static constexpr auto fields = R::Fields();
    bool ok = true;
    (void)((index == I ? (ok = [&] {
                             const auto& field = std::get<I>(fields);
                             const Path path{field.Key, parent};
                             return decodeValue(s, record.*(field.Pointer), Where{R::TypeName, &path});
                         }(),
                          true)
                       : false) ||
           ...);
    return ok;
}

/// Decodes the object at the reader into `record`; keys it does not name
/// keep their values.
template <base::Record R>
[[nodiscard]] bool decodeRecord(State& s, R& record, const Path* parent) {
    constexpr std::size_t count = std::tuple_size_v<decltype(R::Fields())>;
    s.In.BeginObject();
    std::string_view key;
    while (s.In.NextKey(key, s.Scratch)) {
        const std::ptrdiff_t index = findField<R>(key, s.Fold);
        if (index < 0) {
            s.In.SkipValue();
            continue;
        }
        if (!decodeField(s, record, static_cast<std::size_t>(index), parent, std::make_index_sequence<count>{}))
            return false;
    }
    return true;
}

template <class T>
[[nodiscard]] bool unmarshalText(State& s, T& out) {
    const std::string_view text = s.In.StringView(s.Scratch);
    if (auto status = out.UnmarshalText(text); !status) {
        s.Fatal = std::move(status.error());
        return false;
    }
    return true;
}

/// Decodes the value at the reader into `out`. Returns false only when
/// decoding must stop at once (`s.Fatal` is set).
template <class T>
[[nodiscard]] bool decodeValue(State& s, T& out, const Where& where) {
    const char c = s.In.Peek();
    if constexpr (std::same_as<T, std::string>) {
        if (c == '"') {
            s.In.String(out);
            return true;
        }
        if (c == 'n') {
            s.In.Null();
            return true;
        }
    } else if constexpr (std::same_as<T, bool>) {
        if (c == 't' || c == 'f') {
            out = s.In.Bool();
            return true;
        }
        if (c == 'n') {
            s.In.Null();
            return true;
        }
    } else if constexpr (std::same_as<T, std::int64_t>) {
        if (c == 'n') {
            s.In.Null();
            return true;
        }
        if (Reader::IsNumberStart(c)) {
            const std::string_view number = s.In.Number();
            if (!parseInt64(number, out)) s.NumberMismatch(number, where, &typeName<T>);
            return true;
        }
    } else if constexpr (Optional<T>::value) {
        using U = typename T::value_type;
        if (c == 'n') {
            s.In.Null();
            out.reset();
            return true;
        }
        if constexpr (TextUnmarshaler<U>) {
            if (c == '"') {
                if (!out) out.emplace();
                return unmarshalText(s, *out);
            }
        } else if constexpr (base::Record<U>) {
            if (c == '{') {
                if (!out) out.emplace();
                return decodeRecord(s, *out, where.At);
            }
        } else {
            if (!out) out.emplace();
            return decodeValue(s, *out, where);
        }
    } else if constexpr (base::Record<T>) {
        if (c == '{') return decodeRecord(s, out, where.At);
        if (c == 'n') {
            s.In.Null();
            return true;
        }
    } else if constexpr (TextUnmarshaler<T>) {
        if (c == '"') return unmarshalText(s, out);
        if (c == 'n') {
            s.In.Null();
            return true;
        }
    } else if constexpr (std::same_as<T, RawValue>) {
        out.Text.assign(s.In.Raw());
        return true;
    } else if constexpr (List<T>::value) {
        if (c == '[') {
            out.clear();
            s.In.BeginArray();
            while (s.In.NextElement()) {
                out.emplace_back();
                if (!decodeValue(s, out.back(), where)) return false;
            }
            return true;
        }
        if (c == 'n') {
            s.In.Null();
            out.clear();
            return true;
        }
    } else if constexpr (StringMap<T>::value) {
        if (c == '{') {
            s.In.BeginObject();
            std::string_view key;
            while (s.In.NextKey(key, s.Scratch)) {
                auto& value = out[std::string(key)];
                value = typename T::mapped_type{};
                if (!decodeValue(s, value, where)) return false;
            }
            return true;
        }
        if (c == 'n') {
            s.In.Null();
            out.clear();
            return true;
        }
    } else {
        static_assert(sizeof(T) == 0, "json: no decoding for this member type");
    }
    s.MismatchAndSkip(c, where, &typeName<T>);
    return true;
}

/// The number of edits (insertions, deletions, substitutions, swaps of
/// neighbours) between `a` and `b`, letter case ignored.
[[nodiscard]] std::size_t editDistance(std::string_view a, std::string_view b);

/// The entry of `known` nearest to `key` when it is close enough (an edit
/// for short keys, up to a third of a longer key, at most three); the first
/// of equally near ones; empty for none.
[[nodiscard]] std::string_view nearestKey(std::string_view key, std::span<const std::string_view> known);

/// Walks the values of `text` as decoding into records would, collecting the
/// keys that no field takes.
struct KeyWalk {
    KeyWalk(std::string_view text, KeyFold keyFold) : In(text), Begin(text.data()), Fold(keyFold) {}
    Reader In;
    const char* Begin;
    KeyFold Fold;
    std::string Scratch;
    std::vector<UnknownKey> Found;
};

template <class T>
void walkKeys(KeyWalk& w, const std::string& path);

template <base::Record R, std::size_t... I>
void walkField(KeyWalk& w, std::size_t index, const std::string& path, std::index_sequence<I...>) {
    static constexpr auto fields = R::Fields();
    (void)((index == I ? (walkKeys<typename std::tuple_element_t<I, std::remove_const_t<decltype(fields)>>::MemberType>(
                              w, path),
                          true)
                       : false) ||
           ...);
}

template <base::Record R>
void walkRecord(KeyWalk& w, const std::string& path) {
    static constexpr auto keys = fieldKeys<R>();
    constexpr std::size_t count = std::tuple_size_v<decltype(R::Fields())>;
    w.In.BeginObject();
    std::string_view key;
    while (w.In.NextKey(key, w.Scratch)) {
        const std::string at = path.empty() ? std::string(key) : path + "." + std::string(key);
        const std::ptrdiff_t index = findField<R>(key, w.Fold);
        if (index >= 0) {
            walkField<R>(w, static_cast<std::size_t>(index), at, std::make_index_sequence<count>{});
            continue;
        }
        UnknownKey unknown{at, {}, static_cast<std::size_t>(w.In.KeyStart() - w.Begin)};
        if (const auto near = nearestKey(key, keys); !near.empty())
            unknown.Suggestion = (path.empty() ? std::string() : path + ".") + std::string(near);
        w.Found.push_back(std::move(unknown));
        w.In.SkipValue();
    }
}

template <class T>
void walkKeys(KeyWalk& w, const std::string& path) {
    const char c = w.In.Peek();
    if constexpr (base::Record<T>) {
        if (c == '{') return walkRecord<T>(w, path);
    } else if constexpr (Optional<T>::value) {
        if constexpr (base::Record<typename T::value_type>) {
            if (c == '{') return walkRecord<typename T::value_type>(w, path);
        }
    } else if constexpr (List<T>::value) {
        if constexpr (base::Record<typename T::value_type>) {
            if (c == '[') {
                w.In.BeginArray();
                while (w.In.NextElement()) walkKeys<typename T::value_type>(w, path);
                return;
            }
        }
    }
    w.In.SkipValue();
}

}  // namespace detail

/// The keys of `text` that decoding into `R` skips, in the order of the
/// text, each with its path and the nearest key the record knows; empty when
/// `text` is not well-formed. A key the decoder matches, exactly or by
/// letter case, is known; the keys of a map (a free-form object) are all
/// known.
template <base::Record R>
[[nodiscard]] std::vector<UnknownKey> UnknownKeys(std::string_view text, const Options& options = {}) {
    if (!Valid(text)) return {};
    detail::KeyWalk walk(text, options.Fold);
    detail::walkKeys<R>(walk, "");
    return std::move(walk.Found);
}

/// Decodes `text` into `out`: the whole text is validated first (a syntax
/// error fills nothing); then keys are bound through `Fields()`. Returns the
/// syntax error, the error of a text-unmarshalled member, or the first type
/// mismatch in text order.
template <class R>
[[nodiscard]] base::Status Unmarshal(std::string_view text, R& out, const Options& options = {}) {
    if (auto valid = Valid(text); !valid) return base::Fail(std::move(valid.error()));
    detail::State state(text, options.Fold);
    if (!detail::decodeValue(state, out, detail::Where{})) return base::Fail(std::move(*state.Fatal));
    if (state.Mismatch) return base::Fail(std::move(*state.Mismatch));
    return {};
}

}  // namespace json
