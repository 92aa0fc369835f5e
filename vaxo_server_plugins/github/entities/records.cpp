// The compiled types of the records declared in this folder's headers (VAXO_RECORD_DECL),
// made here once for every source that parses or dumps them.
#include "vaxo_server_plugins/github/entities/project.h"
#include "vaxo_server_plugins/github/entities/release.h"

#include "vaxo_model/record.h"

VAXO_RECORD_DEFINE(vaxo_server_plugins::github::entities::Content)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::entities::ProjectItem)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::entities::Project)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::entities::ProjectListMeta)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::entities::ProjectListResponse)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::entities::ReleaseReaction)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::entities::ReleaseAssetUploader)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::entities::ReleaseAsset)
VAXO_RECORD_DEFINE(vaxo_server_plugins::github::entities::Release)
