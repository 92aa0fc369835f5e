// The compiled types of the records declared in this folder's headers (VAXO_RECORD_DECL),
// made here once for every source that parses or dumps them.
#include "vaxo_server_plugins/github/http/cursor_meta.h"

#include "vaxo_model/record.h"

VAXO_RECORD_DEFINE(vaxo_server_plugins::github::http::GithubApiCursorMeta)
