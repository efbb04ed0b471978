// The alert consumer against a hostile or broken server, one case per row: hand-made frames from
// the simulator's scripted server (fragments, interleaved control frames, bad UTF-8, oversize
// messages, control payloads at and over their limit, close codes and reasons, the server's
// Close followed by an at-once TCP close, TCP cut at each stage) and servers that never answer.
// Each case says what the consumer must log and whether the connection stays or is retried.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "kestrune/feed/ws_consumer.hpp"
#include "kestrune/runtime/log.hpp"
#include "net_test_support.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using sim::Feed;
using sim::ws_frame;
using test::alert_message;
using test::Harness;
using test::sample_row;
using test::start_sim;

// WebSocket opcodes. Those from 8 up are control frames: they may come between the fragments of a
// message, but may not be fragmented themselves or carry more than 125 bytes.
constexpr std::uint8_t kCont = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9;

// Body of a Close frame: the code in two bytes, high byte first, then the reason with no length or
// terminator. 1001 is 0x03E9 and gives the bytes 03 E9. The code is not checked, so that a row can
// send an invalid one.
std::string close_payload(std::uint16_t code, std::string_view reason) {
  std::string out;
  out.push_back(static_cast<char>(code >> 8));
  out.push_back(static_cast<char>(code & 0xFF));
  out.append(reason);
  return out;
}

// What must become of the connection: kept means the first one is still in use at the end with no
// error logged, retried means exactly one failure followed by one new connection.
enum class Outcome { kept, retried };

// One row of the table. The name also becomes the test's name, so two rows must still differ once
// their punctuation and spaces are replaced by underscores.
struct FaultCase {
  const char* name;
  // Runs once the consumer has reported Connected. It is called long after fault_cases() has
  // returned, so the scripts that use its local strings capture them by value.
  std::function<void(sim::Server&)> script;
  Outcome outcome;
  std::vector<std::string> alerts;  // symbols that must arrive, in order, before the end
  std::string log_level;            // a line the case must produce ("" for none)
  std::string log_text;
};

std::string text_of(const std::string& symbol) {
  return alert_message(sample_row(symbol));
}

std::vector<FaultCase> fault_cases() {
  const std::string a = text_of("FRAG");
  // The halves join up to the whole text again; with an odd size the second one is a byte longer.
  const std::string half1 = a.substr(0, a.size() / 2), half2 = a.substr(a.size() / 2);
  // One byte over the limit, the smallest message that must be refused.
  const std::string big(kWsMessageLimit + 1, 'x');
  // Each part is under the limit but two of them are over it: with 1 MiB, 524289 bytes each and
  // 1048578 together. Checking single frames would let this through; the sum has to be checked.
  const std::string part(kWsMessageLimit / 2 + 1, 'y');
  return {
      {"fragmented text message",
       [=](sim::Server& s) {
         // The first frame carries the type and no final flag; the second is a continuation and
         // ends the message.
         s.send_raw(Feed::alerts, ws_frame(false, kText, half1) + ws_frame(true, kCont, half2));
       },
       Outcome::kept,
       {"FRAG"},
       "",
       ""},
      {"many small fragments",
       [=](sim::Server& s) {
         std::string bytes;
         for (std::size_t i = 0; i < a.size(); i += 7) {
           // Text opcode on the first piece, continuation on the others, final flag on the last. A
           // text of 20 bytes goes out as 7, 7 and 6: at i = 14, i + 7 is 21 and reaches the end.
           bytes += ws_frame(i + 7 >= a.size(), i == 0 ? kText : kCont, a.substr(i, 7));
         }
         s.send_raw(Feed::alerts, bytes);
       },
       Outcome::kept,
       {"FRAG"},
       "",
       ""},
      {"ping between fragments is answered and the message survives",
       [=](sim::Server& s) {
         // The ping has its own final flag, which must not be taken for the end of the text
         // message around it.
         s.send_raw(Feed::alerts, ws_frame(false, kText, half1) + ws_frame(true, kPing, "mid") +
                                      ws_frame(true, kCont, half2));
       },
       Outcome::kept,
       {"FRAG"},
       "INFO",
       "Received WS ping, sending WS pong"},
      {"ping with the largest payload (125 bytes)",
       [](sim::Server& s) {
         s.send_raw(Feed::alerts, ws_frame(true, kPing, std::string(125, 'p')));
       },
       Outcome::kept,
       {},
       "INFO",
       "Received WS ping, sending WS pong"},
      {"binary message is ignored",
       [](sim::Server& s) { s.send_raw(Feed::alerts, ws_frame(true, kBinary, "\x01\x02")); },
       Outcome::kept,
       {},
       "DEBUG",
       "Received binary message (ignored)"},
      {"unreadable large text is quoted in part with its length",
       [](sim::Server& s) { s.send_text(Feed::alerts, std::string(600000, 'z')); },
       Outcome::kept,
       {},
       "WARN",
       std::string(512, 'z') + "... (600000 bytes)"},
      {"ping over 125 bytes is a protocol error",
       [](sim::Server& s) {
         // 126 bytes no longer fit the short length field of a frame header, and control frames
         // may not use the longer forms.
         s.send_raw(Feed::alerts, ws_frame(true, kPing, std::string(126, 'p')));
       },
       Outcome::retried,
       {},
       "ERROR",
       "WebSocket error: WebSocket receive error: "},
      {"fragmented ping is a protocol error",
       [](sim::Server& s) { s.send_raw(Feed::alerts, ws_frame(false, kPing, "p")); },
       Outcome::retried,
       {},
       "ERROR",
       "WebSocket error: WebSocket receive error: "},
      {"continuation without a start is a protocol error",
       [](sim::Server& s) { s.send_raw(Feed::alerts, ws_frame(true, kCont, "x")); },
       Outcome::retried,
       {},
       "ERROR",
       "WebSocket error: WebSocket receive error: "},
      {"invalid UTF-8 in a text frame",
       [](sim::Server& s) { s.send_raw(Feed::alerts, ws_frame(true, kText, "ok \xff\xfe bad")); },
       Outcome::retried,
       {},
       "ERROR",
       "WebSocket error: WebSocket receive error: "},
      {"invalid UTF-8 split across fragments",
       [](sim::Server& s) {
         // E2 82 begins a three-byte character, so the first fragment is incomplete but not yet
         // wrong. The "(" cannot continue it, which shows only if the decoder's state is carried
         // from one fragment to the next.
         s.send_raw(Feed::alerts,
                    ws_frame(false, kText, "ok \xe2\x82") + ws_frame(true, kCont, "("));
       },
       Outcome::retried,
       {},
       "ERROR",
       "WebSocket error: WebSocket receive error: "},
      {"message over 1 MiB in one frame",
       [=](sim::Server& s) { s.send_raw(Feed::alerts, ws_frame(true, kText, big)); },
       Outcome::retried,
       {},
       "ERROR",
       "WebSocket error: WebSocket receive error: "},
      {"message over 1 MiB in fragments",
       [=](sim::Server& s) {
         s.send_raw(Feed::alerts, ws_frame(false, kText, part) + ws_frame(true, kCont, part));
       },
       Outcome::retried,
       {},
       "ERROR",
       "WebSocket error: WebSocket receive error: "},
      {"close with code and reason",
       [](sim::Server& s) {
         s.send_raw(Feed::alerts, ws_frame(true, kClose, close_payload(1001, "bye")));
       },
       Outcome::retried,
       {},
       "INFO",
       "Alert WS: received Close frame from server: code 1001, reason \"bye\""},
      {"empty close frame",
       [](sim::Server& s) { s.send_raw(Feed::alerts, ws_frame(true, kClose, "")); },
       Outcome::retried,
       {},
       "INFO",
       "Alert WS: received Close frame from server: (empty Close frame)"},
      {"close then TCP closed at once",
       [](sim::Server& s) {
         // The server stops reading first and cuts the connection right behind its Close, so the
         // consumer's reply has nowhere to go. The Close must still be reported, not the failure
         // that follows it.
         s.stop_reading(Feed::alerts);
         s.send_raw(Feed::alerts, ws_frame(true, kClose, close_payload(1011, "restart")));
         s.drop(Feed::alerts);
       },
       Outcome::retried,
       {},
       "INFO",
       "Alert WS: received Close frame from server: code 1011, reason \"restart\""},
      {"close with an invalid code",
       [](sim::Server& s) {
         // Codes in a Close frame start at 1000, so 999 counts as a broken frame and the row
         // expects an error, not the line about a received Close.
         s.send_raw(Feed::alerts, ws_frame(true, kClose, close_payload(999, "")));
       },
       Outcome::retried,
       {},
       "ERROR",
       "WebSocket error: "},
      {"TCP cut inside a frame header",
       [](sim::Server& s) {
         // 0x81 is a final text frame and 0x7E announces a two-byte length, which does not follow.
         s.send_raw(Feed::alerts, std::string("\x81\x7e", 2));
         s.drop(Feed::alerts);
       },
       Outcome::retried,
       {},
       "ERROR",
       "WebSocket error: "},
      {"TCP cut inside a payload",
       [=](sim::Server& s) {
         // A frame header from a server takes at most 10 bytes, so 40 bytes end inside the alert's
         // JSON.
         s.send_raw(Feed::alerts, ws_frame(true, kText, a).substr(0, 40));
         s.drop(Feed::alerts);
       },
       Outcome::retried,
       {},
       "ERROR",
       "WebSocket error: "},
      {"TCP cut between fragments",
       [=](sim::Server& s) {
         // The frame is complete but its message is not, so no FRAG alert may come out of it.
         s.send_raw(Feed::alerts, ws_frame(false, kText, half1));
         s.drop(Feed::alerts);
       },
       Outcome::retried,
       {},
       "ERROR",
       "WebSocket error: "},
      {"TCP cut between messages",
       [](sim::Server& s) { s.drop(Feed::alerts); },
       Outcome::retried,
       {},
       "ERROR",
       "WebSocket error: WebSocket stream ended"},
  };
}

class WsFaultTable : public ::testing::TestWithParam<FaultCase> {};

// Runs one row: connect, play the script, then send a good alert and compare all alerts received.
// The closing alert proves that the consumer still works and marks the point up to which the
// others must have arrived.
TEST_P(WsFaultTable, ExpectedOutcome) {
  const FaultCase& c = GetParam();
  auto server = start_sim();
  LogCapture log;
  Harness h(server->ws_url(Feed::alerts));
  ASSERT_TRUE(server->wait_for_clients(Feed::alerts, 1, 10s));
  ASSERT_TRUE(h.wait_for_events(1));  // Connected

  c.script(*server);
  if (c.outcome == Outcome::retried) {
    // The new connection must be there before AFTER is sent, or the alert would go to the old one
    // and be lost. The total is checked first because a count of one client could still mean the
    // old connection.
    ASSERT_TRUE(server->wait_for_connections_total(Feed::alerts, 2, 20s)) << log.dump();
    ASSERT_TRUE(server->wait_for_clients(Feed::alerts, 1, 10s));
  }
  // A well-formed alert afterwards arrives on the (same or new) connection.
  server->send_text(Feed::alerts, text_of("AFTER"));
  std::vector<std::string> want = c.alerts;
  want.push_back("AFTER");
  const auto until = std::chrono::steady_clock::now() + 20s;
  std::vector<std::string> got;
  // Polls until enough alerts are in or 20 s are over. Running out of time is not a failure here;
  // the comparison below then shows what is missing, with the log.
  while (std::chrono::steady_clock::now() < until) {
    got.clear();
    for (const auto& e : h.seen()) {
      // Connected and Disconnected differ between the outcomes and are left out; the order of the
      // alerts is kept.
      if (auto* row = std::get_if<AlertRow>(&e)) got.push_back(row->symbol);
    }
    if (got.size() >= want.size()) break;
    std::this_thread::sleep_for(5ms);
  }
  // An exact match, so an alert made from a cut or refused message fails the row too.
  EXPECT_EQ(got, want) << log.dump();

  if (c.outcome == Outcome::kept) {
    EXPECT_EQ(server->connections_total(Feed::alerts), 1u);
    EXPECT_FALSE(log.contains("ERROR", "WebSocket error")) << log.dump();
  } else {
    // One failure, one Disconnected, one pause, one new attempt with its usual line.
    EXPECT_EQ(log.count("INFO", "Connecting to WebSocket: "), 2u) << log.dump();
    EXPECT_EQ(log.count("INFO", "Reconnecting to WebSocket..."), 1u) << log.dump();
    std::size_t disconnected = 0;
    // Each comparison adds 0 or 1.
    for (const auto& e : h.seen()) disconnected += std::holds_alternative<AlertDisconnected>(e);
    EXPECT_EQ(disconnected, 1u);
  }
  if (!c.log_text.empty()) {
    EXPECT_TRUE(log.contains(c.log_level, c.log_text)) << log.dump();
  }
  // The server's Close wins over whatever the transport said after it.
  if (std::string_view(c.log_text).starts_with("Alert WS: received Close")) {
    EXPECT_TRUE(log.contains("ERROR", "WebSocket error: Connection closed by server"))
        << log.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WsFaultTable, ::testing::ValuesIn(fault_cases()),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores: "message
                           // over 1 MiB in one frame" becomes message_over_1_MiB_in_one_frame.
                           std::string name;
                           for (char ch : std::string(info.param.name)) {
                             // The cast matters where char is signed: isalnum is undefined for
                             // negative values other than EOF.
                             name.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch
                                                                                         : '_');
                           }
                           return name;
                         });

// Servers that never answer: each attempt ends at the time limit as an ordinary failure, is
// logged, and is followed by the usual pause and a new attempt with its "Connecting" line.
TEST(WsFaultTableSilent, ServerThatNeverAnswersIsRetriedAfterTheTimeLimit) {
  // With wss the TLS handshake comes before the upgrade request, so the two schemes get stuck at
  // different steps and the limit has to cover both.
  for (const char* scheme : {"ws", "wss"}) {
    sim::SilentServer silent;
    ASSERT_TRUE(silent.ok());
    // A new capture for each scheme, so that the count of two "Connecting" lines starts from zero.
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    Harness h(silent.url(scheme, "/api/ws/alerts"), 0ms, 1s);
    ASSERT_TRUE(log.wait_for("INFO", "Connecting to WebSocket: ", 2, 20s)) << log.dump();
    // The second "Connecting" line cannot come before the first attempt has used up its 1 s and
    // the pause has passed; the clock was started before the harness.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s + test::kTestPause);
    EXPECT_TRUE(log.contains("ERROR", "WebSocket error: no answer within 1 s while connecting"))
        << log.dump();
    ASSERT_TRUE(h.wait_for_events(1));
    EXPECT_TRUE(std::holds_alternative<AlertDisconnected>(h.seen().front()));
    h.shutdown.send(true);
    // The shutdown may fall into an attempt that is still waiting for its answer, and must end the
    // consumer there too.
    EXPECT_TRUE(test::finishes_within(h.run, 5s));
  }
}

}  // namespace
}  // namespace kestrune
