#pragma once
// The API document of the push endpoint (Swagger 2.0) and the viewer that serves it.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "net/server.h"

namespace bridge::docs {

// The values filled into the document template.
struct SwaggerInfo {
  std::string Version;
  std::string Host;
  std::string BasePath;
  std::vector<std::string> Schemes;
  std::string Title;
  std::string Description;
};

// The document's own values: the program's version, base path "/zavo", scheme "http", no host (the
// viewer then calls the host it was loaded from).
extern const SwaggerInfo swaggerInfo;

// The API document as JSON text, rendered from the built-in template with swaggerInfo.
std::string ReadDoc();

// Renders `templateText` with `info`: line breaks of the description become the two characters
// backslash and 'n'; actions are {{.Field}} (the text as is) and {{marshal .Field}} (the value as
// JSON). Gives the template text unchanged when it cannot be parsed or run.
std::string RenderDoc(std::string_view templateText, const SwaggerInfo& info);

// The viewer, for a "GET" route ending in a wildcard (e.g. "/swagger/*any"). By the last path
// segment: "doc.json" gives `doc()`, "index.html" the viewer page (it loads "doc.json"), the names
// of the embedded viewer files give those files; anything else is 404 "404 page not found".
// Safe to call from several threads.
net::http::Handler SwaggerHandler(std::function<std::string()> doc = ReadDoc);

// Adds "GET" "/swagger/*any" with SwaggerHandler() to the group.
void MountSwagger(net::http::RouteGroup& group);

}  // namespace bridge::docs
