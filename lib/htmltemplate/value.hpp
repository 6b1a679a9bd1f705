// The data a template sees: a small value model (absent, bool, int, text,
// map, list, record) over borrowed objects. A record, map or list value is a
// pointer to the object plus a table of accessors, so handing a whole event
// to a template copies nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace htmltemplate {

enum class Kind : std::uint8_t { Absent, Bool, Int, String, Map, List, Record };

class Value;
struct TypeInfo;

/// A named field of a record type.
struct FieldInfo {
    std::string_view Name;
    Value (*Get)(const void* object);
    /// The key the field has in JSON, which a record inserted into a
    /// script is written with (empty: the name).
    std::string_view Key{};
};

/// A method of a record type that takes no argument.
struct MethodInfo {
    std::string_view Name;
    Value (*Call)(const void* object);
};

/// Called once per map entry, in ascending byte order of the keys; returning
/// false stops the walk.
using EntryVisitor = bool (*)(void* context, std::string_view key, const Value& value);

/// Accessor table of one type. Fields that do not apply to `ValueKind` stay
/// empty.
struct TypeInfo {
    Kind ValueKind = Kind::Absent;
    std::string_view Name;
    // Records.
    std::span<const FieldInfo> Fields{};
    std::span<const MethodInfo> Methods{};
    /// Optional text form used when the record is printed.
    void (*Print)(const void* object, std::string& out) = nullptr;
    // Maps and lists.
    std::size_t (*Len)(const void* object) = nullptr;
    /// Maps: the entry for `key`, or the element type's zero value.
    Value (*Lookup)(const void* object, std::string_view key, bool& found) = nullptr;
    void (*ForEach)(const void* object, void* context, EntryVisitor visit) = nullptr;
    /// Lists: the element at `index` (< Len).
    Value (*At)(const void* object, std::size_t index) = nullptr;
};

/// One template value. Texts are borrowed unless made by the template
/// itself; records, maps and lists are always borrowed and must outlive the
/// execution.
class Value {
public:
    Value() = default;
    /// An absent optional of type `type` (may be null for untyped nil).
    static Value Absent(const TypeInfo* type = nullptr) {
        Value v;
        v.type = type;
        return v;
    }
    static Value Bool(bool b) {
        Value v;
        v.kind = Kind::Bool;
        v.integer = b ? 1 : 0;
        return v;
    }
    static Value Int(std::int64_t i) {
        Value v;
        v.kind = Kind::Int;
        v.integer = i;
        return v;
    }
    /// A byte of a text, as `index` of a text gives it: an integer whose
    /// type is Go's uint8 (`%!s(uint8=98)`, `%#v` 0x62).
    static Value Byte(std::uint8_t b);
    /// A borrowed text.
    static Value Text(std::string_view s) {
        Value v;
        v.kind = Kind::String;
        v.view = s;
        return v;
    }
    /// A text the value owns (shared by its copies, so copying is cheap).
    static Value OwnedText(std::string s) {
        Value v;
        v.kind = Kind::String;
        auto text = std::make_shared<const std::string>(std::move(s));
        v.view = *text;
        v.owned = std::move(text);
        return v;
    }
    /// `v`, a record, map or list borrowed from an object `keep` owns, kept
    /// alive by every copy of the value (a function's result that outlives
    /// the call).
    static Value Keeping(Value v, std::shared_ptr<const void> keep) {
        v.owned = std::move(keep);
        return v;
    }
    /// A record, map or list described by `type`.
    static Value Object(const TypeInfo* type, const void* object) {
        Value v;
        v.kind = type->ValueKind;
        v.type = type;
        v.object = object;
        if (v.kind == Kind::List) v.length = type->Len(object);
        return v;
    }
    /// This value, a part of `whole`, kept alive by what keeps `whole` alive
    /// (a field of a record a function made).
    [[nodiscard]] Value Within(const Value& whole) const {
        Value v = *this;
        if (!v.owned) v.owned = whole.owned;
        return v;
    }
    /// A list value limited to elements [begin, begin+count) of `list`.
    [[nodiscard]] Value SubList(std::size_t begin, std::size_t count) const {
        Value v = *this;
        v.offset = offset + begin;
        v.length = count;
        return v;
    }

    [[nodiscard]] Kind GetKind() const noexcept { return kind; }
    [[nodiscard]] bool IsAbsent() const noexcept { return kind == Kind::Absent; }
    [[nodiscard]] const TypeInfo* Type() const noexcept { return type; }
    [[nodiscard]] const void* Object() const noexcept { return object; }
    /// True for a `Byte`.
    [[nodiscard]] bool IsByte() const noexcept;
    [[nodiscard]] bool AsBool() const noexcept { return integer != 0; }
    [[nodiscard]] std::int64_t AsInt() const noexcept { return integer; }
    [[nodiscard]] std::string_view AsText() const noexcept { return view; }
    /// Lists: number of elements and element access.
    [[nodiscard]] std::size_t ListLen() const noexcept { return length; }
    [[nodiscard]] Value ListAt(std::size_t i) const { return type->At(object, offset + i); }

    /// Go-like type name for error texts ("int", "string", "Login", ...).
    [[nodiscard]] std::string_view TypeName() const noexcept;

private:
    Kind kind = Kind::Absent;
    std::int64_t integer = 0;
    const TypeInfo* type = nullptr;
    const void* object = nullptr;
    std::size_t offset = 0;
    std::size_t length = 0;
    std::string_view view;
    std::shared_ptr<const void> owned;
};

/// Truth as conditionals see it: false, 0, empty text, empty map or list and
/// absent values are false.
[[nodiscard]] bool Truth(const Value& v);

/// Appends the printed form of `v` ("<nil>" for absent, decimal integers,
/// true/false, records as {field ...}, maps as map[k:v ...]).
void Print(const Value& v, std::string& out);

/// Appends `v` as a JSON value (used for values inserted into scripts).
void AppendJSON(const Value& v, std::string& out);

}  // namespace htmltemplate
