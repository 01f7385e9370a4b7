// Upload checks on request bodies: the upload white list (may this URL receive files) and the
// attachment stripper, which finds a file part in a piece of a form upload and removes its name
// and media type in place.
//
// The stripper works on the piece as bytes up to the length it is given, never on C-string
// semantics: a NUL inside a form field neither hides a later file part nor lets a search or a
// removal run past the piece. For a piece that is text ending in a NUL this finds and removes
// exactly what a search of the text would. Its markers match in any letter case, as header names
// and parameter names do for the servers that read the form.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "vetrel/access_rules.h"
#include "vetrel/debug_log.h"
#include "vetrel/globals.h"
#include "request_outcome.h"

namespace {

constexpr std::string_view form_part_marker = "Content-Disposition: form-data;";
constexpr std::string_view filename_marker = "filename=";
constexpr std::string_view empty_filename = "filename=\"\"";
constexpr std::string_view content_type_marker = "Content-Type:";
// The name starts behind "filename=" and the opening quote it is assumed to have.
constexpr std::size_t name_offset = filename_marker.size() + 1;
constexpr std::string_view www_prefix = "www.";

char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_ignoring_case(char a, char b) { return ascii_lower(a) == ascii_lower(b); }

std::size_t find_ignoring_case(std::string_view text, std::string_view marker, std::size_t from = 0)
{
    if (from > text.size())
        return std::string_view::npos;
    auto found = std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(),
                             marker.begin(), marker.end(), same_ignoring_case);
    return found == text.end() ? std::string_view::npos
                               : static_cast<std::size_t>(found - text.begin());
}

bool starts_with_ignoring_case(std::string_view text, std::string_view marker)
{
    return text.size() >= marker.size() &&
           std::equal(marker.begin(), marker.end(), text.begin(), same_ignoring_case);
}

// An entry of a fixed table as a C string; a host that fills all 100 bytes leaves no NUL.
struct TableEntry {
    char text[VETREL_TABLE_ENTRY_SIZE + 1];
    std::size_t length;
    std::string_view view() const { return {text, length}; }
};

TableEntry read_entry(const char (&slot)[VETREL_TABLE_ENTRY_SIZE])
{
    TableEntry entry;
    entry.length = strnlen(slot, sizeof slot);
    std::memcpy(entry.text, slot, entry.length);
    entry.text[entry.length] = '\0';
    return entry;
}

bool url_matches_entry(std::string_view url, std::string_view entry)
{
    if (entry.starts_with(www_prefix))
        entry.remove_prefix(www_prefix.size());
    return url.find(entry) != std::string_view::npos;
}

// The piece being edited: its first `used` bytes are the text so far.
class Piece {
public:
    explicit Piece(std::span<char> bytes) : bytes_(bytes), used_(bytes.size()) {}

    std::string_view text() const { return {bytes_.data(), used_}; }
    char &operator[](std::size_t at) { return bytes_[at]; }

    // Removes [from, to) and returns how many bytes went.
    std::size_t erase(std::size_t from, std::size_t to)
    {
        std::memmove(bytes_.data() + from, bytes_.data() + to, used_ - to);
        used_ -= to - from;
        return to - from;
    }

    // Zeroes the bytes that the removals freed, so the shortened text stays NUL-terminated.
    void clear_tail() { std::memset(bytes_.data() + used_, 0, bytes_.size() - used_); }

private:
    std::span<char> bytes_;
    std::size_t used_;
};

enum class Search { no_filename, only_empty_names, file_found };

struct FilePart {
    Search outcome;
    std::size_t filename = 0;           // where its "filename=" starts
    std::size_t content_type_from = 0;  // where the search for its media type starts
};

// Every part is judged by its own filename, so an empty file field anywhere in the form does not
// excuse a file in another part. The media type is looked for from the first form part, as long
// as no empty file field was passed over; after one, from the next part's header, so that the
// empty field's own Content-Type is left alone.
FilePart find_file_part(std::string_view text, std::size_t form_start)
{
    constexpr auto npos = std::string_view::npos;
    std::size_t last_empty = npos;
    for (std::size_t at = find_ignoring_case(text, filename_marker, form_start); at != npos;
         at = find_ignoring_case(text, filename_marker, at + filename_marker.size())) {
        if (starts_with_ignoring_case(text.substr(at), empty_filename)) {
            last_empty = at;
            continue;
        }
        if (last_empty == npos)
            return {Search::file_found, at, form_start};
        std::size_t next_part = find_ignoring_case(text, form_part_marker, last_empty);
        return {Search::file_found, at, next_part < at ? next_part : at};
    }
    return {last_empty == npos ? Search::no_filename : Search::only_empty_names};
}

// Empties the quoted name behind "filename=" at `filename`; returns the name's length. A name
// whose closing quote lies beyond the piece runs to the piece's end and goes whole.
std::size_t strip_name(Piece &piece, std::size_t filename)
{
    std::size_t name = filename + name_offset;
    std::string_view text = piece.text();
    if (name >= text.size())
        return 0;
    std::size_t closing = text.find('"', name + 1);
    if (closing == std::string_view::npos)
        return piece.erase(name, text.size());
    piece[name] = '"';
    return piece.erase(name + 1, closing + 1);
}

// Removes the first "Content-Type:" text from `from` up to its line end; returns its length.
std::size_t strip_content_type(Piece &piece, std::size_t from)
{
    std::string_view text = piece.text();
    std::size_t start = find_ignoring_case(text, content_type_marker, from);
    if (start == std::string_view::npos)
        return 0;
    std::size_t end = text.find_first_of("\r\n", start);
    return piece.erase(start, end == std::string_view::npos ? text.size() : end);
}

}  // namespace

extern "C" {

int checkUrl(const char *request_url) noexcept
{
    std::string_view target = request_url ? std::string_view(request_url) : std::string_view();
    int flag = 0;
    for (const auto &slot : uploadwhitelist) {
        TableEntry entry = read_entry(slot);
        if (entry.length == 0)
            break;
        dprintf(5, "uploadlist==========================%s\n", entry.text);
        if (request_url && url_matches_entry(target, entry.view())) {
            flag = 1;
            break;
        }
    }
    dprintf(5, "File:%s Function:%s Line:%d :: flag=%d\n", __FILE_NAME__, __func__, __LINE__, flag);
    if (flag)
        dprintf(7, "File:%s Function:%s Line:%d :: File uploading process is done because it is white listed\n",
                __FILE_NAME__, __func__, __LINE__);
    else
        dprintf(7, "File:%s Function:%s Line:%d :: File uploading process is stopped as not whitelisted\n",
                __FILE_NAME__, __func__, __LINE__);
    return flag;
}

int blockAttachment(int length, char *buffer) noexcept
{
    dprintf(7, "inside blockAttachment() function\n");
    vetrel::set_block_reason(vetrel::Refusal::upload, "", "%s",
                             "Attachments are not allowed to this server");

    std::size_t size = buffer && length > 0 ? static_cast<std::size_t>(length) : 0;
    Piece piece({buffer, size});
    std::size_t form_start = find_ignoring_case(piece.text(), form_part_marker);
    if (form_start == std::string_view::npos) {
        dprintf(7, "'Content-Disposition: form-data' not found in postbody; blockAttachment() exit..\n");
        return 0;
    }
    FilePart part = find_file_part(piece.text(), form_start);
    if (part.outcome == Search::no_filename) {
        dprintf(7, "blockAttachment() function: filename part not found\n");
        return 0;
    }
    if (part.outcome == Search::only_empty_names) {
        dprintf(7, " blockAttachment() function: filename is not  NULL\n");
        return 0;
    }
    std::size_t removed = strip_name(piece, part.filename);
    removed += strip_content_type(piece, part.content_type_from);
    piece.clear_tail();
    return static_cast<int>(removed);
}

}  // extern "C"
