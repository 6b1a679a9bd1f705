// The composer's cost per alert: setting the fields as the sender does and
// writing the whole mail, for an ordinary ASCII alert and for one with a
// German subject, names that are encoded-words and a text part.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "mail/address.hpp"
#include "mail/message.hpp"

namespace {

// Appends whole copies of line until size is reached, so the result can overshoot: the 55-byte
// table row asked for 6000 bytes gives 110 copies, 6050 bytes. The line must not be empty, or the
// loop would never end.
std::string body(std::string_view line, std::size_t size) {
    std::string out;
    while (out.size() < size) out += line;
    return out;
}

// Keeps the text beside its parsed form. The parse result is dereferenced unchecked, so text must
// be a valid address.
mail::Mailbox mailbox(const std::string& text) { return mail::Mailbox{text, *mail::ParseAddress(text)}; }

void compose(benchmark::State& state, bool german) {
    const auto from = mailbox(german ? "Fjordbyte Sec. Dept. <security@fjordbyte.example>" : "alerts@example.com");
    const auto to = mailbox(german ? "J\xc3\xbcrgen M\xc3\xbcller <juergen@example.com>" : "jane.doe@example.com");
    const std::vector<mail::Mailbox> cc = {
        mailbox("\"audit@example.com\" <audit@example.com>"),
        mailbox(german ? "=?UTF-8?q?Pr=C3=BCfstelle?= <ops@example.com>" : "\"ops@example.com\" <ops@example.com>")};
    // The literal is split after \x9c because a hex escape takes every hex digit that follows, and
    // the b of "berlingen" is one.
    const std::string subject = german ? "Anmeldung f\xc3\xbcr J\xc3\xbcrgen M\xc3\xbcller aus \xc3\x9c"
                                         "berlingen: neue Anmeldung mit Firefox auf Linux"
                                       : "Corvana Security Alert";
    const std::string html = body("<tr><td>When</td><td>16 December 2026, 10:04</td></tr>\n", 6000);
    const std::string text = body("When: 16 December 2026, 10:04 \xc3\xbc\n", 800);
    // Declared outside the loop so that clear() keeps the capacity and later iterations don't pay
    // for growing the buffer.
    std::string out;
    for (auto _ : state) {
        mail::Message m;
        m.SetMessageID("<0123456789abcdef0123456789abcdef@example.com>");
        m.SetAddresses("From", {from});
        m.SetAddresses("To", {to});
        m.SetHeader("Subject", {subject});
        m.SetAddresses("Cc", cc);
        m.SetBody("text/html", html);
        if (german) m.SetText(text);
        out.clear();
        // A fixed time, like the fixed message ID, keeps the input the same in each iteration.
        m.WriteTo(out, std::chrono::system_clock::time_point{});
        benchmark::DoNotOptimize(out.data());
    }
    // Takes the last mail's size for all iterations, which holds because their inputs don't
    // change.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

void BM_ComposeOrdinary(benchmark::State& state) { compose(state, false); }
void BM_ComposeGermanWithTextPart(benchmark::State& state) { compose(state, true); }

}  // namespace

BENCHMARK(BM_ComposeOrdinary);
BENCHMARK(BM_ComposeGermanWithTextPart);
BENCHMARK_MAIN();
