// A mount namespace of the test's own, in which only the test mounts and
// unmounts: tests that run beside it mount their drives elsewhere.
#pragma once

#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#endif

namespace brenvo {

/// Moves this process into a private copy of the mount namespace. Call it
/// before the process starts threads that should share it. False without
/// root, or where the system has no such thing.
inline bool own_mount_namespace() {
#ifdef __linux__
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) return false;
  // Without this, mounts made here would still reach the namespace left behind.
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
#else
  return false;
#endif
}

}  // namespace brenvo
