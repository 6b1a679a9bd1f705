// Templates as the handler uses them, for the tool: the file of each kind,
// rendering a published event body, and findings that name the file and
// the line.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "htmltemplate/template.hpp"
#include "model/alert.hpp"
#include "model/rabbit/message.hpp"
#include "tool/samples.hpp"

namespace tool {

/// The template file the handler reads for `kind` ("./templates/success.html"),
/// chosen by the handler from the kind's routing key and complete sample.
[[nodiscard]] std::string TemplatePath(const Kind& kind);

/// A path as the tool shows it: relative to the working directory, without
/// a leading "./".
[[nodiscard]] std::string Shown(std::string_view path);

/// A finding about the template at `path`: its shown path, the line that
/// the engine's `text` names (when it names one), and `text` unchanged:
/// "templates/success.html:7: template: success.html:7: ...".
[[nodiscard]] std::string Locate(std::string_view path, std::string_view text);

/// Decodes an event body as the handler does, into the template data of
/// one event (no summary).
[[nodiscard]] base::Result<model::Alert> Decode(std::string_view body);

/// Executes `tmpl` on `message` as the handler does.
[[nodiscard]] base::Result<std::string> Render(const htmltemplate::Template& tmpl, const model::Alert& message);

}  // namespace tool
