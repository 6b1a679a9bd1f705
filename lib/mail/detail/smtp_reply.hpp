// Internal: SMTP replies: the line-by-line reader of (multi-line) replies
// and the extension list of an EHLO reply. Pure code, no I/O.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace mail::smtp {

/// Longest reply line accepted (without CR LF), and most lines per reply.
inline constexpr std::size_t MaxReplyLine = 4096;
inline constexpr std::size_t MaxReplyLines = 128;

/// One server reply: its code and the text of each line.
struct Reply {
    int Code = 0;
    std::vector<std::string> Lines;

    /// "250 first\nsecond": the code, a blank, the lines joined by LF.
    [[nodiscard]] std::string Text() const;
};

/// Collects the lines of one reply. Feed lines (without CR LF) until a
/// reply or an error comes back.
class ReplyReader {
public:
    /// Nothing while the reply goes on; the reply or a protocol error once
    /// it is complete. The reader is then ready for the next reply.
    [[nodiscard]] std::optional<base::Result<Reply>> Feed(std::string_view line);

private:
    std::optional<Reply> partial;
};

/// The extensions named by an EHLO reply (lines after the first): keyword
/// in upper case to its parameters ("" when none).
using Extensions = std::map<std::string, std::string, std::less<>>;
[[nodiscard]] Extensions ParseExtensions(const Reply& ehlo);

/// The items of the AUTH parameters, split at blanks.
[[nodiscard]] std::vector<std::string> AuthItems(const Extensions& ext);

}  // namespace mail::smtp
