/*
 * Builds private directory trees that tests present to the host code as sysfs, /proc or a state
 * directory. A tree lives from the constructor to the destructor of its object, and relative paths
 * are joined to its root, with parent directories made before a file or link. The free function at
 * the end combines these writes into one device entry.
 */
#include "platform/host/tests/fixtures.h"

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace platform::host::testing {
namespace {

// The search starts at index 1 to skip the root slash: "/a/b/c" makes "/a" and "/a/b" but not the
// last part. A parent that exists already makes mkdir fail, and that result is ignored.
void MakeParents(const std::string& path) {
  for (std::size_t pos = path.find('/', 1); pos != std::string::npos;
       pos = path.find('/', pos + 1)) {
    ::mkdir(path.substr(0, pos).c_str(), 0755);
  }
}

int RemoveEntry(const char* path, const struct stat*, int, FTW*) {
  return ::remove(path);
}

}  // namespace

ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/zephyr-host-test-XXXXXX";
  // mkdtemp fills in the X characters in place, so the path is taken from the buffer only
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// FTW_DEPTH visits a directory after its contents, so remove finds it empty. FTW_PHYS keeps the
// walk from following links, which may point outside the tree.
ScratchDir::~ScratchDir() {
  ::nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void ScratchDir::Write(const std::string& relative, const std::string& content) const {
  std::string full = path_ + "/" + relative;
  MakeParents(full);
  std::ofstream(full, std::ios::binary) << content;
}

void ScratchDir::Link(const std::string& relative, const std::string& target) const {
  std::string full = path_ + "/" + relative;
  MakeParents(full);
  if (::symlink(target.c_str(), full.c_str()) != 0) throw std::runtime_error("symlink failed");
}

std::string ScratchDir::Read(const std::string& relative) const {
  std::ifstream in(path_ + "/" + relative, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool ScratchDir::Exists(const std::string& relative) const {
  struct stat info;
  return ::lstat((path_ + "/" + relative).c_str(), &info) == 0;
}

void AddBlockDevice(const ScratchDir& sys, const std::string& name, int type,
                    const std::string& address, const std::string& busPath) {
  std::string device = "devices/" + busPath + "/host/target/" + address;
  sys.Write(device + "/type", std::to_string(type) + "\n");
  sys.Write(device + "/vendor", "VELMORA \n");
  sys.Write(device + "/model", "DVDRW ZQX-7410BX\n");
  sys.Write(device + "/rev", "KM01\n");
  sys.Write("class/block/" + name + "/removable", "1\n");
  sys.Link("class/block/" + name + "/device", sys.path() + "/" + device);
}

}  // namespace platform::host::testing
