// The executor: walks a parsed, escaped template over a Value and appends
// the output to a buffer. Also the built-in functions and the Template API.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/quote.hpp"

#include <cerrno>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "htmltemplate/ast.hpp"
#include "htmltemplate/escapers.hpp"
#include "htmltemplate/funcs.hpp"
#include "htmltemplate/parse.hpp"
#include "htmltemplate/template.hpp"

namespace htmltemplate {
namespace detail {
namespace {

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
};

constexpr int maxExecDepth = 100;
// Bound on nodes visited and loop iterations per execution, so that a
// runaway template (huge ranges, exponential template calls) fails instead
// of hanging the consumer.
constexpr std::size_t maxExecSteps = 10'000'000;

}  // namespace

Func LookupFunc(std::string_view name) {
    for (const auto& [n, f] : funcNames)
        if (n == name) return f;
    return Func::None;
}

std::string_view FuncName(Func f) {
    for (const auto& [n, g] : funcNames)
        if (g == f) return n;
    return "?";
}

bool IsEscaper(Func f) { return f >= Func::EscHTML; }

namespace {

// Applies a text escaper.
void applyEscaper(Func f, std::string_view in, std::string& out) {
    switch (f) {
    case Func::EscHTML:
    case Func::EscRCDATA:
    case Func::EscAttr: EscapeHTML(in, out); return;
    case Func::EscNospace: EscapeNospace(in, out); return;
    case Func::EscComment: return;
    case Func::EscNameFilter: FilterAttrName(in, out); return;
    case Func::EscURLFilter: FilterURL(in, out); return;
    case Func::EscURLNormalizer: NormalizeURL(in, out); return;
    case Func::EscURLEscaper: EscapeURLPart(in, out); return;
    case Func::EscJSStr: EscapeJSString(in, out); return;
    case Func::EscJSTmplLit: EscapeJSTemplate(in, out); return;
    case Func::EscJSRegexp: EscapeJSRegexp(in, out); return;
    case Func::EscCSSValue: FilterCSSValue(in, out); return;
    case Func::EscCSS: EscapeCSS(in, out); return;
    case Func::EscSrcset: FilterSrcset(in, out); return;
    default: return;
    }
}

// A value as a JavaScript expression: JSON, padded so that it never joins
// the tokens around it.
void jsValue(const Value& v, std::string& out) {
    switch (v.GetKind()) {
    case Kind::Absent:
    case Kind::Bool:
    case Kind::Int:
        out.push_back(' ');
        AppendJSON(v, out);
        out.push_back(' ');
        return;
    default: AppendJSON(v, out);
    }
}

enum class Flow { Normal, Break, Continue };

class Executor {
public:
    Executor(const Set& s, std::string& o) : set(s), out(o) {}

    base::Status Run(const Tree& t, const Value& dot) {
        tree = &t;
        vars.emplace_back("$", dot);
        frame = 0;
        auto r = walk(t.Root, dot);
        if (!r) return base::Fail(std::move(r.error()));
        return {};
    }

private:
    base::Error fail(std::string_view message) const {
        return base::Error(fmt::format("template: {}:{}: executing \"{}\" at <{}>: {}", set.FileName, line,
                                       tree->DisplayName, at, message));
    }

    base::Result<Flow> walk(const std::vector<Node>& list, const Value& dot) {
        for (const Node& n : list) {
            if (++steps > maxExecSteps) {
                line = n.Line;
                at = n.Pipeline.Text;
                return base::Fail(fail("template execution exceeded the step limit"));
            }
            switch (n.Kind) {
            case NodeKind::Text: out += n.Output(); break;
            case NodeKind::Action: {
                line = n.Line;
                const std::size_t mark = vars.size();
                auto st = action(n, dot);
                if (!st) return base::Fail(std::move(st.error()));
                if (!n.Pipeline.Decl.empty() && !n.Pipeline.IsAssign) break;  // declarations live on
                vars.resize(std::max(mark, vars.size()));
                break;
            }
            case NodeKind::If:
            case NodeKind::With: {
                line = n.Line;
                const std::size_t mark = vars.size();
                auto v = evalPipeline(n.Pipeline, dot, true);
                if (!v) return base::Fail(std::move(v.error()));
                base::Result<Flow> f;
                if (Truth(*v)) f = walk(n.List, n.Kind == NodeKind::With ? *v : dot);
                else f = walk(n.ElseList, dot);
                vars.resize(mark);
                if (!f || *f != Flow::Normal) return f;
                break;
            }
            case NodeKind::Range: {
                const std::size_t mark = vars.size();
                auto f = range(n, dot);
                vars.resize(mark);
                if (!f || *f != Flow::Normal) return f;
                break;
            }
            case NodeKind::Template: {
                line = n.Line;
                auto st = callTemplate(n, dot);
                if (!st) return base::Fail(std::move(st.error()));
                break;
            }
            case NodeKind::Break: return Flow::Break;
            case NodeKind::Continue: return Flow::Continue;
            }
        }
        return Flow::Normal;
    }

    // Evaluates an action and prints its value through the escapers the
    // escaper chose; the last one writes straight into the output.
    base::Status action(const Node& n, const Value& dot) {
        const Pipe& p = n.Pipeline;
        auto v = evalCommands(p, p.Commands.size(), dot);
        if (!v) return base::Fail(std::move(v.error()));
        if (!p.Decl.empty()) return bindDecl(p, *v);
        const std::vector<Func>& esc = n.Escapers;
        if (esc.empty()) {
            Print(*v, out);
            return {};
        }
        std::string_view input;
        std::string* target = esc.size() == 1 ? &out : &scratch[0];
        if (esc.size() > 1) target->clear();
        if (esc[0] == Func::EscJSVal) {
            jsValue(*v, *target);
        } else {
            if (v->GetKind() == Kind::String) {
                input = v->AsText();
            } else {
                scratch[2].clear();
                Print(*v, scratch[2]);
                input = scratch[2];
            }
            applyEscaper(esc[0], input, *target);
        }
        for (std::size_t k = 1; k < esc.size(); ++k) {
            input = *target;
            const bool isLast = k + 1 == esc.size();
            std::string* next = isLast ? &out : (target == &scratch[0] ? &scratch[1] : &scratch[0]);
            if (!isLast) next->clear();
            applyEscaper(esc[k], input, *next);
            target = next;
        }
        return {};
    }

    base::Status bindDecl(const Pipe& p, const Value& v) {
        for (auto name : p.Decl) {
            if (p.IsAssign) {
                if (!setVar(name, v)) return base::Fail(fail(fmt::format("undefined variable: {}", name)));
            } else {
                vars.emplace_back(name, v);
            }
        }
        return {};
    }

    base::Result<Value> evalPipeline(const Pipe& p, const Value& dot, bool declare) {
        auto v = evalCommands(p, p.Commands.size(), dot);
        if (!v) return base::Fail(std::move(v.error()));
        if (declare && !p.Decl.empty()) {
            auto st = bindDecl(p, *v);
            if (!st) return base::Fail(std::move(st.error()));
        }
        return v;
    }

    base::Result<Value> evalCommands(const Pipe& p, std::size_t count, const Value& dot) {
        Value v;
        for (std::size_t i = 0; i < count; ++i) {
            auto r = evalCommand(p.Commands[i], dot, i > 0 ? &v : nullptr);
            if (!r) return base::Fail(std::move(r.error()));
            v = std::move(*r);
        }
        return v;
    }

    base::Result<Value> notAFunction(const Command& c, const Value* final, Value v) {
        if (c.Args.size() > 1 || final != nullptr)
            return base::Fail(fail(fmt::format("can't give argument to non-function {}", c.Args[0].Text)));
        return v;
    }

    base::Result<Value> evalCommand(const Command& c, const Value& dot, const Value* final) {
        const Arg& a = c.Args.front();
        at = c.Text;
        const std::span<const Arg> rest(c.Args.data() + 1, c.Args.size() - 1);
        switch (a.Kind) {
        case ArgKind::Function: return call(a.Function, rest, dot, final);
        case ArgKind::Field: return fieldChain(dot, a.Names, rest, dot, final);
        case ArgKind::Variable: {
            auto v = lookupVar(a.Variable);
            if (!v) return base::Fail(std::move(v.error()));
            if (a.Names.empty()) return notAFunction(c, final, std::move(*v));
            return fieldChain(*v, a.Names, rest, dot, final);
        }
        case ArgKind::Pipe: {
            auto v = evalPipeline(*a.Sub, dot, false);
            if (!v) return base::Fail(std::move(v.error()));
            at = c.Text;
            if (a.Names.empty()) return notAFunction(c, final, std::move(*v));
            return fieldChain(*v, a.Names, rest, dot, final);
        }
        case ArgKind::Nil: return base::Fail(fail("nil is not a command"));
        default: {
            auto v = evalArg(a, dot);
            if (!v) return base::Fail(std::move(v.error()));
            return notAFunction(c, final, std::move(*v));
        }
        }
    }

    base::Result<Value> evalArg(const Arg& a, const Value& dot) {
        switch (a.Kind) {
        case ArgKind::Dot: return dot;
        case ArgKind::Nil: return Value::Absent();
        case ArgKind::Bool: return Value::Bool(a.Int != 0);
        case ArgKind::Int: return Value::Int(a.Int);
        case ArgKind::String: return Value::Text(a.Str);
        case ArgKind::Field: return fieldChain(dot, a.Names, {}, dot, nullptr);
        case ArgKind::Variable: {
            auto v = lookupVar(a.Variable);
            if (!v || a.Names.empty()) return v;
            return fieldChain(*v, a.Names, {}, dot, nullptr);
        }
        case ArgKind::Pipe: {
            auto v = evalPipeline(*a.Sub, dot, false);
            if (!v || a.Names.empty()) return v;
            return fieldChain(*v, a.Names, {}, dot, nullptr);
        }
        case ArgKind::Function: return call(a.Function, {}, dot, nullptr);
        }
        return Value::Absent();
    }

    base::Result<Value> fieldChain(Value receiver, const std::vector<std::string_view>& names, std::span<const Arg> args,
                                   const Value& dot, const Value* final) {
        (void)dot;
        const std::size_t extra = args.size() + (final != nullptr ? 1 : 0);
        for (std::size_t i = 0; i < names.size(); ++i) {
            const bool lastName = i + 1 == names.size();
            auto r = field(receiver, names[i], lastName ? extra : 0);
            if (!r) return base::Fail(std::move(r.error()));
            receiver = std::move(*r);
        }
        return receiver;
    }

    base::Result<Value> field(const Value& recv, std::string_view name, std::size_t nargs) {
        switch (recv.GetKind()) {
        case Kind::Record: {
            const TypeInfo* t = recv.Type();
            for (const auto& m : t->Methods) {
                if (m.Name != name) continue;
                if (nargs > 0) return base::Fail(fail(fmt::format("wrong number of args for {}: want 0 got {}", name, nargs)));
                return m.Call(recv.Object());
            }
            for (const auto& f : t->Fields) {
                if (f.Name != name) continue;
                if (nargs > 0) return base::Fail(fail(fmt::format("{} has arguments but cannot be invoked as function", name)));
                return f.Get(recv.Object());
            }
            return base::Fail(fail(fmt::format("can't evaluate field {} in type {}", name, t->Name)));
        }
        case Kind::Map: {
            if (nargs > 0) return base::Fail(fail(fmt::format("{} is not a method but has arguments", name)));
            bool found = false;
            return recv.Type()->Lookup(recv.Object(), name, found);
        }
        case Kind::Absent:
            if (recv.Type() == nullptr) return base::Fail(fail(fmt::format("nil data; no entry for key \"{}\"", name)));
            return base::Fail(fail(fmt::format("nil pointer evaluating {}.{}", recv.Type()->Name, name)));
        default: return base::Fail(fail(fmt::format("can't evaluate field {} in type {}", name, recv.TypeName())));
        }
    }

    base::Result<Value> lookupVar(std::string_view name) {
        for (std::size_t i = vars.size(); i > frame; --i)
            if (vars[i - 1].first == name) return vars[i - 1].second;
        if (name == "$" && frame < vars.size()) return vars[frame].second;
        return base::Fail(fail(fmt::format("undefined variable: {}", name)));
    }

    bool setVar(std::string_view name, const Value& v) {
        for (std::size_t i = vars.size(); i > frame; --i)
            if (vars[i - 1].first == name) {
                vars[i - 1].second = v;
                return true;
            }
        return false;
    }

    base::Result<Flow> range(const Node& n, const Value& dot) {
        line = n.Line;
        auto v = evalPipeline(n.Pipeline, dot, false);
        if (!v) return base::Fail(std::move(v.error()));
        const Value val = std::move(*v);
        const std::size_t mark = vars.size();
        const std::size_t nvars = n.Pipeline.Decl.size();
        bool any = false;
        // One iteration; returns false to stop.
        base::Error error;
        bool failed = false;
        auto iterate = [&](const Value& key, const Value& elem) -> bool {
            any = true;
            if (++steps > maxExecSteps) {
                at = n.Pipeline.Text;
                error = fail("template execution exceeded the step limit");
                failed = true;
                return false;
            }
            vars.resize(mark);
            if (nvars == 1) {
                if (n.Pipeline.IsAssign) setVar(n.Pipeline.Decl[0], elem);
                else vars.emplace_back(n.Pipeline.Decl[0], elem);
            } else if (nvars == 2) {
                if (n.Pipeline.IsAssign) {
                    setVar(n.Pipeline.Decl[0], key);
                    setVar(n.Pipeline.Decl[1], elem);
                } else {
                    vars.emplace_back(n.Pipeline.Decl[0], key);
                    vars.emplace_back(n.Pipeline.Decl[1], elem);
                }
            }
            auto f = walk(n.List, elem);
            if (!f) {
                error = std::move(f.error());
                failed = true;
                return false;
            }
            return *f != Flow::Break;
        };
        switch (val.GetKind()) {
        case Kind::Absent: break;
        case Kind::Map: {
            struct Ctx {
                decltype(iterate)* fn;
            } ctx{&iterate};
            val.Type()->ForEach(val.Object(), &ctx, [](void* c, std::string_view key, const Value& elem) {
                return (*static_cast<Ctx*>(c)->fn)(Value::Text(key), elem);
            });
            break;
        }
        case Kind::List:
            for (std::size_t i = 0; i < val.ListLen(); ++i)
                if (!iterate(Value::Int(static_cast<std::int64_t>(i)), val.ListAt(i))) break;
            break;
        case Kind::Int:
            if (nvars > 1) {
                at = n.Pipeline.Text;
                return base::Fail(fail("can't use a second variable when ranging over an integer"));
            }
            for (std::int64_t i = 0; i < val.AsInt(); ++i)
                if (!iterate(Value::Int(i), Value::Int(i))) break;
            break;
        default: {
            at = n.Pipeline.Text;
            std::string shown;
            Print(val, shown);
            return base::Fail(fail(fmt::format("range can't iterate over {}", shown)));
        }
        }
        vars.resize(mark);
        if (failed) return base::Fail(std::move(error));
        if (!any) return walk(n.ElseList, dot);
        return Flow::Normal;
    }

    base::Status callTemplate(const Node& n, const Value& dot) {
        at = n.Pipeline.Text;
        const auto it = set.Trees.find(n.Target.empty() ? n.Name : n.Target);
        if (it == set.Trees.end()) return base::Fail(fail(fmt::format("template \"{}\" not defined", n.Name)));
        if (depth >= maxExecDepth)
            return base::Fail(fail(fmt::format("exceeded maximum template depth ({})", maxExecDepth)));
        Value newDot;
        if (n.HasPipe) {
            auto v = evalPipeline(n.Pipeline, dot, false);
            if (!v) return base::Fail(std::move(v.error()));
            newDot = std::move(*v);
        }
        const Tree* savedTree = tree;
        const std::size_t savedFrame = frame;
        const std::size_t mark = vars.size();
        const int savedLine = line;
        vars.emplace_back("$", newDot);
        frame = mark;
        tree = &it->second;
        ++depth;
        auto f = walk(it->second.Root, newDot);
        --depth;
        tree = savedTree;
        frame = savedFrame;
        vars.resize(mark);
        line = savedLine;
        if (!f) return base::Fail(std::move(f.error()));
        return {};
    }

    // Built-in functions.
    base::Result<Value> call(Func f, std::span<const Arg> args, const Value& dot, const Value* final) {
        const std::string_view where = at;
        const std::string_view name = FuncName(f);
        if (f == Func::And || f == Func::Or) {
            const std::size_t n = args.size() + (final != nullptr ? 1 : 0);
            if (n == 0) return base::Fail(fail(fmt::format("wrong number of args for {}: want at least 1 got 0", name)));
            Value v;
            for (std::size_t i = 0; i < n; ++i) {
                if (i < args.size()) {
                    auto r = evalArg(args[i], dot);
                    if (!r) return base::Fail(std::move(r.error()));
                    v = std::move(*r);
                } else {
                    v = *final;
                }
                at = where;
                if (Truth(v) == (f == Func::Or)) return v;
            }
            return v;
        }
        const std::size_t mark = stack.size();
        for (const Arg& a : args) {
            auto r = evalArg(a, dot);
            if (!r) {
                stack.resize(mark);
                return r;
            }
            stack.push_back(std::move(*r));
        }
        if (final != nullptr) stack.push_back(*final);
        at = where;
        const std::span<const Value> argv(stack.data() + mark, stack.size() - mark);
        auto result = builtin(f, name, argv);
        stack.resize(mark);
        return result;
    }

    base::Result<Value> wantArgs(std::string_view name, std::size_t got, std::size_t want) {
        return base::Fail(fail(fmt::format("wrong number of args for {}: want {} got {}", name, want, got)));
    }

    base::Error callError(std::string_view name, std::string_view msg) const {
        return fail(fmt::format("error calling {}: {}", name, msg));
    }

    static bool basic(Kind k) { return k == Kind::Bool || k == Kind::Int || k == Kind::String; }

    // -1, 0, 1 ordering, or an error text.
    base::Result<int> compare(std::string_view name, const Value& a, const Value& b, bool equalityOnly) {
        if (equalityOnly && (a.IsAbsent() || b.IsAbsent())) return a.IsAbsent() && b.IsAbsent() ? 0 : 1;
        if (!basic(a.GetKind()) || !basic(b.GetKind())) return base::Fail(callError(name, "invalid type for comparison"));
        if (a.GetKind() != b.GetKind()) return base::Fail(callError(name, "incompatible types for comparison"));
        switch (a.GetKind()) {
        case Kind::Bool:
            if (!equalityOnly) return base::Fail(callError(name, "invalid type for comparison"));
            return a.AsBool() == b.AsBool() ? 0 : 1;
        case Kind::Int: return a.AsInt() < b.AsInt() ? -1 : a.AsInt() > b.AsInt() ? 1 : 0;
        default: {
            const int c = a.AsText().compare(b.AsText());
            return c < 0 ? -1 : c > 0 ? 1 : 0;
        }
        }
    }

    static Value textResult(std::string_view part) { return Value::OwnedText(std::string(part)); }

    static void sprint(std::span<const Value> argv, std::string& s, bool spaces) {
        for (std::size_t i = 0; i < argv.size(); ++i) {
            if (i > 0 && (spaces || (argv[i].GetKind() != Kind::String && argv[i - 1].GetKind() != Kind::String))) s += ' ';
            Print(argv[i], s);
        }
    }

    static std::string_view textOf(std::span<const Value> argv, std::string& scratchText) {
        if (argv.size() == 1 && argv[0].GetKind() == Kind::String) return argv[0].AsText();
        sprint(argv, scratchText, false);
        return scratchText;
    }

    base::Result<std::int64_t> intArg(std::string_view name, const Value& v) {
        if (v.GetKind() != Kind::Int) return base::Fail(callError(name, fmt::format("cannot index slice/array with type {}", v.TypeName())));
        return v.AsInt();
    }

    base::Result<Value> builtin(Func f, std::string_view name, std::span<const Value> argv) {
        const std::size_t n = argv.size();
        switch (f) {
        case Func::Not:
            if (n != 1) return wantArgs(name, n, 1);
            return Value::Bool(!Truth(argv[0]));
        case Func::Len: {
            if (n != 1) return wantArgs(name, n, 1);
            const Value& v = argv[0];
            switch (v.GetKind()) {
            case Kind::String: return Value::Int(static_cast<std::int64_t>(v.AsText().size()));
            case Kind::Map: return Value::Int(static_cast<std::int64_t>(v.Type()->Len(v.Object())));
            case Kind::List: return Value::Int(static_cast<std::int64_t>(v.ListLen()));
            case Kind::Absent:
                if (v.Type() == nullptr) return base::Fail(callError(name, "len of nil pointer"));
                [[fallthrough]];
            default: return base::Fail(callError(name, fmt::format("len of type {}", v.TypeName())));
            }
        }
        case Func::Index: {
            if (n < 1) return base::Fail(fail("wrong number of args for index: want at least 1 got 0"));
            Value item = argv[0];
            for (std::size_t i = 1; i < n; ++i) {
                const Value& idx = argv[i];
                switch (item.GetKind()) {
                case Kind::Map: {
                    if (idx.GetKind() != Kind::String)
                        return base::Fail(callError(name, fmt::format("value has type {}; should be string", idx.TypeName())));
                    bool found = false;
                    item = item.Type()->Lookup(item.Object(), idx.AsText(), found);
                    break;
                }
                case Kind::List: {
                    auto k = intArg(name, idx);
                    if (!k) return base::Fail(std::move(k.error()));
                    if (*k < 0 || static_cast<std::size_t>(*k) >= item.ListLen())
                        return base::Fail(callError(name, fmt::format("index out of range: {}", *k)));
                    item = item.ListAt(static_cast<std::size_t>(*k));
                    break;
                }
                case Kind::String: {
                    auto k = intArg(name, idx);
                    if (!k) return base::Fail(std::move(k.error()));
                    if (*k < 0 || static_cast<std::size_t>(*k) >= item.AsText().size())
                        return base::Fail(callError(name, fmt::format("index out of range: {}", *k)));
                    item = Value::Int(static_cast<unsigned char>(item.AsText()[static_cast<std::size_t>(*k)]));
                    break;
                }
                case Kind::Absent:
                    return base::Fail(callError(name, item.Type() == nullptr ? "index of untyped nil" : "index of nil pointer"));
                default: return base::Fail(callError(name, fmt::format("can't index item of type {}", item.TypeName())));
                }
            }
            return item;
        }
        case Func::Slice: {
            if (n < 1) return base::Fail(fail("wrong number of args for slice: want at least 1 got 0"));
            const Value& item = argv[0];
            if (n > 4) return base::Fail(callError(name, fmt::format("too many slice indexes: {}", n - 1)));
            std::size_t len = 0;
            if (item.GetKind() == Kind::String) {
                if (n == 4) return base::Fail(callError(name, "cannot 3-index slice a string"));
                len = item.AsText().size();
            } else if (item.GetKind() == Kind::List) {
                len = item.ListLen();
            } else if (item.IsAbsent()) {
                return base::Fail(callError(name, "slice of untyped nil"));
            } else {
                return base::Fail(callError(name, fmt::format("can't slice item of type {}", item.TypeName())));
            }
            std::size_t idx[3] = {0, len, len};
            for (std::size_t i = 1; i < n; ++i) {
                auto k = intArg(name, argv[i]);
                if (!k) return base::Fail(std::move(k.error()));
                if (*k < 0 || static_cast<std::size_t>(*k) > len)
                    return base::Fail(callError(name, fmt::format("index out of range: {}", *k)));
                idx[i - 1] = static_cast<std::size_t>(*k);
            }
            if (idx[0] > idx[1]) return base::Fail(callError(name, fmt::format("invalid slice index: {} > {}", idx[0], idx[1])));
            if (n == 4 && idx[1] > idx[2]) return base::Fail(callError(name, fmt::format("invalid slice index: {} > {}", idx[1], idx[2])));
            if (item.GetKind() == Kind::String) return textResult(item.AsText().substr(idx[0], idx[1] - idx[0]));
            return item.SubList(idx[0], idx[1] - idx[0]);
        }
        case Func::Print:
        case Func::Println: {
            std::string s;
            sprint(argv, s, f == Func::Println);
            if (f == Func::Println) s += '\n';
            return Value::OwnedText(std::move(s));
        }
        case Func::Printf: {
            if (n < 1) return base::Fail(fail("wrong number of args for printf: want at least 1 got 0"));
            if (argv[0].GetKind() != Kind::String)
                return base::Fail(fail(fmt::format("wrong type for value; expected string; got {}", argv[0].TypeName())));
            std::string s;
            printf(argv[0].AsText(), argv.subspan(1), s);
            return Value::OwnedText(std::move(s));
        }
        case Func::Eq: {
            if (n < 2) return base::Fail(callError(name, "missing argument for comparison"));
            for (std::size_t i = 1; i < n; ++i) {
                auto c = compare(name, argv[0], argv[i], true);
                if (!c) return base::Fail(std::move(c.error()));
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
            auto c = compare(name, argv[0], argv[1], f == Func::Ne);
            if (!c) return base::Fail(std::move(c.error()));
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
            std::string scratchText;
            const std::string_view in = textOf(argv, scratchText);
            std::string s;
            if (f == Func::Html) BuiltinHTML(in, s);
            else if (f == Func::Js) BuiltinJS(in, s);
            else BuiltinURLQuery(in, s);
            return Value::OwnedText(std::move(s));
        }
        case Func::Date: {
            if (n != 2) return wantArgs(name, n, 2);
            if (argv[0].GetKind() != Kind::String)
                return base::Fail(fail(fmt::format("wrong type for value; expected string; got {}", argv[0].TypeName())));
            const Value& when = argv[1];
            if (when.IsAbsent() && when.Type() == nullptr) return base::Fail(fail("invalid value; expected int"));
            if (when.IsAbsent() && when.Type()->ValueKind == Kind::Int)
                return base::Fail(fail("dereference of nil pointer of type int"));
            if (when.GetKind() != Kind::Int)
                return base::Fail(fail(fmt::format("wrong type for value; expected int; got {}", when.TypeName())));
            std::string s;
            FormatTime(argv[0].AsText(), when.AsInt(), s);
            return Value::OwnedText(std::move(s));
        }
        case Func::Visible: {
            if (n != 1) return wantArgs(name, n, 1);
            std::string scratchText;
            std::string s;
            AppendVisible(textOf(argv, scratchText), s);
            return Value::OwnedText(std::move(s));
        }
        default: {
            // An escaper used as an ordinary function (only through the
            // escaper's own edits).
            if (n != 1) return wantArgs(name, n, 1);
            std::string s;
            if (f == Func::EscJSVal) {
                jsValue(argv[0], s);
            } else {
                std::string scratchText;
                applyEscaper(f, textOf(argv, scratchText), s);
            }
            return Value::OwnedText(std::move(s));
        }
        }
    }

    static void badVerb(char verb, const Value& v, std::string& s) {
        s += "%!";
        s.push_back(verb);
        s += '(';
        if (v.IsAbsent()) {
            s += "<nil>";
        } else {
            s += v.TypeName();
            s += '=';
            Print(v, s);
        }
        s += ')';
    }

    static void printf(std::string_view format, std::span<const Value> args, std::string& s) {
        std::size_t argi = 0;
        for (std::size_t i = 0; i < format.size();) {
            const char c = format[i];
            if (c != '%') {
                s.push_back(c);
                ++i;
                continue;
            }
            ++i;
            bool minus = false, plus = false, zero = false, sharp = false, space = false;
            for (; i < format.size(); ++i) {
                const char fl = format[i];
                if (fl == '-') minus = true;
                else if (fl == '+') plus = true;
                else if (fl == '0') zero = true;
                else if (fl == '#') sharp = true;
                else if (fl == ' ') space = true;
                else break;
            }
            std::size_t width = 0;
            while (i < format.size() && format[i] >= '0' && format[i] <= '9' && width < 10000)
                width = width * 10 + static_cast<std::size_t>(format[i++] - '0');
            bool hasPrec = false;
            std::size_t prec = 0;
            if (i < format.size() && format[i] == '.') {
                hasPrec = true;
                ++i;
                while (i < format.size() && format[i] >= '0' && format[i] <= '9' && prec < 10000)
                    prec = prec * 10 + static_cast<std::size_t>(format[i++] - '0');
            }
            if (i >= format.size()) {
                s += "%!(NOVERB)";
                break;
            }
            const char verb = format[i++];
            if (verb == '%') {
                s.push_back('%');
                continue;
            }
            if (argi >= args.size()) {
                s += "%!";
                s.push_back(verb);
                s += "(MISSING)";
                continue;
            }
            const Value& v = args[argi++];
            std::string field;
            bool numeric = false;
            switch (verb) {
            case 'v':
                Print(v, field);
                break;
            case 's':
                if (v.GetKind() == Kind::String || (v.GetKind() == Kind::Record) || v.GetKind() == Kind::Map ||
                    v.GetKind() == Kind::List) {
                    Print(v, field);
                    if (hasPrec && v.GetKind() == Kind::String) {
                        std::size_t bytes = 0, runes = 0;
                        while (bytes < field.size() && runes < prec) {
                            std::uint32_t r;
                            const std::size_t len = DecodeRune(field, bytes, r);
                            bytes += len == 0 ? 1 : len;
                            ++runes;
                        }
                        field.resize(bytes);
                    }
                } else {
                    badVerb(verb, v, field);
                }
                break;
            case 'd':
                if (v.GetKind() == Kind::Int) {
                    numeric = true;
                    if (plus && v.AsInt() >= 0) field += '+';
                    else if (space && v.AsInt() >= 0) field += ' ';
                    fmt::format_to(std::back_inserter(field), "{}", v.AsInt());
                } else {
                    badVerb(verb, v, field);
                }
                break;
            case 'x':
            case 'X':
                if (v.GetKind() == Kind::Int) {
                    numeric = true;
                    const std::int64_t x = v.AsInt();
                    const std::uint64_t mag = x < 0 ? 0 - static_cast<std::uint64_t>(x) : static_cast<std::uint64_t>(x);
                    if (x < 0) field += '-';
                    if (sharp) field += verb == 'x' ? "0x" : "0X";
                    if (verb == 'x') fmt::format_to(std::back_inserter(field), "{:x}", mag);
                    else fmt::format_to(std::back_inserter(field), "{:X}", mag);
                } else if (v.GetKind() == Kind::String) {
                    for (char ch : v.AsText())
                        {
                        if (verb == 'x') fmt::format_to(std::back_inserter(field), "{:02x}", static_cast<unsigned char>(ch));
                        else fmt::format_to(std::back_inserter(field), "{:02X}", static_cast<unsigned char>(ch));
                    }
                } else {
                    badVerb(verb, v, field);
                }
                break;
            case 'q':
                if (v.GetKind() == Kind::String) {
                    base::AppendQuoted(field, v.AsText());
                } else if (v.GetKind() == Kind::Int && v.AsInt() >= 0 && v.AsInt() <= 0x10FFFF) {
                    std::string rune;
                    AppendRune(rune, static_cast<std::uint32_t>(v.AsInt()));
                    if (v.AsInt() == '\'') field = "'\\''";
                    else {
                        const std::string q = base::Quote(rune);
                        field = "'" + q.substr(1, q.size() - 2) + "'";
                        if (field == "'\\\"'") field = "'\"'";
                    }
                } else {
                    badVerb(verb, v, field);
                }
                break;
            case 't':
                if (v.GetKind() == Kind::Bool) field = v.AsBool() ? "true" : "false";
                else badVerb(verb, v, field);
                break;
            default: badVerb(verb, v, field); break;
            }
            std::size_t runes = 0;
            for (std::size_t b = 0; b < field.size(); ++b) runes += (static_cast<unsigned char>(field[b]) & 0xC0) != 0x80;
            if (runes < width) {
                const std::size_t pad = width - runes;
                if (minus) {
                    s += field;
                    s.append(pad, ' ');
                } else if (zero && numeric) {
                    std::size_t signLen = (!field.empty() && (field[0] == '-' || field[0] == '+' || field[0] == ' ')) ? 1 : 0;
                    s += field.substr(0, signLen);
                    s.append(pad, '0');
                    s += field.substr(signLen);
                } else {
                    s.append(pad, ' ');
                    s += field;
                }
            } else {
                s += field;
            }
        }
        if (argi < args.size()) {
            s += "%!(EXTRA ";
            for (std::size_t k = argi; k < args.size(); ++k) {
                if (k > argi) s += ", ";
                s += args[k].TypeName();
                s += '=';
                Print(args[k], s);
            }
            s += ')';
        }
    }

    const Set& set;
    std::string& out;
    const Tree* tree = nullptr;
    std::vector<std::pair<std::string_view, Value>> vars;
    std::vector<Value> stack;
    std::size_t frame = 0;
    int line = 0;
    std::string_view at;
    int depth = 0;
    std::size_t steps = 0;
    std::string scratch[3];
};

}  // namespace
}  // namespace detail

Template::Template(std::unique_ptr<detail::Set> s) : set(std::move(s)) {}
Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;
Template::~Template() = default;

const std::string& Template::Name() const { return set->FileName; }

base::Result<Template> Template::Parse(std::string name, std::string text) {
    auto parsed = ParsedTemplate::Parse(std::move(name), std::move(text));
    if (!parsed) return base::Fail(std::move(parsed.error()));
    return std::move(*parsed).Escape();
}

base::Result<Template> Template::ParseFile(const std::string& path) {
    auto parsed = ParsedTemplate::ParseFile(path);
    if (!parsed) return base::Fail(std::move(parsed.error()));
    return std::move(*parsed).Escape();
}

ParsedTemplate::ParsedTemplate(std::unique_ptr<detail::Set> s) : set(std::move(s)) {}
ParsedTemplate::ParsedTemplate(ParsedTemplate&&) noexcept = default;
ParsedTemplate& ParsedTemplate::operator=(ParsedTemplate&&) noexcept = default;
ParsedTemplate::~ParsedTemplate() = default;

const std::string& ParsedTemplate::Name() const { return set->FileName; }

base::Result<ParsedTemplate> ParsedTemplate::Parse(std::string name, std::string text) {
    auto s = std::make_unique<detail::Set>();
    s->Source = std::make_unique<std::string>(std::move(text));
    s->FileName = std::move(name);
    if (auto st = detail::ParseInto(*s); !st) return base::Fail(std::move(st.error()));
    return ParsedTemplate(std::move(s));
}

base::Result<ParsedTemplate> ParsedTemplate::ParseFile(const std::string& path) {
    auto text = ReadFile(path);
    if (!text) return base::Fail(std::move(text.error()));
    const std::size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return Parse(std::move(base), std::move(*text));
}

base::Result<Template> ParsedTemplate::Escape() && {
    if (auto st = detail::Escape(*set); !st) return base::Fail(std::move(st.error()));
    return Template(std::move(set));
}

base::Status Template::Execute(std::string& out, const Value& data) const {
    const auto it = set->Trees.find(set->FileName);
    detail::Executor exec(*set, out);
    return exec.Run(it->second, data);
}

namespace {
std::string cause(int err) {
    char buf[256];
    const char* text = strerror_r(err, buf, sizeof buf);
    std::string s(text);
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s[0] = static_cast<char>(s[0] + 32);
    return s;
}
}  // namespace

base::Result<std::string> ReadFile(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return base::Fail(fmt::format("open {}: {}", path, cause(errno)));
    std::string data;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return base::Fail(fmt::format("read {}: {}", path, cause(e)));
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

}  // namespace htmltemplate
