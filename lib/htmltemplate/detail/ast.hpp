// Internal: the parse tree of a template set, shared by the parser, the
// contextual escaper and the executor.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "htmltemplate/functions.hpp"

namespace htmltemplate::detail {

/// Built-in functions and the escapers the escaper appends to pipelines.
enum class Func : std::uint8_t {
    None,
    And, Or, Not, Len, Index, Slice, Print, Printf, Println,
    Eq, Ne, Lt, Le, Gt, Ge, Html, Js, Urlquery,
    Date, Visible,
    // A function of the template's `Functions`.
    Given,
    // A function the program added to the table (Arg::Added names it).
    Added,
    // Contextual escapers (never written by template authors).
    EscHTML, EscRCDATA, EscAttr, EscNospace, EscComment, EscNameFilter,
    EscURLFilter, EscURLNormalizer, EscURLEscaper, EscJSVal, EscJSStr,
    EscJSTmplLit, EscJSRegexp, EscCSSValue, EscCSS, EscSrcset,
    // The arguments of a merged {{html X Y}} or {{urlquery X Y}}, printed
    // as one text.
    EvalArgs,
};

struct AddedFunction;

struct Pipe;

enum class ArgKind : std::uint8_t { Dot, Nil, Bool, Int, String, Field, Variable, Function, Pipe };

struct Arg {
    ArgKind Kind = ArgKind::Dot;
    std::string_view Text;                // source form, for error texts
    std::vector<std::string_view> Names;  // Field: path; Variable/Pipe: chained path
    std::string_view Variable;            // "$x"
    std::string Str;                      // decoded string literal
    std::int64_t Int = 0;
    Func Function = Func::None;
    const htmltemplate::Function* Given = nullptr;  // Func::Given: which one
    const AddedFunction* Added = nullptr;  // Function == Func::Added
    std::shared_ptr<const Pipe> Sub;      // parenthesised pipeline
};

struct Command {
    std::vector<Arg> Args;
    std::string_view Text;
};

struct Pipe {
    std::vector<std::string_view> Decl;
    bool IsAssign = false;
    std::vector<Command> Commands;
    std::string_view Text;
};

enum class NodeKind : std::uint8_t { Text, Action, If, Range, With, Template, Break, Continue };

struct Node {
    NodeKind Kind = NodeKind::Text;
    int Line = 0;
    std::string_view Text;     // Text: the source text
    std::string Rewritten;     // Text: replacement made by the escaper
    bool IsRewritten = false;
    Pipe Pipeline;             // Action, If, Range, With, Template
    bool HasPipe = false;      // Template
    std::string Name;          // Template: callee
    // Edits made by the escaper (cleared when a tree is copied for another
    // context).
    std::vector<Func> Escapers;  // Action: applied in order to the value
    // Action: a final html or urlquery merged into the escapers is not run
    // as a command (DropLast); {{html X Y}} prints X Y as one text first
    // (JoinArgs).
    bool DropLast = false;
    bool JoinArgs = false;
    std::string Target;          // Template: derived callee for the context
    std::vector<Node> List;
    std::vector<Node> ElseList;

    [[nodiscard]] std::string_view Output() const { return IsRewritten ? std::string_view(Rewritten) : Text; }
};

struct Tree {
    std::string Name;         // name used for lookups (may be a derived name)
    std::string DisplayName;  // name shown in errors
    std::string File;         // the file it was parsed from, shown in errors
    std::vector<Node> Root;
};

/// All templates of one file, and of the files parsed with it: the main one
/// (named after the file), one per further file, and those they define. The
/// sources stay alive for the views into them.
struct Set {
    std::unique_ptr<std::string> Source;
    std::vector<std::unique_ptr<std::string>> MoreSources;
    std::string FileName;
    const Functions* Funcs = nullptr;  // the functions given beside the built-in ones
    std::map<std::string, Tree, std::less<>> Trees;
};

}  // namespace htmltemplate::detail
