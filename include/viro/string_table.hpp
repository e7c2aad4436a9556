// Translations of the texts libviro shows to users (error descriptions and
// failure reasons). The library ships none: without a table every text keeps
// its built-in form. A host app installs its own table, keyed by the texts'
// lookup keys (an error's domain, for example "Handle URL").
#pragma once

#include <string>
#include <unordered_map>

#include <viro/export.h>

namespace viro {

using StringTable = std::unordered_map<std::string, std::string>;

namespace strings {

// Replaces the table in force; an empty table removes every translation.
// Thread-safe; texts built afterwards use the new table.
VIRO_EXPORT void install(StringTable table);

// Removes the installed table.
VIRO_EXPORT void clear();

}  // namespace strings
}  // namespace viro
