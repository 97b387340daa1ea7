/*
 * Shows an emulated device on a live web page and lets that page switch its faults. The emulator's
 * loop calls Update, which turns the device's state into an immutable Snapshot, swaps it in under
 * mutex_ and publishes its JSON as an event; the page handlers read whichever snapshot is current.
 * Faults travel the other way: SetFault queues a request, wakes the loop through a pipe and waits.
 * The loop must call TakeRequests and then Update with the same Faults, because only Update
 * releases the waiting handler.
 */
#include "tools/kqemu/view/view.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>

#include "tools/common/html.h"
#include "tools/common/json.h"
#include "tools/kqemu/devices/char_grid.h"
#include "tools/kqemu/render/png.h"
#include "tools/kqemu/view/view_page.h"

namespace kqemu {
namespace {

using Response = kq::tools::ViewServer::Response;
using kq::tools::Json;
using kq::tools::JsonText;

// Updates closer together than this are merged into one: a receipt streaming in at full pty
// speed does not make the page redraw for every 4 KiB read.
constexpr auto kMinGap = std::chrono::milliseconds(20);
// How long a fault request waits for the emulator's loop to apply it.
constexpr auto kApplyWait = std::chrono::seconds(2);

// The returned word reaches the page as "kind" in the published state. A value outside the listed
// cases falls through to "device".
const char* KindName(ViewState::Kind kind) {
  switch (kind) {
    case ViewState::Kind::kPrinter:
      return "printer";
    case ViewState::Kind::kDisplay:
      return "display";
    case ViewState::Kind::kSign:
      return "sign";
    case ViewState::Kind::kInfrared:
      return "infrared";
  }
  return "device";
}

Response Text(int status, const std::string& text) {
  Response r;
  r.status = status;
  r.body = text + "\n";
  return r;
}

Response JsonResponse(const std::string& json) {
  Response r;
  r.type = "application/json";
  r.body = json;
  return r;
}

Response JsonResponse(const Json& json) { return JsonResponse(JsonText(json)); }

Response Png(std::vector<std::uint8_t> png) {
  Response r;
  r.type = "image/png";
  r.body.assign(png.begin(), png.end());
  return r;
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty, or the loop would never end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

// The grid's text is split at newlines, and a final newline adds no empty line: "a\nb\n" gives "a"
// and "b". Listing kCtsOff as the sole switch also limits what SetFault accepts for such a device.
void ShowGrid(ViewState& state, const CharGrid& grid, const DisplayLook& look,
              const GlyphSource* downloaded, int cursor_row, int cursor_column, int level) {
  state.kind = ViewState::Kind::kDisplay;
  state.switches = {Fault::kCtsOff};
  state.lines.clear();
  const std::string text = grid.Text();
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    state.lines.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  RenderGrid(grid, look, downloaded, cursor_row, cursor_column, level, state.width, state.height,
             state.rgb);
}

LiveView::LiveView(std::string device, std::string out)
    : device_(std::move(device)), out_(std::move(out)) {
  // Both ends are non-blocking: draining stops once the pipe is empty, and a handler does not hang
  // on a full one. A failed pipe is kept as -1, which Start reports and the destructor skips.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  auto page = [this](const std::string&) {
    Response r;
    r.type = "text/html; charset=utf-8";
    r.body = Replace(Replace(kViewPage, "{{DEVICE}}", kq::tools::HtmlEscape(device_)), "{{TOKEN}}",
                     server_.token());
    r.headers.push_back({"Content-Security-Policy",
                         "default-src 'self'; img-src 'self'; object-src 'none'; base-uri 'none'"});
    return r;
  };
  // Only the pointers are captured, so the texts passed in must outlive the server.
  auto asset = [](const char* type, const char* text) {
    return [type, text](const std::string&) {
      Response r;
      r.type = type;
      r.body = text;
      return r;
    };
  };
  server_.Get("/", page);
  server_.Get("/view.js", asset("text/javascript; charset=utf-8", kViewScript));
  server_.Get("/view.css", asset("text/css; charset=utf-8", kViewStyle));
  server_.Get("/favicon.svg", asset("image/svg+xml", kViewIcon));
  server_.Get("/favicon.ico", asset("image/svg+xml", kViewIcon));
  server_.Get("/api/state", [this](const std::string&) { return JsonResponse(Current()->json); });
  server_.Get("/paper.png", [this](const std::string&) {
    // Holding the shared pointer keeps this snapshot alive and unchanged while Update swaps in
    // another.
    const auto s = Current();
    if (s->paper.Empty()) return Text(404, "no paper in progress");
    return Png(EncodePng(s->paper));
  });
  server_.Get("/picture.png", [this](const std::string&) {
    const auto s = Current();
    if (s->rgb.empty()) return Text(404, "no picture");
    return Png(EncodePngRgb(s->width, s->height, s->rgb));
  });
  server_.Get("/receipt/", [this](const std::string& rest) { return Receipt(rest); });
  server_.Post("/api/fault", [this](const std::string& body) { return SetFault(body); });
  server_.Events("/api/events");
  // A first snapshot with just the device name means Current() has something to return before the
  // first Update.
  auto empty = std::make_shared<Snapshot>();
  empty->json = JsonText(Json{{"device", device_}});
  snapshot_ = empty;
}

LiveView::~LiveView() {
  // Stopping comes before closing, since a handler in SetFault writes to wake_[1].
  Stop();
  if (wake_[0] >= 0) close(wake_[0]);
  if (wake_[1] >= 0) close(wake_[1]);
}

bool LiveView::Start(const std::string& where, std::string& error) {
  if (wake_[0] < 0) {
    error = "no pipe";
    return false;
  }
  return server_.Start(where, error);
}

void LiveView::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock and announced before the server stops, so a handler waiting in SetFault
    // gives up at once instead of sitting out kApplyWait.
    stopping_ = true;
  }
  applied_cv_.notify_all();
  server_.Stop();
}

std::shared_ptr<const LiveView::Snapshot> LiveView::Current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return snapshot_;
}

Response LiveView::Receipt(const std::string& rest) const {
  // "N.png" with N a receipt that has been cut; the file name is made here, not taken.
  const std::size_t dot = rest.find('.');
  // At most six digits may precede ".png", so std::stoi cannot overflow. "12.png" passes and
  // becomes /receipt-012.png, the pattern ReceiptFiles::Name makes with its default stem.
  if (dot == std::string::npos || dot == 0 || dot > 6 || rest.substr(dot) != ".png" ||
      !std::all_of(rest.begin(), rest.begin() + static_cast<long>(dot),
                   [](char c) { return c >= '0' && c <= '9'; }))
    return Text(404, "no such receipt");
  const int number = std::stoi(rest.substr(0, dot));
  if (number < 1 || number > Current()->receipts) return Text(404, "no such receipt");
  char name[32];
  std::snprintf(name, sizeof name, "/receipt-%03d.png", number);
  std::ifstream in(out_ + name, std::ios::binary);
  if (!in) return Text(404, "no such receipt");
  Response r;
  r.type = "image/png";
  r.body.assign(std::istreambuf_iterator<char>(in), {});
  return r;
}

Response LiveView::SetFault(const std::string& body) {
  const std::optional<Json> request = kq::tools::JsonObject(body);
  if (!request || !request->contains("name") || !(*request)["name"].is_string() ||
      !request->contains("on") || !(*request)["on"].is_boolean())
    return Text(400, "want {\"name\": FAULT, \"on\": true|false}");
  const std::string name = (*request)["name"].get<std::string>();
  const bool on = (*request)["on"].get<bool>();
  Fault fault;
  // Only faults the current snapshot lists as switches are accepted, even if the name is a known
  // fault.
  const auto switches = Current()->switches;
  if (!FaultFromName(name, fault) ||
      std::find(switches.begin(), switches.end(), fault) == switches.end())
    return Text(400, "this device has no fault " + JsonText(name));
  std::unique_lock<std::mutex> lock(mutex_);
  // Ids rise by one under the lock, in queue order, so a single applied_ number tells every
  // waiting handler whether its own request is done.
  const std::uint64_t id = ++next_id_;
  requests_.push_back({fault, on, id});
  const char byte = 1;
  (void)!write(wake_[1], &byte, 1);
  // Waiting releases mutex_, which TakeRequests and Update need to make progress. The second test
  // tells a stop or a timeout from a change that was applied.
  if (!applied_cv_.wait_for(lock, kApplyWait, [&] { return stopping_ || applied_ >= id; }) ||
      applied_ < id)
    return Text(503, "the device did not take the change");
  return JsonResponse(Json{{"name", name}, {"on", on}});
}

bool LiveView::TakeRequests(Faults& faults) {
  char drain[64];
  // The pipe is drained before the queue is taken. A request arriving in between leaves its byte
  // for another wake-up; in the reverse order that byte could be swallowed with the request still
  // queued.
  while (read(wake_[0], drain, sizeof drain) > 0) {
  }
  bool any = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const FaultRequest& r : requests_) {
      faults.Set(r.fault, r.on);
      taken_ = std::max(taken_, r.id);
      any = true;
    }
    requests_.clear();
  }
  if (any) dirty_ = true;
  return any;
}

// Returns -1 when nothing is held back, otherwise the milliseconds after which the loop should
// call again.
int LiveView::Update(Device& device, const Faults& faults, const Log& log, bool changed) {
  unsigned bits = 0;
  for (unsigned i = 0; i < static_cast<unsigned>(Fault::kCount); ++i)
    if (faults.Has(static_cast<Fault>(i))) bits |= 1u << i;
  // dirty_ stays set while an update is held back, so a later call sends it even if nothing
  // further changes.
  if (changed || bits != fault_bits_ || log.written() != log_written_) dirty_ = true;
  if (!dirty_) return -1;
  const auto now = std::chrono::steady_clock::now();
  // A fault request is answered with its change already in the state.
  const bool answering = taken_ != answered_;
  if (now < last_ + kMinGap && !answering) {
    // The cast drops fractions, so one is added to avoid waking early: 14.6 ms left becomes 15.
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(last_ + kMinGap - now).count() + 1);
  }
  dirty_ = false;
  fault_bits_ = bits;
  log_written_ = log.written();

  ViewState state;
  device.View(state);
  auto s = std::make_shared<Snapshot>();
  // The paper and the pixels are moved out of `state`, so the code below reads them from the
  // snapshot.
  s->paper = std::move(state.paper);
  s->width = state.width;
  s->height = state.height;
  s->rgb = std::move(state.rgb);
  s->receipts = state.receipts;
  s->switches = state.switches;

  // The version is put in front once the rest is known to differ from what was shown.
  Json shown = Json::object();
  // Starting from an empty object makes a device without switches publish {} rather than null.
  Json& switches = shown["faults"] = Json::object();
  for (const Fault fault : state.switches)
    switches[std::string(FaultName(fault))] = faults.Has(fault);
  shown["lines"] = state.lines;
  if (state.kind == ViewState::Kind::kPrinter) {
    shown["receipts"] = state.receipts;
    shown["paper_rows"] = s->paper.height();
    // The drawer shows as open if either the fault or the device itself says so.
    shown["drawer"] = faults.Has(Fault::kDrawerOpen) || state.drawer_open ? "open" : "closed";
  }
  if (state.kind == ViewState::Kind::kSign) shown["lit"] = state.lit;
  if (state.kind == ViewState::Kind::kInfrared) shown["speed"] = state.speed;
  shown["log"] = Json::array();
  for (const std::string& line : log.recent()) shown["log"].push_back(line);
  std::string json = JsonText(shown);
  // The loop calls this after every read and after the line's quiet time; an update that would
  // show the same as the last one is not sent, so the page redraws only what changed.
  std::uint64_t signature = 14695981039346656037ull;  // FNV-1a over the state and its pictures
  auto mix = [&signature](const auto& bytes) {
    for (const auto b : bytes)
      signature = (signature ^ static_cast<std::uint8_t>(b)) * 1099511628211ull;
  };
  mix(json);
  mix(s->paper.bits());
  mix(std::to_string(s->paper.height()));
  mix(s->rgb);
  // A request that sets a fault to the value it already has leaves the signature equal, yet it
  // must pass here, or its handler would wait until the timeout.
  if (signature == signature_ && !answering) return -1;
  signature_ = signature;
  last_ = now;
  Json published{{"device", device_}, {"kind", KindName(state.kind)}, {"version", ++version_}};
  published.update(shown);
  json = JsonText(published);
  s->json = json;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    snapshot_ = s;
    // Changed under the same lock as the snapshot, so a handler that sees its id applied also
    // finds the new state in Current().
    applied_ = answered_ = taken_;
  }
  // Published after the swap, so a page that fetches a picture on this event gets this snapshot or
  // a newer one.
  server_.Publish(std::move(json));
  if (answering) applied_cv_.notify_all();
  return -1;
}

}  // namespace kqemu
