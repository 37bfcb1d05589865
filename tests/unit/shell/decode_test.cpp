/*
 * Tests arg<T>, which takes one key from a command's JSON arguments and decodes it into T, giving
 * either the value or an error string. Records decode through RecordFields specialisations that
 * supply a name and a tuple of field(json key, member pointer) entries. The message cases pin the
 * exact error texts, prefixed with the key and command. The value cases show that a record decodes
 * from an object by key, or from an array by position in field order.
 */
#include <gtest/gtest.h>

#include "shell/decode.h"

namespace {

struct Notice {
  std::string id, organization_id, title, topic_key;
  bool sound = false;
};
struct Point {
  int32_t x = 0;
  // The optional label may be missing from the input: {"x": -5} decodes with label left empty.
  // Only the missing `x` is reported as an error.
  std::optional<std::string> label;
};

}  // namespace

// The qualified name lets this specialisation sit outside the anonymous namespace that holds
// Notice. The tuple order matters: missing fields are reported in this order, and an array such as
// ["2", "o2", "t2", "p2", false] fills id, organization_id, title, topic_key and sound in turn.
template <>
struct tavren::shell::RecordFields<Notice> {
  static constexpr std::string_view name = "Notice";
  static constexpr auto fields =
      std::make_tuple(field("id", &Notice::id), field("organizationId", &Notice::organization_id),
                      field("title", &Notice::title), field("topicKey", &Notice::topic_key),
                      field("sound", &Notice::sound));
};
template <>
struct tavren::shell::RecordFields<Point> {
  static constexpr std::string_view name = "Point";
  static constexpr auto fields =
      std::make_tuple(field("x", &Point::x), field("label", &Point::label));
};

namespace {

using tavren::shell::arg;
using tavren::shell::Json;

// The prefix every error shares, naming key k and command cmd as error_of passes them.
const std::string P = "invalid args `k` for command `cmd`: ";

// Returns "ok" when decoding succeeds, so a case that should fail but decodes shows up as a
// mismatch against the expected message.
template <class T>
std::string error_of(const char* args) {
  auto r = arg<T>("cmd", Json::parse(args), "k");
  return r ? "ok" : r.error();
}

// Rules these rows pin down. A null or array argument counts as a missing key. Integers and
// floating point numbers are told apart, so 2.0 prints as `2.0`. A value of the right kind but out
// of range, such as 300 for u8, is "invalid value", while a wrong kind is "invalid type". A wrong
// vector element reports only its own type, with no index.
TEST(Decode, MessagesTable) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {error_of<bool>("{}"), P + "command cmd missing required key k"},
      {error_of<bool>("null"), P + "command cmd missing required key k"},  // no argument object
      {error_of<bool>("[true]"), P + "command cmd missing required key k"},
      {error_of<bool>(R"({"k": "x"})"), P + "invalid type: string \"x\", expected a boolean"},
      {error_of<bool>(R"({"k": "a\"b\n"})"),
       P + "invalid type: string \"a\\\"b\\n\", expected a boolean"},
      {error_of<bool>(R"({"k": 1})"), P + "invalid type: integer `1`, expected a boolean"},
      {error_of<bool>(R"({"k": -3})"), P + "invalid type: integer `-3`, expected a boolean"},
      {error_of<bool>(R"({"k": 1.5})"),
       P + "invalid type: floating point `1.5`, expected a boolean"},
      {error_of<bool>(R"({"k": 2.0})"),
       P + "invalid type: floating point `2.0`, expected a boolean"},
      {error_of<bool>(R"({"k": null})"), P + "invalid type: null, expected a boolean"},
      {error_of<bool>(R"({"k": {}})"), P + "invalid type: map, expected a boolean"},
      {error_of<bool>(R"({"k": []})"), P + "invalid type: sequence, expected a boolean"},
      {error_of<std::string>(R"({"k": true})"),
       P + "invalid type: boolean `true`, expected a string"},
      {error_of<uint8_t>(R"({"k": 300})"), P + "invalid value: integer `300`, expected u8"},
      {error_of<uint64_t>(R"({"k": -1})"), P + "invalid value: integer `-1`, expected u64"},
      {error_of<int64_t>(R"({"k": 1.5})"), P + "invalid type: floating point `1.5`, expected i64"},
      {error_of<std::vector<bool>>(R"({"k": [true, 0]})"),
       P + "invalid type: integer `0`, expected a boolean"},
      // Records: the first wrong type wins over a missing field; missing fields in field order.
      {error_of<Notice>(R"({"k": "x"})"), P + "invalid type: string \"x\", expected struct Notice"},
      {error_of<Notice>(R"({"k": {}})"), P + "missing field `id`"},
      {error_of<Notice>(
           R"({"k": {"id": "1", "organizationId": "o", "title": "t", "sound": true}})"),
       P + "missing field `topicKey`"},
      {error_of<Notice>(R"({"k": {"id": "1", "sound": "yes"}})"),
       P + "invalid type: string \"yes\", expected a boolean"},
      {error_of<Notice>(R"({"k": ["1", "o", "t"]})"),
       P + "invalid length 3, expected struct Notice with 5 elements"},
      {error_of<Notice>(R"({"k": ["1", "o", "t", "p", 0]})"),
       P + "invalid type: integer `0`, expected a boolean"},
      {error_of<Point>(R"({"k": {"label": "a"}})"), P + "missing field `x`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Decode, Values) {
  // The "extra" and "unused" keys are there to show that keys nobody asks for are ignored rather
  // than refused.
  auto args = Json::parse(R"({"b": false, "s": "x", "n": 42, "j": [1, {"a": null}], "extra": 1,
      "notice": {"id": "1", "organizationId": "o", "title": "t", "topicKey": "p", "sound": true,
                 "unused": 0},
      "array": ["2", "o2", "t2", "p2", false], "p": {"x": -5}})");
  EXPECT_EQ(arg<bool>("c", args, "b").value(), false);
  EXPECT_EQ(arg<std::string>("c", args, "s").value(), "x");
  EXPECT_EQ(arg<uint16_t>("c", args, "n").value(), 42);
  // The same integer 42 decodes both as uint16_t and as double.
  EXPECT_EQ(arg<double>("c", args, "n").value(), 42.0);
  EXPECT_EQ(arg<Json>("c", args, "j").value(), args["j"]);
  // For an optional type an absent key yields nullopt instead of the missing-key error the plain
  // types give.
  EXPECT_EQ(arg<std::optional<bool>>("c", args, "absent").value(), std::nullopt);
  auto n = arg<Notice>("c", args, "notice").value();
  EXPECT_EQ(n.id + n.organization_id + n.title + n.topic_key, "1otp");
  EXPECT_TRUE(n.sound);
  // The array form fills fields by position, ending with sound taken from false.
  auto a = arg<Notice>("c", args, "array").value();
  EXPECT_EQ(a.id + a.organization_id + a.title + a.topic_key, "2o2t2p2");
  EXPECT_FALSE(a.sound);
  auto p = arg<Point>("c", args, "p").value();
  EXPECT_EQ(p.x, -5);
  EXPECT_EQ(p.label, std::nullopt);
}

}  // namespace
