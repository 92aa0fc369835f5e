#pragma once
// Where each key stands among the members of one object, found in constant time: the index that
// the JSON reader builds objects with, and that every object built, searched or merged from
// outside input uses (vaxo_json/object_builder.h, vaxo_json/member_index.h), so that N keys cost
// time linear in N whatever they are.
//
// An object of a few members is searched in turn; past that, an index of the keys' hashes finds
// a key. The hash is keyed with a secret drawn once per process (SipHash-1-3), so that no caller
// can choose keys that all fall on one slot.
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
    if (hashes_.size() < count) build(members, count);
    last_hash_ = SipKey::process().hash(key);
    return probe(members, key, last_hash_);
  }

  // Indexes every member now, for lookup().
  void index(const Members& members) {
    const std::size_t count = members.size() - base_;
    if (count >= kSearched && hashes_.size() < count) build(members, count);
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
    if (count * 2 > slots_.size()) return build(members, count);
    place(count - 1);
  }

 private:
  static constexpr std::size_t kSearched = 8;

  static std::string_view key_of(const typename Members::value_type& member) { return std::invoke(Key, member); }

  std::size_t probe(const Members& members, std::string_view key, std::uint64_t hash) const {
    for (std::size_t slot = hash & mask_;; slot = (slot + 1) & mask_) {
      const std::uint32_t at = slots_[slot];
      if (at == 0) return npos;
      if (hashes_[at - 1] == hash && key_of(members.data()[base_ + at - 1]) == key) return at - 1;
    }
  }

  // Indexes the first `count` members afresh, with room for twice as many.
  void build(const Members& members, std::size_t count) {
    std::size_t size = 16;
    while (size < count * 4) size *= 2;
    slots_.assign(size, 0);
    mask_ = size - 1;
    for (std::size_t i = hashes_.size(); i < count; ++i) hashes_.push_back(SipKey::process().hash(key_of(members.data()[base_ + i])));
    for (std::size_t i = 0; i < count; ++i) place(i);
  }

  void place(std::size_t i) {
    std::size_t slot = hashes_[i] & mask_;
    while (slots_[slot] != 0) slot = (slot + 1) & mask_;
    slots_[slot] = static_cast<std::uint32_t>(i + 1);
  }

  std::size_t base_;
  std::vector<std::uint32_t> slots_;   // place + 1 of a member, 0 for none
  std::vector<std::uint64_t> hashes_;  // of each member's key, in order
  std::size_t mask_ = 0;
  std::uint64_t last_hash_ = 0;
};

}  // namespace vaxo_json
