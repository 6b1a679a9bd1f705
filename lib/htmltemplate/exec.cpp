// The executor: walks a parsed, escaped template over a Value and appends
// the output to a buffer; each action's value goes through the escapers the
// contextual escaper attached to it. As plain text it ignores the escaper's
// edits (attached escapers, merged html and urlquery calls, rewritten text,
// templates derived for a context), which leaves the template as parsed.
// Executions are bounded in depth, in steps and in the bytes they write and
// make, so that a runaway template fails instead of hanging its caller or
// exhausting its memory.
#include "htmltemplate/detail/exec.hpp"

#include <span>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "htmltemplate/detail/escapers.hpp"
#include "htmltemplate/detail/format.hpp"
#include "htmltemplate/detail/funcs.hpp"

namespace htmltemplate::detail {
namespace {

// Bounds nested template calls, and with them the native stack. A hundred nested calls are allowed
// and the next one fails.
constexpr int maxExecDepth = 100;
// Bound on nodes visited and loop iterations per execution, so that a
// runaway template (huge ranges, exponential template calls) fails instead
// of hanging the consumer.
constexpr std::size_t maxExecSteps = 10'000'000;
// The text functions may make in one execution, in multiples of the output
// limit: values kept in variables or passed on as dot stay bounded too.
constexpr std::size_t madeTextFactor = 8;

// What an error at a text node shows as its place: the text's first twenty
// characters.
std::string textPlace(std::string_view text) {
    // Steps over whole characters, so the cut never splits one. Exactly twenty characters come
    // back without the dots, twenty-one as the first twenty and "...".
    std::size_t i = 0;
    for (int runes = 0; i < text.size() && runes < 20; ++runes) {
        char32_t r;
        const std::size_t n = base::DecodeRune(text, i, r);
        i += n == 0 ? 1 : n;
    }
    if (i == text.size()) return std::string(text);
    return std::string(text.substr(0, i)) + "...";
}

// How a node list ended. Break and Continue travel up through the enclosing if and with blocks
// until a loop takes them.
enum class Flow { Normal, Break, Continue };

// State of a single execution. `steps` and `made` only grow, over all nested templates, while
// `vars`, `frame`, `tree` and `depth` follow the block and template being run. The set and the
// output string are held by reference and must outlive it.
class Executor {
public:
    // `start` keeps text already in the output from counting against the limit.
    Executor(const Set& s, std::string& o, std::size_t maxOutput, bool asText = false)
        : set(s), out(o), plain(asText), start(o.size()), limit(maxOutput), maxMade(maxOutput * madeTextFactor) {
        // A product that wrapped round does not divide back to its factor; the bound then becomes
        // the largest size.
        if (maxMade / madeTextFactor != maxOutput) maxMade = static_cast<std::size_t>(-1);
    }

    base::Status Run(const Tree& t, const Value& dot) {
        tree = &t;
        // The first entry of each frame is its "$". For the main template it is the data passed in
        // and sits at index 0.
        vars.emplace_back("$", dot);
        frame = 0;
        auto r = walk(t.Root, dot);
        if (!r) return base::Fail(std::move(r.error()));
        return {};
    }

private:
    // Reads `line`, `at` and `tree` as they stand, so these must describe the failing place before
    // this is called. The result reads like: template: page:3: executing "page" at <.X>: message.
    base::Error fail(std::string_view message) const {
        return base::Error(fmt::format("template: {}:{}: executing \"{}\" at <{}>: {}",
                                       tree->File.empty() ? set.FileName : tree->File, line, tree->DisplayName, at,
                                       message));
    }

    base::Result<Flow> walk(const std::vector<Node>& list, const Value& dot) {
        for (const Node& n : list) {
            // Counts each node, text included, and is checked before the node does any work.
            if (++steps > maxExecSteps) {
                line = n.Line;
                at = n.Pipeline.Text;
                return base::Fail(fail("template execution exceeded the step limit"));
            }
            switch (n.Kind) {
            case NodeKind::Text:
                // Copies at most one byte more than fits, which is enough to trip the check below
                // without copying a huge text. With a limit of 10 and 8 bytes used, up to 3 are
                // taken, and the third makes 11 and fails.
                out += (plain ? std::string_view(n.Text) : n.Output()).substr(0, room() + 1);
                if (out.size() - start > limit) {
                    line = n.Line;
                    // `at` is only a view, so the shortened text is kept in a member that lives
                    // until the error is built.
                    place = textPlace(n.Text);
                    at = place;
                    return base::Fail(outputTooLong());
                }
                break;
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
                // Taken before the condition is evaluated, so a variable declared there is visible
                // in both branches and gone after the block.
                const std::size_t mark = vars.size();
                auto v = evalPipeline(n.Pipeline, dot, true);
                if (!v) return base::Fail(std::move(v.error()));
                base::Result<Flow> f;
                // Only the main branch of a with gets the new dot; its else branch, like both
                // branches of an if, keeps the current one.
                if (Truth(*v)) f = walk(n.List, n.Kind == NodeKind::With ? *v : dot);
                else f = walk(n.ElseList, dot);
                // Comes before the return, so the block's variables are dropped on an error, a
                // break or a continue as well.
                vars.resize(mark);
                if (!f || *f != Flow::Normal) return f;
                break;
            }
            case NodeKind::Range: {
                const std::size_t mark = vars.size();
                auto f = range(n, dot);
                vars.resize(mark);
                // The loop's own break and continue are used up inside range(). A flow other than
                // Normal comes from its else branch and belongs to an outer loop.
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

    // The bytes the output may still grow by.
    std::size_t room() const {
        // The comparison comes first because the unsigned subtraction would wrap once the limit is
        // passed.
        const std::size_t used = out.size() - start;
        return used >= limit ? 0 : limit - used;
    }

    base::Error outputTooLong() const { return fail(fmt::format("output exceeds the limit of {} bytes", limit)); }

    // The pipeline's value: all its commands, or those before a final html
    // or urlquery the escaper merged into the escapers.
    base::Result<Value> actionValue(const Node& n, const Value& dot) {
        const Pipe& p = n.Pipeline;
        // As plain text nothing has been merged away, so all the commands run, a final html or
        // urlquery included.
        if (plain) return evalCommands(p, p.Commands.size(), dot);
        // The leading function's work is left to the escapers, so only its arguments are evaluated
        // and EvalArgs turns them into one value. The span starts at 1 to skip the function's own
        // name.
        if (n.JoinArgs) {
            const Command& c = p.Commands.front();
            at = c.Text;
            return call(Func::EvalArgs, std::span<const Arg>(c.Args.data() + 1, c.Args.size() - 1), dot, nullptr);
        }
        if (n.DropLast && p.Commands.size() == 1) return Value::Text("");  // {{html}}: no value at all
        return evalCommands(p, p.Commands.size() - (n.DropLast ? 1 : 0), dot);
    }

    // Runs one escaper on `v`, appending to `dst`. The first one sees the
    // pipeline's value: escapers print an untyped nil (a missing map entry)
    // as nothing, a merged html or urlquery as "<no value>".
    void applyEscaper(Func f, const Value& v, std::string& dst, std::size_t stop) {
        // Needs the value with its kind, since a number and a text are written differently in a
        // script. Later escapers in a chain get text only, so this one has to come first to see
        // the kind.
        if (f == Func::EscJSVal) {
            AppendJSValue(v, dst);
            return;
        }
        std::string_view input;
        if (v.GetKind() == Kind::String) {
            input = v.AsText();
        } else {
            // The third buffer is kept for this printed form. `dst` is the output or one of the
            // other two, so an escaper never reads the string it appends to.
            scratch[2].clear();
            if (!(v.IsAbsent() && v.Type() == nullptr)) PrintV(v, scratch[2]);
            else if (f == Func::Html || f == Func::Urlquery) scratch[2] = "<no value>";
            input = scratch[2];
        }
        ApplyEscaper(f, input, dst, stop);
    }

    // Evaluates an action and prints its value through the escapers the
    // escaper chose; the last one writes straight into the output, and none
    // writes much past the output limit.
    base::Status action(const Node& n, const Value& dot) {
        const Pipe& p = n.Pipeline;
        auto v = actionValue(n, dot);
        if (!v) return base::Fail(std::move(v.error()));
        // An action that declares or assigns a variable prints nothing, and its escapers are not
        // run.
        if (!p.Decl.empty()) return bindDecl(p, *v);
        const std::vector<Func>& esc = n.Escapers;
        bool over = false;
        if (esc.empty() || plain) {
            Print(*v, out);
        } else {
            // The escapers compare the full size of their target. For the output that includes the
            // text before `start`; a scratch buffer starts empty, so there the plain limit
            // applies.
            const std::size_t outStop = start + limit;
            // A single escaper writes right into the output. Longer chains alternate between two
            // buffers: with three escapers the text goes to scratch[0], then scratch[1], then the
            // output.
            std::string* target = esc.size() == 1 ? &out : &scratch[0];
            if (esc.size() > 1) target->clear();
            applyEscaper(esc[0], *v, *target, target == &out ? outStop : limit);
            // Stops as soon as an intermediate text is over the limit. The target is then still a
            // scratch buffer, which is how the check after the loop tells this case from a
            // finished chain.
            for (std::size_t k = 1; k < esc.size() && target->size() <= (target == &out ? outStop : limit); ++k) {
                const bool isLast = k + 1 == esc.size();
                std::string* next = isLast ? &out : (target == &scratch[0] ? &scratch[1] : &scratch[0]);
                if (!isLast) next->clear();
                applyEscaper(esc[k], Value::Text(*target), *next, isLast ? outStop : limit);
                target = next;
            }
            // Later escapers never shrink a text: an escaped value beyond
            // the limit could only make the output longer than it.
            over = target != &out && target->size() > limit;
        }
        // The output is checked after the write, so on failure it may hold a little more than the
        // limit.
        if (over || out.size() - start > limit) {
            at = p.Text;
            return base::Fail(outputTooLong());
        }
        return {};
    }

    base::Status bindDecl(const Pipe& p, const Value& v) {
        // An assignment changes a variable that must already exist in this template, while a
        // declaration adds a new entry that hides an older one of the same name.
        for (auto name : p.Decl) {
            if (p.IsAssign) {
                if (!setVar(name, v)) return base::Fail(fail(fmt::format("undefined variable: {}", name)));
            } else {
                vars.emplace_back(name, v);
            }
        }
        return {};
    }

    // `declare` is set for if and with only. A range binds its variables itself on each pass, and
    // nested pipelines and template arguments bind none.
    base::Result<Value> evalPipeline(const Pipe& p, const Value& dot, bool declare) {
        auto v = evalCommands(p, p.Commands.size(), dot);
        if (!v) return v;
        if (declare && !p.Decl.empty()) {
            auto st = bindDecl(p, *v);
            if (!st) return base::Fail(std::move(st.error()));
        }
        return v;
    }

    base::Result<Value> evalCommands(const Pipe& p, std::size_t count, const Value& dot) {
        Value v;
        for (std::size_t i = 0; i < count; ++i) {
            // Each command after the first gets the previous result as its last argument. `v` is
            // replaced only once the command has returned, so the pointer stays good while it
            // runs.
            auto r = evalCommand(p.Commands[i], dot, i > 0 ? &v : nullptr);
            if (!r) return r;
            v = std::move(*r);
        }
        return v;
    }

    base::Result<Value> notAFunction(const Command& c, const Value* final, Value v) {
        // A constant or a plain variable takes neither written arguments nor a piped value: both
        // "1 2" and ".X | 1" fail here.
        if (c.Args.size() > 1 || final != nullptr)
            return base::Fail(fail(fmt::format("can't give argument to non-function {}", c.Args[0].Text)));
        return v;
    }

    base::Result<Value> evalCommand(const Command& c, const Value& dot, const Value* final) {
        const Arg& a = c.Args.front();
        at = c.Text;
        // The first argument is the command's head; a command with no arguments at all is not
        // allowed for.
        const std::span<const Arg> rest(c.Args.data() + 1, c.Args.size() - 1);
        switch (a.Kind) {
        case ArgKind::Function: return call(a.Function, rest, dot, final, &a);
        case ArgKind::Field: return fieldChain(dot, a.Names, rest, dot, final);
        case ArgKind::Variable: {
            auto v = lookupVar(a.Variable);
            if (!v) return v;
            if (a.Names.empty()) return notAFunction(c, final, std::move(*v));
            return fieldChain(*v, a.Names, rest, dot, final);
        }
        case ArgKind::Pipe: {
            auto v = evalPipeline(*a.Sub, dot, false);
            if (!v) return v;
            // Evaluating the inner pipeline moved `at` to its own commands, so it is set back
            // before an error can be reported for this one.
            at = c.Text;
            if (a.Names.empty()) return notAFunction(c, final, std::move(*v));
            return fieldChain(*v, a.Names, rest, dot, final);
        }
        case ArgKind::Nil: return base::Fail(fail("nil is not a command"));
        default: {
            auto v = evalArg(a, dot);
            if (!v) return v;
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
        // A function named as an argument is called with no arguments. Passing some takes
        // parentheses, which arrive as the Pipe case.
        case ArgKind::Function: return call(a.Function, {}, dot, nullptr, &a);
        }
        return Value::Absent();
    }

    base::Result<Value> fieldChain(Value receiver, const std::vector<std::string_view>& names, std::span<const Arg> args,
                                   const Value& dot, const Value* final) {
        (void)dot;
        // Arguments are counted but never evaluated, since neither fields nor methods take any.
        // The count goes to the last name only, so ".A.B 1" reports B and not A.
        const std::size_t extra = args.size() + (final != nullptr ? 1 : 0);
        for (std::size_t i = 0; i < names.size(); ++i) {
            const bool lastName = i + 1 == names.size();
            auto r = field(receiver, names[i], lastName ? extra : 0);
            if (!r) return r;
            // A part of a record a function made lives as long as the record.
            receiver = r->Within(receiver);
        }
        return receiver;
    }

    base::Result<Value> field(const Value& recv, std::string_view name, std::size_t nargs) {
        switch (recv.GetKind()) {
        case Kind::Record: {
            const TypeInfo* t = recv.Type();
            // Methods are searched first, so a method hides a field of the same name.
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
            // A missing key gives no value at all (an untyped nil), which
            // escapers print as nothing.
            bool found = false;
            Value v = recv.Type()->Lookup(recv.Object(), name, found);
            // `found` tells a missing key from a stored nil. In ".A.B" with no key A, this gives
            // an untyped nil, and looking up B in it then fails with the "nil data" message below.
            if (!found) return Value::Absent();
            return v;
        }
        case Kind::Absent:
            // No type means nothing was there at all; with a type it is a nil pointer to a known
            // record, and the message can name it.
            if (recv.Type() == nullptr) return base::Fail(fail(fmt::format("nil data; no entry for key \"{}\"", name)));
            return base::Fail(fail(fmt::format("nil pointer evaluating {}.{}", recv.Type()->Name, name)));
        default: return base::Fail(fail(fmt::format("can't evaluate field {} in type {}", name, recv.TypeName())));
        }
    }

    base::Result<Value> lookupVar(std::string_view name) {
        // Searches from the newest entry, so an inner declaration hides an outer one, and stops at
        // `frame`, so a called template cannot see its caller's variables.
        for (std::size_t i = vars.size(); i > frame; --i)
            if (vars[i - 1].first == name) return vars[i - 1].second;
        if (name == "$" && frame < vars.size()) return vars[frame].second;
        return base::Fail(fail(fmt::format("undefined variable: {}", name)));
    }

    bool setVar(std::string_view name, const Value& v) {
        for (std::size_t i = vars.size(); i > frame; --i)
            if (vars[i - 1].first == name) {
                // Changes the entry where it was declared, so the new value outlives the block
                // that assigned it: a variable set to 2 inside an if is still 2 after it.
                vars[i - 1].second = v;
                return true;
            }
        return false;
    }

    base::Result<Flow> range(const Node& n, const Value& dot) {
        line = n.Line;
        // Declares nothing here, because the loop variables hold elements, not the pipeline's
        // value.
        auto v = evalPipeline(n.Pipeline, dot, false);
        if (!v) return base::Fail(std::move(v.error()));
        // Held for the whole loop, since the body may assign to the variable the collection came
        // from.
        const Value val = std::move(*v);
        const std::size_t mark = vars.size();
        const std::size_t nvars = n.Pipeline.Decl.size();
        bool any = false;
        // One iteration; returns false to stop.
        base::Error error;
        bool failed = false;
        auto iterate = [&](const Value& key, const Value& elem) -> bool {
            any = true;
            // Each pass counts by itself, so a loop with an empty body also runs into the limit.
            if (++steps > maxExecSteps) {
                at = n.Pipeline.Text;
                error = fail("template execution exceeded the step limit");
                failed = true;
                return false;
            }
            // Drops what the previous pass declared, so the list of variables does not grow with
            // the number of passes.
            vars.resize(mark);
            // A single variable gets the element, a pair gets key and element. Over the list "a",
            // "b" the pair is 0 and "a", then 1 and "b".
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
            // A continue has already left the body, so it counts as a normal end and the next pass
            // starts.
            return *f != Flow::Break;
        };
        switch (val.GetKind()) {
        case Kind::Absent: break;
        case Kind::Map: {
            // The callback is a plain function that can capture nothing, so the lambda is reached
            // through this context pointer.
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
            // Has to be refused before the loop, as there is no separate key: both values would be
            // the same number.
            if (nvars > 1) {
                at = n.Pipeline.Text;
                return base::Fail(fail("can't use a second variable when ranging over an integer"));
            }
            // Ranging over 3 gives 0, 1 and 2. Zero or a negative number makes no pass, so the
            // else branch runs.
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
        // The passes can only report "stop", so their error was put aside and is returned here,
        // before the test for an empty collection.
        if (failed) return base::Fail(std::move(error));
        // Runs with the outer dot and passes its flow up, so a break in the else branch ends the
        // loop around this one.
        if (!any) return walk(n.ElseList, dot);
        return Flow::Normal;
    }

    base::Status callTemplate(const Node& n, const Value& dot) {
        at = n.Pipeline.Text;
        // `Target` names the version derived for the context of this call. Plain text output uses
        // the template under its own name, and the error below shows that name too.
        const auto it = set.Trees.find(n.Target.empty() || plain ? n.Name : n.Target);
        if (it == set.Trees.end()) return base::Fail(fail(fmt::format("template \"{}\" not defined", n.Name)));
        if (depth >= maxExecDepth)
            return base::Fail(fail(fmt::format("exceeded maximum template depth ({})", maxExecDepth)));
        // Without a pipeline the called template gets a default value as dot; it does not inherit
        // the caller's.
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
        // Gives the called template a "$" of its own and moves `frame` up to it, which hides the
        // caller's variables without removing them. The argument was evaluated above, while they
        // could still be seen.
        vars.emplace_back("$", newDot);
        frame = mark;
        tree = &it->second;
        ++depth;
        auto f = walk(it->second.Root, newDot);
        --depth;
        // Done on failure too. The error text was already built inside the walk, so it names the
        // called template and its line.
        tree = savedTree;
        frame = savedFrame;
        vars.resize(mark);
        line = savedLine;
        if (!f) return base::Fail(std::move(f.error()));
        return {};
    }

    // A function call: and and or evaluate their arguments until one decides
    // the result; the others take them all.
    base::Result<Value> call(Func f, std::span<const Arg> args, const Value& dot, const Value* final,
                             const Arg* named = nullptr) {
        // Evaluating arguments moves `at`, so it is put back before an error is reported for the
        // call itself.
        const std::string_view where = at;
        // Functions given or added from outside have no built-in name, so `named` must not be null
        // for them.
        const std::string_view name = f == Func::Given || f == Func::Added ? named->Text : FuncName(f);
        if (f == Func::And || f == Func::Or) {
            const std::size_t n = args.size() + (final != nullptr ? 1 : 0);
            if (n == 0) return base::Fail(fail(fmt::format("wrong number of args for {}: want at least 1 got 0", name)));
            Value v;
            for (std::size_t i = 0; i < n; ++i) {
                if (i < args.size()) {
                    auto r = evalArg(args[i], dot);
                    if (!r) return r;
                    v = std::move(*r);
                } else {
                    v = *final;
                }
                at = where;
                // Or stops at the first true value and And at the first false one. The value
                // itself is returned, not a Bool, and if none decides the result is the last one.
                if (Truth(v) == (f == Func::Or)) return v;
            }
            return v;
        }
        // Nested calls share one stack, each using only the part above its own mark. Every way out
        // cuts it back to the mark, or the outer call would see stray arguments.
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
        // Taken only after all arguments are in place, since a push may move the stack's storage
        // and leave an earlier span dangling.
        const std::span<const Value> argv(stack.data() + mark, stack.size() - mark);
        // A lone text passed through as it is was made before, if at all.
        const bool passed = f == Func::EvalArgs && argv.size() == 1 && argv[0].GetKind() == Kind::String;
        auto result = f == Func::Given   ? callGiven(*named->Given, name, argv)
                      : f == Func::Added ? CallAdded(*named->Added, argv, limit)
                                         : CallBuiltin(f, argv, limit, locale());
        stack.resize(mark);
        if (!result) return base::Fail(fail(result.error()));
        // Adds up over the whole execution, even for text that is never printed. With an output
        // limit of 1000 bytes, functions may make 8000 before this fails.
        if ((MakesText(f) || f == Func::Given) && !passed && result->GetKind() == Kind::String) {
            made += result->AsText().size();
            if (made > maxMade)
                return base::Fail(fail(fmt::format("functions made more than {} bytes of text", maxMade)));
        }
        return std::move(*result);
    }

    // A given function's call: its failure is reported as a built-in's is.
    FuncResult callGiven(const Function& function, std::string_view name, std::span<const Value> argv) const {
        // The limit is passed as a guide for the function and checked again on its result, since a
        // given function may ignore it.
        auto result = function(argv, limit);
        if (!result) return std::unexpected(fmt::format("error calling {}: {}", name, result.error()));
        if (result->GetKind() == Kind::String && result->AsText().size() > limit)
            return std::unexpected(fmt::format("error calling {}: result exceeds the output limit of {} bytes", name, limit));
        return result;
    }

    std::string_view locale() const { return set.Funcs != nullptr ? std::string_view(set.Funcs->Locale) : std::string_view(); }

    const Set& set;
    std::string& out;
    const bool plain;         // as plain text: the escaper's edits are ignored
    const std::size_t start;  // where this execution's output begins
    const std::size_t limit;  // the most bytes it may append
    // Not const like the limits above, because the constructor corrects it after an overflow.
    std::size_t maxMade;      // the most text functions may make
    std::size_t made = 0;
    std::string place;        // the place an error at a text node shows
    const Tree* tree = nullptr;
    // Used as a stack: blocks remember its size and cut it back when they end. The names are
    // views, so the parsed templates must stay alive meanwhile.
    std::vector<std::pair<std::string_view, Value>> vars;
    std::vector<Value> stack;
    // Index of the running template's "$" in `vars`, the lowest entry it may see.
    std::size_t frame = 0;
    int line = 0;
    // Views the template's own text or `place`, so it must not be pointed at a temporary string.
    std::string_view at;
    int depth = 0;
    std::size_t steps = 0;
    // The first two carry text between chained escapers, the third the printed value. As members
    // they keep their storage from one action to the next.
    std::string scratch[3];
};

}  // namespace

// The set must hold a tree under its own FileName, which is looked up without a check. On failure
// `out` keeps what was written up to then, so a caller that wants all or nothing has to cut it
// back.
base::Status Execute(const Set& set, std::string& out, const Value& data, std::size_t maxOutput) {
    const auto it = set.Trees.find(set.FileName);
    Executor exec(set, out, maxOutput);
    return exec.Run(it->second, data);
}

base::Status ExecuteText(const Set& set, std::string_view name, std::string& out, const Value& data,
                         std::size_t maxOutput) {
    // An empty name means the main template. A name that is not in the set is reported as an
    // error, before anything is written.
    const auto it = set.Trees.find(name.empty() ? std::string_view(set.FileName) : name);
    if (it == set.Trees.end())
        return base::Fail(fmt::format("template: no template \"{}\" associated with template \"{}\"", name, set.FileName));
    Executor exec(set, out, maxOutput, true);
    return exec.Run(it->second, data);
}

}  // namespace htmltemplate::detail
