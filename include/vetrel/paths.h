/* Every fixed path of the system, built from its documented text under the `vetrel_root` prefix. */
#ifndef VETREL_PATHS_H
#define VETREL_PATHS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Documented locations; the library prefixes each with vetrel_root when it opens them. */
#define VETREL_CONFIG_DIR "/opt/Korvane/etc/vetrel/"
#define VETREL_LOG_DIR "/var/Korvane/var/log/"
#define VETREL_TOVA_SOCKET "/opt/Korvane/var/run/tova"
#define VETREL_TOVAC_SOCKET "/opt/Korvane/var/run/tovacd.sock"
#define VETREL_PARENT_SOCKET "/opt/Korvane/var/run/vetrel.sock"
#define VETREL_CACHE_FILE "/opt/Korvane/var/vtcache.db"

#ifdef __cplusplus
}
#endif

#endif
