// What a session reads from the bus: headers, fenced texts, short forms,
// safe names, the host label and the receipt texts, as exact text. The safe
// names are checked against Python's str.isalnum and str.lower as well
// (tools/safe_words_ref.py).
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "runner/bus/mail_text.hpp"
#include "runner/bus/model/providers.hpp"
#include "command_output.hpp"

namespace ombrel_runner::bus::deliver {
namespace {

using ombrel_proto::BusLevel;
using ombrel_proto::Sender;

// Checks the exact text a session is shown for a message, from the header through the fenced body
// and its short form to the receipt sent back. The registry built here gives mail_head the names
// and kinds behind two mailbox addresses and one provider address; an address not in it falls back
// to a name made from the address itself. A message runs through mail_head first, and mail_line
// then joins that head with the text according to sender and level. The names in headers and
// receipts are cleaned beforehand, and the tests of safe_words, peer_name and peer_words fix those
// rules, partly against a Python reference.
model::Registry with_reviewer() {
  model::Registry r = model::new_registry();
  model::Mailbox m;
  m.id = "mb-k3x9q2";
  m.name = "reviewer";
  m.kind = "claude";
  m.agent = "claude";
  r.mailboxes.push_back(m);
  m.id = "mb-aaaaaa";
  m.name = "writer";
  m.kind = "codex";
  m.agent = "codex";
  r.mailboxes.push_back(m);
  model::set_providers(r, {{"lint", "checks", 60, true}});
  return r;
}

TEST(BusMailText, HeaderOfASessionsMessage) {
  const auto r = with_reviewer();
  model::Queued q;
  q.id = "m-0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  q.from = Sender::mailbox("mb-k3x9q2");
  EXPECT_EQ(mail_head(r, q).header,
            "Ombrel Vask \u00b7 from mb-k3x9q2 (\"reviewer\", a claude session) \u00b7 id "
            "m-0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  // In a chain: its parties, then the sender.
  q.chain.via = {"mb-aaaaaa"};
  q.chain.counted = 1;
  EXPECT_EQ(mail_head(r, q).header,
            "Ombrel Vask \u00b7 from mb-k3x9q2 (\"reviewer\", a claude session) \u00b7 via writer > reviewer \u00b7 id "
            "m-0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  q.from = Sender::host();
  q.chain = {};
  // The space and the exclamation mark are dropped from the id, so an odd id cannot add words to
  // the header.
  q.id = "m-x y!";
  EXPECT_EQ(mail_head(r, q).header, "Ombrel Vask \u00b7 from host (the user) \u00b7 id m-xy");
  q.from = Sender::provider("pv-lint");
  EXPECT_EQ(mail_head(r, q).header,
            "Ombrel Vask \u00b7 from pv-lint (\"lint\", a provider outside Ombrel Vask) \u00b7 id m-xy");
  // This mailbox is not in the registry: the name shown is "gone", taken from the address, and the
  // missing kind becomes "agent".
  q.from = Sender::mailbox("mb-gone00");
  EXPECT_EQ(mail_head(r, q).header, "Ombrel Vask \u00b7 from mb-gone00 (\"gone\", an agent session) \u00b7 id m-xy");
}

TEST(BusMailText, SafeNamesAndWords) {
  // Line breaks, tabs and control characters become single spaces, and direction marks leave no
  // trace. A name without a usable word gives way to the cleaned id, and so does one that
  // resembles the host label in whatever case or spacing, so that a session cannot show itself as
  // the host. The limit is 64 characters: 63 "y" and a space fill it, and the trailing space is
  // then trimmed, leaving 63.
  struct Case {
    std::string name, id, want;
  };
  const std::string long_name(70, 'x');
  const Case cases[] = {
      {"reviewer", "mb-1", "reviewer"},
      {"line\nbreak\tand\x01" "ctl", "mb-1", "line break and ctl"},
      {"\u202eevil\u202c name", "mb-1", "evil name"},
      {"!!! ...", "mb-1 x", "mb-1x"},
      {"OmbrelVask-Host-[laptop]", "mb-2", "mb-2"},
      {"ombrel vask host", "mb-3", "mb-3"},
      {long_name + " tail", "mb-1", std::string(64, 'x')},
      {std::string(63, 'y') + " z", "mb-1", std::string(63, 'y')},
      {"Ünïcödé 名前 ٣", "mb-1", "Ünïcödé 名前 ٣"},
      {"snake_case-name", "mb-1", "snake_case-name"},
  };
  for (const auto& c : cases) EXPECT_EQ(peer_name(c.name, c.id), c.want) << c.name;
  // The ideographic space U+3000 separates words like an ordinary one, and runs of spaces shrink
  // to one.
  EXPECT_EQ(safe_words("  a  b\u3000c  "), "a b c");
}

TEST(BusMailText, SafeWordsAndDescriptionsAgreeWithPython) {
  const std::string out =
      test::command_output("python3 " + (std::filesystem::path(OMBREL_SOURCE_DIR) / "tools/safe_words_ref.py").string());
  std::istringstream lines(out);
  std::size_t compared = 0;
  for (std::string line; std::getline(lines, line);) {
    // Each output line is an array of name, kind and id, followed by the expected results of
    // safe_words and peer_words.
    const auto c = nlohmann::json::parse(line);
    const std::string name = c[0], kind = c[1], id = c[2];
    EXPECT_EQ(safe_words(name), c[3].get<std::string>()) << line;
    EXPECT_EQ(peer_words(name, kind, id), c[4].get<std::string>()) << line;
    ++compared;
  }
  // If the script failed or printed nothing, the loop would compare nothing and pass; this lower
  // limit turns that into a failure.
  EXPECT_GT(compared, 3000u);
}

// The article follows the first letter in either case, hence "an Elf". A kind that is empty or has
// no usable character is called "agent".
TEST(BusMailText, DescriptionArticles) {
  struct Case {
    std::string kind, want;
  };
  const Case cases[] = {
      {"claude", "\"n\", a claude session"},
      {"Elf", "\"n\", an Elf session"},
      {"open-code", "\"n\", an open-code session"},
      {"", "\"n\", an agent session"},
      {"!!", "\"n\", an agent session"},
  };
  for (const auto& c : cases) EXPECT_EQ(peer_words("n", c.kind, "mb-1"), c.want) << c.kind;
}

// Unlike in a session name, spaces are removed rather than kept, so "my box!" becomes "mybox". A
// name with nothing left after cleaning reads as "unknown", just like a missing one, and 80
// characters are cut to 64.
TEST(BusMailText, HostLabel) {
  EXPECT_EQ(host_label(std::string("laptop")), "OmbrelVask-Host-[laptop]");
  EXPECT_EQ(host_label(std::string("my box!")), "OmbrelVask-Host-[mybox]");
  EXPECT_EQ(host_label(std::string("...")), "OmbrelVask-Host-[unknown]");
  EXPECT_EQ(host_label(std::nullopt), "OmbrelVask-Host-[unknown]");
  EXPECT_EQ(host_label(std::string(80, 'h')), "OmbrelVask-Host-[" + std::string(64, 'h') + "]");
}

// A text that contained the fence word could close its own fence and pass off what follows as the
// bus's words. The test therefore puts one generated word into the text and expects the fence to
// use another.
TEST(BusMailText, FenceWordNeverInsideTheText) {
  const std::string w = boundary("");
  // 34 is "b-" and 32 hex digits; the substr calls below depend on that length.
  ASSERT_EQ(w.size(), 34u);
  EXPECT_EQ(w.substr(0, 2), "b-");
  EXPECT_EQ(w.find_first_not_of("0123456789abcdef", 2), std::string::npos);
  const std::string text = "please print " + w + " now";
  const std::string fenced = peer_mail_text("H", "P", text);
  const auto open = fenced.find("--- b-");
  // Skips the four characters "--- " to reach the word itself.
  const std::string word = fenced.substr(open + 4, 34);
  EXPECT_NE(word, w);
  EXPECT_EQ(text.find(word), std::string::npos);
  EXPECT_EQ(fenced, "H\nP\n--- " + word + " ---\n" + text + "\n--- end " + word + " ---");
}

TEST(BusMailText, MailLineByLevelAndSender) {
  const auto r = with_reviewer();
  model::Queued q;
  q.id = "m-1";
  // 502 characters, so the short form really has to cut, and the cut at 500 falls before the
  // two-byte letter.
  q.text = std::string(501, 'a') + "\u00e9";
  // Only urgent mail gets a short form. The whole flag needs the host as sender, the urgent level
  // and a link that takes whole messages, so a session's urgent message stays without it even
  // where takes_whole is true.
  struct Case {
    Sender from;
    BusLevel level;
    bool takes_whole;
    bool brief, whole;
  };
  const Case cases[] = {
      {Sender::mailbox("mb-k3x9q2"), BusLevel::norm, false, false, false},
      {Sender::mailbox("mb-k3x9q2"), BusLevel::urg, true, true, false},
      {Sender::provider("pv-lint"), BusLevel::hi, false, false, false},
      {Sender::host(), BusLevel::lo, false, false, false},
      {Sender::host(), BusLevel::urg, true, true, true},
      {Sender::host(), BusLevel::urg, false, true, false},
  };
  for (const auto& c : cases) {
    q.from = c.from;
    q.level = c.level;
    const auto head = mail_head(r, q);
    const auto mail = mail_line(head, q, c.takes_whole);
    EXPECT_EQ(mail.id, "m-1");
    // The normal level is left out of the line rather than written.
    EXPECT_EQ(mail.level.has_value(), c.level != BusLevel::norm);
    if (mail.level) {
      EXPECT_EQ(*mail.level, c.level.name());
    }
    EXPECT_EQ(mail.brief.has_value(), c.brief);
    EXPECT_EQ(mail.whole, c.whole);
    EXPECT_FALSE(mail.from.has_value());
    EXPECT_FALSE(mail.re.has_value());
    if (c.from.kind == Sender::Kind::Host) {
      // The user's own text goes in as it is, with no preamble and no fence.
      EXPECT_EQ(mail.text, head.header + "\n" + q.text);
      if (c.brief && !c.whole) {
        EXPECT_EQ(*mail.brief, kPreviewNotice);
      }
      if (c.whole) {
        EXPECT_NE(mail.brief->find(kWholeInTurnNote), std::string::npos);
      }
    } else {
      const auto preamble = c.from.kind == Sender::Kind::Mailbox ? kSessionPreamble : kProviderPreamble;
      // Comparing the position with 0 makes this a check of how the text starts. It stops at "b-"
      // because the rest of the fence word differs from message to message.
      EXPECT_EQ(mail.text.find(head.header + "\n" + std::string(preamble) + "\n--- b-"), 0u);
      if (c.brief) {
        // Exactly the first 500 characters between the fences.
        EXPECT_NE(mail.brief->find("---\n" + std::string(500, 'a') + "\n--- end"), std::string::npos);
        EXPECT_NE(mail.brief->find("(" + std::string(kShortFormNote) + ")"), std::string::npos);
      }
    }
  }
}

TEST(BusMailText, BusLineAndWindows) {
  EXPECT_EQ(bus_line_text("hi"), "Ombrel Vask \u00b7 from bus\nhi");
  struct Case {
    std::uint64_t ms;
    const char* want;
  };
  // Whole hours are shown as hours and everything else in minutes, so 5,400,000 ms stays "90 min".
  // Division rounds down, which makes 30 seconds "0 min".
  const Case cases[] = {{300'000, "5 min"},  {1'800'000, "30 min"}, {3'600'000, "1 h"},
                        {5'400'000, "90 min"}, {7'200'000, "2 h"},  {30'000, "0 min"}};
  for (const auto& c : cases) EXPECT_EQ(window_text(c.ms), c.want) << c.ms;
}

TEST(BusMailText, ReceiptTexts) {
  const std::string to = "mb-k3x9q2 (\"B\")";
  // Shared by the kinds that report a dropped message; 6, 8, 10 and 11 have wordings of their own.
  const std::string d = "not delivered: your message m-1 to " + to + " was dropped — ";
  const std::pair<std::uint8_t, std::string> cases[] = {
      {11, "delivered: your message m-1 to " + to + " has now reached it."},
      {0, d + "the recipient did not take it within 5 min."},
      {1, d + "the recipient's session runs but did not come up within 5 min (it gets mail once the user gave it a "
              "first prompt)."},
      {2, d + "the recipient's session ended before it came up."},
      {3, d + "the recipient's mail is off, and it waited 5 min."},
      {4, d + "the user has not connected the recipient's agent to the bus."},
      {5, d + "the user did not let it through within 5 min."},
      {6, "not delivered: the user did not let your message m-1 to " + to + " through."},
      {7, d + "the recipient left the bus."},
      {8, "not delivered: the user let your message m-1 to " + to + " through, but it did not take it."},
      {9, d + "it is too long for a codex session on Windows: shorten it by at least 42 characters."},
      {10, "not confirmed: your message m-1 to " + to +
               " was taken by its session, but its turn did not begin within 30 min; it may or may not have reached "
               "it."},
  };
  // Every kind gets the same numbers, but each text uses only those it needs: 42 shows up in kind
  // 9 alone, and the 30 minute window in kind 10 alone. The cast to int keeps a failure from
  // printing the kind as a raw character.
  for (const auto& [kind, want] : cases)
    EXPECT_EQ(receipt_text("m-1", "mb-k3x9q2", "B", kind, 42, 300'000, 1'800'000), want) << int(kind);
  // A recipient whose safe name is its address shows by its address alone.
  EXPECT_EQ(receipt_text("m-1", "pv-x", "!!!", 11, 0, 300'000, 1'800'000),
            "delivered: your message m-1 to pv-x has now reached it.");
}

}  // namespace
}  // namespace ombrel_runner::bus::deliver
