// CPU and heap profiles through gperftools, in the formats google-pprof reads.
//
// The CPU profiler library starts profiling by itself when it is loaded with CPUPROFILE in the
// environment, and CPUPROFILE is also how operators give our `cpuprofile` setting. So the
// library is not linked: it is loaded only once the settings are read, with that variable gone,
// and only when a CPU profile is asked for.
//
// The heap profiler must record allocations from the start to know what is in use at the end;
// it also dumps on its own when usage grows, so those interim dumps go to a private temporary
// folder that is removed once the requested profile is written.
#include "profile.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "io.h"
#include "log.h"

#ifdef BLACKLIST_WITH_GPERFTOOLS
#include <gperftools/heap-profiler.h>
#include <gperftools/profiler.h>
#endif

namespace blacklist {
namespace {

int gCpuFd = -1;
[[maybe_unused]] void (*gProfilerStop)() = nullptr;
[[maybe_unused]] std::string* gHeapDir = nullptr;

// Opens for reading and writing, created when missing and truncated when present, 0666
// reduced by the umask.
int createProfileFile(const std::string& path) {
  return open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

[[maybe_unused]] void removeHeapDir() {
  if (gHeapDir == nullptr) return;
  std::error_code ec;
  std::filesystem::remove_all(*gHeapDir, ec);
}

}  // namespace

void startCpuProfile(const std::string& path) {
  gCpuFd = createProfileFile(path);
  if (gCpuFd < 0) fatal("could not create CPU profile: " + std::string(strerror(errno)));
#ifdef BLACKLIST_WITH_GPERFTOOLS
  unsetenv("CPUPROFILE");
  void* lib = dlopen("libprofiler.so.0", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) fatal("could not start CPU profile: " + std::string(dlerror()));
  using StartFn = int (*)(const char*, const ProfilerOptions*);
  auto start = reinterpret_cast<StartFn>(dlsym(lib, "ProfilerStartWithOptions"));
  gProfilerStop = reinterpret_cast<void (*)()>(dlsym(lib, "ProfilerStop"));
  if (start == nullptr || gProfilerStop == nullptr) {
    fatal("could not start CPU profile: the profiler library lacks its entry points");
  }
  ProfilerOptions options{};  // 100 samples a second
  if (!start(path.c_str(), &options)) {
    gProfilerStop = nullptr;
    fatal("could not start CPU profile: the profiler did not start");
  }
#else
  fatal("could not start CPU profile: this build has no profiler");
#endif
}

void stopCpuProfile() {
#ifdef BLACKLIST_WITH_GPERFTOOLS
  if (gProfilerStop != nullptr) gProfilerStop();
  gProfilerStop = nullptr;
#endif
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
  if (fd < 0) {
    int e = errno;
    removeHeapDir();
    fatal("could not create memory profile: " + std::string(strerror(e)));
  }
  std::string error;
#ifdef BLACKLIST_WITH_GPERFTOOLS
  char* profile = IsHeapProfilerRunning() ? GetHeapProfile() : nullptr;
  if (profile == nullptr) {
    error = "the heap profiler is not running";
  } else {
    if (int e = writeAll(fd, profile, strlen(profile)); e != 0) error = strerror(e);
    free(profile);
    HeapProfilerStop();
  }
  removeHeapDir();
#else
  error = "this build has no heap profiler";
#endif
  if (!error.empty()) fatal("could not write memory profile: " + error);
  close(fd);  // the first closing step
}

}  // namespace blacklist
