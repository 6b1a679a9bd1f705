// Rendering benchmark: read, parse, escape and execute the shipped success
// mail (its HTML and text files with the shared layout, body, subject and
// text part, in the default locale with the shipped catalogs) for a typical
// event, as the handler does for every message. Before
// the benchmarks run, 100,000 renders are made and the resident set size is
// compared before and after, to show that rendering does not leak.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include "handler/handler.hpp"
#include "handler/locale.hpp"
#include "model/alert_data.hpp"
#include "presentation/presentation.hpp"

namespace {

// The working directory: its templates/ are the shipped ones.
const std::string examples = std::string(LOGIN_ALERT_SOURCE_DIR) + "/examples";

model::AlertData typicalEvent() {
    std::ifstream in(std::string(LOGIN_ALERT_SOURCE_DIR) + "/bench/htmltemplate/typical_event.json");
    std::stringstream text;
    text << in.rdbuf();
    model::AlertData m;
    if (!rabbit::UnmarshalMessage(text.str(), m)) std::abort();
    return m;
}

const model::AlertData& event() {
    static const model::AlertData m = typicalEvent();
    return m;
}

// The success mail's templates, read, parsed and escaped with `localization`.
handler::Prepared prepare(const handler::Localization& localization) {
    auto read = handler::ReadTemplates(handler::KindNamed("success"), &localization.Functions());
    if (!read) std::abort();
    auto prepared = handler::Prepare(std::move(*read));
    if (!prepared) std::abort();
    return std::move(*prepared);
}

// The bytes of one rendered mail: body, subject and text part.
std::size_t execute(const handler::Prepared& prepared, const handler::Localization& localization) {
    auto alert = handler::Render(prepared, event(), localization);
    if (!alert) std::abort();
    return alert->Html.size() + alert->Subject.size() + alert->Text.value_or("").size();
}

// One message's worth of template work; returns the mail's size.
std::size_t render() {
    const handler::Localization localization("", handler::DefaultPresentation(), nullptr);
    return execute(prepare(localization), localization);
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
    const handler::Localization localization("", handler::DefaultPresentation(), nullptr);
    const handler::Prepared prepared = prepare(localization);
    for (auto _ : state) benchmark::DoNotOptimize(execute(prepared, localization));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExecuteOnly);

}  // namespace

int main(int argc, char** argv) {
    // As the service runs: device and place installed, in a working
    // directory whose templates/ are the shipped ones.
    if (!presentation::Install(nullptr, false) || chdir(examples.c_str()) != 0) return 1;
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
