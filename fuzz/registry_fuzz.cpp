// libFuzzer target over the registry store's file reader: the input is the
// HKEY_CURRENT_USER file of a store. Every lookup parses the whole file; a key
// created afterwards makes the store rewrite it, and the rewritten file must read
// back with every value that was readable before unchanged.
//
// ERegistryException (a file that cannot be parsed) is an expected outcome;
// anything else that escapes, a sanitizer report or a changed value is a finding.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_files.h"
#include "platform/registry_store.h"

namespace {

using kiln::RegistryRoot;

constexpr const char* kKeys[] = {"", "Software", "Software\\Vantora", "software\\Vantora\\data",
                                 "Software\\Vantora\\Server", "Software\\Clinidex", "A", "A\\B"};
constexpr const char* kNames[] = {"", "Directory", "ConnectType", "Port", "Server IP", "Root Data Path", "A", "a"};

struct Lookups {
  std::vector<bool> keys;
  std::vector<std::optional<kiln::RegistryValue>> values;
};

Lookups LookUp(const kiln::TRegistryStore& store) {
  Lookups found;
  for (const char* key : kKeys) {
    found.keys.push_back(store.KeyExists(RegistryRoot::HKEY_CURRENT_USER, key));
    for (const char* name : kNames) found.values.push_back(store.ReadValue(RegistryRoot::HKEY_CURRENT_USER, key, name));
  }
  return found;
}

bool SameValue(const std::optional<kiln::RegistryValue>& a, const std::optional<kiln::RegistryValue>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->type == b->type && a->type_code == b->type_code && a->text == b->text && a->data == b->data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& folder = fuzz::ScratchFolder();
  kiln::TRegistryStore store(folder);
  fuzz::WriteWholeFile(store.FileOf(RegistryRoot::HKEY_CURRENT_USER), data, size);
  try {
    const Lookups before = LookUp(store);
    if (!store.CreateKey(RegistryRoot::HKEY_CURRENT_USER, "Fuzz\\Created")) return 0;
    const Lookups after = LookUp(store);
    if (before.keys != after.keys) __builtin_trap();
    for (std::size_t i = 0; i < before.values.size(); ++i)
      if (!SameValue(before.values[i], after.values[i])) __builtin_trap();
    if (!store.KeyExists(RegistryRoot::HKEY_CURRENT_USER, "fuzz\\created")) __builtin_trap();
  } catch (const kiln::ERegistryException&) {
  }
  return 0;
}
