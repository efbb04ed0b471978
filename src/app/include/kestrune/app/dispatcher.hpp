#pragma once
// The command dispatcher: a table of page commands with their declared arguments. A call is
// checked against its entry before the handler runs; every handler but the immediate ones runs
// as its own task on the runtime, never on the GTK thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune/app/command_args.hpp"

namespace kestrune {

// One JSON value for the page ("null" for nothing), or the error text it is rejected with.
using CommandResult = std::expected<std::string, std::string>;
using CommandHandler = std::function<boost::asio::awaitable<CommandResult>(CommandArgs)>;
using CommandDone = std::function<void(CommandResult)>;

class Dispatcher {
 public:
  explicit Dispatcher(boost::asio::any_io_executor runtime);

  // Entries are matched in the order added; the first of a name wins.
  void add(std::string name, std::vector<ArgSpec> args, CommandHandler handler);
  // Answered at once on the calling thread, no task.
  void add_immediate(std::string name, std::function<CommandResult()> handler);

  bool knows(std::string_view name) const;

  // Checks the call and starts it; `done` gets the answer exactly once (on the runtime for
  // tasks, at once for refusals and immediate commands). `window` is the calling window's label.
  void dispatch(std::string_view name, std::string_view args_json, CommandDone done,
                std::string window = "main") const;

 private:
  struct Entry {
    std::string name;
    std::vector<ArgSpec> args;
    CommandHandler handler;
    std::function<CommandResult()> immediate;
  };
  boost::asio::any_io_executor runtime_;
  std::vector<Entry> entries_;
};

}  // namespace kestrune
