// Stand-in for the utility program in the launcher tests.  It writes its
// arguments, argv[0] first, each followed by a NUL byte, into the file named
// by $LAUNCH_STUB_ARGS, then ends with the code in $LAUNCH_STUB_EXIT (0 when
// unset), or is killed by the signal in $LAUNCH_STUB_SIGNAL.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (const char* out = std::getenv("LAUNCH_STUB_ARGS")) {
    std::string all;
    for (int i = 0; i < argc; ++i) {
      all += argv[i];
      all += '\0';
    }
    int fd = ::open(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 120;
    bool ok = ::write(fd, all.data(), all.size()) == static_cast<ssize_t>(all.size());
    if (::close(fd) != 0 || !ok) return 121;
  }
  if (const char* sig = std::getenv("LAUNCH_STUB_SIGNAL")) ::kill(::getpid(), std::atoi(sig));
  const char* code = std::getenv("LAUNCH_STUB_EXIT");
  return code ? std::atoi(code) : 0;
}
