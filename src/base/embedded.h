#pragma once
// A file embedded into the binary at build time (cmake/embed.cmake): the commissioning page's
// files and the API document viewer's.

#include <cstddef>
#include <string_view>

namespace base {

struct EmbeddedFile {
  std::string_view name;         // file name, e.g. "app.js"
  std::string_view contentType;  // e.g. "text/javascript; charset=utf-8"
  const unsigned char* data;     // lives for the whole process
  std::size_t size;
};

}  // namespace base
