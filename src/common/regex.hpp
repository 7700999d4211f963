// Regular expressions over UTF-8 text with Unicode meaning: Perl syntax,
// "\d" any Unicode decimal digit, "\s" any Unicode white space, "\b" a Unicode
// word boundary, "(?i)" with Unicode case folding, named ("(?P<n>...)" or
// "(?<n>...)") and non-capturing groups, leftmost-first alternation. "$"
// matches only at the very end of the text (as "\z"); "." does not match a
// line feed unless "(?s)" is on.
//
// A Regex is compiled once and may be shared read-only between threads: every
// search uses its own match data. Searches have a match limit and a depth
// limit; hitting one is an error value, never "no match", so a security check
// built on a search fails closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace agent {

// Byte offsets into the searched text.
struct RegexSpan {
  size_t start = 0;
  size_t end = 0;
  size_t size() const { return end - start; }
};

// One match: group 0 is the whole match; a group that did not take part is
// nullopt.
class RegexSearcher;

class RegexMatch {
 public:
  size_t start() const { return groups_[0]->start; }
  size_t end() const { return groups_[0]->end; }
  // The text of the whole match (a view into the searched text).
  std::string_view str() const { return text_.substr(start(), end() - start()); }
  // Number of groups including group 0.
  size_t size() const { return groups_.size(); }
  const std::optional<RegexSpan>& span(size_t index) const { return groups_.at(index); }
  // Text of a group; nullopt when the group did not take part or is unknown.
  std::optional<std::string_view> group(size_t index) const;
  std::optional<std::string_view> group(std::string_view name) const;

 private:
  friend class RegexSearcher;
  std::string_view text_;
  std::vector<std::optional<RegexSpan>> groups_;
  std::shared_ptr<const void> compiled_;  // resolves group names
};

class Regex {
 public:
  // Defaults for the search limits (PCRE2 match limit and depth limit in KiB
  // of backtracking memory).
  static constexpr uint32_t kDefaultMatchLimit = 10'000'000;
  static constexpr uint32_t kDefaultDepthLimit = 64 * 1024;

  // Compiles `pattern`; the error is "regex error at offset N: <reason>".
  static Result<Regex> compile(std::string_view pattern);

  // Leftmost match at or after byte offset `start` (which must be on a
  // character boundary; "\b", "^" and lookbehind still see the text before it).
  Result<std::optional<RegexMatch>> find(std::string_view text, size_t start = 0) const;
  Result<bool> is_match(std::string_view text) const;
  // Successive non-overlapping matches from left to right. After an empty
  // match the next search moves on by one character.
  Result<std::vector<RegexMatch>> find_all(std::string_view text) const;
  // Replaces every match. In `replacement`, "$n" and "${n}" stand for group n,
  // "${name}" and "$name" for a named group (a group that did not take part
  // gives the empty text), and "$$" for a dollar sign.
  Result<std::string> replace_all(std::string_view text, std::string_view replacement) const;
  // Replaces every match with what `fn` returns for it.
  Result<std::string> replace_all_with(
      std::string_view text, const std::function<std::string(const RegexMatch&)>& fn) const;

  // Number of capturing groups (group 0 not counted).
  size_t group_count() const;
  // Index of a named group, or nullopt.
  std::optional<size_t> group_index(std::string_view name) const;
  const std::string& pattern() const;

  // Tests only: the same pattern with other search limits.
  Regex with_limits(uint32_t match_limit, uint32_t depth_limit) const;

  struct Compiled;  // opaque

 private:
  explicit Regex(std::shared_ptr<const Compiled> c) : c_(std::move(c)) {}
  std::shared_ptr<const Compiled> c_;
};

}  // namespace agent
