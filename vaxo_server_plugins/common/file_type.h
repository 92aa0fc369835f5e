#pragma once
// The format of a file told from its bytes (libmagic), for every plug-in that needs it.
#include <string>
#include <string_view>

namespace vaxo_server_plugins::common {

// The MIME type libmagic reads from `bytes` ("application/pdf", "application/zip",
// "text/plain", ...). One libmagic handle serves the whole process: it is loaded on first use,
// and as a handle is not safe to share, calls take turns (one detection takes well under a
// millisecond; libmagic looks at no more than its own scan limit of the bytes). Throws
// std::runtime_error when libmagic cannot be loaded or cannot classify the bytes.
std::string detect_mime_type(std::string_view bytes);

}  // namespace vaxo_server_plugins::common
