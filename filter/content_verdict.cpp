// The content verdict on one piece of a text response: rating labels on the first piece, then
// the phrase scoring of the piece's text converted from HTML. A violation writes `reason`, logs,
// (for offensive text) reports the URL to the parent daemon and caches the verdict, and sends the
// block page before the caller hears of it.
#include "vetrel/content_verdict.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ownership.h"
#include "vetrel/dbcache.h"
#include "vetrel/debug_log.h"
#include "vetrel/globals.h"
#include "vetrel/htmlTemplate.h"
#include "vetrel/html_text.h"
#include "vetrel/httpBody_iter.h"
#include "vetrel/parent_channel.h"
#include "vetrel/phrase_filter.h"
#include "vetrel/ratings.h"
#include "vetrel/violation_log.h"
#include "content_refusal.h"
#include "request_outcome.h"

namespace {

using vetrel::MallocText;

// The text the verdict reads: NUL-terminated, with text[length] == 0 as the scoring needs.
struct JudgedText {
    char *text;
    int length;
};

// The normalised piece; without memory for it, the raw piece up to its first NUL byte. The raw
// piece carries no terminator of its own, so without a NUL inside it nothing can be read safely
// and the piece is judged as empty.
JudgedText prepare_text(const char *body, int length, MallocText &owner)
{
    int prepared_length = 0;
    owner.reset(preProcessBody(body, length, &prepared_length));
    if (owner)
        return {owner.get(), prepared_length};
    if (!body || length <= 0)
        return {const_cast<char *>(""), 0};
    const void *nul = std::memchr(body, '\0', static_cast<std::size_t>(length));
    if (!nul)
        return {const_cast<char *>(""), 0};
    // checkPICSRating and isOffensiveContent only read the text.
    return {const_cast<char *>(body), static_cast<int>(static_cast<const char *>(nul) - body)};
}

struct RatingVerdict {
    const char *reason;
    const char *scheme;
};

// The reason and the log name of a rating answer; unknown answers block without a reason.
RatingVerdict rating_verdict(int answer)
{
    switch (answer) {
    case 1:
        return {"ICRA rating violated", "ICRA"};
    case 2:
        return {"RSAC rating violated", "RSAC"};
    case 4:
        return {"SafeSurf rating violated", "SafeSurf"};
    default:
        return {nullptr, nullptr};
    }
}

void block_for_rating(int answer)
{
    vetrel::record_rating_refusal(answer);
    blockConnection(clientsock, 1);
}

// The 1-based phrase category the text offends, or 0. The scoring sees the text converted from
// HTML: in place when the normalised text is ours (it ends in a NUL, as the conversion needs),
// otherwise in a zero-filled copy one byte longer than the text; without memory for the copy it
// sees the text unconverted.
int offensive_category(const JudgedText &prepared, const MallocText &prepared_owner)
{
    dprintf(1, "checking for content\n");
    int answer;
    MallocText copy_owner;
    char *converted = prepared_owner.get();
    int converted_length = prepared.length;
    if (!converted) {
        std::size_t size = static_cast<std::size_t>(prepared.length) + 1;
        copy_owner.reset(static_cast<char *>(std::calloc(size, 1)));
        if (copy_owner) {
            converted_length = static_cast<int>(strnlen(prepared.text, size - 1));
            std::memcpy(copy_owner.get(), prepared.text, static_cast<std::size_t>(converted_length));
            converted = copy_owner.get();
        }
    }
    if (converted) {
        dprintf(7, "prolen+1 = %d, ll=%d...\n", prepared.length + 1, converted_length);
        ConvertHTMLToText(converted, &converted_length);
        answer = isOffensiveContent(converted, converted_length);
    } else {
        answer = isOffensiveContent(prepared.text, prepared.length);
    }
    dprintf(7, "isoffensive = %d\n", answer);
    return answer;
}

void cache_offensive_verdict()
{
    dprintf(7, "Adding %s-%s in cache.\n", url ? url : "(null)",
            dateAndTime1 ? dateAndTime1 : "(null)");
    if (!dateAndTime1)
        return;
    // An offensive page is stored whatever its URL, even one with a query string.
    if (addto_urlcache_db(url, dateAndTime1, 2) == 1)
        dprintf(7, "URL Added in Cache.\n");
    else
        dprintf(7, "Error in Added URL in Cache.\n");
}

void block_for_content(int category)
{
    vetrel::record_offensive_refusal(category);
    if (disableCache != 1)
        cache_offensive_verdict();
    blockConnection(clientsock, 1);
}

}  // namespace

namespace vetrel {

void record_rating_refusal(int answer)
{
    RatingVerdict verdict = rating_verdict(answer);
    if (verdict.reason)
        set_block_reason(Refusal::rating, verdict.scheme, "%s", verdict.reason);
    if (lograting && verdict.scheme) {
        storeLog("Rating Violation", verdict.scheme, 0);
        dprintf(1, "Client IP:%s,URL:%s,STATUS:BLOCKED,Rating Violation:%s\n", clientip, url,
                verdict.scheme);
    }
}

void record_offensive_refusal(int category)
{
    const char *name = categname1 && categname1[category - 1] ? categname1[category - 1] : "";
    if (addurltolist) {
        dprintf(4, "adding url to list\n");
        sendURLToParent(category - 1, url);
    }
    set_block_reason(Refusal::offensive_content, name,
                     "Offensive content found on the site in category %s", name);
    if (logcontent)
        storeLog(name, "Offensive Content", 0);
    dprintf(1, "Client IP:%s,URL:%s,STATUS:BLOCKED,Offensive Content:%s\n", clientip, url, name);
}

}  // namespace vetrel

extern "C" {

int checkAllRight(const char *body, int length, char first_piece) noexcept
{
    dprintf(7, "into the checkAllRight function\n");
    MallocText prepared_owner;
    JudgedText prepared = prepare_text(body, length, prepared_owner);

    if (testforratings && first_piece) {
        dprintf(4, "checking for rating...\n");
        int answer = checkPICSRating(prepared.text);
        dprintf(4, "rating retval = %d\n", answer);
        if (answer != 0) {
            block_for_rating(answer);
            return -1;
        }
    }

    if (contentcheck) {
        int category = offensive_category(prepared, prepared_owner);
        if (category > 0) {
            block_for_content(category);
            dprintf(1, "before return from checkAllRight function with return value -1\n");
            return -1;
        }
    }

    dprintf(1, "before return from checkAllRight function\n");
    return 0;
}

}  // extern "C"
