// The /metrics endpoint on cpp-httplib. The library parses requests, routes
// them and writes responses; the bounds are ours: a task queue that makes
// the accepting thread wait while every worker is busy and the queue is
// full (further connections then wait in the kernel's backlog, not in the
// process), and a connection loop over a stream of our own whose every read
// and write has a deadline and whose requests have a byte budget.
#include "metrics/server.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <httplib.h>

namespace metrics {
namespace {

using Clock = std::chrono::steady_clock;

// The address family's text of an errno value, starting in lower case as
// the rest of the service's network errors do.
std::string errnoText(int e) {
    std::string text = std::generic_category().message(e);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

void nameThread(const char* name) { (void)pthread_setname_np(pthread_self(), name); }

// Why binding `at` failed, found by trying it once more: the library only
// says that it failed.
std::string bindFailure(const ListenAddress& at) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* list = nullptr;
    const std::string port = std::to_string(at.Port);
    if (const int rc = getaddrinfo(at.Host.c_str(), port.c_str(), &hints, &list); rc != 0) {
        std::string cause = rc == EAI_NONAME ? std::string("no such host") : std::string(gai_strerror(rc));
        if (rc == EAI_SYSTEM) cause = errnoText(errno);
        if (!cause.empty()) cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
        return fmt::format("listen tcp: lookup {}: {}", at.Host, cause);
    }
    std::string first;
    for (const addrinfo* ai = list; ai != nullptr && first.empty(); ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        std::string_view op = "socket";
        int err = errno;
        if (fd >= 0) {
            const int yes = 1;
            (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            op = "bind";
            if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0) op = ::listen(fd, 5) == 0 ? std::string_view() : "listen";
            err = errno;
            ::close(fd);
        }
        if (!op.empty()) first = fmt::format("listen tcp {}: {}: {}", at.Text(), op, errnoText(err));
    }
    freeaddrinfo(list);
    return first.empty() ? fmt::format("listen tcp {}: cannot listen", at.Text()) : first;
}

// The workers. `enqueue` is called by the accepting thread and waits while
// `waiting` connections are queued already.
class BoundedQueue final : public httplib::TaskQueue {
public:
    BoundedQueue(int workers, int waiting) : room(static_cast<std::size_t>(std::max(waiting, 1))) {
        try {
            for (int i = 0; i < std::max(workers, 1); ++i) threads.emplace_back([this] { work(); });
        } catch (...) {
            shutdown();
            throw;
        }
    }

    void enqueue(std::function<void()> fn) override {
        std::unique_lock lock(mutex);
        roomFree.wait(lock, [&] { return jobs.size() < room; });
        jobs.push_back(std::move(fn));
        jobReady.notify_one();
    }

    void shutdown() override {
        {
            std::lock_guard lock(mutex);
            closing = true;
        }
        jobReady.notify_all();
        for (auto& t : threads) t.join();
        threads.clear();
    }

private:
    void work() {
        nameThread("metrics-worker");
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock lock(mutex);
                jobReady.wait(lock, [&] { return !jobs.empty() || closing; });
                if (jobs.empty()) return;
                fn = std::move(jobs.front());
                jobs.pop_front();
            }
            roomFree.notify_one();
            fn();
        }
    }

    const std::size_t room;
    std::mutex mutex;
    std::condition_variable jobReady;
    std::condition_variable roomFree;
    std::deque<std::function<void()>> jobs;
    bool closing = false;
    std::vector<std::thread> threads;
};

// Waits until `fd` is ready for `events` or `deadline` passed.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return false;
    }
}

void addressOf(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                        : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    if (rc != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        port = ntohs(in->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        port = ntohs(in6->sin6_port);
    }
    ip = text;
}

// One connection as the library reads and writes it: a non-blocking
// socket, every read before the request's deadline and within its byte
// budget, every write before its own deadline; the connection's end bounds
// both.
class BoundedStream final : public httplib::Stream {
public:
    BoundedStream(int socket, Clock::time_point connectionEnd, const ServerLimits& streamLimits)
        : fd(socket), end(connectionEnd), limits(streamLimits) {}

    // Waits until `until` for the first byte of the next request.
    bool AwaitRequest(Clock::time_point until) const { return begin < filled || waitFor(fd, POLLIN, until); }

    // The next request must arrive by `deadline`, in at most the budget.
    void BeginRequest(Clock::time_point deadline) {
        readDeadline = std::min(deadline, end);
        budget = limits.RequestBytes;
    }

    bool is_readable() const override { return begin < filled || waitFor(fd, POLLIN, readDeadline); }
    bool is_writable() const override { return waitFor(fd, POLLOUT, writeDeadline()); }

    ssize_t read(char* ptr, size_t size) override {
        if (size == 0) return 0;
        if (begin == filled && !fill()) return -1;
        const std::size_t n = std::min(size, filled - begin);
        std::memcpy(ptr, buffer + begin, n);
        begin += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        const auto deadline = writeDeadline();
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::send(fd, ptr + done, size - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
            if (!waitFor(fd, POLLOUT, deadline)) return -1;
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { addressOf(fd, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { addressOf(fd, false, ip, port); }
    socket_t socket() const override { return fd; }

private:
    Clock::time_point writeDeadline() const { return std::min(end, Clock::now() + limits.WriteTime); }

    bool fill() {
        begin = filled = 0;
        if (budget == 0) return false;  // the request is larger than allowed
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, budget), 0);
            if (n > 0) {
                filled = static_cast<std::size_t>(n);
                budget -= filled;
                return true;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
            if (!waitFor(fd, POLLIN, readDeadline)) return false;
        }
    }

    const int fd;
    const Clock::time_point end;
    const ServerLimits& limits;
    Clock::time_point readDeadline = end;
    std::size_t budget = 0;
    char buffer[4096];
    std::size_t begin = 0;
    std::size_t filled = 0;
};

// The library's server with our connection loop in place of its own.
class Endpoint final : public httplib::Server {
public:
    explicit Endpoint(const ServerLimits& l) : limits(l) {}

    // Closes the listening socket: a running accept loop ends, and a bound
    // socket that never served is released.
    void CloseListener() {
        const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
        if (sock != INVALID_SOCKET) {
            ::shutdown(sock, SHUT_RDWR);
            ::close(sock);
        }
    }

    // From now on connections are closed at once; open ones are cut.
    void CloseConnections() {
        std::lock_guard lock(mutex);
        stopping = true;
        for (const int fd : open) ::shutdown(fd, SHUT_RDWR);
    }

private:
    bool process_and_close_socket(socket_t sock) override {
        if (track(sock)) serve(sock);
        untrack(sock);
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return true;
    }

    void serve(int sock) {
        const int flags = ::fcntl(sock, F_GETFL);
        if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) return;
        const auto start = Clock::now();
        const auto end = start + limits.ConnectionTime;
        BoundedStream stream(sock, end, limits);
        auto firstByte = std::min(end, start + limits.RequestTime);
        for (int n = 0; n < limits.RequestsPerConnection; ++n) {
            if (!stream.AwaitRequest(firstByte)) return;
            stream.BeginRequest(Clock::now() + limits.RequestTime);
            bool closed = false;
            const bool last = n + 1 == limits.RequestsPerConnection;
            if (!process_request(stream, last, closed, nullptr) || closed) return;
            firstByte = std::min(end, Clock::now() + limits.IdleTime);
        }
    }

    bool track(int fd) {
        std::lock_guard lock(mutex);
        if (stopping) return false;
        open.insert(fd);
        return true;
    }

    void untrack(int fd) {
        std::lock_guard lock(mutex);
        open.erase(fd);
    }

    const ServerLimits limits;
    std::mutex mutex;
    std::set<int> open;
    bool stopping = false;
};

}  // namespace

std::string ListenAddress::Text() const {
    if (Host.find(':') != std::string::npos) return fmt::format("[{}]:{}", Host, Port);
    return fmt::format("{}:{}", Host, Port);
}

base::Result<ListenAddress> ParseListenAddress(std::string_view text) {
    if (text.empty()) return base::Fail("missing address (write HOST:PORT, e.g. 127.0.0.1:9464)");
    std::string_view host;
    std::string_view port;
    if (text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return base::Fail("missing ']' in address");
        host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (rest.empty()) return base::Fail("missing port in address");
        if (rest.front() != ':') return base::Fail("unexpected text after ']' in address");
        port = rest.substr(1);
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return base::Fail("missing port in address");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    for (const char c : host) {
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '[' || c == ']' || c == '/')
            return base::Fail("invalid host in address");
    }
    if (text.front() != '[' && host.find(':') != std::string_view::npos)
        return base::Fail("too many colons in address (write an IPv6 address in brackets: [::1]:9464)");
    if (host.empty())
        return base::Fail(
            "missing host in address (write 127.0.0.1:PORT for this machine alone, 0.0.0.0:PORT for every interface)");
    unsigned value = 0;
    const auto [at, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || port.size() > 5 || ec != std::errc() || at != port.data() + port.size() || value > 65535)
        return base::Fail(fmt::format("invalid port \"{}\" in address", port));
    return ListenAddress{std::string(host), static_cast<std::uint16_t>(value)};
}

class Server::Impl {
public:
    Impl(ListenAddress address, const Registry& r, ServerLimits l) : at(std::move(address)), limits(l), http(limits) {
        http.set_socket_options([](socket_t sock) {
            // Not SO_REUSEPORT, the library's default: a second process must
            // fail to bind a port that is in use, not share it.
            const int yes = 1;
            (void)::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        http.set_payload_max_length(limits.RequestBytes);
        http.Get("/metrics", [&r](const httplib::Request&, httplib::Response& res) {
            res.set_content(r.Expose(), std::string(ContentType));
        });
        const int workers = limits.Workers;
        const int waiting = limits.Waiting;
        http.new_task_queue = [workers, waiting] { return new BoundedQueue(workers, waiting); };
    }

    bool bind() {
        if (at.Port == 0 && port == 0) {
            port = http.bind_to_any_port(at.Host);
            if (port < 0) port = 0;
            return port > 0;
        }
        return http.bind_to_port(at.Host, port != 0 ? port : at.Port);
    }

    // The address as bound: the chosen port when `at` asked for any.
    ListenAddress bound() const { return ListenAddress{at.Host, static_cast<std::uint16_t>(port)}; }

    void serve(const Note& note) {
        nameThread("metrics-http");
        for (;;) {
            try {
                (void)http.listen_after_bind();
            } catch (const std::exception&) {
                // A worker could not be started: treated as an end of serving.
                http.CloseListener();
            }
            std::unique_lock lock(mutex);
            if (stopping) return;
            if (note) note(fmt::format("metrics: serving on {} ended; binding it again", bound().Text()));
            for (;;) {
                if (wake.wait_for(lock, limits.RebindInterval, [&] { return stopping; })) return;
                if (bind()) break;
            }
            if (note) note(fmt::format("metrics: serving on {} again", bound().Text()));
        }
    }

    const ListenAddress at;
    const ServerLimits limits;
    Endpoint http;
    int port = 0;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;
};

Server::Server(std::unique_ptr<Impl> i) : impl(std::move(i)) {}

Server::~Server() { Stop(); }

base::Result<std::unique_ptr<Server>> Server::Bind(const ListenAddress& at, const Registry& registry,
                                                   ServerLimits limits) {
    // The library's constructor ignores SIGPIPE for the whole process; the
    // disposition is put back, as our writes never raise it.
    struct sigaction before {};
    (void)::sigaction(SIGPIPE, nullptr, &before);
    std::unique_ptr<Impl> impl;
    try {
        impl = std::make_unique<Impl>(at, registry, limits);
    } catch (const std::exception& e) {
        (void)::sigaction(SIGPIPE, &before, nullptr);
        return base::Fail(fmt::format("listen tcp {}: {}", at.Text(), e.what()));
    }
    (void)::sigaction(SIGPIPE, &before, nullptr);
    if (!impl->bind()) return base::Fail(bindFailure(at));
    if (impl->port == 0) impl->port = at.Port;
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

int Server::Port() const { return impl->port; }

base::Status Server::Start(Note note) {
    try {
        Impl* self = impl.get();
        impl->thread = std::thread([self, note = std::move(note)] { self->serve(note); });
    } catch (const std::exception& e) {
        return base::Fail(fmt::format("metrics: {}", e.what()));
    }
    return {};
}

void Server::Stop() {
    if (!impl) return;
    {
        std::lock_guard lock(impl->mutex);
        impl->stopping = true;
    }
    impl->wake.notify_all();
    impl->http.CloseConnections();
    impl->http.CloseListener();
    if (impl->thread.joinable()) impl->thread.join();
}

}  // namespace metrics
