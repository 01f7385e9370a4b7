// The utility library: the symbol table, the tracked allocator's headers, list and tag check, the
// white-space trimmers and the file size.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "vetrel/util.h"

namespace {

using vetrel::test::TempRoot;

// An ASSERT_ macro returns from the test at once, so the table is released by a destructor; this
// deleter gives the owning pointer the call it needs.
struct TableDeleter {
    void operator()(SymbolTable *table) const { sym_delete_table(table); }
};
using TableOwner = std::unique_ptr<SymbolTable, TableDeleter>;

// EXPECT_NE is used because the ASSERT_ macros need a function returning void. A null table is
// therefore still handed to the caller after the failure is recorded.
TableOwner new_table()
{
    TableOwner table(sym_create_table_(nullptr, 0));
    EXPECT_NE(table, nullptr);
    return table;
}

TEST(SymbolTable, NewTableIsEmpty)
{
    TableOwner table = new_table();
    EXPECT_EQ(table->symbols, nullptr);
    EXPECT_EQ(table->count, 0);
    for (Symbol *head : table->buckets)
        EXPECT_EQ(head, nullptr);
    EXPECT_EQ(sym_lookup_symbol(table.get(), "anything"), nullptr);
    // The empty string is a legal name that hashes to bucket 0, so it has to miss here like any
    // other name.
    EXPECT_EQ(sym_lookup_symbol(table.get(), ""), nullptr);
}

TEST(SymbolTable, HashIsTheByteSumModulo256)
{
    struct Case {
        std::string name;
        int bucket;
    };
    // Sums above 255 wrap: 128 + 128 + 1 = 257 gives 1. Adding plain signed chars and taking % 256
    // would give -255 for that case, which is no bucket index.
    const Case cases[] = {
        {"", 0},
        {"abc", 38},             // 97 + 98 + 99 = 294
        {"a", 97},
        {"\xff\x01", 0},         // bytes count unsigned: 255 + 1 = 256
        {"\x80\x80\x01", 1},
        {"ba", 195},             // order does not matter
    };
    for (const Case &c : cases)
        EXPECT_EQ(sym_hash(c.name.c_str()), c.bucket) << c.name;
}

TEST(SymbolTable, SymbolRecordAndNameShareOneBlock)
{
    TableOwner table = new_table();
    Symbol *symbol = sym_create_symbol_(table.get(), "abc", "value", nullptr, 0);
    ASSERT_NE(symbol, nullptr);
    // symbol + 1 is the first byte behind the record, so the name goes away with the record and
    // must not be freed by itself.
    EXPECT_EQ(symbol->name, reinterpret_cast<char *>(symbol + 1));
    EXPECT_STREQ(symbol->name, "abc");
    EXPECT_STREQ(symbol->value, "value");
    EXPECT_EQ(symbol->data, nullptr);
    EXPECT_EQ(symbol->hash, 38);
    // The stored hash is also the bucket index: 294 - 256 = 38.
    EXPECT_EQ(table->buckets[38], symbol);
    // One tracked block: the header in front of the record covers record and name.
    const MemBlock *header = reinterpret_cast<const MemBlock *>(symbol) - 1;
    EXPECT_EQ(header->tag, VETREL_MEM_TAG_LIVE);
    // The size counts the payload without the header: the record plus 4 bytes, three letters and
    // the NUL.
    EXPECT_EQ(header->size, sizeof(Symbol) + 4);
    // The value is a copy of its own.
    const MemBlock *value_header = reinterpret_cast<const MemBlock *>(symbol->value) - 1;
    EXPECT_EQ(value_header->tag, VETREL_MEM_TAG_LIVE);
    // Five letters and the NUL.
    EXPECT_EQ(value_header->size, 6u);

    // A missing value stays null and does not become an empty string, so readers of value have to
    // check for it.
    Symbol *no_value = sym_create_symbol_(table.get(), "plain", nullptr, nullptr, 0);
    ASSERT_NE(no_value, nullptr);
    EXPECT_EQ(no_value->value, nullptr);
}

TEST(SymbolTable, DuplicatesAreKeptAndTheNewestIsFound)
{
    TableOwner table = new_table();
    // Creating a symbol does not replace one of the same name. The new one goes to the front of
    // its bucket chain, which is why the lookup below returns the second and the first stays
    // hidden behind it.
    Symbol *first = sym_create_symbol_(table.get(), "dup", "1", nullptr, 0);
    Symbol *second = sym_create_symbol_(table.get(), "dup", "2", nullptr, 0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(table->count, 2);
    EXPECT_EQ(sym_lookup_symbol(table.get(), "dup"), second);
    // Both lists run newest first with their back links set.
    EXPECT_EQ(table->symbols, second);
    EXPECT_EQ(second->next, first);
    EXPECT_EQ(first->prev, second);
    EXPECT_EQ(second->prev, nullptr);
    // A symbol sits in two lists at once: next and prev link the whole table, chain_next and
    // chain_prev the symbols of one bucket. Both show the same order here because the two names
    // share a hash; code that unlinks a symbol has to repair both.
    EXPECT_EQ(table->buckets[second->hash], second);
    EXPECT_EQ(second->chain_next, first);
    EXPECT_EQ(first->chain_prev, second);
    // Deleting the table frees both (the sanitizer build reports any leak).
}

TEST(SymbolTable, LookupMatchesWholeNamesCaseSensitively)
{
    TableOwner table = new_table();
    // "ab" and "ba" share a bucket; so do "abc" and "acb".
    const char *names[] = {"Example.com", "example.com", "ab", "ba", "abc", "acb", ""};
    // Runs parallel to names: symbols[i] was created from names[i].
    std::vector<Symbol *> symbols;
    for (const char *name : names)
        symbols.push_back(sym_create_symbol_(table.get(), name, nullptr, nullptr, 0));
    EXPECT_EQ(table->count, 7);
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        ASSERT_NE(symbols[i], nullptr);
        EXPECT_EQ(sym_lookup_symbol(table.get(), names[i]), symbols[i]) << names[i];
    }
    // The empty name has byte sum 0 and was created last, so it heads bucket 0 whatever else
    // landed there.
    EXPECT_EQ(table->buckets[0], symbols.back());
    // The misses differ from stored names by case, by a dropped or added last character, or by
    // being a mere prefix ("a" of "ab"), so a comparison that stops early would show up.
    for (const char *missing : {"EXAMPLE.COM", "example.co", "example.com.", "a", "abcd"})
        EXPECT_EQ(sym_lookup_symbol(table.get(), missing), nullptr) << missing;
}

TEST(SymbolTable, CallerDataIsLeftAlone)
{
    static int owned_elsewhere = 5;
    TableOwner table = new_table();
    Symbol *symbol = sym_create_symbol_(table.get(), "x", nullptr, nullptr, 0);
    ASSERT_NE(symbol, nullptr);
    // data points at static storage. If deleting the table freed it, the allocator would be given
    // an address it never handed out.
    symbol->data = &owned_elsewhere;
    table.reset();
    EXPECT_EQ(owned_elsewhere, 5);
    // Called directly because unique_ptr skips its deleter for a null pointer, so TableOwner would
    // never exercise this case.
    sym_delete_table(nullptr);
}

TEST(TrackedAllocator, BlocksCarryTheirHeader)
{
    auto *bytes = static_cast<char *>(mem_alloc_(nullptr, 10, "caller.c", 12));
    ASSERT_NE(bytes, nullptr);
    // The payload starts right behind the header, so a change to MemBlock's size can break this
    // alignment for the caller's data.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes) % alignof(std::max_align_t), 0u);
    // Filling the full 10 bytes before reading the header shows that payload and header do not
    // overlap.
    std::memset(bytes, 'x', 10);
    const MemBlock *header = reinterpret_cast<const MemBlock *>(bytes) - 1;
    EXPECT_EQ(header->tag, VETREL_MEM_TAG_LIVE);
    EXPECT_EQ(header->size, 10u);
    EXPECT_STREQ(header->file, "caller.c");
    EXPECT_EQ(header->line, 12);
    mem_free_(bytes, nullptr, 0);

    char *copy = mem_strdup_(nullptr, "some text", nullptr, 0);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "some text");
    // Nine characters and the NUL.
    EXPECT_EQ((reinterpret_cast<const MemBlock *>(copy) - 1)->size, 10u);
    mem_free_(copy, nullptr, 0);

    EXPECT_EQ(mem_strdup_(nullptr, nullptr, nullptr, 0), nullptr);
    // Adding the header to SIZE_MAX would wrap to sizeof(MemBlock) - 1, so the request must fail
    // and not yield a tiny block.
    EXPECT_EQ(mem_alloc_(nullptr, SIZE_MAX, nullptr, 0), nullptr);
    mem_free_(nullptr, nullptr, 0);
    // A request for zero bytes still gives a block with a header, which has to be freed like the
    // others.
    void *empty = mem_alloc_(nullptr, 0, nullptr, 0);
    EXPECT_NE(empty, nullptr);
    mem_free_(empty, nullptr, 0);
}

TEST(TrackedAllocator, CallerListKeepsLiveBlocksInOrder)
{
    // The list lives on the stack while its blocks point into it, so the blocks must be freed
    // before it goes out of scope.
    MemBlockList list{};
    void *blocks[4];
    for (void *&block : blocks) {
        block = mem_alloc_(&list, 8, nullptr, 0);
        ASSERT_NE(block, nullptr);
    }
    auto header = [](void *block) { return static_cast<MemBlock *>(block) - 1; };
    // Follows the next links only; the back links are checked separately below.
    auto walk = [&list] {
        std::vector<MemBlock *> seen;
        for (MemBlock *block = list.head; block; block = block->next)
            seen.push_back(block);
        return seen;
    };
    // New blocks are appended at the tail, so the order is oldest first, the reverse of the symbol
    // table's lists.
    EXPECT_EQ(walk(), (std::vector<MemBlock *>{header(blocks[0]), header(blocks[1]),
                                               header(blocks[2]), header(blocks[3])}));
    EXPECT_EQ(list.tail, header(blocks[3]));

    // mem_free_ is not told the list, so it has to unlink the block and correct head and tail from
    // the block's own header.
    mem_free_(blocks[1], nullptr, 0);   // middle
    mem_free_(blocks[0], nullptr, 0);   // head
    EXPECT_EQ(walk(), (std::vector<MemBlock *>{header(blocks[2]), header(blocks[3])}));
    EXPECT_EQ(list.head->prev, nullptr);
    mem_free_(blocks[3], nullptr, 0);   // tail
    EXPECT_EQ(list.tail, header(blocks[2]));
    EXPECT_EQ(list.tail->next, nullptr);
    // The last block is head and tail at once, so both ends must become null.
    mem_free_(blocks[2], nullptr, 0);
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.tail, nullptr);
}

// status is the raw value from waitpid, to be read with WIFEXITED, WTERMSIG and the like, not an
// exit code.
struct ChildEnd {
    int status = 0;
    std::string stdout_text;
};

// Runs body in a forked child whose standard output goes to a pipe; the child's output and how
// it ended come back. (A tag error aborts the process, so it can only be watched from outside.)
ChildEnd run_in_child(const std::function<void()> &body)
{
    ChildEnd end;
    int out[2];
    if (pipe(out) != 0) {
        ADD_FAILURE() << "pipe";
        return end;
    }
    // Text still buffered at the fork would be copied into the child and come out in the pipe,
    // spoiling the exact comparisons.
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        body();
        // _exit does not flush stdio, and a pipe is fully buffered, so body's output would be lost
        // without this.
        std::fflush(stdout);
        _exit(0);
    }
    // While the parent holds a write end open, read never reports end of file and the loop would
    // hang.
    close(out[1]);
    char buffer[512];
    ssize_t n;
    // The pipe is drained before waitpid: a child that filled it would block in write while the
    // parent waited for it to end.
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        end.stdout_text.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    waitpid(child, &end.status, 0);
    return end;
}

// Gives the same text as the library's message. A forked child keeps its parent's addresses, so a
// pointer formatted here matches one printed there.
std::string pointer_text(const void *pointer)
{
    char text[32];
    std::snprintf(text, sizeof text, "%p", pointer);
    return text;
}

TEST(TrackedAllocator, ForeignBlockStopsTheProcessWithTheTagLine)
{
    // A header-shaped area whose tag was never set by the allocator.
    alignas(MemBlock) unsigned char area[sizeof(MemBlock) + 16] = {};
    MemBlock *fake = reinterpret_cast<MemBlock *>(area);
    fake->tag = VETREL_MEM_TAG_FREED;
    // fake + 1 is where a payload would begin, so mem_free_ steps back onto the fake header. The
    // message carries the header's address and the file and line of the freeing call.
    ChildEnd end = run_in_child([fake] { mem_free_(fake + 1, "caller.c", 77); });
    ASSERT_TRUE(WIFSIGNALED(end.status)) << end.status;
    EXPECT_EQ(WTERMSIG(end.status), SIGABRT);
    // abort need not flush stdio, so the match also shows that the line was written out before the
    // process stopped.
    EXPECT_EQ(end.stdout_text, "Memory tag error - " + pointer_text(fake) + " - caller.c (77)\n");

    fake->tag = 0;
    end = run_in_child([fake] { mem_free_(fake + 1, nullptr, 0); });
    EXPECT_EQ(end.stdout_text, "Memory tag error - " + pointer_text(fake) + " - <Unknown> (0)\n");
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines the macro, Clang answers through __has_feature. That test is nested because a
// preprocessor without __has_feature could not parse it in the same condition.
constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = false;
#endif
#else
constexpr bool address_sanitizer = false;
#endif

TEST(TrackedAllocator, DoubleFreeStopsTheProcess)
{
    ChildEnd end = run_in_child([] {
        void *block = mem_alloc_(nullptr, 32, nullptr, 0);
        // The parent cannot know the address of a block allocated in the child, so the child
        // prints the header's address before the first free.
        std::printf("%s\n", pointer_text(static_cast<MemBlock *>(block) - 1).c_str());
        mem_free_(block, nullptr, 0);
        mem_free_(block, nullptr, 0);
    });
    // The process never survives a second free.
    EXPECT_FALSE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0);
    if (address_sanitizer)
        return;   // the sanitizer reports the read of the freed header first
    ASSERT_TRUE(WIFSIGNALED(end.status));
    EXPECT_EQ(WTERMSIG(end.status), SIGABRT);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(end.stdout_text, match,
                                 std::regex("(0x[0-9a-f]+)\nMemory tag error - (0x[0-9a-f]+) - "
                                            "<Unknown> \\(0\\)\n")))
        << end.stdout_text;
    // The first group is the address printed by the child, the second the one in the error line.
    EXPECT_EQ(match[1], match[2]);
}

TEST(WhiteSpace, TrimmersWorkInPlace)
{
    struct Case {
        const char *text;
        const char *ltrimmed;
        const char *cropped;
        const char *trimmed;
    };
    // Only the ends change: "  a b  " keeps its inner blank in all three columns.
    const Case cases[] = {
        {"  a b  ", "a b  ", "  a b", "a b"},
        {"\t\r\n\v\f x \t\r\n\v\f", "x \t\r\n\v\f", "\t\r\n\v\f x", "x"},
        {"\t\n\r\n\t", "", "", ""},
        {"", "", "", ""},
        {"word", "word", "word", "word"},
        {"\xa0x\xa0", "\xa0x\xa0", "\xa0x\xa0", "\xa0x\xa0"},   // not white space in POSIX
    };
    for (const Case &c : cases) {
        // Each function writes into its argument, so each gets a copy of its own.
        std::string l = c.text, s = c.text, t = c.text;
        // The result is the start of the buffer and not the first non-blank character: the text is
        // moved to the front, so the pointer stays the one the caller owns.
        EXPECT_EQ(ltrim(l.data()), l.data());
        EXPECT_STREQ(l.c_str(), c.ltrimmed) << '"' << c.text << '"';
        EXPECT_EQ(strcrop(s.data()), s.data());
        EXPECT_STREQ(s.c_str(), c.cropped) << '"' << c.text << '"';
        EXPECT_EQ(trim(t.data()), t.data());
        EXPECT_STREQ(t.c_str(), c.trimmed) << '"' << c.text << '"';
    }
    EXPECT_EQ(strcrop(nullptr), nullptr);
}

TEST(FileSize, SizeOrMinusOne)
{
    TempRoot root;
    std::string empty = root.path() + "/empty", five = root.path() + "/five";
    vetrel::test::write_file(empty, "");
    vetrel::test::write_file(five, "12345");
    // An empty file gives 0 and a failure -1, so callers must test for a negative result, not for
    // zero.
    EXPECT_EQ(get_file_size(empty.c_str()), 0);
    EXPECT_EQ(get_file_size(five.c_str()), 5);
    EXPECT_EQ(get_file_size((root.path() + "/missing").c_str()), -1);
    EXPECT_EQ(get_file_size(""), -1);
}

}  // namespace
