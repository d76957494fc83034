// TEngineSettings: the settings of the storage engine with their defaults, and the
// limits derived from them when the engine starts.
//
// Thread-safety: plain values; the engine changes its copy only while inactive.
#pragma once

#include <cstdint>
#include <string>

namespace kiln {

enum class TEngineType : std::uint8_t { Client, Server };

struct TEngineSettings {
  TEngineType engine_type = TEngineType::Client;
  bool large_file_support = false;
  std::string lock_file_name = "kiln.lck";

  std::string table_data_extension = ".dat";
  std::string table_index_extension = ".idx";
  std::string table_blob_extension = ".blb";
  std::string table_data_backup_extension = ".dbk";
  std::string table_index_backup_extension = ".ibk";
  std::string table_blob_backup_extension = ".bbk";
  std::string table_data_upgrade_extension = ".dup";
  std::string table_index_upgrade_extension = ".iup";
  std::string table_blob_upgrade_extension = ".bup";
  std::string table_data_temp_extension = ".dat";
  std::string table_index_temp_extension = ".idx";
  std::string table_blob_temp_extension = ".blb";

  // Cache limits of the data, index and BLOB files: bytes and buffers per file.
  std::int32_t max_table_data_buffer_size = 32768;
  std::int32_t max_table_data_buffer_count = 8192;
  std::int32_t max_table_index_buffer_size = 65536;
  std::int32_t max_table_index_buffer_count = 8192;
  std::int32_t max_table_blob_buffer_size = 32768;
  std::int32_t max_table_blob_buffer_count = 8192;

  // Lock-file locks: milliseconds between attempts, and attempts.
  std::int32_t table_read_lock_wait_time = 3;
  std::int32_t table_read_lock_retry_count = 32768;
  std::int32_t table_write_lock_wait_time = 3;
  std::int32_t table_write_lock_retry_count = 32768;
  std::int32_t table_trans_lock_wait_time = 3;
  std::int32_t table_trans_lock_retry_count = 32768;
  std::int32_t table_max_read_lock_count = 100;

  std::int32_t table_filter_index_threshold = 1;
  bool create_temp_tables_in_database = false;
  bool filter_record_counts = true;

  bool operator==(const TEngineSettings&) const = default;
};

// Limits of one engine run, chosen by LargeFileSupport.
struct TEngineLimits {
  std::uint64_t max_file_size = 0;
  std::int32_t max_record_count = 0;
  // The lock base B: every lock offset is counted down from it.
  std::uint64_t lock_base = 0;

  static TEngineLimits For(bool large_file_support) {
    if (large_file_support) return {128'000'000'000ULL, 1'000'000'000, 9'223'372'036'854'775'807ULL};
    return {4'000'000'000ULL, 200'000'000, 4'294'967'295ULL};
  }
  bool operator==(const TEngineLimits&) const = default;
};

}  // namespace kiln
