// The process_* metrics against what the test does to its own process:
// descriptors it opens, memory it touches, CPU time it burns.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "http_client.hpp"
#include "metrics/process.hpp"

namespace {

double unixNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// When this test program was loaded.
const double loaded = unixNow();

// Keeps the busy loop from being optimised away.
void keep(unsigned long v) { asm volatile("" : : "r"(v)); }

double read(const metrics::Registry& r, const std::string& name) {
    const auto v = httptest::Sample(r.Expose(), name);
    EXPECT_TRUE(v.has_value()) << name;
    return v.value_or(-1);
}

TEST(ProcessMetrics, FollowTheProcess) {
    metrics::Registry r;
    metrics::AddProcessMetrics(r);

    const double started = read(r, "process_start_time_seconds");
    EXPECT_LE(started, loaded + 1);
    EXPECT_GE(started, loaded - 60);

    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(read(r, "process_max_fds"), static_cast<double>(limit.rlim_cur));

    const double fds = read(r, "process_open_fds");
    std::vector<int> pipes(10);
    for (std::size_t i = 0; i < pipes.size(); i += 2) ASSERT_EQ(::pipe(&pipes[i]), 0);
    EXPECT_EQ(read(r, "process_open_fds"), fds + 10);
    for (const int fd : pipes) ::close(fd);
    EXPECT_EQ(read(r, "process_open_fds"), fds);

    const double rss = read(r, "process_resident_memory_bytes");
    const double vsize = read(r, "process_virtual_memory_bytes");
    constexpr std::size_t size = 64 << 20;
    auto block = std::make_unique<char[]>(size);
    std::memset(block.get(), 1, size);
    EXPECT_GE(read(r, "process_resident_memory_bytes"), rss + 48.0 * (1 << 20));
    EXPECT_GE(read(r, "process_virtual_memory_bytes"), vsize + 48.0 * (1 << 20));
    EXPECT_EQ(block[size / 2], 1);

    // CPU time: burn a tenth of a second of it, as the kernel counts it.
    const double cpu = read(r, "process_cpu_seconds_total");
    const auto used = [] {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    const double before = used();
    unsigned long spin = 0;
    while (used() < before + 0.15) keep(++spin);
    EXPECT_GE(read(r, "process_cpu_seconds_total"), cpu + 0.1);
}

}  // namespace
