// Internal: the text escapers and filters the contextual escaper appends to
// action pipelines, and the escaping built-ins html, js and urlquery.
#pragma once

#include <string>
#include <string_view>

#include "htmltemplate/detail/ast.hpp"
#include "htmltemplate/value.hpp"

namespace htmltemplate::detail {

/// The marker a filter emits in place of an unsafe value.
inline constexpr std::string_view FilterFailsafe = "ZgotmplZ";

void EscapeHTML(std::string_view in, std::string& out);       // element text, RCDATA, quoted attribute values
void EscapeNospace(std::string_view in, std::string& out);    // unquoted attribute values
void FilterAttrName(std::string_view in, std::string& out);   // attribute names
void FilterURL(std::string_view in, std::string& out);        // URL start: only http, https, mailto or relative
void NormalizeURL(std::string_view in, std::string& out);     // URL path: percent-encode what is not URL syntax
void FilterSrcset(std::string_view in, std::string& out);     // srcset: each candidate filtered and normalised
void EscapeURLPart(std::string_view in, std::string& out);    // URL query or fragment: percent-encode all but unreserved
void EscapeJSString(std::string_view in, std::string& out);   // inside '...' or "..." in scripts
void EscapeJSTemplate(std::string_view in, std::string& out); // inside `...` in scripts
void EscapeJSRegexp(std::string_view in, std::string& out);   // inside /.../ in scripts
void FilterCSSValue(std::string_view in, std::string& out);   // CSS outside strings
void EscapeCSS(std::string_view in, std::string& out);        // inside CSS strings

// The built-in functions html, js and urlquery.
void BuiltinHTML(std::string_view in, std::string& out);
void BuiltinJS(std::string_view in, std::string& out);
void BuiltinURLQuery(std::string_view in, std::string& out);

/// Applies the text escaper `f` (any escaper but EscJSVal).
void ApplyEscaper(Func f, std::string_view in, std::string& out);

/// A value as a script expression (EscJSVal): JSON, padded with blanks when
/// it is a bare literal so that it never joins the tokens around it.
void AppendJSValue(const Value& v, std::string& out);

/// The content type an attribute's value has.
enum class AttrContent { Plain, URL, Srcset, JS, CSS };
[[nodiscard]] AttrContent AttrType(std::string_view lowerName);

}  // namespace htmltemplate::detail
