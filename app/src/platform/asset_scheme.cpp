/*
 * Serves the embedded page files to WebKit out of memory. Registration gives a web context its own
 * share of the assets, and a request for the scheme then looks its path up there. It ends either
 * in a not-found error or in a 200 response carrying the content type and, where the asset has
 * one, a content security policy.
 */
#include "platform/asset_scheme.hpp"

#include "corvenal/ground/log.hpp"

namespace corvenal::platform {

std::string asset_uri(const std::string& page) {
  return std::string(kAssetScheme) + "://localhost/" + page;
}

namespace {

void answer(WebKitURISchemeRequest* request, gpointer data) {
  const auto& assets = *static_cast<std::shared_ptr<const WebAssets>*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto found = serve_asset(*assets, path ? path : "");
  if (!found) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  // The body moves to the heap so that the GBytes can use its buffer without a copy. The stream
  // may be read after this function returns; the string is deleted when the last reference to the
  // bytes goes.
  auto* body = new std::string(std::move(found->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  const auto size = static_cast<gint64>(body->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_content_type(response, found->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", found->content_type.c_str());
  if (found->csp)
    soup_message_headers_append(headers, "Content-Security-Policy", found->csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, std::shared_ptr<const WebAssets> assets) {
  // The callback data is a bare pointer, so the shared_ptr itself sits on the heap. The destroy
  // callback deletes it and so gives up this share of the assets.
  auto* held = new std::shared_ptr<const WebAssets>(std::move(assets));
  webkit_web_context_register_uri_scheme(context, kAssetScheme, answer, held, [](gpointer p) {
    delete static_cast<std::shared_ptr<const WebAssets>*>(p);
  });
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), kAssetScheme);
}

}  // namespace corvenal::platform
