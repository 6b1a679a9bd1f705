// The text formatting behind the template functions date (a Unix time in
// local time, written by Go's reference layout) and visible (invisible and
// reordering characters shown as their code points).
#include "htmltemplate/detail/format.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace htmltemplate::detail {
namespace {

// The elements of a layout, as Go's time package reads them.
enum class Elem : std::uint8_t {
    None, LongMonth, Month, NumMonth, ZeroMonth, LongWeekDay, WeekDay, Day, UnderDay, ZeroDay,
    UnderYearDay, ZeroYearDay, Hour, Hour12, ZeroHour12, Minute, ZeroMinute, Second, ZeroSecond,
    LongYear, Year, PM, pm, TZ,
    // The ISO8601 kinds write a bare Z when the offset is zero, while the Num kinds further down
    // write digits even then, as in +0000.
    ISO8601TZ, ISO8601SecondsTZ, ISO8601ShortTZ, ISO8601ColonTZ, ISO8601ColonSecondsTZ,
    NumTZ, NumSecondsTZ, NumShortTZ, NumColonTZ, NumColonSecondsTZ,
    FracSecond0, FracSecond9,
};

// One element found in a layout. Begin + Size is where the search for the next one resumes.
struct Chunk {
    std::size_t Begin = 0;  // where the element starts (the text before it is literal)
    std::size_t Size = 0;
    Elem Kind = Elem::None;
    std::size_t Digits = 0;  // fractional seconds
    char Separator = '.';
};

// Both helpers answer false past the end of the string, so callers may probe the position after a
// match without a bounds check.
bool lowerAt(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= 'a' && s[i] <= 'z'; }
bool digitAt(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// The first element at or after `from`; Kind None when there is none.
Chunk nextChunk(std::string_view l, std::size_t from) {
    // A tail shorter than the word compares unequal, so a match never runs past the end of the
    // layout.
    auto at = [&](std::size_t i, std::string_view word) { return l.substr(i, word.size()) == word; };
    auto hit = [](std::size_t i, std::size_t n, Elem e) { return Chunk{i, n, e}; };
    for (std::size_t i = from; i < l.size(); ++i) {
        switch (l[i]) {
        case 'J':
            if (at(i, "January")) return hit(i, 7, Elem::LongMonth);
            // A lowercase letter right after the abbreviation makes it ordinary text: "Janet"
            // stays literal, "Jan2" does not. The full name has to be tried first, since "January"
            // would fail this test.
            if (at(i, "Jan") && !lowerAt(l, i + 3)) return hit(i, 3, Elem::Month);
            break;
        case 'M':
            if (at(i, "Monday")) return hit(i, 6, Elem::LongWeekDay);
            if (at(i, "Mon") && !lowerAt(l, i + 3)) return hit(i, 3, Elem::WeekDay);
            if (at(i, "MST")) return hit(i, 3, Elem::TZ);
            break;
        case '0':
            if (i + 1 < l.size() && l[i + 1] >= '1' && l[i + 1] <= '6') {
                // Indexed by the second digit less one, so the order is fixed: 01 is the month, 02
                // the day, 03 the hour, 04 the minute, 05 the second, 06 the year.
                constexpr Elem zeroes[] = {Elem::ZeroMonth, Elem::ZeroDay, Elem::ZeroHour12,
                                           Elem::ZeroMinute, Elem::ZeroSecond, Elem::Year};
                return hit(i, 2, zeroes[l[i + 1] - '1']);
            }
            if (at(i, "002")) return hit(i, 3, Elem::ZeroYearDay);
            break;
        case '1':
            // The longer word goes first here and in the next case; otherwise "15" would be read
            // as month 1 followed by a literal 5, and "2006" as day 2 followed by "006".
            if (at(i, "15")) return hit(i, 2, Elem::Hour);
            return hit(i, 1, Elem::NumMonth);
        case '2':
            if (at(i, "2006")) return hit(i, 4, Elem::LongYear);
            return hit(i, 1, Elem::Day);
        case '_':
            // Has to precede the "_2" test, which would also match here and leave "006" behind.
            // Begin is i + 1, so the underscore falls into the literal text before the element.
            if (at(i, "_2006")) return hit(i + 1, 4, Elem::LongYear);  // a literal '_', then the year
            if (at(i, "_2")) return hit(i, 2, Elem::UnderDay);
            if (at(i, "__2")) return hit(i, 3, Elem::UnderYearDay);
            break;
        case '3': return hit(i, 1, Elem::Hour12);
        case '4': return hit(i, 1, Elem::Minute);
        case '5': return hit(i, 1, Elem::Second);
        case 'P':
            if (at(i, "PM")) return hit(i, 2, Elem::PM);
            break;
        case 'p':
            if (at(i, "pm")) return hit(i, 2, Elem::pm);
            break;
        case '-':
            // "-07" is a prefix of all these forms and "-0700" of "-070000", so the longer
            // spelling must be tested before its own prefix. The Z forms below follow the same
            // order.
            if (at(i, "-070000")) return hit(i, 7, Elem::NumSecondsTZ);
            if (at(i, "-07:00:00")) return hit(i, 9, Elem::NumColonSecondsTZ);
            if (at(i, "-0700")) return hit(i, 5, Elem::NumTZ);
            if (at(i, "-07:00")) return hit(i, 6, Elem::NumColonTZ);
            if (at(i, "-07")) return hit(i, 3, Elem::NumShortTZ);
            break;
        case 'Z':
            if (at(i, "Z070000")) return hit(i, 7, Elem::ISO8601SecondsTZ);
            if (at(i, "Z07:00:00")) return hit(i, 9, Elem::ISO8601ColonSecondsTZ);
            if (at(i, "Z0700")) return hit(i, 5, Elem::ISO8601TZ);
            if (at(i, "Z07:00")) return hit(i, 6, Elem::ISO8601ColonTZ);
            if (at(i, "Z07")) return hit(i, 3, Elem::ISO8601ShortTZ);
            break;
        case '.':
        case ',':
            // A run of 0s or of 9s that no other digit follows.
            if (i + 1 < l.size() && (l[i + 1] == '0' || l[i + 1] == '9')) {
                // For ".000" j stops 4 past i, giving Size 4 and Digits 3. For ".005" a digit
                // follows the zeros, so the separator is literal; the scan goes on and finds "05"
                // as the seconds.
                std::size_t j = i + 1;
                while (j < l.size() && l[j] == l[i + 1]) ++j;
                if (!digitAt(l, j))
                    return Chunk{i, j - i, l[i + 1] == '0' ? Elem::FracSecond0 : Elem::FracSecond9, j - i - 1, l[i]};
            }
            break;
        default: break;
        }
    }
    // Begin is the layout's end, so the caller's copy of the text before the element takes in the
    // whole remainder.
    return Chunk{l.size(), 0, Elem::None};
}

// The calendar and clock of one instant in one zone.
struct Civil {
    // The defaults describe the Unix epoch in UTC, a Thursday, hence weekday 4.
    std::int64_t Year = 1970;
    int Month = 1;    // 1..12
    int Day = 1;      // 1..31
    int YearDay = 1;  // 1..366
    int WeekDay = 4;  // 0 = Sunday
    int Hour = 0, Minute = 0, Second = 0;
    long Offset = 0;  // seconds east of UTC
    // Owns nothing: it views either a literal or the C library's zone name. Empty means no name is
    // known.
    std::string_view Zone;
};

// Division rounding toward negative infinity, where the built-in operator rounds toward zero: -1 /
// 86400 gives -1, so an instant just before 1970 lands on the previous day. The divisor must not
// be zero.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
    // Years are counted from March, so January and February belong to the year before. The leap
    // day then comes last and shifts no other month.
    y -= m <= 2;
    const std::int64_t era = floorDiv(y, 400);
    const std::int64_t yoe = y - era * 400;
    // The day within the March-based year, from 0. The fraction yields the days before each month:
    // 0 for March, 31 for April, 61 for May.
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in 400 Gregorian years, and 719468 the number from 0000-03-01
    // to 1970-01-01.
    return era * 146097 + doe - 719468;
}

// UTC, for instants beyond what the C library converts (years past 2^31).
Civil utcCivil(std::int64_t seconds) {
    Civil c;
    const std::int64_t days = floorDiv(seconds, 86400);
    // The remainder, not seconds - days * 86400: that product leaves the
    // range for the earliest instants.
    std::int64_t rest = seconds % 86400;
    // For -1 the day is -1 and the remainder becomes 86399, which is 23:59:59 on 1969-12-31.
    if (rest < 0) rest += 86400;
    c.Hour = static_cast<int>(rest / 3600);
    c.Minute = static_cast<int>(rest / 60 % 60);
    c.Second = static_cast<int>(rest % 60);
    // Day 0 was a Thursday, hence the 4. The floored remainder stays within 0..6 for negative days
    // too: day -1 gives 3, Wednesday.
    c.WeekDay = static_cast<int>(days + 4 - floorDiv(days + 4, 7) * 7);
    // The inverse of daysFromCivil. For day 0, z is 719468, era 4, doe 135080, yoe 369, doy 306
    // and mp 10, which comes out as 1970-01-01.
    const std::int64_t z = days + 719468;
    const std::int64_t era = floorDiv(z, 146097);
    const std::int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing by 365. The last term matters only on the final day
    // of an era, 146096, which would otherwise fall into year 400 instead of 399.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    c.Day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    // mp counts from March as 0, so 10 and 11 are January and February, which belong to the next
    // calendar year; the line below adds it back.
    c.Month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    c.Year = yoe + era * 400 + (c.Month <= 2);
    // Counted afresh from January 1, because doy starts in March.
    c.YearDay = static_cast<int>(days - daysFromCivil(c.Year, 1, 1) + 1);
    c.Zone = "UTC";
    return c;
}

// Breaks the instant down in the process's local zone. When time_t cannot hold the value or
// localtime_r fails, the result is in UTC and tm is not read.
Civil localCivil(std::int64_t seconds, std::tm& tm) {
    const auto t = static_cast<std::time_t>(seconds);
    if (static_cast<std::int64_t>(t) != seconds || localtime_r(&t, &tm) == nullptr) return utcCivil(seconds);
    Civil c;
    // Widened before the addition, since tm_year near the top of int would overflow.
    c.Year = static_cast<std::int64_t>(tm.tm_year) + 1900;
    c.Month = tm.tm_mon + 1;
    c.Day = tm.tm_mday;
    c.YearDay = tm.tm_yday + 1;
    c.WeekDay = tm.tm_wday;
    c.Hour = tm.tm_hour;
    c.Minute = tm.tm_min;
    c.Second = tm.tm_sec;
    c.Offset = tm.tm_gmtoff;
    c.Zone = tm.tm_zone != nullptr ? std::string_view(tm.tm_zone) : std::string_view();
    return c;
}

// The zone `date` writes in when given none (see SetTimeZone): unset means
// the process's local zone.
struct DefaultZone {
    std::shared_mutex lock;
    std::optional<cctz::time_zone> zone;
};

DefaultZone& defaultZone() {
    static DefaultZone d;
    return d;
}

// The form of an IANA zone name: components of letters, digits, '_', '-'
// and '+' joined by '/' ("America/Argentina/Buenos_Aires", "Etc/GMT+3").
// A name from an event must never become a path of its own: cctz reads an
// absolute name ("/dev/zero") or one with ".." as a file.
bool zoneName(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    bool start = true;
    for (const char c : name) {
        if (c == '/') {
            if (start) return false;
            start = true;
            continue;
        }
        const bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '-' || c == '+';
        if (!word) return false;
        start = false;
    }
    return !start;
}

// The IANA zone `name`, or none when the system's zone database does not
// know it. Loaded zones stay cached by cctz.
std::optional<cctz::time_zone> findZone(std::string_view name) {
    cctz::time_zone tz;
    if (!zoneName(name) || !cctz::load_time_zone(std::string(name), &tz)) return std::nullopt;
    return tz;
}

// The instant `seconds` in the zone `tz`.
Civil zonedCivil(std::int64_t seconds, const cctz::time_zone& tz) {
    const auto at = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>(std::chrono::seconds(seconds));
    const cctz::time_zone::absolute_lookup l = tz.lookup(at);
    Civil c;
    c.Year = l.cs.year();
    c.Month = l.cs.month();
    c.Day = l.cs.day();
    const cctz::civil_day day(l.cs);
    c.YearDay = cctz::get_yearday(day);
    c.WeekDay = (static_cast<int>(cctz::get_weekday(day)) + 1) % 7;  // cctz counts from Monday
    c.Hour = l.cs.hour();
    c.Minute = l.cs.minute();
    c.Second = l.cs.second();
    c.Offset = l.offset;
    c.Zone = l.abbr != nullptr ? std::string_view(l.abbr) : std::string_view();
    return c;
}

// Decimal, with a '-' for negative values and zeros up to `width` digits.
void appendInt(std::string& out, std::int64_t x, std::size_t width) {
    std::uint64_t u = static_cast<std::uint64_t>(x);
    if (x < 0) {
        out.push_back('-');
        // Negated as unsigned, because the smallest 64-bit value has no positive counterpart in
        // the signed type.
        u = 0 - u;
    }
    // The largest unsigned 64-bit value has exactly 20 decimal digits.
    char digits[20];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    // The width counts digits and not the sign: -5 at width 4 becomes -0005.
    if (n < width) out.append(width - n, '0');
    while (n > 0) out.push_back(digits[--n]);
}

constexpr std::array<std::string_view, 12> monthNames = {"January", "February", "March",     "April",   "May",      "June",
                                                         "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 7> dayNames = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Writes a zone offset in the shape the element asks for. An offset of -12600 gives 210 minutes
// after the sign, so NumColonTZ writes -03:30 and NumShortTZ just -03.
void appendZone(std::string& out, Elem e, long offset) {
    const bool iso = e == Elem::ISO8601TZ || e == Elem::ISO8601SecondsTZ || e == Elem::ISO8601ShortTZ ||
                     e == Elem::ISO8601ColonTZ || e == Elem::ISO8601ColonSecondsTZ;
    if (iso && offset == 0) {
        out.push_back('Z');
        return;
    }
    long minutes = offset / 60;
    long abs = offset;
    if (minutes < 0) {
        out.push_back('-');
        minutes = -minutes;
        abs = -abs;
    } else {
        out.push_back('+');
    }
    const bool colon = e == Elem::ISO8601ColonTZ || e == Elem::NumColonTZ || e == Elem::ISO8601ColonSecondsTZ ||
                       e == Elem::NumColonSecondsTZ;
    const bool seconds = e == Elem::ISO8601SecondsTZ || e == Elem::NumSecondsTZ || e == Elem::ISO8601ColonSecondsTZ ||
                         e == Elem::NumColonSecondsTZ;
    appendInt(out, minutes / 60, 2);
    if (colon) out.push_back(':');
    if (e != Elem::NumShortTZ && e != Elem::ISO8601ShortTZ) appendInt(out, minutes % 60, 2);
    if (seconds) {
        if (colon) out.push_back(':');
        appendInt(out, abs % 60, 2);
    }
}

void appendElem(std::string& out, const Chunk& k, const Civil& c, const TimeNames* names) {
    const int hour12 = c.Hour % 12 == 0 ? 12 : c.Hour % 12;
    const auto month = static_cast<std::size_t>(c.Month - 1);
    const auto day = static_cast<std::size_t>(c.WeekDay);
    switch (k.Kind) {
    case Elem::None: return;
    case Elem::LongMonth: out += names != nullptr ? names->Months[month] : monthNames[month]; return;
    case Elem::Month: out += names != nullptr ? names->ShortMonths[month] : monthNames[month].substr(0, 3); return;
    case Elem::NumMonth: appendInt(out, c.Month, 0); return;
    case Elem::ZeroMonth: appendInt(out, c.Month, 2); return;
    case Elem::LongWeekDay: out += names != nullptr ? names->Days[day] : dayNames[day]; return;
    case Elem::WeekDay: out += names != nullptr ? names->ShortDays[day] : dayNames[day].substr(0, 3); return;
    case Elem::Day: appendInt(out, c.Day, 0); return;
    case Elem::UnderDay:
        if (c.Day < 10) out.push_back(' ');
        appendInt(out, c.Day, 0);
        return;
    case Elem::ZeroDay: appendInt(out, c.Day, 2); return;
    case Elem::UnderYearDay:
        if (c.YearDay < 100) out.append(c.YearDay < 10 ? 2 : 1, ' ');
        appendInt(out, c.YearDay, 0);
        return;
    case Elem::ZeroYearDay: appendInt(out, c.YearDay, 3); return;
    case Elem::Hour: appendInt(out, c.Hour, 2); return;
    case Elem::Hour12: appendInt(out, hour12, 0); return;
    case Elem::ZeroHour12: appendInt(out, hour12, 2); return;
    case Elem::Minute: appendInt(out, c.Minute, 0); return;
    case Elem::ZeroMinute: appendInt(out, c.Minute, 2); return;
    case Elem::Second: appendInt(out, c.Second, 0); return;
    case Elem::ZeroSecond: appendInt(out, c.Second, 2); return;
    case Elem::LongYear: appendInt(out, c.Year, 4); return;
    case Elem::Year: appendInt(out, (c.Year < 0 ? -c.Year : c.Year) % 100, 2); return;
    case Elem::PM: out += c.Hour >= 12 ? "PM" : "AM"; return;
    case Elem::pm: out += c.Hour >= 12 ? "pm" : "am"; return;
    case Elem::TZ:
        if (!c.Zone.empty()) {
            out += c.Zone;
            return;
        }
        appendZone(out, Elem::NumTZ, c.Offset);
        return;
    case Elem::FracSecond0:
        // Whole seconds: the fraction is all zeros (at most nine digits).
        out.push_back(k.Separator);
        out.append(std::min<std::size_t>(k.Digits, 9), '0');
        return;
    case Elem::FracSecond9: return;  // trailing zeros omitted, so nothing
    default: appendZone(out, k.Kind, c.Offset); return;
    }
}

// Invisible characters and those that change the order or joining of text:
// C0 and C1 controls and DEL, the format characters (Unicode category Cf),
// the line and paragraph separators, and the other default-ignorable code
// points that draw nothing (combining grapheme joiner, Hangul fillers, Khmer
// inherent vowels, reserved ignorables). Variation selectors stay: they only
// pick the glyph of the character before them (emoji presentation).
struct Range {
    // Both ends are included.
    std::uint32_t First, Last;
};
// Must stay sorted and free of overlaps, because IsHiddenRune searches it by halves.
constexpr Range hiddenRanges[] = {
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x115F, 0x1160},   {0x17B4, 0x17B5},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
    {0x2060, 0x206F},   {0x3164, 0x3164},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0000, 0xE00FF}, {0xE01F0, 0xE0FFF},
};

}  // namespace

// True for tab and newline as well, which are C0 controls. The ASCII shortcut has to agree with
// the first two ranges of the table.
bool IsHiddenRune(char32_t r) noexcept {
    if (r < 0x80) return r < 0x20 || r == 0x7F;
    // Finds the first range starting after r, so only the one before it can contain r. For U+200D
    // that is 200B..200F, a hit; U+2010 reaches the same range but lies past its end.
    const auto* it = std::upper_bound(std::begin(hiddenRanges), std::end(hiddenRanges), r,
                                      [](std::uint32_t v, const Range& g) { return v < g.First; });
    return it != std::begin(hiddenRanges) && r <= (it - 1)->Last;
}

bool FormatTime(std::string_view layout, std::int64_t seconds, std::string_view zone, std::string& out,
                const TimeNames* names) {
    std::tm tm{};
    Civil c;
    if (!zone.empty()) {
        const auto tz = findZone(zone);
        if (!tz) return false;
        c = zonedCivil(seconds, *tz);
    } else {
        DefaultZone& d = defaultZone();
        const std::shared_lock hold(d.lock);
        c = d.zone ? zonedCivil(seconds, *d.zone) : localCivil(seconds, tm);
    }
    std::size_t pos = 0;
    while (pos < layout.size()) {
        const Chunk k = nextChunk(layout, pos);
        out.append(layout.substr(pos, k.Begin - pos));
        if (k.Kind == Elem::None) break;
        appendElem(out, k, c, names);
        pos = k.Begin + k.Size;
    }
    return true;
}

std::string DefaultTimeZoneName() {
    DefaultZone& d = defaultZone();
    const std::shared_lock hold(d.lock);
    return d.zone ? d.zone->name() : std::string();
}

// Appends in to out, copying ordinary runs in one piece. The limit applies to the whole of out,
// including what it held on entry, and is a stopping point rather than a cap: the output may end
// somewhat beyond it.
void AppendVisible(std::string_view in, std::string& out, std::size_t limit) {
    std::size_t plain = 0;  // start of the run that is copied as it is
    std::size_t i = 0;
    while (i < in.size()) {
        // Counts the pending run as if already written. Stopping here leaves out longer than
        // limit, so a result within the limit covers the whole input.
        if (out.size() + (i - plain) > limit) {
            out.append(in.substr(plain, i - plain));
            return;
        }
        char32_t r;
        const std::size_t len = base::DecodeRune(in, i, r);
        if (len != 0 && !IsHiddenRune(r)) {
            i += len;
            continue;
        }
        // The pending run must go out before the replacement to keep the text in order.
        out.append(in.substr(plain, i - plain));
        if (len == 0) {
            base::AppendRune(out, base::ReplacementChar);  // one for each byte that starts no valid sequence
            ++i;
        } else {
            // At least four hex digits: U+200E becomes [U+200E], a tab [U+0009], and U+E0001 keeps
            // its five.
            fmt::format_to(std::back_inserter(out), "[U+{:04X}]", static_cast<std::uint32_t>(r));
            i += len;
        }
        plain = i;
    }
    out.append(in.substr(plain));
}

}  // namespace htmltemplate::detail

namespace htmltemplate {

bool SetTimeZone(std::string_view name) {
    std::optional<cctz::time_zone> tz;
    if (!name.empty()) {
        tz = detail::findZone(name);
        if (!tz) return false;
    }
    detail::DefaultZone& d = detail::defaultZone();
    const std::unique_lock hold(d.lock);
    d.zone = tz;
    return true;
}

bool KnownTimeZone(std::string_view name) { return detail::findZone(name).has_value(); }

}  // namespace htmltemplate
