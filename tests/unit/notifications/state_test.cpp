// The notification state, the scope rule, the checks of the commands and the decoding of a notice.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "notifications/notifications.h"

namespace tavren::notifications {
namespace {

// Organization named by the scopes these tests configure, so its notices are admitted.
const std::string kOrg = "6f1c2a4e-9b3d-4c5e-8f70-1a2b3c4d5e6f";
// A second well-formed identifier that no configured scope ends in.
const std::string kOtherOrg = "00000000-0000-0000-0000-000000000001";

// Builds a notice that passes every check for a UUID organization: a UUID id, and a title and
// topic key well inside their byte limits.
Notice notice_for(std::string org) {
  return Notice{.id = "123e4567-e89b-12d3-a456-426614174000",
                .organizationId = std::move(org),
                .title = "New reply",
                .topicKey = "thread:42",
                .sound = true};
}

// Repeats one byte n times, for inputs right at and just past the byte limits.
std::string bytes(size_t n, char c = 'a') { return std::string(n, c); }

// Repeats a two-byte character; the limits count bytes, not characters.
std::string two_byte_chars(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "\xc3\xa9";  // é
  return s;
}

struct State : ::testing::Test {
  // Each test starts from a fresh state whose unusable text is kStateUnavailable.
  Guarded<NativeState> state{std::string(kStateUnavailable)};

  // Throws from inside with(), which marks the holder unusable. with() passes the exception on, as
  // EXPECT_THROW checks.
  void break_state() {
    EXPECT_THROW(state.with([](NativeState&) { throw std::runtime_error("holder failed"); }),
                 std::runtime_error);
  }
};

// After a callback throws, every later with() returns the holder's text without running its
// callback, even though the value was left at 99, and unusable() reports the holder as broken.
TEST(Guarded, HolderThatThrowsMarksItForGood) {
  Guarded<int> guarded{"gone", 1};
  // with() wraps the callback's result, so value() yields 2.
  EXPECT_EQ(guarded.with([](int& v) { return v + 1; }).value(), 2);
  EXPECT_THROW(guarded.with([](int& v) {
    v = 99;
    throw std::logic_error("x");
  }),
               std::logic_error);
  bool touched = false;
  for (int i = 0; i < 2; ++i) {
    auto again = guarded.with([&](int& v) {
      touched = true;
      return v;
    });
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "gone");
  }
  EXPECT_FALSE(touched);
  EXPECT_TRUE(guarded.unusable());
}

// A fresh state has no scope, so no organization is admitted, not even the empty identifier.
TEST_F(State, FreshStateAdmitsNothing) {
  for (const std::string& org : {kOrg, kOtherOrg, std::string()})
    EXPECT_FALSE(admits(state, org).value()) << org;
}

// Admission compares the organization byte-exactly with everything after the scope's last colon,
// and a scope without a colon admits nothing. The cases vary the prefix, letter case, whitespace,
// colon position and trailing segments.
TEST_F(State, ScopeRule) {
  struct Case {
    std::string scope, org;
    bool admitted;
    const char* why;
  };
  const std::string upper = "6F1C2A4E-9B3D-4C5E-8F70-1A2B3C4D5E6F";
  const Case cases[] = {
      {":" + kOrg, kOrg, true, "a colon and the identifier"},
      {"org:" + kOrg, kOrg, true, "a word, a colon and the identifier"},
      {"tenant:org:" + kOrg, kOrg, true, "two words and the identifier"},
      {"a::" + kOrg, kOrg, true, "what precedes the last colon is opaque"},
      {kOrg, kOrg, false, "the bare identifier, without a colon"},
      {"org:" + kOrg, upper, false, "byte-exact: case matters"},
      {"org:" + upper, kOrg, false, "byte-exact the other way"},
      {"org:" + kOrg, kOtherOrg, false, "another organization"},
      {"org:" + kOrg + " ", kOrg, false, "nothing is trimmed"},
      {"org: " + kOrg, kOrg, false, "the colon must come right before"},
      {"org:" + kOrg + ":x", kOrg, false, "the identifier must end the scope"},
      {"org:x" + kOrg, kOrg, false, "a longer last segment is another organization"},
      {"org:", "", true, "an empty identifier matches a scope ending in a colon"},
  };
  for (const Case& c : cases) {
    // Each case replaces the previous case's scope, so the cases do not depend on one another.
    ASSERT_TRUE(set_scope(state, c.scope).has_value());
    EXPECT_EQ(admits(state, c.org).value(), c.admitted) << c.why << ": " << c.scope;
  }
}

// An empty scope both clears `enabled` and leaves `scope` empty, so even the empty identifier that
// "org:" admitted is refused.
TEST_F(State, EmptyScopeDisables) {
  ASSERT_TRUE(set_scope(state, "org:" + kOrg));
  ASSERT_TRUE(admits(state, kOrg).value());
  ASSERT_TRUE(set_scope(state, ""));
  EXPECT_FALSE(admits(state, kOrg).value());
  EXPECT_FALSE(admits(state, "").value());
  state.with([](NativeState& s) {
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.scope, "");
  });
}

// Repeated calls stay empty, and neither configuring nor showing leaves anything to collect.
TEST_F(State, TakePendingIsAlwaysEmpty) {
  EXPECT_TRUE(take_pending(state).value().empty());
  EXPECT_TRUE(take_pending(state).value().empty());
  // Neither a scope nor a shown notice leaves anything for the page to collect.
  ASSERT_TRUE(set_scope(state, "org:" + kOrg));
  ASSERT_TRUE(show_notice(state, notice_for(kOrg), [](Notice) -> Result<void> { return {}; }));
  EXPECT_TRUE(take_pending(state).value().empty());
}

// Once the holder is broken, every state operation answers kStateUnavailable. Checks that need no
// state still run first and give their own errors, and display is never called.
TEST_F(State, UnusableStateAnswersItsTextAndKeepsTheData) {
  ASSERT_TRUE(set_scope(state, "org:" + kOrg));
  break_state();
  int displayed = 0;
  auto display_fn = [&](Notice) -> Result<void> {
    ++displayed;
    return {};
  };
  EXPECT_EQ(set_scope(state, "").error(), kStateUnavailable);
  EXPECT_EQ(admits(state, kOrg).error(), kStateUnavailable);
  EXPECT_EQ(take_pending(state).error(), kStateUnavailable);
  EXPECT_EQ(configure_scope(state, "org:x").error(), kStateUnavailable);
  EXPECT_EQ(show_notice(state, notice_for(kOrg), display_fn).error(), kStateUnavailable);
  // The checks of the notice come before the state.
  Notice bad = notice_for(kOrg);
  bad.id = "nope";
  EXPECT_EQ(show_notice(state, bad, display_fn).error(), kInvalidNotification);
  // A 101-byte scope fails its length check before the state is touched.
  EXPECT_EQ(configure_scope(state, bytes(101)).error(), kInvalidScope);
  EXPECT_EQ(displayed, 0);
}

// Accepted: exactly 36 bytes in groups of 8, 4, 4, 4 and 12 hex digits joined by dashes, in either
// case. Version and variant bits are not checked.
TEST(Checks, UuidTextForm) {
  struct Case {
    std::string text;
    bool ok;
    const char* why;
  };
  const Case cases[] = {
      {"123e4567-e89b-12d3-a456-426614174000", true, "lower-case"},
      {"123E4567-E89B-12D3-A456-426614174000", true, "upper-case hex is accepted"},
      {"00000000-0000-0000-0000-000000000000", true, "nil: version and variant unchecked"},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", true, "max"},
      {"123e4567e89b12d3a456426614174000", false, "32 digits without dashes"},
      {"{123e4567-e89b-12d3-a456-426614174000}", false, "braces"},
      {"123e456-7e89b-12d3-a456-426614174000", false, "a dash out of place"},
      {"123e4567-e89b-12d3-a456-42661417400g", false, "a letter beyond f"},
      {"123e4567-e89b-12d3-a456-4266141740000", false, "37 bytes"},
      {"123e4567-e89b-12d3-a456-42661417400", false, "35 bytes"},
      {"123e4567-e89b-12d3-a456-42661417400-", false, "a dash where a digit belongs"},
      {"123e4567 e89b 12d3 a456 426614174000", false, "spaces for dashes"},
      {"", false, "empty"},
      {std::string("123e4567-e89b-12d3-a456-42661417400\0", 36), false, "NUL"},
  };
  for (const Case& c : cases) EXPECT_EQ(is_uuid_text(c.text), c.ok) << c.why;
}

// Titles may hold up to 200 bytes and topic keys up to 128, counted in bytes, so each two-byte
// character uses two of them.
TEST(Checks, NoticeLimitsCountBytes) {
  struct Case {
    std::string title, topic;
    bool ok;
    const char* why;
  };
  const Case cases[] = {
      {bytes(200), "t", true, "title of 200 bytes"},
      {bytes(201), "t", false, "title of 201 bytes"},
      {two_byte_chars(100), "t", true, "100 two-byte characters are 200 bytes"},
      {two_byte_chars(100) + "a", "t", false, "101 characters, 201 bytes"},
      {"x", bytes(128), true, "topic key of 128 bytes"},
      {"x", bytes(129), false, "topic key of 129 bytes"},
      {"x", two_byte_chars(64) + "a", false, "65 characters, 129 bytes"},
      {"", "", true, "empty title and topic key"},
  };
  for (const Case& c : cases) {
    Notice n = notice_for(kOrg);
    n.title = c.title;
    n.topicKey = c.topic;
    EXPECT_EQ(is_valid_notice(n), c.ok) << c.why;
  }
  // Both the id and the organization must be UUID text, and "org" is not.
  Notice bad_id = notice_for(kOrg);
  bad_id.id = "x";
  EXPECT_FALSE(is_valid_notice(bad_id));
  EXPECT_FALSE(is_valid_notice(notice_for("org")));
}

// Scopes may hold up to 100 bytes with no NUL. An empty scope is valid and disables notifications.
TEST(Checks, ScopeLimits) {
  struct Case {
    std::string scope;
    bool ok;
    const char* why;
  };
  const Case cases[] = {
      {"", true, "empty disables"},
      {bytes(100), true, "100 bytes"},
      {bytes(101), false, "101 bytes"},
      {two_byte_chars(50), true, "50 two-byte characters"},
      {two_byte_chars(50) + "a", false, "101 bytes in 51 characters"},
      {std::string("org:\0x", 6), false, "a NUL inside"},
      {std::string("\0", 1), false, "only a NUL"},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_scope(c.scope), c.ok) << c.why;
}

// Only admitted notices reach display_fn. The count at the end confirms that exactly the two
// admitted shows were displayed.
TEST_F(State, ShowFollowsTheScope) {
  std::vector<Notice> shown;
  auto display_fn = [&](Notice n) -> Result<void> {
    shown.push_back(std::move(n));
    return {};
  };
  EXPECT_EQ(show_notice(state, notice_for(kOrg), display_fn).error(), kDisabledForScope);

  ASSERT_TRUE(configure_scope(state, "org:" + kOrg));
  EXPECT_TRUE(show_notice(state, notice_for(kOrg), display_fn).has_value());
  EXPECT_EQ(show_notice(state, notice_for(kOtherOrg), display_fn).error(), kDisabledForScope);

  // A refused scope leaves the previous one in force.
  EXPECT_EQ(configure_scope(state, "org:" + bytes(97)).error(), kInvalidScope);
  // Three bytes with a NUL, then kOrg: refused for the NUL even though it ends in the admitted
  // identifier.
  EXPECT_EQ(configure_scope(state, std::string("o\0:", 3) + kOrg).error(), kInvalidScope);
  EXPECT_TRUE(show_notice(state, notice_for(kOrg), display_fn).has_value());

  ASSERT_TRUE(configure_scope(state, ""));
  EXPECT_EQ(show_notice(state, notice_for(kOrg), display_fn).error(), kDisabledForScope);

  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "New reply");
  EXPECT_EQ(shown[0].organizationId, kOrg);
}

// Notice checks run before the scope check: the long title is refused although kOrg is admitted,
// and the braced organization is not UUID text.
TEST_F(State, ShowChecksBeforeTheScopeAndReportsDisplayFailure) {
  ASSERT_TRUE(configure_scope(state, ":" + kOrg));
  int displayed = 0;
  auto counting = [&](Notice) -> Result<void> {
    ++displayed;
    return {};
  };
  Notice long_title = notice_for(kOrg);
  long_title.title = bytes(201);
  EXPECT_EQ(show_notice(state, long_title, counting).error(), kInvalidNotification);
  Notice bad_org = notice_for(kOtherOrg);
  bad_org.organizationId = "{" + kOrg + "}";
  EXPECT_EQ(show_notice(state, bad_org, counting).error(), kInvalidNotification);
  EXPECT_EQ(displayed, 0);

  // The display's own error text is not passed on. Show answers kCouldNotDisplay for any display
  // failure.
  auto refusing = [](Notice) -> Result<void> { return std::unexpected("queue full"); };
  EXPECT_EQ(show_notice(state, notice_for(kOrg), refusing).error(), kCouldNotDisplay);
}

TEST_F(State, ShowDoesNotHoldTheLockWhileDisplaying) {
  ASSERT_TRUE(configure_scope(state, ":" + kOrg));
  // A display that reads the state would deadlock if show still held the lock.
  auto reentrant = [&](Notice n) -> Result<void> {
    EXPECT_TRUE(admits(state, n.organizationId).value());
    return {};
  };
  // Passes only if admits() can take the lock inside the display callback.
  EXPECT_TRUE(show_notice(state, notice_for(kOrg), reentrant).has_value());
}

// For either sound flag the notice is the same: a nil id, an empty organization, a fixed title and
// the topic key "test".
TEST(TestNotice, IsFixedAndCarriesTheSoundOnly) {
  for (bool sound : {true, false}) {
    Notice n = test_notice(sound);
    EXPECT_EQ(n.id, "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(n.organizationId, "");
    EXPECT_EQ(n.title, "Your Tavren notifications are working");
    EXPECT_EQ(n.topicKey, "test");
    EXPECT_EQ(n.sound, sound);
  }
}

// A notice decodes from an object by key name, ignoring extra keys, or from an array of five
// values in field order. Each error carries the prefix and names either the first missing field in
// field order or the type mismatch.
TEST(NoticeArgument, DecodesFromObjectOrArray) {
  const std::string prefix = "invalid args `notice` for command `notification_show`: ";
  struct Case {
    Json args;
    std::string error;  // empty: decodes
    const char* why;
  };
  // All five fields set to the values the decoded notice is compared against below.
  Json full = {
      {"id", "a"}, {"organizationId", "b"}, {"title", "c"}, {"topicKey", "d"}, {"sound", true}};
  Json extra = full;
  extra["urgent"] = 1;
  Json no_sound = full;
  no_sound.erase("sound");
  Json no_id_no_title = full;
  no_id_no_title.erase("id");
  // Both id and title are missing, and only id, the first in field order, is reported.
  no_id_no_title.erase("title");
  Json sound_text = full;
  sound_text["sound"] = "yes";
  Json null_title = full;
  null_title["title"] = nullptr;
  const Case cases[] = {
      {{{"notice", full}}, "", "object"},
      {{{"notice", extra}}, "", "extra keys are ignored"},
      {{{"notice", Json::array({"a", "b", "c", "d", true})}}, "", "array of five"},
      {{{"notice", no_sound}}, prefix + "missing field `sound`", "without sound"},
      {{{"notice", no_id_no_title}}, prefix + "missing field `id`", "first missing key"},
      {{{"notice", sound_text}},
       prefix + "invalid type: string \"yes\", expected a boolean",
       "sound as a string"},
      {{{"notice", null_title}}, prefix + "invalid type: null, expected a string", "null title"},
      {Json::object(), prefix + "command notification_show missing required key notice",
       "no notice"},
  };
  for (const Case& c : cases) {
    auto decoded = shell::arg<Notice>("notification_show", c.args, "notice");
    if (c.error.empty()) {
      ASSERT_TRUE(decoded.has_value()) << c.why << ": " << decoded.error();
      EXPECT_EQ(decoded->id, "a");
      EXPECT_EQ(decoded->organizationId, "b");
      EXPECT_EQ(decoded->title, "c");
      EXPECT_EQ(decoded->topicKey, "d");
      EXPECT_TRUE(decoded->sound);
    } else {
      ASSERT_FALSE(decoded.has_value()) << c.why;
      EXPECT_EQ(decoded.error(), c.error) << c.why;
    }
  }
  // A four-element array fails on its length. Only the start of the message is fixed, so the rest
  // is not compared.
  auto short_array = shell::arg<Notice>("notification_show",
                                        {{"notice", Json::array({"a", "b", "c", "d"})}}, "notice");
  ASSERT_FALSE(short_array.has_value());
  EXPECT_TRUE(short_array.error().starts_with(prefix + "invalid length 4")) << short_array.error();
}

}  // namespace
}  // namespace tavren::notifications
