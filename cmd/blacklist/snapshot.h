// The blacklist snapshot: the set of blacklisted addresses found by one refresh cycle.
//
// Every query is a canonical address text, so a key whose text is not the canonical text of
// an address can never match and is not held. The addresses are kept in binary form in two
// flat open-addressing tables (IPv4 as 4 bytes, IPv6 as 16), which answers exactly as a set of
// the key texts would at a fraction of the memory. A snapshot is filled completely before it
// is published and never changes afterwards, so readers need no lock of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "address.h"

namespace blacklist {

class Snapshot {
 public:
  class Builder {
   public:
    void reserve(size_t keys);
    // Adds the text after "bl:" when it is the canonical text of an address.
    void addKeyText(std::string_view text);
    Snapshot* build();  // the builder is empty afterwards

   private:
    std::vector<uint32_t> v4_;
    std::vector<Addr> v6_;
  };

  bool contains(const Addr& a) const;
  size_t size() const;  // distinct addresses held
  size_t memoryBytes() const;

 private:
  std::vector<uint32_t> v4Slots_;  // 0 marks an empty slot; 0.0.0.0 is held in hasV4Zero_
  std::vector<Addr> v6Slots_;      // :: marks an empty slot; :: itself is held in hasV6Zero_
  bool hasV4Zero_ = false;
  bool hasV6Zero_ = false;
  size_t size_ = 0;
};

}  // namespace blacklist
