#pragma once

// What the simulator's feeds hand to their receivers: WebSocket clients and QUIC connections.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kestrune::sim {

// One item for a receiver's writer. Frames are shared between the receivers of a feed.
struct Outgoing {
  enum class Kind { text, binary, ping, close, drop, raw };
  Kind kind = Kind::text;
  std::shared_ptr<const std::string> data;
  std::optional<std::uint16_t> code;
};

// A receiver of a feed's frames, used on the server's I/O thread only.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual void push(Outgoing item) = 0;
  virtual void stop_reading() = 0;
  virtual std::size_t queued() const = 0;
};

}  // namespace kestrune::sim
