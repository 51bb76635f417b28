#pragma once
// The commissioning page's files (ui/web), embedded at build time by cmake/embed.cmake.

#include <span>

#include "base/embedded.h"

namespace ui::web {

// Every file of ui/web.
std::span<const base::EmbeddedFile> Files();

}  // namespace ui::web
