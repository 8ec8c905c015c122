// Writing a file beside its path and renaming it into place.
#include "file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "io.h"

namespace blacklist {

Result<std::string> writeBeside(const std::string& path, const std::string& what, unsigned mode,
                                size_t size, const std::function<bool(int fd)>& write) {
  std::string temp = path + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Error{what + "create a file beside it: " + errText(errno)};
  auto fail = [&](const std::string& step) {
    Error e{what + step + " " + temp + ": " + errText(errno)};
    ::close(fd);
    ::unlink(temp.c_str());
    return e;
  };
  // mkostemp makes the file 0600, and the other processes are the group's members.
  if (fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod");
  // Whatever write leaves out stays a hole, which reads as zeros.
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) return fail("resize");
  if (!write(fd)) return fail("write");
  if (::close(fd) != 0) {
    Error e{what + "write " + temp + ": " + errText(errno)};
    ::unlink(temp.c_str());
    return e;
  }
  return temp;
}

Status renameOver(const std::string& temp, const std::string& path, const std::string& what) {
  if (::rename(temp.c_str(), path.c_str()) == 0) return {};
  Error e{what + "rename " + temp + ": " + errText(errno)};
  ::unlink(temp.c_str());
  return e;
}

}  // namespace blacklist
