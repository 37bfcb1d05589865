// The page bootstrap scripts the shell writes itself: the sign-in redirect address and the tags.
// Both run in every top-level page of the main window, so they carry no origin guard.
#pragma once

#include <cstdint>
#include <string>

#include "config/config.h"

namespace tavren {

// window.__TAVREN_WORKOS_REDIRECT_URI__ = 'http://127.0.0.1:<port>/'
std::string redirect_uri_script(uint16_t port);

// window.__TAVREN_SENTRY_TAGS__ = {distribution: 'desktop', shell_version: '<version>'};
std::string tags_script(const config::SemVer& version);

}  // namespace tavren
