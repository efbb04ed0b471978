#include "kestrune/feed/alert_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <expected>
#include <limits>

#include "kestrune/runtime/file_replace.hpp"
#include "kestrune/runtime/log.hpp"

namespace kestrune {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

std::string errno_text(int err) {
  return std::strerror(err);
}

// Stands for "not a regular file" among the errno values.
constexpr int kNotRegular = -1;

// The whole file, or the errno of the failure; EFBIG when it is larger than `max_bytes`. Only a
// regular file is read: a link is not followed (ELOOP), and a FIFO or device is refused without
// waiting for a writer.
std::expected<std::string, int> read_file(const std::filesystem::path& path,
                                          std::uint64_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(kNotRegular);
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return std::unexpected(EFBIG);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max_bytes) {  // grew while being read
      ::close(fd);
      return std::unexpected(EFBIG);
    }
  }
  ::close(fd);
  return out;
}

std::string read_error_text(int err) {
  if (err == kNotRegular) return "not a regular file";
  if (err == ELOOP) return "it is a symbolic link";
  return errno_text(err);
}

}  // namespace

std::filesystem::path alert_cache_path() {
  if (auto dir = RuntimeSettings::settings_dir()) return *dir / "alert_cache.json";
  return "alert_cache.json";
}

asio::awaitable<void> write_alert_cache(SharedAlerts alerts, std::filesystem::path cache_path) {
  std::vector<AlertRow> newest;
  {
    auto list = co_await alerts->lock();
    const std::size_t n = std::min(kCachedAlerts, list->size());
    newest.reserve(n);
    for (auto it = list->rbegin(); it != list->rbegin() + static_cast<std::ptrdiff_t>(n); ++it) {
      newest.push_back(*it);
    }
  }
  std::string bytes;
  try {
    bytes = to_json(std::span<const AlertRow>(newest));
  } catch (const std::exception& e) {
    logger("feed")->warn("Failed to serialize alert cache: {}", e.what());
    co_return;
  }
  if (auto written = replace_file_atomically(cache_path, bytes); !written) {
    logger("feed")->warn("Failed to write alert cache: {}", written.error());
  }
}

asio::awaitable<void> start_cache_writer(SharedAlerts alerts, std::filesystem::path cache_path,
                                         SharedNotify cache_notify, WatchReceiver<bool> shutdown,
                                         std::chrono::milliseconds delay) {
  // Shutdown is taken first when both are there, and it also cuts the delay short: the final
  // flush must not wait out the delay, or the window's bounded wait at exit loses the last alerts.
  // (A released sender counts as shutdown. The loop ends by its condition: see until_raised.)
  while (!shutdown.get() && !shutdown.sender_gone()) {
    if (!cache_notify->try_take()) {
      auto race = until_raised(shutdown) || cache_notify->notified();
      auto woke = co_await std::move(race);
      if (woke.index() == 0) continue;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    auto pause = timer.async_wait(asio::use_awaitable) || until_raised(shutdown);
    auto paused = co_await std::move(pause);
    if (paused.index() == 1) continue;
    co_await write_alert_cache(alerts, cache_path);
  }
  co_await write_alert_cache(alerts, cache_path);
  logger("feed")->info("Alert cache writer: final flush on shutdown");
}

std::vector<AlertRow> load_alert_cache(const std::filesystem::path& cache_path,
                                       std::uint64_t max_alerts, std::uint64_t max_bytes) {
  auto text = read_file(cache_path, max_bytes);
  if (!text) {
    if (text.error() == EFBIG) {
      logger("feed")->warn("Corrupt alert cache at \"{}\": file larger than {} bytes",
                           cache_path.string(), max_bytes);
    } else if (text.error() != ENOENT) {
      logger("feed")->warn("Failed to read alert cache \"{}\": {}", cache_path.string(),
                           read_error_text(text.error()));
    }
    return {};
  }
  // The file is newest first: the first rows are the ones the list keeps.
  const auto keep = static_cast<std::size_t>(
      std::min<std::uint64_t>(max_alerts, std::numeric_limits<std::size_t>::max()));
  auto rows = alert_rows_from_json(*text, keep);
  if (!rows) {
    logger("feed")->warn("Corrupt alert cache at \"{}\": {}", cache_path.string(), rows.error());
    return {};
  }
  logger("feed")->info("Loaded {} cached alerts from \"{}\"", rows->size(), cache_path.string());
  std::reverse(rows->begin(), rows->end());
  return std::move(*rows);
}

}  // namespace kestrune
