// WHATWG URL parsing (the URL Standard's basic URL parser and serialiser).
// Hosts go through UTS #46 IDNA ("domain to ASCII"); IPv4 and IPv6 hosts are
// parsed and serialised canonically; special schemes get their default port
// dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace agent {

class Url {
 public:
  // Parses `input` against an optional base. The error message is
  // "invalid URL: <reason>".
  static Result<Url> parse(std::string_view input, const Url* base = nullptr);
  static Result<Url> parse(std::string_view input, std::string_view base);

  // Scheme without ":" (lower-case).
  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // Serialised host: ASCII domain, dotted IPv4, bracketed IPv6, opaque host or
  // empty; nullopt when the URL has no host.
  const std::optional<std::string>& host_opt() const { return host_; }
  bool has_host() const { return host_.has_value(); }
  // hostname (no port); empty when there is none.
  std::string hostname() const { return host_.value_or(""); }
  // The port when it is not the scheme's default.
  std::optional<uint16_t> port() const { return port_; }
  // Port or, for a special scheme, its default port.
  std::optional<uint16_t> port_or_default() const;

  // The getters of the URL Standard's URL API.
  std::string href() const;
  std::string protocol() const { return scheme_ + ":"; }  // "https:"
  std::string host() const;                                // "example.com:8080"
  std::string pathname() const;
  std::string search() const;  // "" or "?" + query
  std::string hash() const;    // "" or "#" + fragment
  std::string origin() const;  // "https://example.com", or "null"
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

 private:
  friend class UrlParser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;  // one element when the path is opaque
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The URL Standard's "domain to ASCII" (beStrict false): UTS #46 processing
// with CheckHyphens false, CheckBidi true, CheckJoiners true,
// UseSTD3ASCIIRules false, Transitional false, VerifyDnsLength false, then the
// forbidden-domain-code-point check. Gives the ASCII domain or nullopt.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace agent
