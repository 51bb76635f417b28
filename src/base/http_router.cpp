/*
 * Builds and destroys Router here, where Impl is complete, as unique_ptr needs.
 */
#include "base/http_server.h"

namespace base::http {
struct Router::Impl {};
Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;
}  // namespace base::http
