// The process-wide log.
#include "log/log.hpp"

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>
#include <unistd.h>

#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace logging {
namespace {

std::mutex sinkMutex;
std::function<void(std::string_view)> testSink;

void writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void appendTwo(std::string& out, int value) {
    out.push_back(static_cast<char>('0' + value / 10 % 10));
    out.push_back(static_cast<char>('0' + value % 10));
}

std::string stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::string out;
    out.reserve(20);
    const int year = local.tm_year + 1900;
    out += std::to_string(year);
    out.push_back('/');
    appendTwo(out, local.tm_mon + 1);
    out.push_back('/');
    appendTwo(out, local.tm_mday);
    out.push_back(' ');
    appendTwo(out, local.tm_hour);
    out.push_back(':');
    appendTwo(out, local.tm_min);
    out.push_back(':');
    appendTwo(out, local.tm_sec);
    return out;
}

// The character at `text[i]`: its length in bytes and whether a log line
// shows it as an escape. A byte that starts no well-formed UTF-8 sequence is
// a character of its own.
struct Char {
    std::size_t Length;
    bool Escaped;
};

Char classify(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) return {1, (c < 0x20 && c != '\t') || c == 0x7F};
    const std::size_t n = base::Utf8Length(text, i);
    if (n == 0) return {1, true};
    // The C1 controls U+0080 to U+009F are C2 80 to C2 9F.
    return {n, c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0};
}

bool needsEscaping(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const Char ch = classify(text, i);
        if (ch.Escaped) return true;
        i += ch.Length;
    }
    return false;
}

// A message that needs no escape goes out byte for byte, so texts that quote
// values with backslashes of their own keep them as they are. Once anything is
// escaped, every backslash is doubled so that none reads as an escape.
void appendMessage(std::string& out, std::string_view text) {
    if (!needsEscaping(text)) {
        out.append(text);
        return;
    }
    for (std::size_t i = 0; i < text.size();) {
        const Char ch = classify(text, i);
        const auto c = static_cast<unsigned char>(text[i]);
        if (!ch.Escaped) {
            if (c == '\\') out.push_back('\\');
            out.append(text.substr(i, ch.Length));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (ch.Length == 2) {
            out += "\\u00";
            base::AppendHex(out, static_cast<unsigned char>(text[i + 1]), 2);  // C2 xx is U+00xx
        } else {
            out += "\\x";
            base::AppendHex(out, c, 2);
        }
        i += ch.Length;
    }
}

void emit(std::string line) {
    // One lock around the single write keeps even lines longer than a pipe's
    // atomic size whole.
    std::lock_guard lock(sinkMutex);
    if (testSink) {
        testSink(line);
        return;
    }
    line.push_back('\n');
    writeAll(STDERR_FILENO, line);
}

}  // namespace

void Print(std::string_view message) {
    std::string line = stamp();
    line.push_back(' ');
    appendMessage(line, message);
    emit(std::move(line));
}

std::string Escape(std::string_view text) {
    std::string out;
    appendMessage(out, text);
    return out;
}

void WriteRaw(std::string_view text) {
    std::string line;
    appendMessage(line, text);
    line.push_back('\n');
    writeAll(STDERR_FILENO, line);
}

void SetSinkForTesting(std::function<void(std::string_view)> sink) {
    std::lock_guard lock(sinkMutex);
    testSink = std::move(sink);
}

namespace detail {
void printParts(const std::string_view* parts, std::size_t count) {
    std::string message;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) message.push_back(' ');
        message.append(parts[i]);
    }
    Print(message);
}
}  // namespace detail

}  // namespace logging
