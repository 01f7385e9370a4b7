/* The whole public interface of libvetrel. */
#ifndef VETREL_VETREL_H
#define VETREL_VETREL_H

#include "access_rules.h"
#include "body_relay.h"
#include "connection_trickle.h"
#include "content_verdict.h"
#include "dbcache.h"
#include "debug_log.h"
#include "globals.h"
#include "html_text.h"
#include "htmlTemplate.h"
#include "httpBody_iter.h"
#include "httpHeader.h"
#include "parent_channel.h"
#include "paths.h"
#include "phrase_filter.h"
#include "ratings.h"
#include "request_url.h"
#include "socket.h"
#include "tunnel.h"
#include "url_lists.h"
#include "util.h"
#include "violation_log.h"
#include "virus_whitelist.h"
#include "virusScan.h"

#endif
