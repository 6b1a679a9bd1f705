// Counters, gauges and histograms with labels, kept in a registry and
// written in the Prometheus text exposition format (version 0.0.4).
//
// Updating an instrument is a few atomic operations and never takes a lock,
// so the thread that handles messages never waits for a scrape. Looking up
// a labelled child (`Family::With`) takes its family's lock: callers look
// their children up once and keep the references, which stay valid for the
// registry's life.
//
//     metrics::Registry registry;
//     auto& sent = registry.AddCounter("app_mails_sent_total", "Mails sent.").With({});
//     sent.Inc();
//     std::string text = registry.Expose();
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

/// A value that only goes up (Prometheus type "counter").
class Counter {
public:
    /// Adds `v`; a negative or NaN `v` is ignored, so the value never falls.
    void Inc(double v = 1) noexcept;
    [[nodiscard]] double Value() const noexcept { return value.load(std::memory_order_relaxed); }

private:
    std::atomic<double> value{0};
};

/// A value that goes up and down (Prometheus type "gauge").
class Gauge {
public:
    void Set(double v) noexcept { value.store(v, std::memory_order_relaxed); }
    void Inc(double v = 1) noexcept { value.fetch_add(v, std::memory_order_relaxed); }
    void Dec(double v = 1) noexcept { value.fetch_add(-v, std::memory_order_relaxed); }
    [[nodiscard]] double Value() const noexcept { return value.load(std::memory_order_relaxed); }

private:
    std::atomic<double> value{0};
};

/// Observations counted in buckets (Prometheus type "histogram").
class Histogram {
public:
    /// `bounds` are the buckets' upper bounds, ascending; the "+Inf" bucket
    /// is implied.
    explicit Histogram(std::vector<double> bounds);

    /// Counts `v` in the first bucket whose bound is at least `v`, and adds
    /// it to the sum. NaN is ignored.
    void Observe(double v) noexcept;

    /// The cumulative count of each bucket ("le" = bound), the "+Inf"
    /// bucket last, which is also the count; and the sum.
    struct Snapshot {
        std::vector<std::uint64_t> Cumulative;
        double Sum = 0;
    };
    [[nodiscard]] Snapshot Read() const;
    [[nodiscard]] const std::vector<double>& Bounds() const noexcept { return bounds; }

private:
    std::vector<double> bounds;
    // One count per bucket, not cumulative, "+Inf" last; the total count is
    // their sum, so a scrape never sees a count that differs from "+Inf".
    std::unique_ptr<std::atomic<std::uint64_t>[]> counts;
    std::atomic<double> sum{0};
};

/// The bucket bounds `start`, `start * factor`, … (`count` of them).
[[nodiscard]] std::vector<double> ExponentialBuckets(double start, double factor, int count);

enum class Type { Counter, Gauge, Histogram };

/// What every family offers the registry.
class FamilyBase {
public:
    FamilyBase(std::string familyName, std::string familyHelp, Type familyType, std::vector<std::string> labels);
    virtual ~FamilyBase() = default;
    FamilyBase(const FamilyBase&) = delete;
    FamilyBase& operator=(const FamilyBase&) = delete;

    [[nodiscard]] const std::string& Name() const noexcept { return name; }
    /// Appends the family's "# HELP", "# TYPE" and sample lines to `out`.
    void WriteTo(std::string& out) const;

protected:
    /// Appends the sample lines of the children.
    virtual void writeSamples(std::string& out) const = 0;
    /// `labels` as `{a="x",b="y"}` (empty when there are none), with
    /// `extra` (an already formatted pair such as `le="0.5"`) last.
    [[nodiscard]] std::string labelText(const std::vector<std::string>& values, std::string_view extra = {}) const;

    std::string name;
    std::string help;
    Type type;
    std::vector<std::string> labelNames;
};

/// The instruments of one metric name, one child per set of label values.
template <class Metric>
class Family final : public FamilyBase {
public:
    Family(std::string familyName, std::string familyHelp, Type familyType, std::vector<std::string> labels,
           std::function<std::unique_ptr<Metric>()> makeChild)
        : FamilyBase(std::move(familyName), std::move(familyHelp), familyType, std::move(labels)),
          make(std::move(makeChild)) {}

    /// The child for `values` (one per label name, in order), made on first
    /// use; the reference stays valid as long as the family. Takes the
    /// family's lock: look children up once, not per update.
    Metric& With(const std::vector<std::string>& values) {
        std::lock_guard lock(mutex);
        auto& slot = children[values];
        if (!slot) slot = make();
        return *slot;
    }
    Metric& With(std::initializer_list<std::string_view> values) {
        return With(std::vector<std::string>(values.begin(), values.end()));
    }

protected:
    void writeSamples(std::string& out) const override;

private:
    std::function<std::unique_ptr<Metric>()> make;
    mutable std::mutex mutex;
    std::map<std::vector<std::string>, std::unique_ptr<Metric>> children;
};

template <>
void Family<Counter>::writeSamples(std::string& out) const;
template <>
void Family<Gauge>::writeSamples(std::string& out) const;
template <>
void Family<Histogram>::writeSamples(std::string& out) const;

/// A metric without labels whose value is read at each scrape; nothing is
/// written when the function gives none.
class CallbackFamily final : public FamilyBase {
public:
    CallbackFamily(std::string familyName, std::string familyHelp, Type familyType,
                   std::function<std::optional<double>()> reader)
        : FamilyBase(std::move(familyName), std::move(familyHelp), familyType, {}), read(std::move(reader)) {}

protected:
    void writeSamples(std::string& out) const override;

private:
    std::function<std::optional<double>()> read;
};

/// The families of one exposition. Names must be valid Prometheus names,
/// each registered once; families are never removed.
class Registry {
public:
    Family<Counter>& AddCounter(std::string name, std::string help, std::vector<std::string> labelNames = {});
    Family<Gauge>& AddGauge(std::string name, std::string help, std::vector<std::string> labelNames = {});
    Family<Histogram>& AddHistogram(std::string name, std::string help, std::vector<double> bounds,
                                    std::vector<std::string> labelNames = {});
    /// A gauge or counter read by `read` at every scrape, on the scraping
    /// thread.
    void AddCallback(std::string name, std::string help, Type type, std::function<std::optional<double>()> read);

    /// Every family in the text format, in the order of registration.
    [[nodiscard]] std::string Expose() const;

private:
    template <class F>
    F& add(std::unique_ptr<F> family);

    mutable std::mutex mutex;
    std::vector<std::unique_ptr<FamilyBase>> families;
};

/// The content type of `Registry::Expose`'s text.
inline constexpr std::string_view ContentType = "text/plain; version=0.0.4; charset=utf-8";

/// `v` as the text format writes a sample value: the shortest text that
/// reads back as `v`, "+Inf", "-Inf" or "NaN".
[[nodiscard]] std::string FormatValue(double v);

/// `v` escaped for a label value: backslash, double quote and line feed as
/// `\\`, `\"` and `\n`.
[[nodiscard]] std::string EscapeLabelValue(std::string_view v);

/// `v` escaped for a HELP line: backslash and line feed as `\\` and `\n`.
[[nodiscard]] std::string EscapeHelp(std::string_view v);

}  // namespace metrics
