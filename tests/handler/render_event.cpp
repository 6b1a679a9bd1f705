// Developer aid: renders one template file with one login event body (JSON
// as published) and prints the HTML, for looking at mails in a browser.
// Usage: render_event TEMPLATE EVENT.json > out.html
#include <cstdio>
#include <string>

#include "base/file.hpp"
#include "htmltemplate/data.hpp"
#include "htmltemplate/template.hpp"
#include "model/limits.hpp"
#include "model/rabbit/message.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: render_event TEMPLATE EVENT.json\n", stderr);
        return 2;
    }
    auto body = base::ReadFile(argv[2], model::MaxEventBytes);
    rabbit::Message m;
    base::Status decoded = body ? rabbit::UnmarshalMessage(*body, m) : base::Status(base::Fail(body.error()));
    if (!decoded) {
        std::fprintf(stderr, "%s\n", decoded.error().Text().c_str());
        return 1;
    }
    auto t = htmltemplate::Template::ParseFile(argv[1], model::MaxTemplateBytes);
    std::string out;
    base::Status st = t ? t->Execute(out, htmltemplate::ValueOf(m)) : base::Status(base::Fail(t.error()));
    if (!st) {
        std::fprintf(stderr, "%s\n", st.error().Text().c_str());
        return 1;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
