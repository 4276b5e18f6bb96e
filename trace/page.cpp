/*
 * Expands a template in one left-to-right pass, copying plain text and replacing marks as it meets
 * them. fill() starts a stack of scopes with the caller's values; fill_into() pushes one list item
 * at a time and calls itself on the stretch, so nested lists also see the enclosing items. The
 * stack holds pointers into the caller's Values, which must not change until fill() returns.
 * Inserted values are not scanned again, so braces in data stay plain text.
 */
#include "trace/page.hpp"

#include <stdexcept>

#include "trace/page_files.hpp"  // generated from trace/page/ at build time

namespace trace {

namespace {

// The value of `name`, from the innermost scope out.
const std::string& lookup(const std::vector<const Values*>& scopes, const std::string& name) {
    for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
        auto found = (*it)->text.find(name);
        if (found != (*it)->text.end()) return found->second;
    }
    throw std::runtime_error("page template: no value named \"" + name + "\"");
}

const std::vector<Values>& lookup_list(const std::vector<const Values*>& scopes,
                                       const std::string& name) {
    for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
        auto found = (*it)->lists.find(name);
        if (found != (*it)->lists.end()) return found->second;
    }
    throw std::runtime_error("page template: no list named \"" + name + "\"");
}

void fill_into(std::string& out, std::string_view page, std::vector<const Values*>& scopes) {
    for (size_t at = 0; at < page.size();) {
        size_t open = page.find("{{", at);
        if (open == std::string_view::npos) {
            out.append(page.substr(at));
            return;
        }
        out.append(page.substr(at, open - at));
        size_t close = page.find("}}", open);
        if (close == std::string_view::npos)
            throw std::runtime_error("page template: a mark is not closed");
        // The name is taken exactly, spaces included: "{{ a }}" asks for " a ", not "a".
        std::string name(page.substr(open + 2, close - open - 2));
        at = close + 2;
        if (name.empty() || name[0] != '#') {
            out += html_escape(lookup(scopes, name));
            continue;
        }
        name.erase(0, 1);
        std::string end = "{{/" + name + "}}";
        // The first matching end mark closes the stretch, so a list must not contain another of
        // the same name.
        size_t stop = page.find(end, at);
        if (stop == std::string_view::npos)
            throw std::runtime_error("page template: {{#" + name + "}} has no " + end);
        std::string_view inner = page.substr(at, stop - at);
        // An empty list writes nothing and leaves its inner marks unchecked, but it must still
        // have an entry, or lookup_list() throws.
        for (const Values& item : lookup_list(scopes, name)) {
            scopes.push_back(&item);
            fill_into(out, inner, scopes);
            scopes.pop_back();
        }
        at = stop + end.size();
    }
}

}  // namespace

std::string fill(std::string_view page, const Values& values) {
    std::string out;
    std::vector<const Values*> scopes{&values};
    fill_into(out, page, scopes);
    return out;
}

// One pass over the input, so the '&' of an entity just written is not escaped again; input that
// is already escaped is: "&lt;" becomes "&amp;lt;".
std::string html_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string hex(std::string_view bytes, bool cut) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, so that bytes above 127 give indexes within the table: 0xe9 takes digits[14] and
    // digits[9], "e9".
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    if (cut) out += out.empty() ? "…" : " …";
    return out;
}

namespace page {
const std::string_view index_html = files::index_html, scenario_html = files::scenario_html,
                       trace_html = files::trace_html, report_css = files::report_css,
                       report_js = files::report_js;
}

}  // namespace trace
