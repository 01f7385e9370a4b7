#include "exemption_entries.h"

#include <string>

#include "canonical_target.h"
#include "ownership.h"

namespace vetrel {

namespace {

// The entry's host written canonically; empty when it names none or memory runs out, so that an
// entry that cannot be read exempts nothing.
std::string canonical_entry_host(std::string_view written)
{
    std::string text(written);
    MallocText canonical(canonical_host(text.c_str()));
    return canonical ? std::string(canonical.get()) : std::string();
}

}  // namespace

bool messenger_entry_covers(std::string_view entry, std::string_view host, std::string_view url)
{
    std::size_t entry_host_length = host_part_length(entry);
    std::string entry_host = canonical_entry_host(entry.substr(0, entry_host_length));
    if (entry_host.empty() || entry_host != host)
        return false;
    std::string_view prefix = entry.substr(entry_host_length);
    std::string_view rest = url.substr(host_part_length(url));
    if (rest.starts_with(prefix))
        return true;
    return prefix.ends_with('/') && rest == prefix.substr(0, prefix.size() - 1);
}

bool domain_entry_covers(std::string_view entry, std::string_view host)
{
    while (entry.starts_with('.'))
        entry.remove_prefix(1);
    std::string domain = canonical_entry_host(entry);
    if (domain.empty() || !host.ends_with(domain))
        return false;
    return host.size() == domain.size() || host[host.size() - domain.size() - 1] == '.';
}

}  // namespace vetrel
