// Renewing a verdict that a lookup of the cache has just found.
#pragma once

namespace vetrel {

// Renews the verdict that if_url_scanned_check_ok has just found for url, as addto_urlcache_db
// stores one, but without a store when the record found holds the same date and verdict and was
// stored within the last hour (the store syncs the file to the disk, for every hit). 1 renewed or
// recent, -1 failed. Only the lookup right before counts.
int renew_cached_verdict(const char *url, const char *last_modified, int verdict);

}  // namespace vetrel
