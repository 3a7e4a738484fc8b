// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tls_settings.h"

#include <gnutls/gnutls.h>
#include <sys/stat.h>

namespace relay {

// True with *out null means that TLS was not asked for; true with a certificate gives the caller
// its reference; false comes with a problem. problem must be empty on entry, because two of the
// tests below take any text in it as a failure.
bool load_tls(const outside_options& o, GTlsCertificate** out, std::string& problem) {
  *out = nullptr;
  if (o.tls_certificate.empty() && o.tls_key.empty()) {
    if (o.rtsps) problem = "--rtsps needs --tls-certificate and --tls-key";
    return problem.empty();
  }
  if (o.tls_certificate.empty() || o.tls_key.empty()) {
    problem = "TLS needs both --tls-certificate and --tls-key";
    return false;
  }
  struct stat st {};
  if (stat(o.tls_key.c_str(), &st) != 0) {
    problem = "cannot read the TLS key " + o.tls_key;
    return false;
  }
  // Any permission bit for group or others is enough to refuse: 0640 fails, 0600 and 0400 pass.
  if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    problem = "the TLS key " + o.tls_key + " is readable by others than its owner: chmod 600 it";
    return false;
  }
  // GIO takes a key that is not the certificate's; GnuTLS compares them.
  gnutls_certificate_credentials_t pair = nullptr;
  gnutls_certificate_allocate_credentials(&pair);
  const int paired = gnutls_certificate_set_x509_key_file(pair, o.tls_certificate.c_str(),
                                                          o.tls_key.c_str(), GNUTLS_X509_FMT_PEM);
  // These credentials serve only for the comparison; the certificate that is used is loaded by GIO
  // below.
  gnutls_certificate_free_credentials(pair);
  // Other GnuTLS errors are not reported here: the files go on to GIO, whose message says what is
  // wrong with them.
  if (paired == GNUTLS_E_CERTIFICATE_KEY_MISMATCH) {
    problem = "the TLS certificate " + o.tls_certificate + " is not the key " + o.tls_key + "'s";
    return false;
  }
  GError* error = nullptr;
  GTlsCertificate* certificate =
      g_tls_certificate_new_from_files(o.tls_certificate.c_str(), o.tls_key.c_str(), &error);
  if (!certificate) {
    problem = "the TLS certificate " + o.tls_certificate + " or its key " + o.tls_key +
              " is refused: " + (error ? error->message : "?");
    g_clear_error(&error);
    return false;
  }
  GDateTime* now = g_date_time_new_now_utc();
  GDateTime* after = g_tls_certificate_get_not_valid_after(certificate);
  GDateTime* before = g_tls_certificate_get_not_valid_before(certificate);
  // Either date may be null, and that limit is then not checked.
  if (after && g_date_time_compare(after, now) < 0)
    problem = "the TLS certificate " + o.tls_certificate + " has expired";
  else if (before && g_date_time_compare(before, now) > 0)
    problem = "the TLS certificate " + o.tls_certificate + " is not valid yet";
  if (after) g_date_time_unref(after);
  if (before) g_date_time_unref(before);
  g_date_time_unref(now);
  // Set only by the date tests here, as each earlier failure has returned. The certificate is
  // released, so *out stays null.
  if (!problem.empty()) {
    g_object_unref(certificate);
    return false;
  }
  *out = certificate;
  return true;
}

// Returns the auth it was given, or a new one when that is null, so the caller must go on with the
// result. The new one has no users: its default token gives clients without a login the "viewer"
// role.
GstRTSPAuth* rtsp_auth_with_tls(GstRTSPAuth* auth, GTlsCertificate* certificate) {
  if (!auth) {
    auth = gst_rtsp_auth_new();
    GstRTSPToken* anyone =
        gst_rtsp_token_new("media.factory.role", G_TYPE_STRING, "viewer", nullptr);
    gst_rtsp_auth_set_default_token(auth, anyone);
    // The auth keeps its own reference to the token, so ours is dropped.
    gst_rtsp_token_unref(anyone);
  }
  gst_rtsp_auth_set_tls_certificate(auth, certificate);
  return auth;
}

}  // namespace relay
