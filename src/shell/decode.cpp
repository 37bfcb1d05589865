// How the argument decoder names the values it did not expect, in a JSON reader's usual words.
#include <cmath>
#include <cstdio>

#include "shell/decode.h"
#include "shell/internal.h"

namespace tavren::shell::detail {

namespace {
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string text = Json(d).dump();
  // Whole numbers keep a decimal point so they read as floating point.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}
}  // namespace

std::string integer_text(const Json& v) { return "integer `" + v.dump() + "`"; }

std::string unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return integer_text(v);
    case Json::value_t::number_float:
      return "floating point `" + float_text(v.get<double>()) + "`";
    case Json::value_t::string:
      return "string " + quoted(v.get<std::string>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return "invalid type: " + unexpected(found) + ", expected " + std::string(expected);
}

}  // namespace tavren::shell::detail

namespace tavren::shell {

Result<Json> parse_args(std::string_view text) {
  Json args = Json::parse(text, nullptr, false);
  // Said as it is: a page that sent no JSON would otherwise read "missing required key".
  if (args.is_discarded()) return std::unexpected("arguments must be JSON");
  return args;
}

}  // namespace tavren::shell
