// The per-message function as a consumer: one message at a time, nothing
// held, nothing due.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "model/contracts.hpp"

namespace model {

/// `Consumer` over a `HandleFunc`: none from the function is `Processed`,
/// its error the consumer's; prefetch 1.
class OneAtATime final : public Consumer {
public:
    explicit OneAtATime(HandleFunc h) : handle(std::move(h)) {}
    [[nodiscard]] std::uint16_t Prefetch() const override { return 1; }
    [[nodiscard]] base::Result<Outcome> Take(const Delivery& delivery, Settler&) override {
        if (auto handled = handle(delivery); !handled) return base::Fail(std::move(handled.error()));
        return Outcome::Processed;
    }
    [[nodiscard]] base::Status Tick(Settler&) override { return {}; }
    [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> Due() const override { return std::nullopt; }

private:
    HandleFunc handle;
};

}  // namespace model
