#pragma once
// Spoken alerts through the desktop's speech service (speech-dispatcher). The connection is made
// and every line is handed over on the speaker's own thread, so callers never wait on the
// service; lines go through a SpeechQueue, so a burst never piles up behind the voice. Without a
// running or startable service the speaker says so in `status` and drops lines; nothing fails.

#include <memory>
#include <string>

namespace kestrune {

struct SpeechStatus {
  bool available = false;
  std::string detail;  // why not, when not available
};

class Speaker {
 public:
  // `client_name` names this program to the service.
  static std::shared_ptr<Speaker> start(std::string client_name);
  virtual ~Speaker() = default;

  // Hands one line over; returns at once.
  virtual void say(std::string line) = 0;
  // Connects first when not connected yet (on the speaker's thread; waits for that).
  virtual SpeechStatus status() = 0;
};

}  // namespace kestrune
