// What metrics cost: the hooks the handler and sender call per message, the
// service's exposition as a scrape writes it, and a whole scrape over HTTP
// on loopback (connect, GET /metrics, read, close).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "http_client.hpp"
#include "metrics/server.hpp"
#include "model/telemetry.hpp"

namespace {

namespace telemetry = model::telemetry;

void BM_EventHandled(benchmark::State& state) {
    for (auto _ : state) telemetry::EventHandled("wrongpass", telemetry::Outcome::Mailed);
}
BENCHMARK(BM_EventHandled);

void BM_MailSent(benchmark::State& state) {
    for (auto _ : state) telemetry::MailSent(0.012);
}
BENCHMARK(BM_MailSent);

void BM_Expose(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = telemetry::Registry().Expose();
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Expose);

void BM_Scrape(benchmark::State& state) {
    auto server = metrics::Server::Bind({"127.0.0.1", 0}, telemetry::Registry());
    if (!server || !(*server)->Start(nullptr)) {
        state.SkipWithError("cannot serve");
        return;
    }
    const int port = (*server)->Port();
    for (auto _ : state) {
        auto r = httptest::Get(port, "/metrics");
        if (!r || r->Status != 200) state.SkipWithError("scrape failed");
    }
}
BENCHMARK(BM_Scrape)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
