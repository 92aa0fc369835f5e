#pragma once
// Where each key stands among the members of one object, found in constant time: the index that
// the JSON reader builds objects with, and that every object built, searched or merged from
// outside input uses (vaxo_json/object_builder.h, vaxo_json/member_index.h), so that N keys cost
// time linear in N whatever they are.
//
// An object of a few members is searched in turn; past that, an index of the keys' hashes finds
// a key. The hash is keyed with a secret drawn once per process (SipHash-1-3), so that no caller
// can choose keys that all fall on one slot.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

namespace vaxo_json {

// SipHash-1-3 under the process's key.
class SipKey {
 public:
  // The process's key, drawn on first use.
  static const SipKey& process();

  std::uint64_t hash(std::string_view text) const noexcept {
    std::uint64_t v0 = k0_ ^ 0x736f6d6570736575ULL, v1 = k1_ ^ 0x646f72616e646f6dULL;
    std::uint64_t v2 = k0_ ^ 0x6c7967656e657261ULL, v3 = k1_ ^ 0x7465646279746573ULL;
    const auto round = [&] {
      v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
      v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
      v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
      v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
    };
    const std::size_t whole = text.size() & ~std::size_t{7};
    for (std::size_t i = 0; i < whole; i += 8) {
      std::uint64_t m;
      std::memcpy(&m, text.data() + i, 8);
      v3 ^= m;
      round();
      v0 ^= m;
    }
    std::uint64_t last = static_cast<std::uint64_t>(text.size()) << 56;
    for (std::size_t i = whole; i < text.size(); ++i)
      last |= static_cast<std::uint64_t>(static_cast<unsigned char>(text[i])) << (8 * (i - whole));
    v3 ^= last;
    round();
    v0 ^= last;
    v2 ^= 0xff;
    round(), round(), round();
    return v0 ^ v1 ^ v2 ^ v3;
  }

 private:
  SipKey();
  static std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }
  std::uint64_t k0_ = 0, k1_ = 0;
};

// The hash of unordered containers whose texts come from outside input, keyed as the index's.
struct KeyedTextHash {
  std::size_t operator()(std::string_view text) const noexcept {
    return static_cast<std::size_t>(SipKey::process().hash(text));
  }
};

// The index of one object's keys among `members[base...]`, a vector of members whose key is
// `std::invoke(Key, member)` (`.first` of a pair by default). The members are handed to each
// call, so index and members may live apart (several objects' members on one stack, as the
// reader keeps them). The index follows the members as they grow at the end, each new member
// appended right after find() did not find its key, and added() then called; members that change
// otherwise need a fresh index. (Members are reached through data(): an ordered_json object's
// operator[] takes a key.) An index made whole by index() is read by lookup(), which changes
// nothing, so several threads may look up at once; positions, not addresses, are kept, so an
// index copied with its members serves the copy.
template <class Members, auto Key = &Members::value_type::first>
class KeyIndex {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  explicit KeyIndex(std::size_t base = 0) : base_(base) {}

  // The place of `key` among the members (counted from `base`), or npos.
  std::size_t find(const Members& members, std::string_view key) {
    const std::size_t count = members.size() - base_;
    if (count < kSearched) {
      for (std::size_t i = 0; i < count; ++i)
        if (key_of(members.data()[base_ + i]) == key) return i;
      return npos;
    }
    if (hashes_.size() < count) build(members, count, grown(count));
    last_hash_ = SipKey::process().hash(key);
    return probe(members, key, last_hash_);
  }

  // Room for `members` members before the index grows (one that will hold them, made once).
  void reserve(std::size_t members) noexcept { expected_ = members; }

  // Indexes every member now, for lookup().
  void index(const Members& members) {
    const std::size_t count = members.size() - base_;
    if (count >= kSearched && hashes_.size() < count) build(members, count, count);
  }

  // Indexes every member now, as index() does, when no two share a key; false (and no index)
  // when two do. Checking a whole object at once lets the index read ahead: what an object
  // whose members were appended as they came costs to prove its keys distinct.
  bool index_distinct(const Members& members) {
    const std::size_t count = members.size() - base_;
    if (count < kSearched) {
      for (std::size_t i = 1; i < count; ++i)
        for (std::size_t j = 0; j < i; ++j)
          if (key_of(members.data()[base_ + i]) == key_of(members.data()[base_ + j])) return false;
      return true;
    }
    const bool distinct = build(members, count, count, true);
    if (!distinct) *this = KeyIndex(base_);
    return distinct;
  }

  // The place of `key`, as find() gives it, without changing the index: members that the index
  // does not cover (a few, or any added since index()) are searched in turn.
  std::size_t lookup(const Members& members, std::string_view key) const {
    const std::size_t count = members.size() - base_;
    if (count < kSearched || hashes_.size() != count) {
      for (std::size_t i = 0; i < count; ++i)
        if (key_of(members.data()[base_ + i]) == key) return i;
      return npos;
    }
    return probe(members, key, SipKey::process().hash(key));
  }

  // The member just appended after find() did not find its key.
  void added(const Members& members) {
    const std::size_t count = members.size() - base_;
    if (count <= kSearched) return;  // indexed from the first find() that needs it
    hashes_.push_back(last_hash_);
    if (count * 2 > slots_.size()) {
      build(members, count, grown(count));
      return;
    }
    place(count - 1);
  }

 private:
  static constexpr std::size_t kSearched = 8;

  static std::string_view key_of(const typename Members::value_type& member) { return std::invoke(Key, member); }

  // A slot holds the high half of its member's hash beside the member's place + 1, so that a
  // probe passing other members' slots reads nothing else.
  static std::uint64_t entry(std::uint64_t hash, std::size_t i) noexcept {
    return (hash & 0xffffffff00000000ULL) | static_cast<std::uint32_t>(i + 1);
  }

  std::size_t probe(const Members& members, std::string_view key, std::uint64_t hash) const {
    const std::uint64_t high = hash & 0xffffffff00000000ULL;
    for (std::size_t slot = hash & mask_;; slot = (slot + 1) & mask_) {
      const std::uint64_t at = slots_[slot];
      if (at == 0) return npos;
      if ((at & 0xffffffff00000000ULL) != high) continue;
      const std::size_t i = static_cast<std::uint32_t>(at) - 1;
      if (key_of(members.data()[base_ + i]) == key) return i;
    }
  }

  // The members a table made for `count` takes before it grows: twice as many, or the expected.
  std::size_t grown(std::size_t count) const noexcept { return std::max(count * 2, expected_); }

  // Indexes the first `count` members afresh, in a table of `room` members at most half full,
  // each member's slot fetched some members ahead; with `check`, gives false at the first key
  // met before (the index then unfinished).
  bool build(const Members& members, std::size_t count, std::size_t room, bool check = false) {
    std::size_t size = 16;
    while (size < room * 2) size *= 2;
    slots_.assign(size, 0);
    mask_ = size - 1;
    hashes_.reserve(room);
    for (std::size_t i = hashes_.size(); i < count; ++i) hashes_.push_back(SipKey::process().hash(key_of(members.data()[base_ + i])));
    constexpr std::size_t kAhead = 16;
    for (std::size_t i = 0; i < count; ++i) {
      if (i + kAhead < count) __builtin_prefetch(&slots_[hashes_[i + kAhead] & mask_]);
      if (check && probe(members, key_of(members.data()[base_ + i]), hashes_[i]) != npos) return false;
      place(i);
    }
    return true;
  }

  void place(std::size_t i) {
    std::size_t slot = hashes_[i] & mask_;
    while (slots_[slot] != 0) slot = (slot + 1) & mask_;
    slots_[slot] = entry(hashes_[i], i);
  }

  std::size_t base_;
  std::vector<std::uint64_t> slots_;   // entry() of a member, 0 for none
  std::vector<std::uint64_t> hashes_;  // of each member's key, in order
  std::size_t mask_ = 0;
  std::size_t expected_ = 0;  // members reserved for
  std::uint64_t last_hash_ = 0;
};

}  // namespace vaxo_json
