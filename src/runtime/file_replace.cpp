#include "kestrune/runtime/file_replace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

namespace kestrune {

namespace {

std::string errno_text(int err) {
  return std::generic_category().message(err);
}

// A name of our own beside the target, opened only if it did not exist.
int create_temporary(const std::filesystem::path& target, std::string& name) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device seed;
  std::minstd_rand pick(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string suffix(8, '0');
    for (char& c : suffix) c = kDigits[pick() % 36];
    name = (target.parent_path() / ("." + target.filename().string() + "." + suffix)).string();
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& target,
                                                         std::string_view bytes) {
  std::string temp;
  const int fd = create_temporary(target, temp);
  if (fd < 0) return std::unexpected(errno_text(errno));
  auto fail = [&](int err, bool open) -> std::expected<void, std::string> {
    if (open) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(errno_text(err));
  };
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, true);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno, true);
  if (::close(fd) != 0) return fail(errno, false);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno, false);
  // The rename itself reaches the disk only with the directory. Some file systems refuse to
  // sync a directory; the file is in place either way, so that is not reported.
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace kestrune
