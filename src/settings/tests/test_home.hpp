/*
 * Gives settings tests a private home directory, so that they neither read nor overwrite the real
 * user's settings. SetUp records the two variables that decide the settings path before changing
 * them, and TearDown puts them back and deletes the directory. A derived fixture that overrides
 * either must call it too.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace kestrune::testing {

// Points HOME at a fresh directory (and clears XDG_CONFIG_HOME) for one test, restoring both.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_home_ = get("HOME");
    saved_xdg_ = get("XDG_CONFIG_HOME");
    char pattern[] = "/tmp/kestrune-settings-XXXXXX";
    // mkdtemp fills in the X characters in place, so the pattern must be a writable array.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_ = pattern;
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }

  void TearDown() override {
    restore("HOME", saved_home_);
    restore("XDG_CONFIG_HOME", saved_xdg_);
    std::error_code ec;
    // The error_code overload does not throw on a file system error, so cleanup cannot fail a
    // test.
    std::filesystem::remove_all(home_, ec);
  }

  std::filesystem::path settings_file() const {
    return home_ / ".config" / "alert-monitor-gui" / "settings.json";
  }

  void write_settings(const std::string& text) const {
    std::filesystem::create_directories(settings_file().parent_path());
    std::ofstream(settings_file(), std::ios::binary) << text;
  }

  static std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  std::filesystem::path home_;

 private:
  static std::optional<std::string> get(const char* name) {
    const char* v = std::getenv(name);
    // Copies the value, since a later setenv may invalidate the pointer. Unset stays distinct from
    // empty, so restore can recreate either state.
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  std::optional<std::string> saved_home_;
  std::optional<std::string> saved_xdg_;
};

}  // namespace kestrune::testing
