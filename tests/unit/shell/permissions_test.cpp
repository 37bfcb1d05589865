// Who may be asked for a capability, how kept answers decide, and the remembered answers' file.
#include <gtest/gtest.h>

#include "shell/internal.h"

namespace tavren::shell {
namespace {

// Returns the origin of a parsed URL text. The result of parse is dereferenced directly, so every
// hosted text in the cases is a full URL.
url::Origin origin_of(const char* text) { return url::Url::parse(text)->origin(); }

// Builds an asker that passes the structural checks: announced, in the main frame, without a
// gesture, with error_page left at its default. Cases built from it then differ only in origin and
// page URL.
Asker top(std::string origin, std::string page_url) {
  return {.announced = true,
          .main_frame = true,
          .gesture = false,
          .origin = std::move(origin),
          .page_url = std::move(page_url)};
}

// Taken together, the cases expect asking only when the note was announced and comes from the main
// frame, not the error page. The asker's origin and its page URL's origin must both equal the
// hosted origin, port included. The hosted origin must be https or loopback, and a clipboard
// request also needs a user gesture.
TEST(Permissions, OnlyTheHostedTopLevelDocumentInASecureContextIsAsked) {
  struct Case {
    const char* hosted;
    Asker asker;
    bool clipboard;
    bool asked;
    const char* why;
  };
  // Takes the Asker by value, applies one change and returns the copy, so `hosted` stays unchanged
  // for the following rows.
  auto with = [](Asker a, auto change) {
    change(a);
    return a;
  };
  const Asker hosted = top("https://app.example", "https://app.example/chat?x#y");
  const Case cases[] = {
      {"https://app.example", hosted, false, true, "the hosted page itself"},
      {"https://app.example", with(hosted, [](Asker& a) { a.announced = false; }), false, false,
       "no note: the request did not come through a top-level document's guard"},
      {"https://app.example", with(hosted, [](Asker& a) { a.main_frame = false; }), false, false,
       "a sub-frame, even of the hosted origin"},
      {"https://app.example", with(hosted, [](Asker& a) { a.error_page = true; }), false, false,
       "the error page"},
      {"https://app.example", top("https://other.example", "https://other.example/"), false, false,
       "another origin's top-level page"},
      {"https://app.example", top("null", "https://app.example/"), false, false,
       "the hosted page sandboxed by its response has an opaque origin"},
      {"https://app.example", top("https://app.example", "https://other.example/"), false, false,
       "the note is from a document the window no longer shows"},
      {"https://app.example", top("https://app.example:8443", "https://app.example:8443/"), false,
       false, "another port is another origin"},
      {"http://127.0.0.1:47310", top("http://127.0.0.1:47310", "http://127.0.0.1:47310/"), false,
       true, "loopback for development"},
      {"http://localhost:3000", top("http://localhost:3000", "http://localhost:3000/"), false, true,
       "localhost is loopback"},
      {"http://[::1]:3000", top("http://[::1]:3000", "http://[::1]:3000/"), false, true, ""},
      {"http://app.example", top("http://app.example", "http://app.example/"), false, false,
       "plain http elsewhere is no secure context"},
      {"https://app.example", hosted, true, false, "the clipboard only after a user gesture"},
      {"https://app.example", with(hosted, [](Asker& a) { a.gesture = true; }), true, true, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(may_ask(origin_of(c.hosted), c.asker, c.clipboard), c.asked) << c.why;
}

// The cases expect Allow only when every requested capability is kept as allowed. Deny comes as
// soon as any is kept as denied, even beside an unknown one. Anything else is Ask, and an empty
// request is Deny.
TEST(Permissions, KeptAnswersDecideOrAsk) {
  using C = Capability;
  // Microphone is kept allowed, Screen kept denied, and Camera has no kept answer, so the lookup
  // returns nullopt for it.
  const std::map<C, bool> kept = {{C::Microphone, true}, {C::Screen, false}};
  auto lookup = [&](C c) -> std::optional<bool> {
    auto it = kept.find(c);
    return it == kept.end() ? std::nullopt : std::optional(it->second);
  };
  struct Case {
    std::vector<C> asked;
    Verdict verdict;
  };
  const Case cases[] = {
      {{C::Microphone}, Verdict::Allow},
      {{C::Camera}, Verdict::Ask},
      {{C::Microphone, C::Camera}, Verdict::Ask},  // the camera is not allowed yet
      {{C::Camera, C::Screen}, Verdict::Deny},     // a kept denial is not asked again
      {{}, Verdict::Deny},
  };
  for (const Case& c : cases) EXPECT_EQ(kept_verdict(c.asked, lookup), c.verdict);
}

// Writing and then parsing must give back the same map. Parsing drops malformed lines one by one
// instead of failing the whole file.
TEST(Permissions, RememberedAnswersRoundTripAndSkipWhatTheShellNeverWrites) {
  // Answers are keyed by a serialised origin string and a capability, with true for allow and
  // false for deny.
  KeptAnswers answers = {{{"https://app.example", Capability::Microphone}, true},
                         {{"http://127.0.0.1:47310", Capability::Clipboard}, false}};
  EXPECT_EQ(parse_kept_answers(write_kept_answers(answers)), answers);
  // Each line reads decision, capability, origin. Of these eight lines only the second and the
  // last are well formed with a serialised, non-opaque origin, so only they survive.
  const char* text =
      "# comment\n"
      "allow camera https://app.example\n"
      "allow camera\n"                           // no origin
      "maybe microphone https://app.example\n"   // no such decision
      "allow speakers https://app.example\n"     // no such capability
      "allow screen null\n"                      // an opaque origin is nobody
      "allow screen https://app.example/path\n"  // not a serialised origin
      "deny screen https://app.example";         // the last line needs no line break
  // Camera comes out true from "allow"; Screen comes out false from the final "deny", because the
  // "null" and path-bearing screen lines added nothing.
  KeptAnswers expected = {{{"https://app.example", Capability::Camera}, true},
                          {{"https://app.example", Capability::Screen}, false}};
  EXPECT_EQ(parse_kept_answers(text), expected);
}

// The question names the application, then the origin in parentheses. Two capabilities are joined
// with "and". Screen reads as "share your screen" and clipboard as "read your clipboard", where
// the others read as "use your …".
TEST(Permissions, TheQuestionNamesWhoAsksForWhat) {
  using C = Capability;
  const std::pair<std::vector<C>, const char*> cases[] = {
      {{C::Microphone}, "Tavren (https://app.example) asks to use your microphone."},
      {{C::Microphone, C::Camera},
       "Tavren (https://app.example) asks to use your microphone and camera."},
      {{C::Camera, C::Screen},
       "Tavren (https://app.example) asks to use your camera and share your screen."},
      {{C::Clipboard}, "Tavren (https://app.example) asks to read your clipboard."},
  };
  for (const auto& [asked, text] : cases)
    EXPECT_EQ(question_text("Tavren", "https://app.example", asked), text);
}

}  // namespace
}  // namespace tavren::shell
