// The built-in functions of the template language (and, or and not; len,
// index and slice; print, printf and println; the comparisons; html, js and
// urlquery; date and visible) and the names of the escapers the contextual
// escaper adds to pipelines. And and or, which evaluate their arguments
// lazily, are the executor's. No function makes a text longer than the
// limit it is given.
#include "htmltemplate/detail/funcs.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "htmltemplate/detail/dates.hpp"
#include "htmltemplate/detail/escapers.hpp"
#include "htmltemplate/detail/format.hpp"

namespace htmltemplate::detail {
namespace {

// Read in both directions: LookupFunc goes from name to value, FuncName from value to the name
// used in error texts. A name listed here is also reserved, because AddFunction refuses it.
constexpr std::pair<std::string_view, Func> funcNames[] = {
    {"and", Func::And}, {"or", Func::Or}, {"not", Func::Not}, {"len", Func::Len}, {"index", Func::Index},
    {"slice", Func::Slice}, {"print", Func::Print}, {"printf", Func::Printf}, {"println", Func::Println},
    {"eq", Func::Eq}, {"ne", Func::Ne}, {"lt", Func::Lt}, {"le", Func::Le}, {"gt", Func::Gt}, {"ge", Func::Ge},
    {"html", Func::Html}, {"js", Func::Js}, {"urlquery", Func::Urlquery},
    {"date", Func::Date}, {"visible", Func::Visible},
    {"_html_template_htmlescaper", Func::EscHTML}, {"_html_template_rcdataescaper", Func::EscRCDATA},
    {"_html_template_attrescaper", Func::EscAttr}, {"_html_template_nospaceescaper", Func::EscNospace},
    {"_html_template_commentescaper", Func::EscComment}, {"_html_template_htmlnamefilter", Func::EscNameFilter},
    {"_html_template_urlfilter", Func::EscURLFilter}, {"_html_template_urlnormalizer", Func::EscURLNormalizer},
    {"_html_template_urlescaper", Func::EscURLEscaper}, {"_html_template_jsvalescaper", Func::EscJSVal},
    {"_html_template_jsstrescaper", Func::EscJSStr}, {"_html_template_jstmpllitescaper", Func::EscJSTmplLit},
    {"_html_template_jsregexpescaper", Func::EscJSRegexp}, {"_html_template_cssvaluefilter", Func::EscCSSValue},
    {"_html_template_cssescaper", Func::EscCSS}, {"_html_template_srcsetescaper", Func::EscSrcset},
    {"_eval_args_", Func::EvalArgs},
};

// The added functions: written at start, read by every parse.
struct Added {
    // Held exclusively by AddFunction and shared by FindAdded. It guards the two containers, not
    // the use of an entry after FindAdded has returned it.
    std::shared_mutex lock;
    // A deque because emplace_back leaves references to its existing elements valid. A vector
    // could move them and leave the pointers in byName dangling.
    std::deque<AddedFunction> entries;
    // Points into entries, at the latest function added under each name. The transparent
    // std::less<> lets FindAdded search with a string_view without building a string.
    std::map<std::string, const AddedFunction*, std::less<>> byName;
};

// The table is built on the first call, so a function can be added even while other static objects
// are still being initialised.
Added& added() {
    static Added table;
    return table;
}

std::unexpected<std::string> failure(std::string message) { return std::unexpected(std::move(message)); }

// Takes the count received before the count wanted, the reverse of the order in the message. Both
// are std::size_t, so swapping them would compile unnoticed.
std::unexpected<std::string> wantArgs(std::string_view name, std::size_t got, std::size_t want) {
    return failure(fmt::format("wrong number of args for {}: want {} got {}", name, want, got));
}

std::unexpected<std::string> callError(std::string_view name, std::string_view msg) {
    return failure(fmt::format("error calling {}: {}", name, msg));
}

bool basic(Kind k) { return k == Kind::Bool || k == Kind::Int || k == Kind::String; }

// -1, 0, 1 ordering, or an error text.
std::expected<int, std::string> compare(std::string_view name, const Value& a, const Value& b, bool equalityOnly) {
    // For eq and ne, nil is a legal operand: two absent values are equal, and an absent one
    // differs from anything else. Here 1 means just "different", not "greater".
    if (equalityOnly && (a.IsAbsent() || b.IsAbsent())) return a.IsAbsent() && b.IsAbsent() ? 0 : 1;
    if (!basic(a.GetKind()) || !basic(b.GetKind())) return callError(name, "invalid type for comparison");
    // Values of different kinds are an error rather than unequal, so comparing 1 with "1" fails
    // even for eq.
    if (a.GetKind() != b.GetKind()) return callError(name, "incompatible types for comparison");
    switch (a.GetKind()) {
    case Kind::Bool:
        // Booleans have no order, so they reach the comparison below for eq and ne alone.
        if (!equalityOnly) return callError(name, "invalid type for comparison");
        return a.AsBool() == b.AsBool() ? 0 : 1;
    case Kind::Int: return a.AsInt() < b.AsInt() ? -1 : a.AsInt() > b.AsInt() ? 1 : 0;
    default: {
        // Texts compare byte by byte, with no locale: "Z" sorts before "a". compare may return any
        // negative or positive number, so the sign is reduced to -1, 0 or 1.
        const int c = a.AsText().compare(b.AsText());
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    }
}

// Copies the part, since it is a view into an argument's text and the result must own its bytes.
Value textResult(std::string_view part) { return Value::OwnedText(std::string(part)); }

// The texts of a call's arguments as fmt.Sprint joins them: a blank between
// two operands where neither is a text. `noValue` is what an untyped nil
// prints as ("<no value>" for html, js and urlquery, whose arguments are
// printed as the executor prints them; "<nil>" elsewhere). Returns false
// once `s` holds more than `limit` bytes.
bool sprint(std::span<const Value> argv, std::string& s, bool spaces, std::string_view noValue, std::size_t limit) {
    bool prevString = false;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const Value& v = argv[i];
        const bool untypedNil = v.IsAbsent() && v.Type() == nullptr;
        // An untyped nil printed as "<no value>" counts as a text and so gets no blank beside it,
        // while "<nil>" does not count as one. Nil followed by 1 gives "<no value>1" for html but
        // "<nil> 1" for print.
        const bool isString = v.GetKind() == Kind::String || (untypedNil && noValue != "<nil>");
        // With `spaces` set (println) a blank goes between all operands. Otherwise 1, 2, "a", 3
        // gives "1 2a3": the blank appears just between the two numbers.
        if (i > 0 && (spaces || (!isString && !prevString))) s += ' ';
        if (untypedNil) s += noValue;
        else if (v.GetKind() == Kind::String) s += v.AsText();
        else PrintV(v, s);
        prevString = isString;
        // Tested after each operand is appended, so `s` may overshoot by one operand's text. On
        // false the callers drop it and report an error.
        if (s.size() > limit) return false;
    }
    return true;
}

// A single text is returned as a view of the argument itself, without a copy. Otherwise the view
// is into `scratchText`, which the caller must keep alive and unchanged while using the result.
std::string_view textOf(std::span<const Value> argv, std::string& scratchText) {
    if (argv.size() == 1 && argv[0].GetKind() == Kind::String) return argv[0].AsText();
    // The largest std::size_t as the limit means sprint cannot stop early, so its result is
    // ignored. Callers check the size of what they make from this text instead.
    sprint(argv, scratchText, false, "<nil>", static_cast<std::size_t>(-1));
    return scratchText;
}

std::unexpected<std::string> tooLong(std::string_view name, std::size_t limit) {
    return callError(name, fmt::format("result exceeds the output limit of {} bytes", limit));
}

// Checks the kind but not the range. Callers must reject negative values before converting to
// std::size_t.
std::expected<std::int64_t, std::string> intArg(std::string_view name, const Value& v) {
    if (v.GetKind() != Kind::Int) return callError(name, fmt::format("cannot index slice/array with type {}", v.TypeName()));
    return v.AsInt();
}

}  // namespace

// The pointer stays valid after the lock is released, because entries are neither removed nor
// changed once added. Returns nullptr for an unknown name; built-in names are found by LookupFunc
// instead.
const AddedFunction* FindAdded(std::string_view name) {
    Added& table = added();
    const std::shared_lock hold(table.lock);
    const auto it = table.byName.find(name);
    return it == table.byName.end() ? nullptr : it->second;
}

// The size is checked after the call, since the function is not told the limit. Results that are
// not texts pass through unmeasured.
FuncResult CallAdded(const AddedFunction& f, std::span<const Value> argv, std::size_t limit) {
    auto result = f.Call(argv);
    if (!result) return callError(f.Name, result.error());
    if (result->GetKind() == Kind::String && result->AsText().size() > limit) return tooLong(f.Name, limit);
    return result;
}

// Func::None means that no built-in has this name, which is also how AddFunction tells that a name
// is free.
Func LookupFunc(std::string_view name) {
    for (const auto& [n, f] : funcNames)
        if (n == name) return f;
    return Func::None;
}

// Values without a row in the table, such as Func::Added and Func::None, come out as "?".
std::string_view FuncName(Func f) {
    for (const auto& [n, g] : funcNames)
        if (g == f) return n;
    return "?";
}

// Depends on the order of the enumerators: everything declared from EscHTML onwards counts as an
// escaper, so an ordinary function placed after it would be taken for one.
bool IsEscaper(Func f) { return f >= Func::EscHTML; }

// True means the result may be a newly built text, not that it must be: slice returns a list when
// given a list.
bool MakesText(Func f) {
    switch (f) {
    case Func::Slice:
    case Func::Print:
    case Func::Printf:
    case Func::Println:
    case Func::Html:
    case Func::Js:
    case Func::Urlquery:
    case Func::Date:
    case Func::Visible:
    case Func::Added:
    case Func::EvalArgs: return true;
    default: return IsEscaper(f);
    }
}

// Runs one call on arguments that are already evaluated. Each case checks the argument count
// before touching argv, and failures come back as error texts. `locale` matters to date alone.
FuncResult CallBuiltin(Func f, std::span<const Value> argv, std::size_t limit, std::string_view locale) {
    const std::string_view name = FuncName(f);
    const std::size_t n = argv.size();
    switch (f) {
    case Func::Not:
        if (n != 1) return wantArgs(name, n, 1);
        return Value::Bool(!Truth(argv[0]));
    case Func::Len: {
        if (n != 1) return wantArgs(name, n, 1);
        const Value& v = argv[0];
        switch (v.GetKind()) {
        // Counts bytes, not characters: "é" in UTF-8 has length 2.
        case Kind::String: return Value::Int(static_cast<std::int64_t>(v.AsText().size()));
        case Kind::Map: return Value::Int(static_cast<std::int64_t>(v.Type()->Len(v.Object())));
        case Kind::List: return Value::Int(static_cast<std::int64_t>(v.ListLen()));
        // An absent value without a type is a plain nil and gets its own message. One with a type
        // falls through to the message that names the type.
        case Kind::Absent:
            if (v.Type() == nullptr) return callError(name, "len of nil pointer");
            [[fallthrough]];
        default: return callError(name, fmt::format("len of type {}", v.TypeName()));
        }
    }
    case Func::Index: {
        if (n < 1) return failure("wrong number of args for index: want at least 1 got 0");
        // Holds the value reached so far; each further argument steps one level down. For a map m,
        // index m "a" 2 looks up "a" and then takes element 2 of the result. With no indexes the
        // item itself is returned.
        Value item = argv[0];
        for (std::size_t i = 1; i < n; ++i) {
            const Value& idx = argv[i];
            switch (item.GetKind()) {
            case Kind::Map: {
                if (idx.GetKind() != Kind::String)
                    return callError(name, fmt::format("value has type {}; should be string", idx.TypeName()));
                bool found = false;
                // `found` is not consulted, so a missing key is no error here and yields whatever
                // Lookup returns. If that is absent, a further index ends in the Absent case
                // below.
                item = item.Type()->Lookup(item.Object(), idx.AsText(), found);
                break;
            }
            case Kind::List: {
                auto k = intArg(name, idx);
                if (!k) return std::unexpected(std::move(k.error()));
                // The sign is tested before the conversion to unsigned. Valid indexes run from 0
                // to the length minus 1.
                if (*k < 0 || static_cast<std::size_t>(*k) >= item.ListLen())
                    return callError(name, fmt::format("index out of range: {}", *k));
                item = item.ListAt(static_cast<std::size_t>(*k));
                break;
            }
            case Kind::String: {
                auto k = intArg(name, idx);
                if (!k) return std::unexpected(std::move(k.error()));
                if (*k < 0 || static_cast<std::size_t>(*k) >= item.AsText().size())
                    return callError(name, fmt::format("index out of range: {}", *k));
                // Indexing a text gives one byte, not a character: index "abc" 1 is 98. The cast
                // to std::uint8_t keeps bytes from 0x80 up from turning negative where char is
                // signed.
                item = Value::Byte(static_cast<std::uint8_t>(item.AsText()[static_cast<std::size_t>(*k)]));
                break;
            }
            case Kind::Absent:
                return callError(name, item.Type() == nullptr ? "index of untyped nil" : "index of nil pointer");
            default: return callError(name, fmt::format("can't index item of type {}", item.TypeName()));
            }
        }
        return item;
    }
    case Func::Slice: {
        if (n < 1) return failure("wrong number of args for slice: want at least 1 got 0");
        const Value& item = argv[0];
        // n counts the item too, so four arguments mean three indexes.
        if (n > 4) return callError(name, fmt::format("too many slice indexes: {}", n - 1));
        std::size_t len = 0;
        if (item.GetKind() == Kind::String) {
            if (n == 4) return callError(name, "cannot 3-index slice a string");
            len = item.AsText().size();
        } else if (item.GetKind() == Kind::List) {
            len = item.ListLen();
        } else if (item.IsAbsent()) {
            return callError(name, "slice of untyped nil");
        } else {
            return callError(name, fmt::format("can't slice item of type {}", item.TypeName()));
        }
        // Start, end and the optional third bound, preset so that omitted indexes select
        // everything to the end. For length 5 and the single index 1 this becomes {1, 5, 5}.
        std::size_t idx[3] = {0, len, len};
        for (std::size_t i = 1; i < n; ++i) {
            auto k = intArg(name, argv[i]);
            if (!k) return std::unexpected(std::move(k.error()));
            // Unlike index, an index equal to the length is allowed here and gives an empty tail.
            if (*k < 0 || static_cast<std::size_t>(*k) > len)
                return callError(name, fmt::format("index out of range: {}", *k));
            idx[i - 1] = static_cast<std::size_t>(*k);
        }
        // Keeps the unsigned subtraction idx[1] - idx[0] below from wrapping round to a huge
        // length.
        if (idx[0] > idx[1]) return callError(name, fmt::format("invalid slice index: {} > {}", idx[0], idx[1]));
        // The third index is validated but has no effect on the result, which is built from the
        // first two.
        if (n == 4 && idx[1] > idx[2]) return callError(name, fmt::format("invalid slice index: {} > {}", idx[1], idx[2]));
        // The cut is by bytes, so it can split a multi-byte character.
        if (item.GetKind() == Kind::String) return textResult(item.AsText().substr(idx[0], idx[1] - idx[0]));
        return item.SubList(idx[0], idx[1] - idx[0]);
    }
    case Func::Print:
    case Func::Println:
    case Func::EvalArgs: {
        // A lone text goes back unchanged, without a copy or a limit check, as nothing is made
        // longer.
        if (f == Func::EvalArgs && n == 1 && argv[0].GetKind() == Kind::String) return argv[0];
        std::string s;
        if (!sprint(argv, s, f == Func::Println, "<nil>", limit)) return tooLong(name, limit);
        if (f == Func::Println) s += '\n';
        // Needed again for println: sprint accepts a text of exactly `limit` bytes, and the
        // newline then takes it one over.
        if (s.size() > limit) return tooLong(name, limit);
        return Value::OwnedText(std::move(s));
    }
    case Func::Printf: {
        if (n < 1) return failure("wrong number of args for printf: want at least 1 got 0");
        if (argv[0].GetKind() != Kind::String)
            return failure(fmt::format("wrong type for value; expected string; got {}", argv[0].TypeName()));
        std::string s;
        if (!Printf(argv[0].AsText(), argv.subspan(1), s, limit)) return tooLong(name, limit);
        return Value::OwnedText(std::move(s));
    }
    case Func::Eq: {
        if (n < 2) return callError(name, "missing argument for comparison");
        // The first argument is compared with each of the others in turn, and the first match ends
        // the loop. So eq 1 1 "a" is true, while eq 1 "a" 1 fails on the mismatched kinds before
        // reaching the match.
        for (std::size_t i = 1; i < n; ++i) {
            auto c = compare(name, argv[0], argv[i], true);
            if (!c) return std::unexpected(std::move(c.error()));
            if (*c == 0) return Value::Bool(true);
        }
        return Value::Bool(false);
    }
    case Func::Ne:
    case Func::Lt:
    case Func::Le:
    case Func::Gt:
    case Func::Ge: {
        if (n != 2) return wantArgs(name, n, 2);
        // Just ne asks for equality only, so it accepts booleans and nil where the ordering
        // functions report an error.
        auto c = compare(name, argv[0], argv[1], f == Func::Ne);
        if (!c) return std::unexpected(std::move(c.error()));
        switch (f) {
        case Func::Ne: return Value::Bool(*c != 0);
        case Func::Lt: return Value::Bool(*c < 0);
        case Func::Le: return Value::Bool(*c <= 0);
        case Func::Gt: return Value::Bool(*c > 0);
        default: return Value::Bool(*c >= 0);
        }
    }
    case Func::Html:
    case Func::Js:
    case Func::Urlquery: {
        // The arguments print as the executor prints them: an untyped nil
        // (a missing map entry, say) as "<no value>".
        std::string scratchText;
        // Views either the argument or `scratchText`, which is why that string is declared outside
        // the branch that fills it.
        std::string_view in;
        if (n == 1 && argv[0].GetKind() == Kind::String) {
            in = argv[0].AsText();
        } else {
            if (!sprint(argv, scratchText, false, "<no value>", limit)) return tooLong(name, limit);
            in = scratchText;
        }
        std::string s;
        if (f == Func::Html) BuiltinHTML(in, s, limit);
        else if (f == Func::Js) BuiltinJS(in, s, limit);
        else BuiltinURLQuery(in, s, limit);
        // The three calls above report nothing back, so an overrun is recognised by the length of
        // `s`.
        if (s.size() > limit) return tooLong(name, limit);
        return Value::OwnedText(std::move(s));
    }
    case Func::Date: {
        // Evaluated before the argument count is checked, hence its own test of n.
        const bool skeleton = n >= 1 && argv[0].GetKind() == Kind::String && argv[0].AsText().starts_with(SkeletonPrefix);
        if (n != 2 && n != 3) return wantArgs(name, n, 2);
        if (argv[0].GetKind() != Kind::String)
            return failure(fmt::format("wrong type for value; expected string; got {}", argv[0].TypeName()));
        const Value& when = argv[1];
        if (when.IsAbsent() && when.Type() == nullptr) return failure("invalid value; expected int");
        // Type() can be dereferenced here because the check above has already returned for a nil
        // without a type.
        if (when.IsAbsent() && when.Type()->ValueKind == Kind::Int)
            return failure("dereference of nil pointer of type int");
        if (when.GetKind() != Kind::Int)
            return failure(fmt::format("wrong type for value; expected int; got {}", when.TypeName()));
        // An optional IANA zone; an empty one is the default zone.
        std::string_view zone;
        if (n == 3) {
            if (argv[2].GetKind() != Kind::String)
                return failure(fmt::format("wrong type for value; expected string; got {}", argv[2].TypeName()));
            zone = argv[2].AsText();
        }
        std::string s;
        // A skeleton is formatted by locale, any other layout by FormatTime. FormatTime finds the
        // default zone itself when `zone` is empty, but FormatSkeleton is handed a name, so the
        // default is looked up here. `fallback` must outlive the call, which gets a view of it.
        if (skeleton) {
            // The default zone is the configured one, else the process's own.
            const std::string fallback = zone.empty() ? DefaultTimeZoneName() : std::string();
            if (auto made = FormatSkeleton(argv[0].AsText().substr(SkeletonPrefix.size()), when.AsInt(),
                                           zone.empty() ? std::string_view(fallback) : zone, locale, s);
                !made)
                return callError(name, made.error());
        } else if (!FormatTime(argv[0].AsText(), when.AsInt(), zone, s, locale.empty() ? nullptr : NamesOf(locale))) {
            // An unknown zone name is the one reason FormatTime returns false, so an empty `zone`
            // does not lead here.
            return callError(name, fmt::format("unknown time zone \"{}\"", zone));
        }
        // Neither formatter is given the limit, so the finished text is measured here.
        if (s.size() > limit) return tooLong(name, limit);
        return Value::OwnedText(std::move(s));
    }
    case Func::Visible: {
        if (n != 1) return wantArgs(name, n, 1);
        std::string scratchText;
        std::string s;
        // AppendVisible stops soon after passing the limit and leaves `s` longer than it, which
        // the next check turns into an error.
        AppendVisible(textOf(argv, scratchText), s, limit);
        if (s.size() > limit) return tooLong(name, limit);
        return Value::OwnedText(std::move(s));
    }
    default: {
        // An escaper used as an ordinary function (only through the
        // escaper's own edits).
        if (n != 1) return wantArgs(name, n, 1);
        std::string s;
        // This escaper gets the value itself rather than its printed text, so a number and a text
        // with the same digits can still be told apart.
        if (f == Func::EscJSVal) {
            AppendJSValue(argv[0], s);
        } else {
            std::string scratchText;
            ApplyEscaper(f, textOf(argv, scratchText), s, limit);
        }
        if (s.size() > limit) return tooLong(name, limit);
        return Value::OwnedText(std::move(s));
    }
    }
}

}  // namespace htmltemplate::detail

namespace htmltemplate {

// Refuses the names of built-ins and escapers and returns false for them. Adding the same name
// twice succeeds, and later lookups find the newer function. The older entry stays in the deque,
// so pointers FindAdded has already given out keep working.
bool AddFunction(std::string name, AddedCall f) {
    if (detail::LookupFunc(name) != detail::Func::None) return false;
    detail::Added& table = detail::added();
    const std::unique_lock hold(table.lock);
    const detail::AddedFunction& entry = table.entries.emplace_back(detail::AddedFunction{std::move(name), std::move(f)});
    // Uses entry.Name because `name` was moved from on the line above. Plain insert would keep the
    // older function when a name is added again.
    table.byName.insert_or_assign(entry.Name, &entry);
    return true;
}

}  // namespace htmltemplate
