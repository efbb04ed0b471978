/*
 * Keeps layout_ in step with the open GTK windows and writes it to disk. Commands hop to the GTK
 * thread through on_gtk, read or change layout_ there and answer; when the set of windows or a
 * link changes, the pages are told. A save takes its snapshot and sequence number on the GTK
 * thread and writes on io_, except at quit, when save_now() writes in place. Sizes and places in
 * layout_ can be out of date, so snapshot() asks the shell for current ones. The object must be
 * owned by a shared_ptr, as its callbacks take references to it.
 */
#include "kestrune/windows/window_manager.hpp"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <simdjson.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "kestrune/app/alert_notification.hpp"
#include "kestrune/app/dispatcher.hpp"
#include "kestrune/model/json_writer.hpp"
#include "kestrune/runtime/file_replace.hpp"
#include "kestrune/runtime/log.hpp"
#include "kestrune/shell/shell.hpp"

namespace kestrune {
namespace {

namespace asio = boost::asio;

// Title and first size of a new window. A restored window takes only its title from here, since
// its saved entry carries the size.
struct KindLook {
  WindowKind kind;
  const char* title;
  int width;
  int height;
};
// Rows follow the order of WindowKind because look() indexes by the enum's value; a missing row
// would give later kinds the wrong look.
constexpr KindLook kLooks[] = {
    {WindowKind::main, "kestrune Monitor", 1200, 800},
    {WindowKind::alerts, "Alerts", 900, 600},
    {WindowKind::news, "News", 640, 560},
    {WindowKind::patterns, "Pattern Alerts", 640, 420},
    {WindowKind::dossier, "Dossier", 560, 780},
};

const KindLook& look(WindowKind kind) {
  return kLooks[static_cast<std::size_t>(kind)];
}

// X11 reports and honours positions; Wayland leaves placement to the compositor.
bool desktop_places_by_request() {
  GdkDisplay* display = gdk_display_get_default();
  return display != nullptr && GDK_IS_X11_DISPLAY(display);
}

// Runs `op` (returning a CommandResult) on the GTK thread and resumes the command with it.
template <class Op>
asio::awaitable<CommandResult> on_gtk(Shell& shell, Op op) {
  // Two hops: op runs on the GTK thread, then its result is posted to the handler's own executor,
  // so the coroutine resumes there and does not occupy the GTK thread. The shell is held by
  // reference and must outlive the pending call.
  return asio::async_initiate<decltype(asio::use_awaitable), void(CommandResult)>(
      [&shell, op = std::move(op)](auto handler) mutable {
        using Handler = std::decay_t<decltype(handler)>;
        // The handler of use_awaitable can only be moved; the shared_ptr carries it through both
        // posts without making the lambdas move-only.
        auto shared = std::make_shared<Handler>(std::move(handler));
        shell.post([shared, op = std::move(op)]() mutable {
          CommandResult result = op();
          auto ex = asio::get_associated_executor(*shared);
          asio::post(ex, [shared, result = std::move(result)]() mutable {
            std::move (*shared)(std::move(result));
          });
        });
      },
      asio::use_awaitable);
}

// Gives the compact form of the page's object. The size limit and the comparison in
// save_window_page work on this text, so spacing does not count as a change, but key order does.
std::string page_state_of(const CommandArgs& args) {
  std::string text = simdjson::to_string(args.element("page"));
  return text;
}

}  // namespace

WindowManager::WindowManager(Shell& shell, std::optional<std::filesystem::path> path,
                             asio::any_io_executor io)
    : shell_(shell), path_(std::move(path)), io_(std::move(io)) {}

void WindowManager::restore(Layout saved) {
  layout_ = std::move(saved);
  const WindowEntry& main = layout_.main();
  if (GtkWindow* window = shell_.window(kMainWindow)) {
    gtk_window_resize(window, main.width, main.height);
    if (main.x && main.y && desktop_places_by_request()) gtk_window_move(window, *main.x, *main.y);
    // Written while every window is still open: the layout of this session is the next one's.
    g_signal_connect(window, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       // Connected with a plain pointer, so the manager must outlive the main
                       // window. Returning FALSE lets the close go ahead.
                       static_cast<WindowManager*>(data)->save_now();
                       return FALSE;
                     }),
                     this);
    watch_geometry(window);
  }
  std::vector<WindowEntry> others(layout_.windows.begin() + 1, layout_.windows.end());
  // Cut back to the main window because open() appends each other one as it really opens;
  // otherwise they would be listed twice, and one that failed would stay.
  layout_.windows.resize(1);
  if (others.empty()) return;
  // The captured shared_ptr keeps the manager alive until the turn runs. One window that fails is
  // logged and the rest still open.
  shell_.post([self = shared_from_this(), others = std::move(others)] {
    for (const auto& entry : others) {
      if (auto opened = self->open(entry); !opened) {
        logger("windows")->warn("Saved window {} not opened: {}", entry.label, opened.error());
      }
    }
  });
}

std::expected<std::string, std::string> WindowManager::open(WindowEntry entry) {
  // The main window counts too, so 11 others fit.
  if (layout_.windows.size() >= kMaxWindows) {
    return std::unexpected("at most " + std::to_string(kMaxWindows) + " windows");
  }
  WindowOptions options;
  options.label = entry.label;
  options.query = window_query(entry);
  // The number in the title is the label without its w: a news window labelled w3 starts with
  // "News 3".
  options.title =
      std::string(look(entry.kind).title) + " " + entry.label.substr(1) + " — kestrune Monitor";
  options.width = entry.width;
  options.height = entry.height;
  options.min_width = kMinWindowWidth;
  options.min_height = kMinWindowHeight;
  if (entry.x && entry.y && desktop_places_by_request())
    options.position = std::make_pair(*entry.x, *entry.y);
  // The entry is recorded only after the shell has opened the window, so a failure leaves layout_
  // as it was.
  if (auto opened = shell_.open_window(std::move(options)); !opened) {
    return std::unexpected(opened.error());
  }
  // Copied first, because entry is moved from on the next line.
  std::string label = entry.label;
  layout_.windows.push_back(std::move(entry));
  if (GtkWindow* window = shell_.window(label)) watch_geometry(window);
  // Pages are told here, but saving is left to the caller: open_window saves, while restore()
  // opens what the file already holds.
  announce();
  return label;
}

void WindowManager::watch_geometry(GtkWindow* window) {
  // The handler owns a weak_ptr on the heap, which GLib deletes through the destroy function when
  // the signal is disconnected or the window goes. Being weak, it neither keeps the manager alive
  // nor touches it once it is gone.
  g_signal_connect_data(
      window, "configure-event",
      G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        if (auto self = static_cast<std::weak_ptr<WindowManager>*>(data)->lock()) {
          self->geometry_changed();
        }
        // FALSE passes the event on, so GTK's own handling of the new size still runs.
        return FALSE;
      }),
      new std::weak_ptr<WindowManager>(weak_from_this()),
      +[](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<WindowManager>*>(data); },
      GConnectFlags{});
}

void WindowManager::geometry_changed() {
  constexpr guint kSettleMs = 1000;  // a drag sends many; one save after the last
  // Removing the pending source restarts the wait and also frees its weak_ptr through the destroy
  // function. Changes at 0, 400 and 900 ms thus lead to one save at about 1900 ms.
  if (geometry_timer_ != 0) g_source_remove(geometry_timer_);
  geometry_timer_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kSettleMs,
      +[](gpointer data) -> gboolean {
        if (auto self = static_cast<std::weak_ptr<WindowManager>*>(data)->lock()) {
          // Cleared because this source ends on return; a later g_source_remove with the old id
          // would hit a source that no longer exists.
          self->geometry_timer_ = 0;
          self->save_soon();
        }
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<WindowManager>(weak_from_this()),
      +[](gpointer data) { delete static_cast<std::weak_ptr<WindowManager>*>(data); });
}

void WindowManager::window_closed(const std::string& label) {
  // A label that is not in the list removes nothing, so a window already dropped by reset_layout
  // does no harm here.
  std::erase_if(layout_.windows, [&](const WindowEntry& w) { return w.label == label; });
  announce();
  save_soon();
}

std::string WindowManager::window_json(const WindowEntry& e) const {
  JsonWriter w;
  w.begin_object();
  w.key("label").string(e.label);
  w.key("kind").string(window_kind_name(e.kind));
  w.key("link").string(e.link);
  w.end_object();
  return w.take();
}

std::string WindowManager::windows_json() const {
  JsonWriter w;
  w.begin_array();
  for (const auto& e : layout_.windows) w.raw(window_json(e));
  w.end_array();
  return w.take();
}

void WindowManager::announce() {
  shell_.emit("windows-changed", "{\"windows\":" + windows_json() + "}");
}

// Works on a copy and leaves layout_ unchanged. A window without a reported geometry keeps its
// stored values, and without X11 the stored place is kept, so it survives a session on Wayland.
Layout WindowManager::snapshot() const {
  Layout out = layout_;
  const bool places = desktop_places_by_request();
  for (auto& e : out.windows) {
    auto g = shell_.geometry(e.label);
    if (!g) continue;
    e.width = g->width;
    e.height = g->height;
    if (places) {
      e.x = g->x;
      e.y = g->y;
    }
  }
  return out;
}

void WindowManager::write(std::uint64_t seq, const std::string& text) {
  if (!path_) return;
  std::lock_guard lock(write_mutex_);
  // If save_soon() takes number 4 and save_now() takes 5 and writes first, the late 4 finds 5 here
  // and stops instead of putting the older layout back.
  if (seq <= written_seq_) return;  // a newer layout is on disk already
  std::error_code ec;
  std::filesystem::create_directories(path_->parent_path(), ec);
  if (auto saved = replace_file_atomically(*path_, text); !saved) {
    logger("windows")->warn("Window layout not saved: {}", saved.error());
    return;
  }
  // Set only after a successful write, so a failed one does not block an older text still on its
  // way.
  written_seq_ = seq;
}

void WindowManager::save_soon() {
  if (!path_) return;
  const std::uint64_t seq = ++next_seq_;
  // The snapshot becomes text here, on the GTK thread; only that text and its number cross to io_,
  // so layout_ needs no lock.
  asio::post(io_, [self = shared_from_this(), seq, text = layout_to_json(snapshot())] {
    self->write(seq, text);
  });
}

void WindowManager::save_now() {
  if (!path_) return;
  // Runs on the calling thread and may wait for a writer on io_ to finish. The new number is the
  // highest so far, so this text is not skipped.
  write(++next_seq_, layout_to_json(snapshot()));
  logger("windows")->info("Window layout saved: {} window(s)", layout_.windows.size());
}

void WindowManager::add_commands(Dispatcher& d) {
  // Each command captures this shared_ptr, so the manager lives at least as long as the registered
  // commands.
  auto self = shared_from_this();
  const std::vector<ArgSpec> none;

  // The calling window: what it shows, its link colour, the page's state for it, and every
  // window open now.
  d.add("get_window", none, [self](CommandArgs args) {
    return on_gtk(self->shell_, [self, label = args.window()]() -> CommandResult {
      WindowEntry* e = self->layout_.find(label);
      if (e == nullptr) return std::unexpected("window not found: " + label);
      std::string json = self->window_json(*e);
      // Takes off the closing brace so that the page's state and the window list can be added to
      // the same object. The state goes in raw and must be valid JSON.
      json.pop_back();
      return json + ",\"page\":" + e->page_state + ",\"windows\":" + self->windows_json() + "}";
    });
  });

  d.add("open_window",
        {{"kind", ArgType::text, true},
         {"link", ArgType::text, false},
         {"page", ArgType::object, false}},
        [self](CommandArgs args) {
          // Arguments are read before the hop and judged after it, so a bad kind travels as an
          // empty optional.
          auto kind = window_kind_from_name(args.text("kind"));
          std::string link = args.has("link") ? args.text("link") : "";
          std::string page = args.has("page") ? page_state_of(args) : "{}";
          return on_gtk(self->shell_, [self, kind, link, page]() -> CommandResult {
            if (!kind || *kind == WindowKind::main) {
              return std::unexpected(std::string("unknown window kind"));
            }
            if (!link.empty() && !is_link_colour(link)) {
              return std::unexpected(std::string("unknown link colour"));
            }
            if (page.size() > kMaxPageStateBytes) {
              return std::unexpected(std::string("window state too large"));
            }
            // A second request for such a kind raises the open window and answers its label; the
            // link and page sent with it are not applied.
            if (single_of_kind(*kind)) {
              for (const auto& w : self->layout_.windows) {
                if (w.kind != *kind) continue;
                if (GtkWindow* open = self->shell_.window(w.label)) gtk_window_present(open);
                return "\"" + w.label + "\"";
              }
            }
            WindowEntry entry;
            entry.label = self->layout_.next_label();
            entry.kind = *kind;
            entry.width = look(*kind).width;
            entry.height = look(*kind).height;
            entry.link = link;
            entry.page_state = page;
            auto opened = self->open(std::move(entry));
            if (!opened) return std::unexpected(opened.error());
            self->save_soon();
            // Quoting by hand is enough for a JSON string, as labels are w and digits.
            return "\"" + *opened + "\"";
          });
        });

  d.add("save_window_page", {{"page", ArgType::object, true}}, [self](CommandArgs args) {
    std::string page = page_state_of(args);
    return on_gtk(self->shell_, [self, label = args.window(), page]() -> CommandResult {
      if (page.size() > kMaxPageStateBytes) {
        return std::unexpected(std::string("window state too large"));
      }
      WindowEntry* e = self->layout_.find(label);
      if (e == nullptr) return std::unexpected("window not found: " + label);
      // An unchanged state causes no save, so a page may send its state repeatedly without
      // rewriting the file.
      if (e->page_state != page) {
        e->page_state = page;
        self->save_soon();
      }
      return "null";
    });
  });

  d.add("set_window_link", {{"link", ArgType::text, true}}, [self](CommandArgs args) {
    return on_gtk(self->shell_,
                  [self, label = args.window(), link = args.text("link")]() -> CommandResult {
                    if (!link.empty() && !is_link_colour(link)) {
                      return std::unexpected(std::string("unknown link colour"));
                    }
                    WindowEntry* e = self->layout_.find(label);
                    if (e == nullptr) return std::unexpected("window not found: " + label);
                    e->link = link;
                    self->announce();
                    self->save_soon();
                    return "null";
                  });
  });

  // Answers the kinds of the windows reached, so the caller knows whether one of them shows
  // the dossier.
  d.add("link_symbol", {{"symbol", ArgType::text, true}}, [self](CommandArgs args) {
    return on_gtk(self->shell_,
                  [self, label = args.window(), symbol = args.text("symbol")]() -> CommandResult {
                    if (!is_symbol_shaped(symbol))
                      return std::unexpected(std::string("not a symbol"));
                    JsonWriter payload;
                    payload.begin_object().key("symbol").string(symbol).key("from").string(label);
                    payload.end_object();
                    const std::string text = payload.take();
                    JsonWriter kinds;
                    kinds.begin_array();
                    // The caller is not among its own targets, and without linked windows the
                    // answer is an empty array.
                    const auto targets = link_targets(self->layout_, label);
                    for (const auto& target : targets) {
                      self->shell_.emit_to(target, "linked-symbol", text);
                      // find() is used without a null check because the targets were just taken
                      // from the same layout_.
                      kinds.string(window_kind_name(self->layout_.find(target)->kind));
                    }
                    kinds.end_array();
                    if (!targets.empty()) {
                      logger("windows")->info("Symbol {} from window {} to {} linked window(s)",
                                              symbol, label, targets.size());
                    }
                    return kinds.take();
                  });
  });

  d.add("reset_layout", none, [self](CommandArgs) {
    return on_gtk(self->shell_, [self]() -> CommandResult {
      for (const auto& label : self->shell_.window_labels()) {
        // The result is ignored on purpose: one window that does not close must not stop the
        // reset.
        if (label != kMainWindow) (void)self->shell_.close_window(label);
      }
      // Drops all entries but the first, whether or not a closing has been reported yet; this
      // relies on main being at index 0.
      self->layout_.windows.resize(1);
      WindowEntry& main = self->layout_.main();
      main = Layout::single().main();
      if (GtkWindow* window = self->shell_.window(kMainWindow)) {
        gtk_window_resize(window, main.width, main.height);
      }
      self->announce();
      // The windows-changed message carries only label, kind and link, so the main page learns of
      // the reset through its own event.
      self->shell_.emit_to(kMainWindow, "layout-reset", "null");
      self->save_soon();
      logger("windows")->info("Window layout reset to one window");
      return "null";
    });
  });

  // A pane's pop-out button in the main window puts the pane back: its window closes.
  d.add("close_window_by_label", {{"label", ArgType::text, true}}, [self](CommandArgs args) {
    return on_gtk(self->shell_, [self, label = args.text("label")]() -> CommandResult {
      if (label == kMainWindow) return std::unexpected(std::string("not the main window"));
      // The layout is not touched here; window_closed() removes the entry once the window has
      // gone.
      if (auto closed = self->shell_.close_window(label); !closed) {
        return std::unexpected(closed.error());
      }
      return "null";
    });
  });

  // Ctrl+Q from any window: the main window closes, and with it the application.
  d.add("quit_app", none, [self](CommandArgs) {
    return on_gtk(self->shell_, [self]() -> CommandResult {
      // Nothing is saved here: the delete-event handler connected in restore() does that when the
      // main window is asked to close.
      if (auto closed = self->shell_.close_window(kMainWindow); !closed) {
        return std::unexpected(closed.error());
      }
      return "null";
    });
  });
}

}  // namespace kestrune
