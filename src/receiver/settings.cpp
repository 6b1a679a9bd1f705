// The checks on the broker settings that need no broker: queue arguments
// and the further URIs.
#include <charconv>
#include <optional>
#include <cstdint>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "amqp/uri.hpp"
#include "base/quote.hpp"
#include "receiver/connection.hpp"

namespace receiver {
namespace {

// A short string carries its length in one byte, hence 255 at most.
constexpr std::size_t maxArgumentName = 255;

// One argument's JSON text as a field value; nothing for any other kind.
std::optional<amqp::FieldValue> argumentValue(const std::string& text) {
    if (text == "true" || text == "false") return amqp::FieldValue{text == "true"};
    if (text.starts_with('"')) {
        std::string value;
        // Decoding resolves the quotes and escapes, so the broker gets the string's value rather
        // than its JSON text.
        if (!json::Unmarshal(text, value)) return std::nullopt;
        return amqp::FieldValue{std::move(value)};
    }
    std::int64_t number = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, number);
    // The parse must use up the whole text: "1.5" and "1e3" both stop after the 1 and are refused.
    // "null" or "{" yields no number at all, and 9223372036854775808 is one past the range, so
    // `ec` is set.
    if (text.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
    return amqp::FieldValue{number};
}

}  // namespace

// The first bad argument ends the loop, and no partial table is returned.
base::Result<amqp::Table> QueueArgumentsTable(const Connection& c) {
    amqp::Table table;
    for (const auto& [name, raw] : c.QueueArguments) {
        // A field name is a short string on the wire.
        if (name.size() > maxArgumentName)
            return base::Fail(fmt::format("receiver: queue argument {} has a name longer than {} bytes",
                                          base::Quote(name), maxArgumentName));
        auto value = argumentValue(raw.Text);
        if (!value)
            return base::Fail(fmt::format("receiver: queue argument {} must be a string, an integer or a boolean",
                                          base::Quote(name)));
        table.emplace(name, std::move(*value));
    }
    return table;
}

std::optional<std::int64_t> DeliveryLimit(const Connection& c) {
    const auto it = c.QueueArguments.find("x-delivery-limit");
    if (it == c.QueueArguments.end()) return std::nullopt;
    const auto value = argumentValue(it->second.Text);
    if (!value) return std::nullopt;
    // Only the integer alternative counts: 5 gives 5, while "5" in quotes or true is a valid
    // argument but gives nothing.
    if (const auto* number = std::get_if<std::int64_t>(&value->Value)) return *number;
    return std::nullopt;
}

// The table is built just for its error and then dropped; the receiver's `run` builds it again for
// the declaration.
base::Status CheckSettings(const Connection& c) {
    if (!c.IsValid()) return base::Fail("receiver: connection creds not valid");
    if (auto table = QueueArgumentsTable(c); !table) return base::Fail(std::move(table.error()));
    for (std::size_t i = 0; i < c.Hosts.size(); ++i) {
        // Parsing makes no connection. The index is shifted for the reader, so a bad Hosts[0] is
        // reported as entry 1.
        if (auto uri = amqp::ParseURI(c.Hosts[i]); !uri)
            return base::Fail(fmt::format("receiver: hosts entry {}: {}", i + 1, uri.error().Text()));
    }
    return {};
}

}  // namespace receiver
