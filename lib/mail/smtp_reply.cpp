// SMTP reply lines: "250-text" goes on, "250 text" (or "250") ends the reply.
#include "mail/detail/smtp_reply.hpp"

#include <cctype>
#include <utility>

#include <fmt/format.h>

namespace mail::smtp {
namespace {

// The code of a reply line, or nothing when the line has no valid code.
std::optional<int> codeOf(std::string_view line) {
    if (line.size() < 3) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < 3; ++i) {
        if (line[i] < '0' || line[i] > '9') {
            return std::nullopt;
        }
    }
    // The first digit must be 1 to 5, so "099" and "600" count as having no code although all
    // three characters are digits.
    if (line[0] < '1' || line[0] > '5') {
        return std::nullopt;
    }
    // A fourth character has to be a separator: "250" alone passes, "2500" does not.
    if (line.size() > 3 && line[3] != ' ' && line[3] != '-') {
        return std::nullopt;
    }
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

// Makes a bad line fit to quote in an error: each control byte becomes '?', so the message stays
// on one line, and bytes from 0x80 up pass unchanged.
std::string printable(std::string_view line) {
    constexpr std::size_t shown = 128;
    std::string out;
    for (char c : line.substr(0, shown)) {
        const auto u = static_cast<unsigned char>(c);
        out += (u < 0x20 || u == 0x7f) ? '?' : c;
    }
    if (line.size() > shown) {
        out += "...";
    }
    return out;
}

}  // namespace

std::string Reply::Text() const {
    std::string text = fmt::format("{:03d} ", Code);
    for (std::size_t i = 0; i < Lines.size(); ++i) {
        if (i > 0) {
            text += '\n';
        }
        text += Lines[i];
    }
    return text;
}

// Returns nothing while a reply is still going on, and a result once it is complete or has failed.
// `partial` carries the reply between calls; each outcome leaves it empty, so the next line starts
// a new reply.
std::optional<base::Result<Reply>> ReplyReader::Feed(std::string_view line) {
    if (line.size() > MaxReplyLine) {
        partial.reset();
        return base::Result<Reply>(base::Fail("smtp: reply line too long"));
    }
    const auto code = codeOf(line);
    const bool more = code && line.size() > 3 && line[3] == '-';
    // "250" and "250-" both give empty text; the size check matters because `substr(4)` throws on
    // a line shorter than four characters.
    const std::string_view text = line.size() > 4 ? line.substr(4) : std::string_view{};
    if (!partial) {
        if (!code) {
            return base::Result<Reply>(base::Fail(fmt::format("smtp: malformed reply: \"{}\"", printable(line))));
        }
        Reply reply{*code, {std::string(text)}};
        if (!more) {
            return base::Result<Reply>(std::move(reply));
        }
        partial = std::move(reply);
        return std::nullopt;
    }
    // Checked before appending, so even a line that would end the reply fails once the limit is
    // reached.
    if (partial->Lines.size() >= MaxReplyLines) {
        partial.reset();
        return base::Result<Reply>(base::Fail("smtp: reply has too many lines"));
    }
    // A continuation line without the reply's code is kept whole, as text.
    if (!code || *code != partial->Code) {
        // A different code never ends the reply: within a 250 reply, "354 go" is stored whole and
        // reading goes on.
        partial->Lines.emplace_back(line);
        return std::nullopt;
    }
    partial->Lines.emplace_back(text);
    if (more) {
        return std::nullopt;
    }
    Reply done = std::move(*partial);
    partial.reset();
    return base::Result<Reply>(std::move(done));
}

// Starts at the second line, as the first is the greeting. "size 1000" becomes the key "SIZE" with
// the value "1000"; a repeated key keeps the last value.
Extensions ParseExtensions(const Reply& ehlo) {
    Extensions ext;
    for (std::size_t i = 1; i < ehlo.Lines.size(); ++i) {
        const std::string_view line = ehlo.Lines[i];
        const auto blank = line.find(' ');
        std::string key(line.substr(0, blank));
        for (char& c : key) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        if (key.empty()) {
            continue;
        }
        ext[std::move(key)] = blank == std::string_view::npos ? std::string() : std::string(line.substr(blank + 1));
    }
    return ext;
}

std::vector<std::string> AuthItems(const Extensions& ext) {
    std::vector<std::string> items;
    const auto it = ext.find("AUTH");
    if (it == ext.end()) {
        return items;
    }
    std::string_view rest = it->second;
    while (!rest.empty()) {
        const auto blank = rest.find(' ');
        if (blank != 0) {
            items.emplace_back(rest.substr(0, blank));
        }
        // Must come before `remove_prefix`: `npos + 1` wraps to 0, which would remove nothing and
        // loop forever.
        if (blank == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(blank + 1);
    }
    return items;
}

}  // namespace mail::smtp
