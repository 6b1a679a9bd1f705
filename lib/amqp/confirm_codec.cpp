// confirm.select's arguments (RabbitMQ's publisher confirms).
#include "amqp/detail/codec.hpp"

namespace amqp {

std::string EncodeConfirmSelect(bool noWait) {
    std::string out;
    Writer(out).U8(noWait ? 1 : 0);
    return out;
}

}  // namespace amqp
