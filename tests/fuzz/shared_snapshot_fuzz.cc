// Shared snapshot files with any bytes at all: the reader either refuses one or maps it, and then
// every lookup stays inside it, whatever the header and the offsets say. The input is checked
// from memory and, one time in a few, also through a real file, where both ways must agree.
//
// Oracle: a file that opens answers its lookups without reading outside the input (the
// sanitizers see to that), its size is what the header's counts say, and open() gives the same
// verdict as the in-memory check.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "shared_snapshot.h"

namespace {

using namespace blacklist;

// The input at a 64-byte boundary, as a mapping would hold it.
struct Aligned {
  explicit Aligned(size_t n)
      : size(n),
        data(static_cast<unsigned char*>(
            std::aligned_alloc(kSharedSnapshotAlign, (n + 63) / 64 * 64 + 64))) {}
  ~Aligned() { std::free(data); }
  size_t size;
  unsigned char* data;
};

void lookUp(const MappedSnapshot& m, const uint8_t* data, size_t size) {
  // Fixed addresses of both families, and addresses taken from the input itself, which hit
  // the entries of a file that a fuzzer has grown from a valid one.
  Addr a{};
  volatile bool sink = m.contains(a);
  for (const char* text : {"0.0.0.0", "192.0.2.1", "::", "2001:db8::1", "255.255.255.255"}) {
    sink = sink ^ m.contains(*parseIP(text));
  }
  for (size_t at = 0; at + 16 <= size && at < 4096; at += 16) {
    std::memcpy(a.bytes.data(), data + at, 16);
    sink = sink ^ m.contains(a);
    std::memcpy(a.bytes.data(), parseIP("::ffff:0.0.0.0")->bytes.data(), 12);
    sink = sink ^ m.contains(a);
  }
  sink = sink ^ m.replaced();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Aligned copy(size);
  if (size > 0) std::memcpy(copy.data, data, size);
  auto m = MappedSnapshot::fromMemory(copy.data, size);
  if (m) {
    SharedSnapshotHeader h;
    std::memcpy(&h, data, sizeof h);
    if ((*m)->size() != h.v4Count + h.v6Count) abort();
    lookUp(**m, data, size);
  }

  static unsigned calls = 0;
  if (calls++ % 8 != 0) return 0;
  static const std::string path = [] {
    static std::string dir =
        (std::filesystem::temp_directory_path() / "snapshot-fuzz.XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) abort();
    atexit([] { rmdir(dir.c_str()); });
    return dir + "/snapshot";
  }();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size) || close(fd) != 0) abort();
  auto f = MappedSnapshot::open(path);
  if (f.ok() != m.ok()) abort();
  if (f) {
    lookUp(**f, data, size);
  } else if (!f.error().ends_with(m.error())) {
    abort();
  }
  unlink(path.c_str());
  return 0;
}
