// Takes away this thread's root power to ignore file permissions while
// alive, so that tests running as root can meet an unwritable folder. Other
// threads keep theirs. Does nothing for an ordinary user.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zentrel::testing {

class NoRootPower {
 public:
  NoRootPower() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &=
        ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
    active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~NoRootPower() {
    if (active_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  NoRootPower(const NoRootPower&) = delete;
  NoRootPower& operator=(const NoRootPower&) = delete;

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

}  // namespace zentrel::testing
