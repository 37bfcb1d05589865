// Typed reading of JSON documents with key paths, for the configuration and access-rule
// documents. A failed read throws Invalid, which parse() turns into its error value: a document
// check has nothing to continue with after the first fault, and the message names the key.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavren::config::detail {

using nlohmann::json;

struct Invalid {
  std::string message;
};

[[noreturn]] inline void fail(std::string_view path, std::string_view what) {
  throw Invalid{std::string(path) + ": " + std::string(what)};
}

enum class Kind { string, boolean, number, object, array };

inline const char* must_be(Kind kind) {
  switch (kind) {
    case Kind::string:
      return "must be a string";
    case Kind::boolean:
      return "must be true or false";
    case Kind::number:
      return "must be a number";
    case Kind::object:
      return "must be an object";
    case Kind::array:
      return "must be an array";
  }
  return "has the wrong type";
}

inline bool has_kind(const json& value, Kind kind) {
  switch (kind) {
    case Kind::string:
      return value.is_string();
    case Kind::boolean:
      return value.is_boolean();
    case Kind::number:
      return value.is_number();
    case Kind::object:
      return value.is_object();
    case Kind::array:
      return value.is_array();
  }
  return false;
}

inline std::string key_path(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : std::string(path) + "." + std::string(key);
}

inline std::string index_path(std::string_view path, size_t index) {
  return std::string(path) + "[" + std::to_string(index) + "]";
}

// The value at `key` of the object `object` (itself at `path`), which must exist with `kind`.
inline const json& need(const json& object, std::string_view path, std::string_view key,
                        Kind kind) {
  const std::string at = key_path(path, key);
  auto it = object.find(key);
  if (it == object.end()) fail(at, "missing");
  if (!has_kind(*it, kind)) fail(at, must_be(kind));
  return *it;
}

// Like need(), but an absent key or null is "not given".
inline const json* given(const json& object, std::string_view path, std::string_view key,
                         Kind kind) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  if (!has_kind(*it, kind)) fail(key_path(path, key), must_be(kind));
  return &*it;
}

inline void check_items(const json& array, std::string_view path, Kind kind) {
  for (size_t i = 0; i < array.size(); ++i)
    if (!has_kind(array[i], kind)) fail(index_path(path, i), must_be(kind));
}

// Parses a whole document; `name` says which one in the message.
inline json read_document(std::string_view text, std::string_view name) {
  json document;
  try {
    document = json::parse(text);
  } catch (const json::exception& e) {
    // A syntax error, or a number beyond any the reader holds. The reader's own text, without its
    // exception tag.
    std::string_view what = e.what();
    if (auto tag = what.find("] "); what.starts_with('[') && tag != what.npos)
      what.remove_prefix(tag + 2);
    fail(name, "not JSON (" + std::string(what) + ")");
  }
  if (!document.is_object()) fail(name, "must be a JSON object");
  return document;
}

}  // namespace tavren::config::detail
