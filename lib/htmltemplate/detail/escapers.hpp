// Internal: the text escapers and filters the contextual escaper appends to
// action pipelines, and the escaping built-ins html, js and urlquery.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "htmltemplate/detail/ast.hpp"
#include "htmltemplate/value.hpp"

namespace htmltemplate::detail {

/// The marker a filter emits in place of an unsafe value.
inline constexpr std::string_view FilterFailsafe = "ZgotmplZ";

/// No bound on an escaper's output.
inline constexpr std::size_t NoLimit = static_cast<std::size_t>(-1);

// Each escaper appends to `out` and stops early once `out` holds more than
// `limit` bytes (the output is then cut short, and the caller fails).
void EscapeHTML(std::string_view in, std::string& out, std::size_t limit = NoLimit);       // element text, RCDATA, quoted attribute values
void EscapeNospace(std::string_view in, std::string& out, std::size_t limit = NoLimit);    // unquoted attribute values
void FilterAttrName(std::string_view in, std::string& out);   // attribute names
void FilterURL(std::string_view in, std::string& out);        // URL start: only http, https, mailto or relative
void NormalizeURL(std::string_view in, std::string& out, std::size_t limit = NoLimit);     // URL path: percent-encode what is not URL syntax
void FilterSrcset(std::string_view in, std::string& out, std::size_t limit = NoLimit);     // srcset: each candidate filtered and normalised
void EscapeURLPart(std::string_view in, std::string& out, std::size_t limit = NoLimit);    // URL query or fragment: percent-encode all but unreserved
void EscapeJSString(std::string_view in, std::string& out, std::size_t limit = NoLimit);   // inside '...' or "..." in scripts
void EscapeJSTemplate(std::string_view in, std::string& out, std::size_t limit = NoLimit); // inside `...` in scripts
void EscapeJSRegexp(std::string_view in, std::string& out, std::size_t limit = NoLimit);   // inside /.../ in scripts
void FilterCSSValue(std::string_view in, std::string& out);   // CSS outside strings
void EscapeCSS(std::string_view in, std::string& out, std::size_t limit = NoLimit);        // inside CSS strings

// The built-in functions html, js and urlquery.
void BuiltinHTML(std::string_view in, std::string& out, std::size_t limit = NoLimit);
void BuiltinJS(std::string_view in, std::string& out, std::size_t limit = NoLimit);
void BuiltinURLQuery(std::string_view in, std::string& out, std::size_t limit = NoLimit);

/// Applies the text escaper `f` (any escaper but EscJSVal, or the built-in
/// html or urlquery merged into the escapers).
void ApplyEscaper(Func f, std::string_view in, std::string& out, std::size_t limit = NoLimit);

/// A value as a script expression (EscJSVal): JSON, padded with blanks when
/// it is a bare literal so that it never joins the tokens around it.
void AppendJSValue(const Value& v, std::string& out);

/// The content type an attribute's value has.
enum class AttrContent { Plain, URL, Srcset, JS, CSS };
[[nodiscard]] AttrContent AttrType(std::string_view lowerName);

}  // namespace htmltemplate::detail
