// Template view of the login identifier: printed as its text form, with the
// no-argument methods IsZero and String.
#include "model/template_data.hpp"

namespace model::templatedata {
namespace {

htmltemplate::Value isZero(const void* o) { return htmltemplate::Value::Bool(static_cast<const UUID*>(o)->IsZero()); }

htmltemplate::Value string(const void* o) { return htmltemplate::Value::OwnedText(static_cast<const UUID*>(o)->String()); }

void print(const void* o, std::string& out) {
    const auto& bytes = static_cast<const UUID*>(o)->Bytes();
    bool zero = true;
    for (auto b : bytes) zero = zero && b == 0;
    if (zero) return;
    static constexpr char hex[] = "0123456789abcdef";
    for (auto b : bytes) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 0xF]);
    }
}

constexpr htmltemplate::MethodInfo methods[] = {{"IsZero", &isZero}, {"String", &string}};

constexpr htmltemplate::TypeInfo uuidType{
    .ValueKind = htmltemplate::Kind::Record, .Name = "UUID", .Methods = methods, .Print = &print};

}  // namespace

const htmltemplate::TypeInfo* Type<UUID>::Info() { return &uuidType; }

}  // namespace model::templatedata
