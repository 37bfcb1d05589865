/*
 * Derives the instance's well-known bus name and object path from the application identifier.
 */
#include <cstdint>

#include "facilities/single_instance/guard.h"

namespace tavren::facilities {

std::string instance_bus_name(std::string_view identifier) {
  return std::string(identifier) + ".SingleInstance";
}

// For "a.b-c.SingleInstance" this gives "/a/b_c/SingleInstance"; an empty name gives "/".
std::string instance_object_path(std::string_view bus_name) {
  std::string path(bus_name);
  for (char& c : path)
    if (c == '.') c = '/';
  for (char& c : path)
    if (c == '-') c = '_';
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  return path;
}

}  // namespace tavren::facilities
