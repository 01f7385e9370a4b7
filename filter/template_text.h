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

// Replaces %u by the URL's first 50 characters and %r by the reason, both HTML-escaped: the URL
// is the client's choice and a reason may quote what a client or server sent (a response's
// content type, for one). %e (the debug string, date and process id) and %a (the contact
// address) are the administrator's own texts and go in as they are. '%' with any other
// character, or a final lone '%', is dropped.
std::string fill_template(std::string_view raw, const TemplateValues &values);

// &, <, >, " and ' as character references.
std::string html_escape(std::string_view text);

}  // namespace vetrel
