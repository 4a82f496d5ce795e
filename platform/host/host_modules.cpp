// Run-time modules: the built-in security and device-setup libraries (the CD-ROM class is in
// cdrom_setup.cpp), and the ASPI manager as a shared library from a trusted directory.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

#include "platform/host/cdrom_setup.h"
#include "platform/host/errors.h"
#include "platform/host/file_trust.h"
#include "platform/host/host_services.h"
#include "platform/setupapi.h"

namespace platform::host {
namespace {

// Answers run-time library loading for three known names. LoadLibrary turns a name into a counted
// entry in modules_, GetProcAddress resolves a function through that entry's kind, and FreeLibrary
// drops the entry with its last load. The two built-in kinds resolve from constant tables in this
// process, while the shared kind goes through dlopen and dlsym. Module entries are guarded by
// mutex_; security identifiers live in a separate process-wide set with its own lock, so they
// outlast the module that handed them out.
enum ModuleKind { kSecurityLibrary = 1, kSetupLibrary = 2, kSharedLibrary = 3 };

// ---- The security library ----

// A security identifier as the library hands it out.
struct Sid {
  std::uint8_t authority[6];
  std::uint8_t count;
  // Only the first count values are meaningful; the limit of 8 checked at creation matches this
  // array.
  std::uint32_t sub[8];
};

// Held for every look-up in gSids and for reading or deleting what its pointers lead to.
std::mutex gSidMutex;
std::set<Sid*> gSids;  // the identifiers handed out and not yet freed

// Matches an authority whose first five bytes are zero and whose sixth is the given one:
// 0,0,0,0,0,5 matches 5.
bool AuthorityIs(const Sid& sid, std::uint8_t last) {
  static const std::uint8_t kPrefix[5] = {0, 0, 0, 0, 0};
  return std::memcmp(sid.authority, kPrefix, 5) == 0 && sid.authority[5] == last;
}

int AllocateAndInitializeSid(const SidIdentifierAuthority* authority, std::uint8_t count,
                             std::uint32_t s0, std::uint32_t s1, std::uint32_t s2, std::uint32_t s3,
                             std::uint32_t s4, std::uint32_t s5, std::uint32_t s6, std::uint32_t s7,
                             void** sid) {
  if (authority == nullptr || sid == nullptr || count == 0 || count > 8) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  // Value-initialised, so sub-authorities beyond count stay zero.
  auto* made = new Sid{};
  std::memcpy(made->authority, authority->Value, 6);
  made->count = count;
  const std::uint32_t subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
  std::copy(subs, subs + count, made->sub);
  {
    std::lock_guard<std::mutex> lock(gSidMutex);
    gSids.insert(made);
  }
  *sid = made;
  SetLastError(kErrorSuccess);
  return 1;
}

// Membership of the calling process: the built-in Administrators group stands for the right to
// send raw commands to drives; everyone belongs to Everyone and to the built-in Users.
int CheckTokenMembership(Handle token, void* sid, int* isMember) {
  if (token != kNullHandle) {
    SetLastError(kErrorInvalidHandle);
    return 0;
  }
  if (sid == nullptr || isMember == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  // Copied under the lock, so a FreeSid on another thread cannot delete the identifier while it is
  // being compared. The pointer is looked up before it is dereferenced, so a freed or foreign one
  // fails as an invalid parameter without being read.
  Sid copy;
  {
    std::lock_guard<std::mutex> lock(gSidMutex);
    auto it = gSids.find(static_cast<Sid*>(sid));
    if (it == gSids.end()) {
      SetLastError(kErrorInvalidParameter);
      return 0;
    }
    copy = **it;
  }
  bool builtin =
      AuthorityIs(copy, 5) && copy.count == 2 && copy.sub[0] == kSecurityBuiltinDomainRid;
  bool everyone = AuthorityIs(copy, 1) && copy.count == 1 && copy.sub[0] == 0;
  if (builtin && copy.sub[1] == kDomainAliasRidAdmins) {
    *isMember = HoldsRawIo() ? 1 : 0;
  } else if (everyone || (builtin && copy.sub[1] == 0x221)) {
    *isMember = 1;
  } else {
    *isMember = 0;
  }
  SetLastError(kErrorSuccess);
  return 1;
}

// Null on success, the identifier itself when it was not one of ours.
void* FreeSid(void* sid) {
  // Search, delete and erase share one lock, so two threads freeing the same identifier cannot
  // both delete it.
  std::lock_guard<std::mutex> lock(gSidMutex);
  auto it = gSids.find(static_cast<Sid*>(sid));
  if (it == gSids.end()) return sid;
  delete *it;
  gSids.erase(it);
  return nullptr;
}

// One exported name and its function, held as an untyped pointer; the caller must cast it back to
// the exact function type.
struct Entry {
  const char* name;
  void* address;
};

// The inner static_cast makes the compiler refuse a function whose signature differs from the
// declared type; reinterpret_cast alone would accept it.
const Entry kSecurityEntries[] = {
    {"AllocateAndInitializeSid",
     reinterpret_cast<void*>(static_cast<AllocateAndInitializeSidFn>(&AllocateAndInitializeSid))},
    {"CheckTokenMembership",
     reinterpret_cast<void*>(static_cast<CheckTokenMembershipFn>(&CheckTokenMembership))},
    {"FreeSid", reinterpret_cast<void*>(static_cast<FreeSidFn>(&FreeSid))},
};

const Entry kSetupEntries[] = {
    {"SetupDiGetClassDevsA",
     reinterpret_cast<void*>(static_cast<SetupDiGetClassDevsFn>(&CdromGetClassDevs))},
    {"SetupDiEnumDeviceInfo",
     reinterpret_cast<void*>(static_cast<SetupDiEnumDeviceInfoFn>(&CdromEnumDeviceInfo))},
    {"SetupDiGetDeviceInstallParamsA",
     reinterpret_cast<void*>(
         static_cast<SetupDiGetDeviceInstallParamsFn>(&CdromGetDeviceInstallParams))},
    {"SetupDiSetClassInstallParamsA",
     reinterpret_cast<void*>(
         static_cast<SetupDiSetClassInstallParamsFn>(&CdromSetClassInstallParams))},
    {"SetupDiCallClassInstaller",
     reinterpret_cast<void*>(static_cast<SetupDiCallClassInstallerFn>(&CdromCallClassInstaller))},
};

// The match is exact and case-sensitive, unlike module names. Null for an unknown name becomes
// kErrorProcNotFound in GetProcAddress.
template <std::size_t N>
void* LookUp(const Entry (&entries)[N], const char* name) {
  for (const Entry& entry : entries) {
    if (std::strcmp(entry.name, name) == 0) return entry.address;
  }
  return nullptr;
}

// The module name without a ".dll" ending, in lower case.
std::string BaseName(const char* name) {
  std::string base(name);
  std::transform(base.begin(), base.end(), base.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // "WNASPI32.DLL" becomes "wnaspi32"; a bare ".dll" has no name before the ending and is kept.
  if (base.size() > 4 && base.compare(base.size() - 4, 4, ".dll") == 0)
    base.resize(base.size() - 4);
  return base;
}

}  // namespace

HostModules::HostModules(std::vector<std::string> searchPath, std::string sysRoot)
    : searchPath_(std::move(searchPath)), sysRoot_(std::move(sysRoot)) {}

// Closes each library once, whatever its load count, because dlopen ran once per entry. It takes
// no lock, so no other thread may still be using the object.
HostModules::~HostModules() {
  for (auto& [handle, module] : modules_) {
    if (module.library != nullptr) ::dlclose(module.library);
  }
}

Handle HostModules::LoadLibrary(const char* name) {
  if (name == nullptr) {
    Fail(kErrorInvalidParameter);
    return kNullHandle;
  }
  // The name must equal one of the three exactly, so a name with a path is refused and cannot
  // steer the file name built below.
  std::string base = BaseName(name);
  int kind = base == "advapi32"   ? kSecurityLibrary
             : base == "setupapi" ? kSetupLibrary
             : base == "wnaspi32" ? kSharedLibrary
                                  : 0;
  if (kind == 0) {
    Fail(kErrorModNotFound);
    return kNullHandle;
  }
  // Held through the whole load, so two threads asking for the same module cannot both create an
  // entry.
  std::lock_guard<std::mutex> lock(mutex_);
  // A repeated load returns the same handle and raises the count; "setupapi" and "SETUPAPI.DLL"
  // share one entry.
  for (auto& [handle, module] : modules_) {
    if (module.name == base) {
      ++module.loads;
      SetLastError(kErrorSuccess);
      return handle;
    }
  }
  // Set before the handle exists, so the device functions know their sysfs root before a caller
  // can look them up.
  if (kind == kSetupLibrary) SetCdromSysRoot(sysRoot_);
  Module module;
  module.kind = kind;
  module.loads = 1;
  module.name = base;
  if (kind == kSharedLibrary) {
    // Reported when no directory holds the file; after that, the last candidate that failed
    // decides the error.
    std::uint32_t error = kErrorModNotFound;
    for (const std::string& dir : searchPath_) {
      std::string file = dir + "/" + base + ".so";
      struct stat fileInfo;
      // Missing files and non-regular ones are passed over without changing the error. stat
      // follows links, so a link gets past here and is refused by TrustedEntry.
      if (::stat(file.c_str(), &fileInfo) != 0 || !S_ISREG(fileInfo.st_mode)) continue;
      // The one owner rule (file_trust.h): the library and its folder, no links, root's or
      // this user's, writable by nobody else.
      std::string why;
      if (!TrustedEntry(dir, ::geteuid(), true, &why) ||
          !TrustedEntry(file, ::geteuid(), false, &why)) {
        error = kErrorAccessDenied;  // found, but anyone could have put it there
        continue;
      }
      // RTLD_NOW makes an unresolved function fail here rather than at its first call, perhaps in
      // mid-operation; RTLD_LOCAL keeps the library's symbols from satisfying those of others.
      module.library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (module.library != nullptr) break;
      error = kErrorModNotFound;
    }
    if (module.library == nullptr) {
      Fail(error);
      return kNullHandle;
    }
  }
  // Taken only after a successful load. The number moves on each time, so a stale handle is not
  // mistaken for a later module.
  Handle handle = next_++;
  modules_[handle] = module;
  SetLastError(kErrorSuccess);
  return handle;
}

void* HostModules::GetProcAddress(Handle handle, const char* name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = modules_.find(handle);
  if (it == modules_.end()) {
    Fail(kErrorInvalidHandle);
    return nullptr;
  }
  void* address = nullptr;
  if (name != nullptr) {
    switch (it->second.kind) {
      case kSecurityLibrary:
        address = LookUp(kSecurityEntries, name);
        break;
      case kSetupLibrary:
        address = LookUp(kSetupEntries, name);
        break;
      default:
        address = ::dlsym(it->second.library, name);
        break;
    }
  }
  // A null name ends here too, as does a shared-library symbol whose address is null.
  if (address == nullptr) {
    Fail(kErrorProcNotFound);
    return nullptr;
  }
  SetLastError(kErrorSuccess);
  return address;
}

bool HostModules::FreeLibrary(Handle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = modules_.find(handle);
  if (it == modules_.end()) return Fail(kErrorInvalidHandle);
  // After two loads the first free leaves the count at 1 and the module usable; the second closes
  // and erases it. Addresses taken from a shared library must not be called after that.
  if (--it->second.loads == 0) {
    if (it->second.library != nullptr) ::dlclose(it->second.library);
    modules_.erase(it);
  }
  return true;
}

}  // namespace platform::host
