// A JavaScript dialog freezes its page. The scanner shows the dialog open on
// the bound tab as a popup text in place of the page, in both browser modes.
#include "browser/session/scanner_inner.hpp"
#include "common/json_member.hpp"
#include "common/text.hpp"

namespace agent {
namespace {

// How many waiting frames are read to see dialog events already sent.
constexpr size_t kDialogPumpFrames = 256;

}  // namespace

std::optional<JsonValue> ScannerInner::pending_dialog() {
  if (!bound_tab) return std::nullopt;
  if (!bridge) {
    cdp.pump(kDialogPumpFrames);
    return cdp.open_dialog_of_target(*bound_tab);
  }
  auto tab = parse_tab_id(*bound_tab);
  if (!tab) return std::nullopt;
  bridge::BridgeHandle share = bridge;
  auto locked = share->lock();
  if (!locked) return std::nullopt;
  (*locked)->drain();
  auto& dialogs = (*locked)->dialogs;
  auto it = dialogs.find(*tab);
  if (it == dialogs.end()) return std::nullopt;
  return it->second;
}

std::string dialog_popup_text(const JsonValue& params) {
  std::string type = trimmed_member(params, "type");
  if (type.empty()) type = "dialog";
  // The message and the default answer are the page's own texts: kept on one
  // line each, so they cannot pass for a button line.
  std::string message = one_line(trimmed_member(params, "message"));
  std::string text =
      "A popup is open on this tab: the page is frozen and cannot be scanned until it is answered. "
      "Answer it with `dialog`.";
  text += "\n" + one_line(type) + ": \"" + message + "\"";
  if (type == "prompt") {
    std::string preset = one_line(trimmed_member(params, "defaultPrompt"));
    if (preset.empty())
      text += "\na text box: `dialog`'s value is typed into it before OK";
    else
      text += "\na text box holding \"" + preset + "\": `dialog`'s value is typed into it before OK";
  }
  text += "\n[1] OK";
  if (type != "alert") text += "\n[2] Cancel";
  return text;
}

std::string render_dialog(ScannerInner& state, const JsonValue& params) {
  state.dialog_view = dialog_popup_text(params);
  state.tree_text.clear();
  state.screenshot.reset();
  state.screenshot_plain.reset();
  state.mapping = JsonValue::object();
  state.all_tabs_text_value = state.all_tabs_text();
  std::string type = "dialog";
  if (params.is_object()) {
    auto it = params.find("type");
    if (it != params.end() && it->is_string()) type = it->get<std::string>();
  }
  return "a JavaScript " + type + " holds the page: the popup is shown in place of the scan";
}

}  // namespace agent
