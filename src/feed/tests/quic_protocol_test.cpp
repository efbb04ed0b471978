#include "kestrune/feed/quic_protocol.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kestrune::quic {
namespace {

TEST(QuicUrl, TargetsAndErrors) {
  struct Case {
    std::string url;
    std::string host;  // expected host, or the expected error text
    std::uint16_t port;
    bool literal;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"quic://127.0.0.1:4433", "127.0.0.1", 4433, true, true},
      {"quic://[::1]:4433", "::1", 4433, true, true},
      {"quic://alerts.example.com:443", "alerts.example.com", 443, false, true},
      {"quic://localhost:+4433", "localhost", 4433, false, true},
      {"quic://localhost:0", "localhost", 0, false, true},
      {"quic://localhost:65535", "localhost", 65535, false, true},
      {"quic://localhost", "QUIC URL must include port: localhost", 0, false, false},
      {"quic://localhost:70000", "Invalid port '70000': ", 0, false, false},
      {"quic://localhost:44a3", "Invalid port '44a3': ", 0, false, false},
      {"quic://localhost:", "Invalid port '': ", 0, false, false},
      {"https://localhost:4433", "QUIC URL must start with quic://", 0, false, false},
      {"QUIC://localhost:4433", "QUIC URL must start with quic://", 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = parse_url(c.url);
    ASSERT_EQ(t.has_value(), c.ok) << (t ? t->host : t.error());
    if (c.ok) {
      EXPECT_EQ(t->host, c.host);
      EXPECT_EQ(t->port, c.port);
      EXPECT_EQ(t->literal, c.literal);
    } else {
      EXPECT_TRUE(t.error().starts_with(c.host)) << t.error();
      // Port errors carry a reason after the prefix.
      if (c.host.ends_with(": ")) {
        EXPECT_GT(t.error().size(), c.host.size());
      }
    }
  }
}

TEST(QuicAuth, LineAndAnswers) {
  EXPECT_EQ(auth_line(std::string("k\"1")), "{\"action\":\"auth\",\"api_key\":\"k\\\"1\"}\n");
  EXPECT_EQ(auth_line(std::nullopt), "{\"action\":\"auth\",\"api_key\":\"\"}\n");
  EXPECT_EQ(kPongLine.size(), 18u);

  EXPECT_TRUE(auth_accepted(R"({"status":"ok"})"));
  EXPECT_TRUE(auth_accepted(R"("ok")"));
  EXPECT_FALSE(auth_accepted("ok"));
  EXPECT_FALSE(auth_accepted(R"({"status":"error"})"));
}

// Feeds `text` in pieces of `step` bytes.
AnswerReader::State feed_in_steps(AnswerReader& r, const std::string& text, std::size_t step) {
  for (std::size_t i = 0; i < text.size(); i += step)
    r.feed(std::string_view(text).substr(i, step));
  return r.state();
}

TEST(QuicAuth, AnswerLineLimit) {
  for (std::size_t step : {1u, 7u, 4096u, 10000u}) {
    SCOPED_TRACE(step);
    AnswerReader exact;
    EXPECT_EQ(feed_in_steps(exact, std::string(4096, 'a') + "\nrest", step),
              AnswerReader::State::complete);
    EXPECT_EQ(exact.line().size(), 4096u);

    AnswerReader over;
    EXPECT_EQ(feed_in_steps(over, std::string(4097, 'a'), step), AnswerReader::State::too_large);

    AnswerReader partial;
    EXPECT_EQ(feed_in_steps(partial, R"({"status":"ok"})", step), AnswerReader::State::need_more);
  }
}

TEST(QuicUtf8, Errors) {
  EXPECT_FALSE(utf8_error("plain, caf\xc3\xa9, \xf0\x9f\x93\x88").has_value());
  for (std::string bad : {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    EXPECT_TRUE(utf8_error(bad).has_value()) << bad.size();
  }
}

std::string framed(std::string_view body, std::uint32_t length) {
  std::string out;
  out.push_back(static_cast<char>(length >> 24));
  out.push_back(static_cast<char>(length >> 16));
  out.push_back(static_cast<char>(length >> 8));
  out.push_back(static_cast<char>(length));
  out.append(body);
  return out;
}
std::string framed(std::string_view body) {
  return framed(body, static_cast<std::uint32_t>(body.size()));
}

TEST(QuicStreams, MessagesAtAwkwardSplits) {
  const std::string wire = framed(R"({"type":"Ping"})") + framed(R"({"type":"Status"})");
  for (std::size_t step = 1; step <= wire.size(); ++step) {
    SCOPED_TRACE(step);
    StreamSet set;
    set.open(3);
    for (std::size_t i = 0; i < wire.size(); i += step) {
      const bool last = i + step >= wire.size();
      set.data(3, std::string_view(wire).substr(i, step), last);
    }
    auto out = set.next();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->kind, StreamOutcome::Kind::message);
    EXPECT_EQ(out->text, R"({"type":"Ping"})");  // the second message is never delivered
    EXPECT_FALSE(set.next());
    EXPECT_EQ(set.open_count(), 0u);
  }
}

TEST(QuicStreams, LimitsEarlyEndsAndOrder) {
  StreamSet set;
  set.open(3);   // exactly the limit, still arriving
  set.open(7);   // over the limit
  set.open(11);  // ends inside its length
  set.open(15);  // ends inside the length prefix
  set.open(19);  // reset after a complete message
  set.data(7, framed("", kMaxMessage + 1), false);
  set.data(11, framed("abc", 10), true);
  set.data(15, std::string("\0\0", 2), true);
  set.data(19, framed("x"), false);
  set.end(19);
  // Nothing comes out while the oldest stream is unsettled.
  EXPECT_FALSE(set.next());
  set.data(3, framed(std::string(kMaxMessage - 5, 'a'), kMaxMessage), false);
  EXPECT_FALSE(set.next());
  set.data(3, std::string(5, 'b'), false);

  auto a = set.next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->stream_id, 3);
  EXPECT_EQ(a->kind, StreamOutcome::Kind::message);
  EXPECT_EQ(a->text.size(), kMaxMessage);
  EXPECT_TRUE(a->still_open);
  auto b = set.next();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->kind, StreamOutcome::Kind::too_large);
  EXPECT_EQ(b->length, kMaxMessage + 1);
  EXPECT_TRUE(b->still_open);
  auto c = set.next();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->kind, StreamOutcome::Kind::dropped);
  EXPECT_FALSE(c->still_open);
  auto d = set.next();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, StreamOutcome::Kind::dropped);
  auto e = set.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, StreamOutcome::Kind::message);
  EXPECT_EQ(e->text, "x");
  EXPECT_FALSE(set.next());

  // Late bytes and the end of streams already handed out are ignored and forgotten.
  set.data(3, "more", true);
  set.end(7);
  EXPECT_FALSE(set.next());
  EXPECT_EQ(set.open_count(), 0u);
}

// A datagram lost on the way lets a later stream arrive first: it waits for the earlier one.
TEST(QuicStreams, OrderIsTheServers) {
  StreamSet set;
  set.data(7, framed("second"), true);
  EXPECT_FALSE(set.next());
  set.data(3, framed("first"), true);
  auto a = set.next();
  auto b = set.next();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->text, "first");
  EXPECT_EQ(b->text, "second");
  set.data(3, "late", false);  // a stream handed out and over is not opened again
  EXPECT_FALSE(set.next());
  EXPECT_EQ(set.open_count(), 0u);
}

// The connection's flow-control room: bytes kept for a stream come back when the consumer takes
// that stream, so a stalled first stream holds the others' bytes; bytes never kept come back
// at once.
TEST(QuicStreams, RoomComesBackAsTheConsumerTakesBytes) {
  StreamSet set;
  set.open(3);
  set.open(7);
  set.data(3, framed("abc", 10), false);            // 7 kept, stalled
  set.data(7, framed("hello") + "trailing", true);  // 9 kept, 8 after the message
  EXPECT_EQ(set.take_consumed(), 8u);
  EXPECT_EQ(set.held(), 16u);
  EXPECT_FALSE(set.next());
  EXPECT_EQ(set.take_consumed(), 0u);

  set.data(3, "defghij", true);
  auto first = set.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "abcdefghij");
  EXPECT_EQ(set.take_consumed(), 14u);
  ASSERT_TRUE(set.next());
  EXPECT_EQ(set.take_consumed(), 9u);
  EXPECT_EQ(set.held(), 0u);

  // A stream handed out while still open: what comes later is done with at once.
  set.open(11);
  set.data(11, framed("x"), false);
  ASSERT_TRUE(set.next());
  EXPECT_EQ(set.take_consumed(), 5u);
  set.data(11, "zz", false);
  EXPECT_EQ(set.take_consumed(), 2u);
  set.end(11);
  EXPECT_EQ(set.open_count(), 0u);
}

}  // namespace
}  // namespace kestrune::quic
