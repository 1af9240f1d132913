// Test tooling. Installed set-user-id root, it makes itself root through and
// through and runs its arguments, as the command behind a password prompt
// does, so that the user who started it may no longer signal it.
#include <grp.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2 || setgroups(0, nullptr) != 0 || setresgid(0, 0, 0) != 0 ||
      setresuid(0, 0, 0) != 0) {
    return 125;
  }
  execv(argv[1], argv + 1);
  return 127;
}
