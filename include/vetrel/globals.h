/* The library's exported state: the host contract. The host daemon writes the configuration and
 * the tables before it hands connections over; the library keeps all per-connection and
 * per-request state here. Everything starts zeroed; there are no built-in defaults. */
#ifndef VETREL_GLOBALS_H
#define VETREL_GLOBALS_H

#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>

#include "access_rule_types.h"
#include "http_header_types.h"
#include "phrase_types.h"
#include "url_list_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fixed string tables: 100 entries of 100 bytes; the first empty entry ends the table. */
#define VETREL_TABLE_ENTRIES 100
#define VETREL_TABLE_ENTRY_SIZE 100

/* Node of the host-built address pattern lists; a '*' ends the compared part of pattern. */
typedef struct IpPattern {
    char pattern[16];
    struct IpPattern *next;
} IpPattern;

/* Defined by the host daemon: the pop-up blocker bytes inserted after an HTML page's html tag. */
extern char popupblocker[];
extern int popuplen;

/* Root prefix of every fixed path (empty: the paths are exactly the documented ones). */
extern char vetrel_root[1024];

/* Path of the access log, taken as it stands (not under vetrel_root): one CSV record of eleven
 * quoted fields per request (connection number, process id, time, size, client, content type,
 * status, kind of verdict, detail, host, URL), appended. Empty: no access log. */
extern char vetrel_access_log[1024];

/* Connection and upstream state. */
extern int clientsock;
extern struct sockaddr_in clientaddr;
extern char clientip[64];
extern char *proxyip;
extern int proxyport;
extern struct sockaddr_in proxyaddr;
extern int proxysock;
extern struct hostent *remote_host;
extern int childpid;

/* Per-request state. */
extern HttpHeader reqheader;
extern HttpHeader respheader;
extern char *url;
extern char *hostname;
extern char request[15];
extern char isipaddr;
extern struct hostent *reqhost;
extern char *reshostname;
extern char *resurl;
extern char reason[200];
extern char virwhite_reason[200];
extern char *dateAndTime1;
extern char httpbody[65536];
extern char virfilename[50];
extern FILE *virfile;

/* Configuration: connection handling. */
extern int ProxyPresent;
extern int DisableVetrelService;
extern int PROXY_TIMEOUT;
extern int DoNotKeepConnectionAlive;
extern int TunnelPacketsWithoutContentLength;

/* Configuration: request gate. */
extern char blockip;
extern char urlcheck;
extern IpPattern *WhiteIP1;
extern int ALLOWALLIP;
extern IpPattern *BLACKIPINURL;
extern int block_ports;
extern int blockedports[100];
/* Ports that a CONNECT request may open a tunnel to, up to the first 0 entry; when the first entry
 * is 0, only 443. */
extern int connect_ports[100];
/* 1: a tunnel whose client does not begin with a TLS ClientHello naming its server (the name the
 * policy then judges, like the CONNECT host) is refused; 0: such a tunnel goes on unexamined. A
 * broken or unfinished ClientHello is refused either way. */
extern int tls_require_sni;
extern char blockad;
extern int enable_whitelist;
extern char blockpopup;
extern int tunnelmessengers;
extern char tunnellist[VETREL_TABLE_ENTRIES][VETREL_TABLE_ENTRY_SIZE];
extern int blockupload;
extern char uploadwhitelist[VETREL_TABLE_ENTRIES][VETREL_TABLE_ENTRY_SIZE];
extern AccessRule *acllist;
extern int numacllist;

/* Configuration: responses, content and caching. */
extern char blockedcontent[VETREL_TABLE_ENTRIES][VETREL_TABLE_ENTRY_SIZE];
extern char contentcheck;
extern int testforratings;
extern char icraenable;
extern char rsacenable;
extern char safesurfenable;
extern int icra[40];
extern int rsac[4];
extern int safesurf[11];
extern int allowedweight;
/* Bytes of a scored page that are held back until the page is judged: a page that ends within
 * them is judged whole before its first byte goes out, and refused with the block page; past
 * them, pieces go out as they are judged, and a page that crosses the limit later is cut off.
 * 0: each piece is held until it is judged. */
extern int max_scored_hold;
extern char uniqueoccur;
extern int phraseinurl;
extern char addurltolist;
extern int disableCache;
extern char *mailto;

/* Configuration: virus scanning. */
extern char virusscan;
extern char DoTovaScan;
extern char DoClamScan;
extern int MAX_TIME_FOR_TOVA;
extern char VIRFILE_DIR[1024];
extern int startScanSize;
extern int vs_tunnel;
extern int VirWL_Domain;
extern int VirWL_MimeType;
extern char viruswhitelist[VETREL_TABLE_ENTRIES][VETREL_TABLE_ENTRY_SIZE];

/* Configuration: TLS inspection. With tls_inspect 1 an inspected CONNECT is answered by the proxy
 * itself, with a certificate for the requested host signed by the local certificate authority
 * (tls_ca_cert, and its PEM key tls_ca_key, which only the daemon's user or root may read), and
 * the decrypted exchange is filtered like plain HTTP. tls_ca_name is the common name that vetreld
 * --make-ca gives a new authority. tls_trust_file: a PEM bundle of further authorities trusted for
 * origin servers besides the system's (empty: none). Paths are taken as they stand. */
extern int tls_inspect;
extern char tls_ca_cert[1024];
extern char tls_ca_key[1024];
extern char tls_ca_name[256];
extern char tls_trust_file[1024];
/* Domains (up to the first empty entry) whose tunnels are not inspected, after the server name
 * check (banks, health, applications that pin their certificates), and domains whose origins are
 * inspected without verifying their certificates. An entry names the domain and its sub-domains. */
extern char tls_noinspect[VETREL_TABLE_ENTRIES][VETREL_TABLE_ENTRY_SIZE];
extern char tls_noverify[VETREL_TABLE_ENTRIES][VETREL_TABLE_ENTRY_SIZE];

/* List tables. */
extern UrlList whitelist;
extern UrlList adlist;
extern UrlList popuplist;
extern unsigned char numcategories;
extern char **categfiles;
extern char **categname;
extern UrlList *categories;
extern unsigned char numcategories1;
extern char **categfiles1;
extern char **categname1;
extern Phrase **phraselists;
extern PhraseRun **initiallists;
extern int *categweight;

/* Content-filter working state. */
extern int totalweight;
extern Phrase ***foundsofar;
extern unsigned char *numsofar;
extern int firstchar;
extern MatchCursor *fifohead;
extern MatchCursor *fifotail;
extern MatchCursor *foundfifohead;
extern MatchCursor *foundfifotail;
extern MatchCursor *currpointerfifo;
extern MatchCursor *prevpointerfifo;
extern int queue_count;
extern int contentinitialised;

/* Logging switches. */
extern char logenable;
extern char *logfilename;
extern char logurl;
extern char logip;
extern char logport;
extern char logmime;
extern char logtunnel;
extern char lograting;
extern char logcontent;

/* Values the library only writes into trace lines. */
extern int URL_CACHESIZE;
extern int whiteclientipinurl1;

/* Storage the library defines for the host daemon and never touches itself. */
extern unsigned int WhiteIP;
extern unsigned int BlackIP;
extern unsigned int whiteclientip;
extern unsigned int blacklistclientip;
extern unsigned int InternalNetwork;
extern char OnlyAllowInternalNetwork;
extern char blockunresolvedip;
extern char caching;
extern char isadaemon;
extern char urlfilterenable;
extern char whitelistlen;
extern char blacklistlen;
extern char logad;
extern char logvirus;
extern char loglevel;
extern char allowedsubnet[400];
extern char hostip[255];
extern char TMP_DIR[1024];
extern int URL_CACHE;
extern int bindingport;
extern int bindingport1;
extern int serversock;
extern int serversock1;
extern int udssock;
extern int maxchild;
extern int numchild;
extern int enable_mime;
extern int inilistlen;
extern int filebuf;
extern int clientlen;

#ifdef __cplusplus
}
#endif

#endif
