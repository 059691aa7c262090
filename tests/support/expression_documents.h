// Literal condition documents for tests: written out here, never produced
// by the code under test.
#pragma once

#include <string>

namespace documents {

// A keyvalue element with KEY and VALUE, as the codec writes it.
inline std::string
keyvalue(const std::string &key, const std::string &value)
{
  return "<keyvalue key=\"" + key + "\" value=\"" + value + "\"></keyvalue>";
}

// The storage disruption property document for a disk id already escaped
// as an attribute value.
inline std::string
storage_disruption(const std::string &escaped_disk_id, int disruption)
{
  return "<property><expression><keyvalue key=\"disk_id\" value=\"" + escaped_disk_id +
         "\"></keyvalue><keyvalue key=\"topic0\" name-space=\"vovazuviv\" value=\"Storage\">"
         "</keyvalue><keyvalue key=\"topic1\" name-space=\"vovazuviv\" value=\"Disruption\">"
         "</keyvalue><keyvalue key=\"disruption\" value=\"" + std::to_string(disruption) +
         "\"><tag tag=\"property-state\"></tag></keyvalue></expression></property>";
}

}  // namespace documents
