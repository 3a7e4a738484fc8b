/*
 * Serves the relay's web page, snapshots and WHEP sessions over HTTP with libsoup. A request first
 * meets the early handler, which looks at the headers alone and can refuse the body. If it set no
 * status, the main handler strips the configured base path and picks a route by the rest and the
 * method. Snapshots and sessions are passed on to their own objects, while the page and the errors
 * are answered here. The handlers hold a plain pointer to this object, so it must live as long as
 * the server.
 */
#include "http_routes.h"

#include <cstdio>
#include <cstring>
#include <string>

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
// to read Location.
void allow_other_origins(SoupServerMessage* message) {
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
  soup_message_headers_replace(headers, "Access-Control-Allow-Origin", "*");
  soup_message_headers_replace(headers, "Access-Control-Allow-Methods",
                               "GET, POST, DELETE, PATCH, OPTIONS");
  // A browser asks with OPTIONS before it sends an application/sdp POST or a DELETE to another
  // origin, and goes on only if the method and headers are listed here.
  soup_message_headers_replace(headers, "Access-Control-Allow-Headers",
                               "Content-Type, Authorization, If-Match");
  soup_message_headers_replace(headers, "Access-Control-Expose-Headers", "Location");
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

http_routes::~http_routes() {
  // Null when start never ran. After a failed listen the server is still set and is released here.
  if (server_) {
    soup_server_disconnect(server_);
    g_object_unref(server_);
  }
}

// Installs the guard, if there is one, and both handlers before listening, so no request can
// arrive ahead of them. http_port has to begin with a number, since std::stoi throws otherwise.
bool http_routes::start(const login* guard) {
  server_ = soup_server_new("server-header", "vlrtsp-relay", nullptr);
  g_signal_connect(server_, "request-started", G_CALLBACK(close_after_answer), nullptr);
  if (guard) guard->guard(server_);
  soup_server_add_early_handler(server_, nullptr, on_early, this, nullptr);
  soup_server_add_handler(server_, nullptr, on_request, this, nullptr);
  GError* error = nullptr;
  if (!soup_server_listen_all(server_, guint(std::stoi(options_.http_port)),
                              SoupServerListenOptions(0), &error)) {
    std::fprintf(stderr, "vlrtsp-relay: cannot listen on HTTP port %s: %s\n",
                 options_.http_port.c_str(), error ? error->message : "?");
    g_clear_error(&error);
    return false;
  }
  return true;
}

// Before the body is read: a body that is too large, or of no stated length,
// is refused unread.
void http_routes::on_early(SoupServer*, SoupServerMessage* message, const char*, GHashTable*,
                           gpointer) {
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(message);
  const SoupEncoding encoding = soup_message_headers_get_encoding(headers);
  // A request with neither a length nor chunked coding counts as having no body and passes, as a
  // plain GET does.
  if (encoding == SOUP_ENCODING_CHUNKED || encoding == SOUP_ENCODING_EOF) {
    // Once a status is set here libsoup skips on_request, which otherwise adds these headers;
    // without them a page of another origin could not read the refusal.
    allow_other_origins(message);
    answer_text(message, 411, "a request body needs a Content-Length");
  } else if (encoding == SOUP_ENCODING_CONTENT_LENGTH &&
             soup_message_headers_get_content_length(headers) > body_limit) {
    allow_other_origins(message);
    answer_text(message, 413, "the request body is larger than 64 KiB");
  }
}

void http_routes::on_request(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                             gpointer self) {
  auto* routes = static_cast<http_routes*>(self);
  // Set before anything is decided, so that errors carry the headers too.
  allow_other_origins(message);
  const std::string method = soup_server_message_get_method(message);
  const std::string& base = routes->options_.path;
  const std::string at = path;
  // compare looks at no more than the path holds, so a path shorter than the base just fails to
  // match. With base "/cam", "/cam/whep" leaves "/whep", while "/camera" leaves "era", which no
  // route takes.
  if (at.compare(0, base.size(), base) != 0) return answer_text(message, 404, "not found");
  routes->route(message, method, at.substr(base.size()));
}

void http_routes::route(SoupServerMessage* message, const std::string& method,
                        const std::string& rest) {
  // Comes before the method checks, which would answer a browser's preflight with 405. It applies
  // to every path below the base, known or not.
  if (method == "OPTIONS") {
    soup_server_message_set_status(message, 204, nullptr);
    return;
  }
  if (rest.empty() && (method == "GET" || method == "HEAD")) {
    // The slash matters for relative links: "whep" resolves to "/whep" from "/cam" but to
    // "/cam/whep" from "/cam/".
    soup_server_message_set_redirect(message, 301, (options_.path + "/").c_str());
    return;
  }
  if (rest == "/") {
    if (method != "GET" && method != "HEAD") return answer_text(message, 405, "GET only");
    const char* page = page_html();
    soup_server_message_set_status(message, 200, nullptr);
    soup_message_headers_replace(soup_server_message_get_response_headers(message), "Cache-Control",
                                 "no-store");
    // SOUP_MEMORY_STATIC makes no copy, so the text from page_html has to stay valid and unchanged
    // while answers are being sent.
    soup_server_message_set_response(message, "text/html; charset=utf-8", SOUP_MEMORY_STATIC, page,
                                     std::strlen(page));
    return;
  }
  if (rest == "/snapshot.jpg") {
    if (method != "GET" && method != "HEAD") return answer_text(message, 405, "GET only");
    return shots_.take(message);
  }
  if (rest == "/whep") {
    if (method != "POST") return answer_text(message, 405, "POST an SDP offer");
    // libsoup returns the type without its parameters, so "application/sdp; charset=utf-8" passes,
    // and the comparison ignores case.
    const char* type = soup_message_headers_get_content_type(
        soup_server_message_get_request_headers(message), nullptr);
    if (!type || g_ascii_strcasecmp(type, "application/sdp") != 0)
      return answer_text(message, 415, "the offer must be application/sdp");
    GBytes* body = soup_message_body_flatten(soup_server_message_get_request_body(message));
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(body, &size));
    // Copied by length, so a NUL inside the body survives to be found below. An empty body may
    // give a null pointer and becomes an empty offer.
    const std::string offer = data ? std::string(data, size) : std::string();
    g_bytes_unref(body);
    if (offer.find('\0') != std::string::npos)
      return answer_text(message, 400, "the offer holds a NUL byte");
    // Matches the session route below, where "/whep/ID" loses its first six characters and leaves
    // the id.
    const std::string location = options_.path + "/whep/";
    return whep_.offer(message, offer, location);
  }
  if (rest.compare(0, 6, "/whep/") == 0) {
    const std::string id = rest.substr(6);
    // No trickle ICE: the offer carries the browser's candidates.
    if (method == "PATCH")
      return answer_text(message, 405, "no trickle ICE: send them in the offer");
    if (method != "DELETE") return answer_text(message, 405, "DELETE ends the session");
    // False means no session was ended under this id, as when DELETE names an unknown one.
    if (!whep_.end(id)) return answer_text(message, 404, "no such session");
    soup_server_message_set_status(message, 200, nullptr);
    return;
  }
  answer_text(message, 404, "not found");
}

}  // namespace relay
