// Message catalogs: a flat JSON object per locale from message id to an ICU
// MessageFormat pattern ("templates/locales/de.json"), the reader's chain of
// catalogs for one mail (the reader's tag, its language, the default), and
// the formatting of a pattern with named arguments in a locale.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace catalog {

/// Where the catalogs are, relative to the working directory.
inline constexpr std::string_view Directory = "./templates/locales";

/// The largest catalog file read.
inline constexpr std::size_t MaxFileBytes = std::size_t{1} << 20;

/// `tag` as a BCP 47 language tag in its canonical case, with "_" read as
/// "-", of its language, script and region only: "pt_BR" and "pt-br" give
/// "pt-BR", "DE" gives "de", "de-u-ca-buddhist" gives "de"; nothing for a
/// text that is no language tag (or names no language: "und", "").
[[nodiscard]] std::optional<std::string> NormalizeTag(std::string_view tag);

/// The language subtag of a normalised tag: "de" of "de-AT".
[[nodiscard]] std::string_view LanguageOf(std::string_view tag);

/// The catalog file of `tag` in `dir`: "DIR/TAG.json".
[[nodiscard]] std::string PathOf(std::string_view dir, std::string_view tag);

/// One catalog: message ids and their patterns.
class Catalog {
public:
    /// Decodes a catalog's text: one JSON object whose values are all texts.
    /// Errors are the decoder's ("json: cannot unmarshal number into Go
    /// value of type string").
    [[nodiscard]] static base::Result<Catalog> Decode(std::string_view text);
    /// Reads and decodes the file at `path` (a regular file of at most
    /// `MaxFileBytes`): "open PATH: no such file or directory" (of kind
    /// NotFound) when there is none; a decoding error as "PATH: ERROR".
    [[nodiscard]] static base::Result<Catalog> Read(const std::string& path);

    /// The pattern of `id`, or null.
    [[nodiscard]] const std::string* Find(std::string_view id) const;
    [[nodiscard]] const std::map<std::string, std::string, std::less<>>& Entries() const { return entries; }

private:
    std::map<std::string, std::string, std::less<>> entries;
};

/// A named argument of a pattern: a number, a text, or an instant (Unix
/// seconds) where the pattern formats the argument as a date or time.
struct Argument {
    std::string_view Name;
    std::variant<std::int64_t, std::string_view> Value;
};

/// Compiles `pattern` as ICU does in the locale `tag`: the reason it is
/// refused ("U_UNMATCHED_BRACES at offset 12 near \"{count, plural\"").
[[nodiscard]] base::Status Compile(std::string_view pattern, std::string_view tag);

/// `pattern` formatted with `args` in the locale `tag` by ICU's
/// MessageFormat: plural and select by the locale's rules, numbers in its
/// digits, an integer argument the pattern writes as `date` or `time` taken
/// as Unix seconds (shown in the process's zone). Errors as `Compile`'s, or
/// ICU's reason formatting failed.
[[nodiscard]] base::Result<std::string> Format(std::string_view pattern, std::string_view tag,
                                               std::span<const Argument> args);

/// The catalogs one mail's reader reads, each file read at most once and
/// only when an id is looked up: the reader's tag, its language, then the
/// default locale (each once).
class Chain {
public:
    Chain(std::string dir, std::string tag, std::string defaultTag);

    /// The locale the reader's mail is written in.
    [[nodiscard]] const std::string& Tag() const { return tag; }

    /// What a lookup found: the pattern and the locale to format it in
    /// (the reader's for the reader's catalogs, the default's for the
    /// default one); no pattern when no catalog of the chain has the id.
    struct Found {
        const std::string* Pattern = nullptr;
        std::string_view Tag;
        std::string_view File;
    };

    /// Looks `id` up along the chain. A catalog that exists but cannot be
    /// read or decoded fails the lookup ("PATH: ERROR"); a missing one is
    /// skipped.
    [[nodiscard]] base::Result<Found> Lookup(std::string_view id);

    /// The text of `id` with `args`, formatted in the locale of the catalog
    /// that has it; the id itself when none has it (`Missing` then lists
    /// it). A pattern that does not compile or format fails with
    /// "FILE: message \"ID\": REASON".
    [[nodiscard]] base::Result<std::string> Text(std::string_view id, std::span<const Argument> args);

    /// The ids `Text` found in no catalog, each once, in order.
    [[nodiscard]] const std::vector<std::string>& Missing() const { return missing; }

private:
    struct Link {
        std::string Tag;   // the catalog's locale
        std::string Path;
        std::string FormatTag;  // the locale its patterns are formatted in
        std::optional<Catalog> Loaded;
        bool Read = false;
    };
    std::string tag;
    std::vector<Link> links;
    std::vector<std::string> missing;
};

/// The locale of a reader whose tag is `reader` (normalised already, or
/// empty): the reader's tag when `dir` holds a catalog of it or of its
/// language, else `defaultTag`.
[[nodiscard]] std::string Choose(std::string_view dir, std::string_view reader, std::string_view defaultTag);

/// Whether a missing id is worth a log line: at most once per id and
/// locale in `every` (an hour), for a bounded number of pairs.
class MissingLog {
public:
    explicit MissingLog(std::chrono::seconds every = std::chrono::hours(1)) : period(every) {}
    /// True when the pair (`id`, `tag`) was not logged within the period
    /// before `now`; it counts as logged at `now` then.
    [[nodiscard]] bool Due(std::string_view id, std::string_view tag, std::chrono::steady_clock::time_point now);

    /// The most pairs remembered; past it the oldest logging is forgotten.
    static constexpr std::size_t MaxPairs = 4096;

private:
    std::chrono::seconds period;
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> last;
};

}  // namespace catalog
