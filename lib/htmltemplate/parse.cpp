// Parser of the template language: pipelines, commands and operands, the
// control structures (if, range, with, with their else branches, break and
// continue) and the template definitions and calls (define, template, block).
#include "htmltemplate/detail/parse.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "htmltemplate/detail/ast.hpp"
#include "htmltemplate/detail/funcs.hpp"
#include "htmltemplate/detail/lex.hpp"

namespace htmltemplate::detail {
namespace {

// Resolves the escapes of a double-quoted or character literal body.
bool unquote(std::string_view body, std::string& out) {
    // Bytes without a backslash are copied as they are, so multi-byte UTF-8 passes through whole.
    // The text is appended to `out`, which is not cleared first, and a false return can leave the
    // part decoded so far in it.
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        // A backslash that ends the body has nothing to escape, so the literal is malformed.
        if (++i >= body.size()) return false;
        const char e = body[i];
        // Reads exactly `digits` hex digits after the escape letter at `i`. It moves `i` only on
        // success, to the last digit, so that the loop's own ++i lands on the character after the
        // escape.
        auto hex = [&](std::size_t digits, std::uint32_t& v) {
            v = 0;
            for (std::size_t k = 1; k <= digits; ++k) {
                if (i + k >= body.size()) return false;
                const int d = base::HexValue(body[i + k]);
                if (d < 0) return false;
                v = v * 16 + static_cast<std::uint32_t>(d);
            }
            i += digits;
            return true;
        };
        switch (e) {
        case 'a': out.push_back('\a'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'v': out.push_back('\v'); break;
        case '\\': out.push_back('\\'); break;
        case '"': out.push_back('"'); break;
        case '\'': out.push_back('\''); break;
        case 'x': {
            std::uint32_t v;
            if (!hex(2, v)) return false;
            out.push_back(static_cast<char>(v));
            break;
        }
        case 'u':
        case 'U': {
            std::uint32_t v;
            if (!hex(e == 'u' ? 4 : 8, v)) return false;
            // Values above U+10FFFF and the surrogates D800 to DFFF are not Unicode scalar values
            // and have no valid UTF-8 form.
            if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
            base::AppendRune(out, v);
            break;
        }
        default:
            // An octal escape needs exactly three digits, the first being `e` itself, so \7 alone
            // fails. \101 gives 1*64 + 0*8 + 1 = 65, the letter A; \400 gives 256, which does not
            // fit a byte and fails.
            if (e >= '0' && e <= '7') {
                std::uint32_t v = 0;
                for (int k = 0; k < 3; ++k, ++i) {
                    if (i >= body.size() || body[i] < '0' || body[i] > '7') return false;
                    v = v * 8 + static_cast<std::uint32_t>(body[i] - '0');
                }
                // The digit loop has stepped one past the third digit; stepping back lets the
                // outer ++i move on without skipping a character.
                --i;
                if (v > 255) return false;
                out.push_back(static_cast<char>(v));
                break;
            }
            return false;
        }
    }
    return true;
}

// Reads an optional sign, an optional base prefix and digits, and fails on anything left over. The
// digits are gathered without sign, prefix and underscores because std::from_chars accepts neither
// a 0x prefix nor separators; `out` is written only on success.
bool parseInt(std::string_view text, std::int64_t& out) {
    std::string digits;
    bool negative = false;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int base = 10;
    // More than two characters must remain, so a bare "0x" is not taken as a prefix; it falls to
    // the octal rule below and fails on the x. OR-ing 0x20 folds the letter to lower case, so 0X1F
    // reads like 0x1F.
    if (text.size() - i > 2 && text[i] == '0') {
        const char p = static_cast<char>(text[i + 1] | 0x20);
        if (p == 'x') base = 16, i += 2;
        else if (p == 'o') base = 8, i += 2;
        else if (p == 'b') base = 2, i += 2;
    }
    // A leading zero without a letter means octal: "017" is 15 and "08" is refused. A lone "0" has
    // no second character and stays decimal.
    if (base == 10 && text.size() - i > 1 && text[i] == '0') base = 8, ++i;
    for (; i < text.size(); ++i) {
        // Underscores are dropped wherever they stand: 1_000 reads as 1000.
        if (text[i] == '_') continue;
        digits.push_back(text[i]);
    }
    if (digits.empty()) return false;
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    // from_chars stops at the first character that is no digit of the base without reporting an
    // error, so the end pointer has to be compared too; otherwise "1.5" would read as 1.
    if (ec != std::errc() || end != digits.data() + digits.size()) return false;
    if (negative) {
        // The negative range reaches one further than the positive one: a magnitude of
        // 9223372036854775808 is accepted with a minus and refused without. The negation is done
        // on the unsigned value, where wrapping is defined, since that magnitude has no positive
        // int64_t.
        if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return false;
        out = static_cast<std::int64_t>(0 - magnitude);
    } else {
        if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return false;
        out = static_cast<std::int64_t>(magnitude);
    }
    return true;
}

// Bounds the recursion of nested controls and parentheses: the 101st open level fails. An "else
// if" chain uses one level per branch, because each nested parseControl is still running when the
// next one starts.
constexpr int maxNesting = 100;

// Recursive descent over the tokens of one source, with a single read position shared by all
// methods. A method that fails has filled `*err` and returns false, and its callers return at once
// without restoring `vars`, `depth` or `rangeDepth`, so a Parser is not to be used again after a
// failure.
class Parser {
public:
    Parser(Set& s, std::vector<Token>& t, std::string_view f) : set(s), tokens(t), file(f) {}

    // Must set `err` before parsing, since fail() writes through it. Top-level nodes go to `main`,
    // while define and block bodies are put into `set` as soon as each is parsed, so those before
    // an error stay there.
    bool Run(Tree& main, ParseError& error) {
        err = &error;
        vars.assign(1, "$");
        bool ok = parseList(main.Root, true, nullptr);
        return ok;
    }

private:
    // Looking past the end gives the last token again, so callers may look several tokens ahead
    // without checking bounds. The token list must not be empty, or size() - 1 would wrap around.
    const Token& peek(std::size_t ahead = 0) const {
        const std::size_t i = std::min(pos + ahead, tokens.size() - 1);
        return tokens[i];
    }
    // Stays on the last token once it is reached, so a loop sees the end again instead of running
    // off it. The reference remains valid after further calls because the parser does not change
    // the vector; parseList and parsePipeline rely on that.
    const Token& next() {
        const Token& t = tokens[pos];
        if (pos + 1 < tokens.size()) ++pos;
        return t;
    }

    // Returns false so that a caller can report and leave in one statement: `return fail(...)`.
    bool fail(int line, std::string text) {
        *err = {line, std::move(text)};
        return false;
    }

    static std::string describe(const Token& t) {
        switch (t.Type) {
        case Tok::Eof: return "EOF";
        case Tok::RightDelim: return "\"}}\"";
        case Tok::LeftDelim: return "\"{{\"";
        case Tok::Text: return "text";
        default: return fmt::format("\"{}\"", t.Val);
        }
    }

    // Consumes the token even when it is the wrong one, which does no harm because parsing ends
    // there.
    bool expect(Tok type, std::string_view context) {
        const Token& t = next();
        if (t.Type == type) return true;
        return fail(t.Line, fmt::format("unexpected {} in {}", describe(t), context));
    }

    // Parses nodes until EOF (top level) or until {{end}} / {{else}}.
    // `stop` receives the terminating keyword (End or Else) for nested lists.
    bool parseList(std::vector<Node>& list, bool top, Tok* stop) {
        // Each turn starts outside the delimiters: it takes a text token or a left delimiter, and
        // in the second case the branch chosen by the following token reads through the matching
        // right delimiter. An exception is "else", whose rest is left to the caller.
        for (;;) {
            const Token& t = next();
            if (t.Type == Tok::Eof) {
                // Inside a control or a body the input must not end before {{end}}.
                if (!top) return fail(t.Line, "unexpected EOF");
                return true;
            }
            if (t.Type == Tok::Text) {
                Node n;
                n.Kind = NodeKind::Text;
                n.Line = t.Line;
                n.Text = t.Val;
                list.push_back(std::move(n));
                continue;
            }
            // Left delimiter.
            const Token& k = peek();
            switch (k.Type) {
            case Tok::End:
            case Tok::Else:
                // At top level there is nothing to close, and `stop` is null there, so this return
                // must come before the write to it. In the format string doubled braces print as
                // one, giving {{end}} or {{else}}.
                if (top) return fail(k.Line, fmt::format("unexpected {{{{{}}}}}", k.Val));
                next();
                *stop = k.Type;
                // For "end" the right delimiter is consumed here; for "else" it is not, since
                // parseControl must first see whether an "if" or "with" follows.
                if (k.Type == Tok::End) return expect(Tok::RightDelim, "end");
                return true;  // the caller reads what follows "else"
            case Tok::If:
            case Tok::Range:
            case Tok::With: {
                next();
                Node n;
                if (!parseControl(n, k.Type, k.Line)) return false;
                list.push_back(std::move(n));
                break;
            }
            case Tok::Define: {
                // Definitions are accepted only outside controls and other bodies.
                if (!top || depth > 0) return fail(k.Line, "unexpected {{define}}");
                next();
                if (!parseDefine(k.Line)) return false;
                break;
            }
            case Tok::Template:
            case Tok::Block: {
                next();
                Node n;
                if (!parseTemplateCall(n, k.Type == Tok::Block, k.Line)) return false;
                list.push_back(std::move(n));
                break;
            }
            case Tok::Break:
            case Tok::Continue: {
                next();
                // `rangeDepth` counts the range bodies open within the current template body, so a
                // break in an `if` inside a range is accepted.
                if (rangeDepth == 0) return fail(k.Line, fmt::format("{{{{{}}}}} outside {{{{range}}}}", k.Val));
                Node n;
                n.Kind = k.Type == Tok::Break ? NodeKind::Break : NodeKind::Continue;
                n.Line = k.Line;
                if (!expect(Tok::RightDelim, k.Val)) return false;
                list.push_back(std::move(n));
                break;
            }
            default: {
                Node n;
                n.Kind = NodeKind::Action;
                n.Line = k.Line;
                // The token in `k` has only been peeked at, as it is already the pipeline's first
                // token. A variable declared by such an action stays in scope until the enclosing
                // control or body ends.
                if (!parsePipeline(n.Pipeline, "command", Tok::RightDelim, true, false)) return false;
                list.push_back(std::move(n));
                break;
            }
            }
        }
    }

    // Called with the keyword already consumed; returns after the matching {{end}}, which a nested
    // "else if" may have consumed on its behalf.
    bool parseControl(Node& n, Tok kind, int line) {
        if (++depth > maxNesting) return fail(line, "template nesting too deep");
        n.Kind = kind == Tok::If ? NodeKind::If : kind == Tok::Range ? NodeKind::Range : NodeKind::With;
        n.Line = line;
        const std::string_view name = kind == Tok::If ? "if" : kind == Tok::Range ? "range" : "with";
        // Taken before the pipeline, so that variables declared in it are visible in the body and
        // the else branch and disappear together with those declared inside.
        const std::size_t mark = vars.size();
        if (!parsePipeline(n.Pipeline, name, Tok::RightDelim, true, kind == Tok::Range)) return false;
        // Raised after the pipeline and lowered before the else branch: a {{break}} in the else of
        // a range belongs to an outer range, and is an error if there is none.
        if (kind == Tok::Range) ++rangeDepth;
        Tok stop = Tok::Eof;
        if (!parseList(n.List, false, &stop)) return false;
        if (kind == Tok::Range) --rangeDepth;
        if (stop == Tok::Else) {
            const Token& after = peek();
            // Only like pairs combine: "else if" within an if, "else with" within a with. Others
            // must have a plain {{else}}, so the expect() below refuses {{else if}} in a range.
            if ((kind == Tok::If && after.Type == Tok::If) || (kind == Tok::With && after.Type == Tok::With)) {
                // {{else if ...}}: a nested control that takes the {{end}}.
                next();
                Node inner;
                if (!parseControl(inner, after.Type, after.Line)) return false;
                n.ElseList.push_back(std::move(inner));
            } else {
                if (!expect(Tok::RightDelim, "else")) return false;
                Tok stop2 = Tok::Eof;
                if (!parseList(n.ElseList, false, &stop2)) return false;
                // An else branch must be closed by {{end}}; a second {{else}} stops the list just
                // as well and is refused here.
                if (stop2 != Tok::End) return fail(peek().Line, fmt::format("expected end; found {{{{else}}}}"));
            }
        }
        vars.resize(mark);
        --depth;
        return true;
    }

    bool parseDefine(int line) {
        const Token& nameTok = next();
        std::string name;
        if (!literalString(nameTok, name)) return fail(nameTok.Line, "name of template in define must be a string");
        if (!expect(Tok::RightDelim, "define clause")) return false;
        return parseBody(std::move(name), line, "define");
    }

    // Parses the body of a define or block up to its {{end}} and registers it as a tree of its
    // own. The caller has consumed the opening clause through its right delimiter.
    bool parseBody(std::string name, int line, std::string_view what) {
        // A file may not define a name twice; a later file's definition
        // replaces an earlier file's.
        if (const auto it = set.Trees.find(name); it != set.Trees.end() && it->second.File == file)
            return fail(line, fmt::format("template: multiple definition of template \"{}\"", name));
        Tree tree;
        tree.Name = name;
        tree.DisplayName = name;
        tree.File = file;
        // The body is a separate template, so it starts with just "$" and no open range, even for
        // a block written inside a range. Surrounding variables and the range count are put back
        // afterwards, for the rest of the enclosing list.
        std::vector<std::string_view> saved;
        saved.swap(vars);
        vars.assign(1, "$");
        const int savedRange = rangeDepth;
        rangeDepth = 0;
        ++depth;
        Tok stop = Tok::Eof;
        if (!parseList(tree.Root, false, &stop)) return false;
        if (stop != Tok::End) return fail(line, fmt::format("unexpected {{{{else}}}} in {}", what));
        --depth;
        rangeDepth = savedRange;
        vars.swap(saved);
        set.Trees.insert_or_assign(std::move(name), std::move(tree));
        return true;
    }

    // A block is both a call and a definition: `n` becomes the same Template node that
    // {{template}} gives, and the body that follows is registered under the name through
    // parseBody.
    bool parseTemplateCall(Node& n, bool block, int line) {
        const std::string_view context = block ? "block clause" : "template clause";
        const Token& nameTok = next();
        std::string name;
        if (!literalString(nameTok, name)) return fail(nameTok.Line, fmt::format("unexpected {} in {}", describe(nameTok), context));
        n.Kind = NodeKind::Template;
        n.Line = line;
        n.Name = name;
        // Both branches end just after the right delimiter, parsePipeline consuming it itself, so
        // a block's body can be read next.
        if (peek().Type != Tok::RightDelim) {
            n.HasPipe = true;
            if (!parsePipeline(n.Pipeline, context, Tok::RightDelim, false, false)) return false;
        } else {
            next();
        }
        if (block) {
            if (!n.HasPipe) return fail(line, "missing value for block clause");
            return parseBody(std::move(name), line, "block");
        }
        return true;
    }

    // Cuts off the quote at each end. Escapes are resolved for a quoted string, while a raw string
    // keeps its backslashes.
    static bool literalString(const Token& t, std::string& out) {
        if (t.Type == Tok::String) return unquote(t.Val.substr(1, t.Val.size() - 2), out);
        if (t.Type == Tok::RawString) {
            out = std::string(t.Val.substr(1, t.Val.size() - 2));
            return true;
        }
        return false;
    }

    bool knownVar(std::string_view v) const {
        for (auto it = vars.rbegin(); it != vars.rend(); ++it)
            if (*it == v) return true;
        return false;
    }

    // Reads an optional declaration or assignment, then commands separated by "|", and consumes
    // `end` as well. Parentheses use it with RParen, which lets pipelines nest.
    bool parsePipeline(Pipe& p, std::string_view context, Tok end, bool allowDecl, bool isRange) {
        const std::size_t startPos = pos;
        if (allowDecl && peek().Type == Tok::Variable) {
            const Token& v = peek();
            const Token& after = peek(1);
            // The operator is looked for before anything is consumed, because a leading variable
            // may just as well be the first operand, as in {{$x.Name}}. The form with two
            // variables, "$i, $v := .List", is for range alone.
            if (after.Type == Tok::Declare || after.Type == Tok::Assign) {
                next();
                next();
                p.Decl.push_back(v.Val);
                p.IsAssign = after.Type == Tok::Assign;
            } else if (isRange && after.Type == Tok::Comma && peek(2).Type == Tok::Variable &&
                       (peek(3).Type == Tok::Declare || peek(3).Type == Tok::Assign)) {
                p.Decl.push_back(v.Val);
                p.Decl.push_back(peek(2).Val);
                p.IsAssign = peek(3).Type == Tok::Assign;
                next(), next(), next(), next();
            }
            // Assigning needs a variable already in scope, while declaring makes a new one and may
            // shadow another of the same name.
            if (p.IsAssign) {
                for (auto d : p.Decl)
                    if (!knownVar(d)) return fail(v.Line, fmt::format("undefined variable \"{}\"", d));
            }
        }
        const std::size_t textStart = pos;
        for (;;) {
            const Token& t = peek();
            if (t.Type == end) {
                // Reached with no commands only on the first turn, because a "|" right before
                // `end` is reported below.
                if (p.Commands.empty()) return fail(t.Line, fmt::format("missing value for {}", context));
                next();
                break;
            }
            Command cmd;
            if (!parseCommand(cmd, end)) return false;
            p.Commands.push_back(std::move(cmd));
            if (peek().Type == Tok::Pipe) {
                next();
                if (peek().Type == end || peek().Type == Tok::Pipe)
                    return fail(peek().Line, "missing command after \"|\"");
            }
        }
        // `end` has been consumed, so pos - 1 is its index and the text stops before it. It also
        // leaves out the declaration: for {{$x := .A | len}} it is ".A | len".
        p.Text = span(textStart, pos - 1);
        (void)startPos;
        // Declared names enter the scope only after the commands are parsed, so in "$x := $x" the
        // right side means an earlier $x and is an error without one.
        if (!p.IsAssign)
            for (auto d : p.Decl) vars.push_back(d);
        // The first stage may be a plain value; a later one must be able to take the previous
        // result, which a constant, nil or the dot cannot. `.A | 1` fails at i = 1, reported as
        // stage 2. front() is valid because parseCommand refuses an empty command.
        for (std::size_t i = 1; i < p.Commands.size(); ++i) {
            const Arg& first = p.Commands[i].Args.front();
            if (first.Kind == ArgKind::Bool || first.Kind == ArgKind::Int || first.Kind == ArgKind::String ||
                first.Kind == ArgKind::Dot || first.Kind == ArgKind::Nil)
                return fail(peek().Line, fmt::format("non executable command in pipeline stage {}", i + 1));
        }
        return true;
    }

    // Source text of tokens [from, to).
    std::string_view span(std::size_t from, std::size_t to) const {
        // Spans from the first token's start to the last one's end, spaces between them included.
        // This needs the tokens' texts to lie in one buffer, in order; tokens without text give an
        // empty result.
        if (from >= to) return {};
        const char* b = tokens[from].Val.data();
        const Token& last = tokens[to - 1];
        const char* e = last.Val.data() + last.Val.size();
        if (b == nullptr || last.Val.data() == nullptr || e < b) return {};
        return {b, static_cast<std::size_t>(e - b)};
    }

    // Collects operands up to `end` or "|" and leaves that token for parsePipeline to judge.
    bool parseCommand(Command& cmd, Tok end) {
        const std::size_t start = pos;
        for (;;) {
            const Token& t = peek();
            if (t.Type == end || t.Type == Tok::Pipe) break;
            // `end` was tested above, so a right delimiter here means an unclosed parenthesis, as
            // in {{(.A}}, and an RParen one that was never opened.
            if (t.Type == Tok::RParen || t.Type == Tok::RightDelim || t.Type == Tok::Eof)
                return fail(t.Line, fmt::format("unexpected {} in operand", describe(t)));
            // Operands must be separated by space, so "a""b" is refused; an opening parenthesis
            // may follow directly.
            if (!cmd.Args.empty() && !t.SpaceBefore && t.Type != Tok::LParen)
                return fail(t.Line, fmt::format("missing space before {}", describe(t)));
            Arg a;
            if (!parseOperand(a)) return false;
            cmd.Args.push_back(std::move(a));
        }
        // Happens when "|" comes first, as in {{| len}}.
        if (cmd.Args.empty()) return fail(peek().Line, "empty command");
        cmd.Text = span(start, pos);
        return true;
    }

    static void splitPath(std::string_view path, std::vector<std::string_view>& names) {
        // path is ".A.B.C"
        std::size_t i = 0;
        // `i` stands on a dot and `j` on the next one or the end. For ".A.B": i = 0, j = 2 gives
        // "A"; i = 2 with no further dot gives "B" and ends the loop. The names are views into the
        // token's text, which must therefore outlive the tree.
        while (i < path.size()) {
            const std::size_t j = path.find('.', i + 1);
            names.push_back(path.substr(i + 1, (j == std::string_view::npos ? path.size() : j) - i - 1));
            i = j == std::string_view::npos ? path.size() : j;
        }
    }

    // Takes one operand together with a field path attached to it. For an opening parenthesis it
    // goes back into parsePipeline, so `depth` is counted there as well.
    bool parseOperand(Arg& a) {
        const std::size_t start = pos;
        const Token& t = next();
        switch (t.Type) {
        case Tok::Dot: a.Kind = ArgKind::Dot; break;
        case Tok::Nil: a.Kind = ArgKind::Nil; break;
        case Tok::Bool:
            a.Kind = ArgKind::Bool;
            a.Int = t.Val == "true";
            break;
        case Tok::Number:
            a.Kind = ArgKind::Int;
            if (!parseInt(t.Val, a.Int)) {
                // Picks the clearer message for floating-point text. Hex is left out because e and
                // E are ordinary digits there.
                if (t.Val.find_first_of(".eEpP") != std::string_view::npos && t.Val.find("0x") == std::string_view::npos)
                    return fail(t.Line, fmt::format("floating-point numbers are not supported: {}", t.Val));
                return fail(t.Line, fmt::format("bad number syntax: \"{}\"", t.Val));
            }
            break;
        case Tok::Char: {
            std::string s;
            if (!unquote(t.Val.substr(1, t.Val.size() - 2), s) || s.empty())
                return fail(t.Line, fmt::format("malformed character constant: {}", t.Val));
            // A character constant becomes its code point as an integer: 'a' is 97. The decoded
            // text must be exactly one rune, so 'ab' is refused.
            char32_t r = 0;
            const std::size_t used = base::DecodeRune(s, 0, r);
            if (used != s.size()) return fail(t.Line, fmt::format("malformed character constant: {}", t.Val));
            a.Kind = ArgKind::Int;
            a.Int = r;
            break;
        }
        case Tok::String:
            a.Kind = ArgKind::String;
            if (!unquote(t.Val.substr(1, t.Val.size() - 2), a.Str)) return fail(t.Line, fmt::format("malformed string: {}", t.Val));
            break;
        case Tok::RawString:
            a.Kind = ArgKind::String;
            a.Str = std::string(t.Val.substr(1, t.Val.size() - 2));
            break;
        case Tok::Field:
            a.Kind = ArgKind::Field;
            splitPath(t.Val, a.Names);
            break;
        case Tok::Variable:
            if (!knownVar(t.Val)) return fail(t.Line, fmt::format("undefined variable \"{}\"", t.Val));
            a.Kind = ArgKind::Variable;
            a.Variable = t.Val;
            break;
        case Tok::Identifier:
            a.Kind = ArgKind::Function;
            // Lookup order decides who wins a name: functions given with the set first, then the
            // built-in ones, then those added for every template. A given function can thus
            // replace a built-in one, an added one cannot.
            a.Given = set.Funcs != nullptr ? set.Funcs->Find(t.Val) : nullptr;
            a.Function = a.Given != nullptr ? Func::Given : LookupFunc(t.Val);
            if (a.Function == Func::None) {
                a.Added = FindAdded(t.Val);
                if (a.Added != nullptr) a.Function = Func::Added;
            }
            // Escapers are known to LookupFunc, but a template naming one gets the same error as
            // for an unknown function.
            if (a.Function == Func::None || IsEscaper(a.Function))
                return fail(t.Line, fmt::format("function \"{}\" not defined", t.Val));
            break;
        case Tok::LParen: {
            // Lowered again once the inner pipeline is read, so parentheses side by side do not
            // add up, only nested ones.
            if (++depth > maxNesting) return fail(t.Line, "template nesting too deep");
            auto sub = std::make_shared<Pipe>();
            if (!parsePipeline(*sub, "parenthesized pipeline", Tok::RParen, false, false)) return false;
            --depth;
            a.Kind = ArgKind::Pipe;
            a.Sub = std::move(sub);
            break;
        }
        default:
            return fail(t.Line, fmt::format("unexpected {} in operand", describe(t)));
        }
        // A field path chained to the operand: "$x.A", "(pipe).A".
        if (peek().Type == Tok::Field && !peek().SpaceBefore) {
            const Token& f = next();
            if (a.Kind == ArgKind::Field || a.Kind == ArgKind::Variable || a.Kind == ArgKind::Pipe) {
                splitPath(f.Val, a.Names);
            } else if (a.Kind == ArgKind::Dot) {
                a.Kind = ArgKind::Field;
                splitPath(f.Val, a.Names);
            } else {
                return fail(f.Line, fmt::format("unexpected . after term \"{}\"", t.Val));
            }
        }
        // Includes an attached path. For a function operand it is just the name, which
        // FirstArguments compares with.
        a.Text = span(start, pos);
        return true;
    }

    Set& set;
    std::vector<Token>& tokens;
    std::string_view file;
    std::size_t pos = 0;
    ParseError* err = nullptr;
    // Names in scope, innermost last, with "$" at the bottom. Controls cut it back to their mark,
    // and bodies swap in a fresh one.
    std::vector<std::string_view> vars;
    int depth = 0;
    int rangeDepth = 0;
};

}  // namespace

// Lexer and parser errors share `error` and end in the same message with file and line. The file's
// own tree is stored last, and only when the whole source parsed.
base::Status ParseInto(Set& set, const std::string& source, const std::string& fileName) {
    std::vector<Token> tokens;
    tokens.reserve(source.size() / 8 + 16);
    ParseError error{0, {}};
    Tree main;
    main.Name = fileName;
    main.DisplayName = fileName;
    main.File = fileName;
    if (Lex(source, tokens, error)) {
        Parser parser(set, tokens, fileName);
        if (parser.Run(main, error)) {
            // Checked after parsing so that it also catches a {{define}} in this source that uses
            // the file's own name, as well as a file parsed into the set twice. A tree of that
            // name from another file is replaced.
            if (const auto it = set.Trees.find(fileName); it != set.Trees.end() && it->second.File == fileName)
                return base::Fail(fmt::format("template: {}:{}: template: multiple definition of template \"{}\"", fileName,
                                              1, fileName));
            set.Trees.insert_or_assign(fileName, std::move(main));
            return {};
        }
    }
    return base::Fail(fmt::format("template: {}:{}: {}", fileName, error.Line, error.Text));
}

namespace {

// Collects the string literals passed first to calls of the function `Name`. `Found` refers to the
// caller's vector, which must outlive the walk.
struct ArgumentWalk {
    std::string_view Name;
    std::vector<std::string>& Found;

    void pipe(const Pipe& p) {
        for (const Command& c : p.Commands) {
            for (std::size_t i = 0; i < c.Args.size(); ++i) {
                const Arg& a = c.Args[i];
                if (a.Kind == ArgKind::Pipe && a.Sub) pipe(*a.Sub);
                // A call counts only if the function opens the command and a literal follows it:
                // with the name "tr", `tr "hello" .X` gives "hello", while `"hello" | tr` and `tr
                // .Key` give nothing. Repeats are dropped, keeping the first place.
                if (i == 0 && a.Kind == ArgKind::Function && a.Text == Name && c.Args.size() > 1 &&
                    c.Args[1].Kind == ArgKind::String &&
                    std::find(Found.begin(), Found.end(), c.Args[1].Str) == Found.end())
                    Found.push_back(c.Args[1].Str);
            }
        }
    }
    void nodes(const std::vector<Node>& list) {
        for (const Node& n : list) {
            // Branches are searched through both lists, so an "else if", stored as a node in
            // ElseList, is reached by the recursion.
            if (n.Kind != NodeKind::Text) pipe(n.Pipeline);
            nodes(n.List);
            nodes(n.ElseList);
        }
    }
};

}  // namespace

std::vector<std::string> FirstArguments(const Set& set, std::string_view name) {
    std::vector<std::string> found;
    ArgumentWalk walk{name, found};
    // Define and block bodies are trees of their own, so walking every tree covers them without
    // following template calls, and templates that call each other cannot make it loop.
    for (const auto& [treeName, tree] : set.Trees) walk.nodes(tree.Root);
    return found;
}

}  // namespace htmltemplate::detail
