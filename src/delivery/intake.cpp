// The receiver with the delivery sessions around its consumer, and a stop
// that lets the sends under way end first.
#include <utility>

#include "delivery/pool.hpp"

namespace delivery {
namespace {

// The per-message function as a consumer: nothing held, nothing due.
class Handled final : public model::Consumer {
public:
    explicit Handled(model::HandleFunc h) : handle(std::move(h)) {}
    std::uint16_t Prefetch() const override { return 1; }
    base::Result<model::Outcome> Take(const model::Delivery& delivery, model::Settler&) override {
        if (auto handled = handle(delivery); !handled) return base::Fail(std::move(handled.error()));
        return model::Outcome::Processed;
    }
    base::Status Tick(model::Settler&) override { return {}; }
    std::optional<Clock::time_point> Due() const override { return std::nullopt; }

private:
    model::HandleFunc handle;
};

}  // namespace

base::Status Intake::Start(model::HandleFunc handle) {
    single = std::make_unique<Handled>(std::move(handle));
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
