#include <gtest/gtest.h>

#include <string>

#include "controller/safety/credential_detector.hpp"

namespace agent {
namespace {

std::vector<std::string> encoded_spans(std::string_view text, CredentialTally* out = nullptr) {
  CredentialTally t;
  std::vector<std::string> spans;
  for (const auto& f : scan_credentials(text, false, t)) {
    if (f.kind == CredentialKind::encoded) spans.emplace_back(text.substr(f.start, f.end - f.start));
  }
  if (out) *out = t;
  return spans;
}

using Spans = std::vector<std::string>;

TEST(EncodedRuns, Base64Runs) {
  // "authorization=abcdefgh1234", with its "=" padding.
  EXPECT_EQ(encoded_spans("blob YXV0aG9yaXphdGlvbj1hYmNkZWZnaDEyMzQ= end"),
            Spans{"YXV0aG9yaXphdGlvbj1hYmNkZWZnaDEyMzQ="});
  // The same run without padding decodes with the unpadded decoders.
  EXPECT_EQ(encoded_spans("YXV0aG9yaXphdGlvbj1hYmNkZWZnaDEyMzQ"),
            Spans{"YXV0aG9yaXphdGlvbj1hYmNkZWZnaDEyMzQ"});
  // URL-safe alphabet: 0xff 0xfe makes the bytes invalid UTF-8, so nothing.
  EXPECT_EQ(encoded_spans("__5hdXRob3JpemF0aW9uPWFiY2RlZmdoMTI="), Spans{});
  // Three control characters in 27: more than a tenth.
  EXPECT_EQ(encoded_spans("AQIDYXV0aG9yaXphdGlvbj1hYmNkZWZnaDEy"), Spans{});
  // Readable, but nothing inside.
  EXPECT_EQ(encoded_spans("aGVsbG8gd29ybGQsIG5vdGhpbmcgdG8gc2VlIGhlcmU="), Spans{});
  // A run whose low bits carry data it should not: strict decoders refuse it.
  EXPECT_EQ(encoded_spans("YXV0aG9yaXphdGlvbj1hYmNkZWZnaDEyMzR="), Spans{});
}

TEST(EncodedRuns, RunInsideEarlierFindingIsNotDecoded) {
  const std::string payload = "YXV0aG9yaXphdGlvbj1hYmNkZWZnaDEyMzQ";
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9." + payload + ".dozjgNryP4J3jVmNHl0w5N_XgL0n3I9P";
  CredentialTally t;
  auto f = scan_credentials(jwt, false, t);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].kind, CredentialKind::jwt);
}

TEST(EncodedRuns, HexRuns) {
  // "authorization=abcdefgh12" in hexadecimal, either case.
  const std::string hex = "617574686f72697a6174696f6e3d61626364656667683132";
  EXPECT_EQ(encoded_spans("dump " + hex + " end"), Spans{hex});
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(encoded_spans(upper), Spans{upper});
  // 33 digits: odd, never decoded.
  EXPECT_EQ(encoded_spans(hex.substr(0, 33)), Spans{});
}

TEST(EncodedRuns, PercentEscapes) {
  const std::string url = "https://x.com/?a=1%26token%3Dabcdefgh1234";
  // Only the token the decoded finding reaches is hidden, not every token
  // with an escape.
  EXPECT_EQ(encoded_spans("go " + url + " now, see %41 too"), (Spans{url}));
  // Escapes whose decoded text hides nothing.
  EXPECT_EQ(encoded_spans("https://x.com/search?q=caf%C3%A9%20au%20lait"), Spans{});
  // A "%" without two hex digits is copied as it is.
  EXPECT_EQ(encoded_spans("100% sure %zz"), Spans{});
}

TEST(EncodedRuns, InnerFlagsStayInside) {
  CredentialTally t;
  // base64 of "-----BEGIN PRIVATE KEY-----"
  EXPECT_EQ(encoded_spans("LS0tLS1CRUdJTiBQUklWQVRFIEtFWS0tLS0t", &t),
            Spans{"LS0tLS1CRUdJTiBQUklWQVRFIEtFWS0tLS0t"});
  EXPECT_FALSE(t.private_key);
}

TEST(EncodedRuns, ReadableDecodedText) {
  EXPECT_EQ(readable_decoded_text(""), std::optional<std::string>(""));
  EXPECT_EQ(readable_decoded_text("tab\there\r\n"), std::optional<std::string>("tab\there\r\n"));
  // One control character in ten is allowed, one in nine is not.
  EXPECT_TRUE(readable_decoded_text(std::string("\x01") + "123456789").has_value());
  EXPECT_FALSE(readable_decoded_text(std::string("\x01") + "12345678").has_value());
  // U+0085 (a C1 control) counts; invalid UTF-8 never passes.
  EXPECT_FALSE(readable_decoded_text("\xC2\x85").has_value());
  EXPECT_FALSE(readable_decoded_text("abc\xFF").has_value());
}

}  // namespace
}  // namespace agent
