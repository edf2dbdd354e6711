// Page I/O: a page's bytes between its cached image and its file (page_io.cpp).
#pragma once

#include "isam/page_cache_view.h"

namespace zorvik::isam::cache_internal {

// The bytes a page that is not read takes instead (getNewPage), for the calling thread.
extern thread_local const uint8_t* t_newPageBytes;
// Reads the page's bytes from the file into the image.
int loadImage(CatalogEntry* entry, int pageNumber, PageBuffer* b);
// Reads a page into a buffer that is latched exclusive and loading, then turns the latch
// into the requested type. On failure the buffer stays latched and loading.
int readPage(CatalogEntry* entry, int pageNumber, PageBuffer* b, int type);

}  // namespace zorvik::isam::cache_internal
