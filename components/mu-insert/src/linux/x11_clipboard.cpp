/*
 * Takes the X11 CLIPBOARD, answers other clients' requests for it, and reads out what another
 * client holds there. set_text() and restore() turn into a Command that ask_owner() queues; a
 * write to an eventfd wakes the owner thread, which carries it out and replies through a channel.
 * That thread alternates between commands, X events and a poll on both sources. save() does not go
 * through the thread: it converts the selection on the requestor connection, or copies the shared
 * offered list when the clipboard is already ours. That list is the state both threads touch,
 * under its mutex.
 */
#include "x11_clipboard.h"

#include <X11/Xlib.h>

#include <X11/Xatom.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>

#include "mu/core/thread.h"
#include "mu/core/unicode.h"

namespace mu::insert::x11 {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kBusy = "the clipboard is busy";
constexpr std::string_view kHint = "x-kde-passwordManagerHint";
// Larger values go in INCR pieces.
constexpr std::size_t kIncrThreshold = 256 * 1024;
constexpr std::size_t kIncrPiece = 64 * 1024;

// Atom ids belong to the server, so the owner thread and save() can build their own copy on their
// own connection and get the same ids.
struct Atoms {
  // `property` is where save() has values delivered on its window; `stamp` is the property
  // server_time() touches.
  Atom clipboard, targets, multiple, timestamp, save_targets, delete_, incr, utf8, text, plain_utf8, hint, property,
      stamp;
  explicit Atoms(Display* d) {
    const char* names[] = {"CLIPBOARD",    "TARGETS", "MULTIPLE",    "TIMESTAMP",
                           "SAVE_TARGETS", "DELETE",  "INCR",        "UTF8_STRING",
                           "TEXT",         "text/plain;charset=utf-8", "x-kde-passwordManagerHint",
                           "MU_CLIPBOARD", "MU_TIMESTAMP"};
    Atom out[13];
    // The order of `names` must match the indices read below. False makes the server create the
    // atoms it does not have yet.
    XInternAtoms(d, const_cast<char**>(names), 13, False, out);
    clipboard = out[0], targets = out[1], multiple = out[2], timestamp = out[3], save_targets = out[4];
    delete_ = out[5], incr = out[6], utf8 = out[7], text = out[8], plain_utf8 = out[9], hint = out[10];
    property = out[11], stamp = out[12];
  }
  // Targets that steer the exchange rather than carry content: save() skips them, and
  // write_target() refuses those it has not answered before this check.
  bool protocol(Atom a) const {
    return a == targets || a == multiple || a == timestamp || a == save_targets || a == delete_ || a == incr;
  }
};

// Bytes per item in client memory, not on the wire: Xlib passes format 32 as an array of long.
// Where long has 8 bytes, five atoms take 40 bytes, not 20.
std::size_t unit_bytes(int format) { return format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1; }

std::string atom_name(Display* d, Atom a) {
  char* name = XGetAtomName(d, a);
  std::string out = name ? name : "";
  if (name) XFree(name);
  return out;
}

// An InputOnly window outside the screen that is never mapped. It exists to own or request the
// selection. PropertyChangeMask is needed for the notices that server_time() and the INCR loop in
// save() wait for.
Window make_window(Display* d) {
  XSetWindowAttributes attrs{};
  attrs.event_mask = PropertyChangeMask;
  return XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                       CWEventMask, &attrs);
}

// Waits for an event of `type` on `window`, leaving other events queued.
// XCheckTypedWindowEvent flushes, reads and then looks at what it read, so
// nothing may read the connection between it and the poll: an event read
// there (XFlush and XEventsQueued read too) would wait in Xlib's queue while
// poll() watches a quiet socket until the deadline.
bool wait_event(Display* d, Window window, int type, Clock::time_point deadline, XEvent& ev) {
  for (;;) {
    if (XCheckTypedWindowEvent(d, window, type, &ev)) return true;
    // Cut to whole milliseconds, so a rest of 0.9 ms counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    // The result is not looked at: after data, a signal or a timeout, the loop checks the queue
    // and the deadline again.
    poll(&p, 1, static_cast<int>(left));
  }
}

}  // namespace

std::vector<SavedFormat> text_formats(std::string_view text) {
  std::vector<std::uint8_t> utf8(text.begin(), text.end());
  std::vector<std::uint8_t> latin1;
  for (std::size_t pos = 0; pos < text.size();) {
    // decode_utf8 moves `pos` on. "é" (U+00E9) becomes the single byte 0xE9, while "€" (U+20AC) is
    // above 0xFF and becomes "?".
    const char32_t c = core::decode_utf8(text, pos);
    latin1.push_back(c <= 0xFF ? static_cast<std::uint8_t>(c) : '?');
  }
  return {
      {"UTF8_STRING", "UTF8_STRING", 8, utf8},
      {"TEXT", "UTF8_STRING", 8, utf8},
      {"text/plain;charset=utf-8", "text/plain;charset=utf-8", 8, utf8},
      {"STRING", "STRING", 8, std::move(latin1)},
      {std::string(kHint), std::string(kHint), 8, {'s', 'e', 'c', 'r', 'e', 't'}},
  };
}

// A request to the owner thread: take the clipboard with `formats`, or offer
// them again only while still the owner (none: give the clipboard up).
struct X11Clipboard::Command {
  bool take = false;
  bool stop = false;
  std::vector<SavedFormat> formats;
  core::Sender<std::expected<bool, std::string>> reply;
};

namespace {

// Serves the clipboard; runs on the owner thread with its own connection.
class Owner {
 public:
  // The connection, the window and the eventfd are borrowed: the thread function in open() frees
  // the first two once run() is back, and the destructor of X11Clipboard closes the descriptor.
  Owner(Display* d, Window w, int wake_fd, core::Receiver<std::shared_ptr<X11Clipboard::Command>> commands,
        std::shared_ptr<std::mutex> offered_mutex, std::shared_ptr<std::vector<SavedFormat>> offered)
      : d_(d), w_(w), atoms_(d), wake_fd_(wake_fd), commands_(std::move(commands)),
        offered_mutex_(std::move(offered_mutex)), offered_(std::move(offered)) {}

  // Returns on a stop command or when the sending side of the channel is gone.
  void run() {
    for (;;) {
      for (;;) {
        // Takes commands until the queue is empty, since one wakeup can stand for several: an
        // eventfd adds its writes up into one counter.
        auto command = commands_.try_recv();
        if (!command) {
          if (command.error() == core::TryRecvError::Disconnected) return;
          break;
        }
        if ((*command)->stop) return;
        (*command)->reply.send(carry_out(**command));
      }
      // Last before the poll: the commands' round trips and the answers read
      // events into Xlib's queue, where poll() cannot see them. XPending
      // flushes too, and returns 0 only with nothing read left unhandled.
      while (XPending(d_)) {
        XEvent ev;
        XNextEvent(d_, &ev);
        handle(ev);
      }
      drop_stale_transfers();
      pollfd p[2] = {{ConnectionNumber(d_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      // With nothing in transfer the thread sleeps until an event or a command. Otherwise it wakes
      // at least every 500 ms, so that drop_stale_transfers() runs even if the requestor has gone
      // quiet.
      poll(p, 2, transfers_.empty() ? -1 : 500);
      if (p[1].revents & POLLIN) {
        std::uint64_t n;
        // Reading sets the counter back to 0; without it the poll would return at once every time.
        // Senders queue the command before they write, so one that arrives after the queue was
        // emptied still ends the next poll.
        [[maybe_unused]] auto r = read(wake_fd_, &n, sizeof n);
      }
    }
  }

 private:
  struct Transfer {
    // Shared with serving_, so a transfer under way keeps its bytes when offer() replaces the
    // contents.
    std::shared_ptr<const SavedFormat> data;
    Atom type;
    std::size_t offset = 0;
    bool done = false;
    Clock::time_point last = Clock::now();
  };

  // Appending zero bytes leaves the property as it is but still brings a PropertyNotify with the
  // server's time. Taking a selection with a real time lets answer() tell which requests are older
  // than the ownership. After a second without a notice it falls back to CurrentTime.
  Time server_time() {
    XChangeProperty(d_, w_, atoms_.stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent ev;
    const auto deadline = Clock::now() + 1s;
    while (wait_event(d_, w_, PropertyNotify, deadline, ev)) {
      if (ev.xproperty.atom == atoms_.stamp) return ev.xproperty.time;
      // Another property of our own window: not ours to lose.
    }
    return CurrentTime;
  }

  // Keeps the contents twice: serving_ for this thread alone, read without a lock, and offered_
  // for save() on the caller's thread.
  void offer(std::vector<SavedFormat> formats) {
    std::vector<std::shared_ptr<const SavedFormat>> shared;
    // Copies `f` rather than moving it, because `formats` is still needed for offered_ below.
    for (auto& f : formats) shared.push_back(std::make_shared<const SavedFormat>(f));
    serving_ = std::move(shared);
    std::lock_guard lock(*offered_mutex_);
    *offered_ = std::move(formats);
  }

  std::expected<bool, std::string> carry_out(const X11Clipboard::Command& c) {
    if (c.take) {
      const Time t = server_time();
      XSetSelectionOwner(d_, atoms_.clipboard, w_, t);
      // XSetSelectionOwner reports no failure, and the server ignores a request with an outdated
      // time, so the owner is asked for afterwards.
      if (XGetSelectionOwner(d_, atoms_.clipboard) != w_) return std::unexpected("cannot take the clipboard");
      owned_ = true;
      owned_since_ = t;
      offer(c.formats);
      return true;
    }
    // owned_ alone is not enough: another client may have taken the clipboard while its
    // SelectionClear still waits in the queue. False tells the caller that the newer contents were
    // left alone.
    if (!owned_ || XGetSelectionOwner(d_, atoms_.clipboard) != w_) return false;
    if (c.formats.empty()) {
      XSetSelectionOwner(d_, atoms_.clipboard, None, server_time());
      owned_ = false;
      offer({});
    } else {
      offer(c.formats);
    }
    return true;
  }

  // SelectionClear means another client has taken the clipboard. A deleted property means a
  // requestor has read its INCR piece and is ready for the next; next_piece() ignores deletions
  // that belong to no transfer.
  void handle(const XEvent& ev) {
    if (ev.type == SelectionClear && ev.xselectionclear.selection == atoms_.clipboard) {
      owned_ = false;
      offer({});
    } else if (ev.type == SelectionRequest) {
      answer(ev.xselectionrequest);
    } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
      next_piece(ev.xproperty.window, ev.xproperty.atom);
    }
  }

  void answer(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d_;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    // Old clients may name no property; by convention the target's name then serves as the
    // property.
    reply.property = req.property == None ? req.target : req.property;
    // A request from before the ownership is refused. With the clipboard owned since 5000, one
    // stamped 4000 is turned down and one stamped 5000 is served. CurrentTime on either side
    // leaves nothing to compare, so the request passes.
    const bool ours = owned_ && req.selection == atoms_.clipboard &&
                      (req.time == CurrentTime || owned_since_ == CurrentTime || req.time >= owned_since_);
    if (!ours || !write_target(req.requestor, reply.property, req.target)) reply.property = None;
    // Sent for refusals too, with property None; without an answer the requestor would wait until
    // its own timeout.
    XSendEvent(d_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  }

  // Writes the value into the requestor's property and returns whether it did. False makes
  // answer() refuse the request.
  bool write_target(Window to, Atom property, Atom target) {
    if (target == atoms_.targets) {
      std::vector<Atom> list = {atoms_.targets, atoms_.timestamp};
      for (const auto& f : serving_) list.push_back(XInternAtom(d_, f->target.c_str(), False));
      XChangeProperty(d_, to, property, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(list.data()),
                      static_cast<int>(list.size()));
      return true;
    }
    if (target == atoms_.timestamp) {
      long t = static_cast<long>(owned_since_);
      XChangeProperty(d_, to, property, XA_INTEGER, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&t), 1);
      return true;
    }
    if (atoms_.protocol(target)) return false;
    // Formats hold their targets as names, so the requested atom is turned into its name for the
    // comparison.
    const std::string name = atom_name(d_, target);
    auto found = std::find_if(serving_.begin(), serving_.end(), [&](const auto& f) { return f->target == name; });
    if (found == serving_.end()) return false;
    const SavedFormat& f = **found;
    const Atom type = XInternAtom(d_, f.type.c_str(), False);
    if (f.bytes.size() > kIncrThreshold) {
      // Selected before the INCR property is written, so the notice of its deletion, which starts
      // the pieces, cannot be missed.
      XSelectInput(d_, to, PropertyChangeMask);
      long size = static_cast<long>(f.bytes.size());
      XChangeProperty(d_, to, property, atoms_.incr, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size), 1);
      // The requestor gets only the size for now. An unfinished transfer to the same window and
      // property is replaced.
      transfers_[{to, property}] = Transfer{*found, type};
      return true;
    }
    // The count is in items, not bytes: 40 bytes of format 32 are 5 items where long has 8 bytes.
    XChangeProperty(d_, to, property, type, f.format, PropModeReplace, f.bytes.data(),
                    static_cast<int>(f.bytes.size() / unit_bytes(f.format)));
    return true;
  }

  // Runs once for each deletion by the requestor. A value of 300,000 bytes goes as four pieces of
  // 65,536, one of 37,856 and then an empty one, which tells the requestor that the value is
  // complete.
  void next_piece(Window to, Atom property) {
    auto it = transfers_.find({to, property});
    if (it == transfers_.end()) return;
    Transfer& t = it->second;
    const SavedFormat& f = *t.data;
    const std::size_t unit = unit_bytes(f.format);
    // Rounded down to whole items, so no item is split between pieces. Once `offset` has reached
    // the end this is 0, and the write below is the empty piece.
    const std::size_t n = std::min(kIncrPiece / unit * unit, f.bytes.size() - t.offset);
    XChangeProperty(d_, to, property, t.type, f.format, PropModeReplace, f.bytes.data() + t.offset,
                    static_cast<int>(n / unit));
    t.offset += n;
    t.last = Clock::now();
    if (n == 0) {
      // The empty piece that ends the transfer has gone.
      XSelectInput(d_, to, NoEventMask);
      transfers_.erase(it);
    }
  }

  // A requestor that went away never deletes its property, so its transfer would keep the value in
  // memory. Each piece sent starts the 5 seconds anew.
  void drop_stale_transfers() {
    std::erase_if(transfers_, [](const auto& t) { return Clock::now() - t.second.last > 5s; });
  }

  Display* d_;
  Window w_;
  Atoms atoms_;
  int wake_fd_;
  core::Receiver<std::shared_ptr<X11Clipboard::Command>> commands_;
  std::shared_ptr<std::mutex> offered_mutex_;
  std::shared_ptr<std::vector<SavedFormat>> offered_;
  std::vector<std::shared_ptr<const SavedFormat>> serving_;
  bool owned_ = false;
  Time owned_since_ = CurrentTime;
  // Keyed by window and property, as one requestor can fetch several values at once into different
  // properties.
  std::map<std::pair<Window, Atom>, Transfer> transfers_;
};

}  // namespace

void ignore_x_errors() {
  // Xlib's own handler ends the process; a requestor that goes away in the
  // middle of a transfer (BadWindow) must not end the program.
  static std::once_flag once;
  // The handler serves all connections of the process and drops the error, so code that must know
  // whether a request worked has to check for itself, as carry_out() does.
  std::call_once(once, [] { XSetErrorHandler([](Display*, XErrorEvent*) { return 0; }); });
}

std::expected<std::unique_ptr<X11Clipboard>, std::string> X11Clipboard::open(ClipboardLimits limits) {
  ignore_x_errors();
  Display* requestor = XOpenDisplay(nullptr);
  if (!requestor) return std::unexpected("cannot open the display");
  Display* owner = XOpenDisplay(nullptr);
  if (!owner) {
    // No X11Clipboard exists yet whose destructor would close this connection.
    XCloseDisplay(requestor);
    return std::unexpected("cannot open the display");
  }
  std::unique_ptr<X11Clipboard> c(new X11Clipboard);
  c->limits_ = limits;
  c->requestor_ = requestor;
  c->requestor_window_ = make_window(requestor);
  c->owner_window_ = make_window(owner);
  XSync(requestor, False);
  // The last use of the owner connection on this thread: once the thread below starts, only that
  // one touches it.
  XSync(owner, False);
  c->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  auto [tx, rx] = core::make_channel<std::shared_ptr<Command>>(std::nullopt);
  c->commands_ = std::move(tx);
  c->owner_ = core::spawn_named("mu-clipboard", [owner, w = c->owner_window_, fd = c->wake_fd_, rx = std::move(rx),
                                                 m = c->offered_mutex_, o = c->offered_]() mutable {
    // The Owner is a temporary, gone before its window and connection are. Closing the connection
    // also ends any ownership of the clipboard.
    Owner(owner, w, fd, std::move(rx), m, o).run();
    XDestroyWindow(owner, w);
    XCloseDisplay(owner);
  });
  return c;
}

// The order matters: the stop command is queued before the wakeup, since the thread may sleep
// without a time limit, and the eventfd is closed only after the join, because the thread polls it
// until then.
X11Clipboard::~X11Clipboard() {
  auto stop = std::make_shared<Command>();
  stop->stop = true;
  commands_.send(stop);
  const std::uint64_t one = 1;
  [[maybe_unused]] auto w = write(wake_fd_, &one, sizeof one);
  if (owner_.joinable()) owner_.join();
  close(wake_fd_);
  XDestroyWindow(requestor_, requestor_window_);
  XCloseDisplay(requestor_);
}

// Returns the owner thread's answer, or an error if the thread is gone or silent for 5 seconds. A
// timeout ends only the wait: the command stays queued and may still be carried out.
std::expected<bool, std::string> X11Clipboard::ask_owner(bool take, std::vector<SavedFormat> formats) {
  auto command = std::make_shared<Command>();
  command->take = take;
  command->formats = std::move(formats);
  auto [tx, rx] = core::make_channel<std::expected<bool, std::string>>(1);
  command->reply = std::move(tx);
  if (!commands_.send(command)) return std::unexpected("the clipboard thread has stopped");
  const std::uint64_t one = 1;
  [[maybe_unused]] auto w = write(wake_fd_, &one, sizeof one);
  // Leaves the reply's sender to the queue and the owner thread, so it does not outlive a command
  // that is dropped unanswered.
  command.reset();
  auto got = rx.recv_deadline(Clock::now() + 5s);
  if (!got) return std::unexpected("the clipboard thread did not answer");
  return *got;
}

std::expected<void, std::string> X11Clipboard::set_text(std::string_view text) {
  auto taken = ask_owner(true, text_formats(text));
  // A take yields either true or an error, so the bool carries nothing to pass on.
  if (!taken) return std::unexpected(taken.error());
  return {};
}

// False means that another client has taken the clipboard since, and its contents stay. A
// clipboard saved empty, or one marked secret, has no formats, so restoring it gives the ownership
// up.
std::expected<bool, std::string> X11Clipboard::restore(const SavedClipboard& saved) {
  return ask_owner(false, saved.formats);
}

// Asks for the list of targets, then for the password hint, then for the targets one by one. A
// refused target is left out, but a late or oversized one fails the whole save, so the caller
// never gets a silently shortened copy for those reasons.
std::expected<SavedClipboard, std::string> X11Clipboard::save() {
  Display* d = requestor_;
  const Atoms atoms(d);
  // Replies to earlier requests that came too late are no answer to these.
  XSync(d, False);
  while (XPending(d)) {
    XEvent ev;
    XNextEvent(d, &ev);
  }
  const Window owner = XGetSelectionOwner(d, atoms.clipboard);
  if (owner == None) return SavedClipboard{};
  if (owner == owner_window_) {
    // Our own offer (restored contents or an earlier dictation): copied as it stands.
    std::lock_guard lock(*offered_mutex_);
    return SavedClipboard{*offered_, false};
  }

  const auto all_done = Clock::now() + limits_.in_all;
  std::size_t total = 0;
  enum class Got { Value, Refused, Late, TooBig };
  // Asks the owner for one target; its value lands in `out`.
  auto fetch = [&](Atom target, SavedFormat& out) -> Got {
    // Removes what an earlier request may have left, so it is not read as this one's value.
    XDeleteProperty(d, requestor_window_, atoms.property);
    XConvertSelection(d, atoms.clipboard, target, atoms.property, requestor_window_, CurrentTime);
    // Worked out anew for each wait: every INCR piece gets the full per_request time, but never
    // past the end of in_all. With the defaults, a wait that starts after 900 ms lasts 100 ms, not
    // 200.
    auto deadline = [&] { return std::min(all_done, Clock::now() + limits_.per_request); };
    XEvent ev;
    for (;;) {
      if (!wait_event(d, requestor_window_, SelectionNotify, deadline(), ev)) return Got::Late;
      // An answer for another target belongs to an earlier request that ran late.
      if (ev.xselection.target == target) break;
    }
    if (ev.xselection.property == None) return Got::Refused;
    auto read_property = [&](Atom& type, int& format, std::vector<std::uint8_t>& bytes) -> Got {
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      // The length counts 32-bit units, so this asks for the whole property. True deletes it once
      // read, which is also the signal that makes an INCR owner send its next piece.
      if (XGetWindowProperty(d, requestor_window_, atoms.property, 0, LONG_MAX / 4, True, AnyPropertyType, &type,
                             &format, &items, &after, &data) != Success) {
        return Got::Refused;
      }
      const std::size_t n = items * unit_bytes(format);
      // Counts over all targets of this save, so the limit holds for the sum and not for one
      // format.
      total += n;
      if (total > limits_.max_bytes) {
        if (data) XFree(data);
        return Got::TooBig;
      }
      if (data) {
        bytes.insert(bytes.end(), data, data + n);
        XFree(data);
      }
      return Got::Value;
    };
    Atom type = None;
    int format = 8;
    std::vector<std::uint8_t> bytes;
    if (Got g = read_property(type, format, bytes); g != Got::Value) return g;
    if (type == atoms.incr) {
      // What was read is only the announced size, not content. Reading it deleted the property and
      // so started the pieces.
      bytes.clear();
      total -= sizeof(long);
      // The type and unit are those of the pieces; the empty last one may carry none.
      type = None;
      for (;;) {
        if (!wait_event(d, requestor_window_, PropertyNotify, deadline(), ev)) return Got::Late;
        // Our own reads delete the property and cause notices as well; only a new value can be a
        // piece.
        if (ev.xproperty.atom != atoms.property || ev.xproperty.state != PropertyNewValue) continue;
        std::vector<std::uint8_t> piece;
        Atom piece_type = None;
        int piece_format = 8;
        if (Got g = read_property(piece_type, piece_format, piece); g != Got::Value) return g;
        // No property: the notice of one already read (the INCR one among them).
        if (piece_type == None) continue;
        if (piece.empty()) break;
        if (type == None) type = piece_type, format = piece_format;
        bytes.insert(bytes.end(), piece.begin(), piece.end());
      }
    }
    // A property that is absent reports format 0; whatever is stored must be a format that
    // XChangeProperty accepts when it is offered again.
    if (format != 8 && format != 16 && format != 32) format = 8;
    out.type = type == None ? std::string() : atom_name(d, type);
    out.format = format;
    out.bytes = std::move(bytes);
    return Got::Value;
  };
  auto failure = [&](Got g) -> std::unexpected<std::string> {
    if (g == Got::TooBig) return std::unexpected(std::string("the clipboard holds too much to save"));
    return std::unexpected(std::string(kBusy));
  };

  SavedFormat list;
  if (Got g = fetch(atoms.targets, list); g != Got::Value) {
    if (g == Got::Refused) return std::unexpected(std::string("the clipboard owner lists no targets"));
    return failure(g);
  }
  std::vector<Atom> targets;
  if (list.format == 32) {
    const auto* atoms_in = reinterpret_cast<const long*>(list.bytes.data());
    for (std::size_t i = 0; i < list.bytes.size() / sizeof(long); ++i) {
      const Atom a = static_cast<Atom>(atoms_in[i]);
      // Duplicates go, and the owner's order stays: TARGETS, UTF8_STRING, STRING, UTF8_STRING
      // leaves UTF8_STRING, STRING.
      if (a != None && !atoms.protocol(a) && std::find(targets.begin(), targets.end(), a) == targets.end()) {
        targets.push_back(a);
      }
    }
  }
  // Read before the other targets, so contents marked secret are never fetched. A refused hint
  // leaves `hint` empty and counts as not secret; a late one fails the save, as the answer is then
  // unknown.
  if (std::find(targets.begin(), targets.end(), atoms.hint) != targets.end()) {
    SavedFormat hint;
    if (Got g = fetch(atoms.hint, hint); g == Got::Late || g == Got::TooBig) return failure(g);
    if (std::string(hint.bytes.begin(), hint.bytes.end()) == "secret") return SavedClipboard{{}, true};
  }
  SavedClipboard saved;
  for (const Atom target : targets) {
    SavedFormat f;
    f.target = atom_name(d, target);
    const Got g = fetch(target, f);
    if (g == Got::Refused) continue;
    // Formats already fetched are discarded with `saved`.
    if (g != Got::Value) return failure(g);
    saved.formats.push_back(std::move(f));
  }
  return saved;
}

}  // namespace mu::insert::x11
