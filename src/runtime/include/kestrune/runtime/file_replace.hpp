#pragma once

// Replacing a file we own so that a crash at any moment leaves either the old or the new
// complete file on disk.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrune {

// Writes `bytes` to a new temporary file beside `target` (created exclusively, never through a
// symbolic link, mode 0600), syncs it, renames it over `target` and syncs the directory. On
// failure the temporary file is removed and the error's text returned; `target` is untouched.
std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& target,
                                                         std::string_view bytes);

}  // namespace kestrune
