/*
 * Turns uploads held in a request's attachment list, or bytes held in memory, into `InputFile`
 * values, and writes them back as JSON. The codec's `parse` looks up the attachment that a
 * reference names and hands it to `validate`, which uses `upload_of` to unpack the holder types it
 * accepts. `from_bytes` gets its upload by running the framework's own multipart parser over a
 * body it builds. An index recorded by `parse` lets `dump` write the reference again.
 */
#include "vaxo_server_plugins/handler/input.h"

#include <atomic>
#include <memory>

namespace vaxo_server_plugins::handler {

namespace {

std::string content_type_of(const vaxo_web::Headers& headers) {
  auto v = headers.get("content-type");
  return v ? std::string(*v) : std::string();
}

// The upload held by an attachment, or nullptr.
const vaxo_web::UploadFile* upload_of(const std::any& value, const InputFile** as_input) {
  *as_input = nullptr;
  // `any_cast` matches the exact stored type, not a base class, so each holder needs its own test.
  // The result points into `value` or what it holds and must not outlive it.
  if (const auto* f = std::any_cast<InputFile>(&value)) return *as_input = f, f;
  if (const auto* p = std::any_cast<std::shared_ptr<InputFile>>(&value)) {
    if (*p) return *as_input = p->get(), p->get();
    return nullptr;
  }
  if (const auto* p = std::any_cast<std::shared_ptr<const InputFile>>(&value)) {
    if (*p) return *as_input = p->get(), p->get();
    return nullptr;
  }
  if (const auto* u = std::any_cast<vaxo_web::UploadFile>(&value)) return u;
  if (const auto* p = std::any_cast<std::shared_ptr<vaxo_web::UploadFile>>(&value)) return p->get();
  if (const auto* p = std::any_cast<std::shared_ptr<const vaxo_web::UploadFile>>(&value)) return p->get();
  if (const auto* p = std::any_cast<const vaxo_web::UploadFile*>(&value)) return *p;
  return nullptr;
}

}  // namespace

// The index goes in as an unsigned number, the only kind `parse` accepts.
vaxo_model::Json attachment_ref(std::size_t index) { return vaxo_model::Json{{kAttachmentKey, index}}; }

InputFile::InputFile(const vaxo_web::UploadFile& upload) : vaxo_web::UploadFile(upload) {
  content_type = content_type_of(headers);
}

InputFile InputFile::from_bytes(std::string_view content, std::string filename, vaxo_web::Headers headers) {
  // The framework makes uploads only from multipart bodies: wrap the bytes in one part.
  static std::atomic<unsigned long long> counter{0};
  std::string boundary;
  // Five bytes first try "vaxo-input-file-0-5" if the counter is at 0. A boundary found inside the
  // content would end the part early, so the next number is tried.
  do {
    boundary = "vaxo-input-file-" + std::to_string(counter.fetch_add(1)) + "-" + std::to_string(content.size());
  } while (content.find(boundary) != std::string_view::npos);
  std::string body;
  // The wrapper stays under 200 bytes even with two 20-digit numbers in the boundary, so the
  // appends need no reallocation.
  body.reserve(content.size() + 256);
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"file\"\r\n\r\n";
  body += content;
  body += "\r\n--" + boundary + "--\r\n";
  vaxo_web::FormOptions options;
  options.spool_threshold = content.size() + 1;  // keep it in memory
  vaxo_web::FormData form = vaxo_web::parse_multipart(body, boundary, options);
  InputFile out(form.files.at(0).second);
  // The caller's name is set only now, so quotes or line breaks in it cannot disturb the part's
  // header text.
  out.filename = std::move(filename);
  out.headers = std::move(headers);
  // The constructor read the wrapper part's headers, so the type is derived again, after the
  // caller's headers are in place.
  out.content_type = content_type_of(out.headers);
  return out;
}

InputFile InputFile::validate(const std::any& value) {
  const InputFile* as_input = nullptr;
  if (const vaxo_web::UploadFile* upload = upload_of(value, &as_input)) {
    // Going through the converting constructor would lose `attachment_index` and replace a
    // `content_type` set by hand.
    if (as_input) return *as_input;
    return InputFile(*upload);
  }
  throw vaxo_model::ValueError(std::string("Expected UploadFile, got ") +
                               (value.has_value() ? vaxo_model::short_type_name(value.type()) : "NoneType"));
}

}  // namespace vaxo_server_plugins::handler

namespace vaxo_model {

bool CustomCodec<vaxo_server_plugins::handler::InputFile>::parse(const Json& in,
                                                                 vaxo_server_plugins::handler::InputFile& out,
                                                                 ParseContext& ctx) {
  using vaxo_server_plugins::handler::InputFile;
  using vaxo_server_plugins::handler::kAttachmentKey;
  if (in.is_object() && ctx.attachments != nullptr) {
    auto it = in.find(kAttachmentKey);
    // With two attachments, 0 and 1 pass; 2, -1 and "0" end in the type error.
    if (it != in.end() && it->is_number_unsigned() && it->get<std::size_t>() < ctx.attachments->size()) {
      const std::size_t index = it->get<std::size_t>();
      const std::any& value = (*ctx.attachments)[index];
      try {
        out = InputFile::validate(value);
        // Set after the assignment, which overwrites any index with the attachment's own.
        out.attachment_index = index;
        return true;
      } catch (const ValueError&) {
        // falls through to the type error below
      }
    }
  }
  ctx.add("is_instance_of", "Input should be an instance of InputFile");
  return false;
}

Json CustomCodec<vaxo_server_plugins::handler::InputFile>::dump(const vaxo_server_plugins::handler::InputFile& value) {
  Json out = Json::object();
  // A file without an index, such as one from `from_bytes`, dumps only its description, which
  // `parse` refuses.
  if (value.attachment_index) out[vaxo_server_plugins::handler::kAttachmentKey] = *value.attachment_index;
  out["filename"] = value.filename;
  out["size"] = value.size;
  out["content_type"] = value.content_type;
  return out;
}

}  // namespace vaxo_model
