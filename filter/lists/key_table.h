// An open-addressing map from text keys held elsewhere to small numbers, for the indexes of the
// URL lists: a table of tens of megabytes that lookups hit at random, filled in batches so that the
// slots of the keys ahead are fetched while earlier keys go in.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

namespace vetrel::lists {

// "Not found", and "no list" where list numbers are kept.
constexpr std::uint32_t none = UINT32_MAX;

inline std::uint64_t hash_bytes(const char *data, std::size_t size)
{
    constexpr std::uint64_t m1 = 0xff51afd7ed558ccdULL;
    constexpr std::uint64_t m2 = 0xc4ceb9fe1a85ec53ULL;
    std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ (size * m2);
    while (size >= 8) {
        std::uint64_t word;
        std::memcpy(&word, data, 8);
        h = (h ^ word) * m1;
        h ^= h >> 29;
        data += 8;
        size -= 8;
    }
    if (size > 0) {
        std::uint64_t word = 0;
        std::memcpy(&word, data, size);
        h = (h ^ word) * m2;
    }
    h ^= h >> 33;
    h *= m1;
    h ^= h >> 33;
    h *= m2;
    h ^= h >> 33;
    return h;
}

// Zero-filled memory of at least bytes (rounded up as needed; the size is stored back), or null.
// Above a megabyte it is mapped directly and offered to the kernel as transparent huge pages:
// lookups land at random places in tables of tens of megabytes, and with 4 KiB pages nearly every
// one would miss the TLB as well as the cache.
void *allocate_table(std::size_t &bytes, bool &mapped);
void release_table(void *memory, std::size_t bytes, bool mapped);

// Zero-filled storage for a table of trivially copyable records (all-zero is an empty record).
template <typename T>
class LargeArray {
public:
    LargeArray() = default;

    explicit LargeArray(std::size_t count) : size_(count)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        if (count > SIZE_MAX / sizeof(T) / 2)
            throw std::bad_alloc();
        bytes_ = std::max<std::size_t>(count, 1) * sizeof(T);
        data_ = static_cast<T *>(allocate_table(bytes_, mapped_));
        if (!data_)
            throw std::bad_alloc();
    }

    ~LargeArray() { release(); }

    LargeArray(const LargeArray &) = delete;
    LargeArray &operator=(const LargeArray &) = delete;

    LargeArray(LargeArray &&other) noexcept { take(other); }
    LargeArray &operator=(LargeArray &&other) noexcept
    {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }

    T &operator[](std::size_t i) { return data_[i]; }
    const T &operator[](std::size_t i) const { return data_[i]; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    void release()
    {
        if (data_)
            release_table(data_, bytes_, mapped_);
        data_ = nullptr;
        size_ = bytes_ = 0;
    }

    void take(LargeArray &other)
    {
        data_ = other.data_;
        size_ = other.size_;
        bytes_ = other.bytes_;
        mapped_ = other.mapped_;
        other.data_ = nullptr;
        other.size_ = other.bytes_ = 0;
    }

    T *data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t bytes_ = 0;
    bool mapped_ = false;
};

// A key on its way into a KeyTable, hashed ahead so that its slot can be fetched early.
struct KeyRecord {
    const char *key;   // NUL-terminated at length
    std::size_t length;
    std::uint64_t hash;
    std::uint32_t value;
};

inline KeyRecord key_record(const char *key, std::size_t length, std::uint32_t value)
{
    return {key, length, hash_bytes(key, length), value};
}

// An open-addressing map (linear probing) from NUL-terminated keys held elsewhere to the smallest
// value given for each. Its size is not a power of two: a slot is chosen by scaling the hash, so
// that the table can be sized at one and a half times its keys.
class KeyTable {
public:
    void reserve(std::size_t count)
    {
        if (count + count / 2 + 16 > slots_.size())
            resize(count + count * 3 / 4 + 16);
    }

    // Inserts records, fetching the slots of the records ahead while the earlier ones go in.
    void insert_all(const std::vector<KeyRecord> &records)
    {
        reserve(used_ + records.size());
        constexpr std::size_t ahead = 8;
        for (std::size_t i = 0; i < records.size(); ++i) {
            if (i + ahead < records.size())
                prefetch(records[i + ahead].hash);
            insert(records[i]);
        }
    }

    void insert_min(const char *key, std::size_t length, std::uint32_t value)
    {
        reserve(used_ + 1);
        insert(key_record(key, length, value));
    }

    void prefetch(std::uint64_t hash) const
    {
        if (!slots_.empty())
            __builtin_prefetch(&slots_[slot_of(hash)]);
    }

    // The value of the key text[0..length) whose hash is given, or none.
    std::uint32_t find(const char *text, std::size_t length, std::uint64_t hash) const
    {
        if (slots_.empty())
            return none;
        std::uint32_t tag = tag_of(hash);
        for (std::size_t i = slot_of(hash);; i = i + 1 == slots_.size() ? 0 : i + 1) {
            const Slot &slot = slots_[i];
            if (!slot.key)
                return none;
            if (slot.tag == tag && same_key(slot.key, text, length))
                return slot.value;
        }
    }

    std::uint32_t find(const char *text, std::size_t length) const
    {
        return find(text, length, hash_bytes(text, length));
    }

private:
    struct Slot {
        const char *key;
        std::uint32_t tag;
        std::uint32_t value;
    };

    static std::uint32_t tag_of(std::uint64_t h) { return static_cast<std::uint32_t>(h); }

    std::size_t slot_of(std::uint64_t h) const
    {
        return static_cast<std::size_t>(((h >> 32) * slots_.size()) >> 32);
    }

    // key is NUL-terminated; text[0..length) holds no NUL.
    static bool same_key(const char *key, const char *text, std::size_t length)
    {
        return std::strncmp(key, text, length) == 0 && key[length] == '\0';
    }

    void insert(const KeyRecord &record)
    {
        std::uint32_t tag = tag_of(record.hash);
        for (std::size_t i = slot_of(record.hash);; i = i + 1 == slots_.size() ? 0 : i + 1) {
            Slot &slot = slots_[i];
            if (!slot.key) {
                slot = {record.key, tag, record.value};
                ++used_;
                return;
            }
            if (slot.tag == tag && same_key(slot.key, record.key, record.length)) {
                slot.value = std::min(slot.value, record.value);
                return;
            }
        }
    }

    void resize(std::size_t size)
    {
        // A slot is chosen from the hash's upper 32 bits times the size.
        LargeArray<Slot> old(std::min<std::size_t>(size, UINT32_MAX));
        std::swap(old, slots_);
        used_ = 0;
        for (std::size_t i = 0; i < old.size(); ++i)
            if (old[i].key)
                insert(key_record(old[i].key, std::strlen(old[i].key), old[i].value));
    }

    LargeArray<Slot> slots_;
    std::size_t used_ = 0;
};

// Fills a KeyTable in batches of records, so that slots can be fetched ahead.
class KeyBatch {
public:
    explicit KeyBatch(KeyTable &table) : table_(table) { records_.reserve(batch_size); }
    ~KeyBatch() = default;
    KeyBatch(const KeyBatch &) = delete;
    KeyBatch &operator=(const KeyBatch &) = delete;

    void add(const char *key, std::size_t length, std::uint32_t value)
    {
        records_.push_back(key_record(key, length, value));
        if (records_.size() == batch_size)
            flush();
    }

    void flush()
    {
        table_.insert_all(records_);
        records_.clear();
    }

private:
    static constexpr std::size_t batch_size = 4096;
    KeyTable &table_;
    std::vector<KeyRecord> records_;
};

}  // namespace vetrel::lists
