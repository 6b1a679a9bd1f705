// Catalogs read through our JSON decoder, patterns compiled and formatted by
// ICU's MessageFormat in the reader's locale, and the reader's chain of
// catalogs for one mail.
#include "catalog/catalog.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <unicode/fmtable.h>
#include <unicode/locid.h>
#include <unicode/messagepattern.h>
#include <unicode/msgfmt.h>
#include <unicode/parseerr.h>
#include <unicode/unistr.h>

#include "base/file.hpp"
#include "json/json.hpp"

namespace catalog {
namespace {

// Longer tags are no reader's locale (BCP 47 advises 35 characters).
constexpr std::size_t maxTagLength = 64;

// ICU takes lengths as int32_t, so `s` must stay below 2 GiB. Bytes that are not UTF-8 become
// U+FFFD rather than an error.
icu::UnicodeString unicode(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string utf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

icu::Locale localeOf(std::string_view tag) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(icu::StringPiece(tag.data(), static_cast<int32_t>(tag.size())), status);
    // A tag ICU refuses is formatted by the root locale's rules, so a bad tag alone never fails a
    // compile.
    return U_FAILURE(status) ? icu::Locale::getRoot() : locale;
}

std::string refusal(UErrorCode status, const UParseError& where) {
    std::string text = u_errorName(status);
    // A negative offset means no position is known, and the text is then the bare ICU error name.
    if (where.offset >= 0) {
        text += fmt::format(" at offset {}", where.offset);
        const std::string before = utf8(icu::UnicodeString(where.preContext));
        if (!before.empty()) text += fmt::format(" after \"{}\"", before);
    }
    return text;
}

struct Compiled {
    std::unique_ptr<icu::MessageFormat> Format;
    // The arguments the pattern writes as a date or a time.
    std::set<std::string, std::less<>> Instants;
};

// The patterns compiled lately by this thread, by locale and text: a mail
// formats the same few patterns as the one before it. Bounded; a catalog
// that changes only adds entries.
constexpr std::size_t maxCompiled = 512;

std::expected<Compiled, std::string> compile(std::string_view pattern, std::string_view tag);

// The cache is per thread, so it needs no lock. The pointer returned is into it and holds only
// until a later call on the same thread empties it, so use it at once and don't store it. Refusals
// are not kept: a bad pattern is compiled again on each call.
std::expected<const Compiled*, std::string> compiled(std::string_view pattern, std::string_view tag) {
    thread_local std::map<std::string, Compiled, std::less<>> kept;
    std::string key = fmt::format("{}\n{}", tag, pattern);
    if (const auto it = kept.find(key); it != kept.end()) return &it->second;
    auto c = compile(pattern, tag);
    if (!c) return std::unexpected(std::move(c.error()));
    // Emptying comes before the insert, so that the entry returned survives: with 512 kept, the
    // next new pattern drops them all and leaves 1.
    if (kept.size() >= maxCompiled) kept.clear();
    return &kept.emplace(std::move(key), std::move(*c)).first->second;
}

std::expected<Compiled, std::string> compile(std::string_view pattern, std::string_view tag) {
    const icu::UnicodeString text = unicode(pattern);
    UParseError where{};
    UErrorCode status = U_ZERO_ERROR;
    Compiled c;
    c.Format = std::make_unique<icu::MessageFormat>(text, localeOf(tag), where, status);
    if (U_FAILURE(status)) return std::unexpected(refusal(status, where));
    // The pattern is parsed a second time for its flat list of parts, which shows how each
    // argument is written, also inside plural and select branches.
    const icu::MessagePattern parts(text, &where, status);
    if (U_FAILURE(status)) return std::unexpected(refusal(status, where));
    // A simple argument's start is followed by its name and then its type, hence the reach to `i +
    // 2`. For "{at, date, short}" the part at `i + 1` is "at" and the one at `i + 2` is "date", so
    // "at" goes into `Instants`; "{n, number}" adds nothing.
    for (int32_t i = 0; i + 2 < parts.countParts(); ++i) {
        const auto& part = parts.getPart(i);
        if (part.getType() != UMSGPAT_PART_TYPE_ARG_START || part.getArgType() != UMSGPAT_ARG_TYPE_SIMPLE) continue;
        const std::string type = utf8(parts.getSubstring(parts.getPart(i + 2)));
        if (type == "date" || type == "time") c.Instants.insert(utf8(parts.getSubstring(parts.getPart(i + 1))));
    }
    return c;
}

// ASCII ranges are spelled out so that the process's C locale has no say. Neither "/" nor "."
// passes, so a tag accepted here stays a single file name in `PathOf`.
bool tagCharacters(std::string_view s) {
    if (s.empty() || s.size() > maxTagLength) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

bool isFile(const std::string& path) {
    std::error_code ec;
    // With the error code given, a path that can't be examined counts as no file instead of
    // throwing.
    return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

std::optional<std::string> NormalizeTag(std::string_view tag) {
    if (!tagCharacters(tag)) return std::nullopt;
    std::string dashed(tag);
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale = icu::Locale::forLanguageTag(dashed, status);
    if (U_FAILURE(status) || locale.isBogus() || *locale.getLanguage() == '\0') return std::nullopt;
    // Language, script and region only: extensions and variants ("-u-ca-
    // buddhist") would change calendars and digits behind the catalogs.
    std::string canonical = locale.getLanguage();
    // ICU has already set the case of each part, so "zh_hant_tw" is put together as "zh-Hant-TW".
    if (*locale.getScript() != '\0') canonical += fmt::format("-{}", locale.getScript());
    if (*locale.getCountry() != '\0') canonical += fmt::format("-{}", locale.getCountry());
    if (canonical == "und" || !tagCharacters(canonical)) return std::nullopt;
    return canonical;
}

// Without a "-" `find` gives npos and `substr` the whole tag. The result is a view into `tag` and
// must not outlive its text.
std::string_view LanguageOf(std::string_view tag) { return tag.substr(0, tag.find('-')); }

std::string PathOf(std::string_view dir, std::string_view tag) { return fmt::format("{}/{}.json", dir, tag); }

base::Result<Catalog> Catalog::Decode(std::string_view text) {
    Catalog c;
    std::map<std::string, std::string> entries;
    if (auto st = json::Unmarshal(text, entries); !st) return base::Fail(std::move(st.error()));
    // The decoder fills a map with the default ordering, while `entries` has a transparent one for
    // lookups by string_view, so the pairs are moved across.
    c.entries.insert(std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
    return c;
}

base::Result<Catalog> Catalog::Read(const std::string& path) {
    auto text = base::ReadFile(path, MaxFileBytes);
    // The file error is passed on unwrapped, which keeps its kind: `Chain::Lookup` tells a missing
    // catalog by NotFound.
    if (!text) return base::Fail(std::move(text.error()));
    auto c = Decode(*text);
    if (!c) return base::Fail(fmt::format("{}: {}", path, c.error().Text()));
    return c;
}

const std::string* Catalog::Find(std::string_view id) const {
    const auto it = entries.find(id);
    return it == entries.end() ? nullptr : &it->second;
}

base::Status Compile(std::string_view pattern, std::string_view tag) {
    // This goes past the thread's cache, so checking many patterns does not push out those in use.
    if (auto c = compile(pattern, tag); !c) return base::Fail(std::move(c.error()));
    return {};
}

base::Result<std::string> Format(std::string_view pattern, std::string_view tag, std::span<const Argument> args) {
    auto c = compiled(pattern, tag);
    if (!c) return base::Fail(std::move(c.error()));
    std::vector<icu::UnicodeString> names;
    std::vector<icu::Formattable> values;
    names.reserve(args.size());
    values.reserve(args.size());
    for (const Argument& a : args) {
        names.push_back(unicode(a.Name));
        if (const auto* number = std::get_if<std::int64_t>(&a.Value)) {
            // The pattern decides how a number is read. ICU dates count milliseconds, so
            // 1700000000 seconds become 1700000000000.0; elsewhere the same number stays an
            // integer.
            if ((*c)->Instants.contains(a.Name))
                values.emplace_back(static_cast<UDate>(*number) * 1000.0, icu::Formattable::kIsDate);
            else
                values.emplace_back(static_cast<int64_t>(*number));
        } else {
            values.emplace_back(unicode(std::get<std::string_view>(a.Value)));
        }
    }
    icu::UnicodeString out;
    UErrorCode status = U_ZERO_ERROR;
    (*c)->Format->format(names.data(), values.data(), static_cast<int32_t>(values.size()), out, status);
    if (U_FAILURE(status)) return base::Fail(fmt::format("ICU can't format it: {}", u_errorName(status)));
    return utf8(out);
}

Chain::Chain(std::string dir, std::string readerTag, std::string defaultTag) : tag(std::move(readerTag)) {
    const auto add = [&](std::string_view t, std::string_view formatIn) {
        if (t.empty()) return;
        // The first link with a tag wins, together with its format locale. Reader "en-GB" with
        // default "en" gives the links "en-GB" and "en", both formatted as "en-GB".
        for (const Link& l : links)
            if (l.Tag == t) return;
        links.push_back(Link{std::string(t), PathOf(dir, t), std::string(formatIn), std::nullopt, false});
    };
    // The member `tag` is used because `readerTag` has been moved from. Reader "de-AT" with
    // default "en" gives "de-AT", "de" and "en", in lookup order.
    add(tag, tag);
    add(LanguageOf(tag), tag);
    add(defaultTag, defaultTag);
    add(LanguageOf(defaultTag), defaultTag);
}

base::Result<Chain::Found> Chain::Lookup(std::string_view id) {
    for (Link& l : links) {
        if (!l.Read) {
            l.Read = true;
            auto c = Catalog::Read(l.Path);
            if (c) l.Loaded.emplace(std::move(*c));
            else if (!c.error().Is(base::ErrorKind::NotFound)) {
                // Clearing the flag makes the next lookup try the file again and fail again if
                // nothing changed. A missing file keeps the flag set and is not looked for again.
                l.Read = false;
                return base::Fail(std::move(c.error()));
            }
        }
        if (!l.Loaded) continue;
        // `Found` points into this link, so it is valid only while the chain lives.
        if (const std::string* pattern = l.Loaded->Find(id)) return Found{pattern, l.FormatTag, l.Path};
    }
    return Found{};
}

base::Result<std::string> Chain::Text(std::string_view id, std::span<const Argument> args) {
    auto found = Lookup(id);
    if (!found) return base::Fail(std::move(found.error()));
    if (found->Pattern == nullptr) {
        // A linear search keeps the ids in the order they were first missed.
        if (std::find(missing.begin(), missing.end(), id) == missing.end()) missing.emplace_back(id);
        return std::string(id);
    }
    auto text = Format(*found->Pattern, found->Tag, args);
    if (!text) return base::Fail(fmt::format("{}: message \"{}\": {}", found->File, id, text.error().Text()));
    return text;
}

std::string Choose(std::string_view dir, std::string_view reader, std::string_view defaultTag) {
    if (reader.empty() || reader == defaultTag) return std::string(defaultTag);
    // The full tag is returned even when only the language has a catalog: "de-AT" with just
    // "de.json" stays "de-AT", so numbers and dates follow the region.
    if (isFile(PathOf(dir, reader)) || isFile(PathOf(dir, LanguageOf(reader)))) return std::string(reader);
    return std::string(defaultTag);
}

bool MissingLog::Due(std::string_view id, std::string_view tag, std::chrono::steady_clock::time_point now) {
    std::string key = fmt::format("{}\n{}", tag, id);
    if (const auto it = last.find(key); it != last.end()) {
        // A refusal leaves the stored time alone, so the period runs from the last True answer.
        // With one hour, calls at 0, 40 and 60 minutes give true, false, true.
        if (now - it->second < period) return false;
        it->second = now;
        return true;
    }
    if (last.size() >= MaxPairs) {
        auto oldest = std::min_element(last.begin(), last.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
        // The pair dropped is forgotten entirely and is due at once when it next comes up.
        last.erase(oldest);
    }
    last.emplace(std::move(key), now);
    return true;
}

}  // namespace catalog
