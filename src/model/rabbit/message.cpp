// Decoding a login event from a broker message's body.
#include "model/rabbit/message.hpp"

#include "json/json.hpp"

namespace rabbit {

// Whatever stops a body from decoding is the message's own failure.
base::Status UnmarshalMessage(std::string_view body, Message& out) {
    auto decoded = json::Unmarshal(body, out, json::Options{.Fold = json::KeyFold::Unicode});
    if (!decoded) return base::Fail(base::Error(base::ErrorKind::Message, decoded.error().Text()));
    return decoded;
}

}  // namespace rabbit
