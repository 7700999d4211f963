// The sentences queued for the agent between its steps (a dialog accepted on
// the spot, a tab replaced, what the extension reported on its own): no two
// equal, and at most eight, the oldest going first.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace agent {

class NoticeList {
 public:
  static constexpr size_t kMax = 8;

  // Appends `text` unless an equal notice is already queued.
  void push(std::string text) {
    if (std::find(items_.begin(), items_.end(), text) != items_.end()) return;
    while (items_.size() >= kMax) items_.pop_front();
    items_.push_back(std::move(text));
  }
  // Removes and returns every notice, oldest first.
  std::vector<std::string> take_all() {
    std::vector<std::string> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
    items_.clear();
    return out;
  }
  void clear() { items_.clear(); }

  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  const std::string& front() const { return items_.front(); }
  const std::string& back() const { return items_.back(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::deque<std::string> items_;
};

}  // namespace agent
