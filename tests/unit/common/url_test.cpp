/*
 * Checks Url against the URL Standard's conformance fixtures and against the accessors its callers
 * read. Each fixture is a JSON array loaded from the source tree. Each object entry's input is
 * parsed, against its base when one is given. The parse must fail when the entry is marked as a
 * failure, and otherwise must match every getter and parse back to the same href. The host cases
 * place each input as the host of an https URL, so domain-to-ASCII results show in host, hostname
 * and href.
 */
#include "common/url.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "common/json.hpp"

namespace agent {
namespace {

// Reads the whole file in binary mode. A missing or unreadable file fails the test and yields an
// empty array, so the loops run no cases and the count checks fail.
JsonValue load_fixture(const char* name) {
  std::ifstream f(std::string(AGENT_SOURCE_DIR) + "/tests/fixtures/wpt-url/" + name,
                  std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string err;
  auto v = parse_json(ss.str(), &err);
  EXPECT_TRUE(v.has_value()) << name << ": " << err;
  return v ? *v : JsonValue::array();
}

// The fixtures write an absent port as an empty string, so a missing port maps to "" here.
std::string port_text(const Url& u) { return u.port() ? std::to_string(*u.port()) : ""; }

// The URL Standard's own conformance table: every case, every getter.
TEST(UrlWpt, UrlTestData) {
  JsonValue cases = load_fixture("urltestdata.json");
  ASSERT_GT(cases.size(), 900u);
  size_t checked = 0;
  for (const auto& c : cases) {
    if (!c.is_object()) continue;
    ++checked;
    const std::string input = c["input"].get<std::string>();
    std::optional<Url> base;
    if (!c["base"].is_null()) {
      auto b = Url::parse(c["base"].get<std::string>());
      ASSERT_TRUE(b.ok()) << "base of " << input;
      base = *b;
    }
    auto u = Url::parse(input, base ? &*base : nullptr);
    const std::string where = "input <" + input + "> base <" +
                              (base ? base->href() : std::string("null")) + ">";
    if (c.contains("failure")) {
      EXPECT_FALSE(u.ok()) << where << " parsed as " << (u.ok() ? u->href() : "");
      continue;
    }
    ASSERT_TRUE(u.ok()) << where;
    EXPECT_EQ(u->href(), c["href"].get<std::string>()) << where;
    EXPECT_EQ(u->protocol(), c["protocol"].get<std::string>()) << where;
    EXPECT_EQ(u->username(), c["username"].get<std::string>()) << where;
    EXPECT_EQ(u->password(), c["password"].get<std::string>()) << where;
    EXPECT_EQ(u->host(), c["host"].get<std::string>()) << where;
    EXPECT_EQ(u->hostname(), c["hostname"].get<std::string>()) << where;
    EXPECT_EQ(port_text(*u), c["port"].get<std::string>()) << where;
    EXPECT_EQ(u->pathname(), c["pathname"].get<std::string>()) << where;
    EXPECT_EQ(u->search(), c["search"].get<std::string>()) << where;
    EXPECT_EQ(u->hash(), c["hash"].get<std::string>()) << where;
    if (c.contains("origin")) EXPECT_EQ(u->origin(), c["origin"].get<std::string>()) << where;
    // The serialisation parses back to itself.
    auto again = Url::parse(u->href());
    ASSERT_TRUE(again.ok()) << where;
    EXPECT_EQ(again->href(), u->href()) << where;
  }
  // The exact count catches a fixture that lost cases or a loop that skips object entries.
  EXPECT_EQ(checked, 866u);
}

TEST(UrlWpt, ToAscii) {
  // Known difference: the table follows a UTS #46 revision newer than ICU 72,
  // which still applies the Bidi rule's first condition to the all-digit
  // label "1" of a Bidi domain name and so refuses it.
  const std::set<std::string> known = {"1.\u064A"};
  JsonValue cases = load_fixture("toascii.json");
  size_t checked = 0;
  for (const auto& c : cases) {
    if (!c.is_object()) continue;
    ++checked;
    const std::string input = c["input"].get<std::string>();
    // Inputs in the known set are counted but not checked.
    if (known.count(input)) continue;
    auto u = Url::parse("https://" + input + "/x");
    // A null output means the domain must be refused, which makes the whole URL fail to parse.
    if (c["output"].is_null()) {
      EXPECT_FALSE(u.ok()) << input << " gave " << (u.ok() ? u->host() : "");
      continue;
    }
    ASSERT_TRUE(u.ok()) << input;
    const std::string want = c["output"].get<std::string>();
    EXPECT_EQ(u->host(), want) << input;
    EXPECT_EQ(u->hostname(), want) << input;
    EXPECT_EQ(u->pathname(), "/x") << input;
    EXPECT_EQ(u->href(), "https://" + want + "/x") << input;
  }
  EXPECT_EQ(checked, 47u);
}

// What the Web Store check and the guardrail gate read of a URL.
TEST(Url, AccessorsUsedByCallers) {
  // The scheme and host are lower-cased, and the default port 443 is dropped while port_or_default
  // still reports it. The host keeps its trailing dot, a/../b collapses to /b, and the user name
  // and password keep their case.
  auto u = Url::parse("HTTPS://User:Pw@Shop.EXAMPLE.:443/a/../b?q=1#frag");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_EQ(u->hostname(), "shop.example.");
  EXPECT_EQ(u->port(), std::nullopt);
  EXPECT_EQ(u->port_or_default(), 443);
  EXPECT_EQ(u->pathname(), "/b");
  EXPECT_EQ(u->origin(), "https://shop.example.");
  EXPECT_EQ(u->href(), "https://User:Pw@shop.example./b?q=1#frag");

  // The IPv6 address is written in compressed form with brackets, and host adds the non-default
  // port.
  auto v6 = Url::parse("http://[0:0::1]:8080/");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->hostname(), "[::1]");
  EXPECT_EQ(v6->host(), "[::1]:8080");
  EXPECT_EQ(v6->port(), 8080);

  // Resolving ".." against the base path /a/b/ removes b/, which gives /a/c.
  auto rel = Url::parse("../c?x", "http://h/a/b/");
  ASSERT_TRUE(rel.ok());
  EXPECT_EQ(rel->href(), "http://h/a/c?x");

  auto bad = Url::parse("not a url");
  ASSERT_FALSE(bad.ok());
  // rfind at offset 0 checks that the message starts with "invalid URL".
  EXPECT_EQ(bad.error().message.rfind("invalid URL", 0), 0u);
  // An unparsable base makes the parse fail even for a relative input.
  EXPECT_FALSE(Url::parse("x", "also not a url").ok());

  // domain_to_ascii lower-cases and punycode-encodes each label, and gives nullopt for a forbidden
  // code point.
  EXPECT_EQ(domain_to_ascii("Bücher.Example"), "xn--bcher-kva.example");
  EXPECT_EQ(domain_to_ascii("a<b"), std::nullopt);
  // Invalid UTF-8 in the host makes the whole parse fail.
  EXPECT_EQ(Url::parse(std::string("http://ex\xff" "ample/")).ok(), false);
}

}  // namespace
}  // namespace agent
