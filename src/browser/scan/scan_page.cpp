#include "browser/scan/scan_page.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "browser/scan/network_settle.hpp"
#include "browser/scan/page_changes.hpp"
#include "common/codec.hpp"
#include "common/json_doc.hpp"
#include "common/json_member.hpp"
#include "tree/marks.hpp"
#include "tree/snapshot_reader.hpp"

namespace agent {
namespace {

// Auto-attach rounds: each one turns auto-attach on in the frames the round
// before found, so frames nested up to this deep are discovered.
constexpr int kAttachCycles = 6;
constexpr uint64_t kAttachDrainMs = 500;
// Readings of a page that keeps changing while it is read, at most.
constexpr int kPageReadings = 3;

// A JSON integer that is not negative.
std::optional<int64_t> non_negative_integer(const JsonValue* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) {
    int64_t i = v->get<int64_t>();
    if (i >= 0) return i;
  }
  return std::nullopt;
}

struct FrameEntry {
  std::optional<std::string> session;  // none: the bound tab's page
  std::optional<std::string> parent;   // none: the bound tab's session
  std::optional<std::string> target_id;
};

JsonValue auto_attach_params(bool on) {
  return JsonValue{{"autoAttach", on}, {"waitForDebuggerOnStart", false}, {"flatten", true}};
}

// Switching auto-attach on again where it is already on reports nothing, so
// the frames attached by an earlier scan, and the frames inside them, would
// go unseen. Switching it off first detaches them; switching it on again
// attaches and reports every frame afresh. Both go out before the page's
// read, which the page session would otherwise answer first.
std::vector<CdpConnection::Pending> rearm_auto_attach(const ScanContext& context) {
  std::vector<CdpConnection::Pending> calls;
  for (bool on : {false, true})
    calls.push_back(context.connection.start("Target.setAutoAttach", auto_attach_params(on), context.session,
                                             kScanCallSeconds));
  return calls;
}

// Finds the frames that live in other processes: auto-attach rounds first
// (the first one already asked for by `rearm_auto_attach`), then any iframe
// target the rounds did not report.
void discover_frames(const ScanContext& context, std::vector<FrameEntry>& frames,
                     std::vector<CdpConnection::Pending> first_round) {
  CdpConnection& c = context.connection;
  std::unordered_set<std::string> seen_sessions;
  std::unordered_set<std::string> attached_targets;

  std::vector<std::string> pending = {context.session};
  for (int cycle = 0; cycle < kAttachCycles && !pending.empty(); ++cycle) {
    std::vector<CdpConnection::Pending> switched;
    if (cycle == 0) {
      switched = std::move(first_round);
    } else {
      for (const std::string& s : pending)
        switched.push_back(c.start("Target.setAutoAttach", auto_attach_params(true), s, kScanCallSeconds));
    }
    for (auto& call : switched) (void)c.collect(call);
    c.drain(kAttachDrainMs);
    std::vector<std::string> next;
    for (const JsonValue& event : c.take_events("Target.attachedToTarget", std::nullopt)) {
      if (!event.is_object()) continue;
      std::optional<std::string> parent;
      if (const std::string* p = text_member(event, "sessionId")) parent = *p;
      const JsonValue* params = member(event, "params");
      if (!params) continue;
      const std::string* child = text_member(*params, "sessionId");
      if (!child || seen_sessions.contains(*child)) continue;
      const JsonValue* info = member(*params, "targetInfo");
      const std::string* type = info ? text_member(*info, "type") : nullptr;
      if (!type || (*type != "iframe" && *type != "page")) continue;
      seen_sessions.insert(*child);
      std::optional<std::string> target;
      if (const std::string* t = text_member(*info, "targetId")) {
        target = *t;
        attached_targets.insert(*t);
      }
      frames.push_back({*child, std::move(parent), std::move(target)});
      next.push_back(*child);
    }
    pending = std::move(next);
  }

  auto targets = cdp_call(context, "Target.getTargets", JsonValue::object());
  if (!targets) return;
  const JsonValue* infos = member(*targets, "targetInfos");
  if (!infos || !infos->is_array()) return;
  // The list holds the frames of every tab. A frame whose parent chain leads
  // to another tab is not this page's: attaching it would only count it as
  // skipped, and leave one more session on it at every scan.
  std::optional<std::string> bound_target = c.target_of(context.session);
  std::unordered_map<std::string, std::string> parent_of;
  for (const JsonValue& info : *infos) {
    const std::string* id = text_member(info, "targetId");
    const std::string* parent = text_member(info, "parentId");
    if (id && parent) parent_of[*id] = *parent;
  }
  auto of_this_page = [&](const std::string& id) {
    if (!bound_target || !parent_of.contains(id)) return true;  // nothing tells
    std::string cur = id;
    for (size_t steps = 0; steps <= parent_of.size(); ++steps) {
      auto p = parent_of.find(cur);
      if (p == parent_of.end()) return false;  // the chain ends at another page
      if (p->second == *bound_target) return true;
      cur = p->second;
    }
    return false;
  };
  for (const JsonValue& info : *infos) {
    const std::string* type = text_member(info, "type");
    const std::string* id = text_member(info, "targetId");
    if (!type || *type != "iframe" || !id || attached_targets.contains(*id)) continue;
    if (!of_this_page(*id)) continue;
    attached_targets.insert(*id);
    auto attached = cdp_call(context, "Target.attachToTarget", JsonValue{{"targetId", *id}, {"flatten", true}});
    if (!attached) continue;
    const std::string* s = text_member(*attached, "sessionId");
    if (!s || seen_sessions.contains(*s)) continue;
    seen_sessions.insert(*s);
    frames.push_back({*s, std::nullopt, *id});
  }
}

JsonValue snapshot_params() {
  JsonValue styles = JsonValue::array();
  for (std::string_view s : kSnapshotComputedStyles) styles.push_back(std::string(s));
  return JsonValue{{"computedStyles", std::move(styles)}, {"includePaintOrder", true}, {"includeDOMRects", true}};
}

CdpConnection::Pending start_call(const ScanContext& context, std::string_view method, JsonValue params,
                                  std::string_view session, bool want_doc) {
  return context.connection.start(method, std::move(params), session, kScanCallSeconds, want_doc);
}

Result<std::string> screenshot_of(CdpConnection& c, CdpConnection::Pending& shot) {
  auto r = c.collect_doc(shot);
  if (!r) return std::move(r).error();
  return screenshot_bytes(r->root());
}

JsonValue screenshot_params() {
  return JsonValue{{"format", "jpeg"}, {"quality", 75}, {"captureBeyondViewport", false}};
}

// Where a cross-process frame's owner element is, as its parent session
// tells before the frame itself is read: the owner's backend node and its
// content box (none when the box model failed).
struct FrameOwner {
  std::optional<int64_t> backend;
  std::optional<Rect> box;
};

// For every cross-process frame, in rounds whose calls are in flight
// together: its domains enabled and its owner asked for, then the owner's
// box. Entry 0 (the bound tab's page) is left empty.
std::vector<FrameOwner> locate_frames(const ScanContext& context, const std::vector<FrameEntry>& frames, double dpr) {
  CdpConnection& c = context.connection;
  std::vector<FrameOwner> owners(frames.size());
  auto owner_session = [&](const FrameEntry& f) {
    return f.parent ? std::string_view(*f.parent) : std::string_view(context.session);
  };
  std::vector<CdpConnection::Pending> enables;
  std::vector<std::pair<size_t, CdpConnection::Pending>> asked;
  for (size_t k = 0; k < frames.size(); ++k) {
    const FrameEntry& f = frames[k];
    if (!f.session) continue;
    for (const char* domain : {"Page.enable", "DOM.enable", "Accessibility.enable"})
      enables.push_back(start_call(context, domain, JsonValue::object(), *f.session, false));
    if (f.target_id)
      asked.emplace_back(k, start_call(context, "DOM.getFrameOwner", JsonValue{{"frameId", *f.target_id}},
                                       owner_session(f), false));
  }
  for (auto& call : enables) (void)c.collect(call);
  std::vector<std::pair<size_t, CdpConnection::Pending>> boxes;
  for (auto& [k, call] : asked) {
    auto owner = c.collect(call);
    owners[k].backend = owner ? non_negative_integer(member(*owner, "backendNodeId")) : std::nullopt;
    if (owners[k].backend)
      boxes.emplace_back(k, start_call(context, "DOM.getBoxModel", JsonValue{{"backendNodeId", *owners[k].backend}},
                                       owner_session(frames[k]), false));
  }
  for (auto& [k, call] : boxes) {
    auto box = c.collect(call);
    owners[k].box = box ? box_model_content_rect(*box, dpr) : std::nullopt;
  }
  return owners;
}

// The read of one frame, in flight: its DOM snapshot and accessibility tree
// (and the page's screenshot for the bound tab's page).
struct FrameRead {
  std::optional<CdpConnection::Pending> snapshot;
  std::optional<CdpConnection::Pending> screenshot;
  std::optional<CdpConnection::Pending> ax;
};

FrameRead start_read(const ScanContext& context, const JsonValue& snap_params, std::string_view session,
                     bool with_screenshot) {
  FrameRead read;
  // The accessibility tree goes first: read right after the DOM snapshot it
  // costs the browser markedly more (a fifth of the whole scan on pages of
  // thousands of elements) than read before it. Of the orders measured, the
  // tree, the snapshot, then the screenshot was the quickest.
  read.ax = start_call(context, "Accessibility.getFullAXTree", JsonValue::object(), session, true);
  read.snapshot = start_call(context, "DOMSnapshot.captureSnapshot", snap_params, session, true);
  if (with_screenshot) read.screenshot = start_call(context, "Page.captureScreenshot", screenshot_params(), session, true);
  return read;
}

// The frames that the page's own process draws come with the page's DOM
// snapshot, but the page's accessibility tree stops at their frame elements:
// each is asked for its own tree, by frame id, on the page's session (which
// knows no frame of another process).
std::vector<CdpConnection::Pending> start_inner_frames_ax(const ScanContext& context, const JsonValue& frame_tree) {
  std::vector<CdpConnection::Pending> calls;
  std::vector<const JsonValue*> stack;
  const JsonValue* root = member(frame_tree, "frameTree");
  if (const JsonValue* children = root ? member(*root, "childFrames") : nullptr) stack.push_back(children);
  while (!stack.empty()) {
    const JsonValue* children = stack.back();
    stack.pop_back();
    if (!children->is_array()) continue;
    for (const JsonValue& child : *children) {
      const JsonValue* frame = member(child, "frame");
      if (const std::string* id = frame ? text_member(*frame, "id") : nullptr)
        calls.push_back(start_call(context, "Accessibility.getFullAXTree", JsonValue{{"frameId", *id}},
                                   context.session, true));
      if (const JsonValue* more = member(child, "childFrames")) stack.push_back(more);
    }
  }
  return calls;
}

// Adds the inner frames' trees to the page's map; a frame whose tree cannot
// be had is read without one, as a frame of another process would be.
void add_inner_frames_ax(CdpConnection& c, std::vector<CdpConnection::Pending>& calls, AxMap& ax) {
  for (auto& call : calls) {
    auto tree = c.collect_doc(call);
    if (!tree) continue;
    AxMap inner = read_ax_tree(tree->root());
    ax.merge(inner);
  }
}

// Ctrl-C seen between the long steps of a reading (a large page's records
// take a while on a busy machine) ends it, as it ends a wait.
Error interrupted_read() { return Error(ErrorKind::kRefused, "the page read: interrupted"); }

}  // namespace

Result<JsonValue> cdp_call(const ScanContext& context, std::string_view method, JsonValue params,
                           std::optional<std::string_view> session) {
  std::string_view on = session ? *session : std::string_view(context.session);
  auto r = context.connection.call(method, std::move(params), on, kScanCallSeconds);
  if (!r) return std::move(r).error();
  return std::move(r).value();
}

Result<JsonDoc> cdp_call_doc(const ScanContext& context, std::string_view method, JsonValue params,
                             std::optional<std::string_view> session) {
  std::string_view on = session ? *session : std::string_view(context.session);
  auto r = context.connection.call_doc(method, std::move(params), on, kScanCallSeconds);
  if (!r) return std::move(r).error();
  return std::move(r).value();
}

Result<std::string> screenshot_bytes(JsonElement reply) {
  auto member = json_member(reply, "data");
  auto data = member ? json_string(*member) : std::nullopt;
  if (!data || data->empty()) return std::string();
  auto bytes = base64_decode(*data, Base64Alphabet::Standard, Base64Padding::Canonical);
  if (!bytes) return make_error("the screenshot data is not valid base64");
  return std::move(*bytes);
}

Result<std::string> capture_screenshot(const ScanContext& context) {
  auto r = cdp_call_doc(context, "Page.captureScreenshot", screenshot_params());
  if (!r) return std::move(r).error();
  return screenshot_bytes(r->root());
}

ViewportMetrics read_layout_metrics(const JsonValue& reply) {
  ViewportMetrics m;
  const JsonValue none;
  const JsonValue* css = member(reply, "cssLayoutViewport");
  const JsonValue* layout = member(reply, "layoutViewport");
  const JsonValue& viewport = layout ? *layout : css ? *css : none;
  m.width = number_member(viewport, "clientWidth").value_or(1280);
  m.height = number_member(viewport, "clientHeight").value_or(800);
  double css_width = number_member(css ? *css : none, "clientWidth").value_or(m.width);
  m.dpr = css_width > 0 ? m.width / css_width : 1.0;
  return m;
}

std::optional<Rect> box_model_content_rect(const JsonValue& reply, double dpr) {
  const JsonValue* model = member(reply, "model");
  const JsonValue* content = model ? member(*model, "content") : nullptr;
  if (!content || !content->is_array() || content->size() < 6) return std::nullopt;
  const JsonValue& q = *content;
  for (size_t i : {0, 1, 2, 5}) {
    if (!q[i].is_number()) return std::nullopt;
  }
  double c0 = q[0].get<double>(), c1 = q[1].get<double>();
  double c2 = q[2].get<double>(), c5 = q[5].get<double>();
  return Rect{dpr * c0, dpr * c1, dpr * (c2 - c0), dpr * (c5 - c1)};
}

namespace {

// The calls a reading sends before it knows of any frame. The page's own
// read depends on nothing asked below: it goes out at once, and the browser
// works on it while the frames are looked for. The page answers in the order
// it was asked, so the small questions go first: sent after the read they
// would wait for all of it.
struct PageCalls {
  CdpConnection::Pending frame_tree, layout;
  bool other_processes = true;  // frames of other processes are looked for
  std::vector<CdpConnection::Pending> first_round;
  FrameRead page;
};

PageCalls start_page_calls(const ScanContext& context, const JsonValue& snap_params) {
  const JsonValue* cross = member(context.config, "cross_process_frames");
  const bool other_processes = !(cross && cross->is_boolean() && !cross->get<bool>());
  PageCalls calls{start_call(context, "Page.getFrameTree", JsonValue::object(), context.session, false),
                  start_call(context, "Page.getLayoutMetrics", JsonValue::object(), context.session, false),
                  other_processes, {}, {}};
  if (other_processes) calls.first_round = rearm_auto_attach(context);
  calls.page = start_read(context, snap_params, context.session, true);
  return calls;
}

// The page's address (into `out`), and the accessibility trees asked of the
// frames its own process draws.
std::vector<CdpConnection::Pending> take_frame_tree(const ScanContext& context, CdpConnection::Pending& frame_tree,
                                                    ScanResult& out) {
  auto tree = context.connection.collect(frame_tree);
  if (!tree) return {};
  const JsonValue* ft = member(*tree, "frameTree");
  const JsonValue* frame = ft ? member(*ft, "frame") : nullptr;
  if (const std::string* url = frame ? text_member(*frame, "url") : nullptr) out.url = *url;
  return start_inner_frames_ax(context, *tree);
}

// What the frames read so far have added up to.
struct FramesRead {
  std::vector<ScanElement> elements;
  BackendRects backend_rects;
  std::optional<std::string> captured;  // the page's screenshot
  // Where each placed child frame's viewport starts, by its session: a frame
  // announced in a child frame's session is placed in that frame's own
  // coordinates, so its parent's corner is added to put it on the page.
  std::unordered_map<std::string, std::pair<double, double>> placed;
  // What the page around each frame element lets show of it, by the frame
  // the element was read in and its backend node id.
  FrameViews frame_views;
};

// Where frame `f` lies on the page, in scan pixels: the empty rectangle for
// the bound tab's page; none when the frame cannot be placed.
std::optional<Rect> place_frame(const ScanContext& context, const FrameEntry& f, const FrameOwner& owner,
                                const FramesRead& done) {
  if (!f.session) return Rect{0, 0, 0, 0};
  if (!f.target_id || !owner.backend) return std::nullopt;
  if (std::optional<Rect> rect = owner.box) {
    if (f.parent && *f.parent != context.session) {
      auto p = done.placed.find(*f.parent);
      // The parent frame could not be placed: neither can this one.
      if (p == done.placed.end()) return std::nullopt;
      rect->x += p->second.first;
      rect->y += p->second.second;
    }
    return rect;
  }
  if (auto it = done.backend_rects.find(*owner.backend); it != done.backend_rects.end()) return it->second;
  return std::nullopt;
}

enum class FrameReadOutcome { kRead, kSkipped, kEmpty };

// The viewport of one reading and the settings it reads with.
struct ReadingSetup {
  const ScanSettings& settings;
  double width, height;
};

// Takes frame `k`'s replies, in the order they were asked for (each is read
// while the browser still works on the next), and reads its records into
// `done`. The bound tab's page also brings the screenshot and the trees of
// the frames its own process draws.
Result<FrameReadOutcome> read_frame(const ScanContext& context, const FrameEntry& f, const FrameOwner& owner,
                                    size_t parent, FrameRead& read, size_t k, const Rect& frame_rect,
                                    const ReadingSetup& reading,
                                    std::vector<CdpConnection::Pending>& inner_ax, FramesRead& done) {
  CdpConnection& c = context.connection;
  AxMap ax;
  if (auto tree = c.collect_doc(*read.ax)) ax = read_ax_tree(tree->root());
  if (c.check_interrupt()) return interrupted_read();
  auto snapshot = c.collect_doc(*read.snapshot);
  if (!f.session) {
    auto shot = screenshot_of(c, *read.screenshot);
    if (!shot) return std::move(shot).error();
    done.captured = std::move(*shot);
    add_inner_frames_ax(c, inner_ax, ax);
  }
  if (!snapshot) return FrameReadOutcome::kSkipped;
  const auto documents = json_array_member(snapshot->root(), "documents");
  if (!documents || documents->size() == 0) return FrameReadOutcome::kEmpty;

  const JsonElement doc = *documents->begin();
  auto offset = [&](std::string_view key) {
    auto v = json_member(doc, key);
    return v ? json_number(*v).value_or(0) : 0.0;
  };
  const double sx = offset("scrollOffsetX");
  const double sy = offset("scrollOffsetY");

  const double m = reading.settings.viewport_margin, W = reading.width, H = reading.height;
  Rect clip{-m, -m, W + 2 * m, H + 2 * m};
  bool inert = false;
  if (f.session) {
    std::optional<Rect> shown = intersect(clip, frame_rect);
    // A frame shows only where the page around its element lets it, and is
    // inert where that element is.
    auto v = owner.backend ? done.frame_views.find({parent, *owner.backend}) : done.frame_views.end();
    if (shown && v != done.frame_views.end()) {
      shown = intersect(*shown, v->second.shown);
      inert = v->second.inert;
    }
    if (!shown) return FrameReadOutcome::kSkipped;
    clip = *shown;
  }
  read_dom_snapshot(snapshot->root(), 0, k, clip, frame_rect.x - sx, frame_rect.y - sy, ax, reading.settings,
                    done.elements, done.backend_rects, 0, inert, &done.frame_views);
  if (c.check_interrupt()) return interrupted_read();
  return FrameReadOutcome::kRead;
}

// Reads every frame in turn, each placed from what was read before it.
Result<FramesRead> read_frames(const ScanContext& context, const std::vector<FrameEntry>& frames,
                               const std::vector<FrameOwner>& owners, std::vector<FrameRead>& reads,
                               const ReadingSetup& reading, std::vector<CdpConnection::Pending>& inner_ax,
                               ScanResult& out) {
  FramesRead done;
  for (size_t k = 0; k < frames.size(); ++k) {
    const FrameEntry& f = frames[k];
    std::optional<Rect> frame_rect = place_frame(context, f, owners[k], done);
    if (!frame_rect) {
      ++out.skipped;
      continue;
    }
    if (f.session) done.placed[*f.session] = {frame_rect->x, frame_rect->y};
    // The frame its owner element was read in: the page, or the frame
    // whose session announced this one (read before it).
    size_t parent = 0;
    for (size_t j = 1; j < k && f.parent && *f.parent != context.session; ++j) {
      if (frames[j].session == f.parent) parent = j;
    }
    auto outcome = read_frame(context, f, owners[k], parent, reads[k], k, *frame_rect, reading, inner_ax, done);
    if (!outcome) return std::move(outcome).error();
    if (*outcome == FrameReadOutcome::kSkipped) ++out.skipped;
  }
  return done;
}

// The tree, the hits and the marked screenshot from the frames' records.
Result<ScanResult> finish_reading(const ScanContext& context, const JsonValue& config, double W, double H,
                                  bool marks, FramesRead done, ScanResult out) {
  CdpConnection& c = context.connection;
  ElementTree tree = build_element_tree(done.elements, config, W, H);
  if (c.check_interrupt()) return interrupted_read();
  if (!done.captured) {
    auto shot = capture_screenshot(context);
    if (!shot) return std::move(shot).error();
    done.captured = std::move(*shot);
  }
  out.tree = std::move(tree.tree);
  out.hits = std::move(tree.hits);
  out.count = tree.count;
  out.occluded = tree.occluded;
  out.noise = tree.noise;
  out.screenshot = mark_screenshot(*done.captured, done.elements, marks);
  out.screenshot_plain = std::move(*done.captured);
  return out;
}

// One reading of the page as it stands, after the network settle.
Result<ScanResult> read_page_once(const ScanContext& context, bool marks) {
  ScanResult out;
  CdpConnection& c = context.connection;
  const JsonValue snap_params = snapshot_params();
  PageCalls calls = start_page_calls(context, snap_params);

  std::vector<CdpConnection::Pending> inner_ax = take_frame_tree(context, calls.frame_tree, out);
  const JsonValue config = config_for_host(context.config, page_host(out.url));
  const ScanSettings settings = read_scan_settings(config);

  auto metrics_reply = c.collect(calls.layout);
  if (!metrics_reply) return std::move(metrics_reply).error();
  const ViewportMetrics metrics = read_layout_metrics(*metrics_reply);
  out.dpr = metrics.dpr;

  std::vector<FrameEntry> frames = {FrameEntry{}};
  if (calls.other_processes) discover_frames(context, frames, std::move(calls.first_round));
  out.sessions = frames.size();
  const std::vector<FrameOwner> owners = locate_frames(context, frames, metrics.dpr);

  // The reads of every frame that can be placed go out together: they do not
  // depend on each other, and the browser answers them side by side. They
  // are taken in the frames' order, as a frame is placed from its parent.
  std::vector<FrameRead> reads(frames.size());
  reads[0] = std::move(calls.page);
  for (size_t k = 1; k < frames.size(); ++k) {
    if (owners[k].backend) reads[k] = start_read(context, snap_params, *frames[k].session, false);
  }
  auto done = read_frames(context, frames, owners, reads, ReadingSetup{settings, metrics.width, metrics.height},
                          inner_ax, out);
  reads.clear();  // what was not read is given up
  if (!done) return std::move(done).error();
  return finish_reading(context, config, metrics.width, metrics.height, marks, std::move(*done), std::move(out));
}

}  // namespace

Result<ScanResult> scan_page(const ScanContext& context, bool marks) {
  // One scan describes one state of the page: the tree, the hits and the
  // screenshot come from separate calls, and a page that redraws between them
  // (a list filtered a while after a key press) would be read half before and
  // half after. When the page's change mark moved during a reading, the page
  // is read again, a bounded number of times; the last reading stands.
  uint64_t settled_ms = 0;
  for (int reading = 1;; ++reading) {
    settled_ms += settle_network(context.connection, context.session);
    const std::optional<std::string> before = page_change_mark(context);
    auto result = read_page_once(context, marks);
    if (!result) return result;
    result->settled_ms = settled_ms;
    if (!before || reading >= kPageReadings) return result;
    if (page_change_mark(context) == before) return result;
  }
}

}  // namespace agent
