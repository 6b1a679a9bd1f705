// Token requests and answers: the form bodies of both grants, the signed
// assertion of a service account, and the endpoint's JSON answer.
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "base/fields.hpp"
#include "json/json.hpp"
#include "oauth/oauth.hpp"

namespace oauth {
namespace {

// Turns a grant into the form body of a token request and turns the endpoint's reply back into a
// token or an error text. RequestBody picks the form by which alternative the grant holds; for a
// service account it goes through Assertion, which builds JSON claims, encodes them and has
// signRS256 sign the result. ReadReply works on the other direction and needs nothing kept from
// the request. The functions share no state and take the clock and the HTTP status as arguments,
// so the same claims follow from the same grant and time.
constexpr std::string_view jwtBearer = "urn:ietf:params:oauth:grant-type:jwt-bearer";
// RFC 7523 section 3: a short-lived assertion; Google takes at most an hour.
constexpr std::chrono::seconds assertionLifetime{3600};

// Percent-encoding for application/x-www-form-urlencoded values: all but
// the unreserved characters.
std::string formValue(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // The ranges are spelled out rather than left to isalnum, whose answer depends on the
        // locale. Space is not in the set and becomes %20, and a plus sign becomes %2B, so a
        // secret containing one is not read back as a space.
        const bool unreserved = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += c;
        } else {
            // The cast matters where char is signed: byte 0xE9 would otherwise be formatted as a
            // negative number instead of %E9.
            out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        }
    }
    return out;
}

// A JSON string literal for `text` (UTF-8 passes through).
std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // Compared as unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and fall
        // into the control character branch below.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            out += fmt::format("\\u{:04x}", u);
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Base64 with the URL alphabet and no padding, the form a JWT requires for each of its parts. A
// 256-byte signature encodes to 344 characters, of which two are padding, leaving 342.
std::string base64url(std::string_view bytes) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes after them. Without that extra byte the call would write past the
    // characters requested here.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // The returned count leaves out the NUL, so this cuts it off; the padding loop needs '=' to be
    // at the very end.
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return out;
}

// Signs `input` with RSA and SHA-256 and returns the raw signature bytes, not yet encoded. The
// unique_ptr deleters release the OpenSSL objects on each early return.
base::Result<std::string> signRS256(std::string_view pem, std::string_view input) {
    // The BIO reads the caller's memory in place without copying, so `pem` has to stay alive until
    // the key is parsed.
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                         &BIO_free);
    if (!bio) return base::Fail("oauth: out of memory reading the service account's private_key");
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    // The type check is needed because PEM can also hold, for instance, an EC key, which would
    // parse but could not give the RS256 signature that the JWT header announces.
    if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA)
        return base::Fail("oauth: the service account's private_key is no RSA private key in PEM form");
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::size_t length = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(input.data());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, data, input.size()) != 1)
        return base::Fail("oauth: signing the assertion failed");
    // The first EVP_DigestSign call, with a null buffer, only reported the largest size the
    // signature can take. The second call signs and sets `length` to the bytes written, to which
    // the string is then cut.
    std::string signature(length, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, data, input.size()) != 1)
        return base::Fail("oauth: signing the assertion failed");
    signature.resize(length);
    return signature;
}

// The key file's members this client reads; the others are skipped.
struct KeyFile {
    std::string Type;
    std::string ClientEmail;
    std::string PrivateKey;
    static constexpr std::string_view TypeName = "ServiceAccount";
    static constexpr auto Fields() {
        return std::tuple{
            base::Field{"type", "Type", &KeyFile::Type},
            base::Field{"client_email", "ClientEmail", &KeyFile::ClientEmail},
            base::Field{"private_key", "PrivateKey", &KeyFile::PrivateKey},
        };
    }
};

// The members of a token answer (RFC 6749 sections 5.1 and 5.2).
struct Answer {
    std::string AccessToken;
    std::string TokenType;
    // Kept as raw JSON text because both a number and a quoted number are accepted; `seconds`
    // interprets it later.
    json::RawValue ExpiresIn;
    std::string Error;
    std::string ErrorDescription;
    static constexpr std::string_view TypeName = "TokenAnswer";
    static constexpr auto Fields() {
        return std::tuple{
            base::Field{"access_token", "AccessToken", &Answer::AccessToken},
            base::Field{"token_type", "TokenType", &Answer::TokenType},
            base::Field{"expires_in", "ExpiresIn", &Answer::ExpiresIn},
            base::Field{"error", "Error", &Answer::Error},
            base::Field{"error_description", "ErrorDescription", &Answer::ErrorDescription},
        };
    }
};

// "expires_in" as a number of seconds (some endpoints write it as a
// string); nothing when it is missing or no whole number.
std::optional<std::int64_t> seconds(std::string_view raw) {
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
    // Nine digits at most, so the value stays at or below 999999999 and the multiplication below
    // cannot overflow. Both 3600 and "3600" give 3600, while -1 and 3599.5 give nothing because of
    // their sign and point.
    if (raw.empty() || raw.size() > 9) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : raw) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

base::Result<ServiceAccount> ParseServiceAccount(std::string_view text) {
    KeyFile file;
    // A syntax error would quote a character of the key: only its kind is
    // told. Type errors name kinds and keys, never values.
    if (!json::Valid(text)) return base::Fail("oauth: the service account file is not JSON");
    // Members absent from the JSON leave their strings empty, which the checks below turn into
    // errors naming the member.
    if (auto decoded = json::Unmarshal(text, file, json::Options{}); !decoded)
        return base::Fail("oauth: the service account file is no key file: " + decoded.error().Text());
    // A missing type is tolerated; only a different one is refused.
    if (!file.Type.empty() && file.Type != "service_account")
        return base::Fail(fmt::format("oauth: the service account file is of type {}, not service_account",
                                      jsonString(file.Type)));
    if (file.ClientEmail.empty()) return base::Fail("oauth: the service account file has no client_email");
    if (file.PrivateKey.empty()) return base::Fail("oauth: the service account file has no private_key");
    return ServiceAccount{std::move(file.ClientEmail), std::move(file.PrivateKey)};
}

base::Result<std::string> Assertion(const Grant& grant, std::chrono::system_clock::time_point now) {
    const auto* account = std::get_if<ServiceAccount>(&grant.By);
    if (account == nullptr) return base::Fail("oauth: an assertion needs a service account");
    const auto issued = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // The object is left open here so that the optional "sub" can be appended before the closing
    // brace. Issued at 1700000000, the assertion expires at 1700003600.
    std::string claims = fmt::format(R"({{"iss":{},"scope":{},"aud":{},"iat":{},"exp":{})", jsonString(account->ClientEmail),
                                     jsonString(grant.Scope), jsonString(grant.TokenURL), issued,
                                     issued + assertionLifetime.count());
    if (!grant.Subject.empty()) claims += ",\"sub\":" + jsonString(grant.Subject);
    claims += '}';
    // The signature covers exactly this text, header and claims already encoded and joined by a
    // dot. The same string has to go into the result, since any re-encoding would invalidate the
    // signature.
    const std::string input = base64url(R"({"alg":"RS256","typ":"JWT"})") + "." + base64url(claims);
    auto signature = signRS256(account->PrivateKey, input);
    if (!signature) return base::Fail(std::move(signature.error()));
    return input + "." + base64url(*signature);
}

base::Result<std::string> RequestBody(const Grant& grant, std::chrono::system_clock::time_point now) {
    // `now` plays no part in this branch; the client's secret travels in the body itself.
    if (const auto* client = std::get_if<ClientCredentials>(&grant.By)) {
        return fmt::format("grant_type=client_credentials&client_id={}&client_secret={}&scope={}",
                           formValue(client->ClientId), formValue(client->ClientSecret), formValue(grant.Scope));
    }
    auto assertion = Assertion(grant, now);
    if (!assertion) return base::Fail(std::move(assertion.error()));
    // The colons of the grant type become %3A. The assertion passes through unchanged, as its
    // letters, digits, '-', '_' and dots are all unreserved.
    return fmt::format("grant_type={}&assertion={}", formValue(jwtBearer), formValue(*assertion));
}

base::Result<Token> ReadReply(std::string_view url, long status, std::string_view body) {
    Answer answer;
    const bool decoded = json::Unmarshal(body, answer, json::Options{}).has_value();
    // Tested before the decoding result, so that an HTML page sent with status 502 is reported as
    // a refusal with its status rather than as bad JSON. An "error" member counts as a refusal
    // even under status 200.
    if (status != 200 || !answer.Error.empty()) {
        std::string why = decoded && !answer.Error.empty() ? answer.Error : std::string("no OAuth error in the answer");
        if (decoded && !answer.ErrorDescription.empty()) why += ": " + answer.ErrorDescription;
        return base::Fail(fmt::format("oauth: {} refused the token request (HTTP {}): {}", url, status, why));
    }
    if (!decoded) return base::Fail(fmt::format("oauth: {} answered with no JSON object", url));
    if (answer.AccessToken.empty()) return base::Fail(fmt::format("oauth: {} answered without an access_token", url));
    if (!answer.TokenType.empty() && answer.TokenType != "Bearer" && answer.TokenType != "bearer")
        return base::Fail(fmt::format("oauth: {} answered with a token of type {}, not Bearer", url,
                                      jsonString(answer.TokenType)));
    // RFC 6749 section 5.1: recommended, not required; an hour is what
    // both large providers give.
    const auto lifetime = answer.ExpiresIn.Text.empty() ? std::optional<std::int64_t>(3600) : seconds(answer.ExpiresIn.Text);
    if (!lifetime) return base::Fail(fmt::format("oauth: {} answered with an expires_in that is no number of seconds", url));
    return Token{std::move(answer.AccessToken), std::chrono::seconds(*lifetime)};
}

}  // namespace oauth
