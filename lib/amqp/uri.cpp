// AMQP URI decoding (general URI syntax, percent-decoding of the user
// information and the path).
#include "amqp/uri.hpp"

#include "base/quote.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

namespace amqp {
namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked the character with isHex, as whatever is no digit or lower-case
// letter is taken for "A" to "F".
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
// Covers ASCII only and does not depend on the locale, unlike std::isalnum.
bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The URI as it may be shown. A password always ends at an "@", so the
// part from "://" (or the scheme's ":") to the last "@" is the only place
// it can be. When that "@" lies inside the authority, the user information
// is known and only the password becomes "xxxxx"; otherwise (a "/", "?" or
// "#" in the password cut the authority short) all of that part does.
std::string masked(std::string_view uri) {
    auto at = uri.rfind('@');
    if (at == std::string_view::npos) return std::string(uri);
    auto slashes = uri.find("://");
    std::size_t start = 0;
    // The "://" counts only when it stands before the last "@". Otherwise it may be part of the
    // password, and the first colon marks the start instead.
    if (slashes != std::string_view::npos && slashes < at)
        start = slashes + 3;
    else if (auto colon = uri.find(':'); colon != std::string_view::npos && colon < at)
        start = colon + 1;
    std::string out(uri.substr(0, start));
    if (slashes != std::string_view::npos && start == slashes + 3) {
        auto end = uri.find_first_of("/?#", start);
        if (end == std::string_view::npos || at < end) {
            auto colon = uri.substr(start, at - start).find(':');
            // A user name without a colon has no password after it, so the text is returned
            // unchanged.
            if (colon == std::string_view::npos) return std::string(uri);
            out += uri.substr(start, colon + 1);
        }
    }
    out += "xxxxx";
    out += uri.substr(at);
    return out;
}

// Percent-decoding; a '%' must be followed by two hex digits.
std::optional<std::string> unescape(std::string_view s, std::string& err) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        // Both digits must lie within the text, so "ab%4" fails as well as "%zz". The error quotes
        // at most the three characters of the escape.
        if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
            err = fmt::format("invalid URL escape {}", base::Quote(s.substr(i, std::min<std::size_t>(3, s.size() - i))));
            return std::nullopt;
        }
        // "%2F" gives 2 * 16 + 15 = 47, the "/". The result is not decoded again: "%2541" becomes
        // "%41".
        out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
        i += 2;
    }
    return out;
}

// Looks at the text before decoding, which is why "%" is allowed. "@" is allowed too, because the
// authority is split at its last one.
bool validUserinfo(std::string_view s) {
    for (char c : s) {
        if (isAlnum(c)) continue;
        switch (c) {
            case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
            case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
                continue;
            default:
                return false;
        }
    }
    return true;
}

// Expects the port with its leading colon. Nothing at all and a lone ":" are both valid and leave
// the scheme's default port in place.
bool validOptionalPort(std::string_view port) {
    if (port.empty()) return true;
    if (port[0] != ':') return false;
    return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool validHostChar(char c) {
    if (isAlnum(c)) return true;
    switch (c) {
        case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
        case '*': case '+': case ',': case ';': case '=': case ':': case '[': case ']': case '%':
            return true;
        default:
            // Bytes of non-ASCII characters are accepted. The cast is needed because char may be
            // signed, and such bytes would then compare as negative.
            return static_cast<unsigned char>(c) >= 0x80;
    }
}

constexpr std::string_view misplacedAt =
    R"("@" after the host part: write "/", "?", "#" and "@" in the user name, password and virtual host )"
    R"(as %2F, %3F, %23 and %40)";

// The parts of an authority after decoding. hasPassword keeps "u:@h", with an empty password,
// apart from "u@h", which has none and gets the default one.
struct Authority {
    bool hasUser = false;
    std::string user, password;
    bool hasPassword = false;
    std::string host;  // without brackets
    std::string port;  // digits, may be empty
};

// Splits "user:password@host:port". Host and port are checked first, then the user information. On
// failure the result is empty and err holds the message.
std::optional<Authority> parseAuthority(std::string_view authority, std::string& err) {
    Authority a;
    auto at = authority.rfind('@');
    std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
    std::string_view colonPort;
    std::string_view host = hostport;
    // An IPv6 address has colons of its own, so the brackets decide where the host ends:
    // "[::1]:5671" gives the host "::1" and the port part ":5671".
    if (!hostport.empty() && hostport[0] == '[') {
        auto close = hostport.rfind(']');
        if (close == std::string_view::npos) {
            err = "missing ']' in host";
            return std::nullopt;
        }
        colonPort = hostport.substr(close + 1);
        host = hostport.substr(1, close - 1);
    } else if (auto colon = hostport.rfind(':'); colon != std::string_view::npos) {
        colonPort = hostport.substr(colon);
        host = hostport.substr(0, colon);
    }
    if (!validOptionalPort(colonPort)) {
        err = fmt::format("invalid port {} after host", base::Quote(colonPort));
        return std::nullopt;
    }
    for (char c : host) {
        if (!validHostChar(c)) {
            err = fmt::format("invalid character {} in host name", base::Quote(std::string_view(&c, 1)));
            return std::nullopt;
        }
    }
    auto decodedHost = unescape(host, err);
    if (!decodedHost) return std::nullopt;
    a.host = std::move(*decodedHost);
    if (!colonPort.empty()) a.port = std::string(colonPort.substr(1));
    if (at == std::string_view::npos) return a;

    auto userinfo = authority.substr(0, at);
    if (!validUserinfo(userinfo)) {
        err = "net/url: invalid userinfo";
        return std::nullopt;
    }
    a.hasUser = true;
    // An escape error would quote part of the password.
    std::string ignored;
    // The first colon separates the two, so a password may contain more of them: "u:a:b" is user
    // "u" with password "a:b". Splitting before decoding lets a user name hold a colon as %3A.
    auto colon = userinfo.find(':');
    auto user = unescape(userinfo.substr(0, colon), ignored);
    if (!user) {
        err = "net/url: invalid userinfo";
        return std::nullopt;
    }
    a.user = std::move(*user);
    if (colon != std::string_view::npos) {
        auto pass = unescape(userinfo.substr(colon + 1), ignored);
        if (!pass) {
            err = "net/url: invalid userinfo";
            return std::nullopt;
        }
        a.password = std::move(*pass);
        a.hasPassword = true;
    }
    return a;
}

}  // namespace

// Works from the outside in: fragment, scheme, query, authority, path. Only then is the scheme
// checked against the supported ones, so a syntax error is reported ahead of an unsupported
// scheme.
base::Result<URI> ParseURI(std::string_view uri, std::string_view defaultPassword) {
    if (uri.find(' ') != std::string_view::npos) return base::Fail("URI must not contain whitespace");
    // Every message that quotes the URI goes through here and shows the masked form.
    auto parseError = [&](std::string_view why) {
        return base::Fail(fmt::format("parse {}: {}", base::Quote(masked(uri)), why));
    };

    // Only rest is shortened as parsing goes on. The full uri is still needed for the "@" search
    // below.
    std::string_view rest = uri.substr(0, uri.find('#'));
    for (char c : rest) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return parseError("net/url: invalid control character in URL");
    }

    // Scheme.
    std::string scheme;
    // A scheme is a letter followed by letters, digits, "+", "-" or ".", up to a colon. If another
    // character comes first, scheme stays empty and rest is untouched.
    for (std::size_t i = 0; i < rest.size(); ++i) {
        char c = rest[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
            if (i == 0) break;
            continue;
        }
        if (c == ':') {
            if (i == 0) return parseError("missing protocol scheme");
            scheme.assign(rest.substr(0, i));
            rest = rest.substr(i + 1);
        }
        break;
    }
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });

    rest = rest.substr(0, rest.find('?'));

    std::optional<Authority> authority;
    std::string path;
    if (scheme.empty() && !rest.empty() && rest[0] != '/') {
        auto colon = rest.find(':');
        auto slash = rest.find('/');
        if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash))
            return parseError("first path segment in URL cannot contain colon");
    }
    if (!scheme.empty() && (rest.empty() || rest[0] != '/')) {
        // An opaque URI ("amqp:something") has neither host nor path.
    } else {
        if (rest.starts_with("//")) {
            auto a = rest.substr(2);
            auto slash = a.find('/');
            std::string_view p;
            if (slash != std::string_view::npos) {
                p = a.substr(slash);
                a = a.substr(0, slash);
            }
            // Whatever follows the authority holds no "@": one there means a
            // "/", "?" or "#" of the password ended the authority early, and
            // reading on would take part of the password for the host.
            auto authorityEnd = static_cast<std::size_t>(a.data() + a.size() - uri.data());
            if (uri.find('@', authorityEnd) != std::string_view::npos) return parseError(misplacedAt);
            std::string err;
            authority = parseAuthority(a, err);
            if (!authority) return parseError(err);
            rest = p;
        }
        std::string err;
        // The path is decoded after the split, so an escaped "/" can be part of the virtual host's
        // name.
        auto decoded = unescape(rest, err);
        if (!decoded) return parseError(err);
        path = std::move(*decoded);
    }

    URI out;
    if (scheme == "amqp")
        out.Port = 5672;
    else if (scheme == "amqps")
        out.Port = 5671;
    else
        return base::Fail("AMQP scheme must be either 'amqp://' or 'amqps://'");
    out.Scheme = scheme;
    // The default is set first and gives way only to a password in the URI itself.
    out.Password = std::string(defaultPassword);

    if (authority) {
        if (!authority->host.empty()) out.Host = authority->host;
        if (!authority->port.empty()) {
            const std::string& p = authority->port;
            // strtoll reports overflow only through errno, which it never resets on success, so it
            // is cleared first. The text is known to be all digits from validOptionalPort, and a
            // value such as 99999999999 fits a long long but not the int it is stored in.
            errno = 0;
            char* end = nullptr;
            long long v = std::strtoll(p.c_str(), &end, 10);
            if (errno == ERANGE || v > 2147483647LL)
                return base::Fail(fmt::format("strconv.ParseInt: parsing {}: value out of range", base::Quote(p)));
            out.Port = static_cast<int>(v);
        }
        if (authority->hasUser) {
            out.Username = authority->user;
            if (authority->hasPassword) out.Password = authority->password;
        }
    }

    if (!path.empty()) {
        if (path[0] == '/') {
            // One leading "/" separates the virtual host from the authority and is removed: "/v"
            // gives "v", and "/%2F", decoded to "//", gives "/". With neither host nor port, a
            // path that starts with three slashes loses all three. If nothing remains, the default
            // virtual host stays.
            bool hostEmpty = !authority || (authority->host.empty() && authority->port.empty());
            if (hostEmpty && path.starts_with("///")) {
                if (path.size() > 3) out.Vhost = path.substr(3);
            } else if (path.size() > 1) {
                out.Vhost = path.substr(1);
            }
        } else {
            out.Vhost = path;
        }
    }
    return out;
}

std::string MaskedURI(std::string_view uri) { return masked(uri); }

base::Result<std::string> WithPassword(std::string_view uri, std::string_view password) {
    const auto slashes = uri.find("://");
    if (slashes == std::string_view::npos) return base::Fail("the URI has no \"scheme://\" part to hold a password");
    const std::size_t start = slashes + 3;
    // find_first_of gives npos when only the authority follows, and the minimum turns that into
    // the end of the text.
    const std::size_t end = std::min(uri.find_first_of("/?#", start), uri.size());
    const std::string_view authority = uri.substr(start, end - start);
    const auto at = authority.rfind('@');
    std::string_view user = "guest";
    std::string_view hostport = authority;
    if (at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        // A colon is enough to refuse, even when the password after it is empty.
        if (userinfo.find(':') != std::string_view::npos) return base::Fail("the URI holds a password of its own");
        // Copied in its escaped form, as it came from the URI, so it must not be encoded a second
        // time.
        user = userinfo;
        hostport = authority.substr(at + 1);
    }
    std::string out(uri.substr(0, start));
    out += user;
    out += ':';
    for (const char c : password) {
        // Only these characters stay as they are. Everything else is escaped, so that no "@", "/",
        // "?", "#" or "%" of the password can change how the URI is split, and ParseURI decodes it
        // back to the same bytes.
        if (isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            // The cast keeps bytes from 0x80 up from being formatted as negative numbers: 0xE9
            // gives "%E9".
            out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        }
    }
    out += '@';
    out += hostport;
    out += uri.substr(end);
    return out;
}

}  // namespace amqp
