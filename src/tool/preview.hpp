// Templates as the handler uses them, for the tool: the files of each kind,
// rendering a published event body, and findings that name the file and
// the line.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "handler/handler.hpp"
#include "model/alert_data.hpp"
#include "model/rabbit/message.hpp"
#include "tool/samples.hpp"

namespace tool {

/// The kind as the handler chooses it from `kind`'s routing key and
/// complete sample: its template files ("./templates/success.html",
/// "./templates/success.txt") and recipients.
[[nodiscard]] handler::Kind HandlerKind(const Kind& kind);

/// The HTML template file the handler reads for `kind`.
[[nodiscard]] std::string TemplatePath(const Kind& kind);

/// A path as the tool shows it: relative to the working directory, without
/// a leading "./".
[[nodiscard]] std::string Shown(std::string_view path);

/// A finding about the template at `path`: its shown path, the line that
/// the engine's `text` names (when it names one), and `text` unchanged:
/// "templates/success.html:7: template: success.html:7: ...".
[[nodiscard]] std::string Locate(std::string_view path, std::string_view text);

/// The same for a failure of reading, escaping or rendering the templates
/// of `kind`, about the file that `text` names first (the text template's,
/// the HTML template's, or a shared file's of templates/shared).
[[nodiscard]] std::string Locate(const handler::Kind& kind, std::string_view text);

/// Decodes an event body as the handler does, into the template data of
/// one event (no summary).
[[nodiscard]] base::Result<model::AlertData> Decode(std::string_view body);

}  // namespace tool
