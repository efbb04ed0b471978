/*
 * Gives the settings code its logger, asked for by name on each call.
 */
#pragma once

#include <spdlog/spdlog.h>

#include <memory>

#include "kestrune/runtime/log.hpp"

namespace kestrune::settings_detail {

inline std::shared_ptr<spdlog::logger> logger() {
  return kestrune::logger("settings");
}

}  // namespace kestrune::settings_detail
