// Truth, printing and JSON form of template values.
#include "htmltemplate/value.hpp"

#include <fmt/format.h>

#include "htmltemplate/detail/escapers.hpp"

namespace htmltemplate {

namespace {

// The address of this object, not its name, is what marks a byte, so there must be just one. It
// has static lifetime, so values can point to it freely.
constexpr TypeInfo byteType{Kind::Int, "uint8"};

}  // namespace

// Apart from its type pointer this is an ordinary Int: truth, printing and JSON go by the kind,
// and 98 prints as "98".
Value Value::Byte(std::uint8_t b) {
    Value v = Int(b);
    v.type = &byteType;
    return v;
}

bool Value::IsByte() const noexcept { return type == &byteType; }

// The type pointer comes first, so an absent optional reports its declared type and "<nil>" is
// left for an untyped one.
std::string_view Value::TypeName() const noexcept {
    if (type != nullptr) return type->Name;
    switch (kind) {
    case Kind::Absent: return "<nil>";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::String: return "string";
    default: return "value";
    }
}

// A list uses the length stored in the value, so a SubList of count 0 is false even if the
// underlying list has elements. A record is true whatever its fields hold.
bool Truth(const Value& v) {
    switch (v.GetKind()) {
    case Kind::Absent: return false;
    case Kind::Bool: return v.AsBool();
    case Kind::Int: return v.AsInt() != 0;
    case Kind::String: return !v.AsText().empty();
    case Kind::Map: return v.Type()->Len(v.Object()) != 0;
    case Kind::List: return v.ListLen() != 0;
    case Kind::Record: return true;
    }
    return false;
}

namespace {

// Carries the state of one map walk through the untyped `context` pointer of `ForEach`. It borrows
// the output string and must be fresh for each map, since `first` controls the separators.
struct EntryPrinter {
    std::string* out;
    bool first = true;
    bool json = false;
};

bool printEntry(void* context, std::string_view key, const Value& value) {
    auto& p = *static_cast<EntryPrinter*>(context);
    // The separator goes before each entry except the first, giving "a:1 b:2" as text or
    // "a":1,"b":2 as JSON.
    if (!p.first) p.out->push_back(p.json ? ',' : ' ');
    p.first = false;
    if (p.json) {
        p.out->push_back('"');
        detail::EscapeJSString(key, *p.out);
        p.out->push_back('"');
        p.out->push_back(':');
        AppendJSON(value, *p.out);
    } else {
        p.out->append(key);
        p.out->push_back(':');
        Print(value, *p.out);
    }
    // Returning false would stop the walk and cut the map short.
    return true;
}

}  // namespace

void Print(const Value& v, std::string& out) {
    switch (v.GetKind()) {
    case Kind::Absent: out += "<nil>"; return;
    case Kind::Bool: out += v.AsBool() ? "true" : "false"; return;
    case Kind::Int: fmt::format_to(std::back_inserter(out), "{}", v.AsInt()); return;
    case Kind::String: out += v.AsText(); return;
    case Kind::Map: {
        out += "map[";
        EntryPrinter p{&out};
        v.Type()->ForEach(v.Object(), &p, printEntry);
        out += "]";
        return;
    }
    case Kind::List:
        out += "[";
        // `ListAt` adds the offset of a SubList, so only the selected window is printed.
        for (std::size_t i = 0; i < v.ListLen(); ++i) {
            if (i > 0) out += " ";
            Print(v.ListAt(i), out);
        }
        out += "]";
        return;
    case Kind::Record: {
        const TypeInfo* t = v.Type();
        // A type's own text form takes precedence over its fields. Without one, only the field
        // values are written, as in "{7 bob}".
        if (t->Print != nullptr) {
            t->Print(v.Object(), out);
            return;
        }
        out += "{";
        bool first = true;
        for (const auto& f : t->Fields) {
            if (!first) out += " ";
            first = false;
            Print(f.Get(v.Object()), out);
        }
        out += "}";
        return;
    }
    }
}

void AppendJSON(const Value& v, std::string& out) {
    switch (v.GetKind()) {
    case Kind::Absent: out += "null"; return;
    case Kind::Bool:
    // Booleans and decimal integers are spelled the same way in JSON.
    case Kind::Int: Print(v, out); return;
    case Kind::String:
        out.push_back('"');
        detail::EscapeJSString(v.AsText(), out);
        out.push_back('"');
        return;
    case Kind::Map: {
        out += "{";
        // The third member selects the JSON form in `printEntry`, which calls back into this
        // function for nested values.
        EntryPrinter p{&out, true, true};
        v.Type()->ForEach(v.Object(), &p, printEntry);
        out += "}";
        return;
    }
    case Kind::List:
        out += "[";
        for (std::size_t i = 0; i < v.ListLen(); ++i) {
            if (i > 0) out += ",";
            AppendJSON(v.ListAt(i), out);
        }
        out += "]";
        return;
    case Kind::Record: {
        const TypeInfo* t = v.Type();
        if (t->Print != nullptr) {
            // The text form is built separately because it has to be escaped as a whole before it
            // goes between the quotes.
            std::string text;
            t->Print(v.Object(), text);
            out.push_back('"');
            detail::EscapeJSString(text, out);
            out.push_back('"');
            return;
        }
        out += "{";
        bool first = true;
        for (const auto& f : t->Fields) {
            if (!first) out += ",";
            first = false;
            out.push_back('"');
            // The JSON key wins over the field name. An absent field is not left out but written
            // as null.
            detail::EscapeJSString(f.Key.empty() ? f.Name : f.Key, out);
            out += "\":";
            AppendJSON(f.Get(v.Object()), out);
        }
        out += "}";
        return;
    }
    }
}

}  // namespace htmltemplate
