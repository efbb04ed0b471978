#include <gtk/gtk.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "kestrune/app/startup.hpp"

namespace kestrune {
namespace {

namespace asio = boost::asio;
using Outcome = std::expected<void, std::string>;
using PathOutcome = std::expected<std::optional<std::string>, std::string>;
using PathDone = std::function<void(PathOutcome)>;

// The save dialog's answer: the chosen file's path exactly as the dialog gives it, or none.
void on_save_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    g_autofree char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (file != nullptr) path = file;
  }
  (*static_cast<PathDone*>(data))(std::move(path));
  g_object_unref(dialog);  // the reference taken when it was made; it goes once this returns
}

class ShellWindowControl final : public WindowControl {
 public:
  ShellWindowControl(Shell& shell, UrlOpener opener) : shell_(shell), opener_(std::move(opener)) {}

  asio::awaitable<Outcome> set_always_on_top(std::string window, bool on) override {
    return on_main(
        [this, window = std::move(window), on] { return shell_.set_always_on_top(window, on); });
  }
  asio::awaitable<Outcome> close_window(std::string window) override {
    return on_main([this, window = std::move(window)] { return shell_.close_window(window); });
  }
  asio::awaitable<Outcome> open_devtools(std::string window) override {
    return on_main([this, window = std::move(window)] { return shell_.open_inspector(window); });
  }
  // GIO's launcher belongs to the GTK thread like every other desktop call.
  asio::awaitable<Outcome> open_url(std::string url) override {
    return on_main([this, url = std::move(url)] { return opener_(url); });
  }
  // GTK's native save dialog (the desktop portal's where there is one), shown without blocking
  // the main loop; the caller resumes when the user answers it.
  asio::awaitable<PathOutcome> choose_save_path(std::string suggested_name) override {
    return asio::async_initiate<decltype(asio::use_awaitable), void(PathOutcome)>(
        [this, name = std::move(suggested_name)](auto handler) mutable {
          using Handler = std::decay_t<decltype(handler)>;
          auto shared = std::make_shared<Handler>(std::move(handler));
          PathDone done = [shared](PathOutcome outcome) {
            auto ex = asio::get_associated_executor(*shared);
            asio::post(ex, [shared, outcome = std::move(outcome)]() mutable {
              std::move (*shared)(std::move(outcome));
            });
          };
          shell_.post([this, name = std::move(name), done = std::move(done)]() mutable {
            if (shell_.is_closed())
              return done(std::unexpected(std::string("the window is closed")));
            GtkFileChooserNative* dialog =
                gtk_file_chooser_native_new("Export History", GTK_WINDOW(shell_.window()),
                                            GTK_FILE_CHOOSER_ACTION_SAVE, "_Export", "_Cancel");
            gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
            gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), name.c_str());
            g_signal_connect_data(
                dialog, "response", G_CALLBACK(on_save_response), new PathDone(std::move(done)),
                +[](gpointer data, GClosure*) { delete static_cast<PathDone*>(data); },
                GConnectFlags{});
            gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
          });
        },
        asio::use_awaitable);
  }

 private:
  // Runs `op` on the GTK thread and resumes the caller on its own executor with the outcome.
  // Not a coroutine itself: g++ 12 destroys lambda captures held across a co_await in a
  // co_return twice.
  template <class Op>
  asio::awaitable<Outcome> on_main(Op op) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
        [this, op = std::move(op)](auto handler) mutable {
          using Handler = std::decay_t<decltype(handler)>;
          auto shared = std::make_shared<Handler>(std::move(handler));
          shell_.post([shared, op = std::move(op)]() mutable {
            Outcome outcome = op();
            auto ex = asio::get_associated_executor(*shared);
            asio::post(ex, [shared, outcome = std::move(outcome)]() mutable {
              std::move (*shared)(std::move(outcome));
            });
          });
        },
        asio::use_awaitable);
  }

  Shell& shell_;
  UrlOpener opener_;
};

}  // namespace

std::shared_ptr<WindowControl> make_shell_window_control(Shell& shell, UrlOpener opener) {
  return std::make_shared<ShellWindowControl>(shell, std::move(opener));
}

}  // namespace kestrune
