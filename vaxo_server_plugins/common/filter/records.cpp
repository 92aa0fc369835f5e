// The compiled types of the records declared in this folder's headers (VAXO_RECORD_DECL),
// made here once for every source that parses or dumps them.
#include "vaxo_server_plugins/common/filter/models.h"

#include "vaxo_model/record.h"

VAXO_RECORD_DEFINE(vaxo_server_plugins::common::filter::BaseCustomFieldFilter)
VAXO_RECORD_DEFINE(vaxo_server_plugins::common::filter::DateRangeFilter)
VAXO_RECORD_DEFINE(vaxo_server_plugins::common::filter::StringFilter)
VAXO_RECORD_DEFINE(vaxo_server_plugins::common::filter::StringListFilter)
VAXO_RECORD_DEFINE(vaxo_server_plugins::common::filter::NumberFilter)
VAXO_RECORD_DEFINE(vaxo_server_plugins::common::filter::NumberListFilter)
VAXO_RECORD_DEFINE(vaxo_server_plugins::common::filter::NumberRangeFilter)
VAXO_RECORD_DEFINE(vaxo_server_plugins::common::filter::CustomFieldFilter)
