// Rendering benchmark: read, parse, escape and execute the example success
// mail for a typical event, as the handler does for every message. Before
// the benchmarks run, 100,000 renders are made and the resident set size is
// compared before and after, to show that rendering does not leak.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "htmltemplate/data.hpp"
#include "htmltemplate/template.hpp"
#include "model/rabbit/message.hpp"

namespace {

const std::string templatePath = std::string(LOGIN_ALERT_SOURCE_DIR) + "/examples/templates/success.html";

rabbit::Message typicalEvent() {
    std::ifstream in(std::string(LOGIN_ALERT_SOURCE_DIR) + "/bench/htmltemplate/typical_event.json");
    std::stringstream text;
    text << in.rdbuf();
    rabbit::Message m;
    if (!rabbit::UnmarshalMessage(text.str(), m)) std::abort();
    return m;
}

const rabbit::Message& event() {
    static const rabbit::Message m = typicalEvent();
    return m;
}

// One message's worth of template work; returns the body size.
std::size_t render() {
    auto t = htmltemplate::Template::ParseFile(templatePath);
    if (!t) std::abort();
    std::string body;
    if (!t->Execute(body, htmltemplate::ValueOf(event()))) std::abort();
    return body.size();
}

long rssKiB() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    long pages = 0, resident = 0;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
    std::fclose(f);
    return resident * 4;
}

void BM_ReadParseEscapeExecute(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) bytes += render();
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ReadParseEscapeExecute);

void BM_ExecuteOnly(benchmark::State& state) {
    auto t = htmltemplate::Template::ParseFile(templatePath);
    if (!t) std::abort();
    std::string body;
    for (auto _ : state) {
        body.clear();
        if (!t->Execute(body, htmltemplate::ValueOf(event()))) std::abort();
        benchmark::DoNotOptimize(body.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExecuteOnly);

}  // namespace

int main(int argc, char** argv) {
    for (int i = 0; i < 10'000; ++i) render();  // warm-up: allocator pools reach their working size
    const long before = rssKiB();
    for (int i = 0; i < 100'000; ++i) render();
    const long after = rssKiB();
    for (int i = 0; i < 100'000; ++i) render();
    const long again = rssKiB();
    std::printf("RSS after warm-up: %ld KiB; after 100000 renders: %ld KiB (%+ld); after 100000 more: %ld KiB (%+ld)\n",
                before, after, after - before, again, again - after);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
