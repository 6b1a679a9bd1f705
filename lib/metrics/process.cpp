// process_* metrics from /proc/self: stat for times and memory, fd for the
// open descriptors, and the descriptor limit from getrlimit.
#include "metrics/process.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

namespace metrics {
namespace {

// Reads the process's figures from /proc and system calls and registers them as callbacks. Each
// callback reads its source afresh on the scraping thread, so scrapes share no state; the start
// time alone is read at registration. Any failure, such as an unreadable file, a missing field or
// text that is not a number, travels up as an empty optional, and the sample is then left out.
std::optional<std::string> readFile(const char* path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    // Reads until the end instead of asking for the size, as files in /proc commonly report a size
    // of zero.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The whole text must be a number: an empty string, "12 " and "12kB" all give nothing.
std::optional<double> number(std::string_view text) {
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// The fields of /proc/self/stat after the command name, which is in
// parentheses and may hold blanks and parentheses itself: fields[0] is the
// state (field 3 of proc(5)).
std::vector<std::string> statFields() {
    const auto text = readFile("/proc/self/stat");
    if (!text) return {};
    // The last parenthesis is the one that closes the name: in "7 (a) b) S 1" the fields start at
    // "S".
    const std::size_t close = text->rfind(')');
    if (close == std::string::npos) return {};
    std::vector<std::string> fields;
    std::string_view rest = std::string_view(*text).substr(close + 1);
    while (!rest.empty()) {
        // Skips a whole run of separators, so the newline at the end of the file does not add an
        // empty field.
        const std::size_t start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const std::size_t end = rest.find_first_of(" \n");
        fields.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
    }
    return fields;
}

// Field `n` of proc(5) (numbered from 1) as a number.
std::optional<double> statField(int n) {
    const auto fields = statFields();
    // The list starts at field 3, so field 14 is at index 11. An `n` below 3 would wrap to a huge
    // index, which is why it is tested too; an empty list fails the size check.
    const auto at = static_cast<std::size_t>(n - 3);
    if (n < 3 || at >= fields.size()) return std::nullopt;
    return number(fields[at]);
}

// The fallback also keeps the divisor above zero when `sysconf` reports an error as -1.
double ticksPerSecond() {
    const long ticks = sysconf(_SC_CLK_TCK);
    return ticks > 0 ? static_cast<double>(ticks) : 100.0;
}

// Seconds since the epoch at which the system booted ("btime" of /proc/stat).
std::optional<double> bootTime() {
    const auto text = readFile("/proc/stat");
    if (!text) return std::nullopt;
    // The newline in the pattern ties the match to the start of a line; the 7 added below is the
    // pattern's length, which leads to the first digit.
    const std::size_t at = text->find("\nbtime ");
    if (at == std::string::npos) return std::nullopt;
    const std::size_t start = at + 7;
    const std::size_t end = text->find('\n', start);
    return number(std::string_view(*text).substr(start, end == std::string::npos ? std::string::npos : end - start));
}

// Field 22 counts clock ticks from boot to the start of the process: booted at 1000 with 500 ticks
// at 100 per second gives 1005.
std::optional<double> startTime() {
    const auto boot = bootTime();
    const auto ticks = statField(22);
    if (!boot || !ticks) return std::nullopt;
    return *boot + *ticks / ticksPerSecond();
}

std::optional<double> openDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return std::nullopt;
    // The open directory has a descriptor that appears in its own listing. With 0, 1 and 2 open
    // and the directory on 3, skipping it gives 3, not 4.
    const int own = dirfd(dir);
    double count = 0;
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || name == std::to_string(own)) continue;
        ++count;
    }
    closedir(dir);
    return count;
}

}  // namespace

void AddProcessMetrics(Registry& registry) {
    // The start does not change: read once.
    const std::optional<double> started = startTime();
    // If the start could not be read at registration, `started` stays empty and the sample is
    // missing from every scrape.
    registry.AddCallback("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                         Type::Gauge, [started] { return started; });
    registry.AddCallback("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                         Type::Counter, []() -> std::optional<double> {
                             // Fields 14 and 15 are in clock ticks: 250 and 150 at 100 per second
                             // give 4 seconds. Both are needed, as a sum of one alone would make
                             // the counter appear to fall.
                             const auto user = statField(14);
                             const auto system = statField(15);
                             if (!user || !system) return std::nullopt;
                             return (*user + *system) / ticksPerSecond();
                         });
    registry.AddCallback("process_resident_memory_bytes", "Resident memory size in bytes.", Type::Gauge,
                         []() -> std::optional<double> {
                             // Field 24 counts pages, so 3 pages of 4096 bytes give 12288; the
                             // virtual size in field 23 is in bytes already and needs no scaling.
                             const auto pages = statField(24);
                             if (!pages) return std::nullopt;
                             return *pages * static_cast<double>(sysconf(_SC_PAGESIZE));
                         });
    registry.AddCallback("process_virtual_memory_bytes", "Virtual memory size in bytes.", Type::Gauge,
                         [] { return statField(23); });
    registry.AddCallback("process_open_fds", "Number of open file descriptors.", Type::Gauge, openDescriptors);
    registry.AddCallback("process_max_fds", "Maximum number of open file descriptors.", Type::Gauge,
                         []() -> std::optional<double> {
                             rlimit limit{};
                             if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
                             // No limit has no number to report; the constant would otherwise show
                             // up as a huge but real-looking limit. The value reported is the soft
                             // limit, the one the kernel enforces.
                             if (limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
                             return static_cast<double>(limit.rlim_cur);
                         });
}

}  // namespace metrics
