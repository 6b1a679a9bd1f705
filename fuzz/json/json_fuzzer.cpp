// Fuzz target: arbitrary bytes decoded as a configuration file, as a login
// event body and as an identifier's text, and walked for the keys a
// configuration would skip. No input may crash, hang or leak; an identifier
// that was read must read back from its own text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.hpp"
#include "model/config.hpp"
#include "model/rabbit/message.hpp"
#include "model/uuid.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const bool valid = json::Valid(text).has_value();
    auto config = model::DecodeConfig(text);
    rabbit::Message message;
    auto status = rabbit::UnmarshalMessage(text, message);
    // Decoding succeeds only on valid text.
    if (!valid && (config || status)) std::abort();
    // A syntax error has a place in the text; the keys decoding skips stand
    // in it, each at a key's opening quote.
    const auto offset = json::SyntaxErrorOffset(text);
    if (offset.has_value() == valid || (offset && *offset > text.size())) std::abort();
    for (const auto& key : json::UnknownKeys<model::Config>(text, model::ConfigOptions)) {
        if (!valid || key.Offset >= text.size() || text[key.Offset] != '"') std::abort();
    }

    model::UUID id;
    if (id.UnmarshalText(text)) {
        model::UUID back;
        if (!back.UnmarshalText(id.String()) || back != id) std::abort();
    }
    return 0;
}
