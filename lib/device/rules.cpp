// Reading uap-core's regexes.yaml (yaml-cpp) and applying its parsers
// (PCRE2): the first pattern of a list that matches decides, its
// replacements filled from the pattern's groups ($1 to $9).
#include "device/device.hpp"

#include <array>
#include <optional>
#include <span>
#include <vector>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace device {
namespace {

// One entry of a parser list: the pattern and the replacements it names.
struct Rule {
    pcre2_code* Code = nullptr;
    std::array<std::optional<std::string>, 5> Replace{};
};

// The replacement keys of each list, in the order of the parts they fill.
constexpr std::array<std::string_view, 4> agentKeys = {"family_replacement", "v1_replacement", "v2_replacement",
                                                       "v3_replacement"};
constexpr std::array<std::string_view, 5> osKeys = {"os_replacement", "os_v1_replacement", "os_v2_replacement",
                                                    "os_v3_replacement", "os_v4_replacement"};
constexpr std::array<std::string_view, 3> deviceKeys = {"device_replacement", "brand_replacement",
                                                        "model_replacement"};

// Bounds on one match, so that no agent makes a pattern backtrack for long.
constexpr std::uint32_t matchLimit = 200'000;
constexpr std::uint32_t depthLimit = 10'000;

// Per thread: the match data and the JIT stack a match needs.
struct Scratch {
    pcre2_match_data* Data = pcre2_match_data_create(10, nullptr);
    pcre2_match_context* Context = pcre2_match_context_create(nullptr);
    pcre2_jit_stack* Stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
    Scratch() {
        pcre2_set_match_limit(Context, matchLimit);
        pcre2_set_depth_limit(Context, depthLimit);
        pcre2_jit_stack_assign(Context, nullptr, Stack);
    }
    ~Scratch() {
        pcre2_jit_stack_free(Stack);
        pcre2_match_context_free(Context);
        pcre2_match_data_free(Data);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

// The group `n` of the last match, empty when it did not take part.
std::string_view group(std::string_view subject, const PCRE2_SIZE* ovector, int count, int n) {
    if (n >= count || ovector[2 * n] == PCRE2_UNSET) return {};
    return subject.substr(ovector[2 * n], ovector[2 * n + 1] - ovector[2 * n]);
}

// `text` with $1 to $9 replaced by the groups, blanks at either end removed.
std::string substitute(std::string_view text, std::string_view subject, const PCRE2_SIZE* ovector, int count) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '$' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
            out += group(subject, ovector, count, text[i + 1] - '0');
            ++i;
        } else {
            out += text[i];
        }
    }
    const std::size_t first = out.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return out.substr(first, out.find_last_not_of(" \t") - first + 1);
}

std::string trimmed(std::string_view s) {
    const std::size_t first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return std::string(s.substr(first, s.find_last_not_of(" \t") - first + 1));
}

}  // namespace

struct Rules::Impl {
    std::vector<Rule> Agents, Systems, Devices;

    ~Impl() {
        for (auto* list : {&Agents, &Systems, &Devices})
            for (Rule& r : *list) pcre2_code_free(r.Code);
    }

    // The first rule of `list` that matches `agent`, with its match in the
    // thread's scratch data; null when none does.
    static const Rule* first(const std::vector<Rule>& list, std::string_view agent, int& count) {
        Scratch& s = scratch();
        for (const Rule& r : list) {
            count = pcre2_match(r.Code, reinterpret_cast<PCRE2_SPTR>(agent.data()), agent.size(), 0, 0, s.Data,
                                s.Context);
            if (count > 0) return &r;
        }
        return nullptr;
    }
};

Rules::Rules(std::unique_ptr<Impl> i) : impl(std::move(i)) {}
Rules::Rules(Rules&&) noexcept = default;
Rules& Rules::operator=(Rules&&) noexcept = default;
Rules::~Rules() = default;

std::size_t Rules::Count() const noexcept { return impl->Agents.size() + impl->Systems.size() + impl->Devices.size(); }

base::Result<Rules> Rules::Load(const std::string& path) {
    YAML::Node root;
    try {
        root = YAML::LoadFile(path);
    } catch (const YAML::BadFile&) {
        return base::Fail(fmt::format("device: {}: cannot be read", path));
    } catch (const YAML::Exception& e) {
        return base::Fail(fmt::format("device: {}: {}", path, e.what()));
    }
    auto impl = std::make_unique<Impl>();
    const auto load = [&](std::string_view section, std::span<const std::string_view> keys,
                          std::vector<Rule>& into) -> base::Status {
        const YAML::Node list = root[std::string(section)];
        if (!list.IsSequence()) return base::Fail(fmt::format("device: {}: no list \"{}\"", path, section));
        into.reserve(list.size());
        for (const YAML::Node& entry : list) {
            if (!entry.IsMap() || !entry["regex"] || !entry["regex"].IsScalar())
                return base::Fail(fmt::format("device: {}: an entry of \"{}\" without a regex", path, section));
            const std::string pattern = entry["regex"].as<std::string>();
            const bool caseless = entry["regex_flag"] && entry["regex_flag"].as<std::string>() == "i";
            int code = 0;
            PCRE2_SIZE offset = 0;
            // Bytes, not UTF-8: an agent is outside input and need not be valid text.
            pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                                 caseless ? PCRE2_CASELESS : 0, &code, &offset, nullptr);
            if (compiled == nullptr) {
                std::array<PCRE2_UCHAR, 256> message{};
                pcre2_get_error_message(code, message.data(), message.size());
                return base::Fail(fmt::format("device: {}: pattern {} of \"{}\" does not compile at {}: {}", path,
                                              into.size() + 1, section, offset,
                                              reinterpret_cast<const char*>(message.data())));
            }
            (void)pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);  // without JIT it is interpreted
            Rule& rule = into.emplace_back(Rule{compiled});
            for (std::size_t k = 0; k < keys.size(); ++k)
                if (const YAML::Node r = entry[std::string(keys[k])]; r && r.IsScalar())
                    rule.Replace[k] = r.as<std::string>();
        }
        return {};
    };
    try {
        if (auto st = load("user_agent_parsers", agentKeys, impl->Agents); !st) return base::Fail(std::move(st.error()));
        if (auto st = load("os_parsers", osKeys, impl->Systems); !st) return base::Fail(std::move(st.error()));
        if (auto st = load("device_parsers", deviceKeys, impl->Devices); !st) return base::Fail(std::move(st.error()));
    } catch (const YAML::Exception& e) {
        return base::Fail(fmt::format("device: {}: {}", path, e.what()));
    }
    return Rules(std::move(impl));
}

Parsed Rules::Parse(std::string_view agent) const {
    agent = agent.substr(0, MaxAgentBytes);
    Parsed p;
    int count = 0;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(scratch().Data);
    // Each part: its replacement with the groups filled in, else the group
    // of its place.
    const auto part = [&](const Rule& r, std::size_t k, int groupNumber) {
        if (r.Replace[k]) return substitute(*r.Replace[k], agent, ov, count);
        return groupNumber > 0 ? trimmed(group(agent, ov, count, groupNumber)) : std::string();
    };
    if (const Rule* r = Impl::first(impl->Agents, agent, count)) {
        p.Family = part(*r, 0, 1);
        p.Major = part(*r, 1, 2);
        p.Minor = part(*r, 2, 3);
        p.Patch = part(*r, 3, 4);
        if (p.Family.empty()) p.Family = "Other";
    }
    if (const Rule* r = Impl::first(impl->Systems, agent, count)) {
        p.OS = part(*r, 0, 1);
        p.OSMajor = part(*r, 1, 2);
        p.OSMinor = part(*r, 2, 3);
        p.OSPatch = part(*r, 3, 4);
        p.OSPatchMinor = part(*r, 4, 5);
        if (p.OS.empty()) p.OS = "Other";
    }
    if (const Rule* r = Impl::first(impl->Devices, agent, count)) {
        p.Device = part(*r, 0, 1);
        p.Brand = part(*r, 1, 0);
        p.Model = part(*r, 2, 1);
        if (p.Device.empty()) p.Device = "Other";
    }
    return p;
}

}  // namespace device
