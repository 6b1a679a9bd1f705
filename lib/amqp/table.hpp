// AMQP field tables: the typed key/value maps used in method arguments and
// message headers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace amqp {

struct FieldValue;
/// An AMQP field table.
using Table = std::map<std::string, FieldValue>;

/// A field table value (the subset RabbitMQ uses).
struct FieldValue {
    std::variant<std::monostate, bool, std::int8_t, std::int16_t, std::int32_t, std::int64_t, float, double,
                 std::string, std::vector<FieldValue>, std::shared_ptr<Table>, std::uint64_t /* timestamp */>
        Value;
};

}  // namespace amqp
