// Fills the members of a JsonValue object in linear time, for the readers
// that turn a whole text into values: JsonValue's insertion-ordered objects
// find a key by a scan of the members, so inserting key after key costs the
// square of their number, and a peer controls how many keys it sends.
#pragma once

#include <cstddef>
#include <string>
#include <cstdint>
#include <vector>

#include "common/json.hpp"

namespace agent {

class JsonObjectBuilder {
 public:
  // `object` must hold an object; it must outlive the builder and get no
  // members from elsewhere while the builder is in use.
  explicit JsonObjectBuilder(JsonValue& object);

  // The value slot of `key`: a new member at the end, or, when the key is
  // already there, the existing member, which keeps its place (a repeated
  // key's later value replaces the earlier one, as JSON readers do).
  JsonValue& member(std::string key);

 private:
  void grow();

  JsonValue::object_t* members_;
  // Once the object outgrows a short scan: the hash of every member's key, in
  // member order, and an open-addressing table of (hash tag, position + 1),
  // 0 for a free slot, at most half full.
  std::vector<uint64_t> hashes_;
  std::vector<uint64_t> slots_;
};

}  // namespace agent
