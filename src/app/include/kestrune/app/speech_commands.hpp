#pragma once
// The commands of spoken alerts.

#include <memory>

#include "kestrune/app/dispatcher.hpp"
#include "kestrune/speech/speaker.hpp"

namespace kestrune {

void add_speech_commands(Dispatcher& dispatcher, std::shared_ptr<Speaker> speaker);

}  // namespace kestrune
