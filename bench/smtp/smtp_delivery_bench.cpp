// SMTP delivery benchmark: sends N alert mails with mail::Dialer, one
// dialogue (and connection) per mail as the service does, and prints mails/s
// and CPU per mail (getrusage of this process).
//
//   smtp_delivery_bench HOST PORT N [starttls|plain] [--dump FILE]
//
// --dump writes the composed mail (as sent in DATA) to FILE so that another
// client can send the very same bytes.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "mail/dialer.hpp"
#include "mail/message.hpp"

namespace {

// Builds one HTML message up front, optionally dumps it, then hands the same message object to one
// dialer N times in a row. Only that loop lies between the two clock readings and the two
// cpuSeconds() readings, so composing the body and writing the dump stay out of the figures. The
// first failed send ends the run with exit code 1 and no result line.
double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // User and system time are summed, whole seconds apart from microseconds: 1 s 900000 us user
    // and 0 s 300000 us system give 1 + 1.2 = 2.2 s.
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string alertBody() {
    std::string body =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Security alert</title></head>\n<body>\n"
        "<h1>New sign-in to your account</h1>\n"
        "<p>Hello Jane Doe,</p>\n<p>We noticed a new sign-in to your account jane.doe@example.com.</p>\n"
        "<table>\n";
    // The rows depend on nothing but i, so every run sends the same body; the last octet goes from
    // 0 to 23.
    for (int i = 0; i < 24; ++i) {
        body += "<tr><td>Detail " + std::to_string(i) +
                "</td><td>Chrome 120 on Windows 10, IP 203.0.113." + std::to_string(i) +
                ", Berlin, Germany &mdash; 2026-12-15 19:04:52 UTC</td></tr>\n";
    }
    body += "</table>\n<p>If this was you, you can ignore this message. Otherwise change your password now.</p>\n"
            "</body></html>\n";
    return body;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s HOST PORT N [starttls|plain] [--dump FILE]\n", argv[0]);
        return 2;
    }
    const std::string host = argv[1];
    const int port = std::atoi(argv[2]);
    const int n = std::atoi(argv[3]);
    // Anything but the exact word "starttls", a missing argument included, selects plain.
    const bool starttls = argc > 4 && std::string_view(argv[4]) == "starttls";

    mail::Message message;
    message.SetHeader("From", {"alerts@example.com"});
    message.SetHeader("To", {"jane.doe@example.com"});
    message.SetHeader("Subject", {"Corvana Security Alert"});
    message.SetHeader("Cc", {"\"security@example.com\" <security@example.com>"});
    message.SetBody("text/html", alertBody());

    // The scan starts after the mode argument, so the mode has to be given for --dump to be seen.
    // The bound i + 1 < argc guarantees that a file name follows the option.
    for (int i = 5; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) == "--dump") {
            std::string out;
            message.WriteTo(out, std::chrono::system_clock::now());
            std::ofstream(argv[i + 1], std::ios::binary) << out;
        }
    }

    mail::DialSettings settings;
    settings.Host = host;
    settings.Port = port;
    settings.Username = "alerts@example.com";
    settings.Password = "unused";
    settings.StartTLS = starttls ? mail::StartTLSPolicy::Mandatory : mail::StartTLSPolicy::Never;
    mail::Dialer dialer(settings);

    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        if (auto status = dialer.DialAndSend(message); !status) {
            std::fprintf(stderr, "mail %d: %s\n", i + 1, status.error().Text().c_str());
            return 1;
        }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpuSeconds() - cpu0;
    // 1000 mails in 4 s of wall time and 0.5 s of CPU print as 250.0 mails/s and 0.500 ms
    // CPU/mail.
    std::printf("ours     %-8s %6d mails  %8.1f mails/s  %7.3f ms CPU/mail\n", starttls ? "starttls" : "plain", n,
                n / wall, cpu * 1000.0 / n);
    return 0;
}
