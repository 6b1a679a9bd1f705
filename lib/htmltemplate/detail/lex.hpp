// Internal: the lexer of the template language. It cuts the source into
// text and the tokens of {{ actions }}, with trim markers and comments
// already applied.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace htmltemplate::detail {

enum class Tok : std::uint8_t {
    Text, LeftDelim, RightDelim, Field, Variable, Identifier, String, RawString, Char, Number,
    Bool, Dot, Nil, Pipe, LParen, RParen, Declare, Assign, Comma,
    If, Else, End, Range, With, Define, Template, Block, Break, Continue, Eof,
};

struct Token {
    Tok Type = Tok::Eof;
    std::string_view Val;
    int Line = 0;
    bool SpaceBefore = false;
};

/// Where and why lexing or parsing stopped.
struct ParseError {
    int Line;
    std::string Text;
};

/// Appends the tokens of `source` to `tokens`, the last one Eof. On a
/// lexical error returns false with `error` set.
[[nodiscard]] bool Lex(std::string_view source, std::vector<Token>& tokens, ParseError& error);

}  // namespace htmltemplate::detail
