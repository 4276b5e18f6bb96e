// The report's pages, filled from templates that are built into the program
// (trace/page/*.html, .css, .js).
//
// A template is HTML with two kinds of marks:
//
//   {{name}}               the value `name`, HTML-escaped (quotes too, so it
//                          is safe in an attribute as well as in text)
//   {{#list}}...{{/list}}  the stretch once per item of the list `list`, its
//                          marks filled from the item first, then from outside
//                          (a list of one item, or none, makes it optional)
//
// A mark with no value is a fault in the program, not in the data: fill()
// throws rather than write a page with a hole in it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace trace {

struct Values {
    std::map<std::string, std::string> text;
    std::map<std::string, std::vector<Values>> lists;
};

std::string fill(std::string_view page, const Values& values);

std::string html_escape(std::string_view s);

// "47 45 54 0a", then " …" when the trace showed only the first bytes.
std::string hex(std::string_view bytes, bool cut);

// The templates, as built in.
namespace page {
extern const std::string_view index_html, scenario_html, trace_html, report_css, report_js;
}

}  // namespace trace
