// AMQP intake benchmark, our client's side:
//   amqp_intake_bench publish URL QUEUE N   fill QUEUE with N login events
//   amqp_intake_bench consume URL QUEUE N   take N with prefetch 1, no-op
//                                           handler, ack each; print rate
// The "run" script beside it compares the same consume with pika and amqplib.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "amqp/client.hpp"

namespace {

constexpr std::string_view event =
    R"({"id":"6f1c9a52-8d1e-4c5e-9a1b-2f3e4d5c6b7a","login":{"id":"0b9f8e7d-6c5b-4a39-8271-605f4e3d2c1b",)"
    R"("ip":"203.0.113.7","created_at":"2026-12-15T19:00:00Z","user_agent":"Mozilla/5.0",)"
    R"("user":{"id":42,"email":"user@example.com","name":"User"},"domain":{"id":7,"name":"example.com"}}})";

int fail(const base::Error& e) {
    std::fprintf(stderr, "amqp_intake_bench: %s\n", e.Text().c_str());
    return 1;
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s publish|consume URL QUEUE N\n", argv[0]);
        return 2;
    }
    std::string mode = argv[1], url = argv[2], queue = argv[3];
    long n = std::atol(argv[4]);

    auto conn = amqp::Dial(url);
    if (!conn) return fail(conn.error());
    auto ch = (*conn)->Channel();
    if (!ch) return fail(ch.error());
    if (auto q = (*ch)->QueueDeclare(queue, {}, {}); !q) return fail(q.error());

    if (mode == "publish") {
        amqp::Properties props;
        props.ContentType = "application/json";
        for (long i = 0; i < n; ++i) {
            if (auto st = (*ch)->Publish("", queue, props, event); !st) return fail(st.error());
        }
        // close-ok comes after the broker has taken every publish before it.
        if (auto st = (*ch)->Close(); !st) return fail(st.error());
        (void)(*conn)->Close();
        return 0;
    }

    if (auto st = (*ch)->Qos({.PrefetchCount = 1}); !st) return fail(st.error());
    auto stream = (*ch)->Consume(queue, "", {}, {});
    if (!stream) return fail(stream.error());
    auto started = std::chrono::steady_clock::now();
    double cpuStart = cpuSeconds();
    std::size_t bytes = 0;
    for (long i = 0; i < n; ++i) {
        auto d = (*stream)->Next();
        if (!d) {
            std::fprintf(stderr, "amqp_intake_bench: stream ended after %ld messages\n", i);
            return 1;
        }
        bytes += d->Body.size();  // the no-op handler
        if (auto st = d->Acknowledger->Ack(d->DeliveryTag, false); !st) return fail(st.error());
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    double cpu = cpuSeconds() - cpuStart;
    (void)(*ch)->Close();
    (void)(*conn)->Close();
    std::printf("login-alert amqp  %ld msgs  %.2f s  %.0f msgs/s  %.3f CPU s per 1000 msgs\n", n, seconds,
                static_cast<double>(n) / seconds, cpu * 1000.0 / static_cast<double>(n));
    return bytes > 0 ? 0 : 1;
}
