// `date` in a reader's locale: the month and day names of a Go layout from
// ICU's date symbols, and "skeleton:" layouts made by ICU's pattern
// generator for the locale, in the zone asked for.
#include "htmltemplate/detail/dates.hpp"

#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <unicode/datefmt.h>
#include <unicode/dtfmtsym.h>
#include <unicode/locid.h>
#include <unicode/simpletz.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

namespace htmltemplate::detail {
namespace {

// The most locales whose names are kept; a process sees a handful.
constexpr std::size_t maxKeptLocales = 64;
// The most skeleton formats a thread keeps.
constexpr std::size_t maxKeptFormats = 128;

std::optional<icu::Locale> localeOf(std::string_view tag) {
    if (tag.empty()) return icu::Locale::getEnglish();
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(icu::StringPiece(tag.data(), static_cast<int32_t>(tag.size())), status);
    if (U_FAILURE(status) || locale.isBogus()) return std::nullopt;
    return locale;
}

template <std::size_t N>
void copyNames(const icu::UnicodeString* names, int32_t count, int32_t first, std::array<std::string, N>& into) {
    for (std::size_t i = 0; i < N; ++i) {
        const auto at = static_cast<int32_t>(i) + first;
        into[i].clear();
        if (at < count) names[at].toUTF8String(into[i]);
    }
}

bool loadNames(std::string_view tag, TimeNames& names) {
    const auto locale = localeOf(tag);
    if (!locale) return false;
    UErrorCode status = U_ZERO_ERROR;
    const icu::DateFormatSymbols symbols(*locale, status);
    if (U_FAILURE(status)) return false;
    using S = icu::DateFormatSymbols;
    int32_t count = 0;
    const icu::UnicodeString* list = symbols.getMonths(count, S::FORMAT, S::WIDE);
    copyNames(list, count, 0, names.Months);
    list = symbols.getMonths(count, S::FORMAT, S::ABBREVIATED);
    copyNames(list, count, 0, names.ShortMonths);
    // Weekdays are counted from 1 (UCAL_SUNDAY).
    list = symbols.getWeekdays(count, S::FORMAT, S::WIDE);
    copyNames(list, count, 1, names.Days);
    list = symbols.getWeekdays(count, S::FORMAT, S::ABBREVIATED);
    copyNames(list, count, 1, names.ShortDays);
    return true;
}

bool skeletonLetters(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    return true;
}

// The process's own zone, the one of the Go layouts (the C library's: TZ,
// else /etc/localtime), looked up anew as localtime does; where ICU reads
// it differently (a POSIX rule it does not know), its offset at `seconds`.
std::unique_ptr<icu::TimeZone> localZone(std::int64_t seconds) {
    std::tm tm{};
    const auto t = static_cast<std::time_t>(seconds);
    const long offset = localtime_r(&t, &tm) != nullptr ? tm.tm_gmtoff : 0;
    // ICU's reading of the host's zone, anew when TZ changes.
    thread_local std::optional<std::string> readFor;
    thread_local std::unique_ptr<icu::TimeZone> detected;
    const char* tz = std::getenv("TZ");
    if (!readFor || *readFor != (tz != nullptr ? tz : "\n")) {
        readFor = tz != nullptr ? tz : "\n";
        detected.reset(icu::TimeZone::detectHostTimeZone());
    }
    std::unique_ptr<icu::TimeZone> host(detected ? detected->clone() : nullptr);
    if (host && *host != icu::TimeZone::getUnknown()) {
        int32_t raw = 0;
        int32_t dst = 0;
        UErrorCode status = U_ZERO_ERROR;
        host->getOffset(static_cast<UDate>(seconds) * 1000.0, false, raw, dst, status);
        if (U_SUCCESS(status) && static_cast<long>(raw) + dst == offset * 1000) return host;
    }
    return std::make_unique<icu::SimpleTimeZone>(static_cast<int32_t>(offset * 1000), "Etc/Unknown");
}

}  // namespace

const TimeNames* NamesOf(std::string_view tag) {
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<TimeNames>, std::less<>> kept;
    {
        const std::lock_guard guard(lock);
        if (const auto it = kept.find(tag); it != kept.end()) return it->second.get();
    }
    auto names = std::make_unique<TimeNames>();
    if (!loadNames(tag, *names)) return nullptr;
    const std::lock_guard guard(lock);
    if (kept.size() >= maxKeptLocales) {
        // Past the bound a caller's thread keeps the latest one only.
        thread_local TimeNames latest;
        latest = std::move(*names);
        return &latest;
    }
    return kept.emplace(std::string(tag), std::move(names)).first->second.get();
}

std::expected<void, std::string> FormatSkeleton(std::string_view skeleton, std::int64_t seconds, std::string_view zone,
                                                std::string_view tag, std::string& out) {
    if (!skeletonLetters(skeleton))
        return std::unexpected(fmt::format("skeleton \"{}\" must be ASCII letters (ICU date fields)", skeleton));
    const auto locale = localeOf(tag);
    if (!locale) return std::unexpected(fmt::format("locale \"{}\" is not a language tag", tag));
    std::unique_ptr<icu::TimeZone> timeZone;
    if (zone.empty()) {
        timeZone = localZone(seconds);
    } else {
        timeZone.reset(icu::TimeZone::createTimeZone(
            icu::UnicodeString::fromUTF8(icu::StringPiece(zone.data(), static_cast<int32_t>(zone.size())))));
        if (*timeZone == icu::TimeZone::getUnknown())
            return std::unexpected(fmt::format("unknown time zone \"{}\"", zone));
    }
    // The formats made lately by this thread, by locale and skeleton: ICU's
    // pattern generator is the costly part. Bounded.
    thread_local std::map<std::string, std::unique_ptr<icu::DateFormat>, std::less<>> kept;
    std::string key = fmt::format("{}\n{}", tag, skeleton);
    auto it = kept.find(key);
    if (it == kept.end()) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::DateFormat> made(icu::DateFormat::createInstanceForSkeleton(
            icu::UnicodeString::fromUTF8(icu::StringPiece(skeleton.data(), static_cast<int32_t>(skeleton.size()))),
            *locale, status));
        if (U_FAILURE(status) || !made)
            return std::unexpected(fmt::format("ICU refuses the skeleton \"{}\": {}", skeleton, u_errorName(status)));
        if (kept.size() >= maxKeptFormats) kept.clear();
        it = kept.emplace(std::move(key), std::move(made)).first;
    }
    icu::DateFormat* format = it->second.get();
    format->adoptTimeZone(timeZone.release());
    icu::UnicodeString text;
    format->format(static_cast<UDate>(seconds) * 1000.0, text);
    text.toUTF8String(out);
    return {};
}

}  // namespace htmltemplate::detail
