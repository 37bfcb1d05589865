// Decoding a command call's page arguments into typed values, with the page-facing texts a JSON
// reader would give when a value is missing or of the wrong shape. What a page-facing command
// module writes its commands with, together with page_commands.h.
//
// Threads: pure functions over JSON values; any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "shell/shell.h"

namespace tavren::shell {

// arg<T>(call, "key") decodes one page argument. Failures carry the page-facing text:
//   invalid args `K` for command `C`: command C missing required key K
//   invalid args `K` for command `C`: invalid type: string "x", expected a boolean
//   invalid args `K` for command `C`: missing field `f`
// Supported: bool, std::string, integers, double, Json (any value), std::optional<T> (absent or
// null -> nullopt), std::vector<T>, and records that specialise RecordFields:
//
//   template <> struct tavren::shell::RecordFields<Notice> {
//     static constexpr std::string_view name = "Notice";
//     static constexpr auto fields = std::make_tuple(shell::field("id", &Notice::id), ...);
//   };
//
// A record decodes from an object (unknown keys ignored) or from an array of its fields in order.

template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
};
template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member) {
  return {name, member};
}
template <class T>
struct RecordFields;  // specialise for each record type

namespace detail {
// How a JSON reader names a value it did not expect: string "x", integer `1`, map, ...
std::string unexpected(const Json& value);
std::string invalid_type(const Json& found, std::string_view expected);
std::string integer_text(const Json& value);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
concept record = requires {
  RecordFields<T>::fields;
};
}  // namespace detail

// Decodes one JSON value as T; the error is the reader's reason text (no "invalid args" prefix).
template <class T>
Result<T> decode(const Json& v);

template <class T>
std::string expected_name() {
  if constexpr (std::is_same_v<T, bool>)
    return "a boolean";
  else if constexpr (std::is_same_v<T, std::string>)
    return "a string";
  else if constexpr (std::is_floating_point_v<T>)
    return "f64";
  else if constexpr (std::is_integral_v<T>)
    return (std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8);
  else if constexpr (detail::is_optional<T>::value)
    return expected_name<typename T::value_type>();
  else if constexpr (detail::is_vector<T>::value)
    return "a sequence";
  else if constexpr (detail::record<T>)
    return "struct " + std::string(RecordFields<T>::name);
  else
    return "any value";
}

template <class T>
Result<T> decode(const Json& v) {
  if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_boolean()) return v.get<bool>();
    return std::unexpected(detail::invalid_type(v, expected_name<T>()));
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) return v.get<std::string>();
    return std::unexpected(detail::invalid_type(v, expected_name<T>()));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.is_number()) return v.get<T>();
    return std::unexpected(detail::invalid_type(v, expected_name<T>()));
  } else if constexpr (std::is_integral_v<T>) {
    if (!v.is_number_integer()) return std::unexpected(detail::invalid_type(v, expected_name<T>()));
    bool fits = v.is_number_unsigned()
                    ? v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<T>::max())
                    : (std::is_signed_v<T> &&
                       v.get<int64_t>() >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
                       v.get<int64_t>() <= static_cast<int64_t>(std::numeric_limits<T>::max()));
    if (!fits)
      return std::unexpected("invalid value: " + detail::integer_text(v) + ", expected " +
                             expected_name<T>());
    return v.is_number_unsigned() ? static_cast<T>(v.get<uint64_t>())
                                  : static_cast<T>(v.get<int64_t>());
  } else if constexpr (detail::is_optional<T>::value) {
    if (v.is_null()) return T{};
    auto inner = decode<typename T::value_type>(v);
    if (!inner) return std::unexpected(inner.error());
    return T{std::move(*inner)};
  } else if constexpr (detail::is_vector<T>::value) {
    if (!v.is_array()) return std::unexpected(detail::invalid_type(v, expected_name<T>()));
    T out;
    for (const Json& item : v) {
      auto one = decode<typename T::value_type>(item);
      if (!one) return std::unexpected(one.error());
      out.push_back(std::move(*one));
    }
    return out;
  } else if constexpr (detail::record<T>) {
    constexpr auto& fields = RecordFields<T>::fields;
    constexpr size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
    T out{};
    std::string error;
    if (v.is_array()) {
      if (v.size() != count)
        return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected " +
                               expected_name<T>() + " with " + std::to_string(count) +
                               (count == 1 ? " element" : " elements"));
      size_t i = 0;
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  const Json& item = v[i++];
                  if (!error.empty()) return;
                  using M = std::remove_cvref_t<decltype(out.*(f.member))>;
                  auto one = decode<M>(item);
                  if (one)
                    out.*(f.member) = std::move(*one);
                  else
                    error = one.error();
                }(),
                ...);
          },
          fields);
    } else if (v.is_object()) {
      // Type errors first, then the first missing field in declaration order, as a streaming
      // reader reports them.
      std::string missing;
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  using M = std::remove_cvref_t<decltype(out.*(f.member))>;
                  auto it = v.find(std::string(f.name));
                  if (it == v.end()) {
                    if constexpr (!detail::is_optional<M>::value)
                      if (missing.empty()) missing = "missing field `" + std::string(f.name) + "`";
                    return;
                  }
                  if (!error.empty()) return;
                  auto one = decode<M>(*it);
                  if (one)
                    out.*(f.member) = std::move(*one);
                  else
                    error = one.error();
                }(),
                ...);
          },
          fields);
      if (error.empty()) error = missing;
    } else {
      return std::unexpected(detail::invalid_type(v, expected_name<T>()));
    }
    if (!error.empty()) return std::unexpected(error);
    return out;
  } else {
    static_assert(sizeof(T) == 0, "no decoding for this type");
  }
}

// The argument `key` of a call, decoded as T, with the page-facing decoding message on failure.
template <class T>
Result<T> arg(std::string_view command, const Json& args, std::string_view key) {
  auto prefix = [&] {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
  };
  const Json* value = nullptr;
  if (args.is_object()) {
    auto it = args.find(std::string(key));
    if (it != args.end()) value = &*it;
  }
  if (!value) {
    if constexpr (detail::is_optional<T>::value) return T{};
    return std::unexpected(prefix() + "command " + std::string(command) + " missing required key " +
                           std::string(key));
  }
  auto out = decode<T>(*value);
  if (!out) return std::unexpected(prefix() + out.error());
  return out;
}
template <class T>
Result<T> arg(const CommandCall& call, std::string_view key) {
  return arg<T>(call.command, call.args, key);
}

}  // namespace tavren::shell
