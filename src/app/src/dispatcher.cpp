#include "kestrune/app/dispatcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>
#include <memory>

#include "kestrune/runtime/log.hpp"

namespace kestrune {

// Maps command names to handlers and runs them. Commands are registered first; dispatch() then
// looks up the name, checks the arguments and either answers at once or starts the handler as a
// coroutine on the runtime executor. Unknown names, bad arguments and immediate commands call done
// before dispatch() returns, while other commands call it later from the runtime. The table has no
// lock, so registration must be finished before other threads dispatch.
Dispatcher::Dispatcher(boost::asio::any_io_executor runtime) : runtime_(std::move(runtime)) {}

// Names are not checked for duplicates. The lookup stops at the first match, so a second entry
// with the same name is not reached.
void Dispatcher::add(std::string name, std::vector<ArgSpec> args, CommandHandler handler) {
  entries_.push_back({std::move(name), std::move(args), std::move(handler), {}});
}

// The argument list stays empty, so dispatch() still requires a JSON object but checks no keys in
// it.
void Dispatcher::add_immediate(std::string name, std::function<CommandResult()> handler) {
  entries_.push_back({std::move(name), {}, {}, std::move(handler)});
}

bool Dispatcher::knows(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (e.name == name) return true;
  }
  return false;
}

void Dispatcher::dispatch(std::string_view name, std::string_view args_json, CommandDone done,
                          std::string window) const {
  const Entry* entry = nullptr;
  for (const Entry& e : entries_) {
    if (e.name == name) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) {
    done(std::unexpected("unknown command `" + std::string(name) + "`"));
    return;
  }
  auto args = CommandArgs::parse(name, args_json, entry->args);
  if (!args) {
    done(std::unexpected(args.error()));
    return;
  }
  args->set_window(std::move(window));
  if (entry->immediate) {
    done(entry->immediate());
    return;
  }
  // The callback must outlive this call, because the coroutine finishes after dispatch() has
  // returned.
  auto shared_done = std::make_shared<CommandDone>(std::move(done));
  // The spawned function owns copies of the handler and the arguments. A handler that is a
  // coroutine lambda reads its captures from the handler object while it runs, so that object has
  // to live until the command ends. The name is copied too, since the caller's view may be gone by
  // then.
  boost::asio::co_spawn(
      runtime_,
      [handler = entry->handler, args = std::move(*args)]()
          -> boost::asio::awaitable<CommandResult> { co_return co_await handler(args); },
      [shared_done, command = std::string(name)](std::exception_ptr error, CommandResult result) {
        // An exception that escapes the handler becomes an ordinary error result, so the caller
        // still gets an answer. One not derived from std::exception keeps the text "unexpected
        // failure".
        if (error) {
          std::string what = "unexpected failure";
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            what = e.what();
          } catch (...) {
          }
          logger("commands")->error("Command {} failed: {}", command, what);
          (*shared_done)(std::unexpected("command `" + command + "` failed: " + what));
          return;
        }
        (*shared_done)(std::move(result));
      });
}

}  // namespace kestrune
