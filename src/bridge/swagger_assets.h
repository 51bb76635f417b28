#pragma once
// The API document viewer's static files, embedded at build time (cmake/swagger.cmake).

#include <cstddef>
#include <span>
#include <string_view>

namespace bridge::docs {

struct Asset {
  std::string_view name;         // file name, e.g. "swagger-ui-bundle.js"
  std::string_view contentType;  // e.g. "text/javascript; charset=utf-8"
  const unsigned char* data;
  std::size_t size;
};

// Every embedded file; the data live for the whole process.
std::span<const Asset> SwaggerAssets();

}  // namespace bridge::docs
