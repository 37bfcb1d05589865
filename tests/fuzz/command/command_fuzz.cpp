// What the web process sends the UI process, on any bytes: the serialised message parameters of
// any type (a compromised web process chooses both), read as the UI process reads them, then a
// command call taken through the checks the channel makes (name length, the access rules of the
// shipped configuration, the arguments' size and JSON) and each admitted command's arguments
// decoded with the types that command decodes them as.
//
// What must hold: nothing crashes; a message that reads as a call makes a message that reads back
// the same; a decoded argument is the value the page sent, and a refused one says which argument of
// which command it was.
//
// Input: one selector byte (which message type), then for the selector "any type" a type string
// ending in NUL, then the serialised parameters. Selector 7 builds a call from text instead:
// "<command>\n<page URL>\n<arguments JSON>".
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include "../read_file.h"
#include "config/config.h"
#include "notifications/notifications.h"
#include "shell/decode.h"
#include "shell/internal.h"
#include "shell/protocol.h"

namespace {

namespace protocol = tavren::shell::protocol;
using tavren::shell::arg;
using tavren::shell::Json;

const tavren::config::ShellConfig& shipped() {
  static const tavren::config::ShellConfig config = [] {
    auto parsed = tavren::config::parse(read_file(TAVREN_SOURCE_DIR "/config/tavren.json"),
                                        read_file(TAVREN_SOURCE_DIR "/config/access.json"));
    if (!parsed) fail("the shipped configuration does not parse", parsed.error().message);
    return *parsed;
  }();
  return config;
}

// A decoded argument: the page's value, or a refusal naming the argument and the command.
template <class T>
void decoded(std::string_view command, const Json& args, std::string_view key) {
  auto value = arg<T>(command, args, key);
  if (!value) {
    const std::string prefix =
        "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
    if (!value.error().starts_with(prefix))
      fail("a refusal that does not name its argument", value.error());
    return;
  }
  if (!args.is_object() || !args.contains(key)) fail("decoded an argument that was not sent", key);
  const Json& sent = args.at(std::string(key));
  if constexpr (std::is_same_v<T, tavren::notifications::Notice>) {
    const auto& n = *value;
    const Json fields = Json::array({n.id, n.organizationId, n.title, n.topicKey, n.sound});
    if (sent.is_array()) {
      if (sent != fields) fail("a notice decoded otherwise than sent", sent.dump());
    } else {
      const char* names[] = {"id", "organizationId", "title", "topicKey", "sound"};
      for (size_t i = 0; i < 5; ++i)
        if (sent.at(names[i]) != fields[i]) fail("a notice field decoded otherwise", sent.dump());
    }
  } else {
    if (Json(*value) != sent) fail("an argument decoded otherwise than sent", sent.dump());
  }
}

// Each admitted command's arguments, decoded as the command does.
const std::map<std::string, std::function<void(const std::string&, const Json&)>, std::less<>>&
decoders() {
  static const std::map<std::string, std::function<void(const std::string&, const Json&)>,
                        std::less<>>
      table = {
          {"event_listen",
           [](const std::string& c, const Json& a) {
             decoded<std::string>(c, a, "event");
             decoded<std::string>(c, a, "target");
             decoded<uint64_t>(c, a, "handler");
           }},
          {"event_unlisten",
           [](const std::string& c, const Json& a) {
             decoded<std::string>(c, a, "event");
             decoded<uint64_t>(c, a, "eventId");
           }},
          {"window_toggle_maximize", [](const std::string&, const Json&) {}},
          {"window_start_dragging", [](const std::string&, const Json&) {}},
          {"notification_show",
           [](const std::string& c, const Json& a) {
             decoded<tavren::notifications::Notice>(c, a, "notice");
           }},
          {"notification_test",
           [](const std::string& c, const Json& a) { decoded<bool>(c, a, "sound"); }},
          {"notification_pending", [](const std::string&, const Json&) {}},
          {"notification_configure",
           [](const std::string& c, const Json& a) {
             decoded<std::string>(c, a, "scope");
             decoded<bool>(c, a, "push");
           }},
          {"notification_permission",
           [](const std::string& c, const Json& a) { decoded<bool>(c, a, "request"); }},
          {"desktop_update_check", [](const std::string&, const Json&) {}},
          {"desktop_update_install",
           [](const std::string& c, const Json& a) { decoded<std::string>(c, a, "version"); }},
      };
  return table;
}

// The channel's checks, then the command's decoding.
void call(std::string_view command, std::string_view page_url, std::string_view args) {
  if (command.size() > protocol::kMaxCommandName) return;
  if (!shipped().access.admits(command, "main", page_url)) return;
  auto decoder = decoders().find(command);
  if (decoder == decoders().end()) fail("an admitted command nobody decodes", command);
  auto parsed =
      tavren::shell::parse_args(args.size() > protocol::kMaxArguments ? std::string_view() : args);
  if (!parsed) return;
  decoder->second(std::string(command), *parsed);
}

void check_invoke(GVariant* params) {
  auto m = protocol::read_invoke(params);
  if (!m) return;
  for (const char* s : {m->command, m->args, m->url, m->origin})
    if (!s || !g_utf8_validate(s, -1, nullptr))
      fail("a message string that is no text", s ? s : "");
  GVariant* again = g_variant_ref_sink(protocol::make(*m));
  auto back = protocol::read_invoke(again);
  if (!back || std::strcmp(back->command, m->command) || std::strcmp(back->args, m->args) ||
      std::strcmp(back->url, m->url) || std::strcmp(back->origin, m->origin) ||
      back->main_frame != m->main_frame)
    fail("an invoke message does not read back", m->command);
  g_variant_unref(again);
  call(m->command, m->url, m->args);
}

void check_others(GVariant* params) {
  if (auto note = protocol::read_frame_note(params)) {
    if (!note->url || !g_utf8_validate(note->url, -1, nullptr)) fail("a frame note URL", "");
  }
  if (auto reply = protocol::read_reply(params))
    if (!reply->json) fail("a reply without text", "");
  if (auto question = protocol::read_frame_load_question(params))
    if (!*question) fail("a frame-load question without a URL", "");
  (void)protocol::read_frame_load_answer(params);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kTypes[] = {"(ssssb)", "(ybbs)", "(bs)", "s", "b", "v", "(ssss)"};
  const uint8_t selector = data[0] % 9;
  ++data;
  --size;
  if (selector == 7) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const size_t first = text.find('\n');
    if (first == std::string_view::npos) return 0;
    const size_t second = text.find('\n', first + 1);
    if (second == std::string_view::npos) return 0;
    call(text.substr(0, first), text.substr(first + 1, second - first - 1),
         text.substr(second + 1));
    return 0;
  }
  std::string type_string;
  if (selector == 8) {
    const void* nul = std::memchr(data, 0, size);
    if (!nul) return 0;
    type_string.assign(reinterpret_cast<const char*>(data));
    size -= type_string.size() + 1;
    data += type_string.size() + 1;
    // A value has a definite type (what a message can carry); GLib refuses any other.
    if (!g_variant_type_string_is_valid(type_string.c_str()) ||
        !g_variant_type_is_definite(G_VARIANT_TYPE(type_string.c_str())))
      return 0;
  } else {
    type_string = kTypes[selector];
  }
  // The bytes as they arrive: an exact-sized copy, owned by the value, untrusted.
  void* copy = g_memdup2(data, size);
  GVariant* params = g_variant_ref_sink(g_variant_new_from_data(G_VARIANT_TYPE(type_string.c_str()),
                                                                copy, size, FALSE, g_free, copy));
  check_invoke(params);
  check_others(params);
  g_variant_unref(params);
  return 0;
}
