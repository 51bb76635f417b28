#pragma once
// The commissioning page's files (ui/web), embedded at build time by cmake/embed.cmake.

#include <cstddef>
#include <span>
#include <string_view>

namespace ui {

struct EmbeddedFile {
  std::string_view name;         // file name, e.g. "app.js"
  std::string_view contentType;  // e.g. "text/javascript; charset=utf-8"
  const unsigned char* data;
  std::size_t size;
};

namespace web {
// Every file of ui/web; the data live for the whole process.
std::span<const EmbeddedFile> Files();
}  // namespace web

}  // namespace ui
