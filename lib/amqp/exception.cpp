// The client's exception texts.
#include "amqp/detail/exception.hpp"

#include <fmt/format.h>

#include "base/quote.hpp"

namespace amqp {

base::Error Exception(int code, std::string_view reason) {
    return base::Error(fmt::format("Exception ({}) Reason: {}", code, base::Quote(reason)));
}

}  // namespace amqp
