#pragma once
// The abstract document-to-Markdown converter. Every converter serves exactly one MIME type,
// which it names by overriding `mime_type()`, and turns the complete content of one file into
// Markdown with `convert`. Both are pure virtual, so a converter type that names no MIME type
// (or has no `convert`) cannot be instantiated: the omission fails at build time.
//
//   class RtfConverter : public MarkdownConverter {
//    public:
//     std::string_view mime_type() const noexcept override { return "application/rtf"; }
//     std::string convert(const std::string& file_content) const override;
//   };
//
// Converters hold no state that a conversion changes: one instance serves any number of calls,
// also from several threads at once.
#include <string>
#include <string_view>

namespace vaxo_server_plugins::google_drive::services::markdown_converters::converters {

class MarkdownConverter {
 public:
  virtual ~MarkdownConverter() = default;

  // The one MIME type this converter serves: the registry's key for it.
  virtual std::string_view mime_type() const noexcept = 0;
  // The Markdown text of `file_content` (the whole file). How a failure is reported is the
  // concrete converter's.
  virtual std::string convert(const std::string& file_content) const = 0;
};

}  // namespace vaxo_server_plugins::google_drive::services::markdown_converters::converters
