#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace kestrune::test {

// Reads a fixture file, without the final newline.
inline std::string fixture(const std::string& name) {
  std::ifstream in(std::string(KESTRUNE_MODEL_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Replaces the first occurrence of `from` in `s`; an absent `from` is a test-writing mistake.
inline std::string replace(std::string s, const std::string& from, const std::string& to) {
  const auto pos = s.find(from);
  if (pos == std::string::npos) return "<" + from + " not found in fixture>";
  return s.replace(pos, from.size(), to);
}

}  // namespace kestrune::test
