// The token request over HTTPS through libcurl: HTTPS only, no redirects,
// TLS 1.2 at least with the peer's certificate and host name verified, the
// same trust roots as the service's own TLS (OpenSSL's defaults, which
// SSL_CERT_FILE and SSL_CERT_DIR move), a time limit and a bounded answer.
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include <curl/curl.h>
#include <fmt/format.h>

#include "oauth/oauth.hpp"

namespace oauth {
namespace {

// Sends the token request built by RequestBody in one blocking libcurl transfer and passes the
// status and body to ReadReply. While curl_easy_perform runs, libcurl calls `collect` for each
// piece of the answer, and `collect` gathers them in a Sink on Fetch's stack, which also records
// whether the size limit was hit. Apart from the one-time global initialisation, a call shares no
// state of its own with others, since each makes its own handle.
struct Sink {
    std::string Body;
    std::size_t Max = 0;
    bool TooLong = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    // Checked before appending, so Body never grows beyond Max. With Max 65536 and 65000 bytes
    // held, a piece of 536 still fits and one of 537 ends the transfer.
    if (sink->Body.size() + n > sink->Max) {
        sink->TooLong = true;
        return 0;  // curl ends the transfer
    }
    sink->Body.append(data, n);
    return n;
}

}  // namespace

base::Result<Token> Fetch(const Grant& grant, const Limits& limits) {
    // libcurl's global set-up has to come before any handle is made, and the once_flag keeps
    // concurrent first calls from running it twice.
    static std::once_flag initialized;
    std::call_once(initialized, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    const std::string& url = grant.TokenURL;
    if (!url.starts_with("https://")) return base::Fail(fmt::format("oauth: token URL {} is not https://", url));
    auto body = RequestBody(grant, std::chrono::system_clock::now());
    if (!body) return base::Fail(std::move(body.error()));

    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return base::Fail("oauth: could not start an HTTPS request");
    CURL* h = curl.get();
    Sink sink{.Body = {}, .Max = limits.MaxReply};
    // Zeroed so that an empty buffer after a failure means libcurl left no detail, in which case
    // the general text for the code is used.
    char error[CURL_ERROR_SIZE] = {};
    const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
        curl_slist_append(curl_slist_append(nullptr, "Accept: application/json"),
                          "Content-Type: application/x-www-form-urlencoded"),
        &curl_slist_free_all);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    // A redirect therefore arrives as a plain 3xx status, which ReadReply reports as a refusal,
    // and the credentials are not sent on to another address.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl has trust roots of its own choosing; these variables move
    // OpenSSL's, which the rest of the service uses.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0')
        curl_easy_setopt(h, CURLOPT_CAINFO, file);
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0')
        curl_easy_setopt(h, CURLOPT_CAPATH, dir);
    // Covers the whole transfer, connecting included. libcurl reads 0 as no limit here.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.Timeout.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.Timeout.count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // Makes the request a POST. libcurl keeps only the pointer, so `body` must stay unchanged
    // until the transfer is over.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "login-alert");

    const CURLcode done = curl_easy_perform(h);
    // Looked at before the result code, because the abort by `collect` surfaces there as a mere
    // write error.
    if (sink.TooLong)
        return base::Fail(fmt::format("oauth: token request to {}: the answer is longer than {} bytes", url, limits.MaxReply));
    if (done != CURLE_OK) {
        const std::string why = *error != '\0' ? std::string(error) : std::string(curl_easy_strerror(done));
        const auto kind = done == CURLE_OPERATION_TIMEDOUT ? base::ErrorKind::Timeout : base::ErrorKind::Io;
        return base::Fail(kind, fmt::format("oauth: token request to {} failed: {}", url, why));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return ReadReply(url, status, sink.Body);
}

}  // namespace oauth
