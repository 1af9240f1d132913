// File permissions for a test that runs as root, as they apply to a user.
#pragma once

#ifdef __linux__
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace brenvo::test {

/// While it lives, file permissions apply to this thread even when it runs as
/// root, as they apply to a user. Threads started meanwhile inherit that.
class PermissionsApply {
 public:
  PermissionsApply() {
#ifdef __linux__
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
      reduced[cap / 32].effective &= ~(1u << (cap % 32));
    active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
#endif
  }
  ~PermissionsApply() {
#ifdef __linux__
    if (active_) ::syscall(SYS_capset, &header_, saved_);
#endif
  }
  PermissionsApply(const PermissionsApply&) = delete;
  PermissionsApply& operator=(const PermissionsApply&) = delete;

 private:
#ifdef __linux__
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
#endif
};

}  // namespace brenvo::test
