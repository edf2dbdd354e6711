// Page I/O: a page's bytes between its cached image and its file (page_io.cpp).
#pragma once

#include "isam/page_cache_view.h"

namespace zorvik::isam::cache_internal {

// Reads the page's bytes from the file into the image; a page other than page 0 takes
// `newPageBytes` instead when they are given (a page just added to the file).
int loadImage(CatalogEntry* entry, int pageNumber, PageBuffer* b, const uint8_t* newPageBytes);
// Reads a page into a buffer that is latched exclusive and loading, then turns the latch
// into the requested type. On failure the buffer stays latched and loading.
int readPage(CatalogEntry* entry, int pageNumber, PageBuffer* b, int type,
             const uint8_t* newPageBytes);

}  // namespace zorvik::isam::cache_internal
