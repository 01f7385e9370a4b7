// Exemption entries cover what they name: a messenger entry its host and the beginning of its
// paths, wherever else its text may appear in a URL; a domain entry its domain and sub-domains.
#include <string>

#include <gtest/gtest.h>

#include "exemption_entries.h"

namespace {

using vetrel::domain_entry_covers;
using vetrel::messenger_entry_covers;

struct MessengerCase {
    const char *entry;
    const char *host;  // canonical, as the gate sees it
    const char *url;   // the library's form: canonical host, then path and query
    bool covered;
};

TEST(MessengerEntry, CoversItsHostAndTheBeginningOfItsPathsOnly)
{
    const MessengerCase cases[] = {
        {"chat.example.test/Messenger.", "chat.example.test", "chat.example.test/Messenger.login", true},
        {"chat.example.test/Messenger.", "chat.example.test", "chat.example.test/Messenger.", true},
        {"chat.example.test/Messenger.", "chat.example.test",
         "chat.example.test/Messenger.dll?id=7", true},
        // The entry's text elsewhere in the URL names another site.
        {"chat.example.test/Messenger.", "blocked.example", "blocked.example/chat.example.test/Messenger.",
         false},
        {"chat.example.test/Messenger.", "127.0.0.1",
         "127.0.0.1/blacklisted/chat.example.test/Messenger.", false},
        {"chat.example.test/Messenger.", "blocked.example",
         "blocked.example/x?y=chat.example.test/Messenger.", false},
        // The host itself, not a sub-domain nor a name that ends like it.
        {"chat.example.test/Messenger.", "ads.chat.example.test",
         "ads.chat.example.test/Messenger.login", false},
        {"chat.example.test/Messenger.", "evilchat.example.test",
         "evilchat.example.test/Messenger.login", false},
        {"chat.example.test/Messenger.", "example.test", "example.test/Messenger.login", false},
        // The path's beginning, in its case.
        {"chat.example.test/Messenger.", "chat.example.test", "chat.example.test/x/Messenger.", false},
        {"chat.example.test/Messenger.", "chat.example.test", "chat.example.test/messenger.login", false},
        {"chat.example.test/Messenger.", "chat.example.test", "chat.example.test/Messenger", false},
        {"chat.example.test/Messenger.", "chat.example.test", "chat.example.test?/Messenger.", false},
        // The entry's host is read as a request's host is.
        {"Chat.Example.Test./Messenger.", "chat.example.test", "chat.example.test/Messenger.x", true},
        {"chat.example.test:8080/Messenger.", "chat.example.test", "chat.example.test/Messenger.x", true},
        {"127.1/Messenger.", "127.0.0.1", "127.0.0.1/Messenger.x", true},
        // A host alone covers all its paths; a final '/' also covers the path the canonical form
        // writes without it, and nothing longer that is not below it.
        {"chat.example.test", "chat.example.test", "chat.example.test/anything", true},
        {"chat.example.test", "chat.example.test", "chat.example.test", true},
        {"chat.example.test/im/", "chat.example.test", "chat.example.test/im", true},
        {"chat.example.test/im/", "chat.example.test", "chat.example.test/im/send", true},
        {"chat.example.test/im/", "chat.example.test", "chat.example.test/imposter", false},
        // An entry without a host names no site.
        {"/Messenger.", "chat.example.test", "chat.example.test/Messenger.x", false},
        {"", "chat.example.test", "chat.example.test/Messenger.x", false},
    };
    for (const MessengerCase &c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " for " + c.url);
        EXPECT_EQ(messenger_entry_covers(c.entry, c.host, c.url), c.covered);
    }
}

struct DomainCase {
    const char *entry;
    const char *host;
    bool covered;
};

TEST(DomainEntry, CoversTheDomainAndItsSubDomains)
{
    const DomainCase cases[] = {
        {"bank.test", "bank.test", true},
        {"bank.test", "www.bank.test", true},
        {".Bank.Test.", "login.www.bank.test", true},
        {"bank.test", "mybank.test", false},
        {"bank.test", "bank.test.evil", false},
        {"www.bank.test", "bank.test", false},
        {"127.1", "127.0.0.1", true},
        {"0.0.1", "127.0.0.1", false},
        {".", "bank.test", false},
        {"", "bank.test", false},
    };
    for (const DomainCase &c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " for " + c.host);
        EXPECT_EQ(domain_entry_covers(c.entry, c.host), c.covered);
    }
}

}  // namespace
