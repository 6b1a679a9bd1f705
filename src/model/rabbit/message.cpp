// Decoding a login event from a broker message's body.
#include "model/rabbit/message.hpp"

#include "json/json.hpp"

namespace rabbit {

base::Status UnmarshalMessage(std::string_view body, Message& out) {
    return json::Unmarshal(body, out, json::Options{.Fold = json::KeyFold::Unicode});
}

}  // namespace rabbit
