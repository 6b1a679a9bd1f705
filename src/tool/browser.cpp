// Headless Chromium over the DevTools pipe: the browser reads commands on
// descriptor 3 and writes replies and events on descriptor 4, each message
// one JSON text ended by a NUL byte.
#include "tool/browser.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fields.hpp"
#include "json/json.hpp"
#include "mail/base64.hpp"

// Drives one headless browser process over a pair of pipes. Start makes the profile directory and
// the pipes, spawns the browser, then opens and attaches to one page, whose session id marks the
// later page commands. Each command goes through call, which writes a message with send and reads
// messages with next until the reply with its id arrives; messages without an id go to event on
// the way. Events are therefore handled only while call or Open is reading. The page methods build
// their JSON parameters and pick what they need from the decoded reply.
extern char** environ;

namespace browser {
namespace {

// What every message carries: replies an id, events a method; both name
// the page session they belong to, if any.
struct Envelope {
    // Empty for an event; call uses this to tell events from replies.
    std::optional<std::int64_t> Id;
    std::string Method;
    std::string SessionId;

    static constexpr std::string_view TypeName = "Envelope";
    static constexpr auto Fields() {
        return std::tuple{
            base::Field{"id", "Id", &Envelope::Id},
            base::Field{"method", "Method", &Envelope::Method},
            base::Field{"sessionId", "SessionId", &Envelope::SessionId},
        };
    }
};

// A script value as Runtime.evaluate reports it. Evaluate tests Type before it uses Value, and
// takes Description for a thrown error.
struct RemoteObject {
    std::string Type;
    std::string Value;
    std::string Description;

    static constexpr std::string_view TypeName = "RemoteObject";
    static constexpr auto Fields() {
        return std::tuple{
            base::Field{"type", "Type", &RemoteObject::Type},
            base::Field{"value", "Value", &RemoteObject::Value},
            base::Field{"description", "Description", &RemoteObject::Description},
        };
    }
};

struct ExceptionDetails {
    std::string Text;
    // The thrown value, if there is one; Evaluate falls back to Text without it.
    std::optional<RemoteObject> Exception;

    static constexpr std::string_view TypeName = "ExceptionDetails";
    static constexpr auto Fields() {
        return std::tuple{
            base::Field{"text", "Text", &ExceptionDetails::Text},
            base::Field{"exception", "Exception", &ExceptionDetails::Exception},
        };
    }
};

// The members of the results this driver asks for.
struct Outcome {
    // One record serves all the commands, and each reply fills only its own members: createTarget
    // the target id, attachToTarget the session id, captureScreenshot the data, navigate the error
    // text, evaluate the result and the exception.
    std::string TargetId;
    std::string SessionId;
    std::string Data;
    std::string ErrorText;
    std::optional<RemoteObject> Result;
    // Read from the key "exceptionDetails", unlike its neighbours, whose keys match their names.
    std::optional<ExceptionDetails> Exception;

    static constexpr std::string_view TypeName = "Outcome";
    static constexpr auto Fields() {
        return std::tuple{
            base::Field{"targetId", "TargetId", &Outcome::TargetId},
            base::Field{"sessionId", "SessionId", &Outcome::SessionId},
            base::Field{"data", "Data", &Outcome::Data},
            base::Field{"errorText", "ErrorText", &Outcome::ErrorText},
            base::Field{"result", "Result", &Outcome::Result},
            base::Field{"exceptionDetails", "Exception", &Outcome::Exception},
        };
    }
};

struct Failure {
    std::string Message;

    static constexpr std::string_view TypeName = "Failure";
    static constexpr auto Fields() { return std::tuple{base::Field{"message", "Message", &Failure::Message}}; }
};

// A reply: the result of a command, or its error.
struct Answer {
    // Stays empty when the browser answers with an error, which call checks first.
    std::optional<Outcome> Result;
    std::optional<Failure> Error;

    static constexpr std::string_view TypeName = "Answer";
    static constexpr auto Fields() {
        return std::tuple{base::Field{"result", "Result", &Answer::Result}, base::Field{"error", "Error", &Answer::Error}};
    }
};

struct DialogParams {
    std::string Message;

    static constexpr std::string_view TypeName = "DialogParams";
    static constexpr auto Fields() { return std::tuple{base::Field{"message", "Message", &DialogParams::Message}}; }
};

// The second decoding of a dialog message: event reads the Envelope first and decodes this only
// when the method is the dialog's.
struct DialogEvent {
    std::optional<DialogParams> Params;

    static constexpr std::string_view TypeName = "DialogEvent";
    static constexpr auto Fields() { return std::tuple{base::Field{"params", "Params", &DialogEvent::Params}}; }
};

// A JSON string literal for `text` (UTF-8 kept as it is).
std::string quote(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        // Where char is signed, bytes of UTF-8 sequences are negative and would pass the test for
        // control characters below.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
        } else {
            out.push_back(ch);
        }
    }
    out.push_back('"');
    return out;
}

// A descriptor above the standard ones and above 4, so that the child's
// dup2 onto 3 and 4 always makes a fresh, inheritable copy.
int highDescriptor(int fd) {
    // Takes the lowest free descriptor from 10 up and closes the old one, so the caller owns only
    // the result. Without the move, an out[1] that happened to be 3 would be overwritten by the
    // child's first dup2 before it could be copied to 4.
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    ::close(fd);
    return high;
}

// Reads errno, so it must be called before anything else can change it.
base::Error systemError(std::string_view what) {
    return base::Error(fmt::format("chromium: {}: {}", what, std::strerror(errno)));
}

}  // namespace

// Only declared in the header, which so needs none of the JSON records above.
struct Chromium::Reply {
    Outcome Result;
};

std::optional<std::string> Find() {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    // The name is the outer loop: "chromium" in the last directory of PATH wins over
    // "chromium-browser" in the first.
    for (const std::string_view name : {"chromium", "chromium-browser"}) {
        std::string_view dirs = path;
        while (!dirs.empty()) {
            const std::size_t colon = dirs.find(':');
            const std::string_view dir = dirs.substr(0, colon);
            dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
            // An empty entry, as between the colons of "/a::/b", is skipped and not taken as the
            // current directory.
            if (dir.empty()) continue;
            std::string candidate = fmt::format("{}/{}", dir, name);
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
    }
    return std::nullopt;
}

std::string FileURL(const std::string& path) {
    std::error_code ec;
    std::string absolute = std::filesystem::absolute(path, ec).lexically_normal().string();
    if (ec) absolute = path;
    std::string url = "file://";
    for (const char ch : absolute) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) != 0 || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            url.push_back(ch);
        } else {
            url += fmt::format("%{:02X}", c);
        }
    }
    return url;
}

base::Result<std::unique_ptr<Chromium>> Chromium::Start(const std::string& program) {
    // Each resource is stored in this object once it is ready, so that an early return below lets
    // the destructor release what exists so far.
    std::unique_ptr<Chromium> browser(new Chromium());

    // An array and not a literal pointer, because mkdtemp writes the chosen name over the X's.
    char profile[] = "/tmp/login-alert-chromium.XXXXXX";
    if (::mkdtemp(profile) == nullptr) return base::Fail(systemError("profile directory"));
    browser->profile = profile;

    int in[2];   // browser reads commands
    int out[2];  // browser writes replies and events
    if (::pipe2(in, O_CLOEXEC) != 0) return base::Fail(systemError("pipe"));
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return base::Fail(systemError("pipe"));
    }
    for (int* fd : {&in[0], &in[1], &out[0], &out[1]}) *fd = highDescriptor(*fd);
    browser->toBrowser = in[1];
    browser->fromBrowser = out[0];

    const std::vector<std::string> args = {
        "chromium",
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--hide-scrollbars",
        "--mute-audio",
        // Pages are local files: no name resolves, so nothing leaves the machine.
        "--host-resolver-rules=MAP * ~NOTFOUND",
        "--user-data-dir=" + browser->profile,
        "--remote-debugging-pipe",
    };
    // These pointers lead into the strings of args, which must stay alive and unchanged until
    // posix_spawn returns.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // dup2 clears close-on-exec on the copies, so 3 and 4 survive into the browser while the
    // original pipe ends, all close-on-exec, do not. The browser thus holds no copy of the tool's
    // write end, and closing that end reaches it as end of input.
    posix_spawn_file_actions_adddup2(&actions, in[0], 3);
    posix_spawn_file_actions_adddup2(&actions, out[1], 4);
    // The tool ignores SIGPIPE; the browser gets the default back.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &pipeSignal);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    const int rc = ::posix_spawn(&browser->pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        // No child exists, so the destructor must neither wait for nor kill one. posix_spawn
        // returns its error number, which is put in errno for systemError.
        browser->pid = -1;
        errno = rc;
        return base::Fail(systemError(program));
    }

    // The first two commands address the browser itself, as no page session exists yet.
    auto target = browser->call("Target.createTarget", R"({"url":"about:blank"})", false);
    if (!target) return base::Fail(std::move(target.error()));
    auto attached = browser->call("Target.attachToTarget",
                                  fmt::format(R"({{"targetId":{},"flatten":true}})", quote(target->Result.TargetId)),
                                  false);
    if (!attached) return base::Fail(std::move(attached.error()));
    // Must be set before the first page command, since call adds it to the message. "Page.enable"
    // in turn must come before any Open, which waits for the load event it switches on.
    browser->session = attached->Result.SessionId;
    if (auto page = browser->call("Page.enable", "{}"); !page) return base::Fail(std::move(page.error()));
    return browser;
}

Chromium::~Chromium() {
    if (pid > 0) {
        // Id 0 is free, because call counts from 1. A failed send does not matter: the wait below
        // ends in a kill if need be.
        if (toBrowser >= 0) (void)send(R"({"id":0,"method":"Browser.close","params":{}})");
        if (toBrowser >= 0) ::close(toBrowser);
        toBrowser = -1;
        bool ended = false;
        // 200 rounds of 25 ms give the browser about five seconds to end by itself.
        for (int i = 0; i < 200 && !ended; ++i) {
            int status = 0;
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            // A waitpid error other than an interruption means there is no child left to wait for.
            ended = r == pid || (r < 0 && errno != EINTR);
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        if (!ended) {
            ::kill(pid, SIGKILL);
            // Waits without a limit after the kill, so that the child is reaped and leaves no
            // zombie.
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    // Still open only when no browser was spawned; the branch above sets it to -1 to avoid a
    // second close.
    if (toBrowser >= 0) ::close(toBrowser);
    if (fromBrowser >= 0) ::close(fromBrowser);
    if (!profile.empty()) {
        // Done after the browser has ended, as it could otherwise still write to the profile. The
        // error code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(profile, ec);
    }
}

base::Status Chromium::send(std::string_view message) {
    std::string data(message);
    // The NUL ends the message for the browser. It cannot occur inside one, because quote escapes
    // it.
    data.push_back('\0');
    // A browser that went away must not end this process with SIGPIPE.
    sigset_t pipeSignal, old;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
    std::size_t done = 0;
    base::Status result;
    // A pipe may take only part of a long message, so the loop goes on from the first unwritten
    // byte.
    while (done < data.size()) {
        const ssize_t n = ::write(toBrowser, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result = base::Fail(systemError("write"));
            if (errno == EPIPE) {
                // The blocked signal may now be pending for this thread, and restoring the old
                // mask would deliver it. The zero timeout takes it if it is there and returns at
                // once if not.
                const timespec none{0, 0};
                (void)::sigtimedwait(&pipeSignal, nullptr, &none);
            }
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return result;
}

base::Result<std::string> Chromium::next(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // One read can bring several messages or a part of one. With "A", NUL, "B" in pending,
        // this returns A and keeps B until its own NUL arrives. Buffered messages are returned
        // even after the deadline.
        if (const std::size_t end = pending.find('\0'); end != std::string::npos) {
            std::string message = pending.substr(0, end);
            pending.erase(0, end + 1);
            return message;
        }
        // Computed anew in each round, so interruptions and partial messages do not extend the
        // wait. The 30 in the text repeats Timeout and must change with it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return base::Fail("chromium: no answer within 30 seconds");
        pollfd p{fromBrowser, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return base::Fail(systemError("poll"));
        if (ready == 0) continue;
        char buffer[65536];
        const ssize_t n = ::read(fromBrowser, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::Fail(systemError("read"));
        // End of file: Start closed this process's copy of the browser's write end, so the
        // browser's exit shows here at once and not as a timeout.
        if (n == 0) return base::Fail("chromium: the browser ended");
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

void Chromium::event(std::string_view message) {
    Envelope envelope;
    if (!json::Unmarshal(message, envelope)) return;
    // Only the attached page's events count.
    if (envelope.SessionId != session) return;
    if (envelope.Method == "Page.loadEventFired") {
        loaded = true;
    } else if (envelope.Method == "Page.javascriptDialogOpening") {
        DialogEvent dialog;
        (void)json::Unmarshal(message, dialog);
        // A dialog without parameters is recorded as an empty text. The page stands still until
        // the dialog is answered, so without the dismissal below its load event might never come.
        dialogs.push_back(dialog.Params ? dialog.Params->Message : std::string());
        // Its reply is never waited for: an id no call waits on.
        (void)send(fmt::format(R"({{"id":{},"method":"Page.handleJavaScriptDialog","params":{{"accept":false}},"sessionId":{}}})",
                               ++lastId, quote(session)));
    }
}

// Sends one command and returns its reply. `params` goes in as it is and must be a complete JSON
// object, with strings in it already passed through quote. The third command of Start, for
// example, is sent as id 3, method "Page.enable", params {} and the session id.
base::Result<Chromium::Reply> Chromium::call(std::string_view method, std::string_view params, bool onPage) {
    const long id = ++lastId;
    std::string message = fmt::format(R"({{"id":{},"method":{},"params":{})", id, quote(method), params);
    if (onPage) message += fmt::format(R"(,"sessionId":{})", quote(session));
    message.push_back('}');
    if (auto sent = send(message); !sent) return base::Fail(std::move(sent.error()));

    // One deadline for the whole wait, however many events arrive before the reply.
    const auto deadline = std::chrono::steady_clock::now() + Timeout;
    for (;;) {
        auto text = next(deadline);
        if (!text) return base::Fail(fmt::format("{} ({})", text.error().Text(), method));
        Envelope envelope;
        if (!json::Unmarshal(*text, envelope)) continue;
        if (!envelope.Id) {
            event(*text);
            continue;
        }
        // The late reply to a dialog dismissal, for instance, which event sent under an id of its
        // own.
        if (*envelope.Id != id) continue;

        Answer answer;
        if (auto decoded = json::Unmarshal(*text, answer); !decoded)
            return base::Fail(fmt::format("chromium: {}: {}", method, decoded.error().Text()));
        if (answer.Error) return base::Fail(fmt::format("chromium: {}: {}", method, answer.Error->Message));
        Reply reply;
        if (answer.Result) reply.Result = std::move(*answer.Result);
        return reply;
    }
}

base::Status Chromium::Viewport(int width, int height) {
    auto r = call("Emulation.setDeviceMetricsOverride",
                  fmt::format(R"({{"width":{},"height":{},"deviceScaleFactor":1,"mobile":false}})", width, height));
    if (!r) return base::Fail(std::move(r.error()));
    return {};
}

base::Status Chromium::ColorScheme(std::string_view scheme) {
    auto r = call("Emulation.setEmulatedMedia",
                  fmt::format(R"({{"features":[{{"name":"prefers-color-scheme","value":{}}}]}})", quote(scheme)));
    if (!r) return base::Fail(std::move(r.error()));
    return {};
}

base::Status Chromium::Scripts(bool enabled) {
    // The protocol's switch disables scripts, so the value is inverted: true sends "false".
    auto r = call("Emulation.setScriptExecutionDisabled", fmt::format(R"({{"value":{}}})", enabled ? "false" : "true"));
    if (!r) return base::Fail(std::move(r.error()));
    return {};
}

base::Status Chromium::Open(const std::string& url) {
    // Reset before the command is sent, because the load event can arrive ahead of the reply and
    // is then handled inside call.
    loaded = false;
    dialogs.clear();
    auto r = call("Page.navigate", fmt::format(R"({{"url":{}}})", quote(url)));
    if (!r) return base::Fail(std::move(r.error()));
    // A navigation can fail in a reply that is not a protocol error; the reason is then in its
    // error text.
    if (!r->Result.ErrorText.empty()) return base::Fail(fmt::format("chromium: {}: {}", url, r->Result.ErrorText));
    // Loading gets a full Timeout of its own, counted from the reply to the navigation.
    const auto deadline = std::chrono::steady_clock::now() + Timeout;
    while (!loaded) {
        auto text = next(deadline);
        if (!text) return base::Fail(fmt::format("{} (loading {})", text.error().Text(), url));
        event(*text);
    }
    return {};
}

base::Result<std::string> Chromium::Evaluate(std::string_view expression) {
    auto r = call("Runtime.evaluate", fmt::format(R"({{"expression":{},"returnByValue":true}})", quote(expression)));
    if (!r) return base::Fail(std::move(r.error()));
    // Checked before the value, since a script that throws still gets a successful reply.
    if (r->Result.Exception) {
        const auto& e = *r->Result.Exception;
        return base::Fail(fmt::format("chromium: script failed: {}", e.Exception ? e.Exception->Description : e.Text));
    }
    if (!r->Result.Result || r->Result.Result->Type != "string")
        return base::Fail("chromium: the expression's value is not a string");
    return std::move(r->Result.Result->Value);
}

base::Result<std::string> Chromium::Screenshot() {
    auto size = Evaluate(
        "JSON.stringify([document.documentElement.clientWidth,"
        " Math.max(document.documentElement.scrollHeight, document.body ? document.body.scrollHeight : 0)])");
    if (!size) return base::Fail(std::move(size.error()));
    long width = 0;
    long height = 0;
    // The script returns text such as "[1280,3400]", and both numbers must be read. A width of 0
    // would leave nothing to photograph.
    if (std::sscanf(size->c_str(), "[%ld,%ld]", &width, &height) != 2 || width <= 0)
        return base::Fail("chromium: can't measure the page");
    // Keeps the clip between 1 and 20000 pixels high: an empty page of height 0 gives 1, and a
    // page of 25000 is cut off at 20000.
    height = std::clamp(height, 1L, 20000L);
    // The clip reaches below the viewport, which the browser captures only with
    // "captureBeyondViewport"; the viewport itself stays as it was set.
    auto r = call("Page.captureScreenshot",
                  fmt::format(R"({{"format":"png","captureBeyondViewport":true,)"
                              R"("clip":{{"x":0,"y":0,"width":{},"height":{},"scale":1}}}})",
                              width, height));
    if (!r) return base::Fail(std::move(r.error()));
    auto png = mail::Base64Decode(r->Result.Data);
    if (!png) return base::Fail("chromium: the screenshot is not base64");
    return std::move(*png);
}

}  // namespace browser
