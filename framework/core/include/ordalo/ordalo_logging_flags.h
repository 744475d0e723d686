// The five gflags flags that configure the logging facility of
// <ordalo/ordalo_logging.h>, for code that reads or sets them directly
// (FLAGS_min_log_level = ...) or parses them from its command line. Kept apart
// so that the logging API itself brings no gflags macros into the including
// file.
//
// Their defaults come from the environment variables ORDALO_log_filter,
// ORDALO_min_log_level, ORDALO_flush_log_file_secs, ORDALO_log_to_stderr and
// ORDALO_log_to_file when the library is loaded. The library reads them from
// the threads that log: set them at start, before pipelines run, or from one
// thread while nothing logs.
#ifndef ORDALO_LOGGING_FLAGS_H_
#define ORDALO_LOGGING_FLAGS_H_

#include <gflags/gflags_declare.h>

// CATEGORY:LEVEL[,CATEGORY:LEVEL...]; read once, on the first record.
DECLARE_string(log_filter);
// The most verbose severity written when no filter is set (default 3, INFO).
DECLARE_int32(min_log_level);
// Seconds between flushes of the log file (default 30).
DECLARE_int32(flush_log_file_secs);
DECLARE_bool(log_to_stderr);  // default true
DECLARE_bool(log_to_file);    // default false; the file starts with InitOrdaloLogging

#endif  // ORDALO_LOGGING_FLAGS_H_
