/*
 * Splits the feed's URL, builds and judges the login exchange, and puts the server's messages
 * together from stream bytes. AnswerReader gathers the one-line reply that auth_accepted then
 * judges. In StreamSet, bytes enter through data, a stream's close through end, and finished
 * outcomes leave through next in id order. next_id_ parts the streams already handed out from
 * those still awaited. consumed_ and done_ add up along the way until take_consumed and take_done
 * collect them.
 */
#include "kestrune/feed/quic_protocol.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <utility>

#include "kestrune/model/json_writer.hpp"

namespace kestrune::quic {

namespace {

// A decimal port, optionally with a leading plus sign; the error is the reason only.
std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(std::string("cannot parse a number from empty text"));
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in text"));
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value is at most 65535 before the next multiplication and
    // cannot overflow, however long the text.
    if (value > 65535) return std::unexpected(std::string("number too large for a port"));
  }
  return static_cast<std::uint16_t>(value);
}

// Strict "a.b.c.d:port" or "[v6]:port", the port plain decimal.
std::optional<Target> parse_socket_address(std::string_view rest) {
  std::string_view host;
  std::string_view port;
  bool v6 = false;
  if (rest.starts_with('[')) {
    // For "[::1]:443" the bracket is found at 4, so the host is the three characters from 1 and
    // the port starts at 6.
    const auto close = rest.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
    v6 = true;
  } else {
    const auto colon = rest.find(':');
    // An IPv6 address without brackets has more than one colon and is not taken as a literal.
    if (colon == std::string_view::npos || rest.find(':', colon + 1) != std::string_view::npos)
      return std::nullopt;
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (port.empty() || port.starts_with('+')) return std::nullopt;
  auto p = parse_port(port);
  if (!p) return std::nullopt;
  // inet_pton needs a terminated string, which a view does not promise. Only its verdict is used;
  // the address bytes in buf are dropped.
  const std::string h(host);
  unsigned char buf[16];
  if (::inet_pton(v6 ? AF_INET6 : AF_INET, h.c_str(), buf) != 1) return std::nullopt;
  return Target{h, std::string(port), *p, true};
}

}  // namespace

// A literal is tried first and its failure is silent, because the text may still be a host name;
// errors come only from the looser split below. The last field of Target records which way
// matched, and decides whether the host needs resolving.
std::expected<Target, std::string> parse_url(std::string_view url) {
  constexpr std::string_view scheme = "quic://";
  if (!url.starts_with(scheme))
    return std::unexpected(std::string("QUIC URL must start with quic://"));
  const std::string_view rest = url.substr(scheme.size());
  if (auto literal = parse_socket_address(rest)) return *literal;
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected("QUIC URL must include port: " + std::string(rest));
  }
  const std::string_view port_text = rest.substr(colon + 1);
  auto port = parse_port(port_text);
  if (!port)
    return std::unexpected("Invalid port '" + std::string(port_text) + "': " + port.error());
  return Target{std::string(rest.substr(0, colon)), std::string(port_text), *port, false};
}

// A missing key is sent as an empty string, so the field is present either way. The closing
// newline marks the end of the request line.
std::string auth_line(const std::optional<std::string>& api_key) {
  std::string out = R"({"action":"auth","api_key":)";
  append_json_string(out, api_key ? std::string_view(*api_key) : std::string_view());
  out += "}\n";
  return out;
}

// The line is searched as text and not parsed, so spacing and field order do not matter.
bool auth_accepted(std::string_view answer) {
  return answer.find("\"ok\"") != std::string_view::npos;
}

// Returns nothing for valid text, the empty one included, or a description of the first bad
// sequence.
std::optional<std::string> utf8_error(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return "invalid UTF-8 start byte at index " + std::to_string(i);
    }
    // A sequence cut off by the end of the text fails here, before the loop could read past it.
    bool ok = i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (s[i + k] & 0xC0) == 0x80;
      // Each continuation byte adds six bits: E2 82 AC grows from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is indexed by sequence length: C0 80 decodes to 0, below the 0x80 a two-byte form must
    // reach, and is refused.
    if (ok) ok = cp >= kMin[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    if (!ok) {
      return "invalid UTF-8 sequence of " + std::to_string(len) + " bytes from index " +
             std::to_string(i);
    }
    i += len;
  }
  return std::nullopt;
}

// The line may arrive in pieces. Once it is complete or too large, the state is final and later
// bytes are ignored.
AnswerReader::State AnswerReader::feed(std::string_view bytes) {
  if (state_ != State::need_more) return state_;
  const auto lf = bytes.find('\n');
  const std::string_view part = bytes.substr(0, lf);
  // Cannot wrap below zero, since line_ never grows by more than the room left. An answer of
  // exactly kMaxAuthAnswer bytes still fits; one byte more is too large even if its newline is
  // present.
  const std::size_t room = kMaxAuthAnswer - line_.size();
  line_.append(part.substr(0, room));
  if (part.size() > room) {
    state_ = State::too_large;
  } else if (lf != std::string_view::npos) {
    state_ = State::complete;
  }
  return state_;
}

// The entry made here lets end settle a stream that closes without data; otherwise next would wait
// at that id for good. Ids already handed out are not revived.
void StreamSet::open(std::int64_t id) {
  if (id >= next_id_) streams_.emplace(id, Stream{});
}

void StreamSet::data(std::int64_t id, std::string_view bytes, bool fin) {
  const std::size_t original_size = bytes.size();
  auto it = streams_.find(id);
  if (it == streams_.end()) {
    if (id < next_id_) {  // handed out and over: late bytes are done with
      consumed_ += bytes.size();
      return;
    }
    it = streams_.emplace(id, Stream{}).first;
  }
  Stream& s = it->second;
  const std::size_t stored_before = s.header.size() + s.body.size();
  if (!s.settled) {
    if (!s.length) {
      // The four length bytes may be spread over several calls, so only those still lacking are
      // taken.
      const std::size_t take = std::min<std::size_t>(4 - s.header.size(), bytes.size());
      s.header.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (s.header.size() == 4) {
        const auto* h = reinterpret_cast<const unsigned char*>(s.header.data());
        // Most significant byte first: 00 00 01 02 is 258.
        s.length = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) |
                   (std::uint32_t{h[2]} << 8) | std::uint32_t{h[3]};
        if (*s.length > kMaxMessage) {
          s.settled = true;
          s.kind = StreamOutcome::Kind::too_large;
        }
      }
    }
    // Runs even when no bytes are left, so a length of zero settles at once as an empty message.
    if (s.length && !s.settled) {
      const std::size_t take = std::min<std::size_t>(*s.length - s.body.size(), bytes.size());
      s.body.append(bytes.substr(0, take));
      if (s.body.size() == *s.length) {
        s.settled = true;
        s.kind = StreamOutcome::Kind::message;
      }
    }
  }
  // Bytes kept wait for the consumer; the rest (after the message, or on a stream already handed
  // out) is done with now.
  const std::size_t stored = s.header.size() + s.body.size() - stored_before;
  s.held += stored;
  // Each byte is either held or consumed. With a length of 3, a first chunk of 10 bytes stores 4 +
  // 3 and counts the other 3 as consumed.
  consumed_ += original_size - stored;
  // Must come last: end may erase the stream that s refers to.
  if (fin) end(id);
}

// A stream already handed out is erased here. One still waiting stays for next, as dropped if its
// message was incomplete.
void StreamSet::end(std::int64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  it->second.finished = true;
  if (it->second.delivered) {
    streams_.erase(it);
    ++done_;
    return;
  }
  if (!it->second.settled) {
    it->second.settled = true;
    it->second.kind = StreamOutcome::Kind::dropped;
  }
}

std::uint64_t StreamSet::held() const {
  std::uint64_t total = 0;
  for (const auto& [id, s] : streams_) total += s.held;
  return total;
}

std::uint64_t StreamSet::take_consumed() {
  return std::exchange(consumed_, 0);
}

std::size_t StreamSet::take_done() {
  return std::exchange(done_, 0);
}

// Only the stream at next_id_ is considered, because the ones behind it cannot be handed out
// before it. With a window of 1000 and a length of 1500 the answer is 1504 - 1000 = 504 more
// bytes. widened is set even if no extra room is needed, so a stream is answered for at most once.
std::optional<std::pair<std::int64_t, std::uint64_t>> StreamSet::take_head_room(
    std::uint64_t window) {
  auto it = streams_.find(next_id_);
  if (it == streams_.end()) return std::nullopt;
  Stream& s = it->second;
  if (s.settled || !s.length || s.widened) return std::nullopt;
  s.widened = true;
  const std::uint64_t need = 4 + std::uint64_t{*s.length};
  if (need <= window) return std::nullopt;
  return std::pair{it->first, need - window};
}

// Gives nothing while the stream at next_id_ is unsettled, even if later ones are ready. The held
// bytes become consumed only here, so a slow consumer delays their release.
std::optional<StreamOutcome> StreamSet::next() {
  auto it = streams_.find(next_id_);
  if (it == streams_.end() || !it->second.settled) return std::nullopt;
  Stream& s = it->second;
  StreamOutcome out{s.kind, it->first, std::move(s.body), s.length.value_or(0), !s.finished};
  consumed_ += s.held;
  s.held = 0;
  if (s.finished) {
    streams_.erase(it);
    ++done_;
  } else {
    // Kept (settled) until the transport says it is gone, so late bytes are not a new stream.
    s.delivered = true;
    // The header must be empty too, or the sizes data compares would count bytes already released.
    s.body.clear();
    s.body.shrink_to_fit();
    s.header.clear();
    s.header.shrink_to_fit();
  }
  // QUIC stream ids of one kind are four apart, as the low two bits tell who opened the stream and
  // whether it is one-way.
  next_id_ += 4;
  return out;
}

}  // namespace kestrune::quic
