// Fuzzes the SMTP reply reader and EHLO extension parsing with whatever a
// hostile server could send: the input is split into lines at LF.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mail/detail/smtp_client.hpp"
#include "mail/detail/smtp_reply.hpp"

// Feeds every line to a single ReplyReader, so state left by a finished or rejected reply meets
// the lines after it. Each completed reply then goes through text, extension, AUTH and Base64
// decoding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    mail::smtp::ReplyReader reader;
    std::size_t start = 0;
    // With <= the empty rest is fed too: "250 ok\n" gives "250 ok" and then "", and empty input
    // gives one empty line.
    while (start <= input.size()) {
        auto end = input.find('\n', start);
        if (end == std::string_view::npos) {
            end = input.size();
        }
        std::string_view line = input.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // The outer test is for an accepted line, the inner one for a completed reply; a rejected
        // line does not end the run.
        if (auto done = reader.Feed(line)) {
            if (*done) {
                const auto text = (*done)->Text();
                const auto ext = mail::smtp::ParseExtensions(**done);
                const auto items = mail::smtp::AuthItems(ext);
                if (text.size() < 4 || items.size() > text.size()) {
                    __builtin_trap();
                }
                (void)mail::Base64Decode((*done)->Lines.front());
            }
        }
        start = end + 1;
    }
    return 0;
}
