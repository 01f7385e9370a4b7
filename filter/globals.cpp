// Definitions of every exported global, zero-initialised: the host sets what it needs.
#include "vetrel/globals.h"
#include "vetrel/debug_log.h"

extern "C" {

char vetrel_root[1024];
char vetrel_access_log[1024];
// Owned by the logger, which frees it and allocates a new copy for each line it writes. It holds
// that line's prefix, not the message, and is null before the first line or when the allocation
// fails. A pointer kept from here dangles after the next written line, and anything stored here
// must come from malloc.
char *errorcode;

// Connection and upstream state.
int clientsock;
struct sockaddr_in clientaddr;
char clientip[64];
char *proxyip;
int proxyport;
struct sockaddr_in proxyaddr;
int proxysock;
struct hostent *remote_host;
int childpid;

// Per-request state.
HttpHeader reqheader;
HttpHeader respheader;
// One plain copy per process, with no lock and not per thread, so two requests handled at once in
// one process would overwrite each other. A forked child changes only its own copy.
char *url;
char *hostname;
char request[15];
char isipaddr;
struct hostent *reqhost;
char *reshostname;
char *resurl;
// Room for 199 characters and the terminating NUL.
char reason[200];
char virwhite_reason[200];
char *dateAndTime1;
char httpbody[65536];
char virfilename[50];
FILE *virfile;

// Configuration: connection handling.
int ProxyPresent;
int DisableVetrelService;
int PROXY_TIMEOUT;
int DoNotKeepConnectionAlive;
int TunnelPacketsWithoutContentLength;

// Configuration: request gate.
char blockip;
char urlcheck;
IpPattern *WhiteIP1;
int ALLOWALLIP;
IpPattern *BLACKIPINURL;
int block_ports;
int blockedports[100];
int connect_ports[100];
int tls_require_sni;
char blockad;
int enable_whitelist;
char blockpopup;
int tunnelmessengers;
// The rows lie in one fixed block, so code compiled with other values of the two size constants
// would read the wrong rows.
char tunnellist[VETREL_TABLE_ENTRIES][VETREL_TABLE_ENTRY_SIZE];
int blockupload;
char uploadwhitelist[VETREL_TABLE_ENTRIES][VETREL_TABLE_ENTRY_SIZE];
AccessRule *acllist;
int numacllist;

// Configuration: responses, content and caching.
char blockedcontent[VETREL_TABLE_ENTRIES][VETREL_TABLE_ENTRY_SIZE];
char contentcheck;
int testforratings;
char icraenable;
char rsacenable;
char safesurfenable;
int icra[40];
int rsac[4];
int safesurf[11];
int allowedweight;
int max_scored_hold;
char uniqueoccur;
int phraseinurl;
char addurltolist;
int disableCache;
char *mailto;

// Configuration: virus scanning.
char virusscan;
char DoTovaScan;
char DoClamScan;
int MAX_TIME_FOR_TOVA;
char VIRFILE_DIR[1024];
int startScanSize;
int vs_tunnel;
int VirWL_Domain;
int VirWL_MimeType;
char viruswhitelist[VETREL_TABLE_ENTRIES][VETREL_TABLE_ENTRY_SIZE];

// Configuration: TLS inspection.
int tls_inspect;
char tls_ca_cert[1024];
char tls_ca_key[1024];
char tls_ca_name[256];
char tls_trust_file[1024];
char tls_noinspect[VETREL_TABLE_ENTRIES][VETREL_TABLE_ENTRY_SIZE];
char tls_noverify[VETREL_TABLE_ENTRIES][VETREL_TABLE_ENTRY_SIZE];

// List tables.
UrlList whitelist;
UrlList adlist;
UrlList popuplist;
// An unsigned char counts to 255 at most; storing 256 would leave 0.
unsigned char numcategories;
char **categfiles;
char **categname;
UrlList *categories;
unsigned char numcategories1;
char **categfiles1;
char **categname1;
Phrase **phraselists;
PhraseRun **initiallists;
int *categweight;

// Content-filter working state.
int totalweight;
Phrase ***foundsofar;
unsigned char *numsofar;
int firstchar;
// Like all pointers here, null at start, before anything is queued.
MatchCursor *fifohead;
MatchCursor *fifotail;
MatchCursor *foundfifohead;
MatchCursor *foundfifotail;
MatchCursor *currpointerfifo;
MatchCursor *prevpointerfifo;
int queue_count;
int contentinitialised;

// Logging switches.
char logenable;
char *logfilename;
char logurl;
char logip;
char logport;
char logmime;
char logtunnel;
char lograting;
char logcontent;

// Values the library only writes into trace lines.
int URL_CACHESIZE;
int whiteclientipinurl1;

// Storage the library defines for the host daemon and never touches itself.
unsigned int WhiteIP;
unsigned int BlackIP;
unsigned int whiteclientip;
unsigned int blacklistclientip;
unsigned int InternalNetwork;
char OnlyAllowInternalNetwork;
char blockunresolvedip;
char caching;
char isadaemon;
char urlfilterenable;
// Where plain char is signed, as on x86 Linux, a length above 127 does not fit.
char whitelistlen;
char blacklistlen;
char logad;
char logvirus;
char loglevel;
char allowedsubnet[400];
char hostip[255];
char TMP_DIR[1024];
int URL_CACHE;
int bindingport;
int bindingport1;
int serversock;
int serversock1;
int udssock;
int maxchild;
int numchild;
int enable_mime;
int inilistlen;
int filebuf;
int clientlen;

}
