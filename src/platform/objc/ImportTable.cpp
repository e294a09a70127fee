#include "platform/objc/ImportTable.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace platform {

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kJumpSlot = R_X86_64_JUMP_SLOT;
constexpr std::uint32_t kGlobDat = R_X86_64_GLOB_DAT;
#elif defined(__aarch64__)
constexpr std::uint32_t kJumpSlot = R_AARCH64_JUMP_SLOT;
constexpr std::uint32_t kGlobDat = R_AARCH64_GLOB_DAT;
#else
#error "ImportTable: no relocation types for this architecture"
#endif

// What one object's dynamic section says about its imports.
struct Imports {
  const ElfW(Sym)* symbols = nullptr;
  const char* strings = nullptr;
  std::size_t stringsSize = 0;
  const ElfW(Rela)* pltRelocations = nullptr;
  std::size_t pltSize = 0;
  const ElfW(Rela)* relocations = nullptr;
  std::size_t size = 0;
  bool pltIsRela = true;
};

struct Object {
  std::uintptr_t base = 0;
  std::string name;
  const ElfW(Dyn)* dynamic = nullptr;
  std::uintptr_t relroStart = 0;
  std::uintptr_t relroEnd = 0;
};

// The dynamic linker has usually turned the section's addresses into absolute ones; where it
// has not (they are below the load address), they are relative to it.
template <typename T>
const T* absolute(std::uintptr_t base, ElfW(Addr) value) {
  std::uintptr_t address = value;
  if (address < base) address += base;
  return reinterpret_cast<const T*>(address);
}

Imports readImports(const Object& object) {
  Imports imports;
  for (const ElfW(Dyn)* entry = object.dynamic; entry->d_tag != DT_NULL; ++entry) {
    switch (entry->d_tag) {
      case DT_SYMTAB: imports.symbols = absolute<ElfW(Sym)>(object.base, entry->d_un.d_ptr); break;
      case DT_STRTAB: imports.strings = absolute<char>(object.base, entry->d_un.d_ptr); break;
      case DT_STRSZ: imports.stringsSize = entry->d_un.d_val; break;
      case DT_JMPREL: imports.pltRelocations = absolute<ElfW(Rela)>(object.base, entry->d_un.d_ptr); break;
      case DT_PLTRELSZ: imports.pltSize = entry->d_un.d_val; break;
      case DT_PLTREL: imports.pltIsRela = entry->d_un.d_val == DT_RELA; break;
      case DT_RELA: imports.relocations = absolute<ElfW(Rela)>(object.base, entry->d_un.d_ptr); break;
      case DT_RELASZ: imports.size = entry->d_un.d_val; break;
      default: break;
    }
  }
  return imports;
}

int collectObject(dl_phdr_info* info, std::size_t, void* data) {
  auto* objects = static_cast<std::vector<Object>*>(data);
  Object object;
  object.base = info->dlpi_addr;
  object.name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type == PT_DYNAMIC) {
      object.dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + header.p_vaddr);
    } else if (header.p_type == PT_GNU_RELRO) {
      object.relroStart = info->dlpi_addr + header.p_vaddr;
      object.relroEnd = object.relroStart + header.p_memsz;
    }
  }
  if (object.dynamic != nullptr) objects->push_back(std::move(object));
  return 0;
}

bool writeSlot(void** slot, void* value, bool readOnly) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(slot) & ~(page - 1));
  if (readOnly && ::mprotect(start, page, PROT_READ | PROT_WRITE) != 0) return false;
  // Other threads may be calling through the slot right now: one aligned store.
  __atomic_store_n(slot, value, __ATOMIC_RELEASE);
  if (readOnly) ::mprotect(start, page, PROT_READ);
  return true;
}

}  // namespace

std::size_t ImportTable::patch(const std::vector<Replacement>& replacements, const ObjectFilter& filter) {
  std::lock_guard lock(mutex_);
  std::vector<Object> objects;
  ::dl_iterate_phdr(collectObject, &objects);

  std::size_t written = 0;
  for (const Object& object : objects) {
    if (patchedObjects_.contains(object.base)) continue;
    // The kernel's vDSO imports nothing of ours.
    if (object.name.starts_with("linux-vdso") || object.name.starts_with("linux-gate")) continue;
    if (filter && !filter(object.base, object.name)) continue;
    patchedObjects_[object.base] = true;

    const Imports imports = readImports(object);
    if (imports.symbols == nullptr || imports.strings == nullptr) continue;
    auto patchTable = [&](const ElfW(Rela)* table, std::size_t bytes) {
      if (table == nullptr) return;
      for (std::size_t i = 0; i < bytes / sizeof(ElfW(Rela)); ++i) {
        const ElfW(Rela)& relocation = table[i];
        const auto type = static_cast<std::uint32_t>(ELF64_R_TYPE(relocation.r_info));
        if (type != kJumpSlot && type != kGlobDat) continue;
        const ElfW(Sym)& symbol = imports.symbols[ELF64_R_SYM(relocation.r_info)];
        if (symbol.st_shndx != SHN_UNDEF || symbol.st_name >= imports.stringsSize) continue;
        const char* name = imports.strings + symbol.st_name;
        for (const Replacement& replacement : replacements) {
          if (std::strcmp(name, replacement.symbol.c_str()) != 0) continue;
          auto** slot = reinterpret_cast<void**>(object.base + relocation.r_offset);
          const auto at = reinterpret_cast<std::uintptr_t>(slot);
          const bool readOnly = at >= object.relroStart && at < object.relroEnd;
          void* previous = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
          if (previous == replacement.address) break;
          if (writeSlot(slot, replacement.address, readOnly)) {
            slots_.push_back({slot, previous, readOnly});
            ++written;
          }
          break;
        }
      }
    };
    if (imports.pltIsRela) patchTable(imports.pltRelocations, imports.pltSize);
    patchTable(imports.relocations, imports.size);
  }
  return written;
}

void ImportTable::restore() {
  std::lock_guard lock(mutex_);
  for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) writeSlot(it->address, it->previous, it->readOnly);
  slots_.clear();
  patchedObjects_.clear();
}

std::size_t ImportTable::patchedSlotCount() {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

std::uintptr_t ImportTable::objectBaseOf(const void* address) {
  Dl_info info{};
  link_map* map = nullptr;
  if (::dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr) return 0;
  return map->l_addr;
}

std::uintptr_t ImportTable::mainProgramBase() {
  std::uintptr_t base = 0;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        *static_cast<std::uintptr_t*>(data) = info->dlpi_addr;
        return 1;  // the first object is the main program
      },
      &base);
  return base;
}

std::vector<std::string> ImportTable::neededLibraries(std::uintptr_t base) {
  std::vector<Object> objects;
  ::dl_iterate_phdr(collectObject, &objects);
  std::vector<std::string> needed;
  for (const Object& object : objects) {
    if (object.base != base) continue;
    const char* strings = nullptr;
    for (const ElfW(Dyn)* entry = object.dynamic; entry->d_tag != DT_NULL; ++entry) {
      if (entry->d_tag == DT_STRTAB) strings = absolute<char>(object.base, entry->d_un.d_ptr);
    }
    if (strings == nullptr) break;
    for (const ElfW(Dyn)* entry = object.dynamic; entry->d_tag != DT_NULL; ++entry) {
      if (entry->d_tag == DT_NEEDED) needed.emplace_back(strings + entry->d_un.d_val);
    }
    break;
  }
  return needed;
}

}  // namespace platform
