// Token reader over JSON text that has already passed validation: it trusts
// the syntax and only finds token boundaries and decodes strings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace json::detail {

class Reader {
public:
    explicit Reader(std::string_view text) noexcept : pos(text.data()), end(text.data() + text.size()) {}

    [[nodiscard]] static bool IsNumberStart(char c) noexcept { return c == '-' || (c >= '0' && c <= '9'); }

    /// Skips white space; the first byte of the next token.
    [[nodiscard]] char Peek() noexcept {
        while (pos != end && (*pos == ' ' || *pos == '\n' || *pos == '\r' || *pos == '\t')) ++pos;
        return pos != end ? *pos : '\0';
    }

    void Null() noexcept { pos += 4; }
    [[nodiscard]] bool Bool() noexcept {
        const bool value = *pos == 't';
        pos += value ? 4 : 5;
        return value;
    }
    /// The number as written.
    [[nodiscard]] std::string_view Number() noexcept;
    /// Decodes the string at the reader into `out` (its old content dropped).
    void String(std::string& out);
    /// The decoded string: a view of the text when it needs no decoding,
    /// else of `scratch`, which receives the decoded bytes.
    [[nodiscard]] std::string_view StringView(std::string& scratch);

    void BeginObject() noexcept { ++pos; }
    /// The next key of the current object (decoded as by StringView) with its
    /// colon consumed; false once the closing brace is consumed.
    [[nodiscard]] bool NextKey(std::string_view& key, std::string& scratch);
    void BeginArray() noexcept { ++pos; }
    /// True when another element follows; false once the closing bracket is
    /// consumed.
    [[nodiscard]] bool NextElement() noexcept;
    /// Skips the whole value at the reader, however deep.
    void SkipValue() noexcept;
    /// Where the key that `NextKey` returned last begins (its opening quote).
    [[nodiscard]] const char* KeyStart() const noexcept { return keyStart; }
    /// Skips the value at the reader and returns its text.
    [[nodiscard]] std::string_view Raw() noexcept {
        (void)Peek();
        const char* start = pos;
        SkipValue();
        return {start, static_cast<std::size_t>(pos - start)};
    }

private:
    void skipString() noexcept;
    /// The bytes up to the closing quote when they need no decoding; else
    /// decodes them into `out`. `pos` ends after the closing quote.
    [[nodiscard]] bool plainString(std::string_view& plain) noexcept;
    void decodeString(std::string& out);

    const char* pos;
    const char* end;
    const char* keyStart = nullptr;
};

}  // namespace json::detail
