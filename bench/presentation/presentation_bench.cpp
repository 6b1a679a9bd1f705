// What the shipped templates cost per mail, as the handler renders one
// message (read, parse and escape the kind's files with the shared layout,
// render body, subject and text part), side by side with the templates
// shipped before the shared layout: with one agent repeated (found in the
// device cache) and with a new agent for every mail (parsed by uap-core's
// rules); and `device` alone, new and cached.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "device/device.hpp"
#include "handler/handler.hpp"
#include "handler/locale.hpp"
#include "model/alert_data.hpp"
#include "model/config.hpp"
#include "presentation/presentation.hpp"

namespace {

namespace fs = std::filesystem;

const std::string source = LOGIN_ALERT_SOURCE_DIR;

model::AlertData typicalEvent() {
    std::ifstream in(source + "/bench/htmltemplate/typical_event.json");
    std::stringstream text;
    text << in.rdbuf();
    model::AlertData m;
    if (!rabbit::UnmarshalMessage(text.str(), m)) std::abort();
    m.From = "193.99.144.80";  // a public address: place asks the database
    return m;
}

// A working directory with `templates` as ./templates.
std::string workdir(const std::string& name, const std::string& templates) {
    const std::string dir = (fs::temp_directory_path() / fmt::format("presentation_bench_{}_{}", ::getpid(), name)).string();
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy(templates, dir + "/templates", fs::copy_options::recursive);
    return dir;
}

// One message's template work for the kind "success" in `dir`.
std::size_t render(const std::string& dir, const model::AlertData& data) {
    fs::current_path(dir);
    // In the default locale, with msg over the shipped catalogs.
    const handler::Localization localization("", handler::DefaultPresentation(), nullptr);
    auto read = handler::ReadTemplates(handler::KindNamed("success"), &localization.Functions());
    if (!read) std::abort();
    auto prepared = handler::Prepare(std::move(*read));
    if (!prepared) std::abort();
    auto alert = handler::Render(*prepared, data, localization);
    if (!alert) {
        std::fputs(alert.error().Text().c_str(), stderr);
        std::abort();
    }
    return alert->Html.size() + (alert->Text ? alert->Text->size() : 0);
}

struct Dirs {
    std::string previous = workdir("previous", source + "/tests/tool/testdata/previous/templates");
    std::string shipped = workdir("shipped", source + "/examples/templates");
    ~Dirs() {
        fs::current_path("/");
        fs::remove_all(previous);
        fs::remove_all(shipped);
    }
};

Dirs& dirs() {
    static Dirs d;
    return d;
}

void BM_PreviousTemplates(benchmark::State& state) {
    const model::AlertData event = typicalEvent();
    for (auto _ : state) benchmark::DoNotOptimize(render(dirs().previous, event));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PreviousTemplates);

void BM_ShippedTemplatesRepeatedAgent(benchmark::State& state) {
    const model::AlertData event = typicalEvent();
    for (auto _ : state) benchmark::DoNotOptimize(render(dirs().shipped, event));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ShippedTemplatesRepeatedAgent);

void BM_ShippedTemplatesNewAgent(benchmark::State& state) {
    model::AlertData event = typicalEvent();
    const std::string agent = event.Agent;
    std::size_t n = 0;
    for (auto _ : state) {
        // A build number no agent before had: never in the cache.
        event.Agent = fmt::format("{} Build/{}", agent, ++n);
        benchmark::DoNotOptimize(render(dirs().shipped, event));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ShippedTemplatesNewAgent);

const device::Rules& rules() {
    static const device::Rules r = [] {
        auto loaded = device::Rules::Load(std::string(device::DefaultRules));
        if (!loaded) std::abort();
        return std::move(*loaded);
    }();
    return r;
}

void BM_DeviceNew(benchmark::State& state) {
    const std::string agent = typicalEvent().Agent;
    std::size_t n = 0;
    for (auto _ : state) {
        const std::string a = fmt::format("{} Build/{}", agent, ++n);
        benchmark::DoNotOptimize(device::Describe(a, rules().Parse(a)));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeviceNew);

void BM_DeviceCached(benchmark::State& state) {
    device::Cache cache(rules(), 4096);
    const std::string agent = typicalEvent().Agent;
    for (auto _ : state) benchmark::DoNotOptimize(cache.Lookup(agent));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeviceCached);

}  // namespace

int main(int argc, char** argv) {
    // As the service installs them, with the example's settings.
    auto config = model::DecodeConfig(R"({"presentation": {"brand": "Corvana",
        "accountURL": "https://id.corvana.example/security", "supportURL": "mailto:security@corvana.example"}})");
    if (!config || !presentation::Install(&*config->Presentation, false)) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
