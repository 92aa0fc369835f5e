// The compiled types of the records declared in this folder's headers (VAXO_RECORD_DECL),
// made here once for every source that parses or dumps them.
#include "vaxo_server_plugins/google_docs/requests/comments.h"
#include "vaxo_server_plugins/google_docs/requests/copy.h"
#include "vaxo_server_plugins/google_docs/requests/documents.h"

#include "vaxo_model/record.h"

VAXO_RECORD_DEFINE(vaxo_server_plugins::google_docs::requests::BaseCommentsRequestModel)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_docs::requests::ListCommentsRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_docs::requests::SummarizeCommentsRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_docs::requests::CopyRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_docs::requests::CreateDocumentRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_docs::requests::GetDocumentRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_docs::requests::BatchUpdateDocumentRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_docs::requests::GetListDocumentsRequest)
VAXO_RECORD_DEFINE(vaxo_server_plugins::google_docs::requests::UpdateDocumentMarkdownRequest)
