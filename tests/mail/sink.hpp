// The SMTP sink the tests mail to (scripts/smtp_sink.py, on aiosmtpd): what
// it records of each accepted mail and of each connection.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace sinktest {

inline const std::string Script = LOGIN_ALERT_SOURCE_DIR "/scripts/smtp_sink.py";

/// True when /usr/bin/python3 can run the sink.
inline bool Available() {
    static const bool ok = std::system("/usr/bin/python3 -c 'import aiosmtpd' >/dev/null 2>&1") == 0;
    return ok;
}

/// The port of the sink's "port N" line; 0 for any other line.
inline int PortOf(std::string_view line) {
    if (!line.starts_with("port ")) return 0;
    return std::atoi(std::string(line.substr(5)).c_str());
}

/// One accepted mail as the sink stored it.
struct Mail {
    std::string From;
    std::vector<std::string> Rcpt;
    std::string Options;  // the MAIL parameters, blank-separated
    std::string Auth;     // the mechanism used; empty without authentication
    bool Tls = false;
    std::string Data;     // the DATA bytes, dot-stuffing removed
};

inline std::string Slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

/// Mail `n` (from 1) of the sink storing into `dir`, or nothing while it is
/// not stored whole.
inline std::optional<Mail> ReadMail(const std::string& dir, int n) {
    const auto base = std::filesystem::path(dir) / std::to_string(n);
    const auto eml = base.string() + ".eml";
    if (!std::filesystem::exists(eml)) return std::nullopt;  // written last
    Mail mail;
    std::istringstream env(Slurp(base.string() + ".env"));
    for (std::string line; std::getline(env, line);) {
        const auto blank = line.find(' ');
        const std::string key = line.substr(0, blank);
        const std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
        if (key == "from") mail.From = value;
        else if (key == "rcpt") mail.Rcpt.push_back(value);
        else if (key == "options") mail.Options = value;
        else if (key == "auth") mail.Auth = value;
        else if (key == "tls") mail.Tls = value == "true";
    }
    mail.Data = Slurp(eml);
    return mail;
}

/// Every mail stored so far, in order.
inline std::vector<Mail> ReadMails(const std::string& dir) {
    std::vector<Mail> mails;
    for (int n = 1;; ++n) {
        auto mail = ReadMail(dir, n);
        if (!mail) return mails;
        mails.push_back(std::move(*mail));
    }
}

/// How many mails are stored whole now.
inline int MailCount(const std::string& dir) {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) n += entry.path().extension() == ".eml";
    return n;
}

/// How many connections the sink recording into `dir` (with --raw) took.
inline int ConnectionCount(const std::string& dir) {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) n += entry.path().extension() == ".raw";
    return n;
}

/// Whether connection `n` (from 1) has ended.
inline bool Closed(const std::string& dir, int n) {
    return std::filesystem::exists(std::filesystem::path(dir) / ("conn-" + std::to_string(n) + ".closed"));
}

/// Every byte the client sent on connection `n` (from 1) so far.
inline std::string Raw(const std::string& dir, int n) {
    return Slurp(std::filesystem::path(dir) / ("conn-" + std::to_string(n) + ".raw"));
}

}  // namespace sinktest
