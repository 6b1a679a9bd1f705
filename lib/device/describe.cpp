// The template's record of a parsed agent, and its summary in words.
#include "device/device.hpp"

#include <fmt/format.h>

namespace device {
namespace {

// "Windows 10", "iOS 17.2", "Linux": the name and the version where known.
std::string joined(std::string_view name, std::string_view version) {
    if (version.empty()) return std::string(name);
    return fmt::format("{} {}", name, version);
}

}  // namespace

Device Describe(std::string_view agent, const Parsed& p) {
    Device d;
    d.Agent = std::string(agent);
    if (p.Family != "Other") {
        d.Browser = p.Family;
        d.BrowserVersion = p.Major;
    }
    if (p.OS != "Other") {
        d.OS = p.OS;
        d.OSVersion = p.OSMajor;
        if (!p.OSMajor.empty() && !p.OSMinor.empty() && p.OSMinor != "0") d.OSVersion += "." + p.OSMinor;
    }
    // uap-core names crawlers' devices "Spider", desktops' "Other" (or
    // "Mac"), and what its device rules match otherwise is a phone, a
    // tablet or another handheld, some of them only "Generic ...".
    d.Bot = p.Device == "Spider";
    d.Mobile = p.Device != "Other" && p.Device != "Spider" && p.Device != "Mac";
    if (p.Device != "Other" && p.Device != "Spider" && !p.Device.starts_with("Generic")) d.Device = p.Device;

    const std::string system = joined(d.OS, d.OSVersion);
    if (d.Bot) {
        d.Summary = d.Browser.empty() ? "an automated client" : fmt::format("{}, an automated client", d.Browser);
    } else if (d.Browser.empty() && d.OS.empty() && d.Device.empty()) {
        d.Summary = "an unrecognised device";
    } else if (d.Mobile && !d.Device.empty()) {
        // "Safari on iPhone (iOS 17.2)"
        d.Summary = d.Browser.empty() ? d.Device : fmt::format("{} on {}", d.Browser, d.Device);
        if (!system.empty()) d.Summary += fmt::format(" ({})", system);
    } else if (d.Browser.empty()) {
        d.Summary = fmt::format("an unrecognised browser on {}", system.empty() ? d.Device : system);
    } else {
        // "Firefox 121 on Windows 10"
        d.Summary = joined(d.Browser, d.BrowserVersion);
        if (!system.empty()) d.Summary += fmt::format(" on {}", system);
    }
    return d;
}

}  // namespace device
