/*
 * Tests the codec helpers against fixed inputs: strict Base64 decoding by alphabet and padding
 * mode, encode-decode round trips, hex, the SHA digests and random bytes.
 */
#include "common/codec.hpp"

#include <gtest/gtest.h>

#include <set>

namespace agent {
namespace {

// Each case pairs an input, an alphabet and a padding mode with the expected bytes, or nullopt
// where decoding must refuse the input.
TEST(Base64, StrictDecodingTable) {
  using A = Base64Alphabet;
  using P = Base64Padding;
  struct Case {
    const char* text;
    A alphabet;
    P padding;
    std::optional<std::string> want;
  };
  // "Zm9vYh==" fails because its last character carries bits past the one decoded byte, and
  // Canonical needs those bits zero. "-_-_" and "+/+/" give the same bytes, each only in its own
  // alphabet.
  const Case cases[] = {
      {"", A::Standard, P::Canonical, ""},
      {"Zm9vYmFy", A::Standard, P::Canonical, "foobar"},
      {"Zm9vYg==", A::Standard, P::Canonical, "foob"},
      {"Zm9vYmE=", A::Standard, P::Canonical, "fooba"},
      {"Zm9vYg", A::Standard, P::Canonical, std::nullopt},   // padding required
      {"Zm9vYg=", A::Standard, P::Canonical, std::nullopt},  // one short
      {"Zm9vYg===", A::Standard, P::Canonical, std::nullopt},
      {"Zm9vYmFy====", A::Standard, P::Canonical, std::nullopt},
      {"Zm9=vYmF", A::Standard, P::Canonical, std::nullopt},  // "=" inside
      {"Zm9vYh==", A::Standard, P::Canonical, std::nullopt},  // low bits set
      {"Zm9vYmF=", A::Standard, P::Canonical, std::nullopt},  // low bits set
      {"Zm9vYg", A::Standard, P::None, "foob"},
      {"Zm9vYmE", A::Standard, P::None, "fooba"},
      {"Zm9vYg==", A::Standard, P::None, std::nullopt},  // no "=" allowed
      {"Zm9vY", A::Standard, P::None, std::nullopt},     // impossible length
      {"Zm9vYh", A::Standard, P::None, std::nullopt},    // low bits set
      {"-_-_", A::UrlSafe, P::Canonical, "\xfb\xff\xbf"},
      {"-_-_", A::Standard, P::Canonical, std::nullopt},
      {"+/+/", A::Standard, P::Canonical, "\xfb\xff\xbf"},
      {"+/+/", A::UrlSafe, P::Canonical, std::nullopt},
      {"Zm9v YmFy", A::Standard, P::None, std::nullopt},  // no white space
      {"Zm9v\xff" "9vYg==", A::Standard, P::Canonical, std::nullopt},  // a byte outside ASCII
  };
  for (const auto& c : cases) {
    // The input is streamed so a failing case names itself.
    EXPECT_EQ(base64_decode(c.text, c.alphabet, c.padding), c.want) << c.text;
  }
}

TEST(Base64, EncodeRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (size_t n = 0; n < 8; ++n) {
    // n runs from 0 to 7 bytes ending at byte 249, so every length remainder mod 3 is covered; for
    // example n = 7 takes bytes 243 to 249.
    std::string bytes = all.substr(250 - n, n);
    for (auto a : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
      // The encoder's output must decode under Canonical, so it always pads.
      EXPECT_EQ(base64_decode(base64_encode(bytes, a), a, Base64Padding::Canonical), bytes);
    }
  }
  EXPECT_EQ(base64_encode("fooba"), "Zm9vYmE=");
  EXPECT_EQ(base64_encode("\xfb\xff\xbf", Base64Alphabet::UrlSafe), "-_-_");
}

TEST(Hex, DecodeAndEncode) {
  EXPECT_EQ(hex_decode("7B22aB"), std::string("{\"\xab"));
  // An odd digit count such as "7b2" is refused, as is any character outside hex such as 'g'.
  EXPECT_EQ(hex_decode("7b2"), std::nullopt);
  EXPECT_EQ(hex_decode("7g"), std::nullopt);
  EXPECT_EQ(hex_encode(std::string("\x00\xff", 2)), "00ff");
}

TEST(Digests, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // The raw digest is 32 bytes, while the hex form is twice that.
  EXPECT_EQ(sha256("abc").size(), 32u);
}

TEST(Random, BytesDiffer) {
  EXPECT_EQ(random_bytes(16).size(), 16u);
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) seen.insert(random_bytes(16));
  // Sixteen draws of 16 bytes must all differ, or the set would hold fewer than 16.
  EXPECT_EQ(seen.size(), 16u);
}

}  // namespace
}  // namespace agent
