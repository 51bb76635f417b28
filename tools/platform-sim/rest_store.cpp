/*
 * Answers REST requests from memory, turning a method, target and body into a status and reply
 * text. Handle parses the target, then under one mutex checks the token, lets route choose the
 * answer and appends a log entry. Stored items live in collections keyed by path, which collection
 * and create read and change. The private methods that touch shared state take no lock and rely on
 * their caller holding it, while the public readers lock for themselves. Rows created on the way
 * are gathered in a list that Handle passes to onRow once the lock is released.
 */
#include "rest_store.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <limits>

#include "net/url.h"

namespace platformsim {

namespace json = boost::json;

namespace {

constexpr int64_t kExpiresScale = 10'000'000'000;  // the exchange's "expires" is seconds * 10^10

RestReply jsonReply(int status, const json::value& v) {
  return {status, "application/json", json::serialize(v)};
}
RestReply textReply(int status, std::string text) {
  return {status, "text/plain; charset=utf-8", std::move(text)};
}

// Splits first and decodes each piece afterwards, so an encoded slash stays inside its segment.
// Empty pieces are dropped: "/core//ext/a%2Fb" gives "core", "ext" and "a/b", and a trailing slash
// changes nothing.
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view seg = path.substr(0, slash);
    if (!seg.empty()) out.push_back(net::url::Decode(seg, false));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::string joined(const std::vector<std::string>& segments, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < segments.size(); ++i) {
    if (i > 0) out += '/';
    out += segments[i];
  }
  return out;
}

// An empty result means the text did not parse. The text "null" does parse and gives a JSON null,
// so callers still have to check for the kind of value they need.
std::optional<json::value> parseJson(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return std::nullopt;
  return v;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\n' || s.front() == '\r' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// The item as the REST side shows it: with its id, unless it brought one of its own.
json::object withId(const json::object& item, const std::string& id) {
  // Works on a copy, so a generated id appears in replies but is not written into the stored item.
  json::object out = item;
  if (!out.contains("id")) out["id"] = id;
  return out;
}

// True when every member of `filter` is present in `item` with an equal value.
bool matches(const json::object& item, const json::object& filter) {
  // An empty filter matches every item. The filter {"a":1} accepts {"a":1,"b":2}, while
  // {"a":1,"c":3} rejects it because "c" is absent.
  for (const auto& kv : filter) {
    const auto* v = item.if_contains(kv.key());
    if (!v || *v != kv.value()) return false;
  }
  return true;
}

}  // namespace

std::map<std::string, std::string> ParseQuery(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (!pair.empty()) {
      // A pair without '=' becomes a key with an empty value, and only the first '=' separates.
      // "a=1&b&a=2&c=x=y" gives a="1", b="" and c="x=y"; emplace leaves the first "a" in place.
      const size_t eq = pair.find('=');
      const std::string key = net::url::Decode(pair.substr(0, eq), true);
      const std::string value = eq == std::string_view::npos
                                    ? std::string()
                                    : net::url::Decode(pair.substr(eq + 1), true);
      out.emplace(key, value);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

RestStore::RestStore(RestOptions options) : options_(std::move(options)) {}

// Runs with mu_ held when reached through tokenValid or token, so a clock supplied in the options
// must not call back into the store's locking methods.
int64_t RestStore::now() const {
  if (options_.now) return options_.now();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void RestStore::SetConfig(std::optional<std::string> document) {
  std::lock_guard lock(mu_);
  config_ = std::move(document);
}

// The expiry second itself still counts as valid: a token issued at 1000 with a lifetime of 7200
// is accepted up to 8200 and refused from 8201. The caller holds mu_.
bool RestStore::tokenValid(const std::string& token) const {
  auto it = tokens_.find(token);
  return it != tokens_.end() && now() <= it->second;
}

RestReply RestStore::Handle(const RestRequest& request) {
  const std::string_view target = request.target;
  const size_t q = target.find('?');
  const std::string_view rawPath = target.substr(0, q);
  const Query query = ParseQuery(q == std::string_view::npos ? "" : target.substr(q + 1));
  const auto segments = splitPath(rawPath);

  LoggedRequest entry;
  entry.method = request.method;
  entry.path = net::url::Decode(rawPath.substr(rawPath.starts_with('/') ? 1 : 0), false);
  entry.query = query;
  // Only the log's copy is redacted; route receives the untouched query, because token has to
  // compare the real value.
  if (auto it = entry.query.find("appsecret"); it != entry.query.end()) it->second = "***";
  // Looks names up exactly as written, so they must be given in lower case like the keys of the
  // header map. A missing header reads as an empty string.
  auto header = [&](const char* name) -> std::string {
    auto it = request.headers.find(name);
    return it == request.headers.end() ? std::string() : it->second;
  };
  entry.host = header("host");
  entry.hasAuthorization = request.headers.count("authorization") > 0;
  entry.requestType = header("request-type");
  entry.body = request.body;

  std::vector<Saved> saved;
  RestReply reply;
  {
    std::lock_guard lock(mu_);
    // Worked out for every request, even when no token is required, so that the log shows whether
    // the client sent a valid one.
    entry.authorized = entry.hasAuthorization && tokenValid(header("authorization"));
    const bool isToken = segments.size() == 3 && segments[0] == "core" && segments[1] == "auth" &&
                         segments[2] == "token";
    const bool isConfig = segments.size() == 5 && segments[0] == "driver" &&
                          segments[1] == "driver" && segments[4] == "config";
    // The token exchange has to stay open because it is where a client gets its token; the
    // configuration document is served without one too. The 401 text tells a missing header from a
    // token that is unknown or past its time.
    if (options_.requireToken && !isToken && !isConfig && !entry.authorized) {
      reply =
          textReply(401, entry.hasAuthorization ? "token invalid or expired" : "token required");
    } else {
      reply = route(request.method, segments, query, request.body, saved);
    }
    entry.status = reply.status;
    // Refused requests are logged as well. The entry is appended before the log is trimmed, so a
    // limit of 0 leaves the log empty. Logging in the same locked section as the routing keeps the
    // entries in the order the requests took effect.
    log_.push_back(std::move(entry));
    while (log_.size() > options_.requestLogLimit) log_.pop_front();
  }
  // The mutex is free again here, so the callback may call Rows or Requests without deadlocking.
  // Callbacks from requests served at the same time can overlap.
  if (onRow) {
    for (const auto& row : saved) onRow(row.table, row.json);
  }
  return reply;
}

// The branches go from specific to general, and the order matters: the last one takes any path of
// two or three segments and would read "core/auth/token" as item "token" of collection
// "core/auth". mu_ must be held.
RestReply RestStore::route(const std::string& method, const std::vector<std::string>& segments,
                           const Query& query, const std::string& body, std::vector<Saved>& saved) {
  const size_t n = segments.size();
  // False for an index past the end, so a test can never read outside the segments.
  auto at = [&](size_t i, const char* text) { return i < n && segments[i] == text; };

  if (n == 3 && at(0, "core") && at(1, "auth") && at(2, "token")) {
    if (method != "GET") return textReply(405, "method not allowed");
    return token(query);
  }
  if (n == 5 && at(0, "driver") && at(1, "driver") && at(4, "config")) {
    if (method != "GET") return textReply(405, "method not allowed");
    if (!config_) return textReply(404, "no configuration");
    // The document is sent exactly as it was set, without being parsed or checked here.
    return {200, "application/json", *config_};
  }
  if (n == 4 && at(0, "driver") && at(1, "driver") && at(3, "command")) {
    if (method != "POST") return textReply(405, "method not allowed");
    return jsonReply(200, json::object{});
  }
  if (n == 3 && at(0, "core") && at(1, "data") && (at(2, "latest") || at(2, "query"))) {
    if (method != "GET" && method != "POST") return textReply(405, "method not allowed");
    if (at(2, "latest")) return jsonReply(200, json::array{});
    return jsonReply(200, json::object{{"results", json::array{}}});
  }
  if (n == 4 && at(0, "core") && at(1, "node") && at(2, "tag")) {
    if (method != "GET") return textReply(405, "method not allowed");
    auto c = collections_.find("core/node");
    if (c == collections_.end()) return textReply(404, "not found");
    // Reads the same "core/node" collection that the general branch fills, so a node has to be
    // created there first. A node without "tags" answers with an empty list instead of 404.
    auto it = c->second.items.find(segments[3]);
    if (it == c->second.items.end()) return textReply(404, "not found");
    const auto* tags = it->second.if_contains("tags");
    return jsonReply(200, tags ? *tags : json::value(json::array{}));
  }
  if (n == 4 && at(0, "gateway") && at(1, "gateway") && at(2, "type")) {
    if (method != "GET") return textReply(405, "method not allowed");
    json::array out;
    if (auto c = collections_.find("gateway/gateway"); c != collections_.end()) {
      for (const auto& item : list(c->second)) {
        const auto* type = item.as_object().if_contains("type");
        // A gateway whose "type" is missing or not a string is passed over. No match, or no
        // gateways at all, gives an empty list with status 200.
        if (type && type->is_string() && type->as_string() == segments[3]) out.push_back(item);
      }
    }
    return jsonReply(200, out);
  }
  if (n >= 3 && at(0, "core") && at(1, "ext")) {
    const std::string& table = segments[2];
    const std::string key = "core/ext/" + table;
    if (n == 3) return collection(method, key, std::nullopt, body, query, table, saved);
    // Only POST gives "many" this meaning; with another method it falls through to the line for
    // single rows and is taken as a row id.
    if (n == 4 && segments[3] == "many" && method == "POST") {
      auto rows = parseJson(body);
      if (!rows || !rows->is_array()) return textReply(400, "a list of rows is required");
      auto& c = collections_[key];
      json::array created;
      for (auto& row : rows->as_array()) {
        auto one = create(c, row, table, saved);
        // Rows are created one at a time, and the first refused row ends the request with its own
        // error. The rows before it stay stored and stay in saved, so they are still reported to
        // onRow.
        if (one.status != 200) return one;
        created.push_back(json::parse(one.body));
      }
      return jsonReply(200, created);
    }
    if (n == 4) return collection(method, key, segments[3], body, query, table, saved);
    return textReply(404, "not found");
  }
  if (n == 2 || n == 3) {
    // The key is the first two segments and the third is the item id. "a/b/7?archive=true"
    // therefore means item "7" of "a/b#archive", which shares nothing with "a/b", not even the id
    // counter.
    std::string key = joined(segments, 2);
    // Archived warnings are kept apart from the current ones.
    if (auto a = query.find("archive"); a != query.end() && a->second == "true") key += "#archive";
    return collection(method, key, n == 3 ? std::optional(segments[2]) : std::nullopt, body, query,
                      std::nullopt, saved);
  }
  return textReply(404, "not found");
}

RestReply RestStore::token(const Query& query) {
  auto param = [&](const char* name) {
    auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
  };
  // A missing parameter reads as an empty string, so it fails against a configured value. Each
  // check is skipped when its option is empty.
  if ((!options_.appKey.empty() && param("appkey") != options_.appKey) ||
      (!options_.appSecret.empty() && param("appsecret") != options_.appSecret)) {
    return textReply(401, "invalid appkey or appsecret");
  }
  // The serial makes each token of this store distinct, so issuing a new one leaves earlier tokens
  // valid until they expire.
  const std::string token = "sim-token-" + std::to_string(++tokenSerial_);
  // Keeps the scaled lifetime within 64 bits.
  const int64_t lifetime =
      std::min(options_.tokenExpiresSeconds, std::numeric_limits<int64_t>::max() / kExpiresScale);
  // The expiry is kept in plain seconds and only the reply carries the scaled number. The default
  // 7200 is reported as 72000000000000; the cap above works out at 922337203 seconds.
  tokens_[token] = now() + lifetime;
  return jsonReply(200, json::object{{"token", token}, {"expires", lifetime * kExpiresScale}});
}

json::array RestStore::list(const Collection& c) const {
  json::array out;
  // Walks order because the map sorts by id as text, which would put "10" before "2". Every id in
  // order must have an item, or at() throws.
  for (const auto& id : c.order) out.push_back(withId(c.items.at(id), id));
  return out;
}

RestReply RestStore::create(Collection& c, json::value item,
                            const std::optional<std::string>& worksheet,
                            std::vector<Saved>& saved) {
  if (!item.is_object()) return textReply(400, "an object is required");
  // All refusals come before the first change to the items, so a refused creation stores nothing.
  // A full collection answers 507 even if the id is also a duplicate.
  if (c.items.size() >= options_.itemLimit) return textReply(507, "collection full");
  auto& obj = item.as_object();
  std::string id;
  if (const auto* given = obj.if_contains("id"); given && given->is_string()) {
    id = std::string(given->as_string());
  } else {
    // The counter moves on even if the id turns out to be taken. If a client already supplied "1",
    // the first generated id gets 409 and the next attempt tries "2".
    id = std::to_string(c.nextId++);
  }
  if (c.items.count(id)) return textReply(409, "id exists");
  // The map and the order list must change together; list, Rows and the DELETE branch depend on
  // them holding the same ids.
  c.items[id] = obj;
  c.order.push_back(id);
  // Rows are noted as stored, without a generated id. Only worksheet paths pass a name, so other
  // collections report nothing.
  if (worksheet) saved.push_back({*worksheet, json::serialize(obj)});
  return jsonReply(200, withId(obj, id));
}

RestReply RestStore::collection(const std::string& method, const std::string& key,
                                const std::optional<std::string>& id, const std::string& body,
                                const Query& query, const std::optional<std::string>& worksheet,
                                std::vector<Saved>& saved) {
  if (!id) {
    if (method == "GET") {
      json::object filter;
      if (auto q = query.find("query"); q != query.end()) {
        auto parsed = parseJson(q->second);
        if (!parsed) return textReply(400, "query is not JSON");
        // Valid JSON that is not an object leaves the filter empty, so the whole collection is
        // returned.
        if (parsed->is_object()) filter = parsed->as_object();
      }
      json::array out;
      if (auto c = collections_.find(key); c != collections_.end()) {
        // Filtering sees items with their id added, so {"id":"3"} also finds an item whose id was
        // generated.
        for (auto& item : list(c->second)) {
          if (matches(item.as_object(), filter)) out.push_back(item);
        }
      }
      return jsonReply(200, out);
    }
    if (method == "POST") {
      auto item = parseJson(body);
      if (!item) return textReply(400, "body is not JSON");
      auto reply = create(collections_[key], std::move(*item), worksheet, saved);
      // A single row is reported as the driver sent it, when that fits on one line.
      const std::string_view sent = trim(body);
      // On success create has just appended this row, so back() is the right entry. A body of {
      // "a": 1 } with a trailing newline is reported with its inner spaces, not as {"a":1}; a body
      // spread over several lines keeps the compact form.
      if (reply.status == 200 && worksheet && !saved.empty() &&
          sent.find_first_of("\r\n") == std::string_view::npos) {
        saved.back().json = std::string(sent);
      }
      return reply;
    }
    return textReply(405, "method not allowed");
  }
  // Uses find, not the index operator, so that asking for an unknown path does not create an empty
  // collection.
  auto c = collections_.find(key);
  if (c == collections_.end() || !c->second.items.count(*id)) {
    return textReply(404, "not found");
  }
  auto& items = c->second.items;
  if (method == "GET") return jsonReply(200, withId(items.at(*id), *id));
  if (method == "DELETE") {
    items.erase(*id);
    auto& order = c->second.order;
    // The id was found in items above, so it is in order as well. The counter is not turned back,
    // and a deleted generated id is not handed out again by it.
    order.erase(std::find(order.begin(), order.end(), *id));
    return jsonReply(200, json::object{{"id", *id}});
  }
  if (method == "PATCH" || method == "PUT") {
    auto item = parseJson(body);
    if (!item || !item->is_object()) return textReply(400, "an object is required");
    if (method == "PUT") {
      items[*id] = item->as_object();
    } else {
      // Merges top-level members only: a nested object is replaced whole, and null is stored as a
      // value. {"a":1,"b":2} patched with {"b":null} becomes {"a":1,"b":null}.
      for (const auto& kv : item->as_object()) items[*id][kv.key()] = kv.value();
    }
    return jsonReply(200, withId(items.at(*id), *id));
  }
  return textReply(405, "method not allowed");
}

std::vector<LoggedRequest> RestStore::Requests() const {
  std::lock_guard lock(mu_);
  return {log_.begin(), log_.end()};
}

std::string RestStore::RequestsJson() const {
  json::array out;
  // Requests takes the lock and returns a copy, so this method must not lock mu_ itself; the mutex
  // is not recursive.
  for (const auto& r : Requests()) {
    json::object query;
    for (const auto& [k, v] : r.query) query[k] = v;
    out.push_back(json::object{{"method", r.method},
                               {"path", r.path},
                               {"query", std::move(query)},
                               {"host", r.host},
                               {"hasAuthorization", r.hasAuthorization},
                               {"authorized", r.authorized},
                               {"requestType", r.requestType},
                               {"body", r.body},
                               {"status", r.status}});
  }
  return json::serialize(out);
}

// Gives the rows as stored, so a generated id is absent here although a GET for the same row shows
// it. An unknown table gives an empty list.
json::array RestStore::Rows(const std::string& table) const {
  std::lock_guard lock(mu_);
  json::array out;
  auto c = collections_.find("core/ext/" + table);
  if (c == collections_.end()) return out;
  for (const auto& id : c->second.order) out.push_back(c->second.items.at(id));
  return out;
}

std::string RestStore::RowsJson() const {
  std::lock_guard lock(mu_);
  json::object out;
  constexpr std::string_view kPrefix = "core/ext/";
  for (const auto& [key, c] : collections_) {
    if (!key.starts_with(kPrefix)) continue;
    json::array rows;
    for (const auto& id : c.order) rows.push_back(c.items.at(id));
    // Cuts the prefix off the key, so "core/ext/t1" is listed as "t1".
    out[key.substr(kPrefix.size())] = std::move(rows);
  }
  return json::serialize(out);
}

}  // namespace platformsim
