// Contextual escaping. Before a template runs, the text around every action
// is scanned with a small HTML/JS/CSS/URL state machine (transition.cpp) to
// learn where the action's value will land; the matching escapers are
// attached to the action. Branches must end in the same context, and a
// template called in a new context gets its own escaped copy. HTML, script and style comments in
// the template text are dropped from the output (a script or style block
// comment leaves a blank, or a line feed when it held a line end). Inside
// script literals the '<' of "<!--", "<script" and "</script" is written as
// \x3C, so that the browser never leaves plain script data.
#include "htmltemplate/detail/escape.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "htmltemplate/detail/ast.hpp"
#include "htmltemplate/detail/context.hpp"
#include "htmltemplate/detail/funcs.hpp"
#include "htmltemplate/detail/transition.hpp"

namespace htmltemplate::detail {
namespace {

// A line end in the sense of scripts (CR, LF, U+2028, U+2029).
bool hasLineEnd(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos || s.find("\xE2\x80\xA8") != std::string_view::npos ||
           s.find("\xE2\x80\xA9") != std::string_view::npos;
}

// Whether the text after a '<' begins "!--", "script" or "/script" (any
// case), or, when `open`, could still be completed to one of them.
bool startsScriptTag(std::string_view after, bool open) {
    for (std::string_view tag : {"!--", "script", "/script"}) {
        const std::size_t n = std::min(after.size(), tag.size());
        if ((n == tag.size() || open) && EqualFold(after.substr(0, n), tag.substr(0, n))) return true;
    }
    return false;
}

class Escaper {
public:
    explicit Escaper(Set& s) : set(s), report(s.FileName) {}

    base::Status Run() {
        Tree& main = set.Trees.at(set.FileName);
        committed.insert(set.FileName);
        const Context c = escapeList(Context{}, main.Root, true);
        if (!report.Error().empty()) return base::Fail(report.Error());
        if (c.state != State::Text && c.state != State::Dead)
            return base::Fail(fmt::format("html/template:{}: ends in a non-text context: {}", set.FileName, c.String()));
        return {};
    }

private:
    Context escapeText(Context c, Node& n, bool commit) {
        const std::string_view s = n.Text;
        std::string b;
        std::size_t written = 0;
        bool changed = false;
        for (std::size_t i = 0; i != s.size();) {
            if (!report.Spend()) return ErrorContext();
            const Step st = ContextAfterText(c, s.substr(i), report);
            const Context c1 = st.c;
            const std::size_t i1 = i + st.n;
            if (c1.state == State::Error) return c1;
            if (st.n == 0 && c1 == c) return report.Fail(n.Line, "internal error: no progress in template text");
            if ((c.state == State::Text || c.state == State::RCDATA) && c.delim == Delim::None) {
                std::size_t end = i1;
                if (c1.state != c.state)
                    for (std::size_t j = i1; j > i; --j)
                        if (s[j - 1] == '<') {
                            end = j - 1;
                            break;
                        }
                for (std::size_t j = i; j < end; ++j)
                    if (s[j] == '<' && !(s.size() - j >= 9 && EqualFold(s.substr(j, 9), "<!doctype"))) {
                        b.append(s.substr(written, j - written));
                        b += "&lt;";
                        written = j + 1;
                        changed = true;
                    }
            }
            if (IsComment(c.state) && c.delim == Delim::None) {
                // Comment content (and its closing marker) is dropped.
                b.append(s.substr(written, i - written));
                written = i1;
                changed = true;
                if (c.state == State::JSBlockCmt || c.state == State::CSSBlockCmt) {
                    // A block comment separates the tokens around it, and
                    // one that holds a line end counts as one in scripts.
                    if (hasLineEnd(s.substr(i, i1 - i))) b.push_back('\n');
                    else if (!IsComment(c1.state) && !(i1 < s.size() && IsHTMLSpace(s[i1]))) b.push_back(' ');
                }
            }
            if (c.state != c1.state && IsComment(c1.state) && c1.delim == Delim::None) {
                std::size_t opener = 2;
                const std::string_view head = s.substr(0, i1);
                if (head.ends_with("<!--")) opener = 4;
                else if (head.ends_with("-->")) opener = 3;
                b.append(s.substr(written, i1 - opener - written));
                written = i1;
                changed = true;
            }
            if (IsScriptLiteral(c.state) && c.delim == Delim::None) {
                // In a script element the browser reads "<!--", "<script"
                // and "</script" even inside literals; write their '<' as
                // \x3C. A '<' that ends the text with the literal still open
                // may be completed by what follows.
                const bool open = i1 == s.size() && c1.state == c.state;
                for (std::size_t j = i; j < i1; ++j) {
                    if (s[j] != '<' || !startsScriptTag(s.substr(j + 1, i1 - j - 1), open)) continue;
                    std::size_t from = j, k = j;
                    while (k > i && s[k - 1] == '\\') --k;
                    if ((j - k) % 2 == 1) from = j - 1;  // "\<" is the same character
                    b.append(s.substr(written, from - written));
                    b += "\\x3C";
                    written = j + 1;
                    changed = true;
                }
            }
            c = c1;
            i = i1;
        }
        if (changed && commit) {
            b.append(s.substr(written));
            n.Rewritten = std::move(b);
            n.IsRewritten = true;
        }
        return c;
    }

    static Context nudge(Context c) {
        switch (c.state) {
        case State::Tag: c.state = State::AttrName; break;
        case State::BeforeValue:
            c.state = AttrStart(c.attr);
            c.delim = Delim::SpaceOrTagEnd;
            c.attr = AttrKind::None;
            break;
        case State::AfterName:
            c.state = State::AttrName;
            c.attr = AttrKind::None;
            break;
        default: break;
        }
        return c;
    }

    Context escapeAction(Context c, Node& n, bool commit) {
        if (!n.Pipeline.Decl.empty()) return c;  // a variable assignment prints nothing
        if (c.state == State::AttrName)
            return report.Fail(n.Line, fmt::format("{{{{{}}}}} appears inside a partial attribute name", n.Pipeline.Text));
        c = nudge(c);
        if (c.state == State::Error || c.state == State::Dead) return c;
        // html and urlquery may only end a pipeline (where they replace the
        // equivalent escaper), and html can't escape an unquoted value.
        const std::vector<Command>& cmds = n.Pipeline.Commands;
        for (std::size_t pos = 0; pos < cmds.size(); ++pos) {
            const Func f = predefinedEscaper(cmds[pos]);
            if (f == Func::None) continue;
            if (pos + 1 < cmds.size() || (c.state == State::Attr && c.delim == Delim::SpaceOrTagEnd && f == Func::Html))
                return report.Fail(n.Line, fmt::format("predefined escaper \"{}\" disallowed in template", FuncName(f)));
        }
        std::vector<Func> s;
        switch (c.state) {
        case State::URL:
        case State::CSSDqStr:
        case State::CSSSqStr:
        case State::CSSDqURL:
        case State::CSSSqURL:
        case State::CSSURL:
            switch (c.urlPart) {
            case URLPart::None:
                s.push_back(Func::EscURLFilter);
                [[fallthrough]];
            case URLPart::PreQuery:
                s.push_back(c.state == State::CSSDqStr || c.state == State::CSSSqStr ? Func::EscCSS : Func::EscURLNormalizer);
                break;
            case URLPart::QueryOrFrag: s.push_back(Func::EscURLEscaper); break;
            case URLPart::Unknown:
                return report.Fail(n.Line, fmt::format("{{{{{}}}}} appears in an ambiguous context within a URL", n.Pipeline.Text));
            }
            break;
        case State::Srcset: s.push_back(Func::EscSrcset); break;
        case State::JS:
            s.push_back(Func::EscJSVal);
            c.jsCtx = JSCtx::DivOp;  // a slash after a value is a division
            break;
        case State::JSDqStr:
        case State::JSSqStr: s.push_back(Func::EscJSStr); break;
        case State::JSTmplLit: s.push_back(Func::EscJSTmplLit); break;
        case State::JSRegexp: s.push_back(Func::EscJSRegexp); break;
        case State::CSS: s.push_back(Func::EscCSSValue); break;
        case State::Text: s.push_back(Func::EscHTML); break;
        case State::RCDATA: s.push_back(Func::EscRCDATA); break;
        case State::Attr: break;
        case State::AttrName:
            c.state = State::AttrName;
            s.push_back(Func::EscNameFilter);
            break;
        default:
            if (IsComment(c.state)) {
                s.push_back(Func::EscComment);
                break;
            }
            return report.Fail(n.Line, fmt::format("unexpected context {} for {{{{{}}}}}", c.String(), n.Pipeline.Text));
        }
        switch (c.delim) {
        case Delim::None: break;
        case Delim::SpaceOrTagEnd: s.push_back(Func::EscNospace); break;
        default: s.push_back(Func::EscAttr); break;
        }
        bool dropLast = false, joinArgs = false;
        if (const Func esc = cmds.empty() ? Func::None : predefinedEscaper(cmds.back()); esc != Func::None && !s.empty()) {
            // {{html X Y}} is {{X Y printed as one text | html}}; an escaper
            // the predefined one is equivalent to gives way to it, and the
            // command itself is then not run.
            joinArgs = cmds.size() == 1 && cmds.back().Args.size() > 1;
            bool dup = false;
            for (Func& e : s)
                if (equivalentEscaper(e) == esc) {
                    e = esc;
                    dup = true;
                }
            if (!dup && joinArgs) s.insert(s.begin(), esc);
            dropLast = dup && !joinArgs;
        }
        if (commit) {
            n.Escapers = std::move(s);
            n.DropLast = dropLast;
            n.JoinArgs = joinArgs;
        }
        return c;
    }

    // html or urlquery when the command calls one of them, else None.
    static Func predefinedEscaper(const Command& cmd) {
        const Arg& a = cmd.Args.front();
        if (a.Kind != ArgKind::Function || (a.Function != Func::Html && a.Function != Func::Urlquery)) return Func::None;
        return a.Function;
    }

    // The predefined escaper that gives the same guarantees as `e`.
    static Func equivalentEscaper(Func e) {
        switch (e) {
        case Func::EscAttr:
        case Func::EscHTML:
        case Func::EscRCDATA: return Func::Html;
        case Func::EscURLEscaper:
        case Func::EscURLNormalizer: return Func::Urlquery;
        default: return Func::None;
        }
    }

    static Context joinQuiet(Context a, Context b, bool& ok) {
        ok = true;
        if (a.state == State::Dead) return b;
        if (b.state == State::Dead) return a;
        if (a == b) return a;
        Context c = a;
        c.urlPart = b.urlPart;
        if (c == b) {
            c.urlPart = URLPart::Unknown;
            return c;
        }
        c = a;
        c.jsCtx = b.jsCtx;
        if (c == b) {
            c.jsCtx = JSCtx::Unknown;
            return c;
        }
        c = a;
        c.tmplDollar = b.tmplDollar;
        if (c == b) {
            // A "$" ends one branch's literal text: a "{" after the join
            // would open a substitution there.
            c.tmplDollar = true;
            return c;
        }
        const Context na = nudge(a), nb = nudge(b);
        if (!(na == a && nb == b)) {
            bool inner = false;
            const Context e = joinQuiet(na, nb, inner);
            if (inner) return e;
        }
        ok = false;
        return ErrorContext();
    }

    Context join(Context a, Context b, int line, std::string_view nodeName) {
        if (a.state == State::Error) return a;
        if (b.state == State::Error) return b;
        bool ok = false;
        const Context c = joinQuiet(a, b, ok);
        if (ok) return c;
        return report.Fail(line, fmt::format("{{{{{}}}}} branches end in different contexts: {}, {}", nodeName, a.String(), b.String()));
    }

    Context escapeBranch(Context c, Node& n, std::string_view name, bool commit) {
        Context c0;
        if (n.Kind == NodeKind::Range) {
            rangeExits.emplace_back();
            c0 = escapeList(c, n.List, commit);
            for (const Context& exit : rangeExits.back()) c0 = join(c0, exit, n.Line, name);
            rangeExits.pop_back();
            if (c0.state != State::Error && c0 != c && c0.state != State::Dead) {
                // The body runs again from where it ended: it must reach the
                // same context from there too.
                rangeExits.emplace_back();
                Context c1 = escapeList(c0, n.List, false);
                for (const Context& exit : rangeExits.back()) c1 = join(c1, exit, n.Line, name);
                rangeExits.pop_back();
                bool ok = false;
                if (c1.state != State::Error) {
                    const Context j = joinQuiet(c0, c1, ok);
                    if (ok) c0 = j;
                }
                if (!ok) {
                    if (c1.state != State::Error)
                        report.Fail(n.Line, fmt::format("on range loop re-entry: {{{{range}}}} branches end in different contexts: {}, {}",
                                                 c0.String(), c1.String()));
                    return ErrorContext();
                }
            }
        } else {
            c0 = escapeList(c, n.List, commit);
        }
        const Context c1 = escapeList(c, n.ElseList, commit);
        return join(c0, c1, n.Line, name);
    }

    static void clearEdits(std::vector<Node>& list) {
        for (Node& n : list) {
            n.Escapers.clear();
            n.DropLast = false;
            n.JoinArgs = false;
            n.Target.clear();
            n.Rewritten.clear();
            n.IsRewritten = false;
            clearEdits(n.List);
            clearEdits(n.ElseList);
        }
    }

    Context escapeCall(Context c, Node& n, bool commit) {
        const auto original = set.Trees.find(n.Name);
        if (original == set.Trees.end()) return report.Fail(n.Line, fmt::format("no such template \"{}\"", n.Name));
        std::string dname = n.Name;
        if (!(c == Context{})) dname += "$htmltemplate_" + c.String();
        if (commit) n.Target = dname;
        if (auto it = inProgress.find(dname); it != inProgress.end()) {
            recursed = true;
            return it->second;
        }
        if (auto it = outputs.find(dname); it != outputs.end() && (!commit || committed.contains(dname))) return it->second;
        if (!set.Trees.contains(dname)) {
            Tree copy = original->second;
            copy.Name = dname;
            clearEdits(copy.Root);
            set.Trees.emplace(dname, std::move(copy));
        }
        if (callDepth >= maxCallDepth)
            return report.Fail(n.Line, fmt::format("template calls nested too deeply while escaping {}", n.Name));
        Tree& tree = set.Trees.find(dname)->second;
        const bool doCommit = commit && !committed.contains(dname);
        if (doCommit) committed.insert(dname);
        const bool savedRecursed = recursed;
        recursed = false;
        inProgress[dname] = c;
        const int savedLine = report.Line;
        const std::string_view savedFile = report.File();
        if (!tree.File.empty()) report.SetFile(tree.File);
        ++callDepth;
        Context out = escapeList(c, tree.Root, doCommit);
        if (recursed && out != c && out.state != State::Error) {
            inProgress[dname] = out;
            const Context again = escapeList(c, tree.Root, false);
            if (again != out) out = report.Fail(n.Line, fmt::format("cannot compute output context for template {}", dname));
        }
        --callDepth;
        report.Line = savedLine;
        report.SetFile(savedFile);
        inProgress.erase(dname);
        recursed = savedRecursed;
        outputs[dname] = out;
        return out;
    }

    Context escapeList(Context c, std::vector<Node>& list, bool commit) {
        for (Node& n : list) {
            if (c.state == State::Error) return c;
            if (!report.Spend()) return ErrorContext();
            report.Line = n.Line;
            switch (n.Kind) {
            case NodeKind::Text: c = escapeText(c, n, commit); break;
            case NodeKind::Action: c = escapeAction(c, n, commit); break;
            case NodeKind::If: c = escapeBranch(c, n, "if", commit); break;
            case NodeKind::With: c = escapeBranch(c, n, "with", commit); break;
            case NodeKind::Range: c = escapeBranch(c, n, "range", commit); break;
            case NodeKind::Template: c = escapeCall(c, n, commit); break;
            case NodeKind::Break:
            case NodeKind::Continue:
                if (!rangeExits.empty()) rangeExits.back().push_back(c);
                c.state = State::Dead;
                break;
            }
        }
        return c;
    }

    static constexpr int maxCallDepth = 100;

    Set& set;
    Report report;
    bool recursed = false;
    int callDepth = 0;
    std::map<std::string, Context, std::less<>> outputs;
    std::map<std::string, Context, std::less<>> inProgress;
    std::set<std::string, std::less<>> committed;
    std::vector<std::vector<Context>> rangeExits;
};

}  // namespace

base::Status Escape(Set& set) {
    Escaper e(set);
    return e.Run();
}

}  // namespace htmltemplate::detail
