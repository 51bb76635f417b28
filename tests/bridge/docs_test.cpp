/*
 * Checks the API document and the viewer that serves it at two levels. The first tests call
 * ReadDoc and RenderDoc directly: one parses the rendered JSON and follows its internal
 * references, the other feeds small templates through the renderer. The fixture then mounts the
 * viewer on a real loopback server, and its Get helper sends HTTP requests to it, so status,
 * content type and raw body are compared as a client receives them. ReadDoc links the two levels,
 * since the served doc.json must equal its result exactly.
 */
#include "bridge/docs.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "net/client.h"
#include "net/server.h"

namespace bridge::docs {
namespace {

using namespace std::chrono_literals;

// Every "$ref" below `v`, as its definition name.
void CollectRefs(const boost::json::value& v, std::vector<std::string>& out) {
  // Walks depth first through objects and arrays; scalars end the recursion. A "$ref" whose value
  // is not a string is walked like an ordinary member.
  if (v.is_object()) {
    for (const auto& [key, member] : v.as_object()) {
      if (key == "$ref" && member.is_string()) {
        std::string ref(member.as_string());
        const std::string prefix = "#/definitions/";
        // "#/definitions/ui.Row" becomes "ui.Row". A reference with another prefix is kept whole,
        // so the later lookup among the definitions fails and prints it instead of passing over
        // it.
        out.push_back(ref.rfind(prefix, 0) == 0 ? ref.substr(prefix.size()) : ref);
      } else {
        CollectRefs(member, out);
      }
    }
  } else if (v.is_array()) {
    for (const auto& e : v.as_array()) CollectRefs(e, out);
  }
}

TEST(ReadDoc, DescribesThePushRoutesAndTheCommissioningPagesJsonInSwagger2) {
  const auto doc = boost::json::parse(ReadDoc());
  const auto& root = doc.as_object();
  EXPECT_EQ(root.at("swagger"), "2.0");
  EXPECT_EQ(root.at("basePath"), "/zavo");
  EXPECT_EQ(root.at("info").at("version"), "1.0.3");
  EXPECT_EQ(boost::json::serialize(root.at("schemes")), R"(["http"])");
  const auto& paths = root.at("paths").as_object();
  // The count is exact: a route added to the document fails here until it is listed in one of the
  // two loops below.
  EXPECT_EQ(paths.size(), 5u);
  for (const auto* path : {"/alarm", "/status", "/heartbeat"}) {
    // This has to be an ASSERT, because at() on the next line throws when the path is absent.
    ASSERT_TRUE(paths.contains(path)) << path;
    EXPECT_TRUE(paths.at(path).as_object().contains("post")) << path;
  }
  for (const auto* path : {"/ui/api/status", "/ui/api/mapping"}) {
    ASSERT_TRUE(paths.contains(path)) << path;
    EXPECT_TRUE(paths.at(path).as_object().contains("get")) << path;
  }
  // Every reference resolves.
  const auto& definitions = root.at("definitions").as_object();
  std::vector<std::string> refs;
  CollectRefs(doc, refs);
  // Without a minimum, the loop below would pass on an empty list, for instance if the references
  // were no longer found.
  EXPECT_GE(refs.size(), 10u);
  for (const auto& name : refs) EXPECT_TRUE(definitions.contains(name)) << name;
  EXPECT_TRUE(definitions.at("model.Alarms").at("properties").as_object().contains("alarmstate"));
  EXPECT_TRUE(definitions.at("ui.Row").at("properties").as_object().contains("status"));
}

TEST(RenderDoc, FillsFieldsAndFallsBackToTheTemplateText) {
  SwaggerInfo info;
  info.Title = "T";
  info.Description = "line one\nline two";
  info.Schemes = {"http", "https"};
  info.BasePath = "/b";
  // Each pair is a template and its expected output. In the first, the raw string's \n is a
  // backslash and an n, while info.Description holds a real line break, so the field must come out
  // escaped to keep the JSON valid. The last three show that an action which can't be resolved is
  // copied through unchanged, braces included.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"d": "{{.Description}}", "t": "{{ .Title }}"})",
       R"({"d": "line one\nline two", "t": "T"})"},
      {"{{ marshal .Schemes }} {{marshal .BasePath}}", R"(["http","https"] "/b")"},
      {"no actions", "no actions"},
      {"{{.Nothing}} stays", "{{.Nothing}} stays"},  // unknown field
      {"{{ upper .Title }}", "{{ upper .Title }}"},  // unknown function
      {"open {{.Title", "open {{.Title"},            // unclosed action
  };
  for (const auto& [tmpl, want] : cases) EXPECT_EQ(RenderDoc(tmpl, info), want) << tmpl;
  // The record itself keeps its line break.
  EXPECT_EQ(info.Description, "line one\nline two");
}

// The viewer as the process mounts it: before the group's compression, which skips it anyway.
class ViewerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& group = server_.Group("/zavo");
    MountSwagger(group);
    net::http::GzipOptions gzip;
    gzip.level = 5;
    // The entry is the route pattern with the group's prefix and the wildcard, not a concrete
    // request path.
    gzip.skipRoutes = {"/zavo/swagger/*any"};
    group.Use(net::http::Gzip(gzip));
    // Port 0 lets the system pick a free port, which Get reads back through Port(), so parallel
    // runs don't collide.
    ASSERT_TRUE(server_.Listen("127.0.0.1", 0).ok());
  }
  base::Result<net::http::Response> Get(const std::string& path) {
    net::http::Request r;
    r.url = "http://127.0.0.1:" + std::to_string(server_.Port()) + path;
    r.headers = {{"Accept-Encoding", "gzip"}};  // the client does not decode: bytes as sent
    r.timeout = 10s;
    return net::http::Do(r);
  }
  net::http::Server server_;
};

TEST_F(ViewerTest, ServesDocumentPageAndFilesUncompressed) {
  auto doc = Get("/zavo/swagger/doc.json");
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  EXPECT_EQ(doc->status, 200);
  EXPECT_EQ(doc->contentType, "application/json; charset=utf-8");
  EXPECT_EQ(doc->body, ReadDoc());  // plain, not gzip

  auto page = Get("/zavo/swagger/index.html");
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->contentType, "text/html; charset=utf-8");
  EXPECT_NE(page->body.find(R"(url: "doc.json")"), std::string::npos);
  EXPECT_NE(page->body.find("validatorUrl: null"), std::string::npos);

  // The embedded bundle is the pinned package's file, byte for byte.
  std::ifstream file(
      std::string(ZAVO_SOURCE_DIR) + "/node_modules/swagger-ui-dist/swagger-ui-bundle.js",
      std::ios::binary);
  std::stringstream bytes;
  // If the file can't be opened, nothing is copied and the comparison below fails against a
  // non-empty body.
  bytes << file.rdbuf();
  auto bundle = Get("/zavo/swagger/swagger-ui-bundle.js");
  ASSERT_TRUE(bundle.ok());
  EXPECT_EQ(bundle->status, 200);
  EXPECT_EQ(bundle->contentType, "text/javascript; charset=utf-8");
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing the whole bundle; only its size is
  // reported.
  EXPECT_TRUE(bundle->body == bytes.str()) << bundle->body.size() << " bytes";

  struct Case {
    std::string path;
    int status;
    std::string contentType;
  };
  // The 404 rows fix what is not served: the bare directory does not lead to index.html, and the
  // initializer script is absent.
  const std::vector<Case> cases = {
      {"/zavo/swagger/swagger-ui.css", 200, "text/css; charset=utf-8"},
      {"/zavo/swagger/swagger-ui-standalone-preset.js", 200, "text/javascript; charset=utf-8"},
      {"/zavo/swagger/favicon-32x32.png", 200, "image/png"},
      {"/zavo/swagger/oauth2-redirect.html", 200, "text/html; charset=utf-8"},
      {"/zavo/swagger/swagger-initializer.js", 404, "text/plain; charset=utf-8"},
      {"/zavo/swagger/", 404, "text/plain; charset=utf-8"},
      {"/zavo/swagger/nothing.txt", 404, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto r = Get(c.path);
    ASSERT_TRUE(r.ok()) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->contentType, c.contentType) << c.path;
    if (c.status == 404) {
      EXPECT_EQ(r->body, "404 page not found") << c.path;
    }
  }
}

}  // namespace
}  // namespace bridge::docs
