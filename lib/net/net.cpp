// TCP dialling, client TLS and deadline-bound synchronous I/O on Asio and
// OpenSSL. Every asynchronous step runs on the connection's own io_context
// until it completes or its deadline passes; a late step is cancelled and
// reported as "i/o timeout". Each call tells a watched thread's progress its
// deadline (`base::BoundedStep`), so that a watchdog sees a slow but bounded
// step as such.
#include "net/net.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <asio/connect.hpp>
#include <asio/ip/address.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "base/progress.hpp"

namespace net {
namespace {

using asio::ip::tcp;

// Go's wording for a system error: strerror's text with a lower-case first
// letter ("connection refused", "no route to host").
std::string causeText(const std::error_code& ec) {
    // Two timeout codes meet here: `runUntil` sets the generic one, while the kernel's own
    // ETIMEDOUT arrives in Asio's form. Both give the same wording.
    if (ec == std::errc::timed_out || ec == asio::error::timed_out) {
        return "i/o timeout";
    }
    // A TLS peer that drops the connection without a close alert shows up as stream_truncated,
    // which reads the same as a plain end of stream.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
        return "EOF";
    }
    std::string text = ec.message();
    // OpenSSL's short reason string replaces the longer message. If OpenSSL has no string for the
    // code, the message from the error category stays.
    if (ec.category() == asio::error::get_ssl_category()) {
        if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) {
            text = reason;
        }
    }
    // Only system texts are lower-cased; OpenSSL reasons keep their spelling. The cast to unsigned
    // char matters because tolower is undefined for negative char values.
    if (!text.empty() && ec.category() != asio::error::get_ssl_category()) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

std::string endpointText(const tcp::endpoint& ep) {
    return JoinHostPort(ep.address().to_string(), ep.port());
}

// The outcome of one deadline-bound asynchronous step.
struct Outcome {
    std::error_code ec;
    std::size_t bytes = 0;
    bool timedOut = false;
};

// The handler given to Asio, with one overload for steps that only succeed or fail and one for
// steps that also report a byte count. It holds pointers to locals of `runUntil`, so it must have
// run before that function returns.
struct Completion {
    Outcome* out;
    bool* done;
    void operator()(const std::error_code& ec) const {
        out->ec = ec;
        *done = true;
    }
    void operator()(const std::error_code& ec, std::size_t n) const {
        out->ec = ec;
        out->bytes = n;
        *done = true;
    }
};

// Starts one asynchronous operation with `start(Completion)` and runs `io`
// until it completes or `deadline` passes; a late operation is cancelled
// with `cancel()` and its aborted completion awaited. A composed operation
// (a whole write, a TLS handshake) that is between two steps when the
// deadline passes starts its next step after that cancel, so the cancel is
// repeated after every step until the operation has ended.
template <class Start, class Cancel>
Outcome runUntil(asio::io_context& io, Deadline deadline, Start start, Cancel cancel) {
    Outcome out;
    bool done = false;
    // A context that ran out of work in an earlier step stays stopped and would run nothing, so it
    // is restarted before the new operation begins.
    io.restart();
    start(Completion{&out, &done});
    while (!done) {
        const auto now = Clock::now();
        // A deadline that has already passed still gets here with the operation started, so it
        // goes through the same cancel and drain below as one that expires midway.
        if (now >= deadline) {
            break;
        }
        io.run_one_for(deadline - now);
        // The context stops itself when it sees no work left. Without a restart, further calls to
        // run_one_for would return at once and the loop would spin until the deadline.
        if (!done && io.stopped()) {
            io.restart();
        }
    }
    if (!done) {
        cancel();
        io.restart();
        // Returning earlier would leave a queued handler pointing at the dead `out` and `done`.
        // The loop ends when the handler has run, or when run_one returns 0 because nothing is
        // left to run.
        while (!done && io.run_one() > 0) {
            if (!done) {
                cancel();
            }
        }
        // Set after the drain on purpose: it overwrites the aborted code, and also a success that
        // came in during the drain. Past the deadline the result is a timeout whatever the
        // operation reported.
        out.timedOut = true;
        out.ec = std::make_error_code(std::errc::timed_out);
    }
    return out;
}

// The kind of a failed step: its deadline passed, the peer closed the
// stream, or the connection failed otherwise.
base::ErrorKind kindOf(const Outcome& out) {
    // Only a deadline enforced by `runUntil` counts as Timeout. An ETIMEDOUT from the kernel falls
    // through to Io, although its text also reads "i/o timeout".
    if (out.timedOut) {
        return base::ErrorKind::Timeout;
    }
    if (out.ec == asio::error::eof || out.ec == asio::ssl::error::stream_truncated) {
        return base::ErrorKind::Eof;
    }
    return base::ErrorKind::Io;
}

// Name resolution with a deadline: getaddrinfo runs on a detached thread so
// that a stuck resolver never holds the caller past its deadline.
struct Lookup {
    // `mu` guards every field below. The lookup thread fills them once and sets `done` last; the
    // caller reads the results only after seeing `done`.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    std::vector<tcp::endpoint> endpoints;
};

std::string lookupCause(int rc) {
    switch (rc) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
        return "no such host";
    case EAI_SYSTEM:
        return causeText(std::error_code(errno, std::system_category()));
    default: {
        std::string text = gai_strerror(rc);
        if (!text.empty()) {
            text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
        }
        return text;
    }
    }
}

base::Result<std::vector<tcp::endpoint>> resolve(const std::string& host, std::uint16_t port, Deadline deadline) {
    std::error_code ec;
    // A literal address needs no resolver, so it costs neither a thread nor any waiting.
    const auto literal = asio::ip::make_address(host, ec);
    if (!ec) {
        return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
    }
    // c_str() would end the name at the NUL and a different, shorter host would be looked up.
    if (host.find('\0') != std::string::npos) {
        return base::Fail(fmt::format("dial tcp: lookup {}: no such host", host));
    }
    // Owned jointly by the caller and the thread. If the caller gives up at its deadline, the
    // thread still has a valid place to store its late result, and the last owner frees it. For
    // the same reason the lambda captures copies, not references.
    auto state = std::make_shared<Lookup>();
    try {
        std::thread([state, host, port] {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_flags = AI_ADDRCONFIG;
            addrinfo* list = nullptr;
            // An empty host becomes a null node, and with a null service too getaddrinfo answers
            // EAI_NONAME, so it ends as "no such host". No service is passed because the port is
            // filled in below.
            const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), nullptr, &hints, &list);
            std::vector<tcp::endpoint> found;
            if (rc == 0) {
                for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
                    if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) {
                        tcp::endpoint ep;
                        // The endpoint's storage is big enough for either address family; copying
                        // the raw sockaddr also sets the family, which decides how the endpoint is
                        // read. The port comes back as 0 and is set next.
                        std::memcpy(ep.data(), ai->ai_addr, std::min<std::size_t>(ai->ai_addrlen, sizeof(sockaddr_in6)));
                        ep.port(port);
                        // Duplicates would use up a share of the dial time for nothing. The
                        // resolver's order of preference is kept.
                        if (std::find(found.begin(), found.end(), ep) == found.end()) {
                            found.push_back(ep);
                        }
                    }
                }
                freeaddrinfo(list);
            }
            const std::lock_guard lock(state->mu);
            state->rc = rc;
            state->endpoints = std::move(found);
            state->done = true;
            state->cv.notify_all();
        }).detach();
    } catch (const std::exception& e) {
        return base::Fail(fmt::format("dial tcp: lookup {}: {}", host, e.what()));
    }
    std::unique_lock lock(state->mu);
    // The predicate covers spurious wakeups and a lookup that finished before the wait began. On a
    // timeout the thread is left to end by itself.
    if (!state->cv.wait_until(lock, deadline, [&] { return state->done; })) {
        return base::Fail(fmt::format("dial tcp: lookup {}: i/o timeout", host));
    }
    if (state->rc != 0) {
        return base::Fail(fmt::format("dial tcp: lookup {}: {}", host, lookupCause(state->rc)));
    }
    if (state->endpoints.empty()) {
        return base::Fail(fmt::format("dial tcp: lookup {}: no such host", host));
    }
    return std::move(state->endpoints);
}

// Connects `sock` (on `io`) to the first of `endpoints` that accepts, each
// attempt within its share of the time left. The error is the first
// endpoint's, as Go reports it.
base::Result<tcp::endpoint> dialEndpoints(asio::io_context& io, tcp::socket& sock,
                                          const std::vector<tcp::endpoint>& endpoints, Deadline deadline) {
    // Later failures don't replace this one, so the error names the address the resolver
    // preferred.
    std::optional<std::string> firstError;
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        const auto& ep = endpoints[i];
        const auto now = Clock::now();
        if (now >= deadline) {
            // Reached with no error only if the time was used up before the first attempt, for
            // instance by a slow lookup.
            if (!firstError) {
                firstError = DialErrorText(endpointText(ep), "", std::make_error_code(std::errc::timed_out));
            }
            break;
        }
        // The share is worked out again for each address, so time an early refusal didn't use
        // passes on to the rest. With 5 s left and three silent addresses, the attempts get 2 s, 2
        // s and the last 1 s.
        const Deadline attempt = PartialDeadline(now, deadline, endpoints.size() - i);
        std::error_code ec;
        // async_connect opens a closed socket with the protocol of the endpoint it is given.
        // Closing here therefore drops the failed attempt and lets an IPv4 address follow an IPv6
        // one.
        if (sock.is_open()) {
            sock.close(ec);
        }
        const Outcome out = runUntil(
            io, attempt, [&](Completion done) { sock.async_connect(ep, done); },
            [&] {
                std::error_code ignored;
                sock.cancel(ignored);
            });
        if (!out.ec) {
            // Turns off Nagle's delay so that small writes leave at once. A failure is ignored,
            // since the connection works without it.
            sock.set_option(tcp::no_delay(true), ec);
            return ep;
        }
        if (!firstError) {
            firstError = out.timedOut ? DialErrorText(endpointText(ep), "", out.ec)
                                      : DialErrorText(endpointText(ep), "connect", out.ec);
        }
    }
    std::error_code ignored;
    sock.close(ignored);
    return base::Fail(firstError.value_or("dial tcp: no address"));
}

// Connects `sock` (on `io`) to the first address of host:port that accepts.
base::Result<tcp::endpoint> dialOn(asio::io_context& io, tcp::socket& sock, std::string_view host,
                                   std::int64_t port, Deadline deadline) {
    // The port is checked first so that an invalid one never costs a name lookup.
    auto checked = CheckPort(port);
    if (!checked) {
        return base::Fail(std::move(checked.error()));
    }
    auto endpoints = resolve(std::string(host), *checked, deadline);
    if (!endpoints) {
        return base::Fail(std::move(endpoints.error()));
    }
    return dialEndpoints(io, sock, *endpoints, deadline);
}

// Hands a socket connected on a private io_context over to `io`.
tcp::socket handOver(asio::io_context& io, tcp::socket& sock) {
    // The protocol must be read before release(), which takes the descriptor away from `sock`.
    // Both calls, and the new socket's constructor, can throw; the callers turn that into an
    // error.
    const auto protocol = sock.local_endpoint().protocol();
    return tcp::socket(io, protocol, sock.release());
}

const base::Result<std::shared_ptr<asio::ssl::context>>& sharedClientContext() {
    // Built on first use, with initialisation that C++ makes thread-safe, and then shared by all
    // connections, so the system's certificates are loaded once. A failure is kept in the same way
    // and returned to later callers.
    static const base::Result<std::shared_ptr<asio::ssl::context>> context = MakeClientTlsContext();
    return context;
}

std::string x509Text(long result, SSL* ssl) {
    switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return "certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return "certificate is not yet valid";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return "certificate signed by unknown authority";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: {
        // The name reported is the one the client asked for, as `PrepareTlsClient` stored it, not
        // one from the certificate. The host string is borrowed from OpenSSL; the address string
        // is a copy that must be freed here.
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        std::string name;
        if (result == X509_V_ERR_HOSTNAME_MISMATCH) {
            if (const char* h = X509_VERIFY_PARAM_get0_host(param, 0)) {
                name = h;
            }
        } else if (char* ip = X509_VERIFY_PARAM_get1_ip_asc(param)) {
            name = ip;
            OPENSSL_free(ip);
        }
        return name.empty() ? std::string("certificate is not valid for the server name")
                            : fmt::format("certificate is not valid for {}", name);
    }
    default:
        return X509_verify_cert_error_string(result);
    }
}

}  // namespace

std::string JoinHostPort(std::string_view host, std::int64_t port) {
    // A colon can only mean an IPv6 address here, which needs brackets to keep the port apart:
    // "::1" and 443 give "[::1]:443".
    if (host.find(':') != std::string_view::npos) {
        return fmt::format("[{}]:{}", host, port);
    }
    return fmt::format("{}:{}", host, port);
}

base::Result<std::uint16_t> CheckPort(std::int64_t port) {
    // Taken as 64 bits and checked before narrowing; otherwise 65616 would silently become port
    // 80.
    if (port < 0 || port > 65535) {
        return base::Fail(fmt::format("dial tcp: address {}: invalid port", port));
    }
    return static_cast<std::uint16_t>(port);
}

std::string DialErrorText(std::string_view address, std::string_view op, const std::error_code& ec) {
    std::string text = "dial tcp";
    if (!address.empty()) {
        text += ' ';
        text += address;
    }
    text += ": ";
    if (!op.empty()) {
        text += op;
        text += ": ";
    }
    text += causeText(ec);
    return text;
}

base::Result<tcp::socket> DialTcp(asio::io_context& io, std::string_view host, std::int64_t port,
                                  Deadline deadline) {
    const base::BoundedStep step(deadline);
    try {
        // `runUntil` runs and restarts its context, which on the caller's `io` would execute
        // unrelated handlers inside this call. The dial therefore uses a private context, and only
        // the connected socket moves to `io`.
        asio::io_context own(1);
        tcp::socket sock(own);
        if (auto ok = dialOn(own, sock, host, port, deadline); !ok) {
            return base::Fail(std::move(ok.error()));
        }
        return handOver(io, sock);
    } catch (const std::exception& e) {
        return base::Fail(fmt::format("dial tcp {}: {}", JoinHostPort(host, port), e.what()));
    }
}

base::Result<tcp::socket> DialAddresses(asio::io_context& io, const std::vector<tcp::endpoint>& addresses,
                                        Deadline deadline) {
    const base::BoundedStep step(deadline);
    try {
        asio::io_context own(1);
        tcp::socket sock(own);
        if (auto ok = dialEndpoints(own, sock, addresses, deadline); !ok) {
            return base::Fail(std::move(ok.error()));
        }
        return handOver(io, sock);
    } catch (const std::exception& e) {
        return base::Fail(fmt::format("dial tcp: {}", e.what()));
    }
}

Deadline PartialDeadline(Clock::time_point now, Deadline deadline, std::size_t remaining) {
    const auto left = deadline - now;
    // The last address gets everything that is left. A deadline already passed is returned
    // unchanged, which also keeps `remaining` 0 away from the division.
    if (left <= Clock::duration::zero() || remaining <= 1) {
        return deadline;
    }
    auto share = left / static_cast<Clock::rep>(remaining);
    constexpr Clock::duration saneMinimum = std::chrono::seconds(2);
    // Too small a share would fail on addresses that are merely slow, so it is raised to 2 s, or
    // to all the time left if that is less. 12 s over 4 addresses gives 3 s each; 4 s over 4 gives
    // 2 s, not 1 s; 1.5 s over 3 gives the whole 1.5 s.
    if (share < saneMinimum) {
        share = left < saneMinimum ? left : saneMinimum;
    }
    return now + share;
}

base::Result<std::shared_ptr<asio::ssl::context>> MakeClientTlsContext() {
    try {
        auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        SSL_CTX* native = ctx->native_handle();
        if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
            return base::Fail("tls: cannot set the lowest protocol version");
        }
        if (SSL_CTX_set_default_verify_paths(native) != 1) {
            return base::Fail("tls: cannot load the system's trusted certificates");
        }
        // With SSL_VERIFY_PEER a client handshake fails on a certificate that doesn't verify. This
        // checks the chain only; the name to match is set per connection in `PrepareTlsClient`.
        SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
        return ctx;
    } catch (const std::exception& e) {
        return base::Fail(fmt::format("tls: {}", e.what()));
    }
}

// Must run before the handshake, because it sets both the name sent to the server and the name the
// certificate is matched against.
base::Status PrepareTlsClient(SSL* ssl, std::string_view host) {
    std::string name(host);
    if (name.empty() || name.find('\0') != std::string::npos) {
        return base::Fail("tls: invalid server name");
    }
    std::error_code ec;
    asio::ip::make_address(name, ec);
    // Set again on the connection itself, so that verification doesn't depend on how the context
    // behind `ssl` was configured.
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    if (!ec) {
        // An address is matched against the certificate's IP entries. No server name is sent for
        // it, since the TLS extension carries DNS names only.
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) {
            return base::Fail("tls: invalid server address");
        }
        return {};
    }
    // A fully qualified "example.com." is sent and matched as "example.com", because neither the
    // extension nor certificates use the final dot. A lone "." is left as it is.
    if (name.size() > 1 && name.back() == '.') {
        name.pop_back();
    }
    // "*.example.com" still matches, but a wildcard inside a label, such as "w*.example.com", does
    // not.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 || SSL_set1_host(ssl, name.c_str()) != 1) {
        return base::Fail("tls: invalid server name");
    }
    return {};
}

std::string TlsErrorText(const std::error_code& ec, SSL* ssl) {
    if (ssl != nullptr) {
        // Looked at before `ec`, because a rejected certificate reaches `ec` only as a general
        // handshake failure. The verify result says why it was rejected.
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) {
            return "tls: failed to verify certificate: x509: " + x509Text(verify, ssl);
        }
    }
    if (ec == std::errc::timed_out) {
        return "tls: handshake: i/o timeout";
    }
    return "tls: handshake failed: " + causeText(ec);
}

// Synchronous connections run their steps on one io_context per thread:
// every step completes (or is cancelled and completes) before it returns,
// so nothing is left queued between steps or connections, and a connection
// does not pay for creating an event loop of its own.
asio::io_context& threadContext() {
    // Each `Conn::State` keeps a reference to the context of the thread that created it, so a
    // connection must be destroyed before that thread ends and must not be used by two threads at
    // once.
    thread_local asio::io_context io;
    return io;
}

struct Conn::State {
    asio::io_context& io = threadContext();
    tcp::socket socket{io};
    // Member order matters: `tls` refers to `socket` and is declared after it, so it is destroyed
    // first.
    std::shared_ptr<asio::ssl::context> tlsContext;
    std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;
    // Bytes received but not yet returned are those from `start` on; earlier ones already went out
    // as lines. A single read may bring several lines, and the surplus waits here for the next
    // `ReadLine`.
    std::string buffer;
    std::size_t start = 0;
    // Set by any failure and by `Close`, and never cleared. Reads, writes and handshakes then fail
    // at once.
    bool broken = false;
    // Kept from the dial, so that error texts can name the peer even when the socket can no longer
    // tell.
    tcp::endpoint remote;

    // "local->remote" for error texts, asked for only when one is made.
    std::string peers() const {
        std::error_code ec;
        const auto local = socket.local_endpoint(ec);
        return fmt::format("{}->{}", ec ? "?" : endpointText(local), endpointText(remote));
    }

    // Works for plain and TLS steps alike, as the TLS stream does its I/O through this same
    // socket.
    void cancel() {
        std::error_code ignored;
        socket.cancel(ignored);
    }

    std::unexpected<base::Error> fail(std::string_view op, const Outcome& out) {
        const base::ErrorKind kind = kindOf(out);
        if (kind == base::ErrorKind::Eof) {
            return failText(kind, "EOF");
        }
        return failText(kind, fmt::format("{} tcp {}: {}", op, peers(), causeText(out.ec)));
    }

    std::unexpected<base::Error> failText(base::ErrorKind kind, std::string text) {
        // After a failed or cancelled step nobody knows how much was sent or consumed, so carrying
        // on could split a line or a TLS record. The connection is given up instead.
        broken = true;
        return base::Fail(kind, std::move(text));
    }
};

Conn::Conn(std::unique_ptr<State> s) : state(std::move(s)) {}

Conn::~Conn() { Close(); }

base::Result<std::unique_ptr<Conn>> Conn::Dial(std::string_view host, std::int64_t port, Deadline deadline) {
    const base::BoundedStep step(deadline);
    try {
        auto s = std::make_unique<State>();
        auto remote = dialOn(s->io, s->socket, host, port, deadline);
        if (!remote) {
            return base::Fail(std::move(remote.error()));
        }
        s->remote = *remote;
        return std::unique_ptr<Conn>(new Conn(std::move(s)));
    } catch (const std::exception& e) {
        return base::Fail(fmt::format("dial tcp {}: {}", JoinHostPort(host, port), e.what()));
    }
}

bool Conn::IsTLS() const noexcept { return state->tls != nullptr; }

base::Status Conn::StartTLS(std::string_view serverName, Deadline deadline) {
    const base::BoundedStep step(deadline);
    State& s = *state;
    // A second handshake is refused too, and like every other failure here it leaves the
    // connection unusable.
    if (s.broken || s.tls) {
        return s.failText(base::ErrorKind::Io, "tls: connection not usable for a handshake");
    }
    const auto& ctx = sharedClientContext();
    if (!ctx) {
        return s.failText(base::ErrorKind::Io, ctx.error().Text());
    }
    try {
        s.tlsContext = *ctx;
        // The stream wraps the socket by reference, so the socket stays in `State`, where
        // `cancel`, `peers` and `Close` go on using it.
        s.tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(s.socket, *s.tlsContext);
    } catch (const std::exception& e) {
        s.tls.reset();
        return s.failText(base::ErrorKind::Io, fmt::format("tls: {}", e.what()));
    }
    if (auto ok = PrepareTlsClient(s.tls->native_handle(), serverName); !ok) {
        return s.failText(base::ErrorKind::Io, ok.error().Text());
    }
    // Whatever arrived in the clear before the handshake must not be taken
    // as if it came over TLS.
    s.buffer.clear();
    s.start = 0;
    const Outcome out = runUntil(
        s.io, deadline, [&](Completion done) { s.tls->async_handshake(asio::ssl::stream_base::client, done); },
        [&] { s.cancel(); });
    if (out.ec) {
        return s.failText(kindOf(out), TlsErrorText(out.ec, s.tls->native_handle()));
    }
    return {};
}

base::Result<std::string> Conn::ReadLine(std::size_t maxLength, Deadline deadline) {
    const base::BoundedStep step(deadline);
    State& s = *state;
    if (s.broken) {
        return s.failText(base::ErrorKind::Io, "use of closed network connection");
    }
    // Marks where the search for a newline resumes. After each read only the new bytes are
    // searched, so a line that arrives in many pieces isn't scanned again from its beginning.
    std::size_t scanFrom = s.start;
    std::array<char, 4096> chunk{};
    for (;;) {
        const auto pos = s.buffer.find('\n', scanFrom);
        if (pos != std::string::npos) {
            std::size_t end = pos;
            // The bound keeps an empty line from looking at the byte before it, which belongs to
            // the previous line or doesn't exist. "\r\n" and "\n" both give an empty string.
            if (end > s.start && s.buffer[end - 1] == '\r') {
                --end;
            }
            if (end - s.start > maxLength) {
                return s.failText(base::ErrorKind::Io, fmt::format("read tcp {}: line too long", s.peers()));
            }
            std::string line = s.buffer.substr(s.start, end - s.start);
            // With "250 a\r\n250 b\r\n" buffered, the first call returns "250 a" and moves `start`
            // to 7; the second returns "250 b" and, with all bytes used, empties the buffer.
            s.start = pos + 1;
            if (s.start == s.buffer.size()) {
                s.buffer.clear();
                s.start = 0;
            }
            return line;
        }
        // One byte beyond the limit is allowed because it may be the '\r' of a line that just
        // fits. With a limit of 10, 11 bytes without a newline may still become valid; 12 can't.
        // This bounds what a peer can make the connection hold by never ending a line.
        if (s.buffer.size() - s.start > maxLength + 1) {
            return s.failText(base::ErrorKind::Io, fmt::format("read tcp {}: line too long", s.peers()));
        }
        scanFrom = s.buffer.size();
        const Outcome out = runUntil(
            s.io, deadline,
            [&](Completion done) {
                if (s.tls) {
                    s.tls->async_read_some(asio::buffer(chunk), done);
                } else {
                    s.socket.async_read_some(asio::buffer(chunk), done);
                }
            },
            [&] { s.cancel(); });
        if (out.ec) {
            return s.fail("read", out);
        }
        if (s.start > 0 && s.start == s.buffer.size()) {
            s.buffer.clear();
            s.start = 0;
            scanFrom = 0;
        }
        s.buffer.append(chunk.data(), out.bytes);
    }
}

base::Status Conn::Write(std::string_view data, Deadline deadline) {
    const base::BoundedStep step(deadline);
    State& s = *state;
    if (s.broken) {
        return s.failText(base::ErrorKind::Io, "use of closed network connection");
    }
    // async_write goes on until all of `data` is sent. The buffer isn't copied, which is fine
    // because `runUntil` returns only once the operation has ended. After an error or timeout,
    // part of the data may already have gone out.
    const Outcome out = runUntil(
        s.io, deadline,
        [&](Completion done) {
            if (s.tls) {
                asio::async_write(*s.tls, asio::buffer(data.data(), data.size()), done);
            } else {
                asio::async_write(s.socket, asio::buffer(data.data(), data.size()), done);
            }
        },
        [&] { s.cancel(); });
    if (out.ec) {
        return s.fail("write", out);
    }
    return {};
}

void Conn::Close() noexcept {
    if (!state) {
        return;
    }
    // Closing again is harmless, so the destructor can follow an explicit `Close`. No TLS close
    // alert is sent, so nothing here waits for the peer.
    std::error_code ignored;
    state->socket.close(ignored);
    state->broken = true;
}

}  // namespace net
