// The cost of msg per mail: read, parse, escape and render the wrongpass
// mail (HTML body, subject, text part) as the handler does for a message,
// with the sentences written out in the templates (bench/catalog/plain) and
// with the same mail through msg and the catalogs of en, de and fr
// (tests/e2e/fixtures/locales), for readers of each locale; and the shipped
// templates (examples/templates, every sentence through msg) beside the
// shipped templates as they were before, with their sentences written out
// (bench/catalog/before-msg).
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "handler/handler.hpp"
#include "handler/locale.hpp"
#include "model/rabbit/message.hpp"
#include "presentation/presentation.hpp"

namespace {

const std::string plainDir = std::string(LOGIN_ALERT_SOURCE_DIR) + "/bench/catalog/plain";
const std::string msgDir = std::string(LOGIN_ALERT_SOURCE_DIR) + "/tests/e2e/fixtures/locales";
const std::string shippedBeforeDir = std::string(LOGIN_ALERT_SOURCE_DIR) + "/bench/catalog/before-msg";
const std::string shippedDir = std::string(LOGIN_ALERT_SOURCE_DIR) + "/examples";

model::AlertData event() {
    model::AlertData m;
    if (!rabbit::UnmarshalMessage(R"({"date": 1799045100, "from": "203.0.113.9",
        "login": {"user": {"id": 42, "email": "anna@example.at"}, "context": {"locale": "de-AT"}}})",
                                  m))
        std::abort();
    return m;
}

// One mail's worth of template work for a reader of `tag`; the bytes made.
std::size_t mail(const std::string& tag, const model::AlertData& data) {
    const handler::Localization localization(tag, handler::DefaultPresentation(), nullptr);
    auto read = handler::ReadTemplates(handler::KindNamed("wrongpass"), &localization.Functions());
    if (!read) std::abort();
    auto prepared = handler::Prepare(std::move(*read));
    if (!prepared) std::abort();
    auto alert = handler::Render(*prepared, data, localization);
    if (!alert) std::abort();
    return alert->Html.size() + alert->Text.value_or("").size() + alert->Subject.size();
}

void run(benchmark::State& state, const std::string& dir, const std::string& tag) {
    if (chdir(dir.c_str()) != 0) std::abort();
    const model::AlertData data = event();
    std::size_t bytes = 0;
    for (auto _ : state) bytes += mail(tag, data);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_WrittenOut(benchmark::State& state) { run(state, plainDir, ""); }
void BM_MsgDefaultLocale(benchmark::State& state) { run(state, msgDir, ""); }
void BM_MsgGermanAustria(benchmark::State& state) { run(state, msgDir, "de-AT"); }
void BM_MsgFrench(benchmark::State& state) { run(state, msgDir, "fr"); }
BENCHMARK(BM_WrittenOut);
BENCHMARK(BM_MsgDefaultLocale);
BENCHMARK(BM_MsgGermanAustria);
BENCHMARK(BM_MsgFrench);
void BM_ShippedBeforeMsg(benchmark::State& state) { run(state, shippedBeforeDir, ""); }
void BM_ShippedMsgDefaultLocale(benchmark::State& state) { run(state, shippedDir, ""); }
void BM_ShippedMsgGermanAustria(benchmark::State& state) { run(state, shippedDir, "de-AT"); }
void BM_ShippedMsgFrench(benchmark::State& state) { run(state, shippedDir, "fr"); }
BENCHMARK(BM_ShippedBeforeMsg);
BENCHMARK(BM_ShippedMsgDefaultLocale);
BENCHMARK(BM_ShippedMsgGermanAustria);
BENCHMARK(BM_ShippedMsgFrench);

}  // namespace

int main(int argc, char** argv) {
    // device and place, as the service installs them (the shipped
    // templates name both).
    if (!presentation::Install(nullptr, false)) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
