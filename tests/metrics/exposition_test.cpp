// The registry and the text format: what each instrument writes, label and
// help escaping, value formatting, histogram buckets, the checker of the
// Prometheus project on the result, and updates that never wait for a scrape.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "http_client.hpp"
#include "metrics/metrics.hpp"

namespace {

using namespace std::chrono_literals;

// The expected text also fixes the order. Families follow their registration, but the child "a" is
// written before "b" although "b" was made first, and the bounds given as 0.5, 0.1, 1 come out
// ascending.
TEST(Exposition, WritesEachKindWithItsHelpAndType) {
    metrics::Registry r;
    auto& events = r.AddCounter("app_events_total", "Events handled.", {"kind", "outcome"});
    events.With({"b", "mailed"}).Inc(2);
    events.With({"a", "failed"}).Inc();
    r.AddGauge("app_connected", "1 while connected.").With({}).Set(1);
    auto& took = r.AddHistogram("app_send_seconds", "Send time.", {0.5, 0.1, 1}).With({});
    took.Observe(0.1);   // on a bound: counted in that bucket
    took.Observe(0.7);
    took.Observe(30);    // beyond every bound: "+Inf" only
    r.AddCallback("app_open_things", "Read at scrape.", metrics::Type::Gauge, [] { return std::optional(7.0); });
    r.AddCallback("app_absent", "Left out when unknown.", metrics::Type::Gauge, [] { return std::optional<double>(); });

    // Buckets are cumulative: 0.1 counts from le="0.1" on, 0.7 from le="1" on and 30 in "+Inf"
    // alone, giving 1, 1, 2, 3 and the sum 30.8. A callback that yields no value still writes its
    // HELP and TYPE lines, just no sample.
    EXPECT_EQ(r.Expose(),
              "# HELP app_events_total Events handled.\n"
              "# TYPE app_events_total counter\n"
              "app_events_total{kind=\"a\",outcome=\"failed\"} 1\n"
              "app_events_total{kind=\"b\",outcome=\"mailed\"} 2\n"
              "# HELP app_connected 1 while connected.\n"
              "# TYPE app_connected gauge\n"
              "app_connected 1\n"
              "# HELP app_send_seconds Send time.\n"
              "# TYPE app_send_seconds histogram\n"
              "app_send_seconds_bucket{le=\"0.1\"} 1\n"
              "app_send_seconds_bucket{le=\"0.5\"} 1\n"
              "app_send_seconds_bucket{le=\"1\"} 2\n"
              "app_send_seconds_bucket{le=\"+Inf\"} 3\n"
              "app_send_seconds_sum 30.8\n"
              "app_send_seconds_count 3\n"
              "# HELP app_open_things Read at scrape.\n"
              "# TYPE app_open_things gauge\n"
              "app_open_things 7\n"
              "# HELP app_absent Left out when unknown.\n"
              "# TYPE app_absent gauge\n");
}

TEST(Exposition, EscapesLabelValuesAndHelp) {
    struct Case {
        std::string raw;
        std::string label;
        std::string help;
    };
    // The quote separates the two escapers: a label value stands between quotes and must escape
    // it, while help runs to the end of the line and keeps it bare. In the last row a backslash
    // followed by the letter n gets its backslash doubled, so it can't be read back as a line
    // break.
    const std::vector<Case> cases = {
        {"plain", "plain", "plain"},
        {R"(back\slash)", R"(back\\slash)", R"(back\\slash)"},
        {R"(a "quoted" word)", R"(a \"quoted\" word)", R"(a "quoted" word)"},
        {"two\nlines", R"(two\nlines)", R"(two\nlines)"},
        {"tab\tand Zoë 東京", "tab\tand Zoë 東京", "tab\tand Zoë 東京"},
        {R"(\n as text)", R"(\\n as text)", R"(\\n as text)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(metrics::EscapeLabelValue(c.raw), c.label);
        EXPECT_EQ(metrics::EscapeHelp(c.raw), c.help);
        // A fresh registry for each case keeps the exposition to one family, so the whole text can
        // be compared. The same raw string serves as help and as label value, which shows that
        // each place uses its own escaper.
        metrics::Registry r;
        r.AddGauge("g", c.raw, {"v"}).With({c.raw}).Set(1);
        EXPECT_EQ(r.Expose(), "# HELP g " + c.help + "\n# TYPE g gauge\ng{v=\"" + c.label + "\"} 1\n");
    }
}

TEST(Exposition, FormatsValuesAsTheyReadBack) {
    struct Case {
        double value;
        std::string text;
    };
    const std::vector<Case> cases = {
        {0, "0"},
        {1, "1"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {1234567890123, "1234567890123"},
        {1e-7, "1e-07"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::nan(""), "NaN"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(metrics::FormatValue(c.value), c.text);
        // NaN equals nothing, itself included, so only finite values can be compared after the
        // round trip.
        if (std::isfinite(c.value)) {
            EXPECT_EQ(std::strtod(c.text.c_str(), nullptr), c.value);
        }
    }
}

TEST(Instruments, CountersNeverFallAndHistogramsSkipNaN) {
    metrics::Counter c;
    c.Inc(3);
    // A negative step and a NaN are both dropped without an error, so the value stays at the 3
    // added first.
    c.Inc(-1);
    c.Inc(std::nan(""));
    EXPECT_EQ(c.Value(), 3);

    // NaN must reach neither the buckets nor the sum, since one NaN added to the sum would leave
    // it NaN for good. Of the six values below five are counted, so the last cumulative entry is
    // 5. Bounds are inclusive: 2.0 falls under the bound 2, 2.000001 only in the entry past it.
    metrics::Histogram h({1, 2});
    for (double v : {std::nan(""), -5.0, 1.0, 1.5, 2.0, 2.000001})
        h.Observe(v);
    const auto s = h.Read();
    EXPECT_EQ(s.Cumulative, (std::vector<std::uint64_t>{2, 4, 5}));  // -5 and 1; 1.5 and 2; the rest
    EXPECT_DOUBLE_EQ(s.Sum, -5 + 1 + 1.5 + 2 + 2.000001);

    // Arguments are the first bound, the factor and the number of bounds.
    EXPECT_EQ(metrics::ExponentialBuckets(0.5, 2, 4), (std::vector<double>{0.5, 1, 2, 4}));
}

// promtool, the checker of the Prometheus project, on what the registry
// writes: every kind of family, hostile label values. A broken text must
// fail it, or the check would prove nothing.
TEST(Exposition, PassesPromtool) {
    if (::access("/usr/bin/promtool", X_OK) != 0) {
        // A missing promtool normally skips the test. With the variable set to exactly "1" it
        // fails instead, so a run that is meant to have the tool can't pass without it.
        if (const char* v = std::getenv("LOGIN_ALERT_REQUIRE_SERVICES"); v != nullptr && std::string(v) == "1")
            FAIL() << "promtool missing (Debian package prometheus)";
        GTEST_SKIP() << "promtool missing (Debian package prometheus)";
    }
    metrics::Registry r;
    auto& c = r.AddCounter("app_events_total", "Events \\ handled\nby kind.", {"kind"});
    c.With({"a \"quoted\"\nvalue\\"}).Inc();
    c.With({"東京"}).Inc(5);
    r.AddGauge("app_last_seconds", "A gauge.").With({}).Set(1.7e9);
    // The bounds are 0.01, 0.04, 0.16, 0.64, 2.56 and 10.24. The 0.3 below lands in the 0.64
    // bucket, and 100 lies past the last bound, so promtool sees a child that has only its "+Inf"
    // bucket filled.
    auto& h = r.AddHistogram("app_seconds", "A histogram.", metrics::ExponentialBuckets(0.01, 4, 6), {"step"});
    h.With({"send"}).Observe(0.3);
    h.With({"wait"}).Observe(100);
    r.AddCallback("app_cpu_seconds_total", "A counter read at scrape.", metrics::Type::Counter,
                  [] { return std::optional(0.25); });

    // Runs promtool on `text` and returns its wait status, 0 for a clean exit, with everything it
    // printed. The status is -1 when the command could not be started.
    const auto check = [](const std::string& text) {
        // A writable array, not a pointer to a literal, because mkstemp puts the chosen name in
        // place of the X's.
        char path[] = "/tmp/metrics-promtool-XXXXXX";
        const int fd = ::mkstemp(path);
        EXPECT_GE(fd, 0);
        ::close(fd);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before promtool opens it.
        std::ofstream(path) << text;
        const std::string command = std::string("/usr/bin/promtool check metrics < ") + path + " 2>&1";
        std::string output;
        FILE* p = ::popen(command.c_str(), "r");
        char buf[4096];
        while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) output += buf;
        const int status = p != nullptr ? ::pclose(p) : -1;
        ::unlink(path);
        return std::pair(status, output);
    };
    const auto [status, output] = check(r.Expose());
    EXPECT_EQ(status, 0) << output << r.Expose();
    EXPECT_EQ(output, "") << "promtool found something to say";

    const auto [broken, said] = check("# TYPE x counter\nx{a=\"unterminated} 1\n");
    EXPECT_NE(broken, 0) << said;
}

// A scrape held up inside the registry (here: a value whose reading blocks)
// must not hold up the thread that counts: updates, lookups of existing
// children and even a new family all finish while the scrape waits.
TEST(Registry, UpdatesNeverWaitForAScrape) {
    metrics::Registry r;
    auto& counter = r.AddCounter("c_total", "c", {"k"});
    // Children are looked up before the scrape starts, so the loop below tests the bare updates;
    // lookup and registration follow it as separate steps.
    auto& child = counter.With({"x"});
    auto& histogram = r.AddHistogram("h", "h", {1}).With({});
    auto& gauge = r.AddGauge("g", "g").With({});

    std::mutex mutex;
    std::condition_variable cv;
    bool inScrape = false;
    bool release = false;
    // Runs inside Expose() and parks the scrape there until `release` is set. Waiting on `cv`
    // gives `mutex` up, so the test thread can take it meanwhile.
    r.AddCallback("slow", "slow", metrics::Type::Gauge, [&] {
        std::unique_lock lock(mutex);
        inScrape = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return std::optional(1.0);
    });
    auto scrape = std::async(std::launch::async, [&] { return r.Expose(); });
    {
        std::unique_lock lock(mutex);
        // Updates may start only once the scrape is known to be inside the callback. Otherwise
        // they could finish before it began and the test would show nothing.
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return inScrape; }));
    }

    // On a thread of its own, so that a blocked update appears as a time-out below and doesn't
    // stop the test thread, which still has to release the scrape.
    auto updates = std::async(std::launch::async, [&] {
        for (int i = 0; i < 1000; ++i) {
            child.Inc();
            histogram.Observe(0.5);
            gauge.Set(i);
        }
        counter.With({"x"}).Inc();
        r.AddGauge("late", "registered during a scrape").With({}).Set(3);
    });
    // EXPECT, not ASSERT: the test must go on to release the callback. Returning here would hang,
    // because the destructor of a future from std::async waits for its task.
    EXPECT_EQ(updates.wait_for(10s), std::future_status::ready) << "an update waited for the scrape";

    {
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    ASSERT_EQ(scrape.wait_for(10s), std::future_status::ready);
    (void)scrape.get();
    // This scrape runs the slow callback again; `release` is still true, so it returns at once.
    const std::string after = r.Expose();
    // 1000 from the loop and one through the lookup by label, which must have reached the same
    // child.
    EXPECT_EQ(httptest::Sample(after, "c_total{k=\"x\"}"), 1001);
    EXPECT_EQ(httptest::Sample(after, "h_count"), 1000);
    EXPECT_EQ(httptest::Sample(after, "late"), 3);
}

}  // namespace
