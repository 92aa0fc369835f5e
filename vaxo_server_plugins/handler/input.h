#pragma once
// Uploaded files as fields of request records.
//
// An `InputFile` field accepts only a pre-built upload: the binding that reads a multipart form
// passes the uploads to the data-model facility as attachments and puts a reference
// {"$attachment": <index>} (see `attachment_ref`) where the field's JSON value stands. A text
// value (a file name, or content sent as encoded text) fails validation, and so does a
// reference when no attachments are given (a JSON body).
//   std::vector<std::any> files{InputFile(upload)};
//   auto req = vaxo_model::parse<UploadRequest>(Json{{"file", attachment_ref(0)}}, "body", &files);
// Accepted attachments: InputFile, vaxo_web::UploadFile, or std::shared_ptr of either.
#include <any>
#include <cstddef>
#include <optional>
#include <string>

#include "vaxo_model/model.h"
#include "vaxo_web/form.h"

namespace vaxo_server_plugins::handler {

inline constexpr const char* kAttachmentKey = "$attachment";

// The JSON value that stands for attachment number `index`.
vaxo_model::Json attachment_ref(std::size_t index);

// An uploaded file: the upload type of the HTTP framework (content stream, `filename`, `size`,
// `headers`, `content_type`), usable as a field of a request record. Its JSON Schema is
// {"type": "string", "format": "binary"}.
class InputFile : public vaxo_web::UploadFile {
 public:
  InputFile() = default;
  // Over the same content as `upload` (nothing is read or copied), with its file name, size
  // and headers; `content_type` is the upload's "content-type" header ("" when absent).
  explicit InputFile(const vaxo_web::UploadFile& upload);

  // An upload made around bytes held in memory (e.g. a converted document).
  static InputFile from_bytes(std::string_view content, std::string filename, vaxo_web::Headers headers = {});

  // An InputFile is returned as it is; an upload of the framework's type is converted; any
  // other value throws vaxo_model::ValueError "Expected UploadFile, got <type>".
  static InputFile validate(const std::any& value);

  // The attachment this file was resolved from, when it came through validation.
  std::optional<std::size_t> attachment_index;
};

}  // namespace vaxo_server_plugins::handler

template <>
struct vaxo_model::CustomCodec<vaxo_server_plugins::handler::InputFile> {
  static constexpr const char* name = "InputFile";
  static Json schema() { return Json{{"type", "string"}, {"format", "binary"}}; }
  static bool parse(const Json& in, vaxo_server_plugins::handler::InputFile& out, ParseContext& ctx);
  static Json dump(const vaxo_server_plugins::handler::InputFile& value);
};
