// SPDX-License-Identifier: LGPL-2.1-or-later
#include "soap_envelope.h"

#include <glib.h>

#include <cstring>
#include <utility>

namespace relay {
namespace soap {

namespace {

using scope = std::vector<std::pair<std::string, std::string>>;  // prefix, URI

struct reader {
  // Pointers into the children vectors stay valid: a vector grows only while its parent is the
  // innermost open element, and by then the earlier siblings, which may move, are closed and no
  // longer listed here.
  std::vector<element*> open;  // the elements being read, the root first
  // Pushed and popped in step with open, with an empty entry for an element that declares nothing.
  std::vector<scope> scopes;   // the namespace declarations of each
  element* root = nullptr;
  size_t elements = 0;
  std::string problem;
};

// Searches from the innermost element outwards, so a nearer declaration hides an outer one of the
// same prefix. The empty prefix stands for the default namespace. An unknown prefix gives an empty
// string, which on_start refuses for a prefixed element.
std::string resolve(const reader& r, const std::string& prefix) {
  for (auto s = r.scopes.rbegin(); s != r.scopes.rend(); ++s)
    for (const auto& d : *s)
      if (d.first == prefix) return d.second;
  return prefix == "xml" ? "http://www.w3.org/XML/1998/namespace" : "";
}

// "s:Body" gives "s" and "Body"; "Body" gives an empty prefix and "Body".
void split(const char* qualified, std::string& prefix, std::string& local) {
  const char* colon = std::strchr(qualified, ':');
  prefix = colon ? std::string(qualified, colon) : "";
  local = colon ? colon + 1 : qualified;
}

// Setting the error makes GMarkup stop parsing. The reason is also kept in the reader, where
// parse_envelope prefers it to its general message.
gboolean refuse(GError** error, reader& r, const char* why) {
  r.problem = why;
  g_set_error_literal(error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT, why);
  return FALSE;
}

void on_start(GMarkupParseContext*, const char* name, const char** keys, const char** values,
              gpointer data, GError** error) {
  reader& r = *static_cast<reader*>(data);
  // Checked before anything is added: with 32 elements open, a 33rd level is refused. The count
  // below lets 2000 elements through and refuses the next.
  if (r.open.size() >= depth_limit) return (void)refuse(error, r, "the XML is nested too deeply");
  if (++r.elements > element_limit) return (void)refuse(error, r, "the XML has too many elements");
  scope declared;
  // Declarations are gathered before any name is resolved, since an element may use a prefix that
  // its own attributes declare, as in <s:Envelope xmlns:s="...">.
  for (size_t i = 0; keys[i]; ++i) {
    if (std::strcmp(keys[i], "xmlns") == 0) declared.emplace_back("", values[i]);
    if (std::strncmp(keys[i], "xmlns:", 6) == 0) declared.emplace_back(keys[i] + 6, values[i]);
  }
  r.scopes.push_back(std::move(declared));
  element* e;
  if (r.open.empty()) {
    // The root is the caller's own element, filled in place; the others are created inside their
    // parent.
    e = r.root;
  } else {
    r.open.back()->children.emplace_back();
    e = &r.open.back()->children.back();
  }
  std::string prefix;
  split(name, prefix, e->name);
  e->ns = resolve(r, prefix);
  if (!prefix.empty() && e->ns.empty())
    return (void)refuse(error, r, "an element's prefix has no namespace");
  // Second pass, for the ordinary attributes: namespace declarations are left out, and the others
  // keep only their local name, so "wsse:Type" is stored as "Type".
  for (size_t i = 0; keys[i]; ++i) {
    std::string p, local;
    split(keys[i], p, local);
    if (p != "xmlns" && std::strcmp(keys[i], "xmlns") != 0)
      e->attributes.emplace_back(local, values[i]);
  }
  r.open.push_back(e);
}

void on_end(GMarkupParseContext*, const char*, gpointer data, GError**) {
  reader& r = *static_cast<reader*>(data);
  r.open.pop_back();
  r.scopes.pop_back();
}

void on_text(GMarkupParseContext*, const char* text, gsize size, gpointer data, GError**) {
  reader& r = *static_cast<reader*>(data);
  // Appended, because the text may come in several pieces, for instance around child elements.
  // Text inside a child goes to the child. White space between elements is kept too, hence the
  // trimming by readers.
  if (!r.open.empty()) r.open.back()->text.append(text, size);
}

// Comments and the XML declaration pass; a document type, and with it any
// entity of its own, does not.
void on_passthrough(GMarkupParseContext*, const char* text, gsize size, gpointer data,
                    GError** error) {
  reader& r = *static_cast<reader*>(data);
  // Four characters are enough to tell "<!--" from another "<!"; "<?xml" does not begin with "<!"
  // and passes.
  const std::string start(text, size < 4 ? size : 4);
  if (start.rfind("<!", 0) == 0 && start != "<!--")
    refuse(error, r, "the XML has a document type or a declaration of its own");
}

// " a b\n" becomes "a b"; text of white space alone becomes empty.
std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Leaves out untouched when there is no token, so its user stays empty. Username and Nonce are
// matched by local name alone, Password and Created also by namespace; Created belongs to the
// utility one.
void read_token(const element& header, username_token& out) {
  const element* security = header.child("Security", security_ns);
  const element* token = security ? security->child("UsernameToken", security_ns) : nullptr;
  if (!token) return;
  const element* password = token->child("Password", security_ns);
  out.user = trimmed(token->text_at({"Username"}));
  out.password = password ? trimmed(password->text) : "";
  out.password_type = password ? password->attribute("Type") : "";
  out.nonce = trimmed(token->text_at({"Nonce"}));
  const element* created = token->child("Created", utility_ns);
  out.created = created ? trimmed(created->text) : "";
}

}  // namespace

const element* element::child(const char* local, const char* in_ns) const {
  for (const element& c : children)
    if (c.name == local && (!in_ns || c.ns == in_ns)) return &c;
  return nullptr;
}

// Takes the first match at each step and does not go back to try a later sibling. A missing
// element and an empty one give the same result.
std::string element::text_at(std::initializer_list<const char*> path) const {
  const element* at = this;
  for (const char* local : path)
    if (!(at = at->child(local))) return "";
  return trimmed(at->text);
}

std::string element::attribute(const char* local) const {
  for (const auto& a : attributes)
    if (a.first == local) return a.second;
  return "";
}

// Parses into out.root, which must be fresh, as children and text are added to what is there. The
// token is read only once the envelope and its Body have been accepted.
parse_outcome parse_envelope(const std::string& xml, envelope& out, std::string& problem) {
  reader r;
  r.root = &out.root;
  const GMarkupParser parser = {on_start, on_end, on_text, on_passthrough, nullptr};
  // With this flag CDATA reaches on_text as plain text; otherwise it would go to on_passthrough
  // and be refused for its "<!".
  GMarkupParseContext* context = g_markup_parse_context_new(
      &parser, GMarkupParseFlags(G_MARKUP_TREAT_CDATA_AS_TEXT), &r, nullptr);
  GError* error = nullptr;
  // end_parse catches a document that stops before its root is closed. It is skipped after a
  // failed parse, so error is set at most once.
  const bool read = g_markup_parse_context_parse(context, xml.data(), gssize(xml.size()), &error) &&
                    g_markup_parse_context_end_parse(context, &error);
  if (!read) problem = !r.problem.empty() ? r.problem : "the request is not well-formed XML";
  g_clear_error(&error);
  g_markup_parse_context_free(context);
  if (!read) return parse_outcome::malformed;
  // The name is tested before the namespace, so an Envelope of another SOAP version gets
  // not_soap12 and any other root malformed.
  if (out.root.name != "Envelope") {
    problem = "the request is not a SOAP envelope";
    return parse_outcome::malformed;
  }
  if (out.root.ns != envelope_ns) {
    problem = "only SOAP 1.2 envelopes are understood";
    return parse_outcome::not_soap12;
  }
  const element* body = out.root.child("Body", envelope_ns);
  if (!body || body->children.empty()) {
    problem = "the envelope has no Body with a call in it";
    return parse_outcome::malformed;
  }
  // The tree no longer grows after parsing, so this pointer holds as long as out does.
  out.action = &body->children.front();
  if (const element* header = out.root.child("Header", envelope_ns)) read_token(*header, out.token);
  return parse_outcome::ok;
}

// One pass over the input, so the ampersands it writes are not escaped again: "a<b" gives
// "a&lt;b", while "&lt;" gives "&amp;lt;".
std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// body goes in as it is: values inside it must have been through escape() already.
std::string wrap(const std::string& body) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<s:Envelope xmlns:s=\"") +
         envelope_ns + "\" xmlns:tds=\"" + device_ns + "\" xmlns:trt=\"" + media_ns +
         "\" xmlns:tt=\"" + schema_ns +
         "\" xmlns:ter=\"http://www.onvif.org/ver10/error\"><s:Body>" + body +
         "</s:Body></s:Envelope>\n";
}

// Only reason is escaped. code gets the "s:" prefix here, while subcode must bring its own; wrap()
// declares both, so the result is meant to go inside it.
std::string fault(const char* code, const char* subcode, const std::string& reason) {
  return std::string("<s:Fault><s:Code><s:Value>s:") + code + "</s:Value><s:Subcode><s:Value>" +
         subcode + "</s:Value></s:Subcode></s:Code><s:Reason><s:Text xml:lang=\"en\">" +
         escape(reason) + "</s:Text></s:Reason></s:Fault>";
}

answer ok(std::string body) { return {200, std::move(body)}; }

answer sender_fault(const char* subcode, const std::string& reason) {
  return {400, fault("Sender", subcode, reason)};
}

answer receiver_fault(const char* subcode, const std::string& reason) {
  return {500, fault("Receiver", subcode, reason)};
}

}  // namespace soap
}  // namespace relay
