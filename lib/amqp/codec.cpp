// AMQP 0-9-1 wire format: the reader and writer of the protocol's types,
// field tables among them. Frames, the content header and the method
// arguments are in frames.cpp.
#include "amqp/detail/codec.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace amqp {
namespace {

// The limits of field tables, as errors read. Depth keeps the recursive
// reader's stack bounded; the item count keeps what a frame's bytes may
// turn into in memory (a map node or a value per item) within a few MiB.
const std::string tooManyItems = fmt::format("field table too large: more than {} fields and items", MaxTableItems);
// The level passed in counts from 1 for the outermost table, so a table at level MaxTableDepth is
// still read and the next one inside it fails.
const std::string tooDeep = fmt::format("field table nested too deeply: more than {} levels", MaxTableDepth);

}  // namespace

// ---- Reader ----

bool Reader::Bytes(std::size_t n, std::string_view& v) {
    // Comparing n with what is left, rather than pos + n with the size, can't overflow on a huge
    // length. The result is a view into the input and lives no longer than it. Once failed is set,
    // further reads fail too, so callers may chain them and check the outcome once.
    if (failed || n > Left()) return fail();
    v = data.substr(pos, n);
    pos += n;
    return true;
}

bool Reader::U8(std::uint8_t& v) {
    std::string_view b;
    if (!Bytes(1, b)) return false;
    v = static_cast<std::uint8_t>(b[0]);
    return true;
}

bool Reader::U16(std::uint16_t& v) {
    std::string_view b;
    if (!Bytes(2, b)) return false;
    // The casts to unsigned matter where char is signed: byte 0xFF would otherwise extend its sign
    // over the high bits. Big-endian, so bytes 0x01 0x2C give 1 * 256 + 44 = 300.
    v = static_cast<std::uint16_t>((static_cast<std::uint8_t>(b[0]) << 8) | static_cast<std::uint8_t>(b[1]));
    return true;
}

bool Reader::U32(std::uint32_t& v) {
    std::string_view b;
    if (!Bytes(4, b)) return false;
    // The target is written after all four bytes are known to be there, so a short input leaves it
    // unchanged.
    v = 0;
    for (char c : b) v = (v << 8) | static_cast<std::uint8_t>(c);
    return true;
}

bool Reader::U64(std::uint64_t& v) {
    std::string_view b;
    if (!Bytes(8, b)) return false;
    v = 0;
    for (char c : b) v = (v << 8) | static_cast<std::uint8_t>(c);
    return true;
}

bool Reader::ShortStr(std::string& v) {
    std::uint8_t n = 0;
    std::string_view b;
    // The length byte is consumed even when the text behind it is cut short; v then keeps its old
    // value.
    if (!U8(n) || !Bytes(n, b)) return false;
    v.assign(b);
    return true;
}

bool Reader::LongStr(std::string& v) {
    std::uint32_t n = 0;
    std::string_view b;
    if (!U32(n) || !Bytes(n, b)) return false;
    v.assign(b);
    return true;
}

// `level` counts the tables and arrays around what is read: a field table's
// own fields are on level 1.
bool Reader::FieldTable(Table& v) { return tableAt(v, 1); }
// A bare value starts on level 0, so a table or array directly in it is on level 1, like a table
// read by FieldTable.
bool Reader::Value(FieldValue& v) { return valueAt(v, 0); }

// Runs read on a window that ends n bytes after the current position, so an inner length can't
// reach into the data behind its container. The callers loop until the window is empty, which
// leaves pos exactly at its end when the outer view is put back. On failure the narrowed window
// stays, as nothing more is read.
template <class F>
bool Reader::nested(std::uint32_t n, F read) {
    if (failed || n > Left()) return fail();
    const std::string_view outer = data;
    data = data.substr(0, pos + n);
    if (!read()) return fail();
    data = outer;
    return true;
}

bool Reader::tableAt(Table& v, int level) {
    // Checked before the length is read, so the recursion stops at the limit whatever the input
    // announces.
    if (level > MaxTableDepth) return beyond(tooDeep);
    std::uint32_t n = 0;
    if (!U32(n)) return false;
    v.clear();
    return nested(n, [&] {
        while (Left() > 0) {
            // The counter belongs to the reader, not to this table, so nested tables and arrays
            // draw on the same budget.
            if (++items > MaxTableItems) return beyond(tooManyItems);
            std::string key;
            FieldValue value;
            if (!ShortStr(key) || !valueAt(value, level)) return fail();
            // When a key occurs twice, the later field wins.
            v.insert_or_assign(std::move(key), std::move(value));
        }
        return true;
    });
}

bool Reader::valueAt(FieldValue& v, int level) {
    std::uint8_t kind = 0;
    if (!U8(kind)) return false;
    switch (kind) {
        case 't': {
            std::uint8_t b = 0;
            if (!U8(b)) return false;
            v.Value = b != 0;
            return true;
        }
        case 'b': {
            std::uint8_t b = 0;
            if (!U8(b)) return false;
            // Signed octet: byte 0xFF becomes -1.
            v.Value = static_cast<std::int8_t>(b);
            return true;
        }
        case 'B': {
            std::uint8_t b = 0;
            if (!U8(b)) return false;
            // Unsigned octet, widened to 16 bits so that 0xFF stays 255. Unsigned 16-bit and
            // 32-bit values below are likewise stored in the next larger signed type.
            v.Value = static_cast<std::int16_t>(b);
            return true;
        }
        case 's': {
            std::uint16_t x = 0;
            if (!U16(x)) return false;
            v.Value = static_cast<std::int16_t>(x);
            return true;
        }
        case 'u': {
            std::uint16_t x = 0;
            if (!U16(x)) return false;
            v.Value = static_cast<std::int32_t>(x);
            return true;
        }
        case 'I': {
            std::uint32_t x = 0;
            if (!U32(x)) return false;
            v.Value = static_cast<std::int32_t>(x);
            return true;
        }
        case 'i': {
            std::uint32_t x = 0;
            if (!U32(x)) return false;
            v.Value = static_cast<std::int64_t>(x);
            return true;
        }
        case 'l': {
            std::uint64_t x = 0;
            if (!U64(x)) return false;
            v.Value = static_cast<std::int64_t>(x);
            return true;
        }
        case 'f': {
            std::uint32_t x = 0;
            if (!U32(x)) return false;
            v.Value = std::bit_cast<float>(x);
            return true;
        }
        case 'd': {
            std::uint64_t x = 0;
            if (!U64(x)) return false;
            v.Value = std::bit_cast<double>(x);
            return true;
        }
        case 'D': {
            std::uint8_t scale = 0;
            std::uint32_t x = 0;
            if (!U8(scale) || !U32(x)) return false;
            // A decimal is a scale byte and a signed 32-bit number: scale 2 with 1234 gives 12.34.
            // The loop divides at most 32 times, however large the scale byte. The result is a
            // double, so the exact decimal form is not kept.
            double d = static_cast<double>(static_cast<std::int32_t>(x));
            for (int i = 0; i < scale && i < 32; ++i) d /= 10;
            v.Value = d;
            return true;
        }
        case 'S':
        // Both kinds end up as a string, so the writer sends an 'x' value back as 'S'.
        case 'x': {
            std::string s;
            if (!LongStr(s)) return false;
            v.Value = std::move(s);
            return true;
        }
        case 'A': {
            std::uint32_t n = 0;
            if (!U32(n)) return false;
            // An array counts as a level just as a table does; otherwise arrays within arrays
            // could recurse without limit.
            if (level + 1 > MaxTableDepth) return beyond(tooDeep);
            std::vector<FieldValue> list;
            if (!nested(n, [&] {
                    while (Left() > 0) {
                        if (++items > MaxTableItems) return beyond(tooManyItems);
                        FieldValue item;
                        if (!valueAt(item, level + 1)) return fail();
                        list.push_back(std::move(item));
                    }
                    return true;
                }))
                return false;
            v.Value = std::move(list);
            return true;
        }
        case 'T': {
            std::uint64_t x = 0;
            if (!U64(x)) return false;
            // Kept unsigned, which is what tells a timestamp from an 'l' integer when the value is
            // written again.
            v.Value = x;
            return true;
        }
        case 'F': {
            auto t = std::make_shared<Table>();
            if (!tableAt(*t, level + 1)) return false;
            v.Value = std::move(t);
            return true;
        }
        case 'V':
            v.Value = std::monostate{};
            return true;
        default:
            // The length of an unknown kind can't be known, so there is no way to skip it and go
            // on.
            return fail();
    }
}

// ---- Writer ----

void Writer::U8(std::uint8_t v) { out.push_back(static_cast<char>(v)); }
void Writer::U16(std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xff));
}
void Writer::U32(std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}
void Writer::U64(std::uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}
void Writer::ShortStr(std::string_view v) {
    // The length has to fit one byte, so longer text is cut: 300 bytes go out as the first 255.
    if (v.size() > 255) v = v.substr(0, 255);
    U8(static_cast<std::uint8_t>(v.size()));
    out.append(v);
}
void Writer::LongStr(std::string_view v) {
    U32(static_cast<std::uint32_t>(v.size()));
    out.append(v);
}

// The length is known only after the fields are written, so four zero bytes hold its place and are
// overwritten at the end. The length leaves out those four bytes: a single field "a" = true takes
// 2 bytes for the key and 2 for the value, so n is 4. The offset is remembered rather than a
// pointer, because out may reallocate as it grows.
void Writer::FieldTable(const Table& v) {
    std::size_t at = out.size();
    U32(0);
    for (const auto& [key, value] : v) {
        ShortStr(key);
        Value(value);
    }
    auto n = static_cast<std::uint32_t>(out.size() - at - 4);
    for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
}

// The stored C++ type picks the wire kind, so a value that was read may go out under another kind:
// an unsigned octet was stored as 16 bits and leaves as 's', a decimal leaves as 'd'. A new
// alternative in FieldValue needs an overload here, and care is needed that it doesn't convert
// silently to one of these.
void Writer::Value(const FieldValue& v) {
    struct Visit {
        Writer& w;
        void operator()(std::monostate) const { w.U8('V'); }
        void operator()(bool b) const {
            w.U8('t');
            w.U8(b ? 1 : 0);
        }
        void operator()(std::int8_t x) const {
            w.U8('b');
            w.U8(static_cast<std::uint8_t>(x));
        }
        void operator()(std::int16_t x) const {
            w.U8('s');
            w.U16(static_cast<std::uint16_t>(x));
        }
        void operator()(std::int32_t x) const {
            w.U8('I');
            w.U32(static_cast<std::uint32_t>(x));
        }
        void operator()(std::int64_t x) const {
            w.U8('l');
            w.U64(static_cast<std::uint64_t>(x));
        }
        void operator()(float x) const {
            w.U8('f');
            w.U32(std::bit_cast<std::uint32_t>(x));
        }
        void operator()(double x) const {
            w.U8('d');
            w.U64(std::bit_cast<std::uint64_t>(x));
        }
        void operator()(const std::string& s) const {
            w.U8('S');
            w.LongStr(s);
        }
        void operator()(const std::vector<FieldValue>& items) const {
            w.U8('A');
            // Same placeholder scheme as in FieldTable; nested items append to the same buffer and
            // fill in their own lengths first.
            std::size_t at = w.out.size();
            w.U32(0);
            for (const auto& item : items) w.Value(item);
            auto n = static_cast<std::uint32_t>(w.out.size() - at - 4);
            for (int i = 0; i < 4; ++i)
                w.out[at + static_cast<std::size_t>(i)] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
        }
        void operator()(const std::shared_ptr<Table>& t) const {
            w.U8('F');
            // A null table is written as an empty one, with length 0.
            if (t)
                w.FieldTable(*t);
            else
                w.U32(0);
        }
        void operator()(std::uint64_t ts) const {
            w.U8('T');
            w.U64(ts);
        }
    };
    std::visit(Visit{*this}, v.Value);
}

}  // namespace amqp
