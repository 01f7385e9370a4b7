/*
 * Expands a page template in one pass from left to right: fill_template copies plain text and
 * swaps placeholders for values, passing the two untrusted ones through html_escape. Inserted text
 * is not scanned again, so a '%' inside a value stays as it is.
 */
#include "template_text.h"

namespace vetrel {

std::string html_escape(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&#39;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

std::string fill_template(std::string_view raw, const TemplateValues &values)
{
    std::string filled;
    filled.reserve(raw.size() + 200);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            filled += raw[i];
            continue;
        }
        // Steps onto the selector, so "%%u" loses both percent signs and leaves a plain u.
        if (++i == raw.size())
            break;
        switch (raw[i]) {
        case 'e': filled += values.error_code; break;
        case 'a': filled += values.contact; break;
        case 'r': filled += html_escape(values.reason); break;
        // Cutting first keeps references whole: 50 ampersands become 250 characters.
        case 'u': filled += html_escape(values.url.substr(0, template_url_limit)); break;
        default: break;
        }
    }
    return filled;
}

}  // namespace vetrel
