/*
 * Moves the by-value options into the Server, so a caller's temporary isn't copied.
 */
#include "base/http_server.h"

namespace base::http {
struct Server::Impl {};
Server::Server(ServerOptions options) : options_(std::move(options)) {}
Server::~Server() = default;
}  // namespace base::http
