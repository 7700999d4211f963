/*
 * Implements strict base64 and hex codecs over byte strings, plus SHA-256 and SHA-1 digests and
 * random bytes through OpenSSL. Decoding uses lookup tables built at compile time from the two
 * alphabets and returns nullopt for anything that is not exactly in the requested form. The digest
 * and random functions throw std::runtime_error when OpenSSL reports a failure. Hex output is
 * lower case, and hex input accepts either case.
 */
#include "common/codec.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <stdexcept>

namespace agent {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Symbol values by byte for one alphabet; -1 for a byte outside it.
using SymbolTable = std::array<int8_t, 256>;

// Every byte starts at -1 and only the 64 alphabet symbols get values 0 to 63, so "=" and every
// other byte read as outside the alphabet.
constexpr SymbolTable symbol_table(const char* alphabet) {
  SymbolTable t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr SymbolTable kStandardValues = symbol_table(kStandard);
constexpr SymbolTable kUrlSafeValues = symbol_table(kUrlSafe);

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// OpenSSL reports the digest length, so this one helper serves both hash kinds. A failure throws
// rather than returning a short or empty digest.
std::string digest(const EVP_MD* md, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr) != 1) {
    throw std::runtime_error("digest failed");
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                         Base64Padding padding) {
  std::string_view data = text;
  // Canonical form, traced: "QQ==" has 2 "=" signs, leaving the data "QQ" of 2 symbols, and 2
  // equals 4 - 2, so it is accepted. At most two trailing "=" are stripped; a third "=" stays in
  // the data and fails as outside the alphabet.
  if (padding == Base64Padding::Canonical) {
    if (text.size() % 4 != 0) return std::nullopt;
    size_t pads = 0;
    while (pads < 2 && pads < data.size() && data[data.size() - 1 - pads] == '=') ++pads;
    data = text.substr(0, text.size() - pads);
    // With "=" signs the final group must be short by exactly that many.
    if (pads > 0 && data.size() % 4 != 4 - pads) return std::nullopt;
  }
  // A single leftover symbol holds only 6 bits, which is less than a byte, so no valid encoding
  // ends that way.
  if (data.size() % 4 == 1) return std::nullopt;

  const SymbolTable& values = alphabet == Base64Alphabet::Standard ? kStandardValues : kUrlSafeValues;
  auto value = [&](char c) { return values[static_cast<unsigned char>(c)]; };
  // Three bytes per whole group plus room for the two bytes a short final group can add; the
  // string is cut to the written length at the end.
  std::string out(data.size() / 4 * 3 + 2, '\0');
  char* o = out.data();
  // Whole groups of four symbols give three bytes each ("=" inside the text
  // is outside the alphabet and fails the group).
  const size_t whole = data.size() / 4 * 4;
  size_t i = 0;
  for (; i < whole; i += 4) {
    const int a = value(data[i]), b = value(data[i + 1]), c = value(data[i + 2]), d = value(data[i + 3]);
    // A -1 anywhere sets the sign bit of the OR, so one test rejects the whole group.
    if ((a | b | c | d) < 0) return std::nullopt;
    const uint32_t v = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) |
                       (static_cast<uint32_t>(c) << 6) | static_cast<uint32_t>(d);
    *o++ = static_cast<char>(v >> 16);
    *o++ = static_cast<char>((v >> 8) & 0xFF);
    *o++ = static_cast<char>(v & 0xFF);
  }
  // A short final group of two or three symbols.
  uint32_t acc = 0;
  int bits = 0;
  // Traced without padding: "QQ" gives 16 then 16, 12 bits in all. One byte, (16*64+16)>>4 = 65,
  // is written, and the 4 leftover bits are 0, so the text decodes. "QR" leaves 1 in those bits
  // and is rejected.
  for (; i < data.size(); ++i) {
    const int v = value(data[i]);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The bits left over carry no data and must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

// Each 3 bytes become 4 symbols. A 1-byte tail yields 2 symbols and "==", and a 2-byte tail yields
// 3 symbols and "=". For example, the byte 0x41 gives indexes 16 and 16, so the output is "QQ==".
std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet) {
  const char* table = alphabet == Base64Alphabet::Standard ? kStandard : kUrlSafe;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(table[(v >> 18) & 63]);
    out.push_back(table[(v >> 12) & 63]);
    out.push_back(table[(v >> 6) & 63]);
    out.push_back(table[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out.push_back(table[(v >> 18) & 63]);
    out.push_back(table[(v >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out.push_back(table[(v >> 18) & 63]);
    out.push_back(table[(v >> 12) & 63]);
    out.push_back(table[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    unsigned char b = static_cast<unsigned char>(c);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Odd lengths are rejected up front, so every pair read below has both of its digits.
std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string sha256(std::string_view bytes) { return digest(EVP_sha256(), bytes); }
std::string sha1(std::string_view bytes) { return digest(EVP_sha1(), bytes); }
std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256(bytes)); }
std::string sha1_hex(std::string_view bytes) { return hex_encode(sha1(bytes)); }

// A zero count returns the empty string without calling RAND_bytes.
std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("the system random source failed");
  }
  return out;
}

// The 8 random bytes are folded in with the first byte as the most significant.
uint64_t random_u64() {
  std::string b = random_bytes(8);
  uint64_t v = 0;
  for (char c : b) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

}  // namespace agent
