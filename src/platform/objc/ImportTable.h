// Redirecting the calls that loaded objects make to functions of another object, by rewriting
// their entries in the objects' global offset tables (the ELF import tables).
//
// How. A call from an object to a function of a shared library goes through a slot of the
// caller's GOT that the dynamic linker fills (eagerly, or on first call through the PLT). The
// patcher walks every loaded object (dl_iterate_phdr), reads its dynamic section, and for each
// JUMP_SLOT / GLOB_DAT relocation that names one of the given undefined symbols, writes the
// replacement address into that slot. Slots inside the object's RELRO range are made writable
// for the write and read-only again after it. Each slot's earlier value is kept so that the
// patch can be taken back.
//
// Because it rewrites the callers' own slots, it works whatever the order in which the objects
// were linked or loaded: it does not rely on symbol interposition.
//
// Limits:
// - a function linked statically into an object has no slot there: calls to it stay as they are;
// - objects loaded after a patch pass are not patched until the next pass;
// - calls inside the target library itself, and objects the caller excludes, are left alone;
// - a caller that resolved the function's address before the pass (dlsym, a copied pointer)
//   keeps calling the function directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform {

class ImportTable {
 public:
  struct Replacement {
    std::string symbol;
    void* address = nullptr;
  };
  // Decides, by the object's load address and file name ("" for the main program), whether a
  // loaded object may be patched.
  using ObjectFilter = std::function<bool(std::uintptr_t base, std::string_view name)>;

  ImportTable() = default;
  ImportTable(const ImportTable&) = delete;
  ImportTable& operator=(const ImportTable&) = delete;

  // Patches every loaded object that the filter accepts and that no earlier pass patched.
  // Returns the number of slots written in this pass.
  std::size_t patch(const std::vector<Replacement>& replacements, const ObjectFilter& filter);
  // Writes back every slot's earlier value and forgets the patched objects.
  void restore();
  // Slots patched so far.
  std::size_t patchedSlotCount();

  // The load address of the object that holds the code address, or 0.
  static std::uintptr_t objectBaseOf(const void* address);
  // The load address of the main program.
  static std::uintptr_t mainProgramBase();
  // The file names the loaded object at `base` lists as its needed libraries (DT_NEEDED), in
  // order; empty for an object that is not loaded.
  static std::vector<std::string> neededLibraries(std::uintptr_t base);

 private:
  struct Slot {
    void** address;
    void* previous;
    bool readOnly;
  };
  std::mutex mutex_;  // one pass at a time; passes are rare (install) and never call out
  std::vector<Slot> slots_;
  std::unordered_map<std::uintptr_t, bool> patchedObjects_;
};

}  // namespace platform
