// Table types and TArxTableOptions: the settings an Arx data set hands to the client
// engine with each statement and cursor.
//
// Plain values owned by their data set; not synchronised.
#pragma once

#include <cstdint>
#include <string>

namespace arx {

enum TArxTableTypes : std::uint8_t { ttArxXBC, ttArxXBN, ttArxNTV, ttArxDefault, ttArxXBV };

// The engine's table type numbers.
inline constexpr std::uint16_t kArxTableXBN = 1;
inline constexpr std::uint16_t kArxTableXBC = 2;
inline constexpr std::uint16_t kArxTableNTV = 3;
inline constexpr std::uint16_t kArxTableXBV = 4;

// Table type of an alias: what its type letter says, or nothing known.
enum class TArxAliasType : std::uint8_t { Unspecified, XBC, XBN, NTV, XBV };

enum class TArxLockType : std::uint8_t { Proprietary, Compatible };
enum class TArxFilterOptions : std::uint8_t { IGNORE_WHEN_COUNTING, RESPECT_WHEN_COUNTING };
enum class TArxScopeOptions : std::uint8_t { IGNORE_SCOPES_WHEN_COUNTING, RESPECT_SCOPES_WHEN_COUNTING };
enum class TArxRecordCache : std::uint8_t { rcStandard, rcNone, rcAggressive };
enum class TArxOptFilterType : std::uint8_t { atDynamic, atKeySet, atFixed };
enum class TArxRecordLockingMode : std::uint8_t { lmPessimistic, lmOptimistic };
enum class TArxCachingOption : std::uint8_t { tcNone, tcRead, tcReadWrite };
// How exact record numbers along an index are: estimated from the key position, or
// counted.
enum class TArxSequencedLevel : std::uint8_t { slStandard, slExact };

// Character types: the first two are fixed, the rest name collations.
inline constexpr char kArxCharTypeAnsi[] = "ANSI";
inline constexpr char kArxCharTypeOem[] = "OEM";

struct TArxTableOptions {
  TArxLockType ArxLockType = TArxLockType::Proprietary;
  std::string ArxCharType = kArxCharTypeAnsi;
  TArxFilterOptions ArxFilterOptions = TArxFilterOptions::IGNORE_WHEN_COUNTING;
  bool ArxFreshRecordCount = false;
  TArxScopeOptions ArxScopeOptions = TArxScopeOptions::IGNORE_SCOPES_WHEN_COUNTING;
  bool ArxOptFilterResolveImmediate = false;
  bool ArxRightsCheck = true;
  bool ArxOptimizedFilters = true;
  std::uint16_t ArxIndexPageSize = 0;
  TArxRecordCache ArxRecordCache = TArxRecordCache::rcStandard;
  TArxOptFilterType ArxOptFilterType = TArxOptFilterType::atDynamic;
  int ArxAutoKeyFieldCount = 0;
  bool ArxCalcFieldsBeforeFilter = false;
  TArxRecordLockingMode ArxRecordLockingMode = TArxRecordLockingMode::lmPessimistic;
  bool ArxPreserveSpaces = false;
  bool ArxNumericsAsFloats = false;
  std::string ArxCollation;
  TArxCachingOption ArxCachingOption = TArxCachingOption::tcNone;
};

}  // namespace arx
