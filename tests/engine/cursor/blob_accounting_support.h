// A whole-file check of a table's BLOB chains for tests: every block belongs to
// exactly one live record's value or to the free list, every chain carries its
// record's stamp, links both ways, and as many blocks as its length needs.
#pragma once

#include <string>

#include "engine/blob/blob_file.h"
#include "engine/table/data_file.h"

namespace kiln::test {

// Empty when the BLOB file and the records agree; otherwise the first fault found.
std::string BlobAccountingFault(TBlobFile& blobs, TDataFile& data);

}  // namespace kiln::test
