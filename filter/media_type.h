// The media type a browser takes from a response's Content-Type fields, what the filter does with
// a body of that type (score it as a page, judge it by its first bytes, or pass it), and whether
// a browser that judges by the bytes would show the body as text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vetrel/http_header_types.h"

namespace vetrel {

struct ResponseMediaType {
    enum class Kind { absent, known, conflicting };
    Kind kind = Kind::absent;
    // "type/subtype" in lower case, without parameters or white space; empty unless known.
    std::string essence;

    bool operator==(const ResponseMediaType &) const = default;
};

// Reads every Content-Type field of a header (names in any case; a line cut over several nodes
// joined; continuation lines unfolded) the way browsers do: each field value is split at the
// commas outside quoted strings and each piece parsed as a MIME type; empty pieces, pieces that
// do not parse and "*/*" name no type. absent: no piece names a type. known: every piece that
// names a type names the same essence. conflicting: pieces name different essences (also within
// one line, "text/html, text/plain"), a quote left open in one field would swallow the fields
// after it for a browser that joins them, or a field is named "Content-Type" with white space
// before its colon, which browsers disagree on. Stops at the empty line or a node without text.
// Allocates: may throw std::bad_alloc.
ResponseMediaType response_media_type(const HeaderLine *first);

enum class Rendering {
    document,  // shown as a page or text the user reads: its body is scored
    sniff,     // the browser decides by the first bytes (sniffs_as_text)
    other,     // images, audio, video, fonts, PDF, archives and other downloads
};

// document: text/*, XML types (application/xml and every +xml: XHTML, SVG, feeds), JSON types
// (application/json, text/json, +json) and JavaScript types, which browsers show as a text page;
// also conflicting types, judged the most cautious way should one reach the body. sniff: no
// type, unknown/unknown, application/unknown and */*. other: everything else, PDF included,
// since its text is not in its bytes.
Rendering rendering_of(const ResponseMediaType &type);

// The most bytes a browser looks at before it decides what an unlabelled body is.
inline constexpr std::size_t resource_header_size = 1445;

// Whether a browser that sniffs an unlabelled body shows it as text (HTML, XML or plain text)
// rather than as a PDF, PostScript, image, audio, video, archive or a binary download. Only the
// first resource_header_size bytes count; an empty body is an empty text page.
bool sniffs_as_text(std::string_view first_bytes);

}  // namespace vetrel
