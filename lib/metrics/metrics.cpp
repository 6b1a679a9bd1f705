// The instruments, the registry and the text exposition format.
#include "metrics/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

namespace metrics {
namespace {

// Implements the counter and histogram updates and turns registered families into text. The
// registry's Add methods pass each new family to `add`; `Expose` then calls `WriteTo` on each one,
// which writes the header and leaves the samples to the virtual `writeSamples`. A family's mutex
// guards its map of children, not their values, which are relaxed atomics. An exposition is
// therefore not a single point in time: updates may land between two samples.
std::string_view typeName(Type t) {
    switch (t) {
    case Type::Counter:
        return "counter";
    case Type::Gauge:
        return "gauge";
    case Type::Histogram:
        return "histogram";
    }
    return "untyped";
}

// `labels` is either empty or already formatted with its braces, giving a line such as
// `name{a="x"} 3`.
void appendSample(std::string& out, std::string_view name, std::string_view labels, double value) {
    out += name;
    out += labels;
    out += ' ';
    out += FormatValue(value);
    out += '\n';
}

}  // namespace

void Counter::Inc(double v) noexcept {
    if (!(v > 0)) return;  // also false for NaN
    value.fetch_add(v, std::memory_order_relaxed);
}

// `bounds` is declared before `counts` and so initialised first; the array size is taken from the
// member because `b` has been moved from by then. The extra slot is the "+Inf" bucket.
Histogram::Histogram(std::vector<double> b)
    : bounds(std::move(b)), counts(std::make_unique<std::atomic<std::uint64_t>[]>(bounds.size() + 1)) {
    for (std::size_t i = 0; i <= bounds.size(); ++i) counts[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double v) noexcept {
    if (std::isnan(v)) return;
    // With bounds 1, 5, 10: 5 goes to slot 1, 7 to slot 2, and 11 finds no bound, so `at` is the
    // end and the slot is 3, "+Inf".
    const auto at = std::lower_bound(bounds.begin(), bounds.end(), v);  // first bound >= v
    counts[static_cast<std::size_t>(at - bounds.begin())].fetch_add(1, std::memory_order_relaxed);
    // Separate from the count's update, so a concurrent `Read` may see the observation counted but
    // not yet in the sum.
    sum.fetch_add(v, std::memory_order_relaxed);
}

// Turns the separate bucket counts into running totals: counts 2, 0, 3 are returned as 2, 2, 5.
Histogram::Snapshot Histogram::Read() const {
    Snapshot s;
    s.Cumulative.reserve(bounds.size() + 1);
    std::uint64_t running = 0;
    for (std::size_t i = 0; i <= bounds.size(); ++i) {
        running += counts[i].load(std::memory_order_relaxed);
        s.Cumulative.push_back(running);
    }
    s.Sum = sum.load(std::memory_order_relaxed);
    return s;
}

// For example, (0.5, 2, 4) gives 0.5, 1, 2, 4. A `count` of zero or less gives no bounds, and the
// result ascends only for a positive `start` and a `factor` above 1.
std::vector<double> ExponentialBuckets(double start, double factor, int count) {
    std::vector<double> out;
    double bound = start;
    for (int i = 0; i < count; ++i, bound *= factor) out.push_back(bound);
    return out;
}

FamilyBase::FamilyBase(std::string n, std::string h, Type t, std::vector<std::string> labels)
    : name(std::move(n)), help(std::move(h)), type(t), labelNames(std::move(labels)) {}

// The header is written even when no sample follows, as for a family without children or a
// callback that gives no value.
void FamilyBase::WriteTo(std::string& out) const {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, EscapeHelp(help), name, typeName(type));
    writeSamples(out);
}

std::string FamilyBase::labelText(const std::vector<std::string>& values, std::string_view extra) const {
    if (labelNames.empty() && extra.empty()) return {};
    std::string out = "{";
    // Stops at the shorter of the two lists, so names and values are never read past their ends.
    for (std::size_t i = 0; i < labelNames.size() && i < values.size(); ++i) {
        if (i > 0) out += ',';
        out += labelNames[i];
        out += "=\"";
        out += EscapeLabelValue(values[i]);
        out += '"';
    }
    if (!extra.empty()) {
        // A size above 1 means a label follows the brace: `{a="x",le="0.5"}` needs the comma,
        // `{le="0.5"}` must not have it.
        if (out.size() > 1) out += ',';
        out += extra;
    }
    out += '}';
    return out;
}

// The lock keeps `With` from inserting into the map during the walk. The map is sorted by label
// values, so the order of samples is stable between scrapes.
template <>
void Family<Counter>::writeSamples(std::string& out) const {
    std::lock_guard lock(mutex);
    for (const auto& [values, child] : children) appendSample(out, name, labelText(values), child->Value());
}

template <>
void Family<Gauge>::writeSamples(std::string& out) const {
    std::lock_guard lock(mutex);
    for (const auto& [values, child] : children) appendSample(out, name, labelText(values), child->Value());
}

template <>
void Family<Histogram>::writeSamples(std::string& out) const {
    std::lock_guard lock(mutex);
    for (const auto& [values, child] : children) {
        // One snapshot serves all lines of the child, which keeps `_count` equal to its "+Inf"
        // bucket while observations go on.
        const Histogram::Snapshot s = child->Read();
        const auto& bounds = child->Bounds();
        for (std::size_t i = 0; i < s.Cumulative.size(); ++i) {
            const std::string le = i < bounds.size() ? FormatValue(bounds[i]) : std::string("+Inf");
            appendSample(out, name + "_bucket", labelText(values, "le=\"" + le + "\""),
                         static_cast<double>(s.Cumulative[i]));
        }
        appendSample(out, name + "_sum", labelText(values), s.Sum);
        appendSample(out, name + "_count", labelText(values), static_cast<double>(s.Cumulative.back()));
    }
}

void CallbackFamily::writeSamples(std::string& out) const {
    if (const auto v = read()) appendSample(out, name, {}, *v);
}

// The family lives on the heap, so the returned reference survives both the move of its pointer
// and later growth of the vector.
template <class F>
F& Registry::add(std::unique_ptr<F> family) {
    F& ref = *family;
    std::lock_guard lock(mutex);
    families.push_back(std::move(family));
    return ref;
}

Family<Counter>& Registry::AddCounter(std::string name, std::string help, std::vector<std::string> labelNames) {
    return add(std::make_unique<Family<Counter>>(std::move(name), std::move(help), Type::Counter,
                                                 std::move(labelNames), [] { return std::make_unique<Counter>(); }));
}

Family<Gauge>& Registry::AddGauge(std::string name, std::string help, std::vector<std::string> labelNames) {
    return add(std::make_unique<Family<Gauge>>(std::move(name), std::move(help), Type::Gauge, std::move(labelNames),
                                               [] { return std::make_unique<Gauge>(); }));
}

Family<Histogram>& Registry::AddHistogram(std::string name, std::string help, std::vector<double> bounds,
                                          std::vector<std::string> labelNames) {
    // `unique` drops only neighbouring duplicates, hence the sort first: 5, 1, 5, +Inf ends up as
    // 1, 5. Bounds must not hold NaN, which has no place in the sort order.
    std::sort(bounds.begin(), bounds.end());
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    // "+Inf" is always there; a bound of its own would repeat it.
    while (!bounds.empty() && std::isinf(bounds.back())) bounds.pop_back();
    // The factory keeps the cleaned bounds and gives each child its own copy.
    return add(std::make_unique<Family<Histogram>>(
        std::move(name), std::move(help), Type::Histogram, std::move(labelNames),
        [bounds = std::move(bounds)] { return std::make_unique<Histogram>(bounds); }));
}

void Registry::AddCallback(std::string name, std::string help, Type type, std::function<std::optional<double>()> read) {
    (void)add(std::make_unique<CallbackFamily>(std::move(name), std::move(help), type, std::move(read)));
}

std::string Registry::Expose() const {
    // Families are never removed: the list is copied under the lock and
    // written without it, so a registration never waits for a whole scrape.
    std::vector<const FamilyBase*> list;
    {
        std::lock_guard lock(mutex);
        list.reserve(families.size());
        for (const auto& f : families) list.push_back(f.get());
    }
    std::string out;
    // Callbacks run here without the registry's lock, so one that registers another family does
    // not deadlock; that family appears from the next exposition on.
    for (const FamilyBase* f : list) f->WriteTo(out);
    return out;
}

std::string FormatValue(double v) {
    // NaN and the infinities are handled first because fmt would write them as "nan" and "inf",
    // not in the format's spelling.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    return fmt::format("{}", v);
}

std::string EscapeLabelValue(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    // A single pass over the input, so the backslashes added by escaping are not escaped again.
    for (const char c : v) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string EscapeHelp(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (const char c : v) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

}  // namespace metrics
