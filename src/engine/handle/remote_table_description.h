// TRemoteTableDescription: a table as the server describes it to a remote session
// on its first opening: the flags of the server's handle and the byte images of the
// headers, field definitions and index descriptors (field definitions plain, also
// for an encrypted table). A remote table handle takes its structure from it.
//
// Thread-safety: a plain value.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/blob/blob_file_header.h"
#include "engine/index/index_descriptor.h"
#include "engine/index/index_header.h"
#include "engine/table/field_definition.h"
#include "engine/table/table_header.h"

namespace kiln {

using TFieldDefinitionImage = std::array<std::uint8_t, kFieldDefinitionSize>;
using TIndexDescriptorImage = std::array<std::uint8_t, kIndexDescriptorSize>;

struct TRemoteTableDescription {
  bool read_only = false;
  bool read_only_by_attribute = false;
  std::array<std::uint8_t, kTableHeaderSize> data_header{};
  std::string password;  // the matching session password, empty when none was sent
  std::vector<TFieldDefinitionImage> fields;  // one per field of the data header
  std::array<std::uint8_t, kIndexHeaderSize> index_header{};
  std::vector<TIndexDescriptorImage> indexes;  // slots 0..secondary count, then slot 31
  std::array<std::uint8_t, kBlobFileHeaderSize> blob_header{};
};

}  // namespace kiln
