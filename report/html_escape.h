// Field values come from URLs and host names that any client of the network can choose, and the
// tables are opened in the administration console's browser: every value goes in escaped.
// Values without special bytes come out unchanged.
#pragma once

#include "output_buffer.h"

#include <string_view>

namespace tablegen {

// Element text: & < > " and ' as character references.
void append_html_text(OutputBuffer &out, std::string_view value);

// The value of an unquoted attribute (the link titles): besides the bytes of append_html_text,
// everything that could end or break an unquoted value (blank, tab, line feed, form feed,
// carriage return, = and `) as a character reference, so that a value cannot add attributes.
void append_unquoted_attribute(OutputBuffer &out, std::string_view value);

} // namespace tablegen
