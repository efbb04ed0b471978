#pragma once

// The QUIC alert feed's protocol without sockets: the URL rules, the control stream's lines and
// the length-prefixed messages on the server's streams, fed with bytes as they arrive.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrune::quic {

inline constexpr std::string_view kAlpn = "kestrune-alerts";
inline constexpr std::size_t kMaxAuthAnswer = 4096;
inline constexpr std::uint32_t kMaxMessage = 1'000'000;
inline constexpr std::string_view kPongLine = "{\"action\":\"pong\"}\n";

// Where a quic:// URL points. `literal` addresses are used as they are; other hosts go to the
// system resolver. `host` is also the TLS server name (an IP literal in text form, no brackets).
struct Target {
  std::string host;
  std::string port_text;
  std::uint16_t port = 0;
  bool literal = false;
};
std::expected<Target, std::string> parse_url(std::string_view url);

// {"action":"auth","api_key":KEY} and a line feed; the empty string stands for no key.
std::string auth_line(const std::optional<std::string>& api_key);
// The server said yes: its answer holds "ok" (with the quotes) anywhere.
bool auth_accepted(std::string_view answer);

// Why the text is not UTF-8, or nothing when it is.
std::optional<std::string> utf8_error(std::string_view text);

// The server's one answer line on the control stream, at most kMaxAuthAnswer bytes before its
// line feed. Bytes after the line feed are not looked at.
class AnswerReader {
 public:
  enum class State { need_more, complete, too_large };
  State feed(std::string_view bytes);
  State state() const { return state_; }
  const std::string& line() const { return line_; }

 private:
  State state_ = State::need_more;
  std::string line_;
};

// What became of one server stream.
struct StreamOutcome {
  enum class Kind { message, too_large, dropped };
  Kind kind = Kind::dropped;
  std::int64_t stream_id = 0;
  std::string text;          // message bytes (not yet checked for UTF-8)
  std::uint32_t length = 0;  // the announced length
  bool still_open = false;   // the stream has more to send: stop reading it
};

// The server's unidirectional streams, each carrying one 4-byte big-endian length and that many
// bytes. Outcomes come out in the order the server opened the streams (by stream number), one
// stream at a time; whatever follows a stream's message is ignored.
class StreamSet {
 public:
  void open(std::int64_t id);
  // Bytes in stream order; `fin` when the stream ended with them.
  void data(std::int64_t id, std::string_view bytes, bool fin);
  // The stream was reset or closed before its end.
  void end(std::int64_t id);
  // The oldest stream's outcome once it is settled.
  std::optional<StreamOutcome> next();
  // Streams still tracked (open, or handed out and not yet ended).
  std::size_t open_count() const { return streams_.size(); }
  // Bytes the consumer is done with since the last call: those of the streams handed out by
  // next(), and those never kept (after a stream's message). The connection's flow-control room
  // is given back by this much.
  std::uint64_t take_consumed();
  // Bytes kept for streams not yet handed out.
  std::uint64_t held() const;
  // Streams both over (ended by the peer) and handed out since the last call: each makes room
  // for one more stream. Counting only streams handed out bounds what waits behind a stalled one.
  std::size_t take_done();
  // Streams get a small window (`window` bytes) until their turn: the next stream to hand out,
  // once its length is known, needs room for the whole message. The stream and the bytes to add,
  // once per stream.
  std::optional<std::pair<std::int64_t, std::uint64_t>> take_head_room(std::uint64_t window);

 private:
  struct Stream {
    std::string header;
    std::string body;
    std::optional<std::uint32_t> length;
    bool finished = false;  // the peer ended it (fin or reset)
    bool settled = false;
    bool delivered = false;
    std::uint64_t held = 0;  // bytes kept (length prefix and body), not yet consumed
    bool widened = false;    // its window was made to fit its message
    StreamOutcome::Kind kind = StreamOutcome::Kind::dropped;
  };
  std::map<std::int64_t, Stream> streams_;
  // The server's unidirectional streams are numbered 3, 7, 11, ... in the order it opens them;
  // a later one may arrive first when a datagram is lost.
  std::int64_t next_id_ = 3;
  std::uint64_t consumed_ = 0;
  std::size_t done_ = 0;
};

}  // namespace kestrune::quic
