// The alias file "arxclient.ini": section [Databases] maps an alias to a path,
// optionally followed by ";" and a table-type letter ("C:\Data\Practice;N").
//
// Where the file is: "$ARXCLIENT_CONFIG/arxclient.ini" when that file exists; else the
// first "arxclient.ini" in the directories of $PATH; else "arxclient.ini" in the
// current directory. The file is read afresh on every look-up.
//
// Thread-safety: the functions keep no state; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "arx/arx_table_options.h"

namespace arx {

struct TArxAlias {
  std::string path;         // empty: the alias is not valid
  char type_letter = '\0';  // the first character after ";", or '\0'
};

std::string ArxAliasFilePath();
// The alias's entry; nullopt when the file or the entry does not exist. Alias names
// and the section name compare without regard to letter case.
std::optional<TArxAlias> ReadArxAlias(const std::string& alias_name);

// The letter's table type for a connection: N XBN, C XBC, A NTV, V XBV, else unknown.
TArxAliasType ConnectionAliasType(char letter);
// The letter's table type for a data set naming an alias: N XBN, C XBC, V XBV, else NTV.
TArxTableTypes DataSetAliasType(char letter);

}  // namespace arx
