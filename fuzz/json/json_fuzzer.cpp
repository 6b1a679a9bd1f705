// Fuzz target: arbitrary bytes decoded as a configuration file, as a login
// event body and as an identifier's text. No input may crash, hang or leak;
// an identifier that was read must read back from its own text.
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

    model::UUID id;
    if (id.UnmarshalText(text)) {
        model::UUID back;
        if (!back.UnmarshalText(id.String()) || back != id) std::abort();
    }
    return 0;
}
