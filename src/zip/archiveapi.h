// The libarchive functions the reader uses, resolved from the Debian runtime library on first use
// (private to the zip module).
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "base/dynlib.h"
#include "base/error.h"

namespace ov::zip::detail {

inline constexpr const char* kArchiveSoname = "libarchive.so.13";

struct ArchiveApi {
  dynlib::Library library;  // kept loaded with the table
  decltype(&archive_read_new) read_new;
  decltype(&archive_read_support_format_zip_seekable) read_support_format_zip_seekable;
  decltype(&archive_read_open_fd) read_open_fd;
  decltype(&archive_read_next_header) read_next_header;
  decltype(&archive_read_data) read_data;
  decltype(&archive_read_free) read_free;
  decltype(&archive_error_string) error_string;
  decltype(&archive_entry_pathname) entry_pathname;
  decltype(&archive_entry_pathname_utf8) entry_pathname_utf8;
  decltype(&archive_entry_filetype) entry_filetype;
  decltype(&archive_entry_hardlink) entry_hardlink;
  decltype(&archive_entry_size_is_set) entry_size_is_set;
  decltype(&archive_entry_size) entry_size;
};

// The table, loaded once (thread-safe); the error says why it cannot be.
const Result<const ArchiveApi*>& LoadArchive();

}  // namespace ov::zip::detail
