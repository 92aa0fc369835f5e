#pragma once
// The named MIME types the plug-ins use. Each member is its MIME text, so members compare
// equal to plain texts and serve as map keys found with texts from outside data. Aliases
// (MD, JPG, RB, OCTET_STREAM) are the same text as their canonical names.
#include <string_view>

namespace vaxo_server_plugins::common {

struct MimeTypes {
  // Google Workspace file kinds
  static constexpr std::string_view GOOGLE_DOCS = "application/vnd.google-apps.document";
  static constexpr std::string_view GOOGLE_SPREADSHEET = "application/vnd.google-apps.spreadsheet";
  static constexpr std::string_view GOOGLE_SLIDE = "application/vnd.google-apps.presentation";
  static constexpr std::string_view GOOGLE_FORM = "application/vnd.google-apps.form";
  static constexpr std::string_view GOOGLE_DRAWING = "application/vnd.google-apps.drawing";
  static constexpr std::string_view GOOGLE_FOLDER = "application/vnd.google-apps.folder";
  static constexpr std::string_view GOOGLE_SCRIPT = "application/vnd.google-apps.script";
  static constexpr std::string_view GOOGLE_SHORTCUT = "application/vnd.google-apps.shortcut";
  static constexpr std::string_view GOOGLE_SITE = "application/vnd.google-apps.site";
  static constexpr std::string_view GOOGLE_JAM = "application/vnd.google-apps.jam";
  static constexpr std::string_view GOOGLE_MAP = "application/vnd.google-apps.map";

  // Microsoft Office documents and templates
  static constexpr std::string_view DOC = "application/msword";
  static constexpr std::string_view DOCX = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  static constexpr std::string_view XLS = "application/vnd.ms-excel";
  static constexpr std::string_view XLSX = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  static constexpr std::string_view PPT = "application/vnd.ms-powerpoint";
  static constexpr std::string_view PPTX = "application/vnd.openxmlformats-officedocument.presentationml.presentation";
  static constexpr std::string_view DOTX = "application/vnd.openxmlformats-officedocument.wordprocessingml.template";
  static constexpr std::string_view XLTX = "application/vnd.openxmlformats-officedocument.spreadsheetml.template";

  // OpenDocument
  static constexpr std::string_view ODT = "application/vnd.oasis.opendocument.text";
  static constexpr std::string_view ODS = "application/vnd.oasis.opendocument.spreadsheet";
  static constexpr std::string_view ODP = "application/vnd.oasis.opendocument.presentation";

  // Documents, text, archives and data
  static constexpr std::string_view PDF = "application/pdf";
  static constexpr std::string_view HTML = "text/html";
  static constexpr std::string_view TXT = "text/plain";
  static constexpr std::string_view RTF = "application/rtf";
  static constexpr std::string_view CSV = "text/csv";
  static constexpr std::string_view ZIP = "application/zip";
  static constexpr std::string_view RAR = "application/vnd.rar";
  static constexpr std::string_view SEVENZ = "application/x-7z-compressed";
  static constexpr std::string_view JSON = "application/json";
  static constexpr std::string_view XML = "application/xml";
  static constexpr std::string_view YAML = "application/yaml";
  static constexpr std::string_view SQL = "application/sql";
  static constexpr std::string_view SQLITE = "application/x-sqlite3";
  static constexpr std::string_view DB = "application/octet-stream";

  // Markdown
  static constexpr std::string_view MARKDOWN = "text/markdown";
  static constexpr std::string_view MD = MARKDOWN;

  // Images and design files
  static constexpr std::string_view PNG = "image/png";
  static constexpr std::string_view JPEG = "image/jpeg";
  static constexpr std::string_view JPG = JPEG;
  static constexpr std::string_view GIF = "image/gif";
  static constexpr std::string_view BMP = "image/bmp";
  static constexpr std::string_view SVG = "image/svg+xml";
  static constexpr std::string_view AI = "application/postscript";
  static constexpr std::string_view PSD = "image/vnd.adobe.photoshop";
  static constexpr std::string_view SKETCH = "application/sketch";

  // Video
  static constexpr std::string_view MP4 = "video/mp4";
  static constexpr std::string_view MOV = "video/quicktime";
  static constexpr std::string_view AVI = "video/x-msvideo";

  // Audio
  static constexpr std::string_view MP3 = "audio/mpeg";
  static constexpr std::string_view WAV = "audio/wav";

  // Source code and notebooks
  static constexpr std::string_view JS = "text/javascript";
  static constexpr std::string_view TS = "application/typescript";
  static constexpr std::string_view PY = "text/x-python";
  static constexpr std::string_view JAVA = "text/x-java";
  static constexpr std::string_view RUBY = "text/ruby";
  static constexpr std::string_view RB = RUBY;
  static constexpr std::string_view CPP = "text/x-c++src";
  static constexpr std::string_view IPYNB = "application/x-ipynb+json";

  // Undifferentiated byte streams
  static constexpr std::string_view OCTET_STREAM = DB;
};

}  // namespace vaxo_server_plugins::common
