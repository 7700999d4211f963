// Byte codecs: strict base64, hexadecimal, digests and random bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace agent {

enum class Base64Alphabet { Standard, UrlSafe };
enum class Base64Padding {
  Canonical,  // "=" signs exactly as canonical base64 has them (length % 4 == 0)
  None,       // no "=" at all
};

// Strict decoding: only the alphabet's symbols, padding exactly as asked, and
// the low bits of the last symbol that carry no data must be zero. Anything
// else gives nullopt. Bytes come back in a std::string.
std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                         Base64Padding padding);
// Canonical encoding with "=" padding.
std::string base64_encode(std::string_view bytes,
                          Base64Alphabet alphabet = Base64Alphabet::Standard);

// Lower-case hexadecimal text of the bytes.
std::string hex_encode(std::string_view bytes);
// Pairs of hexadecimal digits (either case); nullopt for an odd length or any
// other character.
std::optional<std::string> hex_decode(std::string_view text);

// Raw digests (32 and 20 bytes).
std::string sha256(std::string_view bytes);
std::string sha1(std::string_view bytes);
// Lower-case hexadecimal digests (64 and 40 characters).
std::string sha256_hex(std::string_view bytes);
std::string sha1_hex(std::string_view bytes);

// Cryptographically secure random bytes.
std::string random_bytes(size_t n);
uint64_t random_u64();

}  // namespace agent
