// The device behind a user-agent string, in words: browser, operating
// system and hardware as the community-kept uap-core rules (regexes.yaml)
// name them, and a short summary for a reader ("Firefox 121 on Windows 10").
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/fields.hpp"

namespace device {

/// Where Debian's package uap-core installs the rules.
inline constexpr std::string_view DefaultRules = "/usr/share/uap-core/regexes.yaml";

/// What the rules make of one agent, as uap-core's own test cases give it:
/// every part is empty where no rule matched or gave it, and a family no
/// rule matched is "Other".
struct Parsed {
    std::string Family = "Other", Major, Minor, Patch;                 // the user agent (browser)
    std::string OS = "Other", OSMajor, OSMinor, OSPatch, OSPatchMinor;  // the operating system
    std::string Device = "Other", Brand, Model;                         // the hardware
};

/// The parsers of one regexes.yaml, compiled (PCRE2, JIT where available).
class Rules {
public:
    /// Reads and compiles the rules at `path`: "device: PATH: ..." when the
    /// file cannot be read, is no uap-core rule set or holds a pattern that
    /// does not compile.
    [[nodiscard]] static base::Result<Rules> Load(const std::string& path);

    /// The first matching rule of each list applied to `agent`; at most
    /// `MaxAgentBytes` of it are looked at.
    [[nodiscard]] Parsed Parse(std::string_view agent) const;

    /// How many patterns the rules hold.
    [[nodiscard]] std::size_t Count() const noexcept;

    static constexpr std::size_t MaxAgentBytes = 2048;

    Rules(Rules&&) noexcept;
    Rules& operator=(Rules&&) noexcept;
    ~Rules();

private:
    struct Impl;
    explicit Rules(std::unique_ptr<Impl> i);
    std::unique_ptr<Impl> impl;
};

/// The device as a template sees it (`device .Agent`).
struct Device {
    std::string Agent;           // the agent as given
    std::string Browser;         // "Firefox"; empty when unrecognised
    std::string BrowserVersion;  // the major version, "121"
    std::string OS;              // "Windows"
    std::string OSVersion;       // "10", "17.2"
    std::string Device;          // the hardware family where the agent names one: "iPhone", "Pixel 7"
    bool Mobile = false;         // a phone or tablet
    bool Bot = false;            // a crawler or another automated client
    std::string Summary;         // "Firefox 121 on Windows 10", "an unrecognised device"

    static constexpr std::string_view TypeName = "Device";
    static constexpr auto Fields() {
        return std::tuple{
            base::Field{"agent", "Agent", &Device::Agent},
            base::Field{"browser", "Browser", &Device::Browser},
            base::Field{"browserVersion", "BrowserVersion", &Device::BrowserVersion},
            base::Field{"os", "OS", &Device::OS},
            base::Field{"osVersion", "OSVersion", &Device::OSVersion},
            base::Field{"device", "Device", &Device::Device},
            base::Field{"mobile", "Mobile", &Device::Mobile},
            base::Field{"bot", "Bot", &Device::Bot},
            base::Field{"summary", "Summary", &Device::Summary},
        };
    }
};

/// The record for `agent` from what the rules made of it.
[[nodiscard]] Device Describe(std::string_view agent, const Parsed& parsed);

/// The records of the agents seen last, at most `capacity` of them, so a
/// repeated agent costs a lookup rather than a parse; an agent longer than
/// `Rules::MaxAgentBytes` is parsed every time. Safe to use from several
/// threads.
class Cache {
public:
    Cache(const Rules& rules, std::size_t capacity);
    ~Cache();
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;

    /// The record for `agent`, parsed now or found.
    [[nodiscard]] std::shared_ptr<const Device> Lookup(std::string_view agent);

    /// How many agents it holds now.
    [[nodiscard]] std::size_t Size() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace device
