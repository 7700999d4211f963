// Decides what one laid-out, visible element is for the model: interactive,
// text, a landmark, or nothing; and chooses the name and interactive state the
// element tree prints for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tree/element_config.hpp"
#include "tree/scan_element.hpp"

namespace agent {

// Printed in place of the value of a field whose content must not leave the
// page: passwords, card numbers and security codes, one-time codes.
inline constexpr std::string_view kSecretValueMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

struct ElementFacts {
  std::string_view tag;  // lower-cased
  const AxNodeInfo* ax = nullptr;  // null: the accessibility tree has no entry
  std::string_view cursor;
  std::string_view pointer_events;
  bool clickable = false;
  std::string text;  // visible text, already clipped to max_text_chars
  bool checked_input = false;
  std::optional<std::string> input_value;
  std::optional<std::string> type_attr;
  std::optional<std::string> href_attr;
  std::optional<std::string> autocomplete_attr;
  // The parent element is editable itself: the element lies inside an
  // editable region rather than starting one.
  bool parent_editable = false;
  // The page made the element inert (the inert attribute, or an open modal
  // dialog elsewhere): it can be neither clicked nor focused.
  bool inert = false;
};

// Where an element without a name of its own can be named from, in this
// order: its placeholder, its title, the first title among its descendants
// that make no record of their own.
struct NameHints {
  std::optional<std::string> placeholder;
  std::optional<std::string> title;
  std::optional<std::string> descendant_title;
};

struct Classification {
  bool keep = false;  // false: the element makes no record
  char kind = 't';
  // Interactive only through its pointer cursor, which an icon inherits from
  // the link or button around it: a part of that control rather than a
  // control of its own.
  bool pointer_only = false;
  std::string name;
  std::optional<std::string> type;
  std::optional<std::string> href;
  std::optional<std::string> value;
  bool checked = false;
  bool editable = false;
  std::optional<bool> expanded;
};

Classification classify_element(const ElementFacts& facts, const ScanSettings& settings);

// The name of an interactive element whose accessible name and text are both
// empty: the first hint that is not blank, clipped like any name.
std::string hinted_name(const NameHints& hints, const ScanSettings& settings);

// Whether the element is where an editable region starts: the element that
// holds the caret for the whole region (a contenteditable editor, its
// focusable root), not an element inside it.
bool starts_editable_region(const AxNodeInfo* ax, bool parent_editable);

// Whether the accessibility tree says the node takes typed text. Chromium
// names the kind of editing ("plaintext", "richtext") rather than saying true.
bool ax_editable(const AxNodeInfo& ax);

// Whether the value of a field with this (lower-cased) type and autocomplete
// attribute is secret.
bool is_secret_field(std::string_view type, const std::optional<std::string>& autocomplete);

}  // namespace agent
