/*
 * Serves the API description and the page that displays it. MountSwagger registers one wildcard
 * route whose handler looks at the last segment of the request path and answers with the rendered
 * document, the index page, an embedded file or a 404. The document is rendered anew for each
 * request: RenderDoc prepares a copy of the record, Render walks the template, and Field supplies
 * the value of each action. The template, the page and the record are constants, so requests share
 * no state that changes.
 */
#include "bridge/docs.h"

#include <string_view>

#include "base/json.h"
#include "bridge/swagger_assets.h"
#include "version.h"

namespace bridge::docs {
namespace {

// The API document, rendered by RenderDoc. Texts inside quotes are filled as they are, so the
// values of swaggerInfo carry no double quotes.
constexpr std::string_view kDocTemplate = R"JSON({
    "schemes": {{ marshal .Schemes }},
    "swagger": "2.0",
    "info": {
        "description": "{{.Description}}",
        "title": "{{.Title}}",
        "contact": {},
        "version": "{{.Version}}"
    },
    "host": "{{.Host}}",
    "basePath": "{{.BasePath}}",
    "paths": {
        "/alarm": {
            "post": {
                "description": "报警推送: 每条报警按设备名称找到资产, 按通道名称写入该资产第一个类型为BJ的测点, 资产设置了工作表(extName)时再写入一行工作表记录。请求体无论能否解析都立即应答。",
                "consumes": ["application/json"],
                "produces": ["application/json"],
                "tags": ["推送"],
                "summary": "报警推送",
                "parameters": [
                    {
                        "description": "报警列表",
                        "name": "body",
                        "in": "body",
                        "required": true,
                        "schema": {"$ref": "#/definitions/model.AlarmsPut"}
                    }
                ],
                "responses": {
                    "200": {
                        "description": "已接收",
                        "schema": {"$ref": "#/definitions/model.Ack"}
                    }
                }
            }
        },
        "/status": {
            "post": {
                "description": "状态推送: 只记录日志, 不写入平台。请求体无论能否解析都立即应答, 应答体为空。",
                "consumes": ["application/json"],
                "tags": ["推送"],
                "summary": "状态推送",
                "parameters": [
                    {
                        "description": "设备状态列表",
                        "name": "body",
                        "in": "body",
                        "required": true,
                        "schema": {"$ref": "#/definitions/model.StatusesPut"}
                    }
                ],
                "responses": {
                    "200": {"description": "已接收, 应答体为空"}
                }
            }
        },
        "/heartbeat": {
            "post": {
                "description": "心跳推送: 状态类型为7的条目按设备名称和通道名称写入资产的测点; 状态类型为1且状态值不为1的条目结束本次处理。请求体无论能否解析都立即应答, 应答体为空。",
                "consumes": ["application/json"],
                "tags": ["推送"],
                "summary": "心跳推送",
                "parameters": [
                    {
                        "description": "通道状态列表",
                        "name": "body",
                        "in": "body",
                        "required": true,
                        "schema": {"$ref": "#/definitions/model.HeartBeatPut"}
                    }
                ],
                "responses": {
                    "200": {"description": "已接收, 应答体为空"}
                }
            }
        },
        "/ui/api/status": {
            "get": {
                "description": "映射调试页面的页头: 驱动状态, 点位代理和控制通道的连接及其起始时间, 报警平台地址, 轮询间隔, 最近一次轮询, 各类推送数和写入点位数。不含任何密码、令牌或密钥。配置 ui.enabled 为 false 时返回404。",
                "produces": ["application/json"],
                "tags": ["映射调试"],
                "summary": "驱动状态",
                "responses": {
                    "200": {"description": "状态", "schema": {"$ref": "#/definitions/ui.Status"}},
                    "404": {"description": "页面已关闭 (ui.enabled: false)"}
                }
            }
        },
        "/ui/api/mapping": {
            "get": {
                "description": "报警平台在最近一次启动时列出的每个通道一行: 主机、通道、匹配的资产、该通道的测点、最近轮询状态、最近报警和状态 (mapped: 已映射; hostNoAsset: 主机不是资产; noTag: 通道无测点; noBJ: 无BJ测点, 报警不产生点位); 以及配置中有而报警平台没有的资产和测点。带 generation 和 since 时只返回该版本之后变化的行。配置 ui.enabled 为 false 时返回404。",
                "produces": ["application/json"],
                "tags": ["映射调试"],
                "summary": "通道映射",
                "parameters": [
                    {"name": "generation", "in": "query", "type": "integer", "required": false, "description": "上次应答的 generation; 注册表已重建时返回全部行"},
                    {"name": "since", "in": "query", "type": "integer", "required": false, "description": "上次应答的 version; 只返回之后变化的行"}
                ],
                "responses": {
                    "200": {"description": "映射", "schema": {"$ref": "#/definitions/ui.Mapping"}},
                    "404": {"description": "页面已关闭 (ui.enabled: false)"}
                }
            }
        }
    },
    "definitions": {
        "ui.Status": {
            "type": "object",
            "properties": {
                "now": {"type": "integer", "description": "毫秒时间戳"},
                "driver": {"type": "object", "properties": {
                    "state": {"type": "string", "enum": ["notStarted", "started", "retrying", "failed"]},
                    "since": {"type": "integer"}, "error": {"type": "string"}, "failures": {"type": "integer"}}},
                "broker": {"$ref": "#/definitions/ui.Link"},
                "controlChannel": {"$ref": "#/definitions/ui.Link"},
                "alarmPlatform": {"type": "object", "properties": {
                    "host": {"type": "string"}, "port": {"type": "integer"}, "url": {"type": "string"}}},
                "interval": {"type": "integer", "description": "轮询间隔, 秒"},
                "lastPoll": {"type": "object", "properties": {
                    "end": {"type": "integer"}, "durationMs": {"type": "integer"}, "asked": {"type": "integer"},
                    "answered": {"type": "integer"}, "failed": {"type": "integer"}}},
                "pushes": {"type": "object", "properties": {
                    "alarm": {"type": "integer"}, "status": {"type": "integer"}, "heartbeat": {"type": "integer"}}},
                "pointsWritten": {"type": "integer"},
                "generation": {"type": "integer"},
                "version": {"type": "integer"}
            }
        },
        "ui.Link": {
            "type": "object",
            "properties": {
                "transport": {"type": "string"},
                "connected": {"type": "boolean", "description": "null: 尚不知道"},
                "since": {"type": "integer", "description": "当前连接状态开始的毫秒时间戳"}
            }
        },
        "ui.Mapping": {
            "type": "object",
            "properties": {
                "generation": {"type": "integer"},
                "version": {"type": "integer"},
                "full": {"type": "boolean", "description": "true: 全部行; false: 只有变化的行"},
                "counts": {"type": "object", "additionalProperties": {"type": "integer"}},
                "rows": {"type": "array", "items": {"$ref": "#/definitions/ui.Row"}},
                "missingHosts": {"type": "array", "items": {"type": "object", "properties": {"asset": {"$ref": "#/definitions/ui.Asset"}}}},
                "missingChannels": {"type": "array", "items": {"type": "object", "properties": {
                    "asset": {"$ref": "#/definitions/ui.Asset"}, "tag": {"$ref": "#/definitions/ui.Tag"}, "chnName": {"type": "string"}}}}
            }
        },
        "ui.Row": {
            "type": "object",
            "properties": {
                "chnCode": {"type": "string"}, "devCode": {"type": "string"}, "devName": {"type": "string"},
                "chnName": {"type": "string"}, "chnNo": {"type": "integer"},
                "status": {"type": "string", "enum": ["mapped", "hostNoAsset", "noTag", "noBJ"]},
                "asset": {"$ref": "#/definitions/ui.Asset"},
                "tags": {"type": "array", "items": {"$ref": "#/definitions/ui.Tag"}},
                "states": {"type": "object", "properties": {
                    "online": {"type": "integer"}, "armed": {"type": "integer"}, "alarm": {"type": "integer"}, "time": {"type": "integer"}}},
                "alarm": {"type": "object", "properties": {
                    "mainType": {"type": "integer"}, "subType": {"type": "integer"}, "typeName": {"type": "string"},
                    "state": {"type": "integer"}, "alarmTime": {"type": "string"}, "time": {"type": "integer"},
                    "point": {"type": "string", "enum": ["written", "failed", "noTag", "noAsset"]},
                    "row": {"type": "string", "enum": ["written", "failed", "none"]}}}
            }
        },
        "ui.Asset": {
            "type": "object",
            "properties": {
                "uid": {"type": "string"}, "nodeId": {"type": "string"}, "modelId": {"type": "string"},
                "devName": {"type": "string"}, "extName": {"type": "string"}
            }
        },
        "ui.Tag": {
            "type": "object",
            "properties": {"type": {"type": "string"}, "id": {"type": "string"}, "name": {"type": "string"}}
        },
        "model.Ack": {
            "type": "object",
            "properties": {
                "code": {"type": "integer", "example": 0},
                "desc": {"type": "string", "example": "success"}
            }
        },
        "model.AlarmsPut": {
            "type": "object",
            "properties": {
                "alarms": {"type": "array", "items": {"$ref": "#/definitions/model.Alarms"}}
            }
        },
        "model.Alarms": {
            "type": "object",
            "properties": {
                "serialno": {"type": "string"},
                "devip": {"type": "string"},
                "devport": {"type": "integer"},
                "devname": {"type": "string", "description": "设备名称, 对应资产的devname设置"},
                "chnname": {"type": "string", "description": "通道名称, 对应测点的chnName"},
                "chnno": {"type": "integer"},
                "alarmtime": {"type": "string", "description": "报警时间, 原样写入工作表"},
                "alarmmaintype": {"type": "integer", "description": "报警主类型, 如1004防区入侵"},
                "alarmsubtype": {"type": "integer", "description": "报警子类型, 如1011防区入侵报警"},
                "alarmstate": {"type": "integer", "description": "报警状态, 写入测点的值"},
                "uniquecode": {"type": "string"}
            }
        },
        "model.StatusesPut": {
            "type": "object",
            "properties": {
                "statuses": {"type": "array", "items": {"$ref": "#/definitions/model.Statuses"}}
            }
        },
        "model.Statuses": {
            "type": "object",
            "properties": {
                "serialno": {"type": "string"},
                "devip": {"type": "string"},
                "devport": {"type": "integer"},
                "name": {"type": "string"},
                "updatetime": {"type": "string"},
                "statustype": {"type": "integer"},
                "statusvalue": {"type": "integer"},
                "uniquecode": {"type": "string"}
            }
        },
        "model.HeartBeatPut": {
            "type": "object",
            "properties": {
                "infos": {"type": "array", "items": {"$ref": "#/definitions/model.Infos"}}
            }
        },
        "model.Infos": {
            "type": "object",
            "properties": {
                "devuniquecode": {"type": "string"},
                "chnuniquecode": {"type": "string", "description": "为空的条目被跳过"},
                "chnname": {"type": "string", "description": "通道名称, 对应测点的chnName"},
                "chnno": {"type": "integer"},
                "devip": {"type": "string"},
                "devport": {"type": "integer"},
                "devname": {"type": "string", "description": "设备名称, 对应资产的devname设置"},
                "serialno": {"type": "string"},
                "statustype": {"type": "integer", "description": "1: 在线状态; 7: 写入测点"},
                "statusvalue": {"type": "integer", "description": "写入测点的值"},
                "updatetime": {"type": "string"}
            }
        }
    }
})JSON";

// The links and the document's url are relative, so the page works under any route prefix: served
// at /x/swagger/index.html it asks for /x/swagger/doc.json. The style sheet, scripts and icons it
// names are looked up in swagger::Files by the same handler, so a name changed here must also
// exist there.
constexpr std::string_view kIndexHtml = R"HTML(<!DOCTYPE html>
<html lang="zh-CN">
<head>
  <meta charset="UTF-8">
  <title>driver-zavo-alarm 推送接口</title>
  <link rel="stylesheet" type="text/css" href="./swagger-ui.css">
  <link rel="icon" type="image/png" href="./favicon-32x32.png" sizes="32x32">
  <link rel="icon" type="image/png" href="./favicon-16x16.png" sizes="16x16">
  <style>
    html { box-sizing: border-box; overflow-y: scroll; }
    *, *:before, *:after { box-sizing: inherit; }
    body { margin: 0; background: #fafafa; }
  </style>
</head>
<body>
  <div id="swagger-ui"></div>
  <script src="./swagger-ui-bundle.js" charset="UTF-8"></script>
  <script src="./swagger-ui-standalone-preset.js" charset="UTF-8"></script>
  <script>
    window.onload = function () {
      // validatorUrl null: the document's address is never sent to an outside validator.
      window.ui = SwaggerUIBundle({
        url: "doc.json",
        validatorUrl: null,
        dom_id: "#swagger-ui",
        deepLinking: true,
        presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
        plugins: [SwaggerUIBundle.plugins.DownloadUrl],
        layout: "StandaloneLayout",
        oauth2RedirectUrl: new URL("oauth2-redirect.html", window.location.href).href
      });
    };
  </script>
</body>
</html>
)HTML";

// Strips blanks but not tabs or line breaks. The result is a view into the caller's text, and a
// text of blanks alone becomes empty.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// One field of the record by its template name ".Title"; false when there is no such field.
bool Field(const SwaggerInfo& info, std::string_view name, bool marshal, std::string* out) {
  // Appends a text field either as it is, for a place already between quotes in the template, or
  // JSON-encoded with its own quotes when the action says marshal. The value a"b goes in unchanged
  // the first way and as "a\"b" the second.
  auto text = [&](const std::string& v) {
    if (!marshal) {
      *out += v;
      return true;
    }
    auto encoded = base::json::Encode(v);
    // Nothing has been appended yet at this point; the false passes through Render and makes
    // RenderDoc give up on the whole document.
    if (!encoded.ok()) return false;
    *out += *encoded;
    return true;
  };
  // Names are compared exactly, with the leading dot and in this case. A new template field needs
  // a line here, or rendering fails as for an unknown name.
  if (name == ".Version") return text(info.Version);
  if (name == ".Host") return text(info.Host);
  if (name == ".BasePath") return text(info.BasePath);
  if (name == ".Title") return text(info.Title);
  if (name == ".Description") return text(info.Description);
  // Kept apart from the text fields because it is a list, with a different form for each of the
  // two modes.
  if (name == ".Schemes") {
    if (marshal) {
      // The encoded list brings its own brackets and quotes, ["http"] for the one scheme set
      // below, which is why the template puts no quotes around this action.
      auto encoded = base::json::Encode(info.Schemes);
      if (!encoded.ok()) return false;
      *out += *encoded;
    } else {  // a list printed as text: [a b]
      *out += '[';
      // The blank goes before each element but the first: http and https give [http https], and an
      // empty list gives [].
      for (size_t i = 0; i < info.Schemes.size(); ++i) *out += (i ? " " : "") + info.Schemes[i];
      *out += ']';
    }
    return true;
  }
  // An unknown name is an error and not an empty value, so a misspelt field cannot silently leave
  // a gap in the document.
  return false;
}

// Runs the template; false on an unclosed or unknown action.
bool Render(std::string_view tmpl, const SwaggerInfo& info, std::string* out) {
  // Each round copies the plain text before one action, fills the action and cuts both off the
  // front of the view; the template's own characters are never changed. When the result is false,
  // `out` may already hold the part rendered so far.
  while (!tmpl.empty()) {
    const auto open = tmpl.find("{{");
    // Only an opening pair starts an action. The closing pairs that nested JSON objects leave in
    // the template are therefore copied as plain text, here or in the text before the next action.
    if (open == std::string_view::npos) {
      *out += tmpl;
      return true;
    }
    *out += tmpl.substr(0, open);
    // The search starts behind the opening braces and takes the nearest closing pair, so an action
    // cannot itself contain one.
    const auto close = tmpl.find("}}", open + 2);
    if (close == std::string_view::npos) return false;
    // The length leaves out both brace pairs: in "{{.Host}}" open is 0 and close is 7, so 5
    // characters from position 2 give ".Host".
    auto action = Trim(tmpl.substr(open + 2, close - open - 2));
    bool marshal = false;
    // The blank belongs to the prefix, and 8 is its length with that blank. An action of the bare
    // word marshal does not match and then fails as an unknown field.
    if (action.starts_with("marshal ")) {
      marshal = true;
      action = Trim(action.substr(8));
    }
    // The value goes straight to `out` and is not scanned again, so braces inside a value stay
    // plain text.
    if (!Field(info, action, marshal, out)) return false;
    // `close` counts from the current start of the view, so the view must not be shortened between
    // the search and this line.
    tmpl.remove_prefix(close + 2);
  }
  // Reached when the template is empty or ends with an action; a template ending in plain text
  // returns inside the loop.
  return true;
}

// Built on the first call, which C++ makes safe between threads, and then shared by later calls;
// the const reference keeps callers from altering it.
const net::http::ServerResponse& NotFound() {
  static const auto response = net::http::ServerResponse::Text(404, "404 page not found");
  return response;
}

}  // namespace

// The initializers must keep the order in which the fields are declared, as C++20 demands. The
// template sets these texts between quotes without encoding them, and RenderDoc converts only the
// line feeds of the description, so a new text must also do without backslashes and other control
// characters.
const SwaggerInfo swaggerInfo = {
    .Version = zavo::kVersion,
    .Host = "",
    .BasePath = "/zavo",
    .Schemes = {"http"},
    .Title = "driver-zavo-alarm 推送接口",
    .Description =
        "Zavo报警平台向驱动推送报警、状态和心跳的接口。\n"
        "报警推送写入资产的BJ测点和工作表, 心跳推送写入状态类型为7的通道状态, "
        "状态推送只记录日志。",
};

// JSON strings may not contain a raw line feed, so each one in the description becomes a backslash
// and an n: "a", line feed, "b" grows from three characters to four. This suits an action between
// quotes; with marshal the backslash would be escaped a second time. The work is done on a copy
// because `info` is shared and const.
std::string RenderDoc(std::string_view templateText, const SwaggerInfo& info) {
  SwaggerInfo copy = info;
  std::string description;
  for (char c : copy.Description) {
    if (c == '\n') {
      description += "\\n";
    } else {
      description += c;
    }
  }
  copy.Description = std::move(description);
  std::string out;
  // A failed run drops the partial output and returns the template unrendered. The caller gets no
  // error; the sign of it is a document that still shows its double braces.
  if (!Render(templateText, copy, &out)) return std::string(templateText);
  return out;
}

// Keeps no result between calls: each one copies the record and walks the whole template again.
std::string ReadDoc() { return RenderDoc(kDocTemplate, swaggerInfo); }

// The returned handler owns `doc` and calls it once for each request for doc.json, so `doc` must
// not be empty and must stay callable as long as the handler is in use. Each branch returns right
// after its reply, so a request is answered once.
net::http::Handler SwaggerHandler(std::function<std::string()> doc) {
  return [doc = std::move(doc)](net::http::ServerRequest& request, const net::http::Reply& reply) {
    const std::string_view path = request.path;
    // Takes what follows the last slash: "/x/swagger/index.html" gives "index.html". Without a
    // slash rfind returns npos, and adding 1 wraps to 0, so the whole path is the name. The
    // segments before it do not matter. The name is a view into the request and holds only while
    // the request does.
    const auto name = path.substr(path.rfind('/') + 1);
    // The document and the page are tested before the embedded files, so they win over an embedded
    // file of the same name.
    if (name == "doc.json") {
      return reply(net::http::ServerResponse::Bytes(200, "application/json; charset=utf-8", doc()));
    }
    if (name == "index.html") {
      return reply(net::http::ServerResponse::Bytes(200, "text/html; charset=utf-8",
                                                    std::string(kIndexHtml)));
    }
    // A plain walk through the list; the name must match exactly, including case, and the first
    // match is served.
    for (const auto& asset : swagger::Files()) {
      if (asset.name == name) {
        // The size is passed explicitly because files such as the PNG icons contain zero bytes, at
        // which a plain C string would end. The response gets its own copy of the bytes.
        return reply(net::http::ServerResponse::Bytes(
            200, asset.contentType,
            std::string(reinterpret_cast<const char*>(asset.data), asset.size)));
      }
    }
    // Also the answer for a path that ends in a slash: its name is empty and matches neither fixed
    // name, so the index page has to be asked for by name.
    reply(NotFound());
  };
}

// One wildcard route covers the page, the document and the embedded files, so a new embedded file
// needs no route of its own. The handler is made without an argument and so uses the default
// document source of its declaration.
void MountSwagger(net::http::RouteGroup& group) { group.GET("/swagger/*any", SwaggerHandler()); }

}  // namespace bridge::docs
