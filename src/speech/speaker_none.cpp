#include "kestrune/speech/speaker.hpp"

namespace kestrune {
namespace {

// Built without the speech service's client library.
class NoSpeaker final : public Speaker {
 public:
  void say(std::string) override {}
  SpeechStatus status() override { return {false, "this build has no speech support"}; }
};

}  // namespace

std::shared_ptr<Speaker> Speaker::start(std::string) {
  return std::make_shared<NoSpeaker>();
}

}  // namespace kestrune
