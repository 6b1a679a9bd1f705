// check --connect: logs in to the broker and the SMTP server as the
// service would, and reports what fails with the service's texts.
#pragma once

#include <string>
#include <vector>

#include "model/config.hpp"

namespace tool {

/// What `--connect` found: failures, and warnings that do not fail a check
/// unless it is strict.
struct Connected {
    std::vector<std::string> Findings;
    std::vector<std::string> Warnings;
};

/// For every URI of `rabbit.host` and `rabbit.hosts`: dials it ("could not
/// connect to URI: ERROR", the password masked) and declares the service's
/// queue passively (a queue that does not exist yet is a warning: the
/// service declares it at its first start). Then sets up an SMTP dialogue
/// with the mail settings (greeting, STARTTLS as the service does it,
/// AUTH) and QUITs without MAIL ("sender: can't send message.
/// details:ERROR"). A record whose settings `check` refused is skipped.
[[nodiscard]] Connected Connect(const model::Config& config);

}  // namespace tool
