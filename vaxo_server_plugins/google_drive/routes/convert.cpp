/*
 * Registers one POST route that answers a Drive file as Markdown. Each request resolves its own
 * credential, then builds a file service, a download service and a converter from it and hands all
 * three, with the file id, to the helper that does the work. The handler captures just the
 * credential function, so no service or limit is carried from one request to the next. Whatever
 * the handler throws passes through drive_errors before it reaches the router.
 */
#include "vaxo_server_plugins/google_drive/routes/convert.h"

#include <map>
#include <string>

#include "vaxo_core/child_process.h"
#include "vaxo_core/config_service.h"
#include "vaxo_model/route.h"
#include "vaxo_server_plugins/google_drive/routes/errors.h"
#include "vaxo_server_plugins/google/auth/auth.h"
#include "vaxo_server_plugins/google_drive/helper/convert_markdown.h"
#include "vaxo_server_plugins/google_drive/requests/download.h"
#include "vaxo_server_plugins/google_drive/services/download.h"
#include "vaxo_server_plugins/google_drive/services/files.h"
#include "vaxo_server_plugins/google_drive/services/markdown_converters/markdown_converter.h"
#include "vaxo_server_plugins/handler/header.h"

namespace vaxo_server_plugins::google_drive::routes {

namespace {

using services::markdown_converters::MarkdownConverterService;

// The spaces and line breaks are part of the published description. handler_doc() cannot build
// this text, since its argument lines are fixed and it has no "Returns" part.
const char* const kGetMarkdownContentDoc =
    "Convert a Google Drive file to Markdown.\n"
    "\n"
    "            Args:\n"
    "                request: Request model containing file id and options.\n"
    "                http_headers: HTTP headers for auth.\n"
    "\n"
    "            Returns:\n"
    "                Dict with filename and markdown content.\n"
    "            ";

}  // namespace

GoogleDriveConvertRoutes::GoogleDriveConvertRoutes(const std::shared_ptr<handler::Router>& router,
                                                   const google::GetAuthScheme& get_auth_scheme) {
  // Held in a local instead of being passed straight to the router, because the result type still
  // has to be set on it.
  auto get_markdown_content = vaxo_model::route(
      "get_markdown_content", kGetMarkdownContentDoc, {"request", "http_headers"},
      drive_errors([get_auth_scheme](const requests::ConvertMarkdownRequest& request,
                        const handler::ExposedDefaultHeaders& http_headers) {
        // Resolved once and kept for the whole handler: the file service takes the object, the
        // download service takes the pointer itself, and the conversion limits are read through
        // it.
        const auto credentials = get_auth_scheme(http_headers);
        const services::GoogleDriveFileService file_service(*credentials);
        const services::GoogleDriveDownloadService download_service(credentials);
        // The conversion limits are read now, from the configuration the credential carries (else
        // the environment's).
        services::markdown_converters::converters::converter_library::ConversionOptions options;
        const vaxo_core::ConfigService environment;
        const auto& config = credentials->config();
        // A null `config` selects `environment`. The limits must be in `options` before the next
        // line moves it into the converter.
        options.limits = vaxo_core::conversion_options(config ? *config : environment);
        const MarkdownConverterService convert_service(std::move(options));
        return helper::get_markdown_content(file_service, download_service, convert_service, request.id);
      }));
  // The answer's data is {"filename": text, "markdown": text}.
  get_markdown_content->set_result(vaxo_model::ResultInfo{vaxo_model::ResultKind::Type,
                                                          vaxo_model::type_of<std::map<std::string, std::string>>(),
                                                          nullptr, nullptr});
  // Gives the handler away, so set_result has to run before this line and the local must not be
  // used after it.
  router->post("/get_markdown_content")(std::move(get_markdown_content));
}

}  // namespace vaxo_server_plugins::google_drive::routes
