// Pieces of parse() shared between this folder's files.
#pragma once

#include <string_view>

#include "config/config.h"

namespace tavren::config::detail {

// Reads the access-rule document, placing `hosted_origin` where the rules name the hosted origin.
// Throws Invalid.
AccessRules read_access(std::string_view access_json, const url::Origin& hosted_origin);

// The compiled-in window icons, their sizes read from the PNG headers, smallest first; the first
// is the default window icon. Throws Invalid.
std::vector<Icon> window_icons();

}  // namespace tavren::config::detail
