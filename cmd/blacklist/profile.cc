// CPU and heap profiles through gperftools, in the formats google-pprof reads.
//
// The heap profiler must record allocations from the start to know what is in use at the end;
// it also dumps on its own when usage grows, so those interim dumps go to a private temporary
// folder that is removed once the requested profile is written.
#include "profile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "log.h"

#ifdef BLACKLIST_WITH_GPERFTOOLS
#include <gperftools/heap-profiler.h>
#include <gperftools/profiler.h>
#endif

namespace blacklist {
namespace {

int gCpuFd = -1;
[[maybe_unused]] bool gCpuStarted = false;
[[maybe_unused]] std::string* gHeapDir = nullptr;

// Opens for reading and writing, created when missing and truncated when present, 0666
// reduced by the umask.
int createProfileFile(const std::string& path) {
  return open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

}  // namespace

void startCpuProfile(const std::string& path) {
  gCpuFd = createProfileFile(path);
  if (gCpuFd < 0) fatal("could not create CPU profile: " + std::string(strerror(errno)));
#ifdef BLACKLIST_WITH_GPERFTOOLS
  // 100 samples a second.
  ProfilerOptions options{};
  if (!ProfilerStartWithOptions(path.c_str(), &options)) {
    fatal("could not start CPU profile: the profiler did not start");
  }
  gCpuStarted = true;
#else
  fatal("could not start CPU profile: this build has no profiler");
#endif
}

void stopCpuProfile() {
#ifdef BLACKLIST_WITH_GPERFTOOLS
  if (gCpuStarted) ProfilerStop();
#endif
  gCpuStarted = false;
  if (gCpuFd >= 0) close(gCpuFd);
  gCpuFd = -1;
}

void prepareHeapProfile() {
#ifdef BLACKLIST_WITH_GPERFTOOLS
  char tmpl[] = "/tmp/blacklist-heap-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return;  // reported when the profile is written
  gHeapDir = new std::string(tmpl);
  HeapProfilerStart((*gHeapDir + "/interim").c_str());
#endif
}

void writeHeapProfile(const std::string& path) {
  int fd = createProfileFile(path);
  if (fd < 0) fatal("could not create memory profile: " + std::string(strerror(errno)));
  std::string error;
#ifdef BLACKLIST_WITH_GPERFTOOLS
  char* profile = IsHeapProfilerRunning() ? GetHeapProfile() : nullptr;
  if (profile == nullptr) {
    error = "the heap profiler is not running";
  } else {
    size_t left = strlen(profile);
    const char* p = profile;
    while (left > 0) {
      ssize_t n = write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = strerror(errno);
        break;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    free(profile);
    HeapProfilerStop();
  }
  if (gHeapDir != nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(*gHeapDir, ec);
  }
#else
  error = "this build has no heap profiler";
#endif
  if (!error.empty()) fatal("could not write memory profile: " + error);
  close(fd);  // the first closing step
}

}  // namespace blacklist
