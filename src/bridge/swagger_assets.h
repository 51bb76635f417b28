#pragma once
// The API document viewer's static files (npm package swagger-ui-dist), embedded at build time by
// cmake/embed.cmake (see cmake/swagger.cmake).

#include <span>

#include "base/embedded.h"

namespace bridge::docs::swagger {

// Every embedded file of the viewer.
std::span<const base::EmbeddedFile> Files();

}  // namespace bridge::docs::swagger
