// Lexer of the template language: text with {{ actions }}, trim markers
// ("{{- " and " -}}"), comments, and the tokens inside actions.
#include "htmltemplate/detail/lex.hpp"

#include <fmt/format.h>

namespace htmltemplate::detail {
namespace {

// Used for trimming around actions and for the blanks between tokens, so a newline separates
// operands just as a space does.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Bytes from 0x80 up count as letters, which keeps names in UTF-8 whole without decoding them. The
// cast is needed because such bytes are negative where char is signed.
bool isAlnum(char c) { return isAlpha(c) || isDigit(c) || static_cast<unsigned char>(c) >= 0x80; }
bool isIdentStart(char c) { return isAlpha(c) || static_cast<unsigned char>(c) >= 0x80; }

int countLines(std::string_view s) {
    int n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

// The tokens hold views into the source and no copies, so the source must outlive them. An object
// is good for one run, since `pos` and `line` are not reset.
class Lexer {
public:
    explicit Lexer(std::string_view source) : src(source) {}

    // Fills `tokens`; on failure returns false and sets `error`.
    bool Run(std::vector<Token>& tokens, ParseError& error) {
        out = &tokens;
        bool trimNext = false;
        while (pos < src.size()) {
            // The closing marker " -}}" was read in the previous round; its effect on the text
            // that follows is applied here, before the next "{{" is looked for. The newlines
            // dropped are still counted, or later tokens would carry too small a line number.
            if (trimNext) {
                while (pos < src.size() && isSpace(src[pos])) {
                    line += src[pos] == '\n';
                    ++pos;
                }
                trimNext = false;
            }
            const std::size_t d = src.find("{{", pos);
            if (d == std::string_view::npos) {
                emitText(src.substr(pos));
                pos = src.size();
                break;
            }
            // The "-" is a trim marker only when a blank follows: "{{- 3}}" trims and yields 3,
            // while "{{-3}}" is the number -3.
            const bool trimLeft = d + 3 < src.size() && src[d + 2] == '-' && isSpace(src[d + 3]);
            std::size_t textEnd = d;
            if (trimLeft)
                while (textEnd > pos && isSpace(src[textEnd - 1])) --textEnd;
            emitText(src.substr(pos, textEnd - pos));
            // emitText has counted the lines of the text it was given. The blanks trimmed off its
            // end are counted here, so that the left delimiter gets its own line.
            line += countLines(src.substr(textEnd, d - textEnd));
            pos = d + (trimLeft ? 4 : 2);  // a trim marker is "-" and one space
            // A comment has to start directly after the delimiter or its trim marker. With an
            // extra blank the slash would go to lexAction and be refused as an unrecognized
            // character.
            if (src.substr(pos).starts_with("/*")) {
                const int startLine = line;
                // Starts behind the two opening characters, so that their star cannot also serve
                // as the star of the closing mark.
                const std::size_t end = src.find("*/", pos + 2);
                if (end == std::string_view::npos) return fail(error, startLine, "unclosed comment");
                line += countLines(src.substr(pos, end - pos));
                pos = end + 2;
                bool trim = false;
                // Only the closing delimiter may follow, so a comment cannot share its action with
                // anything else.
                if (!atRightDelim(trim)) return fail(error, startLine, "comment ends before closing delimiter");
                trimNext = trim;
                // A comment leaves no token, so the texts before and after it simply follow each
                // other as two Text tokens.
                continue;
            }
            out->push_back({Tok::LeftDelim, src.substr(d, 2), line, false});
            bool trim = false;
            if (!lexAction(error, trim)) return false;
            trimNext = trim;
        }
        // Stands at the end of each successful run, even for an empty source. The parser's peek
        // and next rely on it as the last token.
        out->push_back({Tok::Eof, {}, line, false});
        return true;
    }

private:
    bool fail(ParseError& error, int at, std::string text) {
        error = {at, std::move(text)};
        return false;
    }

    void emitText(std::string_view text) {
        // Two adjacent actions, or text trimmed to nothing, yield no Text token.
        if (text.empty()) return;
        // The token is stored before its newlines are counted, so it carries the line it begins
        // on.
        out->push_back({Tok::Text, text, line, false});
        line += countLines(text);
    }

    // At "}}" or " -}}": consumes it.
    bool atRightDelim(bool& trim) {
        // The blank is part of the marker: "{{x -}}" trims, while in "{{x-}}" the "-" is an
        // unrecognized character. Four characters are needed from `pos` on.
        if (pos + 3 < src.size() + 0 && isSpace(src[pos]) && src.substr(pos + 1).starts_with("-}}")) {
            line += src[pos] == '\n';
            pos += 4;
            trim = true;
            return true;
        }
        if (src.substr(pos).starts_with("}}")) {
            pos += 2;
            trim = false;
            return true;
        }
        return false;
    }

    // Expects `pos` just behind the left delimiter and its trim marker, and adds tokens up to and
    // including the closing delimiter. `trim` tells Run whether the text that follows loses its
    // leading blanks.
    bool lexAction(ParseError& error, bool& trim) {
        int parens = 0;
        for (;;) {
            bool space = false;
            for (;;) {
                if (pos >= src.size()) return fail(error, line, "unclosed action");
                // Tried before a blank is skipped, because the blank before "-}}" belongs to the
                // marker. With several blanks, the loop steps over them one at a time until only
                // the last stands before it.
                if (atRightDelim(trim)) {
                    if (parens > 0) return fail(error, line, "unclosed left paren");
                    // Has an empty text, so the parser's describe spells this token out and span
                    // gives nothing for a range that starts or ends with it.
                    out->push_back({Tok::RightDelim, {}, line, space});
                    return true;
                }
                if (!isSpace(src[pos])) break;
                line += src[pos] == '\n';
                ++pos;
                // Kept with the token, because the parser needs it to tell "$x .A", two operands,
                // from "$x.A", one.
                space = true;
            }
            const std::size_t start = pos;
            const char c = src[pos];
            Tok type;
            if (c == '|') {
                type = Tok::Pipe;
                ++pos;
            } else if (c == '(') {
                type = Tok::LParen;
                ++parens;
                ++pos;
            } else if (c == ')') {
                // Parentheses are balanced here already, so the parser does not meet a surplus
                // one.
                if (--parens < 0) return fail(error, line, "unexpected right paren");
                type = Tok::RParen;
                ++pos;
            } else if (c == ',') {
                type = Tok::Comma;
                ++pos;
            } else if (c == ':') {
                if (pos + 1 >= src.size() || src[pos + 1] != '=') return fail(error, line, "expected :=");
                type = Tok::Declare;
                pos += 2;
            } else if (c == '=') {
                type = Tok::Assign;
                ++pos;
            } else if (c == '"' || c == '\'') {
                ++pos;
                for (;;) {
                    if (pos >= src.size() || src[pos] == '\n')
                        return fail(error, line, c == '"' ? "unterminated quoted string" : "unterminated character constant");
                    // A backslash takes the next character with it, so the quote in "a\"b" does
                    // not end the literal. If this goes past the end of the source, the test at
                    // the top of the loop catches it. The escapes themselves are resolved later,
                    // by the parser's unquote.
                    if (src[pos] == '\\') {
                        pos += 2;
                        continue;
                    }
                    if (src[pos++] == c) break;
                }
                type = c == '"' ? Tok::String : Tok::Char;
            } else if (c == '`') {
                // Knows no escapes and may run over several lines, which are counted once the
                // token is stored.
                const std::size_t end = src.find('`', pos + 1);
                if (end == std::string_view::npos) return fail(error, line, "unterminated raw quoted string");
                pos = end + 1;
                type = Tok::RawString;
            } else if (c == '$') {
                // No name has to follow: a bare "$" is a variable too, the one the parser knows
                // from the start.
                ++pos;
                while (pos < src.size() && isAlnum(src[pos])) ++pos;
                type = Tok::Variable;
            } else if (c == '.') {
                // What follows the dot decides: ".A" is a field, ".5" a number, which the parser
                // then refuses as floating-point, and anything else leaves the dot by itself.
                if (pos + 1 < src.size() && isIdentStart(src[pos + 1])) {
                    lexFieldChain();
                    type = Tok::Field;
                } else if (pos + 1 < src.size() && isDigit(src[pos + 1])) {
                    lexNumber();
                    type = Tok::Number;
                } else {
                    ++pos;
                    type = Tok::Dot;
                }
            } else if (isDigit(c) || ((c == '-' || c == '+') && pos + 1 < src.size() && isDigit(src[pos + 1]))) {
                lexNumber();
                type = Tok::Number;
            } else if (isIdentStart(c)) {
                while (pos < src.size() && isAlnum(src[pos])) ++pos;
                type = keyword(src.substr(start, pos - start));
            } else {
                return fail(error, line, fmt::format("unrecognized character in action: {}", quoteChar(c)));
            }
            // The text keeps its quotes, sign or "$" as written. The line is that of the token's
            // first character; newlines inside it count only for what comes after.
            out->push_back({type, src.substr(start, pos - start), line, space});
            line += countLines(src.substr(start, pos - start));
            // A field path may follow a variable, a parenthesis or a field
            // directly: "$x.A", "(pipe).A".
            if ((type == Tok::Variable || type == Tok::RParen) && pos + 1 < src.size() && src[pos] == '.' &&
                isIdentStart(src[pos + 1])) {
                // Marked as having no blank before it, which is how parseOperand recognizes a path
                // that belongs to the operand in front.
                const std::size_t fieldStart = pos;
                lexFieldChain();
                out->push_back({Tok::Field, src.substr(fieldStart, pos - fieldStart), line, false});
            }
        }
    }

    // Takes ".A.B.C" as one token, to be split by the parser's splitPath. A dot with no name after
    // it is left where it is.
    void lexFieldChain() {
        while (pos + 1 < src.size() && src[pos] == '.' && isIdentStart(src[pos + 1])) {
            ++pos;
            while (pos < src.size() && isAlnum(src[pos])) ++pos;
        }
    }

    // Gathers more than is valid, such as "1.2.3" or "12ab", and leaves the verdict to parseInt.
    // That way the error can show the whole word and not just its first bad character.
    void lexNumber() {
        if (src[pos] == '+' || src[pos] == '-') ++pos;
        // A sign inside a number is taken only after an exponent letter: "1e+5" is one token, but
        // "1+5" ends after the 1.
        while (pos < src.size() && (isAlnum(src[pos]) || src[pos] == '.' ||
                                    ((src[pos] == '+' || src[pos] == '-') && (src[pos - 1] == 'e' || src[pos - 1] == 'E' ||
                                                                              src[pos - 1] == 'p' || src[pos - 1] == 'P'))))
            ++pos;
    }

    static std::string quoteChar(char c) {
        // Printable ASCII is shown as it is; other bytes are shown in hex, so that a control
        // character, byte 1 for example, appears as \x01 in the message.
        if (c >= 0x20 && c < 0x7f) return fmt::format("'{}'", c);
        return fmt::format("'\\x{:02x}'", static_cast<unsigned char>(c));
    }

    // Matches whole words in lower case only. Both true and false become Bool, and the parser
    // reads the token's text to tell them apart.
    static Tok keyword(std::string_view w) {
        static constexpr std::pair<std::string_view, Tok> words[] = {
            {"if", Tok::If}, {"else", Tok::Else}, {"end", Tok::End}, {"range", Tok::Range}, {"with", Tok::With},
            {"define", Tok::Define}, {"template", Tok::Template}, {"block", Tok::Block}, {"break", Tok::Break},
            {"continue", Tok::Continue}, {"true", Tok::Bool}, {"false", Tok::Bool}, {"nil", Tok::Nil},
        };
        for (const auto& [word, tok] : words)
            if (w == word) return tok;
        return Tok::Identifier;
    }

    std::string_view src;
    std::size_t pos = 0;
    int line = 1;
    // Points to the caller's vector while Run is at work.
    std::vector<Token>* out = nullptr;
};

}  // namespace

// The tokens added before an error stay in `tokens`, so they are of use only when this returns
// true.
bool Lex(std::string_view source, std::vector<Token>& tokens, ParseError& error) {
    Lexer lexer(source);
    return lexer.Run(tokens, error);
}

}  // namespace htmltemplate::detail
