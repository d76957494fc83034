// Reading and writing a table's text-index parameters (stop words, space and include
// characters) on the chain of text-parameter pages (type 4) that starts at slot 31's
// auxiliary page. Without an auxiliary page the engine's default parameters apply.
//
// Loading raises 8965 when a page of the chain is not a parameter page, the chain
// ends early, loops, or an item is longer than a page. Storing reuses the pages of
// the existing chain in order, allocates more when the stream needs them and frees
// the pages it no longer needs; parameters that cannot be stored (a stop word
// longer than a page) raise 8965 before anything is changed.
//
// Thread-safety: none; runs under the table's write lock.
#pragma once

#include "engine/index/index_page_store.h"
#include "engine/index/text_index_parameters.h"

namespace kiln {

TTextIndexParameters LoadTextParameters(TIndexPageStore& store);
void StoreTextParameters(TIndexPageStore& store, const TTextIndexParameters& parameters);

}  // namespace kiln
