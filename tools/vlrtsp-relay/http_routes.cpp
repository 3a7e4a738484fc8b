// SPDX-License-Identifier: LGPL-2.1-or-later
#include "http_routes.h"

#include <cstdio>
#include <string>

#include "http_listener.h"
#include "page.h"

namespace relay {

namespace {

// The body is a local string, hence SOUP_MEMORY_COPY: libsoup sends it after this function has
// returned.
void answer_text(SoupServerMessage* message, guint status, const std::string& text) {
  soup_server_message_set_status(message, status, nullptr);
  const std::string body = text + "\n";
  soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_COPY, body.data(),
                                   body.size());
}

// A dashboard of another origin may play and end a session: its script has
// to read Location, and Link for the ICE servers.
void allow_other_origins(SoupServerMessage* message) {
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
  soup_message_headers_replace(headers, "Access-Control-Allow-Origin", "*");
  soup_message_headers_replace(headers, "Access-Control-Allow-Methods",
                               "GET, POST, DELETE, PATCH, OPTIONS");
  soup_message_headers_replace(headers, "Access-Control-Allow-Headers",
                               "Content-Type, Authorization, If-Match");
  soup_message_headers_replace(headers, "Access-Control-Expose-Headers", "Location, Link");
}

// Every answer closes its connection. libsoup 3.2 leaves some kept-alive
// connections open after their client has gone (CLOSE_WAIT), a descriptor
// each, so requests alone would use up the relay's; a page makes few
// requests, and a new connection for each costs nothing here.
void close_after_answer(SoupServer*, SoupServerMessage* message, gpointer) {
  soup_message_headers_replace(soup_server_message_get_response_headers(message), "Connection",
                               "close");
}

}  // namespace

// The main stream's page links to the sub-stream's, if any, and back.
http_routes::http_routes(const options& o, const feed_list& feeds, whep_sessions& whep,
                         snapshots& shots, onvif_services& onvif)
    : options_(o), feeds_(feeds), whep_(whep), shots_(shots), onvif_(onvif) {
  for (size_t i = 0; i < feeds_.size(); ++i) {
    const camera_feed* other = i > 0 ? feeds_[0] : feeds_.size() > 1 ? feeds_[1] : nullptr;
    pages_.push_back(other ? page_html(other->path() + "/", i > 0 ? "main stream" : "sub-stream")
                           : page_html("", ""));
  }
}

http_routes::~http_routes() {
  // Null when start never ran. After a failed listen the server is still set and is released here.
  if (server_) {
    soup_server_disconnect(server_);
    g_object_unref(server_);
  }
}

bool http_routes::start(const login* guard) {
  server_ = soup_server_new("server-header", "vlrtsp-relay", "tls-certificate", tls_, nullptr);
  g_signal_connect(server_, "request-started", G_CALLBACK(close_after_answer), nullptr);
  guard_ = guard;
  if (guard) guard->guard(server_);
  soup_server_add_early_handler(server_, nullptr, on_early, this, nullptr);
  soup_server_add_handler(server_, nullptr, on_request, this, nullptr);
  GError* error = nullptr;
  if (!listen_for(server_, guint(std::stoi(options_.http_port)), &error)) {
    std::fprintf(stderr, "vlrtsp-relay: cannot listen on HTTP port %s: %s\n",
                 options_.http_port.c_str(), error ? error->message : "?");
    g_clear_error(&error);
    return false;
  }
  return true;
}

// Before the body is read: a body that is too large, or of no stated length,
// is refused unread.
void http_routes::on_early(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                           gpointer) {
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(message);
  const SoupEncoding encoding = soup_message_headers_get_encoding(headers);
  const bool soap = onvif_services::serves(path);
  if (encoding == SOUP_ENCODING_CHUNKED || encoding == SOUP_ENCODING_EOF) {
    const char* why = "a request body needs a Content-Length";
    if (soap) return onvif_services::refuse(message, 411, why);
    allow_other_origins(message);
    answer_text(message, 411, why);
  } else if (encoding == SOUP_ENCODING_CONTENT_LENGTH &&
             soup_message_headers_get_content_length(headers) > body_limit) {
    const char* why = "the request body is larger than 64 KiB";
    if (soap) return onvif_services::refuse(message, 413, why);
    allow_other_origins(message);
    answer_text(message, 413, why);
  }
}

void http_routes::on_request(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                             gpointer self) {
  auto* routes = static_cast<http_routes*>(self);
  const std::string at = path;
  if (onvif_services::serves(at)) return routes->onvif_.answer(message, at);
  allow_other_origins(message);
  const std::string method = soup_server_message_get_method(message);
  const size_t feed = routes->feed_at(at);
  if (feed == routes->feeds_.size()) return answer_text(message, 404, "not found");
  routes->route(message, method, feed, at.substr(routes->feeds_[feed]->path().size()));
}

// The feed whose path the request's is, or lies under (the longest such);
// feeds_.size() for none.
size_t http_routes::feed_at(const std::string& at) const {
  size_t found = feeds_.size();
  for (size_t i = 0; i < feeds_.size(); ++i) {
    const std::string& base = feeds_[i]->path();
    const bool under = at.compare(0, base.size(), base) == 0 &&
                       (at.size() == base.size() || at[base.size()] == '/');
    if (under && (found == feeds_.size() || base.size() > feeds_[found]->path().size())) found = i;
  }
  return found;
}

void http_routes::route(SoupServerMessage* message, const std::string& method, size_t feed,
                        const std::string& rest) {
  camera_feed& stream = *feeds_[feed];
  if (method == "OPTIONS") {
    // A client learns the ICE servers before it makes its offer; OPTIONS
    // needs no login (preflights carry none), TURN logins do.
    if (ice_ && rest == "/whep" && (!guard_ || guard_->accepts(message)) &&
        !soup_message_headers_get_one(soup_server_message_get_request_headers(message),
                                      "Access-Control-Request-Method"))
      ice_->add_links(soup_server_message_get_response_headers(message), ice_->for_session());
    soup_server_message_set_status(message, 204, nullptr);
    return;
  }
  if (rest.empty() && (method == "GET" || method == "HEAD")) {
    soup_server_message_set_redirect(message, 301, (stream.path() + "/").c_str());
    return;
  }
  if (rest == "/") {
    if (method != "GET" && method != "HEAD") return answer_text(message, 405, "GET only");
    const std::string& page = pages_[feed];
    soup_server_message_set_status(message, 200, nullptr);
    soup_message_headers_replace(soup_server_message_get_response_headers(message), "Cache-Control",
                                 "no-store");
    // pages_ lasts as long as the server.
    soup_server_message_set_response(message, "text/html; charset=utf-8", SOUP_MEMORY_STATIC,
                                     page.data(), page.size());
    return;
  }
  if (rest == "/snapshot.jpg" && feed == 0) {  // the main stream's alone
    if (method != "GET" && method != "HEAD") return answer_text(message, 405, "GET only");
    return shots_.take(message);
  }
  if (rest == "/whep") {
    if (method != "POST") return answer_text(message, 405, "POST an SDP offer");
    return offer(message, stream);
  }
  if (rest.compare(0, 6, "/whep/") == 0) {
    const std::string id = rest.substr(6);
    // No trickle ICE: the offer carries the browser's candidates.
    if (method == "PATCH")
      return answer_text(message, 405, "no trickle ICE: send them in the offer");
    if (method != "DELETE") return answer_text(message, 405, "DELETE ends the session");
    if (!whep_.end(id, stream)) return answer_text(message, 404, "no such session");
    soup_server_message_set_status(message, 200, nullptr);
    return;
  }
  answer_text(message, 404, "not found");
}

// POST P/whep: an SDP offer for a session on feed.
void http_routes::offer(SoupServerMessage* message, camera_feed& feed) {
  const char* type = soup_message_headers_get_content_type(
      soup_server_message_get_request_headers(message), nullptr);
  if (!type || g_ascii_strcasecmp(type, "application/sdp") != 0)
    return answer_text(message, 415, "the offer must be application/sdp");
  GBytes* body = soup_message_body_flatten(soup_server_message_get_request_body(message));
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(body, &size));
  const std::string sdp = data ? std::string(data, size) : std::string();
  g_bytes_unref(body);
  if (sdp.find('\0') != std::string::npos)
    return answer_text(message, 400, "the offer holds a NUL byte");
  whep_.offer(message, sdp, feed, feed.path() + "/whep/");
}

}  // namespace relay
