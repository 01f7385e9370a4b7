// Filling a block or error page template: the pure text transformation behind readTemplate.
#pragma once

#include <string>
#include <string_view>

namespace vetrel {

struct TemplateValues {
    std::string_view error_code;  // %e
    std::string_view contact;     // %a
    std::string_view reason;      // %r
    std::string_view url;         // %u
};

// The page shows at most this many characters of the URL (counted before escaping).
constexpr std::size_t template_url_limit = 50;

// Replaces %e, %a and %r by their texts as they are, %u by the URL's first 50 characters
// HTML-escaped (the URL is the client's choice, the others are the administrator's and the
// filter's own texts), and drops '%' with any other character, or a final lone '%'.
std::string fill_template(std::string_view raw, const TemplateValues &values);

// &, <, >, " and ' as character references.
std::string html_escape(std::string_view text);

}  // namespace vetrel
