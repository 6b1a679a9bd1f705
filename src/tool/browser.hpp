// Headless Chromium driven over its DevTools pipe: one browser process for
// many pages, each opened at a chosen viewport width, measured with a
// script expression or photographed whole.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/error.hpp"

namespace browser {

/// The Chromium program on PATH ("chromium", then "chromium-browser"), or
/// nothing when neither is installed.
[[nodiscard]] std::optional<std::string> Find();

/// A file path as a file:// URL (made absolute, reserved bytes escaped).
[[nodiscard]] std::string FileURL(const std::string& path);

/// One headless Chromium with a fresh profile and one page, over the
/// DevTools protocol on a pipe (no port is opened). Every call waits at most
/// `Timeout` for the browser's answer.
class Chromium {
public:
    static constexpr std::chrono::seconds Timeout{30};

    /// Starts `program` headless, without sandbox, GPU, QUIC, network
    /// name resolution, background networking, component updates or sync,
    /// with scrollbars hidden and a new profile directory.
    [[nodiscard]] static base::Result<std::unique_ptr<Chromium>> Start(const std::string& program);

    /// Closes the browser (killed when it does not end within a few
    /// seconds) and removes its profile.
    ~Chromium();
    Chromium(const Chromium&) = delete;
    Chromium& operator=(const Chromium&) = delete;

    /// Sets the viewport of the page (CSS pixels, scale 1, not mobile).
    [[nodiscard]] base::Status Viewport(int width, int height);

    /// Emulates the media feature `prefers-color-scheme` ("light" or
    /// "dark"; empty: the browser's own again).
    [[nodiscard]] base::Status ColorScheme(std::string_view scheme);

    /// Lets page scripts run or not (they run by default).
    [[nodiscard]] base::Status Scripts(bool enabled);

    /// Loads `url` and waits for its load event. JavaScript dialogs the
    /// page opens are dismissed and recorded (`Dialogs`).
    [[nodiscard]] base::Status Open(const std::string& url);

    /// Evaluates `expression` in the page; its value must be a string.
    [[nodiscard]] base::Result<std::string> Evaluate(std::string_view expression);

    /// A PNG of the whole page at the viewport's width.
    [[nodiscard]] base::Result<std::string> Screenshot();

    /// The messages of the JavaScript dialogs opened since the last `Open`.
    [[nodiscard]] const std::vector<std::string>& Dialogs() const noexcept { return dialogs; }

private:
    struct Reply;
    Chromium() = default;

    base::Result<Reply> call(std::string_view method, std::string_view params, bool onPage = true);
    base::Status send(std::string_view message);
    base::Result<std::string> next(std::chrono::steady_clock::time_point deadline);
    void event(std::string_view message);

    pid_t pid = -1;
    int toBrowser = -1;
    int fromBrowser = -1;
    std::string profile;
    std::string pending;
    std::string session;
    long lastId = 0;
    bool loaded = false;
    std::vector<std::string> dialogs;
};

}  // namespace browser
