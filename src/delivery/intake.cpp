// The receiver with the delivery sessions around its consumer, and a stop
// that lets the sends under way end first.
#include <utility>

#include "delivery/pool.hpp"
#include "model/one_at_a_time.hpp"

namespace delivery {

base::Status Intake::Start(model::HandleFunc handle) {
    single = std::make_unique<model::OneAtATime>(std::move(handle));
    return StartWith(*single);
}

base::Status Intake::StartWith(model::Consumer& consumer) {
    pool->Around(consumer);
    return receiver->StartWith(*pool);
}

base::Status Intake::Stop() {
    pool->Drain();
    return receiver->Stop();
}

}  // namespace delivery
