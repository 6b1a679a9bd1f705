// The process-wide log.
#include "log/log.hpp"

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>
#include <unistd.h>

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
    line.append(message);
    emit(std::move(line));
}

void WriteRaw(std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    writeAll(STDERR_FILENO, line);
}

void SetSinkForTesting(std::function<void(std::string_view)> sink) {
    std::lock_guard lock(sinkMutex);
    testSink = std::move(sink);
}

namespace detail {
void printParts(const std::string_view* parts, std::size_t count) {
    std::string line = stamp();
    line.push_back(' ');
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) line.push_back(' ');
        line.append(parts[i]);
    }
    emit(std::move(line));
}
}  // namespace detail

}  // namespace logging
