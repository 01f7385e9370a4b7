// The URL verdict cache and the generic record operations on its gdbm file. The generic
// operations open the file, do their work and close it again; gdbm's own file lock keeps
// processes apart and an open that the lock refuses fails at once. The verdict lookups of a
// process keep one reader open instead (cache_file).
#include "vetrel/dbcache.h"

#include <gdbm.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "c_boundary.h"
#include "cache_file.h"
#include "dbcache_renewal.h"
#include "ownership.h"
#include "paths.h"
#include "vetrel/debug_log.h"
#include "vetrel/paths.h"

namespace {

constexpr std::size_t max_key_length = 256;

// The record that this process's last lookup found. A cache hit renews its record at once; while
// that record holds the same date and verdict and was stored within the renewal interval, the
// renewal is not stored again: a store takes the file as its only writer and syncs it to the
// disk, which for every hit of a busy page costs more than relaying the page, and keeps the other
// processes' stores out meanwhile.
struct FoundRecord {
    std::string key;
    std::string value;
};
FoundRecord last_found;
constexpr long renewal_interval = 3600;

void remember_found(const char *key, const char *value) noexcept
{
    try {
        last_found.key = key ? key : "";
        last_found.value = value ? value : "";
    } catch (const std::bad_alloc &) {
        last_found = FoundRecord{};
    }
}

// Whether the record last found for key holds the date and the verdict (a record is the date,
// the store time and the verdict written one after another), stored less than the renewal
// interval before now.
bool renewal_is_recent(const char *key, std::string_view date, char verdict, long now)
{
    const std::string &found = last_found.value;
    if (last_found.key != key || found.size() <= date.size() + 1 || !found.starts_with(date) ||
        found.back() != verdict)
        return false;
    std::string_view stored = std::string_view(found).substr(date.size(), found.size() - date.size() - 1);
    long stored_at = 0;
    auto [end, error] = std::from_chars(stored.data(), stored.data() + stored.size(), stored_at);
    return error == std::errc() && end == stored.data() + stored.size() && now - stored_at >= 0 &&
           now - stored_at < renewal_interval;
}

using OwnedText = vetrel::MallocText;
using vetrel::Gdbm;

Gdbm open_reader(const char *path)
{
    return vetrel::open_existing_database(path, GDBM_READER | GDBM_FAST, 0);
}

bool key_too_long(const char *key)
{
    return strnlen(key, max_key_length + 1) > max_key_length;
}

// Keys and values are stored with their NUL.
datum text_datum(const char *text)
{
    return datum{const_cast<char *>(text), static_cast<int>(std::strlen(text) + 1)};
}

// A record's bytes as a text of their own: copied by the stored length and terminated, since a
// file written by another program need not end its records with a NUL.
OwnedText copy_text(const char *bytes, int size)
{
    std::size_t length = size > 0 ? static_cast<std::size_t>(size) : 0;
    auto *text = static_cast<char *>(std::malloc(length + 1));
    if (text) {
        if (length)
            std::memcpy(text, bytes, length);
        text[length] = '\0';
    }
    return OwnedText(text);
}

// copy_text of a fetched record, whose bytes it releases.
OwnedText adopt_text(datum fetched)
{
    OwnedText fetched_bytes(fetched.dptr);
    return copy_text(fetched.dptr, fetched.dsize);
}

// Visits the records in the file's own key order, taking the next key before the record is
// fetched; records without a value are passed over. visit returns true to stop the walk.
template <typename Visit> void walk_records(GDBM_FILE file, Visit visit)
{
    datum key = gdbm_firstkey(file);
    while (key.dptr) {
        OwnedText key_bytes(key.dptr);
        datum next = gdbm_nextkey(file, key);
        datum value = gdbm_fetch(file, key);
        if (value.dptr) {
            OwnedText key_text = copy_text(key.dptr, key.dsize);
            OwnedText value_text = adopt_text(value);
            if (key_text && value_text && visit(key_text.get(), value_text.get())) {
                std::free(next.dptr);
                return;
            }
        }
        key = next;
    }
}

// The cache stores dates as signed 32-bit counts, the width of the library's time on its
// 32-bit target; a 64-bit build gives the same -1 for a date outside that range.
long as_32_bit_seconds(std::time_t seconds)
{
    if (seconds < INT32_MIN || seconds > INT32_MAX)
        return -1;
    return static_cast<long>(seconds);
}

// Empty when memory runs out: the open then fails as that of a missing file does.
std::string cache_path() noexcept
{
    try {
        return vetrel::rooted_path(VETREL_CACHE_FILE);
    } catch (const std::bad_alloc &) {
        return {};
    }
}

const char *or_null(const char *text)
{
    return text ? text : "(null)";
}

// The verdict record of url as a text, through the process's kept reader.
OwnedText fetch_cached(const char *url)
{
    vetrel::RecordBytes record = vetrel::fetch_with_kept_reader(cache_path(), {url, std::strlen(url) + 1});
    if (!record)
        return nullptr;
    return copy_text(record.bytes.get(), static_cast<int>(record.size));
}

}  // namespace

extern "C" {

char *SearchTok(const char *key, const char *dbpath) noexcept
{
    Gdbm file = open_reader(dbpath);
    if (!file || !key || key_too_long(key))
        return nullptr;
    dprintf(7, "In the SearchTok function. Searching for %s\n", key);
    datum fetched = gdbm_fetch(file.get(), text_datum(key));
    file.reset();
    if (!fetched.dptr) {
        dprintf(7, "In url key NOT found\n");
        return nullptr;
    }
    dprintf(7, "In url key found\n");
    return adopt_text(fetched).release();
}

int InsertTok(const char *key, const char *value, const char *dbpath) noexcept
{
    dprintf(7, "In the InsertTok function.\n");
    dprintf(7, "key=[%s]\n", or_null(key));
    dprintf(7, "value=[%s]\n", or_null(value));
    vetrel::WriterTurn turn;
    if (!turn.take()) {
        dprintf(7, "Another store of this process still has %s open; store given up\n",
                or_null(dbpath));
        return -1;
    }
    Gdbm file = vetrel::open_existing_database(dbpath, GDBM_WRITER | GDBM_FAST | GDBM_SYNC, 2048);
    if (!file) {
        dprintf(7, "Error in opening dbfile %s\n", or_null(dbpath));
        return -1;
    }
    if (!key || !value || key_too_long(key))
        return -1;
    datum key_bytes = text_datum(key);
    datum value_bytes = text_datum(value);
    if (gdbm_exists(file.get(), key_bytes)) {
        if (gdbm_store(file.get(), key_bytes, value_bytes, GDBM_REPLACE) != 0) {
            dprintf(7, "The url [%s] can not be replaced in the database\n", key);
            return -1;
        }
    } else if (gdbm_store(file.get(), key_bytes, value_bytes, GDBM_INSERT) != 0) {
        dprintf(7, "The url[%s]can not be inserted in the database\n", key);
        return -1;
    }
    return 1;
}

int UpdateDB(const char *key, const char *dbpath) noexcept
{
    Gdbm file = vetrel::open_existing_database(dbpath, GDBM_WRITER | GDBM_FAST, 0);
    if (!file || !key)
        return -1;
    if (key_too_long(key))
        return 0;
    // Unlike the stores, the key is taken without its NUL.
    datum key_bytes{const_cast<char *>(key), static_cast<int>(std::strlen(key))};
    return gdbm_delete(file.get(), key_bytes) == 0 ? 0 : -1;
}

int DumpDB(const char *dbpath) noexcept
{
    Gdbm file = open_reader(dbpath);
    if (!file)
        return 1;
    static constexpr char dashes[] = "---------------------------------------------------\n";
    static_assert(sizeof dashes == 51 + 2);
    walk_records(file.get(), [](const char *key, const char *value) {
        std::fputs(dashes, stderr);
        std::fprintf(stderr, "|%s\t\t|%s\t\t|\n", key, value);
        return false;
    });
    std::fputs(dashes, stderr);
    return 1;
}

int isDom_vir_wl(const char *dbpath, const char *domain) noexcept
{
    Gdbm file = open_reader(dbpath);
    if (!file || !domain)
        return 0;
    int found = 0;
    walk_records(file.get(), [&](const char *key, const char *) {
        if (!std::strstr(domain, key))
            return false;
        found = 1;
        dprintf(7, "%s:%d::key=[%s]::domain=[%s]::ret=[%d]\n", __FILE_NAME__, __LINE__, key, domain, found);
        return true;
    });
    return found;
}

long convertTimeToEpoch(const char *date) noexcept
{
    std::tm parts{};
    if (date)
        strptime(date, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return as_32_bit_seconds(std::mktime(&parts));
}

int if_url_scanned_check_ok(const char *url, const char *last_modified) noexcept
{
    return vetrel::guarded(__func__, -1, [&] {
        dprintf(7, "Into if_url_scanned_check_ok function \n");
        OwnedText found = url && !key_too_long(url) ? fetch_cached(url) : nullptr;
        dprintf(7, "searchResult== %s\n", or_null(found.get()));
        remember_found(url, found.get());
        if (!found) {
            dprintf(7, "URL Not found in Cache.\n");
            return -1;
        }
        dprintf(7, "URL found in Cache.\n");
        char stored[32];
        std::snprintf(stored, sizeof stored, "%s", found.get());
        found.reset();
        char epoch[32] = "";
        if (last_modified)
            std::snprintf(epoch, sizeof epoch, "%ld", convertTimeToEpoch(last_modified));
        if (!last_modified || std::strncmp(stored, epoch, std::strlen(epoch)) != 0) {
            dprintf(7, "Modification date has changed.\n");
            return -1;
        }
        dprintf(7, "Last Modification date matched.\n");
        char flag = stored[std::strlen(stored) - 1];
        dprintf(7, "Flag =========> %c \n", flag);
        switch (flag) {
        case '0':
            return 0;
        case '1':
            return 1;
        case '2':
            return 2;
        default:
            return -1;
        }
    });
}

int addto_urlcache_db(const char *url, const char *last_modified, int verdict) noexcept
{
    dprintf(4, "Inside addto_urlcache_db function\n");
    dprintf(7, "%d:%s: dateAndTime=%s. status=%d, url=%s\n", __LINE__, __FILE_NAME__, or_null(last_modified),
            verdict, or_null(url));
    if (!last_modified) {
        dprintf(7, "Error In Inserting URL in cache.\n");
        return -1;
    }
    char date[32];
    std::snprintf(date, sizeof date, "%ld", convertTimeToEpoch(last_modified));
    long now = as_32_bit_seconds(std::time(nullptr));
    char value[64];
    std::snprintf(value, sizeof value, "%s%ld%d", date, now, verdict);
    dprintf(7, "%d:%s: epochString = %s.\n", __LINE__, __FILE_NAME__, value);
    int stored = InsertTok(url, value, cache_path().c_str());
    dprintf(7, "%d:%s: Ret val = %d.\n", __LINE__, __FILE_NAME__, stored);
    return stored;
}

}  // extern "C"

namespace vetrel {

int renew_cached_verdict(const char *url, const char *last_modified, int verdict)
{
    bool recent = false;
    if (url && last_modified && verdict >= 0 && verdict <= 9) {
        char date[32];
        std::snprintf(date, sizeof date, "%ld", convertTimeToEpoch(last_modified));
        recent = renewal_is_recent(url, date, static_cast<char>('0' + verdict),
                                   as_32_bit_seconds(std::time(nullptr)));
    }
    // The record found is good for this one renewal only.
    last_found = FoundRecord{};
    if (recent) {
        dprintf(7, "the cached record of %s is recent; not stored again\n", url);
        return 1;
    }
    return addto_urlcache_db(url, last_modified, verdict);
}

}  // namespace vetrel
