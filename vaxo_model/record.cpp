/*
 * Makes the type description of the field-less root record on first use, and shortens C++ type
 * names for display.
 */
#include "vaxo_model/record.h"

#include <cxxabi.h>

#include <cstdlib>

namespace vaxo_model {

const CompiledRecordType<Record>& Record::vaxo_meta() {
  static const std::shared_ptr<const CompiledRecordType<Record>> meta =
      CompiledRecordType<Record>::build<Record>("Record", "", __FILE__, [] { return std::make_tuple(); });
  return *meta;
}

RecordTypePtr Record::record_type() {
  return std::static_pointer_cast<const RecordType>(vaxo_meta().shared_from_this());
}

// A "::" counts only outside angle brackets, so "a::B<c::D>" gives "B<c::D>". When demangling
// fails, the raw name is used.
std::string short_type_name(const std::type_info& ti) {
  int status = 0;
  char* d = abi::__cxa_demangle(ti.name(), nullptr, nullptr, &status);
  std::string full = (status == 0 && d) ? d : ti.name();
  // The demangler allocates with malloc, so its buffer is freed here; null is allowed.
  std::free(d);
  // Drop namespace qualifiers outside template arguments.
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < full.size(); ++i) {
    char c = full[i];
    if (c == '<') ++depth;
    else if (c == '>') --depth;
    else if (depth == 0 && c == ':' && i + 1 < full.size() && full[i + 1] == ':') {
      start = i + 2;
      ++i;
    }
  }
  return full.substr(start);
}

}  // namespace vaxo_model
