// The kestrune:// scheme: the page's files from the built-in assets, nothing else.
#include "shell_core.hpp"

namespace kestrune::detail {

// The error that reaches WebKit is a fixed text: nothing of the address goes back into the view.
void finish_refused(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& why) {
  // The address and the reason go to the log only, with the address quoted.
  source_log("shell")->warn("Refused page request {}: {}",
                            log_quote(webkit_uri_scheme_request_get_uri(request)), why);
  GError* error =
      g_error_new_literal(G_IO_ERROR, code, code == G_IO_ERROR_NOT_FOUND ? "not found" : "refused");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Checks the address, maps its path to an asset name and looks that up; each way out finishes the
// request exactly once, with an error or a response.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* core = static_cast<ShellCore*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_app_address(uri)) {
    finish_refused(request, G_IO_ERROR_PERMISSION_DENIED, "not an address of this app");
    return;
  }
  // Not null here: is_app_address has just parsed the same text with the same flags.
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  // Copied, because the path belongs to the parsed address released on the next line.
  const std::string path = g_uri_get_path(parsed);
  g_uri_unref(parsed);
  auto name = asset_name_for_path(path);
  if (!name) {
    finish_refused(request, G_IO_ERROR_PERMISSION_DENIED, name.error());
    return;
  }
  auto bytes = core->config.assets.lookup(*name);
  if (!bytes) {
    finish_refused(request, G_IO_ERROR_NOT_FOUND, "no such page file: " + *name);
    return;
  }
  const gsize size = g_bytes_get_size(*bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(*bytes);
  // The stream holds its own reference to the bytes, so the one from lookup can go.
  g_bytes_unref(*bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  const std::string type(mime_type_for(*name));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", core->csp.c_str());
  // Tells the engine to go by the declared type and not guess from the content, so mime_type_for
  // must know the type of each script and style sheet served.
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // Allows storing, but a stored copy must be checked again before it is reused.
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace kestrune::detail
